// The Discord plugin's life (construction, Init, Shutdown, the tick), its REST requests, the
// event subscriptions, the script tokens and the dashboard's status widget.
#include "qxdiscord.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"
#include "config_model.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxdiscord_kept.h"
#include "qxdiscordfactory.h"
#include "qxconnector_lookup.h"
#include "qxkeys.h"
#include "qxplugin_registry.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkframework.h"
#include "zkhttpresponse.h"
#include "zklogin.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// The handler registration in Init, every send to the dashboard and the hash test in
// OnWSProtocolFlowControl take the name from here, so the three must stay in step.
cZKString ProtocolName() { return cZKString(kKey_ChirpadooWS.GetKeyName()); }

// A header value of the framework's answer to a request: what the response's head said.
cZKString AnswerHeader(const cZKEvent_OnPacket* answer, const cIAssetKey& name) {
    // An answer without a packet gives an empty string, the same as a packet that is no HTTP
    // response, so a caller can't tell these apart from an empty header.
    if (answer == nullptr || answer->mpPacket.Get() == nullptr) return cZKString();
    cIZKPacketHeader* framing = answer->mpPacket->GetHeader();
    cZKHttpResponse* response = nullptr;
    if (framing == nullptr || !framing->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&response)) ||
        response == nullptr)
        return cZKString();
    // The guard takes its own reference before the one handed out by QueryResponse is given back.
    // In the reverse order the response could be gone before its header is read.
    tAutoRefCount<cZKHttpResponse> hold(response);
    response->Release();
    return cZKString(response->mHeaders.GetString(name));
}

}  // namespace

// Seconds as Discord writes them in Retry-After ("2", "0.25") in milliseconds, rounded up; 0
// for anything else.
uint64 cQXDiscord::RetryAfterMs(const cZKString& text) {
    // Nothing longer than 32 characters is parsed; such a text counts as no number and gives 0.
    if (text.Length() == 0 || text.Length() > 32) return 0;
    const char* begin = text.GetString();
    char* end = nullptr;
    const double seconds = std::strtod(begin, &end);
    // strtod stops at the first character it can't use, so "2s" fails the test on *end and a word
    // or a date fails end == begin. It also accepts "inf" and "nan", which isfinite refuses.
    if (end == begin || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return 0;
    // "0.25" becomes 250 and "0.0001", a tenth of a millisecond, becomes 1. Rounding up keeps the
    // wait from ending before the time the server named.
    const double ms = std::ceil(seconds * 1000.0);
    // The limit is compared as a double before the cast, because converting a double too large for
    // uint64 is undefined. "1e300" therefore gives kLongestRateLimitMs.
    return ms >= static_cast<double>(cQXDiscord::kLongestRateLimitMs) ? cQXDiscord::kLongestRateLimitMs
                                                                        : static_cast<uint64>(ms);
}

// --- Settings -----------------------------------------------------------------------------------

const std::vector<cQXDiscord::cSetting>& cQXDiscord::FirstStartSettings() {
    // The service addresses are settings so that a test can point them at a local stand-in;
    // `web_url`, `invite_url` and `api_version` are read with their defaults until one is stored.
    static const std::vector<cSetting> settings = {
        {"pluginEnabled", true, "false"},
        {"enableWidget_status", true, "true"},
        {"api_url", false, "https://discord.com/api"},
        {"client_id", false, ""},
        {"token", false, ""},
    };
    return settings;
}

// Runs from Init when no stored settings load. Values are kept as text in the table, and a boolean
// one is true just when its text is exactly "true", so pluginEnabled starts as false and
// enableWidget_status as true.
void cQXDiscord::WriteFirstStartSettings() {
    for (const cSetting& s : FirstStartSettings()) {
        if (s.mIsBool)
            mConfig->SetBool(Key(s.mKey), std::strcmp(s.mValue, "true") == 0);
        else
            mConfig->SetString(Key(s.mKey), s.mValue);
    }
}

// Returns a copy, which may outlive the JSON object, unlike the pointer TextIn gives.
cZKString cQXDiscord::JsonText(const Json::Value& object, const char* name) {
    const char* text = TextIn(object, name);
    return *text != '\0' ? cZKString(text) : cZKString();
}

// The pointer returned belongs to the JSON value and is good only while that object lives
// unchanged. A missing member, a number or a null all read as "", never as a null pointer.
const char* cQXDiscord::TextIn(const Json::Value& object, const char* name) {
    // Looking up a member by name in a JSON array, string or number is an error in jsoncpp, so
    // anything but an object is turned away first.
    if (!object.isObject()) return "";
    const Json::Value& v = object[name];
    return v.isString() ? v.asCString() : "";
}

// Hands out a reference, so the answer without settings has to be a static string; a temporary
// would be gone by the time the caller reads it. Setting returns a copy instead.
const cZKString& cQXDiscord::SettingText(const cAssetKey& key) {
    static const cZKString kNone;
    return mConfig.Get() != nullptr ? mConfig->GetString(key) : kNone;
}

cZKString cQXDiscord::Setting(const char* key) {
    if (mConfig.Get() == nullptr) return cZKString();
    return cZKString(mConfig->GetString(Key(key)));
}

// A failed save is logged and not reported to the caller, which carries on with the values held in
// mConfig.
void cQXDiscord::SaveConfig() {
    if (mConfig.Get() != nullptr && !mConfig->Save())
        ZKLog(3, kLogMAIN, "cQXDiscord - the settings could not be saved");
}

// The process's monotonic clock in milliseconds (a test's fake clock when one is installed).
uint64 cQXDiscord::Now() const { return ZKTime::TicksNow() / 1000000ull; }

// --- Plugin -------------------------------------------------------------------------------------

cQXDiscord::cQXDiscord() : mKept(std::make_unique<cKept>()) { RegisterDiscordFactory(); }

// Needed when Shutdown did not run: closures still holding the shared cLife then see a null plugin
// instead of a dangling pointer. After Shutdown mLife is empty and nothing is left to do.
cQXDiscord::~cQXDiscord() {
    if (mLife) mLife->mPlugin = nullptr;
}

// The four services are fetched first, and without any one of them Init gives up before it touches
// the database or registers anything. The web server and the script engine are optional;
// RegisterRoutes and RegisterTokens do without them.
bool cQXDiscord::Init(uint32 flags) {
    mNumber = flags;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mNetMan.Get() == nullptr || mWebSocketD.Get() == nullptr || db.Get() == nullptr ||
        mEventHandler.Get() == nullptr) {
        // The services that were found are released again, so a refused Init keeps no reference to
        // them.
        mNetMan = nullptr;
        mWebSocketD = nullptr;
        mEventHandler = nullptr;
        return false;
    }

    cDiscordViewer::CreateTable(db.Get());
    // The application asks whether a viewer has a Discord account (the viewer grid's icons).
    qxconnectors::RegisterViewerLookup(GetId(), [](uint32 qxviewerid) {
        // The lookup captures nothing and makes its own row for each question, so it doesn't
        // depend on this plugin object. Shutdown still takes it out by the plugin's id.
        cDiscordViewer row;
        return row.SelectByQXViewerId(qxviewerid);
    });

    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key("qxdiscord"))) {
        WriteFirstStartSettings();
        SaveConfig();
    }
    // Secrets never reach the log: only whether one is there.
    ZKLog(7, kLogNETW, "cQXDiscord::Init - token %s", Setting("token").Length() > 0 ? "set" : "empty");

    // Must exist before the authorizer below copies it, and SendRest refuses to send while it is
    // empty. Closures that may run late hold this small shared object rather than the plugin
    // itself.
    mLife = std::make_shared<cLife>(cLife{this});
    // A request that is authorized after Shutdown finds mPlugin null and gets false.
    mAuthorizer = [life = mLife](uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                                 const cZKString& body) {
        return life->mPlugin != nullptr && life->mPlugin->AuthorizeRequest(method, headers, url, query, body);
    };

    RegisterRoutes();
    Subscribe();
    mWebSocketD->AddProtocolHandler(ProtocolName(), NewCallback<cQXDiscord, cZKEvent_OnConnection>(
                                                        this, &cQXDiscord::OnWSProtocolFlowControl, {},
                                                        "cQXDiscord::OnWSProtocolFlowControl"));
    RegisterTokens();
    const bool on = IsEnabled();
    // The starting states depend on IsEnabled, so they are set once the settings are loaded.
    // Enabled means offline and waiting, not connected: the ticks in Update drive both links from
    // there.
    SetGatewayState(on ? kGatewayOffline : kGatewayDisabled);
    SetVoiceState(on ? kVoiceWaiting : kVoiceDisabled);
    qxplugin::AddHandover(&mHandover);
    return true;
}

// Without a web server no route is added and mRoutesRegistered stays false, which tells Shutdown
// that there is nothing to remove.
void cQXDiscord::RegisterRoutes() {
    tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer);
    if (httpd.Get() == nullptr) return;
    // Each route takes its one method; the server answers 405 to the others.
    const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
    const std::pair<const char*, int32> routes[] = {
        {kRouteDataPlugin, get},      {kRouteConfigPlugin, post},    {kRouteDataDiscord, get},
        {kRouteConfigDiscord, post},  {kRouteOptionsChannels, get}, {kRouteDataChannels, get},
        {kRouteConfigChannels, post}};
    // All the routes end in the same OnHttp, so it has to tell them apart itself; the filter made
    // by qxweb::Only lets through the one method paired with the route.
    for (const auto& [route, method] : routes)
        httpd->AddUrlHandler(cZKString(route), NewCallback<cQXDiscord, cHttpTransaction>(
                                                   this, &cQXDiscord::OnHttp, qxweb::Only(method), "cQXDiscord::OnHttp"));
    mRoutesRegistered = true;
}

// The callbacks are kept in members because Shutdown must hand the same objects back to
// RemoveHandler. The filters run per event, so switching the plugin on or off takes effect without
// subscribing again.
void cQXDiscord::Subscribe() {
    // A local copy that the chat filter captures by value, since the filter outlives this
    // function.
    const cZKString id = GetId();
    mOnChannelMsg = NewCallback<cQXDiscord, cChannelMsg>(
        this, &cQXDiscord::OnChannelMsg,
        [this, id](cChannelMsg* e) { return IsEnabled() && QXConnectorTakes(*e, id, false); }, "cQXDiscord::OnChannelMsg");
    mOnChannelModeration = NewCallback<cQXDiscord, cChannelModeration>(
        this, &cQXDiscord::OnChannelModeration,
        [this](cChannelModeration* e) { return IsEnabled() && e->mService == *GetQXString(); },
        "cQXDiscord::OnChannelModeration");
    mOnUserCreate = NewNamedEventCallback<cQXDiscord, cUserCreate>(
        this, &cQXDiscord::OnUserCreate, [this](cUserCreate*) { return IsEnabled(); }, "cQXDiscord::OnUserCreate");
    // Only the voice client's UDP link is the plugin's: every other connection passes by.
    mOnConnection = NewCallback<cQXDiscord, cZKEvent_OnConnection>(
        this, &cQXDiscord::OnConnection,
        [this](cZKEvent_OnConnection* e) { return mVoiceLogin.Get() != nullptr && mVoiceLogin->Matches(e->mpConnection.Get()); },
        "cQXDiscord::OnConnection");
    mOnPacket = NewCallback<cQXDiscord, cZKEvent_OnPacket>(
        this, &cQXDiscord::OnPacket,
        [this](cZKEvent_OnPacket* e) { return mVoiceLogin.Get() != nullptr && mVoiceLogin->Matches(e->mpConnection.Get()); },
        "cQXDiscord::OnPacket");
    // Each id and member paired here needs its counterpart in the table in Shutdown; a handler
    // left out there would stay subscribed with a pointer to this plugin.
    mEventHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mOnChannelMsg);
    mEventHandler->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mOnChannelModeration);
    mEventHandler->AddHandler(cUserCreate::kIID, kQXPriorityOthers, mOnUserCreate);
    mEventHandler->AddHandler(kEID_OnConnection, kQXPriorityOthers, mOnConnection);
    mEventHandler->AddHandler(kEID_OnPacket, kQXPriorityOthers, mOnPacket);
}

// The token functions capture the plugin's raw pointer, unlike the REST closures, so Shutdown has
// to erase both entries before the object goes away.
void cQXDiscord::RegisterTokens() {
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    if (mScript.Get() == nullptr) return;
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();
    cTokenHelp status;
    status.mDesc = "discord status";
    status.mReturns = "service status";
    tokens[Key("qxdiscord_status")] =
        cToken(status, [this](const cZKString& n, cIConfig* v) { return Token_Status(n, v); });
    cTokenHelp invite;
    invite.mDesc = "display the current permainvite for the connected server";
    invite.mReturns = "invite url";
    tokens[Key("qxdiscord_invite")] =
        cToken(invite, [this](const cZKString& n, cIConfig* v) { return Token_Invite(n, v); });
}

// The order matters: late callbacks are cut off first, then replies, gateway and voice are closed,
// then the kept statements, and the service references go last because the removals need them.
bool cQXDiscord::Shutdown() {
    // Answers and hooks still on the way find no plugin any more.
    if (mLife) mLife->mPlugin = nullptr;
    // This drops only the plugin's share. Closures still under way own theirs, so they can go on
    // reading the null mPlugin.
    mLife.reset();
    mAuthorizer = nullptr;
    // At a stop the texts were handed over already; what a plugin switched off leaves is logged.
    qxplugin::RemoveHandover(&mHandover);
    LeaveRepliesUnsent();
    CloseGateway();
    CloseVoice();
    mLeftReplies.End();
    qxconnectors::UnregisterViewerLookup(GetId());
    cDiscordViewer::ForgetCachedRows();
    // The kept statements are closed after the replies and both links, so those steps can still
    // use them.
    mKept->Close();

    if (mScript.Get() != nullptr) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        tokens.erase(Key("qxdiscord_status"));
        tokens.erase(Key("qxdiscord_invite"));
    }
    if (mRoutesRegistered) {
        if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer); httpd.Get() != nullptr)
            httpd->RemoveUrlHandlers(this);
        mRoutesRegistered = false;
    }
    if (mEventHandler.Get() != nullptr) {
        // Pairs each event id with the member holding its callback. std::addressof yields the
        // member's real address even if the smart pointer overloads the & operator.
        const struct {
            uint32 mId;
            tAutoRefCount<CallbackBase>* mSlot;
        } subscriptions[] = {{cChannelMsg::kIID, std::addressof(mOnChannelMsg)},
                             {cChannelModeration::kIID, std::addressof(mOnChannelModeration)},
                             {cUserCreate::kIID, std::addressof(mOnUserCreate)},
                             {kEID_OnConnection, std::addressof(mOnConnection)},
                             {kEID_OnPacket, std::addressof(mOnPacket)}};
        for (const auto& s : subscriptions) {
            // A slot is empty when Init stopped before Subscribe, and there is then no handler to
            // remove.
            if (s.mSlot->Get() != nullptr) mEventHandler->RemoveHandler(s.mId, s.mSlot->Get());
            *s.mSlot = nullptr;
        }
    }
    // Has to come before mWebSocketD is cleared, as it removes the handler that points at this
    // object.
    if (mWebSocketD.Get() != nullptr) mWebSocketD->RemoveProtocolHandlers(this);
    mWidgetClients = 0;
    mWebSocketD = nullptr;
    mEventHandler = nullptr;
    mNetMan = nullptr;
    mScript = nullptr;
    return true;
}

int32 cQXDiscord::Update(uint32, float) {
    ZK_PROFILE(cQXDiscord_Update);
    // Read once, so all the steps of a tick work with the same instant.
    const uint64 now = Now();
    UpdateGateway(now);
    UpdateVoice(now);
    SendWidgetStatus(now);
    mLeftReplies.Tick(now);
    return 0;
}

// Finds the plugin's own widget in the dashboard's list, marks it enabled or not and leaves the
// others alone. The copy kept here supplies the "src" that SendStatusWidgetControl sends later.
int32 cQXDiscord::GetWidgetStatus(Json::Value& widgets) {
    if (!widgets.isArray()) return 0;
    for (Json::Value& widget : widgets) {
        if (!widget.isObject() || !widget["name"].isString() || widget["name"].asString() != kStatusWidget) continue;
        widget["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(Key("enableWidget_status"), false);
        // Copied after "enabled" is set, so the kept definition carries that value too.
        mStatusWidgetDef = widget;
    }
    return 0;
}

int32 cQXDiscord::GetStatus(Json::Value& out) {
    out["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKey_pluginEnabled, false);
    out["msgsin"] = mMessagesIn;
    out["msgsout"] = mMessagesOut;
    return 0;
}

// --- REST ---------------------------------------------------------------------------------------

uint32 cQXDiscord::ApiVersion() {
    // A stored 0 and a missing value are treated alike: both give kApiVersionDefault.
    const uint32 version = mConfig.Get() != nullptr ? mConfig->GetUint32(Key("api_version"), 0) : 0;
    return version != 0 ? version : kApiVersionDefault;
}

cZKString cQXDiscord::ApiUrl(const cZKString& path) {
    cZKString url = Setting("api_url");
    while (url.EndsWithChar('/')) url.Truncate(url.Length() - 1);
    url.AppendFormat("/v%u", static_cast<unsigned>(ApiVersion()));
    url += path;
    return url;
}

// Without a framework or its configuration the version reads 0.0; the text is still complete.
cZKString cQXDiscord::UserAgent() {
    uint32 major = 0, minor = 0;
    if (cIFramework* fw = ZKProcessFramework()) {
        if (cIConfig* config = fw->GetConfig()) {
            major = config->GetUint32(kKey_versionMajor, 0);
            minor = config->GetUint32(kKey_versionMinor, 0);
        }
    }
    return cZKString::Formatted("DiscordBot (chirpadoo, %u.%u) Linux qxdiscord/1.0", static_cast<unsigned>(major),
                                static_cast<unsigned>(minor));
}

// Reached through mAuthorizer for the requests SendRest hands over. The token is read from the
// settings at each call, so a changed token counts from the next request on, and without one the
// answer is false.
bool cQXDiscord::AuthorizeRequest(uint32, cIConfig& headers, const cZKString& url, const cZKString&,
                                  const cZKString&) {
    const cZKString token = Setting("token");
    if (token.Length() == 0) return false;
    // The token goes only where TLS carries it.
    if (!url.StartsWith(cZKString("https://"))) {
        ZKLog(3, kLogNETW, "cQXDiscord - api_url is no https:// address; the request was not sent");
        return false;
    }
    headers.SetString(Key("Authorization"), cZKString("Bot ") + token);
    headers.SetString(kKey_User_Agent, UserAgent());
    return true;
}

// False when the plugin has no network service or is shut down, and then the answer function is
// not called. Otherwise the result is that of SendHTTP.
bool cQXDiscord::SendRest(uint32 method, const cZKString& url, const cZKString& query, const cZKString& body,
                          const tAnswer& answer) {
    if (mNetMan.Get() == nullptr || !mLife) return false;
    std::shared_ptr<cLife> life = mLife;
    // The closure owns a share of cLife and passes the plugin to the answer function as an
    // argument, so callers need not capture a plugin pointer that could go stale. After Shutdown,
    // or without an event, the answer is dropped.
    auto completion = [life, answer](cZKEvent_OnPacket* e) -> int {
        if (life->mPlugin != nullptr && e != nullptr) answer(*life->mPlugin, e);
        return 1;
    };
    // The content type is given only when there is a body; a request without one passes an empty
    // string.
    return mNetMan->SendHTTP(mAuthorizer, method, url, query, body,
                             cZKString(body.Length() > 0 ? "application/json" : ""), completion,
                             tAutoRefCount<cIObject>(), false);
}

// An answer without a packet leaves the present limit as it is. At clock 5000 a Retry-After of
// "0.25" sets the end to 5250; a missing or unreadable header adds 0, so the end is the current
// time.
void cQXDiscord::OnRateLimited(const cZKEvent_OnPacket* answer) {
    if (answer == nullptr || answer->mpPacket.Get() == nullptr) return;
    mRateLimitEnd = Now() + RetryAfterMs(AnswerHeader(answer, kKey_RETRY_AFTER));
}

// --- Events -------------------------------------------------------------------------------------

// The chat relay, the moderation requests and the voice connection's UDP link take these.
uint32 cQXDiscord::OnChannelModeration(cChannelModeration*) { return 0; }
uint32 cQXDiscord::OnUserCreate(cUserCreate*) { return 0; }

// --- Tokens -------------------------------------------------------------------------------------

cZKString cQXDiscord::Token_Status(const cZKString&, cIConfig*) {
    // Stands for every state the switch doesn't name, the disabled one among them.
    const char* word = "disabled";
    switch (mGatewayState) {
        case kGatewayOffline: word = "offline"; break;
        case kGatewayConnecting: word = "connecting"; break;
        case kGatewayOnline: word = "online"; break;
        default: break;
    }
    return cZKString("discord: ") + word;
}

// Empty unless both a guild id and an invite code for that guild are stored.
cZKString cQXDiscord::Token_Invite(const cZKString&, cIConfig*) {
    const cZKString guild = Setting("guild_id");
    if (guild.Length() == 0 || mConfig.Get() == nullptr) return cZKString();
    // The code is stored per guild: for guild_id "42" the key is "guild_invite_42".
    const cZKString code(mConfig->GetString(cAssetKey("guild_invite_%s", guild.GetString())));
    if (code.Length() == 0) return cZKString();
    cZKString link = Setting("invite_url");
    if (link.Length() == 0) link = "https://discord.gg";
    while (link.EndsWithChar('/')) link.Truncate(link.Length() - 1);
    link.AppendChar('/');
    // Encoded so that a character such as "?" or "#" in the stored code can't change how the link
    // is read.
    link += code.UriEncode();
    return link;
}

// --- Status widget ------------------------------------------------------------------------------

uint32 cQXDiscord::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // For these events mRetryCount carries the hash of the protocol name, not a number of tries; a
    // connection under another protocol is ignored.
    if (event == nullptr || static_cast<uint32>(event->mRetryCount) != ProtocolName().GetHash()) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        // Counted before the control message goes out, because SendStatusWidgetControl sends
        // nothing while the count is 0.
        ++mWidgetClients;
        // A dashboard shows a plugin's widget once it is told to add it.
        if (mConfig.Get() != nullptr && mConfig->GetBool(Key("enableWidget_status"), false))
            SendStatusWidgetControl("add");
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect && mWidgetClients > 0) {
        // The test for a positive count above keeps a disconnect whose connect was not counted
        // from driving it below zero.
        --mWidgetClients;
    }
    return 0;
}

// Sends nothing until GetWidgetStatus has stored a definition. The message goes out under the
// protocol's name, not to one client, so dashboards that are already connected may be told again.
void cQXDiscord::SendStatusWidgetControl(const char* control) {
    if (mWidgetClients <= 0 || mWebSocketD.Get() == nullptr || !mStatusWidgetDef.isObject()) return;
    Json::Value m(Json::objectValue);
    m["service"] = "qxdiscord";
    m["feed"] = "dashboard";
    m["widget"] = kStatusWidget;
    m["control"] = control;
    // Only "add" needs the widget's source; other controls go without a "data" member.
    if (std::strcmp(control, "add") == 0) m["data"]["src"] = mStatusWidgetDef["src"];
    mWebSocketD->SendJson(ProtocolName(), m);
}

void cQXDiscord::SendWidgetStatus(uint64 now) {
    // The next feed is due only once the clock has passed mNextWidgetFeed; a tick at exactly that
    // value still waits.
    if (mWidgetClients <= 0 || mWebSocketD.Get() == nullptr || mConfig.Get() == nullptr ||
        !mConfig->GetBool(Key("enableWidget_status"), false) || mNextWidgetFeed >= now)
        return;
    // Counted from the present tick and not from the previous due time, so a long pause is
    // followed by one message and not by a burst.
    mNextWidgetFeed = now + kWidgetFeedPeriodMs;
    Json::Value m(Json::objectValue);
    m["service"] = "qxdiscord";
    m["feed"] = kStatusWidget;
    m["widget"] = kStatusWidget;
    m["plugin"] = IsEnabled() ? "Ready" : "Disabled";
    m["comms"] = mGatewayState == kGatewayOnline ? "Ready" : "Disabled";
    // The first match wins: a working voice link hides old failures, and a refusal hides the
    // failure count. Failures below kVoiceFailuresShown still read "Disabled", so a brief hiccup
    // isn't shown as a failing server.
    m["stream"] = mVoiceState == kVoiceReady              ? "Ready"
                  : mVoiceRefusal != 0                    ? "refused by Discord"
                  : mVoiceFailures >= kVoiceFailuresShown ? "server keeps failing"
                                                          : "Disabled";
    mWebSocketD->SendJson(ProtocolName(), m);
}

namespace {
cIPlugin* CreatecQXDiscord() { return new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord(); }
// Built during static initialisation. It is given the function and not a plugin, so no cQXDiscord
// is constructed at that point.
const cQXPluginRegistration kRegistration("qxdiscord", &CreatecQXDiscord);
}  // namespace
