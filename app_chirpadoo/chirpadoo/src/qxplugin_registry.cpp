/*
 * Maps plugin ids to factory functions, so that a plugin can be made from its id alone.
 * Registration, creation and listing share one map behind one mutex.
 */
#include "qxplugin_registry.h"

#include <map>
#include <mutex>
#include <string>

namespace {
struct cTable {
    std::mutex mLock;
    std::map<std::string, QXPluginRegistry::tFactory> mRows;
};
cTable& Table() {
    // Built on the first call, so an Add that runs during static initialisation already finds a
    // constructed table.
    static cTable table;
    return table;
}
}  // namespace

namespace QXPluginRegistry {

void Add(const char* id, tFactory factory) {
    if (id == nullptr || factory == nullptr) return;
    cTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    // emplace leaves an existing row alone: the first factory registered under an id stays.
    t.mRows.emplace(id, factory);
}

bool Create(const cZKString& id, tAutoRefCount<cIPlugin>* out) {
    if (out == nullptr) return false;
    tFactory factory = nullptr;
    {
        cTable& t = Table();
        std::lock_guard<std::mutex> hold(t.mLock);
        auto it = t.mRows.find(std::string(id.GetString(), id.Length()));
        if (it == t.mRows.end()) return false;
        factory = it->second;
    }
    // Runs after the lock is released: a factory that calls back into the registry would otherwise
    // block on the non-recursive mutex.
    cIPlugin* plugin = factory();
    if (plugin == nullptr) return false;
    *out = plugin;  // a new object starts without references; *out holds the first
    return true;
}

bool Has(const cZKString& id) {
    cTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    return t.mRows.count(std::string(id.GetString(), id.Length())) != 0;
}

std::vector<cZKString> Ids() {
    cTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    std::vector<cZKString> ids;
    for (const auto& row : t.mRows) ids.emplace_back(row.first.c_str());
    return ids;
}

}  // namespace QXPluginRegistry
