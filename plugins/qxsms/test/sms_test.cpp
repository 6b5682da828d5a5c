// The SMS plugin against the web-services stand-in over TLS: the test text's request, when none
// goes out, its settings routes with the secret kept in, the widget's pace and what Shutdown leaves.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "qxkeys.h"
#include "qxsms.h"
#include "zksysutils.h"
#include "zktime_fake.h"

namespace {

const char* const kSms = "/SendSmsService/REST_v0_91/sms";

class SmsTest : public qxtest::cWebServicePluginTest<cQXSMS> {
protected:
    void PointAtStandIn() override {
        Set("api_url", mStandIn->Url() + "/SendSmsService/REST_v0_91/");
        ASSERT_TRUE(mStandIn->Answer(kSms, 201, "<ok/>"));
    }
    void On(bool on) { SetBool("pluginEnabled", on); }
    std::string Expand() {
        cVQScript::tTokenMap& tokens = mScript->GetTokens();
        auto it = tokens.find(cAssetKey::FromText("qxsms_test"));
        if (it == tokens.end()) return "<no token>";
        return it->second.mHandler(cZKString("qxsms_test"), nullptr).GetString();
    }
    // Expands the token and waits for its request's answer; the texts the stand-in has got.
    size_t SentAfter() {
        Expand();
        EXPECT_TRUE(Answered());
        return mStandIn->Requests(kSms).size();
    }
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
    EXPECT_EQ(Routes("/plugin/qxsms/"), 4u);
    EXPECT_EQ(Expand(), "send sms");
    Stop();
    EXPECT_EQ(Routes("/plugin/qxsms/"), 0u);
    EXPECT_EQ(Expand(), "<no token>");
    EXPECT_TRUE(mWs->mProtocols.empty());
}

// Both settings pages against their routes: each field takes what its page lets through and
// nothing more, a wrong value or a body that is no JSON object changes nothing, a post changes
// only what it names, and what was taken is there after a restart.
TEST_F(SmsTest, TheSettingsRoutesTakeWhatTheirPagesShowAndNothingElse) {
    const struct {
        const char* config;
        const char* data;
    } forms[] = {{"/plugin/qxsms/config/plugin", "/plugin/qxsms/data/plugin"},
                 {"/plugin/qxsms/config/rogers", "/plugin/qxsms/data/rogers"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.config);
        qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxsms/definition.json", form.config,
                                        [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); },
                                        [&] { return Call(kGet, form.data).json; });
    }
    // A post changes what it names only; the secret stays in, and all of it outlives a restart.
    ASSERT_EQ(Call(kPost, "/plugin/qxsms/config/rogers",
                   R"({"client_id":"id","client_secret":"s3","test_address":"+15550100","api_url":"https://a/"})")
                  .json["result"].asString(),
              "Successful");
    const struct {
        const char* route;
        const char* body;
    } partial[] = {{"/plugin/qxsms/config/rogers", R"({"test_address":"+15550111"})"},
                   {"/plugin/qxsms/config/plugin", R"({"enableWidget_status":false})"},
                   {"/plugin/qxsms/config/plugin", R"({"pluginEnabled":true})"}};
    for (const auto& p : partial) EXPECT_EQ(Call(kPost, p.route, p.body).json["result"].asString(), "Successful") << p.body;
    EXPECT_EQ(Value("api_url"), "https://a/");
    // The fixture points the service address at the stand-in again once started.
    Start();
    const Json::Value rogers = Call(kGet, "/plugin/qxsms/data/rogers").json;
    EXPECT_EQ(rogers["client_id"].asString(), "id");
    EXPECT_EQ(rogers["test_address"].asString(), "+15550111");
    EXPECT_EQ(Value("client_secret"), "s3");
    const Json::Value plugin = Call(kGet, "/plugin/qxsms/data/plugin").json;
    EXPECT_TRUE(plugin["pluginEnabled"].asBool());
    EXPECT_FALSE(plugin["enableWidget_status"].asBool());
}

}  // namespace
