/*
 * Wraps each operation on the grant table in a statement object with its own record. Run goes
 * through Create, which sets and prepares the SQL, and then Execute; the selections by id,
 * currency and grant type share a base class whose Run also fetches the first row. Values travel
 * by position between the record and the placeholders or columns, so the SQL texts, the value
 * macro and the counts given to Prepare have to change together. The object must outlive the use
 * of its statement, since the callbacks point into it.
 */
#pragma once
// The statements of the grant table.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxloyalty_grant_model.h"
#include "zkassert.h"

// The six columns after the key, in the order of the insert, the update and the reads. A new
// column has to be added here, in the SQL texts and in the counts 6 and 7.
#define QXLOYALTY_GRANT_VALUES(r) (r).mIsEnabled, (r).mCurrencyId, (r).mViewerType, (r).mGrantType, (r).mAward, (r).mPeriod
#define QXLOYALTY_GRANT_SELECT \
    "SELECT grantid,isenabled,currencyid,viewertype,granttype,award,period FROM qxloyalty_grant"

class cDBQueryInsert_Grant : public cDBStatementSQLite {
public:
    cDBQueryInsert_Grant() { SetQueryName("cDBQueryInsert_Grant"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxloyalty_grant (isenabled,currencyid,viewertype,granttype,award,period) "
                         "VALUES(?,?,?,?,?,?)"));
        // Six inputs, without the key, which the database assigns to the new row.
        return Prepare(connection, 6, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXLOYALTY_GRANT_VALUES(mReq)); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Comes after Execute because the id belongs to the row just inserted. It turns mReq from
        // a new record into a stored one that can be updated.
        mReq.mGrantId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXLoyalty_Grant mReq;
};

class cDBQueryUpdate_Grant : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Grant() { SetQueryName("cDBQueryUpdate_Grant"); }
    bool Create(cIDBConnection* connection) override {
        // Guards the WHERE: a NULL key equals no row, so the statement would run without changing
        // a thing.
        ZK_ASSERT_MSG(!mReq.mGrantId.IsNull(), "Attempt to update qxloyalty_grant with invalid index");
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxloyalty_grant SET isenabled=?,currencyid=?,viewertype=?,granttype=?,award=?,"
                         "period=? WHERE grantid=?"));
        // Seven inputs, the six SET values first and the key last, as the placeholders stand in
        // the text.
        return Prepare(connection, 7,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXLOYALTY_GRANT_VALUES(mReq), mReq.mGrantId); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Grant mReq;
};

class cDBQueryDelete_QXLoyalty_Grant : public cDBStatementSQLite {
public:
    cDBQueryDelete_QXLoyalty_Grant() { SetQueryName("cDBQueryDelete_QXLoyalty_Grant"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mGrantId.IsNull(), "Attempt to delete cQXLoyalty_Grant with invalid index");
        mConnection = connection;
        cZKString sql("DELETE ");
        sql.Append(" from qxloyalty_grant");
        sql.Append(" WHERE");
        sql.Append(" grantid=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mGrantId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXLoyalty_Grant mRec;
};

// The selections by one value: the input record's field, one output record per row.
class cDBQuerySelectBy_GrantBase : public cDBStatementSQLite {
public:
    // True means that the first matching row is in mRsp. A currency or a grant type can match
    // several rows, and the later ones take more Fetch calls.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXLoyalty_Grant mReq;
    cQXLoyalty_Grant mRsp;

protected:
    // Takes the finished SQL, not just a condition, because the selection by id builds its own
    // text. That text must have one placeholder and the seven columns with grantid first.
    bool PrepareBy(cIDBConnection* connection, const cZKString& sql, ZKDB::cBindInfo& input) {
        mConnection = connection;
        SetSQL(sql);
        // The reference to input has to stay valid while the statement is in use; the subclasses
        // meet this by passing a field of mReq.
        return Prepare(connection, 1, [&input](CallbackBase* cb) { return ZKDB::BindOne(cb, input); }, 7,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mGrantId, QXLOYALTY_GRANT_VALUES(mRsp)); });
    }
};

class cDBQuerySelectByGrantId_Grant : public cDBQuerySelectBy_GrantBase {
public:
    cDBQuerySelectByGrantId_Grant() { SetQueryName("cDBQuerySelectByGrantId_Grant"); }
    bool Create(cIDBConnection* connection) override {
        cZKString sql("SELECT ");
        // Each piece starts with a blank, so the words do not run together when they are appended.
        // The columns come in the same order as in QXLOYALTY_GRANT_SELECT, which the shared output
        // binding relies on.
        for (const char* piece : {"  grantid", " ,isenabled", " ,currencyid", " ,viewertype", " ,granttype", " ,award",
                                  " ,period", " FROM qxloyalty_grant", " WHERE", " grantid=?"})
            sql.Append(piece);
        return PrepareBy(connection, sql, mReq.mGrantId);
    }
};

class cDBQuerySelectAllByCurrencyId_Grant : public cDBQuerySelectBy_GrantBase {
public:
    cDBQuerySelectAllByCurrencyId_Grant() { SetQueryName("cDBQuerySelectAllByCurrencyId_Grant"); }
    bool Create(cIDBConnection* connection) override {
        return PrepareBy(connection, cZKString(QXLOYALTY_GRANT_SELECT " where currencyid=?"), mReq.mCurrencyId);
    }
};

class cDBQuerySelectAllByGrantType_Grant : public cDBQuerySelectBy_GrantBase {
public:
    cDBQuerySelectAllByGrantType_Grant() { SetQueryName("cDBQuerySelectAllByGrantType_Grant"); }
    bool Create(cIDBConnection* connection) override {
        return PrepareBy(connection, cZKString(QXLOYALTY_GRANT_SELECT " where granttype=?"), mReq.mGrantType);
    }
};

// Has no input record: mReq receives the rows, each fetch overwriting the last.
class cDBQuerySelectAll_Grant : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Grant() { SetQueryName("cDBQuerySelectAll_Grant"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(QXLOYALTY_GRANT_SELECT));
        return Prepare(connection, 0, {}, 7,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mGrantId, QXLOYALTY_GRANT_VALUES(mReq)); });
    }
    cQXLoyalty_Grant mReq;
};

class cDBQuerySelectCount_Grant : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Grant() : cSelectCount("cDBQuerySelectCount_Grant", "qxloyalty_grant") {}
};
