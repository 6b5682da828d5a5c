#pragma once
// Files and folders: the user's folders (XDG rules), whole-file reads, atomic replacement of a
// file, temporary files, moves across file systems, and an advisory lock file. These are the
// Linux calls (flock, fsync, rename, mkstemp) behind the path and registry helpers.
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

// ---------------------------------------------------------------------------------------------
// The user's folders

// $HOME when it is an absolute path, else the password database's home of the real user;
// empty when neither is known.
std::string HomeFolder();
// $XDG_CONFIG_HOME when absolute, else <home>/.config; empty without a home.
std::string ConfigHomeFolder();
// $XDG_DATA_HOME when absolute, else <home>/.local/share; empty without a home.
std::string DataHomeFolder();

// What the Documents and Music rules look at, so that tests can drive them without the
// environment.
struct cDocumentsInputs {
    std::string mXdgDocumentsDir;  // $XDG_DOCUMENTS_DIR, or $XDG_MUSIC_DIR for the Music rule ("" when unset)
    std::string mHome;             // HomeFolder()
    std::string mUserDirsFile;     // <config home>/user-dirs.dirs ("" when unknown)
};
// The Documents folder: $XDG_DOCUMENTS_DIR when absolute, else the XDG_DOCUMENTS_DIR line of
// the user-dirs file ("$HOME/..." or an absolute path), else <home>/Documents when that is a
// folder, else <home>; empty when none of these is known. No trailing slash (except "/").
std::string ResolveDocumentsFolder(const cDocumentsInputs& in);
// ResolveDocumentsFolder over the process's environment.
std::string DocumentsFolder();
// The Music folder: $XDG_MUSIC_DIR when absolute (mXdgDocumentsDir holds it), else the
// XDG_MUSIC_DIR line of the user-dirs file, else <home>/Music; empty when that folder does not
// exist. Where the audio service looks for music when no music folder is set.
std::string ResolveMusicFolder(const cDocumentsInputs& in);
// ResolveMusicFolder over the process's environment.
std::string MusicFolder();
// The value of one "XDG_<name>_DIR=..." line of a user-dirs file, with "$HOME" expanded;
// false for any other line, a relative path or a malformed quote.
bool ParseUserDirsLine(const std::string& line, const char* variable, const std::string& home, std::string* out);

// The full path of the running program (/proc/self/exe); empty when unknown (ProgramPath of
// zkplatform_debug.h gives a placeholder text instead).
std::string ProgramFilePath();

// ---------------------------------------------------------------------------------------------
// Files

// Reads the whole file. False with errno in *err: ENOENT when missing, EFBIG when it holds more
// than maxBytes.
bool ReadWholeFile(const std::string& path, std::string* out, uint64 maxBytes, int* err);
// Replaces the file with the bytes at once: a temporary file in the same folder (mkstemp) is
// written, given `mode`, fsync'ed and renamed over the path, then the folder is fsync'ed.
// Readers see the old file or the new one, never a part. False with errno in *err (the
// temporary file is removed).
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, uint32 mode, int* err);
// Writes all `size` bytes to `fd`, again after an interrupted write. False when a write fails or
// takes nothing. Only write(2): safe in a signal handler.
bool WriteAll(int fd, const void* data, size_t size);
// Creates a new empty file from a template whose last six characters are "XXXXXX" (mkstemp:
// mode 0600, a name no file had); the name goes to *outPath. False with errno in *err.
bool MakeTempFile(const std::string& pathTemplate, std::string* outPath, int* err);
// rename(from, to). Across file systems (EXDEV) a regular file is copied into a temporary file
// beside `to`, given the source's mode, fsync'ed and renamed over `to`, then the source is
// unlinked; anything else that cannot be renamed fails with EXDEV. False with errno in *err.
bool MovePath(const std::string& from, const std::string& to, int* err);
// fsync of a folder, so that a rename in it lasts.
bool SyncFolder(const std::string& folder);
// The folder part of a path ("." for a bare name, "/" for an entry of the root).
std::string FolderOf(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Lock file

// An advisory lock over a file of its own (flock on a descriptor opened O_CLOEXEC). The lock
// goes with Unlock, the destructor or the end of the process (a crashed holder frees it).
class cFileLock {
public:
    cFileLock() = default;
    ~cFileLock() { Close(); }
    cFileLock(const cFileLock&) = delete;
    cFileLock& operator=(const cFileLock&) = delete;

    // Opens (creating with `mode` when missing) the lock file for writing. False with errno.
    bool Open(const std::string& path, uint32 mode, int* err);
    // Waits for the exclusive lock (EINTR retried). False with errno.
    bool Lock(int* err);
    void Unlock();
    void Close();
    bool IsOpen() const { return mFd >= 0; }
    bool IsLocked() const { return mLocked; }

private:
    int mFd = -1;
    bool mLocked = false;
};

}  // namespace ZKPlatform
