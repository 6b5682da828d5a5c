// The OBS plugin against the OBS stand-in: the handshake and its authentication, the connection
// step tick by tick, the requests and their replies, OBS's events, malformed frames, the routes,
// the tokens and what is left after Shutdown.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "obs_test_support.h"
#include "zkfilehash.h"

namespace {

using obstest::Object;
using obstest::ObsTest;

// The fixed digest expected in the first two tests belongs to this password, so changing it means
// computing that text anew.
const char* const kPassword = "supersecretpassword";

Json::Value PasswordPlan(const char* password) { return Object({{"password", password}}); }

// The request ids the bot sent, in order.
std::vector<std::string> Ids(const std::vector<Json::Value>& requests) {
    // The ids are kept as text because some carry a suffix: the list requests use "1u" and "2u",
    // while the version and status requests use plain digits.
    std::vector<std::string> out;
    for (const Json::Value& r : requests) out.push_back(r["requestId"].asString());
    return out;
}

TEST(ObsAuthentication, TheProtocolsExampleAndFreshSaltsAsPythonsHashlibComputesThem) {
    EXPECT_EQ(cQXOBS::Authentication(kPassword, "PZVzEosHrSuh2MF9YVAzyQr6", "ztLArsvkrjiJWgAT2jaJcmRr"),
              "zZgWipvwSGrw748kHN4gNpBC1IaeiiWX3Hjkrm849Sc=");
    // Salts whose first digest holds a zero byte (which a text routine would cut short) and two
    // ordinary ones, checked against python's hashlib.
    std::vector<std::string> salts = {"q8L2sQ9dT4kP0w", "Z"};
    // Looks for two more salts to add to the two ordinary ones. About one SHA-256 digest in eight
    // holds a zero byte, so a few dozen tries normally do. The cap of 10000 ends the search if the
    // digests never hold one, and the size check below then fails the test.
    for (int i = 0; salts.size() < 4 && i < 10000; ++i) {
        const std::string salt = "salt" + std::to_string(i);
        // Both temporary strings live until the end of this statement, so the pointer stays valid
        // during the call. The digest is searched as raw bytes: a result in hex text could never
        // contain the zero byte.
        const std::string digest = ZKHash::Sha256((std::string(kPassword) + salt).data(), std::string(kPassword).size() + salt.size());
        if (digest.find('\0') != std::string::npos) salts.push_back(salt);
    }
    ASSERT_EQ(salts.size(), 4u);
    for (const std::string& salt : salts) {
        const std::string challenge = "challenge-" + salt;
        const std::string mine = cQXOBS::Authentication(kPassword, salt, challenge);
        // A SHA-256 digest has 32 bytes. Base64 turns each started group of 3 bytes into 4
        // characters, so 11 groups give 44, padding included. A digest cut short at a zero byte
        // would come out shorter.
        EXPECT_EQ(mine.size(), 44u) << salt;
        // Python computes base64(sha256(base64(sha256(password + salt)) + challenge)). The
        // arguments stand in single quotes for the shell, which works because the password, salts
        // and challenges hold just letters, digits and hyphens. The empty end keeps a newline out
        // of the compared output.
        const std::string command =
            webtest::Python() +
            " -c 'import base64,hashlib,sys;b=lambda t:base64.b64encode(hashlib.sha256(t.encode()).digest()).decode();"
            "print(b(b(sys.argv[1]+sys.argv[2])+sys.argv[3]),end=\"\")' '" +
            kPassword + "' '" + salt + "' '" + challenge + "'";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char out[128] = {};
        // Reads at most 127 bytes, ample for the 44 expected. If Python cannot run, the shell
        // still starts and the pipe is not null, but nothing is read and the comparison below
        // fails.
        const size_t n = fread(out, 1, sizeof out - 1, pipe);
        pclose(pipe);
        EXPECT_EQ(mine, std::string(out, n)) << salt;
    }
}

// Adds nothing to the fixture; it gives the handshake tests a suite name of their own.
class ObsHandshake : public ObsTest {};

TEST_F(ObsHandshake, TheStoredPasswordIdentifiesWithTheProtocolsDigest) {
    // Fixing the salt and the challenge makes the plugin's answer predictable, so the whole
    // Identify message can be compared with a constant.
    Start(Object({{"password", kPassword}, {"salt", "PZVzEosHrSuh2MF9YVAzyQr6"}, {"challenge", "ztLArsvkrjiJWgAT2jaJcmRr"}}));
    // The password is stored after Start but before the clock passes the first attempt's 30 s, so
    // that attempt already uses it.
    Settings().SetString(cAssetKey::FromText("obsWSPassword"), kPassword);
    mClock->AdvanceMs(30001);
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    // Op code 1 is the client's Identify in the OBS WebSocket protocol. JsonCpp keeps object keys
    // sorted, so the text compared below does not depend on the order in which the plugin filled
    // in the fields.
    const std::vector<Json::Value> identify = mStandIn->Sent(1);
    ASSERT_EQ(identify.size(), 1u);
    EXPECT_EQ(obstest::Text(identify[0]),
              R"({"authentication":"zZgWipvwSGrw748kHN4gNpBC1IaeiiWX3Hjkrm849Sc=","eventSubscriptions":2047,"rpcVersion":1})");
    EXPECT_EQ(Value("obsWSPassword"), kPassword);
    // The handshake's User-Agent is the network layer's platform.
    const std::vector<Json::Value> upgrades = mStandIn->Records("upgrade");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_NE(upgrades[0]["headers"]["user-agent"].asString().find("(Linux; x64) qxobs/1.0"), std::string::npos);
    // The first request is GetVersion, id "0".
    ASSERT_TRUE(Asked("GetVersion"));
    EXPECT_EQ(Ids(mStandIn->Requests("GetVersion")), std::vector<std::string>{"0"});
    // The password never reaches the log.
    EXPECT_EQ(LogCount(kPassword), 0u);
}

TEST_F(ObsHandshake, NothingStoredAnswersWithTheDefaultAndNoPasswordAskedSendsNoAuthentication) {
    Start(PasswordPlan(cQXOBS::kDefaultPassword));
    mClock->AdvanceMs(30001);
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    EXPECT_EQ(Value("obsWSPassword"), "");
    EXPECT_TRUE(mPlugin->HasComms());
    EXPECT_TRUE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, false));

    // A server without a password: the Identify holds the version and the subscriptions only.
    ASSERT_TRUE(Command(Object({{"op", "plan"}, {"set", Object({{"password", Json::Value()}})}})));
    ASSERT_TRUE(Command(Object({{"op", "close"}, {"code", 1001}})));
    // Wait for the drop to be noticed before moving the clock. Otherwise the next wait for the
    // identified state could be met by the old connection, and the second Identify would not be
    // there yet.
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() != cQXOBS::kStateIdentified; }));
    EXPECT_FALSE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, false));
    mClock->AdvanceMs(30001);
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    const std::vector<Json::Value> identify = mStandIn->Sent(1);
    ASSERT_EQ(identify.size(), 2u);
    EXPECT_EQ(obstest::Text(identify[1]), R"({"eventSubscriptions":2047,"rpcVersion":1})");
}

// OBS refuses the password (close 4009): one log line, the setting kept, and no attempt more
// until the page sets another password (or address), or the plugin is switched off and on; the
// page and the status widget say what to do meanwhile.
TEST_F(ObsHandshake, ARefusedPasswordStopsTheAttemptsAndSaysSoUntilThePageChangesIt) {
    Start(PasswordPlan(kPassword));
    Settings().SetString(cAssetKey::FromText("obsWSPassword"), "wrong");
    Settings().SetBool(cAssetKey::FromText("enableWidget_status"), true);
    const Json::Value definition =
        e2e::ParseJson(e2e::ReadFile(zktest::SourcePath("htlocal/plugin/qxobs/definition.json")));
    // The widget is set up from the shipped page definition before the dashboard connects, so that
    // the messages collected at the end include its connection line.
    Json::Value widgets = definition["content"][1]["widgets"];
    mPlugin->GetWidgetStatus(widgets);
    StartDashboard(StartPlain(), {});
    ASSERT_TRUE(Pump([&] { return mPlugin->GetWidget().GetClients() == 1; }, 120000));
    const std::string kWords = "OBS refused the password: check it on this page";
    const auto shown = [&] { return Get("/plugin/qxobs/data/plugin")["connectionStatus"].asString(); };
    const auto refused = [&](size_t closes) {
        return Until(
            [&] { return mStandIn->Records("closed").size() == closes && mPlugin->GetState() == cQXOBS::kStateIdle; });
    };
    EXPECT_EQ(shown(), "");

    mClock->AdvanceMs(30001);
    Tick();
    ASSERT_TRUE(refused(1)) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("closed")[0]["code"].asInt(), 4009);
    EXPECT_EQ(LogCount("cQXOBS: OBS refused the password"), 1u);
    EXPECT_EQ(Value("obsWSPassword"), "wrong");
    EXPECT_FALSE(mPlugin->HasSocket());
    EXPECT_EQ(shown(), kWords);
    // Ten minutes: not one attempt more, and a save that changes nothing of the connection
    // tries nothing either.
    for (int i = 0; i < 20; ++i) Advance(30001);
    Post(Form());
    Advance(30001);
    EXPECT_EQ(mStandIn->Records("upgrade").size(), 1u);
    EXPECT_EQ(shown(), kWords);

    // Switched off and on: one attempt at once (the password is still wrong).
    Json::Value form = Form();
    // Switching off clears the words about the refusal at once, without waiting for another
    // attempt.
    form["pluginEnabled"] = false;
    Post(form);
    EXPECT_EQ(shown(), "");
    form["pluginEnabled"] = true;
    Post(form);
    // One tick is enough here: the test does not move the clock after switching on, so the attempt
    // cannot have come from the 30 s wait.
    Tick();
    ASSERT_TRUE(refused(2)) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("upgrade").size(), 2u);
    EXPECT_EQ(shown(), kWords);
    // Lets more than the widget's ten seconds pass while the refusal stands, before the right
    // password changes what it reports.
    Advance(10001);

    // The right password on the page: tried at once, identified, nothing more to say.
    form = Form();
    form["obsWSPassword"] = kPassword;
    Post(form);
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("upgrade").size(), 3u);
    EXPECT_EQ(shown(), "");
    Advance(10001);
    // Two refusals, two lines: the stored wrong password, then the same one after switching off
    // and on. The third connection was identified and adds none.
    EXPECT_EQ(LogCount("cQXOBS: OBS refused the password"), 2u);

    // The widget's connection line: the words while refused, OBS's state once identified.
    std::vector<std::string> lines;
    // Messages without "comms" are control messages such as add or remove and are skipped. Where a
    // status carries the connection words they are taken, else the plain state, so the list shows
    // in order what the widget reported.
    for (const Json::Value& m : StopDashboard())
        if (m.isMember("comms"))
            lines.push_back(m.isMember("connectionStatus") ? m["connectionStatus"].asString() : m["comms"].asString());
    // The twenty long steps above each pass the widget's ten seconds, so they alone account for
    // twenty lines. The count is a lower bound because other steps may add some.
    EXPECT_GE(std::count(lines.begin(), lines.end(), kWords), 20) << ::testing::PrintToString(lines);
    const auto ready = std::find(lines.begin(), lines.end(), "Ready");
    ASSERT_NE(ready, lines.end()) << ::testing::PrintToString(lines);
    // The search starts at the first "Ready", so it proves the words do not come back after the
    // connection was identified.
    EXPECT_EQ(std::find(ready, lines.end(), kWords), lines.end()) << ::testing::PrintToString(lines);
}

TEST_F(ObsTest, TickByTickTheAttemptTheListsAndTheStreamPoll) {
    Start();
    // Nothing before 30 s.
    Advance(30000);
    // Exactly 30000 ms is not enough; the attempt starts once the time has been passed, at 30001.
    EXPECT_EQ(mPlugin->GetState(), cQXOBS::kStateWaitConnect);
    EXPECT_TRUE(mStandIn->Records("upgrade").empty());
    Advance(1);
    ASSERT_TRUE(Until([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    // Identified: GetVersion only; the lists and the status come with the next tick.
    ASSERT_TRUE(Answered("GetVersion"));
    EXPECT_TRUE(mStandIn->Requests("GetSceneList").empty());
    Tick();
    // The status is awaited first although its id comes last. One counter numbers all requests: 0
    // for the version, 1 and 2 for the lists with their suffix, 3 for the status.
    ASSERT_TRUE(Answered("GetStreamStatus"));
    ASSERT_TRUE(Answered("GetSceneList"));
    ASSERT_TRUE(Answered("GetSceneTransitionList"));
    EXPECT_EQ(Ids(mStandIn->Requests("GetSceneList")), std::vector<std::string>{"1u"});
    EXPECT_EQ(Ids(mStandIn->Requests("GetSceneTransitionList")), std::vector<std::string>{"2u"});
    EXPECT_EQ(Ids(mStandIn->Requests("GetStreamStatus")), std::vector<std::string>{"3"});
    EXPECT_EQ(obstest::Text(mPlugin->GetSceneOptions()), R"([{"text":"Scene","value":"Scene"}])");
    EXPECT_EQ(obstest::Text(mPlugin->GetTransitionOptions()),
              R"([{"text":"Cut","value":"Cut"},{"text":"Fade","value":"Fade"}])");
    // The status again no earlier than 60 s after its reply.
    Advance(60000);
    Tick();
    EXPECT_EQ(mStandIn->Requests("GetStreamStatus").size(), 1u);
    Advance(1);
    ASSERT_TRUE(Answered("GetStreamStatus", 2));
    // The status poll does not fetch the lists again; that takes a new connection, as the end of
    // this test shows.
    EXPECT_EQ(mStandIn->Requests("GetSceneList").size(), 1u);

    // A refused status is asked again 60 s later.
    ASSERT_TRUE(Command(Object({{"op", "plan"}, {"set", Object({{"fail", Object({{"GetStreamStatus", 1}})}})}})));
    Advance(60001);
    ASSERT_TRUE(Answered("GetStreamStatus", 3));
    // 59000 ms and the 1001 below make 60001, the same wait as after a good reply. The tick in
    // between shows that a refusal does not bring the next request forward.
    Advance(59000);
    Tick();
    EXPECT_EQ(mStandIn->Requests("GetStreamStatus").size(), 3u);
    Advance(1001);
    ASSERT_TRUE(Answered("GetStreamStatus", 4));

    // A dropped connection comes back within 60 s and asks for the lists again.
    ASSERT_TRUE(Command(Object({{"op", "close"}, {"code", 1001}})));
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() != cQXOBS::kStateIdentified; }));
    // Replies to requests still open when the connection drops can no longer come, so the drop
    // must clear them.
    EXPECT_EQ(mPlugin->GetRequestsInFlight(), 0u);
    for (int i = 0; i < 60 && mPlugin->GetState() != cQXOBS::kStateIdentified; ++i) {
        Advance(1000);
        TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified || mStandIn->Records("upgrade").size() < 2; }, 2000);
    }
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; }));
    Tick();
    ASSERT_TRUE(Answered("GetSceneList", 2));
    ASSERT_TRUE(Answered("GetSceneTransitionList", 2));
    // Ids go on counting across connections.
    const std::vector<std::string> versions = Ids(mStandIn->Requests("GetVersion"));
    ASSERT_EQ(versions.size(), 2u);
    // The first connection used at least the ids 0 to 6: one version, two lists and four status
    // requests. A counter that started over would give "0" here.
    EXPECT_GT(std::stoul(versions[1]), 4u);
}

// OBS quits while connected and comes back later: the plugin tries within 30 s of the drop, 30 s
// after that attempt, then every 60 s, each try quiet but the first's one line; OBS back on its
// port is identified at the next try and asked for its lists again, and one line says so.
TEST_F(ObsTest, OBSGoneIsTriedWithin30sThenEvery60sQuietlyAndBackItIsAskedForItsLists) {
    StartIdentified();
    // A failed ASSERT inside a helper leaves just that helper, so the test has to stop itself
    // before it uses a connection that was never made.
    if (HasFatalFailure()) return;
    Tick();
    ASSERT_TRUE(Answered("GetSceneList"));
    const int port = mStandIn->Port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Brings the clock's ticks to the milliseconds in which GetNextAttempt counts, so that the two
    // can be subtracted.
    const auto now = [] { return ZKTime::TicksNow() / 1000000ull; };
    mStandIn.reset();  // OBS quits
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateWaitConnect; }));
    // The lines about the connection and its loss go, so the counts below cover the failed
    // attempts alone.
    ClearLog();
    for (uint32 failed = 1; failed <= 10; ++failed) {
        SCOPED_TRACE(failed);
        // Both values are unsigned: an attempt time already past would wrap to a huge number and
        // fail the checks below instead of passing as a short wait.
        const uint64 wait = mPlugin->GetNextAttempt() - now();
        if (failed == 1)
            EXPECT_LE(wait, 30000u);
        else
            EXPECT_EQ(wait, failed == 2 ? 30000u : 60000u);
        // Lands exactly on the attempt's time, where nothing may happen yet; the extra millisecond
        // below sets it off. The failure count tells the two apart, since the state is the same
        // before and after a failed try.
        Advance(wait);
        EXPECT_EQ(mPlugin->GetFailedAttempts(), failed - 1) << "no try before its time";
        Advance(1);
        ASSERT_TRUE(TickUntil([&] { return mPlugin->GetFailedAttempts() == failed; }));
        EXPECT_EQ(mPlugin->GetState(), cQXOBS::kStateWaitConnect);
    }
    // Ten tries, one line about OBS.
    EXPECT_EQ(LogCount("OBS cannot be reached at " + address), 1u);
    // Counts every line that names OBS or the port, whatever its wording, so a message added to
    // the retry path later also breaks the promise of quiet.
    size_t aboutObs = 0;
    std::istringstream lines(AllLines());
    for (std::string line; std::getline(lines, line);)
        aboutObs += line.find("OBS") != std::string::npos || line.find(std::to_string(port)) != std::string::npos;
    EXPECT_EQ(aboutObs, 1u) << AllLines();

    mStandIn = std::make_unique<e2e::cObsStandIn>(mRoot + "/obs-again", Object({{"port", port}}));
    // If the port had been taken meanwhile, the plugin would go on calling the old one, so stop
    // here with a clear reason.
    ASSERT_EQ(mStandIn->Port(), port) << mStandIn->Output();
    Advance(mPlugin->GetNextAttempt() - now() + 1);
    ASSERT_TRUE(Until([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    EXPECT_EQ(mPlugin->GetFailedAttempts(), 0u);
    Tick();
    ASSERT_TRUE(Answered("GetSceneList"));
    ASSERT_TRUE(Answered("GetSceneTransitionList"));
    EXPECT_EQ(LogCount("OBS reached again at " + address), 1u);
}

TEST_F(ObsTest, OBSsEventsMirrorTheStateAndPostStreamAndSceneEvents) {
    // With no scenes the plugin starts without a current scene, which is why the first scene event
    // below carries an empty name.
    StartIdentified(Object({{"scenes", Json::Value(Json::arrayValue)}}));
    // The ASSERT ends the lambda, not the test. A push that failed is still recorded as a failure,
    // and the waits below then run out.
    const auto push = [&](const char* type, const Json::Value& data) {
        ASSERT_TRUE(Command(e2e::cObsStandIn::Event(type, data)));
    };
    const Json::Value live = Object({{"outputActive", true}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STARTED"}});
    const Json::Value ended = Object({{"outputActive", false}, {"outputState", "OBS_WEBSOCKET_OUTPUT_STOPPED"}});
    push("StreamStateChanged", live);
    // The same state a second time posts nothing: three stream events give just two posts, 2 for
    // live and 0 for ended.
    push("StreamStateChanged", live);
    push("StreamStateChanged", ended);
    ASSERT_TRUE(Until([&] { return mPosted->mSeen.size() >= 2; }));
    push("CurrentProgramSceneChanged", Object({{"sceneName", "A"}}));
    push("CurrentProgramSceneChanged", Object({{"sceneName", "B"}}));
    ASSERT_TRUE(Until([&] { return mPosted->mSeen.size() >= 6; }));
    // Each scene change posts a pair: 4 with the scene being left, then 5 with the new one. Two
    // changes make four posts, which with the two stream posts gives the six awaited above. The
    // order within a pair is part of the check.
    EXPECT_EQ(mPosted->mSeen, (std::vector<std::string>{"info qxobs 2", "info qxobs 0", "scene qxobs 4 ", "scene qxobs 5 A",
                                                        "scene qxobs 4 A", "scene qxobs 5 B"}));
    EXPECT_EQ(Value("scene"), "B");
    EXPECT_EQ(std::string(mPlugin->GetCurrentScene().GetString()), "B");

    // Recording is stored and posts nothing; other event types leave no log line.
    mPosted->mSeen.clear();
    ClearLog();
    // That nothing was posted means something only once the frame has been handled, so this waits
    // for it instead of just sending.
    ASSERT_TRUE(PushThenSync(e2e::cObsStandIn::Event("RecordStateChanged", live)));
    EXPECT_TRUE(Setting("record"));
    EXPECT_TRUE(mPosted->mSeen.empty());
    ClearLog();
    ASSERT_TRUE(PushThenSync(e2e::cObsStandIn::Event("InputMuteStateChanged", Object({{"inputName", "Mic"}, {"inputMuted", true}}))));
    // An event without data is not taken as "recording stopped": the stored state stays on and
    // nothing is logged.
    ASSERT_TRUE(PushThenSync(e2e::cObsStandIn::Event("RecordStateChanged", Json::Value())));
    EXPECT_TRUE(Setting("record"));
    EXPECT_EQ(LogCount("cQXOBS"), 0u) << AllLines();
}

TEST_F(ObsTest, MalformedFramesAreLoggedAndTheConnectionStays) {
    StartIdentified();
    struct cCase {
        const char* mText;
        const char* mLine;
    };
    // Each row pairs a frame with the start of its log line. An op of the wrong type and a numeric
    // requestId are reported as JSON exceptions, while an unknown op and text that does not parse
    // have messages of their own. An array is valid JSON but counts as invalid here, since a
    // message must be an object.
    const cCase cases[] = {
        {"this is not json", "cQXOBS::OnWSMessage() exception: invalid json"},
        {R"({"op":3,"d":{}})", "cQXOBS::OnWSMessage() exception: unknown op code"},
        {R"({"op":"x","d":{}})", "cQXOBS::OnWSMessage() json exception: "},
        {R"({"op":7,"d":{"requestId":5,"requestStatus":{"result":true}}})", "cQXOBS::OnWSMessage() json exception: "},
        {R"([1,2])", "cQXOBS::OnWSMessage() exception: invalid json"},
    };
    for (const cCase& c : cases) {
        // Cleared for each case, so the count of one belongs to this frame and not to an earlier
        // one with the same message.
        ClearLog();
        ASSERT_TRUE(PushThenSync(Object({{"op", "send"}, {"text", c.mText}}))) << c.mText;
        EXPECT_EQ(LogCount(c.mLine), 1u) << c.mText << "\n" << AllLines();
        EXPECT_EQ(mPlugin->GetState(), cQXOBS::kStateIdentified) << c.mText;
        EXPECT_TRUE(mPlugin->HasComms()) << c.mText;
    }
    EXPECT_EQ(mStandIn->Records("closed").size(), 0u);
}

TEST_F(ObsTest, TheFirstStartsSettingsTheOptionsTheTestRouteAndAPortChangeThatConnectsAtOnce) {
    Start(Json::Value(Json::objectValue), false);
    // The page learns whether a password is set but not the password itself. "---" stands for no
    // scene and no transition while OBS has reported none.
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/data/plugin")),
              R"({"connectionStatus":"","enableWidget_status":false,"obsWSPassword_set":false,"obshost":"localhost",)"
              R"("obsport":4455,"pluginEnabled":true,"record":false,"scene":"---","stream":false,"transition":"---"})");
    // The second argument is the opposite of what is expected, so a flag that was never written
    // does not pass for one that was cleared.
    EXPECT_FALSE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, true));
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/options/scenes")), R"([{"text":"---","value":"---"}])");
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/options/transitions")), R"([{"text":"---","value":"---"}])");
    // The route accepts the command even though there is no connection to OBS yet.
    const qxtest::cRouteReply test = Route(cZKHttpRequest::kMethodGet, "/plugin/qxobs/test", "", {{"id", "getversion"}}, false);
    EXPECT_TRUE(test.answered);
    EXPECT_EQ(test.body, "command accepted");
    // Not answered means the plugin leaves the request alone: an unknown path, and a known path
    // with the wrong method.
    EXPECT_FALSE(Route(cZKHttpRequest::kMethodGet, "/plugin/qxobs/other").answered);
    EXPECT_FALSE(Route(cZKHttpRequest::kMethodPost, "/plugin/qxobs/data/plugin", "{}").answered);

    // Only the port changes, to the stand-in's: connected at once, long before the 30 s.
    mStandIn = std::make_unique<e2e::cObsStandIn>(mRoot + "/obs", Json::Value(Json::objectValue));
    ASSERT_NE(mStandIn->Port(), 0);
    // The host goes straight into the settings before the form is read, so the post that follows
    // differs from the stored values in the port alone.
    Settings().SetString(cAssetKey::FromText("obshost"), "127.0.0.1");
    Json::Value form = Form();
    form["obsport"] = mStandIn->Port();
    EXPECT_EQ(obstest::Text(Post(form)), R"({"result":"Successful","title":"Update OBS"})");
    ASSERT_TRUE(TickUntil([&] { return mPlugin->GetState() == cQXOBS::kStateIdentified; })) << mStandIn->Output();
    EXPECT_EQ(mStandIn->Records("upgrade").size(), 1u);
    EXPECT_TRUE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, false));
}

TEST_F(ObsTest, TheSettingsUpdateStartsStreamsSwitchesScenesOnceAndRefusesNonObjects) {
    Json::Value scenes(Json::arrayValue);
    scenes.append("A");
    scenes.append("B");
    StartIdentified(Object({{"scenes", scenes}}));
    Tick();
    ASSERT_TRUE(Answered("GetSceneList"));
    ASSERT_TRUE(Answered("GetStreamStatus"));
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/options/scenes")),
              R"([{"text":"A","value":"A"},{"text":"B","value":"B"},{"text":"---","value":"---"}])");
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/options/transitions")),
              R"([{"text":"Cut","value":"Cut"},{"text":"Fade","value":"Fade"},{"text":"---","value":"---"}])");
    Json::Value form = Form();
    EXPECT_EQ(form["scene"].asString(), "A");
    // Streaming switched on while OBS is not streaming: StartStream; a new scene: one switch.
    form["stream"] = true;
    form["scene"] = "B";
    EXPECT_EQ(obstest::Text(Post(form)), R"({"result":"Successful","title":"Update OBS"})");
    ASSERT_TRUE(Answered("StartStream"));
    ASSERT_TRUE(Answered("SetCurrentProgramScene"));
    // After switching, the plugin asks OBS which scene is current instead of relying on its own
    // request.
    ASSERT_TRUE(Answered("GetCurrentProgramScene"));
    EXPECT_EQ(mStandIn->Requests("StartStream").size(), 1u);
    EXPECT_EQ(obstest::Text(mStandIn->Requests("SetCurrentProgramScene")[0]["requestData"]), R"({"sceneName":"B"})");
    // Wait until OBS's answers have reached the settings. A form read earlier could still hold the
    // old scene and stream state, and posting it would not be "the same again".
    ASSERT_TRUE(Until([&] { return Setting("stream") && Value("scene") == "B"; }));
    // Posting the same again sends nothing.
    form = Form();
    Post(form);
    ASSERT_TRUE(PushThenSync(Object({{"op", "plan"}, {"set", Object({})}})));
    EXPECT_EQ(mStandIn->Requests("SetCurrentProgramScene").size(), 1u);
    EXPECT_EQ(mStandIn->Requests("StartStream").size(), 1u);

    // A body that is not a JSON object, or a field outside its rule, is refused and changes nothing.
    const std::string port = Value("obsport");
    // The row with pluginEnabled and a bad obshost shows that all fields are checked before one is
    // applied: its first field is valid, yet the plugin must still be enabled afterwards.
    const struct {
        const char* body;
        const char* message;
    } refused[] = {
        {"not json", "the body must be a JSON object"},
        {"[1,2]", "the body must be a JSON object"},
        {"\"text\"", "the body must be a JSON object"},
        {R"({"obsport":99999})", "obsport must be between 1 and 65535"},
        {R"({"obsport":-5})", "obsport must be between 1 and 65535"},
        {R"({"obsport":"abc"})", "obsport must be a whole number"},
        {R"({"pluginEnabled":false,"obshost":[1]})", "obshost must be a text"},
        // The address OBS listens on: a host name or an address.
        {R"({"obshost":"walk ok"})", "obshost must be a host name or an address"},
        {R"({"obshost":""})", "obshost must be a host name or an address"},
        {R"({"obshost":"http://obs"})", "obshost must be a host name or an address"},
        {R"({"obshost":"a..b"})", "obshost must be a host name or an address"},
        {R"({"obshost":"-obs"})", "obshost must be a host name or an address"},
        {R"({"obshost":"obs/x"})", "obshost must be a host name or an address"},
    };
    for (const auto& r : refused) {
        const qxtest::cRouteReply reply = Route(cZKHttpRequest::kMethodPost, "/plugin/qxobs/config/plugin", r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(obstest::Text(reply.json),
                  std::string(R"({"message":")") + r.message + R"(","result":"Failed","title":"Update OBS"})")
            << r.body;
    }
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Value("obshost"), "127.0.0.1");
    EXPECT_EQ(Value("obsport"), port);
    // A post that names one field keeps the others.
    EXPECT_EQ(obstest::Text(Route(cZKHttpRequest::kMethodPost, "/plugin/qxobs/config/plugin", "{}").json),
              R"({"result":"Successful","title":"Update OBS"})");
    EXPECT_TRUE(mPlugin->IsEnabled());
    EXPECT_EQ(Value("obshost"), "127.0.0.1");
    EXPECT_EQ(Value("obsport"), port);
    // Host names and addresses are taken (and put back after).
    for (const char* host : {"obs-pc.local", "localhost", "192.168.1.20", "::1", "[fe80::1]", "127.0.0.1"}) {
        const qxtest::cRouteReply reply = Route(cZKHttpRequest::kMethodPost, "/plugin/qxobs/config/plugin",
                                                std::string(R"({"obshost":")") + host + "\"}");
        EXPECT_EQ(reply.status, 200) << host << " " << reply.body;
        EXPECT_EQ(Value("obshost"), host);
    }

    // A password posted is stored and shown as set; an empty one keeps it.
    form = Form();
    form["obsWSPassword"] = "newpass";
    Post(form);
    EXPECT_EQ(Value("obsWSPassword"), "newpass");
    // The page is never given the stored password, so an empty field has to mean "unchanged";
    // otherwise each save of the form would erase it.
    form["obsWSPassword"] = "";
    Post(form);
    EXPECT_EQ(Value("obsWSPassword"), "newpass");
    EXPECT_TRUE(Get("/plugin/qxobs/data/plugin")["obsWSPassword_set"].asBool());
    EXPECT_EQ(obstest::Text(Get("/plugin/qxobs/data/plugin")).find("newpass"), std::string::npos);

    // Switched off: the socket closed, state idle, the flag down.
    form = Form();
    form["pluginEnabled"] = false;
    EXPECT_EQ(obstest::Text(Post(form)), R"({"result":"Successful","title":"Update OBS: plugin disabled"})");
    EXPECT_EQ(mPlugin->GetState(), cQXOBS::kStateIdle);
    EXPECT_FALSE(mPlugin->HasSocket());
    EXPECT_FALSE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, true));
    // At least one, not exactly one: the address and password posts above may have closed
    // connections of their own.
    ASSERT_TRUE(Until([&] { return mStandIn->Records("closed").size() >= 1; }));
}

TEST_F(ObsTest, TokensShowTheStateAndControlOBS) {
    Json::Value scenes(Json::arrayValue);
    for (const char* s : {"A", "B", "Game"}) scenes.append(s);
    StartIdentified(Object({{"scenes", scenes}}));
    EXPECT_EQ(Expand("$(qxobs_status)"), "stream: offline");
    EXPECT_EQ(Expand("$(qxobs_uptime)"), "uptime:  na");
    Tick();
    ASSERT_TRUE(Answered("GetSceneList"));
    // Without a scene name the token lists the scenes. Each name is followed by a comma and a
    // space, the last one too.
    EXPECT_EQ(Expand("$(qxobs_control, switchscene)"), "OBS Scenes: A, B, Game, ");
    // With a name the token expands to nothing. The chat line is posted later, after OBS has
    // accepted the switch, so it has to be waited for.
    EXPECT_EQ(Expand("$(qxobs_control, switchscene, Game)"), "");
    ASSERT_TRUE(Answered("SetCurrentProgramScene"));
    EXPECT_EQ(obstest::Text(mStandIn->Requests("SetCurrentProgramScene")[0]["requestData"]), R"({"sceneName":"Game"})");
    ASSERT_TRUE(Until([&] {
        return std::find(mPosted->mSeen.begin(), mPosted->mSeen.end(), "chat qx 3 Let's do some Game.") != mPosted->mSeen.end();
    }));
    // A scene OBS does not have: OBS refuses it (600), one line says so and the chat hears nothing.
    EXPECT_EQ(Expand("$(qxobs_control, switchscene, Nope)"), "");
    ASSERT_TRUE(Answered("SetCurrentProgramScene", 2));
    // Waits until the refusal has been handled; only then does the unchanged count of one chat
    // line prove that none was sent for "Nope".
    ASSERT_TRUE(PushThenSync(Object({{"op", "plan"}, {"set", Object({})}})));
    EXPECT_EQ(std::count_if(mPosted->mSeen.begin(), mPosted->mSeen.end(),
                            [](const std::string& s) { return s.find("Let's do some") != std::string::npos; }),
              1);
    EXPECT_EQ(LogCount("OBS did not switch to the scene \"Nope\" (600"), 1u) << AllLines();
    EXPECT_EQ(Expand("$(qxobs_control, record, start)"), "OBS StartRecording");
    ASSERT_TRUE(Answered("StartRecord"));
    // The request alone does not decide the state, so wait for the stored setting to turn on. The
    // second start below needs it to count as already recording.
    ASSERT_TRUE(Until([&] { return Setting("record"); }));
    EXPECT_EQ(Expand("$(qxobs_control, stream, start)"), "");
    ASSERT_TRUE(Until([&] { return Setting("stream"); }));
    EXPECT_EQ(Expand("$(qxobs_status)"), "stream: live | recording");
    // While recording: the text, no request.
    EXPECT_EQ(Expand("$(qxobs_control, record, start)"), "OBS StartRecording");
    // Connecting has already sent a GetVersion of its own, so the count is compared with this
    // value and not with zero.
    const size_t versions = mStandIn->Requests("GetVersion").size();
    EXPECT_EQ(Expand("$(qxobs_control, Version)"), "");
    EXPECT_EQ(Expand("$(qxobs_updateitem, 1, visible, false)"), "");
    ASSERT_TRUE(PushThenSync(Object({{"op", "plan"}, {"set", Object({})}})));
    EXPECT_EQ(mStandIn->Requests("StartRecord").size(), 1u);
    EXPECT_EQ(mStandIn->Requests("GetVersion").size(), versions);
    // Two starts were asked for but one request was sent; the second ended in this line, while its
    // token text was the same as the first's.
    EXPECT_EQ(LogCount("cQXOBS::API_StartRecording() already recording"), 1u);
}

TEST_F(ObsTest, AfterShutdownNothingIsLeftAndALateFrameReachesNothing) {
    StartIdentified();
    const size_t tokens = mScript->GetTokens().size();
    mPlugin->Shutdown();
    mStarted = false;
    // Four fewer, as many as the different tokens the test above expands. Comparing with the
    // earlier count keeps this independent of what else is registered.
    EXPECT_EQ(mScript->GetTokens().size(), tokens - 4);
    EXPECT_FALSE(mPlugin->HasSocket());
    EXPECT_EQ(mPlugin->GetEventHandlerCount(), 0u);
    EXPECT_FALSE(mFw->GetConfig()->GetBool(kKey_QXOBS_StreamInfo, true));
    ASSERT_TRUE(Until([&] { return mStandIn->Records("closed").size() == 1; }));
    // A frame that was on its way, and a tick: nothing happens.
    mPlugin->HandleMessage(R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})", 77);
    mPlugin->Update(1, 0.0f);
    // Gives anything still queued a chance to arrive, so that the empty list below is not just a
    // matter of timing.
    Pump([] { return true; }, 0);
    EXPECT_TRUE(mPosted->mSeen.empty());
    EXPECT_FALSE(Setting("stream"));
    mPlugin = nullptr;
}

}  // namespace

namespace {

TEST_F(ObsTest, TheDashboardGetsTheWidgetItsStatusEveryTenSecondsAndItsRemoval) {
    Start(Json::Value(Json::objectValue), false);
    Settings().SetBool(cAssetKey::FromText("enableWidget_status"), true);
    // The widget definitions as the program hands them over, from the shipped page definition.
    const Json::Value definition = e2e::ParseJson(e2e::ReadFile(zktest::SourcePath("htlocal/plugin/qxobs/definition.json")));
    Json::Value widgets = definition["content"][1]["widgets"];
    ASSERT_EQ(widgets.size(), 1u);
    mPlugin->GetWidgetStatus(widgets);
    // The call works both ways: it reads the definitions and writes the stored choice back into
    // them for the page.
    EXPECT_TRUE(widgets[0]["enabled"].asBool());

    const uint16 port = StartPlain();
    StartDashboard(port, {});
    ASSERT_TRUE(Pump([&] { return mPlugin->GetWidget().GetClients() == 1; }, 120000));
    Tick();  // within ten seconds of the add: no status
    Advance(10001);
    Advance(5000);
    // Split as 5000 and 5001 ms: together they pass the ten seconds that the first part alone does
    // not.
    Advance(5001);
    Json::Value form = Form();
    form["enableWidget_status"] = false;
    Post(form);
    // Time for one more status after the widget is switched off. None may come, which is why
    // "remove" is the last message in the list below.
    Advance(10001);
    const std::vector<Json::Value> messages = StopDashboard();

    std::vector<std::string> kinds;
    // Reduces each message to one word or two, so that the order of the whole exchange can be
    // compared at once; a message without "control" is taken as a status.
    for (const Json::Value& m : messages)
        kinds.push_back(m.isMember("control") ? m["control"].asString() : "status " + m["comms"].asString());
    EXPECT_EQ(kinds, (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "status Disabled", "status Disabled",
                                               "status Disabled", "remove"}));
    // Stops before the fixed indexes below would read past the end.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(obstest::Text(messages[0]), R"({"control":"add","data":{"src":")" + widgets[0]["src"].asString() +
                                              R"("},"feed":"dashboard","service":"qxobs","widget":"qxobs_status"})");
    EXPECT_EQ(obstest::Text(messages[3]), R"({"comms":"Disabled","feed":"qxobs_status","plugin":"Ready",)"
                                          R"("service":"qxobs","stream":"Disabled","widget":"qxobs_status"})");
    EXPECT_EQ(obstest::Text(messages[6]), R"({"control":"remove","feed":"dashboard","service":"qxobs","widget":"qxobs_status"})");
}

}  // namespace
