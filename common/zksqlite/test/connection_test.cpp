// The connection service against real SQLite files in a temporary folder.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <vector>
#include <thread>

#include "dbfactorysqlite.h"
#include "dbtest_support.h"
#include "zkassert_capture.h"
#include "zktest_proc.h"

using dbtest::cConnectionRef;
using dbtest::cRawDb;
using dbtest::ReadFileBytes;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

class ConnectionTest : public dbtest::DbTestBase {
protected:
    // A database file written by a plain connection: table t with `rows` rows.
    void MakeFile(int rows) {
        cRawDb raw(mDbPath);
        ASSERT_TRUE(raw.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
        ASSERT_TRUE(raw.Exec("BEGIN"));
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(raw.Exec("INSERT INTO t(v) VALUES('row " + std::to_string(i) + " of the test table')"));
        ASSERT_TRUE(raw.Exec("COMMIT"));
    }
    // An open connection whose empty table t is already in the file.
    void OpenWithCopiedTable(cConnectionRef& c) {
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
        ASSERT_TRUE(c->BackupToFile());
    }
    // As above, with the worker started and asleep waiting for a change. An hour's period: any
    // copy it makes follows a change, not the quiet wake.
    void OpenWithSleepingWorker(cConnectionRef& c, std::chrono::milliseconds interval) {
        OpenWithCopiedTable(c);
        if (HasFatalFailure()) return;
        c->SetBackupPeriod(std::chrono::hours(1));
        c->SetCopyInterval(interval);
        ASSERT_TRUE(c->StartBackupWorker());
        ASSERT_TRUE(c->WaitForWorkerIdle(true, kBound));
    }
    // An open connection whose worker, once started, asks the ticks for a copy at each change
    // (one step a turn) and copies itself when no tick took it within `takeOver`.
    bool OpenForTickCopies(cConnectionRef& c, std::chrono::milliseconds takeOver) {
        if (!OpenConnection(c)) return false;
        c->SetCopyOnTick(true);
        c->SetTickCopyBudget(std::chrono::microseconds(0));
        c->SetTickTakeOver(takeOver);
        c->SetBackupPeriod(std::chrono::hours(1));
        c->SetCopyInterval(std::chrono::milliseconds(0));
        return true;
    }
    std::string FileQuery(const std::string& sql) {
        cRawDb raw(mDbPath);
        sqlite3_busy_timeout(raw.Handle(), 10000);
        return raw.Query(sql);
    }
};

TEST_F(ConnectionTest, AbsentFileIsCreatedPrivateAndChangesReachItAtClose) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath, nullptr), 0600);
    EXPECT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    EXPECT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('kept')"), true, nullptr));
    // Nothing reaches the file before a copy.
    EXPECT_EQ(FileQuery("SELECT count(*) FROM sqlite_master WHERE name='t'"), "0");
    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "kept");

    cConnectionRef again;
    ASSERT_TRUE(OpenConnection(again));
    cZKString seen;
    EXPECT_TRUE(again->SimpleQuery(cZKString("SELECT v FROM t"), true, &seen));
    EXPECT_EQ(seen, "kept");
}

TEST_F(ConnectionTest, DefaultFileNameIsInstanceIdInTheFolder) {
    mConfig->Remove(cAssetKey("DBFilePath"));
    SetConfigText("AppInstanceId", "7");
    cConnectionRef c;
    ASSERT_TRUE(c->Open(cZKString(dir.c_str())));
    EXPECT_EQ(std::string(c->GetFilename().GetString()), dir + "/chirpadoo_7.db");
    EXPECT_TRUE(LogContains("cDBConnectionSQLite::Open( " + dir + "/chirpadoo_7.db )"));
}

TEST_F(ConnectionTest, ExistingFileIsCopiedIntoMemoryAndTightenedToOwnerOnly) {
    MakeFile(3);
    ASSERT_EQ(chmod(mDbPath.c_str(), 0644), 0);
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    cZKString n;
    EXPECT_TRUE(c->SimpleQuery(cZKString("select count(*) from t"), true, &n));
    EXPECT_EQ(n, "3");
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath, nullptr), 0600);
}

TEST_F(ConnectionTest, PeriodicCopyReachesTheFileWithinAPeriod) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    c->SetBackupPeriod(std::chrono::milliseconds(10));
    ASSERT_TRUE(c->StartBackupWorker());
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('periodic')"), true, nullptr));
    // A copy may have been running while the row went in; the worker copies until it has it.
    ASSERT_TRUE(c->WaitUntilCopied(kBound));
    EXPECT_GE(c->GetBackupCount(), 1u);
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "periodic");
    EXPECT_TRUE(c->Close());
}

// The file as a copy leaves it: its bytes and modification time.
struct cFileState {
    std::string mBytes;
    timespec mModified{};
    static cFileState Of(const std::string& path) {
        cFileState s;
        s.mBytes = ReadFileBytes(path);
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) s.mModified = st.st_mtim;
        return s;
    }
    bool operator==(const cFileState& o) const {
        return mBytes == o.mBytes && mModified.tv_sec == o.mModified.tv_sec &&
               mModified.tv_nsec == o.mModified.tv_nsec;
    }
};

// A due time with nothing changed: no copy, the file exactly as it was.
void ExpectDueTimeLeavesTheFile(cDBConnectionSQLite& c, const std::string& path, const cFileState& state) {
    EXPECT_FALSE(c.HasChangesSinceCopy());
    const uint64 copies = c.GetBackupCount();
    EXPECT_FALSE(c.BackupIfChanged());
    EXPECT_EQ(c.GetBackupCount(), copies);
    EXPECT_TRUE(cFileState::Of(path) == state);
}

TEST_F(ConnectionTest, ADueCopyIsMadeOnlyWhenSomethingCommittedSinceTheLastCopy) {
    MakeFile(2);
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    // Just opened, the memory holds what the file holds.
    const cFileState opened = cFileState::Of(mDbPath);
    ExpectDueTimeLeavesTheFile(*c.Get(), mDbPath, opened);
    EXPECT_EQ(c->GetBackupCount(), 0u);

    // Reads and a transaction rolled back change nothing.
    cZKString seen;
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT count(*) FROM t"), true, &seen));
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('rolled back')"), true, nullptr));
    ASSERT_TRUE(c->Rollback());
    ExpectDueTimeLeavesTheFile(*c.Get(), mDbPath, opened);

    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('kept')"), true, nullptr));
    EXPECT_TRUE(c->HasChangesSinceCopy());
    EXPECT_TRUE(c->BackupIfChanged());
    EXPECT_EQ(c->GetBackupCount(), 1u);
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v='kept'"), "1");
    ExpectDueTimeLeavesTheFile(*c.Get(), mDbPath, cFileState::Of(mDbPath));

    // A change copied by a direct copy before the due time leaves nothing for the due time.
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('direct')"), true, nullptr));
    ASSERT_TRUE(c->BackupToFile());
    EXPECT_FALSE(c->BackupIfChanged());
    EXPECT_EQ(c->GetBackupCount(), 2u);

    // Close still makes its last copy, changed or not.
    ASSERT_TRUE(c->Close());
    EXPECT_EQ(c->GetBackupCount(), 3u);
}

struct cWritePath {
    const char* mName;
    std::function<bool(cDBConnectionSQLite&)> mWrite;
    const char* mFileQuery;  // run on the file after the copy
    const char* mExpected;
};

// Every way the program writes runs on the in-memory connection; each must count as a change.
TEST_F(ConnectionTest, AChangeThroughEveryWritePathIsSeenAndCopied) {
    const auto exec = [](cDBConnectionSQLite& c, const char* sql) {
        return c.SimpleQuery(cZKString(sql), true, nullptr);
    };
    const std::vector<cWritePath> paths = {
        {"SimpleQuery insert", [&](cDBConnectionSQLite& c) { return exec(c, "INSERT INTO t(v) VALUES('new')"); },
         "SELECT count(*) FROM t", "3"},
        {"statement prepared on the handle",
         [](cDBConnectionSQLite& c) {
             sqlite3_stmt* stmt = nullptr;
             if (sqlite3_prepare_v2(c.GetHandle(), "UPDATE t SET v=? WHERE id=1", -1, &stmt, nullptr) != SQLITE_OK)
                 return false;
             sqlite3_bind_text(stmt, 1, "bound", -1, SQLITE_STATIC);
             const bool done = sqlite3_step(stmt) == SQLITE_DONE;
             sqlite3_finalize(stmt);
             return done;
         },
         "SELECT v FROM t WHERE id=1", "bound"},
        {"exec on the handle",
         [](cDBConnectionSQLite& c) {
             return sqlite3_exec(c.GetHandle(), "DELETE FROM t WHERE id=2", nullptr, nullptr, nullptr) == SQLITE_OK;
         },
         "SELECT count(*) FROM t", "1"},
        {"transaction with a savepoint",
         [&](cDBConnectionSQLite& c) {
             return c.BeginTransaction() && exec(c, "SAVEPOINT inner") && exec(c, "INSERT INTO t(v) VALUES('tx')") &&
                    exec(c, "RELEASE inner") && c.Commit();
         },
         "SELECT count(*) FROM t WHERE v='tx'", "1"},
        {"table rebuild",
         [](cDBConnectionSQLite& c) {
             return c.UpdateTable(cZKString("t"), 1,
                                  cZKString("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, extra TEXT DEFAULT 'x')"),
                                  [](int32, cZKString& list) { list.Append("id,v"); });
         },
         "SELECT extra FROM t WHERE id=1", "x"},
        {"index", [&](cDBConnectionSQLite& c) { return exec(c, "CREATE INDEX t_v ON t(v)"); },
         "SELECT count(*) FROM sqlite_master WHERE name='t_v'", "1"},
        {"drop table", [&](cDBConnectionSQLite& c) { return exec(c, "DROP TABLE t"); },
         "SELECT count(*) FROM sqlite_master WHERE name='t'", "0"},
        {"user version", [&](cDBConnectionSQLite& c) { return exec(c, "PRAGMA user_version = 7"); },
         "PRAGMA user_version", "7"},
    };
    for (const cWritePath& path : paths) {
        SCOPED_TRACE(path.mName);
        unlink(mDbPath.c_str());
        MakeFile(2);
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_FALSE(c->HasChangesSinceCopy());
        ASSERT_TRUE(path.mWrite(*c.Get()));
        EXPECT_TRUE(c->HasChangesSinceCopy());
        EXPECT_TRUE(c->BackupIfChanged());
        EXPECT_FALSE(c->HasChangesSinceCopy());
        EXPECT_EQ(FileQuery(path.mFileQuery), path.mExpected);
        ASSERT_TRUE(c->Close());
    }
}

TEST_F(ConnectionTest, TheWorkerSleepsUntilAChangeAndCopiesItAtOnce) {
    cConnectionRef c;
    OpenWithSleepingWorker(c, std::chrono::milliseconds(0));
    if (HasFatalFailure()) return;
    const uint64 first = c->GetBackupCount();
    const cFileState before = cFileState::Of(mDbPath);

    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('one')"), true, nullptr));
    ASSERT_TRUE(c->WaitForBackupCount(first, kBound));
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "one");
    // Copied, it sleeps again; nothing is copied while nothing changes.
    ASSERT_TRUE(c->WaitForWorkerIdle(true, kBound));
    const uint64 second = c->GetBackupCount();
    const cFileState copied = cFileState::Of(mDbPath);
    EXPECT_FALSE(copied == before);
    EXPECT_FALSE(c->HasChangesSinceCopy());

    // A commit from another thread wakes it.
    std::thread writer([&] { c->SimpleQuery(cZKString("INSERT INTO t VALUES('two')"), true, nullptr); });
    writer.join();
    ASSERT_TRUE(c->WaitForBackupCount(second, kBound));
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "2");
    EXPECT_TRUE(c->Close());
}

TEST_F(ConnectionTest, WhileChangesKeepComingTheWorkerCopiesAtMostOncePerInterval) {
    // A copy interval of an hour: the change after the first copy waits for it.
    cConnectionRef c;
    OpenWithSleepingWorker(c, std::chrono::hours(1));
    if (HasFatalFailure()) return;
    const uint64 first = c->GetBackupCount();
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('at once')"), true, nullptr));
    ASSERT_TRUE(c->WaitForBackupCount(first, kBound));
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "at once");

    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('held back')"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('held back too')"), true, nullptr));
    ASSERT_TRUE(c->WaitForWorkerHeldBack(kBound));
    EXPECT_EQ(c->GetBackupCount(), first + 1);
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "1");
    // Close copies what the interval held back.
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "3");
}

TEST_F(ConnectionTest, AChangeADirectCopyTookFirstSendsTheWorkerBackToSleepWithoutADueCopy) {
    cConnectionRef c;
    OpenWithSleepingWorker(c, std::chrono::hours(1));
    if (HasFatalFailure()) return;
    const uint64 first = c->GetBackupCount();
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('first')"), true, nullptr));
    ASSERT_TRUE(c->WaitForBackupCount(first, kBound));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('direct')"), true, nullptr));
    // Woken by the change, it waits for the end of its interval an hour away ...
    ASSERT_TRUE(c->WaitForWorkerHeldBack(kBound));
    const uint64 copies = c->GetBackupCount();
    ASSERT_TRUE(c->BackupToFile());
    // ... and sleeps again as soon as the direct copy has the change: no due copy is left.
    ASSERT_TRUE(c->WaitForWorkerIdle(true, kBound));
    EXPECT_EQ(c->GetBackupCount(), copies + 1);
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v='direct'"), "1");
    EXPECT_TRUE(c->Close());
}

// The copy into the snapshot goes in steps with the lock released between them: a transaction
// begun on another thread between two steps runs at once, and the copy carries every commit
// made while it runs (a change to a page it has copied already included) instead of starting
// over, so it ends however often the working database changes.
TEST_F(ConnectionTest, TransactionsBetweenTheStepsOfACopyRunAtOnceAndReachTheFile) {
    MakeFile(12000);  // some 100 pages of 4 KB: about ten steps
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    uint32 steps = 0;
    bool stalled = false;
    c->SetCopyStepHook([&](uint32 step) {
        steps = step;
        auto writer = std::async(std::launch::async, [&] {
            cZKString sql;
            sql.Format("UPDATE t SET v='step %u' WHERE id=1", step);
            return c->BeginTransaction() && c->SimpleQuery(sql, true, nullptr) &&
                   c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('between steps')"), true, nullptr) && c->Commit();
        });
        if (writer.wait_for(kBound) != std::future_status::ready || !writer.get()) stalled = true;
        // A copy that started over at every commit would never end.
        return !stalled && step < 1000;
    });
    ASSERT_TRUE(c->BackupToFile());
    c->SetCopyStepHook(nullptr);
    EXPECT_FALSE(stalled);
    EXPECT_GT(steps, 5u);
    EXPECT_FALSE(c->HasChangesSinceCopy());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v='between steps'"), std::to_string(steps));
    EXPECT_EQ(FileQuery("SELECT v FROM t WHERE id=1"), "step " + std::to_string(steps));
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(c->Close());
}

// The snapshot writes its pages through to its file as the copy goes: its page cache stays a
// few pages whatever the database's size, so the step that ends a copy commits only those. Each
// copy has a snapshot of its own; a database that doubles while a copy runs is copied whole all
// the same.
TEST_F(ConnectionTest, EachCopysSnapshotIsANewFileBehindAFewCachedPages) {
    MakeFile(48000);  // some 400 pages of 4 KB
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    cZKString bytes;
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT page_count*page_size FROM pragma_page_count, pragma_page_size"),
                               true, &bytes));
    ASSERT_GT(bytes.ToUint64(), 1000000u);
    const uint64 fewPages = 2 * cDBConnectionSQLite::kSnapshotCachePages * (4096 + 512);

    struct cCase {
        const char* what;
        const char* change;     // committed before the copy
        const char* duringCopy; // committed after the copy's first step (null: none)
    };
    const cCase cases[] = {
        {"the first copy", "INSERT INTO t(v) VALUES('first')", nullptr},
        {"a copy of a little more", "INSERT INTO t(v) VALUES('second')", nullptr},
        {"a copy after the database doubled", "INSERT INTO t(v) SELECT v || ' doubled' FROM t", nullptr},
        {"a copy while the database doubles",
         "INSERT INTO t(v) VALUES('before growing')", "INSERT INTO t(v) SELECT v || ' grown' FROM t"},
    };
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c->SimpleQuery(cZKString(k.change), true, nullptr));
        bool grown = false;
        c->SetCopyStepHook([&](uint32) {
            if (k.duringCopy != nullptr && !grown) grown = c->SimpleQuery(cZKString(k.duringCopy), true, nullptr);
            return true;
        });
        c->ResetStepStats();
        ASSERT_TRUE(c->BackupToFile());
        c->SetCopyStepHook(nullptr);
        const cDBConnectionSQLite::cStepStats stats = c->GetStepStats();
        EXPECT_GT(stats.largestSnapshotCacheBytes, 0u);
        EXPECT_LE(stats.largestSnapshotCacheBytes, fewPages);
        EXPECT_EQ(stats.snapshotsMade, 1u);
        EXPECT_EQ(grown, k.duringCopy != nullptr);
        cZKString rows;
        ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT count(*) FROM t"), true, &rows));
        EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), rows.GetString());
        EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    }
    EXPECT_TRUE(c->Close());
}

// A copy adds no second image of the database to the process's memory, neither while it runs
// nor between copies that keep coming (a raid's writes go on for many minutes): the snapshot is
// a temporary file, unlinked and private to the owner (the database holds the streamer's
// tokens), and none is left open after Close.
TEST_F(ConnectionTest, CopiesAddNoSecondImageOfTheDatabaseToTheResidentMemory) {
    const auto residentKb = [] { return zktest::ProcStatusKb("VmRSS:"); };
    // Unlinked files among this process's open files: their targets and modes.
    const auto unlinkedFiles = [] {
        std::vector<std::pair<std::string, mode_t>> found;
        DIR* fds = opendir("/proc/self/fd");
        if (fds == nullptr) return found;
        while (dirent* e = readdir(fds)) {
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[4096];
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            const std::string path(target);
            struct stat st {};
            if (path.find(" (deleted)") == std::string::npos || stat(link.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            found.emplace_back(path, st.st_mode & 0777);
        }
        closedir(fds);
        return found;
    };
    {
        cRawDb raw(mDbPath);
        ASSERT_TRUE(raw.Exec("CREATE TABLE t(v BLOB)"));
        ASSERT_TRUE(raw.Exec("INSERT INTO t(v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 40000) SELECT randomblob(1000) FROM n"));
    }
    const long databaseKb = static_cast<long>(ReadFileBytes(mDbPath).size() / 1024);
    ASSERT_GT(databaseKb, 40000);
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    const long before = residentKb();
    long highest = before;
    const auto unlinkedBefore = unlinkedFiles();
    std::vector<std::pair<std::string, mode_t>> duringCopy;
    c->SetCopyStepHook([&](uint32 step) {
        highest = std::max(highest, residentKb());
        // The file is made when the first pages leave the snapshot's cache.
        if (step == 10)
            for (const auto& file : unlinkedFiles())
                if (std::find(unlinkedBefore.begin(), unlinkedBefore.end(), file) == unlinkedBefore.end())
                    duringCopy.push_back(file);
        return true;
    });
    for (int copy = 0; copy < 4; ++copy) {
        const std::string update = "UPDATE t SET v = randomblob(1000) WHERE rowid % 400 = " + std::to_string(copy);
        ASSERT_TRUE(c->SimpleQuery(cZKString(update.c_str()), true, nullptr));
        ASSERT_TRUE(c->BackupToFile());
        highest = std::max(highest, residentKb());
    }
    c->SetCopyStepHook(nullptr);
    // Each copy made a whole image: a second one in memory would add the database's size.
    EXPECT_LT(highest - before, databaseKb / 8) << "database " << databaseKb << " KB";
    // One file of its own in each copy, seen while it ran.
    ASSERT_EQ(duringCopy.size(), 4u);
    for (const auto& [path, mode] : duringCopy) EXPECT_EQ(mode, 0600u) << path;
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "40000");
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    cZKString sum;
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT sum(length(v)) || ':' || hex(substr(max(v), 1, 8)) FROM t"), true,
                               &sum));
    EXPECT_EQ(FileQuery("SELECT sum(length(v)) || ':' || hex(substr(max(v), 1, 8)) FROM t"), sum.GetString());
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(unlinkedFiles(), unlinkedBefore);
}

// The working database grows inside the buffer reserved at Open (twice the file, at least the
// minimum): a commit that adds pages never reallocates it, which would copy every page into fresh
// memory on the writing thread.
TEST_F(ConnectionTest, TheWorkingDatabaseGrowsInsideTheBufferReservedAtOpen) {
    const int64 minimum = cDBConnectionSQLite::kWorkingMinBytes;
    struct cCase {
        const char* what;
        int64 fileBytes;  // written before Open (0: no file)
    };
    const cCase cases[] = {
        {"a new database", 0},
        {"a file larger than half the minimum", minimum * 3 / 4},
    };
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.what);
        std::remove(mDbPath.c_str());
        if (k.fileBytes > 0) {
            cRawDb raw(mDbPath);
            ASSERT_TRUE(raw.Exec("CREATE TABLE t(v BLOB)"));
            ASSERT_TRUE(raw.Exec("INSERT INTO t(v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < " + std::to_string(k.fileBytes / 1000) + ") SELECT zeroblob(1000) FROM n"));
        }
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE IF NOT EXISTS t(v BLOB)"), true, nullptr));
        const auto buffer = [&c] {
            sqlite3_int64 size = 0;
            return std::make_pair(sqlite3_serialize(c->GetHandle(), "main", &size, SQLITE_SERIALIZE_NOCOPY), size);
        };
        const auto [before, startBytes] = buffer();
        ASSERT_NE(before, nullptr);
        // Up to a little short of the reserved room, in commits of about 100 KB.
        const int64 reserved = std::max<int64>(2 * startBytes, minimum);
        int commits = 0;
        for (int64 now = startBytes; now + 256 * 1024 < reserved; now = buffer().second, ++commits)
            ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
                                                 "i + 1 FROM n WHERE i < 100) SELECT zeroblob(1000) FROM n"),
                                       true, nullptr));
        const auto [after, endBytes] = buffer();
        EXPECT_GT(endBytes, reserved - 512 * 1024) << commits << " commits";
        EXPECT_EQ(after, before) << "the buffer moved";
        cZKString rows;
        ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT count(*) FROM t"), true, &rows));
        EXPECT_EQ(rows.ToUint64(), static_cast<uint64>(k.fileBytes / 1000 + 100 * commits));
        ASSERT_TRUE(c->BackupToFile());
        EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), rows.GetString());
        EXPECT_TRUE(c->Close());
    }
}

// The copy sleeps after each step: copying step after step, it would run out its time slice on
// a busy machine and be preempted mostly inside a step, with the lock held, and a transaction
// would wait for the scheduler instead of for one step.
TEST_F(ConnectionTest, TheCopySleepsBetweenItsSteps) {
    MakeFile(12000);
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    std::vector<long> switches;  // the copying thread's voluntary context switches at each step
    c->SetCopyStepHook([&](uint32) {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        switches.push_back(usage.ru_nvcsw);
        return true;
    });
    ASSERT_TRUE(c->BackupToFile());
    c->SetCopyStepHook(nullptr);
    ASSERT_GT(switches.size(), 5u);
    for (size_t i = 1; i < switches.size(); ++i) EXPECT_GT(switches[i], switches[i - 1]) << "after step " << i;
    EXPECT_TRUE(c->Close());
}

// The copy in the ticks: the worker only asks for it, every step runs in a tick's turn on the
// ticking thread (one step a turn with no budget), and a transaction between two turns runs at
// once, never behind a step of another thread; the copy carries those commits to the file.
TEST_F(ConnectionTest, ACopyInTheTicksStepsOnlyInTheTurnsAndCarriesTheCommitsBetweenThem) {
    MakeFile(48000);  // some 400 pages: several steps of a turn
    std::vector<std::thread::id> steppers;  // outlives the connection and its hook
    cConnectionRef c;
    ASSERT_TRUE(OpenForTickCopies(c, std::chrono::hours(1)));
    c->SetCopyStepHook([&](uint32) {
        steppers.push_back(std::this_thread::get_id());
        return true;
    });
    const uint64 copies = c->GetBackupCount();
    ASSERT_TRUE(c->StartBackupWorker());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('asks for a copy')"), true, nullptr));
    ASSERT_TRUE(c->WaitForTickCopyAsked(kBound));
    float elapsed = 0;
    uint32 turns = 0;
    uint32 between = 0;
    while (c->IsTickCopyPending()) {
        c->OnTick(++turns, elapsed);
        if (!c->IsTickCopyPending()) break;  // the step that ended the copy
        ASSERT_EQ(steppers.size(), turns) << "one step in each turn";
        cZKString sql;
        sql.Format("INSERT INTO t(v) VALUES('between turns %u')", turns);
        ASSERT_TRUE(c->BeginTransaction() && c->SimpleQuery(sql, true, nullptr) && c->Commit());
        ++between;
        ASSERT_LT(turns, 10000u);
    }
    c->SetCopyStepHook(nullptr);
    ASSERT_TRUE(c->WaitForBackupCount(copies, kBound));
    EXPECT_GT(between, 3u);
    for (const auto& id : steppers) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(c->HasChangesSinceCopy());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v LIKE 'between turns %'"), std::to_string(between));
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v='asks for a copy'"), "1");
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(c->Close());
}

// A loop that stopped ticking does not hold the copies back: the worker copies itself once the
// take-over time passed; and a copy the ticks left half done at Close is dropped, the last copy
// holding everything.
TEST_F(ConnectionTest, ACopyNoTickTakesIsMadeByTheWorkerAndOneLeftHalfDoneIsDroppedAtClose) {
    MakeFile(48000);
    cConnectionRef c;
    ASSERT_TRUE(OpenForTickCopies(c, std::chrono::milliseconds(20)));
    ASSERT_TRUE(c->StartBackupWorker());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('copied by the worker')"), true, nullptr));
    ASSERT_TRUE(c->WaitUntilCopied(kBound));
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v='copied by the worker'"), "1");

    ASSERT_TRUE(c->Close());
    ASSERT_TRUE(OpenForTickCopies(c, std::chrono::hours(1)));
    ASSERT_TRUE(c->StartBackupWorker());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('half copied')"), true, nullptr));
    ASSERT_TRUE(c->WaitForTickCopyAsked(kBound));
    float elapsed = 0;
    c->OnTick(1, elapsed);
    c->OnTick(2, elapsed);
    ASSERT_TRUE(c->IsTickCopyPending());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t(v) VALUES('after the turns')"), true, nullptr));
    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->IsTickCopyPending());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t WHERE v IN ('half copied','after the turns')"), "2");
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
}

TEST_F(ConnectionTest, PeriodicCopyMeetingALockedFileRetriesAndLaterSucceeds) {
    cConnectionRef c;
    OpenWithCopiedTable(c);
    if (HasFatalFailure()) return;
    cRawDb holder(mDbPath);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('after the lock')"), true, nullptr));

    c->SetBackupPeriod(std::chrono::milliseconds(10));
    ASSERT_TRUE(c->StartBackupWorker());
    // Two whole periods of tries meet the lock; each period gives up after a bounded number
    // of paused tries and says so.
    ASSERT_TRUE(c->WaitForBusyCount(2 * cDBConnectionSQLite::kBackupBusyTries, kBound));
    EXPECT_TRUE(LogContains("database file locked; tried again next period"));
    const uint64 done = c->GetBackupCount();
    ASSERT_TRUE(holder.Exec("COMMIT"));
    ASSERT_TRUE(c->WaitForBackupCount(done, kBound));
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "after the lock");
}

// A copy that cannot write its temporary file (here: past the process's file size limit, as on a
// full disk) is logged and not written; the file keeps the last copy, and the worker tries again a
// period later and succeeds once there is room.
TEST_F(ConnectionTest, ACopyWithNoRoomForItsTemporaryFileLeavesTheFileAndIsTriedAgain) {
    {
        cRawDb raw(mDbPath);
        ASSERT_TRUE(raw.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"));
        ASSERT_TRUE(raw.Exec("INSERT INTO t(v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 4000) SELECT zeroblob(1000) FROM n"));
    }
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("UPDATE t SET v = 'first' WHERE id = 1"), true, nullptr));
    ASSERT_TRUE(c->BackupToFile());
    const std::string copied = ReadFileBytes(mDbPath);
    ASSERT_GT(copied.size(), 1000000u);

    // Writes past 256 KB fail (EFBIG, the signal ignored) until the limit is lifted, at the
    // latest when the test ends, however it ends.
    struct cFileSizeLimit {
        rlimit mBefore{};
        void (*mHandler)(int) = SIG_DFL;
        bool mSet = false;
        explicit cFileSizeLimit(rlim_t bytes) {
            if (getrlimit(RLIMIT_FSIZE, &mBefore) != 0) return;
            mHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = mBefore;
            small.rlim_cur = bytes;
            mSet = setrlimit(RLIMIT_FSIZE, &small) == 0;
        }
        void Lift() {
            if (!mSet) return;
            mSet = false;
            setrlimit(RLIMIT_FSIZE, &mBefore);
            std::signal(SIGXFSZ, mHandler);
        }
        ~cFileSizeLimit() { Lift(); }
    } limit(256 * 1024);
    ASSERT_TRUE(limit.mSet);
    ASSERT_TRUE(c->SimpleQuery(cZKString("UPDATE t SET v = 'second' WHERE id = 1"), true, nullptr));
    const bool direct = c->BackupToFile();
    EXPECT_FALSE(direct);
    const auto failures = [this] {
        size_t n = 0;
        for (const std::string& l : Lines())
            n += l.find("copying the working database into its temporary file") != std::string::npos;
        return n;
    };
    EXPECT_EQ(failures(), 1u) << ::testing::PrintToString(Lines());
    EXPECT_TRUE(c->HasChangesSinceCopy());

    c->SetBackupPeriod(std::chrono::milliseconds(100));
    c->SetCopyInterval(std::chrono::milliseconds(0));
    ASSERT_TRUE(c->StartBackupWorker());
    // At least one more try meets the limit before it is lifted.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (failures() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool triedAgain = failures() >= 2;
    const std::string whileLimited = ReadFileBytes(mDbPath);
    limit.Lift();
    EXPECT_TRUE(triedAgain);
    EXPECT_EQ(whileLimited, copied);
    ASSERT_TRUE(c->WaitUntilCopied(kBound));
    EXPECT_EQ(FileQuery("SELECT v FROM t WHERE id = 1"), "second");
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(c->Close());
}

TEST_F(ConnectionTest, FileLockedByAnotherConnectionFailsOpenAndStaysUntouched) {
    MakeFile(20);
    const std::string bytes = ReadFileBytes(mDbPath);
    cRawDb holder(mDbPath);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        EXPECT_FALSE(OpenConnection(c));
        EXPECT_FALSE(c->IsOpen());
        EXPECT_TRUE(c->Close());
    }
    EXPECT_TRUE(asserts.Saw("cDBConnectionSQLite::Open failed"));
    EXPECT_TRUE(LogContains("database file is locked by another connection"));
    ASSERT_TRUE(holder.Exec("ROLLBACK"));
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
}

struct cBadFile {
    const char* mName;
    const char* mLogPart;
    // Damages a sound database file in place (or replaces it).
    void (*mDamage)(const std::string& path);
};

void WriteGarbage(const std::string& path) {
    std::string junk(8192, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

void BreakPages(const std::string& path) {
    const std::streamoff size = static_cast<std::streamoff>(ReadFileBytes(path).size());
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Page 2 onward (4096-byte pages): b-tree pages turned into noise.
    for (std::streamoff at = 4096 + 8; at + 10 < size; at += 512) {
        f.seekp(at);
        f.write("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x13\x37", 10);
    }
}

class BadFileTest : public ConnectionTest, public ::testing::WithParamInterface<cBadFile> {};

TEST_P(BadFileTest, OpenFailsAndTheFileIsNeverWritten) {
    MakeFile(400);
    GetParam().mDamage(mDbPath);
    const std::string bytes = ReadFileBytes(mDbPath);
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        EXPECT_FALSE(OpenConnection(c));
        // Close after a failed Open makes no copy either.
        EXPECT_TRUE(c->Close());
    }
    EXPECT_TRUE(LogContains(GetParam().mLogPart)) << GetParam().mName;
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest,
                         ::testing::Values(cBadFile{"garbage", "database file is not a database", &WriteGarbage},
                                           cBadFile{"damaged pages", "database file is corrupt", &BreakPages}),
                         [](const ::testing::TestParamInfo<cBadFile>& info) {
                             return std::string(info.param.mName[0] == 'g' ? "Garbage" : "DamagedPages");
                         });

TEST_F(ConnectionTest, WriteProtectedFileFailsOpenAndStaysUntouched) {
    MakeFile(5);
    ASSERT_EQ(chmod(mDbPath.c_str(), 0444), 0);
    const std::string bytes = ReadFileBytes(mDbPath);
    if (geteuid() != 0) {
        cZKAssertCapture asserts;
        cConnectionRef c;
        EXPECT_FALSE(OpenConnection(c));
        EXPECT_TRUE(LogContains("database file cannot be opened for writing"));
    } else {
        // Permission bits do not hold root back: the open runs in a child as an ordinary user.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setegid(65534) != 0 || seteuid(65534) != 0) _exit(3);
            cZKAssertCapture asserts;
            cConnectionRef c;
            const bool opened = OpenConnection(c);
            const bool logged = LogContains("database file cannot be opened for writing");
            _exit(opened ? 1 : (logged ? 0 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
}

TEST_F(ConnectionTest, SecondConnectionToTheSameFileFailsToOpen) {
    cConnectionRef first;
    ASSERT_TRUE(OpenConnection(first));
    ASSERT_TRUE(first->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    {
        cZKAssertCapture asserts;
        cConnectionRef second;
        EXPECT_FALSE(OpenConnection(second));
        EXPECT_TRUE(LogContains("database file is in use by another connection"));
    }
    EXPECT_TRUE(first->SimpleQuery(cZKString("INSERT INTO t VALUES('first')"), true, nullptr));
    EXPECT_TRUE(first->Close());
    cConnectionRef third;
    ASSERT_TRUE(OpenConnection(third));
    cZKString seen;
    EXPECT_TRUE(third->SimpleQuery(cZKString("SELECT v FROM t"), true, &seen));
    EXPECT_EQ(seen, "first");
}

TEST_F(ConnectionTest, ServiceInitOpensStartsTheWorkerAndShutdownCloses) {
    ASSERT_TRUE(RegisterSQLiteFactory());
    cIZKService* service = nullptr;
    ASSERT_TRUE(mFw->CreateObject(kCID_cDBConnectionSQLite, kIID_cIZKService, reinterpret_cast<void**>(&service),
                                  __FILE__, __LINE__));
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(service->GetName(), "DBConnectionSQLite");
    EXPECT_EQ(service->GetPriority(), 1u);
    ASSERT_TRUE(mFw->AddService(326, service, true));
    auto* sqlite = dynamic_cast<cDBConnectionSQLite*>(service);
    ASSERT_NE(sqlite, nullptr);
    sqlite->SetTickTakeOver(std::chrono::hours(1));
    EXPECT_TRUE(service->Init());
    cIDBConnection* db = nullptr;
    ASSERT_TRUE(mFw->GetService(326, kIID_cIDBConnection, reinterpret_cast<void**>(&db)));
    EXPECT_TRUE(db->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    EXPECT_TRUE(db->SimpleQuery(cZKString("INSERT INTO t VALUES('service')"), true, nullptr));
    // Under a framework the copies run in its ticks: the worker asks them for this one.
    EXPECT_TRUE(sqlite->WaitForTickCopyAsked(kBound));
    db->Release();
    EXPECT_TRUE(service->Shutdown());
    service->Release();
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "service");
}

// --- SimpleQuery and transactions ----------------------------------------------------------------

TEST_F(ConnectionTest, SimpleQueryReportsFailures) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    cZKAssertCapture asserts;
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(a INTEGER, b TEXT)"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(12, 'x')"), true, nullptr));
    cZKString out("n=");
    EXPECT_TRUE(c->SimpleQuery(cZKString("select count(*) from t"), true, &out));
    EXPECT_EQ(out, "n=1");

    EXPECT_FALSE(c->SimpleQuery(cZKString("ALTER TABLE t ADD COLUMN b TEXT"), true, nullptr));
    EXPECT_TRUE(LogContains("SimpleQuery( duplicate column name ) rc = 1"));
    EXPECT_EQ(asserts.Count(), 0u);

    // A select that does not prepare, and one that fails while stepping, are failures.
    EXPECT_FALSE(c->SimpleQuery(cZKString("SELECT nothing FROM nowhere"), true, nullptr));
    EXPECT_FALSE(c->SimpleQuery(cZKString("SELECT abs(-9223372036854775808)"), true, nullptr));
    EXPECT_FALSE(c->SimpleQuery(cZKString("DROP TABLE nowhere"), true, nullptr));
    EXPECT_TRUE(LogContains("SimpleQuery(DROP TABLE nowhere) rc = 1"));
    EXPECT_TRUE(asserts.Saw("SimpleQuery failed"));
}

TEST_F(ConnectionTest, SavepointsRunAgainAndAgainAndReportAMissingOne) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    const auto run = [&c](const char* sql) { return c->SimpleQuery(cZKString(sql), true, nullptr); };
    ASSERT_TRUE(c->BeginTransaction());
    // Each row in a savepoint of its own; every second one is taken back.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(run("SAVEPOINT row"));
        ASSERT_TRUE(c->SimpleQuery(cZKString::Formatted("INSERT INTO t VALUES('%d')", i), true, nullptr));
        if (i % 2 == 1) {
            ASSERT_TRUE(run("ROLLBACK TO row"));
        }
        ASSERT_TRUE(run("RELEASE row"));
    }
    EXPECT_TRUE(c->Commit());
    cZKString out;
    EXPECT_TRUE(c->SimpleQuery(cZKString("SELECT group_concat(v) FROM t"), true, &out));
    EXPECT_EQ(out, "0,2,4");

    cZKAssertCapture asserts;
    EXPECT_FALSE(run("RELEASE row"));
    EXPECT_TRUE(LogContains("SimpleQuery(RELEASE row) rc = 1"));
    EXPECT_FALSE(run("SAVEPOINT 'unclosed"));
    EXPECT_TRUE(run("SAVEPOINT row"));
    EXPECT_TRUE(run("RELEASE row"));
}

TEST_F(ConnectionTest, TransactionsDoNotNestAndEndOnTheirThread) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    EXPECT_FALSE(c->Commit());
    ASSERT_TRUE(c->BeginTransaction());
    EXPECT_FALSE(c->BeginTransaction());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('rolled back')"), true, nullptr));
    EXPECT_TRUE(c->Rollback());

    // A copy started during a transaction waits for its commit and then carries it whole.
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('one')"), true, nullptr));
    std::atomic<bool> copied{false};
    std::thread worker([&] { copied = c->BackupToFile(); });
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('two')"), true, nullptr));
    EXPECT_TRUE(c->Commit());
    worker.join();
    EXPECT_TRUE(copied.load());
    EXPECT_EQ(FileQuery("SELECT v FROM t ORDER BY v"), "one|two");
}

TEST_F(ConnectionTest, TransactionsRunAgainAfterAFailedCommitAndAReopen) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    const auto run = [&c](const char* sql) { return c->SimpleQuery(cZKString(sql), true, nullptr); };
    ASSERT_TRUE(run("CREATE TABLE p(id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(run("CREATE TABLE k(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
    ASSERT_TRUE(run("PRAGMA foreign_keys = ON"));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(c->BeginTransaction());
        ASSERT_TRUE(run("INSERT INTO p DEFAULT VALUES"));
        ASSERT_TRUE(c->Commit()) << i;
    }
    // A commit the database refuses (a deferred reference left dangling) ends the transaction:
    // nothing of it is kept, and the next one runs.
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(run("INSERT INTO k VALUES(99)"));
    EXPECT_FALSE(c->Commit());
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(run("INSERT INTO k VALUES(1)"));
    EXPECT_TRUE(c->Commit());
    cZKString rows;
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT count(*) FROM p"), true, &rows));
    EXPECT_EQ(rows, cZKString("3"));
    rows.Clear();
    ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT group_concat(pid) FROM k"), true, &rows));
    EXPECT_EQ(rows, cZKString("1"));
    // Closed and opened again: a new memory connection, transactions as before.
    ASSERT_TRUE(c->Close());
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(run("INSERT INTO p DEFAULT VALUES"));
    EXPECT_TRUE(c->Commit());
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM p"), "4");
}

TEST_F(ConnectionTest, CloseWithATransactionLeftOpenRollsBackAndStillCopies) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('half')"), true, nullptr));
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "0");
}

// --- Table definitions ---------------------------------------------------------------------------

class TableTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        ASSERT_TRUE(OpenConnection(mC));
    }
    void TearDown() override {
        mC->Close();
        ConnectionTest::TearDown();
    }
    bool Run(const std::string& sql) { return mC->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }
    std::string Select(const std::string& sql) {
        cZKString out;
        if (!mC->SimpleQuery(cZKString(sql.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    static void Columns(int32, cZKString& out) { out.Append(" id,name,data"); }
    // The table protocol of every table: create, check, rebuild when needed.
    bool Declare(const std::string& create, int32* stored) {
        const cZKString text(create.c_str());
        Run(create);
        if (mC->CheckTable(stored, 1, text, cZKString("items"))) return true;
        return mC->UpdateTable(cZKString("items"), *stored, text, &TableTest::Columns);
    }

    cConnectionRef mC;
};

const char kItemsV2[] = "CREATE TABLE if not exists items/*ver0002*/( id INTEGER PRIMARY KEY,name VARCHAR (32) NOT NULL,data TEXT,extra TEXT DEFAULT 'none')";

TEST_F(TableTest, AnOlderVersionIsRebuiltKeepingTheListedColumns) {
    ASSERT_TRUE(Run("CREATE TABLE if not exists items/*ver0001*/( id INTEGER PRIMARY KEY,name VARCHAR (32) NOT NULL,data TEXT)"));
    ASSERT_TRUE(Run("INSERT INTO items VALUES(5,'a','x'),(9,'b','y')"));
    int32 stored = 0;
    EXPECT_FALSE(mC->CheckTable(&stored, 1, cZKString(kItemsV2), cZKString("items")));
    EXPECT_EQ(stored, 1);
    EXPECT_TRUE(Declare(kItemsV2, &stored));
    EXPECT_EQ(Select("SELECT id||name||data||extra FROM items ORDER BY id"), "5axnone9bynone");
    EXPECT_TRUE(LogContains("db::UpdateTable(items)"));
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name='items_temp_table'"), "0");
    // Now current: declaring again changes nothing.
    ClearLines();
    EXPECT_TRUE(Declare(kItemsV2, &stored));
    EXPECT_EQ(stored, 2);
    EXPECT_FALSE(LogContains("db::UpdateTable(items)"));
}

struct cTagCase {
    const char* mStored;
    int32 mVersion;
    bool mSame;
};

class VersionTagTest : public TableTest, public ::testing::WithParamInterface<cTagCase> {};

TEST_P(VersionTagTest, StoredVersionAndComparison) {
    ASSERT_TRUE(Run(GetParam().mStored));
    int32 stored = -1;
    EXPECT_EQ(mC->CheckTable(&stored, 1, cZKString(kItemsV2), cZKString("items")), GetParam().mSame)
        << GetParam().mStored;
    EXPECT_EQ(stored, GetParam().mVersion) << GetParam().mStored;
}

INSTANTIATE_TEST_SUITE_P(
    Tags, VersionTagTest,
    ::testing::Values(
        cTagCase{"CREATE TABLE items( id INTEGER PRIMARY KEY,name VARCHAR (32) NOT NULL,data TEXT)", 1, false},
        cTagCase{"CREATE TABLE items/*ver0003*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)", 3, false},
        cTagCase{"CREATE TABLE items/*ver0000*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)", 1, false},
        // Blanks around '(' and ',' and letter case do not count.
        cTagCase{"create table ITEMS/*ver0002*/(id integer primary key , name varchar(32) not null ,  data text,"
                 "extra TEXT DEFAULT 'none')",
                 2, true},
        // The tag is read as written: an upper-case tag is no tag.
        cTagCase{"CREATE TABLE items/*VER0002*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)", 1, false},
        cTagCase{"CREATE TABLE items/*ver0002*/( id INTEGER PRIMARY KEY,name VARCHAR (32) NOT NULL,data TEXT,"
                 "extra TEXT DEFAULT 'none')",
                 2, true}));

TEST_F(TableTest, MissingTableNeverComparesEqual) {
    int32 stored = 0;
    EXPECT_FALSE(mC->CheckTable(&stored, 2, cZKString(kItemsV2), cZKString("items")));
    EXPECT_EQ(stored, 2);
}

TEST_F(TableTest, ARebuildWhoseCopyFailsLeavesTheOldTableAndRows) {
    ASSERT_TRUE(Run("CREATE TABLE items/*ver0001*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)"));
    ASSERT_TRUE(Run("CREATE UNIQUE INDEX items_name ON items(name)"));
    ASSERT_TRUE(Run("INSERT INTO items VALUES(1,'a','x'),(2,'b','y')"));
    const std::string before = Select("SELECT sql FROM sqlite_master WHERE name='items'");
    const char v3[] = "CREATE TABLE if not exists items/*ver0003*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT,owner TEXT NOT NULL)";
    int32 stored = 0;
    EXPECT_FALSE(Declare(v3, &stored));
    EXPECT_TRUE(LogContains("db::UpdateTable - carrying the rows over failed"));
    EXPECT_TRUE(LogContains("rebuild failed, table left as it was"));
    EXPECT_EQ(Select("SELECT sql FROM sqlite_master WHERE name='items'"), before);
    EXPECT_EQ(Select("SELECT id||name||data FROM items ORDER BY id"), "1ax2by");
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name='items_name'"), "1");
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name='items_temp_table'"), "0");
    // Foreign-key enforcement stays as SQLite's default.
    EXPECT_EQ(Select("SELECT * FROM pragma_foreign_keys"), "0");
}

TEST_F(TableTest, ARebuildInsideTheCallersTransactionIsRefusedAndKeepsTheCallersRows) {
    ASSERT_TRUE(Run("CREATE TABLE items/*ver0001*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)"));
    ASSERT_TRUE(Run("CREATE TABLE other(v TEXT)"));
    ASSERT_TRUE(mC->BeginTransaction());
    ASSERT_TRUE(Run("INSERT INTO other VALUES('mine')"));
    ASSERT_TRUE(Run("INSERT INTO items VALUES(1,'a','x')"));
    int32 stored = 0;
    EXPECT_FALSE(Declare(kItemsV2, &stored));
    EXPECT_TRUE(LogContains("db::UpdateTable(items) - the caller holds a transaction, table left as it is"));
    EXPECT_EQ(Select("SELECT v FROM other"), "mine") << "the caller's rows are still there";
    EXPECT_TRUE(mC->Commit()) << "the caller's transaction is still its own";
    EXPECT_EQ(Select("SELECT v FROM other"), "mine");
    EXPECT_EQ(Select("SELECT id||name||data FROM items"), "1ax");
    // Outside the transaction the same rebuild goes through.
    EXPECT_TRUE(Declare(kItemsV2, &stored));
    EXPECT_EQ(Select("SELECT id||name||data||extra FROM items"), "1axnone");
}

TEST_F(TableTest, AStaleCopyHoldingRowsIsKeptAside) {
    ASSERT_TRUE(Run("CREATE TABLE items/*ver0001*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)"));
    ASSERT_TRUE(Run("CREATE TABLE items_temp_table(id INTEGER, name TEXT, data TEXT)"));
    ASSERT_TRUE(Run("INSERT INTO items_temp_table VALUES(77,'lost','rows')"));
    ASSERT_TRUE(Run("CREATE TABLE items_stale_1(x)"));
    int32 stored = 0;
    EXPECT_TRUE(Declare(kItemsV2, &stored));
    EXPECT_EQ(Select("SELECT id||name||data FROM items_stale_2"), "77lostrows");
    EXPECT_TRUE(LogContains("was kept as items_stale_2"));

    // An empty leftover is simply dropped.
    ASSERT_TRUE(Run("CREATE TABLE items_temp_table(id INTEGER)"));
    const char v3[] = "CREATE TABLE if not exists items/*ver0003*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT)";
    EXPECT_TRUE(Declare(v3, &stored));
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name LIKE 'items_%'"), "2");
}

TEST_F(TableTest, CreateOrUpdateTableCreatesThenRebuildsOnlyWhatDiffers) {
    EXPECT_FALSE(ZKDB::CreateOrUpdateTable(nullptr, cZKString("items"), cZKString(kItemsV2), 1, &TableTest::Columns));

    // Absent: created from the text, no rebuild.
    EXPECT_TRUE(ZKDB::CreateOrUpdateTable(mC.Get(), cZKString("items"), cZKString(kItemsV2), 1, &TableTest::Columns));
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name='items'"), "1");
    EXPECT_FALSE(LogContains("db::UpdateTable(items)"));

    // Older: rebuilt, rows carried over.
    ASSERT_TRUE(Run("DROP TABLE items"));
    ASSERT_TRUE(Run("CREATE TABLE items/*ver0001*/( id INTEGER PRIMARY KEY,name VARCHAR (32) NOT NULL,data TEXT)"));
    ASSERT_TRUE(Run("INSERT INTO items VALUES(5,'a','x')"));
    EXPECT_TRUE(ZKDB::CreateOrUpdateTable(mC.Get(), cZKString("items"), cZKString(kItemsV2), 1, &TableTest::Columns));
    EXPECT_TRUE(LogContains("db::UpdateTable(items)"));
    EXPECT_EQ(Select("SELECT id||name||data||extra FROM items"), "5axnone");

    // A rebuild that cannot carry the rows over is reported and leaves the table.
    ClearLines();
    const char v3[] = "CREATE TABLE if not exists items/*ver0003*/(id INTEGER PRIMARY KEY,name VARCHAR(32) NOT NULL,data TEXT,owner TEXT NOT NULL)";
    EXPECT_FALSE(ZKDB::CreateOrUpdateTable(mC.Get(), cZKString("items"), cZKString(v3), 1, &TableTest::Columns));
    EXPECT_TRUE(LogContains("rebuild failed, table left as it was"));
    EXPECT_EQ(Select("SELECT id||name||data||extra FROM items"), "5axnone");
}

}  // namespace
