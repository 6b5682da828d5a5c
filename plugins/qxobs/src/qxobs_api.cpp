// The obs-websocket connection: opening it, the Hello / Identify handshake, the messages by op
// code, the connection step of each tick, and the requests with their replies.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "config.h"
#include "qxkeys.h"
#include "qxobs.h"
#include "zkassert.h"
#include "zkconnection.h"
#include "zkfilehash.h"
#include "zkframework.h"
#include "zklog.h"
#include "zknetfactory.h"
#include "zkprocess.h"
#include "zksysutils.h"
#include "zktime.h"

namespace {
enum eOp : int { kOpHello = 0, kOpIdentify = 1, kOpIdentified = 2, kOpEvent = 5, kOpRequest = 6, kOpResponse = 7,
                 kOpBatchResponse = 9 };
// Every category of protocol 5 but the high-volume ones.
constexpr int kEventSubscriptions = 2047;

std::string Base64(const std::string& bytes) {
    // 76 characters a line: a digest's 44 never reach a line break.
    const size_t lineLength = 76;
    std::string out(Base64EncodedSize(bytes.size(), lineLength), '\0');
    out.resize(Base64Encode(reinterpret_cast<const uint8*>(bytes.data()), bytes.size(), out.data(), lineLength));
    return out;
}

std::string Sha256Base64(const std::string& text) { return Base64(ZKHash::Sha256(text.data(), text.size())); }

// A member's text for a debug line ("" when it is no string).
std::string TextOf(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }
}  // namespace

uint64 cQXOBS::Now() const { return ZKTime::TicksNow() / 1000000ull; }

// --- Opening and closing --------------------------------------------------------------------------

void cQXOBS::Connect() {
    Disconnect();
    const cZKString host = Text("obshost");
    const uint16 port = mConfig.Get() != nullptr ? mConfig->GetUint16(cAssetKey::FromText("obsport")) : 0;
    if (host.Length() == 0 || port == 0) {
        mState = kStateIdle;
        return;
    }
    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (fw == nullptr ||
        !fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__) ||
        made == nullptr)
        return;
    mWebSocket = made;
    made->Release();
    std::shared_ptr<cLife> life = mLife;
    cIVQWebSocket* socket = mWebSocket.Get();
    // A hook acts only for the socket the plugin holds now, and never after Shutdown.
    auto current = [life, socket]() -> cQXOBS* {
        cQXOBS* self = life ? life->mPlugin : nullptr;
        return self != nullptr && self->mWebSocket.Get() == socket ? self : nullptr;
    };
    socket->OnConnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXOBS* self = current()) self->OnWSConnect(e);
    };
    socket->OnDisconnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXOBS* self = current()) self->OnWSDisconnect(e);
    };
    socket->OnError() = [current](const cZKEvent_OnConnection& e) {
        if (cQXOBS* self = current()) self->OnWSError(e);
    };
    socket->OnMessage() = [current](const cZKEvent_OnPacket& e) {
        if (cQXOBS* self = current()) self->OnWSMessage(e);
    };

    uint32 major = 0, minor = 0;
    if (cIConfig* app = fw->GetConfig()) {
        major = app->GetUint32(kKey_versionMajor, 0);
        minor = app->GetUint32(kKey_versionMinor, 0);
    }
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() != nullptr)
        headers->SetString(kKey_User_Agent, cZKString::Formatted("Chirpadoo/%u.%u (Linux; x64) qxobs/1.0",
                                                                 static_cast<unsigned>(major),
                                                                 static_cast<unsigned>(minor)));
    const cZKString url = cZKString::Formatted("ws://%s:%u", host.GetString(), static_cast<unsigned>(port));
    mAttemptStart = Now();
    // OBS is often not running: the plugin says so once, the network layer not at every try.
    socket->SetQuietRetries(true);
    // A failed open has logged and closed itself; the socket is let go at the next attempt. Not
    // verbose: a connection tried every minute would fill the log with its steps.
    socket->Open(url, headers, false);
}

void cQXOBS::Disconnect() {
    if (mWebSocket.Get() != nullptr) {
        mWebSocket->Close();
        // This may run inside one of the socket's own hooks: it is released at the next tick.
        mRetired.push_back(mWebSocket);
        mWebSocket = nullptr;
    }
    mRequests.clear();
    mComms = false;
    SetStreamInfoFlag(false);
}

void cQXOBS::ConnectionEnded() {
    Disconnect();
    mState = kStateWaitConnect;
}

void cQXOBS::OnWSConnect(const cZKEvent_OnConnection& event) {
    ZKLog(6, kLogNETW, "cQXOBS::OnWSConnect");
    mComms = true;
    // OBS may say nothing for minutes: the connection is not ended for being idle.
    if (event.mpConnection.Get() != nullptr) event.mpConnection->AddFlags(cIZKConnection::kFlagsNoTimeout);
}

void cQXOBS::OnWSDisconnect(const cZKEvent_OnConnection&) {
    ZKLog(6, kLogNETW, "cQXOBS::OnWSDisconnect");
    const uint16 code = mWebSocket.Get() != nullptr ? mWebSocket->GetCloseCode() : 0;
    if (code == kCloseAuthenticationFailed) {
        // The same password would be refused at every try: the streamer has to change it.
        ZKLog(3, kLogNETW, "cQXOBS: OBS refused the password; no new attempt until it is changed on the OBS page");
        mPasswordRefused = true;
        ConnectionEnded();
        mState = kStateIdle;
        return;
    }
    const bool dropped = mState == kStateIdentified;
    ConnectionEnded();
    // A dropped connection is tried again as soon as its attempt's period is over; one that never
    // got through waits as a failed attempt does.
    if (!dropped) AttemptFailed(Now(), false);
}

void cQXOBS::OnWSError(const cZKEvent_OnConnection& event) {
    mComms = false;
    // The plugin keeps its own schedule: the network layer's retries of this connection end here.
    if (event.mResult == cZKEvent_OnConnection::kRetry || event.mResult == cZKEvent_OnConnection::kFailed) {
        ConnectionEnded();
        AttemptFailed(Now(), true);
    }
}

void cQXOBS::AttemptFailed(uint64 now, bool unreachable) {
    ++mFailedAttempts;
    const uint64 wait = mFailedAttempts > 1 ? mLaterRetryPeriod : mRetryPeriod;
    mNextAttempt = std::max(mAttemptStart + wait, now);
    if (unreachable && !mUnreachableLogged) {
        ZKLog(4, kLogNETW, "cQXOBS - OBS cannot be reached at %s; trying again every minute", Address().GetString());
        mUnreachableLogged = true;
    }
}

cZKString cQXOBS::Address() {
    const unsigned port = mConfig.Get() != nullptr ? mConfig->GetUint16(cAssetKey::FromText("obsport")) : 0u;
    return cZKString::Formatted("%s:%u", Text("obshost").GetString(), port);
}

void cQXOBS::SendJson(const Json::Value& message) {
    if (mWebSocket.Get() == nullptr) return;
    cZKString text;
    text.AssignJson(message);
    mWebSocket->SendText(text);
}

// --- The handshake --------------------------------------------------------------------------------

std::string cQXOBS::Authentication(const std::string& password, const std::string& salt, const std::string& challenge) {
    return Sha256Base64(Sha256Base64(password + salt) + challenge);
}

void cQXOBS::Identify(int rpcVersion, const Json::Value& authentication) {
    Json::Value message(Json::objectValue);
    message["op"] = kOpIdentify;
    Json::Value& d = message["d"];
    d["rpcVersion"] = rpcVersion;
    if (!authentication.isNull()) {
        // Read at each handshake, so that a password set meanwhile is the one tried.
        const cAssetKey key = cAssetKey::FromText("obsWSPassword");
        const bool stored = mConfig.Get() != nullptr && mConfig->IsSwitchPresent(key) && mConfig->GetString(key).Length() > 0;
        const std::string password = stored ? std::string(mConfig->GetString(key).GetString()) : kDefaultPassword;
        d["authentication"] = Authentication(password, authentication["salt"].asString(),
                                             authentication["challenge"].asString());
    }
    d["eventSubscriptions"] = kEventSubscriptions;
    SendJson(message);
}

// --- Messages -------------------------------------------------------------------------------------

void cQXOBS::OnWSMessage(const cZKEvent_OnPacket& event) {
    const uint8* payload = event.GetPayload();
    const uint64 size = event.GetPayloadSize();
    HandleMessage(reinterpret_cast<const char*>(payload), payload != nullptr ? static_cast<size_t>(size) : 0);
}

void cQXOBS::HandleMessage(const char* text, size_t length) {
    if (!mLife) return;
    Json::Value message;
    if (text != nullptr && length > 0) {
        std::string errors;
        if (!mReader->parse(text, text + length, &message, &errors)) message = Json::Value();
    }
    try {
        if (!message.isObject() || message["op"].isNull() || message["d"].isNull()) throw std::runtime_error("invalid json");
        const Json::Value& d = message["d"];
        switch (message["op"].asInt()) {
            case kOpHello:
                Identify(d["rpcVersion"].asInt(), d["authentication"]);
                break;
            case kOpIdentified:
                mState = kStateIdentified;
                mPasswordRefused = false;
                mFailedAttempts = 0;
                if (mUnreachableLogged) {
                    ZKLog(4, kLogNETW, "cQXOBS - OBS reached again at %s", Address().GetString());
                    mUnreachableLogged = false;
                }
                SetStreamInfoFlag(true);
                // Every identification asks for the lists again and polls the stream at once.
                mListsPending = true;
                mNextStreamPoll = 0;
                API_GetVersion(kSend, Json::Value());
                break;
            case kOpEvent:
                OnEvent(d);
                break;
            case kOpResponse:
                OnRequestResponse(d);
                break;
            case kOpBatchResponse:
                ZKDebugLog("requestId %s", TextOf(d["requestId"]).c_str());
                if (d.isMember("results"))
                    for (Json::Value::ArrayIndex i = 0; i < d["results"].size(); ++i) ZKDebugLog("results");
                break;
            default:
                throw std::runtime_error("unknown op code");
        }
    } catch (const Json::Exception& e) {
        ZKLog(6, kLogNETW, "cQXOBS::OnWSMessage() json exception: %s", e.what());
        ZKDebugLog("OBS.Exception: [%d]\n%.*s", static_cast<int>(length), static_cast<int>(length),
                   text != nullptr ? text : "");
    } catch (const std::runtime_error& e) {
        ZKLog(6, kLogNETW, "cQXOBS::OnWSMessage() exception: %s", e.what());
    }
}

void cQXOBS::OnEvent(const Json::Value& d) {
    const Json::Value& type = d.isObject() ? d["eventType"] : Json::Value::nullSingleton();
    if (!type.isString()) {
        ZKDebugLog("ERROR eventType is either missing or not a string");
        return;
    }
    const auto it = mEvents.find(cZKString(type.asCString()));
    if (it == mEvents.end()) return;
    ZKDebugLog("kEvent cb %s", type.asCString());
    const tEventHandler handler = it->second;
    handler(d["eventData"]);
}

void cQXOBS::OnRequestResponse(const Json::Value& d) {
    bool succeeded = false;
    const Json::Value& status = d["requestStatus"];
    if (!status.isNull()) {
        if (!status["result"].isNull()) succeeded = status["result"].asBool();
        if (!status["comment"].isNull()) ZKDebugLog("comment %s", status["comment"].asString().c_str());
    }
    // A number would read as its digits: an id that is no text is a type error, as OBS sends none.
    if (!d["requestId"].isString()) throw Json::LogicError("requestId is not a string");
    const auto it = mRequests.find(cZKString(d["requestId"].asCString()));
    if (it == mRequests.end()) return;
    const tRequestHandler handler = std::move(it->second);
    mRequests.erase(it);
    if (succeeded)
        handler(kReply, d["responseData"]);
    else
        handler(kFailed, status);
}

// --- The connection step --------------------------------------------------------------------------

void cQXOBS::Step(uint64 now) {
    switch (mState) {
        case kStateIdle:
            if (mWebSocket.Get() != nullptr) Disconnect();
            break;
        case kStateWaitConnect:
            if (now > mNextAttempt) {
                mNextAttempt = now + mRetryPeriod;
                Connect();
                mState = kStateConnecting;
            }
            break;
        case kStateConnecting:
            if (now > mNextAttempt) {
                // No answer within the period: the attempt failed.
                ConnectionEnded();
                AttemptFailed(now, true);
            }
            break;
        case kStateIdentified:
            IdentifiedWork();
            break;
        default:
            break;
    }
}

void cQXOBS::IdentifiedWork() {
    if (mListsPending) {
        mListsPending = false;
        API_GetSceneList(kSend, Json::Value());
        API_GetTransitionList(kSend, Json::Value());
    }
    API_GetStreamingStatus(kSend, Json::Value());
}

// --- Requests -------------------------------------------------------------------------------------

bool cQXOBS::SendRequest(const char* requestType, bool sceneForm, void (cQXOBS::*operation)(eType, const Json::Value&),
                         const Json::Value& requestData) {
    // Without a socket nothing is sent and no id is taken: no reply could ever come.
    return SendRequest(requestType, sceneForm,
                       tRequestHandler([this, operation](eType type, const Json::Value& data) { (this->*operation)(type, data); }),
                       requestData);
}

bool cQXOBS::SendRequest(const char* requestType, bool sceneForm, tRequestHandler handler, const Json::Value& requestData) {
    if (mWebSocket.Get() == nullptr) return false;
    const uint32 number = mRequestCounter++;
    const cZKString id = sceneForm ? cZKString::Formatted("%uu", static_cast<unsigned>(number))
                                   : cZKString::Formatted("%lu", static_cast<unsigned long>(number));
    mRequests[id] = std::move(handler);
    Json::Value message(Json::objectValue);
    message["op"] = kOpRequest;
    Json::Value& d = message["d"];
    d["requestType"] = requestType;
    d["requestId"] = id.GetString();
    if (!requestData.isNull()) d["requestData"] = requestData;
    SendJson(message);
    return true;
}

void cQXOBS::API_GetVersion(eType type, const Json::Value& data) {
    if (type == kSend) {
        ZKDebugLog("cQXOBS::API_GetVersion");
        SendRequest("GetVersion", false, &cQXOBS::API_GetVersion);
    } else if (type == kReply && !data.isNull()) {
        ZKDebugLog("obsVersion %s", TextOf(data["obsVersion"]).c_str());
        ZKDebugLog("obsWebSocketVersion %s", TextOf(data["obsWebSocketVersion"]).c_str());
        ZKDebugLog("rpcVersion %d", data["rpcVersion"].asInt());
        ZKDebugLog("platform %s", TextOf(data["platform"]).c_str());
        ZKDebugLog("platformDescription %s", TextOf(data["platformDescription"]).c_str());
    }
}

void cQXOBS::API_GetStreamingStatus(eType type, const Json::Value& data) {
    const uint64 now = Now();
    if (type == kSend) {
        if (now <= mNextStreamPoll) return;
        // No further request until this one is answered.
        mNextStreamPoll = ~0ull;
        ZKDebugLog("cQXOBS::API_GetStreamingStatus");
        if (!SendRequest("GetStreamStatus", false, &cQXOBS::API_GetStreamingStatus)) mNextStreamPoll = 0;
    } else if (type == kFailed) {
        // A refused poll is asked again a period later, not never.
        mNextStreamPoll = now + mStreamPollPeriod;
    } else {
        mNextStreamPoll = now + mStreamPollPeriod;
        if (data.isNull()) return;
        if (data["outputActive"].asBool())
            OnStreamOnline();
        else
            OnStreamOffline();
        if (data.isMember("outputTimecode")) {
            const std::string timecode = data["outputTimecode"].asString();
            ZKDebugLog("stream elapsed: %s", timecode.c_str());
            mConfig->SetString(cAssetKey::FromText("uptime"), timecode.c_str());
            mConfig->Save();
        }
    }
}

void cQXOBS::API_StartStreaming(eType type, const Json::Value&) {
    if (type == kSend) {
        ZKDebugLog("cQXOBS::API_StartStreaming");
        if (Setting("stream")) {
            ZKLog(6, kLogNETW, "cQXOBS::API_StartStreaming() already streaming");
            return;
        }
        SendRequest("StartStream", false, &cQXOBS::API_StartStreaming);
    } else if (type == kReply) {
        OnStreamOnline();
    }
}

void cQXOBS::API_StopStreaming(eType type, const Json::Value&) {
    if (type == kSend) {
        ZKDebugLog("cQXOBS::API_StopStreaming");
        if (!Setting("stream")) {
            ZKLog(6, kLogNETW, "cQXOBS::API_StopStreaming() not streaming");
            return;
        }
        SendRequest("StopStream", false, &cQXOBS::API_StopStreaming);
    } else if (type == kReply) {
        OnStreamOffline();
    }
}

void cQXOBS::API_StartRecording(eType type, const Json::Value&) {
    if (type == kSend) {
        ZKDebugLog("cQXOBS::API_StartRecording");
        if (Setting("record")) {
            ZKLog(6, kLogNETW, "cQXOBS::API_StartRecording() already recording");
            return;
        }
        SendRequest("StartRecord", false, &cQXOBS::API_StartRecording);
    } else if (type == kReply) {
        OnRecordOnline();
    }
}

void cQXOBS::API_StopRecording(eType type, const Json::Value& data) {
    if (type == kSend) {
        ZKDebugLog("cQXOBS::API_StopRecording");
        if (!Setting("record")) {
            ZKLog(6, kLogNETW, "cQXOBS::API_StopRecording() not recording");
            return;
        }
        SendRequest("StopRecord", false, &cQXOBS::API_StopRecording);
    } else if (type == kReply) {
        OnRecordOffline();
        if (!data.isNull())
            ZKLog(6, kLogNETW, "cQXOBS::API_StopRecording() FilePath: %s", TextOf(data["outputPath"]).c_str());
    }
}

void cQXOBS::API_GetCurrentScene(eType type, const Json::Value& data) {
    if (type == kSend) {
        SendRequest("GetCurrentProgramScene", true, &cQXOBS::API_GetCurrentScene);
    } else if (type == kReply && !data.isNull()) {
        const std::string scene = data["currentProgramSceneName"].asString();
        ZKDebugLog("API_GetCurrentScene( %s) ", scene.c_str());
        mCurrentScene = scene.c_str();
        mConfig->SetString(cAssetKey::FromText("scene"), mCurrentScene);
        mConfig->Save();
    }
}

void cQXOBS::API_GetSceneList(eType type, const Json::Value& data) {
    if (type == kSend) {
        ZKDebugLog("API_GetSceneList");
        SendRequest("GetSceneList", true, &cQXOBS::API_GetSceneList);
    } else if (type == kReply && !data.isNull()) {
        if (data.isMember("currentProgramSceneName")) {
            const std::string scene = data["currentProgramSceneName"].asString();
            ZKDebugLog("CurrentScene %s", scene.c_str());
            mCurrentScene = scene.c_str();
            mConfig->SetString(cAssetKey::FromText("scene"), mCurrentScene);
            mConfig->Save();
        }
        Json::Value options(Json::arrayValue);
        for (const Json::Value& scene : data["scenes"]) {
            Json::Value option(Json::objectValue);
            option["text"] = scene["sceneName"];
            option["value"] = scene["sceneName"];
            options.append(option);
        }
        mSceneOptions = options;
    }
}

void cQXOBS::API_SetCurrentScene(eType type, const Json::Value& data) {
    if (type == kSend) {
        Json::Value request(Json::objectValue);
        request["sceneName"] = data.isObject() ? data["scene"] : Json::Value();
        const cZKString scene(request["sceneName"].isString() ? request["sceneName"].asCString() : "");
        const bool announce = data.isObject() && data["announce"].isBool() && data["announce"].asBool();
        // The chat hears of the switch only once OBS carried it out; a refusal is a log line.
        const bool sent = SendRequest(
            "SetCurrentProgramScene", true,
            tRequestHandler([this, scene, announce](eType result, const Json::Value& reply) {
                if (result == kReply) {
                    API_SetCurrentScene(kReply, reply);
                    if (announce) SayScene(scene);
                    return;
                }
                const Json::Value& code = reply.isObject() ? reply["code"] : Json::Value::nullSingleton();
                const Json::Value& comment = reply.isObject() ? reply["comment"] : Json::Value::nullSingleton();
                ZKLog(4, kLogNETW, "cQXOBS - OBS did not switch to the scene \"%s\" (%d: %s)", scene.GetString(),
                      code.isInt() ? code.asInt() : 0, comment.isString() ? comment.asCString() : "no reason given");
            }),
            request);
        if (!sent && announce)
            ZKLog(4, kLogNETW, "cQXOBS - OBS is not connected; the scene \"%s\" was not switched", scene.GetString());
    } else if (type == kReply) {
        ZKDebugLog("API_SetCurrentScene");
        API_GetCurrentScene(kSend, Json::Value());
    }
}

void cQXOBS::API_GetTransitionList(eType type, const Json::Value& data) {
    if (type == kSend) {
        SendRequest("GetSceneTransitionList", true, &cQXOBS::API_GetTransitionList);
    } else if (type == kReply && !data.isNull()) {
        if (data.isMember("currentSceneTransitionName"))
            ZKDebugLog("API_GetTransitionList() CurrentTransition %s", TextOf(data["currentSceneTransitionName"]).c_str());
        if (data.isMember("currentSceneTransitionKind"))
            ZKDebugLog("API_GetTransitionList() CurrentTransition %s", TextOf(data["currentSceneTransitionKind"]).c_str());
        Json::Value options(Json::arrayValue);
        for (const Json::Value& transition : data["transitions"]) {
            Json::Value option(Json::objectValue);
            option["text"] = transition["transitionName"];
            option["value"] = transition["transitionName"];
            options.append(option);
        }
        mTransitionOptions = options;
    }
}

void cQXOBS::API_GetCurrentTransition(eType type, const Json::Value& data) {
    if (type == kSend) {
        SendRequest("GetCurrentSceneTransition", true, &cQXOBS::API_GetCurrentTransition);
    } else if (type == kReply && !data.isNull()) {
        ZKDebugLog("transitionName %s", TextOf(data["transitionName"]).c_str());
        ZKDebugLog("transitionKind %s", TextOf(data["transitionKind"]).c_str());
        ZKDebugLog("transitionFixed %s", data["transitionFixed"].asBool() ? "t" : "f");
        ZKDebugLog("transitionDuration %d", data["transitionDuration"].isNull() ? 0 : data["transitionDuration"].asInt());
        ZKDebugLog("transitionConfigurable %s", data["transitionConfigurable"].asBool() ? "t" : "f");
    }
}

void cQXOBS::API_SetCurrentTransition(eType type, const Json::Value& data) {
    if (type == kSend) {
        Json::Value request(Json::objectValue);
        request["transitionName"] = data.isObject() ? data["transitionName"] : Json::Value();
        SendRequest("SetCurrentSceneTransition", true, &cQXOBS::API_SetCurrentTransition, request);
    } else if (type == kReply) {
        ZKDebugLog("API_SetCurrentTransition");
        API_GetCurrentTransition(kSend, Json::Value());
    }
}
