#include "zknetman.h"

#include <cstdio>

#include "assetkey.h"
#include "connectiontcp.h"
#include "zkassert.h"
#include "zkasyncrequest.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkhostdef.h"
#include "zkhttpresponse.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zknetclient.h"
#include "zknetevents.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkplatform_socket.h"
#include "zkprocess.h"
#include "zktls.h"

namespace {

std::atomic<bool> gTcpIpStarted{false};
std::atomic<uint64> gRequestId{0};

const char* KindName(uint32 kind) {
    switch (kind) {
        case cZKNetMan::kThreadClientRead: return "ClientRead";
        case cZKNetMan::kThreadClientWrite: return "ClientWrite";
        default: return "server";
    }
}

// Wakes the read thread wherever it waits: in the read pool's poll or idle on its own semaphore.
class cDrainSignal : public tUnknown<cISemaphore> {
public:
    cDrainSignal(cZKConnectionPool& pool, cZKSemaphore& idle) : mPool(pool), mIdle(idle) {}
    uint32 Wait(uint32) override { return kWaitTimeout; }
    uint32 Lock() override { return kWaitSignaled; }
    int32 Unlock() override { return 1; }
    bool Signal() override {
        mPool.Wake();
        return mIdle.Signal();
    }
    int32 Reset() override { return 0; }
    uint32 RegisterHandle(ZKHandle) override { return 0; }
    void UnregisterHandle(ZKHandle) override {}
    uint32 GetLastResult() override { return kWaitSignaled; }

private:
    cZKConnectionPool& mPool;
    cZKSemaphore& mIdle;
};

}  // namespace

cZKNetMan::cZKNetMan()
    : mListenPool(cZKConnectionPool::kThreadServer, 2, 0),
      mReadPool(cZKConnectionPool::kThreadClientRead, 2, 0),
      mWritePool(cZKConnectionPool::kThreadClientWrite, 0, 500),
      mPendingSignal(-1),
      mpClient(new ZK_NEW(kMemNetwork, "cZKNetClient") cZKNetClient(*this)) {
    mHandshakeShares = std::make_shared<cZKHandshakeShares>();
    mReadPool.SetConnectDone([this](cIZKConnection* c, int32 outcome) { OnConnectDone(c, outcome); });
    mDrainSignal = new ZK_NEW(kMemNetwork, "cDrainSignal") cDrainSignal(mReadPool, mPendingSignal);
}

cZKNetMan::~cZKNetMan() {
    // Shutdown has normally run; the threads must not outlive the pools they walk.
    mRunning = false;
    mPendingSignal.Signal();
    mReadPool.Wake();
    mWritePool.Wake();
    mListenPool.Wake();
    StopThreads();
    StopResolver();
    ZKLog(6, kLogINIT, "cZKNetMan destroyed");
}

bool cZKNetMan::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cIZKStartable) return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKStartable*>(this), out);
    if (iid == kIID_cIZKService) return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKService*>(this), out);
    if (iid == kIID_cIZKNetMan) return ZKAnswer(static_cast<cIZKStartable*>(this), static_cast<cIZKNetMan*>(this), out);
    *out = nullptr;
    return false;
}

int32 cZKNetMan::AddRef() { return mCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32 cZKNetMan::Release() {
    const int32 r = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (r > 0) return r;
    delete this;
    return 0;
}

const char* cZKNetMan::GetStateName(uint32 state) {
    static const char* kNames[] = {"Invalid", "Inactive", "Active", "Disconnecting", "Closing"};
    return state < 5 ? kNames[state] : "Invalid";
}

bool cZKNetMan::InitTCPIP() {
    if (gTcpIpStarted.load()) return true;
    // A peer that goes away shows as a write error, never as a signal.
    ZKPlatform::IgnoreSigPipe();
    ZKLog(6, kLogNETW, "cZKNetMan::InitTCPIP() %s,%s", "BSD sockets", "Running");
    gTcpIpStarted = true;
    // OpenSSL keeps its own allocator and is never cleaned up: the service can start again.
    if (ZKTls::Init()) ZKLog(6, kLogNETW, "cZKNetMan::InitTCPIP() Using OpenSSL version \"%s\"", ZKTls::Version());
    return gTcpIpStarted.load();
}

bool cZKNetMan::GetNetLanInfo() {
    uint32 index = 0, address = 0, gateway = 0;
    if (!ZKNet::GetLanAdapterInfo(index, address, gateway)) return false;
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    if (config == nullptr) return true;
    cZKString text;
    ZKNet::FormatIPv4(text, address);
    config->SetUint32(kKey_NetLanIP, address);
    config->SetString(kKey_NetLanIPAddr, text.GetString());
    config->SetUint32(kKey_NetLanIFIdx, index);
    config->SetUint32(kKey_NetLanGateway, gateway);
    if (config->GetString(kKey_NetWanIP).Length() == 0 &&
        config->GetUint32(kKey_NetWanIP, 0) == 0) {
        config->SetUint32(kKey_NetWanIP, address);
        config->SetString(kKey_NetWanIPAddr, text.GetString());
    }
    return true;
}

bool cZKNetMan::Init() {
    ZKLog(6, kLogNETW, "Initializing NetMan");
    if (!mInitialised && InitTCPIP()) {
        ZKLog(6, kLogNETW, "Initializing TCP");
        // Debug only: verbose connections also log what they read (credentials redacted).
        if (cIFramework* fw = ZKProcessFramework())
            if (cIConfig* config = fw->GetConfig())
                cZKConnectionTCP::SetLogContent(config->GetUint32(cAssetKey::FromText("NetLogContent"), 0) != 0);
        // A machine without a LAN route still serves loopback and the internet: go on.
        if (!GetNetLanInfo()) ZKLog(3, kLogNETW, "GetNetLanInfo() failed");
        mRunning = true;
        {
            std::lock_guard<std::mutex> lock(mResolveLock);
            mResolverStop = false;
        }
        mResolver = std::thread([this] { ResolverMain(); });
        if (StartThreads(3)) {
            mInitialised = true;
        } else {
            mRunning = false;
            mPendingSignal.Signal();
            mReadPool.Wake();
            mWritePool.Wake();
            mListenPool.Wake();
            StopThreads();
            StopResolver();
        }
    }
    ZKLog(6, kLogNETW, "NetMan Initialized");
    return mServiceFlag ? mInitialised : true;
}

bool cZKNetMan::PostInit() {
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (handler.Get() == nullptr) return true;
    {
        std::lock_guard<std::mutex> lock(mHandlerLock);
        mpEventHandler = handler;
    }
    mpConnectionCallback = NewCallback<cZKNetMan, cZKEvent_OnConnection>(this, &cZKNetMan::OnConnection, {}, "cZKNetMan::OnConnection");
    mpEventHandler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, mpConnectionCallback);
    // The client subscribes to the packet and asynchronous-write events.
    mpClient->Attach();
    return true;
}

bool cZKNetMan::Shutdown() {
    if (!mInitialised) return true;
    mRunning = false;
    mPendingSignal.Signal();
    mReadPool.Wake();
    mWritePool.AddConnection(nullptr);
    mListenPool.AddConnection(nullptr);
    StopThreads();
    StopResolver();
    mReadPool.Reset();
    mWritePool.Reset();
    mListenPool.Reset();
    std::deque<tAutoRefCount<cIZKConnection>> pending;
    std::list<tAutoRefCount<cIZKConnection>> closed;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        pending.swap(mPendingConnections);
    }
    {
        std::lock_guard<std::mutex> lock(mClosedLock);
        closed.swap(mClosedConnections);
        for (auto& c : mClosedAtOnce) closed.push_back(c);
        for (auto& c : mDraining) {
            c->SetReadSignal(nullptr);
            closed.push_back(c);
        }
        mClosedAtOnce.clear();
        mDraining.clear();
        mClosedSet.clear();
        mClosedToEmpty.clear();
    }
    gTcpIpStarted = false;
    tAutoRefCount<cIZKEventHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mHandlerLock);
        handler = mpEventHandler.Get();
        mpEventHandler.Release();
    }
    // Waiting requests are dropped unanswered and transfer records forgotten.
    mpClient->Detach();
    if (handler.Get() != nullptr && mpConnectionCallback.Get() != nullptr)
        handler->RemoveHandler(kEID_OnConnection, mpConnectionCallback);
    mpConnectionCallback.Release();
    mInitialised = false;
    return true;
}

uint64 cZKNetMan::NextRequestId() { return gRequestId.fetch_add(1) + 1; }

void cZKNetMan::OnThreadInit(cIZKThread* thread, uint32 index) {
    ZK_ASSERT_MSG(index <= kThreadServer, "ERROR: thread index is out of range");
    if (index <= kThreadServer) thread->SetIndex(index);
}

uint32 cZKNetMan::Run(cIZKThread* thread) {
    const uint32 kind = thread->GetIndex();
    ZKLog(6, kLogNETW, "NetMan - %s Thread running", KindName(kind));
    // This thread moves peers' bytes: any line it writes, a peer can cause as often as it likes.
    ZKLogMarkPeerThread();
    char name[64];
    std::snprintf(name, sizeof name, "NetMan%u-%s", GetInstanceId(), KindName(kind));
    // The system keeps 15 bytes of a thread name ("NetMan0-ClientR"); the log keeps it whole.
    thread->SetName(name);
    while (thread->IsState(kThreadRunning) && mRunning.load()) {
        if (kind == kThreadClientRead) {
            const bool idle = mReadPool.IsEmpty() && mReadPool.GetConnectingCount() == 0 && !HasPending();
            if (idle) {
                bool closing;
                {
                    std::lock_guard<std::mutex> lock(mClosedLock);
                    closing = !mClosedConnections.empty() || !mClosedAtOnce.empty() || !mDraining.empty();
                }
                // A closed connection lingers for seconds before its socket goes: one look a
                // second is enough for it.
                mPendingSignal.Wait(static_cast<uint32>(closing ? kClosingLookMs : mReadWaitMs));
            }
            if (!mRunning.load()) break;
            ProcessPendingClientConnections();
            if (!mReadPool.IsEmpty() || mReadPool.GetConnectingCount() != 0) {
                cIZKConnection* back = nullptr;
                int32 code = 0;
                if (!mReadPool.DoSelect(&back, &code) && code < 0 && back != nullptr) Disconnect(code, back);
                if (back != nullptr) back->Release();
            } else {
                mReadPool.DropPassCopies();
            }
            ProcessDraining();
            ProcessClosedConnections();
        } else if (kind == kThreadClientWrite) {
            cIZKConnection* back = nullptr;
            int32 code = 0;
            if (!mWritePool.DoSelect(&back, &code) && code < 0 && back != nullptr) Disconnect(code, back);
            if (back != nullptr) back->Release();
        } else {
            cIZKConnection* listener = nullptr;
            int32 code = 0;
            if (mListenPool.DoSelect(&listener, &code) && listener != nullptr) {
                cIZKConnection* accepted = nullptr;
                if (listener->Accept(&accepted) && accepted != nullptr) {
                    OnAccepted(listener, accepted);
                    accepted->Release();
                } else if (ZKPlatform::LastSocketErrorIsExhaustion()) {
                    OnAcceptFailed();
                }
            }
            if (listener != nullptr) listener->Release();
            // The pool's poll wakes on listeners and on its signal; no sleep is needed.
        }
    }
    return 0;
}

void cZKNetMan::OnAccepted(cIZKConnection* listener, cIZKConnection* accepted) {
    // An IPv6 peer counts by its /64: one host holds a whole block of addresses.
    const uint64 share = ZKNet::AddressShareKey(accepted->GetRemoteHost()->GetIPAddress());
    auto same = [share](cIZKConnection* c) {
        return c->GetRole() == cIZKConnection::kTypeIncoming &&
               ZKNet::AddressShareKey(c->GetRemoteHost()->GetIPAddress()) == share;
    };
    // A taken connection stays listed as pending until it is in the read pool, so that one on
    // its way is counted once: in the list, or else in the pool.
    std::vector<tAutoRefCount<cIZKConnection>> pending;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        for (const auto& c : mPendingConnections)
            if (same(c.Get())) pending.emplace_back(c.Get());
    }
    const size_t held = pending.size() + mReadPool.CountConnections([&](cIZKConnection* c) {
                            if (!same(c)) return false;
                            for (const auto& p : pending)
                                if (p.Get() == c) return false;
                            return true;
                        });
    if (held >= mMaxPerAddress.load()) {
        // Closed at once: a lingering close would keep the descriptor the limit is there to save.
        accepted->Close();
        NoteRefusal(mRefusedAddressFull, "the client's address holds its share of connections");
        return;
    }
    if (accepted->HasFlags(cIZKConnection::kFlagsTLS)) {
        // Its handshake counts against its address until it finishes or the connection goes.
        auto* tcp = dynamic_cast<cZKConnectionTCP*>(accepted);
        if (tcp != nullptr) {
            if (!mHandshakeShares->Take(share, mMaxHandshakesPerAddress.load())) {
                accepted->Close();
                NoteRefusal(mRefusedHandshakesFull, "the client's address holds its share of connections in handshake");
                return;
            }
            tcp->HoldHandshakeShare(mHandshakeShares, share);
        }
    }
    if (listener->IsVerbose())
        ZKLog(6, kLogNETW, "cZKNetMan::Run::accept(%lu) accept %s ", (unsigned long)accepted->GetId(),
              accepted->GetRemoteHost()->GetIP().GetString());
    AddPendingConnection(accepted);
}

void cZKNetMan::OnAcceptFailed() {
    // The listener stays readable while the process has no descriptor to spare: accepting
    // pauses instead of spinning, and the clients wait in the listen queue.
    mListenPool.HoldListeners(ZKNetNowMs() + kAcceptBackoffMs);
    NoteRefusal(mRefusedNoDescriptors, "the process is out of descriptors");
}

void cZKNetMan::NoteRefusal(cRefusals& refusals, const char* what) {
    ++refusals.mCount;
    const uint64 now = ZKNetNowMs();
    if (refusals.mLogged && now < refusals.mLastLog + kRefusalLogMs) return;
    ZKLog(3, kLogNETW, "cZKNetMan: %llu connection(s) not taken since the last report: %s",
          static_cast<unsigned long long>(refusals.mCount), what);
    refusals.mCount = 0;
    refusals.mLastLog = now;
    refusals.mLogged = true;
}

bool cZKNetMan::HasPending() {
    std::lock_guard<std::mutex> lock(mPendingLock);
    return !mPendingConnections.empty();
}

void cZKNetMan::AddPendingConnection(cIZKConnection* connection) {
    if (connection == nullptr) return;
    cIZKConnection* found = nullptr;
    if (mWritePool.FindConnection(&found, [connection](cIZKConnection* c) { return c == connection; })) {
        if (found != nullptr) found->Release();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        mPendingConnections.emplace_back(connection);
    }
    mPendingSignal.Signal();
    mReadPool.Wake();
}

int32 cZKNetMan::ProcessPendingClientConnections() {
    std::deque<tAutoRefCount<cIZKConnection>> batch;
    {
        std::lock_guard<std::mutex> lock(mPendingLock);
        if (mPendingConnections.empty()) return 0;
        batch = mPendingConnections;
    }
    const uint64 now = ZKNetNowMs();
    for (auto& c : batch) {
        // One still lingering after its close stays listed for a later round.
        if (now < c->GetCloseTime()) continue;
        const int32 r = EstablishConnection(c);
        {
            // Unlisted only now that it is in a pool (or failed): the share of its address
            // counts it all the way. A retry queued it again at the end.
            std::lock_guard<std::mutex> lock(mPendingLock);
            for (auto it = mPendingConnections.begin(); it != mPendingConnections.end(); ++it) {
                if (it->Get() == c.Get()) {
                    mPendingConnections.erase(it);
                    break;
                }
            }
        }
        if (r == kEstablishFailed && !c->HasFlags(cIZKConnection::kFlagsQuietRetries))
            ZKLog(6, kLogNETW, "cZKNetMan::ProcessPendingClientConnections() EstablishConnection failed %s,%d",
                  c->GetRemoteHost()->GetHost().GetString(), c->GetRemoteHost()->GetPort());
    }
    return -1;
}

int32 cZKNetMan::EstablishConnection(cIZKConnection* connection) {
    if (connection == nullptr) return kEstablishFailed;
    if (connection->GetRole() == cIZKConnection::kTypeIncoming) {
        OnClientConnect(connection, cZKEvent_OnConnection::kSuccess);
        return kEstablished;
    }
    if (connection->GetRole() != cIZKConnection::kTypeOutgoing) return kEstablishFailed;
    cZKConnectionTCP* tcp = dynamic_cast<cZKConnectionTCP*>(connection);
    if (tcp == nullptr) {
        if (connection->Connect()) {
            OnClientConnect(connection, cZKEvent_OnConnection::kSuccess);
            return kEstablished;
        }
        return ConnectFailed(connection);
    }
    if (tcp->NeedsResolve() && ZKNet::ParseIPv4(tcp->GetRemoteHost()->GetHost()) == 0xFFFFFFFFu) {
        // A name lookup can take seconds: it runs on the resolver thread, which queues the
        // connection again.
        std::lock_guard<std::mutex> lock(mResolveLock);
        mResolveQueue.emplace_back(tcp);
        mResolveWake.notify_one();
        return kEstablishInProgress;
    }
    const int32 step = tcp->BeginConnect();
    if (step == cZKConnectionTCP::kConnectDone) {
        OnClientConnect(connection, cZKEvent_OnConnection::kSuccess);
        return kEstablished;
    }
    if (step == cZKConnectionTCP::kConnectPending) {
        mReadPool.AddConnecting(tcp);
        return kEstablishInProgress;
    }
    return ConnectFailed(connection);
}

int32 cZKNetMan::ConnectFailed(cIZKConnection* connection) {
    if (connection->GetConnectAttempts() > 0) {
        OnClientConnect(connection, cZKEvent_OnConnection::kRetry);
        AddPendingConnection(connection);
        return kEstablishRetry;
    }
    OnClientConnect(connection, cZKEvent_OnConnection::kFailed);
    return kEstablishFailed;
}

void cZKNetMan::OnConnectDone(cIZKConnection* connection, int32 outcome) {
    if (outcome == cZKConnectionTCP::kConnectDone) {
        OnClientConnect(connection, cZKEvent_OnConnection::kSuccess);
        return;
    }
    if (ConnectFailed(connection) == kEstablishFailed && !connection->HasFlags(cIZKConnection::kFlagsQuietRetries))
        ZKLog(6, kLogNETW, "cZKNetMan::ProcessPendingClientConnections() EstablishConnection failed %s,%d",
              connection->GetRemoteHost()->GetHost().GetString(), connection->GetRemoteHost()->GetPort());
}

void cZKNetMan::ResolverMain() {
    ZKLogMarkPeerThread();
    for (;;) {
        tAutoRefCount<cZKConnectionTCP> next;
        {
            std::unique_lock<std::mutex> lock(mResolveLock);
            mResolveWake.wait(lock, [this] { return mResolverStop || !mResolveQueue.empty(); });
            if (mResolverStop) return;
            next = mResolveQueue.front().Get();
            mResolveQueue.pop_front();
        }
        next->ResolveRemote();
        // Resolved or not, the read thread takes it up again: a name that failed gives one
        // failure and no retry.
        AddPendingConnection(next);
    }
}

void cZKNetMan::StopResolver() {
    {
        std::lock_guard<std::mutex> lock(mResolveLock);
        mResolverStop = true;
        mResolveQueue.clear();
    }
    mResolveWake.notify_all();
    if (mResolver.joinable()) mResolver.join();
}

bool cZKNetMan::PostEvent(cIZKEvent* event) {
    tAutoRefCount<cIZKEventHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mHandlerLock);
        handler = mpEventHandler.Get();
    }
    if (handler.Get() == nullptr) handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    return handler.Get() != nullptr && handler->PostEvent(event);
}

void cZKNetMan::OnClientConnect(cIZKConnection* connection, int32 result) {
    ZK_ASSERT_MSG(connection != nullptr, "pConnection != nullptr");
    if (connection == nullptr) {
        ZKLog(6, kLogNETW, "NetMan: OnClientConnect( NULL ) - Failed");
        return;
    }
    if (result == cZKEvent_OnConnection::kFailed) {
        // Every packet queued on the failed connection gets an empty answer carrying its request
        // id, so that no caller waits for ever.
        connection->SetPacketRate(0);
        for (int i = 0; i < 100; ++i) {
            cIZKPacket* queued = nullptr;
            if (!connection->GetPendingWritePacket(&queued) || queued == nullptr) break;
            tAutoRefCount<cIZKPacket> dropped(queued);
            queued->Release();
            connection->ClearPendingWritePacket();
            cIFramework* fw = ZKProcessFramework();
            cIZKPacket* packet = nullptr;
            cIZKPacketHeader* framing = nullptr;
            if (fw == nullptr ||
                !fw->CreateObject(cZKPacket::kClassId, kIID_cIZKPacket, reinterpret_cast<void**>(&packet), __FILE__, __LINE__) ||
                packet == nullptr)
                continue;
            tAutoRefCount<cIZKPacket> answer(packet);
            packet->Release();
            if (fw->CreateObject(connection->GetFramingClassId(), kIID_cIZKPacketHeader, reinterpret_cast<void**>(&framing),
                                 __FILE__, __LINE__) &&
                framing != nullptr) {
                framing->Init(0);
                answer->SetHeader(framing, connection->GetRole() == cIZKConnection::kTypeOutgoing ? 0 : 1);
                // No server answered: status 0, not the 400 a fresh response starts with.
                cZKNetResponse* response = nullptr;
                if (framing->QueryResponse(cZKNetResponse::kIID, reinterpret_cast<void**>(&response)) && response != nullptr) {
                    if (cZKHttpResponse* http = dynamic_cast<cZKHttpResponse*>(response)) http->SetStatusCode(0);
                    response->Release();
                }
                framing->Release();
            }
            answer->SetTimestamp(ZKNetNowMs());
            answer->SetRequestId(dropped->GetRequestId());
            tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
            event->mpPacket = answer.Get();
            event->mpConnection = connection;
            PostEvent(event);
        }
    }
    tAutoRefCount<cZKEvent_OnConnection> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
    event->mResult = result;
    event->mpConnection = connection;
    if (result == cZKEvent_OnConnection::kRetry) event->mRetryCount = connection->GetConnectAttempts();
    if (result == cZKEvent_OnConnection::kSuccess) {
        mReadPool.AddConnection(connection);
        mWritePool.AddConnection(connection);
    }
    const bool quiet = result != cZKEvent_OnConnection::kSuccess && connection->HasFlags(cIZKConnection::kFlagsQuietRetries);
    if (connection->IsVerbose() && !quiet) {
        cZKHostDef* remote = connection->GetRemoteHost();
        cZKString line;
        line.Format("cZKNetMan::OnClientConnect(%d) %s ", (int)connection->GetId(),
                    connection->GetRole() == cIZKConnection::kTypeOutgoing ? "OUT" : " IN");
        line.Append(remote->GetHost().GetString());
        if (remote->IsResolved()) line.AppendFormat("(%s)", remote->GetIP().GetString());
        line.AppendFormat(":%d", remote->GetPort());
        line.AppendFormat(" sock(%d)", (int)connection->GetSocket());
        if (result == cZKEvent_OnConnection::kSuccess)
            line.Append(" - Success");
        else if (result == cZKEvent_OnConnection::kRetry)
            line.AppendFormat(" - Retry %d/%d", connection->GetConnectAttempts(), cZKConnectionTCP::kConnectAttempts);
        else
            line.Append(" - Failed");
        ZKLog(6, kLogNETW, "%s", line.GetString());
    }
    PostEvent(event);
}

void cZKNetMan::Disconnect(int32 code, cIZKConnection* connection) {
    if (connection == nullptr) return;
    cZKHostDef* remote = connection->GetRemoteHost();
    if (code == -3 && connection->GetRole() == cIZKConnection::kTypeIncoming &&
        connection->GetState() == cIZKConnection::kStateActive) {
        // The peer sent all it will: what it asked before is answered first. The connection
        // reads no more and stays in the write pool until its answers are out.
        connection->NotePeerClosed();
        if (connection->OwesAnswers()) {
            mReadPool.RemoveConnection(connection);
            // Told when it owes nothing more, wherever the read thread waits then.
            connection->SetReadSignal(mDrainSignal.Get());
            {
                std::lock_guard<std::mutex> lock(mClosedLock);
                if (mClosedSet.find(connection) == mClosedSet.end()) mDraining.emplace_back(connection);
            }
            // Its last answer may have gone out before the signal was switched.
            if (!connection->OwesAnswers()) mDrainSignal->Signal();
            return;
        }
    }
    const char* reason = code == -5 ? "Timeout" : code == -3 ? "closed gracefully" : code == -2 ? "closed ungracefully" : "unknown reason";
    cZKString text;
    text.Format("(%d) %s:%d %s", (int)connection->GetId(), remote->GetIP().GetString(), remote->GetPort(), reason);
    if (connection->IsVerbose()) ZKLog(6, kLogNETW, "cZKNetMan::Disconnect %s", text.GetString());
    OnClientDisconnect(connection, cZKEvent_OnConnection::kDisconnect, text.GetString(), code);
}

void cZKNetMan::ProcessDraining() {
    std::vector<tAutoRefCount<cIZKConnection>> draining;
    {
        std::lock_guard<std::mutex> lock(mClosedLock);
        if (mDraining.empty()) return;
        draining.swap(mDraining);
    }
    const uint64 now = ZKNetNowMs();
    std::vector<tAutoRefCount<cIZKConnection>> kept;
    for (auto& c : draining) {
        // Ended meanwhile (a write failed, or its last answer closed it): the network manager has it.
        if (c->GetState() != cIZKConnection::kStateActive) {
            if (c->GetState() == cIZKConnection::kStateDisconnecting) Disconnect(-3, c.Get());
            continue;
        }
        if (c->OwesAnswers() && now <= c->GetLastActivityTime() + cZKConnectionPool::kInactivityMs) {
            kept.push_back(std::move(c));
            continue;
        }
        OnClientDisconnect(c.Get(), cZKEvent_OnConnection::kDisconnect, "closed gracefully", -3);
    }
    if (kept.empty()) return;
    std::lock_guard<std::mutex> lock(mClosedLock);
    for (auto& c : kept) mDraining.push_back(std::move(c));
}

void cZKNetMan::OnClientDisconnect(cIZKConnection* connection, int32 result, const char* text, int32 reason) {
    if (connection == nullptr) {
        ZKLog(7, kLogNETW, "NetMan: OnClientDisconnect() - passed a NULL connection");
        return;
    }
    // The pools of two threads may report the same connection: only the first gets an event.
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mClosedLock);
        const bool listed = mClosedSet.find(connection) != mClosedSet.end();
        if (!listed && connection->GetState() != cIZKConnection::kStateClosing) {
            mReadPool.RemoveConnection(connection);
            mWritePool.RemoveConnection(connection);
            connection->Disconnect();
            connection->SetState(cIZKConnection::kStateClosing);
            // A peer that closed its side and is owed nothing needs no linger: its descriptor goes
            // as soon as the read thread looks.
            if (reason == -3 || connection->IsPeerClosed())
                mClosedAtOnce.emplace_back(connection);
            else
                mClosedConnections.emplace_back(connection);
            mClosedSet.insert(connection);
            mClosedToEmpty.emplace_back(connection);
            first = true;
        }
    }
    if (first) {
        // An idle read thread closes it now rather than at the end of its long wait.
        mPendingSignal.Signal();
        tAutoRefCount<cZKEvent_OnConnection> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnConnection") cZKEvent_OnConnection());
        event->mResult = result;
        event->mText = text;
        event->mReason = reason;
        event->mpConnection = connection;
        PostEvent(event);
    }
    if (connection->IsVerbose())
        ZKLog(7, kLogNETW, "cZKNetMan::OnClientDisconnect(%lu, %s) %s | %s (:%d->:%d) sock:%d - status %s",
              (unsigned long)connection->GetId(), text, connection->GetRole() == cIZKConnection::kTypeOutgoing ? "OUT" : " IN",
              connection->GetRemoteHost()->GetIP().GetString(), connection->GetLocalHost()->GetPort(),
              connection->GetRemoteHost()->GetPort(), (int)connection->GetSocket(), GetStateName(connection->GetState()));
}

void cZKNetMan::ProcessClosedConnections() {
    std::vector<tAutoRefCount<cIZKConnection>> toEmpty;
    {
        std::lock_guard<std::mutex> lock(mClosedLock);
        toEmpty.swap(mClosedToEmpty);
    }
    // The socket lingers, the bytes a closed connection held do not: nothing reads them again,
    // and refused requests arriving by the score would otherwise each keep their buffers for the
    // whole linger, the next ones' taken from memory not touched before. This is the thread that
    // reads, so no read is under way on them.
    for (auto& c : toEmpty) {
        cIZKPacket* held = nullptr;
        if (c->TakeReadPacket(&held) && held != nullptr) held->Release();
    }
    toEmpty.clear();
    std::lock_guard<std::mutex> lock(mClosedLock);
    // Out of both pools already (OnClientDisconnect took them out before listing them).
    for (auto& c : mClosedAtOnce) {
        if (c->CloseAtOnce())
            mClosedSet.erase(c.Get());
        else
            mClosedConnections.push_back(std::move(c));
    }
    mClosedAtOnce.clear();
    while (!mClosedConnections.empty()) {
        if (!mClosedConnections.front()->Close()) break;
        // Requests left on the connection are answered by the request layer.
        mClosedSet.erase(mClosedConnections.front().Get());
        mClosedConnections.pop_front();
    }
}

size_t cZKNetMan::GetClosedCount() {
    std::lock_guard<std::mutex> lock(mClosedLock);
    return mClosedConnections.size() + mClosedAtOnce.size();
}

bool cZKNetMan::Listen(cIZKConnection** out, uint32 protocol, uint16 port, int32 bind) {
    if (out != nullptr) *out = nullptr;
    if (port == 0) {
        ZKLog(6, kLogNETW, "cZKNetMan::Listen() invalid port: %d", port);
        return false;
    }
    cIFramework* fw = ZKProcessFramework();
    cIZKConnection* made = nullptr;
    if (fw == nullptr ||
        !fw->CreateObject(cZKConnectionTCP::kClassId, kIID_cIZKConnection, reinterpret_cast<void**>(&made), __FILE__, __LINE__) ||
        made == nullptr)
        return false;
    tAutoRefCount<cIZKConnection> listener(made);
    made->Release();
    listener->SetRole(cIZKConnection::kTypeListener);
    listener->SetProtocol(protocol);
    if (protocol == 2 || protocol == 4) listener->SetFlags(cIZKConnection::kFlagsTLS);
    const uint32 address = bind == 1 ? ZKNet::ParseIPv4(cZKString("127.0.0.1")) : 0;
    const uint16 portNet = static_cast<uint16>((port >> 8) | (port << 8));
    listener->SetLocalHost(cZKHostDef(address, portNet));
    if (!listener->Bind()) {
        listener->Close();
        return false;
    }
    ZKLog(6, kLogNETW, "(%d:%s:%d) listen %s", (int)listener->GetId(), listener->GetLocalHost()->GetIP().GetString(), port,
          listener->HasFlags(cIZKConnection::kFlagsTLS) ? "SSL" : " ");
    mListenPool.AddConnection(listener);
    if (out != nullptr) {
        *out = listener.Get();
        listener->AddRef();
    }
    return true;
}

bool cZKNetMan::StopListening(cIZKConnection* listener) {
    mListenPool.RemoveConnection(listener);
    return true;
}

uint32 cZKNetMan::OnConnection(cZKEvent_OnConnection* event) {
    cIZKConnection* c = event->mpConnection.Get();
    // A connection whose owner reports its failed connects gets no line here either.
    if (c != nullptr && c->GetRole() == cIZKConnection::kTypeOutgoing &&
        (event->mResult == cZKEvent_OnConnection::kSuccess || !c->HasFlags(cIZKConnection::kFlagsQuietRetries))) {
        if (event->mResult == cZKEvent_OnConnection::kSuccess) {
            ZKLog(5, kLogNETW, "(%d) cZKNetMan::OnConnection.kTypeOutgoing.kSuccess", (int)c->GetId());
        } else if (event->mResult == cZKEvent_OnConnection::kRetry) {
            ZKLog(6, kLogNETW, "(%d) OnConnection(retry) %s / %d", (int)c->GetId(), c->GetRemoteHost()->GetHost().GetString(),
                  c->GetConnectAttempts());
        } else {
            cIZKConnection* found = nullptr;
            cZKHostDef remote = *c->GetRemoteHost();
            if (mWritePool.FindConnection(&found, [&remote](cIZKConnection* x) { return *x->GetRemoteHost() == remote; })) {
                ZKLog(6, kLogNETW, "(%d) cZKNetMan::OnConnection.kTypeOutgoing.(result %d) (%s)", (int)c->GetId(),
                      (int)event->mResult, remote.GetHost().GetString());
                if (found != nullptr) found->Release();
            }
        }
    }
    // Requests still waiting on a connection that went get their made-up answers.
    mpClient->OnConnection(event);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests, sends and transfer records: done by the client.

void cZKNetMan::AddUpload(const cAssetKey& key, tAutoRefCount<cHttpUpload> record) { mpClient->AddUpload(key, record); }

bool cZKNetMan::CancelCallback(uint64 unusedId, uint32 unusedValue, const tCompletion& callback) {
    return mpClient->CancelCallback(unusedId, unusedValue, callback);
}

bool cZKNetMan::CreateRequest(uint64 requestId, const cZKString& scheme, const cZKHostDef& host, const cZKString& path,
                              uint32 method, cIZKConnection* connection, uint32 iid, void** out) {
    return mpClient->CreateRequest(requestId, scheme, host, path, method, connection, iid, out);
}

bool cZKNetMan::CreateRequestFromUrl(uint64 requestId, const cZKString& url, uint32 method, cIZKConnection* connection,
                                     uint32 iid, void** out) {
    return mpClient->CreateRequestFromUrl(requestId, url, method, connection, iid, out);
}

bool cZKNetMan::SendRequest(cZKNetRequest* request, tAutoRefCount<cIConfig> headers, bool verbose) {
    return mpClient->SendRequest(request, headers, verbose);
}

bool cZKNetMan::SendMessage(cIZKConnection* connection, const cZKString& text) { return mpClient->SendMessage(connection, text); }

bool cZKNetMan::SendData(cIZKConnection* connection, const char* data, uint32 length, uint32 tag1, uint32 tag2) {
    return mpClient->SendData(connection, data, length, tag1, tag2);
}

bool cZKNetMan::SendResponse(cIZKConnection* connection, const cZKString& body, cZKHttpResponse* response) {
    return mpClient->SendResponse(connection, body, response);
}

bool cZKNetMan::SendFileResponse(cIZKConnection* connection, cIZKFile* file, cZKHttpResponse* response) {
    return mpClient->SendFileResponse(connection, file, response);
}

bool cZKNetMan::SendRecordResponse(cIZKConnection* connection, cIZKRecord* record, cZKHttpResponse* response) {
    return mpClient->SendRecordResponse(connection, record, response);
}

bool cZKNetMan::SendHTTP(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                         const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                         tAutoRefCount<cIObject> context, bool verbose) {
    return mpClient->SendHTTP(customiser, method, url, query, body, contentType, completion, context, verbose);
}

bool cZKNetMan::SendHTTPInParts(const tCustomiser& customiser, uint32 method, const cZKString& url,
                                const cZKString& query, const cZKString& body, const cZKString& contentType,
                                const tCompletion& completion, tAutoRefCount<cIObject> context, bool verbose) {
    return mpClient->SendHTTPInParts(customiser, method, url, query, body, contentType, completion, context, verbose);
}

bool cZKNetMan::GetRequestContext(uint64 requestId, uint32 iid, void** out) {
    return mpClient->GetRequestContext(requestId, iid, out);
}

bool cZKNetMan::OpenConnection(cZKNetRequest* request) { return mpClient->OpenConnection(request); }
