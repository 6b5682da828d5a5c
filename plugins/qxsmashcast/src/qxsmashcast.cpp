// The Smashcast plugin: its settings, the state machine that drives the chat connection, and the
// browser sign-in.
#include "qxsmashcast.h"

#include <json/json.h>

#include <algorithm>
#include <random>

#include "config.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxkeys.h"
#include "qxviewer_model.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqwebsocketd.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zksysutils.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The server list in a uniformly random order from the system's random source.
void ShuffleFromSystem(std::vector<std::string>& servers) {
    std::random_device source;
    std::shuffle(servers.begin(), servers.end(), source);
}

}  // namespace

// --- Settings -----------------------------------------------------------------------------------

cZKString cQXSmashcast::Setting(const char* key) {
    if (mConfig.Get() == nullptr) return cZKString();
    return cZKString(mConfig->GetString(Key(key)));
}

void cQXSmashcast::SaveConfig() {
    if (mConfig.Get() != nullptr && !static_cast<cPluginConfig*>(mConfig.Get())->Save())
        ZKLog(3, kLogMAIN, "cQXSmashcast - the settings could not be saved");
}

// --- Plugin -------------------------------------------------------------------------------------

cQXSmashcast::cQXSmashcast()
    : mStatusWidget(kId, kStatusWidgetName, "enableWidget_status"),
      mViewersWidget(kId, kViewersWidgetName, "enableWidget_viewers"),
      mClock([] { return GetFrameworkTime(kTimeMilliseconds); }),
      mShuffle(&ShuffleFromSystem) {
    // The status widget's place travels in its add message; the viewers widget's is stored and
    // sent under the feed's own name.
    mStatusWidget.SetPlaceInAdd(kStatusWidgetName);
    mViewersWidget.SetPlaceKeys(kViewersWidgetName);
}

cQXSmashcast::~cQXSmashcast() {
    if (mLife) mLife->mPlugin = nullptr;
}

bool cQXSmashcast::Init(uint32 flags) {
    mNumber = flags;
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (db.Get() == nullptr || mNetMan.Get() == nullptr || mWebSocketD.Get() == nullptr) {
        mNetMan = nullptr;
        mWebSocketD = nullptr;
        return false;
    }
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);

    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key(kId))) {
        config->SetBool(Key("pluginEnabled"), false);
        config->SetString(Key("api_url"), kDefaultApiUrl);
        config->SetString(Key("client_id"), "");
        config->SetString(Key("client_secret"), "");
        config->SetBool(Key("chat_tls"), true);
        if (!config->Save()) ZKLog(3, kLogMAIN, "cQXSmashcast::Init - the first-run settings could not be saved");
    }
    config->SetString(Key("redirect_uri"), qxweb::LocalAddress(kRedirectPath));
    config->SetString(Key("ws_url"), "");
    // Secrets never reach the log: only whether they are there.
    for (const char* secret : {"client_secret", "access_token"})
        ZKLog(7, kLogNETW, "cQXSmashcast::Init - %s %s", secret, Setting(secret).Length() ? "set" : "empty");

    mLife = std::make_shared<cLife>(cLife{this});
    mRequests.Open();
    // The application's viewer pages ask whether a viewer came from Smashcast's chat.
    qxconnectors::RegisterViewerLookup(GetId(), [](uint32 qxviewerid) {
        cQXViewer viewer;
        return viewer.SelectById(qxviewerid) && viewer.GetService() == cZKString(kViewerService);
    });

    RegisterRoutes();
    // One connection handler counts the dashboard's clients for both widgets; the viewers widget's
    // feed takes the dashboard's moves and resizes.
    mStatusWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { SendStatusWidget(); });
    mViewersWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { SendViewersData(); });
    mViewersWidget.Listen(NewCallback<cQXSmashcast, cZKEvent_OnConnection>(
        this, &cQXSmashcast::OnWSProtocolFlowControl, {}, "cQXSmashcast::OnWSProtocolFlowControl"));

    // The first step handles the state's entry without an event being posted.
    mPreviousState = mState;
    mState = IsEnabled() ? kStateInit : kStateDisabled;
    mEvent = kEventEnter;
    mNextEvent = kEventNone;
    mRetryAt = 0;
    mRetryDelay = kRetryFirst;
    return true;
}

void cQXSmashcast::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() == nullptr) return;
    static const cZKString dataPlugin(kUrlDataPlugin), configPlugin(kUrlConfigPlugin), dataAuth(kUrlDataAuth),
        configAuth(kUrlConfigAuth), dataTest(kUrlDataTest), token(kUrlToken), auth(kUrlAuth);
    constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    // Settings change by POST only; everything else is read with GET.
    qxweb::AddRoutes<cQXSmashcast>(httpd.Get(), this,
                                   {{&dataPlugin, kGet, &cQXSmashcast::OnHttpGet, "cQXSmashcast::OnHttpGet"},
                                    {&configPlugin, kPost, &cQXSmashcast::OnHttpPost, "cQXSmashcast::OnHttpPost"},
                                    {&dataAuth, kGet, &cQXSmashcast::OnHttpGet, "cQXSmashcast::OnHttpGet"},
                                    {&configAuth, kPost, &cQXSmashcast::OnHttpPost, "cQXSmashcast::OnHttpPost"},
                                    {&dataTest, kGet, &cQXSmashcast::OnHttpGet, "cQXSmashcast::OnHttpGet"},
                                    {&token, kGet, &cQXSmashcast::OnHttpGet, "cQXSmashcast::OnHttpGet"},
                                    {&auth, kGet, &cQXSmashcast::OnHttpGet, "cQXSmashcast::OnHttpGet"}});
    // The browser comes back from Smashcast without the admin login: the route checks the state
    // value it brings instead.
    httpd->SetRouteFlags(cZKString(kUrlToken), cIVQHttpd::kRoutePublic);
    // The sign-in return is a GET: it takes no body.
    httpd->SetRouteMaxBody(cZKString(kUrlToken), 0);
    mRoutesRegistered = true;
}

bool cQXSmashcast::Shutdown() {
    // Answers and socket events still on the way find no plugin any more.
    if (mLife) mLife->mPlugin = nullptr;
    mLife.reset();
    mRequests.Close();
    CloseGateway();
    qxconnectors::UnregisterViewerLookup(GetId());

    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() != nullptr && mRoutesRegistered) {
        httpd->RemoveUrlHandlers(this);
        httpd->SetRouteFlags(cZKString(kUrlToken), cIVQHttpd::kRouteAdmin);
    }
    mRoutesRegistered = false;
    mViewersWidget.StopListening(this);
    mStatusWidget.Detach();
    mOAuthStates.Clear();
    mWebSocketD = nullptr;
    mEventHandler = nullptr;
    mNetMan = nullptr;
    return true;
}

int32 cQXSmashcast::Update(uint32, float) {
    ZK_PROFILE(cQXSmashcast_Update);
    if (mConfig.Get() != nullptr && IsEnabled()) StepStateMachine();
    return 0;
}

int32 cQXSmashcast::GetWidgetStatus(Json::Value& widgets) {
    mStatusWidget.TakeDefinition(widgets);
    mViewersWidget.TakeDefinition(widgets);
    return 0;
}

int32 cQXSmashcast::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- State machine ------------------------------------------------------------------------------

void cQXSmashcast::ChangeState(int32 state) {
    const bool ready = mState == kStateReady;
    mPreviousState = mState;
    mState = state;
    SetNextEvent(kEventEnter);
    if (ready != (state == kStateReady)) SendStatusWidget();
}

bool cQXSmashcast::HasAccessToken() {
    static const cAssetKey kToken = Key("access_token");
    return mConfig.Get() != nullptr && mConfig->GetString(kToken).Length() > 0;
}

void cQXSmashcast::ScheduleRetry(const char* why) {
    CloseGateway();
    mRetryAt = Now() + mRetryDelay;
    ZKLog(5, kLogNETW, "cQXSmashcast - %s; connecting again in %llu s", why,
          static_cast<unsigned long long>(mRetryDelay / 1000));
    mRetryDelay = std::min(mRetryDelay * 2, kRetryLast);
    ChangeState(kStateDisabled);
}

void cQXSmashcast::StepStateMachine() {
    const uint32 event = mEvent;
    switch (mState) {
        case kStateInit:
            if (event == kEventEnter) {
                if (HasAccessToken())
                    API_GetChatServers();
                else
                    ChangeState(kStateDisabled);
            } else if (event == kEventServersReady) {
                ChangeState(kStateConnecting);
            } else if (event == kEventServersFailed) {
                ScheduleRetry("no chat server could be had");
            } else if (event == kEventDisable) {
                ChangeState(kStateDisabled);
            }
            break;
        case kStateConnecting:
            if (event == kEventEnter) {
                if (!HasAccessToken())
                    ChangeState(kStateDisabled);
                else if (SelectEndpoint())
                    OpenGateway();
                else
                    ChangeState(kStateInit);
            } else if (event == kEventConnected) {
                JoinChannel();
            } else if (event == kEventLoggedIn) {
                mRetryDelay = kRetryFirst;
                ChangeState(kStateReady);
            } else if (event == kEventDisconnected) {
                ScheduleRetry("the chat connection failed");
            } else if (event == kEventDisable) {
                ChangeState(kStateDisabled);
            }
            break;
        case kStateReady:
            if (event == kEventDisconnected)
                ScheduleRetry("the chat connection was lost");
            else if (event == kEventDisable)
                ChangeState(kStateDisabled);
            break;
        default:
            // Waiting: switched off, no token, or a pause before the next attempt.
            if (event == kEventTokenReady) {
                mRetryAt = 0;
                ChangeState(kStateInit);
            } else if ((event == kEventNone || event == kEventEnable) && IsEnabled() && HasAccessToken() &&
                       Now() >= mRetryAt) {
                mRetryAt = 0;
                ChangeState(kStateInit);
            }
            break;
    }
    AdvanceEvent();
}

// --- Sign-in ------------------------------------------------------------------------------------

cZKString cQXSmashcast::BuildAuthorizeUrl() {
    const cZKString state = mOAuthStates.Issue(Now());
    cZKString url(Setting("api_url"));
    url += "/oauth/login?app_token=";
    url += Setting("client_id").UriEncode();
    url += "&state=";
    url += state;
    url += "&force_auth=true";
    return url;
}

std::string cQXSmashcast::ExchangeBody(const cZKString& requestToken) {
    const std::string id = Setting("client_id").GetString();
    Json::Value body(Json::objectValue);
    body["app_token"] = id;
    body["grant_type"] = "authorization_code";
    // Encoded whole on one line, however long the credentials are.
    body["hash"] = Base64Line(id + Setting("client_secret").GetString());
    body["request_token"] = requestToken.GetString();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, body);
}

bool cQXSmashcast::OAuthExchange(const cZKString& requestToken) {
    if (requestToken.Length() == 0) return false;
    if (!mLife) return false;
    std::shared_ptr<cLife> life = mLife;
    const bool sent = mRequests.PostJson(mNetMan.Get(), std::string(Setting("api_url").GetString()) + "/oauth/exchange",
                                         ExchangeBody(requestToken), [life](int32 status, const std::string& body) {
                                             if (life->mPlugin != nullptr) life->mPlugin->OAuthBearerToken(status, body);
                                         });
    if (!sent) {
        ZKLog(3, kLogNETW, "cQXSmashcast::OAuthExchange - the request could not be sent");
        mAuthStatus = "failed: the request token could not be sent to Smashcast";
        return false;
    }
    mAuthStatus = "pending";
    return true;
}

void cQXSmashcast::OAuthBearerToken(int32 status, const std::string& body) {
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXSmashcast::OAuthBearerToken(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        mAuthStatus = cZKString::Formatted("failed: Smashcast refused the request token (%d)", static_cast<int>(status));
        return;
    }
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &answer, &errors) || !answer.isObject() ||
        !answer["access_token"].isString() || answer["access_token"].asString().empty()) {
        ZKLog(6, kLogNETW, "cQXSmashcast::OAuthBearerToken() - Json::Exception() %s",
              errors.empty() ? "no access_token in the answer" : errors.c_str());
        mAuthStatus = "failed: Smashcast's answer held no access token";
        return;
    }
    mConfig->SetString(Key("access_token"), answer["access_token"].asCString());
    SaveConfig();
    mAuthStatus = "signed in";
    ZKLog(6, kLogNETW, "cQXSmashcast::OAuthBearerToken - access token stored");
    SetNextEvent(kEventTokenReady);
}

cZKString cQXSmashcast::GetAuthStatus() {
    if (mAuthStatus.Length() > 0) return mAuthStatus;
    return cZKString(HasAccessToken() ? "signed in" : "");
}
