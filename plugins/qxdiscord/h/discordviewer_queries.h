#pragma once
// The statements of qxdiscord_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "discordviewer_model.h"
#include "zkassert.h"

namespace discordviewer_sql {
// The columns every row select reads, in binder order (displayname and xtradata are not read).
inline bool BindRow(CallbackBase* cb, cDiscordViewer& r) {
    return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mRoles, r.mServiceId, r.mNick, r.mDiscriminator,
                         r.mFirstVisited, r.mLastVisited, r.mVisitCount, r.mLastPart, r.mFirstFollowed,
                         r.mLastFollowed, r.mLastUnfollowed, r.mFollowCount, r.mLastTimeout, r.mTimeoutCount,
                         r.mCreated);
}
constexpr int kRowColumns = 17;
constexpr const char* kSelectList =
    "SELECT  viewerid ,qxviewerid ,roles ,serviceid ,nick ,discriminator ,firstvisited ,lastvisited ,visitcount "
    ",lastpart ,firstfollowed ,lastfollowed ,lastunfollowed ,followcount ,lasttimeout ,timeoutcount ,created";
}  // namespace discordviewer_sql

// A statement with its request record (the inputs) and, for the selects, the row it reads.
class cDBQueryBase_DiscordViewer : public cDBStatementSQLite {
public:
    cDiscordViewer mReq;
    cDiscordViewer mRec;
};

class cDBQueryDelete_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryDelete_DiscordViewer";
    cDBQueryDelete_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE from qxdiscord_viewer WHERE viewerid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to delete qxdiscord_viewer with invalid index");
        return Create(connection) && Execute();
    }
};

// The discriminator column admits no NULL: a member without one is stored with an empty text.
class cDBQueryInsert_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryInsert_DiscordViewer";
    cDBQueryInsert_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxdiscord_viewer ( qxviewerid, serviceid, nick, discriminator, roles, "
                         "firstvisited, lastvisited, firstfollowed, followcount, visitcount, created ) VALUES ( ?, ?, "
                         "?, COALESCE(?, ''), ?, DATETIME('now'), DATETIME('now'), DATETIME('now'), ?, ?, "
                         "DATETIME('now') )"));
        return Prepare(connection, 7,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mServiceId, mReq.mNick,
                                                mReq.mDiscriminator, mReq.mRoles, mReq.mFollowCount,
                                                mReq.mVisitCount);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

class cDBQueryUpdate_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_DiscordViewer";
    cDBQueryUpdate_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdiscord_viewer SET roles=?, qxviewerid=? WHERE viewerid=?"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId, mReq.mViewerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// A row select by one key column of mReq.
class cDBQuerySelectBy_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(discordviewer_sql::kSelectList) + " FROM qxdiscord_viewer WHERE " + KeyCondition());
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return BindKey(cb); }, discordviewer_sql::kRowColumns,
            [this](CallbackBase* cb) { return discordviewer_sql::BindRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

protected:
    virtual const char* KeyCondition() = 0;
    virtual bool BindKey(CallbackBase* cb) = 0;
};

class cDBQuerySelectById_DiscordViewer : public cDBQuerySelectBy_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectById_DiscordViewer";
    cDBQuerySelectById_DiscordViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return "viewerid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mViewerId); }
};

class cDBQuerySelectByQXViewerId_DiscordViewer : public cDBQuerySelectBy_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByQXViewerId_DiscordViewer";
    cDBQuerySelectByQXViewerId_DiscordViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return "qxviewerid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mQXViewerId); }
};

class cDBQuerySelectByServiceId_DiscordViewer : public cDBQuerySelectBy_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByServiceId_DiscordViewer";
    cDBQuerySelectByServiceId_DiscordViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return "serviceid=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mServiceId); }
};

class cDBQuerySelectByNick_DiscordViewer : public cDBQuerySelectBy_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectByNick_DiscordViewer";
    cDBQuerySelectByNick_DiscordViewer() { SetQueryName(kName); }

protected:
    const char* KeyCondition() override { return "nick=?"; }
    bool BindKey(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mNick); }
};

class cDBQuerySelectAll_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_DiscordViewer";
    cDBQuerySelectAll_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(discordviewer_sql::kSelectList);
        sql.Append(" FROM qxdiscord_viewer WHERE");
        sql.AppendFormat(" viewerid > %u", mStartId);
        SetSQL(sql);
        mPredicate.SetOrderBy(cZKString("viewerid"), cZKString("asc"));
        return Prepare(connection, 0, {}, discordviewer_sql::kRowColumns,
                       [this](CallbackBase* cb) { return discordviewer_sql::BindRow(cb, mRec); });
    }

    uint32 mStartId = 0;
};

// The statements the shared connector-viewer loads and saves run.
struct cDiscordViewerSql {
    using SelectById = cDBQuerySelectById_DiscordViewer;
    using SelectByQXViewerId = cDBQuerySelectByQXViewerId_DiscordViewer;
    using SelectByNick = cDBQuerySelectByNick_DiscordViewer;
    using SelectAll = cDBQuerySelectAll_DiscordViewer;
    using Insert = cDBQueryInsert_DiscordViewer;
    using Update = cDBQueryUpdate_DiscordViewer;
    using Delete = cDBQueryDelete_DiscordViewer;
};
