#pragma once
// The article table's statements; every value is bound.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxnews_article_model.h"
#include "zkassert.h"

#define QXNEWS_ARTICLE_COLUMNS(r) (r).mArticleId, (r).mIsEnabled, (r).mArticle, (r).mName
#define QXNEWS_ARTICLE_SELECT "SELECT   articleid ,isenabled ,article ,name FROM qxnews_article"

// A select of the four columns with `where` (and `inputs` bound from mReq) into mRsp.
class cQXNewsArticleSelect : public cDBStatementSQLite {
public:
    cQXNewsArticleSelect(const char* name, const char* where, int inputs) : mWhere(where), mInputs(inputs) {
        SetQueryName(name);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(QXNEWS_ARTICLE_SELECT);
        sql.Append(mWhere);
        SetSQL(sql);
        return Prepare(connection, mInputs, [this](CallbackBase* cb) { return BindInputs(cb); }, 4,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXNEWS_ARTICLE_COLUMNS(mRsp)); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    virtual bool BindInputs(CallbackBase*) { return true; }
    cQXNews_Article mReq;
    cQXNews_Article mRsp;

private:
    const char* mWhere;
    int mInputs;
};

class cDBQuerySelectById_Article : public cQXNewsArticleSelect {
public:
    cDBQuerySelectById_Article() : cQXNewsArticleSelect("cDBQuerySelectById_Article", " WHERE articleid=?", 1) {}
    bool BindInputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mArticleId); }
};

class cDBQuerySelectByName_Article : public cQXNewsArticleSelect {
public:
    cDBQuerySelectByName_Article() : cQXNewsArticleSelect("cDBQuerySelectByName_Article", " WHERE name=?", 1) {}
    bool BindInputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mReq.mName); }
};

// Followed by the predicate's filter, order and page window.
class cDBQuerySelectAll_Article : public cQXNewsArticleSelect {
public:
    cDBQuerySelectAll_Article() : cQXNewsArticleSelect("cDBQuerySelectAll_Article", "", 0) {}
};

// The enabled article with the lowest id at or above a random row-id threshold; the row limit of
// one comes from the predicate. The threshold runs over the highest id, so an enabled article
// after a run of missing or disabled ids is drawn more often.
class cDBQuerySelectRandom_Article : public cQXNewsArticleSelect {
public:
    cDBQuerySelectRandom_Article()
        : cQXNewsArticleSelect("cDBQuerySelectRandom_Article",
                               " WHERE isenabled=1  AND _ROWID_ >= (abs(random()) % (SELECT max(_ROWID_) FROM "
                               "qxnews_article))+1 ",
                               0) {
        mPredicate.SetLimit(1);
    }
};

// When the random draws found nothing: the enabled article with the lowest id.
class cDBQuerySelectFirstEnabled_Article : public cQXNewsArticleSelect {
public:
    cDBQuerySelectFirstEnabled_Article()
        : cQXNewsArticleSelect("cDBQuerySelectFirstEnabled_Article", " WHERE isenabled=1 ORDER BY articleid LIMIT 1",
                               0) {}
};

class cDBQuerySelectCount_Article : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Article() : cSelectCount("cDBQuerySelectCount_Article", "qxnews_article") {}
};

class cDBQueryInsert_Article : public cDBStatementSQLite {
public:
    cDBQueryInsert_Article() { SetQueryName("cDBQueryInsert_Article"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxnews_article (  isenabled ,article ,name ) VALUES(?,?,?)"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mIsEnabled, mReq.mArticle, mReq.mName); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mReq.mArticleId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXNews_Article mReq;
};

class cDBQueryUpdate_Article : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Article() { SetQueryName("cDBQueryUpdate_Article"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxnews_article SET  isenabled=? ,article=? ,name=? WHERE articleid=?"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mReq.mIsEnabled, mReq.mArticle, mReq.mName, mReq.mArticleId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mArticleId.IsNull(), "Attempt to update cQXNews_Article with invalid index");
        return Create(connection) && Execute();
    }
    cQXNews_Article mReq;
};

class cDBQueryDelete_Article : public cDBStatementSQLite {
public:
    cDBQueryDelete_Article() { SetQueryName("cDBQueryDelete_Article"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxnews_article WHERE articleid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mArticleId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mArticleId.IsNull(), "Attempt to delete cQXNews_Article with invalid index");
        return Create(connection) && Execute();
    }
    cQXNews_Article mReq;
};
