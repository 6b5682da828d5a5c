#pragma once
// One network connection as the pools and the network manager see it: a socket with a role, a
// protocol and its framing class, a state, both ends' addresses, a write queue, the partial read
// packet and the queue of request ids awaiting answers. TCP and UDP implement it.
#include <functional>

#include "zkobject.h"
#include "zktypes.h"

class cIZKPacket;
class cISemaphore;
class cZKHostDef;
class cZKEvent_OnPacket;

// A socket descriptor; -1 when there is none.
typedef int32 tZKSocket;
constexpr tZKSocket kZKInvalidSocket = -1;

// The callback a request hands to the connection that carries it.
typedef std::function<int(cZKEvent_OnPacket*)> tZKPacketCallback;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIZKConnection : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKConnection;

    enum eRole : uint32 {
        kTypeIncoming = 0,  // accepted by a listener
        kTypeOutgoing = 1,  // opened by this program
        kTypeListener = 2,
    };

    enum eState : uint32 {
        kStateInvalid = 0,
        kStateInactive = 1,
        kStateActive = 2,
        kStateDisconnecting = 3,
        kStateClosing = 4,
    };

    // One bit word shared by all layers.
    enum eFlags : uint32 {
        kFlagsMulticast = 0x02,
        // A datagram socket bound to a port of the system's choice rather than the port it
        // sends to (a client of a server that answers whichever port asked).
        kFlagsEphemeralPort = 0x04,
        kFlagsTLS = 0x08,
        kFlagsAltTLS = 0x10,
        kFlagsSingleUse = 0x20,
        kFlagsKeepAlive = 0x40,
        kFlagsNoTimeout = 0x80,
        // A listener whose accepted connections stop reading after each request head that
        // announces a body, until the server let that request go on (HoldReading).
        kFlagsHoldBodies = 0x100,
        // A connection somebody waits on line by line (a chat): what it reads is delivered in a
        // frame woken for it rather than at the next tick.
        kFlagsInteractive = 0x200,
        // An outgoing connection whose owner reports failed connects itself (a peer that is often
        // absent, tried again and again): the network layer logs its failures and retries no line.
        kFlagsQuietRetries = 0x400,
    };

    virtual void SetVerbose(bool verbose) = 0;
    virtual bool IsVerbose() = 0;
    virtual uint32 GetId() = 0;
    virtual void SetFlags(uint32 flags) = 0;
    virtual void AddFlags(uint32 bits) = 0;
    virtual uint32 GetFlags() = 0;
    // True when any bit of the mask is set.
    virtual bool HasFlags(uint32 mask) = 0;
    // Kept for the request's owner; the connection never calls it.
    virtual void SetCallback(const tZKPacketCallback& callback) = 0;
    virtual tZKPacketCallback GetCallback() = 0;
    // 0 TCP, 1 UDP.
    virtual uint32 GetTransportType() = 0;
    // Also derives the framing class id.
    virtual void SetProtocol(uint32 protocol) = 0;
    virtual uint32 GetProtocol() = 0;
    // Taken after a packet written with the switch-protocol write flag.
    virtual void SetNextProtocol(uint32 protocol) = 0;
    virtual uint32 GetNextProtocol() = 0;
    virtual void SetRole(uint32 role) = 0;
    virtual uint32 GetRole() = 0;
    // Packets per second; 0 = no limit.
    virtual void SetPacketRate(int32 rate) = 0;
    virtual int32 GetPacketRate() = 0;
    virtual void SetState(uint32 state) = 0;
    virtual uint32 GetState() = 0;
    virtual uint32 GetFramingClassId() = 0;
    virtual void SetFramingClassId(uint32 classId) = 0;
    virtual void SetUserValue(int32 value) = 0;
    virtual int32 GetUserValue() = 0;
    virtual void SetLocalHost(const cZKHostDef& host) = 0;
    virtual cZKHostDef* GetLocalHost() = 0;
    virtual void SetRemoteHost(const cZKHostDef& host) = 0;
    virtual cZKHostDef* GetRemoteHost() = 0;
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    virtual bool Close() = 0;
    // Milliseconds: disconnect time plus linger.
    virtual uint64 GetCloseTime() = 0;
    virtual void RequestDisconnect(const char* reason) = 0;
    virtual int32 GetConnectAttempts() = 0;
    virtual bool Bind() = 0;
    virtual bool Accept(cIZKConnection** accepted) = 0;
    virtual bool SendPacket(cIZKPacket* packet) = 0;
    virtual bool GetPendingWritePacket(cIZKPacket** packet) = 0;
    virtual bool ClearPendingWritePacket() = 0;
    virtual bool TakeReadPacket(cIZKPacket** packet) = 0;
    virtual void SetReadPacket(cIZKPacket* packet) = 0;
    virtual tZKSocket GetSocket() = 0;
    virtual void SetSocket(tZKSocket socket) = 0;
    virtual int32 ReadRecord(cIZKPacket* packet) = 0;
    virtual int32 WriteRecord(cIZKPacket* packet) = 0;
    virtual void TransferRate(int32 sent, int32 received, float seconds) = 0;
    virtual void SetWriteSignal(cISemaphore* signal) = 0;
    virtual uint64 GetLastActivityTime() = 0;
    virtual uint64 GetBytesSent() = 0;
    virtual uint64 GetBytesReceived() = 0;
    // Oldest queued request id, 0 when none.
    virtual uint64 PeekRequestId() = 0;
    virtual uint64 PopRequestId() = 0;
    virtual void PushRequestId(uint64 id) = 0;
    // A kept-alive connection carries one request at a time: lent to a request when nothing is
    // queued, written or awaiting its answer on it, and free again once the answer is complete.
    // A request behind another would wait for a slow answer, or be lost when the server closes
    // after the first. False when it is busy, when the peer closed it (or sent anything) while
    // it was idle, or when its host's TLS trust changed since its handshake.
    virtual bool TryLend() { return true; }

    // Write scheduling of the write pool (framework milliseconds): 0 when a packet can be taken
    // now, kNoWriteDue when nothing waits, otherwise when the next queued packet becomes due.
    static constexpr uint64 kNoWriteDue = ~0ull;
    virtual uint64 GetWriteDueTime() { return 0; }
    // Signalled when the framing class changes, so that the read pool frames bytes it already
    // holds with the new framing at once instead of waiting for the next read.
    virtual void SetReadSignal(cISemaphore* signal) { (void)signal; }
    // Datagram connections: the sender (network order) of the datagram read last, which the read
    // pool hands on with its packet. False where the peer is always the remote host.
    virtual bool GetLastSender(uint32& address, uint16& port) {
        (void)address;
        (void)port;
        return false;
    }
    // Reading paused (true) or going on (false); the read pool leaves a paused connection's
    // socket alone. Connections that cannot pause ignore it.
    virtual void HoldReading(bool hold) { (void)hold; }
    virtual bool IsReadingHeld() { return false; }
    // The body limit of the request whose head the server just let go on (set before
    // HoldReading(false)): the read pool hands it to that request's framing, which then refuses
    // a chunked body as soon as it passes it. kNoBodyLimit: none is waiting.
    static constexpr uint64 kNoBodyLimit = ~0ull;
    virtual void SetBodyLimit(uint64 bytes) { (void)bytes; }
    virtual uint64 TakeBodyLimit() { return kNoBodyLimit; }
    // True once the TLS client refused the server's certificate (its pin or its chain): the
    // failure of a request on it is the certificate's, not a host that did not answer.
    virtual bool CertificateRefused() { return false; }
    // The read pool's count of the messages it posted from this connection that are not handled
    // yet (one up when posted, one down when the event is let go).
    virtual void CountQueuedEvent(bool added) { (void)added; }
    // True while the work the peer's messages queued (events not handled, answers not written)
    // is all the connection may hold: its reading waits, and bytes it read already are not
    // framed further, until that work is done. Connections that cannot pause never fill.
    virtual bool IsQueueFull() { return false; }
    // The peer ended its sending side (a zero-byte read). What it asked before is still answered:
    // true while a message it sent is not handled yet or an answer not written whole. Once that
    // turns false the connection's read signal is given, so the read thread ends it at once.
    virtual void NotePeerClosed() {}
    // Noted so, or its end already waits in the socket with no byte before it.
    virtual bool IsPeerClosed() { return false; }
    virtual bool OwesAnswers() { return false; }
    // Close without the linger: done (true) only when nothing is left to send and no write is under
    // way; the descriptor goes while no other thread can write to it.
    virtual bool CloseAtOnce() { return Close(); }
};
