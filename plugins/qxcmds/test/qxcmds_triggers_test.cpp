// Command events: the happenings that fire them, their conditions, counters and limits, the
// delayed mode, and the counters' roll-over.
#include <json/reader.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxcmds_test_support.h"

namespace qxcmdstest {
namespace {

class QXCmdsTriggers : public QXCmdsRunTest {
protected:
    uint32 AddEvent(uint32 kind, uint32 cmd, const std::string& condition, uint32 launch = kQXLaunchImmediate) {
        cQXCmds_Event e;
        e.mId.SetNull();
        e.mEnabled.Set(true);
        e.mEvent.Set(kind);
        e.mLaunch.Set(launch);
        e.mCmd.Set(cmd);
        e.mCondition.Set(condition.c_str());
        EXPECT_TRUE(e.Save());
        return e.mId.Get();
    }
    Json::Value Condition(uint32 id) {
        cQXCmds_Event e;
        EXPECT_TRUE(e.SelectById(id));
        return e.GetCondition();
    }
    uint32 Count(uint32 id) {
        cQXCmds_Event e;
        EXPECT_TRUE(e.SelectById(id));
        return e.mExecutionCount.Get();
    }
    template <class E>
    tAutoRefCount<E> New() {
        return tAutoRefCount<E>(new ZK_NEW_TOP(kMemEvents, E::kName) E());
    }
    std::vector<std::string> Follow(uint32 viewerId, const char* nick, uint32 followed = 1) {
        auto e = New<cChannelFollow>();
        e->mService = "qxtwitch";
        e->mChannel = "#stream";
        e->mViewerId = viewerId;
        e->mNick = nick;
        e->mFollowed = followed;
        mHandler->PostEvent(e.Get());
        return Replies(Deliver());
    }
    std::vector<std::string> Scene(uint32 status, const char* scene) {
        auto e = New<cChannelStatus>();
        e->mService = "qxobs";
        e->mStatus = status;
        e->mValue = scene;
        mHandler->PostEvent(e.Get());
        return Replies(Deliver());
    }
    uint32 mCmd = 0;
};

TEST_F(QXCmdsTriggers, EachHappeningFiresItsKindWithItsContext) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    std::vector<uint32> events;
    for (uint32 kind = 0; kind < kQXEventKindCount; ++kind) {
        cZKString script;
        script.Format("kind %u for $(name)", kind);
        events.push_back(AddEvent(kind, AddCmd(cZKString::Formatted("!k%u", kind).GetString(), script.GetString(), 0),
                                  ""));
    }
    EXPECT_EQ(Follow(alice, "alice"), std::vector<std::string>{"kind 2 for alice"});
    EXPECT_EQ(Follow(alice, "alice", 0), std::vector<std::string>{"kind 6 for alice"});

    auto host = New<cChannelHost>();
    host->mKind = kHostHosted;
    host->mManual = 1;
    host->mNick = "other";
    mHandler->PostEvent(host.Get());
    auto autohost = New<cChannelHost>();
    autohost->mKind = kHostHosted;
    autohost->mManual = 0;
    autohost->mNick = "auto";
    mHandler->PostEvent(autohost.Get());
    auto raid = New<cChannelHost>();
    raid->mKind = kHostRaid;
    mHandler->PostEvent(raid.Get());
    EXPECT_EQ(Replies(Deliver()), (std::vector<std::string>{"kind 8 for other", "kind 10 for auto"}));

    auto sub = New<cChannelSub>();
    sub->mNick = "s";
    mHandler->PostEvent(sub.Get());
    auto join = New<cChannelJoin>();
    join->mNick = "j";
    mHandler->PostEvent(join.Get());
    auto part = New<cChannelPart>();
    part->mNick = "p";
    mHandler->PostEvent(part.Get());
    auto moderation = New<cChannelModeration>();
    moderation->mNick = "m";
    mHandler->PostEvent(moderation.Get());
    auto started = New<cApplicationStatus>();
    started->mStatus = kApplicationInitialized;
    mHandler->PostEvent(started.Get());
    auto other = New<cApplicationStatus>();
    other->mStatus = 2;
    mHandler->PostEvent(other.Get());
    EXPECT_EQ(Replies(Deliver()), (std::vector<std::string>{"kind 5 for s", "kind 14 for j", "kind 15 for p",
                                                            "kind 7 for m", "kind 18 for qx"}));

    EXPECT_EQ(Scene(kChannelStatusSceneFrom, "Intro"), (std::vector<std::string>{"kind 13 for qx", "kind 17 for qx"}));
    EXPECT_EQ(Scene(kChannelStatusSceneTo, "Game"), (std::vector<std::string>{"kind 13 for qx", "kind 16 for qx"}));
    EXPECT_TRUE(Scene(kChannelStatusOnline, "Game").empty());

    // A viewer's first line fires the first-chat kind before the chat kind; the line's own
    // command word names nothing here.
    EXPECT_EQ(Replies(Say(alice, "alice", "hi all", 0x11)),
              (std::vector<std::string>{"kind 1 for alice", "kind 0 for alice"}));
    // A run-by-id line fires no chat kind.
    EXPECT_TRUE(Replies(Say(0, "timer", "999", 5)).empty());
    // The first firing counts all six counters and the run.
    const Json::Value hits = Condition(events[2])["hits"];
    for (const char* m : {"per", "perhour", "perday", "perweek", "permonth", "perstream"}) EXPECT_EQ(hits[m].asUInt(), 1u) << m;
    EXPECT_EQ(Count(events[2]), 1u);
}

// A chat service's happening is answered on that service; a happening of no chat service (the
// start, a scene change, a command run by id) on every chat ("qx").
TEST_F(QXCmdsTriggers, RepliesGoToTheChatOfTheHappeningOrToEveryChat) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    AddEvent(kQXEventFollow, AddCmd("!f", "followed", 0), "");
    AddEvent(kQXEventModeration, AddCmd("!m", "moderated", 0), "");
    AddEvent(kQXEventAppInitialized, AddCmd("!s", "started", 0), "");
    AddEvent(kQXEventSceneChanged, AddCmd("!c", "scene", 0), "");
    AddEvent(kQXEventDonation, AddCmd("!d", "thanks $(name)", 0), "");
    const uint32 byId = AddCmd("!t", "timer", 0);
    auto addressed = [](const std::vector<cSeen>& seen) {
        std::vector<std::string> out;
        for (const cSeen& s : seen)
            if (s.service == "qx") out.push_back(s.text + " -> " + s.target);
        return out;
    };
    auto follow = New<cChannelFollow>();
    follow->mService = "qxtwitch";
    follow->mViewerId = alice;
    follow->mNick = "alice";
    mHandler->PostEvent(follow.Get());
    auto moderation = New<cChannelModeration>();
    moderation->mService = "qx";
    moderation->mTargetService = "qxyoutube";
    moderation->mNick = "yuki";
    mHandler->PostEvent(moderation.Get());
    auto started = New<cApplicationStatus>();
    started->mStatus = kApplicationInitialized;
    mHandler->PostEvent(started.Get());
    auto scene = New<cChannelStatus>();
    scene->mService = "qxobs";
    scene->mStatus = kChannelStatusSceneTo;
    scene->mValue = "Game";
    mHandler->PostEvent(scene.Get());
    auto donation = New<cChannelDonation>();
    donation->mService = "qxpaypal";
    donation->mViewerId = alice;
    donation->mNick = "Ann Lee";
    mHandler->PostEvent(donation.Get());
    EXPECT_EQ(addressed(Deliver()), (std::vector<std::string>{"followed -> qxtwitch", "moderated -> qxyoutube",
                                                              "started -> qx", "scene -> qx", "thanks Ann Lee -> qx"}));
    EXPECT_EQ(addressed(Say(0, "timer", std::to_string(byId), kChannelMsgModerated | kChannelMsgCommandId)),
              std::vector<std::string>{"timer -> qx"});
}

TEST_F(QXCmdsTriggers, ConditionsOnViewerRolesSceneAndTime) {
    const uint32 mod = AddViewer("mo", kRoleViewer | kRoleModerator);
    const uint32 sub = AddViewer("su", kRoleViewer | kRoleSubscriber);
    const uint32 both = AddViewer("bo", kRoleViewer | kRoleModerator | kRoleSubscriber);
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 al = AddViewer("Al", kRoleViewer);
    const uint32 alicia = AddViewer("Alicia", kRoleViewer);
    const uint32 roles = AddEvent(kQXEventFollow, AddCmd("!r", "roles $(name)", 0),
                                  "{\"role\":{\"forMod\":true,\"forSub\":true,\"forViewer\":false}}");
    const uint32 named = AddEvent(kQXEventUnfollow, AddCmd("!n", "named $(name)", 0), "{\"viewer\":\"Alice\"}");
    struct cCase {
        uint32 viewer;
        const char* nick;
        uint32 followed;
        const char* reply;
    };
    const cCase cases[] = {
        {mod, "mo", 1, nullptr},          {sub, "su", 1, nullptr},         {both, "bo", 1, "roles bo"},
        {alice, "alice", 0, "named alice"}, {al, "Al", 0, nullptr},        {alicia, "Alicia", 0, nullptr},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.nick);
        const std::vector<std::string> got = Follow(c.viewer, c.nick, c.followed);
        if (c.reply == nullptr)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, std::vector<std::string>{c.reply});
    }
    EXPECT_EQ(Count(roles), 1u);
    EXPECT_EQ(Count(named), 1u);

    // Scenes: whole names ignoring case; the general scene kind has no scene name to match.
    AddEvent(kQXEventSceneChangeTo, AddCmd("!s", "to game", 0), "{\"sceneName\":\"Game\"}");
    AddEvent(kQXEventSceneChanged, AddCmd("!s13", "changed", 0), "{\"sceneName\":\"Game\"}");
    EXPECT_EQ(Scene(kChannelStatusSceneTo, "game"), std::vector<std::string>{"to game"});
    EXPECT_TRUE(Scene(kChannelStatusSceneTo, "Ga").empty());
    EXPECT_TRUE(Scene(kChannelStatusSceneTo, "Gameplay").empty());

    // The test's clock: 2023-11-14 22:13:20 UTC, a Tuesday.
    struct cTime {
        const char* datetime;
        bool fires;
    };
    const cTime times[] = {
        {"{\"hour\":22}", true},  {"{\"hour\":21}", false},          {"{\"hour\":0}", false},
        {"{\"dow\":2}", true},    {"{\"dow\":0}", false},            {"{\"month\":11,\"day\":14}", true},
        {"{\"month\":12}", false}, {"{\"month\":0,\"day\":0}", true}, {"{\"day\":15}", false},
    };
    uint32 n = 0;
    for (const cTime& t : times) {
        SCOPED_TRACE(t.datetime);
        const uint32 kind = kQXEventChannelPart;
        const uint32 id = AddEvent(kind, AddCmd(cZKString::Formatted("!t%u", n++).GetString(), "timed", 0),
                                   std::string("{\"datetime\":") + t.datetime + "}");
        auto part = New<cChannelPart>();
        part->mNick = "p";
        mHandler->PostEvent(part.Get());
        EXPECT_EQ(Replies(Deliver()).size(), t.fires ? 1u : 0u);
        cQXCmds_Event e;
        ASSERT_TRUE(e.SelectById(id));
        e.mEnabled.Set(false);
        ASSERT_TRUE(e.Save());
    }
}

TEST_F(QXCmdsTriggers, ALimitRunsTheCommandOnlyOnTheFiringThatReachesIt) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 id = AddEvent(kQXEventFollow, AddCmd("!third", "third", 0), "{\"hit\":{\"perday\":3,\"per\":0}}");
    std::vector<size_t> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(Follow(alice, "alice").size());
    EXPECT_EQ(runs, (std::vector<size_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(Count(id), 5u);
    EXPECT_EQ(Condition(id)["hits"]["perday"].asUInt(), 5u);
    // The next UTC day starts the count again.
    mPlugin->RollOverEvents(1700000000 + 86400, 1700000000);
    runs.clear();
    for (int i = 0; i < 3; ++i) runs.push_back(Follow(alice, "alice").size());
    EXPECT_EQ(runs, (std::vector<size_t>{0, 0, 1}));
    EXPECT_EQ(Condition(id)["hits"]["per"].asUInt(), 8u);
}

TEST_F(QXCmdsTriggers, TheDelayedModeRecordsOnePendingLaunchAndRunsNothing) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 delayed = AddEvent(kQXEventFollow, AddCmd("!later", "later", 0), "{\"launch_delay\":30}", kQXLaunchDelayed);
    const uint32 nodelay = AddEvent(kQXEventFollow, AddCmd("!never", "never", 0), "{}", kQXLaunchDelayed);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Follow(alice, "alice").empty());
    EXPECT_EQ(mPlugin->mPendingEvents.size(), 1u);
    EXPECT_EQ(mPlugin->mPendingEvents.count(delayed), 1u);
    EXPECT_EQ(Count(delayed), 3u);
    EXPECT_EQ(Count(nodelay), 3u);
}

TEST_F(QXCmdsTriggers, AConditionOfTheWrongTypeFailsOnlyItsOwnEvent) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 bad = AddEvent(kQXEventChannelJoin, AddCmd("!bad", "bad", 0), "{\"role\":{\"forViewer\":\"true\"}}");
    const uint32 good = AddEvent(kQXEventChannelJoin, AddCmd("!good", "good $(name)", 0), "{\"role\":{\"forViewer\":true}}");
    auto join = New<cChannelJoin>();
    join->mViewerId = alice;
    join->mNick = "alice";
    mHandler->PostEvent(join.Get());
    EXPECT_EQ(Replies(Deliver()), std::vector<std::string>{"good alice"});
    EXPECT_EQ(Count(bad), 0u);
    EXPECT_EQ(Count(good), 1u);
}

TEST_F(QXCmdsTriggers, CountersRollOverWhenTheirPeriodEnds) {
    const uint32 id = AddEvent(kQXEventFollow, AddCmd("!x", "x", 0), "");
    auto at = [](const char* text) { return ZKTime::ParseIsoUtc(text); };
    struct cCase {
        const char* last;
        const char* now;
        std::vector<std::string> reset;  // of perhour, perday, perweek, permonth
    };
    const cCase cases[] = {
        {"2026-12-12T23:00:00Z", "2026-12-13T00:00:00Z", {"perhour", "perday", "perweek"}},  // Sat -> Sun
        {"2026-12-31T23:30:00Z", "2027-01-01T00:10:00Z", {"perhour", "perday", "permonth"}},  // Thu -> Fri
        {"2026-12-07T10:00:00Z", "2026-12-21T10:00:00Z", {"perhour", "perday", "perweek"}},  // two weeks
        {"2026-12-07T10:00:00Z", "2026-12-08T10:00:00Z", {"perhour", "perday"}},            // a day
        {"2026-12-08T10:05:00Z", "2026-12-08T10:55:00Z", {}},
        {"2026-12-08T10:55:00Z", "2026-12-08T11:05:00Z", {"perhour"}},
        {"2026-11-30T10:00:00Z", "2026-12-01T10:00:00Z", {"perhour", "perday", "permonth"}},  // Mon -> Tue
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(std::string(c.last) + " -> " + c.now);
        cQXCmds_Event e;
        ASSERT_TRUE(e.SelectById(id));
        Json::Value cond(Json::objectValue);
        for (const char* m : {"per", "perhour", "perday", "perweek", "permonth", "perstream"}) cond["hits"][m] = 4;
        e.SetCondition(cond);
        ASSERT_TRUE(e.Save());
        EXPECT_TRUE(e.RollOverHits(cDateTime(at(c.now)), cDateTime(at(c.last))));
        const Json::Value hits = Condition(id)["hits"];
        for (const char* m : {"perhour", "perday", "perweek", "permonth"}) {
            const bool reset = std::find(c.reset.begin(), c.reset.end(), m) != c.reset.end();
            EXPECT_EQ(hits[m].asUInt(), reset ? 0u : 4u) << m;
        }
        EXPECT_EQ(hits["per"].asUInt(), 4u);
        EXPECT_EQ(hits["perstream"].asUInt(), 4u);
    }
}

TEST_F(QXCmdsTriggers, TheHourlyCheckRollsTheCountersOverOncePerHour) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 id = AddEvent(kQXEventFollow, AddCmd("!x", "x", 0), "");
    mPlugin->Update(1, 0.0f);  // stores the hour it checked
    Follow(alice, "alice");
    mPlugin->Update(2, 0.0f);
    EXPECT_EQ(Condition(id)["hits"]["perhour"].asUInt(), 1u);
    mClock.AdvanceMs(3600 * 1000ull);
    mPlugin->Update(3, 0.0f);
    const Json::Value hits = Condition(id)["hits"];
    EXPECT_EQ(hits["perhour"].asUInt(), 0u);
    EXPECT_EQ(hits["perday"].asUInt(), 1u);
    EXPECT_EQ(mPlugin->GetConfig()->GetUint64(cAssetKey::FromText("hits_ts"), 0), 1700000000ull + 3600);
}

// Every chat line asks whether any event exists; the answer is kept between lines and counted
// again after each kind of write to the events, so exactly the events then stored fire, and lines
// with no write between them run no count.
TEST_F(QXCmdsTriggers, TheKeptEventCountFollowsEveryChangeToTheEvents) {
    const uint32 alice = AddViewer("alice", kRoleViewer);
    const uint32 cmdA = AddCmd("!a", "A $(name)", 0);
    const uint32 cmdB = AddCmd("!b", "B $(name)", 0);
    const uint32 cmdC = AddCmd("!c", "C $(name)", 0);
    auto post = [this](const std::string& tail, const std::string& body, const std::map<std::string, std::string>& q = {}) {
        return mWeb->Call(kPost, "/plugin/qxcmds/" + tail, q, body).json;
    };
    auto setEnabled = [](uint32 id, bool on) {
        cQXCmds_Event e;
        ASSERT_TRUE(e.SelectById(id));
        e.mEnabled.Set(on);
        ASSERT_TRUE(e.Save());
    };
    uint32 first = 0, second = 0;
    auto lastId = [this] { return Select("SELECT max(id) AS v FROM qxcmds_event"); };
    struct cStep {
        const char* change;
        std::function<void()> make;
        std::vector<std::string> replies;  // sorted
    };
    const std::vector<cStep> steps = {
        {"no event yet", [] {}, {}},
        {"a chat event added", [&] { first = AddEvent(kQXEventChat, cmdA, ""); }, {"A alice"}},
        {"an event of another kind added", [&] { AddEvent(kQXEventFollow, cmdC, ""); }, {"A alice"}},
        {"a second chat event, disabled", [&] {
             second = AddEvent(kQXEventChat, cmdB, "");
             setEnabled(second, false);
         },
         {"A alice"}},
        {"the second enabled", [&] { setEnabled(second, true); }, {"A alice", "B alice"}},
        {"the first deleted", [&] { EXPECT_TRUE(cQXCmds_Event::Delete(first)); }, {"B alice"}},
        {"one added through the page", [&] {
             const Json::Value answer = post("config/event", R"({"id":"-1","enabled":"true","event":"0","launch":"0","cmd":")" +
                                                                 std::to_string(cmdC) + R"("})");
             EXPECT_EQ(answer["result"].asString(), "Successful");
         },
         {"B alice", "C alice"}},
        {"that one deleted through the page", [&] { post("delete/event", "", {{"id", lastId()}}); }, {"B alice"}},
        {"every event deleted", [&] {
             for (const std::string& id : {std::to_string(second), lastId()})
                 EXPECT_TRUE(cQXCmds_Event::Delete(static_cast<uint32>(std::stoul(id))));
         },
         {}},
        {"the table made again at start", [&] { cQXCmds_Event::CreateTable(mC.Get()); }, {}},
        {"added again after that", [&] { AddEvent(kQXEventChat, cmdA, ""); }, {"A alice"}},
    };
    cStatementCount counts(mC->GetHandle(), "COUNT(1) FROM qxcmds_event");
    for (const cStep& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        counts.Take();
        for (int line = 0; line < 3; ++line) {
            SCOPED_TRACE(line);
            std::vector<std::string> replies = Replies(Say(alice, "alice", "just chatting"));
            std::sort(replies.begin(), replies.end());
            EXPECT_EQ(replies, step.replies);
            // Counted at most once after the change, by its first line; firing saves only the
            // events' counters, which leaves the number of rows as it is.
            EXPECT_LE(counts.Take(), line == 0 ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace qxcmdstest
