// The Hue plugin in the framework: start and shutdown, the state machine on a fake clock, the
// tokens, the admin routes and the reply handling that needs no bridge.
#include <gtest/gtest.h>

#include "hue_plugin_support.h"
#include "pluginconfig.h"
#include "zkassert_capture.h"

namespace {

using huetest::HuePluginTest;
using huetest::Text;

TEST_F(HuePluginTest, InitRegistersTheTokensAndDefaultsAndShutdownTakesThemBack) {
    Start();
    for (const char* key : {"hub_id", "hub_ipaddr", "hub_username"}) EXPECT_EQ(Value(key), "") << key;
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_EQ(mPlugin->GetSteps().GetState(), qxhue::kStateDisabled);
    auto& tokens = mScript->GetTokens();
    for (const char* name : {"qxhue_refresh", "qxhue_room", "qxhue_scene"})
        EXPECT_EQ(tokens.count(cAssetKey::FromText(name)), 1u) << name;
    const cToken& room = tokens.at(cAssetKey::FromText("qxhue_room"));
    EXPECT_EQ(room.mParams->GetUint32(kKey_argc, 0), 2u);
    EXPECT_STREQ(room.mParams->GetString(kKey_arg1).GetString(), "state");
    EXPECT_STREQ(room.mHelp.mDesc.GetString(), "room onoff");
    Settings().SetBool(kKey_pluginEnabled, true);
    EXPECT_EQ(Expand("$(qxhue_refresh)"), "hue refresh requested");
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), qxhue::kEventOnGetDevices);

    ASSERT_TRUE(mPlugin->Shutdown());
    mStarted = false;
    for (const char* name : {"qxhue_refresh", "qxhue_room", "qxhue_scene"})
        EXPECT_EQ(tokens.count(cAssetKey::FromText(name)), 0u) << name;
}

TEST_F(HuePluginTest, AnEnabledPluginAsksTheDiscoveryServiceInItsThirdStep) {
    StartStandIn();
    Start();
    Set("discovery_url", mStandIn->DiscoveryHttp());
    Settings().SetBool(kKey_pluginEnabled, true);
    ASSERT_TRUE(Settings().Save());
    ASSERT_TRUE(mPlugin->Shutdown());
    ASSERT_TRUE(mPlugin->Init(1));
    EXPECT_EQ(mPlugin->GetSteps().GetState(), qxhue::kStateInit);
    Tick();
    Tick();
    EXPECT_EQ(mPlugin->GetSteps().GetState(), qxhue::kStateReady);
    Tick();
    ASSERT_TRUE(Received("discovery", 1));
    ASSERT_TRUE(Until([&] { return Select("SELECT count(*) AS v FROM qxhue_device") == "2"; }));
    // Two events in one step: the second stays.
    mPlugin->SetNextEvent(qxhue::kEventOnGetDevices);
    mPlugin->SetNextEvent(qxhue::kEventOnResourceDeviceComplete);
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), qxhue::kEventOnResourceDeviceComplete);
    // Switched off from the page: the next step leaves the ready state.
    EXPECT_EQ(Result(Post("/plugin/qxhue/config/plugin", R"({"pluginEnabled":false,"enableWidget":false})")),
              "Update Plugin Setup: Successful");
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), qxhue::kEventDisable);
}

TEST_F(HuePluginTest, DiscoveryRepliesWriteOnlyWhatChanged) {
    StartStandIn();
    Start();
    const auto discover = [&](int status, const std::string& body) {
        Json::Value c(Json::objectValue);
        c["cmd"] = "discovery";
        c["status"] = status;
        c["body"] = body;
        ASSERT_TRUE(Command(c));
        const size_t asked = mStandIn->Requests("discovery").size();
        const uint32 handled = mPlugin->GetRepliesHandled();
        ClearLog();
        mPlugin->API_GetHubIPAddress();
        ASSERT_TRUE(Received("discovery", asked + 1));
        ASSERT_TRUE(Until([&] { return mPlugin->GetRepliesHandled() > handled; }));
    };
    Set("discovery_url", mStandIn->DiscoveryHttp());
    const struct {
        int status;
        const char* body;
        const char* rows;  // bridgeid:url of every bridge row, in id order
        const char* line;  // a line that must be logged ("" none)
    } cases[] = {
        {200, R"([{"id":"b1","internalipaddress":"192.168.1.20"}])", "b1:https://192.168.1.20", ""},
        {200, R"([{"id":"B1","internalipaddress":"192.168.1.20"}])", "b1:https://192.168.1.20", ""},
        {200, R"([{"id":"b1","internalipaddress":"192.168.1.21","port":8443}])", "b1:https://192.168.1.21:8443", ""},
        {429, "slow down", "b1:https://192.168.1.21:8443", "cQXHue::API_GetHubIPAddress() err: 429"},
        {200, "not json", "b1:https://192.168.1.21:8443", ""},
        {200, "[]", "b1:https://192.168.1.21:8443", ""},
        {200, R"([{"id":"b2","internalipaddress":"10.0.0.2"},{"internalipaddress":"10.0.0.3"},{"id":"b4","internalipaddress":"10.0.0.4"}])",
         "b1:https://192.168.1.21:8443|b2:https://10.0.0.2", "cQXHue::API_GetHubIPAddress() - Json::Exception()"},
        {200, R"([{"id":"b5","internalipaddress":"8.8.8.8"},{"id":"b6","internalipaddress":"bridge.example"}])",
         "b1:https://192.168.1.21:8443|b2:https://10.0.0.2", "refused"},
    };
    for (const auto& c : cases) {
        discover(c.status, c.body);
        EXPECT_EQ(Select("SELECT bridgeid||':'||url AS v FROM qxhue_device WHERE type='bridge' ORDER BY id"), c.rows) << c.body;
        if (*c.line) {
            EXPECT_EQ(LogCount(c.line), c.line[0] == 'r' ? 2u : 1u) << c.body << AllLines();
        }
    }
    // Bridges at the same address in another case are not written again.
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "2");
}

TEST_F(HuePluginTest, RoomAndSceneTokensFindTheirRowsAndNeverAnswerSuccessForNothing) {
    Start();
    Settings().SetBool(kKey_pluginEnabled, true);
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','b1','https://127.0.0.2','')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_group(ownerid,name,type,groupid,lightgroupresid) VALUES"
                     "(1,'Kitchen','room','r1','gl1'),(1,'2nd floor','zone','r2','gl2')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_scene(ownerid,name,sceneid,groupid) VALUES(1,'Relax','s1','r1'),(1,'2','s2','r2')"));
    const struct {
        const char* text;
        const char* answer;
    } cases[] = {
        {"$(qxhue_room,1,on)", "bridge unavailable"},
        {"$(qxhue_room,kitchen,on)", "bridge unavailable"},
        {"$(qxhue_room,Kitch,on)", "scene not found"},
        {"$(qxhue_room,Attic,on)", "scene not found"},
        {"$(qxhue_scene,relax)", "bridge unavailable"},
        {"$(qxhue_scene,Rel)", "scene not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(Expand(c.text), c.answer) << c.text;
    EXPECT_EQ(LogCount("cQXHue::API_GroupOnOff() request failed"), 2u);

    // Paired: the answers say what was queued.
    ASSERT_TRUE(Exec("UPDATE qxhue_device SET token='k'"));
    EXPECT_EQ(Expand("$(qxhue_room,kitchen,on)"), "lights on");
    EXPECT_EQ(Expand("$(qxhue_room,kitchen)"), "lights off") << "one argument switches off";
    EXPECT_EQ(Expand("$(qxhue_room,2nd floor,on)"), "lights on") << "a name that starts with a digit";
    EXPECT_EQ(Expand("$(qxhue_scene,2)"), "scene changed");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Expand("$(qxhue_room,Kitchen,on)", 7), "lights on");
    EXPECT_EQ(Expand("$(qxhue_room,Kitchen,on)", 7), "lights busy") << "a viewer's sixth command in the minute";
    EXPECT_EQ(Expand("$(qxhue_room,Kitchen,on)", 8), "lights on") << "another viewer";
    // A bridge reached without TLS would see its key: never.
    ASSERT_TRUE(Exec("UPDATE qxhue_device SET url='http://127.0.0.2'"));
    EXPECT_EQ(Expand("$(qxhue_room,kitchen,on)"), "bridge unavailable");
}

TEST_F(HuePluginTest, SwitchedOffTheTokensDoNothingAndSwitchedOnAgainTheBridgesAreSearchedAgain) {
    StartStandIn();
    Start();
    Set("discovery_url", mStandIn->DiscoveryHttp());
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','b1','https://127.0.0.2','k')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_group(ownerid,name,type,groupid,lightgroupresid) VALUES(1,'Kitchen','room','r1','gl1')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_scene(ownerid,name,sceneid,groupid) VALUES(1,'Relax','s1','r1')"));
    const auto switchTo = [&](bool on) {
        Json::Value form(Json::objectValue);
        form["pluginEnabled"] = on;
        EXPECT_EQ(Result(Post("/plugin/qxhue/config/plugin", Text(form))), "Update Plugin Setup: Successful");
    };
    const char* const tokens[] = {"$(qxhue_room,kitchen,on)", "$(qxhue_scene,relax)", "$(qxhue_refresh)"};
    const char* const answers[] = {"lights on", "scene changed", "hue refresh requested"};

    // Off as installed: no answer, nothing queued, no refresh asked for.
    ClearLog();
    for (const char* text : tokens) EXPECT_EQ(Expand(text, 5), "") << text;
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), qxhue::kEventNone);
    EXPECT_EQ(LogCount("cQXHue::API_"), 0u) << AllLines();

    // On: the first search for bridges.
    switchTo(true);
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Requests("discovery").size() == 1; }, 10000));
    // Off from the page, then on again: searched again, and the tokens answer.
    switchTo(false);
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(mPlugin->GetSteps().GetState(), qxhue::kStateDisabled);
    for (const char* text : tokens) EXPECT_EQ(Expand(text, 6), "") << text;
    switchTo(true);
    EXPECT_TRUE(TickUntil([&] { return mStandIn->Requests("discovery").size() == 2; }, 10000))
        << "switched on again, the bridges are searched for again";
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Expand(tokens[i], 7), answers[i]) << tokens[i];
}

TEST_F(HuePluginTest, TheRoutesAnswerTheirTexts) {
    Start();
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token,name) VALUES('bridge','b1','https://127.0.0.2','','<b>Hub')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_group(ownerid,name,type,groupid,lightgroupresid) VALUES(1,'Kitchen','room','r1','gl1')"));
    ASSERT_TRUE(Exec("INSERT INTO qxhue_scene(ownerid,name,sceneid,groupid) VALUES(1,'Relax','s1','r1'),(1,'Away','s2','zone-x')"));
    const int32 kPost = cZKHttpRequest::kMethodPost;
    const struct {
        int32 method;
        const char* path;
        const char* body;
        std::map<std::string, std::string> query;
        const char* answer;
    } cases[] = {
        {kPost, "/plugin/qxhue/config/plugin", R"({"pluginEnabled":false,"enableWidget":false})", {}, "Update Plugin Setup: Successful"},
        {kPost, "/plugin/qxhue/config/plugin", "not json", {}, "Update Plugin Setup: Failed"},
        {kPost, "/plugin/qxhue/config/bridge", R"({"id":-1,"name":"x"})", {}, "Add Bridge: Failed"},
        {kPost, "/plugin/qxhue/config/bridge", R"({"id":1,"name":"Hall bridge"})", {}, "Update Bridge: Successful"},
        {kPost, "/plugin/qxhue/config/bridge", R"({"id":9,"name":"x"})", {}, "Update Bridge: Failed"},
        {kPost, "/plugin/qxhue/set/bridge", "", {{"id", "0"}, {"field", "auth"}, {"value", "true"}}, "Authorizing Bridge: invalid device id"},
        {kPost, "/plugin/qxhue/set/bridge", "", {{"id", "-3"}, {"field", "Auth"}}, "Authorizing Bridge: invalid device id"},
        {kPost, "/plugin/qxhue/set/bridge", "", {{"id", "1"}, {"field", "Auth"}, {"value", "true"}}, "Authorizing Bridge: invalid field"},
        {kPost, "/plugin/qxhue/set/bridge", "", {{"id", "7"}, {"field", "auth"}, {"value", "true"}}, "Authorizing Bridge: unknown bridge record"},
        {kPost, "/plugin/qxhue/set/bridge", "", {{"id", "1"}, {"field", "auth"}, {"value", "false"}}, "Authorizing Bridge: bridge token cleared"},
        {kPost, "/plugin/qxhue/set/group", "", {{"id", "0"}, {"field", "onoff"}}, "Set Group State: invalid group id"},
        {kPost, "/plugin/qxhue/set/group", "", {{"id", "1"}, {"field", "on"}}, "Set Group State: invalid field"},
        {kPost, "/plugin/qxhue/set/group", "", {{"id", "5"}, {"field", "onoff"}, {"value", "true"}}, "Set Group State: unknown group record"},
        {kPost, "/plugin/qxhue/set/group", "", {{"id", "1"}, {"field", "onoff"}, {"value", "true"}}, "Set Group State: bridge unavailable"},
        {kPost, "/plugin/qxhue/set/scene", "", {{"id", "-1"}, {"field", "onoff"}}, "Set Scene State: invalid scene id"},
        {kPost, "/plugin/qxhue/set/scene", "", {{"id", "1"}, {"field", "onoff"}, {"value", "false"}}, "Set Scene State: Scene Not Active"},
        {kPost, "/plugin/qxhue/set/scene", "", {{"id", "1"}, {"field", "onoff"}, {"value", "true"}}, "Set Scene State: bridge unavailable"},
        {kPost, "/plugin/qxhue/set/scene", "", {{"id", "4"}, {"field", "onoff"}, {"value", "true"}}, "Set Scene State: unknown scene record"},
        // The page's form: the field in the address, the id and the switch in the body.
        {kPost, "/plugin/qxhue/set/scene", R"({"id":1,"value":false})", {{"field", "onoff"}}, "Set Scene State: Scene Not Active"},
        {kPost, "/plugin/qxhue/set/group", R"({"id":1,"value":true})", {{"field", "onoff"}}, "Set Group State: bridge unavailable"},
        {kPost, "/plugin/qxhue/config/group", R"({"id":-1,"name":"Hall"})", {}, "Add Group: Successful"},
        {kPost, "/plugin/qxhue/config/group", R"({"id":2,"name":"Hallway"})", {}, "Update Group: Successful"},
        {kPost, "/plugin/qxhue/config/scene", R"({"id":-1,"name":"Movie"})", {}, "Add Scene: Successful"},
        {kPost, "/plugin/qxhue/config/scene", R"({"id":3,"name":"Movie night"})", {}, "Update Scene: Successful"},
        {kPost, "/plugin/qxhue/delete/scene", "", {{"id", "3"}}, "Delete Scene: Successful"},
        {kPost, "/plugin/qxhue/delete/group", "", {{"id", "0"}}, "Delete Group: Failed"},
        {cZKHttpRequest::kMethodGet, "/plugin/qxhue/test", "", {}, "Test Light: Successful"},
    };
    for (const auto& c : cases) EXPECT_EQ(Result(Route(c.method, c.path, c.body, c.query).json), c.answer) << c.path << " " << c.body;
    EXPECT_EQ(Select("SELECT name AS v FROM qxhue_group ORDER BY id"), "Kitchen|Hallway");
    EXPECT_EQ(Select("SELECT name AS v FROM qxhue_device"), "Hall bridge");
    EXPECT_FALSE(Route(cZKHttpRequest::kMethodPost, "/plugin/qxhue/set/light").answered);

    // Option lists: 6 types, 40 classes, each value the name's key id.
    const Json::Value types = Get("/plugin/qxhue/options/grouptype");
    const Json::Value classes = Get("/plugin/qxhue/options/groupclass");
    ASSERT_EQ(types.size(), 6u);
    ASSERT_EQ(classes.size(), 40u);
    EXPECT_EQ(Text(types[3]), R"({"text":"Room","value":2089545090})");
    EXPECT_EQ(types[5]["value"].asUInt(), 2089832545u);
    EXPECT_EQ(Text(classes[0]), R"({"text":"Living room","value":3387847275})");
    EXPECT_EQ(classes[39]["text"].asString(), "Pool");

    // Grids: the scene grid names the scene's room when it was read.
    const Json::Value devices = Get("/plugin/qxhue/data/devices", {{"rows", "10"}, {"page", "1"}});
    EXPECT_EQ(devices["records"].asUInt(), 1u);
    EXPECT_EQ(devices["total"].asDouble(), 1.0);
    const Json::Value scenes = Get("/plugin/qxhue/data/scenes");
    ASSERT_EQ(scenes["rows"].size(), 2u);
    EXPECT_EQ(Text(scenes["rows"][0]["cell"]), R"([1,"Relax","Kitchen"])");
    EXPECT_EQ(Text(scenes["rows"][1]["cell"]), R"([2,"Away"])");
    EXPECT_EQ(Get("/plugin/qxhue/data/groups")["rows"].size(), 2u) << "the grid, not the one group of data/group";
    EXPECT_EQ(Get("/plugin/qxhue/data/group", {{"id", "1"}})["name"].asString(), "Kitchen");
    EXPECT_EQ(Route(cZKHttpRequest::kMethodGet, "/plugin/qxhue/data/devices", "", {{"sidx", "token"}}).status, 400);
    const Json::Value plugin = Get("/plugin/qxhue/data/plugin");
    EXPECT_EQ(plugin["discovery_url"].asString(), cQXHue::kDiscoveryDefault);
    EXPECT_FALSE(plugin["pluginEnabled"].asBool());
}

TEST_F(HuePluginTest, ReadFailuresLogTheirTextsAndPostTheirEvents) {
    Start();
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','b1','https://127.0.0.2:1','k')"));
    using qxhue::eHueRead;
    const uint32 kNone = qxhue::kEventNone, kDone = qxhue::kEventOnResourceDeviceComplete;
    const struct {
        eHueRead read;
        int32 status;
        const char* body;
        uint32 row;
        const char* line;
        uint32 event;
    } cases[] = {
        {eHueRead::kBridge, 500, "", 1, "cQXHue::API_ResourceBridge() err: 500 Internal Server Error", kNone},
        {eHueRead::kDevices, 401, "", 1, "cQXHue::API_ResourceDevices() err: 401 Unauthorized", kDone},
        {eHueRead::kRooms, 503, "", 1, "cQXHue::API_ResourceDevices() err: 503", kNone},
        {eHueRead::kDevices, 200, R"({"errors":[{"description":"x"}],"data":[]})", 1, "API_ResourceDevices error", kDone},
        {eHueRead::kScenes, 200, R"({"errors":[{"description":"x"}],"data":[]})", 1, "API_ResourceDevices error", kNone},
        {eHueRead::kDevices, 200, R"({"data":[{"id":"d1"}]})", 1, "cQXHue::API_ResourceDevices() - Json::Exception()", kDone},
        {eHueRead::kBridge, 200, R"({"data":[{"bridge_id":"b1"}]})", 1, "cQXHue::API_ResourceBridge() - Json::Exception()", kNone},
        {eHueRead::kDevices, 200, R"({"data":[]})", 9, "", kDone},
    };
    for (const auto& c : cases) {
        ClearLog();
        mPlugin->SetNextEvent(kNone);
        mPlugin->OnReadReply(c.read, c.status, c.body, c.row);
        if (*c.line) {
            EXPECT_EQ(LogCount(c.line), 1u) << c.body << AllLines();
        }
        EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), c.event) << c.status << c.body;
    }
    // A reply whose context is gone: one line, one assertion report, no event.
    cZKAssertCapture asserts;
    ClearLog();
    mPlugin->SetNextEvent(kNone);
    mPlugin->OnReadReply(eHueRead::kDevices, 200, R"({"data":[]})", 0);
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_TRUE(asserts.Saw("API_ResourceDevices --- MISSING Context"));
    EXPECT_GE(LogCount("API_ResourceDevices --- MISSING Context"), 1u);
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), kNone);
}

}  // namespace

namespace {

using huetest::HuePluginTest;

// The whole road with the stand-in: discovery over HTTPS, pairing (link button first not
// pressed, with the alert on the dashboard), the reads, a refresh, the light commands, and the
// certificate each bridge is known by.
class HueBridgeTest : public HuePluginTest {
protected:
    void SetUp() override {
        HuePluginTest::SetUp();
        if (HasFatalFailure()) return;
        StartStandIn();
        if (HasFatalFailure()) return;
        Start();
        // The discovery service is a public one: its certificate is checked against the CA.
        ZKTls::SetExtraCAFile(mCerts.mCA);
        Set("discovery_url", mStandIn->DiscoveryHttps());
        Discover();
    }
    void Discover() {
        const uint32 handled = mPlugin->GetRepliesHandled();
        mPlugin->API_GetHubIPAddress();
        ASSERT_TRUE(Until([&] { return mPlugin->GetRepliesHandled() > handled; }));
    }
    std::string Row(const char* bridgeId) {
        return Select(std::string("SELECT id AS v FROM qxhue_device WHERE bridgeid='") + bridgeId + "'");
    }
    Json::Value Pair(const std::string& row, bool on = true) {
        return Post("/plugin/qxhue/set/bridge", "", {{"id", row}, {"field", "auth"}, {"value", on ? "true" : "false"}});
    }
    // Waits until the bridge received `count` requests and the plugin handled `replies` replies
    // since mHandledBefore.
    bool Settled(const std::string& bridge, size_t count, uint32 replies = 1) {
        return Received(bridge, count) && Until([&] { return mPlugin->GetRepliesHandled() >= mHandledBefore + replies; });
    }
    std::string Key(const std::string& bridge) {
        for (const Json::Value& r : mStandIn->Requests(bridge))
            if (!r["key"].asString().empty()) return r["key"].asString();
        return "";
    }
    uint32 mHandledBefore = 0;
};

TEST_F(HueBridgeTest, PairingReadsTheBridgeAndARoomSwitchesWithTheKey) {
    ASSERT_EQ(Row(e2e::cHueStandIn::kBridge2), "1");
    ASSERT_EQ(Row(e2e::cHueStandIn::kBridge3), "2");
    EXPECT_EQ(Select("SELECT url AS v FROM qxhue_device WHERE id=1"), mStandIn->BridgeUrl(2));

    // The link button not pressed yet: the dashboard is told, nothing is stored.
    const uint16 port = StartPlain();
    StartDashboard(port, {});
    ASSERT_TRUE(Pump([&] { return mPlugin->HasWidgetClients(); }, 120000));
    mHandledBefore = mPlugin->GetRepliesHandled();
    EXPECT_EQ(Result(Pair("1")), "Authorizing Bridge: success");
    ASSERT_TRUE(Settled("2", 1));
    const std::vector<Json::Value> dashboard = StopDashboard();
    ASSERT_EQ(dashboard.size(), 1u);
    EXPECT_EQ(Text(dashboard[0]),
              R"({"control":"alert","data":{"msg":"link button not pressed"},"feed":"dashboard","service":"qxhue"})");
    EXPECT_EQ(Select("SELECT ifnull(token,'') AS v FROM qxhue_device WHERE id=1"), "");

    // Pressed: the key is stored and the four reads follow, in order, each with the key.
    ASSERT_TRUE(Command(e2e::cHueStandIn::Cmd("press", 2)));
    mHandledBefore = mPlugin->GetRepliesHandled();
    EXPECT_EQ(Result(Pair("1")), "Authorizing Bridge: success");
    ASSERT_TRUE(Settled("2", 6, 5)) << mStandIn->Output();
    const std::vector<Json::Value> requests = mStandIn->Requests("2");
    ASSERT_EQ(requests.size(), 6u);
    const std::string key = Key("2");
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(Select("SELECT token AS v FROM qxhue_device WHERE id=1"), key);
    const char* paths[] = {"/api", "/api", "/clip/v2/resource/bridge", "/clip/v2/resource/device", "/clip/v2/resource/room",
                           "/clip/v2/resource/scene"};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["path"].asString(), paths[i]);
        EXPECT_EQ(requests[i]["key"].asString(), i < 2 ? "" : key) << paths[i];
    }
    EXPECT_EQ(huetest::Text(e2e::ParseJson(requests[1]["body"].asString())["generateclientkey"]), "true");
    EXPECT_EQ(e2e::ParseJson(requests[1]["body"].asString())["devicetype"].asString(), cQXHue::PairingDeviceType().GetString());
    EXPECT_EQ(Value("pin_001788fffe0000a2").size(), 64u) << "the certificate paired with is kept";

    // The rows match the bridge's resources.
    EXPECT_EQ(Select("SELECT ifnull(type,'')||':'||ifnull(name,'')||':'||ifnull(ownerid,0)||':'||ifnull(deviceid,'') AS v "
                     "FROM qxhue_device ORDER BY id"),
              "bridge:Hue Bridge:1:dev-bridge-2|bridge::0:|light:Desk lamp:1:dev-lamp-2|:Dimmer switch:1:dev-dimmer-2");
    EXPECT_EQ(Select("SELECT ifnull(timezone,'')||':'||ifnull(bridgeresid,'') AS v FROM qxhue_device WHERE id=1"),
              "Europe/Berlin:bridge-res-2");
    EXPECT_EQ(Select("SELECT name||':'||ifnull(lightgroupresid,'') AS v FROM qxhue_group ORDER BY id"),
              "Kitchen:gl-kitchen-2|Living room:");
    EXPECT_EQ(Select("SELECT name||':'||groupid AS v FROM qxhue_scene ORDER BY id"),
              "Bright:room-kitchen-2|Relax:room-living-2|Away:zone-unread-2");

    // A refresh reads again: the same rows, and the living room's new light group.
    ASSERT_TRUE(Command(e2e::cHueStandIn::Cmd("grouped", 2)));
    EXPECT_EQ(Result(Post("/plugin/qxhue/config/plugin", R"({"pluginEnabled":true,"enableWidget":false})")),
              "Update Plugin Setup: Successful");
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetSteps().GetState() == qxhue::kStateReady; }));
    mHandledBefore = mPlugin->GetRepliesHandled();
    EXPECT_EQ(Expand("$(qxhue_refresh)"), "hue refresh requested");
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Requests("2").size() >= 9 && mPlugin->GetRepliesHandled() >= mHandledBefore + 4; }));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "4");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_scene"), "3");
    EXPECT_EQ(Select("SELECT ifnull(lightgroupresid,'') AS v FROM qxhue_group WHERE name='Living room'"), "gl-living-2");

    // A viewer's room command: the exact PUT with the key; the scene's body byte for byte.
    ClearLog();
    EXPECT_EQ(Expand("$(qxhue_room,kitchen,on)", 5), "lights on");
    EXPECT_EQ(Expand("$(qxhue_scene,Bright)", 5), "scene changed");
    const size_t before = mStandIn->Requests("2").size();
    Tick();
    mNowMs += 1000;
    // The scene leaves once the bridge answered the room's command: never before it.
    ASSERT_TRUE(TickUntil([&] { return mStandIn->Requests("2").size() >= before + 2; })) << AllLines();
    const std::vector<Json::Value> puts = mStandIn->Requests("2");
    EXPECT_EQ(puts[before]["method"].asString(), "PUT");
    EXPECT_EQ(puts[before]["path"].asString(), "/clip/v2/resource/grouped_light/gl-kitchen-2");
    EXPECT_EQ(puts[before]["body"].asString(), R"({"on":{"on":true}})");
    EXPECT_EQ(puts[before]["key"].asString(), key);
    EXPECT_EQ(puts[before]["type"].asString(), "application/json");
    EXPECT_EQ(puts[before + 1]["path"].asString(), "/clip/v2/resource/scene/scene-bright-2");
    EXPECT_EQ(puts[before + 1]["body"].asString(), R"({"recall":{"action": "active"}})");

    // The key is in no log line and on no page.
    EXPECT_EQ(AllLines().find(key), std::string::npos);
    EXPECT_EQ(Text(Get("/plugin/qxhue/data/devices")).find(key), std::string::npos);
    EXPECT_EQ(Text(Get("/plugin/qxhue/data/device", {{"id", "1"}})).find(key), std::string::npos);

    // The bridge came back with another certificate: nothing reaches it.
    ASSERT_TRUE(Command(e2e::cHueStandIn::Cmd("recert", 2)));
    const size_t received = mStandIn->Requests("2").size();
    mNowMs += 1000;
    EXPECT_EQ(Expand("$(qxhue_room,kitchen,off)"), "lights off");
    mHandledBefore = mPlugin->GetRepliesHandled();
    Tick();
    ASSERT_TRUE(Until([&] { return mPlugin->GetRepliesHandled() > mHandledBefore || LogCount("request failed") > 0; }));
    EXPECT_EQ(mStandIn->Requests("2").size(), received);
    // The log says why and what to do; status 0 is no HTTP answer, so it has no reason phrase.
    EXPECT_EQ(LogCount("cQXHue::API_GroupOnOff() err: 0 the bridge's certificate changed since it was paired"), 1u)
        << AllLines();
    EXPECT_EQ(LogCount("switch \"Pair with this bridge\" off and save, press the link button on the bridge"), 1u);
    EXPECT_EQ(LogCount("Not Implemented"), 0u) << AllLines();

    // Un-pairing drops the key and the pin: the page's room switch answers that nothing was done.
    EXPECT_EQ(Result(Pair("1", false)), "Authorizing Bridge: bridge token cleared");
    EXPECT_EQ(Select("SELECT ifnull(token,'') AS v FROM qxhue_device WHERE id=1"), "");
    EXPECT_EQ(Value("pin_001788fffe0000a2"), "");
    EXPECT_EQ(Result(Post("/plugin/qxhue/set/group", "", {{"id", "1"}, {"field", "onoff"}, {"value", "true"}})),
              "Set Group State: bridge unavailable");
}

TEST_F(HueBridgeTest, WithTheBridgeCaFileTheCertificateMustNameTheBridge) {
    Json::Value recert = e2e::cHueStandIn::Cmd("recert", 3);
    recert["mode"] = "ca";
    ASSERT_TRUE(Command(recert));
    const auto setCa = [&](const std::string& file) {
        Json::Value form(Json::objectValue);
        form["pluginEnabled"] = false;
        form["enableWidget"] = false;
        form["bridge_ca_file"] = file;
        Post("/plugin/qxhue/config/plugin", Text(form));
    };
    setCa(mCerts.mCA);
    const std::string row = Row(e2e::cHueStandIn::kBridge3);
    mHandledBefore = mPlugin->GetRepliesHandled();
    EXPECT_EQ(Result(Pair(row)), "Authorizing Bridge: success");
    ASSERT_TRUE(Settled("3", 1)) << "the certificate names the bridge";

    // The same certificate for a row of another bridge id is refused.
    ASSERT_TRUE(Exec("UPDATE qxhue_device SET bridgeid='001788fffe0000ff' WHERE id=" + row));
    setCa("");
    setCa(mCerts.mCA);
    mHandledBefore = mPlugin->GetRepliesHandled();
    EXPECT_EQ(Result(Pair(row)), "Authorizing Bridge: success");
    ASSERT_TRUE(Until([&] { return mPlugin->GetRepliesHandled() > mHandledBefore; }));
    EXPECT_EQ(mStandIn->Requests("3").size(), 1u);
    EXPECT_EQ(Value("pin_001788fffe0000ff"), "") << "no pin with a CA";
}

TEST_F(HueBridgeTest, APlainHttpBridgeReceivesNothing) {
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','plain','" + mStandIn->PlainUrl() +
                     "','k')"));
    const std::string row = Row("plain");
    EXPECT_EQ(Result(Pair(row)), "Authorizing Bridge: success");
    EXPECT_TRUE(LogCount("cQXHue::API_AuthorizeBridge() request failed") == 1u);
    cQXHue_Device bridge;
    ASSERT_TRUE(bridge.SelectById(static_cast<uint32>(std::stoul(row))));
    mPlugin->API_ResourceDevices(bridge);
    EXPECT_EQ(LogCount("cQXHue::API_ResourceDevices() request failed"), 1u);
    EXPECT_EQ(mPlugin->GetSteps().GetNextEvent(), qxhue::kEventOnResourceDeviceComplete);
    // A sync point: a later request to the discovery service has been answered.
    Discover();
    EXPECT_TRUE(mStandIn->Requests("plain").empty());
}

}  // namespace

namespace {

using huetest::HuePluginTest;

TEST_F(HuePluginTest, WidgetPlacesAreSavedAtMostOnceASecondTheLatestWinning) {
    Start();
    const auto move = [&](int top, int left) {
        Json::Value m(Json::objectValue);
        m["feed"] = cQXHue::kWidgetName;
        m["control"] = "widgetPosition";
        m["message"]["top"] = top;
        m["message"]["left"] = left;
        mPlugin->OnWidgetMessage(m);
    };
    const auto stored = [&] {
        cPluginConfig reread;
        reread.Load(cAssetKey::FromText("qxhue"));
        return std::to_string(reread.GetSint32(cAssetKey::FromText("qxhue_widget_widgetPosX"))) + "," +
               std::to_string(reread.GetSint32(cAssetKey::FromText("qxhue_widget_widgetPosY")));
    };
    move(10, 20);
    EXPECT_EQ(stored(), "10,20") << "the first move is saved at once";
    move(11, 21);
    move(12, 22);
    Json::Value hsl(Json::objectValue);
    hsl["control"] = "hsl";
    hsl["message"]["top"] = 99;
    mPlugin->OnWidgetMessage(hsl);
    Tick();
    EXPECT_EQ(stored(), "10,20") << "within the second";
    mNowMs += 1000;
    Tick();
    EXPECT_EQ(stored(), "12,22") << "the latest place";
    move(13, 23);
    ASSERT_TRUE(mPlugin->Shutdown());
    mStarted = false;
    EXPECT_EQ(stored(), "13,23") << "a shutdown keeps the last move";
}

TEST_F(HuePluginTest, AfterShutdownTheTrustEntriesAreGoneAndALateReplyDoesNothing) {
    StartStandIn();
    const std::string pin(64, 'a');
    Start();
    ASSERT_TRUE(Exec("INSERT INTO qxhue_device(type,bridgeid,url,token) VALUES('bridge','B1','https://127.0.0.9:4443','k')"));
    Set("pin_b1", pin);
    Set("discovery_url", mStandIn->DiscoveryHttp());
    ASSERT_TRUE(Settings().Save());
    ASSERT_TRUE(mPlugin->Shutdown());
    ASSERT_TRUE(mPlugin->Init(1));
    EXPECT_EQ(ZKTls::GetHostPin("127.0.0.9"), pin) << "a paired bridge is known by its pin from the start";
    mPlugin->API_GetHubIPAddress();
    ASSERT_TRUE(mPlugin->Shutdown());
    mStarted = false;
    EXPECT_EQ(ZKTls::GetHostPin("127.0.0.9"), "");
    // The discovery reply arrives after the shutdown: nothing of the plugin runs.
    ASSERT_TRUE(Received("discovery", 1));
    Pump([] { return false; }, 500);
    EXPECT_EQ(mPlugin->GetRepliesHandled(), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxhue_device"), "1");
}

}  // namespace
