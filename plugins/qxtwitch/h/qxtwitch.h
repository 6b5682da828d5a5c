#pragma once
// The Twitch connector plugin "qxtwitch": its settings, its two state machines (authorization
// and IRC chat), the present-viewer list and the operations other plugins call through
// cIQXTwitch. The IRC client, the authorization and the Helix requests plug into the shell.
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qxconnector_link.h"
#include "qxevents.h"
#include "qxplugin_services.h"
#include "qxtwitch_iface.h"
#include "qxweb.h"
#include "tcallback.h"
#include "twitchchat.h"
#include "twitchmessage.h"
#include "twitchviewer_model.h"
#include "zkeventhandler.h"
#include "zkhashslots.h"
#include "zkheapalloc.h"

class cIDBConnection;
class cIZKNetMan;
class cIZKConnection;
class cIVQScript;
class cIVQWebSocketD;
class cZKEvent_OnConnection;
class cHttpTransaction;
class cZKEvent_OnPacket;
class cZKNetRequest;

namespace twitch {

// A viewer present in the streamer's chat as the present list keeps it: what its events, the
// "@here" whisper, the chatters page and its chat lines need, not the whole row (a raid brings
// tens of thousands).
struct cPresentViewer {
    cPresentViewer() = default;
    cPresentViewer(uint32 id, uint32 rowId, const cZKString& nick, const cZKString& serviceId)
        : mId(id), mRowId(rowId), mNick(nick.GetString(), nick.Length()),
          mServiceId(serviceId.GetString(), serviceId.Length()) {}

    uint32 mId = 0;     // the application viewer (qxviewerid)
    uint32 mRowId = 0;  // its Twitch row (viewerid)
    // Kept in the entry itself: a login (at most 25 characters) and a Twitch id mostly fit a
    // short text's own room, where a buffer each would cost more than the entry.
    std::string mNick;
    std::string mServiceId;

    uint32 GetId() const { return mId; }
    uint32 GetViewerId() const { return mRowId; }
    cZKString GetNick() const { return cZKString(mNick.data(), mNick.size()); }
    cZKString GetServiceId() const { return cZKString(mServiceId.data(), mServiceId.size()); }
    // Compared in place, without a copy.
    bool NickIs(const cZKString& nick) const { return mNick.compare(0, mNick.size(), nick.GetString(), nick.Length()) == 0; }
    bool ServiceIdIs(const cZKString& id) const {
        return mServiceId.compare(0, mServiceId.size(), id.GetString(), id.Length()) == 0;
    }
};

}  // namespace twitch

class cQXTwitch : public cIQXTwitch {
public:
    // Message codes of both machines.
    static constexpr uint32 kMsgEnter = 0x08000000;
    static constexpr uint32 kIdle = 0x08000001;
    static constexpr uint32 kAuthAck = 0x08000002;
    static constexpr uint32 kAuthNak = 0x08000003;
    // A switch was saved: the handler reads the stored switches and acts on them (the message
    // says only "look again", so one waiting is enough).
    static constexpr uint32 kMsgSwitchChanged = 0xA5E45F39;
    // The IRC machine starts with two codes no state handles, so its first step delivers nothing.
    static constexpr uint32 kIRCInitialMsg = 0x32CFAB82;
    static constexpr uint32 kIRCInitialNext = 0xA74CFF50;
    // IRC machine states.
    enum eIRCState : uint32 {
        kIRCDisabled = 1,
        kFirstTimeBoot = 2,
        kIRCOffline = 3,
        kIRCConnect = 5,
        kIRCAuth = 6,
        kIRCJoinChannel = 7,
        kIRCReady = 8,
        kIRCError = 10,
        kIRCDisconnect = 12,
    };
    // IRC message codes.
    static constexpr uint32 kMsgIRCRepliesDone = 0x10000001;
    static constexpr uint32 kMsgIRCErrorReply = 0x10000002;
    static constexpr uint32 kMsgIRCConnected = 0x10000003;
    static constexpr uint32 kMsgIRCConnectFailed = 0x10000004;
    static constexpr uint32 kMsgIRCDisconnected = 0x10000005;
    // The websocket feed of the plot widget.
    static constexpr const char* kPlotFeed = "qxtwitch_plot";

    // One state: message code -> handler (the handler's result is not used).
    class cState : public tAtomicKnown<cIObject> {
    public:
        typedef std::function<int32()> tHandler;
        // The first handler of a code stays.
        void AddHandler(uint32 code, tHandler handler);
        // The handler's result, or -1 when this state has none for the code.
        int32 Dispatch(uint32 code);

    private:
        std::map<uint32, tHandler> mHandlers;
    };

    // A machine: states by id, the current and previous state, the message the coming step
    // delivers, and what waits behind it: a state change's "enter" first, then the posted
    // messages in the order they came. Nothing posted is lost to a later post or state change
    // (a switch saved, a token answered and a sign-in may all land within one tick); a message
    // posted again while it is the last one waiting is kept once, and "switch changed" is not
    // posted again while one waits anywhere (its handler reads what is stored then).
    class cMachine {
    public:
        cMachine(uint32 message, uint32 next) : mMessage(message) {
            if (next != kIdle) mPosted.push_back(next);
        }
        // The state of that id, made when missing.
        cState& State(uint32 id);
        void SetState(uint32 id);
        void Post(uint32 code) {
            if (code == kMsgSwitchChanged && SwitchChangeWaits()) return;
            if (mPosted.empty() || mPosted.back() != code) mPosted.push_back(code);
        }
        bool SwitchChangeWaits() const {
            return mMessage == kMsgSwitchChanged ||
                   std::find(mPosted.begin(), mPosted.end(), kMsgSwitchChanged) != mPosted.end();
        }
        // Delivers the current message to the current state (nothing when that id has no
        // state), then takes the next: "enter" after a state change, else the oldest posted
        // message, else kIdle.
        void Step();
        void Clear() { mStates.clear(); }
        // What the step after the coming one delivers, as things stand.
        uint32 Next() const { return mEnter ? kMsgEnter : mPosted.empty() ? kIdle : mPosted.front(); }
        const std::deque<uint32>& Posted() const { return mPosted; }
        // Forgets what waits (tests start a case from a clean slot).
        void Drop() {
            mEnter = false;
            mPosted.clear();
        }

        uint32 mCurrent = 0;
        uint32 mPrevious = 0;
        uint32 mReturn = 0;  // where a token refresh goes back to (authorization machine)
        uint32 mMessage;
        bool mEnter = false;  // a state change waits to be entered
        std::deque<uint32> mPosted;
        std::map<uint32, tAutoRefCount<cState>> mStates;
    };

    // One first-run setting.
    enum eSettingKind { kSettingBool, kSettingText, kSettingUint16, kSettingUint32, kSettingUint64 };
    struct cSetting {
        const char* mKey;
        eSettingKind mKind;
        const char* mValue;  // text form of the first-run value
    };
    // The settings a first run writes, in the order it writes them.
    static const std::vector<cSetting>& FirstRunSettings();

    cQXTwitch();
    ~cQXTwitch() override;

    // cIObject.
    bool QueryInterface(uint32 iid, void** out) override;

    // cIPlugin.
    bool Init(uint32 number) override;
    bool Shutdown() override;
    int32 Update(uint32 tick, float elapsed) override;
    cZKString GetId() override { return cZKString("qxtwitch"); }
    cZKString GetType() override { return cZKString("builtin"); }
    int32 GetStatsJson(Json::Value& out);

    // cIQXTwitch (the chat client fills these in).
    bool SendChannelMessage(const cZKString& channel, const cZKString& text) override;
    bool SendWhisper(const cZKString& channel, const cZKString& target, const cZKString& text) override;
    bool JoinChannel(const cZKString& channel) override;
    bool SetSlowMode(uint32 seconds) override;
    bool SetSubscribersOnly(bool on) override;
    bool SetR9kMode(bool on) override;
    bool SetEmoteOnly(bool on) override;

    bool HasAccessToken();
    bool HasWidgetClients() const { return mWidgetClients > 0; }
    bool SetTitle(const cZKString& title);
    bool SetPlaying(const cZKString& game);
    void ResolveChannelId(const cZKString& channel, const cZKString& channelIdText, const cZKString& cursor);
    void PollFollows(uint64 now);
    void NewViewer(twitch::viewer& viewer, const cZKString& serviceId, const cZKString& nick,
                   const cZKString& displayName, uint32 ignored, const cZKString& followedAt);

    // Present viewers.
    static bool CreateChannelTable(cIDBConnection& db);
    static cZKString GetChannelCreateText();
    void AddChatterByNick(tAutoRefCount<twitch::viewer> viewer, const cZKString& channel, const cZKString& nick);
    void AddChatter(tAutoRefCount<twitch::viewer> viewer, const cZKString& channel, const cZKString& serviceId,
                    const cZKString& login, const cZKString& displayName);
    void OnJoinChannelImpl(tAutoRefCount<twitch::viewer> viewer);
    // Makes a loaded viewer present and announces it; its visit is counted unless the caller
    // has counted it already.
    void AdmitViewer(tAutoRefCount<twitch::viewer> viewer, bool countVisit);
    // The same for the present-list entry of a row: `visit`, when given, is the row whose visit
    // is counted once it is admitted.
    void AdmitPresent(twitch::cPresentViewer entry, twitch::viewer* visit);
    void OnPartChannelImpl(const cZKString& channel, twitch::viewer& viewer);
    // Posts a part for every present viewer, in list order, and empties the list.
    void PartAllViewers();
    // The channel's and the bot's logins as Twitch takes them; the settings keep the names as
    // they were typed ("#StreamerChan" is the login streamerchan).
    cZKString ChannelLogin() const;
    cZKString BotLogin() const;
    // Whether `nick` is the bot's own login (the "botname" setting, any case, '#' or not).
    bool IsBotLogin(const cZKString& nick) const;
    // The same against a bot login read once (a flood of arrivals reads the setting once).
    static bool IsLoginOf(const cZKString& nick, const cZKString& bot);
    // The application viewer of the bot account `bot`: the one of that nick with the bot role,
    // made when there is none. 0 when none could be made.
    static uint32 BotViewerId(const cZKString& bot);
    // The bot's own Twitch row, loaded or made, linked to the bot's viewer. The bot is never a
    // present viewer: it earns nothing and counts for nobody.
    void MapBotViewer(twitch::viewer& viewer, const cZKString& login, const cZKString& serviceId);
    // The present viewer of that nick (any case), or null.
    const twitch::cPresentViewer* FindPresent(const cZKString& nick) const;
    // In order of arrival; the entries on the system heap, packed apart from a raid's passing blocks.
    using tPresentList = std::list<twitch::cPresentViewer, cZKHeapSTLAllocator<twitch::cPresentViewer>>;
    const tPresentList& GetPresentViewers() const { return mPresent; }
    // A viewer's first chat line since joining: true once per join (the id leaves the set).
    bool TakeFirstChat(uint32 qxviewerid);
    bool IsJoined(uint32 qxviewerid) const { return mJoinedIds.Find(qxviewerid, AnyOfHash) != nullptr; }

    // Splits one chat-server line; -1 for a refused one (see ParseIRCLine).
    static int32 ParseIRC(const cZKString& line, cTwitchMessage& message) { return ParseIRCLine(line, message); }

    // Stores a line's tags in `config` (see cTwitchChatText::ParseTags).
    static int32 ParseTags(const cZKString& text, cIConfig& config) { return cTwitchChatText::ParseTags(text, config); }

    // Acts on one parsed chat-server line: answers PING at once, renews the token on a failed login,
    // goes offline on RECONNECT, and ticks off the replies the login and capability steps await.
    // The result of the PONG send for PING, true otherwise.
    bool IRC_OnMessage(cTwitchMessage& message);
    // Replies the current login or capability step waits for, and those that mean it failed.
    void ExpectReplies(const std::vector<uint32>& expected, const std::vector<uint32>& errors);
    void ClearReplies();
    size_t ExpectedReplies() const { return mExpectedReplies.size(); }
    // The outgoing side of the chat connection.
    cTwitchChatSender& ChatSender() { return mChat; }
    uint32 GetStreamState() const { return mStreamState; }

    // State machines.
    void SetAuthState(uint32 id) { mAuth.SetState(id); }
    void SetIRCState(uint32 id) { mIRC.SetState(id); }
    void PostAuthMessage(uint32 code) { mAuth.Post(code); }
    void PostIRCMessage(uint32 code) { mIRC.Post(code); }
    cMachine& AuthMachine() { return mAuth; }
    cMachine& IRCMachine() { return mIRC; }

    // Event handlers.
    uint32 OnUserCreate(cUserCreate* event);
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);
    uint32 OnChannelMsg(cChannelMsg* event);
    uint32 OnChannelStatus(cChannelStatus* event);
    uint32 OnChannelModeration(cChannelModeration* event);


    // --- Authorization, setup pages, widgets and settings changes ----------------------------
    // Authorization machine states.
    enum eAuthState : uint32 {
        kStateAuth = 0,
        kStateAuthRefreshToken = 1,
        kStateInit = 2,
        kStateReady = 3,
        kStateDisabled = 5,
    };
    // Wait after a failed token request (no answer, 5xx) and after kAuthNak in kStateReady.
    static constexpr uint64 kRefreshBackoffMs = 20000;
    // How long an OAuth state handed to the browser stays good.
    static constexpr uint64 kOAuthStateLifetimeMs = 600000;
    // The access token is renewed this long before it runs out (at most half its lifetime).
    static constexpr uint64 kRefreshAheadMs = 300000;
    static constexpr uint64 kStatusFeedPeriodMs = 10000;
    static constexpr uint32 kSearchRows = 100;

    // Appends the scopes the bot asks for, joined with '+'.
    static void AppendScopes(cZKString& out);
    // The redirect address the identity service sends the browser back to (not encoded).
    cZKString RedirectAddress() const;
    // The code exchange and the refresh against "<id_url>/oauth2/token". True when the request is
    // on its way (or the same one is already waiting for its answer).
    bool API_GetUserAccessToken();
    bool API_RefreshUserAccessToken();
    // A Helix answer of 401 for `endpoint`. With a token that came from a refresh started by an
    // earlier 401, only the endpoint is marked (the bot account may not read it); otherwise the
    // authorization machine gets kAuthNak. True when kAuthNak was posted.
    bool OnApiUnauthorised(const cZKString& endpoint);
    bool IsEndpointUnauthorised(const cZKString& endpoint) const { return mUnauthorised.count(endpoint) != 0; }
    bool IsTokenRequestInFlight() const { return mTokenRequest.mInFlight; }
    uint64 GetRefreshDeadline() const { return mRefreshDeadline; }
    // How the last sign-in through the browser ended: "pending", "signed in", "denied: ..." or
    // "failed: ..."; before any, "signed in" with a token and empty without.
    cZKString GetAuthStatus();

    // Routes.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpAuthorize(cHttpTransaction* transaction);
    uint32 OnHttpPostStreamConfig(cHttpTransaction* transaction);
    uint32 OnHttpPostTwitchConfig(cHttpTransaction* transaction);
    uint32 OnHttpPostPluginConfig(cHttpTransaction* transaction);

    // Apply operations of the three setup forms.
    bool ApplyChannelInfoSettings(tAutoRefCount<cIConfig> posted);
    bool ApplyConnectionSettings(tAutoRefCount<cIConfig> posted);
    bool ApplyPluginSettings(tAutoRefCount<cIConfig> posted);

    // Widgets.
    int32 GetWidgetStatus(Json::Value& widgets) override;
    // The dashboard's websocket clients ("ChirpadooWS") arriving and leaving.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    // Messages of the plot widget's feed (position and size).
    void OnWidgetControl(const Json::Value& message);
    void SendStatusFeed(uint64 now);
    void SendStatusWidget();
    void RemoveStatusWidget();
    void SendViewersWidget();
    void RemoveViewersWidget();
    void UpdateViewerWidget(size_t chatters, uint32 viewers);

    // --- Connection status, token checks, a silent chat server ------------------------------
    // Twitch asks apps that keep a token to validate it at start and every hour.
    static constexpr uint64 kValidatePeriodMs = 3600000;
    // After this long without a line from the chat server the bot sends a PING of its own, and
    // reconnects as after a drop when no line comes within kPongWaitMs (Twitch pings about every
    // five minutes; a half-open connection is otherwise noticed only when the kernel gives up).
    // The settings "chatSilenceMs" and "chatPongWaitMs" (on no page; tests shorten the waits
    // with them) replace the two when set.
    static constexpr uint64 kChatSilenceMs = 60000;
    static constexpr uint64 kPongWaitMs = 10000;
    // The chat connection as the streamer sees it: "off", "connecting", "connected",
    // "nochannel" (no channel is set: nothing to join), "noscope" (connected, but the sign-in
    // lacks the moderation scope), "notmoderator" (connected, but Twitch refuses the bot's
    // timeouts in this channel),
    // "reconnecting" or "signin", and the plain words for it.
    const char* ConnectionState();
    cZKString ConnectionStatus();
    // True while Twitch refuses the bot's moderation in the channel because the signed-in
    // account is not one of its moderators (until a moderation call goes through, or the
    // channel or the account changes).
    bool IsRefusedAsModerator() const;
    // The channel and the signed-in account a moderator refusal is about.
    cZKString ModerationKey() const;
    // True while Twitch refuses the bot's moderation because the sign-in was granted without its
    // scope (until a moderation call goes through or the bot signs in again).
    bool IsModerationScopeMissing() const { return mModerationScopeMissing; }
    // Twitch refused the access token (the chat login or its validation): it is refreshed with
    // the stored refresh token and chat connects again. Without a refresh token, or when the
    // token a refresh brought is refused too, the streamer has to sign in again.
    void OnTokenRefused(const char* where);
    bool NeedsSignIn() const { return mSignInNeeded; }
    // Whether Twitch echoed the bot's JOIN of the channel on this connection, and why it
    // refused the last one (empty when it did not).
    bool IsChannelJoined() const { return mChannelJoined; }
    const cZKString& JoinRefusal() const { return mJoinRefusal; }
    // Tests stand in for Twitch's echo with this.
    void SetChannelJoined(bool joined) { mChannelJoined = joined; }
    // The plugin switched off: chat is left and closed, and stays so until the switch is on again.
    void StopChatForSwitch();
    uint32 GetReconnectAttempt() const { return mReconnectAttempt; }
    bool IsValidateInFlight() const { return mValidateInFlight; }

    // --- IRC chat client -------------------------------------------------------------------
    // Sets the IRC state from "chatEnabled" and makes the nine states. Called once by Init.
    void BuildIRCStates();
    // One step of the IRC machine; the authorization machine's ready state calls it on every
    // idle step, so chat runs only while the plugin is authorized. Always 0.
    int32 StepIRC(uint64 now);
    // Back to FirstTimeBoot (the authorization set-up calls it). Always true.
    bool RestartIRC();
    // The stored chat switch ("chatEnabled").
    bool ChatSwitchOn();
    uint32 GetIRCState() const { return mIRC.mCurrent; }
    // Opens the chat connection (TLS unless "twitchirc_tls" is off).
    void IRCConnect();
    // Leaves the channel (PART), closes the chat connection and parts every present viewer.
    void IRCDisconnect(const cZKString& reason);
    // On a connection past its login: leaves `oldChannel` (a login; none when empty), parts
    // every present viewer and joins the "channel" setting's room. Before that the join step
    // reads the setting itself, so nothing is sent.
    void RejoinChannel(const cZKString& oldChannel);
    // The plugin's stop: the chat lines the limit lets go now are written, the PART follows them,
    // and the stop waits up to kCloseWaitMs for the connection to put them on the wire (the
    // network layer may stop right after the plugins, and a paced connection writes one line per
    // pace). Lines the limit still holds back are not sent, and logged.
    // At a stop the application has handed the replies over already (qxplugin::HandOverAtStop,
    // every connector side by side) and the stop's bound holds for the PART too.
    static constexpr uint64 kCloseWaitMs = qxplugin::kCloseWaitMs;
    void CloseChat();
    // The chat's replies at a close: sent as the chat limit lets them, or logged.
    size_t HandOverReplies(uint64 now, uint64 end);
    void LeaveRepliesUnsent();
    friend class qxplugin::tChatHandover<cQXTwitch>;
    qxplugin::tChatHandover<cQXTwitch> mHandover{*this, "twitch"};
    void IRCLogin();
    void IRCRequestCaps();
    // A viewer's chat line or whisper becomes a cChannelMsg; "!link <token>" links accounts.
    bool IRC_OnPrivMsg(const cTwitchMessage& message);
    // The lines of one packet from the chat connection (the packet handler's work). The events
    // they make are posted urgently at the end, in their order, so a tick that delivers the
    // packet delivers them too.
    void HandleChatText(const char* text, size_t size);
    // The delay before the next reconnect (ms) and the number of connect attempts.
    uint64 GetRetryDelay() const { return mRetryDelay; }
    // The wait after the n-th failed connect in a row: 5 s, doubled each time, at most 32 s.
    static uint64 FailedConnectDelay(uint32 failures);
    uint64 GetIRCAttempts() const { return mIRCAttempts; }
    // When chat last became ready (framework ms); the authorization flow resets it to 0.
    uint64 GetReadySince() const { return mReadySince; }
    void SetReadySince(uint64 ms) { mReadySince = ms; }
    // Whether a cChannelStatus "joined" was already posted in this process (tests reset it).
    static void ResetJoinAnnouncement();
    // Queues a chat line as it is to be said; sent now when chat is ready and the limit allows.
    bool QueueChatLine(const cZKString& channel, const cZKString& text);
    // Sends the next "@here" whisper when its time has come (one per kHereWhisperGapMs, main thread).
    static constexpr uint64 kHereWhisperGapMs = 1000;
    void PaceWhispers(uint64 now);
    size_t PendingWhispers() const { return mHereWhispers.size(); }
    // Link attempts allowed per Twitch user in the window.
    static constexpr uint32 kLinkAttempts = 5;
    static constexpr uint64 kLinkWindowMs = 600000;
    // Chat lines per 30 s by default, and as a moderator or the broadcaster ("chatLimit",
    // "chatLimitMod").
    static constexpr uint32 kChatLimit = 20;
    static constexpr uint32 kChatLimitMod = 100;
    // The server's window for those limits, and the margin kept below it: lines are counted when
    // they reach the server, a second early.
    static constexpr uint64 kChatWindowMs = 30000;
    static constexpr uint64 kChatMarginMs = 1000;
    // Lines per second the chat connection writes at most ("chatPacketRate"; 0 paces nothing).
    static constexpr uint32 kChatPacketRate = 30;
    uint32 ChatPacketRate() const;
    // Tells the chat limit the connection's pace.
    void UseChatPacing();

    uint64 GetChannelInfoInterval() const { return mChannelInfoInterval; }
    uint64 GetGamesTimestamp() const { return mGamesTS; }

    // --- Helix API: requests, answers, viewer lookups, script tokens -----------------------
    // Answers are read and applied on the main thread, in the completion.
    static constexpr uint64 kInFlight = ~0ull;
    static constexpr uint64 kSubsPageMs = 10000;
    static constexpr uint64 kModsPageMs = 10000;
    static constexpr uint64 kChattersMs = 15000;
    static constexpr uint64 kStreamsMs = 60000;
    static constexpr uint64 kFollowsPageMs = 5000;
    // While the channel's id is unknown its login is looked up this often.
    static constexpr uint64 kChannelLookupMs = 60000;
    static constexpr uint64 kChannelInfoBackoffMs = 150000;
    static constexpr int32 kGamesPageSize = 100;
    static constexpr int64 kGamesPeriodS = 604800;
    static constexpr int64 kGamesPageDelayS = 5;
    // A poll whose endpoint refuses even a renewed token rests this long.
    static constexpr uint64 kUnauthorisedBackoffMs = 3600000;
    // Batched id lookups: at most this many ids per request, one request at a time.
    static constexpr size_t kLookupBatch = 100;
    static constexpr uint64 kLookupIntervalMs = 5000;
    // The calls of follow checks (a look-up by login, then the follow request) leave one at a
    // time, this far apart, and only while Twitch's rate-limit bucket holds more than the share
    // kept for the polls and the moderation actions (FollowCheckReserve of its size).
    static constexpr uint64 kFollowCheckSpacingMs = 100;
    static constexpr uint32 kFollowCheckReservePercent = 10;
    static constexpr uint32 kFollowCheckReserveMin = 2;
    // The points of a bucket of `limit` points a minute that follow checks leave alone.
    static uint32 FollowCheckReserve(uint32 limit);
    // The points Twitch's bucket holds at `now` by its last answer that told ("Ratelimit-Limit",
    // "Ratelimit-Remaining", "Ratelimit-Reset"): refilled since at its rate (full once its reset
    // time has passed), less the requests sent after the one answered. False while no answer told.
    bool HelixPointsLeft(uint64 now, int64& points) const;
    static constexpr size_t kFollowCheckQueueMax = 10000;
    // Arrivals the full queue turns away are logged in one line once none was turned away for this long.
    static constexpr uint64 kFollowFloodQuietMs = 5000;
    // The Twitch web site, in front of the channel name of the qxtwitch_channel token.
    static constexpr const char* kTwitchSite = "https://www.twitch.tv/";

    // Adds "Authorization" (Bearer), "Client-ID" and "Accept"; false without an access token.
    bool AddHeadersV6(uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                      const cZKString& body);
    // The member `key` of an object when it is a text.
    static bool JsonText(const Json::Value& object, const char* key, cZKString& out);
    // The reason phrase of a status code.
    static cZKString StatusText(int32 status);
    // A peer's text for a log line: control characters become '?', long texts are cut.
    static std::string LogText(const cZKString& text);
    // The polls of one ready step before the chat step, in order: channel information,
    // chatters, subscribers, moderators, streams, top games.
    void PollHelix(uint64 now);
    // The polls after the chat step: the batched id lookup and the paced follow checks.
    void PollHelixLookups(uint64 now);
    // Every poll due at once, nothing queued (a new activation).
    void ResetHelix();
    void API_GetChannelInfo(uint64 now, const cZKString& broadcasterId);
    void API_GetChannelChatters(uint64 now);
    void API_GetBroadcasterSubs(uint64 now);
    void API_GetModerators(uint64 now);
    void API_GetStreams(uint64 now);
    void API_GetTopGames(uint64 now);
    void API_GetChannelFollows(uint64 now, const cZKString& broadcasterId);
    void API_GetVideos(const cZKString& userId);
    void API_UpdateChannelInfo();

    // Viewer lookups.
    void API_GetViewerInfo_ByName(cIQXViewer& viewer);
    bool QueueViewerLookup(cIQXViewer& viewer);
    void API_GetViewerInfo_ByServiceId(uint64 now);
    // Queues a follow check (paced); nothing without an access token.
    void API_QueryViewerFollows(cIQXViewer& viewer);
    // The same for a viewer known by its Twitch id and nick.
    void QueueFollowCheck(const std::string& serviceId, const std::string& nick);
    void API_GetFollowedChannels(const cZKString& broadcasterId, cIQXViewer& viewer);
    // The viewer-database update: viewers known by id only are queued for the batched lookup,
    // the others (but moderators and the streamer) for a follow check.
    void QueueViewerDbUpdate();
    size_t PendingLookups() const { return mLookupQueue.size(); }
    size_t PendingFollowChecks() const { return mFollowChecks.size(); }
    // Calls of follow checks under way that wait for their turn: the follow request after its
    // look-up, a call Twitch refused (429, no answer, a failure) that is asked again.
    size_t PendingFollowCalls() const { return mFollowCalls.size(); }

    // --- Helix actions: moderation, chat settings and whispers ------------------------------
    // What Twitch chat once took as "/timeout", "/ban", "/unban", "/w", the chat-mode lines and
    // "/clear" goes through the Helix calls of today. An action waits until the ids it needs are
    // known (the channel's, the signed-in account's own, the viewer's), leaves on the next ready
    // step, and is logged when Twitch refuses it; a 429, a renewed token or a missing answer has
    // it tried again (a 429 when Twitch says). Actions never wait in the chat lines' queue nor
    // count against their limit.
    enum eHelixAction : uint32 {
        kActionTimeout = 1,
        kActionBan = 2,
        kActionUnban = 3,
        kActionWhisper = 4,
        kActionChatSettings = 5,
        kActionClearChat = 6,
    };
    static constexpr uint32 kActionTries = 5;
    // Waiting actions at most (a flood of offenders cannot grow the queue without end).
    static constexpr size_t kActionsMax = 1000;
    static constexpr uint64 kActionRetryMs = 5000;
    // A 429 that names no time to try again.
    static constexpr uint64 kRateLimitWaitMs = 60000;
    static constexpr uint64 kBotUserRetryMs = 60000;
    // Twitch's bounds: a timeout of 1 s to two weeks, slow mode of 3 to 120 s, followers-only
    // for at most three months (in minutes).
    static constexpr uint32 kTimeoutMaxS = 1209600;
    static constexpr uint32 kSlowMinS = 3;
    static constexpr uint32 kSlowMaxS = 120;
    static constexpr uint32 kFollowersMaxMin = 129600;
    // Queues an action. `login` names the viewer a timeout, ban, unban or whisper is about;
    // `userId` is that viewer's Twitch id when known; `seconds` the timeout; `text` a whisper's
    // text or a ban's reason; `settings` the chat settings to change.
    // The action keeps the broadcaster id it is made for: the room of the line it answers while
    // such a line is carried out (mActionsFor), the "channelId" setting otherwise.
    void QueueHelixAction(uint32 kind, const cZKString& login, const cZKString& userId, uint32 seconds,
                          const cZKString& text, const Json::Value& settings = Json::Value());
    // A line the bot would say that is one of Twitch's retired chat commands ("/timeout ann 30",
    // "/ban ann", "/unban ann", "/w ann hi", "/slow 10", "/followers 10m", "/subscribers",
    // "/emoteonly", "/uniquechat" or "/r9kbeta", their "off" forms, "/clear"): queued as its
    // action, for `broadcaster` (a room's id; empty: the "channelId" setting). False when the
    // line is none of them; it is then said as chat.
    bool RunChatCommand(const cZKString& line, const cZKString& broadcaster = cZKString());
    size_t PendingHelixActions() const { return mHelixActions.size(); }
    // The i-th waiting action as "<name> <login> <seconds> <text>" (empty past the end).
    std::string DescribeHelixAction(size_t i) const;
    // The actions due at `now` whose ids are known leave (the ready step).
    void PollHelixActions(uint64 now);
    // At a close: the actions that may yet leave, or be answered, before `end` (ms).
    size_t HelixActionsOwed(uint64 now, uint64 end) const;
    // At a close: the waiting whispers and actions are counted in the log as not sent, and forgotten.
    void LeaveActionsUnsent();
    // The signed-in account's own Twitch user id, asked for once after each sign-in.
    void API_GetBotUser(uint64 now);
    cZKString GetBotUserId() const { return Setting("botUserId"); }

    // Stream values the streams answer writes.
    uint64 GetStreamStart() const { return mStreamStart; }
    uint32 GetViewerCount() const { return mViewerCount; }
    bool IsLive() const { return mLive == 1; }

    // Script tokens.
    void RegisterTokens();
    // Stores the two value tokens (bot name, channel page) anew.
    void StoreValueTokens();
    cZKString Token_Status(const cZKString& name, cIConfig* params);
    cZKString Token_Title(const cZKString& name, cIConfig* params);
    cZKString Token_Playing(const cZKString& name, cIConfig* params);
    cZKString Token_FollowAge(const cZKString& name, cIConfig* params);
    cZKString Token_ViewerInfo(const cZKString& name, cIConfig* params);

private:
    void RegisterWebSocket();

    void WriteFirstRunSettings();
    void Subscribe(uint32 eventId, CallbackBase* callback, tAutoRefCount<CallbackBase>& slot);
    // Makes a new application viewer for a Twitch row whose link is missing or broken.
    void EnsureApplicationViewer(twitch::viewer& viewer);
    // A join or part of the viewer (a row or a present entry: its id and nick).
    template <class Event, class Viewer>
    void PostViewerEvent(const char* tag, const Viewer& viewer);
    bool SetRemembered(const char* key, const char* oldKey, const cZKString& value);

    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQScript> mScript;
    tAutoRefCount<cIVQWebSocketD> mWebSocket;
    struct cSubscription {
        uint32 mEventId;
        tAutoRefCount<CallbackBase>* mSlot;
    };
    std::vector<cSubscription> mSubscriptions;
    tAutoRefCount<CallbackBase> mOnUserCreate, mOnConnection, mOnPacket, mOnChannelMsg, mOnChannelStatus,
        mOnChannelModeration;
    std::vector<cAssetKey> mTokenKeys;

    // The first state is entered once, through the slot its SetState fills (an initial "enter"
    // as well would enter it twice: a token request answered in between would go out again).
    cMachine mAuth{kIdle, kIdle};
    cMachine mIRC{kIRCInitialMsg, kIRCInitialNext};

    bool SendModeCommand(const cZKString& command);
    // Writes one line on the chat connection (false without one). On an unpaced connection the
    // lines written while events are delivered wait in mPendingWire and leave in one piece when
    // the delivery ends (WritePendingWire), in the order they were written.
    bool WriteChatLine(const cZKString& line);
    void WritePendingWire();
    static void WritePendingWireOf(cIObject* self);
    cZKString mPendingWire;
    bool mCoalesceWrites = false;

    tAutoRefCount<cIZKConnection> mChatConnection;
    // Validation of the access token at the identity service.
    void ValidateToken(uint64 now);
    void OnValidateAnswer(const cZKString& token, int32 status);
    // The silence watch of the ready chat connection.
    void WatchSilence(uint64 now);
    uint64 SettingMs(const char* key, uint64 fallback) const;
    bool mSignInNeeded = false;       // refused with nothing to refresh it: sign in again
    bool mChannelJoined = false;
    cZKString mJoinRefusal;
    // A chat-server NOTICE about the room the bot asked to join: a refused join is kept in words.
    void OnJoinNotice(const cZKString& kind, const cZKString& channel);
    // A sign-in's code is being exchanged: chat waits for its token rather than connect with the old one.
    bool IsSignInPending() const { return mTokenRequest.mInFlight && mTokenRequest.mKind == kTokenExchange; }
    bool mRefreshedForRefusal = false;  // the token came from a refresh after a refusal, not yet taken
    uint32 mReconnectAttempt = 0;     // connects tried since chat was last ready
    uint64 mValidateDue = 0;
    bool mValidateInFlight = false;
    uint64 mLastChatLineAt = 0;
    uint64 mPingSentAt = 0;
    bool mPingPending = false;        // a PING of ours awaits an answer
    cTwitchChatSender mChat{[this](const cZKString& line) { return WriteChatLine(line); }, kChatLimit,
                            kChatWindowMs, kChatMarginMs};
    // Replies to a room the bot has left since their line was read: not sent, counted.
    qxconnectors::cLeftReplies mLeftReplies{"twitch chat"};
    std::deque<uint32> mExpectedReplies;
    std::vector<uint32> mErrorReplies;
    uint32 mStreamState = 0;

    // --- IRC chat client -------------------------------------------------------------------
    void AddIRCState(uint32 id, const char* name, std::vector<std::pair<uint32, cState::tHandler>> handlers);
    uint64 NowMs() const;
    cZKString Setting(const char* key) const;
    // The chat-line limit for a bot that is (or is not) a moderator or the broadcaster.
    void UseModeratorLimit(bool moderator);
    void OnNamesList(const cTwitchMessage& message);
    void OnJoinLine(const cTwitchMessage& message);
    static bool IsArrivalLine(const cTwitchMessage& message);
    // JOIN and names-list lines that follow each other: their rows in one transaction, then
    // their effects in line order as each line alone would have them.
    void OnArrivalLines(const std::vector<const cTwitchMessage*>& lines);
    void OnPartLine(const cTwitchMessage& message);
    void OnModeLine(const cTwitchMessage& message);
    void OnUserState(const cTwitchMessage& message);
    void OnUserNotice(const cTwitchMessage& message);
    void OnHostNotice(const cTwitchMessage& message);
    void OnLinkCommand(twitch::viewer& viewer, const cZKString& token);
    // A chat line of the channel's own account is the streamer's, whatever its badges say: its
    // login is the channel's, or its Twitch id (the line's, or the one stored) is the channel's.
    bool IsChannelAccount(const cZKString& nick, const cZKString& userId, const cZKString& storedId) const;
    // Gives the streamer role to the application viewer and the Twitch row, where they lack it.
    void MarkStreamer(uint32 qxviewerid, uint32 rowId);
    // True when the Twitch user may try another link now (and the try is counted).
    bool TakeLinkAttempt(const cZKString& nick, uint64 now);
    bool SendWhisperLine(const cZKString& channel, const cZKString& target, const cZKString& text);

    // Posts an event of the chat client. While a packet's lines are handled its events are held
    // and posted at the end as urgent ones, in their order: they reach subscribers in the tick
    // that delivered the packet rather than one tick later.
    void PostChatEvent(cIZKEvent* event);
    void PostHeldChatEvents();

    std::function<bool(const cTwitchMessage&)> mPrivMsgHandler;
    bool mHoldChatEvents = false;
    std::vector<tAutoRefCount<cIZKEvent>> mHeldChatEvents;
    tAutoRefCount<cZKNetRequest> mChatRequest;
    uint64 mIRCAttempts = 0;
    uint64 mRetryDelay = 5000;
    uint32 mConnectFailures = 0;
    uint64 mFirstBootDeadline = 0;
    uint64 mOfflineDeadline = 0;
    uint64 mConnectDeadline = 0;
    uint64 mLoginDeadline = 0;
    uint64 mReadySince = ~0ull;
    uint64 mDisabledSteps = 0;
    cZKString mLoginNick;
    cZKString mLoginToken;
    struct cHereWhisper {
        cZKString mLogin;
        cZKString mText;
    };
    std::deque<cHereWhisper> mHereWhispers;
    uint64 mNextHereWhisper = 0;
    qxconnectors::cLinkAttempts mLinkAttempts{kLinkAttempts, kLinkWindowMs};

    tPresentList mPresent;
    // The same viewers by nick in any case (hashed lower-case): a chat line of a present viewer
    // needs no lookup. Slots beside the list rather than a node per viewer (a raid keeps tens of
    // thousands present).
    tZKHashSlots<tPresentList::iterator> mPresentByNick;
    // The same viewers by application viewer id (the id is the hash): a join or part finds its
    // entry without a walk.
    tZKHashSlots<tPresentList::iterator> mPresentById;
    // The viewers who joined and have not chatted since (the id is the hash).
    tZKHashSlots<uint32> mJoinedIds;
    // For the tables whose hash is the key itself: any value of the hash is the one.
    static constexpr auto AnyOfHash = [](const auto&) { return true; };
    static uint32 NickHash(const cZKString& nick) {
        return tZKHashSlots<tPresentList::iterator>::HashNoCase(nick.GetString(), nick.Length());
    }
    static bool SameNoCase(const twitch::cPresentViewer& viewer, const cZKString& nick) {
        return tZKHashSlots<tPresentList::iterator>::EqualsNoCase(viewer.mNick.data(), viewer.mNick.size(),
                                                                  nick.GetString(), nick.Length());
    }
    // The index entry of `nick` (any case), null when none.
    const tPresentList::iterator* FindByNick(const cZKString& nick) const;
    uint32 mViewerCount = 0;
    uint32 mWidgetClients = 0;
    // Geometry reports without numbers: one line a minute.
    cZKLogLimit mDroppedGeometry;
    uint32 mConnections = 0;
    uint32 mDisconnections = 0;
    uint32 mConnectFailed = 0;
    // --- Authorization, setup pages, widgets and settings changes (state) --------------------
    enum eTokenKind : uint32 { kTokenNone = 0, kTokenExchange = 1, kTokenRefresh = 2 };
    struct cTokenRequest {
        uint32 mKind = kTokenNone;
        uint32 mSerial = 0;        // answers of an older serial are stale
        bool mInFlight = false;
        cZKString mInput;          // the code or refresh token it was sent with
        uint32 mRetryKind = kTokenNone;
        uint64 mRetryAt = 0;
    };
    void BuildAuthMachine();
    void RegisterRoutes();
    // A JSON object from a peer (depth at most 64); false for anything else.
    static bool ParseJsonObject(const std::string& text, Json::Value& out);
    bool SendTokenRequest(uint32 kind, const cZKString& input, const cZKString& body);
    void OnTokenAnswer(uint32 kind, uint32 serial, int32 status, const std::string& body);
    // Stores the token fields of an answer; false when it is not a JSON object.
    bool StoreTokens(const std::string& body, bool logBody);
    // Resends a request whose earlier attempt got no usable answer, once its wait is over.
    void RetryTokenRequest(uint64 now);
    // Drops what an earlier request may still answer.
    void ForgetTokenRequest();
    void AuthReadyIdle();
    void StartRefresh(uint32 returnState, bool afterUnauthorised);
    cZKString NewOAuthState();
    bool TakeOAuthState(const cZKString& given);
    // Reads a setup post against its fields' rules and `check` (a refusal names the field, and
    // nothing changes) and hands the posted form, the stored settings with the posted members
    // over them, to `apply`, whose false (a save that failed) is answered "Failed".
    uint32 AnswerSetup(cHttpTransaction* transaction, const char* title, std::initializer_list<qxweb::cFieldRule> rules,
                       bool (cQXTwitch::*apply)(tAutoRefCount<cIConfig>),
                       const std::function<std::string(cIConfig&)>& check = {});
    void SendWidgetMessage(Json::Value& message);
    Json::Value WidgetMessage(const Json::Value& definition, const char* feed, const char* control) const;

    cTokenRequest mTokenRequest;
    uint64 mRefreshDeadline = 0;
    uint64 mTokenRenewAt = 0;       // clock time to renew the access token, 0 when unknown
    bool mTokenFromRetryRefresh = false;  // the token came from a refresh a 401 started
    bool mApiNakPending = false;          // the coming kAuthNak is a Helix 401
    bool mRefreshAfterUnauthorised = false;
    std::set<cZKString> mUnauthorised;
    cZKString mOAuthState;
    uint64 mOAuthStateExpiry = 0;
    // How the last sign-in ended: "pending", "signed in", or why it was denied or failed.
    cZKString mAuthStatus;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
    Json::Value mStatusWidget;
    Json::Value mPlotWidget;
    uint64 mStatusFeedDue = 0;
    uint64 mSubsDue = 0;
    uint64 mModsDue = 0;
    uint64 mIRCReadyAt = 0;
    uint64 mChannelInfoInterval = 60000;
    uint64 mGamesTS = 0;

    // --- Helix API (state) -------------------------------------------------------------------
    typedef std::function<void(int32 status, const std::string& body)> tHelixAnswer;
    // An answer with the time Twitch names for trying again after a 429 (its "Ratelimit-Reset",
    // seconds since 1970; empty when none).
    typedef std::function<void(int32 status, const std::string& body, const cZKString& rateLimitReset)> tHelixReply;
    // Any method under "api_url_6" with the V6 headers and an optional JSON body.
    bool SendHelixRequest(uint32 method, const char* path, const cZKString& query, const Json::Value* body,
                          tHelixReply answer);
    // A GET under "api_url_6" with the V6 headers; the answer (status 0 when the transport
    // failed) reaches `answer` on the main thread while the plugin is running. False when
    // nothing was sent.
    bool SendHelix(const char* path, const cZKString& query, tHelixAnswer answer);
    // A 401: the authorization machine renews the token, or the endpoint is marked; true when
    // the endpoint refuses even a renewed token (its poll then rests for an hour).
    bool HelixUnauthorised(const char* endpoint);
    void RequestRolePage(bool subs, uint64 now);
    void HelixAnswered(const char* endpoint);
    void OnChannelInfo(int32 status, const std::string& body);
    void OnSubsOrMods(bool subs, int32 status, const std::string& body);
    void OnFollowsPage(int32 status, const std::string& body);
    void OnStreams(int32 status, const std::string& body);
    void OnChatters(int32 status, const std::string& body);
    void OnTopGames(int32 status, const std::string& body);
    void OnVideos(int32 status, const std::string& body);
    // The pages of a 200 answer.
    void OnRolePage(bool subs, const std::string& body);
    void OnFollowersPage(const std::string& body);
    void OnStreamsPage(const std::string& body);
    void OnChattersPage(const std::string& body);
    void OnTopGamesPage(const std::string& body);
    void OnViewerByName(const cZKString& nick, int32 status, const std::string& body);
    // The look-up by login with its completion; false when nothing was sent.
    bool SendNameLookup(const cZKString& nick, tHelixReply answer);
    // The follow request of one viewer against the channel; false when nothing was sent.
    bool SendFollowRequest(const cZKString& broadcasterId, const cZKString& serviceId, tHelixReply answer);
    void OnViewersById(std::vector<std::string> ids, int32 status, const std::string& body);
    void OnFollowedChannels(int32 status, const std::string& body);
    // One follow entry of the follower scan or a follow check. False when it is malformed.
    bool ApplyFollowEntry(const Json::Value& entry, const char* caller);
    // Role change 11 for the viewer of that service id or nick, when both records exist.
    void DisableViewer(twitch::viewer& viewer);
    template <class Event>
    void PostChannelViewerEvent(const char* tag, const twitch::viewer& viewer, uint32 followCount);
    void SetLive(bool live);
    bool FindViewerForToken(cIConfig& params, twitch::viewer& out);

    // Whether the access token, the bot account's id and the channel's id are there, and the
    // follower scan's switch: the ready step asks every frame, and these read the settings again
    // only after they changed.
    cZKCachedSwitch mAccessTokenSet{cAssetKey::FromText("access_token"), cZKCachedSwitch::kReadNotEmpty};
    cZKCachedSwitch mBotUserIdSet{cAssetKey::FromText("botUserId"), cZKCachedSwitch::kReadNotEmpty};
    cZKCachedSwitch mChannelIdSet{cAssetKey::FromText("channelId"), cZKCachedSwitch::kReadNotEmpty};
    cZKCachedSwitch mFetchFollows{cAssetKey::FromText("enableFetchFollows")};
    uint64 mChannelInfoDue = 0;
    uint64 mChattersDue = 0;
    uint64 mStreamsDue = 0;
    uint64 mFollowsDue = 0;
    uint64 mChannelLookupDue = 0;
    uint64 mStreamStart = 0;
    int32 mLive = 0;  // 1 while the stream is live
    std::deque<std::string> mLookupQueue;
    std::set<std::string> mLookupQueued;
    uint64 mLookupNext = 0;
    // A raid queues a check for each new viewer and keeps it until its turn: the entries live on
    // the system heap with short texts inside them, and the index of queued viewers (by Twitch id,
    // else by nick in any case) holds only each entry's number in the queue.
    struct cFollowCheck {
        std::string mServiceId;
        std::string mNick;
        uint32 Hash() const;
        bool SameViewer(const std::string& serviceId, const std::string& nick) const;
    };
    std::deque<cFollowCheck, cZKHeapSTLAllocator<cFollowCheck>> mFollowChecks;
    tZKHashSlots<uint64> mFollowChecksQueued;
    uint64 mFollowCheckFront = 0;  // the number of mFollowChecks.front()
    // While set, follow checks are not queued (the caller queues them later in its own order).
    bool mHoldFollowChecks = false;
    // Arrivals not checked because the queue was full: one log line for the whole flood, once
    // none has been turned away for kFollowFloodQuietMs.
    uint64 mFollowChecksTurnedAway = 0;
    uint64 mLastTurnedAway = 0;
    // The statements a flood of arrivals runs thousands of times, prepared once.
    qxdb::cKeptSet mArrivalStatements;
    uint64 mNextFollowCheck = 0;
    // One call of a follow check: the follow request when the viewer's id is known, else the
    // look-up by login, and how often Twitch refused it so far.
    struct cFollowCall {
        std::string mServiceId;
        std::string mNick;
        uint32 mTries = 0;
    };
    // Calls under way go before any new check: their number stays that of the calls in flight.
    std::deque<cFollowCall> mFollowCalls;
    void QueueFollowCall(const cZKString& serviceId, const cZKString& nick);
    // Sends the call; false when it could not be sent.
    bool SendFollowCall(const cFollowCall& call);
    void OnFollowCallAnswer(cFollowCall call, int32 status, const std::string& body, const cZKString& reset);
    // How long to wait after a 429 whose "Ratelimit-Reset" is `reset` (seconds since 1970).
    static uint64 RateLimitWait(const cZKString& reset);
    // No follow-check call before this (framework ms): Twitch's reset after a 429, a while after
    // a failure.
    uint64 mFollowCallsPaused = 0;
    // Calls given up after kActionTries refusals: one log line once none was given up for
    // kFollowFloodQuietMs.
    uint64 mFollowCallsGivenUp = 0;
    uint64 mLastGivenUp = 0;
    // Twitch's bucket as its last answer with the rate-limit fields told it: the points left once
    // the request numbered mSeq was taken, read at mReadAt (framework ms).
    struct cBucketReading {
        bool mKnown = false;
        uint32 mLimit = 0;     // points added a minute (and the bucket's size)
        int64 mRemaining = 0;
        int64 mResetAt = 0;    // when the bucket is full again, seconds since 1970; 0 when not told
        uint64 mReadAt = 0;
        uint64 mSeq = 0;
    };
    cBucketReading mBucket;
    // Helix requests sent so far; each is numbered in sending order.
    uint64 mHelixSent = 0;
    void NoteRateLimit(uint64 seq, const cZKString& limit, const cZKString& remaining, const cZKString& reset);

    // --- Helix actions (state) ----------------------------------------------------------------
    struct cHelixAction {
        uint32 mKind = 0;
        cZKString mLogin;
        cZKString mUserId;
        uint32 mSeconds = 0;
        cZKString mText;
        Json::Value mSettings;
        uint64 mNotBefore = 0;
        uint32 mTries = 0;
        // The channel the action was made for; empty when its id was not known then.
        cZKString mBroadcasterId;
    };
    // The broadcaster id actions queued now are made for (set while a line is carried out).
    cZKString mActionsFor;
    // Makes the actions queued in its scope for `broadcaster` (none: left as it was).
    struct cActionsForScope {
        cActionsForScope(cQXTwitch& self, const cZKString& broadcaster) : mSelf(self), mBefore(self.mActionsFor) {
            if (broadcaster.Length() > 0) self.mActionsFor = broadcaster;
        }
        ~cActionsForScope() { mSelf.mActionsFor = mBefore; }
        cQXTwitch& mSelf;
        cZKString mBefore;
    };
    // The action's broadcaster: the one it was made for, else the channel's as it is now.
    cZKString BroadcasterOf(const cHelixAction& action) const;
    static const char* ActionName(uint32 kind);
    static const char* ActionEndpoint(uint32 kind);
    void SendHelixAction(const cHelixAction& action);
    void OnHelixActionAnswer(cHelixAction action, int32 status, const std::string& body, const cZKString& reset);
    // Looks up the Twitch id of a login the actions wait for (once at a time per login).
    void LookUpActionUser(const cZKString& login);
    void OnActionUser(const cZKString& login, int32 status, const std::string& body);
    void OnBotUser(int32 status, const std::string& body);
    std::deque<cHelixAction> mHelixActions;
    bool mActionInFlight = false;
    uint64 mActionsPaused = 0;  // after a 429: no call before Twitch's reset time
    // "<channel id> <bot account id>" where Twitch answered that the bot is not a moderator;
    // empty once a moderation call went through.
    cZKString mNotModeratorIn;
    bool mModerationScopeMissing = false;
    std::set<std::string> mUserIdLookups;
    uint64 mBotUserDue = 0;
};
