#pragma once
// The discovery service's reply applied to the bridge rows: a new bridge id becomes a bridge
// row with its address, a known one whose address moved gets the new url, an unchanged one is
// not written. Every problem is a line for `log` (the plugin logs them on the network channel).
#include <functional>
#include <string>

#include "zktypes.h"

namespace qxhue {

using tLogLine = std::function<void(const std::string&)>;

// Hands a line to a sink that may be empty.
inline void Emit(const tLogLine& sink, const std::string& line) {
    if (sink) sink(line);
}

// The reply of status `status` (`reason` its phrase) with this body; the rows saved before a
// malformed element stay.
void ApplyDiscovery(int32 status, const std::string& reason, const std::string& body, const tLogLine& log);

}  // namespace qxhue
