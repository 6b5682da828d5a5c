/*
 * Keeps the list of mounted archives and serves assets out of them. Mount opens an archive as a
 * cWexFile and registers its entries with the asset manager, Unmount reverses both steps, and
 * GetAssetRecord asks the archives in turn until one delivers. The list mArchives is touched only
 * under mLock, and the manager is fetched anew for each mount or unmount instead of being kept.
 */
#include <cstring>

#include "wexfile.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkservice.h"

cDataSource_WexFile::~cDataSource_WexFile() {
    // A source released without Shutdown still closes its archives.
    Shutdown();
}

// The returned pointer is borrowed from `holder`, so it may be used only while the caller's holder
// lives.
cIZKAssetManager* cDataSource_WexFile::FetchManager(tAutoRefCount<cIZKAssetManager>& holder) {
    if (!ZKGetService(kSID_AssetManager, kIID_cIZKAssetManager, &holder)) return nullptr;
    return holder.Get();
}

bool cDataSource_WexFile::Init() {
    mInitialized = true;
    return true;
}

bool cDataSource_WexFile::Shutdown() {
    if (!mInitialized) return true;
    std::list<tAutoRefCount<cWexFile>> closing;
    {
        cZKScopedLock lock(mLock);
        for (auto& archive : mArchives) archive->Shutdown();
        // The list is emptied by swapping, so the references are dropped when `closing` goes at
        // the return, after the lock is released.
        closing.swap(mArchives);
    }
    mInitialized = false;
    return true;
}

bool cDataSource_WexFile::CanMount(const cIAssetKey* key) {
    // A substring test: "data.wex.bak" passes too. Whether the file really is an archive is
    // decided by cWexFile::Init during Mount.
    return key != nullptr && std::strstr(key->GetKeyName(), ".wex") != nullptr;
}

bool cDataSource_WexFile::Mount(const cIAssetKey* key) {
    if (key == nullptr) return false;
    {
        cZKScopedLock lock(mLock);
        for (const auto& archive : mArchives)
            if (archive->GetKey() != nullptr && archive->GetKey()->IsEqual(*key)) return false;
    }
    // The archive's name is a path like any other asset's.
    if (!ZKAsset::IsAssetNameAllowed(key->GetKeyName())) return false;
    tAutoRefCount<cWexFile> archive(new ZK_NEW(kMemFileIO, "cWexFile") cWexFile());
    // Init reads and checks the whole directory, so a damaged archive never reaches the list.
    if (archive.Get() == nullptr || !archive->Init(key)) return false;

    tAutoRefCount<cIZKAssetManager> holder;
    cIZKAssetManager* pAM = FetchManager(holder);
    if (pAM == nullptr) {
        ZK_ASSERT_MSG(pAM != nullptr, "pAM != NULL");
        // Needed before the reference goes, because the destructor of cWexFile asserts that the
        // archive is no longer initialised.
        archive->Shutdown();
        return false;
    }
    archive->RegisterAssets(pAM);
    cZKScopedLock lock(mLock);
    mArchives.push_back(archive);
    return true;
}

bool cDataSource_WexFile::Unmount(const cIAssetKey* key) {
    if (key == nullptr) return false;
    tAutoRefCount<cIZKAssetManager> holder;
    cIZKAssetManager* pAM = FetchManager(holder);
    if (pAM == nullptr) {
        ZK_ASSERT_MSG(pAM != nullptr, "pAM != nullptr");
        return false;
    }
    tAutoRefCount<cWexFile> removed;
    {
        cZKScopedLock lock(mLock);
        for (auto it = mArchives.begin(); it != mArchives.end(); ++it) {
            if ((*it)->GetKey() == nullptr || !(*it)->GetKey()->IsEqual(*key)) continue;
            removed = *it;
            // Must come before Shutdown, which empties the entry map that UnregisterAssets walks.
            removed->UnregisterAssets(pAM);
            removed->Shutdown();
            mArchives.erase(it);
            break;
        }
    }
    return removed.Get() != nullptr;
}

bool cDataSource_WexFile::GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) {
    if (key == nullptr || out == nullptr) return false;
    // Held through the read as well, so Unmount or Shutdown cannot close an archive while it is
    // serving, and the reordering below is not seen half done.
    cZKScopedLock lock(mLock);
    for (auto it = mArchives.begin(); it != mArchives.end(); ++it) {
        if (!(*it)->GetAssetRecord(key, iid, out)) continue;
        // The archive that served last is asked first next time.
        if (it != mArchives.begin()) mArchives.splice(mArchives.begin(), mArchives, it);
        return true;
    }
    return false;
}

size_t cDataSource_WexFile::GetArchiveCount() {
    cZKScopedLock lock(mLock);
    return mArchives.size();
}

std::vector<std::string> cDataSource_WexFile::GetArchiveNames() {
    cZKScopedLock lock(mLock);
    std::vector<std::string> names;
    for (const auto& archive : mArchives)
        names.emplace_back(archive->GetKey() != nullptr ? archive->GetKey()->GetKeyName() : "");
    return names;
}
