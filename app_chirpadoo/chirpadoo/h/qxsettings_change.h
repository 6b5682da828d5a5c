#pragma once
// A change of a plugin's stored settings made whole or not at all: what the settings held is
// kept aside while the change is applied and saved, and put back when the store refuses the
// save, so that a page never shows a value that is not stored (nor a later save stores it).
#include <functional>

#include "config.h"
#include "qxdatabase.h"
#include "zkiconfig.h"

namespace qxweb {

// The settings as they were when it was made; Save() saves them and, when the store refuses the
// save, puts them back as they were. For a route whose change is not one block of code.
class cSettingsChange {
public:
    explicit cSettingsChange(cIConfig& settings) : mSettings(settings), mBefore(cConfig::Create()) {
        if (mBefore.Get() != nullptr) mBefore->Append(settings);
    }
    // True when saved and committed; false with the settings as they were when this was made.
    // Inside a chat read's batch (a route delivered in the same tick) the save is committed at
    // once, with what the batch holds: the running settings, the page and what a route starts after
    // a save follow it straight away, and a batch that failed later would take it back from under them.
    bool Save() {
        if (mBefore.Get() == nullptr) return false;
        if (mSettings.Save() && qxdb::CommittedNow()) return true;
        PutBack();
        return false;
    }

    // The settings as they were when this was made, for a change whose save happened elsewhere and
    // failed.
    void PutBack() {
        if (mBefore.Get() == nullptr) return;
        mSettings.Clear();
        mSettings.Append(*mBefore.Get());
    }

private:
    cIConfig& mSettings;
    tAutoRefCount<cIConfig> mBefore;
};

// Runs `apply` on `settings` and saves them; true when saved and committed (see
// cSettingsChange::Save). False with the settings as they were before `apply` ran when the save
// failed (or no copy of them could be made).
inline bool SaveChange(cIConfig& settings, const std::function<void()>& apply) {
    cSettingsChange change(settings);
    apply();
    return change.Save();
}

}  // namespace qxweb
