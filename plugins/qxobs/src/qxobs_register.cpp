// The plugin's row in the table of built-in plugins.
#include "qxobs.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXOBS() { return new ZK_NEW(kMemMisc, "cQXOBS") cQXOBS(); }
const cQXPluginRegistration kRegistration("qxobs", &CreatecQXOBS);
}  // namespace
