/*
 * Wraps the SQL on table qxraffle_prize in one statement class per operation, each with its own
 * cQXRaffle_Prize that supplies the parameters or takes the result columns. A caller fills mRec
 * and calls Run, which prepares and executes; the select has no Run, so its caller drives those
 * steps and the fetching. Values are bound by position, so the two column macros must keep the
 * order written in the SQL.
 */
#pragma once
// The prize table's statements. They carry all eight columns: the table declares isenabled and
// isvirtual NOT NULL, so an insert of the name and description alone could add no row.
#include "dbstatementsqlite.h"
#include "qxraffle_prize_model.h"
#include "zkassert.h"

// The eight columns into a record, in the order of the select.
#define QXRAFFLE_PRIZE_COLUMNS(r)                                                                            \
    (r).mPrizeId, (r).mIsEnabled, (r).mIsVirtual, (r).mName, (r).mDesc, (r).mDetail, (r).mAwardedToViewerId, \
        (r).mAwardedTs
// The seven written columns, in the order of the insert and the update.
#define QXRAFFLE_PRIZE_VALUES(r) \
    (r).mIsEnabled, (r).mIsVirtual, (r).mName, (r).mDesc, (r).mDetail, (r).mAwardedToViewerId, (r).mAwardedTs

class cDBQuerySelectAll_RafflePrize : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_RafflePrize() { SetQueryName("cDBQuerySelectAll_RafflePrize"); }
    // No parameters go in and eight columns come out, bound straight to mRec: each fetched row
    // overwrites the one before, and a caller that wants to keep a row must copy it.
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT   prizeid ,isenabled ,isvirtual ,name ,desc ,detail ,awardedtoviewerid ,awardedts "
                         "FROM qxraffle_prize"));
        return Prepare(connection, 0, {}, 8,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXRAFFLE_PRIZE_COLUMNS(mRec)); });
    }
    cQXRaffle_Prize mRec;
};

class cDBQueryInsert_RafflePrize : public cDBStatementSQLite {
public:
    cDBQueryInsert_RafflePrize() { SetQueryName("cDBQueryInsert_RafflePrize"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO  qxraffle_prize (  isenabled ,isvirtual ,name ,desc ,detail ,awardedtoviewerid "
                         ",awardedts ) VALUES(?,?,?,?,?,?,?)"));
        return Prepare(connection, 7,
                       [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXRAFFLE_PRIZE_VALUES(mRec)); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Read directly after Execute, since SQLite keeps a single last insert id per connection
        // and another insert would replace it. A failed insert returns above and leaves the id as
        // it was.
        mRec.mPrizeId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXRaffle_Prize mRec;
};

class cDBQueryUpdate_RafflePrize : public cDBStatementSQLite {
public:
    cDBQueryUpdate_RafflePrize() { SetQueryName("cDBQueryUpdate_RafflePrize"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE  qxraffle_prize SET  isenabled=? ,isvirtual=? ,name=? ,desc=? ,detail=? "
                         ",awardedtoviewerid=? ,awardedts=? WHERE prizeid=?"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           // The seven values fill the SET marks and the id comes last, as the
                           // eighth, for the WHERE. A column added to the macro also needs the
                           // counts and the SQL of the insert and the update changed.
                           return ZKDB::BindAll(cb, QXRAFFLE_PRIZE_VALUES(mRec), mRec.mPrizeId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        // In SQL prizeid=NULL is true for no row, so a record without an id would change nothing
        // and raise no error.
        ZK_ASSERT_MSG(!mRec.mPrizeId.IsNull(), "Attempt to update cQXRaffle_Prize with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Prize mRec;
};

class cDBQueryDelete_RafflePrize : public cDBStatementSQLite {
public:
    cDBQueryDelete_RafflePrize() { SetQueryName("cDBQueryDelete_RafflePrize"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE  from qxraffle_prize WHERE prizeid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPrizeId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mRec.mPrizeId.IsNull(), "Attempt to delete cQXRaffle_Prize with invalid index");
        return Create(connection) && Execute();
    }
    cQXRaffle_Prize mRec;
};
