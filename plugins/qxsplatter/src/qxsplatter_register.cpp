// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxsplatter.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXSplatter() { return new ZK_NEW(kMemMisc, "cQXSplatter") cQXSplatter(); }
const cQXPluginRegistration kRegistration("qxsplatter", &CreatecQXSplatter);
}  // namespace
