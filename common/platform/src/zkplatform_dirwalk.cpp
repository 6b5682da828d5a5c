/*
 * Folder listing and path lookups that follow symbolic links, built on readdir, stat and realpath.
 */
#include "zkplatform_dirwalk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace ZKPlatform {

// Entries are appended in readdir order, unsorted, and whatever `out` already held stays. When the
// folder cannot be opened, `out` is untouched.
bool ListFolder(const std::string& path, std::vector<cFolderEntry>* out) {
    // glibc opens the folder's descriptor with O_CLOEXEC.
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    const std::string prefix = (!path.empty() && path.back() == '/') ? path : path + "/";
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        cFolderEntry entry;
        entry.mName = name;
        struct stat st;
        // A link to a folder counts as a folder. A dangling link fails here but is still listed,
        // without a known status.
        if (stat((prefix + name).c_str(), &st) == 0) {
            entry.mStatusKnown = true;
            entry.mIsFolder = S_ISDIR(st.st_mode);
        }
        out->push_back(entry);
    }
    closedir(dir);
    return true;
}

// Two paths with equal device and inode pairs reach the same file.
bool PathIdentity(const std::string& path, uint64* device, uint64* inode) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *device = static_cast<uint64>(st.st_dev);
    *inode = static_cast<uint64>(st.st_ino);
    return true;
}

bool RealPath(const std::string& path, std::string* out) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    *out = resolved;
    // Given a null buffer, realpath allocates the result, which must be freed here.
    free(resolved);
    return true;
}

}  // namespace ZKPlatform
