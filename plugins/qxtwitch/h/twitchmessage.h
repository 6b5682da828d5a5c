#pragma once
// One chat-server line split into IRCv3 tags, prefix, command and parameters.
#include <vector>

#include "zkstring.h"

class cTwitchMessage : public tAtomicKnown<cIObject> {
public:
    // Ids of the named commands; numeric replies keep their number (001 -> 1).
    enum eCommandId : uint32 {
        kPing = 1001,
        kReconnect = 1002,
        kJoin = 1003,
        kPart = 1004,
        kCap = 1005,
        kMode = 1006,
        kUserState = 1007,
        kPrivMsg = 1008,
        kWhisper = 1009,
        kRoomState = 1010,
        kHostTarget = 1011,
        kNotice = 1012,
        kLoginFailed = 1013,
        kUserNotice = 1014,
    };
    // What Twitch may send in one line (without its CR LF): up to 8,191 bytes of tags (the '@'
    // and the blank after them included), then up to 4,096 bytes for the prefix, command and
    // parameters (a 500-character message is up to 2,000 bytes of UTF-8). A longer line is
    // refused whole with a log line: a cut one would pass on a message the viewer never wrote.
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxTags = 8191;

    cZKString mTags;    // "@..." as received, empty without tags
    cZKString mPrefix;  // ":nick!user@host", empty without prefix
    uint32 mCommandId = 0;
    cZKString mCommand;
    std::vector<cZKString> mParams;  // the trailing one keeps its ':'

    // The parameter at i, or empty text when the line is shorter.
    cZKString Param(size_t i) const { return i < mParams.size() ? mParams[i] : cZKString(""); }
    // The nick of the prefix: after the ':' up to the first '!'.
    cZKString Nick() const;
    // Lines parsed so far in this process (refused lines do not count).
    static uint32 LinesParsed();
};

// Fills `message` from `line`: 0. A line past the limits is refused (logged, `message` left
// as it was): -1.
int32 ParseIRCLine(const cZKString& line, cTwitchMessage& message);
