#pragma once
// A change of a plugin's stored settings made whole or not at all: what the settings held is
// kept aside while the change is applied and saved, and put back when the store refuses the
// save, so that a page never shows a value that is not stored (nor a later save stores it).
#include <functional>

#include "config.h"
#include "qxdatabase.h"
#include "zkiconfig.h"

namespace qxweb {

// Runs `apply` on `settings` and saves them; true when saved. False with the settings as they
// were before `apply` ran when the save failed (or no copy of them could be made). With
// `commitNow` the save is also committed at once (inside a chat read's batch, with the batch), for
// a change that memory, a device or a widget follows straight away: a batch that fails later
// would otherwise take the stored value back from under it.
inline bool SaveChange(cIConfig& settings, const std::function<void()>& apply, bool commitNow = false) {
    tAutoRefCount<cIConfig> before(cConfig::Create());
    if (before.Get() == nullptr) return false;
    before->Append(settings);
    apply();
    if (settings.Save() && (!commitNow || qxdb::CommittedNow())) return true;
    settings.Clear();
    settings.Append(*before.Get());
    return false;
}

}  // namespace qxweb
