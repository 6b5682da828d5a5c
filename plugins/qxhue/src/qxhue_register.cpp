// The plugin's row in the table of built-in plugins.
#include "qxhue.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXHue() { return new ZK_NEW(kMemMisc, "cQXHue") cQXHue(); }
const cQXPluginRegistration kRegistration("qxhue", &CreatecQXHue);
}  // namespace
