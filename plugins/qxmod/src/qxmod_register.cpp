// The plugin's row in the table of built-in plugins.
#include "qxmod.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXMod() { return new ZK_NEW(kMemMisc, "cQXMod") cQXMod(); }
const cQXPluginRegistration kRegistration("qxmod", &CreatecQXMod);
}  // namespace
