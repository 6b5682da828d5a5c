#pragma once
// The statements of qxyoutube_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "youtubeviewer_model.h"
#include "zkassert.h"

namespace youtubeviewer_sql {
// The columns every row select reads, in binder order. isverified is read too, so that a load
// followed by a save keeps the mark.
inline bool BindRow(CallbackBase* cb, cYoutubeViewer& r) {
    return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mRoles, r.mNick, r.mServiceId, r.mCreated,
                         r.mFirstFollowed, r.mLastFollowed, r.mFollowCount, r.mIsVerified);
}
constexpr int kRowColumns = 10;
constexpr const char* kSelectList =
    "SELECT  viewerid ,qxviewerid ,roles ,nick ,serviceid ,created ,firstfollowed ,lastfollowed ,followcount "
    ",isverified";
}  // namespace youtubeviewer_sql

// A statement with its request record (the inputs) and, for the selects, the row it reads.
class cDBQueryBase_YoutubeViewer : public cDBStatementSQLite {
public:
    cYoutubeViewer mReq;
    cYoutubeViewer mRec;
};

class cDBQueryInsert_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQueryInsert_YoutubeViewer";
    cDBQueryInsert_YoutubeViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxyoutube_viewer ( qxviewerid, roles, nick, isverified, firstfollowed, "
                         "lastfollowed, followcount, serviceid, created) VALUES(  ?, ?, ?, ?, ?, ?, ?, ?, "
                         "DATETIME('now'))"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mRoles, mReq.mNick, mReq.mIsVerified,
                                                mReq.mFirstFollowed, mReq.mLastFollowed, mReq.mFollowCount,
                                                mReq.mServiceId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

// Writes the nick as well: a YouTube user may rename the channel, and the new name is to be kept.
class cDBQueryUpdate_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_YoutubeViewer";
    cDBQueryUpdate_YoutubeViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxyoutube_viewer SET  roles=?, qxviewerid=?, serviceid=?, nick=?, firstfollowed=?, "
                         "lastfollowed=?, followcount=?, updated=DATETIME('now') WHERE viewerid=?"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId, mReq.mServiceId, mReq.mNick,
                                                mReq.mFirstFollowed, mReq.mLastFollowed, mReq.mFollowCount,
                                                mReq.mViewerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update qxyoutube_viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// A row select by one key column of mReq.
class cDBQuerySelectBy_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(youtubeviewer_sql::kSelectList) + " FROM qxyoutube_viewer  WHERE " + KeyCondition());
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return BindKey(cb); }, youtubeviewer_sql::kRowColumns,
            [this](CallbackBase* cb) { return youtubeviewer_sql::BindRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

protected:
    virtual const char* KeyCondition() = 0;
    virtual bool BindKey(CallbackBase* cb) = 0;
};

class cDBQuerySelectById_YoutubeViewer : public cDBQuerySelectBy_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectById_YoutubeViewer";
    cDBQuerySelectById_YoutubeViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return " viewerid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mViewerId); }
};

class cDBQuerySelectByQXViewerId_YoutubeViewer : public cDBQuerySelectBy_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByQXViewerId_YoutubeViewer";
    cDBQuerySelectByQXViewerId_YoutubeViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return " qxviewerid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mQXViewerId); }
};

class cDBQuerySelectByNick_YoutubeViewer : public cDBQuerySelectBy_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByNick_YoutubeViewer";
    cDBQuerySelectByNick_YoutubeViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return " nick=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mNick); }
};

class cDBQuerySelectByServiceId_YoutubeViewer : public cDBQuerySelectBy_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByServiceId_YoutubeViewer";
    cDBQuerySelectByServiceId_YoutubeViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return " serviceid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mServiceId); }
};

class cDBQuerySelectAll_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_YoutubeViewer";
    cDBQuerySelectAll_YoutubeViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(youtubeviewer_sql::kSelectList);
        sql.Append(" FROM qxyoutube_viewer WHERE");
        sql.AppendFormat(" viewerid > %u", mStartId);
        SetSQL(sql);
        mPredicate.SetOrderBy(cZKString("viewerid"), cZKString("asc"));
        return Prepare(connection, 0, {}, youtubeviewer_sql::kRowColumns,
                       [this](CallbackBase* cb) { return youtubeviewer_sql::BindRow(cb, mRec); });
    }

    uint32 mStartId = 0;
};

// The statements the shared connector-viewer loads and saves run.
struct cYoutubeViewerSql {
    using SelectById = cDBQuerySelectById_YoutubeViewer;
    using SelectByQXViewerId = cDBQuerySelectByQXViewerId_YoutubeViewer;
    using SelectByNick = cDBQuerySelectByNick_YoutubeViewer;
    using SelectAll = cDBQuerySelectAll_YoutubeViewer;
    using Insert = cDBQueryInsert_YoutubeViewer;
    using Update = cDBQueryUpdate_YoutubeViewer;
};
