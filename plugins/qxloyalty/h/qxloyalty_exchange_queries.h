/*
 * Wraps each operation on the exchange table in a statement object that carries its own record.
 * Create sets the SQL and prepares it with callbacks into that record; Run adds Execute, and for
 * the selection by id the first Fetch. The caller fills the record before Run and keeps the object
 * alive while rows are read. Each count passed to Prepare has to equal the number of placeholders
 * or columns in the SQL beside it.
 */
#pragma once
// The statements of the exchange table.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxloyalty_exchange_model.h"
#include "zkassert.h"

// One order serves the insert, the update and the reads: domestic rate, domestic currency, foreign
// rate, foreign currency. It differs from the order in which the record declares its fields, so
// follow the SQL when adding a column.
#define QXLOYALTY_EXCHANGE_VALUES(r) (r).mExchangeDomestic, (r).mDomesticCurrency, (r).mExchangeForeign, (r).mForeignCurrency
// A macro and not a constant, so that a literal such as " where id=?" can be joined to it at
// compile time. The id leads, as the reads bind mId before the four values.
#define QXLOYALTY_EXCHANGE_SELECT \
    "SELECT id,exchangedomestic,domesticcurrency,exchangeforeign,foreigncurrency FROM qxloyalty_exchange"

class cDBQueryInsert_Exchange : public cDBStatementSQLite {
public:
    cDBQueryInsert_Exchange() { SetQueryName("cDBQueryInsert_Exchange"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxloyalty_exchange (exchangedomestic,domesticcurrency,exchangeforeign,"
                         "foreigncurrency) VALUES(?,?,?,?)"));
        // Four inputs for the four placeholders; the id is left for the database to assign.
        return Prepare(connection, 4, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXLOYALTY_EXCHANGE_VALUES(mReq)); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Runs only after a successful Execute, so a failed insert leaves mId as it was. The id is
        // narrowed to the 32 bits the field holds.
        mReq.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXLoyalty_Exchange mReq;
};

class cDBQueryUpdate_Exchange : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Exchange() { SetQueryName("cDBQueryUpdate_Exchange"); }
    bool Create(cIDBConnection* connection) override {
        // An update without an id would match no row, because id=NULL is never true in SQL.
        ZK_ASSERT_MSG(!mReq.mId.IsNull(), "Attempt to update qxloyalty_exchange with invalid index");
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxloyalty_exchange SET exchangedomestic=?,domesticcurrency=?,exchangeforeign=?,"
                         "foreigncurrency=? WHERE id=?"));
        // Five inputs: the four SET values and then mId for the placeholder in the WHERE.
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXLOYALTY_EXCHANGE_VALUES(mReq), mReq.mId); }, 0,
                       {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Exchange mReq;
};

class cDBQueryDelete_QXLoyalty_Exchange : public cDBStatementSQLite {
public:
    cDBQueryDelete_QXLoyalty_Exchange() { SetQueryName("cDBQueryDelete_QXLoyalty_Exchange"); }
    bool Create(cIDBConnection* connection) override {
        // Only mId of mRec is bound, so the other fields may stay unset.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXLoyalty_Exchange with invalid index");
        mConnection = connection;
        cZKString sql("DELETE ");
        sql.Append(" from qxloyalty_exchange");
        sql.Append(" WHERE");
        sql.Append(" id=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Exchange mRec;
};

class cDBQuerySelectByExchangeId_Exchange : public cDBStatementSQLite {
public:
    cDBQuerySelectByExchangeId_Exchange() { SetQueryName("cDBQuerySelectByExchangeId_Exchange"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(QXLOYALTY_EXCHANGE_SELECT " where id=?"));
        // The id is read from mReq and the row is written to mRsp, so the request survives the
        // fetch.
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mId); }, 5,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mId, QXLOYALTY_EXCHANGE_VALUES(mRsp)); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXLoyalty_Exchange mReq;
    cQXLoyalty_Exchange mRsp;
};

// The whole table, with mReq as the output record; a caller that keeps rows has to copy them
// before the next fetch.
class cDBQuerySelectAll_Exchange : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Exchange() { SetQueryName("cDBQuerySelectAll_Exchange"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(QXLOYALTY_EXCHANGE_SELECT));
        return Prepare(connection, 0, {}, 5,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mId, QXLOYALTY_EXCHANGE_VALUES(mReq)); });
    }
    cQXLoyalty_Exchange mReq;
};

class cDBQuerySelectCount_Exchange : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Exchange() : cSelectCount("cDBQuerySelectCount_Exchange", "qxloyalty_exchange") {}
};
