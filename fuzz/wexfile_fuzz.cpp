// Random bytes as an archive file: the reader must refuse what is not an archive, never crash
// and never allocate what a broken directory claims.
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../common/zkasset/test/wexfile_replay.h"
#include "corefactory.h"
#include "zkassetfactory.h"
#include "zkcom_api.h"
#include "zklog.h"

namespace {

cZKAssetManager* gManager = nullptr;
char gFolder[] = "/tmp/wexfile_fuzz.XXXXXX";
std::string gImage;

// The refusal lines would flood the output at every input.
ZK_PRINTF(3, 0) void Quiet(uint32, uint32, const char*, va_list, void*) {}

void RemoveFolder() {
    unlink(gImage.c_str());
    rmdir(gFolder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One report per assertion site is enough.
    setenv("ZK_ASSERT", "ignore", 1);
    // The working folder stays: libFuzzer reads the corpus folders relative to it.
    if (mkdtemp(gFolder) == nullptr) abort();
    gImage = std::string(gFolder) + "/fuzz.wex";
    std::atexit(RemoveFolder);
    if (VQ(cIZKCOM::kCreate) == nullptr || !RegisterCoreFactory() || !RegisterAssetFactory()) abort();
    ZKSetLogSink(&Quiet, nullptr);
    gManager = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
    gManager->AddRef();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZKReplayWexImage(gImage.c_str(), data, size, gManager);
    return 0;
}
