#include "qxraffle_form.h"

namespace {
const char* const kUnsetDate = "2006-11-16 00:00:00";
}  // namespace

cAssetKey qxraffle::FormKey(const char* prefix, const char* suffix) { return cAssetKey("%s_%s", prefix, suffix); }

bool qxraffle::ReadDate(tDate& date, const cZKString& text) {
    if (text.Length() == 0) {
        date = tDate();
        return true;
    }
    date.FromString(text);
    return !date.mIsNull;
}

bool qxraffle::IsSetDate(const tDate& date) {
    return !date.mIsNull && !(date.GetString() == kUnsetDate);
}

void qxraffle::UnsetIfNull(tDate& date) {
    if (date.IsNull()) date = tDate();
}
