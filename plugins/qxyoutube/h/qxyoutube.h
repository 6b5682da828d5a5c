#pragma once
// The YouTube connector plugin "qxyoutube": its settings, the tick-driven state machine that
// follows the channel (disabled, offline, waiting for an OAuth token, connecting, live), the
// daily request budget, Google sign-in (authorization redirect, code exchange, token refresh,
// the bearer header of every Data API request), the setup pages and the dashboard widgets.
// The broadcast, live-chat, subscriber and calendar requests plug into the places named below.
#include <json/json.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "qxconnector_link.h"
#include "qxdataquery.h"
#include "qxevents.h"
#include "qxoauth.h"
#include "qxplugin_services.h"
#include "qxweb.h"
#include "tcallback.h"
#include "youtubeviewer_model.h"
#include "zkeventhandler.h"
#include "zkiconfig.h"
#include "zknetman.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;

class cQXYoutube : public cZKPlugin {
public:
    enum eState : int32 {
        kStateDisabled = 1,
        kStateOffline = 3,
        kStateOAuth = 4,
        kStateConnect = 5,
        kStateLive = 8,
    };
    enum eMessage : uint32 {
        kMsgVideoDetail = 0,
        kMsgLive = 1,
        kMsgOffline = 2,
        kMsgDisable = 185680358u,
        kMsgEnable = 2783207225u,
        kMsgUpdate = 2806841168u,
        kMsgEnter = 2806851974u,
    };
    static constexpr uint64 kNever = ~0ull;
    // Routes and names.
    static constexpr const char* kRouteDataPlugin = "/plugin/qxyoutube/data/plugin";
    static constexpr const char* kRouteDataAuth = "/plugin/qxyoutube/data/auth";
    static constexpr const char* kRouteDataStream = "/plugin/qxyoutube/data/stream";
    static constexpr const char* kRouteConfigPlugin = "/plugin/qxyoutube/config/plugin";
    static constexpr const char* kRouteConfigAuth = "/plugin/qxyoutube/config/auth";
    static constexpr const char* kRouteConfigStream = "/plugin/qxyoutube/config/stream";
    static constexpr const char* kRouteToken = "/plugin/qxyoutube/token";
    static constexpr const char* kRouteAuth = "/plugin/qxyoutube/auth";
    static constexpr const char* kStatusWidgetName = "qxyoutube_status";
    static constexpr const char* kPlotWidgetName = "qxyoutube_plot";
    static constexpr const char* kChannelPageBase = "https://www.youtube.com/channel/";
    // Google's Calendar API: the calendar list is not a YouTube path, so it has its own base.
    static constexpr const char* kCalendarApiDefault = "https://www.googleapis.com/calendar/v3";
    // How long an authorization request's state value is accepted (framework milliseconds).
    static constexpr uint64 kOAuthStateLifetime = qxoauth::cStateKeeper::kLifetimeMs;
    // How many unused authorization requests are remembered at most.
    static constexpr size_t kOAuthStatesKept = qxoauth::cStateKeeper::kKept;

    // One first-run setting: key, kind ('b' bool, 's' text, 't' the current time in seconds)
    // and the text form of the value.
    struct cSetting {
        const char* mKey;
        char mKind;
        const char* mValue;
    };
    // The settings a first start writes, in the order it writes them.
    static const std::vector<cSetting>& FirstRunSettings();

    cQXYoutube();
    ~cQXYoutube() override;

    // cIPlugin.
    bool Init(uint32 flags) override;
    bool Shutdown() override;
    int32 GetWidgetStatus(Json::Value& widgets) override { return GetStatusJson(widgets); }
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override { return GetStatsJson(out); }
    cZKString GetId() override { return cZKString("qxyoutube"); }
    cZKString GetType() override { return cZKString("builtin"); }

    int32 GetStatusJson(Json::Value& widgets);
    int32 GetStatsJson(Json::Value& out);

    // State machine.
    void SetState(int32 state);
    uint32 GetMessage() const { return mMessage; }
    void SetMessage(uint32 message) { mPendingMessage = message; }
    void AdvanceMessage();
    void RunStateMachine(uint64 now);
    void CheckTokenExpiry(uint64 now);
    void ResetDailyBudget(uint64 nowSeconds);
    int32 GetState() const { return mState; }
    int32 GetPrevState() const { return mPrevState; }
    int32 GetBroadcastState() const { return mBroadcastState; }
    uint32 GetRequestsLeft() const { return mRequestsLeft; }
    uint64 GetBudgetResetTime() const { return mBudgetResetTime; }
    uint64 GetTokenRefreshDue() const { return mTokenRefreshDue; }
    uint64 GetOAuthDeadline() const { return mOAuthDeadline; }
    uint64 GetNextBroadcastPoll() const { return mNextBroadcastPoll; }
    bool IsRefreshInFlight() const { return mRefreshInFlight; }
    // True after Google refused the token and its refresh: only a new sign-in goes on.
    bool IsSignInNeeded() const { return mSignInNeeded; }

    // The connection as the streamer reads it: "off", "connecting", "connected" (a live
    // broadcast's chat is read), "nobroadcast" (working, but no live broadcast or its chat has
    // ended), "chatrefused" (YouTube refuses the live broadcast's chat, the words say why),
    // "reconnecting", "signin" or "quota", and the words shown for it. Neither holds a token.
    cZKString GetConnectionState();
    cZKString GetConnectionStatus();
    // Google gives a project's daily quota back at midnight Pacific time (US rules, daylight
    // time included): the first such midnight after `wallSeconds` (seconds since 1970, UTC).
    static uint64 NextPacificMidnight(uint64 wallSeconds);
    // How long after that midnight the quota is asked again, and how soon again when Google
    // still refuses within the hour after it.
    static constexpr uint64 kQuotaRetryAfterMidnight = 60;
    static constexpr uint64 kQuotaLateWindow = 3600;
    static constexpr uint64 kQuotaLateRetry = 300;
    // Shortest and longest wait before a failed token refresh is tried again.
    static constexpr uint64 kRefreshRetryFirst = 5000;
    static constexpr uint64 kRefreshRetryMost = 60000;

    // Test seams: the framework clock in milliseconds and the wall clock in seconds since 1970.
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }
    void SetWallClock(std::function<uint64()> clock) { mWallClock = std::move(clock); }

    // Broadcast, chat and subscriber state.
    bool IsChatActive() const { return mChatActive; }
    uint64 GetNextChatPoll() const { return mNextChatPoll; }
    bool IsChatPollInFlight() const { return mChatPollInFlight; }
    uint64 GetChatPollInterval() const { return mChatPollInterval; }
    int32 GetConcurrentViewers() const { return mConcurrentViewers; }
    const std::list<cZKString>& GetSentMessageIds() const { return mSentMessageIds; }
    const Json::Value& GetCalendars() const { return mCalendars; }
    uint64 GetNextSubscriberPoll() const { return mNextSubscriberPoll; }

    // Writes a text into the live chat (`chat`; empty: the "livechatid" setting's) in pieces of at
    // most kChatPieceBytes bytes.
    void API_SendLiveChat(const cZKString& text, const cZKString& chat = cZKString());
    void API_SetStreamInfo();
    static constexpr size_t kChatPieceBytes = 200;
    // Consecutive pieces of at most `limit` bytes, each cut at a UTF-8 character boundary.
    static std::vector<cZKString> CutPieces(const cZKString& text, size_t limit);
    // Link attempts allowed per YouTube channel in the window.
    static constexpr uint32 kLinkAttempts = 5;
    static constexpr uint64 kLinkWindowMs = 600000;
    // The chat poll never runs more often than this, whatever a page asks.
    static constexpr uint64 kMinChatPollInterval = 1000;

    // Viewers: a YouTube user seen for the first time (known by channel id only). The new
    // application viewer's id; 0 when the channel id is known or empty, or nothing was saved.
    uint32 AddViewer(const cZKString& channelId, const cZKString& displayName, bool verified, uint32 roles,
                   const cZKSystemTime& subscribedAt);

    // Event handlers.
    uint32 OnUserCreate(cUserCreate* event);
    uint32 OnChannelMsg(cChannelMsg* event);
    // Whether a reply to a line of the live chat `chat` may still be written there.
    bool ChatTakesReplies(const cZKString& chat);
    uint32 OnChannelModeration(cChannelModeration* event);
    uint32 OnChannelStatus(cChannelStatus* event);
    uint32 OnDataQuery(cDataQuery* event);

    // Google sign-in.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    // Sends the code exchange; false when it could not be sent.
    bool kAquireAppAuth(const cZKString& code);
    // How the last sign-in ended: "pending" while the code is exchanged, "signed in", or why it
    // failed ("failed: ...") or ended ("signed out: ..."); before any, "signed in" with a token
    // and empty without.
    cZKString GetAuthStatus();
    void OAuthGetRefreshToken();
    bool AddBearerHeader(uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                         const cZKString& body);
    // The authorization address with a fresh state value, which is remembered.
    cZKString BuildAuthorizeUrl();
    // True once for a remembered, unexpired state value (constant-time comparison).
    bool TakeOAuthState(const cZKString& state);
    const cIZKNetMan::tCustomiser& GetRequestCustomiser() const { return mRequestCustomiser; }

    // Setup pages: each takes the posted form (the stored settings with the posted members over
    // them) and answers whether the settings were saved.
    bool ApplyPluginSetup(cIConfig& posted);
    bool ApplyConnectionSetup(cIConfig& posted);
    bool ApplyChannelSetup(cIConfig& posted);
    bool SelectCalendar();
    // The calendar list (filled by the calendar poll).
    void SetCalendars(const Json::Value& calendars) { mCalendars = calendars; }

    // Widgets.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnWidgetControl(const Json::Value& message);
    bool HasWidgetClients() const { return mWidgetClients > 0; }
    int32 GetWidgetClients() const { return mWidgetClients; }
    void AddStatusWidget();
    void RemoveStatusWidget();
    void UpdateStatusWidget(uint64 now);
    void AddViewersWidget();
    void RemoveViewersWidget();
    void SendPlotData(int32 x, int32 y);

private:
    // The name of the websocket protocol the widgets and the dashboard speak.
    static cZKString ProtocolName();
    // A completion of a Data API request: runs on the main thread, only while the plugin is up.
    typedef std::function<void(cQXYoutube& self, cZKEvent_OnPacket* answer)> tAnswer;
    // The request form every Data API call shares: the bearer header through the request
    // customiser, the query after '?', a JSON body for POST. False when nothing was sent.
    bool SendApi(uint32 method, const cZKString& url, const cZKString& query, const Json::Value* body,
                 tAnswer answer, tAutoRefCount<cIObject> context = tAutoRefCount<cIObject>());
    cZKString ApiUrl(const char* path);
    // The JSON of a 200 answer; any other status is written to the debug log under `call`.
    static bool AnswerJson(cZKEvent_OnPacket* answer, const char* call, Json::Value& json);

    // Broadcast status.
    void UpdateBroadcastInfo(uint64 now);
    void OnBroadcastAnswer(uint64 requestTime, cZKEvent_OnPacket* answer);
    void ApplyBroadcast(const Json::Value& page);
    // What every Data API answer says about the connection: a 200 proves the token, a 401 asks
    // for one refresh (`generation` is the token the request went out with), a 403
    // "quotaExceeded" is the quota used up. True for the quota answer.
    bool NoteApiAnswer(uint32 generation, cZKEvent_OnPacket* answer);
    // Google's error answer names its reasons in error.errors[].reason.
    static bool HasErrorReason(const Json::Value& body, const char* reason);
    // True while the polls wait for the quota to come back.
    bool QuotaWait(uint64 now) const;
    void OnTokenRefused(uint32 generation);
    // The streamer must sign in again: polling stops until a new sign-in.
    void NeedSignIn(const char* why);
    // Polling goes on with a new token, whatever the state.
    void ResumeWithToken();
    // A token refresh that failed for a passing reason: tried again later.
    void RefreshFailed(const char* why);
    void RetryRefresh(uint64 now);
    void GetVideoDetail();
    void OnVideoDetailAnswer(cZKEvent_OnPacket* answer);

    // Live chat.
    void UpdateLiveChat();
    void OnLiveChatAnswer(const cZKString& chat, cZKEvent_OnPacket* answer);
    void HandleChatPage(const Json::Value& page, const cZKString& chat);
    // Logs, once until a page is read again, why a live chat page could not be read.
    void NoteUnreadableChatPage(const char* why, ...) ZK_PRINTF(2, 3);
    // A viewer's line of the live chat `chat`.
    void HandleTextMessage(const Json::Value& item, const cZKString& chat);
    // YouTube ended the chat (its end event, or a poll refused as "liveChatEnded").
    void ChatEnded(const cZKString& chat);
    // The reason of a chat poll's refusal the streamer can act on ("liveChatDisabled",
    // "forbidden", "liveChatNotFound"), else nullptr; and the page's words for it.
    static const char* ChatRefusalOf(const Json::Value& error);
    static const char* ChatRefusalWords(const cZKString& reason);
    // The author's application viewer id, made when the author or the linked viewer is new.
    uint32 ChatAuthor(const Json::Value& author, cYoutubeViewer& row);
    void OnLinkCommand(cYoutubeViewer& row, const cZKString& token);
    void OnSendAnswer(cZKEvent_OnPacket* answer);
    // In the live chat `chat` (empty: the "livechatid" setting's).
    void API_LiveChatBans(cYoutubeViewer& viewer, int32 seconds, const cZKString& chat = cZKString());
    void OnBanAnswer(cZKEvent_OnPacket* answer);

    // Subscribers and calendars.
    void API_GetSubscriberList(uint64 now);
    void OnSubscriberAnswer(cZKEvent_OnPacket* answer);
    void RecordSubscriber(const Json::Value& item);
    void API_GetCalendarList(uint64 now);
    void OnCalendarAnswer(cZKEvent_OnPacket* answer);
    void OnStreamInfoAnswer(cZKEvent_OnPacket* answer);

    // Data queries.
    void OnDataQueryAnswer(const char* queryId, cZKEvent_OnPacket* answer);
    void AnswerQuery(cDataQuery* reply, const Json::Value& json);

    // A fresh application viewer for a YouTube row (new, or whose linked viewer is gone); the
    // row is linked to it and saved. 0 when either could not be saved (nothing is left over).
    uint32 LinkNewApplicationViewer(cYoutubeViewer& row, const cZKString& displayName, uint32 roles);

    void StateCommon(uint32 message, uint64 now);
    bool StatePolling(uint32 message, uint64 now);
    void StateOffline(uint32 message, uint64 now);
    void StateOAuth(uint32 message, uint64 now);
    void StateConnect(uint32 message, uint64 now);
    void StateLive(uint32 message, uint64 now);

    void WriteFirstRunSettings();
    void RegisterRoutes();
    void Subscribe();
    void RegisterWebSocket();
    void RegisterTokens();
    void RegisterChannelToken();
    // Sends a form to the token endpoint; the answer reaches `done` unless Shutdown ran first.
    bool SendTokenRequest(const cZKString& body, void (cQXYoutube::*done)(int32 status, const std::string& body));
    void OnCodeExchangeAnswer(int32 status, const std::string& body);
    void OnRefreshAnswer(int32 status, const std::string& body);
    // Reads a setup post against its fields' rules and `check` (a text naming the field that
    // breaks it, "" when none does; a refusal names the field, and nothing changes) and applies
    // it; a save that failed is answered "Failed".
    uint32 AnswerConfig(cHttpTransaction* transaction, const char* title, std::initializer_list<qxweb::cFieldRule> rules,
                        bool (cQXYoutube::*apply)(cIConfig&),
                        const std::function<std::string(const Json::Value&)>& check = {});
    uint32 AnswerToken(cHttpTransaction* transaction);
    cZKString LocalAddress(const char* path);
    uint64 Now() const { return mClock(); }
    // False when the settings were not saved.
    bool SaveConfig();
    cZKString Setting(const char* key);

    cIZKNetMan::tCustomiser mRequestCustomiser;
    int32 mState = kStateOffline;
    int32 mPrevState = kStateOffline;
    uint32 mMessage = kMsgEnter;
    uint32 mPendingMessage = kMsgUpdate;
    uint64 mBudgetPeriod = 86400;
    uint64 mBudgetResetTime = 0;
    uint64 mTokenRefreshDue = kNever;
    uint64 mOAuthWait = 60000;
    uint64 mOAuthDeadline = kNever;
    int32 mWidgetClients = 0;
    // Geometry reports without numbers: one line a minute.
    cZKLogLimit mDroppedGeometry;
    Json::Value mStatusWidget;
    Json::Value mViewersWidget;
    bool mChatActive = false;
    int32 mBroadcastState = 1;
    int32 mConcurrentViewers = 0;
    int32 mPlotX = 0;
    uint64 mBroadcastPollInterval = 15000;
    uint64 mNextBroadcastPoll = kNever;
    uint64 mChatPollInterval = 3000;
    uint64 mNextChatPoll = kNever;
    bool mChatPollInFlight = false;
    uint64 mStatusWidgetInterval = 10000;
    uint64 mNextStatusWidget = 0;
    uint64 mSubscriberPollInterval = 1800000;
    uint64 mNextSubscriberPoll = 0;
    uint64 mCalendarPollInterval = 86400000;
    uint64 mNextCalendarPoll = 0;
    Json::Value mCalendars;
    uint32 mDailyRequestBudget = 1000000;
    uint32 mRequestsLeft = 1000000;

    tAutoRefCount<CallbackBase> mOnUserCreate, mOnChannelMsg, mOnChannelModeration, mOnChannelStatus, mOnDataQuery;
    std::list<cZKString> mSentMessageIds;
    // Replies to a live chat that is no longer the current one: not sent, counted.
    qxconnectors::cLeftReplies mLeftReplies{"youtube chat"};
    // The chat texts posted and not answered yet, by the number of their post.
    std::map<uint64, cZKString> mSendsOnTheirWay;
    uint64 mSendsMade = 0;
    // The chat texts at a close: their posts' answers awaited, or logged.
    size_t HandOverReplies(uint64 now, uint64 end);
    void LeaveRepliesUnsent();
    friend class qxplugin::tChatHandover<cQXYoutube>;
    qxplugin::tChatHandover<cQXYoutube> mHandover{*this, "youtube"};
    // The chat whose first page was read in this run: that page is recent history, and only
    // the pages after it are chat the bot answers.
    cZKString mChatJoined;

    // Token and connection bookkeeping. The generation grows with every new access token, so an
    // answer to a request sent with an older one does not start another refresh.
    uint32 mTokenGeneration = 0;
    bool mRefreshInFlight = false;
    // A token refresh that fell due while live: its answer goes back to reading the chat, not
    // through the offline state (which would say "No live broadcast" until the next check).
    bool mRefreshWhileLive = false;
    // The token generation the refresh on its way was asked for.
    uint32 mRefreshGeneration = 0;
    uint64 mRefreshRetryAt = kNever;
    uint32 mRefreshFailures = 0;
    // Refreshes started by a refused token since the last answer that took one.
    uint32 mTokenRefusals = 0;
    bool mSignInNeeded = false;
    // A Data API answer took the token since it was stored.
    bool mApiAnswered = false;
    // Broadcast polls in a row that got no answer or a failing one.
    uint32 mPollFailures = 0;
    bool mQuotaUsedUp = false;
    // While the quota is used up: the midnight it comes back (wall seconds) and when the
    // broadcast is asked again (framework milliseconds).
    uint64 mQuotaBackAt = 0;
    uint64 mQuotaRetryAt = 0;
    // The live chat YouTube said has ended: a broadcast still listed live with it is not read.
    cZKString mEndedChat;
    // Why YouTube refused the last poll of the live broadcast's chat (ChatRefusalOf); empty once
    // a poll is answered or no broadcast is live.
    cZKString mChatRefusal;
    // The chat whose pages came too large to read: it is asked for in the smallest pages.
    cZKString mSmallPagesChat;
    // A page could not be read since the last one that could: said once until one is read.
    bool mChatPageUnreadable = false;
    qxconnectors::cLinkAttempts mLinkAttempts{kLinkAttempts, kLinkWindowMs};
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    std::vector<cAssetKey> mTokenNames;
    bool mRoutesRegistered = false;

    // Authorization requests handed out and not yet used.
    qxoauth::cStateKeeper mOAuthStates;
    cZKString mAuthStatus;

    // What the network completions hold instead of the plugin: Shutdown clears it, so an answer
    // that arrives later finds no plugin and does nothing.
    struct cLife {
        cQXYoutube* mPlugin;
    };
    std::shared_ptr<cLife> mLife;

    std::function<uint64()> mClock;
    std::function<uint64()> mWallClock;
};
