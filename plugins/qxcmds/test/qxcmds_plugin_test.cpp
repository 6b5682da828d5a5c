// The plugin: start and stop, the first-start import, the routes with their methods and answers,
// the tokens pages and the interface other plugins use.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "qxcmds_event.h"
#include "qxcmds_model.h"
#include "qxcmds_test_support.h"
#include "qxdataquery.h"
#include "zktest_paths.h"

namespace qxcmdstest {
namespace {

const char* const kTwoCmds =
    "{ // shipped defaults\n"
    " \"cmds\": [{\"enabled\":\"true\",\"category\":\"a\",\"desc\":\"d1\",\"cmd\":\"!one\",\"restrictToViewer\":\"\","
    "\"permissions[0][forViewer]\":\"true\",\"cooldown\":\"5\",\"script\":\"s1\"},"
    "{\"enabled\":true,\"category\":\"b\",\"desc\":\"d2\",\"cmd\":\"!two\",\"restrictToViewer\":\"\","
    "\"permissions[0][forMod]\":\"true\",\"script\":\"s2\"}],"
    " \"events\": [{\"id\":\"-1\",\"enabled\":\"true\",\"event\":\"14\",\"launch\":\"0\",\"cmd\":\"1\"}]}";

// Base of most tests here. The defaults have to be on disk before the plugin starts, because the
// first start imports them; the start itself is left to the test.
class QXCmdsPlugin : public QXCmdsTest {
protected:
    void SetUp() override {
        QXCmdsTest::SetUp();
        WriteDefaults(kTwoCmds);
        OpenDatabase();
    }
    // A fatal assertion in a helper ends the helper and not the test that called it, so after a
    // failed start the test body still runs on.
    void Start() { ASSERT_TRUE(StartPlugin()); }
    cTestWeb::cReply Get(const std::string& tail, const std::map<std::string, std::string>& q = {}) {
        return mWeb->Call(kGet, "/plugin/qxcmds/" + tail, q);
    }
    cTestWeb::cReply Post(const std::string& tail, const std::string& body,
                          const std::map<std::string, std::string>& q = {}) {
        return mWeb->Call(kPost, "/plugin/qxcmds/" + tail, q, body);
    }
    // The count comes back as text, so callers compare it with "2" and not 2, or convert it with
    // stoul. The alias v is the column name the Select queries here share.
    std::string Count(const char* table) { return Select(std::string("SELECT COUNT(1) AS v FROM ") + table); }
    // Adds !cmd0 up to !cmd(n-1) through the model, not through the route. The commands come on
    // top of whatever is stored: a test that needs an exact number empties the table first.
    void AddCommands(int n) {
        for (int i = 0; i < n; ++i) {
            cQXCmds_Cmd c;
            c.mCategory.Set("c");
            c.mDesc.Set("d");
            c.mCmd.Set(("!cmd" + std::to_string(i)).c_str());
            c.mRestrictToViewer.Set("");
            ASSERT_TRUE(c.Save());
        }
    }
};

// The second start runs on the same database. A repeated import would show as 4 commands and 2
// events in place of 2 and 1.
TEST_F(QXCmdsPlugin, TheFirstStartImportsTheDefaultsOnceAndEnablesThePlugin) {
    Start();
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Select("SELECT cmd AS v FROM qxcmds_cmd ORDER BY id"), "!one|!two");
    // Roles are stored as one number: the flat key forViewer of the first command becomes 1,
    // forMod of the second becomes 8.
    EXPECT_EQ(Select("SELECT roles AS v FROM qxcmds_cmd ORDER BY id"), "1|8");
    EXPECT_EQ(Count("qxcmds_event"), "1");
    StopPlugin();
    Start();
    EXPECT_EQ(Count("qxcmds_cmd"), "2");
    EXPECT_EQ(Count("qxcmds_event"), "1");
}

// Three defaults files follow one another on one database: one with an overlong command, one that
// is a JSON array, and a good one. A failed import must not count as done, or the good file would
// be skipped at the third start.
TEST_F(QXCmdsPlugin, AFailedImportIsTriedAgainAtTheNextStartAndLeavesNothingHalfDone) {
    // The second command's text is longer than its column: the whole file is refused.
    WriteDefaults("{\"cmds\":[{\"category\":\"a\",\"desc\":\"d\",\"cmd\":\"!ok\",\"restrictToViewer\":\"\"},"
                  "{\"category\":\"a\",\"desc\":\"d\",\"cmd\":\"!" + std::string(300, 'x') +
                  "\",\"restrictToViewer\":\"\"}]}");
    // The start itself still succeeds; a refused defaults file costs the commands, not the plugin.
    Start();
    // The first entry, !ok, is valid by itself. A count of 0 shows that the import stores all
    // commands of the file or none of them.
    EXPECT_EQ(Count("qxcmds_cmd"), "0");
    StopPlugin();
    WriteDefaults("[1,2]");  // not an object
    Start();
    EXPECT_EQ(Count("qxcmds_cmd"), "0");
    StopPlugin();
    WriteDefaults(kTwoCmds);
    Start();
    EXPECT_EQ(Count("qxcmds_cmd"), "2");
    StopPlugin();
    // Once an import has succeeded the retries end: one more start leaves 2 commands, not 4.
    Start();
    EXPECT_EQ(Count("qxcmds_cmd"), "2");
}

// The same set-up with the web socket service left out, to see how Init behaves when a service it
// requires is absent.
class QXCmdsWithoutWebSocket : public QXCmdsPlugin {
protected:
    bool WithWebSocket() const override { return false; }
};

TEST_F(QXCmdsWithoutWebSocket, InitRefusesWithoutARequiredServiceAndCreatesNoTable) {
    // StartPlugin is called directly, since Start asserts success and a refusal is what is wanted
    // here.
    EXPECT_FALSE(StartPlugin());
    // The refusal has to come before any set-up work: neither a table with the plugin's prefix nor
    // a route may be left behind.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name LIKE 'qxcmds%'"), "");
    EXPECT_TRUE(mWeb->mRoutes.empty());
}

// Of the 24 routes the 8 listed in posts take POST and the other 16 take GET. A new route has to
// raise the count, and has to be added to posts if it changes data.
TEST_F(QXCmdsPlugin, EveryRouteAnswersOnlyItsOwnMethod) {
    Start();
    ASSERT_EQ(mWeb->mRoutes.size(), 24u);
    const std::set<std::string> posts = {"/plugin/qxcmds/reset/cmds",       "/plugin/qxcmds/config/plugin",
                                         "/plugin/qxcmds/config/command",   "/plugin/qxcmds/delete/command",
                                         "/plugin/qxcmds/delete/event",     "/plugin/qxcmds/config/event",
                                         "/plugin/qxcmds/config/selectshelf", "/plugin/qxcmds/config/shelf"};
    for (uint32 i = 0; i < cQXCmds::kRouteCount; ++i) {
        const std::string path = cQXCmds::kRoutes[i];
        // Registration order is checked too: entry i of the web server's list must be entry i of
        // kRoutes.
        EXPECT_EQ(mWeb->mRoutes[i].first, path);
        const bool post = posts.count(path) != 0;
        // The wrong method is tried with id 1, the id of a stored command, so a delete route that
        // accepted a GET would have something to delete.
        EXPECT_FALSE(mWeb->Call(post ? kGet : kPost, path, {{"id", "1"}}, "{}").handled) << path;
        // Shelf routes are tried with the wrong method alone; the right one is skipped for them.
        // For the others it matters just that the route took the request, not whether an empty
        // body and no id made sense to it.
        if (path.find("shelf") == std::string::npos) {
            EXPECT_TRUE(mWeb->Call(post ? kPost : kGet, path, {}, "{}").handled) << path;
        }
    }
    // The three moved to POST keep their data on a GET.
    const uint32 before = static_cast<uint32>(std::stoul(Count("qxcmds_cmd")));
    EXPECT_FALSE(Get("reset/cmds").handled);
    EXPECT_FALSE(Get("delete/command", {{"id", "1"}}).handled);
    EXPECT_FALSE(Get("delete/event", {{"id", "1"}}).handled);
    EXPECT_EQ(std::stoul(Count("qxcmds_cmd")), before);
}

TEST_F(QXCmdsPlugin, TheCommandsGridCountsPagesAndRecords) {
    Start();
    // Removes the two imported commands, so that the numbers below rest on exactly 25 rows.
    ASSERT_TRUE(Exec("DELETE FROM qxcmds_cmd"));
    AddCommands(25);
    // 25 commands at 10 a page make 3 pages, and the third holds the remaining 5. A row has six
    // cells.
    auto r = Get("data/commands", {{"rows", "10"}, {"page", "3"}});
    ASSERT_TRUE(r.handled);
    EXPECT_TRUE(r.json["total"].isDouble());
    EXPECT_EQ(r.json["total"].asDouble(), 3.0);
    EXPECT_EQ(r.json["page"].asUInt(), 3u);
    EXPECT_EQ(r.json["records"].asUInt(), 25u);
    EXPECT_EQ(r.json["rows"].size(), 5u);
    EXPECT_EQ(r.json["rows"][0]["cell"].size(), 6u);
    // A filter still reports the whole table; an unknown sort column is refused.
    auto f = Get("data/commands",
                 {{"rows", "10"}, {"_search", "true"},
                  {"filters", R"({"groupOp":"AND","rules":[{"field":"cmd","op":"cn","data":"!cmd3"}]})"}});
    // The filter "contains !cmd3" matches one row, since the names end at !cmd24 and there is no
    // !cmd30. Records stays at 25 because it counts the table and not the matches.
    EXPECT_EQ(f.json["records"].asUInt(), 25u);
    EXPECT_EQ(f.json["rows"].size(), 1u);
    auto bad = Get("data/commands", {{"sidx", "id; DROP TABLE qxcmds_cmd"}});
    EXPECT_EQ(bad.status, 400);
    // The refused sort text carried a DROP TABLE; all 25 commands are still there, so it did not
    // reach the database as SQL.
    EXPECT_EQ(Count("qxcmds_cmd"), "25");
    auto options = Get("options/commands");
    // The list for the select box is one longer than the table: a "None" entry with value 0 comes
    // before the 25 commands.
    ASSERT_EQ(options.json.size(), 26u);
    EXPECT_EQ(options.json[0]["text"].asString(), "None");
    EXPECT_EQ(options.json[0]["value"].asUInt(), 0u);
}

// Follows one command through its life. Id -1 asks for a new row, any other id for a change to a
// stored one, and the title of the answer tells which of the two was done.
TEST_F(QXCmdsPlugin, CommandsAreAddedUpdatedReadAndDeleted) {
    Start();
    auto add = Post("config/command", R"({"id":"-1","cmd":"!new","category":"c","desc":"d","restrictToViewer":"",
        "permissions[0][forMod]":true,"enabled":true,"cooldown":"7","script":"hello"})");
    EXPECT_EQ(add.json["title"].asString(), "Add Command");
    // The case of the word matters: saving a command answers "successful", deleting one answers
    // "Successful", and a failure is "Failed" in both.
    EXPECT_EQ(add.json["result"].asString(), "successful");
    // The id is looked up by the command's text; the later steps read, rename and delete the row
    // through it.
    const std::string id = Select("SELECT id AS v FROM qxcmds_cmd WHERE cmd='!new'");
    auto read = Get("data/command", {{"id", id}});
    EXPECT_EQ(read.json["cmd"].asString(), "!new");
    // The flat form key permissions[0][forMod] comes back as a nested list with one object in it.
    EXPECT_TRUE(read.json["permissions"][0]["forMod"].asBool());
    EXPECT_EQ(read.json["cooldown"].asUInt(), 7u);
    auto update = Post("config/command", "{\"id\":\"" + id + "\",\"cmd\":\"!renamed\",\"category\":\"c\",\"desc\":\"d\"}");
    EXPECT_EQ(update.json["title"].asString(), "Update Command");
    EXPECT_EQ(update.json["result"].asString(), "successful");
    // The interface method gives the new text right after the update, with no restart between. Id
    // 0 and an id without a command both give an empty text, so a caller can ask without checking
    // first.
    EXPECT_EQ(mPlugin->GetCommandText(static_cast<uint32>(std::stoul(id))), cZKString("!renamed"));
    EXPECT_EQ(mPlugin->GetCommandText(0).Length(), 0u);
    EXPECT_EQ(mPlugin->GetCommandText(99999).Length(), 0u);
    auto del = Post("delete/command", "", {{"id", id}});
    EXPECT_EQ(del.json["title"].asString(), "Delete Command");
    EXPECT_EQ(del.json["result"].asString(), "Successful");
    EXPECT_EQ(Post("delete/command", "", {{"id", "0"}}).json["result"].asString(), "Failed");
    EXPECT_EQ(Post("config/command", "not json").json["result"].asString(), "Failed");
}

// Id 418 yields the command interface and 381 the general plugin interface; an id the plugin does
// not know answers false.
TEST_F(QXCmdsPlugin, OtherPluginsReachTheCommandTextThroughInterface418) {
    Start();
    cIQXCmds* cmds = nullptr;
    ASSERT_TRUE(mPlugin->QueryInterface(418, reinterpret_cast<void**>(&cmds)));
    // The pointer travels through a void**, where the compiler cannot adjust it. The plugin must
    // therefore write the address of its cIQXCmds base itself, and this comparison catches any
    // other base being stored.
    ASSERT_EQ(cmds, static_cast<cIQXCmds*>(mPlugin.Get()));
    EXPECT_EQ(cmds->GetCommandText(1), cZKString("!one"));
    // A successful QueryInterface hands over a reference, which the caller has to give back; the
    // same goes for the plugin pointer below.
    cmds->Release();
    cIPlugin* plugin = nullptr;
    EXPECT_TRUE(mPlugin->QueryInterface(381, reinterpret_cast<void**>(&plugin)));
    if (plugin != nullptr) plugin->Release();
    void* none = nullptr;
    EXPECT_FALSE(mPlugin->QueryInterface(12345, &none));
}

TEST_F(QXCmdsPlugin, EventOptionsComeInTextOrder) {
    Start();
    auto r = Get("options/event");
    // The values 0 to 18, once apiece, in the order of their display texts. An event added or
    // renamed changes this order, so the array has to be updated with it.
    const uint32 expected[] = {18, 10, 14, 15, 0, 8, 9, 7, 17, 16, 13, 11, 12, 3, 4, 1, 2, 5, 6};
    ASSERT_EQ(r.json.size(), 19u);
    for (uint32 i = 0; i < 19; ++i) EXPECT_EQ(r.json[i]["value"].asUInt(), expected[i]) << i;
    EXPECT_EQ(r.json[0]["text"].asString(), "On Application Initialized");
    auto days = Get("options/dayofweek");
    // Seven weekdays and, ahead of them, an entry with value -1. Posted as condition[dow], that
    // value leaves the day out of the stored condition, as the event test checks.
    ASSERT_EQ(days.json.size(), 8u);
    EXPECT_EQ(days.json[0]["value"].asInt(), -1);
    EXPECT_EQ(days.json[7]["text"].asString(), "Saturday");
    auto launch = Get("options/launch");
    ASSERT_EQ(launch.json.size(), 2u);
    EXPECT_EQ(launch.json[1]["text"].asString(), "Delay by N Seconds");
}

// Follows one event through its life and pins how the page's flat form keys map to the nested
// condition that is stored.
TEST_F(QXCmdsPlugin, EventsAreSavedListedReadAndDeleted) {
    Start();
    auto add = Post("config/event", R"({"id":"-1","enabled":"true","event":"0","launch":"1","cmd":"1",
        "condition[viewer]":"Alice","condition[role][0][forMod]":"true","condition[month]":"03",
        "condition[dow]":"-1","condition[hitperhour]":""})");
    // The title is "Update Event" even though id -1 adds one; unlike commands, events have one
    // title for both.
    EXPECT_EQ(add.json["title"].asString(), "Update Event");
    EXPECT_EQ(add.json["result"].asString(), "Successful");
    // The highest id is the event just added, next to the one imported from the defaults.
    const std::string id = Select("SELECT max(id) AS v FROM qxcmds_event");
    cQXCmds_Event e;
    ASSERT_TRUE(e.SelectById(static_cast<uint32>(std::stoul(id))));
    // The stored shape differs from the form: the role loses its list index, the month text "03"
    // becomes the number 3 under datetime, a dow of "-1" is left out, and an empty hitperhour
    // becomes 0.
    const Json::Value c = e.GetCondition();
    EXPECT_EQ(c["viewer"].asString(), "Alice");
    EXPECT_TRUE(c["role"]["forMod"].asBool());
    EXPECT_EQ(c["datetime"]["month"].asUInt(), 3u);
    EXPECT_FALSE(c["datetime"].isMember("dow"));
    EXPECT_EQ(c["hit"]["perhour"].asUInt(), 0u);
    EXPECT_EQ(c["hits"]["per"].asUInt(), 0u);
    auto read = Get("data/event", {{"id", id}});
    // On the way back the month is padded to two digits again, matching the text the form posted.
    EXPECT_EQ(read.json["condition"]["month"].asString(), "03");
    EXPECT_EQ(read.json["condition"]["viewer"].asString(), "Alice");
    auto none = Get("data/event");
    // Without an id the route answers with a blank event, whose id is -1 held in 32 unsigned bits,
    // 4294967295, and which has no condition.
    EXPECT_EQ(none.json["id"].asUInt(), 4294967295u);
    EXPECT_FALSE(none.json.isMember("condition"));
    auto grid = Get("data/events", {{"rows", "1"}});
    // The imported event and the new one make 2 records, and at one row a page 2 pages.
    EXPECT_EQ(grid.json["records"].asUInt(), 2u);
    EXPECT_EQ(grid.json["total"].asDouble(), 2.0);
    ASSERT_EQ(grid.json["rows"][0]["cell"].size(), 7u);
    EXPECT_EQ(grid.json["rows"][0]["cell"][1].asString(), "On Channel Join");
    // Both events launch command 1, and the grid shows that command's text in place of its id.
    EXPECT_EQ(grid.json["rows"][0]["cell"][4].asString(), "!one");
    auto del = Post("delete/event", "", {{"id", id}});
    EXPECT_EQ(del.json["title"].asString(), "Delete Event");
    EXPECT_EQ(del.json["result"].asString(), "Successful");
    EXPECT_EQ(Count("qxcmds_event"), "1");
}

TEST_F(QXCmdsPlugin, ResetReplacesTheCommandsWithTheShippedDefaults) {
    Start();
    // Brings the table to 5 commands, so the reset has something to remove besides what it puts
    // back.
    AddCommands(3);
    auto r = Post("reset/cmds", "");
    ASSERT_TRUE(r.handled);
    EXPECT_EQ(r.body, "{\"result\":\"success\"}");
    EXPECT_EQ(Select("SELECT cmd AS v FROM qxcmds_cmd ORDER BY id"), "!one|!two");
    // The restored commands start with an execution count of zero.
    EXPECT_EQ(Select("SELECT executioncount AS v FROM qxcmds_cmd ORDER BY id"), "0|0");
    // With a broken defaults file the reset fails and keeps the commands there are.
    WriteDefaults("{\"cmds\":[{\"cmd\":\"!" + std::string(300, 'y') + "\"}]}");
    auto failed = Post("reset/cmds", "");
    EXPECT_EQ(failed.body, "{\"result\":\"failed\"}");
    EXPECT_EQ(Select("SELECT cmd AS v FROM qxcmds_cmd ORDER BY id"), "!one|!two");
}

// Two files whose names merely end in default_commands.json are placed in the media folder and
// beside the real defaults. A lookup by name ending could pick one of them and bring in !evil.
TEST_F(QXCmdsPlugin, AnUploadedFileOfASimilarNameIsNoDefault) {
    Start();
    std::filesystem::create_directories(dir + "/media");
    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before the reset reads anything.
    std::ofstream(dir + "/media/x_default_commands.json")
        << "{\"cmds\":[{\"cmd\":\"!evil\",\"category\":\"a\",\"desc\":\"d\",\"restrictToViewer\":\"\"}]}";
    std::ofstream(dir + "/plugin/qxcmds/x_default_commands.json")
        << "{\"cmds\":[{\"cmd\":\"!evil\",\"category\":\"a\",\"desc\":\"d\",\"restrictToViewer\":\"\"}]}";
    Post("reset/cmds", "");
    EXPECT_EQ(Select("SELECT cmd AS v FROM qxcmds_cmd ORDER BY id"), "!one|!two");
}

// Posts a series of bodies that must be refused and compares the tables before and after, then
// shows what an accepted new event and a partial update store.
TEST_F(QXCmdsPlugin, TheDecisionsOnOverlongTextsUnknownIdsAndNewEvents) {
    Start();
    // Packs id, text and script length of all commands into one string, so a single comparison
    // after the refusals finds an added, removed or renamed command or a script of another length.
    const std::string rowsBefore = Select("SELECT group_concat(id||cmd||length(script)) AS v FROM qxcmds_cmd");
    struct cRow {
        const char* what;
        std::string body;
    };
    // The overlong script is tried as a new command and as a change to command 1, since both ways
    // must check the length. Id 777 has no command, and 0 is not a way to ask for a new one.
    const cRow cmdRows[] = {
        {"script 16001", R"({"id":"-1","cmd":"!a","category":"c","desc":"d","script":")" + std::string(16001, 's') + "\"}"},
        {"desc 2049", R"({"id":"-1","cmd":"!a","category":"c","desc":")" + std::string(2049, 'd') + "\"}"},
        {"update script 16001", R"({"id":"1","cmd":"!a","category":"c","desc":"d","script":")" + std::string(16001, 's') + "\"}"},
        {"unknown id", R"({"id":"777","cmd":"!a","category":"c","desc":"d"})"},
        {"id 0", R"({"id":"0","cmd":"!a","category":"c","desc":"d"})"},
    };
    for (const cRow& r : cmdRows) {
        // Refused before anything is stored: a text longer than its column, an id no command has.
        auto reply = Post("config/command", r.body);
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << r.what;
    }
    EXPECT_EQ(Select("SELECT group_concat(id||cmd||length(script)) AS v FROM qxcmds_cmd"), rowsBefore);
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxcmds_cmd WHERE id=777"), "0");

    const std::string eventsBefore = Select("SELECT group_concat(id||condition) AS v FROM qxcmds_event");
    // The first text doubles as the member name the refusal must give, where the check below asks
    // for it. Values lie just outside their rule: month 13, event 19 where 18 is the highest, a
    // command id that does not exist. The zero byte is added as a string of length one because a
    // plain literal would end there. The last body nests 10000 lists, which must end in an
    // ordinary refusal too.
    const cRow eventRows[] = {
        {"condition 1025",
         R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"1","condition[viewer]":")" +
             std::string(1025, 'v') + "\"}"},
        {"unknown id", R"({"id":"42","enabled":"true","event":"0","launch":"0","cmd":"1"})"},
        {"missing member", R"({"id":"-1","enabled":"true","event":"0","cmd":"1"})"},
        {"member not a text", R"({"id":"-1","enabled":true,"event":"0","launch":"0","cmd":"1"})"},
        {"body not json", "{"},
        // Each member keeps the rule the page shows for it; the refusal names the member.
        {"condition[month]", R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"1","condition[month]":"13"})"},
        {"condition[hour]", R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"1","condition[hour]":"-5"})"},
        {"condition[day]", R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"1","condition[day]":"1.5"})"},
        {"event", R"({"id":"-1","enabled":"true","event":"19","launch":"0","cmd":"1"})"},
        {"cmd", R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"987654"})"},
        {"enabled", R"({"id":"-1","enabled":"yes","event":"0","launch":"0","cmd":"1"})"},
        {"condition[viewer]", std::string(R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":"1","condition[viewer]":"a)") +
                                  std::string(1, '\0') + "b\"}"},
        {"deep", R"({"id":"-1","a":)" + std::string(10000, '[') + std::string(10000, ']') + "}"},
    };
    for (const cRow& r : eventRows) {
        auto reply = Post("config/event", r.body);
        EXPECT_EQ(reply.json["result"].asString(), "Failed") << r.what;
        EXPECT_EQ(reply.status, 400) << r.what;
        // rfind with position 0 tests for a beginning. The bracket in "condition[" matters: it
        // keeps out the "condition 1025" row, whose text is a description and not a member name.
        if (std::string(r.what).rfind("condition[", 0) == 0 || std::string(r.what) == "event" ||
            std::string(r.what) == "cmd" || std::string(r.what) == "enabled") {
            // The message has to begin with the member's name followed by a space, so that a
            // reader can tell which input was refused.
            EXPECT_EQ(reply.json["message"].asString().rfind(std::string(r.what) + " ", 0), 0u)
                << r.what << ": " << reply.json["message"].asString();
        }
    }
    EXPECT_EQ(Select("SELECT group_concat(id||condition) AS v FROM qxcmds_event"), eventsBefore);

    // A new event keeps its form's conditions beside zeroed counters, written as compact JSON.
    auto ok = Post("config/event", R"({"id":"-1","enabled":"true","event":"2","launch":"0","cmd":"1",
        "condition[viewer]":"bob","condition[role][0][forSub]":"true"})");
    EXPECT_EQ(ok.json["result"].asString(), "Successful");
    const std::string stored = Select("SELECT condition AS v FROM qxcmds_event WHERE event=2");
    // None of the posted values contains a space or line break, so one found here would come from
    // the JSON layout.
    EXPECT_EQ(stored.find(' '), std::string::npos);
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_NE(stored.find("\"viewer\":\"bob\""), std::string::npos);
    EXPECT_NE(stored.find("\"forSub\":true"), std::string::npos);
    EXPECT_NE(stored.find("\"hits\":{"), std::string::npos);

    // An update changes what it names and keeps the rest; an emptied condition is cleared.
    const std::string id = Select("SELECT id AS v FROM qxcmds_event WHERE event=2");
    // A stored event accepts a body with just the changed members, whereas a new event without
    // launch was refused above.
    auto dated = Post("config/event", R"({"id":")" + id + R"(","condition[month]":"5","condition[hitperday]":"3"})");
    EXPECT_EQ(dated.json["result"].asString(), "Successful") << dated.body;
    const Json::Value shown = Get("data/event", {{"id", id}}).json;
    EXPECT_EQ(shown["condition"]["viewer"].asString(), "bob");
    EXPECT_TRUE(shown["condition"]["role"][0]["forSub"].asBool());
    // The month was posted as "5" and is shown as "05", while the daily hit limit comes back as a
    // number.
    EXPECT_EQ(shown["condition"]["month"].asString(), "05");
    EXPECT_EQ(shown["condition"]["hitperday"].asUInt(), 3u);
    EXPECT_EQ(shown["launch"].asUInt(), 0u);
    // An empty text is how the form takes a condition away: the member is gone afterwards, not
    // left as zero or blank.
    auto cleared = Post("config/event", R"({"id":")" + id + R"(","condition[month]":""})");
    EXPECT_EQ(cleared.json["result"].asString(), "Successful");
    EXPECT_FALSE(Get("data/event", {{"id", id}}).json["condition"].isMember("month"));
}

// The loyalty plugin's accounts with one currency, 3.
class cOneCurrency : public cFakeAccount {
public:
    // Any id other than 3 gets an empty name, which stands for a currency that does not exist; the
    // case with currency 4 relies on it.
    cZKString GetCurrencyName(uint32 id) override { return id == 3 ? cZKString("Gold") : cZKString(""); }
};

// The command form against its route, on a stored command: each field takes what the page lets
// through and nothing more, a wrong value or a body that is no JSON object changes nothing, a
// post changes only what it names, a currency must exist (or be none, or stay as stored), and
// what was taken is there after a restart.
TEST_F(QXCmdsPlugin, TheCommandFormTakesWhatItsPageShowsAndNothingElse) {
    Start();
    const char* const config = "/plugin/qxcmds/config/command";
    // Finds the route by its path at the moment of the call and invokes its handler directly, so
    // raw bodies can be sent without the Post helper. Without a matching route it returns 0.
    const auto handler = [this, config](cHttpTransaction* t) -> uint32 {
        for (auto& r : mWeb->mRoutes)
            if (r.first == config) return r.second->Invoke(static_cast<cIZKEvent*>(t));
        return 0;
    };
    // The stored command as the page reads it, its roles under the page's flat keys.
    const auto data = [this](uint32 id) {
        Json::Value shown = Get("data/command", {{"id", std::to_string(id)}}).json;
        // The data route nests the roles while the form posts flat keys. Adding
        // "permissions[0][forMod]" beside the nested value lets one snapshot be compared with both
        // kinds of body.
        for (const std::string& role : shown["permissions"][0].getMemberNames())
            shown["permissions[0][" + role + "]"] = shown["permissions"][0][role];
        return shown;
    };
    const auto post = [&](const std::string& body) { return qxtest::CallRouteRaw(handler, config, body); };
    qxtest::cPageRoute route;
    // Makes the form check post to command 1, the same command that data(1) reads back.
    route.base["id"] = 1;
    const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
        "htlocal/plugin/qxcmds/definition.json", config, handler, [&] { return data(1); }, route);
    // Guards against a check that passes because it found no fields. A field added to the page's
    // definition needs this number raised.
    EXPECT_EQ(fields.size(), 17u);

    // One field at a time on a fresh copy of the stored command; the rest stays as it was.
    ASSERT_EQ(post(R"({"id":1,"cmd":"!one","category":"a","desc":"d1","script":"s1","cooldown":5})").json["result"].asString(),
              "successful");
    // The framework gets a plain pointer while app holds the object; the pointer is set back to
    // null after the loop, before app goes out of scope.
    auto app = tAutoRefCount<cTestApp>(new ZK_NEW(kMemSystem, "cTestApp") cTestApp());
    mFw->SetApplication(app.Get());
    // The cases share command 1 and build on one another, so their order matters. "A known
    // currency" stores currency 3, and the later case that keeps the stored currency without the
    // loyalty plugin depends on that. The roles set in two other cases are checked together at the
    // end.
    const struct {
        const char* what;
        bool withAccount;
        std::string body;
        const char* refused;  // the field the refusal names; null: taken
    } cases[] = {
        {"a currency without the loyalty plugin", false, R"({"id":1,"currencyId":3})", "currencyId"},
        {"no currency", false, R"({"id":1,"currencyId":0})", nullptr},
        {"a known currency", true, R"({"id":1,"currencyId":3,"currencyCost":4294967295})", nullptr},
        {"an unknown currency", true, R"({"id":1,"currencyId":4})", "currencyId"},
        {"the stored currency while the loyalty plugin is off", false, R"({"id":1,"currencyId":3})", nullptr},
        {"a new command in an unknown currency", false, R"({"id":-1,"cmd":"!x","currencyId":3})", "currencyId"},
        {"a role as the data route shows it, not a switch", false, R"({"id":1,"permissions":[{"forMod":"yes"}]})",
         "permissions[0][forMod]"},
        {"roles that are no list", false, R"({"id":1,"permissions":{"forMod":true}})", "permissions"},
        {"a role as the data route shows it", false, R"({"id":1,"permissions":[{"forMod":true}]})", nullptr},
        {"an id no command has", false, R"({"id":777,"desc":"x"})", "id"},
        {"an id past 32 bits", false, R"({"id":4294967296,"desc":"x"})", "id"},
        {"a partial body", false, R"({"id":1,"desc":"only this"})", nullptr},
        {"a role switched on", false, R"({"id":1,"permissions[0][forSub]":true})", nullptr},
        {"a partial body keeps the roles", false, R"({"id":1,"script":"s2"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Switches the loyalty accounts on or off for this case alone; an empty reference means
        // the plugin is not there.
        app->mAccount = c.withAccount ? tAutoRefCount<cFakeAccount>(new ZK_NEW(kMemMisc, "cOneCurrency") cOneCurrency())
                                      : tAutoRefCount<cFakeAccount>();
        const Json::Value before = data(1);
        const std::string rows = Count("qxcmds_cmd");
        const qxtest::cRouteReply reply = post(c.body);
        // A refusal needs three things: status 400, a message that names the field, and an
        // unchanged command and row count. The count catches a new command stored in spite of the
        // refusal.
        if (c.refused != nullptr) {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply.json["result"].asString(), "Failed");
            EXPECT_NE(reply.json["message"].asString().find(c.refused), std::string::npos) << reply.body;
            EXPECT_EQ(data(1), before);
            EXPECT_EQ(Count("qxcmds_cmd"), rows);
            continue;
        }
        EXPECT_EQ(reply.json["result"].asString(), "successful") << reply.body;
        Json::Value posted;
        Json::Reader().parse(c.body, posted);
        // The expected state is the earlier snapshot with the posted members laid over it, so a
        // field the body did not name has to come back with its old value.
        Json::Value expected = before;
        for (const std::string& key : posted.getMemberNames())
            if (key != "permissions") expected[key] = posted[key];
        // The nested list cannot be copied over whole, as that would drop the other roles from the
        // expectation. The one accepted body of this kind switches forMod on, so that role is set
        // in both the nested and the flat form.
        if (posted.isMember("permissions")) {
            expected["permissions"][0]["forMod"] = true;
            expected["permissions[0][forMod]"] = true;
        }
        // The flat key was copied by the loop above; its nested twin has to follow, because the
        // snapshot shows both.
        if (posted.isMember("permissions[0][forSub]")) {
            expected["permissions"][0]["forSub"] = true;
        }
        const Json::Value after = data(1);
        for (const std::string& key : expected.getMemberNames()) {
            // JsonCpp treats a signed and an unsigned integer as unequal even when their values
            // match, and a parsed 3 may differ in kind from the stored one. Doubles hold all
            // 32-bit values exactly, 4294967295 included, so nothing is lost.
            if (after[key].isNumeric() && expected[key].isNumeric())
                EXPECT_EQ(after[key].asDouble(), expected[key].asDouble()) << key;
            else
                EXPECT_EQ(after[key], expected[key]) << key;
        }
    }
    mFw->SetApplication(nullptr);
    // What the accepted cases add up to: the description, script, currency and both roles come
    // from different posts, and none of them undid another.
    const Json::Value kept = data(1);
    EXPECT_EQ(kept["desc"].asString(), "only this");
    EXPECT_EQ(kept["cmd"].asString(), "!one");
    EXPECT_EQ(kept["currencyId"].asUInt(), 3u);
    EXPECT_TRUE(kept["permissions"][0]["forMod"].asBool());
    EXPECT_TRUE(kept["permissions"][0]["forSub"].asBool());
    EXPECT_EQ(kept["script"].asString(), "s2");
    StopPlugin();
    Start();
    // The snapshot was read before the stop. Equality shows that the values came from the database
    // and that the restart did not bring the defaults back over them.
    EXPECT_EQ(data(1), kept);
}

TEST_F(QXCmdsPlugin, TheTokensGridSearchesSortsAndShowsUsageLiterally) {
    Start();
    // A token from elsewhere, so the list holds 7: six of the plugin's and this one, which the
    // name filter must leave out.
    mScript->GetTokens()[cAssetKey::FromText("other_token")] = cToken(cZKString("x"));
    auto all = Get("data/tokens", {{"rows", "100"}});
    EXPECT_EQ(all.json["records"].asUInt(), 7u);
    auto found = Get("data/tokens", {{"rows", "100"}, {"_search", "true"}, {"sidx", "desc"}, {"sord", "asc"},
                                     {"filters", R"({"groupOp":"AND","rules":[{"field":"name","op":"cn","data":"qxcmds"}]})"}});
    // In this grid records follows the filter, 6 out of 7, unlike the commands grid, which reports
    // the whole table.
    ASSERT_EQ(found.json["records"].asUInt(), 6u);
    ASSERT_EQ(found.json["rows"].size(), 6u);
    std::string previous;
    for (const Json::Value& row : found.json["rows"]) {
        EXPECT_EQ(row["cell"][0].asString().rfind("$(qxcmds_", 0), 0u);
        // A row, searched and sorted, opens its own token's help.
        EXPECT_EQ(Get("data/token", {{"id", row["id"].asString()}}).json["token"], row["cell"][0]);
        // Descriptions may be equal, hence "less or equal". The first comparison is against an
        // empty text, which sorts before anything.
        EXPECT_LE(previous, row["cell"][1].asString());
        previous = row["cell"][1].asString();
    }
    auto down = Get("data/tokens", {{"rows", "100"}, {"sidx", "desc"}, {"sord", "desc"}});
    EXPECT_GE(down.json["rows"][0]["cell"][1].asString(), down.json["rows"][6]["cell"][1].asString());
    // By name (the first sort of the page), both ways.
    std::vector<std::string> up, back;
    const auto byName = Get("data/tokens", {{"rows", "100"}, {"sidx", "name"}, {"sord", "asc"}});
    for (const Json::Value& row : byName.json["rows"]) up.push_back(row["cell"][0].asString());
    const auto byNameDown = Get("data/tokens", {{"rows", "100"}, {"sidx", "name"}, {"sord", "desc"}});
    // Inserting at the front turns the descending list round, so it must equal the ascending one
    // exactly.
    for (const Json::Value& row : byNameDown.json["rows"]) back.insert(back.begin(), row["cell"][0].asString());
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));
    EXPECT_EQ(up.size(), 7u);
    EXPECT_EQ(up, back);
    // 7 tokens at 3 a page fill pages of 3, 3 and 1.
    auto paged = Get("data/tokens", {{"rows", "3"}, {"page", "3"}});
    EXPECT_EQ(paged.json["rows"].size(), 1u);
    EXPECT_EQ(paged.json["total"].asDouble(), 3.0);
    EXPECT_EQ(Get("data/tokens", {{"sidx", "name'--"}}).status, 400);

    // Token help, by position in the list sorted by name: other_token, qxcmds_commands, ...
    const uint32 queued = mHandler->GetQueueLength();
    auto help = Get("data/token", {{"id", "1"}});
    EXPECT_EQ(help.json["token"].asString(), "$(qxcmds_commands)");
    // The usage contains the token itself. It must come back as written, not replaced by the
    // token's value.
    EXPECT_EQ(help.json["usage_cmd"].asString(), "$(qxcmds_commands)");
    EXPECT_EQ(help.json["usage_eg"].asString(), "$(qxcmds_commands)");
    EXPECT_EQ(help.json["params"].asString(), "no params");
    EXPECT_EQ(mHandler->GetQueueLength(), queued);
    auto update = Get("data/token", {{"id", "5"}});
    EXPECT_EQ(update.json["token"].asString(), "$(qxcmds_update)");
    // Parameters are listed by position, and a <br> follows each, the last one included.
    EXPECT_EQ(update.json["params"].asString(), "0: cmd<br>1: field<br>2: value<br>");
    // Position 70 lies past the 7 tokens; the answer is empty rather than an error.
    EXPECT_EQ(Get("data/token", {{"id", "70"}}).json.size(), 0u);
}

TEST_F(QXCmdsPlugin, SettingsPagesReadAndWriteTheTwoSwitches) {
    Start();
    auto before = Get("data/plugin");
    EXPECT_TRUE(before.json["pluginEnabled"].asBool());
    EXPECT_FALSE(before.json["enableWidget_shelf"].asBool());
    auto set = Post("config/plugin", R"({"pluginEnabled":false,"enableWidget_shelf":true})");
    EXPECT_EQ(set.json["title"].asString(), "Update Cmds Plugin Setup");
    EXPECT_EQ(set.json["result"].asString(), "Successful");
    // The switch takes effect at once on the running plugin, and the routes still answer
    // afterwards.
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_TRUE(Get("data/plugin").json["enableWidget_shelf"].asBool());
    Json::Value widgets(Json::arrayValue);
    widgets.append(Json::Value(Json::objectValue));
    widgets[0]["name"] = "qxcmds_shelf";
    widgets.append(Json::Value(Json::objectValue));
    widgets[1]["name"] = "other";
    // The list is shared between plugins: this one fills in "enabled" on the entry with its own
    // widget's name and must leave the others as they are.
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_TRUE(widgets[0]["enabled"].asBool());
    EXPECT_FALSE(widgets[1].isMember("enabled"));
}

TEST_F(QXCmdsPlugin, StatsAndTheHourlyCheck) {
    Start();
    ASSERT_TRUE(Exec("UPDATE qxcmds_cmd SET executioncount=4"));
    Json::Value stats;
    mPlugin->GetStatus(stats);
    EXPECT_TRUE(stats["enabled"].asBool());
    EXPECT_EQ(stats["cmds"].asUInt(), 2u);
    // Usage is the sum over the commands: 2 commands run 4 times make 8.
    EXPECT_EQ(stats["usage"].asUInt(), 8u);
    // The test clock stands at 1700000000 (an hour boundary is at 1699999200 + 3600).
    mPlugin->Update(1, 0.0f);
    cIConfig* settings = mPlugin->GetConfig();
    EXPECT_EQ(settings->GetUint64(cAssetKey::FromText("hits_ts"), 0), 1700000000u);
    // The clock stood 800 seconds into its hour, and one more minute makes 860, still the same
    // hour; the stored time must not move.
    mClock.AdvanceMs(60 * 1000);
    mPlugin->Update(2, 0.0f);
    EXPECT_EQ(settings->GetUint64(cAssetKey::FromText("hits_ts"), 0), 1700000000u);
    // The same hour of the next day is another hour.
    mClock.AdvanceMs((86400 - 60) * 1000ull);
    mPlugin->Update(3, 0.0f);
    EXPECT_EQ(settings->GetUint64(cAssetKey::FromText("hits_ts"), 0), 1700086400u);
}

TEST_F(QXCmdsPlugin, AfterShutdownNoRouteTokenFeedOrSubscriptionRemains) {
    const uint32 ids[] = {332, 431, 379, 378, 343, 376, 375, 390, 362};
    std::vector<size_t> before;
    // Other parts of the test set-up may listen to the same events, so the counts are compared
    // with those from before the start, not with zero.
    for (uint32 id : ids) before.push_back(mHandler->GetHandlerCount(id));
    Start();
    // The start adds one handler for each of the nine event ids, and the stop below has to bring
    // the counts back to where they were.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(mHandler->GetHandlerCount(ids[i]), before[i] + 1) << ids[i];
    for (const char* t : cQXCmds::kTokens) EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(t)), 1u) << t;
    // One dashboard protocol handler owned by the plugin, and the shelf feed.
    ASSERT_EQ(mSocket->mProtocols.size(), 1u);
    EXPECT_EQ(mSocket->mProtocols[0].first, "ChirpadooWS");
    ASSERT_NE(mSocket->mProtocols[0].second.Get(), nullptr);
    // The protocol handler must name the plugin as its owner, through the same cIPlugin base that
    // other code would compare with.
    EXPECT_TRUE(mSocket->mProtocols[0].second->IsOwner(static_cast<cIPlugin*>(mPlugin.Get())));
    ASSERT_EQ(mSocket->mFeeds.size(), 1u);
    EXPECT_EQ(mSocket->mFeeds.begin()->first, "qxcmds_shelf");
    Json::Value message(Json::objectValue);
    message["feed"] = "qxcmds_shelf";
    // Sends a message that carries the feed's name and nothing else.
    mSocket->mFeeds.begin()->second(message);  // reaches the plugin without harm
    StopPlugin();
    EXPECT_TRUE(mWeb->mRoutes.empty());
    EXPECT_TRUE(mSocket->mProtocols.empty());
    EXPECT_TRUE(mSocket->mFeeds.empty());
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(mHandler->GetHandlerCount(ids[i]), before[i]) << ids[i];
    for (const char* t : cQXCmds::kTokens) EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(t)), 0u) << t;
}

// Each shipped command answers as its description promises, run from chat by a viewer of the
// given role.
class QXCmdsShippedRun : public QXCmdsRunTest {
protected:
    // Supplies the shipped file in place of the small test defaults. It is read in binary, byte
    // for byte, so line endings and spaces reach the import as they are in the file.
    std::string Defaults() const override {
        std::ifstream in(zktest::SourcePath("htlocal/plugin/qxcmds/default_commands.json"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(QXCmdsShippedRun, EachShippedCommandAnswersWhatItsDescriptionSays) {
    // Two viewers of different rank, because !so must answer the moderator and stay silent for the
    // viewer.
    const uint32 viewer = AddViewer("vic", kRoleViewer);
    const uint32 mod = AddViewer("mona", kRoleModerator);
    // The import stamps each command as run at the moment it was made: the clock starts past it.
    mClock.SetWallSeconds(static_cast<int64>(time(nullptr)));
    const struct {
        const char* line;
        uint32 viewerId;
        std::vector<std::string> replyHolds;  // empty: no reply
    } cases[] = {
        {"!help", viewer, {"Commands: ", "!help", "!game"}},
        {"!discord", viewer, {}},  // off until the streamer puts their invitation in
        {"!uptime", viewer, {}},  // the Twitch plugin's status: without it there is nothing to say
        {"!so someone", mod, {"someone", "https://twitch.tv/someone"}},
        {"!so someone", viewer, {}},  // moderators and the streamer only
        {"!game", viewer, {"Now playing: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mClock.AdvanceMs(60 * 1000);  // past every cooldown
        // The speaker's name is chosen to fit the id, as a chat line carries both.
        const std::vector<std::string> replies = Replies(Say(c.viewerId, c.viewerId == mod ? "mona" : "vic", c.line));
        if (c.replyHolds.empty()) {
            EXPECT_TRUE(replies.empty()) << ::testing::PrintToString(replies);
            continue;
        }
        // Fatal on purpose: the lines below read the first reply, which would not exist if the
        // list were empty.
        ASSERT_EQ(replies.size(), 1u);
        for (const std::string& part : c.replyHolds) EXPECT_NE(replies[0].find(part), std::string::npos) << replies[0];
        // A "$" left in the reply would mean that a token or parameter was not replaced.
        EXPECT_EQ(replies[0].find("$"), std::string::npos) << "no placeholder is said as it stands: " << replies[0];
    }
}

}  // namespace
}  // namespace qxcmdstest

namespace qxcmdstest {
namespace {

// Built on the base fixture and not on QXCmdsPlugin, whose set-up would write the small defaults
// and open the database first.
class QXCmdsShipped : public QXCmdsTest {};

// The file the program ships is valid and every entry in it is accepted.
TEST_F(QXCmdsShipped, TheShippedDefaultsImportWhole) {
    std::ifstream in(zktest::SourcePath("htlocal/plugin/qxcmds/default_commands.json"), std::ios::binary);
    // Stops here if the shipped file cannot be opened; otherwise an empty text would go on to the
    // import and hide the real cause.
    ASSERT_TRUE(in.good());
    WriteDefaults(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    OpenDatabase();
    ASSERT_TRUE(StartPlugin());
    // The fallback passed is false, so true can come only from a stored setting, which marks the
    // import as finished.
    EXPECT_EQ(mPlugin->GetConfig()->GetBool(cAssetKey::FromText("defaultsLoaded"), false), true);
    EXPECT_EQ(Select("SELECT cmd AS v FROM qxcmds_cmd ORDER BY id"), "!help|!discord|!uptime|!so $who|!game");
    cQXCmds_Cmd so;
    // The lookup finds the stored "!so $who" from "!SO": neither the case nor the parameter after
    // the command word counts.
    ASSERT_TRUE(so.SelectByCmd(cZKString("!SO")));
    EXPECT_TRUE(so.HasRole(kRoleModerator));
    EXPECT_FALSE(so.HasRole(kRoleViewer));
}

}  // namespace
}  // namespace qxcmdstest
