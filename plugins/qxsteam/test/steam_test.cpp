// The Steam plugin against the web-services stand-in over TLS: its settings and routes, the
// profile-name resolution, the 15-second profile poll, the game announcements and its tokens.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxsettings_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "qxsteam.h"
#include "zktime_fake.h"

namespace {

const char* const kVanity = "/ISteamUser/ResolveVanityURL/v0001/";
const char* const kSummaries = "/ISteamUser/GetPlayerSummaries/v0002/";
const char* const kOwned = "/IPlayerService/GetOwnedGames/v0001/";
const char* const kId = "76561197960287930";

// A profile-poll answer with one player; `game` "" plays nothing, `extra` replaces members.
std::string Summaries(const std::string& game, int visibility = 3, int state = 1, const Json::Value& extra = {}) {
    Json::Value p(Json::objectValue);
    p["steamid"] = kId;
    p["communityvisibilitystate"] = visibility;
    p["personaname"] = "Ann";
    p["personastate"] = state;
    p["timecreated"] = 1100000000;
    p["avatar"] = "s.jpg";
    p["avatarmedium"] = "m.jpg";
    p["avatarfull"] = "l.jpg";
    if (!game.empty()) {
        p["gameid"] = std::to_string(1000 + static_cast<unsigned char>(game[0]));  // Steam sends it as text
        p["gameextrainfo"] = game;
    }
    if (extra.isObject())
        for (const std::string& name : extra.getMemberNames()) {
            if (extra[name].isNull())
                p.removeMember(name);
            else
                p[name] = extra[name];
        }
    Json::Value answer;
    answer["response"]["players"].append(p);
    return Json::FastWriter().write(answer);
}

Json::Value Ok(const std::string& body) {
    Json::Value a(Json::objectValue);
    a["status"] = 200;
    a["body"] = body;
    return a;
}

class SteamTest : public qxtest::cWebServicePluginTest<cQXSteam> {
protected:
    void BeforeStart() override {
        mStatus = new ZK_NEW(kMemMisc, "cEventRecorder") qxtest::cEventRecorder<cChannelStatus>();
        mStatus->Subscribe(mHandler.Get());
    }
    void TearDown() override {
        if (mStatus.Get() != nullptr) mStatus->Unsubscribe();
        mStatus = nullptr;
        cWebServicePluginTest::TearDown();
    }
    void PointAtStandIn() override { Set("api_url", mStandIn->Url()); }
    void Following(bool announce = true) {
        SetBool("pluginEnabled", true);
        Set("api_key", "key");
        Set("steamurl", "name");
        Set("steamid", kId);
        SetBool("enableAutoSetPlaying", announce);
    }
    size_t Count(const char* path) { return mStandIn->Requests(path).size(); }
    // One tick; waits until every answer is handled and the events it posted are delivered.
    void Tick() {
        mPlugin->Update(0, 0.f);
        ASSERT_TRUE(Answered());
        Pump([] { return false; }, 0);
        Pump([] { return false; }, 0);
    }
    std::vector<std::string> Games() {
        std::vector<std::string> out;
        for (const auto& e : mStatus->mEvents) {
            EXPECT_EQ(std::string(e->mService.GetString()), "qx");
            EXPECT_EQ(e->mStatus, 7u);
            out.push_back(e->mValue.GetString());
        }
        return out;
    }
    std::string Token(const char* name) {
        cZKString out;
        mScript->Expand(out, cZKString((std::string("$(") + name + ")").c_str()), nullptr);
        return out.GetString();
    }

    // Made before the framework, whose clock starts from it.
    cZKFakeClock mClock;
    tAutoRefCount<qxtest::cEventRecorder<cChannelStatus>> mStatus;
};

TEST_F(SteamTest, SettingsResolveTheProfileNameAndKeepTheKeySecret) {
    qxtest::cRouteReply r = Call(kGet, "/plugin/qxsteam/data/plugin");
    EXPECT_FALSE(r.json["pluginEnabled"].asBool());
    EXPECT_TRUE(r.json["steamid"].isIntegral());
    EXPECT_EQ(r.json["steamid"].asUInt64(), 0u);
    EXPECT_FALSE(r.json["api_key_set"].asBool());
    Json::Value stats;
    mPlugin->GetStatus(stats);
    EXPECT_FALSE(stats["enabled"].asBool());

    ASSERT_TRUE(mStandIn->Answer(kVanity, 200, std::string(R"({"response":{"steamid":")") + kId + R"(","success":1}})"));
    r = Call(kPost, "/plugin/qxsteam/config/plugin",
             R"({"pluginEnabled":true,"api_key":"k&y","steamurl":"a b/c","enableAutoSetPlaying":true,"steamid":"9"})");
    EXPECT_EQ(r.json["result"].asString(), "Successful");
    ASSERT_TRUE(Answered());
    ASSERT_EQ(Count(kVanity), 1u);
    EXPECT_EQ(mStandIn->Requests(kVanity)[0]["method"].asString(), "GET");
    EXPECT_EQ(mStandIn->Requests(kVanity)[0]["query"].asString(), "key=k%26y&vanityurl=a+b%2fc&format=json");
    // The resolved id polls the profile and asks for the library at once.
    EXPECT_EQ(Count(kSummaries), 1u);
    EXPECT_EQ(mStandIn->Requests(kSummaries)[0]["query"].asString(),
              std::string("key=k%26y&steamids=") + kId + "&format=json");
    EXPECT_EQ(Count(kOwned), 1u);
    r = Call(kGet, "/plugin/qxsteam/data/plugin");
    EXPECT_TRUE(r.json["steamid"].isUInt64());
    EXPECT_EQ(r.json["steamid"].asUInt64(), 76561197960287930ull);
    EXPECT_EQ(r.json["api_key"].asString(), "");
    EXPECT_TRUE(r.json["api_key_set"].asBool());
    EXPECT_EQ(r.body.find("k&y"), std::string::npos);
    EXPECT_EQ(r.json["steamurl"].asString(), "a b/c");
    EXPECT_TRUE(r.json["enableAutoSetPlaying"].asBool());

    // An empty key keeps the stored one; a body that is no JSON object changes nothing.
    Call(kPost, "/plugin/qxsteam/config/plugin", R"({"pluginEnabled":false,"api_key":""})");
    EXPECT_EQ(Value("api_key"), "k&y");
    EXPECT_FALSE(mPlugin->IsEnabled());
    for (const char* bad : {"pluginEnabled=true", "[1]", ""}) {
        r = Call(kPost, "/plugin/qxsteam/config/plugin", bad);
        EXPECT_EQ(r.json["result"].asString(), "Failed") << bad;
        EXPECT_FALSE(mPlugin->IsEnabled()) << bad;
    }
    // Off: nothing resolved.
    ASSERT_TRUE(Answered());
    EXPECT_EQ(Count(kVanity), 1u);
    // An unknown name keeps the stored id.
    ASSERT_TRUE(mStandIn->Answer(kVanity, 200, R"({"response":{"success":42}})"));
    Call(kPost, "/plugin/qxsteam/config/plugin", R"({"pluginEnabled":true,"steamurl":"nobody"})");
    ASSERT_TRUE(Answered());
    EXPECT_EQ(Count(kVanity), 2u);
    EXPECT_EQ(Value("steamid"), kId);
    EXPECT_EQ(Routes("/plugin/qxsteam/"), 2u);
    Stop();
    EXPECT_EQ(Routes("/plugin/qxsteam/"), 0u);
}

// The settings form, every field as the shipped page defines it: a value taken shows exactly as
// posted on the page and in the stored settings (and after a new start); a refused one is a 400
// naming the field, and nothing changes. A switch the post leaves out keeps its value, and a
// save the store refuses changes nothing either.
TEST_F(SteamTest, TheSettingsFormTakesWhatItsFieldsAllowAndNothingElse) {
    const char* const route = "/plugin/qxsteam/config/plugin";
    ASSERT_EQ(Call(kPost, route, R"({"enableAutoSetPlaying":true,"steamurl":"known"})").json["result"].asString(),
              "Successful");
    const qxtest::tViews views = [&] {
        Json::Value page = Call(kGet, "/plugin/qxsteam/data/plugin").json;
        // The page never shows the key; the stored settings do.
        page.removeMember("api_key");
        page.removeMember("api_key_set");
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText("qxsteam")));
        Json::Value stored(Json::objectValue);
        for (const char* key : {"api_key", "steamurl", "api_url", "community_url"})
            stored[key] = c->GetString(cAssetKey::FromText(key)).GetString();
        for (const char* key : {"pluginEnabled", "enableAutoSetPlaying"}) stored[key] = c->GetBool(cAssetKey::FromText(key), false);
        return std::vector<Json::Value>{page, stored};
    };
    const auto post = [&](const std::string& body) { return Call(kPost, route, body); };
    for (const qxtest::cFormField& f : qxtest::SettingsFormFields(qxtest::ReadDefinition("qxsteam"), route)) {
        // An empty key keeps the stored one; an empty address would be the default one again.
        const qxtest::eEmpty empty = f.mKind == "secret"                             ? qxtest::eEmpty::kKeeps
                                     : f.mKey == "api_url" || f.mKey == "community_url" ? qxtest::eEmpty::kRefused
                                                                                       : qxtest::eEmpty::kStored;
        qxtest::CheckProbes(f.mKey, qxtest::ProbesOf(f, empty), post, views);
    }
    // Addresses and the key are texts.
    for (const char* field : {"api_url", "community_url", "api_key"})
        qxtest::CheckProbes(field, {{"42", "42", false, {}}, {"true", "true", false, {}}}, post, views);
    qxtest::CheckBadBodies(
        [&](const std::string& body, bool form) {
            return qxtest::CallRouteAs([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, route, body, form);
        },
        views);
    qxtest::ExpectAnswer(post("{}"), "", true, Json::Value(), views(), views);
    qxtest::CheckRefusedSave(post, R"({"enableAutoSetPlaying":false,"steamurl":"other"})", views,
                             [&] { Set("padding", std::string(40000, 'p')); }, [&] { Set("padding", ""); });

    const std::vector<Json::Value> before = views();
    Stop();
    mPlugin = new ZK_NEW(kMemMisc, "cQXSteam") cQXSteam();
    ASSERT_TRUE(mPlugin->Init(1));
    EXPECT_EQ(views(), before);
}

TEST_F(SteamTest, PollsEveryFifteenSecondsOneAtATimeAndAnnouncesGameChanges) {
    Json::Value answers(Json::arrayValue);
    for (const char* game : {"", "A", "A", ""}) answers.append(Ok(Summaries(game)));
    ASSERT_TRUE(mStandIn->Script(kSummaries, answers));
    EXPECT_EQ(Token("qxsteam_status"), "steam: ");
    Tick();  // off: nothing
    EXPECT_EQ(Count(kSummaries), 0u);
    Following();

    Tick();  // never a game: nothing announced
    EXPECT_EQ(Count(kSummaries), 1u);
    EXPECT_EQ(Value("steamnick"), "Ann");
    EXPECT_EQ(Value("state"), "online");
    EXPECT_EQ(Value("avatar_l"), "l.jpg");
    EXPECT_EQ(mPlugin->GetConfig()->GetUint64(cAssetKey::FromText("account_created"), 0), 1100000000ull);
    EXPECT_EQ(Token("qxsteam_status"), "steam: online");
    mClock.AdvanceMs(15000);
    Tick();  // the pause is not over yet
    EXPECT_EQ(Count(kSummaries), 1u);
    mClock.AdvanceMs(1);
    Tick();  // A starts
    EXPECT_EQ(Count(kSummaries), 2u);
    EXPECT_EQ(Games(), std::vector<std::string>({"A"}));
    EXPECT_EQ(Value("gameextrainfo"), "A");
    EXPECT_EQ(Token("qxsteam_info"), mPlugin->GetConfig()->GetString(cAssetKey::FromText("community_url")).GetString() +
                                         std::string("name: online playing A"));
    mClock.AdvanceMs(15001);
    Tick();  // A again
    EXPECT_EQ(Games().size(), 1u);
    mClock.AdvanceMs(15001);
    Tick();  // A ends
    EXPECT_EQ(Count(kSummaries), 4u);
    EXPECT_EQ(Games(), std::vector<std::string>({"A", ""}));
    EXPECT_EQ(Value("gameextrainfo"), "");
    EXPECT_EQ(Token("qxsteam_info").find(" playing "), std::string::npos);
}

TEST_F(SteamTest, ProfileAnswersThatChangeNothingOrOnlyTheStoredValues) {
    Following(false);
    Json::Value noExtra(Json::objectValue);
    noExtra["gameextrainfo"] = Json::Value();  // removed
    Json::Value noName(Json::objectValue);
    noName["personaname"] = Json::Value();
    const struct {
        std::string body;
        const char* state;
        const char* game;
    } cases[] = {
        {Summaries("B", 3, 0), "offline", "B"},        // stored without an event (announcing is off)
        {Summaries("C", 2), "offline", "B"},           // private: ignored
        {Summaries("C", 3, 7), "offline", "C"},        // an unknown state keeps the stored one
        {Summaries("D", 3, 6, noExtra), "offline", "C"},  // a game without its name: nothing
        {Summaries("D", 3, 6, noName), "offline", "C"},   // no persona name: nothing
        {"not json", "offline", "C"},
        {Summaries("D", 3, 6), "wanting to play", "D"},  // the next full answer
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(mStandIn->Answer(kSummaries, 200, c.body));
        mClock.AdvanceMs(15001);
        Tick();
        EXPECT_EQ(Value("state"), c.state) << c.body;
        EXPECT_EQ(Value("gameextrainfo"), c.game) << c.body;
    }
    EXPECT_TRUE(mStatus->mEvents.empty());
    for (int state = 0; state <= 6; ++state) {
        const char* names[] = {"offline", "online", "busy", "away", "snoozing", "wanting to trade", "wanting to play"};
        ASSERT_TRUE(mStandIn->Answer(kSummaries, 200, Summaries("D", 3, state)));
        mClock.AdvanceMs(15001);
        Tick();
        EXPECT_EQ(Value("state"), names[state]);
    }
}

TEST_F(SteamTest, AHeldPollIsGivenUpAfterAMinuteAndAnswersAfterShutdownDoNothing) {
    Following();
    Json::Value held(Json::objectValue);
    held["delay"] = 1;
    held["status"] = 200;
    held["body"] = Summaries("A");
    Json::Value answers(Json::arrayValue);
    answers.append(held);
    ASSERT_TRUE(mStandIn->Script(kSummaries, answers));
    mPlugin->Update(0, 0.f);
    ASSERT_TRUE(mPlugin->PollOutstanding());
    // A save while the poll is out resolves the name but skips its poll.
    ASSERT_TRUE(mStandIn->Answer(kVanity, 200, std::string(R"({"response":{"steamid":")") + kId + R"("}})"));
    Call(kPost, "/plugin/qxsteam/config/plugin", R"({"pluginEnabled":true,"steamurl":"name","enableAutoSetPlaying":true})");
    ASSERT_TRUE(Pump([&] { return Count(kVanity) == 1 && mPlugin->Outstanding() == 1; }));
    mClock.AdvanceMs(59999);
    mPlugin->Update(0, 0.f);
    EXPECT_TRUE(mPlugin->PollOutstanding());
    mClock.AdvanceMs(1);
    mPlugin->Update(0, 0.f);  // given up: the next one 75 s after the held one left
    EXPECT_FALSE(mPlugin->PollOutstanding());
    ASSERT_TRUE(Answered());  // the late answer is dropped
    EXPECT_TRUE(mStatus->mEvents.empty());
    EXPECT_EQ(Count(kSummaries), 1u);
    mClock.AdvanceMs(15000);
    mPlugin->Update(0, 0.f);
    EXPECT_FALSE(mPlugin->PollOutstanding());
    mClock.AdvanceMs(1);
    mPlugin->Update(0, 0.f);
    EXPECT_TRUE(mPlugin->PollOutstanding());
    // Switched off with the poll out: its answer changes nothing.
    Stop();
    Pump([&] { return Count(kSummaries) == 2; });
    Pump([] { return false; }, 1500);  // the held answer comes and finds no plugin
    EXPECT_TRUE(mStatus->mEvents.empty());
}

}  // namespace
