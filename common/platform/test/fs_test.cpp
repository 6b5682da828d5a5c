// Files and folders: atomic replacement, temporary files, whole-file reads, the lock file and the
// XDG folder rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "zkplatform_fs.h"

namespace {

// A fresh folder under /tmp for one test, removed with its contents when the object goes out of
// scope.
class Folder {
public:
    Folder() {
        // Must be a writable array, since mkdtemp puts the chosen name over the X characters.
        char pattern[] = "/tmp/fs_test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) mPath = pattern;
    }
    ~Folder() {
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    std::string File(const char* name) const { return mPath + "/" + name; }
    // Counts direct entries of the folder, hidden ones included, so a leftover temporary file
    // would show up.
    size_t Count() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(mPath)) (void)e, ++n;
        return n;
    }

private:
    std::string mPath;
};

// Permission bits including setuid, setgid and sticky; -1 when stat fails, which matches no
// expected mode.
int Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace

TEST(PlatformFiles, AtomicWriteReplacesTheFileWithTheGivenMode) {
    Folder f;
    const std::string path = f.File("data.json");
    int err = 0;
    ASSERT_TRUE(ZKPlatform::WriteFileAtomic(path, "first", 5, 0600, &err));
    // The second write meets an existing file, so this covers replacement as well as creation.
    ASSERT_TRUE(ZKPlatform::WriteFileAtomic(path, "second", 6, 0600, &err));
    std::string text;
    ASSERT_TRUE(ZKPlatform::ReadWholeFile(path, &text, 1024, &err));
    EXPECT_EQ(text, "second");
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(f.Count(), 1u);  // no temporary file left
    // Into a missing folder: false with the error, nothing left behind.
    EXPECT_FALSE(ZKPlatform::WriteFileAtomic(f.File("none/x"), "x", 1, 0600, &err));
    EXPECT_EQ(err, ENOENT);
}

TEST(PlatformFiles, ReadWholeFileKnowsMissingAndTooLarge) {
    Folder f;
    int err = 0;
    // A preset value shows that neither failure, missing file nor excessive size, touches the
    // output string.
    std::string text = "kept";
    EXPECT_FALSE(ZKPlatform::ReadWholeFile(f.File("none"), &text, 10, &err));
    EXPECT_EQ(err, ENOENT);
    // Eleven bytes against a limit of ten: one byte too many must give EFBIG, not a shortened
    // text.
    ASSERT_TRUE(ZKPlatform::WriteFileAtomic(f.File("big"), "0123456789A", 11, 0644, &err));
    EXPECT_FALSE(ZKPlatform::ReadWholeFile(f.File("big"), &text, 10, &err));
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(text, "kept");
}

TEST(PlatformFiles, TempFilesAreNewOwnerOnlyFiles) {
    Folder f;
    std::string a, b;
    int err = 0;
    // The same template is used twice, so the names can differ only through the replaced X
    // characters; the length check below confirms that nothing was appended.
    ASSERT_TRUE(ZKPlatform::MakeTempFile(f.File("vqXXXXXX"), &a, &err));
    ASSERT_TRUE(ZKPlatform::MakeTempFile(f.File("vqXXXXXX"), &b, &err));
    EXPECT_NE(a, b);
    EXPECT_EQ(Mode(a), 0600);
    EXPECT_EQ(a.size(), f.File("vqXXXXXX").size());
    // Without the trailing X characters there is nothing to replace, and the call must fail.
    EXPECT_FALSE(ZKPlatform::MakeTempFile(f.File("no-template"), &a, &err));
}

TEST(PlatformFiles, TheLockFileExcludesASecondHolder) {
    Folder f;
    const std::string path = f.File("x.lock");
    ZKPlatform::cFileLock lock;
    int err = 0;
    ASSERT_TRUE(lock.Open(path, 0600, &err));
    ASSERT_TRUE(lock.Lock(&err));
    EXPECT_EQ(Mode(path), 0600);
    // Another open file description cannot take it meanwhile.
    const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock locks belong to the open file description, so a second open conflicts even within one
    // process. LOCK_NB makes the attempt fail at once where it would otherwise block the test
    // forever.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    lock.Unlock();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST(PlatformFiles, FolderOf) {
    EXPECT_EQ(ZKPlatform::FolderOf("/a/b"), "/a");
    // A file directly under the root keeps the slash as its folder, and a bare name belongs to the
    // current folder.
    EXPECT_EQ(ZKPlatform::FolderOf("/a"), "/");
    EXPECT_EQ(ZKPlatform::FolderOf("name"), ".");
}

namespace {

// Sets or unsets one variable for the scope.
class Env {
public:
    // The old value is copied before the change, because the pointer from getenv may not survive
    // setenv. mHad separates a variable that was unset from one that was empty, so the destructor
    // can restore either.
    Env(const char* name, const char* value) : mName(name), mHad(getenv(name) != nullptr) {
        if (mHad) mOld = getenv(name);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        if (mHad)
            setenv(mName.c_str(), mOld.c_str(), 1);
        else
            unsetenv(mName.c_str());
    }

private:
    std::string mName;
    bool mHad;
    std::string mOld;
};

}  // namespace

TEST(PlatformFolders, ConfigAndDataHomesFollowTheXdgRules) {
    // Declared first and therefore restored last; the fallback paths below are built from this
    // HOME.
    Env home("HOME", "/home/someone");
    {
        Env config("XDG_CONFIG_HOME", nullptr);
        Env data("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(ZKPlatform::ConfigHomeFolder(), "/home/someone/.config");
        EXPECT_EQ(ZKPlatform::DataHomeFolder(), "/home/someone/.local/share");
    }
    // An absolute value is taken, with its trailing slash dropped: "/cfg/" becomes "/cfg".
    Env config("XDG_CONFIG_HOME", "/cfg/");
    Env data("XDG_DATA_HOME", "relative");  // ignored: not absolute
    EXPECT_EQ(ZKPlatform::ConfigHomeFolder(), "/cfg");
    EXPECT_EQ(ZKPlatform::DataHomeFolder(), "/home/someone/.local/share");
}
