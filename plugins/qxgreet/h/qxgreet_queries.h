#pragma once
// The statements of the greeting message table. Every value is bound; only the grid's list
// takes the predicate's clauses, whose columns the web layer has checked.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxgreet_model.h"
#include "zkassert.h"

#define QXGREET_COLUMNS(r) (r).mMsgId, (r).mCategory, (r).mMsg, (r).mNextMsgId

namespace qxgreet {
// A select of the four columns: `sql` with its inputs bound from mRec, the row into mRes.
class cSelectMsg : public cDBStatementSQLite {
public:
    cSelectMsg(const char* name, const char* sql, bool byCategory, bool afterId)
        : mSql(sql), mByCategory(byCategory), mAfterId(afterId) {
        SetQueryName(name);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(mSql));
        const int32 inputs = (mByCategory ? 1 : 0) + (mAfterId ? 1 : 0) + (!mByCategory && !mAfterId ? 1 : 0);
        return Prepare(connection, inputs,
                       [this](CallbackBase* cb) {
                           if (mByCategory && mAfterId) return ZKDB::BindAll(cb, mRec.mCategory, mRec.mMsgId);
                           if (mByCategory) return ZKDB::BindAll(cb, mRec.mCategory);
                           return ZKDB::BindAll(cb, mRec.mMsgId);
                       },
                       4, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXGREET_COLUMNS(mRes)); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXGreet_Msg mRec;
    cQXGreet_Msg mRes;

private:
    const char* mSql;
    bool mByCategory;
    bool mAfterId;
};
}  // namespace qxgreet

class cDBQuerySelect_Msg : public qxgreet::cSelectMsg {
public:
    cDBQuerySelect_Msg()
        : cSelectMsg("cDBQuerySelect_Msg", "SELECT msgid,category,msg,nextmsgid FROM qxgreet_msg where msgid=?",
                     false, false) {}
};

// Without the random flag every message of the category, in the database's order; with it one
// chosen at random.
class cDBQuerySelectByCategory_Msg : public qxgreet::cSelectMsg {
public:
    cDBQuerySelectByCategory_Msg()
        : cSelectMsg("cDBQuerySelectByCategory_Msg",
                     "SELECT msgid, category, msg, nextmsgid FROM qxgreet_msg where category like ? ", true, false) {}
    void SetRandom(bool random) {
        if (!random) return;
        mPredicate.SetOrderBy(cZKString("RANDOM()"), cZKString("none"));
        mPredicate.SetLimit(1);
    }
};

// The message of the category after mRec's msgid, by msgid.
class cDBQuerySelectSequential_Msg : public qxgreet::cSelectMsg {
public:
    cDBQuerySelectSequential_Msg()
        : cSelectMsg("cDBQuerySelectSequential_Msg",
                     "SELECT msgid,category,msg,nextmsgid FROM qxgreet_msg where category like ? AND msgid > ?", true,
                     true) {
        mPredicate.SetOrderBy(cZKString("msgid"), cZKString("asc"));
        mPredicate.SetLimit(1);
    }
};

class cDBQuerySelectAll_Msg : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Msg() { SetQueryName("cDBQuerySelectAll_Msg"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT msgid, category, msg, nextmsgid FROM qxgreet_msg"));
        return Prepare(connection, 0, {}, 4, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXGREET_COLUMNS(mRec)); });
    }
    cQXGreet_Msg mRec;
};

class cDBQuerySelectCount_Msg : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Msg() : cSelectCount("cDBQuerySelectCount_Msg", "qxgreet_msg") {}
};

class cDBQueryInsert_Msg : public cDBStatementSQLite {
public:
    cDBQueryInsert_Msg() { SetQueryName("cDBQueryInsert_Msg"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxgreet_msg (category,msg,nextmsgid) VALUES(?,?,?)"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mCategory, mRec.mMsg, mRec.mNextMsgId); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mMsgId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXGreet_Msg mRec;
};

class cDBQueryUpdate_Msg : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Msg() { SetQueryName("cDBQueryUpdate_Msg"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxgreet_msg SET category=?,msg=?,nextmsgid=? WHERE msgid=?"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mCategory, mRec.mMsg, mRec.mNextMsgId, mRec.mMsgId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mMsgId.IsNull(), "Attempt to update qxgreet_msg with invalid index");
        return Create(connection) && Execute();
    }
    cQXGreet_Msg mRec;
};

class cDBQueryDelete_Greeting : public cDBStatementSQLite {
public:
    cDBQueryDelete_Greeting() { SetQueryName("cDBQueryDelete_Greeting"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxgreet_msg WHERE msgid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mMsgId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mMsgId.IsNull(), "Attempt to delete cQXGreet_Msg with invalid index");
        return Create(connection) && Execute();
    }
    cQXGreet_Msg mRec;
};

// Links to a deleted message fall back to 0 (what the schema's ON DELETE SET DEFAULT says; the
// database does not enforce the table's foreign keys).
class cDBQueryUnlink_Msg : public cDBStatementSQLite {
public:
    cDBQueryUnlink_Msg() { SetQueryName("cDBQueryUnlink_Msg"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxgreet_msg SET nextmsgid=0 WHERE nextmsgid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mMsgId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXGreet_Msg mRec;
};
