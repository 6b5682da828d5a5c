// The plugin shell: first-run settings, the services it needs, the present-viewer list, new
// viewers and what Shutdown leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <malloc.h>

#include "qxconnector_lookup.h"
#include "qxdatabase.h"
#include "qxtwitch.h"
#include "twitch_test_support.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"

namespace {

using cFakeWebSocketD = cVQTestWebSocketD;

// Records the join and part events it receives.
class cRecorder : public tAtomicUnknown<cIObject> {
public:
    // Each event is flattened to one string, such as "join qxtwitch alice 4", so a test can
    // compare kind, service, nick, viewer id and arrival order in a single vector comparison.
    uint32 OnJoin(cChannelJoin* e) {
        mSeen.push_back(std::string("join ") + e->mService.GetString() + " " + e->mNick.GetString() + " " +
                        std::to_string(e->mViewerId));
        return 0;
    }
    uint32 OnPart(cChannelPart* e) {
        mSeen.push_back(std::string("part ") + e->mService.GetString() + " " + e->mNick.GetString() + " " +
                        std::to_string(e->mViewerId));
        return 0;
    }
    // Holds the events in the order they arrived. Deliver copies the list and empties it, so one
    // comparison does not see the events of the one before.
    std::vector<std::string> mSeen;
};

// Ids of the events whose handler counts Subscriptions adds up. An initialised plugin brings the
// sum to 6, and both a refused Init and a Shutdown must leave it at 0.
const uint32 kEventIds[] = {347, 222, 223, 332, 362, 390};

// The fixture creates the plugin and its services but neither offers the services nor calls Init,
// so a test can choose what the plugin finds. Events go through the real handler's queue: a join
// or part reaches the recorder when Deliver or a drain ticks the handler, not when the plugin
// posts it.
class TwitchPlugin : public twitchtest::TwitchDbTest {
protected:
    void SetUp() override {
        TwitchDbTest::SetUp();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        ASSERT_TRUE(mHandler->Init());
        mNet = new ZK_NEW(kMemSystem, "cZKNetMan") cZKNetMan();
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        mWs = new ZK_NEW(kMemSystem, "cFakeWebSocketD") cFakeWebSocketD();
        mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
    }
    void TearDown() override {
        // The plugin goes first, while the event handler and the other services still exist for it
        // to unregister from. Shutdown also runs here after tests that already called it and after
        // tests that never called Init, so it has to accept both.
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        // The two callbacks exist only if the test called Record. They are removed with the same
        // callback objects that were added, before the handler itself is shut down.
        if (mRecorder.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelJoin::kIID, mOnJoin);
            mHandler->RemoveHandler(cChannelPart::kIID, mOnPart);
        }
        mHandler->Shutdown();
        TwitchDbTest::TearDown();
    }
    // Offers the services, leaving out the one with that id (0: none left out).
    void AddServices(uint32 missing = 0) {
        // There is no branch for 326 below: that service comes with OpenService, so the test that
        // leaves it out must add the other four by hand instead of calling this helper.
        OpenService(false);
        if (missing != 88) {
            ASSERT_TRUE(mFw->AddService(88, mNet.Get(), true));
        }
        if (missing != 409) {
            ASSERT_TRUE(mFw->AddService(409, static_cast<cIZKService*>(mWs.Get()), true));
        }
        if (missing != 92) {
            ASSERT_TRUE(mFw->AddService(92, mHandler.Get(), true));
        }
        if (missing != 387) {
            ASSERT_TRUE(mFw->AddService(387, static_cast<cIZKService*>(mScript.Get()), true));
        }
    }
    // Events delivered before this call are not recorded, so call it ahead of the joins and parts
    // under test. Call it once per test: a second call would overwrite the two callbacks, and
    // TearDown could then remove just the later pair.
    void Record() {
        mRecorder = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
        mOnJoin = NewCallback<cRecorder, cChannelJoin>(mRecorder.Get(), &cRecorder::OnJoin, {}, "cRecorder::OnJoin");
        mOnPart = NewCallback<cRecorder, cChannelPart>(mRecorder.Get(), &cRecorder::OnPart, {}, "cRecorder::OnPart");
        mHandler->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mOnJoin);
        mHandler->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mOnPart);
    }
    // Ticks the handler until its queue is empty, at most eight times, so events that keep causing
    // new events cannot hang the test. It returns what arrived since the last call and needs
    // Record to have run, because it reads the recorder.
    std::vector<std::string> Deliver() {
        float elapsed = 0.0f;
        for (int i = 0; i < 8 && mHandler->GetQueueLength() > 0; ++i) mHandler->OnTick(++mTick, elapsed);
        std::vector<std::string> seen = mRecorder->mSeen;
        mRecorder->mSeen.clear();
        return seen;
    }
    size_t Subscriptions() {
        size_t n = 0;
        for (uint32 id : kEventIds) n += mHandler->GetHandlerCount(id);
        return n;
    }
    // A new empty record for each join. Handed over untouched to OnJoinChannelImpl, it also serves
    // as the invalid viewer that must be refused.
    tAutoRefCount<twitch::viewer> NewRecord() {
        return tAutoRefCount<twitch::viewer>(new ZK_NEW(kMemMisc, "twitch::viewer") twitch::viewer());
    }
    std::string Id(uint32 id) { return std::to_string(id); }

    // Members are destroyed from last to first, so the callbacks and the recorder are released
    // before the plugin, and the event handler goes last.
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cZKNetMan> mNet;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cFakeWebSocketD> mWs;
    tAutoRefCount<cQXTwitch> mPlugin;
    tAutoRefCount<cRecorder> mRecorder;
    tAutoRefCount<CallbackBase> mOnJoin, mOnPart;
    // Rises across Deliver calls and the drain below, so the handler is not given the same tick
    // number twice within a test.
    uint32 mTick = 0;
};

// Checks the table of first-run settings in its exact order, then runs Init on an empty database
// and checks that the same keys were stored, with their values, both in the live config and in the
// saved row.
TEST_F(TwitchPlugin, FirstRunWritesTheSettingsInOrderAndSavesThem) {
    const std::vector<std::string> expected = {
        "pluginEnabled", "chatEnabled", "enableWidget_status", "enableWidget_viewers", "enableFetchFollows",
        "devconsole_url", "client_id", "client_secret", "access_token", "api_ver", "api_url_3", "api_url_5",
        "api_url_6", "api_url", "twitchirc_hostname", "twitchirc_port", "botname", "irc_access_code",
        "viewerCursor", "streamer_schedule", "channel", "channelId", "title", "playing", "communities",
        "GetGamesTS", "twitchirc_tls", "id_url"};
    std::vector<std::string> order;
    for (const cQXTwitch::cSetting& s : cQXTwitch::FirstRunSettings()) order.emplace_back(s.mKey);
    EXPECT_EQ(order, expected);

    AddServices();
    ASSERT_TRUE(mPlugin->Init(7));
    cIConfig* config = mPlugin->GetConfig();
    ASSERT_NE(config, nullptr);
    std::vector<std::string> stored;
    config->ForEach(cIConfig::tConstVisitor(
        [&](const cIAssetKey& key, const cConfigData&) { stored.emplace_back(key.GetKeyName()); }));
    std::vector<std::string> want = expected;
    // This key is not in the table; Init writes it by itself. The 28 table keys therefore become
    // 29 stored ones. Both lists are sorted because the order in which ForEach visits the keys is
    // not under test here.
    want.push_back("follows_cursor");
    std::sort(stored.begin(), stored.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
    EXPECT_EQ(config->GetUint16(cAssetKey::FromText("twitchirc_port")), 6697);
    // The fallback passed in is false, so a true result can only come from the stored setting.
    EXPECT_TRUE(config->GetBool(cAssetKey::FromText("twitchirc_tls"), false));
    EXPECT_EQ(std::string(config->GetString(cAssetKey::FromText("api_url")).GetString()),
              "https://api.twitch.tv/helix");
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_EQ(mPlugin->GetChannelInfoInterval(), 600000u);
    // The row was saved under the plugin's id.
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxconfig WHERE name='qxtwitch'"), "1");
    EXPECT_NE(Select("SELECT data AS v FROM qxconfig WHERE name='qxtwitch'").find("twitchirc_tls"), std::string::npos);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM sqlite_master WHERE name IN ('qxtwitch_viewer','qxtwitch_channel')"),
              "2");
}

// Changes settings, saves them and starts a second plugin object on the same database. Port 6667
// differs from the first-run 6697, so reading it back proves that the defaults were not written
// over the user's values. The follow cursor is the exception: "page2" must come back empty.
TEST_F(TwitchPlugin, SecondInitKeepsTheSettingsClearsTheCursorAndReloadsTheGamesTime) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    cIConfig* config = mPlugin->GetConfig();
    config->SetString(cAssetKey::FromText("channel"), "streamer");
    config->SetUint64(cAssetKey::FromText("GetGamesTS"), 12345);
    config->SetString(cAssetKey::FromText("follows_cursor"), "page2");
    config->SetUint16(cAssetKey::FromText("twitchirc_port"), 6667);
    ASSERT_TRUE(config->Save());
    mPlugin->Shutdown();

    tAutoRefCount<cQXTwitch> again(new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch());
    ASSERT_TRUE(again->Init(1));
    cIConfig* reloaded = again->GetConfig();
    EXPECT_EQ(std::string(reloaded->GetString(cAssetKey::FromText("channel")).GetString()), "streamer");
    EXPECT_EQ(reloaded->GetUint16(cAssetKey::FromText("twitchirc_port")), 6667);
    EXPECT_EQ(std::string(reloaded->GetString(cAssetKey::FromText("follows_cursor")).GetString()), "");
    EXPECT_EQ(again->GetGamesTimestamp(), 12345u);
    again->Shutdown();
}

// A missing service does not make Init fail: it returns true and leaves the plugin inert. The sign
// of that state is a null GetConfig, and Update and Shutdown must still be callable, with no
// subscription, protocol or feed left registered.
TEST_F(TwitchPlugin, AMissingServiceEndsInitWithNothingRegistered) {
    for (uint32 missing : {88u, 409u, 92u, 387u, 326u}) {
        SCOPED_TRACE(missing);
        // Each round needs a framework without the services of the round before, so the base
        // fixture is taken down and set up again. The handler object outlives the round and must
        // be pointed at the new framework. The last SetUp is matched by the fixture's own
        // TearDown.
        twitchtest::TwitchDbTest::TearDown();
        twitchtest::TwitchDbTest::SetUp();
        mHandler->SetFramework(mFw);
        if (missing == 326) {
            ASSERT_TRUE(mFw->AddService(88, mNet.Get(), true));
            ASSERT_TRUE(mFw->AddService(409, static_cast<cIZKService*>(mWs.Get()), true));
            ASSERT_TRUE(mFw->AddService(92, mHandler.Get(), true));
            ASSERT_TRUE(mFw->AddService(387, static_cast<cIZKService*>(mScript.Get()), true));
        } else {
            AddServices(missing);
        }
        tAutoRefCount<cQXTwitch> plugin(new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch());
        EXPECT_TRUE(plugin->Init(1));
        EXPECT_EQ(plugin->GetConfig(), nullptr);
        EXPECT_EQ(Subscriptions(), 0u);
        EXPECT_TRUE(mWs->mProtocols.empty());
        EXPECT_TRUE(mWs->mFeeds.empty());
        EXPECT_FALSE(plugin->IsEnabled());
        EXPECT_EQ(plugin->Update(1, 0.0f), 0);
        EXPECT_TRUE(plugin->Shutdown());
    }
}

// Runs without services or Init: identity, interface lookup and statistics must work on a plugin
// that was just constructed.
TEST_F(TwitchPlugin, IdentityInterfacesAndStatistics) {
    EXPECT_EQ(std::string(mPlugin->GetId().GetString()), "qxtwitch");
    EXPECT_EQ(std::string(mPlugin->GetType().GetString()), "builtin");
    // AddRef returns the new count, so one less is the count before the call. With one holder,
    // before is 1; QueryInterface raises the count to 2 and the AddRef further down returns 3,
    // which is before + 2. The two releases after it bring it back to 1.
    const int32 before = mPlugin->AddRef() - 1;
    mPlugin->Release();
    void* out = nullptr;
    ASSERT_TRUE(mPlugin->QueryInterface(398, &out));
    EXPECT_EQ(out, static_cast<cIQXTwitch*>(mPlugin.Get()));
    EXPECT_EQ(mPlugin->AddRef(), before + 2);
    mPlugin->Release();
    static_cast<cIQXTwitch*>(out)->Release();
    out = nullptr;
    ASSERT_TRUE(mPlugin->QueryInterface(381, &out));
    // The result is a void pointer to one particular base of the plugin, whose address may differ
    // from that of another base. It must be compared with, and released through, the interface
    // that was asked for.
    EXPECT_EQ(out, static_cast<cIPlugin*>(mPlugin.Get()));
    static_cast<cIPlugin*>(out)->Release();
    EXPECT_FALSE(mPlugin->QueryInterface(999, &out));
    Json::Value stats;
    EXPECT_EQ(mPlugin->GetStatsJson(stats), 0);
    EXPECT_FALSE(stats["enabled"].asBool());
    EXPECT_EQ(stats["connections"].asUInt(), 0u);
    EXPECT_EQ(stats["disconnections"].asUInt(), 0u);
    EXPECT_EQ(stats["connectfailed"].asUInt(), 0u);
}

TEST_F(TwitchPlugin, TitleAndGameRememberTheOldValue) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    cIConfig* config = mPlugin->GetConfig();
    const cAssetKey title = cAssetKey::FromText("title"), oldTitle = cAssetKey::FromText("oldTitle");
    EXPECT_TRUE(mPlugin->SetTitle(cZKString("Speedrun")));
    EXPECT_EQ(std::string(config->GetString(title).GetString()), "Speedrun");
    EXPECT_EQ(std::string(config->GetString(oldTitle).GetString()), "");
    // An empty title does not replace the current one, but the current one is still copied to
    // oldTitle. That is why both keys read "Speedrun" afterwards.
    EXPECT_TRUE(mPlugin->SetTitle(cZKString()));
    EXPECT_EQ(std::string(config->GetString(title).GetString()), "Speedrun");
    EXPECT_EQ(std::string(config->GetString(oldTitle).GetString()), "Speedrun");
    EXPECT_TRUE(mPlugin->SetPlaying(cZKString("Chess")));
    EXPECT_EQ(std::string(config->GetString(cAssetKey::FromText("playing")).GetString()), "Chess");
}

// Follows one nick through a repeated join, a part under another spelling, a real part and a
// rejoin, checking the list, the posted events, the stored row and the first-chat flag together.
TEST_F(TwitchPlugin, JoinsAreAnnouncedOncePartsAlways) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    Record();
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("alice"));
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("alice"));
    ASSERT_EQ(mPlugin->GetPresentViewers().size(), 1u);
    const uint32 id = mPlugin->GetPresentViewers().front().GetId();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Deliver(), (std::vector<std::string>{"join qxtwitch alice " + Id(id)}));
    // The second AddChatterByNick finds alice already present, so it neither posts a join nor
    // counts a visit; otherwise this would be 3.
    EXPECT_EQ(Select("SELECT visitcount AS v FROM qxtwitch_viewer"), "2");  // insert 1, one login
    // A nick seen only in chat: empty Twitch id, nick as display name, viewer role.
    EXPECT_EQ(Select("SELECT ifnull(serviceid,'')||','||displayname||','||roles AS v FROM qxtwitch_viewer"),
              ",alice,1");

    // The first chat line since joining is flagged once.
    EXPECT_TRUE(mPlugin->TakeFirstChat(id));
    EXPECT_FALSE(mPlugin->TakeFirstChat(id));

    // A part of an absent nick still posts; one differing in case removes nothing.
    twitch::viewer stranger;
    // This record was never saved, so its id is 0 and the event reads "part qxtwitch nobody 0".
    stranger.mNick.Set("nobody");
    mPlugin->OnPartChannelImpl(cZKString("#chan"), stranger);
    twitch::viewer upper;
    ASSERT_TRUE(upper.SelectById(mPlugin->GetPresentViewers().front().GetViewerId()));
    // Changed in memory only. The record keeps alice's id, so the event carries that id with the
    // nick "ALICE", yet the entry stays: removal compares the nick exactly, while FindPresent
    // ignores case.
    upper.mNick.Set("ALICE");
    mPlugin->OnPartChannelImpl(cZKString("#chan"), upper);
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 1u);
    EXPECT_EQ(Deliver(), (std::vector<std::string>{"part qxtwitch nobody 0", "part qxtwitch ALICE " + Id(id)}));

    // Leaving and joining again: announced again, first-chat flag back.
    twitch::viewer alice;
    ASSERT_TRUE(alice.SelectById(mPlugin->GetPresentViewers().front().GetViewerId()));
    mPlugin->OnPartChannelImpl(cZKString("#chan"), alice);
    EXPECT_TRUE(mPlugin->GetPresentViewers().empty());
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("alice"));
    EXPECT_EQ(Deliver(),
              (std::vector<std::string>{"part qxtwitch alice " + Id(id), "join qxtwitch alice " + Id(id)}));
    EXPECT_TRUE(mPlugin->IsJoined(id));
    EXPECT_TRUE(mPlugin->TakeFirstChat(id));
}

// Plays a table of joins and parts and checks the whole list after each step, since removing an
// entry from the middle must disturb neither the order of the rest nor the lookup by nick.
TEST_F(TwitchPlugin, ThePresentListKeepsJoinOrderThroughJoinsPartsAndRejoins) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    auto presentNicks = [this] {
        std::string out;
        for (const auto& v : mPlugin->GetPresentViewers()) out += std::string(out.empty() ? "" : ",") + v.GetNick().GetString();
        return out;
    };
    auto part = [this](const char* nick) {
        twitch::viewer v;
        if (v.SelectByNick(cZKString(nick))) v.mNick.Set(nick);  // the nick as the chat line spells it
        mPlugin->OnPartChannelImpl(cZKString("#chan"), v);
    };
    struct cStep {
        bool mJoin;
        const char* mNick;
        const char* mPresent;
    };
    // The third column is the list expected after the step. Joining "bob" again or as "BOB"
    // changes nothing, and parting "Bob" removes nobody. Parting "bob" turns ann,bob,cy into
    // ann,cy, and his rejoin puts him at the end: ann,cy,bob.
    const std::vector<cStep> steps = {
        {true, "ann", "ann"},          {true, "bob", "ann,bob"},     {true, "cy", "ann,bob,cy"},
        {true, "bob", "ann,bob,cy"},   {true, "BOB", "ann,bob,cy"},  {false, "Bob", "ann,bob,cy"},
        {false, "bob", "ann,cy"},      {false, "bob", "ann,cy"},     {true, "bob", "ann,cy,bob"},
        {false, "ann", "cy,bob"},      {false, "cy", "bob"},         {true, "ann", "bob,ann"},
    };
    for (const cStep& step : steps) {
        SCOPED_TRACE(std::string(step.mJoin ? "join " : "part ") + step.mNick);
        if (step.mJoin)
            mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString(step.mNick));
        else
            part(step.mNick);
        EXPECT_EQ(presentNicks(), step.mPresent);
        // The lookup must return the address of the very entry in the list, not just an equal one.
        // A lookup left pointing at an old position after a removal would fail here.
        for (const auto& v : mPlugin->GetPresentViewers())
            EXPECT_EQ(mPlugin->FindPresent(v.GetNick()), &v) << v.GetNick().GetString();
    }
    // Every viewer gone: none is found, and a join starts the list again.
    mPlugin->PartAllViewers();
    EXPECT_EQ(presentNicks(), "");
    EXPECT_EQ(mPlugin->FindPresent(cZKString("bob")), nullptr);
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("cy"));
    EXPECT_EQ(presentNicks(), "cy");
}

// A raid keeps tens of thousands present: each costs its entry, not its whole row.
TEST_F(TwitchPlugin, APresentViewerCostsLessThanAKilobyte) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    constexpr int kViewers = 2000;
    {
        // One transaction covers all 2000 inserts, so they are committed together rather than one
        // by one. The block ends it before anything is measured.
        qxdb::cTransaction rows;
        for (int i = 0; i < kViewers; ++i) {
            twitch::viewer v;
            mPlugin->NewViewer(v, cZKString::Formatted("%d", 100000 + i), cZKString::Formatted("raider_%d", i),
                               cZKString::Formatted("Raider_%d", i), kRoleViewer, cZKString());
        }
        ASSERT_TRUE(rows.Commit());
    }
    // Unlike Deliver this has no limit on ticks, because admitting the viewers can queue thousands
    // of events. Queued events occupy heap too and would be counted as the list's memory if they
    // were still waiting.
    auto drain = [this] {
        float elapsed = 0;
        while (mHandler->GetQueueLength() > 0) mHandler->OnTick(++mTick, elapsed);
    };
    // The loaded row is released at the end of each pass, so it stays on the heap only if the
    // plugin keeps a reference to it. That is what the measurement would reveal. A failed ASSERT
    // leaves just this lambda, not the test.
    auto admitAll = [this] {
        for (int i = 0; i < kViewers; ++i) {
            tAutoRefCount<twitch::viewer> v = NewRecord();
            ASSERT_TRUE(v->SelectByNick(cZKString::Formatted("raider_%d", i)));
            mPlugin->AdmitViewer(v, false);
        }
    };
    // Once through, so that the database's cache and the maps' buckets are grown already.
    admitAll();
    drain();
    mPlugin->PartAllViewers();
    drain();
    // The bytes in use on the heap, read with the list empty and the queue drained. What the
    // second round adds is then the cost of the present entries.
    const size_t before = mallinfo2().uordblks;
    admitAll();
    drain();
    ASSERT_EQ(mPlugin->GetPresentViewers().size(), static_cast<size_t>(kViewers));
    const size_t held = mallinfo2().uordblks - before;
    // The division drops the remainder, so the limit is slightly above 1024 bytes each: 2,049,999
    // bytes for 2000 viewers still gives 1024, and 2,050,000 gives 1025 and fails.
    EXPECT_LE(held / kViewers, 1024u) << held << " bytes for " << kViewers << " present viewers";
    // Compares the objects themselves; heap memory behind their strings is covered by the
    // measurement above, not by sizeof.
    EXPECT_LT(sizeof(twitch::cPresentViewer) * 8, sizeof(twitch::viewer)) << "an entry is far smaller than a row";
    // What the list serves is unchanged: found by nick in any case, announced again, parted.
    const twitch::cPresentViewer* found = mPlugin->FindPresent(cZKString("RAIDER_7"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found->GetNick().GetString()), "raider_7");
    EXPECT_EQ(std::string(found->GetServiceId().GetString()), "100007");
    twitch::viewer row;
    // Two ids are in play: GetViewerId finds the Twitch row, while GetId is the application
    // viewer's id, the one that joins and parts report.
    ASSERT_TRUE(row.SelectById(found->GetViewerId()));
    EXPECT_EQ(row.GetId(), found->GetId());
    // Recording starts after the last drain, so the 2000 joins are not in the list and the single
    // part is all that Deliver returns.
    Record();
    mPlugin->OnPartChannelImpl(cZKString("#chan"), row);
    EXPECT_EQ(Deliver(), (std::vector<std::string>{"part qxtwitch raider_7 " + Id(row.GetId())}));
    EXPECT_EQ(mPlugin->FindPresent(cZKString("raider_7")), nullptr);
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), static_cast<size_t>(kViewers - 1));
}

// The empty record belongs to no stored viewer. It must be turned away with a log line, leaving
// the list unchanged and posting no join.
TEST_F(TwitchPlugin, AnInvalidViewerCannotBecomePresent) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    Record();
    mPlugin->OnJoinChannelImpl(NewRecord());
    EXPECT_TRUE(mPlugin->GetPresentViewers().empty());
    EXPECT_TRUE(LogContains("OnJoinChannelImpl invalid viewer"));
    EXPECT_TRUE(Deliver().empty());
}

// Covers the link between the two tables: creating both rows together, making both again after a
// deletion, and repairing a Twitch row whose application viewer is gone.
TEST_F(TwitchPlugin, NewViewerMakesTheApplicationViewerAndADeletedOneIsReplaced) {
    AddServices();
    ASSERT_TRUE(mPlugin->Init(1));
    twitch::viewer v;
    v.SetRoles(kRoleFollower);
    mPlugin->NewViewer(v, cZKString("555"), cZKString("bob"), cZKString("Bob"), 0,
                       cZKString("2024-03-01T10:20:30Z"));
    ASSERT_NE(v.GetId(), 0u);
    ASSERT_NE(v.GetViewerId(), 0u);
    // Roles are combined, not replaced: the viewer role is 1, and the follower role set on the
    // record beforehand makes it 3, although the call itself passed 0. The Twitch row must show
    // the same value.
    EXPECT_EQ(Select("SELECT service||','||serviceid||','||nick||','||length(token)||','||roles AS v FROM qxviewer"),
              "twitch,555,bob,8,3");
    EXPECT_EQ(Select("SELECT qxviewerid||','||serviceid||','||displayname||','||roles AS v FROM qxtwitch_viewer"),
              Id(v.GetId()) + ",555,Bob,3");
    EXPECT_EQ(v.mFollowCount.Get(), 1u);
    // The ISO time given to NewViewer is stored in the database's form: the T becomes a space and
    // the Z is dropped.
    EXPECT_EQ(std::string(v.mFirstFollowed.c_str()), "2024-03-01 10:20:30");

    // The application viewer goes (its Twitch row with it); the next line from that nick makes
    // both again instead of leaving a Twitch row that points nowhere.
    ASSERT_TRUE(cQXViewer::DeleteById(v.GetId()));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer"), "0");
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("bob"));
    ASSERT_EQ(mPlugin->GetPresentViewers().size(), 1u);
    const uint32 fresh = mPlugin->GetPresentViewers().front().GetId();
    EXPECT_NE(fresh, 0u);
    EXPECT_NE(fresh, v.GetId());
    // Counts Twitch rows whose application viewer does not exist. It must be 0 however the viewer
    // was made again.
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer WHERE qxviewerid NOT IN (SELECT qxviewerid FROM "
                     "qxviewer)"),
              "0");

    // A Twitch row whose application viewer vanished behind the helper's back is relinked.
    ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE qxviewerid=" + Id(fresh)));
    // The present list belongs to the plugin object, and bob is still in this one, where another
    // join would be a mere repeat. A new object starts with an empty list and has to read the row
    // with the broken link.
    mPlugin->Shutdown();
    tAutoRefCount<cQXTwitch> again(new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch());
    ASSERT_TRUE(again->Init(1));
    again->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("bob"));
    ASSERT_EQ(again->GetPresentViewers().size(), 1u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer WHERE qxviewerid NOT IN (SELECT qxviewerid FROM "
                     "qxviewer)"),
              "0");
    // Having no orphans would also be true of an empty table. Exactly one row shows that the old
    // row was relinked, neither dropped nor doubled.
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer"), "1");
    again->Shutdown();
}

TEST_F(TwitchPlugin, ShutdownLeavesNothingBehind) {
    AddServices();
    // Taken before Init, which may add script tokens of its own; Shutdown has to bring the number
    // back to this one.
    const size_t tokensBefore = mScript->GetTokens().size();
    ASSERT_TRUE(mPlugin->Init(1));
    EXPECT_EQ(Subscriptions(), 6u);
    // The dashboard protocol handler, owned by the plugin, and the plot widget's feed.
    ASSERT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mProtocols[0].first, "ChirpadooWS");
    ASSERT_NE(mWs->mProtocols[0].second.Get(), nullptr);
    EXPECT_TRUE(mWs->mProtocols[0].second->IsOwner(mPlugin.Get()));
    ASSERT_EQ(mWs->mFeeds.size(), 1u);
    EXPECT_EQ(mWs->mFeeds.begin()->first, "qxtwitch_plot");
    Json::Value message(Json::objectValue);
    message["control"] = "widgetSize";
    mWs->mFeeds.begin()->second(message);  // reaches the plugin without harm
    mPlugin->AddChatterByNick(NewRecord(), cZKString("#chan"), cZKString("carol"));
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 1u);
    // The viewers grid learns which application viewers have a Twitch row (its Twitch icon).
    const uint32 carol = mPlugin->GetPresentViewers().front().GetId();
    // This viewer has an application row but no Twitch row, so the lookup must answer false for it
    // and true for carol.
    cQXViewer alone;
    alone.mNick.Set("NotOnTwitch");
    ASSERT_TRUE(alone.Save());
    EXPECT_TRUE(qxconnectors::ConnectorHasViewer(cZKString("qxtwitch"), carol));
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxtwitch"), alone.GetId()));
    EXPECT_TRUE(mPlugin->Shutdown());
    // Carol's Twitch row is still in the database; the answer changes because Shutdown withdraws
    // the plugin's lookup.
    EXPECT_FALSE(qxconnectors::ConnectorHasViewer(cZKString("qxtwitch"), carol));
    EXPECT_EQ(Subscriptions(), 0u);
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    EXPECT_EQ(mScript->GetTokens().size(), tokensBefore);
    EXPECT_TRUE(mPlugin->GetPresentViewers().empty());
    // AddRef returns the count including its own reference: one for the test, one for the
    // framework and this one make 3. A reference still held by the plugin would make it 4.
    const uint32 count = mNet->AddRef();
    mNet->Release();
    EXPECT_EQ(count, 3u) << "the test's and the framework's references only";
}

}  // namespace
