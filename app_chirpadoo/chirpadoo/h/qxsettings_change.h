#pragma once
// A change of a plugin's stored settings made whole or not at all: what the settings held is
// kept aside while the change is applied and saved, and put back when the store refuses the
// save, so that a page never shows a value that is not stored (nor a later save stores it).
#include <functional>

#include "config.h"
#include "zkiconfig.h"

namespace qxweb {

// Runs `apply` on `settings` and saves them; true when saved. False with the settings as they
// were before `apply` ran when the save failed (or no copy of them could be made).
inline bool SaveChange(cIConfig& settings, const std::function<void()>& apply) {
    tAutoRefCount<cIConfig> before(cConfig::Create());
    if (before.Get() == nullptr) return false;
    before->Append(settings);
    apply();
    if (settings.Save()) return true;
    settings.Clear();
    settings.Append(*before.Get());
    return false;
}

}  // namespace qxweb
