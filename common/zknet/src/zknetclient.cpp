#include "zknetclient.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "config.h"
#include "connectiontcp.h"
#include "zkassert.h"
#include "zkasyncrequest.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkfile.h"
#include "zkfilepart.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttpresponse.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkrecord.h"
#include "zkservice.h"
#include "zktime.h"
#include "zkwholeanswer.h"

namespace {

using ZKNet::NewPacket;

// What an answer's head usually takes (status, server, length, type and a few fields).
constexpr uint64 kHeadRoom = 512;

// The path of a request as it may be logged.
cZKString PathForLog(const cZKString& path) {
    const int64 q = path.Find('?');
    return q >= 0 ? path.Left(static_cast<size_t>(q)) : path;
}

}  // namespace

tAutoRefCount<cIZKPacket> ZKNet::NewPacket() {
    tAutoRefCount<cIZKPacket> packet;
    cIFramework* fw = ZKProcessFramework();
    cIZKPacket* made = nullptr;
    if (fw != nullptr &&
        fw->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, reinterpret_cast<void**>(&made), __FILE__, __LINE__) &&
        made != nullptr) {
        packet = made;
        made->Release();
    }
    return packet;
}

cZKString ZKNet::UrlForLog(const cZKString& url) {
    int64 cut = url.Find('?');
    const int64 hash = url.Find('#');
    if (hash >= 0 && (cut < 0 || hash < cut)) cut = hash;
    return cut >= 0 ? url.Left(static_cast<size_t>(cut)) : url;
}

cZKNetClient::cZKNetClient(cZKNetMan& netman) : mNetMan(netman) {}

cZKNetClient::~cZKNetClient() { Detach(); }

bool cZKNetClient::Attach() {
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (handler.Get() == nullptr) return false;
    if (mpPacketCallback.Get() == nullptr) {
        mpPacketCallback = NewCallback<cZKNetClient, cZKEvent_OnPacket>(this, &cZKNetClient::OnPacket, {}, "cZKNetMan::OnPacket");
        handler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mpPacketCallback);
        // A failed part completes its record at once, whatever its index: the transfer cannot be
        // whole any more.
        mpAsyncWriteCallback = NewCallback<cZKNetClient, cZKEvent_OnAsyncWrite>(
            this, &cZKNetClient::OnAsyncWrite,
            [](cZKEvent_OnAsyncWrite* e) {
                ZK_ASSERT_MSG(e->mTotalParts != 0, "attept to async write something with no parts");
                return e->mStatus != 1 || e->mPartIndex + 1 == e->mTotalParts;
            },
            "cZKNetMan::OnAsyncWrite");
        handler->AddHandler(kEID_OnAsyncWrite, cIZKEvent::kPriorityDefault, mpAsyncWriteCallback);
    }
    return true;
}

void cZKNetClient::Detach() {
    // Only a client that subscribed looks the handler up: the manager's destructor may run while
    // the framework is being dropped.
    if (mpPacketCallback.Get() != nullptr || mpAsyncWriteCallback.Get() != nullptr) {
        tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
        if (handler.Get() != nullptr) {
            if (mpPacketCallback.Get() != nullptr) handler->RemoveHandler(kEID_OnPacket, mpPacketCallback);
            if (mpAsyncWriteCallback.Get() != nullptr) handler->RemoveHandler(kEID_OnAsyncWrite, mpAsyncWriteCallback);
        }
    }
    mpPacketCallback.Release();
    mpAsyncWriteCallback.Release();
    std::map<uint64, cEntry> requests;
    std::map<uint32, tAutoRefCount<cHttpUpload>> uploads;
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        requests.swap(mClientRequests);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mUploadLock);
        uploads.swap(mUploads);
    }
    // Released outside the locks: a context's destructor may call back in.
}

uint64 cZKNetClient::NextRequestId() { return mNetMan.NextRequestId(); }

// ---------------------------------------------------------------------------------------------
// Requests

bool cZKNetClient::CreateRequest(uint64 requestId, const cZKString& scheme, const cZKHostDef& host,
                                 const cZKString& path, uint32 method, cIZKConnection* connection, uint32 iid,
                                 void** out) {
    if (out != nullptr) *out = nullptr;
    tAutoRefCount<cZKNetRequest> request;
    const char* s = scheme.GetString();
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") {
        request = new ZK_NEW(kMemNetwork, "CreateRequest") cZKHttpRequest(requestId);
    } else if (scheme == "irc" || scheme == "mailto" || scheme == "bittorrent") {
        request = new ZK_NEW(kMemNetwork, "CreateRequest") cZKNetRequest(requestId);
        request->mProtocol = scheme == "irc" ? 8 : scheme == "mailto" ? 7 : 6;
    } else {
        ZKLog(3, kLogNETW, "NetMan::CreateRequest() unknown protocol: [%s]", s != nullptr ? s : "");
        ZK_ASSERT_FAIL("NetMan::CreateRequest() unknown protocol");
        return false;
    }
    if (request.Get() == nullptr) return false;
    request->mHost = host;
    request->mUrl = path;
    request->SetMethod(static_cast<int32>(method));
    request->SetConnection(connection);
    if (method == cZKHttpRequest::kMethodPut) request->mFlags = cIZKConnection::kFlagsSingleUse;
    // TLS replaces the single-use mark, as the connection ignores it anyway.
    if (scheme == "https" || scheme == "wss") request->mFlags = cIZKConnection::kFlagsTLS;
    request->mTransport = 0;
    if (out == nullptr) return false;
    return request->QueryInterface(iid, out);
}

bool cZKNetClient::CreateRequestFromUrl(uint64 requestId, const cZKString& url, uint32 method,
                                        cIZKConnection* connection, uint32 iid, void** out) {
    if (out != nullptr) *out = nullptr;
    cZKString scheme, path;
    cZKHostDef host;
    if (out == nullptr || !ZKNet::ParseUrl(url, &scheme, &host, &path)) return false;
    return CreateRequest(requestId, scheme, host, path, method, connection, iid, out);
}

bool cZKNetClient::SendRequest(cZKNetRequest* request, tAutoRefCount<cIConfig> headers, bool verbose) {
    if (request == nullptr || request->mProtocol == 0) return false;
    const int32 protocol = request->mProtocol;
    if (protocol == 1 || protocol == 2 || protocol == 9) {
        cZKHttpRequest* http = nullptr;
        if (!request->QueryInterface(kIID_cZKHttpRequest, reinterpret_cast<void**>(&http)) || http == nullptr) return false;
        tAutoRefCount<cZKHttpRequest> hold(http);
        http->Release();
        if (http->mpHeaders.Get() != nullptr) {
            if (headers.Get() != nullptr && headers.Get() != http->mpHeaders.Get()) http->mpHeaders->Merge(headers.Get());
        } else if (headers.Get() != nullptr) {
            http->mpHeaders = headers.Get();
        } else {
            http->Headers();
        }
        if (!AcquireConnection(http)) return false;
        http->mpConnection->SetVerbose(verbose);
        return SendHttpRequest(http);
    }
    if (protocol == 6 || protocol == 8) {
        if (!AcquireConnection(request)) return false;
        request->mpConnection->SetVerbose(verbose);
        mNetMan.AddPendingConnection(request->mpConnection);
        return true;
    }
    return SendNetRequest(request);
}

bool cZKNetClient::SendHTTP(const tCustomiser& customiser, uint32 method, const cZKString& url, const cZKString& query,
                            const cZKString& body, const cZKString& contentType, const tCompletion& completion,
                            tAutoRefCount<cIObject> context, bool verbose) {
    // Whoever reads the answer reads it whole: a body longer than a part is gathered first.
    const tCompletion whole = completion ? ZKNet::WholeAnswer(completion, url) : completion;
    return SendHTTPInParts(customiser, method, url, query, body, contentType, whole, context, verbose);
}

bool cZKNetClient::SendHTTPInParts(const tCustomiser& customiser, uint32 method, const cZKString& url,
                                   const cZKString& query, const cZKString& body, const cZKString& contentType,
                                   const tCompletion& completion, tAutoRefCount<cIObject> context, bool verbose) {
    const cZKString logged = ZKNet::UrlForLog(url);
    ZKLog(5, kLogNETW, "SendHTTP: %s", logged.GetString());
    tAutoRefCount<cIConfig> headers(cConfig::Create());
    if (headers.Get() == nullptr) return false;
    if (contentType.Length() > 0 && body.Length() > 0) headers->SetString(kKey_Content_Type, contentType);
    // Whenever there is a body its length goes with it: without one the server would take the
    // body for the start of the next request on the kept-alive connection.
    if (body.Length() > 0) headers->SetUint32(kKey_Content_Length, static_cast<uint32>(body.Length()));
    if (customiser && !customiser(method, *headers, url, query, body)) return false;
    // The query goes out as the caller made it; what would break the request line is refused.
    for (size_t i = 0; i < query.Length(); ++i) {
        const char c = query.At(i);
        if (c == '\r' || c == '\n' || c == '\0' || c == ' ') {
            ZKLog(3, kLogNETW, "SendHTTP: %s refused: the query holds a line break, NUL or space", logged.GetString());
            return false;
        }
    }
    cZKString full(url);
    if (query.Length() > 0) {
        if (query.At(0) != '?') full.AppendChar('?');
        full += query;
    }
    const uint64 id = NextRequestId();
    return HttpReq(headers, full, method, id, context, body, completion, verbose);
}

bool cZKNetClient::HttpReq(tAutoRefCount<cIConfig> headers, const cZKString& url, uint32 method, uint64 requestId,
                           tAutoRefCount<cIObject> context, const cZKString& body, const tCompletion& completion,
                           bool verbose) {
    cZKHttpRequest* made = nullptr;
    if (!CreateRequestFromUrl(requestId, url, method, nullptr, kIID_cZKHttpRequest, reinterpret_cast<void**>(&made)) ||
        made == nullptr)
        return false;
    tAutoRefCount<cZKHttpRequest> request(made);
    made->Release();
    request->mpContext = context.Get();
    request->mBody = body;
    request->mCompletion = completion;
    ZK_ASSERT_MSG(requestId != 0, "HttpReq() error missing RequestId");
    request->mCreated = static_cast<int64>(std::time(nullptr));
    AddClientRequest(request.Get());
    const bool sent = SendRequest(request.Get(), headers, verbose);
    if (!sent) {
        // Nothing went out, so no answer will come: the entry would only wait for the shutdown.
        {
            std::lock_guard<std::recursive_mutex> lock(mRequestLock);
            auto it = mClientRequests.find(requestId);
            if (it != mClientRequests.end() && it->second.mRequest.Get() == request.Get()) mClientRequests.erase(it);
        }
        ZK_ASSERT_MSG(sent, "Failed to send HttpReq");
    }
    return sent;
}

void cZKNetClient::AddClientRequest(cZKNetRequest* request) {
    std::lock_guard<std::recursive_mutex> lock(mRequestLock);
    mClientRequests.emplace(request->mRequestId, cEntry{tAutoRefCount<cZKNetRequest>(request), false});
}

bool cZKNetClient::AcquireConnection(cZKNetRequest* request) {
    if (request->mpConnection.Get() != nullptr) return true;
    request->mReused = false;
    const bool singleUse = (request->mFlags & cIZKConnection::kFlagsSingleUse) != 0;
    if (singleUse) {
        ZKDebugLog("do not reuse any connections bound for remote host");
    } else if (!request->mResent) {
        // Only a connection still speaking HTTP of the request's own kind is lent: one that
        // switched protocol (a websocket) carries no more requests, and one whose last answer
        // said "close" is on its way out.
        cIZKConnection* found = nullptr;
        const cZKHostDef remote = request->mHost;
        const bool tls = (request->mFlags & cIZKConnection::kFlagsTLS) != 0;
        const uint32 transport = static_cast<uint32>(request->mTransport);
        const uint32 protocol = static_cast<uint32>(request->mProtocol);
        if (mNetMan.GetWritePool().FindConnection(&found, [&remote, tls, transport, protocol](cIZKConnection* c) {
                return c->GetTransportType() == transport && c->HasFlags(cIZKConnection::kFlagsKeepAlive) &&
                       !c->HasFlags(cIZKConnection::kFlagsSingleUse) &&
                       c->HasFlags(cIZKConnection::kFlagsTLS) == tls && c->GetProtocol() == protocol &&
                       c->GetFramingClassId() == kCID_cZKPacketHeaderHTTP &&
                       c->GetState() == cIZKConnection::kStateActive && *c->GetRemoteHost() == remote &&
                       c->TryLend();
            }) &&
            found != nullptr) {
            request->SetConnection(found);
            found->Release();
            // What the connection had moved when it was lent: anything more is this request's.
            request->mReused = true;
            request->mSentBefore = request->mpConnection->GetBytesSent();
            request->mReceivedBefore = request->mpConnection->GetBytesReceived();
            return true;
        }
    }
    if (request->mTransport != 0 && request->mTransport != 1) {
        ZKDebugLog("AcquireConnection() ERR: unknown transport type");
        ZK_ASSERT_FAIL("AcquireConnection() ERR: unknown transport type");
        return false;
    }
    const uint32 classId = request->mTransport == 1 ? kCID_cZKConnectionUDP : kCID_cZKConnectionTCP;
    cIFramework* fw = ZKProcessFramework();
    cIZKConnection* made = nullptr;
    if (fw == nullptr ||
        !fw->CreateObject(classId, kIID_cIZKConnection, reinterpret_cast<void**>(&made), __FILE__, __LINE__) ||
        made == nullptr) {
        ZKDebugLog("AcquireConnection() ERR: failed to allocated requested connection object");
        ZK_ASSERT_FAIL("AcquireConnection() ERR: failed to allocated requested connection object");
        return false;
    }
    request->mpConnection = made;
    made->Release();
    cIZKConnection* c = request->mpConnection.Get();
    c->SetFlags(request->mFlags);
    c->SetUserValue(request->mUserValue);
    c->SetProtocol(static_cast<uint32>(request->mProtocol));
    c->SetRemoteHost(request->mHost);
    c->SetRole(cIZKConnection::kTypeOutgoing);
    c->SetPacketRate(request->mPacketRate);
    c->SetCallback(request->mConnectionCallback);
    c->TryLend();  // this request's until its answer is complete
    return true;
}

bool cZKNetClient::OpenConnection(cZKNetRequest* request) {
    if (request == nullptr || !AcquireConnection(request)) return false;
    mNetMan.AddPendingConnection(request->mpConnection);
    return true;
}

bool cZKNetClient::SendHttpRequest(cZKHttpRequest* request) {
    if (request == nullptr || request->mUrl.Length() == 0 || request->mpConnection.Get() == nullptr) return false;
    const uint32 protocol = request->mpConnection->GetProtocol();
    if (protocol != 1 && protocol != 2 && protocol != 9) return false;
    cIConfig& h = request->Headers();
    static const char kAccept[] =
        "image/gif, image/png, image/jpeg, application/json, application/ecmascript, application/xaml+xml, */*";
    // A caller that names what it accepts gets exactly that (an API answering JSON must not be
    // offered images); the browser-like list goes only where no caller chose.
    const cAssetKey& accept = kKey_Accept;
    if (!h.IsSwitchPresent(accept) || h.GetString(accept).Length() == 0) h.SetString(accept, kAccept);
    const cAssetKey& language = kKey_Accept_Language;
    if (!h.IsSwitchPresent(language)) h.SetString(language, "en-CA,en");
    const cAssetKey& agent = kKey_User_Agent;
    if (!h.IsSwitchPresent(agent) || h.GetString(agent).Length() == 0) {
        uint32 major = 0, minor = 0;
        if (cIFramework* fw = ZKProcessFramework()) {
            if (cIConfig* config = fw->GetConfig()) {
                major = config->GetUint32(kKey_versionMajor, 0);
                minor = config->GetUint32(kKey_versionMinor, 0);
            }
        }
        cZKString text;
        text.Format("Chirpadoo/%d.%d (Linux; x64)", static_cast<int>(major), static_cast<int>(minor));
        h.SetString(agent, text);
    }
    const cAssetKey& connection = kKey_Connection;
    if (!h.IsSwitchPresent(connection)) h.SetString(connection, "Keep-Alive");
    const cAssetKey& cache = kKey_Cache_Control;
    if (!h.IsSwitchPresent(cache)) h.SetString(cache, "no-cache");
    const cAssetKey& pragma = kKey_Pragma;
    if (!h.IsSwitchPresent(pragma)) h.SetString(pragma, "no-cache");
    return SendNetRequest(request);
}

bool cZKNetClient::SendNetRequest(cZKNetRequest* request) {
    ZK_ASSERT_MSG(request != nullptr && request->mpConnection.Get() != nullptr, "pReq->mpConnection != nullptr");
    if (request == nullptr || request->mpConnection.Get() == nullptr) return false;
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (packet.Get() == nullptr || !request->Write(*packet->GetOStream()) || packet->GetSize() == 0) {
        // What a setting or a peer named (a host that is no host) may give no request to write:
        // the caller learns it from the result, no program fault.
        ZKLog(6, kLogNETW, "SendNetRequest() - the request for %s%s could not be written; not sent",
              request->mHost.GetHost().GetString(), request->mUrl.GetString());
        return false;
    }
    packet->SetRequestId(request->mRequestId);
    if (!request->mpConnection->SendPacket(packet)) return false;
    // A kept connection lent to the request is established already. Its answer may even have
    // closed it by now: listed again, it would be connected anew once its linger is over, a
    // connection nobody asked for.
    if (!request->mReused) mNetMan.AddPendingConnection(request->mpConnection);
    return true;
}

bool cZKNetClient::GetRequestContext(uint64 requestId, uint32 iid, void** out) {
    if (out != nullptr) *out = nullptr;
    tAutoRefCount<cIObject> context;
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        auto it = mClientRequests.find(requestId);
        if (it == mClientRequests.end() || it->second.mRequest->mpContext.Get() == nullptr) return false;
        context = it->second.mRequest->mpContext.Get();
    }
    return out != nullptr && context->QueryInterface(iid, out);
}

size_t cZKNetClient::GetRequestCount() {
    std::lock_guard<std::recursive_mutex> lock(mRequestLock);
    return mClientRequests.size();
}

bool cZKNetClient::HasRequest(uint64 requestId) {
    std::lock_guard<std::recursive_mutex> lock(mRequestLock);
    return mClientRequests.count(requestId) != 0;
}

uint32 cZKNetClient::OnPacket(cZKEvent_OnPacket* event) {
    ZK_PROFILE(cZKNetMan_OnPacket);
    if (event == nullptr || event->mpPacket.Get() == nullptr) return 0;
    const uint64 id = event->mpPacket->GetRequestId();
    if (id == 0) return 0;
    tAutoRefCount<cZKNetRequest> request;
    bool orphaned = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        auto it = mClientRequests.find(id);
        if (it == mClientRequests.end()) return 0;
        request = it->second.mRequest.Get();
        orphaned = it->second.mOrphaned;
    }
    // The callback runs without the lock held: it may send, and other threads may record
    // requests meanwhile. The entry stays until it returned, so it can read its context.
    int result = 1;
    if (request->mCompletion) {
        cTimer timer;
        timer.Start();
        result = request->mCompletion(event);
        timer.Stop();
        const uint64 ms = timer.GetElapsed(kTimeMilliseconds);
        if (ms > 100) {
            cIZKPacketHeader* framing = event->mpPacket->GetHeader();
            cIZKConnection* c = event->mpConnection.Get();
            ZKLog(6, kLogSIMU, "netman:onpkt: Long OnPacketCB pktID %lu in %llu ms (%d:%s)",
                  static_cast<unsigned long>(framing != nullptr ? framing->GetId() : 0), static_cast<unsigned long long>(ms),
                  c != nullptr ? static_cast<int>(c->GetId()) : 0,
                  c != nullptr ? c->GetRemoteHost()->GetHost().GetString() : "");
        }
    } else {
        ZKDebugLog("cZKNetMan::OnPacket conId %d", static_cast<int>(event->GetConnectionId()));
    }
    // A made-up answer is the last one the request gets.
    if (result != 0 || orphaned) {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        auto it = mClientRequests.find(id);
        if (it != mClientRequests.end() && it->second.mRequest.Get() == request.Get()) mClientRequests.erase(it);
    }
    return 0;
}

uint32 cZKNetClient::OnConnection(cZKEvent_OnConnection* event) {
    if (event == nullptr || event->mpConnection.Get() == nullptr) return 0;
    // Packets the connection framed before it went are queued ahead of this event, so what
    // still waits now gets no real answer.
    if (event->mResult == cZKEvent_OnConnection::kDisconnect || event->mResult == cZKEvent_OnConnection::kFailed)
        RemoveOrphanedRequests(event->mpConnection, event->mReason);
    return 0;
}

bool cZKNetClient::MaySendAgain(const cZKNetRequest& request, cIZKConnection* connection, int32 reason) {
    // Only a kept connection the server ended (closed or reset) may have been dropped by the
    // server while the request was on its way: a fresh connection's failure, and our own
    // time-out, are final.
    if (!request.mReused || request.mResent) return false;
    if (reason != cZKEvent_OnConnection::kReasonClosed && reason != cZKEvent_OnConnection::kReasonError) return false;
    // A byte of an answer came: the server took the request.
    if (connection->GetBytesReceived() != request.mReceivedBefore) return false;
    // Nothing of it was written: the server cannot have seen it, whatever it asks for.
    if (connection->GetBytesSent() == request.mSentBefore) return true;
    // Written and unanswered: the server may have acted on it. Only a request whose repetition
    // does no more than it does once goes out again; the caller decides for the others.
    return cZKHttpRequest::IsIdempotent(request.mMethod);
}

void cZKNetClient::RemoveOrphanedRequests(cIZKConnection* connection, int32 reason) {
    if (connection == nullptr) return;
    // A request the server may have dropped unseen goes out once more, on a fresh connection; one
    // that cannot go out again stays on this connection and is answered as failed below.
    std::vector<tAutoRefCount<cZKNetRequest>> again;
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        for (auto& [id, entry] : mClientRequests) {
            cZKNetRequest* request = entry.mRequest.Get();
            if (request->mpConnection.Get() == connection && !entry.mOrphaned && MaySendAgain(*request, connection, reason))
                again.emplace_back(request);
        }
    }
    for (auto& request : again) {
        // The entry stays for the new connection's answer.
        request->mResent = true;
        request->SetConnection(nullptr);
        if (SendRequest(request.Get(), tAutoRefCount<cIConfig>(), connection->IsVerbose())) {
            ZKLog(5, kLogNETW, "request %llu sent again on a fresh connection: kept connection %lu ended before an answer - %s",
                  static_cast<unsigned long long>(request->mRequestId), static_cast<unsigned long>(connection->GetId()),
                  PathForLog(request->mUrl).GetString());
            continue;
        }
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        request->SetConnection(connection);
    }
    std::vector<uint64> answer;
    {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        for (auto& [id, entry] : mClientRequests) {
            cZKNetRequest* request = entry.mRequest.Get();
            if (request->mpConnection.Get() != connection || entry.mOrphaned) continue;
            ZKLog(6, kLogAUDI, "remove orphaned ClientRequest for %lu | %lu @ %s - req# %llu - %s",
                  static_cast<unsigned long>(connection->GetId()), static_cast<unsigned long>(request->mpConnection->GetId()),
                  connection->GetRemoteHost()->GetHost().GetString(), static_cast<unsigned long long>(id),
                  PathForLog(request->mUrl).GetString());
            if (request->mCompletion) {
                entry.mOrphaned = true;
                answer.push_back(id);
            }
        }
    }
    std::vector<uint64> unanswered;
    for (uint64 id : answer)
        if (!PostMadeUpAnswer(connection, id)) unanswered.push_back(id);
    if (!unanswered.empty()) {
        std::lock_guard<std::recursive_mutex> lock(mRequestLock);
        for (uint64 id : unanswered) mClientRequests.erase(id);
    }
    // Requests without a callback wait for nothing.
    std::lock_guard<std::recursive_mutex> lock(mRequestLock);
    for (auto it = mClientRequests.begin(); it != mClientRequests.end();) {
        if (it->second.mRequest->mpConnection.Get() == connection && !it->second.mRequest->mCompletion)
            it = mClientRequests.erase(it);
        else
            ++it;
    }
}

tAutoRefCount<cZKEvent_OnPacket> ZKNet::MadeUpAnswer(cIZKConnection* connection, uint64 requestId, const char* fields) {
    cIFramework* fw = ZKProcessFramework();
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (connection == nullptr || fw == nullptr || packet.Get() == nullptr) return {};
    uint32 framingClass = connection->GetFramingClassId();
    // An upgrade that never happened is answered like any HTTP request.
    if (framingClass == kCID_cZKPacketHeaderHTTPToWebSocket || framingClass == kCID_cZKPacketHeaderPending)
        framingClass = kCID_cZKPacketHeaderHTTP;
    cIZKPacketHeader* framing = nullptr;
    if (fw->CreateObject(framingClass, kIID_cIZKPacketHeader, reinterpret_cast<void**>(&framing), __FILE__, __LINE__) &&
        framing != nullptr) {
        framing->Init(0);
        packet->SetHeader(framing, connection->GetRole() == cIZKConnection::kTypeOutgoing ? 0 : 1);
        if (framingClass == kCID_cZKPacketHeaderHTTP) {
            cZKString text;
            text.Format("HTTP/1.1 %d Process Rsp from Closed Connection\r\n", 500);
            text.AppendFormat("%s: %d\r\n", "Content-Length", 0);
            text += "X-QX-Connection: closed\r\n";
            if (fields != nullptr) text += fields;
            text += "\r\n";
            packet->GetOStream()->Write(text.GetString(), text.Length());
        }
        framing->ValidatePacket(packet->GetSize());
        // No server answered: status 0, so nobody takes the made-up 500 for the server's.
        cZKNetResponse* response = nullptr;
        if (framing->QueryResponse(cZKNetResponse::kIID, reinterpret_cast<void**>(&response)) && response != nullptr) {
            if (cZKHttpResponse* http = dynamic_cast<cZKHttpResponse*>(response)) http->SetStatusCode(0);
            response->Release();
        }
        framing->Release();
    }
    packet->SetRequestId(requestId);
    packet->SetTimestamp(ZKNetNowMs());
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = packet.Get();
    event->mpConnection = connection;
    return event;
}

bool cZKNetClient::PostMadeUpAnswer(cIZKConnection* connection, uint64 requestId) {
    tAutoRefCount<cIZKEventHandler> handler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (handler.Get() == nullptr) return false;
    tAutoRefCount<cZKEvent_OnPacket> event = ZKNet::MadeUpAnswer(connection, requestId, nullptr);
    return event.Get() != nullptr && handler->PostEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Send operations

bool cZKNetClient::Queue(cIZKConnection* connection, cIZKPacket* packet) { return connection->SendPacket(packet); }

bool cZKNetClient::SendMessage(cIZKConnection* connection, const cZKString& text) {
    if (text.Length() == 0 || connection == nullptr) {
        ZKDebugLog("cZKNetMan::SendMessage - failed? msg len %d, conn = %s", static_cast<int>(text.Length()),
                   connection != nullptr ? "true" : "false");
        return false;
    }
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (packet.Get() == nullptr) return false;
    packet->SetRequestId(NextRequestId());
    packet->GetOStream()->Write(text.GetString(), text.Length());
    if (connection->IsVerbose()) ZKDebugLog("cZKNetMan::SendMessage - SendPacket");
    return Queue(connection, packet);
}

bool cZKNetClient::SendData(cIZKConnection* connection, const char* data, uint32 length, uint32 tag1, uint32 tag2) {
    if (connection == nullptr || (data == nullptr && length != 0)) return false;
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (packet.Get() == nullptr) return false;
    if (length != 0) packet->GetOStream()->Write(data, length);
    packet->SetTags(tag1, tag2);
    Queue(connection, packet);
    return true;
}

bool cZKNetClient::SendResponse(cIZKConnection* connection, const cZKString& body, cZKHttpResponse* response) {
    if (connection == nullptr || response == nullptr) return false;
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (packet.Get() == nullptr) return false;
    response->mContentLength = static_cast<uint32>(body.Length());
    // Room for a usual head and the body at once: one allocation instead of a copy per growth.
    packet->GrowToHoldAdditional(body.Length() + kHeadRoom);
    if (!response->Write(*packet->GetOStream())) return false;
    if (body.Length() > 0 && !response->IsHeadOnly()) packet->GetOStream()->Write(body.GetString(), body.Length());
    packet->SetTags(response->mFirstTag, response->mSecondTag);
    return Queue(connection, packet);
}

bool cZKNetClient::SendFileResponse(cIZKConnection* connection, cIZKFile* file, cZKHttpResponse* response) {
    if (connection == nullptr || file == nullptr || response == nullptr) return false;
    if (!file->Open(1, 3, 1)) return false;
    uint64 size = 0;
    if (!file->GetSize(&size) || size > 0xFFFFFFFFull) {
        // The head announces a 32-bit length; a larger file cannot be announced truthfully.
        file->Close();
        return false;
    }
    if (response->mContentType == 0) {
        const char* name = file->GetFilename();
        const char* dot = name != nullptr ? std::strrchr(name, '.') : nullptr;
        if (dot != nullptr) response->mContentType = ZKNet::GetContentTypeForExtension(cZKString(dot + 1));
    }
    response->mContentLength = static_cast<uint32>(size);
    if (response->IsHeadOnly()) {
        file->Close();
        tAutoRefCount<cIZKPacket> head = NewPacket();
        if (head.Get() == nullptr || !response->Write(*head->GetOStream())) return false;
        head->SetTags(response->mFirstTag, response->mSecondTag);
        return Queue(connection, head);
    }
    // The head goes now; each part of the file is read only when its turn to be written comes, so a
    // slow reader holds one part of the file in memory, not all of it. What the size promised was
    // checked above; a file cut short meanwhile ends the connection after what could be read.
    tAutoRefCount<cIZKPacket> head = NewPacket();
    if (head.Get() == nullptr || !response->Write(*head->GetOStream())) {
        file->Close();
        return false;
    }
    if (size == 0) {
        file->Close();
        head->SetTags(response->mFirstTag, response->mSecondTag);
        return Queue(connection, head);
    }
    if (!Queue(connection, head)) {
        file->Close();
        return false;
    }
    auto feed = std::make_shared<cZKFileFeed>(file);
    for (uint64 done = 0; done < size;) {
        const uint64 n = size - done < kFilePartSize ? size - done : kFilePartSize;
        tAutoRefCount<cIZKPacket> part(new ZK_NEW(kMemNetwork, "cZKFilePartPacket") cZKFilePartPacket(feed, n));
        if (part.Get() == nullptr) return false;
        done += n;
        // The close or switch tags act when a packet has left: only the last part may carry them.
        if (done == size) part->SetTags(response->mFirstTag, response->mSecondTag);
        if (!Queue(connection, part)) return false;
    }
    return true;
}

namespace {
std::atomic<uint64> gFilePartBytes{0};
}  // namespace

uint64 cZKFilePartPacket::BytesHeld() { return gFilePartBytes.load(); }

cZKFilePartPacket::~cZKFilePartPacket() {
    if (mFilled) gFilePartBytes.fetch_sub(cZKPacket::GetSize());
}

void cZKFilePartPacket::Fill() {
    if (mFilled) return;
    mFilled = true;
    if (!GrowToHoldAdditional(mDeclared) || GetFreeSize() < mDeclared ||
        !mFeed->Next(cZKPacket::GetWritePointer(), mDeclared)) {
        // The head promised these bytes: the client learns of the failure by the close.
        ZKLog(3, kLogNETW, "cZKNetMan::SendFileResponse() reading %s failed; the connection closes", mFeed->Name());
        SetTags(cIZKPacket::kWriteDisconnect, 0);
        mFeed.reset();
        return;
    }
    UpdateSize(mDeclared);
    gFilePartBytes.fetch_add(mDeclared);
    // The last part lets the file go now, not when the packet goes.
    mFeed.reset();
}

bool cZKNetClient::SendRecordResponse(cIZKConnection* connection, cIZKRecord* record, cZKHttpResponse* response) {
    if (connection == nullptr || record == nullptr || response == nullptr) return false;
    tAutoRefCount<cIZKPacket> packet = NewPacket();
    if (packet.Get() == nullptr) return false;
    const uint64 size = record->GetSize();
    response->mContentLength = static_cast<uint32>(size);
    if (!response->Write(*packet->GetOStream())) return false;
    if (size > 0 && record->GetData() != nullptr && !response->IsHeadOnly())
        packet->GetOStream()->Write(record->GetData(), size);
    packet->SetTags(response->mFirstTag, response->mSecondTag);
    return Queue(connection, packet);
}

// ---------------------------------------------------------------------------------------------
// Transfer records

void cZKNetClient::AddUpload(const cAssetKey& key, tAutoRefCount<cHttpUpload> record) {
    std::lock_guard<std::recursive_mutex> lock(mUploadLock);
    mUploads[key.GetId()] = record;
}

size_t cZKNetClient::GetUploadCount() {
    std::lock_guard<std::recursive_mutex> lock(mUploadLock);
    return mUploads.size();
}

bool cZKNetClient::CancelCallback(uint64, uint32, const tCompletion& callback) {
    if (callback) callback(nullptr);
    return false;
}

uint32 cZKNetClient::OnAsyncWrite(cZKEvent_OnAsyncWrite* event) {
    if (event == nullptr) return 0;
    const cAssetKey key(static_cast<uint32>(event->mRequestId & 0xFFFFFFFFu));
    tAutoRefCount<cHttpUpload> record;
    {
        std::lock_guard<std::recursive_mutex> lock(mUploadLock);
        auto it = mUploads.find(key.GetId());
        if (it == mUploads.end()) return 0;
        record = it->second;
        // Erased first: later parts of a failed write find nothing and are ignored.
        mUploads.erase(it);
    }
    if (record.Get() != nullptr) {
        record->mBytes = event->mBytes;
        record->mResult = event->mStatus == 1 ? cHttpUpload::kResultSucceeded : cHttpUpload::kResultFailed;
        if (record->mResult == cHttpUpload::kResultFailed)
            ZKLog(3, kLogNETW, "cZKNetMan::OnAsyncWrite() write of part %d/%d failed", event->mPartIndex + 1,
                  event->mTotalParts);
        if (record->mCompletion) record->mCompletion(*record);
    }
    return 0;
}
