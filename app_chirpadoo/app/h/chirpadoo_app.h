#pragma once
// The application object of the chirpadoo program: it adds the factories and services, subscribes
// its event callbacks, creates the application's tables, loads its settings, starts the web
// listeners, and answers the frame loop's ticks and the control events.
#include <json/json.h>

#include <functional>
#include <future>
#include <initializer_list>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "pluginconfig.h"
#include "qxdatabase.h"
#include "qxviewerstat_model.h"
#include "tcallback.h"
#include "vqwebsocketd.h"
#include "zkapplication.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zklogin.h"
#include "zkheapalloc.h"
#include "zkplugin.h"

namespace Json {
class Value;
}

class cIZKNetMan;
namespace qxweb {
struct cFieldRule;
}
class cIZKWin;
class cIZKAssetManager;
class cIVQWebSocketD;
class cIDBConnection;
class cHttpTransaction;
class cHttpUpload;
class cZKEvent_OnPacket;
class cZKEvent_OnConnection;
class cIVQHttpd;
class cZKNATClient;
class cZKEvent_OnWriteNotify;
class cZKEvent_OnConfig;
class cChannelStatus;
class cChannelJoin;
class cChannelPart;
class cChannelHost;
class cChannelFollow;
class cChannelSub;
class cChannelModeration;
class cChannelMsg;

// A control request for the application (the tray menu's "Check for Updates" sends 1).
class cZKEvent_OnControl : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnControl;
    static constexpr const char* kName = "cZKEvent_OnControl";
    enum eCode : int32 { kCheckForUpdates = 1 };

    cZKEvent_OnControl() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    int32 mValue = 0;
};

// One entry of the plugin registry, read from one plugin manifest.
class cPluginInfo : public tAtomicKnown<cIObject> {
public:
    cZKString pluginName;
    cZKString pluginTitle;
    cZKString pluginType;
    cZKString libPath;
    cZKString pluginVersion;
    cZKString pluginSupport;
    cZKString pluginAuthor;
    cZKString pluginReleased;
    bool defaultLoaded = false;
    bool isLoaded = false;
    bool autoUpdate = false;
};

class cToken;

class cChirpadoo_App : public cZKApplication {
public:
    // Notify codes of a written response that asks for an action.
    // 3 belongs to the banner; the "/update" page's deferred version check has 5.
    enum eNotifyCode : int32 {
        kNotifyShutdown = 1,
        kNotifyRestart = 2,
        kNotifyUpdate = 3,
        kNotifyPortChanged = 4,
        kNotifyVersionCheck = 5,
    };
    // The tick from which start-up counts as settled: its code and constants need not stay mapped.
    static constexpr uint32 kSettledTick = 120;
    // From kSettledTick on: starts the unmapping of start-up's code and the return of the free
    // pages on a task, and once it is done logs both, here on the loop's thread.
    void SettleStartUp();

    // How a stored configuration row read.
    enum eRowState : int32 { kRowFound = 0, kRowMissing = 1, kRowReadFailed = 2 };

    cChirpadoo_App();
    ~cChirpadoo_App() override;

    void SetInstanceHandle(void* instance) override { mInstance = instance; }
    void* GetInstanceHandle() override { return mInstance; }
    bool InitPreFramework() override;
    bool AddLibraries() override;
    bool AddFactories() override;
    bool AddServices() override;
    bool InitServices() override;
    bool InitApplication() override;
    bool QueryPluginInterface(uint32 iid, void** out) override;
    bool GetPlugin(const cZKString& id, cIPlugin** out) override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnIdle(uint32, float&) override { return 0; }
    // Only the tick does anything: the loop calls neither the post-tick nor the idle operation.
    uint32 GetFramePasses() override { return kFramePassTick; }
    // Delivers the events still waiting, then closes the plugins, the subscriptions and the
    // services it holds, and saves the settings.
    bool ShutdownApplication() override;
    bool ShutdownPostFramework() override;

    // Calls fn for each active plugin, in list order, until it answers false.
    void ForEachPlugin(const std::function<bool(cIPlugin*)>& fn);

    // The plugin host. Manifests fill the registry; RegisterPlugins activates the entries marked
    // loaded. A plugin that fails to start is logged and left inactive, its stored state alone.
    void EnumeratePluginManifests();
    // Reads one manifest (asset name, whole text) into the registry; false when it was rejected
    // or its name is already registered.
    bool AddManifest(const char* assetName, const std::string& text);
    void RegisterPlugins();
    void ActivatePlugin(tAutoRefCount<cPluginInfo> entry);
    bool CreatePluginByName(const cZKString& id, tAutoRefCount<cIPlugin>* out);
    bool AddPlugin(tAutoRefCount<cPluginInfo> entry, tAutoRefCount<cIPlugin> plugin);
    bool DeactivatePlugin(cIPlugin* plugin) override;
    // Applies the stored "<name>.isloaded" to every entry, or on a first start stores each
    // entry's default.
    void ApplyStoredPluginStates(bool firstStart);
    tAutoRefCount<cPluginInfo> GetPluginInfo(const cZKString& name);
    size_t GetPluginCount() const { return mPlugins.size(); }
    const std::map<uint32, tAutoRefCount<cPluginInfo>>& GetPluginInfos() const { return mPluginInfos; }
    // "/plugins/data": the registry as a paged, sorted grid; "/plugin/data": one entry's details.
    uint32 OnHttpGetPlugins(cHttpTransaction* transaction);
    // Whether the plugin is on: loaded, and its own switch on as the plugin itself reads it (the
    // one rule its switch route and its events go by).
    bool PluginSwitchedOn(const cPluginInfo& entry);
    uint32 OnHttpGetPlugin(cHttpTransaction* transaction);
    // "/plugin/config": switches a plugin on or off; the stored state says on only once the
    // plugin runs.
    uint32 OnHTTPConfigPlugin(cHttpTransaction* transaction);
    // Test seam: the plugin state store used without a database.
    void UsePluginConfig(cPluginConfig* config) { mPluginConfig = config; }

    // ---- Web UI definitions and sections, the overlay route, the chat script functions and
    // external plugin libraries.
    //
    // Rebuilds the plugin definitions, the widget definitions and the viewers widget from the
    // definition files of the local web folder.
    void LoadPluginDefs();
    // Reads every "section.json" asset once; a broken one is logged and skipped.
    void LoadSections();
    // Reads a file from disk and parses it into out; false only when the file cannot be opened.
    static bool LoadPluginDefinition(Json::Value& out, const cZKString& path);
    // "/plugin/definition": the plugin definitions, or with "widgetsonly" every widget: first
    // those of the plugins that are on (PluginSwitchedOn: the connections set up), then the
    // application's own, then those of plugins that are off. The dashboard lays them out in
    // that order.
    uint32 OnPluginDef(cHttpTransaction* transaction);
    // "/plugin/clearcache": rebuilds the definitions.
    uint32 OnHttpPluginClearCache(cHttpTransaction* transaction);
    // "/sections": the sections that apply in the current install state.
    uint32 OnUrlSections(cHttpTransaction* transaction);
    // "/plugin/overlay": {"overlay": the overlay page's address with the install's key}.
    uint32 OnPluginOverlay(cHttpTransaction* transaction);
    const std::vector<Json::Value>& GetPluginDefs() const { return mPluginDefs; }
    const std::vector<Json::Value>& GetWidgetDefs() const { return mWidgetDefs; }
    const std::vector<Json::Value>& GetSections() const { return mSections; }
    const Json::Value& GetViewersWidget() const { return mViewersWidget; }
    // The application's script tokens; UnregisterScriptCommands erases exactly those again.
    void RegisterScriptCommands();
    void UnregisterScriptCommands();
    const std::vector<cAssetKey>& GetScriptTokenKeys() const { return mScriptTokenKeys; }
    // The library an external plugin loads from, relative to the install's plugins folder
    // ("<name>/<name>.so"); false (with a log line) when its manifest may not load code: a name
    // outside qx[a-z0-9_]{1,30}, or a manifest that is not in the working folder's
    // "plugins/<name>".
    static bool ExternalLibraryName(const cPluginInfo& entry, cZKString* out);

    // Event callbacks.
    uint32 OnConnectionEvent(cIZKEvent* event);
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnWriteNotify(cIZKEvent* event);
    // A setting changed: the music folders (ZKSound::kMusicFoldersSetting) of the framework's
    // settings are kept with the application's settings.
    uint32 OnConfig(cIZKEvent* event);
    // At start: the music folders the music page stored become the framework's setting (and the
    // audio service reads them), unless audioMusicFolders was given on the command line, in
    // CHIRPADOO_ARGS or cfg. False when nothing was applied.
    bool ApplyStoredMusicFolders();
    uint32 OnControl(cIZKEvent* event);

    // --- Channel presence and viewer housekeeping ---
    // Each writes its row of viewer statistics; join and part keep the present-viewer list and
    // tell the viewers widget. All return 0 (the event goes on to the other subscribers).
    uint32 OnChannelStatus(cChannelStatus* event);
    uint32 OnChannelJoin(cChannelJoin* event);
    // The joins OnChannelJoin kept for the end of the delivery: each viewer's row read, its
    // statistics row, its presence and its widget message, in the order they came.
    void TakePendingJoins();
    static void TakePendingJoinsOf(cIObject* self);
    uint32 OnChannelPart(cChannelPart* event);
    uint32 OnChannelHost(cChannelHost* event);
    uint32 OnChannelFollow(cChannelFollow* event);
    uint32 OnChannelSub(cChannelSub* event);
    uint32 OnChannelModeration(cChannelModeration* event);
    // First of a chat line's subscribers: a bot line made while rows were written whose commit
    // then failed (a full disk) may say they are stored; nobody gets it (1 ends its delivery).
    uint32 OnChannelMsgPosted(cChannelMsg* msg);
    // Last of a chat line's subscribers: a bot's template that no receiver took (no connector
    // sends it, every display is off) is still expanded once, so its tokens act as written.
    uint32 OnChannelMsgDelivered(cChannelMsg* msg);
    // Creates or renames the streamer's own viewer record, points "$(streamer)" at its nick and
    // announces it. Does nothing for the nick already configured. The caller saves the settings.
    // False when the record could not be stored: the settings' nick, "$(streamer)" and the record
    // are then as they were, and nothing is announced.
    bool UpdateStreamerViewer(const cZKString& nick);
    // The viewers present in chat, keyed by viewer id in decimal.
    Json::Value GetViewers() const;
    // Writes the statistics rows the channel events left since the last tick, in their order, in
    // one transaction (called by the tick, which holds them while events wait).
    void FlushViewerStats();
    // At a stop, before the plugins close: the events waiting are delivered, and what they post
    // in turn, until none waits (at most kStopDeliveryMs), so that every reply composed for the
    // chat reaches its connector while it is still connected.
    void DeliverWaitingEvents();
    static constexpr uint64 kStopDeliveryMs = 5000;

    // --- Status feeds and the viewers widget (websocket protocol "ChirpadooWS") ---
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    void OnDashboardFeed(const Json::Value& message);
    void OnViewersWidgetFeed(const Json::Value& message);
    // Widget add, position and size, then the list; only with a client, the widget on and a
    // definition.
    void SendViewersWidget();
    void RemoveViewersWidget();
    // The list, at most once per refresh interval.
    void RefreshViewersWidget();
    int32 GetWSClientCount() const { return mWSClientCount; }
    // The widget definition ("name", "src"); null while there is none.
    void SetViewersWidget(const Json::Value& definition) { mViewersWidget = definition; }
    // Test seam: the milliseconds clock of the widget's refresh and saves (default: the
    // framework time).
    void SetClock(std::function<uint64()> clock) { mClock = std::move(clock); }
    // Stored saves of the widget geometry so far (the feed coalesces them).
    uint32 GetWidgetSaveCount() const { return mWidgetSaves; }

    // Start-up steps: the router port mapping (when NATEnabled), then the streamer announcement
    // (cUserCreate, or the assertion report on a configured install without the record) and
    // cApplicationStatus.
    void RequestPortMapping();
    void AnnounceStart();

    // --- Application routes ---
    // Registers the application's admin routes on the web server, in table order.
    void RegisterRoutes(cIVQHttpd* httpd);
    // Gives the web server the media library's rows for DELETE <upload route>?id=n.
    void RegisterMediaRemoval(cIVQHttpd* httpd);
    // Registers the "ChirpadooWS" protocol handler and the "dashboard" and "qxviewers" feeds.
    void RegisterWebSocket();
    // The paths of the routes that take theirs from the application (the table's first 34).
    struct cUrls {
        cZKString pluginDefinition{"/plugin/definition"};
        cZKString pluginClearCache{"/plugin/clearcache"};
        cZKString sections{"/sections"};
        cZKString adminDataAdmin{"/admin/data/admin"};
        cZKString adminConfigAdmin{"/admin/config/admin"};
        cZKString adminDataGeneral{"/admin/data/general"};
        cZKString adminConfigGeneral{"/admin/config/general"};
        cZKString adminDataHttpd{"/admin/data/httpd"};
        cZKString adminConfigHttpd{"/admin/config/httpd"};
        cZKString adminDataSyslog{"/admin/data/syslog"};
        cZKString adminConfigSyslog{"/admin/config/syslog"};
        cZKString pluginsData{"/plugins/data"};
        cZKString pluginData{"/plugin/data"};
        cZKString pluginConfig{"/plugin/config"};
        cZKString adminTheme{"/admin/theme"};
        cZKString adminOptionsThemes{"/admin/options/themes"};
        cZKString adminTelemetry{"/admin/telemetry"};
        cZKString adminSendTelemetry{"/admin/sendtelemetry"};
        cZKString viewerOptionsViewerTypes{"/viewer/options/viewertypes"};
        cZKString adminOptionsSyslogLevels{"/admin/options/sysloglevels"};
        cZKString profile{"/profile"};
        cZKString version{"/version"};
        cZKString news{"/news"};
        cZKString audioOptionsOutputDrivers{"/audio/options/outputdrivers"};
        cZKString installData{"/install/data"};
        cZKString installConfig{"/install/config"};
        cZKString pluginOverlay{"/plugin/overlay"};
        cZKString update{"/update"};
        cZKString viewersDataSearch{"/viewers/data/search"};
        cZKString viewersDataTypeahead{"/viewers/data/typeahead"};
        cZKString viewersDataViewer{"/viewers/data/viewer"};
        cZKString viewersConfigViewer{"/viewers/config/viewer"};
        cZKString viewersDataStats{"/viewers/data/stats"};
        cZKString viewersOptionsStats{"/viewers/options/stats"};
    };
    const cUrls mUrls;

    bool AttachLogin(uint32 loginId, tAutoRefCount<cZKLogin>* out);
    size_t GetLoginCount() const { return mLogins.size(); }

    // Hooks whose full bodies come with the version check, the updater hand-over and the admin
    // port change. Each is a test seam: a set override replaces the body.
    void DoAppVersionCheck(bool checkOnly);
    void RestartApplication();
    // Moves the web server's listeners to the port "httpd[hostport]" (TLS to that + 400), each
    // protocol that was listening; runs on a task thread while the main thread waits.
    void RestartHttpdOnPortChange();
    std::function<void(bool)> mVersionCheckOverride;
    std::function<void()> mRestartOverride;
    std::function<void()> mPortChangeOverride;
    // Replaces ZKPlatform::TrimFileMappings in the unmapping once start-up has settled.
    std::function<uint64()> mTrimOverride;
    // Start-up has settled and its unmapping's result was taken in (on the loop's thread).
    bool IsStartUpSettled() const { return mMappingsTrimmed; }

    // ---- Version check, self-update, telemetry and the general admin pages ----
    // "/version", "/news", output drivers, theme, profile, telemetry, send telemetry, themes,
    // viewer types and log levels; 0 for any other path.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    // The themes "/admin/options/themes" offers: the default one and each theme folder's manifest
    // (found again on every call). `read` (when given) is false when the folders could not be read.
    Json::Value ThemeOptions(bool* read);
    // "/update": the version check (or the pending install) runs once the redirect was written.
    uint32 OnHTTPUpdate(cHttpTransaction* transaction);
    // "/shutdown" and "/restart" act once their answer was written.
    uint32 OnHTTPShutdown(cHttpTransaction* transaction);
    uint32 OnHTTPRestart(cHttpTransaction* transaction);
    uint32 OnHTTPTest(cHttpTransaction* transaction);
    uint32 OnHTTPSitemap(cHttpTransaction* transaction);

    // Reads the installed manifest (RuntimeLocation/manifests/<name>) into appManifestHash and
    // appManifestUrl; nothing changes when it is missing, not JSON or its link is not https.
    void RequestAppManifest(const cZKString& name);
    // Fetches the package of release `version` from `url` into AppUserPath.
    void DownloadFile(const cZKString& version, const cZKString& url);
    // Hands the checked package to the updater and ends the run; nothing happens when the
    // updater is missing or the package no longer matches its hash.
    void UpdateApplication();
    // Removes the downloaded packages (AppUserPath/chirpadoo.<version>.tar.gz) except `keep`:
    // the folder holds only the newest package, and none once it is installed.
    void PrunePackages(const std::string& keep);
    // At start: every package but the one still waiting for its install goes.
    void PrunePackagesAtStart();
    // Minutes between automatic checks: AutoUpdateInterval, 0 counting as 1440 and at least 60.
    uint64 GetUpdateIntervalMinutes();
    // The minutes the general page takes for AutoUpdateInterval: an hour to a year.
    static constexpr uint64 kShortestUpdateIntervalMinutes = 60;
    static constexpr uint64 kLongestUpdateIntervalMinutes = 525600;
    // The tick's automatic check, when it is due at `nowMs` (framework milliseconds).
    void RunAutoUpdateCheck(uint64 nowMs);
    // The completions of the manifest and package requests, the package job and the write
    // reports of the package's parts.
    int OnManifestResponse(cZKEvent_OnPacket* packet);
    int OnPackageResponse(cZKEvent_OnPacket* packet);
    void OnDownloadComplete(cHttpUpload& job);
    uint32 OnPackageWrite(cIZKEvent* event);
    // The updater beside the program and its two argument lists: the updater's own arguments
    // (program, folder, instance mark, action), then "--" and the arguments the program is
    // started with again. Empty when the program's path is not known.
    cZKString GetUpdaterPath();
    // True when the updater beside the program can be started; otherwise a log line says so.
    bool UpdaterUsable();
    std::vector<std::string> BuildRestartArgs();
    // "-ports=<HTTP>,<HTTPS>": the web server's ports, for the updater to wait until they are free.
    std::string WebPortsArg();
    // The folder the program was started in, where the restarted program starts too.
    std::string StartFolder();
    std::vector<std::string> BuildUpdateArgs(const cZKString& sha256);
    // The arguments this run was started with, as the next run takes them: a web server port the
    // admin page changed since replaces -PortBaseHTTP (and is added when the port base came from
    // CHIRPADOO_ARGS or the cfg file).
    std::vector<std::string> NextRunArgs();
    // The web server page moved the listeners during this run (the next run keeps its port).
    void MarkPagePortChanged() { mPagePortChanged = true; }
    // Test seam: the arguments this run was started with (default: the process's own).
    void SetStartArguments(std::vector<std::string> args) { mStartArgs = std::move(args); mStartArgsSet = true; }

    // Parses outside text as JSON; a text that is not JSON leaves `out` null (false), never throws.
    static bool ParseJsonText(const char* bytes, size_t size, Json::Value& out);
    // Fills `report` (an object) with the telemetry members; SendTelemetryReport sends nothing.
    void Telemetry(Json::Value& report);
    void SendTelemetryReport() {}
    void LogCPUInfo();
    // Test seams (UseAppConfig and GetNextUpdateCheck are with the admin pages): the updater
    // start (its argument list) and the next check time.
    std::function<bool(const std::vector<std::string>&)> mProcessExecuteOverride;
    // Failed downloads whose file waits for its queued writes before it is removed.
    size_t GetDiscardCount() const { return mDiscards.size(); }
    void SetNextUpdateCheck(uint64 ms) { mNextUpdateCheck = ms; }
    // ---- end of the version check block ----

    cIConfig* GetAppConfig() { return mAppConfig.Get(); }
    cIConfig* GetPluginConfig() { return mPluginConfig.Get(); }
    // True when a stored configuration could not be read: nothing is written back this run.
    bool IsConfigNoSave() const { return mConfigNoSave; }
    int32 GetExitCode() const { return mExitCode; }

    // How the row `name` of the configuration table reads on `connection`.
    static eRowState ProbeConfigRow(cIDBConnection* connection, const char* name);

    // --- Admin settings pages and viewer administration -----------------------------------------
    // GET answers the page's settings as JSON; POST takes a JSON object whose missing members
    // store the getter's default, saves the settings and triggers what a change needs.
    uint32 OnHttpGetAdmin(cHttpTransaction* transaction);
    uint32 OnHttpPostAdmin(cHttpTransaction* transaction);
    uint32 OnHttpGetGeneral(cHttpTransaction* transaction);
    uint32 OnHttpPostGeneral(cHttpTransaction* transaction);
    uint32 OnHttpGetHttpd(cHttpTransaction* transaction);
    // A new port is taken only when it and its TLS partner (port + 400) can be bound; the page
    // is answered first and the listeners move after it was written (write notification 4).
    uint32 OnHttpPostHttpd(cHttpTransaction* transaction);
    uint32 OnHttpGetSyslog(cHttpTransaction* transaction);
    uint32 OnHttpPostSyslog(cHttpTransaction* transaction);
    uint32 OnHttpGetInstall(cHttpTransaction* transaction);
    uint32 OnHttpPostInstall(cHttpTransaction* transaction);
    // "/viewers/data/search", "/viewers/data/typeahead", "/viewers/data/viewer" and
    // "/viewers/config/viewer"; 0 for a request none of them takes.
    uint32 OnHTTPViewers(cHttpTransaction* transaction);
    // "/viewers/options/stats" and "/viewers/data/stats".
    uint32 OnHTTPViewerStats(cHttpTransaction* transaction);
    // The icons of the active connectors that know the viewer; empty text when none does.
    cZKString GetViewerServiceIcons(uint32 qxviewerid);
    // Test seams: when set, they replace UpdateStreamerViewer and SendViewersWidget /
    // RemoveViewersWidget (true / false).
    std::function<bool(const cZKString&)> mStreamerViewerOverride;
    std::function<void(bool on)> mViewersWidgetOverride;
    // Test seams: the application settings used without start-up; the next version check time.
    void UseAppConfig(cPluginConfig* config) { mAppConfig = config; }
    uint64 GetNextUpdateCheck() const { return mNextUpdateCheck; }
    // Bindable when nothing listens on the port on any address (the web server's own test).
    static bool IsPortFree(uint16 port);
    // The TLS listener's distance above the plain one.
    static constexpr uint32 kTlsPortOffset = 400;
    // True when the admin page accepts the port: 1024 or above, its TLS partner at most 65535.
    static bool IsUsableWebPort(uint64 port);
    // Set with the port the web server page stored: that port is used at the next starts.
    static constexpr const char* kKeyPortStored = "httpd_hostport_stored";
    // Start-up: the web server's ports, from the framework's HTTPPort, or the port the admin page
    // stored unless PortBaseHTTP was given; written to both configurations.
    void ChooseWebPorts();
    // The admin pages' status answer {"title", "result"} with the HTTP status; 1.
    static uint32 AnswerAdminStatus(cHttpTransaction* transaction, int32 status, const char* title,
                                    const char* result);
    // Fills `form` from the request's JSON object body; anything else is answered with 400 and
    // false (nothing may then change).
    // `form` starts from `current` (when given): what the post leaves out keeps its value. A
    // member outside its rule in `rules` is refused (400 naming the field), nothing stored.
    static bool ReadAdminForm(cHttpTransaction* transaction, cConfig& form, const char* title, const char* handler,
                              cIConfig* current = nullptr, std::initializer_list<qxweb::cFieldRule> rules = {});

private:
    void SetFirstRunDefaults();
    void LoadPluginStates(cIDBConnection* db);
    // Removes whatever `plugin` left registered after its Shutdown and logs what that was.
    void SweepPluginLeftovers(cIPlugin* plugin);
    // Loads an "extern" entry's library and adds the plugin it makes; raises
    // "ActivatePlugin::Failed to add library" when that fails.
    void ActivateExternalPlugin(tAutoRefCount<cPluginInfo> entry);
    // The names of the script tokens and websocket feeds registered now.
    static std::set<std::string> TokenNames();
    static std::set<std::string> FeedNames();
    // Marks the tokens and feeds that appeared while `plugin` ran its Init as the plugin's.
    void RecordInitAdditions(cIPlugin* plugin, const std::set<std::string>& tokensBefore,
                             const std::set<std::string>& feedsBefore);
    // True for a plugin's token that works while its plugin is switched off.
    static bool KeepsWorkingWhileOff(const char* token);
    // Wraps the handler of a token a plugin's Init added: it does nothing while `owner` is off or gone.
    void GuardWhileOff(cToken& token, const cIObject* owner);
    // Whether a client's message may reach the feed: false for a feed a plugin's Init registered
    // while that plugin is switched off.
    bool IsFeedOpen(const cZKString& feed);
    // The running plugin whose identity is `owner`; null when none is.
    cIPlugin* RunningPlugin(const cIObject* owner);
    // Asked before a message goes to the websocket clients: a plugin's widget added to the
    // dashboards ("add" and its place and size on the "dashboard" feed) is kept, and held back
    // while the plugin is switched off; its "remove" forgets it.
    bool PassWidgetMessage(const cZKString& protocol, const Json::Value& message);
    // At each tick: a plugin switched off has its kept widgets removed from the dashboards, as
    // switching a widget off does; switched on again, they are added again.
    void FollowPluginSwitches();
    // Rebuilds the definitions as the clear-cache route does, its reply going nowhere.
    void ReloadPluginDefs();
    // The script functions that reach the application: plugin control, the account-link token
    // whisper and the stream title/game request.
    cZKString ScriptPluginControl(cIConfig* params);
    cZKString ScriptToken(cIConfig* params);
    cZKString ScriptStreamControl(cIConfig* params);
    void SavePluginConfig();
    // False when a web port cannot be listened on: the web UI is the only way to run the bot.
    bool StartListeners();
    void Subscribe(uint32 eventId, tAutoRefCount<CallbackBase>& holder, CallbackBase* callback,
                   int32 priority = cIZKEvent::kPriorityDefault);
    // Version check block (its saves go through SaveAppSettings); a failed download leaves no file.
    void FailDownload(const char* why);
    void TryFinishDownload();
    bool StartUpdater(const std::vector<std::string>& args);

    // One package download: what each part queued and what its write reported.
    struct cDownload {
        bool mActive = false;
        uint32 mKeyId = 0;
        uint32 mParts = 0;
        uint64 mAnnounced = 0;
        bool mJobDone = false;
        bool mJobFailed = false;
        std::vector<uint64> mQueued;    // bytes queued per part (0: not yet)
        std::vector<int32> mStatus;     // -1 no report yet, 0 failed, 1 written
        std::vector<uint64> mReported;  // file size each report gave
    };
    cDownload mDownload;
    // A failed download's file, removed once the writes still queued for it have reported (a
    // write that ran after the removal would make the file again).
    struct cDiscard {
        uint32 mKeyId = 0;
        std::string mPath;
        uint32 mOutstanding = 0;
    };
    std::vector<cDiscard> mDiscards;
    // Appends one row of viewer statistics; a null nick leaves the viewer columns at their
    // defaults.
    void WriteViewerStat(const cZKString& service, uint32 type, uint32 value, uint32 viewerId, const cZKString* nick);
    // Stores the widget geometry now when no save happened within the last second, else leaves
    // it pending for the tick.
    void SaveWidgetGeometry();
    // Start-up steps: the sleep period range; the browser on the admin web (when enabled and
    // there is a desktop).
    void LogSleepTimerRange();
    void OpenWebUI();
    // At start: the stored overlay key (one is made and stored when there is none) goes into
    // the framework settings, where the web server checks overlay pages against it.
    void UseStoredOverlayKey();
    // At start: ApplyLogSettings, unless log switches were given on the command line, in
    // CHIRPADOO_ARGS or cfg, or nothing was stored; the channel mask applied (0: none).
    uint32 ApplyStoredLogSettings();
    // The log page's channel flags and level from the settings into the framework's "log" and
    // the logger's masks; the channel mask.
    uint32 ApplyLogSettings();
    // Saves the application settings unless this run may not write them; false when not saved.
    bool SaveAppSettings(const char* page);
    // A page's change of the application settings, made whole or not at all: `apply` runs and the
    // settings are saved; a save the store refuses puts every value back (qxweb::SaveChange). While
    // this run may not write them the change is kept in memory only. True when saved.
    bool SaveAppChange(const char* page, const std::function<void()>& apply);
    // SaveAppChange with the streamer's nick: the streamer's record and the settings are stored in
    // one step, or neither is, and a refused save puts the settings, the record and what shows the
    // nick back as they were. True when saved.
    bool SaveStreamerChange(const char* page, const cZKString& nick, const std::function<void()>& apply);
    // "Successful", what became of a change this run may not save, or the 503 of one the store
    // refused (nothing changed).
    uint32 AnswerSaved(cHttpTransaction* transaction, const char* title, bool saved);

    void* mInstance = nullptr;
    // What every tick reads, kept together so an idle tick touches few cache lines.
    int32 mExitCode = 0;
    uint64 mNextUpdateCheck = ~0ull;
    bool mSplash = true;
    tAutoRefCount<cIZKWin> mSplashWindow;
    uint32 mTicksSeen = 0;
    // How often (about a second) and past how many bytes a burst's memory is looked at.
    static constexpr uint32 kBurstCheckTicks = 120;
    static constexpr size_t kBurstBytes = 1u << 20;
    uint32 mBurstCheckTick = 0;
    // How often (about a second) new viewers' nicks are indexed.
    static constexpr uint32 kNickIndexTicks = 120;
    uint32 mNickIndexTick = 0;
    // How long (about five seconds) and up to how many rows the statistics and the nick index
    // wait while events are queued.
    static constexpr uint32 kHeldWorkTicks = 600;
    static constexpr size_t kMostPendingStats = 50000;
    uint32 mStatsFlushTick = 0;
    // The last tick that found a burst of events queued, and how long (half a second) the queue
    // must rest before the held work runs.
    static constexpr uint32 kQuietTicks = 60;
    uint32 mBusyTick = 0;
    bool mMappingsTrimmed = false;
    // The unmapping of start-up's code and the return of the free pages, running on a task from
    // kSettledTick until a tick takes its result: the bytes that were mapped and those given back.
    struct sSettled {
        uint64 mTrimmed = 0;
        size_t mReleased = 0;
    };
    std::future<sSettled> mSettleTask;
    static constexpr int kSettleNice = 19;
    bool mWidgetSavePending = false;
    // Viewers widget geometry reports without numbers: one line a minute.
    cZKLogLimit mDroppedGeometry;
    int32 mWSClientCount = 0;
    tAutoRefCount<cZKNATClient> mNATClient;
    bool mConfigNoSave = false;
    // The web server page moved the listeners during this run.
    bool mPagePortChanged = false;
    std::vector<std::string> mStartArgs;
    bool mStartArgsSet = false;
    std::list<tAutoRefCount<cIPlugin>> mPlugins;
    tAutoRefCount<cPluginConfig> mAppConfig;
    tAutoRefCount<cPluginConfig> mPluginConfig;
    // The registry, keyed by the 32-bit hash of the plugin name.
    std::map<uint32, tAutoRefCount<cPluginInfo>> mPluginInfos;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIObject> mNetMan;
    tAutoRefCount<cIObject> mAssetManager;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    std::map<uint32, tAutoRefCount<cZKLogin>> mLogins;

    // The eleven subscriptions, in subscription order, with their event ids.
    struct cSubscription {
        uint32 mEventId;
        tAutoRefCount<CallbackBase> mCallback;
    };
    std::vector<cSubscription> mSubscriptions;
    tAutoRefCount<CallbackBase> mPackageWriteCallback;

    // Presence and the viewers widget (main thread only). A raid brings tens of thousands, so a
    // present viewer keeps only what the widget shows, in the order of its decimal id (the order
    // the widget has always listed them in); its entry is made when sent.
    struct cPresentViewer {
        std::string mNick;  // a login mostly fits a short text's own room: no buffer of its own
        uint32 mRoles = 0;
        uint32 mService = 0;  // index into mPresentServices
    };
    struct cDecimalOrder {
        bool operator()(uint32 a, uint32 b) const;
    };
    Json::Value PresentEntry(uint32 viewerId, const cPresentViewer& viewer) const;
    // Its nodes on the system heap, packed apart from a raid's passing blocks.
    std::map<uint32, cPresentViewer, cDecimalOrder, cZKHeapSTLAllocator<std::pair<const uint32, cPresentViewer>>>
        mPresentViewers;
    std::vector<cZKString> mPresentServices;
    // The statements each join and each tick's statistics run, prepared once.
    qxdb::cKeptSet mPresenceStatements;
    // A statistics row waiting for the flush; a login and a service name mostly fit a short
    // text's own room.
    struct cPendingStat {
        uint64 mTs = 0;
        std::string mService;
        uint32 mType = 0;
        uint32 mValue = 0;
        bool mWithViewer = false;
        uint32 mViewerId = 0;
        std::string mNick;
    };
    std::vector<cPendingStat> mPendingStats;
    struct cPendingJoin {
        uint32 mViewerId;
        cZKString mService;
        cZKString mNick;
    };
    std::vector<cPendingJoin> mPendingJoins;
    uint64 mViewersRefreshInterval = 60000;
    uint64 mNextViewersRefresh = 0;
    uint64 mNextWidgetSave = 0;
    uint32 mWidgetSaves = 0;
    tAutoRefCount<CallbackBase> mProtocolCallback;
    std::function<uint64()> mClock;
    uint64 NowMs() const;
    // A client is connected, the widget is on and defined: widget messages may go out.
    bool ViewersWidgetOn() const;
    // {"service", "feed" and "widget" (the widget's name), "control", "items": []}.
    Json::Value ViewersListMessage(const char* control) const;
    const cZKString mManifestName{"chirpadoo_manifest.json"};

    // Definition caches, sections and script tokens (see LoadPluginDefs).
    std::vector<Json::Value> mPluginDefs;
    std::vector<Json::Value> mWidgetDefs;
    std::vector<std::string> mWidgetOwners;  // per widget of mWidgetDefs: its plugin's id; empty: the application's
    Json::Value mViewersWidget;
    std::vector<Json::Value> mSections;
    std::vector<cAssetKey> mScriptTokenKeys;
    // What each plugin's Init added to the script tokens and websocket feeds, keyed by the
    // plugin's identity, for the sweep after its Shutdown.
    struct cInitAdditions {
        std::vector<cAssetKey> mTokens;
        std::vector<std::string> mFeeds;
    };
    std::map<const cIObject*, cInitAdditions> mInitAdditions;
    // Per plugin id, the widgets it added to the dashboards (the messages of each add, in order,
    // and whether the dashboards have it now) and whether the plugin was on when last looked at.
    struct cWidgetAdd {
        bool mShown = false;
        std::vector<std::pair<cZKString, Json::Value>> mSends;
    };
    struct cPluginWidgets {
        cIPlugin* mPlugin = nullptr;  // compared with the running plugins only, never held
        bool mOn = true;
        std::map<std::string, cWidgetAdd> mAdds;
    };
    std::map<std::string, cPluginWidgets> mPluginWidgets;
};
