// The Hue plugin: start-up and shutdown, settings, state machine, widget and chat tokens.
#include "qxhue.h"

#include <unistd.h>

#include <cstdlib>

#include "config.h"
#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxhue_request.h"
#include "qxkeys.h"
#include "vqhttpd.h"
#include "vqscript.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"
#include "zktls.h"
#include "zkhttprequest.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* const kTokenRefresh = "qxhue_refresh";
const char* const kTokenRoom = "qxhue_room";
const char* const kTokenScene = "qxhue_scene";

// The chat command's caller, counted by the viewer window; "" (not counted) without one.
std::string Viewer(cIConfig* params) {
    const uint32 viewer = params->GetUint32(cAssetKey::FromText("viewerid"), 0);
    return viewer == 0 ? std::string() : std::to_string(viewer);
}

std::string Text(const cZKString& text) { return text.GetString() != nullptr ? text.GetString() : ""; }

}  // namespace

cQXHue::cQXHue()
    : mSteps({[this] { API_GetHubIPAddress(); }, [this] { ReadBridges(); },
              [] { ZKLog(6, kLogNETW, "QXHue : kEventOnResourceDeviceComplete"); }}),
      mWidget("qxhue", kWidgetName, "enableWidget"),
      mClock([] { return GetFrameworkTime(kTimeMilliseconds); }) {
    mWidget.SetPlaceInAdd(kWidgetName);
}

cQXHue::~cQXHue() {
    if (mLife) mLife->mPlugin = nullptr;
}

cZKString cQXHue::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return cZKString();
    return cZKString(mConfig->GetString(Key(key)));
}

uint64 cQXHue::SettingNumber(const char* key, uint64 fallback, uint64 lo, uint64 hi) const {
    const cZKString text = Setting(key);
    if (text.Length() == 0) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.GetString(), &end, 10);
    if (end == nullptr || *end != '\0' || text.GetString()[0] == '-' || v < lo || v > hi) {
        ZKLog(3, kLogMAIN, "cQXHue - setting %s is not a number from %llu to %llu; %llu is used", key,
              static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi),
              static_cast<unsigned long long>(fallback));
        return fallback;
    }
    return v;
}

void cQXHue::WriteDefaults() {
    mConfig->SetBool(kKey_pluginEnabled, false);
    mConfig->SetString(Key("hub_id"), "");
    mConfig->SetString(Key("hub_ipaddr"), "");
    mConfig->SetString(Key("hub_username"), "");
    mConfig->SetBool(Key("enableWidget"), false);
    static_cast<cPluginConfig*>(mConfig.Get())->Save();
}

bool cQXHue::Init(uint32 number) {
    mNumber = number;
    tAutoRefCount<cIDBConnection> db = qxdb::FindDatabase();
    tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    tAutoRefCount<cIVQWebSocketD> sockets = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
    if (db.Get() == nullptr || net.Get() == nullptr || sockets.Get() == nullptr) {
        ZKLog(3, kLogMAIN, "cQXHue::Init() - a service it needs is missing; the Hue plugin is not started");
        return false;
    }
    mNetMan = net;
    mWebSocketD = sockets;

    cQXHue_Device::CreateTable(db.Get());
    cQXHue_Group::CreateTable(db.Get());
    cQXHue_Scene::CreateTable(db.Get());

    cPluginConfig* config = cPluginConfig::Create();
    if (config == nullptr) return false;
    mConfig = config;
    if (!config->Load(Key("qxhue"))) WriteDefaults();

    qxhue::cHueLights::cLimits limits;
    limits.bridgeCommandMs = SettingNumber("bridge_command_ms", 1000, 100, 60000);
    limits.viewerCommands = static_cast<uint32>(SettingNumber("viewer_commands", 5, 1, 1000));
    limits.viewerWindowMs = SettingNumber("viewer_window_s", 60, 1, 86400) * 1000;
    mLights = std::make_unique<qxhue::cHueLights>(
        limits, [](const std::string& line) { ZKLog(6, kLogNETW, "%s", line.c_str()); });
    mLife = std::make_shared<cLife>(cLife{this});

    mEvents = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mEvents.Get() != nullptr) {
        mOnStreamInfo =
            NewCallback<cQXHue, cStreamInfo>(this, &cQXHue::OnStreamInfo, {}, "cQXHue::OnStreamInfo");
        mEvents->AddHandler(cStreamInfo::kIID, cIZKEvent::kPriorityDefault, mOnStreamInfo.Get());
    }
    RegisterRoutes();
    mWidget.Attach(mWebSocketD.Get(), mConfig.Get(), {});
    mWebSocketD->AddProtocolHandler(cZKString(kKey_ChirpadooWS.GetKeyName()),
                                    NewCallback<cQXHue, cZKEvent_OnConnection>(
                                        this, &cQXHue::OnWSProtocolFlowControl, {}, "cQXHue::OnWSProtocolFlowControl"));
    cQXHue* self = this;
    mWebSocketD->RegisterFeed(cZKString(kWidgetName), [self](const Json::Value& message) { self->OnWidgetMessage(message); });
    RegisterTokens();
    TrustAllBridges();
    mSteps.Start(IsEnabled());
    return true;
}

bool cQXHue::Shutdown() {
    // Replies still on their way find no plugin any more.
    if (mLife) mLife->mPlugin = nullptr;
    mLife.reset();
    if (mEvents.Get() != nullptr && mOnStreamInfo.Get() != nullptr)
        mEvents->RemoveHandler(cStreamInfo::kIID, mOnStreamInfo.Get());
    mOnStreamInfo = nullptr;
    mEvents = nullptr;
    if (tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script)) {
        for (const cAssetKey& name : mTokenNames) script->GetTokens().erase(name);
    }
    mTokenNames.clear();
    if (tAutoRefCount<cIVQHttpd> httpd = ZKServiceRef<cIVQHttpd>(kSID_WebServer)) httpd->RemoveUrlHandlers(this);
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->UnregisterFeed(cZKString(kWidgetName));
        mWebSocketD->RemoveProtocolHandlers(static_cast<cIPlugin*>(this));
    }
    SaveWidgetGeometry(true);
    mWidget.Detach();
    mWebSocketD = nullptr;
    for (const std::string& host : mTrustedHosts) ZKTls::RemoveHostTrust(host);
    mTrustedHosts.clear();
    mLights.reset();
    mNetMan = nullptr;
    return true;
}

int32 cQXHue::Update(uint32, float) {
    ZK_PROFILE(cQXHue_Update);
    const bool enabled = IsEnabled();
    mSteps.Follow(enabled);
    if (enabled) mSteps.Step();
    SaveWidgetGeometry(false);
    if (mLights && mLife) {
        mLights->Tick(Now(), [this](const cQXHue_Device& bridge, const std::string& path, const std::string& body) {
            const uint32 row = bridge.mId.Get();
            return SendBridge(bridge, cZKHttpRequest::kMethodPut, path.c_str(), cZKString(body.c_str()), true, false,
                              [row](cQXHue& self, cZKEvent_OnPacket* reply) {
                                  self.OnSwitchReply(reply);
                                  if (self.mLights) self.mLights->Answered(row);
                              });
        });
    }
    return 0;
}

int32 cQXHue::GetWidgetStatus(Json::Value& widgets) {
    mWidget.TakeDefinition(widgets);
    return 0;
}

int32 cQXHue::GetStatus(Json::Value& out) {
    out["enabled"] = IsEnabled();
    out["widget"] = mWidget.IsSwitchedOn();
    return 0;
}

// --- Widget ---------------------------------------------------------------------------------------

uint32 cQXHue::OnWSProtocolFlowControl(cZKEvent_OnConnection* event) {
    mWidget.OnConnection(event);
    return 0;
}

void cQXHue::OnWidgetMessage(const Json::Value& message) {
    // The widget's own controls ("on", "hsl") change nothing here: the widget switches rooms
    // and scenes through the set routes.
    const Json::Value& control = message.isObject() ? message["control"] : Json::Value::nullSingleton();
    const bool geometry = control.isString() && (control.asString() == "widgetPosition" || control.asString() == "widgetSize");
    if (!geometry) return;
    // A dragged widget reports often: the settings are written at most once a second, the
    // latest place and size winning.
    Json::Value& pending = control.asString() == "widgetPosition" ? mPendingPlace : mPendingSize;
    pending = message;
    SaveWidgetGeometry(false);
}

void cQXHue::SaveWidgetGeometry(bool force) {
    if (mPendingPlace.isNull() && mPendingSize.isNull()) return;
    const uint64 now = Now();
    if (!force && mGeometrySaved && now < mGeometrySavedMs + 1000) return;
    for (Json::Value* pending : {&mPendingPlace, &mPendingSize}) {
        if (!pending->isNull()) mWidget.OnFeed(*pending);
        *pending = Json::Value();
    }
    mGeometrySaved = true;
    mGeometrySavedMs = now;
}

void cQXHue::SendAlert(const std::string& message) {
    if (!mWidget.HasClients()) return;
    Json::Value alert(Json::objectValue);
    alert["service"] = "qxhue";
    alert["feed"] = "dashboard";
    alert["control"] = "alert";
    alert["data"]["msg"] = message;
    mWidget.Send(alert);
}

// --- Tokens ---------------------------------------------------------------------------------------

void cQXHue::RegisterTokens() {
    tAutoRefCount<cIVQScript> script = ZKServiceRef<cIVQScript>(kSID_Script);
    if (script.Get() == nullptr) return;
    typedef cZKString (cQXHue::*tHandler)(const cZKString&, cIConfig*);
    struct cEntry {
        const char* mName;
        tHandler mHandler;
        const char* mDesc;
        int mArgs;  // 0 none, 1 id, 2 id and state
        const char* mReturns;
        const char* mUsage;
    };
    const cEntry entries[] = {
        {kTokenRefresh, &cQXHue::OnTokenRefresh, nullptr, 0, "hue refresh requested", "$(qxhue_refresh)"},
        {kTokenRoom, &cQXHue::OnTokenRoom, "room onoff", 2, "lights on, lights off, scene not found",
         "$(qxhue_room,$room,$state)"},
        {kTokenScene, &cQXHue::OnTokenScene, "activate a hue scene", 1, "scene changed, scene not found",
         "$(qxhue_scene,$scene)"},
    };
    for (const cEntry& e : entries) {
        const cAssetKey name = Key(e.mName);
        mTokenNames.push_back(name);
        tAutoRefCount<cIConfig> params(cConfig::Create());
        if (params.Get() != nullptr && e.mArgs > 0) {
            params->SetUint32(kKey_argc, static_cast<uint32>(e.mArgs));
            params->SetString(kKey_arg0, "id");
            params->SetUint32(kKey_id, 0);
            if (e.mArgs > 1) {
                params->SetString(kKey_arg1, "state");
                params->SetBool(Key("state"), false);
            }
        }
        cTokenHelp help;
        if (e.mDesc != nullptr) help.mDesc = e.mDesc;
        help.mReturns = e.mReturns;
        help.mUsage = e.mUsage;
        const tHandler handler = e.mHandler;
        script->GetTokens()[name] =
            cToken(help, params, [this, handler](const cZKString& text, cIConfig* p) { return (this->*handler)(text, p); });
    }
}

// The plugin host keeps the tokens silent while the plugin is switched off.
cZKString cQXHue::OnTokenRefresh(const cZKString&, cIConfig*) {
    SetNextEvent(qxhue::kEventOnGetDevices);
    return cZKString("hue refresh requested");
}

cZKString cQXHue::OnTokenRoom(const cZKString&, cIConfig* params) {
    if (params == nullptr || !mLights) return cZKString();
    const std::string id = Text(params->GetString(kKey_id));
    const bool on = params->GetBool(Key("state"), false);
    return cZKString(mLights->Room(id, on, Viewer(params), Now()).c_str());
}

cZKString cQXHue::OnTokenScene(const cZKString&, cIConfig* params) {
    if (params == nullptr || !mLights) return cZKString();
    const std::string id = Text(params->GetString(kKey_id));
    return cZKString(mLights->Scene(id, Viewer(params), Now()).c_str());
}

bool cQXHue::API_GroupOnOff(cQXHue_Group& group, bool on) { return mLights && mLights->GroupOnOff(group, on); }

bool cQXHue::API_SceneRecall(cQXHue_Scene& scene) { return mLights && mLights->SceneRecall(scene); }

cZKString cQXHue::PairingDeviceType() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return cZKString(qxhue::PairingDeviceType(host).c_str());
}
