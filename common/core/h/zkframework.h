#pragma once
// The framework object: the hub of a process. It keeps the services by service id, the factories
// and the class map, the loaded plugin libraries, the application, the configuration and the
// loggers; it runs the start-up stages, the frame loop and the shutdown phases.
//
// There is one per process, made by the framework library on first use and reached as
// VQ(0)->Framework() (core code: ZKProcessSingleton()->Framework()).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "assetkey.h"
#include "zkobject.h"
#include "zkservice.h"
#include "zktime.h"

class cIApplication;
class cIConfig;
class cIFactory;
class cIZKLibrary;
class cIZKLogger;
struct cZKProfileRoot;
namespace ZKPlatform {
class cServiceNotifier;
struct cProcessControl;
}

// Process exit codes; GetAppExitCodeName gives their names.
namespace AppExit {
enum eCode : int32 {
    kOk = 0,
    kServiceEvent = 2,  // exit request: report the service status again and go on
    kError = -1,
    kInitError = -2,
    kShutdownError = -3,
    kExceptionError = -4,
    kMultipleInstance = -5,
    kMinSpecNotMetError = -7,
    kAppExit = -16,  // restart, update or stop; Execute reports it as kOk
};
}

// "kOk", "kInitError", ...; "? unknown ?" for any other code.
const char* GetAppExitCodeName(int32 code);

// The program-wide clock: the time since the framework set its tick rate, in `unit` (zktime.h).
// Any thread may read it; 0 when no framework runs.
uint64 GetFrameworkTime(int unit = kTimeMilliseconds);

// Wakes the frame loop's sleep at once (any thread; services call it after queueing work that
// the next frame should see).
void ZKFrameworkWake();

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIFramework : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIFramework;

    // A code a subsystem leaves for the program's exit path; the framework never reads it.
    virtual void SetErrorCode(int32 code) = 0;
    virtual int32 GetErrorCode() = 0;
    // Read after every frame: 0 nothing, 2 report the service status again, any other value
    // ends the loop with it (-16 as 0). Wakes the loop.
    virtual void SetExitRequest(int32 code) = 0;
    // No reference is added; null after ShutdownPostFramework.
    virtual cIConfig* GetConfig() = 0;
    // Holds a reference to the new one and releases the old; null clears.
    virtual void SetConfig(cIConfig* config) = 0;
    virtual cIZKLogger* GetLogger() = 0;
    // Also routes every module's ZKLog into the logger (null: back to the debug output).
    // Set null before the logger's own Shutdown.
    virtual void SetLogger(cIZKLogger* logger) = 0;
    virtual cIZKLogger* GetSmokeLogger() = 0;
    virtual void SetSmokeLogger(cIZKLogger* logger) = 0;
    // Takes effect at the next Init.
    virtual void SetTickRate(uint64 ticksPerSecond) = 0;
    virtual uint32 GetMainThreadId() = 0;
    virtual void SetMainThreadId(uint32 id) = 0;
    // Loads a plugin library (class 318) and keeps it under its name; false when the name is
    // null or already held, or the library did not load.
    virtual bool AddLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) = 0;
    virtual bool RemoveLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onUnloaded) = 0;
    // Keeps the factory and runs its Init; false for null or a factory already held.
    virtual bool RegisterFactory(cIFactory* factory) = 0;
    // The first factory that registers a class id keeps it; always true.
    virtual bool RegisterClassFactory(uint32 cid, cIFactory* factory) = 0;
    // Equal service ids are all kept, in insertion order; false for a null service.
    virtual bool AddService(uint32 sid, cIZKService* service, bool registered) = 0;
    // Frame passes. Equal tick priorities all tick; the post-tick and idle passes refuse a tick
    // priority they already hold.
    virtual bool RegisterOnTick(uint32 sid) = 0;
    virtual bool RegisterOnPostTick(uint32 sid) = 0;
    virtual bool RegisterOnIdle(uint32 sid) = 0;
    // 1: run as a service of the service manager (status lines to $NOTIFY_SOCKET).
    virtual void SetServiceMode(int32 mode) = 0;
    virtual void SetServiceName(const char* name) = 0;
    virtual const char* GetServiceName() = 0;
    // True when an application is held afterwards.
    virtual bool SetApplication(cIApplication* app) = 0;
    virtual cIApplication* GetApplication() = 0;
    // The first service with that id, asked for `iid` (the caller receives one reference);
    // false (out untouched) when there is none.
    virtual bool GetService(uint32 sid, uint32 iid, void** out) = 0;
    virtual bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) = 0;
    // Start-up, the loop and shutdown.
    virtual bool Init() = 0;
    virtual int32 Execute() = 0;
    virtual int32 Run() = 0;
    virtual bool Shutdown() = 0;
    virtual bool InitPreFramework() = 0;
    virtual bool AddLibraries() = 0;
    virtual bool AddFactories() = 0;
    virtual bool AddServices() = 0;
    virtual bool ShutdownServices() = 0;
    virtual bool ShutdownFactories() = 0;
    virtual bool ShutdownLibraries() = 0;
    virtual bool ShutdownPostFramework() = 0;
    // The tick timer; only the frame loop's thread may call its operations.
    virtual cTickTimer* GetTimer() = 0;

    // The framework clock (what GetFrameworkTime returns), read without writing any shared state.
    virtual uint64 GetClockElapsed(int unit) = 0;

    // What the display check found: 0 fine, 1 no usable display mode, 2 the same in a remote
    // session. The program's exit path reports it.
    virtual void SetGraphicsError(uint32 value) = 0;
    virtual uint32 GetGraphicsError() = 0;

    // RegisterOnTick / RegisterOnIdle with a work word the loop reads before it enters the
    // service (eZKPassGate says how). The word belongs to the service and lives as long as it
    // (the pass holds the service). A null word or an unknown gate registers as the plain
    // calls do: entered on every frame of the pass.
    virtual bool RegisterOnTickGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) = 0;
    virtual bool RegisterOnIdleGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) = 0;
};

// How the frame loop waits between frames. The default sleeps on the process's wake descriptor;
// tests put in one that moves a fake clock.
class cIFrameWaiter {
public:
    virtual ~cIFrameWaiter() {}
    // Waits up to `ns` nanoseconds, or less when woken.
    virtual void WaitNs(uint64 ns) = 0;
};

class cFramework : public tUnknown<cIFramework> {
public:
    // The longest single sleep of the loop, so that a stop is seen even without a wake.
    static constexpr uint64 kMaxWaitNs = 100000000ull;
    static constexpr uint32 kServiceNameSize = 260;
    static constexpr uint64 kDefaultTickRate = 60;

    // Service states, as reported to the service manager.
    enum eServiceState : int32 {
        kServiceStopped = 1,
        kServiceStartPending = 2,
        kServiceRunning = 4,
    };

    cFramework();
    ~cFramework() override;
    cFramework(const cFramework&) = delete;
    cFramework& operator=(const cFramework&) = delete;

    void SetErrorCode(int32 code) override;
    int32 GetErrorCode() override;
    void SetExitRequest(int32 code) override;
    cIConfig* GetConfig() override;
    void SetConfig(cIConfig* config) override;
    cIZKLogger* GetLogger() override;
    void SetLogger(cIZKLogger* logger) override;
    cIZKLogger* GetSmokeLogger() override;
    void SetSmokeLogger(cIZKLogger* logger) override;
    void SetTickRate(uint64 ticksPerSecond) override;
    uint32 GetMainThreadId() override;
    void SetMainThreadId(uint32 id) override;
    bool AddLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) override;
    bool RemoveLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onUnloaded) override;
    bool RegisterFactory(cIFactory* factory) override;
    bool RegisterClassFactory(uint32 cid, cIFactory* factory) override;
    bool AddService(uint32 sid, cIZKService* service, bool registered) override;
    bool RegisterOnTick(uint32 sid) override;
    bool RegisterOnPostTick(uint32 sid) override;
    bool RegisterOnIdle(uint32 sid) override;
    void SetServiceMode(int32 mode) override;
    void SetServiceName(const char* name) override;
    const char* GetServiceName() override;
    bool SetApplication(cIApplication* app) override;
    cIApplication* GetApplication() override;
    bool GetService(uint32 sid, uint32 iid, void** out) override;
    bool CreateObject(uint32 cid, uint32 iid, void** out, const char* file, int line) override;
    bool Init() override;
    int32 Execute() override;
    int32 Run() override;
    bool Shutdown() override;
    bool InitPreFramework() override;
    bool AddLibraries() override;
    bool AddFactories() override;
    bool AddServices() override;
    bool ShutdownServices() override;
    bool ShutdownFactories() override;
    bool ShutdownLibraries() override;
    bool ShutdownPostFramework() override;
    cTickTimer* GetTimer() override;
    uint64 GetClockElapsed(int unit) override;
    void SetGraphicsError(uint32 value) override;
    uint32 GetGraphicsError() override;
    bool RegisterOnTickGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) override;
    bool RegisterOnIdleGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) override;

    // Not part of the interface: for the program's own use and for tests.
    // Null restores the default waiter. The waiter must outlive its installation.
    void SetFrameWaiter(cIFrameWaiter* waiter);
    int32 GetExitRequest() const { return mExitRequest.load(std::memory_order_acquire); }
    uint32 GetTickNumber() const { return mTickNumber; }
    uint32 GetFrameNumber() const { return mFrameNumber; }
    uint64 GetTickRate() const { return mTickRate; }
    int32 GetServiceMode() const { return mServiceMode; }
    int32 GetServiceState() const { return mServiceState; }
    size_t GetServiceCount();
    size_t GetFactoryCount();
    size_t GetLibraryCount();
    // Sleeps until the next tick is due (at most kMaxWaitNs), unless a stop or an exit request
    // is pending. Execute calls it between frames.
    void WaitForNextFrame();

private:
    // The same, from `nowTicks`, a counter value (ZKTime::TicksNow) the caller read.
    void WaitForNextFrameFrom(uint64 nowTicks);
    typedef std::multimap<uint32, tAutoRefCount<cIZKService>> tServiceMap;
    // One service of a pass and its work word (null: entered on every frame).
    struct cPassEntry {
        cIZKService* mService;
        std::atomic<uint32>* mWord;
        uint32 mGate;
    };
    struct cPassSlot {
        tAutoRefCount<cIZKService> mService;
        std::atomic<uint32>* mWord;
        uint32 mGate;
    };
    typedef std::multimap<uint32, cPassSlot> tPassSlots;
    typedef std::shared_ptr<const tPassSlots> tPassMap;
    typedef std::vector<cPassEntry> tPassList;
    // A pass: the map holds the services; the frame walks the flat list made from it with one
    // load (no lock, no reference counting on every frame), reading the work words beside the
    // service pointers.
    struct cPass {
        tPassMap mMap;
        std::atomic<const tPassList*> mList{nullptr};
    };

    // Holds one reference; readable from any thread.
    template <class T>
    class tSlot {
    public:
        ~tSlot() { Set(nullptr); }
        T* Get() const { return mPtr.load(std::memory_order_acquire); }
        void Set(T* p) {
            if (p) p->AddRef();
            T* old = mPtr.exchange(p, std::memory_order_acq_rel);
            if (old) old->Release();
        }

    private:
        std::atomic<T*> mPtr{nullptr};
    };

    // The services in priority order (equal priorities keep service-id order).
    std::multimap<uint32, tAutoRefCount<cIZKService>> BuildPriorityList();
    bool RegisterOnPass(uint32 sid, cPass& pass, bool unique, const char* duplicateMessage,
                        std::atomic<uint32>* word = nullptr, uint32 gate = 0);
    tPassMap LoadPass(const cPass& pass);
    int32 RunPass(const cPass& pass, int which, uint32 number, float& elapsed);
    void ClearPasses();
    void ReportServiceStatus(int32 state, int32 code);
    void UnwindInit(int failedStage);
    void Log(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(4, 5);

    // Guards the containers below; never held while a service, factory, library or the
    // application is called.
    std::mutex mLock;
    std::map<cAssetKey, tAutoRefCount<cIZKLibrary>> mLibraries;
    std::vector<tAutoRefCount<cIFactory>> mFactories;
    std::map<uint32, tAutoRefCount<cIFactory>> mClassFactories;
    tServiceMap mServices;
    // The pass maps and lists are replaced, never changed in place, so a frame walks its own
    // list without a lock while other threads register. Every list made stays until the passes
    // are cleared at shutdown: a list's services are held by its map or a later, larger one.
    cPass mTickServices;
    cPass mPostTickServices;
    cPass mIdleServices;
    std::vector<std::unique_ptr<const tPassList>> mPassLists;

    int32 mServiceMode = 0;
    char mServiceName[kServiceNameSize];
    tSlot<cIApplication> mApplication;
    uint64 mTickRate = kDefaultTickRate;
    tSlot<cIConfig> mConfig;
    uint32 mTickNumber = 0;
    uint32 mFrameNumber = 0;
    cTickTimer mTickTimer;
    // Counter value at which the tick timer's clock started (for GetClockElapsed).
    std::atomic<uint64> mClockStart{0};
    std::atomic<int32> mErrorCode{0};
    std::atomic<int32> mExitRequest{0};
    std::atomic<uint32> mGraphicsError{0};
    tSlot<cIZKLogger> mLogger;
    tSlot<cIZKLogger> mSmokeLogger;
    std::atomic<uint32> mMainThreadId{0};

    // Service status: start pending until the loop runs.
    int32 mServiceState = kServiceStartPending;
    int32 mServiceExitCode = 0;
    std::unique_ptr<ZKPlatform::cServiceNotifier> mNotifier;

    // Elapsed milliseconds at which the next tick is due, as far as the loop knows: never later
    // than the tick timer's own due time.
    uint64 mNextTickMs = 0;
    // The next point of the tick rate's exact grid (nanoseconds of the tick timer): the loop
    // sleeps until it, so a rate of 120 wakes it 120 times a second, not once per whole 8 ms.
    uint64 mNextTickNs = 0;
    cIFrameWaiter* mWaiter = nullptr;
    // The frame passes the application takes part in (its GetFramePasses when it was set).
    std::atomic<uint32> mAppPasses{0};
    // The profile root Run's sample was attached to, looked up once per start-up (Init clears it):
    // the singleton that holds this framework outlives it. A framework of a test's own that runs
    // frames across a change of singleton must go through Init again. Null until attached.
    cZKProfileRoot* mProfileRoot = nullptr;
    // The process's stop flag and wake word (one per process, for its whole life).
    ZKPlatform::cProcessControl* const mControl;
    // The counter value at which the last frame ended: the wait that follows starts from it.
    uint64 mFrameEndTicks = 0;
};
