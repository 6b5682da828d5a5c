#pragma once
// Pacing of the light commands. A bridge takes about one room or scene command a second, so
// each bridge has a short queue: a command for a resource that is already waiting replaces it
// and moves to the end (the newest state wins), and a full queue refuses. Viewers are limited
// separately: a few commands per window each, so one viewer cannot keep the lights flickering.
// Times are milliseconds on whatever clock the caller uses.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "zktypes.h"

namespace qxhue {

struct cHueCommand {
    std::string resource;  // the bridge resource path the command changes
    std::string body;      // the request body
};

class cHueBridgePace {
public:
    cHueBridgePace(uint64 intervalMs, size_t maxWaiting) : mIntervalMs(intervalMs), mMaxWaiting(maxWaiting) {}

    // Queues a command for the bridge; false when the bridge's queue is full.
    bool Push(const std::string& bridge, cHueCommand command);
    // The next command of a bridge that may be sent at `nowMs`, if any; it counts as sent then.
    // A bridge for which `held` answers true is passed over.
    std::optional<std::pair<std::string, cHueCommand>> Next(
        uint64 nowMs, const std::function<bool(const std::string& bridge)>& held = nullptr);
    size_t Waiting(const std::string& bridge) const;
    // Drops what waits for a bridge (gone or unpaired).
    void Forget(const std::string& bridge);

private:
    struct cBridge {
        std::deque<cHueCommand> waiting;
        std::optional<uint64> lastSentMs;
    };
    uint64 mIntervalMs;
    size_t mMaxWaiting;
    std::map<std::string, cBridge> mBridges;
};

class cHueViewerPace {
public:
    cHueViewerPace(uint32 maxCommands, uint64 windowMs) : mMax(maxCommands), mWindowMs(windowMs) {}

    // True when the viewer may cause one more command at `nowMs` (and counts it); an empty viewer
    // id (the streamer, a route) is not counted.
    bool Allow(const std::string& viewer, uint64 nowMs);

private:
    uint32 mMax;
    uint64 mWindowMs;
    std::map<std::string, std::deque<uint64>> mTimes;
};

}  // namespace qxhue
