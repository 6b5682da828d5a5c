/*
 * Runs a websocket (RFC 6455) on top of a connection made by an HTTP upgrade request. Open sends
 * the request and SetConnection subscribes to the connection's events; OnPacketHandshake checks
 * the server's answer and switches the connection from protocol 9 to 10, after which OnPacket
 * passes frames to HandleFrame. That checks, unmasks and assembles them, answers pings and closes,
 * and gives whole messages to the owner's hook. SendFrame builds what goes out. Closing
 * unsubscribes first, then sends a close frame and leaves the connection to a helper object that
 * waits for the peer's answer.
 */
#include "vqwebsocket.h"

#include <cstring>

#include "config.h"
#include "connectiontcp.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkhttpresponse.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zknetclient.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkpacketheaderhttp.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zksysutils.h"
#include "zktime.h"
#include "zkutf8.h"

namespace {

// The factory hands the object over with a reference of its own. The smart pointer takes a second
// one, so the first is released, and the object then lives exactly as long as its smart pointers.
// Without a framework, or when the creation fails, the result is empty.
template <class T>
tAutoRefCount<T> Create(uint32 classId) {
    tAutoRefCount<T> object;
    cIFramework* fw = ZKProcessFramework();
    T* made = nullptr;
    if (fw != nullptr && fw->CreateObject(classId, T::kIID, reinterpret_cast<void**>(&made), __FILE__, __LINE__) &&
        made != nullptr) {
        object = made;
        made->Release();
    }
    return object;
}

// Text for the debug log only. A code without a case, such as 1008, gives null, which the caller
// has to check.
const char* CloseText(uint32 code) {
    switch (code) {
        case 1000: return "indicates a normal closure, meaning that the purpose for which the connection was established has been fulfilled.";
        case 1001: return "1001 indicates that an endpoint is going away, such as a server going down or a browser having navigated away from a page.";
        case 1002: return "1002 indicates that an endpoint is terminating the connection due to a protocol error.";
        case 1003: return "1003 indicates that an endpoint is terminating the connectionbecause it has received a type of data it cannot accept(e.g., an:endpoint that understands only text data MAY send this if itreceives a binary message";
        case 1004: return "1004 Reserved.The specific meaning might be defined in the future.";
        case 1005: return "1005 is a reserved value and MUST NOT be set as a status code in aClose control frame by an endpoint.It is designated for use inapplications expecting a status code to indicate that no statuscode was actually present.";
        case 1006: return "1006 is a reserved value and MUST NOT be set as a status code in aClose control frame by an endpoint.It is designated for use inapplications expecting a status code to indicate that theconnection was closed abnormally, e.g., without sending orreceiving a Close control frame.";
        case 1007: return "1007 indicates that an endpoint is terminating the connectionbecause it has received data within a message that was notconsistent with the type of the message(e.g., non - UTF - 8[RFC3629]data within a text message).";
        default: return nullptr;
    }
}

// Null when the event has no packet, the packet no header, or the header is of another class. The
// class id check is what makes the static cast valid, so it has to stay ahead of it.
cZKPacketHeaderWebSocket* FrameOf(const cZKEvent_OnPacket* event) {
    cIZKPacketHeader* h = event->mpPacket.Get() != nullptr ? event->mpPacket->GetHeader() : nullptr;
    return h != nullptr && h->GetClassId() == cZKPacketHeaderWebSocket::kClassId ? static_cast<cZKPacketHeaderWebSocket*>(h)
                                                                                  : nullptr;
}

// A packet holding `bytes` framed by a new websocket framing object (direction per role).
tAutoRefCount<cIZKPacket> FramedPacket(const uint8* bytes, size_t length, uint32 role, int32* result) {
    tAutoRefCount<cIZKPacket> packet = Create<cIZKPacket>(kCID_cZKPacket);
    tAutoRefCount<cIZKPacketHeader> framing = Create<cIZKPacketHeader>(kCID_cZKPacketHeaderWebSocket);
    if (packet.Get() == nullptr || framing.Get() == nullptr) return tAutoRefCount<cIZKPacket>();
    framing->Init(0);
    if (length > 0) packet->GetOStream()->Write(bytes, length);
    // The bytes are in the packet before the framing is attached and validated, since validation
    // reads them. The result is written only when a packet is returned: callers test the packet
    // first.
    packet->SetHeader(framing, role == cIZKConnection::kTypeOutgoing ? 0 : 1);
    *result = framing->ValidatePacket(length);
    return packet;
}

// The end of a websocket the owner closed (RFC 6455, 7.1): the close frame went out; the
// connection ends once the peer's close frame arrives, the peer ends it, or kCloseWaitMs pass.
// Its subscriptions hold it (their filters keep a reference), so the websocket object may go at
// once, and an event handler that shuts down first lets go of it with them.
class cWebSocketCloser : public tAtomicKnown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    static constexpr uint64 kCloseWaitMs = 3000;

    // The time-out is an event of its own kind; its id is the websocket's class id, which no
    // other event uses.
    class cTimeout : public cZKEvent {
    public:
        cTimeout() : cZKEvent(cVQWebSocket::kClassId) {}
        const char* GetName() override { return "cVQWebSocket_CloseTimeout"; }
    };

    // False when it could not wait: the caller disconnects at once.
    static bool Start(cIZKEventHandler* handler, cIZKConnection* connection) {
        tAutoRefCount<cWebSocketCloser> closer(new ZK_NEW(kMemNetwork, "cWebSocketCloser") cWebSocketCloser());
        return closer.Get() != nullptr && closer->Subscribe(handler, connection);
    }

private:
    bool Subscribe(cIZKEventHandler* handler, cIZKConnection* connection) {
        mConnection = connection;
        mTimeout = new ZK_NEW_TOP(kMemEvents, "cVQWebSocket_CloseTimeout") cTimeout();
        if (mTimeout.Get() == nullptr) return false;
        const uint32 id = connection->GetId();
        // Copied into each of the three filters below, and so the closer lives as long as one of
        // the callbacks does. If Subscribe gives up early, the callbacks go with their local
        // pointers and the closer with them.
        tAutoRefCount<cWebSocketCloser> self(this);
        const cIZKEvent* timeout = mTimeout.Get();
        tAutoRefCount<CallbackBase> onPacket(NewCallback<cWebSocketCloser, cZKEvent_OnPacket>(
            this, &cWebSocketCloser::OnPacket, [self, id](cZKEvent_OnPacket* e) { return e->GetConnectionId() == id; },
            "cWebSocketCloser::OnPacket"));
        tAutoRefCount<CallbackBase> onConnection(NewCallback<cWebSocketCloser, cZKEvent_OnConnection>(
            this, &cWebSocketCloser::OnConnection, [self, id](cZKEvent_OnConnection* e) { return e->GetConnectionId() == id; },
            "cWebSocketCloser::OnConnection"));
        tAutoRefCount<CallbackBase> onTimeout(NewCallback<cWebSocketCloser, cTimeout>(
            this, &cWebSocketCloser::OnTimeout, [self, timeout](cTimeout* e) { return e == timeout; },
            "cWebSocketCloser::OnTimeout"));
        // Checked before the first registration, so a failure here leaves nothing to undo.
        if (onPacket.Get() == nullptr || onConnection.Get() == nullptr || onTimeout.Get() == nullptr) return false;
        // Held without references: the handler holds them while they are registered.
        mOnPacket = onPacket.Get();
        mOnConnection = onConnection.Get();
        mOnTimeout = onTimeout.Get();
        handler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, onPacket);
        handler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, onConnection);
        handler->AddHandler(cVQWebSocket::kClassId, cIZKEvent::kPriorityDefault, onTimeout);
        // The deadline is an absolute time: at a framework time of 10000 it is set to 13000.
        mTimeout->SetData(GetFrameworkTime(kTimeMilliseconds) + kCloseWaitMs);
        // Without a timer a silent peer could hold the connection forever, so a failed post ends
        // it at once. The result stays true, since the caller has nothing left to disconnect.
        if (!handler->PostTimedEvent(mTimeout)) Finish(true);
        return true;
    }
    // Both leave the events to other subscribers.
    uint32 OnPacket(cZKEvent_OnPacket* e) {
        cZKPacketHeaderWebSocket* frame = FrameOf(e);
        // Frames other than a close, such as messages the peer sent before it saw ours, do not end
        // the wait.
        if (frame != nullptr && frame->GetOpcode() == cZKPacketHeaderWebSocket::kClose) Finish(true);
        return 0;
    }
    uint32 OnConnection(cZKEvent_OnConnection* e) {
        // The connection is down already, so only the subscriptions and the reference are given
        // up.
        if (e->mResult == cZKEvent_OnConnection::kDisconnect) Finish(false);
        return 0;
    }
    uint32 OnTimeout(cTimeout*) {
        if (mConnection.Get() != nullptr)
            ZKLog(6, kLogNETW, "cVQWebSocket::Close( id = %d ) no close frame came back in time",
                  static_cast<int>(mConnection->GetId()));
        Finish(true);
        // Unlike the two handlers above this one keeps the event: it was made for this closer
        // alone.
        return 1;
    }
    // The single way out for the peer's close frame, a disconnection, the time-out and a failed
    // timer. The first call wins and later ones return, so the handlers are removed once and the
    // raw callback pointers are not used after that.
    void Finish(bool disconnect) {
        if (mFinished) return;
        mFinished = true;
        // The registrations hold this object: it must outlive their removal.
        tAutoRefCount<cWebSocketCloser> keep(this);
        if (tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler); handler.Get() != nullptr) {
            handler->RemoveHandler(kEID_OnPacket, mOnPacket);
            handler->RemoveHandler(kEID_OnConnection, mOnConnection);
            handler->RemoveHandler(cVQWebSocket::kClassId, mOnTimeout);
        }
        // Comes after the handlers are removed, so the disconnection caused here is not reported
        // back to this object.
        if (disconnect && mConnection.Get() != nullptr) mConnection->Disconnect();
        mConnection.Release();
    }

    bool mFinished = false;
    tAutoRefCount<cIZKConnection> mConnection;
    // Keeps the event alive while the filter compares against its address; no other event can then
    // have the same one.
    tAutoRefCount<cTimeout> mTimeout;
    CallbackBase* mOnPacket = nullptr;
    CallbackBase* mOnConnection = nullptr;
    CallbackBase* mOnTimeout = nullptr;
};

// The close codes a peer may put in a close frame: those defined for use (1005, 1006 and 1015
// stand for "none came" and are never sent) and the ones left to libraries and applications.
bool IsSendableCloseCode(uint16 code) {
    // The gaps refuse 1004 to 1006 and 1015 to 2999: 1014 passes, 1015 does not, and 3000 passes
    // again.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

// Splits a run of bytes into frames and handles each as if it had come as a packet of its own.
// Used for the frames that arrive together with the upgrade answer. A frame length of 0 or a frame
// that does not validate as complete ends the connection, as the start of the next frame can no
// longer be found.
void cVQWebSocket::HandleFrames(cIZKConnection* c, const uint8* bytes, uint64 size) {
    uint64 at = 0;
    // The connection is compared on each turn because a hook run by HandleFrame may close this
    // websocket or give it another connection; the remaining bytes then no longer concern it.
    while (at < size && mpConnection.Get() == c) {
        const uint64 n = ZKNet::WebSocketFrameLength(bytes + at, size - at);
        int32 result = 0;
        tAutoRefCount<cIZKPacket> packet;
        if (n != 0) packet = FramedPacket(bytes + at, static_cast<size_t>(n), c->GetRole(), &result);
        if (packet.Get() == nullptr || result != cIZKPacketHeader::kComplete) {
            ZKLog(3, kLogNETW, "cVQWebSocket::OnPacket( id = %d ) corrupt frame", static_cast<int>(c->GetId()));
            c->RequestDisconnect("cVQWebSocket: corrupt frame");
            return;
        }
        at += n;
        packet->GetHeader()->Finalize(c);
        packet->SetTimestamp(ZKNetNowMs());
        tAutoRefCount<cZKEvent_OnPacket> sub(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
        sub->mpPacket = packet.Get();
        sub->mpConnection = c;
        // Called directly and not posted as an event, so the frames keep their order and are done
        // before this returns.
        HandleFrame(sub);
    }
}

cVQWebSocket::cVQWebSocket() : mConnectionId(0), mCloseCode(0), mFragmentOpcode(0), mCloseAnswered(false) {}

// The callbacks and their filters hold a plain pointer to this object, so they have to be
// unregistered before it goes.
cVQWebSocket::~cVQWebSocket() { Close(); }

// Sends the upgrade request; true means that it is under way, not that the websocket is open,
// which OnPacketHandshake decides. A failure before the request is sent leaves an earlier
// connection in place, while a failed send closes it. The caller's headers object is changed: the
// four websocket headers are set in it.
bool cVQWebSocket::Open(const cZKString& url, tAutoRefCount<cIConfig> headers, bool verbose) {
    tAutoRefCount<cIZKNetMan> netman = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    if (netman.Get() == nullptr) return false;
    mpNetMan = netman;
    const cZKString logged = ZKNet::UrlForLog(url);
    tAutoRefCount<cZKHttpRequest> request(new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(mpNetMan->NextRequestId()));
    if (request.Get() == nullptr) return false;
    // Protocol 9 stands for a connection whose upgrade is not answered yet. OnPacketHandshake
    // turns it into 10, and the rest of the class tells the two phases apart by these values.
    request->mProtocol = 9;
    request->mTransport = 0;
    cZKString scheme;
    if (!ZKNet::ParseUrl(url, &scheme, &request->mHost, &request->mUrl) || (scheme != "http" && scheme != "https")) {
        ZKLog(6, kLogNETW, "cVQWebSocket::Open(%s) connection failed", logged.GetString());
        return false;
    }
    if (scheme == "https") request->mFlags = cIZKConnection::kFlagsTLS;
    // Adds to the flags, so it has to follow the assignment for https above, which would otherwise
    // wipe it out.
    if (mQuietRetries) request->mFlags |= cIZKConnection::kFlagsQuietRetries;
    // The key is a nonce the accept value must answer: it comes from the secure source.
    uint8 key[16];
    if (!ZKRandom::SecureBytes(key, sizeof key)) {
        ZKLog(3, kLogNETW, "cVQWebSocket::Open(%s) no secure random source", logged.GetString());
        return false;
    }
    mKey.Assign(key, sizeof key);
    char encoded[64] = {};
    const size_t n = Base64Encode(key, sizeof key, encoded, 1000);
    mKeyBase64.Assign(encoded, n);
    if (headers.Get() == nullptr) headers = cConfig::Create();
    if (headers.Get() == nullptr) return false;
    // These four make the HTTP request an upgrade request. The key sent here is the one
    // OnPacketHandshake computes the expected answer from, so mKeyBase64 must not change in
    // between.
    headers->SetString(kKey_Upgrade, "websocket");
    headers->SetString(kKey_Connection, "Upgrade");
    headers->SetString(kKey_Sec_Websocket_Key, mKeyBase64);
    headers->SetString(kKey_Sec_Websocket_Version, "13");
    if (mpNetMan->SendRequest(request.Get(), headers, verbose)) {
        SetConnection(request->mpConnection);
        return true;
    }
    ZKLog(6, kLogNETW, "cVQWebSocket::Open(%s) connection failed", logged.GetString());
    Close();
    return false;
}

// Attaches to a connection, or only detaches from the old one when given null. Without an event
// handler service nothing changes, the old connection included.
void cVQWebSocket::SetConnection(cIZKConnection* connection) {
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (handler.Get() == nullptr) return;
    // Has to run before the new values are stored, since closing clears the connection, its id and
    // the callbacks.
    Close();
    mpConnection = connection;
    mConnectionId = connection != nullptr ? connection->GetId() : 0;
    mCloseCode = 0;
    mFragmentOpcode = 0;
    mFragments.clear();
    // Cleared along with the fragment state, so that a protocol error or a half message from the
    // last connection does not affect this one.
    mFailed = false;
    if (connection == nullptr) return;
    if (connection->IsVerbose()) ZKDebugLog("cVQWebSocket::SetConnection conId %d", static_cast<int>(mConnectionId));
    // The filters read mConnectionId when an event comes in and hold no copy of it. Once CloseWith
    // sets the id to 0 they no longer match the old connection.
    mpConnectionCallback = NewCallback<cVQWebSocket, cZKEvent_OnConnection>(
        this, &cVQWebSocket::OnConnection, [this](cZKEvent_OnConnection* e) { return e->GetConnectionId() == mConnectionId; },
        "cVQWebSocket::OnConnection");
    handler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, mpConnectionCallback);
    // Takes only the 101 answer to the upgrade. It is added before the general packet callback,
    // because OnPacket treats a packet on a connection still at protocol 9 as a refused upgrade
    // and would end it.
    mpHandshakeCallback = NewCallback<cVQWebSocket, cZKEvent_OnPacket>(
        this, &cVQWebSocket::OnPacketHandshake,
        [this](cZKEvent_OnPacket* e) {
            return e->GetConnectionId() == mConnectionId && e->GetProtocol() == 9 && e->mpPacket.Get() != nullptr &&
                   e->mpPacket->GetHeader() != nullptr && e->GetStatusCode() == 101;
        },
        "cVQWebSocket::OnPacketHandshake");
    handler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mpHandshakeCallback);
    mpPacketCallback = NewCallback<cVQWebSocket, cZKEvent_OnPacket>(
        this, &cVQWebSocket::OnPacket, [this](cZKEvent_OnPacket* e) { return e->GetConnectionId() == mConnectionId; },
        "cVQWebSocket::OnPacket");
    handler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mpPacketCallback);
}

void cVQWebSocket::Close() { CloseWith(kCloseNormal); }

// Can be called again or without a connection: what is already gone is skipped. The steps go from
// the outside in: no more events, then the close frame, then the connection is let go.
void cVQWebSocket::CloseWith(uint16 code) {
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (handler.Get() != nullptr) {
        if (mpConnectionCallback.Get() != nullptr) handler->RemoveHandler(kEID_OnConnection, mpConnectionCallback);
        if (mpHandshakeCallback.Get() != nullptr) handler->RemoveHandler(kEID_OnPacket, mpHandshakeCallback);
        if (mpPacketCallback.Get() != nullptr) handler->RemoveHandler(kEID_OnPacket, mpPacketCallback);
    }
    mpConnectionCallback.Release();
    mpHandshakeCallback.Release();
    mpPacketCallback.Release();
    // Happens before the close frame is sent, so nothing that the sending or disconnecting sets
    // off is taken for an event of this websocket.
    mConnectionId = 0;
    if (mpConnection.Get() != nullptr) {
        // An open websocket ends with a close frame (the code given) unless the peer's close
        // frame was answered already; the closer ends the connection after the answer.
        const bool open = mpConnection->GetProtocol() == 10 && !mCloseAnswered &&
                          mpConnection->GetState() == cIZKConnection::kStateActive;
        // The code goes out high byte first: 1000 is 0x03E8, sent as 03 E8.
        const uint8 status[2] = {static_cast<uint8>(code >> 8), static_cast<uint8>(code & 0xFF)};
        // The event handler is required as well, because the closer cannot wait for the answer
        // without it. SendFrame uses mpConnection, so this has to come before the release below.
        const bool sent = open && handler.Get() != nullptr && SendFrame(status, 2, cZKPacketHeaderWebSocket::kClose, 0);
        // Keeps the connection alive past the release of the member. The member is empty before
        // the disconnection starts, so a call back into this object finds no connection to close a
        // second time.
        tAutoRefCount<cIZKConnection> connection(mpConnection);
        mpConnection.Release();
        if (!sent || !cWebSocketCloser::Start(handler, connection)) connection->Disconnect();
    }
    // Belongs to the connection that has just been let go; the next one starts with its own
    // closing handshake ahead of it.
    mCloseAnswered = false;
}

bool cVQWebSocket::SendJson(const Json::Value& value) {
    cZKString text;
    text.AssignJson(value);
    return Send(text, 1);
}

// Sends the bytes as one final frame. The caller picks the opcode, 1 for text as in SendJson;
// nothing here checks that text is valid UTF-8.
bool cVQWebSocket::Send(const cZKString& data, uint8 opcode) {
    return SendFrame(reinterpret_cast<const uint8*>(data.GetString()), data.Length(), opcode, 0);
}

// Builds header and payload into one packet and queues it on the connection. False means that
// nothing was queued: no connection, no packet, no random mask or no room. The first tag tells the
// connection what to do after the write; kWriteDisconnect ends it once the frame has left.
bool cVQWebSocket::SendFrame(const uint8* data, size_t length, uint8 opcode, uint32 firstTag) {
    if (mpConnection.Get() == nullptr) return false;
    tAutoRefCount<cIZKPacket> packet = Create<cIZKPacket>(kCID_cZKPacket);
    if (packet.Get() == nullptr) return false;
    // The longest header is 2 bytes, 8 for the length and 4 for the mask.
    uint8 head[14];
    size_t h = 0;
    // The top bit marks the final frame, and it is set each time because outgoing messages are not
    // fragmented. Text, opcode 1, gives 0x81.
    head[h++] = static_cast<uint8>(0x80 | (opcode & 0x0F));
    // The side that opened the connection is the client, and a client has to mask what it sends. A
    // server sends plain frames.
    const bool masked = mpConnection->GetRole() == cIZKConnection::kTypeOutgoing;
    const uint8 maskBit = masked ? 0x80 : 0x00;
    // Lengths up to 125 fit in the second byte. 126 there announces two length bytes and 127
    // announces eight, high byte first. A masked frame of 300 bytes has 0xFE 0x01 0x2C after the
    // first byte.
    if (length <= 125) {
        head[h++] = static_cast<uint8>(maskBit | length);
    } else if (length <= 65535) {
        head[h++] = static_cast<uint8>(maskBit | 126);
        head[h++] = static_cast<uint8>(length >> 8);
        head[h++] = static_cast<uint8>(length);
    } else {
        head[h++] = static_cast<uint8>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<uint8>(static_cast<uint64>(length) >> shift);
    }
    uint8 mask[4] = {0, 0, 0, 0};
    if (masked) {
        // A predictable mask would let a page steer the bytes a proxy sees: each frame gets a
        // fresh one from the secure source.
        if (!ZKRandom::SecureBytes(mask, sizeof mask)) return false;
        std::memcpy(head + h, mask, 4);
        h += 4;
    }
    cZKOStream* out = packet->GetOStream();
    out->Write(head, h);
    if (length > 0) {
        if (masked) {
            packet->GrowToHoldAdditional(length);
            // Tested after the growth because the loop below writes straight into the buffer, past
            // the checks of the stream.
            if (packet->GetFreeSize() < length) return false;
            uint8* to = packet->GetWritePointer();
            // The four mask bytes repeat over the payload, so byte 5 is combined with mask byte 1.
            // The result goes into the packet and the caller's data stays as it was.
            for (size_t i = 0; i < length; ++i) to[i] = static_cast<uint8>(data[i] ^ mask[i & 3]);
            packet->UpdateSize(length);
        } else {
            out->Write(data, length);
        }
    }
    packet->SetTags(firstTag, 0);
    return mpConnection->SendPacket(packet);
}

// Turns the three outcomes of a connection event into the owner's hooks. Success here means that
// the transport is connected; the upgrade is answered later.
uint32 cVQWebSocket::OnConnection(cZKEvent_OnConnection* event) {
    // A hook may drop the owner's last reference: the object lives until this call returns.
    tAutoRefCount<cIVQWebSocket> self(this);
    cIZKConnection* c = event->mpConnection.Get();
    const int id = static_cast<int>(event->GetConnectionId());
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        if (c != nullptr && c->IsVerbose()) ZKLog(5, kLogNETW, "cVQWebSocket::OnConnection( id = %d ) connected", id);
        ZK_ASSERT_MSG(mpConnection.Get() == c, "mpConnection == pEvent->mpConnection");
        if (mOnConnect) mOnConnect(*event);
    } else if (event->mResult == cZKEvent_OnConnection::kDisconnect) {
        if (c != nullptr && c->IsVerbose())
            ZKLog(5, kLogNETW, "cVQWebSocket::OnConnection( id = %d ) disconnected : %s", id, event->mText.GetString());
        // Runs before the hook, so the owner may call Open again from inside it. In the other
        // order this Close would tear down the new connection.
        Close();
        if (mOnDisconnect) mOnDisconnect(*event);
    } else {
        if (mOnError)
            mOnError(*event);
        else
            ZKLog(5, kLogNETW, "cVQWebSocket::OnConnection( id = %d ) unhandled rc=%lu", id,
                  static_cast<unsigned long>(event->mResult));
    }
    return 1;
}

// Checks that the server answered the key that was sent and only then lets frames through. A
// missing or different accept value ends the connection, and the protocol is not switched.
uint32 cVQWebSocket::OnPacketHandshake(cZKEvent_OnPacket* event) {
    tAutoRefCount<cIVQWebSocket> self(this);
    cIZKConnection* c = event->mpConnection.Get();
    const int id = static_cast<int>(event->GetConnectionId());
    if (c == nullptr) return 1;
    if (c->IsVerbose()) ZKDebugLog("cVQWebSocket::OnPacketHandshake conId %d", id);
    cZKHttpResponse* response = nullptr;
    cIZKPacketHeader* framing = event->mpPacket->GetHeader();
    if (framing != nullptr) framing->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&response));
    // The query gives out a reference; hold takes a second one and the first is released, so the
    // response lives until this method returns.
    tAutoRefCount<cZKHttpResponse> hold(response);
    if (response != nullptr) response->Release();
    const cAssetKey& acceptKey = kKey_SEC_WEBSOCKET_ACCEPT;
    if (response == nullptr || !response->mHeaders.IsSwitchPresent(acceptKey)) {
        ZKLog(5, kLogNETW, "cVQWebSocket::OnPacketHandshake( id = %d ) security key is missing", id);
        c->RequestDisconnect("cChirpadoo_App.OnPacketHTTPClient() all data received");
        return 1;
    }
    cZKString expected;
    // The expected value is computed from the key as it was sent, in base64. A server that did not
    // read this very request, such as a cache replaying an old answer, does not match it.
    if (!ZKNet::MakeWebSocketAccept(expected, mKeyBase64) || !(response->mHeaders.GetString(acceptKey) == expected)) {
        ZKLog(5, kLogNETW, "cVQWebSocket::OnPacketHandshake( id = %d ) security key does not match", id);
        c->RequestDisconnect("cChirpadoo_App.OnPacketHTTPClient() all data received");
        return 1;
    }
    // The whole frames that came in the same read as the answer travel as its body: they are
    // handled now, ahead of anything the connection frames after the switch (a partial frame
    // after them waits in the connection and is framed whole then).
    c->SetProtocol(10);
    const uint64 size = event->GetContentSize();
    const uint8* body = event->GetPayload();
    // Taken only if the payload at hand covers the whole announced size, so HandleFrames does not
    // read past it. The protocol is 10 by now, which CloseWith needs in order to send a close
    // frame if a hook closes the websocket from here.
    if (size != 0 && body != nullptr && event->GetPayloadSize() >= size) HandleFrames(c, body, size);
    return 1;
}

// Entry point for each packet of this connection that the handshake callback does not take. A
// packet without websocket framing is dropped without a word once the protocol is 10.
uint32 cVQWebSocket::OnPacket(cZKEvent_OnPacket* event) {
    ZK_PROFILE(cVQWebSocket_OnPacket);
    tAutoRefCount<cIVQWebSocket> self(this);
    cIZKConnection* c = event->mpConnection.Get();
    if (c == nullptr || event->mpPacket.Get() == nullptr) return 1;
    if (c->IsVerbose()) {
        ZKDebugLog("cVQWebSocket::OnPacket conId %d", static_cast<int>(event->GetConnectionId()));
        const uint8* p = event->GetPayload();
        // The payload has no terminating zero, so the precision of the format limits how much is
        // printed.
        ZKDebugLog("WS.Pkt: %.*s", p != nullptr ? static_cast<int>(event->GetPayloadSize()) : 0,
                   p != nullptr ? reinterpret_cast<const char*>(p) : "");
    }
    if (c->GetProtocol() != 10) {
        ZKLog(6, kLogNETW, "cVQWebSocket::OnPacket() error");
        // An upgrade the server refused: end the connection so that the owner hears of it.
        if (c->GetProtocol() == 9) c->RequestDisconnect("cVQWebSocket: upgrade refused");
        return 1;
    }
    if (FrameOf(event) == nullptr) return 1;
    if (event->GetPartCount() >= 2)
        ZK_ASSERT_MSG(false, "websocket packet too big. time to rewrite inbound websocket pkt handling you goof!");
    HandleFrame(event);
    return 1;
}

// Handles one whole frame. The order matters: protocol errors are found first, then the payload is
// unmasked, and only then are its text, close code or ping data read.
void cVQWebSocket::HandleFrame(cZKEvent_OnPacket* event) {
    cIZKConnection* c = event->mpConnection.Get();
    cZKPacketHeaderWebSocket* frame = FrameOf(event);
    uint8* payload = event->GetPayload();
    const uint64 length = payload != nullptr ? event->GetPayloadSize() : 0;
    // After a protocol error the connection stays up until the close frame has left. Frames that
    // still come in during that time are ignored.
    if (mFailed) return;
    if (const char* why = ProtocolError(*frame, length, c->GetRole() == cIZKConnection::kTypeIncoming)) {
        FailConnection(c, why);
        return;
    }
    if (c->GetRole() == cIZKConnection::kTypeIncoming && frame->IsMasked() && length > 0) {
        // The key word holds the first mask byte on top: 0x11223344 gives 11 22 33 44, and payload
        // byte 4 starts over with 11. Unmasking is done in place, so the hook reads plain bytes
        // from the same event and a second pass would scramble them again.
        uint8 key[4] = {static_cast<uint8>(frame->mMaskingKey >> 24), static_cast<uint8>(frame->mMaskingKey >> 16),
                        static_cast<uint8>(frame->mMaskingKey >> 8), static_cast<uint8>(frame->mMaskingKey)};
        for (uint64 i = 0; i < length; ++i) payload[i] ^= key[i & 3];
    }
    const uint32 opcode = frame->GetOpcode();
    switch (opcode) {
        case cZKPacketHeaderWebSocket::kText:
        case cZKPacketHeaderWebSocket::kBinary:
            if (!frame->IsFinal()) {
                // The first fragment of a message: held until its last continuation.
                mFragmentOpcode = static_cast<uint8>(opcode);
                mFragments.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
                return;
            }
            mFragmentOpcode = 0;
            mFragments.clear();
            // Only text has to be UTF-8; binary messages pass unchecked.
            if (opcode == cZKPacketHeaderWebSocket::kText && !ZKUtf8::IsValid(payload, static_cast<size_t>(length))) {
                FailConnection(c, "a text message that is not UTF-8", kCloseInvalidData);
                return;
            }
            if (mOnMessage) mOnMessage(*event);
            return;
        case cZKPacketHeaderWebSocket::kContinuation:
            if (mFragmentOpcode == 0) return;
            // Tested before the append, so a message that keeps growing is dropped without the
            // buffer passing the limit. The connection is then ended without a close frame.
            if (mFragments.size() + length > kMaxMessageSize) {
                ZKLog(3, kLogNETW, "cVQWebSocket::OnPacket( id = %d ) fragmented message larger than %u bytes",
                      static_cast<int>(c->GetId()), static_cast<unsigned>(kMaxMessageSize));
                mFragmentOpcode = 0;
                mFragments.clear();
                c->RequestDisconnect("cVQWebSocket: message too large");
                return;
            }
            if (length > 0) mFragments.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
            if (frame->IsFinal()) {
                // Text is checked over the assembled message and not per fragment, because a
                // character may be split: C3 at the end of one fragment and A9 at the start of the
                // next are one valid letter.
                if (mFragmentOpcode == cZKPacketHeaderWebSocket::kText &&
                    !ZKUtf8::IsValid(reinterpret_cast<const uint8*>(mFragments.data()), mFragments.size())) {
                    FailConnection(c, "a text message that is not UTF-8", kCloseInvalidData);
                    return;
                }
                DeliverAssembled(event);
            }
            return;
        case cZKPacketHeaderWebSocket::kClose: {
            if (length >= 2) {
                // The first two bytes are the code, high byte first: 03 E8 gives 3 * 256 + 232 =
                // 1000. An optional reason text follows them.
                mCloseCode = static_cast<uint16>((payload[0] << 8) | payload[1]);
                // The standard text is logged only if the peer gave no reason of its own.
                if (length == 2) {
                    if (const char* text = CloseText(mCloseCode)) ZKDebugLog("%s", text);
                }
                // A code no endpoint may send is never echoed back (RFC 6455 section 7.4).
                if (!IsSendableCloseCode(mCloseCode)) {
                    FailConnection(c, "a close code that is never sent");
                    return;
                }
                if (!ZKUtf8::IsValid(payload + 2, static_cast<size_t>(length - 2))) {
                    FailConnection(c, "a close reason that is not UTF-8", kCloseInvalidData);
                    return;
                }
            }
            // Answered with the same code, and the connection closes once the answer has left;
            // the disconnection then reaches the owner.
            const uint8 code[2] = {static_cast<uint8>(mCloseCode >> 8), static_cast<uint8>(mCloseCode)};
            // Set before sending, so that a Close by the owner does not send a second close frame.
            mCloseAnswered = true;
            // If the peer gave no code, mCloseCode is still 0 as SetConnection left it, and the
            // answer is empty too. If the answer cannot be queued, the write that would have ended
            // the connection never comes, so it is ended here.
            if (!SendFrame(code, mCloseCode != 0 ? 2 : 0, cZKPacketHeaderWebSocket::kClose, cIZKPacket::kWriteDisconnect))
                c->RequestDisconnect("cVQWebSocket: closed by peer");
            return;
        }
        case cZKPacketHeaderWebSocket::kPing:
            // A pong has to carry the data of its ping. ProtocolError has limited that to 125
            // bytes, the most a control frame may hold.
            SendFrame(payload, static_cast<size_t>(length), cZKPacketHeaderWebSocket::kPong, 0);
            return;
        // Pongs end up here and need no action; unknown opcodes were refused by ProtocolError
        // already.
        default:
            return;
    }
}

// Returns null for a frame that may be handled, or else a text for the log. It changes nothing and
// depends only on the frame and on whether a fragmented message is in progress.
const char* cVQWebSocket::ProtocolError(const cZKPacketHeaderWebSocket& frame, uint64 length, bool incoming) const {
    // A client masks every frame and a server none; no extension is agreed, so the reserved bits
    // stay clear.
    if (incoming && !frame.IsMasked()) return "an unmasked frame from a client";
    if (!incoming && frame.IsMasked()) return "a masked frame from a server";
    // The frame word has the first header byte in its upper half, so bits 4 to 6 of that byte
    // appear as 0x7000. A first byte of 0xC1 would give 0x4000 and is refused, while 0x81 gives 0.
    if ((frame.mFrameWord & 0x7000) != 0) return "reserved bits set";
    const uint32 opcode = frame.GetOpcode();
    switch (opcode) {
        case cZKPacketHeaderWebSocket::kContinuation:
            return mFragmentOpcode == 0 ? "a continuation without a message begun" : nullptr;
        case cZKPacketHeaderWebSocket::kText:
        case cZKPacketHeaderWebSocket::kBinary:
            return mFragmentOpcode != 0 ? "a new message before the last one ended" : nullptr;
        // The fragment state is not looked at: control frames may come between the fragments of a
        // message and leave its assembly alone.
        case cZKPacketHeaderWebSocket::kClose:
        case cZKPacketHeaderWebSocket::kPing:
        case cZKPacketHeaderWebSocket::kPong:
            if (!frame.IsFinal()) return "a fragmented control frame";
            if (length > 125) return "a control frame over 125 bytes";
            // A close body is either empty or starts with a two-byte code, so a single byte cannot
            // be read.
            if (opcode == cZKPacketHeaderWebSocket::kClose && length == 1) return "a close frame of one byte";
            return nullptr;
        default:
            return "an unknown opcode";
    }
}

// Ends the websocket after a fault of the peer: the half message is dropped, later frames are
// ignored through mFailed, and a close frame with the code goes out. The subscriptions stay, so
// the owner still hears of the disconnection through OnConnection.
void cVQWebSocket::FailConnection(cIZKConnection* connection, const char* why, uint16 code) {
    ZKLog(4, kLogNETW, "cVQWebSocket( id = %d ) protocol error: %s; closed with %u", static_cast<int>(connection->GetId()),
          why, static_cast<unsigned>(code));
    mFailed = true;
    mFragmentOpcode = 0;
    mFragments.clear();
    const uint8 closeCode[2] = {static_cast<uint8>(code >> 8), static_cast<uint8>(code & 0xFF)};
    // Close sends nothing more; the connection ends once the close frame has left.
    mCloseAnswered = true;
    if (!SendFrame(closeCode, 2, cZKPacketHeaderWebSocket::kClose, cIZKPacket::kWriteDisconnect))
        connection->RequestDisconnect("cVQWebSocket: protocol error");
}

// Gives the hook a message that came in fragments as if it had been one frame, with a header built
// here and the opcode of the first fragment.
void cVQWebSocket::DeliverAssembled(cZKEvent_OnPacket* original) {
    const uint8 opcode = mFragmentOpcode;
    std::string bytes;
    // The assembly state is emptied before the hook runs, so a hook that closes or reopens the
    // websocket finds no leftover message, and the next message can begin. Without a hook the
    // message is simply dropped.
    bytes.swap(mFragments);
    mFragmentOpcode = 0;
    if (!mOnMessage) return;
    // One unmasked frame with the whole message, so that the hook reads it like any other.
    std::string frame;
    // A header without a mask is at most 2 + 8 = 10 bytes, so the string is allocated once.
    frame.reserve(bytes.size() + 10);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64 n = bytes.size();
    if (n <= 125) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 65535) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n));
    } else {
        frame.push_back(static_cast<char>(127));
        // High byte first: 70000 is 0x11170, written after the 127 as 00 00 00 00 00 01 11 70.
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    frame += bytes;
    int32 result = 0;
    tAutoRefCount<cIZKPacket> packet =
        FramedPacket(reinterpret_cast<const uint8*>(frame.data()), frame.size(), original->mpConnection->GetRole(), &result);
    if (packet.Get() == nullptr || result != cIZKPacketHeader::kComplete) return;
    // The whole message carries the time of its last fragment, the moment at which it became
    // complete.
    packet->SetTimestamp(original->mpPacket->GetTimestamp());
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = packet.Get();
    event->mpConnection = original->mpConnection.Get();
    // Goes straight to the hook and not through HandleFrame, where ProtocolError would refuse this
    // unmasked frame on a connection that came from a client.
    mOnMessage(*event);
}
