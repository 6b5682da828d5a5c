// The Hue plugin in the framework: start and shutdown, the state machine on a fake clock, the
// tokens, the admin routes and the reply handling that needs no bridge.
#include <gtest/gtest.h>

#include "hue_plugin_support.h"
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
        {kPost, "/plugin/qxhue/config/plugin", R"({"pluginEnabled":false,"enableWidget":false})", {}, "Update Plugin Setup: No Change"},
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

    // Grids: rows 0 reads as 10; the scene grid names the scene's room when it was read.
    const Json::Value devices = Get("/plugin/qxhue/data/devices", {{"rows", "0"}, {"page", "1"}});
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
