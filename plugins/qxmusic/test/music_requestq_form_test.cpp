// The request page's settings form against its page: every field posted alone, inside and
// outside the limits the page states, is refused naming it with nothing changed or stored
// exactly as posted; the currency must be one the loyalty plugin has, or 0 for free.
#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "music_test_support.h"

namespace musicrequestqformtest {
namespace {

// The loyalty plugin's account interface with the one currency 7.
class cOneCurrency : public qxtest::cFakeAccount {
public:
    cZKString GetCurrencyName(uint32 id) override { return id == 7 ? cZKString("Points") : cZKString(""); }
};

class RequestQForm : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        mApp->mAccount = new ZK_NEW(kMemMisc, "cOneCurrency") cOneCurrency();
        ASSERT_TRUE(StartPlugin());
    }
    qxtest::cFormRoute Route() {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mPlugin->OnHttpPostRequestQ(t); };
        r.path = "/plugin/qxmusic/config/requestq";
        r.title = "Update Request Queue Setup";
        r.shown = [this] {
            return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGetRequestQ(t); },
                                     cZKHttpRequest::kMethodGet, "/plugin/qxmusic/data/requestq")
                .json;
        };
        // The plugin stopped and started again on what it stored.
        r.restart = [this] { ASSERT_TRUE(StartPlugin()); };
        return r;
    }
};

TEST_F(RequestQForm, EveryFieldOfTheRequestFormIsRefusedNamingItOrStoredAsPosted) {
    qxtest::cFormRoute route = Route();
    route.extra["currencyId"] = {[](const Json::Value& v) { return v.asInt64() == 0; },
                                 {{"a currency", "7", true, Json::Value(7)},
                                  {"no such currency", "8", false, Json::Value()},
                                  {"987654", "987654", false, Json::Value()}}};
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxmusic"), "requestq"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(RequestQForm, WithoutTheLoyaltyPluginOnlyFreeRequestsAreTaken) {
    mApp->mAccount = nullptr;
    qxtest::cFormRoute route = Route();
    const Json::Value before = route.shown();
    qxtest::ExpectRefused(route, qxtest::PostToForm(route, R"({"currencyId":7})"), "currencyId", before);
    const qxtest::cRouteReply free = qxtest::PostToForm(route, R"({"currencyId":0,"currencyCost":3})");
    EXPECT_EQ(free.json["result"].asString(), "Successful") << free.body;
    EXPECT_EQ(route.shown()["currencyCost"].asUInt(), 3u);
}

TEST_F(RequestQForm, ASaveTheStoreRefusesChangesNothing) {
    qxtest::cFormRoute route = Route();
    ASSERT_EQ(qxtest::PostToForm(route, R"({"currencyId":7,"requestRatio":2})").json["result"].asString(), "Successful");
    const Json::Value stored = route.shown();
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxconfig BEGIN SELECT RAISE(ABORT, 'no'); END"));
    const qxtest::cRouteReply reply = qxtest::PostToForm(route, R"({"currencyId":0,"requestRatio":5,"enableShuffle":true})");
    EXPECT_EQ(reply.json["title"].asString(), "Update Request Queue Setup");
    EXPECT_EQ(reply.json["result"].asString(), "Failed");
    EXPECT_EQ(route.shown(), stored);
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));
    route.restart();
    EXPECT_EQ(route.shown(), stored);
}

}  // namespace
}  // namespace musicrequestqformtest
