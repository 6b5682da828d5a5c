// The plugin's row in the table of built-in plugins.
#include "qxplugin_registry.h"
#include "qxquote.h"
#include "zkmemory.h"

namespace {
cIPlugin* CreatecQXQuote() { return new ZK_NEW(kMemMisc, "cQXQuote") cQXQuote(); }
const cQXPluginRegistration kRegistration("qxquote", &CreatecQXQuote);
}  // namespace
