#pragma once
// Lines a peer can cause at will (one per request, connection or chat line).
#include "zklog.h"

// Their mark, carried in the level word above the level as kLogForStreamer is: the logger writes
// the lines of one call site (one format) at most once a minute, the next one saying how many it
// left out. ZKLogPeer sets it.
constexpr uint32 kLogFromPeer = 0x200;

void ZKLogPeer(uint32 level, uint32 channel, const char* format, ...) ZK_PRINTF(3, 4);
