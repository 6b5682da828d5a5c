#pragma once
// What the admin web UI's end-to-end tests and its benchmark share: the program with the
// checkout's web folders, headless Chromium on it, seeded viewers, the questions asked of the
// page (is it drawn, where do its links go), and the browser tests' fixture.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "browser_driver.h"
#include "e2e_support.h"
#include "zktest_paths.h"

namespace e2e {

// True once the page shown is drawn for the address shown (a followed link changes the address a
// moment before the old page goes): every form, grid, view and chart has its data, every list its
// choices; the dashboard has its socket and its widgets' pages.
constexpr const char* kPageReady = R"JS((() => {
  const main = document.getElementById('main');
  if (!main || main.dataset.shown !== location.hash || main.querySelector('.loading')) return false;
  const board = document.getElementById('dashboard');
  if (board) {
    if (board.dataset.socket !== 'open' || board.dataset.drawn !== 'true') return false;
    return [...board.querySelectorAll('.widget iframe')].every((f) => f.contentDocument && f.contentDocument.readyState === 'complete');
  }
  if (!main.querySelector('h1')) return false;
  const all = (selector, ok) => [...main.querySelectorAll(selector)].every(ok);
  return all('form.form', (f) => f.dataset.loaded === 'true') && all('div.grid', (g) => g.dataset.loading === 'false') &&
         all('div.view', (v) => v.dataset.loaded === 'true') && all('figure.chart', (c) => c.dataset.points !== undefined) &&
         all('div.module', (m) => m.dataset.loaded === 'true') &&
         all('select', (s) => s.options.length > 0);
})())JS";

// A JavaScript text literal of `text`.
inline std::string JsText(const std::string& text) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, Json::Value(text));
}

// `count` viewers "viewer000001"... of Twitch, straight into the database file (the program
// is not running).
inline void SeedViewers(const std::string& db, int count) {
    Exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO qxviewer (nick, token, notes, xtradata, roles, created, updated, service, serviceid) "
             "SELECT printf('viewer%06d', i), printf('t%06d', i), '', '', 1, '2024-01-01 10:00:00', "
             "'2024-01-01 10:00:00', 'qxtwitch', printf('%d', i) FROM n");
}

// The first install through its route, as the install page posts it.
inline cHttpReply FinishInstall(int port, const std::string& nick) {
    return LocalHttp("127.0.0.1", port, "POST", "/install/config", "{\"streamer_nick\":\"" + nick + "\"}", "application/json");
}

// Waits until the page shown is drawn.
inline bool PageReady(webtest::cBrowser& browser, const std::string& tab = "main") {
    return browser.WaitFor(kPageReady, 60000, tab).asBool();
}
// Loads the address afresh (also one that differs only after "#") and waits until the page is drawn.
inline bool OpenPage(webtest::cBrowser& browser, const std::string& url, const std::string& tab = "main") {
    return browser.Reload(url, tab) && PageReady(browser, tab);
}
// Follows the link (a selector of an <a>): clicks it and waits until its page is drawn.
inline bool FollowLink(webtest::cBrowser& browser, const std::string& selector, const std::string& tab = "main") {
    const std::string href = browser.Eval("(document.querySelector(" + JsText(selector) + ") || {}).getAttribute ? "
                                          "document.querySelector(" + JsText(selector) + ").getAttribute('href') : ''",
                                          tab)
                                 .asString();
    if (href.empty() || !browser.Click(selector, tab)) return false;
    return browser.WaitFor("location.hash.startsWith(" + JsText(href) + ") && " + std::string(kPageReady), 60000, tab)
        .asBool();
}
// True once a notice holding the text is shown.
// A notice lives 15 s: on a loaded machine it can come and go between two looks, so the notices
// seen since the last save (SaveForm starts the record) count too.
inline bool WaitForNotice(webtest::cBrowser& browser, const std::string& text, int timeoutMs = 60000) {
    return browser
        .WaitFor("[...document.querySelectorAll('#notices .notice')].map((n) => n.textContent)"
                 ".concat(window.seenNotices || []).some((t) => t.includes(" + JsText(text) + "))",
                 timeoutMs)
        .asBool();
}
// Saves the form shown (or presses another button that posts, an action's); the notices of
// earlier answers go first, so that the next one seen is this answer's.
inline bool SaveForm(webtest::cBrowser& browser, const std::string& button = "main form.form button[type=submit]") {
    browser.Eval(
        "document.getElementById('notices').replaceChildren(); window.seenNotices = [];"
        "if (!window.noticeWatch) {"
        "  window.noticeWatch = new MutationObserver(() => document.querySelectorAll('#notices .notice')"
        "    .forEach((n) => window.seenNotices.push(n.textContent)));"
        "  window.noticeWatch.observe(document.getElementById('notices'), {childList: true, subtree: true});"
        "}");
    return browser.Click(button);
}

// The program in a temporary folder that links the checkout's web folders, and a browser: its own,
// or one it borrows (left running when the run ends).
class cUiRun {
public:
    explicit cUiRun(int portBase, webtest::cBrowser* borrowed = nullptr) : mBase(portBase), mBorrowed(borrowed) {}
    ~cUiRun() { mBrowser.Stop(); }

    bool Prepare() { return LinkWebFolders(mDir.Path()); }
    const std::string& Folder() const { return mDir.Path(); }
    std::string Db() const { return Folder() + "/chirpadoo_0.db"; }
    int Port() const { return mBase; }
    // The address the program calls itself (`HTTPD`): the page is opened there.
    std::string Home(int port = 0) const { return "http://localhost:" + std::to_string(port != 0 ? port : mBase) + "/"; }

    std::unique_ptr<cProgram> Start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
        auto program = std::make_unique<cProgram>(Folder(), ProgramArgs(mBase, std::move(extra)), std::move(env));
        if (!program->WaitForHttp(mBase)) ADD_FAILURE() << program->Output();
        return program;
    }
    // A clean stop: SIGTERM and exit code 0.
    static void Stop(cProgram& program) {
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitExit(), 0) << program.Output();
    }

    webtest::cBrowser& Browser() { return mBorrowed != nullptr ? *mBorrowed : mBrowser; }

    // The page helpers below, on this run's browser.
    bool Open(const std::string& url, const std::string& tab = "main") { return OpenPage(Browser(), url, tab); }
    bool Ready(const std::string& tab = "main") { return PageReady(Browser(), tab); }
    bool Follow(const std::string& selector, const std::string& tab = "main") { return FollowLink(Browser(), selector, tab); }
    bool Notice(const std::string& text, int timeoutMs = 30000) { return WaitForNotice(Browser(), text, timeoutMs); }

private:
    cTempFolder mDir;
    int mBase;
    webtest::cBrowser mBrowser;
    webtest::cBrowser* mBorrowed;
};

#ifdef CHIRPADOO_E2E_ARTIFACTS
// The tests' own part (the benchmark keeps no screenshots).

// Every link of the page navigation, as [section, group, page] triples and their addresses.
constexpr const char* kSidebarLinks =
    "[...document.querySelectorAll('#pages a[data-page]')].map((a) => a.getAttribute('href'))";
constexpr const char* kSectionLinks =
    "[...document.querySelectorAll('#sections a')].map((a) => a.dataset.section)";

inline std::vector<std::string> Strings(const Json::Value& list) {
    std::vector<std::string> out;
    for (const Json::Value& v : list) out.push_back(v.asString());
    return out;
}

// The member a form field's key names: the member of that name, else the key read as a path
// through its brackets ("link[permissions][0][forViewer]"), as the page reads it; null when absent.
inline Json::Value Member(const Json::Value& data, const std::string& key) {
    if (data.isObject() && data.isMember(key)) return data[key];
    Json::Value at = data;
    size_t pos = key.find('[');
    std::vector<std::string> steps = {key.substr(0, pos)};
    while (pos != std::string::npos) {
        const size_t end = key.find(']', pos);
        if (end == std::string::npos) return Json::Value();
        steps.push_back(key.substr(pos + 1, end - pos - 1));
        pos = key.find('[', end);
    }
    for (const std::string& step : steps) {
        if (at.isArray() && !step.empty() && std::all_of(step.begin(), step.end(), ::isdigit))
            at = at[static_cast<Json::ArrayIndex>(std::stoul(step))];
        else if (at.isObject() && at.isMember(step))
            at = at[step];
        else
            return Json::Value();
    }
    return at;
}

inline std::string Artifacts() {
    const std::string folder = zktest::BuildPath(CHIRPADOO_E2E_ARTIFACTS);
    std::filesystem::create_directories(folder);
    return folder;
}

// The browser tests' fixture: the program's folder with the checkout's web folders, a started
// Chromium, and the questions a test asks of the page shown. The cases of a suite share one
// Chromium (its start costs more than most cases): each case gets it reset, as if started afresh.
class ChirpadooUiE2E : public ChirpadooE2E {
protected:
    static void TearDownTestSuite() { sBrowser.reset(); }
    void SetUp() override {
        ChirpadooE2E::SetUp();
        if (webtest::Browser().empty())
            GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
        if (!sBrowser) {
            sBrowser = std::make_unique<webtest::cBrowser>();
            ASSERT_TRUE(sBrowser->Start()) << sBrowser->Error();
        }
        mRun = std::make_unique<cUiRun>(mBase, sBrowser.get());
        ASSERT_TRUE(mRun->Prepare());
    }
    void TearDown() override {
        // The case's pages go before its program's folder; a browser that cannot be reset (or
        // died) is replaced by a new one for the next case.
        if (sBrowser && !sBrowser->Reset()) sBrowser.reset();
        mRun.reset();
    }
    webtest::cBrowser& B() { return mRun->Browser(); }

    // Problems the browser saw since the last look, without requests it cancelled itself.
    Json::Value Problems() {
        Json::Value kept(Json::arrayValue);
        for (const Json::Value& p : B().Problems())
            if (!(p["kind"].asString() == "failed" && p["canceled"].asBool())) kept.append(p);
        return kept;
    }
    void ExpectClean(const std::string& where) {
        const Json::Value problems = Problems();
        EXPECT_EQ(problems.size(), 0u) << where << ": " << webtest::cBrowser::Text(problems);
    }
    // A screenshot and a clean bill of health for the page shown.
    void Visit(const std::string& name) {
        std::string file = name;
        std::replace_if(file.begin(), file.end(), [](char c) { return !isalnum(static_cast<unsigned char>(c)) && c != '-'; }, '_');
        EXPECT_TRUE(B().Screenshot(Artifacts() + "/" + file + ".png")) << B().Error();
        ExpectClean(name);
    }
    // On a phone the page list is folded behind its button: a click opens it.
    void OpenPagesList() {
        if (B().Eval("(() => { const t = document.querySelector('#pages .pages-toggle');"
                     " return !!t && t.offsetParent !== null && t.getAttribute('aria-expanded') !== 'true'; })()")
                .asBool()) {
            ASSERT_TRUE(B().Click("#pages .pages-toggle")) << B().Error();
        }
    }
    // Every section and every page of the navigation, each drawn and looked at by `look`.
    void EveryPage(const std::function<void(const std::string&)>& look) {
        for (const std::string& section : Strings(B().Eval(kSectionLinks))) {
            ASSERT_TRUE(mRun->Follow("#sections a[data-section=\"" + section + "\"]")) << section << " " << B().Error();
            look(section);
            for (const std::string& href : Strings(B().Eval(kSidebarLinks))) {
                OpenPagesList();
                ASSERT_TRUE(mRun->Follow("#pages a[href=\"" + href + "\"]")) << href << " " << B().Error();
                look(href.substr(2));
            }
        }
    }
    // The program after its install was finished in a first run (the streamer's nick given),
    // started again; the browser kept to its pages.
    std::unique_ptr<cProgram> StartInstalled() {
        {
            auto first = mRun->Start();
            EXPECT_EQ(FinishInstall(mBase, "streamer").status, 303);
            cUiRun::Stop(*first);
        }
        auto program = mRun->Start();
        EXPECT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
        return program;
    }
    // Opens the page of the address (relative to the program's home) and waits until it is drawn.
    void Show(const std::string& hash) { ASSERT_TRUE(mRun->Open(mRun->Home() + hash)) << hash << " " << B().Error(); }
    std::string Value(const std::string& selector) {
        return B().Eval("document.querySelector(" + JsText(selector) + ").value").asString();
    }
    bool Checked(const std::string& selector) {
        return B().Eval("document.querySelector(" + JsText(selector) + ").checked").asBool();
    }
    Json::Value Route(const std::string& path) { return ParseJson(Curl(Url(path)).body); }
    bool Save() { return SaveForm(B()); }
    // Presses the grid's "Delete" on the row with this id and answers the question it asks.
    bool DeleteRow(const std::string& id, bool confirm) {
        return B().Click("main tr[data-id=" + JsText(id) + "] button.delete") &&
               B().WaitFor("document.getElementById('ask').open").asBool() &&
               B().Click(confirm ? "#ask-ok" : "#ask-cancel");
    }
    // The input of a form field (by its key) on the page shown.
    static std::string Input(const std::string& key) { return "main [name=" + JsText(key) + "]"; }
    // Draws the page of the address afresh (its data read again) without loading the program's
    // page again: the address is changed, by way of a stand-in when it is the same. The marked
    // heading tells the old page from the new one.
    void Draw(const std::string& hash) {
        B().Eval("(() => { const h = document.querySelector('main h1'); if (h) h.dataset.stale = '1'; "
                 "history.replaceState(null, '', '#/redraw'); location.hash = " + JsText(hash) + "; })()");
        ASSERT_TRUE(B().WaitFor("location.hash === " + JsText(hash) + " && !document.querySelector('main h1[data-stale]') && " +
                                kPageReady).asBool())
            << hash << " " << B().Error();
    }

    // A row's delete button asks first: "Cancel" keeps the record (`kept` says whether it is still
    // there), then "OK" deletes it and the program's notice `notice` shows.
    void DeleteAsksFirst(const std::string& row, const std::function<bool()>& kept, const std::string& notice) {
        ASSERT_TRUE(B().Click(row + " button.delete")) << row;
        ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
        ASSERT_TRUE(B().Click("#ask-cancel"));
        EXPECT_TRUE(kept()) << row << " went without an OK";
        ASSERT_TRUE(B().Click(row + " button.delete")) << row;
        ASSERT_TRUE(B().WaitFor("document.getElementById('ask').open").asBool());
        ASSERT_TRUE(B().Click("#ask-ok"));
        ASSERT_TRUE(mRun->Notice(notice));
    }

    // The ids of the rows the grid (a selector of its div.grid) shows, in order.
    std::vector<std::string> GridIds(const std::string& grid) {
        return Strings(B().Eval("[...document.querySelector(" + JsText(grid) +
                                ").querySelectorAll('tbody tr[data-id]')].map((r) => r.dataset.id)"));
    }
    // The grid sorts and pages as its route answers: a click on the column's header sorts it (and a
    // second the other way), and "Next" (when there is a second page) shows that page; each time
    // the rows shown are those the route lists for the same request.
    void GridFollowsItsRoute(const std::string& grid, const std::string& route, const std::string& column, int rows) {
        const std::string box = "document.querySelector(" + JsText(grid) + ")";
        const std::string header =
            box + ".querySelector('button.sort[data-column=" + JsText(column) + "]').closest('th').getAttribute('aria-sort')";
        auto listed = [&](int page, const std::string& sord, double* total) {
            const Json::Value answer = Route(route + (route.find('?') == std::string::npos ? "?" : "&") + "page=" +
                                             std::to_string(page) + "&rows=" + std::to_string(rows) + "&sidx=" + column +
                                             "&sord=" + sord);
            if (total != nullptr) *total = answer["total"].asDouble();
            std::vector<std::string> ids;
            for (const Json::Value& r : answer["rows"]) ids.push_back(r["id"].asString());
            return ids;
        };
        std::string sord;
        double total = 0;
        for (int click = 0; click < 2; ++click) {
            const std::string before = B().Eval(header).asString();
            ASSERT_TRUE(B().Click(grid + " button.sort[data-column=\"" + column + "\"]")) << column << " " << B().Error();
            ASSERT_TRUE(B().WaitFor(box + ".dataset.loading === 'false' && " + header + " !== " + JsText(before)).asBool())
                << grid << " did not sort by " << column;
            sord = B().Eval(header).asString() == "ascending" ? "asc" : "desc";
            std::string expected;
            for (const std::string& id : listed(1, sord, &total)) expected += (expected.empty() ? "" : ",") + JsText(id);
            EXPECT_TRUE(B().WaitFor("JSON.stringify([..." + box + ".querySelectorAll('tbody tr[data-id]')].map((r) => "
                                    "r.dataset.id)) === " + JsText("[" + expected + "]"), 30000).asBool())
                << grid << " by " << column << " " << sord << ": " << ::testing::PrintToString(GridIds(grid));
        }
        if (total <= 1) return;
        ASSERT_TRUE(B().Click(grid + " .pager button.next"));
        ASSERT_TRUE(B().WaitFor(box + ".dataset.page === '2' && " + box + ".dataset.loading === 'false'").asBool()) << grid;
        EXPECT_EQ(GridIds(grid), listed(2, sord, nullptr)) << grid << " page 2";
    }

    std::unique_ptr<cUiRun> mRun;
    static inline std::unique_ptr<webtest::cBrowser> sBrowser;
};
#endif  // CHIRPADOO_E2E_ARTIFACTS

}  // namespace e2e
