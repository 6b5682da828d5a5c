#pragma once
// The loyalty balances (table qxloyalty_account): one row per viewer and currency, and the
// statements that read and write them.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbstatementsqlite.h"
#include "zkassert.h"

class cQXLoyalty_Account : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXLoyalty_Account() = default;
    cQXLoyalty_Account(const cQXLoyalty_Account& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    cQXLoyalty_Account& operator=(const cQXLoyalty_Account& other);

    // Creates or rebuilds the table, then the lookup index over (viewerid, currencyid). False
    // only when a rebuild failed.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Sets the record's viewer and currency first, then copies every matching row into it and
    // calls `callback` (optional) per row. True when a row came; the record holds the last one.
    static bool SelectByViewerIdCurrencyId(cQXLoyalty_Account& record, uint32 viewerId, uint32 currencyId,
                                           std::function<void()> callback = {});
    static bool SelectByCurrencyId(cQXLoyalty_Account& record, uint32 currencyId, std::function<void()> callback);
    static bool Set(cQXLoyalty_Account& record, uint32 viewerId, uint32 currencyId, uint32 balance);
    // Inserts when mAccountId is NULL (and takes the new id), else updates that row; an update
    // that matches no row gives false.
    static bool Save(cQXLoyalty_Account& record);
    static bool Delete(uint32 accountId);
    static bool ToJson(const cQXLoyalty_Account& record, Json::Value& object);

    ZKDBSQLite::cBoundType<unsigned int, 8> mAccountId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mBalance;
};

class cDBQueryInsert_Account : public cDBStatementSQLite {
public:
    cDBQueryInsert_Account() { SetQueryName("cDBQueryInsert_Account"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxloyalty_account (viewerid,currencyid,balance) VALUES(?,?,?)"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId, mReq.mCurrencyId, mReq.mBalance); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mAccountId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXLoyalty_Account mReq;
};

class cDBQueryUpdate_Account : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Account() { SetQueryName("cDBQueryUpdate_Account"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mReq.mAccountId.IsNull(), "Attempt to update cDBQueryUpdate_Account with invalid index");
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxloyalty_account SET viewerid=?,currencyid=?,balance=? WHERE accountid=?"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mViewerId, mReq.mCurrencyId, mReq.mBalance, mReq.mAccountId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Account mReq;
};

class cDBQueryDelete_Account : public cDBStatementSQLite {
public:
    cDBQueryDelete_Account() { SetQueryName("cDBQueryDelete_Account"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mReq.mAccountId.IsNull(), "Attempt to delete qxloyalty_account with invalid index");
        mConnection = connection;
        cZKString sql("DELETE ");
        sql.Append(" from qxloyalty_account");
        sql.Append(" WHERE");
        sql.Append(" accountid=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mAccountId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Account mReq;
};

class cDBQuerySelectByViewerIdCurrencyId_Account : public cDBStatementSQLite {
public:
    cDBQuerySelectByViewerIdCurrencyId_Account() { SetQueryName("cDBQuerySelectByViewerIdCurrencyId_Account"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT accountid,viewerid,currencyid,balance FROM qxloyalty_account where viewerid=? AND "
                         "currencyid=?"));
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId, mReq.mCurrencyId); },
                       4, [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRsp.mAccountId, mRsp.mViewerId, mRsp.mCurrencyId, mRsp.mBalance);
                       });
    }
    cQXLoyalty_Account mReq;
    cQXLoyalty_Account mRsp;
};

class cDBQuerySelectByCurrencyId_Account : public cDBStatementSQLite {
public:
    cDBQuerySelectByCurrencyId_Account() { SetQueryName("cDBQuerySelectByCurrencyId_Account"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT accountid,viewerid,currencyid,balance FROM qxloyalty_account where currencyid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mCurrencyId); }, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRsp.mAccountId, mRsp.mViewerId, mRsp.mCurrencyId, mRsp.mBalance);
                       });
    }
    cQXLoyalty_Account mReq;
    cQXLoyalty_Account mRsp;
};
