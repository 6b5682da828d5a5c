/*
 * Starts programs, opens files and web addresses, and produces Base64 and random identifier text.
 * Command lines are split into argument lists here and handed to ZKPlatform::SpawnProcess as
 * separate arguments. ShellExecuteFile turns down unsuitable input with a logged reason, then
 * either runs the file or gives it to the desktop opener. The Base64 size calculation and the
 * encoder must agree on where lines break, because Base64Line allocates by the first and writes
 * with the second.
 */
#include "zksysutils.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zklog.h"
#include "zktime.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What a refusal may show of the file: an address only by its scheme, since the rest of an
// address can carry a token.
std::string Shown(const char* file) {
    const char* colon = std::strchr(file, ':');
    const char* slash = std::strchr(file, '/');
    // A colon ahead of the first slash is taken as the end of a scheme: "mailto:someone" is shown
    // as "mailto:...", while "/tmp/a:b" is shown whole.
    if (colon != nullptr && (slash == nullptr || colon < slash)) return std::string(file, colon + 1) + "...";
    return file;
}

bool HasControlCharacter(const char* text) {
    // The bytes are read as unsigned, since with a signed char the bytes of UTF-8 letters would be
    // negative and count as below 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// xdg-open with the address or path as its one argument.
bool OpenWithDesktop(const std::string& target) {
    const std::vector<std::string> argv = {"xdg-open", target};
    return ZKPlatform::SpawnProcess(argv, nullptr, nullptr, nullptr);
}

// Returns false in every case, so a caller can log and leave in one statement.
bool Refuse(const char* file, const char* reason) {
    ZKLog(3, kLogMAIN, "ShellExecuteFile(%s) - refused: %s", Shown(file).c_str(), reason);
    return false;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Full groups per line: the line breaks after the group that brings it to lineLength or more.
size_t GroupsPerLine(size_t lineLength) { return lineLength <= 4 ? 1 : (lineLength + 3) / 4; }

}  // namespace

// Only double quotes group, and neither a backslash nor a single quote has a special meaning.
// Quotes may sit inside a word: a"b c"d gives the one argument "ab cd". A null line succeeds with
// no arguments, while an unclosed quote fails and leaves out empty.
bool SplitCommandLine(const char* commandLine, std::vector<std::string>& out) {
    out.clear();
    if (commandLine == nullptr) return true;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char* p = commandLine; *p; ++p) {
        const char c = *p;
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (IsBlank(c)) {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '"') {
            quoted = true;
            // Set by the quote itself, so that a bare "" yields an empty argument although word
            // has no characters.
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) {
        out.clear();
        return false;
    }
    if (inWord) out.push_back(word);
    return true;
}

namespace {

// Arguments never reach the log: only the program's name as the caller wrote it.
bool Spawn(const std::vector<std::string>& argv, const char* folder, const std::string& shown,
           ZKPlatform::cChildProcess* process) {
    ZKPlatform::cChildProcess child;
    // A missing or empty program name counts as a failure without any attempt to start it. The
    // child record is requested only if the caller wants one, and the caller's copy is written
    // only on success.
    const bool ok = !argv.empty() && !argv[0].empty() &&
                    ZKPlatform::SpawnProcess(argv, folder, process != nullptr ? &child : nullptr, nullptr);
    if (!ok) {
        ZKLog(6, kLogMAIN, "ProcessExecute(%s) - failed", shown.c_str());
        return false;
    }
    ZKLog(6, kLogMAIN, "ProcessExecute(%s) - succeeded", shown.c_str());
    if (process != nullptr) *process = child;
    return true;
}

}  // namespace

bool ProcessExecute(const cZKString& commandLine, ZKPlatform::cChildProcess* process) {
    const char* text = commandLine.GetString();
    const char* space = std::strchr(text, ' ');
    // The log name is cut at the first space before any quote is considered, so "my tool" -x is
    // logged as "my with its opening quote.
    const std::string shown = space != nullptr ? std::string(text, space) : std::string(text);
    std::vector<std::string> argv;
    // An empty or unbalanced command line is passed on as an empty list, so Spawn logs the failure
    // like any other.
    if (commandLine.Length() == 0 || !SplitCommandLine(text, argv)) argv.clear();
    return Spawn(argv, nullptr, shown, process);
}

bool ProcessExecute(const std::vector<std::string>& argv, const char* folder, ZKPlatform::cChildProcess* process) {
    // An empty folder is treated like none, and an empty list is logged with an empty name.
    return Spawn(argv, folder != nullptr && folder[0] != '\0' ? folder : nullptr, argv.empty() ? std::string() : argv[0],
                 process);
}

eZKShowCommand ShowCommandFromMode(int showMode) {
    switch (showMode) {
        case 1:
            return kShowMaximized;
        case 2:
            return kShowMinimized;
        case 3:
            return kShowHide;
        default:
            return kShowNormal;
    }
}

// The checks run in order: name, verb, control characters, web address, then the file itself. A
// null or empty verb means "open". Control characters are refused before either route, so neither
// the opener nor a program is handed such a name.
bool ShellExecuteFile(void* window, const char* verb, const char* file, const char* parameters, const char* folder,
                      int showMode) {
    (void)window;
    (void)ShowCommandFromMode(showMode);  // no desktop: every window shows the same
    if (file == nullptr || file[0] == '\0') return Refuse("", "no file");
    if (verb != nullptr && verb[0] != '\0' && strcasecmp(verb, "open") != 0) return Refuse(file, "verb not supported");
    if (HasControlCharacter(file)) return Refuse(file, "control character");

    if (StartsWithNoCase(file, "http://") || StartsWithNoCase(file, "https://")) return OpenWithDesktop(file);

    // Relative paths are the caller's, not the child's working folder's.
    std::string path = file;
    if (path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) return Refuse(file, "no current folder");
        path = std::string(cwd) + "/" + path;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return Refuse(file, "not found");
    // stat follows symbolic links, so a link to a regular file passes, while folders and devices
    // are refused.
    if (!S_ISREG(st.st_mode)) return Refuse(file, "neither an address, a program nor a document");

    // A file this process may execute is run with the parameters. Anything else goes to the
    // desktop opener, where parameters and folder are not used.
    if (access(path.c_str(), X_OK) == 0) {
        std::vector<std::string> argv;
        if (!SplitCommandLine(parameters, argv)) return Refuse(file, "unbalanced quote in the parameters");
        argv.insert(argv.begin(), path);
        return ZKPlatform::SpawnProcess(argv, folder, nullptr, nullptr);
    }
    return OpenWithDesktop(path);
}

std::string Base64Line(const std::string& bytes) {
    // A line longer than the whole text: no break is written.
    const size_t lineLength = (bytes.size() / 3 + 2) * 4 + 4;
    std::string out(Base64EncodedSize(bytes.size(), lineLength), '\0');
    out.resize(Base64Encode(reinterpret_cast<const uint8*>(bytes.data()), bytes.size(), out.data(), lineLength));
    return out;
}

// Gives the exact count Base64Encode writes, with no terminating zero. For 7 bytes and a line
// length of 8, two full groups give 8 characters, one line break adds 2 and the padded last group
// 4, so 14.
size_t Base64EncodedSize(size_t length, size_t lineLength) {
    const size_t groups = length / 3;
    return groups * 4 + (groups / GroupsPerLine(lineLength)) * 2 + (length % 3 != 0 ? 4 : 0);
}

size_t Base64Encode(const uint8* data, size_t length, char* out, size_t lineLength) {
    size_t written = 0;
    size_t onLine = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32 v = (uint32(data[i]) << 16) | (uint32(data[i + 1]) << 8) | data[i + 2];
        out[written++] = kBase64[(v >> 18) & 63];
        out[written++] = kBase64[(v >> 12) & 63];
        out[written++] = kBase64[(v >> 6) & 63];
        out[written++] = kBase64[v & 63];
        onLine += 4;
        // The break follows the full group that reaches the limit even if no data is left: 3 bytes
        // at length 4 give 6 characters. The padded group below never gets one.
        if (onLine >= lineLength) {
            out[written++] = '\r';
            out[written++] = '\n';
            onLine = 0;
        }
    }
    const size_t rest = length - i;
    if (rest > 0) {
        // Missing bytes count as zero bits and the places they would fill become '='. The single
        // byte 0x4D gives "TQ==", and two bytes give three characters and one '='.
        const uint32 v = (uint32(data[i]) << 16) | (rest == 2 ? uint32(data[i + 1]) << 8 : 0u);
        out[written++] = kBase64[(v >> 18) & 63];
        out[written++] = kBase64[(v >> 12) & 63];
        out[written++] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out[written++] = '=';
    }
    return written;
}

cZKString& CreateGuidString(cZKString& out) {
    uint8 g[16] = {};
    ZKRandom::SecureBytes(g, sizeof g);
    uint32 data1;
    uint16 data2;
    uint16 data3;
    std::memcpy(&data1, g, 4);
    std::memcpy(&data2, g + 4, 2);
    std::memcpy(&data3, g + 6, 2);
    // Replaces the top four bits with 4: 0xABCD becomes 0x4BCD.
    data3 = static_cast<uint16>((data3 & 0x0FFF) | 0x4000);  // version 4: random
    g[8] = static_cast<uint8>((g[8] & 0x3F) | 0x80);         // the standard's variant
    const unsigned last = (unsigned(g[14]) << 8) | g[15];
    out.Format("%04x-%04x-%04x-%04x", data1, unsigned(data2), unsigned(data3), last);
    return out;
}
