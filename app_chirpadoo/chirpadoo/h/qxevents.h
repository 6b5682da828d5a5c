#pragma once
#include <vector>
// The chat and application events: what the chat connectors, the application and the plugins
// tell each other through the event handler. A connector turns what happens on its service into
// these events; a plugin that wants something said or done on a service posts one, and the
// connector serving that service carries it out.
//
// Service ids: an event's sender (mService) and addressee (mTargetService) are plugin ids
// ("qxtwitch", "qxdiscord"). "qx" (GetQXString) is the application itself speaking as the bot:
// every plugin that posts a chat line of its own, and the application, send as "qx".
//
// Allocation: the events category under the class name as tag, at times with the connector's
// suffix ("cChannelMsg-twitch"); the tag serves memory accounting only:
//     tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
// The poster fills every field it means to send, posts, and does not touch the event again.
//
// cViewerStatus and cUserCreate share event id 347: their subscribers register with
// NewNamedEventCallback (tcallback.h), which hands each handler only its own class.
#include "tcallback.h"
#include "zkevent.h"
#include "zkeventdelivery.h"
#include "zkiconfig.h"
#include "zkstring.h"

class cQXViewer;

enum eQXEventId : uint32 {
    kEID_ChannelMsg = 332,
    kEID_ChannelHost = 343,
    kEID_ViewerStatus = 347,
    kEID_UserCreate = 347,
    kEID_StreamInfo = 361,
    kEID_ChannelStatus = 362,
    kEID_ChannelSub = 375,
    kEID_ChannelFollow = 376,
    kEID_ChannelDonation = 377,
    kEID_ChannelPart = 378,
    kEID_ChannelJoin = 379,
    kEID_ChannelModeration = 390,
    kEID_ApplicationStatus = 431,
    // What a MIDI input device received, handed from the device's thread to the main thread.
    kEID_MidiInput = 452,
};

// Subscription priorities for chat messages (handlers run in ascending priority). The chat log
// sees every message first; moderation marks what it lets pass and ends the delivery of what it
// acts on; custom commands and MIDI then act on marked messages; everybody else comes last. For
// the other events every subscriber uses kQXPriorityOthers, except moderation's join
// subscription (kQXPriorityModeration).
// Before everyone: the application stops a bot line that tells of rows whose commit failed.
constexpr cIZKEvent::ePriority kQXPriorityGate = static_cast<cIZKEvent::ePriority>(-1);
constexpr cIZKEvent::ePriority kQXPriorityChatLog = static_cast<cIZKEvent::ePriority>(0);
constexpr cIZKEvent::ePriority kQXPriorityModeration = cIZKEvent::kPriorityFirst;
constexpr cIZKEvent::ePriority kQXPriorityCommands = cIZKEvent::kPrioritySecond;
constexpr cIZKEvent::ePriority kQXPriorityOthers = cIZKEvent::kPriorityDefault;
// After every other subscriber: the application's last look at a chat line (QXSaidText).
constexpr cIZKEvent::ePriority kQXPriorityLast = static_cast<cIZKEvent::ePriority>(INT32_MAX);

// Bits of cChannelMsg::mFlags. They never hold user-level bits: a sender's roles travel in their
// own fields. A connector never copies these bits (nor service ids) from network input; 0x20 is
// set only by the application's own code. The combinations in use: 0 incoming chat, 0x10 incoming
// chat and the viewer's first, 1 a line the streamer typed in the browser chat widget or sent
// with the whisper command, 3 the bot's replies and announcements, 5 run a command by id, 11
// local-only bot output, 0x21 moderation's trusted line, 0x41 the streamer's own chat line, 0x43
// the application's greeting.
enum eChannelMsgFlag : uint32 {
    // Moderation let it pass (or is switched off); custom commands act only on such messages.
    kChannelMsgModerated = 0x01,
    // A line the bot says: custom commands ignore it, so the bot never answers itself.
    kChannelMsgReply = 0x02,
    // mText is the decimal id of a custom command to run; connectors do not relay it, chat
    // overlay and speech ignore it.
    kChannelMsgCommandId = 0x04,
    // For the local widgets only: connectors do not say it in the public channel (a whisper,
    // mWhisper 1, is still sent).
    kChannelMsgLocal = 0x08,
    // The viewer's first message since joining; custom commands run "On Viewer FirstChat".
    kChannelMsgFirstChat = 0x10,
    // A command the text matches runs without the viewer, role and cost checks.
    kChannelMsgTrusted = 0x20,
    // mText is a raw template the streamer wrote, posted unexpanded and holding nothing from a
    // viewer or an outside service. It is expanded once a line (QXSaidText): the first receiver
    // expands it, and every receiver, each connector's send queue included, takes that text.
    // Every other text is sent unchanged. A poster that expands a text itself (command replies, alerts,
    // timers, token output) never sets this bit: expanding again would run whatever a viewer
    // typed. A poster that leaves no template but fills $(name)-style values itself posts
    // without it too.
    kChannelMsgTemplate = 0x40,
};

// Group addresses a whisper's mTarget may hold besides a viewer's name.
constexpr const char* kChannelTargetQueue = "@q";  // with mTargetService "qxqueue"
constexpr const char* kChannelTargetHere = "@here";
constexpr const char* kChannelTargetMods = "@mods";
constexpr const char* kChannelTargetModsHere = "@mods_here";
constexpr const char* kChannelTargetAll = "@*";  // the name "@all" is written so

// A chat line (event 332), incoming from a service or said by the bot. Numbers are 0 unless set.
class cChannelMsg : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelMsg;
    static constexpr const char* kName = "cChannelMsg";
    // Out of line: the viewer row below is complete only where viewers are known.
    cChannelMsg();
    ~cChannelMsg() override;
    const char* GetName() override { return kName; }
    bool HasFlag(uint32 bit) const { return (mFlags & bit) != 0; }

    cZKString mService;        // sender service
    cZKString mTargetService;  // addressee service; empty when not addressed
    uint32 mChannelId = 0;     // 0 when the sender has none (Twitch: the room's id)
    cZKString mChannel;        // as the service writes it (Twitch: "#name")
    // The chat the line was read in where mChannelId cannot name it (Discord: the channel's id;
    // YouTube: the live chat's id). A reply carries its line's chat (mChannelId, mChannel and this)
    // so that its connector says it there, or nowhere, even after the chat setting changed.
    cZKString mChatId;
    uint32 mViewerId = 0;      // the sender's viewer row; 0 for the bot
    cZKString mNick;           // the sender's display name
    uint32 mTargetViewerId = 0;
    cZKString mTarget;  // addressee of a whisper or reply, or a group address
    cZKString mText;
    cZKString mIcon;         // icon path shown beside the line in the browser widgets
    uint32 mColor = 0;       // 0xRRGGBB; 0 when the service gives none
    uint32 mWhisper = 0;     // 1: private message to mTarget
    uint32 mFlags = 0;       // eChannelMsgFlag bits
    uint32 mMaxResults = 0;  // results a search wants; 0: the search's default
    // With kChannelMsgTemplate: values the template's variables take for this line alone
    // (QXExpandTemplate, qxtemplate.h); null: the script variables as they are when it is sent.
    tAutoRefCount<cIConfig> mTemplateValues;
    // With kChannelMsgTemplate: the line as its one expansion made it (QXSaidText), for every
    // receiver after the first. A token may act (add a quote, give points): it runs once a line.
    mutable cZKString mSaidText;
    mutable bool mSaid = false;
    // The write window open when the line was made: a bot line made while rows were written in a
    // batch may tell of them, and must not leave when their commit failed (qxdb::LineLost).
    tAutoRefCount<cZKWriteRecord> mWrites;
    // The windows the work that made the line (the innermost write scope then) had written in and
    // that had closed by then: a send in the middle of that work commits one and opens another,
    // and the line tells of the rows of both.
    std::vector<tAutoRefCount<cZKWriteRecord>> mMadeIn;
    // The sender's viewer row (mViewerId) as the first handler of this line that read it found
    // it (moderation): later handlers of the same line take it instead of reading the row again.
    // Null until then; posters leave it null.
    tAutoRefCount<cQXViewer> mSpeaker;
};

enum eChannelStatus : uint32 {
    kChannelStatusOffline = 0,
    kChannelStatusOnline = 1,
    kChannelStatusJoined = 2,       // the bot has joined the chat
    kChannelStatusListViewers = 3,  // request: post a join for every viewer present
    kChannelStatusSceneFrom = 4,    // the scene changed away from mValue
    kChannelStatusSceneTo = 5,      // ... to mValue
    kChannelStatusSetTitle = 6,     // request: set the stream title to mValue
    kChannelStatusSetPlaying = 7,   // request: set the game to mValue
};

// A channel's state or a request about it (event 362).
class cChannelStatus : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelStatus;
    static constexpr const char* kName = "cChannelStatus";
    cChannelStatus() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    cZKString mService;
    uint32 mChannelId = 0;
    cZKString mChannel;
    uint32 mStatus = 0;  // eChannelStatus
    cZKString mValue;    // the status's text argument
};

// A viewer joined (event 379).
class cChannelJoin : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelJoin;
    static constexpr const char* kName = "cChannelJoin";
    cChannelJoin() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }
    const cZKString& GetService() const { return mService; }
    const uint32& GetViewerId() const { return mViewerId; }
    const cZKString& GetNick() const { return mNick; }

    cZKString mService;
    uint32 mQuiet = 0;  // non-zero: greeting and the chat log ignore this join
    uint32 mChannelId = 0;
    cZKString mChannel;
    uint32 mViewerId = 0;
    cZKString mNick;
};

// The fields the viewer events of a channel start with, in this order: the service, the channel's
// id and name, the viewer's row id and name.
class cQXChannelViewerEvent : public cZKEvent {
public:
    cZKString mService;
    uint32 mChannelId = 0;
    cZKString mChannel;
    uint32 mViewerId = 0;
    cZKString mNick;

protected:
    explicit cQXChannelViewerEvent(uint32 eventId) : cZKEvent(eventId) {}
};

// A viewer left (event 378).
class cChannelPart : public cQXChannelViewerEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelPart;
    static constexpr const char* kName = "cChannelPart";
    cChannelPart() : cQXChannelViewerEvent(kIID) {}
    const char* GetName() override { return kName; }
};

// A subscription (event 375).
class cChannelSub : public cQXChannelViewerEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelSub;
    static constexpr const char* kName = "cChannelSub";
    cChannelSub() : cQXChannelViewerEvent(kIID) {}
    const char* GetName() override { return kName; }
};

// A follow or unfollow (event 376).
class cChannelFollow : public cQXChannelViewerEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelFollow;
    static constexpr const char* kName = "cChannelFollow";
    cChannelFollow() : cQXChannelViewerEvent(kIID) {}
    const char* GetName() override { return kName; }

    uint32 mFollowCount = 0;  // how many times the viewer has followed
    uint32 mFollowed = 1;     // 1: followed; any other value: unfollowed
};

// A donation confirmed by the payment service (event 377). mViewerId is 0 when the donor is no
// known viewer; mNick is the donor's name as plain text.
class cChannelDonation : public cQXChannelViewerEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelDonation;
    static constexpr const char* kName = "cChannelDonation";
    cChannelDonation() : cQXChannelViewerEvent(kIID) {}
    const char* GetName() override { return kName; }

    cZKString mAmount;    // "12.34"
    cZKString mCurrency;  // "USD"
    cZKString mMessage;   // the donor's note; may be empty
    cZKString mTransactionId;
};

enum eHostKind : uint32 {
    kHostHosted = 0,     // another channel hosts this one; mManual 1 host, 0 auto-host
    kHostUnhosted = 1,   // a channel stopped hosting this one
    kHostHosting = 2,    // this channel now hosts mNick
    kHostUnhosting = 3,  // this channel stopped hosting
    kHostRaid = 4,       // a raid from mNick with mViewers viewers
};

// A host or raid (event 343).
class cChannelHost : public cQXChannelViewerEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelHost;
    static constexpr const char* kName = "cChannelHost";
    cChannelHost() : cQXChannelViewerEvent(kIID) {}
    const char* GetName() override { return kName; }

    // mNick: the other channel.
    uint32 mViewers = 0;  // raid size
    uint32 mManual = 0;
    uint32 mKind = kHostUnhosted;  // eHostKind
};

enum eModerationAction : uint32 {
    kModerationTimeout = 1,
    kModerationBan = 2,
    kModerationUnban = 3,
};

// A moderation action for the connector of the offending message to carry out (event 390).
class cChannelModeration : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ChannelModeration;
    static constexpr const char* kName = "cChannelModeration";
    cChannelModeration() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    cZKString mService;        // "qx" when the moderation plugin posts
    cZKString mTargetService;  // the service of the offending message
    // The chat of the offending message (as cChannelMsg carries it): the action is taken there.
    uint32 mChannelId = 0;
    cZKString mChannel;
    cZKString mChatId;
    uint32 mViewerId = 0;
    cZKString mNick;       // the viewer acted on
    uint32 mAction = 0;    // eModerationAction
    uint32 mDuration = 0;  // seconds, for a timeout
};

enum eStreamState : uint32 {
    kStreamOffline = 0,
    kStreamStarting = 1,
    kStreamOnline = 2,
    kStreamStopping = 5,
};

// The stream's state (event 361).
class cStreamInfo : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_StreamInfo;
    static constexpr const char* kName = "cStreamInfo";
    cStreamInfo() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    cZKString mService;
    uint32 mChannelId = 0;
    cZKString mChannel;
    uint32 mState = 0;  // eStreamState
};

enum eViewerStatus : uint32 {
    kViewerModAdded = 7,    // the viewer became a moderator
    kViewerModRemoved = 8,  // the viewer lost moderator status
};

// A viewer's status changed (event 347, shared with cUserCreate).
class cViewerStatus : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ViewerStatus;
    static constexpr const char* kName = "cViewerStatus";
    cViewerStatus() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    cZKString mService;
    uint32 mChannelId = 0;
    cZKString mChannel;
    uint32 mViewerId = 0;
    uint32 mStatus = 0;  // eViewerStatus
};

// The application created a viewer record, the streamer's (event 347, shared with
// cViewerStatus).
class cUserCreate : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_UserCreate;
    static constexpr const char* kName = "cUserCreate";
    cUserCreate() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    uint32 mViewerId = 0;
    cZKString mNick;
};

enum eApplicationStatus : uint32 {
    kApplicationInitialized = 1,  // the application's initialisation has finished
};

// The application's state (event 431).
class cApplicationStatus : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_ApplicationStatus;
    static constexpr const char* kName = "cApplicationStatus";
    cApplicationStatus() : cZKEvent(kIID) {}
    const char* GetName() override { return kName; }

    uint32 mStatus = 0;  // eApplicationStatus
};

// Whether the connector whose plugin id is `ownId` takes a chat message: it is addressed to the
// connector (or to "qx", for a connector that says the application's lines), or else it is
// addressed to nobody, neither a command id nor local-only, and comes from another service. So
// a connector never gets its own incoming lines back, gets every line addressed to it, never
// says a reply or notice addressed to another connector, and sees the other connectors' chat
// (which only its bridge relays). Whether the connector is enabled is its own test, made before
// this one.
bool QXConnectorTakes(const cChannelMsg& msg, const cZKString& ownId, bool takesQX);

// Addresses `reply`, a line the bot says in answer to `answered`: sender "qx" with nick "qx",
// flags kChannelMsgModerated | kChannelMsgReply, addressed to the service, channel and nick of
// the message it answers. The text, a whisper, kChannelMsgLocal or another nick are the caller's.
void QXAddressReply(const cChannelMsg& answered, cChannelMsg& reply);
