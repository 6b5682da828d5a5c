// The DLive chat: the channel's messages come over DLive's GraphQL subscription websocket
// (the "graphql-ws" protocol: connection_init, connection_ack, start, data ... ); the bot's lines
// go out as a GraphQL mutation over HTTPS with the access token.
#include <json/json.h>

#include <algorithm>
#include <memory>

#include "config.h"
#include "qxconnector_link.h"
#include "qxdlive.h"
#include "vqscript.h"
#include "vqwebsocket.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkprocess.h"
#include "zkprofileman.h"

namespace {

cAssetKey Key(const char* name) { return cAssetKey::FromText(name); }

// Only ChatText items bring content and sender. Another kind of message comes with just its
// __typename, and OnChatText drops it because it has no content.
constexpr const char* kSubscription =
    "subscription StreamMessageSubscription($streamer: String!) { streamMessageReceived(streamer: $streamer) { "
    "__typename ... on ChatText { id content sender { username displayname } } } }";
// The answer is asked for err, which carries a refusal, and for the new message's id, by which
// OnSendAnswer can later recognise the line's echo.
constexpr const char* kSendMutation =
    "mutation SendStreamChatMessage($input: SendStreamchatMessageInput!) { sendStreamchatMessage(input: $input) { "
    "err { code message } message { __typename ... on ChatText { id content } } } }";
// The ids of the bot's own lines kept to skip their echo.
constexpr size_t kSentIdsKept = 64;

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

void cQXDLive::UpdateChat(uint64 now, bool enabled) {
    // Runs every tick: keys made once, no text copied.
    static const cAssetKey kChannel = Key("channel");
    static const cAssetKey kChatUrl = Key("chat_url");
    // Switched off with no socket there is nothing to close. Switched off with one still open, the
    // method goes on so that the block below closes it.
    if (!enabled && mChat.Get() == nullptr) return;
    const cZKString& channel = mConfig->GetString(kChannel);
    const bool wanted = enabled && channel.Length() > 0 && mConfig->GetString(kChatUrl).Length() > 0;
    // The subscription is tied to the channel it was started with, so a changed channel needs a
    // new connection. Clearing the retry time lets the last line of this method connect in the
    // same call instead of waiting out an old delay.
    if (mChat.Get() != nullptr && (!wanted || !(channel == mChatChannel))) {
        DisconnectChat();
        mChatRetryAt = 0;
        mChatRetryDelay = kChatRetryFirst;
    }
    if (wanted && mChat.Get() == nullptr && now >= mChatRetryAt) ConnectChat();
}

// Called while no socket is held. An attempt that fails at once goes through ChatEnded, so the
// next one waits for the retry delay instead of coming with the next tick.
void cQXDLive::ConnectChat() {
    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (fw == nullptr || !mLife ||
        !fw->CreateObject(kCID_cVQWebSocket, kIID_cIVQWebSocket, reinterpret_cast<void**>(&made), __FILE__, __LINE__) ||
        made == nullptr) {
        ChatEnded();
        return;
    }
    // mChat takes its own reference before the one from CreateObject is given back. In the other
    // order the socket could be gone before it is held.
    mChat = made;
    made->Release();
    // The name is kept as it was at connection time. UpdateChat compares the setting with it to
    // notice a change, and the subscription and the sent lines use it, so one connection stays
    // with one channel.
    mChatChannel = Setting("channel");
    std::shared_ptr<cLife> life = mLife;
    // The hooks keep this as a plain pointer that current() compares but does not follow. A
    // counted reference would let the socket's own hooks keep it alive.
    cIVQWebSocket* socket = mChat.Get();
    // A hook acts only for the socket the plugin holds now, and never after Shutdown.
    auto current = [life, socket]() -> cQXDLive* {
        cQXDLive* self = life ? life->mPlugin : nullptr;
        // Once DisconnectChat has emptied mChat, or a new socket has taken its place, late events
        // of the old socket end here and cannot disturb the new connection.
        return self != nullptr && self->mChat.Get() == socket ? self : nullptr;
    };
    socket->OnConnect() = [current](const cZKEvent_OnConnection& e) {
        cQXDLive* self = current();
        if (self == nullptr) return;
        // The chat may be quiet for long: the connection is not ended for being idle.
        if (e.mpConnection.Get() != nullptr) e.mpConnection->AddFlags(cIZKConnection::kFlagsNoTimeout);
        self->OnChatOpen();
    };
    socket->OnDisconnect() = [current](const cZKEvent_OnConnection&) {
        if (cQXDLive* self = current()) {
            ZKLog(5, kLogNETW, "cQXDLive - the chat connection ended");
            self->ChatEnded();
        }
    };
    socket->OnError() = [current](const cZKEvent_OnConnection& e) {
        // Other results are passed over. kRetry counts as a failure too: the socket is closed, and
        // UpdateChat decides by the plugin's own delay when to connect again.
        if (e.mResult != cZKEvent_OnConnection::kFailed && e.mResult != cZKEvent_OnConnection::kRetry) return;
        if (cQXDLive* self = current()) {
            ZKLog(5, kLogNETW, "cQXDLive - the chat connection failed");
            self->ChatEnded();
        }
    };
    socket->OnMessage() = [current](const cZKEvent_OnPacket& e) {
        cQXDLive* self = current();
        const uint8* payload = e.GetPayload();
        // The size goes along because the parser works from a start and an end and does not look
        // for a closing zero.
        if (self != nullptr && payload != nullptr)
            self->OnChatMessage(reinterpret_cast<const char*>(payload), static_cast<size_t>(e.GetPayloadSize()));
    };
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() != nullptr) headers->SetString(Key("Sec-WebSocket-Protocol"), "graphql-ws");
    ZKLog(6, kLogNETW, "cQXDLive - joining the chat of %s", mChatChannel.GetString());
    // An Open that returns false is treated like a lost connection, so the delay before the next
    // attempt grows here as well.
    if (!socket->Open(Setting("chat_url"), headers, false)) ChatEnded();
}

// Leaves the retry time and delay to the caller: UpdateChat resets them for a wanted change,
// ChatEnded moves them on after a loss. Without a socket it just clears the joined flag.
void cQXDLive::DisconnectChat() {
    if (mChat.Get() != nullptr) {
        mChat->Close();
        // This may run inside one of the socket's own hooks: it is released at the next tick.
        mRetiredChats.push_back(mChat);
        mChat = nullptr;
    }
    // OnChannelMsg and SendChat test this flag, so no line goes out until a new subscription has
    // been started.
    mChatJoined = false;
}

void cQXDLive::ChatEnded() {
    DisconnectChat();
    // The present delay is used first and doubled afterwards. With a delay of 5000 at time 100000
    // the next attempt comes at 105000, and the one after a further failure waits 10000, or
    // kChatRetryLast if that is less.
    mChatRetryAt = Now() + mChatRetryDelay;
    mChatRetryDelay = std::min(mChatRetryDelay * 2, kChatRetryLast);
}

// First step of the handshake. The subscription has to wait for the server's connection_ack, which
// OnChatMessage answers with start. No token is sent: reading the chat works without a sign-in,
// while SendChat requires one.
void cQXDLive::OnChatOpen() {
    Json::Value init(Json::objectValue);
    init["type"] = "connection_init";
    init["payload"] = Json::Value(Json::objectValue);
    mChat->SendJson(init);
}

void cQXDLive::OnChatMessage(const char* text, size_t length) {
    ZK_PROFILE(cQXDLive_OnChatMessage);
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // The object test must come before the look at type, because JsonCpp does not allow a member
    // to be read from an array, a number or a text.
    if (!reader->parse(text, text + length, &message, &errors) || !message.isObject() || !message["type"].isString()) {
        ZKLog(5, kLogNETW, "cQXDLive - a chat message that is no GraphQL message; ignored");
        return;
    }
    const std::string type = message["type"].asString();
    if (type == "connection_ack") {
        Json::Value start(Json::objectValue);
        // A socket carries one subscription, so a fixed id is enough.
        start["id"] = "1";
        start["type"] = "start";
        Json::Value& payload = start["payload"];
        payload["variables"]["streamer"] = mChatChannel.GetString();
        payload["extensions"] = Json::Value(Json::objectValue);
        payload["operationName"] = "StreamMessageSubscription";
        payload["query"] = kSubscription;
        // The delay goes back to its first value here and not when the socket opens. A server that
        // accepts connections but drops them before the acknowledgement therefore still meets
        // growing pauses.
        if (mChat.Get() != nullptr && mChat->SendJson(start)) {
            mChatJoined = true;
            mChatRetryDelay = kChatRetryFirst;
            ZKLog(6, kLogNETW, "cQXDLive - joined the chat of %s", mChatChannel.GetString());
        }
    } else if (type == "data") {
        // One data message can carry several chat items. A missing level reads as null, which
        // fails the array test below.
        const Json::Value& items = message["payload"]["data"]["streamMessageReceived"];
        if (!items.isArray()) return;
        for (const Json::Value& item : items)
            if (item.isObject()) OnChatText(item);
    } else if (type == "error" || type == "connection_error") {
        ZKLog(4, kLogNETW, "cQXDLive - DLive refused the chat subscription");
    } else if (type == "complete") {
        ZKLog(5, kLogNETW, "cQXDLive - DLive ended the chat subscription");
        // The socket is given up with the subscription, and UpdateChat opens a new one after the
        // delay. This runs inside the socket's message hook, which is why DisconnectChat retires
        // the socket instead of releasing it.
        ChatEnded();
    }
    // "ka" (keep-alive) needs no answer.
}

void cQXDLive::OnChatText(const Json::Value& item) {
    const Json::Value& sender = item["sender"];
    if (!item["content"].isString() || !sender.isObject() || !sender["username"].isString()) return;
    // The bot's own line coming back: skipped once.
    if (item["id"].isString()) {
        auto own = std::find(mSentMessageIds.begin(), mSentMessageIds.end(), cZKString(item["id"].asCString()));
        if (own != mSentMessageIds.end()) {
            mSentMessageIds.erase(own);
            return;
        }
    }
    // The echo can overtake the HTTP answer, when no id is known yet, so it is matched by its
    // text. Removing the entry also tells OnSendAnswer that the echo has been dealt with. Two
    // equal lines make two entries, and each echo takes one of them.
    auto unanswered = std::find(mUnansweredLines.begin(), mUnansweredLines.end(), cZKString(item["content"].asCString()));
    if (unanswered != mUnansweredLines.end()) {
        mUnansweredLines.erase(unanswered);
        return;
    }
    const cZKString username(sender["username"].asCString());
    const cZKString shown(sender["displayname"].isString() ? sender["displayname"].asCString() : username.GetString());
    const cZKString content(item["content"].asCString());
    // An empty name is turned away before ChatViewer could create a viewer for it.
    if (username.Length() == 0 || mEventHandler.Get() == nullptr) return;
    tAutoRefCount<cChannelMsg> msg(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    if (msg.Get() == nullptr) return;
    msg->mService = GetId();
    msg->mChannel = mChatChannel;
    msg->mNick = shown;
    // This is 0 when the viewer could not be saved; the message is posted all the same.
    msg->mViewerId = ChatViewer(username, shown);
    msg->mText = content;
    mEventHandler->PostEvent(msg.Get());
}

// Finds the application viewer for a DLive user, or creates it, and gives its id, or 0 if saving
// failed. The search goes by username, so a changed display name still leads to the same viewer.
uint32 cQXDLive::ChatViewer(const cZKString& username, const cZKString& displayName) {
    dlive::viewer row;
    if (row.SelectByNick(username)) {
        cQXViewer person;
        if (row.GetId() != 0 && person.SelectById(row.GetId())) return person.GetId();
    }
    // A new user, or one whose application viewer is gone: a fresh application viewer.
    cQXViewer person;
    person.GenerateToken();
    person.mNick.SetCut(displayName);
    person.SetRoles(kRoleViewer);
    person.mService.Set(GetId());
    person.mServiceId.SetCut(username);
    // The application viewer is saved before the DLive row because the row stores its id.
    if (!person.Save()) {
        ZKLog(3, kLogDB, "cQXDLive - the viewer %s could not be saved", username.GetString());
        return 0;
    }
    // A row that was already stored keeps its nick and roles and just gets the id of the new
    // application viewer.
    const bool known = !row.mViewerId.IsNull();
    if (!known) {
        row.mNick.SetCut(username);
        row.SetRoles(kRoleViewer);
    }
    row.mQXViewerId.Set(person.GetId());
    if (!row.Save()) {
        // No application viewer is left behind without its DLive row.
        ZKLog(3, kLogDB, "cQXDLive - the DLive viewer %s could not be saved", username.GetString());
        cQXViewer::DeleteById(person.GetId());
        return 0;
    }
    return person.GetId();
}

// --- Sending ------------------------------------------------------------------------------------

uint32 cQXDLive::OnChannelMsg(cChannelMsg* msg) {
    // Without the channel's chat there is nowhere to say it.
    if (msg == nullptr || !mChatJoined || !IsEnabled() || mConfig.Get() == nullptr) return 0;
    ZK_PROFILE(cQXDLive_OnChannelMsg);
    // A viewer's text is said as it came: nothing in it is expanded.
    const cZKString line =
        qxconnectors::OutgoingLine(*msg, mConfig->GetBool(Key("enableChatBridge"), false), mScript.Get());
    // An empty result means there is nothing to say for this message.
    if (line.Length() > 0) SendChat(line);
    return 0;
}

void cQXDLive::SendChat(const cZKString& text) {
    if (!mChatJoined || mNetMan.Get() == nullptr || !mLife) return;
    if (Setting("token").Length() == 0) {
        ZKLog(5, kLogNETW, "cQXDLive - not signed in: the line is not said in the DLive chat");
        return;
    }
    // A long text goes out as several mutations, each with its own entry in mUnansweredLines and
    // its own answer.
    for (const cZKString& piece : qxconnectors::CutPieces(text, kChatPieceBytes)) {
        Json::Value body(Json::objectValue);
        body["operationName"] = "SendStreamChatMessage";
        body["query"] = kSendMutation;
        Json::Value& input = body["variables"]["input"];
        input["streamer"] = mChatChannel.GetString();
        input["message"] = piece.GetString();
        input["roomRole"] = "Member";
        input["subscribing"] = true;
        cZKString json;
        json.AssignJson(body);
        std::shared_ptr<cLife> life = mLife;
        // Noted before the request goes out, so that an echo arriving ahead of the answer is
        // already known. When 64 lines are waiting, a 65th pushes out the oldest, which keeps the
        // list bounded.
        mUnansweredLines.push_back(piece);
        if (mUnansweredLines.size() > kSentIdsKept) mUnansweredLines.pop_front();
        const bool sent = mNetMan->SendHTTP(
            mRequestCustomiser, cZKHttpRequest::kMethodPost, Setting("graphql_url"), cZKString(), json,
            cZKString("application/json"),
            [life, piece](cZKEvent_OnPacket* e) -> int {
                // The answer may come after Shutdown. The lambda holds the shared cLife and its
                // own copy of the piece, and reaches the plugin only while mPlugin is set.
                if (life->mPlugin != nullptr) life->mPlugin->OnSendAnswer(e, piece);
                return 1;
            },
            tAutoRefCount<cIObject>(), false);
        if (!sent) {
            ZKLog(5, kLogNETW, "cQXDLive - a line could not be sent to DLive");
            // The entry added just above is the last one. Left in, it would wait for an echo that
            // does not come and swallow a later message with the same text.
            mUnansweredLines.pop_back();
        }
    }
}

void cQXDLive::OnSendAnswer(cZKEvent_OnPacket* answer, const cZKString& line) {
    // Still unanswered: the echo has not come yet; it is then known by the id given here.
    auto unanswered = std::find(mUnansweredLines.begin(), mUnansweredLines.end(), line);
    const bool echoToCome = unanswered != mUnansweredLines.end();
    // Taken out whatever the answer says, so a refused line does not stay behind and hide a
    // viewer's message with the same words.
    if (echoToCome) mUnansweredLines.erase(unanswered);
    if (answer == nullptr) {
        ZKLog(5, kLogNETW, "cQXDLive - DLive did not answer a line");
        return;
    }
    const int32 status = answer->GetStatusCode();
    if (status != 200) {
        ZKLog(5, kLogNETW, "cQXDLive - DLive did not take the line (%d %s)", status,
              ZKNet::GetHttpStatusText(static_cast<uint32>(status)).GetString());
        return;
    }
    Json::Value result;
    try {
        answer->GetJson(result);
    } catch (const Json::Exception&) {
        // A body that is no JSON becomes null and is then reported by the object test below, like
        // any other unusable answer.
        result = Json::Value();
    }
    const Json::Value& sent = result.isObject() ? result["data"]["sendStreamchatMessage"] : Json::Value::nullSingleton();
    if (!sent.isObject()) {
        ZKLog(5, kLogNETW, "cQXDLive - DLive's answer to a line is no GraphQL answer");
        return;
    }
    // GraphQL reports a refusal inside an answer with status 200, so the status test above does
    // not catch it.
    if (sent["err"].isObject()) {
        ZKLog(5, kLogNETW, "cQXDLive - DLive refused the line: %s",
              sent["err"]["message"].isString() ? sent["err"]["message"].asCString() : "no reason given");
        return;
    }
    const Json::Value& id = sent["message"]["id"];
    // If the echo has already been skipped by its text, its id would match nothing more and would
    // just fill the list.
    if (!id.isString() || !echoToCome) return;
    // The subscription brings the line back: it is skipped once.
    mSentMessageIds.push_back(cZKString(id.asCString()));
    if (mSentMessageIds.size() > kSentIdsKept) mSentMessageIds.pop_front();
}
