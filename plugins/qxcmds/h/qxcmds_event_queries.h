#pragma once
// The statements of the command events table. Values are always bound.
#include "dbstatementsqlite.h"
#include "qxcmds_event.h"
#include "zkassert.h"

// The select list the reading statements share.
class cDBQuery_Event : public cDBStatementSQLite {
public:
    static const char* SelectList() {
        return "SELECT   id ,enabled ,event ,launch ,condition ,cmd ,executioncount ,executionts FROM qxcmds_event";
    }
    static bool BindRow(CallbackBase* cb, cQXCmds_Event& r) {
        return ZKDB::BindAll(cb, r.mId, r.mEnabled, r.mEvent, r.mLaunch, r.mCondition, r.mCmd, r.mExecutionCount,
                             r.mExecutionTs);
    }
    bool Close() override { return Terminate(); }
};

class cDBQueryDelete_Event : public cDBStatementSQLite {
public:
    cDBQueryDelete_Event() { SetQueryName("cDBQueryDelete_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxcmds_event WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXCmds_Event with invalid index");
        return Create(connection) && Execute();
    }
    cQXCmds_Event mRec;
};

class cDBQueryInsert_Event : public cDBStatementSQLite {
public:
    cDBQueryInsert_Event() { SetQueryName("cDBQueryInsert_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxcmds_event (  enabled ,event ,launch ,condition ,cmd ,executioncount "
                         ",executionts ) VALUES(?,?,?,?,?,?,?)"));
        return Prepare(connection, 7,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mEnabled, mRec.mEvent, mRec.mLaunch, mRec.mCondition,
                                                mRec.mCmd, mRec.mExecutionCount, mRec.mExecutionTs);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXCmds_Event mRec;
};

class cDBQuerySelectAll_Event : public cDBQuery_Event {
public:
    cDBQuerySelectAll_Event() { SetQueryName("cDBQuerySelectAll_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(SelectList()));
        return Prepare(connection, 0, {}, 8, [this](CallbackBase* cb) { return BindRow(cb, mRec); });
    }
    cQXCmds_Event mRec;
};

class cDBQuerySelectByEvent_Event : public cDBQuery_Event {
public:
    cDBQuerySelectByEvent_Event() { SetQueryName("cDBQuerySelectByEvent_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(SelectList());
        sql.Append(" WHERE event=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mEvent); }, 8,
                       [this](CallbackBase* cb) { return BindRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXCmds_Event mReq;
    cQXCmds_Event mRec;
};

class cDBQuerySelectById_Event : public cDBQuery_Event {
public:
    cDBQuerySelectById_Event() { SetQueryName("cDBQuerySelectById_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(SelectList());
        sql.Append(" WHERE id=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mId); }, 8,
                       [this](CallbackBase* cb) { return BindRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXCmds_Event mReq;
    cQXCmds_Event mRec;
};

class cDBQuerySelectCount_Event : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_Event() { SetQueryName("cDBQuerySelectCount_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  COUNT(1) FROM qxcmds_event"));
        return Prepare(connection, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryUpdate_Event : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Event() { SetQueryName("cDBQueryUpdate_Event"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxcmds_event SET  enabled=? ,event=? ,launch=? ,condition=? ,cmd=? "
                         ",executioncount=? ,executionts=? WHERE id=?"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mEnabled, mRec.mEvent, mRec.mLaunch, mRec.mCondition,
                                                mRec.mCmd, mRec.mExecutionCount, mRec.mExecutionTs, mRec.mId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXCmds_Event with invalid index");
        return Create(connection) && Execute();
    }
    cQXCmds_Event mRec;
};
