/*
 * Publishes the program's version in the config, claims numbered instance locks and compares
 * release version texts. InitVersionKey calls ReadVersionInfo, which asks GetVersionInfo for the
 * version and falls back on the date from ParseBuildDate. The two once-flags keep repeated calls
 * from redoing this until ResetVersionInfoOnce clears them. Instance names are two numbers printed
 * without a separator, so looking one up means trying each place where it could be divided.
 */
#include "zkversion.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "assetkey.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkplatform_instance.h"
#include "zkprocess.h"
#include "zkversion_build.h"

namespace {

// Once-flags: start-up runs these on the main thread only.
bool gInitVersionKeyDone = false;
bool gReadVersionInfoDone = false;

// Three letters a month, so a name's offset divided by three is its month counted from zero.
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// The date this module was compiled, which is the program's build date.
const cZKVersionInfo kCompiled = {
    true,
    {ZK_BUILD_VERSION_MAJOR, ZK_BUILD_VERSION_MINOR, ZK_BUILD_VERSION_PATCH, ZK_BUILD_VERSION_TWEAK},
    {ZK_BUILD_VERSION_MAJOR, ZK_BUILD_VERSION_MINOR, ZK_BUILD_VERSION_PATCH, ZK_BUILD_VERSION_TWEAK},
    ZK_BUILD_PRODUCT_NAME,
    __DATE__,
};

// Null when the singleton, its framework or the config is missing, so callers can run before
// start-up has finished or after teardown.
cIConfig* AppConfig() {
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr) return nullptr;
    cIFramework* framework = com->Framework();
    return framework != nullptr ? framework->GetConfig() : nullptr;
}

cZKString FourNumbers(const uint16 (&v)[4]) {
    return cZKString::Formatted("%d.%d.%d.%d", static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                static_cast<int>(v[3]));
}

// One "%d" text: an optional minus, then digits without a leading zero (but "0"), in int32
// range. Gives the number as the uint32 it was printed from.
bool ParsePrintedInt(const char* text, size_t length, uint32* out) {
    size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (negative) i = 1;
    // Ten digits are enough for any int32, and the limit keeps the int64 sum below from
    // overflowing before the range is checked.
    if (i >= length || length - i > 10) return false;
    if (text[i] == '0' && length - i > 1) return false;
    // "%d" never prints "-0", so accepting it would match a name that no instance could have.
    if (negative && text[i] == '0') return false;
    int64 v = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    // Negative numbers stand for the upper half of uint32: "-5" comes out as 4294967291.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<uint32>(static_cast<int32>(v));
    return true;
}

}  // namespace

const cZKVersionInfo& ZKCompiledVersion() { return kCompiled; }

void ResetVersionInfoOnce() {
    gInitVersionKeyDone = false;
    gReadVersionInfoDone = false;
}

void InitVersionKey(const cZKVersionInfo& info) {
    if (gInitVersionKeyDone) return;
    cIConfig* config = AppConfig();
    if (config == nullptr) return;
    // Set only once a config exists, so a call made too early does not use up the single run.
    gInitVersionKeyDone = true;
    ReadVersionInfo(info);
    cZKString friendly = cZKString::Formatted("v%s", config->GetString(kKey_AppVersion).GetString());
    friendly.Append("[d]");
    config->SetString(kKey_AppVersionFriendly, friendly);
}

void ReadVersionInfo(const cZKVersionInfo& info) {
    if (gReadVersionInfoDone) return;
    cIConfig* config = AppConfig();
    if (config == nullptr) return;
    gReadVersionInfoDone = true;

    // A copy: the entry's text must not be read while the lookup below adds entries.
    const char* exeText = config->GetSint8(kKey_ExeFilename);
    const cZKString exe = exeText != nullptr ? cZKString(exeText) : cZKString();
    // Without an executable name the result is empty, and the build date then serves as the
    // version. GetVersionInfo also stores the four version numbers in the config when it succeeds.
    cZKString version = GetVersionInfo(exeText != nullptr ? exe.GetString() : nullptr, "FILEVERSION", info);

    // Eight digits and the terminating zero.
    char build[9] = {};
    const char* buildNumber = ParseBuildDate(build, sizeof build, info.mBuildDate);
    config->SetString(kKey_AppBuildNumber, buildNumber);
    if (version.Length() == 0) version = buildNumber != nullptr ? buildNumber : "";
    config->SetString(kKey_AppVersion, version);
}

// The file name is only tested for being present and the file is never opened, since the answers
// come from info. Names are compared without regard to case, and an unknown one gives an empty
// string.
cZKString GetVersionInfo(const char* fileName, const char* name, const cZKVersionInfo& info) {
    cZKString result;
    // The record describes the program itself; without a file to ask for there is no record.
    if (fileName == nullptr || fileName[0] == '\0' || name == nullptr || !info.mHasVersion) return result;

    const bool file = strcasecmp(name, "FILEVERSION") == 0;
    if (file || strcasecmp(name, "PRODUCTVERSION") == 0) {
        const uint16(&v)[4] = file ? info.mFileVersion : info.mProductVersion;
        result = FourNumbers(v);
        // Asking for a version also stores its parts, so the four keys hold whichever of the two
        // versions was asked for last. Without a config the text is still returned.
        if (cIConfig* config = AppConfig()) {
            config->SetUint32(kKey_versionMajor, v[0]);
            config->SetUint32(kKey_versionMinor, v[1]);
            config->SetUint32(kKey_versionPatch, v[2]);
            config->SetUint32(kKey_versionBuild, v[3]);
        }
        return result;
    }
    // The string table of the record.
    if (strcasecmp(name, "FileVersion") == 0) return FourNumbers(info.mFileVersion);
    if (strcasecmp(name, "ProductVersion") == 0) return FourNumbers(info.mProductVersion);
    if (strcasecmp(name, "ProductName") == 0 && info.mProductName != nullptr) result = info.mProductName;
    return result;
}

// Expects the form of __DATE__, 11 characters with the day padded by a space: "Mar  7 2025"
// becomes "20250307". Null is returned for a null argument, a buffer under 9 bytes, a text of
// another length or an unknown month, and out is then left unwritten.
char* ParseBuildDate(char* out, uint16 size, const char* dateText) {
    if (out == nullptr || size < 9 || dateText == nullptr || std::strlen(dateText) != 11) return nullptr;
    char month[4] = {dateText[0], dateText[1], dateText[2], '\0'};
    const char* found = std::strstr(kMonths, month);
    if (found == nullptr) return nullptr;
    const size_t at = static_cast<size_t>(found - kMonths);
    // A match that straddles two names is no month: "anF" is found at offset 1.
    if (at % 3 != 0) return nullptr;
    const int monthNumber = static_cast<int>(at / 3) + 1;

    std::memcpy(out, dateText + 7, 4);
    out[4] = static_cast<char>('0' + monthNumber / 10);
    out[5] = static_cast<char>('0' + monthNumber % 10);
    out[6] = dateText[4] == ' ' ? '0' : dateText[4];
    out[7] = dateText[5];
    out[8] = '\0';
    return out;
}

// Tries instance numbers upwards until one is not busy. If 0 and 1 are taken, a start at 0 returns
// 2, with name ending in "2" and anotherRunning true. A lock that fails for another reason ends
// the search too: the number is returned and the failure logged, but no lock is held.
uint32 CreateInstanceSemaphore(cZKString& name, uint32 appId, uint32 instance, bool* anotherRunning) {
    bool first = true;
    for (;;) {
        name.Format("%d%d", static_cast<int32>(appId), static_cast<int32>(instance));
        int err = 0;
        const ZKPlatform::eInstanceLock r = ZKPlatform::TakeInstanceLock(appId, instance, &err);
        // Only the first attempt answers whether another instance runs, since the last one is
        // never busy and would overwrite it with false.
        if (first && anotherRunning != nullptr) *anotherRunning = r == ZKPlatform::kInstanceLockBusy;
        first = false;
        if (r == ZKPlatform::kInstanceLockBusy) {
            ++instance;
            continue;
        }
        if (r == ZKPlatform::kInstanceLockFailed)
            ZKLog(3, kLogMAIN, "CreateInstanceSemaphore(%s) - no instance lock: %s", name.GetString(),
                  std::strerror(err));
        return instance;
    }
}

bool InstanceSemaphoreExists(const cZKString& name) {
    const char* text = name.GetString();
    const size_t length = name.Length();
    // Two "%d" numbers are at most 22 characters.
    if (length < 2 || length > 22) return false;
    // "123" may be 1 and 23 or 12 and 3, so both are tried and one held lock is enough. The ban on
    // leading zeros rules some divisions out: "100" can only be 10 and 0.
    for (size_t split = 1; split < length; ++split) {
        uint32 appId = 0;
        uint32 instance = 0;
        if (!ParsePrintedInt(text, split, &appId) || !ParsePrintedInt(text + split, length - split, &instance))
            continue;
        if (ZKPlatform::IsInstanceLockHeld(appId, instance)) return true;
    }
    return false;
}

namespace {

// The groups of a release version text; false when it is none.
bool ParseReleaseVersion(const char* text, uint32 (&groups)[4]) {
    for (uint32& g : groups) g = 0;
    if (text == nullptr || *text == '\0') return false;
    int group = 0;
    int digits = 0;
    for (const char* p = text;; ++p) {
        if (*p >= '0' && *p <= '9') {
            // Five digits limit a group to 99999, well within uint32.
            if (++digits > 5) return false;
            groups[group] = groups[group] * 10 + static_cast<uint32>(*p - '0');
        } else if (*p == '.' || *p == '\0') {
            // Checked before the end of the text is accepted, so "1." is refused as well as
            // "1..2".
            if (digits == 0) return false;
            if (*p == '\0') return true;
            if (++group > 3) return false;
            digits = 0;
        } else {
            return false;
        }
    }
}

}  // namespace

bool IsReleaseVersionText(const char* text) {
    uint32 groups[4];
    return ParseReleaseVersion(text, groups);
}

// Groups are compared as numbers, so "1.10" is newer than "1.9" and gives 1. A text that is no
// version ranks below every valid one, and two such texts count as equal.
int CompareReleaseVersions(const char* a, const char* b) {
    uint32 ga[4], gb[4];
    const bool va = ParseReleaseVersion(a, ga);
    const bool vb = ParseReleaseVersion(b, gb);
    if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
    for (int i = 0; i < 4; ++i)
        if (ga[i] != gb[i]) return ga[i] < gb[i] ? -1 : 1;
    return 0;
}
