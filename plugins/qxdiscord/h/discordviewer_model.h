#pragma once
// A Discord member the bot has met on its server: one row of qxdiscord_viewer, linked one to one
// to the application's viewer (qxviewer) by qxviewerid. Members are known by their Discord user
// id (serviceid); the user name (nick) is what chat shows and what whispers are addressed to.
#include <functional>

#include "qxviewer_model.h"

class cDiscordViewer : public cQXViewer {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version mark counts as this version.
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kDiscriminatorBytes = 4;
    static constexpr int kXtraDataBytes = 2048;
    static constexpr const char* kTableName = "qxdiscord_viewer";

    cDiscordViewer();
    cDiscordViewer(const cDiscordViewer& other);
    // The application viewer part, then the Discord fields; mStop is not copied.
    cDiscordViewer& operator=(const cDiscordViewer& other);

    // cIQXViewer.
    bool SelectByNick(const cZKString& nick) override;
    // Inserts a new row (viewerid NULL) and takes its id; otherwise writes roles and qxviewerid.
    bool Save() override;
    void Follow() override { OnFollow(); }
    void Unfollow() override { OnUnfollow(); }
    void Subscribe() override { OnSubscribe(); }
    void Unsubscribe() override { OnUnsubscribe(); }
    void Mod() override { OnMod(); }
    void Unmod() override { OnUnmod(); }
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its two unique indexes and registers it with the
    // connector-row helper. False only when an upgrade failed (the old table then stays).
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);
    static bool DeleteById(uint32 viewerId);
    // Drops the rows kept in memory by SelectByServiceId (the plugin's shutdown).
    static void ForgetCachedRows();

    bool SelectById(uint32 viewerId);
    bool SelectByQXViewerId(uint32 qxViewerId);
    // Answered from memory while no viewer row was written since the row was read.
    bool SelectByServiceId(const cZKString& userId);
    // Rows with a viewerid above startId in ascending order; perRow runs with each row in this
    // record and the walk ends early when it sets mStop. True when a row came.
    bool SelectAll(uint32 startId, std::function<void()> perRow);

    // Each sets or clears one role bit when it has not the wanted value yet and stores the roles
    // (UpdateRoles); otherwise nothing is stored and the answer is whether the bit is set.
    bool OnFollow();
    bool OnUnfollow();
    bool OnSubscribe();
    bool OnUnsubscribe();
    bool OnMod();
    bool OnUnmod();

    // Discord's discriminator: 1 to 4 bytes; anything else is kept as no discriminator.
    void SetDiscriminator(const cZKString& text);
    uint32 GetViewerId() const { return const_cast<cDiscordViewer*>(this)->mViewerId.IsNull() ? 0 : mViewerId.Get(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundUTF8<kDiscriminatorBytes> mDiscriminator;
    ZKDBSQLite::cBoundDateTime<15> mFirstVisited;
    ZKDBSQLite::cBoundDateTime<15> mLastVisited;
    ZKDBSQLite::cBoundType<unsigned int, 8> mVisitCount;
    ZKDBSQLite::cBoundDateTime<15> mLastPart;
    ZKDBSQLite::cBoundDateTime<15> mFirstFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastUnfollowed;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFollowCount;
    ZKDBSQLite::cBoundDateTime<15> mLastTimeout;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimeoutCount;
    bool mStop = false;

private:
    void ClearOwnFields();
    bool ChangeRole(uint32 bit, bool set);
};
