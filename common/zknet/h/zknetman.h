#pragma once
// The network manager service (class 87, service and interface id 88): owns every socket of the
// process. Three worker threads drive three connection pools: "NetMan<n>-ClientRead" reads,
// frames and posts packets and also establishes, retries and closes connections;
// "NetMan<n>-ClientWrite" writes queued packets; "NetMan<n>-server" accepts on listeners. Names
// are resolved on a fourth, small resolver thread so that a slow lookup never stalls reading.
// Every change of a connection is reported as a cZKEvent_OnConnection through the event handler.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "tcallback.h"
#include "zkconnection.h"
#include "zkconnectionpool.h"
#include "zkcriticalsection.h"
#include "zkeventhandler.h"
#include "zkservice.h"
#include "zkstartable.h"

class cZKEvent_OnConnection;
class cZKEvent_OnPacket;
class cZKEvent_OnAsyncWrite;
class cZKConnectionTCP;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIZKNetMan : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKNetMan;

    // The next request id of the process (1, 2, 3 ...).
    virtual uint64 NextRequestId() = 0;
    // A listening connection on `port` (bind 1: 127.0.0.1 only, 0: every address); protocols 2
    // and 4 listen with TLS. The caller receives one reference.
    virtual bool Listen(cIZKConnection** out, uint32 protocol, uint16 port, int32 bind) = 0;
    virtual bool StopListening(cIZKConnection* listener) = 0;
};

class cZKNetMan : public cZKStartable, public cIZKNetMan {
public:
    static constexpr uint32 kClassId = 87;
    static constexpr uint32 kIID = kIID_cIZKNetMan;

    enum eThreadKind : uint32 {
        kThreadClientRead = 0,
        kThreadClientWrite = 1,
        kThreadServer = 2,
    };

    cZKNetMan();
    ~cZKNetMan() override;
    cZKNetMan(const cZKNetMan&) = delete;
    cZKNetMan& operator=(const cZKNetMan&) = delete;

    // 1 and 4: the thread owner; 54 and 88: the service.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override;
    int32 Release() override;

    // cIZKService.
    bool Init() override;
    bool PostInit() override;
    bool Shutdown() override;
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return 6; }
    uint32 GetTickPriority() override { return 8; }
    const char* GetName() override { return "cZKNetMan"; }
    void SetRegistered(bool value) override { mServiceFlag = value; }
    bool IsRegistered() override { return mServiceFlag; }

    // cIZKNetMan.
    uint64 NextRequestId() override;
    bool Listen(cIZKConnection** out, uint32 protocol, uint16 port, int32 bind) override;
    bool StopListening(cIZKConnection* listener) override;

    // cZKStartable.
    void OnThreadInit(cIZKThread* thread, uint32 index) override;
    uint32 Run(cIZKThread* thread) override;

    // Queues a connection for the read thread: an outgoing one is connected (with retries), an
    // accepted one joins the read and write pools. Ignored when it is in the write pool already.
    void AddPendingConnection(cIZKConnection* connection);

    // Event callbacks (main thread).
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);
    uint32 OnAsyncWrite(cZKEvent_OnAsyncWrite* event);

    bool IsInitialised() const { return mInitialised; }
    cZKConnectionPool& GetReadPool() { return mReadPool; }
    cZKConnectionPool& GetWritePool() { return mWritePool; }
    cZKConnectionPool& GetListenPool() { return mListenPool; }
    size_t GetClosedCount();

    // Process-wide start of the socket layer and TLS library; true when started.
    static bool InitTCPIP();
    static const char* GetStateName(uint32 state);

private:
    enum eEstablish : int32 {
        kEstablished = 0,
        kEstablishRetry = 1,
        kEstablishFailed = 2,
        kEstablishInProgress = 3,
    };

    bool GetNetLanInfo();
    int32 ProcessPendingClientConnections();
    int32 EstablishConnection(cIZKConnection* connection);
    // A connect attempt failed: retry while attempts are left, otherwise fail.
    int32 ConnectFailed(cIZKConnection* connection);
    void OnConnectDone(cIZKConnection* connection, int32 outcome);
    void OnClientConnect(cIZKConnection* connection, int32 result);
    void Disconnect(int32 code, cIZKConnection* connection);
    void OnClientDisconnect(cIZKConnection* connection, int32 result, const char* text);
    void ProcessClosedConnections();
    bool PostEvent(cIZKEvent* event);
    void ResolverMain();
    void StopResolver();
    bool HasPending();

    int32 mReadWaitMs = 5000;
    bool mInitialised = false;
    bool mServiceFlag = false;
    cZKConnectionPool mListenPool;
    cZKConnectionPool mReadPool;
    cZKConnectionPool mWritePool;
    std::atomic<bool> mRunning{false};
    cZKSemaphore mPendingSignal;
    tAutoRefCount<CallbackBase> mpPacketCallback;
    tAutoRefCount<CallbackBase> mpConnectionCallback;
    tAutoRefCount<CallbackBase> mpAsyncWriteCallback;
    std::mutex mPendingLock;
    std::deque<tAutoRefCount<cIZKConnection>> mPendingConnections;
    std::mutex mClosedLock;
    std::list<tAutoRefCount<cIZKConnection>> mClosedConnections;
    std::mutex mHandlerLock;
    tAutoRefCount<cIZKEventHandler> mpEventHandler;

    // Names waiting for their lookup.
    std::thread mResolver;
    std::mutex mResolveLock;
    std::condition_variable mResolveWake;
    std::deque<tAutoRefCount<cZKConnectionTCP>> mResolveQueue;
    bool mResolverStop = false;
};
