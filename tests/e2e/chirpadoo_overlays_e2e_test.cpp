// The alert editor and the chat on the dashboard end to end: a fresh install lists the shipped
// alerts, the dashboard in Chromium shows the viewer-events and chat widgets with the ends of the
// logs, a viewer's line shows there and on the overlay as text, and a line typed into the chat
// widget reaches the Twitch chat.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


// "<status> <content type>" of a GET.
std::string StatusAndType(const std::string& url) {
    return Capture("curl -s --max-time 60 -o /dev/null -w '%{http_code} %{content_type}' '" + url + "'");
}

// Chat on, with its dashboard widget and its overlay, Alerts on, and the install finished; the overlay's
// address, key included ("" when a step failed).
std::string ChatOnTheOverlayAndTheDashboard(cChatInstall& install) {
    Json::Value chatOn;
    chatOn["pluginEnabled"] = true;
    chatOn["enableWidget_qxchat"] = true;
    chatOn["enableOverlay_qxchat"] = true;
    install.PostOk("/plugin/qxchat/config/plugin", chatOn);
    // The events widget is the Alerts plugin's: on the dashboard only while that plugin is on.
    install.PostOk(
        "/plugin/qxalert/config/plugin",
        [] {
            Json::Value on;
            on["pluginEnabled"] = true;
            return on;
        }(),
        "success");
    const std::string overlay = ParseJson(Curl(install.Url("/plugin/qxalert/data/plugin")).body)["overlay"].asString();
    if (overlay.find("/overlay.html?key=") == std::string::npos) {
        ADD_FAILURE() << "no overlay address: " << overlay;
        return "";
    }
    const int finished = FinishInstall(install.Port(), "streamer").status;
    if (finished != 303) {
        ADD_FAILURE() << "finishing the install answered " << finished;
        return "";
    }
    return overlay;
}

TEST(ChirpadooOverlayWidgetsE2E, TheShippedAlertsTheWidgetsAndTheChatOverlayWorkFromTheBrowser) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"].append(Json::Value());
    plan["lines"][0]["continue"] = true;
    plan["lines"][1]["send"] = ViewerLine("alice", "#chan", "a<b & 'c'");
    plan["lines"][1]["expect"] = "hi from the widget";
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;

    // The ends of the logs the log plugin writes (it adds to them): each widget shows its last
    // lines again.
    std::filesystem::create_directories(install.Folder() + "/logs");
    const std::string chatLog = install.Folder() + "/logs/chat.syslog";
    const std::string eventsLog = install.Folder() + "/logs/events.syslog";
    std::ofstream(chatLog) << "[2024.03.05-21:07:00.000] QXLOG qxtwitch 1 cut first\n"
                           << "[2024.03.05-21:07:09.123] QXLOG qxtwitch 42 zoe from the log\n";
    std::ofstream(eventsLog) << "[2024.03.05-21:07:00.000] join qxtwitch 1 cut\n"
                             << "[2024.03.05-21:07:09.123] follow qxtwitch 42 yann\n";
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    // The first start imported the shipped alerts.
    const Json::Value shipped = ParseJson(ReadFile(zktest::SourcePath("htlocal/plugin/qxalert/default_alerts.json")));
    const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxalert/data/alerts?rows=50")).body);
    EXPECT_EQ(grid["records"].asUInt(), shipped["alerts"].size());
    EXPECT_EQ(RowCount(install.Db(), "qxalert_alert"), static_cast<int>(shipped["alerts"].size()));
    // Changes are POSTs.
    EXPECT_EQ(Curl(install.Url("/plugin/qxalert/delete/alert?id=1")).status, 405);
    EXPECT_EQ(Curl(install.Url("/plugin/qxalert/reset/alerts")).status, 405);
    EXPECT_NE(Curl(install.Url("/plugin/qxalert/options/fonts")).body.find(R"("value":"DejaVu+Sans")"),
              std::string::npos);
    for (const char* icon : {"/images/icons/chirpadoo-64.png", "/plugin/qxalert/icon-64.png",
                             "/plugin/qxtwitch/icon-64.png", "/plugin/qxyoutube/icon-64.png"})
        EXPECT_EQ(StatusAndType(install.Url(icon)), "200 image/png") << icon;
    const std::string overlay = ChatOnTheOverlayAndTheDashboard(install);
    ASSERT_FALSE(overlay.empty());
    webtest::cBrowser browser;
    ASSERT_TRUE(browser.Start()) << browser.Error();
    ASSERT_TRUE(browser.Open(overlay, "overlay")) << browser.Error();
    ASSERT_TRUE(browser.WaitFor("document.documentElement.dataset.socket === 'open'", 60000, "overlay").asBool())
        << browser.Error();
    ASSERT_TRUE(OpenPage(browser, "http://localhost:" + std::to_string(install.Port()) + "/#/dashboard"))
        << browser.Error();
    const auto frame = [](const char* widget) {
        return std::string("document.querySelector('.widget[data-widget=\"") + widget + "\"] iframe')";
    };
    const std::string chat = frame("qxchat") + ".contentDocument";
    const std::string events = frame("qxalert_events") + ".contentDocument";
    const auto texts = [](const std::string& doc, const char* list) {
        return "[...(" + doc + ".querySelectorAll('" + list + " li') || [])].map((li) => li.textContent).join('|')";
    };
    ASSERT_TRUE(browser.WaitFor(frame("qxchat") + " && " + chat + " && " + texts(chat, "#lines") +
                                ".includes('zoefrom the log')")
                    .asBool())
        << browser.Eval(texts(chat, "#lines")).toStyledString() << browser.Error();
    ASSERT_TRUE(browser.WaitFor(frame("qxalert_events") + " && " + events + " && " + texts(events, "#events") +
                                ".includes('yann')")
                    .asBool())
        << browser.Error();
    EXPECT_EQ(browser.Eval(texts(chat, "#lines")).asString().find("cut first"), std::string::npos);

    // The chat last: alice speaks once both sockets are open.
    install.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.Continue(); }, kChatDeadline)) << standIn.Output();
    ASSERT_TRUE(browser.WaitFor(texts(chat, "#lines") + ".includes(\"alicea<b & c\")", 120000).asBool())
        << browser.Eval(texts(chat, "#lines")).toStyledString();
    // On the overlay as text: nothing of it became markup.
    ASSERT_TRUE(browser
                    .WaitFor("[...document.querySelectorAll('[data-plugin=\"qxchatoverlay\"]')].some((e) => "
                             "e.textContent === \"alice: a<b & 'c'\") && !document.querySelector('b')",
                             60000, "overlay")
                    .asBool())
        << browser.Error();

    // The streamer types into the chat widget; the line goes to the Twitch chat.
    ASSERT_TRUE(browser
                    .Eval(chat + ".getElementById('text').value = 'hi from the widget'; " + chat +
                          ".getElementById('say').requestSubmit(); true")
                    .asBool())
        << browser.Error();
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no line in time\n" << standIn.Output();
    EXPECT_NE(ReadFile(standIn.IrcLog()).find("PRIVMSG #chan :hi from the widget"), std::string::npos);
    browser.Stop();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

// Chat lines that arrive together all stay readable on the overlay: none is drawn over another,
// and each viewer's name stands apart from what they said. The bot's own lines carry its
// account's name there and on the dashboard's chat widget.
TEST(ChirpadooOverlayWidgetsE2E, ChatLinesArrivingTogetherStandApartAndTheBotSpeaksAsItsAccount) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    cChatRig rig;
    cChatInstall& install = rig.mInstall;
    // Three lines of bob's in one go, the last a command the bot answers.
    Json::Value plan;
    plan["lines"].append(Json::Value());
    plan["lines"][0]["continue"] = true;
    plan["lines"][1]["send"] = ViewerLine("bob", "#chan", "only one line") + "\r\n" +
                               ViewerLine("bob", "#chan", "and a second one") + "\r\n" +
                               ViewerLine("bob", "#chan", "!ping");
    plan["lines"][1]["expect"] = "Thank you bob";
    rig.Launch(plan);
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *rig.mTwitch;
    std::unique_ptr<cProgram>& program = rig.mProgram;
    const std::string overlay = ChatOnTheOverlayAndTheDashboard(install);
    ASSERT_FALSE(overlay.empty());
    webtest::cBrowser browser;
    ASSERT_TRUE(browser.Start(1920, 1080)) << browser.Error();
    ASSERT_TRUE(browser.Open(overlay, "overlay")) << browser.Error();
    ASSERT_TRUE(browser.WaitFor("document.documentElement.dataset.socket === 'open'", 60000, "overlay").asBool())
        << browser.Error();
    ASSERT_TRUE(browser.Eval("document.body.style.background = '#203040'; true", "overlay").asBool());
    // The stage the moment the bot's answer shows, bob's lines still there (each stays five
    // seconds): every chat element's text and box, and the boxes of its name and its words.
    ASSERT_TRUE(browser
                    .Eval(R"JS(window.__together = null;
      new MutationObserver(() => {
        const lines = [...document.querySelectorAll('[data-plugin="qxchatoverlay"]')];
        if (window.__together || !lines.some((e) => e.textContent.endsWith('Thank you bob'))) return;
        const box = (e) => { if (!e) return null; const r = e.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
        window.__together = lines.map((e) => ({ text: e.textContent, box: box(e),
          nick: e.querySelector('.nick')?.textContent ?? null, nickBox: box(e.querySelector('.nick')),
          msgBox: box(e.querySelector('.msg')) }));
      }).observe(document.getElementById('stage'), { childList: true }); true)JS",
                          "overlay")
                    .asBool())
        << browser.Error();
    ASSERT_TRUE(OpenPage(browser, "http://localhost:" + std::to_string(install.Port()) + "/#/dashboard"))
        << browser.Error();
    const std::string frame = "document.querySelector('.widget[data-widget=\"qxchat\"] iframe')";
    const std::string chat = frame + ".contentDocument";
    ASSERT_TRUE(browser.WaitFor("!!(" + frame + " && " + chat + " && " + chat + ".getElementById('lines'))").asBool())
        << browser.Error();

    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!ping", "Thank you $(name)")});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.Continue(); }, kChatDeadline)) << standIn.Output();
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no reply in time\n" << standIn.Output();

    const Json::Value together = browser.WaitFor("window.__together", 60000, "overlay");
    ASSERT_TRUE(together.isArray()) << browser.Error();
    EXPECT_TRUE(browser.Screenshot(Artifacts() + "/overlay-chat-lines.png", "overlay")) << browser.Error();
    std::vector<std::string> texts;
    for (const Json::Value& line : together) texts.push_back(line["text"].asString());
    for (const char* shown : {"bob: only one line", "bob: and a second one", "bob: !ping", "chirpbot: Thank you bob"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), shown), texts.end()) << shown << "\n" << together.toStyledString();
    const auto overlap = [](const Json::Value& a, const Json::Value& b) {
        return a["left"].asDouble() < b["right"].asDouble() && b["left"].asDouble() < a["right"].asDouble() &&
               a["top"].asDouble() < b["bottom"].asDouble() && b["top"].asDouble() < a["bottom"].asDouble();
    };
    for (Json::ArrayIndex i = 0; i < together.size(); ++i) {
        const Json::Value& line = together[i];
        EXPECT_GT(line["box"]["bottom"].asDouble(), line["box"]["top"].asDouble()) << line;
        for (Json::ArrayIndex j = i + 1; j < together.size(); ++j)
            EXPECT_FALSE(overlap(line["box"], together[j]["box"])) << line << together[j];
        // The name is an element of its own, ending before the words begin.
        ASSERT_TRUE(line["nickBox"].isObject() && line["msgBox"].isObject()) << line;
        EXPECT_LT(line["nickBox"]["right"].asDouble(), line["msgBox"]["left"].asDouble()) << line;
    }
    // The newest stands lowest, at the chat's place; the older ones above it.
    for (Json::ArrayIndex i = 0; i + 1 < together.size(); ++i)
        EXPECT_LT(together[i]["box"]["top"].asDouble(), together[i + 1]["box"]["top"].asDouble()) << together;

    // The dashboard's chat widget names the bot's line after its account too, never "qx".
    const std::string nicks =
        "[...(" + chat + ".querySelectorAll('#lines li') || [])].map((li) => (li.querySelector('.nick')?.textContent ?? '') + "
        "'|' + (li.querySelector('.msg')?.textContent ?? ''))";
    EXPECT_TRUE(browser.WaitFor(nicks + ".includes('chirpbot|Thank you bob')", 60000).asBool())
        << browser.Eval(nicks).toStyledString();
    EXPECT_FALSE(browser.Eval(nicks + ".some((t) => t.startsWith('qx|'))").asBool()) << browser.Eval(nicks);
    browser.Stop();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace

namespace {

using namespace e2e;

class ChirpadooOverlayPagesE2E : public ChirpadooUiE2E {};

// The alert and chat pages open clean, the alert form with its image and sound pickers and its
// stored font chosen; an image uploaded on the form shows on the overlay at the next fire; on a
// narrow screen the dashboard with the chat widget does not scroll sideways.
TEST_F(ChirpadooOverlayPagesE2E, TheAlertAndChatPagesOpenClean) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    for (const char* page : {"qxalert/plugin", "qxalert/alerts", "qxchat/plugin"}) {
        Show(std::string("#/plugins/") + page);
        ASSERT_TRUE(mRun->Ready()) << page;
        Visit(std::string("plugin-") + page);
    }
    uint32_t follow = 0;
    const Json::Value alerts = Route("/plugin/qxalert/data/alerts?rows=50");
    for (const Json::Value& row : alerts["rows"])
        if (row["cell"][3].asString() == "follow") follow = row["id"].asUInt();
    ASSERT_NE(follow, 0u) << alerts.toStyledString();

    Draw("#/plugins/qxalert/alert?id=" + std::to_string(follow));
    Visit("record-qxalert/alert");
    EXPECT_EQ(B().Eval("document.querySelectorAll('main input[type=file]').length").asInt(), 2);
    // The stored font (a name with a blank) is the one chosen, not a second entry beside the list's.
    const std::string fonts = "[...document.querySelectorAll('main select[name=fontfamily] option')]";
    EXPECT_TRUE(B().WaitFor(fonts + ".some((o) => o.selected && o.text === 'DejaVu Sans')").asBool())
        << B().Eval(fonts + ".filter((o) => o.selected).map((o) => o.text).join()").toStyledString();
    EXPECT_EQ(B().Eval(fonts + ".filter((o) => o.text === 'DejaVu Sans').length").asInt(), 1);

    // An image uploaded on the form is the alert's, and the overlay shows it at the next fire.
    Json::Value image(Json::arrayValue);
    image.append(zktest::SourcePath("htlocal/plugin/qxalert/icon-64.png"));
    ASSERT_TRUE(B().Call(webtest::cBrowser::Command("files").Set("selector", "main .upload input[type=file][accept^=image]")
                             .Set("paths", image))["ok"].asBool())
        << B().Error();
    ASSERT_TRUE(mRun->Notice("Uploaded icon-64.png"));
    ASSERT_TRUE(Save());
    const std::string stored = "/plugin/qxalert/data/alert?id=" + std::to_string(follow);
    ASSERT_TRUE(WaitFor([&] { return Route(stored)["imageid"].asUInt() != 0; }, 60s)) << Route(stored);
    const std::string overlay = Route("/plugin/qxalert/data/plugin")["overlay"].asString();
    ASSERT_TRUE(B().Open(overlay, "overlay")) << B().Error();
    ASSERT_TRUE(B().WaitFor("document.documentElement.dataset.socket === 'open'", 60000, "overlay").asBool())
        << B().Error();
    // Alerts switched on and fired as the plugin's pages do, by the signed-in browser.
    const auto post = [&](const std::string& route, const std::string& body) {
        return B().Eval("fetch('" + route + "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '" +
                        body + "'}).then((r) => r.json()).then((a) => a.result)");
    };
    EXPECT_EQ(post("/plugin/qxalert/config/plugin", R"({"pluginEnabled":true})").asString(), "success");
    // The alerts page's "Test an alert" fires it: its answer is the notice.
    Show("#/plugins/qxalert/alerts");
    ASSERT_TRUE(mRun->Ready());
    ASSERT_TRUE(B().Eval("(() => { const box = [...document.querySelectorAll('main .action')].find((a) => "
                         "[...a.querySelectorAll('button')].some((b) => b.textContent === 'Test an alert')); "
                         "if (box) box.dataset.fire = '1'; return !!box; })()")
                    .asBool());
    ASSERT_TRUE(B().Type("main .action[data-fire] [name=id]", "follow")) << B().Error();
    ASSERT_TRUE(SaveForm(B(), "main .action[data-fire] button")) << B().Error();
    ASSERT_TRUE(mRun->Notice("TestAlert: alert overlay: success")) << Route(stored) << B().Error();
    EXPECT_TRUE(B().WaitFor("[...document.querySelectorAll('img')].some((i) => i.src.endsWith('/icon-64.png') && "
                            "i.complete && i.naturalWidth === 64)",
                            60000, "overlay")
                    .asBool())
        << B().Eval("[...document.querySelectorAll('img')].map((i) => i.src).join()", "overlay").toStyledString();
    B().CloseTab("overlay");
    ASSERT_TRUE(B().Viewport(390, 844));
    Show("#/dashboard");
    ASSERT_TRUE(B().WaitFor("!!document.querySelector('.widget[data-widget=\"qxchat\"] iframe')").asBool());
    // A phone's width: the chat widget's stored 500 pixels do not widen the page.
    EXPECT_FALSE(B().Eval("document.documentElement.scrollWidth > document.documentElement.clientWidth").asBool());
    cUiRun::Stop(*program);
}

// The overlay in headless Chromium shows each text as it was typed and where it can be read: a
// shipped alert stands centred on the stage, a viewer's "&lt;3" stays "&lt;3", and a splat's
// thrower stands beside the splat, not under it.
TEST_F(ChirpadooOverlayPagesE2E, OverlayTextsShowAsTypedCentredAndBesideTheirSplat) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    const auto post = [&](const std::string& route, const std::string& body) {
        return ParseJson(PostJson(Url(route), ParseJson(body), mRun->Folder()).body);
    };
    // A test of a listed alert while the plugin is off says so.
    EXPECT_EQ(post("/plugin/qxalert/test", R"({"id":"follow"})")["result"].asString(), "Failed - the Alerts plugin is off");
    EXPECT_EQ(post("/plugin/qxalert/config/plugin", R"({"pluginEnabled":true})")["result"].asString(), "success");
    EXPECT_EQ(post("/plugin/qxsplatter/config/plugin", R"({"pluginEnabled":true})")["result"].asString(), "Successful");
    EXPECT_EQ(post("/plugin/qxsplatter/config/splat", R"({"id":4294967295,"enabled":true,"name":"blood",)"
                                                      R"("imgurl":"/images/icons/chirpadoo-64.png","showsplatterer":true})")
                  ["result"].asString(),
              "Successful");
    const std::string overlay = Route("/plugin/qxalert/data/plugin")["overlay"].asString();
    ASSERT_TRUE(B().Open(overlay, "overlay")) << B().Error();
    ASSERT_TRUE(B().WaitFor("document.documentElement.dataset.socket === 'open'", 60000, "overlay").asBool())
        << B().Error();
    // Boxes on the stage's own scale: the page fits the 1920 x 1080 stage into the window.
    const std::string geometry = R"JS(
      window.__box = (e) => { const s = document.getElementById('stage').getBoundingClientRect(), r = e.getBoundingClientRect(),
        k = 1920 / s.width; return { left: (r.left - s.left) * k, right: (r.right - s.left) * k, top: (r.top - s.top) * k,
        bottom: (r.bottom - s.top) * k }; }; true)JS";
    ASSERT_TRUE(B().Eval(geometry, "overlay").asBool());
    // A dark stand-in for the stream behind the transparent page, for the pictures.
    ASSERT_TRUE(B().Eval("document.body.style.background = '#203040'; true", "overlay").asBool());

    // The shipped follow alert of a viewer who calls themselves "&lt;3".
    const std::string fired = post("/plugin/qxalert/test", R"({"id":"follow","nick":"&lt;3"})")["result"].asString();
    EXPECT_EQ(fired.rfind("alert overlay: success; alert chat: ", 0), 0u) << fired;
    const std::string alert = "[...document.querySelectorAll('div[data-plugin=\"qxalert\"]')].find((e) => "
                              "e.textContent.endsWith(' is now following!'))";
    ASSERT_TRUE(B().WaitFor("!!" + alert, 60000, "overlay").asBool());
    const Json::Value alertShown =
        B().Eval("(() => { const e = " + alert + "; return e ? { text: e.textContent, box: window.__box(e) } : null; })()",
                 "overlay");
    EXPECT_EQ(alertShown["text"].asString(), "&lt;3 is now following!") << alertShown;
    const Json::Value& box = alertShown["box"];
    EXPECT_GE(box["left"].asDouble(), 0.0) << alertShown;
    EXPECT_LE(box["right"].asDouble(), 1920.0) << alertShown;
    EXPECT_NEAR((box["left"].asDouble() + box["right"].asDouble()) / 2, 960.0, 3.0) << alertShown;
    EXPECT_TRUE(B().Screenshot(Artifacts() + "/overlay-alert-centred.png", "overlay")) << B().Error();

    // A splat thrown by "&lt;3 bob": the name beside the image, readable, on the stage.
    EXPECT_EQ(post("/plugin/qxsplatter/test", R"({"id":1,"name":"&lt;3 bob"})")["result"].asString(), "Successful");
    const std::string splat = R"JS((() => {
      const img = document.querySelector('img[data-plugin="qxsplatter"]');
      const txt = document.querySelector('div[data-plugin="qxsplatter"]');
      if (!img || !txt || !img.complete || img.naturalWidth === 0 || txt.style.visibility === 'hidden') return null;
      const r = txt.getBoundingClientRect();
      const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      return { text: txt.textContent, img: window.__box(img), txt: window.__box(txt), onTop: top === txt || txt.contains(top) };
    })())JS";
    const Json::Value splatShown = B().WaitFor(splat, 60000, "overlay");
    ASSERT_TRUE(splatShown.isObject()) << B().Error();
    EXPECT_TRUE(B().Screenshot(Artifacts() + "/overlay-splat-name.png", "overlay")) << B().Error();
    EXPECT_EQ(splatShown["text"].asString(), "&lt;3 bob") << splatShown;
    const Json::Value& i = splatShown["img"];
    const Json::Value& n = splatShown["txt"];
    const bool apart = n["left"].asDouble() >= i["right"].asDouble() || n["right"].asDouble() <= i["left"].asDouble() ||
                       n["top"].asDouble() >= i["bottom"].asDouble() || n["bottom"].asDouble() <= i["top"].asDouble();
    EXPECT_TRUE(apart) << "the name is under the image: " << splatShown;
    EXPECT_TRUE(splatShown["onTop"].asBool()) << splatShown;
    EXPECT_GE(n["left"].asDouble(), 0.0) << splatShown;
    EXPECT_LE(n["right"].asDouble(), 1920.0) << splatShown;
    B().CloseTab("overlay");
    cUiRun::Stop(*program);
}

}  // namespace
