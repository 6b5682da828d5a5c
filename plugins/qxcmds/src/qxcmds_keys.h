#pragma once
// The plugin settings the plugin's source files share.
#include "assetkey.h"

namespace qxcmds {

// The dashboard shows the command shelf.
inline const cAssetKey kKeyEnableShelf(cAssetKey::kConstant, "enableWidget_shelf");
// The streamer's allow-lists: exact program paths qxcmds_run may start, and hosts of the own
// network qxcmds_url may call (one per line, or separated by ';' or ',').
inline const cAssetKey kKeyRunAllow(cAssetKey::kConstant, "qxcmds_run_allow");
inline const cAssetKey kKeyUrlAllow(cAssetKey::kConstant, "qxcmds_url_allow");

}  // namespace qxcmds
