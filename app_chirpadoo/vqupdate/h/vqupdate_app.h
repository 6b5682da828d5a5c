#pragma once
// The updater. The main program starts it with its own path, its working folder, its instance
// mark and an action, and ends its run; the updater waits until the mark is gone, installs the
// checked package ("update") and starts the program again with "-enableUI=1".
#include <functional>
#include <string>
#include <vector>

#include "zkapplication.h"
#include "zkiconfig.h"
#include "zkstring.h"

class cIZKEventHandler;
class cIZKAssetManager;

namespace VQUpdate {

// Product number of the updater's own instance mark.
constexpr uint32 kSKUId = 20170001;

// Defaults, VQUPDATE_ARGS, USERNAME, the command line and the `cfg` file, the instance mark,
// the folders and the log mask; changes the working folder to AppCWD.
void InitSettings(cIConfig* config, int argc, char** argv);
uint32 ComputeLogMask(cIConfig* config);
// The whole process: pools, settings, log, the run, teardown. Service mode is not supported:
// it says so and ends with 0.
int ProcessMain(int argc, char** argv);
// The updater's own arguments end at the first "--": returns their count (with argv[0]); the
// words after it go to `programArgs` (the program's arguments for its next start).
int SplitArguments(int argc, char** argv, std::vector<std::string>* programArgs);

// What an install does with a package that passed its checks: extract it into a staging
// folder beside the install folder, then move its files into place. False (the install folder
// as it was) on any failure; `code` holds tar's exit status or -1.
bool InstallPackage(const std::string& package, const std::string& installFolder, const std::string& logFile,
                    int* code);

}  // namespace VQUpdate

class cVQUpdate_App : public cZKApplication {
public:
    cVQUpdate_App();
    ~cVQUpdate_App() override;

    bool AddLibraries() override { return true; }
    bool AddFactories() override;
    bool AddServices() override;
    bool InitPreFramework() override { return true; }
    bool InitServices() override;
    bool InitApplication() override;
    // The first tick runs the action and ends the run.
    int32 OnTick(uint32 tick, float& elapsed) override;
    bool ShutdownApplication() override;

    // "update" without the restart: wait, check the package, back up, install.
    void ApplyUpdate();
    // Wait, then start the program (only chirpadoo beside the updater) with the arguments it
    // ran with, each as one argument (no shell), and "-enableUI=1" unless they name enableUI.
    void RestartApplication();
    // The arguments the program is started with again (those after "--").
    static void SetProgramArguments(std::vector<std::string> args);
    static const std::vector<std::string>& GetProgramArguments();
    // The program's argument list for its start: the program, its arguments, "-enableUI=1".
    static std::vector<std::string> ProgramStartArgs(const std::string& program, const std::vector<std::string>& args);
    // The program the process becomes once the updater's run has ended (by exec: the same pid,
    // process group and terminal as the program that handed over); false when there is none.
    static bool TakeNextProgram(std::vector<std::string>& args, std::string& folder);
    // Waits (bounded) until each port of `ports` ("<port>,<port>") can be listened on again; past
    // 5 s a terminal line says so. False when a stop signal ended the wait.
    static bool WaitForPortsFree(const std::string& ports, uint32 pollMs, uint32 boundMs);
    // True once the hand-over was refused (a terminal line said why): the updater ends non-zero.
    static bool& HandOverRefused();
    // Test seam: replaces the start of the program (argument list, working folder).
    std::function<bool(const std::vector<std::string>&, const std::string&)> mStartOverride;
    // Copies `dst` into dst/backup/dst_ver; false when the destination is not a usable folder.
    bool DoBackup();

    // The checks, public for the tests. The install folder is the folder of realpath(app); it
    // must be the updater's own folder and the program must be named chirpadoo. Empty when not.
    static std::string InstallFolderOf(const std::string& app, const std::string& updaterFolder);
    // The package is a regular file inside `dataFolder` whose SHA-256 is `sha256`.
    static bool CheckPackage(const std::string& package, const std::string& dataFolder, const std::string& sha256,
                             std::string* why);
    // The main program's data folder: the updater's own, with the program's name instead.
    static std::string MainDataFolder();
    // Polling interval while the main program still runs (test seam).
    uint32 mWaitMs = 2000;
    // How long the instance lock is waited for (test seam).
    uint64 mLockWaitMs = 30000;

private:
    // Until the program's instance lock is free: false when a stop signal came, or when it was
    // still held after mLockWaitMs (the hand-over is then refused). Past 5 s a terminal line says
    // what it waits for.
    bool WaitForProgramEnd(bool logWaiting);
    static void Refuse(const char* line);

    int32 mExitCode = 0;
    bool mDone = false;
    bool mInstalledOrRefused = false;
};
