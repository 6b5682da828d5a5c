// Queued event delivery through a real frame loop at the program's tick rate (120): three worker
// threads post, the event handler delivers on the main thread at its ticks. Reports delivered
// events per second and the latency from post to callback (median, 99th percentile, worst).
//
//   event_bench [steady seconds (3)] [burst size per worker (500)] [flood seconds (2)]
//
// steady: each worker posts 50 events a second (150/s in all, a busy chat);
// burst:  each worker posts its burst at once (a raid or a chat flood);
// flood:  each worker posts as fast as it can, keeping at most 10000 events waiting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tcallback.h"
#include "zkapplication.h"
#include "zkcom_api.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zktime.h"

namespace {

constexpr uint64 kTickRate = 120;
constexpr int kWorkers = 3;
constexpr uint32 kBenchEventId = 9001;
constexpr size_t kFloodBacklog = 10000;

class cBenchEvent : public cZKEvent {
public:
    static constexpr uint32 kIID = kBenchEventId;
    cBenchEvent() : cZKEvent(kIID), mPostedNs(ZKTime::TicksNow()) {}
    const char* GetName() override { return "cBenchEvent"; }
    uint64 mPostedNs;
};

enum eMode { kSteady, kBurst, kFlood };

struct cResult {
    uint64 mPosted = 0;
    uint64 mDelivered = 0;
    uint64 mTicks = 0;
    uint64 mMaxPerTick = 0;
    size_t mMaxBacklog = 0;
    uint64 mMaxTickGapNs = 0;
    double mSeconds = 0.0;  // first post to last delivery
    std::vector<uint64> mLatencyNs;
};

class cBenchApp : public cZKApplication {
public:
    cBenchApp(eMode mode, double seconds, int burst) : mMode(mode), mSeconds(seconds), mBurst(burst) {}

    bool AddServices() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        return VQ()->Framework()->AddService(kSID_EventHandler, mHandler.Get(), true);
    }
    bool InitServices() override {
        mCallback = NewCallback<cBenchApp, cBenchEvent>(this, &cBenchApp::OnBench, {}, "cBenchApp::OnBench");
        mHandler->AddHandler(kBenchEventId, cIZKEvent::kPriorityDefault, mCallback);
        return true;
    }
    bool InitApplication() override {
        mStartNs = ZKTime::TicksNow();
        for (int w = 0; w < kWorkers; ++w) mWorkers.emplace_back([this] { Work(); });
        return true;
    }
    bool ShutdownApplication() override {
        mStop = true;
        for (std::thread& t : mWorkers) t.join();
        return true;
    }
    bool ShutdownServices() override {
        mHandler->RemoveHandler(kBenchEventId, mCallback);
        mCallback = nullptr;
        return true;
    }
    int32 OnTick(uint32, float&) override {
        const uint64 now = ZKTime::TicksNow();
        if (mLastTickNs != 0) mResult.mMaxTickGapNs = std::max(mResult.mMaxTickGapNs, now - mLastTickNs);
        mLastTickNs = now;
        mBefore = mResult.mDelivered;
        mResult.mMaxBacklog = std::max(mResult.mMaxBacklog, mHandler->GetQueueLength());
        return 0;
    }
    int32 OnPostTick(uint32, float&) override {
        ++mResult.mTicks;
        mResult.mMaxPerTick = std::max(mResult.mMaxPerTick, mResult.mDelivered - mBefore);
        return 0;
    }
    int32 OnIdle(uint32, float&) override {
        if (!mPostingDone.load() || mResult.mDelivered < mPosted.load()) return 0;
        mResult.mPosted = mPosted.load();
        return AppExit::kAppExit;
    }

    uint32 OnBench(cBenchEvent* event) {
        const uint64 now = ZKTime::TicksNow();
        mResult.mLatencyNs.push_back(now - event->mPostedNs);
        ++mResult.mDelivered;
        mResult.mSeconds = static_cast<double>(now - mStartNs) / 1e9;
        return 1;
    }

    cResult mResult;

private:
    bool Post() {
        tAutoRefCount<cBenchEvent> event(new ZK_NEW_TOP(kMemEvents, "cBenchEvent") cBenchEvent());
        if (!mHandler->PostEvent(event)) return false;
        ++mPosted;
        return true;
    }
    void Work() {
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::duration<double>(mSeconds);
        if (mMode == kBurst) {
            for (int i = 0; i < mBurst; ++i) Post();
        } else if (mMode == kSteady) {
            const auto gap = std::chrono::milliseconds(20);  // 50 a second
            auto next = start;
            while (!mStop && std::chrono::steady_clock::now() < until) {
                Post();
                next += gap;
                std::this_thread::sleep_until(next);
            }
        } else {
            while (!mStop && std::chrono::steady_clock::now() < until) {
                if (mHandler->GetQueueLength() >= kFloodBacklog) {
                    std::this_thread::yield();
                    continue;
                }
                Post();
            }
        }
        if (++mFinished == kWorkers) mPostingDone = true;
    }

    eMode mMode;
    double mSeconds;
    int mBurst;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<CallbackBase> mCallback;
    std::vector<std::thread> mWorkers;
    std::atomic<bool> mStop{false};
    std::atomic<int> mFinished{0};
    std::atomic<bool> mPostingDone{false};
    std::atomic<uint64> mPosted{0};
    uint64 mStartNs = 0;
    uint64 mBefore = 0;
    uint64 mLastTickNs = 0;
};

double Percentile(std::vector<uint64>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

void Run(const char* name, eMode mode, double seconds, int burst) {
    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    fw->SetTickRate(kTickRate);
    tAutoRefCount<cBenchApp> app(new ZK_NEW(kMemSystem, "cBenchApp") cBenchApp(mode, seconds, burst));
    fw->SetApplication(app.Get());
    const int32 code = fw->Execute();
    fw->SetApplication(nullptr);
    cResult& r = app->mResult;
    const double perSecond = r.mSeconds > 0.0 ? static_cast<double>(r.mDelivered) / r.mSeconds : 0.0;
    std::printf("%-7s posted %7" PRIu64 "  delivered %7" PRIu64 " in %6.2f s = %7.1f/s  ticks %6" PRIu64
                " (%.1f/s, longest gap %.1f ms)  most/tick %" PRIu64
                "  most waiting %zu\n        latency ms: p50 %8.1f  p99 %8.1f  max %8.1f  (exit %d)\n",
                name, r.mPosted, r.mDelivered, r.mSeconds, perSecond, r.mTicks,
                r.mSeconds > 0.0 ? static_cast<double>(r.mTicks) / r.mSeconds : 0.0,
                static_cast<double>(r.mMaxTickGapNs) / 1e6, r.mMaxPerTick, r.mMaxBacklog,
                Percentile(r.mLatencyNs, 0.50), Percentile(r.mLatencyNs, 0.99), Percentile(r.mLatencyNs, 1.0),
                static_cast<int>(code));
    app = nullptr;
    VQ(cIZKCOM::kDropFramework);
}

}  // namespace

int main(int argc, char** argv) {
    const double steady = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int burst = argc > 2 ? std::atoi(argv[2]) : 500;
    const double flood = argc > 3 ? std::atof(argv[3]) : 2.0;
    std::printf("event handler at %" PRIu64 " ticks/s, %u events per tick at most, %d posting threads\n", kTickRate,
                cZKEventHandler::kMaxEventsPerTick, kWorkers);
    Run("steady", kSteady, steady, 0);
    Run("burst", kBurst, 0.0, burst);
    Run("flood", kFlood, flood, 0);
    return 0;
}
