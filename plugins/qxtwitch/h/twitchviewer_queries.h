/*
 * Builds, binds and runs the SQLite statements that read and write the rows of qxtwitch_viewer,
 * and names through cViewerSql those the shared connector viewer uses. A caller fills mReq and
 * calls Run, which prepares the statement through the virtual Create and executes it; the
 * single-row selects then fetch into mRec. The binders capture the statement object and read its
 * records when they run, so the object has to stay in place and mReq has to be filled before Run.
 * Placeholders and result columns are matched by position alone, so a changed SQL text needs the
 * same change in its binder and in the counts given to Prepare.
 */
#pragma once
// The statements of qxtwitch_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "twitchviewer_model.h"
#include "zkassert.h"

namespace twitchviewer_sql {
// The 21 columns every row select reads (not subcount, not xtradata), in binder order.
inline bool BindRow(CallbackBase* cb, twitch::viewer& r) {
    // The order here is the order of both select lists. Two swapped fields would still compile and
    // would load one column's value into another field.
    return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mServiceId, r.mRoles, r.mNick, r.mDisplayName,
                         r.mFirstVisited, r.mLastVisited, r.mVisitCount, r.mLastPart, r.mFirstFollowed,
                         r.mLastFollowed, r.mLastUnfollowed, r.mFollowCount, r.mFirstSub, r.mLastSub,
                         r.mLastTimeout, r.mTimeoutCount, r.mLastTransfer, r.mIsNotified, r.mCreated);
}
// A new column has to be added at the same place in this list, in kSelectListBlank and in BindRow,
// and kRowColumns raised with it.
constexpr const char* kSelectList =
    "SELECT viewerid ,qxviewerid ,serviceid ,roles ,nick ,displayname ,firstvisited ,lastvisited ,visitcount "
    ",lastpart ,firstfollowed ,lastfollowed ,lastunfollowed ,followcount ,firstsub ,lastsub ,lasttimeout "
    ",timeoutcount ,lasttransfer ,isnotified ,created";
// The same columns in the same order as kSelectList; the texts differ only in the second blank
// after SELECT, so BindRow serves both.
constexpr const char* kSelectListBlank =
    "SELECT  viewerid ,qxviewerid ,serviceid ,roles ,nick ,displayname ,firstvisited ,lastvisited ,visitcount "
    ",lastpart ,firstfollowed ,lastfollowed ,lastunfollowed ,followcount ,firstsub ,lastsub ,lasttimeout "
    ",timeoutcount ,lasttransfer ,isnotified ,created";
// Has to equal both the number of names in the select lists and the number of fields BindRow
// passes on.
constexpr int kRowColumns = 21;
}  // namespace twitchviewer_sql

// A statement with a request record (its parameters) and, for selects, a result record.
class cDBQueryBase_TwitchViewer : public cDBStatementSQLite {
public:
    // Holds the key and the values to write. A successful insert also puts the new row id here,
    // not into mRec.
    twitch::viewer mReq;
    // Overwritten by each fetched row, so a row that is needed longer has to be copied out before
    // the next fetch.
    twitch::viewer mRec;
};

// Adds a row and hands its id back in mReq. The visit times, the creation time and isnotified come
// from the SQL text, so whatever mReq holds for them is not stored.
class cDBQueryInsert_TwitchViewer : public cDBQueryBase_TwitchViewer {
public:
    // The plugin also keeps this statement open for arriving viewers under this name, so the name
    // has to differ from those of the other kept statements.
    static constexpr const char* kName = "cDBQueryInsert_TwitchViewer";
    cDBQueryInsert_TwitchViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // SQLite evaluates 'now' once per step, so the three times of a new row are equal, and
        // they are in UTC. The sixth placeholder sits inside max(ifnull(?,0),1): a null count
        // becomes 0 and then 1, a count of 0 becomes 1, and a count of 5 stays 5.
        SetSQL(cZKString(
            "INSERT INTO qxtwitch_viewer ( qxviewerid, serviceid, roles, nick, displayname, firstvisited, lastvisited, "
            "visitcount, isnotified, created) VALUES ( ?,?,?,?,?,DATETIME('now'),DATETIME('now'),max(ifnull(?,0),1),0,"
            "DATETIME('now'))"));
        // A new row starts at one visit unless the record counts its visits already.
        return Prepare(connection, 6,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mServiceId, mReq.mRoles, mReq.mNick,
                                                mReq.mDisplayName, mReq.mVisitCount);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Reached only after the insert succeeded; on failure the record keeps the id it had. With
        // the id set, the same record can go straight into an update.
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    // Gives a new object that has its name but no SQL yet; Create has to run on a connection
    // before it can be executed.
    static cIDBQuery* Make() {
        return new ZK_NEW(kMemDatabase, "cDBQueryInsert_TwitchViewer") cDBQueryInsert_TwitchViewer();
    }
};

// Base of the update and delete classes: the assertion on a missing row id, then the statement
// in any case.
class cDBQueryUpdateBase_TwitchViewer : public cDBQueryBase_TwitchViewer {
public:
    // Create is virtual, so this one Run serves each derived update. In SQL a comparison with NULL
    // is never true, and an UPDATE that matches no row is not an error, so success here does not
    // prove that a row was changed.
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// Rewrites the viewer's link, identity, roles, notified flag and creation time, and leaves the
// visit and follow columns alone. All seven values come from mReq, created included, so the record
// should be a fully loaded one: a field left unset would replace what the row holds.
class cDBQueryUpdate_TwitchViewer : public cDBQueryUpdateBase_TwitchViewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_TwitchViewer";
    cDBQueryUpdate_TwitchViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxtwitch_viewer SET  qxviewerid=?, serviceid=?, roles=?, nick=?, displayname=?, "
                         "isnotified=?, created=? WHERE viewerid=? "));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           // The row id comes last because its placeholder is in the WHERE clause,
                           // after the seven assignments.
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mServiceId, mReq.mRoles, mReq.mNick,
                                                mReq.mDisplayName, mReq.mIsNotified, mReq.mCreated, mReq.mViewerId);
                       },
                       0, {});
    }
};

// Stores the roles and the follow history in one UPDATE, so a role change and its dates land
// together or not at all. The values replace the stored ones, so mReq has to carry the unchanged
// dates and the count as well.
class cDBQuerUpdateFollow_TwitchViewer : public cDBQueryUpdateBase_TwitchViewer {
public:
    static constexpr const char* kName = "cDBQuerUpdateFollow_TwitchViewer";
    cDBQuerUpdateFollow_TwitchViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxtwitch_viewer SET  roles=?  ,firstfollowed=?  ,lastfollowed=?  ,lastunfollowed=?  "
                         ",followcount=? WHERE viewerid=? "));
        return Prepare(connection, 6,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mRoles, mReq.mFirstFollowed, mReq.mLastFollowed,
                                                mReq.mLastUnfollowed, mReq.mFollowCount, mReq.mViewerId);
                       },
                       0, {});
    }
};

// Records a visit. The time comes from the database clock, but the count is taken from mReq as it
// is: for a row at 4 visits the caller has to pass 5, and passing 4 again would move only the
// time. The new lastvisited is not copied back into mReq.
class cDBQuerUpdateLogin_TwitchViewer : public cDBQueryUpdateBase_TwitchViewer {
public:
    static constexpr const char* kName = "cDBQuerUpdateLogin_TwitchViewer";
    cDBQuerUpdateLogin_TwitchViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxtwitch_viewer SET  lastvisited=DATETIME('now'), visitcount=? WHERE viewerid=? "));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mVisitCount, mReq.mViewerId); }, 0,
                       {});
    }
};

// Stamps the time the viewer left, in UTC, and touches nothing else; the row id is the only field
// of mReq it reads.
class cDBQuerUpdateLogout_TwitchViewer : public cDBQueryUpdateBase_TwitchViewer {
public:
    static constexpr const char* kName = "cDBQuerUpdateLogout_TwitchViewer";
    cDBQuerUpdateLogout_TwitchViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxtwitch_viewer SET  lastpart=DATETIME('now') WHERE viewerid=? "));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId); }, 0, {});
    }
};

class cDBQueryDelete_TwitchViewer : public cDBQueryBase_TwitchViewer {
public:
    static constexpr const char* kName = "cDBQueryDelete_TwitchViewer";
    cDBQueryDelete_TwitchViewer() : mTableName("qxtwitch_viewer") { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE FROM qxtwitch_viewer WHERE viewerid=? "));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId); }, 0, {});
    }
    // As with the updates, deleting an id that has no row is no SQL error, so true means that the
    // statement ran, not that a row went away.
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to delete qxtwitch_viewer with invalid index");
        return Create(connection) && Execute();
    }

    cZKString mTableName;
};

// A row select by one key column of mReq.
template <int kKeyColumn>
class cDBQuerySelectBy_TwitchViewer : public cDBQueryBase_TwitchViewer {
public:
    // Calls the virtual SelectText, so it must not be called from a constructor of this base,
    // where the derived override is not yet in place.
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(SelectText());
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return BindKey(cb); }, twitchviewer_sql::kRowColumns,
            [this](CallbackBase* cb) { return twitchviewer_sql::BindRow(cb, mRec); });
    }
    // Fetches once, so at most one row reaches mRec. mRec is to be used only when this returns
    // true.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

protected:
    virtual cZKString SelectText() = 0;
    virtual bool BindKey(CallbackBase* cb) = 0;
};

// The table has a unique index on qxviewerid, so a given application viewer id matches at most one
// row.
class cDBQuerySelectByQXViewerId_TwitchViewer : public cDBQuerySelectBy_TwitchViewer<0> {
public:
    cDBQuerySelectByQXViewerId_TwitchViewer() { SetQueryName("cDBQuerySelectByQXViewerId_TwitchViewer"); }
    static cIDBQuery* Make() {
        return new ZK_NEW(kMemDatabase, "cDBQuerySelectByQXViewerId_TwitchViewer")
            cDBQuerySelectByQXViewerId_TwitchViewer();
    }

protected:
    cZKString SelectText() override {
        return cZKString(twitchviewer_sql::kSelectList) + " FROM qxtwitch_viewer  WHERE  qxviewerid=?";
    }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mQXViewerId); }
};

class cDBQuerySelectById_TwitchViewer : public cDBQuerySelectBy_TwitchViewer<1> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_TwitchViewer";
    cDBQuerySelectById_TwitchViewer() { SetQueryName(kName); }

protected:
    cZKString SelectText() override {
        return cZKString(twitchviewer_sql::kSelectList) + " FROM qxtwitch_viewer  WHERE  viewerid=?";
    }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mViewerId); }
};

// The statement does not fold case itself; ResolveChannelId, for one, passes the name through
// Login first to get the lower-case form. There is no ORDER BY, so if several rows shared a nick,
// which of them is loaded would be unspecified.
class cDBQuerySelectByNick_TwitchViewer : public cDBQuerySelectBy_TwitchViewer<2> {
public:
    static constexpr const char* kName = "cDBQuerySelectByNick_TwitchViewer";
    cDBQuerySelectByNick_TwitchViewer() { SetQueryName(kName); }

protected:
    cZKString SelectText() override {
        return cZKString(twitchviewer_sql::kSelectListBlank) + " FROM qxtwitch_viewer  WHERE  nick=?";
    }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mNick); }
};

class cDBQuerySelectByServiceId_TwitchViewer : public cDBQuerySelectBy_TwitchViewer<3> {
public:
    cDBQuerySelectByServiceId_TwitchViewer() { SetQueryName("cDBQuerySelectByServiceId_TwitchViewer"); }
    static cIDBQuery* Make() {
        return new ZK_NEW(kMemDatabase, "cDBQuerySelectByServiceId_TwitchViewer")
            cDBQuerySelectByServiceId_TwitchViewer();
    }

protected:
    cZKString SelectText() override {
        return cZKString(twitchviewer_sql::kSelectList) + " FROM qxtwitch_viewer  WHERE  serviceid=?";
    }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mServiceId); }
};

// Reads the whole table, so it takes no parameter and ignores mReq. It has no Run of its own: the
// caller prepares, executes and then fetches row by row into the same mRec. Without an ORDER BY
// the order of the rows is not guaranteed.
class cDBQuerySelectAll_TwitchViewer : public cDBQueryBase_TwitchViewer {
public:
    cDBQuerySelectAll_TwitchViewer() { SetQueryName("cDBQuerySelectAll_TwitchViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(twitchviewer_sql::kSelectListBlank) + " FROM qxtwitch_viewer");
        return Prepare(connection, 0, {}, twitchviewer_sql::kRowColumns,
                       [this](CallbackBase* cb) { return twitchviewer_sql::BindRow(cb, mRec); });
    }
};

// Derives from the statement class directly because it needs no viewer record, only a number.
class cDBQuerySelectCount_TwitchViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_TwitchViewer() { SetQueryName("cDBQuerySelectCount_TwitchViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  COUNT(1) FROM qxtwitch_viewer"));
        return Prepare(connection, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    // COUNT gives exactly one row even for an empty table, so the fetch then delivers 0 rather
    // than finding no row.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

namespace twitch {
// The statements the shared connector-viewer loads, saves and visits run (the loads by link and
// service id go through the queries registered on the connection, the list pages by predicate).
struct cViewerSql {
    using SelectById = cDBQuerySelectById_TwitchViewer;
    using SelectByNick = cDBQuerySelectByNick_TwitchViewer;
    using Insert = cDBQueryInsert_TwitchViewer;
    using Update = cDBQueryUpdate_TwitchViewer;
    using Delete = cDBQueryDelete_TwitchViewer;
    using UpdateLogin = cDBQuerUpdateLogin_TwitchViewer;
    using UpdateLogout = cDBQuerUpdateLogout_TwitchViewer;
};
}  // namespace twitch
