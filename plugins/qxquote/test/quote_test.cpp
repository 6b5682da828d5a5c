// The quote plugin on real services: its table on a SQLite file (create, upgrade, save and the
// random picks), the two tokens as chat commands expand them, and the admin routes as the web
// server hands them requests.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxquote.h"
#include "qxquote_model.h"
#include "qxviewer_model.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkkeys.h"

namespace {

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;

class QuoteTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        if (HasFatalFailure()) return;
        qxtest::StartScriptBesideWebServer(mFw, mScript, static_cast<cIZKService*>(mHttpd.Get()));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(Exec("INSERT INTO qxviewer (qxviewerid, nick, token) VALUES (42, 'alice', 't')"));
        mQuote = new ZK_NEW(kMemMisc, "cQXQuote") cQXQuote();
        ASSERT_TRUE(mQuote->Init(5));
        mQuote->GetConfig()->SetBool(kKey_pluginEnabled, true);
    }
    void TearDown() override {
        if (mQuote.Get() != nullptr) mQuote->Shutdown();
        mQuote = nullptr;
        if (mScript.Get() != nullptr) mScript->Shutdown();
        cPluginWebFixture::TearDown();
    }
    // The script as a chat command of viewer 42 ("alice") expands it.
    std::string Expand(const std::string& script) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(kKey_viewerid, 42);
        vars->SetString(kKey_viewername, "alice");
        cZKString out;
        mScript->Expand(out, cZKString(script.c_str()), vars.Get());
        return out.GetString();
    }
    uint32 AddQuote(const std::string& text, bool enabled) {
        cQXQuote_Quote q;
        q.mQuote.Set(text.c_str());
        q.mIsEnabled.Set(enabled);
        EXPECT_TRUE(q.Save()) << text;
        return q.mQuoteId.Get();
    }
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}) {
        cQXQuote* quote = mQuote.Get();
        return qxtest::CallRoute([quote](cHttpTransaction* t) { return quote->OnHttp(t); }, method, path, body, query);
    }
    std::string Rows() {
        return Select("SELECT quoteid||'/'||isenabled||'/'||quote||'/'||addedbyviewerid AS v FROM qxquote_quote "
                      "ORDER BY quoteid");
    }
    static std::string Text(const Json::Value& v) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, v);
    }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXQuote> mQuote;
};

TEST_F(QuoteTest, CreateTextIsExactAndOlderTablesAreRebuiltWithEveryColumn) {
    const std::string create =
        "CREATE TABLE if not exists qxquote_quote/*ver0002*/( quoteid INTEGER PRIMARY KEY,isenabled INTEGER NOT NULL"
        ",quote VARCHAR (512),lastseents DATETIME,seencount INTEGER,addedbyviewerid INTEGER,addedts DATETIME)";
    EXPECT_EQ(std::string(cQXQuote_Quote::GetCreateText().GetString()), create);
    AddQuote("kept", true);
    ASSERT_TRUE(Exec("CREATE TABLE marker_after(x)"));
    EXPECT_TRUE(cQXQuote_Quote::CreateTable(mDb.Get()));
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='table' AND name IN "
                     "('qxquote_quote','marker_after') ORDER BY rowid"),
              "qxquote_quote|marker_after")
        << "a current table is not rebuilt";

    for (const char* tag : {"", "/*ver0001*/"}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(Exec("DROP TABLE qxquote_quote"));
        ASSERT_TRUE(Exec(std::string("CREATE TABLE qxquote_quote") + tag +
                         "( quoteid INTEGER PRIMARY KEY,isenabled INTEGER NOT NULL,quote VARCHAR (255),lastseents "
                         "DATETIME,seencount INTEGER,addedbyviewerid INTEGER,addedts DATETIME)"));
        ASSERT_TRUE(Exec("INSERT INTO qxquote_quote VALUES (5,1,'old','2020-01-02 03:04:05',7,42,'2019-01-01 00:00:00')"));
        EXPECT_TRUE(cQXQuote_Quote::CreateTable(mDb.Get()));
        EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxquote_quote'").find("/*ver0002*/"),
                  std::string::npos);
        EXPECT_EQ(Select("SELECT quoteid||'/'||isenabled||'/'||quote||'/'||lastseents||'/'||seencount||'/'||"
                         "addedbyviewerid||'/'||addedts AS v FROM qxquote_quote"),
                  "5/1/old/2020-01-02 03:04:05/7/42/2019-01-01 00:00:00");
    }
}

TEST_F(QuoteTest, RecordsSaveKeepWhoAddedAndPickAtRandom) {
    cQXQuote_Quote q;
    EXPECT_FALSE(q.SelectById(0));
    EXPECT_FALSE(q.SelectRandom());
    EXPECT_FALSE(q.SelectAll([] { ADD_FAILURE() << "no row"; }));
    EXPECT_FALSE(cQXQuote_Quote::DeleteById(0));
    EXPECT_TRUE(cQXQuote_Quote::DeleteById(9));
    q.mQuote.Set("first");
    q.mAddedByViewerId.Set(42u);
    ASSERT_TRUE(q.Save());
    const uint32 id = q.mQuoteId.Get();
    ASSERT_TRUE(Exec("UPDATE qxquote_quote SET addedts='2020-01-01 00:00:00', seencount=3 WHERE quoteid=1"));
    cQXQuote_Quote again;
    ASSERT_TRUE(again.SelectById(id));
    again.mQuote.Set("changed");
    again.mAddedByViewerId.Set(7u);
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(Select("SELECT quote||'/'||addedbyviewerid||'/'||addedts||'/'||seencount AS v FROM qxquote_quote"),
              "changed/42/2020-01-01 00:00:00/3")
        << "the update keeps who added it and when";
    cQXQuote_Quote edge, over;
    edge.mQuote.Set(std::string(512, 'e').c_str());
    EXPECT_TRUE(edge.Save());
    over.mQuote.Set(std::string(513, 'o').c_str());
    EXPECT_FALSE(over.Save());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxquote_quote"), "2");

    // The record's draw is among all quotes; the token's among the enabled ones.
    ASSERT_TRUE(Exec("UPDATE qxquote_quote SET isenabled = (quoteid = 1)"));
    int first = 0;
    for (int i = 0; i < 200; ++i) {
        cQXQuote_Quote r;
        ASSERT_TRUE(r.SelectRandom());
        first += r.mQuoteId.Get() == 1;
        cQXQuote_Quote e;
        ASSERT_TRUE(e.SelectRandomEnabled());
        EXPECT_EQ(e.mQuoteId.Get(), 1u);
    }
    EXPECT_GT(first, 40);
    EXPECT_LT(first, 160);
}

TEST_F(QuoteTest, TokensAddAndShowQuotesAsValues) {
    EXPECT_EQ(Expand("$(qxquote_add, 1, a short text)"), "/me alice added  new quote");
    EXPECT_EQ(Select("SELECT quote||'/'||isenabled||'/'||addedbyviewerid||'/'||seencount||'/'||"
                     "(abs(strftime('%s','now') - strftime('%s', lastseents)) < 120)||'/'||"
                     "(abs(strftime('%s','now') - strftime('%s', addedts)) < 120) AS v FROM qxquote_quote"),
              "a short text/1/42/0/1/1");
    EXPECT_EQ(Expand("$(qxquote_add, 0, x, y)"), "/me alice added  new quote");
    EXPECT_EQ(Rows(), "1/1/a short text/42|2/0/x/42") << "arguments split at commas";
    EXPECT_EQ(Expand("$(qxquote_add, 1, " + std::string(513, 'q') + ")"), "qxquote_add: quote not saved.");
    EXPECT_EQ(Expand("$(qxquote_add, 1, )"), "qxquote_add: quote not saved.");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxquote_quote"), "2");

    EXPECT_EQ(Expand("$(qxquote, 1)"), "a short text");
    EXPECT_EQ(Expand("$(qxquote, 2)"), "Nothing interesting...anon") << "disabled";
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Expand("$(qxquote)"), "a short text") << i;
    EXPECT_EQ(Expand("$(qxquote, 99)"), "a short text");
    // A stored script comes back as text.
    ASSERT_TRUE(Exec("INSERT INTO qxquote_quote (quoteid, isenabled, quote) VALUES (3, 1, '$(qxqueue_pop)')"));
    EXPECT_EQ(Expand("$(qxquote, 3)"), "$(qxqueue_pop)");
    ASSERT_TRUE(Exec("UPDATE qxquote_quote SET isenabled=0"));
    EXPECT_EQ(Expand("$(qxquote)"), "Nothing interesting...anon") << "none enabled";

    // Off means off.
    mQuote->GetConfig()->SetBool(kKey_pluginEnabled, false);
    EXPECT_EQ(Expand("$(qxquote, 1)"), "");
    EXPECT_EQ(Expand("$(qxquote_add, 1, off)"), "");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxquote_quote"), "3");
    EXPECT_EQ(mQuote->OnTokenQuote(cZKString("qxquote"), nullptr).Length(), 0u);
    EXPECT_EQ(mQuote->OnTokenAdd(cZKString("qxquote_add"), nullptr).Length(), 0u);
}

TEST_F(QuoteTest, RoutesListAddUpdateDeleteAndRefuseBadBodies) {
    EXPECT_EQ(Text(Call(kGet, "/plugin/qxquote/data/quotes").json), "[]");
    Expand("$(qxquote_add, 1, from chat)");
    AddQuote("from the page", false);
    cQXQuote_Quote gone;
    gone.mQuote.Set("by a removed viewer");
    gone.mAddedByViewerId.Set(9u);
    ASSERT_TRUE(gone.Save());
    const Json::Value list = Call(kGet, "/plugin/qxquote/data/quotes").json;
    ASSERT_EQ(list.size(), 3u) << "the list, not one quote";
    EXPECT_EQ(list[0]["addedbyviewername"].asString(), "alice");
    EXPECT_EQ(list[1]["addedbyviewername"].asString(), "unknown");
    EXPECT_EQ(list[2]["addedbyviewername"].asString(), "unknown");
    EXPECT_EQ(list[0]["quote"].asString(), "from chat");
    EXPECT_EQ(list[0]["addedbyviewerid"].asUInt(), 42u);
    for (const char* member : {"id", "isenabled", "lastseents", "seencount", "addedts"})
        EXPECT_TRUE(list[0].isMember(member)) << member;
    for (const char* q : {"0", "99"})
        EXPECT_EQ(Text(Call(kGet, "/plugin/qxquote/data/quote", "", {{"id", q}}).json), "{}") << q;
    EXPECT_EQ(Call(kGet, "/plugin/qxquote/data/quote", "", {{"id", "2"}}).json["quote"].asString(), "from the page");

    struct cSave {
        std::string mBody;
        const char* mTitle;
        bool mOk;
        std::string mRows;  // every row afterwards: id/enabled/quote/added by
    };
    const std::string b = "1/1/from chat/42|2/0/from the page/0|3/0/by a removed viewer/9";
    const std::string e = "1/0/edited/42|2/0/from the page/0|3/0/by a removed viewer/9";
    const std::string added = "|4/1/added/0|5/0/no id/0|6/0/zero/0";
    const std::vector<cSave> saves = {
        {R"({"id":-1,"isenabled":true,"quote":"added"})", "Add Quote", true, b + "|4/1/added/0"},
        {R"({"quote":"no id"})", "Update Quote", true, b + "|4/1/added/0|5/0/no id/0"},
        {R"({"id":0,"quote":"zero"})", "Update Quote", true, b + added},
        {R"({"id":1,"isenabled":false,"quote":"edited"})", "Update Quote", true, e + added},
        // An update changes what it names and keeps the rest.
        {R"({"id":1})", "Update Quote", true, e + added},
        {R"({"id":1,"isenabled":true})", "Update Quote", true, "1/1/edited/42" + e.substr(e.find('|')) + added},
        {R"({"id":1,"isenabled":false})", "Update Quote", true, e + added},
        {"[not json", "Update Quote", false, e + added},
        // Refused before anything is read: the route's own title, nothing stored.
        {R"({"id":-1,"quote":")" + std::string(513, 'b') + R"("})", "Update Quote", false, e + added},
        {R"({"id":-1,"quote":["x"]})", "Update Quote", false, e + added},
        {"[]", "Update Quote", false, e + added},
    };
    for (const cSave& s : saves) {
        SCOPED_TRACE(s.mBody.substr(0, 60));
        const Json::Value r = Call(kPost, "/plugin/qxquote/config/quote", s.mBody).json;
        EXPECT_EQ(r["title"].asString(), s.mTitle);
        EXPECT_EQ(r["result"].asString(), s.mOk ? "Successful" : "Failed");
        EXPECT_EQ(Rows(), s.mRows);
    }

    const auto del = [this](const std::string& id) {
        return Call(kPost, "/plugin/qxquote/delete/quote", "", {{"id", id}}).json["result"].asString();
    };
    EXPECT_EQ(del("0"), "Failed");
    EXPECT_EQ(del("99"), "Successful");
    EXPECT_EQ(del("6"), "Successful");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxquote_quote WHERE quoteid=6"), "0");
    EXPECT_FALSE(Call(kGet, "/plugin/qxquote/delete/quote", "", {{"id", "5"}}).answered) << "no delete by GET";
    EXPECT_FALSE(Call(kPost, "/plugin/qxquote/data/quotes").answered);
    EXPECT_FALSE(Call(cZKHttpRequest::kMethodPut, "/plugin/qxquote/config/quote", "{}").answered);

    EXPECT_EQ(Call(kPost, "/plugin/qxquote/config/plugin", R"({"pluginEnabled":true,"other":1})").json["result"].asString(),
              "Successful");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxconfig WHERE name='qxquote' AND (data LIKE '%other%' OR data NOT LIKE '%pluginEnabled%')"), "0");
    EXPECT_TRUE(Call(kGet, "/plugin/qxquote/data/plugin").json["pluginEnabled"].asBool());
    EXPECT_EQ(Call(kPost, "/plugin/qxquote/config/plugin", "nope").json["result"].asString(), "Failed");
    EXPECT_TRUE(Call(kGet, "/plugin/qxquote/data/plugin").json["pluginEnabled"].asBool()) << "nothing switched";
}

TEST_F(QuoteTest, AfterShutdownNoTokenExpandsAndNoRouteAnswers) {
    AddQuote("kept", true);
    EXPECT_EQ(Expand("$(qxquote, 1)"), "kept");
    mQuote->Shutdown();
    for (const char* name : {"qxquote", "qxquote_add"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(name)), 0u) << name;
    EXPECT_NE(Expand("$(qxquote, 1)"), "kept");
    int routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += std::string(url.GetString()).find("qxquote") != std::string::npos; });
    EXPECT_EQ(routes, 0);
}

}  // namespace
