// The game-category cache: save, list and the connectors' lookups by id and by title.
#include "qxplaying_model.h"

#include <string>

#include "qxplaying_queries.h"
#include "qxtables_test_support.h"
#include "zkassert_capture.h"

namespace {

// Exercises the cached category rows of cQXPlaying against a database table. Open starts the
// service and creates the table on connection mC, Add fills it through Save, and the tests then
// compare lookups with the raw SQL contents. The older-table test builds its table before Open, so
// that CreateTable meets an existing one. Log lines and captured asserts show that failures are
// reported.
class PlayingTest : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXPlaying::CreateTable(mC.Get()));
    }
    uint32 Add(const char* id, const char* title) {
        cQXPlaying p;
        p.mTwitchId.Set(id);
        p.mTwitchTitle.Set(title);
        p.mTwitchBoxArt.Set("https://example.invalid/box.jpg");
        p.mIgdbId.Set("1");
        EXPECT_TRUE(p.Save());
        return p.mId.Get();
    }
    // Joins the titles in the order they arrive, with a bar after each, so "" means that no row
    // reached the function.
    std::string Titles(const char* text, uint32 rows) {
        cQXPlaying p;
        std::string seen;
        p.SelectByTitle(cZKString(text), rows, [&] {
            seen += p.mTwitchTitle.c_str();
            seen += "|";
            return true;
        });
        return seen;
    }
};

TEST_F(PlayingTest, SaveInsertsThenUpdates) {
    Open();
    cQXPlaying p;
    p.mTwitchId.Set("509658");
    p.mTwitchTitle.Set("Just Chatting");
    ASSERT_TRUE(p.Save());
    const uint32 id = p.mId.Get();
    EXPECT_NE(id, 0u);
    p.mIgdbId.Set("42");
    ASSERT_TRUE(p.Save());
    // One NULL operand would make the whole SQL concatenation NULL, so this match also proves that
    // the box art, never set, was stored as empty text. The unchanged id shows that the second
    // Save updated the row.
    EXPECT_EQ(Select("SELECT id||twitchid||twitchtitle||twitchboxart||igdbid AS v FROM qxplaying"),
              std::to_string(id) + "509658Just Chatting42");

    // A title from the service that does not fit is refused, not stored as empty text.
    cQXPlaying longTitle;
    longTitle.mTwitchId.Set("1");
    longTitle.mTwitchTitle.Set(std::string(257, 't').c_str());
    ClearLines();
    EXPECT_FALSE(longTitle.Save());
    EXPECT_TRUE(LogContains("longer than its column holds"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxplaying"), "1");

    // The row is gone: reported, not silently lost.
    ASSERT_TRUE(Exec("DELETE FROM qxplaying"));
    EXPECT_FALSE(p.Save());
    EXPECT_TRUE(LogContains("no category row has this id"));

    cZKAssertCapture asserts;
    // Runs the update query directly without giving it an id, so the query's own check has to
    // catch that.
    tAutoRefCount<cDBQueryUpdate_QXPlaying> update(new ZK_NEW(kMemDatabase, "test") cDBQueryUpdate_QXPlaying());
    update->Run(mC.Get());
    update->Close();
    EXPECT_TRUE(asserts.Saw("Attempt to update qxplaying with invalid index id"));
}

TEST_F(PlayingTest, SelectAllCountsTheTableAndStopsWithoutAFunction) {
    Open();
    cQXPlaying p;
    EXPECT_FALSE(p.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(p.mRecordCount, 0u);
    Add("1", "Alpha");
    Add("2", "Beta");
    Add("3", "Gamma");
    // Descending order puts Gamma first, and without a function the reading stops on that row, so
    // the model keeps it while mRecordCount still reports all three rows.
    ASSERT_TRUE(p.SelectAll(cDBPredicate(cZKString("twitchtitle"), cZKString("desc"), 0, 10), nullptr));
    EXPECT_EQ(p.mTwitchTitle.Get(), "Gamma");
    EXPECT_EQ(p.mRecordCount, 3u);
    int rows = 0;
    ASSERT_TRUE(p.SelectAll(cDBPredicate(), [&] { return ++rows < 10; }));
    EXPECT_EQ(rows, 3);
}

TEST_F(PlayingTest, LookupByTwitchIdBindsTheId) {
    Open();
    const uint32 id = Add("33214", "Fortnite");
    // Spliced into quoted SQL text, this id would turn the condition into one that is true for
    // every row.
    Add("x' OR '1'='1", "Odd");
    cQXPlaying p;
    ASSERT_TRUE(p.SelectByTwitchId(cZKString("33214")));
    EXPECT_EQ(p.mId.Get(), id);
    EXPECT_EQ(p.mTwitchTitle.Get(), "Fortnite");
    cQXPlaying q;
    EXPECT_FALSE(q.SelectByTwitchId(cZKString("99999")));
    EXPECT_FALSE(q.SelectByTwitchId(cZKString("1 OR 1=1")));
    EXPECT_FALSE(q.SelectByTwitchId(cZKString("")));
    EXPECT_TRUE(q.mId.IsNull());  // not cached: the connector inserts it
    ASSERT_TRUE(q.SelectByTwitchId(cZKString("x' OR '1'='1")));
    EXPECT_EQ(q.mTwitchTitle.Get(), "Odd");
}

TEST_F(PlayingTest, TitleSearchMatchesPercentAndUnderscoreLiterally) {
    Open();
    Add("1", "100% Orange Juice");
    Add("2", "1000 Orange Trees");
    Add("3", "Snake_Pass");
    Add("4", "SnakeXPass");
    Add("5", "Back\\Slash");
    Add("6", "orange hat");
    // As a LIKE wildcard the percent sign would also match "1000 Orange Trees", and the underscore
    // below would match the X in "SnakeXPass".
    EXPECT_EQ(Titles("100%", 10), "100% Orange Juice|");
    EXPECT_EQ(Titles("e_P", 10), "Snake_Pass|");
    EXPECT_EQ(Titles("k\\S", 10), "Back\\Slash|");
    EXPECT_EQ(Titles("ORANGE", 10), "100% Orange Juice|1000 Orange Trees|orange hat|");
    EXPECT_EQ(Titles("orange", 2), "100% Orange Juice|1000 Orange Trees|");
    EXPECT_EQ(Titles("' OR 1=1 --", 10), "");
    // Empty text finds nothing, although a pattern of bare wildcards would match all six rows.
    EXPECT_EQ(Titles("", 10), "");
}

TEST_F(PlayingTest, AnOlderTableIsLeftAsItIs) {
    ASSERT_TRUE(
        ExecOnFile("CREATE TABLE qxplaying(id INTEGER PRIMARY KEY AUTOINCREMENT, twitchid VARCHAR(64), "
                   "twitchtitle VARCHAR(256), twitchboxart VARCHAR(256), igdbid VARCHAR(64), extra TEXT)"));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxplaying(twitchid,twitchtitle,extra) VALUES('7','Kept','x')"));
    Open();
    EXPECT_FALSE(LogContains("db::UpdateTable(qxplaying)"));
    EXPECT_EQ(Select("SELECT twitchtitle||extra AS v FROM qxplaying"), "Keptx");
    cQXPlaying p;
    // This row was inserted without box art or igdbid, so the lookup also has to cope with NULL
    // columns.
    ASSERT_TRUE(p.SelectByTwitchId(cZKString("7")));
}

}  // namespace
