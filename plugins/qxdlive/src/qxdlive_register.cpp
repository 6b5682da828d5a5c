// The plugin's row in the table of built-in plugins.
#include "qxdlive.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXDLive() { return new ZK_NEW(kMemMisc, "cQXDLive") cQXDLive(); }
const cQXPluginRegistration kRegistration("qxdlive", &CreatecQXDLive);
}  // namespace
