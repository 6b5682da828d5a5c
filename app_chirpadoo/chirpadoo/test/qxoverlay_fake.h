#pragma once
// An overlay plugin (interface 419) for the tests of plugins that use it: alerts are a list of
// names with ids from 40 up; what was asked is kept.
#include <string>
#include <vector>

#include "qxoverlay_iface.h"
#include "zkapplication.h"

namespace qxtest {

class cFakeOverlay : public cIQXOverlay {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxoverlay"); }
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID) return ZKAnswer(this, static_cast<cIQXOverlay*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }
    bool FindOrCreateAlert(uint32& id, const cZKString& name, const cZKString& plugin, const cZKString& category,
                           bool create) override {
        ++mFinds;
        for (size_t i = 0; i < mAlerts.size(); ++i)
            if (mAlerts[i] == name.GetString()) {
                id = static_cast<uint32>(i + 40);
                return true;
            }
        if (!create) return false;
        mAlerts.emplace_back(name.GetString());
        mLastPlugin = plugin.GetString();
        mLastCategory = category.GetString();
        id = static_cast<uint32>(mAlerts.size() - 1 + 40);
        return true;
    }
    int32 TriggerAlert(const cZKString& alert, uint64 time, const cZKString& plugin, const cZKString& channel,
                       int32 viewerId, const cZKString& viewerName) override {
        mTriggered.emplace_back(alert.GetString());
        mFires.push_back({alert.GetString(), time, plugin.GetString(), channel.GetString(), viewerId,
                          viewerName.GetString()});
        return 0;
    }
    int32 TriggerAlertById(uint32 alertId, uint64, const cZKString&, const cZKString&, int32, const cZKString&) override {
        if (alertId < 40 || alertId - 40 >= mAlerts.size()) return static_cast<int32>(kAlertFailed);
        mTriggered.emplace_back(mAlerts[alertId - 40]);
        return 0;
    }
    std::vector<std::string> mAlerts;
    std::string mLastPlugin, mLastCategory;
    std::vector<std::string> mTriggered;
    // FindOrCreateAlert calls.
    int mFinds = 0;
    // What each TriggerAlert was given.
    struct cFire {
        std::string alert;
        uint64 time;
        std::string plugin, channel;
        int32 viewerId;
        std::string viewerName;
    };
    std::vector<cFire> mFires;
};

// An application whose plugin lookup answers the overlay interface while one is set.
class cOverlayApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXOverlay::kIID && mOverlay.Get() != nullptr) return mOverlay->QueryInterface(iid, out);
        return false;
    }
    tAutoRefCount<cFakeOverlay> mOverlay;
};

}  // namespace qxtest
