#pragma once
// For the tests of plugins that name custom commands: an application whose commands plugin
// answers interface 418 while one is set (the lookup needs no started plugin, only its table).
#include "qxcmds.h"
#include "zkapplication.h"

namespace qxtest {

class cCmdsApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXCmds::kIID && mCmds.Get() != nullptr) return mCmds->QueryInterface(iid, out);
        return false;
    }
    tAutoRefCount<cQXCmds> mCmds;
};

}  // namespace qxtest
