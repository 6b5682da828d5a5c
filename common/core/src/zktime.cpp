// Clocks, stopwatches, the tick decision, calendar conversions and random numbers.
#include "zktime.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "zkassert.h"
#include "zkclock_slot.h"
#include "zkplatform_thread.h"

// ---------------------------------------------------------------------------------------------
// Clock seam

namespace {

// Holds the replaceable clock. When none is installed, Read returns false and the callers below
// use the platform's clocks.
cZKClockSlot gClock;

constexpr uint64 kNsPerSecond = 1000000000ull;

}  // namespace

cIZKClock* cZKClockSlot::Install(cIZKClock* clock) {
    // The exchange must come before the wait: new calls then go to `clock`, and the count can
    // drain. After the return no counted call is inside `previous`, so the caller may dispose of
    // it.
    cIZKClock* previous = mClock.exchange(clock, std::memory_order_seq_cst);
    // A call counted before the exchange may still be inside `previous`; one counted after it
    // reads `clock`. Calls are short (a clock's read), so waiting them out is brief.
    while (mReaders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    return previous;
}

cIZKClock* ZKTime::SetClock(cIZKClock* clock) { return gClock.Install(clock); }

ZK_FRAME_PATH uint64 ZKTime::TicksNow() {
    uint64 ticks = 0;
    if (gClock.Read([&ticks](cIZKClock* clock) { ticks = clock->TicksNow(); })) return ticks;
    return ZKPlatform::MonotonicNs();
}

int64 ZKTime::WallNowNs() {
    int64 ns = 0;
    if (gClock.Read([&ns](cIZKClock* clock) { ns = clock->WallNowNs(); })) return ns;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds since 1970, negative for a wall clock set earlier, which is why the second
    // conversions below use FloorDiv.
    return static_cast<int64>(ts.tv_sec) * static_cast<int64>(kNsPerSecond) + ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// cTimer

namespace {

// Ticks per unit for a counter of the given rate; never 0, so no unit divides by zero.
uint64 TicksPerUnit(uint64 perSecond, int unit) {
    // Integer division that may reach 0 for a unit finer than the counter: 10,000,000 per second
    // gives 0 for nanoseconds, raised to 1 at the end. An unknown unit counts as milliseconds, so
    // 1,000,000,000 per second gives 1,000,000.
    uint64 r;
    switch (unit) {
        case kTimeSeconds:
        case kTimeSecond: r = perSecond; break;
        case kTimeNanoseconds: r = perSecond / 1000000000ull; break;
        case kTimeMicroseconds: r = perSecond / 1000000ull; break;
        case kTimeHundredths: r = perSecond / 100; break;
        case kTimeTenths: r = perSecond / 10; break;
        case kTimeMinutes: r = perSecond * 60; break;
        case kTimeHours: r = perSecond * 3600; break;
        default: r = perSecond / 1000; break;
    }
    return r == 0 ? 1 : r;
}

int64 CounterNow() { return static_cast<int64>(ZKTime::TicksNow()); }

}  // namespace

cTimer::cTimer() : cTimer(kTimeMilliseconds) {}

// The divisor for the timer's own unit is kept, so ElapsedTo works one out only when asked for
// another unit.
cTimer::cTimer(int unit) : mUnit(unit), mTicksPerUnit(GetTicksPerUnit(unit)) {}

uint64 cTimer::GetTicksPerSecond() { return kNsPerSecond; }

uint64 cTimer::GetTicksPerUnit(int unit) { return TicksPerUnit(GetTicksPerSecond(), unit); }

void cTimer::Start() {
    // One reading serves both fields, so a fresh timer shows exactly 0 elapsed.
    const int64 now = CounterNow();
    mStart.store(now, std::memory_order_relaxed);
    mCurrent.store(now, std::memory_order_relaxed);
    mRunning.store(true, std::memory_order_relaxed);
}

void cTimer::Stop() {
    mRunning.store(false, std::memory_order_relaxed);
    // The last reading is kept, and later queries answer from it until the next Start.
    mCurrent.store(CounterNow(), std::memory_order_relaxed);
}

uint64 cTimer::GetElapsed(int unit) {
    if (mRunning.load(std::memory_order_relaxed)) return GetElapsedAt(static_cast<uint64>(CounterNow()), unit);
    return ElapsedTo(mCurrent.load(std::memory_order_relaxed), unit);
}

// Takes a counter value the caller has already read, so several timers can share one reading. A
// stopped timer ignores it and answers from the reading Stop saved.
ZK_FRAME_PATH uint64 cTimer::GetElapsedAt(uint64 counter, int unit) {
    if (!mRunning.load(std::memory_order_relaxed)) return ElapsedTo(mCurrent.load(std::memory_order_relaxed), unit);
    const int64 current = static_cast<int64>(counter);
    mCurrent.store(current, std::memory_order_relaxed);
    return ElapsedTo(current, unit);
}

ZK_FRAME_PATH uint64 cTimer::ElapsedTo(int64 current, int unit) const {
    const int64 start = mStart.load(std::memory_order_relaxed);
    // A counter read before Start on another thread must not wrap to a huge elapsed time.
    if (current <= start) return 0;
    const uint64 ticks = static_cast<uint64>(current - start);
    // The counter counts nanoseconds: that unit needs no division (the frame loop's own).
    if (unit == kTimeNanoseconds) return ticks;
    const uint64 perUnit = unit == mUnit ? mTicksPerUnit : GetTicksPerUnit(unit);
    // Rounds down: 2,500,000 ticks are 2 milliseconds.
    return ticks / perUnit;
}

// ---------------------------------------------------------------------------------------------
// cTickTimer

cTickTimer::cTickTimer() : cTickTimer(60) {}

cTickTimer::cTickTimer(uint64 rate) { SetTickRate(rate); }

void cTickTimer::SetTickRate(uint64 rate) {
    // The elapsed time starts again from 0, so the frame counters and mLastSecond, which are
    // measured against it, are cleared as well.
    mTimer.Start();
    mLastElapsed = mTimer.GetElapsed();
    mFrames = 0;
    mFramesPerSecond = 0;
    mMeasuredTickRate = 0;
    mLastSecond = 0;
    mTickRate = rate;
    // The period is in whole milliseconds, rounded down: 60 gives 16 and 30 gives 33. A rate above
    // 1000 gives 0, which makes a tick due on every check, as kTickEveryFrame does.
    if (rate == 0)
        mPeriod = kNoTickPeriod;
    else if (rate == kTickEveryFrame)
        mPeriod = 0;
    else
        mPeriod = 1000 / rate;
}

void cTickTimer::CountFrame() { CountFrameAt(mTimer.GetElapsed()); }

ZK_FRAME_PATH void cTickTimer::CountFrameAt(uint64 e) {
    ++mFrames;
    mLastElapsed = e;
    // The count is published by the first frame in a new second: after 999, a frame at 1003 has
    // 1003 / 1000 = 1 above 0. If frames stall for several seconds, the figure covers the whole
    // gap.
    if (e / 1000 > mLastSecond) {
        mLastSecond = e / 1000;
        mFramesPerSecond = mFrames;
        mFrames = 0;
    }
}

bool cTickTimer::IsTickDue(uint32& tickCount) { return IsTickDueAt(tickCount, mTimer.GetElapsed()); }

ZK_FRAME_PATH bool cTickTimer::IsTickDueAt(uint32& tickCount, uint64 elapsedMs) {
    // Every check counts a frame, due or not, so a loop that calls this must not call CountFrame
    // for the same frame.
    CountFrameAt(elapsedMs);
    const uint64 e = mLastElapsed;
    // Rate 0 turns ticks off whatever the period.
    if (mTickRate == 0 || e < mNextTick) return false;
    uint64 d = e - mLastTick;
    // Two ticks in the same millisecond would divide by zero below; they read as a rate of 1000.
    if (d == 0) d = 1;
    mMeasuredTickRate = 1000 / d;
    mLastTick = e;
    // The next tick is set from the actual time, not from the missed deadline, so a late loop gets
    // no burst of catch-up ticks. With a period of 16, a tick taken at 40 makes the next one due
    // at 56.
    mNextTick = e + mPeriod;
    ++tickCount;
    return true;
}

// Time since the last counted frame. It does not count one itself, so it can be asked repeatedly
// within a frame.
uint64 cTickTimer::GetFrameDelta() {
    const uint64 e = mTimer.GetElapsed();
    return e > mLastElapsed ? e - mLastElapsed : 0;
}

// ---------------------------------------------------------------------------------------------
// Calendar conversions

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (valid far beyond our range).
int64 DaysFromCivil(int64 y, unsigned m, unsigned d) {
    // Years are counted from March here, which puts the leap day at the very end; January and
    // February belong to the year before.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. The adjustment for negative years
    // makes the division round down, so the year of the era stays within 0 to 399.
    const int64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from 1 March as 0; the 153 / 5 pattern yields the 31 and 30 day month
    // lengths. 1 April gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the year is 1969, the era 4 and the day of the era 135080: 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<int64>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras.
void CivilFromDays(int64 z, int64& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
    // year does not spill into the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March, so 10 and 11 are January and February, and the next line gives them the
    // following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64 y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; SystemTimeToFileTime checks that before
    // calling.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The calendar span of a FILETIME, the same both ways: 1601-01-01 up to the end of 30827.
constexpr int64 kFirstUnixSecond = -ZKTime::kSecondsFrom1601To1970;
constexpr int64 kLastUnixSecond = 910670515199ll;  // 30827-12-31 23:59:59

// Rounds toward minus infinity for a positive divisor, where plain division rounds toward zero.
// Second -1 gives day -1 with 86399 seconds left, which is 23:59:59 on 1969-12-31.
int64 FloorDiv(int64 a, int64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

cZKSystemTime SystemTimeFromUnixNs(int64 seconds, uint32 ms) {
    cZKSystemTime st{};
    // The span keeps the year within 1601 to 30827, so it fits 16 bits and converts back through
    // SystemTimeToFileTime. Anything outside returns the empty structure.
    if (seconds < kFirstUnixSecond || seconds > kLastUnixSecond) return st;
    const int64 days = FloorDiv(seconds, 86400);
    const int64 secs = seconds - days * 86400;
    int64 y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    st.mYear = static_cast<uint16>(y);
    st.mMonth = static_cast<uint16>(m);
    st.mDay = static_cast<uint16>(d);
    // 1970-01-01 was a Thursday.
    st.mDayOfWeek = static_cast<uint16>(((days % 7) + 11) % 7);
    st.mHour = static_cast<uint16>(secs / 3600);
    st.mMinute = static_cast<uint16>((secs % 3600) / 60);
    st.mSecond = static_cast<uint16>(secs % 60);
    st.mMilliseconds = static_cast<uint16>(ms);
    return st;
}

}  // namespace

int64 ZKTime::Now() { return FloorDiv(WallNowNs(), static_cast<int64>(kNsPerSecond)); }

cZKSystemTime ZKTime::GetSystemTime() {
    const int64 ns = WallNowNs();
    // Rounding down keeps the rest from 0 to 999,999,999 even before 1970: -1 ns is second -1 plus
    // 999 milliseconds.
    const int64 seconds = FloorDiv(ns, static_cast<int64>(kNsPerSecond));
    const int64 rest = ns - seconds * static_cast<int64>(kNsPerSecond);
    return SystemTimeFromUnixNs(seconds, static_cast<uint32>(rest / 1000000));
}

int64 ZKTime::ParseIsoUtc(const char* text) {
    if (text == nullptr) return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The count tells how far the text matched. A date alone gives 3 and means midnight, because
    // the time fields stay 0. Text after the seconds is not examined.
    const int n = std::sscanf(text, "%d-%d-%dT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second);
    // Without a whole date the text names no instant; the zeroed answer is the epoch.
    if (n < 3) return 0;
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever the local time zone. It also normalises them, so
    // month 13 becomes January of the next year.
    return static_cast<int64>(timegm(&t));
}

cZKSystemTime ZKTime::UnixTimeToSystemTime(int64 seconds) { return SystemTimeFromUnixNs(seconds, 0); }

// Counts 100 ns steps since 1601-01-01 and returns 0 for fields that name no real date or time.
// The first instant of 1601 is also 0. The day of the week is neither checked nor used.
uint64 ZKTime::SystemTimeToFileTime(const cZKSystemTime& t) {
    if (t.mYear < 1601 || t.mYear > 30827 || t.mMonth < 1 || t.mMonth > 12 || t.mDay < 1 ||
        t.mDay > DaysInMonth(t.mYear, t.mMonth) || t.mHour > 23 || t.mMinute > 59 || t.mSecond > 59 ||
        t.mMilliseconds > 999)
        return 0;
    const int64 days = DaysFromCivil(t.mYear, t.mMonth, t.mDay) - DaysFromCivil(1601, 1, 1);
    const uint64 seconds = static_cast<uint64>(days) * 86400 + t.mHour * 3600u + t.mMinute * 60u + t.mSecond;
    // Seconds become milliseconds, then 10,000 steps each. 1970-01-01 is 134774 days or
    // 11,644,473,600 seconds, giving 116,444,736,000,000,000.
    return (seconds * 1000 + t.mMilliseconds) * 10000;
}

int64 ZKTime::FileTimeToUnixTime(uint64 fileTime) {
    const int64 seconds = static_cast<int64>(fileTime / 10000000ull) - kSecondsFrom1601To1970;
    // Times before 1970 are reported as 0, and parts of a second were already dropped by the
    // division.
    return seconds < 0 ? 0 : seconds;
}

int64 ZKTime::ConvertHundredNs(int64 count, int unit) {
    // The 100-ns counts are finer than one unit only for nanoseconds, which multiply.
    if (unit == kTimeNanoseconds) return count * 100;
    // For milliseconds the divisor is 10,000, so 25,000 counts give 2. The division rounds toward
    // zero, so -25,000 gives -2.
    return count / static_cast<int64>(TicksPerUnit(10000000ull, unit));
}

bool ZKTime::IsNowBetween(const cZKSystemTime& from, const cZKSystemTime& to) {
    const cZKSystemTime now = GetSystemTime();
    // Both ends belong to the span.
    return now >= from && now <= to;
}

int64 operator-(const cZKSystemTime& a, const cZKSystemTime& b) {
    // The unsigned difference wraps when `a` is earlier, and the cast turns it back into a
    // negative count: one second earlier gives -10,000,000.
    return static_cast<int64>(ZKTime::SystemTimeToFileTime(a) - ZKTime::SystemTimeToFileTime(b));
}
uint64 operator+(const cZKSystemTime& a, const cZKSystemTime& b) {
    return ZKTime::SystemTimeToFileTime(a) + ZKTime::SystemTimeToFileTime(b);
}
bool operator<(const cZKSystemTime& a, const cZKSystemTime& b) {
    // All comparisons go through the file time, so the day of the week plays no part. Invalid
    // values convert to 0, which makes them equal to one another and earlier than valid times
    // after the start of 1601.
    return ZKTime::SystemTimeToFileTime(a) < ZKTime::SystemTimeToFileTime(b);
}
bool operator<=(const cZKSystemTime& a, const cZKSystemTime& b) {
    return ZKTime::SystemTimeToFileTime(a) <= ZKTime::SystemTimeToFileTime(b);
}
bool operator==(const cZKSystemTime& a, const cZKSystemTime& b) {
    return ZKTime::SystemTimeToFileTime(a) == ZKTime::SystemTimeToFileTime(b);
}
bool operator!=(const cZKSystemTime& a, const cZKSystemTime& b) { return !(a == b); }
bool operator>=(const cZKSystemTime& a, const cZKSystemTime& b) { return !(a < b); }
bool operator>(const cZKSystemTime& a, const cZKSystemTime& b) { return !(a <= b); }

// ---------------------------------------------------------------------------------------------
// StrPTime

namespace {

// The order matters: ReadName returns the index, which is stored directly as tm_wday with Sunday
// 0, or as tm_mon with January 0.
const char* const kWeekdayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char TimeLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII comparison without case, independent of the process locale.
bool MatchesNoCase(const char* text, const char* word, size_t n) {
    // Stopping at the end of the text keeps the loop from reading past it. The count must not
    // exceed the length of `word`.
    for (size_t i = 0; i < n; ++i)
        if (text[i] == '\0' || TimeLower(text[i]) != TimeLower(word[i])) return false;
    return true;
}

// A full name first, so "June" is not read as "Jun" followed by "e".
bool ReadName(const char*& p, const char* const* names, int count, int& out) {
    for (int i = 0; i < count; ++i) {
        const size_t n = std::strlen(names[i]);
        if (MatchesNoCase(p, names[i], n)) {
            p += n;
            out = i;
            return true;
        }
    }
    // Then the three-letter forms. "Sept" matches as "Sep" and leaves the "t" for the rest of the
    // format.
    for (int i = 0; i < count; ++i) {
        if (MatchesNoCase(p, names[i], 3)) {
            p += 3;
            out = i;
            return true;
        }
    }
    return false;
}

// At most as many digits as `hi` has; the value must lie in [lo, hi].
bool ReadNumber(const char*& p, int lo, int hi, int& out) {
    int maxDigits = 1;
    // The digit limit lets adjacent fields split without a separator: with 59 as the top it is 2,
    // so "%H%M" reads "0930" as 09 and 30.
    for (int v = hi; v >= 10; v /= 10) ++maxDigits;
    if (!IsDigit(*p)) return false;
    int value = 0;
    for (int n = 0; n < maxDigits && IsDigit(*p); ++n, ++p) value = value * 10 + (*p - '0');
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

// Remembers the %C and %y parts so that they combine in either order. Nested Parse calls share it
// by reference, so a %y inside %D counts too.
struct cParseState {
    bool mHaveCentury = false;
    int mCentury = 0;
    bool mHaveYear2 = false;
    int mYear2 = 0;
};

// Walks the format and the text together and returns the first unread character of the text, or
// null at the first mismatch. Fields read before a mismatch stay written in `out`. Compound
// conversions call Parse again with a fixed format.
const char* Parse(const char* p, const char* f, tm* out, cParseState& st) {
    while (*f != '\0') {
        const char fc = *f++;
        // A blank in the format matches any run of blanks in the text, including none.
        if (IsSpace(fc)) {
            while (IsSpace(*p)) ++p;
            continue;
        }
        if (fc != '%') {
            // At the end of the text this compares with the terminator and fails, so `p` never
            // moves past it.
            if (*p != fc) return nullptr;
            ++p;
            continue;
        }
        char c = *f;
        while (c == 'E' || c == 'O') c = *++f;  // modifiers change nothing here
        // The format ended right after a percent sign or its modifiers.
        if (c == '\0') return nullptr;
        ++f;
        int v = 0;
        switch (c) {
            case '%':
                if (*p != '%') return nullptr;
                ++p;
                break;
            case 'A':
            case 'a':
                if (!ReadName(p, kWeekdayNames, 7, v)) return nullptr;
                out->tm_wday = v;
                break;
            case 'B':
            case 'b':
            case 'h':
                if (!ReadName(p, kMonthNames, 12, v)) return nullptr;
                out->tm_mon = v;
                break;
            case 'C':
                if (!ReadNumber(p, 0, 99, v)) return nullptr;
                st.mHaveCentury = true;
                st.mCentury = v;
                // With "%C%y" and "2024", this first stores 100 for the year 2000, then %y
                // recomputes it as 20 * 100 + 24 - 1900 = 124.
                out->tm_year = v * 100 + (st.mHaveYear2 ? st.mYear2 : 0) - 1900;
                break;
            case 'c':
                p = Parse(p, "%x %X", out, st);
                if (p == nullptr) return nullptr;
                break;
            case 'D':
            case 'x':
                p = Parse(p, "%m/%d/%y", out, st);
                if (p == nullptr) return nullptr;
                break;
            case 'e':
                // Space-padded by its printf counterpart, so a leading blank belongs to it.
                while (IsSpace(*p)) ++p;
                [[fallthrough]];
            case 'd':
                if (!ReadNumber(p, 1, 31, v)) return nullptr;
                out->tm_mday = v;
                break;
            case 'k':
                while (IsSpace(*p)) ++p;
                [[fallthrough]];
            case 'H':
                if (!ReadNumber(p, 0, 23, v)) return nullptr;
                out->tm_hour = v;
                break;
            case 'l':
                while (IsSpace(*p)) ++p;
                [[fallthrough]];
            case 'I':
                if (!ReadNumber(p, 1, 12, v)) return nullptr;
                // 12 o'clock is hour 0 of its half-day, so the stored hour runs from 0 to 11.
                out->tm_hour = v == 12 ? 0 : v;
                break;
            case 'j':
                if (!ReadNumber(p, 1, 366, v)) return nullptr;
                // tm_yday counts from 0. The month and the day of the month are not derived from
                // it.
                out->tm_yday = v - 1;
                break;
            case 'M':
                if (!ReadNumber(p, 0, 59, v)) return nullptr;
                out->tm_min = v;
                break;
            case 'm':
                if (!ReadNumber(p, 1, 12, v)) return nullptr;
                out->tm_mon = v - 1;
                break;
            case 'n':
            case 't':
                while (IsSpace(*p)) ++p;
                break;
            case 'R':
                p = Parse(p, "%H:%M", out, st);
                if (p == nullptr) return nullptr;
                break;
            case 'r':
                p = Parse(p, "%I:%M:%S %p", out, st);
                if (p == nullptr) return nullptr;
                break;
            case 'S':
                // The range admits 60 and 61 for leap seconds.
                if (!ReadNumber(p, 0, 61, v)) return nullptr;
                out->tm_sec = v;
                break;
            case 'T':
            case 'X':
                p = Parse(p, "%H:%M:%S", out, st);
                if (p == nullptr) return nullptr;
                break;
            case 'U':
            case 'W':
                // The week number must be valid to match, but nothing is stored from it.
                if (!ReadNumber(p, 0, 53, v)) return nullptr;
                break;
            case 'w':
                if (!ReadNumber(p, 0, 6, v)) return nullptr;
                out->tm_wday = v;
                break;
            case 'Y':
                if (!ReadNumber(p, 0, 9999, v)) return nullptr;
                out->tm_year = v - 1900;
                break;
            case 'y':
                if (!ReadNumber(p, 0, 99, v)) return nullptr;
                st.mHaveYear2 = true;
                st.mYear2 = v;
                // A century already read decides the year. Without one, 0 to 68 fall in the 2000s
                // and 69 to 99 in the 1900s: 24 becomes 124 and 69 stays 69.
                if (st.mHaveCentury)
                    out->tm_year = st.mCentury * 100 + v - 1900;
                else
                    out->tm_year = v < 69 ? v + 100 : v;
                break;
            default:  // %F, %p, %z, %Z and anything unknown
                return nullptr;
        }
    }
    return p;
}

}  // namespace

// Fields the format does not mention keep the caller's values, so `out` should be set up
// beforehand. Unread text is not an error; the returned pointer shows where it begins.
const char* ZKTime::StrPTime(const char* text, const char* format, tm* out) {
    if (text == nullptr || format == nullptr || out == nullptr) return nullptr;
    cParseState st;
    return Parse(text, format, out, st);
}

// ---------------------------------------------------------------------------------------------
// ZKRandom

namespace {

// True once rand has a seed. It is set under gSeedMutex after srand, so a thread that sees it set
// also sees the seeding done.
std::atomic<bool> gSeeded{false};
std::mutex gSeedMutex;

bool ReadUrandom(uint8* out, size_t n) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, out + done, n - done);
        // A read interrupted by a signal is retried, while an end of file or another error ends
        // the loop and makes the result false.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    return done == n;
}

uint32 FreshSeed() {
    uint32 seed;
    // The clocks are mixed into a seed only when the kernel gives no bytes.
    if (!ZKRandom::SecureBytes(&seed, sizeof seed))
        seed = static_cast<uint32>(ZKTime::WallNowNs() ^ static_cast<int64>(ZKPlatform::MonotonicNs() << 17));
    return seed;
}

void EnsureSeeded() {
    if (gSeeded.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(gSeedMutex);
    // Checked again under the lock, because another thread may have seeded while this one waited.
    // A second srand would restart the sequence or replace a seed set through Seed.
    if (gSeeded.load(std::memory_order_relaxed)) return;
    srand(FreshSeed());
    gSeeded.store(true, std::memory_order_release);
}

uint32 Draw() {
    EnsureSeeded();
    return static_cast<uint32>(rand());
}

}  // namespace

// The fixed seed makes the sequence repeatable. Marking it seeded keeps the first Draw from
// replacing it. FreshSeed must not call Draw, which could try to take this same mutex again.
void ZKRandom::Seed(bool fromClock) {
    std::lock_guard<std::mutex> lock(gSeedMutex);
    if (fromClock) {
        srand(FreshSeed());
    } else {
        ZKDebugLog("DEBUG SEED ASSIGNED");
        srand(kDebugSeed);
    }
    gSeeded.store(true, std::memory_order_release);
}

bool ZKRandom::IsSeeded() { return gSeeded.load(std::memory_order_acquire); }

uint32 ZKRandom::Next(uint32 modulus) {
    if (modulus == 0) {
        ZK_ASSERT_MSG(modulus != 0, "ZKRandom::Next needs a modulus above 0");
        return 0;
    }
    // Three draws in a fixed order (the order inside one expression would be unspecified).
    const uint32 a = Draw();
    const uint32 b = Draw();
    const uint32 c = Draw();
    // Even if rand gave only 15 bits, the pieces would cover bits 0 to 14, 15 to 29 and 30 to 31.
    // Wider draws overlap and are mixed by the exclusive or.
    const uint32 r = a ^ (b << 15) ^ (c << 30);
    return r % modulus;
}

uint32 ZKRandom::Range(uint32 lo, uint32 hi) {
    // The bounds may come in either order.
    if (hi < lo) {
        const uint32 t = lo;
        lo = hi;
        hi = t;
    }
    const uint32 span = hi - lo;
    // From a span of 2 up, `hi` is excluded: 5 and 10 give 5 to 9. Smaller spans choose between
    // `lo` and lo + 1.
    if (span < 2) {
        const uint32 r = Next(2);
        // lo + 1 would wrap to 0 at the top of the range.
        return lo == 0xFFFFFFFFu ? lo : lo + r;
    }
    return lo + Next(span);
}

uint32 ZKRandom::OffsetRand(uint32 lo, int n) {
    if (n <= 0) {
        ZK_ASSERT_MSG(n > 0, "ZKRandom::OffsetRand needs a count above 0");
        return lo;
    }
    // Gives `lo` up to lo + n - 1 from a single draw, where Next uses three.
    return lo + Draw() % static_cast<uint32>(n);
}

float ZKRandom::Float(float min, float max, uint32 precision) {
    uint32 p = static_cast<uint16>(precision);
    if (p < 1) p = 1;
    if (p > 100) p = 100;
    const float fp = static_cast<float>(p);
    // The range is measured in steps of 1 / p. From 0 to 1 with precision 10 there are 10 steps,
    // so the results are 0.0 to 0.9 and `max` is left out.
    const float spanF = max * fp - min * fp;
    // Also catches max below min and NaN, whose conversion to an unsigned count is undefined.
    if (!(spanF >= 1.0f)) return min;
    // Capped because converting a float too large for 32 bits is undefined.
    const uint32 span = spanF >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32>(spanF);
    return (static_cast<float>(Draw() % span) + min * fp) / fp;
}

namespace {

// Fills out from the kernel's source, reading /dev/urandom when getrandom is missing.
bool KernelBytes(uint8* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        // getrandom may return fewer bytes than asked, so the loop continues from what is done.
        const ssize_t r = getrandom(dst + done, n - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Only the remainder is read here; bytes already filled are kept.
            if (ReadUrandom(dst + done, n - done)) return true;
            ZK_ASSERT_MSG(false, "no secure random source");
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// Small requests (a token, a websocket key) come from a thread's pool of kernel bytes, refilled
// a few hundred at a time, rather than a system call each: a guild of thousands of members draws
// thousands of tokens at once. Bytes handed out are wiped from the pool; a forked child never
// hands out its parent's bytes (the forking thread, the child's only one, empties its pool).
struct cSecurePool {
    static constexpr size_t kBytes = 512;
    static constexpr size_t kLargest = 64;
    uint8 mBytes[kBytes];
    // Bytes from here to the end are unused, and those before it have been wiped. Starting at
    // kBytes marks the pool empty, so the first request fills it.
    size_t mNext = kBytes;
    void Empty() {
        // explicit_bzero is used because a plain memset of memory that is not read again may be
        // optimised away.
        explicit_bzero(mBytes, sizeof mBytes);
        mNext = kBytes;
    }
    ~cSecurePool() { Empty(); }
};
thread_local cSecurePool tSecurePool;

// A plain function for pthread_atfork. It runs in the child on the thread that forked, so the
// thread-local name means that thread's pool.
void EmptySecurePoolInChild() { tSecurePool.Empty(); }

}  // namespace

bool ZKRandom::SecureBytes(void* out, size_t n) {
    uint8* dst = static_cast<uint8*>(out);
    if (n == 0) return true;
    // Large requests bypass the pool, so they do not use up the bytes meant for small ones.
    if (n > cSecurePool::kLargest) return KernelBytes(dst, n);
    // Registered once per process by the static's initialisation. If registration failed, the pool
    // is not used, since a forked child could repeat its parent's bytes.
    static const int forkWatch = pthread_atfork(nullptr, nullptr, &EmptySecurePoolInChild);
    if (forkWatch != 0) return KernelBytes(dst, n);
    cSecurePool& pool = tSecurePool;
    // A remainder too small for the request is overwritten by the refill: with 12 bytes left, a
    // request for 16 fetches a new 512.
    if (cSecurePool::kBytes - pool.mNext < n) {
        if (!KernelBytes(pool.mBytes, cSecurePool::kBytes)) {
            // A failed refill may have written part of the pool, so it is wiped and marked empty.
            pool.Empty();
            return false;
        }
        pool.mNext = 0;
    }
    std::memcpy(dst, pool.mBytes + pool.mNext, n);
    explicit_bzero(pool.mBytes + pool.mNext, n);
    pool.mNext += n;
    return true;
}

uint32 ZKRandom::SecureBelow(uint32 bound) {
    if (bound == 0) return 0;
    // Reject the top values that would favour the low results.
    const uint32 limit = static_cast<uint32>(0x100000000ull - (0x100000000ull % bound));
    for (;;) {
        uint32 r;
        if (!SecureBytes(&r, sizeof r)) return 0;
        if (limit == 0 || r < limit) return r % bound;
    }
}
