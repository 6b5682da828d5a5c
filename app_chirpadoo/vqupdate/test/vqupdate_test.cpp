// The updater: its checks in-process, and the real program in a temporary install folder with the
// program's stand-in (the real application object and start-up) handing over to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "vqupdate_app.h"
#include "zkfilehash.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkplatform_spawn.h"
#include "zktest_support.h"
#include "zktest_tempfolder.h"
#include "zktest_paths.h"

namespace {

namespace fs = std::filesystem;

// Read in one piece at its size: the program stand-ins are tens of megabytes, and a string
// stream growing piece by piece cost most of these tests' time.
std::string ReadFile(const std::string& path) {
    // Opening at the end makes tellg() give the size at once. A missing file comes back as an
    // empty string, not as an error, which lets Log() and Marker() be polled before the programs
    // have created their files.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::string();
    const std::streamoff size = in.tellg();
    if (size <= 0) return std::string();
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(bytes.data(), size);
    // The file may still be written to by another process, so the string is cut to the bytes that
    // were really read; what is added later is seen by the next call.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Whether two files hold the same bytes, compared a piece at a time (the program stand-ins are
// too large to read whole for every comparison).
bool SameBytes(const std::string& a, const std::string& b) {
    // The error_code overloads turn a missing file into "not the same" instead of an exception,
    // and different sizes settle the answer without reading anything.
    std::error_code ea, eb;
    const auto sizeA = fs::file_size(a, ea);
    const auto sizeB = fs::file_size(b, eb);
    if (ea || eb || sizeA != sizeB) return false;
    std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
    std::vector<char> pieceA(1 << 16), pieceB(1 << 16);
    // The streams are tested before a read, so the last short piece is still compared. With 100000
    // bytes the first read gives 65536 and the second 34464 with end-of-file set; that piece is
    // checked and then the loop ends.
    while (inA && inB) {
        inA.read(pieceA.data(), static_cast<std::streamsize>(pieceA.size()));
        inB.read(pieceB.data(), static_cast<std::streamsize>(pieceB.size()));
        if (inA.gcount() != inB.gcount() ||
            !std::equal(pieceA.begin(), pieceA.begin() + inA.gcount(), pieceB.begin()))
            return false;
    }
    // A stream that could not be opened skips the loop without reaching end-of-file, so it counts
    // as a difference. Two empty files hit the end on their first read and are equal.
    return inA.eof() && inB.eof();
}

// The inner scope closes the stream, so the text is on file before the mode is set and before a
// started process looks at it. chmod gives the exact mode whatever the umask is, also for a file
// that was there already.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// The length is passed along, so the zero bytes of a packed file are hashed like the others.
std::string Sha256Hex(const std::string& bytes) { return ZKHash::Sha256Hex(bytes.data(), bytes.size()); }

// Waits (bounded, generous) until `done` holds.
bool WaitFor(const std::function<bool()>& done, int seconds = 90) {
    // A steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the clock, so it runs at least once and still counts if it comes true during
    // the last sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs a program to its end and gives its exit code, 0 to 255. The negative results can't be mixed
// up with one: -1 when it was not started, -2 when it ran out of time, -3 when a signal ended it.
int RunProgram(const std::vector<std::string>& argv, const std::string& folder, int seconds = 120) {
    ZKPlatform::cChildProcess child;
    if (!ZKPlatform::SpawnProcess(argv, folder.c_str(), &child, nullptr)) return -1;
    int status = -1;
    if (!ZKPlatform::WaitChild(child, static_cast<uint32>(seconds) * 1000u, &status)) {
        // After the kill the child is waited for without a limit, so that it is reaped and no
        // longer uses the test's folder when the caller goes on.
        kill(child.mPid, SIGKILL);
        ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// An install folder with the updater and the program's stand-in, the program's data folder, a
// lock folder and the marker the started programs write to, all in a temporary folder.
class UpdaterTest : public cZKTempFolderTest {
protected:
    UpdaterTest() : cZKTempFolderTest("vqupdate_") {}
    void SetUp() override {
        cZKTempFolderTest::SetUp();
        mInstall = Path("install");
        mWork = Path("work");
        mData = Path("docs/Vornquil/chirpadoo");
        mMarker = Path("argv.marker");
        for (const std::string& f : {mInstall, mWork, mData, Path("run")}) fs::create_directories(f);
        // XDG_RUNTIME_DIR is meant to be open to its owner alone, hence the mode 0700.
        chmod(Path("run").c_str(), 0700);
        // The tests work on copies, because an update replaces the program file and the build's
        // own fixture is what OldTreeWhole() compares with afterwards.
        fs::copy_file(zktest::BuildPath(VQUPDATE_PROGRAM), mInstall + "/vqupdate");
        fs::copy_file(zktest::BuildPath(HANDOVER_FIXTURE), mInstall + "/chirpadoo");
        WriteFile(mInstall + "/keep.txt", "an installed file the package does not carry");
        WriteFile(mInstall + "/data.txt", "old data");
        // A folder the half-moving package would put a file in the place of.
        fs::create_directories(mInstall + "/zzz");
        // These come before any program is started. InitSettings reads VQUPDATE_ARGS ahead of the
        // command line, so a value from the developer's shell could otherwise change the runs, and
        // the new program's script finds its marker file through HANDOVER_MARKER.
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("HOME", dir.c_str()));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("XDG_RUNTIME_DIR", Path("run").c_str()));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("XDG_CONFIG_HOME", Path("config").c_str()));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("XDG_DOCUMENTS_DIR", Path("docs").c_str()));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("HANDOVER_MARKER", mMarker.c_str()));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("CHIRPADOO_ARGS", nullptr));
        mEnv.emplace_back(std::make_unique<cZKScopedEnv>("VQUPDATE_ARGS", nullptr));
        MakePackages();
    }
    void TearDown() override {
        // The environment entries go first, in the reverse order of SetUp, since their values are
        // paths inside the temporary folder.
        mEnv.clear();
        cZKTempFolderTest::TearDown();
    }
    // The new release: a program that says "new", a new file and a changed one. The broken one
    // fails half-way: its last entry lies below a file. The half-moving one extracts whole, but
    // its last file (by name) would replace a folder of the install: the files moved before it
    // go back.
    void MakePackages() {
        const std::string script = Path("make.py");
        // The script in the package appends "new" and its arguments, joined by spaces, as one
        // line, which the tests search for. In the half-moving package data.txt and
        // plugins/qxnew/readme.txt sort before zzz, so both a replaced file and a new folder have
        // to be undone.
        WriteFile(script, R"PY(
import io, sys, tarfile
def add(t, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    t.addfile(info, io.BytesIO(data))
new = b'#!/bin/sh\necho "new $*" >> "$HANDOVER_MARKER"\n'
with tarfile.open(sys.argv[1], 'w:gz') as t:
    add(t, 'chirpadoo', new, 0o755)
    add(t, 'NEWMARKER.txt', b'installed by the update\n')
    add(t, 'data.txt', b'new data')
    add(t, 'plugins/qxnew/readme.txt', b'a new folder')
with tarfile.open(sys.argv[2], 'w:gz') as t:
    add(t, 'chirpadoo', new, 0o755)
    add(t, 'NEWMARKER.txt', b'installed by the update\n')
    add(t, 'NEWMARKER.txt/inner', b'cannot be written below a file')
with tarfile.open(sys.argv[3], 'w:gz') as t:
    add(t, 'chirpadoo', new, 0o755)
    add(t, 'data.txt', b'new data')
    add(t, 'plugins/qxnew/readme.txt', b'a new folder')
    add(t, 'zzz', b'a file where the install has a folder')
)PY");
        // All three lie in the download folder, because the updater refuses a package from
        // anywhere else before it looks at the contents.
        mGood = mData + "/chirpadoo.2.0.tar.gz";
        mBroken = mData + "/chirpadoo.2.1.tar.gz";
        mHalf = mData + "/chirpadoo.2.2.tar.gz";
        ASSERT_EQ(RunProgram({"python3", script, mGood, mBroken, mHalf}, dir), 0);
        // The hashes are taken from the files just written. A gzip header can carry the time of
        // packing, so a package built again need not have its earlier hash, and a test that calls
        // MakePackages() twice must use the new one.
        mGoodSha = Sha256Hex(ReadFile(mGood));
        mBrokenSha = Sha256Hex(ReadFile(mBroken));
        mHalfSha = Sha256Hex(ReadFile(mHalf));
    }
    // The updater is started from its copy in the install folder, which matters because it starts
    // again only the program that lies beside it.
    std::vector<std::string> Updater(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {mInstall + "/vqupdate"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    std::string Log() { return ReadFile(mWork + "/logs/vqupdate.syslog"); }
    std::string Marker() { return ReadFile(mMarker); }
    // Checks every trace an unfinished update could leave: a replaced program or data file, a new
    // file, a new folder even if empty, the folder zzz turned into a file, and a file set aside
    // under a .vqupdate-old name at any depth.
    bool OldTreeWhole() {
        bool asideLeft = false;
        for (const auto& e : fs::recursive_directory_iterator(mInstall))
            asideLeft = asideLeft || e.path().string().find(".vqupdate-old") != std::string::npos;
        return SameBytes(mInstall + "/chirpadoo", zktest::BuildPath(HANDOVER_FIXTURE)) && !fs::exists(mInstall + "/NEWMARKER.txt") &&
               ReadFile(mInstall + "/data.txt") == "old data" && fs::exists(mInstall + "/keep.txt") &&
               !fs::exists(mInstall + "/plugins") && fs::is_directory(mInstall + "/zzz") && !asideLeft;
    }
    // Looks at the top level of the temporary folder, which is the parent of the install folder,
    // for names that begin with .vqupdate-; the asides inside the install are OldTreeWhole()'s
    // part.
    bool NoStagingLeft() {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".vqupdate-", 0) == 0) return false;
        return true;
    }
    // The program's stand-in holding its instance mark until released.
    void Hold(ZKPlatform::cChildProcess& child) {
        // The caller has to end this child: it writes the release file and then waits for the
        // process, as the refusal test does.
        ASSERT_TRUE(ZKPlatform::SpawnProcess({mInstall + "/chirpadoo", "-handover=hold", "-release=" + Path("release")},
                                             mWork.c_str(), &child, nullptr));
        // It says so once its instance mark is held.
        ASSERT_TRUE(WaitFor([&] { return Marker().find("\nholding\n") != std::string::npos; })) << Marker();
    }

    std::string mInstall, mWork, mData, mMarker, mGood, mBroken, mHalf, mGoodSha, mBrokenSha, mHalfSha;
    std::vector<std::unique_ptr<cZKScopedEnv>> mEnv;
};

TEST_F(UpdaterTest, TheProgramHandsOverAndTheUpdaterInstallsAndRestartsTheNewOne) {
    // The stand-in runs the application object's pending-update path, which starts the updater.
    ASSERT_EQ(RunProgram({mInstall + "/chirpadoo", "-handover=update", "-pkgpath=" + mGood, "-pkgsha=" + mGoodSha}, mWork), 0);
    ASSERT_NE(Marker().find("handed over -16"), std::string::npos) << Marker();
    // The new program gets the arguments the old one was started with, and the UI switch.
    const std::string started = "new -handover=update -pkgpath=" + mGood + " -pkgsha=" + mGoodSha + " -enableUI=1";
    ASSERT_TRUE(WaitFor([&] { return Marker().find(started) != std::string::npos; })) << Marker() << Log();
    // The updater was the program's own process: the new program is that process again.
    EXPECT_TRUE(WaitFor([&] { return Log().find("upgrade installation complete") != std::string::npos; })) << Log();
    EXPECT_EQ(ReadFile(mInstall + "/NEWMARKER.txt"), "installed by the update\n");
    EXPECT_EQ(ReadFile(mInstall + "/data.txt"), "new data");
    EXPECT_EQ(ReadFile(mInstall + "/plugins/qxnew/readme.txt"), "a new folder");
    EXPECT_TRUE(fs::exists(mInstall + "/keep.txt")) << "files the package does not carry stay";
    // While it is replaced, the old data.txt is kept under this name so that it can be put back; a
    // finished update must remove it.
    EXPECT_FALSE(fs::exists(mInstall + "/data.txt.vqupdate-old"));
    EXPECT_TRUE(NoStagingLeft());
    // The old program was not started again; only the new one, once.
    EXPECT_EQ(Marker().find("old -enableUI=1"), std::string::npos) << Marker();
    // The first and the last place of the text are the same only if it occurs once, so a second
    // start of the new program would show here.
    EXPECT_EQ(Marker().find(started), Marker().rfind(started)) << Marker();
    // Installed, the package is gone from the download folder; the others stay.
    EXPECT_FALSE(fs::exists(mGood));
    EXPECT_TRUE(fs::exists(mBroken));
}

TEST_F(UpdaterTest, RefusedOrFailedInstallsKeepTheOldTreeAndRestartTheOldProgram) {
    const std::string elsewhere = Path("elsewhere.tar.gz");
    fs::copy_file(mGood, elsewhere);
    // Each case breaks one condition. The first three and the last are refused before anything is
    // installed, the other two fail during extraction and during the move, and all must end with
    // the same old tree and a restart.
    struct {
        const char* what;
        std::string pkg;
        std::string sha;
        const char* line;
        bool backup;
    } cases[] = {
        {"wrong hash", mGood, Sha256Hex("something else"), "update refused: the package does not match its SHA-256", false},
        {"no hash", mGood, "", "update refused: no SHA-256 was given for the package", false},
        {"outside the download folder", elsewhere, mGoodSha, "update refused: the package is not in the download folder", false},
        {"extraction fails half-way", mBroken, mBrokenSha, "upgrade installation failed (code 2)", false},
        {"the move fails half-way", mHalf, mHalfSha, "the package has a file where the install has a folder: zzz", false},
        {"backup without a destination", mGood, mGoodSha, "update refused: the backup could not be made", true},
    };
    bool waited = false;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Marker and log are cleared for each case. Otherwise the restart line or the refusal of
        // the case before would satisfy the checks at once.
        fs::remove(mMarker);
        fs::remove(mWork + "/logs/vqupdate.syslog");
        fs::remove(Path("release"));
        std::vector<std::string> args = {"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=update",
                                         "-pkg=" + tc.pkg, std::string("-backup=") + (tc.backup ? "1" : "0")};
        // An empty hash leaves the switch out altogether, so the case tests a missing -sha256 and
        // not an empty value.
        if (!tc.sha.empty()) args.push_back("-sha256=" + tc.sha);
        ZKPlatform::cChildProcess holder;
        if (!waited) {
            // Once with the program still running: the updater waits for its mark to go.
            Hold(holder);
            args.push_back("-instance=201600010");
        }
        ZKPlatform::cChildProcess updater;
        ASSERT_TRUE(ZKPlatform::SpawnProcess(Updater(args), mWork.c_str(), &updater, nullptr));
        if (!waited) {
            // The order matters: first the log shows that the updater waits, then the marker is
            // checked for a restart, and only then is the holder released. After the release a
            // restart is correct and the check would prove nothing.
            ASSERT_TRUE(WaitFor([&] { return Log().find("waiting for") != std::string::npos; })) << Log();
            EXPECT_EQ(Marker().find("-enableUI=1"), std::string::npos) << "nothing restarts while the program runs";
            WriteFile(Path("release"), "");
            int status = -1;
            ASSERT_TRUE(ZKPlatform::WaitChild(holder, 60000, &status));
            waited = true;
        }
        int status = -1;
        ASSERT_TRUE(ZKPlatform::WaitChild(updater, 120000, &status));
        // A refused update still ends with 0, since the old program is started again. Had that
        // hand-over been refused too, ProcessMain would have returned AppExit::kInitError.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const std::string log = Log();
        EXPECT_NE(log.find(tc.line), std::string::npos) << log;
        EXPECT_TRUE(OldTreeWhole());
        EXPECT_TRUE(NoStagingLeft());
        // The restarted program writes its marker from its own process: give it its time.
        EXPECT_TRUE(WaitFor([&] { return Marker().find("old -enableUI=1") != std::string::npos; })) << Marker();
        EXPECT_TRUE(fs::exists(tc.pkg)) << "a package that was not installed stays";
    }
}

// The destination is the install folder itself, so the copy lands inside its own source. The
// backup folder has to be left out, or the backup would take itself in.
TEST_F(UpdaterTest, ABackupCopiesTheInstallButNotItsLogsOrEarlierBackups) {
    fs::create_directories(mInstall + "/logs");
    WriteFile(mInstall + "/logs/old.log", "log");
    fs::create_directories(mInstall + "/sub");
    WriteFile(mInstall + "/sub/inner.txt", "inner");
    ASSERT_EQ(RunProgram(Updater({"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=update", "-pkg=" + mGood,
                           "-sha256=" + mGoodSha, "-backup=1", "-dst=" + mInstall, "-dst_ver=1.0"}),
                  mWork),
              0);
    const std::string backup = mInstall + "/backup/1.0";
    // The backup holds "old data" while the install ends with "new data", which shows that the
    // copy was made before the files were moved.
    EXPECT_EQ(ReadFile(backup + "/data.txt"), "old data");
    EXPECT_EQ(ReadFile(backup + "/sub/inner.txt"), "inner");
    EXPECT_TRUE(SameBytes(backup + "/chirpadoo", zktest::BuildPath(HANDOVER_FIXTURE)));
    EXPECT_FALSE(fs::exists(backup + "/logs"));
    EXPECT_FALSE(fs::exists(backup + "/backup"));
    EXPECT_EQ(ReadFile(mInstall + "/data.txt"), "new data") << Log();
    EXPECT_TRUE(WaitFor([&] { return Marker().find("new -enableUI=1") != std::string::npos; })) << Marker();
    // A version folder name that is no plain name is refused (the installed package is gone:
    // a new one).
    EXPECT_FALSE(fs::exists(mGood));
    MakePackages();
    fs::remove(mMarker);
    // Taken as a path, backup/../../x would lead out of the install folder to a neighbour of it,
    // so the name is refused before it is used.
    ASSERT_EQ(RunProgram(Updater({"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=update", "-pkg=" + mGood,
                           "-sha256=" + mGoodSha, "-backup=1", "-dst=" + mInstall, "-dst_ver=../../x"}),
                  mWork),
              0);
    EXPECT_NE(Log().find("DoBackup: the version folder name is not a plain name"), std::string::npos);
}

TEST_F(UpdaterTest, RestartStartsOnlyTheProgramBesideTheUpdater) {
    // Both extra programs can really be run, so a refusal comes from the updater's rule and not
    // from a missing file. One has the wrong name in the right folder, the other the right name in
    // the wrong folder.
    fs::copy_file(zktest::BuildPath(HANDOVER_FIXTURE), mInstall + "/other");
    chmod((mInstall + "/other").c_str(), 0755);
    fs::create_directories(Path("elsewhere"));
    fs::copy_file(zktest::BuildPath(HANDOVER_FIXTURE), Path("elsewhere/chirpadoo"));
    // No restart does not imply an error: an unknown action or none at all asks for nothing and
    // ends with 0, while a restart that was asked for and refused ends with 254.
    struct {
        const char* what;
        std::vector<std::string> args;
        bool restarted;
        int code;  // a refused restart says so and ends with 254
    } cases[] = {
        {"the program", {"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=restart"}, true, 0},
        {"another program beside it", {"-app=" + mInstall + "/other", "-dir=" + mWork, "-action=restart"}, false, 254},
        {"a program elsewhere", {"-app=" + Path("elsewhere/chirpadoo"), "-dir=" + mWork, "-action=restart"}, false, 254},
        {"no folder", {"-app=" + mInstall + "/chirpadoo", "-action=restart"}, false, 254},
        {"action with a capital", {"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=Restart"}, false, 0},
        {"no arguments", {}, false, 0},
        {"update without a package", {"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=update"}, true, 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        fs::remove(mMarker);
        fs::remove(mWork + "/logs/vqupdate.syslog");
        EXPECT_EQ(RunProgram(Updater(tc.args), mWork), tc.code);
        // A started program writes its marker from its own process: give it its time.
        if (tc.restarted)
            EXPECT_TRUE(WaitFor([&] { return Marker().find("old -enableUI=1") != std::string::npos; })) << Log();
        else
            EXPECT_EQ(Marker(), "");
        const std::string log = Log();
        EXPECT_NE(log.find("app.Run"), std::string::npos);
        // This holds for the refused cases as well: the framework run itself ends with 0, and
        // ProcessMain turns the result into AppExit::kInitError afterwards, when HandOverRefused()
        // says so.
        EXPECT_NE(log.find("app.Exit(0) kOk"), std::string::npos) << log;
        EXPECT_TRUE(OldTreeWhole());
    }
    // The log is removed before each case, so this reads the log of the last one, the update
    // without a package; that case has to stay at the end of the table.
    EXPECT_NE(Log().find("No update found"), std::string::npos);
}

// The values hold quotes, a variable and backticks, which a shell on the way would change. -cfg
// and -action would alter the updater's own run if it read them: InitSettings would load the file,
// and the restart would become an update.
TEST_F(UpdaterTest, TheProgramsArgumentsAfterTheSeparatorReachItUnchanged) {
    const std::vector<std::string> passed = {"-PortBaseHTTP=9123", "-adminPassword=a b\"c'd $HOME;`x`", "-cfg=/x y/z.cfg",
                                             "plain word", "-action=update"};
    std::vector<std::string> args = {"-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=restart", "--"};
    args.insert(args.end(), passed.begin(), passed.end());
    EXPECT_EQ(RunProgram(Updater(args), mWork), 0);
    // The UI switch is added behind the passed arguments, so the wait is for the last one
    // expected.
    ASSERT_TRUE(WaitFor([&] { return Marker().find("arg:-enableUI=1") != std::string::npos; })) << Log();
    std::vector<std::string> got;
    std::istringstream lines(Marker());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("arg:", 0) == 0) got.push_back(line.substr(4));
    std::vector<std::string> expected = passed;
    expected.push_back("-enableUI=1");
    EXPECT_EQ(got, expected) << "each as one argument, none read as the updater's own";
    EXPECT_EQ(Log().find("No update found"), std::string::npos) << "the passed -action was not the updater's";
}

// The result counts the updater's own arguments with the program name. In the last row the first
// "--" is at index 2, so 2 is returned and everything behind it, the second "--" included, goes to
// the program.
TEST(UpdaterArguments, TheSeparatorAndTheUISwitch) {
    struct {
        std::vector<const char*> argv;
        int own;
        std::vector<std::string> program;
    } split[] = {
        {{"vqupdate"}, 1, {}},
        {{"vqupdate", "-action=restart"}, 2, {}},
        {{"vqupdate", "-action=restart", "--"}, 2, {}},
        {{"vqupdate", "-a=1", "--", "-b=2", "--", "c"}, 2, {"-b=2", "--", "c"}},
    };
    for (auto& tc : split) {
        std::vector<char*> argv;
        for (const char* a : tc.argv) argv.push_back(const_cast<char*>(a));
        // The list ends with a null pointer, as main's does, and the count passed on leaves it
        // out.
        argv.push_back(nullptr);
        // The list starts out filled, so the rows without a separator also show that
        // SplitArguments empties it.
        std::vector<std::string> program = {"left over"};
        EXPECT_EQ(VQUpdate::SplitArguments(static_cast<int>(tc.argv.size()), argv.data(), &program), tc.own);
        EXPECT_EQ(program, tc.program);
    }
    // The switch is added only when the arguments don't name it yet, whatever its case:
    // -enableui=0 stays as the user's choice, while -enableUIx=1 is another name and does not
    // count.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> started;
    } ui[] = {
        {{}, {"/i/chirpadoo", "-enableUI=1"}},
        {{"-PortBaseHTTP=9000"}, {"/i/chirpadoo", "-PortBaseHTTP=9000", "-enableUI=1"}},
        {{"-enableUI=1", "-x=1"}, {"/i/chirpadoo", "-enableUI=1", "-x=1"}},
        {{"-enableui=0"}, {"/i/chirpadoo", "-enableui=0"}},
        {{"-enableUIx=1"}, {"/i/chirpadoo", "-enableUIx=1", "-enableUI=1"}},
    };
    for (auto& tc : ui) EXPECT_EQ(cVQUpdate_App::ProgramStartArgs("/i/chirpadoo", tc.args), tc.started);
}

// With -s=1 ProcessMain logs the refusal and does not call AppMain, so the valid restart request
// beside it is not carried out, the exit code is 0 and the marker stays empty.
TEST_F(UpdaterTest, ServiceModeIsNotSupported) {
    fs::remove(mWork + "/logs/vqupdate.syslog");
    EXPECT_EQ(RunProgram(Updater({"-s=1", "-app=" + mInstall + "/chirpadoo", "-dir=" + mWork, "-action=restart"}), mWork), 0);
    EXPECT_NE(Log().find("service mode is not supported"), std::string::npos);
    EXPECT_EQ(Marker(), "");
}

}  // namespace
