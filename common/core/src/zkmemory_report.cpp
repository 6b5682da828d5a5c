// Pool reports written into an output stream (the web server's memory page reads them).
#include <cstring>

#include "zkmemory.h"
#include "zkmempool.h"
#include "zkstream.h"

namespace {

constexpr char kLineEnd = 10;

void EmitToStream(const char* line, void* ctx) {
    static_cast<cZKOStream*>(ctx)->WriteTerminated(line, static_cast<uint32>(std::strlen(line)), kLineEnd);
}

}  // namespace

void cZKMemPool::ReportTo(cZKOStream* out, bool detail) {
    if (out == nullptr) return;
    ReportLines(detail, true, &EmitToStream, out);
}

namespace ZKMem {

void ReportPoolsTo(cZKOStream* out, bool detail) {
    if (out == nullptr) return;
    for (cZKMemPool* pool = FirstPool(); pool != nullptr; pool = pool->GetNext()) pool->ReportTo(out, detail);
}

void ReportPool(cZKOStream* out, uint32 poolId, bool detail) {
    if (out == nullptr) return;
    for (cZKMemPool* pool = FirstPool(); pool != nullptr; pool = pool->GetNext()) {
        if (pool->GetId() == poolId) {
            pool->ReportTo(out, detail);
            return;
        }
    }
    EmitToStream("Pool not found", out);
}

}  // namespace ZKMem
