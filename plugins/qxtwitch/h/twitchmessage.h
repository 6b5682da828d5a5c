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
    // The server's limits for one line (without its CR LF): 512 bytes of message, and before it
    // up to 8,191 bytes of tags (the '@' and the blank after them included). Longer lines are cut
    // to them, with a log line.
    static constexpr size_t kMaxLine = 512;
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

// Fills `message` from `line`, cut first to the limits when it passes them. Always 0.
int32 ParseIRCLine(const cZKString& line, cTwitchMessage& message);
