/*
 * Reads and changes the media library's rows, and asks other tables which of their rows keep a
 * media file. Callers fill the input members, then call Run where there is one, or Create, Execute
 * and Fetch themselves. Create sets the SQL text and gives Prepare the binders, whose fields must
 * follow the order of the parameters and columns in that text. The binders capture the statement
 * object, so it has to stay in place while it is in use.
 */
#pragma once
// The statements of the media library.
#include "dbstatementsqlite.h"
#include "media_model.h"
#include "zkassert.h"

namespace qxmedia_sql {
// Fixes one column order for both row selects. A column added here must also go into the two
// SELECT lists and their column count of 5, or values land in the wrong fields.
inline bool BindRow(CallbackBase* cb, cMedia& r) { return ZKDB::BindAll(cb, r.mId, r.mMimeType, r.mAsset, r.mFilename, r.mSize); }
}  // namespace qxmedia_sql

class cDBQuerySelectById_Media : public cDBStatementSQLite {
public:
    cDBQuerySelectById_Media() { SetQueryName("cDBQuerySelectById_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT id,mimetype,asset,filename,size FROM qxmedia_media where id=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 5,
            [this](CallbackBase* cb) { return qxmedia_sql::BindRow(cb, mOut); });
    }
    // Stops at the first step that fails, so mOut holds the row only after true; false does not
    // tell a missing row from a failed statement.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cMedia mRec;
    cMedia mOut;
};

// Here mRec is the output: each fetched row replaces the one before, so its values must be used or
// copied before the next Fetch.
class cDBQuerySelectAll_Media : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_Media() { SetQueryName("cDBQuerySelectAll_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT ");
        sql.Append(" id,mimetype,asset,filename,size");
        sql.Append(" FROM qxmedia_media");
        SetSQL(sql);
        return Prepare(connection, 0, {}, 5, [this](CallbackBase* cb) { return qxmedia_sql::BindRow(cb, mRec); });
    }
    cMedia mRec;
};

class cDBQuerySelectCount_Media : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_Media() { SetQueryName("cDBQuerySelectCount_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT ");
        // An aggregate without GROUP BY yields one row even over an empty table, so "no media"
        // arrives as a count of 0, not as a missing row.
        sql.Append(" COUNT(1)");
        sql.Append(" FROM qxmedia_media");
        SetSQL(sql);
        return Prepare(connection, 1, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryInsert_Media : public cDBStatementSQLite {
public:
    cDBQueryInsert_Media() { SetQueryName("cDBQueryInsert_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxmedia_media (mimetype,asset,filename,size) VALUES(?,?,?,?)"));
        return Prepare(
            connection, 4,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mMimeType, mRec.mAsset, mRec.mFilename, mRec.mSize); },
            0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The database assigns the id during Execute, so it can be copied back only now, narrowed
        // to 32 bits. When a step fails, mId keeps what it held.
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cMedia mRec;
};

class cDBQueryUpdate_Media : public cDBStatementSQLite {
public:
    cDBQueryUpdate_Media() { SetQueryName("cDBQueryUpdate_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxmedia_media SET mimetype=?,asset=?,filename=?,size=? WHERE id=?"));
        return Prepare(
            connection, 5,
            [this](CallbackBase* cb) {
                // The id comes last because its question mark stands in the WHERE clause, after
                // the four SET values.
                return ZKDB::BindAll(cb, mRec.mMimeType, mRec.mAsset, mRec.mFilename, mRec.mSize, mRec.mId);
            },
            0, {});
    }
    bool Run(cIDBConnection* connection) {
        // In SQL id=NULL is never true, so an update with a NULL id would change nothing and
        // report no error.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update qxmedia_media with invalid index");
        // True means that the statement ran; an id that no row has is not an error in SQL.
        return Create(connection) && Execute();
    }
    cMedia mRec;
};

class cDBQueryDelete_Media : public cDBStatementSQLite {
public:
    cDBQueryDelete_Media() { SetQueryName("cDBQueryDelete_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE from qxmedia_media WHERE id=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        // As with the update, a NULL id would match no row and the delete would pass unnoticed.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete qxmedia_media with invalid index");
        return Create(connection) && Execute();
    }
    cMedia mRec;
};

// Whether a table of this name exists: a plugin's table that keeps media ids is there only once
// that plugin has run.
class cDBQueryTableExists_Media : public cDBStatementSQLite {
public:
    cDBQueryTableExists_Media() { SetQueryName("cDBQueryTableExists_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // The count separates two cases: a missing table gives true with mCount 0, while a failed
        // read gives false. The type test keeps an index or view of that name from counting as a
        // table.
        SetSQL(cZKString("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mTable); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    ZKDBSQLite::cBoundUTF8<64> mTable;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// Every row's name and the two addresses it keeps media under (NULL for one it lacks): the text is
// one of the program's own (never a request's). An address is read whole however long it is, or
// the binder tells that it was not.
class cDBQuerySelectAddresses_Media : public cDBStatementSQLite {
public:
    // 1 << 20 is 1048576 bytes for each address, against the 256 of cMedia::kTextBytes used for
    // the name.
    static constexpr int kAddressBytes = 1 << 20;
    explicit cDBQuerySelectAddresses_Media(const char* sql = "") : mText(sql) {
        SetQueryName("cDBQuerySelectAddresses_Media");
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(mText);
        // The given text must take no parameters and return three columns: name, first address,
        // second address.
        return Prepare(
            connection, 0, {}, 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mName, mFirst, mSecond); });
    }
    cZKString mText;
    ZKDBSQLite::cBoundUTF8<cMedia::kTextBytes> mName;
    ZKDBSQLite::cBoundUTF8<kAddressBytes> mFirst;
    ZKDBSQLite::cBoundUTF8<kAddressBytes> mSecond;
};

// The names of the rows of one table that keep media row mId: the text is one of the program's
// own (never a request's), the id is bound.
class cDBQuerySelectUsers_Media : public cDBStatementSQLite {
public:
    explicit cDBQuerySelectUsers_Media(const char* sql = "") : mText(sql) { SetQueryName("cDBQuerySelectUsers_Media"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(mText);
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mId); }, 1,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mName); });
    }
    // Reads the first keeper only; further ones need more Fetch calls. A caller that must tell "no
    // keeper" from "could not be read" has to make the three calls itself, since the single result
    // merges them.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cZKString mText;
    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<cMedia::kTextBytes> mName;
};
