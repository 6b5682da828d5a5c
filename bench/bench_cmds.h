#pragma once
// The "!hello" command ("Hello $(name)!", for every viewer) the chat benchmarks send to the
// commands plugin.
#include "qxcmds_model.h"
#include "qxuserlevels.h"

inline bool AddHelloCommand() {
    cQXCmds_Cmd c;
    c.mCategory.Set("c");
    c.mDesc.Set("");
    c.mCmd.Set("!hello");
    c.mRestrictToViewer.Set("");
    c.mScript.Set("Hello $(name)!");
    c.mRoles.Set(kRoleViewer);
    c.mEnableCmd.Set(true);
    return c.Save();
}
