// The SMS plugin against the web-services stand-in over TLS: the test text's request, when none
// goes out, its settings routes with the secret kept in, the widget's pace and what Shutdown leaves.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../tests/e2e/webservices_standin.h"
#include "qxkeys.h"
#include "qxsms.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zksysutils.h"
#include "zktime_fake.h"
#include "zktls.h"

namespace {

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;
const char* const kSms = "/SendSmsService/REST_v0_91/sms";

class SmsTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        ASSERT_TRUE(mCerts.Make(mRoot));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mStandIn = std::make_unique<e2e::cWebServicesStandIn>(mRoot + "/standin", mCerts.mCert, mCerts.mKey);
        ASSERT_TRUE(mStandIn->Up());
        ASSERT_TRUE(mStandIn->Answer(kSms, 201, "<ok/>"));
        Start();
    }
    void TearDown() override {
        Stop();
        mStandIn.reset();
        ZKTls::SetExtraCAFile("");
        if (mScript.Get() != nullptr) mScript->Shutdown();
        cPluginWebFixture::TearDown();
    }
    void Start() {
        Stop();
        mPlugin = new ZK_NEW(kMemMisc, "cQXSMS") cQXSMS();
        ASSERT_TRUE(mPlugin->Init(1));
        Set("api_url", mStandIn->Url() + "/SendSmsService/REST_v0_91/");
    }
    void Stop() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    void Set(const char* key, const std::string& value) {
        mPlugin->GetConfig()->SetString(cAssetKey::FromText(key), value.c_str());
    }
    void On(bool on) { mPlugin->GetConfig()->SetBool(cAssetKey::FromText("pluginEnabled"), on); }
    std::string Value(const char* key) { return mPlugin->GetConfig()->GetString(cAssetKey::FromText(key)).GetString(); }
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "") {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, method, path, body);
    }
    std::string Expand() {
        cVQScript::tTokenMap& tokens = mScript->GetTokens();
        auto it = tokens.find(cAssetKey::FromText("qxsms_test"));
        if (it == tokens.end()) return "<no token>";
        return it->second.mHandler(cZKString("qxsms_test"), nullptr).GetString();
    }
    // Sends the test text and waits until the stand-in has `n` requests; a marker request of
    // the test's own first, so that a text that was not sent would have arrived before it.
    size_t SentAfter() {
        Expand();
        // A token that sends nothing leaves no request: a probe through the same network
        // manager shows every earlier request has been sent.
        bool done = false;
        ZKServiceRef<cIZKNetMan>(kSID_NetMan)->SendHTTP(
            {}, kPost, cZKString((mStandIn->Url() + "/probe").c_str()), cZKString(""), cZKString("x"), cZKString(""),
            [&](cZKEvent_OnPacket*) {
                done = true;
                return 1;
            },
            tAutoRefCount<cIObject>(), false);
        EXPECT_TRUE(Pump([&] { return done; }));
        return mStandIn->Requests(kSms).size();
    }

    webtest::cTestCerts mCerts;
    std::unique_ptr<e2e::cWebServicesStandIn> mStandIn;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cQXSMS> mPlugin;
};

TEST_F(SmsTest, TheTestTextGoesOutOnceWithBasicAuthorizationAndEncodedFields) {
    On(true);
    Set("client_id", "id");
    Set("client_secret", "se:cret");
    Set("test_address", "+15550100");
    EXPECT_EQ(Expand(), "send sms");
    ASSERT_TRUE(Pump([&] { return mStandIn->Requests(kSms).size() == 1; }));
    const Json::Value r = mStandIn->Requests(kSms)[0];
    EXPECT_EQ(r["method"].asString(), "POST");
    EXPECT_EQ(r["headers"]["authorization"].asString(), "Basic " + Base64Line("id:se:cret"));
    EXPECT_EQ(r["headers"]["accept"].asString(), "text/xml");
    EXPECT_EQ(r["body"].asString(),
              "version=0.91&correlator=abc&notifyURL=http%3a%2f%2fwww.w3.org%2f2005%2f08%2faddressing%2fnone"
              "&address=tel%3a%2b15550100&message=Hello+From+Chirpadoo");
    EXPECT_EQ(r["headers"]["content-type"].asString().rfind("application/x-www-form-urlencoded", 0), 0u);
}

TEST_F(SmsTest, OffWithoutASecretOrWithoutANumberNothingIsSent) {
    Set("client_secret", "s");
    Set("test_address", "+15550100");
    EXPECT_EQ(SentAfter(), 0u) << "switched off";
    On(true);
    Set("client_secret", "");
    EXPECT_EQ(SentAfter(), 0u) << "no secret";
    Set("client_secret", "s");
    Set("test_address", "");
    EXPECT_EQ(SentAfter(), 0u) << "no number";
    EXPECT_EQ(Expand(), "send sms");
    // Without an id the authorization is ":secret"; a long pair is no problem.
    Set("test_address", "+15550100");
    Set("client_id", "");
    EXPECT_EQ(SentAfter(), 1u);
    EXPECT_EQ(mStandIn->Requests(kSms)[0]["headers"]["authorization"].asString(), "Basic " + Base64Line(":s"));
    const std::string longSecret(900, 'k');
    Set("client_secret", longSecret);
    EXPECT_EQ(SentAfter(), 2u);
    EXPECT_EQ(mStandIn->Requests(kSms)[1]["headers"]["authorization"].asString(), "Basic " + Base64Line(":" + longSecret));
}

TEST_F(SmsTest, FirstStartDefaultsAndTheRoutesKeepTheSecretIn) {
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_EQ(mPlugin->State(), cQXSMS::kStateDisabled);
    qxtest::cRouteReply r = Call(kGet, "/plugin/qxsms/data/plugin");
    EXPECT_FALSE(r.json["pluginEnabled"].asBool());
    EXPECT_TRUE(r.json["enableWidget_status"].asBool());
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='qxsms_text'"), "qxsms_text");

    r = Call(kPost, "/plugin/qxsms/config/rogers", R"({"client_id":"id","client_secret":"s3","test_address":"+15550100"})");
    EXPECT_EQ(r.json["title"].asString(), "Update Rogers Setup");
    EXPECT_EQ(r.json["result"].asString(), "Successful");
    r = Call(kGet, "/plugin/qxsms/data/rogers");
    EXPECT_EQ(r.json["client_secret"].asString(), "");
    EXPECT_TRUE(r.json["client_secret_set"].asBool());
    EXPECT_EQ(r.json["client_id"].asString(), "id");
    EXPECT_EQ(r.json["test_address"].asString(), "+15550100");
    EXPECT_EQ(r.json["token"].asString(), "/images/icons/invalid-64.png");
    EXPECT_EQ(r.body.find("s3"), std::string::npos);
    // An empty secret keeps the stored one; a body that is no JSON object changes nothing.
    Call(kPost, "/plugin/qxsms/config/rogers", R"({"client_id":"id2","client_secret":""})");
    EXPECT_EQ(Value("client_secret"), "s3");
    EXPECT_EQ(Value("client_id"), "id2");
    EXPECT_EQ(Call(kPost, "/plugin/qxsms/config/rogers", "client_id=x").json["result"].asString(), "Failed");
    EXPECT_EQ(Value("client_id"), "id2");

    r = Call(kPost, "/plugin/qxsms/config/plugin", R"({"pluginEnabled":true,"enableWidget_status":true})");
    EXPECT_EQ(r.json["title"].asString(), "Update SMS Plugin Setup");
    EXPECT_EQ(mPlugin->State(), cQXSMS::kStateReady);
    EXPECT_EQ(Call(kPost, "/plugin/qxsms/config/plugin", "[]").json["result"].asString(), "Failed");
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_FALSE(Call(kGet, "/plugin/qxsms/config/plugin").answered);
    EXPECT_FALSE(Call(kPost, "/plugin/qxsms/data/plugin", "{}").answered);
    Start();
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Value("client_secret"), "s3");
}

TEST_F(SmsTest, TheWidgetIsAddedForAClientAndItsStatusFollowsAtMostEveryTenSeconds) {
    cZKFakeClock clock;
    Start();
    On(true);
    Json::Value widgets(Json::arrayValue);
    Json::Value def(Json::objectValue);
    def["name"] = "qxsms_status";
    def["src"] = "/widgets/status.html?plugin=Plugin&comms=SMS&stream=Stream";
    widgets.append(def);
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_TRUE(widgets[0]["enabled"].asBool());
    mPlugin->Update(1, 0.0f);
    EXPECT_TRUE(mWs->TakeJson().empty()) << "no client, no message";
    mPlugin->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed(kKey_ChirpadooWS.GetKeyName()).Get());
    std::vector<Json::Value> sent = mWs->TakeJson();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]["control"].asString(), "add");
    EXPECT_EQ(sent[0]["data"]["src"].asString(), def["src"].asString());
    EXPECT_EQ(sent.back()["service"].asString(), "qxsms");
    EXPECT_EQ(sent.back()["plugin"].asString(), "Ready");
    EXPECT_EQ(sent.back()["comms"].asString(), "Disabled");
    EXPECT_EQ(sent.back()["stream"].asString(), "Disabled");
    for (int i = 0; i < 5; ++i) {
        clock.AdvanceMs(1000);
        mPlugin->Update(1, 0.0f);
    }
    EXPECT_TRUE(mWs->TakeJson().empty());
    clock.AdvanceMs(5000);
    mPlugin->Update(1, 0.0f);
    EXPECT_EQ(mWs->TakeJson().size(), 1u);
    clock.AdvanceMs(9999);
    mPlugin->Update(1, 0.0f);
    EXPECT_TRUE(mWs->TakeJson().empty());
}

TEST_F(SmsTest, ShutdownLeavesNoRouteTokenOrChannelHandler) {
    size_t routes = 0;
    auto count = [&] {
        routes = 0;
        mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).rfind("/plugin/qxsms/", 0) == 0; });
        return routes;
    };
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(Expand(), "send sms");
    Stop();
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(Expand(), "<no token>");
    EXPECT_TRUE(mWs->mProtocols.empty());
}

}  // namespace
