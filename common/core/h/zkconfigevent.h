#pragma once
// A setting changed (event 351): the poster names the setting's key; subscribers read the new
// value from the configuration.
#include "assetkey.h"
#include "zkevent.h"

class cZKEvent_OnConfig : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnConfig;

    cZKEvent_OnConfig() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnConfig"; }

    cAssetKey mKey;
};
