// The alert plugin: life cycle, firing, the overlay queues and the alert tokens.
#include "qxalert.h"

#include <cstdlib>
#include <memory>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"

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

cQXAlert::cQXAlert() = default;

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
    if (mWebSocketD.Get() != nullptr) mWebSocketD->RemoveProtocolHandlers(this);
    mWebSocketD = nullptr;
    mScript = nullptr;
    return true;
}

int32 cQXAlert::GetWidgetStatus(Json::Value& widgets) {
    if (!widgets.isArray()) return 0;
    for (Json::Value& widget : widgets) {
        if (!widget.isObject() || !widget["name"].isString() || widget["name"].asString() != kWidgetName) continue;
        widget["enabled"] = mConfig.Get() != nullptr && mConfig->GetBool(kKeyEnableWidget, false);
        mWidgetDef = widget;
    }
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

    // The viewer-events widget's path is the editor's part; the bit says the event was handed on.
    (void)viewerId;
    result |= alert.mEnableEvent.Get() ? kAlertWidgetSent : kAlertWidgetSkipped;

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

uint32 cQXAlert::OnWSProtocolFlowControl(cZKEvent_OnConnection*) {
    // Overlay clients are counted by the websocket server itself (HasOverlayClients); the
    // dashboard's widget clients belong to the viewer-events widget.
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
