#pragma once
// What the desktop helpers ask of the operating system: process CPU times, processor count,
// physical memory, the pending-update flag file, and the displays. Each sits behind a small
// interface so the logic above it can be tested with made-up figures.
#include <string>
#include <vector>

#include "zkplatform_types.h"

namespace ZKPlatform {

// One CPU sample, every value in 100-ns units.
struct cCpuSample {
    uint64 mNow = 0;     // a steady clock (only differences count)
    uint64 mKernel = 0;  // the process's system time
    uint64 mUser = 0;    // the process's user time
};

class cISystemInfo {
public:
    virtual ~cISystemInfo() {}
    // False (sample untouched) when the system refused a reading.
    virtual bool SampleCpu(cCpuSample* out) = 0;
    // Processors online; at least 1.
    virtual uint32 GetProcessorCount() = 0;
    // Total physical memory in KiB; false (out untouched) when unknown.
    virtual bool GetTotalPhysicalMemoryKB(uint64* out) = 0;
};

// The machine's own figures (clock_gettime, getrusage, sysconf, sysinfo).
cISystemInfo* SystemInfo();

// Where the package system leaves its "a restart is needed" mark.
constexpr const char* kRebootRequiredFile = "/var/run/reboot-required";
// True when `flagFile` exists (any kind of entry).
bool IsRebootRequired(const char* flagFile);

// One display mode: size, colour depth and refresh rate.
struct cDisplayMode {
    uint32 mWidth = 0;
    uint32 mHeight = 0;
    uint32 mBitsPerPixel = 0;
    uint32 mFrequency = 0;
    bool operator==(const cDisplayMode& o) const {
        return mWidth == o.mWidth && mHeight == o.mHeight && mBitsPerPixel == o.mBitsPerPixel &&
               mFrequency == o.mFrequency;
    }
};

struct cDisplayDevice {
    std::string mName;         // what the mode enumeration is asked with
    std::string mDescription;  // for people
    bool mAttached = false;    // part of the desktop
    bool mPrimary = false;
};

// Displays and their modes.
class cIDisplaySource {
public:
    virtual ~cIDisplaySource() {}
    // The mode the primary display shows now; false when it cannot be read.
    virtual bool GetCurrentMode(cDisplayMode* out) = 0;
    // The devices in enumeration order.
    virtual std::vector<cDisplayDevice> GetDevices() = 0;
    // The device's modes in enumeration order.
    virtual std::vector<cDisplayMode> GetModes(const std::string& deviceName) = 0;
    // A remote desktop session (its graphics error differs).
    virtual bool IsRemoteSession() = 0;
};

// The machine's displays. A server has none; a desktop session ($DISPLAY set) is not asked
// either, so it reports none too.
cIDisplaySource* DisplaySource();

}  // namespace ZKPlatform
