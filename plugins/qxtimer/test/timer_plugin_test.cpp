// The timer plugin on real parts with the test's clock: running timers, overlay messages,
// triggers, the interface, the chat tokens and reminders, the admin routes and the teardown.
#include "dbtest_failingwrites.h"
#include "qxdatabase.h"
#include "timer_test_support.h"
#include "zkassert_capture.h"

namespace {

using timertest::cPosted;
using timertest::cRow;
using TimerPlugin = timertest::TimerTest;

constexpr uint32 kCountdown = cQXTimer_Timer::kTimerTypeCountdown;
constexpr uint32 kPeriodic = cQXTimer_Timer::kTimerTypePeriodic;
constexpr uint32 kStopwatch = cQXTimer_Timer::kTimerTypeStopwatch;
constexpr uint32 kStep = cQXTimer_Timer::kTimerTypeStep;

// --- Running timers ----------------------------------------------------------------------------

TEST_F(TimerPlugin, ACountdownRunsItsCommandAtItsEndShowsItsStoppedTextAndLeavesFiveSecondsLater) {
    StartPlugin();
    const uint32 id = AddTimer({.name = "brb", .type = kCountdown, .period = 10, .running = "Left: $(timer)",
                                .stopped = "Back!", .command = 42});
    ASSERT_EQ(mPlugin->StartTimer(id, -1, 0), id);
    EXPECT_EQ(RunningRecord(id)->mDisplay.GetString(), std::string("Left: 00:00:10"));
    EXPECT_EQ(mPlugin->StartTimer(id, -1, 0), 0u) << "already running";
    Tick(9999);
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(Var("timer_seconds"), "0");
    EXPECT_EQ(Var("elapsed"), "1");
    Tick(1);
    const std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].flags, 5u);
    EXPECT_EQ(posted[0].service, "qx");
    EXPECT_EQ(posted[0].nick, "qxtimer");
    EXPECT_EQ(posted[0].text, "42");
    EXPECT_EQ(Var("elapsed"), "0");
    EXPECT_EQ(Var("timer"), "0");
    EXPECT_EQ(RunningRecord(id)->mDisplay.GetString(), std::string("Back!"));
    Tick(5000);
    EXPECT_EQ(Running().size(), 1u);
    Tick(1);
    EXPECT_TRUE(Running().empty());
    EXPECT_TRUE(Deliver().empty()) << "one command only";
}

TEST_F(TimerPlugin, APeriodicTimerFiresEveryPeriodFromTheTickThatNoticedAndOnceAfterAPause) {
    StartPlugin();
    const uint32 id = AddTimer({.name = "ads", .type = kPeriodic, .period = 60, .command = 7});
    mPlugin->StartTimer(id, -1, 0);
    Tick(60000 + 250);  // noticed late
    std::vector<cPosted> posted = Deliver();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].nick, "QXTimer");
    EXPECT_EQ(posted[0].text, "7");
    Tick(59999);
    EXPECT_TRUE(Deliver().empty()) << "counts from the noticing tick";
    Tick(1);
    EXPECT_EQ(Deliver().size(), 1u);
    SwitchOn(false);
    Tick(600000);
    EXPECT_TRUE(Deliver().empty()) << "switched off";
    SwitchOn(true);
    Tick(0);
    EXPECT_EQ(Deliver().size(), 1u) << "once for the missed periods";
    Tick(59999);
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(Running().size(), 1u) << "keeps running";
}

TEST_F(TimerPlugin, EachTypeWritesItsValueIntoTheVariables) {
    StartPlugin();
    struct cCase {
        cRow row;
        uint64 after;
        const char *elapsed, *days, *hours, *minutes, *seconds;
    } cases[] = {
        {{.name = "sw", .type = kStopwatch, .period = 90, .running = "x"}, 0, "90000", "0", "0", "1", "30"},
        {{.name = "step", .type = kStep, .period = 7, .running = "$(timer) hugs"}, 5000, "7", "0", "0", "0", "0"},
        {{.name = "long", .type = kStopwatch, .period = 5000000, .running = "x"}, 0, "5000000000", "57", "20", "53",
         "20"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.row.name);
        const uint32 id = AddTimer(c.row);
        mPlugin->StartTimer(id, -1, 0);
        Tick(c.after);
        EXPECT_EQ(Var("elapsed"), c.elapsed);
        EXPECT_EQ(Var("timer"), c.elapsed);
        EXPECT_EQ(Var("timer_days"), c.days);
        EXPECT_EQ(Var("timer_hours"), c.hours);
        EXPECT_EQ(Var("timer_minutes"), c.minutes);
        EXPECT_EQ(Var("timer_seconds"), c.seconds);
        Expand("$(qxtimer_action," + std::to_string(id) + ",stop)");
    }
    // A 300 s countdown shows its whole length at the start.
    const uint32 five = AddTimer({.name = "five", .type = kCountdown, .period = 300, .running = "Left: $(timer)"});
    mPlugin->StartTimer(five, -1, 0);
    EXPECT_EQ(RunningRecord(five)->mDisplay.GetString(), std::string("Left: 00:05:00"));
}

TEST_F(TimerPlugin, DisabledRowsPeriodZeroAndASwitchedOffPluginDoNothing) {
    StartPlugin();
    const uint32 off = AddTimer({.name = "off", .type = kCountdown, .period = 1, .enabled = false, .running = "x",
                                 .command = 3});
    EXPECT_EQ(mPlugin->StartTimer(off, -1, 0), off);
    Tick(2000);
    EXPECT_TRUE(Running().empty()) << "gone at the first update";
    EXPECT_EQ(Var("elapsed"), "") << "never ticked";

    const uint32 zero = AddTimer({.name = "zero", .type = kPeriodic, .period = 0, .command = 3});
    mPlugin->StartTimer(zero, -1, 0);
    for (int i = 0; i < 3; ++i) Tick(1000);
    EXPECT_TRUE(Deliver().empty()) << "a period of 0 never fires";
    Expand("$(qxtimer_action,zero,stop)");

    const uint32 cd = AddTimer({.name = "cd", .type = kCountdown, .period = 10, .command = 3});
    mPlugin->StartTimer(cd, -1, 0);
    SwitchOn(false);
    Tick(20000);
    Tick(20000);
    EXPECT_TRUE(Deliver().empty());
    EXPECT_EQ(Running(), std::vector<int32>{static_cast<int32>(cd)}) << "frozen";
    SwitchOn(true);
    Tick(0);
    EXPECT_EQ(Deliver().size(), 1u) << "ran out meanwhile: expires at the first tick";
}

// --- Overlay ------------------------------------------------------------------------------------

TEST_F(TimerPlugin, OverlaysGetTheTextOnceAClientIsThereAndTheStopMessage) {
    StartPlugin();
    const uint32 id = AddTimer({.name = "ov", .type = kCountdown, .period = 100, .running = "T $(timer)"});
    mPlugin->StartTimer(id, -1, 0);
    Tick(0);
    EXPECT_TRUE(Overlay().empty()) << "no client";
    mWs->mClients = 1;
    Tick(0);
    std::vector<Json::Value> sent = Overlay();
    ASSERT_EQ(sent.size(), 1u) << "the pending text at the first tick after a connect";
    EXPECT_EQ(sent[0]["id"].asUInt(), id);
    EXPECT_EQ(sent[0]["duration"].asUInt(), 1999u);
    EXPECT_EQ(sent[0]["txt"]["text"].asString(), "T 00:01:40");
    Tick(0);
    EXPECT_TRUE(Overlay().empty()) << "the shown second did not change";
    Tick(1000);
    EXPECT_EQ(Overlay().size(), 1u);
    Expand("$(qxtimer_action,ov,stop)");
    sent = Overlay();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(sent[0]["id"].asUInt(), id);
    EXPECT_TRUE(sent[0]["expire"].asBool());
    EXPECT_TRUE(Running().empty());
}

// --- Triggers and the interface ------------------------------------------------------------------

TEST_F(TimerPlugin, LoadedTimersStartWhileSwitchedOffAndAnOverlayOpenBeforeInitIsServed) {
    const uint32 id = AddTimer({.name = "ld", .type = kStopwatch, .running = "up $(timer)",
                                .trigger = cQXTimer_Timer::kTriggerOnTimerPluginLoaded});
    mWs->mClients = 1;
    StartPlugin(false);
    EXPECT_EQ(Running(), std::vector<int32>{static_cast<int32>(id)});
    Tick(1000);
    EXPECT_TRUE(Overlay().empty()) << "not ticked while switched off";
    SwitchOn(true);
    Tick(0);
    EXPECT_EQ(Overlay().size(), 1u);
}

TEST_F(TimerPlugin, StreamJoinAndSceneEventsStartAndStopTheirTimers) {
    StartPlugin();
    const uint32 stream = AddTimer({.name = "st", .type = kStopwatch, .trigger = 1});
    const uint32 joined = AddTimer({.name = "jn", .type = kStopwatch, .trigger = 2});
    const uint32 intro = AddTimer({.name = "in", .type = kStopwatch, .trigger = 4, .param = "Intro"});
    const uint32 outroP = AddTimer({.name = "op", .type = kPeriodic, .period = 60, .trigger = 4, .param = "Outro"});
    const uint32 outroC = AddTimer({.name = "oc", .type = kCountdown, .period = 60, .trigger = 4, .param = "Outro"});
    auto streamState = [this](uint32 state) {
        tAutoRefCount<cStreamInfo> e(new ZK_NEW(kMemEvents, "cStreamInfo") cStreamInfo());
        e->mState = state;
        mHandler->PostEvent(e.Get());
        Deliver();
    };
    auto channelStatus = [this](uint32 status, const char* value) {
        tAutoRefCount<cChannelStatus> e(new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus());
        e->mStatus = status;
        e->mValue = value;
        mHandler->PostEvent(e.Get());
        Deliver();
    };
    const int32 s = static_cast<int32>(stream);

    streamState(1);
    streamState(2);
    EXPECT_EQ(Running(), std::vector<int32>{s}) << "once per stream";
    Expand("$(qxtimer_action,st,stop)");
    streamState(2);
    EXPECT_TRUE(Running().empty()) << "still the same stream";
    streamState(0);
    streamState(2);
    EXPECT_EQ(Running(), std::vector<int32>{s}) << "online after offline";
    Expand("$(qxtimer_action,st,stop)");

    channelStatus(2, "");
    Tick(5000);
    channelStatus(2, "");
    EXPECT_EQ(Running(), std::vector<int32>{static_cast<int32>(joined)});
    EXPECT_EQ(RunningRecord(joined)->mClock.Elapsed(mNow), 5000u) << "a running timer keeps its clock";
    Expand("$(qxtimer_action,jn,stop)");

    mPlugin->StartTimer(outroP, -1, 0);
    mPlugin->StartTimer(outroC, -1, 0);
    channelStatus(5, "");
    EXPECT_EQ(Running().size(), 2u) << "an empty scene changes nothing";
    channelStatus(5, "Intro");
    EXPECT_EQ(Running(), (std::vector<int32>{static_cast<int32>(outroC), static_cast<int32>(intro)}));
    EXPECT_FALSE(RunningRecord(outroC)->mRunning) << "a countdown stops";
    Tick(5000);
    EXPECT_EQ(Running().size(), 2u);
    Tick(1);
    EXPECT_EQ(Running(), std::vector<int32>{static_cast<int32>(intro)}) << "and leaves 5 s later";

    SwitchOn(false);
    channelStatus(5, "Outro");
    streamState(0);
    streamState(1);
    EXPECT_EQ(Running(), std::vector<int32>{static_cast<int32>(intro)}) << "switched off: nothing starts";
}

TEST_F(TimerPlugin, OtherPluginsGetATimerIdByNameCreatingItOnce) {
    StartPlugin();
    cIQXTimer* iface = nullptr;
    ASSERT_TRUE(mPlugin->QueryInterface(cIQXTimer::kIID, reinterpret_cast<void**>(&iface)));
    ASSERT_EQ(iface, static_cast<cIQXTimer*>(mPlugin.Get()));
    int32 id = -1;
    EXPECT_FALSE(iface->GetTimerId(id, cZKString("qxnews timer"), false));
    EXPECT_EQ(id, -1);
    ASSERT_TRUE(iface->GetTimerId(id, cZKString("qxnews timer"), true));
    int32 again = -1;
    ASSERT_TRUE(iface->GetTimerId(again, cZKString("qxnews timer"), true));
    EXPECT_EQ(again, id);
    EXPECT_EQ(Select("SELECT timertype || ':' || period || ':' || ifnull(isenabled, 0) AS v FROM qxtimer_timer"),
              "3:300:0");
    iface->Release();
}

// --- Chat tokens and reminders -------------------------------------------------------------------

TEST_F(TimerPlugin, TheActionTokenListsStartsStopsAndQueriesTimers) {
    StartPlugin();
    AddTimer({.name = "x1"});
    AddTimer({.name = "x2"});
    const uint32 a = AddTimer({.name = "a", .type = kCountdown, .period = 30, .running = "A $(timer)"});
    const uint32 b = AddTimer({.name = "b", .type = kStopwatch});
    ASSERT_EQ(a, 3u);
    EXPECT_EQ(Expand("$(qxtimer_action,,list)"), "");
    mPlugin->StartTimer(a, -1, 0);
    mPlugin->StartTimer(b, -1, 0);
    EXPECT_EQ(Expand("$(qxtimer_action,,list)"), "[3:a] [4:b] ");
    EXPECT_EQ(Expand("$(qxtimer_action)"), "") << "looks for a timer named 0";
    EXPECT_EQ(Expand("$(qxtimer_action,a,status)"), "[a:A $(timer)]");

    Tick(10000);
    EXPECT_EQ(Expand("$(qxtimer_action,3,start,120)"), "");
    EXPECT_EQ(RunningRecord(3)->mPeriod.Get(), 120u) << "restarted with the period given";
    EXPECT_EQ(RunningRecord(3)->mClock.Elapsed(mNow), 0u);
    EXPECT_EQ(Expand("$(qxtimer_action,a,Start)"), "");
    EXPECT_EQ(Expand("$(qxtimer_action,b,stop)"), "");
    EXPECT_EQ(Running(), std::vector<int32>{3}) << "stopped without an overlay client";
    EXPECT_EQ(Expand("$(qxtimer_action,nosuch,start)"), "");
    EXPECT_EQ(Running(), std::vector<int32>{3});
}

TEST_F(TimerPlugin, TheStepTokenRaisesEveryRunningCounterOfTheNameAndKeepsTheCount) {
    StartPlugin();
    const uint32 first = AddTimer({.name = "hugs", .type = kStep, .period = 1});
    const uint32 second = AddTimer({.name = "hugs", .type = kStep, .period = 10});
    EXPECT_EQ(Expand("$(qxtimer_step,hugs,5)"), "0") << "not running";
    mPlugin->StartTimer(first, -1, 0);
    mPlugin->StartTimer(second, -1, 0);
    EXPECT_EQ(Expand("$(qxtimer_step,hugs,5)"), "15");
    EXPECT_EQ(Select("SELECT period AS v FROM qxtimer_timer ORDER BY id"), "6|15");
    EXPECT_EQ(Expand("$(qxtimer_step," + std::to_string(first) + ",1)"), "7");
}

// A step the database does not store (a full disk), alone or inside a chat read's batch whose
// commit fails: the count stays the stored one, in memory and in the answer, and the next stored
// step counts from there (a death counter never drifts by the failed steps).
class TimerPluginOnAFailingDisk : public TimerPlugin {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(TimerPluginOnAFailingDisk, AStepThatIsNotStoredLeavesTheStoredCount) {
    StartPlugin();
    const uint32 id = AddTimer({.name = "deaths", .type = kStep, .period = 3});
    mPlugin->StartTimer(id, -1, 0);
    ASSERT_EQ(Expand("$(qxtimer_step,deaths,1)"), "4");
    cZKAssertCapture asserts;  // the refused writes are reported
    for (const bool inBatch : {false, true}) {
        SCOPED_TRACE(inBatch ? "inside a chat read's batch" : "alone");
        std::string said;
        dbtest::cFailingWrites::Refuse(true);
        if (inBatch) {
            qxtest::InDelivery(mHandler.Get(), [&] {
                ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
                said = Expand("$(qxtimer_step,deaths,1)");
            });
        } else {
            said = Expand("$(qxtimer_step,deaths,1)");
        }
        dbtest::cFailingWrites::Refuse(false);
        EXPECT_EQ(said, "4");
        EXPECT_EQ(RunningRecord(static_cast<int32>(id))->mPeriod.Get(), 4u);
        EXPECT_EQ(Select("SELECT period AS v FROM qxtimer_timer"), "4");
    }
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(Expand("$(qxtimer_step,deaths,1)"), "5");
    EXPECT_EQ(Select("SELECT period AS v FROM qxtimer_timer"), "5");
}

TEST_F(TimerPlugin, RemindersRunTheStoredRemindmeTimerOncePerRequestAndSayItsTextBack) {
    StartPlugin();
    const std::map<std::string, std::string> carl = {
        {"viewername", "carl"}, {"service", "qxtwitch"}, {"channelname", "#chan"}};
    EXPECT_EQ(Expand("$(qxtimer_remindme,10,s,hi)", carl), "");
    EXPECT_TRUE(Running().empty()) << "no remindme timer";

    AddTimer({.name = "remindme", .type = kCountdown, .period = 1, .running = "$(viewername) $(timer)",
              .stopped = "$(viewername): $(reminderMsg)", .command = 0});
    struct cCase {
        const char* call;
        uint32 seconds;
    } cases[] = {{"$(qxtimer_remindme,10,m,a)", 600}, {"$(qxtimer_remindme,10,mins,a)", 10},
                 {"$(qxtimer_remindme,-10,h,a)", 36000}};
    int32 expected = -2;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.call);
        Expand(c.call, {{"viewername", "v" + std::to_string(-expected)}});
        cQXTimer_Timer* run = RunningRecord(expected);
        ASSERT_NE(run, nullptr);
        EXPECT_EQ(run->mPeriod.Get(), c.seconds);
        --expected;
    }
    // The limits: three per viewer, a wait that fits in 31 bits.
    for (int i = 0; i < 3; ++i) Expand("$(qxtimer_remindme,100,s,x)", {{"viewername", "many"}});
    EXPECT_EQ(mPlugin->GetReminders().size(), 6u);
    Expand("$(qxtimer_remindme,100,s,x)", {{"viewername", "many"}});
    Expand("$(qxtimer_remindme,2147483647,m,x)", {{"viewername", "big"}});
    EXPECT_EQ(mPlugin->GetReminders().size(), 6u) << "a 4th run and an overflowing wait start nothing";

    // carl's text holds script syntax: it stays text.
    Expand("$(qxtimer_remindme,2,s,$reminder)", {{"viewername", "carl"},
                                                          {"service", "qxtwitch"},
                                                          {"channelname", "#chan"},
                                                          {"$reminder", "stretch $(qxcmds_help)"}});
    const int32 carlsRun = -2 - 6;
    ASSERT_NE(RunningRecord(carlsRun), nullptr);
    EXPECT_EQ(Expand("$(qxtimer_remindme,0)", {{"viewername", "carl"}}), "carl 00:00:02") << "status";
    Tick(2000);
    const std::vector<cPosted> lines = Deliver();
    ASSERT_EQ(lines.size(), 2u);
    for (const cPosted& line : lines) {
        EXPECT_EQ(line.text, "carl: stretch $(qxcmds_help)");
        EXPECT_EQ(line.targetService, "qxtwitch");
        EXPECT_EQ(line.channel, "#chan");
        EXPECT_EQ(line.flags & kChannelMsgTemplate, 0u);
    }
    EXPECT_EQ(lines[0].whisper, 1u);
    EXPECT_EQ(lines[0].target, "carl");
    EXPECT_EQ(lines[1].whisper, 0u);
    EXPECT_EQ(Expand("$(qxtimer_remindme,0)", {{"viewername", "carl"}}), "carl: stretch $(qxcmds_help)");
    EXPECT_TRUE(Deliver().empty()) << "a status request does not say it again";
    Tick(5001);
    EXPECT_EQ(mPlugin->GetReminders().size(), 6u);
    EXPECT_EQ(Expand("$(qxtimer_remindme,0)", {{"viewername", "carl"}}), "");
}

TEST_F(TimerPlugin, AHundredRemindersAreTheMost) {
    StartPlugin();
    AddTimer({.name = "remindme", .type = kCountdown, .period = 1, .stopped = "x"});
    for (int i = 0; i < 101; ++i) Expand("$(qxtimer_remindme,60,s,x)", {{"viewername", "v" + std::to_string(i)}});
    EXPECT_EQ(mPlugin->GetReminders().size(), 100u);
    EXPECT_EQ(Running().size(), 100u);
}

// --- Admin routes -------------------------------------------------------------------------------

TEST_F(TimerPlugin, OptionListsGridAndForm) {
    StartPlugin();
    const Json::Value types = Get("options/timertypes");
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0]["value"].asUInt(), 1u);
    EXPECT_EQ(types[0]["text"].asString(), "Stopwatch");
    const Json::Value triggers = Get("options/triggers");
    ASSERT_EQ(triggers.size(), 5u);
    EXPECT_EQ(triggers[0]["text"].asString(), "None");
    EXPECT_EQ(triggers[4]["text"].asString(), "On OBS SceneChanged");

    ASSERT_TRUE(cQXCmds_Cmd::CreateTable(mC.Get()));
    cQXCmds_Cmd cmd;
    cmd.mCategory.Set("c");
    cmd.mDesc.Set("");
    cmd.mCmd.Set("!brb");
    cmd.mScript.Set("x");
    cmd.mRestrictToViewer.Set("");
    ASSERT_TRUE(cmd.Save());
    AddTimer({.name = "none", .trigger = 2, .command = 0});
    AddTimer({.name = "named", .command = cmd.mId.Get()});
    AddTimer({.name = "gone", .command = 999});
    for (int i = 3; i < 25; ++i) AddTimer({.name = "t"});
    Json::Value page = Get("data/timers", {{"page", "1"}, {"rows", "10"}});
    EXPECT_EQ(page["records"].asUInt(), 25u);
    EXPECT_EQ(page["rows"][0]["cell"][5].asString(), "On Bot Joined Chat");
    EXPECT_EQ(page["rows"][0]["cell"][6].asString(), "None") << "no commands plugin";
    mApp->mCmds = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
    page = Get("data/timers", {{"page", "1"}, {"rows", "10"}});
    EXPECT_EQ(page["rows"][0]["cell"][6].asString(), "None");
    EXPECT_EQ(page["rows"][1]["cell"][6].asString(), "!brb");
    EXPECT_EQ(page["rows"][2]["cell"][6].asString(), "") << "a deleted command";
    ASSERT_EQ(page["rows"][1]["cell"].size(), 7u);
    page = Get("data/timers", {{"page", "2"}, {"rows", "10"}});
    EXPECT_EQ(page["total"].asDouble(), 3.0);
    EXPECT_EQ(page["page"].asUInt(), 2u);
    EXPECT_EQ(page["rows"].size(), 10u);
    const auto refused = Call(&cQXTimer::OnHttpGet, kGet, "/plugin/qxtimer/data/timers", "", {{"sidx", "name;DROP"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtimer_timer"), "25");

    EXPECT_EQ(Get("data/timer", {{"id", "99"}})["id"].asInt(), -1);
    const Json::Value form = Get("data/timer", {{"id", "2"}});
    EXPECT_EQ(form["name"].asString(), "named");
    EXPECT_EQ(form.size(), 17u);
    mApp->mCmds = nullptr;
}

TEST_F(TimerPlugin, TheFormAddsAndUpdatesTimersAndRefusesWhatItCannotStore) {
    StartPlugin();
    Json::Value form(Json::objectValue);
    form["id"] = -1;
    form["name"] = "break";
    form["timerTypeId"] = kCountdown;
    form["period"] = 30;
    form["isenabled"] = true;
    Json::Value answer = Post("config/timer", form);
    EXPECT_EQ(answer["title"].asString(), "Add Timer");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    const uint32 id = static_cast<uint32>(std::stoul(Select("SELECT max(id) AS v FROM qxtimer_timer")));

    mPlugin->StartTimer(id, -1, 0);
    Tick(10000);
    form["id"] = id;
    form["period"] = 45;
    answer = Post("config/timer", form);
    EXPECT_EQ(answer["title"].asString(), "Update Timer");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    ASSERT_NE(RunningRecord(static_cast<int32>(id)), nullptr);
    EXPECT_EQ(RunningRecord(static_cast<int32>(id))->mPeriod.Get(), 45u) << "restarted with the new settings";
    EXPECT_EQ(RunningRecord(static_cast<int32>(id))->mClock.Elapsed(mNow), 0u);

    form.removeMember("id");
    form["name"] = "noid";
    answer = Post("config/timer", form);
    EXPECT_EQ(answer["title"].asString(), "Update Timer");
    EXPECT_EQ(answer["result"].asString(), "Successful") << "no id adds";

    const std::string before = Select("SELECT id || name || period || timertype AS v FROM qxtimer_timer");
    auto refuse = [&](const char* what, const std::function<void(Json::Value&)>& change) {
        Json::Value bad = form;
        bad["id"] = id;
        change(bad);
        EXPECT_EQ(Post("config/timer", bad)["result"].asString(), "Failed") << what;
    };
    refuse("no such row", [](Json::Value& f) { f["id"] = 999; });
    refuse("empty name", [](Json::Value& f) { f["name"] = ""; });
    refuse("17-byte name", [](Json::Value& f) { f["name"] = "0123456789abcdefg"; });
    refuse("long colour", [](Json::Value& f) { f["fillStyle"] = "rgba(1, 2, 3, 0.5)"; });
    refuse("periodic 0", [](Json::Value& f) {
        f["timerTypeId"] = kPeriodic;
        f["period"] = 0;
    });
    const auto notJson = Call(&cQXTimer::OnHttpPost, kPost, "/plugin/qxtimer/config/timer", "{nope");
    EXPECT_EQ(notJson.json["result"].asString(), "Failed");
    EXPECT_EQ(Select("SELECT id || name || period || timertype AS v FROM qxtimer_timer"), before) << "nothing stored";

    // The plugin switch.
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = false;
    EXPECT_EQ(Post("config/plugin", on)["title"].asString(), "Update Timer Plugin Setup");
    EXPECT_FALSE(Get("data/plugin")["pluginEnabled"].asBool());
    EXPECT_EQ(Call(&cQXTimer::OnHttpPost, kPost, "/plugin/qxtimer/config/plugin", "[").json["result"].asString(),
              "Failed");

    // Deletion by POST.
    EXPECT_FALSE(Call(&cQXTimer::OnHttpGet, kGet, "/plugin/qxtimer/delete/timer", "", {{"id", "1"}}).answered);
    Json::Value del(Json::objectValue);
    del["id"] = id;
    EXPECT_EQ(Post("delete/timer", del)["result"].asString(), "Successful");
    EXPECT_EQ(Get("data/timer", {{"id", std::to_string(id)}})["id"].asInt(), -1);
    Json::Value status(Json::objectValue);
    mPlugin->GetStatus(status);
    EXPECT_EQ(status["timers"].asUInt(), 1u);
}

TEST_F(TimerPlugin, TheTestPageStartsAndStopsATimer) {
    StartPlugin();
    AddTimer({.name = "a"});
    AddTimer({.name = "b"});
    AddTimer({.name = "c"});
    AddTimer({.name = "d"});
    const uint32 id = AddTimer({.name = "<x>", .type = kStopwatch});
    ASSERT_EQ(id, 5u);
    auto page = [this](const std::map<std::string, std::string>& query) {
        return Call(&cQXTimer::OnHttpTest, kGet, "/plugin/qxtimer/test/anything", "", query).body;
    };
    EXPECT_EQ(page({}), "<h3>Test</h3><a href=\"/plugin/qxtimer/test?id=0&on=1\">TEST TIMER</a><br><br>");
    EXPECT_EQ(page({{"id", "5"}, {"on", "1"}}),
              "<h3>Test</h3><a href=\"/plugin/qxtimer/test?id=5&on=0\">TEST TIMER</a><br>Timer 5 started<br>");
    EXPECT_EQ(Running(), std::vector<int32>{5});
    mWs->mClients = 1;
    EXPECT_EQ(page({{"id", "5"}, {"on", "0"}}),
              "<h3>Test</h3><a href=\"/plugin/qxtimer/test?id=5&on=1\">TEST TIMER</a><br>Timer 5 (&lt;x&gt;) "
              "stopped<br>");
    EXPECT_TRUE(Running().empty());
    const std::vector<Json::Value> sent = Overlay();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent.back()["expire"].asBool());
    mWs->mClients = 0;
    page({{"id", "5"}, {"on", "1"}});
    page({{"id", "5"}, {"on", "0"}});
    EXPECT_TRUE(Running().empty()) << "stopped without an overlay client too";
}

// --- Teardown -----------------------------------------------------------------------------------

TEST_F(TimerPlugin, ShutdownLeavesNothingRegistered) {
    StartPlugin();
    const uint32 id = AddTimer({.name = "a", .type = kStopwatch});
    mPlugin->StartTimer(id, -1, 0);
    size_t routes = 0;
    mHttpd->ForEachUrl([&routes](const cZKString&) { ++routes; });
    EXPECT_EQ(routes, 9u);
    EXPECT_EQ(mWs->mProtocols.size(), 1u);
    ASSERT_TRUE(mPlugin->Shutdown());
    routes = 0;
    mHttpd->ForEachUrl([&routes](const cZKString&) { ++routes; });
    EXPECT_EQ(routes, 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_EQ(mHandler->RemoveHandlersByOwner(mPlugin.Get()), 0u);
    for (const char* token : {"qxtimer_step", "qxtimer_action", "qxtimer_remindme", "elapsed", "timer", "timer_days",
                              "timer_hours", "timer_minutes", "timer_seconds"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(token)), 0u) << token;
    EXPECT_TRUE(mPlugin->GetRunning().empty());
    EXPECT_TRUE(mPlugin->Shutdown()) << "twice";
}

}  // namespace
