#pragma once
// A plugin test on the web server's fixture: the database file of the test's folder offered as
// the database service, with the settings table the plugins load from; the web server is made
// (started only by the tests that send requests) and the plugin test offers what else it needs.
#include <chrono>
#include <functional>
#include <string>

#include "../../../common/vqweb/test/httpd_test_support.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "pluginconfig.h"

namespace qxtest {

class cPluginWebFixture : public webtest::cHttpdFixture {
protected:
    void SetUp() override {
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        SetText("DBFilePath", mRoot + "/chirpadoo.db");
        mDb->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
    }
    void TearDown() override {
        if (mHttpd.Get() != nullptr && mHttpd->GetProtocol() != 0) mHttpd->Stop();
        mDb->Close();
        cHttpdFixture::TearDown();
    }
    // Every row's first column joined by '|', "" without rows.
    std::string Select(const std::string& sql) {
        cZKString out;
        if (!mDb->SimpleQuery(cZKString(("SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")").c_str()), true,
                              &out))
            return "<error>";
        return out.GetString();
    }
    bool Exec(const std::string& sql) { return mDb->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }

    dbtest::cConnectionRef mDb;
};

// The fixture of one plugin of class P (`mPlugin`, made and started by the test): its settings
// read and written in memory, its stored row as a fresh load sees it, its ticks, and waits on the
// real event loop.
template <class P>
class cPluginFixture : public cPluginWebFixture {
protected:
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    std::string Value(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }
    void SetValue(const char* key, const std::string& value) {
        Settings().SetString(cAssetKey::FromText(key), value.c_str());
    }
    void Switch(const char* key, bool on) { Settings().SetBool(cAssetKey::FromText(key), on); }
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText(mPlugin->GetId().GetString())));
        return c;
    }
    void Tick() { mPlugin->Update(++mTicks, 0.0f); }
    bool Until(const std::function<bool()>& done, uint32 limitMs = 30000) { return Pump(done, limitMs); }
    // Ticks (the clocks standing still) until `done` holds; a generous bound, not a timing check.
    bool TickUntil(const std::function<bool()>& done, uint32 limitMs = 30000) {
        return Pump([&] {
            Tick();
            return done();
        }, limitMs);
    }

    tAutoRefCount<P> mPlugin;
    uint32 mTicks = 0;
};

}  // namespace qxtest
