#pragma once
// For the tests of plugins that name custom commands: an application whose commands plugin
// answers interface 418 while one is set (the lookup needs no started plugin, only its table).
#include <gtest/gtest.h>

#include <functional>

#include "qxcmds.h"
#include "qxcmds_model.h"
#include "qxuserlevels.h"
#include "zkapplication.h"

namespace qxtest {

// A stored command open to every role unless told otherwise; its id.
inline uint32 AddCommand(const char* cmdText, const char* script, uint32 roles = kUserLevelAll,
                         const std::function<void(cQXCmds_Cmd&)>& more = {}) {
    cQXCmds_Cmd c;
    c.mCategory.Set("c");
    c.mDesc.Set("");
    c.mCmd.Set(cmdText);
    c.mRestrictToViewer.Set("");
    c.mScript.Set(script);
    c.mRoles.Set(roles);
    c.mEnableCmd.Set(true);
    if (more) more(c);
    EXPECT_TRUE(c.Save());
    return c.mId.Get();
}

class cCmdsApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXCmds::kIID && mCmds.Get() != nullptr) return mCmds->QueryInterface(iid, out);
        return false;
    }
    tAutoRefCount<cQXCmds> mCmds;
};

}  // namespace qxtest
