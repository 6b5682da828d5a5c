#pragma once
// Helpers of the database tests (test programs only; they need GoogleTest): a framework with an
// empty configuration whose DBFilePath points into a temporary folder, the log lines of the
// test, a connection holder, and a second, raw SQLite connection to look at the file or hold
// its locks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "dbconnectionsqlite.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklog.h"
#include "zktest_support.h"
#include "zktest_tempfolder.h"

namespace dbtest {

// Holds one reference to a connection (the class answers two interfaces, so tAutoRefCount
// cannot name it).
class cConnectionRef {
public:
    cConnectionRef() : mPtr(new ZK_NEW(kMemSystem, "cDBConnectionSQLite") cDBConnectionSQLite()) { mPtr->AddRef(); }
    ~cConnectionRef() { Reset(); }
    cConnectionRef(const cConnectionRef&) = delete;
    cConnectionRef& operator=(const cConnectionRef&) = delete;
    cDBConnectionSQLite* operator->() const { return mPtr; }
    cDBConnectionSQLite* Get() const { return mPtr; }
    void Reset() {
        if (mPtr != nullptr) static_cast<cIDBConnection*>(mPtr)->Release();
        mPtr = nullptr;
    }

private:
    cDBConnectionSQLite* mPtr;
};

// A plain SQLite connection of the test's own.
class cRawDb {
public:
    explicit cRawDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close(mDb);
            mDb = nullptr;
        }
    }
    ~cRawDb() {
        if (mDb != nullptr) sqlite3_close(mDb);
    }
    cRawDb(const cRawDb&) = delete;
    cRawDb& operator=(const cRawDb&) = delete;
    bool Exec(const std::string& sql) { return mDb != nullptr && sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The first column of every row, joined by '|'; "<error>" when the query fails.
    std::string Query(const std::string& sql) {
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        if (mDb == nullptr || sqlite3_prepare_v2(mDb, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return "<error>";
        }
        int rc;
        bool first = true;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!first) out += "|";
            first = false;
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE ? out : "<error>";
    }
    sqlite3* Handle() const { return mDb; }

private:
    sqlite3* mDb = nullptr;
};

// The details column of SQLite's plan for a statement, one step a line ("" when it does not prepare).
inline std::string QueryPlan(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* plan = nullptr;
    std::string details;
    if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) != SQLITE_OK) return details;
    while (sqlite3_step(plan) == SQLITE_ROW) {
        details += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
        details += '\n';
    }
    sqlite3_finalize(plan);
    return details;
}

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DbTestBase : public cZKTempFolderTest {
protected:
    DbTestBase() : cZKTempFolderTest("zksqlite") {}

    void SetUp() override {
        cZKTempFolderTest::SetUp();
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        mFw = VQ()->Framework();
        ASSERT_NE(mFw, nullptr);
        mConfig = cConfig::Create();
        mFw->SetConfig(mConfig);
        mDbPath = Path("test.db");
        SetConfigText("DBFilePath", mDbPath);
        ZKSetLogSink(&DbTestBase::Sink, this);
    }
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
        cZKTempFolderTest::TearDown();
    }

    void SetConfigText(const char* name, const std::string& value) {
        mConfig->SetString(cAssetKey::FromText(name), value.c_str());
    }
    // A connection opened on mDbPath with a short lock retry (no worker).
    bool OpenConnection(cConnectionRef& c) {
        c->SetOpenRetry(std::chrono::milliseconds(60));
        return c->Open(cZKString(dir.c_str()));
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mLogLock);
        return mLines;
    }
    bool LogContains(const std::string& part) {
        for (const std::string& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // The lines said for the streamer's terminal (ZKLogStreamer) that hold `part`.
    size_t StreamerLinesWith(const std::string& part) {
        std::lock_guard<std::mutex> lock(mLogLock);
        size_t n = 0;
        for (const std::string& l : mStreamerLines) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    void ClearLines() {
        std::lock_guard<std::mutex> lock(mLogLock);
        mLines.clear();
    }

    cIFramework* mFw = nullptr;
    cConfig* mConfig = nullptr;
    std::string mDbPath;

private:
    ZK_PRINTF(3, 0)
    static void Sink(uint32 level, uint32, const char* format, va_list args, void* context) {
        char text[2048];
        if (format == nullptr) return;
        std::vsnprintf(text, sizeof text, format, args);
        DbTestBase* self = static_cast<DbTestBase*>(context);
        std::lock_guard<std::mutex> lock(self->mLogLock);
        self->mLines.emplace_back(text);
        if ((level & kLogForStreamer) != 0) self->mStreamerLines.emplace_back(text);
    }

    std::mutex mLogLock;
    std::vector<std::string> mLines;
    std::vector<std::string> mStreamerLines;
};

}  // namespace dbtest
