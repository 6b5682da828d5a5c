#pragma once
// Clocks, stopwatches, the frame tick decision, calendar conversions, date texts and random numbers.
#include <cstddef>

#include "zkobject.h"
#include "zkstring.h"
#include "zktypes.h"

struct tm;

// Units of elapsed time, shared by cTimer and ZKTime::ConvertHundredNs. Any other value counts as
// milliseconds.
enum eZKTimeUnit : int32 {
    kTimeSeconds = 1,
    kTimeNanoseconds = 2,
    kTimeMicroseconds = 3,
    kTimeMilliseconds = 4,
    kTimeHundredths = 5,
    kTimeTenths = 6,
    kTimeSecond = 7,
    kTimeMinutes = 8,
    kTimeHours = 9,
};

// The clocks this module reads. The system clocks serve unless a test installs its own
// (see zktime_fake.h), so that time-dependent logic can be driven without sleeping.
class cIZKClock {
public:
    virtual ~cIZKClock() {}
    // The tick counter of every cTimer: monotonic, in nanoseconds.
    virtual uint64 TicksNow() = 0;
    // Wall clock: nanoseconds since 1970-01-01 UTC.
    virtual int64 WallNowNs() = 0;
};

// A high-resolution stopwatch over the monotonic counter.
class cTimer : public tAtomicKnown<cIObject> {
public:
    cTimer();
    explicit cTimer(int unit);

    // Counter ticks per second (the counter counts nanoseconds).
    static uint64 GetTicksPerSecond();
    // Counter ticks per unit (at least 1).
    static uint64 GetTicksPerUnit(int unit);

    void Start();
    // Freezes the elapsed time.
    void Stop();
    // Elapsed time from Start to now (running) or to Stop, truncated to whole units.
    uint64 GetElapsed(int unit);
    uint64 GetElapsed() { return GetElapsed(mUnit); }
    // The same with `counter`, a counter value (ZKTime::TicksNow) the caller read, as "now".
    uint64 GetElapsedAt(uint64 counter, int unit);

    bool IsRunning() const { return mRunning.load(std::memory_order_relaxed); }
    int32 GetUnit() const { return mUnit; }

private:
    // Atomic because the framework clock is read from every thread while the frame loop owns it.
    std::atomic<bool> mRunning{false};
    int32 mUnit;
    uint64 mTicksPerUnit;
    std::atomic<int64> mStart{0};
    std::atomic<int64> mCurrent{0};

    uint64 ElapsedTo(int64 current, int unit) const;
};

// The frame loop's tick timer: counts frames and decides when the next fixed-period tick is due.
// Late ticks are not made up: the next tick falls due one period after the tick was found.
class cTickTimer {
public:
    static constexpr uint64 kTickEveryFrame = 777777;
    static constexpr uint64 kNoTickPeriod = 0xFFFFFFFFull;

    cTickTimer();
    explicit cTickTimer(uint64 rate);
    cTickTimer(const cTickTimer&) = delete;
    cTickTimer& operator=(const cTickTimer&) = delete;

    // Restarts the clock; 0 means no ticks, kTickEveryFrame (or anything above 1000) a tick on
    // every frame.
    void SetTickRate(uint64 rate);
    // Counts a frame; true (and tickCount + 1) when a tick is due.
    bool IsTickDue(uint32& tickCount);
    // The same with `elapsedMs`, the timer's elapsed milliseconds the caller read, as "now".
    bool IsTickDueAt(uint32& tickCount, uint64 elapsedMs);
    void CountFrame();
    // Milliseconds since the previous frame's IsTickDue.
    uint64 GetFrameDelta();
    uint64 GetPeriod() const { return mPeriod; }
    uint32 GetReservedCounter() const { return mReservedCounter; }
    uint64 GetTickRate() const { return mTickRate; }
    uint64 GetFramesPerSecond() const { return mFramesPerSecond; }
    // 1000 divided by the milliseconds between the last two ticks.
    uint64 GetMeasuredTickRate() const { return mMeasuredTickRate; }

    cTimer& GetTimer() { return mTimer; }
    void Start() { mTimer.Start(); }
    void Stop() { mTimer.Stop(); }
    uint64 GetElapsed(int unit) { return mTimer.GetElapsed(unit); }
    uint64 GetElapsed() { return mTimer.GetElapsed(); }

private:
    void CountFrameAt(uint64 elapsedMs);

    cTimer mTimer{kTimeMilliseconds};
    uint64 mLastSecond = 0;
    uint64 mPeriod = 0;
    uint64 mNextTick = 0;
    uint64 mLastElapsed = 0;
    uint64 mLastTick = 0;
    uint64 mFrames = 0;
    uint64 mFramesPerSecond = 0;
    uint64 mMeasuredTickRate = 0;
    uint32 mReservedCounter = 0;
    uint64 mTickRate = 0;
};

// Differences, sums and comparisons of two UTC times go through their FILETIME counts
// (100-ns intervals since 1601); an invalid time counts as 0.
int64 operator-(const cZKSystemTime& a, const cZKSystemTime& b);
uint64 operator+(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator<(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator<=(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator==(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator!=(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator>=(const cZKSystemTime& a, const cZKSystemTime& b);
bool operator>(const cZKSystemTime& a, const cZKSystemTime& b);

namespace ZKTime {

// FILETIME of 1970-01-01 and the seconds between 1601 and 1970.
constexpr uint64 kFileTimeUnixEpoch = 116444736000000000ull;
constexpr int64 kSecondsFrom1601To1970 = 11644473600ll;

// Installs a clock for this module (null: the system clocks); returns the one it replaced.
// The clock must outlive its installation.
cIZKClock* SetClock(cIZKClock* clock);
uint64 TicksNow();
int64 WallNowNs();

// Seconds since 1970.
int64 Now();
// The current UTC time.
cZKSystemTime GetSystemTime();
// Reads "%d-%d-%dT%d:%d:%dZ" as UTC and returns seconds since 1970 (0 for text that does not
// start with a date).
int64 ParseIsoUtc(const char* text);
// The UTC time of an instant (seconds since 1970); all zero outside the years 1601 to 30827.
cZKSystemTime UnixTimeToSystemTime(int64 seconds);
// 100-ns intervals since 1601; 0 for an invalid time.
uint64 SystemTimeToFileTime(const cZKSystemTime& time);
// Seconds since 1970, never below 0.
int64 FileTimeToUnixTime(uint64 fileTime);
// A count of 100-ns intervals in the given unit (whole units).
int64 ConvertHundredNs(int64 count, int unit);
// True when the current UTC time lies in [from, to].
bool IsNowBetween(const cZKSystemTime& from, const cZKSystemTime& to);
// strptime: fills the fields of `out` that the format names and returns the position after
// the consumed text, or null when the text does not match.
const char* StrPTime(const char* text, const char* format, tm* out);

// Texts. Local time follows the process's time zone (TZ), daylight saving included.
// "%04d-%02d-%02d %02d:%02d:%02d" of the instant in local time.
cZKString FormatLocal(int64 seconds);
// FormatLocal(ParseIsoUtc(text)).
cZKString IsoUtcToLocalString(const cZKString& text);
// The time from start to now as "%01.0f days, %01.0f:%02.0f:%02.0f"; a start in the future
// counts as now.
cZKString FormatDurationSince(int64 start);
// "Tue, 14 Nov 2023 17:13:20 -0500": local time with its offset from UTC.
cZKString FormatRfc1123(int64 seconds);
// "%hd-%hd-%hd %hd:%hd:%hd" into a zeroed time (fields not read stay 0).
cZKSystemTime ParseDateTime(const cZKString& text);
// "[%hd:%hd:%hd]" into the hour, minute and second of a zeroed time.
cZKSystemTime ParseTimeOfDay(const cZKString& text);

}  // namespace ZKTime

// One instant as a UTC time, with the fixed text formats of the log and the web pages.
// Every Format... operation prints into the object's text buffer and returns a copy of it.
class cDateTime {
public:
    cDateTime();
    explicit cDateTime(const cZKSystemTime& utc);
    explicit cDateTime(int64 seconds);
    cDateTime(const cDateTime& other) = default;
    cDateTime& operator=(const cDateTime& other);

    void SetUnixTime(int64 seconds);
    // Seconds since 1970 of the held time (0 for an invalid or earlier time); also stored.
    int64 GetUnixTime();
    void AddSeconds(int64 n);
    void SubtractSeconds(int64 n);

    const cZKSystemTime& GetSystemTime() const { return mSystemTime; }

    // The C runtime's date text in local time: "Tue Nov 14 17:13:20 2023\n".
    cZKString FormatLocalDate();
    cZKString FormatMinuteSecond();
    cZKString FormatTime();
    cZKString FormatDate();
    cZKString FormatDateTime();
    cZKString FormatTimestamp();
    const cZKString& GetText() const { return mText; }

    // Sets year, month, day, hour, minute and second from "2023-11-14T22:13:20.123Z" (fraction
    // optional and dropped) or, with a zone offset in place of the 'Z',
    // "2023-11-14T17:13:20-05:00" (also "-0500" or "-05"), which is turned into UTC. Day of
    // week and milliseconds are left as they are. Fields a 'Z' text does not supply become 0;
    // any other text sets all six to 0.
    void ParseIso8601(const cZKString& text);

private:
    int64 mSeconds;
    cZKSystemTime mSystemTime;
    cZKString mText;
};

namespace ZKRandom {

// The fixed seed of reproducible runs.
constexpr uint32 kDebugSeed = 0x1D5EED05u;

// fromClock: a fresh seed from the system's random source; otherwise the fixed debug seed
// (logged as "DEBUG SEED ASSIGNED"). An unseeded generator seeds itself freshly on first use.
void Seed(bool fromClock);
bool IsSeeded();
// A draw below modulus (which must not be 0).
uint32 Next(uint32 modulus);
// From lo up to but excluding hi (bounds swapped when reversed; a span below 2 gives lo or lo + 1).
uint32 Range(uint32 lo, uint32 hi);
uint32 OffsetRand(uint32 lo, int n);
// min up to below max in steps of 1/precision (precision clamped to 1..100).
float Float(float min, float max, uint32 precision);

// Bytes for secrets (tokens, OAuth state, websocket keys) from the kernel's random source.
// Never uses the game generator above. False when no secure source answered.
bool SecureBytes(void* out, size_t n);
// A secure draw below bound (no modulo bias); bound 0 gives 0.
uint32 SecureBelow(uint32 bound);
// 2 * bytes lower-case hexadecimal digits from secure bytes; empty when no secure source answered.
cZKString SecureHex(size_t bytes);
// length characters drawn evenly from alphabet (1 to 256 distinct bytes); empty when the
// alphabet is empty or no secure source answered.
cZKString SecureString(size_t length, const char* alphabet);

}  // namespace ZKRandom
