#pragma once
// A DLive user the bot has met: one row of qxdlive_viewer, linked to the application's viewer
// (qxviewer) by qxviewerid. The DLive account id is kept as the decimal text of a 64-bit number
// in serviceid, a column of integer affinity, so it compares as a number.
#include <functional>

#include "qxviewer_model.h"

namespace dlive {

class viewer : public cQXViewer {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version mark counts as this version.
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kXtraDataBytes = 2048;
    static constexpr const char* kTableName = "qxdlive_viewer";

    viewer();
    viewer(const viewer& other);
    // The application viewer part, then the DLive fields; mStop is not copied.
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
    // Role updates write this connector's own row.
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its unique nick index and registers it with the
    // connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);

    bool SelectById(uint32 viewerId);
    bool SelectByQXViewerId(uint32 qxViewerId);
    bool SelectByServiceId(uint64 accountId);
    // Rows with a viewerid above afterId in ascending order; perRow runs with each row in this
    // record and the walk ends once it has set mStop. True when a row came.
    bool SelectAll(uint32 afterId, std::function<void()> perRow);
    // One more visit: the count in the record and the row, the last visit time in the row.
    bool UpdateLogin();
    bool UpdateLogout();

    // A set answers true when the bit was set already, a clear false when it was not; otherwise
    // both store the change and answer whether that write succeeded.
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
    ZKDBSQLite::cBoundDateTime<15> mFirstSub;
    ZKDBSQLite::cBoundDateTime<15> mLastSub;
    ZKDBSQLite::cBoundDateTime<15> mLastTimeout;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimeoutCount;
    ZKDBSQLite::cBoundDateTime<15> mLastTransfer;
    bool mStop = false;

private:
    void ClearOwnFields();
    // Sets or clears one role bit and stores the roles; `changed` runs before the store when the
    // bit changes. Answers `set` when nothing was to change.
    bool ChangeRole(uint32 bit, bool set, const std::function<void()>& changed);
    // Writes the follow count and the three follow times of the row linked to this viewer.
    bool UpdateFollows();
};

}  // namespace dlive
