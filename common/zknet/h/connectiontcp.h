#pragma once
// The TCP connection (class 220): a socket with a role, a protocol and its framing, a write
// queue, the partial read packet, the request ids awaiting answers and an optional TLS layer.
//
// Every socket is non-blocking. A client connect is started by BeginConnect and finished by
// ContinueConnect when the socket is ready (the read pool drives both, with a 10 s time-out);
// Connect does the same in one blocking call. TLS reads and writes of one connection are kept
// apart by a per-connection lock that is never held across a wait.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zkconnection.h"
#include "zkcriticalsection.h"
#include "zkhostdef.h"
#include "zkpacket.h"
#include "zkpackettracker.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class cIZKClock;

// The network layer's clock in milliseconds: the framework clock, a monotonic clock when no
// framework runs, or the clock a test installed.
uint64 ZKNetNowMs();

namespace ZKNet {
// Installs the clock the network layer's time-outs, linger and rate limits follow (null: back to
// the framework clock). The framework library keeps its own clock, out of a test's reach.
void SetClock(cIZKClock* clock);
}  // namespace ZKNet

// Accepted connections still in their TLS handshake, counted by source address share (see
// ZKNet::AddressShareKey), so that one address's burst cannot hold every handshake slot.
class cZKHandshakeShares {
public:
    // One more for `key`, unless `max` are held already.
    bool Take(uint64 key, uint32 max);
    void Give(uint64 key);
    uint32 Held(uint64 key);

private:
    std::mutex mLock;
    std::unordered_map<uint64, uint32> mHeld;
};

class cZKConnectionTCP : public tAtomicUnknown<cIZKConnection> {
public:
    static constexpr uint32 kClassId = 220;
    static constexpr int32 kConnectAttempts = 10;
    static constexpr uint64 kLingerMs = 5000;
    static constexpr uint64 kConnectTimeoutMs = 10000;
    // The system's maximum (the kernel caps it at net.core.somaxconn): a burst of connects
    // beyond a smaller queue loses SYNs, and each lost one waits a second for its retry.
    static constexpr int kListenBacklog = SOMAXCONN;
    // What one websocket client's frames may leave queued at once, in events not yet handled
    // and, apart, in answers not yet written: a flood of tiny frames (empty pings, empty
    // continuations) then waits in the client's own socket instead of in this process (some
    // hundred KB at most). Reading goes on once the count is down to half.
    static constexpr uint32 kMaxQueuedWork = 1024;
    // What one HTTP client may have waiting here: requests not yet answered (kMaxUnsentAnswers)
    // and answers written but not sent (as many, or kMaxUnsentAnswerBytes). Past a bound its
    // requests wait in its own socket until it reads (down to half again).
    static constexpr uint32 kMaxUnsentAnswers = 64;
    static constexpr uint64 kMaxUnsentAnswerBytes = 1u << 20;

    // Outcomes of the connect steps.
    enum eConnectStep : int32 {
        kConnectFailed = -1,
        kConnectPending = 0,
        kConnectDone = 1,
    };

    explicit cZKConnectionTCP(uint32 id);
    ~cZKConnectionTCP() override;
    cZKConnectionTCP(const cZKConnectionTCP&) = delete;
    cZKConnectionTCP& operator=(const cZKConnectionTCP&) = delete;

    void SetVerbose(bool verbose) override { mVerbose = verbose; }
    bool IsVerbose() override { return mVerbose.load(); }
    uint32 GetId() override { return mId; }
    void SetFlags(uint32 flags) override;
    void AddFlags(uint32 bits) override { mFlags.fetch_or(bits); }
    uint32 GetFlags() override { return mFlags.load(); }
    bool HasFlags(uint32 mask) override { return (mFlags.load() & mask) != 0; }
    void SetCallback(const tZKPacketCallback& callback) override;
    tZKPacketCallback GetCallback() override;
    uint32 GetTransportType() override { return 0; }
    void SetProtocol(uint32 protocol) override;
    uint32 GetProtocol() override { return mProtocol.load(); }
    void SetNextProtocol(uint32 protocol) override { mNextProtocol = protocol; }
    uint32 GetNextProtocol() override { return mNextProtocol.load(); }
    void SetRole(uint32 role) override { mRole = role; }
    uint32 GetRole() override { return mRole; }
    void SetPacketRate(int32 rate) override;
    int32 GetPacketRate() override;
    void SetState(uint32 state) override;
    uint32 GetState() override { return mState.load(); }
    uint32 GetFramingClassId() override { return mFramingClassId.load(); }
    void SetFramingClassId(uint32 classId) override;
    void SetUserValue(int32 value) override { mUserValue = value; }
    int32 GetUserValue() override { return mUserValue.load(); }
    // A copied host definition builds its address text on first use; it is built here, on the
    // setter's thread, so that the pools' threads only ever read it.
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
    void TransferRate(int32 sent, int32 received, float seconds) override;
    void SetWriteSignal(cISemaphore* signal) override { mpWriteSignal = signal; }
    uint64 GetLastActivityTime() override { return mLastActivity.load(); }
    uint64 GetBytesSent() override { return mBytesSent.load(); }
    uint64 GetBytesReceived() override { return mBytesReceived.load(); }
    uint64 PeekRequestId() override;
    uint64 PopRequestId() override;
    void PushRequestId(uint64 id) override;
    bool TryLend() override;
    uint64 GetWriteDueTime() override;
    void SetReadSignal(cISemaphore* signal) override { mpReadSignal = signal; }
    void HoldReading(bool hold) override;
    bool IsReadingHeld() override { return mReadHeld.load() || IsQueueFull(); }
    void SetBodyLimit(uint64 bytes) override { mBodyLimit.store(bytes); }
    uint64 TakeBodyLimit() override { return mBodyLimit.exchange(kNoBodyLimit); }
    bool CertificateRefused() override { return mCertificateRefused.load(); }
    void CountQueuedEvent(bool added) override;
    bool IsQueueFull() override;
    void NotePeerClosed() override { mPeerClosed.store(true); }
    bool IsPeerClosed() override;
    bool OwesAnswers() override;
    bool CloseAtOnce() override;

    // TLS set-up (client: empty file names).
    bool CreateSSLContext();
    bool ConfigSSLContext(const char* certificateFile, const char* keyFile);
    // One handshake step; true when the handshake finished or (server) goes on in later reads.
    bool ConnectSSL();
    void DisplaySSLError(const char* message);
    // Server side of an accepted connection: TLS set-up from the certificate files under AppCWD.
    bool Accept();
    bool UsesTLS() const { return mUseTLS.load(); }
    // Whether the TLS handshake has finished (false without TLS).
    bool IsHandshakeDone();
    // Whether a handshake began (its first bytes came) and has not finished.
    bool IsHandshakeUnderWay();
    // Whether the connection still holds a TLS session or context (given back at Disconnect).
    bool HoldsTlsState();
    // The handshake share the connection holds (taken by its acceptor) until its handshake
    // finishes or its TLS state goes.
    void HoldHandshakeShare(const std::shared_ptr<cZKHandshakeShares>& shares, uint64 key);

    // Non-blocking client connect: starts it (one attempt used). Done, pending or failed; a
    // failed attempt closes its socket at once (a connect that never became Active needs no
    // linger).
    int32 BeginConnect();
    // With the poll bits the socket reported (0: none, a time-out check): finishes the TCP
    // connect and the TLS handshake; fails once the connect time-out has passed.
    int32 ContinueConnect(uint32 readyEvents);
    // What the pending connect waits for (ZKPlatform poll bits) and until when.
    // Resolves the remote host's name (blocking; the network manager calls it on its resolver
    // thread). A name that failed once is not looked up again by BeginConnect.
    bool ResolveRemote();
    bool NeedsResolve() { return !mRemoteHost.IsResolved() && !mResolveTried.load(); }
    uint32 GetConnectWaitEvents() const { return mConnectWait; }
    uint64 GetConnectDeadline() const { return mConnectDeadline; }
    bool IsConnecting() const { return mConnecting.load(); }

    // Debug switch for every connection: verbose connections also log what they read, with
    // credentials redacted. Off by default: received bytes never reach the log.
    static void SetLogContent(bool on);
    static bool IsLogContent();

    uint64 GetPacketsWritten() const { return mPacketsWritten.load(); }
    uint64 GetReadCount() const { return mReadCount.load(); }
    uint64 GetConnectTime() const { return mConnectTime.load(); }

private:
    // Abandons a failed connect attempt: TLS objects and socket go, the state becomes Inactive.
    void FailConnect(const char* what, int error);
    // Frees the TLS objects (under mTlsLock).
    void FreeTLSLocked();
    int32 HandshakeStepLocked();
    // Whether the host is still trusted as at this connection's handshake (true without TLS).
    bool TrustStillHolds();
    // Writes `packet` on the caller's thread when nothing else waits to be written and the
    // socket takes it; what would block is handed to the write thread. False: not attempted.
    bool WriteNow(cIZKPacket* packet);
    int32 WriteRecordLocked(cIZKPacket* packet);
    // A plain read into an empty packet, sized to what arrived; the rest of ReadRecord's
    // answers for a read that brought nothing.
    static constexpr uint64 kReadScratchSize = 256 * 1024;
    int32 ReadIntoNewPacket(cIZKPacket* packet, uint64 part);
    int32 ReadFailed(int64 n, int error, cIZKPacket* packet);
    void TouchActivity() { mLastActivity = ZKNetNowMs(); }
    // Under mWriteLock: a packet waits, or one is not written whole yet.
    bool WritesLeftLocked() const {
        return !mWriteQueue.empty() || (mPendingWrite.Get() != nullptr && !mPendingWritten);
    }
    // A peer that closed is owed nothing more: the read thread is told, and ends the connection.
    void WakeIfSettled();
    // The socket and the TLS objects go; the state becomes Inactive.
    void CloseSocket();

    // Switched on by owners on the main thread while the pools run.
    std::atomic<bool> mVerbose{false};
    uint64 mNextWriteTime = 0;
    uint32 mId;
    std::atomic<uint32> mFlags{0};
    std::atomic<int32> mUserValue{0};
    std::atomic<uint32> mProtocol{0};
    std::atomic<uint32> mNextProtocol{0};
    std::atomic<uint32> mFramingClassId{0};
    uint32 mRole = kTypeOutgoing;
    int32 mPacketRate = 0;
    std::atomic<uint32> mState{kStateInvalid};
    std::atomic<int32> mConnectAttempts{kConnectAttempts};
    std::atomic<bool> mCertificateRefused{false};
    std::atomic<tZKSocket> mSocket{kZKInvalidSocket};
    std::atomic<bool> mUseTLS{false};
    std::atomic<bool> mStandardClientTLS{true};
    SSL_CTX* mpSSLCtx = nullptr;
    SSL* mpSSL = nullptr;
    tAutoRefCount<cIZKPacketTracker> mpTracker;
    // Set by the pools' threads, used by any thread that queues or switches framing.
    std::atomic<cISemaphore*> mpWriteSignal{nullptr};
    std::atomic<cISemaphore*> mpReadSignal{nullptr};
    std::atomic<bool> mReadHeld{false};
    std::atomic<bool> mPeerClosed{false};
    std::atomic<uint32> mQueuedEvents{0};
    std::atomic<uint32> mQueuedWrites{0};
    // Set when a count reached kMaxQueuedWork, cleared when it is down to half again.
    std::atomic<bool> mEventsFull{false};
    std::atomic<bool> mWritesFull{false};
    static void CountUp(std::atomic<uint32>& count, std::atomic<bool>& full);
    void CountDown(std::atomic<uint32>& count, std::atomic<bool>& full);
    // A packet joined, or left, the writes not yet sent (with mQueuedWrites).
    void CountUnsent(cIZKPacket* packet, bool added);
    // The bytes of the packets counted in mQueuedWrites, and whether they, or their count, passed
    // an HTTP client's bounds (cleared at half of both).
    std::atomic<uint64> mQueuedWriteBytes{0};
    std::atomic<bool> mAnswersFull{false};
    // Set when an HTTP client's requests not yet handled reached kMaxUnsentAnswers, cleared at half.
    std::atomic<bool> mRequestsFull{false};
    std::atomic<uint64> mBodyLimit{kNoBodyLimit};
    cZKHostDef mLocalHost;
    cZKHostDef mRemoteHost;
    cZKCriticalSection mWriteLock;
    std::deque<tAutoRefCount<cIZKPacket>> mWriteQueue;
    tAutoRefCount<cIZKPacket> mPendingWrite;
    // The pending packet's last byte went out (under mWriteLock): the write thread clears it a
    // moment later, and the answer may come first; the connection is free for the next request then.
    bool mPendingWritten = false;
    // Held while the tracker writes, and while the write thread picks its next packet, so a
    // write made at once on a sending thread never interleaves with the write thread's. TryLend
    // waits for it: a packet's last bytes are noted before it is given up.
    std::mutex mWriteTurn;
    tAutoRefCount<cIZKPacket> mReadPacket;
    std::atomic<uint64> mDisconnectTime{0};
    uint64 mLinger = kLingerMs;
    std::atomic<uint64> mCloseTime{0};
    std::atomic<uint64> mLastActivity{0};
    std::atomic<uint64> mConnectTime{0};
    std::atomic<uint64> mBytesSent{0};
    std::atomic<uint64> mBytesReceived{0};
    std::atomic<uint64> mReadCount{0};
    std::atomic<uint64> mPacketsWritten{0};
    uint32 mUpBitsPerSecond = 0;
    uint32 mDownBitsPerSecond = 0;
    std::mutex mCallbackLock;
    tZKPacketCallback mCallback;
    cZKCriticalSection mRequestIdLock;
    std::deque<uint64> mRequestIds;
    bool mLent = false;  // under mRequestIdLock

    // Serialises SSL_read, SSL_write, the handshake, SSL_shutdown and SSL_free of mpSSL, and
    // Disconnect's shutdown of the descriptor with CloseSocket's close of it.
    std::mutex mTlsLock;
    // Name or address the server certificate must carry, and the pin when there is one.
    std::string mVerifyName;
    uint8 mPin[32] = {};
    bool mPinned = false;
    bool mLearnPin = false;  // the host's first certificate becomes its pin (ZKTls::LearnHostPin)
    bool mHandshakeDone = false;
    // See HoldHandshakeShare (under mTlsLock).
    std::shared_ptr<cZKHandshakeShares> mHandshakeShares;
    uint64 mHandshakeShareKey = 0;
    void GiveHandshakeShareLocked();
    // A client saw the end of the TLS stream together with data: the next read reports it.
    bool mTlsEnded = false;
    // A TLS write that must first read (renegotiation, unfinished handshake) waits a little
    // instead of spinning on a writable socket.
    std::atomic<bool> mWriteWantsRead{false};
    // Connect in progress.
    std::atomic<bool> mConnecting{false};
    std::atomic<bool> mResolveTried{false};
    bool mTcpConnected = false;
    uint32 mConnectWait = 0;
    uint64 mConnectDeadline = 0;
};
