// The plugin's row in the table of built-in plugins.
#include "qxmidi.h"
#include "qxplugin_registry.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXMidi() { return new ZK_NEW(kMemMisc, "cQXMidi") cQXMidi(); }
const cQXPluginRegistration kRegistration("qxmidi", &CreatecQXMidi);
}  // namespace
