/*
 * Reads, shows and compares dates where a null date and kUnsetDate both count as not set.
 */
#include "qxdate.h"

// Empty text is a success that gives a default date; other text fails when it parses to null.
bool qxdate::ReadDate(tDate& date, const cZKString& text) {
    if (text.Length() == 0) {
        date = tDate();
        return true;
    }
    date.FromString(text);
    return !date.mIsNull;
}

bool qxdate::IsSetDate(const tDate& date) { return !date.mIsNull && !(date.GetString() == kUnsetDate); }

std::string qxdate::ShownDate(const tDate& date, const char* unset) {
    if (!IsSetDate(date)) return unset != nullptr ? unset : "";
    const char* text = date.GetString().GetString();
    return text != nullptr ? text : "";
}

void qxdate::UnsetIfNull(tDate& date) {
    // A fresh binder holds the unset value: one Set instead of a binder made and copied.
    if (date.IsNull()) date.Set(2006, 11, 16, 0, 0, 0);
}

// Both ends are inclusive: with start 10:00 and stop 12:00, 12:00 itself is still open. Equal
// start and stop mean no limit.
qxdate::eWindow qxdate::WindowAt(const tDate& start, const tDate& stop, const cZKSystemTime& now) {
    const bool hasStart = IsSetDate(start);
    const bool hasStop = IsSetDate(stop);
    if (hasStart && hasStop && start.GetTime() == stop.GetTime()) return kOpen;
    if (hasStart && now < start.GetTime()) return kNotStarted;
    if (hasStop && now > stop.GetTime()) return kClosed;
    return kOpen;
}
