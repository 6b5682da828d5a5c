/*
 * Answers questions about the machine: CPU time used, processors, memory, a pending reboot and
 * displays. Callers reach the first three through SystemInfo and the displays through
 * DisplaySource, each handing out one shared object; the display source reports that there are
 * none.
 */
#include "zkplatform_system.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

namespace ZKPlatform {

namespace {

// One second is 10,000,000 units: 2 s and 500,000 us give 25,000,000.
uint64 To100ns(const struct timeval& tv) {
    return static_cast<uint64>(tv.tv_sec) * 10000000ull + static_cast<uint64>(tv.tv_usec) * 10ull;
}

class cLinuxSystemInfo : public cISystemInfo {
public:
    // The values are running totals, so load comes from the difference of two samples. CPU time
    // adds up over all threads and can grow faster than mNow. On failure the sample is left
    // unwritten.
    bool SampleCpu(cCpuSample* out) override {
        struct timespec ts;
        struct rusage usage;
        // A steady clock: a change of the wall clock must not show up as load.
        if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || getrusage(RUSAGE_SELF, &usage) != 0) return false;
        out->mNow = static_cast<uint64>(ts.tv_sec) * 10000000ull + static_cast<uint64>(ts.tv_nsec) / 100ull;
        out->mKernel = To100ns(usage.ru_stime);
        out->mUser = To100ns(usage.ru_utime);
        return true;
    }
    uint32 GetProcessorCount() override {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // Falls back to 1, so the result can serve as a divisor.
        return n > 0 ? static_cast<uint32>(n) : 1u;
    }
    bool GetTotalPhysicalMemoryKB(uint64* out) override {
        struct sysinfo info;
        if (sysinfo(&info) != 0) return false;
        // totalram counts blocks of mem_unit bytes: 1,048,576 blocks of 4096 give 4,194,304 KB. A
        // unit of 0 is taken as single bytes.
        const uint64 unit = info.mem_unit != 0 ? info.mem_unit : 1;
        *out = (static_cast<uint64>(info.totalram) * unit) >> 10;
        return true;
    }
};

class cNoDisplays : public cIDisplaySource {
public:
    bool GetCurrentMode(cDisplayMode*) override { return false; }
    std::vector<cDisplayDevice> GetDevices() override { return {}; }
    std::vector<cDisplayMode> GetModes(const std::string&) override { return {}; }
    bool IsRemoteSession() override { return false; }
};

}  // namespace

// The object is static and stays owned here; callers must not delete it.
cISystemInfo* SystemInfo() {
    static cLinuxSystemInfo sInfo;
    return &sInfo;
}

bool IsRebootRequired(const char* flagFile) {
    struct stat st;
    // Only existence counts, not content; lstat accepts even a link whose target is gone. A null
    // or empty path gives false.
    return flagFile != nullptr && *flagFile != '\0' && lstat(flagFile, &st) == 0;
}

cIDisplaySource* DisplaySource() {
    static cNoDisplays sNone;
    return &sNone;
}

}  // namespace ZKPlatform
