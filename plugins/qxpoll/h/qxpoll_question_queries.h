/*
 * Prepares and runs the SQLite statements behind the question records: lookups by id and by name,
 * a full and an enabled-only select, a count, an insert, an update and a delete. A caller fills
 * mRec, then Run calls Create, which sets the SQL and the bind callbacks, and goes on to Execute.
 * The selects share one base class that differs by WHERE text and input count, and their rows land
 * in mRsp. Columns are matched by position, so the macros, the SQL texts and the counts given to
 * Prepare must change together.
 */
#pragma once
// The question table's statements; every value is bound.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxpoll_question_model.h"
#include "zkassert.h"

// The ten columns into a record, in the order of the selects.
#define QXPOLL_QUESTION_COLUMNS(r)                                                                              \
    (r).mQuestionId, (r).mName, (r).mSurveyId, (r).mIsEnabled, (r).mIsAnonymous, (r).mStartTs, (r).mStopTs, \
        (r).mQuestion, (r).mQuestionType, (r).mData
// The nine written columns, in the order of the insert and the update.
#define QXPOLL_QUESTION_VALUES(r)                                                                              \
    (r).mName, (r).mSurveyId, (r).mIsEnabled, (r).mIsAnonymous, (r).mStartTs, (r).mStopTs, (r).mQuestion, \
        (r).mQuestionType, (r).mData

// Ends right after the table name, so text appended to it needs a leading space, as in " WHERE
// name=?". The order here must match QXPOLL_QUESTION_COLUMNS, or values land in the wrong fields.
#define QXPOLL_QUESTION_SELECT                                                                        \
    "SELECT  questionid ,name ,surveyid ,isenabled ,isanonymous ,startts ,stopts ,question ,questiontype " \
    ",data FROM qxpoll_question"

// A select of the ten columns with `where` (and `inputs` bound from mRec) into mRsp.
class cQXPollQuestionSelect : public cDBStatementSQLite {
public:
    // The WHERE text is kept as a pointer and read later by Create, so it must outlive the
    // statement; the subclasses pass string literals. The input count must equal the number of ?
    // marks in that text and of values bound by BindInputs.
    cQXPollQuestionSelect(const char* name, const char* where, int inputs) : mWhere(where), mInputs(inputs) {
        SetQueryName(name);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(QXPOLL_QUESTION_SELECT);
        sql.Append(mWhere);
        SetSQL(sql);
        // The 10 is the number of selected columns and of fields in QXPOLL_QUESTION_COLUMNS; a new
        // column changes all three. Both callbacks hold this, so the statement must stay in place
        // while it is in use.
        return Prepare(connection, mInputs, [this](CallbackBase* cb) { return BindInputs(cb); }, 10,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXPOLL_QUESTION_COLUMNS(mRsp)); });
    }
    // Stops at the first step that fails, so Fetch is not reached unless the statement was
    // prepared and executed.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    // The default suits a select without ? marks; one that has inputs overrides this and binds
    // them from mRec.
    virtual bool BindInputs(CallbackBase*) { return true; }
    // Holds the search values, while mRsp receives the row, so a fetched row never overwrites what
    // was bound.
    cQXPoll_Question mRec;
    cQXPoll_Question mRsp;

private:
    const char* mWhere;
    int mInputs;
};

class cDBQuerySelectById_Question : public cQXPollQuestionSelect {
public:
    cDBQuerySelectById_Question() : cQXPollQuestionSelect("cDBQuerySelectById_Question", " WHERE questionid=?", 1) {}
    bool BindInputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mQuestionId); }
};

class cDBQuerySelectByName_Question : public cQXPollQuestionSelect {
public:
    cDBQuerySelectByName_Question() : cQXPollQuestionSelect("cDBQuerySelectByName_Question", " WHERE name=?", 1) {}
    bool BindInputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mName); }
};

// Followed by the predicate's filter, order and limit.
class cDBQuerySelectAll_Question : public cQXPollQuestionSelect {
public:
    cDBQuerySelectAll_Question() : cQXPollQuestionSelect("cDBQuerySelectAll_Question", "", 0) {}
};

// The enabled questions; their windows are read by cQXPoll_Question::IsOpenAt, the one open rule
// of the chat token and the open-polls route.
class cDBQuerySelectAllActive_Question : public cQXPollQuestionSelect {
public:
    cDBQuerySelectAllActive_Question()
        : cQXPollQuestionSelect("cDBQuerySelectAllActive_Question", " WHERE isenabled = 1", 0) {}
};

// Counts the rows of the same table for cQXPoll_Question::SelectAll, which runs it together with
// cDBQuerySelectAll_Question.
class cDBQuerySelectCount_Question : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Question() : cSelectCount("cDBQuerySelectCount_Question", "qxpoll_question") {}
};

class cDBQueryInsert_Question : public cDBStatementSQLite {
public:
    cDBQueryInsert_Question() { SetQueryName("cDBQueryInsert_Question"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // The questionid column is left out, so SQLite assigns the next id itself.
        SetSQL(cZKString("INSERT INTO  qxpoll_question (  name ,surveyid ,isenabled ,isanonymous ,startts ,stopts "
                         ",question ,questiontype ,data ) VALUES(?,?,?,?,?,?,?,?,?)"));
        return Prepare(connection, 9,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXPOLL_QUESTION_VALUES(mRec)); }, 0, {});
    }
    // The new id exists once the insert has executed, so it is written to mRec last.
    // cQXPoll_Question::Save copies it from there, which makes a later Save of the same record an
    // update.
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mQuestionId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXPoll_Question mRec;
};

class cDBQueryUpdate_Question : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Question() { SetQueryName("cDBQueryUpdate_Question"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxpoll_question SET  name=? ,surveyid=? ,isenabled=? ,isanonymous=? ,startts=? "
                         ",stopts=? ,question=? ,questiontype=? ,data=? WHERE questionid=?"));
        return Prepare(connection, 10,
                       [this](CallbackBase* cb) {
                           // The id is bound last because its ? stands in the WHERE clause, after
                           // the nine of the SET list: 9 values and 1 id make the 10 inputs.
                           return ZKDB::BindAll(cb, QXPOLL_QUESTION_VALUES(mRec), mRec.mQuestionId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        // An update needs the id of a stored row; cQXPoll_Question::Save sends records with a null
        // id to the insert instead.
        ZK_ASSERT_MSG(!mRec.mQuestionId.IsNull(), "Attempt to update cQXPoll_Question with invalid index");
        return Create(connection) && Execute();
    }
    cQXPoll_Question mRec;
};

class cDBQueryDelete_Question : public cDBStatementSQLite {
public:
    cDBQueryDelete_Question() { SetQueryName("cDBQueryDelete_Question"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxpoll_question WHERE questionid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQuestionId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        // The id is the single input, so it must be set before Run; cQXPoll_Question::DeleteById
        // turns 0 away earlier and sets it.
        ZK_ASSERT_MSG(!mRec.mQuestionId.IsNull(), "Attempt to delete cQXPoll_Question with invalid index");
        return Create(connection) && Execute();
    }
    cQXPoll_Question mRec;
};
