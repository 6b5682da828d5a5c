#pragma once
// The OBS Studio remote control ("qxobs"): a websocket to OBS's own server (obs-websocket,
// protocol version 5), identified with the password the streamer set in OBS, through which the
// plugin asks for OBS's version, stream state, scenes and transitions, starts and stops streaming
// and recording and switches scenes. OBS's stream, recording and scene changes are mirrored into
// the settings and told to the rest of the bot as events (stream live or ended, scene left and
// entered). The settings page, the status widget "qxobs_status" and the script tokens
// qxobs_uptime, qxobs_status, qxobs_control and qxobs_updateitem use it.
//
// Everything runs on the main thread: the tick, the routes, the websocket's hooks.
#include <json/reader.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "qxdashboard_widget.h"
#include "vqhttptransaction.h"
#include "vqwebsocket.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetevents.h"
#include "zkplugin.h"

class cQXOBS : public cZKPlugin {
public:
    // What a request operation is asked to do: send the request, handle its successful reply, or
    // hear that OBS refused it.
    enum eType : uint32 { kSend = 0, kReply = 1, kFailed = 2 };
    enum eState : int32 { kStateIdle = 0, kStateWaitConnect = 1, kStateConnecting = 2, kStateIdentified = 3 };
    // OBS closes the socket with this code when the Identify's authentication is wrong.
    static constexpr uint16 kCloseAuthenticationFailed = 4009;
    // The password's first value until the streamer sets the one OBS shows.
    static constexpr const char* kDefaultPassword = "Tq7mWp2Lr9XcKd5B";

    typedef std::function<void(eType, const Json::Value&)> tRequestHandler;
    typedef std::function<void(const Json::Value&)> tEventHandler;

    cQXOBS();
    ~cQXOBS() override;

    // Needs the network manager, the database, the websocket server and the event handler (false
    // without one): loads the settings (first values at the first start), adds the routes, the
    // dashboard handlers and the tokens; an enabled plugin makes its first attempt 30 s later.
    bool Init(uint32 number) override;
    // Removes the tokens, routes and dashboard handlers and closes the socket; nothing of the
    // plugin runs after it.
    bool Shutdown() override;
    // The connection step while enabled, then the widget's status when it is due.
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    cZKString GetId() override { return cZKString("qxobs"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // --- The connection ------------------------------------------------------------------------
    // Opens the websocket to "obshost":"obsport" (a held one is closed first); state idle when
    // either is missing.
    void Connect();
    // Closes the held socket (its hooks stay silent) and forgets the requests in flight.
    void Disconnect();
    // Answers OBS's Hello: Identify with the authentication OBS asked for, from "obsWSPassword".
    void Identify(int rpcVersion, const Json::Value& authentication);
    // One text frame on the held socket; dropped without one.
    void SendJson(const Json::Value& message);
    void OnWSConnect(const cZKEvent_OnConnection& event);
    void OnWSDisconnect(const cZKEvent_OnConnection& event);
    void OnWSError(const cZKEvent_OnConnection& event);
    void OnWSMessage(const cZKEvent_OnPacket& event);
    // A received message's text, as OnWSMessage hands it on.
    void HandleMessage(const char* text, size_t length);
    // base64(sha256(base64(sha256(password + salt)) + challenge)), as obs-websocket 5 checks it.
    static std::string Authentication(const std::string& password, const std::string& salt,
                                      const std::string& challenge);

    // --- Requests (kSend sends, kReply handles OBS's "responseData") --------------------------------
    void API_GetVersion(eType type, const Json::Value& data);
    void API_GetStreamingStatus(eType type, const Json::Value& data);
    void API_StartStreaming(eType type, const Json::Value& data);
    void API_StopStreaming(eType type, const Json::Value& data);
    void API_StartRecording(eType type, const Json::Value& data);
    void API_StopRecording(eType type, const Json::Value& data);
    void API_GetCurrentScene(eType type, const Json::Value& data);
    void API_GetSceneList(eType type, const Json::Value& data);
    // {"scene": name[, "announce": true]}: with "announce", the chat hears of the switch once OBS
    // carried it out.
    void API_SetCurrentScene(eType type, const Json::Value& data);
    void API_GetTransitionList(eType type, const Json::Value& data);
    void API_GetCurrentTransition(eType type, const Json::Value& data);
    void API_SetCurrentTransition(eType type, const Json::Value& data);

    // --- OBS's state, mirrored ----------------------------------------------------------------------
    void OnStreamOnline();
    void OnStreamOffline();
    void OnRecordOnline();
    void OnRecordOffline();

    // --- Web, dashboard and tokens --------------------------------------------------------------
    uint32 OnHttp(cHttpTransaction* transaction);
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    cZKString OnTokenUptime(const cZKString& name, cIConfig* params);
    cZKString OnTokenStatus(const cZKString& name, cIConfig* params);
    cZKString OnTokenControl(const cZKString& name, cIConfig* params);
    cZKString OnTokenUpdateItem(const cZKString& name, cIConfig* params);

    // What tests look at.
    int32 GetState() const { return mState; }
    bool HasComms() const { return mComms; }
    bool HasSocket() const { return mWebSocket.Get() != nullptr; }
    size_t GetRequestsInFlight() const { return mRequests.size(); }
    size_t GetEventHandlerCount() const { return mEvents.size(); }
    const Json::Value& GetSceneOptions() const { return mSceneOptions; }
    const Json::Value& GetTransitionOptions() const { return mTransitionOptions; }
    const cZKString& GetCurrentScene() const { return mCurrentScene; }
    const cQXDashboardWidget& GetWidget() const { return mWidget; }
    uint64 GetNextAttempt() const { return mNextAttempt; }
    uint32 GetFailedAttempts() const { return mFailedAttempts; }
    // What the streamer must act on, in words (the page and the status widget show it); empty
    // while there is nothing to do.
    cZKString ConnectionStatus() const;

private:
    struct cLife {
        cQXOBS* mPlugin;
    };

    uint64 Now() const;
    void Step(uint64 now);
    void IdentifiedWork();
    // A request: its id ("%lu", or "%du" when `sceneForm`), the handler's entry, the op 6 message.
    bool SendRequest(const char* requestType, bool sceneForm, void (cQXOBS::*operation)(eType, const Json::Value&),
                     const Json::Value& requestData = Json::Value());
    // The same with a handler of its own (kFailed gets OBS's "requestStatus").
    bool SendRequest(const char* requestType, bool sceneForm, tRequestHandler handler,
                     const Json::Value& requestData = Json::Value());
    void OnRequestResponse(const Json::Value& d);
    void OnEvent(const Json::Value& d);
    void OnSceneChanged(const Json::Value& data);
    void PostStreamInfo(uint32 state);
    void PostScene(uint32 status, const cZKString& scene);
    void SetStreamInfoFlag(bool on);
    // The socket is gone: state back to waiting, requests forgotten.
    void ConnectionEnded();
    // An attempt that did not reach OBS: the next one 30 s after its start the first time, 60 s
    // after it from then on; `unreachable` when OBS did not answer at all (one line says so).
    void AttemptFailed(uint64 now, bool unreachable);
    // "host:port" of the settings, for the log.
    cZKString Address();
    // The chat line of a scene switch OBS carried out.
    void SayScene(const cZKString& scene);
    void RegisterTokens();
    Json::Value PluginSetup();
    Json::Value UpdateConfig(cHttpTransaction* transaction);
    void SendWidgetStatus();
    bool Setting(const char* key);
    cZKString Text(const char* key);

    // Connection: the first attempt 30 s after the start or a failure that followed a connection,
    // then one every 60 s while OBS cannot be reached; a dropped connection is tried at once.
    // The settings "obsRetryMs" and "obsLaterRetryMs" (on no page) replace the two periods.
    int32 mState = kStateWaitConnect;
    uint64 mRetryPeriod = 30000;
    uint64 mLaterRetryPeriod = 60000;
    uint64 mNextAttempt = 0;
    uint64 mAttemptStart = 0;
    // Attempts in a row that did not reach OBS; 0 once identified.
    uint32 mFailedAttempts = 0;
    // "OBS cannot be reached" was logged; the next identification says it is reached again.
    bool mUnreachableLogged = false;
    std::map<cZKString, tRequestHandler> mRequests;
    std::map<cZKString, tEventHandler> mEvents;
    tAutoRefCount<cIVQWebSocket> mWebSocket;
    // Sockets let go of inside one of their own hooks, released at the next tick.
    std::vector<tAutoRefCount<cIVQWebSocket>> mRetired;
    bool mComms = false;
    uint32 mRequestCounter = 0;
    // OBS refused the password: no attempt until the page sets another password or address, or
    // the plugin is switched off and on.
    bool mPasswordRefused = false;
    std::unique_ptr<Json::CharReader> mReader;

    // Requests.
    uint64 mStreamPollPeriod = 60000;
    uint64 mNextStreamPoll = 0;
    bool mListsPending = false;
    Json::Value mSceneOptions;
    Json::Value mTransitionOptions;
    cZKString mCurrentScene;
    cZKString mPreviousScene;

    // Plugin.
    cQXDashboardWidget mWidget;
    uint64 mWidgetPeriod = 10000;
    uint64 mNextWidget = 0;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    std::vector<cAssetKey> mTokenKeys;
    cZKString mRoutePluginData, mRouteTest, mRouteScenes, mRouteTransitions, mRoutePluginConfig;
    // What the socket's hooks reach: this plugin from its construction until Shutdown.
    std::shared_ptr<cLife> mLife;
};
