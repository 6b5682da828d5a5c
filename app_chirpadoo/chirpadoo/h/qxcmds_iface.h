#pragma once
// The custom-commands plugin's interface for other plugins (interface id 418), found with
// cIApplication::QueryPluginInterface at each use. Its operation follows those of cIPlugin.
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

class cIQXCmds : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXCmds;
    // The cmd text of the command with that id; empty for an unknown id (also 0).
    virtual cZKString GetCommandText(uint32 id) = 0;
};

// The first active plugin that offers the commands interface, one reference held; empty when
// none does.
tAutoRefCount<cIQXCmds> FindQXCmds();
