#pragma once
// What the raffle records share: the posted form's key of a row's column, and the date columns'
// reading (shared with the other tables that keep dates).
#include "assetkey.h"
#include "qxdate.h"

namespace qxraffle {

using qxdate::tDate;

// "<prefix>_<suffix>", the key of column `suffix` in the posted row `prefix`.
cAssetKey FormKey(const char* prefix, const char* suffix);
using qxdate::IsSetDate;
using qxdate::ReadDate;
using qxdate::UnsetIfNull;

}  // namespace qxraffle
