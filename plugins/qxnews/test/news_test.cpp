// The news plugin on real services: its table on a SQLite file (create, upgrade, the random
// pick with a scripted random()), the token as a chat command expands it, the shipped-articles
// import, and the admin routes as the web server hands them requests.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxtimer_fake.h"
#include "pluginconfig.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxnews.h"
#include "qxnews_article_model.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkeventhandler.h"
#include "zkkeys.h"

namespace {

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;

// random() answers the queued values in turn, then the last one again.
std::deque<int64> gRandom;
void ScriptedRandom(sqlite3_context* context, int, sqlite3_value**) {
    const int64 value = gRandom.empty() ? 0 : gRandom.front();
    if (gRandom.size() > 1) gRandom.pop_front();
    sqlite3_result_int64(context, value);
}

class NewsTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        qxtest::StartScriptBesideWebServer(mFw, mScript, static_cast<cIZKService*>(mHttpd.Get()));
        if (HasFatalFailure()) return;
        mApp = new ZK_NEW(kMemSystem, "cTimerApp") qxtest::cTimerApp();
        mFw->SetApplication(mApp.Get());
        StartPlugin();
    }
    void TearDown() override {
        StopPlugin();
        if (mFw != nullptr) mFw->SetApplication(nullptr);
        mApp = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        gRandom.clear();
        cPluginWebFixture::TearDown();
    }
    void StartPlugin() {
        mNews = new ZK_NEW(kMemMisc, "cQXNews") cQXNews();
        ASSERT_TRUE(mNews->Init(5));
    }
    void StopPlugin() {
        if (mNews.Get() != nullptr) mNews->Shutdown();
        mNews = nullptr;
    }
    void Switch(bool enabled, bool onlyLive) {
        mNews->GetConfig()->SetBool(kKey_pluginEnabled, enabled);
        mNews->GetConfig()->SetBool(cAssetKey::FromText("enableOnlyWhenStreaming"), onlyLive);
    }
    uint32 AddArticle(const std::string& text, bool enabled, const std::string& name = "") {
        cQXNews_Article a;
        a.mArticle.Set(text.c_str());
        a.mIsEnabled.Set(enabled);
        a.mName.Set(name.c_str());
        EXPECT_TRUE(a.Save()) << text;
        return a.mArticleId.Get();
    }
    // Articles "a1".."an", those listed enabled.
    void AddArticles(int n, const std::vector<int>& enabled) {
        for (int i = 1; i <= n; ++i)
            AddArticle("a" + std::to_string(i), std::find(enabled.begin(), enabled.end(), i) != enabled.end());
    }
    void ScriptRandom() {
        ASSERT_EQ(sqlite3_create_function(mDb->GetHandle(), "random", 0, SQLITE_UTF8, nullptr, &ScriptedRandom,
                                          nullptr, nullptr),
                  SQLITE_OK);
    }
    std::string News(const std::string& args) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(kKey_viewerid, 42);
        vars->SetString(kKey_viewername, "alice");
        cZKString out;
        mScript->Expand(out, cZKString(("$(qxnews_news" + (args.empty() ? "" : ", " + args) + ")").c_str()),
                        vars.Get());
        return out.GetString();
    }
    void StreamState(uint32 state) {
        tAutoRefCount<cStreamInfo> info(new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo());
        info->mState = state;
        mHandler->SendEvent(info.Get());
    }
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}) {
        cQXNews* news = mNews.Get();
        return qxtest::CallRoute(
            [news, method](cHttpTransaction* t) { return method == kGet ? news->OnHttpGet(t) : news->OnHttpPost(t); },
            method, path, body, query);
    }
    std::string Rows(const char* sql) { return Select(sql); }
    void WriteDefaults(const std::string& folder, const std::string& name, const std::string& text) {
        std::filesystem::create_directories(mRoot + "/htdocs/" + folder);
        std::ofstream(mRoot + "/htdocs/" + folder + "/" + name) << text;
    }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<qxtest::cTimerApp> mApp;
    tAutoRefCount<cQXNews> mNews;
};

// --- The table -----------------------------------------------------------------------------------

TEST_F(NewsTest, CreateTextIsExactAndASecondCreateRebuildsNothing) {
    EXPECT_EQ(std::string(cQXNews_Article::GetCreateText().GetString()),
              "CREATE TABLE if not exists qxnews_article/*ver0003*/( articleid INTEGER PRIMARY KEY, isenabled INTEGER "
              "NOT NULL , article VARCHAR (512) , name VARCHAR (64) COLLATE NOCASE)");
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxnews_article'"),
              "qxnews_article_name_IDX");
    AddArticle("kept", true, "k");
    ASSERT_TRUE(Exec("CREATE TABLE marker_after(x)"));
    EXPECT_TRUE(cQXNews_Article::CreateTable(mDb.Get()));
    // A rebuild would have given the table a new place in the schema after the marker.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='table' AND name IN "
                     "('qxnews_article','marker_after') ORDER BY rowid"),
              "qxnews_article|marker_after");
    EXPECT_EQ(Select("SELECT articleid||'/'||article||'/'||name AS v FROM qxnews_article"), "1/kept/k");
}

TEST_F(NewsTest, OlderTablesAreRebuiltKeepingTheirRows) {
    struct cCase {
        const char* mWhat;
        const char* mCreate;
        const char* mRows;
        const char* mExpect;
    };
    const std::vector<cCase> cases = {
        {"version 1: no name column, names NULL",
         "CREATE TABLE qxnews_article/*ver0001*/( articleid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL , "
         "article VARCHAR (512))",
         "INSERT INTO qxnews_article VALUES (3,1,'three'),(7,0,'seven'),(9,1,'nine')",
         "3/1/three/<null>|7/0/seven/<null>|9/1/nine/<null>"},
        {"untagged (version 2): names kept",
         "CREATE TABLE qxnews_article( articleid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL , article VARCHAR "
         "(512) , name VARCHAR (64))",
         "INSERT INTO qxnews_article VALUES (3,1,'three','t'),(7,0,'seven','s')", "3/1/three/t|7/0/seven/s"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Exec("DROP TABLE qxnews_article"));
        ASSERT_TRUE(Exec(c.mCreate));
        ASSERT_TRUE(Exec(c.mRows));
        EXPECT_TRUE(cQXNews_Article::CreateTable(mDb.Get()));
        EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxnews_article'").find("/*ver0003*/"),
                  std::string::npos);
        EXPECT_EQ(Select("SELECT articleid||'/'||isenabled||'/'||article||'/'||ifnull(name,'<null>') AS v FROM "
                         "qxnews_article ORDER BY articleid"),
                  c.mExpect);
    }
}

TEST_F(NewsTest, RecordsSelectSaveAndRefuseOverLongTexts) {
    cQXNews_Article a;
    EXPECT_FALSE(a.SelectById(0));
    EXPECT_FALSE(a.SelectByName(cZKString("")));
    const uint32 id = AddArticle("Hello", false, "Breaking");
    ASSERT_TRUE(a.SelectByName(cZKString("bReAkInG")));
    EXPECT_EQ(a.mArticleId.Get(), id);
    // Saved twice: inserted once, then the same row updated.
    cQXNews_Article fresh;
    fresh.mArticle.Set("first");
    ASSERT_TRUE(fresh.Save());
    fresh.mArticle.Set("second");
    ASSERT_TRUE(fresh.Save());
    EXPECT_EQ(Select("SELECT article AS v FROM qxnews_article ORDER BY articleid"), "Hello|second");
    // 512 bytes are kept whole; 513 are refused, nothing stored.
    cQXNews_Article edge;
    edge.mArticle.Set(std::string(512, 'x').c_str());
    EXPECT_TRUE(edge.Save());
    cQXNews_Article over;
    over.mArticle.Set(std::string(513, 'y').c_str());
    EXPECT_FALSE(over.Save());
    cQXNews_Article longName;
    longName.mArticle.Set("z");
    longName.mName.Set(std::string(65, 'n').c_str());
    EXPECT_FALSE(longName.Save());
    EXPECT_EQ(Select("SELECT length(article) AS v FROM qxnews_article ORDER BY articleid"), "5|6|512");
    EXPECT_FALSE(cQXNews_Article::Delete(0));
    EXPECT_TRUE(cQXNews_Article::Delete(99));
}

TEST_F(NewsTest, RandomPickTakesTheFirstEnabledArticleAtOrAboveTheThreshold) {
    ScriptRandom();
    // Articles 1 and 10 enabled, 2 to 9 disabled: threshold t = random() % 10 + 1.
    AddArticles(10, {1, 10});
    for (int t = 1; t <= 10; ++t) {
        gRandom = {t - 1};
        cQXNews_Article a;
        ASSERT_TRUE(a.SelectRandom()) << t;
        EXPECT_EQ(a.mArticleId.Get(), t == 1 ? 1u : 10u) << t;
    }
    // Only article 1 enabled and every draw above it: the first enabled article all the same.
    ASSERT_TRUE(Exec("UPDATE qxnews_article SET isenabled=0 WHERE articleid=10"));
    gRandom = {4};
    cQXNews_Article one;
    ASSERT_TRUE(one.SelectRandom());
    EXPECT_EQ(one.mArticleId.Get(), 1u);
    // None enabled.
    ASSERT_TRUE(Exec("UPDATE qxnews_article SET isenabled=0"));
    cQXNews_Article none;
    EXPECT_FALSE(none.SelectRandom());
    Switch(true, false);
    EXPECT_EQ(News(""), "");
}

TEST_F(NewsTest, GridCountsTheFilteredRowsOnEveryPage) {
    for (int i = 1; i <= 12; ++i) AddArticle("text " + std::to_string(i), i % 2 == 0, i <= 5 ? "early" : "late");
    const std::string filter = R"({"groupOp":"AND","rules":[{"field":"name","op":"cn","data":"late"}]})";
    for (const char* page : {"1", "2"}) {
        SCOPED_TRACE(page);
        const qxtest::cRouteReply r = Call(kGet, "/plugin/qxnews/data/articles", "",
                                           {{"page", page}, {"rows", "5"}, {"_search", "true"}, {"filters", filter},
                                            {"sidx", "articleid"}, {"sord", "asc"}});
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.json["records"].asUInt(), 7u) << r.body;
        EXPECT_EQ(r.json["total"].asDouble(), 2.0);
        EXPECT_EQ(r.json["page"].asUInt(), std::string(page) == "1" ? 1u : 2u);
        EXPECT_EQ(r.json["rows"].size(), std::string(page) == "1" ? 5u : 2u);
    }
    const qxtest::cRouteReply first = Call(kGet, "/plugin/qxnews/data/articles", "", {{"rows", "3"}});
    EXPECT_EQ(first.json["records"].asUInt(), 12u);
    const Json::Value& row = first.json["rows"][1];
    EXPECT_EQ(row["id"].asUInt(), 2u);
    EXPECT_EQ(row["cell"][0].asString(), "&#x2714;");
    EXPECT_EQ(row["cell"][1].asUInt(), 2u);
    EXPECT_EQ(row["cell"][2].asString(), "early");
    EXPECT_EQ(row["cell"][3].asString(), "text 2");
    EXPECT_EQ(Call(kGet, "/plugin/qxnews/data/articles", "", {{"sidx", "name;DROP"}}).status, 400);
}

// --- The token -----------------------------------------------------------------------------------

TEST_F(NewsTest, TheTokenFindsByIdThenNameElseRandomAndOnlyWhileSwitchedOnAndLive) {
    AddArticle("one", true, "first");
    AddArticle("two", true, "second");
    AddArticle("three", false, "breaking");
    Switch(true, false);
    struct cCase {
        const char* mArgs;
        std::vector<std::string> mAnyOf;
    };
    const std::vector<cCase> cases = {
        {"3", {"three"}},           {"BREAKING", {"three"}}, {"second", {"two"}},
        {"", {"one", "two"}},       {"nosuch", {"one", "two"}}, {"99", {"one", "two"}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mArgs);
        const std::string got = News(c.mArgs);
        EXPECT_NE(std::find(c.mAnyOf.begin(), c.mAnyOf.end(), got), c.mAnyOf.end()) << got;
    }
    // Off means off.
    Switch(false, false);
    EXPECT_EQ(News("1"), "");
    // Live only: nothing until the stream is live, nothing again after it stopped.
    Switch(true, true);
    EXPECT_EQ(News("1"), "");
    StreamState(kStreamOnline);
    EXPECT_TRUE(mNews->IsStreaming());
    EXPECT_EQ(News("1"), "one");
    StreamState(kStreamStarting);
    EXPECT_EQ(News("1"), "");
    StreamState(kStreamOnline);
    EXPECT_EQ(News("1"), "one");
    StreamState(kStreamOffline);
    EXPECT_EQ(News("1"), "");
    // Live, but switched off.
    StreamState(kStreamOnline);
    Switch(false, true);
    EXPECT_EQ(News("1"), "");
    EXPECT_EQ(mNews->OnTokenNews(cZKString("qxnews_news"), nullptr).Length(), 0u);
}

// --- The shipped articles ------------------------------------------------------------------------

TEST_F(NewsTest, TheShippedArticlesAreImportedOnceAndABrokenFileIsTriedAgain) {
    const auto loaded = [this] { return mNews->GetConfig()->GetBool(cAssetKey::FromText("loadedDefaultNews"), true); };
    // A file elsewhere with the name in it is nobody's default.
    WriteDefaults("media", "x_default_news.json", R"({"news":[{"isenabled":true,"article":"stray"}]})");
    StopPlugin();
    StartPlugin();
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxnews_article"), "0");
    EXPECT_FALSE(loaded());

    struct cBroken {
        const char* mWhat;
        std::string mText;
    };
    const std::vector<cBroken> broken = {
        {"not JSON", "{\"news\": [ {"},
        {"root not an object", "[1, 2]"},
        {"news not an array", "{\"news\": {\"article\": \"x\"}}"},
        {"an element not an object", "{\"news\": [{\"isenabled\": true, \"article\": \"ok\"}, 7]}"},
        {"an article too long", ("{\"news\": [{\"article\": \"ok\"}, {\"article\": \"" + std::string(513, 'x') +
                                 "\"}]}")},
    };
    for (const cBroken& b : broken) {
        SCOPED_TRACE(b.mWhat);
        WriteDefaults("plugin/qxnews", "default_news.json", b.mText);
        StopPlugin();
        StartPlugin();
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxnews_article"), "0");
        EXPECT_FALSE(loaded());
    }

    WriteDefaults("plugin/qxnews", "default_news.json", R"(// shipped articles
{
  /* two of one name */
  "news": [
    {"isenabled": true, "name": "dup", "article": "one%2Bone+is+two"},
    {"isenabled": false, "name": "dup", "article": "second", "other": 1}
  ]
})");
    StopPlugin();
    StartPlugin();
    EXPECT_TRUE(loaded());
    EXPECT_EQ(Select("SELECT articleid||'/'||isenabled||'/'||name||'/'||article AS v FROM qxnews_article ORDER BY articleid"),
              "1/1/dup/one+one is two|2/0/dup/second");
    StopPlugin();
    StartPlugin();
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxnews_article"), "2") << "a second start adds none";
}

// --- The routes ----------------------------------------------------------------------------------

TEST_F(NewsTest, RoutesAnswerAddUpdateDeleteAndRefuseBadBodies) {
    const uint32 id = AddArticle("stored", true, "s");
    EXPECT_EQ(Call(kGet, "/plugin/qxnews/data/articles").json["rows"].size(), 1u) << "the list, not one article";
    for (const char* q : {"0", "99", "x"})
        EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), Call(kGet, "/plugin/qxnews/data/article", "", {{"id", q}}).json),
                  "{\n\t\"id\" : -1\n}") << q;
    const Json::Value one = Call(kGet, "/plugin/qxnews/data/article", "", {{"id", std::to_string(id)}}).json;
    EXPECT_EQ(one["article"].asString(), "stored");
    EXPECT_TRUE(one["isenabled"].asBool());
    EXPECT_EQ(one["name"].asString(), "s");

    struct cSave {
        std::string mBody;
        const char* mTitle;
        bool mOk;
        const char* mRows;  // every row afterwards: id/enabled/article
    };
    const std::string big(513, 'b');
    const std::vector<cSave> saves = {
        {R"({"id":-1,"isenabled":true,"article":"added","name":"a"})", "Add Article", true, "1/1/stored|2/1/added"},
        {R"({"isenabled":false,"article":"no id"})", "Update Article", true, "1/1/stored|2/1/added|3/0/no id"},
        {R"({"id":0,"article":"zero"})", "Update Article", true, "1/1/stored|2/1/added|3/0/no id|4/0/zero"},
        {R"({"id":77,"article":"unknown"})", "Update Article", true,
         "1/1/stored|2/1/added|3/0/no id|4/0/zero|5/0/unknown"},
        {R"({"id":2,"isenabled":false,"article":"changed"})", "Update Article", true,
         "1/1/stored|2/0/changed|3/0/no id|4/0/zero|5/0/unknown"},
        {"not json", "Update Article", false, "1/1/stored|2/0/changed|3/0/no id|4/0/zero|5/0/unknown"},
        {R"({"id":-1,"article":")" + big + R"("})", "Add Article", false,
         "1/1/stored|2/0/changed|3/0/no id|4/0/zero|5/0/unknown"},
    };
    for (const cSave& s : saves) {
        SCOPED_TRACE(s.mBody.substr(0, 60));
        const Json::Value r = Call(kPost, "/plugin/qxnews/config/article", s.mBody).json;
        EXPECT_EQ(r["title"].asString(), s.mTitle);
        EXPECT_EQ(r["result"].asString(), s.mOk ? "Successful" : "Failed");
        EXPECT_EQ(Select("SELECT articleid||'/'||isenabled||'/'||article AS v FROM qxnews_article ORDER BY articleid"),
                  s.mRows);
    }

    const auto del = [this](const std::string& idText) {
        return Call(kPost, "/plugin/qxnews/delete/article", "", {{"id", idText}}).json["result"].asString();
    };
    EXPECT_EQ(del("0"), "Failed");
    EXPECT_EQ(del("99"), "Successful");
    EXPECT_EQ(del("5"), "Successful");
    EXPECT_EQ(Call(kPost, "/plugin/qxnews/delete/article", R"({"id":4})").json["result"].asString(), "Successful");
    EXPECT_EQ(Call(kPost, "/plugin/qxnews/delete/article", "nope").json["result"].asString(), "Failed");
    EXPECT_EQ(Select("SELECT articleid AS v FROM qxnews_article ORDER BY articleid"), "1|2|3");
    EXPECT_FALSE(Call(kGet, "/plugin/qxnews/delete/article", "", {{"id", "1"}}).answered) << "no delete by GET";

    // The settings: a body that is no JSON switches nothing.
    EXPECT_EQ(Call(kPost, "/plugin/qxnews/config/plugin", R"({"pluginEnabled":true,"enableOnlyWhenStreaming":true})")
                  .json["result"].asString(), "Successful");
    EXPECT_EQ(Call(kPost, "/plugin/qxnews/config/plugin", "{").json["result"].asString(), "Failed");
    Json::Value status;
    mNews->GetStatus(status);
    EXPECT_TRUE(status["enabled"].asBool());
    EXPECT_TRUE(status["enableOnlyWhenStreaming"].asBool());
}

TEST_F(NewsTest, TheSettingsShowTheNewsTimerMadeOnceInTheTimerPlugin) {
    EXPECT_EQ(Call(kGet, "/plugin/qxnews/data/plugin").json["timerId"].asInt(), -1) << "no timer plugin";
    mApp->mTimer = new ZK_NEW(kMemMisc, "cFakeTimer") qxtest::cFakeTimer();
    int32 other = 0;
    mApp->mTimer->GetTimerId(other, cZKString("other"), true);
    const Json::Value first = Call(kGet, "/plugin/qxnews/data/plugin").json;
    EXPECT_FALSE(first["pluginEnabled"].asBool());
    EXPECT_FALSE(first["enableOnlyWhenStreaming"].asBool());
    ASSERT_EQ(mApp->mTimer->mTimers.size(), 2u);
    EXPECT_EQ(mApp->mTimer->mTimers[1].mName, "qxnews timer");
    EXPECT_EQ(mApp->mTimer->mTimers[1].mType, 3u);
    EXPECT_EQ(mApp->mTimer->mTimers[1].mPeriod, 300u);
    EXPECT_EQ(first["timerId"].asInt(), 71);
    EXPECT_EQ(Call(kGet, "/plugin/qxnews/data/plugin").json["timerId"].asInt(), 71);
    EXPECT_EQ(mApp->mTimer->mTimers.size(), 2u);
}

TEST_F(NewsTest, ShutdownLeavesNoTokenRouteOrSubscription) {
    Switch(true, false);
    AddArticle("one", true);
    EXPECT_EQ(News("1"), "one");
    mNews->Shutdown();
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxnews_news")), 0u);
    int routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += std::string(url.GetString()).find("qxnews") != std::string::npos; });
    EXPECT_EQ(routes, 0);
    StreamState(kStreamOnline);
    EXPECT_FALSE(mNews->IsStreaming()) << "the subscription is gone";
    EXPECT_EQ(mHandler->RemoveHandlersByOwner(mNews.Get()), 0u);
}

// The article form and the settings against their page: every field posted alone, inside and
// outside the limits the page states, is refused naming it with nothing changed or stored exactly
// as posted; bodies that are no form change nothing.
class NewsForm : public NewsTest {
protected:
    qxtest::cFormRoute Route(const std::string& route, const char* title) {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mNews->OnHttpPost(t); };
        r.path = "/plugin/qxnews/" + route;
        r.title = title;
        r.restart = [this] {
            StopPlugin();
            StartPlugin();
        };
        return r;
    }
    Json::Value Shown(const std::string& route, const std::map<std::string, std::string>& query = {}) {
        return Call(kGet, "/plugin/qxnews/" + route, "", query).json;
    }
};

TEST_F(NewsForm, EveryFieldOfTheArticleFormIsRefusedNamingItOrStoredAsPosted) {
    const Json::Value added =
        Call(kPost, "/plugin/qxnews/config/article", R"({"id":-1,"isenabled":true,"article":"probe","name":"p"})").json;
    ASSERT_EQ(added["title"].asString(), "Add Article");
    ASSERT_EQ(added["result"].asString(), "Successful");
    const std::string id = Select("SELECT max(articleid) AS v FROM qxnews_article");
    qxtest::cFormRoute route = Route("config/article", "Update Article");
    route.with["id"] = std::stoi(id);
    route.shown = [this, id] { return Shown("data/article", {{"id", id}}); };
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxnews"), "article"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(NewsForm, TheSettingsTakeJsonTrueOrFalseOnly) {
    qxtest::cFormRoute route = Route("config/plugin", "Update News Plugin Setup");
    route.shown = [this] { return Shown("data/plugin"); };
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxnews"), "plugin"), route);
    qxtest::ProbeBodies(route);
}

// A post changes only what it names; an id that no article has adds one, as -1 does; the news
// timer's id is shown, never set.
TEST_F(NewsForm, AnArticleIsChangedOnlyByWhatThePostNames) {
    AddArticle("first", false, "one");
    const struct {
        const char* route;
        const char* body;
        const char* title;
        const char* message;  // "" for a success
        const char* rows;     // id/enabled/name/article of every article afterwards
    } cases[] = {
        {"config/article", R"({"id":1,"isenabled":true})", "Update Article", "", "1/1/one/first"},
        {"config/article", R"({"id":"1","article":"changed"})", "Update Article", "", "1/1/one/changed"},
        {"config/article", R"({"id":1,"name":1})", "Update Article", "name must be a text", "1/1/one/changed"},
        {"config/article", R"({"id":1,"isenabled":"false"})", "Update Article", "isenabled must be true or false",
         "1/1/one/changed"},
        {"config/article", R"({"id":1.5,"name":"x"})", "Update Article", "id must be a whole number",
         "1/1/one/changed"},
        {"config/article", R"({"id":-1,"name":"two"})", "Add Article", "", "1/1/one/changed|2/0/two/"},
        {"config/article", R"({"id":4294967295,"article":"three"})", "Add Article", "",
         "1/1/one/changed|2/0/two/|3/0//three"},
        {"config/article", R"({"id":77,"article":"unknown id"})", "Update Article", "",
         "1/1/one/changed|2/0/two/|3/0//three|4/0//unknown id"},
        {"config/plugin", R"({"timerId":5})", "Update News Plugin Setup",
         "timerId is the timer plugin's id of the news timer and is not set here",
         "1/1/one/changed|2/0/two/|3/0//three|4/0//unknown id"},
        {"config/plugin", R"({"timerId":-1,"pluginEnabled":true})", "Update News Plugin Setup", "",
         "1/1/one/changed|2/0/two/|3/0//three|4/0//unknown id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const qxtest::cRouteReply reply = Call(kPost, std::string("/plugin/qxnews/") + c.route, c.body);
        EXPECT_EQ(reply.json["title"].asString(), c.title);
        if (*c.message == 0) {
            EXPECT_EQ(reply.json["result"].asString(), "Successful") << reply.body;
        } else {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.json["message"].asString(), c.message);
        }
        EXPECT_EQ(Select("SELECT articleid||'/'||isenabled||'/'||name||'/'||article AS v FROM qxnews_article "
                         "ORDER BY articleid"),
                  c.rows);
    }
    EXPECT_TRUE(mNews->IsEnabled());
}

}  // namespace
