#pragma once
// The end of the log plugin's event and chat logs, as the dashboard widgets show it again.
// A line is "[YYYY.MM.DD-hh:mm:ss.mmm]" (UTC) and then either an event,
// "<event> <service> <viewer id> <name...>", or a chat line, "QXLOG <service> <viewer id>
// <nick> <text...>", each part after one space. A chat line's nick is one word: its blanks are
// written "%20" and its "%" "%25" (NickField), so "Jane Doe" stays whole; a nick without either
// is written as it is, as every line was before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxlogtail {

struct cLine {
    uint64_t mTs = 0;         // seconds since 1970
    bool mChat = false;       // "QXLOG" lines
    std::string mEvent;       // the event word; empty for a chat line
    std::string mService;
    uint32_t mViewerId = 0;   // 0 when the id is not a plain number
    std::string mName;        // the viewer's name (an event's, trimmed) or a chat line's nick
    std::string mText;        // a chat line's text, trimmed
};

// The whole lines among the last `bytes` bytes of the file: the first, maybe cut, line is
// dropped (also when the file is shorter). Read with one pread, whatever the file's size.
// False when the file cannot be opened or read.
bool ReadTail(const std::string& path, size_t bytes, std::vector<std::string>& lines);

// The nick as a chat line's one word (see above).
std::string NickField(const std::string& nick);

// False for a line of neither layout (or with a time that is not one).
bool Parse(const std::string& line, cLine& out);

}  // namespace qxlogtail
