// The whole Google sign-in in headless Chromium: the plugin's authorization route, a stand-in of
// Google's authorization page, the redirect page of the web folder and the code route, with the
// real web server on 127.0.0.1 (the stand-in's certificate is made by the test, so the browser is
// told to accept it). Skipped when no Chromium is installed.
#include "browser_driver.h"
#include "youtube_test_support.h"
#include "zkassetmanager.h"
#include "zktest_paths.h"

namespace {

using webtest::Browser;
using webtest::OneShotCommand;

class YoutubeBrowserSignIn : public youtubetest::YoutubeTest {
protected:
    void SetUp() override {
        mBrowser = Browser();
        if (mBrowser.empty())
            GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh "
                            "does) to run the browser sign-in test";
        YoutubeTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string web = Path("htlocal");
        std::filesystem::create_directories(web);
        std::filesystem::create_directories(Path("logs"));
        for (const char* page : {"/authorize_youtube.html", "/signin.js"})
            std::filesystem::copy_file(zktest::SourcePath("htlocal") + page, web + page);
        SetConfigText("HTTPLocal", web);
        SetConfigText("AppLogs", Path("logs"));
        mConfig->SetUint32(cAssetKey::FromText("LoginId"), 1);
        mAssets = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
        ASSERT_TRUE(mFw->AddService(kSID_AssetManager, mAssets.Get(), true));
        mHttpd->SetRegistered(true);
        ASSERT_TRUE(mHttpd->Init());
        ASSERT_TRUE(mHttpd->PostInit());
        for (int attempt = 0; attempt < 5 && mPort == 0; ++attempt) {
            const uint16 port = nettest::FreePort();
            if (mHttpd->Start(port, 1)) mPort = port;
        }
        ASSERT_NE(mPort, 0);
        mConfig->SetUint16(kKey_HTTPPort, mPort);
        Start();
        StartGoogle();
        Settings().SetString(cAssetKey::FromText("client_id"), "browser-app");
        Settings().SetString(cAssetKey::FromText("client_secret"), "browser-secret");
    }
    void TearDown() override {
        if (mBrowser.empty()) return;
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mStarted = false;
        if (mHttpd.Get() != nullptr) {
            if (mHttpd->GetProtocol() != 0) mHttpd->Stop();
            mHttpd->Shutdown();
        }
        YoutubeTest::TearDown();
        mAssets = nullptr;
    }

    std::string mBrowser;
    uint16 mPort = 0;
    tAutoRefCount<cZKAssetManager> mAssets;
};

TEST_F(YoutubeBrowserSignIn, FromTheAuthRouteToStoredTokens) {
    // Google without offline access: no refresh token. The answer is held back at first.
    SetAnswer(200, "{\"access_token\": \"AT-browser\", \"expires_in\": 3600, \"token_type\": \"Bearer\"}");
    nettest::WriteFile(mGoogleDir + "/hold", "");
    const std::string out = Path("browser.json");
    const std::string url = "http://localhost:" + std::to_string(mPort) + "/plugin/qxyoutube/auth";
    nettest::cPeer peer;
    ASSERT_TRUE(peer.Start(OneShotCommand(mBrowser, url, out)));
    int status = -1;
    // While the exchange has no answer the page says nothing has ended: no result, no token.
    ASSERT_TRUE(Pump([&] { return GoogleRequests().size() == 1; }, 150000));
    Pump([&] { return peer.Wait(0) != -1; }, 2000);
    EXPECT_FALSE(std::filesystem::exists(out)) << nettest::ReadFile(out);
    EXPECT_EQ(Text("token"), "");
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "pending");
    std::filesystem::remove(mGoogleDir + "/hold");
    Pump([&] {
        status = peer.Wait(0);
        return status != -1 && Text("token") == "AT-browser";
    }, 150000);
    EXPECT_EQ(status, 0);
    Json::Value result;
    {
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(nettest::ReadFile(out));
        ASSERT_TRUE(Json::parseFromStream(b, in, &result, &errors)) << nettest::ReadFile(out);
    }
    EXPECT_TRUE(result["ok"].asBool()) << Json::writeString(Json::StreamWriterBuilder(), result);
    EXPECT_NE(result["text"].asString().find("connected"), std::string::npos) << result["text"].asString();
    // Google's page was asked for offline access.
    EXPECT_NE(nettest::ReadFile(mGoogleDir + "/authorized").find("access_type=offline&prompt=consent"),
              std::string::npos);
    // Google's page saw the plugin's redirect address; the token endpoint got the code.
    EXPECT_NE(nettest::ReadFile(mGoogleDir + "/authorized").find("client_id=browser-app"), std::string::npos);
    const std::vector<std::string> requests = GoogleRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("/o/oauth2/token\tcode=browser-code%2F1&grant_type=authorization_code&redirect_uri="
                                "http%3A%2F%2Flocalhost%3A" + std::to_string(mPort),
                                0),
              0u)
        << requests[0];
    EXPECT_EQ(Text("token"), "AT-browser");
    EXPECT_EQ(Text("refresh_token"), "");
    // The access log has the code route without its query.
    const std::string access = nettest::ReadFile(Path("logs") + "/access.log.syslog");
    EXPECT_NE(access.find("/plugin/qxyoutube/token"), std::string::npos) << access;
    EXPECT_EQ(access.find("browser-code"), std::string::npos);
}

}  // namespace
