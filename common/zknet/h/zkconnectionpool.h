#pragma once
// A set of connections one worker thread of the network manager watches with poll(): the listen
// pool hands ready listeners back for Accept, the read pool reads bytes into packets, frames them
// and posts every finished message as a cZKEvent_OnPacket, and the write pool writes queued
// packets. A failing connection is handed back with a negative code; the pool never closes one.
//
// Each poll set holds a wake-up descriptor: adding or removing a connection, queueing a packet
// and changing a connection's framing wake the pool at once. The write pool asks for POLLOUT only
// on connections with a packet that is due and sleeps until the next rate-limited packet is due.
// The read pool also finishes non-blocking client connects (with their time-out).
//
// Many connections may end together (thousands of idle clients going at once): every one a pass
// finds ended is handed back, one per call, without another poll, and joining or leaving costs
// the same whatever the pool holds, so a mass close costs in proportion to its size.
//
// The read pool keeps its connections in an epoll set (itself one descriptor of the poll set): a
// pass costs what its ready connections cost, not what the pool holds, so one more client costs
// the same with thousands open. A connection whose reading is held leaves the set when it turns
// readable and rejoins once let go; every connection's time-out is looked at once a second. The
// write pool looks only at the connections that were given something to write (their signal
// names them) until they have nothing left.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zkconnection.h"
#include "zkcriticalsection.h"
#include "zkplatform_socket.h"

class cIZKEventHandler;
class cIZKPacket;
class cIZKPacketHeader;
class cZKConnectionTCP;

// The signal a pool gives its connections: an eventfd in the pool's poll set.
// A signal given while an earlier one is still undrained writes nothing: the pool's pass after
// the drain looks at every connection anyway (a busy main thread queues a packet per answer).
class cZKPoolSignal : public tUnknown<cISemaphore> {
public:
    uint32 Wait(uint32) override { return Take() ? kWaitSignaled : kWaitTimeout; }
    uint32 Lock() override { return kWaitSignaled; }
    int32 Unlock() override { return 1; }
    bool Signal() override {
        if (!mRaised.exchange(true, std::memory_order_acq_rel)) mEvent.Signal();
        return true;
    }
    int32 Reset() override { return Take() ? 1 : 0; }
    uint32 RegisterHandle(ZKHandle) override { return 0; }
    void UnregisterHandle(ZKHandle) override {}
    uint32 GetLastResult() override { return kWaitSignaled; }
    ZKHandle GetHandle() const { return mEvent.GetHandle(); }
    // A connection that changed what its pool must look at (its framing, a packet to write):
    // noted, then signalled (Note leaves the signal to the caller).
    void Touch(cIZKConnection* connection) {
        Note(connection);
        Signal();
    }
    void Note(cIZKConnection* connection) {
        std::lock_guard<std::mutex> lock(mTouchedLock);
        mTouched.emplace_back(connection);
    }
    std::vector<tAutoRefCount<cIZKConnection>> TakeTouched() {
        std::vector<tAutoRefCount<cIZKConnection>> touched;
        std::lock_guard<std::mutex> lock(mTouchedLock);
        touched.swap(mTouched);
        return touched;
    }

private:
    // Drained first, lowered after: a signal between the two is covered by the pass that
    // follows (its work was queued before it), one after them writes again.
    bool Take() {
        const bool drained = mEvent.Drain();
        mRaised.exchange(false, std::memory_order_acq_rel);
        return drained;
    }
    ZKPlatform::cWakeEvent mEvent;
    std::atomic<bool> mRaised{false};
    std::mutex mTouchedLock;
    std::vector<tAutoRefCount<cIZKConnection>> mTouched;
};

// Wakes the pool behind `signal` for `connection`: a pool's own signal is told which one.
inline void ZKPoolWake(cISemaphore* signal, cIZKConnection* connection) {
    if (auto* pool = dynamic_cast<cZKPoolSignal*>(signal))
        pool->Touch(connection);
    else
        signal->Signal();
}

class cZKConnectionPool {
public:
    enum eKind : uint32 {
        kThreadClientRead = 0,
        kThreadClientWrite = 1,
        kThreadServer = 2,
    };
    static constexpr uint64 kInactivityMs = 60000;
    // Read pool: a request head that is still incomplete this long after its first byte ends its
    // connection (a client trickling a head in keeps the connection, and its descriptor, busy).
    static constexpr uint64 kHeadTimeoutMs = 20000;
    static constexpr int kMaxFramingSteps = 50;
    // Read pool: TLS handshake steps (a ClientHello answered, a key exchange finished) one pass
    // takes at most, after every other ready connection was served. A handshake with bytes waiting
    // joins the line of its source address (watched only for its peer's hang-up meanwhile), and a
    // pass steps the addresses' lines in turn, one step an address a round: a burst from some
    // addresses delays a new client from another by a pass or two, not by the burst's length.
    // An address with no handshake waiting takes its turn before the addresses already in line,
    // and the reports that came during a pass's steps are looked at before each next step.
    static constexpr int kMaxHandshakeStepsPerPass = 16;
    // Read pool: readiness reports one pass takes at most from its epoll set (in batches).
    static constexpr int kMaxReadyPerPass = 4096;
    static constexpr int kMaxWritesPerPass = 20;
    // The longest wait of a pool with nothing due: every change a pool must see signals it, so
    // this bound only limits how long a lost wake would go unseen (an idle program stays asleep).
    static constexpr uint32 kIdleWaitMs = 60000;
    // Bytes all pools copied to cut messages out of their reads, for the tests that bound it.
    static uint64 FramingBytesCopied();
    // Connections all read and write pools' passes looked at one by one (their time-out rounds
    // once a second left out), for the tests that bound it.
    static uint64 ConnectionsLookedAt();
    // TLS handshake steps all read pools took on accepted connections (see
    // kMaxHandshakeStepsPerPass), for the tests that bound them.
    static uint64 HandshakeSteps();
    // Handshakes the bound left for a later pass whose head clock started before their first step.
    static uint64 HandshakeClocksStartedWaiting();
    // Read passes all read pools took (each poll that returned), for the tests that count passes.
    static uint64 ReadPasses();
    // Connections in handshake all read pools closed on their peer's hang-up without a step.
    static uint64 HandshakesEndedByHangUp();

    // Called on the read thread when a connect started by AddConnecting finished: outcome
    // cZKConnectionTCP::kConnectDone or kConnectFailed.
    typedef std::function<void(cIZKConnection*, int32)> tConnectDone;

    cZKConnectionPool(uint32 kind, int32 seconds, int32 microseconds);
    virtual ~cZKConnectionPool();
    cZKConnectionPool(const cZKConnectionPool&) = delete;
    cZKConnectionPool& operator=(const cZKConnectionPool&) = delete;

    void Reset();
    bool IsEmpty();
    // Never full: poll has no 64-socket limit.
    bool IsFull() { return false; }
    // Queues a connection and wakes the pool; null only wakes it.
    void AddConnection(cIZKConnection* connection);
    void RemoveConnection(cIZKConnection* connection);
    bool FindConnection(cIZKConnection** out, const std::function<bool(cIZKConnection*)>& predicate);
    // The connections the predicate accepts (queued ones included).
    size_t CountConnections(const std::function<bool(cIZKConnection*)>& predicate);
    // Listen pool: no listener is polled (nothing accepted) before the time, in ms of ZKNetNowMs.
    void HoldListeners(uint64 untilMs) {
        mListenersHeldUntil.store(untilMs);
        Wake();
    }
    // One pass of the pool's thread; see the header comment. `*out` is set only when a connection
    // is handed back: the others an earlier pass found are handed back first, one a call.
    bool DoSelect(cIZKConnection** out, int32* result);
    void Wake() { mSignal->Signal(); }
    // Pool thread, while it does not call DoSelect: lets go of the connections the last pass
    // looked at (an emptied pool would otherwise keep the last ones that left).
    void DropPassCopies();

    // Read pool: a client connect in progress joins the poll set until it finishes.
    void AddConnecting(cZKConnectionTCP* connection);
    void SetConnectDone(const tConnectDone& fn) { mConnectDone = fn; }
    // Used when the pool has to post and the framework's handler is not the one (tests).
    void SetEventHandler(cIZKEventHandler* handler);

    uint32 GetKind() const { return mKind; }
    size_t GetConnectionCount();
    size_t GetConnectingCount();

private:
    struct cWatched {
        tAutoRefCount<cIZKConnection> mConnection;
        ZKHandle mSocket = kInvalidHandle;
        // Read pool: the connection's mark in the epoll set (never reused).
        uint64 mToken = 0;
    };

    // Read pool (see the header comment): one pass.
    bool DoSelectRead(cIZKConnection** out, int32* result);
    // Write pool: one pass over the connections with something to write.
    bool DoSelectWrite(cIZKConnection** out, int32* result);
    // Under mLock: the read pool's epoll registration of a joining, leaving, held or let-go
    // connection (only while the descriptor is still the connection's own).
    void WatchJoined(cWatched& w);
    void WatchLeft(const cWatched& w);
    enum eWatch { kWatchOff, kWatchRead, kWatchHangUp };
    // kWatchRead: readable or hung up; kWatchHangUp: the peer's hang-up only (a handshake in line).
    void WatchSocket(cIZKConnection* connection, eWatch how);
    // Read pool thread: a handshake with bytes waiting joins its address's line (once).
    void QueueHandshake(cIZKConnection* connection);
    // Read pool thread: up to `most` handshakes, taken from the lines in turn.
    void TakeHandshakeTurns(std::vector<tAutoRefCount<cIZKConnection>>& steps, size_t most);

    void MoveQueuedConnections();
    // Under mLock: takes the connection out of mConnections (the last one fills its place).
    bool EraseWatched(cIZKConnection* connection);
    // The next connection an earlier pass handed back that is still in the pool.
    bool TakeHandedBack(cIZKConnection** out, int32* result);
    cIZKEventHandler* EventHandler();
    int TimeoutMs() const;
    // Runs the read and framing steps of one readable connection; false when it handed the
    // connection back (or dropped the read).
    // Read pool: whether the connection holds read bytes that wait to be framed (backlog or stalled).
    bool HoldsUnframed(const cIZKConnection* connection) const;
    bool OnRead(cIZKConnection* connection, cIZKConnection** out, int32* result);
    // Frames `packet` after `bytes` were added to it; false when the connection is handed back.
    bool FramePacket(cIZKConnection* connection, cIZKPacket* packet, int64 bytes, cIZKConnection** out, int32* result);
    // After a datagram was framed: delivers what waits for its end, or drops it.
    bool EndDatagram(cIZKConnection* connection);
    // Frames bytes held under an old framing with the connection's current one.
    bool ReframeHeld(cIZKConnection* connection, cIZKConnection** out, int32* result);
    bool OnWrite(cIZKConnection* connection, cIZKConnection** out, int32* result);
    bool AllocPacket(cIZKPacket** out, uint32 classId, uint32 role);
    // A framing object of the connection's class for a held packet whose framing is older.
    bool Reattach(cIZKConnection* connection, cIZKPacket* packet);
    // Read pool: notes whether a server connection waits for the rest of a request head.
    void TrackHead(cIZKConnection* connection, cIZKPacketHeader* framing, int32 result);
    // Read pool: the TLS bytes before a head are part of it: the head's clock runs from the first
    // byte of the handshake, and stops for a connection that finished it and holds no head bytes.
    void TrackHandshake(cIZKConnection* connection, cIZKPacket* packet);
    // A handshake left for a later pass has bytes waiting already: the head rule counts from now.
    void StartHandshakeClock(cIZKConnection* connection);
    // Read pool: an accepted TLS connection whose handshake is not finished.
    static bool InHandshake(cIZKConnection* connection);
    // Tells the server a request's head is in (or its chunked body ran past the limit); the
    // connection's reading is held until the server lets it go on.
    bool PostRequestHead(cIZKPacketHeader* framing, cIZKConnection* connection, int32 notice);
    bool PostPacket(cIZKPacket* packet, cIZKConnection* connection);
    // Queues the connection to be handed back with `code` (see TakeHandedBack).
    void HandBack(cIZKConnection* connection, cIZKConnection** out, int32* result, int32 code);
    void HandBackEnded(cIZKConnection* c, cIZKConnection** out, int32* result);
    bool EndPass(cIZKConnection** out, int32* result, int64 found);
    bool PollFailed(cIZKConnection** out, int32* result);
    void MoveStalledOn();
    // Still this pool's (the network manager has not taken it out).
    bool Listed(cIZKConnection* c);
    void LogSocketError(cIZKConnection* connection, const char* reason);
    // The connects that finished or timed out in this pass.
    void ServeConnecting(const std::vector<std::pair<tAutoRefCount<cZKConnectionTCP>, uint32>>& ready);

    uint32 mKind;
    int32 mTimeoutSeconds;
    int32 mTimeoutMicroseconds;
    std::vector<cWatched> mConnections;
    // Where each connection is in mConnections, and a count that changes whenever one joins or
    // leaves (both under mLock).
    std::unordered_map<cIZKConnection*, size_t> mIndex;
    uint64 mMembership = 0;
    std::mutex mLock;
    // The pool thread's copy of the connections and their poll entries (the signal first), kept
    // from pass to pass and made again only when mMembership moved.
    std::vector<tAutoRefCount<cIZKConnection>> mPassWatched;
    std::vector<ZKPlatform::cPollEntry> mPassEntries;
    std::vector<ZKHandle> mPassSockets;
    uint64 mPassMembership = ~0ull;
    // Connections a pass handed back that the pool's thread has not given out yet.
    std::deque<std::pair<tAutoRefCount<cIZKConnection>, int32>> mHandedBack;
    std::mutex mAddQueueLock;
    std::vector<tAutoRefCount<cIZKConnection>> mAddQueue;
    tAutoRefCount<cZKPoolSignal> mSignal;
    uint32 mSignalWaitMs;
    std::mutex mHandlerLock;
    tAutoRefCount<cIZKEventHandler> mpEventHandler;

    // Read pool: connections holding whole messages that one pass could not frame (more than
    // kMaxFramingSteps in one read). They are framed in the next pass without waiting for the
    // socket, since their bytes have already left it.
    std::vector<tAutoRefCount<cIZKConnection>> mBacklog;
    // Read pool: connections whose framing stopped while their queued work was full
    // (IsQueueFull), their bytes kept; they go to the backlog once it is done.
    std::vector<tAutoRefCount<cIZKConnection>> mStalled;
    // Read pool, during a pass: the connections in mStalled and mBacklog, which read no more
    // until what they hold is framed.
    std::unordered_set<const cIZKConnection*> mUnframed;

    // Read pool: when the first byte of the request head each incoming server connection waits
    // for came, by connection id (read thread only).
    std::unordered_map<uint32, uint64> mHeadSince;
    // Listen pool: see HoldListeners.
    std::atomic<uint64> mListenersHeldUntil{0};

    // Read pool: the epoll set and, under mLock, its marks: connection by mark and by id, and
    // which mark each descriptor is registered for.
    int mEpoll = -1;
    uint64 mNextToken = 1;
    std::unordered_map<uint64, cIZKConnection*> mByToken;
    std::unordered_map<uint32, cIZKConnection*> mById;
    std::unordered_map<ZKHandle, uint64> mSocketOwner;
    // Read pool thread: connections taken out of the epoll set while their reading is held or
    // their bytes wait to be framed, and when every connection is next looked at.
    std::vector<tAutoRefCount<cIZKConnection>> mParked;
    // Read pool thread: handshakes waiting for their step, in one line per source address (see
    // kMaxHandshakeStepsPerPass); the addresses that came with none waiting go before the others.
    std::unordered_map<uint64, std::deque<tAutoRefCount<cIZKConnection>>> mHandshakeLines;
    std::deque<uint64> mNewHandshakeTurns;
    std::deque<uint64> mHandshakeTurns;
    std::unordered_set<const cIZKConnection*> mHandshakeQueued;
    uint64 mNextSweep = 0;
    static constexpr uint64 kSweepMs = 1000;
    // Write pool thread: the connections that may have something to write.
    std::vector<tAutoRefCount<cIZKConnection>> mWriting;
    std::unordered_set<const cIZKConnection*> mWritingSet;
    // Write pool, under mLock: those that joined since the last pass.
    std::vector<tAutoRefCount<cIZKConnection>> mJoined;

    // Read pool: connects in progress (read thread only, plus the queue).
    std::vector<tAutoRefCount<cZKConnectionTCP>> mConnecting;
    std::mutex mConnectingQueueLock;
    std::vector<tAutoRefCount<cZKConnectionTCP>> mConnectingQueue;
    std::atomic<size_t> mConnectingCount{0};
    tConnectDone mConnectDone;
};
