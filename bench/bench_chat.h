#pragma once
// The chat and follow events one service posts, counted (a benchmark's handler of cChannelMsg
// and cChannelFollow).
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
    uint32 OnFollow(cChannelFollow* f) {
        if (f->mService == mService.c_str()) ++mFollows;
        return 0;
    }
    std::string mService;
    uint64 mCount = 0;
    uint64 mFollows = 0;
};
