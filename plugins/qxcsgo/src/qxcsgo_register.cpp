// The plugin's row in the table of built-in plugins.
#include "qxcsgo.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXCSGO() { return new ZK_NEW(kMemMisc, "cQXCSGO") cQXCSGO(); }
const cQXPluginRegistration kRegistration("qxcsgo", &CreatecQXCSGO);
}  // namespace
