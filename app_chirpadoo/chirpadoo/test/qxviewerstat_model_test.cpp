// The channel's event log and the streamer-name table.
#include "qxviewerstat_model.h"

#include <string>
#include <vector>

#include "qxtables_test_support.h"
#include "qxviewerstat_queries.h"
#include "zkassert_capture.h"

namespace {

// Opening is left to each test and not done in SetUp, because some tests must first put an older
// table into the database file.
class ViewerStatTest : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXViewerStat::CreateTable(mC.Get()));
    }
    // Viewer 0 and a null nick leave those fields unset, so such rows also exercise the defaults
    // that Insert fills in. Returns the new row's id.
    uint32 Add(const char* service, uint32 type, uint64 ts, uint32 value = 1, uint32 viewer = 0,
               const char* nick = nullptr) {
        cQXViewerStat s;
        s.mService.Set(service);
        s.mType.Set(type);
        s.mTs.Set(ts);
        s.mValue.Set(value);
        if (viewer != 0) s.mQXViewerId.Set(viewer);
        if (nick != nullptr) s.mQXViewerNick.Set(nick);
        EXPECT_TRUE(s.Insert());
        return s.mId.Get();
    }
};

// Insert fills in the id, and a record that has one is refused the next time. That keeps the log
// append-only.
TEST_F(ViewerStatTest, RowsAreInsertedOnceAndNeverUpdated) {
    Open();
    cQXViewerStat s;
    s.mTs.Set(1700000000ull);
    s.mService.Set("twitch");
    s.mType.Set(2);
    s.mValue.Set(1);
    s.mQXViewerId.Set(12);
    s.mQXViewerNick.Set("Rae");
    ASSERT_TRUE(s.Insert());
    EXPECT_FALSE(s.mId.IsNull());

    // Must exist before the refused Insert so that it catches the assertion raised there.
    cZKAssertCapture asserts;
    // Changed so that an overwrite would show: the stored row must still hold the value 1.
    s.mValue.Set(0);
    EXPECT_FALSE(s.Insert());
    EXPECT_TRUE(asserts.Saw("permission denied: Cannot update qxviewerstat record"));
    EXPECT_EQ(Select("SELECT id||','||ts||','||service||','||type||','||value||','||qxviewerid||','||qxviewernick AS v "
                     "FROM qxviewerstat"),
              std::to_string(s.mId.Get()) + ",1700000000,twitch,2,1,12,Rae");

    // Fields left NULL are written as 0 and empty text.
    cQXViewerStat bare;
    bare.mService.Set("youtube");
    ASSERT_TRUE(bare.Insert());
    // quote() turns empty text into '' and NULL into the word NULL, so the result tells the two
    // apart. The four zeros are the time, type, value and viewer id.
    EXPECT_EQ(Select("SELECT ts||type||value||qxviewerid||quote(qxviewernick) AS v FROM qxviewerstat WHERE "
                     "service='youtube'"),
              "0000''");
}

TEST_F(ViewerStatTest, SelectAllListsOneServiceAndKind) {
    Open();
    // The service and type set here are the filter. The same record then receives each row found,
    // which is why the callback below reads its fields.
    cQXViewerStat q;
    q.mService.Set("twitch");
    q.mType.Set(2);
    EXPECT_FALSE(q.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(q.mRecordCount, 0u);

    Add("twitch", 6, 100);
    Add("youtube", 2, 110);
    EXPECT_FALSE(q.SelectAll(cDBPredicate(), [] { return true; }));  // no row of that kind
    // The count covers the whole table, whatever the filter: two rows are stored and neither is
    // twitch with type 2.
    EXPECT_EQ(q.mRecordCount, 2u);

    Add("twitch", 2, 200, 1, 5, "Sue");
    Add("TWITCH", 2, 300, 0);
    Add("twitch", 2, 400);
    cDBPredicate range(cZKString("ts"), cZKString("asc"), 0, 10);
    // This text is added after the conditions on service and type, so it has to begin with AND.
    // The question marks take the values in the order they are added: 150 is the lower bound and
    // 350 the upper.
    range.mWhere = " AND ts>=? AND ts<=?";
    range.AddWhereValue(cZKString("150"));
    range.AddWhereValue(cZKString("350"));
    std::string seen;
    ASSERT_TRUE(q.SelectAll(range, [&] {
        seen += std::to_string(q.mTs.Get()) + ":" + std::to_string(q.mValue.Get()) + q.mQXViewerNick.c_str() + ",";
        return true;
    }));
    // The row at 400 lies outside the range. The row at 300 has no nick and must show none, not
    // the "Sue" left from the row before.
    EXPECT_EQ(seen, "200:1Sue,300:0,");  // the service compares without case
    EXPECT_EQ(q.mRecordCount, 5u);

    // A condition without its joining word does not make valid SQL.
    cQXViewerStat bad;
    // Service and type are filled in here, so the missing AND is the only reason for the failure.
    bad.mService.Set("twitch");
    bad.mType.Set(2);
    cDBPredicate noJoin;
    noJoin.mWhere = "ts>=1";
    EXPECT_FALSE(bad.SelectAll(noJoin, [] { return true; }));
}

// Buckets take their bounds inclusively: a row on a boundary counts in both neighbours; rows of
// other services or kinds, and rows beyond the last bucket, count nowhere.
TEST_F(ViewerStatTest, SumBucketsCountsBoundaryRowsInBothNeighbours) {
    Open();
    Add("twitch", 6, 0, 1);
    Add("twitch", 6, 10, 2);
    Add("twitch", 6, 25, 4);
    Add("twitch", 6, 60, 8);
    Add("twitch", 6, 100, 16);
    Add("twitch", 6, 101, 32);
    Add("twitch", 7, 10, 64);
    Add("youtube", 6, 10, 128);
    // Each value fits in 32 unsigned bits, but the two together do not, so the sums need 64 bits.
    Add("twitch", 6, 80, 4000000000u);
    Add("twitch", 6, 90, 4000000000u);
    cQXViewerStat filter;
    filter.mService.Set("twitch");
    filter.mType.Set(6);
    std::vector<int64> sums;
    // Four buckets of width 25 from 0: 0-25, 25-50, 50-75 and 75-100. The row at 25 adds its 4 to
    // the first two, the row at 100 still belongs to the last, and the row at 101 is outside.
    ASSERT_TRUE(filter.SumBuckets(0, 25, 4, sums));
    EXPECT_EQ(sums, (std::vector<int64>{1 + 2 + 4, 4, 8, 8000000000ll + 16}));
    // A range that begins past every stored time holds nothing.
    ASSERT_TRUE(filter.SumBuckets(~0ull - 10, 1, 3, sums));
    EXPECT_EQ(sums, (std::vector<int64>{0, 0, 0}));
    // One bucket as wide as the whole time line.
    ASSERT_TRUE(filter.SumBuckets(0, ~0ull, 1, sums));
    EXPECT_EQ(sums, (std::vector<int64>{8000000000ll + 63}));
}

TEST_F(ViewerStatTest, AVersion1TableIsRebuiltWithItsRows) {
    // The old table has to be in the file before Open, since CreateTable is what finds and
    // rebuilds it.
    ASSERT_TRUE(
        ExecOnFile("CREATE TABLE qxviewerstat(id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
                   "service VARCHAR(32) NOT NULL, type INTEGER NOT NULL, value INTEGER NOT NULL, qxviewerid "
                   "INTEGER, qxviewernick VARCHAR (64))"));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxviewerstat VALUES(4,123,'twitch',7,1,9,'Tia')"));
    Open();
    EXPECT_TRUE(LogContains("db::UpdateTable(qxviewerstat)"));
    EXPECT_EQ(Select("SELECT id||ts||service||type||value||qxviewerid||qxviewernick AS v FROM qxviewerstat"),
              "4123twitch719Tia");
    // SQLite keeps the text of CREATE TABLE with its comments, so the version mark can be read
    // back from the schema.
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxviewerstat'").find("/*ver0002*/"),
              std::string::npos);
}

TEST_F(ViewerStatTest, StreamerNamesAreUniqueWithoutCase) {
    ASSERT_TRUE(
        ExecOnFile("CREATE TABLE qxtwitch_streamer/*ver0001*/(streamerid INTEGER PRIMARY KEY, name "
                   "VARCHAR (64) NOT NULL)"));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxtwitch_streamer VALUES(3,'Ursa')"));
    OpenService();
    ASSERT_TRUE(CreateTable_qxtwitch_streamer(mC.Get()));
    EXPECT_EQ(Select("SELECT streamerid||name AS v FROM qxtwitch_streamer"), "3Ursa");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM sqlite_master WHERE name='qxtwitch_streamer_name_UIDX'"), "1");
    // Differs from the stored 'Ursa' only in letter case, so the unique index refuses it. The
    // insert after it succeeds, which shows that the table still takes new names.
    EXPECT_FALSE(Exec("INSERT INTO qxtwitch_streamer(name) VALUES('URSA')"));
    EXPECT_TRUE(Exec("INSERT INTO qxtwitch_streamer(name) VALUES('Vex')"));
    ClearLines();
    // A second call on a current table must succeed without rebuilding it.
    ASSERT_TRUE(CreateTable_qxtwitch_streamer(mC.Get()));
    EXPECT_FALSE(LogContains("db::UpdateTable(qxtwitch_streamer)"));
}

}  // namespace
