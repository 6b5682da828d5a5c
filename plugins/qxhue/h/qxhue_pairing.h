#pragma once
// The bridge's answer to a pairing request applied to its row: "link button not pressed" goes to
// the streamer's dashboard as an alert, success stores the application key in the row. The key
// is never logged: the debug output only says which bridge was paired.
#include <functional>
#include <string>

#include "qxhue_discovery.h"
#include "qxhue_model_device.h"

namespace qxhue {

constexpr Json::Int64 kLinkButtonNotPressed = 101;

struct cPairingSinks {
    tLogLine log;                                 // network log lines
    tLogLine debug;                               // debug-output lines
    std::function<void(const std::string&)> alert;  // the bridge's message for the dashboard
    std::function<void(cQXHue_Device&)> paired;   // the row after its key was stored
};

// The reply of status `status` for the bridge row `rowId`.
void ApplyPairing(int32 status, const std::string& reason, const std::string& body, uint32 rowId,
                  const cPairingSinks& sinks);

}  // namespace qxhue
