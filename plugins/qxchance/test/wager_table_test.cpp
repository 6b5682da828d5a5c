// The wager table against real SQLite files.
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxchance.h"
#include "qxchance_wager_model.h"

namespace {

class WagerTable : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXChance_Wager::CreateTable(mC.Get()));
    }
    uint32 Add(const char* name, bool enabled = true) {
        cQXChance_Wager w;
        w.mIsEnabled.Set(enabled);
        w.mName.Set(name);
        w.mType.Set(2);
        w.mTypeParam.Set(3);
        EXPECT_TRUE(w.Save()) << name;
        return w.mWagerId.Get();
    }
    void SqliteCli(const std::string& sql) {
        const std::string file = Path("cli.sql");
        std::ofstream(file) << sql;
        ASSERT_EQ(std::system(("sqlite3 '" + mDbPath + "' < '" + file + "'").c_str()), 0) << sql;
    }
};

TEST_F(WagerTable, CreateTableLeavesTheDefinitionAndRebuildsAnOlderTable) {
    SqliteCli(
        "CREATE TABLE qxchance_wager/*ver0001*/(wagerid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL, name "
        "VARCHAR(32), type INTEGER, typeparam INTEGER, currencyid INTEGER, minbet INTEGER, maxbet INTEGER, addedts "
        "DATETIME, won INTEGER, lost INTEGER, draw INTEGER, placed INTEGER, lastplacedts DATETIME);"
        "INSERT INTO qxchance_wager VALUES(9,1,'Coin Flip',1,2,5,10,100,'2021-02-03 04:05:06',1,2,3,6,NULL);");
    OpenService();
    ASSERT_TRUE(cQXChance_Wager::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxchance_wager'"),
              "CREATE TABLE qxchance_wager/*ver0002*/(  wagerid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL, name "
              "VARCHAR (32) COLLATE NOCASE, type INTEGER, typeparam INTEGER, currencyid INTEGER, minbet INTEGER, maxbet "
              "INTEGER, addedts DATETIME, won INTEGER, lost INTEGER, draw INTEGER, placed INTEGER, lastplacedts "
              "DATETIME)");
    // The row came over whole; the statements leave currencyid, minbet and maxbet alone.
    EXPECT_EQ(Select("SELECT currencyid||','||minbet||','||maxbet||','||placed AS v FROM qxchance_wager"), "5,10,100,6");
    cQXChance_Wager w;
    ASSERT_TRUE(w.SelectByName(cZKString("COIN FLIP")));
    EXPECT_EQ(w.mWagerId.Get(), 9u);
    EXPECT_EQ(w.mCurrencyId.Get(), 0u);
    EXPECT_EQ(w.mMinBet.Get(), 0u);
    EXPECT_EQ(std::string(w.mAddedTs.c_str()), "2021-02-03 04:05:06");
    EXPECT_TRUE(cQXChance_Wager::CreateOutcomeTable(mC.Get()));
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name LIKE 'qxchance%' ORDER BY name"), "qxchance_wager");
}

TEST_F(WagerTable, RunnerEdgeCases) {
    Open();
    cQXChance_Wager probe;
    probe.mName.Set("kept");
    EXPECT_FALSE(probe.SelectById(0));
    EXPECT_EQ(probe.mWagerId.Get(), 0u);
    EXPECT_EQ(std::string(probe.mName.c_str()), "kept");

    // Empty table; then an empty callback leaves the count alone.
    cQXChance_Wager list;
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(list.mCount, 0u);
    for (const char* name : {"Coin Flip", "Dice", "Wheel"}) Add(name);
    list.mCount = 77;
    EXPECT_FALSE(list.SelectAll(cDBPredicate(), {}));
    EXPECT_EQ(list.mCount, 77u);
    int calls = 0;
    EXPECT_TRUE(list.SelectAll(cDBPredicate(), [&calls] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(list.mCount, 3u);

    // First save: addedts from the database clock, lastplacedts NULL; a later save writes
    // lastplacedts and leaves addedts.
    cQXChance_Wager w;
    w.mName.Set("Race");
    w.mIsEnabled.Set(true);
    w.mAddedTs.Set(1999, 1, 1, 0, 0, 0);
    ASSERT_TRUE(w.Save());
    const std::string id = std::to_string(w.mWagerId.Get());
    const std::string added = Select("SELECT addedts AS v FROM qxchance_wager WHERE wagerid=" + id);
    EXPECT_NE(added.find("20"), std::string::npos);
    EXPECT_NE(added, "1999-01-01 00:00:00");
    EXPECT_EQ(Select("SELECT quote(lastplacedts) AS v FROM qxchance_wager WHERE wagerid=" + id), "NULL");
    w.mLastPlacedTs.Set(2024, 5, 6, 7, 8, 9);
    w.mPlaced.Set(4);
    ASSERT_TRUE(w.Save());
    EXPECT_EQ(Select("SELECT addedts||','||lastplacedts||','||placed AS v FROM qxchance_wager WHERE wagerid=" + id),
              added + ",2024-05-06 07:08:09,4");

    // Names: any case; 32 bytes fit, 33 are refused and never stored empty.
    cQXChance_Wager byName;
    EXPECT_TRUE(byName.SelectByName(cZKString("rAcE")));
    EXPECT_EQ(byName.mWagerId.Get(), w.mWagerId.Get());
    const std::string name32(32, 'w'), name33(33, 'w');
    EXPECT_NE(Add(name32.c_str()), 0u);
    cQXChance_Wager tooLong;
    tooLong.mName.Set(name33.c_str());
    ClearLines();
    EXPECT_FALSE(tooLong.Save());
    EXPECT_TRUE(LogContains("longer than 32 bytes"));
    EXPECT_FALSE(tooLong.SelectByName(cZKString(name33.c_str())));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxchance_wager WHERE name IS NULL OR name=''"), "0");

    // An update of a missing row is a failure.
    cQXChance_Wager ghost;
    ghost.mWagerId.Set(999);
    ghost.mName.Set("Ghost");
    EXPECT_FALSE(ghost.Save());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxchance_wager WHERE wagerid=999"), "0");
}

TEST_F(WagerTable, TheJsonOfAMissingWager) {
    Open();
    cQXChance_Wager w;
    EXPECT_FALSE(w.SelectById(41));
    Json::Value object(Json::objectValue);
    w.ToJson(object);
    EXPECT_EQ(object["id"].asUInt(), 41u);
    EXPECT_FALSE(object["isenabled"].asBool());
    EXPECT_EQ(object["name"].asString(), "");
    EXPECT_EQ(object["addedts"].asString(), "2006-11-16 00:00:00");
    EXPECT_EQ(object["lastplacedts"].asString(), "2006-11-16 00:00:00");
    EXPECT_EQ(object.size(), 14u);
    Json::Value cells(Json::arrayValue);
    w.ToJsonCells(cells);
    EXPECT_EQ(cells[0].asString(), "&#x2718;");
}

TEST_F(WagerTable, ThePluginNeedsTheDatabase) {
    tAutoRefCount<cQXChance> plugin(new cQXChance());
    EXPECT_FALSE(plugin->Init(3));
    EXPECT_EQ(plugin->GetFlags(), 3u);
    EXPECT_EQ(plugin->GetConfig(), nullptr);
    EXPECT_EQ(plugin->GetId(), cZKString("qxchance"));
    EXPECT_EQ(plugin->GetType(), cZKString("builtin"));
}

}  // namespace
