/*
 * Answers operating system questions for the framework: pending reboot, message boxes, CPU and
 * memory figures, and display modes. Results mostly travel through the framework's config:
 * InitCPUUsage stores a baseline there that UpdateCPUUsage measures against and replaces, and
 * ApplyDisplayChoice writes what CollectDisplayModes picked. Without a config, the CPU functions
 * do nothing, while display selection still runs but stores nothing. The reboot flag path and the
 * system info source can be replaced at run time, the first under a mutex and the second through
 * an atomic pointer.
 */
#include "zkwinos.h"

#include <atomic>
#include <mutex>
#include <string>

#include "zkframework.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkwin_keys.h"

using ZKPlatform::cDisplayMode;

namespace {

// Null when the process has no framework, so callers must check the result before use.
cIConfig* OsConfig() {
    cIFramework* framework = ZKProcessFramework();
    return framework != nullptr ? framework->GetConfig() : nullptr;
}

// Guards gFlagFile, which one thread may replace while another reads it.
std::mutex gFlagLock;
std::string gFlagFile = ZKPlatform::kRebootRequiredFile;

// Null means the platform's own source; Info makes that choice on each call, so a replacement
// takes effect at the next query.
std::atomic<ZKPlatform::cISystemInfo*> gSystemInfo{nullptr};

ZKPlatform::cISystemInfo* Info() {
    ZKPlatform::cISystemInfo* info = gSystemInfo.load(std::memory_order_acquire);
    return info != nullptr ? info : ZKPlatform::SystemInfo();
}

constexpr uint32 kMaxDevices = 10;
constexpr uint32 kMaxModes = 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending update, message boxes, folder picker, clipboard

bool HasPendingOSUpdate() {
    // The path is copied under the lock and checked after release, so the check never holds up a
    // thread that is changing the path.
    std::string path;
    {
        std::lock_guard<std::mutex> lock(gFlagLock);
        path = gFlagFile;
    }
    return ZKPlatform::IsRebootRequired(path.c_str());
}

// Null restores the default path.
void SetPendingOSUpdateFlagFile(const char* path) {
    std::lock_guard<std::mutex> lock(gFlagLock);
    gFlagFile = path != nullptr ? path : ZKPlatform::kRebootRequiredFile;
}

// Returns 0 at once for every kind, without waiting for input. Null caption or text is logged as
// an empty string, since %s needs a valid pointer.
int32 ShowMessageBox(int32 kind, const char* caption, const char* text, bool) {
    // Nobody sits in front of a server: the box is a log line and its default button answers.
    ZKLog(6, kLogWINA, "MessageBox %d [%s] %s", kind, caption != nullptr ? caption : "", text != nullptr ? text : "");
    return 0;
}

void BrowseForFolder(cZKString& out, const cZKString&) { out.Clear(); }

// Clears the output before reporting failure, so a caller that ignores the result doesn't read
// stale text.
bool GetClipboardText(cZKString& out) {
    out.Clear();
    return false;
}

// ---------------------------------------------------------------------------------------------
// CPU and memory

void SetSystemInfoSource(ZKPlatform::cISystemInfo* source) { gSystemInfo.store(source, std::memory_order_release); }

// Stores the processor count and the first CPU sample as the baseline for UpdateCPUUsage. The
// count is written even if sampling fails.
void InitCPUUsage() {
    cIConfig* config = OsConfig();
    if (config == nullptr) return;
    ZKPlatform::cISystemInfo* info = Info();
    config->SetUint32(ZKWinKeys::kKey_CPUNumProcessors, info->GetProcessorCount());
    ZKPlatform::cCpuSample sample;
    if (!info->SampleCpu(&sample)) return;
    config->SetUint64(ZKWinKeys::kKey_CPULastCPU, sample.mNow);
    config->SetUint64(ZKWinKeys::kKey_CPULastSysCPU, sample.mKernel);
    config->SetUint64(ZKWinKeys::kKey_CPULastUserCPU, sample.mUser);
}

// Turns the CPU time used since the stored sample into a percentage of all processors. An early
// return leaves the config untouched, so the next successful call measures from the last stored
// sample.
void UpdateCPUUsage() {
    cIConfig* config = OsConfig();
    if (config == nullptr) return;
    const uint64 lastNow = config->GetUint64(ZKWinKeys::kKey_CPULastCPU);
    const uint64 lastKernel = config->GetUint64(ZKWinKeys::kKey_CPULastSysCPU);
    const uint64 lastUser = config->GetUint64(ZKWinKeys::kKey_CPULastUserCPU);
    ZKPlatform::cCpuSample sample;
    if (!Info()->SampleCpu(&sample)) return;
    // No time passed (or the clock went back): nothing to measure; keep the last figure.
    if (sample.mNow <= lastNow) return;
    uint32 processors = config->GetUint32(ZKWinKeys::kKey_CPUNumProcessors, 0);
    // A missing count reads as 0 and would make the division below meaningless.
    if (processors == 0) processors = 1;
    // The counters are unsigned, so one that went backwards counts as 0 instead of wrapping to a
    // huge value.
    const double used = static_cast<double>(sample.mKernel >= lastKernel ? sample.mKernel - lastKernel : 0) +
                        static_cast<double>(sample.mUser >= lastUser ? sample.mUser - lastUser : 0);
    // For example, 300 kernel plus 500 user units over 1000 elapsed units on 4 processors gives
    // 800 / 1000 / 4 = 0.2, stored as 20.
    const double share = used / static_cast<double>(sample.mNow - lastNow) / static_cast<double>(processors);
    double percent = share * 100.0;
    if (percent < 0.0) percent = 0.0;
    if (percent > 100.0) percent = 100.0;
    config->SetUint64(ZKWinKeys::kKey_CPULastCPU, sample.mNow);
    config->SetUint64(ZKWinKeys::kKey_CPULastSysCPU, sample.mKernel);
    config->SetUint64(ZKWinKeys::kKey_CPULastUserCPU, sample.mUser);
    // The cast drops the fraction, so 20.9 is stored as 20; the clamp above keeps the value within
    // 0 to 100.
    config->SetUint32(ZKWinKeys::kKey_CPUAppPercent, static_cast<uint32>(percent));
}

void GetTotalPhysicalMemoryKB(uint64& out) {
    uint64 kb = 0;
    // Zero stands for a failed query, whatever the source left in kb.
    out = Info()->GetTotalPhysicalMemoryKB(&kb) ? kb : 0;
}

// ---------------------------------------------------------------------------------------------
// Displays

cZKDisplayChoice CollectDisplayModes(ZKPlatform::cIDisplaySource* source, const cDisplayMode& userMode,
                                     bool useSecondary) {
    // Only gathers and chooses; config and the graphics error are left to ApplyDisplayChoice. The
    // early returns for a null source or an empty device list leave mHaveDevices as constructed.
    cZKDisplayChoice choice;
    if (source == nullptr) return choice;
    const std::vector<ZKPlatform::cDisplayDevice> devices = source->GetDevices();
    // A machine without displays has nothing to choose from and nothing to report.
    if (devices.empty()) return choice;
    choice.mHaveDevices = true;
    choice.mRemote = source->IsRemoteSession();

    cDisplayMode current;
    if (source->GetCurrentMode(&current)) {
        ZKLog(6, kLogDISP, "EnumDisplayCurrent [%.4d x %.4d x %.2d @ %.2d]", static_cast<int>(current.mWidth),
              static_cast<int>(current.mHeight), static_cast<int>(current.mBitsPerPixel),
              static_cast<int>(current.mFrequency));
    } else {
        // Drops anything a failed query may have partly filled in, so the frequency filter and the
        // shape comparison start from defaults.
        current = cDisplayMode();
        ZKLog(6, kLogDISP, "EnumDisplayCurrent failed! setting frequency to 0 (aka hardware default)");
    }
    for (size_t i = 0; i < devices.size(); ++i)
        ZKLog(6, kLogDISP, "EnumDisplayDevice %.4d : [%s]", static_cast<int>(i), devices[i].mDescription.c_str());

    bool userMatched = false;
    bool currentMatched = false;
    // Frequencies 0 and 1 both mean the hardware default, so they can't serve as a filter and
    // every rate is accepted. With a current mode at 60, only modes at 60 pass.
    const bool anyFrequency = current.mFrequency == 0 || current.mFrequency == 1;
    for (size_t i = 0; i < devices.size() && i < kMaxDevices; ++i) {
        const ZKPlatform::cDisplayDevice& device = devices[i];
        // Detached devices are never taken. Otherwise useSecondary selects either the primary or
        // the non-primary devices, never both.
        const bool taken = device.mAttached && (device.mPrimary ? !useSecondary : useSecondary);
        if (!taken) continue;
        ZKLog(6, kLogDISP, "EnumDisplay %.4d : [%s - %s] ", static_cast<int>(i), device.mDescription.c_str(),
              device.mName.c_str());
        choice.mDeviceChosen = true;
        choice.mDeviceName = device.mDescription;
        choice.mDeviceId = device.mName;
        choice.mDeviceIndex = static_cast<uint32>(i);
        // If several devices qualify, the later one replaces the name, id, index and mode list, so
        // the list always belongs to the device recorded beside it.
        choice.mModes.clear();
        const std::vector<cDisplayMode> modes = source->GetModes(device.mName);
        for (size_t m = 0; m < modes.size(); ++m) {
            const cDisplayMode& mode = modes[m];
            if (!(anyFrequency || mode.mFrequency == current.mFrequency)) continue;
            // Modes below 800 x 600 or 32 bits are dropped, so a requested size of 0 can never
            // match.
            if (mode.mBitsPerPixel < 32 || mode.mWidth < 800 || mode.mHeight < 600) continue;
            bool known = false;
            for (const cDisplayMode& kept : choice.mModes) known = known || kept == mode;
            // Skips repeats and caps the list at kMaxModes entries.
            if (known || choice.mModes.size() >= kMaxModes) continue;
            ZKLog(6, kLogDISP, "EnumDisplay %.4d : [%.4d x %.4d x %.2d @ %.2d]", static_cast<int>(m),
                  static_cast<int>(mode.mWidth), static_cast<int>(mode.mHeight), static_cast<int>(mode.mBitsPerPixel),
                  static_cast<int>(mode.mFrequency));
            // Frequency is left out of the comparison: a request for 1920 x 1080 x 32 @ 0 matches
            // a listed 1920 x 1080 x 32 @ 60.
            auto sameShape = [&mode](const cDisplayMode& other) {
                return mode.mWidth == other.mWidth && mode.mHeight == other.mHeight &&
                       mode.mBitsPerPixel == other.mBitsPerPixel;
            };
            userMatched = userMatched || sameShape(userMode);
            currentMatched = currentMatched || sameShape(current);
            choice.mModes.push_back(mode);
        }
        ZKLog(6, kLogDISP, "EnumDisplay completed");
    }
    // Devices exist but no mode passed; ApplyDisplayChoice tells this from a machine without
    // displays by mHaveDevices.
    if (choice.mModes.empty()) return choice;

    // Widest first; equal widths keep their order.
    for (bool swapped = true; swapped;) {
        // Passes repeat until one makes no swap. Widths 1280, 1920, 1600 become 1920, 1600, 1280
        // in the first pass, and the second ends the loop. The strict comparison is what keeps
        // equal widths in order and lets the loop finish.
        swapped = false;
        for (size_t i = 0; i + 1 < choice.mModes.size(); ++i) {
            if (choice.mModes[i + 1].mWidth > choice.mModes[i].mWidth) {
                std::swap(choice.mModes[i], choice.mModes[i + 1]);
                swapped = true;
            }
        }
    }
    // The user's mode wins over the current one, and the widest is the fallback. The first two are
    // copied as given, so the chosen frequency may differ from that of the listed mode that
    // matched.
    if (userMatched) {
        choice.mChoiceKind = cZKDisplayChoice::kUser;
        choice.mChosen = userMode;
    } else if (currentMatched) {
        choice.mChoiceKind = cZKDisplayChoice::kCurrent;
        choice.mChosen = current;
    } else {
        choice.mChoiceKind = cZKDisplayChoice::kBest;
        choice.mChosen = choice.mModes.front();
    }
    return choice;
}

// Publishes a choice to the config and returns true only if it holds at least one mode. A missing
// config doesn't change the result.
bool ApplyDisplayChoice(const cZKDisplayChoice& choice) {
    if (!choice.mHaveDevices) return false;
    cIFramework* framework = ZKProcessFramework();
    cIConfig* config = framework != nullptr ? framework->GetConfig() : nullptr;
    // Written before the mode check, so the device is on record even when none of its modes was
    // usable.
    if (config != nullptr && choice.mDeviceChosen) {
        config->SetString(ZKWinKeys::kKey_DisplayDeviceName, choice.mDeviceName.c_str());
        config->SetString(ZKWinKeys::kKey_DisplayDeviceId, choice.mDeviceId.c_str());
        config->SetUint32(ZKWinKeys::kKey_DisplayDeviceIndex, choice.mDeviceIndex);
    }
    if (choice.mModes.empty()) {
        // Error 2 marks a remote session and 1 a local one.
        if (framework != nullptr) framework->SetGraphicsError(choice.mRemote ? 2 : 1);
        return false;
    }
    if (config != nullptr) {
        uint32 written = 0;
        for (const cDisplayMode& mode : choice.mModes) {
            // Keys are numbered from 0: three modes fill vidresw0 to vidresw2 and set the count to
            // 3. Entries from a longer earlier list are not removed, so readers must stop at the
            // count.
            config->SetUint32(cAssetKey("vidresw%d", static_cast<int>(written)), mode.mWidth);
            config->SetUint32(cAssetKey("vidresh%d", static_cast<int>(written)), mode.mHeight);
            config->SetUint32(cAssetKey("vidresbpp%d", static_cast<int>(written)), mode.mBitsPerPixel);
            config->SetUint32(cAssetKey("vidresfreq%d", static_cast<int>(written)), mode.mFrequency);
            ++written;
        }
        config->SetUint32(ZKWinKeys::kKey_vidrescount, written);
        config->SetUint32(ZKWinKeys::kKey_screenWidth, choice.mChosen.mWidth);
        config->SetUint32(ZKWinKeys::kKey_screenHeight, choice.mChosen.mHeight);
        config->SetUint32(ZKWinKeys::kKey_screenBPP, choice.mChosen.mBitsPerPixel);
        config->SetUint32(ZKWinKeys::kKey_screenFreq, choice.mChosen.mFrequency);
    }
    const char* kind = choice.mChoiceKind == cZKDisplayChoice::kUser      ? "user"
                       : choice.mChoiceKind == cZKDisplayChoice::kCurrent ? "current"
                                                                          : "best";
    ZKLog(6, kLogDISP, "%s resolution = %d x %d x %d @ %d", kind, static_cast<int>(choice.mChosen.mWidth),
          static_cast<int>(choice.mChosen.mHeight), static_cast<int>(choice.mChosen.mBitsPerPixel),
          static_cast<int>(choice.mChosen.mFrequency));
    return true;
}

bool EnumDisplayFrom(ZKPlatform::cIDisplaySource* source) {
    cDisplayMode user;
    bool useSecondary = false;
    if (cIConfig* config = OsConfig()) {
        // Width, height and depth must all be present for the request to count; the frequency is
        // optional and falls back to 0.
        if (config->IsSwitchPresent(ZKWinKeys::kKey_screenWidth) &&
            config->IsSwitchPresent(ZKWinKeys::kKey_screenHeight) &&
            config->IsSwitchPresent(ZKWinKeys::kKey_screenBPP)) {
            user.mWidth = config->GetUint32(ZKWinKeys::kKey_screenWidth, 0);
            user.mHeight = config->GetUint32(ZKWinKeys::kKey_screenHeight, 0);
            user.mBitsPerPixel = config->GetUint32(ZKWinKeys::kKey_screenBPP, 0);
            user.mFrequency = config->GetUint32(ZKWinKeys::kKey_screenFreq, 0);
        }
        useSecondary = config->GetBool(ZKWinKeys::kKey_useSecondaryDisplay, false);
    }
    return ApplyDisplayChoice(CollectDisplayModes(source, user, useSecondary));
}

bool EnumDisplay() { return EnumDisplayFrom(ZKPlatform::DisplaySource()); }
