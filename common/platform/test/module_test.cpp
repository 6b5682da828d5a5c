/*
 * Checks path resolution, library loading errors and the lookup of the running program's own
 * files. The fixture builds a small tree with a file, a good link and a dangling link, which the
 * path and loading tests use; the program tests ask the live process instead.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "zkplatform_module.h"

namespace fs = std::filesystem;
using namespace ZKPlatform;

namespace {

class Module : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zkplatform_module_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The temporary folder may itself be reached through a link; without the canonical form
        // the expected paths would differ from resolved ones.
        mRoot = fs::canonical(tmpl);
        fs::create_directories(mRoot / "a" / "b");
        std::ofstream(mRoot / "a" / "file.txt") << "x";
        fs::create_symlink(mRoot / "a" / "file.txt", mRoot / "link");
        fs::create_symlink(mRoot / "missing", mRoot / "dangling");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(mRoot, ec);
    }
    fs::path mRoot;
};

}  // namespace

TEST_F(Module, RealPathResolvesLinksDotsAndDotDots) {
    const std::string file = (mRoot / "a" / "file.txt").string();
    const std::string inputs[] = {file, (mRoot / "link").string(), (mRoot / "a" / "b" / ".." / "file.txt").string(),
                                  (mRoot / "a" / "." / "file.txt").string()};
    for (const std::string& in : inputs) {
        std::string out;
        // Starts at -1 so that the later check proves success writes 0.
        int err = -1;
        EXPECT_TRUE(RealPath(in.c_str(), &out, &err)) << in;
        EXPECT_EQ(out, file) << in;
        EXPECT_EQ(err, 0) << in;
    }
}

TEST_F(Module, RealPathFailsForWhatDoesNotExist) {
    const std::string inputs[] = {(mRoot / "nothing").string(), (mRoot / "dangling").string(), ""};
    for (const std::string& in : inputs) {
        // Both outputs start with values a failure must treat differently: err is set to ENOENT,
        // while the text stays as it was. The empty path counts as missing too.
        std::string out = "unchanged";
        int err = 0;
        EXPECT_FALSE(RealPath(in.c_str(), &out, &err)) << in;
        EXPECT_EQ(err, ENOENT) << in;
        EXPECT_EQ(out, "unchanged") << in;
    }
    // Null output pointers must be accepted along with the null path.
    EXPECT_FALSE(RealPath(nullptr, nullptr, nullptr));
}

TEST_F(Module, OpenFailsWithTheLoadersTextForFilesThatAreNoLibraries) {
    const struct {
        std::string path;
        // Just a fragment is compared, as the full wording comes from the system's loader.
        const char* expect;  // part of the error text
    } cases[] = {
        {(mRoot / "nothing.so").string(), "No such file"},
        {(mRoot / "a" / "file.txt").string(), "file.txt"},
        {"", "no library path"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ModuleOpen(c.path.c_str(), &error), nullptr) << c.path;
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
    std::string error;
    // A null module must be refused by close and by both symbol lookups.
    EXPECT_FALSE(ModuleClose(nullptr, &error));
    EXPECT_EQ(ModuleSymbol(nullptr, "x", &error), nullptr);
    EXPECT_EQ(ModuleOwnSymbol(nullptr, "x", &error), nullptr);
}

TEST(ModuleProgram, ProgramFolderHoldsTheRunningProgram) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(ProgramFolder(), exe.parent_path().string());
}

TEST(ModuleProgram, FileOfAnAddressNamesItsObject) {
    EXPECT_EQ(ModuleFileOf(nullptr), "");
    // getpid lives in the C library, so its address must lead to that object's file name.
    EXPECT_NE(ModuleFileOf(reinterpret_cast<const void*>(&::getpid)).find("libc.so"), std::string::npos);
}
