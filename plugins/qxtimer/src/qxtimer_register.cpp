// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxtimer.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXTimer() { return new ZK_NEW(kMemMisc, "cQXTimer") cQXTimer(); }
const cQXPluginRegistration kRegistration("qxtimer", &CreatecQXTimer);
}  // namespace
