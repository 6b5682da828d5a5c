#pragma once
// The overlay plugin's interface for other plugins (interface id 419), found with
// cIApplication::QueryPluginInterface at each use. Its operations follow those of cIPlugin; new
// operations go last.
#include "qxplugin_interface.h"
#include "zkiids.h"
#include "zkplugin.h"
#include "zkstring.h"

// The bits of a fire's result. A fire that happened carries exactly one bit of each pair.
enum eAlertResult : uint32 {
    kAlertOverlayQueued = 0x1,    // an overlay instance was queued
    kAlertOverlaySkipped = 0x2,   // overlay off for the alert, nothing to show, or its queue is full
    kAlertChatSent = 0x4,         // the shout-out was posted
    kAlertChatSkipped = 0x8,      // shout-out off for the alert, or its text is empty
    kAlertWidgetSent = 0x10,      // the viewer event was handed to the widget path
    kAlertWidgetSkipped = 0x20,   // widget events off for the alert
    kAlertFailed = 0x80000000u,   // alone: no such alert, the alert or the plugin is switched off
};

class cIQXOverlay : public cZKPlugin {
public:
    static constexpr uint32 kIID = kIID_cIQXOverlay;

    // Finds the alert whose name's first word is `name` and writes its id; when missing and
    // `create` is set, inserts one with that name, plugin and category and writes the new id.
    // False otherwise (id unchanged).
    virtual bool FindOrCreateAlert(uint32& id, const cZKString& name, const cZKString& plugin,
                                   const cZKString& category, bool create) = 0;
    // Fires the alert named `alert` (or whose decimal id it is) for the viewer: `channel` picks
    // the overlay queue and the shout-out's channel ("" = "default"), `plugin` is the service
    // the shout-out goes to. The eAlertResult bits; kAlertFailed when there is no such alert.
    virtual int32 TriggerAlert(const cZKString& alert, uint64 time, const cZKString& plugin, const cZKString& channel,
                               int32 viewerId, const cZKString& viewerName) = 0;
    // As TriggerAlert for the alert of that id (0 finds none; no log line when missing).
    virtual int32 TriggerAlertById(uint32 alertId, uint64 time, const cZKString& plugin, const cZKString& channel,
                                   int32 viewerId, const cZKString& viewerName) = 0;
};

// The first active plugin that offers the overlay interface, one reference held; empty when
// none does.
inline tAutoRefCount<cIQXOverlay> FindQXOverlay() { return FindPluginInterface<cIQXOverlay>(); }
