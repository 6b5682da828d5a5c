// The application object: start-up stages, settings, listeners, tick, control events, shutdown.
#include "chirpadoo_app.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "chirpadoo_bootstrap.h"
#include "chirpadoo_win.h"
#include "config_model.h"
#include "config_queries.h"
#include "corefactory.h"
#include "dbconnectionsqlite.h"
#include "dbfactorysqlite.h"
#include "dbinterfaces.h"
#include "media_model.h"
#include "qxevents.h"
#include "qxplaying_model.h"
#include "qxplugin_services.h"
#include "qxpluginweb.h"
#include "qxviewer_model.h"
#include "qxviewer_queries.h"
#include "qxviewerstat_model.h"
#include "qxviewerstat_queries.h"
#include "vqhttpd.h"
#include "vqscriptfactory.h"
#include "vqwebfactory.h"
#include "zkassert.h"
#include "zkaudioservice.h"
#include "zkassetfactory.h"
#include "zkcom_api.h"
#include "zkcommonfactory.h"
#include "zkconfigevent.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkmemory_burst.h"
#include "zknetevents.h"
#include "zknatclient.h"
#include "zknetfactory.h"
#include "zkpackettracker.h"
#include "zkplatform_mmap.h"
#include "zkplatform_terminal.h"
#include "zkprocess.h"
#include "zkprogram.h"
#include "zkprofile_types.h"
#include "zkprofileman.h"
#include "zksoundfactory.h"
#include "zksysutils.h"
#include "zktime.h"
#include "zkwin32.h"
#include "zkwinlibfactory.h"
#include "zkwinos.h"
#include "chirpadoo_fw.h"

namespace {

// What the terminal says of stored settings that cannot be read, and what to do about them.
void UnreadableSettingsLine() {
    ZKLogStreamer(2, kLogINIT,
          "the stored application settings cannot be read; this run uses defaults and saves no settings: restore a "
          "backup of the database (README: \"Backup, restore and upgrade\")");
}

constexpr uint32 kProtocolTelnet = 3;
constexpr uint32 kRoleAccepted = 0;
constexpr const char* kPluginStates = "qxplugins";
// The port-mapping request's tag (the reply is not awaited).
constexpr int32 kNATRequestTag = 17;


bool SmokeOn() { return FwConfig() != nullptr && FwConfig()->GetBool(kKey_logSmokeTest, false); }

struct cServiceRow {
    uint32 mClassId;
    uint32 mServiceId;
};
// The services, in the order they are added; the window and the input follow unless in service
// mode.
constexpr cServiceRow kServices[] = {
    {kCID_cZKEventHandler, kSID_EventHandler}, {kCID_cZKAssetManager, kSID_AssetManager},
    {kCID_cZKNetMan, kSID_NetMan},             {428, kSID_Audio},
    {kCID_cDBConnectionSQLite, kSID_Database}, {kCID_cVQHttpd, kSID_WebServer},
    {kCID_cVQWebSocketD, kSID_WebSocketServer}, {kCID_cVQScript, kSID_Script},
};
constexpr uint32 kCID_cZKInput32 = 86;

void AddOneService(uint32 classId, uint32 serviceId) { ZKProgram::AddServiceByClass(classId, serviceId); }

// 32 lowercase hexadecimal digits: the form every overlay key is made in.
bool IsOverlayKey(const cZKString& key) {
    if (key.Length() != 32) return false;
    for (size_t i = 0; i < key.Length(); ++i) {
        const char c = key.GetString()[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "%04x-%04x-%04x-%04x" from the system's secure random source.
cZKString NewInstallId() {
    const cZKString hex = ZKRandom::SecureHex(8);
    cZKString id;
    if (hex.Length() != 16) return id;
    const char* h = hex.GetString();
    id.Format("%.4s-%.4s-%.4s-%.4s", h, h + 4, h + 8, h + 12);
    return id;
}

}  // namespace

cChirpadoo_App::cChirpadoo_App() {
    // Each fills every input it binds, so a kept one never runs with a value of an earlier row.
    mPresenceStatements.Keep<cDBQuerySelectNickRoles_QXViewer>(cDBQuerySelectNickRoles_QXViewer::kName)
        .Keep<cDBQueryInsert_QXViewerStat>("cDBQueryInsert_QXViewerStat");
}
cChirpadoo_App::~cChirpadoo_App() = default;

bool cChirpadoo_App::InitPreFramework() {
    if (SmokeOn()) Chirpadoo::SmokeLog("InitPreFramework");
    std::string base;
    if (!Chirpadoo::PortBaseUsable(FwConfig(), base)) {
        // Refused before any service starts: a bot with no web UI cannot be set up or run. The
        // value is shown printable and short, as the streamer can recognise it.
        if (base.size() > 32) base = base.substr(0, 32) + "...";
        for (char& ch : base)
            if (ch < 0x20 || ch > 0x7e) ch = '?';
        ZKLogStreamer(2, kLogINIT,
                      "-PortBaseHTTP=%s is not a usable port base (a whole number whose web ports, it and it + %u, "
                      "are not 0), so the bot stops; start it with e.g. scripts/run.sh -PortBaseHTTP=9080",
                      base.c_str(), kTlsPortOffset);
        return false;
    }
    return true;
}

bool cChirpadoo_App::AddLibraries() {
    if (SmokeOn()) Chirpadoo::SmokeLog("AddLibraries");
    return true;
}

bool cChirpadoo_App::AddFactories() {
    if (SmokeOn()) Chirpadoo::SmokeLog("AddFactories");
    RegisterCoreFactory();
    RegisterCommonFactory();
    RegisterAssetFactory();
    RegisterNetFactory();
    RegisterSoundFactory();
    RegisterVQWebFactory();
    RegisterVQScriptFactory();
    RegisterSQLiteFactory();
    RegisterWinLibFactory();
    return true;
}

bool cChirpadoo_App::AddServices() {
    if (SmokeOn()) Chirpadoo::SmokeLog("AddServices");
    // A second copy is refused once the services run; its database service would have made an
    // empty database file of its instance by then.
    const bool refused = FwConfig()->GetBool(cAssetKey("AppMultipleInstancesRunning"), false);
    for (const cServiceRow& row : kServices)
        if (!(refused && row.mServiceId == kSID_Database)) AddOneService(row.mClassId, row.mServiceId);
    if (!FwConfig()->GetBool(cAssetKey("s"), false)) {
        tAutoRefCount<cChirpadoo_Win> window(cChirpadoo_Win::Create());
        if (window.Get() != nullptr)
            Fw()->AddService(kSID_Window, window.Get(), true);
        else
            ZKLog(2, kLogINIT, "failed to add service (window)");
        AddOneService(kCID_cZKInput32, kSID_Input);
    }
    tAutoRefCount<cIZKWin> window;
    if (Fw()->GetService(kSID_Window, kIID_cIZKWin, reinterpret_cast<void**>(&window))) {
        ZKLog(6, kLogINIT, "Pre-Initializing Windowing System");
        window->SetInstance(mInstance);
        window->SetFullscreen(false);
        window->Show(true);
    }
    return true;
}

void cChirpadoo_App::Subscribe(uint32 eventId, tAutoRefCount<CallbackBase>& holder, CallbackBase* callback,
                               int32 priority) {
    holder = callback;
    mEventHandler->AddHandler(eventId, static_cast<cIZKEvent::ePriority>(priority), callback);
    mSubscriptions.push_back({eventId, holder});
}

bool cChirpadoo_App::InitServices() {
    if (SmokeOn()) Chirpadoo::SmokeLog("InitServices");
    Fw()->GetService(kSID_NetMan, kIID_cIZKNetMan, reinterpret_cast<void**>(&mNetMan));
    Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&mEventHandler));
    Fw()->GetService(kSID_AssetManager, kIID_cIZKAssetManager, reinterpret_cast<void**>(&mAssetManager));
    Fw()->GetService(kSID_WebSocketServer, kIID_cIVQWebSocketD, reinterpret_cast<void**>(&mWebSocketD));

    if (mEventHandler.Get() != nullptr) {
        tAutoRefCount<CallbackBase> h;
        Subscribe(kEID_OnConnection, h,
                  NewCallback<cChirpadoo_App, cIZKEvent>(this, &cChirpadoo_App::OnConnectionEvent, {},
                                                         "cChirpadoo_App::OnConnection"));
        Subscribe(kEID_OnWriteNotify, h,
                  NewCallback<cChirpadoo_App, cIZKEvent>(this, &cChirpadoo_App::OnWriteNotify, {},
                                                         "cChirpadoo_App::OnWriteNotify"));
        Subscribe(kEID_OnConfig, h,
                  NewCallback<cChirpadoo_App, cIZKEvent>(this, &cChirpadoo_App::OnConfig, {}, "cChirpadoo_App::OnConfig"));
        Subscribe(kEID_OnControl, h,
                  NewCallback<cChirpadoo_App, cIZKEvent>(this, &cChirpadoo_App::OnControl, {},
                                                         "cChirpadoo_App::OnControl"));
        Subscribe(kEID_ChannelStatus, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelStatus>(this, &cChirpadoo_App::OnChannelStatus, {},
                                                                        "cChirpadoo_App::OnChannelStatus"));
        Subscribe(kEID_ChannelJoin, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelJoin>(this, &cChirpadoo_App::OnChannelJoin, {},
                                                                      "cChirpadoo_App::OnChannelJoin"));
        Subscribe(kEID_ChannelPart, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelPart>(this, &cChirpadoo_App::OnChannelPart, {},
                                                                      "cChirpadoo_App::OnChannelPart"));
        Subscribe(kEID_ChannelHost, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelHost>(this, &cChirpadoo_App::OnChannelHost, {},
                                                                      "cChirpadoo_App::OnChannelHost"));
        Subscribe(kEID_ChannelFollow, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelFollow>(this, &cChirpadoo_App::OnChannelFollow, {},
                                                                        "cChirpadoo_App::OnChannelFollow"));
        Subscribe(kEID_ChannelSub, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelSub>(this, &cChirpadoo_App::OnChannelSub, {},
                                                                     "cChirpadoo_App::OnChannelSub"));
        Subscribe(kEID_ChannelModeration, h,
                  NewNamedEventCallback<cChirpadoo_App, cChannelModeration>(
                      this, &cChirpadoo_App::OnChannelModeration, {}, "cChirpadoo_App::OnChannelModeration"));
        Subscribe(kEID_ChannelMsg, h,
                  NewCallback<cChirpadoo_App, cChannelMsg>(this, &cChirpadoo_App::OnChannelMsgPosted, {},
                                                           "cChirpadoo_App::OnChannelMsgPosted"),
                  kQXPriorityGate);
        Subscribe(kEID_ChannelMsg, h,
                  NewCallback<cChirpadoo_App, cChannelMsg>(this, &cChirpadoo_App::OnChannelMsgDelivered, {},
                                                           "cChirpadoo_App::OnChannelMsgDelivered"),
                  kQXPriorityLast);
    }

    tAutoRefCount<cIDBConnection> db;
    if (Fw()->GetService(kSID_Database, kIID_cIDBConnection, reinterpret_cast<void**>(&db)) && db.Get() != nullptr) {
        cPluginConfigRecord::CreateTable(db.Get());
        cMedia::CreateTable(db.Get());
        cQXViewer::CreateTable(db.Get());
        cQXViewerStat::CreateTable(db.Get());
        CreateTable_qxtwitch_streamer(db.Get());
        cQXPlaying::CreateTable(db.Get());
    }
    return true;
}

cChirpadoo_App::eRowState cChirpadoo_App::ProbeConfigRow(cIDBConnection* connection, const char* name) {
    if (connection == nullptr) return kRowReadFailed;
    tAutoRefCount<cDBQuerySelectConfig> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectConfig") cDBQuerySelectConfig());
    query->mRec.mName.Set(name);
    eRowState state = kRowReadFailed;
    if (query->Create(connection) && query->Execute()) {
        if (query->Fetch())
            state = kRowFound;
        else if (query->IsEndOfRows())
            state = kRowMissing;
    }
    query->Close();
    return state;
}

void cChirpadoo_App::SetFirstRunDefaults() {
    cIConfig* c = mAppConfig.Get();
    cIConfig* fw = FwConfig();
    c->SetBool(cAssetKey("enableGreeting"), true);
    c->SetString(cAssetKey("greeting"), "Chirpadoo is now online!");
    c->SetString(cAssetKey("firstrun"), ZKTime::FormatLocal(ZKTime::Now()));
    c->SetString(cAssetKey("install_id"), NewInstallId());
    c->SetBool(cAssetKey("enableFirstInstall"), true);
    c->SetBool(cAssetKey("install_sectiondisabled"), false);
    c->SetBool(cAssetKey("launchWebUI"), true);
    c->SetString(cAssetKey("themeWebUI"), "qxdark");
    c->SetBool(cAssetKey("enableAutoUpdate"), true);
    c->SetUint64(cAssetKey("AutoUpdateInterval"), 1440);
    c->SetBool(cAssetKey("enableTelemetry"), false);
    c->SetBool(cAssetKey("enableHallOfFame"), false);
    c->SetBool(cAssetKey("enableWidget_viewers"), false);
    c->SetUint32(cAssetKey("qxviewer_token_length"), 5);
    c->SetUint32(cAssetKey("streamer_viewerid"), 0);
    c->SetString(cAssetKey("streamer_nick"), "");
    c->SetString(cAssetKey("httpd_hostname"), "localhost");
    const uint16 port = fw->GetUint16(kKey_HTTPPort, 8080);
    c->SetUint16(cAssetKey("httpd[hostport]"), port);
    c->SetUint16(cAssetKey("httpd_ssl_hostport"), static_cast<uint16>(port + 400));
    c->SetUint32(cAssetKey("launched"), 1);
    c->SetUint32(cAssetKey("crashes"), 1);
    c->SetBool(cAssetKey("isUpdating"), false);
    c->SetBool(cAssetKey("log_enabled"), true);
    c->SetUint32(cAssetKey("loglevel"), 6);
    for (const char* key : {"logInit", "logMain", "logInput", "logNet", "logSim", "logWin"}) c->SetBool(cAssetKey("%s", key), true);
    c->SetBool(cAssetKey("logFileIO"), false);
    for (const char* key : {"logFE", "logRenderer", "logDevice", "logSound", "logDB", "logScript"})
        c->SetBool(cAssetKey("%s", key), true);
}

void cChirpadoo_App::LoadPluginStates(cIDBConnection* db) {
    // The manifests are read before the stored states exist, so each entry starts at its default.
    EnumeratePluginManifests();
    mPluginConfig = cPluginConfig::Create();
    const eRowState state = ProbeConfigRow(db, kPluginStates);
    if (state == kRowFound) {
        if (!mPluginConfig->Load(cAssetKey(kPluginStates))) {
            ZKLogStreamer(2, kLogINIT, "the plugin states cannot be read; they are not saved during this run");
            mConfigNoSave = true;
        } else {
            ApplyStoredPluginStates(false);
        }
    } else if (state == kRowMissing) {
        mPluginConfig->Load(cAssetKey(kPluginStates));  // keeps the name for the save
        ApplyStoredPluginStates(true);
    } else {
        ZKLogStreamer(2, kLogINIT, "the plugin states cannot be read; they are not saved during this run");
        mConfigNoSave = true;
    }
    RegisterPlugins();
}

bool cChirpadoo_App::InitApplication() {
    static cZKProfileSample sample("cChirpadoo_App_InitApplication", __FILE__, __LINE__);
    cZKProfileScope profile(&sample);
    cIConfig* fw = FwConfig();
    ZKLog(6, kLogINIT, "chirpadoo::InitApplication");
    if (SmokeOn()) Chirpadoo::SmokeLog("InitApplication");
    // A stop of an earlier run in this process concerns that run only.
    qxplugin::ClearStop();

    if (fw->GetBool(cAssetKey("AppMultipleInstancesRunning"), false)) {
        const char* text = "Another instance of the bot is already running. This copy stops; use the running one (its "
                           "web UI address is on its terminal and in its log).";
        ZKLogStreamer(2, kLogMAIN, "%s", text);
        return false;
    }

    LogCPUInfo();
    InitCPUUsage();
    LogSleepTimerRange();
    // The display list goes into the framework settings, which only the main thread writes; with
    // no display devices here the enumeration returns at once, so it runs in place.
    EnumDisplay();

    tAutoRefCount<cIDBConnection> db;
    Fw()->GetService(kSID_Database, kIID_cIDBConnection, reinterpret_cast<void**>(&db));

    mAppConfig = cPluginConfig::Create();
    const cZKString appName = fw->GetString(kKey_AppName);
    const eRowState state = ProbeConfigRow(db.Get(), appName.GetString());
    bool loaded = false;
    if (state == kRowFound) {
        loaded = mAppConfig->Load(cAssetKey("%s", appName.GetString()));
        if (!loaded) {
            UnreadableSettingsLine();
            mConfigNoSave = true;
        }
    } else if (state == kRowReadFailed) {
        UnreadableSettingsLine();
        mConfigNoSave = true;
    } else {
        mAppConfig->Load(cAssetKey("%s", appName.GetString()));  // keeps the name for the save
    }
    cIConfig* c = mAppConfig.Get();
    if (!loaded) {
        SetFirstRunDefaults();
    } else {
        if (!c->IsSwitchPresent(cAssetKey("install_id"))) {
            c->SetString(cAssetKey("install_id"), NewInstallId());
        }
        c->SetBool(cAssetKey("isUpdating"), false);
        c->GetAutoUint32(cAssetKey("launched"));
        if (!c->IsSwitchPresent(cAssetKey("crashes")))
            c->SetUint32(cAssetKey("crashes"), 1);
        else
            c->GetAutoUint32(cAssetKey("crashes"));
    }
    if (loaded) {
        ApplyStoredLogSettings();
        ApplyStoredMusicFolders();
    }
    UseStoredOverlayKey();
    if (!mConfigNoSave) mAppConfig->Save();

    ChooseWebPorts();
    PrunePackagesAtStart();

    RequestAppManifest(mManifestName);

    fw->SetUint32(cAssetKey("qxviewer_token_length"), c->GetUint32(cAssetKey("qxviewer_token_length"), 0));
    fw->SetBool(cAssetKey("enableFirstInstall"), c->GetBool(cAssetKey("enableFirstInstall"), false));

    LoadPluginStates(db.Get());
    LoadPluginDefs();

    fw->SetString(cAssetKey("streamer_nick"), c->GetString(cAssetKey("streamer_nick")));
    fw->SetUint32(cAssetKey("streamer_viewerid"), c->GetUint32(cAssetKey("streamer_viewerid"), 0));
    {
        tAutoRefCount<cQXViewer> streamer(new ZK_NEW(kMemDatabase, "cQXViewer") cQXViewer());
        tAutoRefCount<cQXViewer> byNick(new ZK_NEW(kMemDatabase, "cQXViewer") cQXViewer());
        if (!streamer->SelectById(c->GetUint32(cAssetKey("streamer_viewerid"), 0)) ||
            !byNick->SelectByNick(c->GetString(cAssetKey("streamer_nick")))) {
            // Expected until the first-install page names the streamer: no error then.
            if (fw->GetBool(cAssetKey("enableFirstInstall"), false))
                ZKLog(6, kLogINIT, "first install: no streamer record yet; the first-install page makes it");
            else
                ZKDebugLog("ERROR: app viewer db missing streamer record");
        }
    }

    RegisterScriptCommands();
    LoadSections();

    if (!StartListeners()) return false;
    RegisterWebSocket();
    RequestPortMapping();
    AnnounceStart();
    OpenWebUI();
    return true;
}

void cChirpadoo_App::ChooseWebPorts() {
    cIConfig* fw = FwConfig();
    cIConfig* c = mAppConfig.Get();
    uint16 port = fw->GetUint16(kKey_HTTPPort, Chirpadoo::kDefaultPortBase);
    // A port the admin page stored lasts until the page changes it; a port base the streamer
    // names at start (command line, CHIRPADOO_ARGS, cfg) still outranks it.
    if (!fw->GetBool(cAssetKey("%s", Chirpadoo::kPortBaseGiven), false) && c->GetBool(cAssetKey(kKeyPortStored), false)) {
        const uint32 stored = c->GetUint32(cAssetKey("httpd[hostport]"), 0);
        if (IsUsableWebPort(stored))
            port = static_cast<uint16>(stored);
        else
            ZKLogStreamer(3, kLogINIT, "the stored web server port %u is not usable; port %u is used", stored, port);
    }
    const uint16 sslPort = static_cast<uint16>(port + kTlsPortOffset);
    c->SetUint16(cAssetKey("httpd[hostport]"), port);
    c->SetUint16(cAssetKey("httpd_ssl_hostport"), sslPort);
    fw->SetUint16(kKey_HTTPPort, port);
    fw->SetUint16(cAssetKey("HTTPSPort"), sslPort);
}

void cChirpadoo_App::UseStoredOverlayKey() {
    cIConfig* c = mAppConfig.Get();
    const cAssetKey name = cAssetKey::FromText(QXPluginWeb::kOverlayKeySetting);
    cZKString key = c->GetString(name);
    if (!IsOverlayKey(key)) {
        // 128 bits from getrandom, made once and kept with the settings: the overlay pages a
        // streaming program loads go on working across restarts and updates.
        key = ZKRandom::SecureHex(16);
        if (!IsOverlayKey(key)) {
            ZKLog(2, kLogINIT, "no random source for the overlay key; overlays need the admin login this run");
            key.Clear();
        }
        c->SetString(name, key);
    }
    FwConfig()->SetString(name, key);
}

uint32 cChirpadoo_App::ApplyStoredLogSettings() {
    cIConfig* c = mAppConfig.Get();
    if (c == nullptr || FwConfig()->GetBool(cAssetKey("%s", Chirpadoo::kLogSwitchesGiven), false)) return 0;
    if (!c->IsSwitchPresent(cAssetKey("loglevel"))) return 0;  // the log page never stored anything
    return ApplyLogSettings();
}

bool cChirpadoo_App::ApplyStoredMusicFolders() {
    cIConfig* c = mAppConfig.Get();
    const cAssetKey key = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);
    if (c == nullptr || !c->IsSwitchPresent(key) ||
        FwConfig()->GetBool(cAssetKey("%s", Chirpadoo::kMusicFoldersGiven), false))
        return false;
    FwConfig()->SetString(key, c->GetString(key));
    // The audio service read its folders at its start, before the settings row was loaded.
    tAutoRefCount<cIZKEventHandler> events = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (events.Get() != nullptr) {
        tAutoRefCount<cZKEvent_OnConfig> event(new ZK_NEW(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
        event->mKey = key;
        events->SendEvent(event.Get());
    }
    return true;
}

uint32 cChirpadoo_App::OnConfig(cIZKEvent* event) {
    auto* change = dynamic_cast<cZKEvent_OnConfig*>(event);
    const cAssetKey key = cAssetKey::FromText(ZKSound::kMusicFoldersSetting);
    cIConfig* c = mAppConfig.Get();
    if (change == nullptr || c == nullptr || change->mKey.GetId() != key.GetId()) return 0;
    const cZKString value = FwConfig()->GetString(key);
    if (c->IsSwitchPresent(key) && c->GetString(key) == value) return 0;
    c->SetString(key, value);
    SaveAppSettings("music folders");
    return 0;
}

void cChirpadoo_App::LogSleepTimerRange() {
    // The range of sleep periods the loop can ask for, in milliseconds: the clock's resolution
    // rounded up, and the longest single wait. The resolution is not changed.
    timespec res{};
    unsigned long minMs = 1;
    if (clock_getres(CLOCK_MONOTONIC, &res) == 0) {
        const uint64 ns = static_cast<uint64>(res.tv_sec) * 1000000000ull + static_cast<uint64>(res.tv_nsec);
        minMs = static_cast<unsigned long>(ns > 1000000ull ? (ns + 999999ull) / 1000000ull : 1);
    }
    ZKDebugLog("Sleep() timer min: %lu,max %lu", minMs, 1000000ul);
}

void cChirpadoo_App::RequestPortMapping() {
    cIConfig* fw = FwConfig();
    if (!fw->GetBool(cAssetKey("NATEnabled"), false)) return;
    if (mNATClient.Get() == nullptr) mNATClient = new ZK_NEW(kMemNetwork, "cZKNATClient") cZKNATClient();
    if (mNATClient.Get() == nullptr) return;
    mNATClient->Init();
    if (mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cZKEvent_OnNATAddPortMapping> mapping(new ZK_NEW(kMemEvents, "cZKEvent_OnNATAddPortMapping")
                                                            cZKEvent_OnNATAddPortMapping());
    if (mapping.Get() == nullptr) return;
    mapping->mKind = cZKEvent_OnNATAddPortMapping::kRequest;
    mapping->mCookie = kNATRequestTag;
    const uint16 port = fw->GetUint16(cAssetKey("HTTPSPort"), 0);
    mapping->mExternalPort = port;
    mapping->mInternalPort = port;
    mapping->mProtocol = cZKEvent_OnNATAddPortMapping::kTCP;
    mEventHandler->PostEvent(mapping.Get());
}

void cChirpadoo_App::AnnounceStart() {
    cIConfig* c = mAppConfig.Get();
    tAutoRefCount<cQXViewer> streamer(new ZK_NEW(kMemDatabase, "cQXViewer") cQXViewer());
    if (streamer.Get() != nullptr && streamer->SelectById(c->GetUint32(cAssetKey("streamer_viewerid"), 0))) {
        tAutoRefCount<cUserCreate> created(new ZK_NEW(kMemEvents, "cUserCreate") cUserCreate());
        if (created.Get() != nullptr && mEventHandler.Get() != nullptr) {
            created->mViewerId = streamer->GetId();
            created->mNick = streamer->GetNick();
            mEventHandler->PostEvent(created.Get());
        }
    } else if (!c->GetBool(cAssetKey("enableFirstInstall"), false)) {
        ZK_ASSERT_MSG(false, "admin account not found in non-firstinstall - things probably wont work");
    }
    tAutoRefCount<cApplicationStatus> status(new ZK_NEW(kMemEvents, "cApplicationStatus") cApplicationStatus());
    if (status.Get() != nullptr && mEventHandler.Get() != nullptr) {
        status->mStatus = kApplicationInitialized;
        mEventHandler->PostEvent(status.Get());
    }
}

void cChirpadoo_App::OpenWebUI() {
    cIConfig* fw = FwConfig();
    if (!mAppConfig->GetBool(cAssetKey("launchWebUI"), false) && !fw->GetBool(cAssetKey("enableUI"), false)) return;
    const cZKString url = fw->GetString(cAssetKey("HTTPD"));
    // A browser needs a desktop; a server or service run only says where the admin web is.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        ZKLog(6, kLogINIT, "no desktop to open the web UI on; it is at %s", url.GetString());
        return;
    }
    ShellExecuteFile(nullptr, "open", url.GetString(), nullptr, nullptr, 1);  // show mode 1: maximised
}

bool cChirpadoo_App::StartListeners() {
    tAutoRefCount<cIVQHttpd> httpd;
    if (!Fw()->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)) || httpd.Get() == nullptr)
        return true;
    RegisterRoutes(httpd.Get());
    RegisterMediaRemoval(httpd.Get());
    cIConfig* fw = FwConfig();
    cIConfig* c = mAppConfig.Get();
    const cZKString& host = c->GetString(cAssetKey("httpd_hostname"));
    const uint16 port = c->GetUint16(cAssetKey("httpd[hostport]"), 8080);
    const uint16 sslPort = c->GetUint16(cAssetKey("httpd_ssl_hostport"), static_cast<uint16>(port + 400));
    cZKString url;
    url.Format("http://%s:%u", host.GetString(), port);
    fw->SetString(cAssetKey("HTTPD"), url);
    url.Format("https://%s:%u", host.GetString(), sslPort);
    fw->SetString(cAssetKey("HTTPSD"), url);
    fw->SetUint16(kKey_HTTPPort, port);

    // The listeners start on a task while this thread waits for it.
    cIVQHttpd* server = httpd.Get();
    // The port that could not be listened on, 0 when both listen.
    std::future<uint16> task =
        std::async(std::launch::async, [server, port, sslPort]() -> uint16 {
            if (!server->Start(port, 1)) return port;
            return server->Start(sslPort, 2) ? 0 : sslPort;
        });
    while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) std::this_thread::yield();
    const uint16 refused = task.get();
    // The one address the streamer needs, on the terminal as well as in the log.
    const cZKString home = fw->GetString(cAssetKey("HTTPD"));
    if (refused == 0) {
        ZKLog(6, kLogINIT, "the web UI is at %s/ (HTTPS on port %u)", home.GetString(), sslPort);
        ZKPlatform::TerminalPrint("Chirpadoo: the web UI is at %s/ (HTTPS on port %u)\n", home.GetString(), sslPort);
        return true;
    }
    // Without its web UI the bot cannot be set up or run: it stops, and the line says how to start
    // it on other ports (the port base outranks the port stored on the web server page).
    ZKLogStreamer(2, kLogINIT,
          "port %u is in use by another program, so the web UI cannot start and the bot stops; start it with "
          "another port base, e.g. scripts/run.sh -PortBaseHTTP=%u (HTTPS is that port + %u)",
          refused, port == 9080 ? 10080u : 9080u, kTlsPortOffset);
    return false;
}

void cChirpadoo_App::RegisterMediaRemoval(cIVQHttpd* httpd) {
    auto* server = dynamic_cast<cVQHttpd*>(httpd);
    if (server == nullptr) return;
    // DELETE <upload route>?id=n: the media library's row names the file.
    server->SetMediaRemover(
        [](uint32 id, cZKString& webPath) {
            tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
            if (media.Get() == nullptr || !media->SelectById(id)) return false;
            webPath = media->mFilename.Get();
            return true;
        },
        [](uint32 id) { return cMedia::Delete(id); });
}

bool cChirpadoo_App::QueryPluginInterface(uint32 iid, void** out) {
    for (auto& plugin : mPlugins)
        if (plugin.Get() != nullptr && plugin->QueryInterface(iid, out)) return true;
    return false;
}

bool cChirpadoo_App::GetPlugin(const cZKString& id, cIPlugin** out) {
    for (auto& plugin : mPlugins) {
        if (plugin.Get() == nullptr || !(plugin->GetId() == id)) continue;
        if (out != nullptr) {
            plugin->AddRef();
            *out = plugin.Get();
        }
        return true;
    }
    return false;
}

void cChirpadoo_App::ForEachPlugin(const std::function<bool(cIPlugin*)>& fn) {
    for (auto& plugin : mPlugins)
        if (plugin.Get() != nullptr && !fn(plugin.Get())) break;
}

ZK_FRAME_PATH int32 cChirpadoo_App::OnTick(uint32 tick, float&) {
    const int32 result = mExitCode;
    // The smoke log numbers the application's own first two ticks from 0, whatever number the
    // loop's counter starts at.
    if (mTicksSeen < 2 && SmokeOn()) Chirpadoo::SmokeLogTick(mTicksSeen);
    if (mTicksSeen < 2) ++mTicksSeen;
    if (!mMappingsTrimmed && tick >= kSettledTick) SettleStartUp();
    // Statistics, the nick index and the return of a burst's pages answer no one: while a burst
    // of events waits, or waited a moment ago (a raid's arrivals come faster than a tick at
    // times, the chat lines after them), they wait too, so the replies go out first. The few
    // events that trickle in after a raid (its follow checks) are no burst; a burst that never
    // ends still has the rows written every few seconds.
    auto* events = dynamic_cast<cZKEventHandler*>(mEventHandler.Get());
    if (events != nullptr && events->GetQueueLength() >= cZKEventHandler::kBusyTickEvents) mBusyTick = tick;
    const bool waiting = tick - mBusyTick < kQuietTicks;
    if (!waiting || tick - mStatsFlushTick >= kHeldWorkTicks || mPendingStats.size() >= kMostPendingStats) {
        mStatsFlushTick = tick;
        FlushViewerStats();
    }
    // New viewers' nicks go into the nick search's index a tick's share at a time.
    if (tick - mNickIndexTick >= kNickIndexTicks && (!waiting || tick - mNickIndexTick >= kHeldWorkTicks)) {
        mNickIndexTick = tick;
        cQXViewer::IndexNewNicks(cQXViewer::kNicksIndexedPerTick);
    }
    // While start-up settles its task gives the free pages back: the check waits for it.
    if (tick - mBurstCheckTick >= kBurstCheckTicks && !mSettleTask.valid()) {
        // A raid's events and rows are gone once handled: their pages go back to the system.
        mBurstCheckTick = tick;
        const size_t released = ZKMem::ReleaseAfterBurst(kBurstBytes, waiting);
        // A flood of strangers' requests ends a burst as often as it pauses: one line a minute.
        if (released > 0)
            ZKLogPeer(6, kLogINIT, "a burst is over: %zu kB of free pool pages given back", released / 1024);
    }
    for (auto& plugin : mPlugins)
        if (plugin.Get() != nullptr) plugin->Update(tick, 0.0f);
    if (!mPluginWidgets.empty()) FollowPluginSwitches();
    if (mNATClient.Get() != nullptr) mNATClient->Update(tick);
    // Looked at here first, so an idle tick does not enter either.
    if (mWidgetSavePending) SaveWidgetGeometry();
    if (mWSClientCount > 0) RefreshViewersWidget();
    // No clock read while no automatic check is planned.
    if (mNextUpdateCheck != ~0ull && mAppConfig.Get() != nullptr) RunAutoUpdateCheck(GetFrameworkTime());
    if (mSplash) {
        // The window service is looked up until found, then held until the splash goes or the
        // application shuts down (not looked up again on every tick).
        if (mSplashWindow.Get() == nullptr)
            Fw()->GetService(kSID_Window, kIID_cIZKWin, reinterpret_cast<void**>(&mSplashWindow));
        if (mSplashWindow.Get() != nullptr && mSplashWindow->IsActive()) {
            ZKLog(6, kLogINIT, "goodbye splash screen");
            mSplashWindow->Show(false);
            mSplash = false;
            mSplashWindow.Release();
        }
    }
    return result;
}

void cChirpadoo_App::SettleStartUp() {
    // Every page the process keeps mapped makes each of its wakes dearer (shadow paging); what
    // start-up ran is mapped again only if it is used again, and so are the pages start-up used
    // and freed again. Finding those mappings reads the process's whole map, a walk of every page
    // table, and the heap's trim walks its free space (together 17 ms on a quiet machine, 60-160
    // ms on a busy one): a task does both, so the chat lines of those frames are not held.
    if (!mSettleTask.valid()) {
        std::function<uint64()> trim = mTrimOverride;
        if (!trim) trim = &ZKPlatform::TrimFileMappings;
        auto settle = [trim] {
            const uint64 trimmed = trim();
            return sSettled{trimmed, ZKMem::ReleaseFreePages()};
        };
        try {
            mSettleTask = std::async(std::launch::async, [settle] {
                // Behind the loop and the chat reader when they want the same core.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kSettleNice);
                return settle();
            });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the loop does it itself, as it once did.
            std::promise<sSettled> done;
            done.set_value(settle());
            mSettleTask = done.get_future();
        }
    }
    if (mSettleTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    mMappingsTrimmed = true;
    const sSettled settled = mSettleTask.get();
    ZKLog(6, kLogINIT,
          "start-up settled: %" PRIu64 " kB of code and constants unmapped, %zu kB of free pool pages given back",
          settled.mTrimmed / 1024, settled.mReleased / 1024);
}

uint32 cChirpadoo_App::OnWriteNotify(cIZKEvent* event) {
    const char* name = event != nullptr ? event->GetName() : nullptr;
    if (name == nullptr || std::strcmp(name, "cZKEvent_OnWriteNotify") != 0) return 0;
    auto* notify = static_cast<cZKEvent_OnWriteNotify*>(event);
    switch (notify->mNotifyCode) {
        case kNotifyShutdown:
            ZKDebugLog("\n!!! ------------------------------- SHUTDOWN ------------------------------- !!!\n");
            ZKLog(6, kLogMAIN, "SHUTDOWN application");
            mExitCode = AppExit::kAppExit;
            break;
        case kNotifyRestart:
            ZKDebugLog("\n!!! ------------------------------- RESTART ------------------------------- !!!\n");
            RestartApplication();
            break;
        case kNotifyUpdate:
            ZKDebugLog("\n!!! ------------------------------- UPDATE ------------------------------- !!!\n");
            break;
        case kNotifyVersionCheck:
            ZKDebugLog("\n!!! ------------------------------- CHECK FOR UPDATES ------------------------------- !!!\n");
            DoAppVersionCheck(false);
            break;
        case kNotifyPortChanged: {
            ZKDebugLog("\n!!! ------------------------------- Port Changed ------------------------------- !!!\n");
            std::thread task([this] { RestartHttpdOnPortChange(); });
            task.join();
            break;
        }
        default:
            break;
    }
    return 0;
}

uint32 cChirpadoo_App::OnControl(cIZKEvent* event) {
    auto* control = ZKEventAs<cZKEvent_OnControl>(event);
    if (control != nullptr && control->mValue == cZKEvent_OnControl::kCheckForUpdates) DoAppVersionCheck(false);
    return 0;
}

bool cChirpadoo_App::AttachLogin(uint32 loginId, tAutoRefCount<cZKLogin>* out) {
    auto it = mLogins.find(loginId);
    if (it == mLogins.end()) return false;
    if (out != nullptr) *out = it->second;
    return true;
}

uint32 cChirpadoo_App::OnConnectionEvent(cIZKEvent* event) {
    const char* name = event != nullptr ? event->GetName() : nullptr;
    if (name == nullptr || std::strcmp(name, "cZKEvent_OnConnection") != 0) return 0;
    return OnConnection(static_cast<cZKEvent_OnConnection*>(event));
}

uint32 cChirpadoo_App::OnConnection(cZKEvent_OnConnection* event) {
    cIZKConnection* connection = event->mpConnection.Get();
    if (connection == nullptr || connection->GetRole() != kRoleAccepted || connection->GetProtocol() != kProtocolTelnet)
        return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        tAutoRefCount<cZKLogin> login;
        if (AttachLogin(static_cast<uint32>(connection->GetUserValue()), std::addressof(login))) {
            ZKDebugLog("cChirpadoo_App::OnConnection() fyi: login (%d) already existed for new connection",
                       static_cast<int>(login->GetId()));
            return 0;
        }
        login = new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin();
        login->SetId(cZKLogin::NextId());
        login->SetConnection(connection);
        mLogins[login->GetId()] = login;
        return 0;
    }
    auto it = mLogins.find(static_cast<uint32>(connection->GetUserValue()));
    if (it != mLogins.end()) {
        it->second->Reset();
        mLogins.erase(it);
    }
    return 0;
}

void cChirpadoo_App::DeliverWaitingEvents() {
    tAutoRefCount<cIZKEventHandler> events;
    if (!Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)) ||
        events.Get() == nullptr)
        return;
    // Until nothing waits: a line taken before the stop makes its reply in one pass and the
    // reply reaches its connector in a later one; a pass is bounded by the tick budget. Bounded
    // in time as well, for peers that keep posting while the stop runs.
    const uint64 end = ZKTime::TicksNow() / 1000000ull + kStopDeliveryMs;
    do {
        float elapsed = 0.0f;
        events->OnTick(0, elapsed);
        events->OnIdle(0, elapsed);
    } while (events->GetQueueLength() > 0 && ZKTime::TicksNow() / 1000000ull < end);
    if (events->GetQueueLength() > 0)
        ZKLog(4, kLogMAIN, "stop: %zu events were still waiting after %llu ms of delivery; they are not delivered",
              events->GetQueueLength(), static_cast<unsigned long long>(kStopDeliveryMs));
}

bool cChirpadoo_App::ShutdownApplication() {
    if (SmokeOn()) Chirpadoo::SmokeLog("ShutdownApplication");
    // The unmapping is over before any plugin's library can go.
    if (mSettleTask.valid()) mSettleTask.wait();
    // The stop's one moment: chat lines taken before it are answered, those read after it are
    // not taken at all.
    qxplugin::BeginStop();
    ZKLog(5, kLogMAIN, "stop: the stop began; chat lines read from now on are not taken");
    DeliverWaitingEvents();
    // Every chat connector hands over the replies made before the stop, side by side within the
    // stop's one bound; the answers of their posts on the way are delivered meanwhile.
    {
        tAutoRefCount<cIZKEventHandler> events;
        if (!Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)))
            events = nullptr;
        qxplugin::HandOverAtStop([&events] {
            if (events.Get() == nullptr) return;
            float elapsed = 0.0f;
            events->OnTick(0, elapsed);
            events->OnIdle(0, elapsed);
        });
    }
    if (qxplugin::UntakenLines() > 0)
        ZKLog(5, kLogMAIN, "stop: %zu chat lines read after the stop began were left untaken",
              qxplugin::UntakenLines());
    mSplashWindow.Release();
    UnregisterScriptCommands();
    tAutoRefCount<cIVQHttpd> httpd;
    if (Fw()->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)) && httpd.Get() != nullptr)
        httpd->RemoveUrlHandlers(this);
    while (!mPlugins.empty()) {
        tAutoRefCount<cIPlugin> plugin = mPlugins.front();
        if (plugin.Get() != nullptr) {
            plugin->Shutdown();
            SweepPluginLeftovers(plugin.Get());
        }
        mPlugins.pop_front();
    }
    mPluginInfos.clear();
    ZK_ASSERT_MSG(mPlugins.empty(), "mPlugins.empty()");
    if (mEventHandler.Get() != nullptr)
        for (auto& sub : mSubscriptions) mEventHandler->RemoveHandler(sub.mEventId, sub.mCallback.Get());
    mSubscriptions.clear();
    FlushViewerStats();
    mPresenceStatements.Close();
    if (mEventHandler.Get() != nullptr && mPackageWriteCallback.Get() != nullptr)
        mEventHandler->RemoveHandler(kEID_OnAsyncWrite, mPackageWriteCallback.Get());
    mPackageWriteCallback = nullptr;
    mLogins.clear();
    if (mWebSocketD.Get() != nullptr) {
        mWebSocketD->RemoveProtocolHandlers(this);
        mWebSocketD->UnregisterFeed(cZKString("dashboard"));
        mWebSocketD->UnregisterFeed(cZKString("qxviewers"));
    }
    mProtocolCallback = nullptr;
    // A widget geometry still waiting for its save goes with the settings save below.
    mWidgetSavePending = false;
    // The client's event subscriptions hold it without a reference: they go before it does.
    if (mNATClient.Get() != nullptr) mNATClient->Purge();
    mNATClient = nullptr;
    mNetMan = nullptr;
    mEventHandler = nullptr;
    mAssetManager = nullptr;
    mWebSocketD = nullptr;
    if (mAppConfig.Get() != nullptr) {
        if (mConfigNoSave) {
            ZKLog(2, kLogMAIN,
                  "the application settings were not readable at start and are not saved; restore a backup of the "
                  "database before the next start (README: \"Backup, restore and upgrade\")");
        } else {
            const uint32 crashes = mAppConfig->GetUint32(cAssetKey("crashes"), 0);
            mAppConfig->SetUint32(cAssetKey("crashes"), crashes > 0 ? crashes - 1 : 0);
            mAppConfig->Save();
        }
    }
    // The stop is over; another run in this process starts without it.
    qxplugin::ClearStop();
    return true;
}

bool cChirpadoo_App::ShutdownPostFramework() {
    if (SmokeOn()) Chirpadoo::SmokeLog("ShutdownPostFramework");
    return true;
}
