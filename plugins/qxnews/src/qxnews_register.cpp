// The plugin's row in the table of built-in plugins.
#include "qxnews.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXNews() { return new ZK_NEW(kMemMisc, "cQXNews") cQXNews(); }
const cQXPluginRegistration kRegistration("qxnews", &CreatecQXNews);
}  // namespace
