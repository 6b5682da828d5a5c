/*
 * Splits one line of Twitch chat into tags, prefix, command and parameters and gives the command a
 * number. ParseIRCLine first finds where the parts begin, then copies them out trimmed. A numeric
 * command is its own number; a named one is looked up after the parameters are read, because a
 * NOTICE is told apart by its text. A line over the size limits returns -1 and leaves the message
 * untouched; other lines return 0, even when the command stays unknown with id 0. The parser's
 * only shared state is an atomic line counter.
 */
#include "twitchmessage.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "zkassert.h"
#include "zklog.h"

namespace {

// Counts accepted lines; refused ones are left out. It is atomic, so lines may be parsed on
// several threads.
std::atomic<uint32> gLines{0};

constexpr size_t kNone = static_cast<size_t>(-1);

// 9 to 13 include carriage return and line feed, so a line ending left on the text is trimmed with
// the blanks.
bool IsSpaceOrControl(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The piece [from, to) with blanks and controls 9..13 removed from both ends.
cZKString Piece(std::string_view line, size_t from, size_t to) {
    // Positions past the end are pulled back, so the caller gets an empty piece and no read goes
    // outside the line.
    if (from > line.size()) from = line.size();
    if (to > line.size()) to = line.size();
    while (from < to && IsSpaceOrControl(line[from])) ++from;
    while (to > from && IsSpaceOrControl(line[to - 1])) --to;
    return cZKString(line.data() + from, to - from);
}

// A start past the end finds nothing, so callers may pass a position plus one without checking it.
size_t FindFrom(std::string_view line, std::string_view what, size_t start) {
    size_t p = line.find(what, start);
    return p == std::string_view::npos ? kNone : p;
}

// Digits after an optional sign, the whole text.
bool ReadNumber(std::string_view text, uint32& out) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An empty text or a lone sign is not a number.
    if (i == text.size()) return false;
    uint64 v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64>(text[i] - '0');
        // Tested after each digit, so v stays far below the 64-bit range however long the text is.
        // 4294967295 passes, 4294967296 is refused.
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<uint32>(v);
    return true;
}

uint32 NamedCommandId(const cTwitchMessage& m) {
    struct cRow {
        const char* mName;
        uint32 mId;
    };
    static const cRow kTable[] = {
        {"PING", cTwitchMessage::kPing},       {"RECONNECT", cTwitchMessage::kReconnect},
        {"JOIN", cTwitchMessage::kJoin},       {"PART", cTwitchMessage::kPart},
        {"PRIVMSG", cTwitchMessage::kPrivMsg}, {"WHISPER", cTwitchMessage::kWhisper},
        {"CAP", cTwitchMessage::kCap},         {"MODE", cTwitchMessage::kMode},
        {"USERSTATE", cTwitchMessage::kUserState}, {"ROOMSTATE", cTwitchMessage::kRoomState},
        {"USERNOTICE", cTwitchMessage::kUserNotice}, {"HOSTTARGET", cTwitchMessage::kHostTarget},
    };
    for (const cRow& row : kTable)
        if (m.mCommand == row.mName) return row.mId;
    if (m.mCommand == "NOTICE") {
        // The text is compared with its leading colon, because parameters keep it. The line
        // "NOTICE * :Login authentication failed" gives exactly two: "*" and the text.
        if (m.mParams.size() == 2 && m.mParams[1] == ":Login authentication failed")
            return cTwitchMessage::kLoginFailed;
        return cTwitchMessage::kNotice;
    }
    return 0;
}

}  // namespace

// The prefix still has its colon: ":ann!ann@host" gives "ann". Without a "!" all that follows the
// colon is returned, which for a server line is the server's name.
cZKString cTwitchMessage::Nick() const {
    std::string_view p(mPrefix.GetString(), mPrefix.Length());
    if (p.empty()) return cZKString("");
    size_t bang = p.find('!', 1);
    return cZKString(p.data() + 1, (bang == std::string_view::npos ? p.size() : bang) - 1);
}

uint32 cTwitchMessage::LinesParsed() { return gLines.load(); }

// Expects a fresh message: parameters are appended, and parts the line lacks are not reset.
int32 ParseIRCLine(const cZKString& text, cTwitchMessage& message) {
    std::string_view line(text.GetString(), text.Length());
    // The tags are counted apart from the rest of the line.
    size_t tagEnd = 0;
    if (!line.empty() && line[0] == '@') {
        // The blank that ends the tags is counted with them; without a blank the whole line counts
        // as tags.
        const size_t blank = line.find(' ');
        tagEnd = blank == std::string_view::npos ? line.size() : blank + 1;
    }
    if (tagEnd > cTwitchMessage::kMaxTags || line.size() - tagEnd > cTwitchMessage::kMaxLine) {
        ZKLog(4, kLogNETW, "ParseIRC: a line of %zu bytes (%zu of tags) passes Twitch's limits; refused", line.size(),
              tagEnd);
        return -1;
    }
    const size_t end = line.size();
    size_t prefix = kNone, command = kNone;
    bool tags = false;
    if (!line.empty() && line[0] == '@') {
        tags = true;
        size_t p = FindFrom(line, " :", 0);
        if (p != kNone) {
            prefix = p + 1;
            // Points at the blank before the command, which Piece trims away later. In a line that
            // starts with its command the position is 0, the first letter.
            command = FindFrom(line, " ", prefix);
        }
    } else if (!line.empty() && line[0] == ':') {
        prefix = 0;
        command = FindFrom(line, " ", 0);
    } else {
        command = 0;
    }
    // What the server sends is no fault of the program: an odd line is a debug line, never an
    // assertion.
    if (command == kNone) ZKDebugLog("UNHANDLED: got something like :prefix COMMAND");
    size_t params = end;
    if (command != kNone) {
        // Starts one further on, since the blank at the command position itself would otherwise be
        // found again.
        size_t p = FindFrom(line, " ", command + 1);
        params = p == kNone ? end : p;
    }
    if (tags) message.mTags = Piece(line, 0, prefix == kNone ? end : prefix);
    if (prefix != kNone) message.mPrefix = Piece(line, prefix, command == kNone ? end : command);
    if (command != kNone) {
        message.mCommand = Piece(line, command, params);
        uint32 id = 0;
        message.mCommandId =
            ReadNumber(std::string_view(message.mCommand.GetString(), message.mCommand.Length()), id) ? id : 0;
        size_t pos = params, colon = kNone;
        // Takes one parameter per blank until the next one starts with a colon. For "PRIVMSG #c
        // :hi all" the loop takes "#c" and stops, and the rest stays whole as ":hi all".
        while (pos != end && pos != colon) {
            size_t next = FindFrom(line, " ", pos + 1);
            if (next == kNone) next = end;
            colon = FindFrom(line, " :", pos + 1);
            message.mParams.push_back(Piece(line, pos, next));
            pos = next;
        }
        // Added in every case, so a line without closing text, such as "JOIN #c", ends with an
        // empty last parameter.
        message.mParams.push_back(Piece(line, pos, end));
        // Has to follow the parameters, which NamedCommandId reads for a NOTICE.
        if (message.mCommandId == 0) message.mCommandId = NamedCommandId(message);
    }
    if (message.mCommandId == 0) ZKDebugLog("NOCMDID! %03u : %s", gLines.load(), text.GetString());
    gLines.fetch_add(1);
    return 0;
}
