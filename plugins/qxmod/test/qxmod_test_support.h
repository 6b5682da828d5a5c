#pragma once
// The moderation plugin against real services: a database file with the configuration and
// viewer tables, the real event handler, script service and web-server route registry, and an
// application whose plugin lookup answers a fake Twitch and a fake overlay plugin.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config_model.h"
#include "dbtest_support.h"
#include "qxevents.h"
#include "qxmod.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "qxtwitch_iface.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "zkapplication.h"
#include "zkeventhandler.h"
#include "zkservice.h"

namespace qxmodtest {

class cFakeTwitch : public cIQXTwitch {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxtwitch"); }
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID) return ZKAnswer(this, static_cast<cIQXTwitch*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }
    bool SendChannelMessage(const cZKString&, const cZKString& text) override {
        mLines.emplace_back(text.GetString());
        return true;
    }
    bool SendWhisper(const cZKString&, const cZKString&, const cZKString&) override { return true; }
    bool JoinChannel(const cZKString&) override { return true; }
    bool SetSlowMode(uint32 seconds) override {
        return SendChannelMessage(cZKString(), seconds ? cZKString::Formatted("/slow %u", seconds) : "/slowoff");
    }
    bool SetSubscribersOnly(bool on) override { return SendChannelMessage(cZKString(), on ? "/subscribers" : "/subscribersoff"); }
    bool SetR9kMode(bool on) override { return SendChannelMessage(cZKString(), on ? "/r9kbeta" : "/r9kbetaoff"); }
    bool SetEmoteOnly(bool on) override { return SendChannelMessage(cZKString(), on ? "/emoteonly" : "/emoteonlyoff"); }
    std::vector<std::string> mLines;
};

using qxtest::cFakeOverlay;

class cTestApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXTwitch::kIID && mTwitch) return mTwitch->QueryInterface(iid, out);
        if (iid == cIQXOverlay::kIID && mOverlay) return mOverlay->QueryInterface(iid, out);
        return false;
    }
    tAutoRefCount<cFakeTwitch> mTwitch;
    tAutoRefCount<cFakeOverlay> mOverlay;
};

// What a later chat subscriber or a connector saw.
struct cSeen {
    std::string text, service, target, nick;
    uint32 flags = 0;
    uint32 viewerId = 0;
};
struct cSeenMod {
    std::string service, target, nick;
    uint32 action = 0, duration = 0, viewerId = 0;
};

class cRecorder : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        mMsgs.push_back({m->mText.GetString(), m->mService.GetString(), m->mTargetService.GetString(),
                         m->mNick.GetString(), m->mFlags, m->mViewerId});
        return 0;
    }
    uint32 OnMod(cChannelModeration* m) {
        mMods.push_back({m->mService.GetString(), m->mTargetService.GetString(), m->mNick.GetString(), m->mAction,
                         m->mDuration, m->mViewerId});
        return 0;
    }
    std::vector<cSeen> mMsgs;
    std::vector<cSeenMod> mMods;
};

class ModTest : public dbtest::DbTestBase {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fixture may leave the script service out.
    virtual bool WantScript() const { return true; }

    // Creates and starts the plugin (with the test's clocks and plugin folder).
    bool StartPlugin();
    void StopPlugin();
    uint32 AddViewer(const char* nick, uint32 roles, const char* service = "qxtwitch");
    void Set(const char* key, bool value) { mMod->GetConfig()->SetBool(cAssetKey::FromText(key), value); }
    void SetU(const char* key, uint32 value) { mMod->GetConfig()->SetUint32(cAssetKey::FromText(key), value); }
    void SetS(const char* key, const char* value) { mMod->GetConfig()->SetString(cAssetKey::FromText(key), value); }
    // Posts a chat line and delivers everything queued.
    tAutoRefCount<cChannelMsg> Chat(uint32 viewerId, const char* nick, const char* text, uint32 colour = 0,
                                    const char* service = "qxtwitch");
    void Deliver();
    std::string Expand(const std::string& text, cIConfig* vars = nullptr);
    void WriteFolderFile(const char* name, const std::string& text);
    // The notices the bot posted (service "qx") among what the later subscribers saw.
    std::vector<cSeen> Notices() const;

    dbtest::cConnectionRef mC;
    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cTestApp> mApp;
    tAutoRefCount<cQXMod> mMod;
    tAutoRefCount<cRecorder> mCommands;  // priority 2
    tAutoRefCount<cRecorder> mOthers;    // priority 10000, also the moderation events
    tAutoRefCount<CallbackBase> mCmdCb, mOtherCb, mModCb;
    std::string mFolder;
    uint64 mNowMs = 1000000;
    uint64 mNowSeconds = 1700000000;
    uint32 mTick = 0;
};

}  // namespace qxmodtest
