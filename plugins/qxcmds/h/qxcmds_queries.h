#pragma once
// The statements of the commands table. Values are always bound; the list statement takes its
// condition, order and paging from a checked predicate.
#include "dbstatementsqlite.h"
#include "qxcmds_model.h"
#include "zkassert.h"

namespace qxcmds {
// The 16 columns every select reads, in this order.
inline const char* CmdSelectList() {
    return "SELECT   id ,category ,desc ,roles ,restricttoviewer ,cmd ,enablecmd ,enableexactmatch "
           ",enablewhisperreply ,localonlychatoutput ,cooldown ,currencyid ,currencycost ,executioncount "
           ",executionts ,script FROM qxcmds_cmd";
}
// A row's command word: its cmd up to the first blank, blanks around it trimmed. The lookup by
// word and the index that serves it use this same text, so the lookup reads the index instead of
// computing it for every row.
inline const char* CmdWordExpr() { return "substr(trim(cmd),1,instr(trim(cmd)||' ',' ')-1)"; }
inline const char* CmdWordIndexName() { return "qxcmds_cmd_word"; }
inline bool BindCmdRow(CallbackBase* cb, cQXCmds_Cmd& r) {
    return ZKDB::BindAll(cb, r.mId, r.mCategory, r.mDesc, r.mRoles, r.mRestrictToViewer, r.mCmd, r.mEnableCmd,
                         r.mEnableExactMatch, r.mEnableWhisperReply, r.mLocalOnlyChatOutput, r.mCooldown,
                         r.mCurrencyId, r.mCurrencyCost, r.mExecutionCount, r.mExecutionTs, r.mScript);
}
}  // namespace qxcmds

class cDBQueryDelete_Cmd : public cDBStatementSQLite {
public:
    cDBQueryDelete_Cmd() { SetQueryName("cDBQueryDelete_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxcmds_cmd WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXCmds_Cmd with invalid index");
        return Create(connection) && Execute();
    }
    cQXCmds_Cmd mRec;
};

class cDBQueryInsert_Cmd : public cDBStatementSQLite {
public:
    cDBQueryInsert_Cmd() { SetQueryName("cDBQueryInsert_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxcmds_cmd (  category ,desc ,roles ,restricttoviewer ,cmd ,enablecmd "
                         ",enableexactmatch ,enablewhisperreply ,localonlychatoutput ,cooldown ,currencyid "
                         ",currencycost ,script ,executioncount ,executionts ) "
                         "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?, 0,DATETIME('now'))"));
        return Prepare(connection, 13,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mCategory, mRec.mDesc, mRec.mRoles, mRec.mRestrictToViewer,
                                                mRec.mCmd, mRec.mEnableCmd, mRec.mEnableExactMatch,
                                                mRec.mEnableWhisperReply, mRec.mLocalOnlyChatOutput, mRec.mCooldown,
                                                mRec.mCurrencyId, mRec.mCurrencyCost, mRec.mScript);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXCmds_Cmd mRec;
};

class cDBQuerySelectAll_Cmd : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Cmd() { SetQueryName("cDBQuerySelectAll_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(qxcmds::CmdSelectList()));
        return Prepare(connection, 0, {}, 16, [this](CallbackBase* cb) { return qxcmds::BindCmdRow(cb, mRec); });
    }
    bool Close() override { return Terminate(); }
    cQXCmds_Cmd mRec;
};

class cDBQuerySelectByCmd_Cmd : public cDBStatementSQLite {
public:
    cDBQuerySelectByCmd_Cmd() { SetQueryName("cDBQuerySelectByCmd_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // The first word compared whole: a viewer's '%' or '_' is a character, not a pattern. A
        // kept statement runs its prepared text again: the text is made once.
        if (!IsPrepared()) {
            cZKString sql(qxcmds::CmdSelectList());
            sql.Append(" WHERE ");
            sql.Append(qxcmds::CmdWordExpr());
            sql.Append(" = ? COLLATE NOCASE");
            SetSQL(sql);
        }
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mCmd); }, 16,
                       [this](CallbackBase* cb) { return qxcmds::BindCmdRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    bool Close() override { return Terminate(); }
    cQXCmds_Cmd mReq;
    cQXCmds_Cmd mRec;
};

class cDBQuerySelectById_Cmd : public cDBStatementSQLite {
public:
    cDBQuerySelectById_Cmd() { SetQueryName("cDBQuerySelectById_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(qxcmds::CmdSelectList());
        sql.Append(" WHERE id=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mId); }, 16,
                       [this](CallbackBase* cb) { return qxcmds::BindCmdRow(cb, mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    bool Close() override { return Terminate(); }
    cQXCmds_Cmd mReq;
    cQXCmds_Cmd mRec;
};

class cDBQuerySelectCount_Cmd : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_Cmd() { SetQueryName("cDBQuerySelectCount_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  COUNT(1) FROM qxcmds_cmd"));
        return Prepare(connection, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryUpdate_Cmd : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Cmd() { SetQueryName("cDBQueryUpdate_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxcmds_cmd SET  category=? ,desc=? ,roles=? ,restricttoviewer=? ,cmd=? "
                         ",enablecmd=? ,enableexactmatch=? ,enablewhisperreply=? ,localonlychatoutput=? "
                         ",cooldown=? ,currencyid=? ,currencycost=? ,executioncount=? ,executionts=? ,script=? "
                         "WHERE id=?"));
        return Prepare(connection, 16,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mCategory, mRec.mDesc, mRec.mRoles, mRec.mRestrictToViewer,
                                                mRec.mCmd, mRec.mEnableCmd, mRec.mEnableExactMatch,
                                                mRec.mEnableWhisperReply, mRec.mLocalOnlyChatOutput, mRec.mCooldown,
                                                mRec.mCurrencyId, mRec.mCurrencyCost, mRec.mExecutionCount,
                                                mRec.mExecutionTs, mRec.mScript, mRec.mId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXCmds_Cmd with invalid index");
        return Create(connection) && Execute();
    }
    cQXCmds_Cmd mRec;
};

// A run of the command: its count and time only, so a chat line binds three values instead of
// the whole row with its script.
class cDBQueryUpdateRun_Cmd : public cDBStatementSQLite {
public:
    cDBQueryUpdateRun_Cmd() { SetQueryName("cDBQueryUpdateRun_Cmd"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        if (!IsPrepared()) SetSQL(cZKString("UPDATE  qxcmds_cmd SET  executioncount=? ,executionts=? WHERE id=?"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mExecutionCount, mExecutionTs, mId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mId.IsNull(), "Attempt to update cQXCmds_Cmd with invalid index");
        return Create(connection) && Execute();
    }
    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExecutionCount;
    ZKDBSQLite::cBoundDateTime<15> mExecutionTs;
};
