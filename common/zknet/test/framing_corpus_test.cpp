// Every seed of the framing fuzz target, through the fuzz target's own entry: the seeds stay a
// regression test in every build. The corpus keeps the inputs that once found a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framing_driver.h"
#include "zkassert_capture.h"
#include "zklog.h"
#include "zktest_paths.h"

TEST(FramingCorpus, EverySeedReplays) {
    cZKAssertCapture asserts;
    const std::filesystem::path folder(zktest::SourcePath("fuzz/corpus/framing"));
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(nettest::FuzzFramingOnce(reinterpret_cast<const uint8*>(bytes.data()), bytes.size()))
            << entry.path();
        // Peer bytes are refused with a log line, never by an assertion.
        EXPECT_EQ(asserts.Count(), 0u) << entry.path();
        asserts.Clear();
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

// The input with which the fuzzer found the response reader reading past the head the framing
// had found: a log line and a refusal now, no assertion.
TEST(FramingCorpus, AResponseHeadRunningIntoItsBodyIsALogLine) {
    struct cLog {
        static void Sink(uint32, uint32, const char* format, va_list args, void* context) {
            char line[512];
            std::vsnprintf(line, sizeof line, format, args);
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        }
    };
    std::vector<std::string> lines;
    cZKAssertCapture asserts;
    ZKSetLogSink(&cLog::Sink, &lines);
    std::ifstream in(std::filesystem::path(zktest::SourcePath("fuzz/corpus/framing")) / "framing-response-head-overread.bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 117u);
    EXPECT_TRUE(nettest::FuzzFramingOnce(reinterpret_cast<const uint8*>(bytes.data()), bytes.size()));
    ZKSetLogSink(nullptr, nullptr);
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "cZKHttpResponse::Read() malformed head - a field runs past its end"),
              lines.end());
}
