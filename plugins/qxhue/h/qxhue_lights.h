#pragma once
// Switching rooms and recalling scenes, paced: commands wait in their bridge's queue and leave
// one per interval through the sender the plugin gives to `Tick`, each only once the bridge
// answered the one before (each request goes on its own connection: two out at once could
// arrive the other way round, an older state last). The chat answers are here too,
// so a command that cannot reach a bridge never answers as if it had.
#include <functional>
#include <string>

#include "qxhue_discovery.h"
#include "qxhue_model_device.h"
#include "qxhue_model_group.h"
#include "qxhue_model_scene.h"
#include "qxhue_pace.h"

namespace qxhue {

class cHueLights {
public:
    struct cLimits {
        uint64 bridgeCommandMs = 1000;
        size_t maxWaiting = 16;
        uint32 viewerCommands = 5;
        uint64 viewerWindowMs = 60000;
    };
    // Sends one request to a paired bridge (its url + path); false when it was not issued.
    using tSend = std::function<bool(const cQXHue_Device& bridge, const std::string& path, const std::string& body)>;

    cHueLights(const cLimits& limits, tLogLine log);

    // Queue a command for the room's or scene's bridge; false when the bridge is gone or unpaired,
    // the room has no light group, or the bridge's queue is full.
    bool GroupOnOff(const cQXHue_Group& group, bool on);
    bool SceneRecall(const cQXHue_Scene& scene);

    // The chat answers for a room named by `id` (record id or name) and a scene; `viewer` is the
    // caller's viewer id (empty: not counted).
    std::string Room(const std::string& id, bool on, const std::string& viewer, uint64 nowMs);
    std::string Scene(const std::string& id, const std::string& viewer, uint64 nowMs);

    // Sends the commands that are due at `nowMs`.
    void Tick(uint64 nowMs, const tSend& send);
    // The bridge (its record id) answered the command sent to it, or the request failed: its
    // next command may leave.
    void Answered(uint32 bridgeRow);

    // How long a bridge's unanswered command holds the next one back at most.
    static constexpr uint64 kAnswerWaitMs = 30000;

private:
    enum class eQueued { kQueued, kUnavailable, kFull };
    eQueued Queue(uint32 bridgeRow, const char* operation, std::string path, const char* body);
    eQueued QueueGroup(const cQXHue_Group& group, bool on);
    eQueued QueueScene(const cQXHue_Scene& scene);
    static std::string Answer(eQueued queued, const char* done);

    cHueBridgePace mBridges;
    cHueViewerPace mViewers;
    // Bridges with a command out, by record id: when it left.
    std::map<std::string, uint64> mOut;
    tLogLine mLog;
};

}  // namespace qxhue
