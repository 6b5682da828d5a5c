#pragma once
// The DLive connector plugin "qxdlive": its settings, the OAuth sign-in of the streamer's DLive
// application (authorization redirect, code exchange, refresh before the token runs out), five
// script tokens, the chat and status events it follows, the setup pages and two dashboard
// widgets. It reads no DLive chat and says nothing there: the token requests are all it sends to
// DLive. Every DLive address is a setting.
#include <json/json.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "dliveviewer_model.h"
#include "qxdashboard_widget.h"
#include "qxevents.h"
#include "qxoauth.h"
#include "qxweb.h"
#include "tcallback.h"
#include "zkeventhandler.h"
#include "zkiconfig.h"
#include "zknetman.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cZKEvent_OnConnection;

class cQXDLive : public cZKPlugin {
public:
    static constexpr const char* kId = "qxdlive";
    static constexpr const char* kRouteDataPlugin = "/plugin/qxdlive/data/plugin";
    static constexpr const char* kRouteConfigPlugin = "/plugin/qxdlive/config/plugin";
    static constexpr const char* kRouteDataAuth = "/plugin/qxdlive/data/auth";
    static constexpr const char* kRouteConfigAuth = "/plugin/qxdlive/config/auth";
    static constexpr const char* kRouteToken = "/plugin/qxdlive/token";
    static constexpr const char* kRouteAuth = "/plugin/qxdlive/auth";
    static constexpr const char* kRouteGameType = "/plugin/qxdlive/options/gametype";
    static constexpr const char* kRouteAudience = "/plugin/qxdlive/options/audience";
    static constexpr const char* kRedirectPath = "/plugin/qxdlive/authenticate.html";
    static constexpr const char* kStatusWidgetName = "qxdlive_status";
    static constexpr const char* kPlotWidgetName = "qxdlive_plot";
    // The status widget is updated at most this often (framework milliseconds).
    static constexpr uint64 kStatusWidgetInterval = 10000;
    // A token refresh without an answer after this long counts as failed; a failed one is tried
    // again after kRefreshRetryFirst, doubling up to kRefreshRetryLast (milliseconds).
    static constexpr uint64 kRefreshAnswerWait = 60000;
    static constexpr uint64 kRefreshRetryFirst = 60000;
    static constexpr uint64 kRefreshRetryLast = 3600000;
    // The longest texts the connection page takes (bytes), as its definition shows them.
    static constexpr int64 kChannelBytes = 128;
    static constexpr int64 kClientIdBytes = 128;
    static constexpr int64 kClientSecretBytes = 256;
    static constexpr int64 kOptionBytes = 64;

    // One first-run setting: key, kind ('b' bool, 's' text, 'u' unsigned 32, 'U' unsigned 64)
    // and the text form of the value.
    struct cSetting {
        const char* mKey;
        char mKind;
        const char* mValue;
    };
    // The settings a first start writes, in the order it writes them.
    static const std::vector<cSetting>& FirstRunSettings();

    cQXDLive();
    ~cQXDLive() override;

    // cIPlugin.
    bool Init(uint32 flags) override;
    bool Shutdown() override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString(kId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Test seams: the framework clock in milliseconds and the wall clock in seconds since 1970.
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }
    void SetWallClock(std::function<uint64()> clock) { mWallClock = std::move(clock); }

    // Sign-in.
    // The authorization address with a fresh state value, which is remembered.
    cZKString BuildAuthorizeUrl();
    bool TakeOAuthState(const cZKString& state) { return mOAuthStates.Take(state, Now()); }
    // Sends the code exchange; false when it could not be sent.
    bool OAuthExchangeCode(const cZKString& code);
    // Sends the refresh when the token is due and no refresh is out or waiting for its retry.
    void OAuthRefreshIfDue();
    // "pending" while a code is exchanged, "signed in", or why the last sign-in failed or ended;
    // before any, "signed in" with a token and empty without.
    cZKString GetAuthStatus();
    // The wall-clock second from which the token is refreshed: the stored expiry, or kNever
    // without a refresh token. Worked out again only after the settings changed, so that a tick
    // compares one number and reads no setting.
    uint64 GetRefreshDueAt();
    static constexpr uint64 kNever = ~0ull;
    bool IsRefreshOut() const { return mRefreshOut; }
    uint64 GetRefreshRetryAt() const { return mRefreshRetryAt; }

    // Script tokens.
    cZKString TokenStatus(const cZKString& arguments, cIConfig* params);
    cZKString TokenTitle(const cZKString& arguments, cIConfig* params);
    cZKString TokenPlaying(const cZKString& arguments, cIConfig* params);
    cZKString TokenFollowage(const cZKString& arguments, cIConfig* params);
    void SetPlaying(const cZKString&) {}

    // Events.
    // Whether the chat-event subscription takes a line (the connectors' one rule, while on).
    bool TakesChatLine(const cChannelMsg& msg);
    uint32 OnUserCreate(cUserCreate* event);
    uint32 OnChannelMsg(cChannelMsg* event);
    uint32 OnChannelModeration(cChannelModeration* event);
    uint32 OnChannelStatus(cChannelStatus* event);

    // Routes.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpOptions(cHttpTransaction* transaction);
    // Apply the members of a checked post (what it leaves out keeps its value) and save; false,
    // the settings as they were, when the save failed.
    bool UpdatePluginSetup(const Json::Value& posted);
    bool UpdateConnectionSetup(const Json::Value& posted);

    // Widgets.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnWSMsg(const Json::Value& message);
    void UpdateStatusWidget(uint64 now);
    void SendViewersData(int32 x, int32 y);
    bool HasClients() const { return mViewersWidget.HasClients(); }

private:
    uint64 Now() const { return mClock(); }
    cZKString Setting(const char* key);
    void SaveConfig();
    void WriteFirstRunSettings();
    void RegisterRoutes();
    void Subscribe();
    void RegisterTokens();
    void RegisterChannelToken();

    // Token requests: the answer reaches `done` unless Shutdown ran first.
    typedef std::function<void(cQXDLive& self, int32 status, const std::string& body)> tTokenAnswer;
    bool SendTokenRequest(const cZKString& body, tTokenAnswer done);
    void OnCodeExchangeAnswer(int32 status, const std::string& body);
    void OnRefreshAnswer(int32 status, const std::string& body);
    void RefreshFailed(const char* why);

    // A settings post read and checked by `rules`, then applied: the refusal naming the field,
    // the refusal of a failed save, or "Successful".
    uint32 AnswerConfig(cHttpTransaction* transaction, const char* title,
                        std::initializer_list<qxweb::cFieldRule> rules, bool (cQXDLive::*apply)(const Json::Value&));

    cQXDashboardWidget mStatusWidget;
    cQXDashboardWidget mViewersWidget;
    uint64 mNextStatusWidget = 0;

    tAutoRefCount<CallbackBase> mOnUserCreate, mOnChannelMsg, mOnChannelModeration, mOnChannelStatus;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQScript> mScript;
    bool mRoutesRegistered = false;
    bool mTokensRegistered = false;
    bool mFeedRegistered = false;

    qxoauth::cStateKeeper mOAuthStates;
    cZKString mAuthStatus;
    bool mRefreshOut = false;
    uint64 mRefreshSentAt = 0;
    // GetRefreshDueAt's value and the settings' change stamp it was worked out under (0: none).
    uint64 mRefreshDueAt = kNever;
    uint64 mRefreshDueStamp = 0;
    uint64 mRefreshRetryAt = 0;
    uint64 mRefreshRetryDelay = kRefreshRetryFirst;
    // Counts refreshes: an answer of an earlier one (given up on) is ignored.
    uint64 mRefreshNumber = 0;

    // What callbacks that can outlive the plugin's active time hold instead of the plugin:
    // Shutdown clears it, so an answer that arrives later does nothing.
    struct cLife {
        cQXDLive* mPlugin;
    };
    std::shared_ptr<cLife> mLife;

    std::function<uint64()> mClock;
    std::function<uint64()> mWallClock;
};
