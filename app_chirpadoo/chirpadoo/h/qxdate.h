#pragma once
// The date columns' shared reading: the binder's unset value, dates typed in forms, and the
// open-close window that two optional bounds make (draws, polls).
#include <string>

#include "dbbinding.h"
#include "zktime.h"

namespace qxdate {

typedef ZKDBSQLite::cBoundDateTime<15> tDate;

// The value a date binder starts with; stored, it means "no date".
constexpr const char* kUnsetDate = "2006-11-16 00:00:00";

// An empty text gives the unset value (2006-11-16 00:00:00), any other is read as a date
// ("YYYY-MM-DD hh:mm:ss", "/" read as "-"). False when a text is there but is no date.
bool ReadDate(tDate& date, const cZKString& text);
// A real date: valid and not the unset value.
bool IsSetDate(const tDate& date);
// A date as a page shows it: its text, or `unset` for no date or the unset value.
std::string ShownDate(const tDate& date, const char* unset = "");
// A date column the database held as NULL reads as unset: the binder keeps the previous row's
// text otherwise.
void UnsetIfNull(tDate& date);

enum eWindow { kOpen, kNotStarted, kClosed };
// Where `now` (UTC) lies in the window [start, stop]: a bound that is no date or holds the unset
// value is no bound, equal bounds mean always open, both ends count as inside.
eWindow WindowAt(const tDate& start, const tDate& stop, const cZKSystemTime& now);

}  // namespace qxdate
