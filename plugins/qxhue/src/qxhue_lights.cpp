// Paced room and scene commands.
#include "qxhue_lights.h"

#include <strings.h>

#include "qxhue_request.h"

namespace qxhue {

namespace {
constexpr const char* kResource = "/clip/v2/resource/";
constexpr const char* kBusy = "lights busy";
constexpr const char* kUnavailable = "bridge unavailable";
constexpr const char* kNotFound = "scene not found";
}  // namespace

// Two independent limits are set up: one paces and bounds the commands waiting for each bridge,
// the other bounds how many commands a viewer may give within a time window.
cHueLights::cHueLights(const cLimits& limits, tLogLine log)
    : mBridges(limits.bridgeCommandMs, limits.maxWaiting),
      mViewers(limits.viewerCommands, limits.viewerWindowMs),
      mLog(std::move(log)) {}

cHueLights::eQueued cHueLights::Queue(uint32 bridgeRow, const char* operation, std::string path, const char* body) {
    // This record serves only for the check. What is queued is the row id, path and body; Tick
    // loads the bridge again and so uses the address and key of that moment.
    cQXHue_Device bridge;
    // A bridge is reached with its key over TLS only.
    const bool paired = bridge.SelectById(bridgeRow) && bridge.mToken.c_str()[0] != '\0' &&
                        strncasecmp(bridge.mUrl.c_str(), "https://", 8) == 0;
    // A room without a light group has nothing to switch.
    if (!paired || path.back() == '/') {
        Emit(mLog, std::string("cQXHue::") + operation + "() request failed");
        return eQueued::kUnavailable;
    }
    // The row id as decimal text is the key here and in mOut; Tick turns it back into a number and
    // Answered builds the same text.
    return mBridges.Push(std::to_string(bridgeRow), {std::move(path), body}) ? eQueued::kQueued : eQueued::kFull;
}

cHueLights::eQueued cHueLights::QueueGroup(const cQXHue_Group& group, bool on) {
    return Queue(group.mOwnerId.Get(), "API_GroupOnOff",
                 std::string(kResource) + "grouped_light/" + group.mLightGroupResId.c_str(),
                 on ? kGroupOnBody : kGroupOffBody);
}

cHueLights::eQueued cHueLights::QueueScene(const cQXHue_Scene& scene) {
    return Queue(scene.mOwnerId.Get(), "API_SceneRecall", std::string(kResource) + "scene/" + scene.mSceneId.c_str(),
                 kSceneRecallBody);
}

// This and SceneRecall go straight to the queue without the viewer limit, which only Room and
// Scene apply.
bool cHueLights::GroupOnOff(const cQXHue_Group& group, bool on) { return QueueGroup(group, on) == eQueued::kQueued; }

bool cHueLights::SceneRecall(const cQXHue_Scene& scene) { return QueueScene(scene) == eQueued::kQueued; }

std::string cHueLights::Answer(eQueued queued, const char* done) {
    if (queued == eQueued::kUnavailable) return kUnavailable;
    return queued == eQueued::kFull ? kBusy : done;
}

std::string cHueLights::Room(const std::string& id, bool on, const std::string& viewer, uint64 nowMs) {
    cQXHue_Group group;
    // The lookup comes before the viewer limit, so an unknown id never reaches mViewers.
    if (!group.SelectByIdOrName(cZKString(id.c_str()))) return kNotFound;
    if (!mViewers.Allow(viewer, nowMs)) return kBusy;
    // The text reports that the command was queued; the bridge has not been asked yet, as sending
    // is left to Tick.
    return Answer(QueueGroup(group, on), on ? "lights on" : "lights off");
}

std::string cHueLights::Scene(const std::string& id, const std::string& viewer, uint64 nowMs) {
    cQXHue_Scene scene;
    if (!scene.SelectByIdOrName(cZKString(id.c_str()))) return kNotFound;
    if (!mViewers.Allow(viewer, nowMs)) return kBusy;
    return Answer(QueueScene(scene), "scene changed");
}

void cHueLights::Tick(uint64 nowMs, const tSend& send) {
    // A bridge counts as occupied while its last command is unanswered, but only for
    // kAnswerWaitMs. After that the entry is ignored, so a lost answer cannot hold the bridge up
    // for good.
    const auto out = [this, nowMs](const std::string& bridge) {
        auto it = mOut.find(bridge);
        return it != mOut.end() && nowMs < it->second + kAnswerWaitMs;
    };
    // Runs until Next has nothing more to hand out at this time, so one call can serve several
    // bridges.
    while (auto next = mBridges.Next(nowMs, out)) {
        cQXHue_Device bridge;
        const uint32 row = static_cast<uint32>(std::stoul(next->first));
        // Checked again because the row may have been deleted or lost its token while the command
        // waited.
        const bool paired = bridge.SelectById(row) && bridge.mToken.c_str()[0] != '\0';
        if (!paired) {
            mBridges.Forget(next->first);
            continue;
        }
        // Needed only for the log line; QueueScene builds paths with "/scene/", while those of
        // QueueGroup contain "/grouped_light/".
        const bool scene = next->second.resource.find("/scene/") != std::string::npos;
        // Marked before the send: an answer may come while it runs.
        mOut[next->first] = nowMs;
        if (!send(bridge, next->second.resource, next->second.body)) {
            // No answer will come for a request that was not sent, so the mark is taken back;
            // otherwise the bridge would seem occupied until the wait ran out. The command itself
            // is not queued again.
            mOut.erase(next->first);
            Emit(mLog, scene ? "cQXHue::API_SceneRecall() request failed" : "cQXHue::API_GroupOnOff() request failed");
        }
    }
}

// Has to be called with the bridge's row when its answer arrives, to free it for the next command
// before the wait is over. An unknown row does nothing.
void cHueLights::Answered(uint32 bridgeRow) { mOut.erase(std::to_string(bridgeRow)); }

}  // namespace qxhue
