#pragma once
// The asset manager service (service id 72): finds the program's files by asset key, hands them
// out as records or loaded objects with three caches, and owns the worker thread of the
// asynchronous asset operations.
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "assetkey.h"
#include "zkasyncrequest.h"
#include "zkcriticalsection.h"
#include "zkdatasource.h"
#include "zkrecord.h"
#include "zkservice.h"
#include "zkstartable.h"
#include "zkstring.h"

class cIFramework;

// The slot order is the binary interface separately built modules rely on.
class cIZKAssetManager : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKAssetManager;

    typedef std::function<bool(const cIAssetKey*)> tEnumerateFn;
    typedef std::function<void(const cIAssetKey*, cIZKRecord*)> tLoadFn;

    // Registers every file below the working folder; with `rescan` the registry is rebuilt.
    virtual void ScanAssets(bool rescan) = 0;
    virtual bool MountAsset(const cIAssetKey* key) = 0;
    virtual bool UnmountAsset(const cIAssetKey* key) = 0;
    // Appends a copy of the key to the registry; always false (callers ignore the result).
    virtual bool RegisterAsset(const cIAssetKey* key) = 0;
    // Removes the first entry with the key's id.
    virtual bool UnregisterAsset(const cIAssetKey* key) = 0;
    // Cache modes: 0 none, 1 stream cache only, 2 permanent, 3 in use then retired.
    virtual bool GetAsset(const cIAssetKey* key, uint32 cacheMode, uint32 cid, uint32 iid, void** out) = 0;
    virtual bool GetIStreamById(const cIAssetKey* key, void** out, uint32 cacheFlag) = 0;
    // The asset as an input stream (interface 15); a non-zero cache flag uses the stream cache.
    virtual bool GetIStream(const cIAssetKey* key, void** out, uint32 cacheFlag) = 0;
    virtual bool WriteAsync(const cIAssetKey* key, int32 partIndex, int32 partCount, cIZKSerializableStream* data) = 0;
    virtual bool QueueAsyncRequest(cZKAsyncRequest* request) = 0;
    virtual const char* GetFilename(const cIAssetKey* key) = 0;
    // 0 empties the object caches; another id drops the permanent objects of that interface
    // that nobody else holds.
    virtual bool FlushCache(uint32 iid) = 0;
    virtual bool EnumerateAssets(const cZKString& text, tEnumerateFn fn) = 0;
    virtual bool LoadLoggedFiles(const cZKString& text, tLoadFn fn) = 0;
    // False when it found one (position updated), true when the registry ended.
    virtual bool FindNextAsset(const char* text, void** out, uint32* position) = 0;
};

class cZKAssetManager : public cZKStartable, public cIZKAssetManager {
public:
    static constexpr uint32 kIID = kIID_cIZKAssetManager;
    static constexpr uint32 kClassId = 73;
    static constexpr uint32 kServicePriority = 0;
    static constexpr uint32 kServiceTickPriority = 5;
    // Every this many ticks one unused in-use object retires.
    static constexpr uint32 kRetireEveryTicks = 30;
    static constexpr uint32 kWorkerWaitMs = 5000;

    // Names the folder walk never registers: exact paths below the scanned folder.
    typedef std::set<std::string> tSkipSet;
    typedef std::function<void(const cIAssetKey*)> tFoundFn;

    cZKAssetManager();
    ~cZKAssetManager() override;
    cZKAssetManager(const cZKAssetManager&) = delete;
    cZKAssetManager& operator=(const cZKAssetManager&) = delete;

    // cIObject, shared by both sides: 1 and 4 give the startable side, 54 and 72 the service.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override { return cZKStartable::AddRef(); }
    int32 Release() override { return cZKStartable::Release(); }

    // cIZKService.
    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    // `tick` is the framework's tick number; callers (and tests) drive it.
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return kServicePriority; }
    uint32 GetTickPriority() override { return kServiceTickPriority; }
    const char* GetName() override { return "cZKAssetManager"; }
    void SetRegistered(bool value) override { mRegistered = value; }
    bool IsRegistered() override { return mRegistered; }

    // cIZKAssetManager.
    void ScanAssets(bool rescan) override;
    bool MountAsset(const cIAssetKey* key) override;
    bool UnmountAsset(const cIAssetKey* key) override;
    bool RegisterAsset(const cIAssetKey* key) override;
    bool UnregisterAsset(const cIAssetKey* key) override;
    bool GetAsset(const cIAssetKey* key, uint32 cacheMode, uint32 cid, uint32 iid, void** out) override;
    bool GetIStreamById(const cIAssetKey* key, void** out, uint32 cacheFlag) override;
    bool GetIStream(const cIAssetKey* key, void** out, uint32 cacheFlag) override;
    bool WriteAsync(const cIAssetKey* key, int32 partIndex, int32 partCount, cIZKSerializableStream* data) override;
    bool QueueAsyncRequest(cZKAsyncRequest* request) override;
    const char* GetFilename(const cIAssetKey* key) override;
    bool FlushCache(uint32 iid) override;
    bool EnumerateAssets(const cZKString& text, tEnumerateFn fn) override;
    bool LoadLoggedFiles(const cZKString& text, tLoadFn fn) override;
    bool FindNextAsset(const char* text, void** out, uint32* position) override;

    // cIZKStartable: the worker thread "AssetManager::AsyncOps".
    uint32 Run(cIZKThread* thread) override;
    void OnThreadInit(cIZKThread* thread, uint32 index) override;

    // Walks `path` and hands every file to `found` as "<path>/<sub>/<name>"; returns the count.
    // Linked folders are followed; a folder already visited (same device and inode) is not
    // entered again; entries whose full name is in `skip` are left out.
    static uint32 LogPath(const char* path, const char* pattern, const tSkipSet& skip, const tFoundFn& found);
    // What the scan of the working folder leaves out: "./ssl", "./logs", the database file and
    // its "-journal", "-wal" and "-shm" siblings.
    static tSkipSet DefaultSkipSet();

    // Adds a source at the front of the list (after its Init) and offers it every registered key.
    void AddDataSource(cIZKDataSource* source);
    // The framework this service uses (default: the process's).
    void SetFramework(cIFramework* framework) { mFramework = framework; }

    // Worker plumbing: starts the worker when needed (one, also for callers on several threads)
    // and queues one request for it. False while the service shuts down.
    bool EnqueueRequest(cIObject* request);
    bool IsWorkerRunning();
    // True from the start of Shutdown until the worker has been stopped.
    bool IsStopping() const { return mStopping.load(); }
    // Requests queued and not yet taken by the worker.
    size_t GetQueuedCount();

    // Inspection.
    bool IsInitialised() const { return mInitialised; }
    size_t GetAssetCount() const { return mAssets.size(); }
    size_t GetDataSourceCount() const { return mDataSources.size(); }
    size_t GetStreamCacheCount();
    size_t GetInUseCount();
    size_t GetRetiredCount();
    // The tick the framework's tick pass enters the manager from next.
    uint32 GetNextRetireTick() const { return mNextRetireTick.load(std::memory_order_acquire); }
    size_t GetPermanentCount();
    uint32 GetRetiredLimit() const { return mRetiredLimit; }
    uint32 GetStreamCacheLimit() const { return mStreamCacheLimit; }
    bool IsStreamCached(uint32 id);

protected:
    // Performs one queued request on the worker thread: a cZKAsyncRequest by its type.
    virtual void PerformRequest(cIObject* request);
    void ProcessAsyncRead(cZKAsyncRequest* request);
    void ProcessAsyncWrite(cZKAsyncRequest* request);
    void ProcessAsyncSHA1HashCheck(cZKAsyncRequest* request);

private:
    typedef std::map<uint32, tAutoRefCount<cIObject>> tObjectMap;
    typedef std::list<uint32> tOrder;
    typedef std::map<uint32, std::pair<tAutoRefCount<cIObject>, tOrder::iterator>> tOrderedMap;

    cIFramework* Framework();
    bool CreateObject(uint32 cid, uint32 iid, void** out);
    // Hands a result to the event handler (service 92); dropped when there is none.
    void PostResult(cIZKEvent* event);
    // Appends without the name check: the scan's own names come from the folder walk.
    void AddRegistered(const cIAssetKey* key);
    const cIAssetKey* FindRegistered(uint32 id) const;

    bool mInitialised = false;
    bool mRegistered = false;
    cIFramework* mFramework = nullptr;
    // The tick pass's work word: the next tick that retires (a multiple of kRetireEveryTicks).
    std::atomic<uint32> mNextRetireTick{0};

    tObjectMap mPermanentCache;
    cZKCriticalSection mPermanentLock;
    tObjectMap mInUseCache;
    cZKCriticalSection mInUseLock;
    cZKCriticalSection mRetiredLock;
    tOrder mRetiredOrder;
    tOrderedMap mRetiredCache;
    uint32 mRetiredLimit = 5;
    cZKCriticalSection mStreamLock;
    tOrderedMap mStreamCache;
    tOrder mStreamOrder;
    uint32 mStreamCacheLimit = 1;

    std::vector<tAutoRefCount<cIAssetKey>> mAssets;
    // Guards the source list against the worker's reads.
    cZKCriticalSection mSourceLock;
    std::list<tAutoRefCount<cIZKDataSource>> mDataSources;

    // Held while the worker is started and while Shutdown begins: one worker at most, and no
    // request queued behind Shutdown's back.
    cZKCriticalSection mWorkerLock;
    cZKCriticalSection mQueueLock;
    cZKSemaphore mQueueSignal;
    std::deque<tAutoRefCount<cIObject>> mQueue;
    std::atomic<bool> mStopping{false};
};
