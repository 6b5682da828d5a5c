// Process start-up and teardown of the chirpadoo program.
#include "chirpadoo_bootstrap.h"

#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "chirpadoo_app.h"
#include "config.h"
#include "zkassert.h"
#include "zkaudioservice.h"
#include "zkcom_api.h"
#include "zkexit.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkmempool_table.h"
#include "zkpathutils.h"
#include "zkplatform_debug.h"
#include "zkplatform_process.h"
#include "zkplatform_terminal.h"
#include "zkprofileman.h"
#include "zkprogram.h"
#include "zkthread.h"
#include "zktime.h"
#include "zkversion.h"

namespace Chirpadoo {

namespace {

constexpr uint32 kSmokeChannel = 0x20000;
constexpr const char* kRegistryPath = "SOFTWARE\\Vornquil\\Chirpadoo";

// In the order they are applied.
constexpr ZKProgram::cLogSwitch kLogSwitches[] = {
    {"logMain", 0x1},     {"logKeys", 0x1C},   {"logInit", 0x2},        {"logWin", 0x180},
    {"logFE", 0x800},     {"logFileIO", 0x400}, {"logNet", 0x20},       {"logRenderer", 0x1000},
    {"logSim", 0x40},     {"logDisplay", 0x2000}, {"logSmokeTest", 0x20000},
};

void SetDefaults(cIConfig* c) {
    c->SetBool(cAssetKey("s"), false);
    c->SetBool(cAssetKey("d"), true);
    c->SetBool(cAssetKey("c"), false);
    c->SetBool(cAssetKey("enableResizeable"), false);
    c->SetBool(cAssetKey("enabledCentered"), true);
    c->SetBool(cAssetKey("enableMinimized"), false);
    c->SetUint32(cAssetKey("screenWidth"), 600);
    c->SetUint32(cAssetKey("screenHeight"), 300);
    c->SetUint32(cAssetKey("screenBPP"), 32);
    c->SetBool(cAssetKey("AllowScreenSaver"), true);
    c->SetBool(cAssetKey("AllowMonitorStandby"), true);
    c->SetUint32(cAssetKey("log"), 0);
    c->SetUint32(cAssetKey("logFlags"), 3276873);
    c->SetBool(cAssetKey("logAll"), true);
    c->SetBool(cAssetKey("showFPS"), false);
    c->SetUint32(kKey_LoginId, 1);
    c->SetUint16(cAssetKey("PortBaseIRCClient"), 6667);
    c->SetBool(cAssetKey("MySqlEnableEmbedded"), false);
    c->SetString(cAssetKey("MySqlHostName"), "localhost");
    c->SetUint16(cAssetKey("MySqlHostPort"), 3306);
    // Placeholders only: no database server is used, nothing may log in with them.
    c->SetString(cAssetKey("MySqlUserId"), "unknown");
    c->SetString(cAssetKey("MySqlPassword"), "unknown");
}

// "cfg" is made absolute before it is read (its paths then follow); the list is in the order the
// settings are taken.
constexpr ZKProgram::cPathSetting kPathSettings[] = {
    {"AppCWD", false},      {"DBFilePath", false}, {"HTTPMedia", false},       {"audioMusicFolders", true},
    {"NetTLSCAFile", false}, {"cfg", false},
};

// The arguments of the running process, for the restart to pass on (never shown or logged:
// they may hold the admin password).
std::vector<std::string>& StartArgumentList() {
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& HandOverList() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

const std::vector<std::string>& StartArguments() { return StartArgumentList(); }

const std::vector<const char*>& PathSettings() {
    static const std::vector<const char*> keys = [] {
        std::vector<const char*> list;
        for (const ZKProgram::cPathSetting& s : kPathSettings) list.push_back(s.key);
        return list;
    }();
    return keys;
}

void HandOverAtTheEnd(std::vector<std::string> updaterArgs) { HandOverList() = std::move(updaterArgs); }

bool RunHandOver() {
    std::vector<std::string> args;
    args.swap(HandOverList());
    if (args.empty()) return true;
    // Ctrl+C during the run's end is the streamer's stop: nothing starts again. Blocked from the
    // look onwards, a later one waits for the updater's handler.
    ZKPlatform::BlockStopSignals(true);
    if (ZKPlatform::GetStopSignal() != 0) {
        ZKPlatform::BlockStopSignals(false);
        return true;
    }
    const int err = ZKPlatform::ExecOnTerminal(args, nullptr);
    ZKPlatform::TerminalPrint("Chirpadoo: the updater %s could not be started (%s); start the bot again\n",
                              args[0].c_str(), std::strerror(err));
    return false;
}

bool PortBaseUsable(cIConfig* config, std::string& value) {
    value.clear();
    if (!config->GetBool(cAssetKey("%s", kPortBaseGiven), false)) return true;
    const cZKString& text = config->GetString(cAssetKey("PortBaseHTTP"));
    // The reading as a number takes "9O80" as 0: only digits are a port base.
    const char* digits = text.GetString();
    bool whole = text.Length() != 0;
    for (size_t i = 0; whole && i < text.Length(); ++i) whole = digits[i] >= '0' && digits[i] <= '9';
    if (whole && config->GetUint16(kKey_HTTPPort, 0) != 0 && config->GetUint16(cAssetKey("HTTPSPort"), 0) != 0)
        return true;
    value.assign(text.GetString(), text.Length());
    return false;
}

uint32 ComputeLogMask(cIConfig* config) {
    return ZKProgram::ComputeLogMask(config, kLogSwitches, sizeof kLogSwitches / sizeof kLogSwitches[0]);
}

void BootstrapSettings(cIConfig* config, int argc, char** argv) {
    StartArgumentList().clear();
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) StartArgumentList().emplace_back(argv[i]);
    config->RegisterProfile(cAssetKey(kRegistryPath));

    config->SetString(kKey_AppName, "chirpadoo");
    config->SetUint32(kKey_SKUId, kSKUId);
    const uint32 instance = ZKProgram::TakeInstanceMark(config, kSKUId);

    cZKString cwd;
    ZKPath::GetWorkingDir(cwd);
    config->AddProfile(cAssetKey("InstallLocation"), cAssetKey(kRegistryPath), cAssetKey("InstallLocation"), cwd);
    config->AddProfile(cAssetKey("RuntimeLocation"), cAssetKey(kRegistryPath), cAssetKey("RuntimeLocation"), cwd);

    SetDefaults(config);
    config->LoadProfiles();
    config->ReadEnvironment("CHIRPADOO_ARGS");

    // USER stands in for USERNAME where only that one is set.
    config->SetString(cAssetKey("USERNAME"), "");
    config->ReadEnvironment("USERNAME");
    config->SetString(cAssetKey("AppUser"), config->GetString(cAssetKey("USERNAME")));

    config->SetCommandLine(argc, argv, 1);
    config->SetString(cAssetKey("%s", kStartFolder), cwd);
    if (config->IsSwitchPresent(cAssetKey("cfg"))) {
        const ZKProgram::cPathSetting cfg[] = {{"cfg", false}};
        ZKProgram::MakePathsAbsolute(config, cwd, cfg, 1);
        config->LoadFile(cAssetKey("cfg"));
    }

    // Named by a source the streamer gave (the registry holds no ports): it then outranks the
    // port the admin page stored.
    const bool portGiven = config->IsSwitchPresent(cAssetKey("PortBaseHTTP"));
    config->SetBool(cAssetKey("%s", kPortBaseGiven), portGiven);
    if (!portGiven) config->SetUint16(cAssetKey("PortBaseHTTP"), kDefaultPortBase);
    const uint16 base = config->GetUint16(cAssetKey("PortBaseHTTP"), kDefaultPortBase);
    config->SetUint16(kKey_HTTPPort, static_cast<uint16>(base + instance));
    config->SetUint16(cAssetKey("HTTPSPort"), static_cast<uint16>(base + instance + 400));

    // A working folder the streamer named (command line, CHIRPADOO_ARGS or the cfg file) must be
    // usable, or the start is refused: running elsewhere would put the database and the logs where
    // nobody looks. A stored RuntimeLocation that is gone is passed over for the folder the
    // program was started in.
    // Every path given, from whichever source, is taken from the folder the streamer started the
    // program in: nothing here has changed the working folder yet. The refusal names the folder
    // as it was given.
    const cZKString givenCwd = config->GetString(kKey_AppCWD);
    ZKProgram::MakePathsAbsolute(config, cwd, kPathSettings, sizeof kPathSettings / sizeof kPathSettings[0]);
    if (givenCwd.Length() != 0) {
        if (chdir(config->GetString(kKey_AppCWD).GetString()) != 0) {
            config->SetString(cAssetKey("%s", ZKProgram::kAppCWDRefused), std::strerror(errno));
            config->SetString(kKey_AppCWD, givenCwd);
        }
    } else {
        const cZKString stored = config->GetString(cAssetKey("RuntimeLocation"));
        if (stored.Length() != 0 && chdir(stored.GetString()) == 0) {
            config->SetString(kKey_AppCWD, stored);
        } else {
            if (stored.Length() != 0) config->SetString(cAssetKey("%s", kRuntimeLocationGone), stored);
            config->SetString(kKey_AppCWD, cwd);
        }
    }

    cZKString userPath;
    ZKPath::GetAppDataFolder(userPath);
    config->SetString(cAssetKey("AppUserPath"), userPath);
    const cZKString appCwd = config->GetString(kKey_AppCWD);
    cZKString path = appCwd;
    path.Append("/logs");
    config->SetString(kKey_AppLogs, path);
    path = appCwd;
    path.Append("/htlocal");
    config->SetString(cAssetKey("HTTPLocal"), path);
    path = appCwd;
    path.Append("/htdocs");
    config->SetString(kKey_HTTPDocs, path);

    // Log switches given here outrank the log settings the admin page stored.
    bool given = config->GetUint32(cAssetKey("log"), 0) != 0 || !config->GetBool(cAssetKey("logAll"), true);
    for (const ZKProgram::cLogSwitch& sw : kLogSwitches) given = given || config->IsSwitchPresent(cAssetKey("%s", sw.key));
    config->SetBool(cAssetKey("%s", kLogSwitchesGiven), given);
    // Nothing sets the music folders by default: present means given here.
    config->SetBool(cAssetKey("%s", kMusicFoldersGiven), config->IsSwitchPresent(cAssetKey::FromText(ZKSound::kMusicFoldersSetting)));

    config->SetUint32(cAssetKey("log"), ComputeLogMask(config));
}

void InitLogging(cIConfig* config) {
    // The terminal shows the lines a streamer must act on (ZKLogStreamer); the log file every line.
    ZKProgram::OpenLogs(config, "chirpadoo", 3276873, 255);
    ZKLog(6, kLogMAIN, "--------------------------");
    ZKLog(6, kLogINIT, "cwd: %s", config->GetString(kKey_AppCWD).GetString());
    // The settings dump and the seed's line go to the log file, so they follow its opening. The
    // dump hides the values of secret-looking keys.
    if (config->GetBool(cAssetKey("logAll"), true)) config->Dump("qx main");
    // The clock seeds only the general-purpose generator; tokens and ids take getrandom.
    const bool fromClock = config->IsSwitchPresent(cAssetKey("srand")) && config->GetUint32(cAssetKey("srand"), 0) != 0;
    ZKRandom::Seed(fromClock);
}

void ShutdownLogging() { ZKProgram::CloseLogs(); }

namespace {

namespace fs = std::filesystem;

// The paths kShippedMediaList names below `shipped`, each a plain relative path; empty when the
// list is missing or unreadable (a line says so).
std::vector<fs::path> ShippedMediaFiles(const fs::path& shipped) {
    std::vector<fs::path> files;
    const fs::path list = shipped / kShippedMediaList;
    std::ifstream in(list, std::ios::binary);
    if (!in) return files;
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    Json::Value root;
    std::string error;
    if (!Json::parseFromStream(builder, in, &root, &error) || !root.isObject() || !root["files"].isArray()) {
        ZKLog(3, kLogINIT, "the shipped media list %s is not {\"files\": [...]}; no shipped file is put in place",
              list.c_str());
        return files;
    }
    for (const Json::Value& entry : root["files"]) {
        cZKString joined;
        if (!entry.isString() || !ZKPath::JoinInside(cZKString(shipped.c_str()), cZKString(entry.asCString()), joined)) {
            ZKLog(3, kLogINIT, "the shipped media list %s names a path outside its folder; left out", list.c_str());
            continue;
        }
        files.emplace_back(entry.asString());
    }
    return files;
}

// Copies `from` to `to` unless `to` exists (as anything): true when a file was copied. Only a
// plain file is copied, never a link's target.
bool PutInPlace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(from, ec)) || fs::exists(fs::symlink_status(to, ec))) return false;
    fs::create_directories(to.parent_path(), ec);
    if (fs::copy_file(from, to, fs::copy_options::skip_existing, ec)) return true;
    if (ec) ZKLog(3, kLogINIT, "the media file %s was not copied to %s (%d)", from.c_str(), to.c_str(), ec.value());
    return false;
}

}  // namespace

bool PrepareMediaFolder(cIConfig* config) {
    const cZKString media = ZKPath::MediaFolder(config);
    const fs::path folder(std::string(media.GetString(), media.Length()));
    std::error_code ec;
    const bool made = !fs::is_directory(folder, ec);
    if (made && !fs::create_directories(folder, ec) && !fs::is_directory(folder)) {
        ZKLogStreamer(2, kLogINIT, "the media folder %s cannot be made (%d)", folder.c_str(), ec.value());
        return false;
    }
    const cZKString shippedText = ZKPath::ShippedMediaFolder(config);
    const fs::path shipped(std::string(shippedText.GetString(), shippedText.Length()));
    if (!fs::is_directory(shipped, ec) || fs::equivalent(shipped, folder, ec)) {
        if (made) ZKLog(6, kLogINIT, "media folder %s made", folder.c_str());
        return true;
    }
    const std::vector<fs::path> listed = ShippedMediaFiles(shipped);
    if (made) {
        // A first start: the shipped folder was the media folder of earlier versions, so what it
        // holds beside the shipped files are the streamer's uploads; they are copied, not moved.
        uint32 carried = 0;
        for (auto it = fs::recursive_directory_iterator(shipped, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path relative = it->path().lexically_relative(shipped);
            if (relative == kShippedMediaList) continue;
            const bool isShipped = std::find(listed.begin(), listed.end(), relative) != listed.end();
            if (PutInPlace(it->path(), folder / relative) && !isShipped) ++carried;
            ec.clear();
        }
        if (carried > 0)
            ZKLog(6, kLogINIT,
                  "media now live in %s: the %u files of the earlier media folder %s were copied there and are kept "
                  "there too",
                  folder.c_str(), carried, shipped.c_str());
        else
            ZKLog(6, kLogINIT, "media folder %s made", folder.c_str());
    }
    // The rows of the default media and the effects on them name these files.
    uint32 restored = 0;
    for (const fs::path& relative : listed) restored += PutInPlace(shipped / relative, folder / relative) ? 1 : 0;
    if (restored > 0 && !made)
        ZKLog(6, kLogINIT, "%u shipped media files put in place in %s", restored, folder.c_str());
    return true;
}

void SmokeLog(const char* text) {
    cIFramework* fw = VQ()->Framework();
    cIZKLogger* smoke = fw != nullptr ? fw->GetSmokeLogger() : nullptr;
    if (smoke != nullptr) smoke->Log(6, kSmokeChannel, "%s", text);
}

void SmokeLogTick(uint32 tick) {
    cIFramework* fw = VQ()->Framework();
    cIZKLogger* smoke = fw != nullptr ? fw->GetSmokeLogger() : nullptr;
    if (smoke != nullptr) smoke->Log(6, kSmokeChannel, "OnTick:%lu", static_cast<unsigned long>(tick));
}

int32 AppMain(void* instance) {
    int32 code = AppExit::kOk;
    cIFramework* fw = VQ()->Framework();
    std::exception_ptr pending;
    try {
        fw->SetTickRate(120);
        cIConfig* config = fw->GetConfig();
        config->SetBool(kKey_enableEventHandlerThrottle, true);
        if (config->GetBool(kKey_logSmokeTest, false)) SmokeLog("App_Main");
        tAutoRefCount<cChirpadoo_App> app(new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App());
        if (fw->SetApplication(app.Get())) {
            app->SetInstanceHandle(instance);
            app = nullptr;  // the framework holds the only reference
            code = fw->Execute();
            ZKLog(6, kLogINIT, "app.Exit(%d) %s", code, GetAppExitCodeName(code));
            if (fw->GetErrorCode() != 0) ZKLog(6, kLogINIT, "Error - Unsupported Graphics, Shutting Down");
            fw->SetApplication(nullptr);
        }
    } catch (const Json::Exception& e) {
        // On the terminal too: the program stops on it.
        ZKLog(2, kLogMAIN, "App_Main() - Json::Exception caught: %s", e.what());
        fw->Shutdown();
        code = AppExit::kExceptionError;
    } catch (const std::exception& e) {
        ZKLog(2, kLogMAIN, "App_Main() - Exception caught: %s", e.what());
        fw->Shutdown();
        code = AppExit::kExceptionError;
    } catch (...) {
        ZKDebugLog("App_Main() - Exception : unknown");
        pending = std::current_exception();
    }
    if (pending) std::rethrow_exception(pending);
    return code;
}

int ProcessMain(int argc, char** argv) {
    const uint64 startTime = static_cast<uint64>(std::time(nullptr));
    int32 code = AppExit::kOk;
    try {
        VQ(cIZKCOM::kCreate);
        ZKMem::Init(10, ZKMem::kMainProgramPools);
        cIFramework* fw = VQ()->Framework();
        fw->SetServiceName("chirpadoo");
        tAutoRefCount<cIConfig> config(cConfig::Create());
        fw->SetConfig(config.Get());
        BootstrapSettings(config.Get(), argc, argv);
        if (ZKProgram::RefuseUnusableWorkingFolder(config, "the bot")) return AppExit::kInitError;
        config->SetUint64(cAssetKey("AppUptime"), startTime);
        InitLogging(config.Get());
        const cZKString gone = config->GetString(cAssetKey("%s", kRuntimeLocationGone));
        if (gone.Length() != 0)
            ZKLog(4, kLogINIT, "the stored RuntimeLocation %s does not exist; the bot runs in %s", gone.GetString(),
                  config->GetString(kKey_AppCWD).GetString());
        InitVersionKey();
        PrepareMediaFolder(config.Get());
        ZKLog(6, kLogINIT, "Main TID: %lu", static_cast<unsigned long>(ZKThread::GetCurrentThreadId()));
        ZKLog(6, kLogINIT, "Open descriptors allowed: %llu",
              static_cast<unsigned long long>(ZKPlatform::RaiseDescriptorLimit()));

        // Service mode is the systemd notify form: the framework reports READY and STOPPING on
        // NOTIFY_SOCKET, and the process ends with 0 whatever the loop returned.
        const bool serviceMode = config->GetBool(cAssetKey("s"), false);
        if (serviceMode) fw->SetServiceMode(1);
        code = AppMain(nullptr);
        if (serviceMode) code = AppExit::kOk;
        ZKLog(6, kLogINIT, "Shutdown code: 0x%x", static_cast<unsigned>(code));

        const std::string logFile = std::string(config->GetString(kKey_AppLogs).GetString()) + "/chirpadoo.syslog";
        fw->SetConfig(nullptr);
        config = nullptr;
        cZKProfileMan::Instance(1);
        ShutdownLogging();
        VQ(cIZKCOM::kDropFramework);
        // The memory pools' final report (thousands of lines) and what the memory manager says
        // as it shuts down go to the end of the log; the terminal gets one line.
        const bool reported = ZKMem::ReportPoolsToFile(logFile.c_str(), true);
        ZKMem::Shutdown();
        ZKProgram::EndDebugOutput();
        if (reported)
            ZKPlatform::TerminalPrint("Chirpadoo stopped (code %d); the memory report is at the end of %s\n", code,
                                      logFile.c_str());
        else
            ZKPlatform::TerminalPrint("Chirpadoo stopped (code %d)\n", code);
        ZKForgetAndFreeSingleton();
    } catch (const Json::Exception& e) {
        ZKDebugLog("%s", e.what());
        code = AppExit::kExceptionError;
    } catch (const std::exception& e) {
        ZKDebugLog("%s", e.what());
        code = AppExit::kExceptionError;
    } catch (...) {
        code = AppExit::kExceptionError;
    }
    // A restart or an update: the process becomes the updater, which becomes the program again.
    // One that could not go on said so on the terminal; the shell sees it failed.
    if (code == AppExit::kOk && !RunHandOver()) code = AppExit::kInitError;
    return code;
}

}  // namespace Chirpadoo
