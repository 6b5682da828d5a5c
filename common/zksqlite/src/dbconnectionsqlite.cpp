#include "dbconnectionsqlite.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <system_error>

#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkplatform_thread.h"
#include "zkprocess.h"
#include "zkthread.h"

namespace {

// "CREATE TABLE if not exists " and "CREATE TABLE ": the prefixes of a table's definition
// text as the tables write it and as SQLite keeps it.
constexpr size_t kCreatePrefix = 27;
constexpr size_t kStoredPrefix = 13;

// Turns a copy yields to a waiting statement before it pauses between looks.
constexpr uint32 kYieldsBeforeSleep = 64;

// The in-memory working database (see Open).
constexpr char kWorkingDatabase[] = "file:chirpadoo-working?vfs=memdb";

// Times the calling thread was switched out so far (preempted or waiting of its own accord).
int64 ThreadSwitches() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<int64>(usage.ru_nivcsw) + static_cast<int64>(usage.ru_nvcsw);
}

// The calling thread's CPU time so far, in microseconds.
int64 ThreadCpuUs() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    return static_cast<int64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

cIConfig* FrameworkConfig() {
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

// Drops the blanks directly before and after '(' and ','.
cZKString NormaliseDefinition(const cZKString& text) {
    cZKString out;
    const char* s = text.GetString();
    const size_t n = text.Length();
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == ' ') {
            size_t j = i;
            while (j < n && s[j] == ' ') ++j;
            const bool beforeMark = j < n && (s[j] == '(' || s[j] == ',');
            const char last = out.Length() > 0 ? out.At(out.Length() - 1) : '\0';
            const bool afterMark = last == '(' || last == ',';
            if (beforeMark || afterMark) {
                i = j - 1;
                continue;
            }
        }
        out.AppendChar(c);
    }
    return out;
}

bool StartsWithNoCase(const cZKString& text, const char* word) {
    const size_t n = std::strlen(word);
    return text.Length() >= n && strncasecmp(text.GetString(), word, n) == 0;
}

}  // namespace

cDBConnectionSQLite::cDBConnectionSQLite() = default;

cDBConnectionSQLite::~cDBConnectionSQLite() {
    // A connection dropped while open would leave its worker running on a freed object and lose
    // the changes since the last copy: close it (with its last copy) first.
    if (mIsOpen.load(std::memory_order_acquire) || mBackupThread != nullptr) Close();
    {
        std::lock_guard<std::mutex> lock(mQueryLock);
        mInterfaces.clear();
        mQueryCreators.clear();
    }
    ZKLog(6, kLogINIT, "cDBConnectionSQLite destroyed");
}

bool cDBConnectionSQLite::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cIDBConnection)
        return ZKAnswer(static_cast<cIDBConnection*>(this), static_cast<cIDBConnection*>(this), out);
    if (iid == kIID_cIZKService) return ZKAnswer(static_cast<cIDBConnection*>(this), static_cast<cIZKService*>(this), out);
    cIObject* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(mQueryLock);
        auto it = mInterfaces.find(iid);
        if (it != mInterfaces.end()) object = it->second.Get();
        if (object != nullptr) object->AddRef();
    }
    *out = object;
    return object != nullptr;
}

int32 cDBConnectionSQLite::Release() {
    const int32 r = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (r > 0) return r;
    delete this;
    return 0;
}

void cDBConnectionSQLite::Log(uint32 level, uint32 channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZKLogV(level, channel, format, args);
    va_end(args);
}

// --- Named queries ------------------------------------------------------------------------------

bool cDBConnectionSQLite::RegisterQuery(const cAssetKey& name, ZKDB::tQueryCreator creator) {
    std::lock_guard<std::mutex> lock(mQueryLock);
    mQueryCreators.emplace(name, std::move(creator));
    return true;
}

bool cDBConnectionSQLite::CreateQuery(const cAssetKey& name, cIDBQuery** out) {
    if (out == nullptr) return false;
    ZKDB::tQueryCreator creator;
    {
        std::lock_guard<std::mutex> lock(mQueryLock);
        auto it = mQueryCreators.find(name);
        if (it == mQueryCreators.end()) return false;
        creator = it->second;
    }
    cIDBQuery* query = creator ? creator() : nullptr;
    if (query == nullptr) return false;
    query->AddRef();
    query->SetName(name);
    *out = query;
    return true;
}

bool cDBConnectionSQLite::CloseQuery(cIDBQuery* query) { return query != nullptr && query->Close(); }

void cDBConnectionSQLite::RegisterInterface(uint32 iid, cIObject* object) {
    std::lock_guard<std::mutex> lock(mQueryLock);
    if (object == nullptr)
        mInterfaces.erase(iid);
    else
        mInterfaces[iid] = object;
}

// --- Open and close -----------------------------------------------------------------------------

bool cDBConnectionSQLite::OpenDatabase(const char*, uint16, const char*, const char*, const char* name) {
    if (IsOpen()) return true;
    SetDatabaseName(name);
    cZKString folder;
    ZKPath::GetWorkingDir(folder);
    return Open(folder);
}

bool cDBConnectionSQLite::LoadFileIntoMemory(const char** failure) {
    // The load reads through a connection of its own: a backup locks its destination's
    // connection before its source's, and the copies to the file go the other way round, so
    // the same two connections in both roles would be a lock-order inversion.
    sqlite3* source = nullptr;
    if (sqlite3_open_v2(mFilename.GetString(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(source);
        *failure = "sqlite3_open db file failed";
        return false;
    }
    const bool loaded = ReserveWorkingBuffer(DatabaseBytes(source), failure) && CopyIntoMemory(source, failure);
    sqlite3_close(source);
    return loaded;
}

bool cDBConnectionSQLite::ReserveWorkingBuffer(int64 fileBytes, const char** failure) {
    const int64 capacity = std::max<int64>(2 * fileBytes, kWorkingMinBytes);
    // Not touched here: the pages become resident as the database writes them.
    auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(capacity)));
    // Freed by SQLite when this fails, and with the connection; grown by it past the capacity.
    const int rc = buffer == nullptr ? SQLITE_NOMEM
                                     : sqlite3_deserialize(mpDBMemoryInstance, "main", buffer, 0, capacity,
                                                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc == SQLITE_OK) return true;
    Log(6, kLogDB, "cDBConnectionSQLite::Open() - no working buffer of %lld bytes: %s", static_cast<long long>(capacity),
        sqlite3_errstr(rc));
    *failure = "no memory for the working database";
    return false;
}

bool cDBConnectionSQLite::CopyIntoMemory(sqlite3* source, const char** failure) {
    const auto deadline = std::chrono::steady_clock::now() + mOpenRetry;
    for (;;) {
        sqlite3_backup* backup = sqlite3_backup_init(mpDBMemoryInstance, "main", source, "main");
        if (backup == nullptr) {
            *failure = "sqlite3_backup_init from file into memory failed";
            return false;
        }
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc == SQLITE_DONE) return true;
        if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) {
            Log(6, kLogDB, "cDBConnectionSQLite::Open() - reading the file: %s (%d)", sqlite3_errstr(rc), rc);
            *failure = (rc & 0xFF) == SQLITE_NOTADB ? "database file is not a database"
                                                    : "database file could not be copied into memory";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *failure = "database file is locked by another connection";
            return false;
        }
        ZKPlatform::SleepMs(20);
    }
}

bool cDBConnectionSQLite::Open(const cZKString& folder) {
    if (IsOpen()) return true;
    Close();

    cIConfig* config = FrameworkConfig();
    if (config != nullptr && config->IsSwitchPresent(kKey_DBFilePath)) {
        mFilename = config->GetString(kKey_DBFilePath);
    } else {
        mFilename = folder;
        mFilename.Append("/chirpadoo_");
        if (config != nullptr) mFilename.AppendString(config->GetString(kKey_AppInstanceId));
        mFilename.Append(".db");
    }
    const char* path = mFilename.GetString();
    Log(6, kLogDB, "cDBConnectionSQLite::Open( %s )", path);

    try {
        if (sqlite3_threadsafe() == 0) throw "DB NOT thread safe";
        // Nothing reads SQLite's memory statistics; kept, they take a global mutex on every
        // allocation and free of every statement step. Only possible before the library starts
        // (SQLITE_MISUSE afterwards, which changes nothing).
        static const int sMemStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        (void)sMemStatusOff;
        if (sqlite3_initialize() != SQLITE_OK) throw "sqlite3_initialize failed";

        int err = 0;
        bool created = false;
        if (!mFileLock.Open(path, kFileMode, &created, &err)) {
            Log(6, kLogDB, "cDBConnectionSQLite::Open( %s ) - %s", path, std::strerror(err));
            if (err == EWOULDBLOCK) throw "database file is in use by another connection";
            throw "database file cannot be opened for writing";
        }
        if (created) Log(6, kLogDB, "cDBConnectionSQLite::Open( %s ) - new database file", path);

        if (sqlite3_open_v2(path, &mpDBInstance, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK)
            throw "sqlite3_open db file failed";
        if (sqlite3_extended_result_codes(mpDBInstance, 1) != SQLITE_OK)
            ReportError("cDBConnectionSQLite::Open() - sqlite3_extended_result_codes failed");
        // SQLite falls back to read-only when it may not write: the copies would then be lost
        // without a word.
        if (sqlite3_db_readonly(mpDBInstance, "main") != 0) throw "database file is read-only";

        // The memdb VFS rather than ":memory:": SQLite restarts a running backup of a
        // ":memory:" database at each commit, so a copy in steps would never end while changes
        // keep coming; from a memdb database it carries the commit into the pages it copied.
        // A name without a leading '/' is private to this connection.
        if (sqlite3_open_v2(kWorkingDatabase, &mpDBMemoryInstance,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
                            nullptr) != SQLITE_OK)
            throw "sqlite3_open db memory failed";
        if (sqlite3_extended_result_codes(mpDBMemoryInstance, 1) != SQLITE_OK)
            ReportError("cDBConnectionSQLite::Open() - sqlite3_extended_result_codes failed");

        const char* failure = nullptr;
        if (!LoadFileIntoMemory(&failure)) throw failure;

        // The copy is complete only when every page reads back sound; a damaged file must not
        // be overwritten by its damaged copy.
        cZKString check;
        if (!SimpleQuery(cZKString("SELECT * FROM pragma_quick_check"), true, &check) || check != "ok")
            throw "database file is corrupt";

        if (!Connect()) throw "Connect failed";
        // The memory now holds what the file holds: only a commit from here on needs a copy.
        mCopiedChangeCount.store(mChangeCount.load());
        sqlite3_commit_hook(mpDBMemoryInstance, &cDBConnectionSQLite::OnCommit, this);
        mIsOpen.store(true, std::memory_order_release);
        return true;
    } catch (const char* message) {
        Log(6, kLogDB, "cDBConnectionSQLite::Open( %s ) failed: %s", path, message ? message : "");
        ReportError("cDBConnectionSQLite::Open");
        CloseHandles();
        ZK_ASSERT_MSG(false, "cDBConnectionSQLite::Open failed");
        return false;
    } catch (...) {
        Log(6, kLogDB, "cDBConnectionSQLite::Open( %s ) unknown exception", path);
        CloseHandles();
        return false;
    }
}

bool cDBConnectionSQLite::Connect() {
    if (mIsConnected) return true;
    SimpleQuery(cZKString(mUseUTF8 ? "PRAGMA encoding = \"UTF-8\"" : "PRAGMA encoding = \"UTF-16\""), true, nullptr);
    mIsConnected = true;
    return true;
}

void cDBConnectionSQLite::CloseHandles() {
    sqlite3_finalize(mBeginStatement);
    sqlite3_finalize(mCommitStatement);
    mBeginStatement = mCommitStatement = nullptr;
    {
        std::lock_guard<std::mutex> hold(mKeptSavepointsLock);
        for (auto& [text, statement] : mKeptSavepoints) sqlite3_finalize(statement);
        mKeptSavepoints.clear();
    }
    if (mpDBMemoryInstance != nullptr) {
        // Statements not yet finalised keep the connection until they are; their commits must
        // not reach this object any more.
        sqlite3_commit_hook(mpDBMemoryInstance, nullptr, nullptr);
        sqlite3_close_v2(mpDBMemoryInstance);
        mpDBMemoryInstance = nullptr;
    }
    if (mpDBInstance != nullptr) {
        if (sqlite3_close(mpDBInstance) != SQLITE_OK)
            Log(6, kLogDB, "cDBConnectionSQLite::Close() - file connection busy: %s", sqlite3_errmsg(mpDBInstance));
        mpDBInstance = nullptr;
    }
    // Only after SQLite closed its own descriptors of the file.
    mFileLock.Close();
}

bool cDBConnectionSQLite::Close() {
    mWorkerRunning.store(false, std::memory_order_release);
    WakeWorker();
    try {
        if (mBackupThread != nullptr) {
            if (mBackupThread->get_id() == std::this_thread::get_id()) {
                mBackupThread->detach();
                Log(6, kLogDB, "cDBConnectionSQLite::Close() - called from the backup worker");
            } else if (mBackupThread->joinable()) {
                mBackupThread->join();
            }
        }
    } catch (const std::system_error& e) {
        ZKDebugLog("%s", e.what());
    }
    delete mBackupThread;
    mBackupThread = nullptr;
    DropTickCopy();

    const uint32 me = ZKThread::GetCurrentThreadId();
    if (mTransactionThread.load() == me) {
        Log(6, kLogDB, "cDBConnectionSQLite::Close() - a transaction was still open: rolled back");
        Rollback();
    }
    // The last copy, whatever happened before, as long as the file was opened soundly.
    if (mIsOpen.load(std::memory_order_acquire)) BackupToFile();
    CloseHandles();
    mIsOpen.store(false, std::memory_order_release);
    return true;
}

// --- The service --------------------------------------------------------------------------------

bool cDBConnectionSQLite::Init() {
    if (!mServiceStarted) {
        cZKString folder;
        ZKPath::GetWorkingDir(folder);
        if (Open(folder)) {
            // The framework's loop ticks the service while a copy waits for the ticks.
            cIZKCOM* com = ZKProcessSingleton();
            cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
            if (fw != nullptr && fw->RegisterOnTickGated(kSID_Database, &mTickCopyWord, kGateWhileSet))
                SetCopyOnTick(true);
            if (StartBackupWorker()) mServiceStarted = true;
        }
    }
    return mServiceStarted;
}

bool cDBConnectionSQLite::Shutdown() {
    if (mServiceStarted) {
        Close();
        mServiceStarted = false;
    }
    return !IsOpen();
}

bool cDBConnectionSQLite::StartBackupWorker() {
    if (!IsOpen() || mBackupThread != nullptr) return false;
    mWorkerRunning.store(true, std::memory_order_release);
    try {
        mBackupThread = new ZK_NEW(kMemSystem, "DBWorkerBackup") std::thread(&cDBConnectionSQLite::WorkerBackup, this);
    } catch (const std::system_error& e) {
        Log(6, kLogDB, "cDBConnectionSQLite::StartBackupWorker() - %s", e.what());
        mBackupThread = nullptr;
    }
    if (mBackupThread == nullptr) mWorkerRunning.store(false, std::memory_order_release);
    return mBackupThread != nullptr;
}

void cDBConnectionSQLite::WorkerBackup() {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "DBWorkerBackup");
    const auto running = [this] { return mWorkerRunning.load(std::memory_order_acquire); };
    try {
        const auto period = std::max(mBackupPeriod, std::chrono::milliseconds(1));
        const auto interval = std::max(mCopyInterval, std::chrono::milliseconds(0));
        // The earliest start of the next copy.
        auto next = std::chrono::steady_clock::now();
        while (running()) {
            std::unique_lock<std::mutex> lock(mWorkerLock);
            mWorkerIdle.store(true, std::memory_order_seq_cst);
            NotifyProgress();
            // Asleep until a commit wakes it; the period only bounds how long a lost wake would
            // go unseen, and with nothing changed it sleeps on.
            const auto woken = [&] { return !running() || HasChangesSinceCopy(); };
            while (!mWorkerWake.wait_for(lock, period, woken)) {
            }
            mWorkerIdle.store(false, std::memory_order_seq_cst);
            if (!running()) break;
            if (std::chrono::steady_clock::now() < next) {
                mWorkerHeldBack.store(true, std::memory_order_seq_cst);
                NotifyProgress();
                // A direct copy (BackupToFile) that takes the change first sends it back to sleep.
                const bool taken =
                    mWorkerWake.wait_until(lock, next, [&] { return !running() || !HasChangesSinceCopy(); });
                mWorkerHeldBack.store(false, std::memory_order_seq_cst);
                if (taken) continue;
            }
            NotifyProgress();
            lock.unlock();
            if (!running()) break;
            const auto started = std::chrono::steady_clock::now();
            next = started + interval;
            // A copy that failed (the file locked, a write error) is tried again a period later,
            // not every interval.
            if (!(HasChangesSinceCopy() && Backup(mCopyOnTick)) && HasChangesSinceCopy()) next = started + period;
        }
    } catch (...) {
        ZKLog(6, kLogINIT, "cDBConnectionSQLite::WorkerBackup() exception: unknown");
        ZK_ASSERT_MSG(false, "cDBConnectionSQLite::WorkerBackup() exception: unknown");
    }
    mWorkerIdle.store(false, std::memory_order_seq_cst);
    mWorkerHeldBack.store(false, std::memory_order_seq_cst);
    NotifyProgress();
}

int cDBConnectionSQLite::OnCommit(void* self) {
    auto* c = static_cast<cDBConnectionSQLite*>(self);
    c->mChangeCount.fetch_add(1, std::memory_order_seq_cst);
    if (c->mWorkerIdle.load(std::memory_order_seq_cst)) c->WakeWorker();
    return 0;  // the commit goes ahead
}

void cDBConnectionSQLite::WakeWorker() {
    // The worker checks its condition under this lock before it sleeps: taking it here means
    // the wake below cannot fall between its check and its sleep.
    {
        std::lock_guard<std::mutex> lock(mWorkerLock);
    }
    mWorkerWake.notify_all();
}

bool cDBConnectionSQLite::BackupIfChanged() { return HasChangesSinceCopy() && BackupToFile(); }

bool cDBConnectionSQLite::WaitUntilCopied(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return !HasChangesSinceCopy(); });
}

bool cDBConnectionSQLite::WaitForWorkerIdle(bool idle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return mWorkerIdle.load(std::memory_order_seq_cst) == idle; });
}

bool cDBConnectionSQLite::WaitForWorkerHeldBack(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return mWorkerHeldBack.load(std::memory_order_seq_cst); });
}

void cDBConnectionSQLite::NotifyProgress() {
    {
        std::lock_guard<std::mutex> lock(mProgressLock);
    }
    mProgress.notify_all();
}

bool cDBConnectionSQLite::WaitForBackupCount(uint64 count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return GetBackupCount() > count; });
}

bool cDBConnectionSQLite::WaitForBusyCount(uint64 count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return GetBackupBusyCount() > count; });
}

bool cDBConnectionSQLite::BackupToFile() { return Backup(false); }

bool cDBConnectionSQLite::Backup(bool throughTicks) {
    if (mpDBInstance == nullptr || mpDBMemoryInstance == nullptr) return false;
    sqlite3* snapshot = nullptr;
    try {
        snapshot = TakeSnapshot();
        if (snapshot == nullptr) return false;
        uint64 changes = 0;
        uint64 finished = 0;
        const bool copied = throughTicks ? CopyThroughTicks(&snapshot, &changes, &finished)
                                         : CopyToSnapshot(snapshot, &changes, &finished);
        if (!copied) {
            sqlite3_close(snapshot);
            return false;
        }
        bool written = true;
        {
            // One file write at a time; a snapshot completed before the one the file holds
            // (a direct copy overtook this one) is older than the file and is not written.
            std::lock_guard<std::mutex> copying(mCopyLock);
            if (finished > mWrittenSnapshot) {
                written = WriteSnapshotToFile(snapshot);
                if (written) {
                    mWrittenSnapshot = finished;
                    if (changes > mCopiedChangeCount.load(std::memory_order_acquire))
                        mCopiedChangeCount.store(changes, std::memory_order_release);
                }
            }
        }
        // Closing unlinks its file: the page cache it filled is given back.
        sqlite3_close(snapshot);
        snapshot = nullptr;
        if (!written) return false;
        mBackupCount.fetch_add(1, std::memory_order_acq_rel);
        // A worker waiting for its interval with nothing left to copy goes back to sleep.
        WakeWorker();
        NotifyProgress();
        return true;
    } catch (const std::exception& e) {
        Log(6, kLogINIT, "cDBConnectionSQLite::WorkerBackup() exception: %s", e.what());
        ZK_ASSERT_MSG(false, "cDBConnectionSQLite::WorkerBackup() exception");
    } catch (...) {
        Log(6, kLogINIT, "cDBConnectionSQLite::WorkerBackup() exception: unknown");
        ZK_ASSERT_MSG(false, "cDBConnectionSQLite::WorkerBackup() exception: unknown");
    }
    mBackupInProgress.store(false, std::memory_order_release);
    if (snapshot != nullptr) sqlite3_close_v2(snapshot);
    return false;
}

int64 cDBConnectionSQLite::DatabaseBytes(sqlite3* db) {
    // Under the connection's mutex, which every statement on it holds while it runs: the size
    // is read between two statements, never while one writes it.
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    sqlite3_file* file = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->xFileSize(file, &size) != SQLITE_OK)
        size = 0;
    sqlite3_mutex_leave(mutex);
    return static_cast<int64>(size);
}

sqlite3* cDBConnectionSQLite::TakeSnapshot() {
    // An empty name: a temporary database file that SQLite makes (mode 0600) only when the first
    // page leaves the cache, unlinks once it is open, and that is gone when the connection
    // closes, whatever ends the process.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        // No journal: a copy that failed closes the snapshot instead of rolling it back.
        cZKString pragmas;
        pragmas.Format("PRAGMA journal_mode=OFF; PRAGMA cache_size=%d", kSnapshotCachePages);
        rc = sqlite3_exec(db, pragmas.GetString(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        Log(6, kLogDB, "cDBConnectionSQLite::BackupToFile() - no snapshot: %s",
            db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    mSnapshotsMade.fetch_add(1, std::memory_order_relaxed);
    return db;
}

void cDBConnectionSQLite::NoteStep(std::chrono::steady_clock::time_point started, int64 switchesBefore,
                                   int64 cpuBeforeUs, bool last) {
    const auto us = static_cast<uint64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    mStepCount.fetch_add(1, std::memory_order_relaxed);
    const auto raise = [](std::atomic<uint64>& slot, uint64 value) {
        uint64 longest = slot.load(std::memory_order_relaxed);
        while (value > longest && !slot.compare_exchange_weak(longest, value, std::memory_order_relaxed)) {
        }
    };
    raise(last ? mLongestLastStepUs : mLongestStepUs, us);
    if (last) raise(mLongestLastStepCpuUs, static_cast<uint64>(std::max<int64>(ThreadCpuUs() - cpuBeforeUs, 0)));
    if (ThreadSwitches() != switchesBefore) mStepsSwitchedOut.fetch_add(1, std::memory_order_relaxed);
}

cDBConnectionSQLite::cStepStats cDBConnectionSQLite::GetStepStats() const {
    cStepStats stats;
    stats.steps = mStepCount.load(std::memory_order_relaxed);
    stats.longestUs = mLongestStepUs.load(std::memory_order_relaxed);
    stats.longestLastUs = mLongestLastStepUs.load(std::memory_order_relaxed);
    stats.longestLastCpuUs = mLongestLastStepCpuUs.load(std::memory_order_relaxed);
    stats.switchedOut = mStepsSwitchedOut.load(std::memory_order_relaxed);
    stats.largestSnapshotCacheBytes = mLargestSnapshotCacheBytes.load(std::memory_order_relaxed);
    stats.snapshotsMade = mSnapshotsMade.load(std::memory_order_relaxed);
    return stats;
}

void cDBConnectionSQLite::ResetStepStats() {
    mStepCount.store(0, std::memory_order_relaxed);
    mLongestStepUs.store(0, std::memory_order_relaxed);
    mLongestLastStepUs.store(0, std::memory_order_relaxed);
    mLongestLastStepCpuUs.store(0, std::memory_order_relaxed);
    mStepsSwitchedOut.store(0, std::memory_order_relaxed);
    mLargestSnapshotCacheBytes.store(0, std::memory_order_relaxed);
    mSnapshotsMade.store(0, std::memory_order_relaxed);
}

bool cDBConnectionSQLite::StartSnapshot(sqlite3* snapshot, sqlite3_backup** backup) {
    *backup = sqlite3_backup_init(snapshot, "main", mpDBMemoryInstance, "main");
    if (*backup != nullptr) return true;
    Log(6, kLogDB, "cDBConnectionSQLite::BackupToFile() - %s", sqlite3_errmsg(snapshot));
    return false;
}

int cDBConnectionSQLite::StepSnapshot(sqlite3* snapshot, sqlite3_backup* backup, int pages, uint64* changes,
                                      uint64* finished) {
    const auto started = std::chrono::steady_clock::now();
    const int64 switches = ThreadSwitches();
    const int64 cpu = ThreadCpuUs();
    mBackupInProgress.store(true, std::memory_order_release);
    // Read before the step: whatever committed up to here is in the snapshot once the step
    // ends the copy (a later commit is carried into it as well, and counts after).
    *changes = mChangeCount.load(std::memory_order_seq_cst);
    const int rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_DONE) *finished = ++mSnapshotsFinished;
    mBackupInProgress.store(false, std::memory_order_release);
    NoteStep(started, switches, cpu, rc == SQLITE_DONE);
    int cacheBytes = 0;
    int highwater = 0;
    if (sqlite3_db_status(snapshot, SQLITE_DBSTATUS_CACHE_USED, &cacheBytes, &highwater, 0) == SQLITE_OK) {
        const auto bytes = static_cast<uint64>(std::max(cacheBytes, 0));
        uint64 largest = mLargestSnapshotCacheBytes.load(std::memory_order_relaxed);
        while (bytes > largest &&
               !mLargestSnapshotCacheBytes.compare_exchange_weak(largest, bytes, std::memory_order_relaxed)) {
        }
    }
    return rc;
}

bool cDBConnectionSQLite::CopyToSnapshot(sqlite3* snapshot, uint64* changes, uint64* finished) {
    sqlite3_backup* backup = nullptr;
    {
        std::lock_guard<std::mutex> lock(mBackupMutex);
        if (!StartSnapshot(snapshot, &backup)) return false;
    }
    int rc = SQLITE_OK;
    uint32 steps = 0;
    uint32 busy = 0;
    bool abandoned = false;
    for (;;) {
        // A statement or transaction that waits for the lock goes first: the copy never takes
        // the lock twice in a row while one waits, so it waits for one step at most.
        for (uint32 spins = 0; mStatementWaiters.load(std::memory_order_acquire) != 0; ++spins) {
            // A waiter that the lock's holder keeps out (another transaction) is not spun for.
            if (spins < kYieldsBeforeSleep)
                std::this_thread::yield();
            else
                ZKPlatform::SleepMs(1);
        }
        {
            std::lock_guard<std::mutex> lock(mBackupMutex);
            rc = StepSnapshot(snapshot, backup, kBackupPages, changes, finished);
        }
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK) {
            busy = 0;
        } else if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
            // A transaction opened on the working database outside BeginTransaction.
            if (++busy >= kBackupBusyTries) break;
            ZKPlatform::SleepMs(kBackupBusySleepMs);
        } else {
            break;
        }
        ++steps;
        if (mCopyStepHook && !mCopyStepHook(steps)) {
            abandoned = true;
            break;
        }
        if (rc == SQLITE_OK) std::this_thread::sleep_for(kBackupStepPause);
    }
    sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE) return true;
    if (!abandoned) LogCopyFailure(rc);
    return false;
}

void cDBConnectionSQLite::LogCopyFailure(int rc) {
    // Most likely out of room where the temporary file goes.
    Log(6, kLogDB,
        "cDBConnectionSQLite::BackupToFile() - copying the working database into its temporary file: %s (%d); not "
        "written",
        sqlite3_errstr(rc), rc);
}

bool cDBConnectionSQLite::CopyThroughTicks(sqlite3** snapshot, uint64* changes, uint64* finished) {
    // Published to the ticking thread with the request below.
    mTickSnapshot = *snapshot;
    mTickCopyWord.store(kTickCopyAsked, std::memory_order_seq_cst);
    NotifyProgress();
    const auto takeOver = std::chrono::steady_clock::now() + mTickTakeOver;
    for (;;) {
        if (mTickCopyDone.try_acquire_for(std::chrono::milliseconds(10))) {
            // The same snapshot, or null: the ticks closed it when the copy failed.
            *snapshot = mTickResult;
            mTickResult = nullptr;
            *changes = mTickResultChanges;
            *finished = mTickResultFinished;
            return *snapshot != nullptr;
        }
        uint32 asked = kTickCopyAsked;
        if (!mWorkerRunning.load(std::memory_order_acquire)) {
            // Not taken by a tick: the snapshot is still this thread's. A copy the ticks
            // already run is dropped by Close, which stopped the worker, with its snapshot.
            if (mTickCopyWord.compare_exchange_strong(asked, kTickCopyIdle, std::memory_order_seq_cst))
                mTickSnapshot = nullptr;
            else
                *snapshot = nullptr;
            return false;
        }
        if (std::chrono::steady_clock::now() >= takeOver &&
            mTickCopyWord.compare_exchange_strong(asked, kTickCopyIdle, std::memory_order_seq_cst)) {
            mTickSnapshot = nullptr;
            Log(6, kLogDB, "cDBConnectionSQLite::BackupToFile() - no tick took the copy; the worker copies");
            return CopyToSnapshot(*snapshot, changes, finished);
        }
    }
}

int32 cDBConnectionSQLite::OnTick(uint32, float&) {
    uint32 word = mTickCopyWord.load(std::memory_order_acquire);
    if (word == kTickCopyIdle) return 0;
    // Within its own transaction this thread holds the lock already: the next tick goes on.
    if (mTransactionThread.load() == ZKThread::GetCurrentThreadId()) return 0;
    if (word == kTickCopyAsked) {
        if (!mTickCopyWord.compare_exchange_strong(word, kTickCopyRunning, std::memory_order_seq_cst)) return 0;
        mTickSteps = mTickBusy = 0;
        mTickChanges = 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + mTickCopyBudget;
    do {
        // A transaction of another thread holds the lock: this tick does not wait for it.
        if (!mBackupMutex.try_lock()) return 0;
        int rc = SQLITE_OK;
        uint64 finished = 0;
        if (mTickBackup == nullptr && !StartSnapshot(mTickSnapshot, &mTickBackup)) {
            rc = SQLITE_ERROR;
        } else {
            rc = StepSnapshot(mTickSnapshot, mTickBackup, kTickCopyPages, &mTickChanges, &finished);
        }
        mBackupMutex.unlock();
        if (rc == SQLITE_DONE) {
            mTickResultFinished = finished;
            EndTickCopy(true);
            return 0;
        }
        if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
            // A transaction opened on the working database outside BeginTransaction.
            if (++mTickBusy >= kBackupBusyTries) rc = SQLITE_BUSY;
            else return 0;
        } else if (rc == SQLITE_OK) {
            mTickBusy = 0;
        }
        if (rc != SQLITE_OK) {
            LogCopyFailure(rc);
            EndTickCopy(false);
            return 0;
        }
        if (mCopyStepHook && !mCopyStepHook(++mTickSteps)) {
            EndTickCopy(false);
            return 0;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
}

void cDBConnectionSQLite::EndTickCopy(bool done) {
    if (mTickBackup != nullptr) sqlite3_backup_finish(mTickBackup);
    mTickBackup = nullptr;
    if (!done && mTickSnapshot != nullptr) sqlite3_close(mTickSnapshot);
    mTickResult = done ? mTickSnapshot : nullptr;
    mTickResultChanges = mTickChanges;
    mTickSnapshot = nullptr;
    mTickCopyWord.store(kTickCopyIdle, std::memory_order_seq_cst);
    mTickCopyDone.release();
}

void cDBConnectionSQLite::DropTickCopy() {
    if (mTickBackup != nullptr) sqlite3_backup_finish(mTickBackup);
    if (mTickSnapshot != nullptr) sqlite3_close(mTickSnapshot);
    mTickBackup = nullptr;
    mTickSnapshot = nullptr;
    // A snapshot the ticks finished after the worker stopped waiting for it.
    if (mTickCopyDone.try_acquire() && mTickResult != nullptr) sqlite3_close(mTickResult);
    mTickResult = nullptr;
    mTickCopyWord.store(kTickCopyIdle, std::memory_order_seq_cst);
}

bool cDBConnectionSQLite::WaitForTickCopyAsked(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] {
        return mTickCopyWord.load(std::memory_order_acquire) == kTickCopyAsked;
    });
}
bool cDBConnectionSQLite::WriteSnapshotToFile(sqlite3* snapshot) {
    // Only this thread uses the snapshot and the file connection: nothing else waits for this.
    for (uint32 attempt = 0; attempt < kBackupBusyTries; ++attempt) {
        if (attempt > 0) ZKPlatform::SleepMs(kBackupBusySleepMs);
        sqlite3_backup* backup = sqlite3_backup_init(mpDBInstance, "main", snapshot, "main");
        if (backup == nullptr) {
            Log(6, kLogDB, "cDBConnectionSQLite::BackupToFile() - %s", sqlite3_errmsg(mpDBInstance));
            return false;
        }
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc == SQLITE_DONE) return true;
        if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
            mBackupBusyCount.fetch_add(1, std::memory_order_acq_rel);
            NotifyProgress();
            continue;
        }
        Log(6, kLogINIT, "cDBConnectionSQLite::WorkerBackup() exception: %s", sqlite3_errstr(rc));
        return false;
    }
    Log(6, kLogDB, "cDBConnectionSQLite::BackupToFile() - database file locked; tried again next period");
    return false;
}

void cDBConnectionSQLite::LockForStatements() {
    mStatementWaiters.fetch_add(1, std::memory_order_acq_rel);
    mBackupMutex.lock();
    mStatementWaiters.fetch_sub(1, std::memory_order_acq_rel);
}

sqlite3* cDBConnectionSQLite::GetHandle() {
    if (mBackupInProgress.load(std::memory_order_acquire)) {
        // Waits for the running step only.
        LockForStatements();
        mBackupMutex.unlock();
    }
    ZK_ASSERT_MSG(mpDBMemoryInstance != nullptr, "mpDBMemoryInstance != nullptr");
    return mpDBMemoryInstance;
}

// --- Plain SQL ----------------------------------------------------------------------------------

bool cDBConnectionSQLite::SimpleQuery(const cZKString& sql, bool, cZKString* result) {
    if (mpDBMemoryInstance == nullptr) return false;
    sqlite3* db = GetHandle();
    if (StartsWithNoCase(sql, "SELECT")) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.GetString(), static_cast<int>(sql.Length()) + 1, &stmt, nullptr) !=
            SQLITE_OK) {
            ReportError("SimpleQuery() prepare");
            sqlite3_finalize(stmt);
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const int cols = sqlite3_column_count(stmt);
            for (int i = 0; i < cols; ++i) {
                const int type = sqlite3_column_type(stmt, i);
                if (result != nullptr && (type == SQLITE_TEXT || type == SQLITE_INTEGER)) {
                    const unsigned char* text = sqlite3_column_text(stmt, i);
                    result->AppendBytes(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
                }
            }
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            ReportError("SimpleQuery() step");
            return false;
        }
        return true;
    }
    if (StartsWithNoCase(sql, "SAVEPOINT ") || StartsWithNoCase(sql, "RELEASE ") ||
        StartsWithNoCase(sql, "ROLLBACK TO ")) {
        std::lock_guard<std::mutex> hold(mKeptSavepointsLock);
        const std::string text(sql.GetString(), sql.Length());
        auto kept = mKeptSavepoints.find(text);
        if (kept == mKeptSavepoints.end() && mKeptSavepoints.size() < kKeptSavepointsMax) {
            sqlite3_stmt* made = nullptr;
            if (sqlite3_prepare_v2(db, text.c_str(), -1, &made, nullptr) == SQLITE_OK && made != nullptr)
                kept = mKeptSavepoints.emplace(text, made).first;
            else
                sqlite3_finalize(made);  // the text runs below and reports its fault there
        }
        if (kept != mKeptSavepoints.end()) return RunKept(kept->second, text.c_str());
    }
    const int rc = sqlite3_exec(db, sql.GetString(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    cZKString where;
    if (std::strstr(sqlite3_errmsg(db), "duplicate column name") != nullptr) {
        where.Format("SimpleQuery( duplicate column name ) rc = %d", rc);
        ReportError(where.GetString());
        return false;
    }
    where.Format("SimpleQuery(%s) rc = %d", sql.GetString(), rc);
    ReportError(where.GetString());
    ZK_ASSERT_MSG(false, "SimpleQuery failed");
    return false;
}

bool cDBConnectionSQLite::RunKept(sqlite3_stmt*& kept, const char* sql) {
    if (mpDBMemoryInstance == nullptr) return false;
    sqlite3* db = GetHandle();
    if (kept == nullptr && sqlite3_prepare_v2(db, sql, -1, &kept, nullptr) != SQLITE_OK) {
        sqlite3_finalize(kept);
        kept = nullptr;
        return SimpleQuery(cZKString(sql), true, nullptr);
    }
    const int rc = sqlite3_step(kept);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(kept);
        return true;
    }
    cZKString where;
    where.Format("SimpleQuery(%s) rc = %d", sql, rc);
    ReportError(where.GetString());
    sqlite3_reset(kept);
    ZK_ASSERT_MSG(false, "SimpleQuery failed");
    return false;
}

int32 cDBConnectionSQLite::GetErrorCode() {
    return mpDBMemoryInstance != nullptr ? sqlite3_errcode(mpDBMemoryInstance) : 1;
}

void cDBConnectionSQLite::ReportError(const char* where) {
    if (mpDBMemoryInstance == nullptr) return;
    cZKString line;
    line.Format("%s: Err(%d : %d) %s", where ? where : "", GetErrorCode(), sqlite3_extended_errcode(mpDBMemoryInstance),
                sqlite3_errmsg(mpDBMemoryInstance));
    Log(6, kLogDB, "%s", line.GetString());
}

// --- Tables -------------------------------------------------------------------------------------

bool cDBConnectionSQLite::CheckTable(int32* storedVersion, int32 defaultVersion, const cZKString& createText,
                                     const cZKString& table) {
    if (storedVersion != nullptr) *storedVersion = defaultVersion;
    if (mpDBMemoryInstance == nullptr) return false;
    cZKString stored;
    sqlite3_stmt* stmt = nullptr;
    static const char kSql[] = "SELECT sql FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE";
    if (sqlite3_prepare_v2(GetHandle(), kSql, sizeof(kSql), &stmt, nullptr) != SQLITE_OK) {
        ReportError("CheckTable()");
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_text(stmt, 1, table.GetString(), static_cast<int>(table.Length()), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT)
        stored.AppendBytes(sqlite3_column_text(stmt, 0), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    if (stored.Length() == 0) return false;

    const size_t tag = kStoredPrefix + table.Length();
    if (stored.Mid(tag, tag + 5) == "/*ver") {
        const int32 v = stored.Mid(tag + 5, tag + 9).ToInt32();
        if (storedVersion != nullptr) *storedVersion = v != 0 ? v : defaultVersion;
    }
    const cZKString wanted = NormaliseDefinition(createText.From(kCreatePrefix));
    const cZKString have = NormaliseDefinition(stored.From(kStoredPrefix));
    return wanted.Length() == have.Length() && strcasecmp(wanted.GetString(), have.GetString()) == 0;
}

bool cDBConnectionSQLite::RunStep(const char* step, const cZKString& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(GetHandle(), sql.GetString(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    Log(6, kLogDB, "db::UpdateTable - %s failed: %s (%d)", step, message ? message : sqlite3_errstr(rc), rc);
    sqlite3_free(message);
    return false;
}

bool cDBConnectionSQLite::TableExists(const cZKString& name) {
    sqlite3_stmt* stmt = nullptr;
    static const char kSql[] = "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE";
    if (sqlite3_prepare_v2(GetHandle(), kSql, sizeof(kSql), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    sqlite3_bind_text(stmt, 1, name.GetString(), static_cast<int>(name.Length()), SQLITE_STATIC);
    const bool found = sqlite3_step(stmt) == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return found;
}

int64 cDBConnectionSQLite::CountRows(const cZKString& table) {
    cZKString sql;
    sql.Format("SELECT COUNT(*) FROM \"%s\"", table.GetString());
    sqlite3_stmt* stmt = nullptr;
    int64 n = -1;
    if (sqlite3_prepare_v2(GetHandle(), sql.GetString(), static_cast<int>(sql.Length()) + 1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
}

bool cDBConnectionSQLite::UpdateTable(const cZKString& table, int32 storedVersion, const cZKString& createText,
                                      ZKDB::tColumnListFn columns) {
    Log(6, kLogDB, "db::UpdateTable(%s)", table.GetString());
    if (mpDBMemoryInstance == nullptr) return false;
    const char* t = table.GetString();
    cZKString temp;
    temp.Format("%s_temp_table", t);
    cZKString list;
    if (columns) columns(storedVersion, list);

    // The rebuild needs its own transaction: inside the caller's it would roll the caller's
    // rows back with its own on failure and end that transaction under the caller.
    if (mTransactionThread.load() == ZKThread::GetCurrentThreadId()) {
        Log(6, kLogDB, "db::UpdateTable(%s) - the caller holds a transaction, table left as it is", t);
        return false;
    }
    if (!BeginTransaction()) {
        Log(6, kLogDB, "db::UpdateTable(%s) - no transaction, table left as it is", t);
        if (mTransactionThread.load() == ZKThread::GetCurrentThreadId()) Rollback();
        return false;
    }
    bool ok = true;
    cZKString sql;
    // A copy left behind by an earlier rebuild that did not finish may hold the only rows of
    // the table: keep it aside under a free name.
    if (TableExists(temp)) {
        const int64 rows = CountRows(temp);
        if (rows != 0) {
            cZKString aside;
            for (uint32 n = 1;; ++n) {
                aside.Format("%s_stale_%u", t, n);
                if (!TableExists(aside)) break;
            }
            sql.Format("ALTER TABLE %s RENAME TO %s", temp.GetString(), aside.GetString());
            ok = RunStep("keeping the old copy aside", sql);
            if (ok)
                Log(6, kLogDB, "db::UpdateTable(%s) - an earlier copy %s holding %lld rows was kept as %s", t,
                    temp.GetString(), static_cast<long long>(rows), aside.GetString());
        } else {
            sql.Format("DROP TABLE %s", temp.GetString());
            ok = RunStep("dropping the empty old copy", sql);
        }
    }
    if (ok) {
        sql.Format("CREATE TABLE %s AS SELECT * FROM %s", temp.GetString(), t);
        ok = RunStep("copying the table", sql);
    }
    if (ok) {
        sql.Format("DROP TABLE %s", t);
        ok = RunStep("dropping the table", sql);
    }
    if (ok) ok = RunStep("creating the new table", createText);
    if (ok) {
        sql.Format("INSERT INTO %s(%s) SELECT %s FROM %s", t, list.GetString(), list.GetString(), temp.GetString());
        ok = RunStep("carrying the rows over", sql);
    }
    if (ok) {
        sql.Format("DROP TABLE %s", temp.GetString());
        ok = RunStep("dropping the copy", sql);
    }
    if (ok) {
        ok = Commit();
        if (!ok) Log(6, kLogDB, "db::UpdateTable(%s) - commit failed, table left as it was", t);
        return ok;
    }
    Rollback();
    Log(6, kLogDB, "db::UpdateTable(%s) - rebuild failed, table left as it was", t);
    return false;
}

// --- Transactions -------------------------------------------------------------------------------

bool cDBConnectionSQLite::BeginTransaction() {
    const uint32 me = ZKThread::GetCurrentThreadId();
    if (mTransactionThread.load() == me) {
        Log(6, kLogDB, "cDBConnectionSQLite::BeginTransaction() - a transaction is already open on this thread");
        return false;
    }
    LockForStatements();
    mTransactionThread.store(me);
    return RunKept(mBeginStatement, "BEGIN TRANSACTION");
}

bool cDBConnectionSQLite::Commit() {
    if (mTransactionThread.load() != ZKThread::GetCurrentThreadId()) {
        Log(6, kLogDB, "cDBConnectionSQLite::Commit() - no transaction open on this thread");
        return false;
    }
    const bool ok = RunKept(mCommitStatement, "COMMIT");
    // A commit that failed leaves SQLite's transaction open; it must not linger unseen.
    if (!ok && mpDBMemoryInstance != nullptr && sqlite3_get_autocommit(mpDBMemoryInstance) == 0)
        sqlite3_exec(mpDBMemoryInstance, "ROLLBACK", nullptr, nullptr, nullptr);
    mTransactionThread.store(0);
    mBackupMutex.unlock();
    return ok;
}

bool cDBConnectionSQLite::Rollback() {
    if (mTransactionThread.load() != ZKThread::GetCurrentThreadId()) {
        Log(6, kLogDB, "cDBConnectionSQLite::Rollback() - no transaction open on this thread");
        return false;
    }
    bool ok = true;
    if (mpDBMemoryInstance != nullptr && sqlite3_get_autocommit(mpDBMemoryInstance) == 0)
        ok = SimpleQuery(cZKString("ROLLBACK"), true, nullptr);
    mTransactionThread.store(0);
    mBackupMutex.unlock();
    return ok;
}
