// The plugin's row in the table of built-in plugins.
#include "qxcmds.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXCmds() { return new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds(); }
const cQXPluginRegistration kRegistration("qxcmds", &CreatecQXCmds);
}  // namespace
