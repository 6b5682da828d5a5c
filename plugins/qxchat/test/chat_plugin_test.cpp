// The chat overlay plugin: chat lines to the widget and the overlays, the settings routes, the
// widget's input with its whisper grammar, the chat log's end, and the two tokens.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>

#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_plugin_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "config.h"
#include "qxchat.h"
#include "qxkeys.h"
#include "zkkeys.h"

namespace {

// Runs a real cQXChat against the test services of OverlayPluginTest and checks what comes out at
// its edges. Input goes in as posted events (Say), widget messages (Feed), route calls (Route,
// Post) and script expansion (Token). Output is read from two logs: mWs->mSent for the dashboard
// and the overlays, mChat for lines posted to the chats. Both logs only grow until they are
// cleared, so a test empties them before the step it wants to measure. Start and Stop can be
// repeated within one test, and the config outlives the plugin object.
class ChatTest : public qxtest::OverlayPluginTest {
protected:
    // The streamer's nick and viewer id are stored before Start, and lines typed in the widget are
    // later expected to carry exactly these two values. A failed ASSERT in the base SetUp leaves
    // only that function, hence the check before going on to use mConfig.
    void SetUp() override {
        OverlayPluginTest::SetUp();
        if (HasFatalFailure()) return;
        mConfig->SetString(cAssetKey::FromText("streamer_nick"), "streamer");
        mConfig->SetUint32(cAssetKey::FromText("streamer_viewerid"), 77);
        Start();
    }
    // The plugin goes first, while the services it registered with still exist; the base class
    // takes those down afterwards.
    void TearDown() override {
        Stop();
        OverlayPluginTest::TearDown();
    }
    // Stopping first turns a second call into a restart: a new plugin object over the same config,
    // which is how the tests see what is kept across starts. An ASSERT that fails here ends Start
    // only, not the test that called it.
    void Start() {
        Stop();
        mPlugin = new ZK_NEW(kMemMisc, "cQXChat") cQXChat();
        ASSERT_TRUE(mPlugin->Init(6));
        Json::Value widgets = qxtest::WidgetDefinitions("qxchat", "/plugin/qxchat/chat.html");
        mPlugin->GetWidgetStatus(widgets);
    }
    // The null check lets a test stop the plugin itself and TearDown stop it again. Shutdown comes
    // before the reference is dropped, because the object must still be there to take back its
    // registrations.
    void Stop() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // Hands the plugin a successful connection as if a dashboard had just opened. The handler is
    // called directly, so its messages are in mSent on return without a Deliver.
    void Connect(const char* channel = "ChirpadooWS") {
        mPlugin->OnWSProtocolFlowControl(qxtest::ConnectionEvent(cZKEvent_OnConnection::kSuccess, channel).Get());
    }
    // Posts one chat line as viewer 9 and delivers it, so the plugin's handlers have run by the
    // time this returns. Neither a bot line nor a streamer line gets another id here; tests that
    // need one go through the widget or the log.
    void Say(const char* service, const char* nick, const char* text, uint32 flags = 0, uint32 whisper = 0) {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
        m->mService = service;
        m->mNick = nick;
        m->mViewerId = 9;
        m->mText = text;
        m->mFlags = flags;
        m->mWhisper = whisper;
        mEvents->PostEvent(m.Get());
        Deliver();
    }
    // What went out since the last call: the dashboard's messages and the overlays' contents.
    void Take(std::vector<Json::Value>& widget, std::vector<Json::Value>& overlay) {
        widget.clear();
        overlay.clear();
        for (const std::string& line : mWs->mSent) {
            // Each sent line is a protocol name, a blank and the payload. A line "QXWSOverlay
            // qxchatoverlay {...}" is cut twice, once after each word, while a dashboard line is
            // cut once and the rest is JSON already.
            const size_t space = line.find(' ');
            std::string rest = line.substr(space + 1);
            const bool toOverlay = line.compare(0, space, "QXWSOverlay") == 0;
            if (toOverlay) {
                // "qxchatoverlay " is 14 characters with its blank; both the comparison and the
                // cut below depend on that length.
                EXPECT_EQ(rest.compare(0, 14, "qxchatoverlay "), 0) << line;
                rest = rest.substr(14);
            }
            Json::Value message;
            EXPECT_TRUE(Json::Reader().parse(rest, message)) << line;
            (toOverlay ? overlay : widget).push_back(message);
        }
        // Emptying the log is what makes the next call report new messages only.
        mWs->mSent.clear();
    }
    // Overlay messages sent in the same span are thrown away too, so a test that needs both must
    // call Take. Called for its effect alone, it discards what a Connect has sent.
    std::vector<Json::Value> Widget() {
        std::vector<Json::Value> widget, overlay;
        Take(widget, overlay);
        return widget;
    }
    Json::Value Feed(const std::string& text) {
        Json::Value message;
        EXPECT_TRUE(Json::Reader().parse(text, message)) << text;
        mPlugin->OnWidgetFeed(message);
        Deliver();
        return message;
    }
    // Calls the plugin's handler directly and returns the JSON of its answer. Any method other
    // than GET goes to OnHttpPost. The lambda holds a plain pointer, which is enough because
    // mPlugin keeps the object alive for the whole call.
    Json::Value Route(int32 method, const std::string& path, const std::string& body = "") {
        cQXChat* plugin = mPlugin.Get();
        const bool get = method == cZKHttpRequest::kMethodGet;
        return qxtest::CallRoute(
                   [plugin, get](cHttpTransaction* t) { return get ? plugin->OnHttpGet(t) : plugin->OnHttpPost(t); },
                   method, path, body)
            .json;
    }
    Json::Value Post(const std::string& body) {
        return Route(cZKHttpRequest::kMethodPost, "/plugin/qxchat/config/plugin", body);
    }
    // Expands a script with the values of one caller and returns the text. Viewer 0 leaves the
    // viewer id out of the values altogether, rather than setting it to 0; the name is "caller" in
    // either case.
    std::string Token(const std::string& script, uint32 viewer = 0) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        if (viewer != 0) vars->SetUint32(kKey_viewerid, viewer);
        vars->SetString(kKey_viewername, "caller");
        cZKString out;
        mScript->Expand(out, cZKString(script.c_str()), vars.Get());
        return out.GetString();
    }
    // A key that is not stored reads as false, so a true result proves that the value is there.
    bool Setting(const char* key) { return mPlugin->GetConfig()->GetBool(cAssetKey::FromText(key), false); }

    // Null between Stop and the next Start, so the helpers that use it need a running plugin.
    tAutoRefCount<cQXChat> mPlugin;
};

TEST_F(ChatTest, ChatLinesReachTheWidgetAndTheOverlayEscapedForEach) {
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
    mWs->mClients = 1;  // an overlay is open
    // Nothing is shown before a dashboard is there; the line is counted all the same.
    Say("qxtwitch", "alice", "early");
    std::vector<Json::Value> widget, overlay;
    Take(widget, overlay);
    EXPECT_TRUE(widget.empty());
    EXPECT_EQ(overlay.size(), 1u);
    Connect();
    Take(widget, overlay);

    for (const char* service : {"qxtwitch", "qxyoutube"}) {
        // The text holds a character for each escaping rule: both outputs turn "<" and "&" into
        // entities, but the widget drops the apostrophes while the overlay keeps them as "&apos;".
        Say(service, "alice", "a<b & 'c'");
        Take(widget, overlay);
        ASSERT_EQ(widget.size(), 1u) << service;
        EXPECT_EQ(widget[0]["service"], service);
        EXPECT_EQ(widget[0]["feed"], "qxchat");
        EXPECT_EQ(widget[0]["widget"], "qxchat");
        EXPECT_EQ(widget[0]["chat"], "all");
        const Json::Value& item = widget[0]["data"][0];
        EXPECT_EQ(item["msg"], "a&lt;b &amp; c");
        EXPECT_EQ(item["nick"], "alice");
        EXPECT_EQ(item["viewerid"].asUInt(), 9u);
        EXPECT_EQ(item["type"], "chat");
        EXPECT_EQ(item["icon"], std::string("/plugin/") + service + "/icon-64.png");
        ASSERT_EQ(overlay.size(), 1u) << service;
        EXPECT_EQ(overlay[0]["duration"], 5000);
        // The overlay text is the nick and the line with nothing between them: "alice" followed by
        // "a&lt;b ...".
        EXPECT_EQ(overlay[0]["txt"]["text"], "alicea&lt;b &amp; &apos;c&apos;");
        EXPECT_EQ(overlay[0]["txt"]["fontFamily"], "arial");
        // The nick beside the text, so that the overlay page can show it apart.
        EXPECT_EQ(overlay[0]["nick"], "alice");
    }
    Say("qx", "bot", "hi", 0, 1);
    Take(widget, overlay);
    ASSERT_EQ(widget.size(), 1u);
    EXPECT_EQ(widget[0]["data"][0]["type"], "whisper");
    EXPECT_EQ(widget[0]["data"][0]["icon"], "/images/icons/chirpadoo-64.png");
    // A command run by id is no chat line.
    Say("qxtwitch", "alice", "12", kChannelMsgCommandId);
    Take(widget, overlay);
    EXPECT_TRUE(widget.empty());
    EXPECT_TRUE(overlay.empty());
    Json::Value status;
    mPlugin->GetStatus(status);
    // Three lines reached the widget: one for each service in the loop and the whisper. "early"
    // came before any dashboard, and the command run by id is not shown.
    EXPECT_EQ(status["wsmsgs"].asUInt(), 3u);
    // Four lines were received: the three shown ones and "early". The command run by id is missing
    // from this count as well.
    EXPECT_EQ(Route(cZKHttpRequest::kMethodGet, "/plugin/qxchat/data/plugin")["telemetryMsgsReceived"].asUInt(), 4u);
}

// A greeting is the streamer's template posted with the viewer's name beside it: the widget and
// the overlay show the line the chats got. A viewer's own "$(...)" is never expanded.
TEST_F(ChatTest, ATemplateLineShowsAsTheChatsGotIt) {
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
    mWs->mClients = 1;
    Connect();
    std::vector<Json::Value> widget, overlay;
    Take(widget, overlay);
    // The value "ann <3" holds a character that needs escaping, so the result shows that escaping
    // covers inserted values and not just the template's own words.
    mEvents->PostEvent(qxtest::TemplateLine("/me welcomes $(name).", "name", "ann <3").Get());
    Deliver();
    Take(widget, overlay);
    ASSERT_EQ(widget.size(), 1u);
    EXPECT_EQ(widget[0]["data"][0]["msg"], "/me welcomes ann &lt;3.");
    ASSERT_EQ(overlay.size(), 1u);
    EXPECT_EQ(overlay[0]["txt"]["text"], "Chirpadoo/me welcomes ann &lt;3.");
    // The script's own "name" is what it was.
    EXPECT_EQ(qxtest::TokenValue(*mScript, "name"), "<none>");
    // The template flag is set but no values are posted beside the text, so "$(name)" has to come
    // out as typed.
    Say("qxtwitch", "bob", "I am $(name)", kChannelMsgTemplate);
    Take(widget, overlay);
    ASSERT_EQ(widget.size(), 1u);
    EXPECT_EQ(widget[0]["data"][0]["msg"], "I am $(name)");
    ASSERT_EQ(overlay.size(), 1u);
    EXPECT_EQ(overlay[0]["txt"]["text"], "bobI am $(name)");
}

// The bot speaks as "qx" inside the program; the widget, the overlay and the replayed log show
// the bot account's name (the program's own when no account is set). Anyone else keeps theirs.
TEST_F(ChatTest, TheBotsOwnLinesCarryTheBotAccountsName) {
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
    mWs->mClients = 1;
    Connect();
    Widget();
    // The name is replaced only when the service is "qx" and the nick is "qx" or empty. The last
    // two rows each break one of these conditions and keep their nick. A missing account and an
    // empty account name both give "Chirpadoo".
    const struct {
        const char* account;  // the bot account's name; null: no chat account set up
        const char* service;
        const char* nick;
        const char* shown;
    } cases[] = {
        {"chirpbot", "qx", "qx", "chirpbot"},
        {"chirpbot", "qx", "", "chirpbot"},
        {nullptr, "qx", "qx", "Chirpadoo"},
        {"", "qx", "qx", "Chirpadoo"},
        {"chirpbot", "qx", "streamer", "streamer"},
        {"chirpbot", "qxtwitch", "qx", "qx"},
    };
    // The account's name is a script token. The rows change it under a running plugin, so the name
    // must be looked up for each line and not once at the start.
    const cAssetKey botName = cAssetKey::FromText("botname");
    for (const auto& c : cases) {
        if (c.account != nullptr)
            mScript->GetTokens()[botName] = cToken(cZKString(c.account));
        else
            mScript->GetTokens().erase(botName);
        Say(c.service, c.nick, "hi");
        std::vector<Json::Value> widget, overlay;
        Take(widget, overlay);
        // A null account is written as "-", since a std::string must not be built from a null
        // pointer.
        const std::string label = std::string(c.account ? c.account : "-") + " " + c.service + " " + c.nick;
        ASSERT_EQ(widget.size(), 1u) << label;
        EXPECT_EQ(widget[0]["data"][0]["nick"], c.shown) << label;
        ASSERT_EQ(overlay.size(), 1u) << label;
        EXPECT_EQ(overlay[0]["nick"], c.shown) << label;
        EXPECT_EQ(overlay[0]["txt"]["text"], std::string(c.shown) + "hi") << label;
    }

    // The chat log keeps "qx": the replay shows the account's name too.
    mScript->GetTokens()[botName] = cToken(cZKString("chirpbot"));
    const std::string log = Path("chat.log");
    mConfig->SetString(cAssetKey::FromText("qxlog_chatlog"), log.c_str());
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before Connect makes the plugin read it.
    std::ofstream(log, std::ios::binary) << "[2024.03.05-21:07:00.000] QXLOG qxtwitch 1 first x\n"
                                         << "[2024.03.05-21:07:11.000] QXLOG qx 0 qx Thank you bob\n"
                                         << "[2024.03.05-21:07:12.000] QXLOG qx 77 streamer hello\n";
    Connect();
    const std::vector<Json::Value> sent = Widget();
    // The three messages are the widget's "add", a "clear" and the replayed "items"; the last one
    // holds the log lines.
    ASSERT_EQ(sent.size(), 3u);
    const Json::Value& items = sent[2]["data"];
    // Three lines were logged and two come back: the first line of the log is not replayed.
    ASSERT_EQ(items.size(), 2u) << items;
    EXPECT_EQ(items[0]["nick"], "chirpbot");
    EXPECT_EQ(items[0]["msg"], "Thank you bob");
    EXPECT_EQ(items[1]["nick"], "streamer");
}

TEST_F(ChatTest, DictatedLinesShowOnlyWithTheirSwitchAndWithoutAWidgetGoToTheOverlay) {
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
    mWs->mClients = 1;
    Connect();
    Widget();
    std::vector<Json::Value> widget, overlay;
    Say("qxspeech", "qxdictation", "spoken");
    Take(widget, overlay);
    EXPECT_TRUE(widget.empty());
    EXPECT_TRUE(overlay.empty());
    // The same line is said again with only this switch changed, so the switch alone accounts for
    // its appearing in both places.
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableWidget_qxdictation"), true);
    Say("qxspeech", "qxdictation", "spoken");
    Take(widget, overlay);
    ASSERT_EQ(widget.size(), 1u);
    EXPECT_EQ(widget[0]["chat"], "dictation");
    EXPECT_EQ(overlay.size(), 1u);
    // The widget off: the overlay still shows it.
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableWidget_qxdictation"), false);
    // This switch makes the difference: with dictation off but the chat widget on, as at the
    // start, the overlay got nothing. It is set in the config directly and not by the settings
    // route, so no "remove" message goes out and the widget list stays empty.
    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableWidget_qxchat"), false);
    Say("qxspeech", "qxdictation", "spoken");
    Take(widget, overlay);
    EXPECT_TRUE(widget.empty());
    EXPECT_EQ(overlay.size(), 1u);
}

TEST_F(ChatTest, TheSettingsRouteSwitchesWhatTheBodyNamesAndAddsOrRemovesTheWidget) {
    Json::Value data = Route(cZKHttpRequest::kMethodGet, "/plugin/qxchat/data/plugin");
    EXPECT_EQ(data["pluginEnabled"], true);
    EXPECT_EQ(data["enableWidget_qxchat"], true);
    EXPECT_EQ(data["enableOverlay_qxchat"], false);
    EXPECT_EQ(data["enableWidget_qxdictation"], false);
    Connect();
    Connect();  // two dashboards: each arrival adds the widget again
    EXPECT_EQ(Widget().size(), 2u);

    mPlugin->GetConfig()->SetBool(cAssetKey::FromText("enableOverlay_qxchat"), true);
    // The widget is on by default, so this post names a setting without changing it. The checks
    // below rely on that: the answer is "Successful", yet no dashboard message is sent.
    Json::Value answer = Post(R"({"enableWidget_qxchat":true})");
    EXPECT_EQ(answer["title"], "Update Chat Widget Setup");
    EXPECT_EQ(answer["result"], "Successful");
    // What the post leaves out keeps its value.
    EXPECT_TRUE(Setting("pluginEnabled"));
    EXPECT_TRUE(Setting("enableOverlay_qxchat"));
    EXPECT_TRUE(Widget().empty());  // unchanged: nothing sent
    Post(R"({"enableWidget_qxchat":false})");
    std::vector<Json::Value> sent = Widget();
    // Two dashboards are connected, but the change goes out as a single message, unlike the "add"
    // that each arrival causes.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"], "remove");
    Post(R"({"pluginEnabled":true,"enableWidget_qxchat":true})");
    sent = Widget();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"], "add");
    // The first body is valid JSON but no object, the second is no JSON at all. Both must fail and
    // leave the settings as they were.
    for (const char* body : {"[true]", "nope"}) {
        EXPECT_EQ(Post(body)["result"], "Failed") << body;
        EXPECT_TRUE(Setting("pluginEnabled")) << body;
    }
}

TEST_F(ChatTest, TheWidgetKeepsItsPlaceAcrossStartsAndIgnoresPlacesThatAreNoWholeNumbers) {
    Connect();
    std::vector<Json::Value> sent = Widget();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["data"]["src"], "/plugin/qxchat/chat.html");
    EXPECT_EQ(sent[0]["data"]["settings"]["top"], 100);
    EXPECT_EQ(sent[0]["data"]["settings"]["left"], 100);
    EXPECT_EQ(sent[0]["data"]["settings"]["width"], 500);
    EXPECT_EQ(sent[0]["data"]["settings"]["height"], 250);
    Feed(R"({"feed":"qxchat","control":"widgetPosition","message":{"top":40,"left":12}})");
    Feed(R"({"feed":"qxchat","control":"widgetSize","message":{"width":"big","height":9}})");
    // 5000000000 is a whole number, but too large for 32 bits. It comes back below as the upper
    // bound 100000, while the height of 9 in the same message is kept as sent.
    Feed(R"({"feed":"qxchat","control":"widgetSize","message":{"width":5000000000,"height":9}})");
    // The restart replaces the plugin object, so the geometry checked below can only have come
    // from what was stored.
    Start();
    Connect();
    sent = Widget();
    // The stop took the widget off the dashboard open across it; the new start adds it again.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["control"], "remove");
    EXPECT_EQ(sent[1]["control"], "add");
    EXPECT_EQ(sent[1]["data"]["settings"]["top"], 40);
    EXPECT_EQ(sent[1]["data"]["settings"]["left"], 12);
    // A size beyond the widget bounds is kept within them; one that is no number changes nothing.
    EXPECT_EQ(sent[1]["data"]["settings"]["width"], 100000);
    EXPECT_EQ(sent[1]["data"]["settings"]["height"], 9);
}

TEST_F(ChatTest, TheStreamersLineFollowsTheWhisperGrammar) {
    // "/w" counts in either case, but only at the start of the line. "@bob" loses its "@" and
    // becomes the target; the bare words q, all and here become "@q" (with service qxqueue), "@*"
    // and "@here". A single bare word is text and not a target: "/w hello" whispers "hello" to no
    // one named. Extra blanks before the text are dropped.
    const struct {
        const char* typed;
        uint32 whisper;
        const char* target;
        const char* targetService;
        const char* text;
    } cases[] = {
        {"/W @bob  hello there", 1, "bob", "", "hello there"},
        {"/w @bob", 1, "bob", "", ""},
        {"/w q next please", 1, "@q", "qxqueue", "next please"},
        {"/w hello", 1, "", "", "hello"},
        {"hello /w x", 0, "", "", "hello /w x"},
        {"/W all hi", 1, "@*", "", "hi"},
        {"/w here hi", 1, "@here", "", "hi"},
    };
    for (const auto& c : cases) {
        // Each row must produce exactly one line, so the lines of the row before have to go first.
        mChat->mMsgs.clear();
        Json::Value message(Json::objectValue);
        message["feed"] = "qxchat";
        message["control"] = "chat";
        message["message"] = c.typed;
        mPlugin->OnWidgetFeed(message);
        Deliver();
        ASSERT_EQ(mChat->Lines().size(), 1u) << c.typed;
        const auto line = mChat->Lines()[0];
        EXPECT_EQ(line.mWhisper, c.whisper) << c.typed;
        EXPECT_EQ(line.mTarget, c.target) << c.typed;
        EXPECT_EQ(line.mTargetService, c.targetService) << c.typed;
        EXPECT_EQ(line.mText, c.text) << c.typed;
        EXPECT_EQ(line.mFlags, 1u);
        EXPECT_EQ(line.mService, "qx");
        EXPECT_EQ(line.mNick, "streamer");
        // The nick and this id come from the two streamer settings stored in SetUp; the widget's
        // message carries neither.
        EXPECT_EQ(line.mViewerId, 77u);
    }
    Json::Value status;
    mPlugin->GetStatus(status);
    // One post for each of the seven rows, including "/w @bob", whose text is empty.
    EXPECT_EQ(status["wsposts"].asUInt(), 7u);
}

TEST_F(ChatTest, AShownWidgetGetsTheChatLinesAtTheEndOfTheChatLog) {
    const std::string log = Path("chat.log");
    mConfig->SetString(cAssetKey::FromText("qxlog_chatlog"), log.c_str());
    std::ofstream(log, std::ios::binary) << "[2024.03.05-21:07:00.000] QXLOG qxtwitch 1 first x\n"
                                         << "[2024.03.05-21:07:09.123] QXLOG qxtwitch 42 alice a<b 'c'\n"
                                         << "[2024.03.05-21:07:10.000] join qxtwitch 3 bob\n"
                                         << "[2024.03.05-21:07:11.000] QXLOG qx 0 bot hi\n"
                                         << "[2024.03.05-21:07:12.000] QXLOG qxyoutube 7 Jane%20Doe hello there\n";
    Connect();
    std::vector<Json::Value> sent = Widget();
    // The order matters to the page: "add" creates the widget, "clear" empties it, and only then
    // do the "items" fill it, so a widget that already shows lines does not show them twice.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["control"], "clear");
    EXPECT_EQ(sent[1]["feed"], "qxchat");
    EXPECT_EQ(sent[1]["chat"], "all");
    EXPECT_EQ(sent[2]["control"], "items");
    const Json::Value& items = sent[2]["data"];
    // Five lines give three items: the first line of the log is not replayed, and the "join" line
    // is no chat line.
    ASSERT_EQ(items.size(), 3u);
    // The log's time is read as UTC and cut to whole seconds: 2024.03.05-21:07:09.123 becomes
    // 1709672829.
    EXPECT_EQ(items[0]["ts"].asUInt64(), 1709672829u);
    EXPECT_EQ(items[0]["nick"], "alice");
    EXPECT_EQ(items[0]["viewerid"].asUInt(), 42u);
    EXPECT_EQ(items[0]["msg"], "a&lt;b c");
    // Replayed items have no "type", whereas live lines carry "chat" or "whisper".
    EXPECT_FALSE(items[0].isMember("type"));
    EXPECT_EQ(items[1]["icon"], "/images/icons/chirpadoo-64.png");
    // A name with blanks, one word in the log, is the whole name again.
    EXPECT_EQ(items[2]["nick"], "Jane Doe");
    EXPECT_EQ(items[2]["msg"], "hello there");
    // A second dashboard gets its own add and replay.
    Connect();
    EXPECT_EQ(Widget().size(), 3u);
    // Without the log: the widget only.
    std::filesystem::remove(log);
    Connect();
    // With nothing to replay, the "clear" is left out too, and only the "add" remains.
    EXPECT_EQ(Widget().size(), 1u);
}

TEST_F(ChatTest, TheWhisperTokenAddressesItsTargets) {
    // Group names are written with their "@" here, unlike the bare words of the widget's grammar.
    // "@all" is the one that is rewritten, to "@*"; "@q" also gets the service qxqueue, and a
    // plain name passes unchanged.
    const struct {
        const char* name;
        const char* target;
        const char* targetService;
    } cases[] = {{"@q", "@q", "qxqueue"}, {"@here", "@here", ""},      {"@mods", "@mods", ""},
                 {"@mods_here", "@mods_here", ""}, {"@all", "@*", ""}, {"bob", "bob", ""}};
    for (const auto& c : cases) {
        mChat->mMsgs.clear();
        // The token expands to nothing, because its effect is the line it posts; that line carries
        // the caller's id and name from the script's values.
        EXPECT_EQ(Token(std::string("$(qxchat_whisper, ") + c.name + ", hello)", 5), "") << c.name;
        Deliver();
        ASSERT_EQ(mChat->Lines().size(), 1u) << c.name;
        EXPECT_EQ(mChat->Lines()[0].mTarget, c.target);
        EXPECT_EQ(mChat->Lines()[0].mTargetService, c.targetService);
        EXPECT_EQ(mChat->Lines()[0].mText, "hello");
        EXPECT_EQ(mChat->Lines()[0].mWhisper, 1u);
        EXPECT_EQ(mChat->Lines()[0].mNick, "caller");
        EXPECT_EQ(mChat->Lines()[0].mViewerId, 5u);
    }
    mChat->mMsgs.clear();
    // With neither a text nor a viewer id, the token posts no line.
    Token("$(qxchat_whisper, bob)");
    Deliver();
    EXPECT_TRUE(mChat->mMsgs.empty());
}

TEST_F(ChatTest, TheCalculatorKeepsATallyPerViewer) {
    // The steps share one plugin and build on each other, so their order matters. An empty
    // operator reads the tally: 0 + 2 = 2, then 2 * 5 = 10. Division by zero reports an error and
    // leaves 0. "!" multiplies by the factorial: 2 * 3! = 12. "C" is unknown and changes nothing,
    // while "c" clears. 12 ^ 2 = 144, less 44 is 100. A negative factorial also leaves 0, and 3 *
    // 4000000000! is beyond a double, hence "inf".
    const struct {
        uint32 viewer;
        const char* op;
        const char* value;
        const char* result;
    } steps[] = {
        {1, "+", "2", ""},        {1, "*", "5", ""},          {1, "", "", "10.000000"},
        {1, "/", "0", "Div by Zero"}, {1, "", "", "0.000000"}, {1, "=", "2", ""},
        {1, "!", "3", ""},        {1, "", "", "12.000000"},   {1, "C", "1", "Unknown operator"},
        {1, "", "", "12.000000"}, {1, "^", "2", ""},          {1, "", "", "144.000000"},
        {1, "-", "44", ""},       {1, "", "", "100.000000"},  {2, "", "", "0.000000"},
        {0, "+", "1", ""},        {0, "", "", "1.000000"},    {1, "c", "", ""},
        {1, "", "", "0.000000"},  {1, "=", "1", ""},
        {1, "!", "-1", "Factorial can't be found for negative numbers. It can be only positive or 0."},
        {1, "", "", "0.000000"},  {1, "=", "3", ""},          {1, "!", "4000000000", ""},
        {1, "", "", "inf"},
    };
    // Viewer 2 starts at 0 while viewer 1 stands at 100, which shows that the tallies are
    // separate. Viewer 0 runs without an id in the values and still keeps a tally of its own.
    for (const auto& s : steps)
        EXPECT_EQ(Token(std::string("$(qxchat_calculator, ") + s.op + ", " + s.value + ")", s.viewer), s.result)
            << s.viewer << " " << s.op << " " << s.value;
}

TEST_F(ChatTest, ShutdownLeavesNothingRegistered) {
    // Finding the token here first gives meaning to its absence after the stop.
    ASSERT_TRUE(mScript->GetTokens().count(cAssetKey::FromText("qxchat_whisper")));
    Stop();
    EXPECT_FALSE(mScript->GetTokens().count(cAssetKey::FromText("qxchat_whisper")));
    EXPECT_FALSE(mScript->GetTokens().count(cAssetKey::FromText("qxchat_calculator")));
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    Say("qxtwitch", "alice", "after");  // no subscription is left to run
    // No dashboard was connected in this test, so the stop has no "remove" to send either, and the
    // log must be completely empty.
    EXPECT_TRUE(mWs->mSent.empty());
}

}  // namespace
