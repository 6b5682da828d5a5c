// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxraffle.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXRaffle() { return new ZK_NEW(kMemMisc, "cQXRaffle") cQXRaffle(); }
const cQXPluginRegistration kRegistration("qxraffle", &CreatecQXRaffle);
}  // namespace
