// Pool reports written into an output stream (the web server's memory page reads them).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zkmemory.h"
#include "zkmempool.h"
#include "zkstream.h"

namespace {

constexpr char kLineEnd = 10;

// Has the shape ReportLines wants of its emitter: ctx carries the stream, and the line end is
// handed over apart from the text.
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

// False means a missing path, no pools, or a failed open or close.
bool ReportPoolsToFile(const char* path, bool detail) {
    if (path == nullptr || path[0] == '\0' || FirstPool() == nullptr) return false;
    // Appended after what the log holds; a new file is its owner's alone.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // From here the FILE owns the descriptor: fclose closes both, and only the failure branch
    // below closes fd by hand.
    FILE* file = fdopen(fd, "a");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    for (cZKMemPool* pool = FirstPool(); pool != nullptr; pool = pool->GetNext())
        pool->ReportLines(detail, true, [](const char* line, void* ctx) { std::fprintf(static_cast<FILE*>(ctx), "%s\n", line); },
                          file);
    // fclose writes out what is still buffered, so a late write error such as a full disk shows up
    // here.
    return std::fclose(file) == 0;
}

// Stops at the first pool with this id; the closing message is reached only when the whole list
// holds none.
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
