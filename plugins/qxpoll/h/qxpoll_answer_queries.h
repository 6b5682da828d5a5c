#pragma once
// The answer table's statements; every value is bound.
#include "dbstatementsqlite.h"
#include "qxpoll_answer_model.h"
#include "zkassert.h"

class cDBQueryInsert_Answer : public cDBStatementSQLite {
public:
    cDBQueryInsert_Answer() { SetQueryName("cDBQueryInsert_Answer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxpoll_answer (  questionid ,viewerid ,answer ,answeredts ) VALUES(?,?,?,?)"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mQuestionId, mRec.mViewerId, mRec.mAnswer, mRec.mAnsweredTs);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mAnswerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXPoll_Answer mRec;
};

// Newest first; the predicate's limit, when set, keeps the newest few.
class cDBQuerySelectAllByPollId_Answer : public cDBStatementSQLite {
public:
    cDBQuerySelectAllByPollId_Answer() { SetQueryName("cDBQuerySelectAllByPollId_Answer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        mPredicate.SetOrderBy(cZKString("answeredts"), cZKString("desc"));
        SetSQL(cZKString("SELECT  answerid ,questionid ,viewerid ,answer ,answeredts FROM qxpoll_answer WHERE "
                         "questionid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQuestionId); }, 5,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRsp.mAnswerId, mRsp.mQuestionId, mRsp.mViewerId, mRsp.mAnswer,
                                                mRsp.mAnsweredTs);
                       });
    }
    cQXPoll_Answer mRec;
    cQXPoll_Answer mRsp;
};

// The results of one question: each distinct answer with its count.
class cDBQueryCountByAnswer_Answer : public cDBStatementSQLite {
public:
    cDBQueryCountByAnswer_Answer() { SetQueryName("cDBQueryCountByAnswer_Answer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  answer ,COUNT(1) FROM qxpoll_answer WHERE questionid=? GROUP BY answer"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQuestionId); }, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mAnswer, mCount); });
    }
    cQXPoll_Answer mRec;
    cQXPoll_Answer mRsp;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryUpdate_Answer : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Answer() { SetQueryName("cDBQueryUpdate_Answer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxpoll_answer SET  answer=? ,answeredts=strftime('%Y-%m-%d %H:%M:%S','now') WHERE "
                         "answerid=?"));
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mAnswer, mRec.mAnswerId); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mAnswerId.IsNull(), "Attempt to update cQXPoll_Answer with invalid index");
        return Create(connection) && Execute();
    }
    cQXPoll_Answer mRec;
};
