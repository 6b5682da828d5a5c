// The streamer's first hour, only typing and clicking in headless Chromium against the real
// program and the Twitch stand-ins (tests/e2e/twitch_standin.py, TLS): the first install, the
// Twitch connection and the bot's sign-in with the page's own button, chat and moderation on, a
// command added; then a viewer's command is answered in chat, his link earns a timeout through
// Helix, he shows in the viewers grid, slow mode reaches Twitch and the shelf's button speaks;
// then YouTube is signed in the same way (the Google stand-ins of tests/e2e/youtube_standin.py)
// and answers its live chat.
// Screenshots go to <build>/e2e-artifacts/. Skipped without Chromium.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


class ChirpadooFirstHourE2E : public ChirpadooUiE2E {
protected:
    // The stand-ins running `plan`, their addresses in the program's settings, the program
    // started with the test's certificate authority; the browser may reach the program and the
    // identity stand-in alone.
    void Launch(const Json::Value& plan) {
        mInstall = std::make_unique<cChatInstall>(mBase);
        ASSERT_TRUE(mCerts.Make(mInstall->Folder()));
        mTwitch = std::make_unique<cTwitchStandIn>(mInstall->Folder(), mCerts, plan);
        ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
        mYouTube = std::make_unique<cYouTubeStandIn>(mInstall->Folder(), mCerts);
        ASSERT_TRUE(mYouTube->Ready()) << mYouTube->Output();
        mInstall->Prepare(*mTwitch, {}, mYouTube.get());
        if (HasFatalFailure()) return;
        mProgram = mInstall->Start(mCerts);
        ASSERT_TRUE(mProgram->WaitForHttp(mBase)) << mProgram->Output();
        ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase), mTwitch->BaseUrl(), mYouTube->BaseUrl()}));
    }
    // Types the fields (key -> text) and switches on the switches of the page shown (a click
    // each that is off), saves, and waits for the notice.
    void Fill(const std::vector<std::pair<std::string, std::string>>& typed, const std::vector<std::string>& on,
              const std::string& notice) {
        for (const std::string& key : on) {
            if (!Checked(Input(key))) {
                ASSERT_TRUE(B().Click(Input(key))) << key << " " << B().Error();
            }
        }
        for (const auto& [key, text] : typed) ASSERT_TRUE(B().Type(Input(key), text)) << key << " " << B().Error();
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(notice))
            << notice << " | shown: "
            << B().Eval("[...document.querySelectorAll('#notices .notice')].map((n) => n.textContent).join(' / ') + "
                        "' | ' + location.hash + ' ' + document.querySelector('main').innerText.slice(0, 300)");
    }
    // A command added on its page: its name and answer typed, nothing switched (a new command
    // starts on, for viewers and the streamer).
    void AddCommand(const std::string& cmd, const std::string& script) {
        Draw("#/plugins/qxcmds/commands");
        ASSERT_TRUE(mRun->Follow("main a.button.add"));
        Fill({{"cmd", cmd}, {"script", script}}, {}, "Add Command: successful");
    }
    // The moderation page's line on which filters act.
    std::string Acting() {
        return B().Eval("([...document.querySelectorAll('main .field')].find((f) => (f.querySelector('.label') || {})"
                        ".textContent === 'Filters that act') || {textContent: ''}).textContent")
            .asString();
    }
    // The bot's sign-in with the connection page's button: Twitch's page (the stand-in) agrees
    // and the browser comes back to the connection page. Signed in, Twitch not yet switched on:
    // the chat connection's line says "Off", no longer "sign in again".
    void SignIn() {
        const std::string button = "main a[href$=\"/plugin/qxtwitch/auth\"]";
        ASSERT_TRUE(B().WaitFor("!!document.querySelector(" + JsText(button) + ")").asBool());
        ASSERT_TRUE(B().Click(button));
        ASSERT_TRUE(Request("GET", "/oauth2/authorize").isObject())
            << "the sign-in never reached Twitch from " << B().Eval("location.href").asString() << "\n"
            << B().Eval("document.querySelector(" + JsText(button) + ").outerHTML").asString() << "\n"
            << webtest::cBrowser::Text(Problems());
        ASSERT_TRUE(B().WaitFor(std::string("location.hash === '#/plugins/qxtwitch/connection' && ") + kPageReady +
                                    " && [...document.querySelectorAll('main output')].some((o) => o.textContent === 'Off')",
                                90000)
                        .asBool())
            << B().Eval("location.href + ' ' + document.body.innerText.slice(0, 300)");
    }
    // The text of the field labelled `label` on the page shown, or "(not shown)" when the page
    // draws no such field (or hides it).
    std::string Shown(const std::string& label) {
        return B().Eval("(() => { const f = [...document.querySelectorAll('main .field')].find((f) => "
                        "(f.querySelector('.label, label') || {}).textContent === " + JsText(label) + "); "
                        "return f && f.getClientRects().length > 0 ? f.querySelector('.value').textContent : "
                        "'(not shown)'; })()")
            .asString();
    }
    // The stand-in's record of a request of `method` to a path beginning with `path`.
    Json::Value Request(const std::string& method, const std::string& path) {
        return mTwitch->WaitForRequest(method, path);
    }

    std::unique_ptr<cChatInstall> mInstall;
    cTestCerts mCerts;
    std::unique_ptr<cTwitchStandIn> mTwitch;
    std::unique_ptr<cYouTubeStandIn> mYouTube;
    std::unique_ptr<cProgram> mProgram;
};

TEST_F(ChirpadooFirstHourE2E, TwitchFromTheFirstInstallToAModeratedChat) {
    Json::Value plan;
    plan["account"] = "chirpbot";
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    plan["users"]["bob"] = "5555";
    plan["lines"].append(ChatStep("bob", "!hello", "Hello bob!"));
    plan["lines"].append(ChatStep("bob", "see http://x.example", "bob is a link spammer"));
    Launch(plan);
    if (HasFatalFailure()) return;

    // The first install: a nick and "Start".
    Show("");
    ASSERT_TRUE(B().Type(Input("streamer_nick"), "chan"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(B().WaitFor(std::string("location.hash === '#/dashboard' && ") + kPageReady).asBool()) << B().Error();

    // The Twitch connection, then the sign-in with the page's button.
    Draw("#/plugins/qxtwitch/connection");
    Fill({{"client_id", "e2e-client"}, {"client_secret", "e2e-secret"}, {"botname", "chirpbot"}, {"channel", "chan"}}, {},
         "Update Twitch Connection Setup: Successful");
    SignIn();
    if (HasFatalFailure()) return;
    Visit("first-hour-signed-in");

    // Moderation on (links from viewers: 30 s), "!hello" added, then Twitch and its chat on. The
    // page says what the link filter does before and after.
    Draw("#/plugins/qxmod/plugin");
    EXPECT_NE(Acting().find("Links: off (no role checked)"), std::string::npos) << Acting();
    Fill({{"link[linkFilterTimeout]", "30"}}, {"pluginEnabled", "link[permissions][0][forViewer]"},
         "Update Mod Plugin Setup: Successful");
    ASSERT_TRUE(B().WaitFor("document.querySelector('main form.form').dataset.saved === 'true'").asBool());
    EXPECT_NE(Acting().find("Links: acts (timeout 30 s)"), std::string::npos) << Acting();
    AddCommand("!hello", "Hello $(name)!");
    Draw("#/plugins/qxtwitch/plugin");
    Fill({}, {"pluginEnabled", "chatEnabled"}, "Update Twitch Plugin Setup: Successful");

    // bob's command is answered; his link is answered with the notice and a timeout.
    const Json::Value replies = mTwitch->WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << mTwitch->Output() << ReadFile(mTwitch->IrcLog());
    EXPECT_TRUE(mTwitch->IrcHas("PRIVMSG #chan :Hello bob!"))
        << ReadFile(mTwitch->IrcLog()) << mTwitch->Output() << "\n" << mProgram->Output();
    const Json::Value ban = Request("POST", "/helix/moderation/bans");
    ASSERT_TRUE(ban.isObject()) << "no timeout reached the stand-in";
    EXPECT_EQ(ParseJson(ban["body"].asString())["data"]["user_id"].asString(), "5555") << ban["body"];
    EXPECT_EQ(ParseJson(ban["body"].asString())["data"]["duration"].asInt(), 30) << ban["body"];

    // bob is in the viewers grid, with the Twitch icon drawn.
    Draw("#/viewers/viewers/list");
    ASSERT_TRUE(B().Type("main div.grid input", "bob"));
    ASSERT_TRUE(B().Click("main div.grid form.toolbar button[type=submit]"));
    const std::string icon = "[...document.querySelectorAll('main tbody tr[data-id]')].filter((r) => "
                             "r.textContent.includes('bob')).map((r) => r.querySelector('img[src*=\"qxtwitch\"]'))[0]";
    EXPECT_TRUE(B().WaitFor("(" + icon + " || {}).complete && " + icon + ".naturalWidth > 0").asBool())
        << B().Eval("document.querySelector('main div.grid').innerText");
    Visit("first-hour-viewers");

    // Slow mode at 30 s reaches Twitch's chat settings.
    Draw("#/plugins/qxmod/plugin");
    Fill({{"module[slowRate]", "30"}}, {"module[slowEnabled]"}, "Update Mod Plugin Setup: Successful");
    const Json::Value slow = Request("PATCH", "/helix/chat/settings");
    ASSERT_TRUE(slow.isObject()) << "no chat-settings request";
    EXPECT_TRUE(ParseJson(slow["body"].asString())["slow_mode"].asBool()) << slow["body"];
    EXPECT_EQ(ParseJson(slow["body"].asString())["slow_mode_wait_time"].asInt(), 30) << slow["body"];

    // The shelf on the dashboard: two buttons; a press says "!horn" as the streamer, answered
    // by the streamer's command.
    AddCommand("!horn", "honk");
    Draw("#/plugins/qxcmds/plugin");
    Fill({}, {"enableWidget_shelf"}, "Update Cmds Plugin Setup: Successful");
    ASSERT_TRUE(mRun->Open(mRun->Home() + "#/dashboard", "board"));
    const std::string shelf = "document.querySelector('.widget[data-widget=\"qxcmds_shelf\"] iframe')";
    ASSERT_TRUE(B().WaitFor(shelf + " && " + shelf + ".contentDocument.querySelectorAll('.buttons button').length === 2",
                            30000, "board")
                    .asBool());
    // Each button shows the command it says.
    EXPECT_TRUE(B().Eval("[..." + shelf + ".contentDocument.querySelectorAll('.buttons button')].every((b) => "
                         "b.textContent.includes('!horn'))", "board").asBool())
        << B().Eval(shelf + ".contentDocument.querySelector('.buttons').innerText", "board").asString();
    EXPECT_TRUE(B().Screenshot(Artifacts() + "/first-hour-shelf.png", "board"));
    // The connection set up comes first: Twitch's status on the first screen. The connections
    // never set up (SMS, Discord: their plugins are off) show no box.
    const std::vector<std::string> boxes = {"qxtwitch_status", "qxsms_status", "qxdiscord_status"};
    ASSERT_TRUE(B().WaitFor("!!document.querySelector('.widget[data-widget=\"qxtwitch_status\"]')", 30000, "board")
                    .asBool());
    const std::string shown = "[...document.querySelectorAll('.widget')].sort((a, b) => (a.offsetTop - b.offsetTop) || "
                              "(a.offsetLeft - b.offsetLeft)).map((w) => w.dataset.widget).filter((n) => " +
                              JsText("|" + boxes[0] + "|" + boxes[1] + "|" + boxes[2] + "|") + ".includes(`|${n}|`))";
    const std::vector<std::string> order = Strings(B().Eval(shown, "board"));
    ASSERT_EQ(order, std::vector<std::string>{"qxtwitch_status"});
    EXPECT_TRUE(B().Eval("document.querySelector('.widget[data-widget=\"qxtwitch_status\"]').getBoundingClientRect().bottom "
                         "<= window.innerHeight", "board").asBool())
        << B().Eval("document.querySelector('.widget[data-widget=\"qxtwitch_status\"]').getBoundingClientRect().top", "board");
    B().Eval(shelf + ".contentDocument.querySelector('.buttons button').click()", "board");
    EXPECT_TRUE(WaitFor([&] { return mTwitch->IrcHas("PRIVMSG #chan :honk"); }, kStartDeadline))
        << ReadFile(mTwitch->IrcLog());
    // Done with the dashboard: its tab closes and the admin pages' tab is in front again. A tab
    // behind another is throttled: its saves took seconds to show their notice instead of a
    // fraction of one, and on a loaded machine more than the notice wait.
    ASSERT_TRUE(B().CloseTab("board"));
    ASSERT_TRUE(B().WaitFor("document.visibilityState === 'visible'").asBool());

    // YouTube: the connection page, the sign-in with its button against Google's stand-in (the
    // sign-in page leads back to the connection page), the plugin on; a viewer's "!hello" in the
    // live chat is answered through the Data API's insert.
    Draw("#/plugins/qxyoutube/connection");
    Fill({{"channel", "UCchan"}, {"client_id", "e2e-google-client"}, {"client_secret", "e2e-google-secret"}}, {},
         "Update Youtube Connection Setup: Successful");
    const std::string googleButton = "main a[href$=\"/plugin/qxyoutube/auth\"]";
    ASSERT_TRUE(B().WaitFor("!!document.querySelector(" + JsText(googleButton) + ")").asBool());
    ASSERT_TRUE(B().Click(googleButton));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& r : mYouTube->Requests())
                if (r["path"].asString().rfind("/o/oauth2/auth", 0) == 0) return true;
            return false;
        },
        kStartDeadline))
        << "the sign-in never reached Google from " << B().Eval("location.href").asString() << "\n"
        << B().Eval("document.querySelector(" + JsText(googleButton) + ").outerHTML").asString() << "\n"
        << webtest::cBrowser::Text(Problems());
    ASSERT_TRUE(B().WaitFor(std::string("location.hash === '#/plugins/qxyoutube/connection' && ") + kPageReady +
                                " && document.querySelector('main img').getAttribute('src') === '/images/icons/valid-64.png'",
                            90000)
                    .asBool())
        << B().Eval("location.href + ' ' + (document.querySelector('main') || document.body).innerText.slice(0, 600)")
        << mYouTube->Output() << "\n" << mProgram->Output();
    Visit("first-hour-youtube-signed-in");
    Draw("#/plugins/qxyoutube/plugin");
    Fill({}, {"pluginEnabled"}, "Update Youtube Plugin Setup: Successful");
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& r : mYouTube->Requests())
                if (r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) == 0) return true;
            return false;
        },
        kStartDeadline))
        << mYouTube->Output();
    ASSERT_TRUE(mYouTube->Say("UCyuki", "Yuki", "!hello"));
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<std::string> said = mYouTube->Said();
            return std::find(said.begin(), said.end(), "Hello Yuki!") != said.end();
        },
        kStartDeadline))
        << ::testing::PrintToString(mYouTube->Said()) << mYouTube->Output();

    ExpectClean("first hour");
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    mProgram->Signal(SIGTERM);
    EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
}

// The sign-in from each address the program names or answers at: the admin pages opened at
// 127.0.0.1 while the program calls itself localhost, and at the HTTPS listener the start-up
// banner names. The button stays on the page's own address; Twitch's page (the stand-in) sends
// the browser back to the registered return address and on to the connection page, signed in.
struct cSignInAddress {
    const char* mName;
    bool mTls;
};
void PrintTo(const cSignInAddress& address, std::ostream* out) { *out << address.mName; }

class ChirpadooSignInAddressE2E : public ChirpadooFirstHourE2E, public ::testing::WithParamInterface<cSignInAddress> {};

TEST_P(ChirpadooSignInAddressE2E, TheSignInFromThePagesReachesTwitchAndComesBackSignedIn) {
    Json::Value plan;
    plan["account"] = "chirpbot";
    plan["users"]["chan"] = "1234";
    plan["users"]["chirpbot"] = "9001";
    Launch(plan);
    if (HasFatalFailure()) return;
    ASSERT_EQ(FinishInstall(mBase, "chan").status, 303);
    const std::string local = "http://localhost:" + std::to_string(mBase);
    const std::string home =
        GetParam().mTls ? "https://localhost:" + std::to_string(mBase + 400) : "http://127.0.0.1:" + std::to_string(mBase);
    ASSERT_TRUE(B().Guard({home, local, mTwitch->BaseUrl()}));
    ASSERT_TRUE(mRun->Open(home + "/#/plugins/qxtwitch/connection")) << B().Error();
    EXPECT_EQ(Shown("No application yet"), "Register an application at Twitch");
    EXPECT_EQ(Shown("Bot's sign-in"), "Not signed in");
    Fill({{"client_id", "e2e-client"}, {"client_secret", "e2e-secret"}, {"botname", "chirpbot"}, {"channel", "chan"}}, {},
         "Update Twitch Connection Setup: Successful");
    // The button names the page's own address: a new tab would arrive cross-site, without Origin
    // or Referer, and be refused.
    const std::string button = "main a[href$=\"/plugin/qxtwitch/auth\"]";
    ASSERT_TRUE(B().WaitFor("!!document.querySelector(" + JsText(button) + ")").asBool());
    EXPECT_EQ(B().Eval("document.querySelector(" + JsText(button) + ").href").asString(), home + "/plugin/qxtwitch/auth");
    EXPECT_EQ(B().Eval("document.querySelector(" + JsText(button) + ").target").asString(), "");
    SignIn();
    if (HasFatalFailure()) return;
    // The page says so; with an application stored, the register link is gone.
    EXPECT_EQ(Shown("Bot's sign-in"), "Signed in");
    EXPECT_EQ(Shown("No application yet"), "(not shown)");
    Visit(std::string("sign-in-from-") + GetParam().mName);
    // Starting a sign-in from another site is still refused on both listeners.
    for (const std::string& base : {local, "https://localhost:" + std::to_string(mBase + 400)})
        EXPECT_EQ(Curl(base + "/plugin/qxtwitch/auth", "-k -H 'Sec-Fetch-Site: cross-site'").status, 403) << base;
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    mProgram->Signal(SIGTERM);
    EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
}

INSTANTIATE_TEST_SUITE_P(Addresses, ChirpadooSignInAddressE2E,
                         ::testing::Values(cSignInAddress{"127-0-0-1", false}, cSignInAddress{"https", true}),
                         [](const ::testing::TestParamInfo<cSignInAddress>& info) {
                             return info.param.mTls ? std::string("Https") : std::string("Loopback127001");
                         });

// Each connection page names the address its service sends the browser back to, which the
// streamer registers with the application there.
TEST_F(ChirpadooFirstHourE2E, TheConnectionPagesNameTheReturnAddressToRegister) {
    Launch(Json::Value(Json::objectValue));
    if (HasFatalFailure()) return;
    ASSERT_EQ(FinishInstall(mBase, "chan").status, 303);
    const std::string local = "http://localhost:" + std::to_string(mBase);
    const struct {
        const char* mPage;
        std::string mAddress;
    } kPages[] = {{"qxtwitch", local + "/plugin/qxtwitch/authenticate.html"},
                  {"qxyoutube", local + "/authorize_youtube.html"},
                  {"qxdiscord", local + "/authorize_discord.html"}};
    for (const auto& page : kPages) {
        Show(std::string("#/plugins/") + page.mPage + "/connection");
        EXPECT_EQ(Shown("Return address to register"), page.mAddress) << page.mPage;
    }
    mProgram->Signal(SIGTERM);
    EXPECT_EQ(mProgram->WaitExit(), 0) << mProgram->Output();
}

// Google refuses the refresh (the sign-in was revoked): the YouTube connection page says to sign
// in again, and the sign-in is no longer shown lit.
TEST_F(ChirpadooFirstHourE2E, TheYouTubeConnectionPageSaysSignInAgainAfterARefusedRefresh) {
    Launch(Json::Value(Json::objectValue));
    if (HasFatalFailure()) return;
    ASSERT_EQ(FinishInstall(mBase, "chan").status, 303);
    ASSERT_TRUE(mYouTube->ShortTokens(20));
    mInstall->SetUpYouTube("UCchan");
    if (HasFatalFailure()) return;
    auto state = [&] {
        return ParseJson(Curl(mInstall->Url("/plugin/qxyoutube/data/auth")).body)["connectionState"].asString();
    };
    const std::string text = "document.querySelector('main').innerText";
    const std::string icon = "document.querySelector('main img').getAttribute('src')";
    ASSERT_TRUE(WaitFor([&] { return state() == "connected"; }, kStartDeadline)) << state();
    Show("#/plugins/qxyoutube/connection");
    EXPECT_NE(B().Eval(text).asString().find("Connected"), std::string::npos) << B().Eval(text).asString();
    EXPECT_EQ(B().Eval(icon).asString(), "/images/icons/valid-64.png");

    ASSERT_TRUE(mYouTube->Revoke(true));
    ASSERT_TRUE(WaitFor([&] { return state() == "signin"; }, kStartDeadline)) << state();
    Draw("#/plugins/qxyoutube/connection");
    EXPECT_NE(B().Eval(text).asString().find("Signed out or token refused: sign in again"), std::string::npos)
        << B().Eval(text).asString();
    EXPECT_EQ(B().Eval(icon).asString(), "/images/icons/invalid-64.png");
    Visit("youtube-sign-in-again");
}

}  // namespace
