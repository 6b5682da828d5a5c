#pragma once
// A test fixture with a temporary folder of its own, removed with everything in it.
// For test programs only (it needs GoogleTest).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

class cZKTempFolderTest : public ::testing::Test {
protected:
    // `prefix` names the folder under the system's temporary folder.
    explicit cZKTempFolderTest(const char* prefix = "zktest") : mPrefix(prefix) {}

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / (mPrefix + "XXXXXX")).string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    void Put(const std::string& name, const std::string& content) {
        FILE* f = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

    std::string dir;

private:
    std::string mPrefix;
};
