// The greeting plugin's admin routes, handed their requests as the web server hands them over.
#include "greet_test_support.h"

namespace greettest {
namespace {

class GreetRoutesTest : public GreetTest {
protected:
    void SetUp() override {
        GreetTest::SetUp();
        if (HasFatalFailure()) return;
        StartPlugin(false);
    }
    Json::Value Get(tHandler handler, const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return Call(handler, kGet, route, "", query).json;
    }
    Json::Value Post(tHandler handler, const std::string& route, const std::string& body) {
        return Call(handler, kPost, route, body).json;
    }
};

TEST_F(GreetRoutesTest, SixteenRoutesEachAnsweringItsOwnMethodAndGoneAfterShutdown) {
    std::vector<std::string> routes;
    mHttpd->ForEachUrl([&](const cZKString& r) {
        if (std::string(r.GetString()).rfind("/plugin/qxgreet/", 0) == 0) routes.push_back(r.GetString());
    });
    std::sort(routes.begin(), routes.end());
    const std::vector<std::string> expected{
        "/plugin/qxgreet/config/greeting",       "/plugin/qxgreet/config/greetsettings",
        "/plugin/qxgreet/config/partsettings",   "/plugin/qxgreet/config/plugin",
        "/plugin/qxgreet/data/greeting",         "/plugin/qxgreet/data/greetings",
        "/plugin/qxgreet/data/greetsettings",    "/plugin/qxgreet/data/partsettings",
        "/plugin/qxgreet/data/plugin",           "/plugin/qxgreet/delete/greeting",
        "/plugin/qxgreet/options/greetings",     "/plugin/qxgreet/options/massgreetings",
        "/plugin/qxgreet/options/masspartings",  "/plugin/qxgreet/options/offlines",
        "/plugin/qxgreet/options/partings",      "/plugin/qxgreet/options/selection_rules"};
    EXPECT_EQ(routes, expected);
    struct cRoute {
        tHandler handler;
        const char* route;
        int32 method;
    };
    const cRoute table[] = {
        {&cQXGreet::OnHttpPlugin, "data/plugin", kGet},          {&cQXGreet::OnHttpPlugin, "config/plugin", kPost},
        {&cQXGreet::OnHttpSettings, "data/greetsettings", kGet}, {&cQXGreet::OnHttpSettings, "config/greetsettings", kPost},
        {&cQXGreet::OnHttpSettings, "data/partsettings", kGet},  {&cQXGreet::OnHttpSettings, "config/partsettings", kPost},
        {&cQXGreet::OnHttpGreeting, "data/greeting", kGet},      {&cQXGreet::OnHttpGreeting, "config/greeting", kPost},
        {&cQXGreet::OnHttpGreeting, "delete/greeting", kPost},   {&cQXGreet::OnHttpOptions, "options/greetings", kGet},
        {&cQXGreet::OnHttpOptions, "options/partings", kGet},    {&cQXGreet::OnHttpOptions, "options/massgreetings", kGet},
        {&cQXGreet::OnHttpOptions, "options/masspartings", kGet}, {&cQXGreet::OnHttpOptions, "options/offlines", kGet},
        {&cQXGreet::OnHttpOptions, "options/selection_rules", kGet}};
    for (const cRoute& r : table) {
        const int32 other = r.method == kGet ? kPost : kGet;
        EXPECT_FALSE(Call(r.handler, other, r.route, "{}").answered) << r.route;
    }
    // Deletes by GET are not served: a link cannot delete.
    EXPECT_FALSE(Call(&cQXGreet::OnHttpGreeting, kGet, "delete/greeting", "", {{"id", "1"}}).answered);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "5");
    StopPlugin();
    int left = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { left += std::string(r.GetString()).rfind("/plugin/qxgreet/", 0) == 0; });
    EXPECT_EQ(left, 0);
}

TEST_F(GreetRoutesTest, OptionListsAndSelectionRules) {
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpOptions, "options/greetings")),
              R"([{"text":"/me welcomes $(name).","value":1},{"text":"None","value":0}])");
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpOptions, "options/partings")),
              R"([{"text":"/me waves bye to $(name).","value":2},{"text":"None","value":0}])");
    EXPECT_EQ(Get(&cQXGreet::OnHttpOptions, "options/massgreetings").size(), 2u);
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpOptions, "options/masspartings")),
              R"([{"text":"G'bye $(names) quitters.","value":4}])");
    EXPECT_EQ(Get(&cQXGreet::OnHttpOptions, "options/offlines")[0]["value"].asUInt(), 5u);
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpOptions, "options/selection_rules")),
              R"([{"text":"Static","value":1},{"text":"Random","value":2},{"text":"Sequential","value":3},)"
              R"({"text":"Ordered","value":4}])");
}

TEST_F(GreetRoutesTest, TheGridPagesSortsAndFiltersButCountsTheWholeTable) {
    Json::Value page = Get(&cQXGreet::OnHttpGreetings, "data/greetings", {{"rows", "2"}});
    EXPECT_TRUE(page["total"].isDouble());
    EXPECT_EQ(page["total"].asDouble(), 3.0);
    EXPECT_EQ(page["records"].asUInt(), 5u);
    ASSERT_EQ(page["rows"].size(), 2u);
    page = Get(&cQXGreet::OnHttpGreetings, "data/greetings",
               {{"rows", "2"}, {"_search", "true"},
                {"filters", R"({"groupOp":"AND","rules":[{"field":"category","op":"bw","data":"masspart"}]})"}});
    EXPECT_EQ(page["total"].asDouble(), 3.0);
    EXPECT_EQ(page["records"].asUInt(), 5u);
    ASSERT_EQ(page["rows"].size(), 1u);
    EXPECT_EQ(Compact(page["rows"][0]), R"({"cell":[4,"masspart","G&#39;bye $(names) quitters.",0],"id":4})");
    page = Get(&cQXGreet::OnHttpGreetings, "data/greetings", {{"sidx", "msgid"}, {"sord", "desc"}});
    EXPECT_EQ(page["rows"][0]["id"].asUInt(), 5u);
    const qxtest::cRouteReply refused =
        Call(&cQXGreet::OnHttpGreetings, kGet, "data/greetings", "", {{"sidx", "msg;DROP"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "5");
}

TEST_F(GreetRoutesTest, SwitchAndSettingsRoundTripAndABodyThatIsNoJsonChangesNothing) {
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpPlugin, "data/plugin")), R"({"pluginEnabled":false})");
    EXPECT_EQ(Compact(Post(&cQXGreet::OnHttpPlugin, "config/plugin", R"({"pluginEnabled":true})")),
              R"({"result":"Successful","title":"Update Greet Plugin Setup"})");
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Post(&cQXGreet::OnHttpPlugin, "config/plugin", "nope")["result"].asString(), "Failed");
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Text(Get(&cQXGreet::OnHttpSettings, "data/greetsettings")),
              Text(Json::Value([] {
                  Json::Value v;
                  v["greetEnabled"] = true;
                  v["currentGreetId"] = 1;
                  v["nextGreetRule"] = 1;
                  v["massGreetEnabled"] = true;
                  v["massGreetDelay"] = 15;
                  v["currentMassGreetId"] = 3;
                  return v;
              }())));
    EXPECT_EQ(Compact(Post(&cQXGreet::OnHttpSettings, "config/greetsettings", R"({"greetEnabled":true})")),
              R"({"result":"Successful","title":"Update Greet Message Setup"})");
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpSettings, "data/greetsettings")),
              R"({"currentGreetId":1,"currentMassGreetId":3,"greetEnabled":true,"massGreetDelay":15,)"
              R"("massGreetEnabled":true,"nextGreetRule":1})");
    EXPECT_EQ(Post(&cQXGreet::OnHttpSettings, "config/partsettings", "{bad")["result"].asString(), "Failed");
    const Json::Value part = Get(&cQXGreet::OnHttpSettings, "data/partsettings");
    EXPECT_EQ(part["currentMassPartId"].asUInt(), 4u);
    EXPECT_TRUE(part["massPartEnabled"].asBool());
    EXPECT_EQ(Post(&cQXGreet::OnHttpSettings, "config/partsettings",
                   R"({"partEnabled":true,"currentPartId":2,"nextPartRule":3,"massPartEnabled":false,)"
                   R"("massPartDelay":30,"currentMassPartId":4})")["title"].asString(),
              "Update Part Message Setup");
    EXPECT_EQ(Get(&cQXGreet::OnHttpSettings, "data/partsettings")["nextPartRule"].asUInt(), 3u);
    // Stored, not only in memory.
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxgreet")));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("massPartDelay"), 0), 30u);
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("currentOfflineId"), 0), 5u);
}

TEST_F(GreetRoutesTest, SwitchesSavedOnThePagesShowAtTheNextJoinAndPart) {
    // Offline: joins and parts wait for the mass messages when their switches let them.
    Status(0);
    const auto waiting = [this](bool join) {
        if (join)
            GreetTest::Post<cChannelJoin>("ann");
        else
            GreetTest::Post<cChannelPart>("ann");
        Deliver();
        const auto& names = join ? mPlugin->GetMassGreetNames() : mPlugin->GetMassPartNames();
        uint32 count = 0;
        for (const auto& [chat, list] : names) count += list.mCount;
        return count;
    };
    const struct {
        const char* route;
        const char* body;
        uint32 joins, parts;  // waiting after one more join and one more part
    } steps[] = {
        {"config/plugin", R"({"pluginEnabled":false})", 0, 0},
        {"config/plugin", R"({"pluginEnabled":true})", 1, 1},
        {"config/greetsettings", R"({"massGreetEnabled":false})", 1, 2},
        {"config/partsettings", R"({"partEnabled":true,"massPartEnabled":false})", 1, 2},
        {"config/partsettings", R"({"partEnabled":false,"massPartEnabled":true})", 1, 2},
        {"config/greetsettings", R"({"massGreetEnabled":true})", 2, 2},
        {"config/partsettings", R"({"partEnabled":true,"massPartEnabled":true})", 3, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.body);
        const tHandler handler =
            std::string(step.route) == "config/plugin" ? &cQXGreet::OnHttpPlugin : &cQXGreet::OnHttpSettings;
        EXPECT_EQ(Post(handler, step.route, step.body)["result"].asString(), "Successful");
        EXPECT_EQ(waiting(true), step.joins);
        EXPECT_EQ(waiting(false), step.parts);
    }
}

TEST_F(GreetRoutesTest, MessagesAreReadAddedUpdatedAndDeleted) {
    EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpGreeting, "data/greeting", {{"id", "2"}})),
              R"({"category":"part","id":2,"msg":"/me waves bye to $(name).","nextmsgid":0})");
    for (const char* id : {"0", "99", "x"})
        EXPECT_EQ(Compact(Get(&cQXGreet::OnHttpGreeting, "data/greeting", {{"id", id}})), R"({"id":-1})") << id;
    EXPECT_EQ(Compact(Post(&cQXGreet::OnHttpGreeting, "config/greeting",
                           R"j({"id":-1,"category":"greet","msg":"hi $(name)","nextmsgid":0})j")),
              R"({"result":"Successful","title":"Add Greeting"})");
    EXPECT_EQ(Select("SELECT msg AS v FROM qxgreet_msg WHERE msgid=6"), "hi $(name)");
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "config/greeting",
                   R"j({"id":6,"category":"greet","msg":"hello $(name)","nextmsgid":1})j")["title"].asString(),
              "Update Greeting");
    EXPECT_EQ(Select("SELECT msg||':'||nextmsgid AS v FROM qxgreet_msg WHERE msgid=6"), "hello $(name):1");
    // An id no message has adds one, under "Update".
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "config/greeting", R"({"id":50,"category":"part","msg":"b"})")["title"]
                  .asString(),
              "Update Greeting");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "7");
    // Too long, or no JSON: nothing stored.
    const std::string longText = "{\"id\":6,\"category\":\"greet\",\"msg\":\"" + std::string(257, 'x') + "\"}";
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "config/greeting", longText)["result"].asString(), "Failed");
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "config/greeting", "msg=x")["result"].asString(), "Failed");
    EXPECT_EQ(Select("SELECT msg AS v FROM qxgreet_msg WHERE msgid=6"), "hello $(name)");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg"), "7");
    // Deletes.
    EXPECT_EQ(Compact(Post(&cQXGreet::OnHttpGreeting, "delete/greeting", R"({"id":0})")),
              R"({"result":"Failed","title":"Delete Greeting"})");
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "delete/greeting", R"({"id":999})")["result"].asString(), "Successful");
    EXPECT_EQ(Post(&cQXGreet::OnHttpGreeting, "delete/greeting", "id=3")["result"].asString(), "Failed");
    ASSERT_TRUE(Exec("UPDATE qxgreet_msg SET nextmsgid=3 WHERE msgid=5"));
    const qxtest::cRouteReply byQuery =
        Call(&cQXGreet::OnHttpGreeting, kPost, "delete/greeting", "", {{"id", "3"}});
    EXPECT_EQ(byQuery.json["result"].asString(), "Successful");
    EXPECT_EQ(Select("SELECT nextmsgid AS v FROM qxgreet_msg WHERE msgid=5"), "0");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxgreet_msg WHERE msgid=3"), "0");
}

}  // namespace
}  // namespace greettest
