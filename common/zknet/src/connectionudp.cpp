/*
 * Carries packets as datagrams over one UDP socket. Connect finds the local address for the route,
 * binds and makes the state Active; Disconnect moves it on to Disconnecting, and Close gives the
 * socket back once a linger time has passed. Outgoing packets wait in a locked queue, come out one
 * at a time through GetPendingWritePacket, go out through WriteRecord and are let go by
 * ClearPendingWritePacket. Incoming datagrams land in the caller's packet through ReadRecord,
 * which also notes the sender. State, socket and times are atomics, so that a handover such as
 * taking the socket to close it happens once.
 */
#include "connectionudp.h"

#include <algorithm>

#include "connectiontcp.h"
#include "zkconnectionpool.h"
#include "zkassert.h"
#include "zkeventdelivery.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkplatform_socket.h"

namespace {

// Several protocols can share one framing class, as 1 and 2 do. A protocol that is not listed gets
// 0, so a new datagram protocol needs its case here before SetProtocol can give it a class.
uint32 DatagramFramingClassOf(uint32 protocol) {
    switch (protocol) {
        case 1:
        case 2:
            return 230;
        case 3:
            return 311;
        case 6:
            return 315;
        case 7:
            return 319;
        case 11:
            return 440;  // raw: one datagram, one packet (the voice socket)
        default:
            return 0;
    }
}

// Swaps the two bytes, so the same call converts in either direction. Port 8080 is 0x1F90: the
// shifts give 0x1F and 0x9000, together 0x901F.
uint16 NetPort(uint16 hostOrder) { return static_cast<uint16>((hostOrder >> 8) | (hostOrder << 8)); }

bool IsMulticastAddress(uint32 networkOrder) { return (networkOrder & 0xF0u) == 0xE0u; }

}  // namespace

cZKConnectionUDP::cZKConnectionUDP(uint32 id) : mId(id) {
    mpTracker = new ZK_NEW(kMemNetwork, "cZKPacketTracker") cZKPacketTracker();
}

cZKConnectionUDP::~cZKConnectionUDP() {
    // Close should have run; a connection dropped without it still gives its socket back.
    const tZKSocket s = mSocket.exchange(kZKInvalidSocket);
    if (s != kZKInvalidSocket) ZKPlatform::SocketClose(s);
}

void cZKConnectionUDP::TouchActivity() { mLastActivity = ZKNetNowMs(); }

// Flags can only be switched on here, not off. The two known bits are applied first; a bit besides
// them trips the assert and is otherwise ignored.
void cZKConnectionUDP::SetFlags(uint32 flags) {
    if (flags & kFlagsMulticast) {
        mMulticast = true;
        AddFlags(kFlagsMulticast);
    }
    if (flags & kFlagsEphemeralPort) {
        mEphemeralPort = true;
        AddFlags(kFlagsEphemeralPort);
    }
    if ((flags & ~static_cast<uint32>(kFlagsMulticast | kFlagsEphemeralPort)) != 0) ZK_ASSERT_MSG(false, "false");
}

void cZKConnectionUDP::SetCallback(const tZKPacketCallback& callback) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mCallback = callback;
}

// Returns a copy made under the lock, so the caller can run the callback without holding the lock
// while another thread replaces it.
tZKPacketCallback cZKConnectionUDP::GetCallback() {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    return mCallback;
}

// The framing class follows from the protocol, so the two are set together and cannot drift apart.
void cZKConnectionUDP::SetProtocol(uint32 protocol) {
    mProtocol = protocol;
    mFramingClassId = DatagramFramingClassOf(protocol);
}

// The connect time is stamped before the state shows Active, so a reader that sees Active finds it
// set. TransferRate measures its average from that time.
void cZKConnectionUDP::SetState(uint32 state) {
    if (state == kStateActive) mConnectTime = ZKNetNowMs();
    mState = state;
}

void cZKConnectionUDP::SetSocket(tZKSocket socket) {
    mSocket = socket;
    TouchActivity();
}

// Each call that gets a socket spends one attempt; an unresolved remote host sets the attempts to
// 0, since another try could not succeed either. True comes back only when the state was made
// Active; a failure after the socket exists closes it and leaves the state Inactive.
bool cZKConnectionUDP::Connect() {
    uint32 remote = mRemoteHost.GetIPAddress();
    if (remote == cZKHostDef::kUnresolved) {
        ZKDebugLog("network: oops! forgot to set the remote host before calling connect");
        Disconnect();
        mConnectAttempts = 0;
        return false;
    }
    if (mState.load() == kStateActive && mSocket.load() != kZKInvalidSocket) {
        ZKDebugLog("network: Connect() called on an already connected socket");
        Disconnect();
    }
    if (mState.load() != kStateActive && mSocket.load() == kZKInvalidSocket) mSocket = ZKPlatform::SocketCreateUdp(true);
    const tZKSocket s = mSocket.load();
    if (s == kZKInvalidSocket) {
        ZKLog(3, kLogNETW, "cZKConnectionUDP::Connect() error at socket(): %d ", ZKPlatform::LastSocketError());
        return false;
    }
    // Counted only after a socket exists, so a failure to create one does not use up an attempt.
    mConnectAttempts.fetch_sub(1);
    bool result = false;
    uint32 local = 0, index = 0;
    if (!ZKNet::GetBestInterfaceAddress(remote, local, index)) {
        ZKDebugLog("unable to get route to host ip");
    } else {
        // The socket is bound to the same port number that it sends to, unless the system is
        // to choose one.
        const uint16 localPort = mEphemeralPort ? 0 : NetPort(mRemoteHost.GetPort());
        SetLocalHost(cZKHostDef(local, localPort));
        // A failure here is only logged and the connection goes on, unlike a failure at the three
        // steps below, each of which ends the attempt.
        if (mMulticast && !ZKPlatform::SocketSetMulticastInterface(s, local))
            ZKLog(3, kLogNETW, "cZKConnectionUDP::Connect() error at IP_MULTICAST_IF: %d ", ZKPlatform::LastSocketError());
        // Address reuse has to be set before the bind to have an effect on it. The chain stops at
        // the first step that fails, so the state becomes Active only after all of them.
        if (!ZKPlatform::SocketSetReuseAddress(s)) {
            ZKLog(3, kLogNETW, "cZKConnectionUDP::Connect() error at SO_REUSEADDR: %d ", ZKPlatform::LastSocketError());
        } else if (!ZKPlatform::SocketBind(s, local, localPort)) {
            ZKLog(3, kLogNETW, "cZKConnectionUDP::Connect() error at bind(): %d ", ZKPlatform::LastSocketError());
        } else if (!mMulticast && !IsMulticastAddress(remote) &&
                   ZKPlatform::SocketConnect(s, remote, NetPort(mRemoteHost.GetPort())) != 1) {
            // A unicast peer: only its datagrams are taken.
            ZKLog(3, kLogNETW, "cZKConnectionUDP::Connect() error at connect(): %d ", ZKPlatform::LastSocketError());
        } else {
            SetState(kStateActive);
            TouchActivity();
            result = true;
        }
    }
    if (mState.load() != kStateActive) {
        Disconnect();
        // A socket that never became Active needs no linger.
        const tZKSocket left = mSocket.exchange(kZKInvalidSocket);
        if (left != kZKInvalidSocket) ZKPlatform::SocketClose(left);
        mState = kStateInactive;
    }
    return result;
}

// Only the caller that turns Active into Disconnecting goes past the exchange, so the shutdown,
// the two times and the signal happen once however many threads call this. In another state it
// does nothing. The socket is shut down but stays open: Close releases it later.
void cZKConnectionUDP::Disconnect() {
    uint32 expected = kStateActive;
    if (!mState.compare_exchange_strong(expected, kStateDisconnecting)) return;
    if (mSocket.load() != kZKInvalidSocket) ZKPlatform::SocketShutdown(mSocket.load());
    // Never 0: 0 means "never disconnected" to Close.
    const uint64 now = std::max<uint64>(ZKNetNowMs(), 1);
    mDisconnectTime = now;
    mCloseTime = now + mLinger;
    // Wakes whoever waits on the read signal, so that the new state is noticed without waiting for
    // a datagram.
    if (cISemaphore* signal = mpReadSignal.load()) signal->Signal();
}

// False means "not yet, ask again": the linger after a disconnection still runs. With a disconnect
// time of 5000 the answer stays false until the clock is past 5000 + kLingerMs. A connection that
// was never disconnected closes at once, and one without a socket still answers true.
bool cZKConnectionUDP::Close() {
    const uint64 disconnected = mDisconnectTime.load();
    if (disconnected != 0 && ZKNetNowMs() <= disconnected + kLingerMs) return false;
    // The exchange gives the socket to one caller only, so two calls at the same time cannot close
    // the same handle twice.
    const tZKSocket s = mSocket.exchange(kZKInvalidSocket);
    if (s != kZKInvalidSocket) {
        SetState(kStateInactive);
        ZKPlatform::SocketClose(s);
    }
    return true;
}

void cZKConnectionUDP::RequestDisconnect(const char* reason) {
    if (reason != nullptr) ZKLog(6, kLogNETW, "cZKConnectionUDP::RequestDisconnect( %s ) ", reason);
    Disconnect();
}

bool cZKConnectionUDP::Bind() {
    ZKLog(3, kLogNETW, "cZKConnectionUDP::Bind() not impl");
    return false;
}

bool cZKConnectionUDP::Accept(cIZKConnection** accepted) {
    // A datagram socket has nothing to accept.
    if (accepted != nullptr) *accepted = nullptr;
    ZKLog(3, kLogNETW, "cZKConnectionUDP::Accept() %d", 10045);
    return false;
}

// Only queues the packet: true means accepted, not sent. The wake comes after the lock is
// released, so the woken thread does not run straight into it.
bool cZKConnectionUDP::SendPacket(cIZKPacket* packet) {
    if (packet == nullptr) return false;
    ZKRunBeforeSend();
    {
        cZKScopedLock lock(mWriteLock);
        mWriteQueue.emplace_back(packet);
    }
    if (cISemaphore* signal = mpWriteSignal.load()) ZKPoolWake(signal, this);
    return true;
}

// The front packet moves from the queue to mPendingWrite and stays there until
// ClearPendingWritePacket, so calling again gives the same packet and a partly handled write can
// be resumed. The lock guards the queue but not mPendingWrite, which is therefore for one writing
// thread.
bool cZKConnectionUDP::GetPendingWritePacket(cIZKPacket** packet) {
    *packet = nullptr;
    if (mPendingWrite.Get() == nullptr) {
        cZKScopedLock lock(mWriteLock);
        if (!mWriteQueue.empty()) {
            mPendingWrite = mWriteQueue.front().Get();
            mWriteQueue.pop_front();
        }
    }
    if (mPendingWrite.Get() == nullptr) return false;
    return mPendingWrite->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(packet));
}

// There is no pacing: a waiting packet is due at once (0), and kNoWriteDue says that neither the
// pending slot nor the queue holds one.
uint64 cZKConnectionUDP::GetWriteDueTime() {
    if (mPendingWrite.Get() != nullptr) return 0;
    cZKScopedLock lock(mWriteLock);
    return mWriteQueue.empty() ? kNoWriteDue : 0;
}

bool cZKConnectionUDP::ClearPendingWritePacket() {
    if (mPendingWrite.Get() == nullptr) return false;
    mPendingWrite.Release();
    return true;
}

// Hands the stored packet out once; the slot is emptied even if the interface query fails, and the
// next call gives false.
bool cZKConnectionUDP::TakeReadPacket(cIZKPacket** packet) {
    *packet = nullptr;
    if (mReadPacket.Get() == nullptr) return false;
    const bool ok = mReadPacket->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(packet));
    mReadPacket.Release();
    return ok;
}

// An address of 0 means that no datagram has been read yet, and the result is then false.
bool cZKConnectionUDP::GetLastSender(uint32& address, uint16& port) {
    address = mSenderAddress.load();
    port = mSenderPort.load();
    return address != 0;
}

// Reads one datagram to the end of the packet. A positive result is its size in bytes, -4 means
// nothing was taken but the socket is still good, and -2 means that the read failed for good or
// the packet has no room.
int32 cZKConnectionUDP::ReadRecord(cIZKPacket* packet) {
    ZK_ASSERT_MSG(packet != nullptr, "pPacket != nullptr");
    if (packet == nullptr) return -2;
    TouchActivity();
    // Room is made before the read, because a datagram has to be taken whole: what does not fit
    // cannot be fetched by a second read.
    if (packet->GetFreeSize() < kReadReserve) packet->GrowToHoldAdditional(kReadReserve);
    const uint64 room = packet->GetFreeSize();
    if (room == 0 || packet->GetWritePointer() == nullptr) return -2;
    uint32 from = 0;
    uint16 fromPort = 0;
    const int64 n = ZKPlatform::SocketRecvFrom(mSocket.load(), packet->GetWritePointer(), room, from, fromPort);
    if (n > 0 && static_cast<uint64>(n) <= room) {
        mSenderAddress = from;
        mSenderPort = fromPort;
        packet->UpdateSize(static_cast<uint64>(n));
        return static_cast<int32>(n);
    }
    if (n > 0) {
        // Longer than the room: the kernel would have cut it silently. Dropped whole.
        ZKLog(5, kLogNETW, "(%d) cZKConnectionUDP::ReadRecord() dropped a datagram of %lld bytes (room %llu)", (int)mId,
              static_cast<long long>(n), static_cast<unsigned long long>(room));
        return -4;
    }
    // An empty datagram is nothing to read, not a close: the socket stays.
    if (n == 0) return -4;
    const int error = ZKPlatform::LastSocketError();
    switch (error) {
        case 10036:
        case 10045:
        case 10004:
        case 10035:
        case 10040:
            return -4;
        default:
            ZKDebugLog("network: socket error %d", error);
            return -2;
    }
}

// Returns the bytes sent once the whole packet is out, 0 when the socket cannot take more now, and
// -2 on an error. On 0 the tracker keeps the packet; on the other two it is let go.
int32 cZKConnectionUDP::WriteRecord(cIZKPacket* packet) {
    mpTracker->SetPacket(packet);
    const uint32 address = mRemoteHost.GetIPAddress();
    const uint16 port = NetPort(mRemoteHost.GetPort());
    int32 sum = 0;
    while (mpTracker->HasRemaining()) {
        const int64 n = ZKPlatform::SocketSendTo(mSocket.load(), mpTracker->GetPosition(), mpTracker->GetRemaining(), address, port);
        if (n < 0) {
            const int error = ZKPlatform::LastSocketError();
            ZKDebugLog("cZKConnectionUDP::WriteRecord(%u) error at sendto():%d : %ld", (unsigned)mSocket.load(), error,
                       static_cast<long>(error));
            if (error == 10035 || error == 99997) {
                ZKDebugLog("cZKConnectionUDP::WriteRecord(%u) WOULDBLOCK", (unsigned)mSocket.load());
                return 0;
            }
            mpTracker->SetPacket(nullptr);
            return -2;
        }
        if (n == 0) return 0;
        TouchActivity();
        sum += static_cast<int32>(n);
        if (!mpTracker->Advance(static_cast<uint64>(n))) {
            mpTracker->SetPacket(nullptr);
            ZK_ASSERT_MSG(false, "error, tried to write more bytes than we have available");
            return -2;
        }
        if (!mpTracker->HasRemaining()) {
            mpTracker->SetPacket(nullptr);
            return sum;
        }
    }
    // Reached only with a packet that had nothing to send at the start, since the loop returns as
    // soon as the last byte is out.
    return 0;
}

// Only direction 0 adds to the figures; other directions just log them. A negative byte count is
// taken as 0.
void cZKConnectionUDP::TransferRate(int32 direction, int32 bytes, float seconds) {
    const uint64 count = bytes < 0 ? 0 : static_cast<uint64>(bytes);
    if (direction == 0) {
        mBytesSent += count;
        uint64 elapsed = ZKNetNowMs() - mConnectTime.load();
        if (elapsed == 0) elapsed = 1;
        // Whole bits per millisecond, then times 1000: 1500 bytes in 5 ms are 12000 / 5 = 2400, so
        // 2400000 bits per second. Elapsed is at least 1, as a first send in the same millisecond
        // would divide by zero.
        mAverageBitsPerSecond = static_cast<uint32>(mBytesSent.load() * 8 / elapsed * 1000);
        // A duration of practically zero counts as one second, again to avoid dividing by zero.
        const double s = (seconds > -1e-8f && seconds < 1e-8f) ? 1.0 : static_cast<double>(seconds);
        mLastBitsPerSecond = static_cast<int32>(static_cast<double>(count) * 8.0 / s);
        // An exponential average: a quarter of the newest rate.
        mSmoothedBitsPerSecond = mSmoothedBitsPerSecond + (mLastBitsPerSecond - mSmoothedBitsPerSecond) / 4;
    }
    ZKDebugLog("TransferRate: % 10d / % 10d / % 10d up", mLastBitsPerSecond, mSmoothedBitsPerSecond,
               static_cast<int>(mAverageBitsPerSecond));
}
