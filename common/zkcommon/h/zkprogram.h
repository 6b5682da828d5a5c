#pragma once
// What the start-ups of the programs (chirpadoo, vqupdate) share: the log channel mask from the
// settings, the program's system logs, and adding a service by its class.
#include <cstddef>

#include "zkiconfig.h"
#include "zktypes.h"

namespace ZKProgram {

// A log switch of the command line and the channel bits it sets (true) or clears (false).
struct cLogSwitch {
    const char* key;
    uint32 bits;
};

// "log", with every channel but FILE (and the script channel) when logAll is on, then each
// switch that was given, in table order.
uint32 ComputeLogMask(cIConfig* config, const cLogSwitch* switches, size_t count);

// Opens <AppLogs>/<name>.syslog with the flags `logFlags` (default `defaultFlags`) and the mask
// "log", and with logSmokeTest also <name>.smoke.syslog; both go into the framework. Of the
// main log's lines only those said with ZKLogStreamer reach the terminal; the file keeps all. The
// debug output (what is said while no log writes: the last words of the memory manager, a report
// the log could not take) goes to the end of the main log's file as well, until EndDebugOutput.
void OpenLogs(cIConfig* config, const char* name, uint32 defaultFlags, uint32 levelMask);
// Closes and drops both logs (the debug output still goes to the file).
void CloseLogs();

// Set while the settings are read: why the working folder given as AppCWD cannot be changed to.
constexpr const char* kAppCWDRefused = "AppCWDRefused";
// The start refused for that folder: one line on the terminal names it and says that `who` (the
// bot, the updater) stops; the settings, the framework and the memory pools are let go. False, and
// nothing done, when the folder was usable.
bool RefuseUnusableWorkingFolder(tAutoRefCount<cIConfig>& config, const char* who);
// `value` as an absolute path: a relative one is taken from `startFolder` (the folder the program
// was started in), "." and ".." folded away; empty stays empty.
cZKString AbsoluteFrom(const cZKString& startFolder, const char* value);
// A path setting the streamer may give at the start, and whether it holds a ';'-separated list.
struct cPathSetting {
    const char* key;
    bool list;
};
// Every one of `settings` that is present and not empty is made absolute against `startFolder`,
// once, before anything uses it: a relative path then means the same after the working folder
// changed, and in the program a restart starts again.
void MakePathsAbsolute(cIConfig* config, const cZKString& startFolder, const cPathSetting* settings, size_t count);
// Gives the debug output back to standard error, once nothing more is said.
void EndDebugOutput();

// Takes the program's instance mark (the first free number of `skuId`) for the life of the
// process and writes AppInstanceId, AppInstance and AppMultipleInstancesRunning; the number.
uint32 TakeInstanceMark(cIConfig* config, uint32 skuId);

// Creates the object of `classId` and adds it as the service `serviceId`; a failure is a level-2
// log line and the start-up goes on.
void AddServiceByClass(uint32 classId, uint32 serviceId);

}  // namespace ZKProgram
