#pragma once
// The entry table's statements.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxraffle_entry_model.h"
#include "zkassert.h"

class cDBQuerySelectByViewerDrawIds_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQuerySelectByViewerDrawIds_RaffleEntry() { SetQueryName("cDBQuerySelectByViewerDrawIds_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT   entryid ,drawid ,viewerid FROM qxraffle_entry WHERE drawid=? AND viewerid=?"));
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mDrawId, mRec.mViewerId); },
                       3, [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRsp.mEntryId, mRsp.mDrawId, mRsp.mViewerId);
                       });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXRaffle_Entry mRec;
    cQXRaffle_Entry mRsp;
};

class cDBQueryInsert_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQueryInsert_RaffleEntry() { SetQueryName("cDBQueryInsert_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxraffle_entry (  drawid ,viewerid ,addedts ) VALUES(?,?,DATETIME('now'))"));
        return Prepare(connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mDrawId, mRec.mViewerId); },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        mRec.mEntryId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXRaffle_Entry mRec;
};

// Whether a viewer may enter a draw from chat: mViewer 1 when the viewer is there, mMay 1 when
// the draw takes several entries of a viewer or the viewer has not entered it yet (both in one
// look-up, so a refusal tells a missing viewer from a second entry without another). Run in the
// transaction that then inserts the entry: an INSERT ... SELECT reading the table it writes would
// copy its row through a temporary table first, on every entry.
class cDBQueryMayEnter_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQueryMayEnter_RaffleEntry() { SetQueryName("cDBQueryMayEnter_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT EXISTS (SELECT 1 FROM qxviewer WHERE qxviewerid=?), ? OR NOT EXISTS "
                         "(SELECT 1 FROM qxraffle_entry WHERE drawid=? AND viewerid=?)"));
        return Prepare(connection, 4,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mViewerId, mMultiEntry, mRec.mDrawId, mRec.mViewerId);
                       },
                       2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mViewer, mMay); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }
    cQXRaffle_Entry mRec;
    ZKDBSQLite::cBoundType<bool, 1> mMultiEntry;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewer;
    ZKDBSQLite::cBoundType<unsigned int, 8> mMay;
};

class cDBQueryUpdate_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQueryUpdate_RaffleEntry() { SetQueryName("cDBQueryUpdate_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxraffle_entry SET  drawid=? ,viewerid=? WHERE entryid=?"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mDrawId, mRec.mViewerId, mRec.mEntryId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mEntryId.IsNull(), "Attempt to update qxraffle_entry with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Entry mRec;
};

class cDBQueryDelete_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQueryDelete_RaffleEntry() { SetQueryName("cDBQueryDelete_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxraffle_entry WHERE entryid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mEntryId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mEntryId.IsNull(), "Attempt to delete cQXRaffle_Entry with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Entry mRec;
};

// The entries of a draw beside the nick of the viewer who entered: the list and its count share
// the joined tables; the predicate brings the draw's condition, the filter, order and page.
#define QXRAFFLE_ENTRY_JOIN "qxraffle_entry e LEFT JOIN qxviewer v ON v.qxviewerid=e.viewerid"

class cDBQuerySelectPageOfDraw_RaffleEntry : public cDBStatementSQLite {
public:
    cDBQuerySelectPageOfDraw_RaffleEntry() { SetQueryName("cDBQuerySelectPageOfDraw_RaffleEntry"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT  e.entryid ,v.nick ,e.addedts FROM " QXRAFFLE_ENTRY_JOIN));
        return Prepare(connection, 0, {}, 3,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRsp.mEntryId, mNick, mRsp.mAddedTs); });
    }
    cQXRaffle_Entry mRsp;
    ZKDBSQLite::cBoundUTF8<256> mNick;
};

class cDBQuerySelectCountOfDraw_RaffleEntry : public qxdb::cSelectCount {
public:
    cDBQuerySelectCountOfDraw_RaffleEntry() : cSelectCount("cDBQuerySelectCountOfDraw_RaffleEntry", QXRAFFLE_ENTRY_JOIN) {}
};
