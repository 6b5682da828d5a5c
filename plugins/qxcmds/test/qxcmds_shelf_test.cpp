// The command shelf widget: its websocket messages, the page's controls, "exe" and the routes.
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "qxcmds_test_support.h"

namespace qxcmdstest {
namespace {

// Drives the plugin through the fakes for the socket and the web server: Client() and Feed() play
// the browser's side, Setting() the settings page, and Sent() reads back what the plugin pushed.
// Sent() empties the list it reads, so each check covers just the messages since the check before
// it.
class QXCmdsShelf : public QXCmdsRunTest {
protected:
    void SetUp() override {
        // Must run first, since mPlugin is used right below.
        QXCmdsRunTest::SetUp();
        Json::Value widgets(Json::arrayValue);
        Json::Value w(Json::objectValue);
        w["name"] = "qxcmds_shelf";
        w["src"] = "/plugins/qxcmds/shelf.html";
        widgets.append(w);
        // Gives the plugin the page address that its dashboard/add message later carries as "src".
        mPlugin->GetWidgetStatus(widgets);
    }
    // A dashboard client arriving (state 0) or leaving (3) on a protocol.
    void Client(int32 state, const char* protocol = "ChirpadooWS") {
        // The event carries the protocol as the hash of its name in mRetryCount. Events for other
        // protocols go through the same single handler, so it is the plugin that has to tell them
        // apart by this hash.
        cZKEvent_OnConnection e;
        e.mResult = state;
        cZKString name(protocol);
        e.mRetryCount = static_cast<int32>(name.GetHash());
        ASSERT_EQ(mSocket->mProtocols.size(), 1u);
        mSocket->mProtocols[0].second->Invoke(static_cast<cIZKEvent*>(&e));
    }
    // The controls sent since the last call, each as "feed/control", and the messages.
    std::vector<std::string> Sent(std::vector<Json::Value>* messages = nullptr) {
        // The checks in here are EXPECT and not ASSERT because a fatal assertion can't be used in
        // a function that returns a value.
        std::vector<std::string> out;
        for (const std::string& s : mSocket->mSent) {
            EXPECT_EQ(s.rfind("ChirpadooWS ", 0), 0u);
            Json::Value v;
            Json::CharReaderBuilder b;
            std::unique_ptr<Json::CharReader> r(b.newCharReader());
            std::string errors;
            // A sent string is the protocol name, one space, then the JSON. For "ChirpadooWS
            // {...}" the space is at index 11, so the JSON starts at 12.
            const std::string text = s.substr(s.find(' ') + 1);
            EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors));
            EXPECT_EQ(v["service"].asString(), "qxcmds");
            EXPECT_EQ(v["widget"].asString(), "qxcmds_shelf");
            out.push_back(v["feed"].asString() + "/" + v["control"].asString());
            if (messages != nullptr) messages->push_back(v);
        }
        mSocket->mSent.clear();
        return out;
    }
    void Feed(const std::string& json) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string errors;
        ASSERT_TRUE(r->parse(json.data(), json.data() + json.size(), &v, &errors));
        // Checked before the lookup below, because operator[] would add an empty entry for a feed
        // that was not registered.
        ASSERT_EQ(mSocket->mFeeds.count("qxcmds_shelf"), 1u);
        mSocket->mFeeds["qxcmds_shelf"](v);
    }
    void Setting(bool on) {
        // pluginEnabled stays true in both cases, so the widget setting is the only thing that
        // changes.
        const auto reply = mWeb->Call(kPost, "/plugin/qxcmds/config/plugin", {},
                                      std::string("{\"pluginEnabled\":true,\"enableWidget_shelf\":") +
                                          (on ? "true" : "false") + "}");
        ASSERT_TRUE(reply.handled);
        EXPECT_EQ(reply.json["result"].asString(), "Successful");
    }
    // The full set a dashboard needs to show the shelf. Tests compare it as a whole, so the order
    // counts too: the widget is added before it is placed and sized, and cleared before it is
    // filled.
    const std::vector<std::string> kWhole = {"dashboard/add", "dashboard/widgetPosition", "dashboard/widgetSize",
                                             "qxcmds/clear", "qxcmds/items"};
};

TEST_F(QXCmdsShelf, ConnectingClientsGetTheWidgetWhileTheSettingIsOn) {
    // The client arrives while the setting is off and gets nothing, but it is counted: turning the
    // setting on then sends the whole set without a new connection.
    Client(0);
    EXPECT_TRUE(Sent().empty());
    Setting(true);
    std::vector<Json::Value> messages;
    EXPECT_EQ(Sent(&messages), kWhole);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0]["data"]["src"].asString(), "/plugins/qxcmds/shelf.html");
    EXPECT_EQ(messages[1]["data"]["top"].asUInt(), 0u);
    EXPECT_EQ(messages[2]["data"]["width"].asUInt(), 0u);
    EXPECT_FALSE(messages[3].isMember("data"));
    const Json::Value& items = messages[4]["data"];
    EXPECT_EQ(items["id"].asInt(), 1);
    EXPECT_EQ(items["name"].asString(), "test");
    ASSERT_EQ(items["items"].size(), 2u);
    EXPECT_EQ(items["items"][1]["label"].asString(), "label 2");
    // "order" counts from 0 while "cmdid" counts from 1, so the second item has order 1 and the
    // first has cmdid 1.
    EXPECT_EQ(items["items"][1]["order"].asUInt(), 1u);
    EXPECT_EQ(items["items"][0]["cmdid"].asUInt(), 1u);
    EXPECT_EQ(items["items"][0]["icon"].asString(), "/images/icons/chirpadoo-64.png");
    // The page shows the command a press says.
    EXPECT_EQ(items["items"][1]["cmd"].asString(), "!horn");
    EXPECT_EQ(mPlugin->GetWidgetClients(), 1);

    // A second browser: everything again (to every client).
    Client(0);
    EXPECT_EQ(Sent(), kWhole);
    // Another protocol's clients do not count.
    Client(0, "QXWSOverlay");
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(mPlugin->GetWidgetClients(), 2);

    Setting(false);
    EXPECT_EQ(Sent(), std::vector<std::string>{"dashboard/remove"});
    // Three departures for two counted arrivals: the count has to stop at 0 and not reach -1, or
    // the next client to arrive would not be seen as present.
    Client(3);
    Client(3);
    Client(3);
    EXPECT_EQ(mPlugin->GetWidgetClients(), 0);
    // With no client left, switching the setting either way sends nothing.
    Setting(true);
    Setting(false);
    EXPECT_TRUE(Sent().empty());
}

// A report out of bounds is kept within them and stored signed; one that is no number changes
// nothing. A place stored unsigned before (-5 as 4294967291) goes out signed and within bounds.
TEST_F(QXCmdsShelf, TheGeometryIsStoredSignedWithinBoundsAndSentSo) {
    Setting(true);
    // The rows build on each other: each lists all four values after its own report and those
    // before it. 1e20 is cut to 100000, -2147483648 as a width becomes 0, and 1.5 becomes 1. In
    // the third row "x" voids the whole report, so left stays 100000 and does not become 7.
    // 2147483648, one more than an int32 holds, is cut to 100000 and does not wrap to a negative
    // number.
    struct {
        const char* report;
        int top, left, width, height;
    } cases[] = {
        {R"({"control":"widgetPosition","message":{"top":-5,"left":1e20}})", -5, 100000, 0, 0},
        {R"({"control":"widgetSize","message":{"width":-2147483648,"height":1.5}})", -5, 100000, 0, 1},
        {R"({"control":"widgetPosition","message":{"top":"x","left":7}})", -5, 100000, 0, 1},
        {R"({"control":"widgetSize","message":{"width":2147483648,"height":250}})", -5, 100000, 100000, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        Feed(c.report);
        Sent();
        // Reports are not echoed, so another arrival is used to have the stored geometry sent out.
        Client(0);
        std::vector<Json::Value> messages;
        ASSERT_EQ(Sent(&messages), kWhole);
        // Read as the widest signed type, so that a value sent unsigned would show up as
        // 4294967291 and fail the comparison with -5.
        EXPECT_EQ(messages[1]["data"]["top"].asLargestInt(), c.top);
        EXPECT_EQ(messages[1]["data"]["left"].asLargestInt(), c.left);
        EXPECT_EQ(messages[2]["data"]["width"].asLargestInt(), c.width);
        EXPECT_EQ(messages[2]["data"]["height"].asLargestInt(), c.height);
    }

    // The stored config is edited between a stop and a start, so the values are read by a fresh
    // plugin as if left from an earlier run.
    StopPlugin();
    tAutoRefCount<cPluginConfig> stored = cPluginConfig::Create();
    ASSERT_TRUE(stored->Load(cAssetKey("qxcmds")));
    // 4294967291 is 2^32 - 5, the unsigned form of -5. It is stored once as text and once as a
    // number, and both have to be read back as -5.
    stored->SetString(cAssetKey("widgetPosX"), "4294967291");
    stored->SetUint32(cAssetKey("widgetPosY"), 4294967291u);
    stored->SetString(cAssetKey("widgetW"), "4294967291");
    ASSERT_TRUE(stored->Save());
    ASSERT_TRUE(StartPlugin());
    // The restarted plugin has to be given the widget list again; the enabled setting is not
    // posted again, because it comes from the stored config.
    Json::Value widgets(Json::arrayValue);
    widgets.append(Json::Value(Json::objectValue));
    widgets[0]["name"] = "qxcmds_shelf";
    widgets[0]["src"] = "s";
    mPlugin->GetWidgetStatus(widgets);
    Client(0);
    std::vector<Json::Value> messages;
    ASSERT_EQ(Sent(&messages), kWhole);
    EXPECT_EQ(messages[1]["data"]["top"].asLargestInt(), -5);
    EXPECT_EQ(messages[1]["data"]["left"].asLargestInt(), -5);
    EXPECT_EQ(messages[2]["data"]["width"].asLargestInt(), 0) << "-5 as a size is 0";
}

TEST_F(QXCmdsShelf, ThePageMovesAndResizesTheWidgetAndAsksForItsItems) {
    Setting(true);
    Feed(R"({"feed":"qxcmds_shelf","control":"widgetPosition","message":{"top":120,"left":40}})");
    Feed(R"({"feed":"qxcmds_shelf","control":"widgetSize","message":{"width":300,"height":200}})");
    // Control names are case-sensitive: the capital W makes this an unknown control, so the
    // position stays 120 and 40.
    Feed(R"({"feed":"qxcmds_shelf","control":"WidgetPosition","message":{"top":1,"left":1}})");
    // One bad value drops the whole report, so the height stays 200 although 2 is a valid number.
    Feed(R"({"feed":"qxcmds_shelf","control":"widgetSize","message":{"width":"x","height":2}})");
    EXPECT_TRUE(Sent().empty());
    // Kept across a restart.
    StopPlugin();
    ASSERT_TRUE(StartPlugin());
    Json::Value widgets(Json::arrayValue);
    widgets.append(Json::Value(Json::objectValue));
    widgets[0]["name"] = "qxcmds_shelf";
    widgets[0]["src"] = "s";
    mPlugin->GetWidgetStatus(widgets);
    // GetWidgetStatus also writes into the array it is given: "enabled" was not set above.
    EXPECT_TRUE(widgets[0]["enabled"].asBool());
    Client(0);
    std::vector<Json::Value> messages;
    EXPECT_EQ(Sent(&messages), kWhole);
    EXPECT_EQ(messages[1]["data"]["top"].asUInt(), 120u);
    EXPECT_EQ(messages[1]["data"]["left"].asUInt(), 40u);
    EXPECT_EQ(messages[2]["data"]["width"].asUInt(), 300u);
    EXPECT_EQ(messages[2]["data"]["height"].asUInt(), 200u);

    Setting(false);
    Sent();
    // Changing the shelf answers with the items alone, even while the widget setting is off, since
    // the page has asked for them itself.
    for (const char* control : {"prevshelf", "nextshelf"}) {
        Feed(std::string(R"({"feed":"qxcmds_shelf","control":")") + control + "\"}");
        EXPECT_EQ(Sent(), (std::vector<std::string>{"qxcmds/clear", "qxcmds/items"}));
    }
    // These controls get no answer, just like one that does not exist.
    for (const char* control : {"createshelf", "deleteshelf", "addshelf", "dropshelf", "addCmd", "dropCmd", "editCmd",
                                "unknown"}) {
        Feed(std::string(R"({"feed":"qxcmds_shelf","control":")") + control + "\"}");
        EXPECT_TRUE(Sent().empty()) << control;
    }
}

TEST_F(QXCmdsShelf, ExePostsTheHornCommandAsTheStreamer) {
    const uint32 streamer = AddViewer("Streamy", kRoleStreamer);
    SetConfigText("streamer_nick", "Streamy");
    // The press runs under this viewer id, and the command added below needs the streamer role.
    mConfig->SetUint32(cAssetKey::FromText("streamer_viewerid"), streamer);
    AddCmd("!horn", "HONK for $(name)", kRoleStreamer);
    Feed(R"({"feed":"qxcmds_shelf","control":"exe","message":{"cmdId":5}})");
    const std::vector<cSeen> seen = Deliver();
    // Two messages from one press: the command text, posted as if the streamer had typed it, then
    // the plugin's answer with $(name) filled in from that viewer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "!horn");
    EXPECT_EQ(seen[0].service, "qx");
    EXPECT_EQ(seen[0].target, "qxcmds");
    EXPECT_EQ(seen[0].viewerId, streamer);
    EXPECT_EQ(seen[0].flags, 3u);
    EXPECT_EQ(seen[1].text, "HONK for Streamy");
    EXPECT_EQ(seen[1].target, "qx");
    // Without the streamer's viewer the press runs nothing.
    mConfig->SetUint32(cAssetKey::FromText("streamer_viewerid"), 0);
    Feed(R"({"feed":"qxcmds_shelf","control":"exe"})");
    // One message where the first press gave two. This press also carries no "message" object,
    // which has to be tolerated.
    EXPECT_EQ(Deliver().size(), 1u);
}

TEST_F(QXCmdsShelf, TheShelfRoutesAnswerTheirFixedTexts) {
    struct cCase {
        int32 method;
        const char* path;
        const char* json;
    };
    const cCase cases[] = {
        {kGet, "data/shelf", "{\"id\":-1}"},
        {kPost, "config/shelf", "{\"result\":\"Failed\",\"title\":\"Shelf Updated\"}"},
        {kGet, "delete/shelf", "{\"result\":\"Failed\",\"title\":\"Delete Shelf\"}"},
        {kGet, "options/selectshelf", "{\"1\":\"QXOBS\",\"2\":\"QXAlert\",\"3\":\"QXSFX\"}"},
        {kGet, "data/selectshelf", "{\"id\":-1}"},
        {kPost, "config/selectshelf", "{\"result\":\"Failed\",\"title\":\"Shelf Carosel Updated\"}"},
        {kGet, "delete/selectshelf", "{\"result\":\"Failed\",\"title\":\"Delete Shelf\"}"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Each route gets the same body, and the answers show that its id is ignored: the data
        // routes still return -1, not 3.
        const auto reply = mWeb->Call(c.method, std::string("/plugin/qxcmds/") + c.path, {}, "{\"id\":3}");
        ASSERT_TRUE(reply.handled);
        Json::StreamWriterBuilder w;
        // An empty indentation puts the JSON on one line without spaces. Object keys are written
        // in sorted order, so the text can be compared exactly, whatever order the plugin set them
        // in.
        w["indentation"] = "";
        EXPECT_EQ(Json::writeString(w, reply.json), c.json);
    }
}

}  // namespace
}  // namespace qxcmdstest
