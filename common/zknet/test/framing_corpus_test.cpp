// Every seed of the framing fuzz target, through the fuzz target's own entry: the seeds stay a
// regression test in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "framing_driver.h"
#include "zkassert_capture.h"

TEST(FramingCorpus, EverySeedReplays) {
    cZKAssertCapture asserts;
    const std::filesystem::path folder(ZKNET_FRAMING_CORPUS_DIR);
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(nettest::FuzzFramingOnce(reinterpret_cast<const uint8*>(bytes.data()), bytes.size()))
            << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}
