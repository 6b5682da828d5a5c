// The splatter plugin: its tokens, the overlay messages and the admin routes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_plugin_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "config.h"
#include "dbtest_failingwrites.h"
#include "qxkeys.h"
#include "qxsplatter.h"
#include "qxsplatter_model.h"
#include "zkassert_capture.h"
#include "zkkeys.h"
#include "zktime.h"

namespace {

class SplatterTest : public qxtest::OverlayPluginTest {
protected:
    void SetUp() override {
        OverlayPluginTest::SetUp();
        if (HasFatalFailure()) return;
        ZKRandom::Seed(false);
        mPlugin = new ZK_NEW(kMemMisc, "cQXSplatter") cQXSplatter();
        ASSERT_TRUE(mPlugin->Init(7));
        mWs->mClients = 1;
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        OverlayPluginTest::TearDown();
    }
    uint32 Add(const char* name, bool enabled = true, bool showNick = true, const char* url = "http://x/b.png") {
        cQXSplatter_Splat s;
        s.mEnabled.Set(enabled);
        s.mName.Set(name);
        s.mImgUrl.Set(url);
        s.mShowSplatterer.Set(showNick);
        EXPECT_TRUE(s.Save()) << name;
        return s.mId.Get();
    }
    std::string Expand(const std::string& script, const char* viewer = "alice") {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetString(kKey_viewername, viewer);
        cZKString out;
        mScript->Expand(out, cZKString(script.c_str()), vars.Get());
        return out.GetString();
    }
    // The overlay data sent to "qxsplatter" since the last call.
    std::vector<Json::Value> Sent() { return mWs->TakePluginData("QXWSOverlay", "qxsplatter"); }
    Json::Value Route(int32 method, const std::string& path, const std::string& body = "",
                      const std::map<std::string, std::string>& query = {}) {
        cQXSplatter* plugin = mPlugin.Get();
        return qxtest::CallRoute(
                   [plugin, path, method](cHttpTransaction* t) {
                       if (path.find("/test") != std::string::npos) return plugin->OnHttpTest(t);
                       return method == cZKHttpRequest::kMethodGet ? plugin->OnHttpGet(t) : plugin->OnHttpPost(t);
                   },
                   method, path, body, query)
            .json;
    }

    tAutoRefCount<cQXSplatter> mPlugin;
};

TEST_F(SplatterTest, ASplatIsFoundByIdBeforeNameAndThrownUpToTenTimes) {
    Add("a");
    Add("b");
    const uint32 three = Add("blood", true, true, "http://x/three.png");
    ASSERT_EQ(three, 3u);
    Add("3", true, true, "http://x/named3.png");
    EXPECT_EQ(Expand("$(qxsplatter_splat, 3)"), "");
    std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["img"]["source"].asString(), "http://x/three.png");
    EXPECT_EQ(sent[0]["duration"].asInt(), 4000);
    EXPECT_EQ(sent[0]["txt"]["text"].asString(), "alice");
    EXPECT_EQ(sent[0]["txt"]["x"], sent[0]["img"]["x"]);
    EXPECT_EQ(sent[0]["txt"]["y"], sent[0]["img"]["y"]);

    const struct {
        const char* mQty;
        size_t mSent;
    } cases[] = {{"0", 0}, {"1", 1}, {"25", 10}};
    for (const auto& c : cases) {
        Expand(std::string("$(qxsplatter_splat, blood, ") + c.mQty + ")");
        sent = Sent();
        EXPECT_EQ(sent.size(), c.mSent) << c.mQty;
        for (const Json::Value& m : sent) {
            EXPECT_LT(m["img"]["x"].asUInt(), 1600u);
            EXPECT_LT(m["img"]["y"].asUInt(), 800u);
        }
    }
    EXPECT_EQ(mPlugin->GetSplatters(), 12u);
}

TEST_F(SplatterTest, TheNameLookupKeptBetweenCallsSeesTheTableChange) {
    const uint32 first = Add("blood", true, true, "http://x/one.png");
    Expand("$(qxsplatter_splat, blood)");
    ASSERT_EQ(Sent().size(), 1u);
    ASSERT_TRUE(cQXSplatter_Splat::Delete(first));
    EXPECT_EQ(Expand("$(qxsplatter_splat, blood)"), "Available SPLATS : ");
    Add("Blood", true, true, "http://x/two.png");
    EXPECT_EQ(Expand("$(qxsplatter_splat, BLOOD)"), "");
    const std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["img"]["source"].asString(), "http://x/two.png");
}

TEST_F(SplatterTest, UnknownOrDisabledSplatsListTheEnabledOnes) {
    EXPECT_EQ(Expand("$(qxsplatter_splat, nope)"), "Available SPLATS : ");
    Add("b");
    Add("hidden", false);
    Add("A");
    EXPECT_EQ(Expand("$(qxsplatter_splat, nope)"), "Available SPLATS : A, b");
    EXPECT_EQ(Expand("$(qxsplatter_splat, hidden)"), "");
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SplatterTest, TheNameIsShownOnlyWhenAskedAndNothingGoesWithoutAnOverlay) {
    Add("plain", true, false);
    Add("named", true, true);
    Expand("$(qxsplatter_splat, plain)");
    Expand("$(qxsplatter_splat, named)", "");
    std::vector<Json::Value> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].isMember("txt"));
    EXPECT_FALSE(sent[1].isMember("txt"));
    mWs->mClients = 0;
    EXPECT_EQ(Expand("$(qxsplatter_splat, named)"), "");
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SplatterTest, TheChatEditorAddsUpdatesShowsAndDeletes) {
    const struct {
        const char* mScript;
        const char* mReply;
    } steps[] = {
        {"$(qxsplatter_action, add, blood, 1, 0, http://x/b.png)", "splat added: blood"},
        {"$(qxsplatter_action, info, blood)", "blood | enabled VoteYea | ShowNick VoteNay | http://x/b.png"},
        {"$(qxsplatter_action, add, Blood)", "duplicate splat name not allowed"},
        {"$(qxsplatter_action, add, x)", "splat added: x"},
        {"$(qxsplatter_action, info, x)", "x | enabled VoteYea | ShowNick VoteYea | "},
        {"$(qxsplatter_action, update, x, 0, 0, /media/x.png)", "splat updated: x"},
        {"$(qxsplatter_action, info, x)", "x | enabled VoteNay | ShowNick VoteNay | /media/x.png"},
        {"$(qxsplatter_action, update, missing)", "splat update failed (not found): missing"},
        {"$(qxsplatter_action, delete, x)", "splat deleted: x"},
        {"$(qxsplatter_action, info, x)", ""},
        {"$(qxsplatter_action, delete, x)", ""},
        {"$(qxsplatter_action, Info, blood)", ""},
        {"$(qxsplatter_action, remove, blood)", ""},
    };
    for (const auto& s : steps) EXPECT_EQ(Expand(s.mScript), s.mReply) << s.mScript;
}

// The chat editor tells of a change only once it is stored: with the database refusing writes
// (a full disk) an add, an update and a delete each say they were not made, and nothing changed.
class SplatterOnAFailingDisk : public SplatterTest {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(SplatterOnAFailingDisk, TheChatEditorSaysAChangeThatWasNotStoredWasNotMade) {
    Add("kept", true, false, "http://x/kept.png");
    cZKAssertCapture asserts;  // the refused writes are reported
    dbtest::cFailingWrites::Refuse(true);
    const struct {
        const char* mScript;
        const char* mReply;
    } steps[] = {
        {"$(qxsplatter_action, add, fresh, 1, 0, http://x/f.png)", "splat not added: fresh"},
        {"$(qxsplatter_action, update, kept, 0, 0, /media/x.png)", "splat not updated: kept"},
        {"$(qxsplatter_action, delete, kept)", "splat not deleted: kept"},
    };
    for (const auto& s : steps) EXPECT_EQ(Expand(s.mScript), s.mReply) << s.mScript;
    dbtest::cFailingWrites::Refuse(false);
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(Expand("$(qxsplatter_action, info, kept)"), "kept | enabled VoteYea | ShowNick VoteNay | http://x/kept.png");
    EXPECT_EQ(Expand("$(qxsplatter_action, info, fresh)"), "");
}

TEST_F(SplatterTest, RoutesListSaveTestAndDelete) {
    const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
    Json::Value grid = Route(get, "/plugin/qxsplatter/data/splatters");
    EXPECT_EQ(grid["total"].asDouble(), 0.0);
    EXPECT_EQ(grid["records"].asUInt(), 0u);

    Json::Value r = Route(post, "/plugin/qxsplatter/config/splat",
                          R"({"id":4294967295,"enabled":true,"name":"blood","imgurl":"http://x/b.png"})");
    EXPECT_EQ(r["title"].asString(), "Add Splat");
    EXPECT_EQ(r["result"].asString(), "Successful");
    // An update of a splat that does not exist says so and adds nothing.
    r = Route(post, "/plugin/qxsplatter/config/splat", R"({"id":77,"enabled":true,"name":"gore"})");
    EXPECT_EQ(r["title"].asString(), "Update Splat");
    EXPECT_EQ(r["result"].asString(), "Failed");
    EXPECT_EQ(r["message"].asString(), "no splat has the id 77");
    r = Route(post, "/plugin/qxsplatter/config/splat", R"({"id":-1,"enabled":true,"name":"gore"})");
    EXPECT_EQ(r["title"].asString(), "Add Splat");
    EXPECT_EQ(r["result"].asString(), "Successful");
    EXPECT_EQ(Route(post, "/plugin/qxsplatter/config/splat", "x{")["result"].asString(), "Failed");

    grid = Route(get, "/plugin/qxsplatter/data/splatters", "", {{"page", "1"}, {"rows", "20"}, {"sidx", "name"}, {"sord", "asc"}});
    EXPECT_EQ(grid["records"].asUInt(), 2u);
    ASSERT_EQ(grid["rows"].size(), 2u);
    EXPECT_EQ(grid["rows"][0]["cell"][1].asString(), "blood");
    const uint32 id = grid["rows"][0]["id"].asUInt();
    Json::Value one = Route(get, "/plugin/qxsplatter/data/splat", "", {{"id", std::to_string(id)}});
    EXPECT_EQ(one["name"].asString(), "blood");

    EXPECT_EQ(Route(post, "/plugin/qxsplatter/test", "{\"id\":" + std::to_string(id) + ",\"name\":\"bob\"}")["result"]
                  .asString(),
              "Successful");
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Route(post, "/plugin/qxsplatter/test", R"({"id":999})")["result"].asString(), "Failed");

    EXPECT_EQ(Route(post, "/plugin/qxsplatter/delete/splat", "{\"id\":" + std::to_string(id) + "}")["result"].asString(),
              "Successful");
    EXPECT_EQ(Route(get, "/plugin/qxsplatter/data/splatters")["records"].asUInt(), 1u);

    EXPECT_EQ(Route(post, "/plugin/qxsplatter/config/plugin", R"({"pluginEnabled":true})")["result"].asString(),
              "Successful");
    EXPECT_TRUE(Route(get, "/plugin/qxsplatter/data/plugin")["pluginEnabled"].asBool());
}

TEST_F(SplatterTest, ShutdownTakesBothTokensAway) {
    mPlugin->Shutdown();
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxsplatter_splat")), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxsplatter_action")), 0u);
}

// The page's switch against its route: JSON true or false only, anything else refused naming it
// with nothing changed, a body that is no JSON object refused, and the switch kept by a restart.
TEST_F(SplatterTest, TheSwitchTakesJsonTrueOrFalseOnly) {
    const auto data = [this] { return Route(cZKHttpRequest::kMethodGet, "/plugin/qxsplatter/data/plugin"); };
    const auto post = [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); };
    qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxsplatter/definition.json", "/plugin/qxsplatter/config/plugin",
                                    post, data);
    EXPECT_EQ(qxtest::CallRouteRaw(post, "/plugin/qxsplatter/config/plugin", R"({"pluginEnabled":true})")
                  .json["result"].asString(),
              "Successful");
    mPlugin->Shutdown();
    mPlugin = new ZK_NEW(kMemMisc, "cQXSplatter") cQXSplatter();
    ASSERT_TRUE(mPlugin->Init(7));
    EXPECT_TRUE(data()["pluginEnabled"].asBool());
}

}  // namespace
