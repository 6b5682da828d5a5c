#pragma once
// A debug line that allocates nothing: the memory manager's own messages must not re-enter it.
#include "zktypes.h"

void ZKMemDebugLog(const char* format, ...) ZK_PRINTF(1, 2);
