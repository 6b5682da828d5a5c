#pragma once
// Starting programs, opening addresses and documents, Base64 with line breaks, and the short
// random identifier of an installation.
#include <string>
#include <vector>

#include "zkplatform_spawn.h"
#include "zkstring.h"

// Splits a command line into argv. Words are separated by blanks (space, tab, CR, LF); a double
// quote starts or ends a group in which blanks belong to the word, and the quotes themselves are
// dropped, so -dir="/a b/c" gives the one word -dir=/a b/c and "" gives an empty word. Nothing
// else is special: no backslash escapes, no variables, no shell. False (out cleared) for an
// unbalanced quote.
bool SplitCommandLine(const char* commandLine, std::vector<std::string>& out);

// Starts the command line (split by SplitCommandLine, the program looked up in PATH) as a new
// process in its own session and logs "ProcessExecute(%s) - succeeded" or "... - failed" (level
// 6, MAIN) with the text up to the first space. With `process`, the caller receives the child and
// must WaitChild or ReleaseChild it (zkplatform_spawn.h); without, the child is reaped when it
// ends. On failure `process` is left untouched.
bool ProcessExecute(const cZKString& commandLine, ZKPlatform::cChildProcess* process = nullptr);
// The same with the argument list as it is (argv[0] the program): no splitting, so an argument
// may hold blanks and quotes. `folder` (null: the caller's) is the child's working folder. The
// log line names argv[0] only.
bool ProcessExecute(const std::vector<std::string>& argv, const char* folder = nullptr,
                    ZKPlatform::cChildProcess* process = nullptr);

// The show commands a show mode selects (the values of the desktop's window-show commands).
enum eZKShowCommand : int32 {
    kShowHide = 0,
    kShowNormal = 1,
    kShowMinimized = 2,
    kShowMaximized = 3,
};
// 1 maximised, 2 minimised, 3 hidden, any other value normal.
eZKShowCommand ShowCommandFromMode(int showMode);

// Opens `file` with the verb "open" (null or empty means "open"; other verbs are refused):
// - an http or https address goes to xdg-open as its one argument;
// - an executable file is started directly, with `parameters` split by SplitCommandLine and the
//   working folder `folder` (null or empty: the caller's);
// - any other existing regular file (a document) goes to xdg-open as one absolute path;
// - anything else (folders, other schemes, missing files) is refused with a log line.
// There is no desktop here: `window` and the show mode change nothing. True when the program
// started.
bool ShellExecuteFile(void* window, const char* verb, const char* file, const char* parameters, const char* folder,
                      int showMode);

// Base64 (RFC 4648 alphabet, '=' padding) of `length` bytes into `out`, with CR LF after each
// full group that brings the line to `lineLength` characters or more; no NUL is written. Returns
// the number of characters written. `out` needs Base64EncodedSize(length, lineLength) bytes.
size_t Base64Encode(const uint8* data, size_t length, char* out, size_t lineLength);
// The number of characters Base64Encode writes for these arguments.
size_t Base64EncodedSize(size_t length, size_t lineLength);
// Base64 of `bytes` on one line, whatever their length (headers, credentials).
std::string Base64Line(const std::string& bytes);

// out = "%04x-%04x-%04x-%04x" from a new random (version 4) GUID: its first 32-bit field, its two
// 16-bit fields, and its last two bytes. Returns out.
cZKString& CreateGuidString(cZKString& out);
