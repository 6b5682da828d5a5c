// The chat client's state machine: connect, log in, request the Twitch capabilities, join the
// channel, and reconnect with a growing delay.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "qxevents.h"
#include "qxtwitch.h"
#include "zkassert.h"
#include "zkconnection.h"
#include "zkhostdef.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetman.h"
#include "zkpacket.h"
#include "zkprofileman.h"
#include "zktime.h"

namespace {

// The "bot joined chat" status goes out once per process run, not after a reconnect.
std::atomic<bool> gJoinAnnounced{false};

constexpr uint64 kFirstBootWaitMs = 20000;
constexpr uint64 kConnectWaitMs = 32000;
constexpr uint64 kLoginWaitMs = 32000;
// Upper bound for both ways the wait grows: the doubling after a connect timeout and
// FailedConnectDelay.
constexpr uint64 kMaxRetryDelayMs = 32000;
constexpr uint64 kFirstFailedConnectDelayMs = 5000;
// The chat connection's user value: its connection and packet events are told apart by it.
constexpr int32 kChatUserValue = 1;
constexpr int32 kLineProtocol = 8;

// Swaps the two bytes: 6667 is 0x1A0B and becomes 0x0B1A. The shift to the left is done in int, so
// the cast is needed to drop the bits above 16.
uint16 NetworkOrder(uint16 port) { return static_cast<uint16>((port >> 8) | (port << 8)); }

}  // namespace

// The flag belongs to the process and not to one plugin object, so clearing it lets the next
// completed join be announced again.
void cQXTwitch::ResetJoinAnnouncement() { gJoinAnnounced = false; }

// Doubles from 5 s with each failure in a row: 1 gives 5000, 2 gives 10000, 3 gives 20000, and 4
// would give 40000 but is cut to 32000. The loop ends once the cap is reached, so a huge failure
// count neither overflows nor costs time. A count of 0 gives 5000 as well.
uint64 cQXTwitch::FailedConnectDelay(uint32 failures) {
    uint64 delay = kFirstFailedConnectDelayMs;
    for (uint32 i = 1; i < failures && delay < kMaxRetryDelayMs; ++i) delay *= 2;
    return delay < kMaxRetryDelayMs ? delay : kMaxRetryDelayMs;
}

// The deadlines of the states are set and compared with this clock, which takes the ticks as
// nanoseconds.
uint64 cQXTwitch::NowMs() const { return ZKTime::TicksNow() / 1000000ull; }

// Without a config the answer is an empty text, so callers test the content and need no null check
// of their own.
cZKString cQXTwitch::Setting(const char* key) const {
    if (mConfig.Get() == nullptr) return cZKString("");
    return cZKString(mConfig->GetString(cAssetKey::FromText(key)));
}

// Stores the handlers under the state's id, replacing a state already there. If the allocation
// fails, the id is left without a new state.
void cQXTwitch::AddIRCState(uint32 id, const char* name, std::vector<std::pair<uint32, cState::tHandler>> handlers) {
    tAutoRefCount<cState> state(new ZK_NEW(kMemMisc, name) cState());
    if (state.Get() == nullptr) return;
    for (auto& h : handlers) state->AddHandler(h.first, std::move(h.second));
    mIRC.mStates[id] = state;
}

// Goes back through the boot wait and does not connect at once. An open connection is not closed
// here.
bool cQXTwitch::RestartIRC() {
    SetIRCState(kFirstTimeBoot);
    return true;
}

// A config without the key counts as switched on; no config at all counts as off.
bool cQXTwitch::ChatSwitchOn() {
    return mConfig.Get() != nullptr && mConfig->GetBool(cAssetKey::FromText("chatEnabled"), true);
}

// The time passed in is unused: the handlers read NowMs themselves, so their deadlines rest on one
// clock.
int32 cQXTwitch::StepIRC(uint64 /*now*/) {
    ZK_PROFILE(cQXTwitch_StepIRC);
    mIRC.Step();
    return 0;
}

// Fills the machine with its states, each a table from message to handler. The usual path is
// FirstTimeBoot, Offline, Connect, Auth, JoinChannel, Ready. A lost connection goes through
// Disconnect back to Offline, while errors that a retry cannot cure end in Disabled.
void cQXTwitch::BuildIRCStates() {
    const bool chat = mConfig.Get() != nullptr && mConfig->GetBool(cAssetKey::FromText("chatEnabled"), true);
    SetIRCState(chat ? kFirstTimeBoot : kIRCDisabled);
    UseChatPacing();
    mIRC.Clear();
    // Makes a handler that does nothing but change state. It holds this and the id by value,
    // because it is called long after this method has returned.
    auto set = [this](uint32 id) {
        return [this, id]() {
            SetIRCState(id);
            return 0;
        };
    };
    // The stored chat switch read when the message comes: off stops chat, on changes nothing.
    auto chatOff = [this]() {
        if (!ChatSwitchOn()) SetIRCState(kIRCDisabled);
        return 0;
    };

    // Holds chat back for 20 s after the start. It then moves to Offline and not straight to
    // Connect, because Offline is where the token is checked.
    AddIRCState(kFirstTimeBoot, "cState::FirstTimeBoot",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::kStateFirstTimeBoot - attempt %llu", (unsigned long long)mIRCAttempts);
                      mFirstBootDeadline = NowMs() + kFirstBootWaitMs;
                      if (!IsEnabled()) SetIRCState(kIRCDisabled);
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      if (NowMs() > mFirstBootDeadline) SetIRCState(kIRCOffline);
                      return 0;
                  }},
                 {kMsgSwitchChanged, chatOff}});

    // The wait between two tries. Its length is whatever mRetryDelay was left at: 1000 after a
    // connection that had come up, up to 32000 after repeated failures.
    AddIRCState(kIRCOffline, "cState::IRCOffline",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Offline - attempt %llu", (unsigned long long)mIRCAttempts);
                      if (HasAccessToken()) {
                          mStreamState = 3;
                          mOfflineDeadline = NowMs() + mRetryDelay;
                      } else {
                          // Without a token waiting brings nothing, so the machine goes through
                          // IRCError to rest in IRCDisabled and does not retry.
                          SetIRCState(kIRCError);
                      }
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      // A sign-in under way brings the token to connect with.
                      if (!IsEnabled())
                          SetIRCState(kIRCDisabled);
                      else if (NowMs() > mOfflineDeadline && !IsSignInPending())
                          SetIRCState(kIRCConnect);
                      return 0;
                  }},
                 {kMsgSwitchChanged, chatOff}});

    AddIRCState(kIRCConnect, "cState::IRCConnect",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::IRCConnect");
                      // IRCConnect can return without having sent a request, for example when
                      // there is no network manager. No answer comes then, and this deadline is
                      // what moves the machine on.
                      mConnectDeadline = NowMs() + kConnectWaitMs;
                      IRCConnect();
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      if (!IsEnabled()) {
                          SetIRCState(kIRCDisabled);
                      } else if (NowMs() >= mConnectDeadline) {
                          // A connect that gave no answer in 32 s doubles the wait: 1000, 2000,
                          // 4000 and so on. From 20000 the double would be 40000, so 32000 is
                          // taken.
                          mRetryDelay = mRetryDelay * 2 > kMaxRetryDelayMs ? kMaxRetryDelayMs : mRetryDelay * 2;
                          ZKDebugLog("state:IRCConnect: retry in %llu ms", (unsigned long long)mRetryDelay);
                          SetIRCState(kIRCDisconnect);
                      }
                      return 0;
                  }},
                 {kMsgIRCConnected,
                  [this]() {
                      // The server was reached, so both ways of growing the delay start over: a
                      // later drop is retried after 1 s, and the next refused connect waits 5 s
                      // again.
                      mRetryDelay = 1000;
                      mConnectFailures = 0;
                      SetIRCState(kIRCAuth);
                      return 0;
                  }},
                 {kMsgIRCConnectFailed,
                  [this]() {
                      // A server that cannot be reached now may be back in a few seconds: tried
                      // again like a dropped connection, waiting longer each time, for as long
                      // as chat is switched on.
                      mRetryDelay = FailedConnectDelay(++mConnectFailures);
                      ZKLog(5, kLogNETW, "IRC::Connect failed - attempt %llu; next in %llu ms",
                            (unsigned long long)mIRCAttempts, (unsigned long long)mRetryDelay);
                      SetIRCState(kIRCDisconnect);
                      return 0;
                  }},
                 {kMsgIRCDisconnected, set(kIRCDisconnect)},
                 {kMsgSwitchChanged, chatOff}});

    AddIRCState(kIRCAuth, "cState::IRCAuth",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Auth - attempt %llu", (unsigned long long)mIRCAttempts);
                      // Must come before IRCLogin, which registers the replies it waits for.
                      // Cleared afterwards, those would be lost; not cleared, leftovers of an
                      // earlier try would still be counted.
                      ClearReplies();
                      IRCLogin();
                      mLoginDeadline = NowMs() + kLoginWaitMs;
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      // A server that accepts the connection but never completes the login would
                      // otherwise hold the machine here.
                      if (NowMs() > mLoginDeadline) {
                          ZKDebugLog("IRCAuth timedout");
                          SetIRCState(kIRCDisconnect);
                      }
                      return 0;
                  }},
                 {kMsgIRCRepliesDone, set(kIRCJoinChannel)},
                 {kMsgIRCErrorReply, set(kIRCError)},
                 {kMsgIRCDisconnected, set(kIRCDisconnect)},
                 {kMsgSwitchChanged, chatOff}});

    AddIRCState(kIRCJoinChannel, "cState::IRCJoinChannel",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Join - attempt %llu", (unsigned long long)mIRCAttempts);
                      // The login's replies are settled; the list is emptied before the capability
                      // requests and the join add their own.
                      ClearReplies();
                      // The capabilities are asked for ahead of the join, so that tags and
                      // membership lines already apply to what the server sends about the channel.
                      IRCRequestCaps();
                      JoinChannel(Setting("channel"));
                      return 0;
                  }},
                 {kIdle, []() { return 0; }},
                 {kMsgIRCRepliesDone,
                  [this]() {
                      mErrorReplies.clear();
                      // exchange sets the flag and returns its old value in one step, so two
                      // plugin objects joining at the same moment cannot both announce.
                      if (!gJoinAnnounced.exchange(true) && mEventHandler.Get() != nullptr) {
                          tAutoRefCount<cChannelStatus> status(new ZK_NEW_TOP(kMemEvents, "cChannelStatus")
                                                                   cChannelStatus());
                          if (status.Get() != nullptr) {
                              status->mService = GetId();
                              status->mStatus = kChannelStatusJoined;
                              PostChatEvent(status.Get());
                          }
                      }
                      // Reached whether or not a status was posted: the announcement has no say in
                      // the state of chat.
                      SetIRCState(kIRCReady);
                      return 0;
                  }},
                 {kMsgIRCErrorReply,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Join: error receieved while joining channel - attempt %llu",
                            (unsigned long long)mIRCAttempts);
                      SetIRCState(kIRCError);
                      return 0;
                  }},
                 {kMsgIRCDisconnected, set(kIRCDisconnect)},
                 {kMsgSwitchChanged, chatOff}});

    AddIRCState(kIRCReady, "cState::IRCReady",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Ready - attempt %llu", (unsigned long long)mIRCAttempts);
                      mReadySince = NowMs();
                      // Silence is measured from the moment chat became ready, so quiet time from
                      // an earlier connection or from the login does not count.
                      mLastChatLineAt = mReadySince;
                      mPingPending = false;
                      // The login took the token: a later refusal may refresh it again.
                      mReconnectAttempt = 0;
                      mRefreshedForRefusal = false;
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      // Read once, so that the flush and the silence check judge by the same
                      // moment.
                      const uint64 now = NowMs();
                      mChat.Flush(now);
                      WatchSilence(now);
                      return 0;
                  }},
                 {kMsgIRCDisconnected, set(kIRCDisconnect)},
                 {kMsgSwitchChanged, chatOff}});

    // A state that is only passed through: entering it closes the connection and asks for Offline.
    // Offline waits and then connects anew, so the old connection has to be let go first.
    AddIRCState(kIRCDisconnect, "cState::IRCDisconnect",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Disconnect - attempt %llu", (unsigned long long)mIRCAttempts);
                      // Counts the disconnects in a row; reaching Ready or Disabled sets it back
                      // to 0.
                      ++mReconnectAttempt;
                      IRCDisconnect(cZKString("enter cState::IRCDisconnect"));
                      SetIRCState(kIRCOffline);
                      return 0;
                  }},
                 {kMsgSwitchChanged, chatOff}});

    // The resting state. Idle steps never leave it; the switch message does, if chat is then on.
    AddIRCState(kIRCDisabled, "cState::IRCDisabled",
                {{kMsgEnter,
                  [this]() {
                      ZKLog(5, kLogNETW, "IRC::Disable - attempt %llu", (unsigned long long)mIRCAttempts);
                      // Chat stops for this run only: the plugin's own switch stays as the user set
                      // it, and an error shown as stream state 10 stays visible.
                      if (mStreamState != 10) mStreamState = 1;
                      mReconnectAttempt = 0;
                      IRCDisconnect(cZKString("enter cState::IRCDisabled"));
                      return 0;
                  }},
                 {kIdle,
                  [this]() {
                      // Writes one debug line per 300 idle steps, so a chat left off does not fill
                      // the log.
                      if (++mDisabledSteps % 300 == 0) ZKDebugLog("IRC::IsDisabled");
                      return 0;
                  }},
                 {kMsgSwitchChanged, [this]() {
                      // Goes to Offline, which skips the 20 s boot wait but still checks the token
                      // and waits out mRetryDelay.
                      if (ChatSwitchOn()) SetIRCState(kIRCOffline);
                      return 0;
                  }}});

    AddIRCState(kIRCError, "cState::IRCError",
                {{kMsgEnter, [this]() {
                      ZKLog(5, kLogNETW, "IRC::Error - attempt %llu", (unsigned long long)mIRCAttempts);
                      if (!HasAccessToken())
                          ZKLog(5, kLogNETW, "cQXTwitch::IRCError: missing access token. user must authorize bot");
                      // Set before the change to IRCDisabled, whose enter handler keeps a 10 and
                      // replaces other values by 1. In this machine it goes away when Offline is
                      // next entered with a token.
                      mStreamState = 10;
                      IRCDisconnect(cZKString("enter cState::IRCError"));
                      SetIRCState(kIRCDisabled);
                      return 0;
                  }}});
}

// Checks that a login is possible, notes what to log in with and sends the connect request. It
// does not wait: the result comes back to the IRCConnect state as a message, or its deadline
// passes.
void cQXTwitch::IRCConnect() {
    ++mIRCAttempts;
    ZKLog(5, kLogNETW, "IRC::Connect - attempt %llu", (unsigned long long)mIRCAttempts);
    // Offline has checked the token too, but it then waited, and the token may be gone by now.
    if (!HasAccessToken()) {
        ZKLog(5, kLogNETW, "cQXTwitch::IRCConnect: missing access token. user must authorize bot");
        mStreamState = 10;
        IRCDisconnect(cZKString("enter cState::IRCError"));
        SetIRCState(kIRCDisabled);
        return;
    }
    if (!cTwitchChatText::IsValidName(Setting("botname"))) {
        // A name that could smuggle a second command onto the login line never goes out.
        ZKLog(5, kLogNETW, "cQXTwitch::IRCConnect: the bot name is not a Twitch login name; chat stopped");
        mStreamState = 10;
        IRCDisconnect(cZKString("enter cState::IRCError"));
        SetIRCState(kIRCDisabled);
        return;
    }
    // Name and token are noted here and sent by IRCLogin once the connection is up. A setting
    // changed in between therefore cannot mix the name of one account with the token of another.
    mLoginNick = BotLogin();
    mLoginToken = Setting("access_token");
    // Moderator standing belongs to a channel and is not yet known on a new connection, so the
    // ordinary limit applies first.
    UseModeratorLimit(false);
    if (mNetMan.Get() == nullptr) return;

    const uint16 port = mConfig->GetUint16(cAssetKey::FromText("twitchirc_port"));
    const bool tls = mConfig->GetBool(cAssetKey::FromText("twitchirc_tls"), true);
    // Kept as a member so that IRCDisconnect can find the connection, and call it off, while the
    // connect is still under way.
    mChatRequest = new ZK_NEW(kMemNetwork, "cZKNetRequest") cZKNetRequest(mNetMan->NextRequestId());
    if (mChatRequest.Get() == nullptr) return;
    mChatRequest->mUserValue = kChatUserValue;
    mChatRequest->mTransport = 0;
    // The setting is unsigned and the field signed: 3000000000 would turn negative in the cast, so
    // it is cut to 2147483647 first.
    mChatRequest->mPacketRate = static_cast<int32>(std::min<uint32>(ChatPacketRate(), INT32_MAX));
    // The setting may have changed since the last connect. Read again here, the line limit assumes
    // the same pace as the request just built.
    UseChatPacing();
    mChatRequest->mProtocol = kLineProtocol;
    mChatRequest->mMethod = 1;
    // One connection per connect: a kept-alive one of another request is never taken over.
    mChatRequest->mFlags = cIZKConnection::kFlagsSingleUse | (tls ? cIZKConnection::kFlagsTLS : 0u);
    mChatRequest->mHost = cZKHostDef(Setting("twitchirc_hostname"), NetworkOrder(port));
    mNetMan->SendRequest(mChatRequest.Get(), tAutoRefCount<cIConfig>(), false);
}

// PASS has to precede NICK, since the server needs the password before it registers the name.
// Numerics 001 to 004 make the login complete; the second list holds the numerics that count as
// its refusal.
void cQXTwitch::IRCLogin() {
    cZKString pass("PASS oauth:");
    pass += mLoginToken;
    // A failed send is only logged: the expected replies then stay away and the login deadline
    // ends the try.
    if (!mChat.SendRaw(pass)) ZKDebugLog("irc: send pass failed");
    cZKString nick("NICK ");
    nick += mLoginNick;
    if (!mChat.SendRaw(nick)) ZKDebugLog("irc: send nick failed");
    ExpectReplies({1, 2, 3, 4}, {461, 462, 431, 432, 433, 436, 437, 484});
}

// Asks for each capability in a request of its own and registers one expected CAP reply for each,
// so the three are answered separately.
void cQXTwitch::IRCRequestCaps() {
    for (const char* cap : {"CAP REQ :twitch.tv/membership", "CAP REQ :twitch.tv/commands", "CAP REQ :twitch.tv/tags"}) {
        mChat.SendRaw(cZKString(cap));
        ExpectReplies({cTwitchMessage::kCap}, {410});
    }
}

// Closes whatever there is of a connection and forgets it. Several states call this without
// knowing how far the connect got, so having neither connection nor request is a normal case.
void cQXTwitch::IRCDisconnect(const cZKString& reason) {
    ZKLog(5, kLogNETW, "IRC::Disconnect (%s)", reason.GetString());
    // What this pass wrote goes ahead of the goodbye.
    WritePendingWire();
    // This reference keeps the connection alive to the end of the method, although the members are
    // cleared on the way.
    tAutoRefCount<cIZKConnection> connection = mChatConnection;
    // While a connect is under way the connection may be known to the request only.
    if (connection.Get() == nullptr && mChatRequest.Get() != nullptr) connection = mChatRequest->mpConnection;
    if (connection.Get() != nullptr) {
        const cZKString channel = Setting("channel");
        if (connection->GetState() == cIZKConnection::kStateActive && mNetMan.Get() != nullptr &&
            cTwitchChatText::IsValidName(channel)) {
            // IRC has no goodbye of its own: leaving the channel is all there is to say.
            const cZKString part = cZKString::Formatted("PART %s\r\n", cTwitchChatSender::Target(channel).GetString());
            // The kWriteDisconnect flag goes with the last line, which is why this branch makes no
            // RequestDisconnect call.
            mNetMan->SendData(connection.Get(), part.GetString(), part.Length(), cIZKPacket::kWriteDisconnect, 0);
        } else {
            // A connect still under way is called off, so it cannot come up later unowned.
            connection->RequestDisconnect("twitch chat closed");
        }
    }
    mChatConnection = nullptr;
    mChannelJoined = false;
    if (mChatRequest.Get() != nullptr) mChatRequest->SetConnection(nullptr);
    mChatRequest = nullptr;
    // With no connection nobody can be seen leaving, so the viewers are marked as gone here.
    PartAllViewers();
}

void cQXTwitch::StopChatForSwitch() {
    // The chat machine stands still while the plugin is off, so it is stopped here; the switch
    // turned on again (with chat on) takes it out of IRCDisabled.
    if (mChatConnection.Get() != nullptr || mChatRequest.Get() != nullptr)
        IRCDisconnect(cZKString("the plugin was switched off"));
    // If the machine already rests in IRCDisabled, it is not made to enter that state again.
    if (mIRC.mCurrent != kIRCDisabled) SetIRCState(kIRCDisabled);
}

// Changes rooms without a new login. In the other states nothing has been joined yet, and
// JoinChannel reads the channel setting when it is entered, so there is nothing to do.
void cQXTwitch::RejoinChannel(const cZKString& oldChannel) {
    if (mIRC.mCurrent != kIRCJoinChannel && mIRC.mCurrent != kIRCReady) return;
    if (oldChannel.Length() > 0 && cTwitchChatText::IsValidName(oldChannel)) {
        cZKString part("PART ");
        part += cTwitchChatSender::Target(oldChannel);
        mChat.SendRaw(part);
    }
    // The old room's viewers are no longer present; the new room's arrive with its JOIN.
    PartAllViewers();
    const cZKString channel = Setting("channel");
    // Replies still waiting for the old room are not said in the new one.
    for (const auto& [room, replies] : mChat.LeaveOtherRooms(channel)) mLeftReplies.Leave(room, NowMs(), replies);
    // With an empty new name the old room is left and the connection stays open without a channel.
    if (channel.Length() > 0) JoinChannel(channel);
    ZKLog(5, kLogNETW, "twitch chat: the channel changed from \"%s\" to \"%s\"; rejoined on the open connection",
          oldChannel.GetString(), ChannelLogin().GetString());
}

// Brings the line limit and the write mode in step with the configured rate; needed whenever that
// rate may have changed.
void cQXTwitch::UseChatPacing() {
    // The chat limit counts lines when this pace lets them leave: the network layer waits
    // 1000 / rate ms after each line.
    const uint32 rate = ChatPacketRate();
    // A rate of 20 gives 50 ms per line. The division is whole, so 3 gives 333 and rates above
    // 1000 give 0; a rate of 0 means no pause and must not reach the division.
    mChat.Limit().SetPacing(rate > 0 ? 1000 / rate : 0);
    mCoalesceWrites = rate == 0;
}

// A configured 0 is a valid value and means unpaced, so it is passed on and not replaced by the
// default.
uint32 cQXTwitch::ChatPacketRate() const {
    // The chat limits above count lines per 30 s; this paces the connection itself, so lifting
    // both lets replies leave as fast as they are made.
    if (mConfig.Get() == nullptr) return kChatPacketRate;
    return mConfig->GetUint32(cAssetKey::FromText("chatPacketRate"), kChatPacketRate);
}

// Each of the two limits has its own setting, and the built-in number serves only where that
// setting or the config is absent.
void cQXTwitch::UseModeratorLimit(bool moderator) {
    const uint32 limit = moderator ? kChatLimitMod : kChatLimit;
    const char* key = moderator ? "chatLimitMod" : "chatLimit";
    mChat.Limit().SetLimit(mConfig.Get() != nullptr ? mConfig->GetUint32(cAssetKey::FromText(key), limit) : limit);
}
