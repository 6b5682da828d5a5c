// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxspeech.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXSpeech() { return new ZK_NEW(kMemMisc, "cQXSpeech") cQXSpeech(); }
const cQXPluginRegistration kRegistration("qxspeech", &CreatecQXSpeech);
}  // namespace
