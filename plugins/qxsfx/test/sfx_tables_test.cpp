// The effect table on real SQLite files: its definition, upgrades, queries, JSON and form.
#include <json/json.h>

#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxsfx_model.h"

namespace {

const char* const kDefinition =
    "CREATE TABLE if not exists qxsfx_sfx/*ver0003*/(sfxid INTEGER PRIMARY KEY AUTOINCREMENT, isenabled INTEGER, "
    "suffix VARCHAR (64) NOT NULL, mediaid INTEGER NOT NULL, currencyid INTEGER DEFAULT 0, cost INTEGER, "
    "isrestricted INTEGER, adjustvolume REAL, playcount INTEGER, FOREIGN KEY (mediaid) REFERENCES qxmedia_media (id) "
    "ON UPDATE CASCADE ON DELETE CASCADE, FOREIGN KEY (currencyid) REFERENCES qxloyalty_currency (currencyid) ON "
    "UPDATE CASCADE ON DELETE SET DEFAULT)";

class SfxTable : public qxtest::TableTestBase {};

TEST_F(SfxTable, TheDefinitionIsTheTablesOwnText) {
    EXPECT_EQ(std::string(cQXSfx_Sfx::GetCreateText().GetString()), kDefinition);
    OpenService();
    ASSERT_TRUE(cQXSfx_Sfx::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxsfx_sfx'"),
              std::string(kDefinition).replace(0, std::string("CREATE TABLE if not exists ").size(), "CREATE TABLE "));
}

TEST_F(SfxTable, OlderTablesKeepTheirRowsAndAVersionOneTableOnlyItsFirstSixColumns) {
    struct cCase {
        const char* mTag;  // "" for a definition without a version
        const char* mCopied;
    };
    for (const cCase& c : std::vector<cCase>{{"/*ver0001*/", "7|1|horn|3|2|5|||"}, {"", "7|1|horn|3|2|5|1|50.0|4"}}) {
        SCOPED_TRACE(c.mTag);
        TearDown();
        SetUp();
        ASSERT_TRUE(ExecOnFile(std::string("CREATE TABLE qxsfx_sfx") + c.mTag +
                               "(sfxid INTEGER PRIMARY KEY AUTOINCREMENT, isenabled INTEGER, suffix VARCHAR (64), "
                               "mediaid INTEGER, currencyid INTEGER, cost INTEGER, isrestricted INTEGER, "
                               "adjustvolume REAL, playcount INTEGER)"));
        ASSERT_TRUE(ExecOnFile("INSERT INTO qxsfx_sfx VALUES (7, 1, 'horn', 3, 2, 5, 1, 50, 4)"));
        OpenService();
        ASSERT_TRUE(cQXSfx_Sfx::CreateTable(mC.Get()));
        EXPECT_EQ(Select("SELECT sfxid||'|'||isenabled||'|'||suffix||'|'||mediaid||'|'||currencyid||'|'||cost||'|'||"
                         "ifnull(isrestricted,'')||'|'||ifnull(adjustvolume,'')||'|'||ifnull(playcount,'') AS v "
                         "FROM qxsfx_sfx"),
                  c.mCopied);
        EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxsfx_sfx'").find("/*ver0003*/"), std::string::npos);
    }
}

TEST_F(SfxTable, RowsSaveLoadAndListInIdOrderCountingTheWholeTable) {
    OpenService();
    ASSERT_TRUE(cQXSfx_Sfx::CreateTable(mC.Get()));
    cQXSfx_Sfx none;
    EXPECT_FALSE(none.SelectById(0));
    EXPECT_FALSE(none.SelectByMediaId(0));
    EXPECT_FALSE(none.SelectAll(cDBPredicate(), [] { return true; })) << "an empty table";
    std::vector<uint32> ids;
    for (const char* name : {"b", "a", "c", "ab"}) {
        cQXSfx_Sfx s;
        s.mSuffix.Set(name);
        s.mMediaId.Set(static_cast<uint32>(ids.size() + 1));
        ASSERT_TRUE(s.Save());
        ids.push_back(s.mSfxId.Get());
        s.mCost.Set(9);
        ASSERT_TRUE(s.Save()) << "a second save updates";
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx WHERE cost=9"), "4");
    cQXSfx_Sfx s;
    ASSERT_TRUE(s.SelectBySuffix(cZKString("ab")));
    EXPECT_EQ(s.mSfxId.Get(), ids[3]);
    EXPECT_FALSE(s.SelectBySuffix(cZKString("AB")));
    ASSERT_TRUE(s.SelectByMediaId(2));
    EXPECT_EQ(std::string(s.mSuffix.Get().GetString()), "a");

    cDBPredicate sorted(cZKString("suffix"), cZKString("desc"), 0, 10);
    sorted.mWhere = "suffix LIKE 'a%'";
    std::vector<uint32> seen;
    ASSERT_TRUE(s.SelectAll(sorted, [&] {
        seen.push_back(s.mSfxId.Get());
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<uint32>{ids[1], ids[3]}));
    EXPECT_EQ(s.mRecordCount, 4);

    s.mMediaId.Set(0);
    ASSERT_TRUE(s.UpdateMedia());
    EXPECT_EQ(Select("SELECT mediaid AS v FROM qxsfx_sfx WHERE sfxid=" + std::to_string(ids[3])), "0");
    cQXSfx_Sfx fresh;
    EXPECT_FALSE(fresh.UpdateMedia());
    EXPECT_FALSE(cQXSfx_Sfx::Delete(0));
    EXPECT_TRUE(cQXSfx_Sfx::Delete(ids[0]));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxsfx_sfx"), "3");
}

TEST_F(SfxTable, AFormBecomesTheRecordItsJsonAndItsCells) {
    tAutoRefCount<cConfig> form(cConfig::Create());
    const std::string text = R"({"isenabled":true,"isrestricted":false,"suffix":"horn","mediaid":4,"currencyId":0,"currencyCost":0,"adjustvolume":50})";
    ASSERT_TRUE(form->ReadJson(text.data(), text.size()));
    cQXSfx_Sfx s;
    ASSERT_TRUE(s.FromConfig(*form));
    EXPECT_TRUE(s.mSfxId.IsNull());
    EXPECT_FLOAT_EQ(s.mAdjustVolume.Get(), 50.0f);
    Json::Value cells(Json::arrayValue);
    s.ToJsonCells(cells);
    Json::Value expected(Json::arrayValue);
    for (const char* c : {"&#x2714;", "&#x2718;", "horn"}) expected.append(c);
    expected.append("");  // no database: no media row to name
    expected.append("None");
    expected.append(0u);
    EXPECT_EQ(cells, expected);
    s.mSfxId.Set(12);
    Json::Value json(Json::objectValue);
    s.ToJson(json);
    std::vector<std::string> names = json.getMemberNames();
    EXPECT_EQ(json["id"].asUInt(), 12u);
    EXPECT_EQ(json["currencyCost"].asUInt(), 0u);
    EXPECT_EQ(json["adjustvolume"].asFloat(), 50.0f);
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(s.GetMediaPath(), "") << "no database, no media row";
}

}  // namespace
