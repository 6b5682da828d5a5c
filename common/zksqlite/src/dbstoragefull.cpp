#include "dbstoragefull.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>

#include "zkeventdelivery.h"
#include "zklog.h"

namespace {
// Whether an episode is going on (one database file per process), and when a write was last
// refused in it. A nearly full disk takes some writes (a page of the log, an update in place) and
// refuses the next: an episode ends only after writes went through for kQuiet.
std::atomic<bool> gFull{false};
std::atomic<int64_t> gLastRefusedMs{0};
constexpr int64_t kQuietMs = 30000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string FolderOf(sqlite3* db) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    std::string folder = file != nullptr ? file : "";
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
}
}  // namespace

bool ZKDB::IsStorageFull(int rc) { return (rc & 0xFF) == SQLITE_FULL; }

void ZKDB::NoteWriteRefused(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL:
        case SQLITE_ABORT:
            ZKNoteWriteFailed();
            break;
        default:
            break;
    }
}

void ZKDB::NoteStorageFull(sqlite3* db) {
    gLastRefusedMs.store(NowMs(), std::memory_order_relaxed);
    if (gFull.exchange(true, std::memory_order_relaxed)) return;
    ZKLog(2, kLogDB, "The data folder %s is full: changes (quotes, points, settings) are not stored until space is "
                     "freed there",
          FolderOf(db).c_str());
}

void ZKDB::NoteStored(sqlite3* db) {
    if (!gFull.load(std::memory_order_relaxed) || NowMs() - gLastRefusedMs.load(std::memory_order_relaxed) < kQuietMs ||
        !gFull.exchange(false, std::memory_order_relaxed))
        return;
    ZKLog(2, kLogDB, "The data folder %s has space again: changes are stored again", FolderOf(db).c_str());
}
