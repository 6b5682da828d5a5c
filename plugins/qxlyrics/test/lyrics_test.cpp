// The lyrics plugin against the web-services stand-in over TLS: the token, the request it sends,
// what each reply does, the setup routes and what Shutdown leaves.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "qxlyrics.h"
#include "zkkeys.h"

namespace {

const char* const kPath = "/api/music/lyric/AC%20DC/Bj%C3%B6rk";

class LyricsTest : public qxtest::cWebServicePluginTest<cQXLyrics> {
protected:
    void PointAtStandIn() override { Set("api_url", mStandIn->Url()); }
    // The token's text for these arguments.
    std::string Search(const char* artist, const char* title) {
        tAutoRefCount<cIConfig> args(cConfig::Create());
        args->SetString(cAssetKey::FromText("artist"), artist);
        args->SetString(cAssetKey::FromText("title"), title);
        return mPlugin->TokenSearch(cZKString("qxlyrics_search"), args.Get()).GetString();
    }
    // Searches with the stand-in answering `status` `body`; waits for the reply to be handled.
    void Lookup(int status, const std::string& body) {
        ASSERT_TRUE(mStandIn->Answer(kPath, status, body));
        const size_t before = mStandIn->Requests(kPath).size();
        EXPECT_EQ(Search("AC DC", "Björk"), "");
        ASSERT_TRUE(Answered());
        ASSERT_EQ(mStandIn->Requests(kPath).size(), before + 1);
    }
    std::vector<std::string> Notices() {
        std::vector<std::string> out;
        for (const auto& line : mChat->Lines()) {
            EXPECT_EQ(line.mFlags, 11u);
            EXPECT_EQ(line.mNick, "qx");
            EXPECT_EQ(line.mService, "qx");
            out.push_back(line.mText);
        }
        return out;
    }
};

TEST_F(LyricsTest, TokenRefusesWhileOffOrWithoutBothTexts) {
    EXPECT_EQ(Search("AC DC", "Björk"), "qxlyrics is disabled");
    SetBool("pluginEnabled", true);
    EXPECT_EQ(Search("AC DC", ""), "lyrics search requires artist and title");
    EXPECT_EQ(Search("", "Song"), "lyrics search requires artist and title");
    EXPECT_EQ(mPlugin->TokenSearch(cZKString("qxlyrics_search"), nullptr), cZKString("qxlyrics is disabled"));
    EXPECT_TRUE(mStandIn->Requests().empty());
}

TEST_F(LyricsTest, RepliesStoreTheLyricsOpenTheViewerOrPostNotices) {
    SetBool("pluginEnabled", true);
    Set("api_key", "k+y/1");
    EXPECT_TRUE(Call(kGet, "/plugin/qxlyrics/data/current").json.isNull());

    const std::string found = R"({"result":{"track":{"name":"Björk","text":"line one\nline <two>"},"artist":{"name":"AC DC"}}})";
    mWs->mSent.clear();
    Lookup(200, found);
    const Json::Value request = mStandIn->Requests(kPath).back();
    EXPECT_EQ(request["method"].asString(), "GET");
    EXPECT_EQ(request["query"].asString(), "apikey=k%2By%2F1");
    Json::Value expected;
    Json::Reader().parse(found, expected);
    EXPECT_EQ(Call(kGet, "/plugin/qxlyrics/data/current").json, expected);
    std::vector<Json::Value> sent = mWs->TakeJson();
    ASSERT_EQ(sent.size(), 1u);
    Json::Value open;
    Json::Reader().parse(
        R"({"service":"qxlyrics","feed":"dashboard","widget":"qxlyrics","control":"openurl","data":{"url":"/plugin/qxlyrics/lyricsviewer.html"}})",
        open);
    EXPECT_EQ(sent[0], open);

    Lookup(403, R"({"error":"Invalid key"})");
    ASSERT_TRUE(Pump([&] { return mChat->mMsgs.size() == 1; }));
    Lookup(404, "{}");
    ASSERT_TRUE(Pump([&] { return mChat->mMsgs.size() == 2; }));
    EXPECT_EQ(Notices(), (std::vector<std::string>{"Invalid key", "Lyrics not found"}));
    // A refusal without an error text, a failure and a reply that is no object change nothing.
    Lookup(403, R"({"error":5})");
    Lookup(500, "oops");
    Lookup(200, "[1,2]");
    Lookup(200, "not json");
    EXPECT_EQ(Call(kGet, "/plugin/qxlyrics/data/current").json, expected);
    EXPECT_EQ(mChat->mMsgs.size(), 2u);
    EXPECT_TRUE(mWs->TakeJson().empty());
    EXPECT_FALSE(Call(kGet, "/plugin/qxlyrics/lyricsviewer.html").answered);
}

TEST_F(LyricsTest, SetupKeepsTheKeySecret) {
    qxtest::cRouteReply r = Call(kPost, "/plugin/qxlyrics/config/plugin", R"({"pluginEnabled":true,"api_key":"secret-1"})");
    EXPECT_EQ(r.json["title"].asString(), "Update Lyrics Plugin Setup");
    EXPECT_EQ(r.json["result"].asString(), "Successful");
    EXPECT_EQ(Value("api_key"), "secret-1");
    Json::Value shown = Call(kGet, "/plugin/qxlyrics/data/plugin").json;
    EXPECT_TRUE(shown["pluginEnabled"].asBool());
    EXPECT_EQ(shown["api_key"].asString(), "");
    EXPECT_TRUE(shown["api_key_set"].asBool());
    EXPECT_EQ(Call(kGet, "/plugin/qxlyrics/data/plugin").body.find("secret-1"), std::string::npos);
    // An empty or missing key keeps the stored one, and so does a missing switch.
    Call(kPost, "/plugin/qxlyrics/config/plugin", R"({"api_key":""})");
    EXPECT_EQ(Value("api_key"), "secret-1");
    EXPECT_TRUE(mPlugin->IsEnabled());
    Call(kPost, "/plugin/qxlyrics/config/plugin", R"({"pluginEnabled":false})");
    EXPECT_FALSE(mPlugin->IsEnabled());
    r = Call(kPost, "/plugin/qxlyrics/config/plugin", "not json");
    EXPECT_EQ(r.json["result"].asString(), "Failed");
    EXPECT_EQ(Value("api_key"), "secret-1");
}

// The settings form, every field as the shipped page defines it: a value taken shows exactly as
// posted on the page and in the stored settings (and after a new start); a refused one is a 400
// naming the field, and nothing changes. A save the store refuses changes nothing either.
TEST_F(LyricsTest, TheSettingsFormTakesWhatItsFieldsAllowAndNothingElse) {
    const char* const route = "/plugin/qxlyrics/config/plugin";
    const qxtest::tViews views = [&] {
        Json::Value page = Call(kGet, "/plugin/qxlyrics/data/plugin").json;
        // The page never shows the key; the stored settings do.
        page.removeMember("api_key");
        page.removeMember("api_key_set");
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText("qxlyrics")));
        Json::Value stored(Json::objectValue);
        for (const char* key : {"api_key", "api_url"}) stored[key] = c->GetString(cAssetKey::FromText(key)).GetString();
        stored["pluginEnabled"] = c->GetBool(cAssetKey::FromText("pluginEnabled"), false);
        return std::vector<Json::Value>{page, stored};
    };
    ASSERT_EQ(Call(kPost, route, R"({"api_key":"known"})").json["result"].asString(), "Successful");
    const auto post = [&](const std::string& body) { return Call(kPost, route, body); };
    for (const qxtest::cFormField& f : qxtest::SettingsFormFields(qxtest::ReadDefinition("qxlyrics"), route)) {
        // An empty key keeps the stored one; an empty address would be the default one again.
        const qxtest::eEmpty empty = f.mKind == "secret"    ? qxtest::eEmpty::kKeeps
                                     : f.mKey == "api_url" ? qxtest::eEmpty::kRefused
                                                           : qxtest::eEmpty::kStored;
        qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, empty), post, views);
    }
    qxtest::CheckBadBodies(
        [&](const std::string& body, bool form) {
            return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, route, body, form);
        },
        views);
    qxtest::ExpectAnswer(post("{}"), "", true, Json::Value(), views(), views);
    qxtest::CheckRefusedSave(post, R"({"pluginEnabled":true})", views, [&] { Set("padding", std::string(40000, 'p')); },
                             [&] { Set("padding", ""); });

    const std::vector<Json::Value> before = views();
    Stop();
    mPlugin = new ZK_NEW(kMemMisc, "cQXLyrics") cQXLyrics();
    ASSERT_TRUE(mPlugin->Init(1));
    EXPECT_EQ(views(), before);
}

TEST_F(LyricsTest, ShutdownLeavesNothingAndDropsRepliesOnTheWay) {
    EXPECT_EQ(Routes("/plugin/qxlyrics/"), 3u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxlyrics_search")), 1u);
    SetBool("pluginEnabled", true);
    ASSERT_TRUE(mStandIn->Answer(kPath, 200, R"({"result":{}})"));
    EXPECT_EQ(Search("AC DC", "Björk"), "");
    mPlugin->Shutdown();
    ASSERT_TRUE(Answered());
    EXPECT_TRUE(mPlugin->Current().isNull());
    EXPECT_TRUE(mWs->TakeJson().empty());
    EXPECT_EQ(Routes("/plugin/qxlyrics/"), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxlyrics_search")), 0u);
    // A query for the plugin reaches nothing and is answered by nobody.
    tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
    q->mSource = "qxmusic";
    q->mTarget = "qxlyrics";
    q->mAction = "search";
    mHandler->PostEvent(q.Get());
    EXPECT_TRUE(Pump([] { return true; }));
}

class LyricsForm : public LyricsTest {
protected:
    qxtest::cFormRoute Route() {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); };
        r.path = "/plugin/qxlyrics/config/plugin";
        r.title = "Update Lyrics Plugin Setup";
        r.shown = [this] { return Call(kGet, "/plugin/qxlyrics/data/plugin").json; };
        // Stopped and started again on what it stored, its address as stored.
        r.restart = [this] {
            Stop();
            mPlugin = new ZK_NEW(kMemMisc, "plugin under test") cQXLyrics();
            ASSERT_TRUE(mPlugin->Init(1));
        };
        return r;
    }
};

TEST_F(LyricsForm, EveryFieldOfTheSettingsFormIsRefusedNamingItOrStoredAsPosted) {
    qxtest::cFormRoute route = Route();
    std::vector<Json::Value> shown, secrets;
    for (const Json::Value& field : qxtest::FormFields(qxtest::PageDefinition("qxlyrics"), "plugin"))
        (field["kind"].asString() == "secret" ? secrets : shown).push_back(field);
    // Without an address nothing could be asked.
    route.extra["api_url"] = {[](const Json::Value& v) { return !v.asString().empty(); }, {}};
    qxtest::ProbeForm(shown, route);
    ASSERT_FALSE(secrets.empty());
    for (const Json::Value& field : secrets) qxtest::ProbeSecret(route, field, [this](const char* key) { return Value(key); });
    qxtest::ProbeBodies(route);
}

TEST_F(LyricsForm, ASaveTheStoreRefusesChangesNothing) {
    qxtest::cFormRoute route = Route();
    ASSERT_EQ(qxtest::PostToForm(route, R"({"pluginEnabled":true,"api_key":"k1"})").json["result"].asString(), "Successful");
    const Json::Value shown = route.shown();
    const std::string address = Value("api_url");
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxconfig BEGIN SELECT RAISE(ABORT, 'no'); END"));
    const qxtest::cRouteReply reply =
        qxtest::PostToForm(route, R"({"pluginEnabled":false,"api_url":"https://elsewhere.example/"})");
    EXPECT_EQ(reply.json["title"].asString(), "Update Lyrics Plugin Setup");
    EXPECT_EQ(reply.json["result"].asString(), "Failed");
    EXPECT_EQ(route.shown(), shown);
    EXPECT_EQ(Value("api_url"), address);
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));
    route.restart();
    EXPECT_EQ(route.shown(), shown);
}

}  // namespace
