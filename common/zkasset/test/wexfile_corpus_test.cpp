/*
 * Replays the regular files of the fuzz corpus one after another through ZKReplayWexImage, with
 * one asset manager shared by the whole run. Each image goes through ./replay.wex, and the manager
 * must be empty after each, so no file affects the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_test_support.h"
#include "wexfile_replay.h"
#include "zkassert_capture.h"
#include "zkassetmanager.h"
#include "zktest_paths.h"

namespace {

class WexCorpusTest : public assettest::AssetTestBase {};

}  // namespace

// Every seed and every finding kept in the fuzz corpus goes through the fuzz target's own entry.
TEST_F(WexCorpusTest, EveryCorpusFileReplaysWithoutHarm) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(zktest::SourcePath("fuzz/corpus/wexfile")))
        if (e.is_regular_file()) files.push_back(e.path());
    // A directory is listed in no fixed order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 5u) << zktest::SourcePath("fuzz/corpus/wexfile");

    tAutoRefCount<cZKAssetManager> mgr(new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager());
    cZKAssertCapture asserts;
    size_t accepted = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // A false result only means that the image was refused. Harm would show as a crash or as
        // the replay's __builtin_trap, which ends the process.
        accepted += ZKReplayWexImage("./replay.wex", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     mgr.Get())
                        ? 1
                        : 0;
        EXPECT_EQ(mgr->GetAssetCount(), 0u) << "every registered name was unregistered again";
    }
    EXPECT_GE(accepted, 1u) << "the well-formed seeds load";
    EXPECT_LT(accepted, files.size()) << "the broken seeds are refused";
}
