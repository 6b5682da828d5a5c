#pragma once
// The terminal the program was started on is the streamer's: only the program's own terminal
// writer (the log's streamer lines, the address and the stop line) speaks there. Libraries and
// child processes write to the standard output and error, which point at the log file instead
// (or, until it opens, at a holding file whose text the log takes over).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace ZKPlatform {

// The process's terminal record: one a process (the framework library exports it).
struct cHeldOutput;
struct cTerminalSlot {
    std::atomic<int> mOut{-1};   // the terminal's standard output, kept
    std::atomic<int> mErr{-1};   // the terminal's standard error, kept: the writer's
    std::atomic<cHeldOutput*> mHold{nullptr};  // what 1 and 2 take until the log file opens
    std::atomic<bool> mOnFile{false};          // 1 and 2 append to the log file
    char mLogPath[4096] = {};                  // that file, once they do
    std::atomic<size_t> mRotateBytes{0};       // TurnOverOutputPast
    std::mutex mRotateLock;
};

// What 1 and 2 may hold before the log file opens, and what a program the bot starts may write
// into the log in one run: the rest is dropped, and counted.
constexpr size_t kHeldOutputBytes = 1 << 20;
constexpr size_t kChildOutputBytes = 1 << 20;

// First thing in main: keeps the standard output and error the process was started with as the
// terminal's (close-on-exec copies) and points descriptors 1 and 2 at a pipe whose reader keeps
// the first kHeldOutputBytes and counts the rest. Without it (tests, tools) the terminal is
// descriptor 2 and nothing is redirected.
void HoldTerminal();

// The descriptor the terminal writer writes to: the kept standard error, else 2.
int TerminalDescriptor();

// Writes `size` bytes of `text` to the terminal whole (a short write goes on where it stopped).
void TerminalWrite(const char* text, size_t size);
// printf-style, one call for the whole line.
void TerminalPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Once the log file is open: what was held is appended to `path` (with a line counting what was
// dropped), and descriptors 1 and 2 append to it from now on. False (nothing changed) when it
// cannot be opened (errno value in *err, when given) or the terminal is not held.
bool SendOutputToFile(const char* path, int* err = nullptr);
// When the log file cannot be opened: what was held is dropped and descriptors 1 and 2 write to
// /dev/null for the rest of the run. False when the terminal is not held.
bool DropOutput();
// True while descriptors 1 and 2 are held (not yet the log file nor /dev/null).
bool OutputHeld();

// The log file `path`, open on `fileFd`, when it has grown past `limit` bytes: it is renamed to
// "<path>.1" (replacing the one before), a new one is made at `path` and put on `fileFd`, on the
// debug output's descriptor and, when they append to the log, on descriptors 1 and 2. When another
// writer turned it over already, `fileFd` follows to the new file. True when `fileFd` changed.
bool RotateOutputFile(const char* path, int fileFd, size_t limit);
// The log file that 1 and 2 append to is turned over past `bytes` (0: never) by
// TurnOverOutputIfFull, which the readers of the children's output call after each write.
void TurnOverOutputPast(size_t bytes);
void TurnOverOutputIfFull();

// Before an exec that keeps the terminal (the updater, the program started again): descriptors 1
// and 2 are the terminal's again.
void GiveTerminalBack();

// Replaces the process by argv[0] (looked up in PATH when it holds no slash) with argv, in
// `folder` (null: the current one), keeping its pid, process group and terminal: descriptors 1
// and 2 are the terminal's again, every other descriptor above 2 closes, only SIGINT and SIGTERM
// stay blocked (for the new program to unblock once its handler is in place) and SIGPIPE has its
// default action. In a build with LeakSanitizer its leak check runs first, into the log. Returns
// only when that failed: the errno value (the stop signals unblocked again).
int ExecOnTerminal(const std::vector<std::string>& argv, const char* folder);

}  // namespace ZKPlatform
