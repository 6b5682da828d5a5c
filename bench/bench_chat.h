#pragma once
// The chat events one service posts, counted (a benchmark's handler of cChannelMsg).
#include <string>

#include "qxevents.h"
#include "zkobject.h"

class cChatCounter : public tUnknown<cIObject> {
public:
    explicit cChatCounter(const char* service) : mService(service) {}
    uint32 On(cChannelMsg* m) {
        if (m->mService == mService.c_str()) ++mCount;
        return 0;
    }
    std::string mService;
    uint64 mCount = 0;
};
