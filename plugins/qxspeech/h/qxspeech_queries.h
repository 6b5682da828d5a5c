#pragma once
// The statements of the phrase table.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxspeech_grammar.h"
#include "zkassert.h"

namespace qxspeech_sql {
constexpr const char* kSelect = "SELECT id, enabled, data, cmdid, pronounceable FROM qxspeech_grammar";
constexpr int32 kColumns = 5;
inline bool BindRow(CallbackBase* cb, cQXSpeech_Grammar& r) {
    return ZKDB::BindAll(cb, r.mId, r.mEnabled, r.mData, r.mCmdId, r.mPronounceable);
}
}  // namespace qxspeech_sql

class cDBQuerySelectById_Grammar : public cDBStatementSQLite {
public:
    cDBQuerySelectById_Grammar() { SetQueryName("cDBQuerySelectById_Grammar"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(qxspeech_sql::kSelect);
        sql.Append(" WHERE id=?");
        SetSQL(sql);
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); },
                       qxspeech_sql::kColumns, [this](CallbackBase* cb) { return qxspeech_sql::BindRow(cb, mOut); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXSpeech_Grammar mRec;
    cQXSpeech_Grammar mOut;
};

class cDBQuerySelectCount_Grammar : public qxdb::cSelectCount {
public:
    cDBQuerySelectCount_Grammar() : cSelectCount("cDBQuerySelectCount_Grammar", "qxspeech_grammar") {}
};

class cDBQuerySelectAll_Grammar : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Grammar() { SetQueryName("cDBQuerySelectAll_Grammar"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // Phrases list in id order whatever a grid asked for (before the text takes the tails).
        mPredicate.SetOrderBy(cZKString("id"), cZKString("asc"));
        SetSQL(cZKString(qxspeech_sql::kSelect));
        return Prepare(connection, 0, {}, qxspeech_sql::kColumns,
                       [this](CallbackBase* cb) { return qxspeech_sql::BindRow(cb, mRec); });
    }
    cQXSpeech_Grammar mRec;
};

class cDBQueryInsert_Grammar : public cDBStatementSQLite {
public:
    cDBQueryInsert_Grammar() { SetQueryName("cDBQueryInsert_Grammar"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxspeech_grammar (enabled, data, cmdid, pronounceable) VALUES(?,?,?,?)"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mEnabled, mRec.mData, mRec.mCmdId, mRec.mPronounceable);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXSpeech_Grammar mRec;
};

class cDBQueryUpdate_Grammar : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Grammar() { SetQueryName("cDBQueryUpdate_Grammar"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXSpeech_Grammar with invalid index");
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxspeech_grammar SET enabled=?, data=?, cmdid=?, pronounceable=? WHERE id=?"));
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mEnabled, mRec.mData, mRec.mCmdId, mRec.mPronounceable,
                                                mRec.mId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXSpeech_Grammar mRec;
};

class cDBQueryDelete_Grammar : public cDBStatementSQLite {
public:
    cDBQueryDelete_Grammar() { SetQueryName("cDBQueryDelete_Grammar"); }
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXSpeech_Grammar with invalid index");
        mConnection = connection;
        SetSQL(cZKString("DELETE from qxspeech_grammar WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXSpeech_Grammar mRec;
};
