#pragma once
// The quote table's statements; every value is bound.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxquote_model.h"
#include "zkassert.h"

#define QXQUOTE_COLUMNS(r) \
    (r).mQuoteId, (r).mIsEnabled, (r).mQuote, (r).mLastSeenTs, (r).mSeenCount, (r).mAddedByViewerId, (r).mAddedTs
#define QXQUOTE_SELECT \
    "SELECT  quoteid ,isenabled ,quote ,lastseents ,seencount ,addedbyviewerid ,addedts FROM qxquote_quote"

// A select of the seven columns with `where` (and `inputs` bound from mRec) into mRsp.
class cQXQuoteSelect : public cDBStatementSQLite {
public:
    cQXQuoteSelect(const char* name, const char* where, int inputs) : mWhere(where), mInputs(inputs) {
        SetQueryName(name);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(QXQUOTE_SELECT);
        sql.Append(mWhere);
        SetSQL(sql);
        return Prepare(connection, mInputs, [this](CallbackBase* cb) { return BindInputs(cb); }, 7,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXQUOTE_COLUMNS(mRsp)); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    virtual bool BindInputs(CallbackBase*) { return true; }
    cQXQuote_Quote mRec;
    cQXQuote_Quote mRsp;

private:
    const char* mWhere;
    int mInputs;
};

class cDBQuerySelectById_Quote : public cQXQuoteSelect {
public:
    cDBQuerySelectById_Quote() : cQXQuoteSelect("cDBQuerySelectById_Quote", " WHERE quoteid=?", 1) {}
    bool BindInputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mQuoteId); }
};

// Followed by " ORDER BY RANDOM() LIMIT ?, ?" from its predicate.
class cDBQuerySelectRandom_Quote : public cQXQuoteSelect {
public:
    cDBQuerySelectRandom_Quote() : cQXQuoteSelect("cDBQuerySelectRandom_Quote", "", 0) { PickOne(); }

protected:
    cDBQuerySelectRandom_Quote(const char* name, const char* where) : cQXQuoteSelect(name, where, 0) { PickOne(); }

private:
    void PickOne() {
        mPredicate.SetOrderBy(cZKString("RANDOM()"), cZKString("none"));
        mPredicate.SetLimit(1);
    }
};

class cDBQuerySelectRandomEnabled_Quote : public cDBQuerySelectRandom_Quote {
public:
    cDBQuerySelectRandomEnabled_Quote()
        : cDBQuerySelectRandom_Quote("cDBQuerySelectRandomEnabled_Quote", " WHERE isenabled=1") {}
};

class cDBQuerySelectAll_Quote : public cQXQuoteSelect {
public:
    cDBQuerySelectAll_Quote() : cQXQuoteSelect("cDBQuerySelectAll_Quote", "", 0) {}
};

class cDBQueryInsert_Quote : public cDBStatementSQLite {
public:
    cDBQueryInsert_Quote() { SetQueryName("cDBQueryInsert_Quote"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxquote_quote ( isenabled ,quote ,lastseents ,seencount ,addedbyviewerid ,addedts )"
                         " VALUES(?,?,?,?,?,DATETIME('now'))"));
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mIsEnabled, mRec.mQuote, mRec.mLastSeenTs, mRec.mSeenCount,
                                                mRec.mAddedByViewerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mQuoteId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXQuote_Quote mRec;
};

// Leaves addedbyviewerid and addedts as stored.
class cDBQueryUpdate_Quote : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Quote() { SetQueryName("cDBQueryUpdate_Quote"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxquote_quote SET  isenabled=? ,quote=? ,lastseents=? ,seencount=? WHERE quoteid=?"));
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mIsEnabled, mRec.mQuote, mRec.mLastSeenTs, mRec.mSeenCount,
                                                mRec.mQuoteId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mQuoteId.IsNull(), "Attempt to update cQXQuote_Quote with invalid index");
        return Create(connection) && Execute();
    }
    cQXQuote_Quote mRec;
};

class cDBQueryDelete_Quote : public cDBStatementSQLite {
public:
    cDBQueryDelete_Quote() { SetQueryName("cDBQueryDelete_Quote"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE from qxquote_quote WHERE quoteid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQuoteId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mQuoteId.IsNull(), "Attempt to delete cQXQuote_Quote with invalid index");
        return Create(connection) && Execute();
    }
    cQXQuote_Quote mRec;
};
