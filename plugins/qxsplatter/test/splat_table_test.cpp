// The splat table against real SQLite files.
#include <json/json.h>

#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxsplatter_model.h"

namespace {

class SplatTable : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXSplatter_Splat::CreateTable(mC.Get()));
    }
    uint32 Add(const char* name, bool enabled = true, const char* url = "http://x/b.png") {
        cQXSplatter_Splat s;
        s.mEnabled.Set(enabled);
        s.mName.Set(name);
        s.mImgUrl.Set(url);
        EXPECT_TRUE(s.Save()) << name;
        return s.mId.Get();
    }
    std::string StoredSql() { return Select("SELECT sql AS v FROM sqlite_master WHERE name='qxsplatter_splat'"); }
};

TEST_F(SplatTable, AFreshTableIsTaggedIndexedAndLeftAloneTheSecondTime) {
    Open();
    EXPECT_NE(StoredSql().find("/*ver0003*/"), std::string::npos);
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND name='qxsplatter_splat_name_idx'"),
              "qxsplatter_splat_name_idx");
    const uint32 id = Add("blood");
    const std::string before = StoredSql();
    ASSERT_TRUE(cQXSplatter_Splat::CreateTable(mC.Get()));
    EXPECT_EQ(StoredSql(), before);
    EXPECT_EQ(Select("SELECT id AS v FROM qxsplatter_splat"), std::to_string(id));
}

// Older tables are rebuilt: the first version had no splatterer flag, the second (tagged or not) all five columns.
TEST_F(SplatTable, OlderTablesAreRebuiltKeepingTheirColumns) {
    const struct {
        const char* mCreate;
        const char* mFlag;
    } cases[] = {
        {"CREATE TABLE qxsplatter_splat/*ver0001*/(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled TINYINT, name "
         "VARCHAR (64) COLLATE NOCASE, imgurl VARCHAR (512) COLLATE BINARY)",
         "0"},
        {"CREATE TABLE qxsplatter_splat(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled TINYINT, name VARCHAR (64) "
         "COLLATE NOCASE, imgurl VARCHAR (512), showsplatterer TINYINT)",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mCreate);
        ASSERT_TRUE(ExecOnFile(std::string("DROP TABLE IF EXISTS qxsplatter_splat; ") + c.mCreate));
        const bool hasFlag = std::string(c.mFlag) == "1";
        ASSERT_TRUE(ExecOnFile(hasFlag ? "INSERT INTO qxsplatter_splat VALUES(7,1,'blood','http://x/b.png',1)"
                                       : "INSERT INTO qxsplatter_splat VALUES(7,1,'blood','http://x/b.png')"));
        if (!mOpen) OpenService();
        ASSERT_TRUE(cQXSplatter_Splat::CreateTable(mC.Get()));
        EXPECT_NE(StoredSql().find("/*ver0003*/"), std::string::npos);
        cQXSplatter_Splat s;
        ASSERT_TRUE(s.SelectById(7));
        EXPECT_TRUE(s.mEnabled.Get());
        EXPECT_STREQ(s.mName.c_str(), "blood");
        EXPECT_STREQ(s.mImgUrl.c_str(), "http://x/b.png");
        EXPECT_EQ(s.mShowSplatterer.Get(), hasFlag);
        mC->Close();
        mOpen = false;
    }
}

TEST_F(SplatTable, LookupsFindByIdNameWithoutCaseAndExactUrl) {
    Open();
    const uint32 id = Add("blood", true, "http://x/Blood.png");
    cQXSplatter_Splat probe;
    EXPECT_FALSE(probe.SelectById(0));
    EXPECT_FALSE(probe.SelectByName(cZKString("")));
    EXPECT_FALSE(probe.SelectByImgUrl(cZKString("")));
    EXPECT_FALSE(cQXSplatter_Splat::Delete(0));
    EXPECT_TRUE(probe.mId.IsNull());

    const struct {
        const char* mName;
        const char* mUrl;
        bool mFound;
    } cases[] = {{"Blood", nullptr, true},
                 {"BLOOD", nullptr, true},
                 {"bloo", nullptr, false},
                 {nullptr, "http://x/Blood.png", true},
                 {nullptr, "http://x/blood.png", false}};
    for (const auto& c : cases) {
        cQXSplatter_Splat s;
        const bool found = c.mName != nullptr ? s.SelectByName(cZKString(c.mName)) : s.SelectByImgUrl(cZKString(c.mUrl));
        EXPECT_EQ(found, c.mFound) << (c.mName != nullptr ? c.mName : c.mUrl);
        if (c.mFound) {
            EXPECT_EQ(s.mId.Get(), id);
        }
    }
    // A missing row is no failure.
    EXPECT_TRUE(cQXSplatter_Splat::Delete(id + 100));
    EXPECT_TRUE(cQXSplatter_Splat::Delete(id));
    EXPECT_FALSE(probe.SelectById(id));
}

TEST_F(SplatTable, ListingCountsEveryRowAndStopsWhenAsked) {
    Open();
    cQXSplatter_Splat s;
    int calls = 0;
    EXPECT_FALSE(s.SelectAll(cDBPredicate(), [&calls] { return ++calls > 0; }));
    EXPECT_EQ(s.mCount, 0u);
    EXPECT_EQ(calls, 0);

    Add("a");
    Add("b", false);
    Add("c");
    cDBPredicate filter;
    filter.mWhere = cZKString("enabled=0");
    std::string names;
    ASSERT_TRUE(s.SelectAll(filter, [&] {
        names += s.mName.c_str();
        return true;
    }));
    EXPECT_EQ(names, "b");
    EXPECT_EQ(s.mCount, 3u);

    calls = 0;
    EXPECT_TRUE(s.SelectAll(cDBPredicate(), [&calls] {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

TEST_F(SplatTable, SavingInsertsThenUpdatesTheSameRow) {
    Open();
    cQXSplatter_Splat s;
    s.mName.Set("blood");
    ASSERT_TRUE(s.Save());
    ASSERT_FALSE(s.mId.IsNull());
    const uint32 id = s.mId.Get();
    s.mName.Set("gore");
    s.mShowSplatterer.Set(true);
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(Select("SELECT id || ':' || name || ':' || showsplatterer AS v FROM qxsplatter_splat"),
              std::to_string(id) + ":gore:1");
}

TEST_F(SplatTable, FormsOfARecord) {
    Open();
    cQXSplatter_Splat s;
    Json::Value cells(Json::arrayValue);
    ASSERT_TRUE(s.ToJsonCells(cells));
    EXPECT_EQ(cells[0].asString(), "&#x2718;");
    EXPECT_EQ(cells[2].asString(), " ");

    const struct {
        const char* mUrl;
        const char* mCell;
    } cases[] = {{"http://x/b.png", "<img src=\"http://x/b.png\" width=\"64\" height=\"64\">"},
                 {"/media/qxsplatter/b.png", "<img src=\"/media/qxsplatter/b.png\" width=\"64\" height=\"64\">"},
                 {"javascript:alert(1)", " "}};
    for (const auto& c : cases) {
        cQXSplatter_Splat r;
        r.mEnabled.Set(true);
        r.mImgUrl.Set(c.mUrl);
        Json::Value row(Json::arrayValue);
        r.ToJsonCells(row);
        EXPECT_EQ(row[0].asString(), "&#x2714;");
        EXPECT_EQ(row[2].asString(), c.mCell) << c.mUrl;
    }
    cQXSplatter_Splat evil;
    evil.mImgUrl.Set("http://x/\"><script>");
    evil.mName.Set("<b>");
    Json::Value row(Json::arrayValue);
    evil.ToJsonCells(row);
    EXPECT_EQ(row[1].asString().find('<'), std::string::npos);
    EXPECT_EQ(row[2].asString().find("\"><script>"), std::string::npos);

    Json::Value o;
    ASSERT_TRUE(s.ToJson(o));
    EXPECT_EQ(o["id"].asUInt(), 0u);
    EXPECT_FALSE(o["enabled"].asBool());
    EXPECT_EQ(o["name"].asString(), "");
}

}  // namespace
