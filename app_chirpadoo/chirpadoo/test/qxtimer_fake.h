#pragma once
// A timer plugin (interface 434) for the tests of plugins that ask it for their timer: timers are
// a list of names with ids from 70 up, each made periodic with 300 s as the real plugin makes it.
#include <string>
#include <vector>

#include "qxtimer_iface.h"
#include "zkapplication.h"

namespace qxtest {

class cFakeTimer : public cIQXTimer {
public:
    struct cTimer {
        std::string mName;
        uint32 mType;
        uint32 mPeriod;
    };
    static constexpr uint32 kPeriodic = 3;

    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return cZKString("qxtimer"); }
    bool QueryInterface(uint32 iid, void** out) override {
        if (iid == kIID) return ZKAnswer(this, static_cast<cIQXTimer*>(this), out);
        return cZKPlugin::QueryInterface(iid, out);
    }
    bool GetTimerId(int32& id, const cZKString& name, bool create) override {
        for (size_t i = 0; i < mTimers.size(); ++i)
            if (mTimers[i].mName == name.GetString()) {
                id = static_cast<int32>(i + 70);
                return true;
            }
        if (!create) return false;
        mTimers.push_back({name.GetString(), kPeriodic, 300});
        id = static_cast<int32>(mTimers.size() - 1 + 70);
        return true;
    }
    std::vector<cTimer> mTimers;
};

// An application whose plugin lookup answers the timer interface while one is set.
class cTimerApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXTimer::kIID && mTimer.Get() != nullptr) return mTimer->QueryInterface(iid, out);
        return false;
    }
    tAutoRefCount<cFakeTimer> mTimer;
};

}  // namespace qxtest
