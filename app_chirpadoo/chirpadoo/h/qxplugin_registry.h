#pragma once
// The table of built-in plugins: plugin id -> factory. Each plugin module fills its own row with
// a static cQXPluginRegistration; the program links the plugin modules whole so that those
// objects are kept. The table is a function-local static, so rows may be added from any static
// initialiser regardless of link order.
#include "zkplugin.h"

namespace QXPluginRegistry {
typedef cIPlugin* (*tFactory)();

// Adds `id` once; a second row for the same id is ignored (the first one wins).
void Add(const char* id, tFactory factory);
// Creates the plugin registered as `id` (exact, byte-wise) into *out with one reference; false
// and *out untouched when no row has that id.
bool Create(const cZKString& id, tAutoRefCount<cIPlugin>* out);
bool Has(const cZKString& id);
// The registered ids, byte-wise ascending.
std::vector<cZKString> Ids();
}  // namespace QXPluginRegistry

struct cQXPluginRegistration {
    cQXPluginRegistration(const char* id, QXPluginRegistry::tFactory factory) { QXPluginRegistry::Add(id, factory); }
};
