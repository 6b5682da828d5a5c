#pragma once
// The program's version and build number, published once as configuration values, and the
// instance marks that number the running copies of a program (the updater watches them).
#include "zkstring.h"

// What a program knows of its own build. The running program's record comes from the project
// version of the build and the compile date of the version module; tests pass their own.
struct cZKVersionInfo {
    // False: the program carries no version numbers, like a file without a version resource.
    bool mHasVersion;
    uint16 mFileVersion[4];     // major, minor, patch, build
    uint16 mProductVersion[4];  // the same four numbers of the product
    const char* mProductName;
    // The compiler's date text: "Mmm dd yyyy", the day padded with a space ("Dec  2 2023").
    const char* mBuildDate;
};

// The running program's own record.
const cZKVersionInfo& ZKCompiledVersion();

// Once per process: ReadVersionInfo, then "AppVersionFriendly" = "v" + "AppVersion" + "[d]".
// Main thread, at start-up. Does nothing (and stays due) while no configuration is reachable.
void InitVersionKey(const cZKVersionInfo& info = ZKCompiledVersion());

// Once per process: "AppBuildNumber" (yyyymmdd of the build date) and "AppVersion" (the file
// version of "ExeFilename", or the build number when there is none); the file version also
// publishes "versionMajor", "versionMinor", "versionPatch" and "versionBuild".
void ReadVersionInfo(const cZKVersionInfo& info = ZKCompiledVersion());

// One entry of a program's version record: "FILEVERSION" and "PRODUCTVERSION" (any case) give
// "%d.%d.%d.%d" and store the four numbers in the configuration; "FileVersion",
// "ProductVersion" and "ProductName" (any case) give their texts. Empty for a null or empty file
// name, a record without version, or any other name.
cZKString GetVersionInfo(const char* fileName, const char* name, const cZKVersionInfo& info = ZKCompiledVersion());

// Writes the compiler date text as eight digits yyyymmdd and a NUL into out and returns out.
// Null when out is null or smaller than 9 bytes, the text is null or not exactly 11 characters,
// or its month is not an English three-letter abbreviation.
char* ParseBuildDate(char* out, uint16 size, const char* dateText);

// Finds the first instance number from `instance` upwards whose mark is free, takes it for the
// rest of the process and returns it; `name` becomes "%d%d" of the application id and that
// number. *anotherRunning (when given) tells whether the first number tried was taken. A mark
// that cannot be made at all leaves that number to this instance (logged).
uint32 CreateInstanceSemaphore(cZKString& name, uint32 appId, uint32 instance, bool* anotherRunning);

// True while a running process holds the mark of that name. The name does not say where the
// application id ends, so every reading of it as two "%d" numbers is checked. Creates nothing.
bool InstanceSemaphoreExists(const cZKString& name);

// A release version text: one to four groups of 1-5 digits separated by dots ("2", "1.10.3.7").
// Only such a text may go into a file name or a command line.
bool IsReleaseVersionText(const char* text);

// Compares two release version texts group by group as numbers, a missing group counting as 0
// ("1.2" == "1.2.0"); <0, 0 or >0. A text that is no release version sorts below every one.
int CompareReleaseVersions(const char* a, const char* b);

// Test seam: clears the once-flags of InitVersionKey and ReadVersionInfo.
void ResetVersionInfoOnce();
