// The loyalty web handlers called with requests as the web server hands them over, on a real
// SQLite file: the answers of each route, method checks, grids and forms.
#include <json/json.h>

#include <sstream>
#include <string>

#include "loyalty_plugin_test_support.h"
#include "config_model.h"
#include "qxloyalty.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_grant_model.h"
#include "vqhttptransaction.h"

namespace {

class LoyaltyWeb : public loyaltytest::PluginTest {
protected:
    typedef uint32 (cQXLoyalty::*tHandler)(cHttpTransaction*);
    // Sends one request to `handler`; the parsed answer, or null when it did not answer.
    Json::Value Call(tHandler handler, uint32 method, const std::string& path, const std::string& body = "",
                     const std::string& query = "") {
        tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemMisc, "cHttpTransaction") cHttpTransaction());
        t->mRequest.mMethod = method;
        t->mRequest.mUrl = cZKString(path.c_str());
        t->mRequest.mBody = cZKString(body.c_str());
        std::istringstream fields(query);
        std::string pair;
        while (std::getline(fields, pair, '&')) {
            const size_t eq = pair.find('=');
            t->mRequest.mQuery.SetString(cAssetKey::FromText(pair.substr(0, eq).c_str()), pair.substr(eq + 1).c_str());
        }
        if ((mPlugin.Get()->*handler)(t.Get()) == 0) return Json::Value();
        Json::CharReaderBuilder reader;
        std::string errors;
        std::istringstream text(t->mResponseBody.GetString());
        Json::Value parsed;
        EXPECT_TRUE(Json::parseFromStream(reader, text, &parsed, &errors)) << t->mResponseBody.GetString();
        return parsed;
    }
    static constexpr uint32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr uint32 kPost = cZKHttpRequest::kMethodPost;
};

TEST_F(LoyaltyWeb, EachRouteAnswersItsMethodOnly) {
    struct cRoute {
        tHandler mHandler;
        uint32 mMethod;
        const char* mPath;
        const char* mTitle;  // "" for answers without a title
    };
    const cRoute routes[] = {
        {&cQXLoyalty::OnHttpPlugin, kGet, "/plugin/qxloyalty/data/plugin", ""},
        {&cQXLoyalty::OnHttpPlugin, kPost, "/plugin/qxloyalty/config/plugin", "Update Loyalty Plugin Setup"},
        {&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/data/currency", ""},
        {&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/config/currency", "Update Currency"},
        {&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/delete/currency", "Delete Loyalty Currency"},
        {&cQXLoyalty::OnHttpGrant, kGet, "/plugin/qxloyalty/data/grant", ""},
        {&cQXLoyalty::OnHttpGrant, kPost, "/plugin/qxloyalty/config/grant", "Update Grant"},
        {&cQXLoyalty::OnHttpGrant, kPost, "/plugin/qxloyalty/delete/grant", "Delete Loyalty Grant"},
        {&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/data/currencies", ""},
        {&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/data/grants", ""},
        {&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/options/currencies", ""},
        {&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/options/granttypes", ""},
        {&cQXLoyalty::OnHttpExchange, kGet, "/plugin/qxloyalty/data/exchanges", ""},
    };
    for (const cRoute& r : routes) {
        SCOPED_TRACE(r.mPath);
        const Json::Value answer = Call(r.mHandler, r.mMethod, r.mPath, "{\"id\": 77}", "id=77");
        EXPECT_FALSE(answer.isNull());
        if (r.mTitle[0] != 0) {
            EXPECT_EQ(answer["title"].asString(), r.mTitle);
        }
        // The other method is not taken (a delete by GET changes nothing).
        EXPECT_TRUE(Call(r.mHandler, r.mMethod == kGet ? kPost : kGet, r.mPath, "{}", "id=1").isNull());
    }
    EXPECT_TRUE(Call(&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/delete/currency", "", "id=" +
                     std::to_string(mPoints)).isNull());
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxloyalty_currency"), "1");
    // The single exchange routes are recognised and not answered.
    EXPECT_TRUE(Call(&cQXLoyalty::OnHttpExchange, kGet, "/plugin/qxloyalty/data/exchange", "", "id=1").isNull());
    EXPECT_TRUE(Call(&cQXLoyalty::OnHttpExchange, kPost, "/plugin/qxloyalty/config/exchange", "{}").isNull());
    EXPECT_TRUE(Call(&cQXLoyalty::OnHttpExchange, kPost, "/plugin/qxloyalty/delete/exchange", "{}").isNull());
}

TEST_F(LoyaltyWeb, CurrencyFormsAndRecords) {
    const std::string points = std::to_string(mPoints);
    Json::Value a = Call(&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/data/currency", "", "id=" + points);
    EXPECT_EQ(a["name"].asString(), "Points");
    EXPECT_TRUE(a["enableDefault"].asBool());
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/data/currency")["id"].asInt(), -1);

    a = Call(&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/config/currency",
             "{\"id\": -1, \"name\": \"Gems\", \"desc\": \"shiny\", \"enableDefault\": true}");
    EXPECT_EQ(a["title"].asString(), "Add Currency");
    EXPECT_EQ(a["result"].asString(), "Successful");
    const std::string gems = Select("SELECT currencyid AS v FROM qxloyalty_currency WHERE name='Gems'");
    // The new default is stored at once.
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxloyalty")));
    EXPECT_EQ(std::to_string(stored->GetUint32(cAssetKey::FromText("defaultCurrency"), 0)), gems);
    EXPECT_TRUE(Call(&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/data/currency", "", "id=" + gems)
                    ["enableDefault"].asBool());

    a = Call(&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/config/currency", "{\"id\": 999, \"name\": \"X\"}");
    EXPECT_EQ(a["title"].asString(), "Update Currency");
    EXPECT_EQ(a["result"].asString(), "Failed");
    a = Call(&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/config/currency", "not json");
    EXPECT_EQ(a["result"].asString(), "Failed");

    EXPECT_EQ(Call(&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/delete/currency", "{\"id\": 0}")["result"]
                  .asString(),
              "Failed");
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpCurrency, kPost, "/plugin/qxloyalty/delete/currency", "{\"id\": " + gems + "}")
                  ["result"].asString(),
              "Successful");
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpCurrency, kGet, "/plugin/qxloyalty/data/currency", "", "id=" + gems)["id"].asInt(),
              -1);

    const Json::Value options = Call(&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/options/currencies");
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0]["text"].asString(), "None");
    EXPECT_EQ(options[0]["value"].asUInt(), 0u);
    EXPECT_EQ(options[1]["text"].asString(), "Points");
}

TEST_F(LoyaltyWeb, GrantFormsTypesAndGrids) {
    Json::Value a = Call(&cQXLoyalty::OnHttpGrant, kPost, "/plugin/qxloyalty/config/grant",
                         "{\"id\": -1, \"isenabled\": true, \"currencyId\": " + std::to_string(mPoints) +
                             ", \"viewertype\": 8, \"granttype\": 5, \"award\": 4, \"period\": 0}");
    EXPECT_EQ(a["title"].asString(), "Add Grant");
    EXPECT_EQ(a["result"].asString(), "Successful");
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpGrant, kPost, "/plugin/qxloyalty/config/grant", "{\"id\": 999}")["result"]
                  .asString(),
              "Failed");
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpGrant, kGet, "/plugin/qxloyalty/data/grant", "", "id=999")["id"].asInt(), -1);

    const Json::Value types = Call(&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/options/granttypes");
    ASSERT_EQ(types.size(), 11u);
    EXPECT_EQ(types[0]["text"].asString(), "Disabled");
    EXPECT_EQ(types[8]["text"].asString(), "Disabled");
    EXPECT_EQ(types[1]["text"].asString(), "Lurking in channel");

    EXPECT_EQ(Call(&cQXLoyalty::OnHttpExchange, kGet, "/plugin/qxloyalty/data/exchanges", "", "page=1&rows=10")["total"]
                  .asDouble(),
              0.0);
    for (int i = 0; i < 24; ++i) {
        cQXLoyalty_Currency c;
        c.mName.Set(("C" + std::to_string(i)).c_str());
        ASSERT_TRUE(cQXLoyalty_Currency::Save(c));
    }
    Json::Value grid = Call(&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/data/currencies", "", "page=3&rows=10");
    EXPECT_EQ(grid["total"].asDouble(), 3.0);
    EXPECT_EQ(grid["records"].asUInt(), 25u);
    EXPECT_EQ(grid["page"].asUInt(), 3u);
    EXPECT_EQ(grid["rows"].size(), 5u);
    grid = Call(&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/data/currencies", "",
                "page=1&rows=10&_search=true&filters={\"groupOp\":\"AND\",\"rules\":[{\"field\":\"name\",\"op\":\"bw\","
                "\"data\":\"Nope\"}]}");
    EXPECT_EQ(grid["records"].asUInt(), 25u);
    EXPECT_EQ(grid["rows"].size(), 0u);
    grid = Call(&cQXLoyalty::OnHttp, kGet, "/plugin/qxloyalty/data/grants", "", "page=1&rows=10");
    EXPECT_EQ(grid["records"].asUInt(), 2u);
}

TEST_F(LoyaltyWeb, TheSwitchEmptiesPresenceWhenTurnedOff) {
    EXPECT_FALSE(Call(&cQXLoyalty::OnHttpPlugin, kGet, "/plugin/qxloyalty/data/plugin")["pluginEnabled"].asBool());
    EXPECT_EQ(Call(&cQXLoyalty::OnHttpPlugin, kPost, "/plugin/qxloyalty/config/plugin", "{\"pluginEnabled\": true}")
                  ["result"].asString(),
              "Successful");
    EXPECT_TRUE(mPlugin->IsEnabled());
    mPlugin->mViewers = {1, 2};
    mPlugin->mViewersByRole[1] = {1, 2};
    Call(&cQXLoyalty::OnHttpPlugin, kPost, "/plugin/qxloyalty/config/plugin", "{}");
    EXPECT_TRUE(mPlugin->IsEnabled()) << "a post without the switch keeps it";
    Call(&cQXLoyalty::OnHttpPlugin, kPost, "/plugin/qxloyalty/config/plugin", "{\"pluginEnabled\": false}");
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_TRUE(mPlugin->mViewers.empty());
    EXPECT_TRUE(mPlugin->mViewersByRole.empty());
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxloyalty")));
    EXPECT_FALSE(stored->GetBool(kKey_pluginEnabled, true));
}

}  // namespace
