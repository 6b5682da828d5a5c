#pragma once
// Records the keys of the setting changes (cZKEvent_OnConfig) that reach OnConfig, for a test that
// subscribes it to an event handler.
#include <string>
#include <vector>

#include "zkconfigevent.h"
#include "zkobject.h"

class cZKConfigChanges : public tUnknown<cIObject> {
public:
    uint32 OnConfig(cZKEvent_OnConfig* event) {
        mKeys.emplace_back(event->mKey.GetKeyName());
        return 0;
    }
    std::vector<std::string> mKeys;
};
