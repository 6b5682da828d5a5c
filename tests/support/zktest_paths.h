#pragma once
// Files of the checkout and of the build folder for the tests: the checkout's scripts, stand-ins and
// shipped web files, and the programs and plugin libraries the build made beside the test program.
// The absolute folders are compiled into one small unit; every other test unit carries paths
// relative to them only, so a clone in another folder (a CI run) finds its objects in the compiler
// cache instead of compiling every test program again.
#include <string>
#include <string_view>

namespace zktest {

// `relative` inside the checkout ("htlocal", "tests/e2e/twitch_standin.py").
std::string SourcePath(std::string_view relative);

// `relative` inside the build folder; built files are named by compile definitions made with
// zk_test_built_file() in CMake.
std::string BuildPath(std::string_view relative);

}  // namespace zktest
