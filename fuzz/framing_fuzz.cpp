// Random bytes into the HTTP, websocket, line and the other framings, read in pieces of random
// size over a fake connection, the way the connection pool drives them. The entry is shared with
// the zknet tests, which replay fuzz/corpus/framing/ through it.
#include <cstdlib>

#include "../common/zknet/test/framing_driver.h"
#include "zkplatform_debug.h"

namespace {

// Peer bytes reach assertion sites of the message parsers; report each site once, not per input.
ZKPlatform::eAssertAnswer IgnoreRepeats(const ZKPlatform::cAssertInfo&, void*) { return ZKPlatform::kAssertIgnore; }
const ZKPlatform::cAssertHook kQuietAsserts{&IgnoreRepeats, nullptr};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZKPlatform::SetAssertHook(&kQuietAsserts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!nettest::FuzzFramingOnce(data, size)) abort();
    return 0;
}
