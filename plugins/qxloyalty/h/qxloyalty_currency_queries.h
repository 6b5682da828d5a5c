/*
 * Wraps each operation on the currency table in a statement object that carries its own record as
 * parameter and result buffer. A caller fills mReq (mRec for the delete) and calls Run, which goes
 * through Create to set and prepare the SQL, then Execute, and for the selections by one value a
 * first Fetch. The bind callbacks reach into the object's own record, so the fields have to be set
 * before Run and the object has to live as long as the statement is in use.
 */
#pragma once
// The statements of the currency table. Every value is bound; the list statement takes its
// WHERE, ORDER BY and LIMIT from the checked grid predicate.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxloyalty_currency_model.h"
#include "zkassert.h"

// The key comes first and the rest follows the order of QXLOYALTY_CURRENCY_VALUES. The selects
// bind mCurrencyId and then that macro by position, so a column moved here but not there would
// load one column into another one's field.
#define QXLOYALTY_CURRENCY_COLUMNS "currencyid,channelid,name,desc,lastgrantts,basecurrency,exchangedomestic,exchangeforeign"

// The seven columns after the key, in the order of the insert and the update.
#define QXLOYALTY_CURRENCY_VALUES(r) \
    (r).mChannelId, (r).mName, (r).mDesc, (r).mLastGrantTS, (r).mBaseCurrency, (r).mExchangeDomestic, (r).mExchangeForeign

class cDBQueryInsert_Currency : public cDBStatementSQLite {
public:
    cDBQueryInsert_Currency() { SetQueryName("cDBQueryInsert_Currency"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxloyalty_currency (channelid,name,desc,lastgrantts,basecurrency,exchangedomestic,"
                         "exchangeforeign) VALUES(?,?,?,?,?,?,?)"));
        // Seven inputs and no outputs. The key is not among the columns, so the database assigns
        // it and Run reads it back.
        return Prepare(connection, 7, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXLOYALTY_CURRENCY_VALUES(mReq)); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The new key exists only after Execute has succeeded; when a step fails, mReq keeps the
        // key it had.
        mReq.mCurrencyId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXLoyalty_Currency mReq;
};

class cDBQueryUpdate_Currency : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Currency() { SetQueryName("cDBQueryUpdate_Currency"); }
    bool Create(cIDBConnection* connection) override {
        // In SQL a comparison with NULL matches no row, so updating a record that was never stored
        // would change nothing.
        ZK_ASSERT_MSG(!mReq.mCurrencyId.IsNull(), "Attempt to update qxloyalty_currency with invalid index");
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxloyalty_currency SET channelid=?,name=?,desc=?,lastgrantts=?,basecurrency=?,"
                         "exchangedomestic=?,exchangeforeign=? WHERE currencyid=?"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           // The key is bound last because its placeholder, the eighth, stands in
                           // the WHERE after the seven SET values.
                           return ZKDB::BindAll(cb, QXLOYALTY_CURRENCY_VALUES(mReq), mReq.mCurrencyId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Currency mReq;
};

class cDBQueryDelete_QXLoyalty_Currency : public cDBStatementSQLite {
public:
    cDBQueryDelete_QXLoyalty_Currency() { SetQueryName("cDBQueryDelete_QXLoyalty_Currency"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mCurrencyId.IsNull(), "Attempt to delete cQXLoyalty_Currency with invalid index");
        mConnection = connection;
        cZKString sql("DELETE ");
        sql.Append(" from qxloyalty_currency");
        sql.Append(" WHERE");
        sql.Append(" currencyid=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mCurrencyId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Currency mRec;
};

// The selections by one value: the input record's field, one output record per row.
class cDBQuerySelectBy_CurrencyBase : public cDBStatementSQLite {
public:
    // The chain stops at the first step that fails, so after true the first row is already in
    // mRsp. A further Fetch overwrites it.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXLoyalty_Currency mReq;
    cQXLoyalty_Currency mRsp;

protected:
    // The condition becomes part of the SQL text, so it has to be a fixed string with exactly one
    // placeholder; the value itself goes through input.
    bool PrepareBy(cIDBConnection* connection, const char* where, ZKDB::cBindInfo& input) {
        mConnection = connection;
        cZKString sql("SELECT " QXLOYALTY_CURRENCY_COLUMNS " FROM qxloyalty_currency where ");
        sql.Append(where);
        SetSQL(sql);
        // The callback holds input by reference, which is why the subclasses pass a field of their
        // own mReq and not a local. The 8 outputs are the key and the seven values.
        return Prepare(connection, 1, [&input](CallbackBase* cb) { return ZKDB::BindOne(cb, input); }, 8,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mCurrencyId, QXLOYALTY_CURRENCY_VALUES(mRsp)); });
    }
};

class cDBQuerySelectByCurrencyId_Currency : public cDBQuerySelectBy_CurrencyBase {
public:
    cDBQuerySelectByCurrencyId_Currency() { SetQueryName("cDBQuerySelectByCurrencyId_Currency"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, "currencyid=?", mReq.mCurrencyId); }
};

class cDBQuerySelectByName_Currency : public cDBQuerySelectBy_CurrencyBase {
public:
    cDBQuerySelectByName_Currency() { SetQueryName("cDBQuerySelectByName_Currency"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, "name=?", mReq.mName); }
};

class cDBQuerySelectByChannelId_Currency : public cDBQuerySelectBy_CurrencyBase {
public:
    cDBQuerySelectByChannelId_Currency() { SetQueryName("cDBQuerySelectByChannelId_Currency"); }
    bool Create(cIDBConnection* connection) override { return PrepareBy(connection, "channelid=?", mReq.mChannelId); }
};

// Needs no input, so mReq serves as the output here: each row fetched replaces the one before it.
class cDBQuerySelectAll_Currency : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Currency() { SetQueryName("cDBQuerySelectAll_Currency"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT " QXLOYALTY_CURRENCY_COLUMNS " FROM qxloyalty_currency"));
        return Prepare(connection, 0, {}, 8,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mCurrencyId, QXLOYALTY_CURRENCY_VALUES(mReq)); });
    }
    cQXLoyalty_Currency mReq;
};

class cDBQuerySelectCount_Currency : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Currency() : cSelectCount("cDBQuerySelectCount_Currency", "qxloyalty_currency") {}
};
