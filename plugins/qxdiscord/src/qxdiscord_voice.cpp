// The voice client: puts the bot into the chosen voice channel of its guild and takes it out
// again. It asks the gateway for a voice state update, takes the voice server's address and
// token from two dispatches, logs in on the voice gateway, learns the server's UDP address, finds
// its own external address through the UDP address discovery and chooses the encryption mode.
// No audio is ever sent; the handshake's values live in memory only.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config.h"
#include "qxdiscord.h"
#include "zkframework.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zklogin.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkprocess.h"
#include "zkprofileman.h"

namespace {

// The endpoint's host: Discord gives "host" or "host:port".
cZKString EndpointHost(const cZKString& endpoint) {
    cZKString host = endpoint;
    while (host.EndsWithChar('/')) host.Truncate(host.Length() - 1);
    const int64 colon = host.ReverseFind(':');
    return colon > 0 ? host.Left(static_cast<size_t>(colon)) : host;
}

}  // namespace

// --- State machine ------------------------------------------------------------------------------

void cQXDiscord::SetVoiceState(uint32 state) {
    mVoicePrevious = mVoiceState;
    mVoiceState = state;
    mVoicePending = kEventEnter;
}

void cQXDiscord::UpdateVoice(uint64 now) {
    const uint32 event = mVoiceEvent;
    // A refused client stays out until the voice channel setting or the switch changes.
    const bool wanted = IsEnabled() && Setting("voice_channel").Length() > 0 && mVoiceRefusal == 0;
    switch (mVoiceState) {
        case kVoiceWaiting:
            if (event == kEventEnter) {
                CloseVoice();
                mVoiceNextCheck = now + VoicePause();
                if (!wanted) {
                    ZKDebugLog("discord voice chat disabled");
                    SetVoiceState(kVoiceDisabled);
                }
            } else if (event == kEventUpdate) {
                if (!wanted) {
                    ZKDebugLog("discord voice chat disabled");
                    SetVoiceState(kVoiceDisabled);
                } else if (now >= mVoiceNextCheck) {
                    mVoiceNextCheck = now + kVoiceCheckPeriodMs;
                    if (mGatewayState == kGatewayOnline)
                        SetVoiceEvent(kVoiceEventJoin);
                    else
                        ZKDebugLog("gateway is not up yet...waiting");
                }
            } else if (event == kVoiceEventJoin) {
                SetVoiceState(kVoiceJoining);
            }
            break;
        case kVoiceJoining:
            if (event == kEventEnter)
                SendVoiceStateUpdate(Setting("voice_channel"));
            else if (event == kEventUpdate)
                SendDiscovery(now);
            else if (event == kVoiceEventJoin)
                ConnectVoice();
            else if (event == kVoiceEventOpenUdp)
                VoiceLogin();
            else if (event == kVoiceEventReady)
                SetVoiceState(kVoiceReady);
            else if (event == kVoiceEventLeave)
                SetVoiceState(kVoiceLeaving);
            break;
        case kVoiceReady:
            if (event == kEventEnter) {
                mVoiceNextHeartbeat = 0;
                // A voice connection that works: the next failure waits the shortest pause.
                mVoiceFailures = 0;
            } else if (event == kEventUpdate)
                SendVoiceHeartbeat(now);
            else if (event == kVoiceEventLeave)
                SetVoiceState(kVoiceLeaving);
            break;
        case kVoiceLeaving:
            if (event == kEventEnter) {
                // Out of the voice channel: the bot stays on the server as it is.
                SendVoiceStateUpdate(cZKString());
                CloseVoice();
                SetVoiceState(kVoiceWaiting);
            }
            break;
        default:
            // Disabled: the client starts again when it is wanted, or asked to join.
            if (event == kEventEnter) {
                CloseVoice();
                if (wanted) SetVoiceState(kVoiceWaiting);
            } else if (event == kVoiceEventJoin) {
                SetVoiceState(kVoiceWaiting);
            }
            break;
    }
    mVoiceEvent = mVoicePending;
    mVoicePending = kEventUpdate;
}

const char* cQXDiscord::VoiceRefusalReason(uint16 code) {
    switch (code) {
        case kVoiceCloseUnknownProtocol: return "the voice protocol was not accepted";
        case kVoiceCloseUnknownEncryption: return "the encryption mode was not accepted";
        case kVoiceCloseE2eeRequired: return "end-to-end encryption (DAVE) is required, which this bot does not speak";
        default: return nullptr;
    }
}

uint64 cQXDiscord::VoicePause() const {
    if (mVoiceFailures == 0) return kVoiceCheckPeriodMs;
    // As the gateway's own retries: the first pause, doubling with every failure in a row.
    const uint32 doublings = std::min<uint32>(mVoiceFailures - 1, 16);
    return std::min(kRetryFirstMs << doublings, kRetryLongestMs);
}

cZKString cQXDiscord::VoiceStatusText() const {
    const char* reason = VoiceRefusalReason(mVoiceRefusal);
    if (reason == nullptr) {
        if (mVoiceFailures < kVoiceFailuresShown) return cZKString();
        cZKString text("The voice server keeps failing");
        if (mVoiceLastClose != 0) text.AppendFormat(" (close %u)", static_cast<unsigned>(mVoiceLastClose));
        const uint64 now = Now();
        if (mVoiceState == kVoiceWaiting && mVoiceNextCheck != kNever && mVoiceNextCheck > now)
            text.AppendFormat("; trying again in %llu s",
                              static_cast<unsigned long long>((mVoiceNextCheck - now + 999) / 1000));
        else
            text += "; trying again now";
        return text;
    }
    return cZKString::Formatted("Discord refused the voice connection (%u): %s. Choose the voice channel again or "
                                "switch the plugin to try again.",
                                static_cast<unsigned>(mVoiceRefusal), reason);
}

void cQXDiscord::CloseVoice() {
    if (mVoiceSocket.Get() != nullptr) {
        // No hook runs after Close: a late message of this socket is not ours.
        mVoiceSocket->Close();
        mVoiceSocket = nullptr;
    }
    if (mVoiceLogin.Get() != nullptr) {
        if (mVoiceLogin->mpConnection.Get() != nullptr) mVoiceLogin->mpConnection->RequestDisconnect("voice closed");
        mVoiceLogin = nullptr;
    }
    mDiscoveriesLeft = 0;
    mNextDiscovery = kNever;
}

// --- The gateway's part -------------------------------------------------------------------------

void cQXDiscord::SendVoiceStateUpdate(const cZKString& channelId) {
    if (mSocket.Get() == nullptr) return;
    // Every request waits for fresh voice server data.
    mVoice.mSessionId.Clear();
    mVoice.mToken.Clear();
    mVoice.mEndpoint.Clear();
    Json::Value d(Json::objectValue);
    d["guild_id"] = Setting("guild_id").GetString();
    if (channelId.Length() == 0) {
        d["channel_id"] = Json::Value();
    } else {
        if (mChannels.find(channelId) == mChannels.end()) {
            ZKLog(6, kLogNETW, "cQXDiscord - the voice channel %s is not one of the guild's (yet)", channelId.GetString());
            return;
        }
        d["channel_id"] = channelId.GetString();
    }
    d["self_mute"] = false;
    d["self_deaf"] = false;
    Json::Value message(Json::objectValue);
    message["op"] = kOpVoiceStateUpdate;
    message["d"] = d;
    mSocket->SendJson(message);
}

void cQXDiscord::API_OnVoiceStatus(const Json::Value& d) {
    // Only the bot's own voice state in its guild counts.
    const cZKString user = JsonText(d, "user_id");
    if (user.Length() == 0 || user != Setting("bot_userid") || JsonText(d, "guild_id") != Setting("guild_id")) return;
    if (JsonText(d, "channel_id") != Setting("voice_channel")) return;
    ZKDebugLog("API_OnVoiceStatus() user_id + session_id");
    mVoice.mUserId = user;
    mVoice.mSessionId = JsonText(d, "session_id");
    VoiceDataArrived();
}

void cQXDiscord::API_OnVoiceServerUpdate(const Json::Value& d) {
    const cZKString guild = JsonText(d, "guild_id");
    if (guild.Length() == 0 || guild != Setting("guild_id")) return;
    ZKDebugLog("API_OnVoiceServerUpdate() token + endpoint");
    mVoice.mToken = JsonText(d, "token");
    mVoice.mEndpoint = JsonText(d, "endpoint");
    VoiceDataArrived();
}

void cQXDiscord::VoiceDataArrived() {
    if (mVoice.mToken.Length() == 0 || mVoice.mEndpoint.Length() == 0 || mVoice.mUserId.Length() == 0 ||
        mVoice.mSessionId.Length() == 0)
        return;
    ZKDebugLog("all voice data rcvd: connect");
    if (mVoiceState == kVoiceJoining) SetVoiceEvent(kVoiceEventJoin);
}

// --- The voice gateway --------------------------------------------------------------------------

void cQXDiscord::ConnectVoice() {
    if (mVoice.mEndpoint.Length() == 0) return;
    CloseVoice();
    mVoiceSequence = -1;
    mVoiceHeartbeatAcked = false;
    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (fw == nullptr || !fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made),
                                           __FILE__, __LINE__) ||
        made == nullptr) {
        ZKLog(3, kLogNETW, "cQXDiscord::ConnectVoice() - no websocket client could be made");
        return;
    }
    mVoiceSocket = made;
    made->Release();
    std::shared_ptr<cLife> life = mLife;
    cIVQWebSocket* socket = mVoiceSocket.Get();
    auto current = [life, socket]() -> cQXDiscord* {
        cQXDiscord* self = life ? life->mPlugin : nullptr;
        return self != nullptr && self->mVoiceSocket.Get() == socket ? self : nullptr;
    };
    socket->OnConnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXDiscord* self = current()) self->OnWSVoiceConnect(e);
    };
    socket->OnDisconnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXDiscord* self = current()) self->OnWSVoiceDisconnect(e);
    };
    socket->OnMessage() = [current](const cZKEvent_OnPacket& e) {
        if (cQXDiscord* self = current()) self->OnWSVoiceMessage(e);
    };
    socket->OnError() = [current](const cZKEvent_OnConnection& e) {
        if (e.mResult != cZKEvent_OnConnection::kFailed) return;
        if (cQXDiscord* self = current()) self->OnWSVoiceDisconnect(e);
    };
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() != nullptr) headers->SetString(kKey_User_Agent, UserAgent());
    cZKString url("wss://");
    url += mVoice.mEndpoint;
    while (url.EndsWithChar('/')) url.Truncate(url.Length() - 1);
    url.AppendFormat("/?v=%u", static_cast<unsigned>(kVoiceGatewayVersion));
    if (headers.Get() == nullptr || !socket->Open(url, headers, false)) {
        // The client has logged why; the client stays joining.
        mVoiceSocket = nullptr;
    }
}

void cQXDiscord::OnWSVoiceConnect(const cZKEvent_OnConnection&) {
    ZKDebugLog("OnWSVoiceConnect");
    ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceConnect");
    if (mVoiceSocket.Get() == nullptr) return;
    Json::Value message(Json::objectValue);
    message["op"] = kVoiceOpIdentify;
    message["d"]["server_id"] = Setting("guild_id").GetString();
    message["d"]["user_id"] = mVoice.mUserId.GetString();
    message["d"]["session_id"] = mVoice.mSessionId.GetString();
    message["d"]["token"] = mVoice.mToken.GetString();
    mVoiceSocket->SendJson(message);
}

void cQXDiscord::OnWSVoiceDisconnect(const cZKEvent_OnConnection&) {
    ZKDebugLog("OnWSVoiceDisconnect");
    ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceDisconnect");
    const uint16 code = mVoiceSocket.Get() != nullptr ? mVoiceSocket->GetCloseCode() : 0;
    if (const char* reason = VoiceRefusalReason(code); reason != nullptr && mVoiceRefusal == 0) {
        ZKLog(3, kLogNETW,
              "cQXDiscord - Discord refused the voice connection (close %u: %s); no new join until the voice channel "
              "or the plugin switch changes",
              static_cast<unsigned>(code), reason);
        mVoiceRefusal = code;
    } else if (mVoiceState == kVoiceJoining || mVoiceState == kVoiceReady) {
        // Tried again after a pause that grows with every failure in a row (4015, the voice
        // server crashed, can come back at once for as long as the server is down).
        ++mVoiceFailures;
        mVoiceLastClose = code;
        if (mVoiceFailures == kVoiceFailuresShown)
            ZKLog(4, kLogNETW,
                  "cQXDiscord - the voice server keeps failing (close %u, %u times in a row); the next joins "
                  "wait longer, up to %llu s",
                  static_cast<unsigned>(code), static_cast<unsigned>(mVoiceFailures),
                  static_cast<unsigned long long>(kRetryLongestMs / 1000));
    }
    if (mVoiceState == kVoiceJoining || mVoiceState == kVoiceReady) SetVoiceEvent(kVoiceEventLeave);
}

void cQXDiscord::OnWSVoiceMessage(const cZKEvent_OnPacket& event) {
    Json::Value message;
    if (!event.GetJson(message) || !message.isObject() || !message["op"].isInt()) {
        ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceMessage() json exception: %s", "the message has no opcode");
        return;
    }
    if (message["seq"].isInt64()) mVoiceSequence = message["seq"].asInt64();
    const Json::Value& d = message["d"];
    switch (message["op"].asInt()) {
        case kVoiceOpReady: {
            const Json::Value& modes = d["modes"];
            if (!d["ssrc"].isUInt() || !d["port"].isUInt() || d["port"].asUInt() > 0xFFFF || !modes.isArray()) {
                ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceMessage() json exception: %s", "READY without ssrc, port or modes");
                return;
            }
            mVoice.mSsrc = d["ssrc"].asUInt();
            mVoice.mPort = static_cast<uint16>(d["port"].asUInt());
            mVoice.mAddress = JsonText(d, "ip");
            bool offered = false;
            for (const Json::Value& mode : modes) offered = offered || (mode.isString() && mode.asString() == kVoiceMode);
            if (!offered) {
                ZKLog(5, kLogNETW, "cQXDiscord - the voice server does not offer the encryption mode %s", kVoiceMode);
                return;
            }
            mVoice.mMode = kVoiceMode;
            SetVoiceEvent(kVoiceEventOpenUdp);
            break;
        }
        case kVoiceOpSessionDescription: {
            if (mVoice.mMode.Length() == 0 || JsonText(d, "mode") != mVoice.mMode) {
                ZKLog(5, kLogNETW, "cQXDiscord::OnWSVoiceMessage() WTF!?  server changed our encryption protocol? makes no sense");
                return;
            }
            const Json::Value& key = d["secret_key"];
            std::string secret;
            if (key.isString()) {
                secret = key.asString();
            } else if (key.isArray()) {
                for (const Json::Value& byte : key) {
                    if (!byte.isUInt() || byte.asUInt() > 255) {
                        secret.clear();
                        break;
                    }
                    secret.push_back(static_cast<char>(byte.asUInt()));
                }
            }
            if (secret.empty()) {
                ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceMessage() json exception: %s", "no secret_key");
                return;
            }
            mVoice.mSecret = secret;
            SetVoiceEvent(kVoiceEventReady);
            break;
        }
        case kVoiceOpHeartbeatAck:
            mVoiceHeartbeatAcked = true;
            break;
        case kVoiceOpHello: {
            const Json::Value& interval = d["heartbeat_interval"];
            if (!interval.isNumeric() || interval.asDouble() < 1.0) {
                ZKLog(6, kLogNETW, "cQXDiscord::OnWSVoiceMessage() json exception: %s", "HELLO without an interval");
                return;
            }
            mVoiceHeartbeatInterval = static_cast<uint64>(std::floor(interval.asDouble()));
            mVoiceNextHeartbeat = Now() + mVoiceHeartbeatInterval;
            mVoiceHeartbeatAcked = true;
            break;
        }
        default:
            break;
    }
}

void cQXDiscord::SendVoiceHeartbeat(uint64 now) {
    if (mVoiceSocket.Get() == nullptr || now < mVoiceNextHeartbeat || !mVoiceHeartbeatAcked) return;
    mVoiceHeartbeatAcked = false;
    mVoiceNextHeartbeat = now + mVoiceHeartbeatInterval;
    Json::Value message(Json::objectValue);
    message["op"] = kVoiceOpHeartbeat;
    message["d"]["t"] = Json::UInt64(now);
    message["d"]["seq_ack"] = Json::Int64(mVoiceSequence);
    mVoiceSocket->SendJson(message);
}

// --- UDP ----------------------------------------------------------------------------------------

bool cQXDiscord::VoiceLogin() {
    if (mVoiceLogin.Get() != nullptr && mVoiceLogin->mpConnection.Get() != nullptr)
        mVoiceLogin->mpConnection->RequestDisconnect("voice login renewed");
    mVoiceLogin = nullptr;
    const cZKString host = mVoice.mAddress.Length() > 0 ? mVoice.mAddress : EndpointHost(mVoice.mEndpoint);
    if (mNetMan.Get() == nullptr || host.Length() == 0 || mVoice.mPort == 0) return false;
    tAutoRefCount<cZKLogin> login(new ZK_NEW(kMemNetwork, "VoiceLogin") cZKLogin());
    if (login.Get() == nullptr) return false;
    login->SetId(cZKLogin::NextId());
    if (login->GetId() == 0) return false;
    tAutoRefCount<cZKNetRequest> request(new ZK_NEW(kMemNetwork, "cZKNetRequest")
                                             cZKNetRequest(mNetMan->NextRequestId()));
    if (request.Get() == nullptr) return false;
    request->mTransport = 1;
    request->mProtocol = 11;
    request->mFlags = cIZKConnection::kFlagsEphemeralPort;
    request->mUserValue = static_cast<int32>(login->GetId());
    request->mHost = cZKHostDef(host, htons(mVoice.mPort));
    if (!mNetMan->OpenConnection(request.Get()) || request->mpConnection.Get() == nullptr) {
        ZKLog(5, kLogNETW, "cQXDiscord::VoiceLogin() - no UDP connection to the voice server could be opened");
        return false;
    }
    login->SetConnection(request->mpConnection.Get());
    mVoiceLogin = login;
    return true;
}

uint32 cQXDiscord::OnConnection(cZKEvent_OnConnection* event) {
    if (event == nullptr || mVoiceLogin.Get() == nullptr || !mVoiceLogin->Matches(event->mpConnection.Get())) return 0;
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        // The request and its resends: a datagram may be lost.
        mDiscoveriesLeft = 1 + kDiscoveryResends;
        mNextDiscovery = 0;
        SendDiscovery(Now());
    } else if (event->mResult == cZKEvent_OnConnection::kFailed ||
               event->mResult == cZKEvent_OnConnection::kDisconnect) {
        mVoiceLogin = nullptr;
        mDiscoveriesLeft = 0;
    }
    return 0;
}

void cQXDiscord::SendDiscovery(uint64 now) {
    if (mDiscoveriesLeft == 0 || now < mNextDiscovery || mVoiceLogin.Get() == nullptr ||
        mVoiceLogin->mpConnection.Get() == nullptr || mNetMan.Get() == nullptr)
        return;
    --mDiscoveriesLeft;
    mNextDiscovery = now + kDiscoveryResendMs;
    unsigned char request[kDiscoveryBytes] = {};
    request[1] = 0x01;  // a request
    request[3] = 70;    // the length of what follows the type and the length
    request[4] = static_cast<unsigned char>(mVoice.mSsrc >> 24);
    request[5] = static_cast<unsigned char>(mVoice.mSsrc >> 16);
    request[6] = static_cast<unsigned char>(mVoice.mSsrc >> 8);
    request[7] = static_cast<unsigned char>(mVoice.mSsrc);
    mNetMan->SendData(mVoiceLogin->mpConnection.Get(), reinterpret_cast<const char*>(request), kDiscoveryBytes, 0, 0);
}

uint32 cQXDiscord::OnPacket(cZKEvent_OnPacket* event) {
    if (event == nullptr || mVoiceLogin.Get() == nullptr || !mVoiceLogin->Matches(event->mpConnection.Get())) return 0;
    ZK_PROFILE(cQXDiscord_OnPacket);
    cIZKPacket* packet = event->mpPacket.Get();
    if (packet == nullptr || packet->GetData() == nullptr || packet->GetSize() != kDiscoveryBytes) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packet->GetData());
    const uint32 ssrc = (uint32(p[4]) << 24) | (uint32(p[5]) << 16) | (uint32(p[6]) << 8) | uint32(p[7]);
    // The answer: type 2, length 70, our SSRC, the external address (zero-terminated), the port.
    if (p[0] != 0 || p[1] != 0x02 || p[2] != 0 || p[3] != 70 || ssrc != mVoice.mSsrc) return 0;
    const char* address = reinterpret_cast<const char*>(p + 8);
    const size_t length = strnlen(address, 64);
    if (length == 0 || length == 64) return 0;
    const uint16 port = static_cast<uint16>((uint16(p[72]) << 8) | p[73]);
    mDiscoveriesLeft = 0;
    SendSelectProtocol(cZKString(std::string(address, length).c_str()), port);
    return 0;
}

void cQXDiscord::SendSelectProtocol(const cZKString& address, uint16 port) {
    if (mVoiceSocket.Get() == nullptr) return;
    Json::Value message(Json::objectValue);
    message["op"] = kVoiceOpSelectProtocol;
    message["d"]["protocol"] = "udp";
    message["d"]["data"]["address"] = address.GetString();
    message["d"]["data"]["port"] = port;
    message["d"]["data"]["mode"] = mVoice.mMode.GetString();
    mVoiceSocket->SendJson(message);
}
