// Paths and registry helpers: path splits, folder creation, moves, deletes,
// temporary names, the Documents and data folders, and the registry file of platform.md.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "pathtest_support.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkpathutils.h"
#include "zkplatform_fs.h"
#include "zktest_support.h"
#include "zkkeyname.h"

using namespace pathtest;

namespace {

using zkkeyname::Key;

// Holds copies of the five outputs, so a test can compare them after the cZKString objects in
// Split are gone.
struct cSplit {
    std::string drive, folder, filename, basename, extension;
};

cSplit Split(const char* path, bool file = false) {
    // The outputs start as "?", so one that the split leaves unwritten is told apart from one it
    // sets to empty. Each "" a test expects was really written by the split.
    cZKString d("?"), f("?"), n("?"), b("?"), e("?");
    if (file)
        ZKPath::SplitFilePath(&d, &f, &n, &b, &e, cZKString(path));
    else
        ZKPath::SplitPath(&d, &f, &n, &b, &e, cZKString(path));
    return {d.GetString(), f.GetString(), n.GetString(), b.GetString(), e.GetString()};
}

// The framework's configuration holds AppName for one test (GetAppDataFolder reads it there).
class AppNameGuard {
public:
    // The singleton has to be created before the framework is asked for, and the name is stored
    // before the configuration is handed over. A null name leaves the configuration without an
    // AppName entry.
    explicit AppNameGuard(const char* appName) {
        VQ(cIZKCOM::kCreate);
        mConfig = tAutoRefCount<cIConfig>(cConfig::Create());
        if (appName != nullptr) mConfig->SetString(Key("AppName"), appName);
        VQ()->Framework()->SetConfig(mConfig.Get());
    }
    // Takes everything down in reverse: the framework forgets the configuration, the guard's
    // reference goes, then the framework and the singleton are dropped, so the next guard starts
    // anew.
    ~AppNameGuard() {
        VQ()->Framework()->SetConfig(nullptr);
        mConfig.Release();
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }

private:
    tAutoRefCount<cIConfig> mConfig;
};

// HOME in a temporary folder, with no XDG variables of the outer environment.
class HomeGuard {
public:
    HomeGuard()
        : mHome("HOME", mFolder.Path().c_str()),
          mDocs("XDG_DOCUMENTS_DIR", nullptr),
          mConfig("XDG_CONFIG_HOME", nullptr),
          mData("XDG_DATA_HOME", nullptr) {}
    const std::string& Path() const { return mFolder.Path(); }

private:
    // This member must stay first. Its path is needed to set HOME in the constructor, and as
    // members are destroyed in reverse order, the variables are restored before the folder is
    // deleted.
    TempFolder mFolder{"home"};
    EnvGuard mHome;
    EnvGuard mDocs;
    EnvGuard mConfig;
    EnvGuard mData;
};

// Makes a single level with a mode unlike the 0700 of zkmkdir, so tests can tell which of the two
// made a folder. It fails when the folder is already there.
bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// SplitPath

TEST(PathSplit, DotsSlashesAndDrives) {
    // The last '/' ends the folder and the last '.' starts the extension. The drive comes without
    // its colon, while the folder keeps the full "C:/dir".
    cSplit s = Split("C:/dir/name.ext");
    EXPECT_EQ(s.drive, "C");
    EXPECT_EQ(s.folder, "C:/dir");
    EXPECT_EQ(s.filename, "name.ext");
    EXPECT_EQ(s.basename, "name");
    EXPECT_EQ(s.extension, "ext");

    // No dot: the path is taken to name a folder.
    s = Split("C:/dir/README");
    EXPECT_EQ(s.drive, "C");
    EXPECT_EQ(s.folder, "C:/dir/README");
    EXPECT_EQ(s.filename, "");
    EXPECT_EQ(s.basename, "");
    EXPECT_EQ(s.extension, "");

    // Without a slash only the extension is filled; the file and base names stay empty although
    // the text looks like a file name.
    s = Split("name.ext");
    EXPECT_EQ(s.extension, "ext");
    EXPECT_EQ(s.drive, "");
    EXPECT_EQ(s.folder, "");
    EXPECT_EQ(s.filename, "");
    EXPECT_EQ(s.basename, "");

    // The last '.' lies before the last '/'.
    s = Split("C:/a.b/c");
    // The extension is everything after the last dot, slash included. No text lies between the
    // last slash and a later dot, so the base name is empty, while the file name is still what
    // follows the slash.
    EXPECT_EQ(s.extension, "b/c");
    EXPECT_EQ(s.basename, "");
    EXPECT_EQ(s.filename, "c");
    EXPECT_EQ(s.folder, "C:/a.b");
}

TEST(PathSplit, LinuxPathsHaveNoDrive) {
    // The colon in "a:b" sits inside a folder name and must not be read as the end of a drive.
    cSplit s = Split("/srv/a:b/c.txt");
    EXPECT_EQ(s.drive, "");
    EXPECT_EQ(s.folder, "/srv/a:b");
    EXPECT_EQ(s.filename, "c.txt");
    EXPECT_EQ(s.basename, "c");
    EXPECT_EQ(s.extension, "txt");
    s = Split("/home/u/chirpadoo.log");
    EXPECT_EQ(s.drive, "");
    EXPECT_EQ(s.folder, "/home/u");
    // Null outputs are skipped.
    ZKPath::SplitPath(nullptr, nullptr, nullptr, nullptr, nullptr, cZKString("/x/y.z"));
    // An empty path fills the outputs with empty strings; they do not keep their "?".
    s = Split("");
    EXPECT_EQ(s.folder, "");
    EXPECT_EQ(s.extension, "");
}

TEST(PathSplit, AProgramFileWithoutExtensionIsAFile) {
    // SplitFilePath takes the text after the last slash as a file even without a dot. SplitPath
    // would return this whole path as the folder, as the README case above shows.
    cSplit s = Split("/opt/chirpadoo/bin/chirpadoo", true);
    EXPECT_EQ(s.drive, "");
    EXPECT_EQ(s.folder, "/opt/chirpadoo/bin");
    EXPECT_EQ(s.filename, "chirpadoo");
    EXPECT_EQ(s.basename, "chirpadoo");
    EXPECT_EQ(s.extension, "");
    // A dot in a folder name is not the file's extension.
    s = Split("/home/u.v/bin/vqupdate", true);
    // The last dot lies before the last slash, the case in which SplitPath would give
    // "v/bin/vqupdate" as the extension.
    EXPECT_EQ(s.folder, "/home/u.v/bin");
    EXPECT_EQ(s.filename, "vqupdate");
    EXPECT_EQ(s.extension, "");
    // With an extension it is SplitPath.
    s = Split("C:/dir/name.ext", true);
    EXPECT_EQ(s.drive, "C");
    EXPECT_EQ(s.folder, "C:/dir");
    EXPECT_EQ(s.basename, "name");
    EXPECT_EQ(s.extension, "ext");
}

// ---------------------------------------------------------------------------------------------
// zkmkdir, IsDirectory, Exists

TEST(PathFolders, MkdirCreatesWhatIsMissingOwnerOnly) {
    TempFolder t;
    const std::string deep = t.File("a/b/c");
    // Three levels are missing here, and one call has to create them from the top down.
    EXPECT_EQ(zkmkdir(cZKString(deep.c_str())), 0);
    EXPECT_TRUE(ZKPath::IsDirectory(cZKString(deep.c_str())));
    // The topmost and the deepest new folder are both checked, because the mode has to hold for
    // the parents made on the way and not just for the last step.
    EXPECT_EQ(Mode(t.File("a")), 0700);
    EXPECT_EQ(Mode(deep), 0700);
    // Backslashes count as slashes; a trailing slash adds no step.
    EXPECT_EQ(zkmkdir(cZKString((t.Path() + "\\d\\e/").c_str())), 0);
    EXPECT_TRUE(ZKPath::IsDirectory(cZKString(t.File("d/e").c_str())));
}

TEST(PathFolders, MkdirOnExistingFoldersCreatesNothing) {
    TempFolder t;
    ASSERT_TRUE(MakeFolder(t.File("x")));
    struct stat before;
    ASSERT_EQ(stat(t.Path().c_str(), &before), 0);
    EXPECT_EQ(zkmkdir(cZKString(t.File("x").c_str())), 0);
    size_t entries = 0;
    // Counts the entries; the cast keeps the unused loop variable from raising a warning. The only
    // entry allowed is "x" itself.
    for (const auto& e : std::filesystem::directory_iterator(t.Path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(Mode(t.File("x")), 0755);  // an existing folder keeps its mode
}

TEST(PathFolders, MkdirThroughAFileFails) {
    TempFolder t;
    ASSERT_TRUE(WriteText(t.File("file"), "x"));
    testing::internal::CaptureStderr();
    // A folder cannot be made below a plain file, so the call returns -1 and writes its message to
    // stderr. The capture has to start before the call to catch it.
    EXPECT_EQ(zkmkdir(cZKString(t.File("file/sub").c_str())), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("zkmkdir ("), std::string::npos) << err;
    EXPECT_FALSE(ZKPath::Exists(cZKString(t.File("file/sub").c_str())));
}

TEST(PathFolders, ExistsAndIsDirectory) {
    TempFolder t;
    ASSERT_TRUE(WriteText(t.File("f"), "x"));
    EXPECT_TRUE(ZKPath::Exists(cZKString(t.File("f").c_str())));
    // IsDirectory is false for a plain file and also for a missing path, so a false answer alone
    // does not mean that the name is free.
    EXPECT_FALSE(ZKPath::IsDirectory(cZKString(t.File("f").c_str())));
    EXPECT_TRUE(ZKPath::IsDirectory(cZKString(t.Path().c_str())));
    EXPECT_FALSE(ZKPath::Exists(cZKString(t.File("none").c_str())));
    EXPECT_FALSE(ZKPath::IsDirectory(cZKString(t.File("none").c_str())));
}

// ---------------------------------------------------------------------------------------------
// Move and Unlink

TEST(PathMove, OntoAnExistingFileNeedsOverwrite) {
    TempFolder t;
    const std::string a = t.File("a"), b = t.File("b");
    ASSERT_TRUE(WriteText(a, "from"));
    ASSERT_TRUE(WriteText(b, "to"));
    // The refusal must leave both files as they were; only the call with overwrite replaces the
    // target and removes the source.
    EXPECT_FALSE(ZKPath::Move(cZKString(a.c_str()), cZKString(b.c_str()), false));
    EXPECT_EQ(ReadText(a), "from");
    EXPECT_EQ(ReadText(b), "to");
    EXPECT_TRUE(ZKPath::Move(cZKString(a.c_str()), cZKString(b.c_str()), true));
    EXPECT_FALSE(ZKPath::Exists(cZKString(a.c_str())));
    EXPECT_EQ(ReadText(b), "from");
}

TEST(PathMove, AFileOntoItselfIsKept) {
    TempFolder t;
    const std::string a = t.File("a");
    ASSERT_TRUE(WriteText(a, "data"));
    // With overwrite set, deleting the target before moving would destroy the source here, since
    // both are the same file.
    EXPECT_TRUE(ZKPath::Move(cZKString(a.c_str()), cZKString(a.c_str()), true));
    EXPECT_EQ(ReadText(a), "data");
}

TEST(PathMove, FoldersMoveOnlyWithinTheirParent) {
    TempFolder t;
    // Two sibling parents are set up, so the same folder can be moved both across parents and
    // within one.
    ASSERT_TRUE(MakeFolder(t.File("p")));
    ASSERT_TRUE(MakeFolder(t.File("q")));
    ASSERT_TRUE(MakeFolder(t.File("p/dir")));
    ASSERT_TRUE(WriteText(t.File("p/dir/f"), "x"));
    // Into another parent: false, nothing moves.
    EXPECT_FALSE(ZKPath::Move(cZKString(t.File("p/dir").c_str()), cZKString(t.File("q/dir").c_str()), false));
    // The source is still in its old place after the refused move.
    EXPECT_TRUE(ZKPath::IsDirectory(cZKString(t.File("p/dir").c_str())));
    // A trailing slash does not hide the parent.
    EXPECT_FALSE(ZKPath::Move(cZKString(t.File("p/dir/").c_str()), cZKString(t.File("q/dir/").c_str()), false));
    // Within the parent: renamed.
    EXPECT_TRUE(ZKPath::Move(cZKString(t.File("p/dir").c_str()), cZKString(t.File("p/new").c_str()), false));
    // The content is read through the new path, which shows that the folder moved along with what
    // is in it.
    EXPECT_EQ(ReadText(t.File("p/new/f")), "x");
    // Bare names lie in the working folder together.
    char* cwd = getcwd(nullptr, 0);
    // The working folder belongs to the whole process. The old one is saved above and restored
    // before the temporary folder is deleted, since later tests would otherwise start in a folder
    // that is gone.
    ASSERT_EQ(chdir(t.File("p").c_str()), 0);
    // Neither name has a slash, so there is no parent text to compare; both must count as lying in
    // the same folder.
    EXPECT_TRUE(ZKPath::Move(cZKString("new"), cZKString("renamed"), false));
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_TRUE(ZKPath::IsDirectory(cZKString(t.File("p/renamed").c_str())));
}

TEST(PathMove, AFolderOverAnEmptyFolderWithOverwrite) {
    TempFolder t;
    ASSERT_TRUE(MakeFolder(t.File("a")));
    ASSERT_TRUE(WriteText(t.File("a/f"), "x"));
    ASSERT_TRUE(MakeFolder(t.File("b")));
    // An existing folder is protected like an existing file, even when it is empty. With overwrite
    // it is replaced, and "b" then holds the file from "a".
    EXPECT_FALSE(ZKPath::Move(cZKString(t.File("a").c_str()), cZKString(t.File("b").c_str()), false));
    EXPECT_TRUE(ZKPath::Move(cZKString(t.File("a").c_str()), cZKString(t.File("b").c_str()), true));
    EXPECT_EQ(ReadText(t.File("b/f")), "x");
}

TEST(PathMove, AMissingSourceFailsWithItsError) {
    TempFolder t;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZKPath::Move(cZKString(t.File("none").c_str()), cZKString(t.File("b").c_str()), false));
    const std::string err = testing::internal::GetCapturedStderr();
    // 2 is ENOENT on Linux: the message carries the system's error number for the missing source.
    EXPECT_NE(err.find("ZKPath::Move err: 2"), std::string::npos) << err;
}

TEST(PathMove, AcrossFileSystemsAFileIsCopiedAndTheSourceRemoved) {
    struct stat shm, tmp;
    // A rename works only within one file system, so the copying path is reached only when the two
    // device numbers differ. Where they don't, the test is skipped and does not fail.
    if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char pattern[] = "/dev/shm/zkmove.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string from = std::string(pattern) + "/pkg.tar.gz";
    ASSERT_TRUE(WriteText(from, std::string(200000, 'p')));
    // The copy must carry this mode over. 0640 differs from the 0600 of a private temporary file,
    // so a copy that kept such a mode would be noticed.
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);
    TempFolder t;
    const std::string to = t.File("pkg.tar.gz");
    ASSERT_TRUE(WriteText(to, "old"));
    // The overwrite rule holds across file systems too, and the source must survive the refusal
    // for the next call to work.
    EXPECT_FALSE(ZKPath::Move(cZKString(from.c_str()), cZKString(to.c_str()), false));
    EXPECT_TRUE(ZKPath::Move(cZKString(from.c_str()), cZKString(to.c_str()), true));
    EXPECT_EQ(ReadText(to), std::string(200000, 'p'));
    EXPECT_EQ(Mode(to), 0640);
    EXPECT_FALSE(ZKPath::Exists(cZKString(from.c_str())));
    // No temporary file stays behind.
    size_t entries = 0;
    // Only the target may be left in its folder, so a half-written or renamed helper file would
    // raise the count.
    for (const auto& e : std::filesystem::directory_iterator(t.Path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
    // This folder was made by hand with mkdtemp and has no guard, so it is removed here.
    std::filesystem::remove_all(pattern);
}

TEST(PathUnlink, DeletesAFileAndReportsFailures) {
    TempFolder t;
    ASSERT_TRUE(WriteText(t.File("f"), "x"));
    EXPECT_TRUE(ZKPath::Unlink(cZKString(t.File("f").c_str())));
    EXPECT_FALSE(ZKPath::Exists(cZKString(t.File("f").c_str())));
    testing::internal::CaptureStderr();
    // The second delete finds no file and must report it, with ENOENT (2) in the message.
    EXPECT_FALSE(ZKPath::Unlink(cZKString(t.File("f").c_str())));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ZKPath::Unlink err: 2"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Working, Documents and data folders

TEST(PathFolders, WorkingDirIsTheCurrentFolder) {
    // With a null buffer glibc allocates the result, so it has to be freed below.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    cZKString out;
    ZKPath::GetWorkingDir(out);
    EXPECT_STREQ(out.GetString(), cwd);
    free(cwd);
}

TEST(PathDocuments, TheRuleLooksAtTheVariableTheFileTheHome) {
    TempFolder home;
    // The inputs are passed in as plain values, so each step of the rule can be tested without
    // touching the environment.
    ZKPlatform::cDocumentsInputs in;
    // Nothing known: empty (the caller's fallback applies).
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), "");
    in.mHome = home.Path();
    // Home without Documents: the home.
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), home.Path());
    ASSERT_TRUE(MakeFolder(home.File("Documents")));
    // As soon as the home has a "Documents" folder, it wins over the bare home.
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), home.File("Documents"));
    // The user-dirs file.
    ASSERT_TRUE(WriteText(home.File("user-dirs.dirs"),
                          "# written by xdg-user-dirs-update\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
    in.mUserDirsFile = home.File("user-dirs.dirs");
    // "Dokumente" was not created: a folder named in the user-dirs file is returned whether it
    // exists or not, and it wins over the existing "Documents".
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), home.File("Dokumente"));
    // The variable first; a relative one is ignored.
    in.mXdgDocumentsDir = "relative/docs";
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), home.File("Dokumente"));
    in.mXdgDocumentsDir = "/srv/docs/";
    // The trailing slash is dropped, so callers can append "/name" without doubling it.
    EXPECT_EQ(ZKPlatform::ResolveDocumentsFolder(in), "/srv/docs");
}

TEST(PathDocuments, TheMusicFolderMustExist) {
    TempFolder home;
    ZKPlatform::cDocumentsInputs in;
    // With neither a home nor a variable there is nothing to look at, so the answer is empty.
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), "");
    in.mHome = home.Path();
    // No Music folder: none (the home is never music).
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), "");
    ASSERT_TRUE(MakeFolder(home.File("Music")));
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), home.File("Music"));
    // The user-dirs line, then the variable; each only when the folder is there.
    ASSERT_TRUE(WriteText(home.File("user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n"));
    in.mUserDirsFile = home.File("user-dirs.dirs");
    // The file names "Musik", which is missing, and the result is empty although "Music" exists. A
    // configured folder that is not there does not lead back to the default one.
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), "");
    ASSERT_TRUE(MakeFolder(home.File("Musik")));
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), home.File("Musik"));
    // For the music rule this input field carries the music variable's value, not a documents
    // folder.
    in.mXdgDocumentsDir = home.File("Tunes") + "/";
    // The variable has the first word even when its folder is missing: the existing "Musik" from
    // the file is not used in its place.
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), "");
    ASSERT_TRUE(MakeFolder(home.File("Tunes")));
    EXPECT_EQ(ZKPlatform::ResolveMusicFolder(in), home.File("Tunes"));
    // The environment's form.
    cZKScopedEnv music("XDG_MUSIC_DIR", home.File("Tunes").c_str());
    // This form collects its inputs from the environment by itself, so the variable has to be set
    // around the call.
    EXPECT_EQ(ZKPlatform::MusicFolder(), home.File("Tunes"));
}

TEST(PathDocuments, UserDirsLines) {
    std::string out;
    // "$HOME" is replaced by the home passed in, "/h", and blanks inside the quotes are kept.
    EXPECT_TRUE(ZKPlatform::ParseUserDirsLine("XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_EQ(out, "/h/My Docs");
    // Leading blanks are skipped, and a backslash inside the quotes yields the character after it,
    // here a quote.
    EXPECT_TRUE(ZKPlatform::ParseUserDirsLine("  XDG_DOCUMENTS_DIR=\"/data/d\\\"q\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_EQ(out, "/data/d\"q");
    // "$HOME/" alone comes to the home itself, without the slash.
    EXPECT_TRUE(ZKPlatform::ParseUserDirsLine("XDG_DOCUMENTS_DIR=\"$HOME/\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_EQ(out, "/h");
    // The lines from here on are refused: a comment, a relative path, a variable that merely
    // begins with HOME, a missing closing quote, and a line for another folder.
    EXPECT_FALSE(ZKPlatform::ParseUserDirsLine("#XDG_DOCUMENTS_DIR=\"/x\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_FALSE(ZKPlatform::ParseUserDirsLine("XDG_DOCUMENTS_DIR=\"docs\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_FALSE(ZKPlatform::ParseUserDirsLine("XDG_DOCUMENTS_DIR=\"$HOMEX/d\"", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_FALSE(ZKPlatform::ParseUserDirsLine("XDG_DOCUMENTS_DIR=\"/open", "XDG_DOCUMENTS_DIR", "/h", &out));
    EXPECT_FALSE(ZKPlatform::ParseUserDirsLine("XDG_MUSIC_DIR=\"/m\"", "XDG_DOCUMENTS_DIR", "/h", &out));
}

TEST(PathDocuments, GetDocumentsFolderFollowsTheEnvironmentAndCutsAtCharacters) {
    HomeGuard home;
    char buffer[260];
    // HOME is a fresh folder without "Documents", so the home itself is the answer. The next steps
    // add one source at a time and ask again.
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), home.Path());
    ASSERT_TRUE(MakeFolder(home.Path() + "/Documents"));
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), home.Path() + "/Documents");
    // The user-dirs file under the config home.
    ASSERT_TRUE(MakeFolder(home.Path() + "/.config"));
    // No absolute config variable is set, so ".config" below the home is where the user-dirs file
    // is looked for. Its entry then beats the existing "Documents".
    ASSERT_TRUE(WriteText(home.Path() + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n"));
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), home.Path() + "/Papiere");
    // At most size - 1 bytes, never inside a character.
    EnvGuard docs("XDG_DOCUMENTS_DIR", "/d\xC3\xA9");  // "/dé"
    // The path takes 4 bytes, as the last character has two, so with the terminator it fills these
    // 5 bytes exactly.
    char small[5];
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(small, sizeof small));
    EXPECT_STREQ(small, "/d\xC3\xA9");
    // Here 3 bytes remain for text. Cutting there would keep 0xC3 without its second byte, so the
    // whole character is dropped and "/d" remains.
    char smaller[4];
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(smaller, sizeof smaller));
    EXPECT_STREQ(smaller, "/d");
    // With a size of 1 there is room for the terminator alone, which must still be written.
    char one[1] = {'x'};
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(one, 1));
    EXPECT_EQ(one[0], '\0');
    // A null buffer of size 0 is accepted and still reports success.
    EXPECT_TRUE(ZKPath::GetDocumentsFolder(nullptr, 0));
}

TEST(PathDocuments, AppDataFolderIsDocumentsVornquilAppName) {
    HomeGuard home;
    ASSERT_TRUE(MakeFolder(home.Path() + "/Documents"));
    AppNameGuard app("Chirpadoo");
    cZKString out;
    EXPECT_TRUE(ZKPath::GetAppDataFolder(out));
    // The folder is built from the Documents folder, the maker's name and the configured AppName,
    // in that order.
    EXPECT_EQ(std::string(out.GetString()), home.Path() + "/Documents/Vornquil/Chirpadoo");
    EXPECT_TRUE(ZKPath::IsDirectory(out));
    EXPECT_EQ(Mode(out.GetString()), 0700);
    // Both levels were created by the call, and both must be closed to other users.
    EXPECT_EQ(Mode(home.Path() + "/Documents/Vornquil"), 0700);
}

TEST(PathDocuments, AnAppNameFromOutsideStaysInsideTheVornquilFolder) {
    HomeGuard home;
    // This home has no "Documents" folder, so the maker's folder lies directly below it.
    const std::string vornquil = home.Path() + "/Vornquil";
    for (const char* name : {"../../evil", "..", ".", "a/b", "x\\..\\y"}) {
        SCOPED_TRACE(name);
        AppNameGuard app(name);
        cZKString out;
        EXPECT_TRUE(ZKPath::GetAppDataFolder(out));
        const std::string path = out.GetString();
        // The slash is part of the comparison, so a neighbour such as "Vornquil2" would not pass
        // as being inside.
        ASSERT_EQ(path.compare(0, vornquil.size() + 1, vornquil + "/"), 0) << path;
        const std::string last = path.substr(vornquil.size() + 1);
        // What follows the maker's folder must be a single name: a separator left in it would
        // allow further steps up or down.
        EXPECT_EQ(last.find('/'), std::string::npos) << path;
        EXPECT_NE(last, "..");
        EXPECT_NE(last, ".");
        char real[PATH_MAX];
        // realpath resolves dots and links on disk and fails for a missing path, so this checks
        // the folder that was really created and not just its text.
        ASSERT_NE(realpath(path.c_str(), real), nullptr);
        EXPECT_EQ(std::string(real).compare(0, vornquil.size(), vornquil), 0) << real;
    }
    // If "../../evil" had been used as written, it would have led from the maker's folder to this
    // place beside the home.
    EXPECT_FALSE(ZKPath::Exists(cZKString((home.Path() + "/../evil").c_str())));
}

TEST(PathDocuments, WithoutAnAppNameTheMakersFolder) {
    HomeGuard home;
    AppNameGuard app(nullptr);
    cZKString out;
    EXPECT_TRUE(ZKPath::GetAppDataFolder(out));
    // Without a name the path ends at the maker's folder, with no trailing slash or empty last
    // part.
    EXPECT_EQ(std::string(out.GetString()), home.Path() + "/Vornquil");
}

TEST(PathDocuments, UserDataFolderUnderTheXdgDataHome) {
    HomeGuard home;
    cZKString out;
    EXPECT_TRUE(ZKPath::GetUserDataFolder(out));
    // XDG_DATA_HOME is unset by the guard, so the standard default below the home applies.
    EXPECT_EQ(std::string(out.GetString()), home.Path() + "/.local/share/chirpadoo");
    EXPECT_EQ(Mode(out.GetString()), 0700);
    TempFolder data;
    EnvGuard xdg("XDG_DATA_HOME", data.Path().c_str());
    EXPECT_TRUE(ZKPath::GetUserDataFolder(out));
    // The variable replaces the whole ".local/share" part; only the program's own folder is added
    // to it.
    EXPECT_EQ(std::string(out.GetString()), data.Path() + "/chirpadoo");
    EXPECT_TRUE(ZKPath::IsDirectory(out));
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    EnvGuard relative("XDG_DATA_HOME", "rel/data");
    // The guards on this variable are nested and undo themselves in reverse order, so after the
    // test it is back to what it was outside.
    EXPECT_TRUE(ZKPath::GetUserDataFolder(out));
    EXPECT_EQ(std::string(out.GetString()), home.Path() + "/.local/share/chirpadoo");
}

// ---------------------------------------------------------------------------------------------
// Temporary names

TEST(PathTemp, FreshOwnerOnlyFilesInTheAppDataFolder) {
    HomeGuard home;
    AppNameGuard app("Chirpadoo");
    const std::string folder = home.Path() + "/Vornquil/Chirpadoo/";
    cZKString a, b;
    const char* text = ZKPath::GetTempFilename(a);
    // The returned pointer is the text of the string passed in, so it lives only as long as that
    // string stays unchanged.
    EXPECT_EQ(text, a.GetString());
    ZKPath::GetTempFilename(b);
    const std::string pa = a.GetString(), pb = b.GetString();
    ASSERT_EQ(pa.compare(0, folder.size(), folder), 0) << pa;
    const std::string name = pa.substr(folder.size());
    // The name is "vq" followed by six more characters. Its length is counted after the folder,
    // whose path ends in a slash here.
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.compare(0, 2, "vq"), 0);
    EXPECT_NE(pa, pb);
    // Mode gives -1 for a missing path, so 0600 also proves that the call created the file and did
    // not merely invent a name.
    EXPECT_EQ(Mode(pa), 0600);
    EXPECT_EQ(Mode(pb), 0600);
    // Many names, never one twice.
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        cZKString n;
        ZKPath::GetTempFilename(n);
        // insert reports false in second when the name is already in the set, which is how a
        // repeat would be found.
        EXPECT_TRUE(names.insert(n.GetString()).second);
    }
}

TEST(PathTemp, ALongNameRaisesTheAssertionAndIsReturned) {
    HomeGuard home;
    // One folder name of 240 characters is still legal on common Linux file systems. With a home
    // such as "/tmp/home.XXXXXX" (16) the folder comes to 16 + 1 + 240 = 257,
    // "/Vornquil/Chirpadoo/" adds 20 and the name 8, giving 285, well past the limit of 260.
    const std::string docs = home.Path() + "/" + std::string(240, 'd');
    EnvGuard xdg("XDG_DOCUMENTS_DIR", docs.c_str());
    AppNameGuard app("Chirpadoo");
    // The capture must be in place before the call, so that the assertion is recorded and can be
    // looked at afterwards.
    cZKAssertCapture capture;
    cZKString out;
    ZKPath::GetTempFilename(out);
    EXPECT_TRUE(capture.Saw("temp filename greater than MAXPATH"));
    ASSERT_EQ(capture.Reports().size(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "dst.Length() < 260");
    // The assertion only reports: the name is neither shortened nor withheld, and its file has
    // been created.
    EXPECT_GE(out.Length(), 260u);
    EXPECT_TRUE(ZKPath::Exists(out));
}

// ---------------------------------------------------------------------------------------------
// Safe names

TEST(PathSafety, SafeNameAndJoinInside) {
    EXPECT_STREQ(ZKPath::SafeName("Chirpadoo").GetString(), "Chirpadoo");
    // Names that would point at a folder itself or its parent, and names with no text at all,
    // become "_", so the result can always be appended as one path step.
    EXPECT_STREQ(ZKPath::SafeName("..").GetString(), "_");
    EXPECT_STREQ(ZKPath::SafeName(".").GetString(), "_");
    EXPECT_STREQ(ZKPath::SafeName("").GetString(), "_");
    EXPECT_STREQ(ZKPath::SafeName(nullptr).GetString(), "_");
    // Each slash, backslash and control character becomes one "_". The two dots stay, because in a
    // longer name they no longer mean the parent folder.
    EXPECT_STREQ(ZKPath::SafeName("../a\\b\n").GetString(), ".._a_b_");
    cZKString out("kept");
    EXPECT_TRUE(ZKPath::JoinInside(cZKString("/root"), cZKString("a/b.txt"), out));
    EXPECT_STREQ(out.GetString(), "/root/a/b.txt");
    // Only a part that is exactly ".." means the parent, so "..x" is an ordinary name. The slash
    // at the end of the root is not doubled.
    EXPECT_TRUE(ZKPath::JoinInside(cZKString("/root/"), cZKString("..x"), out));
    EXPECT_STREQ(out.GetString(), "/root/..x");
    // The output is given a known value again, so the loop can see that a refused join does not
    // touch it.
    out = "kept";
    // Parts are refused, not resolved: "a/.." and "a/./b" would stay inside the root and still
    // fail. A backslash counts as a separator, so "..\x" is refused as well.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/..", ".", "a/./b", "..\\x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ZKPath::JoinInside(cZKString("/root"), cZKString(bad), out));
        EXPECT_STREQ(out.GetString(), "kept");
    }
}

// ---------------------------------------------------------------------------------------------
// Registry helpers

TEST(Registry, BeforeInitNothingIsWrittenAndReadsFail) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    EXPECT_FALSE(ZKReg::IsUsable());
    // Without Init the registry is not usable, so the writes are dropped in silence and not even
    // the file is made.
    ZKReg::SetUint32(path, Key("Count"), 5);
    ZKReg::SetString(path, Key("Name"), "x");
    EXPECT_FALSE(ZKPath::Exists(cZKString(reg.File().c_str())));
    // The buffer and the number below start with values no read would give, to prove that a failed
    // read leaves its output alone.
    char buffer[16] = "untouched";
    EXPECT_FALSE(ZKReg::GetString(path, Key("Name"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "untouched");
    uint32 n = 77;
    EXPECT_FALSE(ZKReg::GetUint32(path, Key("Count"), &n));
    EXPECT_EQ(n, 77u);
}

TEST(Registry, ValuesRoundTripThroughTheFile) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    // Init decides whether the registry can be used; reads and writes before it have no effect.
    ZKReg::Init(path);
    ASSERT_TRUE(ZKReg::IsUsable());
    // A missing value: false, the output untouched.
    uint32 n = 77;
    EXPECT_FALSE(ZKReg::GetUint32(path, Key("Count"), &n));
    EXPECT_EQ(n, 77u);

    // This number is above the largest signed 32-bit value, so it would come back changed if it
    // passed through a signed type on the way to the file or back.
    ZKReg::SetUint32(path, Key("Count"), 4000000000u);
    ZKReg::SetString(path, Key("InstallLocation"), "/opt/chirpadoo");
    EXPECT_TRUE(ZKReg::GetUint32(path, Key("Count"), &n));
    EXPECT_EQ(n, 4000000000u);
    char buffer[64];
    // The buffer is filled with a letter so that a missing terminator would show as extra text in
    // the comparison.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(ZKReg::GetString(path, Key("InstallLocation"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/opt/chirpadoo");

    // The file: key paths as written, numbers and texts typed; 0600 in a 0700 folder; the lock
    // is a file of its own.
    EXPECT_EQ(Mode(reg.File()), 0600);
    EXPECT_EQ(Mode(reg.Folder()), 0700);
    EXPECT_EQ(Mode(reg.Folder() + "/registry.lock"), 0600);
    Json::Value root;
    std::istringstream in(ReadText(reg.File()));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    // The key path is one flat member name, backslashes included, and is not split into nested
    // objects.
    ASSERT_TRUE(root.isMember("SOFTWARE\\Vornquil\\Chirpadoo"));
    const Json::Value& values = root["SOFTWARE\\Vornquil\\Chirpadoo"];
    EXPECT_TRUE(values["Count"].isUInt());
    EXPECT_EQ(values["Count"].asUInt(), 4000000000u);
    EXPECT_TRUE(values["InstallLocation"].isString());
}

TEST(Registry, KeysAndNamesAreFoundWithoutRegardToCase) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    ZKReg::Init(path);
    ZKReg::SetUint32(path, Key("Count"), 1);
    // The second write spells both the key and the value name differently and must land on the
    // entry made by the first.
    ZKReg::SetUint32(Key("software\\vornquil\\chirpadoo"), Key("COUNT"), 2);
    uint32 n = 0;
    EXPECT_TRUE(ZKReg::GetUint32(path, Key("count"), &n));
    EXPECT_EQ(n, 2u);
    Json::Value root;
    std::istringstream in(ReadText(reg.File()));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    // A second spelling must not open a second key next to the first.
    EXPECT_EQ(root.size(), 1u);
    EXPECT_EQ(root["SOFTWARE\\Vornquil\\Chirpadoo"]["Count"].asUInt(), 2u);  // first spelling kept
}

TEST(Registry, TheReadBufferHolds256Bytes) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    ZKReg::Init(path);
    // One text just fills the 256 bytes and the other is a single byte too long.
    const std::string t256(256, 'a'), t257(257, 'b');
    ZKReg::SetString(path, Key("Fits"), t256.c_str());
    ZKReg::SetString(path, Key("Long"), t257.c_str());
    uint32 n = 9;
    // The limit applies to the stored data, not to what was asked for: even a read of four bytes
    // as a number fails on the long text.
    EXPECT_FALSE(ZKReg::GetUint32(path, Key("Long"), &n));
    EXPECT_EQ(n, 9u);
    char buffer[300];
    EXPECT_FALSE(ZKReg::GetString(path, Key("Long"), buffer, sizeof buffer));
    // The value was stored in full and can be found; only reading it fails.
    EXPECT_TRUE(ZKReg::ValueExists(path, Key("Long")));
    EXPECT_TRUE(ZKReg::GetString(path, Key("Fits"), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), t256);
    // strncpy: a buffer no longer than the text is not terminated.
    char small[4] = {'z', 'z', 'z', 'z'};
    ZKReg::SetString(path, Key("Name"), "abcdef");
    // The call reports success although the text was cut. Since no terminator follows, the check
    // below gives the length 4 and does not look for an end.
    EXPECT_TRUE(ZKReg::GetString(path, Key("Name"), small, sizeof small));
    EXPECT_EQ(std::string(small, 4), "abcd");
}

TEST(Registry, TheValuesTypeDoesNotMatterForReading) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    ZKReg::Init(path);
    ZKReg::SetString(path, Key("Text"), "AB");
    uint32 n = 0;
    EXPECT_TRUE(ZKReg::GetUint32(path, Key("Text"), &n));
    EXPECT_EQ(n, 0x4241u);  // 'A' 'B' 0 0, little-endian
    // In little-endian order the bytes are 0x41, 0x42, 0x43 and 0, which read as the text "ABC"
    // with its terminator.
    ZKReg::SetUint32(path, Key("Number"), 0x00434241u);
    char buffer[16];
    EXPECT_TRUE(ZKReg::GetString(path, Key("Number"), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "ABC");
}

TEST(Registry, AnUnreadableFileIsKeptAsideBeforeANewOne) {
    RegistryHome reg;
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    // RegistryHome only points the variable at its folder, so the registry's own folder has to be
    // made before a broken file can be put there.
    ASSERT_EQ(zkmkdir(cZKString(reg.Folder().c_str())), 0);
    ASSERT_TRUE(WriteText(reg.File(), "{ not json"));
    ZKReg::Init(path);
    uint32 n = 0;
    // Reading a broken file simply finds no value; the file is not moved until something is to be
    // written.
    EXPECT_FALSE(ZKReg::GetUint32(path, Key("Count"), &n));
    testing::internal::CaptureStderr();
    // The write moves the broken file aside and starts a new one. What it prints is captured only
    // to keep the test output short.
    ZKReg::SetUint32(path, Key("Count"), 3);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ZKReg::GetUint32(path, Key("Count"), &n));
    EXPECT_EQ(n, 3u);
    bool kept = false;
    // The end of the kept file's name is not fixed, so the folder is searched by prefix, and the
    // content must be the old text byte for byte.
    for (const auto& e : std::filesystem::directory_iterator(reg.Folder()))
        if (e.path().filename().string().rfind("registry.json.bad-", 0) == 0)
            kept = ReadText(e.path().string()) == "{ not json";
    EXPECT_TRUE(kept);
}

TEST(Registry, AFailedWriteIsReportedAndChangesNothing) {
    TempFolder t;
    ASSERT_TRUE(WriteText(t.File("file"), "x"));
    // The config home runs through a file: the registry's folder cannot be made.
    EnvGuard xdg("XDG_CONFIG_HOME", t.File("file").c_str());
    // Does by hand what RegistryHome does, since that class would point the variable at a usable
    // folder.
    ZKReg::SetStore(nullptr);
    ZKReg::Reset();
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    ZKReg::Init(path);
    EXPECT_TRUE(ZKReg::IsUsable());  // not access denied: usable, the writes fail
    testing::internal::CaptureStderr();
    ZKReg::SetUint32(path, Key("Count"), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // The setter returns nothing, so the message on stderr is the way to see that the write
    // failed.
    EXPECT_NE(err.find("Could not create the registry key"), std::string::npos) << err;
    // Forgets the usable state, so the next test does not start with a registry that counts as
    // initialised.
    ZKReg::Reset();
}

TEST(Registry, SetFailuresAreReportedAsTheDesignSays) {
    // The store is declared before the guard and so outlives it: the guard takes the pointer back
    // out before the store is destroyed.
    FakeStore store;
    StoreGuard guard(&store);
    ZKReg::Init(Key("k"));
    // Opening still succeeds, so Init makes the registry usable and the failure comes from the
    // write itself, with a message unlike the one for a key that cannot be created.
    store.mWriteResult = ZKReg::kSetFailed;
    testing::internal::CaptureStderr();
    ZKReg::SetString(Key("k"), Key("v"), "x");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not set the supported types."), std::string::npos) << err;
}

TEST(Registry, InitTriesTwiceOnAccessDenied) {
    FakeStore store;
    StoreGuard guard(&store);
    store.mOpenResult = ZKReg::kAccessDenied;
    ZKReg::Init(Key("k"));
    // Access denied leads to one more attempt, and after the second refusal the registry stays
    // unusable.
    EXPECT_EQ(store.mOpens, 2);
    EXPECT_FALSE(ZKReg::IsUsable());
    ZKReg::SetUint32(Key("k"), Key("v"), 1);
    // The write is stopped before it reaches the store, so the fake has counted none.
    EXPECT_EQ(store.mWrites, 0);
    // A missing key makes it usable; once usable, Init does nothing.
    store.mOpenResult = ZKReg::kNotFound;
    ZKReg::Init(Key("k"));
    EXPECT_TRUE(ZKReg::IsUsable());
    // One further open was enough this time, 2 + 1 = 3: a missing key is an answer and is not
    // tried again.
    EXPECT_EQ(store.mOpens, 3);
    ZKReg::Init(Key("k"));
    // The count stays at 3, as the registry is already usable and the store is not asked.
    EXPECT_EQ(store.mOpens, 3);
}

TEST(Registry, TheFileLivesUnderTheXdgConfigHome) {
    HomeGuard home;
    // The guard has unset XDG_CONFIG_HOME, so the path falls back to ".config" below the home.
    EXPECT_EQ(ZKReg::RegistryFilePath(), home.Path() + "/.config/vornquil/registry.json");
    TempFolder t;
    EnvGuard xdg("XDG_CONFIG_HOME", t.Path().c_str());
    EXPECT_EQ(ZKReg::RegistryFilePath(), t.Path() + "/vornquil/registry.json");
}

// ---------------------------------------------------------------------------------------------
// Two processes write the registry at once; the values survive the processes.

namespace {

// Both sides of the process test use this count: the writer to choose its names, the checker to
// ask for them again.
constexpr int kValuesPerWriter = 150;
const char* const kChildVar = "ZKCOMMON_REGISTRY_CHILD";

// Runs this test program again as a child with one test selected and the variable set.
pid_t SpawnChild(const std::string& filter, const std::string& job) {
    // The parent leaves at once with the child's id, or with -1 when fork failed, which the
    // callers check for.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Set after the fork, so the job exists only in the child and the parent's own
    // RegistryChild.Job stays idle. The new program inherits the variable along with
    // XDG_CONFIG_HOME.
    setenv(kChildVar, job.c_str(), 1);
    const std::string arg = "--gtest_filter=" + filter;
    // "/proc/self/exe" is the running test program, so no path to it is needed. execl returns only
    // when it fails.
    execl("/proc/self/exe", "zkcommon_test", arg.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    // _exit ends the forked copy without running exit handlers or flushing the stdio buffers
    // inherited from the parent. The parent sees 127 as a failed child.
    _exit(127);
}

// Gives the exit code, or -1 when waiting failed or the child was ended by a signal, so a crash
// cannot look like the 0 of a passed test.
int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The child's side: "write:<prefix>" writes kValuesPerWriter values, "check:<prefix>,<prefix>"
// reads them all back. Without the variable it does nothing.
TEST(RegistryChild, Job) {
    const char* job = getenv(kChildVar);
    // In an ordinary run of all tests the variable is unset and this test passes without touching
    // the registry.
    if (job == nullptr) return;
    const std::string text(job);
    const cAssetKey path = Key("SOFTWARE\\Vornquil\\Chirpadoo");
    // The child decides anew whether the registry is usable, through the folder it inherited from
    // the parent.
    ZKReg::Reset();
    ZKReg::Init(path);
    ASSERT_TRUE(ZKReg::IsUsable());
    if (text.rfind("write:", 0) == 0) {
        const std::string prefix = text.substr(6);
        for (int i = 0; i < kValuesPerWriter; ++i) {
            const std::string name = prefix + std::to_string(i);
            // Even numbers are stored as numbers and odd ones as texts, so each writer puts 75 of
            // each kind into the file. The checker has to follow the same rule.
            if (i % 2 == 0)
                ZKReg::SetUint32(path, cAssetKey::FromText(name.c_str()), static_cast<uint32>(i));
            else
                ZKReg::SetString(path, cAssetKey::FromText(name.c_str()), name.c_str());
        }
        return;
    }
    // Any job that is not "write:" must be "check:"; an unknown one fails here, and the child's
    // exit code tells the parent.
    ASSERT_EQ(text.rfind("check:", 0), 0u);
    std::stringstream prefixes(text.substr(6));
    std::string prefix;
    int found = 0;
    // "a,b" is read as the prefixes "a" and "b", and for each of them the writer's names are built
    // again.
    while (std::getline(prefixes, prefix, ',')) {
        for (int i = 0; i < kValuesPerWriter; ++i) {
            const std::string name = prefix + std::to_string(i);
            const cAssetKey key = cAssetKey::FromText(name.c_str());
            if (i % 2 == 0) {
                // The numbers written lie between 0 and 149, so this start value cannot pass for a
                // stored one.
                uint32 n = 0xFFFFFFFFu;
                EXPECT_TRUE(ZKReg::GetUint32(path, key, &n)) << name;
                EXPECT_EQ(n, static_cast<uint32>(i)) << name;
            } else {
                char buffer[64] = {};
                EXPECT_TRUE(ZKReg::GetString(path, key, buffer, sizeof buffer)) << name;
                EXPECT_EQ(std::string(buffer), name);
            }
            ++found;
        }
    }
    // The count is fixed for two prefixes: 2 * 150 = 300. It also catches a job text from which no
    // prefix was read, as the loop would then check nothing.
    EXPECT_EQ(found, 2 * kValuesPerWriter);
}

TEST(RegistryProcesses, TwoWritersAtOnceLoseNoUpdateAndValuesSurviveARestart) {
    // Sets XDG_CONFIG_HOME in this process before the children start; they inherit it and so all
    // work on the same file.
    RegistryHome reg;
    // Both writers are started before either waits: their writes interleave.
    const pid_t a = SpawnChild("RegistryChild.Job", "write:a");
    const pid_t b = SpawnChild("RegistryChild.Job", "write:b");
    // Both starts are checked before waiting, as waitpid with -1 would wait for whichever child
    // ends first.
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // A child whose test failed exits with a code other than 0, so its failed checks show up here.
    EXPECT_EQ(WaitExit(a), 0);
    EXPECT_EQ(WaitExit(b), 0);

    // Every value of both writers is in the file.
    Json::Value root;
    std::istringstream in(ReadText(reg.File()));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr));
    // The names a0 to a149 and b0 to b149 are all different, so 300 entries mean that neither
    // writer saved an older state over the other's values.
    EXPECT_EQ(root["SOFTWARE\\Vornquil\\Chirpadoo"].size(), static_cast<Json::ArrayIndex>(2 * kValuesPerWriter));
    EXPECT_EQ(Mode(reg.File()), 0600);
    // No temporary file stays behind.
    for (const auto& e : std::filesystem::directory_iterator(reg.Folder())) {
        // Besides the registry only its lock file may remain, since that is a file of its own and
        // is not removed after use.
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "registry.json" || name == "registry.lock") << name;
    }

    // A new process reads them all back.
    const pid_t c = SpawnChild("RegistryChild.Job", "check:a,b");
    // The checker starts after both writers have ended, so what it reads can come only from the
    // file and not from any process's memory.
    ASSERT_GT(c, 0);
    EXPECT_EQ(WaitExit(c), 0);
}
