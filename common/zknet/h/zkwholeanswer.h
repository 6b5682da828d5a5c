#pragma once
// An outgoing request's answer read whole. The framing hands a long body over in parts (about
// 128 KiB each, the completion called once a part); a caller that reads the body wants it in one
// piece. The adapter gathers the parts and calls its caller once: with the whole answer, or with
// the failure that ended it (a close in the middle drops what was gathered: a cut body never
// reaches the caller). SendHTTP wraps every completion in it; only a caller that stores the parts
// as they come (the update's package download) asks for the parts themselves.
#include "zknetman.h"
#include "zkstring.h"

class cZKEvent_OnPacket;

namespace ZKNet {

// The largest answer read whole; a larger one reaches its caller as a made-up failure.
constexpr uint64 kMaxWholeAnswer = 16ull * 1024 * 1024;

// `caller` wrapped: called once with the whole answer to the request sent to `url` (its host
// names a refused answer in the log), or once with the failure. The wrapper returns 0 while parts
// are still to come, then what `caller` returns. An answer larger than `limit` is refused: the
// caller gets a made-up failure (status 0, as for a closed connection) that AnswerRefusedSize
// tells apart, and the connection is dropped rather than read to its end.
cIZKNetMan::tCompletion WholeAnswer(cIZKNetMan::tCompletion caller, const cZKString& url,
                                    uint64 limit = kMaxWholeAnswer);

// The size of the answer a made-up failure stands for when its answer was refused for its size
// (at least that many bytes); 0 for every other answer, failures of the network included.
uint64 AnswerRefusedSize(const cZKEvent_OnPacket* event);

}  // namespace ZKNet
