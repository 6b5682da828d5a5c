// The chance plugin on the real web server (127.0.0.1, python's http.client as the browser),
// with the database and the script service of the program.
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "pluginconfig.h"
#include "qxchance.h"
#include "qxchance_wager_model.h"
#include "vqscript.h"

using namespace webtest;

namespace {

class ChancePlugin : public cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        SetText("DBFilePath", mRoot + "/chance.db");
        mDb->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(mFw->AddService(363, mHttpd.Get(), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(387, mScript.Get(), true));
        mPlugin = new ZK_NEW(kMemSystem, "cQXChance") cQXChance();
        ASSERT_TRUE(mPlugin->Init(5));
        mPort = StartPlain();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mDb->Close();
        cHttpdFixture::TearDown();
        mScript = nullptr;
    }
    // Requests of one client run, in order; each answer with its body parsed into "json".
    Json::Value SendAll(const Json::Value& list) {
        Json::Value answers = Requests(mPort, list);
        for (Json::Value& a : answers) {
            Json::CharReaderBuilder reader;
            std::string errors;
            std::istringstream text(a["body"].asString());
            Json::Value parsed;
            if (Json::parseFromStream(reader, text, &parsed, &errors)) a["json"] = parsed;
        }
        return answers;
    }
    Json::Value Send(const std::string& method, const std::string& path, const std::string& body = "",
                     const Json::Value& headers = Json::Value(Json::objectValue)) {
        Json::Value list(Json::arrayValue);
        list.append(Request(method, path, body, headers));
        return SendAll(list)[0];
    }
    static Json::Value JsonHeaders() {
        Json::Value h(Json::objectValue);
        h["Content-Type"] = "application/json";
        return h;
    }
    void AddWagers(int count) {
        for (int i = 1; i <= count; ++i) {
            cQXChance_Wager w;
            w.mIsEnabled.Set(i % 2 == 0);
            w.mName.Set(("Wager " + std::to_string(i)).c_str());
            ASSERT_TRUE(w.Save());
        }
    }
    std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        mHttpd->ForEachUrl([&routes](const cZKString& r) {
            if (std::string(r.GetString()).find("qxchance") != std::string::npos) routes.emplace_back(r.GetString());
        });
        return routes;
    }
    bool StoredSwitch() {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        return stored->Load(cAssetKey::FromText("qxchance")) && stored->GetBool(kKey_pluginEnabled, true);
    }
    std::string Select(const std::string& sql) {
        cZKString out;
        return mDb->SimpleQuery(cZKString(sql.c_str()), true, &out) ? out.GetString() : "<error>";
    }
    cZKString Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out;
    }

    dbtest::cConnectionRef mDb;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXChance> mPlugin;
    uint16 mPort = 0;
};

TEST_F(ChancePlugin, TheWagerGridPagesAndCountsTheWholeTable) {
    AddWagers(25);
    struct cCase {
        const char* mPath;
        double mTotal;
        uint32 mPage;
        uint32 mRows;
    };
    const std::string filter =
        "_search=true&filters=%7B%22groupOp%22%3A%22AND%22%2C%22rules%22%3A%5B%7B%22field%22%3A%22name%22%2C%22op%22%"
        "3A%22bw%22%2C%22data%22%3A%22Wager%202%22%7D%5D%7D&rows=10&page=1";
    const std::string filterPath = "/plugin/qxchance/data/wagers?" + filter;
    const std::vector<cCase> cases = {
        {"/plugin/qxchance/data/wagers?page=1&rows=10", 3.0, 1, 10},
        {"/plugin/qxchance/data/wagers?page=3&rows=10", 3.0, 3, 5},
        {"/plugin/qxchance/data/wagers", 3.0, 1, 10},
        {"/plugin/qxchance/data/wagers?page=1&rows=25", 1.0, 1, 25},
        // "Wager 2" and "Wager 20".."Wager 25": the filter narrows the rows, never the count.
        {filterPath.c_str(), 3.0, 1, 7},
    };
    Json::Value list(Json::arrayValue);
    for (const cCase& c : cases) list.append(Request("GET", c.mPath));
    const Json::Value answers = SendAll(list);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const cCase& c = cases[i];
        const Json::Value& a = answers[static_cast<Json::ArrayIndex>(i)];
        ASSERT_EQ(a["status"].asInt(), 200) << c.mPath << a;
        const Json::Value& grid = a["json"];
        EXPECT_TRUE(grid["total"].isDouble()) << c.mPath;
        EXPECT_EQ(grid["total"].asDouble(), c.mTotal) << c.mPath;
        EXPECT_EQ(grid["page"].asUInt(), c.mPage) << c.mPath;
        EXPECT_EQ(grid["records"].asUInt(), 25u) << c.mPath;
        EXPECT_EQ(grid["rows"].size(), c.mRows) << c.mPath;
        EXPECT_EQ(a["headers"]["cache-control"].asString(), "no-cache");
    }
    Json::Value more(Json::arrayValue);
    more.append(Request("GET", "/plugin/qxchance/data/wagers?page=1&rows=10&sidx=wagerid&sord=asc"));
    // A sort column that is no column is a bad request, and no SQL is made from it.
    more.append(Request("GET", "/plugin/qxchance/data/wagers?sidx=name%3BDROP%20TABLE%20qxchance_wager"));
    // The grid and the single wager are GET only.
    more.append(Request("POST", "/plugin/qxchance/data/wagers", "{}", JsonHeaders()));
    more.append(Request("POST", "/plugin/qxchance/data/wager?id=1", "{}", JsonHeaders()));
    const Json::Value answers2 = SendAll(more);
    const Json::Value& first = answers2[0]["json"];
    EXPECT_EQ(first["rows"][0]["id"].asUInt(), 1u);
    EXPECT_EQ(first["rows"][0]["cell"][0].asString(), "&#x2718;");
    EXPECT_EQ(first["rows"][0]["cell"][1].asString(), "Wager 1");
    EXPECT_EQ(first["rows"][1]["cell"][0].asString(), "&#x2714;");
    EXPECT_EQ(answers2[1]["status"].asInt(), 400);
    EXPECT_EQ(answers2[2]["status"].asInt(), 405);
    EXPECT_EQ(answers2[3]["status"].asInt(), 405);
    EXPECT_EQ(Select("SELECT count(*) FROM qxchance_wager"), "25");
}

TEST_F(ChancePlugin, OneWagerAndAMissingOne) {
    AddWagers(3);
    const Json::Value found = Send("GET", "/plugin/qxchance/data/wager?id=2")["json"];
    EXPECT_EQ(found["id"].asUInt(), 2u);
    EXPECT_EQ(found["name"].asString(), "Wager 2");
    EXPECT_TRUE(found["isenabled"].asBool());

    const std::vector<std::string> paths = {"/plugin/qxchance/data/wager?id=77", "/plugin/qxchance/data/wager?id=x1",
                                            "/plugin/qxchance/data/wager"};
    Json::Value list(Json::arrayValue);
    for (const std::string& path : paths) list.append(Request("GET", path));
    const Json::Value answers = SendAll(list);
    for (Json::ArrayIndex i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const Json::Value& a = answers[i];
        ASSERT_EQ(a["status"].asInt(), 200) << path;
        const Json::Value& missing = a["json"];
        EXPECT_EQ(missing["id"].asUInt(), path.find("77") != std::string::npos ? 77u : 0u) << path;
        EXPECT_EQ(missing["name"].asString(), "") << path;
        EXPECT_FALSE(missing["isenabled"].asBool()) << path;
        EXPECT_EQ(missing["addedts"].asString(), "2006-11-16 00:00:00") << path;
        EXPECT_EQ(missing.size(), 14u) << path;
    }
}

TEST_F(ChancePlugin, TheSettingsSwitchOnlyOnAPostOfJson) {
    // The first start wrote the default row.
    EXPECT_FALSE(StoredSwitch());
    Json::Value first(Json::arrayValue);
    first.append(Request("GET", "/plugin/qxchance/data/plugin"));
    first.append(Request("POST", "/plugin/qxchance/config/plugin", "{\"pluginEnabled\":true}", JsonHeaders()));
    first.append(Request("GET", "/plugin/qxchance/data/plugin"));
    first.append(Request("POST", "/plugin/qxchance/data/plugin", "{}", JsonHeaders()));
    const Json::Value on = SendAll(first);
    EXPECT_EQ(on[0]["body"].asString(), "{\"pluginEnabled\":false}");
    EXPECT_EQ(on[1]["json"]["title"].asString(), "Update Chance Plugin Setup");
    EXPECT_EQ(on[1]["json"]["result"].asString(), "Successful");
    EXPECT_TRUE(on[2]["json"]["pluginEnabled"].asBool());
    EXPECT_EQ(on[3]["status"].asInt(), 405) << "the data route takes only GET";
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_TRUE(StoredSwitch());
    Json::Value status(Json::objectValue);
    mPlugin->GetStatus(status);
    EXPECT_TRUE(status["enabled"].asBool());

    // Not JSON: "Failed", nothing changed. A GET of the form route changes nothing; a cross-site
    // POST is refused by the server.
    Json::Value bad(Json::arrayValue);
    for (const char* body : {"pluginEnabled=false", "{\"pluginEnabled\":", ""})
        bad.append(Request("POST", "/plugin/qxchance/config/plugin", body, JsonHeaders()));
    bad.append(Request("GET", "/plugin/qxchance/config/plugin?pluginEnabled=false"));
    Json::Value foreign = JsonHeaders();
    foreign["Origin"] = "http://evil.example";
    bad.append(Request("POST", "/plugin/qxchance/config/plugin", "{}", foreign));
    const Json::Value refused = SendAll(bad);
    ASSERT_EQ(refused.size(), 5u);
    for (Json::ArrayIndex i = 0; i < 3; ++i) EXPECT_EQ(refused[i]["json"]["result"].asString(), "Failed") << refused[i];
    EXPECT_NE(refused[3]["status"].asInt(), 200);
    EXPECT_EQ(refused[4]["status"].asInt(), 403);
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_TRUE(StoredSwitch());

    // An empty object keeps the switch; the box's state posted switches it off.
    EXPECT_EQ(Send("POST", "/plugin/qxchance/config/plugin", "{}", JsonHeaders())["json"]["result"].asString(),
              "Successful");
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Send("POST", "/plugin/qxchance/config/plugin", "{\"pluginEnabled\":false}", JsonHeaders())["json"]["result"]
                  .asString(),
              "Successful");
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_FALSE(StoredSwitch());
}

TEST_F(ChancePlugin, TheBetTokenExpandsToNothingAndShutdownRemovesEverything) {
    AddWagers(2);
    auto& tokens = mScript->GetTokens();
    ASSERT_EQ(tokens.count(cAssetKey::FromText("qxchance_bet")), 1u);
    const cToken& token = tokens[cAssetKey::FromText("qxchance_bet")];
    EXPECT_EQ(token.mHelp.mDesc, cZKString("place a bet on an open wager"));
    EXPECT_EQ(token.mHelp.mReturns, cZKString("a response"));
    EXPECT_EQ(token.mParams->GetUint32(kKey_argc, 0), 3u);
    EXPECT_EQ(token.mParams->GetString(kKey_arg0), cZKString("wagerid"));
    EXPECT_EQ(token.mParams->GetString(kKey_arg2), cZKString("outcomeid"));
    for (const char* text : {"$(qxchance_bet)", "$(qxchance_bet,1,50,2)", "$(qxchance_bet,,,)"})
        EXPECT_EQ(Expand((std::string("a") + text + "b").c_str()), cZKString("ab")) << text;
    cQXChance_Wager w;
    ASSERT_TRUE(w.SelectById(1));
    EXPECT_EQ(w.mPlaced.Get(), 0u);

    EXPECT_EQ(Routes().size(), 4u);
    ASSERT_TRUE(mPlugin->Shutdown());
    EXPECT_TRUE(Routes().empty());
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxchance_bet")), 0u);
    EXPECT_EQ(Send("GET", "/plugin/qxchance/data/plugin")["status"].asInt(), 404);
    ASSERT_TRUE(mPlugin->Init(6));
    EXPECT_EQ(Routes().size(), 4u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxchance_bet")), 1u);
    EXPECT_EQ(Send("GET", "/plugin/qxchance/data/plugin")["status"].asInt(), 200);
}

// The page's switch against its route: JSON true or false only, anything else refused naming it
// with nothing changed, a body that is no JSON object refused, and the switch kept by a restart.
TEST_F(ChancePlugin, TheSwitchTakesJsonTrueOrFalseOnly) {
    const auto data = [this] {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGet(t); },
                                 cZKHttpRequest::kMethodGet, "/plugin/qxchance/data/plugin")
            .json;
    };
    qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxchance/definition.json", "/plugin/qxchance/config/plugin",
                                    [this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, data);
    EXPECT_EQ(qxtest::CallRouteRaw([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); },
                                   "/plugin/qxchance/config/plugin", R"({"pluginEnabled":true})")
                  .json["result"].asString(),
              "Successful");
    mPlugin->Shutdown();
    mPlugin = new ZK_NEW(kMemSystem, "cQXChance") cQXChance();
    ASSERT_TRUE(mPlugin->Init(5));
    EXPECT_TRUE(data()["pluginEnabled"].asBool());
}

}  // namespace
