#pragma once
// The Discord connector plugin "qxdiscord": the bot token the streamer pastes on the connection
// page, the gateway connection that keeps the bot logged in (a state machine advanced once per
// tick, over the websocket client), every REST request with the bot's authorisation and Discord's
// rate limit, the setup pages, two script tokens and the dashboard's status widget.
//
// The viewer table, the dispatch events past READY, the chat relay and the voice connection plug
// into the places named below (OnDispatch, OnChannelMsg, UpdateVoice, OnConnection, OnPacket).
//
// Everything runs on the main thread: the tick, the event handlers, the routes, the REST
// completions and the websocket's hooks (which the event handler's dispatch calls).
#include <json/json.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discordviewer_model.h"
#include "qxconnector_link.h"
#include "qxevents.h"
#include "qxplugin_services.h"
#include "qxweb.h"
#include "tcallback.h"
#include "vqwebsocket.h"
#include "zkeventhandler.h"
#include "zkmemory.h"
#include "zknetman.h"
#include "zkplugin.h"

class cHttpTransaction;
class cIVQScript;
class cIVQWebSocketD;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;
class cZKLogin;

class cQXDiscord : public cZKPlugin {
public:
    // Gateway machine states; any other number behaves as disabled.
    enum eGatewayState : uint32 {
        kGatewayDisabled = 1,
        kGatewayOffline = 3,
        kGatewayConnecting = 5,
        kGatewayOnline = 8,
    };
    // Voice machine states (the voice connection runs them; the channel page only posts join
    // and leave).
    enum eVoiceState : uint32 {
        kVoiceDisabled = 1,
        kVoiceWaiting = 3,
        kVoiceJoining = 5,
        kVoiceReady = 8,
        kVoiceLeaving = 12,
    };
    // Events of both machines: enter and update are every framework machine's codes.
    enum eEvent : uint32 {
        kEventConnected = 0,
        kEventClosed = 1,
        kEventRetry = 2,
        kEventEnable = 2783207225u,
        kEventDisable = 185680358u,
        kEventUpdate = 2806841168u,
        kEventEnter = 2806851974u,
    };
    enum eVoiceEvent : uint32 {
        kVoiceEventJoin = 2,
        kVoiceEventOpenUdp = 3,
        kVoiceEventLeave = 4,
        kVoiceEventReady = 6,
    };
    // Voice gateway opcodes this client sends or reads.
    enum eVoiceOpcode : int32 {
        kVoiceOpIdentify = 0,
        kVoiceOpSelectProtocol = 1,
        kVoiceOpReady = 2,
        kVoiceOpHeartbeat = 3,
        kVoiceOpSessionDescription = 4,
        kVoiceOpHeartbeatAck = 6,
        kVoiceOpHello = 8,
    };
    // Gateway opcodes this client sends or reads.
    enum eOpcode : int32 {
        kOpDispatch = 0,
        kOpHeartbeat = 1,
        kOpIdentify = 2,
        kOpVoiceStateUpdate = 4,
        kOpResume = 6,
        kOpReconnect = 7,
        kOpInvalidSession = 9,
        kOpHello = 10,
        kOpHeartbeatAck = 11,
    };
    // Close codes of the gateway that say why Discord refused the bot.
    enum eCloseCode : uint16 {
        kCloseTokenRefused = 4004,
        kCloseIntentsRefused = 4014,
    };
    // The bot's own close when it means to resume: Discord ends the session on 1000 and 1001.
    static constexpr uint16 kCloseToResume = 4000;
    // What the next connection does after the gateway closed with a code while a session was up.
    enum eAfterClose : uint32 {
        kAfterCloseResume,    // resume the session: its missed events are replayed
        kAfterCloseIdentify,  // log in afresh: the session cannot be taken up again
        kAfterCloseStop,      // no new login until the streamer changes something
    };
    static eAfterClose AfterClose(uint16 code);
    // Close codes of the voice gateway that refuse the client's protocol or encryption: trying
    // again cannot help.
    enum eVoiceCloseCode : uint16 {
        kVoiceCloseUnknownProtocol = 4012,
        kVoiceCloseUnknownEncryption = 4016,
        kVoiceCloseE2eeRequired = 4017,
    };

    static constexpr uint64 kNever = ~0ull;
    // The pause before the first connection attempt; it doubles after every attempt that did not
    // reach READY, up to the longest one. Discord resets a token after 1000 logins a day.
    static constexpr uint64 kRetryFirstMs = 5000;
    static constexpr uint64 kRetryLongestMs = 300000;
    // After this many failed opens of the stored gateway address in a row, it is asked for again.
    static constexpr uint32 kFailedOpensBeforeLookup = 3;
    static constexpr uint32 kApiVersionDefault = 10;
    // From this version on the gateway wants intents and property names without "$".
    static constexpr uint32 kIntentsVersion = 8;
    // Guilds, guild members, voice states, guild messages, direct messages and message content.
    static constexpr uint32 kIntents = 37507;
    // What the bot asks for when it is added to a server: view channels, send messages, read the
    // message history, manage the server (its invites) and connect to voice.
    static constexpr uint32 kBotPermissions = 1117216;
    // The nonce of the bot's own posts, by which the dispatch handling knows them again.
    static constexpr const char* kBotMarker = "chirpadoo.qx";
    static constexpr uint64 kWidgetFeedPeriodMs = 10000;
    static constexpr uint64 kInviteRefreshPeriodMs = 900000;
    // The gateway socket writes one frame a second: a shorter heartbeat could only pile up.
    static constexpr uint64 kShortestHeartbeatMs = 1000;
    // A rate limit longer than this is taken as this long.
    static constexpr uint64 kLongestRateLimitMs = 3600000;
    // Seconds as Discord writes them ("2", "0.25") in milliseconds, rounded up, at most
    // kLongestRateLimitMs; 0 for anything else.
    static uint64 RetryAfterMs(const cZKString& text);
    // How often the waiting voice client looks whether the gateway is up.
    static constexpr uint64 kVoiceCheckPeriodMs = 5000;
    static constexpr uint32 kVoiceGatewayVersion = 8;
    // The encryption mode the client asks for (no audio is ever sent).
    static constexpr const char* kVoiceMode = "aead_xchacha20_poly1305_rtpsize";
    // The address discovery datagram: type, length, SSRC, a 64-byte address and the port.
    static constexpr size_t kDiscoveryBytes = 74;
    static constexpr uint32 kDiscoveryResends = 3;
    static constexpr uint64 kDiscoveryResendMs = 1000;
    // Texts a channel's queue holds at most; a further one drops the oldest.
    static constexpr size_t kQueueLimit = 100;
    // Discord's longest message, in characters; a longer text goes out in pieces.
    static constexpr size_t kLongestMessageChars = 2000;
    // "!link" attempts a Discord user may make within the window.
    static constexpr uint32 kLinkAttempts = 5;
    static constexpr uint64 kLinkWindowMs = 600000;

    // Routes, in the order the handler tests them.
    static constexpr const char* kRouteDataDiscord = "/plugin/qxdiscord/data/discord";
    static constexpr const char* kRouteDataChannels = "/plugin/qxdiscord/data/channels";
    static constexpr const char* kRouteDataPlugin = "/plugin/qxdiscord/data/plugin";
    static constexpr const char* kRouteOptionsChannels = "/plugin/qxdiscord/options/channels";
    static constexpr const char* kRouteConfigDiscord = "/plugin/qxdiscord/config/discord";
    static constexpr const char* kRouteConfigPlugin = "/plugin/qxdiscord/config/plugin";
    static constexpr const char* kRouteConfigChannels = "/plugin/qxdiscord/config/channels";
    // The dashboard widget: its name and its feed.
    static constexpr const char* kStatusWidget = "qxdiscord_status";
    // Where Discord sends the browser back after the bot was added to a server.
    static constexpr const char* kAuthorizeReturnPage = "/authorize_discord.html";

    // A chat text waiting for its channel, as it is to be said (a bot's template was expanded
    // when the line was taken).
    struct cQueuedText {
        cZKString mText;
    };
    // One channel of the guild.
    struct cDiscordChannel {
        cZKString mGuildId;
        cZKString mChannelId;
        cZKString mName;
        uint32 mType = 0;  // Discord's channel type: 0 text, 2 voice
        // Chat texts waiting to be posted to the channel, oldest first.
        std::deque<cQueuedText, cNewZKSTLAllocator<cQueuedText>> mQueue;
        // A post of this channel's queue is on its way: the next waits for its answer, so that
        // texts arrive in order and a refused one can go back to the head.
        bool mPosting = false;
        cZKString mPostingText;
        // The channel's limit as Discord's rate-limit headers gave it: none of its bucket left
        // until then (ms, Now()).
        uint64 mNextPost = 0;
    };
    // A member's presence: the status word and the current activity.
    struct cDiscordViewerStatus {
        cZKString mStatus;
        cZKString mActivity;
    };
    // Channels by id (two channels may share a name).
    typedef std::map<cZKString, cDiscordChannel, std::less<cZKString>,
                     cNewZKSTLAllocator<std::pair<const cZKString, cDiscordChannel>>>
        tChannelMap;
    typedef std::map<cZKString, cDiscordViewerStatus, std::less<cZKString>,
                     cNewZKSTLAllocator<std::pair<const cZKString, cDiscordViewerStatus>>>
        tPresenceMap;

    // The values a first start stores, in the order it stores them.
    struct cSetting {
        const char* mKey;
        bool mIsBool;
        const char* mValue;
    };
    static const std::vector<cSetting>& FirstStartSettings();

    // Registers the packet framing factory (once for the framework of the process).
    cQXDiscord();
    ~cQXDiscord() override;

    // cIPlugin.
    bool Init(uint32 flags) override;
    // Undoes Init; REST answers and websocket hooks that come later do nothing.
    bool Shutdown() override;
    int32 GetWidgetStatus(Json::Value& widgets) override;
    int32 Update(uint32 tick, float elapsed) override;
    int32 GetStatus(Json::Value& out) override;
    static constexpr const char* kPluginId = "qxdiscord";
    cZKString GetId() override { return cZKString(kPluginId); }
    cZKString GetType() override { return cZKString("builtin"); }

    // --- REST ----------------------------------------------------------------------------------

    // The request customiser of every REST request: the bot's authorisation and the User-Agent
    // Discord asks bots for. False (nothing is sent) while no token is stored or the stored one
    // would break the header.
    bool AuthorizeRequest(uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                          const cZKString& body);
    // A 429 answer: no queued chat is posted before its Retry-After (seconds) has passed.
    void OnRateLimited(const cZKEvent_OnPacket* answer);
    uint64 GetRateLimitEnd() const { return mRateLimitEnd; }
    // "<api_url>/v<version><path>".
    cZKString ApiUrl(const cZKString& path);
    // The setting `api_version`; the default for a missing or 0 value.
    uint32 ApiVersion();
    // "DiscordBot (chirpadoo, <major>.<minor>) Linux qxdiscord/1.0".
    static cZKString UserAgent();

    // --- Gateway -------------------------------------------------------------------------------

    // previous := state; state := `state`; the next tick's event is enter.
    void SetGatewayState(uint32 state);
    // Steers the machine: the event the next tick's state handler sees.
    void SetGatewayEvent(uint32 event) { mGatewayPending = event; }
    // Runs the current state's handler with the current event, then takes the pending one.
    void UpdateGateway(uint64 now);
    uint32 GetGatewayState() const { return mGatewayState; }
    uint32 GetPreviousGatewayState() const { return mGatewayPrevious; }
    uint32 GetGatewayEvent() const { return mGatewayEvent; }
    uint32 GetPendingGatewayEvent() const { return mGatewayPending; }
    // Opens the stored gateway address, or asks the REST API for one first. False when nothing
    // was started (the machine is then sent back offline).
    bool InitGateway();
    void ConnectGateway(const cZKString& url);
    // The websocket's hooks.
    void OnWSConnect(const cZKEvent_OnConnection& event);
    void OnDisconnect(const cZKEvent_OnConnection& event);
    void OnMessage(const cZKEvent_OnPacket& event);
    void SendIdentify();
    // Op 6 on a connection opened to take the session up again.
    void SendResume();
    void SendHeartbeat(uint64 now);
    // One heartbeat frame now, outside the schedule (the gateway's op 1 asks for it).
    void SendHeartbeatFrame();
    // Posts a text to a channel; nothing while the plugin is off or without a channel id.
    void SendChat(const cZKString& channelId, const cZKString& text);
    // A dispatch (op 0) by its event name "t", with the whole message.
    void OnDispatch(const std::string& name, const Json::Value& message);

    // --- Guild, members and chat in ------------------------------------------------------------

    // Asks for the guild's invites; the first one's code is kept for the invite token.
    void API_GetGuildInvites();
    uint64 GetNextInviteRefresh() const { return mNextInviteRefresh; }
    // A member of the guild: one not met before gets a Discord row and an application viewer
    // (in one step) and a follow event after it.
    void OnGuildMember(const Json::Value& member);
    void OnMessageCreate(const Json::Value& d);
    // A chat line's author the plugin does not know becomes a member as GUILD_MEMBER_ADD makes
    // one (without the presence intent GUILD_CREATE lists almost nobody); true when now known.
    bool AddMessageAuthor(const Json::Value& d, const char* authorId, uint32* viewerId, uint32* roles);
    // The channels in ascending name order (the order every walk of them takes).
    std::vector<cDiscordChannel*> ChannelsByName();

    // --- Chat out --------------------------------------------------------------------------------

    // Posts the oldest text of every channel queue that has no post on its way, in name order.
    void FlushChannelQueues();

    bool HasGatewaySocket() const { return mSocket.Get() != nullptr; }
    uint64 GetRetryDelay() const { return mRetryDelay; }
    uint64 GetNextRetry() const { return mNextRetry; }
    uint64 GetNextHeartbeat() const { return mNextHeartbeat; }
    uint64 GetHeartbeatInterval() const { return mHeartbeatInterval; }
    bool IsHeartbeatAcked() const { return mHeartbeatAcked; }
    uint32 GetSequence() const { return mSequence; }
    uint32 GetFailedOpens() const { return mFailedOpens; }
    // Discord refused the token (close 4004): no new attempt until the token or switch changes.
    bool IsTokenRefused() const { return mTokenRefused; }
    // Discord refused the intents (close 4014): no new attempt until the connection page is
    // saved or the switch changes.
    bool IsIntentsRefused() const { return mIntentsRefused; }
    // The close code (4010-4013) by which Discord refused how the bot logs in, 0 when none: no
    // new attempt until the connection page is saved or the switch changes.
    uint16 GetLoginRefusal() const { return mLoginRefusal; }
    // A gateway close code that refuses the login's shard, version or intents; its reason, else
    // nullptr.
    static const char* LoginRefusalReason(uint16 code);
    // The gateway's state for the connection page: its state word, or why Discord refused the bot.
    cZKString GatewayStatusText();

    // --- Voice ---------------------------------------------------------------------------------

    // What the voice handshake learnt; kept in memory only.
    struct cVoiceSession {
        cZKString mUserId, mSessionId, mToken, mEndpoint;
        cZKString mAddress;  // the voice server's UDP address from its READY
        uint16 mPort = 0;
        uint32 mSsrc = 0;
        cZKString mMode;
        std::string mSecret;  // the key's bytes
    };

    void SetVoiceState(uint32 state);
    void SetVoiceEvent(uint32 event) { mVoicePending = event; }
    void UpdateVoice(uint64 now);
    uint32 GetVoiceState() const { return mVoiceState; }
    uint32 GetPendingVoiceEvent() const { return mVoicePending; }
    // Gateway op 4: into the channel, or out of voice for an empty id.
    void SendVoiceStateUpdate(const cZKString& channelId);
    void API_OnVoiceStatus(const Json::Value& d);
    void API_OnVoiceServerUpdate(const Json::Value& d);
    void ConnectVoice();
    void OnWSVoiceConnect(const cZKEvent_OnConnection& event);
    void OnWSVoiceDisconnect(const cZKEvent_OnConnection& event);
    void OnWSVoiceMessage(const cZKEvent_OnPacket& event);
    void SendVoiceHeartbeat(uint64 now);
    // Opens the UDP link to the voice server; false when nothing was started.
    bool VoiceLogin();
    void SendSelectProtocol(const cZKString& address, uint16 port);
    const cVoiceSession& GetVoiceSession() const { return mVoice; }
    bool HasVoiceSocket() const { return mVoiceSocket.Get() != nullptr; }
    bool HasVoiceLogin() const { return mVoiceLogin.Get() != nullptr; }
    uint64 GetNextVoiceHeartbeat() const { return mVoiceNextHeartbeat; }
    uint64 GetVoiceHeartbeatInterval() const { return mVoiceHeartbeatInterval; }
    // The voice gateway's close code that refused the client (4012, 4016, 4017), 0 when none: no
    // new join until the voice channel setting or the switch changes.
    uint16 GetVoiceRefusal() const { return mVoiceRefusal; }
    // The waiting client's pause before it joins again: the check period, or after voice
    // connections that ended without reaching ready, from kRetryFirstMs doubling with each up to
    // kRetryLongestMs.
    uint64 VoicePause() const;
    // From this many failures in a row on, the channel page and the widget say so.
    static constexpr uint32 kVoiceFailuresShown = 3;
    // The voice client's state for the channel page: why Discord refused it, or empty.
    cZKString VoiceStatusText() const;
    // A voice close code that refuses the client for good; its reason, else nullptr.
    static const char* VoiceRefusalReason(uint16 code);

    // --- Setup pages ---------------------------------------------------------------------------

    // The seven routes; 1 when it answered, 0 for a method or path that is not its own.
    uint32 OnHttp(cHttpTransaction* transaction);
    // The address that adds the bot to a server: Discord's authorisation page on `web_url`.
    cZKString AuthorizeUrl();
    // The page Discord sends the browser back to: the streamer registers it as a redirect.
    cZKString ReturnAddress() const;
    // The three forms' stores; false when the posted values were refused (nothing stored).
    bool UpdateConnectionSetup(cIConfig& posted);
    bool UpdatePluginSetup(cIConfig& posted);
    bool UpdateChannelSetup(cIConfig& posted);

    // --- Events, tokens and the widget ---------------------------------------------------------

    uint32 OnChannelMsg(cChannelMsg* event);
    uint32 OnChannelModeration(cChannelModeration* event);
    uint32 OnUserCreate(cUserCreate* event);
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);
    // Dashboard clients of "ChirpadooWS" arriving and leaving.
    uint32 OnWSProtocolFlowControl(cZKEvent_OnConnection* event);
    // The status feed, at most once a widget feed period, while a dashboard is open.
    void SendWidgetStatus(uint64 now);
    int32 GetWidgetClients() const { return mWidgetClients; }
    // "discord: " and the gateway's state word.
    cZKString Token_Status(const cZKString& name, cIConfig* vars);
    // The guild's invite link; empty while no invite code is stored.
    cZKString Token_Invite(const cZKString& name, cIConfig* vars);

    uint32 GetMessagesIn() const { return mMessagesIn; }
    uint32 GetMessagesOut() const { return mMessagesOut; }
    tChannelMap& Channels() { return mChannels; }
    tPresenceMap& Presence() { return mPresence; }

    // A text member, or empty when it is missing or not a text: Discord leaves out what does not
    // apply.
    static cZKString JsonText(const Json::Value& object, const char* name);
    // The setting as text (empty when missing).
    cZKString Setting(const char* key);
    // The same without a copy, for the paths every chat line takes.
    const cZKString& SettingText(const cAssetKey& key);
    // A text member where it stands in the message ("" when missing or not a text).
    static const char* TextIn(const Json::Value& object, const char* name);
    void SaveConfig();

private:
    // A REST answer's handling; runs only while the plugin is up.
    typedef std::function<void(cQXDiscord& self, cZKEvent_OnPacket* answer)> tAnswer;
    bool SendRest(uint32 method, const cZKString& url, const cZKString& query, const cZKString& body,
                  const tAnswer& answer);
    void OnGatewayAnswer(cZKEvent_OnPacket* answer);
    // A chat post's answer; `channelId` and `text` are given for a queued text, which goes back
    // to its queue's head when Discord asked to wait.
    void OnChatAnswer(cZKEvent_OnPacket* answer, const cZKString& channelId, const cZKString& text, bool queued);
    // `direct`: the number of a direct message's post, forgotten once answered.
    void PostChat(const cZKString& channelId, const cZKString& text, bool queued, uint64 direct = 0);
    // Members of a dispatch.
    void OnReady(const Json::Value& d);
    void OnResumed();
    void OnGuildCreate(const Json::Value& d);
    void OnChannelChange(const Json::Value& d, bool created);
    void OnGuildMemberRemove(const Json::Value& d);
    void OnPresenceUpdate(const Json::Value& d);
    // Makes the rows of a member not met before inside the transaction open now; its
    // application viewer id and nick for the follow event, 0 when nothing was made. `broken`
    // becomes true when a refused member left a row that could not be taken back: the caller
    // must then not commit.
    uint32 AddGuildMember(const Json::Value& member, cZKString& nick, bool& broken);
    void PostFollow(uint32 viewerId, const cZKString& nick, uint32 followed, const char* channel);
    void OnLinkCommand(cDiscordViewer& viewer, const cZKString& token);
    void OnInvitesAnswer(cZKEvent_OnPacket* answer, const cZKString& guild);
    // False when the channel is not known (the text is not kept).
    bool QueueText(const cZKString& channelId, const cZKString& text);
    void SendWhisper(const cChannelMsg& msg, const cZKString& text);
    // The direct-message channel's answer for the whisper `number`: its text is posted there (a
    // long one in several posts).
    void OnDirectChannel(uint64 number, cZKEvent_OnPacket* answer);
    // Whispers on their way as direct messages, by number: the channel being opened (not posted
    // yet), or a post not answered. A stop's handover waits for them as for the chat
    // texts; what is left then is counted, and its answers change nothing.
    struct cDirectMessage {
        cZKString mText;
        bool mPosted = false;
    };
    std::map<uint64, cDirectMessage> mDirectMessages;
    uint64 mNextDirectMessage = 1;
    // Closes and lets go of the gateway socket; a session to resume is closed with kCloseToResume.
    void CloseGateway(uint16 code = cVQWebSocket::kCloseNormal);
    // No session to resume: the next connection logs in afresh.
    void ForgetSession();
    bool HasSession() const { return mSessionId.Length() > 0 && mResumeUrl.Length() > 0; }
    // The attempt failed before READY: back offline.
    void GatewayFailed();
    // The websocket could not be made or opened.
    void OpenFailed();
    void GatewayDisabled(uint32 event);
    void GatewayOffline(uint32 event, uint64 now);
    void GatewayConnecting(uint32 event);
    void GatewayOnline(uint32 event, uint64 now);
    // The switch going off, and a closed connection outside the offline state; true when taken.
    bool GatewayLeaves(uint32 event);
    uint32 HandleConfigPost(cHttpTransaction* transaction, const char* title, bool (cQXDiscord::*apply)(cIConfig&),
                            std::initializer_list<qxweb::cFieldRule> rules);
    uint32 AnswerChannelOptions(cHttpTransaction* transaction);
    void SendStatusWidgetControl(const char* control);
    void WriteFirstStartSettings();
    void RegisterRoutes();
    void Subscribe();
    void RegisterTokens();
    uint64 Now() const;

    cIZKNetMan::tCustomiser mAuthorizer;

    // Gateway connection.
    uint32 mGatewayState = kGatewayDisabled;
    uint32 mGatewayPrevious = kGatewayDisabled;
    uint32 mGatewayEvent = kEventEnter;
    uint32 mGatewayPending = kEventUpdate;
    uint64 mRetryDelay = kRetryFirstMs;
    uint64 mNextRetry = kNever;
    tAutoRefCount<cIVQWebSocket> mSocket;
    // The socket's connection once it is up (its write pace is set on it).
    tAutoRefCount<cIZKConnection> mSocketConnection;
    bool mHeartbeatAcked = false;
    bool mHeartbeating = false;
    uint64 mHeartbeatInterval = 1000;
    uint64 mNextHeartbeat = kNever;
    uint32 mSequence = 0;
    // HELLO came on the socket held now (the open counts as failed when it closes before).
    bool mHelloSeen = false;
    bool mIdentified = false;
    uint32 mFailedOpens = 0;
    // Lookups of the gateway address sent; only the latest one's answer is taken.
    uint32 mLookups = 0;
    bool mTokenRefused = false;
    bool mIntentsRefused = false;
    uint16 mLoginRefusal = 0;
    bool mNoTokenLogged = false;
    // The session READY began and where Discord takes it up again, kept to resume it after a
    // drop (empty while there is none).
    cZKString mSessionId;
    cZKString mResumeUrl;
    // The next connection resumes the session.
    bool mResumeNext = false;
    // The socket held now was opened to resume, and RESUMED has not come yet.
    bool mResuming = false;
    // The socket held now (or the last one) reached READY or RESUMED.
    bool mSessionWorked = false;
    // The offline state takes a working session up again without its pause, as Discord asks.
    bool mResumeAtOnce = false;

    // Voice connection.
    uint32 mVoiceState = kVoiceDisabled;
    uint32 mVoicePrevious = kVoiceDisabled;
    uint32 mVoiceEvent = kEventEnter;
    uint32 mVoicePending = kEventUpdate;
    uint64 mVoiceNextCheck = kNever;
    tAutoRefCount<cIVQWebSocket> mVoiceSocket;
    bool mVoiceHeartbeatAcked = false;
    uint64 mVoiceHeartbeatInterval = 1000;
    uint64 mVoiceNextHeartbeat = 0;
    int64 mVoiceSequence = -1;
    tAutoRefCount<cZKLogin> mVoiceLogin;
    uint32 mDiscoveriesLeft = 0;
    uint64 mNextDiscovery = kNever;
    cVoiceSession mVoice;
    uint16 mVoiceRefusal = 0;
    // Voice connections that ended without reaching ready since the last one that did.
    uint32 mVoiceFailures = 0;
    // The close code of the last failure (0 when the connection ended without one).
    uint16 mVoiceLastClose = 0;
    void CloseVoice();
    void SendDiscovery(uint64 now);
    void VoiceDataArrived();

    tAutoRefCount<CallbackBase> mOnChannelMsg, mOnChannelModeration, mOnUserCreate, mOnConnection, mOnPacket;
    uint32 mMessagesIn = 0;
    uint32 mMessagesOut = 0;
    int32 mWidgetClients = 0;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIVQWebSocketD> mWebSocketD;
    tAutoRefCount<cIVQScript> mScript;
    uint64 mRateLimitEnd = 0;
    // Replies to a chat channel that is no longer the chat channel: not sent, counted.
    qxconnectors::cLeftReplies mLeftReplies{"discord"};
    // The chat texts at a close: posted within the limits, or logged.
    size_t HandOverReplies(uint64 now, uint64 end);
    void LeaveRepliesUnsent();
    friend class qxplugin::tChatHandover<cQXDiscord>;
    qxplugin::tChatHandover<cQXDiscord> mHandover{*this, "discord"};
    tChannelMap mChannels;
    uint64 mNextInviteRefresh = 0;
    uint64 mNextWidgetFeed = 0;
    tPresenceMap mPresence;
    qxconnectors::cLinkAttempts mLinkAttempts{kLinkAttempts, kLinkWindowMs};
    // The status widget's definition as the host last handed it over (its page address).
    Json::Value mStatusWidgetDef;
    bool mRoutesRegistered = false;

    // The statements of the member and chat paths (qxdiscord_kept.h), closed at Shutdown.
    struct cKept;
    std::unique_ptr<cKept> mKept;

    // What REST completions and websocket hooks hold instead of the plugin: Shutdown clears it,
    // so whatever arrives later finds no plugin and does nothing.
    struct cLife {
        cQXDiscord* mPlugin;
    };
    std::shared_ptr<cLife> mLife;
};
