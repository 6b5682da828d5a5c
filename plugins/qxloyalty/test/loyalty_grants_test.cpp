// Presence and the currency grants on a test clock: the periodic grant's schedule and the event
// grants' rules, against a real SQLite file.
#include <string>

#include "loyalty_plugin_test_support.h"
#include "qxevents.h"
#include "qxloyalty.h"
#include "qxloyalty_grant_model.h"
#include "qxviewer_model.h"
#include "zkeventhandler.h"
#include "zkservice.h"

namespace {

// Feeds the plugin hand-made events and clock ticks and reads the outcome from the account table,
// where an empty balance means no account. This fixture calls the plugin's handlers directly, so
// it tests the grant rules apart from delivery; LoyaltyDelivery further down sends through a real
// event handler to test the subscriptions. Time comes from mNow through the plugin's clock, so a
// periodic grant falls due when a test moves that number and ticks.
class LoyaltyGrants : public loyaltytest::PluginTest {
protected:
    void Join(uint32 id) {
        cChannelJoin e;
        e.mViewerId = id;
        mPlugin->OnChannelJoin(&e);
    }
    void Part(uint32 id) {
        cChannelPart e;
        e.mViewerId = id;
        mPlugin->OnChannelPart(&e);
    }
    // The rule is saved after the plugin's Init, so a payment also shows that the plugin picks up
    // rules added later.
    void AddRule(uint32 type, bool enabled, uint32 award) {
        cQXLoyalty_Grant g;
        g.mIsEnabled.Set(enabled);
        g.mCurrencyId.Set(mPoints);
        g.mViewerType.Set(1);
        g.mGrantType.Set(type);
        g.mAward.Set(award);
        g.mPeriod.Set(0);
        ASSERT_TRUE(g.Save());
    }
    // Hides the base's two-argument Balance, which is why the call is qualified.
    std::string Balance(uint32 viewer) { return PluginTest::Balance(viewer, mPoints); }
    // One tick at `at` ms.
    void TickAt(uint64 at) {
        mNow = at;
        mPlugin->Update(0, 0.0f);
    }
};

TEST_F(LoyaltyGrants, TheDefaultGrantPaysPresentRoleOneViewersEveryTwoMinutes) {
    ASSERT_TRUE(mPlugin->Control(kKey_enable, cZKString()));
    // b holds roles 1 and 8, so it appears in both role lists but is paid once a round, as a
    // viewer with role 1.
    const uint32 a = AddViewer("a", 1), b = AddViewer("b", 1 | 8), mod = AddViewer("m", 8);
    Join(a);
    Join(b);
    Join(b);
    Join(mod);
    Join(999);  // no record: not present
    EXPECT_EQ(mPlugin->mViewers, std::deque<uint32>({a, b, mod}));
    EXPECT_EQ(mPlugin->mViewersByRole[1], std::deque<uint32>({a, b}));
    EXPECT_EQ(mPlugin->mViewersByRole[8], std::deque<uint32>({b, mod}));

    TickAt(5000);  // first check: schedules, pays nothing
    EXPECT_EQ(Balance(a), "");
    // The check at 5000 set the due time to 125000, and the grant pays once that moment has
    // passed. This tick still counts as a check, so the one at 125500 is throttled and the one at
    // 126001, 1001 ms later, pays.
    TickAt(5000 + 120000);  // exactly due: not yet
    EXPECT_EQ(Balance(a), "");
    TickAt(5000 + 120500);  // inside the 1000 ms throttle: no check
    EXPECT_EQ(Balance(a), "");
    TickAt(5000 + 121001);
    EXPECT_EQ(Balance(a), "1");
    EXPECT_EQ(Balance(b), "1");
    EXPECT_EQ(Balance(mod), "");
    TickAt(5000 + 180000);  // not due again yet
    EXPECT_EQ(Balance(a), "1");

    Part(a);
    EXPECT_EQ(mPlugin->mViewersByRole[1], std::deque<uint32>({b}));
    // This is 120001 ms after the paying tick at 126001, so the second round is due; a has left
    // and keeps the 1 it had.
    TickAt(5000 + 241002);
    EXPECT_EQ(Balance(a), "1");
    EXPECT_EQ(Balance(b), "2");

    // Switched off: nothing is paid.
    ASSERT_TRUE(mPlugin->Control(kKey_disable, cZKString()));
    // Nearly 159 seconds after the last payment, so a round would be due if the plugin were on.
    TickAt(5000 + 400000);
    EXPECT_EQ(Balance(b), "2");
}

TEST_F(LoyaltyGrants, EventGrantsPayTheirRules) {
    // The awards differ so that a balance tells which rules paid: 5 for a new moderator is the
    // enabled rule alone, while 55 would mean both.
    AddRule(kFirstFollowGrant, false, 3);  // disabled, still pays
    AddRule(kModGrant, true, 5);
    AddRule(kModGrant, false, 50);  // disabled: does not pay
    AddRule(kHostGrant, false, 6);  // disabled, still pays
    AddRule(kDonationGrant, true, 50);
    AddRule(kDonationGrant, false, 70);  // disabled: does not pay
    struct cCase {
        const char* mName;
        std::function<void(uint32)> mSend;
        const char* mBalance;
    };
    const std::vector<cCase> cases = {
        {"first follow", [this](uint32 v) { cChannelFollow e; e.mViewerId = v; e.mFollowCount = 1; mPlugin->OnChannelFollow(&e); }, "3"},
        {"second follow", [this](uint32 v) { cChannelFollow e; e.mViewerId = v; e.mFollowCount = 2; mPlugin->OnChannelFollow(&e); }, ""},
        {"unfollow", [this](uint32 v) { cChannelFollow e; e.mViewerId = v; e.mFollowCount = 1; e.mFollowed = 0; mPlugin->OnChannelFollow(&e); }, ""},
        {"made moderator", [this](uint32 v) { cViewerStatus e; e.mViewerId = v; e.mStatus = kViewerModAdded; mPlugin->OnViewerStatus(&e); }, "5"},
        {"moderator removed", [this](uint32 v) { cViewerStatus e; e.mViewerId = v; e.mStatus = kViewerModRemoved; mPlugin->OnViewerStatus(&e); }, ""},
        {"hosted", [this](uint32 v) { cChannelHost e; e.mViewerId = v; e.mManual = 1; e.mKind = kHostHosted; mPlugin->OnChannelHost(&e); }, "6"},
        {"auto-hosted", [this](uint32 v) { cChannelHost e; e.mViewerId = v; e.mManual = 0; e.mKind = kHostHosted; mPlugin->OnChannelHost(&e); }, ""},
        {"raid", [this](uint32 v) { cChannelHost e; e.mViewerId = v; e.mManual = 1; e.mKind = kHostRaid; mPlugin->OnChannelHost(&e); }, ""},
        {"donation", [this](uint32 v) { cChannelDonation e; e.mViewerId = v; mPlugin->OnChannelDonation(&e); }, "50"},
        {"donation of no viewer", [this](uint32) { cChannelDonation e; mPlugin->OnChannelDonation(&e); }, ""},
    };
    // Each case gets an id of its own, 101 to 110, so no balance carries over from an earlier
    // event.
    uint32 viewer = 100;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        c.mSend(++viewer);  // the id is paid without a viewer record
        EXPECT_EQ(Balance(viewer), c.mBalance);
    }
}

}  // namespace

namespace {

// The subscriptions on the real event handler: nothing arrives while switched off, and the
// shared id 347 passes only cViewerStatus.
class LoyaltyDelivery : public loyaltytest::PluginTest {
protected:
    // Runs before the plugin is made, so the event handler is already offered as a service when
    // the plugin's Init runs.
    void BeforeInit() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
    }
    void AfterShutdown() override {
        if (mHandler.Get() != nullptr) mHandler->Shutdown();
        mHandler = nullptr;
    }
    template <class Event>
    void Send(uint32 viewer, const std::function<void(Event&)>& fill = {}) {
        tAutoRefCount<Event> e(new ZK_NEW(kMemEvents, Event::kName) Event());
        e->mViewerId = viewer;
        if (fill) fill(*e);
        // Sending succeeds even when the plugin does not receive the event, so what arrived is
        // judged by the plugin's state.
        ASSERT_TRUE(mHandler->SendEvent(e.Get()));
    }
    tAutoRefCount<cZKEventHandler> mHandler;
};

TEST_F(LoyaltyDelivery, EventsArriveOnlyWhileEnabledAndOnlyTheirClass) {
    cQXLoyalty_Grant g;
    g.mIsEnabled.Set(true);
    g.mCurrencyId.Set(mPoints);
    g.mViewerType.Set(1);
    g.mGrantType.Set(kModGrant);
    g.mAward.Set(5);
    ASSERT_TRUE(g.Save());
    const uint32 a = AddViewer("a", 1);

    Send<cChannelJoin>(a);
    // A complete event that would pay 5 if delivered. The balance is still empty after the plugin
    // is enabled, which shows that the event was dropped and not kept for later.
    Send<cViewerStatus>(a, [](cViewerStatus& e) { e.mStatus = kViewerModAdded; });
    EXPECT_TRUE(mPlugin->mViewers.empty());
    EXPECT_EQ(Balance(a, mPoints), "");

    ASSERT_TRUE(mPlugin->Control(kKey_enable, cZKString()));
    Send<cChannelJoin>(a);
    EXPECT_EQ(mPlugin->mViewers, std::deque<uint32>({a}));
    Send<cUserCreate>(a);  // same id 347, another class: ignored
    EXPECT_EQ(Balance(a, mPoints), "");
    Send<cViewerStatus>(a, [](cViewerStatus& e) { e.mStatus = kViewerModAdded; });
    EXPECT_EQ(Balance(a, mPoints), "5");
    Send<cChannelPart>(a);
    EXPECT_TRUE(mPlugin->mViewers.empty());

    // After Shutdown nothing reaches the plugin.
    mPlugin->Shutdown();
    // mViewers was emptied by the part above, so a join that still arrived would show.
    Send<cChannelJoin>(a);
    EXPECT_TRUE(mPlugin->mViewers.empty());
}

}  // namespace
