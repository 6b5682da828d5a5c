#pragma once
// The Philips Hue plugin ("qxhue"): finds the bridges of the local network through the discovery
// service, pairs with one when the streamer presses its link button, reads its devices, rooms
// and scenes into the Hue tables, and switches rooms and recalls scenes from chat (the tokens
// qxhue_room, qxhue_scene and qxhue_refresh), from the admin pages and from the dashboard widget
// "qxhue_widget".
//
// Every bridge request leaves through the network manager's SendHTTP. The bridge's certificate is
// checked by a trust entry for its host: with the setting `bridge_ca_file`, that CA and the
// bridge id as the certificate's name; otherwise the first certificate the bridge shows is
// learnt, stored with the pairing (setting "pin_<bridge id>") and required from then on.
#include <json/value.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qxdashboard_widget.h"
#include "qxevents.h"
#include "qxhue_lights.h"
#include "qxhue_model_device.h"
#include "qxhue_model_group.h"
#include "qxhue_model_scene.h"
#include "qxhue_reads.h"
#include "qxhue_steps.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zknetevents.h"
#include "zkplugin.h"

// The context of a bridge request: the id of the bridge row it is about. The completion reloads
// the row by it, so a row deleted meanwhile is simply not found.
class cRecord : public tAtomicKnown<cIObject> {
public:
    explicit cRecord(uint32 rowId) : mRowId(rowId) {}
    uint32 mRowId;
};

class cQXHue : public cZKPlugin {
public:
    static constexpr const char* kWidgetName = "qxhue_widget";
    static constexpr const char* kDiscoveryDefault = "https://discovery.meethue.com/";

    cQXHue();
    ~cQXHue() override;

    // Needs the database, the network manager and the websocket server (false, nothing
    // registered, without one): the three tables, the settings (five defaults at the first
    // start), the stream-info subscription, the 21 routes, the widget's handlers, the three
    // tokens and the trust entries of the known bridges; then the state: init when switched on.
    bool Init(uint32 number) override;
    // Takes back everything Init registered, the trust entries included; replies still on their
    // way find no plugin and do nothing.
    bool Shutdown() override;
    // One state-machine step while switched on; the paced light commands leave at any time.
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString("qxhue"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The state machine.
    uint32 GetEvent() const { return mSteps.GetEvent(); }
    void SetNextEvent(uint32 event) { mSteps.SetNextEvent(event); }
    const qxhue::cHueSteps& GetSteps() const { return mSteps; }

    // The bridge client.
    void API_GetHubIPAddress();
    void API_AuthorizeBridge(cQXHue_Device& bridge, const cZKString& deviceType);
    void API_ResourceBridge(cQXHue_Device& bridge);
    void API_ResourceDevices(cQXHue_Device& bridge);
    void API_ResourceRooms(cQXHue_Device& bridge);
    void API_ResourceScenes(cQXHue_Device& bridge);
    // Queue the light command (paced per bridge); false when the bridge is gone or unpaired, the
    // room has no light group, or the bridge's queue is full.
    bool API_GroupOnOff(cQXHue_Group& group, bool on);
    bool API_SceneRecall(cQXHue_Scene& scene);
    // The replies of a pairing and a read (`row` the context's bridge row, 0 when the context is
    // gone): the tables, the log lines, the next read of the chain and the plugin's events.
    // `reason`: why the request failed, when the reply knows more than its status says.
    void OnPairingReply(int32 status, const std::string& body, uint32 row, const std::string& reason = std::string());
    void OnReadReply(qxhue::eHueRead read, int32 status, const std::string& body, uint32 row,
                     const std::string& reason = std::string());
    // "qxhue#" and this machine's name: what the bridge lists as the paired application.
    static cZKString PairingDeviceType();

    // The tokens.
    cZKString OnTokenRefresh(const cZKString& text, cIConfig* params);
    cZKString OnTokenRoom(const cZKString& text, cIConfig* params);
    cZKString OnTokenScene(const cZKString& text, cIConfig* params);

    // The routes.
    uint32 OnHttpPlugin(cHttpTransaction* transaction);
    uint32 OnHttpDevices(cHttpTransaction* transaction);
    uint32 OnHttpLights(cHttpTransaction* transaction);
    uint32 OnHttpGroups(cHttpTransaction* transaction);
    uint32 OnHttpScenes(cHttpTransaction* transaction);
    uint32 OnHttpTest(cHttpTransaction* transaction);

    // The widget.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnWidgetMessage(const Json::Value& message);
    bool HasWidgetClients() const { return mWidget.HasClients(); }
    const cQXDashboardWidget& GetWidget() const { return mWidget; }

    uint32 OnStreamInfo(cStreamInfo*) { return 0; }

    // How many bridge and discovery replies were handled (tests wait on it).
    uint32 GetRepliesHandled() const { return mRepliesHandled; }
    // Test seam: the clock of the light pacing and the widget saves (milliseconds).
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }

private:
    // What a completion needs from the plugin, reached through the life handle.
    typedef std::function<void(cQXHue& self, cZKEvent_OnPacket* reply)> tReply;
    // Sends a bridge request; false when it was not issued. `keyed` adds the application key.
    bool SendBridge(const cQXHue_Device& bridge, uint32 method, const char* path, const cZKString& body, bool keyed,
                    bool withContext, tReply reply);
    // The bridge row a reply's context names; 0 when the context is gone.
    uint32 ContextRow(cZKEvent_OnPacket* reply);
    void OnDiscoveryReply(cZKEvent_OnPacket* reply);
    void SendRead(qxhue::eHueRead read, cQXHue_Device& bridge);
    void OnSwitchReply(cZKEvent_OnPacket* reply);
    void ReadBridges();
    void SendAlert(const std::string& message);
    qxhue::cReadSinks Sinks();

    // Trust entries: one per bridge host, as the settings and the row say.
    void TrustBridge(const cQXHue_Device& bridge);
    void TrustAllBridges();
    void ForgetBridgeTrust(const cQXHue_Device& bridge);

    // Hands the waiting widget place and size to the widget's store: when a second has passed
    // since the last save, or at once with `force`.
    void SaveWidgetGeometry(bool force);
    void RegisterRoutes();
    void RegisterTokens();
    void WriteDefaults();
    cZKString Setting(const char* key) const;
    uint64 SettingNumber(const char* key, uint64 fallback, uint64 lo, uint64 hi) const;
    uint64 Now() const { return mClock(); }

    // Route bodies.
    Json::Value PluginData();
    // Applies the members of a checked settings post (what it leaves out keeps its value) and
    // saves; false, the settings as they were, when the save failed.
    bool UpdatePluginSetup(const Json::Value& posted);
    // These answer the request themselves: a refusal is a 400 naming the field.
    uint32 SaveBridge(cHttpTransaction* transaction);
    uint32 PairBridge(cHttpTransaction* transaction);
    uint32 SetGroup(cHttpTransaction* transaction);
    uint32 SetScene(cHttpTransaction* transaction);

    qxhue::cHueSteps mSteps;
    std::unique_ptr<qxhue::cHueLights> mLights;
    cQXDashboardWidget mWidget;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<Callback<cQXHue, cStreamInfo>> mOnStreamInfo;
    std::vector<cAssetKey> mTokenNames;
    std::set<std::string> mTrustedHosts;
    std::function<uint64()> mClock;
    uint32 mRepliesHandled = 0;
    Json::Value mPendingPlace, mPendingSize;
    bool mGeometrySaved = false;
    uint64 mGeometrySavedMs = 0;

    // What the completions hold instead of the plugin: Shutdown clears it.
    struct cLife {
        cQXHue* mPlugin;
    };
    std::shared_ptr<cLife> mLife;
};
