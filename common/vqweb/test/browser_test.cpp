// The websocket handshake from a real browser: headless Chromium, driven through its DevTools
// protocol by a small python3 script, loads pages of the web folder that open sockets to the
// websocket server. Skipped when no Chromium is installed.
#include <gtest/gtest.h>

#include "browser_driver.h"
#include "httpd_test_support.h"

using namespace webtest;

namespace {

// The page: opens a socket with the protocols of its query ("p", comma-separated) and passes its
// own "key" on; sends one feed message; collects messages until "END".
const char* kPage = R"HTML(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const protocols = (q.get('p') || '').split(',').filter(Boolean);
const key = q.get('key');
const ws = new WebSocket('ws://' + location.host + '/ws' + (key ? '?key=' + encodeURIComponent(key) : ''), protocols);
const messages = [];
ws.onopen = () => ws.send(JSON.stringify({feed: 'test_feed', from: 'browser'}));
ws.onmessage = (e) => {
  if (e.data === 'END') { window.__result = {protocol: ws.protocol, messages}; ws.close(); }
  else messages.push(e.data);
};
ws.onerror = () => { window.__result = window.__result || {error: 'socket error'}; };
ws.onclose = (e) => { window.__result = window.__result || {error: 'closed ' + e.code}; };
</script></body></html>)HTML";

// The test's plugin: it serves the protocols, and the page from an admin route, so that the
// browser must log in to load it.
class cDashboard : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 Page(cHttpTransaction* t) { return static_cast<uint32>(t->SetHtml(cZKString(kPage))); }
    uint32 OnProtocol(cZKEvent_OnConnection*) { return 0; }
};

class BrowserWebSocket : public cHttpdFixture {
protected:
    void SetUp() override {
        mBrowser = Browser();
        if (mBrowser.empty()) GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package "
                                              "(scripts/setup.sh does) to run the browser handshake tests";
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        mWs = AddWebSocketServer();
        ASSERT_NE(mWs.Get(), nullptr);
        mOwner = new ZK_NEW(kMemMisc, "cDashboard") cDashboard();
        for (const char* name : {"ChirpadooWS", "QXWSOverlay"})
            mWs->AddProtocolHandler(cZKString(name), NewCallback<cDashboard, cZKEvent_OnConnection>(
                                                         mOwner.Get(), &cDashboard::OnProtocol, {}, "cDashboard::OnProtocol"));
        mWs->RegisterFeed(cZKString("test_feed"), [this](Json::Value& root) { mFeeds.push_back(root); });
        WriteFile(mRoot + "/htdocs/ws.html", kPage);
    }
    void TearDown() override {
        if (mWs.Get() != nullptr) {
            mWs->RemoveProtocolHandlers(mOwner.Get());
            mWs->Shutdown();
        }
        if (!mBrowser.empty()) cHttpdFixture::TearDown();
        mWs = nullptr;
        mOwner = nullptr;
    }
    // Loads the page; once a socket is there (and its feed message when `feed`), broadcasts to
    // both protocols and ends the sockets.
    Json::Value Load(const std::string& url, bool feed) {
        const std::string out = mRoot + "/browser" + std::to_string(++mRuns) + ".json";
        const size_t feedsBefore = mFeeds.size();
        cPeer peer;
        EXPECT_TRUE(peer.Start(OneShotCommand(mBrowser, url, out)));
        int status = -1;
        bool acted = false;
        Pump([&] {
            if (!acted && mWs->GetLoginCount() == 1 && (!feed || mFeeds.size() > feedsBefore)) {
                acted = true;
                mWs->Send(cZKString("ChirpadooWS"), cZKString("dash"));
                mWs->Send(cZKString("QXWSOverlay"), cZKString("overlay"));
                EndAllSockets();
            }
            status = peer.Wait(0);
            return status != -1;
        }, 120000);
        EXPECT_EQ(status, 0);
        Pump([&] { return mWs->GetLoginCount() == 0; });
        return ReadJson(out);
    }

    std::string mBrowser;
    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cDashboard> mOwner;
    std::vector<Json::Value> mFeeds;
};

}  // namespace

TEST_F(BrowserWebSocket, APageGetsItsProtocolBroadcastsAndItsFeedMessageArrives) {
    const uint16 port = StartPlain();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const Json::Value r = Load(base + "/ws.html?p=ChirpadooWS,QXWSOverlay", true);
    EXPECT_EQ(r["protocol"].asString(), "ChirpadooWS") << r;
    ASSERT_EQ(r["messages"].size(), 2u) << r;
    ASSERT_EQ(mFeeds.size(), 1u);
    EXPECT_EQ(mFeeds[0]["from"].asString(), "browser");
}

TEST_F(BrowserWebSocket, WithAPasswordTheLoggedInPageAndTheKeyedOverlayConnect) {
    SetText("adminPassword", "correct horse");
    const std::string key = cVQWebSocketD::OverlayKey().GetString();
    const uint16 port = StartPlain();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The overlay page with the key: overlay broadcasts only, its feed message dropped.
    const Json::Value overlay = Load(base + "/ws.html?p=QXWSOverlay&key=" + key, false);
    EXPECT_EQ(overlay["protocol"].asString(), "QXWSOverlay") << overlay;
    ASSERT_EQ(overlay["messages"].size(), 1u) << overlay;
    EXPECT_EQ(overlay["messages"][0].asString(), "overlay");
    EXPECT_TRUE(mFeeds.empty());
    // The dashboard page loaded with its credentials (from an admin route: the browser answers
    // the challenge and then sends the login with the socket's handshake as well).
    mHttpd->AddUrlHandler(cZKString("/dash"), NewCallback<cDashboard, cHttpTransaction>(mOwner.Get(), &cDashboard::Page, {}, "dash"));
    const Json::Value dash =
        Load("http://admin:correct%20horse@127.0.0.1:" + std::to_string(port) + "/dash?p=ChirpadooWS", true);
    mHttpd->RemoveUrlHandlers(mOwner.Get());
    EXPECT_EQ(dash["protocol"].asString(), "ChirpadooWS") << dash;
    ASSERT_EQ(dash["messages"].size(), 1u) << dash;
    EXPECT_EQ(dash["messages"][0].asString(), "dash");
}
