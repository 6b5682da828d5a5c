#pragma once
// Debug output, call stacks and the assertion policy (there is no message box on Linux).
#include <atomic>
#include <string>

#include "zkplatform_types.h"

namespace ZKPlatform {

// The answers the assertion dialog used to offer.
enum eAssertAnswer : int32 { kAssertRetry = 0, kAssertIgnore = 1, kAssertAbort = 2 };

struct cAssertInfo {
    const char* mExpression;
    const char* mMessage;
    int mLine;
    const char* mFile;
    const char* mReport;  // the whole report, call stack included
};

// A hook sees every assertion report of the process and gives the answer.
struct cAssertHook {
    eAssertAnswer (*mFn)(const cAssertInfo& info, void* context);
    void* mContext;
};

// Installs `hook` process-wide (null removes it); returns the hook it replaced.
// The hook object must outlive its installation.
const cAssertHook* SetAssertHook(const cAssertHook* hook);
const cAssertHook* GetAssertHook();

// The answer from the ZK_ASSERT environment variable: continue (default), ignore or abort.
eAssertAnswer AssertAnswerFromEnvironment();

// Writes text to the debugger-output stand-in (standard error, or the descriptor set below).
void DebugOutput(const char* text);
// Sends this module's DebugOutput to `fd` (appended, the caller keeps it open) instead of
// standard error; -1 goes back to standard error. For a program's last lines after its log
// closed.
void SetDebugOutputDescriptor(int fd);
// The descriptor SetDebugOutputDescriptor set; -1 when none.
int DebugOutputDescriptor();
// One line per frame above the caller, "%p (%s): %s: %s\n" (address, module, file, function).
std::string CallStack(int skipFrames);
// The path of the running program, or "<vornquil app>".
std::string ProgramPath();
bool DebuggerAttached();
// Breaks into an attached debugger (SIGTRAP), otherwise aborts the process.
void Break();

}  // namespace ZKPlatform
