#pragma once
// A bridge's resource replies applied to the tables: the bridge itself, then its devices, rooms
// and scenes. Each reply is applied in one transaction; rows found again by their resource id are
// rewritten, new ones inserted, and nothing is ever deleted. Which request comes next, and the
// plugin's events, are the caller's: the answer only says whether the chain goes on.
#include <string>

#include "qxhue_discovery.h"
#include "qxhue_model_device.h"

namespace qxhue {

enum class eHueRead { kBridge, kDevices, kRooms, kScenes };

struct cReadSinks {
    tLogLine log;    // network log lines
    tLogLine debug;  // debug-output lines
};

// The reply of status `status` (`reason` its phrase) to the read `read` of the bridge row `rowId`.
// True when the next read of the chain is due; `bridge` then holds the bridge row.
bool ApplyRead(eHueRead read, int32 status, const std::string& reason, const std::string& body, uint32 rowId,
               cQXHue_Device& bridge, const cReadSinks& sinks);

}  // namespace qxhue
