// Statements and binders through real statements on the database file.
#include <climits>

#include "dbstatementsqlite.h"
#include "dbtest_support.h"
#include "zkassert_capture.h"

using dbtest::cConnectionRef;

namespace {

// One row of the test table "item".
class cItem : public tAtomicUnknown<cIDBBinding> {
public:
    // With this flag a text longer than the binder holds makes binding fail, so Create returns
    // false and the stored note is left as it was. mNick lacks the flag and binds empty text in
    // that case.
    cItem() { mNote.SetRefuseOverflow(true); }
    cItem(const cItem& o)
        : tAtomicUnknown<cIDBBinding>(), mId(o.mId), mCount(o.mCount), mSigned(o.mSigned), mBig(o.mBig),
          mFlag(o.mFlag), mRatio(o.mRatio), mNick(o.mNick), mNote(o.mNote), mWhen(o.mWhen) {}
    // Through the binders' own assignments, as records copy themselves.
    cItem& operator=(const cItem& o) {
        mId = o.mId;
        mCount = o.mCount;
        mSigned = o.mSigned;
        mBig = o.mBig;
        mFlag = o.mFlag;
        mRatio = o.mRatio;
        // The two text binders take over the other record's text through Set and Get, while the
        // remaining fields use their own assignment.
        mNick.Set(o.mNick.Get());
        mNote.Set(o.mNote.Get());
        mWhen = o.mWhen;
        return *this;
    }

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
    ZKDBSQLite::cBoundType<int, 8> mSigned;
    ZKDBSQLite::cBoundType<uint64, 10> mBig;
    ZKDBSQLite::cBoundType<bool, 1> mFlag;
    ZKDBSQLite::cBoundType<float, 11> mRatio;
    ZKDBSQLite::cBoundUTF8<8> mNick;  // a peer's value: the empty value stays allowed
    ZKDBSQLite::cBoundUTF8<16> mNote;  // stored text: never replaced by empty text
    ZKDBSQLite::cBoundDateTime<15> mWhen;
};

// A query class over any text: `in` inputs from mRec, `out` columns into mOut, in the column
// order of cItem.
class cDBQueryAny_Item : public cDBStatementSQLite {
public:
    // A negative declared count means "as many as are bound". Tests pass a different number to
    // make the count given to Prepare disagree with the binders that really run.
    cDBQueryAny_Item(const char* sql, int32 in, int32 out, int32 declaredIn = -1, int32 declaredOut = -1)
        : mText(sql), mIn(in), mOut(out), mDeclaredIn(declaredIn < 0 ? in : declaredIn),
          mDeclaredOut(declaredOut < 0 ? out : declaredOut) {
        SetQueryName("cDBQueryAny_Item");
    }
    // Binds as well as prepares, so mRec has to be filled before the call. A count of zero leaves
    // its binder function empty. Both lambdas capture this and read mRec or write mRow in place,
    // so the statement object must outlive their use.
    bool Create(cIDBConnection* c) override {
        mConnection = c;
        SetSQL(mText);
        ZKDB::tBinderFn input;
        if (mIn > 0) input = [this](CallbackBase* cb) { return Bind(cb, mRec, mIn); };
        ZKDB::tBinderFn output;
        if (mOut > 0) output = [this](CallbackBase* cb) { return Bind(cb, mRow, mOut); };
        return Prepare(c, mDeclaredIn, input, mDeclaredOut, output);
    }
    // Serves inputs and outputs alike, since the callback decides what happens to each binder. The
    // first n binders take part in column order: n = 2 gives id and count, and an n above 9 stops
    // at the ninth.
    static bool Bind(CallbackBase* cb, cItem& r, int32 n) {
        ZKDB::cBindInfo* all[] = {&r.mId, &r.mCount, &r.mSigned, &r.mBig, &r.mFlag,
                                  &r.mRatio, &r.mNick, &r.mNote, &r.mWhen};
        bool ok = true;
        // BindOne stands before "&& ok" so that a failed binder does not keep the later ones from
        // being bound; the result is still false if one of them failed.
        for (int32 i = 0; i < n && i < 9; ++i) ok = ZKDB::BindOne(cb, *all[i]) && ok;
        return ok;
    }

    cItem mRec;
    // Fetch writes the columns here. Tests put values in beforehand to see which ones a fetch
    // replaces and which it leaves.
    cItem mRow;

private:
    cZKString mText;
    int32 mIn, mOut, mDeclaredIn, mDeclaredOut;
};

// An update that binds note, then id (the text may be changed between runs).
class cDBQueryUpdateNote_Item : public cDBStatementSQLite {
public:
    cDBQueryUpdateNote_Item() { SetQueryName("cDBQueryUpdateNote_Item"); }
    bool Create(cIDBConnection* c) override {
        mConnection = c;
        SetSQL(mText);
        // The order of the binders must follow the placeholders in the text: note fills the first
        // one and id the second. A replacement for mText needs the same two in the same order.
        return Prepare(c, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mNote, mRec.mId); }, 0, {});
    }
    // Handed to SetSQL on each Create, so a change takes effect with the next Create and not
    // before.
    cZKString mText{"UPDATE item SET note=? WHERE id=?"};
    cItem mRec;
};

// Each test gets an open connection and an empty item table. The helpers build statements on that
// connection and close the ones they run themselves.
class StatementTest : public dbtest::DbTestBase {
protected:
    void SetUp() override {
        DbTestBase::SetUp();
        ASSERT_TRUE(OpenConnection(mC));
        // The column whenever has no declared type, so SQLite stores what it is given without
        // converting it: text stays text and an integer stays an integer. The date-time tests
        // depend on this.
        ASSERT_TRUE(Run("CREATE TABLE item(id INTEGER PRIMARY KEY, count INTEGER, signed INTEGER, big INTEGER, "
                        "flag INTEGER, ratio FLOAT, nick TEXT, note TEXT, whenever)"));
    }
    void TearDown() override {
        mC->Close();  // the last copy, before the folder goes
        DbTestBase::TearDown();
    }
    bool Run(const char* sql) { return mC->SimpleQuery(cZKString(sql), true, nullptr); }
    // Meant for queries that give a single value; tests join several columns with || into one
    // text. A failed query returns "<error>", which matches none of the expected results.
    std::string Select(const char* sql) {
        cZKString out;
        if (!mC->SimpleQuery(cZKString(sql), true, &out)) return "<error>";
        return out.GetString();
    }
    // A query held the way table code holds it.
    tAutoRefCount<cDBQueryAny_Item> Make(const char* sql, int32 in, int32 out, int32 declaredIn = -1,
                                          int32 declaredOut = -1) {
        return tAutoRefCount<cDBQueryAny_Item>(new ZK_NEW(kMemDatabase, "cDBQueryAny_Item")
                                                   cDBQueryAny_Item(sql, in, out, declaredIn, declaredOut));
    }
    bool Insert(cItem& r) {
        auto q = Make("INSERT INTO item(id,count,signed,big,flag,ratio,nick,note,whenever) VALUES(?,?,?,?,?,?,?,?,?)", 9, 0);
        // The record is copied in before Create, because Create is where its values are bound.
        q->mRec = r;
        // A failed Create skips Execute, yet the Close below runs either way.
        const bool ok = q->Create(mC.Get()) && q->Execute();
        q->Close();
        return ok;
    }
    bool SelectRow(uint32 id, cItem& out) {
        auto q = Make("SELECT id,count,signed,big,flag,ratio,nick,note,whenever FROM item where id=?", 1, 9);
        q->mRec.mId.Set(id);
        // The caller's record goes in first, so a value the fetch does not replace comes back
        // unchanged instead of being lost to a fresh record.
        q->mRow = out;
        const bool ok = q->Create(mC.Get()) && q->Execute() && q->Fetch();
        // Copied back even when no row was fetched; out then holds what it held before.
        out = q->mRow;
        q->Close();
        return ok;
    }

    // Row `id` stored with the note, and the update of its note (null when the row was not stored).
    tAutoRefCount<cDBQueryUpdateNote_Item> NoteOfRow(uint32 id, const char* note) {
        cItem r;
        r.mId.Set(id);
        r.mNote = note;
        if (!Insert(r)) return tAutoRefCount<cDBQueryUpdateNote_Item>();
        tAutoRefCount<cDBQueryUpdateNote_Item> q(new ZK_NEW(kMemDatabase, "cDBQueryUpdateNote_Item")
                                                     cDBQueryUpdateNote_Item());
        q->mRec.mId.Set(id);
        return q;
    }

    cConnectionRef mC;
};

TEST_F(StatementTest, ValuesRoundTripThroughTheTable) {
    cItem r;
    r.mId.Set(4);
    // Above 2147483647, the largest signed 32-bit number, so a signed binding would store it as
    // -1294967296.
    r.mCount.Set(3000000000u);
    r.mSigned.Set(-5);
    // Equals 4886718345, which needs 33 bits and would lose its top bit in a 32-bit column
    // binding.
    r.mBig.Set(0x123456789ull);
    r.mFlag.Set(true);
    // A power of two, exact in both float and double, so the trip through the table cannot round
    // it.
    r.mRatio.Set(0.25f);
    r.mNick = "nick";
    r.mNote = "note";
    r.mWhen.Set(2019, 5, 1, 10, 0, 0);
    ASSERT_TRUE(Insert(r));
    cItem back;
    ASSERT_TRUE(SelectRow(4, back));
    EXPECT_EQ(back.mCount.Get(), 3000000000u);
    EXPECT_EQ(back.mSigned.Get(), -5);
    EXPECT_EQ(back.mBig.Get(), 0x123456789ull);
    EXPECT_TRUE(back.mFlag.Get());
    EXPECT_FLOAT_EQ(back.mRatio.Get(), 0.25f);
    EXPECT_STREQ(back.mNick.c_str(), "nick");
    EXPECT_STREQ(back.mWhen.c_str(), "2019-05-01 10:00:00");
    EXPECT_FALSE(back.mWhen.IsNull());
    // The stored text carries no weekday, so it has to be worked out from the date when the row is
    // read.
    EXPECT_EQ(back.mWhen.GetTime().mDayOfWeek, 3);  // a Wednesday
    // The unsigned binder wrote a positive 64-bit integer; the signed one stayed signed.
    EXPECT_EQ(Select("SELECT count||','||signed FROM item"), "3000000000,-5");
}

TEST_F(StatementTest, UnsignedValuesAboveTwoToTheThirtyOneSortAsNumbers) {
    // Values on both sides of 2147483648, inserted out of order. Stored as signed 32-bit numbers,
    // the three large ones would be negative and sort before 5.
    const uint32 values[] = {3000000000u, 5u, 2147483648u, 4294967295u, 2147483647u};
    uint32 id = 1;
    for (uint32 v : values) {
        cItem r;
        r.mId.Set(id++);
        r.mCount.Set(v);
        ASSERT_TRUE(Insert(r));
    }
    auto q = Make("SELECT id,count FROM item ORDER BY count", 0, 2);
    ASSERT_TRUE(q->Create(mC.Get()));
    ASSERT_TRUE(q->Execute());
    std::vector<uint32> seen;
    while (q->Fetch()) seen.push_back(q->mRow.mCount.Get());
    // Fetch returns false at the end and on an error alike, so the loop alone does not show that
    // all rows were read.
    EXPECT_TRUE(q->IsEndOfRows());
    EXPECT_EQ(seen, (std::vector<uint32>{5u, 2147483647u, 2147483648u, 3000000000u, 4294967295u}));
    // A value an older build stored as a negative 32-bit number reads back as the same bits.
    ASSERT_TRUE(Run("INSERT INTO item(id,count) VALUES(99,-1294967296)"));
    cItem old;
    ASSERT_TRUE(SelectRow(99, old));
    // Adding 2 to the power 32 gives the value: -1294967296 + 4294967296 = 3000000000.
    EXPECT_EQ(old.mCount.Get(), 3000000000u);
}

TEST_F(StatementTest, NullColumnsAndNullBinders) {
    // A NULL text binder writes empty text; NULL number binders write their value.
    cItem r;
    r.mId.Set(1);
    ASSERT_TRUE(r.mNote.IsNull());
    ASSERT_TRUE(Insert(r));
    // The expected text is four parts run together: text, then '' for the quoted empty note, then
    // integer, then 0.
    EXPECT_EQ(Select("SELECT typeof(note)||quote(note)||typeof(count)||count FROM item"), "text''integer0");

    ASSERT_TRUE(Run("INSERT INTO item(id) VALUES(2)"));
    auto q = Make("SELECT id,count,signed,big,flag,ratio,nick,note,whenever FROM item where id=?", 1, 9);
    q->mRec.mId.Set(2);
    // Count and date are preset because they behave differently on NULL: the count 77 must become
    // 0, while the date keeps its text and is merely marked NULL.
    q->mRow.mCount.Set(77);
    q->mRow.mWhen.Set(2020, 2, 29, 1, 2, 3);
    ASSERT_TRUE(q->Create(mC.Get()) && q->Execute() && q->Fetch());
    EXPECT_EQ(q->mRow.mCount.Get(), 0u);  // NULL INTEGER: 0, not NULL
    EXPECT_FALSE(q->mRow.mCount.IsNull());
    EXPECT_TRUE(q->mRow.mNick.IsNull());  // NULL TEXT: empty and NULL
    EXPECT_STREQ(q->mRow.mNick.c_str(), "");
    EXPECT_TRUE(q->mRow.mWhen.IsNull());  // a date-time column that holds no TEXT
    EXPECT_STREQ(q->mRow.mWhen.c_str(), "2020-02-29 01:02:03");
    q->Close();

    // The untyped column keeps 12345 as an integer, so the date-time binder meets a value that is
    // neither NULL nor text and must treat it like a NULL.
    ASSERT_TRUE(Run("UPDATE item SET whenever=12345 WHERE id=2"));
    auto k = Make("SELECT id,count,signed,big,flag,ratio,nick,note,whenever FROM item where id=?", 1, 9);
    k->mRec.mId.Set(2);
    k->mRow.mWhen.Set(2001, 1, 2, 3, 4, 5);
    ASSERT_TRUE(k->Create(mC.Get()) && k->Execute() && k->Fetch());
    EXPECT_TRUE(k->mRow.mWhen.IsNull());
    EXPECT_STREQ(k->mRow.mWhen.c_str(), "2001-01-02 03:04:05");
    k->Close();
}

// A date-time binder never written binds the text it starts with, whether the record was copied
// (as a statement's request record is) or bound itself.
TEST_F(StatementTest, AFreshDateTimeBindsItsStartingText) {
    cItem copied;
    copied.mId.Set(1);
    // Insert assigns the record to the statement's own, so this row covers the copied case; the
    // statement below binds a record that was never copied.
    ASSERT_TRUE(Insert(copied));
    auto q = Make("INSERT INTO item(id,count,signed,big,flag,ratio,nick,note,whenever) VALUES(?,?,?,?,?,?,?,?,?)", 9, 0);
    q->mRec.mId.Set(2);
    ASSERT_TRUE(q->Create(mC.Get()) && q->Execute());
    q->Close();
    EXPECT_EQ(Select("SELECT group_concat(id||'='||typeof(whenever)||':'||whenever, ',') FROM item"),
              "1=text:2006-11-16 00:00:00,2=text:2006-11-16 00:00:00");
    cItem back;
    // A different date is set first, so the match below can only come from the row that was read.
    back.mWhen.Set(2001, 1, 2, 3, 4, 5);
    ASSERT_TRUE(SelectRow(2, back));
    EXPECT_STREQ(back.mWhen.c_str(), "2006-11-16 00:00:00");
    EXPECT_FALSE(back.mWhen.IsNull());
}

TEST_F(StatementTest, SelectWithoutRowKeepsTheOutputRecord) {
    auto q = Make("SELECT id,count FROM item where id=?", 1, 2);
    q->mRec.mId.Set(42);
    // The preset 7 must survive, since without a row there is nothing to write into the output
    // record.
    q->mRow.mCount.Set(7);
    ASSERT_TRUE(q->Create(mC.Get()));
    EXPECT_TRUE(q->IsSelect());
    EXPECT_TRUE(q->Execute());
    EXPECT_FALSE(q->Fetch());
    EXPECT_TRUE(q->IsEndOfRows());
    // Fetch has just returned false; together with IsEndOfRows, the zero code marks this as a
    // normal end and not a failure.
    EXPECT_EQ(q->GetErrorCode(), 0);
    EXPECT_EQ(q->mRow.mCount.Get(), 7u);
    // Asking again after the end does not start the rows over.
    EXPECT_FALSE(q->Fetch());
    EXPECT_TRUE(q->Close());
}

TEST_F(StatementTest, InsertIdsAndChangeCounts) {
    auto insert = Make("insert INTO item(id,count) VALUES(?,?)", 2, 0);
    insert->mRec.mId.Set(17);
    insert->mRec.mCount.Set(1);
    ASSERT_TRUE(insert->Create(mC.Get()));
    ASSERT_TRUE(insert->Execute());
    // The id column is an INTEGER PRIMARY KEY and therefore SQLite's rowid, so the insert id is
    // the 17 that was bound.
    EXPECT_EQ(insert->GetInsertId(), 17);
    insert->Close();

    auto nobody = Make("UPDATE item SET signed=3 WHERE id=?", 1, 0);
    nobody->mRec.mId.Set(1000);
    ASSERT_TRUE(nobody->Create(mC.Get()));
    // An update that matches no row still succeeds; the change count is what tells the two cases
    // apart.
    EXPECT_TRUE(nobody->Execute());
    EXPECT_EQ(nobody->GetChangeCount(), 0);
    // SQLite's last insert rowid belongs to the connection and would still be 17 here, so the
    // statement has to answer 0 for anything but an insert.
    EXPECT_EQ(nobody->GetInsertId(), 0);
    nobody->Close();
    auto some = Make("UPDATE item SET signed=3 WHERE id=?", 1, 0);
    some->mRec.mId.Set(17);
    ASSERT_TRUE(some->Create(mC.Get()));
    EXPECT_TRUE(some->Execute());
    EXPECT_EQ(some->GetChangeCount(), 1);
    some->Close();

    auto pragma = Make("PRAGMA user_version=3", 0, 0);
    ASSERT_TRUE(pragma->Create(mC.Get()));
    EXPECT_EQ(pragma->GetKind(), cDBStatementSQLite::kKindOther);
    EXPECT_TRUE(pragma->Execute());
    pragma->Close();
    // Leading blanks and mixed case must not hide the statement's kind.
    auto mixed = Make("  SeLeCt id FROM item", 0, 1);
    ASSERT_TRUE(mixed->Create(mC.Get()));
    EXPECT_TRUE(mixed->IsSelect());
    mixed->Close();
}

TEST_F(StatementTest, CountMismatchesRaiseAssertionsButRun) {
    cZKAssertCapture asserts;
    // Three placeholders declared, two bound: the third runs as NULL.
    auto q = Make("INSERT INTO item(id,count,nick) VALUES(?,?,?)", 2, 0, 3);
    q->mRec.mId.Set(5);
    q->mRec.mCount.Set(6);
    ASSERT_TRUE(q->Create(mC.Get()));
    EXPECT_TRUE(asserts.Saw("mInputCount == mInputBindIndex"));
    EXPECT_TRUE(q->Execute());
    q->Close();
    EXPECT_EQ(Select("SELECT quote(nick) FROM item WHERE id=5"), "NULL");

    // The text has three columns and two are declared and bound. The mismatch raises an assertion,
    // but Create still succeeds.
    auto s = Make("SELECT id,count,signed FROM item", 0, 2);
    EXPECT_TRUE(s->Create(mC.Get()));
    EXPECT_TRUE(asserts.Saw("mOutputCount == cols"));
    s->Close();
}

TEST_F(StatementTest, FailuresAreReportedAndKeptApartFromTheEnd) {
    cZKAssertCapture asserts;
    // SQLite looks up tables while preparing, so a missing one already fails in Create.
    auto bad = Make("SELECT id FROM no_such_table", 0, 1);
    EXPECT_FALSE(bad->Create(mC.Get()));
    EXPECT_NE(bad->GetErrorCode(), 0);
    EXPECT_TRUE(LogContains("failed"));
    EXPECT_TRUE(LogContains("no such table: no_such_table"));
    EXPECT_TRUE(bad->Close());

    // An error while stepping is not the end of the rows.
    auto overflow = Make("SELECT abs(-9223372036854775808)", 0, 1);
    ASSERT_TRUE(overflow->Create(mC.Get()));
    ASSERT_TRUE(overflow->Execute());
    EXPECT_FALSE(overflow->Fetch());
    EXPECT_FALSE(overflow->IsEndOfRows());
    EXPECT_NE(overflow->GetErrorCode(), 0);
    overflow->Close();

    // A '%' in SQLite's message is logged once.
    ClearLines();
    // The table name puts a percent sign into SQLite's error message, which must reach the log as
    // plain text and not be expanded or doubled by formatting.
    auto percent = Make("SELECT id FROM \"50%\"", 0, 1);
    EXPECT_FALSE(percent->Create(mC.Get()));
    EXPECT_TRUE(LogContains("no such table: 50%"));
    EXPECT_FALSE(LogContains("50%%"));
    percent->Close();

    // More binders than placeholders: SQLite refuses, and the statement does not run.
    auto extra = Make("INSERT INTO item(id) VALUES(?)", 2, 0);
    extra->mRec.mId.Set(8);
    EXPECT_FALSE(extra->Create(mC.Get()));
    EXPECT_TRUE(asserts.Saw("failed to bind field"));
    // After a failed Create, Execute must refuse; otherwise row 8 would be inserted with the one
    // value that did bind.
    EXPECT_FALSE(extra->Execute());
    extra->Close();
    EXPECT_EQ(Select("SELECT count(*) FROM item WHERE id=8"), "0");
}

TEST_F(StatementTest, OverlongStoredTextIsRefusedAndTheRowKept) {
    auto q = NoteOfRow(1, "stored note");
    ASSERT_NE(q.Get(), nullptr);
    // This text is 17 bytes long, one more than mNote holds.
    q->mRec.mNote = "seventeen bytes!!";
    EXPECT_TRUE(q->mRec.mNote.IsOverflow());
    EXPECT_FALSE(q->Create(mC.Get()));
    EXPECT_FALSE(q->Execute());
    q->Close();
    EXPECT_TRUE(LogContains("text for column note is longer than it holds (16 bytes)"));
    // The log names the column and its limit but must not repeat the text itself.
    EXPECT_FALSE(LogContains("seventeen"));
    EXPECT_EQ(Select("SELECT note FROM item WHERE id=1"), "stored note");

    // A peer's value keeps the empty value (or is cut at a character boundary on request).
    cItem peer;
    peer.mId.Set(2);
    // Also too long, but mNick does not refuse: it becomes empty and NULL, and the insert goes
    // through with empty text.
    peer.mNick = "far too long nick";
    EXPECT_TRUE(peer.mNick.IsNull());
    ASSERT_TRUE(Insert(peer));
    EXPECT_EQ(Select("SELECT quote(nick) FROM item WHERE id=2"), "''");
}

TEST_F(StatementTest, AStatementCreatedAgainRunsWithTheNewValuesWithoutASecondPrepare) {
    for (uint32 id : {1u, 2u, 3u}) {
        cItem r;
        r.mId.Set(id);
        r.mCount.Set(id * 10);
        ASSERT_TRUE(Insert(r));
    }
    auto q = Make("SELECT id,count FROM item where id=?", 1, 2);
    // Called with a null statement, sqlite3_next_stmt returns the first one on the connection. The
    // inserts have closed theirs, so this is q's, and the same pointer on later rounds shows that
    // it was kept.
    sqlite3_stmt* first = nullptr;
    for (uint32 id : {2u, 3u, 1u}) {
        SCOPED_TRACE(id);
        q->mRec.mId.Set(id);
        ASSERT_TRUE(q->Create(mC.Get()));
        if (first == nullptr) first = sqlite3_next_stmt(mC->GetHandle(), nullptr);
        EXPECT_EQ(sqlite3_next_stmt(mC->GetHandle(), nullptr), first) << "prepared once";
        ASSERT_TRUE(q->Execute());
        ASSERT_TRUE(q->Fetch());
        EXPECT_EQ(q->mRow.mCount.Get(), id * 10);
        // Ended before its rows ran out: the next run starts over.
        EXPECT_TRUE(q->Rewind());
    }

    // A table rebuilt under the kept statement: SQLite prepares it again as it runs.
    ASSERT_TRUE(Run("ALTER TABLE item RENAME TO item_away"));
    q->mRec.mId.Set(2);
    // Create succeeds because the text is unchanged and the kept statement is used again. The
    // missing table shows up in Fetch, when SQLite prepares it anew against the changed schema.
    EXPECT_TRUE(q->Create(mC.Get()));
    EXPECT_TRUE(q->Execute());
    EXPECT_FALSE(q->Fetch());
    EXPECT_FALSE(q->IsEndOfRows()) << "an error, not the end of the rows";
    // Clears the failed run, so the same statement works again once the table has its old name
    // back.
    q->Rewind();
    ASSERT_TRUE(Run("ALTER TABLE item_away RENAME TO item"));
    ASSERT_TRUE(q->Create(mC.Get()));
    ASSERT_TRUE(q->Execute());
    ASSERT_TRUE(q->Fetch());
    EXPECT_EQ(q->mRow.mCount.Get(), 20u);
    q->Close();
}

TEST_F(StatementTest, AKeptStatementWithAnotherTextOrARefusedValueIsNotRunAsBefore) {
    auto q = NoteOfRow(1, "kept");
    ASSERT_NE(q.Get(), nullptr);
    q->mRec.mNote = "first";
    ASSERT_TRUE(q->Create(mC.Get()));
    ASSERT_TRUE(q->Execute());
    EXPECT_EQ(q->GetChangeCount(), 1);

    // A value the column cannot hold: the statement does not run with the last run's value.
    q->mRec.mNote = "seventeen bytes!!";
    // The kept statement still holds "first" from its last run, so a Create that fails must also
    // block Execute, or that old value would be written again.
    EXPECT_FALSE(q->Create(mC.Get()));
    EXPECT_FALSE(q->Execute());
    EXPECT_EQ(Select("SELECT note FROM item WHERE id=1"), "first");

    // Another text is prepared as such.
    q->mText = "UPDATE item SET nick=? WHERE id=?";
    // The note binder now feeds the nick column, since binding goes by position. A fitting text
    // also lifts the earlier refusal.
    q->mRec.mNote = "nick";
    ASSERT_TRUE(q->Create(mC.Get()));
    ASSERT_TRUE(q->Execute());
    EXPECT_EQ(Select("SELECT note||','||nick FROM item WHERE id=1"), "first,nick");
    q->Close();
}

TEST_F(StatementTest, InsertsAndDeletesCountTheirRowsAndAnInsertOfNoRowHasNoId) {
    cItem r;
    r.mId.Set(5);
    ASSERT_TRUE(Insert(r));
    // The cases run in order and build on each other, each with 9 bound: the first inserts nothing
    // because row 5 exists, the second adds row 9, the third deletes it, and the fourth finds it
    // gone.
    const struct {
        const char* mSql;
        int32 mChanged;
        int64 mId;
    } cases[] = {
        {"INSERT INTO item(id) SELECT ? WHERE NOT EXISTS (SELECT 1 FROM item WHERE id=5)", 0, 0},
        {"INSERT INTO item(id) SELECT ? WHERE EXISTS (SELECT 1 FROM item WHERE id=5)", 1, 9},
        {"DELETE FROM item WHERE id=?", 1, 0},
        {"DELETE FROM item WHERE id=?", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mSql);
        auto q = Make(c.mSql, 1, 0);
        q->mRec.mId.Set(9);
        ASSERT_TRUE(q->Create(mC.Get()));
        ASSERT_TRUE(q->Execute());
        EXPECT_EQ(q->GetChangeCount(), c.mChanged);
        // The connection's last insert rowid is 5 in the first case and 9 in the two deletes, yet
        // 0 is expected there: the id counts just for a statement that inserted a row itself.
        EXPECT_EQ(q->GetInsertId(), c.mId);
        q->Close();
    }
}

TEST_F(StatementTest, ADestroyedStatementIsFinalised) {
    {
        // Held in an inner block and never closed, so dropping the last reference is what has to
        // finalise the SQLite statement.
        auto q = Make("SELECT id FROM item", 0, 1);
        ASSERT_TRUE(q->Create(mC.Get()));
        ASSERT_TRUE(q->Execute());
        EXPECT_NE(sqlite3_next_stmt(mC->GetHandle(), nullptr), nullptr);
    }
    // A statement left over here would keep SQLite from closing the connection cleanly.
    EXPECT_EQ(sqlite3_next_stmt(mC->GetHandle(), nullptr), nullptr);
}

TEST_F(StatementTest, NamedQueriesAreMadeByTheConnection) {
    // The connection stores a function that makes a new query, and CreateQuery finds it by its
    // key.
    ASSERT_TRUE(mC->RegisterQuery(cAssetKey("cDBQueryAny_Item"), [] {
        return static_cast<cIDBQuery*>(new ZK_NEW(kMemDatabase, "cDBQueryAny_Item")
                                           cDBQueryAny_Item("SELECT count(*) FROM item", 0, 1));
    }));
    cIDBQuery* q = nullptr;
    ASSERT_TRUE(mC->CreateQuery(cAssetKey("cDBQueryAny_Item"), &q));
    EXPECT_STREQ(q->GetName().GetKeyName(), "cDBQueryAny_Item");
    EXPECT_TRUE(q->Create(mC.Get()));
    EXPECT_TRUE(mC->CloseQuery(q));
    // CloseQuery ends the statement but leaves the caller's reference in place, so the raw pointer
    // has to be released separately.
    q->Release();
    EXPECT_FALSE(mC->CreateQuery(cAssetKey("unknown"), &q));
}

}  // namespace
