#pragma once
// One websocket endpoint (RFC 6455) on a connection of the network manager. An outgoing client
// opens a ws:// or wss:// URL: it sends the upgrade request, checks the server's accept value
// and switches the connection to websocket framing. The websocket server hands it connections it
// already upgraded. The owner hears of everything through four hooks, all called on the main
// thread from the event handler's dispatch.
#include <functional>
#include <string>

#include "tcallback.h"
#include "zkconnection.h"
#include "zkiconfig.h"
#include "zkobject.h"
#include "zkstring.h"

namespace Json {
class Value;
}
class cIZKNetMan;
class cZKPacketHeaderWebSocket;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIVQWebSocket : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIVQWebSocket;

    typedef std::function<void(const cZKEvent_OnConnection&)> tConnectionHook;
    typedef std::function<void(const cZKEvent_OnPacket&)> tMessageHook;

    // True when the upgrade request went out on a connection.
    virtual bool Open(const cZKString& url, tAutoRefCount<cIConfig> headers, bool verbose) = 0;
    // For the next Open: the network layer logs no line when connecting fails or is retried (the
    // owner reports an absent peer itself).
    virtual void SetQuietRetries(bool quiet) = 0;
    // Unsubscribes and ends the connection, calling no hook: an open websocket sends a close
    // frame (1000) and disconnects after the peer's answer or a short time-out.
    virtual void Close() = 0;
    virtual void SetConnection(cIZKConnection* connection) = 0;
    // One frame with the whole message; true when the connection took it.
    virtual bool Send(const cZKString& data, uint8 opcode) = 0;
    virtual bool SendText(const cZKString& text) = 0;
    virtual bool SendJson(const Json::Value& value) = 0;
    virtual tConnectionHook& OnConnect() = 0;
    virtual tConnectionHook& OnDisconnect() = 0;
    virtual tConnectionHook& OnError() = 0;
    virtual tMessageHook& OnMessage() = 0;
    // The status code of the peer's close frame; 0 when none came.
    virtual uint16 GetCloseCode() = 0;
    // Close with another status code than 1000 in the close frame: some peers treat a normal
    // closure as the end of a session that the owner means to take up again.
    virtual void CloseWith(uint16 code) = 0;
};

class cVQWebSocket : public tAtomicKnown<cIVQWebSocket> {
public:
    static constexpr uint32 kClassId = 403;
    // The largest message reassembled from fragments.
    static constexpr uint64 kMaxMessageSize = 16ull * 1024 * 1024;

    cVQWebSocket();
    ~cVQWebSocket() override;
    cVQWebSocket(const cVQWebSocket&) = delete;
    cVQWebSocket& operator=(const cVQWebSocket&) = delete;

    bool Open(const cZKString& url, tAutoRefCount<cIConfig> headers, bool verbose) override;
    void SetQuietRetries(bool quiet) override { mQuietRetries = quiet; }
    void Close() override;
    void SetConnection(cIZKConnection* connection) override;
    bool Send(const cZKString& data, uint8 opcode) override;
    bool SendText(const cZKString& text) override { return Send(text, 1); }
    bool SendJson(const Json::Value& value) override;
    tConnectionHook& OnConnect() override { return mOnConnect; }
    tConnectionHook& OnDisconnect() override { return mOnDisconnect; }
    tConnectionHook& OnError() override { return mOnError; }
    tMessageHook& OnMessage() override { return mOnMessage; }
    uint16 GetCloseCode() override { return mCloseCode; }
    void CloseWith(uint16 code) override;
    static constexpr uint16 kCloseNormal = 1000;

    // Event handlers; each consumes the event (returns 1).
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacketHandshake(cZKEvent_OnPacket* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);

    const cZKString& GetKeyBase64() const { return mKeyBase64; }
    uint32 GetConnectionId() const { return mConnectionId; }
    cIZKConnection* GetConnection() const { return mpConnection.Get(); }

private:
    bool SendFrame(const uint8* data, size_t length, uint8 opcode, uint32 firstTag);
    // Delivers a message assembled from fragments as one unfragmented frame.
    void DeliverAssembled(cZKEvent_OnPacket* original);
    void HandleFrame(cZKEvent_OnPacket* event);
    // What breaks the protocol in the frame (a text for the log), or null when nothing does.
    const char* ProtocolError(const cZKPacketHeaderWebSocket& frame, uint64 length, bool incoming) const;
    // Close codes the socket fails a connection with.
    static constexpr uint16 kCloseProtocolError = 1002;
    static constexpr uint16 kCloseInvalidData = 1007;  // a text message that is not UTF-8
    // Ends the connection after a close frame with `code`.
    void FailConnection(cIZKConnection* connection, const char* why, uint16 code = kCloseProtocolError);
    // Handles the whole frames in the bytes; anything else ends the connection.
    void HandleFrames(cIZKConnection* connection, const uint8* bytes, uint64 size);

    tAutoRefCount<CallbackBase> mpConnectionCallback;
    tAutoRefCount<CallbackBase> mpHandshakeCallback;
    tAutoRefCount<CallbackBase> mpPacketCallback;
    uint32 mConnectionId;
    tAutoRefCount<cIZKConnection> mpConnection;
    cZKString mKey;
    cZKString mKeyBase64;
    tAutoRefCount<cIZKNetMan> mpNetMan;
    tConnectionHook mOnConnect;
    tConnectionHook mOnDisconnect;
    tConnectionHook mOnError;
    tMessageHook mOnMessage;
    uint16 mCloseCode;
    // A fragmented message in progress: its opcode (0 when none) and the bytes so far.
    uint8 mFragmentOpcode;
    std::string mFragments;
    // The peer's close frame was answered: Close sends none of its own.
    bool mCloseAnswered;
    // The connection was failed: what still comes from the peer is not read.
    bool mFailed = false;
    // Set by SetQuietRetries: the next Open's connection logs no failed connects.
    bool mQuietRetries = false;
};
