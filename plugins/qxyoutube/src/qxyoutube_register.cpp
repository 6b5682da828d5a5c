// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxyoutube.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXYoutube() { return new ZK_NEW(kMemMisc, "cQXYoutube") cQXYoutube(); }
const cQXPluginRegistration kRegistration("qxyoutube", &CreatecQXYoutube);
}  // namespace
