#pragma once
// The raffle plugin's tests: the real loyalty plugin on a SQLite file (the loyalty tests' own
// base), the script service, the web server as the registry of routes, and an application that
// offers the loyalty plugin's account interface while a test lets it.
#include <json/json.h>

#include <sstream>
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../qxloyalty/test/loyalty_plugin_test_support.h"
#include "qxkeys.h"
#include "qxraffle.h"
#include "qxraffle_draw_model.h"
#include "qxraffle_entry_model.h"
#include "qxraffle_prize_model.h"
#include "qxraffle_prizepool_model.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkkeys.h"

namespace raffletest {

using qxtest::Utc;

class RaffleTest : public loyaltytest::ChargingPluginTest {
protected:
    void SetUp() override {
        ChargingPluginTest::SetUp();
        if (HasFatalFailure()) return;
        mRaffle = new ZK_NEW(kMemSystem, "cQXRaffle") cQXRaffle();
        mRaffle->SetClock([this] { return mUtc; });
        ASSERT_TRUE(mRaffle->Init(3));
    }
    void TearDown() override {
        if (mRaffle.Get() != nullptr) mRaffle->Shutdown();
        mRaffle = nullptr;
        ChargingPluginTest::TearDown();
    }

    void SwitchOn(bool on = true) {
        mRaffle->GetConfig()->SetBool(kKey_pluginEnabled, on);
        ASSERT_EQ(mRaffle->IsEnabled(), on);
    }
    // A draw taking entries: enabled, no window, the given cost.
    uint32 AddDraw(const char* name, uint32 currency = 0, uint32 cost = 0, bool multi = false) {
        cQXRaffle_Draw d;
        d.mIsEnabled.Set(true);
        d.mIsMultiEntry.Set(multi);
        d.mName.Set(name);
        d.mCurrencyId.Set(currency);
        d.mCurrencyCost.Set(cost);
        EXPECT_TRUE(d.Save()) << name;
        return d.mDrawId.Get();
    }
    // The token as a chat command expands it for the viewer.
    std::string Enter(const std::string& draw, uint32 viewerId, const std::string& viewerName) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(kKey_viewerid, viewerId);
        vars->SetString(kKey_viewername, viewerName.c_str());
        cZKString out;
        mScript->Expand(out, cZKString(("$(qxraffle_entry, " + draw + ")").c_str()), vars.Get());
        return out.GetString();
    }
    // "viewer" of each entry of the draw, in id order.
    std::string EntriesOf(uint32 drawId) {
        return Select("SELECT viewerid AS v FROM qxraffle_entry WHERE drawid=" + std::to_string(drawId) +
                      " ORDER BY entryid");
    }

    // One request as the web server hands it to the plugin: its JSON answer, or null when the
    // plugin did not answer (`answered` tells them apart, `status` is the answer's status).
    using cReply = qxtest::cRouteReply;
    cReply Call(int32 method, const std::string& path, const std::string& body = "",
                             const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mRaffle->OnHttp(t); }, method, path, body, query);
    }
    Json::Value Post(const std::string& path, const Json::Value& body, const std::map<std::string, std::string>& query = {}) {
        Json::StreamWriterBuilder w;
        return Call(kPost, path, Json::writeString(w, body), query).json;
    }
    Json::Value Get(const std::string& path, const std::map<std::string, std::string>& query = {}) {
        return Call(kGet, path, "", query).json;
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;

    tAutoRefCount<cQXRaffle> mRaffle;
    cZKSystemTime mUtc = Utc("2024-06-01 12:00:00");
};

}  // namespace raffletest
