#include "zkmempool_table.h"

namespace ZKMem {

// The first row is the main pool; the other heaps are carved out of it, so it must leave room.
const cPoolDef kMainProgramPools[10] = {
    {"main", "main pool", 128, 8},     {"system", "system pool", 8, 8},   {"database", "db pool", 32, 8},
    {"fileio", "fileio pool", 4, 8},   {"audio", "audio pool", 2, 8},     {"events", "event pool", 2, 8},
    {"strings", "string pool", 16, 8}, {"network", "network pool", 16, 8}, {"misc", "misc pool", 4, 8},
    {"stl", "stl pool", 16, 8},
};

const cPoolDef kUpdaterPools[8] = {
    {"main", "main pool", 32, 8},   {"system", "system pool", 4, 8},   {"strings", "string pool", 2, 8},
    {"events", "event pool", 2, 8}, {"fileio", "fileio pool", 8, 8},   {"stl", "stl pool", 2, 8},
    {"network", "network pool", 4, 8}, {"misc", "misc pool", 4, 8},
};

}  // namespace ZKMem
