/*
 * Files and folders over plain POSIX calls: finding the user's folders, reading, replacing and
 * moving files, and an advisory lock. Folder lookup goes from environment values, gathered in one
 * input struct, through the user-dirs file to a default under the home folder. Replacement fills
 * and syncs a temporary file in the target's own folder and then renames it, so the target name
 * shows either the old content or the new. Failures come back as false or an empty string, with
 * the errno value stored through an optional pointer where a function takes one.
 */
#include "zkplatform_fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace ZKPlatform {

// write may take fewer bytes than asked, so the loop moves on by what was taken: if 4 of 10 bytes
// go out, the next call offers 6. On false, errno holds the reason for the caller to read at once,
// and part of the data may already be written. Size 0 succeeds without a call.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // Nothing taken (a full pipe, a closed terminal): give up rather than spin.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// A user-dirs file holds a dozen short lines.
constexpr uint64 kMaxUserDirsBytes = 64 * 1024;

void SetErr(int* err, int value) {
    if (err != nullptr) *err = value;
}

// The variable's text when it is set to an absolute path, else "".
std::string AbsoluteEnv(const char* name) {
    const char* v = getenv(name);
    if (v == nullptr || v[0] != '/') return std::string();
    return std::string(v);
}

// A lone "/" is kept, so the root stays a valid path.
std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkostemp rewrites the trailing XXXXXX in place, hence the writable, terminated copy.
// pathTemplate receives the real name only on success, and the caller must close the descriptor.
int OpenTemp(std::string& pathTemplate) {
    std::vector<char> name(pathTemplate.begin(), pathTemplate.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) pathTemplate.assign(name.data());
    return fd;
}

// Copies a regular file into a temporary file beside `to` and renames it over `to`.
bool CopyOver(const std::string& from, const std::string& to, const struct stat& st, int* err) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SetErr(err, errno), false;
    // Being in the target's folder keeps the later rename within one filesystem.
    std::string temp = FolderOf(to) + "/.vqmoveXXXXXX";
    const int out = OpenTemp(temp);
    if (out < 0) {
        SetErr(err, errno);
        close(in);
        return false;
    }
    bool ok = true;
    int failure = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            failure = errno;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            failure = errno;
            break;
        }
    }
    // mkostemp creates the file with mode 0600, so the source's permission bits are set before the
    // file gets its final name.
    if (ok && fchmod(out, st.st_mode & 07777) != 0) ok = false, failure = errno;
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (ok && fsync(out) != 0) ok = false, failure = errno;
    if (close(out) != 0 && ok) ok = false, failure = errno;
    close(in);
    if (ok && rename(temp.c_str(), to.c_str()) != 0) ok = false, failure = errno;
    if (!ok) {
        // The error was saved at the step that failed, because close and unlink may overwrite
        // errno.
        unlink(temp.c_str());
        SetErr(err, failure);
        return false;
    }
    // The new name is flushed before the source is removed, so that a crash in between does not
    // cost both.
    SyncFolder(FolderOf(to));
    // The copy is in place; a source that cannot be removed leaves two copies, never none.
    if (unlink(from.c_str()) != 0) return SetErr(err, errno), false;
    SyncFolder(FolderOf(from));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The user's folders

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return StripTrailingSlashes(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd pw;
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; `found` is null then.
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return StripTrailingSlashes(found->pw_dir);
    return std::string();
}

std::string ConfigHomeFolder() {
    std::string v = AbsoluteEnv("XDG_CONFIG_HOME");
    if (!v.empty()) return StripTrailingSlashes(v);
    const std::string home = HomeFolder();
    // A home of "/" is replaced by nothing, giving "/.config" rather than "//.config".
    return home.empty() ? std::string() : (home == "/" ? "" : home) + "/.config";
}

std::string DataHomeFolder() {
    std::string v = AbsoluteEnv("XDG_DATA_HOME");
    if (!v.empty()) return StripTrailingSlashes(v);
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : (home == "/" ? "" : home) + "/.local/share";
}

// With home /home/u, the line XDG_MUSIC_DIR="$HOME/Music/" gives /home/u/Music. Comments, other
// variables, an unclosed quote and relative values return false and leave `out` untouched.
bool ParseUserDirsLine(const std::string& line, const char* variable, const std::string& home, std::string* out) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') return false;
    const std::string name = std::string(variable) + "=";
    if (line.compare(at, name.size(), name) != 0) return false;
    at += name.size();
    // The value is one shell word: "..." with backslash escapes (the form xdg-user-dirs writes),
    // or bare.
    std::string value;
    if (at < line.size() && line[at] == '"') {
        bool closed = false;
        for (++at; at < line.size(); ++at) {
            const char c = line[at];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\' && at + 1 < line.size())
                value += line[++at];
            else
                value += c;
        }
        if (!closed) return false;
    } else {
        const size_t end = line.find_first_of(" \t\r", at);
        value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    std::string path;
    // The next character must be a slash or the end, so $HOMEX/a does not match; it is then
    // rejected for not starting with a slash.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
        if (home.empty()) return false;
        path = home + value.substr(5);
    } else if (value.compare(0, 7, "${HOME}") == 0 && (value.size() == 7 || value[7] == '/')) {
        if (home.empty()) return false;
        path = home + value.substr(7);
    } else if (!value.empty() && value[0] == '/') {
        path = value;
    } else {
        return false;
    }
    *out = StripTrailingSlashes(path);
    return true;
}

namespace {

// The user's folder that `variable` (XDG_DOCUMENTS_DIR, XDG_MUSIC_DIR) names: the variable when
// absolute, else the variable's line of the user-dirs file; empty when neither names one.
std::string NamedUserFolder(const cDocumentsInputs& in, const char* variable) {
    // Despite its name, this field holds whichever variable InputsFor was asked for, including the
    // music one. A relative value is ignored and the file is tried instead.
    if (!in.mXdgDocumentsDir.empty() && in.mXdgDocumentsDir[0] == '/') return StripTrailingSlashes(in.mXdgDocumentsDir);
    if (!in.mUserDirsFile.empty()) {
        std::string text;
        std::string found;
        // A file that cannot be read or exceeds the size limit counts as naming no folder.
        if (ReadWholeFile(in.mUserDirsFile, &text, kMaxUserDirsBytes, nullptr)) {
            // The last line for the variable wins, as when the shell sources the file.
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                std::string value;
                if (ParseUserDirsLine(text.substr(at, end - at), variable, in.mHome, &value)) found = value;
                // When the last line has no newline, `end` is text.size(), so `at` passes the size
                // and the loop ends.
                at = end + 1;
            }
        }
        if (!found.empty()) return found;
    }
    return std::string();
}

// <home>/<leaf>; empty without a home.
std::string HomeChild(const cDocumentsInputs& in, const char* leaf) {
    if (in.mHome.empty()) return std::string();
    return (in.mHome == "/" ? std::string() : in.mHome) + "/" + leaf;
}

cDocumentsInputs InputsFor(const char* variable) {
    cDocumentsInputs in;
    const char* v = getenv(variable);
    if (v != nullptr) in.mXdgDocumentsDir = v;
    in.mHome = HomeFolder();
    const std::string config = ConfigHomeFolder();
    if (!config.empty()) in.mUserDirsFile = config + "/user-dirs.dirs";
    return in;
}

}  // namespace

// A folder named by the variable or the file is returned without checking that it exists. Only the
// default is checked, with the home folder itself as the last resort.
std::string ResolveDocumentsFolder(const cDocumentsInputs& in) {
    const std::string named = NamedUserFolder(in, "XDG_DOCUMENTS_DIR");
    if (!named.empty()) return named;
    const std::string documents = HomeChild(in, "Documents");
    if (documents.empty()) return std::string();
    return IsFolder(documents) ? documents : in.mHome;
}

std::string DocumentsFolder() { return ResolveDocumentsFolder(InputsFor("XDG_DOCUMENTS_DIR")); }

// Unlike the documents folder, the result must exist even when it was named explicitly, and there
// is no fall back to home.
std::string ResolveMusicFolder(const cDocumentsInputs& in) {
    std::string music = NamedUserFolder(in, "XDG_MUSIC_DIR");
    if (music.empty()) music = HomeChild(in, "Music");
    return !music.empty() && IsFolder(music) ? music : std::string();
}

std::string MusicFolder() { return ResolveMusicFolder(InputsFor("XDG_MUSIC_DIR")); }

std::string ProgramFilePath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return std::string();
    // readlink writes no terminator, so the returned length sets the end of the string.
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Files

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Succeeds with at most maxBytes bytes; one more gives EFBIG. `out` is replaced only on success,
// so a failed read leaves the caller's old content.
bool ReadWholeFile(const std::string& path, std::string* out, uint64 maxBytes, int* err) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SetErr(err, errno), false;
    std::string data;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            SetErr(err, errno);
            ok = false;
            break;
        }
        // The check comes before the append, so `data` never grows past the limit even if the file
        // grows while being read.
        if (data.size() + static_cast<size_t>(n) > maxBytes) {
            SetErr(err, EFBIG);
            ok = false;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (ok) out->swap(data);
    return ok;
}

// The rename replaces the directory entry, so a symbolic link at `path` is itself replaced and its
// target stays as it was. On failure the temporary file is removed and the old file remains.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, uint32 mode, int* err) {
    std::string temp = path + ".XXXXXX";
    const int fd = OpenTemp(temp);
    if (fd < 0) return SetErr(err, errno), false;
    bool ok = WriteAll(fd, data, size);
    int failure = ok ? 0 : errno;
    // fchmod is not subject to the umask, so the file gets exactly `mode`.
    if (ok && fchmod(fd, static_cast<mode_t>(mode)) != 0) ok = false, failure = errno;
    if (ok && fsync(fd) != 0) ok = false, failure = errno;
    if (close(fd) != 0 && ok) ok = false, failure = errno;
    if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false, failure = errno;
    if (!ok) {
        unlink(temp.c_str());
        SetErr(err, failure);
        return false;
    }
    SyncFolder(FolderOf(path));
    return true;
}

// The template must end in XXXXXX. The empty file stays on disk to reserve its name, and removing
// it is up to the caller.
bool MakeTempFile(const std::string& pathTemplate, std::string* outPath, int* err) {
    std::string name = pathTemplate;
    const int fd = OpenTemp(name);
    if (fd < 0) return SetErr(err, errno), false;
    close(fd);
    *outPath = name;
    return true;
}

// A rename is tried first, and only EXDEV, a move between filesystems, leads to a copy. False does
// not always mean nothing moved: if the copy succeeded but the source could not be removed, both
// exist.
bool MovePath(const std::string& from, const std::string& to, int* err) {
    if (rename(from.c_str(), to.c_str()) == 0) {
        SyncFolder(FolderOf(to));
        return true;
    }
    const int first = errno;
    if (first != EXDEV) return SetErr(err, first), false;
    struct stat st;
    // lstat does not follow links, so a symbolic link, like a folder, is refused with EXDEV
    // instead of having its target copied.
    if (lstat(from.c_str(), &st) != 0) return SetErr(err, errno), false;
    if (!S_ISREG(st.st_mode)) return SetErr(err, EXDEV), false;
    return CopyOver(from, to, st, err);
}

// Syncing a file does not cover its directory entry; syncing the folder makes a rename or removal
// in it last through a crash.
bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Lock file

bool cFileLock::Open(const std::string& path, uint32 mode, int* err) {
    // Drops a lock and descriptor left from an earlier Open, which would otherwise leak.
    Close();
    mFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (mFd < 0) return SetErr(err, errno), false;
    return true;
}

// Waits until the lock is free, retrying when a signal interrupts. flock ties the lock to the open
// file, so two objects that opened the same path exclude each other even within one process.
bool cFileLock::Lock(int* err) {
    if (mFd < 0) return SetErr(err, EBADF), false;
    while (flock(mFd, LOCK_EX) != 0) {
        if (errno != EINTR) return SetErr(err, errno), false;
    }
    mLocked = true;
    return true;
}

void cFileLock::Unlock() {
    if (mFd >= 0 && mLocked) flock(mFd, LOCK_UN);
    mLocked = false;
}

void cFileLock::Close() {
    Unlock();
    if (mFd >= 0) close(mFd);
    // Marks the object closed, so a repeated Close does nothing and Lock fails with EBADF.
    mFd = -1;
}

}  // namespace ZKPlatform
