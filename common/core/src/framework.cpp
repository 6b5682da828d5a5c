// The framework object: its containers, registration, lookups and object creation.
// The start-up stages, the frame loop and the shutdown phases are in framework_run.cpp.
#include <cstdarg>
#include <cstring>

#include "zkapplication.h"
#include "zkassert.h"
#include "zkconfigdummy.h"
#include "zkfactory.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zklibrary.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkmemory.h"
#include "zkplatform_process.h"
#include "zkprocess.h"

// Each module that links core statically has its own ZKLog seam. The framework library keeps the
// list of every module's route, so that the logger the framework holds receives the lines of all
// of them (see zkcom.cpp).
typedef void (*ZKLogRouteFn)(cIZKLogger* logger);
// Weak, so a program without the framework library still links; both addresses are then null and
// have to be tested before a call.
extern "C" void ZKCOM_AddLogRoute(ZKLogRouteFn route) __attribute__((weak));
extern "C" void ZKCOM_RouteLogs(cIZKLogger* logger) __attribute__((weak));

namespace {

// Registers this module's ZKLog route when the module is loaded.
struct cLogRouteRegistration {
    // Runs during static initialisation, before any code of this module can ask for a logger
    // change.
    cLogRouteRegistration() {
        if (ZKCOM_AddLogRoute) ZKCOM_AddLogRoute(&ZKLogUseLogger);
    }
} gLogRouteRegistration;

void RouteLogs(cIZKLogger* logger) {
    if (ZKCOM_RouteLogs) {
        ZKCOM_RouteLogs(logger);
        return;
    }
    // Without the shared route list only this module's own lines can be redirected.
    ZKLogUseLogger(logger);
}

}  // namespace

const char* GetAppExitCodeName(int32 code) {
    switch (code) {
        case AppExit::kOk:
            return "kOk";
        case AppExit::kServiceEvent:
            return "kServiceEvent";
        case AppExit::kError:
            return "kError";
        case AppExit::kInitError:
            return "kInitError";
        case AppExit::kShutdownError:
            return "kShutdownError";
        case AppExit::kExceptionError:
            return "kExceptionError";
        case AppExit::kMultipleInstance:
            return "kMultipleInstance";
        case AppExit::kMinSpecNotMetError:
            return "kMinSpecNotMetError";
        case AppExit::kAppExit:
            return "kAppExit";
        default:
            return "? unknown ?";
    }
}

// A result of 0 can also mean that there is no singleton or no framework yet.
uint64 GetFrameworkTime(int unit) {
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr) return 0;
    cIFramework* framework = com->Framework();
    return framework != nullptr ? framework->GetClockElapsed(unit) : 0;
}

void ZKFrameworkWake() { ZKPlatform::WakeFrameLoop(); }

cFramework::cFramework() : mControl(ZKPlatform::ProcessControl()) {
    mFactories.reserve(15);
    std::strcpy(mServiceName, "unknown");
    // A placeholder configuration, so GetConfig has an object to return before SetConfig supplies
    // the real one.
    mConfig.Set(new ZK_NEW(kMemSystem, "cFramework_ConfigDummy") cConfigDummy());
    mTickTimer.SetTickRate(kDefaultTickRate);
    // Puts the clock's origin at the moment the tick timer started: with the counter at 5,000,000
    // and 2,000 ns elapsed, the start is 4,998,000. GetClockElapsed can then work from this one
    // atomic and never touch the timer, which belongs to the frame loop.
    uint64 elapsed = mTickTimer.GetElapsed(kTimeNanoseconds);
    mClockStart.store(ZKTime::TicksNow() - elapsed, std::memory_order_release);
}

cFramework::~cFramework() {
    // Drop what the framework still holds in dependency order: the application and the services
    // before the factories, and the libraries (whose code the others may run) last.
    mApplication.Set(nullptr);
    ClearPasses();
    tServiceMap services;
    std::vector<tAutoRefCount<cIFactory>> factories;
    std::map<uint32, tAutoRefCount<cIFactory>> classFactories;
    std::map<cAssetKey, tAutoRefCount<cIZKLibrary>> libraries;
    {
        // The containers are only swapped out under the lock and emptied after it. Releasing an
        // object can run its destructor, and one that calls back into the framework would block
        // forever on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(mLock);
        services.swap(mServices);
        classFactories.swap(mClassFactories);
        factories.swap(mFactories);
        libraries.swap(mLibraries);
    }
    services.clear();
    classFactories.clear();
    factories.clear();
    mConfig.Set(nullptr);
    // Goes through SetLogger rather than a plain release, so the log routes are cleared before the
    // logger can be destroyed. This also has to come before the libraries go, since a logger's
    // code may live in one of them.
    if (mLogger.Get() != nullptr) SetLogger(nullptr);
    mSmokeLogger.Set(nullptr);
    libraries.clear();
}

void cFramework::Log(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The argument list can be read only once, so exactly one of the two sinks gets it.
    if (cIZKLogger* logger = mLogger.Get()) {
        logger->LogV(static_cast<int>(level), static_cast<int>(channel), format, args);
    } else {
        ZKLogV(level, channel, format, args);
    }
    va_end(args);
}

void cFramework::SetErrorCode(int32 code) { mErrorCode.store(code, std::memory_order_release); }

int32 cFramework::GetErrorCode() { return mErrorCode.load(std::memory_order_acquire); }

void cFramework::SetExitRequest(int32 code) {
    // Stored before the wake-up, so a loop that wakes finds the request already there.
    mExitRequest.store(code, std::memory_order_release);
    // The loop reads the request after its frame; a sleeping loop must not wait for the next tick.
    ZKPlatform::WakeFrameLoop();
}

cIConfig* cFramework::GetConfig() { return mConfig.Get(); }

void cFramework::SetConfig(cIConfig* config) { mConfig.Set(config); }

cIZKLogger* cFramework::GetLogger() { return mLogger.Get(); }

// The extra reference spans the whole switch, so the logger survives it even if another reference
// to it is dropped meanwhile. Null is allowed and detaches logging from the framework's logger.
void cFramework::SetLogger(cIZKLogger* logger) {
    // Routed before the old logger is released, so no module is left pointing at it.
    if (logger != nullptr) logger->AddRef();
    RouteLogs(logger);
    mLogger.Set(logger);
    if (logger != nullptr) logger->Release();
}

cIZKLogger* cFramework::GetSmokeLogger() { return mSmokeLogger.Get(); }

void cFramework::SetSmokeLogger(cIZKLogger* logger) { mSmokeLogger.Set(logger); }

// Only remembers the rate; the tick timer itself keeps the period it was given last.
void cFramework::SetTickRate(uint64 ticksPerSecond) { mTickRate = ticksPerSecond; }

uint32 cFramework::GetMainThreadId() { return mMainThreadId.load(std::memory_order_acquire); }

void cFramework::SetMainThreadId(uint32 id) { mMainThreadId.store(id, std::memory_order_release); }

void cFramework::SetServiceMode(int32 mode) { mServiceMode = mode; }

void cFramework::SetServiceName(const char* name) {
    if (name == nullptr) name = "";
    size_t n = std::strlen(name);
    // At the cut, name[n] is the first byte to be dropped. If it is a continuation byte
    // (10xxxxxx), n steps back to the lead byte, so the whole character goes. A two-byte character
    // starting at kServiceNameSize - 2 thus leaves kServiceNameSize - 2 bytes of name.
    if (n >= kServiceNameSize) {
        // Cut at a character boundary, never inside a UTF-8 sequence.
        n = kServiceNameSize - 1;
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(mServiceName, name, n);
    mServiceName[n] = '\0';
}

const char* cFramework::GetServiceName() { return mServiceName; }

bool cFramework::SetApplication(cIApplication* app) {
    // The pass mask is asked for once and cached here, so an application that changes its passes
    // later has to be set again. Null stores 0, drops the current application and returns false.
    mAppPasses.store(app != nullptr ? app->GetFramePasses() : 0, std::memory_order_relaxed);
    mApplication.Set(app);
    return app != nullptr;
}

cIApplication* cFramework::GetApplication() { return mApplication.Get(); }

cTickTimer* cFramework::GetTimer() { return &mTickTimer; }

uint64 cFramework::GetClockElapsed(int unit) {
    uint64 now = ZKTime::TicksNow();
    uint64 start = mClockStart.load(std::memory_order_acquire);
    // The counts are unsigned, so a start at or after now is turned into 0 instead of wrapping to
    // a huge value. The division drops the remainder: 1,999,999 ns is 1 millisecond.
    return (now > start ? now - start : 0) / cTimer::GetTicksPerUnit(unit);
}

void cFramework::SetGraphicsError(uint32 value) { mGraphicsError.store(value, std::memory_order_release); }

uint32 cFramework::GetGraphicsError() { return mGraphicsError.load(std::memory_order_acquire); }

void cFramework::SetFrameWaiter(cIFrameWaiter* waiter) { mWaiter = waiter; }

size_t cFramework::GetServiceCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mServices.size();
}

size_t cFramework::GetFactoryCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mFactories.size();
}

size_t cFramework::GetLibraryCount() {
    std::lock_guard<std::mutex> lock(mLock);
    size_t n = 0;
    // Entries without a library are names reserved by an AddLibrary still under way and are not
    // counted.
    for (const auto& entry : mLibraries)
        if (entry.second.Get() != nullptr) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Libraries

bool cFramework::AddLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onLoaded) {
    if (name == nullptr) return false;
    // The key is copied, so the later map lookups do not depend on the caller's object staying
    // unchanged.
    cAssetKey key(*name);
    {
        // An empty entry reserves the name while the library loads, so two callers cannot load
        // the same library at once.
        std::lock_guard<std::mutex> lock(mLock);
        if (!mLibraries.emplace(key, tAutoRefCount<cIZKLibrary>()).second) return false;
    }
    // Gives the reserved name back after a failed load, so it can be tried again. Only an entry
    // that is still empty is erased.
    auto forget = [&]() {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mLibraries.find(key);
        if (it != mLibraries.end() && it->second.Get() == nullptr) mLibraries.erase(it);
    };

    tAutoRefCount<cIZKLibrary> library;
    cIZKCOM* com = ZKProcessSingleton();
    if (com == nullptr || !com->CreateObject(cZKLibrary::kClassId, kIID_cIZKLibrary, &library, __FILE__, __LINE__) ||
        library.Get() == nullptr) {
        forget();
        return false;
    }
    bool loaded = false;
    try {
        // Runs without the lock, since code in the library may register factories or services and
        // those calls take it. An exception counts as a failed load.
        loaded = library->OnLoad(name, onLoaded);
    } catch (...) {
        Log(3, kLogINIT, "AddLibrary(%s) - Exception caught", key.GetKeyName());
        ZK_ASSERT_FAIL("AddLibrary - Exception caught!");
        loaded = false;
    }
    if (!loaded) {
        forget();
        return false;  // the library object frees the module with its last reference
    }
    // The local reference keeps the application alive during the callback. The map entry is still
    // empty at this point, so a nested AddLibrary of the same name fails and RemoveLibrary finds
    // nothing. An exception from the callback is logged and does not undo the load.
    tAutoRefCount<cIApplication> app(mApplication.Get());
    if (app.Get() != nullptr) {
        try {
            app->OnAddLibrary(name);
        } catch (...) {
            Log(3, kLogINIT, "OnAddLibrary(%s) - Exception caught", key.GetKeyName());
        }
    }
    std::lock_guard<std::mutex> lock(mLock);
    mLibraries[key] = library.Get();
    return true;
}

bool cFramework::RemoveLibrary(const cIAssetKey* name, std::function<bool(cIObject*)> onUnloaded) {
    if (name == nullptr) return false;
    cAssetKey key(*name);
    tAutoRefCount<cIZKLibrary> library;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mLibraries.find(key);
        // A name still loading counts as absent.
        if (it == mLibraries.end() || it->second.Get() == nullptr) return false;
        // The reference is taken before the entry is erased; otherwise the erase could destroy the
        // library before OnUnload has run. The name is free again from here on, whatever OnUnload
        // answers.
        library = it->second;
        mLibraries.erase(it);
    }
    bool ok = false;
    try {
        ok = library->OnUnload(onUnloaded);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        ZK_ASSERT_FAIL("failed to unload dll");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Factories and object creation

bool cFramework::RegisterFactory(cIFactory* factory) {
    if (factory == nullptr) return false;
    const char* name = factory->GetName();
    if (name == nullptr) name = "";
    Log(6, kLogINIT, "\t- Register %s factory", name);
    // The duplicate is only noted under the lock and reported after it, because the logger and the
    // assertion handler are foreign code. Factories are compared by address, so two different ones
    // with the same name are both accepted.
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (const tAutoRefCount<cIFactory>& held : mFactories)
            if (held.Get() == factory) duplicate = true;
        if (!duplicate) mFactories.emplace_back(factory);
    }
    if (duplicate) {
        Log(3, kLogINIT, "\t- Attempt to add duplicate %s factory to framework", name);
        ZK_ASSERT_FAIL("Attempt to add duplicate factory to framework");
        return false;
    }
    // The factory's classes reach the class map during its Init, through RegisterClassFactory;
    // the lock is not held, so that call can take it.
    factory->Init();
    return true;
}

bool cFramework::RegisterClassFactory(uint32 cid, cIFactory* factory) {
    // A null entry would only turn a later CreateObject into a crash.
    if (factory == nullptr) return false;
    std::lock_guard<std::mutex> lock(mLock);
    mClassFactories.emplace(cid, factory);  // the first registration of an id stays
    // True also when the id was already taken, so the result does not tell which factory will
    // serve it.
    return true;
}

bool cFramework::CreateObject(uint32 cid, uint32 iid, void** ppvObj, const char* file, int line) {
    if (ppvObj == nullptr) {
        ZK_ASSERT_FAIL("null out-parameter passed to CreateObject()");
        return false;
    }
    // The out-pointer has to be null on entry, as an old reference in it would be overwritten
    // without being released.
    ZK_ASSERT_MSG((!*ppvObj), "uninitialized memory passed to CreateObject()");
    // Holding a reference lets the lock go before the creation, so a constructor may itself call
    // CreateObject and the factory still cannot vanish under it.
    tAutoRefCount<cIFactory> factory;
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mClassFactories.find(cid);
        if (it != mClassFactories.end()) factory = it->second;
    }
    if (factory.Get() != nullptr) return factory->CreateObject(cid, iid, ppvObj, file, line);
    ZKDebugLog("%s(%d): cFramework::CreateObject(cid:0x%.8x, iid:0x%.8x) failed - unknown class id",
               file != nullptr ? file : "", line, cid, iid);
    ZK_ASSERT_FAIL("cFramework::CreateObject() failed to create object - you forgot to add it to the factory");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Services

bool cFramework::AddService(uint32 sid, cIZKService* service, bool registered) {
    if (service == nullptr) return false;
    service->SetRegistered(registered);
    std::lock_guard<std::mutex> lock(mLock);
    mServices.emplace(sid, service);  // after any service already under that id
    return true;
}

bool cFramework::GetService(uint32 sid, uint32 iid, void** out) {
    if (out == nullptr) return false;
    tAutoRefCount<cIZKService> service;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // With A and then B added under one id, A is found.
        auto it = mServices.lower_bound(sid);  // the first of equal ids
        if (it == mServices.end() || it->first != sid) return false;
        service = it->second;
    }
    return service->QueryInterface(iid, out);
}

// Only the shared pointer is copied under the lock. The map behind it can be walked without the
// lock, because RegisterOnPass publishes a changed copy and leaves the old map alone.
cFramework::tPassMap cFramework::LoadPass(const cPass& pass) {
    std::lock_guard<std::mutex> lock(mLock);
    return pass.mMap;
}

bool cFramework::RegisterOnPass(uint32 sid, cPass& pass, bool unique, const char* duplicateMessage,
                                std::atomic<uint32>* word, uint32 gate) {
    tAutoRefCount<cIZKService> service;
    if (!GetService(sid, kIID_cIZKService, &service) || service.Get() == nullptr) return false;
    // A missing word or a gate outside the known range makes the registration ungated; both are
    // cleared together, so no entry has one without the other.
    if (word == nullptr || gate < kGateWhileSet || gate > kGateStampOnly) {
        word = nullptr;
        gate = 0;
    }
    const uint32 priority = service->GetTickPriority();
    // Copies the current map, adds the service and publishes the result only if nobody else
    // published meanwhile. If two threads both start from 3 entries, the first publishes 4; the
    // second sees another map, starts over from those 4 and publishes 5. Holding old keeps its
    // address from being reused, so comparing pointers is enough.
    for (;;) {
        tPassMap old = LoadPass(pass);
        // Checked again on every round, since the other thread may have just taken this priority.
        if (unique && old && old->find(priority) != old->end()) {
            ZK_ASSERT_MSG(false, duplicateMessage);
            return false;
        }
        // Built outside the lock; a frame keeps walking the list it already took.
        auto next = std::make_shared<tPassSlots>(old ? *old : tPassSlots());
        next->emplace(priority, cPassSlot{service, word, gate});  // equal priorities in registration order
        // A flat copy for the frame loop, in ascending priority, with bare pointers. The map
        // published with it holds the references that keep those services alive.
        auto list = std::make_unique<tPassList>();
        list->reserve(next->size());
        for (const auto& entry : *next)
            list->push_back(cPassEntry{entry.second.mService.Get(), entry.second.mWord, entry.second.mGate});
        // Declared outside the locked block so that the last reference to the old map is not
        // dropped under the lock.
        tPassMap replaced;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (pass.mMap != old) continue;  // another thread registered meanwhile: start over
            replaced = pass.mMap;
            pass.mMap = std::move(next);
            // The release order makes the finished list visible before its address is.
            pass.mList.store(list.get(), std::memory_order_release);
            // Older lists are kept until ClearPasses, because a frame may still be walking one.
            // Moving the unique_ptr leaves the list at the address just stored.
            mPassLists.push_back(std::move(list));
        }
        return true;
    }
}

// Services on this pass may share a priority; the post-tick and idle passes refuse a second
// service with the same one.
bool cFramework::RegisterOnTick(uint32 sid) { return RegisterOnPass(sid, mTickServices, false, nullptr); }

bool cFramework::RegisterOnPostTick(uint32 sid) {
    return RegisterOnPass(sid, mPostTickServices, true, "cFramework::RegisterOnTick() duplicate priority");
}

bool cFramework::RegisterOnIdle(uint32 sid) {
    return RegisterOnPass(sid, mIdleServices, true, "cFramework::RegisterOnIdle() duplicate priority");
}

// Only the address of word is stored, so it has to stay valid for as long as the registration
// does.
bool cFramework::RegisterOnTickGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) {
    return RegisterOnPass(sid, mTickServices, false, nullptr, word, gate);
}

bool cFramework::RegisterOnIdleGated(uint32 sid, std::atomic<uint32>* word, uint32 gate) {
    return RegisterOnPass(sid, mIdleServices, true, "cFramework::RegisterOnIdle() duplicate priority", word, gate);
}

// Frees the retired lists as well as the current ones, so no thread may still be walking a pass
// when this runs.
void cFramework::ClearPasses() {
    tPassMap tick, postTick, idle;
    std::vector<std::unique_ptr<const tPassList>> lists;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // The list pointers go first, before anything they lead to is taken away.
        for (cPass* pass : {&mTickServices, &mPostTickServices, &mIdleServices}) pass->mList.store(nullptr);
        tick.swap(mTickServices.mMap);
        postTick.swap(mPostTickServices.mMap);
        idle.swap(mIdleServices.mMap);
        lists.swap(mPassLists);
    }
    // The references go after the lock is released.
}

// Works on a snapshot, so GetPriority is called without the lock. Equal priorities keep the id
// order: services 10 and 20 with priority 5 and service 30 with priority 1 come out as 30, 10, 20.
std::multimap<uint32, tAutoRefCount<cIZKService>> cFramework::BuildPriorityList() {
    std::vector<tAutoRefCount<cIZKService>> inIdOrder;
    {
        std::lock_guard<std::mutex> lock(mLock);
        inIdOrder.reserve(mServices.size());
        for (const auto& entry : mServices) inIdOrder.push_back(entry.second);
    }
    std::multimap<uint32, tAutoRefCount<cIZKService>> list;
    for (const tAutoRefCount<cIZKService>& service : inIdOrder) list.emplace(service->GetPriority(), service);
    return list;
}
