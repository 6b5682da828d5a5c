#pragma once
// The statements of qxdlive_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "dliveviewer_model.h"
#include "zkassert.h"

namespace dlive {

// The rows of qxdlive_viewer as its selects read them, in binder order (all but xtradata).
struct cViewerRows {
    static constexpr const char* kSelectList =
        "SELECT  viewerid ,qxviewerid ,serviceid ,roles ,nick ,firstvisited ,lastvisited ,visitcount ,lastpart "
        ",firstfollowed ,lastfollowed ,lastunfollowed ,followcount ,firstsub ,lastsub ,lasttimeout ,timeoutcount "
        ",lasttransfer ,created FROM qxdlive_viewer";
    static constexpr const char* kKeyHead = " WHERE  ";
    static constexpr const char* kWalkHead = " WHERE";
    static constexpr int kColumns = 19;
    static constexpr const char* kSelectNames[] = {"cDBQuerySelectById_viewer", "cDBQuerySelectByQXViewerId_viewer",
                                                   "cDBQuerySelectByServiceId_viewer", "cDBQuerySelectByNick_viewer"};
    static constexpr const char* kWalkName = "cDBQuerySelectAll_viewer";
    static bool BindRow(CallbackBase* cb, viewer& r) {
        return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mServiceId, r.mRoles, r.mNick, r.mFirstVisited,
                             r.mLastVisited, r.mVisitCount, r.mLastPart, r.mFirstFollowed, r.mLastFollowed,
                             r.mLastUnfollowed, r.mFollowCount, r.mFirstSub, r.mLastSub, r.mLastTimeout,
                             r.mTimeoutCount, r.mLastTransfer, r.mCreated);
    }
};

using cDBQueryBase_viewer = tQXConnectorStatement<viewer>;
using cDBQuerySelectById_viewer = tQXConnectorSelectBy<viewer, cViewerRows, eQXViewerKey::kViewerId>;
using cDBQuerySelectByQXViewerId_viewer = tQXConnectorSelectBy<viewer, cViewerRows, eQXViewerKey::kQXViewerId>;
using cDBQuerySelectByServiceId_viewer = tQXConnectorSelectBy<viewer, cViewerRows, eQXViewerKey::kServiceId>;
using cDBQuerySelectByNick_viewer = tQXConnectorSelectBy<viewer, cViewerRows, eQXViewerKey::kNick>;
using cDBQuerySelectAll_viewer = tQXConnectorWalk<viewer, cViewerRows>;

class cDBQueryInsert_viewer : public cDBQueryBase_viewer {
public:
    static constexpr const char* kName = "cDBQueryInsert_viewer";
    cDBQueryInsert_viewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxdlive_viewer ( qxviewerid ,serviceid ,roles ,nick ,firstvisited ,visitcount "
                         ",created) VALUES (  ? ,? ,? ,? ,DATETIME('now') ,1 ,DATETIME('now') )"));
        return Prepare(
            connection, 4,
            [this](CallbackBase* cb) {
                return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mServiceId, mReq.mRoles, mReq.mNick);
            },
            0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

class cDBQueryUpdate_viewer : public cDBQueryBase_viewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_viewer";
    cDBQueryUpdate_viewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdlive_viewer SET roles=?, qxviewerid=?, serviceid=?, nick=? WHERE viewerid=? "));
        return Prepare(
            connection, 5,
            [this](CallbackBase* cb) {
                return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId, mReq.mServiceId, mReq.mNick, mReq.mViewerId);
            },
            0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

class cDBQueryUpdateLogin_viewer : public cDBQueryBase_viewer {
public:
    static constexpr const char* kName = "cDBQueryUpdateLogin_viewer";
    cDBQueryUpdateLogin_viewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdlive_viewer SET lastvisited=DATETIME('now'), visitcount=? WHERE viewerid=?"));
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mVisitCount, mReq.mViewerId); },
            0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update qxdlive_viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

class cDBQueryUpdateLogout_viewer : public cDBQueryBase_viewer {
public:
    static constexpr const char* kName = "cDBQueryUpdateLogout_viewer";
    cDBQueryUpdateLogout_viewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdlive_viewer SET lastpart=DATETIME('now') WHERE viewerid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId); }, 0,
                       {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update qxdlive_viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// The follow count and times that the role hooks change, written to the row of the linked
// application viewer.
class cDBQueryUpdateFollows_viewer : public cDBQueryBase_viewer {
public:
    static constexpr const char* kName = "cDBQueryUpdateFollows_viewer";
    cDBQueryUpdateFollows_viewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdlive_viewer SET followcount=?, firstfollowed=?, lastfollowed=?, "
                         "lastunfollowed=? WHERE qxviewerid=?"));
        return Prepare(
            connection, 5,
            [this](CallbackBase* cb) {
                return ZKDB::BindAll(cb, mReq.mFollowCount, mReq.mFirstFollowed, mReq.mLastFollowed,
                                     mReq.mLastUnfollowed, mReq.mQXViewerId);
            },
            0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
};

// The statements the shared connector-viewer loads, saves and visits run.
struct cViewerSql {
    using SelectById = cDBQuerySelectById_viewer;
    using SelectByQXViewerId = cDBQuerySelectByQXViewerId_viewer;
    using SelectByNick = cDBQuerySelectByNick_viewer;
    using SelectAll = cDBQuerySelectAll_viewer;
    using Insert = cDBQueryInsert_viewer;
    using Update = cDBQueryUpdate_viewer;
    using UpdateLogin = cDBQueryUpdateLogin_viewer;
    using UpdateLogout = cDBQueryUpdateLogout_viewer;
};

}  // namespace dlive
