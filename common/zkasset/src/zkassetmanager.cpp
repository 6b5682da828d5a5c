/*
 * Keeps the list of known asset names, turns a name into a stream or a finished object, and runs
 * slow file work on one background thread. Init scans the working folder into mAssets and then
 * offers those names to each data source for mounting. GetAsset looks in its caches first, then
 * goes through GetIStreamById and GetIStream to the sources, the last added one first.
 * Asynchronous requests wait in a queue that Run empties, and their results come back as events
 * through PostResult. Where two locks nest, mInUseLock comes before mRetiredLock and mWorkerLock
 * before mQueueLock; keep that order.
 */
#include "zkassetmanager.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sha1.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkplatform_dirwalk.h"
#include "zkprocess.h"
#include "zkprofileman.h"

namespace {

constexpr uint32 kAssetKeyClassId = 123;
constexpr uint32 kWexSourceClassId = 192;
constexpr uint32 kLocalDriveClassId = 193;
// Together these bound the wait for a new worker in EnqueueRequest: 500 polls of 10 ms, about 5
// seconds.
constexpr uint32 kStartPollMs = 10;
constexpr uint32 kStartPolls = 500;

// A plain, case-sensitive substring test: the text may sit anywhere in the name, not just at its
// end. Empty text matches, null text does not.
bool NameContains(const cIAssetKey* key, const char* text) {
    return key != nullptr && text != nullptr && std::strstr(key->GetKeyName(), text) != nullptr;
}

// A missing framework, a missing config and a null value all come out as the empty string, so
// callers need a single test. The text is copied, so the result does not depend on the config's
// own string.
std::string ConfigText(cIFramework* fw, const char* name) {
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    if (config == nullptr) return std::string();
    const cZKString& text = config->GetString(cAssetKey::FromText(name));
    return text.GetString() != nullptr ? std::string(text.GetString()) : std::string();
}

// Device and inode pairs of the folders entered so far. One instance is shared by the whole
// recursion and made anew for each LogPath call, so a later scan can visit the same folders again.
struct cWalkState {
    std::set<std::pair<uint64, uint64>> mVisited;
};

// Depth-first walk that returns the number of files reported below the path. The path must not be
// empty, because its last character is read; LogPath sees to that. A folder that cannot be listed
// counts as 0 and does not stop the rest of the walk.
uint32 Walk(const std::string& path, const cZKAssetManager::tSkipSet& skip, const cZKAssetManager::tFoundFn& found,
            cWalkState& state) {
    uint64 device = 0;
    uint64 inode = 0;
    // A folder reached twice (a link loop, or two links to one place) is walked once.
    if (ZKPlatform::PathIdentity(path, &device, &inode) && !state.mVisited.insert({device, inode}).second) return 0;
    std::vector<ZKPlatform::cFolderEntry> entries;
    if (!ZKPlatform::ListFolder(path, &entries)) return 0;
    uint32 count = 0;
    // Starting from "." this gives names such as "./data/a.txt", the same form the skip set uses.
    // The comparison is by exact text, so both sides must keep that form.
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const ZKPlatform::cFolderEntry& entry : entries) {
        const std::string full = prefix + entry.mName;
        // Tested before the folder check, so a skipped folder is not entered and nothing below it
        // is reported.
        if (skip.count(full) != 0) continue;
        // An entry whose status could not be read is treated as a file: it is reported and
        // counted, not descended into.
        if (entry.mStatusKnown && entry.mIsFolder) {
            count += Walk(full, skip, found, state);
            continue;
        }
        if (found) {
            cAssetKey key = cAssetKey::FromText(full);
            found(&key);
        }
        ++count;
    }
    return count;
}

}  // namespace

cZKAssetManager::cZKAssetManager() : mQueueSignal(-1) {}

cZKAssetManager::~cZKAssetManager() {
    // The worker must be gone before the members it reads.
    mStopping.store(true);
    // Wakes the worker out of its wait, so that it sees mStopping now and not after the rest of
    // kWorkerWaitMs.
    mQueueSignal.Signal();
    StopThreads();
    ZKLog(6, kLogINIT, "cZKAssetManager destroyed");
}

// The first pointer given to ZKAnswer is the same for each known id, and a request for cIObject is
// answered with it too. Two cIObject results can therefore be compared to tell whether they are
// one object. An unknown id clears the output.
bool cZKAssetManager::QueryInterface(uint32 iid, void** out) {
    switch (iid) {
        case kIID_cIObject:
        case kIID_cIZKStartable:
            return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKStartable*>(this), out);
        case kIID_cIZKService:
            return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKService*>(this), out);
        case kIID_cIZKAssetManager:
            return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKAssetManager*>(this), out);
        default:
            *out = nullptr;
            return false;
    }
}

// A framework set on this object wins; otherwise the process-wide one is used, which may be null,
// so callers test the result.
cIFramework* cZKAssetManager::Framework() {
    if (mFramework != nullptr) return mFramework;
    return ZKProcessFramework();
}

// True means both that the framework reported success and that a pointer was delivered, so callers
// use the object without a null test of their own.
bool cZKAssetManager::CreateObject(uint32 cid, uint32 iid, void** out) {
    cIFramework* fw = Framework();
    return fw != nullptr && fw->CreateObject(cid, iid, out, __FILE__, __LINE__) && *out != nullptr;
}

// The scan has to come before the sources, because AddDataSource mounts from mAssets. A source
// that cannot be created is passed over and Init still succeeds. When Init runs again after
// Shutdown, the names already in mAssets are kept, since ScanAssets(false) leaves a filled list
// alone.
bool cZKAssetManager::Init() {
    if (mInitialised) return true;
    ScanAssets(false);
    // Order matters: AddDataSource puts each source at the front, so the local drive, added last,
    // is asked before the WexFile source.
    const uint32 sources[] = {kWexSourceClassId, kLocalDriveClassId};
    for (uint32 cid : sources) {
        tAutoRefCount<cIZKDataSource> source;
        if (CreateObject(cid, kIID_cIZKDataSource, &source)) AddDataSource(source.Get());
    }
    mRetiredLimit = 50;
    mStreamCacheLimit = 20;
    // Entered from the tick its word names: the next one that retires (see OnTick).
    mNextRetireTick.store(0, std::memory_order_relaxed);
    if (cIFramework* fw = Framework()) fw->RegisterOnTickGated(kSID_AssetManager, &mNextRetireTick, kGateFromNumber);
    mInitialised = true;
    return true;
}

bool cZKAssetManager::Shutdown() {
    if (!mInitialised) return true;
    // The worker goes first, so that no read is running while the sources close their files.
    {
        // EnqueueRequest tests mStopping under this same lock. A request is therefore either
        // queued before this point and removed by the clear below, or refused.
        cZKScopedLock start(mWorkerLock);
        mStopping.store(true);
    }
    mQueueSignal.Signal();
    StopThreads();
    {
        // Requests the worker did not take are dropped.
        cZKScopedLock lock(mQueueLock);
        mQueue.clear();
    }
    {
        cZKScopedLock lock(mSourceLock);
        for (auto& source : mDataSources) source->Shutdown();
        mDataSources.clear();
    }
    // Reset once the worker has been stopped, so that a later Init can be followed by new
    // requests; otherwise EnqueueRequest would go on refusing them.
    mStopping.store(false);
    mInitialised = false;
    return true;
}

// A source whose Init fails is not added. The source joins the list only after its mounting is
// done, so GetIStream does not ask it while it is still being filled.
void cZKAssetManager::AddDataSource(cIZKDataSource* source) {
    if (source == nullptr || !source->Init()) return;
    // Mounting registers further assets (archives inside archives): start over after each.
    size_t i = 0;
    while (i < mAssets.size()) {
        // Held by its own reference, because Mount may add to mAssets and move the vector's
        // elements.
        tAutoRefCount<cIAssetKey> key = mAssets[i];
        if (source->CanMount(key) && source->Mount(key)) {
            i = 1;
            continue;
        }
        ++i;
    }
    cZKScopedLock lock(mSourceLock);
    mDataSources.push_front(tAutoRefCount<cIZKDataSource>(source));
}

// Lists what the scan must leave out: two folders, and the database file with its three companion
// files. Names must be in the scan's "./" form to have an effect.
cZKAssetManager::tSkipSet cZKAssetManager::DefaultSkipSet() {
    tSkipSet skip = {"./ssl", "./logs"};
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    std::string db = ConfigText(fw, "DBFilePath");
    if (!db.empty()) {
        // A database path inside the working folder becomes the scan's own form of the name.
        cZKString cwd;
        ZKPath::GetWorkingDir(cwd);
        const std::string base = cwd.GetString() != nullptr ? cwd.GetString() : "";
        // With working folder "/srv/app", "/srv/app/data/x.db" becomes "./data/x.db", and a bare
        // "x.db" becomes "./x.db". An absolute path outside the folder stays as it is and matches
        // nothing in a scan of ".".
        if (!base.empty() && db.compare(0, base.size() + 1, base + "/") == 0) db = "./" + db.substr(base.size() + 1);
        else if (db[0] != '/' && db.compare(0, 2, "./") != 0) db = "./" + db;
    } else {
        db = "./chirpadoo_" + ConfigText(fw, "AppInstanceId") + ".db";
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) skip.insert(db + suffix);
    return skip;
}

// Prepares the start path for Walk and returns its count. With a null function the files are
// counted but not reported.
uint32 cZKAssetManager::LogPath(const char* path, const char* pattern, const tSkipSet& skip, const tFoundFn& found) {
    // Every entry matches: the pattern is always "*.*" and Linux names need no extension.
    (void)pattern;
    if (path == nullptr || *path == '\0') return 0;
    std::string start(path);
    // Brings the path into the form Walk builds on: ".\data\" becomes "./data". A lone "/" is
    // kept, since removing it would leave an empty path.
    for (char& c : start)
        if (c == '\\') c = '/';
    if (start.size() > 1 && start.back() == '/') start.pop_back();
    cWalkState state;
    return Walk(start, skip, found, state);
}

// A filled list is left alone unless a rescan is asked for. A rescan starts from an empty list, so
// names registered by hand or by mounting are dropped as well.
void cZKAssetManager::ScanAssets(bool rescan) {
    if (!mAssets.empty()) {
        if (!rescan) return;
        mAssets.clear();
    }
    const tSkipSet skip = DefaultSkipSet();
    const uint32 count = LogPath(".", "*.*", skip, [this](const cIAssetKey* key) { AddRegistered(key); });
    ZKLog(6, kLogFILE, "found %d files", static_cast<int>(count));
    for (const auto& key : mAssets) ZKLog(6, kLogFILE, "file: 0x%x - %s", key->GetId(), key->GetKeyName());
}

// Stores a copy in a key object of its own, because the key passed in may be a temporary, as the
// one made in Walk is. A second key with a known id is logged but still appended; lookups by id
// then find the earlier one.
void cZKAssetManager::AddRegistered(const cIAssetKey* key) {
    tAutoRefCount<cIAssetKey> copy;
    if (!CreateObject(kAssetKeyClassId, kIID_cIAssetKey, &copy)) return;
    copy->Set(key);
    if (FindRegistered(key->GetId()) != nullptr) ZKDebugLog("asset (%s) already registered", key->GetKeyName());
    mAssets.push_back(copy);
}

// A linear search that returns the first match. The pointer carries no reference of its own, so a
// caller that goes on to change the registry must take one, as GetIStreamById does.
const cIAssetKey* cZKAssetManager::FindRegistered(uint32 id) const {
    for (const auto& key : mAssets)
        if (key->GetId() == id) return key.Get();
    return nullptr;
}

bool cZKAssetManager::RegisterAsset(const cIAssetKey* key) {
    if (key == nullptr || !ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;
    AddRegistered(key);
    return false;
}

// Removes the first entry with this id; a duplicate further back stays and is found from then on.
// The return right after the erase is needed, because the iterator is no longer valid.
bool cZKAssetManager::UnregisterAsset(const cIAssetKey* key) {
    if (key == nullptr) return false;
    for (auto it = mAssets.begin(); it != mAssets.end(); ++it) {
        if ((*it)->GetId() == key->GetId()) {
            mAssets.erase(it);
            return true;
        }
    }
    return false;
}

// The first source that says it can mount the key decides the result. If its Mount fails, the
// remaining sources are not tried.
bool cZKAssetManager::MountAsset(const cIAssetKey* key) {
    if (key == nullptr) return false;
    for (auto& source : mDataSources)
        if (source->CanMount(key)) return source->Mount(key);
    return false;
}

bool cZKAssetManager::UnmountAsset(const cIAssetKey* key) {
    if (key == nullptr) return false;
    for (auto& source : mDataSources)
        if (source->CanMount(key)) return source->Unmount(key);
    return false;
}

// Asks the sources from front to back, and the first that delivers a stream wins. A nonzero
// cacheFlag looks in the stream cache first and stores a new stream afterwards. The name check
// runs before either, so a refused name gets no cached stream. If no source answers, this asserts
// and returns false.
bool cZKAssetManager::GetIStream(const cIAssetKey* key, void** out, uint32 cacheFlag) {
    ZK_PROFILE(cZKAssetManager_GetIStream);
    if (key == nullptr || out == nullptr) return false;
    *out = nullptr;
    if (!ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;
    if (cacheFlag != 0) {
        cZKScopedLock lock(mStreamLock);
        auto hit = mStreamCache.find(key->GetId());
        if (hit != mStreamCache.end()) {
            tAutoRefCount<cIZKIStream> stream;
            if (hit->second.first->QueryInterface(kIID_cIZKIStream, &stream)) {
                ZKLog(6, kLogFILE, "GetIStream() cached: 0x%x : %s", key->GetId(), key->GetKeyName());
                // The cache hands out the same stream object again, so it is taken back to the
                // start before the caller gets it.
                stream->Rewind();
                // Moves the id to the front as the most recently used. A splice within one list
                // keeps its iterators valid, so the one stored in the cache entry still fits.
                mStreamOrder.splice(mStreamOrder.begin(), mStreamOrder, hit->second.second);
                return hit->second.first->QueryInterface(kIID_cIZKIStream, out);
            }
        }
    }
    // Copying the list keeps the sources referenced while they are asked, and lets the slow
    // reading run without mSourceLock.
    std::list<tAutoRefCount<cIZKDataSource>> sources;
    {
        cZKScopedLock lock(mSourceLock);
        sources = mDataSources;
    }
    for (auto& source : sources) {
        if (!source->GetAssetRecord(key, kIID_cIZKIStream, out)) continue;
        ZKLog(6, kLogFILE, "GetIStream() 0x%x : %s", key->GetId(), key->GetKeyName());
        if (cacheFlag != 0) {
            cZKScopedLock lock(mStreamLock);
            tAutoRefCount<cIObject> object;
            static_cast<cIObject*>(*out)->QueryInterface(kIID_cIObject, &object);
            // The lock was free while the sources were read, so another thread may have stored
            // this id meanwhile. That entry is kept, and the order list does not get the id twice.
            if (mStreamCache.find(key->GetId()) == mStreamCache.end()) {
                mStreamOrder.push_front(key->GetId());
                mStreamCache.emplace(key->GetId(), std::make_pair(object, mStreamOrder.begin()));
                // With the limit of 20 set in Init, storing a 21st stream drops the one at the
                // back, the least recently used.
                if (mStreamOrder.size() > mStreamCacheLimit) {
                    mStreamCache.erase(mStreamOrder.back());
                    mStreamOrder.pop_back();
                }
            }
        }
        return true;
    }
    ZKDebugLog("datasource::GetAssetRecord() returned NULL");
    ZK_ASSERT_FAIL("Failed to load record");
    return false;
}

// Looks the key up by id and goes on with the registered key, so the name that reaches the sources
// is the registered one and not the caller's spelling. An id that is not registered asserts and
// fails.
bool cZKAssetManager::GetIStreamById(const cIAssetKey* key, void** out, uint32 cacheFlag) {
    if (key == nullptr || out == nullptr) return false;
    const cIAssetKey* registered = FindRegistered(key->GetId());
    if (registered == nullptr) {
        ZKDebugLog("Failed to find assetkey : 0x%x : %s", key->GetId(), key->GetKeyName());
        ZK_ASSERT_FAIL("Failed to find key for assetid");
        return false;
    }
    // Held across the call: the registry may change under a source's Mount.
    tAutoRefCount<cIAssetKey> hold(const_cast<cIAssetKey*>(registered));
    return GetIStream(hold.Get(), out, cacheFlag);
}

// Returns a finished object, built from its stream when no cache has it. Mode 2 keeps objects
// until FlushCache drops them; mode 3 keeps them in the in-use cache, from where OnTick retires
// them. Other modes do not cache the object. The mode is also passed on as the stream's cacheFlag,
// so a nonzero mode caches the stream too.
bool cZKAssetManager::GetAsset(const cIAssetKey* key, uint32 cacheMode, uint32 cid, uint32 iid, void** out) {
    if (key == nullptr || out == nullptr) return false;
    *out = nullptr;
    const uint32 id = key->GetId();
    if (cacheMode == 2) {
        cZKScopedLock lock(mPermanentLock);
        auto hit = mPermanentCache.find(id);
        // A cached object that does not offer the wanted interface counts as a miss, and a fresh
        // object is loaded below.
        if (hit != mPermanentCache.end() && hit->second->QueryInterface(iid, out)) return true;
    } else if (cacheMode == 3) {
        cZKScopedLock inUse(mInUseLock);
        auto hit = mInUseCache.find(id);
        if (hit != mInUseCache.end()) {
            if (hit->second->QueryInterface(iid, out)) return true;
        } else {
            // Taken while mInUseLock is held, as in OnTick. Reversing the order in one of the two
            // places could deadlock them.
            cZKScopedLock retired(mRetiredLock);
            auto old = mRetiredCache.find(id);
            if (old != mRetiredCache.end()) {
                // This reference keeps the object alive between leaving the retired cache and
                // entering the in-use cache.
                tAutoRefCount<cIObject> object = old->second.first;
                mRetiredOrder.erase(old->second.second);
                mRetiredCache.erase(old);
                mInUseCache.emplace(id, object);
                if (object->QueryInterface(iid, out)) return true;
            }
        }
    }

    tAutoRefCount<cIZKSerializable> object;
    // Creating and reading run without a cache lock, so a slow load does not hold up other callers
    // or OnTick.
    if (!CreateObject(cid, kIID_cIZKSerializable, &object)) return false;
    tAutoRefCount<cIZKIStream> stream;
    if (!GetIStreamById(key, &stream, cacheMode)) return false;
    if (!object->Read(*stream.Get())) return false;

    ZK_PROFILE(cZKAssetManager_GetAsset_ReadStream_AssetCache);
    if (cacheMode == 2 || cacheMode == 3) {
        tAutoRefCount<cIObject> held;
        object->QueryInterface(kIID_cIObject, &held);
        // If the id was stored by another thread during the load, emplace leaves that entry in
        // place, and this caller still gets the object it has just read.
        cZKScopedLock lock(cacheMode == 2 ? mPermanentLock : mInUseLock);
        (cacheMode == 2 ? mPermanentCache : mInUseCache).emplace(id, held);
    }
    return object->QueryInterface(iid, out);
}

// Moves at most one unused object per due tick from the in-use to the retired cache, which spreads
// the work over many ticks. A retired object can still be brought back by GetAsset until newer
// ones push it out.
int32 cZKAssetManager::OnTick(uint32 tick, float&) {
    // The next multiple of the period after this tick; 0 when the counter wraps before it
    // (0 is a multiple too).
    const uint32 next = tick - tick % kRetireEveryTicks + kRetireEveryTicks;
    mNextRetireTick.store(next > tick ? next : 0, std::memory_order_release);
    if (tick % kRetireEveryTicks != 0) return 0;  // most ticks: not worth the profiler's time
    ZK_PROFILE(cZKAssetManager_OnTick);
    cZKScopedLock inUse(mInUseLock);
    for (auto it = mInUseCache.begin(); it != mInUseCache.end(); ++it) {
        // Only the cache holds it when the count is 1 (2 with the probe's own reference).
        const int32 count = it->second->AddRef();
        it->second->Release();
        if (count != 2) continue;
        cZKScopedLock retired(mRetiredLock);
        mRetiredOrder.push_front(it->first);
        mRetiredCache.emplace(it->first, std::make_pair(it->second, mRetiredOrder.begin()));
        // Erased last, because the lines above still read the id and the object from this entry.
        // The iterator is invalid afterwards, so the loop must end here.
        mInUseCache.erase(it);
        // With the limit of 50 set in Init, a 51st entry pushes out the one at the back, which was
        // retired longest ago.
        if (mRetiredOrder.size() > mRetiredLimit) {
            mRetiredCache.erase(mRetiredOrder.back());
            mRetiredOrder.pop_back();
        }
        break;
    }
    return 0;
}

// An iid of 0 empties the three object caches, whoever still uses the objects; those users keep
// their own references. Another iid goes through the permanent cache alone and drops the objects
// that offer this interface and are not in use elsewhere. The stream cache is not touched in
// either case.
bool cZKAssetManager::FlushCache(uint32 iid) {
    if (iid == 0) {
        {
            // Each lock is released before the next is taken, so this cannot clash with the nested
            // order used in GetAsset and OnTick.
            cZKScopedLock lock(mPermanentLock);
            mPermanentCache.clear();
        }
        {
            cZKScopedLock lock(mInUseLock);
            mInUseCache.clear();
        }
        cZKScopedLock lock(mRetiredLock);
        mRetiredCache.clear();
        mRetiredOrder.clear();
        return true;
    }
    cZKScopedLock lock(mPermanentLock);
    for (auto it = mPermanentCache.begin(); it != mPermanentCache.end();) {
        void* probe = nullptr;
        bool drop = false;
        if (it->second->QueryInterface(iid, &probe)) {
            // The probe holds one reference: 2 means only the cache holds the object.
            drop = it->second->AddRef() == 3;
            // These two releases undo the two references taken above, one from AddRef and one from
            // QueryInterface, and leave the cache's own.
            it->second->Release();
            static_cast<cIObject*>(it->second.Get())->Release();
        }
        if (drop) {
            // Erasing invalidates the iterator, so the pass starts over. That also gives earlier
            // entries another chance: one that the dropped object was still using may now be held
            // by the cache alone.
            mPermanentCache.erase(it);
            it = mPermanentCache.begin();
        } else {
            ++it;
        }
    }
    return true;
}

// Gives the registered name for the key's id, which may differ from the name in the key passed in.
// For an unknown id the caller's own name comes back, and for a null key an empty text.
const char* cZKAssetManager::GetFilename(const cIAssetKey* key) {
    if (key == nullptr) return "";
    const cIAssetKey* registered = FindRegistered(key->GetId());
    if (registered != nullptr) return registered->GetKeyName();
    ZKDebugLog("cZKAssetManager::GetFilename() failed to find key for : %s", key->GetKeyName());
    return key->GetKeyName();
}

// Calls the function for each name that contains the text, until it returns false. Null text is
// treated as empty and so matches each name. The result tells whether a name matched, and a null
// function still gives that answer.
bool cZKAssetManager::EnumerateAssets(const cZKString& text, tEnumerateFn fn) {
    const char* needle = text.GetString() != nullptr ? text.GetString() : "";
    uint32 count = 0;
    // The size is read at every step: the function may register further assets.
    for (size_t i = 0; i < mAssets.size(); ++i) {
        // Own reference for the duration of the call, since the function may change mAssets.
        tAutoRefCount<cIAssetKey> key = mAssets[i];
        if (!NameContains(key, needle)) continue;
        ++count;
        if (fn && !fn(key)) break;
    }
    return count != 0;
}

// Opens each matching asset without caching and passes on those whose stream also offers
// cIZKRecord. The inner function returns true even when an asset cannot be opened, so the pass
// goes on; the overall result speaks of matching names, not of successful loads.
bool cZKAssetManager::LoadLoggedFiles(const cZKString& text, tLoadFn fn) {
    return EnumerateAssets(text, [this, &fn](const cIAssetKey* key) {
        tAutoRefCount<cIZKIStream> stream;
        if (GetIStreamById(key, &stream, 0)) {
            tAutoRefCount<cIZKRecord> record;
            if (stream->QueryInterface(kIID_cIZKRecord, &record) && fn) fn(key, record);
        }
        return true;
    });
}

// Steps through the matches over several calls, and returns false when it has found one and true
// when there is none left. The position is the 1-based number of the last key looked at and starts
// at 0. For "a.txt", "b.wex", "c.txt" and the text "txt", the first call stops at 1, the second
// passes 2 and stops at 3, and the third returns true.
bool cZKAssetManager::FindNextAsset(const char* text, void** out, uint32* position) {
    if (out == nullptr || position == nullptr) return true;
    uint32 counter = 0;
    for (const auto& key : mAssets) {
        ++counter;
        if (counter <= *position) continue;
        *position = counter;
        if (NameContains(key, text)) {
            ZKLog(6, kLogFILE, "found file with requested extention: %s", key->GetKeyName());
            return !key->QueryInterface(kIID_cIAssetKey, out);
        }
    }
    return true;
}

namespace {

// The records and packets that carry asynchronous data: the bytes from the read position on.
uint64 UnreadSize(cIZKSerializableStream* stream) {
    // With 100 bytes in the stream and the read position at 30 this gives 70. A position at or
    // behind the end gives 0 rather than wrapping below zero.
    cZKIStream* in = stream->GetIStream();
    const uint64 size = stream->GetSize();
    const uint64 at = in != nullptr ? in->Tell() : 0;
    return at < size ? size - at : 0;
}

const uint8* ReadPointer(cIZKSerializableStream* stream) {
    // Points at the first of the bytes that UnreadSize counts, so the two belong together for one
    // write. Null when there is no data or no input stream.
    cZKIStream* in = stream->GetIStream();
    const uint8* data = stream->GetData();
    return data != nullptr && in != nullptr ? data + in->Tell() : nullptr;
}

// Numbers the write requests, process-wide; the first write gets 10,001.
std::atomic<uint32> sRequestCounter{10000};

}  // namespace

// Wraps the unread bytes of a stream into a write request that appends to the named file. True
// means queued, not written; the outcome arrives later in a cZKEvent_OnAsyncWrite. The part index
// and count are merely carried through to that event.
bool cZKAssetManager::WriteAsync(const cIAssetKey* key, int32 partIndex, int32 partCount,
                                 cIZKSerializableStream* data) {
    if (key == nullptr || data == nullptr || UnreadSize(data) == 0) return false;
    tAutoRefCount<cZKAsyncRequest> request(new ZK_NEW(kMemFileIO, "cZKAsyncRequest") cZKAsyncRequest());
    if (request.Get() == nullptr) return false;
    request->mType = cZKAsyncRequest::kTypeWrite;
    // fetch_add returns the value before the addition, so adding 1 gives this request its own
    // number even when several threads write at once.
    const uint32 sequence = sRequestCounter.fetch_add(1) + 1;
    // Sequence number in the upper 32 bits, asset id in the lower: number 10,001 (0x2711) with id
    // 0x1234 gives 0x0000271100001234. Two writes to one asset can so be told apart.
    request->mRequestId = (static_cast<uint64>(sequence) << 32) | key->GetId();
    request->mPartIndex = partIndex;
    request->mTotalParts = partCount;
    // Fixed now, while the worker looks at the stream later. If the read position moves forward
    // before then, fewer bytes are left than asked for and ProcessAsyncWrite refuses the write.
    request->mLength = UnreadSize(data);
    request->mOffset = cZKAsyncRequest::kAll;
    request->mStream = data;
    tAutoRefCount<cIAssetKey> copy;
    if (!CreateObject(kAssetKeyClassId, kIID_cIAssetKey, &copy)) return false;
    copy->Set(key);
    request->mKeys.push_back(copy);
    return QueueAsyncRequest(request);
}

// One refused name refuses the whole request. The caller learns that from the false result alone,
// as no event is posted for a request that was not queued.
bool cZKAssetManager::QueueAsyncRequest(cZKAsyncRequest* request) {
    if (request == nullptr) return false;
    // Writes and digests open the named files themselves: every name passes the one check.
    for (const auto& key : request->mKeys) {
        if (key.Get() == nullptr) {
            ZKLog(6, kLogFILE, "cZKAssetManager::QueueAsyncRequest() refused a request with a null key");
            return false;
        }
        if (!ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;
    }
    return EnqueueRequest(request);
}

// The count is tested first, so an empty set of threads is not taken for a running worker.
bool cZKAssetManager::IsWorkerRunning() { return GetThreadCount() != 0 && AreThreadsInState(kThreadRunning); }

// Starts the worker with the first request and adds the request to the end of the queue. The queue
// holds a reference, so the caller may let go of its own after a true result.
bool cZKAssetManager::EnqueueRequest(cIObject* request) {
    if (request == nullptr) return false;
    {
        cZKScopedLock start(mWorkerLock);
        if (mStopping.load()) return false;
        if (!IsWorkerRunning()) {
            // Threads that exist but are not running yet are waited for, not started a second
            // time. mWorkerLock keeps two callers from both starting one.
            if (GetThreadCount() == 0 && !StartThreads(1)) return false;
            for (uint32 i = 0; i < kStartPolls && !AreThreadsInState(kThreadRunning); ++i) ZKThread::Sleep(kStartPollMs);
        }
        // Queued under the start lock, so that Shutdown, once it holds it, sees every request.
        cZKScopedLock lock(mQueueLock);
        mQueue.push_back(tAutoRefCount<cIObject>(request));
    }
    mQueueSignal.Signal();
    return true;
}

// The request being worked on is not counted, because Run takes it off the queue before performing
// it.
size_t cZKAssetManager::GetQueuedCount() {
    cZKScopedLock lock(mQueueLock);
    return mQueue.size();
}

void cZKAssetManager::OnThreadInit(cIZKThread* thread, uint32 index) {
    if (thread != nullptr) thread->SetIndex(index);
}

// The queue accepts objects of other classes, so the type is tested here. An object that is not a
// cZKAsyncRequest, or has another type value, is dropped without an event.
void cZKAssetManager::PerformRequest(cIObject* request) {
    cZKAsyncRequest* async = dynamic_cast<cZKAsyncRequest*>(request);
    if (async == nullptr) return;
    switch (async->mType) {
        case cZKAsyncRequest::kTypeRead:
            ProcessAsyncRead(async);
            break;
        case cZKAsyncRequest::kTypeWrite:
            ProcessAsyncWrite(async);
            break;
        case cZKAsyncRequest::kTypeSHA1:
            ProcessAsyncSHA1HashCheck(async);
            break;
        default:
            break;
    }
}

// Without a framework or an event handler the result is dropped, and whoever waits for the event
// is not told.
void cZKAssetManager::PostResult(cIZKEvent* event) {
    cIFramework* fw = Framework();
    if (fw == nullptr) return;
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler, fw);
    if (handler.Get() == nullptr) return;
    handler->PostEvent(event);
}

// Reads the named assets one behind the other into the request's stream and reports with an event.
// The first asset that no source can read sets the status to 0 and ends the loop; what was read
// before it stays in the stream.
void cZKAssetManager::ProcessAsyncRead(cZKAsyncRequest* request) {
    tAutoRefCount<cZKEvent_OnAsyncRead> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncRead") cZKEvent_OnAsyncRead());
    if (event.Get() == nullptr) return;
    event->mRequestId = request->mRequestId;
    event->mStream = request->mStream;
    // The length asked for, taken before the loop counts mLength down; it is not a count of the
    // bytes that arrived.
    event->mBytes = request->mLength;
    event->mStatus = 1;
    cIZKSerializableStream* target = request->mStream.Get();
    if (target == nullptr) {
        event->mStatus = 0;
        ZKDebugLog("ProcessAsyncRead() ERROR due to lack of supplied output stream");
        ZK_ASSERT_FAIL("false");
    } else if (!request->mKeys.empty()) {
        std::list<tAutoRefCount<cIZKDataSource>> sources;
        {
            cZKScopedLock lock(mSourceLock);
            sources = mDataSources;
        }
        uint64 offset = request->mOffset;
        for (const auto& key : request->mKeys) {
            if (event->mStatus != 1) break;
            // Each asset goes behind the data already there.
            target->GetIStream()->Seek(target->GetSize());
            bool read = false;
            for (auto& source : sources) {
                uint64 n = 0;
                if (!source->ReadAsset(key, target, offset, request->mLength, &n)) continue;
                // Offset and length span the assets as a whole. With offset 10 and length 100, if
                // the first asset delivers 60 bytes, the next is asked for 40 from its own start.
                request->mLength -= n;
                offset = 0;
                read = true;
                break;
            }
            if (!read) {
                event->mStatus = 0;
                ZKDebugLog("ProcessAsyncRead() ERROR requested file: %s not found", key->GetKeyName());
                ZK_ASSERT_FAIL("false");
            }
            target->GetIStream()->Rewind();
        }
    }
    PostResult(event);
}

// Writes the unread part of the request's stream to the file named by the first key. Status and
// byte count start as failure and change only when each step has worked, so the branches that give
// up need not set them.
void cZKAssetManager::ProcessAsyncWrite(cZKAsyncRequest* request) {
    tAutoRefCount<cZKEvent_OnAsyncWrite> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncWrite")
                                                   cZKEvent_OnAsyncWrite());
    if (event.Get() == nullptr) return;
    event->mRequestId = request->mRequestId;
    event->mPartIndex = request->mPartIndex;
    event->mTotalParts = request->mTotalParts;
    event->mStatus = 0;
    event->mBytes = 0;
    cIZKSerializableStream* data = request->mStream.Get();
    tAutoRefCount<cIZKFile> file;
    if (data == nullptr) {
        ZKDebugLog("ProcessAsyncWrite failure due to lack of output stream");
        ZK_ASSERT_FAIL("false");
    } else if (request->mKeys.empty()) {
        // Nothing names a file.
    } else if (request->mLength > UnreadSize(data)) {
        // A prepared request may claim more than its stream holds: never write past its bytes.
        ZKLog(6, kLogFILE, "ProcessAsyncWrite: %s: %" PRIu64 " bytes asked, %" PRIu64 " held",
              request->mKeys[0]->GetKeyName(), request->mLength, UnreadSize(data));
    } else if (!CreateObject(cZKFile::kClassId, kIID_cIZKFile, &file)) {
        // No file object: the event reports the failure.
    } else {
        file->SetFilename(cZKString(request->mKeys[0]->GetKeyName()));
        if (!file->Open(cIZKFile::kAccessReadWrite, cIZKFile::kOpenAlways, cIZKFile::kShareRead)) {
            ZKLog(6, kLogFILE, "ProcessAsyncWrite: cannot open %s", request->mKeys[0]->GetKeyName());
        } else {
            // kAll stands for no offset and means appending at the end of the file; another value
            // is a position from the start.
            const bool placed = request->mOffset != cZKAsyncRequest::kAll
                                    ? file->SetPosition(static_cast<int64>(request->mOffset), cIZKFile::kFromStart)
                                    : file->SetPosition(0, cIZKFile::kFromEnd);
            // mBytes receives the file position after the write, not the length written: 100 bytes
            // appended to a file of 400 give 500.
            if (placed && file->WriteExact(ReadPointer(data), request->mLength) && file->GetPosition(&event->mBytes)) {
                event->mStatus = 1;
            } else {
                // A full disk or a file taken away: the disk's failure, which the event reports.
                const int error = errno;
                event->mBytes = 0;
                ZKLog(6, kLogFILE, "ProcessAsyncWrite: %s could not be written (%s)", request->mKeys[0]->GetKeyName(),
                      std::strerror(error));
            }
            file->Close();
        }
    }
    PostResult(event);
}

// Computes one SHA1 over the named files as if they were joined, and sends the digest in an event.
// The files are opened directly, not through the data sources. No expected value is compared here;
// that is left to the receiver of the event.
void cZKAssetManager::ProcessAsyncSHA1HashCheck(cZKAsyncRequest* request) {
    constexpr uint64 kBlock = 0x4000;
    tAutoRefCount<cZKEvent_OnAsyncSHA1HashCheck> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncSHA1HashCheck")
                                                           cZKEvent_OnAsyncSHA1HashCheck());
    if (event.Get() == nullptr) return;
    event->mRequestId = request->mRequestId;
    tAutoRefCount<cIZKRecord> buffer;
    tAutoRefCount<cIZKFile> file;
    if (request->mKeys.empty()) {
        ZK_ASSERT_FAIL("cZKAssetManager::ProcessAsyncSHA1HashCheck() - no keys");
    } else if (CreateObject(cZKRecord::kClassId, kIID_cIZKRecord, &buffer) &&
               CreateObject(cZKFile::kClassId, kIID_cIZKFile, &file)) {
        buffer->GrowToHoldAdditional(kBlock);
        uint8* block = buffer->GetData();
        SHA1 sha1;
        sha1.Reset();
        uint64 offset = request->mOffset;
        uint64 remainingLength = request->mLength;
        // Growing the buffer may have failed, so pointer and size are both checked before a file
        // is read into it.
        const bool room = block != nullptr && buffer->GetTrueSize() >= kBlock;
        for (const auto& key : request->mKeys) {
            if (!room) break;
            file->SetFilename(cZKString(key->GetKeyName()));
            if (!file->Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead)) continue;
            if (!file->SetPosition(static_cast<int64>(offset), cIZKFile::kFromStart)) {
                ZK_ASSERT_FAIL("cZKAssetManager::ProcessAsyncSHA1HashCheck()  file->SetPosition failed ");
            } else {
                // Reads go in blocks of 0x4000 = 16,384 bytes: a length of 40,000 is asked for as
                // 16,384, 16,384 and 7,232. ReadWithCount puts the number actually read into n,
                // and that number is hashed and subtracted.
                uint64 n = std::min(kBlock, remainingLength);
                while (n > 0 && file->ReadWithCount(block, &n)) {
                    if (!sha1.Input(block, static_cast<size_t>(n)))
                        ZK_ASSERT_FAIL("cZKAssetManager::ProcessAsyncSHA1HashCheck() - sha1.Input() failed");
                    remainingLength -= n;
                    n = std::min(kBlock, remainingLength);
                }
            }
            file->Close();
            offset = 0;
        }
        // The length spans all the keys: only what is still missing after the last one is short.
        ZK_ASSERT(!remainingLength);
        if (!sha1.ResultBytes(event->mDigest)) {
            event->mDigest.Clear();
            ZK_ASSERT_FAIL("cZKAssetManager::ProcessAsyncSHA1HashCheck() - corrupt sha1");
        }
    }
    PostResult(event);
}

// The worker's loop: wait, take one request, perform it. A timed-out wait just goes round again,
// so the thread state and mStopping are looked at at least once per kWorkerWaitMs while idle.
uint32 cZKAssetManager::Run(cIZKThread* thread) {
    thread->SetName("AssetManager::AsyncOps");
    while (thread->IsState(kThreadRunning) && !mStopping.load()) {
        if (mQueueSignal.Wait(kWorkerWaitMs) != kWaitSignaled) continue;
        // Tested again after the wait, since the signal may have come from Shutdown; no further
        // request is started then.
        if (mStopping.load()) break;
        tAutoRefCount<cIObject> request;
        {
            // Held just long enough to take the request off, so that callers can queue more while
            // the file work runs.
            cZKScopedLock lock(mQueueLock);
            if (!mQueue.empty()) {
                request = mQueue.front();
                mQueue.pop_front();
            }
        }
        // One wake handles one request, so the worker signals itself afterwards in case more are
        // queued. Finding the queue empty ends this chain and the worker waits again.
        if (request.Get() != nullptr) {
            PerformRequest(request);
            // Look at the queue again at once.
            mQueueSignal.Signal();
        }
    }
    return 0;
}

// Taken under the cache's own lock, yet other threads may change the cache right after the return.
// Use it as a snapshot, not as a basis for a later step.
size_t cZKAssetManager::GetStreamCacheCount() {
    cZKScopedLock lock(mStreamLock);
    return mStreamCache.size();
}
size_t cZKAssetManager::GetInUseCount() {
    cZKScopedLock lock(mInUseLock);
    return mInUseCache.size();
}
size_t cZKAssetManager::GetRetiredCount() {
    cZKScopedLock lock(mRetiredLock);
    return mRetiredCache.size();
}
size_t cZKAssetManager::GetPermanentCount() {
    cZKScopedLock lock(mPermanentLock);
    return mPermanentCache.size();
}
bool cZKAssetManager::IsStreamCached(uint32 id) {
    cZKScopedLock lock(mStreamLock);
    return mStreamCache.count(id) != 0;
}
