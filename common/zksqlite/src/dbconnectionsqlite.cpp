#include "dbconnectionsqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <sys/statvfs.h>
#include <string>
#include <system_error>

#include "dbstoragefull.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkplatform_process.h"
#include "zkplatform_thread.h"
#include "zkprocess.h"
#include "zkthread.h"

namespace {

// "CREATE TABLE if not exists " and "CREATE TABLE ": the prefixes of a table's definition
// text as the tables write it and as SQLite keeps it.
constexpr size_t kCreatePrefix = 27;
constexpr size_t kStoredPrefix = 13;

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

int64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StartsWithNoCase(const cZKString& text, const char* word) {
    const size_t n = std::strlen(word);
    return text.Length() >= n && strncasecmp(text.GetString(), word, n) == 0;
}

// A text that changes the file (and so begins a write transaction outside one).
bool IsWriteText(const cZKString& text) {
    const char* s = text.GetString();
    while (*s == ' ' || *s == '\n' || *s == '\t') ++s;
    for (const char* word : {"INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "DROP", "ALTER", "WITH"})
        if (strncasecmp(s, word, std::strlen(word)) == 0) return true;
    return false;
}

}  // namespace

cDBConnectionSQLite::cDBConnectionSQLite() = default;

cDBConnectionSQLite::~cDBConnectionSQLite() {
    // A connection dropped while open would leave its worker running on a freed object: close
    // it (with its last checkpoint) first.
    if (mIsOpen.load(std::memory_order_acquire) || mWorker != nullptr) Close();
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

const char* cDBConnectionSQLite::ReadSchema() {
    // Reads page 1 and the schema only (the busy timeout waits out a locked file): enough to
    // refuse a file that is no database before anything is written to it.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(mpDBInstance, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) return nullptr;
    Log(6, kLogDB, "cDBConnectionSQLite::Open() - reading the file: %s (%d)", sqlite3_errstr(rc), rc);
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "database file is locked by another connection";
        case SQLITE_NOTADB:
            return "database file is not a database";
        case SQLITE_CORRUPT:
            return "database file is corrupt";
        default:
            return "database file could not be read";
    }
}

bool cDBConnectionSQLite::OpenCheckpointer() {
    if (sqlite3_open_v2(mFilename.GetString(), &mpCheckpointInstance, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        Log(6, kLogDB, "cDBConnectionSQLite::Open() - checkpoint connection: %s",
            mpCheckpointInstance != nullptr ? sqlite3_errmsg(mpCheckpointInstance) : "no memory");
        return false;
    }
    sqlite3_extended_result_codes(mpCheckpointInstance, 1);
    sqlite3_busy_timeout(mpCheckpointInstance, static_cast<int>(mOpenRetry.count()));
    cZKString pragmas;
    pragmas.Format("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-%u; SELECT count(*) FROM sqlite_master",
                   kCheckpointerCacheKiB);
    const int rc = sqlite3_exec(mpCheckpointInstance, pragmas.GetString(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    Log(6, kLogDB, "cDBConnectionSQLite::Open() - checkpoint connection: %s", sqlite3_errmsg(mpCheckpointInstance));
    return false;
}

namespace {

// What the streamer does about a file that cannot be opened, by what failed.
const char* OpenFailureAdvice(const char* failure) {
    const std::string text = failure ? failure : "";
    const auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
    if (has("not a database") || has("corrupt"))
        return "restore a backup of it (README: \"Backup, restore and upgrade\"), or move it away to start afresh";
    if (has("in use") || has("locked")) return "stop the other program that has it open, then start the bot again";
    if (has("read-only") || has("for writing"))
        return "make the file and its folder writable for this user and check the disk's free space";
    if (has("write-ahead log")) return "keep the data folder on a local disk, not a network share";
    return "the log file says more; restore a backup if it repeats";
}

// Why an opening stopped early: a stop request met in a wait (no line for the streamer).
constexpr const char* kStoppedWaiting = "stopped while waiting for the database file";

// True when the file system of `folder` has less room than SQLite needs to open a file there (its
// shared-memory index alone takes 32 KiB): an opening that failed there failed for the full disk.
bool FolderIsFull(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return false;
    return static_cast<uint64>(fs.f_bavail) * fs.f_frsize < 64 * 1024;
}

}  // namespace

bool cDBConnectionSQLite::Open(const cZKString& folder) {
    if (IsOpen()) return true;
    Close();
    // A check of an earlier open says nothing of this one (Close writes the log back only after it).
    mCheck.store(eCheck::Pending, std::memory_order_release);

    cIConfig* config = FrameworkConfig();
    if (config != nullptr && config->IsSwitchPresent(kKey_DBFilePath)) {
        mFilename = config->GetString(kKey_DBFilePath);
    } else {
        mFilename = folder;
        mFilename.Append("/chirpadoo_");
        if (config != nullptr) mFilename.AppendString(config->GetString(kKey_AppInstanceId));
        mFilename.Append(".db");
    }
    uint32 cacheKiB = kDefaultCacheKiB;
    if (config != nullptr && config->IsSwitchPresent(cAssetKey("DBCacheKB")))
        cacheKiB = std::max<uint32>(config->GetUint32(cAssetKey("DBCacheKB"), kDefaultCacheKiB), 64);
    const char* path = mFilename.GetString();
    Log(6, kLogDB, "cDBConnectionSQLite::Open( %s )", path);
    mOpenStarted = std::chrono::steady_clock::now();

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
        // SQLite falls back to read-only when it may not write: every change would then fail.
        if (sqlite3_db_readonly(mpDBInstance, "main") != 0) throw "database file is read-only";
        sqlite3_busy_handler(mpDBInstance, &cDBConnectionSQLite::OnBusy, this);

        if (const char* failure = ReadSchema()) throw ZKPlatform::IsStopRequested() ? kStoppedWaiting : failure;
        // Before anything writes the new file's first page: the encoding is fixed with it.
        if (!Connect()) throw "Connect failed";

        // The log: a commit is in it when it returns, and a log a crash left is replayed here.
        std::string mode;
        {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v2(mpDBInstance, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
            if (rc != SQLITE_ROW) {
                Log(6, kLogDB, "cDBConnectionSQLite::Open() - journal mode: %s (%d)", sqlite3_errstr(rc), rc);
                throw (rc & 0xFF) == SQLITE_CORRUPT ? "database file is corrupt"
                      : (rc & 0xFF) == SQLITE_BUSY  ? "database file is locked by another connection"
                                                    : "database file could not be switched to its log";
            }
        }
        // SQLite keeps the old mode where the log cannot work (no shared memory between the
        // connections, as on a network file system).
        if (strcasecmp(mode.c_str(), "wal") != 0) throw "database file cannot use a write-ahead log here";
        cZKString pragmas;
        // The log SQLite starts over is cut back to its bound (it keeps its size otherwise).
        pragmas.Format("PRAGMA synchronous=NORMAL; PRAGMA cache_size=-%u; PRAGMA journal_size_limit=%llu", cacheKiB,
                       static_cast<unsigned long long>(mLogLimitBytes));
        if (sqlite3_exec(mpDBInstance, pragmas.GetString(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw "database settings failed";
        {
            // Each frame of the log is a page and its 24-byte header.
            sqlite3_stmt* stmt = nullptr;
            int pageSize = 4096;
            if (sqlite3_prepare_v2(mpDBInstance, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                pageSize = std::max(sqlite3_column_int(stmt, 0), 512);
            sqlite3_finalize(stmt);
            mRewindFrames.store(static_cast<uint32>(std::max<uint64>(mLogLimitBytes / (pageSize + 24), 1)),
                                std::memory_order_release);
        }
        mLogFrames.store(0, std::memory_order_release);
        // No checkpoint inside a commit: the worker runs them on its own connection. The hook
        // replaces SQLite's automatic checkpoint (itself a log hook) and only wakes the worker.
        sqlite3_wal_autocheckpoint(mpDBInstance, 0);
        sqlite3_wal_hook(mpDBInstance, &cDBConnectionSQLite::OnWalCommit, this);

        // The first write's lock: another program that holds it refuses the file here, once,
        // instead of every write of the start waiting it out. Nothing is written.
        {
            const int rc = sqlite3_exec(mpDBInstance, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                Log(6, kLogDB, "cDBConnectionSQLite::Open() - the write lock: %s (%d)", sqlite3_errmsg(mpDBInstance), rc);
                if (ZKPlatform::IsStopRequested()) throw kStoppedWaiting;
                throw(rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED ? "database file is locked by another connection"
                                                                                : "database file could not be written";
            }
            sqlite3_exec(mpDBInstance, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (!OpenCheckpointer()) throw "checkpoint connection failed";
        mIsOpen.store(true, std::memory_order_release);
        return true;
    } catch (const char* message) {
        Log(6, kLogDB, "cDBConnectionSQLite::Open( %s ) failed: %s", path, message ? message : "");
        ReportError("cDBConnectionSQLite::Open");
        CloseHandles();
        if (message == kStoppedWaiting) return false;
        const std::string file(path);
        const std::string folder = file.find('/') == std::string::npos ? "." : file.substr(0, std::max<size_t>(file.rfind('/'), 1));
        const std::string text = message ? message : "";
        // A file that cannot be read or written for want of room is sound: freeing space mends it,
        // a backup put in its place would lose what it holds.
        const bool damaged = text.find("not a database") != std::string::npos || text.find("corrupt") != std::string::npos;
        if (!damaged && FolderIsFull(folder))
            ZKLogStreamer(2, kLogDB, "the database file %s cannot be opened: the disk of %s is full; free space there and start again",
                          path, folder.c_str());
        else
            ZKLogStreamer(2, kLogDB, "the database file %s cannot be opened (%s): %s", path, text.c_str(),
                          OpenFailureAdvice(message));
        // The file (or its folder) is what failed; the line above says which and why.
        ZK_ASSERT_INPUT_FAIL("cDBConnectionSQLite::Open failed");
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
    if (mpDBInstance != nullptr) {
        sqlite3_wal_hook(mpDBInstance, nullptr, nullptr);
        // Statements not yet finalised keep the connection until they are.
        if (sqlite3_close_v2(mpDBInstance) != SQLITE_OK)
            Log(6, kLogDB, "cDBConnectionSQLite::Close() - file connection busy: %s", sqlite3_errmsg(mpDBInstance));
        mpDBInstance = nullptr;
    }
    if (mpCheckpointInstance != nullptr) {
        // The last connection: with the log written back and truncated, closing it removes the
        // log, and the file alone holds everything.
        if (mCheck.load(std::memory_order_acquire) == eCheck::Passed) Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
        if (sqlite3_close(mpCheckpointInstance) != SQLITE_OK)
            Log(6, kLogDB, "cDBConnectionSQLite::Close() - checkpoint connection busy: %s",
                sqlite3_errmsg(mpCheckpointInstance));
        mpCheckpointInstance = nullptr;
    }
    mIsConnected = false;
    // Only after SQLite closed its own descriptors of the file.
    mFileLock.Close();
}

void cDBConnectionSQLite::StopWorker() {
    mWorkerRunning.store(false, std::memory_order_release);
    WakeWorker();
    NotifyProgress();
    try {
        if (mWorker != nullptr) {
            if (mWorker->get_id() == std::this_thread::get_id()) {
                mWorker->detach();
                Log(6, kLogDB, "cDBConnectionSQLite::Close() - called from the checkpoint worker");
            } else if (mWorker->joinable()) {
                mWorker->join();
            }
        }
    } catch (const std::system_error& e) {
        ZKDebugLog("%s", e.what());
    }
    delete mWorker;
    mWorker = nullptr;
}

bool cDBConnectionSQLite::Close() {
    StopWorker();
    if (mRewindTries.load(std::memory_order_acquire) != 0)
        Log(6, kLogDB,
            "cDBConnectionSQLite - rewinds: %llu run, %llu gave up busy (a reader of the log, or the lock held past "
            "their wait), %llu had no room",
            static_cast<unsigned long long>(mRewindCount.load(std::memory_order_acquire)),
            static_cast<unsigned long long>(mRewindBusyCount.load(std::memory_order_acquire)),
            static_cast<unsigned long long>(mRewindFullCount.load(std::memory_order_acquire)));
    const uint32 me = ZKThread::GetCurrentThreadId();
    if (mTransactionThread.load() == me) {
        Log(6, kLogDB, "cDBConnectionSQLite::Close() - a transaction was still open: rolled back");
        Rollback();
    }
    // The log is written back into the file only once the whole file was found sound; a worker
    // that never ran leaves the check to here.
    if (mIsOpen.load(std::memory_order_acquire) && mCheck.load(std::memory_order_acquire) == eCheck::Pending)
        CheckWholeFile();
    CloseHandles();
    mIsOpen.store(false, std::memory_order_release);
    return true;
}

// --- The service --------------------------------------------------------------------------------

bool cDBConnectionSQLite::Init() {
    if (!mServiceStarted) {
        cZKString folder;
        ZKPath::GetWorkingDir(folder);
        if (Open(folder) && StartCheckpointer()) mServiceStarted = true;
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

bool cDBConnectionSQLite::StartCheckpointer() {
    if (!IsOpen() || mWorker != nullptr) return false;
    mWorkerRunning.store(true, std::memory_order_release);
    try {
        mWorker = new ZK_NEW(kMemSystem, "DBCheckpoint") std::thread(&cDBConnectionSQLite::WorkerCheckpoint, this);
    } catch (const std::system_error& e) {
        Log(6, kLogDB, "cDBConnectionSQLite::StartCheckpointer() - %s", e.what());
        mWorker = nullptr;
    }
    if (mWorker == nullptr) mWorkerRunning.store(false, std::memory_order_release);
    return mWorker != nullptr;
}

bool cDBConnectionSQLite::CheckWholeFile() {
    // Reads every page: on the worker, off the thread that runs the statements. A reader in the
    // log's mode, so the statements go on meanwhile.
    cZKString first;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(mpCheckpointInstance, "PRAGMA quick_check", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) first.AppendBytes(sqlite3_column_text(stmt, 0), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW && first == "ok") {
        mCheck.store(eCheck::Passed, std::memory_order_release);
        NotifyProgress();
        return true;
    }
    if (rc != SQLITE_ROW) first = sqlite3_errstr(rc);
    StopWriting(first.GetString());
    mCheck.store(eCheck::Failed, std::memory_order_release);
    NotifyProgress();
    return false;
}

void cDBConnectionSQLite::StopWriting(const char* why) {
    ZKLogStreamer(2, kLogDB,
        "cDBConnectionSQLite - database file is corrupt (%s): nothing more is written to %s; stop the program and "
        "restore a backup",
        why != nullptr ? why : "", mFilename.GetString());
    // Statements that would write fail from here on; the log keeps what was committed since the
    // start and is not written back into the damaged file, not even when the connections close.
    sqlite3_exec(mpDBInstance, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    for (sqlite3* db : {mpDBInstance, mpCheckpointInstance})
        if (db != nullptr) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool cDBConnectionSQLite::Checkpoint(int mode, int* rcOut) {
    int logPages = 0;
    int written = 0;
    const bool rewind = mode != SQLITE_CHECKPOINT_PASSIVE;
    // Commits that meet the write lock meanwhile wait for this checkpoint, however long it takes;
    // a write refused at once meanwhile (a transaction that read first) is the program's own
    // lock, waited out and run again (ZKDB::StepWrite), never said to be another program's.
    struct cRewinding {
        std::atomic<bool>& mFlag;
        bool mRewind;
        ~cRewinding() {
            mFlag.store(false, std::memory_order_release);
            if (mRewind) ZKDB::NoteRewind(false, 0);
        }
    } rewinding{mRewinding, rewind};
    if (rewind) ZKDB::NoteRewind(true, mode);
    mRewinding.store(rewind, std::memory_order_release);
    // A rewind holds the writers off while it waits: briefly, so a commit waits for one
    // checkpoint of the bounded log at most.
    if (rewind) sqlite3_busy_timeout(mpCheckpointInstance, static_cast<int>(std::min(mOpenRetry, kRewindWait).count()));
    const int rc = sqlite3_wal_checkpoint_v2(mpCheckpointInstance, "main", mode, &logPages, &written);
    if (rewind) sqlite3_busy_timeout(mpCheckpointInstance, static_cast<int>(mOpenRetry.count()));
    if (rcOut != nullptr) *rcOut = rc;
    if (rc != SQLITE_OK) {
        // Busy: a reader still needs the log (a backup running); the next one goes on.
        if ((rc & 0xFF) != SQLITE_BUSY)
            Log(6, kLogDB, "cDBConnectionSQLite - checkpoint: %s (%d)", sqlite3_errmsg(mpCheckpointInstance), rc);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mProgressLock);
        mCheckpointThread = std::this_thread::get_id();
    }
    if (rewind) {
        mLogFrames.store(0, std::memory_order_release);
        mRewindCount.fetch_add(1, std::memory_order_acq_rel);
        if (mode == SQLITE_CHECKPOINT_TRUNCATE) mLogDirty.store(false, std::memory_order_release);
    }
    mCheckpointCount.fetch_add(1, std::memory_order_acq_rel);
    NotifyProgress();
    return true;
}

void cDBConnectionSQLite::WorkerCheckpoint() {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "DBCheckpoint");
    const auto running = [this] { return mWorkerRunning.load(std::memory_order_acquire); };
    try {
        if (mCheck.load(std::memory_order_acquire) == eCheck::Pending) CheckWholeFile();
        const auto period = std::max(mCheckpointPeriod, std::chrono::milliseconds(1));
        const auto forced = [this] { return mForceRewinds.load(std::memory_order_acquire); };
        bool truncateNext = false;
        int64 lastRewindTry = 0;
        while (running()) {
            {
                std::unique_lock<std::mutex> lock(mWorkerLock);
                mWorkerWake.wait_for(lock, period, [&] {
                    return !running() || mLogGrown.load(std::memory_order_acquire) ||
                           mRewindDue.load(std::memory_order_acquire) || forced();
                });
            }
            if (!running()) break;
            const bool due = mRewindDue.load(std::memory_order_acquire);
            const bool grown = mLogGrown.exchange(false, std::memory_order_acq_rel) || due;
            const bool changed = mCommits.exchange(0, std::memory_order_acq_rel) != 0;
            // A quiet spell: no commit for a whole period, with something in the log since it
            // was last emptied. Light chat never makes one, so the writers it holds off are none.
            const int64 sinceCommit = NowNs() - mLastCommitNs.load(std::memory_order_acquire);
            const bool quiet = !changed && mLogDirty.load(std::memory_order_acquire) &&
                               sinceCommit >= std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
            // A damaged file is never written back into.
            if (mCheck.load(std::memory_order_acquire) != eCheck::Passed || !(grown || changed || quiet || forced()))
                continue;
            // Passive checkpoints never hold a writer off: at its bound the log is rewound (each
            // write transaction waits that out as it begins), and only a quiet spell empties it.
            int mode = SQLITE_CHECKPOINT_PASSIVE;
            if (forced()) {
                mode = truncateNext ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART;
                truncateNext = !truncateNext && mForceTruncate.load(std::memory_order_acquire);
            } else if (due ||
                       (mLogFrames.load(std::memory_order_acquire) >= mRewindFrames.load(std::memory_order_acquire) &&
                        (!mRewindBusy.load(std::memory_order_acquire) ||
                         NowNs() - lastRewindTry >= std::chrono::nanoseconds(kBusyRewindGap).count()))) {
                // A rewind a reader kept from running is tried again at most every kBusyRewindGap:
                // each try holds the writers off while it waits for the reader.
                mode = SQLITE_CHECKPOINT_RESTART;
            } else if (quiet) {
                mode = SQLITE_CHECKPOINT_TRUNCATE;
            }
            int rc = SQLITE_OK;
            if (mode != SQLITE_CHECKPOINT_PASSIVE) lastRewindTry = NowNs();
            const bool done = Checkpoint(mode, &rc);
            if (mode != SQLITE_CHECKPOINT_PASSIVE) {
                // A rewind that a reader kept from running is tried again at the next turns,
                // without holding the commits for it; one that had no room to copy the log back
                // holds every write that would begin with the log at its bound (MayBeginWrite).
                if (done) {
                    // The end of the writes the full disk held back: the line says when, for the
                    // one reading the log beside the chat's "not saved" answers.
                    if (mRewindFull.load(std::memory_order_acquire))
                        Log(5, kLogDB,
                            "cDBConnectionSQLite - the log of %s was written back once the disk had room again: "
                            "changes are stored again",
                            mFilename.GetString());
                    mRewindBusy.store(false, std::memory_order_release);
                    mRewindFull.store(false, std::memory_order_release);
                } else if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
                    mRewindBusy.store(true, std::memory_order_release);
                    mRewindBusyCount.fetch_add(1, std::memory_order_acq_rel);
                } else {
                    mRewindBusy.store(false, std::memory_order_release);
                    mRewindFull.store(true, std::memory_order_release);
                    mRewindFullCount.fetch_add(1, std::memory_order_acq_rel);
                }
                mRewindDue.store(false, std::memory_order_release);
                mRewindTries.fetch_add(1, std::memory_order_acq_rel);
                NotifyProgress();
            }
            if (forced()) {
                // Room for the writers between two rewinds.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            std::unique_lock<std::mutex> lock(mWorkerLock);
            mWorkerWake.wait_for(lock, kCheckpointGap,
                                 [&] { return !running() || mRewindDue.load(std::memory_order_acquire); });
        }
    } catch (...) {
        ZKLog(6, kLogINIT, "cDBConnectionSQLite::WorkerCheckpoint() exception: unknown");
        ZK_ASSERT_MSG(false, "cDBConnectionSQLite::WorkerCheckpoint() exception: unknown");
    }
}

int cDBConnectionSQLite::OnWalCommit(void* self, sqlite3*, const char*, int pages) {
    auto* c = static_cast<cDBConnectionSQLite*>(self);
    c->mCommits.fetch_add(1, std::memory_order_acq_rel);
    c->mLastCommitNs.store(NowNs(), std::memory_order_release);
    c->mLogDirty.store(true, std::memory_order_release);
    c->mLogFrames.store(static_cast<uint32>(pages), std::memory_order_release);
    if (static_cast<uint32>(pages) >= c->mRewindFrames.load(std::memory_order_acquire)) {
        c->WaitForRewind();
        // A rewind a reader kept from running is tried again at the worker's next turns.
        if (c->mRewindBusy.load(std::memory_order_acquire) && !c->mLogGrown.exchange(true, std::memory_order_acq_rel))
            c->WakeWorker();
        return SQLITE_OK;
    }
    if (static_cast<uint32>(pages) >= c->mCheckpointPages && !c->mLogGrown.exchange(true, std::memory_order_acq_rel))
        c->WakeWorker();
    return SQLITE_OK;
}

int cDBConnectionSQLite::OnBusy(void* self, int count) {
    // SQLite's own busy timeout, but a rewind of the worker's is waited out whatever it takes
    // (its copy is bounded by the log's bound, its own waits by kRewindWait), and while the
    // connection opens a stop request ends the wait.
    auto* c = static_cast<cDBConnectionSQLite*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->mBusySince = now;
    if (!c->mIsOpen.load(std::memory_order_acquire)) {
        // The opening's waits together stay within twice the retry, so a refusal comes soon.
        if (ZKPlatform::IsStopRequested() || now - c->mOpenStarted >= 2 * c->mOpenRetry) return 0;
    }
    const bool rewinding = c->mRewinding.load(std::memory_order_acquire);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->mBusySince);
    if (!rewinding && waited >= c->mOpenRetry) return 0;
    static constexpr int kSleepMs[] = {1, 2, 5, 10, 15, 20, 25};
    auto sleep = std::chrono::milliseconds(kSleepMs[std::min<size_t>(static_cast<size_t>(count), std::size(kSleepMs) - 1)]);
    if (!rewinding) sleep = std::min(sleep, c->mOpenRetry - waited);
    std::this_thread::sleep_for(sleep);
    return 1;
}

void cDBConnectionSQLite::WaitForRewind() {
    // Past its bound the log is rewound before this commit's thread writes more: the next
    // commits would otherwise keep the worker from ever holding the write lock. Called after the
    // commit ended (its locks released), so the worker can take them. Not while a reader keeps
    // the log (that rewind waits for the reader; the commits go on meanwhile).
    if (mRewindBusy.load(std::memory_order_acquire) && !mRewindFull.load(std::memory_order_acquire)) return;
    AskForRewind();
}

bool cDBConnectionSQLite::MayBeginWrite() {
    if (!mRewindFull.load(std::memory_order_acquire)) return true;
    // Inside a transaction that began here already.
    if (mpDBInstance == nullptr || sqlite3_get_autocommit(mpDBInstance) == 0) return true;
    const auto atBound = [this] {
        return mLogFrames.load(std::memory_order_acquire) >= mRewindFrames.load(std::memory_order_acquire);
    };
    if (!atBound()) return true;
    // The log at its bound could not be written back for want of room: once space returns it
    // would take that space first (and fill the disk again). The rewind runs first; at most one
    // is asked for every kFullRewindGap, so a flood of refused writes copies nothing meanwhile.
    const int64 now = NowNs();
    int64 asked = mFullRewindAsked.load(std::memory_order_acquire);
    if (now - asked >= std::chrono::duration_cast<std::chrono::nanoseconds>(kFullRewindGap).count() &&
        mFullRewindAsked.compare_exchange_strong(asked, now, std::memory_order_acq_rel))
        AskForRewind();
    if (!mRewindFull.load(std::memory_order_acquire) || !atBound()) return true;
    ZKDB::NoteWriteRefused(SQLITE_FULL);
    ZKDB::NoteStorageFull(mpDBInstance);
    return false;
}

void cDBConnectionSQLite::SetForcedRewinds(bool on, bool truncating) {
    mForceTruncate.store(truncating, std::memory_order_release);
    mForceRewinds.store(on, std::memory_order_release);
    WakeWorker();
}

bool cDBConnectionSQLite::AskForRewind() {
    // Only while a rewind can run: the worker running on a sound file.
    if (!mWorkerRunning.load(std::memory_order_acquire) || mCheck.load(std::memory_order_acquire) != eCheck::Passed)
        return false;
    const uint64 tries = mRewindTries.load(std::memory_order_acquire);
    mRewindDue.store(true, std::memory_order_release);
    WakeWorker();
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, kRewindWaitLimit, [&] {
        return mRewindTries.load(std::memory_order_acquire) > tries || !mWorkerRunning.load(std::memory_order_acquire);
    });
}

void cDBConnectionSQLite::WakeWorker() {
    // The worker checks its condition under this lock before it sleeps: taking it here means
    // the wake below cannot fall between its check and its sleep.
    {
        std::lock_guard<std::mutex> lock(mWorkerLock);
    }
    mWorkerWake.notify_all();
}

void cDBConnectionSQLite::NotifyProgress() {
    {
        std::lock_guard<std::mutex> lock(mProgressLock);
    }
    mProgress.notify_all();
}

bool cDBConnectionSQLite::WaitForCheck(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return GetCheck() != eCheck::Pending; });
}

bool cDBConnectionSQLite::WaitForCheckpointCount(uint64 count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mProgressLock);
    return mProgress.wait_for(lock, timeout, [&] { return GetCheckpointCount() > count; });
}

std::thread::id cDBConnectionSQLite::GetCheckpointThread() {
    std::lock_guard<std::mutex> lock(mProgressLock);
    return mCheckpointThread;
}

sqlite3* cDBConnectionSQLite::GetHandle() {
    ZK_ASSERT_MSG(mpDBInstance != nullptr, "mpDBInstance != nullptr");
    return mpDBInstance;
}

// --- Plain SQL ----------------------------------------------------------------------------------

bool cDBConnectionSQLite::SimpleQuery(const cZKString& sql, bool, cZKString* result) {
    if (mpDBInstance == nullptr) return false;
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
        StartsWithNoCase(sql, "ROLLBACK TO "))
        return RunSavepoint(sql);
    // A write outside a transaction begins one: with the log at its bound and no room to rewind
    // it, it is refused as a full disk's.
    if (sqlite3_get_autocommit(db) != 0 && IsWriteText(sql) && !MayBeginWrite()) return false;
    uint64 mark = 0;
    const int rc = RunText(sql.GetString(), &mark);
    if (sqlite3_get_autocommit(db) != 0) {
        // A COMMIT or ROLLBACK of the caller's ended any transaction an outermost savepoint began.
        std::lock_guard<std::mutex> hold(mKeptSavepointsLock);
        mOwnSavepoints.clear();
    }
    if (rc == SQLITE_OK) return true;
    cZKString where;
    if (std::strstr(sqlite3_errmsg(db), "duplicate column name") != nullptr) {
        where.Format("SimpleQuery( duplicate column name ) rc = %d", rc);
        ReportError(where.GetString());
        return false;
    }
    where.Format("SimpleQuery(%s) rc = %d", sql.GetString(), rc);
    ReportError(where.GetString());
    Failed(sql.GetString(), rc, mark);
    return false;
}

int cDBConnectionSQLite::RunText(const char* sql, uint64* mark) {
    sqlite3* db = GetHandle();
    *mark = ZKDB::RewindMark();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return rc;
    }
    if (stmt == nullptr) return SQLITE_OK;  // only blanks or a comment
    while (tail != nullptr && (*tail == ' ' || *tail == ';' || *tail == '\n' || *tail == '\t' || *tail == '\r')) ++tail;
    if (tail != nullptr && *tail != '\0') {
        // Several statements: run as they stand (an earlier one may have committed, so a step is
        // never run again here).
        sqlite3_finalize(stmt);
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    rc = ZKDB::StepWrite(stmt, mark);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    const int finished = sqlite3_finalize(stmt);
    if (rc == SQLITE_DONE) return finished == SQLITE_OK ? SQLITE_OK : finished;
    return rc;
}

bool cDBConnectionSQLite::RunSavepoint(const cZKString& sql) {
    sqlite3* db = GetHandle();
    const std::string text(sql.GetString(), sql.Length());
    const bool opens = StartsWithNoCase(sql, "SAVEPOINT ");
    const bool releases = StartsWithNoCase(sql, "RELEASE ");
    // The savepoint's name, as SQLite compares it (letter case aside).
    std::string name = text.substr(opens ? 10 : releases ? 8 : 12);
    if (!opens && StartsWithNoCase(cZKString(name.c_str()), "SAVEPOINT ")) name = name.substr(10);
    while (!name.empty() && (name.back() == ' ' || name.back() == ';')) name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    const auto same = [&name](const std::string& other) { return strcasecmp(other.c_str(), name.c_str()) == 0; };

    sqlite3_stmt** kept = nullptr;
    bool began = false;
    {
        std::lock_guard<std::mutex> hold(mKeptSavepointsLock);
        // SQLite ended the transaction (a commit, or given up on a full disk): nothing of ours is open.
        if (sqlite3_get_autocommit(db) != 0) mOwnSavepoints.clear();
        auto found = mKeptSavepoints.find(text);
        if (found == mKeptSavepoints.end() && mKeptSavepoints.size() < kKeptSavepointsMax) {
            sqlite3_stmt* made = nullptr;
            if (sqlite3_prepare_v2(db, text.c_str(), -1, &made, nullptr) == SQLITE_OK && made != nullptr)
                found = mKeptSavepoints.emplace(text, made).first;
            else
                sqlite3_finalize(made);  // the text runs below and reports its fault there
        }
        if (found != mKeptSavepoints.end()) kept = &found->second;
    }
    // An outermost savepoint would begin a deferred transaction, which reads before it takes the
    // write lock and is then refused at once while the checkpointer holds it: it begins as every
    // write transaction does, with the write lock.
    if (opens && sqlite3_get_autocommit(db) != 0) {
        if (!MayBeginWrite() || !RunKept(mBeginStatement, "BEGIN IMMEDIATE")) return false;
        began = true;
    }
    bool ok;
    if (kept != nullptr) {
        ok = RunKept(*kept, text.c_str());
    } else {
        uint64 mark = 0;
        const int rc = RunText(text.c_str(), &mark);
        ok = rc == SQLITE_OK;
        if (!ok) {
            cZKString where;
            where.Format("SimpleQuery(%s) rc = %d", text.c_str(), rc);
            ReportError(where.GetString());
            Failed(text.c_str(), rc, mark);
        }
    }
    std::lock_guard<std::mutex> hold(mKeptSavepointsLock);
    if (opens) {
        if (ok && (began || !mOwnSavepoints.empty())) mOwnSavepoints.push_back(name);
        if (!ok && began && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ok;
    }
    if (!ok || mOwnSavepoints.empty()) return ok;
    // RELEASE ends the named savepoint and those inside it; ROLLBACK TO keeps the named one open.
    auto at = std::find_if(mOwnSavepoints.rbegin(), mOwnSavepoints.rend(), same);
    if (at == mOwnSavepoints.rend()) return ok;
    const size_t keep = static_cast<size_t>(mOwnSavepoints.rend() - at) - (releases ? 1 : 0);
    mOwnSavepoints.resize(keep);
    // The outermost one released: its transaction commits, as SQLite's own would have.
    if (releases && mOwnSavepoints.empty()) return CommitOpen();
    return ok;
}

void cDBConnectionSQLite::Failed(const char* sql, int rc, uint64 mark) {
    sqlite3* db = GetHandle();
    ZKDB::NoteWriteRefused(rc);
    // A RELEASE that was to commit (the outermost savepoint, no BEGIN of ours open) leaves SQLite's
    // transaction open when it fails, as a failed COMMIT does: rolled back, or every later write
    // would go into it and be lost with it.
    if (strncasecmp(sql, "RELEASE", 7) == 0 && mTransactionThread.load() == 0 && mOwnSavepoints.empty() &&
        db != nullptr && sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // A full disk or another program's lock is the streamer's to mend (said once on the
    // terminal), not a fault of the program; so is a failing disk (the log has the statement).
    if (ZKDB::IsStorageFull(rc)) {
        ZKDB::NoteStorageFull(db);
        return;
    }
    if (ZKDB::IsLocked(rc)) {
        ZKDB::NoteLocked(db, mark, rc);
        return;
    }
    if ((rc & 0xFF) == SQLITE_IOERR || (rc & 0xFF) == SQLITE_READONLY || (rc & 0xFF) == SQLITE_CANTOPEN) return;
    ZK_ASSERT_MSG(false, "SimpleQuery failed");
}

bool cDBConnectionSQLite::RunKept(sqlite3_stmt*& kept, const char* sql) {
    if (mpDBInstance == nullptr) return false;
    sqlite3* db = GetHandle();
    if (kept == nullptr && sqlite3_prepare_v2(db, sql, -1, &kept, nullptr) != SQLITE_OK) {
        sqlite3_finalize(kept);
        kept = nullptr;
        return SimpleQuery(cZKString(sql), true, nullptr);
    }
    uint64 mark = 0;
    const int rc = ZKDB::StepWrite(kept, &mark);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(kept);
        return true;
    }
    cZKString where;
    where.Format("SimpleQuery(%s) rc = %d", sql, rc);
    ReportError(where.GetString());
    sqlite3_reset(kept);
    Failed(sql, rc, mark);
    return false;
}

int32 cDBConnectionSQLite::GetErrorCode() {
    return mpDBInstance != nullptr ? sqlite3_errcode(mpDBInstance) : 1;
}

void cDBConnectionSQLite::ReportError(const char* where) {
    if (mpDBInstance == nullptr) return;
    cZKString line;
    line.Format("%s: Err(%d : %d) %s", where ? where : "", GetErrorCode(), sqlite3_extended_errcode(mpDBInstance),
                sqlite3_errmsg(mpDBInstance));
    Log(6, kLogDB, "%s", line.GetString());
}

// --- Tables -------------------------------------------------------------------------------------

bool cDBConnectionSQLite::CheckTable(int32* storedVersion, int32 defaultVersion, const cZKString& createText,
                                     const cZKString& table) {
    if (storedVersion != nullptr) *storedVersion = defaultVersion;
    if (mpDBInstance == nullptr) return false;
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
    if (mpDBInstance == nullptr) return false;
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
    mTransactionMutex.lock();
    mTransactionThread.store(me);
    // The write lock is taken here, where a lock the checkpointer holds is waited out in the busy
    // handler: a deferred transaction would read first and then be refused at once at its first
    // write (SQLite cannot wait inside a transaction that reads).
    if (MayBeginWrite() && RunKept(mBeginStatement, "BEGIN IMMEDIATE")) return true;
    // Nothing is open: the next BEGIN of this thread must not find one.
    mTransactionThread.store(0);
    mTransactionMutex.unlock();
    return false;
}

bool cDBConnectionSQLite::CommitOpen() {
    const bool ok = RunKept(mCommitStatement, "COMMIT");
    // A commit that failed leaves SQLite's transaction open; it must not linger unseen.
    if (!ok && mpDBInstance != nullptr && sqlite3_get_autocommit(mpDBInstance) == 0)
        sqlite3_exec(mpDBInstance, "ROLLBACK", nullptr, nullptr, nullptr);
    if (ok) ZKDB::NoteStored(mpDBInstance);
    return ok;
}

bool cDBConnectionSQLite::Commit() {
    if (mTransactionThread.load() != ZKThread::GetCurrentThreadId()) {
        Log(6, kLogDB, "cDBConnectionSQLite::Commit() - no transaction open on this thread");
        return false;
    }
    const bool ok = CommitOpen();
    mTransactionThread.store(0);
    mTransactionMutex.unlock();
    return ok;
}

bool cDBConnectionSQLite::Rollback() {
    if (mTransactionThread.load() != ZKThread::GetCurrentThreadId()) {
        Log(6, kLogDB, "cDBConnectionSQLite::Rollback() - no transaction open on this thread");
        return false;
    }
    bool ok = true;
    if (mpDBInstance != nullptr && sqlite3_get_autocommit(mpDBInstance) == 0)
        ok = SimpleQuery(cZKString("ROLLBACK"), true, nullptr);
    mTransactionThread.store(0);
    mTransactionMutex.unlock();
    return ok;
}
