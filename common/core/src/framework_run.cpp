// The framework's start-up stages, frame loop and shutdown phases, and service mode.
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "zkapplication.h"
#include "zkassert.h"
#include "zkfactory.h"
#include "zkframework.h"
#include "zklibrary.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkplatform_process.h"
#include "zkprofileman.h"
#include "zkthread.h"
#include "zktime.h"

namespace {

// Which frame pass RunPass walks.
enum ePass { kPassTick, kPassPostTick, kPassIdle };

// Stages of Init, in order; the unwinding starts from the one that failed.
enum eStage {
    kStageInitPreFramework,
    kStageAddLibraries,
    kStageAddFactories,
    kStageAddServices,
    kStageNoApplication,
    kStageInitApplication,
};

constexpr int32 kServiceStopPending = 3;

const char* NameOf(cIZKService* service) {
    const char* name = service->GetName();
    return name != nullptr ? name : "";
}

}  // namespace

// A stage or shutdown hook of the application that throws counts as failed.
#define ZK_GUARDED_CALL(result, call, what)                                              \
    do {                                                                                 \
        try {                                                                            \
            result = (call);                                                             \
        } catch (...) {                                                                  \
            if (GetLogger() != nullptr) Log(6, kLogINIT, "%s - Exception caught", what); \
            ZK_ASSERT_MSG(false, what " - Exception caught!");                           \
            result = false;                                                              \
        }                                                                                \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Start-up

bool cFramework::Init() {
    // A stop left over from an earlier run in this process concerns that run only; in a program
    // that caught its stop signals from its first line, a stop before the loop is this run's
    // (a Ctrl+C during the hand-over that started it).
    if (!ZKPlatform::StopSignalsCaughtFirst()) ZKPlatform::ClearStopRequest();
    ZKPlatform::InstallStopSignals();
    if (mServiceMode == 1) {
        // The service manager's side: without its notify socket the service cannot report.
        mNotifier.reset(new ZKPlatform::cServiceNotifier());
        if (!mNotifier->Open()) {
            mNotifier.reset();
            ZKPlatform::RestoreStopSignals();
            ZKLog(3, kLogMAIN, "service %s: NOTIFY_SOCKET is not set, cannot run as a service", mServiceName);
            return false;
        }
    }
    SetMainThreadId(ZKThread::GetCurrentThreadId());
    mTickNumber = 0;
    mFrameNumber = 0;
    mServiceState = kServiceStartPending;
    mServiceExitCode = 0;

    mTickTimer.SetTickRate(mTickRate);
    uint64 elapsed = mTickTimer.GetElapsed(kTimeNanoseconds);
    mClockStart.store(ZKTime::TicksNow() - elapsed, std::memory_order_release);
    mNextTickMs = 0;
    mNextTickNs = 0;
    mProfileRoot = nullptr;

    int failed = -1;
    tAutoRefCount<cIApplication> app;
    if (!InitPreFramework()) {
        failed = kStageInitPreFramework;
    } else if (!AddLibraries()) {
        failed = kStageAddLibraries;
    } else if (!AddFactories()) {
        failed = kStageAddFactories;
    } else if (!AddServices()) {
        failed = kStageAddServices;
    } else if ((app = mApplication.Get()).Get() == nullptr) {
        failed = kStageNoApplication;
    } else {
        bool ok = false;
        ZK_GUARDED_CALL(ok, app->InitApplication(), "InitApplication");
        if (!ok) failed = kStageInitApplication;
    }
    app.Release();
    if (failed < 0) return true;
    UnwindInit(failed);
    return false;
}

void cFramework::UnwindInit(int failedStage) {
    if (mServiceMode == 1) ReportServiceStatus(kServiceStopPending, 0);
    bool ignored = true;
    switch (failedStage) {
        case kStageInitApplication: {
            tAutoRefCount<cIApplication> app(mApplication.Get());
            if (app.Get() != nullptr) ZK_GUARDED_CALL(ignored, app->ShutdownApplication(), "ShutdownApplication");
        }
            [[fallthrough]];
        case kStageNoApplication:
        case kStageAddServices:
            ShutdownServices();
            [[fallthrough]];
        case kStageAddFactories:
            ShutdownFactories();
            [[fallthrough]];
        case kStageAddLibraries:
            ShutdownLibraries();
            [[fallthrough]];
        default:
            ShutdownPostFramework();
    }
    (void)ignored;
    if (mServiceMode == 1) ReportServiceStatus(kServiceStopped, AppExit::kInitError);
    ZKPlatform::RestoreStopSignals();
}

bool cFramework::InitPreFramework() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->InitPreFramework(), "InitPreFramework");
    return ok;
}

bool cFramework::AddLibraries() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->AddLibraries(), "AddLibraries");
    return ok;
}

bool cFramework::AddFactories() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->AddFactories(), "AddFactories");
    if (!ok) return false;
    std::vector<tAutoRefCount<cIFactory>> factories;
    {
        std::lock_guard<std::mutex> lock(mLock);
        factories = mFactories;
    }
    bool ignored = true;
    for (const tAutoRefCount<cIFactory>& factory : factories) ZK_GUARDED_CALL(ignored, factory->PostInit(), "PostInit");
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ignored, app->OnFactoriesAdded(), "OnFactoriesAdded");
    (void)ignored;
    return true;
}

bool cFramework::AddServices() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    const bool logging = GetLogger() != nullptr;
    bool ok = true;
    if (app.Get() != nullptr) {
        if (logging) Log(6, kLogINIT, "Add Services");
        ZK_GUARDED_CALL(ok, app->AddServices(), "AddServices");
    }
    if (!ok) return false;

    std::multimap<uint32, tAutoRefCount<cIZKService>> list = BuildPriorityList();
    try {
        for (auto& entry : list) {
            cIZKService* service = entry.second.Get();
            if (logging) Log(6, kLogINIT, "InitSrv: %s", NameOf(service));
            if (!service->Init()) throw cZKString::Formatted("InitSrv failed : %s", NameOf(service));
        }
    } catch (const cZKString& text) {
        if (logging) Log(6, kLogINIT, "%s", text.GetString());
        // A service that declines to start has said why (a file, a port in use); the report is
        // for the log.
        ZK_ASSERT_INPUT_FAIL(text.GetString());
        ok = false;
    } catch (const std::system_error& error) {
        if (logging) Log(6, kLogINIT, "InitSrv - system error %s", error.what());
        ZK_ASSERT_MSG(false, error.what());
        ok = false;
    } catch (...) {
        if (logging) Log(6, kLogINIT, "InitSrv - Exception caught");
        ZK_ASSERT_FAIL("InitSrv - Exception caught!");
        ok = false;
    }
    if (ok && app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->InitServices(), "InitServices");
    if (!ok) return false;

    for (auto& entry : list) {
        cIZKService* service = entry.second.Get();
        if (logging) Log(6, kLogINIT, "Post InitSrv: %s", NameOf(service));
        try {
            if (!service->PostInit()) {
                if (logging) Log(6, kLogINIT, "Post InitSrv Failed: %s", NameOf(service));
                ZK_ASSERT_FAIL("service PostInit failed!");
                ok = false;
                break;
            }
        } catch (...) {
            if (logging) Log(6, kLogINIT, "Post InitSrv - Exception caught");
            ZK_ASSERT_FAIL("Post InitSrv - Exception caught!");
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The loop

ZK_FRAME_PATH int32 cFramework::Execute() {
    if (!Init()) return AppExit::kInitError;
    if (mServiceMode == 1) ReportServiceStatus(kServiceRunning, 0);

    int32 result = 0;
    while (result == 0) {
        try {
            result = cFramework::Run();  // no subclass replaces it: no look into the table
        } catch (...) {
            // Shut down cleanly all the same, so services keep what they must write.
            if (GetLogger() != nullptr) Log(6, kLogMAIN, "Run - Exception caught");
            ZK_ASSERT_FAIL("Run - Exception caught!");
            result = AppExit::kExceptionError;
        }
        int32 request = mExitRequest.load(std::memory_order_acquire);
        if (request == AppExit::kServiceEvent) {
            ReportServiceStatus(mServiceState, result);
            if (mServiceState == kServiceRunning) {
                // Only this request is consumed: a stop that came meanwhile stays.
                mExitRequest.compare_exchange_strong(request, 0, std::memory_order_acq_rel);
            } else {
                result = AppExit::kAppExit;
            }
        } else if (request != 0) {
            result = request;
        }
        // From the stamp that closed the frame: no second clock read.
        if (result == 0) WaitForNextFrameFrom(mFrameEndTicks);
    }
    if (result == AppExit::kAppExit) result = AppExit::kOk;

    bool ok = Shutdown();
    if (!ok && result == AppExit::kOk) return AppExit::kShutdownError;
    return result;
}

ZK_FRAME_PATH int32 cFramework::RunPass(const cPass& pass, int which, uint32 number, float& elapsed) {
    const tPassList* services = pass.mList.load(std::memory_order_acquire);
    if (services == nullptr) return 0;
    for (const cPassEntry& entry : *services) {
        if (entry.mWord != nullptr) {
            // The work word: a frame with nothing for the service does not enter it.
            if (entry.mGate == kGateStampOnly) {
                entry.mWord->store(number, std::memory_order_release);
                continue;
            }
            const uint32 word = entry.mWord->load(std::memory_order_acquire);
            if (entry.mGate == kGateWhileSet ? word == 0 : static_cast<int32>(number - word) < 0) continue;
        }
        cIZKService* const service = entry.mService;
        int32 result = 0;
        switch (which) {
            case kPassTick:
                result = service->OnTick(number, elapsed);
                break;
            case kPassPostTick:
                result = service->OnPostTick(number, elapsed);
                break;
            default:
                result = service->OnIdle(number, elapsed);
                break;
        }
        if (result != 0) return result;
    }
    return 0;
}

ZK_FRAME_PATH int32 cFramework::Run() {
    // One clock read opens the frame (its profiler scope, the tick decision) and one closes it
    // (the scope, the frame record and the wait that follows).
    const uint64 start = ZKTime::TicksNow();
    // The frame's own scope. Its sample is attached to the singleton's profile root once per
    // start-up rather than on every frame: the singleton that holds this framework outlives it.
    static cZKProfileSample sRunSample("cFramework_Run", __FILE__, __LINE__);
    cZKProfileScope runScope;
    if (mProfileRoot == nullptr && sRunSample.Attach()) mProfileRoot = ZKProfile_CurrentRoot();
    if (mProfileRoot != nullptr) runScope.StartAt(&sRunSample, start);
    if (mControl->mStop.load(std::memory_order_acquire)) {
        if (mServiceMode == 1 && ZKPlatform::GetStopSignal() == SIGTERM) Log(6, kLogMAIN, "stop service");
        return AppExit::kAppExit;
    }
    float elapsed = 0.0f;
    int32 result = 0;
    // Not counted: the application is replaced only by the loop's own thread (at start-up and
    // shutdown), never while a frame runs.
    cIApplication* const app = mApplication.Get();
    const uint32 appPasses = app != nullptr ? mAppPasses.load(std::memory_order_relaxed) : 0;

    // Read before the tick decision, so the loop's idea of the next due time is never later
    // than the tick timer's own.
    const uint64 frameNs = mTickTimer.GetTimer().GetElapsedAt(start, kTimeNanoseconds);
    const uint64 frameMs = frameNs / 1000000ull;
    if (mTickTimer.IsTickDueAt(mTickNumber, frameMs)) {
        mNextTickMs = frameMs + mTickTimer.GetPeriod();
        const uint64 rate = mTickTimer.GetTickRate();
        if (rate != 0 && rate <= 1000) {
            // The next grid point; a loop that fell a whole period behind starts a new grid.
            const uint64 periodNs = 1000000000ull / rate;
            mNextTickNs += periodNs;
            if (mNextTickNs <= frameNs) mNextTickNs = frameNs + periodNs;
        }
        if (appPasses & kFramePassTick) result = app->OnTick(mTickNumber, elapsed);
        if (result == 0) result = RunPass(mTickServices, kPassTick, mTickNumber, elapsed);
        if (result == 0) {
            if (appPasses & kFramePassPostTick) result = app->OnPostTick(mTickNumber, elapsed);
            if (result == 0) result = RunPass(mPostTickServices, kPassPostTick, mTickNumber, elapsed);
        }
    } else if (frameMs >= mNextTickMs) {
        // Not yet due although the estimate said so: the timer's due time lies within the next
        // millisecond.
        mNextTickMs = frameMs + 1;
    }
    if (result == 0) {
        if (appPasses & kFramePassIdle) result = app->OnIdle(mFrameNumber, elapsed);
        if (result == 0) result = RunPass(mIdleServices, kPassIdle, mFrameNumber, elapsed);
        ++mFrameNumber;
    }
    const uint64 end = ZKTime::TicksNow();
    mFrameEndTicks = end;
    if (mProfileRoot != nullptr) ZKProfile_EndFrameAt(mProfileRoot, end);
    runScope.StopAt(end);
    return result;
}

void cFramework::WaitForNextFrame() { WaitForNextFrameFrom(ZKTime::TicksNow()); }

ZK_FRAME_PATH void cFramework::WaitForNextFrameFrom(uint64 nowTicks) {
    if (mControl->mStop.load(std::memory_order_acquire) || mExitRequest.load(std::memory_order_acquire) != 0) return;
    uint64 waitNs = kMaxWaitNs;
    if (mTickTimer.GetTickRate() != 0) {
        const uint64 nowNs = mTickTimer.GetTimer().GetElapsedAt(nowTicks, kTimeNanoseconds);
        uint64 dueNs = mNextTickMs * 1000000ull;
        // Never before the tick timer's own due time, and not before the grid's.
        const uint64 rate = mTickTimer.GetTickRate();
        if (rate <= 1000 && mNextTickNs > dueNs) dueNs = mNextTickNs;
        if (nowNs >= dueNs) return;  // a tick is due: run the next frame at once
        if (dueNs - nowNs < waitNs) waitNs = dueNs - nowNs;
    }
    if (mWaiter != nullptr)
        mWaiter->WaitNs(waitNs);
    else
        ZKPlatform::WaitForWake(mControl, waitNs);
}

// ---------------------------------------------------------------------------------------------
// Shutdown

bool cFramework::Shutdown() {
    if (mServiceMode == 1) ReportServiceStatus(kServiceStopPending, 0);
    const bool logging = GetLogger() != nullptr;
    bool ok = true;
    tAutoRefCount<cIApplication> app(mApplication.Get());
    if (app.Get() != nullptr) {
        if (logging) Log(6, kLogINIT, "framework.shutdown.app");
        ZK_GUARDED_CALL(ok, app->ShutdownApplication(), "ShutdownApplication");
    }
    app.Release();
    if (ok) {
        if (logging) Log(6, kLogINIT, "framework.shutdown.services");
        ok = ShutdownServices();
    }
    if (ok) {
        if (logging) Log(6, kLogINIT, "framework.shutdown.factories");
        ok = ShutdownFactories();
    }
    if (ok) {
        if (logging) Log(6, kLogINIT, "framework.shutdown.libs");
        ok = ShutdownLibraries();
    }
    if (ok) {
        if (GetLogger() != nullptr) Log(6, kLogINIT, "framework.shutdown.postfw");
        ok = ShutdownPostFramework();
    }
    if (mServiceMode == 1) ReportServiceStatus(kServiceStopped, ok ? 0 : AppExit::kShutdownError);
    // The handlers belong to the loop's life: after it, a signal has its usual effect again.
    ZKPlatform::RestoreStopSignals();
    return ok;
}

bool cFramework::ShutdownServices() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->ShutdownServices(), "ShutdownServices");
    ClearPasses();

    std::multimap<uint32, tAutoRefCount<cIZKService>> list = BuildPriorityList();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        cIZKService* service = it->second.Get();
        const char* name = NameOf(service);
        if (GetLogger() != nullptr) Log(6, kLogINIT, "ShutdownServices(%s)", name);
        bool done = false;
        try {
            done = service->Shutdown();
        } catch (...) {
            done = false;  // one service's failure does not stop the others' shutdown
        }
        if (!done) {
            if (GetLogger() != nullptr) Log(6, kLogINIT, "ShutdownServices: %s : Failed", name);
            ZKDebugLog("cFramework::ShutdownServices() - %s failed", name);
        }
    }
    list.clear();
    tServiceMap services;
    {
        std::lock_guard<std::mutex> lock(mLock);
        services.swap(mServices);
    }
    services.clear();  // the services go outside the lock
    if (GetLogger() != nullptr) Log(6, kLogINIT, "ShutdownServices: done");
    return ok;
}

bool cFramework::ShutdownFactories() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->ShutdownFactories(), "ShutdownFactories");
    std::map<uint32, tAutoRefCount<cIFactory>> classFactories;
    std::vector<tAutoRefCount<cIFactory>> factories;
    {
        std::lock_guard<std::mutex> lock(mLock);
        classFactories.swap(mClassFactories);
        factories.swap(mFactories);
    }
    classFactories.clear();
    factories.clear();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mFactories.reserve(15);
    }
    return ok;
}

bool cFramework::ShutdownLibraries() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->ShutdownLibraries(), "ShutdownLibraries");
    std::map<cAssetKey, tAutoRefCount<cIZKLibrary>> libraries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        libraries.swap(mLibraries);
    }
    libraries.clear();
    return ok;
}

bool cFramework::ShutdownPostFramework() {
    tAutoRefCount<cIApplication> app(mApplication.Get());
    bool ok = true;
    if (app.Get() != nullptr) ZK_GUARDED_CALL(ok, app->ShutdownPostFramework(), "ShutdownPostFramework");
    app.Release();
    SetConfig(nullptr);
    SetApplication(nullptr);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Service mode: the service manager's status lines

void cFramework::ReportServiceStatus(int32 state, int32 code) {
    const bool rereport = state == kServiceRunning && mServiceState == kServiceRunning;
    if (state != kServiceStopPending) {
        mServiceState = state;
        mServiceExitCode = code;
    }
    if (!mNotifier || !mNotifier->IsOpen()) return;
    char text[256];
    switch (state) {
        case kServiceRunning:
            std::snprintf(text, sizeof text, "%sSTATUS=running", rereport ? "" : "READY=1\n");
            break;
        case kServiceStopPending:
            std::snprintf(text, sizeof text, "STOPPING=1\nSTATUS=stopping");
            break;
        case kServiceStopped:
            // The exit status as the process will end with it.
            std::snprintf(text, sizeof text, "STATUS=stopped: %s (%d)\nEXIT_STATUS=%d", GetAppExitCodeName(code), code,
                          code & 0xFF);
            break;
        default:
            std::snprintf(text, sizeof text, "STATUS=%s", "starting");
            break;
    }
    mNotifier->Send(text);
    if (state == kServiceStopped) mNotifier.reset();  // the last line this run sends
}
