/*
 * Turns timer records into SQL and rows back into records. Each statement object owns the records
 * its callbacks bind: the caller fills mRec with the key or the values, Create assembles the text
 * and prepares it with the parameter and column counts, and a fetched row lands in a record of the
 * same object. Binding goes by position, so the column text, the column macros and the counts
 * given to Prepare have to change together. A fetch overwrites the row before it, so a row must be
 * used before the next one is fetched.
 */
#pragma once
// The statements of the timer table. Every value is bound; only the grid's list takes the
// predicate's clauses, whose columns the web layer has checked.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxtimer_model.h"
#include "zkassert.h"

// The seventeen selected columns, in the order of the selections (triggerparam before the command).
#define QXTIMER_COLUMNS(r)                                                                                      \
    (r).mId, (r).mName, (r).mTimerType, (r).mIsEnabled, (r).mPeriod, (r).mMsgRunning, (r).mMsgStopped, (r).mX, \
        (r).mY, (r).mFontFamily, (r).mFontSize, (r).mFillStyle, (r).mStrokeStyle, (r).mStrokeWidth, (r).mTrigger,  \
        (r).mTriggerParam, (r).mOnExpiryCommandId
// The same without triggerparam.
#define QXTIMER_COLUMNS_NO_PARAM(r)                                                                             \
    (r).mId, (r).mName, (r).mTimerType, (r).mIsEnabled, (r).mPeriod, (r).mMsgRunning, (r).mMsgStopped, (r).mX, \
        (r).mY, (r).mFontFamily, (r).mFontSize, (r).mFillStyle, (r).mStrokeStyle, (r).mStrokeWidth, (r).mTrigger,  \
        (r).mOnExpiryCommandId
// The sixteen written columns, in the order of the insert and the update.
#define QXTIMER_VALUES(r)                                                                                           \
    (r).mName, (r).mTimerType, (r).mIsEnabled, (r).mPeriod, (r).mMsgRunning, (r).mMsgStopped, (r).mX, (r).mY,      \
        (r).mFontFamily, (r).mFontSize, (r).mFillStyle, (r).mStrokeStyle, (r).mStrokeWidth, (r).mTrigger,           \
        (r).mTriggerParam, (r).mOnExpiryCommandId

namespace qxtimer {
// "SELECT" with the column list (with or without triggerparam) and " FROM qxtimer_timer".
inline cZKString SelectText(bool withParam) {
    // The pieces follow the order of QXTIMER_COLUMNS. Swapping two of them here alone would load
    // values into the wrong fields without an SQL error.
    cZKString sql("SELECT");
    for (const char* piece : {" id", " ,name", " ,timertype", " ,isenabled", " ,period", " ,msgrunning",
                              " ,msgstopped", " ,x", " ,y", " ,fontfamily", " ,fontsize", " ,fillstyle",
                              " ,strokestyle", " ,strokewidth", " ,trigger"})
        sql.Append(piece);
    // The optional column stands before the last one, not at the end. With it the selection has 17
    // columns and pairs with QXTIMER_COLUMNS; without it 16 and QXTIMER_COLUMNS_NO_PARAM.
    if (withParam) sql.Append(" ,triggerparam");
    sql.Append(" ,onexpirycommandid");
    sql.Append(" FROM qxtimer_timer");
    return sql;
}

// A select of one or more timers by the condition `where` with its parameters.
class cSelectWhere : public cDBStatementSQLite {
public:
    // Keeps the pointer and not a copy, so `where` must outlive the statement; the derived classes
    // pass literals. The text needs its leading space because Create appends it directly after "
    // where".
    cSelectWhere(const char* name, const char* where) : mWhere(where) { SetQueryName(name); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql = SelectText(true);
        sql.Append(" where");
        sql.Append(mWhere);
        SetSQL(sql);
        // The callbacks capture this object, so it must stay in place while the statement is in
        // use. Rows go to mRes, which leaves the key in mRec unchanged during a walk over several
        // rows.
        return Prepare(connection, 1, [this](CallbackBase* cb) { return BindParameters(cb); }, 17,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXTIMER_COLUMNS(mRes)); });
    }
    // Fetches the first row as well, so false covers a failed prepare, a failed execution and a
    // search without a match alike.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXTimer_Timer mRec;
    cQXTimer_Timer mRes;

protected:
    // Has to bind exactly one value, since Create announces one parameter for each derived
    // condition.
    virtual bool BindParameters(CallbackBase* cb) = 0;
    const char* mWhere;
};
}  // namespace qxtimer

class cDBQuerySelectById_Timer : public qxtimer::cSelectWhere {
public:
    cDBQuerySelectById_Timer() : cSelectWhere("cDBQuerySelectById_Timer", " id=?") {}

protected:
    bool BindParameters(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mId); }
};

// The text has no ORDER BY, so when several timers share a name, the statement does not fix which
// of them comes first.
class cDBQuerySelectByName_Timer : public qxtimer::cSelectWhere {
public:
    cDBQuerySelectByName_Timer() : cSelectWhere("cDBQuerySelectByName_Timer", " name=?") {}

protected:
    bool BindParameters(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mName); }
};

// Can match many rows. Run delivers the first in mRes, and each further Fetch replaces it.
class cDBQuerySelectAllByTrigger_Timer : public qxtimer::cSelectWhere {
public:
    cDBQuerySelectAllByTrigger_Timer() : cSelectWhere("cDBQuerySelectAllByTrigger_Timer", " trigger=?") {}

protected:
    bool BindParameters(CallbackBase* cb) override { return ZKDB::BindAll(cb, mRec.mTrigger); }
};

// mNotEqual is read while Create builds the text, so it has to be set before that call; changing
// it later has no effect on the prepared statement.
class cDBQuerySelectAllByTriggerParam_Timer : public cDBStatementSQLite {
public:
    cDBQuerySelectAllByTriggerParam_Timer() { SetQueryName("cDBQuerySelectAllByTriggerParam_Timer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql = qxtimer::SelectText(false);
        sql.Append(" where");
        sql.Append(" trigger=?");
        sql.Append(" AND");
        // In SQL a comparison with NULL is neither true nor false, so both forms pass over rows
        // without a parameter.
        sql.Append(mNotEqual ? " triggerparam!=?" : " triggerparam=?");
        SetSQL(sql);
        // The trigger is bound first because its placeholder comes first. The second callback
        // fills 16 fields of mRes and leaves its mTriggerParam alone.
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mTrigger, mRec.mTriggerParam); },
                       16, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXTIMER_COLUMNS_NO_PARAM(mRes)); });
    }
    bool mNotEqual = false;
    cQXTimer_Timer mRec;
    cQXTimer_Timer mRes;
};

// Without a key to preserve, the rows are loaded straight into mRec, unlike the selections with a
// condition, which use mRes.
class cDBQuerySelectAll_Timer : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Timer() { SetQueryName("cDBQuerySelectAll_Timer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(qxtimer::SelectText(true));
        return Prepare(connection, 0, {}, 17, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXTIMER_COLUMNS(mRec)); });
    }
    cQXTimer_Timer mRec;
};

class cDBQuerySelectCount_Timer : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Timer() : cSelectCount("cDBQuerySelectCount_Timer", "qxtimer_timer") {}
};

// The id is absent from the column list, so the database assigns it.
class cDBQueryInsert_Timer : public cDBStatementSQLite {
public:
    cDBQueryInsert_Timer() { SetQueryName("cDBQueryInsert_Timer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql;
        for (const char* piece : {"INSERT INTO qxtimer_timer (", "  name", " ,timertype", " ,isenabled", " ,period",
                                  " ,msgrunning", " ,msgstopped", " ,x", " ,y", " ,fontfamily", " ,fontsize",
                                  " ,fillstyle", " ,strokestyle", " ,strokewidth", " ,trigger", " ,triggerparam",
                                  " ,onexpirycommandid", " ) VALUES(", "  ?"})
            sql.Append(piece);
        // One placeholder is already in the text, and 15 more make 16: one for each named column
        // and each value of QXTIMER_VALUES. A new column needs all three changed, and the count
        // given to Prepare.
        for (int i = 0; i < 15; ++i) sql.Append(" ,?");
        sql.Append(" )");
        SetSQL(sql);
        return Prepare(connection, 16, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXTIMER_VALUES(mRec)); }, 0,
                       {});
    }
    // The new id is written back to mRec after a successful insert, so the record then names its
    // row. On failure mId keeps what it had.
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXTimer_Timer mRec;
};

class cDBQueryUpdate_Timer : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Timer() { SetQueryName("cDBQueryUpdate_Timer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql;
        for (const char* piece : {"UPDATE qxtimer_timer SET", "  name=?", " ,timertype=?", " ,isenabled=?", " ,period=?",
                                  " ,msgrunning=?", " ,msgstopped=?", " ,x=?", " ,y=?", " ,fontfamily=?", " ,fontsize=?",
                                  " ,fillstyle=?", " ,strokestyle=?", " ,strokewidth=?", " ,trigger=?",
                                  " ,triggerparam=?", " ,onexpirycommandid=?", " WHERE", " id=?"})
            sql.Append(piece);
        SetSQL(sql);
        // The sixteen values fill the SET part and the id comes last as the 17th, because its
        // placeholder stands in the WHERE clause.
        return Prepare(connection, 17,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXTIMER_VALUES(mRec), mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        // A NULL id equals no row in SQL, so the update would run, change nothing and still count
        // as executed.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update qxtimer_timer with invalid index");
        return Create(connection) && Execute();
    }
    cQXTimer_Timer mRec;
};

class cDBQueryDelete_Timer : public cDBStatementSQLite {
public:
    cDBQueryDelete_Timer() { SetQueryName("cDBQueryDelete_Timer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxtimer_timer WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    // True says that the statement ran, not that a row was removed; an id without a row gives true
    // as well.
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXTimer_Timer with invalid index");
        return Create(connection) && Execute();
    }
    cQXTimer_Timer mRec;
};
