#pragma once
// The draw table's statements. They carry isautoentered beside the other switches, so that
// the form's value is kept.
#include "dbstatementsqlite.h"
#include "qxraffle_draw_model.h"
#include "zkassert.h"

// The twelve written columns, in the order of the insert and the update.
#define QXRAFFLE_DRAW_VALUES(r)                                                                                    \
    (r).mIsEnabled, (r).mIsMultiEntry, (r).mIsBeHereToWin, (r).mIsAutoEntered, (r).mStartTs, (r).mStopTs, (r).mName, \
        (r).mKeyword, (r).mDesc, (r).mCurrencyId, (r).mCurrencyCost, (r).mPrizePoolId
#define QXRAFFLE_DRAW_SELECT                                                                                       \
    "SELECT   drawid ,isenabled ,ismultientry ,isbeheretowin ,isautoentered ,startts ,stopts ,name ,keyword ,desc " \
    ",currencyid ,currencycost ,prizepoolid FROM qxraffle_draw"

class cDBQuerySelectAll_RaffleDraw : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_RaffleDraw() { SetQueryName("cDBQuerySelectAll_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(QXRAFFLE_DRAW_SELECT));
        return Prepare(connection, 0, {}, 13,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mDrawId, QXRAFFLE_DRAW_VALUES(mRec)); });
    }
    cQXRaffle_Draw mRec;
};

// The selections of one draw by one value: the input record's field, the result record.
class cDBQuerySelectBy_RaffleDraw : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXRaffle_Draw mRec;
    cQXRaffle_Draw mRsp;

protected:
    bool PrepareBy(cIDBConnection* connection, const char* where, ZKDB::cBindInfo& input) {
        mConnection = connection;
        cZKString sql(QXRAFFLE_DRAW_SELECT);
        sql.Append(where);
        SetSQL(sql);
        return Prepare(connection, 1, [&input](CallbackBase* cb) { return ZKDB::BindOne(cb, input); }, 13,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mDrawId, QXRAFFLE_DRAW_VALUES(mRsp)); });
    }
    // Only the columns entering from chat reads (the switches, the window, the name, the
    // cost): the texts it never shows (keyword, description) are not copied on every entry.
    bool PrepareEnteringBy(cIDBConnection* connection, const char* where, ZKDB::cBindInfo& input) {
        mConnection = connection;
        cZKString sql("SELECT   drawid ,isenabled ,ismultientry ,startts ,stopts ,name ,currencyid ,currencycost FROM "
                      "qxraffle_draw");
        sql.Append(where);
        SetSQL(sql);
        return Prepare(connection, 1, [&input](CallbackBase* cb) { return ZKDB::BindOne(cb, input); }, 8,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRsp.mDrawId, mRsp.mIsEnabled, mRsp.mIsMultiEntry, mRsp.mStartTs,
                                                mRsp.mStopTs, mRsp.mName, mRsp.mCurrencyId, mRsp.mCurrencyCost);
                       });
    }
};

class cDBQuerySelectById_RaffleDraw : public cDBQuerySelectBy_RaffleDraw {
public:
    cDBQuerySelectById_RaffleDraw() { SetQueryName("cDBQuerySelectById_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, " WHERE drawid=?", mRec.mDrawId); }
};

class cDBQuerySelectByName_RaffleDraw : public cDBQuerySelectBy_RaffleDraw {
public:
    cDBQuerySelectByName_RaffleDraw() { SetQueryName("cDBQuerySelectByName_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, " WHERE name=?", mRec.mName); }
};

// The draw a viewer enters, by id or by name, with the columns entering reads.
class cDBQueryEnteringById_RaffleDraw : public cDBQuerySelectBy_RaffleDraw {
public:
    cDBQueryEnteringById_RaffleDraw() { SetQueryName("cDBQueryEnteringById_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        return PrepareEnteringBy(connection, " WHERE drawid=?", mRec.mDrawId);
    }
};

class cDBQueryEnteringByName_RaffleDraw : public cDBQuerySelectBy_RaffleDraw {
public:
    cDBQueryEnteringByName_RaffleDraw() { SetQueryName("cDBQueryEnteringByName_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        return PrepareEnteringBy(connection, " WHERE name=?", mRec.mName);
    }
};

class cDBQueryInsert_RaffleDraw : public cDBStatementSQLite {
public:
    cDBQueryInsert_RaffleDraw() { SetQueryName("cDBQueryInsert_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxraffle_draw (  isenabled ,ismultientry ,isbeheretowin ,isautoentered ,startts "
                         ",stopts ,name ,keyword ,desc ,currencyid ,currencycost ,prizepoolid ) "
                         "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
        return Prepare(connection, 12, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXRAFFLE_DRAW_VALUES(mRec)); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mDrawId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXRaffle_Draw mRec;
};

class cDBQueryUpdate_RaffleDraw : public cDBStatementSQLite {
public:
    cDBQueryUpdate_RaffleDraw() { SetQueryName("cDBQueryUpdate_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxraffle_draw SET  isenabled=? ,ismultientry=? ,isbeheretowin=? ,isautoentered=? "
                         ",startts=? ,stopts=? ,name=? ,keyword=? ,desc=? ,currencyid=? ,currencycost=? ,prizepoolid=? "
                         "WHERE drawid=?"));
        return Prepare(connection, 13,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXRAFFLE_DRAW_VALUES(mRec), mRec.mDrawId); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mDrawId.IsNull(), "Attempt to update cQXRaffle_Draw with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Draw mRec;
};

class cDBQueryDelete_RaffleDraw : public cDBStatementSQLite {
public:
    cDBQueryDelete_RaffleDraw() { SetQueryName("cDBQueryDelete_RaffleDraw"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxraffle_draw WHERE drawid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mDrawId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mDrawId.IsNull(), "Attempt to delete cQXRaffle_Draw with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Draw mRec;
};
