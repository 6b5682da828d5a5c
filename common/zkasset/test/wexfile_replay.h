#pragma once
// Feeds one archive image through the archive reader the way a mount does: the image is
// written to `name` (relative to the working folder), opened with Init, every entry the
// directory lists is looked up and loaded, the names are registered with `manager` and
// unregistered again, and the archive is shut down. Shared by the fuzz target and the test that
// replays its corpus. True when the reader accepted the image.
#include <cstdint>
#include <cstdio>

#include "assetkey.h"
#include "wexfile.h"
#include "zkassetmanager.h"
#include "zkmemory.h"
#include "zkrecord.h"

inline bool ZKReplayWexImage(const char* name, const uint8_t* data, size_t size, cIZKAssetManager* manager) {
    FILE* out = std::fopen(name, "wb");
    if (out == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written) return false;

    tAutoRefCount<cWexFile> archive(new ZK_NEW(kMemFileIO, "cWexFile") cWexFile());
    cAssetKey key = cAssetKey::FromText(name);
    if (!archive->Init(&key)) return false;
    for (const auto& entry : archive->GetEntries()) {
        cAssetKey byId(entry->entryId);
        tAutoRefCount<cIZKRecord> record;
        // A lookup finds the first entry with the id; its record holds exactly that entry.
        const cWexFile::cWexFileDirectoryEntry* found = archive->FindEntry(entry->entryId);
        if (found == nullptr) __builtin_trap();
        if (archive->GetAssetRecord(&byId, kIID_cIZKRecord, &record) && record->GetSize() != found->size)
            __builtin_trap();
    }
    archive->RegisterAssets(manager);
    archive->UnregisterAssets(manager);
    archive->Shutdown();
    return true;
}
