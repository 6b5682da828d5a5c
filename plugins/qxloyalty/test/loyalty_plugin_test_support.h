#pragma once
// The loyalty plugin started on a real SQLite file offered as the database service, with the
// configuration and viewer tables it reads; helpers for viewers and balances.
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config_model.h"
#include "qxloyalty.h"
#include "qxloyalty_account_model.h"
#include "qxviewer_model.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkapplication.h"

namespace loyaltytest {

// An application whose plugin lookup answers the account interface of `mAccount` while a test
// sets it.
class cAccountApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        return mAccount.Get() != nullptr && mAccount->QueryInterface(iid, out);
    }
    tAutoRefCount<cIPlugin> mAccount;
};

class PluginTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        if (HasFatalFailure()) return;
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        BeforeInit();
        if (HasFatalFailure()) return;
        mPlugin = new ZK_NEW(kMemSystem, "cQXLoyalty") cQXLoyalty();
        mPlugin->SetClock([this]() { return mNow; });
        ASSERT_TRUE(mPlugin->Init(1));
        mPoints = static_cast<uint32>(std::stoul("0" + Select("SELECT min(currencyid) AS v FROM qxloyalty_currency")));
        ASSERT_NE(mPoints, 0u);
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        AfterShutdown();
        TableTestBase::TearDown();
    }
    // Services the test offers before the plugin starts, and takes down after it stopped.
    virtual void BeforeInit() {}
    virtual void AfterShutdown() {}

    uint32 AddViewer(const char* nick, uint32 roles) {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
    // Sets the balance, creating the account when missing.
    void SetBalance(uint32 viewer, uint32 currency, uint32 balance) {
        cQXLoyalty_Account a;
        if (!cQXLoyalty_Account::SelectByViewerIdCurrencyId(a, viewer, currency))
            cQXLoyalty_Account::Set(a, viewer, currency, balance);
        a.mBalance.Set(balance);
        ASSERT_TRUE(cQXLoyalty_Account::Save(a));
    }
    // The stored balance, "" without an account.
    std::string Balance(uint32 viewer, uint32 currency) {
        return Select("SELECT balance AS v FROM qxloyalty_account WHERE viewerid=" + std::to_string(viewer) +
                      " AND currencyid=" + std::to_string(currency));
    }

    tAutoRefCount<cQXLoyalty> mPlugin;
    uint32 mPoints = 0;
    uint64 mNow = 5000;
};

// The loyalty plugin beside what a plugin that charges viewers uses: the script service, the web
// server (not started: it only keeps the routes registered) and an application that offers the
// loyalty plugin's account interface while mApp->mAccount is set (from SetUp on).
class ChargingPluginTest : public PluginTest {
protected:
    void BeforeInit() override {
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, mHttpd.Get(), true));
        mApp = new ZK_NEW(kMemSystem, "cAccountApp") cAccountApp();
        mFw->SetApplication(mApp.Get());
    }
    void SetUp() override {
        PluginTest::SetUp();
        if (HasFatalFailure()) return;
        mApp->mAccount = mPlugin.Get();
    }
    void TearDown() override {
        if (mApp.Get() != nullptr) mApp->mAccount = nullptr;
        PluginTest::TearDown();
    }
    void AfterShutdown() override {
        mFw->SetApplication(nullptr);
        if (mScript.Get() != nullptr) mScript->Shutdown();
    }

    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cAccountApp> mApp;
};

}  // namespace loyaltytest
