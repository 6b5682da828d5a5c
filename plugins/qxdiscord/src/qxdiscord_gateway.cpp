// The Discord gateway client: the state machine that keeps the bot logged in, the gateway address
// lookup, the websocket and its hooks, IDENTIFY and heartbeats, and the one REST post of a chat
// text into a channel.
#include <algorithm>
#include <cstring>

#include "config.h"
#include "qxdiscord.h"
#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

const char* StatusText(int32 status) { return ZKNet::HttpStatusText(static_cast<uint32>(status)); }

}  // namespace

// --- State machine ------------------------------------------------------------------------------

void cQXDiscord::SetGatewayState(uint32 state) {
    // The voice connection rides on the gateway's session: it starts over with the next one.
    if (mGatewayState == kGatewayOnline && state != kGatewayOnline &&
        (mVoiceState == kVoiceJoining || mVoiceState == kVoiceReady || mVoiceState == kVoiceLeaving))
        SetVoiceState(kVoiceWaiting);
    mGatewayPrevious = mGatewayState;
    mGatewayState = state;
    mGatewayPending = kEventEnter;
}

void cQXDiscord::UpdateGateway(uint64 now) {
    uint32 event = mGatewayEvent;
    // The switch has the last word: the events of quick switches can overwrite one another (or be
    // overwritten by a state's enter), its stored state cannot.
    if (event == kEventUpdate) {
        const bool running =
            mGatewayState == kGatewayOffline || mGatewayState == kGatewayConnecting || mGatewayState == kGatewayOnline;
        const bool on = IsEnabled();
        if (on && !running)
            event = kEventEnable;
        else if (!on && running)
            event = kEventDisable;
    }
    switch (mGatewayState) {
        case kGatewayOffline:
            GatewayOffline(event, now);
            break;
        case kGatewayConnecting:
            GatewayConnecting(event);
            break;
        case kGatewayOnline:
            GatewayOnline(event, now);
            break;
        default:
            GatewayDisabled(event);
            break;
    }
    mGatewayEvent = mGatewayPending;
    mGatewayPending = kEventUpdate;
}

void cQXDiscord::GatewayDisabled(uint32 event) {
    if (event == kEventEnter) {
        // The normal closure ends the session at Discord too.
        CloseGateway();
        ForgetSession();
        // Switching the plugin off and on is a fresh start, also after a refused token.
        mTokenRefused = false;
        mIntentsRefused = false;
        mLoginRefusal = 0;
        mRetryDelay = kRetryFirstMs;
    } else if (event == kEventEnable) {
        SetGatewayState(kGatewayOffline);
    }
}

void cQXDiscord::GatewayOffline(uint32 event, uint64 now) {
    switch (event) {
        case kEventEnter:
            CloseGateway(mResumeNext ? kCloseToResume : cVQWebSocket::kCloseNormal);
            // Discord asks for a resume at once; one after an attempt that never got going waits
            // its pause like any other. Never before a rate limit's end: an attempt then would
            // only be refused again.
            mResumeAtOnce = mResumeNext && mSessionWorked;
            mNextRetry = std::max(mResumeAtOnce ? now : now + mRetryDelay, mRateLimitEnd);
            break;
        case kEventUpdate:
            if (now < mNextRetry || mTokenRefused || mIntentsRefused || mLoginRefusal != 0) break;
            if (Setting("token").Length() == 0) {
                if (!mNoTokenLogged)
                    ZKLog(5, kLogNETW, "cQXDiscord - no bot token is stored; the gateway stays offline until one is");
                mNoTokenLogged = true;
                break;
            }
            mNoTokenLogged = false;
            SetGatewayEvent(kEventRetry);
            break;
        case kEventRetry:
            // Every attempt that does not reach READY doubles the next pause; a resume at once
            // leaves it, so that a refused resume logs in afresh after the shortest one.
            if (!mResumeAtOnce) mRetryDelay = std::min(mRetryDelay * 2, kRetryLongestMs);
            mResumeAtOnce = false;
            SetGatewayState(kGatewayConnecting);
            break;
        default:
            GatewayLeaves(event);
            break;
    }
}

void cQXDiscord::GatewayConnecting(uint32 event) {
    if (event == kEventEnter) {
        if (!InitGateway()) GatewayFailed();
    } else if (event == kEventConnected) {
        SetGatewayState(kGatewayOnline);
    } else {
        GatewayLeaves(event);
    }
}

void cQXDiscord::GatewayOnline(uint32 event, uint64 now) {
    if (event != kEventUpdate) {
        GatewayLeaves(event);
        return;
    }
    SendHeartbeat(now);
    if (now >= mRateLimitEnd) FlushChannelQueues();
    if (mNextInviteRefresh < now) API_GetGuildInvites();
}

bool cQXDiscord::GatewayLeaves(uint32 event) {
    if (event == kEventDisable) {
        SetGatewayState(kGatewayDisabled);
        return true;
    }
    // Offline itself has nothing to close.
    if (event == kEventClosed && mGatewayState != kGatewayOffline) {
        SetGatewayState(kGatewayOffline);
        return true;
    }
    return false;
}

void cQXDiscord::GatewayFailed() {
    if (mGatewayState == kGatewayConnecting || mGatewayState == kGatewayOnline) SetGatewayEvent(kEventClosed);
}

void cQXDiscord::CloseGateway(uint16 code) {
    // The close frame does not wait for the write pace: a program that stops goes on at once.
    if (mSocketConnection.Get() != nullptr) mSocketConnection->SetPacketRate(0);
    mSocketConnection = nullptr;
    if (mSocket.Get() != nullptr) {
        // No hook runs after Close: a late message or disconnection of this socket is not ours.
        mSocket->CloseWith(code);
        mSocket = nullptr;
    }
    mHeartbeating = false;
}

void cQXDiscord::ForgetSession() {
    mSessionId.Clear();
    mResumeUrl.Clear();
    mResumeNext = false;
}

cQXDiscord::eAfterClose cQXDiscord::AfterClose(uint16 code) {
    switch (code) {
        case kCloseTokenRefused:
        case kCloseIntentsRefused:
        // Discord's table says not to reconnect on these: the same login would be refused again.
        case 4010:  // invalid shard
        case 4011:  // sharding required
        case 4012:  // invalid API version
        case 4013:  // invalid intents
            return kAfterCloseStop;
        // Discord ends the session with these: a resume would only be refused.
        case 4001:  // unknown opcode
        case 4003:  // not authenticated
        case 4005:  // already authenticated
        case 4007:  // invalid seq
        case 4009:  // session timed out
            return kAfterCloseIdentify;
        // 4000, 4002 and 4008, and a drop without a close code or with one Discord does not list.
        default:
            return kAfterCloseResume;
    }
}

// --- Finding and opening the gateway ------------------------------------------------------------

bool cQXDiscord::InitGateway() {
    if (Setting("token").Length() == 0) {
        ZKLog(5, kLogNETW, "cQXDiscord::InitGateway() - no bot token is stored; nothing opened");
        return false;
    }
    // A session is taken up again where READY said; nothing is looked up for it.
    if (mResumeNext && HasSession()) {
        ConnectGateway(mResumeUrl);
        return true;
    }
    mResumeNext = false;
    // Only a TLS websocket address is opened: the bot's token goes there.
    const cZKString stored = Setting("gateway");
    if (stored.StartsWith(cZKString("wss://")) && mFailedOpens < kFailedOpensBeforeLookup) {
        ConnectGateway(stored);
        return true;
    }
    const uint32 lookup = ++mLookups;
    const cZKString query = cZKString::Formatted("v=%u&encoding=json", static_cast<unsigned>(ApiVersion()));
    const bool sent = SendRest(cZKHttpRequest::kMethodGet, ApiUrl(cZKString("/gateway")), query, cZKString(),
                               [lookup](cQXDiscord& self, cZKEvent_OnPacket* answer) {
                                   // Only the answer to the current attempt's lookup opens anything.
                                   if (lookup == self.mLookups) self.OnGatewayAnswer(answer);
                               });
    if (!sent) ZKLog(5, kLogNETW, "cQXDiscord::InitGateway() - the gateway lookup could not be sent");
    return sent;
}

void cQXDiscord::OnGatewayAnswer(cZKEvent_OnPacket* answer) {
    if (mGatewayState != kGatewayConnecting || mSocket.Get() != nullptr) {
        ZKLog(6, kLogNETW, "cQXDiscord::InitGateway() - the lookup was answered after its attempt ended; nothing opened");
        return;
    }
    const int32 status = answer->GetStatusCode();
    if (status == 200) {
        Json::Value json;
        const bool parsed = answer->GetJson(json) && json.isObject();
        const Json::Value& url = parsed ? json["url"] : Json::Value::nullSingleton();
        if (!parsed) {
            ZKLog(6, kLogNETW, "cQXDiscord::InitGateway() - Json::Exception() %s", "the answer is not a JSON object");
        } else if (!url.isString() || url.asString().rfind("wss://", 0) != 0) {
            // The bot's token goes to that address: only a TLS websocket address is taken.
            ZKLog(5, kLogNETW, "cQXDiscord::InitGateway() - the answer's url is no wss:// address; nothing opened");
        } else {
            mConfig->SetString(Key("gateway"), url.asString().c_str());
            SaveConfig();
            mFailedOpens = 0;
            ConnectGateway(Setting("gateway"));
            return;
        }
    } else if (status == 429) {
        ZKLog(6, kLogNETW, "cQXDiscord::InitGateway() - ratelimited");
        OnRateLimited(answer);
    } else {
        ZKLog(5, kLogNETW, "cQXDiscord::InitGateway (%d) %s", static_cast<int>(status), StatusText(status));
    }
    GatewayFailed();
}

void cQXDiscord::ConnectGateway(const cZKString& url) {
    CloseGateway();
    mHelloSeen = false;
    mIdentified = false;
    mHeartbeatAcked = false;
    mSessionWorked = false;
    mResuming = mResumeNext && HasSession();
    mResumeNext = false;
    // A new login is a new session: its sequence starts again.
    if (!mResuming) {
        ForgetSession();
        mSequence = 0;
    }

    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (fw == nullptr || !fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made),
                                           __FILE__, __LINE__) ||
        made == nullptr) {
        ZKLog(3, kLogNETW, "cQXDiscord::ConnectGateway() - no websocket client could be made");
        OpenFailed();
        return;
    }
    mSocket = made;
    made->Release();
    std::shared_ptr<cLife> life = mLife;
    cIVQWebSocket* socket = mSocket.Get();
    // Each hook acts only for the socket the plugin holds now.
    auto current = [life, socket]() -> cQXDiscord* {
        cQXDiscord* self = life ? life->mPlugin : nullptr;
        return self != nullptr && self->mSocket.Get() == socket ? self : nullptr;
    };
    socket->OnConnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXDiscord* self = current()) self->OnWSConnect(e);
    };
    socket->OnDisconnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXDiscord* self = current()) self->OnDisconnect(e);
    };
    socket->OnMessage() = [current](const cZKEvent_OnPacket& e) {
        if (cQXDiscord* self = current()) self->OnMessage(e);
    };
    // A connection that could not be made at all (refused, no TLS agreement) ends the attempt
    // as a disconnection does; the network manager's own retries are its business.
    socket->OnError() = [current](const cZKEvent_OnConnection& e) {
        if (e.mResult != cZKEvent_OnConnection::kFailed) return;
        if (cQXDiscord* self = current()) self->OnDisconnect(e);
    };

    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() != nullptr) {
        headers->SetString(Key("Authorization"), cZKString("Bot ") + Setting("token"));
        headers->SetString(kKey_User_Agent, UserAgent());
    }
    cZKString address(url);
    while (address.EndsWithChar('/')) address.Truncate(address.Length() - 1);
    address.AppendFormat("/?encoding=json&v=%u", static_cast<unsigned>(ApiVersion()));
    if (headers.Get() == nullptr || !socket->Open(address, headers, false)) {
        // The client has logged why; the attempt counts as failed.
        mSocket = nullptr;
        OpenFailed();
    }
}

void cQXDiscord::OpenFailed() {
    if (mResuming) {
        // Discord's advice when the resume address cannot be reached: log in afresh.
        ZKLog(5, kLogNETW, "cQXDiscord - the session could not be resumed; the next connection logs in afresh");
        ForgetSession();
    } else {
        ++mFailedOpens;
    }
    GatewayFailed();
}

void cQXDiscord::OnWSConnect(const cZKEvent_OnConnection& event) {
    ZKLog(6, kLogNETW, "cQXDiscord::OnWSConnect(%lu)", static_cast<unsigned long>(event.GetConnectionId()));
    // At most one gateway frame a second: heartbeats and IDENTIFY share that budget.
    mSocketConnection = event.mpConnection.Get();
    if (mSocketConnection.Get() != nullptr) mSocketConnection->SetPacketRate(1);
    if (mGatewayState == kGatewayConnecting) SetGatewayEvent(kEventConnected);
}

void cQXDiscord::OnDisconnect(const cZKEvent_OnConnection&) {
    const uint16 code = mSocket.Get() != nullptr ? mSocket->GetCloseCode() : 0;
    ZKLog(6, kLogNETW, "cQXDiscord::OnDisconnect");
    if (code == kCloseTokenRefused) {
        ZKLog(3, kLogNETW,
              "cQXDiscord - Discord refused the bot token (close %u); no new login until the token or the plugin "
              "switch changes",
              static_cast<unsigned>(code));
        mTokenRefused = true;
    } else if (code == kCloseIntentsRefused) {
        ZKLog(3, kLogNETW,
              "cQXDiscord - Discord refused the bot's intents (close %u): switch on the Server Members and Message "
              "Content intents of the bot in Discord's developer portal; no new login until the connection page is "
              "saved or the plugin switch changes",
              static_cast<unsigned>(code));
        // The portal's switches cannot be seen from here: the streamer's save says they changed.
        mIntentsRefused = true;
    } else if (const char* reason = LoginRefusalReason(code); reason != nullptr && mLoginRefusal == 0) {
        ZKLog(3, kLogNETW,
              "cQXDiscord - Discord refused the bot's login (close %u: %s); no new login until the connection page "
              "is saved or the plugin switch changes",
              static_cast<unsigned>(code), reason);
        mLoginRefusal = code;
    }
    const eAfterClose after = AfterClose(code);
    if (after == kAfterCloseResume && HasSession() && !mResuming) {
        ZKLog(6, kLogNETW, "cQXDiscord - the gateway connection ended (close %u); resuming the session",
              static_cast<unsigned>(code));
        mResumeNext = true;
    } else {
        // A resume that ends before RESUMED is not tried again: the next connection logs in.
        if (mResuming && after != kAfterCloseStop)
            ZKLog(5, kLogNETW,
                  "cQXDiscord - the resume ended before RESUMED (close %u); the next connection logs in afresh",
                  static_cast<unsigned>(code));
        ForgetSession();
    }
    CloseGateway();
    if (!mHelloSeen && !mResuming) ++mFailedOpens;
    GatewayFailed();
}

// --- Messages -----------------------------------------------------------------------------------

void cQXDiscord::OnMessage(const cZKEvent_OnPacket& event) {
    Json::Value message;
    if (!event.GetJson(message) || !message.isObject()) {
        ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() json exception: %s", "the message is not a JSON object");
        return;
    }
    try {
        const Json::Value& op = message["op"];
        if (!op.isInt()) {
            ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() json exception: %s", "the message has no opcode");
            return;
        }
        switch (op.asInt()) {
            case kOpDispatch: {
                const Json::Value& sequence = message["s"];
                if (sequence.isUInt()) mSequence = sequence.asUInt();
                const Json::Value& name = message["t"];
                OnDispatch(name.isString() ? name.asString() : std::string(), message);
                break;
            }
            case kOpHeartbeat:
                // The gateway asks for a heartbeat now; the schedule goes on as it was.
                SendHeartbeatFrame();
                break;
            case kOpReconnect:
                ZKDebugLog("kReconnect");
                // Discord holds the events from here on for the resume.
                mResumeNext = HasSession();
                ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() - the gateway asks for a new connection%s",
                      mResumeNext ? "; resuming the session" : "");
                GatewayFailed();
                break;
            case kOpInvalidSession: {
                ZKDebugLog("kInvalidSession");
                // "d" says whether the session may be resumed; false (the usual case, also the
                // answer to a resume that came too late) wants a new login.
                const bool resumable = message["d"].isBool() && message["d"].asBool() && HasSession();
                if (resumable) {
                    mResumeNext = true;
                } else {
                    ForgetSession();
                }
                ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() - the gateway ended the session; %s",
                      resumable ? "resuming it" : "the next connection logs in afresh");
                GatewayFailed();
                break;
            }
            case kOpHello: {
                const Json::Value& interval = message["d"].isObject() ? message["d"]["heartbeat_interval"] : message["d"];
                if (!message["d"].isObject() || !interval.isUInt64() || interval.asUInt64() == 0) {
                    ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() json exception: %s", "HELLO without a heartbeat interval");
                    GatewayFailed();
                    break;
                }
                mHeartbeatInterval = std::max<uint64>(interval.asUInt64(), kShortestHeartbeatMs);
                mNextHeartbeat = Now() + mHeartbeatInterval;
                mHeartbeating = true;
                mHeartbeatAcked = true;
                mHelloSeen = true;
                mFailedOpens = 0;
                // The gateway speaks once the upgrade is through: the login goes now, once.
                if (!mIdentified) {
                    if (mResuming)
                        SendResume();
                    else
                        SendIdentify();
                }
                break;
            }
            case kOpHeartbeatAck:
                mHeartbeatAcked = true;
                break;
            default:
                break;
        }
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() json exception: %s", e.what());
    } catch (const tZKText& e) {
        ZKLog(6, kLogNETW, "cQXDiscord::OnMessage() %s", e.c_str());
    }
}

void cQXDiscord::SendIdentify() {
    if (mSocket.Get() == nullptr) return;
    Json::Value d(Json::objectValue);
    d["token"] = Setting("token").GetString();
    Json::Value properties(Json::objectValue);
    if (ApiVersion() >= kIntentsVersion) {
        d["intents"] = kIntents;
        properties["os"] = "linux";
        properties["browser"] = "chirpadoo";
        properties["device"] = "chirpadoo";
    } else {
        properties["$os"] = "linux";
        properties["$browser"] = "chirpadoo";
        properties["$device"] = "chirpadoo";
    }
    d["properties"] = properties;
    d["compress"] = false;
    d["large_threshold"] = 250;
    Json::Value message(Json::objectValue);
    message["op"] = kOpIdentify;
    message["d"] = d;
    mIdentified = true;
    mSocket->SendJson(message);
}

void cQXDiscord::SendResume() {
    if (mSocket.Get() == nullptr) return;
    Json::Value message(Json::objectValue);
    message["op"] = kOpResume;
    message["d"]["token"] = Setting("token").GetString();
    message["d"]["session_id"] = mSessionId.GetString();
    message["d"]["seq"] = mSequence;
    mIdentified = true;
    mSocket->SendJson(message);
}

void cQXDiscord::OnResumed() {
    if (!mResuming) return;
    mResuming = false;
    mSessionWorked = true;
    // Back in the session: the next attempt after a drop waits the shortest pause again.
    mRetryDelay = kRetryFirstMs;
    ZKLog(6, kLogNETW, "cQXDiscord - resumed the Discord gateway session; the missed events were replayed");
}

void cQXDiscord::SendHeartbeat(uint64 now) {
    if (now < mNextHeartbeat || mSocket.Get() == nullptr || !mHeartbeating) return;
    if (!mHeartbeatAcked) {
        // The gateway did not answer the last one: the connection is taken for dead; Discord
        // keeps the session for a resume.
        ZKLog(5, kLogNETW, "cQXDiscord::SendHeartbeat() - the last heartbeat was not acknowledged; reconnecting");
        mHeartbeating = false;
        mResumeNext = HasSession();
        GatewayFailed();
        return;
    }
    mHeartbeatAcked = false;
    mNextHeartbeat = now + mHeartbeatInterval;
    SendHeartbeatFrame();
}

void cQXDiscord::SendHeartbeatFrame() {
    if (mSocket.Get() == nullptr) return;
    Json::Value message(Json::objectValue);
    message["op"] = kOpHeartbeat;
    message["d"] = mSequence != 0 ? Json::Value(mSequence) : Json::Value();
    mSocket->SendJson(message);
}

const char* cQXDiscord::LoginRefusalReason(uint16 code) {
    switch (code) {
        case 4010: return "invalid shard";
        case 4011: return "sharding required";
        case 4012: return "invalid API version";
        case 4013: return "invalid intents";
        default: return nullptr;
    }
}

cZKString cQXDiscord::GatewayStatusText() {
    if (mTokenRefused) return cZKString("Discord refused the bot token: paste the bot's current token and save");
    if (mIntentsRefused)
        return cZKString(
            "Discord refused the bot's intents: switch on its Server Members and Message Content intents in "
            "Discord's developer portal, then save this page to connect again");
    if (const char* reason = LoginRefusalReason(mLoginRefusal))
        return cZKString::Formatted(
            "Discord refused the bot's login (close %u: %s): save this page or switch the plugin to try again",
            static_cast<unsigned>(mLoginRefusal), reason);
    switch (mGatewayState) {
        case kGatewayOffline: return cZKString("offline");
        case kGatewayConnecting: return cZKString("connecting");
        case kGatewayOnline: return cZKString("online");
        default: return cZKString("off");
    }
}

// --- Chat out -----------------------------------------------------------------------------------

void cQXDiscord::SendChat(const cZKString& channelId, const cZKString& text) { PostChat(channelId, text, false); }

void cQXDiscord::PostChat(const cZKString& channelId, const cZKString& text, bool queued, uint64 direct) {
    if (!IsEnabled() || channelId.Length() == 0) {
        mDirectMessages.erase(direct);
        return;
    }
    ++mMessagesOut;
    Json::Value body(Json::objectValue);
    body["content"] = text.GetString();
    body["tts"] = false;
    body["nonce"] = kBotMarker;
    // Relayed text names no one: it must never ping a server's members.
    body["allowed_mentions"]["parse"] = Json::Value(Json::arrayValue);
    cZKString json;
    json.AssignJson(body);
    cZKString path("/channels/");
    path += channelId.UriEncode();
    path += "/messages";
    const bool sent = SendRest(cZKHttpRequest::kMethodPost, ApiUrl(path), cZKString(), json,
                               [channelId, text, queued, direct](cQXDiscord& self, cZKEvent_OnPacket* answer) {
                                   if (direct != 0) self.mDirectMessages.erase(direct);
                                   self.OnChatAnswer(answer, channelId, text, queued);
                               });
    if (direct != 0 && !sent) {
        mDirectMessages.erase(direct);
        ZKLog(5, kLogNETW, "cQXDiscord::SendChat() - the post could not be sent; the text is dropped");
    }
    if (!queued) return;
    if (sent) {
        if (auto found = mChannels.find(channelId); found != mChannels.end()) {
            found->second.mPosting = true;
            found->second.mPostingText = text;
        }
    } else {
        ZKLog(5, kLogNETW, "cQXDiscord::SendChat() - the post could not be sent; the text is dropped");
    }
}

void cQXDiscord::OnChatAnswer(cZKEvent_OnPacket* answer, const cZKString& channelId, const cZKString& text,
                              bool queued) {
    const int32 status = answer->GetStatusCode();
    auto channel = queued ? mChannels.find(channelId) : mChannels.end();
    if (channel != mChannels.end()) {
        channel->second.mPosting = false;
        // The channel's own limit: with its bucket used up, the next post waits for the reset.
        if (answer->GetResponseHeader("X-RateLimit-Remaining") == "0")
            channel->second.mNextPost = Now() + RetryAfterMs(answer->GetResponseHeader("X-RateLimit-Reset-After"));
    }
    if (status >= 200 && status < 300) {
        Json::Value json;
        if (!answer->GetJson(json))
            ZKLog(6, kLogNETW, "cQXDiscord::SendChat() - Json::Exception() %s", "the answer is not JSON");
    } else if (status == 429) {
        OnRateLimited(answer);
        // Discord took nothing: the text is the next to go once the wait is over.
        if (channel != mChannels.end()) channel->second.mQueue.push_front(cQueuedText{text});
    } else if (status == 404 && queued) {
        // The channel is gone (deleted, or no longer the bot's to see): counted with the others
        // that cannot go there.
        mLeftReplies.Leave(channelId, Now());
    } else {
        ZKLog(5, kLogNETW, "cQXDiscord::SendChat (%d) %s", static_cast<int>(status), StatusText(status));
    }
}
