// Queued event delivery through a real frame loop at the program's tick rate (120): three worker
// threads post at an offered rate, the event handler delivers on the main thread at its ticks.
// Reports delivered events per second and the latency from post to callback (p50, p99, worst).
//
//   event_bench [seconds per load (10)] [reference seconds (3)]
//
// load:      2000, 20000 and 100000 events a second offered for the given time, default tick budget;
// reference: 2000 a second with a tick budget of 0, that is five events a tick (the count rule).
// A run ends when everything posted was delivered, or 2 s after the posting stopped.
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

// Measures one load at a time: Run sets up a framework with a cBenchApp, executes it until the app
// asks to exit, and prints what the app collected. Worker threads create events stamped with their
// birth time and post them to the event handler, whose callback computes the latency. OnTick and
// OnPostTick take readings around each tick, and OnIdle decides when the run is over. Workers and
// loop share the handler and a few atomics; the results are plain fields, so only the loop's
// thread may touch them.
constexpr uint64 kTickRate = 120;
constexpr int kWorkers = 3;
constexpr uint32 kBenchEventId = 9001;

class cBenchEvent : public cZKEvent {
public:
    static constexpr uint32 kIID = kBenchEventId;
    // The clock is read when the event is built, so the latency covers the post itself as well as
    // the wait in the queue.
    cBenchEvent() : cZKEvent(kIID), mPostedNs(ZKTime::TicksNow()) {}
    const char* GetName() override { return "cBenchEvent"; }
    uint64 mPostedNs;
};


struct cResult {
    uint64 mPosted = 0;
    uint64 mDelivered = 0;
    uint64 mTicks = 0;
    uint64 mMaxPerTick = 0;
    // Sampled once a tick in OnTick, so a higher peak between two ticks is not seen.
    size_t mMaxBacklog = 0;
    uint64 mMaxTickGapNs = 0;
    double mSeconds = 0.0;  // first post to last delivery
    std::vector<uint64> mLatencyNs;
};

class cBenchApp : public cZKApplication {
public:
    cBenchApp(double rate, double seconds, uint32 budgetMs) : mRate(rate), mSeconds(seconds), mBudgetMs(budgetMs) {}

    bool AddServices() override {
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        return VQ()->Framework()->AddService(kSID_EventHandler, mHandler.Get(), true);
    }
    bool InitServices() override {
        mCallback = NewCallback<cBenchApp, cBenchEvent>(this, &cBenchApp::OnBench, {}, "cBenchApp::OnBench");
        // mCallback is kept because ShutdownServices has to hand the same callback to
        // RemoveHandler.
        mHandler->AddHandler(kBenchEventId, cIZKEvent::kPriorityDefault, mCallback);
        mHandler->SetTickBudgetMs(mBudgetMs);
        return true;
    }
    bool InitApplication() override {
        // Taken before the first worker starts, so no event can be delivered earlier than the
        // start that mSeconds is counted from.
        mStartNs = ZKTime::TicksNow();
        for (int w = 0; w < kWorkers; ++w) mWorkers.emplace_back([this] { Work(); });
        return true;
    }
    bool ShutdownApplication() override {
        // The flag comes before the joins so that workers still posting leave at their next check.
        // They must be joined before mHandler is let go, since Post uses it, and a std::thread
        // destroyed unjoined ends the process.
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
        // The first tick has no predecessor; without the test the gap would be the whole clock
        // value.
        if (mLastTickNs != 0) mResult.mMaxTickGapNs = std::max(mResult.mMaxTickGapNs, now - mLastTickNs);
        mLastTickNs = now;
        // OnPostTick subtracts this count from the new one: 40 before and 57 after are 17
        // deliveries in the tick.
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
        // Each worker counts its posts before it reports itself finished, so once this flag is set
        // mPosted no longer changes and can be compared with the deliveries.
        if (!mPostingDone.load()) return 0;
        // Zero stands for not yet noted. The grace period of 2 s runs from the first idle pass
        // that finds posting finished, and keeps lost events from holding the loop forever.
        if (mDoneNs == 0) mDoneNs = ZKTime::TicksNow();
        const bool late = ZKTime::TicksNow() - mDoneNs > 2000000000ull;
        if (mResult.mDelivered < mPosted.load() && !late) return 0;
        mResult.mPosted = mPosted.load();
        return AppExit::kAppExit;
    }

    uint32 OnBench(cBenchEvent* event) {
        const uint64 now = ZKTime::TicksNow();
        mResult.mLatencyNs.push_back(now - event->mPostedNs);
        ++mResult.mDelivered;
        // Overwritten at each delivery, so the last event leaves the final span and the wait in
        // OnIdle does not lower the reported rate.
        mResult.mSeconds = static_cast<double>(now - mStartNs) / 1e9;
        return 1;
    }

    cResult mResult;

private:
    bool Post() {
        tAutoRefCount<cBenchEvent> event(new ZK_NEW_TOP(kMemEvents, "cBenchEvent") cBenchEvent());
        // A refused event is not counted as posted, so OnIdle does not wait for it.
        if (!mHandler->PostEvent(event)) return false;
        ++mPosted;
        return true;
    }
    void Work() {
        // Posts in steps of 1 ms, each worker its share of the rate.
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::duration<double>(mSeconds);
        // At 20000 a second each worker owes 6.67 events per step. The first step posts 6 and
        // carries 0.67, the second owes 7.33 and posts 7, so the fractions are not lost.
        const double perMs = mRate / kWorkers / 1000.0;
        double owed = 0.0;
        auto next = start;
        while (!mStop && std::chrono::steady_clock::now() < until) {
            owed += perMs;
            for (; owed >= 1.0; owed -= 1.0) Post();
            // The next step is due 1 ms after the previous due time, not after now. A worker that
            // wakes late finds the time already past, does not sleep, and catches up.
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
        // The atomic increment gives each worker a different number, so exactly the last one to
        // finish sets the flag.
        if (++mFinished == kWorkers) mPostingDone = true;
    }

    double mRate;
    double mSeconds;
    uint32 mBudgetMs;
    uint64 mDoneNs = 0;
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

// Sorts the caller's vector in place and picks the nearest rank, turned from nanoseconds into
// milliseconds. With 1000 values and p 0.99 the index is 989.01 + 0.5, cut to 989; p 1.0 gives the
// largest value, and an empty vector gives 0.
double Percentile(std::vector<uint64>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
}

void Run(const char* name, double rate, double seconds, uint32 budgetMs) {
    VQ(cIZKCOM::kCreate);
    cIFramework* fw = VQ()->Framework();
    fw->SetTickRate(kTickRate);
    // This reference keeps the app, and with it mResult, alive after the framework has let go of
    // it.
    tAutoRefCount<cBenchApp> app(new ZK_NEW(kMemSystem, "cBenchApp") cBenchApp(rate, seconds, budgetMs));
    fw->SetApplication(app.Get());
    const int32 code = fw->Execute();
    fw->SetApplication(nullptr);
    cResult& r = app->mResult;
    // With no delivery mSeconds stays 0, and the rate is reported as 0 instead of being divided by
    // it.
    const double perSecond = r.mSeconds > 0.0 ? static_cast<double>(r.mDelivered) / r.mSeconds : 0.0;
    std::printf("%-9s offered %6.0f/s budget %u ms: posted %7" PRIu64 "  delivered %7" PRIu64
                " in %6.2f s = %8.1f/s  ticks %.1f/s (longest gap %.1f ms)  most/tick %" PRIu64
                "  most waiting %zu\n          latency ms: p50 %8.2f  p99 %8.2f  max %8.2f  (exit %d)\n",
                name, rate, budgetMs, r.mPosted, r.mDelivered, r.mSeconds, perSecond,
                r.mSeconds > 0.0 ? static_cast<double>(r.mTicks) / r.mSeconds : 0.0,
                static_cast<double>(r.mMaxTickGapNs) / 1e6, r.mMaxPerTick, r.mMaxBacklog,
                Percentile(r.mLatencyNs, 0.50), Percentile(r.mLatencyNs, 0.99), Percentile(r.mLatencyNs, 1.0),
                static_cast<int>(code));
    std::fflush(stdout);
    // Drops this function's hold on the app, and r with it, before the framework goes; nothing may
    // read r after this.
    app = nullptr;
    VQ(cIZKCOM::kDropFramework);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double reference = argc > 2 ? std::atof(argv[2]) : 3.0;
    std::printf("event handler at %" PRIu64 " ticks/s, %d posting threads\n", kTickRate, kWorkers);
    Run("reference", 2000, reference, 0);
    // The loads run one after another, each with its own framework and app, so no backlog is
    // carried from one into the next.
    for (double rate : {2000.0, 20000.0, 100000.0}) Run("load", rate, seconds, cZKEventHandler::kDefaultTickBudgetMs);
    return 0;
}
