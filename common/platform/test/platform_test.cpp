/*
 * Exercises threads, semaphores, mutexes and debug helpers against the real kernel. Thread tests
 * start a body that records its id and spins until released, so the test decides when the thread
 * ends. Short waits check timeouts, and a forked child checks that cached ids are renewed.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "zkplatform_debug.h"
#include "zkplatform_sync.h"
#include "zkplatform_thread.h"

using namespace ZKPlatform;

namespace {

// Shared between test and thread, hence the atomics. It must outlive the thread, so a test that
// keeps it on the stack has to release the thread and join it first.
struct cBody {
    std::atomic<bool> mGo{false};
    std::atomic<uint32> mTid{0};
    static void Proc(void* arg) {
        cBody* b = static_cast<cBody*>(arg);
        b->mTid = CurrentThreadId();
        while (!b->mGo.load()) SleepMs(1);
    }
};

}  // namespace

TEST(PlatformThread, CreateRecordsIdBeforeReturningAndJoinsAfterEnd) {
    cBody body;
    cOSThread t;
    ASSERT_TRUE(t.Create(&cBody::Proc, &body));
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_NE(t.GetThreadId(), CurrentThreadId());
    // A timed-out join must leave the thread joinable, as the unlimited join below relies on it.
    EXPECT_FALSE(t.TimedJoin(20)) << "the body is still waiting";
    body.mGo = true;
    EXPECT_TRUE(t.TimedJoin(kInfinite));
    // The id stays readable after the thread has ended and been joined.
    EXPECT_EQ(body.mTid.load(), t.GetThreadId());
    EXPECT_TRUE(t.TimedJoin(0)) << "a second join after the end is harmless";
}

TEST(PlatformThread, TheThreadIdIsTheKernelsOwnInEveryThreadAndInAForkedChild) {
    // Fills this thread's cache before the fork, so the child starts with a copy of the parent's
    // id and passes only if that copy is discarded.
    const uint32 mine = CurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32>(syscall(SYS_gettid)));
    EXPECT_EQ(CurrentThreadId(), mine) << "asked again";
    uint32 other = 0;
    std::thread([&other] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
    // The child's one thread is a new thread: its id is the child's process id.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and buffered output inherited from the parent; the result
    // travels in the exit status.
    if (child == 0) _exit(CurrentThreadId() == static_cast<uint32>(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PlatformThread, DroppingAnUnjoinedThreadDetachesIt) {
    static cBody body;  // the detached thread may still read it after the test returns
    {
        cOSThread t;
        ASSERT_TRUE(t.Create(&cBody::Proc, &body));
    }
    // The owner is already gone while the body still runs, so the thread must be living on its own
    // reference to the state.
    body.mGo = true;
    SleepMs(20);
}

TEST(PlatformThread, NamesAreCutTo15BytesAndVisibleInProc) {
    cBody body;
    cOSThread t;
    ASSERT_TRUE(t.Create(&cBody::Proc, &body));
    EXPECT_TRUE(SetThreadName(t.GetThreadId(), "0-AssetManager::AsyncOps"));
    char name[64];
    GetThreadName(t.GetThreadId(), name, sizeof name);
    // Fifteen bytes remain: "0-", the twelve letters of "AssetManager" and one colon.
    EXPECT_STREQ(name, "0-AssetManager:");
    body.mGo = true;
    t.TimedJoin(kInfinite);
}

TEST(PlatformSemaphore, CountsUpToItsMaximum) {
    cCountingSemaphore s(3);
    EXPECT_TRUE(s.Post());
    EXPECT_TRUE(s.Post());
    EXPECT_TRUE(s.Post());
    // A post at the maximum is refused and leaves the count at 3.
    EXPECT_FALSE(s.Post());
    EXPECT_EQ(s.GetCount(), 3u);
    // Result 0 means a count was taken, which makes room for the last post.
    EXPECT_EQ(s.Wait(0, nullptr, 0), 0);
    EXPECT_EQ(s.GetCount(), 2u);
    EXPECT_TRUE(s.Post());
}

TEST(PlatformSemaphore, DescriptorIsReadableExactlyWhileACountIsThere) {
    cCountingSemaphore s(100);
    auto readable = [&] {
        // A zero poll timeout samples the descriptor without waiting or consuming anything.
        pollfd p{s.GetHandle(), POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    };
    EXPECT_FALSE(readable());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.Post());
    EXPECT_TRUE(readable());
    // Five posts minus two taken leave three; the wait takes one and the next TryTake gets the
    // last two of the ten it asks for.
    EXPECT_EQ(s.TryTake(2), 2u);
    EXPECT_TRUE(readable()) << "three are left";
    EXPECT_EQ(s.Wait(0, nullptr, 0), 0);
    EXPECT_EQ(s.TryTake(10), 2u) << "only what is there";
    EXPECT_FALSE(readable());
    EXPECT_EQ(s.TryTake(10), 0u);
    EXPECT_EQ(s.Wait(0, nullptr, 0), kWaitTimedOut);
    EXPECT_TRUE(s.Post());
    EXPECT_TRUE(readable());
    EXPECT_EQ(s.Wait(kInfinite, nullptr, 0), 0);
    EXPECT_EQ(s.GetCount(), 0u);
}

TEST(PlatformSemaphore, TimesOutAndWakesOnADescriptorWithoutTakingACount) {
    cCountingSemaphore s(10);
    int fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ZKHandle handles[1] = {fd};
    uint64 t0 = MonotonicNs();
    EXPECT_EQ(s.Wait(30, handles, 1), kWaitTimedOut);
    // Allows 1 ms of slack below the requested 30 ms.
    EXPECT_GE(MonotonicNs() - t0, 29000000ull);

    std::thread poster([fd] {
        SleepMs(10);
        uint64 one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), 8);
    });
    // Descriptors are reported from 1 upwards, since 0 stands for a count taken.
    EXPECT_EQ(s.Wait(kInfinite, handles, 1), 1);
    poster.join();
    EXPECT_EQ(s.GetCount(), 0u);
    close(fd);
}

TEST(PlatformMutex, IsRecursiveTimesOutForOthersAndRefusesForeignUnlock) {
    cTimedMutex m;
    ASSERT_TRUE(m.Lock(kInfinite));
    // The owner gets a second level even with no waiting time; each level then needs its own
    // unlock, and a third unlock fails.
    ASSERT_TRUE(m.Lock(0));
    // Needs another thread, because the owner's attempts would succeed by recursion.
    std::thread other([&] {
        EXPECT_FALSE(m.Lock(30));
        EXPECT_FALSE(m.Unlock());
    });
    other.join();
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());
}

TEST(PlatformDebug, CallStackNamesFunctions) {
    std::string stack = CallStack(0);
    EXPECT_NE(stack.find("platform_test"), std::string::npos) << stack;
    EXPECT_NE(stack.find("): "), std::string::npos);
}

TEST(PlatformDebug, ProgramPathIsThisTest) {
    EXPECT_NE(ProgramPath().find("zkplatform_test"), std::string::npos);
}

TEST(PlatformDebug, AssertAnswerFollowsTheEnvironment) {
    // An unset or unknown value falls back to retry, the same answer as "continue".
    struct {
        const char* value;
        eAssertAnswer answer;
    } cases[] = {{nullptr, kAssertRetry}, {"continue", kAssertRetry}, {"ignore", kAssertIgnore},
                 {"abort", kAssertAbort}, {"nonsense", kAssertRetry}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("ZK_ASSERT", c.value, 1);
        else
            unsetenv("ZK_ASSERT");
        EXPECT_EQ(AssertAnswerFromEnvironment(), c.answer) << (c.value ? c.value : "(unset)");
    }
    // Leaves a fixed answer behind for later tests in this process, as the loop ends with an
    // unknown word set.
    setenv("ZK_ASSERT", "continue", 1);
}

TEST(PlatformDebug, AbortAnswerEndsTheProcessWithoutADebugger) {
    // Runs in a child process, so the test program survives; the empty pattern accepts any output.
    EXPECT_DEATH(Break(), "");
}
