// Presence and the currency grants on a test clock: the periodic grant's schedule and the event
// grants' rules, against a real SQLite file.
#include <string>

#include "loyalty_plugin_test_support.h"
#include "qxevents.h"
#include "qxloyalty.h"
#include "qxloyalty_grant_model.h"
#include "qxviewer_model.h"

namespace {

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
    std::string Balance(uint32 viewer) { return PluginTest::Balance(viewer, mPoints); }
    // One tick at `at` ms.
    void TickAt(uint64 at) {
        mNow = at;
        mPlugin->Update(0, 0.0f);
    }
};

TEST_F(LoyaltyGrants, TheDefaultGrantPaysPresentRoleOneViewersEveryTwoMinutes) {
    ASSERT_TRUE(mPlugin->Control(kKey_enable, cZKString()));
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
    TickAt(5000 + 241002);
    EXPECT_EQ(Balance(a), "1");
    EXPECT_EQ(Balance(b), "2");

    // Switched off: nothing is paid.
    ASSERT_TRUE(mPlugin->Control(kKey_disable, cZKString()));
    TickAt(5000 + 400000);
    EXPECT_EQ(Balance(b), "2");
}

TEST_F(LoyaltyGrants, EventGrantsPayTheirRules) {
    AddRule(kFirstFollowGrant, false, 3);  // disabled, still pays
    AddRule(kModGrant, true, 5);
    AddRule(kModGrant, false, 50);  // disabled: does not pay
    AddRule(kHostGrant, false, 6);  // disabled, still pays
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
    };
    uint32 viewer = 100;
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        c.mSend(++viewer);  // the id is paid without a viewer record
        EXPECT_EQ(Balance(viewer), c.mBalance);
    }
}

}  // namespace
