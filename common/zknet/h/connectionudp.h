#pragma once
// The UDP connection (class 338): an IPv4 datagram socket bound to the local interface that
// routes to the remote host, on the remote host's port. Every queued packet goes out as one
// datagram to the remote host; every read takes one datagram, whoever sent it (the sender is
// kept for the packet event). A remote named as a multicast group (kFlagsMulticast) gets the
// interface as its outgoing multicast interface; a unicast remote is connect()ed, so the kernel
// drops datagrams of other senders.
//
// The socket is non-blocking and close-on-exec. A read of nothing, of an empty datagram or of a
// datagram longer than the packet's free space answers -4 ("nothing now"): one stray packet
// never closes the socket.
#include <atomic>
#include <deque>
#include <mutex>

#include "zkconnection.h"
#include "zkcriticalsection.h"
#include "zkhostdef.h"
#include "zkpacket.h"
#include "zkpackettracker.h"

class cZKConnectionUDP : public tAtomicUnknown<cIZKConnection> {
public:
    static constexpr uint32 kClassId = 338;
    static constexpr int32 kConnectAttempts = 10;
    static constexpr uint64 kLingerMs = 5000;
    // Free space a read reserves in the packet: the largest datagram taken.
    static constexpr uint64 kReadReserve = 16384;

    explicit cZKConnectionUDP(uint32 id);
    ~cZKConnectionUDP() override;
    cZKConnectionUDP(const cZKConnectionUDP&) = delete;
    cZKConnectionUDP& operator=(const cZKConnectionUDP&) = delete;

    void SetVerbose(bool verbose) override { mVerbose = verbose; }
    bool IsVerbose() override { return mVerbose.load(); }
    uint32 GetId() override { return mId; }
    // Only kFlagsMulticast and kFlagsEphemeralPort have a meaning here; other bits assert and are
    // ignored.
    void SetFlags(uint32 flags) override;
    void AddFlags(uint32 bits) override { mFlags.fetch_or(bits); }
    uint32 GetFlags() override { return mFlags.load(); }
    // Bit 0 only, which nothing sets: single-use, keep-alive and no-time-out never hold, so the
    // read pool never closes the socket after a message and the network manager never reuses it.
    bool HasFlags(uint32 mask) override { return mask != 0 && (mFlags.load() & 0x01) != 0; }
    void SetCallback(const tZKPacketCallback& callback) override;
    tZKPacketCallback GetCallback() override;
    uint32 GetTransportType() override { return 1; }
    void SetProtocol(uint32 protocol) override;
    uint32 GetProtocol() override { return mProtocol.load(); }
    void SetNextProtocol(uint32 protocol) override { mNextProtocol = protocol; }
    uint32 GetNextProtocol() override { return mNextProtocol.load(); }
    void SetRole(uint32 role) override { mRole = role; }
    uint32 GetRole() override { return mRole; }
    // Stored only: datagrams are not rate limited.
    void SetPacketRate(int32 rate) override { mPacketRate = rate; }
    int32 GetPacketRate() override { return mPacketRate.load(); }
    void SetState(uint32 state) override;
    uint32 GetState() override { return mState.load(); }
    uint32 GetFramingClassId() override { return mFramingClassId.load(); }
    void SetFramingClassId(uint32 classId) override { mFramingClassId = classId; }
    void SetUserValue(int32 value) override { mUserValue = value; }
    int32 GetUserValue() override { return mUserValue.load(); }
    void SetLocalHost(const cZKHostDef& host) override {
        mLocalHost = host;
        if (mLocalHost.IsResolved()) mLocalHost.GetIP();
    }
    cZKHostDef* GetLocalHost() override { return &mLocalHost; }
    void SetRemoteHost(const cZKHostDef& host) override {
        mRemoteHost = host;
        if (mRemoteHost.IsResolved()) mRemoteHost.GetIP();
    }
    cZKHostDef* GetRemoteHost() override { return &mRemoteHost; }
    bool Connect() override;
    void Disconnect() override;
    bool Close() override;
    uint64 GetCloseTime() override { return mCloseTime.load(); }
    void RequestDisconnect(const char* reason) override;
    int32 GetConnectAttempts() override { return mConnectAttempts.load(); }
    bool Bind() override;
    bool Accept(cIZKConnection** accepted) override;
    bool SendPacket(cIZKPacket* packet) override;
    bool GetPendingWritePacket(cIZKPacket** packet) override;
    bool ClearPendingWritePacket() override;
    bool TakeReadPacket(cIZKPacket** packet) override;
    void SetReadPacket(cIZKPacket* packet) override { mReadPacket = packet; }
    tZKSocket GetSocket() override { return mSocket.load(); }
    void SetSocket(tZKSocket socket) override;
    int32 ReadRecord(cIZKPacket* packet) override;
    int32 WriteRecord(cIZKPacket* packet) override;
    // Direction 0 (sent) adds the bytes and recomputes the rates; every call logs them.
    void TransferRate(int32 direction, int32 bytes, float seconds) override;
    void SetWriteSignal(cISemaphore* signal) override { mpWriteSignal = signal; }
    // Woken by Disconnect: shutting a datagram socket down makes no poll event.
    void SetReadSignal(cISemaphore* signal) override { mpReadSignal = signal; }
    uint64 GetLastActivityTime() override { return mLastActivity.load(); }
    uint64 GetBytesSent() override { return mBytesSent.load(); }
    uint64 GetBytesReceived() override { return 0; }
    uint64 PeekRequestId() override { return 0; }
    uint64 PopRequestId() override { return 0; }
    void PushRequestId(uint64) override {}
    // Due at once while a packet waits; otherwise never, so the write pool does not poll an
    // always-writable datagram socket.
    uint64 GetWriteDueTime() override;
    bool GetLastSender(uint32& address, uint16& port) override;

    int32 GetLastBitsPerSecond() const { return mLastBitsPerSecond; }
    uint32 GetAverageBitsPerSecond() const { return mAverageBitsPerSecond; }
    int32 GetSmoothedBitsPerSecond() const { return mSmoothedBitsPerSecond; }

private:
    void TouchActivity();

    std::atomic<bool> mVerbose{false};
    uint32 mId;
    std::atomic<int32> mConnectAttempts{kConnectAttempts};
    uint64 mLinger = kLingerMs;
    std::atomic<uint64> mCloseTime{0};
    std::atomic<uint32> mFlags{0};
    std::atomic<tZKSocket> mSocket{kZKInvalidSocket};
    std::atomic<uint32> mState{kStateInvalid};
    std::atomic<cISemaphore*> mpWriteSignal{nullptr};
    std::atomic<cISemaphore*> mpReadSignal{nullptr};
    std::atomic<uint32> mFramingClassId{0};
    bool mMulticast = false;
    bool mEphemeralPort = false;
    std::atomic<int32> mUserValue{0};
    std::atomic<uint32> mProtocol{0};
    std::atomic<uint32> mNextProtocol{0};
    uint32 mRole = kTypeOutgoing;
    std::atomic<int32> mPacketRate{0};
    tAutoRefCount<cIZKPacketTracker> mpTracker;
    cZKHostDef mLocalHost;
    cZKHostDef mRemoteHost;
    cZKCriticalSection mWriteLock;
    std::deque<tAutoRefCount<cIZKPacket>> mWriteQueue;
    tAutoRefCount<cIZKPacket> mPendingWrite;
    tAutoRefCount<cIZKPacket> mReadPacket;
    std::atomic<uint64> mDisconnectTime{0};
    std::atomic<uint64> mConnectTime{0};
    std::atomic<uint64> mLastActivity{0};
    std::atomic<uint64> mBytesSent{0};
    int32 mLastBitsPerSecond = 0;
    uint32 mAverageBitsPerSecond = 0;
    int32 mSmoothedBitsPerSecond = 0;
    std::mutex mCallbackLock;
    tZKPacketCallback mCallback;
    // Sender of the last datagram read (read thread; the pool posts its packet right after).
    std::atomic<uint32> mSenderAddress{0};
    std::atomic<uint16> mSenderPort{0};
};
