#pragma once
// A YouTube channel the bot has met: one row of qxyoutube_viewer, linked one to one to the
// application's viewer (qxviewer) by qxviewerid. YouTube users are known by their channel id
// (serviceid); the display name (nick) is only shown, never used to tell two users apart.
#include <functional>

#include "qxviewer_model.h"

class cYoutubeViewer : public cQXViewer {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version mark counts as this version.
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kXtraDataBytes = 2048;
    static constexpr const char* kTableName = "qxyoutube_viewer";

    cYoutubeViewer();
    cYoutubeViewer(const cYoutubeViewer& other);
    // The application viewer part, then the YouTube fields; mStop is not copied.
    cYoutubeViewer& operator=(const cYoutubeViewer& other);

    // cIQXViewer.
    bool SelectByNick(const cZKString& nick) override;
    bool Save() override;
    void Follow() override { SetFollower(); }
    void Unfollow() override { ClearFollower(); }
    void Subscribe() override { SetSubscriber(); }
    void Unsubscribe() override { ClearSubscriber(); }
    void Mod() override { SetModerator(); }
    void Unmod() override { ClearModerator(); }
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its two unique indexes and registers it with the
    // connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);

    bool SelectById(uint32 viewerId);
    bool SelectByQXViewerId(uint32 qxViewerId);
    bool SelectByServiceId(const cZKString& channelId);
    // Rows with a viewerid above startId in ascending order; perRow runs with each row in this
    // record and the walk ends early when it sets mStop. True when a row came.
    bool SelectAll(uint32 startId, std::function<void()> perRow);

    // Set answers true when the bit was set already; clear answers false when it was not set.
    // Otherwise both store the roles and answer that write's result.
    bool SetFollower();
    bool ClearFollower();
    bool SetSubscriber();
    bool ClearSubscriber();
    bool SetModerator();
    bool ClearModerator();

    uint32 GetViewerId() const { return const_cast<cYoutubeViewer*>(this)->mViewerId.IsNull() ? 0 : mViewerId.Get(); }
    // NULL and the binder's default date (2006-11-16) both mean "never".
    static bool IsEmptyDate(const ZKDBSQLite::cBoundDateTime<15>& date);

    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundDateTime<15> mFirstVisited;
    ZKDBSQLite::cBoundDateTime<15> mLastVisited;
    ZKDBSQLite::cBoundType<unsigned int, 8> mVisitCount;
    ZKDBSQLite::cBoundDateTime<15> mLastPart;
    ZKDBSQLite::cBoundDateTime<15> mFirstFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastUnfollowed;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFollowCount;
    ZKDBSQLite::cBoundDateTime<15> mFirstSub;
    ZKDBSQLite::cBoundDateTime<15> mLastSub;
    ZKDBSQLite::cBoundDateTime<15> mLastTimeout;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimeoutCount;
    ZKDBSQLite::cBoundDateTime<15> mLastTransfer;
    ZKDBSQLite::cBoundType<bool, 1> mIsVerified;
    bool mStop = false;

private:
    void ClearOwnFields();
    bool ChangeRole(uint32 bit, bool set);
};
