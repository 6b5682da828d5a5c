// The Hue plugin's state machine.
#include "qxhue_steps.h"

namespace qxhue {

namespace {
void Call(const std::function<void()>& action) {
    if (action) action();
}
}  // namespace

void cHueSteps::Start(bool enabled) {
    mPreviousState = mState;
    mState = enabled ? kStateInit : kStateDisabled;
    mEvent = kEventEnter;
    mNextEvent = kEventNone;
}

void cHueSteps::Follow(bool enabled) {
    if (enabled != (mState != kStateDisabled)) Start(enabled);
}

void cHueSteps::ChangeState(int32 state) {
    mPreviousState = mState;
    mState = state;
    SetNextEvent(kEventEnter);
}

void cHueSteps::AdvanceEvent() {
    mEvent = mNextEvent;
    mNextEvent = kEventNone;
}

void cHueSteps::OnReady() {
    switch (mEvent) {
        case kEventEnter:
            mPending = 0;
            Call(mActions.startDiscovery);
            break;
        case kEventOnGetDevices:
            Call(mActions.readBridges);
            break;
        case kEventOnResourceDevice:
            ++mPending;
            break;
        case kEventOnResourceDeviceComplete:
            --mPending;
            if (mPending <= 0) Call(mActions.requestsDone);
            break;
        case kEventDisable:
            ChangeState(kStateDisabled);
            break;
        default:
            break;
    }
}

void cHueSteps::Step() {
    if (mState == kStateReady) {
        OnReady();
    } else if (mState == kStateInit) {
        if (mEvent == kEventNone) ChangeState(kStateReady);
    } else if (mEvent == kEventEnable) {
        ChangeState(kStateInit);
    }
    AdvanceEvent();
}

}  // namespace qxhue
