#pragma once
// The statements of the viewer table. Values always travel as bound parameters; the only text
// filled into an SQL text is a table name from GetTableName, checked by the caller.
#include "dbstatementsqlite.h"
#include "qxviewer_model.h"
#include "zkassert.h"

namespace qxviewer_sql {
// The eight columns every row select reads, in the order of the output binder below.
inline bool BindRow(CallbackBase* cb, cQXViewer& r) {
    return ZKDB::BindAll(cb, r.mQXViewerId, r.mNick, r.mToken, r.mService, r.mServiceId, r.mRoles, r.mCreated,
                         r.mUpdated);
}
constexpr const char* kSelectRow =
    "SELECT   qxviewerid, nick, token, service, serviceid, roles, created, updated FROM qxviewer";
}  // namespace qxviewer_sql

class cDBQueryDelete_QXViewer : public cDBStatementSQLite {
public:
    cDBQueryDelete_QXViewer() : mTableName("qxviewer") { SetQueryName("cDBQueryDelete_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString::Formatted("DELETE FROM %s WHERE qxviewerid=?", mTableName.GetString()));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQXViewerId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mQXViewerId.IsNull(), "Attempt to delete qxviewer with invalid index");
        return Create(connection) && Execute();
    }

    cQXViewer mRec;
    cZKString mTableName;
};

class cDBQueryInsert_QXViewer : public cDBStatementSQLite {
public:
    cDBQueryInsert_QXViewer() { SetQueryName("cDBQueryInsert_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        return PrepareInsert(connection, "INSERT INTO qxviewer ( nick, token, service, serviceid, roles, created) "
                                         "VALUES( ?,?,?,?,?,DATETIME('now'))");
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mQXViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }

    cQXViewer mRec;

protected:
    // An insert text whose five parameters are the nick, token, service, service id and roles.
    bool PrepareInsert(cIDBConnection* connection, const char* sql) {
        mConnection = connection;
        SetSQL(cZKString(sql));
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mNick, mRec.mToken, mRec.mService, mRec.mServiceId,
                                                mRec.mRoles);
                       },
                       0, {});
    }
};

// A new viewer's insert that refuses a token another viewer holds: no row is made then (no
// change), and the caller draws again. One statement where a lookup and an insert would be two.
// The token is NULL when held, which the column refuses and OR IGNORE turns into no row (the
// other values are bound as texts and numbers, never NULL, and the table has no unique index).
// A VALUES row, not INSERT ... SELECT: a select reading the table it fills goes through a
// temporary table.
class cDBQueryInsertWithUnusedToken_QXViewer : public cDBQueryInsert_QXViewer {
public:
    static constexpr const char* kName = "cDBQueryInsertWithUnusedToken_QXViewer";
    cDBQueryInsertWithUnusedToken_QXViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        return PrepareInsert(connection,
                             "INSERT OR IGNORE INTO qxviewer ( nick, token, service, serviceid, roles, created) VALUES( "
                             "?1, (SELECT ?2 WHERE NOT EXISTS (SELECT 1 FROM qxviewer WHERE token=?2)), ?3, ?4, ?5, "
                             "DATETIME('now'))");
    }
    // True when it ran; the row was made when GetChangeCount() is 1 (its id is then in mRec).
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        if (GetChangeCount() == 1) mRec.mQXViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

class cDBQuerySelectAll_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_QXViewer() { SetQueryName("cDBQuerySelectAll_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(qxviewer_sql::kSelectRow));
        return Prepare(connection, 0, {}, 8, [this](CallbackBase* cb) { return qxviewer_sql::BindRow(cb, mRec); });
    }

    cQXViewer mRec;
};

// In the pattern '\' escapes a '%', '_' or '\' that must match itself.
class cDBQuerySelectAllLikeNick_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectAllLikeNick_QXViewer() { SetQueryName("cDBQuerySelectAllLikeNick_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(qxviewer_sql::kSelectRow) + " WHERE nick like ? ESCAPE '\\' ");
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNick); }, 8,
            [this](CallbackBase* cb) { return qxviewer_sql::BindRow(cb, mOut); });
    }

    cQXViewer mRec;
    cQXViewer mOut;
};

// A row select by one key column: the key's binder in mRec, the row in mOut.
class cDBQuerySelectById_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectById_QXViewer() { SetQueryName("cDBQuerySelectById_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // A kept statement runs its prepared text again: the text is made once (every chat line
        // reads the speaker's row).
        if (!IsPrepared()) SetSQL(cZKString(qxviewer_sql::kSelectRow) + "  WHERE  qxviewerid=?");
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQXViewerId); }, 8,
            [this](CallbackBase* cb) { return qxviewer_sql::BindRow(cb, mOut); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    // The creator the connection keeps under the class name.
    static cIDBQuery* Make() {
        return new ZK_NEW(kMemDatabase, "cDBQuerySelectById_QXViewer") cDBQuerySelectById_QXViewer();
    }

    cQXViewer mRec;
    cQXViewer mOut;
};

class cDBQuerySelectByNick_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectByNick_QXViewer() { SetQueryName("cDBQuerySelectByNick_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(qxviewer_sql::kSelectRow) + "  WHERE  nick=?");
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNick); }, 8,
            [this](CallbackBase* cb) { return qxviewer_sql::BindRow(cb, mOut); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    cQXViewer mOut;
};

class cDBQuerySelectByToken_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectByToken_QXViewer() { SetQueryName("cDBQuerySelectByToken_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString(qxviewer_sql::kSelectRow) + "  WHERE  token=?");
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mToken); }, 8,
            [this](CallbackBase* cb) { return qxviewer_sql::BindRow(cb, mOut); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    cQXViewer mOut;
};

class cDBQuerySelectCount_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_QXViewer() { SetQueryName("cDBQuerySelectCount_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // Without a condition the table's kept count answers at once.
        SetSQL(cZKString(mPredicate.mWhere.Length() == 0 ? "SELECT n FROM qxviewer_rowcount" : "SELECT  COUNT(1) FROM qxviewer"));
        return Prepare(connection, 1, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// The number of viewers a like-nick listing covers on all its pages: the pattern and the
// predicate's condition, without its order and window.
class cDBQuerySelectCountLikeNick_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectCountLikeNick_QXViewer() { SetQueryName("cDBQuerySelectCountLikeNick_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  COUNT(1) FROM qxviewer WHERE nick like ? ESCAPE '\\' "));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNick); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// How many nicks hold a query of the trigram index (one trigram, or two with AND), counted up to
// a bound: what a nick search would read through the index for it.
class cDBQueryCountNickTrigram_QXViewer : public cDBStatementSQLite {
public:
    static constexpr const char* kName = "cDBQueryCountNickTrigram_QXViewer";
    cDBQueryCountNickTrigram_QXViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT count(1) FROM (SELECT 1 FROM qxviewer_nick_trigram WHERE qxviewer_nick_trigram "
                         "MATCH ? LIMIT ?)"));
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTerm, mBound); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    // Two trigrams of three characters of at most four bytes each (a quote doubled), quoted, and AND.
    ZKDBSQLite::cBoundUTF8<64> mTerm;
    ZKDBSQLite::cBoundType<unsigned int, 8> mBound;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// What a join needs of the viewer (a raid runs it thousands of times a second): its nick and roles.
class cDBQuerySelectNickRoles_QXViewer : public cDBStatementSQLite {
public:
    static constexpr const char* kName = "cDBQuerySelectNickRoles_QXViewer";
    cDBQuerySelectNickRoles_QXViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  qxviewerid, nick, roles FROM qxviewer  WHERE  qxviewerid=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQXViewerId); }, 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mQXViewerId, mOut.mNick, mOut.mRoles); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    cQXViewer mOut;
};

class cDBQuerySelectNotes_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectNotes_QXViewer() { SetQueryName("cDBQuerySelectNotes_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  notes FROM qxviewer  WHERE  qxviewerid=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQXViewerId); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mNotes); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    cQXViewer mOut;
};

class cDBQuerySelectData_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectData_QXViewer() { SetQueryName("cDBQuerySelectData_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  xtradata FROM qxviewer  WHERE  qxviewerid=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mQXViewerId); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mXtraData); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    cQXViewer mRec;
    cQXViewer mOut;
};

// Base of the update classes: the assertion on a missing id, then the statement in any case.
class cDBQueryUpdateBase_QXViewer : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mQXViewerId.IsNull(), "Attempt to update qxviewer with invalid index viewerid");
        return Create(connection) && Execute();
    }

    cQXViewer mReq;
};

class cDBQueryUpdate_QXViewer : public cDBQueryUpdateBase_QXViewer {
public:
    cDBQueryUpdate_QXViewer() { SetQueryName("cDBQueryUpdate_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxviewer SET roles=?, nick=?, updated=DATETIME('now') WHERE qxviewerid=?"));
        return Prepare(
            connection, 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mRoles, mReq.mNick, mReq.mQXViewerId); }, 0, {});
    }
};

// Writes the table that mTableName names; a connector's table without an updated column is
// written without it (mWithUpdated false).
class cDBQueryUpdateRoles_QXViewer : public cDBQueryUpdateBase_QXViewer {
public:
    cDBQueryUpdateRoles_QXViewer() : mTableName("qxviewer") { SetQueryName("cDBQueryUpdateRoles_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        if (mWithUpdated)
            SetSQL(cZKString::Formatted("UPDATE %s SET  roles=? ,updated=DATETIME('now') WHERE qxviewerid=?",
                                        mTableName.GetString()));
        else
            SetSQL(cZKString::Formatted("UPDATE %s SET  roles=? WHERE qxviewerid=?", mTableName.GetString()));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId); }, 0, {});
    }

    cZKString mTableName;
    bool mWithUpdated = true;
};

class cDBQueryUpdateNotes_QXViewer : public cDBQueryUpdateBase_QXViewer {
public:
    cDBQueryUpdateNotes_QXViewer() { SetQueryName("cDBQueryUpdateNotes_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxviewer SET notes=?,updated=DATETIME('now')WHERE qxviewerid=? "));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mNotes, mReq.mQXViewerId); }, 0, {});
    }
};

class cDBQueryUpdateData_QXViewer : public cDBQueryUpdateBase_QXViewer {
public:
    cDBQueryUpdateData_QXViewer() : mTableName("qxviewer") { SetQueryName("cDBQueryUpdateData_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        if (mWithUpdated)
            SetSQL(cZKString::Formatted("UPDATE %s SET xtradata=?,updated=DATETIME('now')WHERE qxviewerid=? ",
                                        mTableName.GetString()));
        else
            SetSQL(cZKString::Formatted("UPDATE %s SET xtradata=? WHERE qxviewerid=? ", mTableName.GetString()));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mXtraData, mReq.mQXViewerId); }, 0, {});
    }

    cZKString mTableName;
    bool mWithUpdated = true;
};

class cDBQueryUpdateToken_QXViewer : public cDBQueryUpdateBase_QXViewer {
public:
    cDBQueryUpdateToken_QXViewer() { SetQueryName("cDBQueryUpdateToken_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxviewer SET token=?,updated=DATETIME('now')WHERE qxviewerid=? "));
        return Prepare(connection, 2,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mToken, mReq.mQXViewerId); }, 0, {});
    }
};

// The column names of a table, one per row (the table name is bound, not pasted).
class cDBQuerySelectColumns_QXViewer : public cDBStatementSQLite {
public:
    cDBQuerySelectColumns_QXViewer() { SetQueryName("cDBQuerySelectColumns_QXViewer"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT name FROM pragma_table_info(?)"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTable); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mColumn); });
    }

    ZKDBSQLite::cBoundUTF8<64> mTable;
    ZKDBSQLite::cBoundUTF8<64> mColumn;
};
