// The plugin's row in the table of built-in plugins.
#include "qxtwitch.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXTwitch() { return new ZK_NEW(kMemMisc, "cQXTwitch") cQXTwitch(); }
const cQXPluginRegistration kRegistration("qxtwitch", &CreatecQXTwitch);
}  // namespace
