#pragma once
// The event codes every plugin state machine shares (entering a state, no event waiting, the plugin
// switched on or off); a machine numbers its own events from 1.
#include "zktypes.h"

namespace qxsteps {

constexpr uint32 kEventNone = 0xA74CFF50u;
constexpr uint32 kEventEnter = 0xA74D2986u;
constexpr uint32 kEventEnable = 0xA5E45F39u;
constexpr uint32 kEventDisable = 0x0B1141E6u;

}  // namespace qxsteps
