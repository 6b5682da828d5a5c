/*
 * Exercises the platform layer's wake, stop signals, service notifier and descriptor limit against
 * the running process. These are process-wide state, so the tests share them: those that look at
 * the wake empty it first, and those that change signal handlers, NOTIFY_SOCKET or the limit undo
 * that at their end. The signal test joins two of the parts, since a raised signal must both set
 * the stop flag and leave a wake pending. The notifier test plays the receiving side itself, with
 * a datagram socket bound in the same process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "zkplatform_process.h"

using namespace ZKPlatform;

namespace {

// Takes any wake left by an earlier test.
void Drain() {
    while (WaitForWake(0)) {
    }
}

}  // namespace

TEST(PlatformProcess, WakesArePendingUntilTakenAndCoalesce) {
    Drain();
    EXPECT_FALSE(WaitForWake(1000000)) << "nothing pending: times out";
    WakeFrameLoop();
    WakeFrameLoop();
    WakeFrameLoop();
    EXPECT_TRUE(WaitForWake(10000000000ull)) << "a wake that came before the wait is taken at once";
    EXPECT_FALSE(WaitForWake(0)) << "the three wakes were one";
}

TEST(PlatformProcess, WakeFromAnotherThreadEndsAWait) {
    Drain();
    // The wake may come before the wait begins or during it; both orders must pass, because a wake
    // stays pending until taken.
    std::thread waker([] { WakeFrameLoop(); });
    // EXPECT lets a failure go on to the join: leaving with a joinable std::thread would terminate
    // the program.
    EXPECT_TRUE(WaitForWake(60000000000ull));
    waker.join();
}

TEST(PlatformProcess, StopSignalsSetTheFlagAndWake) {
    struct sigaction before[3];
    const int signals[] = {SIGINT, SIGTERM, SIGABRT};
    // A null new action makes sigaction a pure query; the saved handlers are compared after the
    // restore.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(signals[i], nullptr, &before[i]), 0);

    ASSERT_TRUE(InstallStopSignals());
    for (int sig : signals) {
        SCOPED_TRACE(SignalName(sig));
        // Without this reset, the flag and wake left by the SIGINT round would let the SIGTERM
        // round pass even if its handler did nothing.
        ClearStopRequest();
        Drain();
        EXPECT_FALSE(IsStopRequested());
        // The handler runs in this thread before raise returns, so the checks below need no
        // waiting.
        raise(sig);
        EXPECT_TRUE(IsStopRequested());
        EXPECT_EQ(GetStopSignal(), sig);
        EXPECT_TRUE(WaitForWake(0)) << "the handler woke the loop";
    }
    ClearStopRequest();
    EXPECT_EQ(GetStopSignal(), 0);

    RestoreStopSignals();
    for (int i = 0; i < 3; ++i) {
        struct sigaction now;
        ASSERT_EQ(sigaction(signals[i], nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, before[i].sa_handler) << SignalName(signals[i]);
    }
}

TEST(PlatformProcess, SignalNames) {
    struct {
        int mSignal;
        const char* mName;
    } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"}, {SIGHUP, "SIGHUP"}, {0, "SIG?"}};
    for (const auto& c : cases) EXPECT_STREQ(SignalName(c.mSignal), c.mName);
}

TEST(PlatformProcess, NotifierRefusesMissingOrUnusableAddresses) {
    struct {
        const char* mValue;  // null: unset
    } cases[] = {{nullptr},
                 {""},
                 {"relative/socket"},
                 {"/this/path/is/far/too/long/for/a/unix/socket/address/"
                  "because/it/keeps/going/and/going/and/going/and/going/"
                  "past/the/one/hundred/and/eight/bytes/it/may/hold"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mValue ? c.mValue : "(unset)");
        if (c.mValue) {
            setenv("NOTIFY_SOCKET", c.mValue, 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
        cServiceNotifier notifier;
        EXPECT_FALSE(notifier.Open());
        EXPECT_FALSE(notifier.IsOpen());
        EXPECT_FALSE(notifier.Send("READY=1"));
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(PlatformProcess, NotifierSendsDatagrams) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        // Non-blocking, so a datagram that was not sent makes recv return -1 and fails the
        // comparison instead of hanging the test.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string env;
        std::string dir;
        socklen_t length;
        if (abstract) {
            std::string name = "zkplatform-notify-" + std::to_string(getpid());
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            // Every byte within the length belongs to an abstract name, so trailing zeros must not
            // be counted. With pid 1234 the name has 22 characters and the length is 2 + 1 + 22 =
            // 25.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            env = "@" + name;
        } else {
            char templ[] = "/tmp/zkplatform-XXXXXX";
            dir = mkdtemp(templ);
            env = dir + "/notify";
            std::strcpy(address.sun_path, env.c_str());
            length = sizeof address;
        }
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        setenv("NOTIFY_SOCKET", env.c_str(), 1);

        cServiceNotifier notifier;
        ASSERT_TRUE(notifier.Open());
        EXPECT_TRUE(notifier.Send("READY=1\nSTATUS=running"));
        EXPECT_TRUE(notifier.Send("STOPPING=1"));
        char buffer[256];
        // Datagrams keep their boundaries: the newline splits nothing, and one recv returns one
        // Send.
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=running");
        n = recv(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "STOPPING=1");

        unsetenv("NOTIFY_SOCKET");
        close(fd);
        if (!dir.empty()) {
            // Closing a bound socket leaves its file behind, and rmdir needs an empty folder.
            unlink(env.c_str());
            rmdir(dir.c_str());
        }
    }
}

TEST(PlatformProcess, TheDescriptorLimitIsRaisedToTheHardOne) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    // Lowering the soft limit gives the call something to raise: with a hard limit of 4096 it goes
    // from 512 to 4096. With a hard limit of 256 it starts at 256 and must stay there.
    low.rlim_cur = before.rlim_max < 512 ? before.rlim_max : 512;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(ZKPlatform::RaiseDescriptorLimit(), static_cast<uint64>(before.rlim_max));
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    setrlimit(RLIMIT_NOFILE, &before);
}
