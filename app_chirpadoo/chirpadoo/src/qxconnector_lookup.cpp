/*
 * Keeps one callback per connector id that answers whether a viewer is linked there. Registering
 * and unregistering change a shared map under one mutex; a question copies the callback out under
 * that mutex and calls it afterwards. An id with no callback counts as not having the viewer.
 */
#include "qxconnector_lookup.h"

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& LookupsLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::string, qxconnectors::tViewerLinkLookup>& Lookups() {
    static std::map<std::string, qxconnectors::tViewerLinkLookup> lookups;
    return lookups;
}

}  // namespace

bool qxconnectors::RegisterViewerLookup(const cZKString& connectorId, tViewerLinkLookup lookup) {
    if (connectorId.Length() == 0 || !lookup) return false;
    std::lock_guard<std::mutex> hold(LookupsLock());
    // A second registration under the same id replaces the first.
    Lookups()[connectorId.GetString()] = std::move(lookup);
    return true;
}

bool qxconnectors::UnregisterViewerLookup(const cZKString& connectorId) {
    std::lock_guard<std::mutex> hold(LookupsLock());
    return Lookups().erase(connectorId.GetString()) > 0;
}

bool qxconnectors::ConnectorHasViewer(const cZKString& connectorId, uint32 qxviewerid) {
    tViewerLinkLookup lookup;
    {
        std::lock_guard<std::mutex> hold(LookupsLock());
        auto found = Lookups().find(connectorId.GetString());
        if (found == Lookups().end()) return false;
        // The copy stays callable even if another thread unregisters the id before the call below.
        lookup = found->second;
    }
    // Called outside the lock: a lookup may run a query that takes its time.
    return lookup(qxviewerid);
}

void qxconnectors::ClearViewerLookups() {
    std::lock_guard<std::mutex> hold(LookupsLock());
    Lookups().clear();
}
