// The Smashcast plugin's chat client: the server list, the chat socket, the join and the chat
// lines turned into chat events.
#include <json/json.h>

#include "config.h"
#include "qxevents.h"
#include "qxkeys.h"
#include "qxplugin_services.h"
#include "qxsmashcast.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "zkassert.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkprocess.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

// A string as it is; any other value as its compact JSON text.
std::string ValueText(const Json::Value& value) {
    // A string skips the writer, which would put quotes around it: the text hi must not arrive as
    // "hi". The number 42 goes through the writer and comes out as 42.
    if (value.isString()) return value.asString();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

}  // namespace

// --- Chat servers -------------------------------------------------------------------------------

void cQXSmashcast::API_GetChatServers() {
    // The answer can come after the plugin has shut down, so the callback holds the shared life
    // object and not this. When its mPlugin is null the answer is dropped.
    if (!mLife) return;
    std::shared_ptr<cLife> life = mLife;
    const bool sent = mRequests.Get(mNetMan.Get(), std::string(Setting("api_url").GetString()) + "/chat/servers", "",
                                    [life](int32 status, const std::string& body) {
                                        if (life->mPlugin != nullptr) life->mPlugin->API_GetBroadcastInfo(status, body);
                                    });
    // No callback will come for a request that was never sent, so the failure is posted here;
    // otherwise the state machine would wait in kStateInit for an answer.
    if (!sent) {
        ZKLog(5, kLogNETW, "cQXSmashcast::API_GetChatServers - the request could not be sent");
        SetNextEvent(kEventServersFailed);
    }
}

// Takes the answer to the /chat/servers request. Each path through it posts one event,
// kEventServersReady or kEventServersFailed, and the state machine goes on from that.
void cQXSmashcast::API_GetBroadcastInfo(int32 status, const std::string& body) {
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXSmashcast::API_GetBroadcastInfo(%d) %s", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        SetNextEvent(kEventServersFailed);
        return;
    }
    // The whole answer is read before the list is replaced.
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    std::vector<std::string> servers;
    // The body {} parses but is no array: ok is then false while errors stays empty, which is why
    // the log line below has a text of its own for that case.
    bool ok = reader->parse(body.data(), body.data() + body.size(), &answer, &errors) && answer.isArray();
    if (ok) {
        // One bad entry fails the whole answer, and the servers held before stay. isObject comes
        // first because looking up a member by name is not allowed on a number, a string or an
        // array.
        for (const Json::Value& entry : answer) {
            if (!entry.isObject() || !entry["server_ip"].isString() || entry["server_ip"].asString().empty()) {
                ok = false;
                errors = "an entry without a server_ip";
                break;
            }
            servers.push_back(entry["server_ip"].asString());
        }
    }
    if (!ok) {
        ZKLog(6, kLogNETW, "cQXSmashcast::API_GetBroadcastInfo() - Json::Exception() %s",
              errors.empty() ? "the answer is not a list" : errors.c_str());
        SetNextEvent(kEventServersFailed);
        return;
    }
    // SelectEndpoint takes from the front, so the order left by the shuffle is the order in which
    // the servers are tried.
    mShuffle(servers);
    mServers = std::move(servers);
    // An empty list is a valid answer and has replaced the old one by now, but it gives nothing to
    // connect to and so counts as a failure.
    SetNextEvent(mServers.empty() ? kEventServersFailed : kEventServersReady);
}

bool cQXSmashcast::SelectEndpoint() {
    mConfig->SetString(Key("ws_url"), "");
    if (mServers.empty()) return false;
    // The chat carries the access token: plain ws only when the streamer asked for it.
    cZKString url(mConfig->GetBool(Key("chat_tls"), true) ? "wss://" : "ws://");
    url += mServers.front().c_str();
    mServers.erase(mServers.begin());
    mConfig->SetString(Key("ws_url"), url);
    ZKLog(6, kLogNETW, "cQXSmashcast::SelectEndpoint() - open gateway");
    return true;
}

// With version 3 and 7 in the framework's settings this gives Chirpadoo/3.7 (Linux; x86_64)
// qxsmashcast/1.0. Without a framework or its settings the version reads 0.0.
cZKString cQXSmashcast::UserAgent() const {
    uint32 major = 0, minor = 0;
    if (cIFramework* fw = ZKProcessFramework()) {
        if (cIConfig* config = fw->GetConfig()) {
            major = config->GetUint32(kKey_versionMajor, 0);
            minor = config->GetUint32(kKey_versionMinor, 0);
        }
    }
    return cZKString::Formatted("Chirpadoo/%u.%u (Linux; x86_64) %s/1.0", static_cast<unsigned>(major),
                                static_cast<unsigned>(minor), kId);
}

// --- Chat socket --------------------------------------------------------------------------------

void cQXSmashcast::CloseGateway() {
    // Once mSocket is cleared, the hooks set in OpenGateway no longer find their socket there, so
    // late calls from the old connection do nothing.
    if (mSocket.Get() != nullptr) mSocket->Close();
    mSocket = nullptr;
    mSocketConnection = nullptr;
}

// Reports by event, not by return value: whatever stops the attempt posts kEventDisconnected, and
// a started attempt goes on in the hooks below.
void cQXSmashcast::OpenGateway() {
    const cZKString url(Setting("ws_url"));
    CloseGateway();
    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (!mLife || fw == nullptr ||
        !fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__,
                          __LINE__) ||
        made == nullptr) {
        ZKLog(3, kLogNETW, "cQXSmashcast::OpenGateway - no websocket client could be made");
        SetNextEvent(kEventDisconnected);
        return;
    }
    tAutoRefCount<cIVQWebSocket> socket(made);
    // The smart pointer holds a reference of its own, so the one that came from CreateObject is
    // given back; keeping it would leak the socket.
    made->Release();
    std::shared_ptr<cLife> life = mLife;
    // The hooks are stored in the socket itself. Capturing a counted reference there would make
    // the socket keep itself alive, so they hold the bare pointer and use it for comparison.
    cIVQWebSocket* raw = socket.Get();
    // Each hook acts only for the socket the plugin holds now.
    auto current = [life, raw]() -> cQXSmashcast* {
        cQXSmashcast* self = life->mPlugin;
        return self != nullptr && self->mSocket.Get() == raw ? self : nullptr;
    };
    raw->OnConnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXSmashcast* self = current()) self->OnWSConnect(e);
    };
    raw->OnDisconnect() = [current](const cZKEvent_OnConnection& e) {
        if (cQXSmashcast* self = current()) self->OnWSDisconnect(e);
    };
    raw->OnMessage() = [current](const cZKEvent_OnPacket& e) {
        if (cQXSmashcast* self = current()) self->OnWSPacket(e);
    };
    // A connection that could not be made at all ends the attempt as a disconnection does.
    raw->OnError() = [current](const cZKEvent_OnConnection& e) {
        if (e.mResult != cZKEvent_OnConnection::kFailed) return;
        if (cQXSmashcast* self = current()) self->OnWSDisconnect(e);
    };
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() != nullptr) headers->SetString(kKey_User_Agent, UserAgent());
    ZKDebugLog("cQXSmashcast::OpenGateway : %s", url.GetString());
    // Must come before Open: a hook that ran during Open would otherwise not find its socket in
    // mSocket and would be dropped.
    mSocket = socket;
    if (headers.Get() == nullptr || !raw->Open(url, headers, false)) {
        // Clearing mSocket first means a later hook of this socket cannot post a second
        // disconnection for the same attempt.
        mSocket = nullptr;
        SetNextEvent(kEventDisconnected);
    }
}

void cQXSmashcast::OnWSConnect(const cZKEvent_OnConnection& event) {
    ZKLog(6, kLogNETW, "cQXSmashcast::OnWSConnect()");
    // At most one chat packet a second.
    mSocketConnection = event.mpConnection.Get();
    if (mSocketConnection.Get() != nullptr) mSocketConnection->SetPacketRate(1);
    // The join is not sent from here; the event leaves that step to the state machine.
    SetNextEvent(kEventConnected);
}

// Also reached from OnError for a failed connection. Since mSocket is cleared here, an error
// followed by a disconnection of the same socket posts one event, not two.
void cQXSmashcast::OnWSDisconnect(const cZKEvent_OnConnection&) {
    ZKLog(6, kLogNETW, "cQXSmashcast::OnWSDisconnect");
    mSocket = nullptr;
    mSocketConnection = nullptr;
    SetNextEvent(kEventDisconnected);
}

void cQXSmashcast::JoinChannel() {
    if (mSocket.Get() == nullptr) return;
    Json::Value join(Json::objectValue);
    join["method"] = "joinChannel";
    // A reference into join: asking for the missing member creates it, and the fields below are
    // written straight into the message.
    Json::Value& params = join["params"];
    // The channel is the login in lower case and name keeps the streamer's spelling, so Foo joins
    // foo.
    params["channel"] = Setting("channel").GetString();
    params["hideBuffered"] = true;
    params["name"] = Setting("name").GetString();
    params["token"] = Setting("access_token").GetString();
    mSocket->SendJson(join);
}

// --- Chat lines ---------------------------------------------------------------------------------

void cQXSmashcast::OnWSPacket(const cZKEvent_OnPacket& event) {
    Json::Value message;
    if (!event.GetJson(message)) {
        ZKLog(6, kLogNETW, "cQXSmashcast::OnWSPacket() - a message that is not JSON was ignored");
        return;
    }
    OnChatMessage(message);
}

// Sorts one message by its method, compared with exact letter case: ChatMsg is dropped where
// chatMsg is taken. The login answer is handled before the enabled check, the chat lines after it.
void cQXSmashcast::OnChatMessage(const Json::Value& message) {
    if (!message.isObject() || !message["method"].isString()) {
        ZKLog(6, kLogNETW, "cQXSmashcast::OnWSPacket() - a message without a method was ignored");
        return;
    }
    const std::string method = message["method"].asString();
    if (method == "loginMsg") {
        SetNextEvent(kEventLoggedIn);
        return;
    }
    if (method != "chatMsg") return;  // userList, userInfo and the rest are not used
    // Switched off: the chat is not followed.
    if (!IsEnabled() || mEventHandler.Get() == nullptr) return;
    const Json::Value& params = message["params"];
    if (!params.isObject() || !params.isMember("name") || !params.isMember("text")) {
        ZKLog(6, kLogNETW, "cQXSmashcast::OnWSPacket() - a chatMsg without name and text was ignored");
        return;
    }
    const std::string name = ValueText(params["name"]);
    const std::string text = ValueText(params["text"]);
    // Tested on the converted text, so a number such as 42 passes as the sender 42, and an empty
    // string is refused.
    if (name.empty()) {
        ZKLog(6, kLogNETW, "cQXSmashcast::OnWSPacket() - a chatMsg without a sender was ignored");
        return;
    }
    // Read after the stop began: not taken (no viewer made, nothing stored or answered), counted.
    if (qxplugin::StopBegan()) {
        // Placed after the checks above, so the count holds real chat lines and not malformed
        // messages or those read while the plugin is off.
        qxplugin::LeaveUntaken(1);
        return;
    }
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mService = GetId();
    msg->mNick = name.c_str();
    msg->mText = cZKString(text.data(), text.size());
    msg->mIcon = kIcon;
    // ChatViewer gives 0 when no viewer could be stored; the line is still posted, with that id.
    msg->mViewerId = ChatViewer(name);
    mEventHandler->PostEvent(msg.Get());
}

// Finds the viewer by login or makes one on the first line seen. Bob and bob share the login bob
// and so one viewer, whose nick is set from the spelling that came first.
uint32 cQXSmashcast::ChatViewer(const std::string& name) {
    // A Smashcast login is its name in lower case.
    const cZKString login = cZKString(name.c_str()).ToLower();
    cQXViewer viewer;
    if (viewer.SelectByServiceId(cZKString(kViewerService), login)) return viewer.GetId();
    cQXViewer fresh;
    fresh.mService.Set(kViewerService);
    fresh.mServiceId.Set(login);
    fresh.mNick.Set(name.c_str());
    // Both sides are in lower case, so FOO matches the channel foo and becomes the streamer. The
    // role is set when the viewer is made; a viewer found above is returned unchanged.
    fresh.SetRoles(login == Setting("channel") ? kRoleStreamer : kRoleViewer);
    if (!fresh.GenerateToken() || !fresh.Save()) {
        ZKLog(3, kLogDB, "cQXSmashcast - no viewer could be made for %s", name.c_str());
        return 0;
    }
    return fresh.GetId();
}
