// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxsfx.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXSfx() { return new ZK_NEW(kMemMisc, "cQXSfx") cQXSfx(); }
const cQXPluginRegistration kRegistration("qxsfx", &CreatecQXSfx);
}  // namespace
