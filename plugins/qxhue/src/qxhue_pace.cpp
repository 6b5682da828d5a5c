// Pacing of the Hue light commands.
#include "qxhue_pace.h"

#include <algorithm>

namespace qxhue {

bool cHueBridgePace::Push(const std::string& bridge, cHueCommand command) {
    cBridge& b = mBridges[bridge];
    auto same = std::find_if(b.waiting.begin(), b.waiting.end(),
                             [&](const cHueCommand& c) { return c.resource == command.resource; });
    if (same != b.waiting.end()) {
        b.waiting.erase(same);
    } else if (b.waiting.size() >= mMaxWaiting) {
        return false;
    }
    b.waiting.push_back(std::move(command));
    return true;
}

std::optional<std::pair<std::string, cHueCommand>> cHueBridgePace::Next(
    uint64 nowMs, const std::function<bool(const std::string& bridge)>& held) {
    for (auto& [id, b] : mBridges) {
        if (b.waiting.empty() || (held && held(id))) continue;
        if (b.lastSentMs && nowMs < *b.lastSentMs + mIntervalMs) continue;
        b.lastSentMs = nowMs;
        cHueCommand c = std::move(b.waiting.front());
        b.waiting.pop_front();
        return std::make_pair(id, std::move(c));
    }
    return std::nullopt;
}

size_t cHueBridgePace::Waiting(const std::string& bridge) const {
    auto it = mBridges.find(bridge);
    return it == mBridges.end() ? 0 : it->second.waiting.size();
}

void cHueBridgePace::Forget(const std::string& bridge) { mBridges.erase(bridge); }

bool cHueViewerPace::Allow(const std::string& viewer, uint64 nowMs) {
    if (viewer.empty()) return true;
    std::deque<uint64>& times = mTimes[viewer];
    while (!times.empty() && times.front() + mWindowMs <= nowMs) times.pop_front();
    if (times.size() >= mMax) return false;
    times.push_back(nowMs);
    return true;
}

}  // namespace qxhue
