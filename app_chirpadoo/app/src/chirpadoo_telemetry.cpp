// The telemetry report (shown by the admin pages, never sent) and the processor description.
#include "chirpadoo_telemetry.h"

#include <json/json.h>

#include <cinttypes>
#include <cstring>
#include <exception>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "chirpadoo_app.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zktime.h"
#include "zkwinos.h"

// Fills the fields from the processor's CPUID leaves. On other architectures the body is empty,
// and when leaf 0 cannot be read it returns early; the fields then keep their initial values.
cCPUInfo::cCPUInfo() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return;
    mAvailable = true;
    char vendor[13];
    // The twelve vendor characters come in the registers b, d, c, not in alphabetical order. They
    // carry no terminator, hence the thirteenth byte.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    vendor[12] = '\0';
    mVendor = vendor;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        mSignature = a;
        mFeatures = c;
    }
    const unsigned int highest = __get_cpuid_max(0x80000000u, nullptr);
    // The brand text needs the leaves 0x80000002 to 0x80000004, so the highest one must lie above
    // 0x80000003. Three leaves of four registers give 3 * 16 = 48 bytes, and the terminator makes
    // 49.
    if (highest > 0x80000003u) {
        char brand[49];
        for (unsigned int leaf = 0; leaf < 3; ++leaf) {
            __get_cpuid(0x80000002u + leaf, &a, &b, &c, &d);
            std::memcpy(brand + leaf * 16, &a, 4);
            std::memcpy(brand + leaf * 16 + 4, &b, 4);
            std::memcpy(brand + leaf * 16 + 8, &c, 4);
            std::memcpy(brand + leaf * 16 + 12, &d, 4);
        }
        brand[48] = '\0';
        mBrand = brand;
    }
    // The low byte of this register is, by the CPUID definition, the line size of the second-level
    // cache in bytes, not the size of the cache.
    if (highest >= 0x80000006u && __get_cpuid(0x80000006u, &a, &b, &c, &d) != 0) mCacheValue = c & 0xFFu;
#endif
}

// Both divisions cut off the remainder. 16777216 KiB becomes 16384 and then "16GB"; because the
// second divisor is 1000, a machine that reports only 16384000 KiB still shows "16GB".
cZKString FormatMemoryGB(uint64 kib) { return cZKString::Formatted("%" PRIu64 "GB", kib / 1024 / 1000); }

void cChirpadoo_App::LogCPUInfo() {
    const cCPUInfo cpu;
    ZKLog(6, kLogINIT, "CPUInfo: %s - %s (0x%X %X) %d", cpu.mBrand.GetString(), cpu.mVendor.GetString(),
          cpu.mSignature, cpu.mFeatures, static_cast<int>(cpu.mCacheValue));
}

// Adds the sections to report one after another, each when it is complete. An exception ends the
// work but is not passed on, so the caller may get a report that holds just the earlier sections.
void cChirpadoo_App::Telemetry(Json::Value& report) {
    cIConfig* fw = VQ()->Framework()->GetConfig();
    cIConfig* app = mAppConfig.Get();
    try {
        LogCPUInfo();
        // Leaves through the text handler below, which logs the reason; report is then still as
        // the caller gave it.
        if (fw == nullptr || app == nullptr) throw std::string("no settings");
        Json::Value ident(Json::objectValue);
        ident["app"] = fw->GetString(kKey_AppName).GetString();
        ident["ver"] = fw->GetString(cAssetKey("AppVersion")).GetString();
        ident["firstrun"] = app->GetString(cAssetKey("firstrun")).GetString();
        ident["install_id"] = app->GetString(cAssetKey("install_id")).GetString();
        report["ident"] = ident;

        Json::Value platform(Json::objectValue);
        // Timer ticks per second in millions: 3000000000 ticks give 3000.0.
        platform["cpu"] = static_cast<double>(cTimer::GetTicksPerSecond()) / 1000000.0;
        platform["vid"] = fw->GetString(cAssetKey("DisplayDeviceName")).GetString();
        platform["vidw"] = fw->GetUint32(cAssetKey("screenWidth"), 0);
        platform["vidh"] = fw->GetUint32(cAssetKey("screenHeight"), 0);
        UpdateCPUUsage();
        platform["cpuload"] = fw->GetUint32(cAssetKey("CPUAppPercent"), 0);
        // Preset, so that a query that leaves it alone shows as "0GB" rather than as a random
        // number.
        uint64 kib = 0;
        GetTotalPhysicalMemoryKB(kib);
        platform["mem"] = FormatMemoryGB(kib).GetString();
        report["platform"] = platform;

        Json::Value setup(Json::objectValue);
        setup["enabledAutoUpdate"] = app->GetBool(cAssetKey("enableAutoUpdate"), false);
        report["setup"] = setup;

        Json::Value stats(Json::objectValue);
        stats["uptime"] =
            ZKTime::FormatDurationSince(static_cast<int64>(fw->GetUint64(cAssetKey("AppUptime"), 0))).GetString();
        stats["launched"] = app->GetUint32(cAssetKey("launched"), 0);
        // The current run is counted as a crash until it ends; a count that is already 0 stays 0.
        const uint32 crashes = app->GetUint32(cAssetKey("crashes"), 0);
        stats["crashes"] = crashes > 0 ? crashes - 1 : 0u;
        report["stats"] = stats;

        Json::Value plugins(Json::arrayValue);
        for (auto& plugin : mPlugins) {
            if (plugin.Get() == nullptr) continue;
            Json::Value entry(Json::objectValue);
            entry["name"] = plugin->GetId().GetString();
            // The plugin gets the entry with its name already in it and may add its own members.
            plugin->GetStatus(entry);
            plugins.append(entry);
        }
        report["plugins"] = plugins;
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cChirpadoo_App::Telemetry - Json::Exception() %s", e.what());
    } catch (const std::string& text) {
        ZKLog(6, kLogNETW, "cChirpadoo_App::Telemetry - %s", text.c_str());
    } catch (const std::exception& e) {
        // Json::Exception derives from std::exception, so its handler has to stand before this
        // one. The two handlers above only log; an unexpected kind also raises an assertion.
        ZKDebugLog("cChirpadoo_App::Telemetry() %s", e.what());
        ZK_ASSERT_FAIL("false");
    } catch (...) {
        ZKDebugLog("cChirpadoo_App::Telemetry() unknown");
        ZK_ASSERT_FAIL("false");
    }
}
