#pragma once
// The pool tables the two programs start their memory managers with.
#include "zkmemory.h"

namespace ZKMem {
extern const cPoolDef kMainProgramPools[10];
extern const cPoolDef kUpdaterPools[8];
}  // namespace ZKMem
