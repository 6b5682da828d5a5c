#pragma once
// The terminal the program was started on is the streamer's: only the program's own terminal
// writer (the log's streamer lines, the address and the stop line) speaks there. Libraries and
// child processes write to the standard output and error, which point at the log file instead
// (or, until it opens, at a holding file whose text the log takes over).
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace ZKPlatform {

// The process's terminal record: one a process (the framework library exports it).
struct cTerminalSlot {
    std::atomic<int> mOut{-1};   // the terminal's standard output, kept
    std::atomic<int> mErr{-1};   // the terminal's standard error, kept: the writer's
    std::atomic<int> mHold{-1};  // what 1 and 2 took before the log file opened
};

// First thing in main: keeps the standard output and error the process was started with as the
// terminal's (close-on-exec copies) and points descriptors 1 and 2 at an anonymous holding file.
// Without it (tests, tools) the terminal is descriptor 2 and nothing is redirected.
void HoldTerminal();

// The descriptor the terminal writer writes to: the kept standard error, else 2.
int TerminalDescriptor();

// Writes `size` bytes of `text` to the terminal whole (a short write goes on where it stopped).
void TerminalWrite(const char* text, size_t size);
// printf-style, one call for the whole line.
void TerminalPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Once the log file is open: what the holding file took is appended to `path`, and descriptors 1
// and 2 append to it from now on. False (nothing changed) when it cannot be opened or the
// terminal is not held.
bool SendOutputToFile(const char* path);

// Before an exec that keeps the terminal (the updater, the program started again): descriptors 1
// and 2 are the terminal's again.
void GiveTerminalBack();

// Replaces the process by argv[0] (looked up in PATH when it holds no slash) with argv, in
// `folder` (null: the current one), keeping its pid, process group and terminal: descriptors 1
// and 2 are the terminal's again, every other descriptor above 2 closes, no signal is blocked and
// SIGPIPE has its default action. Returns only when that failed: the errno value.
int ExecOnTerminal(const std::vector<std::string>& argv, const char* folder);

}  // namespace ZKPlatform
