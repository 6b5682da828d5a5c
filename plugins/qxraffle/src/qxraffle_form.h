#pragma once
// What the raffle records share: the posted form's key of a row's column, and the date columns'
// unset value.
#include "assetkey.h"
#include "dbbinding.h"

namespace qxraffle {

typedef ZKDBSQLite::cBoundDateTime<15> tDate;

// "<prefix>_<suffix>", the key of column `suffix` in the posted row `prefix`.
cAssetKey FormKey(const char* prefix, const char* suffix);
// An empty text gives the unset value (2006-11-16 00:00:00), any other is read as a date
// ("YYYY-MM-DD hh:mm:ss", "/" read as "-"). False when a text is there but is no date.
bool ReadDate(tDate& date, const cZKString& text);
// A real date: valid and not the unset value.
bool IsSetDate(const tDate& date);
// A date column the database held as NULL reads as unset: the binder keeps the previous row's
// text otherwise.
void UnsetIfNull(tDate& date);

}  // namespace qxraffle
