// The three loyalty script tokens expanded by the real script service, with the caller's
// values a chat command passes ("viewerid", "channelid"), on a real SQLite file.
#include <string>
#include <vector>

#include "loyalty_plugin_test_support.h"
#include "config.h"
#include "qxplugin_services.h"
#include "config_model.h"
#include "dbtest_failingwrites.h"
#include "qxloyalty.h"
#include "qxloyalty_account_model.h"
#include "qxloyalty_currency_model.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqscript.h"

namespace {

class LoyaltyTokens : public loyaltytest::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        if (HasFatalFailure()) return;
        // The plugin host's rule for the tokens the plugin's Init added, as the program applies it.
        cQXLoyalty* plugin = mPlugin.Get();
        for (auto& token : mScript->GetTokens())
            if (std::string(token.first.GetKeyName()).rfind("qxloyalty_", 0) == 0)
                qxplugin::GuardWhileOff(token.second, [plugin] { return plugin->IsEnabled(); });
        // The tokens work while the plugin is switched on.
        mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    }
    void BeforeInit() override {
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(387, mScript.Get(), true));
        mAlice = AddViewer("alice", 1);
        mBob = AddViewer("bob", 1);
        mStreamer = AddViewer("host", kRoleStreamer | 1);
    }
    void AfterShutdown() override {
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
    }
    uint32 AddCurrency(const char* name, uint32 base = 0, uint32 domestic = 0, uint32 foreign = 0) {
        cQXLoyalty_Currency c;
        c.mName.Set(name);
        c.mBaseCurrency.Set(base);
        c.mExchangeDomestic.Set(domestic);
        c.mExchangeForeign.Set(foreign);
        EXPECT_TRUE(cQXLoyalty_Currency::Save(c));
        return c.mCurrencyId.Get();
    }
    // Expands `text` as a chat command of `viewer` would.
    std::string Run(const std::string& text, uint32 viewer) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(cAssetKey::FromText("viewerid"), viewer);
        vars->SetUint32(cAssetKey::FromText("channelid"), 0);
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars.Get());
        return out.GetString();
    }

    tAutoRefCount<cVQScript> mScript;
    uint32 mAlice = 0, mBob = 0, mStreamer = 0;
};

TEST_F(LoyaltyTokens, BalanceExpandsTheMessageWithEachCallsOwnValues) {
    SetBalance(mAlice, mPoints, 120);
    SetBalance(mBob, mPoints, 3000000000u);
    const std::string id = std::to_string(mPoints);
    // Two requests in one expansion each get their own number; unsigned past 2147483647.
    EXPECT_EQ(Run("$(qxloyalty_balance)|", mAlice), " 120 Points.|");
    EXPECT_EQ(Run("$(qxloyalty_balance," + id + ")", mBob), " 3000000000 Points.");
    // Two in one expansion each read the balance at their own call.
    SetBalance(mAlice, mPoints, 121);
    EXPECT_EQ(Run("$(qxloyalty_balance)/$(qxloyalty_balance)", mAlice), " 121 Points./ 121 Points.");
    EXPECT_EQ(Run("$(balance)/$(currency)", mAlice), "121/Points");  // left for scripts
    EXPECT_EQ(Run("[$(qxloyalty_balance)]", mStreamer), "[]");            // no account
    EXPECT_EQ(Run("[$(qxloyalty_balance)]", 999), "[]");                  // no viewer
}

TEST_F(LoyaltyTokens, GiveRepliesAndMovesBalances) {
    SetBalance(mAlice, mPoints, 7);
    EXPECT_EQ(Run("$(qxloyalty_give,bob,10,Points)", mAlice),
              "alice: Insufficient Funds!  [ !give recipient amount currencyId|currencyName ] ");
    EXPECT_EQ(Balance(mAlice, mPoints), "7");

    SetBalance(mAlice, mPoints, 30);
    EXPECT_EQ(Run("$(qxloyalty_give,bob,10,points)", mAlice), "alice gives bob 10 Points");
    EXPECT_EQ(Balance(mAlice, mPoints), "20");
    EXPECT_EQ(Balance(mBob, mPoints), "10");

    // A missing nick: the amount goes back, and the reply says nothing was given.
    EXPECT_EQ(Run("$(qxloyalty_give,nobodyhere,5," + std::to_string(mPoints) + ")", mAlice),
              "alice: nobodyhere was never seen in the chat; nothing was given");
    EXPECT_EQ(Balance(mAlice, mPoints), "20");

    EXPECT_EQ(Run("$(qxloyalty_give,bob,5,Gold)", mAlice),
              "Currency Not Found! - [ !give recipient amount currencyId|currencyName ] - ");

    // A deposit that fails (the recipient's balance would pass the limit) takes nothing.
    SetBalance(mBob, mPoints, 4294967290u);
    EXPECT_EQ(Run("$(qxloyalty_give,bob,10,Points)", mAlice),
              "alice: Gift failed!  [ !give recipient amount currencyId|currencyName ] ");
    EXPECT_EQ(Balance(mAlice, mPoints), "20");
    EXPECT_EQ(Balance(mBob, mPoints), "4294967290");

    // "all" by the streamer pays every present viewer and charges nobody; by anybody else pays
    // nobody and returns the amount.
    SetBalance(mBob, mPoints, 0);
    mPlugin->mViewers = {mAlice, mBob, 999};
    EXPECT_EQ(Run("$(qxloyalty_give,all,4,Points)", mStreamer), "host gives all 4 Points");
    EXPECT_EQ(Balance(mAlice, mPoints), "24");
    EXPECT_EQ(Balance(mBob, mPoints), "4");
    EXPECT_EQ(Balance(mStreamer, mPoints), "");
    EXPECT_EQ(Balance(999, mPoints), "");
    EXPECT_EQ(Run("$(qxloyalty_give,all,4,Points)", mAlice), "alice: only the streamer gives to all; nothing was given");
    EXPECT_EQ(Balance(mAlice, mPoints), "24");
    EXPECT_EQ(Balance(mBob, mPoints), "4");

    // The bot's own script (no acting viewer) gives without taking.
    EXPECT_EQ(Run("$(qxloyalty_give,bob,3,Points)", 0), "/me gives bob 3 Points");
    EXPECT_EQ(Balance(mBob, mPoints), "7");
}

// On a disk that refuses the write-ahead log's writes when asked: a gift whose commit fails is
// answered as a failed gift and moves nothing; once writes go through again it is given.
class LoyaltyTokensOnAFailingDisk : public LoyaltyTokens {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(LoyaltyTokensOnAFailingDisk, AGiftWhoseCommitFailsIsAnsweredAsFailedAndMovesNothing) {
    SetBalance(mAlice, mPoints, 30);
    dbtest::cFailingWrites::Refuse(true);
    EXPECT_EQ(Run("$(qxloyalty_give,bob,10,Points)", mAlice),
              "alice: Gift failed!  [ !give recipient amount currencyId|currencyName ] ");
    dbtest::cFailingWrites::Refuse(false);
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(Balance(mAlice, mPoints), "30");
    EXPECT_EQ(Balance(mBob, mPoints), "");
    EXPECT_EQ(Run("$(qxloyalty_give,bob,10,Points)", mAlice), "alice gives bob 10 Points");
    EXPECT_EQ(Balance(mAlice, mPoints) + "/" + Balance(mBob, mPoints), "20/10");
}

// A gift that moved nothing says so, whoever gave it; one that reached somebody keeps its reply.
TEST_F(LoyaltyTokens, AGiftThatMovedNothingSaysSo) {
    SetBalance(mAlice, mPoints, 30);
    const struct {
        const char* what;
        std::vector<uint32> present;
        const char* script;
        uint32 giver;
        const char* reply;
        const char* balances;  // alice/bob afterwards
    } cases[] = {
        {"an unknown nick", {mAlice, mBob}, "$(qxloyalty_give,nobodyhere,5,Points)", mAlice,
         "alice: nobodyhere was never seen in the chat; nothing was given", "30/"},
        {"the bot to an unknown nick", {}, "$(qxloyalty_give,nobodyhere,5,Points)", 0,
         "/me: nobodyhere was never seen in the chat; nothing was given", "30/"},
        {"the streamer to an unknown nick", {}, "$(qxloyalty_give,nobodyhere,5,Points)", mStreamer,
         "host: nobodyhere was never seen in the chat; nothing was given", "30/"},
        {"a viewer to all", {mAlice, mBob}, "$(qxloyalty_give,all,5,Points)", mAlice,
         "alice: only the streamer gives to all; nothing was given", "30/"},
        {"the streamer to all, nobody present", {}, "$(qxloyalty_give,all,5,Points)", mStreamer,
         "host: nobody is in the chat; nothing was given", "30/"},
        {"the streamer to all, only unknown ids present", {999}, "$(qxloyalty_give,all,5,Points)", mStreamer,
         "host: nobody is in the chat; nothing was given", "30/"},
        {"the streamer to all present", {mBob}, "$(qxloyalty_give,all,5,Points)", mStreamer, "host gives all 5 Points",
         "30/5"},
        {"a known nick not present", {}, "$(qxloyalty_give,bob,5,Points)", mAlice, "alice gives bob 5 Points", "25/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mPlugin->mViewers.assign(c.present.begin(), c.present.end());
        EXPECT_EQ(Run(c.script, c.giver), c.reply);
        EXPECT_EQ(Balance(mAlice, mPoints) + "/" + Balance(mBob, mPoints), c.balances);
    }
}

// Switched off, no token answers or moves anything.
TEST_F(LoyaltyTokens, SwitchedOffTheTokensAnswerNothingAndMoveNothing) {
    const uint32 b = AddCurrency("B");
    AddCurrency("C", b, 10, 3);
    SetBalance(mAlice, mPoints, 30);
    SetBalance(mAlice, b, 25);
    mPlugin->mViewers = {mAlice, mBob};
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    const char* const scripts[] = {"$(qxloyalty_balance)", "$(qxloyalty_give,bob,10,Points)",
                                   "$(qxloyalty_give,all,10,Points)", "$(qxloyalty_give,nobodyhere,10,Points)",
                                   "$(qxloyalty_convert,25,B,C)", "$(qxloyalty_convert,0,B,C)"};
    for (const char* script : scripts)
        for (const uint32 viewer : {mAlice, mStreamer, 0u}) EXPECT_EQ(Run(script, viewer), "") << script << " by " << viewer;
    EXPECT_EQ(Select("SELECT group_concat(viewerid||':'||currencyid||'='||balance) AS v FROM qxloyalty_account"),
              std::to_string(mAlice) + ":" + std::to_string(mPoints) + "=30," + std::to_string(mAlice) + ":" +
                  std::to_string(b) + "=25");
    // Switched on again, they answer.
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    EXPECT_EQ(Run("$(qxloyalty_balance," + std::to_string(mPoints) + ")", mAlice), " 30 Points.");
}

TEST_F(LoyaltyTokens, ConvertExchangesWholeBlocks) {
    const uint32 b = AddCurrency("B");
    const uint32 c = AddCurrency("C", b, 10, 3);
    const uint32 zero = AddCurrency("Z", b, 0, 3);
    SetBalance(mAlice, b, 25);
    EXPECT_EQ(Run("$(qxloyalty_convert,25,B,C)", mAlice), "Exchanged 20 B for 6 C.");
    EXPECT_EQ(Balance(mAlice, b), "5");
    EXPECT_EQ(Balance(mAlice, c), "6");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,C)", mAlice), "Exchanged 0 B for 0 C.");
    EXPECT_EQ(Run("$(qxloyalty_convert,6,B,C)", mAlice),
              "Exchange failed. You dont have enough of the source currency.");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,C,B)", mAlice), "Exchanging FROM an incompatible currency");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,X,C)", mAlice), "Exchanging FROM an unknown currency");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,X)", mAlice), "Exchanging TO an unknown currency");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,C)", mBob), "Exchange failed. You dont have any of the source currency.");
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,C)", 999), "Exchanger not found. huh?");

    const std::string usage = "Usage: !exchange x \"y\" \"z\" (x=amount, y=source, z=target). 3 \"C\"(Id:" +
                              std::to_string(c) + ") for 10 of \"B\"(Id:" + std::to_string(b) + ").  3 \"Z\"(Id:" +
                              std::to_string(zero) + ") for 0 of \"B\"(Id:" + std::to_string(b) + ").  ";
    EXPECT_EQ(Run("$(qxloyalty_convert,0,B,C)", mAlice), usage);
    // A target without a rate is refused, nothing divided or changed.
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,Z)", mAlice), "Exchange failed. " + usage);
    EXPECT_EQ(Balance(mAlice, b), "5");
    EXPECT_EQ(Balance(mAlice, zero), "");

    // A result past the largest balance is refused and leaves both accounts.
    SetBalance(mAlice, c, 4294967294u);
    EXPECT_EQ(Run("$(qxloyalty_convert,5,B,C)", mAlice), "Exchanged 0 B for 0 C.");
    SetBalance(mAlice, b, 20);
    EXPECT_EQ(Run("$(qxloyalty_convert,20,B,C)", mAlice), "Exchange failed. The target balance would pass its limit.");
    EXPECT_EQ(Balance(mAlice, b), "20");
    EXPECT_EQ(Balance(mAlice, c), "4294967294");
}

TEST_F(LoyaltyTokens, ShutdownRemovesTheTokens) {
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxloyalty_give")), 1u);
    mPlugin->Shutdown();
    for (const char* name : {"qxloyalty_balance", "qxloyalty_give", "qxloyalty_convert"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(name)), 0u) << name;
}

}  // namespace
