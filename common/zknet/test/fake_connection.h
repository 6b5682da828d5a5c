/*
 * Setters write to plain public members and the matching getters read them back, so a test can
 * prepare a connection, run code against it and then look at what was left there. Calls that would
 * need a socket do nothing or report failure, and out-pointers are set to null so a caller never
 * reads a stale one. Counters, times and request ids are fixed at 0. Nothing here locks, so a test
 * that shares one object between threads must do its own ordering.
 */
#pragma once
// A connection without a socket: it keeps what the framings and events read from or set on a
// connection (id, role, protocol, flags, framing class, remote host), so that framing can be
// driven as the connection pool drives it.
#include "zkconnection.h"
#include "zkhostdef.h"
#include "zkobject.h"

namespace nettest {

class cFakeConnection : public tAtomicUnknown<cIZKConnection> {
public:
    cFakeConnection(uint32 id = 1, uint32 role = kTypeOutgoing, uint32 protocol = 1)
        : mId(id), mRole(role), mProtocol(protocol) {}

    void SetVerbose(bool) override {}
    bool IsVerbose() override { return false; }
    uint32 GetId() override { return mId; }
    void SetFlags(uint32 flags) override { mFlags = flags; }
    // Only adds bits; to clear one, SetFlags must be given the whole new value.
    void AddFlags(uint32 bits) override { mFlags |= bits; }
    uint32 GetFlags() override { return mFlags; }
    // True when at least one bit of the mask is set: flags 4 with mask 6 gives true. A mask of 0
    // is always false.
    bool HasFlags(uint32 mask) override { return (mFlags & mask) != 0; }
    void SetCallback(const tZKPacketCallback& callback) override { mCallback = callback; }
    tZKPacketCallback GetCallback() override { return mCallback; }
    uint32 GetTransportType() override { return mTransport; }
    void SetProtocol(uint32 protocol) override { mProtocol = protocol; }
    uint32 GetProtocol() override { return mProtocol; }
    // Kept apart from mProtocol, which does not follow until SetProtocol is called.
    void SetNextProtocol(uint32 protocol) override { mNextProtocol = protocol; }
    uint32 GetNextProtocol() override { return mNextProtocol; }
    void SetRole(uint32 role) override { mRole = role; }
    uint32 GetRole() override { return mRole; }
    void SetPacketRate(int32) override {}
    int32 GetPacketRate() override { return 0; }
    void SetState(uint32 state) override { mState = state; }
    uint32 GetState() override { return mState; }
    uint32 GetFramingClassId() override { return mFramingClassId; }
    void SetFramingClassId(uint32 classId) override { mFramingClassId = classId; }
    void SetUserValue(int32) override {}
    int32 GetUserValue() override { return 0; }
    void SetLocalHost(const cZKHostDef& host) override { mLocal = host; }
    // Points at the member itself, so a write through it changes this object, and the pointer is
    // good only as long as the object lives.
    cZKHostDef* GetLocalHost() override { return &mLocal; }
    void SetRemoteHost(const cZKHostDef& host) override { mRemote = host; }
    cZKHostDef* GetRemoteHost() override { return &mRemote; }
    bool Connect() override { return false; }
    void Disconnect() override {}
    // Reports success but leaves mState alone; only SetState changes it.
    bool Close() override { return true; }
    uint64 GetCloseTime() override { return 0; }
    // The request and its reason are dropped, so a test cannot tell from this object that a
    // disconnect was asked for.
    void RequestDisconnect(const char*) override {}
    int32 GetConnectAttempts() override { return 0; }
    bool Bind() override { return false; }
    bool Accept(cIZKConnection** accepted) override {
        if (accepted != nullptr) *accepted = nullptr;
        return false;
    }
    bool SendPacket(cIZKPacket*) override { return false; }
    bool GetPendingWritePacket(cIZKPacket** packet) override {
        if (packet != nullptr) *packet = nullptr;
        return false;
    }
    bool ClearPendingWritePacket() override { return false; }
    bool TakeReadPacket(cIZKPacket** packet) override {
        if (packet != nullptr) *packet = nullptr;
        return false;
    }
    void SetReadPacket(cIZKPacket*) override {}
    tZKSocket GetSocket() override { return kZKInvalidSocket; }
    void SetSocket(tZKSocket) override {}
    int32 ReadRecord(cIZKPacket*) override { return -1; }
    int32 WriteRecord(cIZKPacket*) override { return -1; }
    void TransferRate(int32, int32, float) override {}
    void SetWriteSignal(cISemaphore*) override {}
    uint64 GetLastActivityTime() override { return 0; }
    uint64 GetBytesSent() override { return 0; }
    uint64 GetBytesReceived() override { return 0; }
    uint64 PeekRequestId() override { return 0; }
    uint64 PopRequestId() override { return 0; }
    // Pushed ids are not kept: PeekRequestId and PopRequestId still give 0 afterwards.
    void PushRequestId(uint64) override {}

    uint32 mId;
    uint32 mRole;
    uint32 mProtocol;
    uint32 mNextProtocol = 0;
    // No method sets this, so a test that needs another transport type writes the member directly.
    uint32 mTransport = 0;
    uint32 mFlags = 0;
    uint32 mState = kStateActive;
    uint32 mFramingClassId = 0;
    cZKHostDef mLocal;
    cZKHostDef mRemote;
    // Stored and handed back, but never called from here.
    tZKPacketCallback mCallback;
};

}  // namespace nettest
