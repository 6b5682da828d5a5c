// Google sign-in against a local HTTPS stand-in of the token endpoint (python3, a certificate
// made by the test): the authorization redirect, the state check of the code route, the code
// exchange and the refresh with their answers, the bearer header, and an answer that arrives
// after the plugin was shut down.
#include "youtube_test_support.h"

namespace {

class YoutubeOAuth : public youtubetest::YoutubeTest {
protected:
    void SetUp() override {
        YoutubeTest::SetUp();
        if (HasFatalFailure()) return;
        Start();
        StartGoogle();
        Settings().SetString(cAssetKey::FromText("client_id"), "app&id 1");
        Settings().SetString(cAssetKey::FromText("client_secret"), "s3cr&t");
    }
    // GET /auth; the state value of the redirect.
    std::string Authorize() {
        EXPECT_EQ(Call(false, "/plugin/qxyoutube/auth"), 1u);
        EXPECT_EQ(mT->mResponse.GetStatusCode(), 303);
        const std::string location = mT->mResponse.mHeaders.GetString(kKey_Location).GetString();
        const size_t at = location.find("&state=");
        EXPECT_NE(at, std::string::npos) << location;
        return location.substr(at + 7, 32);
    }
    bool WaitRequests(size_t n) {
        return Pump([&] { return GoogleRequests().size() >= n; }, 60000);
    }
    bool WaitAnswered(size_t n) { return Pump([&] { return Answered() >= n; }, 60000); }
    // Lets the completion of the last answer run.
    void Drain(const std::function<bool()>& done) { EXPECT_TRUE(Pump(done, 60000)); }
    bool NoSecretLogged() {
        for (const std::string& line : Lines())
            for (const char* secret : {"s3cr", "AT-1", "RT-1", "AT-2"})
                if (line.find(secret) != std::string::npos) {
                    ADD_FAILURE() << line;
                    return false;
                }
        return true;
    }
};

TEST_F(YoutubeOAuth, AuthorizationRedirect) {
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/auth"), 1u);
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 303);
    EXPECT_EQ(Body(), "Redirecting to admin page");
    const std::string location = mT->mResponse.mHeaders.GetString(kKey_Location).GetString();
    const std::string head = mGoogleBase + "/o/oauth2/auth?client_id=app%26id%201&scope=https%3A%2F%2Fwww.googleapis.com"
                             "%2Fauth%2Fyoutube%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar%20https%3A%2F%2F"
                             "www.googleapis.com%2Fauth%2Fcalendar.readonly&response_type=code"
                             "&access_type=offline&prompt=consent&state=";
    ASSERT_EQ(location.substr(0, head.size()), head);
    const std::string state = location.substr(head.size(), 32);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    EXPECT_EQ(location.substr(head.size() + 32),
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauthorize_youtube.html");
    // Each request gets its own state; only the latest ones are remembered.
    EXPECT_NE(Authorize(), state);
    for (size_t i = 0; i < cQXYoutube::kOAuthStatesKept; ++i) Authorize();
    EXPECT_FALSE(mPlugin->TakeOAuthState(cZKString(state.c_str())));
    const std::string latest = Authorize();
    EXPECT_TRUE(mPlugin->TakeOAuthState(cZKString(latest.c_str())));
    EXPECT_FALSE(mPlugin->TakeOAuthState(cZKString(latest.c_str())));
}

TEST_F(YoutubeOAuth, CodeRouteNeedsItsOwnStateOnce) {
    struct cCase {
        const char* mName;
        std::vector<std::pair<std::string, std::string>> mQuery;
    };
    const std::string good = Authorize();
    const cCase refused[] = {
        {"no state", {{"code", "x"}}},
        {"wrong state", {{"code", "x"}, {"state", "0123456789abcdef0123456789abcdef"}}},
        {"short state", {{"code", "x"}, {"state", good.substr(0, 31)}}},
        {"empty state", {{"code", "x"}, {"state", ""}}},
    };
    for (const cCase& c : refused) {
        SCOPED_TRACE(c.mName);
        EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", c.mQuery), 1u);
        EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    }
    // The right one: the code goes to the token endpoint.
    SetAnswer(200, "{\"access_token\": \"AT-1\", \"refresh_token\": \"RT-1\", \"expires_in\": 3600}");
    mNow = 50000;
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", {{"code", "4/a b"}, {"state", good}}), 1u);
    // The exchange answers later: the page follows the connection data's "auth_status".
    EXPECT_EQ(Body(), "{\"result\":\"pending\"}");
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "pending");
    ASSERT_TRUE(WaitRequests(1));
    std::vector<std::string> requests = GoogleRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "/o/oauth2/token\tcode=4%2Fa%20b&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8080"
              "%2Fauthorize_youtube.html&client_id=app%26id%201&client_secret=s3cr%26t\t"
              "application/x-www-form-urlencoded;charset=UTF-8");
    Drain([&] { return Text("token") == "AT-1"; });
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "signed in");
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/data/auth"), 1u);
    EXPECT_EQ(BodyJson()["auth_status"].asString(), "signed in");
    EXPECT_EQ(Text("refresh_token"), "RT-1");
    EXPECT_EQ(Settings().GetUint64(cAssetKey::FromText("token_expiry"), 0), 3600u);
    EXPECT_EQ(Settings().GetUint64(cAssetKey::FromText("token_expiryts"), 0), 50000u + 2700000u);
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), 50000u + 2700000u);
    EXPECT_EQ(std::string(Stored()->GetString(cAssetKey::FromText("token")).GetString()), "AT-1");

    // Used once: the same state again sends nothing.
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", {{"code", "x"}, {"state", good}}), 1u);
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    // An expired one neither.
    const std::string late = Authorize();
    mNow += cQXYoutube::kOAuthStateLifetime;
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", {{"code", "x"}, {"state", late}}), 1u);
    EXPECT_EQ(mT->mResponse.GetStatusCode(), 400);
    Pump([] { return false; }, 200);
    EXPECT_EQ(GoogleRequests().size(), 1u);

    // The bearer header goes on every Data API request while a token is stored.
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    EXPECT_TRUE(mPlugin->GetRequestCustomiser()(1, *headers.Get(), cZKString("u"), cZKString(), cZKString()));
    EXPECT_EQ(std::string(headers->GetString(cAssetKey::FromText("Authorization")).GetString()), "Bearer AT-1");
    Settings().SetString(cAssetKey::FromText("token"), "");
    tAutoRefCount<cIConfig> none(cConfig::Create());
    EXPECT_FALSE(mPlugin->AddBearerHeader(1, *none.Get(), cZKString("u"), cZKString(), cZKString()));
    EXPECT_EQ(none->GetCount(), 0u);
    EXPECT_TRUE(NoSecretLogged());
}

// Google without offline access answers the exchange without a refresh token: the access token
// is taken, and when it ends the streamer is asked to sign in again.
TEST_F(YoutubeOAuth, AnExchangeWithoutARefreshTokenIsTakenUntilTheTokenEnds) {
    const std::string state = Authorize();
    Settings().SetString(cAssetKey::FromText("refresh_token"), "RT-old");
    SetAnswer(200, "{\"access_token\": \"AT-1\", \"expires_in\": 3600, \"scope\": \"x\", \"token_type\": \"Bearer\"}");
    mNow = 50000;
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", {{"code", "c"}, {"state", state}}), 1u);
    EXPECT_EQ(Body(), "{\"result\":\"pending\"}");
    Drain([&] { return Text("token") == "AT-1"; });
    EXPECT_STREQ(mPlugin->GetAuthStatus().GetString(), "signed in");
    EXPECT_EQ(Text("refresh_token"), "") << "an earlier sign-in's refresh token is not kept";
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), 50000u + 3600000u);
    // The token's end: nothing can renew it, so it goes and the streamer is asked to sign in.
    mPlugin->SetState(cQXYoutube::kStateOffline);
    mNow = 50000u + 3600000u;
    for (int i = 0; i < 4; ++i) Tick();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
    EXPECT_EQ(Text("token"), "");
    EXPECT_EQ(std::string(mPlugin->GetAuthStatus().GetString()).rfind("signed out", 0), 0u);
    EXPECT_TRUE(LogContains("sign in again on the connection page"));

    // A refused code: the page learns why.
    const std::string again = Authorize();
    SetAnswer(400, "{\"error\": \"invalid_grant\"}");
    EXPECT_EQ(Call(false, "/plugin/qxyoutube/token", "", {{"code", "c"}, {"state", again}}), 1u);
    Drain([&] { return std::string(mPlugin->GetAuthStatus().GetString()) != "pending"; });
    EXPECT_EQ(std::string(mPlugin->GetAuthStatus().GetString()), "failed: Google refused the code (400 Bad Request)");
    EXPECT_TRUE(NoSecretLogged());
}

TEST_F(YoutubeOAuth, RefreshAnswers) {
    Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
    Settings().SetString(cAssetKey::FromText("refresh_token"), "RT-1");
    Settings().SetString(cAssetKey::FromText("token"), "AT-1");
    Settings().SetUint64(cAssetKey::FromText("token_expiryts"), 77);

    // Answers of the wrong shape are log lines; nothing is taken from them.
    const char* bad[] = {"not json", "[1]", "{\"token_type\": \"Bearer\", \"access_token\": \"AT-2\"}",
                         "{\"token_type\": \"Bearer\", \"access_token\": 5, \"expires_in\": 3600}",
                         "{\"token_type\": \"Bearer\", \"access_token\": \"AT-2\", \"expires_in\": -3}"};
    size_t sent = 0;
    for (const char* answer : bad) {
        SCOPED_TRACE(answer);
        ClearLines();
        SetAnswer(200, answer);
        mPlugin->OAuthGetRefreshToken();
        ASSERT_TRUE(WaitRequests(++sent));
        Drain([&] { return LogContains("cQXYoutube::OAuthGetRefreshToken() - Json::Exception()"); });
        EXPECT_EQ(Text("token"), "AT-1");
        // Tried again later, as after no answer at all.
        EXPECT_STREQ(mPlugin->GetConnectionState().GetString(), "reconnecting");
    }
    ASSERT_EQ(GoogleRequests().size(), sent);
    EXPECT_EQ(GoogleRequests()[0],
              "/o/oauth2/token\trefresh_token=RT-1&grant_type=refresh_token&client_id=app%26id%201&client_secret=s3cr%26t"
              "\tapplication/x-www-form-urlencoded;charset=UTF-8");

    // A good answer: the new token, refreshed again at three quarters of its lifetime; the
    // refresh token stays.
    SetAnswer(200, "{\"token_type\": \"Bearer\", \"access_token\": \"AT-2\", \"expires_in\": 3600}");
    mNow = 90000;
    mPlugin->OAuthGetRefreshToken();
    ASSERT_TRUE(WaitRequests(++sent));
    Drain([&] { return Text("token") == "AT-2"; });
    EXPECT_EQ(Text("token_type"), "Bearer");
    EXPECT_EQ(Text("refresh_token"), "RT-1");
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), 90000u + 2700000u);
    EXPECT_EQ(Stored()->GetUint64(cAssetKey::FromText("token_expiryts"), 0), 90000u + 2700000u);

    // A refused refresh (the refresh token revoked or expired): nothing is taken or scheduled,
    // and no refresh is sent again until the streamer signs in.
    SetAnswer(400, "{\"error\": \"invalid_grant\"}");
    mPlugin->OAuthGetRefreshToken();
    ASSERT_TRUE(WaitRequests(++sent));
    Drain([&] { return LogContains("cQXYoutube::OAuthGetRefreshToken(400) "); });
    EXPECT_EQ(Text("token"), "AT-2");
    EXPECT_EQ(mPlugin->GetTokenRefreshDue(), cQXYoutube::kNever);
    EXPECT_TRUE(mPlugin->IsSignInNeeded());
    EXPECT_STREQ(mPlugin->GetConnectionStatus().GetString(), "Signed out or token refused: sign in again");
    mPlugin->OAuthGetRefreshToken();
    Pump([] { return false; }, 200);
    EXPECT_EQ(GoogleRequests().size(), sent);

    // Without a refresh token nothing is sent.
    Settings().SetString(cAssetKey::FromText("refresh_token"), "");
    mPlugin->OAuthGetRefreshToken();
    Pump([] { return false; }, 200);
    EXPECT_EQ(GoogleRequests().size(), sent);

    // A code exchange with an error status leaves the stored tokens alone.
    SetAnswer(401, "{\"error\": \"invalid_client\"}");
    mPlugin->kAquireAppAuth(cZKString("c"));
    ASSERT_TRUE(WaitRequests(++sent));
    Drain([&] { return LogContains("cQXYoutube::kAquireAppAuth(401)"); });
    EXPECT_EQ(Text("token"), "AT-2");
    EXPECT_TRUE(NoSecretLogged());
}

TEST_F(YoutubeOAuth, AnAnswerAfterShutdownFindsNoPlugin) {
    Settings().SetString(cAssetKey::FromText("refresh_token"), "RT-1");
    SetAnswer(200, "{\"token_type\": \"Bearer\", \"access_token\": \"AT-2\", \"expires_in\": 3600}");
    nettest::WriteFile(mGoogleDir + "/hold", "");
    mPlugin->OAuthGetRefreshToken();
    ASSERT_TRUE(WaitRequests(1));
    // Deactivated and gone while the answer is held back.
    EXPECT_TRUE(mPlugin->Shutdown());
    mStarted = false;
    mPlugin = nullptr;
    std::filesystem::remove(mGoogleDir + "/hold");
    ASSERT_TRUE(WaitAnswered(1));
    // Whatever the network manager delivers now runs without the plugin.
    Pump([] { return false; }, 500);
    tAutoRefCount<cPluginConfig> stored = Stored();
    EXPECT_EQ(std::string(stored->GetString(cAssetKey::FromText("token")).GetString()), "");
    EXPECT_FALSE(LogContains("token expires in"));
}

}  // namespace
