// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxqueue.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXQueue() { return new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue(); }
const cQXPluginRegistration kQueueRegistration("qxqueue", &CreatecQXQueue);
}  // namespace
