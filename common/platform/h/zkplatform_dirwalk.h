#pragma once
// Folder listing and path resolution for the asset scan and the asset roots.
#include <string>
#include <vector>

#include "zkplatform_types.h"

namespace ZKPlatform {

struct cFolderEntry {
    std::string mName;
    // Links are followed: a link to a folder counts as a folder.
    bool mIsFolder = false;
    // False when the entry's status could not be read (a dangling link, a race).
    bool mStatusKnown = false;
};

// The entries of a folder other than "." and "..", in the order the system gives them.
// False when the folder cannot be opened.
bool ListFolder(const std::string& path, std::vector<cFolderEntry>* out);
// The (device, inode) pair of what the path names, links followed; false when it cannot be read.
bool PathIdentity(const std::string& path, uint64* device, uint64* inode);
// The absolute path with every link and "." / ".." resolved (realpath); false when it fails.
bool RealPath(const std::string& path, std::string* out);

}  // namespace ZKPlatform
