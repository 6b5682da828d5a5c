// The plugin's row in the table of built-in plugins.
#include "qxchance.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXChance() { return new ZK_NEW(kMemMisc, "cQXChance") cQXChance(); }
const cQXPluginRegistration kRegistration("qxchance", &CreatecQXChance);
}  // namespace
