#pragma once
// The Hue plugin's small state machine: a state, the state before it, the current event and one
// next-event slot (a later event overwrites one not yet handled). Each `Step` hands the current
// event to the current state, then makes the waiting event current. It also keeps the count of
// resource requests still on their way to the bridges. The work itself (discovery, the bridge
// reads, the log lines) is the plugin's, reached through the actions given at construction.
#include <functional>

#include "qxsteps.h"
#include "zktypes.h"

namespace qxhue {

constexpr int32 kStateDisabled = 1;
constexpr int32 kStateReady = 8;
constexpr int32 kStateInit = 11;

using qxsteps::kEventDisable;
using qxsteps::kEventEnable;
using qxsteps::kEventEnter;
using qxsteps::kEventNone;
constexpr uint32 kEventOnGetDevices = 1;
constexpr uint32 kEventOnResourceDevice = 2;
constexpr uint32 kEventOnResourceDeviceComplete = 3;

class cHueSteps {
public:
    struct cActions {
        std::function<void()> startDiscovery;  // the ready state was entered
        std::function<void()> readBridges;     // a refresh was asked for
        std::function<void()> requestsDone;    // the last pending resource request finished
    };

    explicit cHueSteps(cActions actions) : mActions(std::move(actions)) {}

    // The start after the plugin's set-up: init when enabled, else disabled; the entry event waits.
    void Start(bool enabled);
    // Brings the machine in line with the plugin's switch, however it was flipped: switched off,
    // it stops at once (no bridge event can bury the disable in the one slot); switched on
    // again, it starts anew, so the bridges are searched for again.
    void Follow(bool enabled);
    // One step: dispatch the current event on the state, then advance the event.
    void Step();

    uint32 GetEvent() const { return mEvent; }
    uint32 GetNextEvent() const { return mNextEvent; }
    void SetNextEvent(uint32 event) { mNextEvent = event; }
    void ChangeState(int32 state);
    void AdvanceEvent();

    int32 GetState() const { return mState; }
    int32 GetPreviousState() const { return mPreviousState; }
    int32 GetPending() const { return mPending; }

private:
    void OnReady();

    cActions mActions;
    int32 mState = kStateDisabled;
    int32 mPreviousState = kStateDisabled;
    uint32 mEvent = kEventEnter;
    uint32 mNextEvent = kEventNone;
    int32 mPending = 0;
};

}  // namespace qxhue
