// The updater's application object and its two actions.
#include "vqupdate_app.h"

#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "corefactory.h"
#include "zkassert.h"
#include "zkassetfactory.h"
#include "zkcom_api.h"
#include "zkcommonfactory.h"
#include "zkeventhandler.h"
#include "zkfilehash.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zknetfactory.h"
#include "zkpathutils.h"
#include "zkplatform_process.h"
#include "zkplatform_spawn.h"
#include "zkplatform_terminal.h"
#include "zkplatform_thread.h"
#include "zkprogram.h"
#include "zkservice.h"
#include "zksysutils.h"
#include "zkthread.h"
#include "zkversion.h"

namespace fs = std::filesystem;

namespace {

// The updater handles only a program of this file name: InstallFolderOf refuses any other,
// MainDataFolder uses it as a folder name and RestartApplication starts it from the install
// folder.
constexpr const char* kProgramName = "chirpadoo";

// The hand-over slot: RestartApplication fills it and TakeNextProgram empties it after the run. It
// lives outside the application object, and an empty argument list means there is nothing to
// start.
std::pair<std::vector<std::string>, std::string>& NextProgram() {
    static std::pair<std::vector<std::string>, std::string> next;
    return next;
}
// Bounds each wait for tar, so that InstallPackage can look for a stop request between two waits.
constexpr uint32 kInstallerWaitMs = 500;
// How often a wait looks for a stop signal, and after how long it says on the terminal what it
// waits for.
constexpr uint32 kStopLookMs = 50;
constexpr uint64 kWaitingLineMs = 5000;

cIFramework* Fw() { return VQ()->Framework(); }
cIConfig* Config() { return Fw()->GetConfig(); }
std::string Setting(const char* key) { return Config()->GetString(cAssetKey("%s", key)).GetString(); }

// Resolves links and ".." and gives an empty string for an empty path or one that does not exist,
// so callers test for empty instead of reading errno.
std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return !path.empty() && realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// Works on the text alone: "/opt/bot/chirpadoo" gives "/opt/bot", "/chirpadoo" gives "/", and a
// name without a slash gives an empty string.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Compares text, so both paths must be resolved beforehand. The slash after the prefix keeps
// "/data/bot2/x" from counting as inside "/data/bot", and a folder is not under itself.
bool IsUnder(const std::string& path, const std::string& root) {
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

// One file moved into the install folder, and what it replaced.
struct cMoved {
    std::string mTarget;
    // The file's place in the staging folder; a rollback moves it back there, and it then goes
    // when InstallPackage removes that folder.
    std::string mSource;
    std::string mAside;  // the old file, renamed; empty when there was none
};

// Undoes the moves last to first. Each new file must leave its target name before the old file can
// take that name back.
void RollBack(std::vector<cMoved>& moved, std::vector<std::string>& createdFolders) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::rename(it->mTarget.c_str(), it->mSource.c_str());
        if (!it->mAside.empty()) std::rename(it->mAside.c_str(), it->mTarget.c_str());
    }
    // Parents were created before their subfolders, so walking backwards removes "a/b" before "a".
    // This comes after the files because rmdir only removes empty folders.
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it) rmdir(it->c_str());
}

// Moves every entry of `staging` into `install`; on a failure everything moved goes back.
bool MoveTreeIntoPlace(const std::string& staging, const std::string& install) {
    // The tree is listed completely before anything moves, so the renames do not change a folder
    // that is still being walked.
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::error_code ec;
    // These calls report errors through ec instead of throwing. An error ends the loop, and the
    // check after it gives up while the install folder is still untouched.
    for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        // The + 1 skips the slash after the staging path: "/opt/.vqupdate-Ab12Cd/lib/x.so" becomes
        // "lib/x.so".
        const std::string rel = it->path().string().substr(staging.size() + 1);
        // is_directory follows links, so a link to a folder needs the second test. It counts as a
        // file and is moved as the link it is.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(rel);
        else
            files.push_back(rel);
    }
    if (ec) {
        ZKLog(3, kLogMAIN, "the extracted package cannot be read: %s", ec.message().c_str());
        return false;
    }
    // In name order, whatever order the file system lists them in: parents before their
    // folders, and the same install for the same package every time.
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    std::vector<std::string> created;
    std::vector<cMoved> moved;
    for (const std::string& rel : folders) {
        const std::string target = install + "/" + rel;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder in the install does not pass as a
        // folder and the package is refused there.
        if (lstat(target.c_str(), &st) == 0) {
            // A folder that is already there is kept with whatever else it holds. It is not added
            // to the created list, so a rollback does not try to remove it.
            if (S_ISDIR(st.st_mode)) continue;
            ZKLog(3, kLogMAIN, "the package has a folder where the install has a file: %s", rel.c_str());
            RollBack(moved, created);
            return false;
        }
        if (mkdir(target.c_str(), 0755) != 0) {
            ZKLog(3, kLogMAIN, "cannot create %s: %s", target.c_str(), std::strerror(errno));
            RollBack(moved, created);
            return false;
        }
        created.push_back(target);
    }
    for (const std::string& rel : files) {
        cMoved m{install + "/" + rel, staging + "/" + rel, std::string()};
        struct stat st {};
        // With lstat a link in the install is set aside as a link, and the file it points to is
        // not touched; a dangling link is noticed too.
        if (lstat(m.mTarget.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                ZKLog(3, kLogMAIN, "the package has a file where the install has a folder: %s", rel.c_str());
                RollBack(moved, created);
                return false;
            }
            // The old file stays in its own folder under a longer name, "x.so" as
            // "x.so.vqupdate-old", so setting it aside and putting it back are plain renames on
            // one file system.
            m.mAside = m.mTarget + ".vqupdate-old";
            if (std::rename(m.mTarget.c_str(), m.mAside.c_str()) != 0) {
                ZKLog(3, kLogMAIN, "cannot set %s aside: %s", m.mTarget.c_str(), std::strerror(errno));
                RollBack(moved, created);
                return false;
            }
        }
        if (std::rename(m.mSource.c_str(), m.mTarget.c_str()) != 0) {
            ZKLog(3, kLogMAIN, "cannot move %s into place: %s", rel.c_str(), std::strerror(errno));
            // This file is not in the moved list yet, so RollBack would not know about it; its old
            // version has to be put back here first.
            if (!m.mAside.empty()) std::rename(m.mAside.c_str(), m.mTarget.c_str());
            RollBack(moved, created);
            return false;
        }
        // Recorded only after the new file is in place, so each entry RollBack sees stands for a
        // completed move.
        moved.push_back(m);
    }
    // The old files are deleted only once every new one is in place; until then a failure still
    // needs them for the rollback.
    for (const cMoved& m : moved)
        if (!m.mAside.empty()) unlink(m.mAside.c_str());
    return true;
}

}  // namespace

namespace VQUpdate {

// tar unpacks into a staging folder, and MoveTreeIntoPlace touches the install folder only after
// tar ended with 0. Once the staging folder exists, success and failure both leave through the
// removal at the end.
bool InstallPackage(const std::string& package, const std::string& installFolder, const std::string& logFile,
                    int* code) {
    // Stays -1 when the staging folder cannot be made or tar cannot be started, which the caller
    // can tell from an exit status of tar.
    if (code != nullptr) *code = -1;
    // Beside the install folder, on the same file system, so that the files move by rename.
    std::string staging = FolderOf(installFolder) + "/.vqupdate-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
    // buffer. For "/opt/bot" the folder becomes something like "/opt/.vqupdate-Ab12Cd".
    if (mkdtemp(staging.data()) == nullptr) {
        ZKLog(3, kLogMAIN, "upgrade installation failed: no staging folder (%s)", std::strerror(errno));
        return false;
    }
    // Each element is one argument, so a package path with spaces needs no quoting.
    const std::vector<std::string> argv = {"tar", "-xzf", package, "-C", staging};
    ZKLog(6, kLogMAIN, "tar -xzf %s -C %s", package.c_str(), staging.c_str());
    ZKPlatform::cChildProcess child;
    int err = 0;
    bool ok = false;
    if (!ZKPlatform::SpawnProcess(argv, nullptr, &child, &err, logFile.c_str())) {
        ZKLog(3, kLogMAIN, "ProcessExecute(tar) - failed (%s)", std::strerror(err));
    } else {
        int status = -1;
        while (!ZKPlatform::WaitChild(child, kInstallerWaitMs, &status)) {
            // The install is left half done only for the streamer's stop: the old files were
            // not moved yet, the staging folder goes.
            if (ZKPlatform::IsStopRequested()) {
                // tar is asked to end and then waited for without a limit, so it no longer writes
                // into the staging folder when that is removed. If the signal ended it, the code
                // below is 128 + 15 = 143 and nothing is moved.
                kill(child.mPid, SIGTERM);
                ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status);
                break;
            }
            ZKThread::Sleep(10);
            ZKLog(6, kLogMAIN, "upgrade installation in progress");
        }
        // Follows the shell's convention: an exit with 2 gives 2, and an end by signal 9 gives
        // 137, so a killed tar cannot look like a success.
        const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (code != nullptr) *code = exitCode;
        if (exitCode != 0)
            ZKLog(3, kLogMAIN, "upgrade installation failed (code %d)", exitCode);
        else if (!MoveTreeIntoPlace(staging, installFolder))
            ZKLog(3, kLogMAIN, "upgrade installation failed (code %d)", -1);
        else
            ok = true;
    }
    if (ok) ZKLog(6, kLogMAIN, "upgrade installation complete");
    std::error_code ec;
    // After a success only the emptied folders are left here, after a failure also the unpacked
    // files. An error while removing them does not change the result.
    fs::remove_all(staging, ec);
    return ok;
}

}  // namespace VQUpdate

cVQUpdate_App::cVQUpdate_App() = default;
cVQUpdate_App::~cVQUpdate_App() = default;

bool cVQUpdate_App::AddFactories() {
    ZKLog(6, kLogINIT, "\t- Registering Core Factory");
    RegisterCoreFactory();
    ZKLog(6, kLogINIT, "\t- Registering Common Factory");
    RegisterCommonFactory();
    ZKLog(6, kLogINIT, "\t- Registering Asset Factory");
    RegisterAssetFactory();
    ZKLog(6, kLogINIT, "\t- Registering Net Factory");
    RegisterNetFactory();
    return true;
}

bool cVQUpdate_App::AddServices() {
    ZKProgram::AddServiceByClass(kCID_cZKEventHandler, kSID_EventHandler);
    ZKProgram::AddServiceByClass(kCID_cZKAssetManager, kSID_AssetManager);
    return true;
}

// A missing event handler does not stop the start: the throttle time is set only when the service
// is found, and the result is true either way.
bool cVQUpdate_App::InitServices() {
    tAutoRefCount<cIZKEventHandler> events;
    if (Fw()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)) &&
        events.Get() != nullptr)
        events->SetThrottleTime(100);
    return true;
}

bool cVQUpdate_App::InitApplication() {
    ZKLog(6, kLogINIT, "chirpadoo::InitApplication");
    return true;
}

bool cVQUpdate_App::ShutdownApplication() { return true; }

// The waits and the install all run inside this one tick. mDone keeps a further tick from
// repeating the action, and an action other than the two named here just ends the run.
int32 cVQUpdate_App::OnTick(uint32, float&) {
    if (!mDone) {
        mDone = true;
        const std::string action = Setting("action");
        if (action == "update") {
            ApplyUpdate();
            // Runs whatever ApplyUpdate came to: after a refused or failed update the program that
            // is in place is still started again.
            RestartApplication();
        } else if (action == "restart") {
            RestartApplication();
        }
    }
    mExitCode = AppExit::kAppExit;
    return mExitCode;
}

// Polls the instance mark every kStopLookMs; an empty instance name means there is nothing to wait
// for. With the default times the log line repeats every 2 s, the terminal line comes once after 5
// s and the refusal after 30 s.
bool cVQUpdate_App::WaitForProgramEnd(bool logWaiting) {
    const cZKString instance = Config()->GetString(cAssetKey("instance"));
    // Monotonic nanoseconds turned into milliseconds, so setting the system clock neither shortens
    // nor lengthens the wait.
    const uint64 start = (ZKPlatform::MonotonicNs() / 1000000ull);
    uint64 logged = 0;
    bool told = false;
    while (instance.Length() != 0 && InstanceSemaphoreExists(instance)) {
        // A stop signal ends the wait without Refuse, so HandOverRefused is not set by it.
        if (ZKPlatform::IsStopRequested()) return false;
        const uint64 now = (ZKPlatform::MonotonicNs() / 1000000ull);
        // logged is 0 until the first line is written, so that line comes at once and later ones
        // at least mWaitMs apart.
        if (logWaiting && (logged == 0 || now - logged >= mWaitMs)) {
            ZKLog(6, kLogMAIN, "waiting for %s to shutdown", Setting("app").c_str());
            logged = now;
        }
        if (!told && now - start >= kWaitingLineMs) {
            told = true;
            ZKLog(4, kLogMAIN, "waiting for the instance lock %s", instance.GetString());
            ZKPlatform::TerminalPrint("Chirpadoo: waiting for another copy of the bot to let go of the instance lock\n");
        }
        if (now - start >= mLockWaitMs) {
            ZKLog(3, kLogMAIN, "the instance lock %s is still held; the bot is not started again", instance.GetString());
            Refuse("Chirpadoo: another copy of the bot holds the instance lock, so the bot stops; stop that copy first\n");
            return false;
        }
        ZKThread::Sleep(kStopLookMs);
    }
    return true;
}

void cVQUpdate_App::Refuse(const char* line) {
    HandOverRefused() = true;
    // The line may hold paths, so it is passed as an argument; a percent sign in it is not read as
    // a format.
    ZKPlatform::TerminalPrint("%s", line);
}

// One flag for the whole process, returned by reference. It does not depend on an application
// object, so it can still be read after the run.
bool& cVQUpdate_App::HandOverRefused() {
    static bool refused = false;
    return refused;
}

std::string cVQUpdate_App::InstallFolderOf(const std::string& app, const std::string& updaterFolder) {
    const std::string real = RealPath(app);
    struct stat st {};
    // The type is tested as well as the execute permission, because a folder can have that
    // permission too.
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(real.c_str(), X_OK) != 0)
        return std::string();
    const std::string folder = FolderOf(real);
    // Cuts the file name off the resolved path: with "/opt/bot/chirpadoo" the folder has 8
    // characters and the name starts at 9. The root folder already ends in the slash, so nothing
    // is added for it.
    if (real.substr(folder.size() + (folder == "/" ? 0 : 1)) != kProgramName) return std::string();
    // Both sides are resolved, so reaching the same folder through a link still matches. An empty
    // updater folder resolves to an empty string and is refused.
    if (folder != RealPath(updaterFolder)) return std::string();
    return folder;
}

std::string cVQUpdate_App::MainDataFolder() {
    // The updater's own data folder is <Documents>/Vornquil/vqupdate; the program's is beside it.
    const std::string own = Setting("AppUserPath");
    const std::string parent = FolderOf(own);
    // RealPath gives an empty string when the program's data folder does not exist, and
    // CheckPackage then refuses the package.
    return parent.empty() ? std::string() : RealPath(parent + "/" + kProgramName);
}

// The package path is resolved first, so a link or ".." is judged by where it leads. dataFolder
// must come resolved, as MainDataFolder returns it. The hash is last because it has to read the
// file.
bool cVQUpdate_App::CheckPackage(const std::string& package, const std::string& dataFolder,
                                 const std::string& sha256, std::string* why) {
    // Lets each check store its reason and return false in one statement; why may be null.
    auto refuse = [why](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    const std::string real = RealPath(package);
    struct stat st {};
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("no such package file");
    if (dataFolder.empty() || !IsUnder(real, dataFolder)) return refuse("the package is not in the download folder");
    if (!ZKHash::IsSha256Hex(sha256.c_str())) return refuse("no SHA-256 was given for the package");
    std::string hex;
    if (!ZKHash::FileSha256Hex(real.c_str(), hex)) return refuse("the package cannot be read");
    if (!ZKHash::SameSha256(hex.c_str(), sha256.c_str())) return refuse("the package does not match its SHA-256");
    return true;
}

void cVQUpdate_App::ApplyUpdate() {
    const std::string package = Setting("pkg");
    // Looked up before the wait but acted on after it, so the wait takes place even without a
    // package.
    const bool found = !package.empty() && ZKPath::Exists(cZKString(package.c_str()));
    WaitForProgramEnd(true);
    if (!found) {
        ZKLog(6, kLogMAIN, "No update found");
        return;
    }
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length. On failure
    // the folder stays empty, and InstallFolderOf then refuses the update.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string updaterFolder = n > 0 ? FolderOf(std::string(self, static_cast<size_t>(n))) : std::string();
    const std::string install = InstallFolderOf(Setting("app"), updaterFolder);
    if (install.empty()) {
        ZKLog(3, kLogMAIN, "update refused: the program is not chirpadoo beside the updater");
        return;
    }
    std::string why;
    if (!CheckPackage(package, MainDataFolder(), Setting("sha256"), &why)) {
        ZKLog(3, kLogMAIN, "update refused: %s", why.c_str());
        return;
    }
    // Off unless the setting asks for it. It runs after the checks and before the first change,
    // and a backup that reports failure stops the update.
    if (Config()->GetBool(cAssetKey("backup"), false)) {
        ZKLog(6, kLogMAIN, "DoBackup");
        if (!DoBackup()) {
            ZKLog(3, kLogMAIN, "update refused: the backup could not be made");
            return;
        }
    }
    ZKLog(6, kLogMAIN, "applying update: %s ", package.c_str());
    ZKLog(6, kLogMAIN, "DoUpdate");
    int code = -1;
    // The resolved path is used for both the install and the removal, so if the setting names a
    // link, the file behind it is what gets deleted.
    const std::string real = RealPath(package);
    // Installed, the package has served: the download folder keeps no old releases.
    if (VQUpdate::InstallPackage(real, install, Setting("AppLogs") + "/vqupdate.log", &code) && unlink(real.c_str()) != 0)
        ZKLog(4, kLogMAIN, "the installed package %s could not be removed: %s", real.c_str(), std::strerror(errno));
}

bool cVQUpdate_App::DoBackup() {
    const std::string dst = RealPath(Setting("dst"));
    const std::string version = Setting("dst_ver");
    struct stat st {};
    // Without a real folder the walk would start from the root of the file system.
    if (dst.empty() || dst == "/" || stat(dst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ZKLog(3, kLogMAIN, "DoBackup: no destination folder");
        return false;
    }
    // A version that SafeName would change is refused, not corrected, because it becomes a folder
    // name under the backup folder. An empty version is allowed and puts the copies directly into
    // "backup".
    if (!version.empty() && cZKString(ZKPath::SafeName(version.c_str())) != cZKString(version.c_str())) {
        ZKLog(3, kLogMAIN, "DoBackup: the version folder name is not a plain name");
        return false;
    }
    const std::string folder = dst + "/backup/" + version;
    ZKDebugLog("create path: %s", folder.c_str());
    zkmkdir(cZKString(folder.c_str()));
    std::error_code ec;
    // The backup folder lies inside the tree being walked, so the walk must not enter it, or it
    // would copy the backup into itself.
    for (fs::recursive_directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (it->is_directory(ec)) {
            // Folders whose path names the backup or the logs are not copied.
            if (path.find("backup") != std::string::npos || path.find("logs") != std::string::npos)
                it.disable_recursion_pending();
            // Folders are not created here but for each file as it is copied, so an empty folder
            // does not appear in the backup.
            continue;
        }
        // The rest of the path keeps its leading slash: with dst "/opt/bot" and version "1.2",
        // "/opt/bot/lib/a.so" goes to "/opt/bot/backup/1.2/lib/a.so".
        const std::string target = folder + path.substr(dst.size());
        zkmkdir(cZKString(FolderOf(target).c_str()));
        std::error_code copyError;
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, copyError);
    }
    return true;
}

void cVQUpdate_App::RestartApplication() {
    const std::string app = Setting("app");
    const std::string dir = Setting("dir");
    const bool usable = !app.empty() && !dir.empty() && ZKPath::Exists(cZKString(app.c_str())) &&
                        ZKPath::IsDirectory(cZKString(dir.c_str()));
    // No message is needed here: WaitForProgramEnd has already refused on the terminal, or a stop
    // signal ended the wait.
    if (!WaitForProgramEnd(false)) return;
    // Each refusal says so on the terminal: the streamer's bot is gone until started again.
    if (!usable) {
        ZKLog(3, kLogMAIN, "restart refused: %s or the folder %s is missing", app.c_str(), dir.c_str());
        Refuse(cZKString::Formatted("Chirpadoo: the updater could not start %s again (it or the folder %s is missing); "
                                    "start the bot again\n",
                                    app.c_str(), dir.c_str())
                   .GetString());
        return;
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string updaterFolder = n > 0 ? FolderOf(std::string(self, static_cast<size_t>(n))) : std::string();
    const std::string install = InstallFolderOf(app, updaterFolder);
    if (install.empty()) {
        ZKLog(3, kLogMAIN, "restart refused: the program is not chirpadoo beside the updater");
        Refuse(cZKString::Formatted("Chirpadoo: the updater could not start %s again (not an executable chirpadoo beside "
                                    "the updater); start the bot again\n",
                                    app.c_str())
                   .GetString());
        return;
    }
    // The program path is built from the resolved install folder and the fixed name, not from the
    // setting, so it is the file InstallFolderOf has checked.
    const std::vector<std::string> args = ProgramStartArgs(install + "/" + kProgramName, GetProgramArguments());
    // A test's override takes the start over completely: the ports are not waited for and the
    // hand-over slot stays as it was.
    if (mStartOverride) {
        mStartOverride(args, dir);
        return;
    }
    // The program that handed over let go of its instance mark; its ports go with it.
    if (!WaitForPortsFree(Setting("ports"), 100, 30000)) return;
    // Nothing is started yet. The arguments and the working folder wait here until TakeNextProgram
    // fetches them after the run.
    NextProgram() = {args, dir};
}

bool cVQUpdate_App::TakeNextProgram(std::vector<std::string>& args, std::string& folder) {
    std::pair<std::vector<std::string>, std::string> next;
    // Swapping with an empty pair clears the slot, so a second call returns false. Both outputs
    // are overwritten even then.
    next.swap(NextProgram());
    args = std::move(next.first);
    folder = std::move(next.second);
    return !args.empty();
}

bool cVQUpdate_App::WaitForPortsFree(const std::string& ports, uint32 pollMs, uint32 boundMs) {
    std::vector<uint16> list;
    // "8080,x,70000" leaves only 8080: a text without digits reads as 0, and numbers outside 1 to
    // 65535 are dropped. With no port left the wait ends at once.
    for (size_t at = 0; at < ports.size();) {
        const size_t comma = std::min(ports.find(',', at), ports.size());
        const long port = std::strtol(ports.substr(at, comma - at).c_str(), nullptr, 10);
        if (port > 0 && port < 65536) list.push_back(static_cast<uint16>(port));
        at = comma + 1;
    }
    // Listened on as the web server does (any address, the address reusable).
    auto free = [](uint16 port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a socket the port cannot be tested, so it counts as free and does not hold up
        // the start.
        if (fd < 0) return true;
        int one = 1;
        // Lets the bind succeed when only closed connections still linger on the port; a socket
        // that is listening there still makes it fail.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        // The probe has to release the port at once, or it would itself keep the program from
        // taking it.
        close(fd);
        return ok;
    };
    const uint64 start = (ZKPlatform::MonotonicNs() / 1000000ull);
    bool told = false;
    for (;;) {
        bool all = true;
        // After the first taken port the others are not probed in this round; the next round
        // starts again from the first.
        for (uint16 port : list) all = all && free(port);
        if (all) return true;
        const uint64 waited = (ZKPlatform::MonotonicNs() / 1000000ull) - start;
        if (waited >= boundMs) {
            // The program then says which port is taken, and stops.
            ZKLog(4, kLogMAIN, "the ports %s are still taken; the program is started anyway", ports.c_str());
            return true;
        }
        if (!told && waited >= kWaitingLineMs) {
            told = true;
            ZKPlatform::TerminalPrint("Chirpadoo: waiting for the web ports %s to be free\n", ports.c_str());
        }
        // A stop signal ends the wait within one step.
        for (uint32 slept = 0; slept < pollMs; slept += kStopLookMs) {
            if (ZKPlatform::IsStopRequested()) return false;
            // The pause is cut into steps: a pollMs of 70 sleeps 50 and then 20. pollMs must be
            // above 0, since with 0 the loop would neither sleep nor look for a stop signal.
            ZKThread::Sleep(std::min(kStopLookMs, pollMs - slept));
        }
    }
}

namespace {
// Kept for the process, not for an application object, so the static setter and getter work before
// one exists.
std::vector<std::string>& ProgramArgumentList() {
    static std::vector<std::string> list;
    return list;
}
}  // namespace

void cVQUpdate_App::SetProgramArguments(std::vector<std::string> args) { ProgramArgumentList() = std::move(args); }

const std::vector<std::string>& cVQUpdate_App::GetProgramArguments() { return ProgramArgumentList(); }

// Builds the list with the program first and its arguments in their order. "-enableUI=0" stays and
// nothing is added, while "-enableUIx" is a different option and "-enableUI=1" still follows. The
// comparison ignores case, and 9 is the length of "-enableUI".
std::vector<std::string> cVQUpdate_App::ProgramStartArgs(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> out = {program};
    bool namesUI = false;
    for (const std::string& a : args) {
        out.push_back(a);
        // "-enableUI", "-enableUI=..." or "-enableUI:...": the streamer's own choice stays.
        namesUI = namesUI || (strncasecmp(a.c_str(), "-enableUI", 9) == 0 &&
                              (a.size() == 9 || a[9] == '=' || a[9] == ':' || a[9] == ' '));
    }
    if (!namesUI) out.push_back("-enableUI=1");
    return out;
}
