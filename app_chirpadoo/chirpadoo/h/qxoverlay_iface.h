#pragma once
// The overlay plugin's interface for other plugins (interface id 419), found with
// cIApplication::QueryPluginInterface at each use. Its operations follow those of cIPlugin.
#include "qxplugin_interface.h"
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

class cIQXOverlay : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXOverlay;

    // Finds the alert named `name` and writes its id; when missing and `create` is set, inserts
    // one with that name, plugin and category and writes the new id. False otherwise.
    virtual bool FindOrCreateAlert(uint32& id, const cZKString& name, const cZKString& plugin,
                                   const cZKString& category, bool create) = 0;
    // Plays the alert named `alert` (or whose decimal id it is) for the viewer; 0x80000000 when
    // there is no such alert.
    virtual int32 TriggerAlert(const cZKString& alert, uint64 time, const cZKString& plugin, const cZKString& text,
                               int32 viewerId, const cZKString& viewerName) = 0;
};

// The first active plugin that offers the overlay interface, one reference held; empty when
// none does.
inline tAutoRefCount<cIQXOverlay> FindQXOverlay() { return FindPluginInterface<cIQXOverlay>(); }
