// Date and time texts, cDateTime and the secure text helpers.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "zktime.h"

namespace {

// Fixed English names keep the texts independent of the process locale. The order follows tm_wday,
// where Sunday is 0; the month table below follows tm_mon, where January is 0.
const char* const kWeekdayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// localtime_r fills the caller's tm, so threads share no static buffer. False means the time has
// no calendar form in a tm; the caller then picks the fallback, an empty text or a zeroed tm.
bool LocalTime(int64 seconds, tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

// An index outside the table gives a placeholder of the same three-letter width instead of a read
// past the array.
const char* WeekdayAbbrev(int wday) { return wday >= 0 && wday < 7 ? kWeekdayAbbrev[wday] : "???"; }
const char* MonthAbbrev(int mon) { return mon >= 0 && mon < 12 ? kMonthAbbrev[mon] : "???"; }

// Addition can overflow only when both operands have the same sign, so the sign of b tells which
// end was passed: INT64_MAX + 1 stays INT64_MAX, and INT64_MIN + -1 stays INT64_MIN.
int64 SaturatingAdd(int64 a, int64 b) {
    int64 r;
    if (__builtin_add_overflow(a, b, &r)) return b < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ZKTime texts

cZKString ZKTime::FormatLocal(int64 seconds) {
    tm t;
    if (!LocalTime(seconds, t)) return cZKString();
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    return cZKString::Formatted("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
}

cZKString ZKTime::IsoUtcToLocalString(const cZKString& text) { return FormatLocal(ParseIsoUtc(text.GetString())); }

cZKString ZKTime::FormatDurationSince(int64 start) {
    const int64 now = Now();
    // A start in the future (a clock set back, a stored time from elsewhere) counts as now.
    const double d = start >= now ? 0.0 : static_cast<double>(now - start);
    // Each part is floored before printing because %.0f rounds to nearest and would show a unit
    // that has not fully passed. A d of 93784 gives "1 days, 2:03:04": 86400 + 2 * 3600 + 3 * 60 +
    // 4.
    return cZKString::Formatted("%01.0f days, %01.0f:%02.0f:%02.0f", std::floor(d / 86400.0),
                                std::floor(std::fmod(d, 86400.0) / 3600.0), std::floor(std::fmod(d, 3600.0) / 60.0),
                                std::fmod(d, 60.0));
}

cZKString ZKTime::FormatRfc1123(int64 seconds) {
    tm t;
    if (!LocalTime(seconds, t)) return cZKString();
    const long offset = t.tm_gmtoff;
    // The sign is split off first so that hours and minutes both divide a positive number. An
    // offset of -12600 gives magnitude 12600, hence 3 hours and 1800 / 60 = 30 minutes, printed as
    // "-0330".
    const long magnitude = offset < 0 ? -offset : offset;
    return cZKString::Formatted("%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d", WeekdayAbbrev(t.tm_wday), t.tm_mday,
                                MonthAbbrev(t.tm_mon), t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                                offset < 0 ? "-" : "+", static_cast<int>(magnitude / 3600),
                                static_cast<int>(magnitude % 3600 / 60));
}

cZKSystemTime ZKTime::ParseDateTime(const cZKString& text) {
    short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Fields past the point where the text stops matching keep their 0, so "2024-05-06" gives that
    // day at 00:00:00 and unreadable text gives zeros throughout. Ranges are not checked here.
    std::sscanf(text.GetString(), "%hd-%hd-%hd %hd:%hd:%hd", &y, &mo, &d, &h, &mi, &s);
    cZKSystemTime t{};
    t.mYear = static_cast<uint16>(y);
    t.mMonth = static_cast<uint16>(mo);
    t.mDay = static_cast<uint16>(d);
    t.mHour = static_cast<uint16>(h);
    t.mMinute = static_cast<uint16>(mi);
    t.mSecond = static_cast<uint16>(s);
    return t;
}

cZKSystemTime ZKTime::ParseTimeOfDay(const cZKString& text) {
    short h = 0, mi = 0, s = 0;
    // The opening bracket has to be the first character, or nothing is read and the result is all
    // zeros. The date fields stay 0 in either case.
    std::sscanf(text.GetString(), "[%hd:%hd:%hd]", &h, &mi, &s);
    cZKSystemTime t{};
    t.mHour = static_cast<uint16>(h);
    t.mMinute = static_cast<uint16>(mi);
    t.mSecond = static_cast<uint16>(s);
    return t;
}

// ---------------------------------------------------------------------------------------------
// cDateTime

cDateTime::cDateTime() : mSeconds(0), mSystemTime{} {}

// mSystemTime holds the actual value. mSeconds stays 0 until GetUnixTime or the arithmetic methods
// derive it.
cDateTime::cDateTime(const cZKSystemTime& utc) : mSeconds(0), mSystemTime(utc) {}

cDateTime::cDateTime(int64 seconds) : mSeconds(0), mSystemTime(ZKTime::UnixTimeToSystemTime(seconds)) {}

cDateTime& cDateTime::operator=(const cDateTime& other) {
    if (this == &other) return *this;
    mSeconds = other.mSeconds;
    mSystemTime = other.mSystemTime;
    mText = other.mText;
    return *this;
}

// mSeconds is left as it was; GetUnixTime recomputes it from mSystemTime before anyone gets to see
// it.
void cDateTime::SetUnixTime(int64 seconds) { mSystemTime = ZKTime::UnixTimeToSystemTime(seconds); }

// Recomputed on each call, never served from mSeconds, so the setters need to update mSystemTime
// alone.
int64 cDateTime::GetUnixTime() {
    mSeconds = ZKTime::FileTimeToUnixTime(ZKTime::SystemTimeToFileTime(mSystemTime));
    return mSeconds;
}

// Going through whole seconds leaves the carry over minutes, days and months to the conversion
// back. An overflowing sum stops at the end of the int64 range.
void cDateTime::AddSeconds(int64 n) {
    mSeconds = SaturatingAdd(GetUnixTime(), n);
    mSystemTime = ZKTime::UnixTimeToSystemTime(mSeconds);
}

void cDateTime::SubtractSeconds(int64 n) {
    // -INT64_MIN does not fit in an int64 and negating it is undefined, so INT64_MAX, one less, is
    // added instead.
    mSeconds = SaturatingAdd(GetUnixTime(), n == INT64_MIN ? INT64_MAX : -n);
    mSystemTime = ZKTime::UnixTimeToSystemTime(mSeconds);
}

// Unlike the other formatters of this class, which print the stored fields as they are, this one
// converts to the local time zone. All of them overwrite mText.
cZKString cDateTime::FormatLocalDate() {
    tm t;
    // With a zeroed tm the text becomes "Sun Jan  0 00:00:00 1900" and its newline, so a failed
    // conversion still has the usual shape.
    if (!LocalTime(GetUnixTime(), t)) t = tm{};
    // The layout of the C runtime's asctime.
    mText.Format("%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", WeekdayAbbrev(t.tm_wday), MonthAbbrev(t.tm_mon), t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return mText;
}

cZKString cDateTime::FormatMinuteSecond() {
    mText.Format("%02d:%02d", mSystemTime.mMinute, mSystemTime.mSecond);
    return mText;
}

cZKString cDateTime::FormatTime() {
    mText.Format("%02d:%02d:%02d", mSystemTime.mHour, mSystemTime.mMinute, mSystemTime.mSecond);
    return mText;
}

cZKString cDateTime::FormatDate() {
    // %02d is a minimum width: the year 2024 prints in full, while a zeroed value prints
    // "00-00-00".
    mText.Format("%02d-%02d-%02d", mSystemTime.mYear, mSystemTime.mMonth, mSystemTime.mDay);
    return mText;
}

cZKString cDateTime::FormatDateTime() {
    mText.Format("%02d-%02d-%02d %02d:%02d:%02d", mSystemTime.mYear, mSystemTime.mMonth, mSystemTime.mDay,
                 mSystemTime.mHour, mSystemTime.mMinute, mSystemTime.mSecond);
    return mText;
}

cZKString cDateTime::FormatTimestamp() {
    mText.Format("%04d.%02d.%02d-%02d:%02d:%02d.%03d", mSystemTime.mYear, mSystemTime.mMonth, mSystemTime.mDay,
                 mSystemTime.mHour, mSystemTime.mMinute, mSystemTime.mSecond, mSystemTime.mMilliseconds);
    return mText;
}

namespace {

// Takes exactly two digits and moves p past them. A NUL in p[0] ends the test before p[1] is read,
// so the check stays inside the text. A number above hi also fails, but by then p has already
// moved.
bool ReadTwoDigits(const char*& p, int hi, int& out) {
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    return out <= hi;
}

// "...T17:13:20[.fff]-05:00" (or "-0500", "-05") to UTC fields; false when the text is not of
// that form or names no valid time.
bool ParseWithOffset(const char* text, cZKSystemTime& utc) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    // %n stores how many characters were consumed and does not count as a conversion, so a full
    // match returns 6 and text + used points just behind the seconds.
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return false;
    const char* p = text + used;
    // A fraction needs at least one digit; it is checked for form and then dropped.
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p != '+' && *p != '-') return false;
    const int sign = *p++ == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!ReadTwoDigits(p, 23, oh)) return false;
    if (*p == ':') ++p;
    // The minutes may be missing: "-05" ends here with om still 0, while "-0500" and "-05:00" both
    // read 00.
    if (*p != '\0' && !ReadTwoDigits(p, 59, om)) return false;
    if (*p != '\0') return false;

    // The year limits are those of a Windows SYSTEMTIME. A day that its month lacks, such as 31
    // February, passes this check and is left to the conversion below.
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59)
        return false;
    cZKSystemTime local{};
    local.mYear = static_cast<uint16>(y);
    local.mMonth = static_cast<uint16>(mo);
    local.mDay = static_cast<uint16>(d);
    local.mHour = static_cast<uint16>(h);
    local.mMinute = static_cast<uint16>(mi);
    local.mSecond = static_cast<uint16>(s);
    const uint64 fileTime = ZKTime::SystemTimeToFileTime(local);
    // 0 also stands for an invalid time; only the first instant of 1601 really is 0.
    if (fileTime == 0 && (y != 1601 || mo != 1 || d != 1 || h != 0 || mi != 0 || s != 0)) return false;
    // File time counts 100-nanosecond units from 1601, ten million to the second; subtracting the
    // constant moves the origin to 1970.
    const int64 seconds = static_cast<int64>(fileTime / 10000000ull) - ZKTime::kSecondsFrom1601To1970;
    // Local time is UTC plus the offset, so the offset is taken away: 17:13:20-05:00 has sign -1
    // and gains 18000 seconds, which gives 22:13:20 UTC.
    utc = ZKTime::UnixTimeToSystemTime(seconds - sign * (oh * 3600 + om * 60));
    // Year 0 marks a result that could not be converted after the offset was applied.
    return utc.mYear != 0;
}

}  // namespace

// A text ending in Z is read leniently and keeps the fields found before a mismatch. Other texts
// must pass ParseWithOffset as a whole; otherwise the six date and time fields become 0. The
// fraction is not stored in either form.
void cDateTime::ParseIso8601(const cZKString& text) {
    const char* s = text.GetString();
    const size_t n = text.Length();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, fraction = 0;
    // The length test comes first because an empty text has no last character to look at.
    if (n > 0 && s[n - 1] == 'Z') {
        std::sscanf(s, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &fraction);
    } else {
        cZKSystemTime utc{};
        if (ParseWithOffset(s, utc)) {
            y = utc.mYear;
            mo = utc.mMonth;
            d = utc.mDay;
            h = utc.mHour;
            mi = utc.mMinute;
            sec = utc.mSecond;
        }
    }
    mSystemTime.mYear = static_cast<uint16>(y);
    mSystemTime.mMonth = static_cast<uint16>(mo);
    mSystemTime.mDay = static_cast<uint16>(d);
    mSystemTime.mHour = static_cast<uint16>(h);
    mSystemTime.mMinute = static_cast<uint16>(mi);
    mSystemTime.mSecond = static_cast<uint16>(sec);
}

// ---------------------------------------------------------------------------------------------
// Secure texts

cZKString ZKRandom::SecureHex(size_t bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string raw(bytes, '\0');
    // A failed random source gives an empty text, so a caller that asked for bytes must treat an
    // empty result as failure.
    if (!SecureBytes(raw.data(), bytes)) return cZKString();
    std::string hex(bytes * 2, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        // Made unsigned before the shift: a negative char would give a negative index into
        // kDigits. 0xA7 becomes 'a' and '7'.
        const uint8 b = static_cast<uint8>(raw[i]);
        hex[2 * i] = kDigits[b >> 4];
        hex[2 * i + 1] = kDigits[b & 15];
    }
    return cZKString(hex.data(), hex.size());
}

cZKString ZKRandom::SecureString(size_t length, const char* alphabet) {
    const size_t n = alphabet ? std::strlen(alphabet) : 0;
    // One byte picks one letter, so letters beyond 256 could never be drawn. A null or empty
    // alphabet also gives an empty text.
    if (n == 0 || n > 256) return cZKString();
    // Bytes at or above the largest multiple of n are drawn again, so every letter is as likely.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(n);
    std::string out;
    out.reserve(length);
    uint8 pool[64];
    while (out.size() < length) {
        // What is still missing and a few more for the draws refused.
        const size_t want = std::min(sizeof pool, length - out.size() + 8);
        // A failure part way through drops the letters already drawn, so a shortened text is never
        // returned.
        if (!SecureBytes(pool, want)) return cZKString();
        for (size_t i = 0; i < want; ++i) {
            const uint8 b = pool[i];
            if (b >= limit) continue;
            out.push_back(alphabet[b % n]);
            if (out.size() == length) break;
        }
    }
    return cZKString(out.data(), out.size());
}
