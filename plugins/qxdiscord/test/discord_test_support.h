#pragma once
// The Discord plugin against real parts: a fake clock for the plugin's times (the network layer
// keeps the real one, so that its write pacing and time-outs run as they do), the framework of
// the process with its event handler driven
// from the test thread, the network manager, the web and websocket servers, the script service, a
// database file, and the Discord stand-in (tests/e2e/discord_standin.py) over TLS with a
// certificate made by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/app/test/chirpadoo_log_capture.h"
#include "../../../common/vqweb/test/httpd_test_support.h"
#include "../../../tests/e2e/discord_standin.h"
#include "config_model.h"
#include "discordviewer_model.h"
#include "qxevents.h"
#include "dbtest_support.h"
#include "qxdiscord.h"
#include "qxviewer_model.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zknetclient.h"
#include "zktime_fake.h"
#include "zktls.h"
#include "zktest_paths.h"

namespace discordtest {

using namespace webtest;

inline Json::Value Form(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members) v[m.first] = m.second;
    return v;
}
inline std::string Text(const Json::Value& v) { return Json::writeString(Json::StreamWriterBuilder(), v); }

class DiscordTest : public cHttpdFixture, protected cLogCapture {
protected:
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        cHttpdFixture::SetUp();
        if (HasFatalFailure()) return;
        StartLogCapture();
        mConfig->SetUint32(cAssetKey::FromText("versionMajor"), 3);
        mConfig->SetUint32(cAssetKey::FromText("versionMinor"), 7);
        mWs = OfferWebServices();
        ASSERT_NE(mWs.Get(), nullptr);
        SetText("DBFilePath", mRoot + "/test.db");
        mDb.Get()->SetOpenRetry(std::chrono::milliseconds(60));
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mPort = StartPlain();
        SetText("HTTPD", "http://127.0.0.1:8080");
        mPlugin = NewPlugin();
    }
    void TearDown() override {
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mPlugin = nullptr;
        mStandIns.clear();
        ZKTls::SetExtraCAFile("");
        if (mWs.Get() != nullptr) mWs->Shutdown();
        mWs = nullptr;
        mDb->Close();
        ZKSetLogSink(nullptr, nullptr);
        cHttpdFixture::TearDown();
        mClock.reset();
    }

    static tAutoRefCount<cQXDiscord> NewPlugin() {
        return tAutoRefCount<cQXDiscord>(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    }
    void Start() {
        ASSERT_TRUE(mPlugin->Init(1));
        mStarted = true;
    }
    cIConfig& Settings() { return *mPlugin->GetConfig(); }
    void Set(const char* key, const std::string& value) {
        Settings().SetString(cAssetKey::FromText(key), value.c_str());
    }
    void SetBool(const char* key, bool value) { Settings().SetBool(cAssetKey::FromText(key), value); }
    std::string Value(const char* key) { return Settings().GetString(cAssetKey::FromText(key)).GetString(); }
    // The stored settings row as a fresh load sees it.
    tAutoRefCount<cPluginConfig> Stored() {
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        EXPECT_TRUE(c->Load(cAssetKey::FromText("qxdiscord")));
        return c;
    }

    // A request as the web server hands it to the plugin's handler; the handler's result.
    uint32 Call(uint32 method, const std::string& path, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& query = {}) {
        mT = new ZK_NEW(kMemMisc, "cHttpTransaction") cHttpTransaction();
        mT->mRequest.mMethod = static_cast<int32>(method);
        mT->mRequest.mUrl = cZKString(path.c_str());
        mT->mRequest.mBody = cZKString(body.c_str());
        mT->mResponse.SetStatusCode(200);  // as the web server sets it before the routes run
        for (const auto& [k, v] : query) mT->mRequest.mQuery.SetString(cAssetKey::FromText(k.c_str()), v.c_str());
        return mPlugin->OnHttp(mT.Get());
    }
    Json::Value Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query = {}) {
        EXPECT_EQ(Call(cZKHttpRequest::kMethodGet, path, "", query), 1u) << path;
        return Answer();
    }
    Json::Value Post(const std::string& path, const Json::Value& form) {
        EXPECT_EQ(Call(cZKHttpRequest::kMethodPost, path, Text(form)), 1u) << path;
        return Answer();
    }
    Json::Value Answer() { return cDiscordStandIn::Parse(mT->mResponseBody.GetString()); }
    std::string Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }

    // A stand-in with a certificate from its own authority; that authority is trusted unless
    // `trusted` is false.
    cDiscordStandIn& StartStandIn(const Json::Value& plan = Json::Value(Json::objectValue), bool trusted = true) {
        const std::string folder = mRoot + "/discord" + std::to_string(mStandIns.size());
        std::filesystem::create_directories(folder);
        cTestCerts certs;
        EXPECT_TRUE(certs.Make(folder));
        if (trusted) ZKTls::SetExtraCAFile(certs.mCA);
        mStandIns.push_back(std::make_unique<cDiscordStandIn>());
        EXPECT_TRUE(mStandIns.back()->Start(zktest::SourcePath("tests/e2e/discord_standin.py"), folder, certs.mCert, certs.mKey, plan))
            << mStandIns.back()->Output();
        return *mStandIns.back();
    }
    // The plugin started on the stand-in with the bot token "T", switched on or off.
    cDiscordStandIn& StartOn(const Json::Value& plan = Json::Value(Json::objectValue), bool enabled = true) {
        cDiscordStandIn& standIn = StartStandIn(plan);
        Start();
        Set("api_url", standIn.ApiUrl());
        Set("token", "T");
        SetBool("pluginEnabled", enabled);
        mPlugin->SetGatewayState(enabled ? cQXDiscord::kGatewayOffline : cQXDiscord::kGatewayDisabled);
        return standIn;
    }

    // One plugin tick at the clock as it stands, then the events it caused.
    void Tick() {
        mPlugin->Update(++mTicks, 0.0f);
        Pump([] { return true; }, 0);
    }
    // Ticks (the clock standing still) until `done` holds; a generous bound, not a timing check.
    bool TickUntil(const std::function<bool()>& done, uint32 limitMs = 60000) {
        return Pump([&] {
            mPlugin->Update(++mTicks, 0.0f);
            return done();
        }, limitMs);
    }
    // Moves the clock on, then ticks once.
    void Advance(uint64 ms) {
        mClock->AdvanceMs(ms);
        Tick();
    }
    uint64 Now() { return ZKTime::TicksNow() / 1000000ull; }
    uint32 State() { return mPlugin->GetGatewayState(); }
    // Ticks until the gateway is in `state`.
    bool ReachState(uint32 state, uint32 limitMs = 60000) {
        return TickUntil([&] { return State() == state; }, limitMs);
    }
    // Runs a stand-in command and waits until it ran, delivering events meanwhile.
    bool Command(cDiscordStandIn& standIn, const Json::Value& command) {
        const std::string name = standIn.Command(command);
        return Pump([&] { return standIn.Done(name); }, 60000);
    }
    static Json::Value Cmd(const char* op) {
        Json::Value c(Json::objectValue);
        c["op"] = op;
        return c;
    }

    size_t LogCount(const std::string& part) {
        std::lock_guard<std::mutex> hold(mLinesLock);
        return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(),
                                                  [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    std::unique_ptr<cZKFakeClock> mClock;
    dbtest::cConnectionRef mDb;
    tAutoRefCount<cVQWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXDiscord> mPlugin;
    tAutoRefCount<cHttpTransaction> mT;
    std::vector<std::unique_ptr<cDiscordStandIn>> mStandIns;
    bool mStarted = false;
    uint16 mPort = 0;
    uint32 mTicks = 0;
};

// The chat and follow events the plugin posts, as their subscribers get them.
class cSeen : public tAtomicUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        if (m->mService == "qxdiscord") mMsgs.push_back(tAutoRefCount<cChannelMsg>(m));
        return 0;
    }
    uint32 OnFollow(cChannelFollow* f) {
        mFollows.push_back(tAutoRefCount<cChannelFollow>(f));
        return 0;
    }
    std::vector<tAutoRefCount<cChannelMsg>> mMsgs;
    std::vector<tAutoRefCount<cChannelFollow>> mFollows;
};

// The plugin switched on against the stand-in, with the guild "G" known through a GUILD_CREATE
// of the channels below (no members), and the events it posts recorded. Dispatches are handed
// to the plugin as the gateway client hands them over.
class DiscordGuild : public DiscordTest {
protected:
    static constexpr const char* kGuild = "G";
    static constexpr const char* kChat = "111000000000000001";
    static constexpr const char* kBot = "100000000000000001";

    void SetUp() override {
        DiscordTest::SetUp();
        if (HasFatalFailure()) return;
        mSeen = new ZK_NEW(kMemMisc, "cSeen") cSeen();
        mMsgCb = NewCallback<cSeen, cChannelMsg>(mSeen.Get(), &cSeen::OnMsg, {}, "cSeen::OnMsg");
        mFollowCb = NewCallback<cSeen, cChannelFollow>(mSeen.Get(), &cSeen::OnFollow, {}, "cSeen::OnFollow");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
        mHandler->AddHandler(cChannelFollow::kIID, kQXPriorityOthers, mFollowCb.Get());
        mStandIn = &StartOn(Plan());
        Set("chat_channel", kChat);
        Set("channel", "streamerbob");
        Set("bot_userid", kBot);
    }
    void TearDown() override {
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
            mHandler->RemoveHandler(cChannelFollow::kIID, mFollowCb.Get());
        }
        DiscordTest::TearDown();
    }

    // The stand-in's plan.
    virtual Json::Value Plan() { return Json::Value(Json::objectValue); }
    // Hands a dispatch to the plugin, then delivers the events it posted.
    void Dispatch(const char* name, const Json::Value& d) {
        Json::Value message(Json::objectValue);
        message["op"] = 0;
        message["t"] = name;
        message["d"] = d;
        mPlugin->OnDispatch(name, message);
        Pump([] { return true; }, 0);
    }
    void Dispatch(const char* name, const char* json) { Dispatch(name, cDiscordStandIn::Parse(json)); }
    static Json::Value User(const std::string& id, const std::string& name) {
        Json::Value u(Json::objectValue);
        u["id"] = id;
        u["username"] = name;
        u["discriminator"] = "0";
        return u;
    }
    static Json::Value Member(const std::string& id, const std::string& name) {
        Json::Value m(Json::objectValue);
        m["user"] = User(id, name);
        m["roles"] = Json::Value(Json::arrayValue);
        return m;
    }
    static Json::Value Channel(const std::string& id, const std::string& name, int type) {
        Json::Value c(Json::objectValue);
        c["id"] = id;
        c["name"] = name;
        c["type"] = type;
        return c;
    }
    // A GUILD_CREATE of guild "G" with the chat channel, a voice channel and these members.
    Json::Value Guild(const Json::Value& members = Json::Value(Json::arrayValue)) {
        Json::Value d(Json::objectValue);
        d["id"] = kGuild;
        d["name"] = "Bob's Server";
        d["owner_id"] = "owner";
        d["channels"].append(Channel(kChat, "chat", 0));
        d["channels"].append(Channel("222000000000000001", "Lounge", 2));
        d["members"] = members;
        return d;
    }
    // A member whose rows exist already (as a GUILD_MEMBER_ADD makes them); its viewer id.
    uint32 Join(const std::string& id, const std::string& name) {
        Dispatch("GUILD_MEMBER_ADD", Member(id, name));
        cDiscordViewer row;
        EXPECT_TRUE(row.SelectByServiceId(cZKString(id.c_str()))) << id;
        return row.GetId();
    }
    // A chat message of a member in a channel ("" for a direct message).
    static Json::Value Message(const std::string& author, const std::string& name, const std::string& channel,
                               const std::string& content) {
        Json::Value d(Json::objectValue);
        d["id"] = "m1";
        d["channel_id"] = channel.empty() ? "dm-" + author : channel;
        if (!channel.empty()) d["guild_id"] = kGuild;
        d["author"] = User(author, name);
        d["content"] = content;
        d["nonce"] = "n-" + author;
        return d;
    }

    cDiscordStandIn* mStandIn = nullptr;
    tAutoRefCount<cSeen> mSeen;
    tAutoRefCount<CallbackBase> mMsgCb, mFollowCb;
};

}  // namespace discordtest
