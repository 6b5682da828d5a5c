#pragma once
// Memory a burst of work took, given back once the burst is over.
#include <cstddef>

namespace ZKMem {

// Gives back what a burst of work took once it is over (a raid's thousands of events): asked
// now and then whether work still waits, it releases the free pages of every pool and of the
// system heap (ReleaseFreePages) when nothing waits and the pools hold at least `burst` bytes
// less than at their peak since the last release, or the system heap keeps at least `burst` more
// free bytes than after the last release. Returns the pool bytes released, 0 when nothing was
// due.
size_t ReleaseAfterBurst(size_t burst, bool waiting);

}  // namespace ZKMem
