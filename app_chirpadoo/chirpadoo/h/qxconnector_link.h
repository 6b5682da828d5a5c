#pragma once
// What the chat connectors share when a viewer links a service account to an existing viewer
// with "!link <token>" and when they relay other services' chat: the attempt limit, the merge
// of the old application viewer into the token's owner, and the prefix of a relayed line.
#include <deque>
#include <map>
#include <vector>

#include "zkstring.h"

class cChannelMsg;
class cIVQScript;
class cQXViewer;

namespace qxconnectors {

// At most `attempts` link attempts per user within `windowMs` (framework milliseconds), kept in
// memory. The caller names the user by a key that cannot be forged (a channel id, a login).
class cLinkAttempts {
public:
    cLinkAttempts(uint32 attempts, uint64 windowMs) : mAttempts(attempts), mWindowMs(windowMs) {}
    // True when `who` may try now; the try is counted.
    bool Take(const cZKString& who, uint64 now);

private:
    uint32 mAttempts;
    uint64 mWindowMs;
    std::map<cZKString, std::deque<uint64>> mTimes;
};

// After a connector row was relinked from application viewer `from` to `to`: the other
// connectors' rows of `from` follow, its balances move to `to` through the account interface
// (when a loyalty plugin is there) and `from` is deleted. False when a step failed (logged);
// nothing is done for from 0 or from == to.
bool MergeLinkedViewer(uint32 from, uint32 to);

// "!link <token>" written by the user of a connector's row `row` (a connector record, whose Save
// stores its qxviewerid): within the attempts of `who`, a token of full length names its owner;
// the row is relinked to the owner and saved first (deleting the old viewer would take it
// along), then the old viewer is merged into the owner (MergeLinkedViewer) and the token, single
// use, is renewed. Log lines read "<service> link: ..." and name the user by `label`. The id of
// the viewer the row links to now; 0 when nothing was linked.
uint32 LinkToTokenOwner(cQXViewer& row, const cZKString& token, cLinkAttempts& attempts, const cZKString& who,
                        uint64 now, const char* service, const cZKString& label);

// "[<label>] <nick>: <text>" for a line of another service relayed into a chat: the label of the
// plugin with that id, or the id itself when no such plugin is loaded.
cZKString RelayedLine(const cZKString& service, const cZKString& nick, const cZKString& text);

// Whether a bot line a connector takes, already expanded (QXSaidText), may be sent: the rows of
// the window it was made in, which it may tell of ("quote added"), and those its expansion wrote
// in this event's handling are committed first. False (logged) when either commit failed: the
// line is dropped.
bool BotLineMayLeave(const cChannelMsg& msg);

// What a connector says for a chat message it takes (QXConnectorTakes): the bot's own line (a
// template as QXSaidText expands it once, with `script` or the script service), or, with the bridge on, another service's line as
// RelayedLine gives it, never expanded. Empty when nothing is to be said: a local-only line, a
// whisper, another service's line without the bridge, or its account link ("!link <token>").
cZKString OutgoingLine(const cChannelMsg& msg, bool bridge, cIVQScript* script);

// The connector (its plugin id) that speaks for a viewer row's stored service: "twitch" ->
// "qxtwitch", "youtube" -> "qxyoutube", "discord" -> "qxdiscord"; any other name as it is. The
// rows keep the names they were stored with; a message addressed to a viewer names the connector.
cZKString ConnectorOfService(const cZKString& service);

// Consecutive pieces of at most `limit` bytes, each cut at a UTF-8 character boundary: a chat
// line longer than the service takes goes out in several.
std::vector<cZKString> CutPieces(const cZKString& text, size_t limit);

// The replies a connector did not send because the chat they answer can no longer take them (its
// chat setting changed after the line was read, the chat ended or was deleted), or because too
// many waited for it. Counted, and logged (log file only) once an episode with the count: when
// another chat's replies (or replies left for another reason) are left, when Tick finds none left
// for a second, or at End (the stop).
class cLeftReplies {
public:
    // Why replies are left; the log line ends with it.
    static constexpr const char* kNoLongerThere = "the bot no longer chats there";
    static constexpr const char* kTooManyWaited = "more than 100 waited";
    static constexpr const char* kBotStopped = "the bot stopped";
    // What was left and where it was to go, before the chat in the log line. Whispers, direct
    // messages and moderation actions are owed like replies and counted the same way.
    static constexpr const char* kRepliesTo = "replies to";
    static constexpr const char* kWhispersTo = "whispers to viewers of";
    static constexpr const char* kDirectMessagesTo = "direct messages to";
    static constexpr const char* kActionsIn = "moderation actions in";
    // `who` starts the log line ("twitch chat", "discord", "youtube chat").
    explicit cLeftReplies(const char* who) : mWho(who) {}
    void Leave(const cZKString& chat, uint64 now, size_t replies = 1, const char* why = kNoLongerThere,
               const char* what = kRepliesTo);
    void Tick(uint64 now);
    void End();
    size_t Total() const { return mTotal; }

private:
    static constexpr uint64 kEpisodeEndsMs = 1000;
    const char* mWho;
    cZKString mChat;
    const char* mWhy = kNoLongerThere;
    const char* mWhat = kRepliesTo;
    size_t mCount = 0;
    size_t mTotal = 0;
    uint64 mLast = 0;
};

}  // namespace qxconnectors
