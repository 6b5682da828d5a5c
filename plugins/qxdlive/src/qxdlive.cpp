#include "qxdlive.h"

#include <cstring>
#include <memory>

#include "config.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxconnector_lookup.h"
#include "qxkeys.h"
#include "qxplugin_services.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkframework.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zksubscriptions.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

cZKString ProtocolName() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }

const char* const kTokenNames[] = {"qxdlive_channel", "qxdlive_status", "qxdlive_title", "qxdlive_playing",
                                   "qxdlive_followage"};

}  // namespace

// --- Settings -----------------------------------------------------------------------------------

const std::vector<cQXDLive::cSetting>& cQXDLive::FirstRunSettings() {
    // Every DLive address is a setting, so that a test can point the plugin at a local stand-in.
    static const std::vector<cSetting> settings = {
        {"pluginEnabled", 'b', "false"},
        {"enableWidget_status", 'b', "true"},
        {"enableWidget_viewers", 'b', "false"},
        {"api_url", 's', "https://api.dlive.tv/"},
        {"oauth_url", 's', "https://dlive.tv/"},
        {"channel", 's', ""},
        {"client_id", 's', ""},
        {"client_secret", 's', ""},
        {"token", 's', ""},
        {"token_expiryts", 'U', "0"},
        {"title", 's', "tbd"},
        {"playing", 'u', "0"},
        {"desc", 's', ""},
        {"GetGamesTS", 'U', "0"},
        {"oauth_token_url", 's', "https://api.dlive.tv/oauth/token"},
    };
    return settings;
}

void cQXDLive::WriteFirstRunSettings() {
    cIConfig* config = mConfig.Get();
    for (const cSetting& s : FirstRunSettings()) {
        const cAssetKey key = Key(s.mKey);
        switch (s.mKind) {
            case 'b':
                config->SetBool(key, std::strcmp(s.mValue, "true") == 0);
                break;
            case 'u':
                config->SetUint32(key, static_cast<uint32>(std::strtoul(s.mValue, nullptr, 10)));
                break;
            case 'U':
                config->SetUint64(key, std::strtoull(s.mValue, nullptr, 10));
                break;
            default:
                config->SetString(key, s.mValue);
                break;
        }
    }
}

cZKString cQXDLive::Setting(const char* key) {
    if (mConfig.Get() == nullptr) return cZKString();
    return cZKString(mConfig->GetString(Key(key)));
}

void cQXDLive::SaveConfig() {
    if (mConfig.Get() != nullptr && !static_cast<cPluginConfig*>(mConfig.Get())->Save())
        ZKLog(3, kLogMAIN, "cQXDLive - the settings could not be saved");
}

// --- Plugin -------------------------------------------------------------------------------------

cQXDLive::cQXDLive()
    : mStatusWidget(kId, kStatusWidgetName, "enableWidget_status"),
      mViewersWidget(kId, kPlotWidgetName, "enableWidget_viewers"),
      mClock([] { return GetFrameworkTime(kTimeMilliseconds); }),
      mWallClock([] { return static_cast<uint64>(ZKTime::Now()); }) {
    // The status widget keeps a place of its own; the viewers widget the plain widgetPosX... keys.
    mStatusWidget.SetPlaceInAdd(kStatusWidgetName);
}

cQXDLive::~cQXDLive() {
    if (mLife) mLife->mPlugin = nullptr;
}

bool cQXDLive::Init(uint32 flags) {
    mNumber = flags;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (mNetMan.Get() == nullptr) return false;
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEventHandler.Get() == nullptr) return false;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (mWebSocketD.Get() == nullptr) return false;
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    if (db.Get() == nullptr) return false;
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return false;

    dlive::viewer::CreateTable(db.Get());
    // The application's viewer pages ask whether an application viewer has a DLive row.
    qxconnectors::RegisterViewerLookup(GetId(), [](uint32 qxviewerid) {
        dlive::viewer viewer;
        return viewer.SelectByQXViewerId(qxviewerid);
    });

    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key(kId))) {
        WriteFirstRunSettings();
        if (!config->Save()) ZKLog(3, kLogMAIN, "cQXDLive::Init - the first-run settings could not be saved");
    }
    config->SetString(Key("redirect_uri"), qxweb::LocalAddress(kRedirectPath));
    config->SetString(Key("ws_url"), "");
    // Secrets never reach the log: only whether they are there.
    for (const char* secret : {"client_secret", "token", "refresh_token"})
        ZKLog(7, kLogNETW, "cQXDLive::Init - %s %s", secret, Setting(secret).Length() ? "set" : "empty");

    mLife = std::make_shared<cLife>(cLife{this});

    RegisterRoutes();
    Subscribe();
    RegisterTokens();
    mWebSocketD->AddProtocolHandler(ProtocolName(), NewCallback<cQXDLive, cZKEvent_OnConnection>(
                                                        this, &cQXDLive::OnWSProtocolFlowControl, {},
                                                        "cQXDLive::OnWSProtocolFlowControl"));
    std::shared_ptr<cLife> life = mLife;
    mWebSocketD->RegisterFeed(cZKString(kPlotWidgetName), [life](Json::Value& message) {
        if (life->mPlugin != nullptr) life->mPlugin->OnWSMsg(message);
    });
    mFeedRegistered = true;
    mStatusWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { UpdateStatusWidget(Now()); });
    mViewersWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { SendViewersData(0, 0); });
    return true;
}

void cQXDLive::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() == nullptr) return;
    static const cZKString dataPlugin(kRouteDataPlugin), configPlugin(kRouteConfigPlugin), dataAuth(kRouteDataAuth),
        configAuth(kRouteConfigAuth), token(kRouteToken), auth(kRouteAuth), gameType(kRouteGameType),
        audience(kRouteAudience);
    constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    // Settings change by POST only; everything else is read with GET.
    qxweb::AddRoutes<cQXDLive>(httpd.Get(), this,
                               {{&dataPlugin, kGet, &cQXDLive::OnHttpGet, "cQXDLive::OnHttpGet"},
                                {&configPlugin, kPost, &cQXDLive::OnHttpPost, "cQXDLive::OnHttpPost"},
                                {&dataAuth, kGet, &cQXDLive::OnHttpGet, "cQXDLive::OnHttpGet"},
                                {&configAuth, kPost, &cQXDLive::OnHttpPost, "cQXDLive::OnHttpPost"},
                                {&token, kGet, &cQXDLive::OnHttpGet, "cQXDLive::OnHttpGet"},
                                {&auth, kGet, &cQXDLive::OnHttpGet, "cQXDLive::OnHttpGet"},
                                {&gameType, kGet, &cQXDLive::OnHttpOptions, "cQXDLive::OnHttpOptions"},
                                {&audience, kGet, &cQXDLive::OnHttpOptions, "cQXDLive::OnHttpOptions"}});
    // The browser comes back from DLive without the admin login: the route checks the state
    // value it brings instead.
    httpd->SetRouteFlags(cZKString(kRouteToken), cIVQHttpd::kRoutePublic);
    // The sign-in return is a GET: it takes no body.
    httpd->SetRouteMaxBody(cZKString(kRouteToken), 0);
    mRoutesRegistered = true;
}

void cQXDLive::Subscribe() {
    mOnUserCreate = NewNamedEventCallback<cQXDLive, cUserCreate>(this, &cQXDLive::OnUserCreate, {},
                                                                 "cQXDLive::OnUserCreate");
    mEventHandler->AddHandler(cUserCreate::kIID, kQXPriorityOthers, mOnUserCreate.Get());
    mOnChannelMsg = NewCallback<cQXDLive, cChannelMsg>(
        this, &cQXDLive::OnChannelMsg, [this](cChannelMsg* e) { return TakesChatLine(*e); }, "cQXDLive::OnChannelMsg");
    mEventHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mOnChannelMsg.Get());
    // Only the bot's own moderation and status events, while the plugin is on.
    mOnChannelModeration = NewCallback<cQXDLive, cChannelModeration>(
        this, &cQXDLive::OnChannelModeration, [this](cChannelModeration* e) { return IsEnabled() && e->mService == "qx"; },
        "cQXDLive::OnChannelModeration");
    mEventHandler->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mOnChannelModeration.Get());
    mOnChannelStatus = NewCallback<cQXDLive, cChannelStatus>(
        this, &cQXDLive::OnChannelStatus, [this](cChannelStatus* e) { return IsEnabled() && e->mService == "qx"; },
        "cQXDLive::OnChannelStatus");
    mEventHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, mOnChannelStatus.Get());
}

bool cQXDLive::Shutdown() {
    // Answers and socket events still on the way find no plugin any more.
    if (mLife) mLife->mPlugin = nullptr;
    mLife.reset();

    if (mScript.Get() != nullptr && mTokensRegistered) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        for (const char* name : kTokenNames) tokens.erase(Key(name));
    }
    mTokensRegistered = false;
    qxconnectors::UnregisterViewerLookup(GetId());

    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() != nullptr && mRoutesRegistered) {
        httpd->RemoveUrlHandlers(this);
        httpd->SetRouteFlags(cZKString(kRouteToken), cIVQHttpd::kRouteAdmin);
    }
    mRoutesRegistered = false;

    ZKRemoveSubscriptions(mEventHandler.Get(), {{cUserCreate::kIID, std::addressof(mOnUserCreate)},
                                                {cChannelMsg::kIID, std::addressof(mOnChannelMsg)},
                                                {cChannelModeration::kIID, std::addressof(mOnChannelModeration)},
                                                {cChannelStatus::kIID, std::addressof(mOnChannelStatus)}});

    if (mWebSocketD.Get() != nullptr) {
        if (mFeedRegistered) mWebSocketD->UnregisterFeed(cZKString(kPlotWidgetName));
        mWebSocketD->RemoveProtocolHandlers(this);
    }
    mFeedRegistered = false;
    mStatusWidget.Detach();
    mViewersWidget.Detach();
    mOAuthStates.Clear();
    mWebSocketD = nullptr;
    mEventHandler = nullptr;
    mNetMan = nullptr;
    mScript = nullptr;
    return true;
}

int32 cQXDLive::Update(uint32, float) {
    // Most ticks have nothing due: they compare and end, reading a clock only where one counts.
    if (mConfig.Get() == nullptr) return 0;
    if (IsEnabled()) OAuthRefreshIfDue();
    if (mStatusWidget.IsShown()) UpdateStatusWidget(Now());
    return 0;
}

int32 cQXDLive::GetWidgetStatus(Json::Value& widgets) {
    mStatusWidget.TakeDefinition(widgets);
    mViewersWidget.TakeDefinition(widgets);
    return 0;
}

int32 cQXDLive::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

// --- Script tokens ------------------------------------------------------------------------------

void cQXDLive::RegisterChannelToken() {
    cZKString page(Setting("oauth_url"));
    page += Setting("channel");
    mScript->GetTokens()[Key("qxdlive_channel")] = cToken(page);
}

void cQXDLive::RegisterTokens() {
    RegisterChannelToken();
    cIVQScript* script = mScript.Get();
    qxplugin::AddToken(script, "qxdlive_status",
                       qxplugin::TokenHelp("get the status of the channel on dlive.tv", "status, viewer count, uptime, follows etc"),
                       nullptr, [this](const cZKString& a, cIConfig* p) { return TokenStatus(a, p); });
    qxplugin::AddToken(script, "qxdlive_title",
                       qxplugin::TokenHelp("set stream title", "---", "\"$(qxdlive_title, $title)\""),
                       qxplugin::TokenParams({"title"}),
                       [this](const cZKString& a, cIConfig* p) { return TokenTitle(a, p); });
    qxplugin::AddToken(script, "qxdlive_playing",
                       qxplugin::TokenHelp("set playing", "---", "\"$(qxdlive_playing, $playing)\""),
                       qxplugin::TokenParams({"playing"}),
                       [this](const cZKString& a, cIConfig* p) { return TokenPlaying(a, p); });
    qxplugin::AddToken(script, "qxdlive_followage", qxplugin::TokenHelp("get time since viewer first followed "),
                       qxplugin::TokenParams({}),
                       [this](const cZKString& a, cIConfig* p) { return TokenFollowage(a, p); });
    mTokensRegistered = true;
}

// The plugin has no source for the stream's state: DLive's stream reads as offline.
cZKString cQXDLive::TokenStatus(const cZKString&, cIConfig*) { return cZKString("dlive: offline"); }

cZKString cQXDLive::TokenTitle(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    const cZKString title(params->GetString(Key("title")));
    if (title.Length() == 0) return cZKString("mixer title update failed: no empty titles please");
    mConfig->SetString(Key("title"), title);
    return cZKString();
}

cZKString cQXDLive::TokenPlaying(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    if (cZKString(params->GetString(Key("playing"))).Length() == 0)
        return cZKString("mixer playing update failed: invalid 'games' specified");
    return cZKString();
}

cZKString cQXDLive::TokenFollowage(const cZKString&, cIConfig* params) {
    if (params == nullptr) return cZKString();
    dlive::viewer viewer;
    if (!viewer.SelectByQXViewerId(params->GetUint32(Key("viewerid"), 0))) return cZKString();
    // A viewer who never followed has no follow age.
    if (viewer.mFirstFollowed.IsNull()) return cZKString();
    int64 since = ZKTime::FileTimeToUnixTime(ZKTime::SystemTimeToFileTime(viewer.mFirstFollowed.GetTime()));
    if (since < 0) since = 0;
    return ZKTime::FormatDurationSince(since);
}

// --- Events -------------------------------------------------------------------------------------

bool cQXDLive::TakesChatLine(const cChannelMsg& msg) {
    // The connectors' one rule: lines addressed here or to "qx", the bot's unaddressed lines and
    // other services' chat; never a reply or notice addressed to another connector.
    return IsEnabled() && QXConnectorTakes(msg, GetId(), true);
}

// DLive has no chat connection here, so a line taken has nowhere to go. Nothing in it is expanded
// either: a viewer's line could hold any token. With no work in it, it is not profiled.
uint32 cQXDLive::OnChannelMsg(cChannelMsg*) { return 0; }

uint32 cQXDLive::OnUserCreate(cUserCreate*) { return 0; }

uint32 cQXDLive::OnChannelModeration(cChannelModeration*) { return 0; }

uint32 cQXDLive::OnChannelStatus(cChannelStatus* event) {
    if (event == nullptr || mConfig.Get() == nullptr || event->mValue.Length() == 0) return 0;
    if (event->mStatus == 6)
        mConfig->SetString(Key("title"), event->mValue);
    else if (event->mStatus == 7)
        SetPlaying(event->mValue);
    return 0;
}
