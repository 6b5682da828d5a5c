#include "dbstoragefull.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "zkeventdelivery.h"
#include "zklog.h"

namespace {
// One episode of a kind: whether it is going on (one database file per process), and when a
// write was last refused in it. A nearly full disk takes some writes (a page of the log, an
// update in place) and refuses the next: an episode ends only after writes went through for
// kQuiet.
struct cEpisode {
    std::atomic<bool> mOn{false};
    std::atomic<int64_t> mLastRefusedMs{0};
};
cEpisode gFull;
cEpisode gLocked;
constexpr int64_t kQuietMs = 30000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string FileOf(sqlite3* db) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return file != nullptr ? file : "";
}

std::string FolderOf(sqlite3* db) {
    std::string folder = FileOf(db);
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
}

// True for the refusal that begins an episode.
bool Refused(cEpisode& episode) {
    episode.mLastRefusedMs.store(NowMs(), std::memory_order_relaxed);
    return !episode.mOn.exchange(true, std::memory_order_relaxed);
}

// True when a stored write ends the episode.
bool Ended(cEpisode& episode) {
    return episode.mOn.load(std::memory_order_relaxed) &&
           NowMs() - episode.mLastRefusedMs.load(std::memory_order_relaxed) >= kQuietMs &&
           episode.mOn.exchange(false, std::memory_order_relaxed);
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

bool ZKDB::IsLocked(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

void ZKDB::NoteStorageFull(sqlite3* db) {
    if (!Refused(gFull)) return;
    ZKLogStreamer(2, kLogDB, "The data folder %s is full: changes (quotes, points, settings) are not stored until space is "
                             "freed there",
                  FolderOf(db).c_str());
}

namespace {
// Odd while a rewind of the program's own runs; each rewind's start and end add one.
std::atomic<uint64_t> gRewindMark{0};
std::atomic<int> gRewindMode{0};

const char* ModeName(int mode) {
    switch (mode) {
        case SQLITE_CHECKPOINT_RESTART:
            return "RESTART";
        case SQLITE_CHECKPOINT_TRUNCATE:
            return "TRUNCATE";
        case SQLITE_CHECKPOINT_FULL:
            return "FULL";
        default:
            return "PASSIVE";
    }
}
}  // namespace

void ZKDB::NoteRewind(bool begins, int mode) {
    if (begins) gRewindMode.store(mode, std::memory_order_relaxed);
    const uint64_t now = gRewindMark.load(std::memory_order_acquire);
    // Odd while running: a start makes it odd, an end even again.
    if (((now & 1) != 0) != begins) gRewindMark.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ZKDB::RewindMark() { return gRewindMark.load(std::memory_order_acquire); }

bool ZKDB::OwnLockSince(uint64_t mark) {
    const uint64_t now = gRewindMark.load(std::memory_order_acquire);
    return now != mark || (now & 1) != 0;
}

void ZKDB::WaitForOwnRewind(int limitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while ((gRewindMark.load(std::memory_order_acquire) & 1) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int ZKDB::StepWrite(sqlite3_stmt* statement, uint64_t* mark) {
    // A busy answer met while the checkpointer rewinds came at once (a transaction that already
    // reads cannot wait for the lock inside SQLite): the step had no effect, so after the rewind
    // it runs again. SQLITE_BUSY_SNAPSHOT is another writer's commit, which no wait mends. The
    // rewinds are bounded (their copy by the log's bound, their waits by a quarter second).
    constexpr int kTries = 200;
    uint64_t since = RewindMark();
    int rc = sqlite3_step(statement);
    for (int i = 0; i < kTries && IsLocked(rc) && rc != SQLITE_BUSY_SNAPSHOT && OwnLockSince(since); ++i) {
        sqlite3_reset(statement);
        WaitForOwnRewind(30000);
        since = RewindMark();
        rc = sqlite3_step(statement);
    }
    if (mark != nullptr) *mark = since;
    return rc;
}

void ZKDB::NoteLocked(sqlite3* db, uint64_t mark, int rc) {
    if (rc == SQLITE_BUSY_SNAPSHOT) {
        // Nothing holds the file now: the write's connection was still reading what the log held
        // before it was emptied, and the write could not follow on from that.
        ZKLog(3, kLogDB,
              "a write on %s was refused: a read of the same connection stayed open while the log was emptied; a "
              "fault of the program, not another program's lock",
              FileOf(db).c_str());
        return;
    }
    if (OwnLockSince(mark)) {
        // No other program is involved: saying so would send the streamer looking for one.
        ZKLog(3, kLogDB,
              "a write on %s was refused while the program's own checkpoint (%s) held the file; this is a fault "
              "of the program, not another program's lock",
              FileOf(db).c_str(), ModeName(gRewindMode.load(std::memory_order_relaxed)));
        return;
    }
    if (!Refused(gLocked)) return;
    // The words of the README's row, which says what to do.
    ZKLogStreamer(2, kLogDB,
                  "database file is locked by another connection: another program (another copy of the bot, a "
                  "database tool) holds %s, and changes are not stored until it lets go; stop that program",
                  FileOf(db).c_str());
}

void ZKDB::NoteStored(sqlite3* db) {
    if (Ended(gFull))
        ZKLogStreamer(2, kLogDB, "The data folder %s has space again: changes are stored again", FolderOf(db).c_str());
    if (Ended(gLocked)) ZKLog(6, kLogDB, "the database file %s is free again: changes are stored again", FileOf(db).c_str());
}
