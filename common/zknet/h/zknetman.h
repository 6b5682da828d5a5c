#pragma once
// The network manager service (class 87, service and interface id 88): owns every socket of the
// process. Three worker threads drive three connection pools: "NetMan<n>-ClientRead" reads,
// frames and posts packets and also establishes, retries and closes connections;
// "NetMan<n>-ClientWrite" writes queued packets; "NetMan<n>-server" accepts on listeners. Names
// are resolved on a fourth, small resolver thread so that a slow lookup never stalls reading.
// Every change of a connection is reported as a cZKEvent_OnConnection through the event handler.
// Outgoing requests, the send operations and the transfer-record registry are done by the
// manager's cZKNetClient; other modules reach them through cIZKNetMan.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "assetkey.h"
#include "tcallback.h"
#include "zkconnection.h"
#include "zkconnectionpool.h"
#include "zkcriticalsection.h"
#include "zkeventhandler.h"
#include "zkhttprequest.h"
#include "zkhttpupload.h"
#include "zkiconfig.h"
#include "zkservice.h"
#include "zkstartable.h"
#include "zkstring.h"

class cZKHandshakeShares;

class cIZKFile;
class cIZKRecord;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;
class cZKConnectionTCP;
class cZKHttpResponse;
class cZKNetClient;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIZKNetMan : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKNetMan;

    // May add headers or refuse the request (false: nothing is recorded or sent).
    typedef std::function<bool(uint32 method, cIConfig& headers, const cZKString& url, const cZKString& query,
                               const cZKString& body)>
        tCustomiser;
    // Non-zero when the caller is done with the request; 0 waits for a further packet of it.
    typedef std::function<int(cZKEvent_OnPacket*)> tCompletion;

    // The next request id of the process (1, 2, 3 ...).
    virtual uint64 NextRequestId() = 0;
    // A listening connection on `port` (bind 1: 127.0.0.1 only, 0: every address); protocols 2
    // and 4 listen with TLS. The caller receives one reference.
    virtual bool Listen(cIZKConnection** out, uint32 protocol, uint16 port, int32 bind) = 0;
    virtual bool StopListening(cIZKConnection* listener) = 0;

    // Transfer records, keyed by the asset key of their asynchronous write; completed on the main
    // thread when the write's last part is on disk or a part failed.
    virtual void AddUpload(const cAssetKey& key, tAutoRefCount<cHttpUpload> record) = 0;
    // Calls the callback once with a null event; the two leading arguments are not used.
    virtual bool CancelCallback(uint64 unusedId, uint32 unusedValue, const tCompletion& callback) = 0;

    // Requests. A request made here and sent with SendRequest is not recorded: its owner matches
    // the packet and connection events itself.
    virtual bool CreateRequest(uint64 requestId, const cZKString& scheme, const cZKHostDef& host, const cZKString& path,
                               uint32 method, cIZKConnection* connection, uint32 iid, void** out) = 0;
    virtual bool CreateRequestFromUrl(uint64 requestId, const cZKString& url, uint32 method, cIZKConnection* connection,
                                      uint32 iid, void** out) = 0;
    virtual bool SendRequest(cZKNetRequest* request, tAutoRefCount<cIConfig> headers, bool verbose) = 0;

    // Send operations on a held connection: each queues one packet (a file response may take
    // several). The tags travel with the (last) packet.
    virtual bool SendMessage(cIZKConnection* connection, const cZKString& text) = 0;
    virtual bool SendData(cIZKConnection* connection, const char* data, uint32 length, uint32 tag1, uint32 tag2) = 0;
    virtual bool SendResponse(cIZKConnection* connection, const cZKString& body, cZKHttpResponse* response) = 0;
    virtual bool SendFileResponse(cIZKConnection* connection, cIZKFile* file, cZKHttpResponse* response) = 0;
    virtual bool SendRecordResponse(cIZKConnection* connection, cIZKRecord* record, cZKHttpResponse* response) = 0;

    // An HTTP request whose answer reaches `completion` on the main thread. The query is a ready
    // query text; it goes out byte for byte after '?'.
    virtual bool SendHTTP(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                          const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                          tAutoRefCount<cIObject> context, bool verbose) = 0;
    // The context object of a request still waiting for its answer.
    virtual bool GetRequestContext(uint64 requestId, uint32 iid, void** out) = 0;
    // Acquires a connection for the request (a datagram socket for transport 1) and queues it
    // for connecting without writing anything; its connection event tells the outcome.
    virtual bool OpenConnection(cZKNetRequest* request) = 0;
    // As SendHTTP, but a long answer reaches `completion` part by part as the framing cuts it
    // (SendHTTP gathers the parts and calls once with the whole answer): for a caller that stores
    // each part as it comes.
    virtual bool SendHTTPInParts(const tCustomiser& customiser, uint32 method, const cZKString& url,
                                 const cZKString& query, const cZKString& body, const cZKString& contentType,
                                 const tCompletion& completion, tAutoRefCount<cIObject> context, bool verbose) = 0;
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
    void AddUpload(const cAssetKey& key, tAutoRefCount<cHttpUpload> record) override;
    bool CancelCallback(uint64 unusedId, uint32 unusedValue, const tCompletion& callback) override;
    bool CreateRequest(uint64 requestId, const cZKString& scheme, const cZKHostDef& host, const cZKString& path,
                       uint32 method, cIZKConnection* connection, uint32 iid, void** out) override;
    bool CreateRequestFromUrl(uint64 requestId, const cZKString& url, uint32 method, cIZKConnection* connection,
                              uint32 iid, void** out) override;
    bool SendRequest(cZKNetRequest* request, tAutoRefCount<cIConfig> headers, bool verbose) override;
    bool SendMessage(cIZKConnection* connection, const cZKString& text) override;
    bool SendData(cIZKConnection* connection, const char* data, uint32 length, uint32 tag1, uint32 tag2) override;
    bool SendResponse(cIZKConnection* connection, const cZKString& body, cZKHttpResponse* response) override;
    bool SendFileResponse(cIZKConnection* connection, cIZKFile* file, cZKHttpResponse* response) override;
    bool SendRecordResponse(cIZKConnection* connection, cIZKRecord* record, cZKHttpResponse* response) override;
    bool SendHTTP(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                  const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                  tAutoRefCount<cIObject> context, bool verbose) override;
    bool GetRequestContext(uint64 requestId, uint32 iid, void** out) override;
    bool OpenConnection(cZKNetRequest* request) override;
    bool SendHTTPInParts(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                         const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                         tAutoRefCount<cIObject> context, bool verbose) override;

    // cZKStartable.
    void OnThreadInit(cIZKThread* thread, uint32 index) override;
    uint32 Run(cIZKThread* thread) override;

    // Queues a connection for the read thread: an outgoing one is connected (with retries), an
    // accepted one joins the read and write pools. Ignored when it is in the write pool already.
    void AddPendingConnection(cIZKConnection* connection);

    // Event callback (main thread). Packet and asynchronous-write events go to the client.
    uint32 OnConnection(cZKEvent_OnConnection* event);

    // Connections one client address may hold at once; more are closed as they come.
    static constexpr uint32 kMaxConnectionsPerAddress = 256;
    // How long accepting pauses when the process is out of descriptors.
    static constexpr uint64 kAcceptBackoffMs = 250;
    // Refused connections are logged at most once in this time, with their count.
    static constexpr uint64 kRefusalLogMs = 60000;
    void SetMaxConnectionsPerAddress(uint32 n) { mMaxPerAddress.store(n); }
    // Accepted TLS connections one client address may hold in handshake at once; more are closed
    // as they come.
    static constexpr uint32 kMaxHandshakesPerAddress = 64;
    void SetMaxHandshakesPerAddress(uint32 n) { mMaxHandshakesPerAddress.store(n); }

    bool IsInitialised() const { return mInitialised; }
    // The client that does the requests, sends and transfer records; lives as long as the
    // manager.
    cZKNetClient& GetClient() { return *mpClient; }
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
    void OnClientDisconnect(cIZKConnection* connection, int32 result, const char* text, int32 reason = 0);
    void ProcessClosedConnections();
    // Read thread: the connections whose peer closed while answers were owed to it, ended once
    // those are written (or nothing moved on them for the no-traffic time).
    void ProcessDraining();
    bool PostEvent(cIZKEvent* event);
    void ResolverMain();
    void StopResolver();
    bool HasPending();
    // Server thread: what became of one accept. A connection is kept unless its address holds
    // its share already; a failure for want of descriptors pauses accepting.
    void OnAccepted(cIZKConnection* listener, cIZKConnection* accepted);
    void OnAcceptFailed();
    struct cRefusals {
        uint64 mCount = 0;
        uint64 mLastLog = 0;
        bool mLogged = false;
    };
    // Counts a refusal and logs the count when none was logged for kRefusalLogMs.
    static void NoteRefusal(cRefusals& refusals, const char* what);

    static constexpr int32 kClosingLookMs = 1000;
    std::atomic<uint32> mMaxPerAddress{kMaxConnectionsPerAddress};
    // Server thread only.
    cRefusals mRefusedNoDescriptors;
    cRefusals mRefusedAddressFull;
    cRefusals mRefusedHandshakesFull;
    std::atomic<uint32> mMaxHandshakesPerAddress{kMaxHandshakesPerAddress};
    std::shared_ptr<cZKHandshakeShares> mHandshakeShares;
    int32 mReadWaitMs = cZKConnectionPool::kIdleWaitMs;
    bool mInitialised = false;
    bool mServiceFlag = false;
    cZKConnectionPool mListenPool;
    cZKConnectionPool mReadPool;
    cZKConnectionPool mWritePool;
    std::atomic<bool> mRunning{false};
    cZKSemaphore mPendingSignal;
    tAutoRefCount<CallbackBase> mpConnectionCallback;
    std::mutex mPendingLock;
    std::deque<tAutoRefCount<cIZKConnection>> mPendingConnections;
    std::mutex mClosedLock;
    std::list<tAutoRefCount<cIZKConnection>> mClosedConnections;
    // The same connections, to tell at once whether one is listed.
    std::unordered_set<cIZKConnection*> mClosedSet;
    // Closed with their peer gone and owing nothing: closed without the linger (under mClosedLock).
    std::vector<tAutoRefCount<cIZKConnection>> mClosedAtOnce;
    // Out of the read pool, in the write pool until what they owe is written (under mClosedLock).
    std::vector<tAutoRefCount<cIZKConnection>> mDraining;
    // Their read signal: wakes the read thread whether it waits in the read pool or idle.
    tAutoRefCount<cISemaphore> mDrainSignal;
    // Closed since the read thread last looked: the bytes they hold go at once, not after the linger.
    std::vector<tAutoRefCount<cIZKConnection>> mClosedToEmpty;
    std::mutex mHandlerLock;
    tAutoRefCount<cIZKEventHandler> mpEventHandler;

    // Names waiting for their lookup.
    std::thread mResolver;
    std::mutex mResolveLock;
    std::condition_variable mResolveWake;
    std::deque<tAutoRefCount<cZKConnectionTCP>> mResolveQueue;
    bool mResolverStop = false;

    // Made with the manager and kept until it is destroyed, so that the forwarding operations
    // never find it missing; attached (subscribed) between PostInit and Shutdown.
    std::unique_ptr<cZKNetClient> mpClient;
};
