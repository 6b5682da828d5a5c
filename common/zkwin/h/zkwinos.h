#pragma once
// Operating-system helpers: the pending-update check, message boxes, the folder picker, the
// clipboard, the process's CPU load and physical memory, and the display enumeration that fills
// the display settings.
//
// On a Linux server: the pending update is the package system's flag file, a message box is a
// log line answered at once with its default button, the folder picker and the clipboard have
// nothing to offer, and the display enumeration finds no display (which is no error).
#include <string>
#include <vector>

#include "zkplatform_system.h"
#include "zkstring.h"

// Message box kinds and answers.
namespace ZKMessageBox {
enum eKind : int32 {
    kOk = 0,
    kAbortRetryIgnore = 1,
    kOkError = 2,
    kYesNo = 5,
};
}

// True when the system waits for a restart to finish an update.
bool HasPendingOSUpdate();
// The flag file HasPendingOSUpdate looks at (null: the system's own).
void SetPendingOSUpdateFlagFile(const char* path);

// Logs caption and text (level 6, channel WINA) and answers at once with the kind's default
// button: 0 (OK, Abort, Yes).
int32 ShowMessageBox(int32 kind, const char* caption, const char* text, bool topmost);
// No folder picker here: the choice is empty (cancelled).
void BrowseForFolder(cZKString& out, const cZKString& initialFolder);
// No clipboard without a display: false and an empty text.
bool GetClipboardText(cZKString& out);

// CPU load of the process: InitCPUUsage takes the first sample, each UpdateCPUUsage stores the
// load since the previous one under "CPUAppPercent" as a percentage of all processors (0..100).
void InitCPUUsage();
void UpdateCPUUsage();
// Total physical memory in KiB (0 when unknown).
void GetTotalPhysicalMemoryKB(uint64& out);
// Where the CPU and memory figures come from (null: the machine's own).
void SetSystemInfoSource(ZKPlatform::cISystemInfo* source);

// The display enumeration, in two steps so that the settings are written on the main thread
// only: CollectDisplayModes reads the display source (any thread, no settings touched) and
// ApplyDisplayChoice writes the result (main thread).
struct cZKDisplayChoice {
    bool mHaveDevices = false;  // the source named at least one display device
    bool mRemote = false;       // a remote desktop session
    bool mDeviceChosen = false;
    std::string mDeviceName;  // the chosen device's description
    std::string mDeviceId;    // the chosen device's name
    uint32 mDeviceIndex = 0;
    // The chosen device's usable modes, widest first.
    std::vector<ZKPlatform::cDisplayMode> mModes;
    enum eChoice : uint32 { kNone = 0, kUser = 1, kCurrent = 2, kBest = 3 };
    uint32 mChoiceKind = kNone;
    ZKPlatform::cDisplayMode mChosen;
};

// The display modes a program may use: devices 0..9 of the source, modes of at least 800 x 600
// at 32 bits per pixel at the current refresh rate (any rate when it is 0 or 1), the primary
// device (or, with `useSecondary`, the last attached other one). `userMode` is the mode asked
// for on the command line (all zero when none).
cZKDisplayChoice CollectDisplayModes(ZKPlatform::cIDisplaySource* source, const ZKPlatform::cDisplayMode& userMode,
                                     bool useSecondary);
// Writes the modes ("vidresw%d", ..., "vidrescount"), the device and the chosen mode into the
// settings; without a usable mode sets the graphics error (1, or 2 in a remote session) and
// reports false. A source with no devices at all changes nothing and reports false.
bool ApplyDisplayChoice(const cZKDisplayChoice& choice);

// Both steps on the calling thread (the main thread) over the machine's displays.
bool EnumDisplay();
// The same over a given display source.
bool EnumDisplayFrom(ZKPlatform::cIDisplaySource* source);
