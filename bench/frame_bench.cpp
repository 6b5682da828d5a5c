// The frame loop's cost: CPU used by an idle loop at the program's tick rate (it should sleep
// between ticks), and how many frames per second the loop turns when every frame ticks.
//
//   frame_bench [idle seconds (10)] [busy seconds (2)]

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zkapplication.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zkservice.h"
#include "zktest_proc.h"

namespace {

// Ends the loop once the framework clock passes the run's length.
class cBenchApp : public cZKApplication {
public:
    explicit cBenchApp(uint64 ms) : mMs(ms) {}
    int32 OnTick(uint32, float&) override {
        ++mTicks;
        return 0;
    }
    int32 OnIdle(uint32, float&) override {
        // Counted in the idle pass, apart from the ticks, so that a run can show how many frames
        // turned without one.
        ++mFrames;
        // The limit is compared with the framework's clock itself, not with a start time taken
        // here. A run therefore needs a fresh framework, which RunLoop gets by dropping the old
        // one.
        return GetFrameworkTime(kTimeMilliseconds) >= mMs ? AppExit::kAppExit : 0;
    }
    uint64 mMs;
    uint64 mTicks = 0;
    uint64 mFrames = 0;
};

// A service in all three passes that does nothing: the loop's own walking cost.
class cPassService : public tUnknown<cIZKService> {
public:
    cPassService(uint32 sid, uint32 tickPriority) : mSid(sid), mTickPriority(tickPriority) {}
    bool Init() override {
        cIFramework* fw = VQ()->Framework();
        // Stops at the first pass that refuses the registration and reports the failure through
        // Init's result.
        return fw->RegisterOnTick(mSid) && fw->RegisterOnPostTick(mSid) && fw->RegisterOnIdle(mSid);
    }
    bool PostInit() override { return true; }
    bool Shutdown() override { return true; }
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return mSid; }
    uint32 GetTickPriority() override { return mTickPriority; }
    const char* GetName() override { return "pass"; }
    void SetRegistered(bool) override {}
    bool IsRegistered() override { return true; }

private:
    uint32 mSid;
    uint32 mTickPriority;
};

class cServicesApp : public cBenchApp {
public:
    cServicesApp(uint64 ms, uint32 services) : cBenchApp(ms), mServices(services) {}
    bool AddServices() override {
        // Ten services get the ids 1000 to 1009 and the tick priorities 0 to 9, so no two share
        // either. With a count of 0 nothing is added, and the run shows the bare loop with the
        // same app class.
        for (uint32 i = 0; i < mServices; ++i) {
            cIZKService* s = new ZK_NEW(kMemSystem, "cPassService") cPassService(1000 + i, i);
            VQ()->Framework()->AddService(1000 + i, s, true);
        }
        return true;
    }
    uint32 mServices;
};

struct cResult {
    double mWall;
    double mCpu;
    uint64 mFrames;
    uint64 mTicks;
};

cResult RunLoop(uint64 rate, uint64 ms, uint32 services) {
    VQ(cIZKCOM::kDropFramework);
    cIFramework* fw = VQ()->Framework();
    cServicesApp* app = new ZK_NEW(kMemSystem, "cServicesApp") cServicesApp(ms, services);
    // Own reference, so the counters can still be read after Execute; it is given back only when
    // they have been copied into the result.
    app->AddRef();
    fw->SetApplication(app);
    fw->SetTickRate(rate);
    // The CPU reading encloses the wall reading on both sides, and setup stays outside both.
    const double cpu0 = zktest::ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    const int32 code = fw->Execute();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = zktest::ProcessCpuSeconds() - cpu0;
    // A failed run is only reported here. Its numbers are still returned and printed, so look at
    // the error output before trusting a line.
    if (code != 0) std::fprintf(stderr, "Execute returned %d (%s)\n", code, GetAppExitCodeName(code));
    cResult r{wall, cpu, app->mFrames, app->mTicks};
    app->Release();
    return r;
}

// The time per frame comes from CPU time, not wall time, so sleeping does not count: 0.5 s of CPU
// over 1000000 frames is 500 ns. A run without frames prints 0.
void Print(const char* what, const cResult& r) {
    std::printf(
        "%-44s wall %6.2f s  cpu %7.3f s (%5.2f%% of one core)  frames/s %10.0f  ticks/s %7.1f  "
        "%6.0f ns/frame\n",
        what, r.mWall, r.mCpu, 100.0 * r.mCpu / r.mWall, static_cast<double>(r.mFrames) / r.mWall,
        static_cast<double>(r.mTicks) / r.mWall, r.mFrames ? r.mCpu * 1e9 / static_cast<double>(r.mFrames) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64 idleMs = 1000ull * static_cast<uint64>(argc > 1 ? std::atoi(argv[1]) : 10);
    const uint64 busyMs = 1000ull * static_cast<uint64>(argc > 2 ? std::atoi(argv[2]) : 2);
    VQ(cIZKCOM::kCreate);

    Print("idle, 120 Hz, no services", RunLoop(120, idleMs, 0));
    Print("idle, 120 Hz, 10 services in every pass", RunLoop(120, idleMs, 10));
    // Runs for the busy time, not the idle time, so the second argument sets the length of this
    // line too.
    Print("idle, tick rate 0", RunLoop(0, busyMs, 0));
    Print("busy (tick every frame), no services", RunLoop(cTickTimer::kTickEveryFrame, busyMs, 0));
    Print("busy (tick every frame), 10 services", RunLoop(cTickTimer::kTickEveryFrame, busyMs, 10));

    VQ(cIZKCOM::kDropFramework);
    return 0;
}
