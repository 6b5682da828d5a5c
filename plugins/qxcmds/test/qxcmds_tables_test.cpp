// The two tables: creation, upgrades of older definitions made with the sqlite3 program, the
// record forms, the lookup and the predicates.
#include <string>

#include "qxcmds_event.h"
#include "qxcmds_model.h"
#include "qxcmds_test_support.h"

namespace qxcmdstest {
namespace {

// Builds a command in memory only; a test that needs a row calls Save itself. The viewer
// restriction is empty text, so the command names no single viewer, and the viewer role is the
// only one set.
cQXCmds_Cmd NewCmd(const char* text, const char* desc = "d") {
    cQXCmds_Cmd c;
    c.mCategory.Set("cat");
    c.mDesc.Set(desc);
    c.mCmd.Set(text);
    c.mRestrictToViewer.Set("");
    c.mScript.Set("hi");
    c.SetRoles(kRoleViewer);
    return c;
}

class QXCmdsTables : public QXCmdsTest {
protected:
    void SetUp() override {
        QXCmdsTest::SetUp();
    }
    // A test that starts from an older definition has to lay it down with Sqlite3 before this
    // call, because CreateTable is the step that upgrades an existing table.
    void Open() {
        OpenDatabase();
        ASSERT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXCmds_Event::CreateTable(mC.Get()));
    }
};

// SQLite keeps the text of the CREATE statement in sqlite_master, comments included, so the
// version tag can be read back from there.
TEST_F(QXCmdsTables, FreshTablesCarryTheirVersionTags) {
    Open();
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxcmds_cmd'").find("/*ver0003*/"), std::string::npos);
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxcmds_event'").find("/*ver0002*/"),
              std::string::npos);
}

TEST_F(QXCmdsTables, AnUntaggedCommandsTableUpgradesAsVersion2WithoutAliasesButWithLocalOnly) {
    // The INSERT names no columns, so its sixteen values must follow the column order of the
    // definition. The row goes in before Open, which makes the upgrade carry real data across.
    ASSERT_TRUE(Sqlite3(
        "CREATE TABLE qxcmds_cmd(id INTEGER PRIMARY KEY AUTOINCREMENT, category VARCHAR(256) NOT NULL, "
        "\"desc\" VARCHAR(2048) NOT NULL, cmd VARCHAR(256) NOT NULL, script VARCHAR(16000), roles INTEGER, "
        "restricttoviewer VARCHAR(64) NOT NULL, enablecmd INTEGER, enableexactmatch INTEGER, enablewhisperreply "
        "INTEGER, cooldown INTEGER, currencyid INTEGER, currencycost INTEGER, executioncount INTEGER, executionts "
        "DATETIME, localonlychatoutput INTEGER);"
        "INSERT INTO qxcmds_cmd VALUES(7,'fun','a desc','!hug','hugs',9,'',1,0,1,15,2,30,4,'2024-01-02 03:04:05',1);"));
    Open();
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxcmds_cmd'").find("/*ver0003*/"), std::string::npos);
    // In SQL a NULL operand turns the whole || chain into NULL, so ifnull is needed around
    // aliases, the column the old table lacks. It also shows that the new column holds NULL and
    // not an empty text.
    EXPECT_EQ(Select("SELECT id||','||category||','||\"desc\"||','||cmd||','||script||','||roles||','||enablecmd||','||"
                     "enablewhisperreply||','||cooldown||','||currencyid||','||currencycost||','||executioncount||','||"
                     "executionts||','||localonlychatoutput||','||ifnull(aliases,'NULL') AS v FROM qxcmds_cmd"),
              "7,fun,a desc,!hug,hugs,9,1,1,15,2,30,4,2024-01-02 03:04:05,1,NULL");
}

TEST_F(QXCmdsTables, AnUntaggedEventsTableUpgradesAsVersion1WithAllEightColumns) {
    // The definition carries no version tag, and the condition is JSON with quotes in it, so the
    // copy also has to keep such text unchanged.
    ASSERT_TRUE(Sqlite3(
        "CREATE TABLE qxcmds_event(id INTEGER PRIMARY KEY AUTOINCREMENT, enabled TINYINT, event INTEGER, launch "
        "INTEGER, condition VARCHAR(512) NOT NULL, cmd INTEGER, executioncount INTEGER, executionts DATETIME);"
        "INSERT INTO qxcmds_event VALUES(3,1,14,1,'{\"viewer\":\"al\"}',7,2,'2024-05-06 07:08:09');"));
    Open();
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxcmds_event'").find("/*ver0002*/"),
              std::string::npos);
    // None of the columns is wrapped in ifnull here: a single value lost in the upgrade would make
    // the whole line NULL and fail the comparison.
    EXPECT_EQ(Select("SELECT id||','||enabled||','||event||','||launch||','||condition||','||cmd||','||executioncount||"
                     "','||executionts AS v FROM qxcmds_event"),
              "3,1,14,1,{\"viewer\":\"al\"},7,2,2024-05-06 07:08:09");
}

TEST_F(QXCmdsTables, ARecordRoundTripsThroughJsonGridRowAndForm) {
    Open();
    cQXCmds_Cmd c = NewCmd("!hi <b>there</b>", "says \"hi\" & waves");
    c.mEnableCmd.Set(true);
    c.mCooldown.Set(12);
    // 0x100 lies outside the five role bits that the form can set. It is stored here so that the
    // form rows below can show that it survives.
    c.SetRoles(kRoleModerator | 0x100);
    ASSERT_TRUE(c.Save());
    cQXCmds_Cmd loaded;
    // The record is read back into a second object, so the checks on JSON and cells see what the
    // table stored and not what was set in memory.
    ASSERT_TRUE(loaded.SelectById(c.mId.Get()));
    Json::Value j;
    loaded.ToJson(j);
    EXPECT_EQ(j["id"].asUInt(), c.mId.Get());
    EXPECT_TRUE(j["enabled"].asBool());
    EXPECT_EQ(j["cmd"].asString(), "!hi <b>there</b>");
    EXPECT_TRUE(j["permissions"][0]["forMod"].asBool());
    EXPECT_FALSE(j["permissions"][0]["forViewer"].asBool());
    EXPECT_EQ(j["cooldown"].asUInt(), 12u);
    EXPECT_EQ(j["stats"]["exeCount"].asUInt(), 0u);
    Json::Value cells(Json::arrayValue);
    loaded.ToHtmlRow(cells);
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[0].asString(), "&#x2714;");
    // The command text holds markup on purpose: <b> has to arrive in the cell as &lt;b&gt;. The
    // description, with its quotes and ampersand, is checked more loosely for raw characters.
    EXPECT_EQ(cells[2].asString(), "!hi &lt;b&gt;there&lt;/b&gt;");
    EXPECT_EQ(cells[3].asString().find('<'), std::string::npos);
    EXPECT_EQ(cells[3].asString().find('"'), std::string::npos);

    // A form without permission keys clears the five role bits and keeps the others.
    struct cFormRow {
        const char* key;
        const char* value;
        uint32 roles;
    };
    const cFormRow rows[] = {
        {"permissions[0][forMod]", "true", kRoleModerator | 0x100},
        {"permissions[0][forViewer]", "true", kRoleViewer | 0x100},
        {"permissions[0][forStreamer]", "true", kRoleStreamer | 0x100},
        {"unrelated", "true", 0x100},
    };
    // Each pass starts from a fresh copy of the loaded record, which has the moderator bit and
    // 0x100. With only forViewer in the form, the moderator bit goes, the viewer bit comes and
    // 0x100 stays. The form has no id, so the record must keep its own.
    for (const cFormRow& r : rows) {
        tAutoRefCount<cConfig> form(cConfig::Create());
        form->SetString(cAssetKey::FromText(r.key), r.value);
        form->SetString(cAssetKey::FromText("cmd"), "!x");
        cQXCmds_Cmd f = loaded;
        f.FromForm(*form);
        EXPECT_EQ(f.GetRoles(), r.roles) << r.key;
        EXPECT_STREQ(f.mCmd.c_str(), "!x");
        EXPECT_EQ(f.mId.Get(), loaded.mId.Get());
    }
}

TEST_F(QXCmdsTables, LookupComparesTheWholeFirstWordIgnoringCaseAndNoPattern) {
    Open();
    ASSERT_TRUE(NewCmd("!hello some text").Save());
    struct cRow {
        const char* word;
        bool found;
    };
    // The percent sign and the underscore are wildcards in an SQL LIKE, so "!he%" and "!h_llo"
    // would find "!hello" if the word were used as a pattern. "!hell" and "!hello2" rule out a
    // match on a mere prefix in either direction.
    const cRow rows[] = {{"!hello", true}, {"!HELLO", true}, {"!he%", false}, {"!h_llo", false},
                         {"%", false},     {"!hell", false}, {"!hello2", false}};
    for (const cRow& r : rows) {
        // A new object for each word keeps a text found earlier from passing as the result of this
        // lookup.
        cQXCmds_Cmd c;
        EXPECT_EQ(c.SelectByCmd(cZKString(r.word)), r.found) << r.word;
        if (r.found) {
            EXPECT_STREQ(c.mCmd.c_str(), "!hello some text");
        }
    }
}

// These checks work on the object alone and need no table, which is why Open is not called.
TEST_F(QXCmdsTables, PredicatesOfACommand) {
    // A tab ends the command word just as a space does. A text that begins with a space has an
    // empty word, and the word behind the space is not taken instead.
    cQXCmds_Cmd c = NewCmd("!so\tname");
    EXPECT_STREQ(c.GetCommandWord().GetString(), "!so");
    c.mCmd.Set(" !so");
    EXPECT_EQ(c.GetCommandWord().Length(), 0u);
    c.mRestrictToViewer.Set("bob");
    EXPECT_TRUE(c.HasViewerRestriction());
    EXPECT_TRUE(c.IsRestrictedTo(cZKString("BOB")));
    EXPECT_TRUE(c.IsRestrictedTo(cZKString("bob")));
    EXPECT_FALSE(c.IsRestrictedTo(cZKString("bobby")));
    EXPECT_FALSE(c.IsRestrictedTo(cZKString("bo")));
    c.SetRoles(kRoleSubscriber);
    // One shared bit is enough: the command has only the subscriber role, yet the question for
    // subscriber or moderator is answered with yes.
    EXPECT_TRUE(c.HasRole(kRoleSubscriber | kRoleModerator));
    EXPECT_FALSE(c.HasRole(kRoleViewer));
    // Cooldown, against the test's clock.
    const cZKSystemTime now = ZKTime::GetSystemTime();
    c.mCooldown.Set(0);
    // The last execution lies 100 seconds in the future, so only a cooldown of 0 that skips the
    // time comparison can give true.
    c.mExecutionTs.Set(ZKTime::UnixTimeToSystemTime(ZKTime::Now() + 100));
    EXPECT_TRUE(c.IsCooldownElapsed());
    c.mCooldown.Set(30);
    // With a cooldown of 30 seconds, 29 seconds are too few and exactly 30 are enough, so the
    // limit itself counts as elapsed.
    c.mExecutionTs.Set(ZKTime::UnixTimeToSystemTime(ZKTime::Now() - 29));
    EXPECT_FALSE(c.IsCooldownElapsed());
    c.mExecutionTs.Set(ZKTime::UnixTimeToSystemTime(ZKTime::Now() - 30));
    EXPECT_TRUE(c.IsCooldownElapsed());
    (void)now;
}

TEST_F(QXCmdsTables, EventConditionsMatchWholeNamesOnly) {
    cQXCmds_Event e;
    Json::Value c(Json::objectValue);
    c["viewer"] = "Alice";
    c["sceneName"] = "Game";
    e.SetCondition(c);
    struct cRow {
        const char* name;
        bool viewer;
        bool scene;
    };
    // Both conditions sit in one event, and each matcher must look at its own key: "Game" fits the
    // scene but not the viewer, "Alice" the reverse. Case is ignored, while shorter and longer
    // names fail.
    const cRow rows[] = {{"Alice", true, false}, {"alice", true, false}, {"Al", false, false},
                         {"Alic", false, false}, {"Alicia", false, false}, {"Game", false, true},
                         {"GAME", false, true},   {"Ga", false, false},   {"Games", false, false}};
    for (const cRow& r : rows) {
        EXPECT_EQ(e.MatchesViewer(cZKString(r.name)), r.viewer) << r.name;
        EXPECT_EQ(e.MatchesScene(cZKString(r.name)), r.scene) << r.name;
    }
    // An event without any condition accepts every viewer name.
    cQXCmds_Event open;
    EXPECT_TRUE(open.MatchesViewer(cZKString("anyone")));
}

TEST_F(QXCmdsTables, SelectAllCountsTheWholeTableWhateverTheFilter) {
    Open();
    cQXCmds_Cmd empty;
    int calls = 0;
    // The callback counts its calls, so 0 shows that it did not run for the empty table. The
    // return value is false when no row was delivered.
    EXPECT_FALSE(empty.SelectAll(cDBPredicate(), [&calls] { return ++calls, true; }));
    EXPECT_EQ(empty.mCount, 0u);
    EXPECT_EQ(calls, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(NewCmd(("!c" + std::to_string(i)).c_str()).Save());
    cDBPredicate none;
    // The filter fits no row, so SelectAll returns false, yet mCount is 3: it holds the size of
    // the table and not the number of rows that passed the filter.
    none.mWhere = "id<0";
    cQXCmds_Cmd c;
    EXPECT_FALSE(c.SelectAll(none, [] { return true; }));
    EXPECT_EQ(c.mCount, 3u);
}

}  // namespace
}  // namespace qxcmdstest
