// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxsmashcast.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXSmashcast() { return new ZK_NEW(kMemMisc, "cQXSmashcast") cQXSmashcast(); }
const cQXPluginRegistration kRegistration("qxsmashcast", &CreatecQXSmashcast);
}  // namespace
