// The timer table and its statements against real SQLite files.
#include "timer_test_support.h"

namespace {

// Runs the timer record class against real SQLite files: creating and rebuilding its table,
// saving, loading and deleting rows, walking them by trigger or filter, and turning a record into
// JSON. The fixture's tests call Open before adding rows, because the records reach their database
// through the service it offers. Walks load each row into one cursor record and then call a row
// function, whose result decides whether to go on. The last test needs no database and checks a
// record in memory. The constant below must match the class's create text character for character,
// version mark included.
const char* const kCreate =
    "CREATE TABLE if not exists qxtimer_timer/*ver0003*/(id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR (16) "
    "NOT NULL, timertype INTEGER, isenabled INTEGER, period INTEGER, msgrunning VARCHAR (256), msgstopped VARCHAR "
    "(256), x INTEGER, y INTEGER, fontfamily VARCHAR (32), fontsize INTEGER, fillstyle VARCHAR (12), strokestyle "
    "VARCHAR (12), strokewidth INTEGER, trigger INTEGER, onexpirycommandid INTEGER DEFAULT 0, triggerparam VARCHAR "
    "(128), FOREIGN KEY (onexpirycommandid) REFERENCES qxcmds_cmd (id) ON UPDATE CASCADE ON DELETE SET DEFAULT)";

// The columns of every version but the last, as an earlier release wrote them.
const char* const kOldColumns =
    "(id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR (16) NOT NULL, timertype INTEGER, isenabled INTEGER, period "
    "INTEGER, msgrunning VARCHAR (256), msgstopped VARCHAR (256), x INTEGER, y INTEGER, fontfamily VARCHAR (32), "
    "fontsize INTEGER, fillstyle VARCHAR (12), strokestyle VARCHAR (12), strokewidth INTEGER, trigger INTEGER, "
    "onexpirycommandid INTEGER DEFAULT 0";

class TimerTable : public qxtest::TableTestBase {
protected:
    // Not part of SetUp, because the upgrade test must put an old table into the file first. A
    // failed ASSERT here leaves only Open; the calling test carries on.
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXTimer_Timer::CreateTable(mC.Get()));
    }
    // Saves a countdown of period 10 and returns the id that Save stored in the record. A null
    // param leaves the trigger parameter unset.
    uint32 Add(const char* name, uint32 trigger = 0, const char* param = nullptr) {
        cQXTimer_Timer t;
        t.mName.Set(name);
        t.mTimerType.Set(2);
        t.mPeriod.Set(10);
        t.mTrigger.Set(trigger);
        if (param != nullptr) t.mTriggerParam.Set(param);
        EXPECT_TRUE(t.Save());
        return t.mId.Get();
    }
    // The names of the rows a walk delivers, joined by '|'.
    template <class Walk>
    std::string Names(Walk walk) {
        std::string names;
        cQXTimer_Timer cursor;
        // The walk overwrites the same cursor for each row, so the name is copied out at once.
        // Returning true asks for the next row.
        walk(cursor, [&] {
            names += (names.empty() ? "" : "|") + std::string(cursor.mName.c_str());
            return true;
        });
        return names;
    }
};

TEST_F(TimerTable, IsCreatedWithItsDefinitionAndLeftAloneAtTheNextStart) {
    EXPECT_EQ(std::string(cQXTimer_Timer::GetCreateText().GetString()), kCreate);
    Open();
    Add("a");
    // The root page is where SQLite keeps the table's b-tree. Copying the rows into a new table
    // beside the old one would give it another page, so an unchanged number shows the table was
    // left in place.
    const std::string root = Select("SELECT rootpage AS v FROM sqlite_master WHERE name='qxtimer_timer'");
    ASSERT_TRUE(cQXTimer_Timer::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT rootpage AS v FROM sqlite_master WHERE name='qxtimer_timer'"), root) << "not rebuilt";
    EXPECT_EQ(Select("SELECT name AS v FROM qxtimer_timer"), "a");
}

// Earlier definitions are rebuilt with their rows; version 1 had no trigger parameter.
struct cOldTable {
    // Goes straight after the table name in the old CREATE statement; empty gives a definition
    // without a version mark.
    const char* tag;
    bool hasParam;
    // The expected parameters in id order, joined by '|'; three rows without one read "||".
    const char* params;
};

class TimerTableUpgrade : public TimerTable, public ::testing::WithParamInterface<cOldTable> {};

TEST_P(TimerTableUpgrade, IsRebuiltKeepingItsRows) {
    const cOldTable& c = GetParam();
    // kOldColumns leaves its parenthesis open, so this either adds the parameter column or just
    // closes the list.
    std::string sql = std::string("CREATE TABLE qxtimer_timer") + c.tag + kOldColumns +
                      (c.hasParam ? ", triggerparam VARCHAR (128))" : ")") + ";";
    // With a parameter, the second row becomes ('n2', 2, 20, 4, 's2').
    for (int i = 1; i <= 3; ++i)
        sql += "INSERT INTO qxtimer_timer (name, timertype, period, trigger" +
               std::string(c.hasParam ? ", triggerparam" : "") + ") VALUES ('n" + std::to_string(i) + "', 2, " +
               std::to_string(i * 10) + ", 4" + (c.hasParam ? ", 's" + std::to_string(i) + "'" : "") + ");";
    // Has to run before Open, so that CreateTable meets the old table.
    ASSERT_TRUE(ExecOnFile(sql));
    Open();
    // SQLite keeps the CREATE text with its comments in sqlite_master, which is why the version
    // mark can be read back.
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxtimer_timer'").find("/*ver0003*/"),
              std::string::npos);
    EXPECT_EQ(Select("SELECT id || ':' || name || ':' || period AS v FROM qxtimer_timer ORDER BY id"),
              "1:n1:10|2:n2:20|3:n3:30");
    EXPECT_EQ(Select("SELECT ifnull(triggerparam, '') AS v FROM qxtimer_timer ORDER BY id"), c.params);
}

INSTANTIATE_TEST_SUITE_P(Versions, TimerTableUpgrade,
                         ::testing::Values(cOldTable{"/*ver0001*/", false, "||"}, cOldTable{"/*ver0002*/", true, "s1|s2|s3"},
                                           cOldTable{"", true, "s1|s2|s3"}));

TEST_F(TimerTable, RecordsAreInsertedUpdatedLoadedAndDeleted) {
    Open();
    cQXTimer_Timer fresh;
    Json::Value form;
    fresh.ToJson(form);
    EXPECT_EQ(form["id"].asUInt(), 0u);
    EXPECT_EQ(form["name"].asString(), "");
    // As many members as kCreate has columns, though some are named differently: x becomes xPos,
    // timertype becomes timerTypeId.
    EXPECT_EQ(form.size(), 17u);

    cQXTimer_Timer t;
    t.mName.Set("0123456789abcdef");  // 16 bytes: kept whole
    t.mTimerType.Set(3);
    t.mPeriod.Set(60);
    t.mX.Set(5);
    t.mY.Set(6);
    t.mTriggerParam.Set("Intro");
    t.mOnExpiryCommandId.Set(9);
    ASSERT_TRUE(t.Save());
    const uint32 id = t.mId.Get();
    EXPECT_NE(id, 0u);
    t.mPeriod.Set(61);
    ASSERT_TRUE(t.Save());
    EXPECT_EQ(t.mId.Get(), id) << "the second save updates";

    cQXTimer_Timer back;
    ASSERT_TRUE(back.SelectById(id));
    Json::Value json;
    back.ToJson(json);
    EXPECT_EQ(json["name"].asString(), "0123456789abcdef");
    EXPECT_EQ(json["period"].asUInt(), 61u);
    EXPECT_EQ(json["xPos"].asUInt(), 5u);
    EXPECT_EQ(json["yPos"].asUInt(), 6u);
    EXPECT_EQ(json["triggerparam"].asString(), "Intro");
    EXPECT_EQ(json["onexpirycommandid"].asUInt(), 9u);
    EXPECT_EQ(json["timerTypeId"].asUInt(), 3u);

    cQXTimer_Timer missing;
    missing.mPeriod.Set(77);
    // A failed load does not blank the record: the old period stays beside the new id, so callers
    // must check the result before using the fields.
    EXPECT_FALSE(missing.SelectById(id + 50));
    EXPECT_EQ(missing.mId.Get(), id + 50) << "keeps the asked id";
    EXPECT_EQ(missing.mPeriod.Get(), 77u);
    EXPECT_FALSE(missing.SelectById(0));

    // A text over the column's 16 bytes is not cut to fit: the field ends up empty and the record
    // reports the overflow.
    cQXTimer_Timer longName;
    longName.mName.Set("0123456789abcdefg");  // 17 bytes
    EXPECT_TRUE(longName.HasOverflow());
    EXPECT_EQ(std::string(longName.mName.c_str()), "");

    EXPECT_TRUE(cQXTimer_Timer::DeleteById(id));
    EXPECT_TRUE(cQXTimer_Timer::DeleteById(id)) << "a missing id still ran";
    EXPECT_FALSE(cQXTimer_Timer::DeleteById(0));
    EXPECT_EQ(cQXTimer_Timer::Count(), 0u);
}

TEST_F(TimerTable, NamesTriggersAndParametersSelectTheirRows) {
    Open();
    Add("Intro");
    const uint32 lower = Add("intro");
    Add("a", 4, "Intro");
    Add("b", 4, "Outro");
    Add("c", 4);
    // A table rebuilt from version 1 holds no scene at all.
    ASSERT_TRUE(Exec("UPDATE qxtimer_timer SET triggerparam=NULL WHERE name='c'"));
    Add("d", 3);

    cQXTimer_Timer t;
    ASSERT_TRUE(t.SelectByName(cZKString("intro")));
    EXPECT_EQ(t.mId.Get(), lower) << "case-sensitive";
    EXPECT_FALSE(t.SelectByName(cZKString("INTRO")));
    EXPECT_FALSE(t.SelectByName(cZKString("")));

    EXPECT_EQ(Names([](cQXTimer_Timer& c, auto row) { c.SelectAllByTrigger(4, row); }), "a|b|c");
    EXPECT_EQ(Names([](cQXTimer_Timer& c, auto row) { c.SelectAllByTrigger(3, row); }), "d");
    // "Intro" and "intro" were saved with trigger 0, yet asking for trigger 0 delivers nothing.
    EXPECT_EQ(Names([](cQXTimer_Timer& c, auto row) { c.SelectAllByTrigger(0, row); }), "");
    EXPECT_EQ(Names([](cQXTimer_Timer& c, auto row) { c.SelectAllByTriggerParam(4, cZKString("Intro"), false, row); }),
              "a");
    // The flag turns "this scene" into "any other scene". In SQL a comparison with NULL is not
    // true either way, so row c drops out of both walks.
    EXPECT_EQ(Names([](cQXTimer_Timer& c, auto row) { c.SelectAllByTriggerParam(4, cZKString("Intro"), true, row); }),
              "b") << "a NULL scene matches neither";

    // The walk stops when the row function says so.
    int rows = 0;
    // The first row makes rows 1, and 1 < 1 is false, so the walk ends there. Stopping early still
    // counts as success.
    EXPECT_TRUE(t.SelectAllByTrigger(4, [&] { return ++rows < 1; }));
    EXPECT_EQ(rows, 1);
}

TEST_F(TimerTable, TheGridCountsEveryRowWhateverItsFilter) {
    Open();
    cQXTimer_Timer t;
    // False here means that no row was delivered, not that the statement failed; the filtered walk
    // below returns it too.
    EXPECT_FALSE(t.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(t.mCount, 0u);
    for (const char* name : {"a", "b", "c"}) Add(name);
    tAutoRefCount<cIConfig> form(cConfig::Create());
    form->SetString(cAssetKey::FromText("_search"), "true");
    // "bw" is the grid's "begins with"; none of a, b and c begins with zz.
    form->SetString(cAssetKey::FromText("filters"), R"({"groupOp":"AND","rules":[{"field":"name","op":"bw","data":"zz"}]})");
    cDBPredicate none(*form, {"name"});
    int rows = 0;
    EXPECT_FALSE(t.SelectAll(none, [&] { return ++rows > 0; }));
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(t.mCount, 3u) << "the count ignores the filter";
    EXPECT_EQ(cQXTimer_Timer::Count(), 3u);
}

TEST(TimerRecord, TypeNamesCellsAndOverlayMessages) {
    // Type 7 stands for a number outside the known types, which falls back to "None" just as 0
    // does.
    for (const auto& [type, name] : std::vector<std::pair<uint32, const char*>>{
             {0, "None"}, {1, "Stopwatch"}, {2, "Countdown"}, {3, "Periodic"}, {4, "Step"}, {7, "None"}})
        EXPECT_STREQ(cQXTimer_Timer::GetTypeName(type), name) << type;

    cQXTimer_Timer t;
    t.mId.Set(4);
    t.mName.Set("a<b");
    t.mTimerType.Set(4);
    t.mPeriod.Set(7);
    Json::Value cells(Json::arrayValue);
    t.ToJsonCells(cells);
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[1].asString(), "&#x2718;") << "disabled";
    // The name is escaped for HTML, since the cells carry markup such as the cross above.
    EXPECT_EQ(cells[2].asString(), "a&lt;b");
    EXPECT_EQ(cells[3].asString(), "Step");
    EXPECT_EQ(cells[4].asUInt(), 7u);

    Json::Value message(Json::objectValue);
    EXPECT_FALSE(t.ToOverlayJson(message)) << "nothing to show";
    t.mDirty = true;
    t.mDisplay = "7 hugs";
    ASSERT_TRUE(t.ToOverlayJson(message));
    EXPECT_EQ(message["duration"].asInt(), 0) << "a step timer";
    EXPECT_EQ(message["txt"]["text"].asString(), "7 hugs");
    EXPECT_FALSE(message["txt"]["fromCenter"].asBool());
    t.mTimerType.Set(2);
    // The dirty flag is not set again before this call, so building a message does not clear what
    // the next one needs. Only the type changed, and the duration went from 0 to 1999 with the
    // period still 7.
    ASSERT_TRUE(t.ToOverlayJson(message));
    EXPECT_EQ(message["duration"].asUInt(), 1999u);
    EXPECT_EQ(message["id"].asUInt(), 4u);
}

}  // namespace
