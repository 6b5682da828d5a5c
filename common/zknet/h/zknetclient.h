#pragma once
// The client side of the network manager: outgoing requests with completion callbacks (the HTTP
// client), the small send operations on connections a caller already holds, and the registry of
// transfer records completed by the asset manager's asynchronous writes.
//
// One cZKNetMan owns it and forwards its cIZKNetMan operations here; it uses the manager's
// pools, request-id counter and pending queue. Attach subscribes it to the packet and
// asynchronous-write events (the manager hands it the connection events); every completion
// callback then runs on the main thread inside the event handler's dispatch, the made-up answers
// of closed connections included (they are posted, never called from a network thread).
#include <map>
#include <mutex>

#include "assetkey.h"
#include "tcallback.h"
#include "zkhttprequest.h"
#include "zkhttpupload.h"
#include "zkiconfig.h"
#include "zknetman.h"
#include "zkobject.h"
#include "zkstring.h"

class cIZKConnection;
class cIZKFile;
class cIZKRecord;
class cZKHttpResponse;
class cZKEvent_OnAsyncWrite;
class cZKEvent_OnConnection;
class cZKEvent_OnPacket;

class cZKNetClient {
public:
    typedef cIZKNetMan::tCustomiser tCustomiser;
    typedef cIZKNetMan::tCompletion tCompletion;

    explicit cZKNetClient(cZKNetMan& netman);
    ~cZKNetClient();
    cZKNetClient(const cZKNetClient&) = delete;
    cZKNetClient& operator=(const cZKNetClient&) = delete;

    // Subscribes to the packet and asynchronous-write events. False without an event handler
    // service.
    bool Attach();
    // Unsubscribes; waiting requests are dropped unanswered and registered records forgotten.
    void Detach();

    uint64 NextRequestId();
    // The client is no object of its own (the network manager owns it): its event callbacks ask
    // for an identity that does not exist.
    bool QueryInterface(uint32, void** out) {
        if (out != nullptr) *out = nullptr;
        return false;
    }

    // Requests.
    bool CreateRequest(uint64 requestId, const cZKString& scheme, const cZKHostDef& host, const cZKString& path,
                       uint32 method, cIZKConnection* connection, uint32 iid, void** out);
    bool CreateRequestFromUrl(uint64 requestId, const cZKString& url, uint32 method, cIZKConnection* connection,
                              uint32 iid, void** out);
    bool SendRequest(cZKNetRequest* request, tAutoRefCount<cIConfig> headers, bool verbose);
    // Acquires the request's connection and queues it for connecting; writes nothing.
    bool OpenConnection(cZKNetRequest* request);
    // The query is a ready query text; it goes out byte for byte after '?'. The completion is
    // called once with the whole answer (ZKNet::WholeAnswer); SendHTTPInParts calls it for each
    // part of a long one.
    bool SendHTTPInParts(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                         const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                         tAutoRefCount<cIObject> context, bool verbose);
    bool SendHTTP(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                  const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                  tAutoRefCount<cIObject> context, bool verbose);
    bool GetRequestContext(uint64 requestId, uint32 iid, void** out);
    // Requests waiting for their answer.
    size_t GetRequestCount();
    bool HasRequest(uint64 requestId);

    // Send operations on a held connection: each queues one packet (a file response may take
    // several). The tags travel with the (last) packet.
    bool SendMessage(cIZKConnection* connection, const cZKString& text);
    bool SendData(cIZKConnection* connection, const char* data, uint32 length, uint32 tag1, uint32 tag2);
    bool SendResponse(cIZKConnection* connection, const cZKString& body, cZKHttpResponse* response);
    bool SendFileResponse(cIZKConnection* connection, cIZKFile* file, cZKHttpResponse* response);
    bool SendRecordResponse(cIZKConnection* connection, cIZKRecord* record, cZKHttpResponse* response);

    // Transfer records, keyed by the asset key of their asynchronous write.
    void AddUpload(const cAssetKey& key, tAutoRefCount<cHttpUpload> record);
    size_t GetUploadCount();
    // Calls the callback once with a null event; the two leading arguments are not used.
    bool CancelCallback(uint64 unusedId, uint32 unusedValue, const tCompletion& callback);

    // Event callbacks (main thread); the manager calls OnConnection from its own handler.
    uint32 OnPacket(cZKEvent_OnPacket* event);
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnAsyncWrite(cZKEvent_OnAsyncWrite* event);

    // Answers every request still waiting on the connection with a made-up answer (status 0,
    // header "X-QX-Connection: closed"), posted through the event handler. Any thread; a request
    // is answered once. `reason` is the disconnect's (cZKEvent_OnConnection::eReason).
    //
    // A request lent an idle kept connection that the server closed or reset before any byte of
    // an answer came is sent again instead, once, on a fresh connection: when nothing of it had
    // been written, or when its method is idempotent. A POST or PATCH that was written is
    // answered as failed (the server may have acted on it: its caller decides).
    void RemoveOrphanedRequests(cIZKConnection* connection, int32 reason = 0);

    // The largest file part SendFileResponse puts into one packet: a connection holds one at a
    // time in memory, read from the file as its socket takes the one before.
    static constexpr uint64 kFilePartSize = 256 * 1024;

private:
    struct cEntry {
        tAutoRefCount<cZKNetRequest> mRequest;
        // Its made-up answer is on the way: erased once that was dispatched.
        bool mOrphaned = false;
    };

    bool HttpReq(tAutoRefCount<cIConfig> headers, const cZKString& url, uint32 method, uint64 requestId,
                 tAutoRefCount<cIObject> context, const cZKString& body, const tCompletion& completion, bool verbose);
    void AddClientRequest(cZKNetRequest* request);
    bool AcquireConnection(cZKNetRequest* request);
    // Whether a request left on the ended connection goes out again (see RemoveOrphanedRequests).
    static bool MaySendAgain(const cZKNetRequest& request, cIZKConnection* connection, int32 reason);
    bool SendHttpRequest(cZKHttpRequest* request);
    bool SendNetRequest(cZKNetRequest* request);
    bool PostMadeUpAnswer(cIZKConnection* connection, uint64 requestId);
    bool Queue(cIZKConnection* connection, cIZKPacket* packet);

    cZKNetMan& mNetMan;
    std::recursive_mutex mRequestLock;
    std::map<uint64, cEntry> mClientRequests;
    std::recursive_mutex mUploadLock;
    std::map<uint32, tAutoRefCount<cHttpUpload>> mUploads;
    tAutoRefCount<CallbackBase> mpPacketCallback;
    tAutoRefCount<CallbackBase> mpAsyncWriteCallback;
};

namespace ZKNet {
// The URL as it may be logged: without its query and fragment.
cZKString UrlForLog(const cZKString& url);
// A new empty packet; empty when none can be made.
tAutoRefCount<cIZKPacket> NewPacket();
// The answer made up for a request of `connection` that no server answered: status 0 and the
// field "X-QX-Connection: closed", then the header lines `fields` (each ending in CR LF; may be
// null). Empty when none can be made.
tAutoRefCount<cZKEvent_OnPacket> MadeUpAnswer(cIZKConnection* connection, uint64 requestId, const char* fields);
}  // namespace ZKNet
