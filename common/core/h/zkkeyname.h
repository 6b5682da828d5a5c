#pragma once
// The short form of a key named by a literal, which settings, page and event code spell out often.
// Files bring it in with `using zkkeyname::Key;`, so that a file-local Key elsewhere does not clash.
#include "assetkey.h"

namespace zkkeyname {
inline cAssetKey Key(const char* name) { return cAssetKey::FromText(name); }
}  // namespace zkkeyname
