/*
 * Runs the YouTube connector from start to stop. Init fetches the services, loads the settings and
 * then registers routes, event handlers, the websocket protocol and script tokens; Shutdown takes
 * these back. In between, Update drives the work on each tick: it renews the request budget, lets
 * the current state handle one message, and gives the token retry, the polls and the status widget
 * their turn. States talk through a single pending message, so what one tick posts is handled on
 * the next. Network completions reach the plugin through mLife, which is cleared when the plugin
 * goes.
 */
#include "qxyoutube.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxkeys.h"
#include "qxplugin_services.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zksubscriptions.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

}  // namespace

cZKString cQXYoutube::ProtocolName() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }

// --- Settings -----------------------------------------------------------------------------------

const std::vector<cQXYoutube::cSetting>& cQXYoutube::FirstRunSettings() {
    // The Google endpoints are settings so that a test can point them at a local stand-in.
    static const std::vector<cSetting> settings = {
        {"pluginEnabled", 'b', "false"},
        {"enableWidget_status", 'b', "true"},
        {"enableWidget_viewers", 'b', "false"},
        {"api_url", 's', "https://www.googleapis.com/youtube/v3"},
        {"channel", 's', ""},
        {"client_id", 's', ""},
        {"client_secret", 's', ""},
        {"token", 's', ""},
        {"refresh_token", 's', ""},
        {"title", 's', ""},
        {"quotats", 't', ""},
        {"calendar", 's', ""},
        {"calendarId", 's', ""},
        {"oauth_auth_url", 's', "https://accounts.google.com/o/oauth2/auth"},
        {"oauth_token_url", 's', "https://accounts.google.com/o/oauth2/token"},
        {"calendar_api_url", 's', kCalendarApiDefault},
    };
    // The table is built on the first call and lives until the program ends, so callers may keep
    // the reference.
    return settings;
}

// Goes by the kind letter: for 'b' only the exact text "true" gives true, and for 't' the table's
// value is ignored and the wall clock stored. quotats therefore starts as the present second, and
// the first tick in a later second opens a full budget period.
void cQXYoutube::WriteFirstRunSettings() {
    cIConfig* config = mConfig.Get();
    for (const cSetting& s : FirstRunSettings()) {
        const cAssetKey key = Key(s.mKey);
        if (s.mKind == 'b')
            config->SetBool(key, std::strcmp(s.mValue, "true") == 0);
        else if (s.mKind == 't')
            config->SetUint64(key, mWallClock());
        else
            config->SetString(key, s.mValue);
    }
}

// Without settings the answer is an empty text, so callers can test Length() without checking
// mConfig themselves.
cZKString cQXYoutube::Setting(const char* key) {
    if (mConfig.Get() == nullptr) return cZKString();
    return cZKString(mConfig->GetString(Key(key)));
}

bool cQXYoutube::SaveConfig() {
    // The cast relies on Init, which puts a cPluginConfig into mConfig.
    return mConfig.Get() != nullptr && static_cast<cPluginConfig*>(mConfig.Get())->Save();
}

// --- Plugin -------------------------------------------------------------------------------------

cQXYoutube::cQXYoutube()
    : mClock([] { return GetFrameworkTime(kTimeMilliseconds); }),
      mWallClock([] { return static_cast<uint64>(ZKTime::Now()); }) {}

// Covers a plugin destroyed without Shutdown: completions still holding the cLife then find a null
// pointer. After Shutdown, or when Init failed early, mLife is already empty.
cQXYoutube::~cQXYoutube() {
    if (mLife) mLife->mPlugin = nullptr;
}

// Gives up with false at the first of the five required services that is absent, before anything
// is registered. The web server is not among them; RegisterRoutes copes without it.
bool cQXYoutube::Init(uint32 flags) {
    mNumber = flags;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (mNetMan.Get() == nullptr) return false;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocketD.Get() == nullptr) return false;
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    if (db.Get() == nullptr) return false;
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEventHandler.Get() == nullptr) return false;
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return false;

    cYoutubeViewer::CreateTable(db.Get());
    // The application's viewer pages ask whether an application viewer has a YouTube row.
    qxconnectors::RegisterViewerLookup(GetId(), [](uint32 qxviewerid) {
        // The lookup captures nothing of the plugin and loads a row of its own for each question.
        cYoutubeViewer viewer;
        return viewer.SelectByQXViewerId(qxviewerid);
    });

    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    // A load that fails is treated as a first start: the defaults are written and saved. If that
    // save fails too, the plugin still runs, on the settings in memory.
    if (!config->Load(Key("qxyoutube"))) {
        WriteFirstRunSettings();
        if (!config->Save()) ZKLog(3, kLogMAIN, "cQXYoutube::Init - the first-run settings could not be saved");
    }
    // Set anew on each start, over whatever value was loaded, and not saved at this point.
    config->SetString(Key("redirect_uri"), LocalAddress("/authorize_youtube.html"));
    // With no stored time this is 0, which makes the first tick open a new budget period.
    mBudgetResetTime = config->GetUint64(Key("quotats"), 0);
    if (config->GetUint64(Key("token_expiryts"), 0) != 0) {
        // Without a refresh token the stored token is good until its end (kept as wall time).
        const uint64 end = config->GetUint64(Key("token_endts"), 0);
        const uint64 wall = mWallClock();
        // The end is wall time in seconds, the due time framework milliseconds. With 600 seconds
        // left the due time is Now() + 600000. Testing end > wall first also keeps the unsigned
        // subtraction from wrapping. In the other cases the token is due at once, and the first
        // ordinary tick in the offline state moves to kStateOAuth, which refreshes it or ends the
        // sign-in.
        if (Setting("refresh_token").Length() == 0 && end > wall)
            mTokenRefreshDue = Now() + (end - wall) * 1000;
        else
            mTokenRefreshDue = Now();
    }
    // Secrets never reach the log: only whether they are there.
    for (const char* secret : {"client_secret", "token", "refresh_token"})
        ZKLog(7, kLogNETW, "cQXYoutube::Init - %s %s", secret, Setting(secret).Length() ? "set" : "empty");

    // Shared by the plugin and its callbacks: a callback that outlives the plugin still owns a
    // valid cLife and sees the null pointer in it.
    mLife = std::make_shared<cLife>(cLife{this});
    // Holds a copy of mLife rather than this, so a request customised after Shutdown gets false
    // instead of calling into a plugin that has gone.
    mRequestCustomiser = [life = mLife](uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                                        const cZKString& body) {
        return life->mPlugin != nullptr && life->mPlugin->AddBearerHeader(method, headers, url, query, body);
    };

    // Outside callers are let in only from here on, because their handlers need the settings,
    // mLife and the services. RegisterTokens, for one, reads the channel setting.
    RegisterRoutes();
    Subscribe();
    RegisterWebSocket();
    RegisterTokens();
    // mMessage already starts as kMsgEnter and SetState makes the pending message kMsgEnter too,
    // so the first two ticks both run the entry step. Entry code has to bear being run twice.
    SetState(IsEnabled() ? kStateOffline : kStateDisabled);
    qxplugin::AddHandover(&mHandover);
    return true;
}

void cQXYoutube::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    // No web server means no setup pages, not a failed start. mRoutesRegistered then stays false
    // and Shutdown leaves the server's routes alone.
    if (httpd.Get() == nullptr) return;
    typedef uint32 (cQXYoutube::*tHandler)(cHttpTransaction*);
    constexpr int32 kGet = cZKHttpRequest::kMethodGet, kPost = cZKHttpRequest::kMethodPost;
    // Each route takes its one method; the server answers 405 to the others.
    const struct {
        const char* mRoute;
        tHandler mHandler;
        const char* mName;
        int32 mMethod;
    } routes[] = {
        {kRouteDataPlugin, &cQXYoutube::OnHttpGet, "cQXYoutube::OnHttpGet", kGet},
        {kRouteDataAuth, &cQXYoutube::OnHttpGet, "cQXYoutube::OnHttpGet", kGet},
        {kRouteDataStream, &cQXYoutube::OnHttpGet, "cQXYoutube::OnHttpGet", kGet},
        {kRouteConfigPlugin, &cQXYoutube::OnHttpPost, "cQXYoutube::OnHttpPost", kPost},
        {kRouteConfigAuth, &cQXYoutube::OnHttpPost, "cQXYoutube::OnHttpPost", kPost},
        {kRouteConfigStream, &cQXYoutube::OnHttpPost, "cQXYoutube::OnHttpPost", kPost},
        {kRouteToken, &cQXYoutube::OnHttpGet, "cQXYoutube::OnHttpGet", kGet},
        {kRouteAuth, &cQXYoutube::OnHttpGet, "cQXYoutube::OnHttpGet", kGet},
    };
    for (const auto& r : routes)
        httpd->AddUrlHandler(cZKString(r.mRoute), NewCallback<cQXYoutube, cHttpTransaction>(
                                                      this, r.mHandler, qxweb::Only(r.mMethod), r.mName));
    // The browser comes back from Google without the admin login: the route checks the
    // state value it brings instead.
    httpd->SetRouteFlags(cZKString(kRouteToken), cIVQHttpd::kRoutePublic);
    // The sign-in return is a GET: it takes no body.
    httpd->SetRouteMaxBody(cZKString(kRouteToken), 0);
    mRoutesRegistered = true;
}

// The callbacks are kept in members because Shutdown needs the same objects to remove the
// subscriptions.
void cQXYoutube::Subscribe() {
    mOnUserCreate = NewNamedEventCallback<cQXYoutube, cUserCreate>(this, &cQXYoutube::OnUserCreate, {},
                                                                   "cQXYoutube::OnUserCreate");
    mEventHandler->AddHandler(cUserCreate::kIID, kQXPriorityOthers, mOnUserCreate.Get());
    mOnChannelMsg = NewCallback<cQXYoutube, cChannelMsg>(
        this, &cQXYoutube::OnChannelMsg,
        // The connectors' one rule: lines addressed here or to "qx", the bot's unaddressed lines
        // and other services' chat; never a reply or notice addressed to another connector.
        [this](cChannelMsg* e) { return IsEnabled() && QXConnectorTakes(*e, GetId(), true); },
        "cQXYoutube::OnChannelMsg");
    mEventHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mOnChannelMsg.Get());
    mOnChannelModeration = NewCallback<cQXYoutube, cChannelModeration>(
        this, &cQXYoutube::OnChannelModeration, [this](cChannelModeration*) { return IsEnabled(); },
        "cQXYoutube::OnChannelModeration");
    mEventHandler->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mOnChannelModeration.Get());
    mOnChannelStatus = NewCallback<cQXYoutube, cChannelStatus>(this, &cQXYoutube::OnChannelStatus, {},
                                                               "cQXYoutube::OnChannelStatus");
    mEventHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, mOnChannelStatus.Get());
    qxplugin::AnswerDataQueries(mEventHandler.Get(), this, &cQXYoutube::OnDataQuery, "qxyoutube",
                                "cQXYoutube::OnDataQuery", mOnDataQuery);
}

void cQXYoutube::RegisterWebSocket() {
    mWebSocketD->AddProtocolHandler(ProtocolName(), NewCallback<cQXYoutube, cZKEvent_OnConnection>(
                                                        this, &cQXYoutube::OnWSProtocolFlowControl, {},
                                                        "cQXYoutube::OnWSProtocolFlowControl"));
    // The feed callback holds a bare pointer, not mLife, so the feed has to be unregistered before
    // the plugin goes; Shutdown does that.
    cQXYoutube* self = this;
    mWebSocketD->RegisterFeed(cZKString(kPlotWidgetName), [self](Json::Value& message) { self->OnWidgetControl(message); });
}

// The token is a finished text, not a function: it keeps the channel it was built with until this
// runs again. Running it again replaces the entry, and the name is recorded in RegisterTokens
// instead, so it is not listed twice.
void cQXYoutube::RegisterChannelToken() {
    cZKString page(kChannelPageBase);
    page += Setting("channel");
    mScript->GetTokens()[Key("qxyoutube_channel")] = cToken(page);
}

// Each name added here also goes into mTokenNames, the list Shutdown erases from the script
// engine. A token left out of that list would outlive the plugin, and the status token's function
// uses this.
void cQXYoutube::RegisterTokens() {
    RegisterChannelToken();
    mTokenNames.push_back(Key("qxyoutube_channel"));

    qxplugin::AddToken(mScript.Get(), "qxyoutube_status",
                       qxplugin::TokenHelp("display some status info about youtube service", "some stuff"), nullptr,
                       [this](const cZKString&, cIConfig*) {
                           // Reads mBroadcastState, not mState. It starts as 1, so the word is
                           // "disabled" until the first entry step sets it to 3.
                           const char* word =
                               mBroadcastState == 8 ? "live" : mBroadcastState == 3 ? "offline" : "disabled";
                           return cZKString("youtube: ") + word;
                       });
    mTokenNames.push_back(Key("qxyoutube_status"));

    qxplugin::AddToken(
        mScript.Get(), "qxyoutube_followage",
        qxplugin::TokenHelp("displays how long requestin user has been subscribed to youtube", "elapsed timedate"),
        qxplugin::TokenParams({}), [](const cZKString&, cIConfig* vars) {
            if (vars == nullptr) return cZKString();
            cYoutubeViewer viewer;
            // A missing viewerid is looked up as 0. When no row is found, the token gives an empty
            // text.
            if (!viewer.SelectByQXViewerId(vars->GetUint32(Key("viewerid"), 0))) return cZKString();
            // A viewer who never followed has no follow age (NULL or the table's default date).
            if (cYoutubeViewer::IsEmptyDate(viewer.mFirstFollowed)) return cZKString();
            int64 since = ZKTime::FileTimeToUnixTime(ZKTime::SystemTimeToFileTime(viewer.mFirstFollowed.GetTime()));
            // A stored date before 1970 comes out negative and is counted from 1970 instead.
            if (since < 0) since = 0;
            return ZKTime::FormatDurationSince(since);
        });
    mTokenNames.push_back(Key("qxyoutube_followage"));
}

// Order matters: replies are settled first, then mLife is cut so that late answers do nothing,
// then the registrations are removed, and the service pointers are dropped last because the
// removals use them. The null checks let it run after an Init that stopped halfway.
bool cQXYoutube::Shutdown() {
    mLeftReplies.End();
    // At a stop the replies were handed over already; what a plugin switched off leaves is logged.
    qxplugin::RemoveHandover(&mHandover);
    LeaveRepliesUnsent();
    // Answers still on the way find no plugin any more.
    if (mLife) mLife->mPlugin = nullptr;
    // Gives up only the plugin's share; completions on their way keep the cLife alive until they
    // are done.
    mLife.reset();
    mRequestCustomiser = nullptr;

    if (mScript.Get() != nullptr) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        for (const cAssetKey& key : mTokenNames) tokens.erase(key);
    }
    mTokenNames.clear();
    qxconnectors::UnregisterViewerLookup(GetId());

    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() != nullptr && mRoutesRegistered) {
        httpd->RemoveUrlHandlers(this);
        // Undoes the public flag set in RegisterRoutes, so the address does not stay open without
        // the admin login.
        httpd->SetRouteFlags(cZKString(kRouteToken), cIVQHttpd::kRouteAdmin);
    }
    mRoutesRegistered = false;

    ZKRemoveSubscriptions(mEventHandler.Get(), {{cUserCreate::kIID, std::addressof(mOnUserCreate)},
                                                {cChannelMsg::kIID, std::addressof(mOnChannelMsg)},
                                                {cChannelModeration::kIID, std::addressof(mOnChannelModeration)},
                                                {cChannelStatus::kIID, std::addressof(mOnChannelStatus)},
                                                {cDataQuery::kIID, std::addressof(mOnDataQuery)}});

    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(cZKString(kPlotWidgetName));
        mWebSocketD->RemoveProtocolHandlers(this);
    }
    // Authorization addresses handed out before the stop can no longer be redeemed.
    mOAuthStates.Clear();
    mWebSocketD = nullptr;
    mEventHandler = nullptr;
    mNetMan = nullptr;
    mScript = nullptr;
    return true;
}

// One reading of the clock serves the whole tick, so all steps compare their due times with the
// same moment. The budget comes first, so that the polls of this tick already see a renewed one.
// RetryRefresh stands outside the state machine and so runs in whatever state the plugin is.
int32 cQXYoutube::Update(uint32, float) {
    ZK_PROFILE(cQXYoutube_Update);
    const uint64 now = Now();
    ResetDailyBudget(mWallClock());
    RunStateMachine(now);
    RetryRefresh(now);
    mLeftReplies.Tick(now);
    API_GetSubscriberList(now);
    API_GetCalendarList(now);
    UpdateStatusWidget(now);
    return 0;
}

// Fills in "enabled" on the two widgets this plugin owns, directly in the caller's array, and
// keeps a copy of each entry. The copy is taken after the flag is set, so it carries the same
// value. Other widgets' flags are not touched.
int32 cQXYoutube::GetStatusJson(Json::Value& widgets) {
    if (!widgets.isArray() || mConfig.Get() == nullptr) return 0;
    for (Json::Value& widget : widgets) {
        // The object test has to come first: JsonCpp raises an error when a text key is used on a
        // value that is neither an object nor null.
        if (!widget.isObject() || !widget["name"].isString()) continue;
        const std::string name = widget["name"].asString();
        if (name == kStatusWidgetName) {
            widget["enabled"] = mConfig->GetBool(Key("enableWidget_status"), false);
            mStatusWidget = widget;
        } else if (name == kPlotWidgetName) {
            widget["enabled"] = mConfig->GetBool(Key("enableWidget_viewers"), false);
            mViewersWidget = widget;
        }
    }
    return 0;
}

int32 cQXYoutube::GetStatsJson(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- State machine ------------------------------------------------------------------------------

void cQXYoutube::SetState(int32 state) {
    // The state changes at once, but its entry step runs on the next tick. Nothing compares the
    // old and new state, so setting the current state again repeats its entry step and makes
    // mPrevState equal to it.
    mPrevState = mState;
    mState = state;
    SetMessage(kMsgEnter);
}

void cQXYoutube::AdvanceMessage() {
    // There is one pending slot: of several messages set within a tick the last one counts.
    // Resetting it to kMsgUpdate is what turns a tick without news into an ordinary polling tick.
    mMessage = mPendingMessage;
    mPendingMessage = kMsgUpdate;
}

void cQXYoutube::RunStateMachine(uint64 now) {
    // Handlers may call SetState while they run, which changes mState and the pending message. The
    // switch has already chosen by then, so the new state gets its first turn on the next tick.
    const uint32 message = mMessage;
    switch (mState) {
        case kStateOffline:
            StateOffline(message, now);
            // Offline also needs the common step: on entry StatePolling sets the poll time, and
            // StateCommon sets mBroadcastState to 3.
            StateCommon(message, now);
            break;
        case kStateOAuth:
            StateOAuth(message, now);
            break;
        case kStateConnect:
            StateConnect(message, now);
            break;
        case kStateLive:
            StateLive(message, now);
            break;
        // kStateDisabled lands here, where nothing polls and kMsgEnable leads back to offline.
        default:
            StateCommon(message, now);
            break;
    }
    AdvanceMessage();
}

void cQXYoutube::StateCommon(uint32 message, uint64) {
    if (message == kMsgEnter)
        mBroadcastState = 3;
    else if (message == kMsgEnable)
        SetState(kStateOffline);
}

// What the offline and live states do alike: the broadcast poll due at once on entry, the token
// check and the poll on every ordinary tick, and the switch-off. True when the message was one
// of these.
bool cQXYoutube::StatePolling(uint32 message, uint64 now) {
    switch (message) {
        case kMsgEnter:
            // Only makes the poll due; the request itself waits for the next kMsgUpdate.
            mNextBroadcastPoll = now;
            return true;
        case kMsgUpdate:
            CheckTokenExpiry(now);
            UpdateBroadcastInfo(now);
            return true;
        case kMsgDisable:
            SetState(kStateDisabled);
            return true;
        default:
            return false;
    }
}

void cQXYoutube::StateOffline(uint32 message, uint64 now) {
    if (StatePolling(message, now)) return;
    // A live broadcast is followed only with a token: with one the path goes on to kStateConnect,
    // without one to kStateOAuth to get it.
    if (message == kMsgLive) SetState(Setting("token").Length() > 0 ? kStateConnect : kStateOAuth);
}

// Acts on entry only. Ordinary ticks fall to the default case, so one entry asks for at most one
// refresh, and no broadcast or chat is polled while waiting.
void cQXYoutube::StateOAuth(uint32 message, uint64) {
    switch (message) {
        case kMsgEnter:
            // A refused sign-in waits for the streamer; a refresh on its way is not sent twice.
            if (mSignInNeeded || mRefreshInFlight) break;
            if (Setting("refresh_token").Length() > 0) {
                ZKLog(6, kLogNETW, "cQXYoutube::StateOAuth() - ReAquire Token");
                OAuthGetRefreshToken();
            } else {
                ZKLog(6, kLogNETW,
                      "cQXYoutube::StateOAuth() - No Refresh Token Found! User must manually re-aquire credentials for "
                      "OAuth Code-Token negotiation.");
                // A sign-in without offline access has run out: nothing can renew it.
                mTokenRefreshDue = kNever;
                // Clears, saves and reports only when there was a token to lose. A plugin that was
                // never signed in keeps its status text and writes nothing to disk.
                if (Setting("token").Length() > 0) {
                    mConfig->SetString(Key("token"), "");
                    SaveConfig();
                    mAuthStatus = "signed out: the sign-in has run out; sign in again on the connection page";
                    ZKLog(4, kLogNETW, "cQXYoutube: the YouTube sign-in has run out and Google gave no refresh token; "
                                       "sign in again on the connection page");
                }
            }
            break;
        case kMsgDisable:
            SetState(kStateDisabled);
            break;
        default:
            // The refresh's answer ends the wait (or a new sign-in does).
            break;
    }
}

// A pass-through state: entered on one tick, it moves on to kStateLive, whose entry step runs on
// the tick after.
void cQXYoutube::StateConnect(uint32 message, uint64) {
    if (message == kMsgEnter)
        SetState(kStateLive);
    else if (message == kMsgDisable)
        SetState(kStateDisabled);
}

void cQXYoutube::StateLive(uint32 message, uint64 now) {
    if (StatePolling(message, now)) {
        // Chat is read on ordinary ticks only, after the token check and the broadcast poll; the
        // entry and switch-off messages skip it.
        if (message == kMsgUpdate) UpdateLiveChat();
        return;
    }
    switch (message) {
        case kMsgLive:
            // Spreads the work over two ticks: kMsgLive posts kMsgVideoDetail, and the next tick
            // asks for the video's details.
            SetMessage(kMsgVideoDetail);
            break;
        case kMsgVideoDetail:
            GetVideoDetail();
            break;
        case kMsgOffline:
            SetState(kStateOffline);
            break;
        default:
            break;
    }
}

void cQXYoutube::CheckTokenExpiry(uint64 now) {
    // With mTokenRefreshDue at kNever, the largest 64-bit value, this returns on any real clock
    // reading. That is how a token without a known end is left alone.
    if (now < mTokenRefreshDue) return;
    // Has to be noted before SetState, which overwrites mState with kStateOAuth.
    mRefreshWhileLive = mState == kStateLive;
    SetState(kStateOAuth);
}

// Works in wall seconds. With a reset time of 999 and now 1000, the next reset time is 1000 +
// 86400 = 87400, and the budget is full again at 87401, the first second past it. The period
// counts from the tick that noticed the end, not from a fixed hour. The new time goes into the
// settings but is not saved here.
void cQXYoutube::ResetDailyBudget(uint64 nowSeconds) {
    if (mBudgetResetTime >= nowSeconds) return;
    mBudgetResetTime = nowSeconds + mBudgetPeriod;
    if (mConfig.Get() != nullptr) mConfig->SetUint64(Key("quotats"), mBudgetResetTime);
    mRequestsLeft = mDailyRequestBudget;
}

// --- Events -------------------------------------------------------------------------------------

uint32 cQXYoutube::OnUserCreate(cUserCreate*) { return 0; }


uint32 cQXYoutube::OnChannelStatus(cChannelStatus* event) {
    if (event == nullptr || event->mStatus != 6 || event->mValue.Length() == 0 || mConfig.Get() == nullptr) return 0;
    // The title has to be stored first, because API_SetStreamInfo takes no argument that could
    // carry it.
    mConfig->SetString(Key("title"), event->mValue);
    API_SetStreamInfo();
    return 0;
}

// --- Viewers ------------------------------------------------------------------------------------

uint32 cQXYoutube::AddViewer(const cZKString& channelId, const cZKString& displayName, bool verified, uint32 roles,
                             const cZKSystemTime& subscribedAt) {
    // A YouTube user is the channel id: a known id is never added twice, and a display name
    // never joins two users (a newcomer named like a moderator must not become one).
    cYoutubeViewer viewer;
    // An empty id is turned down before the database is asked.
    if (channelId.Length() == 0 || viewer.SelectByServiceId(channelId)) return 0;
    viewer.mServiceId.Set(channelId);
    viewer.mNick.SetCut(displayName);
    viewer.mIsVerified.Set(verified);
    viewer.SetRoles(roles);
    // The date and the count of 1 are set only for a follower. For others subscribedAt is ignored
    // and the first follow date stays unset, which the followage token shows as an empty text.
    if (IsFollower(roles)) {
        viewer.mFirstFollowed.SetDate(subscribedAt);
        viewer.mFollowCount.Set(1);
    }
    return LinkNewApplicationViewer(viewer, displayName, roles);
}

// Saves two records that belong together, without a transaction: the application viewer first,
// since the row needs its id, then the row. If the second save fails, the first is undone by hand.
uint32 cQXYoutube::LinkNewApplicationViewer(cYoutubeViewer& row, const cZKString& displayName, uint32 roles) {
    cQXViewer person;
    person.GenerateToken();
    person.mNick.SetCut(displayName);
    person.SetRoles(roles);
    person.mService.Set("youtube");
    person.mServiceId.Set(row.mServiceId.Get());
    if (!person.Save()) {
        ZKLog(3, kLogDB, "cQXYoutube::AddViewer - the application viewer could not be saved");
        return 0;
    }
    // Kept for the undo below. Say a row points to viewer 12, which is gone, and the new viewer
    // gets id 40: if the row cannot be saved, viewer 40 is deleted and the row in memory points to
    // 12 again. A NULL link is remembered as 0.
    const uint32 old = row.mQXViewerId.IsNull() ? 0 : row.mQXViewerId.Get();
    row.mQXViewerId.Set(person.GetId());
    if (!row.Save()) {
        // No application viewer is left behind without its YouTube row.
        ZKLog(3, kLogDB, "cQXYoutube::AddViewer - the YouTube viewer could not be saved");
        cQXViewer::DeleteById(person.GetId());
        row.mQXViewerId.Set(old);
        return 0;
    }
    return person.GetId();
}
