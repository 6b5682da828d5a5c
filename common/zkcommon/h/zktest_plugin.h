#pragma once
// A plugin for the tests of code that hosts plugins: it records what its host called and answers
// as the test sets it up. Init stores the number and gives the plugin a plain cConfig (or keeps
// the store handed over with UseConfig).
#include "config.h"
#include "zkapplication.h"
#include "zkplugin.h"

class cZKTestPlugin : public cZKPlugin {
public:
    explicit cZKTestPlugin(const char* id = "qxstub", const char* type = "builtin") : mId(id), mType(type) {}

    bool Init(uint32 number) override {
        mNumber = number;
        ++mInitCalls;
        if (mConfig.Get() == nullptr) mConfig = cConfig::Create();
        return mInitResult && mConfig.Get() != nullptr;
    }
    bool Shutdown() override {
        ++mShutdownCalls;
        return mShutdownResult;
    }
    int32 Update(uint32 tick, float elapsed) override {
        ++mUpdateCalls;
        mLastTick = tick;
        mLastElapsed = elapsed;
        return cZKPlugin::Update(tick, elapsed);
    }
    cZKString GetId() override { return mId; }
    cZKString GetType() override { return mType; }
    // Answers mOfferedIid as well, as a plugin that offers an interface to other plugins does.
    bool QueryInterface(uint32 iid, void** out) override {
        if (mOfferedIid != 0 && iid == mOfferedIid) return ZKAnswer(this, static_cast<cIPlugin*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }

    // A store of the test's own, used by Init instead of a fresh one.
    void UseConfig(cIConfig* config) { mConfig = config; }
    void DropConfig() { mConfig = nullptr; }

    cZKString mId;
    cZKString mType;
    bool mInitResult = true;
    bool mShutdownResult = true;
    uint32 mOfferedIid = 0;  // 0: none
    int mInitCalls = 0;
    int mShutdownCalls = 0;
    int mUpdateCalls = 0;
    uint32 mLastTick = 0;
    float mLastElapsed = -1.0f;
};

// An application whose plugin lookup knows one plugin (a label for lines relayed from it, say).
class cOnePluginApp : public cZKApplication {
public:
    bool GetPlugin(const cZKString& id, cIPlugin** out) override {
        if (mPlugin.Get() == nullptr || id != mPlugin->GetId()) return false;
        if (out != nullptr) {
            mPlugin->AddRef();
            *out = mPlugin.Get();
        }
        return true;
    }
    // Interfaces of other plugins (an account, say) come from mOffering when it is set.
    bool QueryPluginInterface(uint32 iid, void** out) override {
        return mOffering.Get() != nullptr && mOffering->QueryInterface(iid, out);
    }
    tAutoRefCount<cZKTestPlugin> mPlugin;
    tAutoRefCount<cIPlugin> mOffering;
};
