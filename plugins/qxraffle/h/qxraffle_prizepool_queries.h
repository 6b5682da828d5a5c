/*
 * Holds the statements for the pools and their entries: each class prepares one SQL text in Create
 * and binds its marks and columns to record members by position. Parameters go in through mRec;
 * the selects that take an id return their rows in a separate mRsp, while the select of all pools
 * fills mRec itself. Run, where a class has it, goes from Create to Execute, so mRec must be
 * filled before the call. No statement here touches both tables, so removing a pool together with
 * its entries takes two of them.
 */
#pragma once
// The prize pool tables' statements.
#include "dbstatementsqlite.h"
#include "qxraffle_prizepool_model.h"
#include "zkassert.h"

class cDBQuerySelectAll_RafflePrizePool : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_RafflePrizePool() { SetQueryName("cDBQuerySelectAll_RafflePrizePool"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT   prizepoolid ,name FROM qxraffle_prizepool"));
        return Prepare(connection, 0, {}, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizePoolId, mRec.mName); });
    }
    cQXRaffle_PrizePool mRec;
};

class cDBQuerySelectById_RafflePrizePool : public cDBStatementSQLite {
public:
    cDBQuerySelectById_RafflePrizePool() { SetQueryName("cDBQuerySelectById_RafflePrizePool"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT   prizepoolid ,name FROM qxraffle_prizepool WHERE prizepoolid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizePoolId); }, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mPrizePoolId, mRsp.mName); });
    }
    // True only when a row was fetched, so an id without a pool gives false although the statement
    // ran; mRsp holds the pool only after a true.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXRaffle_PrizePool mRec;
    // Kept apart from mRec so that the fetched row does not write over the id bound as the
    // parameter.
    cQXRaffle_PrizePool mRsp;
};

class cDBQueryInsert_RafflePrizePool : public cDBStatementSQLite {
public:
    cDBQueryInsert_RafflePrizePool() { SetQueryName("cDBQueryInsert_RafflePrizePool"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxraffle_prizepool (  name ) VALUES(?)"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mName); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The insert leaves prizepoolid out, so the database assigns it; it is taken over here at
        // once, before another insert on the connection replaces SQLite's last insert id.
        mRec.mPrizePoolId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXRaffle_PrizePool mRec;
};

class cDBQueryUpdate_RafflePrizePool : public cDBStatementSQLite {
public:
    cDBQueryUpdate_RafflePrizePool() { SetQueryName("cDBQueryUpdate_RafflePrizePool"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxraffle_prizepool SET  name=? WHERE prizepoolid=?"));
        // Name first, id second: the reverse of the select's column order, because SET comes
        // before WHERE in the SQL.
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mName, mRec.mPrizePoolId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mPrizePoolId.IsNull(), "Attempt to update cDBQueryUpdate_RafflePrizePool with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_PrizePool mRec;
};

class cDBQueryDelete_RafflePrizePool : public cDBStatementSQLite {
public:
    cDBQueryDelete_RafflePrizePool() { SetQueryName("cDBQueryDelete_RafflePrizePool"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxraffle_prizepool WHERE prizepoolid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizePoolId); }, 0,
                       {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mPrizePoolId.IsNull(), "Attempt to delete cQXRaffle_PrizePool with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_PrizePool mRec;
};

class cDBQuerySelectAllById_RafflePrizePoolEntry : public cDBStatementSQLite {
public:
    cDBQuerySelectAllById_RafflePrizePoolEntry() { SetQueryName("cDBQuerySelectAllById_RafflePrizePoolEntry"); }
    // There is no Run: the caller sets mRec.mPrizePoolId, creates and executes, then steps through
    // the rows, each of which lands in mRsp while the bound id in mRec stays as it was.
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT   prizepoolid ,prizeid FROM qxraffle_prizepoolentry WHERE prizepoolid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizePoolId); }, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mPrizePoolId, mRsp.mPrizeId); });
    }
    cQXRaffle_PrizePoolEntry mRec;
    cQXRaffle_PrizePoolEntry mRsp;
};

class cDBQueryInsert_RafflePrizePoolEntry : public cDBStatementSQLite {
public:
    cDBQueryInsert_RafflePrizePoolEntry() { SetQueryName("cDBQueryInsert_RafflePrizePoolEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxraffle_prizepoolentry (  prizepoolid ,prizeid ) VALUES(?,?)"));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizePoolId, mRec.mPrizeId); }, 0,
                       {});
    }
    // No id is taken back, as the pair of ids is itself the entry. A pair that is there already
    // makes Execute fail, and Run passes that on as false.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXRaffle_PrizePoolEntry mRec;
};

// The entries of one pool (mByPrize false) or of one prize in every pool (true).
class cDBQueryDeleteBy_RafflePrizePoolEntry : public cDBStatementSQLite {
public:
    cDBQueryDeleteBy_RafflePrizePoolEntry() { SetQueryName("cDBQueryDeleteBy_RafflePrizePoolEntry"); }
    // mByPrize is read twice, here to choose the SQL and in the binder to choose the id, so it
    // must be set before Run. With true and mPrizeId 7, prize 7 leaves every pool; with false,
    // mPrizeId is ignored and the pool named by mPrizePoolId loses its entries.
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(mByPrize ? "DELETE  from qxraffle_prizepoolentry WHERE prizeid=?"
                                  : "DELETE  from qxraffle_prizepoolentry WHERE prizepoolid=?"));
        return Prepare(connection, 1,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindOne(cb, mByPrize ? static_cast<ZKDB::cBindInfo&>(mRec.mPrizeId)
                                                             : static_cast<ZKDB::cBindInfo&>(mRec.mPrizePoolId));
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXRaffle_PrizePoolEntry mRec;
    bool mByPrize = false;
};
