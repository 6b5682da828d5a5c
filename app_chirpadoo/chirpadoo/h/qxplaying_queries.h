/*
 * Four prepared SQLite statements over the qxplaying table: insert, list, count and update by id.
 * Each builds its SQL in Create and ties the placeholders or result columns to members of the same
 * object, so values travel through mRec, mReq or mCount. For a write, the caller fills the record
 * first and then calls Run. The list has no Run: its caller creates and executes it, then fetches
 * row by row.
 */
#pragma once
// The statements of the game-category cache.
#include "dbstatementsqlite.h"
#include "qxplaying_model.h"
#include "zkassert.h"

class cDBQueryInsert_QXPlaying : public cDBStatementSQLite {
public:
    cDBQueryInsert_QXPlaying() { SetQueryName("cDBQueryInsert_QXPlaying"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("INSERT INTO qxplaying (");
        sql.Append(" twitchid");
        sql.Append(", twitchtitle");
        sql.Append(", twitchboxart");
        sql.Append(", igdbid");
        sql.Append(") VALUES(");
        sql.Append(" ?");
        // One placeholder is already there, so three more make the four that Prepare is told of
        // and BindAll fills.
        for (int i = 0; i < 3; ++i) sql.Append(",?");
        sql.Append(")");
        SetSQL(sql);
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           // Binding goes by position, so this order must stay that of the column
                           // list above. The id is left out because the database assigns it.
                           return ZKDB::BindAll(cb, mRec.mTwitchId, mRec.mTwitchTitle, mRec.mTwitchBoxArt,
                                                mRec.mIgdbId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Reached only after a successful insert, so on failure mId keeps what it held.
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }

    cQXPlaying mRec;
};

class cDBQuerySelectAll_QXPlaying : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_QXPlaying() { SetQueryName("cDBQuerySelectAll_QXPlaying"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT");
        sql.Append(" id");
        sql.Append(", twitchid");
        sql.Append(", twitchtitle");
        sql.Append(", twitchboxart");
        sql.Append(", igdbid");
        sql.Append(" FROM qxplaying");
        SetSQL(sql);
        return Prepare(connection, 0, {}, 5, [this](CallbackBase* cb) {
            // The members follow the order of the SELECT list; a column added there needs its
            // member here and a higher count than 5.
            return ZKDB::BindAll(cb, mRec.mId, mRec.mTwitchId, mRec.mTwitchTitle, mRec.mTwitchBoxArt, mRec.mIgdbId);
        });
    }

    cQXPlaying mRec;
};

class cDBQuerySelectCount_QXPlaying : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_QXPlaying() { SetQueryName("cDBQuerySelectCount_QXPlaying"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT ");
        sql.Append(" COUNT(1)");
        sql.Append(" FROM qxplaying");
        SetSQL(sql);
        return Prepare(connection, 1, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    // Stops at the first step that fails; mCount holds the total only when this returns true.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryUpdate_QXPlaying : public cDBStatementSQLite {
public:
    cDBQueryUpdate_QXPlaying() { SetQueryName("cDBQueryUpdate_QXPlaying"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("UPDATE qxplaying SET");
        sql.Append(" twitchid=?");
        sql.Append(", twitchtitle=?");
        sql.Append(", twitchboxart=?");
        sql.Append(", igdbid=?");
        sql.Append(" WHERE");
        sql.Append(" id=?");
        SetSQL(sql);
        return Prepare(connection, 5,
                       [this](CallbackBase* cb) {
                           // mId comes last because the WHERE placeholder is the fifth, after the
                           // four in SET.
                           return ZKDB::BindAll(cb, mReq.mTwitchId, mReq.mTwitchTitle, mReq.mTwitchBoxArt, mReq.mIgdbId,
                                                mReq.mId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        // In SQL id=NULL is never true, so a record without an id would match no row.
        ZK_ASSERT_MSG(!mReq.mId.IsNull(), "Attempt to update qxplaying with invalid index id");
        return Create(connection) && Execute();
    }

    cQXPlaying mReq;
};
