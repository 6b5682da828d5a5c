/*
 * Prepares a program's run and takes parts of it down again: works out the log mask, opens the
 * logs, makes configured paths absolute, claims an instance number and adds services to the
 * framework. Settings are read from the config, and the absolute paths and the instance number are
 * written back into it. OpenLogs, CloseLogs and EndDebugOutput share the file-wide log references
 * and the debug descriptor. OpenLogs needs a live framework, and the logs and the descriptor are
 * closed by separate calls.
 */
#include "zkprogram.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "zkcom_api.h"
#include "zkexit.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkpath.h"
#include "zkplatform_debug.h"
#include "zkplatform_terminal.h"
#include "zkservice.h"
#include "zkversion.h"

namespace ZKProgram {

namespace {

// Bits 0 to 15 are set except bit 10, and no higher bit is.
constexpr uint32 kLogAllMask = 0xFBFF;  // MAIN to DB__ except FILE; SCRP left out
constexpr uint32 kSmokeLogFlags = 0x700049;
constexpr size_t kLogRotateBytes = 16u << 20;

tAutoRefCount<cZKSysLog> gLog;
tAutoRefCount<cZKSysLog> gSmokeLog;
// The log file opened once more for the debug output; -1 when none.
int gDebugOutput = -1;

}  // namespace

// Later steps override earlier ones: the "log" number, then logAll, which counts as on when
// absent, then the switches in table order. With neither setting given the mask is 0xFBFF, and a
// switch with bits 0x4 set to false makes it 0xFBFB. Where two switches share bits, the later one
// decides.
uint32 ComputeLogMask(cIConfig* config, const cLogSwitch* switches, size_t count) {
    uint32 mask = config->GetUint32(cAssetKey("log"), 0);
    if (config->GetBool(cAssetKey("logAll"), true)) mask |= kLogAllMask;
    for (size_t i = 0; i < count; ++i) {
        const cAssetKey key("%s", switches[i].key);
        // An absent switch must leave its bits alone, since reading it as false would clear what
        // logAll has just set.
        if (!config->IsSwitchPresent(key)) continue;
        if (config->GetBool(key, false))
            mask |= switches[i].bits;
        else
            mask &= ~switches[i].bits;
    }
    return mask;
}

void OpenLogs(cIConfig* config, const char* name, uint32 defaultFlags, uint32 levelMask) {
    cIFramework* fw = VQ()->Framework();
    const uint32 mask = config->GetUint32(cAssetKey("log"), 0);
    const cZKString& folder = config->GetString(kKey_AppLogs);
    zkmkdir(folder);
    cZKSysLog* log = nullptr;
    if (cZKSysLog::Create(&log)) {
        // gLog holds a reference of its own, so the one that came from Create is given back at
        // once.
        gLog = log;
        log->Release();
        fw->SetLogger(gLog.Get());
        gLog->Init(folder.GetString(), name, config->GetUint32(cAssetKey("logFlags"), defaultFlags), 128, mask);
        gLog->SetLevelMask(levelMask);
        // The terminal is the streamer's: what to act on, nothing else.
        gLog->SetStreamerTerminal(true);
        // Libraries' and children's output (and what came before) goes to the end of the log.
        int err = 0;
        if (ZKPlatform::SendOutputToFile(gLog->GetFilePath(), &err)) {
            // A descriptor left from an earlier OpenLogs is closed first, because the next line
            // overwrites its number and it could no longer be closed.
            EndDebugOutput();
            // O_APPEND puts each write at the current end of the file, which other writers share.
            // O_CLOEXEC keeps the descriptor out of programs started later.
            gDebugOutput = ::open(gLog->GetFilePath(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (gDebugOutput >= 0) ZKPlatform::SetDebugOutputDescriptor(gDebugOutput);
            // The file and the one before it stay within about twice this.
            gLog->SetRotation(kLogRotateBytes);
            ZKPlatform::TurnOverOutputPast(kLogRotateBytes);
        } else if (ZKPlatform::OutputHeld()) {
            // Held in memory for the whole run, nobody would ever read it.
            ZKPlatform::DropOutput();
            // This goes to the terminal because there is no log file to hold it. When no error
            // number was given, EIO stands in so that the message still names a reason.
            ZKPlatform::TerminalPrint("Chirpadoo: the log file %s cannot be opened (%s), so %s runs without a log file; "
                                      "make the logs folder writable, or give another -AppCWD\n",
                                      gLog->GetFilePath(), std::strerror(err != 0 ? err : EIO),
                                      std::strcmp(name, "vqupdate") == 0 ? "the updater" : "the bot");
        }
    }
    // The smoke log is a second file in the same folder: the name "vqupdate" gives
    // "vqupdate.smoke". Program output is not redirected to it.
    if (config->GetBool(kKey_logSmokeTest, false)) {
        cZKSysLog* smoke = nullptr;
        if (cZKSysLog::Create(&smoke)) {
            gSmokeLog = smoke;
            smoke->Release();
            fw->SetSmokeLogger(gSmokeLog.Get());
            const cZKString smokeName = cZKString::Formatted("%s.smoke", name);
            gSmokeLog->Init(folder.GetString(), smokeName.GetString(), kSmokeLogFlags, 128, mask);
            gSmokeLog->SetLevelMask(127);
            gSmokeLog->SetStreamerTerminal(true);
        }
    }
}

// Each log is shut down, then taken from the framework, and only then released, so the framework
// is not left pointing at a logger whose last reference may be gone. The framework may already be
// missing. The debug descriptor stays open until EndDebugOutput.
void CloseLogs() {
    cIFramework* fw = VQ()->Framework();
    if (gLog.Get() != nullptr) {
        gLog->Shutdown();
        if (fw != nullptr) fw->SetLogger(nullptr);
        gLog = nullptr;
    }
    if (gSmokeLog.Get() != nullptr) {
        gSmokeLog->Shutdown();
        if (fw != nullptr) fw->SetSmokeLogger(nullptr);
        gSmokeLog = nullptr;
    }
}

// True means that the caller must stop: config is null by then and the framework has been dropped.
// False means nothing was touched.
bool RefuseUnusableWorkingFolder(tAutoRefCount<cIConfig>& config, const char* who) {
    const cZKString refused = config->GetString(cAssetKey("%s", kAppCWDRefused));
    if (refused.Length() == 0) return false;
    // No log: its folder would be in the folder that cannot be used.
    ZKPlatform::TerminalPrint(
        "Chirpadoo: -AppCWD=%s is not a folder the bot can use, so %s stops (%s); create it or give another\n",
        config->GetString(kKey_AppCWD).GetString(), who, refused.GetString());
    // The message above still reads the config, so the teardown starts only here. Both references
    // to the config go before the framework, and the memory layer is shut down after them.
    VQ()->Framework()->SetConfig(nullptr);
    config = nullptr;
    VQ(cIZKCOM::kDropFramework);
    ZKMem::Shutdown();
    ZKForgetAndFreeSingleton();
    return true;
}

// Works on the text alone, so the path need not exist and symbolic links are not resolved. From
// "/srv/bot", the value "../data/" becomes "/srv/data", while "/" keeps its slash. A null or empty
// value gives an empty string.
cZKString AbsoluteFrom(const cZKString& startFolder, const char* value) {
    if (value == nullptr || value[0] == '\0') return cZKString();
    std::filesystem::path path(value);
    if (path.is_relative()) path = std::filesystem::path(startFolder.GetString()) / path;
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return cZKString(text.c_str());
}

void MakePathsAbsolute(cIConfig* config, const cZKString& startFolder, const cPathSetting* settings, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const cAssetKey key("%s", settings[i].key);
        if (!config->IsSwitchPresent(key)) continue;
        const std::string given = config->GetString(key).GetString();
        if (given.empty()) continue;
        std::string made;
        // From "/s", the list "a;;/b" becomes "/s/a;/b": empty entries are dropped. When no
        // semicolon is left, end is the text's length, so at moves past it and the loop stops. In
        // a setting that is not a list, a semicolon is part of the path.
        for (size_t at = 0; at <= given.size();) {
            const size_t end = settings[i].list ? std::min(given.find(';', at), given.size()) : given.size();
            const std::string one = given.substr(at, end - at);
            if (!one.empty()) {
                if (!made.empty()) made.push_back(';');
                made += AbsoluteFrom(startFolder, one.c_str()).GetString();
            }
            at = end + 1;
        }
        config->SetString(key, made.c_str());
    }
}

void EndDebugOutput() {
    if (gDebugOutput < 0) return;
    // Debug output is detached before the close, or it could write to a number the system has
    // since given to another file.
    ZKPlatform::SetDebugOutputDescriptor(-1);
    ::close(gDebugOutput);
    gDebugOutput = -1;
}

// The search starts at instance 0, so AppMultipleInstancesRunning is true exactly when the lock
// for 0 was busy, and the instance stored is the one finally settled on.
uint32 TakeInstanceMark(cIConfig* config, uint32 skuId) {
    cZKString name;
    bool another = false;
    const uint32 instance = CreateInstanceSemaphore(name, skuId, 0, &another);
    config->SetUint32(kKey_AppInstanceId, instance);
    config->SetString(kKey_AppInstance, name);
    config->SetBool(cAssetKey("AppMultipleInstancesRunning"), another);
    return instance;
}

void AddServiceByClass(uint32 classId, uint32 serviceId) {
    cIFramework* fw = VQ()->Framework();
    tAutoRefCount<cIZKService> service;
    // Both the result and the pointer are tested, so a creation that reports success without an
    // object also ends in the log line below.
    if (fw->CreateObject(classId, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__, __LINE__) &&
        service.Get() != nullptr) {
        fw->AddService(serviceId, service.Get(), true);
        return;
    }
    // The stage goes on: whoever fetches the service later finds it missing.
    ZKLog(2, kLogINIT, "failed to add service (class %u, service %u)", classId, serviceId);
}

}  // namespace ZKProgram
