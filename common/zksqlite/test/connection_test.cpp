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
#include <thread>
#include <vector>

#include "dbfactorysqlite.h"
#include "dbtest_failingwrites.h"
#include "dbtest_support.h"
#include "zkassert_capture.h"
#include "zkplatform_process.h"
#include "zktest_proc.h"

using dbtest::cConnectionRef;
using dbtest::cRawDb;
using dbtest::ReadFileBytes;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

class ConnectionTest : public dbtest::DbTestBase {
protected:
    static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // A database file written by a plain connection (rollback journal, as earlier versions left
    // it): table t with `rows` rows.
    void MakeFile(int rows) {
        cRawDb raw(mDbPath);
        ASSERT_TRUE(raw.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
        ASSERT_TRUE(raw.Exec("BEGIN"));
        for (int i = 0; i < rows; ++i)
            ASSERT_TRUE(raw.Exec("INSERT INTO t(v) VALUES('row " + std::to_string(i) + " of the test table')"));
        ASSERT_TRUE(raw.Exec("COMMIT"));
    }
    // What a second connection finds in the file (and its log).
    std::string FileQuery(const std::string& sql) {
        cRawDb raw(mDbPath);
        sqlite3_busy_timeout(raw.Handle(), 10000);
        return raw.Query(sql);
    }
    bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    off_t SizeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(ConnectionTest, ACommitIsInTheFileWhenItReturnsAndACleanCloseLeavesTheFileAlone) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath, nullptr), 0600);
    EXPECT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    EXPECT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('kept')"), true, nullptr));
    // A second connection sees it at once: no copy stands between a commit and the file.
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "kept");
    EXPECT_EQ(FileQuery("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath + "-wal", nullptr), 0600);
    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->IsOpen());
    // The log was written back and removed: the file alone is the whole database.
    EXPECT_FALSE(Exists(mDbPath + "-wal"));
    EXPECT_FALSE(Exists(mDbPath + "-shm"));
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

TEST_F(ConnectionTest, AFileOfAnEarlierVersionOpensAsItIsAndIsTightenedToOwnerOnly) {
    MakeFile(3);
    ASSERT_EQ(chmod(mDbPath.c_str(), 0644), 0);
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    cZKString n;
    EXPECT_TRUE(c->SimpleQuery(cZKString("select count(*) from t"), true, &n));
    EXPECT_EQ(n, "3");
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath, nullptr), 0600);
    ASSERT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "3");
}

TEST_F(ConnectionTest, ThePageCacheIsBoundedByTheSetting) {
    for (const char* setting : {"", "2048"}) {
        SCOPED_TRACE(setting);
        if (*setting != '\0') SetConfigText("DBCacheKB", setting);
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        cZKString size;
        ASSERT_TRUE(c->SimpleQuery(cZKString("SELECT cache_size FROM pragma_cache_size"), true, &size));
        EXPECT_EQ(size, *setting != '\0' ? "-2048" : "-8192");
    }
}

struct cWritePath {
    const char* mName;
    std::function<bool(cDBConnectionSQLite&)> mWrite;
    const char* mFileQuery;  // run by a second connection right after the write
    const char* mExpected;
};

// Every way the program writes reaches the file when the write returns.
TEST_F(ConnectionTest, AChangeThroughEveryWritePathIsInTheFileWhenItReturns) {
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
        ASSERT_TRUE(path.mWrite(*c.Get()));
        EXPECT_EQ(FileQuery(path.mFileQuery), path.mExpected);
        ASSERT_TRUE(c->Close());
    }
}

// What the README's backup does (the sqlite3 shell's ".backup" is SQLite's backup from a connection
// of its own): a consistent copy read beside the open connection, which goes on writing.
TEST_F(ConnectionTest, ABackupFromAnotherConnectionWhileOpenIsWholeAndSound) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->StartCheckpointer());
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(c->SimpleQuery(cZKString::Formatted("INSERT INTO t VALUES('row %d')", i), true, nullptr));
    {
        cRawDb source(mDbPath);
        cRawDb copy(Path("copy.db"));
        sqlite3_backup* backup = sqlite3_backup_init(copy.Handle(), "main", source.Handle(), "main");
        ASSERT_NE(backup, nullptr);
        EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
        EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    }
    EXPECT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('after')"), true, nullptr));
    cRawDb copy(Path("copy.db"));
    EXPECT_EQ(copy.Query("SELECT count(*) FROM t"), "50");
    EXPECT_EQ(copy.Query("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(c->Close());
}

// A process killed (SIGKILL) right after its commit returned keeps the row: SQLite replays the
// log at the next open, and the file is sound.
TEST_F(ConnectionTest, ARowCommittedBeforeTheProcessIsKilledIsThereAtTheNextOpen) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        cZKAssertCapture asserts;
        cConnectionRef c;
        const bool ok = OpenConnection(c) && c->StartCheckpointer() &&
                        c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr) && c->BeginTransaction() &&
                        c->SimpleQuery(cZKString("INSERT INTO t VALUES('acknowledged')"), true, nullptr) &&
                        c->Commit();
        const char answer = ok ? '1' : '0';
        if (write(ready[1], &answer, 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(answer, '1');
    EXPECT_TRUE(Exists(mDbPath + "-wal")) << "killed before any checkpoint: the row is in the log";

    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    cZKString seen;
    EXPECT_TRUE(c->SimpleQuery(cZKString("SELECT v FROM t"), true, &seen));
    EXPECT_EQ(seen, "acknowledged");
    ASSERT_TRUE(c->Close());
    EXPECT_FALSE(Exists(mDbPath + "-wal"));
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "acknowledged");
}

// SQLite's own checkpoint would run inside a commit once the log holds 1,000 pages: the log of a
// connection without its worker grows past that, and the worker, once started, writes it back on
// its own thread.
TEST_F(ConnectionTest, NoCheckpointRunsOnTheCommittingThread) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    c->SetCheckpointPeriod(std::chrono::hours(1));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(b BLOB)"), true, nullptr));
    const uint32 pages = cDBConnectionSQLite::kDefaultCheckpointPages;
    for (uint32 i = 0; i < pages * 3 / 2; ++i)
        ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr));
    EXPECT_GT(SizeOf(mDbPath + "-wal"), static_cast<off_t>(pages) * 4096 * 5 / 4);
    EXPECT_EQ(c->GetCheckpointCount(), 0u);
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), std::to_string(pages * 3 / 2));

    // The log past its size woke the worker: it checkpoints at once, on its own thread.
    ASSERT_TRUE(c->StartCheckpointer());
    ASSERT_TRUE(c->WaitForCheckpointCount(0, kBound));
    EXPECT_NE(c->GetCheckpointThread(), std::this_thread::get_id());
    EXPECT_EQ(c->GetCheck(), cDBConnectionSQLite::eCheck::Passed);
    // Written back whole: the next commit starts the log over instead of growing it (and cuts a
    // log past its bound back to it).
    const off_t logBytes = SizeOf(mDbPath + "-wal");
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr));
    EXPECT_EQ(SizeOf(mDbPath + "-wal"),
              std::min<off_t>(logBytes, static_cast<off_t>(cDBConnectionSQLite::kDefaultLogLimitBytes)));
    ASSERT_TRUE(c->Close());
    EXPECT_FALSE(Exists(mDbPath + "-wal"));
}

TEST_F(ConnectionTest, AQuietLogIsWrittenBackAfterThePeriodAndNothingIsWrittenWithoutACommit) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    c->SetCheckpointPeriod(std::chrono::milliseconds(20));
    ASSERT_TRUE(c->StartCheckpointer());
    ASSERT_TRUE(c->WaitForCheckpointCount(0, kBound));
    // A whole period without a commit empties the log (once) ...
    ASSERT_TRUE(WaitUntil([&] { return c->GetRewindCount() == 1; }, kBound));
    EXPECT_EQ(SizeOf(mDbPath + "-wal"), 0);
    // ... and with no commit since, the wakes write nothing.
    const uint64 after = c->GetCheckpointCount();
    EXPECT_FALSE(c->WaitForCheckpointCount(after, std::chrono::milliseconds(200)));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('quiet')"), true, nullptr));
    EXPECT_TRUE(c->WaitForCheckpointCount(after, kBound));
    // Light writes that never leave a whole period without a commit (a small log that never wakes
    // the worker by its size): the log is never emptied under them, so no rewind holds them off;
    // once they stop, it is.
    ASSERT_TRUE(WaitUntil([&] { return c->GetRewindCount() == 2; }, kBound));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('light')"), true, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(c->GetRewindCount(), 2u) << "the log was emptied while writes went on";
    EXPECT_TRUE(WaitUntil([&] { return c->GetRewindCount() == 3; }, kBound));
    EXPECT_TRUE(c->Close());
}

// Writes without pause never let a passive checkpoint start the log over: the worker rewinds it at
// its bound, each commit waiting for that one checkpoint at most, and the log file stays within
// its bound plus the commit that reached it. Everything written is in the file.
TEST_F(ConnectionTest, UnderWritesWithoutPauseTheLogStaysWithinItsBound) {
    struct cCase {
        const char* name;
        uint64 limit;
        int rows;  // 3,000 bytes each
    };
    const cCase cases[] = {{"the default bound", cDBConnectionSQLite::kDefaultLogLimitBytes, 16000},
                           {"a small bound", 512 * 1024, 3000}};
    for (const cCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::remove(mDbPath.c_str());
        cConnectionRef c;
        c->SetLogLimit(row.limit);
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->StartCheckpointer());
        ASSERT_TRUE(c->WaitForCheck(kBound));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(b BLOB)"), true, nullptr));
        off_t largest = 0;
        std::chrono::steady_clock::duration longest{};
        for (int i = 0; i < row.rows; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr))
                << i << ": " << sqlite3_errmsg(c->GetHandle());
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            largest = std::max(largest, SizeOf(mDbPath + "-wal"));
        }
        // One commit's frames (a row's leaf and the pages above it) past the bound at most.
        EXPECT_LE(largest, static_cast<off_t>(row.limit) + 8 * 4120) << largest;
        EXPECT_GT(c->GetRewindCount(), 0u);
        EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), std::to_string(row.rows));
        std::printf("[ figures  ] %s (%llu bytes): largest log %lld bytes, longest commit %.1f ms, %llu rewinds\n",
                    row.name, static_cast<unsigned long long>(row.limit), static_cast<long long>(largest),
                    std::chrono::duration<double, std::milli>(longest).count(),
                    static_cast<unsigned long long>(c->GetRewindCount()));
        EXPECT_TRUE(c->Close());
    }
}

// The program's own writes are never refused for the program's own checkpoints: with the worker
// rewinding without pause (RESTART and TRUNCATE in turn, each holding the write lock), every shape
// of write transaction that reads before it writes is waited through. The last row begins its
// transaction as a plain deferred BEGIN straight through SQLite: the fixture refuses it.
TEST_F(ConnectionTest, WritesThatReadFirstAreNeverRefusedWhileTheCheckpointerRewinds) {
    struct cCase {
        const char* name;
        // One transaction that reads and then writes row `i`; false when a step was refused.
        std::function<bool(cDBConnectionSQLite& c, int i)> run;
        bool refusedBefore;  // the shape the program no longer has
        // A write that meets a rewind while its own read is open waits for the rewind to give up
        // on that reader (a quarter second): fewer of those.
        int transactions = 1000;
        // Rewinds that empty the log too. A read left open across an emptying of the log cannot
        // be followed by a write on the same connection (its snapshot is gone; SQLite answers
        // SQLITE_BUSY_SNAPSHOT, which no wait mends): the program empties the log only after a
        // whole quiet period, so such a row meets the rewinds at the bound alone.
        bool truncating = true;
    };
    const auto q = [](cDBConnectionSQLite& c, const std::string& sql, cZKString* out = nullptr) {
        return c.SimpleQuery(cZKString(sql.c_str()), true, out);
    };
    const auto insert = [](int i) { return "INSERT INTO t(v) VALUES('row " + std::to_string(i) + "')"; };
    const cCase cases[] = {
        {"a read's batch (BeginTransaction, read, write, Commit)",
         [&](cDBConnectionSQLite& c, int i) {
             cZKString n;
             if (!c.BeginTransaction()) return false;
             const bool ok = q(c, "SELECT count(*) FROM t", &n) && q(c, insert(i));
             return ok ? c.Commit() : (c.Rollback(), false);
         },
         false},
        {"an outermost savepoint (read, write, release), as the nick index runs",
         [&](cDBConnectionSQLite& c, int i) {
             cZKString n;
             if (!q(c, "SAVEPOINT shape")) return false;
             const bool ok = q(c, "SELECT max(id) FROM t", &n) && q(c, insert(i));
             if (!ok) q(c, "ROLLBACK TO shape");
             return q(c, "RELEASE shape") && ok;
         },
         false},
        {"a savepoint inside an outermost one, released first",
         [&](cDBConnectionSQLite& c, int i) {
             cZKString n;
             const bool ok = q(c, "SAVEPOINT outer") && q(c, "SELECT count(*) FROM t", &n) && q(c, "SAVEPOINT row") &&
                             q(c, insert(i)) && q(c, "RELEASE row");
             return q(c, "RELEASE outer") && ok;
         },
         false},
        {"a write outside a transaction while a read of the same connection is still stepping",
         [&](cDBConnectionSQLite& c, int i) {
             sqlite3_stmt* read = nullptr;
             if (sqlite3_prepare_v2(c.GetHandle(), "SELECT id FROM t", -1, &read, nullptr) != SQLITE_OK) return false;
             sqlite3_step(read);
             const bool ok = q(c, insert(i));
             sqlite3_finalize(read);
             return ok;
         },
         false, 60, false},
        {"begun as a deferred transaction straight through SQLite",
         [&](cDBConnectionSQLite& c, int i) {
             sqlite3* db = c.GetHandle();
             const bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                             sqlite3_exec(db, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) == SQLITE_OK &&
                             sqlite3_exec(db, insert(i).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                             sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
             if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
             return ok;
         },
         true},
    };
    for (const cCase& row : cases) {
        SCOPED_TRACE(row.name);
        std::remove(mDbPath.c_str());
        ClearLines();
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), true, nullptr));
        ASSERT_TRUE(c->StartCheckpointer());
        ASSERT_TRUE(c->WaitForCheck(kBound));
        c->SetForcedRewinds(true, row.truncating);
        const uint64 rewindsBefore = c->GetRewindTries();
        int refused = 0;
        int ran = 0;
        // On a loaded machine the worker may rewind less often than one transaction in five: the
        // writer then goes on (up to five times as long) so that each row meets enough rewinds.
        const uint64 enoughRewinds = static_cast<uint64>(row.transactions) / 5 + 1;
        const auto moreToRun = [&](int i) {
            return i < row.transactions ||
                   (i < row.transactions * 5 && c->GetRewindTries() - rewindsBefore < enoughRewinds);
        };
        // The transactions run on a thread of their own, as the program's main thread beside the worker.
        std::thread writer([&] {
            cZKAssertCapture asserts;
            for (int i = 0; moreToRun(i); ++i, ++ran) {
                refused += row.run(*c.Get(), i) ? 0 : 1;
                // A pause as between two chat reads: the worker takes the lock in it.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
        writer.join();
        c->SetForcedRewinds(false);
        const uint64 rewinds = c->GetRewindTries() - rewindsBefore;
        std::printf("[ figures  ] %s: %d of %d refused beside %llu rewinds tried (%llu ran, %llu gave up busy)\n",
                    row.name, refused, ran, static_cast<unsigned long long>(rewinds),
                    static_cast<unsigned long long>(c->GetRewindCount()),
                    static_cast<unsigned long long>(c->GetRewindBusyCount()));
        EXPECT_GE(rewinds, enoughRewinds) << "the worker did not rewind without pause";
        if (row.refusedBefore) {
            EXPECT_GT(refused, 0) << "the fixture no longer shows the refusal";
            EXPECT_TRUE(c->Close());
            continue;
        }
        EXPECT_EQ(refused, 0);
        // Begun with the write lock, a transaction keeps no rewind waiting on its reads (a rewind
        // gives up only when a transaction outlasts its quarter second, on a loaded machine); only a
        // read left stepping does (the rewind gives up on it, and the write then goes through).
        // Begun deferred, nearly every rewind gave up.
        if (row.transactions == 1000) {
            EXPECT_LT(c->GetRewindBusyCount(), rewinds / 20);
        }
        EXPECT_FALSE(LogContains("database is locked"));
        EXPECT_EQ(StreamerLinesWith("locked"), 0u);
        EXPECT_TRUE(c->Close());
        EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), std::to_string(ran));
    }
}

// A rewind that a reader of the log keeps from running (a backup reading beside the program) holds
// no write back and refuses none: the commits go on past the bound meanwhile, and once the reader
// is done the next rewind brings the log back within it.
TEST_F(ConnectionTest, ARewindAReaderKeepsFromRunningRefusesNoWrite) {
    constexpr uint64 kLimit = 256 * 1024;
    cConnectionRef c;
    c->SetLogLimit(kLimit);
    ASSERT_TRUE(OpenConnection(c));
    // No quiet-spell turns: only the log at its bound brings a rewind.
    c->SetCheckpointPeriod(std::chrono::hours(1));
    ASSERT_TRUE(c->StartCheckpointer());
    ASSERT_TRUE(c->WaitForCheck(kBound));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(b BLOB)"), true, nullptr));
    {
        cRawDb reader(mDbPath);
        ASSERT_TRUE(reader.Exec("BEGIN"));
        ASSERT_EQ(reader.Query("SELECT count(*) FROM t"), "0");
        for (int i = 0; i < 300; ++i) {
            const bool batch = i % 2 == 0;
            if (batch) {
                ASSERT_TRUE(c->BeginTransaction()) << i;
            }
            ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr)) << i;
            if (batch) {
                ASSERT_TRUE(c->Commit()) << i;
            }
        }
        EXPECT_GT(c->GetRewindBusyCount(), 0u) << "no rewind met the reader";
        EXPECT_GT(SizeOf(mDbPath + "-wal"), static_cast<off_t>(kLimit));
        ASSERT_TRUE(reader.Exec("COMMIT"));
    }
    // The rewind is tried again (a second after the last try at most, not at the worker's next
    // period): the log starts over.
    const uint64 rewinds = c->GetRewindCount();
    int rows = 300;
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (c->GetRewindCount() == rewinds && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr)) << rows;
        ++rows;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(c->GetRewindCount(), rewinds);
    EXPECT_EQ(c->GetRewindFullCount(), 0u);
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), std::to_string(rows));
}

// A full disk with the log at its bound: the rewind cannot copy the log back, and no write begins
// until one has run, so the log never takes the space that comes back (a little of it, enough
// for commits but not for the copy, is the fixture that shows it). Once space returns the
// rewind runs first and the commits after it are stored with the log within its bound plus the
// one commit that reached it.
TEST_F(ConnectionTest, ALogAtItsBoundOnAFullDiskTakesNoSpaceBackBeforeItIsRewound) {
    constexpr uint64 kLimit = 256 * 1024;
    constexpr off_t kOneCommit = 8 * 4120;
    dbtest::cFailingWrites vfs;
    cConnectionRef c;
    c->SetLogLimit(kLimit);
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->StartCheckpointer());
    ASSERT_TRUE(c->WaitForCheck(kBound));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(b BLOB)"), true, nullptr));
    const auto write = [&](bool batch) {
        if (batch && !c->BeginTransaction()) return false;
        const bool ok = c->SimpleQuery(cZKString("INSERT INTO t VALUES(randomblob(3000))"), true, nullptr);
        if (!batch) return ok;
        return ok ? c->Commit() : (c->Rollback(), false);
    };
    // The log has been rewound once, so its file stays at its bound and the next commits write
    // over it without growing it.
    int stored = 0;
    while (c->GetRewindCount() == 0 && stored < 5000) stored += write(stored % 2 == 0) ? 1 : 0;
    ASSERT_GT(c->GetRewindCount(), 0u);

    // The disk is full: the commits go on inside the log's file until the one that reaches the
    // bound; its rewind finds no room for the file to grow.
    cZKAssertCapture asserts;
    dbtest::cFailingWrites::RefuseGrowth(true);
    off_t largest = 0;
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        if (write(i % 2 == 0)) {
            ++stored;
        } else {
            ++refused;
        }
        largest = std::max(largest, SizeOf(mDbPath + "-wal"));
    }
    EXPECT_GT(c->GetRewindFullCount(), 0u) << "no rewind met the full disk";
    EXPECT_GT(refused, 0);
    // A little space returns: room for commits to the log, not for its copy back into the file.
    // The log takes none of it: a write that would begin at the bound is refused.
    dbtest::cFailingWrites::RefuseGrowth(true, true);
    for (int i = 0; i < 200; ++i) {
        if (write(i % 2 == 0)) {
            ++stored;
        } else {
            ++refused;
        }
        largest = std::max(largest, SizeOf(mDbPath + "-wal"));
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // Space returns: the rewind runs before the log grows; within a second (one asked rewind a
    // half second at most) the writes are stored again, every one after that too.
    dbtest::cFailingWrites::RefuseGrowth(false);
    const auto back = std::chrono::steady_clock::now();
    while (!write(false)) {
        largest = std::max(largest, SizeOf(mDbPath + "-wal"));
        ASSERT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(5))
            << "nothing stored after space returned";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++stored;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(write(i % 2 == 0)) << i;
        ++stored;
        largest = std::max(largest, SizeOf(mDbPath + "-wal"));
    }
    std::printf(
        "[ figures  ] full disk at the bound (%llu bytes): %d writes refused while full, largest log %lld "
        "bytes, %llu rewinds had no room\n",
        static_cast<unsigned long long>(kLimit), refused, static_cast<long long>(largest),
        static_cast<unsigned long long>(c->GetRewindFullCount()));
    EXPECT_LE(largest, static_cast<off_t>(kLimit) + kOneCommit);
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), std::to_string(stored));
    EXPECT_EQ(FileQuery("PRAGMA integrity_check"), "ok");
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

// A file in the log's mode (as every stop leaves it) whose write lock another program holds: its
// readers go on, so the opening reads it, but the opening's one take of the write lock is refused
// after the retry, with the locked-file line, and nothing is written.
TEST_F(ConnectionTest, AFileInTheLogsModeWhoseWriteLockIsHeldFailsOpenAndStaysUntouched) {
    {
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
        ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('kept')"), true, nullptr));
        ASSERT_TRUE(c->Close());
    }
    const std::string bytes = ReadFileBytes(mDbPath);
    cRawDb holder(mDbPath);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        EXPECT_FALSE(OpenConnection(c));
        EXPECT_FALSE(c->IsOpen());
    }
    EXPECT_EQ(StreamerLinesWith("database file is locked by another connection"), 1u);
    EXPECT_EQ(StreamerLinesWith("stop the other program that has it open, then start the bot again"), 1u);
    ASSERT_TRUE(holder.Exec("ROLLBACK"));
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
}

// A stop request (SIGTERM) ends the opening's wait for another program's lock at once: no line for
// the streamer, nothing written.
TEST_F(ConnectionTest, AStopRequestEndsTheOpeningsWaitForALock) {
    {
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
        ASSERT_TRUE(c->Close());
    }
    const std::string bytes = ReadFileBytes(mDbPath);
    cRawDb holder(mDbPath);
    ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));
    std::atomic<bool> opened{false};
    // The stop comes soon; the lock goes well after it, and an opening still waiting then would
    // take the file.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ZKPlatform::ProcessControl()->mStop.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.Exec("ROLLBACK");
    });
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        // A retry well past the stop: the wait would otherwise end in the locked-file refusal.
        c->SetOpenRetry(std::chrono::seconds(3));
        opened = c->Open(cZKString(dir.c_str()));
    }
    stopper.join();
    ZKPlatform::ClearStopRequest();
    EXPECT_FALSE(opened.load());
    EXPECT_TRUE(LogContains("stopped while waiting for the database file"));
    EXPECT_EQ(StreamerLinesWith("locked"), 0u);
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
}

// Another program holds the file's write lock while the program writes: each write waits out its
// time and is refused, logged, without a program-fault report; the streamer is told once for the
// episode, in the words of the README's row. The lock gone, writes are stored again.
TEST_F(ConnectionTest, WritesRefusedForAnotherProgramsLockSayItOnceAndRaiseNoReport) {
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    cRawDb holder(mDbPath);
    ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE"));
    cZKAssertCapture asserts;
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(c->SimpleQuery(cZKString::Formatted("INSERT INTO t VALUES('%d')", i), true, nullptr)) << i;
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_EQ(StreamerLinesWith("database file is locked by another connection"), 1u);
    ASSERT_TRUE(holder.Exec("ROLLBACK"));
    EXPECT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('after')"), true, nullptr));
    EXPECT_EQ(StreamerLinesWith("locked"), 1u);
    EXPECT_TRUE(c->Close());
}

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

TEST_F(ConnectionTest, AFileThatIsNotADatabaseFailsOpenAndIsNeverWritten) {
    WriteGarbage(mDbPath);
    const std::string bytes = ReadFileBytes(mDbPath);
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        EXPECT_FALSE(OpenConnection(c));
        EXPECT_TRUE(c->Close());
    }
    EXPECT_TRUE(asserts.Saw("cDBConnectionSQLite::Open failed"));
    EXPECT_TRUE(LogContains("database file is not a database"));
    EXPECT_EQ(ReadFileBytes(mDbPath), bytes);
    EXPECT_FALSE(Exists(mDbPath + "-wal"));
}

// Damaged pages past the schema show only when the whole file is read: the worker's check finds
// them after the start; nothing is written back into the file, and writing stops.
TEST_F(ConnectionTest, DamagedPagesAreFoundAfterTheStartAndTheFilesPagesAreNeverWritten) {
    MakeFile(400);
    BreakPages(mDbPath);
    // Page 1 takes the log's mark at the switch to the log; the others stay as they are.
    const std::string pages = ReadFileBytes(mDbPath).substr(4096);
    cZKAssertCapture asserts;
    {
        cConnectionRef c;
        ASSERT_TRUE(OpenConnection(c));
        EXPECT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE later(v TEXT)"), true, nullptr));
        ASSERT_TRUE(c->StartCheckpointer());
        ASSERT_TRUE(c->WaitForCheck(kBound));
        EXPECT_TRUE(c->IsDamaged());
        EXPECT_TRUE(LogContains("database file is corrupt"));
        EXPECT_FALSE(c->SimpleQuery(cZKString("INSERT INTO later VALUES('refused')"), true, nullptr));
        EXPECT_EQ(c->GetCheckpointCount(), 0u);
        EXPECT_TRUE(c->Close());
    }
    EXPECT_EQ(ReadFileBytes(mDbPath).substr(4096), pages);
    // What was committed before the check ended stays in the log, for a rescue.
    EXPECT_TRUE(Exists(mDbPath + "-wal"));
}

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

TEST_F(ConnectionTest, ServiceInitOpensStartsTheCheckpointerAndShutdownCloses) {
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
    EXPECT_TRUE(service->Init());
    // The whole file's check runs on the worker after the start.
    EXPECT_TRUE(sqlite->WaitForCheck(kBound));
    EXPECT_EQ(sqlite->GetCheck(), cDBConnectionSQLite::eCheck::Passed);
    cIDBConnection* db = nullptr;
    ASSERT_TRUE(mFw->GetService(326, kIID_cIDBConnection, reinterpret_cast<void**>(&db)));
    EXPECT_TRUE(db->SimpleQuery(cZKString("CREATE TABLE t(v TEXT)"), true, nullptr));
    EXPECT_TRUE(db->SimpleQuery(cZKString("INSERT INTO t VALUES('service')"), true, nullptr));
    EXPECT_EQ(FileQuery("SELECT v FROM t"), "service");
    db->Release();
    EXPECT_TRUE(service->Shutdown());
    service->Release();
    EXPECT_FALSE(Exists(mDbPath + "-wal"));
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

    // A transaction reaches the file whole at its commit, not before.
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('one')"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('two')"), true, nullptr));
    EXPECT_EQ(FileQuery("SELECT count(*) FROM t"), "0");
    EXPECT_TRUE(c->Commit());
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
    // Closed and opened again: a new connection, transactions as before.
    ASSERT_TRUE(c->Close());
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->BeginTransaction());
    ASSERT_TRUE(run("INSERT INTO p DEFAULT VALUES"));
    EXPECT_TRUE(c->Commit());
    EXPECT_TRUE(c->Close());
    EXPECT_EQ(FileQuery("SELECT count(*) FROM p"), "4");
}

TEST_F(ConnectionTest, CloseWithATransactionLeftOpenRollsItBack) {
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

namespace {

// The outermost savepoint's RELEASE is its commit: when that fails (here a deferred foreign key,
// on a full disk the disk), SQLite keeps the transaction open. It is rolled back, as a failed
// COMMIT is: left open, every later write would go into it and be lost at the stop.
TEST_F(ConnectionTest, AFailedCommittingReleaseLeavesNoTransactionOpen) {
    cZKAssertCapture asserts;  // the refused RELEASE is reported
    cConnectionRef c;
    ASSERT_TRUE(OpenConnection(c));
    ASSERT_TRUE(c->SimpleQuery(cZKString("PRAGMA foreign_keys=ON"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("CREATE TABLE parent(id INTEGER PRIMARY KEY)"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(
        cZKString("CREATE TABLE t(v TEXT, p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"), true,
        nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("SAVEPOINT outer_step"), true, nullptr));
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('dangling', 99)"), true, nullptr));
    EXPECT_FALSE(c->SimpleQuery(cZKString("RELEASE outer_step"), true, nullptr));
    EXPECT_NE(sqlite3_get_autocommit(c->GetHandle()), 0) << "the failed step's transaction is still open";
    // A later write stands on its own and is in the file when it returns.
    ASSERT_TRUE(c->SimpleQuery(cZKString("INSERT INTO t VALUES('later', NULL)"), true, nullptr));
    EXPECT_EQ(FileQuery("SELECT group_concat(v) FROM t"), "later");
}

}  // namespace
