// The admin web UI in headless Chromium against the real program, as a streamer uses it: the
// first install, every page, forms saved and read back, a plugin switched off and on, the
// viewers grid on 100,000 viewers, the dashboard's widget dragged and kept, the program stopped
// and started under an open dashboard, a port change, the shutdown, and the admin login.
// Screenshots of every page go to <build>/e2e-artifacts/. Skipped without Chromium.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "ui_e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

// Inputs without a label, and whether the page scrolls sideways.
constexpr const char* kUnlabelled =
    "[...document.querySelectorAll('input, select, textarea')].filter((e) => e.type !== 'hidden' && "
    "!(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map((e) => e.outerHTML.slice(0, 160))";
constexpr const char* kSideways = "document.documentElement.scrollWidth > document.documentElement.clientWidth";
// The dashboard's widgets that overlap another, as "a/b" pairs.
constexpr const char* kOverlapping =
    "(() => { const w = [...document.querySelectorAll('.widget')].map((n) => [n.dataset.widget, n.getBoundingClientRect()]);"
    " const out = []; w.forEach(([a, r], i) => w.slice(i + 1).forEach(([b, q]) => {"
    " if (r.left < q.right && q.left < r.right && r.top < q.bottom && q.top < r.bottom) out.push(a + '/' + b); }));"
    " return out; })()";
// The groups of the navigation with two pages of one title.
constexpr const char* kTwiceTitled =
    "[...document.querySelectorAll('#pages .group')].filter((g) => { const t = [...g.querySelectorAll('a')]"
    ".map((a) => a.textContent); return new Set(t).size !== t.length; }).map((g) => g.dataset.group)";
// Texts of the page shown that speak the program's insides, not the streamer's words: a date
// before 2010 (an unset date), a path under /images/, "N/A"; in the text, the choices of lists
// and the values of inputs.
constexpr const char* kInsideTexts =
    "(() => { const main = document.getElementById('main');"
    " const texts = [main.innerText, ...[...main.querySelectorAll('option')].map((o) => o.textContent),"
    " ...[...main.querySelectorAll('input, textarea, output')].map((i) => i.value || '')];"
    " const bad = [/\\b(19\\d\\d|200\\d)-\\d\\d-\\d\\d/, /\\/images\\//, /\\bN\\/A\\b/];"
    " return texts.flatMap((t) => t.split('\\n')).filter((t) => bad.some((b) => b.test(t))).slice(0, 5); })()";
// Where the page's heading starts, from the top of the page.
constexpr const char* kHeadingTop = "document.querySelector('main h1').getBoundingClientRect().top + window.scrollY";

TEST_F(ChirpadooUiE2E, FromTheFirstInstallThroughEveryPageToTheShutdown) {
    auto program = mRun->Start();
    // A request for any other address is refused before it leaves (and listed).
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    // The first start shows the first-install section only.
    Show("");
    EXPECT_EQ(Strings(B().Eval(kSectionLinks)), (std::vector<std::string>{"install"}));
    Visit("install");
    // A nick and a click: the dashboard and the other sections.
    ASSERT_TRUE(B().Type("input[name=\"streamer_nick\"]", "streamerbob")) << B().Error();
    ASSERT_TRUE(Save());
    ASSERT_TRUE(B().WaitFor(std::string("location.hash === '#/dashboard' && ") + kPageReady).asBool()) << B().Error();
    EXPECT_EQ(Strings(B().Eval(kSectionLinks)), (std::vector<std::string>{"dashboard", "plugins", "viewers", "settings"}));
    EXPECT_EQ(Route("/admin/data/admin")["streamer_nick"].asString(), "streamerbob");
    // The web server that answers is on.
    EXPECT_TRUE(Route("/admin/data/httpd")["enabled"].asBool());
    // The application's status widget is on the dashboard, listing every plugin that is on.
    size_t on = 0;
    const Json::Value plugins = Route("/plugins/data?rows=1000&sidx=name&sord=asc");
    for (const Json::Value& row : plugins["rows"])
        if (row["cell"][0].asString() == "&#x2714;") ++on;
    EXPECT_GT(on, 0u);
    EXPECT_TRUE(B().WaitFor("document.querySelector('.widget[data-widget=\"qxapp_status\"] iframe')"
                            ".contentDocument.querySelectorAll('#plugins li').length === " + std::to_string(on))
                    .asBool());
    // The widgets on by default (the chat among them, which keeps a place of its own) lie side
    // by side at 1280 x 800; a plugin that is off at the first start (SMS) shows none.
    ASSERT_TRUE(B().WaitFor("['qxchat', 'qxapp_status'].every((n) => document.querySelector(`.widget[data-widget=\"${n}\"]`))")
                    .asBool());
    EXPECT_FALSE(B().Eval("!!document.querySelector('.widget[data-widget=\"qxsms_status\"]')").asBool());
    EXPECT_EQ(B().Eval(kOverlapping).size(), 0u) << webtest::cBrowser::Text(B().Eval(kOverlapping));
    ExpectClean("first install");

    // Every section and page, and the pages rows open, at 1280 x 800; no two pages of a group
    // share a title, no two pages of the whole UI a tab title, and no page speaks of the
    // program's insides.
    std::map<std::string, std::string> tabTitles;  // tab title -> the address that had it
    const auto lookAt = [&](const std::string& name) {
        const std::string title = B().Eval("document.title").asString();
        const std::string hash = B().Eval("location.hash").asString();
        const auto [had, fresh] = tabTitles.emplace(title, hash);
        EXPECT_TRUE(fresh || had->second == hash) << "\"" << title << "\" on " << hash << " and " << had->second;
        EXPECT_EQ(B().Eval(kInsideTexts).size(), 0u) << name << ": " << webtest::cBrowser::Text(B().Eval(kInsideTexts));
    };
    EveryPage([&](const std::string& name) {
        Visit(name);
        EXPECT_EQ(B().Eval(kTwiceTitled).size(), 0u) << name << ": " << webtest::cBrowser::Text(B().Eval(kTwiceTitled));
        lookAt(name);
    });
    // The pages an "Add" opens for a new record.
    for (const char* add : {"#/plugins/qxcmds/command?id=-1", "#/plugins/qxcmds/event?id=-1", "#/plugins/qxsfx/effect?id=-1"}) {
        Show(add);
        lookAt(add);
    }
    Show("#/plugins/plugins/list");
    ASSERT_TRUE(mRun->Follow("tr[data-id=\"qxtwitch\"] a.open"));
    Visit("plugins/plugins/plugin-qxtwitch");
    Show("#/viewers/viewers/list");
    ASSERT_TRUE(mRun->Follow("tbody tr a.open"));
    Visit("viewers/viewers/viewer-streamer");

    // At 390 x 844: nothing scrolls sideways, every input has a label, and a plugin page's
    // heading is on the first screen (the navigation folds away).
    ASSERT_TRUE(B().Viewport(390, 844));
    Show("#/dashboard");
    EveryPage([this](const std::string& name) {
        EXPECT_FALSE(B().Eval(kSideways).asBool()) << name;
        if (name.rfind("plugins", 0) == 0) {
            EXPECT_LT(B().Eval(kHeadingTop).asDouble(), 844.0) << name;
        }
        EXPECT_EQ(B().Eval(kUnlabelled).size(), 0u) << name << ": " << webtest::cBrowser::Text(B().Eval(kUnlabelled));
        Visit("narrow-" + name);
    });
    ASSERT_TRUE(B().Viewport(1280, 800));

    // Typed, saved, read back by the page and answered by the data route.
    const struct {
        const char* mPage;
        const char* mKey;
        const char* mTyped;
        const char* mAnswer;
        const char* mRoute;
    } kTyped[] = {
        {"admin", "greeting", "Hi there", "Done", "/admin/data/admin"},
        {"general", "AutoUpdateInterval", "120", "Admin Setup: Successful", "/admin/data/general"},
    };
    for (const auto& t : kTyped) {
        const std::string input = std::string("input[name=\"") + t.mKey + "\"]";
        Show(std::string("#/settings/settings/") + t.mPage);
        ASSERT_TRUE(B().Type(input, t.mTyped));
        ASSERT_TRUE(Save());
        ASSERT_TRUE(mRun->Notice(t.mAnswer)) << t.mKey;
        Show(std::string("#/settings/settings/") + t.mPage);
        EXPECT_EQ(Value(input), t.mTyped);
        EXPECT_EQ(Route(t.mRoute)[t.mKey].asString(), t.mTyped);
    }

    Show("#/settings/settings/log");
    ASSERT_TRUE(Checked("input[name=\"logNet\"]"));
    ASSERT_TRUE(B().Choose("select[name=\"loglevel\"]", "7 - debug-level messages"));
    ASSERT_TRUE(B().Click("input[name=\"logNet\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Admin Setup: Successful"));
    Show("#/settings/settings/log");
    EXPECT_EQ(B().Eval("document.querySelector('select[name=\"loglevel\"]').selectedOptions[0].textContent").asString(),
              "7 - debug-level messages");
    EXPECT_FALSE(Checked("input[name=\"logNet\"]"));
    const Json::Value syslog = Route("/admin/data/syslog");
    EXPECT_EQ(syslog["loglevel"].asUInt(), 7u);
    EXPECT_FALSE(syslog["logNet"].asBool());
    EXPECT_TRUE(syslog["logMain"].asBool());
    ExpectClean("forms");

    // A click switches the chance plugin off: its pages leave; and on again: they are back.
    const char* kChancePages = "document.querySelectorAll('#pages [data-group=\"qxchance\"]').length";
    Show("#/plugins/plugins/plugin?id=qxchance");
    EXPECT_GT(B().Eval(kChancePages).asInt(), 0);
    ASSERT_TRUE(Checked("input[name=\"isloaded\"]"));
    ASSERT_TRUE(B().Click("input[name=\"isloaded\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("qxchance deactivated"));
    EXPECT_TRUE(B().WaitFor(std::string(kChancePages) + " === 0").asBool());
    ASSERT_TRUE(B().WaitFor(std::string("document.querySelector('form.form').dataset.saved === 'true' && ") + kPageReady).asBool());
    EXPECT_FALSE(Checked("input[name=\"isloaded\"]"));
    ASSERT_TRUE(B().Click("input[name=\"isloaded\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("qxchance activated"));
    EXPECT_TRUE(B().WaitFor(std::string(kChancePages) + " > 0").asBool());
    EXPECT_TRUE(Route("/plugin/data?id=qxchance")["isloaded"].asBool());
    ExpectClean("plugin switch");

    // The shutdown asks first; "Cancel" keeps the program, "OK" stops it and the page says so.
    Show("#/settings/settings/program");
    const std::string shutdown = "main .action button.danger";
    ASSERT_TRUE(B().Click(shutdown));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Key("Escape"));  // the keyboard's "Cancel"
    EXPECT_TRUE(B().WaitFor("!document.getElementById('ask').open").asBool());
    EXPECT_FALSE(HttpStatus(mBase).empty());
    ASSERT_TRUE(B().Click(shutdown));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    EXPECT_TRUE(mRun->Notice("Chirpadoo has shut down."));
    EXPECT_TRUE(B().WaitFor("document.querySelector('main p.stopped') !== null").asBool());
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    Visit("shut-down");

    // No request of the whole run was for another address (the shutdown's redirect to the
    // maker's site is not followed).
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    size_t own = 0;
    for (const Json::Value& r : B().Requests()) own += r["url"].asString().rfind("http://localhost:" + std::to_string(mBase) + "/", 0) == 0;
    EXPECT_GT(own, 100u);
}

// A genuine first install has nothing to explain: no "why again" row, not even its label.
TEST_F(ChirpadooUiE2E, AGenuineFirstInstallSaysNothingOfUnreadableSettings) {
    auto program = mRun->Start();
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    Show("");
    EXPECT_EQ(Strings(B().Eval(kSectionLinks)), (std::vector<std::string>{"install"}));
    const std::string text = B().Eval("document.querySelector('main').innerText").asString();
    EXPECT_NE(text.find("Your nick on your streaming service"), std::string::npos) << text;
    EXPECT_EQ(text.find("Why this page again"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not be read"), std::string::npos) << text;
    cUiRun::Stop(*program);
}

// A fresh install's Plugins list and the dashboard's "Chirpadoo" widget show which plugins are on
// by their own switch (at the first start chat, its log, commands and OBS), each linked to the
// page where it is switched; one switched on there shows as on in both.
TEST_F(ChirpadooUiE2E, TheListAndTheStatusWidgetShowWhichPluginsAreOn) {
    auto program = StartInstalled();
    const std::string rows = "[...document.querySelectorAll('main tbody tr[data-id]')]";
    const std::string onRows = rows + ".filter((r) => r.querySelector('td[data-label=\"On\"]').textContent === '\u2714')"
                                      ".map((r) => r.dataset.id).sort()";
    const std::string links = rows + ".map((r) => r.dataset.id + ' ' + (r.querySelector('td[data-label=\"Switch\"] a') || "
                                     "{getAttribute: () => '(none)'}).getAttribute('href'))";
    Show("#/plugins/plugins/list");
    Visit("plugins-list-fresh");
    EXPECT_EQ(Strings(B().Eval(onRows)), (std::vector<std::string>{"qxchat", "qxcmds", "qxlog", "qxobs"}));
    // A loaded plugin is switched on its own page; one not loaded has none yet, and is loaded
    // first on the list's page for it.
    const std::set<std::string> notLoaded = {"qxdlive", "qxsmashcast", "qxsteam"};
    const std::vector<std::string> linked = Strings(B().Eval(links));
    EXPECT_EQ(linked.size(), 35u);
    for (const std::string& link : linked) {
        const std::string id = link.substr(0, link.find(' '));
        EXPECT_EQ(link, id + (notLoaded.count(id) ? " #/plugins/plugins/plugin?id=" + id : " #/plugins/" + id + "/plugin"));
    }

    // The raffle's link leads to its switch; switched on there, the list says so.
    ASSERT_TRUE(mRun->Follow("main tr[data-id=\"qxraffle\"] td[data-label=\"Switch\"] a"));
    EXPECT_FALSE(Checked("main input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Click("main input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Raffle Plugin Setup: Successful"));
    Show("#/plugins/plugins/list");
    EXPECT_EQ(Strings(B().Eval(onRows)), (std::vector<std::string>{"qxchat", "qxcmds", "qxlog", "qxobs", "qxraffle"}));

    // The widget lists the same, each linked to its page (opened in the admin pages, not in the
    // widget's frame), and counts the rest.
    Show("#/dashboard");
    const std::string widget = "document.querySelector('.widget[data-widget=\"qxapp_status\"] iframe').contentDocument";
    ASSERT_TRUE(B().WaitFor(widget + ".querySelectorAll('#plugins li').length === 5").asBool())
        << B().Eval(widget + ".body.innerText").asString();
    EXPECT_EQ(Strings(B().Eval("[..." + widget + ".querySelectorAll('#plugins li a')].map((a) => a.textContent + ' ' + "
                               "a.getAttribute('href') + ' ' + a.target)")),
              (std::vector<std::string>{"Chat /#/plugins/qxchat/plugin _top", "Chat Log /#/plugins/qxlog/plugin _top",
                                        "Custom Commands /#/plugins/qxcmds/plugin _top", "OBS Studio /#/plugins/qxobs/plugin _top",
                                        "Raffles /#/plugins/qxraffle/plugin _top"}));
    EXPECT_EQ(B().Eval(widget + ".getElementById('off').textContent").asString(), "30 more are off");
    ExpectClean("plugins on");
    cUiRun::Stop(*program);
}

// Stored settings that cannot be read bring the first install back: its page says why, and that
// what is given now lasts until the program stops.
TEST_F(ChirpadooUiE2E, TheFirstInstallShownAgainForUnreadableSettingsSaysWhy) {
    {
        auto first = mRun->Start();
        EXPECT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    Exec(mRun->Db(), "UPDATE qxconfig SET data='{not json' WHERE name='chirpadoo'");
    auto program = mRun->Start();
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    Show("");
    EXPECT_EQ(Strings(B().Eval(kSectionLinks)), (std::vector<std::string>{"install"}));
    const std::string text = B().Eval("document.querySelector('main').innerText").asString();
    EXPECT_NE(text.find("Why this page again"), std::string::npos) << text;
    EXPECT_NE(text.find("The stored settings could not be read"), std::string::npos) << text;
    EXPECT_NE(text.find("last until the program stops"), std::string::npos) << text;
    Visit("install-after-unreadable-settings");
    cUiRun::Stop(*program);
}

TEST_F(ChirpadooUiE2E, ViewersGridWidgetAndPortChangeOnAHundredThousandViewers) {
    {
        auto first = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        // One plugin off, for the plugin list's marks.
        Curl(Url("/plugin/config"), "-X POST -H 'Content-Type: application/json' --data "
                                    "'{\"name\":\"qxmod\",\"isloaded\":false}'");
        cUiRun::Stop(*first);
    }
    SeedViewers(mRun->Db(), 100000);
    Exec(mRun->Db(), "INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, serviceid) VALUES "
               "('<img src=x onerror=alert(1)>', 'x1', '', '', 1, '2024-01-02 10:00:00', '2024-01-02 10:00:00', 'qxtwitch', 'a'),"
               "('zz_regular', 'x2', '', '', 1, '2024-01-02 10:00:00', '2024-01-02 10:00:00', 'qxtwitch', 'b')");
    // The offline dashboard tries again every second: its return below is seen without the 15 s.
    const std::vector<std::string> retry = {"-offlineRetrySeconds=1"};
    auto program = mRun->Start(retry);

    // Pages, both sort directions by nick, and a "contains" filter.
    const char* kFirstNick = "document.querySelector('div.grid tbody tr td:nth-child(3)').textContent";
    const char* kFirstId = "document.querySelector('div.grid tbody tr').dataset.id";
    Show("#/viewers/viewers/list");
    EXPECT_EQ(B().Eval(kFirstId).asString(), "1");
    EXPECT_EQ(B().Eval("document.querySelector('div.grid .where').textContent").asString(),
              "Page 1 of 5001 (100003 records)");
    ASSERT_TRUE(B().Click("div.grid .next"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('div.grid').dataset.page === '2' && document.querySelector('div.grid').dataset.loading === 'false'").asBool());
    EXPECT_EQ(B().Eval(kFirstId).asString(), "21");
    Visit("viewers-page-2");
    ASSERT_TRUE(B().Click("div.grid button.sort[data-column=\"nick\"]"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('th[aria-sort=\"ascending\"] button[data-column=\"nick\"]') && document.querySelector('div.grid').dataset.loading === 'false'").asBool());
    // The nick that is markup shows as its text: no image, nothing run.
    EXPECT_EQ(B().Eval(kFirstNick).asString(), "<img src=x onerror=alert(1)>");
    EXPECT_EQ(B().Eval("document.querySelectorAll('div.grid tbody img').length").asInt(), 0);
    Visit("viewers-by-nick");
    ASSERT_TRUE(B().Click("div.grid button.sort[data-column=\"nick\"]"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('th[aria-sort=\"descending\"] button[data-column=\"nick\"]') && document.querySelector('div.grid').dataset.loading === 'false'").asBool());
    EXPECT_EQ(B().Eval(kFirstNick).asString(), "zz_regular");
    ASSERT_TRUE(B().Type("div.grid input[name=\"nick\"]", "viewer0999"));
    ASSERT_TRUE(B().Key("Enter"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('div.grid .where').textContent.startsWith('Page 1 of 5 ') && document.querySelector('div.grid').dataset.loading === 'false'").asBool())
        << B().Eval("document.querySelector('div.grid .where').textContent");
    const std::vector<std::string> nicks =
        Strings(B().Eval("[...document.querySelectorAll('div.grid tbody tr td:nth-child(3)')].map((t) => t.textContent)"));
    ASSERT_EQ(nicks.size(), 20u);
    EXPECT_EQ(nicks.front(), "viewer099999");
    for (const std::string& nick : nicks) EXPECT_EQ(nick.rfind("viewer0999", 0), 0u) << nick;
    Visit("viewers-filtered");

    // A viewer's note, through the viewer page.
    ASSERT_TRUE(B().Type("div.grid input[name=\"nick\"]", "zz_regular"));
    ASSERT_TRUE(B().Key("Enter"));
    ASSERT_TRUE(B().WaitFor("document.querySelectorAll('div.grid tbody tr[data-id]').length === 1").asBool());
    const std::string id = B().Eval(kFirstId).asString();
    ASSERT_TRUE(mRun->Follow("div.grid tbody tr a.open"));
    ASSERT_TRUE(B().Type("textarea[name=\"notes\"]", "regular"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Viewer Note: Successful"));
    Show("#/viewers/viewers/viewer?id=" + id);
    EXPECT_EQ(Value("textarea[name=\"notes\"]"), "regular");
    EXPECT_EQ(Route("/viewers/data/viewer?id=" + id)["notes"].asString(), "regular");

    // The plugin list marks plugins on and off.
    Show("#/plugins/plugins/list");
    const std::vector<std::string> marks =
        Strings(B().Eval("[...document.querySelectorAll('div.grid tbody tr td:first-child')].map((t) => t.textContent)"));
    EXPECT_NE(std::find(marks.begin(), marks.end(), "\u2714"), marks.end());
    EXPECT_NE(std::find(marks.begin(), marks.end(), "\u2718"), marks.end());
    ExpectClean("viewers and plugins");

    // The viewers widget: switched on, shown, dragged; it stays where dropped after a reload, on a
    // second dashboard and after a restart.
    Show("#/settings/settings/general");
    ASSERT_FALSE(Checked("input[name=\"enableWidget_viewers\"]"));
    ASSERT_TRUE(B().Click("input[name=\"enableWidget_viewers\"]"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Admin Setup: Successful"));
    const std::string widget = ".widget[data-widget=\"qxviewers\"]";
    const std::string place = "(() => { const w = document.querySelector(" + JsText(widget) +
                              "); return w ? parseInt(w.style.left) + ',' + parseInt(w.style.top) : ''; })()";
    Show("#/dashboard");
    ASSERT_TRUE(B().WaitFor("document.querySelector(" + JsText(widget) + ") !== null").asBool());
    ASSERT_TRUE(mRun->Ready());
    // Never placed: it stands beside the other widgets (side by side, the row full: below them).
    const std::string before = B().Eval(place).asString();
    ASSERT_NE(before.find(','), std::string::npos) << before;
    const int left = std::atoi(before.c_str());
    const int top = std::atoi(before.c_str() + before.find(',') + 1);
    EXPECT_GE(top, 0) << before;
    ASSERT_TRUE(B().Drag(widget + " .handle", 200, 140));
    EXPECT_EQ(B().Eval(place).asString(), std::to_string(left + 200) + "," + std::to_string(top + 140));
    // The keyboard moves it too: its title bar and an arrow key.
    ASSERT_TRUE(B().Eval("document.querySelector(" + JsText(widget + " .handle") + ").focus() || true").asBool());
    ASSERT_TRUE(B().Key("ArrowDown"));
    const std::string dropped = std::to_string(left + 200) + "," + std::to_string(top + 150);
    EXPECT_EQ(B().Eval(place).asString(), dropped);
    Visit("dashboard-dragged");
    Show("#/dashboard");
    ASSERT_TRUE(B().WaitFor(place + " === '" + dropped + "'").asBool()) << B().Eval(place);
    // The widget's page hears its messages through the bridge, and a second dashboard's arrival
    // (which adds the widget again everywhere) reloads nothing.
    const std::string frame = "document.querySelector(" + JsText(widget + " iframe") + ").contentWindow";
    ASSERT_TRUE(B().WaitFor("(() => { try { return " + frame + ".ChirpadooWidget !== undefined && " + frame +
                            ".document.readyState === 'complete'; } catch (e) { return false; } })()")
                    .asBool());
    ASSERT_TRUE(B().Eval("(() => { const f = " + frame + "; f.__got = []; "
                         "f.ChirpadooWidget.onMessage((m) => f.__got.push(m.control)); return true; })()")
                    .asBool());
    ASSERT_TRUE(mRun->Open(mRun->Home() + "#/dashboard", "second"));
    EXPECT_TRUE(B().WaitFor(place + " === '" + dropped + "'", 60000, "second").asBool()) << B().Eval(place, "second");
    EXPECT_TRUE(B().WaitFor(frame + ".__got.includes('refresh')").asBool()) << B().Eval(frame + ".__got");
    ASSERT_TRUE(B().CloseTab("second"));
    // What the widget's page sends goes out on its feed: the program keeps the size.
    ASSERT_TRUE(B().Eval("(() => { " + frame + ".ChirpadooWidget.send('widgetSize', { width: 300, height: 330 }); return true; })()").asBool());
    const std::string size = "(() => { const w = document.querySelector(" + JsText(widget) + "); return w ? w.style.width + ',' + w.style.height : ''; })()";
    Show("#/dashboard");
    EXPECT_TRUE(B().WaitFor(size + " === '300px,330px'").asBool()) << B().Eval(size);
    ExpectClean("widget");

    // Stopping the program: the offline notice. Starting it: the dashboard is back, the widget
    // where it was dropped, at the size its page asked for.
    cUiRun::Stop(*program);
    EXPECT_TRUE(B().WaitFor("document.getElementById('dashboard').dataset.socket === 'closed' && "
                            "!document.querySelector('.offline').hidden")
                    .asBool());
    EXPECT_NE(B().Eval("document.querySelector('.offline').textContent").asString().find("offline"), std::string::npos);
    EXPECT_NE(B().Eval("document.querySelector('.offline').textContent").asString().find("every 1 seconds"), std::string::npos);
    // Requests in flight when the program went away fail, as they should: only the picture.
    EXPECT_TRUE(B().Screenshot(Artifacts() + "/dashboard-offline.png"));
    B().Problems();
    program = mRun->Start(retry);
    ASSERT_TRUE(B().WaitFor(std::string(kPageReady) + " && " + place + " === '" + dropped + "'", 90000).asBool())
        << B().Eval(place);
    EXPECT_EQ(B().Eval(size).asString(), "300px,330px");
    B().Problems();  // the tries while the program was away failed, as they should

    // A new free port: the page follows to the new address, the old one no longer answers.
    int port = mBase + 7;
    while (!(PortFree(port) && PortFree(port + 400))) ++port;
    Show("#/settings/settings/webserver");
    ASSERT_TRUE(B().Type("input[name=\"httpd[hostport]\"]", std::to_string(port)));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(B().WaitFor("location.port === '" + std::to_string(port) + "' && " + kPageReady, 90000).asBool());
    EXPECT_EQ(B().Eval("location.hash").asString(), "#/settings/settings/webserver");
    EXPECT_EQ(Value("input[name=\"httpd[hostport]\"]"), std::to_string(port));
    EXPECT_TRUE(HttpStatus(mBase).empty());
    EXPECT_FALSE(HttpStatus(port).empty());
    B().Problems();  // the tries before the new listener was up
    cUiRun::Stop(*program);
}

TEST_F(ChirpadooUiE2E, WithAnAdminPasswordNothingButTheFilesAnswersBeforeTheLogin) {
    auto program = mRun->Start({"-adminPassword=correct horse"});
    for (const char* route : {"/sections", "/plugin/definition", "/admin/data/general", "/viewers/data/search"}) {
        const cHttpReply reply = Curl(Url(route));
        EXPECT_EQ(reply.status, 401) << route;
        EXPECT_EQ(reply.body.find("{"), std::string::npos) << route;
    }
    EXPECT_EQ(Curl(Url("/")).status, 200);
    // The dashboard's socket is refused without the login and taken with it.
    const std::string script = mRun->Folder() + "/ws_login.py";
    {
        std::ofstream f(script);
        f << "import asyncio, base64, sys\nimport websockets\n"
             "async def main(auth):\n"
             "    headers = {'Authorization': 'Basic ' + base64.b64encode(auth.encode()).decode()} if auth else {}\n"
             "    try:\n"
             "        async with websockets.connect('ws://127.0.0.1:%s/ws' % sys.argv[1], subprotocols=['ChirpadooWS'],\n"
             "                                      extra_headers=headers, open_timeout=30):\n"
             "            print('open')\n"
             "    except websockets.exceptions.InvalidStatusCode as e:\n"
             "        print('refused %d' % e.status_code)\n"
             "asyncio.run(main(sys.argv[2] if len(sys.argv) > 2 else ''))\n";
    }
    const std::string python = webtest::Python() + " '" + script + "' " + std::to_string(mBase);
    EXPECT_EQ(Capture(python + " 2>&1"), "refused 401\n");
    EXPECT_EQ(Capture(python + " 'admin:correct horse' 2>&1"), "open\n");

    // The page asks for the login; once given, everything answers, the socket included.
    ASSERT_TRUE(B().RefuseLogins());
    ASSERT_TRUE(B().Open(mRun->Home()));
    ASSERT_TRUE(B().WaitFor("document.querySelector('main h1') && document.querySelector('main h1').textContent === 'Log in'").asBool());
    // The login shows at the first refusal; the page's other first requests (the widgets, the
    // sections, the definitions) are refused in their own time.
    ASSERT_TRUE(B().WaitFor("performance.getEntriesByType('resource')"
                            ".filter((e) => /\\/(sections|plugin\\/definition)/.test(e.name)).length >= 3")
                    .asBool())
        << B().Error();
    B().Problems();  // the refused requests
    ASSERT_TRUE(B().Login("admin", "correct horse"));
    Show("");
    EXPECT_EQ(Strings(B().Eval(kSectionLinks)), (std::vector<std::string>{"install"}));
    // Typed and sent with the keyboard.
    ASSERT_TRUE(B().Type("input[name=\"streamer_nick\"]", "streamerbob"));
    ASSERT_TRUE(B().Key("Enter"));
    ASSERT_TRUE(B().WaitFor(std::string("location.hash === '#/dashboard' && ") + kPageReady).asBool()) << B().Error();
    ExpectClean("after the login");
    cUiRun::Stop(*program);
}

// The renderers' kinds that no shipped page uses yet, drawn by the page's own modules from
// parts given here, against the program's real routes: a form posting texts only, a list of
// choices answered as an object, suggestions, a colour, values read along brackets, links to
// pages, and a grid's "add" and "delete" with its question.
constexpr const char* kDrawParts = R"JS((async () => {
  const { renderForm } = await import('/js/form.js');
  const { renderGrid } = await import('/js/grid.js');
  const { renderView } = await import('/js/parts.js');
  const main = document.getElementById('main');
  const heading = document.createElement('h1');
  heading.textContent = 'Kinds';
  main.replaceChildren(heading);
  window.__then = [];
  const ctx = { pageHref: (ref, id) => '#/test/' + ref + '?id=' + id, then: async (steps) => { window.__then.push(...steps); },
                movePort: () => {}, failed: (e) => { window.__failed = String(e); } };
  const box = (id) => { const b = document.createElement('section'); b.id = id; main.append(b); return b; };
  renderForm({ data: '/admin/data/admin', config: '/admin/config/admin', texts: true, then: ['definitions'], fields: [
    { key: 'streamer_nick', label: 'Nick', kind: 'readonly', post: true },
    { key: 'greeting', label: 'Greeting', kind: 'textarea' },
    { kind: 'section', title: 'More', fields: [
      { key: 'shelf', label: 'Shelf', kind: 'select', options: '/plugin/qxcmds/options/selectshelf' },
      { key: 'who', label: 'Who', kind: 'suggest', route: '/viewers/data/typeahead' },
      { key: 'colour', label: 'Colour', kind: 'colour' } ] } ] }, box('form'), ctx);
  renderView({ data: '/admin/definition.json', fields: [
    { key: 'plugins[0][title]', label: 'First group', kind: 'readonly' },
    { key: 'plugins[1][content][0][fields][0][maxlength]', label: 'Nick length', kind: 'link', text: 'A page', page: 'viewers/viewer' },
    { key: 'plugins[0][content][0][list]', label: 'List', kind: 'link', text: 'The list' },
    { key: 'plugins[9][title]', label: 'Missing', kind: 'readonly' } ] }, box('view'), ctx);
  renderGrid({ list: '/plugin/qxloyalty/data/currencies', sort: 'name', columns: [ { name: 'name', label: 'Name', sortable: true } ],
               add: 'currency', open: 'currency',
               delete: { route: '/plugin/qxloyalty/delete/currency', method: 'POST', confirm: 'Delete this currency?' } }, box('grid'), ctx);
  return true;
})())JS";

TEST_F(ChirpadooUiE2E, TheRenderersDrawTheKindsNoShippedPageUsesYet) {
    auto program = mRun->Start();
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    const cHttpReply gems = Curl(Url("/plugin/qxloyalty/config/currency"),
                                 "-X POST -H 'Content-Type: application/json' --data '{\"id\":4294967295,\"name\":\"Gems\"}'");
    ASSERT_EQ(ParseJson(gems.body)["result"].asString(), "Successful") << gems.body;
    Show("#/settings/settings/admin");
    ASSERT_TRUE(B().Eval(kDrawParts).asBool()) << B().Error();
    ASSERT_TRUE(mRun->Ready());

    // A list answered as an object of value -> text; suggestions as typed; a colour never stored.
    EXPECT_EQ(Strings(B().Eval("[...document.querySelectorAll('#form select option')].map((o) => o.textContent)")),
              (std::vector<std::string>{"QXOBS", "QXAlert", "QXSFX"}));
    ASSERT_TRUE(B().Type("#form input[name=\"who\"]", "strea"));
    EXPECT_TRUE(B().WaitFor("[...document.querySelectorAll('#form datalist option')].some((o) => o.value === 'streamer')").asBool());
    EXPECT_EQ(Value("#form input[name=\"colour\"]"), "#000000");
    // Values read along brackets; page links with the value as id; a missing member has no row.
    EXPECT_EQ(B().Eval("document.querySelector('#view output').textContent").asString(), "Plugins");
    EXPECT_EQ(Strings(B().Eval("[...document.querySelectorAll('#view a')].map((a) => a.getAttribute('href'))")),
              (std::vector<std::string>{"#/test/viewers/viewer?id=64", "http://localhost:" + std::to_string(mBase) + "/plugins/data"}));
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#view .field')].filter((f) => !f.hidden).length").asInt(), 3);

    // Every value posted as a text: the route takes the text as typed. (A switch posted as the text
    // "false" would be refused: the admin route takes JSON true or false only.)
    ASSERT_TRUE(B().Type("#form textarea[name=\"greeting\"]", "Texts only"));
    ASSERT_TRUE(B().Click("#form button[type=submit]"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('#form form').dataset.saved === 'true'").asBool());
    EXPECT_EQ(B().Eval("window.__then").size(), 1u);
    const Json::Value admin = Route("/admin/data/admin");
    EXPECT_EQ(admin["greeting"].asString(), "Texts only");
    EXPECT_EQ(admin["streamer_nick"].asString(), "streamer");

    // The grid's "add" opens the page of a new record; "delete" asks: "Cancel" keeps, "OK" removes.
    EXPECT_EQ(B().Eval("document.querySelector('#grid a.add').getAttribute('href')").asString(), "#/test/currency?id=-1");
    const std::string rows = "[...document.querySelectorAll('#grid tbody tr[data-id]')].map((r) => r.cells[0].textContent)";
    EXPECT_EQ(Strings(B().Eval(rows)), (std::vector<std::string>{"Gems", "Points"}));
    const std::string gemsRow = "#grid tbody tr:first-child button.delete";
    ASSERT_TRUE(B().Click(gemsRow));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-cancel"));
    ASSERT_TRUE(B().Click(gemsRow));
    ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
    ASSERT_TRUE(B().Click("#ask-ok"));
    ASSERT_TRUE(mRun->Notice("Delete Loyalty Currency: Successful"));
    EXPECT_TRUE(B().WaitFor(rows + ".join() === 'Points'").asBool()) << B().Eval(rows);
    ExpectClean("renderers");
    cUiRun::Stop(*program);
}

// A form's sign-in image that comes after the form was drawn (from a busy program) leaves the
// form where it is: the streamer's press on "Save" still lands on it, and the save says so.
TEST_F(ChirpadooUiE2E, AFormStaysPutWhileItsSignInImageArrives) {
    auto program = StartInstalled();
    ASSERT_TRUE(B().Hold("/images/icons/"));
    Show("#/plugins/qxsms/carrier");
    const std::string image = "document.querySelector('main .field.image img')";
    const std::string submit = "document.querySelector('main form.form button[type=submit]').getBoundingClientRect()";
    ASSERT_FALSE(B().Eval(image + ".complete").asBool()) << "the image came before the hold";
    ASSERT_TRUE(B().Type(Input("test_address"), "+15550100"));
    const Json::Value before = B().Eval("JSON.stringify(" + submit + ")");
    ASSERT_TRUE(B().Release());
    ASSERT_TRUE(B().WaitFor(image + ".complete && " + image + ".naturalWidth > 0").asBool()) << B().Error();
    EXPECT_EQ(B().Eval("JSON.stringify(" + submit + ")"), before);
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Rogers Setup: Successful")) << B().Error();
    EXPECT_EQ(Route("/plugin/qxsms/data/rogers")["test_address"].asString(), "+15550100");
    ExpectClean("carrier");
    cUiRun::Stop(*program);
}

TEST(ChirpadooUiFiles, TheWebUIsFilesStayUnder250KB) {
    const std::filesystem::path root(zktest::SourcePath(""));
    uintmax_t total = 0;
    std::vector<std::filesystem::path> places = {root / "htdocs/index.html", root / "htdocs/favicon.ico", root / "htdocs/js",
                                                 root / "htdocs/css", root / "htdocs/themes"};
    for (const char* own : {"admin", "viewers", "dashboard", "plugins", "install"}) places.push_back(root / "htlocal" / own);
    for (const auto& place : places) {
        ASSERT_TRUE(std::filesystem::exists(place)) << place;
        if (std::filesystem::is_regular_file(place)) {
            total += std::filesystem::file_size(place);
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(place))
            if (entry.is_regular_file()) total += entry.file_size();
    }
    EXPECT_LT(total, 250u * 1024u);
    std::cout << "web UI files: " << total << " bytes\n";
}

}  // namespace

namespace {

using namespace e2e;

// Times that were never set show as nothing (a poll's as "no limit", as its help says), and the
// Speech page's Speaker list names the silent output as the Music and Effects pages do.
TEST_F(ChirpadooUiE2E, AnUnsetTimeShowsEmptyAndTheSpeakerListNamesTheSilentOutput) {
    auto program = StartInstalled();
    if (HasFailure()) return;
    const std::string unset = "2006-11-16 00:00:00";
    const std::string db = mRun->Folder() + "/chirpadoo_0.db";

    // A viewer whose record never changed since it was made: "Last change" shows nothing.
    Exec(db, "INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, service, serviceid) VALUES "
               "('nodate', 'tnodate', '', '', 1, '2024-01-01 10:00:00', 'qxtwitch', '4242')");
    const std::string id = Scalar(db, "SELECT qxviewerid FROM qxviewer WHERE nick='nodate'");
    ASSERT_NE(id, "");
    EXPECT_EQ(Route("/viewers/data/viewer?id=" + id)["updated"].asString(), "");
    Show("#/viewers/viewers/viewer?id=" + id);
    Visit("viewer-never-changed");
    const std::vector<std::string> shown =
        Strings(B().Eval("[...document.querySelectorAll('main output')].map((o) => o.textContent)"));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "2024-01-01 10:00:00"), shown.end()) << ::testing::PrintToString(shown);
    EXPECT_EQ(std::find(shown.begin(), shown.end(), unset), shown.end()) << ::testing::PrintToString(shown);
    EXPECT_EQ(B().Eval(kInsideTexts).size(), 0u) << webtest::cBrowser::Text(B().Eval(kInsideTexts));

    // A poll saved with both times empty: the list says "no limit", the form shows them empty.
    Json::Value poll;
    poll["id"] = -1;
    poll["name"] = "open";
    poll["question"] = "Long?";
    poll["questiontypeid"] = 2;
    poll["startts"] = "";
    poll["endts"] = "";
    EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxpoll/config/question"), poll, mRun->Folder()).body)["result"].asString(),
              "Successful");
    Show("#/plugins/qxpoll/questions");
    ASSERT_TRUE(B().WaitFor("document.querySelectorAll('main table.rows tbody tr[data-id]').length === 1").asBool());
    Visit("poll-without-times");
    const std::vector<std::string> cells =
        Strings(B().Eval("[...document.querySelectorAll('main table.rows tbody tr[data-id] td')].map((t) => t.textContent)"));
    EXPECT_EQ(std::count(cells.begin(), cells.end(), "no limit"), 2) << ::testing::PrintToString(cells);
    EXPECT_EQ(std::count(cells.begin(), cells.end(), unset), 0) << ::testing::PrintToString(cells);
    Show("#/plugins/qxpoll/question?id=1");
    EXPECT_EQ(Value("input[name=\"startts\"]"), "");
    EXPECT_EQ(Value("input[name=\"endts\"]"), "");

    // The Speaker list: the silent output as "No sound (null)", never a bare "null".
    Show("#/plugins/qxspeech/plugin");
    const std::string speakers = "[...document.querySelectorAll('select[name=\"speechAudioOut\"] option')].map((o) => o.textContent)";
    EXPECT_TRUE(B().WaitFor(speakers + ".includes('No sound (null)')").asBool()) << webtest::cBrowser::Text(B().Eval(speakers));
    const std::vector<std::string> outputs = Strings(B().Eval(speakers));
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), "null"), 0) << ::testing::PrintToString(outputs);
    Visit("speech-speakers");
    cUiRun::Stop(*program);
}

}  // namespace
