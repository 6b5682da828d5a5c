// The built plugins' pages in headless Chromium against the real program: Twitch, YouTube,
// moderation, commands, loyalty and chance. Every page opens clean (a screenshot each), every
// form keeps what is typed, every grid sorts and pages as its route does, a delete asks first,
// and the connectors' and the shelf's widgets come and go on the dashboard with their switches.
// Screenshots go to <build>/e2e-artifacts/. Skipped without Chromium.
#include "ui_e2e_support.h"

namespace {

using namespace e2e;

// A form of a plugin page: what is typed into it (field key -> text), which switches are clicked,
// the notice its save shows and the route that answers its data.
struct cFormCase {
    const char* mPage;
    std::vector<std::pair<std::string, std::string>> mTyped;
    std::vector<std::string> mClicked;
    const char* mNotice;
    const char* mData;
};

// A switch's value as the page reads it.
bool IsOn(const Json::Value& v) {
    if (v.isBool()) return v.asBool();
    if (v.isNumeric()) return v.asDouble() != 0;
    const std::string text = v.asString();
    return text == "true" || text == "on";
}

class ChirpadooPluginPagesE2E : public ChirpadooUiE2E {
protected:
    // Types and clicks, saves, opens the page again: the page shows what was typed, the route
    // answers it, and each clicked switch has turned over.
    void RoundTrip(const cFormCase& c) {
        SCOPED_TRACE(c.mPage);
        Draw(std::string("#/plugins/") + c.mPage);
        std::vector<bool> before;
        for (const std::string& key : c.mClicked) {
            before.push_back(Checked(Input(key)));
            ASSERT_TRUE(B().Click(Input(key))) << key << " " << B().Error();
        }
        for (const auto& [key, text] : c.mTyped) ASSERT_TRUE(B().Type(Input(key), text)) << key << " " << B().Error();
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(c.mNotice)) << c.mNotice;
        Draw(std::string("#/plugins/") + c.mPage);
        const Json::Value data = Route(c.mData);
        for (const auto& [key, text] : c.mTyped) {
            if (key == "client_secret") {  // never shown or answered again: "set"
                EXPECT_EQ(Value(Input(key)), "");
                EXPECT_EQ(B().Eval("document.querySelector('main .secret-state').textContent").asString(), "set");
                EXPECT_TRUE(Member(data, "client_secret_set").asBool());
                EXPECT_EQ(Curl(Url(c.mData)).body.find(text), std::string::npos);
                continue;
            }
            EXPECT_EQ(Value(Input(key)), text) << key;
            const Json::Value answered = Member(data, key);
            EXPECT_EQ(answered.isNumeric() ? std::to_string(answered.asInt64()) : answered.asString(), text) << key;
        }
        for (size_t i = 0; i < c.mClicked.size(); ++i) {
            EXPECT_EQ(Checked(Input(c.mClicked[i])), !before[i]) << c.mClicked[i];
            EXPECT_EQ(IsOn(Member(data, c.mClicked[i])), !before[i]) << c.mClicked[i];
        }
        Visit("plugin-saved-" + std::string(c.mPage));
    }

    // Opens the "Add" page of the grid shown, fills it, switches on what is off of `mClicked`
    // (a new record may start with some on) and saves; the new record's id comes from `find`
    // (the records' ids after the save, by what was typed).
    void AddThrough(const std::string& grid, const cFormCase& c) {
        SCOPED_TRACE(c.mPage);
        Draw(grid);
        ASSERT_TRUE(mRun->Follow("main a.button.add"));
        Visit("add-" + std::string(c.mPage));
        for (const std::string& key : c.mClicked)
            if (!Checked(Input(key))) {
                ASSERT_TRUE(B().Click(Input(key))) << key;
            }
        for (const auto& [key, text] : c.mTyped) ASSERT_TRUE(B().Type(Input(key), text)) << key << " " << B().Error();
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(c.mNotice)) << c.mNotice;
    }
    // The form of a record shows and its data route answers what was typed and switched on.
    void ShowsRecord(const cFormCase& c, const std::string& id) {
        SCOPED_TRACE(c.mPage);
        Draw(std::string("#/plugins/") + c.mPage + "?id=" + id);
        const Json::Value data = Route(std::string(c.mData) + "?id=" + id);
        for (const auto& [key, text] : c.mTyped) {
            EXPECT_EQ(Value(Input(key)), text) << key;
            const Json::Value answered = Member(data, key);
            EXPECT_EQ(answered.isNumeric() ? std::to_string(answered.asInt64()) : answered.asString(), text) << key;
        }
        for (const std::string& key : c.mClicked) {
            EXPECT_TRUE(Checked(Input(key))) << key;
            EXPECT_TRUE(IsOn(Member(data, key))) << key;
        }
        Visit("record-" + std::string(c.mPage));
    }
    // The value of the option whose text is `text` in an options route.
    std::string OptionValue(const std::string& route, const std::string& text) {
        for (const Json::Value& o : Route(route))
            if (o["text"].asString() == text) return o["value"].asString();
        return std::string();
    }
    // Chooses the option of the list whose text is `text`.
    bool Choose(const std::string& key, const std::string& text) { return B().Choose(Input(key), text); }

    // A dashboard widget's frame on the tab "board", and a question about the page in it.
    static std::string Frame(const std::string& widget) {
        return "document.querySelector('.widget[data-widget=\"" + widget + "\"] iframe')";
    }
    bool WidgetShown(const std::string& widget, bool shown) {
        return B().WaitFor(Frame(widget) + (shown ? " !== null" : " === null"), 30000, "board").asBool();
    }
    // Turns a plugin page's widget switches on or off (clicks and a save, when they are not so yet).
    void SwitchWidgets(const std::string& page, const std::vector<std::string>& keys, const char* notice, bool on) {
        Draw("#/plugins/" + page);
        bool changed = false;
        for (const std::string& key : keys) {
            if (Checked(Input(key)) == on) continue;
            ASSERT_TRUE(B().Click(Input(key)));
            changed = true;
        }
        if (!changed) return;
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(notice)) << notice;
    }
};

TEST_F(ChirpadooPluginPagesE2E, EveryPageOpensCleanKeepsWhatIsTypedAndDrivesItsWidgets) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    // More commands than one page of the grid holds.
    for (int i = 0; i < 21; ++i) {
        Json::Value c;
        c["id"] = -1;
        c["enabled"] = true;
        c["cmd"] = "!cmd" + std::to_string(100 + i);
        c["script"] = "answer " + std::to_string(i);
        const cHttpReply r = PostJson(Url("/plugin/qxcmds/config/command"), c, mRun->Folder());
        ASSERT_EQ(ParseJson(r.body)["result"].asString(), "successful") << r.body;
    }
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    // The pages open clean (each is looked at below); the follower import answers.
    Show("#/plugins/qxtwitch/followers");
    Visit("plugin-qxtwitch/followers");
    ASSERT_TRUE(B().Click("main .action button"));
    ASSERT_TRUE(mRun->Notice("UpdateViewerDB Initiated: Successful"));

    // The Twitch connection: the register link while there is no client id, then the sign-in
    // link to this program's own route; the secret shows "set", never the value.
    Draw("#/plugins/qxtwitch/connection");
    EXPECT_TRUE(B().Eval("!!document.querySelector('main a[href*=\"/console/apps/create\"][target=_blank]')").asBool());
    EXPECT_TRUE(B().Eval("!!document.querySelector('main .disabled')").asBool()) << "the sign-in is off while \"#\"";
    // Not signed in: the chat connection's line says what to do.
    EXPECT_TRUE(B().Eval("[...document.querySelectorAll('main output')].some((o) => o.textContent === "
                         "'Signed out or token refused: sign in again')")
                    .asBool());
    const cFormCase kForms[] = {
        {"qxtwitch/connection", {{"client_id", "e2e-client"}, {"client_secret", "e2e-secret"}, {"botname", "chirpbot"}, {"channel", "chan"}},
         {}, "Update Twitch Connection Setup: Successful", "/plugin/qxtwitch/data/twitch"},
        {"qxtwitch/stream", {{"default_playing", "Just Chatting"}}, {"enableChatBridge"},
         "Update Twitch Channel Info Setup: Successful", "/plugin/qxtwitch/data/stream"},
        {"qxtwitch/plugin", {}, {"enableFetchFollows"}, "Update Twitch Plugin Setup: Successful", "/plugin/qxtwitch/data/plugin"},
        {"qxyoutube/connection", {{"channel", "UCe2e"}, {"client_id", "e2e-google"}, {"client_secret", "e2e-google-secret"}},
         {}, "Update Youtube Connection Setup: Successful", "/plugin/qxyoutube/data/auth"},
        {"qxyoutube/stream", {{"calendar", "Streams"}}, {"enableChatBridge"}, "Update Youtube Channel Setup: Successful",
         "/plugin/qxyoutube/data/stream"},
        {"qxmod/plugin",
         {{"link[linkFilterMsg]", "links wait, $(name)"}, {"module[slowRate]", "30"}, {"spam[spamFilterLimit]", "4"}},
         {"caps[permissions][0][forSub]", "ews[ewsEnableAlert]"}, "Update Mod Plugin Setup: Successful", "/plugin/qxmod/data/plugin"},
        {"qxloyalty/plugin", {}, {"pluginEnabled"}, "Update Loyalty Plugin Setup: Successful", "/plugin/qxloyalty/data/plugin"},
        {"qxchance/plugin", {}, {"pluginEnabled"}, "Update Chance Plugin Setup: Successful", "/plugin/qxchance/data/plugin"},
    };
    const std::string words = Route("/plugin/qxmod/data/plugin")["ews"]["ewsWordList"].asString();
    ASSERT_NE(words.find("doxx"), std::string::npos) << "the shipped word list: " << words;
    for (const cFormCase& c : kForms) {
        RoundTrip(c);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // With a client id the sign-in goes through this program's own route.
    Draw("#/plugins/qxtwitch/connection");
    EXPECT_EQ(B().Eval("(document.querySelector('main a[href$=\"/plugin/qxtwitch/auth\"]') || {}).href || ''").asString(),
              mRun->Home() + "plugin/qxtwitch/auth");
    // Saving the moderation page kept the word list, and the page shows it.
    EXPECT_EQ(Route("/plugin/qxmod/data/plugin")["ews"]["ewsWordList"].asString(), words);
    Draw("#/plugins/qxmod/plugin");
    EXPECT_EQ(Value(Input("ews[ewsWordList]")), words);

    // A command added, shown again, and answered by its route; the tokens beside it.
    const cFormCase kHello = {"qxcmds/command", {{"cmd", "!hello"}, {"script", "Hello $(name)!"}, {"cooldown", "5"}},
                              {"enabled", "permissions[0][forViewer]"}, "Add Command: successful", "/plugin/qxcmds/data/command"};
    AddThrough("#/plugins/qxcmds/commands", kHello);
    const std::string hello = OptionValue("/plugin/qxcmds/options/commands", "!hello");
    ASSERT_FALSE(hello.empty());
    ShowsRecord(kHello, hello);
    EXPECT_EQ(Route("/plugin/qxcmds/data/command?id=" + hello)["stats"]["exeCount"].asUInt(), 0u);
    GridFollowsItsRoute("main div.grid", "/plugin/qxcmds/data/tokens", "name", 10);
    ASSERT_TRUE(B().Type("main div.grid input", "qxcmds"));
    ASSERT_TRUE(B().Click("main div.grid form.toolbar button[type=submit]"));
    ASSERT_TRUE(B().WaitFor("[...document.querySelectorAll('main div.grid tbody tr[data-id]')].every((r) => "
                            "r.cells[0].textContent.startsWith('$(qxcmds_')) && document.querySelector('main div.grid')"
                            ".dataset.loading === 'false'").asBool());
    const std::string shownToken = B().Eval("document.querySelector('main div.grid tbody tr[data-id]:last-child')"
                                            ".cells[0].textContent").asString();
    ASSERT_TRUE(mRun->Follow("main div.grid tbody tr[data-id]:last-child a.open"));
    Visit("qxcmds-token");
    EXPECT_NE(B().Eval("[...document.querySelectorAll('main output, main .value')].map((o) => o.textContent).join('|')")
                  .asString().find(shownToken),
              std::string::npos) << shownToken;

    // The commands grid sorts and pages.
    Draw("#/plugins/qxcmds/commands");
    GridFollowsItsRoute("main div.grid", "/plugin/qxcmds/data/commands", "cmd", 20);

    // An event of the command, with a viewer condition kept from its first save.
    const cFormCase kEvent = {"qxcmds/event", {{"condition[viewer]", "bob"}}, {"enabled"}, "Update Event: Successful",
                              "/plugin/qxcmds/data/event"};
    Draw("#/plugins/qxcmds/events");
    ASSERT_TRUE(mRun->Follow("main a.button.add"));
    ASSERT_TRUE(Choose("cmd", "!hello"));
    ASSERT_TRUE(Choose("event", "On Application Initialized"));
    ASSERT_TRUE(B().Click(Input("enabled")));
    ASSERT_TRUE(B().Type(Input("condition[viewer]"), "bob"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice(kEvent.mNotice));
    const Json::Value events = Route("/plugin/qxcmds/data/events?rows=100");
    ASSERT_GE(events["rows"].size(), 1u);
    const std::string eventId = events["rows"][events["rows"].size() - 1]["id"].asString();
    ShowsRecord(kEvent, eventId);
    EXPECT_EQ(Route("/plugin/qxcmds/data/event?id=" + eventId)["cmd"].asString(), hello);
    Draw("#/plugins/qxcmds/events");
    GridFollowsItsRoute("main div.grid", "/plugin/qxcmds/data/events", "event", 20);

    // Deleting the command asks: "Cancel" keeps it, "OK" removes it.
    Draw("#/plugins/qxcmds/commands");
    ASSERT_TRUE(B().Type("main div.grid input", "hello"));
    ASSERT_TRUE(B().Click("main div.grid form.toolbar button[type=submit]"));
    const std::string row = "main tr[data-id=\"" + hello + "\"]";
    ASSERT_TRUE(B().WaitFor("document.querySelector(" + JsText(row) + ") !== null").asBool());
    ASSERT_TRUE(B().Click(row + " button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-cancel"));
    EXPECT_EQ(Route("/plugin/qxcmds/data/command?id=" + hello)["cmd"].asString(), "!hello");
    ASSERT_TRUE(B().Click(row + " button.delete"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Command: Successful"));
    EXPECT_TRUE(B().WaitFor("document.querySelector(" + JsText(row) + ") === null").asBool());
    EXPECT_EQ(OptionValue("/plugin/qxcmds/options/commands", "!hello"), "");

    // A currency and a grant rule in it, each added and shown again; the loyalty grids sort.
    const cFormCase kGems = {"qxloyalty/currency",
                             {{"name", "Gems"}, {"desc", "shiny"}, {"exchangedomestic", "10"}, {"exchangeforeign", "1"}},
                             {"enableDefault"}, "Add Currency: Successful", "/plugin/qxloyalty/data/currency"};
    AddThrough("#/plugins/qxloyalty/currencies", kGems);
    const std::string gems = OptionValue("/plugin/qxloyalty/options/currencies", "Gems");
    ASSERT_FALSE(gems.empty());
    ShowsRecord(kGems, gems);
    const cFormCase kGrant = {"qxloyalty/grant", {{"award", "5"}, {"period", "10"}}, {"isenabled"}, "Add Grant: Successful",
                              "/plugin/qxloyalty/data/grant"};
    Draw("#/plugins/qxloyalty/grants");
    ASSERT_TRUE(mRun->Follow("main a.button.add"));
    ASSERT_TRUE(Choose("currencyId", "Gems"))
        << B().Eval("location.hash + ' ' + [...document.querySelectorAll('main select')].map((s) => s.name + ':' + "
                    "[...s.options].map((o) => o.textContent).join(',')).join(' | ')")
               .asString();
    ASSERT_TRUE(Choose("granttype", "Lurking in channel"));
    const std::string who = B().Eval("document.querySelector('main select[name=viewertype]').options[1].textContent").asString();
    ASSERT_TRUE(Choose("viewertype", who));
    ASSERT_TRUE(B().Click(Input("isenabled")));
    for (const auto& [key, text] : kGrant.mTyped) ASSERT_TRUE(B().Type(Input(key), text));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice(kGrant.mNotice));
    const Json::Value grants = Route("/plugin/qxloyalty/data/grants?rows=100&sidx=grantid&sord=desc");
    ASSERT_GE(grants["rows"].size(), 1u);
    const std::string grantId = grants["rows"][0]["id"].asString();
    ShowsRecord(kGrant, grantId);
    EXPECT_EQ(Route("/plugin/qxloyalty/data/grant?id=" + grantId)["currencyId"].asString(), gems);
    for (const auto& [page, route, column] : {std::tuple{"currencies", "/plugin/qxloyalty/data/currencies", "name"},
                                              std::tuple{"grants", "/plugin/qxloyalty/data/grants", "award"},
                                              std::tuple{"exchanges", "/plugin/qxloyalty/data/exchanges", "exchangedomestic"}}) {
        Draw(std::string("#/plugins/qxloyalty/") + page);
        GridFollowsItsRoute("main div.grid", route, column, 10);
    }

    // The wagers grid sorts and opens a wager.
    Draw("#/plugins/qxchance/wagers");
    GridFollowsItsRoute("main div.grid", "/plugin/qxchance/data/wagers", "name", 10);
    if (!GridIds("main div.grid").empty()) {
        ASSERT_TRUE(mRun->Follow("main div.grid tbody tr[data-id] a.open"));
        Visit("qxchance-wager");
    }

    // The widgets: each switch brings its widget onto the dashboard and takes it away again.
    ASSERT_TRUE(mRun->Open(mRun->Home() + "#/dashboard", "board"));
    // A plugin's widgets are on the dashboard only while the plugin is on: its switch goes with them.
    const std::vector<std::string> kConnector = {"pluginEnabled", "enableWidget_status", "enableWidget_viewers"};
    auto switchAll = [&](bool on) {
        SwitchWidgets("qxtwitch/plugin", kConnector, "Update Twitch Plugin Setup: Successful", on);
        SwitchWidgets("qxyoutube/plugin", kConnector, "Update Youtube Plugin Setup: Successful", on);
        SwitchWidgets("qxcmds/plugin", {"enableWidget_shelf"}, "Update Cmds Plugin Setup: Successful", on);
    };
    switchAll(true);
    for (const char* widget : {"qxtwitch_status", "qxtwitch_plot", "qxyoutube_status", "qxyoutube_plot", "qxcmds_shelf"})
        EXPECT_TRUE(WidgetShown(widget, true)) << widget;
    // The status pages name their lines and show the plugin's report; the plot has its first
    // point; the shelf its two buttons.
    EXPECT_TRUE(B().WaitFor(Frame("qxtwitch_status") + ".contentDocument.querySelector('[data-part=plugin] strong')"
                                                       ".textContent === 'ready'",
                            60000, "board")
                    .asBool());
    EXPECT_EQ(B().Eval(Frame("qxtwitch_status") + ".contentDocument.querySelector('[data-part=comms] .muted').textContent",
                       "board").asString(), "Chat");
    // The connection in the streamer's words, from a connector that sends them.
    // (YouTube on, not signed in.)
    EXPECT_TRUE(B().WaitFor(Frame("qxyoutube_status") + ".contentDocument.querySelector('[data-part=comms] strong')"
                                                        ".textContent === 'Signed out or token refused: sign in again'",
                            60000, "board")
                    .asBool())
        << B().Eval(
               Frame("qxyoutube_status") + ".contentDocument.querySelector('[data-part=comms] strong').textContent",
               "board");
    // The chat connection in the plugin's words (the bot is not signed in here).
    EXPECT_TRUE(B().WaitFor(Frame("qxtwitch_status") + ".contentDocument.querySelector('[data-part=comms] strong')"
                            ".textContent === 'Signed out or token refused: sign in again'", 60000, "board").asBool());
    EXPECT_TRUE(B().WaitFor(Frame("qxtwitch_plot") + ".contentDocument.body.dataset.points >= 1", 30000, "board").asBool());
    EXPECT_TRUE(B().WaitFor(Frame("qxcmds_shelf") + ".contentDocument.body.dataset.buttons === '2'", 30000, "board").asBool());
    ASSERT_TRUE(mRun->Ready("board"));
    EXPECT_TRUE(B().Screenshot(Artifacts() + "/plugin-widgets.png", "board"));
    switchAll(false);
    for (const char* widget : {"qxtwitch_status", "qxtwitch_plot", "qxyoutube_status", "qxyoutube_plot", "qxcmds_shelf"})
        EXPECT_TRUE(WidgetShown(widget, false)) << widget;

    ExpectClean("plugin pages");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
