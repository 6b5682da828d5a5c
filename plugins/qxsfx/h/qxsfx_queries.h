#pragma once
// The statements of the effect table. Every column list is in record order (isrestricted right
// after isenabled), not in table order.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxsfx_model.h"
#include "zkassert.h"

#define QXSFX_SELECT                                                                                                   \
    "SELECT "                                                                                                          \
    "  sfxid"                                                                                                          \
    " ,isenabled"                                                                                                      \
    " ,isrestricted"                                                                                                   \
    " ,suffix"                                                                                                         \
    " ,mediaid"                                                                                                        \
    " ,currencyid"                                                                                                     \
    " ,cost"                                                                                                           \
    " ,adjustvolume"                                                                                                   \
    " ,playcount"                                                                                                      \
    " FROM qxsfx_sfx"

namespace qxsfx_sql {
inline bool BindRow(CallbackBase* cb, cQXSfx_Sfx& r) {
    return ZKDB::BindAll(cb, r.mSfxId, r.mIsEnabled, r.mIsRestricted, r.mSuffix, r.mMediaId, r.mCurrencyId, r.mCost,
                         r.mAdjustVolume, r.mPlayCount);
}
inline bool BindValues(CallbackBase* cb, cQXSfx_Sfx& r) {
    return ZKDB::BindAll(cb, r.mIsEnabled, r.mIsRestricted, r.mSuffix, r.mMediaId, r.mCurrencyId, r.mCost, r.mAdjustVolume,
                         r.mPlayCount);
}
}  // namespace qxsfx_sql

// A select of one effect by the column its WHERE text names; the key bound from mReq.
class cDBQuerySelectOne_Sfx : public cDBStatementSQLite {
public:
    typedef bool (*tBindKey)(CallbackBase* cb, cQXSfx_Sfx& request);
    cDBQuerySelectOne_Sfx(const char* name, const char* where, tBindKey key) : mWhere(where), mKey(key) {
        SetQueryName(name);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(QXSFX_SELECT);
        sql.Append(mWhere);
        SetSQL(sql);
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return mKey(cb, mReq); }, 9,
            [this](CallbackBase* cb) { return qxsfx_sql::BindRow(cb, mRsp); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXSfx_Sfx mReq;
    cQXSfx_Sfx mRsp;

private:
    const char* mWhere;
    tBindKey mKey;
};

class cDBQuerySelectById_Sfx : public cDBQuerySelectOne_Sfx {
public:
    cDBQuerySelectById_Sfx()
        : cDBQuerySelectOne_Sfx("cDBQuerySelectById_Sfx", " where sfxid=?",
                                [](CallbackBase* cb, cQXSfx_Sfx& r) { return ZKDB::BindAll(cb, r.mSfxId); }) {}
};

class cDBQuerySelectByMediaId_Sfx : public cDBQuerySelectOne_Sfx {
public:
    cDBQuerySelectByMediaId_Sfx()
        : cDBQuerySelectOne_Sfx("cDBQuerySelectByMediaId_Sfx", " WHERE mediaid=?",
                                [](CallbackBase* cb, cQXSfx_Sfx& r) { return ZKDB::BindAll(cb, r.mMediaId); }) {}
};

class cDBQuerySelectBySuffix_Sfx : public cDBQuerySelectOne_Sfx {
public:
    cDBQuerySelectBySuffix_Sfx()
        : cDBQuerySelectOne_Sfx("cDBQuerySelectBySuffix_Sfx", " where suffix=?",
                                [](CallbackBase* cb, cQXSfx_Sfx& r) { return ZKDB::BindAll(cb, r.mSuffix); }) {}
};

// Every effect; the predicate's filter and page apply, its sort never does (ascending sfxid).
class cDBQuerySelectAll_Sfx : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Sfx() { SetQueryName("cDBQuerySelectAll_Sfx"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        mPredicate.SetOrderBy(cZKString("sfxid"), cZKString("asc"));
        SetSQL(cZKString(QXSFX_SELECT));
        return Prepare(connection, 0, {}, 9, [this](CallbackBase* cb) { return qxsfx_sql::BindRow(cb, mRec); });
    }
    cQXSfx_Sfx mRec;
};

class cDBQuerySelectCount_Sfx : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Sfx() : cSelectCount("cDBQuerySelectCount_Sfx", "qxsfx_sfx") {}
};

class cDBQueryInsert_Sfx : public cDBStatementSQLite {
public:
    cDBQueryInsert_Sfx() { SetQueryName("cDBQueryInsert_Sfx"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxsfx_sfx ( isenabled,isrestricted,suffix,mediaid,currencyid,cost,adjustvolume,"
                         "playcount) VALUES( ?,?,?,?,?,?,?,?)"));
        return Prepare(connection, 8, [this](CallbackBase* cb) { return qxsfx_sql::BindValues(cb, mRec); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mSfxId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXSfx_Sfx mRec;
};

class cDBQueryUpdate_Sfx : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Sfx() { SetQueryName("cDBQueryUpdate_Sfx"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxsfx_sfx SET   isenabled=? ,isrestricted=? ,suffix=? ,mediaid=? ,currencyid=? ,cost=? "
                         ",adjustvolume=? ,playcount=? WHERE sfxid=?"));
        return Prepare(
            connection, 9,
            [this](CallbackBase* cb) { return qxsfx_sql::BindValues(cb, mReq) && ZKDB::BindAll(cb, mReq.mSfxId); }, 0,
            {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mSfxId.IsNull(), "Attempt to update cDBQueryUpdate_Sfx with invalid index");
        return Create(connection) && Execute();
    }
    cQXSfx_Sfx mReq;
};

class cDBQueryUpdateMedia_Sfx : public cDBStatementSQLite {
public:
    cDBQueryUpdateMedia_Sfx() { SetQueryName("cDBQueryUpdateMedia_Sfx"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxsfx_sfx SET  mediaid=? WHERE sfxid=?"));
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mMediaId, mReq.mSfxId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mSfxId.IsNull(), "Attempt to update cDBQueryUpdateMedia_Sfx with invalid index");
        return Create(connection) && Execute();
    }
    cQXSfx_Sfx mReq;
};

class cDBQueryDelete_Sfx : public cDBStatementSQLite {
public:
    cDBQueryDelete_Sfx() { SetQueryName("cDBQueryDelete_Sfx"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxsfx_sfx WHERE sfxid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mSfxId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mSfxId.IsNull(), "Attempt to delete cQXSfx_Sfx with invalid index");
        return Create(connection) && Execute();
    }
    cQXSfx_Sfx mRec;
};
