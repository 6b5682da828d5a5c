#pragma once
// The Smashcast chat reader ("qxsmashcast"): the streamer signs in through the browser (a request
// token exchanged for an access token), the plugin asks the API for its chat servers, opens a
// websocket to one of them, joins the channel and turns every chat line into a chat event for the
// other plugins. It never writes in the chat. A small state machine, stepped on every enabled
// tick, drives the connection; every Smashcast address is a setting.
#include <json/value.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qxdashboard_widget.h"
#include "qxoauth.h"
#include "qxrequests.h"
#include "qxsteps.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqwebsocket.h"
#include "zkeventhandler.h"
#include "zknetman.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQWebSocketD;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;

class cQXSmashcast : public cZKPlugin {
public:
    static constexpr const char* kId = "qxsmashcast";
    static constexpr const char* kUrlDataPlugin = "/plugin/qxsmashcast/data/plugin";
    static constexpr const char* kUrlConfigPlugin = "/plugin/qxsmashcast/config/plugin";
    static constexpr const char* kUrlDataAuth = "/plugin/qxsmashcast/data/auth";
    static constexpr const char* kUrlConfigAuth = "/plugin/qxsmashcast/config/auth";
    static constexpr const char* kUrlDataTest = "/plugin/qxsmashcast/data/test";
    static constexpr const char* kUrlToken = "/plugin/qxsmashcast/token";
    static constexpr const char* kUrlAuth = "/plugin/qxsmashcast/auth";
    static constexpr const char* kRedirectPath = "/authorize_smashcast.html";
    static constexpr const char* kDefaultApiUrl = "https://api.smashcast.tv";
    static constexpr const char* kIcon = "/plugin/qxsmashcast/icon-64.png";
    static constexpr const char* kStatusWidgetName = "qxsmashcast_status";
    static constexpr const char* kViewersWidgetName = "qxsmashcast_widget";
    // The application viewers of Smashcast's chatters carry this service and their login.
    static constexpr const char* kViewerService = "smashcast";

    // The program's shared state-machine codes, then the plugin's own.
    static constexpr uint32 kEventEnter = qxsteps::kEventEnter;
    static constexpr uint32 kEventNone = qxsteps::kEventNone;
    static constexpr uint32 kEventEnable = qxsteps::kEventEnable;
    static constexpr uint32 kEventDisable = qxsteps::kEventDisable;
    static constexpr uint32 kEventTokenReady = 1;
    static constexpr uint32 kEventServersReady = 2;
    static constexpr uint32 kEventConnected = 3;
    static constexpr uint32 kEventDisconnected = 4;
    static constexpr uint32 kEventLoggedIn = 5;
    // The server list could not be had (an error answer, no server in it).
    static constexpr uint32 kEventServersFailed = 6;

    static constexpr int32 kStateDisabled = 1;
    static constexpr int32 kStateConnecting = 6;
    static constexpr int32 kStateReady = 8;
    static constexpr int32 kStateInit = 11;

    // A lost or failed connection is tried again after kRetryFirst, doubling up to kRetryLast
    // (framework milliseconds); a successful join starts again at kRetryFirst.
    static constexpr uint64 kRetryFirst = 5000;
    static constexpr uint64 kRetryLast = 32000;
    // The longest texts the login page takes (bytes), as its definition shows them. Token and
    // secret together stay within the 767 bytes whose sign-in hash fits one 1024-character line.
    static constexpr int64 kNameBytes = 128;
    static constexpr int64 kClientIdBytes = 256;
    static constexpr int64 kClientSecretBytes = 256;

    cQXSmashcast();
    ~cQXSmashcast() override;

    // cIPlugin.
    bool Init(uint32 flags) override;
    bool Shutdown() override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // The state machine.
    uint32 GetEvent() const { return mEvent; }
    uint32 GetNextEvent() const { return mNextEvent; }
    // Stores the event the next step handles; a later one replaces one not handled yet.
    void SetNextEvent(uint32 event) { mNextEvent = event; }
    int32 GetState() const { return mState; }
    int32 GetPreviousState() const { return mPreviousState; }
    void ChangeState(int32 state);
    // The pending event becomes the current one; the slot is emptied.
    void AdvanceEvent() {
        mEvent = mNextEvent;
        mNextEvent = kEventNone;
    }
    // Hands the current event to the current state's handler, then makes the pending one current.
    void StepStateMachine();
    bool HasAccessToken();
    // When the next connection attempt may start (0: at once) and the pause after the next failure.
    uint64 GetRetryAt() const { return mRetryAt; }
    uint64 GetRetryDelay() const { return mRetryDelay; }

    // Test seams: the framework clock (milliseconds) and the order the server list is put in.
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }
    void SetShuffle(std::function<void(std::vector<std::string>&)> shuffle) { mShuffle = std::move(shuffle); }

    // Sign-in.
    // api_url + "/oauth/login" with the app token, a fresh state value (remembered) and force_auth.
    cZKString BuildAuthorizeUrl();
    bool TakeOAuthState(const cZKString& state) { return mOAuthStates.Take(state, Now()); }
    // The exchange's body: app token, grant type, "hash" (Base64 of client id and secret, one
    // line) and the request token.
    std::string ExchangeBody(const cZKString& requestToken);
    // Sends the exchange; false when nothing was sent (an empty request token sends nothing).
    bool OAuthExchange(const cZKString& requestToken);
    void OAuthBearerToken(int32 status, const std::string& body);
    // "pending" while an exchange is out, "signed in" with a token, else why the last one failed.
    cZKString GetAuthStatus();

    // Chat.
    void API_GetChatServers();
    void API_GetBroadcastInfo(int32 status, const std::string& body);
    bool SelectEndpoint();
    void OpenGateway();
    void JoinChannel();
    void CloseGateway();
    cZKString UserAgent() const;
    const std::vector<std::string>& GetServers() const { return mServers; }
    bool HasSocket() const { return mSocket.Get() != nullptr; }
    void OnWSConnect(const cZKEvent_OnConnection& event);
    void OnWSDisconnect(const cZKEvent_OnConnection& event);
    void OnWSPacket(const cZKEvent_OnPacket& event);
    // One server message as text: the same as a packet of the chat socket.
    void OnChatMessage(const Json::Value& message);
    // The application viewer of a Smashcast login: found, else made; 0 when none could be.
    uint32 ChatViewer(const std::string& name);
    uint32 Outstanding() const { return mRequests.Outstanding(); }

    // Routes.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    // Apply the members of a checked post (what it leaves out keeps its value) and save; false,
    // the settings as they were, when the save failed.
    bool UpdatePluginSetup(const Json::Value& posted);
    bool UpdateAuthSetup(const Json::Value& posted);

    // Widgets.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    bool HasClients() const { return mViewersWidget.HasClients(); }

private:
    uint64 Now() const { return mClock(); }
    cZKString Setting(const char* key);
    void SaveConfig();
    void RegisterRoutes();
    // The next attempt waits; the pause doubles.
    void ScheduleRetry(const char* why);
    void SendStatusWidget();
    void SendViewersData();
    // A settings post read and checked by `rules`, then applied: the refusal naming the field,
    // the refusal of a failed save, or "Successful".
    uint32 AnswerConfig(cHttpTransaction* transaction, std::initializer_list<qxweb::cFieldRule> rules,
                        bool (cQXSmashcast::*apply)(const Json::Value&));

    int32 mState = kStateDisabled;
    int32 mPreviousState = kStateDisabled;
    uint32 mEvent = kEventEnter;
    uint32 mNextEvent = kEventNone;
    uint64 mRetryAt = 0;
    uint64 mRetryDelay = kRetryFirst;

    std::vector<std::string> mServers;
    tAutoRefCount<cIVQWebSocket> mSocket;
    tAutoRefCount<cIZKConnection> mSocketConnection;

    cQXDashboardWidget mStatusWidget;
    cQXDashboardWidget mViewersWidget;

    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    cQXRequests mRequests;
    bool mRoutesRegistered = false;

    qxoauth::cStateKeeper mOAuthStates;
    cZKString mAuthStatus;

    // What callbacks that can outlive the plugin's active time hold instead of the plugin:
    // Shutdown clears it, so a socket event that arrives later does nothing.
    struct cLife {
        cQXSmashcast* mPlugin;
    };
    std::shared_ptr<cLife> mLife;

    std::function<uint64()> mClock;
    std::function<void(std::vector<std::string>&)> mShuffle;
};
