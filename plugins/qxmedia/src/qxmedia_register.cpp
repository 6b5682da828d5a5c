// The plugin's row in the table of built-in plugins.
#include "qxmedia.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXMedia() { return new ZK_NEW(kMemMisc, "cQXMedia") cQXMedia(); }
const cQXPluginRegistration kRegistration("qxmedia", &CreatecQXMedia);
}  // namespace
