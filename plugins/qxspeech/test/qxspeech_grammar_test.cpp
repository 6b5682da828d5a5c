// The phrase table against real SQLite files; the command cells through the commands plugin.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "../../qxcmds/test/qxcmds_app_support.h"
#include "config.h"
#include "qxcmds.h"
#include "qxcmds_model.h"
#include "qxspeech_grammar.h"
#include "zkapplication.h"

namespace {

using qxtest::cCmdsApp;

class GrammarTable : public qxtest::TableTestBase {
protected:
    void TearDown() override {
        if (mApp.Get() != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        TableTestBase::TearDown();
    }
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXSpeech_Grammar::CreateTable(mC.Get()));
    }
    uint32 Add(const std::string& phrase, bool enabled = true, uint32 cmd = 7) {
        cQXSpeech_Grammar g;
        g.mEnabled.Set(enabled);
        g.mData.Set(phrase.c_str());
        g.mCmdId.Set(cmd);
        EXPECT_TRUE(g.Save()) << phrase;
        return g.mId.Get();
    }
    std::vector<uint32> Listed(cDBPredicate predicate, uint32* count = nullptr) {
        cQXSpeech_Grammar g;
        std::vector<uint32> ids;
        g.SelectAll(predicate, [&] { return ids.push_back(g.mId.Get()), true; });
        if (count != nullptr) *count = g.mRowCount;
        return ids;
    }
    static std::string Cells(cQXSpeech_Grammar& g) {
        Json::Value cells(Json::arrayValue);
        g.ToJsonCells(cells);
        return Json::FastWriter().write(cells);
    }
    tAutoRefCount<cCmdsApp> mApp;
};

TEST_F(GrammarTable, AFreshTableHasTheDefinitionAndOlderOnesAreRebuilt) {
    OpenService();
    ASSERT_TRUE(cQXSpeech_Grammar::CreateTable(mC.Get()));
    const std::string current =
        "CREATE TABLE qxspeech_grammar/*ver0003*/(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled INTEGER, data VARCHAR "
        "(256) COLLATE NOCASE, cmdid INTEGER DEFAULT 0, pronounceable INTEGER DEFAULT 1, FOREIGN KEY (cmdid) "
        "REFERENCES qxcmds_cmd (id) ON UPDATE CASCADE ON DELETE SET DEFAULT)";
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxspeech_grammar'"), current);

    // A version 1 table (four columns) and an untagged one (counted as version 2, five columns).
    struct cCase {
        const char* mOld;
        const char* mRow;
        const char* mExpected;  // id, data, cmdid, pronounceable
    };
    const cCase cases[] = {
        {"CREATE TABLE qxspeech_grammar/*ver0001*/(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled INTEGER, data "
         "VARCHAR (256), cmdid INTEGER DEFAULT 0)",
         "INSERT INTO qxspeech_grammar VALUES(4,1,'open the door',7)", "4,open the door,7,1"},
        {"CREATE TABLE qxspeech_grammar(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled INTEGER, data VARCHAR (256), "
         "cmdid INTEGER DEFAULT 0, pronounceable INTEGER DEFAULT 1)",
         "INSERT INTO qxspeech_grammar VALUES(5,1,'play some music',8,2)", "5,play some music,8,2"},
    };
    for (const cCase& c : cases) {
        ASSERT_TRUE(Exec("DROP TABLE qxspeech_grammar"));
        ASSERT_TRUE(Exec(c.mOld));
        ASSERT_TRUE(Exec(c.mRow));
        ASSERT_TRUE(cQXSpeech_Grammar::CreateTable(mC.Get()));
        EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxspeech_grammar'"), current) << c.mOld;
        EXPECT_EQ(Select("SELECT id||','||data||','||cmdid||','||pronounceable AS v FROM qxspeech_grammar"),
                  c.mExpected);
    }
}

TEST_F(GrammarTable, ListingCountsTheWholeTableAndKeepsIdOrder) {
    Open();
    uint32 count = 99;
    EXPECT_TRUE(Listed(cDBPredicate(), &count).empty());
    EXPECT_EQ(count, 0u);
    for (const char* phrase : {"echo", "delta", "charlie", "bravo", "alpha"}) Add(phrase, phrase[0] != 'd');
    // Descending by the phrase still lists by id.
    EXPECT_EQ(Listed(cDBPredicate(cZKString("data"), cZKString("desc"), 0, 10), &count),
              (std::vector<uint32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(count, 5u);
    cDBPredicate filter;
    filter.mWhere = "cmdid=7 AND data>'c' AND enabled=1";
    EXPECT_EQ(Listed(filter, &count), (std::vector<uint32>{1, 3}));
    EXPECT_EQ(count, 5u);
    // A callback that answers false stops after the first row; a row still came.
    cQXSpeech_Grammar g;
    int calls = 0;
    EXPECT_TRUE(g.SelectAll(cDBPredicate(), [&] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(GrammarTable, SaveInsertsThenUpdatesAndDeleteNeedsAnId) {
    Open();
    cQXSpeech_Grammar g;
    g.mEnabled.Set(true);
    g.mData.Set("open the door");
    ASSERT_TRUE(g.Save());
    EXPECT_EQ(g.mId.Get(), 1u);
    // No verdict given: 0, not the column's default.
    EXPECT_EQ(Select("SELECT pronounceable AS v FROM qxspeech_grammar"), "0");
    g.mCmdId.Set(9);
    EXPECT_TRUE(g.Save());
    EXPECT_EQ(Select("SELECT id||','||cmdid AS v FROM qxspeech_grammar"), "1,9");
    cQXSpeech_Grammar missing;
    EXPECT_FALSE(missing.SelectById(42));
    EXPECT_EQ(missing.mId.Get(), 42u);
    missing.mData.Set("gone");
    EXPECT_FALSE(missing.Save());
    EXPECT_FALSE(cQXSpeech_Grammar::Delete(0));
    EXPECT_TRUE(cQXSpeech_Grammar::Delete(42));
    EXPECT_TRUE(cQXSpeech_Grammar::Delete(1));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxspeech_grammar"), "0");
}

TEST_F(GrammarTable, FormsMarkAChangedPhrase) {
    Open();
    Add("Open the door");
    struct cCase {
        std::string mData;
        bool mChanged;
        std::string mStored;
    };
    const cCase cases[] = {
        {"Open the door", false, "Open the door"},
        {"open the door", true, "open the door"},  // letter case counts
        {std::string(257, 'a'), true, ""},         // longer than the column: refused, empty
    };
    for (const cCase& c : cases) {
        cQXSpeech_Grammar g;
        ASSERT_TRUE(g.SelectById(1));
        tAutoRefCount<cIConfig> form(cConfig::Create());
        Json::Value body(Json::objectValue);
        body["enabled"] = true;
        body["commandid"] = 3;
        body["data"] = c.mData;
        const std::string text = Json::FastWriter().write(body);
        ASSERT_TRUE(form->ReadJson(text.c_str(), text.size()));
        ASSERT_TRUE(g.FromConfig(*form.Get()));
        EXPECT_EQ(g.mDataChanged, c.mChanged) << c.mData.size();
        EXPECT_EQ(std::string(g.mData.c_str()), c.mStored);
        EXPECT_EQ(g.mCmdId.Get(), 3u);
        Json::Value json(Json::objectValue);
        g.ToJson(json);
        EXPECT_EQ(json["commandid"].asUInt(), 3u);
        EXPECT_TRUE(json["enabled"].asBool());
    }
}

TEST_F(GrammarTable, TheCommandCellComesFromTheCommandsPlugin) {
    Open();
    ASSERT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
    cQXCmds_Cmd cmd;
    cmd.mCmd.Set("!door");
    cmd.mEnableCmd.Set(true);
    ASSERT_TRUE(cmd.Save());
    const uint32 withCommand = Add("open the door", true, cmd.mId.Get());
    const uint32 withoutCommand = Add("play some music", false, 0);
    const uint32 goneCommand = Add("start the timer", true, 99);
    cQXSpeech_Grammar g;
    ASSERT_TRUE(g.SelectById(withCommand));
    EXPECT_EQ(Cells(g), "[\"&#x2714;\",\"&#x2718;\",\"open the door\",\"none\"]\n");  // no commands plugin
    mApp = new ZK_NEW(kMemMisc, "cCmdsApp") cCmdsApp();
    mApp->mCmds = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
    mFw->SetApplication(mApp.Get());
    EXPECT_EQ(Cells(g), "[\"&#x2714;\",\"&#x2718;\",\"open the door\",\"!door\"]\n");
    g.mPronounceable.Set(1);
    ASSERT_TRUE(g.SelectById(withoutCommand));
    EXPECT_EQ(Cells(g), "[\"&#x2718;\",\"&#x2718;\",\"play some music\",\"none\"]\n");
    ASSERT_TRUE(g.SelectById(goneCommand));
    g.mPronounceable.Set(2);
    EXPECT_EQ(Cells(g), "[\"&#x2714;\",\"&#x2714;\",\"start the timer\",\"\"]\n");
}

}  // namespace
