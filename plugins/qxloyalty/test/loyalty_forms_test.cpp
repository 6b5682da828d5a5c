// The currency and grant forms and the plugin switch through their routes, field by field, on a
// real SQLite file: a post is refused (400 naming the field, the row unchanged) or stored exactly
// as posted, and an update changes only what it names.
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "loyalty_plugin_test_support.h"
#include "qxevents.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_grant_model.h"

namespace {

using qxtest::cFieldEdit;
using qxtest::cRouteReply;
// The largest uint32, 4294967295, as the upper bound for awards, periods and exchange rates. Being
// 64 bits wide, it stays positive in signed arithmetic.
constexpr int64 kAll32 = 0xFFFFFFFFll;

// Calls the plugin's HTTP handlers in process and reads back what they stored. CurrencyForm and
// GrantForm describe a form once, and the shared checks then post edits through it and compare the
// record read over GET. PluginTest has already run Init, which leaves a first currency (mPoints)
// and a first grant, so rows added here come on top of those.
class LoyaltyForms : public loyaltytest::PluginTest {
protected:
    typedef uint32 (cQXLoyalty::*tHandler)(cHttpTransaction*);
    cRouteReply Post(tHandler handler, const std::string& path, const std::string& body, bool form = false) {
        return qxtest::PostTo([&](cHttpTransaction* t) { return (mPlugin.Get()->*handler)(t); }, path, body, form);
    }
    // Reads go to the same handler as posts and differ in method and path; the id travels as a
    // request parameter instead of in the body. The caller sees just the JSON, without the status.
    Json::Value Get(tHandler handler, const std::string& path, uint32 id) {
        return qxtest::CallRoute([&](cHttpTransaction* t) { return (mPlugin.Get()->*handler)(t); },
                                 cZKHttpRequest::kMethodGet, path, "", {{"id", std::to_string(id)}})
            .json;
    }
    Json::Value Currency(uint32 id) { return Get(&cQXLoyalty::OnHttpCurrency, "/plugin/qxloyalty/data/currency", id); }
    Json::Value Grant(uint32 id) { return Get(&cQXLoyalty::OnHttpGrant, "/plugin/qxloyalty/data/grant", id); }
    cRouteReply PostCurrency(const std::string& body, bool form = false) {
        return Post(&cQXLoyalty::OnHttpCurrency, "/plugin/qxloyalty/config/currency", body, form);
    }
    cRouteReply PostGrant(const std::string& body, bool form = false) {
        return Post(&cQXLoyalty::OnHttpGrant, "/plugin/qxloyalty/config/grant", body, form);
    }
    // The form of the row `id` as the tables name it.
    qxtest::cFormUnderTest CurrencyForm(uint32 id) {
        // Bundles how to post, how to read the row back, the reply's expected title and the
        // opening of the body. The opening ends in a comma, so an edited field can follow the id
        // and the post stays an update of this row.
        return {[this](const std::string& body, bool form) { return PostCurrency(body, form); },
                [this, id] { return Currency(id); }, "Update Currency", "\"id\": " + std::to_string(id) + ", "};
    }
    qxtest::cFormUnderTest GrantForm(uint32 id) {
        return {[this](const std::string& body, bool form) { return PostGrant(body, form); },
                [this, id] { return Grant(id); }, "Update Grant", "\"id\": " + std::to_string(id) + ", "};
    }
    // A row made by the form's own "Add": its id.
    uint32 AddCurrency(const std::string& name) {
        // An id of -1 asks for a new row. The name is pasted unescaped into both the JSON and the
        // SQL below, so it must contain no quotes or backslashes.
        const cRouteReply r = PostCurrency("{\"id\": -1, \"name\": \"" + name + "\", \"desc\": \"d\"}");
        EXPECT_EQ(r.json["title"].asString(), "Add Currency");
        EXPECT_EQ(r.json["result"].asString(), "Successful") << r.body;
        // std::stoul would throw on the empty text that stands for no row. With the "0" in front
        // that case yields 0, while "07" still reads as 7.
        return static_cast<uint32>(
            std::stoul("0" + Select("SELECT currencyid AS v FROM qxloyalty_currency WHERE name='" + name + "'")));
    }
    uint32 AddGrant() {
        const cRouteReply r = PostGrant("{\"id\": -1, \"isenabled\": true, \"currencyId\": " + std::to_string(mPoints) +
                                        ", \"viewertype\": 1, \"granttype\": 1, \"award\": 3, \"period\": 2}");
        EXPECT_EQ(r.json["title"].asString(), "Add Grant");
        EXPECT_EQ(r.json["result"].asString(), "Successful") << r.body;
        // SQLite gives a new INTEGER PRIMARY KEY row one more than the largest id, so the maximum
        // is the grant just added and not the one Init made.
        return static_cast<uint32>(std::stoul("0" + Select("SELECT max(grantid) AS v FROM qxloyalty_grant")));
    }
};

TEST_F(LoyaltyForms, EveryGrantFieldIsRefusedOrStoredAsPosted) {
    const uint32 id = AddGrant();
    ASSERT_NE(id, 0u);
    // An edit holds a field, the raw JSON to post and the value expected back, with nullopt
    // meaning refusal. The quoted "8" for viewertype must be stored as 8, while 4294967296 must be
    // refused rather than wrap round to 0.
    std::vector<cFieldEdit> edits = qxtest::FlagEdits("isenabled");
    for (const char* field : {"award", "period"}) qxtest::Append(edits, qxtest::NumberEdits(field, 0, kAll32));
    // Who is paid: a kind of viewer the page lists ("All" is 65535), nothing else.
    qxtest::Append(edits, {{"viewertype", "65535", "65535"},
                           {"viewertype", "\"8\"", "8"},
                           {"viewertype", "32768", "32768"},
                           {"viewertype", "0", std::nullopt},
                           {"viewertype", "987654", std::nullopt},
                           {"viewertype", "4294967295", std::nullopt},
                           {"viewertype", "4294967296", std::nullopt},
                           {"viewertype", "-1", std::nullopt},
                           {"viewertype", "1.5", std::nullopt},
                           {"viewertype", "\"abc\"", std::nullopt},
                           {"viewertype", "null", std::nullopt},
                           {"viewertype", "true", std::nullopt},
                           {"viewertype", "1", "1"}});
    // Type 10 is the last one with a name of its own; GetGrantTypeName answers "Disabled" for 11.
    qxtest::Append(edits, qxtest::NumberEdits("granttype", 0, 10));
    // AddGrant stored mPoints, so a second real currency is needed to show that currencyId can
    // change. The edits move to it and then back.
    const uint32 gems = AddCurrency("Gems");
    const std::string points = std::to_string(mPoints);
    qxtest::Append(edits, {{"currencyId", std::to_string(gems), std::to_string(gems)},
                           {"currencyId", "\"" + points + "\"", points},
                           {"currencyId", "0", std::nullopt},
                           {"currencyId", "999", std::nullopt},
                           {"currencyId", "-5", std::nullopt},
                           {"currencyId", "4294967296", std::nullopt},
                           {"currencyId", "1.5", std::nullopt},
                           {"currencyId", "\"abc\"", std::nullopt},
                           {"currencyId", "null", std::nullopt}});
    qxtest::CheckEdits(GrantForm(id), edits);
    qxtest::CheckBadBodies(GrantForm(id));
}

TEST_F(LoyaltyForms, EveryCurrencyFieldIsRefusedOrStoredAsPosted) {
    const uint32 id = AddCurrency("Gems");
    ASSERT_NE(id, 0u);
    std::vector<cFieldEdit> edits = qxtest::TextEdits("name", cQXLoyalty_Currency::kNameBytes, false);
    qxtest::Append(edits, qxtest::TextEdits("desc", cQXLoyalty_Currency::kDescBytes, true));
    for (const char* field : {"exchangedomestic", "exchangeforeign"})
        qxtest::Append(edits, qxtest::NumberEdits(field, 0, kAll32));
    // A base of 0 is accepted, unlike a grant's currencyId, where 0 is refused. The value 1e20 is
    // a valid JSON number that is too large even for 64 bits.
    const std::string points = std::to_string(mPoints);
    qxtest::Append(edits, {{"basecurrency", points, points},
                           {"basecurrency", "0", "0"},
                           {"basecurrency", std::to_string(id), std::nullopt},  // itself
                           {"basecurrency", "999", std::nullopt},
                           {"basecurrency", "-5", std::nullopt},
                           {"basecurrency", "1e20", std::nullopt},
                           {"basecurrency", "\"abc\"", std::nullopt},
                           {"basecurrency", "null", std::nullopt}});
    // Not the default: switched off is what it shows already; a switch is true or false only.
    qxtest::Append(edits, {{"enableDefault", "false", "false"},
                           {"enableDefault", "\"true\"", std::nullopt},
                           {"enableDefault", "1", std::nullopt},
                           {"enableDefault", "\"yes\"", std::nullopt}});
    qxtest::CheckEdits(CurrencyForm(id), edits);
    qxtest::CheckBadBodies(CurrencyForm(id));
}

TEST_F(LoyaltyForms, TheDefaultCurrencyMovesOnlyToAnotherOne) {
    const uint32 gems = AddCurrency("Gems");
    // Switched off alone it would leave no default: refused, the default stays.
    qxtest::ExpectRefused(PostCurrency("{\"id\": " + std::to_string(mPoints) + ", \"enableDefault\": false}"),
                          "Update Currency", "enableDefault");
    EXPECT_TRUE(Currency(mPoints)["enableDefault"].asBool());
    // One post for Gems has to change two currencies: it gains the switch and Points loses it.
    // Points is not named in the body, which is why both are read back.
    const cRouteReply moved = PostCurrency("{\"id\": " + std::to_string(gems) + ", \"enableDefault\": true}");
    EXPECT_EQ(moved.json["result"].asString(), "Successful") << moved.body;
    EXPECT_TRUE(Currency(gems)["enableDefault"].asBool());
    EXPECT_FALSE(Currency(mPoints)["enableDefault"].asBool());
    // A false switch on a currency that is not the default is what it shows already.
    EXPECT_EQ(PostCurrency("{\"id\": " + std::to_string(mPoints) + ", \"enableDefault\": false}").json["result"].asString(),
              "Successful");
}

TEST_F(LoyaltyForms, UnknownIdsAreRefusedAndAddsNeedTheirFields) {
    // Both row counts are joined into one text, such as "1/1", and compared again at the end, so a
    // refused add that still left a row would show.
    const std::string before = Select("SELECT count(1) AS v FROM qxloyalty_grant") + "/" +
                               Select("SELECT count(1) AS v FROM qxloyalty_currency");
    // `grant` picks the route, `title` shows whether the post was taken as an add or as an update,
    // and `named` is the field the refusal must point at.
    struct cCase {
        bool grant;
        const char* body;
        const char* title;
        const char* named;
    };
    // A body without an id counts as an update that fails on id. Both -1 and 4294967295, the same
    // 32 bits, ask for an add, while -2 does not. The last add of each form supplies the required
    // field, so the refusal must name the other one: award or basecurrency.
    const cCase cases[] = {
        {true, "{\"id\": 999, \"award\": 5}", "Update Grant", "id"},
        {true, "{\"award\": 5}", "Update Grant", "id"},
        {true, "{}", "Update Grant", "id"},
        {true, "{\"id\": -2}", "Update Grant", "id"},
        {true, "{\"id\": -1, \"award\": 5}", "Add Grant", "currencyId"},
        {true, "{\"id\": 4294967295, \"currencyId\": 0}", "Add Grant", "currencyId"},
        {true, "{\"id\": -1, \"currencyId\": 1, \"award\": -5}", "Add Grant", "award"},
        {false, "{\"id\": 999, \"name\": \"X\"}", "Update Currency", "id"},
        {false, "{\"name\": \"X\"}", "Update Currency", "id"},
        {false, "{\"id\": -1}", "Add Currency", "name"},
        {false, "{\"id\": -1, \"name\": \"X\", \"basecurrency\": 999}", "Add Currency", "basecurrency"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.body);
        qxtest::ExpectRefused(c.grant ? PostGrant(c.body) : PostCurrency(c.body), c.title, c.named);
    }
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxloyalty_grant") + "/" +
                  Select("SELECT count(1) AS v FROM qxloyalty_currency"),
              before);
}

TEST_F(LoyaltyForms, APartialPostKeepsTheOtherFields) {
    const uint32 id = AddGrant();
    // The expectation is a copy of this snapshot with award changed from 3 to 9, so a change to
    // any other field fails the comparison.
    const Json::Value before = Grant(id);
    EXPECT_EQ(PostGrant("{\"id\": " + std::to_string(id) + ", \"award\": 9}").json["result"].asString(), "Successful");
    Json::Value expected = before;
    expected["award"] = 9;
    EXPECT_EQ(qxtest::JsonText(qxtest::Flat(Grant(id))), qxtest::JsonText(qxtest::Flat(expected)));
    // {} with the id alone changes nothing.
    EXPECT_EQ(PostGrant("{\"id\": " + std::to_string(id) + "}").json["result"].asString(), "Successful");
    EXPECT_EQ(qxtest::JsonText(qxtest::Flat(Grant(id))), qxtest::JsonText(qxtest::Flat(expected)));

    const uint32 gems = AddCurrency("Gems");
    // Sets a base and two rates that the next post leaves out. That post sends desc alone and must
    // keep all three, so the test stops here if they were not stored.
    ASSERT_EQ(PostCurrency("{\"id\": " + std::to_string(gems) +
                           ", \"basecurrency\": " + std::to_string(mPoints) + ", \"exchangedomestic\": 10, "
                           "\"exchangeforeign\": 2}").json["result"].asString(),
              "Successful");
    EXPECT_EQ(PostCurrency("{\"id\": " + std::to_string(gems) + ", \"desc\": \"shiny\"}").json["result"].asString(),
              "Successful");
    const Json::Value shown = Currency(gems);
    EXPECT_EQ(shown["name"].asString(), "Gems");
    EXPECT_EQ(shown["desc"].asString(), "shiny");
    EXPECT_EQ(shown["basecurrency"].asUInt(), mPoints);
    EXPECT_EQ(shown["exchangedomestic"].asUInt(), 10u);
    EXPECT_EQ(shown["exchangeforeign"].asUInt(), 2u);
}

// A refused award pays nothing; a round after a valid one pays each present viewer exactly it.
TEST_F(LoyaltyForms, AGrantRoundPaysExactlyTheStoredAward) {
    ASSERT_TRUE(mPlugin->Control(kKey_enable, cZKString()));
    // The lowest id is the grant that Init made: award 1, for role 1, every two minutes. The
    // refused -5 must leave that 1 in place before 7 is stored.
    const std::string grant = Select("SELECT min(grantid) AS v FROM qxloyalty_grant");
    qxtest::ExpectRefused(PostGrant("{\"id\": " + grant + ", \"award\": -5}"), "Update Grant", "award");
    EXPECT_EQ(Grant(static_cast<uint32>(std::stoul(grant)))["award"].asUInt(), 1u);
    EXPECT_EQ(PostGrant("{\"id\": " + grant + ", \"award\": 7}").json["result"].asString(), "Successful");
    // The viewers need a record with role 1 before they join, since a join of an unknown id does
    // not make anyone present.
    const uint32 a = AddViewer("a", 1), b = AddViewer("b", 1);
    for (const uint32 viewer : {a, b}) {
        cChannelJoin join;
        join.mViewerId = viewer;
        mPlugin->OnChannelJoin(&join);
    }
    mNow = 10000;
    mPlugin->Update(0, 0.0f);  // schedules the first round
    // The round was scheduled at 10000 with a period of 2 minutes, so it is due at 130000. A tick
    // exactly on the due time does not pay, so this one comes at 130001.
    mNow += 2 * 60000 + 1;
    mPlugin->Update(0, 0.0f);
    EXPECT_EQ(Balance(a, mPoints), "7");
    EXPECT_EQ(Balance(b, mPoints), "7");
}

TEST_F(LoyaltyForms, ThePluginSwitchTakesOnlyTrueOrFalse) {
    const auto shown = [this] {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpPlugin(t); },
                                 cZKHttpRequest::kMethodGet, "/plugin/qxloyalty/data/plugin")
            .json;
    };
    const qxtest::cFormUnderTest form = {
        [this](const std::string& body, bool asForm) {
            return Post(&cQXLoyalty::OnHttpPlugin, "/plugin/qxloyalty/config/plugin", body, asForm);
        },
        shown, "Update Loyalty Plugin Setup", ""};
    qxtest::CheckEdits(form, qxtest::FlagEdits("pluginEnabled"));
    qxtest::CheckBadBodies(form);
    // An empty object is accepted here as a change of nothing, whereas the grant form refuses it
    // for lack of an id.
    const Json::Value before = shown();
    EXPECT_EQ(form.mPost("{}", false).json["result"].asString(), "Successful");
    EXPECT_EQ(shown(), before);
}

}  // namespace
