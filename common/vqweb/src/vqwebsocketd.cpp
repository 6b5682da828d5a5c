/*
 * Keeps the websocket clients that logged in to this program and carries text between them and the
 * rest of it. A login event creates the client's entry and hooks its socket. From then on Send and
 * SendJson push text out by protocol name, while OnWsMessage parses incoming JSON and passes it to
 * the feed that its "feed" member names. Protocol handlers are told when a client arrives or
 * leaves. The client map is shared by all of this and keyed by login id; a separate word mirrors
 * its size, so that the framework enters the tick only while a client exists.
 */
#include "vqwebsocketd.h"

#include <json/json.h>

#include <exception>
#include <vector>

#include "assetkey.h"
#include "vqhttptransaction.h"
#include "vqwebsettings.h"
#include "vqwebsocket.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zktime.h"

namespace {

constexpr uint8 kOpText = 1;
constexpr uint8 kOpPing = 9;
// A frame's header: at most 10 bytes from a server.
constexpr uint64 kFrameHeadBytes = 10;

}  // namespace

cVQWebSocketD::cVQWebSocketD()
    : mInitialised(false),
      mRequired(false),
      mNextPingTime(0),
      mPingInterval(kPingIntervalMs),
      mNextMessageNumber(kFirstMessageNumber) {}

// The hooks set in OnLogin capture this object. Another reference to a login can keep its socket
// alive longer than the server, so the hooks are emptied here; an event after this point would
// otherwise call into a destroyed object.
cVQWebSocketD::~cVQWebSocketD() {
    for (auto& entry : mClients) {
        cZKLogin* login = entry.second.mLogin.Get();
        if (login != nullptr && login->mpWebSocket.Get() != nullptr) {
            login->mpWebSocket->OnConnect() = nullptr;
            login->mpWebSocket->OnDisconnect() = nullptr;
            login->mpWebSocket->OnMessage() = nullptr;
        }
    }
}

// Returns the configured overlay key and makes one if there is none: 16 random bytes become 32 hex
// digits, which are stored so that later calls return the same text. Without a configuration or
// random bytes the result is empty and nothing is stored.
cZKString cVQWebSocketD::OverlayKey() {
    cIConfig* config = ZKWeb::FrameworkConfig();
    if (config == nullptr) return cZKString();
    const cAssetKey name = cAssetKey::FromText("overlayKey");
    cZKString key = config->GetString(name);
    if (key.Length() > 0) return key;
    unsigned char bytes[16];
    if (!ZKRandom::SecureBytes(bytes, sizeof bytes)) return cZKString();
    static const char* const kHex = "0123456789abcdef";
    char text[33];
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // The high half of the byte comes first: 0x3F at i = 1 gives text[2] = '3' and text[3] =
        // 'f'.
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 15];
    }
    text[32] = '\0';
    config->SetString(name, text);
    return cZKString(text);
}

// Subscribes to login events once both the net manager and the event handler can be had. Until
// then mInitialised stays false and a later call tries again. Failure is reported only when
// mRequired is set.
bool cVQWebSocketD::Init() {
    if (!mInitialised) {
        cIFramework* fw = ZKProcessFramework();
        // The tick only pings clients: entered while there is one.
        if (fw != nullptr) fw->RegisterOnTickGated(kSID_WebSocketServer, &mClientWord, kGateWhileSet);
        mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
        if (mNetMan.Get() != nullptr) {
            mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
            if (mEventHandler.Get() != nullptr) {
                // Only connections this program accepted: its own outgoing websockets are not clients.
                mLoginCB = NewCallback<cVQWebSocketD, cZKEvent_OnLogin>(
                    this, &cVQWebSocketD::OnLogin,
                    [](cZKEvent_OnLogin* e) {
                        return e->mLogin.Get() != nullptr && e->mLogin->mpConnection.Get() != nullptr &&
                               e->mLogin->mpConnection->GetRole() == cIZKConnection::kTypeIncoming;
                    },
                    "cVQWebSocketD::OnLogin");
                mEventHandler->AddHandler(kEID_OnLogin, cIZKEvent::kPriorityDefault, mLoginCB.Get());
            }
            // The result is not needed here: the call sees to it that a key is in the
            // configuration before a client asks with one.
            OverlayKey();
            mInitialised = true;
        }
    }
    return mRequired ? mInitialised : true;
}

bool cVQWebSocketD::Shutdown() {
    if (mInitialised) {
        // The handler is removed while its callback is still referenced, because RemoveHandler
        // finds it by that pointer. Only then are the references let go.
        if (mEventHandler.Get() != nullptr && mLoginCB.Get() != nullptr)
            mEventHandler->RemoveHandler(kEID_OnLogin, mLoginCB.Get());
        mLoginCB = nullptr;
        mEventHandler = nullptr;
        mNetMan = nullptr;
        mInitialised = false;
    }
    return true;
}

// Pings all clients once per mPingInterval. mNextPingTime starts at 0, so the first tick with a
// client pings at once. The next time counts from now, so a late tick does not make up for missed
// pings: with an interval of 1000, a tick at 5300 sets the next ping to 6300.
int32 cVQWebSocketD::OnTick(uint32, float&) {
    if (mClients.empty()) return 0;  // idle: not worth the profiler's time
    ZK_PROFILE(cVQWebSocketD_OnTick);
    // The monotonic clock of the time module (a test installs a hand-driven one).
    const uint64 now = ZKTime::TicksNow() / cTimer::GetTicksPerUnit(kTimeMilliseconds);
    if (now < mNextPingTime) return 0;
    mNextPingTime = now + mPingInterval;
    const cZKString empty;
    // Pings take the same way as text, so the backlog limit and the byte count in SendTo apply to
    // them too.
    for (auto& entry : mClients) SendTo(entry.second, empty, kOpPing);
    return 0;
}

// Shows each protocol name to the chooser once, however many handlers share it, because
// upper_bound jumps past all entries with the current key. It ends at the first name the chooser
// accepts. The chooser must not remove the entry it is shown: the iterator is read again after it
// returns.
void cVQWebSocketD::ForEachProtocol(const tProtocolChooser& chooser) {
    for (auto it = mProtocolHandlers.begin(); it != mProtocolHandlers.end();
         it = mProtocolHandlers.upper_bound(it->first)) {
        if (chooser(it->first)) return;
    }
}

void cVQWebSocketD::AddProtocolHandler(const cZKString& protocol, tAutoRefCount<CallbackBase> callback) {
    // Null is kept out here because RemoveProtocolHandlers and NotifyProtocolHandlers call through
    // the stored pointers without a check.
    if (callback.Get() == nullptr) return;
    mProtocolHandlers.emplace(protocol, callback);
}

void cVQWebSocketD::RemoveProtocolHandlers(cIObject* owner) {
    for (auto it = mProtocolHandlers.begin(); it != mProtocolHandlers.end();) {
        // erase returns the entry that follows, so the loop steps forward itself only when nothing
        // was removed.
        if (it->second->IsOwner(owner))
            it = mProtocolHandlers.erase(it);
        else
            ++it;
    }
}

// The key is the id of the name together with the name itself, so two names that shared an id
// would still be separate feeds. UnregisterFeed and OnWsMessage have to build the key in the same
// way to find the entry. An empty handler is not stored.
void cVQWebSocketD::RegisterFeed(const cZKString& name, const tFeedHandler& handler) {
    if (!handler) return;
    mFeeds.emplace(std::make_pair(cAssetKey::FromText(name.GetString()).GetId(), name), handler);
}

void cVQWebSocketD::UnregisterFeed(const cZKString& name) {
    mFeeds.erase(std::make_pair(cAssetKey::FromText(name.GetString()).GetId(), name));
}

void cVQWebSocketD::ForEachFeed(const std::function<void(const cZKString&)>& visitor) {
    // A copy: the visitor may unregister what it is shown.
    std::vector<cZKString> names;
    for (const auto& feed : mFeeds) names.push_back(feed.first.second);
    for (const cZKString& name : names) visitor(name);
}

// Sends one frame to one client, or drops the client when too much waits for it. The backlog is
// what was queued here less what the connection has sent since login: with mQueued at 5000,
// mSentBase at 300 and 4300 bytes sent in all, 4000 have gone out and 1000 wait. The new text is
// added before the comparison with kMaxBacklog.
void cVQWebSocketD::SendTo(cClient& client, const cZKString& data, uint8 opcode) {
    cZKLogin* login = client.mLogin.Get();
    if (client.mDropped || login == nullptr || login->mpWebSocket.Get() == nullptr) return;
    cIZKConnection* connection = login->mpConnection.Get();
    if (connection == nullptr) return;
    const uint64 sent = connection->GetBytesSent() - client.mSentBase;
    // The comparison keeps the unsigned subtraction from wrapping: a sent count above mQueued
    // would otherwise look like a huge backlog and drop the client.
    const uint64 backlog = client.mQueued > sent ? client.mQueued - sent : 0;
    if (backlog + data.Length() > kMaxBacklog) {
        ZKLog(3, kLogNETW, "cVQWebSocketD: client %u (connection %u) dropped: %llu bytes wait to be sent",
              static_cast<unsigned>(login->mId), static_cast<unsigned>(connection->GetId()),
              static_cast<unsigned long long>(backlog));
        // From here on SendTo skips the client and GetClientCount leaves it out, although its
        // entry stays until the disconnect event removes it.
        client.mDropped = true;
        connection->RequestDisconnect("cVQWebSocketD: send backlog too large");
        return;
    }
    // A frame that Send refuses is not counted, as its bytes would never show up as sent and would
    // remain in the backlog for good.
    if (login->mpWebSocket->Send(data, opcode)) client.mQueued += data.Length() + kFrameHeadBytes;
}

bool cVQWebSocketD::Offered(const cZKLogin& login, const cZKString& protocol) {
    for (const cZKString& offered : login.mProtocols)
        if (offered == protocol) return true;
    return false;
}

// Sends to each client that offered the protocol, except while arrival handlers run: then the
// newcomer alone gets the text. If the newcomer did not offer this protocol, the text goes to all
// who did.
void cVQWebSocketD::Send(const cZKString& protocol, const cZKString& text) {
    if (mArriving) {
        auto it = mClients.find(mArrivingLogin);
        if (it != mClients.end() && it->second.mLogin.Get() != nullptr && Offered(*it->second.mLogin, protocol)) {
            SendTo(it->second, text, kOpText);
            return;
        }
    }
    for (auto& entry : mClients) {
        cZKLogin* login = entry.second.mLogin.Get();
        // A name offered twice still gets one copy.
        if (login != nullptr && Offered(*login, protocol)) SendTo(entry.second, text, kOpText);
    }
}

void cVQWebSocketD::SendJson(const cZKString& protocol, const Json::Value& message) {
    // The gate is asked before the message is turned into text, so a refused message costs no
    // formatting. Without a gate everything passes.
    if (mSendGate && !mSendGate(protocol, message)) return;
    cZKString text;
    text.AssignJson(message);
    Send(protocol, text);
}

// Wraps data as {"overlay":[{"plugin":name,"data":[data]}]} and sends it. The caller's value is
// changed: a missing or null id is filled in, so with mNextMessageNumber at 7, {"a":1} becomes
// {"a":1,"id":7} and the next message gets 8. The type is tested before isMember, which JsonCpp
// allows only on null and objects.
void cVQWebSocketD::SendPluginData(const cZKString& protocol, const cZKString& plugin, Json::Value& data) {
    // A null value becomes an object with the id; other values than objects have no members.
    if ((data.isNull() || data.isObject()) && (!data.isMember("id") || data["id"].isNull()))
        data["id"] = mNextMessageNumber++;
    Json::Value entry(Json::objectValue);
    entry["plugin"] = plugin.GetString();
    entry["data"] = Json::Value(Json::arrayValue);
    entry["data"].append(data);
    Json::Value root(Json::objectValue);
    root["overlay"] = Json::Value(Json::arrayValue);
    root["overlay"].append(entry);
    SendJson(protocol, root);
}

uint32 cVQWebSocketD::GetClientCount(const cZKString& protocol) {
    uint32 n = 0;
    for (auto& entry : mClients) {
        cZKLogin* login = entry.second.mLogin.Get();
        if (login != nullptr && !entry.second.mDropped && Offered(*login, protocol)) ++n;
    }
    return n;
}

// The id waits here until OnLogin takes it out, so this must be called before that login's event.
// The mark then moves to the client's entry, where it makes OnWsMessage discard what the client
// sends.
void cVQWebSocketD::RestrictToOverlay(uint32 loginId) { mOverlayOnly.insert(loginId); }

void cVQWebSocketD::NotifyProtocolHandlers(cZKLogin* login, int32 state) {
    // An arrival's handlers send the newcomer what the others got when they arrived (widgets,
    // replays): to it alone. Restored after, for a handler that tells of another arrival.
    struct cArrival {
        cVQWebSocketD& mServer;
        const bool mWas;
        const uint32 mWasLogin;
        cArrival(cVQWebSocketD& server, bool arriving, uint32 login)
            : mServer(server), mWas(server.mArriving), mWasLogin(server.mArrivingLogin) {
            // Only an arrival redirects Send. For a disconnect both fields keep their values, and
            // the destructor writes the same values back.
            if (!arriving) return;
            mServer.mArriving = true;
            mServer.mArrivingLogin = login;
        }
        ~cArrival() {
            mServer.mArriving = mWas;
            mServer.mArrivingLogin = mWasLogin;
        }
    } arrival(*this, state == cZKEvent_OnConnection::kSuccess, login->mId);
    // Copied first: a handler may add or remove handlers while it runs.
    const std::list<cZKString> names = login->mProtocols;
    for (const cZKString& name : names) {
        // The vector holds references, so a handler that removes itself stays alive while it runs.
        // One removed by an earlier handler for this name is still called this time.
        std::vector<tAutoRefCount<CallbackBase>> handlers;
        auto range = mProtocolHandlers.equal_range(name);
        for (auto it = range.first; it != range.second; ++it) handlers.push_back(it->second);
        cZKString hashed(name);
        for (auto& handler : handlers) {
            cZKEvent_OnConnection event;
            event.mResult = state;
            // This field carries the hash of the protocol name, not a number of retries, so a
            // handler can tell which name it is called for.
            event.mRetryCount = static_cast<int32>(hashed.GetHash());
            handler->Invoke(static_cast<cIZKEvent*>(&event));
        }
    }
}

// Turns a login into a client: creates its websocket object, hooks the events, fills in the entry
// and then tells the protocol handlers. They come last because they may send to the newcomer at
// once, which needs the finished entry.
uint32 cVQWebSocketD::OnLogin(cZKEvent_OnLogin* event) {
    tAutoRefCount<cZKLogin> login(event->mLogin);
    const uint32 id = login->mId;
    // Taken out ahead of the early returns, so the mark is used up by this login even if no client
    // comes of it.
    const bool overlayOnly = mOverlayOnly.erase(id) > 0;
    if (mClients.find(id) != mClients.end()) {
        ZKLog(6, kLogNETW, "cVQWebSocketD::OnLogin() fyi: login (%d) already existed for new connection", static_cast<int>(id));
        return 0;
    }
    tAutoRefCount<cIVQWebSocket> socket;
    cIFramework* fw = ZKProcessFramework();
    cIVQWebSocket* made = nullptr;
    if (fw == nullptr || !fw->CreateObject(cVQWebSocket::kClassId, cIVQWebSocket::kIID, reinterpret_cast<void**>(&made),
                                           __FILE__, __LINE__) ||
        made == nullptr)
        return 0;
    socket = made;
    // CreateObject handed over a reference of its own and socket holds another; releasing the
    // first leaves the smart pointers as owners.
    made->Release();
    login->mpWebSocket = socket;
    cIZKConnection* connection = login->mpConnection.Get();
    socket->SetConnection(connection);
    socket->OnConnect() = [this](const cZKEvent_OnConnection& e) { OnWsConnect(e); };
    socket->OnDisconnect() = [this](const cZKEvent_OnConnection& e) { OnWsDisconnect(e); };
    socket->OnMessage() = [this](const cZKEvent_OnPacket& e) { OnWsMessage(e); };
    cClient& client = mClients[id];
    // Must follow each change in the size of mClients, here and in OnWsDisconnect: the tick gate
    // looks at this word, not at the map.
    mClientWord.store(static_cast<uint32>(mClients.size()), std::memory_order_release);
    client.mLogin = login;
    client.mOverlayOnly = overlayOnly;
    // Bytes sent before now were never added to mQueued. This base lets SendTo leave them out of
    // its sum.
    client.mSentBase = connection->GetBytesSent();
    ZKLog(5, kLogNETW, "cVQWebSocketD::OnLogin( id = %d )", static_cast<int>(connection->GetId()));
    NotifyProtocolHandlers(login.Get(), cZKEvent_OnConnection::kSuccess);
    return 0;
}

// The connection's user value is taken as the login id, the key of mClients. The result is null
// for an event without a connection and for an id whose entry is gone.
cVQWebSocketD::cClient* cVQWebSocketD::FindByConnection(const cZKEvent_OnConnection& event) {
    cIZKConnection* connection = event.mpConnection.Get();
    if (connection == nullptr) return nullptr;
    auto it = mClients.find(static_cast<uint32>(connection->GetUserValue()));
    if (it == mClients.end() || it->second.mLogin.Get() == nullptr) return nullptr;
    return &it->second;
}

void cVQWebSocketD::OnWsConnect(const cZKEvent_OnConnection& event) {
    ZKLog(5, kLogNETW, "cVQWebSocketD::OnWsConnect( id = %d )", static_cast<int>(event.GetConnectionId()));
    if (cClient* client = FindByConnection(event)) NotifyProtocolHandlers(client->mLogin.Get(), cZKEvent_OnConnection::kSuccess);
}

void cVQWebSocketD::OnWsDisconnect(const cZKEvent_OnConnection& event) {
    ZKLog(5, kLogNETW, "cVQWebSocketD::OnWsDisconnect( id = %d )", static_cast<int>(event.GetConnectionId()));
    cClient* client = FindByConnection(event);
    if (client == nullptr) return;
    // Keeps the login alive through the erase below, which drops the map's reference; the id and
    // the websocket are still used then. The handlers are told first, while the client can still
    // be found.
    tAutoRefCount<cZKLogin> login(client->mLogin);
    NotifyProtocolHandlers(login.Get(), cZKEvent_OnConnection::kDisconnect);
    mClients.erase(login->mId);
    mClientWord.store(static_cast<uint32>(mClients.size()), std::memory_order_release);
    // The websocket object calls this from its own hook: it is released after it returns.
    if (login->mpWebSocket.Get() != nullptr) {
        // OnDisconnect is not emptied, because it is the function now running: assigning to it
        // would destroy the closure in the middle of its call.
        login->mpWebSocket->OnConnect() = nullptr;
        login->mpWebSocket->OnMessage() = nullptr;
    }
}

// Leads one message through a row of checks to its feed's handler. An empty message, one without a
// "feed" and one for an unknown feed end silently. The other refusals are logged when Due allows
// it, with the number of lines left out since.
void cVQWebSocketD::OnWsMessage(const cZKEvent_OnPacket& event) {
    cIZKConnection* connection = event.mpConnection.Get();
    const int id = connection != nullptr ? static_cast<int>(connection->GetId()) : 0;
    auto found = connection != nullptr ? mClients.find(static_cast<uint32>(connection->GetUserValue())) : mClients.end();
    // Comes before the parsing, so a message from an overlay-only client costs next to nothing.
    if (found != mClients.end() && found->second.mOverlayOnly) {
        uint64 leftOut = 0;
        if (mDropLogs[kDropOverlay].Due(leftOut))
            ZKLog(6, kLogNETW,
                  "cVQWebSocketD::OnWsMessage( id = %d ) message from an overlay-key client dropped (%llu more not logged)",
                  id, static_cast<unsigned long long>(leftOut));
        return;
    }
    const uint8* payload = event.GetPayload();
    const uint64 size = event.GetPayloadSize();
    if (payload == nullptr || size == 0) return;
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* text = reinterpret_cast<const char*>(payload);
    if (!reader->parse(text, text + size, &root, &errors)) {
        uint64 leftOut = 0;
        if (mDropLogs[kDropNotJson].Due(leftOut))
            ZKLog(6, kLogNETW, "cVQWebSocketD::OnWsMessage( id = %d ) - not JSON, dropped (%llu more not logged)", id,
                  static_cast<unsigned long long>(leftOut));
        return;
    }
    // JsonCpp throws when a member is looked up in an array or a number, and the lookup below is
    // outside the try block.
    if (!root.isObject()) {
        uint64 leftOut = 0;
        if (mDropLogs[kDropNotObject].Due(leftOut))
            ZKLog(6, kLogNETW, "cVQWebSocketD::OnWsMessage( id = %d ) - not a JSON object, dropped (%llu more not logged)",
                  id, static_cast<unsigned long long>(leftOut));
        return;
    }
    // On a non-const object this lookup adds a missing member as null, so an absent "feed" and a
    // null one both end at the next line.
    const Json::Value& feed = root["feed"];
    if (feed.isNull()) return;
    if (!feed.isString()) {
        uint64 leftOut = 0;
        if (mDropLogs[kDropFeedName].Due(leftOut))
            ZKLog(6, kLogNETW,
                  "cVQWebSocketD::OnWsMessage( id = %d ) - \"feed\" is not a string, dropped (%llu more not logged)", id,
                  static_cast<unsigned long long>(leftOut));
        return;
    }
    const cZKString name(feed.asString().c_str());
    auto it = mFeeds.find(std::make_pair(cAssetKey::FromText(name.GetString()).GetId(), name));
    if (it == mFeeds.end()) return;
    if (mFeedGate && !mFeedGate(name)) {
        uint64 leftOut = 0;
        if (mDropLogs[kDropGated].Due(leftOut))
            ZKLog(
                5, kLogNETW,
                "cVQWebSocketD::OnWsMessage( id = %d ) - feed \"%s\" is closed while its plugin is off, dropped (%llu "
                "more not logged)",
                id, name.GetString(), static_cast<unsigned long long>(leftOut));
        return;
    }
    // Copied: the handler may unregister its own feed.
    const tFeedHandler handler = it->second;
    std::string failure;
    // Cleared only after the handler has returned, so a failure without text, such as a thrown
    // null char pointer, is still logged.
    bool failed = true;
    // A handler's error ends here instead of passing up into the socket that delivered the
    // message. Json::Exception derives from std::exception and so has to be caught first, or its
    // own prefix would never be written.
    try {
        handler(root);
        failed = false;
    } catch (const Json::Exception& e) {
        failure = std::string("Json::Exception() ") + e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (const tZKText& e) {
        failure = e.c_str();
    } catch (const char* e) {
        failure = e != nullptr ? e : "";
    }
    uint64 leftOut = 0;
    if (failed && mDropLogs[kDropHandlerFailed].Due(leftOut))
        ZKLog(6, kLogNETW, "cVQWebSocketD::OnWsMessage() - %s (%llu more failures not logged)", failure.c_str(),
              static_cast<unsigned long long>(leftOut));
}
