// The poll plugin: answering from chat through its token as a chat command expands it, the one
// open rule of the token and the open-polls route, the admin routes as the web server hands
// them requests, and what Shutdown leaves behind.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

using polltest::PollTest;
using polltest::Utc;

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;
constexpr int32 kPut = cZKHttpRequest::kMethodPut;
constexpr int32 kDelete = cZKHttpRequest::kMethodDelete;

class PollToken : public PollTest {};

TEST_F(PollToken, ListsDescribesStoresAndRefusesAsTheViewerExpects) {
    const std::string end = "   \t\r\n";
    EXPECT_EQ(Poll(""), "Active polls: ");
    const uint32 choice = AddPoll("colour", cQXPoll_Question::kChoice, 4);
    const uint32 text = AddPoll("words", cQXPoll_Question::kText);
    const uint32 anon = AddPoll("7", cQXPoll_Question::kChoice, 2, true);
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET questionid=7 WHERE questionid=" + std::to_string(anon)));
    const uint32 named7 = AddPoll("7", cQXPoll_Question::kChoice, 2);
    const std::string list = "Active polls: [#1 (colour) : Question colour?]" + end + "[#2 (words) : Question words?]" +
                             end + "[#7 (7) : Question 7?]" + end + "[#" + std::to_string(named7) + " (7) : Question 7?]" + end;
    const std::string describeChoice = "Poll #1: [expected multiple choice answer] !poll 1 {selected answer} Question colour?"
                                       "1 : c1   " + end + "2 : c2   " + end + "3 : c3   " + end + "4 : c4   " + end;
    const std::string describeText = "Poll #2: [expected text answer] !poll 2 {long text answer} Question words?";
    const std::string thanksChoice = "Thank you alice for submitting to \"Poll #1: Question colour?\"";
    const std::string thanksText = "Thank you alice for submitting to \"Poll #2: Question words?\"";
    struct cCase {
        std::string mArgs;
        std::string mReply;
        const char* mStored;  // the newest answer row afterwards: "question/viewer/answer"
    };
    const std::string c = std::to_string(choice), t = std::to_string(text);
    const std::vector<cCase> cases = {
        {"", list, ""},
        {"nosuch", list, ""},
        {"7", "Poll #7: [expected multiple choice answer] !poll 7 {selected answer} Question 7?1 : c1   " + end +
                  "2 : c2   " + end, ""},
        {c, describeChoice, ""},
        {"colour", describeChoice, ""},
        {c + ", 2", thanksChoice, "1/11/2"},
        {c + ", 0", describeChoice, "1/11/2"},
        {c + ", 5", describeChoice, "1/11/2"},
        {c + ", two", describeChoice, "1/11/2"},
        {c + ", 02", describeChoice, "1/11/2"},
        {t, describeText, "1/11/2"},
        {t + ", <b>x</b>", describeText, "1/11/2"},
        {t + ", a < b", thanksText, "2/11/a &lt; b"},
        {t + ", <)>", thanksText, "2/11/&lt;)&gt;"},
        {t + ", red & blue", thanksText, "2/11/red &amp; blue"},
        {t + ", " + std::string(300, '&'), describeText, "2/11/red &amp; blue"},
        {"7, 1", "Thank you alice for submitting to \"Poll #7: Question 7?\"", "7/0/1"},
    };
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.mArgs);
        // The answer as typed in chat, after the first comma.
        const size_t comma = k.mArgs.find(", ");
        const std::string reply = comma == std::string::npos
                                      ? Poll(k.mArgs)
                                      : Poll(k.mArgs.substr(0, comma) + ", $answer", 11, "alice", k.mArgs.substr(comma + 2));
        EXPECT_EQ(reply, k.mReply);
        EXPECT_EQ(Select("SELECT questionid||'/'||viewerid||'/'||answer AS v FROM qxpoll_answer ORDER BY answerid DESC LIMIT 1"),
                  k.mStored);
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxpoll_answer WHERE answer=''"), "0") << "nothing is stored empty";

    // Windows and the switch.
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET startts='2026-06-02 00:00:00' WHERE questionid=1"));
    EXPECT_EQ(Poll(c + ", 1"), "Poll #1 (colour) is not yet open for responses.");
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET startts='2026-05-01 00:00:00', stopts='2026-05-31 00:00:00' WHERE questionid=1"));
    EXPECT_EQ(Poll(c), "Poll #1 (colour) is no longer accepting responses.");
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET isenabled=0 WHERE questionid=1"));
    EXPECT_EQ(Poll(c + ", 1"), "");
    Settings().SetBool(kKey_pluginEnabled, false);
    EXPECT_EQ(Poll(""), "") << "the plugin switched off answers nothing";
}

TEST_F(PollToken, TheTokenAndTheOpenPollsRouteFollowOneOpenRule) {
    struct cCase {
        const char* mWhat;
        const char* mStart;  // SQL values
        const char* mStop;
        bool mOpen;
    };
    const std::vector<cCase> cases = {
        {"no dates", "NULL", "NULL", true},
        {"the unset value in both", "'2006-11-16 00:00:00'", "'2006-11-16 00:00:00'", true},
        {"empty texts", "''", "''", true},
        {"start only, passed", "'2026-06-01 11:00:00'", "'2006-11-16 00:00:00'", true},
        {"start only, ahead", "'2026-06-01 13:00:00'", "NULL", false},
        {"stop only, ahead", "'2006-11-16 00:00:00'", "'2026-06-01 13:00:00'", true},
        {"stop only, passed", "NULL", "'2026-06-01 11:00:00'", false},
        {"equal bounds, passed", "'2026-01-01 00:00:00'", "'2026-01-01 00:00:00'", true},
        {"start is now", "'2026-06-01 12:00:00'", "'2026-06-01 13:00:00'", true},
        {"stop is now", "'2026-06-01 11:00:00'", "'2026-06-01 12:00:00'", true},
        {"stop before start", "'2026-06-01 13:00:00'", "'2026-06-01 11:00:00'", false},
    };
    const uint32 id = AddPoll("w", cQXPoll_Question::kChoice, 2);
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhat);
        ASSERT_TRUE(Exec(std::string("UPDATE qxpoll_question SET startts=") + c.mStart + ", stopts=" + c.mStop));
        const bool listed = Poll("") != "Active polls: ";
        const bool answered = Poll(std::to_string(id) + ", 1").rfind("Thank you", 0) == 0;
        const Json::Value active = Get("/plugin/qxpoll/data/active");
        EXPECT_EQ(listed, c.mOpen);
        EXPECT_EQ(answered, c.mOpen);
        EXPECT_EQ(active.size(), c.mOpen ? 1u : 0u);
    }
    mUtc = Utc("2026-06-01 12:00:00");
}

// The open polls page lists each open poll with its choices in order and the answers counted so
// far, from the first answer on and before it.
TEST_F(PollToken, TheOpenPollsRouteCountsTheAnswersOfEachPoll) {
    const uint32 choice = AddPoll("colour", cQXPoll_Question::kChoice, 10);
    const uint32 text = AddPoll("why", cQXPoll_Question::kText);
    Json::Value active = Get("/plugin/qxpoll/data/active");
    ASSERT_EQ(active.size(), 2u) << active;
    const Json::Value* first = &active[0];
    ASSERT_EQ((*first)["id"].asUInt(), choice) << active;
    EXPECT_EQ((*first)["results"]["totalanswers"].asUInt(), 0u);
    ASSERT_EQ((*first)["results"]["answers"].size(), 10u) << active;
    EXPECT_EQ(active[1]["results"]["totalanswers"].asUInt(), 0u);
    EXPECT_TRUE(active[1]["results"]["answers"].isArray());

    for (const char* answer : {"2", "10", "2"}) Poll(std::to_string(choice) + ", " + answer);
    Poll(std::to_string(text) + ", because <3 & more");
    active = Get("/plugin/qxpoll/data/active");
    ASSERT_EQ(active.size(), 2u) << active;
    std::map<std::string, std::pair<std::string, uint64_t>> votes;
    for (const Json::Value& a : active[0]["results"]["answers"])
        votes[a["choice"].asString()] = {a["answer"].asString(), a["votes"].asUInt64()};
    EXPECT_EQ(active[0]["results"]["totalanswers"].asUInt(), 3u);
    EXPECT_EQ(votes["2"], std::make_pair(std::string("c2"), uint64_t{2}));
    EXPECT_EQ(votes["10"], std::make_pair(std::string("c10"), uint64_t{1}));
    EXPECT_EQ(votes["1"], std::make_pair(std::string("c1"), uint64_t{0}));
    EXPECT_EQ(active[0]["question"].asString(), "Question colour?");
    EXPECT_EQ(active[1]["results"]["totalanswers"].asUInt(), 1u);
    EXPECT_EQ(active[1]["results"]["answers"][0]["answer"].asString(), "because &lt;3 &amp; more");
}

class PollRoutes : public PollTest {};

TEST_F(PollRoutes, EveryRouteTakesItsOwnMethodOnly) {
    struct cRoute {
        int32 mMethod;
        const char* mPath;
    };
    const std::vector<cRoute> routes = {
        {kGet, "/plugin/qxpoll/data/plugin"},      {kPost, "/plugin/qxpoll/config/plugin"},
        {kGet, "/plugin/qxpoll/data/active"},      {kGet, "/plugin/qxpoll/data/questions"},
        {kGet, "/plugin/qxpoll/data/question"},    {kPost, "/plugin/qxpoll/config/question"},
        {kPost, "/plugin/qxpoll/delete/question"}, {kGet, "/plugin/qxpoll/options/questiontypes"},
        {kGet, "/plugin/qxpoll/data/surveys"},     {kPut, "/media/qxpoll"},
        {kDelete, "/media/qxpoll"},
    };
    std::vector<std::string> registered;
    mHttpd->ForEachUrl([&](const cZKString& url) {
        if (std::string(url.GetString()).find("qxpoll") != std::string::npos) registered.push_back(url.GetString());
    });
    std::vector<std::string> expected;
    for (const cRoute& r : routes) expected.push_back(r.mPath);
    std::sort(registered.begin(), registered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered, expected);
    // Over the network: a method a route does not take never reaches the plugin (405).
    const uint16 port = StartPlain();
    const char* names[] = {"", "GET", "POST", "PUT", "", "DELETE"};
    Json::Value requests(Json::arrayValue);
    std::vector<std::string> what;
    for (const cRoute& r : routes)
        for (int32 method : {kGet, kPost, kPut, kDelete}) {
            if (method == r.mMethod || (std::string(r.mPath) == "/media/qxpoll" && (method == kPut || method == kDelete)))
                continue;
            requests.append(Request(names[method], r.mPath, method == kGet || method == kDelete ? "" : "{}"));
            what.push_back(std::string(names[method]) + " " + r.mPath);
        }
    const Json::Value answers = Requests(port, requests);
    ASSERT_EQ(answers.size(), what.size());
    for (size_t i = 0; i < what.size(); ++i) EXPECT_EQ(answers[static_cast<int>(i)]["status"].asInt(), 405) << what[i];
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxpoll_question"), "0");
}

TEST_F(PollRoutes, SettingsQuestionsAndDeletesAnswerAsThePagesExpect) {
    // Settings without an overlay plugin: the two switches only.
    Json::Value setup = Get("/plugin/qxpoll/data/plugin");
    EXPECT_EQ(setup.getMemberNames(), (std::vector<std::string>{"enableWidget_qxpoll", "pluginEnabled"}));
    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    setup = Get("/plugin/qxpoll/data/plugin");
    EXPECT_EQ(setup["overlayId"].asInt(), 40);
    EXPECT_EQ(setup["enableOverlay"].asBool(), false);
    EXPECT_EQ(Get("/plugin/qxpoll/data/plugin")["overlayId"].asInt(), 40) << "found again, not made twice";
    EXPECT_EQ(mApp->mOverlay->mAlerts, (std::vector<std::string>{"activePoll"}));
    EXPECT_EQ(mApp->mOverlay->mLastPlugin, "qxpoll");
    EXPECT_EQ(mApp->mOverlay->mLastCategory, "main");

    // Saving: a missing switch is off; a body that is no JSON changes nothing.
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    on["enableOverlay"] = true;
    EXPECT_EQ(Post("/plugin/qxpoll/config/plugin", on)["result"].asString(), "Successful");
    EXPECT_TRUE(Settings().GetBool(cAssetKey::FromText("enableOverlay"), false));
    EXPECT_EQ(Call(kPost, "/plugin/qxpoll/config/plugin", "{nope").json["result"].asString(), "Failed");
    EXPECT_TRUE(mPoll->IsEnabled());
    // A post that names no switch keeps them.
    EXPECT_EQ(Post("/plugin/qxpoll/config/plugin", Json::Value(Json::objectValue))["title"].asString(),
              "Update Poll Plugin Setup");
    EXPECT_TRUE(mPoll->IsEnabled());
    Json::Value off(Json::objectValue);
    off["pluginEnabled"] = false;
    Post("/plugin/qxpoll/config/plugin", off);
    EXPECT_FALSE(mPoll->IsEnabled());

    EXPECT_EQ(Get("/plugin/qxpoll/options/questiontypes").toStyledString(),
              ParseJson(R"([{"text":"Multiple Choice","value":1},{"text":"Long Answer","value":2}])").toStyledString());
    EXPECT_EQ(Get("/plugin/qxpoll/data/surveys"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Get("/plugin/qxpoll/data/question", {{"id", "99"}}), ParseJson(R"({"id":-1,"questiontypeid":1})"));

    // Add, update; an unknown id is refused, and -1 adds; a failed save says so.
    Json::Value q = ParseJson(R"({"id":-1,"name":"n","isenabled":true,"question":"Q?","questiontypeid":1,)"
                              R"("answers[1][answer]":"a","answers[2][answer]":"b"})");
    Json::Value answer = Post("/plugin/qxpoll/config/question", q);
    EXPECT_EQ(answer["title"].asString(), "Add Question");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    q["id"] = 1;
    q["question"] = "Q2?";
    answer = Post("/plugin/qxpoll/config/question", q);
    EXPECT_EQ(answer["title"].asString(), "Update Question");
    EXPECT_EQ(Select("SELECT question AS v FROM qxpoll_question"), "Q2?");
    q["id"] = 55;
    const auto unknown = Call(kPost, "/plugin/qxpoll/config/question", Json::FastWriter().write(q));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json["message"].asString(), "id 55 names no question");
    q["id"] = -1;
    EXPECT_EQ(Post("/plugin/qxpoll/config/question", q)["title"].asString(), "Add Question");
    EXPECT_EQ(Select("SELECT questionid AS v FROM qxpoll_question ORDER BY questionid"), "1|2");
    q["question"] = std::string(2000, 'x');
    answer = Post("/plugin/qxpoll/config/question", q);
    EXPECT_EQ(answer["result"].asString(), "Failed");
    EXPECT_EQ(Call(kPost, "/plugin/qxpoll/config/question", "not json").json["result"].asString(), "Failed");
    // A poll is of one of the two types, and its window does not close before it opens.
    const struct {
        const char* member;
        Json::Value value;
        const char* message;
    } refused[] = {
        {"questiontypeid", 7, "questiontypeid must be between 1 and 2"},
        {"questiontypeid", -1, "questiontypeid must be between 1 and 2"},
        {"endts", "2026-05-01 00:00:00", "endts must not be before startts"},
    };
    q["question"] = "Q3?";
    q["startts"] = "2026-06-01 00:00:00";
    for (const auto& r : refused) {
        Json::Value bad = q;
        bad[r.member] = r.value;
        const auto reply = Call(kPost, "/plugin/qxpoll/config/question", Json::FastWriter().write(bad));
        EXPECT_EQ(reply.status, 400) << r.message;
        EXPECT_EQ(reply.json["message"].asString(), r.message);
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxpoll_question"), "2");
    EXPECT_EQ(Get("/plugin/qxpoll/data/question", {{"id", "1"}})["answers"]["2"]["answer"].asString(), "b");

    // The grid, sorted and paged.
    const Json::Value grid = Get("/plugin/qxpoll/data/questions", {{"rows", "1"}, {"page", "2"}, {"sidx", "questionid"}, {"sord", "asc"}});
    EXPECT_EQ(grid["records"].asUInt(), 2u);
    EXPECT_EQ(grid["total"].asDouble(), 2.0);
    EXPECT_EQ(grid["page"].asUInt(), 2u);
    ASSERT_EQ(grid["rows"].size(), 1u);
    EXPECT_EQ(grid["rows"][0]["id"].asUInt(), 2u);
    EXPECT_EQ(Call(kGet, "/plugin/qxpoll/data/questions", "", {{"sidx", "data; drop"}}).status, 400);

    // Delete by POST; a body that is no JSON deletes nothing.
    EXPECT_EQ(Call(kPost, "/plugin/qxpoll/delete/question", "x", {{"id", "2"}}).json["result"].asString(), "Failed");
    EXPECT_EQ(Call(kPost, "/plugin/qxpoll/delete/question", "{\"id\":2}").json["result"].asString(), "Successful");
    EXPECT_EQ(Select("SELECT questionid AS v FROM qxpoll_question"), "1");
}

// With "enableOverlay" on, each poll that opens (its start time passed, or saved open) fires the
// overlay's "activePoll" alert once, its number and question in $(message); polls open at start,
// and polls opening while the switch or the plugin is off, fire nothing.
TEST_F(PollRoutes, APollThatOpensFiresTheActivePollAlertWhileTheOverlaySwitchIsOn) {
    mApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    AddPoll("early", cQXPoll_Question::kChoice, 2);
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET startts='2026-06-01 12:00:05' WHERE questionid=1"));
    AddPoll("open", cQXPoll_Question::kChoice, 2);
    Settings().SetBool(cAssetKey::FromText("enableOverlay"), true);
    const auto message = [&] {
        const auto& tokens = mScript->GetTokens();
        const auto at = tokens.find(cAssetKey::FromText("message"));
        return at == tokens.end() ? std::string() : std::string(at->second.mValue.GetString());
    };
    const auto postPoll = [&](const char* name, const char* start) {
        Json::Value q(Json::objectValue);
        q["id"] = -1;
        q["name"] = name;
        q["isenabled"] = true;
        q["question"] = std::string("Which ") + name + "?";
        q["questiontypeid"] = 1;
        q["answers[1][answer]"] = "a";
        q["startts"] = start;
        EXPECT_EQ(Post("/plugin/qxpoll/config/question", q)["result"].asString(), "Successful") << name;
    };
    const struct {
        const char* what;
        const char* now;
        std::function<void()> before;
        size_t fires;          // alerts fired so far
        const char* message;   // $(message) of the last one
    } steps[] = {
        {"start: the open poll only noted", "2026-06-01 12:00:00", [] {}, 0, ""},
        {"the same second again", "2026-06-01 12:00:00", [] {}, 0, ""},
        {"the early poll's start passed", "2026-06-01 12:00:05", [] {}, 1, "Poll #1: Question early?"},
        {"still open a second later", "2026-06-01 12:00:06", [] {}, 1, "Poll #1: Question early?"},
        {"saved open, the same second", "2026-06-01 12:00:06", [&] { postPoll("snack", ""); }, 2, "Poll #3: Which snack?"},
        {"saved to open later", "2026-06-01 12:00:07", [&] { postPoll("later", "2026-06-01 12:00:09"); }, 2,
         "Poll #3: Which snack?"},
        {"the overlay switch off", "2026-06-01 12:00:08",
         [&] { Settings().SetBool(cAssetKey::FromText("enableOverlay"), false); }, 2, "Poll #3: Which snack?"},
        {"opened while the switch is off", "2026-06-01 12:00:09", [] {}, 2, "Poll #3: Which snack?"},
        {"the plugin off, the switch on", "2026-06-01 12:00:10",
         [&] {
             Settings().SetBool(kKey_pluginEnabled, false);
             Settings().SetBool(cAssetKey::FromText("enableOverlay"), true);
             postPoll("off", "");
         },
         2, "Poll #3: Which snack?"},
        {"switched on, a poll re-enabled", "2026-06-01 12:00:11",
         [&] {
             Settings().SetBool(kKey_pluginEnabled, true);
             ASSERT_TRUE(Exec("UPDATE qxpoll_question SET isenabled=0 WHERE questionid=2"));
             mPoll->Update(0, 0.0f);
             ASSERT_TRUE(Exec("UPDATE qxpoll_question SET isenabled=1 WHERE questionid=2"));
             mUtc = Utc("2026-06-01 12:00:12");
         },
         3, "Poll #2: Question open?"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        mUtc = Utc(step.now);
        step.before();
        mPoll->Update(0, 0.0f);
        ASSERT_EQ(mApp->mOverlay->mFires.size(), step.fires);
        if (step.fires == 0) continue;
        const auto& fire = mApp->mOverlay->mFires.back();
        EXPECT_EQ(fire.alert, "activePoll");
        EXPECT_EQ(fire.plugin, "qxpoll");
        EXPECT_EQ(message(), step.message);
    }
}

TEST_F(PollRoutes, TheImageHooksActOnTheServersOwnNoticeOnly) {
    const std::string notice = R"({"asset":"activePollImage_files","filename":"/media/qxpoll/a.png","mimetype":"image/png","size":3})";
    // A client's PUT changes nothing.
    Call(kPut, "/media/qxpoll", notice);
    EXPECT_EQ(Settings().GetString(cAssetKey::FromText("activePollImage")).Length(), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media"), "0");
    // The server's own notice of another field stores nothing either.
    Call(kPut, "/media/qxpoll/b.png", R"({"asset":"other_files","filename":"/media/qxpoll/b.png"})", {}, true);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media"), "0");
    const cReply stored = Call(kPut, "/media/qxpoll/a.png", notice, {}, true);
    ASSERT_TRUE(stored.answered);
    const std::string id = Select("SELECT id AS v FROM qxmedia_media");
    EXPECT_EQ(stored.json["id"].asString() == id || std::to_string(stored.json["id"].asUInt()) == id, true);
    EXPECT_EQ(std::string(Settings().GetString(cAssetKey::FromText("activePollImage")).GetString()), id);
    EXPECT_EQ(Get("/plugin/qxpoll/data/plugin")["activePollImage"].asString(), id);
    // The removal is the server's: the hook clears the setting and does not answer.
    EXPECT_FALSE(Call(kDelete, "/media/qxpoll", "", {{"id", id}}).answered);
    EXPECT_EQ(Settings().GetString(cAssetKey::FromText("activePollImage")).Length(), 0u);
}

// The image field's "Remove" keeps a file that an alert shows too: refused, naming it, with the
// poll's image in place; once nothing else shows it, it goes as before.
TEST_F(PollRoutes, TheImagesRemoveKeepsAFileThatAnAlertShows) {
    ASSERT_TRUE(Exec("CREATE TABLE IF NOT EXISTS qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, "
                     "imageid INTEGER, sfxid INTEGER)"));
    const cReply stored = Call(kPut, "/media/qxpoll/a.png",
                               R"({"asset":"activePollImage_files","filename":"/media/qxpoll/a.png","mimetype":"image/png","size":3})",
                               {}, true);
    ASSERT_TRUE(stored.answered);
    const std::string id = Select("SELECT max(id) AS v FROM qxmedia_media");
    ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (name, imageid, sfxid) VALUES ('activePoll', " + id + ", 0)"));
    const cReply refused = Call(kDelete, "/media/qxpoll", "", {{"id", id}});
    EXPECT_TRUE(refused.answered);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["result"].asString(), "Failed") << refused.json;
    EXPECT_EQ(refused.json["message"].asString(),
              "/media/qxpoll/a.png is used by the alert \"activePoll\", the poll setting \"activePollImage\"; choose another file there first");
    EXPECT_EQ(std::string(Settings().GetString(cAssetKey::FromText("activePollImage")).GetString()), id);
    ASSERT_TRUE(Exec("UPDATE qxalert_alert SET imageid=0"));
    EXPECT_FALSE(Call(kDelete, "/media/qxpoll", "", {{"id", id}}).answered);
    EXPECT_EQ(Settings().GetString(cAssetKey::FromText("activePollImage")).Length(), 0u);
}

TEST_F(PollRoutes, TheClientCountFollowsTheDashboardChannelOnlyAndNeverGoesBelowZero) {
    Settings().SetBool(cAssetKey::FromText("enableWidget_qxpoll"), true);
    KnowWidget();
    const auto event = [](int32 state, const char* channel) {
        tAutoRefCount<cZKEvent_OnConnection> e(new ZK_NEW(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
        e->mResult = state;
        e->mRetryCount = static_cast<int32>(cZKString(channel).GetHash());
        return e;
    };
    struct cStep {
        int32 mState;
        const char* mChannel;
        int32 mClients;
        size_t mMessages;  // add, place, size and results for an arrival
    };
    const std::vector<cStep> steps = {
        {cZKEvent_OnConnection::kDisconnect, "ChirpadooWS", 0, 0},  // a leave without its arrival
        {cZKEvent_OnConnection::kSuccess, "QXWSOverlay", 0, 0},     // another channel
        {cZKEvent_OnConnection::kSuccess, "ChirpadooWS", 1, 4},
        {cZKEvent_OnConnection::kFailed, "ChirpadooWS", 1, 0},
        {cZKEvent_OnConnection::kDisconnect, "ChirpadooWS", 0, 0},
        {cZKEvent_OnConnection::kDisconnect, "ChirpadooWS", 0, 0},
    };
    for (const cStep& step : steps) {
        mPoll->OnWSProtocolFlowControl(event(step.mState, step.mChannel).Get());
        EXPECT_EQ(mPoll->GetWidget().GetClients(), step.mClients) << step.mState << " " << step.mChannel;
        EXPECT_EQ(Sent().size(), step.mMessages) << step.mState << " " << step.mChannel;
    }
}

TEST_F(PollRoutes, ShutdownLeavesNoTokenRouteFeedOrHandler) {
    mPoll->Shutdown();
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxpoll_poll")), 0u);
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += std::string(url.GetString()).find("qxpoll") != std::string::npos; });
    EXPECT_EQ(routes, 0u);
    EXPECT_TRUE(mWs->mFeeds.empty());
    EXPECT_TRUE(mWs->mProtocols.empty());
    mPoll = nullptr;
}

}  // namespace
