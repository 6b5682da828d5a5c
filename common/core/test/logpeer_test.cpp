// Lines a peer can cause: the logger writes each call site's at most once a minute, the next one
// with the count of those it left out; lines without the mark, and other sites, are not held back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zklogger.h"
#include "zklogpeer.h"

namespace logpeer_test {

std::atomic<int64> gNowMs{1000};
int64 Now() { return gNowMs.load(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Two call sites of the peer's lines and one of the program's own.
void Refused(cZKSysLog* log, int n) { log->Log(4 | kLogFromPeer, kLogNETW, "request %d refused", n); }
void Closed(cZKSysLog* log, int n) { log->Log(5 | kLogFromPeer, kLogNETW, "connection %d closed", n); }
void Own(cZKSysLog* log, int n) { log->Log(4, kLogNETW, "own line %d", n); }

}  // namespace logpeer_test

namespace {

using namespace logpeer_test;

TEST(LogPeer, EachCallSiteWritesOnceAMinuteWithTheCountLeftOut) {
    char pattern[] = "/tmp/zklogpeer-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    cZKSysLog* log = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&log));
    ASSERT_TRUE(log->Init(dir.c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
    log->SetPeerLineClock(&Now);
    for (int i = 0; i < 1000; ++i) {
        Refused(log, i);
        Closed(log, i);
        if (i < 3) Own(log, i);
    }
    gNowMs = 1000 + 59999;
    Refused(log, 1000);
    gNowMs = 1000 + 60000;
    Refused(log, 1001);
    Closed(log, 1001);
    EXPECT_EQ(log->GetPeerLinesLeftOut(), 999u + 999u + 1u);
    ASSERT_TRUE(log->Flush(20000));
    log->Shutdown();
    log->Release();
    EXPECT_EQ(ReadFile(dir + "/chirpadoo.syslog"),
              "request 0 refused\n"
              "connection 0 closed\n"
              "own line 0\n"
              "own line 1\n"
              "own line 2\n"
              "request 1001 refused (1000 more like it not logged)\n"
              "connection 1001 closed (999 more like it not logged)\n");
    std::filesystem::remove_all(dir);
}

// ZKLogPeer marks its line: through the installed logger it is limited the same way.
TEST(LogPeer, ZKLogPeerMarksItsLine) {
    char pattern[] = "/tmp/zklogpeer-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    cZKSysLog* log = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&log));
    ASSERT_TRUE(log->Init(dir.c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
    log->SetPeerLineClock(&Now);
    ZKLogUseLogger(log);
    for (int i = 0; i < 100; ++i) ZKLogPeer(4, kLogNETW, "peer line %d", i);
    ZKLogUseLogger(nullptr);
    ASSERT_TRUE(log->Flush(20000));
    log->Shutdown();
    log->Release();
    EXPECT_EQ(ReadFile(dir + "/chirpadoo.syslog"), "peer line 0\n");
    std::filesystem::remove_all(dir);
}

}  // namespace
