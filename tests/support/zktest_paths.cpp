// The only test unit that holds the checkout's and the build folder's absolute paths.
#include "zktest_paths.h"

namespace zktest {
namespace {

std::string Join(std::string_view root, std::string_view relative) {
    std::string path(root);
    if (!relative.empty()) {
        path += '/';
        path += relative;
    }
    return path;
}

}  // namespace

std::string SourcePath(std::string_view relative) { return Join(ZKTEST_SOURCE_ROOT, relative); }

std::string BuildPath(std::string_view relative) { return Join(ZKTEST_BUILD_ROOT, relative); }

}  // namespace zktest
