#pragma once
// Building blocks of the chat sender: line cleaning, the UTF-8-safe cut of long texts, the
// channel/bot name check, the IRCv3 tag reader and the rolling limit on chat lines.
#include <deque>
#include <vector>

#include "zkstring.h"

class cIConfig;

class cTwitchChatText {
public:
    // The server takes at most this many bytes of text in one PRIVMSG.
    static constexpr size_t kMaxPiece = 499;

    // The text without CR, LF and NUL, so no field can end a line early or smuggle in another.
    static cZKString RemoveLineBreaks(const cZKString& text);
    // Cuts the text into pieces of at most `max` bytes, each ending on a UTF-8 character
    // boundary; an empty text gives no piece.
    static void Cut(const cZKString& text, std::vector<cZKString>& out, size_t max = kMaxPiece);
    // A channel or bot name: [A-Za-z0-9_]{1,25} after one leading '#'.
    static bool IsValidName(const cZKString& name);
    // Stores "a=1;b=;c" style tags in `config`: items without '=' or with an empty value are
    // skipped; names are taken literally (the first keeps the tag section's '@'). Returns the
    // number stored.
    static int32 ParseTags(const cZKString& text, cIConfig& config);
};

// At most `limit` chat lines in any window of `windowMs` milliseconds.
class cTwitchSendLimit {
public:
    cTwitchSendLimit(uint32 limit, uint64 windowMs) : mLimit(limit), mWindow(windowMs) {}
    void SetLimit(uint32 limit) { mLimit = limit; }
    uint32 GetLimit() const { return mLimit; }
    // True (and the line counted) when a line may go out at `now`.
    bool TryTake(uint64 now);
    // When the next line may go out (now when it may already).
    uint64 NextFree(uint64 now);

private:
    void Forget(uint64 now);

    uint32 mLimit;
    uint64 mWindow;
    std::deque<uint64> mSent;  // times of the lines inside the window, oldest first
};
