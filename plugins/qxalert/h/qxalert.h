#pragma once
// The alert plugin ("qxalert"): turns channel events (joins, parts, follows, subscriptions,
// hosts and raids, moderation) and other plugins' requests (the overlay interface 419) into
// alerts. An alert is a row of qxalert_alert found by name; firing it may queue overlay content
// (text, image, sound) for the browser overlays, post a shout-out to the chat of the event's
// service, and report to the viewer-events widget.
//
// Overlay instances wait in one first-in-first-out queue per channel name; each tick sends the
// first of every queue and then waits for the duration of the last one sent.
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include <json/value.h>

#include "assetkey.h"
#include "qxalert_model.h"
#include "qxevents.h"
#include "qxoverlay_iface.h"
#include "tcallback.h"
#include "zknetevents.h"

class cIVQScript;
class cIVQWebSocketD;
class cIZKEventHandler;

namespace qxalert {
constexpr const char* kPluginId = "qxalert";
constexpr const char* kOverlayProtocol = "QXWSOverlay";
constexpr const char* kWidgetProtocol = "ChirpadooWS";
constexpr const char* kDefaultQueue = "default";
// Waiting instances one queue holds at most (the plugin setting alertQueueMax).
constexpr uint32 kQueueMaxDefault = 100;
extern const cAssetKey kKeyQueueMax;
extern const cAssetKey kKeyEnableWidget;
extern const cAssetKey kKeyLoadedDefaults;
}  // namespace qxalert

class cQXAlert : public cIQXOverlay {
public:
    typedef tAutoRefCount<cQXAlert_AlertInst> tInstance;

    cQXAlert();
    ~cQXAlert() override;

    // Interface 419 answers this plugin; other ids the plugin base's.
    bool QueryInterface(uint32 iid, void** out) override;

    // Needs the websocket server, the script service and the database (false without one of
    // them, nothing set up). Creates the table, loads the settings (a first run stores them),
    // subscribes to the six channel events, registers the overlay connection callbacks and the
    // three tokens.
    bool Init(uint32 number) override;
    // Removes the tokens and variables, the subscriptions and the connection callbacks, and the
    // token "AlertSelectedImage"; safe to call twice. Queued instances stay.
    bool Shutdown() override;
    // Sets "enabled" of the "qxalert_events" entry and keeps a copy of it. 0.
    int32 GetWidgetStatus(Json::Value& widgets) override;
    // The overlay pacing: while switched on, sends the first instance of each queue once the
    // instance on show has had its time. 0.
    int32 Update(uint32 tick, float elapsed) override;
    // "name", "enabled", "alerts" (fires since the plugin was made). 0.
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(qxalert::kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Interface 419.
    bool FindOrCreateAlert(uint32& id, const cZKString& name, const cZKString& plugin, const cZKString& category,
                           bool create) override;
    int32 TriggerAlert(const cZKString& alert, uint64 data, const cZKString& service, const cZKString& channel,
                       int32 viewerId, const cZKString& viewerName) override;
    int32 TriggerAlertById(uint32 alertId, uint64 data, const cZKString& service, const cZKString& channel,
                           int32 viewerId, const cZKString& viewerName) override;

    // Channel events (each returns 0; the fire's result is not used).
    uint32 OnChannelJoin(cChannelJoin* event);
    uint32 OnChannelPart(cChannelPart* event);
    uint32 OnChannelHost(cChannelHost* event);
    uint32 OnChannelFollow(cChannelFollow* event);
    uint32 OnChannelSub(cChannelSub* event);
    uint32 OnChannelModeration(cChannelModeration* event);
    // Clients of the overlay and dashboard channels arriving and leaving. 0.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);

    // True while a browser overlay is connected.
    bool HasOverlayClients();
    // The instances waiting in the queue of that channel name ("" = "default").
    size_t QueuedCount(const cZKString& channel) const;
    uint32 GetAlertCount() const { return mAlertCount; }

protected:
    // Fires a loaded alert: the eAlertResult bits.
    uint32 FireAlert(cQXAlert_Alert& alert, uint64 data, const cZKString& service, const cZKString& channel,
                     uint32 viewerId, const cZKString& viewerName);
    // Posts `text` (already expanded) as the bot's line into `channel` of `service`.
    void PostShoutout(const cZKString& service, const cZKString& channel, const cZKString& text);
    // Sets a script variable to a text that is never expanded again.
    void SetVariable(const cAssetKey& key, const cZKString& value);
    void RegisterTokens();
    cZKString OnTokenTest(cIConfig* vars);
    cZKString OnTokenMessage(cIConfig* vars);
    cZKString OnTokenAction(cIConfig* vars);

    uint32 mAlertCount = 0;
    std::map<cZKString, std::list<tInstance>> mQueues;
    tInstance mCurrent;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    Json::Value mWidgetDef;
    std::vector<cAssetKey> mTokenKeys;
    tAutoRefCount<CallbackBase> mOnJoin, mOnPart, mOnHost, mOnFollow, mOnSub, mOnModeration;
    // The next instance's id: seeded from the clock at Init, one up per instance.
    uint32 mNextInstanceId = 0;
    // When a full queue was last reported (ms), so a burst logs once a minute.
    uint64 mLastQueueFullLog = 0;
    bool mQueueFullLogged = false;
};
