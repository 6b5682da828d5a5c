// Lines a peer can cause: the logger writes each call site's at most once a minute, the next one
// with the count of those it left out; lines without the mark, and other sites, are not held back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "zkassert.h"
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

// A logger writing to a file of its own folder, on the test's clock.
class cPeerLog {
public:
    cPeerLog() {
        char pattern[] = "/tmp/zklogpeer-XXXXXX";
        mDir = mkdtemp(pattern);
        cZKSysLog::Create(&mLog);
        mReady = mLog->Init(mDir.c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu);
        mLog->SetPeerLineClock(&Now);
    }
    ~cPeerLog() { std::filesystem::remove_all(mDir); }
    // Everything written, once the logger is shut.
    std::string Finish() {
        mLog->Flush(20000);
        mLog->Shutdown();
        mLog->Release();
        return ReadFile(mDir + "/chirpadoo.syslog");
    }
    std::string mDir;
    cZKSysLog* mLog = nullptr;
    bool mReady = false;
};

}  // namespace logpeer_test

namespace {

using namespace logpeer_test;

TEST(LogPeer, EachCallSiteWritesOnceAMinuteWithTheCountLeftOut) {
    cPeerLog peer;
    ASSERT_TRUE(peer.mReady);
    cZKSysLog* log = peer.mLog;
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
    EXPECT_EQ(peer.Finish(),
              "request 0 refused\n"
              "connection 0 closed\n"
              "own line 0\n"
              "own line 1\n"
              "own line 2\n"
              "request 1001 refused (1000 more like it not logged)\n"
              "connection 1001 closed (999 more like it not logged)\n");
}

// ZKLogPeer marks its line: through the installed logger it is limited the same way.
TEST(LogPeer, ZKLogPeerMarksItsLine) {
    cPeerLog peer;
    ASSERT_TRUE(peer.mReady);
    ZKLogUseLogger(peer.mLog);
    for (int i = 0; i < 100; ++i) ZKLogPeer(4, kLogNETW, "peer line %d", i);
    ZKLogUseLogger(nullptr);
    EXPECT_EQ(peer.Finish(), "peer line 0\n");
}

// Where a line is written makes it a peer's, marked or not: on a thread that moves peers' bytes,
// or while a stranger's request is handled (until its login is found). Streamer and kept lines,
// the program's other lines and a whole record (the access log) are never held back. Debug lines
// are limited by their call site as well.
TEST(LogPeer, LinesWrittenWhereAPeersBytesAreHandledAreLimitedUnmarked) {
    cPeerLog peer;
    ASSERT_TRUE(peer.mReady);
    ZKLogUseLogger(peer.mLog);
    struct cCase {
        const char* mWhere;
        std::function<void(const std::function<void()>&)> mRun;
        bool mLimited;
    };
    const cCase cases[] = {
        {"network thread",
         [](const std::function<void()>& lines) {
             std::thread t([&] {
                 ZKLogMarkPeerThread();
                 lines();
             });
             t.join();
         },
         true},
        {"stranger's request",
         [](const std::function<void()>& lines) {
             cZKLogPeerScope stranger;
             lines();
         },
         true},
        {"logged-in request",
         [](const std::function<void()>& lines) {
             cZKLogPeerScope stranger;
             {
                 cZKLogPeerScope inner;
                 ZKLogVouchForPeer();
             }
             lines();
         },
         false},
        {"whole record",
         [](const std::function<void()>& lines) {
             cZKLogPeerScope stranger;
             cZKLogWholeRecord whole;
             lines();
         },
         false},
        {"own thread", [](const std::function<void()>& lines) { lines(); }, false},
    };
    std::string expected;
    // One call site each for the ordinary and the debug lines, whatever the case.
    int leftOut = 0;
    for (const cCase& c : cases) {
        c.mRun([&] {
            for (int i = 0; i < 3; ++i) {
                ZKLog(4, kLogNETW, "%s line %d", c.mWhere, i);
                ZKDebugLog("%s debug %d", c.mWhere, i);
                ZKLogStreamer(4, kLogNETW, "%s streamer %d", c.mWhere, i);
                ZKLogKept(4, kLogNETW, "%s kept %d", c.mWhere, i);
            }
        });
        for (int i = 0; i < 3; ++i) {
            if (i == 0 || !c.mLimited) {
                const std::string note =
                    c.mLimited && leftOut > 0 ? " (" + std::to_string(leftOut) + " more like it not logged)" : "";
                expected += std::string(c.mWhere) + " line " + std::to_string(i) + note + "\n";
                expected += std::string(c.mWhere) + " debug " + std::to_string(i) + note + "\n";
            }
            expected += std::string(c.mWhere) + " streamer " + std::to_string(i) + "\n";
            expected += std::string(c.mWhere) + " kept " + std::to_string(i) + "\n";
        }
        if (c.mLimited) leftOut = 2;
        // The next minute: each limited site's next line says how many it left out.
        gNowMs += 60000;
    }
    ZKLogUseLogger(nullptr);
    EXPECT_EQ(peer.Finish(), expected);
}

}  // namespace
