#include "connectiontcp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assetkey.h"
#include "zkassert.h"
#include "zkclock_slot.h"
#include "zkcom_api.h"
#include "zkconnectionpool.h"
#include "zkeventdelivery.h"
#include "zkeventhandler.h"
#include "zkfilepart.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zkpacketheader.h"
#include "zkplatform_socket.h"
#include "zkprocess.h"
#include "zksecret.h"
#include "zktime.h"
#include "zktls.h"

namespace {

std::atomic<bool> gLogContent{false};

uint32 FramingClassOf(uint32 protocol) {
    switch (protocol) {
        case 1:
        case 2:
            return 230;
        case 3:
        case 8:
            return 311;
        case 6:
            return 315;
        case 7:
            return 319;
        case 4:
        case 5:
            return 440;  // raw: whatever one read brought
        case 9:
            return 407;
        case 10:
            return 406;
        default:
            return 0;
    }
}

const char* BindErrorText(int code) {
    switch (code) {
        case 10013: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
        case 10014: return "The system detected an invalid pointer address in attempting to use a pointer argument in a call.";
        case 10022: return "An invalid argument was supplied.";
        case 10036: return "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a callback function.";
        case 10038: return "The descriptor s is not a socket.";
        case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
        case 10049: return "The requested address is not valid in its context.";
        case 10050: return "The network subsystem has failed.";
        case 10055: return "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.";
        case 10093: return "A successful WSAStartup call must occur before using this function.";
        default: return "unknown bind error";
    }
}

// Copies `n` bytes for the content log with the value of every header or field whose name marks a
// secret (the same rule the settings dump uses) blanked, so a debug log never carries a credential.
std::string RedactForLog(const char* data, size_t n) {
    std::string text(data, n);
    auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    size_t i = 0;
    while (i < text.size()) {
        if (!isNameChar(text[i])) {
            ++i;
            continue;
        }
        const size_t nameStart = i;
        while (i < text.size() && isNameChar(text[i])) ++i;
        size_t at = i;
        while (at < text.size() && (text[at] == '"' || text[at] == ' ')) ++at;
        if (at >= text.size() || (text[at] != ':' && text[at] != '=')) continue;
        if (!ZKIsSecretKeyName(text.substr(nameStart, i - nameStart).c_str())) continue;
        // A header line's value runs to the end of the line; a field's value to its delimiter.
        const bool header = (nameStart == 0 || text[nameStart - 1] == '\n') && text[i] == ':';
        ++at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '"')) ++at;
        size_t end = at;
        const char* stops = header ? "\r\n" : "\"&,\r\n }";
        while (end < text.size() && std::strchr(stops, text[end]) == nullptr) ++end;
        for (size_t k = at; k < end; ++k) text[k] = '*';
        i = end;
    }
    for (char& c : text)
        if ((c < 32 && c != '\n' && c != '\r' && c != '\t') || c == 127) c = '.';
    return text;
}

}  // namespace

namespace {
cZKClockSlot gNetClock;
}  // namespace

// Returns once no thread is inside a call of the clock replaced, which may then be destroyed.
void ZKNet::SetClock(cIZKClock* clock) { gNetClock.Install(clock); }

uint64 ZKNetNowMs() {
    uint64 ticks = 0;
    if (gNetClock.Read([&ticks](cIZKClock* clock) { ticks = clock->TicksNow(); })) return ticks / 1000000ull;
    if (ZKProcessFramework() != nullptr) return GetFrameworkTime(kTimeMilliseconds);
    return ZKTime::TicksNow() / 1000000ull;
}

cZKConnectionTCP::cZKConnectionTCP(uint32 id) : mId(id) {
    mpTracker = new ZK_NEW(kMemNetwork, "cZKPacketTracker") cZKPacketTracker();
    ZKPlatform::IgnoreSigPipe();
}

cZKConnectionTCP::~cZKConnectionTCP() {
    // Close should have run; a connection dropped without it still gives back what it holds.
    std::lock_guard<std::mutex> lock(mTlsLock);
    FreeTLSLocked();
    const tZKSocket s = mSocket.exchange(kZKInvalidSocket);
    if (s != kZKInvalidSocket) ZKPlatform::SocketClose(s);
}

void cZKConnectionTCP::SetLogContent(bool on) { gLogContent = on; }
bool cZKConnectionTCP::IsLogContent() { return gLogContent.load(); }

void cZKConnectionTCP::SetFlags(uint32 flags) {
    // A request's choice that its connection's failed connects go unlogged.
    if (flags & kFlagsQuietRetries) AddFlags(kFlagsQuietRetries);
    if ((flags & kFlagsTLS) == 0) return;
    mUseTLS = true;
    AddFlags(kFlagsTLS);
    if (flags & kFlagsAltTLS) {
        mStandardClientTLS = false;
        AddFlags(kFlagsAltTLS);
    } else {
        mStandardClientTLS = true;
    }
}

void cZKConnectionTCP::HoldReading(bool hold) {
    const bool was = mReadHeld.exchange(hold);
    // Going on: the read pool looks at the socket again now, not at its next wake.
    if (was && !hold)
        if (cISemaphore* signal = mpReadSignal.load()) signal->Signal();
}

void cZKConnectionTCP::CountQueuedEvent(bool added) {
    if (added) {
        CountUp(mQueuedEvents, mEventsFull);
        if (mQueuedEvents.load() >= kMaxUnsentAnswers) mRequestsFull.store(true);
        return;
    }
    CountDown(mQueuedEvents, mEventsFull);
    if (mQueuedEvents.load() <= kMaxUnsentAnswers / 2 && mRequestsFull.exchange(false))
        if (cISemaphore* signal = mpReadSignal.load()) signal->Signal();
    WakeIfSettled();
}

bool cZKConnectionTCP::IsPeerClosed() {
    if (mPeerClosed.load()) return true;
    // Its end waits in the socket already, behind no byte left unread: nothing the peer still
    // sends can meet a closed socket.
    const tZKSocket s = mSocket.load();
    return mRole == kTypeIncoming && s != kZKInvalidSocket && ZKPlatform::SocketHasInput(s) &&
           !ZKPlatform::SocketHasBytes(s);
}

bool cZKConnectionTCP::OwesAnswers() {
    if (mQueuedEvents.load() > 0) return true;
    cZKScopedLock lock(mWriteLock);
    return WritesLeftLocked();
}

void cZKConnectionTCP::WakeIfSettled() {
    if (!mPeerClosed.load() || OwesAnswers()) return;
    if (cISemaphore* signal = mpReadSignal.load()) ZKPoolWake(signal, this);
}

bool cZKConnectionTCP::IsQueueFull() {
    if (mRole != kTypeIncoming) return false;
    // An HTTP client's requests not yet answered and answers not yet sent are held to a few: one
    // that sends requests and reads nothing leaves them in its own socket, not as answers here.
    if (mProtocol.load() != 10) return mAnswersFull.load() || mRequestsFull.load();
    // A websocket client's frames are small and each may be answered.
    return mEventsFull.load() || mWritesFull.load();
}

void cZKConnectionTCP::CountUnsent(cIZKPacket* packet, bool added) {
    const uint64 size = packet != nullptr ? packet->GetSize() : 0;
    if (added) {
        const uint64 bytes = mQueuedWriteBytes.fetch_add(size) + size;
        if (bytes >= kMaxUnsentAnswerBytes || mQueuedWrites.load() >= kMaxUnsentAnswers) mAnswersFull.store(true);
        return;
    }
    const uint64 bytes = mQueuedWriteBytes.fetch_sub(size) - size;
    if (bytes <= kMaxUnsentAnswerBytes / 2 && mQueuedWrites.load() <= kMaxUnsentAnswers / 2 && mAnswersFull.exchange(false))
        if (cISemaphore* signal = mpReadSignal.load()) signal->Signal();
}

void cZKConnectionTCP::CountUp(std::atomic<uint32>& count, std::atomic<bool>& full) {
    if (count.fetch_add(1) + 1 >= kMaxQueuedWork) full.store(true);
}

void cZKConnectionTCP::CountDown(std::atomic<uint32>& count, std::atomic<bool>& full) {
    // Half done: the read pool looks at the connection again (a full latch set late, after the
    // count fell, is cleared by the next one down).
    if (count.fetch_sub(1) - 1 <= kMaxQueuedWork / 2 && full.exchange(false))
        if (cISemaphore* signal = mpReadSignal.load()) signal->Signal();
}

void cZKConnectionTCP::SetCallback(const tZKPacketCallback& callback) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mCallback = callback;
}

tZKPacketCallback cZKConnectionTCP::GetCallback() {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    return mCallback;
}

void cZKConnectionTCP::SetProtocol(uint32 protocol) {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::SetProtocol(%lu)", (unsigned long)mId, (unsigned long)protocol);
    mProtocol = protocol;
    SetFramingClassId(FramingClassOf(protocol));
}

void cZKConnectionTCP::SetFramingClassId(uint32 classId) {
    const uint32 old = mFramingClassId.exchange(classId);
    // Bytes held under the old framing are framed again with the new one at once (a pool's
    // signal is told which connection: the pool does not look at all of them).
    cISemaphore* signal = mpReadSignal.load();
    if (old != classId && signal != nullptr) ZKPoolWake(signal, this);
}

void cZKConnectionTCP::SetPacketRate(int32 rate) {
    cZKScopedLock lock(mWriteLock);
    mPacketRate = rate;
}

int32 cZKConnectionTCP::GetPacketRate() {
    cZKScopedLock lock(mWriteLock);
    return mPacketRate;
}

void cZKConnectionTCP::SetState(uint32 state) {
    if (state == kStateActive) mConnectTime = ZKNetNowMs();
    mState = state;
}

void cZKConnectionTCP::SetSocket(tZKSocket socket) {
    // Replies and chat lines are written whole: send them without waiting for the peer's ACK.
    if (socket != kZKInvalidSocket) ZKPlatform::SocketSetNoDelay(socket);
    mSocket = socket;
    TouchActivity();
}

void cZKConnectionTCP::FailConnect(const char* what, int error) {
    if (!HasFlags(kFlagsQuietRetries))
        ZKLog(3, kLogNETW, "TCP::Connect(%s:%d) - fail cid: %d (%d) : %d", mRemoteHost.GetHost().GetString(),
              mRemoteHost.GetPort(), (int)mId, (int)mSocket.load(), error);
    if (mVerbose && !HasFlags(kFlagsQuietRetries))
        ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::Connect() inactive. call close() (%s)", (unsigned long)mId, what);
    {
        std::lock_guard<std::mutex> lock(mTlsLock);
        FreeTLSLocked();
    }
    const tZKSocket s = mSocket.exchange(kZKInvalidSocket);
    if (s != kZKInvalidSocket) ZKPlatform::SocketClose(s);
    mConnecting = false;
    mTcpConnected = false;
    mConnectWait = 0;
    mState = kStateInactive;
}

bool cZKConnectionTCP::ResolveRemote() {
    mRemoteHost.GetIPAddress();
    mResolveTried = true;
    return mRemoteHost.IsResolved();
}

int32 cZKConnectionTCP::BeginConnect() {
    // The network manager resolves on its resolver thread beforehand; a name that failed there
    // is not looked up again here.
    if (NeedsResolve()) ResolveRemote();
    const uint32 address = mRemoteHost.IsResolved() ? mRemoteHost.GetIPAddress() : cZKHostDef::kUnresolved;
    if (address == cZKHostDef::kUnresolved) {
        Disconnect();
        mConnectAttempts = 0;
        return kConnectFailed;
    }
    if (mState.load() == kStateActive && mSocket.load() != kZKInvalidSocket) {
        ZKLog(3, kLogNETW, "cZKConnectionTCP(%lu)::Connect(%s:%d) - called on an already connected socket",
              (unsigned long)mId, mRemoteHost.GetHost().GetString(), mRemoteHost.GetPort());
        Disconnect();
        return kConnectFailed;
    }
    if (mSocket.load() == kZKInvalidSocket) mSocket = ZKPlatform::SocketCreateTcp(true);
    if (mSocket.load() == kZKInvalidSocket) {
        ZKDebugLog("cZKConnectionTCP::Connect() error at socket(): %d", ZKPlatform::LastSocketError());
        return kConnectFailed;
    }
    ZKPlatform::SocketSetNoDelay(mSocket.load());
    mConnectAttempts.fetch_sub(1);
    mConnecting = true;
    mTcpConnected = false;
    mHandshakeDone = false;
    mConnectDeadline = ZKNetNowMs() + kConnectTimeoutMs;
    TouchActivity();
    const uint16 portNet = static_cast<uint16>((mRemoteHost.GetPort() >> 8) | (mRemoteHost.GetPort() << 8));
    const int r = ZKPlatform::SocketConnect(mSocket.load(), address, portNet);
    if (r < 0) {
        FailConnect("connect", ZKPlatform::LastSocketError());
        return kConnectFailed;
    }
    mConnectWait = ZKPlatform::kPollOut;
    if (r == 0) return kConnectPending;
    return ContinueConnect(ZKPlatform::kPollOut);
}

int32 cZKConnectionTCP::ContinueConnect(uint32 readyEvents) {
    if (!mConnecting.load()) return mState.load() == kStateActive ? kConnectDone : kConnectFailed;
    if (!mTcpConnected) {
        if (readyEvents == 0) {
            if (ZKNetNowMs() <= mConnectDeadline) return kConnectPending;
            FailConnect("time-out", 10060);
            return kConnectFailed;
        }
        const int err = ZKPlatform::SocketPendingError(mSocket.load());
        if (err != 0) {
            FailConnect("connect", err);
            return kConnectFailed;
        }
        mTcpConnected = true;
        TouchActivity();
        if (mVerbose)
            ZKLog(6, kLogNETW, "cZKConnectionTCP(%lu)::Connect() - %s (%s) : %d", (unsigned long)mId,
                  mRemoteHost.GetHost().GetString(), mRemoteHost.GetIP().GetString(), mRemoteHost.GetPort());
        if (mUseTLS.load()) {
            if (!CreateSSLContext() || !ConfigSSLContext("", "")) {
                FailConnect("tls set-up", 0);
                return kConnectFailed;
            }
        }
    }
    if (mUseTLS.load()) {
        int32 step;
        {
            std::lock_guard<std::mutex> lock(mTlsLock);
            step = HandshakeStepLocked();
        }
        if (step == kConnectFailed) {
            DisplaySSLError("cZKConnectionTCP::ConnectSSL() failed");
            FailConnect("tls handshake", 0);
            return kConnectFailed;
        }
        if (step == kConnectPending) {
            if (ZKNetNowMs() > mConnectDeadline) {
                FailConnect("tls time-out", 10060);
                return kConnectFailed;
            }
            return kConnectPending;
        }
    }
    mConnecting = false;
    mConnectWait = 0;
    SetState(kStateActive);
    return kConnectDone;
}

bool cZKConnectionTCP::Connect() {
    int32 step = BeginConnect();
    while (step == kConnectPending) {
        const uint64 now = ZKNetNowMs();
        if (now > mConnectDeadline) {
            FailConnect("time-out", 10060);
            return false;
        }
        ZKPlatform::cPollEntry e;
        e.mHandle = mSocket.load();
        e.mEvents = mConnectWait;
        const uint64 left = mConnectDeadline - now;
        // Short slices: the deadline follows the framework clock, which a test may move.
        ZKPlatform::Poll(&e, 1, static_cast<int>(left < 100 ? left + 1 : 100));
        step = ContinueConnect(e.mReady);
    }
    return step == kConnectDone;
}

void cZKConnectionTCP::Disconnect() {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::Disconnect() status: %lu", (unsigned long)mId, (unsigned long)mState.load());
    // An outgoing connection its owner lets go before it connected is not tried again.
    if (mRole == kTypeOutgoing && mState.load() != kStateActive) mConnectAttempts = 0;
    uint32 expected = kStateActive;
    if (!mState.compare_exchange_strong(expected, kStateDisconnecting)) return;
    {
        // Under the lock CloseSocket holds while the descriptor goes: the read thread may close
        // this connection the moment its state changed above, and the system give the number to
        // the next connection it accepts, whose answer a shutdown of that number would end
        // before it was sent: that client gets the end of the stream and no answer.
        std::lock_guard<std::mutex> lock(mTlsLock);
        const tZKSocket socket = mSocket.load();
        if (socket != kZKInvalidSocket) {
            // The close notice goes out; nothing is read or written after the shutdown below,
            // so the TLS state (some 20 KB with its buffers) goes now rather than when the
            // connection is closed after its linger.
            FreeTLSLocked();
            // A client's socket is shut for sending only: a receiving side shut as well answers
            // the bytes a client still sends (the rest of a refused body) with a reset, which
            // takes the answer that was sent before it away from the client unread. Nothing is
            // read after this either way; the socket closes after the linger.
            if (mRole == kTypeIncoming)
                ZKPlatform::SocketShutdownWrite(socket);
            else
                ZKPlatform::SocketShutdown(socket);
        }
    }
    // Never 0: 0 means "never disconnected" to Close.
    const uint64 now = std::max<uint64>(ZKNetNowMs(), 1);
    mDisconnectTime = now;
    mCloseTime = now + mLinger;
    // The read pool hands it back to the network manager at once (it looks only at the
    // connections it is told of or that have something to read).
    if (cISemaphore* signal = mpReadSignal.load()) ZKPoolWake(signal, this);
}

bool cZKConnectionTCP::Close() {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::Close()", (unsigned long)mId);
    // The linger applies to a connection that was Active when it was disconnected.
    const uint64 disconnected = mDisconnectTime.load();
    if (disconnected != 0 && ZKNetNowMs() <= disconnected + kLingerMs) return false;
    CloseSocket();
    return true;
}

bool cZKConnectionTCP::CloseAtOnce() {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::CloseAtOnce()", (unsigned long)mId);
    // The turn to write is held while the descriptor goes: a write under way on another thread
    // ends first, and one after it finds no socket, so a descriptor the system gives out again
    // never gets this connection's bytes.
    std::lock_guard<std::mutex> turn(mWriteTurn);
    {
        cZKScopedLock lock(mWriteLock);
        // Bytes still to send keep the linger.
        if (WritesLeftLocked()) return false;
    }
    CloseSocket();
    return true;
}

void cZKConnectionTCP::CloseSocket() {
    SetState(kStateInactive);
    {
        // The descriptor goes under the lock Disconnect holds while it shuts it (see there).
        std::lock_guard<std::mutex> lock(mTlsLock);
        FreeTLSLocked();
        // The TLS flag stays: a retried connect is TLS again.
        const tZKSocket s = mSocket.exchange(kZKInvalidSocket);
        if (s != kZKInvalidSocket) ZKPlatform::SocketClose(s);
    }
    mConnecting = false;
}

bool cZKHandshakeShares::Take(uint64 key, uint32 max) {
    std::lock_guard<std::mutex> lock(mLock);
    uint32& held = mHeld[key];
    if (held >= max) return false;
    ++held;
    return true;
}

void cZKHandshakeShares::Give(uint64 key) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mHeld.find(key);
    if (it == mHeld.end()) return;
    if (--it->second == 0) mHeld.erase(it);
}

uint32 cZKHandshakeShares::Held(uint64 key) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mHeld.find(key);
    return it == mHeld.end() ? 0 : it->second;
}

void cZKConnectionTCP::HoldHandshakeShare(const std::shared_ptr<cZKHandshakeShares>& shares, uint64 key) {
    std::lock_guard<std::mutex> lock(mTlsLock);
    GiveHandshakeShareLocked();
    mHandshakeShares = shares;
    mHandshakeShareKey = key;
}

void cZKConnectionTCP::GiveHandshakeShareLocked() {
    if (mHandshakeShares == nullptr) return;
    mHandshakeShares->Give(mHandshakeShareKey);
    mHandshakeShares.reset();
}

void cZKConnectionTCP::FreeTLSLocked() {
    GiveHandshakeShareLocked();
    if (mpSSL != nullptr) {
        if (mHandshakeDone) SSL_shutdown(mpSSL);
        SSL_free(mpSSL);
        mpSSL = nullptr;
    }
    if (mpSSLCtx != nullptr) {
        SSL_CTX_free(mpSSLCtx);
        mpSSLCtx = nullptr;
    }
    mHandshakeDone = false;
    mTlsEnded = false;
}

void cZKConnectionTCP::RequestDisconnect(const char* reason) {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::RequestDisconnect()", (unsigned long)mId);
    // Nearly every reason is a peer's doing (a write it did not take, a frame it broke).
    if (reason != nullptr) ZKLogPeer(6, kLogNETW, "cZKConnectionTCP::RequestDisconnect( %s ) ", reason);
    Disconnect();
}

bool cZKConnectionTCP::Bind() {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::Bind() to port %d", (unsigned long)mId, mLocalHost.GetPort());
    mSocket = ZKPlatform::SocketCreateTcp(true);
    if (mSocket.load() == kZKInvalidSocket) {
        ZKLog(3, kLogNETW, "Bind():socket():%d", ZKPlatform::LastSocketError());
        return false;
    }
    if (!ZKPlatform::SocketSetReuseAddress(mSocket.load())) {
        ZKLog(3, kLogNETW, "Bind()::setsocket():%d", ZKPlatform::LastSocketError());
        return false;
    }
    const uint16 port = mLocalHost.GetPort();
    const uint16 portNet = static_cast<uint16>((port >> 8) | (port << 8));
    if (!ZKPlatform::SocketBind(mSocket.load(), mLocalHost.GetIPAddress(), portNet)) {
        const int err = ZKPlatform::LastSocketError();
        ZKDebugLog("%s", BindErrorText(err));
        // For the log file: the listener's owner tells the streamer what the refused port means.
        ZKLog(4, kLogNETW, "Bind():bind():%d", err);
        return false;
    }
    // A small backlog drops the SYNs of a burst of connects (each then waits a second or more
    // for its retry); the system's maximum keeps them waiting in the queue instead.
    if (!ZKPlatform::SocketListen(mSocket.load(), kListenBacklog)) {
        ZKLog(3, kLogNETW, "Bind():Listen(): %d", ZKPlatform::LastSocketError());
        return false;
    }
    SetState(kStateActive);
    return true;
}

bool cZKConnectionTCP::Accept(cIZKConnection** accepted) {
    if (accepted != nullptr) *accepted = nullptr;
    if (mRole == kTypeIncoming) return Accept();
    uint32 peerAddress = 0;
    uint16 peerPort = 0;
    const tZKSocket s = ZKPlatform::SocketAccept(mSocket.load(), peerAddress, peerPort);
    if (s == kZKInvalidSocket) {
        // Out of descriptors, the caller backs off and counts (a line per failure would flood the
        // log while the listener stays readable); nothing to take is no fault.
        if (ZKPlatform::LastSocketErrorIsExhaustion() || ZKPlatform::LastSocketErrorWouldBlock()) return false;
        ZKLog(3, kLogNETW, "cZKConnectionTCP::Accept() %d", ZKPlatform::LastSocketError());
        return false;
    }
    cIZKConnection* made = nullptr;
    cIFramework* fw = ZKProcessFramework();
    if (fw == nullptr || !fw->CreateObject(kClassId, kIID_cIZKConnection, reinterpret_cast<void**>(&made), __FILE__, __LINE__) ||
        made == nullptr) {
        ZKPlatform::SocketClose(s);
        return false;
    }
    tAutoRefCount<cIZKConnection> conn(made);
    made->Release();
    conn->SetRole(kTypeIncoming);
    // What the listener was told holds for every connection it takes.
    conn->AddFlags(GetFlags() & (kFlagsHoldBodies | kFlagsInteractive));
    conn->SetSocket(s);
    conn->SetProtocol(GetProtocol());
    conn->SetRemoteHost(cZKHostDef(peerAddress, peerPort));
    conn->SetLocalHost(mLocalHost);
    if (mUseTLS.load()) {
        conn->SetFlags(kFlagsTLS);
        cZKConnectionTCP* tcp = dynamic_cast<cZKConnectionTCP*>(conn.Get());
        if (tcp != nullptr && tcp->Accept()) conn->SetState(kStateActive);
    } else {
        conn->SetState(kStateActive);
    }
    if (conn->GetState() != kStateActive) {
        // Nothing else holds the socket or the TLS objects of a refused connection.
        conn->Close();
        return false;
    }
    return conn->QueryInterface(kIID_cIZKConnection, reinterpret_cast<void**>(accepted));
}

bool cZKConnectionTCP::Accept() {
    if (!mUseTLS.load()) return false;
    std::string folder;
    if (cIFramework* fw = ZKProcessFramework()) {
        if (cIConfig* config = fw->GetConfig()) folder = config->GetString(kKey_AppCWD).GetString();
    }
    const std::string cert = folder + "/ssl/rerud.pem";
    const std::string key = folder + "/ssl/rerud.key";
    if (!CreateSSLContext() || !ConfigSSLContext(cert.c_str(), key.c_str())) return false;
    // The TLS state and its buffers (some 50 KB) are made when the client's first bytes come
    // (ReadRecord): a connection that never starts its handshake costs its socket only.
    return true;
}

bool cZKConnectionTCP::CreateSSLContext() {
    ZKTls::Init();
    if (mRole == kTypeIncoming) return true;  // the server context is shared; ConfigSSLContext loads it
    if (!mStandardClientTLS) ZKDebugLog("cZKConnectionTCP::CreateSSLContext() alt");
    std::lock_guard<std::mutex> lock(mTlsLock);
    FreeTLSLocked();
    ZKTls::cClientTrust trust;
    const bool ok = ZKTls::AcquireClientContext(mRemoteHost.GetHost().GetString(), trust);
    mpSSLCtx = trust.mContext;
    ZK_ASSERT_MSG(mpSSLCtx != nullptr, "mpSSLCtx != nullptr");
    if (!ok || mpSSLCtx == nullptr) {
        DisplaySSLError("cZKConnectionTCP::CreateSSLContext() failed");
        return false;
    }
    mVerifyName = trust.mVerifyName;
    mPinned = trust.mPinned;
    mLearnPin = trust.mLearn;
    std::memcpy(mPin, trust.mPin, sizeof(mPin));
    return true;
}

bool cZKConnectionTCP::ConfigSSLContext(const char* certificateFile, const char* keyFile) {
    std::lock_guard<std::mutex> lock(mTlsLock);
    if (mRole == kTypeIncoming) {
        FreeTLSLocked();
        mpSSLCtx = ZKTls::AcquireServerContext(certificateFile, keyFile);
        if (mpSSLCtx == nullptr) {
            DisplaySSLError("cZKConnectionTCP::ConfigSSLContext() failed");
            return false;
        }
        return true;
    }
    // Client: the shared context carries the options, versions and trust store already.
    return mpSSLCtx != nullptr;
}

bool cZKConnectionTCP::ConnectSSL() {
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::ConnectSSL()", (unsigned long)mId);
    int32 step;
    {
        std::lock_guard<std::mutex> lock(mTlsLock);
        if (mpSSLCtx == nullptr) return false;
        step = HandshakeStepLocked();
    }
    if (step == kConnectFailed) {
        DisplaySSLError("cZKConnectionTCP::ConnectSSL() failed");
        return false;
    }
    return true;
}

int32 cZKConnectionTCP::HandshakeStepLocked() {
    if (mpSSLCtx == nullptr) return kConnectFailed;
    if (mpSSL == nullptr) {
        mpSSL = SSL_new(mpSSLCtx);
        ZK_ASSERT_MSG(mpSSL != nullptr, "mpSSL != nullptr");
        if (mpSSL == nullptr || SSL_set_fd(mpSSL, mSocket.load()) != 1) return kConnectFailed;
        if (mRole == kTypeIncoming) {
            SSL_set_accept_state(mpSSL);
        } else {
            SSL_set_connect_state(mpSSL);
            if (mPinned || mLearnPin) {
                // The pin is checked (or learnt) against the certificate once the handshake is done.
                SSL_set_verify(mpSSL, SSL_VERIFY_NONE, nullptr);
            } else if (ZKTls::IsAddressLiteral(mVerifyName)) {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mpSSL), mVerifyName.c_str());
            } else {
                SSL_set_tlsext_host_name(mpSSL, mVerifyName.c_str());
                SSL_set1_host(mpSSL, mVerifyName.c_str());
            }
            if ((mPinned || mLearnPin) && !ZKTls::IsAddressLiteral(mRemoteHost.GetHost().GetString()))
                SSL_set_tlsext_host_name(mpSSL, mRemoteHost.GetHost().GetString());
        }
    }
    if (mHandshakeDone) return kConnectDone;
    const int r = SSL_do_handshake(mpSSL);
    if (r == 1) {
        if (mPinned || mLearnPin) {
            X509* peer = SSL_get0_peer_certificate(mpSSL);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            const bool digest = peer != nullptr && X509_digest(peer, EVP_sha256(), md, &len) == 1 && len == 32;
            uint8 seen[32] = {};
            if (digest) std::memcpy(seen, md, 32);
            const bool accepted = digest && (mLearnPin ? ZKTls::LearnHostPin(mRemoteHost.GetHost().GetString(), seen)
                                                       : std::memcmp(md, mPin, 32) == 0);
            if (!accepted) {
                ZKDebugLog("ConnectSSL() - SSL Client: certificate does not match the pin of %s",
                           mRemoteHost.GetHost().GetString());
                // A certificate that failed its check fails again: no retry.
                mConnectAttempts = 0;
                mCertificateRefused = true;
                return kConnectFailed;
            }
            if (mLearnPin) {
                // From now on the connection stands for the pin it learnt.
                mLearnPin = false;
                mPinned = true;
                std::memcpy(mPin, seen, sizeof(mPin));
            }
        }
        mHandshakeDone = true;
        GiveHandshakeShareLocked();
        return kConnectDone;
    }
    const int err = SSL_get_error(mpSSL, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        mConnectWait = err == SSL_ERROR_WANT_READ ? ZKPlatform::kPollIn : ZKPlatform::kPollOut;
        if (mRole == kTypeIncoming)
            ZKLogPeer(6, kLogNETW, "ConnectSSL(%s) sslErr=%d", mRemoteHost.GetIP().GetString(), err);
        return kConnectPending;
    }
    if (mRole == kTypeIncoming) {
        ZKLogPeer(6, kLogNETW, "ConnectSSL(%s) sslErr=%d", mRemoteHost.GetIP().GetString(), err);
    } else {
        ZKDebugLog("ConnectSSL() - SSL Client: %d", err);
        const long verify = SSL_get_verify_result(mpSSL);
        if (verify != X509_V_OK) {
            // A certificate that failed its check fails again: one failure, no retry.
            ZKLog(3, kLogNETW, "ConnectSSL(%s:%d) - the server's certificate was refused: %s",
                  mRemoteHost.GetHost().GetString(), mRemoteHost.GetPort(), X509_verify_cert_error_string(verify));
            mConnectAttempts = 0;
            mCertificateRefused = true;
        }
    }
    return kConnectFailed;
}

bool cZKConnectionTCP::IsHandshakeDone() {
    std::lock_guard<std::mutex> lock(mTlsLock);
    return mHandshakeDone;
}

bool cZKConnectionTCP::IsHandshakeUnderWay() {
    std::lock_guard<std::mutex> lock(mTlsLock);
    return mpSSL != nullptr && !mHandshakeDone;
}

bool cZKConnectionTCP::HoldsTlsState() {
    std::lock_guard<std::mutex> lock(mTlsLock);
    return mpSSL != nullptr || mpSSLCtx != nullptr;
}

void cZKConnectionTCP::DisplaySSLError(const char* message) {
    const unsigned long e = ERR_get_error();
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    const char* lib = ERR_lib_error_string(e);
    const char* reason = ERR_reason_error_string(e);
    ZKDebugLog("DisplaySSLError(%s)", message);
    ZKDebugLog("sslerr = (0x%08lx)%lu", e, e);
    ZKDebugLog("err = %s", text);
    ZKDebugLog("lib err = %s", lib != nullptr ? lib : "");
    // OpenSSL 3 no longer names the function.
    ZKDebugLog("func err = %s", "");
    ZKDebugLog("reason err = %s", reason != nullptr ? reason : "");
    ERR_print_errors_fp(stderr);
}

bool cZKConnectionTCP::SendPacket(cIZKPacket* packet) {
    if (packet == nullptr) return false;
    // The thread's pending rows are committed before anything leaves. Whether that worked is for
    // what tells of rows to check (a reply, an answer) before it is sent: a packet does not know.
    ZKRunBeforeSend();
    if (mVerbose) ZKLog(7, kLogNETW, "(%lu) TCP::SendPacket()", (unsigned long)mId);
    // A packet that switches the protocol (a 101) switches what is read now, not once the write
    // thread has sent it: the peer may answer its last byte before that thread gets to the
    // switch, and its bytes read meanwhile under the old framing (a websocket client's frames
    // taken for an HTTP head, refused as corrupt at 64 KB) ended the connection. Nothing the peer
    // may send comes between: a websocket client waits for the 101 (RFC 6455, 4.1).
    if ((packet->GetFirstTag() & cIZKPacket::kWriteNextProtocol) != 0) SetProtocol(mNextProtocol.load());
    if (WriteNow(packet)) return true;
    {
        cZKScopedLock lock(mWriteLock);
        mWriteQueue.emplace_back(packet);
        CountUp(mQueuedWrites, mWritesFull);
        CountUnsent(packet, true);
    }
    if (cISemaphore* signal = mpWriteSignal.load()) {
        // Named to the write pool now; its wake may wait for the end of a busy tick.
        if (auto* pool = dynamic_cast<cZKPoolSignal*>(signal)) pool->Note(this);
        if (!cZKEventHandler::SignalAtTickEnd(signal)) signal->Signal();
    }
    return true;
}

bool cZKConnectionTCP::WriteNow(cIZKPacket* packet) {
    // Tagged packets (disconnect, notify, protocol switch) keep their handling on the write
    // thread; a handshake or a TLS write waiting for a read leaves everything to it too.
    if (packet->GetFirstTag() != 0 || mState.load() != kStateActive || mSocket.load() == kZKInvalidSocket ||
        mWriteWantsRead.load())
        return false;
    // A file's part is read when the write thread comes to it: one part of the file at a time.
    if (auto* part = dynamic_cast<cZKFilePartPacket*>(packet); part != nullptr && !part->IsFilled()) return false;
    if (mUseTLS.load() && !IsHandshakeDone()) return false;
    // A busy tick answers many connections: their writes (the kernel's delivery to the peer is
    // most of a write's cost) go to the write thread, which runs beside the tick.
    if (cZKEventHandler::InBusyTick()) return false;
    std::unique_lock<std::mutex> turn(mWriteTurn, std::try_to_lock);
    if (!turn.owns_lock()) return false;
    {
        cZKScopedLock lock(mWriteLock);
        // Whatever waits goes first; a rate limit is the write thread's to keep.
        if (!mWriteQueue.empty() || mPendingWrite.Get() != nullptr || mPacketRate != 0) return false;
    }
    PushRequestId(packet->GetRequestId());
    const int32 w = WriteRecordLocked(packet);
    if (w > 0) {
        if (mVerbose) ZKLog(7, kLogNETW, "(%lu) TCP::SendPacket() written at once", (unsigned long)mId);
        return true;
    }
    // Would block, partly written or failed: the write thread goes on from here (the tracker
    // keeps the position; a failure repeats there and is handled there).
    {
        cZKScopedLock lock(mWriteLock);
        mPendingWrite = packet;
        mPendingWritten = false;
        CountUp(mQueuedWrites, mWritesFull);
        CountUnsent(packet, true);
    }
    turn.unlock();
    if (cISemaphore* signal = mpWriteSignal.load()) ZKPoolWake(signal, this);
    return true;
}

bool cZKConnectionTCP::GetPendingWritePacket(cIZKPacket** packet) {
    *packet = nullptr;
    std::lock_guard<std::mutex> turn(mWriteTurn);
    {
        cZKScopedLock lock(mWriteLock);
        if (mPendingWrite.Get() != nullptr) {
            if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::GetPendingWritePacket() - still writing something", (unsigned long)mId);
            return mPendingWrite->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(packet));
        }
    }
    bool tooEarly = false;
    {
        cZKScopedLock lock(mWriteLock);
        if (!mWriteQueue.empty()) {
            const uint64 now = ZKNetNowMs();
            if (now >= mNextWriteTime) {
                mPendingWrite = mWriteQueue.front().Get();
                mPendingWritten = false;
                mWriteQueue.pop_front();
                if (mPacketRate != 0) mNextWriteTime = now + 1000 / static_cast<uint64>(mPacketRate);
            } else {
                tooEarly = true;
            }
        }
    }
    // The write pool sleeps until the packet is due (GetWriteDueTime), so no signal is needed
    // to bring it back.
    (void)tooEarly;
    if (mPendingWrite.Get() == nullptr) return false;
    if (mVerbose)
        ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::GetPendingWritePacket() - new pending #%llu", (unsigned long)mId,
              (unsigned long long)mPendingWrite->GetRequestId());
    PushRequestId(mPendingWrite->GetRequestId());
    return mPendingWrite->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(packet));
}

uint64 cZKConnectionTCP::GetWriteDueTime() {
    if (mWriteWantsRead.load()) return ZKNetNowMs() + 10;
    cZKScopedLock lock(mWriteLock);
    if (mPendingWrite.Get() != nullptr) return 0;
    if (mWriteQueue.empty()) return kNoWriteDue;
    return ZKNetNowMs() >= mNextWriteTime ? 0 : mNextWriteTime;
}

bool cZKConnectionTCP::ClearPendingWritePacket() {
    tAutoRefCount<cIZKPacket> done;  // released outside the lock
    {
        cZKScopedLock lock(mWriteLock);
        if (mPendingWrite.Get() == nullptr) return false;
        done = mPendingWrite.Get();
        mPendingWrite.Release();
        CountDown(mQueuedWrites, mWritesFull);
        CountUnsent(done.Get(), false);
    }
    WakeIfSettled();
    return true;
}

bool cZKConnectionTCP::TakeReadPacket(cIZKPacket** packet) {
    *packet = nullptr;
    if (mReadPacket.Get() == nullptr) return false;
    const bool ok = mReadPacket->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(packet));
    mReadPacket.Release();
    return ok;
}

int32 cZKConnectionTCP::ReadIntoNewPacket(cIZKPacket* packet, uint64 part) {
    // Read into this thread's scratch first: a short message then gets a buffer of its size
    // at once, instead of a whole part zeroed, filled and cut down (most requests are a few
    // hundred bytes).
    struct cScratch {
        uint8* mBytes = static_cast<uint8*>(std::malloc(kReadScratchSize));
        ~cScratch() { std::free(mBytes); }
    };
    thread_local cScratch tScratchHolder;
    uint8* const tScratch = tScratchHolder.mBytes;
    if (tScratch == nullptr) {
        packet->GrowToHoldAdditional(part);
        return ReadRecord(packet);
    }
    const int64 n = ZKPlatform::SocketRecv(mSocket.load(), tScratch, part);
    const int error = n < 0 ? ZKPlatform::LastSocketError() : 0;
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::ReadRecord() %d bytes", (unsigned long)mId, (int)n);
    if (n <= 0) {
        // As the read into a whole part would have left it.
        packet->GrowToHoldAdditional(part);
        return ReadFailed(n, error, packet);
    }
    if (mVerbose && gLogContent.load()) {
        const std::string shown = RedactForLog(reinterpret_cast<const char*>(tScratch), static_cast<size_t>(n));
        ZKDebugLog("(%d) !~~~ tcp.read", (int)mId);
        ZKDebugLog("\n%.*s", (int)shown.size(), shown.data());
        ZKDebugLog(".~~~");
    }
    // The buffer a whole part would have been cut down to (see cZKPacket::ShrinkToFit), or the
    // whole part when the message fills more of it.
    auto rounded = [](uint64 size) { return (size + cZKPacket::kGrowStep - 1) / cZKPacket::kGrowStep * cZKPacket::kGrowStep; };
    const uint64 whole = rounded(part);
    const bool shrink = whole >= cZKPacket::kShrinkFrom && rounded(static_cast<uint64>(n)) * 4 <= whole;
    packet->GrowToHoldAdditional(shrink ? static_cast<uint64>(n) : part);
    if (packet->GetFreeSize() < static_cast<uint64>(n) || packet->GetWritePointer() == nullptr) return -2;
    std::memcpy(packet->GetWritePointer(), tScratch, static_cast<size_t>(n));
    packet->UpdateSize(static_cast<uint64>(n));
    mBytesReceived += static_cast<uint64>(n);
    mReadCount += 1;
    return static_cast<int32>(n);
}

int32 cZKConnectionTCP::ReadRecord(cIZKPacket* packet) {
    ZK_ASSERT_MSG(packet != nullptr, "pPkt != nullptr");
    if (packet == nullptr) return -2;
    TouchActivity();
    uint64 part = packet->GetHeader() != nullptr ? packet->GetHeader()->GetMaxPartSize() : 0;
    if (part == 0) part = 16384;
    if (!mUseTLS.load() && packet->GetSize() == 0 && packet->GetFreeSize() == 0 && part <= kReadScratchSize &&
        part <= packet->GetMaxSize())
        return ReadIntoNewPacket(packet, part);
    if (packet->GetFreeSize() < part) packet->GrowToHoldAdditional(part);
    if (packet->GetFreeSize() == 0 || packet->GetWritePointer() == nullptr) return -2;
    int64 n;
    int error = 0;
    if (mUseTLS.load()) {
        std::lock_guard<std::mutex> lock(mTlsLock);
        // An accepted client's first bytes: its handshake starts now, and goes on in SSL_read. A
        // client that leaves before it sent any gets no TLS state made for it (thousands of
        // idle connections closing at once would each make and free one).
        if (mpSSL == nullptr && mRole == kTypeIncoming && !mHandshakeDone && mpSSLCtx != nullptr &&
            mState.load() == kStateActive) {
            if (!ZKPlatform::SocketHasBytes(mSocket.load())) return ZKPlatform::SocketHasInput(mSocket.load()) ? 0 : -4;
            if (HandshakeStepLocked() == kConnectFailed) {
                ERR_clear_error();
                return -2;
            }
        }
        if (mpSSL == nullptr) return -2;
        // SSL_get_error reads this thread's error queue, which serves every connection of the
        // pool: nothing left there by an earlier read may decide this one.
        ERR_clear_error();
        // As much as the framing asked for, as a plain read takes: the framing decides on each
        // part before more is read (a head before its body, a body's limit at its chunk lines),
        // and a peer that sends faster than its records are decrypted cannot keep this thread
        // in one read. Past that, only what OpenSSL holds decrypted of the current record is
        // taken: poll would not report it again.
        int64 total = 0;
        int r = 0;
        for (;;) {
            if (mTlsEnded) break;
            const bool partRead = static_cast<uint64>(total) >= part;
            const int pending = SSL_pending(mpSSL);
            if (partRead && pending <= 0) break;
            if (packet->GetFreeSize() == 0) {
                if (pending <= 0) break;
                if (!packet->GrowToHoldAdditional(static_cast<uint64>(pending)) && packet->GetFreeSize() == 0) break;
            }
            uint64 room = packet->GetFreeSize();
            if (!partRead && room > part - static_cast<uint64>(total)) room = part - static_cast<uint64>(total);
            if (partRead && room > static_cast<uint64>(pending)) room = static_cast<uint64>(pending);
            r = SSL_read(mpSSL, packet->GetWritePointer() + 0, static_cast<int>(room > 0x40000000 ? 0x40000000 : room));
            if (r <= 0) break;
            packet->UpdateSize(static_cast<uint64>(r));
            total += r;
        }
        const int err = mTlsEnded ? SSL_ERROR_ZERO_RETURN : r > 0 ? SSL_ERROR_NONE : SSL_get_error(mpSSL, r);
        if (!mHandshakeDone && SSL_is_init_finished(mpSSL)) {
            mHandshakeDone = true;
            GiveHandshakeShareLocked();
        }
        // The end of the stream: a close notice, a close without one as OpenSSL 1.1 reports it,
        // or, for a client, OpenSSL 3's "unexpected EOF" error for the same thing. Many HTTP
        // servers end an answer without a length that way; the framing completes it at the end.
        const bool ended = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
                           (err == SSL_ERROR_SSL && mRole == kTypeOutgoing &&
                            ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        if (total > 0) {
            n = total;
            if (ended && mRole == kTypeOutgoing) {
                // The end came with these bytes: the next read reports it. A server may keep its
                // socket open after its close notice until we close ours (openssl s_server
                // does), so the socket would never be readable again: our receiving side is
                // ended, so that poll reports the connection once more.
                mTlsEnded = true;
                ZKPlatform::SocketShutdownRead(mSocket.load());
            }
            ERR_clear_error();
        } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            n = -1;
            error = 10035;
        } else if (ended) {
            ERR_clear_error();
            n = 0;
        } else {
            n = -1;
            error = 10054;
            if (mVerbose) DisplaySSLError("cZKConnectionTCP::ReadRecord()");
            ERR_clear_error();
        }
        mWriteWantsRead = false;
        if (n > 0) {
            if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::ReadRecord() %d bytes", (unsigned long)mId, (int)n);
            mBytesReceived += static_cast<uint64>(n);
            mReadCount += 1;
            return static_cast<int32>(n);
        }
    } else {
        n = ZKPlatform::SocketRecv(mSocket.load(), packet->GetWritePointer(), packet->GetFreeSize());
        if (n < 0) error = ZKPlatform::LastSocketError();
        if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::ReadRecord() %d bytes", (unsigned long)mId, (int)n);
        if (n > 0) {
            if (mVerbose && gLogContent.load()) {
                const std::string shown = RedactForLog(reinterpret_cast<const char*>(packet->GetWritePointer()), static_cast<size_t>(n));
                ZKDebugLog("(%d) !~~~ tcp.read", (int)mId);
                ZKDebugLog("\n%.*s", (int)shown.size(), shown.data());
                ZKDebugLog(".~~~");
            }
            packet->UpdateSize(static_cast<uint64>(n));
            // Released on the main thread when delivered: a short message keeps its bytes only.
            if (cZKPacket* own = dynamic_cast<cZKPacket*>(packet)) own->ShrinkToFit();
            mBytesReceived += static_cast<uint64>(n);
            mReadCount += 1;
            return static_cast<int32>(n);
        }
    }
    return ReadFailed(n, error, packet);
}

int32 cZKConnectionTCP::ReadFailed(int64 n, int error, cIZKPacket* packet) {
    if (n == 0) {
        if (mVerbose) ZKLog(7, kLogNETW, "ConnectionTCP(%lu)::ReadRecord() connection closed", (unsigned long)mId);
        return 0;
    }
    switch (error) {
        case 10035:
        case 10036:
        case 10045:
        case 10004:
            return -4;
        case 10040:
            return static_cast<int32>(packet->GetFreeSize());
        case 10053:
            ZKDebugLog("network: WSAECONNABORTED");
            break;
        case 10054:
            ZKDebugLog("network: WSAECONNRESET");
            ZKDebugLog("network: socket error %d", error);
            break;
        case 10060:
            ZKDebugLog("network: WSAETIMEDOUT");
            break;
        default:
            ZKDebugLog("network: socket error %d", error);
            break;
    }
    if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP(%lu)::ReadRecord() socket error %d", (unsigned long)mId, error);
    return -2;
}

int32 cZKConnectionTCP::WriteRecord(cIZKPacket* packet) {
    std::lock_guard<std::mutex> turn(mWriteTurn);
    return WriteRecordLocked(packet);
}

int32 cZKConnectionTCP::WriteRecordLocked(cIZKPacket* packet) {
    mpTracker->SetPacket(packet);
    int32 sum = 0;
    while (mpTracker->HasRemaining()) {
        const uint64 remaining = mpTracker->GetRemaining();
        if (mVerbose) ZKLog(7, kLogNETW, "(%lu) TCP::WriteRecord(%d bytes)", (unsigned long)mId, (int)remaining);
        const size_t chunk = static_cast<size_t>(remaining > 0x40000000 ? 0x40000000 : remaining);
        int64 n;
        int error = 0;
        if (mUseTLS.load()) {
            std::lock_guard<std::mutex> lock(mTlsLock);
            if (mpSSL == nullptr) {
                n = -1;
                error = 10057;
            } else {
                const int r = SSL_write(mpSSL, mpTracker->GetPosition(), static_cast<int>(chunk));
                if (r > 0) {
                    n = r;
                    mWriteWantsRead = false;
                } else {
                    const int err = SSL_get_error(mpSSL, r);
                    n = -1;
                    if (err == SSL_ERROR_WANT_WRITE) {
                        error = 10035;
                    } else if (err == SSL_ERROR_WANT_READ) {
                        error = 10035;
                        mWriteWantsRead = true;
                    } else {
                        error = 10054;
                        ERR_clear_error();
                    }
                }
            }
        } else {
            n = ZKPlatform::SocketSend(mSocket.load(), mpTracker->GetPosition(), chunk);
            if (n < 0) error = ZKPlatform::LastSocketError();
        }
        if (n < 0) {
            if (error == 10035) return 0;
            if (mVerbose) ZKLog(7, kLogNETW, "cZKConnectionTCP::WriteRecord(%lu) SOCK_ERROR: %d", (unsigned long)mId, error);
            mpTracker->SetPacket(nullptr);
            return -2;
        }
        if (n == 0) return 0;
        TouchActivity();
        sum += static_cast<int32>(n);
        mBytesSent += static_cast<uint64>(n);
        if (!mpTracker->Advance(static_cast<uint64>(n))) {
            mpTracker->SetPacket(nullptr);
            ZK_ASSERT_FAIL("error, tried to write more bytes than we have available");
            return -2;
        }
        if (!mpTracker->HasRemaining()) {
            mPacketsWritten += 1;
            mpTracker->SetPacket(nullptr);
            {
                cZKScopedLock lock(mWriteLock);
                if (mPendingWrite.Get() == packet) mPendingWritten = true;
            }
            return sum;
        }
    }
    return 0;
}

void cZKConnectionTCP::TransferRate(int32, int32, float seconds) {
    uint64 s = seconds > 0.0f ? static_cast<uint64>(seconds) : 0;
    if (s == 0) s = 1;
    mUpBitsPerSecond = static_cast<uint32>(mBytesSent.load() * 8 / s);
    mDownBitsPerSecond = static_cast<uint32>(mBytesReceived.load() * 8 / s);
    ZKDebugLog("UP : % 10lld seconds  | total bytes %lld - Avg bps: %10u", (long long)s, (long long)mBytesSent.load(), mUpBitsPerSecond);
    ZKDebugLog("DN : % 10lld seconds  | total bytes %lld - Avg bps: %10u", (long long)s, (long long)mBytesReceived.load(), mDownBitsPerSecond);
}

uint64 cZKConnectionTCP::PeekRequestId() {
    cZKScopedLock lock(mRequestIdLock);
    return mRequestIds.empty() ? 0 : mRequestIds.front();
}

uint64 cZKConnectionTCP::PopRequestId() {
    cZKScopedLock lock(mRequestIdLock);
    if (mRequestIds.empty()) return 0;
    const uint64 id = mRequestIds.front();
    mRequestIds.pop_front();
    if (mRequestIds.empty()) mLent = false;
    return id;
}

bool cZKConnectionTCP::TrustStillHolds() {
    std::lock_guard<std::mutex> lock(mTlsLock);
    if (mRole != kTypeOutgoing || mpSSL == nullptr || mpSSLCtx == nullptr) return true;
    ZKTls::cClientTrust checked;
    checked.mContext = mpSSLCtx;
    checked.mVerifyName = mVerifyName;
    checked.mPinned = mPinned;
    checked.mLearn = mLearnPin;
    std::memcpy(checked.mPin, mPin, sizeof(mPin));
    return ZKTls::SameClientTrust(mRemoteHost.GetHost().GetString(), checked);
}

bool cZKConnectionTCP::TryLend() {
    // A TLS connection is lent only while its host is trusted as at its handshake: a pin, CA file
    // or expected name set since must be met by a handshake of its own.
    if (!TrustStillHolds()) return false;
    {
        cZKScopedLock lock(mRequestIdLock);
        if (mLent || !mRequestIds.empty()) return false;
    }
    // Every request on it is answered, but the thread that wrote the last one may have sent its
    // last bytes and not noted them yet: it notes them before it gives up its turn to write, so
    // the turn is waited for (a write never waits on the socket, which is non-blocking). Taken
    // before the other locks, as the writers take them.
    std::lock_guard<std::mutex> turn(mWriteTurn);
    cZKScopedLock lock(mRequestIdLock);
    if (mLent || !mRequestIds.empty()) return false;
    {
        // A pending packet written whole whose answer came is done, though the write thread has
        // not cleared it yet; a new request queues behind it and goes out after it.
        cZKScopedLock writes(mWriteLock);
        if (!mWriteQueue.empty() || (mPendingWrite.Get() != nullptr && !mPendingWritten)) return false;
    }
    // An idle connection the peer closed (or sent anything on unasked) is not lent: the read pool
    // ends it or reads what came, and the request takes a fresh connection instead of being
    // written into the close.
    const tZKSocket socket = mSocket.load();
    if (socket != kZKInvalidSocket && mState.load() == kStateActive && ZKPlatform::SocketHasInput(socket)) return false;
    mLent = true;
    return true;
}

void cZKConnectionTCP::PushRequestId(uint64 id) {
    cZKScopedLock lock(mRequestIdLock);
    mRequestIds.push_back(id);
}
