// The song-metadata plugin against the web-services stand-in over TLS: the request bodies, the
// answers to data queries, the token's chat lines, the setup routes, restarts and Shutdown.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxwebservice_test_support.h"
#include "qxgracenote.h"
#include "zkkeys.h"

namespace {

const char* const kPath = "/webapi/xml/1.0/";

// An answer of `n` albums: "Album i", year 2000+i, "Artist i", track "Song i".
std::string Albums(int n) {
    std::string xml = "<RESPONSES><RESPONSE STATUS=\"OK\">";
    for (int i = 1; i <= n; ++i) {
        const std::string s = std::to_string(i);
        xml += "<ALBUM><GN_ID>A-" + s + "</GN_ID><ARTIST>Artist " + s + "</ARTIST><TITLE>Album " + s +
               "</TITLE><DATE>" + std::to_string(2000 + i) + "</DATE><GENRE>Pop</GENRE>"
               "<URL TYPE=\"COVERART\">https://covers.test/" + s + ".jpg</URL><TRACK><TRACK_NUM>1</TRACK_NUM>"
               "<GN_ID>T-" + s + "</GN_ID><TITLE>Song " + s + "</TITLE></TRACK></ALBUM>";
    }
    return xml + "</RESPONSE></RESPONSES>";
}

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class GracenotePluginTest : public qxtest::cWebServicePluginTest<cQXGracenote> {
protected:
    void SetUp() override {
        qxtest::cWebServicePluginTest<cQXGracenote>::SetUp();
        if (HasFatalFailure()) return;
        mQueries = new ZK_NEW(kMemMisc, "cEventRecorder") qxtest::cEventRecorder<cDataQuery>();
        mQueries->Subscribe(mHandler.Get());
    }
    void TearDown() override {
        if (mQueries.Get() != nullptr) mQueries->Unsubscribe();
        mQueries = nullptr;
        qxtest::cWebServicePluginTest<cQXGracenote>::TearDown();
    }
    void PointAtStandIn() override { Set("api_url", mStandIn->Url() + kPath); }

    // Posts a data query from "qxmusic" and pumps until the plugin's requests are answered.
    void Ask(const char* action, const std::map<std::string, std::string>& params, const char* target = "qxgracenote") {
        tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
        q->mSource = "qxmusic";
        q->mTarget = target;
        q->mAction = action;
        for (const auto& p : params) q->mParameters.SetString(cAssetKey::FromText(p.first.c_str()), p.second.c_str());
        q->mContext1 = 7;
        q->mContext2 = 9;
        mHandler->PostEvent(q.Get());
        ASSERT_TRUE(Pump([] { return true; }));
        ASSERT_TRUE(Answered());
    }
    // The answers posted to "qxmusic" so far, taken.
    std::vector<tAutoRefCount<cDataQuery>> Answers() {
        std::vector<tAutoRefCount<cDataQuery>> out;
        EXPECT_TRUE(Pump([] { return true; }));
        for (auto& q : mQueries->mEvents)
            if (q->IsAnswer()) out.push_back(q);
        mQueries->mEvents.clear();
        return out;
    }
    // The body of the one answer posted.
    Json::Value OneAnswer() {
        std::vector<tAutoRefCount<cDataQuery>> answers = Answers();
        EXPECT_EQ(answers.size(), 1u);
        if (answers.size() != 1) return Json::Value();
        EXPECT_EQ(answers[0]->mSource, cZKString("qxgracenote"));
        EXPECT_EQ(answers[0]->mTarget, cZKString("qxmusic"));
        EXPECT_EQ(answers[0]->mContext1, 7u);
        EXPECT_EQ(answers[0]->mContext2, 9u);
        EXPECT_EQ(answers[0]->mDataType, cDataQuery::kDataTypeJson);
        return Parse(answers[0]->mText.GetString());
    }
    std::string Token(const std::map<std::string, std::string>& values, uint32 viewer = 4) {
        tAutoRefCount<cIConfig> args(cConfig::Create());
        args->SetUint32(cAssetKey::FromText("viewerid"), viewer);
        for (const auto& v : values) args->SetString(cAssetKey::FromText(v.first.c_str()), v.second.c_str());
        const std::string out = mPlugin->OnSearchToken(cZKString("qxgracenote_search"), args.Get()).GetString();
        EXPECT_TRUE(Answered());
        EXPECT_TRUE(Pump([] { return true; }));
        return out;
    }
    std::vector<std::string> ChatTexts() {
        std::vector<std::string> out;
        for (const auto& line : mChat->Lines()) out.push_back(line.mText);
        mChat->mMsgs.clear();
        return out;
    }

    tAutoRefCount<qxtest::cEventRecorder<cDataQuery>> mQueries;
};

TEST_F(GracenotePluginTest, RequestBodiesNameOnlyTheGivenTextsEscaped) {
    Set("userid", "U-1");
    cQXGracenote::cSearch title;
    title.mTitle = "Song";
    EXPECT_EQ(mPlugin->SearchBody(title),
              "<QUERIES><LANG>eng</LANG><AUTH><CLIENT>284039615-7C2E9A04D1B3F6E8A5C07D92B4E1F3A6</CLIENT>"
              "<USER>U-1</USER></AUTH><QUERY CMD=\"ALBUM_SEARCH\"><TEXT TYPE=\"TRACK_TITLE\">Song</TEXT>"
              "<OPTION><PARAMETER>SELECT_EXTENDED</PARAMETER><VALUE>COVER, MOOD, TEMPO</VALUE></OPTION></QUERY>"
              "</QUERIES>");
    cQXGracenote::cSearch all;
    all.mTitle = "T";
    all.mArtist = "AC/DC & <Friends>";
    all.mAlbum = "L";
    const std::string body = mPlugin->SearchBody(all);
    EXPECT_NE(body.find("<TEXT TYPE=\"ARTIST\">AC/DC &amp; &lt;Friends&gt;</TEXT><TEXT TYPE=\"TRACK_TITLE\">T</TEXT>"
                        "<TEXT TYPE=\"ALBUM_TITLE\">L</TEXT><MODE>SINGLE_BEST_COVER</MODE><OPTION><PARAMETER>COVER_SIZE"
                        "</PARAMETER><VALUE>THUMBNAIL,SMALL,MEDIUM,LARGE,XLARGE</VALUE></OPTION>"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("<Friends>"), std::string::npos);
    EXPECT_EQ(mPlugin->RegisterBody(),
              "<QUERIES><QUERY CMD=\"REGISTER\"><CLIENT>284039615-7C2E9A04D1B3F6E8A5C07D92B4E1F3A6</CLIENT></QUERY>"
              "</QUERIES>");
}

TEST_F(GracenotePluginTest, DataQueriesAreAnsweredFromTheService) {
    // The first start stored the built-in ids and sent no registration.
    EXPECT_EQ(Value("userid"), cQXGracenote::kDefaultUserId);
    EXPECT_TRUE(mStandIn->Requests().empty());

    struct cCase {
        const char* mName;
        int mStatus;
        std::string mBody;
        std::string mExpected;  // "" for 20 of 25 albums
    } cases[] = {
        {"25 albums", 200, Albums(25), ""},
        {"no album", 200, "<RESPONSES><RESPONSE STATUS=\"NO_MATCH\"/></RESPONSES>", R"({"gn":[]})"},
        {"malformed", 200, Albums(1).substr(0, Albums(1).size() - 23) + "<ALBUM><TITLE>Broken", ""},
        {"failure", 500, "oops", R"({"found":false})"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(mStandIn->Answer(kPath, c.mStatus, c.mBody));
        Ask("search_title", {{"title", "Song"}});
        const Json::Value body = OneAnswer();
        const Json::Value request = mStandIn->Requests(kPath).back();
        EXPECT_EQ(request["method"].asString(), "POST");
        EXPECT_EQ(request["headers"]["content-type"].asString(), "text/xml");
        EXPECT_NE(request["body"].asString().find("<TEXT TYPE=\"TRACK_TITLE\">Song</TEXT><OPTION>"), std::string::npos);
        if (c.mStatus == 200 && c.mExpected.empty() && std::string(c.mName) == "25 albums") {
            EXPECT_TRUE(body["found"].asBool());
            ASSERT_EQ(body["gn"].size(), 20u);
            EXPECT_EQ(body["gn"][19]["album"].asString(), "Album 20");
            EXPECT_EQ(body["gn"][0], Parse(R"({"artist":"Artist 1","album":"Album 1","year":"2001","genre":"Pop",
                "albumart":"https://covers.test/1.jpg","id":"T-1","title":"Song 1"})"));
        } else if (c.mExpected.empty()) {
            EXPECT_FALSE(body["found"].asBool()) << body;
            EXPECT_EQ(body["gn"].size(), 1u) << body;
        } else {
            EXPECT_EQ(body, Parse(c.mExpected));
        }
    }
    // An unknown kind and a query for another plugin get no answer and send nothing.
    const size_t sent = mStandIn->Requests().size();
    Ask("search_lyrics", {{"title", "Song"}});
    Ask("search_title", {{"title", "Song"}}, "qxother");
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(mStandIn->Requests().size(), sent);

    // Without a user id every query is answered at once, without asking the service.
    Set("userid", "");
    Ask("search_lyrics", {{"title", "Song"}});
    EXPECT_EQ(OneAnswer(), Parse(R"({"found":false})"));
    EXPECT_EQ(mStandIn->Requests().size(), sent);
}

TEST_F(GracenotePluginTest, TheTokenSaysTheAlbumsInTheCommandsChat) {
    // Off, without a viewer or without texts: nothing.
    EXPECT_EQ(Token({{"title", "Song"}}), "");
    SetBool("pluginEnabled", true);
    EXPECT_EQ(Token({{"title", "Song"}}, 0), "");
    EXPECT_EQ(Token({{"numresults", "3"}}), "");
    EXPECT_EQ(std::string(mPlugin->OnSearchToken(cZKString("qxgracenote_search"), nullptr).GetString()), "");
    EXPECT_TRUE(mStandIn->Requests().empty());
    EXPECT_TRUE(mChat->mMsgs.empty());

    ASSERT_TRUE(mStandIn->Answer(kPath, 200, Albums(5)));
    EXPECT_EQ(Token({{"title", "Song"}, {"artist", "Artist"}, {"numresults", "3"}, {"service", "qxtwitch"},
                     {"channelname", "#streamer"}, {"channelid", "12"}}),
              "searching...");
    const std::vector<qxtest::cChatRecorder::cLine> lines = mChat->Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.mService, "qx");
        EXPECT_EQ(line.mNick, "qx");
        EXPECT_EQ(line.mTargetService, "qxtwitch");
        EXPECT_EQ(line.mChannel, "#streamer");
        EXPECT_EQ(line.mFlags, 3u);
    }
    EXPECT_EQ(mChat->mMsgs[0]->mChannelId, 12u);
    EXPECT_EQ(ChatTexts(), (std::vector<std::string>{"Song search results", "Album 1(2001) Artist 1 - Song 1",
                                                     "Album 2(2002) Artist 2 - Song 2", "Album 3(2003) Artist 3 - Song 3"}));
    ASSERT_TRUE(mStandIn->Answer(kPath, 200, Albums(25)));
    for (const char* n : {"0", "30"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Token({{"title", "Song"}, {"numresults", n}}), "searching...");
        EXPECT_EQ(ChatTexts().size(), 21u);
    }
    // A line of an album missing members reads them as empty.
    ASSERT_TRUE(mStandIn->Answer(kPath, 200, "<RESPONSES><RESPONSE><ALBUM><TITLE>Only</TITLE></ALBUM></RESPONSE></RESPONSES>"));
    EXPECT_EQ(Token({{"album", "Only"}}), "searching...");
    EXPECT_EQ(ChatTexts(), (std::vector<std::string>{"Song search results", "Only()  - "}));
}

TEST_F(GracenotePluginTest, SetupKeepsTheIdsSecretAndTheUserIdSurvivesRestarts) {
    mPlugin->GetConfig()->SetUint32(cAssetKey::FromText("defaultQueryResults"), 9);
    qxtest::cRouteReply r = Call(kPost, "/plugin/qxgracenote/config/plugin", R"({"pluginEnabled":true,"userid":"U-mine"})");
    EXPECT_EQ(r.json, Parse(R"({"title":"Update Gracenote Plugin Setup","result":"Successful"})"));
    EXPECT_EQ(mPlugin->GetConfig()->GetUint32(cAssetKey::FromText("defaultQueryResults"), 0), 5u);
    EXPECT_TRUE(mPlugin->IsEnabled());
    const qxtest::cRouteReply shown = Call(kGet, "/plugin/qxgracenote/data/plugin");
    EXPECT_TRUE(shown.json["pluginEnabled"].asBool());
    EXPECT_EQ(shown.json["userid"].asString(), "");
    EXPECT_TRUE(shown.json["userid_set"].asBool());
    EXPECT_TRUE(shown.json["client_id_set"].asBool());
    EXPECT_EQ(shown.body.find("U-mine"), std::string::npos);
    EXPECT_EQ(shown.body.find("284039615-7C2E"), std::string::npos);
    // Empty ids keep the stored ones; a body that is no JSON object saves nothing.
    Call(kPost, "/plugin/qxgracenote/config/plugin", R"({"pluginEnabled":true,"userid":"","client_id":""})");
    EXPECT_EQ(Call(kPost, "/plugin/qxgracenote/config/plugin", "not json").json["result"].asString(), "Failed");
    EXPECT_TRUE(mPlugin->IsEnabled());
    Start();
    EXPECT_EQ(Value("userid"), "U-mine");
    EXPECT_EQ(Value("client_id"), cQXGracenote::kDefaultClientId);
    EXPECT_TRUE(mStandIn->Requests().empty());
    // Registration is asked only while no user id is stored; its answer is not kept in a log.
    Set("userid", "");
    mPlugin->GetConfig()->Save();
    ASSERT_TRUE(mStandIn->Answer(kPath, 200, "<RESPONSES><RESPONSE STATUS=\"OK\"><USER>U-secret</USER></RESPONSE></RESPONSES>"));
    Start();
    ASSERT_TRUE(Answered());
    ASSERT_EQ(mStandIn->Requests(kPath).size(), 1u);
    EXPECT_NE(mStandIn->Requests(kPath)[0]["body"].asString().find("<QUERY CMD=\"REGISTER\">"), std::string::npos);
}

TEST_F(GracenotePluginTest, ShutdownLeavesNothingAndDropsAnswersOnTheWay) {
    EXPECT_EQ(Routes("/plugin/qxgracenote/"), 2u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxgracenote_search")), 1u);
    SetBool("pluginEnabled", true);
    Json::Value slow(Json::arrayValue);
    slow.append(Parse(R"({"status":200,"delay":0.3})"));
    slow[0]["body"] = Albums(2);
    ASSERT_TRUE(mStandIn->Script(kPath, slow));
    tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
    q->mSource = "qxmusic";
    q->mTarget = "qxgracenote";
    q->mAction = "search_all";
    q->mParameters.SetString(cAssetKey::FromText("title"), "Song");
    mHandler->PostEvent(q.Get());
    ASSERT_TRUE(Pump([&] { return mPlugin->Outstanding() == 1; }));
    tAutoRefCount<cIConfig> args(cConfig::Create());
    args->SetUint32(cAssetKey::FromText("viewerid"), 4);
    args->SetString(cAssetKey::FromText("title"), "Song");
    EXPECT_EQ(mPlugin->OnSearchToken(cZKString("qxgracenote_search"), args.Get()), cZKString("searching..."));
    mPlugin->Shutdown();
    ASSERT_TRUE(Answered());
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(mChat->mMsgs.empty());
    EXPECT_EQ(Routes("/plugin/qxgracenote/"), 0u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxgracenote_search")), 0u);
    // A query for the plugin now reaches nothing.
    Ask("search_title", {{"title", "Song"}});
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(mStandIn->Requests(kPath).size(), 2u);
}

TEST_F(GracenotePluginTest, AServiceWithACertificateForAnotherNameGetsNoRequest) {
    // A certificate from the trusted authority, for a name that is not the address asked.
    const std::string dir = mRoot + "/other";
    ASSERT_EQ(system(("mkdir -p '" + dir + "' && cd '" + dir +
                      "' && printf 'subjectAltName=DNS:other.test\\n' > ext.cnf && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.csr "
                      "-subj /CN=other.test >/dev/null 2>&1 && openssl x509 -req -in other.csr -CA '" +
                      mCerts.mCA + "' -CAkey '" + mCerts.mCAKey +
                      "' -CAcreateserial -out other.pem -days 2 -extfile ext.cnf >/dev/null 2>&1")
                         .c_str()),
              0);
    e2e::cWebServicesStandIn other(dir + "/standin", dir + "/other.pem", dir + "/other.key");
    ASSERT_TRUE(other.Up());
    Set("api_url", other.Url() + kPath);
    Ask("search_title", {{"title", "Song"}});
    EXPECT_EQ(OneAnswer(), Parse(R"({"found":false})"));
    EXPECT_TRUE(other.Requests().empty());
}

class GracenoteForm : public GracenotePluginTest {
protected:
    qxtest::cFormRoute Route() {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mPlugin->OnHttp(t); };
        r.path = "/plugin/qxgracenote/config/plugin";
        r.title = "Update Gracenote Plugin Setup";
        r.shown = [this] { return Call(kGet, "/plugin/qxgracenote/data/plugin").json; };
        // Stopped and started again on what it stored, its address as stored.
        r.restart = [this] {
            Stop();
            mPlugin = new ZK_NEW(kMemMisc, "plugin under test") cQXGracenote();
            ASSERT_TRUE(mPlugin->Init(1));
        };
        return r;
    }
};

TEST_F(GracenoteForm, EveryFieldOfTheSettingsFormIsRefusedNamingItOrStoredAsPosted) {
    qxtest::cFormRoute route = Route();
    std::vector<Json::Value> shown, secrets;
    for (const Json::Value& field : qxtest::FormFields(qxtest::PageDefinition("qxgracenote"), "plugin"))
        (field["kind"].asString() == "secret" ? secrets : shown).push_back(field);
    // Without an address nothing could be asked.
    route.extra["api_url"] = {[](const Json::Value& v) { return !v.asString().empty(); }, {}};
    qxtest::ProbeForm(shown, route);
    ASSERT_FALSE(secrets.empty());
    for (const Json::Value& field : secrets) qxtest::ProbeSecret(route, field, [this](const char* key) { return Value(key); });
    qxtest::ProbeBodies(route);
}

TEST_F(GracenoteForm, ASaveTheStoreRefusesChangesNothing) {
    qxtest::cFormRoute route = Route();
    ASSERT_EQ(qxtest::PostToForm(route, R"({"pluginEnabled":true,"client_id":"c1"})").json["result"].asString(), "Successful");
    const Json::Value shown = route.shown();
    const std::string address = Value("api_url");
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxconfig BEGIN SELECT RAISE(ABORT, 'no'); END"));
    const qxtest::cRouteReply reply =
        qxtest::PostToForm(route, R"({"pluginEnabled":false,"api_url":"https://elsewhere.example/"})");
    EXPECT_EQ(reply.json["title"].asString(), "Update Gracenote Plugin Setup");
    EXPECT_EQ(reply.json["result"].asString(), "Failed");
    EXPECT_EQ(route.shown(), shown);
    EXPECT_EQ(Value("api_url"), address);
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));
    route.restart();
    EXPECT_EQ(route.shown(), shown);
}

}  // namespace
