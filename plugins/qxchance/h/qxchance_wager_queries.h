#pragma once
// The statements of the wager table. They touch eleven of its fourteen columns: currencyid,
// minbet and maxbet are never read or written here.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxchance_wager_model.h"
#include "zkassert.h"

// The eleven selected columns into a record, in the order of the selections.
#define QXCHANCE_WAGER_OUTPUTS(r)                                                                                   \
    (r).mWagerId, (r).mIsEnabled, (r).mName, (r).mType, (r).mTypeParam, (r).mAddedTs, (r).mWon, (r).mLost, (r).mDraw, \
        (r).mPlaced, (r).mLastPlacedTs

inline cZKString QXChanceWagerSelect() {
    cZKString sql("SELECT ");
    for (const char* piece : {"  wagerid", " ,isenabled", " ,name", " ,type", " ,typeparam", " ,addedts", " ,won",
                              " ,lost", " ,draw", " ,placed", " ,lastplacedts", " FROM qxchance_wager"})
        sql.Append(piece);
    return sql;
}

class cDBQueryInsert_Wager : public cDBStatementSQLite {
public:
    cDBQueryInsert_Wager() { SetQueryName("cDBQueryInsert_Wager"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("INSERT INTO ");
        for (const char* piece : {" qxchance_wager", " (", "  isenabled", " ,name", " ,type", " ,typeparam", " ,addedts",
                                  " ,won", " ,lost", " ,draw", " ,placed", " ,lastplacedts", " )",
                                  " VALUES(?,?,?,?,DATETIME('now'),?,?,?,?,NULL)"})
            sql.Append(piece);
        SetSQL(sql);
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mIsEnabled, mReq.mName, mReq.mType, mReq.mTypeParam, mReq.mWon,
                                                mReq.mLost, mReq.mDraw, mReq.mPlaced);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mWagerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXChance_Wager mReq;
};

class cDBQueryUpdate_Wager : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Wager() { SetQueryName("cDBQueryUpdate_Wager"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mReq.mWagerId.IsNull(), "Attempt to update cQXChance_Wager with invalid index");
        mConnection = connection;
        cZKString sql("UPDATE ");
        for (const char* piece : {" qxchance_wager", " SET", "  isenabled=?", " ,name=?", " ,type=?", " ,typeparam=?",
                                  " ,won=?", " ,lost=?", " ,draw=?", " ,placed=?", " ,lastplacedts=?", " WHERE",
                                  " wagerid=?"})
            sql.Append(piece);
        SetSQL(sql);
        return Prepare(connection, 10,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mIsEnabled, mReq.mName, mReq.mType, mReq.mTypeParam, mReq.mWon,
                                                mReq.mLost, mReq.mDraw, mReq.mPlaced, mReq.mLastPlacedTs, mReq.mWagerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXChance_Wager mReq;
};

// The selections by one value: the input record's field, one output record per row.
class cDBQuerySelectBy_WagerBase : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXChance_Wager mReq;
    cQXChance_Wager mRsp;

protected:
    bool PrepareBy(cIDBConnection* connection, const char* where, ZKDB::cBindInfo& input) {
        mConnection = connection;
        cZKString sql = QXChanceWagerSelect();
        sql.Append(" WHERE");
        sql.Append(where);
        SetSQL(sql);
        return Prepare(connection, 1, [&input](CallbackBase* cb) { return ZKDB::BindOne(cb, input); }, 11,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXCHANCE_WAGER_OUTPUTS(mRsp)); });
    }
};

class cDBQuerySelectById_Wager : public cDBQuerySelectBy_WagerBase {
public:
    cDBQuerySelectById_Wager() { SetQueryName("cDBQuerySelectById_Wager"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, " wagerid=?", mReq.mWagerId); }
};

class cDBQuerySelectByName_Wager : public cDBQuerySelectBy_WagerBase {
public:
    cDBQuerySelectByName_Wager() { SetQueryName("cDBQuerySelectByName_Wager"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, " name=?", mReq.mName); }
};

class cDBQuerySelectAll_Wager : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Wager() { SetQueryName("cDBQuerySelectAll_Wager"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(QXChanceWagerSelect());
        return Prepare(connection, 0, {}, 11,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXCHANCE_WAGER_OUTPUTS(mReq)); });
    }
    cQXChance_Wager mReq;
};

class cDBQuerySelectCount_Wager : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Wager() : cSelectCount("cDBQuerySelectCount_Wager", "qxchance_wager") {}
};
