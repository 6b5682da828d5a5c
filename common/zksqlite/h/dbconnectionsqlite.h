#pragma once
// The database service (service id 326): one SQLite file, worked on in place through SQLite's
// write-ahead log. Every statement runs on the file's connection; a commit is in the log when it
// returns (synchronous=NORMAL: it survives the process's crash; an operating-system crash may
// lose the last commits but never damages the file), and SQLite replays a log left by a crash at
// the next open. The page cache is bounded (setting "DBCacheKB", default 8 MB), so memory does not
// grow with the database.
//
// The log is copied back into the file (a checkpoint) only by a worker thread on a connection
// of its own: when the log has grown past kDefaultCheckpointPages pages, and after a quiet
// spell. SQLite's automatic checkpoint, which would run inside a commit on the committing
// thread, is off. Those checkpoints never make the writers wait, so under writes without pause
// the log is never started over: once it holds kDefaultLogLimitBytes the worker's checkpoint
// rewinds it (it holds the writers off while it copies what the earlier ones left, at most the
// bounded log), and SQLite cuts a log it starts over back to that size; after a whole period
// without a commit it is emptied. Every write transaction takes the write lock as it begins
// (BEGIN IMMEDIATE; an outermost savepoint begins one too), where a rewind holding the lock is
// waited out, and a write that meets one anyway (a read of its own still open) is run again after
// it: the program's writes are never refused for its own checkpoints. A rewind with no room to
// copy the log back holds every write that would begin with the log at its bound until one ran,
// so the log never grows into the space that comes back. Close ends with a truncating checkpoint,
// so after a clean stop the file alone holds everything and no "-wal" file is left.
//
// Open refuses a file that is not a database, or whose schema cannot be read, and never writes
// it. The whole file's check (quick_check reads every page) runs on the worker after the start:
// until it passed nothing is checkpointed, so the pages of a damaged file are never written
// over; when it fails the connection stops writing (a log line, IsDamaged) and keeps the log.
//
// Open also takes the write lock once (and writes nothing): a file another program holds locked is
// refused there, as a file on a full disk is, each with the line that says what to do. A stop
// request ends the opening's waits.
//
// The file is held under an exclusive flock for the connection's life, so a second process
// pointed at the same file fails to open it instead of writing it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbinterfaces.h"
#include "zkplatform_lockedfile.h"
#include "zkservice.h"

struct sqlite3_stmt;

class cDBConnectionSQLite : public cIDBConnection, public cIZKService {
public:
    static constexpr uint32 kClassId = 333;
    // A locked file is waited for this long (at Open, and by a statement) before it fails.
    static constexpr std::chrono::milliseconds kDefaultOpenRetry{2000};
    // The log's size in pages (4 KB each) that wakes the checkpointer.
    static constexpr uint32 kDefaultCheckpointPages = 1000;
    // With commits below that size, the log reaches the file this long after the last one.
    static constexpr std::chrono::milliseconds kDefaultCheckpointPeriod{10000};
    // The log's bound in bytes (journal_size_limit, and the size that has the worker rewind it).
    static constexpr uint64 kDefaultLogLimitBytes = 16ull * 1024 * 1024;
    // A rewinding checkpoint holds the writers off: it waits this long at most for the write lock
    // and for readers of the old log, then leaves the rewind to its next turn.
    static constexpr std::chrono::milliseconds kRewindWait{250};
    // A commit that reached the bound waits for the rewind's end, at most this long (a safety:
    // the rewind's copy is bounded, and so are its waits).
    static constexpr std::chrono::seconds kRewindWaitLimit{30};
    // With the log at its bound and its last rewind refused for want of room, a write asks for
    // another rewind at most this often; between, it is refused at once.
    static constexpr std::chrono::milliseconds kFullRewindGap{500};
    // A rewind a reader of the log kept from running is tried again at most this often.
    static constexpr std::chrono::seconds kBusyRewindGap{1};
    // Between two checkpoints at least this long (a reader that keeps the log from being
    // written back would otherwise have the worker run one at every commit).
    static constexpr std::chrono::milliseconds kCheckpointGap{100};
    // The page cache of the file's connection, in KiB, unless "DBCacheKB" says otherwise.
    static constexpr uint32 kDefaultCacheKiB = 8192;
    // The checkpointer's own page cache, in KiB.
    static constexpr uint32 kCheckpointerCacheKiB = 1024;
    static constexpr uint32 kFileMode = 0600;

    // The whole-file check after the start.
    enum class eCheck { Pending, Passed, Failed };

    cDBConnectionSQLite();
    ~cDBConnectionSQLite() override;
    cDBConnectionSQLite(const cDBConnectionSQLite&) = delete;
    cDBConnectionSQLite& operator=(const cDBConnectionSQLite&) = delete;

    // cIObject: 1 and 326 give the connection, 54 the service, registered ids their object.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override { return mCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32 Release() override;

    // cIDBConnection.
    bool RegisterQuery(const cAssetKey& name, ZKDB::tQueryCreator creator) override;
    bool CreateQuery(const cAssetKey& name, cIDBQuery** out) override;
    bool CloseQuery(cIDBQuery* query) override;
    void ReservedA(int32, int32) override {}
    void ReservedB(int32, int32) override {}
    void SetDatabaseName(const char* name) override { mName = name; }
    cIDBConnection* ReservedC(bool) override { return this; }
    bool OpenDatabase(const char* host, uint16 port, const char* user, const char* password,
                      const char* name) override;
    bool Open(const cZKString& folder) override;
    bool ReservedD() override { return true; }
    void ReservedE() override {}
    bool Connect() override;
    bool Close() override;
    sqlite3* GetHandle() override;
    bool SimpleQuery(const cZKString& sql, bool flag, cZKString* result) override;
    bool CheckTable(int32* storedVersion, int32 defaultVersion, const cZKString& createText,
                    const cZKString& table) override;
    bool UpdateTable(const cZKString& table, int32 storedVersion, const cZKString& createText,
                     ZKDB::tColumnListFn columns) override;
    bool BeginTransaction() override;
    bool Commit() override;
    bool Rollback() override;
    void UseUTF16() override { mUseUTF8 = false; }
    int32 GetErrorCode() override;
    void ReportError(const char* where) override;
    void RegisterInterface(uint32 iid, cIObject* object) override;

    // cIZKService.
    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 1; }
    uint32 GetTickPriority() override { return 1; }
    const char* GetName() override { return "DBConnectionSQLite"; }
    void SetRegistered(bool value) override { mServiceFlag = value; }
    bool IsRegistered() override { return mServiceFlag; }

    // Not part of the interfaces: for the program and for tests.
    void SetOpenRetry(std::chrono::milliseconds retry) { mOpenRetry = retry; }
    // Take effect for the checkpointer started next.
    void SetCheckpointPages(uint32 pages) { mCheckpointPages = pages; }
    void SetCheckpointPeriod(std::chrono::milliseconds period) { mCheckpointPeriod = period; }
    // Takes effect at the next Open.
    void SetLogLimit(uint64 bytes) { mLogLimitBytes = bytes; }
    // Rewinding checkpoints the worker completed (each started the log over).
    uint64 GetRewindCount() const { return mRewindCount.load(std::memory_order_acquire); }
    // Starts the checkpointer (Init does it after Open); false when not open or running.
    bool StartCheckpointer();
    bool IsOpen() const { return mIsOpen.load(std::memory_order_acquire); }
    bool IsServiceStarted() const { return mServiceStarted; }
    const cZKString& GetFilename() const { return mFilename; }
    // The whole-file check failed: the connection writes no more.
    bool IsDamaged() const { return mCheck.load(std::memory_order_acquire) == eCheck::Failed; }
    eCheck GetCheck() const { return mCheck.load(std::memory_order_acquire); }
    // Waits until the check ended; false when `timeout` passed first.
    bool WaitForCheck(std::chrono::milliseconds timeout);
    // Checkpoints the worker completed, and the thread that ran the last one.
    uint64 GetCheckpointCount() const { return mCheckpointCount.load(std::memory_order_acquire); }
    std::thread::id GetCheckpointThread();
    // Waits until more than `count` checkpoints completed; false when `timeout` passed first.
    bool WaitForCheckpointCount(uint64 count, std::chrono::milliseconds timeout);
    // Rewinds that could not run: busy (a reader kept the log, or the write lock was held past the
    // rewind's wait), or no room to copy the log back.
    // Rewinds the worker tried, done or not.
    uint64 GetRewindTries() const { return mRewindTries.load(std::memory_order_acquire); }
    uint64 GetRewindBusyCount() const { return mRewindBusyCount.load(std::memory_order_acquire); }
    uint64 GetRewindFullCount() const { return mRewindFullCount.load(std::memory_order_acquire); }
    // Called before a write transaction begins (a BEGIN, an outermost savepoint, a statement that
    // writes outside a transaction). False, the write refused as a full disk's, when the log is at
    // its bound and could not be written back for want of room, and a rewind asked for now could
    // not run either: the log must not grow into whatever space comes back before it is rewound.
    bool MayBeginWrite();
    // For tests: the worker rewinds without pause, RESTART and TRUNCATE in turn (RESTART alone
    // without `truncating`).
    void SetForcedRewinds(bool on, bool truncating = true);

private:
    void WorkerCheckpoint();
    // The worker's whole-file check; false when the file is damaged.
    bool CheckWholeFile();
    // One checkpoint on the worker's connection; true when it ran. `rcOut` gets SQLite's answer.
    bool Checkpoint(int mode, int* rcOut = nullptr);
    // Commits the transaction open on the file connection; a commit that failed is rolled back.
    bool CommitOpen();
    // SAVEPOINT, RELEASE and ROLLBACK TO through SimpleQuery: an outermost savepoint begins the
    // transaction with the write lock, and its release commits it.
    bool RunSavepoint(const cZKString& sql);
    // A statement text that is no SELECT, savepoint, BEGIN or COMMIT: one statement runs through
    // ZKDB::StepWrite, several through sqlite3_exec. SQLite's answer.
    int RunText(const char* sql, uint64* mark);
    // Stops and joins the worker.
    void StopWorker();
    // Finalises the kept statements, closes both connections (the file's first) and releases the
    // file lock.
    void CloseHandles();
    // Reads the schema, waiting out a locked file until mOpenRetry has passed; null or the failure.
    const char* ReadSchema();
    // Opens the worker's connection; false (logged) when it cannot.
    bool OpenCheckpointer();
    // Stops all writing on the file's connection and keeps the log from reaching the file.
    void StopWriting(const char* why);
    // exec on the file connection without assertions; logs the step on failure.
    bool RunStep(const char* step, const cZKString& sql);
    bool TableExists(const cZKString& name);
    int64 CountRows(const cZKString& table);
    void NotifyProgress();
    // Runs BEGIN or COMMIT through `kept`, prepared at the first run (every transaction runs
    // both); fails and reports as SimpleQuery does.
    bool RunKept(sqlite3_stmt*& kept, const char* sql);
    // After `sql` failed with `rc`: a failed committing RELEASE rolled back; a full disk noted,
    // a lock noted (`mark`: ZKDB::RewindMark before it ran), anything else reported as a fault.
    void Failed(const char* sql, int rc, uint64 mark);
    // SQLite's log hook of the file connection (it replaces the automatic checkpoint): wakes the
    // worker when the log has grown past mCheckpointPages or reached its bound.
    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);
    void WakeWorker();
    // On the committing thread, the log past its bound: has the worker rewind it and waits for
    // that one checkpoint (not while a reader keeps the log: that rewind waits for the reader).
    void WaitForRewind();
    // Has the worker try a rewind and waits for that one try; false when none can run.
    bool AskForRewind();
    // The file connection's busy handler: waits mOpenRetry, or out a rewind of the worker's; a
    // stop request ends the waits of the opening.
    static int OnBusy(void* self, int count);
    void Log(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(4, 5);

    std::atomic<int32> mCount{0};
    bool mServiceStarted = false;
    bool mServiceFlag = false;
    std::atomic<bool> mIsOpen{false};
    bool mIsConnected = false;
    bool mUseUTF8 = true;
    cZKString mName;
    cZKString mFilename;
    sqlite3* mpDBInstance = nullptr;
    // The worker's connection (only the worker uses it while it runs).
    sqlite3* mpCheckpointInstance = nullptr;
    // RunKept's statements (finalised with the connection).
    sqlite3_stmt* mBeginStatement = nullptr;
    sqlite3_stmt* mCommitStatement = nullptr;
    // SimpleQuery's savepoint texts (a savepoint opens and closes around each row of a batch),
    // prepared at their first run, at most kKeptSavepointsMax of them.
    static constexpr size_t kKeptSavepointsMax = 32;
    std::map<std::string, sqlite3_stmt*> mKeptSavepoints;
    std::mutex mKeptSavepointsLock;
    // Held from BeginTransaction to Commit/Rollback: one transaction at a time.
    std::mutex mTransactionMutex;
    // The thread that holds an open transaction (0: none).
    std::atomic<uint32> mTransactionThread{0};
    std::mutex mQueryLock;
    std::map<cAssetKey, ZKDB::tQueryCreator> mQueryCreators;
    std::map<uint32, tAutoRefCount<cIObject>> mInterfaces;

    std::thread* mWorker = nullptr;
    std::atomic<bool> mWorkerRunning{false};
    std::mutex mWorkerLock;
    std::condition_variable mWorkerWake;
    // Commits since the worker's last look, and a log past the size that wakes it.
    std::atomic<uint64> mCommits{0};
    std::atomic<bool> mLogGrown{false};
    // The log's frames at the last commit, and the count that has the worker rewind it.
    std::atomic<uint32> mLogFrames{0};
    std::atomic<uint32> mRewindFrames{~0u};
    std::atomic<uint64> mRewindCount{0};
    // A commit asked for a rewind; the rewinds tried (done or not); the last one could not run
    // because a reader keeps the log (commits are not held for it), or for want of room (no write
    // begins with the log at its bound until one ran: mRewindFull stays until a rewind ran).
    std::atomic<bool> mRewindDue{false};
    std::atomic<uint64> mRewindTries{0};
    std::atomic<bool> mRewindBusy{false};
    std::atomic<bool> mRewindFull{false};
    std::atomic<uint64> mRewindBusyCount{0};
    std::atomic<uint64> mRewindFullCount{0};
    // When a write last asked for a rewind after one failed for want of room (steady ns).
    std::atomic<int64> mFullRewindAsked{0};
    // The last commit (steady ns), and whether the log holds anything since the last truncation:
    // the log is emptied only after a whole period without a commit.
    std::atomic<int64> mLastCommitNs{0};
    std::atomic<bool> mLogDirty{false};
    std::atomic<bool> mForceRewinds{false};
    std::atomic<bool> mForceTruncate{true};
    // Savepoint names of a transaction an outermost savepoint began, outermost first (under
    // mKeptSavepointsLock); empty when none is open or a BEGIN began the transaction.
    std::vector<std::string> mOwnSavepoints;
    // The worker's rewind runs (commits meeting the write lock wait for it).
    std::atomic<bool> mRewinding{false};
    // Where the connection's current busy wait began (only its statements' thread touches it).
    std::chrono::steady_clock::time_point mBusySince;
    // When the current opening began.
    std::chrono::steady_clock::time_point mOpenStarted;
    std::atomic<eCheck> mCheck{eCheck::Pending};
    std::atomic<uint64> mCheckpointCount{0};
    std::mutex mProgressLock;
    std::condition_variable mProgress;
    std::thread::id mCheckpointThread;

    ZKPlatform::cLockedFile mFileLock;
    std::chrono::milliseconds mOpenRetry{kDefaultOpenRetry};
    uint32 mCheckpointPages = kDefaultCheckpointPages;
    std::chrono::milliseconds mCheckpointPeriod{kDefaultCheckpointPeriod};
    uint64 mLogLimitBytes = kDefaultLogLimitBytes;
};
