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
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "assetkey.h"
#include "qxalert_model.h"
#include "qxdashboard_widget.h"
#include "qxevents.h"
#include "qxoverlay_iface.h"
#include "tcallback.h"
#include "zknetevents.h"

class cHttpTransaction;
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
// The shipped alerts, beside the plugin's manifest.
constexpr const char* kDefaultAlertsFile = "default_alerts.json";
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
    // Sets "enabled" of the "qxalert_events" entry and keeps a copy of it (the viewer-events
    // widget's definition). 0.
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

    // The editor's routes. Each answers 0 for a path that is not its own.
    // data/plugin, data/alerts, data/alert, options/anims, options/fonts (GET); delete/alert and
    // set/config (POST; "id", "field", "value" from the query or the JSON body).
    uint32 OnHttpGet(cHttpTransaction* transaction);
    // config/plugin and config/alert: a JSON object body.
    uint32 OnHttpPost(cHttpTransaction* transaction);
    // reset/alerts: the shipped alerts replace the table, or the table stays as it was.
    uint32 OnHttpReset(cHttpTransaction* transaction);
    // test: fires the alert "id" for "nick" ("Joe_Tester") into the default queue.
    uint32 OnHttpTestAlert(cHttpTransaction* transaction);
    // "/media/qxalert": the web server's own PUT of a stored upload records the media row; a
    // client's PUT of "image_files" or "sfx_files" keeps the chosen id. A DELETE goes through
    // RemoveMedia.
    uint32 OnHttpMedia(cHttpTransaction* transaction);
    // The image or sound field's "Remove" (DELETE ?id=n): refused (400, naming them) while an
    // effect or another alert plays the file; otherwise the one alert that names it forgets it
    // and the web server removes the row and the file (0).
    uint32 RemoveMedia(cHttpTransaction* transaction);

    // Adds (id 4294967295) or updates (an existing id) an alert from the form's keys; the
    // answer is {"title": "Add Alert"/"Update Alert", "result": "Successful"/"Failed"}.
    bool SaveAlert(cIConfig& form, Json::Value& answer);
    // Imports the shipped alerts once (`loadedDefaultAlerts` false), all or none, in one
    // transaction (inside the caller's, when there is one); the flag is set after a success only.
    // `always` imports whatever the flag says and leaves it alone. True when imported.
    bool LoadDefaultAlerts(bool always = false);
    // What lists the installed font families (tests replace it); the list is cached once it
    // holds a font.
    void SetFontSource(std::function<std::vector<std::string>()> source) { mFontSource = std::move(source); }
    // The fonts route's list: {"text": family, "value": family form-encoded}; "@" families left out.
    Json::Value EnumFonts();

    // The viewer-events widget: its place and size, what a fire adds, the event log's end.
    cQXDashboardWidget& GetWidget() { return mWidget; }
    // One item for an alert with widget output, while the widget is shown.
    void SendViewerEvent(uint64 ts, const cZKString& event, const cZKString& service, uint32 viewerId,
                         const cZKString& viewerName);
    // The dashboard's reports on the "qxalert_events" feed (place and size).
    void OnWidgetFeed(const Json::Value& message);
    // "clear", then the events of the last 512 bytes of the event log as one "items"; nothing
    // when the log cannot be read.
    void ReplayEventLog();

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

    // config/plugin: the posted switches (JSON true or false), each set and saved.
    Json::Value UpdatePluginConfig(cHttpTransaction* transaction);
    // config/alert: a new alert (id -1) or a change of a stored one, each field checked; what the
    // post leaves out keeps its value.
    Json::Value PostAlert(cHttpTransaction* transaction);
    Json::Value SetConfig(cHttpTransaction* transaction);
    uint32 AnswerAlerts(cHttpTransaction* transaction);

    uint32 mAlertCount = 0;
    cQXDashboardWidget mWidget;
    std::function<std::vector<std::string>()> mFontSource;
    Json::Value mFontCache{Json::arrayValue};
    std::map<cZKString, std::list<tInstance>> mQueues;
    tInstance mCurrent;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    std::vector<cAssetKey> mTokenKeys;
    tAutoRefCount<CallbackBase> mOnJoin, mOnPart, mOnHost, mOnFollow, mOnSub, mOnModeration;
    // The next instance's id: seeded from the clock at Init, one up per instance.
    uint32 mNextInstanceId = 0;
    // When a full queue was last reported (ms), so a burst logs once a minute.
    uint64 mLastQueueFullLog = 0;
    bool mQueueFullLogged = false;
};
