#pragma once
// The embedded HTTP server (class and service 363, interface 364). It owns no sockets: it asks
// the network manager for listeners and answers the requests that arrive as packet events on
// the main thread. A request runs through the pipeline: admission (Host, login, cross-site
// checks), access log, websocket upgrade, keep-alive decision, form bodies, the routes in
// registration order, the static files of the web folders, and the not-found page. Before that,
// a head that announces a body is decided on alone (admission, the method, the size) while the
// connection reads no further; "100 Continue" follows when it passed. HEAD gets the head GET
// would get and never runs an application's route; a route answers a method it does not take
// (OPTIONS included) with 405 and Allow; a method the server does not serve gets 501.
//
// Admin access: every static file from the web folders is public, so are routes flagged public
// (SetRouteFlags). Everything else needs HTTP basic authentication against the settings
// adminUser/adminPassword; while no password is set only loopback clients are served.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "assetkey.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "vqhttpupload.h"
#include "zkconnection.h"
#include "zkeventhandler.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zklogger.h"
#include "zkloglimit.h"
#include "zklogin.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zkservice.h"
#include "zkstring.h"

class cIZKAssetManager;
class cIVQWebSocketD;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIVQHttpd : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIVQHttpd;

    // Route flags.
    enum eRouteFlags : uint32 {
        kRouteAdmin = 0,
        // Runs without the admin login and without the cross-site checks: for routes that
        // verify their callers themselves (OAuth callbacks, signed notifications).
        kRoutePublic = 1,
    };

    // Protocol 1 plain HTTP, 2 TLS. One listener per protocol: false when that protocol already
    // listens or the port cannot be had.
    virtual bool Start(uint16 port, int32 protocol) = 0;
    // Closes every listener; false (with a log line) when none was open.
    virtual bool Stop() = 0;
    // The protocol of the first listener started; 0 when not started.
    virtual int32 GetProtocol() = 0;
    // Adds a handler behind those already registered for the same route text.
    virtual void AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) = 0;
    // Removes every route handler whose owner is `owner`.
    virtual void RemoveUrlHandlers(cIObject* owner) = 0;
    // The route text of every handler, in registry order.
    virtual void ForEachUrl(std::function<void(const cZKString&)> visitor) = 0;
    // Flags of a route text (kRoutePublic); a route without flags needs the admin login.
    virtual void SetRouteFlags(const cZKString& route, uint32 flags) = 0;
    // Multipart POSTs to `route` that no handler takes are stored under mediaPath/<folder>; the
    // route key of mediaSubPath/<folder> then gets a PUT with the file's JSON. False for a
    // folder that is not a plain relative path.
    virtual bool SetUploadFolder(const cZKString& route, const cZKString& folder) = 0;
    // The largest body a public route takes (0: none). A larger announced body is answered 413
    // from its head, a chunked one as soon as it passes the limit; the connection then closes.
    // A public route that declares nothing takes no body.
    virtual void SetRouteMaxBody(const cZKString& route, uint64 bytes) = 0;
};

class cVQHttpd : public tAtomicUnknownTwo<cIVQHttpd, cIZKService> {
public:
    static constexpr uint32 kClassId = 363;
    static constexpr uint32 kServicePriority = 23;
    static constexpr uint32 kServiceTickPriority = 23;
    // Content-Length above which a request is refused with 413 (multipart uploads stream).
    static constexpr uint64 kMaxBodySize = ZKNet::kMaxHttpBodySize;

    cVQHttpd();
    ~cVQHttpd() override;
    cVQHttpd(const cVQHttpd&) = delete;
    cVQHttpd& operator=(const cVQHttpd&) = delete;

    // cIZKService. The server is never ticked.
    bool Init() override;
    bool PostInit() override;
    bool Shutdown() override;
    int32 OnTick(uint32, float&) override { return 0; }
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return kServicePriority; }
    uint32 GetTickPriority() override { return kServiceTickPriority; }
    const char* GetName() override { return "vqhttpd"; }
    void SetRegistered(bool value) override { mRequired = value; }
    bool IsRegistered() override { return mRequired; }

    // cIVQHttpd.
    bool Start(uint16 port, int32 protocol) override;
    bool Stop() override;
    int32 GetProtocol() override;
    void AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) override;
    void RemoveUrlHandlers(cIObject* owner) override;
    void ForEachUrl(std::function<void(const cZKString&)> visitor) override;
    void SetRouteFlags(const cZKString& route, uint32 flags) override;
    bool SetUploadFolder(const cZKString& route, const cZKString& folder) override;
    void SetRouteMaxBody(const cZKString& route, uint64 bytes) override;

    // Event callbacks (main thread).
    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);
    // A request's head, before its body is read (the listeners hold bodies): the head checks
    // refuse it at once (and the connection closes), or the body may come ("100 Continue" first
    // when the client waits for it).
    uint32 OnRequestHead(cZKEvent_OnRequestHead* event);

    // Pipeline steps.
    bool PreProcess(cHttpTransaction* transaction, cZKLogin* login);
    bool ProcessTransaction(cHttpTransaction* transaction);
    // The multipart upload parser's entry for a request's first packet; false when the request
    // is not multipart/form-data. It answers the request itself.
    bool OnHttpFormData(cHttpTransaction* transaction, cIZKPacket* packet);
    // Runs when an upload's writes are all back: moves the file, posts the PUT, answers.
    void UploadComplete(cVQHttpUpload& upload);
    // The media library for DELETE <upload route>?id=n: `find` gives a row's web path (false when
    // there is no such row), `remove` deletes the row. The file goes first, and only from below
    // mediaPath; a row whose path points elsewhere keeps its row and file (403). Without them
    // such a DELETE is not taken.
    typedef std::function<bool(uint32 id, cZKString& webPath)> tMediaFind;
    typedef std::function<bool(uint32 id)> tMediaDelete;
    void SetMediaRemover(tMediaFind find, tMediaDelete remove) {
        mMediaFind = std::move(find);
        mMediaDelete = std::move(remove);
    }
    // Uploads whose body is still being read.
    size_t GetUploadCount() const { return mUploadStates.size(); }
    bool ServeStaticFile(const cZKHttpRequest& request, cZKHttpResponse& response, cIZKConnection* connection);
    bool WriteErrorResponse(cHttpTransaction* transaction);

    // Built-in routes.
    uint32 OnUrlmemory(cHttpTransaction* transaction);
    uint32 OnUrlconfig(cHttpTransaction* transaction);
    // The route table as JSON: {"routes": [{"path": ..., "methods": ["GET", "POST", ...]}]}, each
    // path once with the methods its handlers take (for the admin's tools and the tests that walk
    // every route).
    uint32 OnUrlroutes(cHttpTransaction* transaction);
    uint32 OnUrlbasic_auth(cHttpTransaction* transaction);
    uint32 OnHttp(cHttpTransaction* transaction);

    bool FindLogin(uint32 id, cZKLogin** out);
    bool IsInitialised() const { return mInitialised; }
    size_t GetLoginCount() const { return mLogins.size(); }
    // The server's own settings (sitename, htdocs, mediaSubPath, mediaPath); null before PostInit.
    cIConfig* GetConfig() { return mConfig.Get(); }
    // The port a protocol listens on, 0 when it does not.
    uint16 GetPort(int32 protocol) const;

    // The route key of a path: the whole path without a '.', else the text before its last '/'.
    static cZKString RouteKey(const cZKString& path);
    // A form-urlencoded body as a JSON object of its pairs (keys decoded, values trimmed only).
    static void FormToJson(const cZKString& body, Json::Value& out);
    // The static path that `address`, shown on the page at `page` (this server's address of it),
    // makes the browser ask this server for: resolved by the browser's rules against the page
    // (ZKWeb::ResolveAddress), then read as a request's target and as StaticPath reads it. An
    // http(s) address on the page's host or on a loopback host is this server's, whatever its
    // port. False when it names no file here.
    static bool AddressPath(const cZKString& address, const cZKString& page, std::string& path);

private:
    struct cListener {
        int32 mProtocol;
        uint16 mPort;
        tAutoRefCount<cIZKConnection> mConnection;
    };
    // What the admission step found out about the current request's sender.
    struct cAccess {
        bool mAdmin = false;
        bool mCrossSite = false;
        // A non-public route of the key was skipped (or the home page needs the login): the
        // status to answer when nothing else serves the request (401 or 403).
        int32 mDenied = 0;
    };
    // A request whose body arrives in several packets.
    struct cPending {
        enum eMode : int32 {
            kNone = 0,
            kAssemble = 1,  // the body is being collected; the pipeline runs at the last part
            kDiscard = 2,   // the request was answered (or refused): the rest is dropped
        };
        int32 mMode = kNone;
        std::string mBody;
    };

    // The request's header fields the pipeline reads, found in one pass over its headers.
    struct cRequestHeaders;
    // The whole pipeline for one complete request.
    void RunPipeline(cIZKConnection* connection, cZKLogin* login, cHttpTransaction& transaction, cIZKPacket* packet);
    // Host, loopback-without-password, login and cross-site checks. 0 when the request may go
    // on, otherwise the status to refuse it with.
    int32 Admit(cHttpTransaction& transaction, const cRequestHeaders& headers, cIZKConnection* connection,
                cAccess& access);
    // What the head alone decides, before any body byte is read: admission, the method (501),
    // the body's size (413: 64 MiB, an upload uploadMaxMB; `tooLarge` when the framing found a
    // chunked body past the limit; `bodyFault` (400) when it broke the chunk grammar) and the login
    // for a route that is not public. 0 when the body may come.
    int32 CheckHead(cHttpTransaction& transaction, const cRequestHeaders& headers, cIZKConnection* connection,
                    bool tooLarge, uint64 chunkedAnnounced = 0, bool bodyFault = false);
    // A request's target as a log line shows it: cut to 1 KiB, so that the line stays inside the
    // log's line length whatever a client sent (a head may hold 64 KiB).
    static std::string LoggedTarget(const cZKString& url);
    // GET, HEAD, POST, PUT, DELETE, PATCH and OPTIONS; any other method is answered with 501.
    static bool IsServedMethod(int32 method);
    // The request names a route none of whose handlers takes its method (HEAD and OPTIONS never
    // reach an application's handler), or a file with a method other than GET and HEAD: true,
    // with the methods that are taken in `allow`.
    bool MethodNotTaken(cHttpTransaction& transaction, cZKString& allow);
    // True for a route handler of the server itself (its built-in pages).
    bool IsOwnHandler(CallbackBase* handler);
    // Every 401 asks for the admin login.
    static void AddLoginChallenge(cZKHttpResponse& response);
    // The upload size cap: uploadMaxMB (default 512) in bytes.
    static uint64 UploadCap();
    bool PreProcess(cHttpTransaction* transaction, const cRequestHeaders& headers, cZKLogin* login);
    // Lookups of files and settings made in the running event tick hold until its end unless
    // the server ran something that may change them meanwhile (a route handler, an upload, a
    // removal). Outside a tick nothing holds: every request looks again.
    bool CheckedInThisTick(uint64 tick, uint64 runs) const;
    void MarkChecked(uint64& tick, uint64& runs) const;
    // Counts the handler runs, uploads and removals: each one ends the lookups' validity.
    uint64 mChangeRuns = 1;
    // True when a public route exists for the key.
    bool HasPublicRoute(const cZKString& key) const;
    bool IsPublicRoute(const cZKString& route) const;
    // The largest body a request may carry: an upload's cap, a public route's declared limit, or
    // kMaxBodySize.
    uint64 BodyLimit(const cZKHttpRequest& request) const;
    // Refusals and failures on public routes: true when the route's line may be written now (at
    // most one a minute per route); `leftOut` is how many were not written since the last one.
    bool RouteLogDue(const cZKString& key, uint64& leftOut);
    std::map<cZKString, cZKLogLimit> mRouteLogs;
    // The 413 line of a body over `limit` (rate-limited for public routes).
    void LogTooLarge(const cZKHttpRequest& request, uint64 size, uint64 limit);
    // The text of the last handler failure (kept for its log line).
    std::string mFailure;
    std::map<cZKString, uint64> mRouteMaxBody;
    // Sends a request's answer; a success whose changes a failed commit took back goes as a 503
    // "Failed" instead.
    // Sends a route's answer. A success whose changes were not stored (their commit or a write of
    // the request failed) answers 503 instead, with kNotStoredAnswer or, with `keepBody`, its own
    // body (an upload's "files").
    bool SendAnswer(cIZKConnection* connection, cHttpTransaction& transaction, bool keepBody = false);
    // Sends an error page with the status; `close` ends the connection after it.
    bool SendError(cIZKConnection* connection, cHttpTransaction& transaction, int32 status, bool close);
    // The file a static request names, opened for reading and checked (a regular file whose
    // resolved path lies under its web folder and is not protected): its descriptor, with its
    // resolved path and size; -1 when it may not be served.
    // `st` is what the descriptor names; `cacheable` tells a file of the first web folder
    // opened below it.
    int OpenStaticFile(const cZKString& path, std::string& real, uint64& size, struct stat& st, bool& cacheable);
    // The path a static request names ("index.html" added for a folder); false when the path
    // may not name a file (NUL, backslash, a ".." segment).
    static bool StaticPath(const cZKString& url, std::string& path);
    std::vector<std::string> WebFolders() const;
    // The resolved web folders and never-served paths, resolved again when the settings they come
    // from change and at least once a second (a folder may become a symbolic link).
    struct cStaticRoots {
        ~cStaticRoots();
        void CloseFolders();
        std::string mKey;
        std::vector<std::string> mFolders;
        std::vector<std::string> mBases;  // resolved; empty for a folder that does not exist
        // Per folder: an open descriptor of it (-1 none), and whether a never-served path lies
        // inside it or it inside one (its files' resolved paths must then be checked).
        std::vector<int> mFolderHandles;
        std::vector<bool> mHoldsProtected;
        std::vector<std::string> mProtected;
        // The index of the media folder when it is a folder of its own (answering "/media/..."),
        // else -1.
        int mMediaRoot = -1;
        int64 mResolvedAtMs = -1;
        // The lookup stamp and tick they were last found current in.
        uint64 mCheckedTick = 0, mCheckedRuns = 0;
    };
    const cStaticRoots& StaticRoots();
    bool IsProtectedFile(const cStaticRoots& roots, const std::string& real) const;
    cStaticRoots mRoots;
    // Small files of the first web folder as last read, by request path; an entry is used while
    // the path still names the same unchanged file (device, inode, size, change times), and the
    // whole cache goes when the folders are resolved again.
    struct cCachedFile {
        uint64 mDevice = 0, mInode = 0, mSize = 0;
        int64 mModified = 0, mChanged = 0;
        std::string mReal;
        cZKString mBytes;
        uint32 mContentType = 0;
        // The tick and change count it was last found unchanged in.
        uint64 mCheckedTick = 0, mCheckedRuns = 0;
    };
    std::map<std::string, cCachedFile> mFileCache;
    size_t mFileCacheBytes = 0;
    // The cached copy of the path if it is still the file it was read from.
    const cCachedFile* CachedFile(const std::string& path);
    void CacheFile(const std::string& path, const struct stat& st, const std::string& real, const std::string& bytes);
    void WriteAccessLog(cHttpTransaction& transaction);
    // The websocket upgrade's checks: fills the login's protocol list and answers the protocol
    // chosen; 0 when the upgrade may go on, else the status to refuse it with (400 none of the
    // offered protocols served, 401 neither the admin login nor the overlay key).
    int32 ChooseWebSocketProtocol(cZKHttpRequest& request, cZKHttpResponse& response, cZKLogin* login,
                                  cIVQWebSocketD* sockets);
    void RegisterBuiltInRoutes();
    void Unsubscribe();

    bool mInitialised;
    bool mRequired;
    tAutoRefCount<cIConfig> mConfig;
    std::vector<cListener> mListeners;
    tAutoRefCount<CallbackBase> mOnConnectionCB;
    tAutoRefCount<CallbackBase> mOnPacketCB;
    tAutoRefCount<CallbackBase> mOnRequestHeadCB;
    // Logins whose request was refused at its head: what else arrives before the connection
    // closes is dropped.
    std::set<uint32> mHeadRefused;
    std::map<uint32, tAutoRefCount<cZKLogin>> mLogins;
    std::map<uint32, cPending> mPending;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIZKAssetManager> mAssetMan;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    tAutoRefCount<cIZKLogger> mAccessLog;
    std::multimap<cZKString, tAutoRefCount<CallbackBase>> mUrlHandlers;
    std::map<cZKString, uint32> mRouteFlags;
    // Multipart parser state (kept for the upload parser).
    cZKString mFormFieldName, mFormKeyName;
    int32 mFormKeyValue;
    cZKString mFormContentType, mUploadFilename, mUploadAssetName;
    // The access found for the request in the pipeline (main thread only).
    cAccess mAccess;

    // Uploads: the parser of each connection's multipart body, by login id.
    struct cUploadState;
    // Feeds a later packet of an upload; false when the login has none.
    bool FeedUpload(uint32 loginId, const char* data, size_t size, bool lastPart);
    void DropUpload(uint32 loginId);
    void QueueUploadWrite(cVQHttpUpload& upload, const char* data, size_t size);
    void OnUploadWrite(cVQHttpUpload& upload);
    void AnswerUpload(cVQHttpUpload& upload, int32 status, const Json::Value& file);
    // The upload answer {"files":[file]} with the status (the connection ends unless 200).
    void SendUploadAnswer(cIZKConnection* connection, cHttpTransaction& transaction, int32 status, const Json::Value& file);
    // An upload refused from its head (413, 401, 403) gets the upload's error answer; false for
    // any other request or status.
    bool RefuseUploadHead(cIZKConnection* connection, cHttpTransaction& transaction, int32 status);
    void FailUpload(cVQHttpUpload& upload, int32 status, const char* error);
    // The server's removal for DELETE <upload route>?id=n; false when it does not apply.
    bool RemoveUpload(cHttpTransaction& transaction, cIZKConnection* connection);
    // DELETE <upload route>?id=n of a row that is not the route's own media (its web path does
    // not lie below mediaSubPath/<folder>/) is answered 404 before any route handler sees it: a
    // plugin's page removes, and forgets, only its own plugin's media. False when it does not
    // apply (another request, no such row, or the route's own row).
    bool RefuseForeignMedia(cHttpTransaction& transaction, cIZKConnection* connection);
    // Removes the file of a media row's web path: 200 removed (or already gone), 403 when the
    // path does not lie below the media folder, 500 when it could not be removed.
    int32 RemoveMediaFile(const std::string& webPath);
    std::map<uint32, std::shared_ptr<cUploadState>> mUploadStates;
    std::map<cZKString, cZKString> mUploadFolders;
    tMediaFind mMediaFind;
    tMediaDelete mMediaDelete;
};

// Page writers: each appends one whole HTML page to `out`.
namespace ZKWeb {
// The answer to a change that could not be stored (a full disk, a failed commit): the status is 503.
constexpr const char* kNotStoredMessage = "The change could not be stored (is the disk full?); nothing was saved";
constexpr const char* kNotStoredAnswer =
    "{\"result\":\"Failed\",\"message\":\"The change could not be stored (is the disk full?); nothing was saved\"}";
}  // namespace ZKWeb

namespace ZKNet {
void WriteIndexPage(const cZKHttpRequest& request, cZKString& out);
void WriteMemoryPage(const cZKHttpRequest& request, cZKString& out);
void WriteConfigPage(const cZKHttpRequest& request, cZKString& out);
void Write404Page(const cZKHttpRequest& request, cZKString& out);
void WriteErrorPage(const cZKHttpRequest& request, cZKString& out, const char* title, const char* message);
// `text` with &, <, >, " and ' replaced by their character references.
cZKString HtmlEscape(const cZKString& text);
}  // namespace ZKNet
