// The host plugin on a real database file and the real web server's route table.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "pluginconfig.h"
#include "qxhost.h"

namespace {

class HostTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
    }
    void TearDown() override {
        Stop();
        cPluginWebFixture::TearDown();
    }
    void Start() {
        Stop();
        mPlugin = new ZK_NEW(kMemMisc, "cQXHost") cQXHost();
        ASSERT_TRUE(mPlugin->Init(3));
    }
    void Stop() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "") {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, method, path, body);
    }
    std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        mHttpd->ForEachUrl([&](const cZKString& r) {
            if (std::string(r.GetString()).rfind("/plugin/qxhost/", 0) == 0) routes.push_back(r.GetString());
        });
        return routes;
    }
    bool Stored(const char* key) {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        EXPECT_TRUE(stored->Load(cAssetKey::FromText("qxhost")));
        return stored->GetBool(cAssetKey::FromText(key), false);
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    tAutoRefCount<cQXHost> mPlugin;
};

TEST_F(HostTest, FirstStartStoresTheSwitchOffAndTheRoutesComeAndGo) {
    Start();
    EXPECT_EQ(mPlugin->GetId(), cZKString("qxhost"));
    EXPECT_EQ(mPlugin->GetType(), cZKString("builtin"));
    EXPECT_EQ(mPlugin->GetFlags(), 3u);
    EXPECT_FALSE(Stored("pluginEnabled"));
    EXPECT_EQ(Call(kGet, "/plugin/qxhost/data/plugin").body, "{\"pluginEnabled\":false}");
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_FALSE(status["enabled"].asBool());
    std::vector<std::string> expected{"/plugin/qxhost/config/plugin", "/plugin/qxhost/data/plugin"};
    std::vector<std::string> routes = Routes();
    std::sort(routes.begin(), routes.end());
    EXPECT_EQ(routes, expected);
    // Another method or path is not this handler's.
    EXPECT_FALSE(Call(kGet, "/plugin/qxhost/config/plugin").answered);
    EXPECT_FALSE(Call(kPost, "/plugin/qxhost/data/plugin", "{}").answered);
    EXPECT_FALSE(Call(kGet, "/plugin/qxhost/other").answered);
    Stop();
    EXPECT_TRUE(Routes().empty());
}

TEST_F(HostTest, APostKeepsTheSwitchAcrossARestartAndABodyThatIsNoJsonChangesNothing) {
    Start();
    const qxtest::cRouteReply saved = Call(kPost, "/plugin/qxhost/config/plugin", R"({"pluginEnabled":true,"x":1})");
    EXPECT_EQ(saved.json["title"].asString(), "Update Host Plugin Setup");
    EXPECT_EQ(saved.json["result"].asString(), "Successful");
    Start();
    EXPECT_TRUE(Call(kGet, "/plugin/qxhost/data/plugin").json["pluginEnabled"].asBool());
    EXPECT_TRUE(mPlugin->IsEnabled());
    // A member the page has no field for is no setting: nothing stores it unchecked.
    EXPECT_FALSE(Stored("x"));
    const qxtest::cRouteReply refused = Call(kPost, "/plugin/qxhost/config/plugin", "pluginEnabled=false");
    EXPECT_EQ(refused.json["result"].asString(), "Failed");
    EXPECT_TRUE(Stored("pluginEnabled"));
    EXPECT_TRUE(mPlugin->IsEnabled());
}

// The page's switch against its route: JSON true or false only, anything else refused naming it
// with nothing changed, a body that is no JSON object refused, and the switch kept by a restart.
TEST_F(HostTest, TheSwitchTakesJsonTrueOrFalseOnly) {
    Start();
    const char* const config = "/plugin/qxhost/config/plugin";
    const std::vector<qxtest::cPageField> fields = qxtest::ExpectFormKeepsItsRules(
        "htlocal/plugin/qxhost/definition.json", config, [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); },
        [&] { return Call(kGet, "/plugin/qxhost/data/plugin").json; });
    EXPECT_EQ(fields.size(), 1u);
    EXPECT_EQ(Call(kPost, config, R"({"pluginEnabled":true})").json["result"].asString(), "Successful");
    Start();
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_TRUE(Stored("pluginEnabled"));
}

TEST(HostPlugin, WithoutADatabaseInitRefuses) {
    ZKTestDropSingleton();
    ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
    tAutoRefCount<cQXHost> plugin(new ZK_NEW(kMemMisc, "cQXHost") cQXHost());
    EXPECT_FALSE(plugin->Init(1));
    EXPECT_TRUE(plugin->Shutdown());
    plugin = nullptr;
    VQ(cIZKCOM::kDropFramework);
    ZKTestDropSingleton();
}

}  // namespace
