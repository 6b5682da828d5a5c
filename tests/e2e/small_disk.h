#pragma once
// A small disk of the test's own: a tmpfs that this process and the programs it starts see (a
// mount namespace of its own), and a file that takes its every free byte.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {

// A tmpfs of `megabytes` at `folder`, in a mount namespace of this process's own (inherited by the
// programs it starts): as root, a new mount namespace; otherwise a user namespace with one. "" when
// mounted, else what failed. A test that cannot have it fails: it is the fixture of the fault.
inline std::string MountSmallDisk(const std::string& folder, int megabytes) {
    static bool sOwnNamespace = false;
    if (!sOwnNamespace) {
        const bool root = geteuid() == 0;
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(root ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (!root) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        // Mounts made here stay here.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        sOwnNamespace = true;
    }
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return "";
}

// Unmounts the small disk at mFolder when it goes (a detached unmount: a program still running
// there keeps what it has open).
struct cUnmountAtEnd {
    std::string mFolder;
    ~cUnmountAtEnd() {
        if (!mFolder.empty()) umount2(mFolder.c_str(), MNT_DETACH);
    }
};

// Takes every free byte of the file system of `path` (a file written until the disk is full).
inline bool FillDisk(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'f');
    for (size_t size = block.size(); size >= 1; size /= 2)
        while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    close(fd);
    return true;
}

}  // namespace e2e
