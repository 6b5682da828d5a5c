#pragma once
// Process start-up: the settings every later stage reads, the logs, and the application run.
#include <string>
#include <vector>

#include "zkiconfig.h"
#include "zktypes.h"

namespace Chirpadoo {

// Product number: first part of the instance mark's name, and the version check's product.
constexpr uint32 kSKUId = 20160001;

// Fills `config` from, weakest first: the defaults, the registry file (InstallLocation and
// RuntimeLocation only), CHIRPADOO_ARGS, the command line and the file named by `cfg`; then takes
// the instance mark and derives the ports, the folders and the log channel mask. Changes the
// working folder to AppCWD.
void BootstrapSettings(cIConfig* config, int argc, char** argv);

// The log channel mask of the merged settings (logAll and the per-channel switches).
uint32 ComputeLogMask(cIConfig* config);
// Set by BootstrapSettings: true when a log switch came from CHIRPADOO_ARGS, the command line or
// the cfg file (those win over the stored log settings).
constexpr const char* kLogSwitchesGiven = "logSwitchesGiven";
// Set by BootstrapSettings: true when PortBaseHTTP came from CHIRPADOO_ARGS, the command line or
// the cfg file (it then wins over the web server port the admin page stored).
constexpr const char* kPortBaseGiven = "PortBaseHTTPGiven";
// Set by BootstrapSettings: the stored RuntimeLocation that no longer exists (the folder the
// program was started in is used instead).
constexpr const char* kRuntimeLocationGone = "RuntimeLocationGone";
// Set by BootstrapSettings: the folder the program was started in (absolute). Relative paths the
// streamer gave are taken from it, and a restart starts the program there again.
constexpr const char* kStartFolder = "AppStartFolder";
// The settings that name a folder or a file the streamer may give at the start; BootstrapSettings
// makes each absolute against the start folder.
const std::vector<const char*>& PathSettings();
// The web ports' base when nothing names one: HTTP on base + instance, HTTPS 400 above.
constexpr uint16 kDefaultPortBase = 8080;
// False when the port base given at start cannot give the web UI its ports: it is not a whole
// number, or the HTTP or HTTPS port it gives (each wrapped to 16 bits) is 0. `value` is then the
// text as given. True when it can be used or none was given.
bool PortBaseUsable(cIConfig* config, std::string& value);

// The arguments the process was started with (the program's own name left out), as
// BootstrapSettings found them; a restart or an update starts the program with them again.
const std::vector<std::string>& StartArguments();
// Set by BootstrapSettings: true when audioMusicFolders came from CHIRPADOO_ARGS, the command
// line or the cfg file (it then wins over the folders the music page stored).
constexpr const char* kMusicFoldersGiven = "audioMusicFoldersGiven";

// The updater's argument list (its path first) the process becomes at the end of its run, by
// exec: the restart and the update keep the process the streamer's shell waits for, so Ctrl+C
// still stops the bot and its lines still reach that terminal.
void HandOverAtTheEnd(std::vector<std::string> updaterArgs);
// Replaces the process by the updater named by HandOverAtTheEnd, unless a stop signal came since;
// returns only when there was none to start (true) or it could not be started (false: a terminal
// line says so).
bool RunHandOver();

// Opens the system log (and the smoke-test log when logSmokeTest is on) into the framework.
void InitLogging(cIConfig* config);
// The media folder (ZKPath::MediaFolder) made when it is missing. A folder made now takes every
// plain file of the shipped folder (ZKPath::ShippedMediaFolder): the shipped media and the
// uploads an earlier version kept there, which stay where they were; a line says where media
// now live. Every start puts the shipped files (those kShippedMediaList names) that the folder
// lacks in place and keeps every file it has. False when the folder cannot be made.
bool PrepareMediaFolder(cIConfig* config);
// The list of the shipped media, in the shipped folder: {"files": [paths below that folder]}.
constexpr const char* kShippedMediaList = "shipped.json";
// Closes and drops both logs.
void ShutdownLogging();

// A line on the smoke-test log (when there is one).
void SmokeLog(const char* text);
void SmokeLogTick(uint32 tick);

// Creates the application object, runs the framework loop and returns the exit code.
int32 AppMain(void* instance);

// The whole process: pools, settings, logs, the run (or the service run) and teardown.
int ProcessMain(int argc, char** argv);

}  // namespace Chirpadoo
