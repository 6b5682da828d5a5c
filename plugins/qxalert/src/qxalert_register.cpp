// The plugin's row in the table of built-in plugins.
#include "qxalert.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXAlert() { return new ZK_NEW(kMemMisc, "cQXAlert") cQXAlert(); }
const cQXPluginRegistration kRegistration("qxalert", &CreatecQXAlert);
}  // namespace
