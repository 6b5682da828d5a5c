// The machine figures against /proc, and the pending-update flag file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zkplatform_system.h"

using namespace ZKPlatform;

namespace {

// Answers 0 when the file cannot be read or has no such line.
uint64 MemTotalFromProc() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MemTotal:", 0) == 0) {
            // The label is nine characters long; from "MemTotal:   16384 kB" the extraction skips
            // the spaces, reads 16384 and stops before the unit.
            std::istringstream fields(line.substr(9));
            uint64 kb = 0;
            fields >> kb;
            return kb;
        }
    }
    return 0;
}

}  // namespace

TEST(PlatformSystem, PhysicalMemoryIsProcMemTotal) {
    uint64 kb = 0;
    ASSERT_TRUE(SystemInfo()->GetTotalPhysicalMemoryKB(&kb));
    const uint64 proc = MemTotalFromProc();
    // Rules out the failure value, so that two zeros cannot pass as agreement.
    ASSERT_GT(proc, 0u);
    EXPECT_EQ(kb, proc);
}

TEST(PlatformSystem, ProcessorCountIsTheOnlineCount) {
    EXPECT_EQ(SystemInfo()->GetProcessorCount(), static_cast<uint32>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(PlatformSystem, CpuSamplesMoveForward) {
    cCpuSample a, b;
    ASSERT_TRUE(SystemInfo()->SampleCpu(&a));
    // Some work of our own, so the process's times can only grow.
    volatile uint64 sink = 0;
    // The volatile sink obliges the compiler to keep the loop, which would otherwise have no
    // visible effect.
    for (uint64 i = 0; i < 20000000ull; ++i) sink = sink + i;
    ASSERT_TRUE(SystemInfo()->SampleCpu(&b));
    EXPECT_GT(b.mNow, a.mNow);
    // Equality is allowed because processor times may advance in coarse steps, while the clock
    // reading above must strictly grow.
    EXPECT_GE(b.mKernel + b.mUser, a.mKernel + a.mUser);
    EXPECT_GT(b.mUser, 0u);
}

TEST(PlatformSystem, RebootFlagIsTheFilesPresence) {
    char folder[] = "/tmp/zkplatform-reboot-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string flag = std::string(folder) + "/reboot-required";
    // The folder is freshly made, so the flag file cannot exist yet.
    EXPECT_FALSE(IsRebootRequired(flag.c_str()));
    { std::ofstream(flag) << "*** System restart required ***\n"; }
    EXPECT_TRUE(IsRebootRequired(flag.c_str()));
    unlink(flag.c_str());
    rmdir(folder);
    // A null or empty path counts as no flag.
    EXPECT_FALSE(IsRebootRequired(nullptr));
    EXPECT_FALSE(IsRebootRequired(""));
}

TEST(PlatformSystem, TheMachineReportsNoDisplays) {
    cIDisplaySource* source = DisplaySource();
    cDisplayMode mode;
    // Having no display is reported as a failed query and empty lists.
    EXPECT_FALSE(source->GetCurrentMode(&mode));
    EXPECT_TRUE(source->GetDevices().empty());
    EXPECT_TRUE(source->GetModes("any").empty());
    EXPECT_FALSE(source->IsRemoteSession());
}
