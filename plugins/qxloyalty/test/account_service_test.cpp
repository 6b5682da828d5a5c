// The loyalty plugin's start and its account interface against a real SQLite file, reached the
// way other plugins reach it: through QueryInterface(397).
#include <string>
#include <vector>

#include "loyalty_plugin_test_support.h"
#include "config_model.h"
#include "dbstatementsqlite.h"
#include "pluginconfig.h"
#include "qxloyalty.h"
#include "qxloyalty_account_model.h"
#include "qxloyalty_currency_model.h"

namespace {

class LoyaltyAccounts : public loyaltytest::PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        if (HasFatalFailure()) return;
        void* out = nullptr;
        ASSERT_TRUE(mPlugin->QueryInterface(397, &out));
        mAccount = static_cast<cIQXAccount*>(out);  // takes the reference QueryInterface added
        mAccount->Release();
        ASSERT_EQ(static_cast<void*>(mAccount.Get()), static_cast<void*>(static_cast<cIQXAccount*>(mPlugin.Get())));
    }
    void TearDown() override {
        mAccount = nullptr;
        PluginTest::TearDown();
    }
    uint32 Number(const std::string& sql) { return static_cast<uint32>(std::stoull("0" + Select(sql))); }
    // "viewer:currency=balance" of every account row, in id order.
    std::string Accounts() {
        return Select("SELECT viewerid||':'||currencyid||'='||balance AS v FROM qxloyalty_account ORDER BY accountid");
    }
    uint32 AddCurrency(const char* name) {
        cQXLoyalty_Currency c;
        c.mName.Set(name);
        EXPECT_TRUE(cQXLoyalty_Currency::Save(c));
        return c.mCurrencyId.Get();
    }
    std::string StoredText(const char* key) {
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        if (!stored->Load(cAssetKey::FromText("qxloyalty"))) return "<none>";
        return stored->GetString(cAssetKey::FromText(key)).GetString();
    }

    tAutoRefCount<cIQXAccount> mAccount;
};

TEST_F(LoyaltyAccounts, FirstStartCreatesPointsAndTheDefaultGrantOnce) {
    EXPECT_EQ(Select("SELECT name||'/'||\"desc\"||'/'||basecurrency AS v FROM qxloyalty_currency"),
              "Points/Default Currency/0");
    EXPECT_EQ(Select("SELECT isenabled||','||currencyid||','||viewertype||','||granttype||','||award||','||period "
                     "AS v FROM qxloyalty_grant"),
              "1," + std::to_string(mPoints) + ",1,1,1,2");
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxloyalty")));
    EXPECT_EQ(stored->GetUint32(cAssetKey::FromText("defaultCurrency"), 0), mPoints);
    EXPECT_FALSE(stored->GetBool(kKey_pluginEnabled, true));
    EXPECT_EQ(StoredText("balanceMsg"), " $(balance) $(currency).");
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_EQ(std::string(mPlugin->GetId().GetString()), "qxloyalty");
    EXPECT_EQ(std::string(mPlugin->GetType().GetString()), "builtin");
    EXPECT_EQ(mPlugin->GetFlags(), 1u);

    // A changed message is reset by the next start, which adds no currency or grant.
    stored->SetString(cAssetKey::FromText("balanceMsg"), "changed");
    ASSERT_TRUE(stored->Save());
    ASSERT_EQ(StoredText("balanceMsg"), "changed");
    tAutoRefCount<cQXLoyalty> second(new ZK_NEW(kMemSystem, "cQXLoyalty") cQXLoyalty());
    ASSERT_TRUE(second->Init(4));
    EXPECT_EQ(StoredText("balanceMsg"), " $(balance) $(currency).");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxloyalty_currency"), "1");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxloyalty_grant"), "1");
    second->Shutdown();
}

class LoyaltyNoDatabase : public qxtest::TableTestBase {};

TEST_F(LoyaltyNoDatabase, InitWithoutTheDatabaseFails) {
    tAutoRefCount<cQXLoyalty> bare(new ZK_NEW(kMemSystem, "cQXLoyalty") cQXLoyalty());
    EXPECT_FALSE(bare->Init(1));
    EXPECT_EQ(std::string(bare->GetCurrencyName(1).GetString()), "");
    EXPECT_FALSE(bare->Withdraw(1, 1, 1));
    void* out = nullptr;
    EXPECT_FALSE(bare->QueryInterface(12345, &out));
    EXPECT_EQ(out, nullptr);
}

struct cCharge {
    const char* mName;
    bool mWithdraw;  // else Deposit
    uint32 mStart;   // 0 with mNoAccount: no row
    bool mNoAccount;
    uint32 mAmount;
    bool mUseCurrency;  // else currency 0
    bool mResult;
    const char* mAfter;  // the account rows afterwards, %c for the currency id
};

TEST_F(LoyaltyAccounts, WithdrawAndDepositTable) {
    const std::vector<cCharge> cases = {
        {"withdraw 10 from 10", true, 10, false, 10, true, true, "7:%c=0"},
        {"withdraw 11 from 10", true, 10, false, 11, true, false, "7:%c=10"},
        {"withdraw without an account", true, 0, true, 5, true, false, ""},
        {"withdraw amount 0", true, 0, true, 0, true, true, ""},
        {"withdraw currency 0", true, 10, false, 5, false, true, "7:%c=10"},
        {"deposit creates the account", false, 0, true, 25, true, true, "7:%c=25"},
        {"deposit adds", false, 5, false, 25, true, true, "7:%c=30"},
        {"deposit amount 0", false, 0, true, 0, true, true, ""},
        {"deposit to the limit", false, 4294967290u, false, 5, true, true, "7:%c=4294967295"},
        {"deposit past the limit", false, 4294967290u, false, 6, true, false, "7:%c=4294967290"},
    };
    for (const cCharge& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(Exec("DELETE FROM qxloyalty_account"));
        if (!c.mNoAccount) SetBalance(7, mPoints, c.mStart);
        const uint32 currency = c.mUseCurrency ? mPoints : 0;
        const bool result =
            c.mWithdraw ? mAccount->Withdraw(7, currency, c.mAmount) : mAccount->Deposit(7, currency, c.mAmount);
        EXPECT_EQ(result, c.mResult);
        std::string expected = c.mAfter;
        const size_t at = expected.find("%c");
        if (at != std::string::npos) expected.replace(at, 2, std::to_string(mPoints));
        EXPECT_EQ(Accounts(), expected);
    }
}

// A paid command charges on every chat line: after the first charge, withdrawals (also refused
// ones) and payments prepare no statement, and every balance still comes out right.
TEST_F(LoyaltyAccounts, ChargesRunOnKeptStatements) {
    SetBalance(7, mPoints, 100);
    ASSERT_TRUE(mAccount->Withdraw(7, mPoints, 1));
    ASSERT_TRUE(mAccount->Deposit(7, mPoints, 1));
    const uint64 before = cDBStatementSQLite::GetPrepareCount();
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            if (!mAccount->Withdraw(7, mPoints, 3)) ++refused;
        } else {
            EXPECT_TRUE(mAccount->Deposit(7, mPoints, 1));
        }
        // Another viewer's line in between: no account, refused.
        EXPECT_FALSE(mAccount->Withdraw(8, mPoints, 1));
    }
    EXPECT_EQ(cDBStatementSQLite::GetPrepareCount() - before, 0u) << "statements prepared for 100 charges";
    // 100 - 50 withdrawals of 3 + 50 payments of 1 until the balance runs short: refusals keep it.
    uint32 balance = 100;
    int expectRefused = 0;
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 1) {
            ++balance;
        } else if (balance >= 3) {
            balance -= 3;
        } else {
            ++expectRefused;
        }
    }
    EXPECT_EQ(refused, expectRefused);
    EXPECT_EQ(Accounts(), "7:" + std::to_string(mPoints) + "=" + std::to_string(balance));
}

TEST_F(LoyaltyAccounts, AFailedSaveIsReportedAndCurrencyNamesAreLookedUp) {
    SetBalance(7, mPoints, 10);
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxloyalty_account BEGIN SELECT RAISE(ABORT,'no'); END"));
    EXPECT_FALSE(mAccount->Withdraw(7, mPoints, 4));
    EXPECT_FALSE(mAccount->Deposit(7, mPoints, 4));
    EXPECT_EQ(Accounts(), "7:" + std::to_string(mPoints) + "=10");
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));

    // Charges work while the plugin is switched off.
    EXPECT_FALSE(mPlugin->IsEnabled());
    EXPECT_TRUE(mAccount->Withdraw(7, mPoints, 4));

    EXPECT_EQ(std::string(mAccount->GetCurrencyName(mPoints).GetString()), "Points");
    EXPECT_EQ(std::string(mAccount->GetCurrencyName(0).GetString()), "");
    const uint32 gone = AddCurrency("Gone");
    ASSERT_TRUE(cQXLoyalty_Currency::Delete(gone));
    EXPECT_EQ(std::string(mAccount->GetCurrencyName(gone).GetString()), "");

    // A balance past the signed range keeps its value.
    ASSERT_TRUE(mAccount->Deposit(9, mPoints, 3000000000u));
    EXPECT_EQ(Select("SELECT balance AS v FROM qxloyalty_account WHERE viewerid=9"), "3000000000");
    cQXLoyalty_Account read;
    ASSERT_TRUE(cQXLoyalty_Account::SelectByViewerIdCurrencyId(read, 9, mPoints));
    EXPECT_EQ(read.mBalance.Get(), 3000000000u);
}

TEST_F(LoyaltyAccounts, MergeMovesEverythingOrNothing) {
    const uint32 x = mPoints;
    const uint32 y = AddCurrency("Gems");
    const std::string sx = std::to_string(x), sy = std::to_string(y);

    // a (1) holds 5 X and 0 Y, b (2) holds 3 X: b ends with 8 X and no Y account, a has none.
    SetBalance(1, x, 5);
    SetBalance(1, y, 0);
    SetBalance(2, x, 3);
    mAccount->MergeAccounts(1, 2);
    EXPECT_EQ(Accounts(), "2:" + sx + "=8");

    // The same viewer on both sides changes nothing.
    mAccount->MergeAccounts(2, 2);
    EXPECT_EQ(Accounts(), "2:" + sx + "=8");

    // A merge whose sum passes the largest balance leaves both viewers as they were, also the
    // currency that would have fitted.
    ASSERT_TRUE(Exec("DELETE FROM qxloyalty_account"));
    SetBalance(3, x, 7);
    SetBalance(3, y, 4000000000u);
    SetBalance(4, x, 1);
    SetBalance(4, y, 400000000u);
    const std::string before = Accounts();
    mAccount->MergeAccounts(3, 4);
    EXPECT_EQ(Accounts(), before);

    // Without an account of the source nothing happens; into a viewer without accounts they move.
    mAccount->MergeAccounts(5, 3);
    EXPECT_EQ(Accounts(), before);
    mAccount->MergeAccounts(3, 6);
    EXPECT_EQ(Select("SELECT viewerid||':'||currencyid||'='||balance AS v FROM qxloyalty_account WHERE viewerid IN "
                     "(3,6) ORDER BY currencyid"),
              "6:" + sx + "=7|6:" + sy + "=4000000000");
}

TEST_F(LoyaltyAccounts, MergeNestsInsideAnOpenTransaction) {
    SetBalance(1, mPoints, 5);
    ASSERT_TRUE(mC->BeginTransaction());
    mAccount->MergeAccounts(1, 2);
    ASSERT_TRUE(mC->Rollback());
    EXPECT_EQ(Accounts(), "1:" + std::to_string(mPoints) + "=5");
    ASSERT_TRUE(mC->BeginTransaction());
    mAccount->MergeAccounts(1, 2);
    ASSERT_TRUE(mC->Commit());
    EXPECT_EQ(Accounts(), "2:" + std::to_string(mPoints) + "=5");
}

}  // namespace
