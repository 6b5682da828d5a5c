// The plugin's row in the table of built-in plugins.
#include "qxloyalty.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXLoyalty() { return new ZK_NEW(kMemMisc, "cQXLoyalty") cQXLoyalty(); }
const cQXPluginRegistration kRegistration("qxloyalty", &CreatecQXLoyalty);
}  // namespace
