#pragma once
// A Twitch account the bot has met: one row of qxtwitch_viewer, linked to the application's
// viewer (qxviewer) by qxviewerid, with the account's visit, follow and subscription history.
#include <functional>

#include "dbpredicate.h"
#include "qxviewer_model.h"

namespace twitch {

class viewer : public cQXViewer {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version marker is taken as this version.
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kXtraDataBytes = 2048;
    static constexpr const char* kTableName = "qxtwitch_viewer";

    viewer();
    viewer(const viewer& other);
    viewer& operator=(const viewer& other);

    // cIQXViewer.
    bool SelectByNick(const cZKString& nick) override;
    bool Save() override;
    void Follow() override { OnFollow(); }
    void Unfollow() override { OnUnfollow(); }
    void Subscribe() override { OnSubscribe(); }
    void Unsubscribe() override { OnUnsubscribe(); }
    void Mod() override { OnMod(); }
    void Unmod() override { OnUnmod(); }
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table, its unique index on qxviewerid, registers the creatable
    // queries and the table with the connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* db);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);
    static void RegisterQueries(cIDBConnection* db);
    static bool Delete(uint32 viewerid);

    bool SelectById(uint32 viewerid);
    bool SelectByQXViewerId(uint32 qxviewerid);
    bool SelectByServiceId(const cZKString& serviceid);
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);

    bool UpdateFollow();
    bool UpdateLogin();
    bool UpdateLogout();

    // The role changes: each changes the record and stores it through UpdateFollow.
    bool OnFollow();
    bool OnUnfollow();
    bool OnSubscribe();
    bool OnUnsubscribe();
    bool OnMod();
    bool OnUnmod();

    uint32 GetViewerId() const { return const_cast<viewer*>(this)->mViewerId.IsNull() ? 0 : mViewerId.Get(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundDateTime<15> mFirstVisited;
    ZKDBSQLite::cBoundDateTime<15> mLastVisited;
    ZKDBSQLite::cBoundType<unsigned int, 8> mVisitCount;
    ZKDBSQLite::cBoundDateTime<15> mLastPart;
    ZKDBSQLite::cBoundDateTime<15> mFirstFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastUnfollowed;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFollowCount;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSubCount;
    ZKDBSQLite::cBoundDateTime<15> mFirstSub;
    ZKDBSQLite::cBoundDateTime<15> mLastSub;
    ZKDBSQLite::cBoundDateTime<15> mLastTimeout;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimeoutCount;
    ZKDBSQLite::cBoundDateTime<15> mLastTransfer;
    ZKDBSQLite::cBoundType<unsigned int, 8> mIsNotified;  // 0 or 1
    uint32 mRowCount = 0;

private:
    void ClearOwnFields();
};

}  // namespace twitch
