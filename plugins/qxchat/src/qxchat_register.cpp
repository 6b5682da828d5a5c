// The plugin's row in the table of built-in plugins.
#include "qxchat.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXChat() { return new ZK_NEW(kMemMisc, "cQXChat") cQXChat(); }
const cQXPluginRegistration kRegistration("qxchat", &CreatecQXChat);
}  // namespace
