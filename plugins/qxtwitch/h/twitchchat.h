#pragma once
// Building blocks of the chat sender: line cleaning, the UTF-8-safe cut of long texts, the
// channel/bot name check, the IRCv3 tag reader and the rolling limit on chat lines.
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "zkiconfig.h"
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
    // A channel or bot name as Twitch takes it, whatever form it was typed in: a Twitch login is
    // lower case and carries no '#' (one leading '#' is dropped).
    static cZKString Login(const cZKString& name);
    // Stores "a=1;b=;c" style tags in `config`: items without '=' or with an empty value are
    // skipped; names are taken literally (the first keeps the tag section's '@'). Returns the
    // number stored.
    static int32 ParseTags(const cZKString& text, cIConfig& config);
    // The value ParseTags would store under `name` (the last non-empty one); empty when none.
    static cZKString TagValue(const cZKString& text, const char* name);
    // The text without blanks and the controls 9..13 at either end.
    static cZKString Trim(const cZKString& text);
};

// At most `limit` chat lines in any window of `windowMs` milliseconds, counted when they reach
// the server. The connection writes one line per `gapMs` at most, so a line handed over waits
// behind the ones before it: its time is when it leaves, not when it was handed over. A
// `marginMs` more keeps the count under the server's limit when a line is held up on its way.
class cTwitchSendLimit {
public:
    cTwitchSendLimit(uint32 limit, uint64 windowMs, uint64 marginMs = 0, uint64 gapMs = 0)
        : mLimit(limit), mWindow(windowMs), mMargin(marginMs), mGap(gapMs) {}
    void SetLimit(uint32 limit) { mLimit = limit; }
    uint32 GetLimit() const { return mLimit; }
    // The connection's pace: one line per `gapMs` (0: as fast as they come).
    void SetPacing(uint64 gapMs) { mGap = gapMs; }
    uint64 GetMargin() const { return mMargin; }
    // True (and the line counted) when a line may be handed over at `now`.
    bool TryTake(uint64 now);
    // When the next line may be handed over (now when it may already).
    uint64 NextFree(uint64 now);
    // When a line handed over at `now` leaves for the server.
    uint64 LeavesAt(uint64 now) const { return mSent.empty() || mLastLeaves + mGap <= now ? now : mLastLeaves + mGap; }

private:
    void Forget(uint64 leaves);

    uint32 mLimit;
    uint64 mWindow;
    uint64 mMargin;
    uint64 mGap;
    uint64 mLastLeaves = 0;
    std::deque<uint64> mSent;  // when the lines inside the window leave, oldest first
};

// The outgoing side of the chat connection. Chat lines (PRIVMSG) wait in order in a bounded
// queue and leave under the rolling limit; protocol lines (PONG, PASS, NICK, CAP, JOIN) are
// written at once and never wait behind replies. The writer puts one finished line on the wire.
class cTwitchChatSender {
public:
    typedef std::function<bool(const cZKString& line)> tWriter;

    static constexpr size_t kMaxQueued = 100;

    explicit cTwitchChatSender(tWriter writer, uint32 limit = 20, uint64 windowMs = 30000, uint64 marginMs = 0)
        : mWriter(std::move(writer)), mLimit(limit, windowMs, marginMs) {}

    // Queues one chat text for the channel, sent as it is (a bot's template was expanded when the
    // line was taken). A full queue drops its oldest line (with a log line).
    void Queue(const cZKString& channel, const cZKString& text);
    // Sends what the limit allows at `now`, oldest first; returns the number of lines written.
    size_t Flush(uint64 now);
    // Writes a protocol line at once: the fields are cleaned of CR/LF/NUL and CR LF appended.
    bool SendRaw(const cZKString& line);
    // Takes out the texts waiting for another room than `channel` (the one partly out too);
    // returns how many there were, by the room they were for.
    std::map<cZKString, size_t> LeaveOtherRooms(const cZKString& channel);
    // Forgets every text not yet sent.
    void Clear() {
        mQueue.clear();
        mReady.clear();
    }
    // Texts not yet fully sent (one may be partly out).
    size_t Queued() const { return mQueue.size() + (mReady.empty() ? 0 : 1); }
    // The lines not written yet, as they would go out ("PRIVMSG #chan :text", no CR LF), in order.
    std::vector<cZKString> Unsent();
    size_t Dropped() const { return mDropped; }
    cTwitchSendLimit& Limit() { return mLimit; }
    void SetWriter(tWriter writer) { mWriter = std::move(writer); }
    // "#login" for a channel given with or without its '#', in any case: the chat server
    // knows a channel only under its login in lower case.
    static cZKString Target(const cZKString& channel);

private:
    struct cPending {
        cZKString mChannel;
        cZKString mText;
    };
    // The text's lines ("PRIVMSG #c :piece\r\n"), cut at 499 bytes on character boundaries.
    void BuildLines(const cPending& pending, std::deque<cZKString>& out);

    tWriter mWriter;
    cTwitchSendLimit mLimit;
    std::deque<cPending> mQueue;
    std::deque<cZKString> mReady;  // finished lines of a text already taken from the queue
    cZKString mReadyRoom;          // the room ("#login") of those lines
    size_t mDropped = 0;
};
