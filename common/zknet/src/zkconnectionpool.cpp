#include "zkconnectionpool.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "connectiontcp.h"
#include "zkassert.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkpackettracker.h"
#include "zkplatform_process.h"
#include "zkprocess.h"

namespace {

// Ids of the framing objects the read pools make, in allocation order.
std::atomic<uint32> gFramingId{0};
// Bytes copied to cut messages out of what was read (see FramePacket).
std::atomic<uint64> gFramingCopied{0};
// Connections the read and write pools' passes looked at (see ConnectionsLookedAt).
std::atomic<uint64> gLookedAt{0};
// TLS handshake steps the read pools took (see HandshakeSteps).
std::atomic<uint64> gHandshakeSteps{0};
// Head clocks started for handshakes left for a later pass (see HandshakeClocksStartedWaiting).
std::atomic<uint64> gHandshakeClocksWaiting{0};
// Read passes (see ReadPasses) and handshakes ended by a hang-up (see HandshakesEndedByHangUp).
std::atomic<uint64> gReadPasses{0};
std::atomic<uint64> gHandshakeHangUps{0};
// What the read pool's epoll set reports for a connection it reads (a hang-up is reported even
// behind unread bytes), and for a handshake waiting in its address's line.
constexpr uint32 kEpollRead = EPOLLIN | EPOLLRDHUP;
constexpr uint32 kEpollHangUp = EPOLLRDHUP;
constexpr uint32 kEpollEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

template <class T>
bool Create(uint32 cid, T** out) {
    *out = nullptr;
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr && fw->CreateObject(cid, T::kIID, reinterpret_cast<void**>(out), __FILE__, __LINE__) &&
           *out != nullptr;
}

}  // namespace

cZKConnectionPool::cZKConnectionPool(uint32 kind, int32 seconds, int32 microseconds)
    : mKind(kind), mTimeoutSeconds(seconds), mTimeoutMicroseconds(microseconds) {
    mSignal = new ZK_NEW(kMemNetwork, "cZKPoolSignal") cZKPoolSignal();
    mSignalWaitMs = kIdleWaitMs;
    if (mKind == kThreadClientRead) {
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        // Without one the pool polls every connection each pass, as the others do.
        if (mEpoll < 0) ZKLog(3, kLogNETW, "cZKConnectionPool: no epoll set (%d): every pass polls every connection", errno);
    }
    Reset();
}

cZKConnectionPool::~cZKConnectionPool() {
    if (mEpoll >= 0) close(mEpoll);
}

void cZKConnectionPool::Reset() {
    std::vector<cWatched> dropped;
    std::vector<tAutoRefCount<cIZKConnection>> queued;
    std::vector<tAutoRefCount<cZKConnectionTCP>> connecting;
    {
        std::lock_guard<std::mutex> lock(mLock);
        for (const cWatched& w : mConnections) WatchLeft(w);
        dropped.swap(mConnections);
        mIndex.clear();
        ++mMembership;
        connecting.swap(mConnecting);
    }
    mHandedBack.clear();
    mPassWatched.clear();
    mParked.clear();
    mHandshakeLines.clear();
    mNewHandshakeTurns.clear();
    mHandshakeTurns.clear();
    mHandshakeQueued.clear();
    mWriting.clear();
    mWritingSet.clear();
    mSignal->TakeTouched();
    {
        std::lock_guard<std::mutex> lock(mLock);
        mJoined.clear();
    }
    mStalled.clear();
    mUnframed.clear();
    {
        std::lock_guard<std::mutex> lock(mAddQueueLock);
        queued.swap(mAddQueue);
    }
    {
        std::lock_guard<std::mutex> lock(mConnectingQueueLock);
        for (auto& c : mConnectingQueue) connecting.push_back(c);
        mConnectingQueue.clear();
    }
    mConnectingCount = 0;
    for (cWatched& w : dropped) {
        w.mConnection->SetWriteSignal(nullptr);
        w.mConnection->SetReadSignal(nullptr);
    }
}

bool cZKConnectionPool::IsEmpty() {
    // Connections still waiting to join count: the pool's thread must run to take them in.
    std::scoped_lock lock(mLock, mAddQueueLock);
    return mConnections.empty() && mAddQueue.empty();
}

size_t cZKConnectionPool::GetConnectionCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mConnections.size();
}

size_t cZKConnectionPool::GetConnectingCount() { return mConnectingCount.load(); }

void cZKConnectionPool::AddConnection(cIZKConnection* connection) {
    if (connection != nullptr) {
        std::lock_guard<std::mutex> lock(mAddQueueLock);
        mAddQueue.emplace_back(connection);
    }
    // A new connection is watched at once, not after the current wait.
    mSignal->Signal();
}

void cZKConnectionPool::AddConnecting(cZKConnectionTCP* connection) {
    if (connection == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mConnectingQueueLock);
        mConnectingQueue.emplace_back(connection);
    }
    mConnectingCount.fetch_add(1);
    mSignal->Signal();
}

void cZKConnectionPool::RemoveConnection(cIZKConnection* connection) {
    // Released after the locks: the last reference may close the socket.
    tAutoRefCount<cIZKConnection> removed;
    {
        // Both lists at once: a connection moving from the queue into the list is never missed.
        std::scoped_lock lock(mLock, mAddQueueLock);
        if (EraseWatched(connection)) {
            removed = connection;
        } else {
            // Still queued: it never joined.
            for (auto it = mAddQueue.begin(); it != mAddQueue.end(); ++it) {
                if (it->Get() == connection) {
                    removed = it->Get();
                    mAddQueue.erase(it);
                    break;
                }
            }
        }
    }
    mSignal->Signal();
}

bool cZKConnectionPool::EraseWatched(cIZKConnection* connection) {
    auto found = mIndex.find(connection);
    if (found == mIndex.end()) return false;
    const size_t at = found->second;
    mIndex.erase(found);
    WatchLeft(mConnections[at]);
    if (at + 1 != mConnections.size()) {
        mConnections[at] = std::move(mConnections.back());
        mIndex[mConnections[at].mConnection.Get()] = at;
    }
    mConnections.pop_back();
    ++mMembership;
    return true;
}

bool cZKConnectionPool::FindConnection(cIZKConnection** out, const std::function<bool(cIZKConnection*)>& predicate) {
    *out = nullptr;
    std::scoped_lock lock(mLock, mAddQueueLock);
    for (cWatched& w : mConnections) {
        if (predicate(w.mConnection.Get()))
            return w.mConnection->QueryInterface(kIID_cIZKConnection, reinterpret_cast<void**>(out));
    }
    // One that is queued to join belongs to the pool too: a request sent right after the
    // connect event must not have it connected a second time.
    for (auto& queued : mAddQueue) {
        if (predicate(queued.Get())) return queued->QueryInterface(kIID_cIZKConnection, reinterpret_cast<void**>(out));
    }
    return false;
}

void cZKConnectionPool::SetEventHandler(cIZKEventHandler* handler) {
    std::lock_guard<std::mutex> lock(mHandlerLock);
    mpEventHandler = handler;
}

cIZKEventHandler* cZKConnectionPool::EventHandler() {
    std::lock_guard<std::mutex> lock(mHandlerLock);
    if (mpEventHandler.Get() == nullptr) mpEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    return mpEventHandler.Get();
}

void cZKConnectionPool::MoveQueuedConnections() {
    {
        // A connection is in the queue or in the list at every moment: a count of the pool's
        // connections (an address's share) or a removal never misses one on its way.
        std::scoped_lock lock(mLock, mAddQueueLock);
        while (!mAddQueue.empty()) {
            cIZKConnection* next = mAddQueue.back().Get();
            if (mKind == kThreadClientWrite) next->SetWriteSignal(mSignal.Get());
            if (mKind == kThreadClientRead) next->SetReadSignal(mSignal.Get());
            cWatched w;
            w.mConnection = next;
            w.mSocket = next->GetSocket();
            if (mIndex.emplace(next, mConnections.size()).second) {
                WatchJoined(w);
                if (mKind == kThreadClientWrite) mJoined.emplace_back(next);
                mConnections.push_back(w);
                ++mMembership;
            }
            mAddQueue.pop_back();
        }
    }
    if (mKind == kThreadClientRead) {
        std::lock_guard<std::mutex> lock(mConnectingQueueLock);
        for (auto& c : mConnectingQueue) mConnecting.push_back(c);
        mConnectingQueue.clear();
    }
}

size_t cZKConnectionPool::CountConnections(const std::function<bool(cIZKConnection*)>& predicate) {
    size_t n = 0;
    std::scoped_lock lock(mLock, mAddQueueLock);
    for (const cWatched& w : mConnections) n += predicate(w.mConnection.Get()) ? 1 : 0;
    for (const auto& c : mAddQueue) n += predicate(c.Get()) ? 1 : 0;
    return n;
}

void cZKConnectionPool::TrackHead(cIZKConnection* connection, cIZKPacketHeader* framing, int32 result) {
    if (!connection->HasFlags(cIZKConnection::kFlagsHoldBodies) || connection->GetRole() != cIZKConnection::kTypeIncoming)
        return;
    const uint32 id = connection->GetId();
    // Bytes of a head whose end has not come: the clock runs from the first of them.
    const bool waiting = result == cIZKPacketHeader::kIncomplete && framing->GetPartIndex() == 0 &&
                         framing->GetHeaderSize() == 0 && framing->GetDirection() == cIZKPacketHeader::kDirectionRequest;
    if (waiting)
        mHeadSince.emplace(id, ZKNetNowMs());
    else
        mHeadSince.erase(id);
}

bool cZKConnectionPool::InHandshake(cIZKConnection* connection) {
    if (connection->GetRole() != cIZKConnection::kTypeIncoming || !connection->HasFlags(cIZKConnection::kFlagsTLS))
        return false;
    cZKConnectionTCP* tcp = dynamic_cast<cZKConnectionTCP*>(connection);
    return tcp != nullptr && tcp->UsesTLS() && !tcp->IsHandshakeDone();
}

void cZKConnectionPool::TrackHandshake(cIZKConnection* connection, cIZKPacket* packet) {
    if (!connection->HasFlags(cIZKConnection::kFlagsHoldBodies) ||
        connection->GetRole() != cIZKConnection::kTypeIncoming || !connection->HasFlags(cIZKConnection::kFlagsTLS))
        return;
    cZKConnectionTCP* tcp = dynamic_cast<cZKConnectionTCP*>(connection);
    if (tcp != nullptr && tcp->IsHandshakeUnderWay())
        mHeadSince.emplace(connection->GetId(), ZKNetNowMs());
    else if (packet == nullptr || packet->GetSize() == 0)
        mHeadSince.erase(connection->GetId());
}

void cZKConnectionPool::StartHandshakeClock(cIZKConnection* connection) {
    if (connection->HasFlags(cIZKConnection::kFlagsHoldBodies) &&
        mHeadSince.emplace(connection->GetId(), ZKNetNowMs()).second)
        gHandshakeClocksWaiting.fetch_add(1, std::memory_order_relaxed);
}

int cZKConnectionPool::TimeoutMs() const {
    return mTimeoutSeconds * 1000 + (mTimeoutMicroseconds + 999) / 1000;
}

// Stalled connections whose queued work is done (or that ended) are framed on.
void cZKConnectionPool::MoveStalledOn() {
    for (size_t k = 0; k < mStalled.size();) {
        cIZKConnection* c = mStalled[k].Get();
        if (c->GetState() == cIZKConnection::kStateActive && c->IsQueueFull()) {
            ++k;
            continue;
        }
        mBacklog.push_back(std::move(mStalled[k]));
        mStalled[k] = std::move(mStalled.back());
        mStalled.pop_back();
    }
}

// A poll that failed: what was handed back already goes first, else the pass fails.
bool cZKConnectionPool::PollFailed(cIZKConnection** out, int32* result) {
    const int err = ZKPlatform::LastSocketError();
    ZKDebugLog("select failed: we=%d, se= %d, e=%d -- enotsock = %d", err, err, errno, 10038);
    if (TakeHandedBack(out, result)) return *result > 0;
    *result = -2;
    return false;
}

// The end of a pass that found `found` connections ready: what it handed back goes first.
bool cZKConnectionPool::EndPass(cIZKConnection** out, int32* result, int64 found) {
    if (TakeHandedBack(out, result)) return *result > 0;
    if (found == 0) *result = 0;
    return *result > 0;
}

// A connection that ended without a word to the pool: marked inactive and handed back.
void cZKConnectionPool::HandBackEnded(cIZKConnection* c, cIZKConnection** out, int32* result) {
    ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::DoSelect.not active", (int)c->GetId());
    LogSocketError(c, "not active");
    c->SetState(cIZKConnection::kStateInactive);
    HandBack(c, out, result, -2);
}

bool cZKConnectionPool::Listed(cIZKConnection* c) {
    std::lock_guard<std::mutex> lock(mLock);
    return mIndex.find(c) != mIndex.end();
}

void cZKConnectionPool::HandBack(cIZKConnection* connection, cIZKConnection**, int32*, int32 code) {
    mHandedBack.emplace_back(connection, code);
}

void cZKConnectionPool::WatchJoined(cWatched& w) {
    if (mEpoll < 0) return;
    w.mToken = mNextToken++;
    mByToken[w.mToken] = w.mConnection.Get();
    mById[w.mConnection->GetId()] = w.mConnection.Get();
    if (w.mSocket == kInvalidHandle) return;
    // A descriptor a connection that left unnoticed still claims is this one's now.
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, w.mSocket, nullptr);
    mSocketOwner[w.mSocket] = w.mToken;
    epoll_event e{};
    e.events = kEpollRead;
    e.data.u64 = w.mToken;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, w.mSocket, &e) != 0)
        ZKLog(5, kLogNETW, "(%d) cZKConnectionPool: not watched (%d)", (int)w.mConnection->GetId(), errno);
}

void cZKConnectionPool::WatchLeft(const cWatched& w) {
    if (mEpoll < 0 || w.mToken == 0) return;
    mByToken.erase(w.mToken);
    auto id = mById.find(w.mConnection->GetId());
    if (id != mById.end() && id->second == w.mConnection.Get()) mById.erase(id);
    auto owner = mSocketOwner.find(w.mSocket);
    if (owner == mSocketOwner.end() || owner->second != w.mToken) return;
    mSocketOwner.erase(owner);
    epoll_ctl(mEpoll, EPOLL_CTL_DEL, w.mSocket, nullptr);
}

void cZKConnectionPool::WatchSocket(cIZKConnection* connection, eWatch how) {
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mIndex.find(connection);
    if (found == mIndex.end()) return;
    const cWatched& w = mConnections[found->second];
    auto owner = mSocketOwner.find(w.mSocket);
    if (owner == mSocketOwner.end() || owner->second != w.mToken) return;
    if (how == kWatchOff) {
        epoll_ctl(mEpoll, EPOLL_CTL_DEL, w.mSocket, nullptr);
        return;
    }
    epoll_event e{};
    e.events = how == kWatchRead ? kEpollRead : kEpollHangUp;
    e.data.u64 = w.mToken;
    if (epoll_ctl(mEpoll, EPOLL_CTL_MOD, w.mSocket, &e) != 0) epoll_ctl(mEpoll, EPOLL_CTL_ADD, w.mSocket, &e);
}

void cZKConnectionPool::QueueHandshake(cIZKConnection* connection) {
    if (!mHandshakeQueued.insert(connection).second) return;
    const uint64 key = ZKNet::AddressShareKey(connection->GetRemoteHost()->GetIPAddress());
    auto& line = mHandshakeLines[key];
    if (line.empty()) mNewHandshakeTurns.push_back(key);
    line.emplace_back(connection);
    // Its bytes wait in its socket, and only its peer's hang-up is of interest until its turn.
    WatchSocket(connection, kWatchHangUp);
    // Its head clock runs from these bytes, not from its step.
    StartHandshakeClock(connection);
}

void cZKConnectionPool::TakeHandshakeTurns(std::vector<tAutoRefCount<cIZKConnection>>& steps, size_t most) {
    std::unordered_set<const cIZKConnection*> taken;
    while (steps.size() < most && (!mNewHandshakeTurns.empty() || !mHandshakeTurns.empty())) {
        std::deque<uint64>& turns = !mNewHandshakeTurns.empty() ? mNewHandshakeTurns : mHandshakeTurns;
        const uint64 key = turns.front();
        turns.pop_front();
        auto line = mHandshakeLines.find(key);
        if (line == mHandshakeLines.end()) continue;
        // Those that left the pool or finished meanwhile are dropped without a step.
        while (!line->second.empty()) {
            tAutoRefCount<cIZKConnection> c = line->second.front();
            line->second.pop_front();
            mHandshakeQueued.erase(c.Get());
            if (!Listed(c.Get()) || c->GetState() != cIZKConnection::kStateActive) continue;
            if (taken.insert(c.Get()).second) steps.push_back(std::move(c));
            break;
        }
        if (line->second.empty())
            mHandshakeLines.erase(line);
        else
            mHandshakeTurns.push_back(key);
    }
}

void cZKConnectionPool::DropPassCopies() {
    if (!mParked.empty()) {
        // Those that left the pool are let go; the others stay parked.
        std::lock_guard<std::mutex> lock(mLock);
        mParked.erase(std::remove_if(mParked.begin(), mParked.end(),
                                     [&](const tAutoRefCount<cIZKConnection>& c) { return mIndex.count(c.Get()) == 0; }),
                      mParked.end());
    }
    if (mPassWatched.empty()) return;
    mPassWatched.clear();
    mPassMembership = ~0ull;
}

bool cZKConnectionPool::TakeHandedBack(cIZKConnection** out, int32* result) {
    while (!mHandedBack.empty()) {
        tAutoRefCount<cIZKConnection> next(mHandedBack.front().first);
        const int32 code = mHandedBack.front().second;
        mHandedBack.pop_front();
        {
            // Taken out of the pool since (the network manager closed it): not this pool's to report.
            std::lock_guard<std::mutex> lock(mLock);
            if (mIndex.find(next.Get()) == mIndex.end()) continue;
        }
        *result = code;
        next->QueryInterface(kIID_cIZKConnection, reinterpret_cast<void**>(out));
        return true;
    }
    return false;
}

void cZKConnectionPool::LogSocketError(cIZKConnection* connection, const char* reason) {
    const tZKSocket s = connection->GetSocket();
    const int pending = s != kZKInvalidSocket ? ZKPlatform::SocketPendingError(s) : 0;
    ZKLogPeer(6, kLogNETW, "[%s] : socket (%d) in error - %d/%d", reason, (int)s, pending,
              ZKPlatform::LastSocketError());
}

bool cZKConnectionPool::DoSelect(cIZKConnection** out, int32* result) {
    if (mEpoll >= 0) return DoSelectRead(out, result);
    if (mKind == kThreadClientWrite) return DoSelectWrite(out, result);
    *out = nullptr;
    *result = 0;
    // What an earlier pass found goes first, without polling again.
    if (TakeHandedBack(out, result)) return *result > 0;
    MoveQueuedConnections();
    // Every connection is looked at on a signal here: the notes of which are not needed.
    if (mKind == kThreadClientRead) mSignal->TakeTouched();

    std::vector<tAutoRefCount<cZKConnectionTCP>> connecting;
    const uint64 now = ZKNetNowMs();
    uint64 nextDue = cIZKConnection::kNoWriteDue;
    uint64 headDue = ~0ull;
    const uint64 listenersHeld = mKind == kThreadServer ? mListenersHeldUntil.load() : 0;
    // Let go after the lock: the last reference may close the socket.
    std::vector<tAutoRefCount<cIZKConnection>> previous;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Heads of connections that left the pool are forgotten now and then.
        if (mHeadSince.size() > mConnections.size()) {
            std::unordered_map<uint32, uint64> kept;
            for (const cWatched& w : mConnections) {
                auto it = mHeadSince.find(w.mConnection->GetId());
                if (it != mHeadSince.end()) kept.insert(*it);
            }
            mHeadSince.swap(kept);
        }
        if (mPassMembership != mMembership) {
            previous.swap(mPassWatched);
            mPassWatched.reserve(mConnections.size());
            mPassSockets.resize(mConnections.size());
            for (size_t k = 0; k < mConnections.size(); ++k) {
                mPassWatched.emplace_back(mConnections[k].mConnection.Get());
                mPassSockets[k] = mConnections[k].mSocket;
            }
            mPassMembership = mMembership;
        }
    }
    const std::vector<tAutoRefCount<cIZKConnection>>& watched = mPassWatched;
    if (mKind != kThreadServer) gLookedAt.fetch_add(watched.size(), std::memory_order_relaxed);
    std::vector<ZKPlatform::cPollEntry>& entries = mPassEntries;
    entries.resize(1 + watched.size());
    entries[0].mHandle = mSignal->GetHandle();
    entries[0].mEvents = ZKPlatform::kPollIn;
    entries[0].mReady = 0;
    // Connections this pass ended by a time-out: handed back, not polled.
    std::unordered_set<cIZKConnection*> timedOut;
    for (size_t k = 0; k < watched.size(); ++k) {
        cIZKConnection* c = watched[k].Get();
        ZKPlatform::cPollEntry& e = entries[1 + k];
        e.mHandle = kInvalidHandle;
        e.mEvents = 0;
        e.mReady = 0;
        if (mKind == kThreadClientRead && !c->HasFlags(cIZKConnection::kFlagsNoTimeout) &&
            c->GetState() == cIZKConnection::kStateActive && now > c->GetLastActivityTime() + kInactivityMs) {
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::DoSelect.timeout", (int)c->GetId());
            if (c->IsVerbose()) LogSocketError(c, "Timeout");
            HandBack(c, out, result, -5);
            timedOut.insert(c);
            continue;
        }
        if (mKind == kThreadClientRead && !mHeadSince.empty()) {
            auto head = mHeadSince.find(c->GetId());
            if (head != mHeadSince.end()) {
                if (c->GetState() == cIZKConnection::kStateActive && now >= head->second + kHeadTimeoutMs) {
                    ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::DoSelect.request head not complete in %u s",
                              (int)c->GetId(), static_cast<unsigned>(kHeadTimeoutMs / 1000));
                    mHeadSince.erase(head);
                    HandBack(c, out, result, -5);
                    timedOut.insert(c);
                    continue;
                }
                headDue = std::min(headDue, head->second + kHeadTimeoutMs);
            }
        }
        if (mKind == kThreadClientWrite) {
            const uint64 due = c->GetWriteDueTime();
            if (due == 0 || due <= now)
                e.mEvents = ZKPlatform::kPollOut;
            else
                nextDue = std::min(nextDue, due);
        } else if (!c->IsReadingHeld() && now >= listenersHeld) {
            e.mEvents = ZKPlatform::kPollIn;
        }
        // A connection with nothing due is left out of the wait (a negative descriptor), so
        // that a hang-up it reports cannot keep waking the write pool.
        if (e.mEvents != 0) e.mHandle = mPassSockets[k];
    }
    uint64 connectDeadline = ~0ull;
    for (auto& c : mConnecting) {
        ZKPlatform::cPollEntry e;
        e.mHandle = c->GetSocket();
        e.mEvents = c->GetConnectWaitEvents();
        entries.push_back(e);
        connecting.push_back(c);
        connectDeadline = std::min(connectDeadline, c->GetConnectDeadline());
    }

    int timeout;
    if (mKind == kThreadClientWrite) {
        // Sleep until a signal or until the next rate-limited packet is due: no spinning.
        timeout = static_cast<int>(mSignalWaitMs);
        if (nextDue != cIZKConnection::kNoWriteDue) timeout = static_cast<int>(std::min<uint64>(timeout, nextDue - now + 1));
    } else if (watched.empty() && connecting.empty()) {
        if (mKind == kThreadClientRead) {
            *result = -1;
            return false;
        }
        timeout = static_cast<int>(mSignalWaitMs);
    } else {
        // Listeners have nothing that falls due: only their sockets and the signal matter.
        timeout = mKind == kThreadServer ? static_cast<int>(mSignalWaitMs) : TimeoutMs();
    }
    if (headDue != ~0ull) timeout = static_cast<int>(std::min<uint64>(timeout, headDue > now ? headDue - now : 0));
    if (now < listenersHeld) timeout = static_cast<int>(std::min<uint64>(timeout, listenersHeld - now));
    if (connectDeadline != ~0ull)
        timeout = static_cast<int>(std::min<uint64>(timeout, connectDeadline > now ? connectDeadline - now + 1 : 0));
    MoveStalledOn();
    // Connections to hand back already: the poll only looks.
    if (!mBacklog.empty() || !mHandedBack.empty()) timeout = 0;
    std::vector<tAutoRefCount<cIZKConnection>> backlog;
    backlog.swap(mBacklog);

    const int n = ZKPlatform::Poll(entries.data(), entries.size(), timeout);
    if (n < 0) return PollFailed(out, result);
    if (entries[0].mReady != 0) mSignal->Reset();
    if (watched.empty() && connecting.empty()) {
        *result = -1;
        return false;
    }

    // Connects that finished, failed or ran out of time.
    std::vector<std::pair<tAutoRefCount<cZKConnectionTCP>, uint32>> connectsReady;
    const uint64 after = ZKNetNowMs();
    for (size_t i = 0; i < connecting.size(); ++i) {
        const uint32 ready = entries[1 + watched.size() + i].mReady;
        if (ready != 0 || after > connecting[i]->GetConnectDeadline()) connectsReady.emplace_back(connecting[i], ready);
    }
    ServeConnecting(connectsReady);

    // Connections holding bytes to frame: the stalled ones now, and those this pass leaves in
    // the backlog or stalls as it goes.
    mUnframed.clear();
    for (const auto& c : mStalled) mUnframed.insert(c.Get());
    // Where each connection with messages left from the last pass is in `backlog`.
    std::unordered_map<cIZKConnection*, size_t> backlogAt;
    for (size_t k = 0; k < backlog.size(); ++k) backlogAt.emplace(backlog[k].Get(), k);

    *result = n;
    // Every connection is looked at: one handed back does not keep the others' bytes waiting.
    for (size_t i = 0; i < watched.size(); ++i) {
        cIZKConnection* c = watched[i].Get();
        const uint32 ready = entries[1 + i].mReady;
        const uint32 state = c->GetState();
        if (!timedOut.empty() && timedOut.count(c) != 0) continue;
        // Closing: the network manager took it out while this pass ran; nothing to report.
        if (state == cIZKConnection::kStateClosing) continue;
        if (state != cIZKConnection::kStateActive) {
            // Taken out of the pool while this pass ran (the network manager is disconnecting
            // it): not this pool's to report.
            const bool listed = Listed(c);
            if (!listed) continue;
            HandBackEnded(c, out, result);
            continue;
        }
        if (mKind == kThreadServer) {
            if (ready & ZKPlatform::kPollIn) {
                HandBack(c, out, result, 1);
                break;
            }
            continue;
        }
        if (mKind == kThreadClientRead) {
            auto b = backlogAt.find(c);
            if (b != backlogAt.end()) {
                cIZKPacket* held = nullptr;
                if (c->TakeReadPacket(&held) && held != nullptr) {
                    tAutoRefCount<cIZKPacket> packet(held);
                    held->Release();
                    if (!FramePacket(c, packet, static_cast<int64>(packet->GetSize()), out, result)) continue;
                }
            }
            // A framing changed by another thread: frame the bytes held under the old one now.
            if (entries[0].mReady != 0 && !ReframeHeld(c, out, result)) continue;
            // A connection with read bytes still waiting to be framed (more messages than one
            // pass frames, or its queue filled) reads nothing more until they are: a read would
            // add a whole part to them each pass, and a peer's flood would pile up here instead
            // of in its own socket.
            if (ready != 0 && !HoldsUnframed(c)) OnRead(c, out, result);
            continue;
        }
        if (ready != 0) OnWrite(c, out, result);
    }
    return EndPass(out, result, n);
}

bool cZKConnectionPool::DoSelectRead(cIZKConnection** out, int32* result) {
    *out = nullptr;
    *result = 0;
    // What an earlier pass found goes first, without polling again.
    if (TakeHandedBack(out, result)) return *result > 0;
    MoveQueuedConnections();
    const uint64 now = ZKNetNowMs();
    // Connections whose framing changed: the bytes they hold are framed again this pass.
    std::vector<tAutoRefCount<cIZKConnection>> touched = mSignal->TakeTouched();
    // Connections this pass ended by a time-out: handed back, not read.
    std::unordered_set<cIZKConnection*> timedOut;
    std::vector<tAutoRefCount<cIZKConnection>> swept;
    std::vector<std::pair<tAutoRefCount<cIZKConnection>, uint64>> heads;
    size_t members = 0;
    {
        std::lock_guard<std::mutex> lock(mLock);
        members = mConnections.size();
        // Heads of connections that left the pool are forgotten now and then.
        if (mHeadSince.size() > mConnections.size()) {
            std::unordered_map<uint32, uint64> kept;
            for (const cWatched& w : mConnections) {
                auto it = mHeadSince.find(w.mConnection->GetId());
                if (it != mHeadSince.end()) kept.insert(*it);
            }
            mHeadSince.swap(kept);
        }
        // Once a second every connection, for the no-traffic time-out.
        if (now >= mNextSweep) {
            mNextSweep = now + kSweepMs;
            swept.reserve(mConnections.size());
            for (const cWatched& w : mConnections) swept.emplace_back(w.mConnection.Get());
        }
        for (const auto& head : mHeadSince) {
            auto c = mById.find(head.first);
            if (c != mById.end()) heads.emplace_back(c->second, head.second);
        }
    }
    for (const auto& ref : swept) {
        cIZKConnection* c = ref.Get();
        const uint32 state = c->GetState();
        if (!c->HasFlags(cIZKConnection::kFlagsNoTimeout) && state == cIZKConnection::kStateActive &&
            now > c->GetLastActivityTime() + kInactivityMs) {
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::DoSelect.timeout", (int)c->GetId());
            if (c->IsVerbose()) LogSocketError(c, "Timeout");
            HandBack(c, out, result, -5);
            timedOut.insert(c);
        } else if (state != cIZKConnection::kStateActive && state != cIZKConnection::kStateClosing) {
            // Ended without a word to the pool (and no event from its socket).
            HandBackEnded(c, out, result);
            timedOut.insert(c);
        }
    }
    uint64 headDue = ~0ull;
    for (const auto& head : heads) {
        cIZKConnection* c = head.first.Get();
        if (timedOut.count(c) != 0) continue;
        if (c->GetState() == cIZKConnection::kStateActive && now >= head.second + kHeadTimeoutMs) {
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::DoSelect.request head not complete in %u s",
                      (int)c->GetId(), static_cast<unsigned>(kHeadTimeoutMs / 1000));
            mHeadSince.erase(c->GetId());
            HandBack(c, out, result, -5);
            timedOut.insert(c);
            continue;
        }
        headDue = std::min(headDue, head.second + kHeadTimeoutMs);
    }
    // Held connections that were let go rejoin the epoll set.
    for (size_t k = 0; k < mParked.size();) {
        cIZKConnection* c = mParked[k].Get();
        if (c->IsReadingHeld() || HoldsUnframed(c)) {
            ++k;
            continue;
        }
        WatchSocket(c, kWatchRead);
        mParked[k] = std::move(mParked.back());
        mParked.pop_back();
    }

    std::vector<tAutoRefCount<cZKConnectionTCP>> connecting;
    std::vector<ZKPlatform::cPollEntry> entries(2);
    entries[0].mHandle = mSignal->GetHandle();
    entries[0].mEvents = ZKPlatform::kPollIn;
    entries[1].mHandle = mEpoll;
    entries[1].mEvents = ZKPlatform::kPollIn;
    uint64 connectDeadline = ~0ull;
    for (auto& c : mConnecting) {
        ZKPlatform::cPollEntry e;
        e.mHandle = c->GetSocket();
        e.mEvents = c->GetConnectWaitEvents();
        entries.push_back(e);
        connecting.push_back(c);
        connectDeadline = std::min(connectDeadline, c->GetConnectDeadline());
    }
    if (members == 0 && connecting.empty()) {
        *result = -1;
        return false;
    }
    int timeout = TimeoutMs();
    if (headDue != ~0ull) timeout = static_cast<int>(std::min<uint64>(timeout, headDue > now ? headDue - now : 0));
    if (connectDeadline != ~0ull)
        timeout = static_cast<int>(std::min<uint64>(timeout, connectDeadline > now ? connectDeadline - now + 1 : 0));
    timeout = static_cast<int>(std::min<uint64>(timeout, mNextSweep > now ? mNextSweep - now : 0));
    MoveStalledOn();
    // Connections to hand back, to frame or to step already: the poll only looks.
    if (!mBacklog.empty() || !mHandedBack.empty() || !touched.empty() || !mHandshakeLines.empty()) timeout = 0;
    std::vector<tAutoRefCount<cIZKConnection>> backlog;
    backlog.swap(mBacklog);

    const int n = ZKPlatform::Poll(entries.data(), entries.size(), timeout);
    if (n < 0) {
        // The bytes to frame wait for the next pass.
        for (auto& b : backlog) mBacklog.push_back(std::move(b));
        return PollFailed(out, result);
    }
    if (entries[0].mReady != 0) mSignal->Reset();
    gReadPasses.fetch_add(1, std::memory_order_relaxed);

    // Connects that finished, failed or ran out of time.
    std::vector<std::pair<tAutoRefCount<cZKConnectionTCP>, uint32>> connectsReady;
    const uint64 after = ZKNetNowMs();
    for (size_t i = 0; i < connecting.size(); ++i) {
        const uint32 ready = entries[2 + i].mReady;
        if (ready != 0 || after > connecting[i]->GetConnectDeadline()) connectsReady.emplace_back(connecting[i], ready);
    }
    ServeConnecting(connectsReady);

    // Connections holding bytes to frame: the stalled ones now, and those this pass leaves in
    // the backlog or stalls as it goes.
    mUnframed.clear();
    for (const auto& c : mStalled) mUnframed.insert(c.Get());

    // The connections this pass works on: those with messages left from the last pass, those
    // whose framing changed and the readable ones, each once, in that order.
    struct cWork {
        tAutoRefCount<cIZKConnection> mConnection;
        bool mBacklog = false;
        bool mTouched = false;
        bool mReady = false;
        // Its peer hung up (closed or reset), whatever bytes wait unread before the end.
        bool mHangUp = false;
        // A handshake taking its turn from its address's line.
        bool mHandshakeTurn = false;
    };
    std::vector<cWork> work;
    std::unordered_map<cIZKConnection*, size_t> at;
    auto add = [&](cIZKConnection* c) -> cWork& {
        auto found = at.find(c);
        if (found != at.end()) return work[found->second];
        at.emplace(c, work.size());
        work.push_back(cWork());
        work.back().mConnection = c;
        return work.back();
    };
    for (const auto& c : backlog) add(c.Get()).mBacklog = true;
    for (const auto& c : touched) add(c.Get()).mTouched = true;
    if (entries[1].mReady != 0) {
        // Every report up to the bound: a connection ready behind a burst of handshakes is served
        // in this pass, not after the burst (epoll hands out what stays ready in turn).
        epoll_event events[256];
        for (int taken = 0; taken < kMaxReadyPerPass;) {
            const int ready = epoll_wait(mEpoll, events, 256, 0);
            if (ready <= 0) break;
            taken += ready;
            std::lock_guard<std::mutex> lock(mLock);
            for (int i = 0; i < ready; ++i) {
                auto c = mByToken.find(events[i].data.u64);
                if (c == mByToken.end()) continue;
                cWork& w = add(c->second);
                w.mReady = w.mReady || (events[i].events & (EPOLLIN | kEpollEnded)) != 0;
                w.mHangUp = w.mHangUp || (events[i].events & kEpollEnded) != 0;
            }
            if (ready < 256) break;
        }
    }

    gLookedAt.fetch_add(work.size() + heads.size() + mParked.size(), std::memory_order_relaxed);
    *result = n;
    // Handshakes wait until the rest is served: a ready one joins its address's line, and a pass
    // takes a few of them from the lines in turn (see kMaxHandshakeStepsPerPass).
    // A handshake with bytes waiting joins its address's line; one whose client hung up goes now.
    auto takeHandshake = [&](cIZKConnection* c, bool hangUp) {
        if ((!timedOut.empty() && timedOut.count(c) != 0) || !Listed(c) ||
            c->GetState() != cIZKConnection::kStateActive)
            return;
        // A client that ended before the server's first handshake step (its hello and its end,
        // no more) can never finish the handshake, and nothing is owed to it: its descriptor goes
        // now, not after a step that reads what it left unread. One answered already may have
        // finished its side and sent its request before its end (TLS 1.3 lets it): the step
        // reads them, and the request is answered.
        cZKConnectionTCP* tcp = dynamic_cast<cZKConnectionTCP*>(c);
        if (hangUp && (tcp == nullptr || !tcp->IsHandshakeUnderWay())) {
            gHandshakeHangUps.fetch_add(1, std::memory_order_relaxed);
            WatchSocket(c, kWatchOff);
            HandBack(c, out, result, -3);
            return;
        }
        QueueHandshake(c);
    };
    std::vector<size_t> order;
    order.reserve(work.size());
    for (size_t i = 0; i < work.size(); ++i) {
        const cWork& w = work[i];
        cIZKConnection* c = w.mConnection.Get();
        if (!w.mReady || w.mBacklog || w.mTouched || !InHandshake(c)) {
            order.push_back(i);
            continue;
        }
        takeHandshake(c, w.mHangUp);
    }
    auto serve = [&](const cWork& w) {
        cIZKConnection* c = w.mConnection.Get();
        if (!timedOut.empty() && timedOut.count(c) != 0) return;
        const bool listed = Listed(c);
        // Not (or no longer) this pool's: the network manager took it out.
        if (!listed) return;
        const uint32 state = c->GetState();
        if (state == cIZKConnection::kStateClosing) return;
        if (state != cIZKConnection::kStateActive) {
            HandBackEnded(c, out, result);
            return;
        }
        // Read again from now on: the step takes what waits, and what follows comes as a report.
        if (w.mHandshakeTurn) WatchSocket(c, kWatchRead);
        if (w.mBacklog) {
            cIZKPacket* held = nullptr;
            if (c->TakeReadPacket(&held) && held != nullptr) {
                tAutoRefCount<cIZKPacket> packet(held);
                held->Release();
                if (!FramePacket(c, packet, static_cast<int64>(packet->GetSize()), out, result)) return;
            }
        }
        // A framing changed by another thread: frame the bytes held under the old one now.
        if (w.mTouched && !ReframeHeld(c, out, result)) return;
        if (!w.mReady) return;
        // Held, or with read bytes still waiting to be framed: out of the epoll set until let go
        // (a read would add a whole part to them each pass, and a peer's flood would pile up
        // here instead of in its own socket).
        if (c->IsReadingHeld() || HoldsUnframed(c)) {
            WatchSocket(c, kWatchOff);
            mParked.emplace_back(c);
            return;
        }
        OnRead(c, out, result);
    };
    for (const size_t next : order) serve(work[next]);
    // Then the handshakes, one turn at a time: before each, the reports that came meanwhile are
    // taken, so a new address's hello waits for one step, not for a pass of them.
    for (int steps = 0; steps < kMaxHandshakeStepsPerPass; ++steps) {
        if (steps > 0) {
            epoll_event events[64];
            const int ready = epoll_wait(mEpoll, events, 64, 0);
            std::vector<std::pair<tAutoRefCount<cIZKConnection>, bool>> fresh;
            {
                std::lock_guard<std::mutex> lock(mLock);
                for (int i = 0; i < ready; ++i) {
                    auto c = mByToken.find(events[i].data.u64);
                    if (c != mByToken.end()) fresh.emplace_back(c->second, (events[i].events & kEpollEnded) != 0);
                }
            }
            // Others stay reported (level-triggered) for the next pass.
            for (const auto& f : fresh)
                if (mHandshakeQueued.count(f.first.Get()) == 0 && InHandshake(f.first.Get()))
                    takeHandshake(f.first.Get(), f.second);
        }
        std::vector<tAutoRefCount<cIZKConnection>> turn;
        TakeHandshakeTurns(turn, 1);
        if (turn.empty()) break;
        gHandshakeSteps.fetch_add(1, std::memory_order_relaxed);
        cWork w;
        w.mConnection = std::move(turn[0]);
        w.mReady = true;
        w.mHandshakeTurn = true;
        serve(w);
    }
    return EndPass(out, result, n);
}

bool cZKConnectionPool::DoSelectWrite(cIZKConnection** out, int32* result) {
    *out = nullptr;
    *result = 0;
    if (TakeHandedBack(out, result)) return *result > 0;
    // Those that joined may hold packets queued before; those named since have new ones.
    MoveQueuedConnections();
    auto track = [&](cIZKConnection* c) {
        if (mWritingSet.insert(c).second) mWriting.emplace_back(c);
    };
    for (const auto& c : mJoined) track(c.Get());
    mJoined.clear();
    for (const auto& c : mSignal->TakeTouched()) track(c.Get());

    const uint64 now = ZKNetNowMs();
    uint64 nextDue = cIZKConnection::kNoWriteDue;
    std::vector<tAutoRefCount<cIZKConnection>> due;
    std::vector<ZKPlatform::cPollEntry> entries(1);
    entries[0].mHandle = mSignal->GetHandle();
    entries[0].mEvents = ZKPlatform::kPollIn;
    gLookedAt.fetch_add(mWriting.size(), std::memory_order_relaxed);
    for (size_t k = 0; k < mWriting.size();) {
        cIZKConnection* c = mWriting[k].Get();
        ZKHandle socket = kInvalidHandle;
        bool listed = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            auto found = mIndex.find(c);
            if (found != mIndex.end()) {
                listed = true;
                socket = mConnections[found->second].mSocket;
            }
        }
        const uint32 state = listed ? c->GetState() : cIZKConnection::kStateClosing;
        if (state != cIZKConnection::kStateActive && state != cIZKConnection::kStateClosing) {
            HandBackEnded(c, out, result);
        }
        const uint64 when = state == cIZKConnection::kStateActive ? c->GetWriteDueTime() : cIZKConnection::kNoWriteDue;
        if (when == cIZKConnection::kNoWriteDue) {
            // Nothing left (or gone): named again with its next packet.
            mWritingSet.erase(c);
            mWriting[k] = std::move(mWriting.back());
            mWriting.pop_back();
            continue;
        }
        ++k;
        if (when != 0 && when > now) {
            nextDue = std::min(nextDue, when);
            continue;
        }
        ZKPlatform::cPollEntry e;
        e.mHandle = socket;
        e.mEvents = ZKPlatform::kPollOut;
        entries.push_back(e);
        due.emplace_back(c);
    }
    // Sleep until a signal or until the next rate-limited packet is due: no spinning.
    int timeout = static_cast<int>(mSignalWaitMs);
    if (nextDue != cIZKConnection::kNoWriteDue) timeout = static_cast<int>(std::min<uint64>(timeout, nextDue - now + 1));
    if (!mHandedBack.empty()) timeout = 0;
    const int n = ZKPlatform::Poll(entries.data(), entries.size(), timeout);
    if (n < 0) return PollFailed(out, result);
    if (entries[0].mReady != 0) mSignal->Reset();
    *result = n;
    for (size_t i = 0; i < due.size(); ++i) {
        cIZKConnection* c = due[i].Get();
        const uint32 state = c->GetState();
        if (state == cIZKConnection::kStateClosing) continue;
        if (state != cIZKConnection::kStateActive) {
            const bool listed = Listed(c);
            if (!listed) continue;
            HandBackEnded(c, out, result);
            continue;
        }
        if (entries[1 + i].mReady == 0 || !OnWrite(c, out, result)) continue;
        // Ended by what it wrote (a packet tagged to disconnect): handed back now, as a pass
        // over every connection would.
        const uint32 after = c->GetState();
        if (after != cIZKConnection::kStateActive && after != cIZKConnection::kStateClosing) {
            HandBackEnded(c, out, result);
        }
    }
    return EndPass(out, result, n);
}

void cZKConnectionPool::ServeConnecting(const std::vector<std::pair<tAutoRefCount<cZKConnectionTCP>, uint32>>& ready) {
    for (const auto& r : ready) {
        const int32 outcome = r.first->ContinueConnect(r.second);
        if (outcome == cZKConnectionTCP::kConnectPending) continue;
        auto it = std::find_if(mConnecting.begin(), mConnecting.end(),
                               [&](const tAutoRefCount<cZKConnectionTCP>& c) { return c.Get() == r.first.Get(); });
        if (it != mConnecting.end()) {
            mConnecting.erase(it);
            mConnectingCount.fetch_sub(1);
        }
        if (mConnectDone) mConnectDone(r.first.Get(), outcome);
    }
}

bool cZKConnectionPool::AllocPacket(cIZKPacket** out, uint32 classId, uint32 role) {
    *out = nullptr;
    if (classId == 0) return false;
    cIZKPacketHeader* framing = nullptr;
    if (!Create(classId, &framing)) return false;
    tAutoRefCount<cIZKPacketHeader> framingRef(framing);
    framing->Release();
    cIZKPacket* packet = nullptr;
    if (!Create(cZKPacket::kClassId, &packet)) return false;
    framing->Init(gFramingId.fetch_add(1));
    packet->SetHeader(framing, role == cIZKConnection::kTypeIncoming ? 1 : 0);
    packet->GetTimer()->Start();
    *out = packet;
    return true;
}

bool cZKConnectionPool::Reattach(cIZKConnection* connection, cIZKPacket* packet) {
    cIZKPacketHeader* old = packet->GetHeader();
    const uint32 classId = connection->GetFramingClassId();
    if (old == nullptr || classId == 0 || old->GetClassId() == classId) return false;
    cIZKPacketHeader* framing = nullptr;
    if (!Create(classId, &framing)) return false;
    framing->Init(old->GetId());
    packet->SetHeader(framing, connection->GetRole() == cIZKConnection::kTypeIncoming ? 1 : 0);
    framing->Release();
    return true;
}

bool cZKConnectionPool::ReframeHeld(cIZKConnection* connection, cIZKConnection** out, int32* result) {
    cIZKPacket* held = nullptr;
    if (!connection->TakeReadPacket(&held) || held == nullptr) return true;
    tAutoRefCount<cIZKPacket> packet(held);
    held->Release();
    if (packet->GetSize() == 0 || !Reattach(connection, packet)) {
        connection->SetReadPacket(packet);
        return true;
    }
    return FramePacket(connection, packet, static_cast<int64>(packet->GetSize()), out, result);
}

bool cZKConnectionPool::HoldsUnframed(const cIZKConnection* connection) const {
    return mUnframed.count(connection) != 0;
}

bool cZKConnectionPool::OnRead(cIZKConnection* connection, cIZKConnection** out, int32* result) {
    tAutoRefCount<cIZKPacket> packet;
    cIZKPacket* held = nullptr;
    if (connection->TakeReadPacket(&held) && held != nullptr) {
        packet = held;
        held->Release();
        Reattach(connection, packet);
        // A route's limit decided on the head bounds this read already (see FramePacket).
        const uint64 bodyLimit = connection->TakeBodyLimit();
        if (bodyLimit != cIZKConnection::kNoBodyLimit && packet->GetHeader() != nullptr)
            packet->GetHeader()->SetBodyLimit(bodyLimit);
    } else {
        cIZKPacket* made = nullptr;
        if (!AllocPacket(&made, connection->GetFramingClassId(), connection->GetRole())) {
            // No framing (protocols 4 and 5): what the peer sends cannot become a packet. It is
            // read and dropped, so the socket does not stay readable and spin the pool; a close
            // still ends the connection.
            if (!Create(cZKPacket::kClassId, &made)) {
                *result = -2;
                return false;
            }
            tAutoRefCount<cIZKPacket> scratch(made);
            made->Release();
            const int32 b = connection->ReadRecord(scratch);
            if (b > 0 || b == -4) return true;
            if (b < 0)
                ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.read error: %d", (int)connection->GetId(), b);
            HandBack(connection, out, result, b == 0 ? -3 : b);
            return false;
        }
        packet = made;
        made->Release();
        packet->SetRequestId(connection->PeekRequestId());
    }
    const int32 b = connection->ReadRecord(packet);
    if (b == -4) {
        // Nothing now (would block, or TLS waiting for more): the connection and its bytes stay.
        if (packet->GetSize() > 0) connection->SetReadPacket(packet);
        TrackHandshake(connection, packet);
        return true;
    }
    if (b < 0) {
        if (b != -3)
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.read error: %d", (int)connection->GetId(), b);
        HandBack(connection, out, result, b);
        return false;
    }
    if (b == 0) {
        cIZKPacketHeader* framing = packet->GetHeader();
        if (framing != nullptr && packet->GetSize() > 0 && framing->CompleteAtEnd() == cIZKPacketHeader::kComplete) {
            // The close is what ends this message (a response without a length): deliver it.
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.ClosedGracefully", (int)connection->GetId());
            if (connection->IsVerbose()) ZKDebugLog("pkt value - zero byte read - closing connection (%d)", (int)connection->GetId());
            if (framing->Finalize(connection)) PostPacket(packet, connection);
        } else {
            ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.kIncomplete", (int)connection->GetId());
            if (connection->IsVerbose())
                ZKDebugLog("pkt incomplete - zero byte read - closing connection (%d)", (int)connection->GetId());
        }
        HandBack(connection, out, result, -3);
        return false;
    }
    if (connection->GetTransportType() == 1) {
        if (!FramePacket(connection, packet, b, out, result)) return false;
        return EndDatagram(connection);
    }
    return FramePacket(connection, packet, b, out, result);
}

bool cZKConnectionPool::EndDatagram(cIZKConnection* connection) {
    // A datagram is a whole message or nothing: what its framing still waits for never comes (an
    // SSDP answer has no length), and the next datagram must not be glued to it.
    cIZKPacket* held = nullptr;
    if (!connection->TakeReadPacket(&held) || held == nullptr) return true;
    tAutoRefCount<cIZKPacket> packet(held);
    held->Release();
    cIZKPacketHeader* framing = packet->GetHeader();
    if (framing != nullptr && packet->GetSize() > 0 && framing->CompleteAtEnd() == cIZKPacketHeader::kComplete) {
        if (framing->Finalize(connection)) PostPacket(packet, connection);
    } else {
        ZKLog(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.datagram incomplete, dropped", (int)connection->GetId());
    }
    return true;
}

uint64 cZKConnectionPool::ConnectionsLookedAt() { return gLookedAt.load(); }

uint64 cZKConnectionPool::HandshakeSteps() { return gHandshakeSteps.load(); }

uint64 cZKConnectionPool::HandshakeClocksStartedWaiting() { return gHandshakeClocksWaiting.load(); }

uint64 cZKConnectionPool::ReadPasses() { return gReadPasses.load(); }

uint64 cZKConnectionPool::HandshakesEndedByHangUp() { return gHandshakeHangUps.load(); }

uint64 cZKConnectionPool::FramingBytesCopied() { return gFramingCopied.load(); }

bool cZKConnectionPool::FramePacket(cIZKConnection* connection, cIZKPacket* first, int64 bytes, cIZKConnection** out,
                                    int32* result) {
    tAutoRefCount<cIZKPacket> packet(first);
    tAutoRefCount<cIZKPacket> overflow;
    int64 b = bytes;
    // Whether `packet` holds the rest of an earlier read in that read's buffer.
    bool cut = false;
    const uint32 id = connection->GetId();
    for (int step = 0; step < kMaxFramingSteps; ++step) {
        if (overflow.Get() != nullptr) {
            if (connection->IsQueueFull()) {
                // The messages before this one are not handled yet: the rest waits, read, with
                // the connection (its socket is not read meanwhile either).
                connection->SetReadPacket(overflow);
                mStalled.emplace_back(connection);
                mUnframed.insert(connection);
                return true;
            }
            packet = overflow.Get();
            overflow.Release();
            cut = true;
            b = static_cast<int64>(packet->GetSize());
            // The message before may have switched the framing (an upgrade): the bytes that
            // followed it are framed with the new one.
            Reattach(connection, packet);
        }
        cIZKPacketHeader* framing = packet->GetHeader();
        if (framing == nullptr) return true;
        framing->SetHostDef(*connection->GetRemoteHost());
        const uint64 bodyLimit = connection->TakeBodyLimit();
        if (bodyLimit != cIZKConnection::kNoBodyLimit) framing->SetBodyLimit(bodyLimit);
        const int32 r = framing->ValidatePacket(static_cast<uint64>(b));
        TrackHead(connection, framing, r);
        if (connection->HasFlags(cIZKConnection::kFlagsHoldBodies) && connection->GetRole() == cIZKConnection::kTypeIncoming) {
            // The server decides on the head before the body is read: reading stops until then.
            const int32 notice = framing->TakeRequestNotice();
            if (notice != cIZKPacketHeader::kNoticeNone) {
                connection->HoldReading(true);
                PostRequestHead(framing, connection, notice);
            }
        }
        switch (r) {
            case cIZKPacketHeader::kInvalid:
                ZKDebugLog("cZKConnectionPool::DoReceive() - invalid header (cid: %d)", (int)id);
                if (connection->GetRole() == cIZKConnection::kTypeOutgoing &&
                    framing->GetDirection() == cIZKPacketHeader::kDirectionResponse) {
                    // A refused answer: its request would wait for ever and the peer's
                    // connection stay open. Ending it gives the request its made-up answer.
                    ZKLog(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.refused answer", (int)id);
                    HandBack(connection, out, result, -2);
                    return false;
                }
                return true;
            case cIZKPacketHeader::kIncomplete:
                connection->SetReadPacket(packet);
                return true;
            case cIZKPacketHeader::kCorrupt:
                ZKLogPeer(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.kCorrupt", (int)id);
                ZKDebugLog("cZKConnectionPool::DoReceive() - header corrupt dropping connection (cid: %d)", (int)id);
                HandBack(connection, out, result, -2);
                return false;
            case cIZKPacketHeader::kPartComplete:
            case cIZKPacketHeader::kCompleteWithOverflow: {
                cIZKPacket* next = nullptr;
                if (AllocPacket(&next, framing->GetClassId(), connection->GetRole())) {
                    overflow = next;
                    next->Release();
                    const uint64 size = framing->GetOverflowSize();
                    if (size > 0) {
                        // The message takes a copy of its own bytes and the next one the rest of
                        // the read where it lies: copying the rest for each message would cost a
                        // read of tiny frames its size times their count.
                        cZKPacket* own = dynamic_cast<cZKPacket*>(packet.Get());
                        cZKPacket* rest = dynamic_cast<cZKPacket*>(next);
                        const uint64 at = packet->GetSize() - size;
                        if (size < packet->GetSize() && own != nullptr && rest != nullptr &&
                            framing->GetOverflowData() == own->GetData() + at && own->SplitOffTail(rest, at)) {
                            gFramingCopied.fetch_add(at, std::memory_order_relaxed);
                        } else {
                            next->GetOStream()->Write(framing->GetOverflowData(), size);
                            gFramingCopied.fetch_add(size, std::memory_order_relaxed);
                        }
                    }
                    framing->TruncateOverflow();
                    // The message keeps its own bytes only, not the room of the whole read that
                    // the next ones took a copy of: a read of tiny frames would otherwise leave
                    // each posted frame holding up to the read's size.
                    if (cZKPacket* own = dynamic_cast<cZKPacket*>(packet.Get())) own->ShrinkToFit();
                    if (r == cIZKPacketHeader::kPartComplete) next->GetHeader()->ContinueFrom(framing);
                    next->SetRequestId(connection->PeekRequestId());
                }
                break;
            }
            default:
                // The last message of a read gives back the room of the whole read.
                if (cut)
                    if (cZKPacket* own = dynamic_cast<cZKPacket*>(packet.Get())) own->ShrinkToFit();
                break;
        }
        if (framing->IsChunked()) {
            cIZKPacket* target = nullptr;
            if (AllocPacket(&target, framing->GetClassId(), connection->GetRole())) {
                tAutoRefCount<cIZKPacket> targetRef(target);
                target->Release();
                target->SetHeader(framing, framing->GetDirection());
                if (framing->Dechunk(target, packet)) {
                    target->SetRequestId(packet->GetRequestId());
                    packet = target;
                } else {
                    ZK_ASSERT_FAIL("false");
                }
            } else {
                ZK_ASSERT_FAIL("false");
            }
        }
        connection->SetFramingClassId(framing->GetNextClassId());
        if (framing->Finalize(connection)) PostPacket(packet, connection);
        if (connection->HasFlags(cIZKConnection::kFlagsSingleUse)) {
            ZKLog(5, kLogNETW, "(%d) cZKConnectionPool::OnRead.ClosedGracefully:kFlagsSingleUse", (int)id);
            if (connection->IsVerbose()) ZKDebugLog("kFlagsSingleUse - closing connection (%d)", (int)id);
            HandBack(connection, out, result, -3);
            return false;
        }
        if (overflow.Get() == nullptr) return true;
    }
    if (overflow.Get() != nullptr) {
        connection->SetReadPacket(overflow);
        mBacklog.emplace_back(connection);
        mUnframed.insert(connection);
    }
    return true;
}

bool cZKConnectionPool::PostPacket(cIZKPacket* packet, cIZKConnection* connection) {
    cIZKPacketHeader* framing = packet->GetHeader();
    const uint32 index = framing != nullptr ? framing->GetPartIndex() : 0;
    const uint32 count = framing != nullptr ? framing->GetPartCount() : 1;
    packet->SetRequestId(connection->PeekRequestId());
    if (index + 1 == count) connection->PopRequestId();
    cIZKEventHandler* handler = EventHandler();
    if (handler == nullptr) return false;
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    if (event.Get() == nullptr) {
        ZKLog(6, kLogNETW, "Alloc OnPacket: out of memory");
        ZK_ASSERT_FAIL("false");
        return false;
    }
    packet->SetTimestamp(ZKNetNowMs());
    event->mpPacket = packet;
    event->mpConnection = connection;
    event->mCounted = true;
    connection->CountQueuedEvent(true);
    connection->GetLastSender(event->mSenderAddress, event->mSenderPort);
    if (connection->HasFlags(cIZKConnection::kFlagsInteractive)) return handler->PostEventSoon(event);
    return handler->PostEvent(event);
}

bool cZKConnectionPool::PostRequestHead(cIZKPacketHeader* framing, cIZKConnection* connection, int32 notice) {
    cIZKEventHandler* handler = EventHandler();
    tAutoRefCount<cZKEvent_OnRequestHead> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnRequestHead") cZKEvent_OnRequestHead());
    cZKHttpRequest* request = nullptr;
    if (handler == nullptr || event.Get() == nullptr ||
        !framing->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&request)) || request == nullptr) {
        // Nobody can decide: the request goes on as it would without the check.
        connection->HoldReading(false);
        return false;
    }
    // A copy: the framing's own request stays with the message the read thread goes on with.
    event->mRequest = new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(0);
    event->mRequest->CopyFrom(*request);
    request->Release();
    event->mpConnection = connection;
    event->mContentLength = request->mContentLength;
    event->mChunked = framing->IsChunked();
    event->mChunkedAnnounced = framing->GetAnnouncedBodyBytes();
    event->mBodyTooLarge = notice == cIZKPacketHeader::kNoticeBodyTooLarge;
    event->mBodyFault = notice == cIZKPacketHeader::kNoticeBodyFault;
    // Reading waits for the decision: somebody waiting on the connection waits on it too.
    if (connection->HasFlags(cIZKConnection::kFlagsInteractive)) return handler->PostEventSoon(event.Get());
    return handler->PostEvent(event.Get());
}

bool cZKConnectionPool::OnWrite(cIZKConnection* connection, cIZKConnection** out, int32* result) {
    for (int i = 0; i < kMaxWritesPerPass; ++i) {
        cIZKPacket* pending = nullptr;
        if (!connection->GetPendingWritePacket(&pending) || pending == nullptr) return true;
        tAutoRefCount<cIZKPacket> packet(pending);
        pending->Release();
        const int32 w = connection->WriteRecord(packet);
        if (w == 0) return true;  // the socket is full: POLLOUT brings the pool back
        connection->ClearPendingWritePacket();
        if (w < 0) {
            connection->RequestDisconnect("write error");
            HandBack(connection, out, result, w);
            return false;
        }
        const uint32 tag = packet->GetFirstTag();
        if (tag & cIZKPacket::kWriteNextProtocol) connection->SetProtocol(connection->GetNextProtocol());
        if (tag & cIZKPacket::kWriteDisconnect) connection->Disconnect();
        if (tag & cIZKPacket::kWriteNotify) cZKEvent_OnWriteNotify::Post(EventHandler(), packet);
    }
    // More packets wait: come back at once.
    mSignal->Signal();
    return true;
}
