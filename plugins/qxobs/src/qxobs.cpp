// The plugin: its start and end, the tick, the settings routes, the status widget, OBS's events
// and state changes, and the script tokens.
#include "qxobs.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include <sstream>
#include <string>

#include "config.h"
#include "config_model.h"
#include "dbinterfaces.h"
#include "pluginconfig.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxsettings_change.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"
#include "zkkeyname.h"

namespace {

// A host name (letters, digits and '-' in dot-separated labels), an IPv4 address or an IPv6
// address (hex digits and ':' , in brackets or not).
bool IsHostText(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    std::string inner = text;
    if (inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
    if (inner.find(':') != std::string::npos)
        return !inner.empty() && inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    size_t start = 0;
    while (start <= inner.size()) {
        const size_t dot = std::min(inner.find('.', start), inner.size());
        const std::string label = inner.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        start = dot + 1;
    }
    return true;
}
const char* const kWidgetName = "qxobs_status";
const char* const kNone = "---";

using zkkeyname::Key;
tAutoRefCount<cIVQHttpd> FindWebServer() { return ZKServiceRef<cIVQHttpd>(kSID_WebServer); }
tAutoRefCount<cIVQScript> FindScript() { return ZKServiceRef<cIVQScript>(kSID_Script); }

// The options followed by the "nothing chosen" entry.
Json::Value WithNone(const Json::Value& options) {
    Json::Value list = options;
    Json::Value none(Json::objectValue);
    none["text"] = kNone;
    none["value"] = kNone;
    list.append(none);
    return list;
}

cZKString Param(cIConfig* params, const char* name) {
    return params != nullptr ? cZKString(params->GetString(Key(name))) : cZKString();
}
}  // namespace

cQXOBS::cQXOBS()
    : mSceneOptions(Json::arrayValue),
      mTransitionOptions(Json::arrayValue),
      mWidget("qxobs", kWidgetName, "enableWidget_status"),
      mRoutePluginData("/plugin/qxobs/data/plugin"),
      mRouteTest("/plugin/qxobs/test"),
      mRouteScenes("/plugin/qxobs/options/scenes"),
      mRouteTransitions("/plugin/qxobs/options/transitions"),
      mRoutePluginConfig("/plugin/qxobs/config/plugin"),
      mLife(std::make_shared<cLife>(cLife{this})) {
    Json::CharReaderBuilder builder;
    mReader.reset(builder.newCharReader());
}

cQXOBS::~cQXOBS() {
    if (mLife) mLife->mPlugin = nullptr;
}

bool cQXOBS::Setting(const char* key) { return mConfig.Get() != nullptr && mConfig->GetBool(Key(key), false); }

cZKString cQXOBS::Text(const char* key) {
    return mConfig.Get() != nullptr ? cZKString(mConfig->GetString(Key(key))) : cZKString();
}

bool cQXOBS::Init(uint32 number) {
    mNumber = number;
    mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mWebSocketD = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    tAutoRefCount<cIDBConnection> db = ZKServiceRef<cIDBConnection>(kSID_Database);
    if (mNetMan.Get() == nullptr || mWebSocketD.Get() == nullptr || mEventHandler.Get() == nullptr ||
        db.Get() == nullptr) {
        mNetMan = nullptr;
        mWebSocketD = nullptr;
        mEventHandler = nullptr;
        return false;
    }
    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key("qxobs"))) {
        config->SetBool(kKey_pluginEnabled, true);
        config->SetBool(mWidget.GetEnableKey(), false);
        config->SetString(Key("obshost"), "localhost");
        // obs-websocket 5's port (OBS 28 and later).
        config->SetUint16(Key("obsport"), 4455);
        config->SetBool(Key("stream"), false);
        config->SetBool(Key("record"), false);
        config->Save();
    }
    // The retry periods are on no page: only a test shortens them.
    for (auto [key, period] : {std::pair<const char*, uint64*>{"obsRetryMs", &mRetryPeriod},
                               std::pair<const char*, uint64*>{"obsLaterRetryMs", &mLaterRetryPeriod}}) {
        const uint64 value = config->GetUint64(Key(key), 0);
        if (value > 0) *period = value;
    }
    if (!mLife) mLife = std::make_shared<cLife>(cLife{this});
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), [this] {
        SendWidgetStatus();
        mNextWidget = Now() + mWidgetPeriod;
    });

    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) {
        const int32 get = cZKHttpRequest::kMethodGet, post = cZKHttpRequest::kMethodPost;
        const std::pair<const cZKString*, int32> routes[] = {
            {&mRoutePluginData, get}, {&mRouteTest, get},          {&mRouteScenes, get},
            {&mRouteTransitions, get}, {&mRoutePluginConfig, post},
        };
        for (const auto& [path, method] : routes)
            httpd->AddUrlHandler(*path, NewCallback<cQXOBS, cHttpTransaction>(this, &cQXOBS::OnHttp, qxweb::Only(method),
                                                                              "cQXOBS::OnHttp"));
    }
    mWebSocketD->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                    NewCallback<cQXOBS, cZKEvent_OnConnection>(
                                        this, &cQXOBS::OnWSProtocolFlowControl, {}, "cQXOBS::OnWSProtocolFlowControl"));
    cQXDashboardWidget* widget = &mWidget;
    mWebSocketD->RegisterFeed(cZKString(kWidgetName), [widget](const Json::Value& message) { widget->OnFeed(message); });

    mEvents[cZKString("CurrentProgramSceneChanged")] = [this](const Json::Value& data) { OnSceneChanged(data); };
    mEvents[cZKString("StreamStateChanged")] = [this](const Json::Value& data) {
        if (data.isNull()) return;
        if (data["outputActive"].asBool())
            OnStreamOnline();
        else
            OnStreamOffline();
    };
    mEvents[cZKString("RecordStateChanged")] = [this](const Json::Value& data) {
        if (data.isNull()) return;
        if (data["outputActive"].asBool())
            OnRecordOnline();
        else
            OnRecordOffline();
    };
    RegisterTokens();

    // Other services report the stream only while OBS does not: the flag follows the connection.
    SetStreamInfoFlag(false);
    mPasswordRefused = false;
    if (IsEnabled()) {
        mNextAttempt = Now() + mRetryPeriod;
        mState = kStateWaitConnect;
    } else {
        mState = kStateIdle;
    }
    return true;
}

bool cQXOBS::Shutdown() {
    if (tAutoRefCount<cIVQScript> script = FindScript()) {
        for (const cAssetKey& key : mTokenKeys) script->GetTokens().erase(key);
    }
    mTokenKeys.clear();
    Disconnect();
    mRetired.clear();
    mState = kStateIdle;
    if (tAutoRefCount<cIVQHttpd> httpd = FindWebServer()) httpd->RemoveUrlHandlers(this);
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(cZKString(kWidgetName));
        mWebSocketD->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    }
    mWidget.Detach();
    // Nothing answers after this: a late frame or reply finds no handler and no plugin.
    mEvents.clear();
    mRequests.clear();
    if (mLife) mLife->mPlugin = nullptr;
    mLife.reset();
    mWebSocketD = nullptr;
    mNetMan = nullptr;
    return true;
}

int32 cQXOBS::Update(uint32, float) {
    ZK_PROFILE(cQXOBS_Update);
    mRetired.clear();
    if (!mLife || mConfig.Get() == nullptr) return 0;
    const uint64 now = Now();
    if (IsEnabled()) Step(now);
    if (mWidget.IsShown() && now > mNextWidget) {
        mNextWidget = now + mWidgetPeriod;
        SendWidgetStatus();
    }
    return 0;
}

int32 cQXOBS::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    return 0;
}

int32 cQXOBS::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

void cQXOBS::SetStreamInfoFlag(bool on) {
    if (cIFramework* fw = ZKProcessFramework())
        if (cIConfig* app = fw->GetConfig()) app->SetBool(kKey_QXOBS_StreamInfo, on && IsEnabled());
}

// --- OBS's state ----------------------------------------------------------------------------------

void cQXOBS::PostStreamInfo(uint32 state) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cStreamInfo> info(new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo());
    info->mService = GetId();
    info->mState = state;
    mEventHandler->PostEvent(info.Get());
}

void cQXOBS::PostScene(uint32 status, const cZKString& scene) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelStatus> event(new ZK_NEW_TOP(kMemEvents, "cChannelScene") cChannelStatus());
    event->mService = GetId();
    event->mStatus = status;
    event->mValue = scene;
    mEventHandler->PostEvent(event.Get());
}

void cQXOBS::OnStreamOnline() {
    if (Setting("stream")) return;
    mConfig->SetBool(Key("stream"), true);
    mConfig->Save();
    PostStreamInfo(kStreamOnline);
}

void cQXOBS::OnStreamOffline() {
    if (!Setting("stream")) return;
    mConfig->SetBool(Key("stream"), false);
    mConfig->Save();
    PostStreamInfo(kStreamOffline);
}

void cQXOBS::OnRecordOnline() {
    if (Setting("record")) return;
    ZKLog(6, kLogNETW, "cQXOBS::OnRecordOnline");
    mConfig->SetBool(Key("record"), true);
    mConfig->Save();
}

void cQXOBS::OnRecordOffline() {
    if (!Setting("record")) return;
    ZKLog(6, kLogNETW, "cQXOBS::OnRecordOffline");
    mConfig->SetBool(Key("record"), false);
    mConfig->Save();
}

void cQXOBS::OnSceneChanged(const Json::Value& data) {
    if (data.isNull()) return;
    const std::string scene = data["sceneName"].asString();
    mPreviousScene = mCurrentScene;
    mCurrentScene = scene.c_str();
    mConfig->SetString(Key("scene"), mCurrentScene);
    mConfig->Save();
    PostScene(kChannelStatusSceneFrom, mPreviousScene);
    PostScene(kChannelStatusSceneTo, mCurrentScene);
}

// --- Routes ---------------------------------------------------------------------------------------

uint32 cQXOBS::OnHttp(cHttpTransaction* t) {
    if (!mLife) return 0;
    const cZKString& path = t->mRequest.mUrl;
    if (t->mRequest.mMethod == cZKHttpRequest::kMethodGet) {
        if (path == mRoutePluginData) return qxweb::Answer(t, PluginSetup());
        if (path == mRouteTest) {
            const cZKString id(t->mRequest.mQuery.GetString(Key("id")));
            if (id == cZKString("getversion")) API_GetVersion(kSend, Json::Value());
            if (id == cZKString("getcurrentscene")) API_GetCurrentScene(kSend, Json::Value());
            t->mResponse.SetContentType(kVQContentText);
            t->mResponseBody = "command accepted";
            return 1;
        }
        if (path == mRouteScenes) return qxweb::Answer(t, WithNone(mSceneOptions));
        if (path == mRouteTransitions) return qxweb::Answer(t, WithNone(mTransitionOptions));
        return 0;
    }
    if (t->mRequest.mMethod == cZKHttpRequest::kMethodPost && path == mRoutePluginConfig)
        return qxweb::Answer(t, UpdateConfig(t));
    return 0;
}

Json::Value cQXOBS::PluginSetup() {
    Json::Value out(Json::objectValue);
    out["pluginEnabled"] = IsEnabled();
    out["enableWidget_status"] = mWidget.IsSwitchedOn();
    out["obshost"] = Text("obshost").GetString();
    out["obsport"] = mConfig->GetUint16(Key("obsport"));
    out["stream"] = Setting("stream");
    out["record"] = Setting("record");
    const cZKString scene = Text("scene");
    out["scene"] = mSceneOptions.empty() || scene.Length() == 0 ? kNone : scene.GetString();
    const cZKString transition = Text("transition");
    out["transition"] = mTransitionOptions.empty() || transition.Length() == 0 ? kNone : transition.GetString();
    // The password itself never leaves the program.
    out["obsWSPassword_set"] = Text("obsWSPassword").Length() > 0;
    out["connectionStatus"] = ConnectionStatus().GetString();
    return out;
}

cZKString cQXOBS::ConnectionStatus() const {
    return cZKString(mPasswordRefused ? "OBS refused the password: check it on this page" : "");
}

Json::Value cQXOBS::UpdateConfig(cHttpTransaction* t) {
    // The settings page's fields and what each takes; what a post leaves out keeps its value.
    Json::Value refusal;
    tAutoRefCount<cIConfig> form = qxweb::ReadSettings(
        t, "Update OBS",
        {qxweb::FlagField("pluginEnabled"), qxweb::FlagField("enableWidget_status"), qxweb::TextField("obshost", 255),
         qxweb::IntField("obsport", 1, qxweb::kMaxPort), qxweb::TextField("obsWSPassword", 1024),
         qxweb::FlagField("stream"), qxweb::FlagField("record"), qxweb::TextField("scene", 256),
         qxweb::TextField("transition", 256)},
        mConfig.Get(), refusal);
    if (form.Get() == nullptr) return refusal;
    // The address OBS listens on: a host name or an address (v4, or v6 as written in a URL); the
    // stored one stays whatever it is.
    const cZKString postedHost(form->GetString(Key("obshost")));
    if (!(postedHost == mConfig->GetString(Key("obshost"))) && !IsHostText(postedHost.GetString())) {
        ZKLog(4, kLogMAIN, "cQXOBS::UpdateConfig() - obshost is no host name or address; nothing changed");
        return qxweb::Refusal(t, "Update OBS", "obshost must be a host name or an address");
    }

    const cAssetKey host = Key("obshost"), port = Key("obsport"), scene = Key("scene"), transition = Key("transition"),
                    password = Key("obsWSPassword");
    const bool hostChanged = !(form->GetString(host) == mConfig->GetString(host)) ||
                             form->GetUint16(port) != mConfig->GetUint16(port);
    const cZKString postedScene(form->GetString(scene));
    const cZKString postedTransition(form->GetString(transition));
    const bool sceneChanged = !(postedScene == mConfig->GetString(scene));
    const bool transitionChanged = !(postedTransition == mConfig->GetString(transition));
    const cZKString postedPassword(form->GetString(password));
    // An empty password box keeps the stored one.
    const bool passwordChanged = postedPassword.Length() > 0 && !(postedPassword == mConfig->GetString(password));
    // OBS's outputs are not stored from the form: a switch that differs asks OBS to change.
    const bool streamWanted = form->GetBool(Key("stream"), false), recordWanted = form->GetBool(Key("record"), false);
    const bool streamChanged = streamWanted != Setting("stream"), recordChanged = recordWanted != Setting("record");

    qxweb::cSettingsChange held(*mConfig.Get());
    uint8 enabledChange = cIConfig::kChangeUnchanged, widgetChange = cIConfig::kChangeUnchanged;
    mConfig->SetBool(kKey_pluginEnabled, form->GetBool(kKey_pluginEnabled, false), &enabledChange);
    mConfig->SetBool(mWidget.GetEnableKey(), form->GetBool(mWidget.GetEnableKey(), false), &widgetChange);
    mConfig->SetString(host, form->GetString(host));
    mConfig->SetUint16(port, form->GetUint16(port));
    if (passwordChanged) mConfig->SetString(password, postedPassword);
    if (!mTransitionOptions.empty() && postedTransition.Length() > 0) mConfig->SetString(transition, postedTransition);
    // A save the store refused leaves the settings and the connection as they were.
    if (!held.Save()) return qxweb::NotStoredResult("Update OBS");
    // Another password or address, or the switch turned, is worth a try again.
    if (passwordChanged || hostChanged || enabledChange != cIConfig::kChangeUnchanged) mPasswordRefused = false;

    Json::Value reply;
    const uint64 now = Now();
    if (enabledChange == cIConfig::kChangeOff) {
        mState = kStateIdle;
        reply = qxweb::Result("Update OBS: plugin disabled", true);
        Disconnect();
    } else if (enabledChange == cIConfig::kChangeOn) {
        reply = qxweb::Result("Update OBS: plugin enabled", true);
        mNextAttempt = now + mRetryPeriod;
        Connect();
        mState = kStateConnecting;
    } else {
        reply = qxweb::Result("Update OBS", true);
        if ((hostChanged || passwordChanged) && IsEnabled()) {
            // A new address or password is tried at once, as a first attempt.
            mFailedAttempts = 0;
            Disconnect();
            mNextAttempt = now + mRetryPeriod;
            Connect();
            mState = kStateConnecting;
        } else if (mState == kStateIdentified) {
            if (streamChanged) streamWanted ? API_StartStreaming(kSend, Json::Value()) : API_StopStreaming(kSend, Json::Value());
            if (recordChanged)
                recordWanted ? API_StartRecording(kSend, Json::Value()) : API_StopRecording(kSend, Json::Value());
            if (sceneChanged && !mSceneOptions.empty() && postedScene.Length() > 0 && !(postedScene == cZKString(kNone))) {
                Json::Value request(Json::objectValue);
                request["scene"] = postedScene.GetString();
                API_SetCurrentScene(kSend, request);
            }
            if (transitionChanged && !mTransitionOptions.empty() && postedTransition.Length() > 0 &&
                !(postedTransition == cZKString(kNone))) {
                Json::Value request(Json::objectValue);
                request["transitionName"] = Text("transition").GetString();
                API_SetCurrentTransition(kSend, request);
            }
        }
    }
    mWidget.OnSwitch(widgetChange);
    return reply;
}

// --- The dashboard --------------------------------------------------------------------------------

uint32 cQXOBS::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    if (mLife) mWidget.OnConnection(event);
    return 0;
}

void cQXOBS::SendWidgetStatus() {
    Json::Value message = mWidget.ContentsMessage("status");
    message.removeMember("control");
    message["plugin"] = IsEnabled() ? "Ready" : "Disabled";
    message["comms"] = mComms ? "Ready" : "Disabled";
    message["stream"] = Setting("stream") ? "Ready" : "Disabled";
    // The widget shows the connection in words only when the streamer has something to do.
    const cZKString words = ConnectionStatus();
    if (words.Length() > 0) message["connectionStatus"] = words.GetString();
    mWidget.Send(message);
}

// --- Tokens ---------------------------------------------------------------------------------------

void cQXOBS::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = FindScript();
    if (script.Get() == nullptr) return;
    struct cTokenDef {
        const char* mName;
        const char* mDesc;
        const char* mReturns;
        const char* mUsage;
        std::vector<const char*> mArgs;
        cZKString (cQXOBS::*mHandler)(const cZKString&, cIConfig*);
    };
    const cTokenDef tokens[] = {
        {"qxobs_uptime", "get obs live uptime", "uptime", "", {}, &cQXOBS::OnTokenUptime},
        {"qxobs_status", "get obs status", "status, uptime, etc", "", {}, &cQXOBS::OnTokenStatus},
        {"qxobs_control",
         "obs remote control: [version], [switchscene, {scenename}], [stream, {start|stop}], [record, {start|stop}]",
         "comma separated command listing",
         "\"$(qxobs_control, {action}, {param})\"",
         {"action", "param"},
         &cQXOBS::OnTokenControl},
        {"qxobs_updateitem", "edit a source item's properities", "success/failure",
         "\"$(qxobs_updateitem, {id}, {field}, {value})\"", {"id", "field", "value"}, &cQXOBS::OnTokenUpdateItem},
    };
    for (const cTokenDef& token : tokens) {
        const cAssetKey key = Key(token.mName);
        mTokenKeys.push_back(key);
        cTokenHelp help;
        help.mDesc = token.mDesc;
        help.mReturns = token.mReturns;
        help.mUsage = token.mUsage;
        const auto handler = token.mHandler;
        cToken::tHandler call = [this, handler](const cZKString& name, cIConfig* params) {
            return (this->*handler)(name, params);
        };
        if (token.mArgs.empty()) {
            script->GetTokens()[key] = cToken(help, call);
            continue;
        }
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr) {
            params->SetUint32(kKey_argc, static_cast<uint32>(token.mArgs.size()));
            for (size_t i = 0; i < token.mArgs.size(); ++i) {
                params->SetString(cAssetKey("arg%u", static_cast<unsigned>(i)), token.mArgs[i]);
                params->SetString(Key(token.mArgs[i]), "");
            }
        }
        script->GetTokens()[key] = cToken(help, params, call);
    }
}

cZKString cQXOBS::OnTokenUptime(const cZKString&, cIConfig*) {
    cZKString out("uptime: ");
    const uint32 seconds = mConfig->GetUint32(Key("uptime"), 0);
    if (Setting("stream") && seconds != 0)
        out.Append(ZKTime::FormatDurationSince(ZKTime::WallNowNs() / 1000000000ll - seconds).GetString());
    else if (Setting("stream"))
        out.Append(Text("uptime").GetString());
    else
        out.Append(" na");
    return out;
}

cZKString cQXOBS::OnTokenStatus(const cZKString&, cIConfig*) {
    cZKString out("stream: ");
    out.Append(Setting("stream") ? "live" : "offline");
    if (Setting("record")) out.Append(" | recording");
    return out;
}

cZKString cQXOBS::OnTokenControl(const cZKString&, cIConfig* params) {
    cZKString out;
    const cZKString action = Param(params, "action");
    if (action.Length() == 0) return out;
    const cZKString param = Param(params, "param");
    if (action == cZKString("version")) {
        API_GetVersion(kSend, Json::Value());
    } else if (action == cZKString("switchscene")) {
        if (param.Length() > 0) {
            Json::Value request(Json::objectValue);
            request["scene"] = param.GetString();
            request["announce"] = true;
            API_SetCurrentScene(kSend, request);
        } else {
            out = "OBS Scenes: ";
            for (const Json::Value& option : mSceneOptions) {
                out.Append(option["text"].isString() ? option["text"].asCString() : "");
                out.Append(", ");
            }
        }
    } else if (action == cZKString("stream")) {
        if (param == cZKString("start")) API_StartStreaming(kSend, Json::Value());
        if (param == cZKString("stop")) API_StopStreaming(kSend, Json::Value());
    } else if (action == cZKString("record")) {
        if (param == cZKString("start")) {
            API_StartRecording(kSend, Json::Value());
            out = "OBS StartRecording";
        } else if (param == cZKString("stop")) {
            API_StopRecording(kSend, Json::Value());
            out = "OBS StopRecording";
        }
    }
    return out;
}

void cQXOBS::SayScene(const cZKString& scene) {
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    msg->mFlags = kChannelMsgModerated | kChannelMsgReply;
    msg->mService = *GetQXString();
    msg->mText = cZKString::Formatted("Let's do some %s.", scene.GetString());
    mEventHandler->PostEvent(msg.Get());
}

cZKString cQXOBS::OnTokenUpdateItem(const cZKString&, cIConfig*) { return cZKString(); }
