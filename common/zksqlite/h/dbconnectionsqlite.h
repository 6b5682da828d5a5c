#pragma once
// The database service (service id 326): one SQLite file, copied whole into an in-memory
// database at Open. Every statement runs on the in-memory copy; a worker thread copies it back
// over the file after a change - at once after a quiet spell, and at most once per copy interval
// (1 s) while changes keep coming - unless a direct copy took the change first; Close makes a
// last copy. A change is any transaction that commits on the in-memory database (SQLite's
// commit hook; every statement, whichever path it takes, runs on that one connection); with no
// change since the last copy the worker sleeps and the file is left alone.
//
// A copy never holds up the statements for long: it first copies the working database into a
// private snapshot in steps of a few pages, with the lock that transactions take released
// between the steps (the working database lives in SQLite's memdb VFS, so a commit between two
// steps updates the pages already copied instead of restarting the copy), and then writes the
// snapshot to the file in one transaction of the file's own (rollback journal: the file holds
// either the previous copy or the new one, whenever the process ends).
//
// The snapshot is a private temporary file (SQLite's own: made in its temporary folder, unlinked
// as soon as it is open and readable by the owner alone) behind a page cache of a few pages, so
// the copy writes its pages through to the file as it goes and the step that ends it commits a
// handful of pages. A second image of the whole database in memory, kept while changes come,
// would double the program's resident memory for as long as a raid's writes last; the file
// costs page cache, which the system takes back. A new one is made for each copy and dropped
// once the file holds it: a kept one, written over, would have each old page read back first.
//
// The file is held under an exclusive flock for the connection's life, so a second process
// pointed at the same file fails to open it instead of overwriting it. A file that cannot be
// copied into memory completely (locked, corrupt, not a database, read-only) fails Open and is
// never written.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "dbinterfaces.h"
#include "zkplatform_lockedfile.h"
#include "zkservice.h"

struct sqlite3_backup;
struct sqlite3_stmt;

class cDBConnectionSQLite : public cIDBConnection, public cIZKService {
public:
    static constexpr uint32 kClassId = 333;
    // The worker's longest sleep with nothing to copy (it only bounds how long a lost wake would
    // go unseen), and the wait before a copy that failed is tried again.
    static constexpr std::chrono::milliseconds kDefaultBackupPeriod{30000};
    // A change reaches the file within this long (plus the copy's own time): the first change
    // after a quiet spell is copied at once, later ones at most once per interval.
    static constexpr std::chrono::milliseconds kDefaultCopyInterval{1000};
    // A locked file is tried again this long at Open before Open gives up.
    static constexpr std::chrono::milliseconds kDefaultOpenRetry{2000};
    // A periodic copy that meets a locked file sleeps this long between tries and gives up for
    // this period after kBackupBusyTries tries.
    static constexpr uint32 kBackupBusySleepMs = 20;
    static constexpr uint32 kBackupBusyTries = 5;
    // Pages per step of the copy into the snapshot: what a transaction waits for at most.
    static constexpr int kBackupPages = 10;
    // The copy's pause after each step. Copying step after step, the worker would run out its
    // time slice on a busy machine and be preempted mostly inside a step, holding the lock, so a
    // transaction would wait for the scheduler to bring it back (tens of milliseconds); a thread
    // that sleeps between short steps is seldom preempted in one. 50 MB take 1,280 steps.
    static constexpr std::chrono::microseconds kBackupStepPause{200};
    static constexpr uint32 kFileMode = 0600;
    // Copying in the ticks (SetCopyOnTick): pages per step, the longest turn a tick takes (one
    // step at least), and how long an asked-for copy waits for a tick to take it before the
    // worker copies itself (the loop stopped ticking). A step writes most of its pages to the
    // snapshot's file, a write call each, and now and then waits on the file system: short
    // steps keep a turn near the budget.
    static constexpr int kTickCopyPages = 16;
    static constexpr std::chrono::microseconds kDefaultTickCopyBudget{1000};
    static constexpr std::chrono::milliseconds kDefaultTickTakeOver{500};
    // The snapshot's page cache, in pages: what the step that ends a copy commits at most.
    static constexpr int kSnapshotCachePages = 16;
    // The working database's buffer at Open: twice the file and at least this much. The memory
    // database doubles a full buffer by reallocation inside the commit that outgrows it, which
    // copies every page into fresh memory on the writing thread; room reserved ahead (untouched,
    // so it costs no resident memory until pages are written) keeps that out of the commits of
    // a growing database. Each page written for the first time costs what it would in any file.
    static constexpr int64 kWorkingMinBytes = 16 * 1024 * 1024;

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
    // Runs a turn of a copy the worker asked the ticks for (SetCopyOnTick).
    int32 OnTick(uint32, float&) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 1; }
    uint32 GetTickPriority() override { return 1; }
    const char* GetName() override { return "DBConnectionSQLite"; }
    void SetRegistered(bool value) override { mServiceFlag = value; }
    bool IsRegistered() override { return mServiceFlag; }

    // Not part of the interfaces: for the program and for tests.
    // Take effect for the worker started next.
    void SetBackupPeriod(std::chrono::milliseconds period) { mBackupPeriod = period; }
    void SetCopyInterval(std::chrono::milliseconds interval) { mCopyInterval = interval; }
    // Called by the copying thread after each step of the copy into the snapshot, with the lock
    // released and the number of steps so far; returning false abandons the copy. Set it only
    // while no copy runs.
    void SetCopyStepHook(std::function<bool(uint32 step)> hook) { mCopyStepHook = std::move(hook); }
    void SetOpenRetry(std::chrono::milliseconds retry) { mOpenRetry = retry; }
    // The worker's copies run their steps on the thread that ticks the service (OnTick), a turn
    // of at most the tick budget each, rather than on the worker: a thread switched out inside
    // a step holds the lock for as long as the scheduler keeps it out, so no thread must wait
    // for a step of another. The worker only asks for the copy and writes the finished snapshot
    // to the file (without the lock); it copies itself when no tick took the request within the
    // take-over time. Init turns it on when the framework ticks the service. Set these only
    // while the worker is stopped.
    void SetCopyOnTick(bool onTick) { mCopyOnTick = onTick; }
    void SetTickCopyBudget(std::chrono::microseconds budget) { mTickCopyBudget = budget; }
    void SetTickTakeOver(std::chrono::milliseconds wait) { mTickTakeOver = wait; }
    // A copy waits for the ticks: asked for by the worker, or running in the ticks.
    bool IsTickCopyPending() const { return mTickCopyWord.load(std::memory_order_acquire) != kTickCopyIdle; }
    // Waits until the worker asks the ticks for a copy; false when `timeout` passed first.
    bool WaitForTickCopyAsked(std::chrono::milliseconds timeout);
    // Starts the periodic copy (Init does it after Open); false when not open or running.
    bool StartBackupWorker();
    // Copies the in-memory database to the file now, its steps on this thread (waiting for a
    // file write the worker runs); true when the copy completed. Not from a thread that holds a transaction.
    bool BackupToFile();
    // Copies only when something committed since the last completed copy; true when it copied.
    bool BackupIfChanged();
    // Something committed on the in-memory database since the last completed copy.
    bool HasChangesSinceCopy() const {
        return mChangeCount.load(std::memory_order_seq_cst) != mCopiedChangeCount.load(std::memory_order_acquire);
    }
    // Waits until every change made so far is in the file; false when `timeout` passed first.
    bool WaitUntilCopied(std::chrono::milliseconds timeout);
    // Waits until the worker sleeps waiting for a change (`idle`) or has left that sleep (not
    // `idle`); false when `timeout` passed first.
    bool WaitForWorkerIdle(bool idle, std::chrono::milliseconds timeout);
    // Waits until the worker, woken by a change, waits for the end of the copy interval that
    // the last copy began; false when `timeout` passed first.
    bool WaitForWorkerHeldBack(std::chrono::milliseconds timeout);
    bool IsOpen() const { return mIsOpen.load(std::memory_order_acquire); }
    bool IsServiceStarted() const { return mServiceStarted; }
    const cZKString& GetFilename() const { return mFilename; }
    // Completed copies to the file, and copy attempts that met a locked file.
    uint64 GetBackupCount() const { return mBackupCount.load(std::memory_order_acquire); }
    uint64 GetBackupBusyCount() const { return mBackupBusyCount.load(std::memory_order_acquire); }
    // Waits until more than `count` copies completed; false when `timeout` passed first.
    bool WaitForBackupCount(uint64 count, std::chrono::milliseconds timeout);
    // Waits until more than `count` busy tries were seen; false when `timeout` passed first.
    bool WaitForBusyCount(uint64 count, std::chrono::milliseconds timeout);
    // What the copy's steps cost while they held the lock (for the benchmarks): the steps
    // taken, the longest one in wall-clock microseconds, and the steps in which the copying
    // thread was switched out (by the scheduler, or waiting) while it held the lock; the
    // longest of the steps that ended a copy apart (they close the snapshot's transaction), in
    // wall-clock and in the copying thread's CPU time.
    struct cStepStats {
        uint64 steps = 0;
        uint64 longestUs = 0;
        uint64 longestLastUs = 0;
        uint64 longestLastCpuUs = 0;
        uint64 switchedOut = 0;
        // The largest page cache a snapshot had after a step, in bytes (bounds what the step
        // that ends a copy commits), and the snapshots made so far.
        uint64 largestSnapshotCacheBytes = 0;
        uint64 snapshotsMade = 0;
    };
    cStepStats GetStepStats() const;
    void ResetStepStats();

private:
    void WorkerBackup();
    // Resets both handles and releases the file lock.
    void CloseHandles();
    // Copies the file into memory, retrying a busy file until mOpenRetry has passed.
    bool LoadFileIntoMemory(const char** failure);
    bool CopyIntoMemory(sqlite3* source, const char** failure);
    // Gives the (still empty) working database a buffer with room for `fileBytes` and as much
    // again (see kWorkingMinBytes).
    bool ReserveWorkingBuffer(int64 fileBytes, const char** failure);
    // exec on the memory connection without assertions; logs the step on failure.
    bool RunStep(const char* step, const cZKString& sql);
    bool TableExists(const cZKString& name);
    int64 CountRows(const cZKString& table);
    void NotifyProgress();
    // Counts a finished step of a copy in the step statistics.
    void NoteStep(std::chrono::steady_clock::time_point started, int64 switchesBefore, int64 cpuBeforeUs, bool last);
    // A new, empty snapshot: a private database in a temporary file of its own; null when none
    // could be made.
    sqlite3* TakeSnapshot();
    // The size of a database's main file.
    static int64 DatabaseBytes(sqlite3* db);
    // The two halves of a copy: the working database into the snapshot, in steps on this thread
    // (false when that failed; `changes` is the commit count it holds, `finished` as
    // StepSnapshot gives it), and the snapshot into the file (under mCopyLock).
    bool CopyToSnapshot(sqlite3* snapshot, uint64* changes, uint64* finished);
    bool WriteSnapshotToFile(sqlite3* snapshot);
    // A copy to the file whose snapshot is made in the ticks (`throughTicks`) or on this thread.
    bool Backup(bool throughTicks);
    // A backup of the working database into the snapshot (the caller holds mBackupMutex);
    // false when it failed.
    bool StartSnapshot(sqlite3* snapshot, sqlite3_backup** backup);
    // One step of a copy into its snapshot (the caller holds mBackupMutex); `changes` takes the
    // commit count the snapshot holds at least and, when the step ended the copy, `finished`
    // its place in the order in which snapshots were completed.
    int StepSnapshot(sqlite3* snapshot, sqlite3_backup* backup, int pages, uint64* changes, uint64* finished);
    // The worker's side of a copy made in the ticks: hands them the snapshot, asks for the copy
    // and waits for it (copying itself when no tick took the request in time); false when it
    // failed. `*snapshot` is null afterwards when the snapshot was closed or left to Close.
    bool CopyThroughTicks(sqlite3** snapshot, uint64* changes, uint64* finished);
    // The log line of a copy into the snapshot that failed with `rc` (not written to the file).
    void LogCopyFailure(int rc);
    // Ends the ticks' copy and hands its snapshot (null: failed) to the worker.
    void EndTickCopy(bool done);
    // Drops a copy of the ticks that nobody will finish or write (Close).
    void DropTickCopy();
    // Runs BEGIN or COMMIT on the memory connection through `kept`, prepared at the first run
    // (every transaction runs both); fails and reports as SimpleQuery does.
    bool RunKept(sqlite3_stmt*& kept, const char* sql);
    // mBackupMutex for a statement or a transaction: a copy between its steps lets it in first.
    void LockForStatements();
    // SQLite's commit hook of the in-memory connection: counts the commit and wakes the worker
    // when it sleeps waiting for a change.
    static int OnCommit(void* self);
    // Wakes the worker from either of its waits (it looks at its condition again).
    void WakeWorker();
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
    sqlite3* mpDBMemoryInstance = nullptr;
    // RunKept's statements on the memory connection (finalised with it).
    sqlite3_stmt* mBeginStatement = nullptr;
    sqlite3_stmt* mCommitStatement = nullptr;
    // SimpleQuery's savepoint texts (a savepoint opens and closes around each row of a batch),
    // prepared at their first run, at most kKeptSavepointsMax of them; finalised with the memory
    // connection.
    static constexpr size_t kKeptSavepointsMax = 32;
    std::map<std::string, sqlite3_stmt*> mKeptSavepoints;
    std::mutex mKeptSavepointsLock;
    std::thread* mBackupThread = nullptr;
    std::atomic<bool> mWorkerRunning{false};
    std::mutex mWorkerLock;
    std::condition_variable mWorkerWake;
    std::atomic<bool> mBackupInProgress{false};
    // Held from BeginTransaction to Commit/Rollback and for each step of a copy.
    std::mutex mBackupMutex;
    // Threads waiting for mBackupMutex in LockForStatements.
    std::atomic<uint32> mStatementWaiters{0};
    // One file write at a time (the worker's and a direct copy's).
    std::mutex mCopyLock;
    std::function<bool(uint32)> mCopyStepHook;
    // The thread that holds an open transaction (0: none).
    std::atomic<uint32> mTransactionThread{0};
    std::mutex mQueryLock;
    std::map<cAssetKey, ZKDB::tQueryCreator> mQueryCreators;
    std::map<uint32, tAutoRefCount<cIObject>> mInterfaces;

    ZKPlatform::cLockedFile mFileLock;
    std::chrono::milliseconds mBackupPeriod{kDefaultBackupPeriod};
    std::chrono::milliseconds mCopyInterval{kDefaultCopyInterval};
    std::chrono::milliseconds mOpenRetry{kDefaultOpenRetry};
    std::atomic<uint64> mBackupCount{0};
    std::atomic<uint64> mBackupBusyCount{0};
    // Commits on the in-memory database, and the count the last completed copy held.
    std::atomic<uint64> mChangeCount{0};
    std::atomic<uint64> mCopiedChangeCount{0};
    // The worker sleeps until a change (set and read in sequential order with mChangeCount, so
    // a commit either is seen by the worker or sees it sleeping and wakes it).
    std::atomic<bool> mWorkerIdle{false};
    // The worker waits for the end of the copy interval before it copies a change.
    std::atomic<bool> mWorkerHeldBack{false};
    std::mutex mProgressLock;
    std::condition_variable mProgress;
    // The ticks' copy: its gate word (kTickCopy*), and, while it runs, what only the ticking
    // thread uses.
    static constexpr uint32 kTickCopyIdle = 0;
    static constexpr uint32 kTickCopyAsked = 1;
    static constexpr uint32 kTickCopyRunning = 2;
    bool mCopyOnTick = false;
    std::chrono::microseconds mTickCopyBudget{kDefaultTickCopyBudget};
    std::chrono::milliseconds mTickTakeOver{kDefaultTickTakeOver};
    std::atomic<uint32> mTickCopyWord{kTickCopyIdle};
    sqlite3* mTickSnapshot = nullptr;
    sqlite3_backup* mTickBackup = nullptr;
    uint64 mTickChanges = 0;
    uint32 mTickSteps = 0;
    uint32 mTickBusy = 0;
    // Handed from the ticks to the worker with mTickCopyDone.
    sqlite3* mTickResult = nullptr;
    uint64 mTickResultChanges = 0;
    uint64 mTickResultFinished = 0;
    std::binary_semaphore mTickCopyDone{0};
    // Snapshots completed so far (under mBackupMutex), and the place of the one the file holds
    // (under mCopyLock): an older snapshot never overwrites a newer one.
    uint64 mSnapshotsFinished = 0;
    uint64 mWrittenSnapshot = 0;
    std::atomic<uint64> mStepCount{0};
    std::atomic<uint64> mLongestStepUs{0};
    std::atomic<uint64> mLongestLastStepUs{0};
    std::atomic<uint64> mLongestLastStepCpuUs{0};
    std::atomic<uint64> mStepsSwitchedOut{0};
    std::atomic<uint64> mLargestSnapshotCacheBytes{0};
    std::atomic<uint64> mSnapshotsMade{0};
};
