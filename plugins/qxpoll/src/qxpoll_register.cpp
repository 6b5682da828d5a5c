// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxpoll.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXPoll() { return new ZK_NEW(kMemMisc, "cQXPoll") cQXPoll(); }
const cQXPluginRegistration kRegistration("qxpoll", &CreatecQXPoll);
}  // namespace
