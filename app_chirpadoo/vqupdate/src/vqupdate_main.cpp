// The updater's process frame: pools, settings, log, the framework run and teardown.
#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "config.h"
#include "vqupdate_app.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkexit.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkmempool_table.h"
#include "zkpathutils.h"
#include "zkplatform_process.h"
#include "zkplatform_terminal.h"
#include "zkprofileman.h"
#include "zkprogram.h"
#include "zktime.h"
#include "zkversion.h"

namespace VQUpdate {

namespace {

constexpr const char* kRegistryPath = "SOFTWARE\\Vornquil\\vqupdate\\Profile";
// In the order they are applied.
constexpr ZKProgram::cLogSwitch kLogSwitches[] = {
    {"logMain", 0x1},     {"logKeys", 0x1C},    {"logInit", 0x2},       {"logWin", 0x180},
    {"logFE", 0x800},     {"logFileIO", 0x400}, {"logNet", 0x20},       {"logRenderer", 0x1000},
    {"logSim", 0x40},     {"logDisplay", 0x2000},
};

int32 AppMain() {
    int32 code = AppExit::kOk;
    cIFramework* fw = VQ()->Framework();
    try {
        fw->SetTickRate(60);
        fw->GetConfig()->SetBool(kKey_enableEventHandlerThrottle, true);
        tAutoRefCount<cVQUpdate_App> app(new ZK_NEW(kMemSystem, "cVQUpdate_App") cVQUpdate_App());
        if (fw->SetApplication(app.Get())) {
            app = nullptr;  // the framework holds the only reference
            ZKLog(6, kLogINIT, "app.Run");
            code = fw->Execute();
            ZKLog(6, kLogINIT, "app.Exit(%d) %s", code, GetAppExitCodeName(code));
            if (fw->GetErrorCode() != 0) ZKLog(6, kLogINIT, "Error - Unsupported Graphics, Shutting Down");
            fw->SetApplication(nullptr);
        }
    } catch (const Json::Exception& e) {
        ZKDebugLog("\nApp_Main() - Json::Exception caught: %s\n\n", e.what());
        fw->Shutdown();
        code = AppExit::kExceptionError;
    } catch (const std::exception& e) {
        ZKDebugLog("\nApp_Main() - Exception caught: %s\n\n", e.what());
        fw->Shutdown();
        code = AppExit::kExceptionError;
    } catch (...) {
        ZKDebugLog("App_Main() - Exception : unknown");
        fw->Shutdown();
        code = AppExit::kExceptionError;
    }
    return code;
}

}  // namespace

uint32 ComputeLogMask(cIConfig* config) {
    return ZKProgram::ComputeLogMask(config, kLogSwitches, sizeof kLogSwitches / sizeof kLogSwitches[0]);
}

void InitSettings(cIConfig* config, int argc, char** argv) {
    config->RegisterProfile(cAssetKey(kRegistryPath));
    config->SetString(kKey_AppName, "vqupdate");
    config->SetUint32(kKey_SKUId, kSKUId);
    // The mark is named before the command line is read: SKUId given there does not rename it.
    ZKProgram::TakeInstanceMark(config, kSKUId);

    cZKString cwd;
    ZKPath::GetWorkingDir(cwd);
    config->SetString(kKey_AppCWD, cwd);
    cZKString logs = cwd;
    logs.Append("/logs");
    config->SetString(kKey_AppLogs, logs);
    cZKString userPath;
    ZKPath::GetAppDataFolder(userPath);
    config->SetString(cAssetKey("AppUserPath"), userPath);

    config->SetBool(cAssetKey("s"), false);
    config->SetUint32(cAssetKey("log"), 0);
    config->SetUint32(cAssetKey("logFlags"), 0x380049);
    config->SetBool(cAssetKey("logAll"), true);
    config->LoadProfiles();
    config->ReadEnvironment("VQUPDATE_ARGS");
    config->SetString(cAssetKey("USERNAME"), "");
    config->ReadEnvironment("USERNAME");
    config->SetString(cAssetKey("AppUser"), config->GetString(cAssetKey("USERNAME")));
    config->SetCommandLine(argc, argv, 1);
    if (config->IsSwitchPresent(cAssetKey("cfg"))) config->LoadFile(cAssetKey("cfg"));

    const cZKString& folder = config->GetString(kKey_AppCWD);
    // A folder that cannot be used refuses the start, as the program's own does.
    if (folder.Length() != 0 && chdir(folder.GetString()) != 0)
        config->SetString(cAssetKey("%s", ZKProgram::kAppCWDRefused), std::strerror(errno));
    config->SetUint32(cAssetKey("log"), ComputeLogMask(config));
}

int SplitArguments(int argc, char** argv, std::vector<std::string>* programArgs) {
    if (programArgs != nullptr) programArgs->clear();
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], "--") != 0) continue;
        if (programArgs != nullptr)
            for (int j = i + 1; j < argc && argv[j] != nullptr; ++j) programArgs->emplace_back(argv[j]);
        return i;
    }
    return argc;
}

int ProcessMain(int argc, char** argv) {
    const uint64 startTime = static_cast<uint64>(std::time(nullptr));
    // The updater's own settings come before "--"; what follows is the program's, passed on
    // untouched and never read as settings here.
    std::vector<std::string> programArgs;
    argc = SplitArguments(argc, argv, &programArgs);
    cVQUpdate_App::SetProgramArguments(programArgs);
    int32 code = AppExit::kOk;
    try {
        VQ(cIZKCOM::kCreate);
        ZKMem::Init(8, ZKMem::kUpdaterPools);
        cIFramework* fw = VQ()->Framework();
        fw->SetServiceName("vqupdate");
        tAutoRefCount<cIConfig> config(cConfig::Create());
        fw->SetConfig(config.Get());
        InitSettings(config.Get(), argc, argv);
        if (ZKProgram::RefuseUnusableWorkingFolder(config, "the updater")) return AppExit::kInitError;
        ZKProgram::OpenLogs(config.Get(), "vqupdate", 0x380049, 127);
        // The seed's line goes to the log file, so it follows its opening.
        ZKRandom::Seed(config->IsSwitchPresent(cAssetKey("srand")));
        InitVersionKey();
        config->SetUint64(cAssetKey("AppUptime"), startTime);

        if (config->GetBool(cAssetKey("s"), false)) {
            // There is no service manager hand-over for the updater here.
            ZKLog(6, kLogINIT, "vqupdate: service mode is not supported");
            ZKPlatform::TerminalPrint("vqupdate: service mode is not supported\n");
            code = AppExit::kOk;
        } else {
            code = AppMain();
        }
        cZKProfileMan::Instance(1);
        ZKLog(6, kLogINIT, "Shutdown code: 0x%x", static_cast<unsigned>(code));
        fw->SetConfig(nullptr);
        config = nullptr;
        ZKProgram::CloseLogs();
        VQ(cIZKCOM::kDropFramework);
        ZKMem::Shutdown();
        ZKProgram::EndDebugOutput();
        ZKForgetAndFreeSingleton();
    } catch (...) {
        code = AppExit::kExceptionError;
    }
    // The restart: the process becomes the program, on the terminal it was started on.
    std::vector<std::string> next;
    std::string folder;
    // Ctrl+C during the updater's run is the streamer's stop: nothing starts again. Blocked from
    // the look onwards, a later one waits for the program's handler.
    const bool hasNext = cVQUpdate_App::TakeNextProgram(next, folder);
    ZKPlatform::BlockStopSignals(true);
    if (ZKPlatform::GetStopSignal() != 0) {
        ZKPlatform::BlockStopSignals(false);
        // The bot's stop, said as the bot says it.
        ZKPlatform::TerminalPrint("Chirpadoo stopped (code 0)\n");
        return AppExit::kOk;
    }
    if (hasNext) {
        const int err = ZKPlatform::ExecOnTerminal(next, folder.c_str());
        ZKPlatform::TerminalPrint("Chirpadoo: the updater could not start %s again (%s); start the bot again\n",
                                  next[0].c_str(), std::strerror(err));
        return AppExit::kInitError;
    }
    ZKPlatform::BlockStopSignals(false);
    // A refused hand-over said so on the terminal; the shell sees it failed.
    if (cVQUpdate_App::HandOverRefused()) return AppExit::kInitError;
    return code;
}

}  // namespace VQUpdate
