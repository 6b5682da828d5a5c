/*
 * Checks timers, clock installation, calendar conversions, time parsing, random draws and time
 * texts, largely through tables of inputs and expected results. Where exact time matters, a
 * cZKFakeClock on the test's stack takes the place of the process-wide time source; it is built
 * before the timer that reads it and moved by hand. Tests that depend on the local zone repeat
 * their table for each zone while a cZoneGuard is alive. The random tests choose a fixed or a
 * fresh seed according to whether they need a repeatable sequence. A few tests use the real clock,
 * threads or a forked child, because the behaviour under test shows only there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zktest_support.h"
#include "zkassert_capture.h"
#include "zkclock_slot.h"
#include "zktime.h"
#include "zktime_fake.h"

namespace {

using cZoneGuard = cZKZoneGuard;

// One zone without an offset and one with an offset and daylight saving, so code that slips into
// local time can pass under the first but not under the second.
const char* const kZones[] = {"UTC", "America/New_York"};

// Fills the fields without checking them, so that tests can also build dates that do not exist,
// such as 30 February. The day of the week stays 0.
cZKSystemTime MakeTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    cZKSystemTime t{};
    t.mYear = static_cast<uint16>(y);
    t.mMonth = static_cast<uint16>(mo);
    t.mDay = static_cast<uint16>(d);
    t.mHour = static_cast<uint16>(h);
    t.mMinute = static_cast<uint16>(mi);
    t.mSecond = static_cast<uint16>(s);
    t.mMilliseconds = static_cast<uint16>(ms);
    return t;
}

// ---------------------------------------------------------------------------------------------
// cTimer

TEST(TimeTimer, TicksPerUnitFollowsTheUnitTable) {
    struct cCase {
        int unit;
        uint64 perUnit;
    };
    // The units 0, 10 and -3 are outside the table and fall back to the millisecond factor.
    // kTimeSeconds and kTimeSecond give the same factor.
    const cCase cases[] = {
        {kTimeSeconds, 1000000000ull},     {kTimeNanoseconds, 1},          {kTimeMicroseconds, 1000},
        {kTimeMilliseconds, 1000000},      {kTimeHundredths, 10000000},    {kTimeTenths, 100000000},
        {kTimeSecond, 1000000000ull},      {kTimeMinutes, 60000000000ull}, {kTimeHours, 3600000000000ull},
        {0, 1000000},                      {10, 1000000},                  {-3, 1000000},
    };
    EXPECT_EQ(cTimer::GetTicksPerSecond(), 1000000000ull);
    for (const cCase& c : cases) EXPECT_EQ(cTimer::GetTicksPerUnit(c.unit), c.perUnit) << "unit " << c.unit;
}

TEST(TimeTimer, ElapsedIsTruncatedInEveryUnit) {
    cZKFakeClock clock;
    cTimer timer;
    timer.Start();
    // 1 h 2 min 5.123456789 s
    clock.AdvanceNs(3725123456789ull);
    struct cCase {
        int unit;
        uint64 elapsed;
    };
    // Every unit cuts off its remainder: 3725123456789 / 60000000000 is a little over 62, so 62
    // minutes, and the hours come to 1. The unknown unit 99 counts in milliseconds.
    const cCase cases[] = {
        {kTimeSeconds, 3725},        {kTimeNanoseconds, 3725123456789ull}, {kTimeMicroseconds, 3725123456ull},
        {kTimeMilliseconds, 3725123}, {kTimeHundredths, 372512},            {kTimeTenths, 37251},
        {kTimeSecond, 3725},         {kTimeMinutes, 62},                    {kTimeHours, 1},
        {99, 3725123},
    };
    for (const cCase& c : cases) EXPECT_EQ(timer.GetElapsed(c.unit), c.elapsed) << "unit " << c.unit;
    EXPECT_EQ(timer.GetElapsed(), 3725123u);  // default unit: milliseconds
}

TEST(TimeTimer, OwnUnitIsUsedWithoutArgument) {
    cZKFakeClock clock;
    cTimer timer(kTimeMicroseconds);
    EXPECT_EQ(timer.GetUnit(), kTimeMicroseconds);
    timer.Start();
    clock.AdvanceNs(2500);
    // 2500 ns are 2.5 microseconds, cut to 2.
    EXPECT_EQ(timer.GetElapsed(), 2u);
}

TEST(TimeTimer, StopFreezesAndStartRestartsFromZero) {
    cZKFakeClock clock;
    cTimer timer;
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.GetElapsed(), 0u);  // never started

    timer.Start();
    EXPECT_TRUE(timer.IsRunning());
    clock.AdvanceMs(10);
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    clock.AdvanceMs(50);
    // Only the 10 ms between Start and Stop count; the 50 ms after Stop must not show.
    EXPECT_EQ(timer.GetElapsed(), 10u);

    // A new Start drops the earlier 10 ms instead of adding to them.
    timer.Start();
    EXPECT_EQ(timer.GetElapsed(), 0u);
    clock.AdvanceMs(3);
    EXPECT_EQ(timer.GetElapsed(), 3u);
}

TEST(TimeTimer, IsAPlainFrameworkObject) {
    cTimer timer;
    void* out = nullptr;
    // The pointer handed out must be the cIObject base of this very object. The count checked
    // below is still 1, so out needs no Release.
    EXPECT_TRUE(timer.QueryInterface(kIID_cIObject, &out));
    EXPECT_EQ(out, static_cast<cIObject*>(&timer));
    EXPECT_EQ(timer.GetRefCount(), 1);  // a by-value timer is never released
}

TEST(TimeTimer, RealClockMovesForward) {
    cTimer timer(kTimeNanoseconds);
    timer.Start();
    uint64 last = 0;
    for (int i = 0; i < 1000; ++i) {
        const uint64 e = timer.GetElapsed();
        // Equal readings are allowed, since two calls may fall on the same nanosecond count.
        EXPECT_GE(e, last);
        last = e;
    }
}

// Several threads read one running timer, as every thread reads the framework clock.
TEST(TimeTimer, ConcurrentReadsOfARunningTimer) {
    cTimer timer;
    timer.Start();
    std::vector<std::thread> readers;
    std::atomic<bool> backwards{false};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            uint64 last = 0;
            for (int i = 0; i < 20000; ++i) {
                const uint64 e = timer.GetElapsed(kTimeNanoseconds);
                // The tolerance is 1000000 ns, or 1 ms: a reading counts as going backwards only
                // if it is lower than the previous one by more than that.
                if (e + 1000000 < last) backwards = true;  // other readers may store slightly older values
                last = e;
            }
        });
    }
    // The readers use timer and backwards by reference, so they must have ended before the flag is
    // judged and both go out of scope.
    for (std::thread& r : readers) r.join();
    EXPECT_FALSE(backwards.load());
}

// ---------------------------------------------------------------------------------------------
// Installed clocks

// A clock whose first read stays inside until released, and notes whether the slot's Install
// had come back by the time that read left.
class cGateClock : public cIZKClock {
public:
    // Two different values, so a test can tell the held first read from the later ones.
    static constexpr uint64 kFirst = 111, kLater = 222;
    uint64 TicksNow() override {
        // fetch_add returns the count before the call, so exactly one caller sees 0 and is held.
        // Later callers return at once, which lets the test poll the slot without getting stuck.
        if (mCalls.fetch_add(1) != 0) return kLater;
        mInside = true;
        while (!mRelease.load()) std::this_thread::yield();
        // Sampled after the release but before the return, while the read is still inside the
        // clock. True here means that Install did not wait.
        mReplacedWhileInside = mReplaced.load();
        return kFirst;
    }
    int64 WallNowNs() override { return 0; }

    std::atomic<int> mCalls{0};
    std::atomic<bool> mInside{false}, mRelease{false}, mReplaced{false}, mReplacedWhileInside{false};
};

TEST(TimeClockSlot, InstallingAnotherClockWaitsForTheReadStillInsideTheOldOne) {
    cZKClockSlot slot;
    cGateClock gate;
    // Install returns the clock it replaces, and null when the slot was empty.
    EXPECT_EQ(slot.Install(&gate), nullptr);
    uint64 first = 0;
    std::thread reader([&] { slot.Read([&](cIZKClock* clock) { first = clock->TicksNow(); }); });
    while (!gate.mInside) std::this_thread::yield();
    cIZKClock* replaced = nullptr;
    std::thread replacer([&] {
        // Has to block until the reader has left the gate. The flag in the next line is therefore
        // set only after the gate has sampled it.
        replaced = slot.Install(nullptr);
        gate.mReplaced = true;
    });
    // Once reads no longer reach the gate the new clock is in; a slot that did not wait would
    // come back now, while the first read is still inside.
    while (slot.Read([](cIZKClock* clock) { clock->TicksNow(); })) std::this_thread::yield();
    // Gives a slot that does not wait about 20 ms to show itself. A slot that waits lets the loop
    // run out, and the release must then come before the joins, since both threads depend on it.
    for (int i = 0; i < 20 && !gate.mReplaced; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gate.mRelease = true;
    reader.join();
    replacer.join();
    EXPECT_EQ(first, cGateClock::kFirst);
    EXPECT_FALSE(gate.mReplacedWhileInside) << "Install came back while a read was inside the clock";
    EXPECT_EQ(replaced, &gate);
    // With null installed, Read does not call the function and returns false, which is also what
    // ended the polling loop above.
    EXPECT_FALSE(slot.Read([](cIZKClock*) {}));
}

// A test's clock lives on its stack while other threads keep reading the time: it may end at
// any moment (a sanitizer build reports a read of a clock that ended).
TEST(TimeClockSlot, AClockOnTheStackMayEndWhileOtherThreadsReadTheTime) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // The answer may come from one of the fake clocks or from the real one in between,
                // so only a positive value can be expected.
                EXPECT_GT(ZKTime::TicksNow(), 0u);
                EXPECT_GT(ZKTime::WallNowNs(), 0);
            }
        });
    }
    // Each round builds a clock, moves it and ends it at the closing brace, which gives the
    // readers 2000 chances to meet a clock that is going away.
    for (int i = 0; i < 2000; ++i) {
        cZKFakeClock clock;
        clock.AdvanceMs(1);
    }
    stop = true;
    for (std::thread& r : readers) r.join();
}

// ---------------------------------------------------------------------------------------------
// cTickTimer

TEST(TimeTick, PeriodFromRate) {
    struct cCase {
        uint64 rate;
        uint64 period;
    };
    // The period is 1000 / rate in whole milliseconds: 60 gives 16, 120 gives 8, and rates above
    // 1000 give 0. Rate 0 allows no division and gets the largest 32-bit value.
    const cCase cases[] = {
        {0, 0xFFFFFFFFull}, {1, 1000}, {60, 16}, {120, 8}, {1000, 1}, {1001, 0}, {2000, 0}, {777777, 0},
    };
    for (const cCase& c : cases) {
        cTickTimer tick(c.rate);
        EXPECT_EQ(tick.GetPeriod(), c.period) << "rate " << c.rate;
        EXPECT_EQ(tick.GetTickRate(), c.rate);
        EXPECT_TRUE(tick.GetTimer().IsRunning());
    }
    cTickTimer byDefault;
    EXPECT_EQ(byDefault.GetTickRate(), 60u);
    EXPECT_EQ(byDefault.GetPeriod(), 16u);
    EXPECT_EQ(byDefault.GetReservedCounter(), 0u);
}

TEST(TimeTick, At120HzFramesEvery20msTickEveryFrameAndMeasure50) {
    cZKFakeClock clock;
    cTickTimer tick(120);
    uint32 ticks = 0;
    for (int frame = 1; frame <= 10; ++frame) {
        clock.AdvanceMs(20);
        EXPECT_TRUE(tick.IsTickDue(ticks)) << "frame " << frame;
        // The frames are 20 ms apart, longer than the 8 ms period, so the measured rate is 1000 /
        // 20 = 50 and not the 120 asked for.
        EXPECT_EQ(tick.GetMeasuredTickRate(), 50u);
    }
    EXPECT_EQ(ticks, 10u);
}

TEST(TimeTick, At120HzFastFramesTickEveryEightMilliseconds) {
    cZKFakeClock clock;
    cTickTimer tick(120);
    uint32 ticks = 0;
    std::vector<int> tickedAt;
    for (int ms = 1; ms <= 80; ++ms) {
        clock.AdvanceMs(1);
        if (tick.IsTickDue(ticks)) tickedAt.push_back(ms);
    }
    // The first tick is due at 0, so the frame at 1 ms already takes it. Each later tick is due 8
    // ms after the one before: 9, 17 and so on to 73; the next would be 81, after the loop.
    const std::vector<int> expected = {1, 9, 17, 25, 33, 41, 49, 57, 65, 73};
    EXPECT_EQ(tickedAt, expected);
    EXPECT_EQ(ticks, 10u);
    EXPECT_EQ(tick.GetMeasuredTickRate(), 125u);  // 1000 / 8
}

TEST(TimeTick, LateTicksAreNotMadeUp) {
    cZKFakeClock clock;
    cTickTimer tick(100);  // period 10 ms
    uint32 ticks = 0;
    EXPECT_TRUE(tick.IsTickDue(ticks));  // elapsed 0 reaches the fresh next tick 0
    clock.AdvanceMs(55);                 // five periods pass without a frame
    // This takes the tick that was due at 10 and sets the next one to 55 + 10 = 65, not to 20. The
    // nine frames from 56 to 64 therefore find nothing due.
    EXPECT_TRUE(tick.IsTickDue(ticks));
    EXPECT_EQ(tick.GetMeasuredTickRate(), 18u);  // 1000 / 55
    for (int i = 0; i < 9; ++i) {
        clock.AdvanceMs(1);
        EXPECT_FALSE(tick.IsTickDue(ticks)) << "the missed ticks must not follow one by one";
    }
    clock.AdvanceMs(1);  // 65: one period after the late tick
    EXPECT_TRUE(tick.IsTickDue(ticks));
    EXPECT_EQ(ticks, 3u);
}

TEST(TimeTick, RateZeroNeverTicksButCountsFrames) {
    cZKFakeClock clock;
    cTickTimer tick(0);
    uint32 ticks = 0;
    for (int i = 0; i < 250; ++i) {  // 2.5 s of 100 frames per second
        clock.AdvanceMs(10);
        // With rate 0 not even the first call ticks, whereas a fresh timer with another rate is
        // due at once. The call still counts the frame.
        EXPECT_FALSE(tick.IsTickDue(ticks));
    }
    EXPECT_EQ(ticks, 0u);
    // Frames 10 ms apart make 100 in a full second. The half second at the end is not complete and
    // does not change the figure.
    EXPECT_EQ(tick.GetFramesPerSecond(), 100u);
}

TEST(TimeTick, EveryFrameTicksAboveOneThousandAndAt777777) {
    for (uint64 rate : {uint64(2000), cTickTimer::kTickEveryFrame}) {
        cZKFakeClock clock;
        cTickTimer tick(rate);
        uint32 ticks = 0;
        for (int i = 0; i < 20; ++i) {
            if (i % 4 == 0) clock.AdvanceMs(1);  // several frames inside one millisecond
            // With a period of 0 a tick is due again within the same millisecond, so the five
            // clock steps still give twenty ticks.
            EXPECT_TRUE(tick.IsTickDue(ticks)) << "rate " << rate << " frame " << i;
        }
        EXPECT_EQ(ticks, 20u);
        EXPECT_EQ(tick.GetMeasuredTickRate(), 1000u);  // a zero gap counts as 1 ms
    }
}

TEST(TimeTick, FramesPerSecondCountsTheLastCompletedSecond) {
    cZKFakeClock clock;
    cTickTimer tick(60);
    uint32 ticks = 0;
    // No second has been completed yet, so there is nothing to report.
    EXPECT_EQ(tick.GetFramesPerSecond(), 0u);
    for (int i = 0; i < 40; ++i) {  // 40 frames reach 1000 ms
        clock.AdvanceMs(25);
        tick.IsTickDue(ticks);
    }
    EXPECT_EQ(tick.GetFramesPerSecond(), 40u);
    for (int i = 0; i < 20; ++i) {  // 20 frames of 50 ms reach 2000 ms
        clock.AdvanceMs(50);
        // CountFrame counts a frame without asking whether a tick is due.
        tick.CountFrame();
    }
    EXPECT_EQ(tick.GetFramesPerSecond(), 20u);
}

TEST(TimeTick, FrameDeltaIsTimeSinceThePreviousFrame) {
    cZKFakeClock clock;
    cTickTimer tick(60);
    uint32 ticks = 0;
    clock.AdvanceMs(100);
    tick.IsTickDue(ticks);
    clock.AdvanceMs(7);
    EXPECT_EQ(tick.GetFrameDelta(), 7u);
    clock.AdvanceMs(5);
    // 7 + 5 = 12: reading the delta does not mark a new frame, only the IsTickDue call at 100 ms
    // did.
    EXPECT_EQ(tick.GetFrameDelta(), 12u);
}

TEST(TimeTick, NewRateRestartsTheClockButKeepsTheNextTick) {
    cZKFakeClock clock;
    cTickTimer tick(1);  // period 1000 ms
    uint32 ticks = 0;
    EXPECT_TRUE(tick.IsTickDue(ticks));  // next tick now at 1000
    clock.AdvanceMs(400);
    // The clock goes back to 0 and the period becomes 1000 / 50 = 20, but the next tick that was
    // set under the old rate stays at 1000.
    tick.SetTickRate(50);
    EXPECT_EQ(tick.GetElapsed(), 0u);
    EXPECT_EQ(tick.GetPeriod(), 20u);
    clock.AdvanceMs(999);
    // The new 20 ms period has passed many times over by now; the old mark at 1000 still decides.
    EXPECT_FALSE(tick.IsTickDue(ticks));
    clock.AdvanceMs(1);
    EXPECT_TRUE(tick.IsTickDue(ticks));
    EXPECT_EQ(tick.GetReservedCounter(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Calendar conversions

TEST(TimeCalendar, UnixTimeToSystemTime) {
    struct cCase {
        int64 seconds;
        int y, mo, d, h, mi, s, wday;
    };
    // The rows cover the epoch and the second before it, the leap day of 2000, the first of March
    // in 2100, which has no leap day, and both ends of the range. Weekdays count from Sunday as 0,
    // so Thursday 1970-01-01 is 4.
    const cCase cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {86400, 1970, 1, 2, 0, 0, 0, 5},
        {-1, 1969, 12, 31, 23, 59, 59, 3},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        {1700000000, 2023, 11, 14, 22, 13, 20, 2},
        {4107542400, 2100, 3, 1, 0, 0, 0, 1},
        {-ZKTime::kSecondsFrom1601To1970, 1601, 1, 1, 0, 0, 0, 1},
        {910670515199ll, 30827, 12, 31, 23, 59, 59, 5},
    };
    // On the way back FileTimeToUnixTime gives 0 for times before 1970, so the negative rows are
    // compared with 0 instead of their own value.
    for (const cCase& c : cases) {
        const cZKSystemTime t = ZKTime::UnixTimeToSystemTime(c.seconds);
        EXPECT_EQ(t.mYear, c.y) << c.seconds;
        EXPECT_EQ(t.mMonth, c.mo) << c.seconds;
        EXPECT_EQ(t.mDay, c.d) << c.seconds;
        EXPECT_EQ(t.mHour, c.h) << c.seconds;
        EXPECT_EQ(t.mMinute, c.mi) << c.seconds;
        EXPECT_EQ(t.mSecond, c.s) << c.seconds;
        EXPECT_EQ(t.mDayOfWeek, c.wday) << c.seconds;
        EXPECT_EQ(t.mMilliseconds, 0) << c.seconds;
        // And back again.
        EXPECT_EQ(ZKTime::FileTimeToUnixTime(ZKTime::SystemTimeToFileTime(t)), c.seconds < 0 ? 0 : c.seconds);
    }
    // Outside what a FILETIME can hold: all zero.
    for (int64 seconds : {int64(-ZKTime::kSecondsFrom1601To1970 - 1), int64(910670515200ll)}) {
        // The two inputs lie one second before the first and one second after the last time that
        // converted in the table above.
        const cZKSystemTime t = ZKTime::UnixTimeToSystemTime(seconds);
        EXPECT_EQ(t.mYear, 0) << seconds;
        EXPECT_EQ(t.mDay, 0) << seconds;
    }
}

TEST(TimeCalendar, SystemTimeToFileTime) {
    EXPECT_EQ(ZKTime::SystemTimeToFileTime(MakeTime(1970, 1, 1)), ZKTime::kFileTimeUnixEpoch);
    // The valid start of the calendar also converts to 0, the value used for invalid times, so the
    // result alone cannot tell the two apart.
    EXPECT_EQ(ZKTime::SystemTimeToFileTime(MakeTime(1601, 1, 1)), 0u);
    // A file time counts steps of 100 ns, so 1.25 s add 12500000 of them.
    EXPECT_EQ(ZKTime::SystemTimeToFileTime(MakeTime(1970, 1, 1, 0, 0, 1, 250)),
              ZKTime::kFileTimeUnixEpoch + 12500000u);
    // 2024 is a leap year; the same day in 2023 heads the invalid times below.
    EXPECT_NE(ZKTime::SystemTimeToFileTime(MakeTime(2024, 2, 29)), 0u);
    // The day of the week is not checked.
    cZKSystemTime anyWeekday = MakeTime(1970, 1, 1);
    anyWeekday.mDayOfWeek = 6;
    EXPECT_EQ(ZKTime::SystemTimeToFileTime(anyWeekday), ZKTime::kFileTimeUnixEpoch);

    // These step just outside the range of one field, down to second 60 and millisecond 1000. The
    // last is the all-zero time, which has no valid month or day.
    const cZKSystemTime invalid[] = {
        MakeTime(2023, 2, 29), MakeTime(2023, 13, 1),         MakeTime(2023, 0, 1),
        MakeTime(2023, 4, 31), MakeTime(2023, 1, 0),          MakeTime(1600, 12, 31),
        MakeTime(30828, 1, 1), MakeTime(2023, 1, 1, 24),      MakeTime(2023, 1, 1, 0, 60),
        MakeTime(2023, 1, 1, 0, 0, 60), MakeTime(2023, 1, 1, 0, 0, 0, 1000), cZKSystemTime{},
    };
    for (const cZKSystemTime& t : invalid)
        EXPECT_EQ(ZKTime::SystemTimeToFileTime(t), 0u) << t.mYear << "-" << t.mMonth << "-" << t.mDay;
}

TEST(TimeCalendar, FileTimeToUnixTimeNeverNegative) {
    EXPECT_EQ(ZKTime::FileTimeToUnixTime(0), 0);
    EXPECT_EQ(ZKTime::FileTimeToUnixTime(ZKTime::kFileTimeUnixEpoch - 1), 0);
    EXPECT_EQ(ZKTime::FileTimeToUnixTime(ZKTime::kFileTimeUnixEpoch), 0);
    // 19999999 steps are 1.9999999 s, cut to 1.
    EXPECT_EQ(ZKTime::FileTimeToUnixTime(ZKTime::kFileTimeUnixEpoch + 19999999), 1);
    // The count is unsigned, so all bits set is the latest time and not -1. It holds 1844674407370
    // whole seconds since 1601, from which the 11644473600 up to 1970 are taken.
    EXPECT_EQ(ZKTime::FileTimeToUnixTime(0xFFFFFFFFFFFFFFFFull), 1844674407370 - 11644473600ll);
}

TEST(TimeCalendar, ConvertHundredNs) {
    struct cCase {
        int64 count;
        int unit;
        int64 result;
    };
    // The count is in steps of 100 ns, so 123456789 stands for 12.3456789 s. Nanoseconds are
    // multiplied by 100; the larger units divide and cut toward zero, which turns -2.5 s into -2.
    // Unit 0 is unknown and counts in milliseconds.
    const cCase cases[] = {
        {123456789, kTimeSeconds, 12},      {123456789, kTimeNanoseconds, 12345678900},
        {123456789, kTimeMicroseconds, 12345678}, {123456789, kTimeMilliseconds, 12345},
        {123456789, kTimeHundredths, 1234}, {123456789, kTimeTenths, 123},
        {123456789, kTimeSecond, 12},       {36000000000, kTimeMinutes, 60},
        {36000000000, kTimeHours, 1},       {123456789, 0, 12345},
        {-25000000, kTimeSeconds, -2},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(ZKTime::ConvertHundredNs(c.count, c.unit), c.result) << c.count << " in unit " << c.unit;
}

TEST(TimeCalendar, OperatorsCompareFileTimes) {
    const cZKSystemTime a = MakeTime(2023, 11, 14, 22, 13, 20);
    const cZKSystemTime b = MakeTime(2023, 11, 14, 22, 13, 21, 500);
    // The difference is signed and in steps of 100 ns, so 1.5 s are 15000000.
    EXPECT_EQ(b - a, 15000000);
    EXPECT_EQ(a - b, -15000000);
    EXPECT_EQ(a + b, ZKTime::SystemTimeToFileTime(a) + ZKTime::SystemTimeToFileTime(b));
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(a <= a);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a >= a);
    EXPECT_FALSE(a > a);
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a != b);
    // The weekday is no part of the instant.
    cZKSystemTime otherWeekday = a;
    otherWeekday.mDayOfWeek = 5;
    EXPECT_TRUE(a == otherWeekday);
    // Invalid times count as the earliest time.
    EXPECT_TRUE(MakeTime(2023, 2, 30) == cZKSystemTime{});
    EXPECT_TRUE(MakeTime(2023, 2, 30) < a);
}

TEST(TimeCalendar, NowAndSystemTimeReadTheWallClock) {
    cZKFakeClock clock;
    // This is 1700000000 s and 123456789 ns. Now keeps the whole seconds, and the system time
    // keeps 123 ms as well.
    clock.SetWallNs(1700000000123456789ll);
    EXPECT_EQ(ZKTime::Now(), 1700000000);
    const cZKSystemTime t = ZKTime::GetSystemTime();
    EXPECT_EQ(t.mYear, 2023);
    EXPECT_EQ(t.mMonth, 11);
    EXPECT_EQ(t.mDay, 14);
    EXPECT_EQ(t.mHour, 22);
    EXPECT_EQ(t.mMinute, 13);
    EXPECT_EQ(t.mSecond, 20);
    EXPECT_EQ(t.mMilliseconds, 123);
    EXPECT_EQ(t.mDayOfWeek, 2);
    // Just before 1970: seconds round down, milliseconds stay positive.
    clock.SetWallNs(-1);
    EXPECT_EQ(ZKTime::Now(), -1);
    // -1 ns splits into second -1 and 999999999 ns, hence 999 ms.
    EXPECT_EQ(ZKTime::GetSystemTime().mMilliseconds, 999);
}

TEST(TimeCalendar, SystemClockIsNearTheRealTime) {
    const int64 now = ZKTime::Now();
    // The two clocks are read one after the other, so a second may turn over in between; 2 s leave
    // room for that.
    EXPECT_LE(std::llabs(now - static_cast<int64>(time(nullptr))), 2);
    const cZKSystemTime t = ZKTime::GetSystemTime();
    EXPECT_GE(t.mYear, 2023);
}

TEST(TimeCalendar, IsNowBetweenIncludesBothEnds) {
    cZKFakeClock clock(1700000000);  // 2023-11-14 22:13:20
    const cZKSystemTime from = MakeTime(2023, 11, 14, 22, 13, 20);
    const cZKSystemTime to = MakeTime(2023, 11, 14, 22, 13, 30);
    EXPECT_TRUE(ZKTime::IsNowBetween(from, to));
    clock.AdvanceMs(10000);
    EXPECT_TRUE(ZKTime::IsNowBetween(from, to));
    // A single millisecond past the upper end is already outside, so the comparison must not be
    // made in whole seconds.
    clock.AdvanceMs(1);
    EXPECT_FALSE(ZKTime::IsNowBetween(from, to));
    clock.SetWallSeconds(1700000000 - 1);
    EXPECT_FALSE(ZKTime::IsNowBetween(from, to));
    EXPECT_FALSE(ZKTime::IsNowBetween(to, from));
}

TEST(TimeCalendar, ParseIsoUtcIgnoresTheLocalZone) {
    struct cCase {
        const char* text;
        int64 seconds;
    };
    // Missing time fields count as 0 and a fraction of a second is dropped. Unreadable, empty and
    // null texts give 0, the same value as the first second of 1970.
    const cCase cases[] = {
        {"1970-01-01T00:00:10Z", 10},
        {"2023-11-14T22:13:20Z", 1700000000},
        {"2023-11-14T22:13:20.250Z", 1700000000},
        {"2023-07-04T12:00:00Z", 1688472000},  // summer: no daylight-saving shift either
        {"2023-11-14", 1699920000},            // the time of day stays 0
        {"2023-11-14T22", 1699999200},
        {"1969-12-31T23:59:59Z", -1},
        {"garbage", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const char* zone : kZones) {
        cZoneGuard guard(zone);
        for (const cCase& c : cases)
            EXPECT_EQ(ZKTime::ParseIsoUtc(c.text), c.seconds) << (c.text ? c.text : "(null)") << " in " << zone;
    }
}

// ---------------------------------------------------------------------------------------------
// StrPTime

constexpr int kUntouched = -77;

// One parse with its expected outcome: rest is the part of the text left unread, and a field that
// holds kUntouched must not have been written. When rest is null the fields are not compared.
struct cStrPCase {
    const char* text;
    const char* format;
    const char* rest;  // null: the parse fails
    int year, mon, mday, hour, min, sec, wday, yday;
};

// Makes gtest print a failing row as its text and format instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const cStrPCase& c) {
    return os << '"' << c.text << "\" with \"" << c.format << '"';
}

class TimeStrPTime : public testing::TestWithParam<cStrPCase> {};

// No row expects -77 as a parsed value, so an untouched field cannot be taken for a result.
constexpr int U = kUntouched;

// tm_year counts from 1900 and tm_mon from 0. Two-digit years from 69 belong to the 1900s and
// lower ones to the 2000s, so "68" gives 168 and "69" gives 69. A century and a two-digit year
// combine in either order: 20 and 23 give 2023, stored as 123. A digit field stops at its full
// width, so "123" under %d reads 12 and leaves "3". On the 12-hour clock, 12 is stored as hour 0.
// Week numbers are checked for range but set no field.
const cStrPCase kStrPCases[] = {
    // Edge cases of the two-digit year and of unsupported conversions.
    {"12/31/99", "%D", "", 99, 11, 31, U, U, U, U, U},
    {"01/01/68", "%D", "", 168, 0, 1, U, U, U, U, U},
    {"01/01/69", "%D", "", 69, 0, 1, U, U, U, U, U},
    {"02/03/04", "%x", "", 104, 1, 3, U, U, U, U, U},
    {"AM", "%p", nullptr, U, U, U, U, U, U, U, U},
    {"10:00:00 AM", "%r", nullptr, U, U, U, U, U, U, U, U},
    {"2023-11-14", "%F", nullptr, U, U, U, U, U, U, U, U},
    {"+0000", "%z", nullptr, U, U, U, U, U, U, U, U},
    {"UTC", "%Z", nullptr, U, U, U, U, U, U, U, U},
    {"5", "%Q", nullptr, U, U, U, U, U, U, U, U},
    {"5", "%", nullptr, U, U, U, U, U, U, U, U},
    // ISO 8601 and RFC 1123 texts.
    {"2023-11-14T22:13:20Z", "%Y-%m-%dT%H:%M:%SZ", "", 123, 10, 14, 22, 13, 20, U, U},
    {"2023-11-14T22:13:20+05:00", "%Y-%m-%dT%T", "+05:00", 123, 10, 14, 22, 13, 20, U, U},
    {"Tue, 14 Nov 2023 22:13:20 +0000", "%a, %d %b %Y %T", " +0000", 123, 10, 14, 22, 13, 20, 2, U},
    {"Tuesday, 14-Nov-23 22:13:20 GMT", "%A, %d-%b-%y %T GMT", "", 123, 10, 14, 22, 13, 20, 2, U},
    {"12/31/99 23:59:58", "%c", "", 99, 11, 31, 23, 59, 58, U, U},
    // Names: full or abbreviated, any case; the full name wins.
    {"tuesday NOVEMBER 14", "%A %B %e", "", U, 10, 14, U, U, U, 2, U},
    {"June 5", "%B %d", "", U, 5, 5, U, U, U, U, U},
    {"Jun 5", "%h %d", "", U, 5, 5, U, U, U, U, U},
    {"Sept", "%b", "t", U, 8, U, U, U, U, U, U},
    {"Thurs", "%a", "rs", U, U, U, U, U, U, 4, U},
    {"Smarch", "%b", nullptr, U, U, U, U, U, U, U, U},
    {"Sa", "%a", nullptr, U, U, U, U, U, U, U, U},
    // Digit fields: bounded width and range.
    {"31", "%d", "", U, U, 31, U, U, U, U, U},
    {"32", "%d", nullptr, U, U, U, U, U, U, U, U},
    {"0", "%d", nullptr, U, U, U, U, U, U, U, U},
    {"123", "%d", "3", U, U, 12, U, U, U, U, U},
    {"  5", "%e", "", U, U, 5, U, U, U, U, U},
    {"-5", "%d", nullptr, U, U, U, U, U, U, U, U},
    {"24:00", "%H:%M", nullptr, U, U, U, U, U, U, U, U},
    {"23:60", "%R", nullptr, U, U, U, U, U, U, U, U},
    {" 7:05", "%k:%M", "", U, U, U, 7, 5, U, U, U},
    {"23:59:61", "%T", "", U, U, U, 23, 59, 61, U, U},
    {"23:59:62", "%X", nullptr, U, U, U, U, U, U, U, U},
    {"12:30", "%I:%M", "", U, U, U, 0, 30, U, U, U},
    {" 1:30", "%l:%M", "", U, U, U, 1, 30, U, U, U},
    {"13", "%I", nullptr, U, U, U, U, U, U, U, U},
    {"1", "%j", "", U, U, U, U, U, U, U, 0},
    {"366", "%j", "", U, U, U, U, U, U, U, 365},
    {"367", "%j", nullptr, U, U, U, U, U, U, U, U},
    {"12", "%m", "", U, 11, U, U, U, U, U, U},
    {"13", "%m", nullptr, U, U, U, U, U, U, U, U},
    {"6", "%w", "", U, U, U, U, U, U, 6, U},
    {"7", "%w", nullptr, U, U, U, U, U, U, U, U},
    {"53", "%U", "", U, U, U, U, U, U, U, U},
    {"54", "%W", nullptr, U, U, U, U, U, U, U, U},
    {"9999", "%Y", "", 8099, U, U, U, U, U, U, U},
    {"0", "%Y", "", -1900, U, U, U, U, U, U, U},
    {"10000", "%Y", "0", -900, U, U, U, U, U, U, U},
    // Century and two-digit year in either order.
    {"20 23", "%C %y", "", 123, U, U, U, U, U, U, U},
    {"23 20", "%y %C", "", 123, U, U, U, U, U, U, U},
    {"19", "%C", "", 0, U, U, U, U, U, U, U},
    {"05", "%y", "", 105, U, U, U, U, U, U, U},
    {"10", "%Ey", "", 110, U, U, U, U, U, U, U},
    {"07", "%Od", "", U, U, 7, U, U, U, U, U},
    // Literals, white space and %%.
    {"100%", "%Y%%", "", -1800, U, U, U, U, U, U, U},
    {"100x", "%Y%%", nullptr, U, U, U, U, U, U, U, U},
    {"a\t\n b", "a b", "", U, U, U, U, U, U, U, U},
    {"ab", "a b", "", U, U, U, U, U, U, U, U},
    {"a \t b", "a%n%tb", "", U, U, U, U, U, U, U, U},
    {"abc", "abd", nullptr, U, U, U, U, U, U, U, U},
    {"ab", "abc", nullptr, U, U, U, U, U, U, U, U},
    {"", "", "", U, U, U, U, U, U, U, U},
    {"", "%d", nullptr, U, U, U, U, U, U, U, U},
};

TEST_P(TimeStrPTime, ParsesUnderEveryZone) {
    const cStrPCase& c = GetParam();
    for (const char* zone : kZones) {
        // The parser only fills fields, so every row must come out the same under each zone.
        cZoneGuard guard(zone);
        tm t;
        // Marks each compared field, so that writing to one the format does not name becomes
        // visible.
        t.tm_year = t.tm_mon = t.tm_mday = t.tm_hour = t.tm_min = t.tm_sec = t.tm_wday = t.tm_yday = kUntouched;
        const char* end = ZKTime::StrPTime(c.text, c.format, &t);
        // On failure only the null result counts, as fields read before the failing place may
        // already be stored.
        if (c.rest == nullptr) {
            EXPECT_EQ(end, nullptr) << zone;
            continue;
        }
        ASSERT_NE(end, nullptr) << zone;
        EXPECT_STREQ(end, c.rest) << zone;
        // Equal text is not enough: the result must point into c.text itself, just behind the part
        // that was read.
        EXPECT_EQ(end, c.text + std::strlen(c.text) - std::strlen(c.rest));
        EXPECT_EQ(t.tm_year, c.year);
        EXPECT_EQ(t.tm_mon, c.mon);
        EXPECT_EQ(t.tm_mday, c.mday);
        EXPECT_EQ(t.tm_hour, c.hour);
        EXPECT_EQ(t.tm_min, c.min);
        EXPECT_EQ(t.tm_sec, c.sec);
        EXPECT_EQ(t.tm_wday, c.wday);
        EXPECT_EQ(t.tm_yday, c.yday);
    }
}

// Each row becomes a test of its own, so one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, TimeStrPTime, testing::ValuesIn(kStrPCases));

TEST(TimeStrPTimeArgs, NullArgumentsFail) {
    tm t{};
    EXPECT_EQ(ZKTime::StrPTime(nullptr, "%d", &t), nullptr);
    EXPECT_EQ(ZKTime::StrPTime("1", nullptr, &t), nullptr);
    EXPECT_EQ(ZKTime::StrPTime("1", "%d", nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// ZKRandom

TEST(TimeRandom, DebugSeedRepeatsTheSequenceAndSaysSo) {
    testing::internal::CaptureStderr();
    // false asks for the fixed seed, which announces itself on stderr because the sequence then
    // repeats.
    ZKRandom::Seed(false);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("DEBUG SEED ASSIGNED"), std::string::npos) << said;
    EXPECT_TRUE(ZKRandom::IsSeeded());
    std::vector<uint32> first;
    for (int i = 0; i < 20; ++i) first.push_back(ZKRandom::Next(0xFFFFFFFFu));

    testing::internal::CaptureStderr();
    ZKRandom::Seed(false);
    // The text is dropped here; the second capture only keeps the message out of the test output.
    testing::internal::GetCapturedStderr();
    std::vector<uint32> second;
    for (int i = 0; i < 20; ++i) second.push_back(ZKRandom::Next(0xFFFFFFFFu));
    EXPECT_EQ(first, second);
    // A generator stuck on one value would also repeat its sequence, so more than 15 of the 20
    // draws must differ.
    EXPECT_GT(std::set<uint32>(first.begin(), first.end()).size(), 15u);
}

TEST(TimeRandom, FreshSeedsDiffer) {
    std::set<std::vector<uint32>> sequences;
    for (int run = 0; run < 3; ++run) {
        ZKRandom::Seed(true);
        std::vector<uint32> seq;
        // Four draws in a row are compared, since single draws of two runs could more easily agree
        // by chance.
        for (int i = 0; i < 4; ++i) seq.push_back(ZKRandom::Next(0xFFFFFFFFu));
        sequences.insert(seq);
    }
    EXPECT_EQ(sequences.size(), 3u);
}

TEST(TimeRandom, NextUsesAllThirtyTwoBits) {
    ZKRandom::Seed(true);
    uint32 ored = 0;
    for (int i = 0; i < 200; ++i) {
        const uint32 r = ZKRandom::Next(0xFFFFFFFFu);
        EXPECT_LT(r, 0xFFFFFFFFu);
        // Collects every bit that was ever set. A generator that yields only 15 or 31 bits would
        // leave high bits at 0 after any number of draws.
        ored |= r;
    }
    EXPECT_EQ(ored, 0xFFFFFFFFu);
    for (int i = 0; i < 200; ++i) EXPECT_LT(ZKRandom::Next(7), 7u);
}

TEST(TimeRandom, NextOfZeroIsACallerError) {
    cZKAssertCapture capture;
    // No value lies below 0, so the call raises one assertion and still returns 0.
    EXPECT_EQ(ZKRandom::Next(0), 0u);
    EXPECT_EQ(capture.Count(), 1u);
}

TEST(TimeRandom, RangeBounds) {
    struct cCase {
        uint32 lo, hi;
        uint32 min, max;  // every value from min to max occurs, none outside
    };
    // Bounds that are equal or one apart yield two values: {5, 5} gives 5 or 6. Wider ranges leave
    // out the upper bound, so {1, 10} gives 1 to 9, and the reversed {10, 1} gives the same.
    const cCase cases[] = {
        {5, 5, 5, 6}, {5, 6, 5, 6}, {10, 1, 1, 9}, {1, 10, 1, 9}, {0, 3, 0, 2}, {1, 255, 1, 254},
    };
    // The fixed seed makes the outcome the same on every run. With 5000 draws over at most 254
    // values, each value is expected about 20 times.
    ZKRandom::Seed(false);
    for (const cCase& c : cases) {
        std::set<uint32> seen;
        for (int i = 0; i < 5000; ++i) {
            const uint32 r = ZKRandom::Range(c.lo, c.hi);
            ASSERT_GE(r, c.min) << c.lo << ".." << c.hi;
            ASSERT_LE(r, c.max) << c.lo << ".." << c.hi;
            seen.insert(r);
        }
        // The draws stayed inside the limits above, so a full count of distinct values means that
        // none is missing.
        EXPECT_EQ(seen.size(), c.max - c.min + 1) << c.lo << ".." << c.hi;
    }
    // The top of the range does not wrap to 0.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ZKRandom::Range(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu);
    // One below the top, both possible values still fit into 32 bits.
    for (int i = 0; i < 50; ++i) EXPECT_GE(ZKRandom::Range(0xFFFFFFFEu, 0xFFFFFFFFu), 0xFFFFFFFEu);
}

TEST(TimeRandom, OffsetRand) {
    std::set<uint32> seen;
    for (int i = 0; i < 500; ++i) seen.insert(ZKRandom::OffsetRand(10, 3));
    // The second argument is a number of values, not an upper bound: 10 plus 0, 1 or 2.
    EXPECT_EQ(seen, (std::set<uint32>{10, 11, 12}));
    cZKAssertCapture capture;
    // With a count of 0 or less there is nothing to draw from, so the base comes back and each
    // call raises an assertion.
    EXPECT_EQ(ZKRandom::OffsetRand(10, 0), 10u);
    EXPECT_EQ(ZKRandom::OffsetRand(10, -4), 10u);
    EXPECT_EQ(capture.Count(), 2u);
}

TEST(TimeRandom, FloatStepsAndPrecisionClamp) {
    ZKRandom::Seed(false);
    std::set<int> hundredths;
    for (int i = 0; i < 5000; ++i) {
        // Precision 100 means steps of 0.01 from 0.00 to 0.99, with the upper bound left out.
        // Steps of 0.001 would fail the check for whole hundredths below.
        const float f = ZKRandom::Float(0, 1, 1000);  // precision clamped to 100
        ASSERT_GE(f, 0.0f);
        // The small extra allows for 0.99 having no exact float form.
        ASSERT_LE(f, 0.99f + 1e-6f);
        const float scaled = f * 100.0f;
        ASSERT_NEAR(scaled, std::round(scaled), 1e-3) << f;
        hundredths.insert(static_cast<int>(std::lround(scaled)));
    }
    EXPECT_EQ(hundredths.size(), 100u);

    // Precision 0 counts as 1: whole numbers from min below max.
    std::set<float> whole;
    for (int i = 0; i < 500; ++i) whole.insert(ZKRandom::Float(2, 5, 0));
    EXPECT_EQ(whole, (std::set<float>{2, 3, 4}));
    // Only the low 16 bits of the precision count: 0x10005 is 5.
    for (int i = 0; i < 200; ++i) {
        // Steps of 1/5 make f * 5 a whole number. Taken in full, 0x10005 would be above the limit
        // of 100 and give hundredths instead.
        const float f = ZKRandom::Float(0, 1, 0x10005);
        EXPECT_NEAR(f * 5, std::round(f * 5), 1e-4);
    }
}

TEST(TimeRandom, FloatWithoutSpanGivesMin) {
    EXPECT_EQ(ZKRandom::Float(1.5f, 1.5f, 10), 1.5f);
    EXPECT_EQ(ZKRandom::Float(2.0f, 1.0f, 10), 2.0f);  // reversed bounds
    // At precision 10 a step is 0.1, and the span here is only 0.05.
    EXPECT_EQ(ZKRandom::Float(1.0f, 1.05f, 10), 1.0f);  // less than one step
    // Each ordered comparison with NaN is false, so a check such as max <= min does not catch it;
    // the result must still be the lower bound.
    EXPECT_EQ(ZKRandom::Float(0.0f, NAN, 10), 0.0f);
}

TEST(TimeRandom, SecureBytesDifferEveryCall) {
    uint8 a[32], b[32];
    // Both buffers start out equal, so a call that reports success without filling them makes the
    // comparison below fail.
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_TRUE(ZKRandom::SecureBytes(a, sizeof a));
    ASSERT_TRUE(ZKRandom::SecureBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // A request for no bytes succeeds and needs no buffer.
    EXPECT_TRUE(ZKRandom::SecureBytes(nullptr, 0));
    // A large request is filled completely (getrandom may answer in parts).
    std::vector<uint8> big(1 << 20, 0);
    ASSERT_TRUE(ZKRandom::SecureBytes(big.data(), big.size()));
    size_t zeros = 0;
    for (uint8 v : big) zeros += v == 0;
    // Of 1048576 bytes about 4096 should be zero by chance, and the limit is 8192. A tail left
    // unfilled for much more than 4 KB goes over it.
    EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
}

TEST(TimeRandom, SmallSecureDrawsNeverRepeatAcrossRefillsThreadsOrAFork) {
    // Many more 16-byte draws than one refill of the pool holds: none comes twice.
    std::set<std::string> seen;
    const auto draw = [] {
        std::string bytes(16, '\0');
        EXPECT_TRUE(ZKRandom::SecureBytes(bytes.data(), bytes.size()));
        return bytes;
    };
    // insert reports false in second when the value is already there, so each draw is compared
    // with all earlier ones.
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(draw()).second) << "draw " << i;
    std::string other;
    // The join must come before other is read, as the thread writes it by reference.
    std::thread([&] { other = draw(); }).join();
    EXPECT_TRUE(seen.insert(other).second) << "another thread's draw";
    // A forked child and its parent draw different bytes from the same point of the pool.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // fork copies the whole memory, the pool included, so parent and child would hand out the same
    // bytes if nothing noticed the new process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string bytes = draw();
        // _exit ends the child at once, so it neither runs the exit handlers it shares with the
        // parent nor goes on with the remaining tests.
        _exit(write(pipeEnds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    // The parent must close its own write end. Otherwise the read below would block for good if
    // the child ended without writing.
    close(pipeEnds[1]);
    std::string fromChild(16, '\0');
    // 16 bytes are far below the size up to which a pipe write is atomic, so they arrive in one
    // piece.
    ASSERT_EQ(read(pipeEnds[0], fromChild.data(), fromChild.size()), 16);
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The parent's first draw after the fork goes in before the child's, so the next line compares
    // the two draws that started from the same point.
    EXPECT_TRUE(seen.insert(draw()).second);
    EXPECT_TRUE(seen.insert(fromChild).second) << "the child handed out bytes of its parent's pool";
}

TEST(TimeRandom, SecureBelowCoversTheWholeRange) {
    EXPECT_EQ(ZKRandom::SecureBelow(0), 0u);
    EXPECT_EQ(ZKRandom::SecureBelow(1), 0u);
    std::set<uint32> seen;
    // 3000 draws over 32 values give about 94 each, so a missing value points to a gap and not to
    // chance.
    for (int i = 0; i < 3000; ++i) {
        const uint32 r = ZKRandom::SecureBelow(32);
        ASSERT_LT(r, 32u);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 32u);
    // The bound is above 2^31, where signed 32-bit arithmetic would go wrong.
    for (int i = 0; i < 100; ++i) EXPECT_LT(ZKRandom::SecureBelow(3000000000u), 3000000000u);
}

// ---------------------------------------------------------------------------------------------
// Texts in UTC and in New York (EST -5, EDT -4)

struct cZoneText {
    const char* utc;
    const char* newYork;
};

// Any zone other than UTC is taken for New York, so this fits only the two entries of kZones.
const char* ForZone(const cZoneText& t, const char* zone) { return std::strcmp(zone, "UTC") == 0 ? t.utc : t.newYork; }

TEST(TimeText, FormatLocalFollowsTheZoneAndDaylightSaving) {
    struct cCase {
        int64 seconds;
        cZoneText text;
    };
    // The last two rows are one second apart, yet the New York text moves on by an hour and a
    // second, because daylight saving begins there.
    const cCase cases[] = {
        {1700000000, {"2023-11-14 22:13:20", "2023-11-14 17:13:20"}},
        {1688472000, {"2023-07-04 12:00:00", "2023-07-04 08:00:00"}},
        {0, {"1970-01-01 00:00:00", "1969-12-31 19:00:00"}},
        {1678604399, {"2023-03-12 06:59:59", "2023-03-12 01:59:59"}},  // the last second of EST
        {1678604400, {"2023-03-12 07:00:00", "2023-03-12 03:00:00"}},  // the first of EDT
    };
    for (const char* zone : kZones) {
        cZoneGuard guard(zone);
        for (const cCase& c : cases)
            EXPECT_STREQ(ZKTime::FormatLocal(c.seconds).GetString(), ForZone(c.text, zone)) << c.seconds << " " << zone;
    }
}

TEST(TimeText, IsoUtcToLocalString) {
    struct cCase {
        const char* iso;
        cZoneText text;
    };
    // The second row goes back over the turn of the year: 03:04:05 less five hours is 22:04:05 on
    // the last day of 2022.
    const cCase cases[] = {
        {"2023-07-04T12:00:00Z", {"2023-07-04 12:00:00", "2023-07-04 08:00:00"}},
        {"2023-01-01T03:04:05Z", {"2023-01-01 03:04:05", "2022-12-31 22:04:05"}},
    };
    for (const char* zone : kZones) {
        cZoneGuard guard(zone);
        for (const cCase& c : cases)
            EXPECT_STREQ(ZKTime::IsoUtcToLocalString(cZKString(c.iso)).GetString(), ForZone(c.text, zone))
                << c.iso << " " << zone;
    }
}

TEST(TimeText, FormatRfc1123CarriesTheLocalOffset) {
    struct cCase {
        const char* zone;
        int64 seconds;
        const char* text;
    };
    // The last two zones have offsets that are not whole hours. For -0330 the sign belongs to
    // hours and minutes together: -12600 s are 3 h 30 min behind UTC.
    const cCase cases[] = {
        {"UTC", 1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
        {"America/New_York", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
        {"America/New_York", 1688472000, "Tue, 04 Jul 2023 08:00:00 -0400"},
        {"America/New_York", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
        {"Asia/Kolkata", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
        {"America/St_Johns", 1700000000, "Tue, 14 Nov 2023 18:43:20 -0330"},
    };
    for (const cCase& c : cases) {
        cZoneGuard guard(c.zone);
        const cZKString text = ZKTime::FormatRfc1123(c.seconds);
        EXPECT_STREQ(text.GetString(), c.text) << c.zone;
        // The text reads back through the parser to the same local fields.
        tm parsed{};
        // The format ends before the offset, which stays in rest. The parsed fields are therefore
        // local time and can be compared with localtime_r.
        const char* rest = ZKTime::StrPTime(text.GetString(), "%a, %d %b %Y %T", &parsed);
        ASSERT_NE(rest, nullptr) << c.text;
        tm local{};
        const time_t t = static_cast<time_t>(c.seconds);
        localtime_r(&t, &local);
        EXPECT_EQ(parsed.tm_year, local.tm_year);
        EXPECT_EQ(parsed.tm_mon, local.tm_mon);
        EXPECT_EQ(parsed.tm_mday, local.tm_mday);
        EXPECT_EQ(parsed.tm_hour, local.tm_hour);
        EXPECT_EQ(parsed.tm_wday, local.tm_wday);
    }
}

TEST(TimeText, FormatDurationSince) {
    struct cCase {
        int64 ago;
        const char* text;
    };
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit. Hours are printed without padding, minutes
    // and seconds with two digits, and days are not turned into months or years.
    const cCase cases[] = {
        {90061, "1 days, 1:01:01"},
        {0, "0 days, 0:00:00"},
        {59, "0 days, 0:00:59"},
        {86399, "0 days, 23:59:59"},
        {86400, "1 days, 0:00:00"},
        {400 * 86400 + 11 * 3600 + 5, "400 days, 11:00:05"},
        {-100, "0 days, 0:00:00"},  // a start in the future
    };
    // The fake clock stands still, so the time used to build the argument and the time read inside
    // the call are the same.
    cZKFakeClock clock(1700000000);
    for (const cCase& c : cases)
        EXPECT_STREQ(ZKTime::FormatDurationSince(ZKTime::Now() - c.ago).GetString(), c.text) << c.ago;
}

TEST(TimeText, ParseDateTimeAndTimeOfDay) {
    struct cCase {
        bool timeOfDay;
        const char* text;
        int y, mo, d, h, mi, s;
    };
    // The time must follow the date after a space; behind a 'T' it is ignored and stays 0. A time
    // of day needs its brackets, but its seconds may be missing. Text that cannot be read leaves
    // the fields at 0.
    const cCase cases[] = {
        {false, "2023-11-14 22:13:20", 2023, 11, 14, 22, 13, 20},
        {false, "2023-11-14", 2023, 11, 14, 0, 0, 0},
        {false, "2023-11-14T22:13:20", 2023, 11, 14, 0, 0, 0},
        {false, "junk", 0, 0, 0, 0, 0, 0},
        {false, "", 0, 0, 0, 0, 0, 0},
        {true, "[12:34:56]", 0, 0, 0, 12, 34, 56},
        {true, "[07:08]", 0, 0, 0, 7, 8, 0},
        {true, "12:34:56", 0, 0, 0, 0, 0, 0},
    };
    for (const cCase& c : cases) {
        const cZKSystemTime t =
            c.timeOfDay ? ZKTime::ParseTimeOfDay(cZKString(c.text)) : ZKTime::ParseDateTime(cZKString(c.text));
        EXPECT_EQ(t.mYear, c.y) << c.text;
        EXPECT_EQ(t.mMonth, c.mo) << c.text;
        EXPECT_EQ(t.mDay, c.d) << c.text;
        EXPECT_EQ(t.mHour, c.h) << c.text;
        EXPECT_EQ(t.mMinute, c.mi) << c.text;
        EXPECT_EQ(t.mSecond, c.s) << c.text;
        // The weekday is not worked out from the date: 2023-11-14 was a Tuesday, and the field is
        // still 0.
        EXPECT_EQ(t.mDayOfWeek, 0) << c.text;
        EXPECT_EQ(t.mMilliseconds, 0) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// cDateTime

TEST(TimeDateTime, DefaultIsAllZero) {
    cDateTime dt;
    EXPECT_EQ(dt.GetSystemTime().mYear, 0);
    EXPECT_STREQ(dt.GetText().GetString(), "");
    // The fields are printed as they are stored, without a check that such a date exists.
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "00-00-00 00:00:00");
    EXPECT_EQ(dt.GetUnixTime(), 0);  // an invalid time counts as the earliest
}

TEST(TimeDateTime, SecondsAndSubtraction) {
    cDateTime dt(86400);
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "1970-01-02 00:00:00");
    // 86400 - 3600 = 82800, which moves the time back over midnight into the previous day.
    dt.SubtractSeconds(3600);
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "1970-01-01 23:00:00");
    EXPECT_EQ(dt.GetUnixTime(), 82800);
    dt.AddSeconds(1700000000 - 82800);
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "2023-11-14 22:13:20");
    // Moving the time also sets the weekday anew; 2 is Tuesday.
    EXPECT_EQ(dt.GetSystemTime().mDayOfWeek, 2);
    dt.SetUnixTime(0);
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "1970-01-01 00:00:00");
    // Before 1970 the fields are right, but the seconds never go below 0.
    dt.SubtractSeconds(1);
    EXPECT_STREQ(dt.FormatDateTime().GetString(), "1969-12-31 23:59:59");
    EXPECT_EQ(dt.GetUnixTime(), 0);
}

TEST(TimeDateTime, ExtremeMovesDoNotOverflow) {
    cDateTime dt(1700000000);
    // The sum does not fit into 64 bits. Wrapped around, it would turn into a time far in the
    // past.
    dt.AddSeconds(INT64_MAX);
    EXPECT_EQ(dt.GetSystemTime().mYear, 0);  // beyond the calendar: all zero
    cDateTime back(1700000000);
    // INT64_MIN has no positive counterpart, so the subtraction cannot be done by negating the
    // argument and adding it.
    back.SubtractSeconds(INT64_MIN);
    EXPECT_EQ(back.GetSystemTime().mYear, 0);
    cDateTime early(1700000000);
    // This difference does fit into 64 bits but lies far before 1601, where the calendar begins.
    early.SubtractSeconds(INT64_MAX);
    EXPECT_EQ(early.GetSystemTime().mYear, 0);
}

TEST(TimeDateTime, FixedFormats) {
    // Day, hour, minute, second and millisecond are too short for their places, so missing padding
    // shows in the texts.
    cDateTime dt(MakeTime(2023, 11, 4, 2, 3, 5, 7));
    struct cCase {
        // A pointer to a member function lets one loop run all the formats on the same object.
        cZKString (cDateTime::*format)();
        const char* text;
    };
    const cCase cases[] = {
        {&cDateTime::FormatMinuteSecond, "03:05"},
        {&cDateTime::FormatTime, "02:03:05"},
        {&cDateTime::FormatDate, "2023-11-04"},
        {&cDateTime::FormatDateTime, "2023-11-04 02:03:05"},
        {&cDateTime::FormatTimestamp, "2023.11.04-02:03:05.007"},
    };
    for (const cCase& c : cases) {
        const cZKString text = (dt.*c.format)();
        EXPECT_STREQ(text.GetString(), c.text);
        EXPECT_STREQ(dt.GetText().GetString(), c.text);  // printed into the object's buffer
    }
    // Years keep all their digits, short ones are padded to two.
    EXPECT_STREQ(cDateTime(MakeTime(5, 1, 2)).FormatDate().GetString(), "05-01-02");
    EXPECT_STREQ(cDateTime(MakeTime(12345, 1, 2)).FormatDate().GetString(), "12345-01-02");
}

TEST(TimeDateTime, FormatLocalDateIsTheCRuntimeDateText) {
    struct cCase {
        int64 seconds;
        cZoneText text;
    };
    // A day below 10 is padded with a space, not a zero, and the text ends with a line feed, as
    // ctime_r writes it.
    const cCase cases[] = {
        {1700000000, {"Tue Nov 14 22:13:20 2023\n", "Tue Nov 14 17:13:20 2023\n"}},
        {1699000000, {"Fri Nov  3 08:26:40 2023\n", "Fri Nov  3 04:26:40 2023\n"}},
    };
    for (const char* zone : kZones) {
        cZoneGuard guard(zone);
        for (const cCase& c : cases) {
            cDateTime dt(c.seconds);
            EXPECT_STREQ(dt.FormatLocalDate().GetString(), ForZone(c.text, zone)) << zone;
            char expected[64];
            const time_t t = static_cast<time_t>(c.seconds);
            // The platform's own function runs under the same zone as a second source for the
            // expected text. For such years it needs 26 bytes.
            ASSERT_NE(ctime_r(&t, expected), nullptr);
            EXPECT_STREQ(dt.GetText().GetString(), expected) << zone;
        }
    }
}

TEST(TimeDateTime, UnixTimeDropsMilliseconds) {
    cDateTime dt(MakeTime(2023, 11, 14, 22, 13, 20, 999));
    // The 999 ms are cut off and do not round the time up to 1700000001.
    EXPECT_EQ(dt.GetUnixTime(), 1700000000);
    EXPECT_EQ(cDateTime(MakeTime(2023, 2, 29)).GetUnixTime(), 0);
}

TEST(TimeDateTime, CopyAssignmentTakesTheText) {
    cDateTime a(1700000000);
    a.FormatTime();
    cDateTime b;
    b = a;
    EXPECT_STREQ(b.GetText().GetString(), "22:13:20");
    EXPECT_EQ(b.GetSystemTime(), a.GetSystemTime());
    // Formats into the buffer of b. The text of a must stay as it was, so an assignment must not
    // leave the two sharing one buffer.
    b.FormatDate();
    EXPECT_STREQ(a.GetText().GetString(), "22:13:20");
}

// The fields expected after a parse, in UTC; all zero means that the text was refused.
struct cIsoCase {
    const char* text;
    int y, mo, d, h, mi, s;
};

TEST(TimeDateTime, ParseIso8601) {
    // The offset is subtracted to reach UTC: 17:13:20-05:00 is 22:13:20, and so is 23:43:20+01:30.
    // This can carry into other days, months and years: 23:00 at -02:00 on 31 December becomes
    // 01:00 on 1 January 2024.
    const cIsoCase cases[] = {
        {"2023-11-14T22:13:20Z", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14T22:13:20.123456Z", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14Z", 2023, 11, 14, 0, 0, 0},
        {"2023-11-14T17:13:20-05:00", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14T17:13:20.5-0500", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14T17:13:20-05", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14T23:43:20+01:30", 2023, 11, 14, 22, 13, 20},
        {"2023-12-31T23:00:00-02:00", 2024, 1, 1, 1, 0, 0},
        {"2024-03-01T00:30:00+01:00", 2024, 2, 29, 23, 30, 0},
        {"2023-11-14T22:13:20+00:00", 2023, 11, 14, 22, 13, 20},
        {"2023-11-14T22:13:20", 0, 0, 0, 0, 0, 0},           // no zone at all
        {"2023-11-14T22:13:20+5", 0, 0, 0, 0, 0, 0},         // one-digit offset
        {"2023-11-14T22:13:20+05:00 x", 0, 0, 0, 0, 0, 0},   // trailing text
        {"2023-02-30T00:00:00+00:00", 0, 0, 0, 0, 0, 0},     // no such day
        {"1601-01-01T00:00:00+01:00", 0, 0, 0, 0, 0, 0},     // before the calendar begins
        {"garbage", 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const char* zone : kZones) {
        cZoneGuard guard(zone);
        for (const cIsoCase& c : cases) {
            // Begins with a valid time, so that a refused text must be seen to clear the date and
            // time fields; from an empty object the zeros would prove nothing.
            cDateTime dt(MakeTime(1999, 9, 9, 9, 9, 9, 999));
            cZKSystemTime before = dt.GetSystemTime();
            // None of the expected dates is a Saturday, so a weekday worked out by the parser
            // would differ from 6.
            before.mDayOfWeek = 6;
            dt = cDateTime(before);
            dt.ParseIso8601(cZKString(c.text));
            const cZKSystemTime& t = dt.GetSystemTime();
            EXPECT_EQ(t.mYear, c.y) << c.text << " " << zone;
            EXPECT_EQ(t.mMonth, c.mo) << c.text;
            EXPECT_EQ(t.mDay, c.d) << c.text;
            EXPECT_EQ(t.mHour, c.h) << c.text;
            EXPECT_EQ(t.mMinute, c.mi) << c.text;
            EXPECT_EQ(t.mSecond, c.s) << c.text;
            EXPECT_EQ(t.mDayOfWeek, 6) << c.text;  // not touched
            // The old milliseconds stay even when the text carries a fraction such as .123456.
            EXPECT_EQ(t.mMilliseconds, 999) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Secure texts

TEST(TimeRandom, SecureHex) {
    const cZKString a = ZKRandom::SecureHex(16);
    const cZKString b = ZKRandom::SecureHex(16);
    // Each of the 16 bytes is written as two digits.
    ASSERT_EQ(a.Length(), 32u);
    for (size_t i = 0; i < a.Length(); ++i) EXPECT_NE(std::strchr("0123456789abcdef", a.At(i)), nullptr) << a.GetString();
    EXPECT_FALSE(a == b);
    EXPECT_EQ(ZKRandom::SecureHex(0).Length(), 0u);
}

TEST(TimeRandom, SecureStringDrawsEvenlyFromTheAlphabet) {
    const char* const kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 letters
    // 32000 draws over 32 characters should give about 1000 of each. The limits 800 and 1200 lie
    // more than six standard deviations away, so chance alone will hardly reach them.
    const cZKString code = ZKRandom::SecureString(32000, kAlphabet);
    ASSERT_EQ(code.Length(), 32000u);
    int counts[256] = {};
    for (size_t i = 0; i < code.Length(); ++i) ++counts[static_cast<uint8>(code.At(i))];
    for (const char* p = kAlphabet; *p; ++p) {
        EXPECT_GT(counts[static_cast<uint8>(*p)], 800) << *p;
        EXPECT_LT(counts[static_cast<uint8>(*p)], 1200) << *p;
        // Clearing the counts of the allowed characters lets the next loop find any character that
        // should not be there.
        counts[static_cast<uint8>(*p)] = 0;
    }
    for (int c : counts) EXPECT_EQ(c, 0);  // nothing outside the alphabet
    // A 3-letter alphabet does not divide 256: the top byte values must not favour 'a'.
    const cZKString three = ZKRandom::SecureString(30000, "abc");
    int a = 0;
    for (size_t i = 0; i < three.Length(); ++i) a += three.At(i) == 'a';
    // A third of 30000 is 10000. As 256 is 3 * 85 + 1, taking each byte modulo 3 would give 'a' 86
    // byte values against 85 for each of the others.
    EXPECT_GT(a, 9400);
    EXPECT_LT(a, 10600);
    EXPECT_STREQ(ZKRandom::SecureString(4, "x").GetString(), "xxxx");
    // Without any character to choose from, the result is an empty string whatever length was
    // asked for.
    EXPECT_EQ(ZKRandom::SecureString(4, "").Length(), 0u);
    EXPECT_EQ(ZKRandom::SecureString(4, nullptr).Length(), 0u);
    EXPECT_FALSE(ZKRandom::SecureString(12, kAlphabet) == ZKRandom::SecureString(12, kAlphabet));
}

}  // namespace
