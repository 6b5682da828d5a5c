// The alert plugin: life cycle, firing, the overlay queues and the alert tokens.
#include "qxalert.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include <json/reader.h>

#include "config.h"
#include "media_model.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxlogtail.h"
#include "qxpluginweb.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"
#include "zkplatform_fonts.h"

namespace qxalert {
const cAssetKey kKeyQueueMax = cAssetKey::FromText("alertQueueMax");
const cAssetKey kKeyEnableWidget = cAssetKey::FromText("enableWidget_viewerevents");
const cAssetKey kKeyLoadedDefaults = cAssetKey::FromText("loadedDefaultAlerts");
}  // namespace qxalert

using namespace qxalert;

namespace {

const cAssetKey kVarName = cAssetKey::FromText("name");
const cAssetKey kVarMessage = cAssetKey::FromText("message");
const cAssetKey kVarHostViewers = cAssetKey::FromText("host_viewers");
const cAssetKey kVarSelectedImage = cAssetKey::FromText("AlertSelectedImage");
const cAssetKey kTokenTest = cAssetKey::FromText("qxalert_test");
const cAssetKey kTokenMessage = cAssetKey::FromText("qxalert_message");
const cAssetKey kTokenAction = cAssetKey::FromText("qxalert_action");
const cAssetKey kArgId = cAssetKey::FromText("id");
const cAssetKey kArgRecipient = cAssetKey::FromText("recipient");
const cAssetKey kArgMessage = cAssetKey::FromText("message");
const cAssetKey kArgAlertId = cAssetKey::FromText("alertid");
const cAssetKey kArgAction = cAssetKey::FromText("action");
const cAssetKey kContextChannel = cAssetKey::FromText("channelname");
const cAssetKey kContextViewerId = cAssetKey::FromText("viewerid");
constexpr const char* kWidgetName = "qxalert_events";
constexpr const char* kBotIcon = "/images/icons/chirpadoo-64.png";
constexpr uint64 kQueueFullLogMs = 60000;
// The replay shows what the last bytes of the event log hold.
constexpr size_t kReplayBytes = 512;
// A shipped alert list larger than this is no list of ours.
constexpr size_t kMaxDefaultsBytes = 1 << 20;
constexpr uint32 kNewAlert = 0xFFFFFFFFu;

const cAssetKey kKeyImageId = cAssetKey::FromText("imageid");
const cAssetKey kKeySfxId = cAssetKey::FromText("sfxid");
const cAssetKey kKeyLiveEditor = cAssetKey::FromText("enableLiveEditor");
const cAssetKey kKeyEventsLog = cAssetKey::FromText("qxlog_eventslog");

// The routes, in the order they are registered.
constexpr const char* kRoutePluginData = "/plugin/qxalert/data/plugin";
constexpr const char* kRoutePluginConfig = "/plugin/qxalert/config/plugin";
constexpr const char* kRouteAlerts = "/plugin/qxalert/data/alerts";
constexpr const char* kRouteAlert = "/plugin/qxalert/data/alert";
constexpr const char* kRouteReset = "/plugin/qxalert/reset/alerts";
constexpr const char* kRouteAlertConfig = "/plugin/qxalert/config/alert";
constexpr const char* kRouteDelete = "/plugin/qxalert/delete/alert";
constexpr const char* kRouteAnims = "/plugin/qxalert/options/anims";
constexpr const char* kRouteFonts = "/plugin/qxalert/options/fonts";
constexpr const char* kRouteTest = "/plugin/qxalert/test";
constexpr const char* kRouteMedia = "/media/qxalert";
constexpr const char* kRouteSetConfig = "/plugin/qxalert/set/config";

// The text animations the editor offers: their names and values.
constexpr std::pair<const char*, const char*> kTextAnimations[] = {{"None", "none"}, {"Bouncey", "bounce"}, {"Fly In", "flyin"}};

bool Is(cHttpTransaction* transaction, const char* route) {
    return transaction->mRequest.mUrl.StartsWith(cZKString(route));
}

// A request parameter: the query's, else the JSON body's member (a POST from the pages).
cZKString Param(cHttpTransaction* transaction, const cAssetKey& key) {
    const cZKString fromQuery = transaction->mRequest.mQuery.GetString(key);
    if (fromQuery.Length() > 0 || transaction->mRequest.mBody.Length() == 0) return fromQuery;
    tAutoRefCount<cIConfig> body = qxweb::ReadBody(transaction, "cQXAlert - request");
    return body.Get() != nullptr ? body->GetString(key) : cZKString();
}

// The icon of a service's item on the viewer-events widget.
std::string ServiceIcon(const std::string& service, bool live) {
    if (service == "qx" || (live && service == kPluginId)) return kBotIcon;
    return "/plugin/" + service + "/icon-64.png";
}

Json::Value Item(uint64 ts, const std::string& event, const std::string& icon, uint32 viewerId, const char* name) {
    Json::Value item(Json::objectValue);
    item["ts"] = Json::UInt64(ts);
    item["viewerid"] = viewerId;
    item["event"] = event;
    item["icon"] = icon;
    // The widget decodes the entities once and draws the name as text.
    item["msg"] = qxweb::EscapeText(name, false);
    return item;
}

// The monotonic clock in milliseconds (the clock that tests replace with a fake one).
uint64 NowMs() { return ZKTime::TicksNow() / cTimer::GetTicksPerUnit(kTimeMilliseconds); }

// A subscription that runs only while the plugin is switched on.
template <class Event>
CallbackBase* WhileOn(cQXAlert* plugin, uint32 (cQXAlert::*handler)(Event*), const char* name) {
    return NewCallback<cQXAlert, Event>(
        plugin, handler, [plugin](Event* e) { return e != nullptr && plugin->IsEnabled(); }, name);
}

// The alert a host event fires, by its kind and manual flag; "" for none.
const char* HostAlertName(uint32 kind, uint32 manual) {
    switch (kind) {
        case kHostHosted:
            return manual == 1 ? "host" : manual == 0 ? "autohost" : "";
        case kHostUnhosted:
            return "unhost";
        case kHostHosting:
            return "hosting";
        case kHostUnhosting:
            return "unhosting";
        case kHostRaid:
            return "raid";
        default:
            return "";
    }
}

// A decimal text as an id; 0 when it is not a pure unsigned number that fits.
uint32 DecimalId(const cZKString& text) {
    const char* s = text.GetString();
    if (s == nullptr || *s < '0' || *s > '9') return 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(s, &end, 10);
    if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) return 0;
    return static_cast<uint32>(value);
}

tAutoRefCount<cIConfig> Arguments(std::initializer_list<const char*> names) {
    tAutoRefCount<cIConfig> params(cConfig::Create());
    if (params.Get() == nullptr) return params;
    params->SetUint32(kKey_argc, static_cast<uint32>(names.size()));
    uint32 n = 0;
    for (const char* name : names) {
        params->SetString(cAssetKey::FromText(cZKString::Formatted("arg%u", n++).GetString()), cZKString(name));
        params->SetString(cAssetKey::FromText(name), cZKString(""));
    }
    return params;
}

}  // namespace

cQXAlert::cQXAlert()
    : mWidget(kPluginId, kWidgetName, "enableWidget_viewerevents"), mFontSource(&ZKPlatform::FontFamilies) {}

cQXAlert::~cQXAlert() { Shutdown(); }

bool cQXAlert::QueryInterface(uint32 iid, void** out) {
    if (iid == cIQXOverlay::kIID) return ZKAnswer(this, static_cast<cIQXOverlay*>(this), out);
    return cZKPlugin::QueryInterface(iid, out);
}

bool cQXAlert::Init(uint32 number) {
    mNumber = number;
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    mScript = ZKServiceRef<cIVQScript>(kSID_Script);
    tAutoRefCount<cIDBConnection> database = qxdb::FindDatabase();
    if (mWebSocketD.Get() == nullptr || mScript.Get() == nullptr || database.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXAlert::Init - a required service (websocket, script, database) is missing; not started");
        mWebSocketD = nullptr;
        mScript = nullptr;
        return false;
    }
    cQXAlert_Alert::CreateTable(database);

    tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
    mConfig = settings.Get();
    if (settings.Get() != nullptr && !settings->Load(cAssetKey::FromText(kPluginId))) {
        settings->SetBool(kKey_pluginEnabled, false);
        settings->SetBool(kKeyEnableWidget, true);
        settings->SetBool(kKeyLoadedDefaults, false);
        settings->Save();
    }
    LoadDefaultAlerts();

    // Ids go on from the clock, one per instance: two alerts of one millisecond stay apart.
    mNextInstanceId = static_cast<uint32>(NowMs() & 0xFFFFFFFFull);
    mQueues[cZKString(kDefaultQueue)];

    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() != nullptr) {
        mOnJoin = WhileOn<cChannelJoin>(this, &cQXAlert::OnChannelJoin, "cQXAlert::OnChannelJoin");
        mOnPart = WhileOn<cChannelPart>(this, &cQXAlert::OnChannelPart, "cQXAlert::OnChannelPart");
        mOnHost = WhileOn<cChannelHost>(this, &cQXAlert::OnChannelHost, "cQXAlert::OnChannelHost");
        mOnFollow = WhileOn<cChannelFollow>(this, &cQXAlert::OnChannelFollow, "cQXAlert::OnChannelFollow");
        mOnSub = WhileOn<cChannelSub>(this, &cQXAlert::OnChannelSub, "cQXAlert::OnChannelSub");
        mOnModeration =
            WhileOn<cChannelModeration>(this, &cQXAlert::OnChannelModeration, "cQXAlert::OnChannelModeration");
        mEvents->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mOnJoin.Get());
        mEvents->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mOnPart.Get());
        mEvents->AddHandler(cChannelHost::kIID, kQXPriorityOthers, mOnHost.Get());
        mEvents->AddHandler(cChannelFollow::kIID, kQXPriorityOthers, mOnFollow.Get());
        mEvents->AddHandler(cChannelSub::kIID, kQXPriorityOthers, mOnSub.Get());
        mEvents->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mOnModeration.Get());
    }

    for (const char* protocol : {kOverlayProtocol, kWidgetProtocol})
        mWebSocketD->AddProtocolHandler(cZKString(protocol), NewCallback<cQXAlert, cZKEvent_OnConnection>(
                                                                 this, &cQXAlert::OnWSProtocolFlowControl, {},
                                                                 "cQXAlert::OnWSProtocolFlowControl"));
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] { ReplayEventLog(); });
    mWebSocketD->RegisterFeed(cZKString(kWidgetName), [this](const Json::Value& message) { OnWidgetFeed(message); });

    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        struct cRoute {
            const char* mRoute;
            uint32 (cQXAlert::*mHandler)(cHttpTransaction*);
            const char* mName;
            int32 mMethod;  // 0: the handler looks at the method
        };
        // Every change is a POST, which the server's cross-site check has passed.
        const cRoute routes[] = {
            {kRoutePluginData, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", get},
            {kRoutePluginConfig, &cQXAlert::OnHttpPost, "cQXAlert::OnHttpPost", post},
            {kRouteAlerts, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", get},
            {kRouteAlert, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", get},
            {kRouteReset, &cQXAlert::OnHttpReset, "cQXAlert::OnHttpReset", post},
            {kRouteAlertConfig, &cQXAlert::OnHttpPost, "cQXAlert::OnHttpPost", post},
            {kRouteDelete, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", post},
            {kRouteAnims, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", get},
            {kRouteFonts, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", get},
            {kRouteTest, &cQXAlert::OnHttpTestAlert, "cQXAlert::OnHttpTestAlert", post},
            {kRouteMedia, &cQXAlert::OnHttpMedia, "cQXAlert::OnHttpMedia", 0},
            {kRouteSetConfig, &cQXAlert::OnHttpGet, "cQXAlert::OnHttpGet", post},
        };
        for (const cRoute& r : routes)
            web->AddUrlHandler(cZKString(r.mRoute),
                               NewCallback<cQXAlert, cHttpTransaction>(
                                   this, r.mHandler, r.mMethod != 0 ? qxweb::Only(r.mMethod) : nullptr, r.mName));
        web->SetUploadFolder(cZKString(kRouteMedia), cZKString(kPluginId));
    }
    RegisterTokens();
    return true;
}

bool cQXAlert::Shutdown() {
    if (mScript.Get() != nullptr) {
        cIVQScript::tTokenMap& tokens = mScript->GetTokens();
        for (const cAssetKey& key : mTokenKeys) tokens.erase(key);
        // The image of the last alert is this plugin's too.
        tokens.erase(kVarSelectedImage);
    }
    mTokenKeys.clear();
    if (mEvents.Get() != nullptr) {
        const std::pair<uint32, tAutoRefCount<CallbackBase>*> subscriptions[] = {
            {cChannelJoin::kIID, std::addressof(mOnJoin)},     {cChannelPart::kIID, std::addressof(mOnPart)},
            {cChannelHost::kIID, std::addressof(mOnHost)},     {cChannelFollow::kIID, std::addressof(mOnFollow)},
            {cChannelSub::kIID, std::addressof(mOnSub)},       {cChannelModeration::kIID, std::addressof(mOnModeration)}};
        for (const auto& [id, callback] : subscriptions) {
            if (callback->Get() != nullptr) mEvents->RemoveHandler(id, callback->Get());
            *callback = nullptr;
        }
    }
    mEvents = nullptr;
    if (tAutoRefCount<cIVQHttpd> web = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) web->RemoveUrlHandlers(this);
    mWidget.Detach();
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->RemoveProtocolHandlers(this);
        mWebSocketD->UnregisterFeed(cZKString(kWidgetName));
    }
    mWebSocketD = nullptr;
    mScript = nullptr;
    return true;
}

int32 cQXAlert::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

int32 cQXAlert::GetStatus(Json::Value& out) {
    out["name"] = kPluginId;
    out["enabled"] = IsEnabled();
    out["alerts"] = Json::UInt(mAlertCount);
    return 0;
}

// --- Interface 419 --------------------------------------------------------------------------------

bool cQXAlert::FindOrCreateAlert(uint32& id, const cZKString& name, const cZKString& plugin,
                                 const cZKString& category, bool create) {
    tAutoRefCount<cQXAlert_Alert> alert(new ZK_NEW(kMemDatabase, "cQXAlert_Alert") cQXAlert_Alert());
    if (alert.Get() == nullptr) return false;
    if (alert->SelectByName(name)) {
        id = alert->mId.Get();
        return true;
    }
    if (!create) return false;
    alert->mId.SetNull();
    alert->mPlugin.Set(plugin);
    alert->mCategory.Set(category);
    alert->mName.Set(name);
    if (!alert->Save()) return false;
    id = alert->mId.Get();
    return true;
}

int32 cQXAlert::TriggerAlert(const cZKString& name, uint64 data, const cZKString& service, const cZKString& channel,
                             int32 viewerId, const cZKString& viewerName) {
    tAutoRefCount<cQXAlert_Alert> alert(new ZK_NEW(kMemDatabase, "cQXAlert_Alert") cQXAlert_Alert());
    if (alert.Get() == nullptr) return static_cast<int32>(kAlertFailed);
    if (!alert->SelectByName(name) && !alert->SelectById(DecimalId(name))) {
        ZKLog(6, kLogSIMU, "Alert(%s) not found", name.GetString());
        return static_cast<int32>(kAlertFailed);
    }
    return static_cast<int32>(FireAlert(*alert, data, service, channel, static_cast<uint32>(viewerId), viewerName));
}

int32 cQXAlert::TriggerAlertById(uint32 alertId, uint64 data, const cZKString& service, const cZKString& channel,
                                 int32 viewerId, const cZKString& viewerName) {
    tAutoRefCount<cQXAlert_Alert> alert(new ZK_NEW(kMemDatabase, "cQXAlert_Alert") cQXAlert_Alert());
    if (alert.Get() == nullptr || !alert->SelectById(alertId)) return static_cast<int32>(kAlertFailed);
    return static_cast<int32>(FireAlert(*alert, data, service, channel, static_cast<uint32>(viewerId), viewerName));
}

// --- Firing ---------------------------------------------------------------------------------------

void cQXAlert::SetVariable(const cAssetKey& key, const cZKString& value) {
    if (mScript.Get() != nullptr) mScript->GetTokens()[key] = cToken(value);
}

uint32 cQXAlert::FireAlert(cQXAlert_Alert& alert, uint64, const cZKString& service, const cZKString& channel,
                           uint32 viewerId, const cZKString& viewerName) {
    if (!IsEnabled() || !alert.mIsEnabled.Get()) return kAlertFailed;
    // The viewer's name is a value, never a template: $(name) shows it as it stands.
    SetVariable(kVarName, viewerName);
    const cZKString queue = channel.Length() > 0 ? channel : cZKString(kDefaultQueue);
    ++mAlertCount;
    uint32 result = 0;

    const bool hasContent =
        alert.mText.Get().Length() > 0 || alert.mImageId.Get() != 0 || alert.mSfxId.Get() != 0;
    if (alert.mEnableOverlay.Get() && hasContent) {
        std::list<tInstance>& waiting = mQueues[queue];
        const uint32 limit = mConfig.Get() != nullptr ? mConfig->GetUint32(kKeyQueueMax, kQueueMaxDefault)
                                                      : kQueueMaxDefault;
        if (waiting.size() >= limit) {
            // A raid's burst of joins would otherwise wait in memory for hours.
            const uint64 now = NowMs();
            if (!mQueueFullLogged || now - mLastQueueFullLog >= kQueueFullLogMs) {
                ZKLog(6, kLogSIMU, "cQXAlert - the overlay queue %s holds %u alerts; further alerts are not shown",
                      queue.GetString(), limit);
                mLastQueueFullLog = now;
                mQueueFullLogged = true;
            }
            result |= kAlertOverlaySkipped;
        } else {
            tInstance instance(new ZK_NEW(kMemMisc, "cQXAlert_AlertInst") cQXAlert_AlertInst());
            instance->mTextEffect = alert.mTextAnim.Get();
            instance->FromAlert(mScript.Get(), alert, mNextInstanceId++);
            waiting.push_back(instance);
            result |= kAlertOverlayQueued;
        }
    } else {
        result |= kAlertOverlaySkipped;
    }

    if (alert.mEnableShoutout.Get() && alert.mShoutout.Get().Length() > 0 && mScript.Get() != nullptr) {
        cZKString text;
        mScript->Expand(text, alert.mShoutout.Get(), nullptr);
        PostShoutout(service, queue, text);
        result |= kAlertChatSent;
    } else {
        result |= kAlertChatSkipped;
    }

    if (alert.mEnableEvent.Get()) {
        SendViewerEvent(static_cast<uint64>(time(nullptr)), alert.mName.Get(), service, viewerId, viewerName);
        result |= kAlertWidgetSent;
    } else {
        result |= kAlertWidgetSkipped;
    }

    ZKLog(6, kLogSIMU, "%s : %s", viewerName.GetString(), alert.mName.c_str());
    return result;
}

void cQXAlert::PostShoutout(const cZKString& service, const cZKString& channel, const cZKString& text) {
    if (mEvents.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> message(new ZK_NEW(kMemEvents, cChannelMsg::kName) cChannelMsg());
    if (message.Get() == nullptr) return;
    // Expanded here: posted without the template bit, so nothing a viewer typed runs.
    message->mFlags = kChannelMsgModerated | kChannelMsgReply;
    message->mService = "qx";
    message->mTargetService = service;
    message->mChannel = channel;
    message->mNick = "qx";
    message->mText = text;
    message->mIcon = kBotIcon;
    mEvents->PostEvent(message.Get());
}

// --- Channel events -------------------------------------------------------------------------------

uint32 cQXAlert::OnChannelJoin(cChannelJoin* e) {
    TriggerAlert(cZKString("join"), e->GetData(), e->mService, e->mChannel, static_cast<int32>(e->mViewerId), e->mNick);
    return 0;
}

uint32 cQXAlert::OnChannelPart(cChannelPart* e) {
    TriggerAlert(cZKString("part"), e->GetData(), e->mService, e->mChannel, static_cast<int32>(e->mViewerId), e->mNick);
    return 0;
}

uint32 cQXAlert::OnChannelFollow(cChannelFollow* e) {
    TriggerAlert(cZKString(e->mFollowed == 1 ? "follow" : "unfollow"), e->GetData(), e->mService, e->mChannel,
                 static_cast<int32>(e->mViewerId), e->mNick);
    return 0;
}

uint32 cQXAlert::OnChannelSub(cChannelSub* e) {
    TriggerAlert(cZKString("subscribe"), e->GetData(), e->mService, e->mChannel, static_cast<int32>(e->mViewerId),
                 e->mNick);
    return 0;
}

uint32 cQXAlert::OnChannelModeration(cChannelModeration* e) {
    // The shout-out goes to the service of the offending message, not to the moderation plugin.
    TriggerAlert(cZKString("moderate"), e->GetData(), e->mTargetService, e->mChannel, static_cast<int32>(e->mViewerId),
                 e->mNick);
    return 0;
}

uint32 cQXAlert::OnChannelHost(cChannelHost* e) {
    const cZKString name(HostAlertName(e->mKind, e->mManual));
    // An event without an alert of its own fires nothing (no nameless alert is made).
    if (name.Length() == 0) return 0;
    uint32 id = 0;
    if (!FindOrCreateAlert(id, name, cZKString(kPluginId), cZKString("main"), true)) return 0;
    SetVariable(kVarHostViewers, cZKString::Formatted("%d", static_cast<int32>(e->mViewers)));
    TriggerAlertById(id, e->GetData(), e->mService, e->mChannel, static_cast<int32>(e->mViewerId), e->mNick);
    return 0;
}

// --- Overlay queues -------------------------------------------------------------------------------

uint32 cQXAlert::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    // Overlay clients are counted by the websocket server itself (HasOverlayClients); the
    // widget counts the dashboard's.
    mWidget.OnConnection(event);
    return 0;
}

bool cQXAlert::HasOverlayClients() {
    return mWebSocketD.Get() != nullptr && mWebSocketD->GetClientCount(cZKString(kOverlayProtocol)) > 0;
}

size_t cQXAlert::QueuedCount(const cZKString& channel) const {
    auto it = mQueues.find(channel.Length() > 0 ? channel : cZKString(kDefaultQueue));
    return it == mQueues.end() ? 0 : it->second.size();
}

int32 cQXAlert::Update(uint32, float) {
    ZK_PROFILE(cQXAlert_Update);
    if (!IsEnabled()) return 0;
    const uint64 now = NowMs();
    if (mCurrent.Get() != nullptr) {
        if (mCurrent->mShowUntil <= now) mCurrent = nullptr;
        return 0;
    }
    bool clients = false;
    bool asked = false;
    for (auto& [channel, waiting] : mQueues) {
        if (waiting.empty()) continue;
        mCurrent = waiting.front();
        mCurrent->mShowUntil = now + mCurrent->mDuration;
        if (!asked) {
            clients = HasOverlayClients();
            asked = true;
        }
        if (clients) {
            Json::Value content(Json::objectValue);
            if (mCurrent->ToJson(content))
                mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kPluginId), content);
        }
        waiting.pop_front();
    }
    return 0;
}

// --- Tokens ---------------------------------------------------------------------------------------

void cQXAlert::RegisterTokens() {
    if (mScript.Get() == nullptr) return;
    mTokenKeys = {kVarName, kVarMessage, kVarHostViewers};
    cIVQScript::tTokenMap& tokens = mScript->GetTokens();

    cTokenHelp test;
    test.mDesc = "send a test overlay";
    test.mReturns = "$(recipient)";
    test.mUsage = "\"$(qxalert_test, \"followed\", \"Joe User\")\"";
    tokens[kTokenTest] =
        cToken(test, Arguments({"id", "recipient"}), [this](const cZKString&, cIConfig* vars) { return OnTokenTest(vars); });
    mTokenKeys.push_back(kTokenTest);

    cTokenHelp message;
    message.mDesc = "send a overlay message";
    tokens[kTokenMessage] = cToken(message, Arguments({"message"}),
                                   [this](const cZKString&, cIConfig* vars) { return OnTokenMessage(vars); });
    mTokenKeys.push_back(kTokenMessage);

    cTokenHelp action;
    action.mDesc = "control alerts: enable|disable alertid";
    action.mUsage = "\"$(qxalert_action, $action, $alertid";
    tokens[kTokenAction] = cToken(action, Arguments({"alertid", "action"}),
                                  [this](const cZKString&, cIConfig* vars) { return OnTokenAction(vars); });
    mTokenKeys.push_back(kTokenAction);
}

cZKString cQXAlert::OnTokenTest(cIConfig* vars) {
    if (!IsEnabled() || vars == nullptr) return cZKString();
    const cZKString recipient = vars->GetString(kArgRecipient);
    if (recipient.Length() == 0) return cZKString();
    TriggerAlert(vars->GetString(kArgId), NowMs(), cZKString(kPluginId), vars->GetString(kContextChannel),
                 static_cast<int32>(vars->GetUint32(kContextViewerId, 0)), recipient);
    return cZKString();
}

cZKString cQXAlert::OnTokenMessage(cIConfig* vars) {
    if (!IsEnabled() || vars == nullptr) return cZKString();
    const cZKString message = vars->GetString(kArgMessage);
    if (message.Length() == 0) return cZKString();
    SetVariable(kVarMessage, message);
    TriggerAlert(cZKString("message"), NowMs(), cZKString(kPluginId), cZKString(), 0, cZKString());
    return cZKString();
}

cZKString cQXAlert::OnTokenAction(cIConfig* vars) {
    if (vars == nullptr) return cZKString();
    const cZKString which = vars->GetString(kArgAlertId);
    tAutoRefCount<cQXAlert_Alert> alert(new ZK_NEW(kMemDatabase, "cQXAlert_Alert") cQXAlert_Alert());
    if (alert.Get() == nullptr || (!alert->SelectById(DecimalId(which)) && !alert->SelectByName(which)))
        return cZKString();
    const cZKString action = vars->GetString(kArgAction);
    if (action == "enable")
        alert->mIsEnabled.Set(true);
    else if (action == "disable")
        alert->mIsEnabled.Set(false);
    alert->Save();
    return cZKString();
}

// --- Editor routes --------------------------------------------------------------------------------

uint32 cQXAlert::OnHttpGet(cHttpTransaction* transaction) {
    // A longer route that begins with a shorter one is tested first (data/alerts, data/alert).
    if (Is(transaction, kRouteAnims)) {
        Json::Value list(Json::arrayValue);
        for (const auto& [text, value] : kTextAnimations) {
            Json::Value option(Json::objectValue);
            option["text"] = text;
            option["value"] = value;
            list.append(option);
        }
        return qxweb::Answer(transaction, list);
    }
    if (Is(transaction, kRouteFonts)) return qxweb::Answer(transaction, EnumFonts());
    if (Is(transaction, kRouteAlerts)) return AnswerAlerts(transaction);
    if (Is(transaction, kRouteAlert)) {
        cQXAlert_Alert alert;
        const uint32 id = qxweb::QueryId(transaction);
        // No row (or no id): the form of a new alert.
        if (!alert.SelectById(id)) alert = cQXAlert_Alert();
        Json::Value form(Json::objectValue);
        alert.ToJson(form);
        return qxweb::Answer(transaction, form);
    }
    if (Is(transaction, kRouteDelete)) {
        const uint32 id = qxweb::RequestId(transaction);
        cQXAlert_Alert alert;
        // A delete of no row is no success: the page would show a row still there as gone.
        const bool deleted = alert.SelectById(id) && cQXAlert_Alert::Delete(id);
        return qxweb::Answer(transaction, qxweb::Result("Delete Alert", deleted));
    }
    if (Is(transaction, kRoutePluginData)) {
        Json::Value answer(Json::objectValue);
        answer["pluginEnabled"] = IsEnabled();
        answer["enableWidget_viewerevents"] = mWidget.IsSwitchedOn();
        answer["overlay"] = QXPluginWeb::OverlayAddress().GetString();
        return qxweb::Answer(transaction, answer);
    }
    if (Is(transaction, kRouteSetConfig)) return qxweb::Answer(transaction, SetConfig(transaction));
    return 0;
}

uint32 cQXAlert::AnswerAlerts(cHttpTransaction* transaction) {
    return qxweb::Grid(transaction, {"id", "isenabled", "plugin", "category", "name"},
                       [](cDBPredicate& predicate, Json::Value& rows) {
                           cQXAlert_Alert alert;
                           alert.SelectAll(predicate, qxdb::EveryRow([&] {
                                               rows.append(qxweb::GridRow(alert.mId.Get(), [&](Json::Value& cells) {
                                                   alert.ToJsonCells(cells);
                                               }));
                                           }));
                           return alert.mRecordCount;
                       });
}

Json::Value cQXAlert::SetConfig(cHttpTransaction* transaction) {
    const char* const title = "Set something";
    // A body that is there but no JSON object is no request to act on.
    Json::Value posted;
    if (transaction->mRequest.mBody.Length() > 0 && !qxweb::ReadJsonObject(transaction, "cQXAlert::SetConfig()", posted))
        return qxweb::Refusal(transaction, title, "the body must be a JSON object");
    const cZKString id = Param(transaction, cAssetKey::FromText("id"));
    // The one setting changed here is the live editor's switch; another field is refused by name.
    const cZKString field = Param(transaction, cAssetKey::FromText("field"));
    if (!(field == cZKString("enableLiveEditor"))) {
        const std::string name(field.GetString() != nullptr ? field.GetString() : "", std::min<size_t>(field.Length(), 64));
        return qxweb::Refusal(transaction, title,
                              name.empty() ? std::string("field must name a setting") : name + " is not a setting this route changes");
    }
    if (mConfig.Get() != nullptr) {
        const cZKString value = Param(transaction, cAssetKey::FromText("value"));
        const bool on = value == cZKString("true") || value == cZKString("1") || value == cZKString("on");
        const bool off = value == cZKString("false") || value == cZKString("0") || value == cZKString("off");
        if (!on && !off) return qxweb::Refusal(transaction, title, "value must be true or false");
        if (!qxweb::SaveChange(*mConfig, [&] { mConfig->SetBool(kKeyLiveEditor, on); }))
            return qxweb::NotStoredResult(title);
        if (!on && mWebSocketD.Get() != nullptr) {
            // The preview element of that alert leaves the overlays.
            cZKString editKey = cZKString::Formatted("%s_edit", id.GetString());
            Json::Value expire(Json::objectValue);
            expire["id"] = editKey.GetHash();
            expire["expire"] = true;
            mWebSocketD->SendPluginData(cZKString(kOverlayProtocol), cZKString(kPluginId), expire);
        }
    }
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = "success";
    return answer;
}

uint32 cQXAlert::OnHttpPost(cHttpTransaction* transaction) {
    if (Is(transaction, kRoutePluginConfig)) return qxweb::Answer(transaction, UpdatePluginConfig(transaction));
    if (Is(transaction, kRouteAlertConfig)) return qxweb::Answer(transaction, PostAlert(transaction));
    return 0;
}

Json::Value cQXAlert::UpdatePluginConfig(cHttpTransaction* transaction) {
    const char* const title = "Update Alert Setup";
    Json::Value body, posted;
    std::string message;
    if (!qxweb::ReadJsonObject(transaction, title, body))
        return qxweb::Refusal(transaction, title, transaction->mBodyRefusal);
    if (!qxweb::ReadPosted(body, title, {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_viewerevents")},
                    posted, message))
        return qxweb::Refusal(transaction, title, message);
    if (mConfig.Get() == nullptr) return qxweb::Result(title, false);
    // What the post leaves out keeps its value; an unchanged switch sends nothing again; a refused
    // save puts the settings back.
    uint8 change = cIConfig::kChangeUnchanged;
    const bool saved = qxweb::SaveChange(*mConfig, [&] {
        if (posted.isMember("pluginEnabled")) mConfig->SetBool(kKey_pluginEnabled, posted["pluginEnabled"].asBool());
        if (posted.isMember("enableWidget_viewerevents"))
            mConfig->SetBool(kKeyEnableWidget, posted["enableWidget_viewerevents"].asBool(), &change);
    });
    if (!saved) return qxweb::NotStoredResult(title);
    if (change != cIConfig::kChangeUnchanged) mWidget.OnSwitch(change);
    Json::Value answer(Json::objectValue);
    answer["title"] = title;
    answer["result"] = "success";
    return answer;
}

Json::Value cQXAlert::PostAlert(cHttpTransaction* transaction) {
    Json::Value body;
    if (!qxweb::ReadJsonObject(transaction, "cQXAlert::PostAlert()", body))
        return qxweb::Refusal(transaction, "Update Alert", transaction->mBodyRefusal);
    // -1 (or its unsigned reading) adds an alert; any other id must name a stored one.
    const int64 id = body.isMember("id") ? qxweb::PostedNumber(body["id"]) : 0;
    const bool add = id == -1 || id == kNewAlert;
    const char* const title = add ? "Add Alert" : "Update Alert";
    // The editor's fields; its page (definition.json) states the same limits, a byte under each
    // text column's width.
    constexpr int64 kAll32 = 0xFFFFFFFFll;
    constexpr int64 kName = cQXAlert_Alert::kNameBytes - 1;
    Json::Value posted;
    std::string message;
    if (!qxweb::ReadPosted(body, title,
                    {qxweb::IntField("id", -1, kAll32),
                     qxweb::TextField("name", kName),
                     qxweb::TextField("plugin", kName),
                     qxweb::TextField("category", kName),
                     qxweb::FlagField("isenabled"),
                     qxweb::FlagField("enableOverlay"),
                     qxweb::IntField("duration", 0, kAll32),
                     qxweb::TextField("text", cQXAlert_Alert::kTextBytes - 1),
                     qxweb::TextField("textanim", kName),
                     qxweb::TextField("fontfamily", kName),
                     qxweb::IntField("fontsize", 0, kAll32),
                     qxweb::TextField("fillstyle", cQXAlert_Alert::kStyleBytes),
                     qxweb::TextField("strokestyle", cQXAlert_Alert::kStyleBytes),
                     qxweb::IntField("strokewidth", 0, kAll32),
                     qxweb::IntField("textx", 0, kAll32),
                     qxweb::IntField("texty", 0, kAll32),
                     qxweb::IntField("textz", 0, kAll32),
                     qxweb::IntField("textradius", 0, kAll32),
                     qxweb::IntField("imageid", 0, kAll32),
                     qxweb::IntField("imagex", 0, kAll32),
                     qxweb::IntField("imagey", 0, kAll32),
                     qxweb::IntField("imagez", 0, kAll32),
                     qxweb::IntField("imagexscale", 0, kAll32),
                     qxweb::IntField("imageyscale", 0, kAll32),
                     qxweb::IntField("imagerot", 0, 359),
                     qxweb::TextField("imagetoken", cQXAlert_Alert::kImageTokenBytes - 1),
                     qxweb::IntField("sfxid", 0, kAll32),
                     qxweb::FlagField("enableshoutout"),
                     qxweb::TextField("shoutout", kName),
                     qxweb::FlagField("enableEvent")},
                    posted, message))
        return qxweb::Refusal(transaction, title, message);
    cQXAlert_Alert alert;
    if (add)
        alert.mId.SetNull();
    else if (id <= 0 || id > kAll32 || !alert.SelectById(static_cast<uint32>(id)))
        return qxweb::Refusal(transaction, title, "id must name a stored alert");
    // The font list's values are form-encoded ("DejaVu+Sans") and the form gets the stored font
    // back in that form: a value written otherwise would come back as another text.
    if (posted.isMember("fontfamily")) {
        const cZKString font(posted["fontfamily"].asString().c_str());
        if (!(font.UrlDecode().UrlEncode() == font))
            return qxweb::Refusal(transaction, title, "fontfamily must be a value of the font list (form-encoded)");
    }
    // A text animation is one the editor lists, or the alert's own already.
    const auto storedText = [&](const char* key) {
        Json::Value shown(Json::objectValue);
        if (!add) alert.ToJson(shown);
        return shown[key].isString() ? shown[key].asString() : std::string();
    };
    // A font is one the font list offers (its form-encoded value), or the alert's own already; any
    // while the list cannot be read (fontconfig knows no font).
    if (posted.isMember("fontfamily") && posted["fontfamily"].asString() != storedText("fontfamily")) {
        const Json::Value fonts = EnumFonts();
        bool listed = fonts.empty();
        for (const Json::Value& option : fonts) listed = listed || posted["fontfamily"].asString() == option["value"].asString();
        if (!listed) return qxweb::Refusal(transaction, title, "fontfamily must be a font the list offers");
    }
    if (posted.isMember("textanim") && posted["textanim"].asString() != storedText("textanim")) {
        bool listed = false;
        for (const auto& [text, value] : kTextAnimations) listed = listed || posted["textanim"].asString() == value;
        if (!listed) return qxweb::Refusal(transaction, title, "textanim must be an animation the list offers");
    }
    // The image and the sound: none (0) or a stored media file.
    for (const char* key : {"imageid", "sfxid"}) {
        cMedia media;
        const int64 mediaId = posted.isMember(key) ? qxweb::PostedNumber(posted[key]) : 0;
        if (mediaId != 0 && !media.SelectById(static_cast<uint32>(mediaId)))
            return qxweb::Refusal(transaction, title, std::string(key) + " must be 0 or name a stored media file");
    }
    // What the post leaves out keeps the stored value, or a new alert's.
    Json::Value stored(Json::objectValue);
    alert.ToJson(stored);
    tAutoRefCount<cIConfig> current(cConfig::Create());
    tAutoRefCount<cIConfig> form(cConfig::Create());
    if (current.Get() == nullptr || form.Get() == nullptr) return qxweb::Result(title, false);
    current->LoadJSON(stored, nullptr);
    qxweb::FillForm(*form, current.Get(), posted);
    alert.FromConfig(*form);
    // A plugin's alerts differ in name, letter case aside.
    cQXAlert_Alert same;
    if (same.SelectByPluginName(alert.mPlugin.Get(), alert.mName.Get()) && (add || same.mId.Get() != alert.mId.Get()))
        return qxweb::Refusal(
            transaction, title,
            cZKString::Formatted("name is already that of alert %u of the plugin", same.mId.Get()).GetString());
    const bool saved = alert.Save();
    if (!saved) ZKLog(3, kLogMAIN, "cQXAlert::PostAlert - the alert could not be stored");
    return qxweb::Result(title, saved);
}

bool cQXAlert::SaveAlert(cIConfig& form, Json::Value& answer) {
    const cZKString idText = form.GetString(cAssetKey::FromText("id"));
    const uint32 id = idText == cZKString("-1") ? kNewAlert : form.GetUint32(cAssetKey::FromText("id"), 0);
    const bool add = id == kNewAlert;
    cQXAlert_Alert alert;
    bool ok = true;
    if (add)
        alert.mId.SetNull();
    else
        ok = alert.SelectById(id);  // an id without its row changes nothing: a failure, not a success
    if (ok) {
        alert.FromConfig(form);
        ok = alert.Save();
    }
    answer = qxweb::Result(add ? "Add Alert" : "Update Alert", ok);
    return ok;
}

bool cQXAlert::LoadDefaultAlerts(bool always) {
    if (!always && mConfig.Get() != nullptr && mConfig->GetBool(kKeyLoadedDefaults, false)) return false;
    const cZKString file = QXPluginWeb::DefaultFile(kPluginId, kDefaultAlertsFile);
    std::ifstream in(file.Length() > 0 ? file.GetString() : "", std::ios::binary);
    if (file.Length() == 0 || !in) {
        ZKLog(4, kLogSIMU, "cQXAlert::LoadDefaultAlerts - %s cannot be read; no alerts imported", file.GetString());
        return false;
    }
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Json::Value doc;
    tAutoRefCount<cConfig> form(cConfig::Create());
    if (form.Get() == nullptr) return false;
    Json::CharReaderBuilder builder;  // comments allowed
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (data.size() > kMaxDefaultsBytes || !reader->parse(data.data(), data.data() + data.size(), &doc, &errors) ||
        !doc.isObject() || !doc["alerts"].isArray()) {
        ZKLog(3, kLogSIMU, "cQXAlert::LoadDefaultAlerts - %s holds no \"alerts\" list; no alerts imported",
              file.GetString());
        return false;
    }
    // All or none: a file refused half-way leaves no half of it behind.
    qxdb::cTransaction transaction("qxalert_defaults");
    if (!transaction.IsOpen()) {
        ZKLog(3, kLogSIMU, "cQXAlert::LoadDefaultAlerts - no transaction; no alerts imported");
        return false;
    }
    const Json::Value& alerts = doc["alerts"];
    for (Json::ArrayIndex i = 0; i < alerts.size(); ++i) {
        form->Clear();
        Json::Value answer;
        if (!alerts[i].isObject() || !form->LoadJSON(alerts[i], nullptr)) {
            ZKLog(3, kLogSIMU, "cQXAlert::LoadDefaultAlerts - entry %u of %s is no alert; no alerts imported", i,
                  file.GetString());
            return false;
        }
        // Always a new row: a shipped id never names one of the streamer's alerts.
        form->SetUint32(cAssetKey::FromText("id"), kNewAlert);
        if (!SaveAlert(*form, answer)) {
            ZKLog(3, kLogSIMU, "cQXAlert::LoadDefaultAlerts - entry %u of %s was refused; no alerts imported", i,
                  file.GetString());
            return false;
        }
    }
    if (!transaction.Commit()) {
        ZKLog(3, kLogSIMU, "cQXAlert::LoadDefaultAlerts - the alerts were not kept");
        return false;
    }
    if (!always && mConfig.Get() != nullptr) {
        mConfig->SetBool(kKeyLoadedDefaults, true);
        mConfig->Save();
    }
    return true;
}

uint32 cQXAlert::OnHttpReset(cHttpTransaction* transaction) {
    if (!Is(transaction, kRouteReset)) return 0;
    // The shipped set replaces the table in one step; a failed import keeps the streamer's.
    qxdb::cTransaction step("qxalert_reset");
    bool ok = step.IsOpen();
    if (ok) {
        cQXAlert_Alert::DeleteAll();
        ok = LoadDefaultAlerts(true) && step.Commit();
    }
    Json::Value answer(Json::objectValue);
    answer["title"] = "Reset Alerts";
    answer["result"] = ok ? "success" : "Failed";
    return qxweb::Answer(transaction, answer);
}

uint32 cQXAlert::OnHttpTestAlert(cHttpTransaction* transaction) {
    if (!Is(transaction, kRouteTest)) return 0;
    cZKString nick = Param(transaction, cAssetKey::FromText("nick"));
    if (nick.Length() == 0) nick = "Joe_Tester";
    const cZKString name = Param(transaction, cAssetKey::FromText("id"));
    std::string result;
    if (!IsEnabled()) {
        // The streamer tests a listed alert: "not found" would send them looking for it.
        result = "Failed - the Alerts plugin is off";
    } else {
        const uint32 flags = static_cast<uint32>(
            TriggerAlert(name, NowMs(), cZKString(kPluginId), cZKString(kDefaultQueue), 0, nick));
        if (flags & kAlertFailed) {
            cQXAlert_Alert alert;
            const bool listed = alert.SelectByName(name) || alert.SelectById(DecimalId(name));
            result = listed && !alert.mIsEnabled.Get() ? "Failed - the alert is switched off" : "Failed - alert not found";
        } else {
            const auto part = [flags](const char* output, uint32 sent, uint32 skipped) {
                return std::string("alert ") + output + ": " +
                       ((flags & sent) ? "success" : (flags & skipped) ? "skipped" : "fail");
            };
            result = part("overlay", kAlertOverlayQueued, kAlertOverlaySkipped) + "; " +
                     part("chat", kAlertChatSent, kAlertChatSkipped) + "; " +
                     part("widget", kAlertWidgetSent, kAlertWidgetSkipped);
        }
    }
    Json::Value answer(Json::objectValue);
    answer["title"] = "TestAlert";
    answer["result"] = result;
    return qxweb::Answer(transaction, answer);
}

uint32 cQXAlert::OnHttpMedia(cHttpTransaction* transaction) {
    if (!Is(transaction, kRouteMedia)) return 0;
    if (transaction->mRequest.mMethod == cZKHttpRequest::kMethodDelete) return RemoveMedia(transaction);
    if (transaction->mRequest.mMethod != cZKHttpRequest::kMethodPut) return 0;
    tAutoRefCount<cIConfig> form = qxweb::ReadObjectBody(transaction, "cQXAlert::OnHttpMedia()");
    if (form.Get() == nullptr || mConfig.Get() == nullptr) {
        transaction->mResponse.SetStatusCode(400);
        return qxweb::Answer(transaction, qxweb::Result("Add Media", false));
    }
    const cZKString asset = form->GetString(cAssetKey::FromText("asset"));
    const bool image = asset == cZKString("image_files");
    // Only the web server announces a stored file: a client's row would name any file.
    if (transaction->mServerOwn && (image || asset == cZKString("sfx_files"))) {
        form->SetUint32(cAssetKey::FromText("id"), kNewAlert);
        tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
        const bool stored = media.Get() != nullptr && media->Store(*form);
        Json::Value answer = qxweb::Result("Add Media", stored);
        if (!stored) return qxweb::Answer(transaction, answer);
        answer["id"] = media->mId.Get();
        mConfig->SetString(image ? kKeyImageId : kKeySfxId, cZKString::Formatted("%u", media->mId.Get()));
        mConfig->Save();
        return qxweb::Answer(transaction, answer);
    }
    if (form->IsSwitchPresent(cAssetKey::FromText("image_files")))
        mConfig->SetString(kKeyImageId, form->GetString(cAssetKey::FromText("image_files")));
    else if (form->IsSwitchPresent(cAssetKey::FromText("sfx_files")))
        mConfig->SetString(kKeySfxId, form->GetString(cAssetKey::FromText("sfx_files")));
    mConfig->Save();
    return 1;
}

uint32 cQXAlert::RemoveMedia(cHttpTransaction* transaction) {
    const uint32 id = qxweb::QueryId(transaction);
    cMedia media;
    if (!media.SelectById(id)) return 0;
    // A file that an effect or another alert plays stays, with its row.
    const std::string kept = media.WhyKept(cMedia::kAskedByAlert);
    if (!kept.empty()) {
        ZKLog(6, kLogMAIN, "cQXAlert - media row %u not removed: %s", id, kept.c_str());
        return qxweb::Refuse(transaction, "Remove Media", kept);
    }
    // The alert whose form removes its file no longer names it; the web server then removes the
    // row and the file.
    cDBPredicate keeping;
    keeping.mWhere = "imageid=? OR sfxid=?";
    const cZKString idText = cZKString::Formatted("%u", id);
    keeping.AddWhereValue(idText);
    keeping.AddWhereValue(idText);
    cQXAlert_Alert alert;
    if (alert.SelectAll(keeping, [] { return false; })) {
        if (alert.mImageId.Get() == id) alert.mImageId.Set(0);
        if (alert.mSfxId.Get() == id) alert.mSfxId.Set(0);
        if (!alert.Save()) ZKLog(3, kLogDB, "cQXAlert - alert %u still names the removed media row %u", alert.mId.Get(), id);
    }
    return 0;
}

Json::Value cQXAlert::EnumFonts() {
    if (mFontCache.size() > 0) return mFontCache;
    const std::vector<std::string> families = mFontSource ? mFontSource() : std::vector<std::string>();
    for (const std::string& family : families) {
        // "@" names are the vertical forms of other families.
        if (family.empty() || family[0] == '@') continue;
        Json::Value option(Json::objectValue);
        option["text"] = family;
        option["value"] = cZKString(family.c_str()).UrlEncode().GetString();
        mFontCache.append(option);
    }
    ZKDebugLog("cQXAlert::EnumFonts() Cached %d Fonts", static_cast<int>(mFontCache.size()));
    return mFontCache;
}

// --- Viewer-events widget -------------------------------------------------------------------------

void cQXAlert::SendViewerEvent(uint64 ts, const cZKString& event, const cZKString& service, uint32 viewerId,
                               const cZKString& viewerName) {
    if (!mWidget.IsShown()) return;
    Json::Value message = mWidget.ContentsMessage("items");
    Json::Value items(Json::arrayValue);
    items.append(Item(ts, event.GetString(), ServiceIcon(service.GetString(), true), viewerId, viewerName.GetString()));
    message["data"] = items;
    mWidget.Send(message);
}

void cQXAlert::OnWidgetFeed(const Json::Value& message) { mWidget.OnFeed(message); }

void cQXAlert::ReplayEventLog() {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* settings = fw != nullptr ? fw->GetConfig() : nullptr;
    const cZKString path = settings != nullptr ? settings->GetString(kKeyEventsLog) : cZKString();
    std::vector<std::string> lines;
    if (path.Length() == 0 || !qxlogtail::ReadTail(path.GetString(), kReplayBytes, lines)) {
        ZKLog(6, kLogSIMU, "cQXAlert - no event log to show again (%s)", path.GetString());
        return;
    }
    mWidget.Send(mWidget.ContentsMessage("clear"));
    Json::Value items(Json::arrayValue);
    qxlogtail::cLine line;
    for (const std::string& text : lines) {
        if (!qxlogtail::Parse(text, line) || line.mChat) continue;
        items.append(Item(line.mTs, line.mEvent, ServiceIcon(line.mService, false), line.mViewerId, line.mName.c_str()));
    }
    Json::Value message = mWidget.ContentsMessage("items");
    message["data"] = items;
    mWidget.Send(message);
}
