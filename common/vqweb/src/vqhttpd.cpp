#include "vqhttpd.h"

#include <fcntl.h>
#include <json/json.h>
#include <linux/openat2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

#include "config.h"
#include "vqsecret.h"
#include "vqwebaddress.h"
#include "vqwebsettings.h"
#include "vqwebsocketd.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkeventdelivery.h"
#include "zkfile.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zklogpeer.h"
#include "zkmempool.h"
#include "zkpacketheader.h"
#include "zkpacketheaderhttp.h"
#include "zkpath.h"
#include "zkpathutils.h"
#include "zkprocess.h"

namespace {

using ZKWeb::FrameworkConfig;
using ZKWeb::IsUnder;
using ZKWeb::RealPath;
using ZKWeb::Setting;
using ZKNet::SameSecret;

constexpr uint32 kStatusOk = 200;
// Files up to this size are read and sent as one answer; larger ones go the network manager's
// file way in parts.
constexpr uint64 kSmallFile = 256 * 1024;
// Files up to this size are kept in memory between requests, up to this much in all.
constexpr size_t kCachedFileMax = 64 * 1024;
constexpr size_t kFileCacheMax = 4 * 1024 * 1024;
constexpr uint32 kModeKeepOpen = 0;
constexpr uint32 kModeClose = 1;
constexpr uint32 kModeWebSocket = 8;
constexpr uint32 kWebSocketProtocol = 10;
constexpr const char* kOverlayProtocol = "QXWSOverlay";
constexpr uint32 kMultipartFormData = cIZKPacketHeader::kMultipartFormData;
constexpr uint32 kFormUrlEncoded = cIZKPacketHeader::kFormUrlEncodedData;


#define VQ_KEY(fn, text)                                      \
    const cAssetKey& fn() {                                   \
        static const cAssetKey key = cAssetKey::FromText(text); \
        return key;                                           \
    }
VQ_KEY(KeyHost, "HOST")
VQ_KEY(KeyConnection, "CONNECTION")
VQ_KEY(KeyUpgrade, "UPGRADE")
VQ_KEY(KeyWsKey, "SEC-WEBSOCKET-KEY")
VQ_KEY(KeyWsVersion, "SEC-WEBSOCKET-VERSION")
VQ_KEY(KeyWsProtocol, "SEC-WEBSOCKET-PROTOCOL")
VQ_KEY(KeyAuthorization, "AUTHORIZATION")
VQ_KEY(KeyOrigin, "ORIGIN")
VQ_KEY(KeyReferer, "REFERER")
VQ_KEY(KeyFetchSite, "SEC-FETCH-SITE")
VQ_KEY(KeySiteName, "sitename")
VQ_KEY(KeyHtdocs, "htdocs")
VQ_KEY(KeyMediaSubPath, "mediaSubPath")
VQ_KEY(KeyMediaPath, "mediaPath")
VQ_KEY(KeyAdminPassword, "adminPassword")
VQ_KEY(KeyAdminUser, "adminUser")
#undef VQ_KEY

bool HasHeader(cIConfig& headers, const cAssetKey& key) { return headers.GetSint8(key) != nullptr; }

bool ContainsNoCase(const cZKString& text, const char* pattern) {
    return text.FindString(cZKString(pattern), cZKString::kBegin, cZKString::kNoCase) >= 0;
}

std::string Lower(const char* text, size_t n) {
    std::string out(text, n);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Lower(const cZKString& text) { return Lower(text.GetString(), text.Length()); }

// The host name of a Host value or a setting such as "http://name:8080/": scheme, path and port
// dropped, lower case. An IPv6 literal keeps its brackets.
std::string HostNameOf(const cZKString& value) {
    std::string text = Lower(value);
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) text.erase(0, scheme + 3);
    const size_t slash = text.find('/');
    if (slash != std::string::npos) text.erase(slash);
    const size_t at = text.rfind('@');
    if (at != std::string::npos) text.erase(0, at + 1);
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? text : text.substr(0, close + 1);
    }
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) text.erase(colon);
    return text;
}

bool IsAddressLiteral(const std::string& host) {
    if (!host.empty() && host[0] == '[') return true;
    if (host.empty() || host.size() > 15) return false;
    int dots = 0, digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// DNS rebinding needs a name: a name other than localhost and the server's own configured names
// is refused; address literals and an empty Host pass.
bool IsServedHost(const cZKString& hostValue) {
    const std::string host = HostNameOf(hostValue);
    if (host.empty() || host == "localhost" || IsAddressLiteral(host)) return true;
    for (const char* setting : {"HTTPD", "HTTPSD"}) {
        const cZKString value = Setting(setting);
        if (value.Length() > 0 && HostNameOf(value) == host) return true;
    }
    return false;
}

// SHA-256 of the bytes; compared instead of the texts so that the comparison takes the same
// time whatever the lengths and contents.
void Digest(const char* data, size_t n, unsigned char out[32]) {
    unsigned int length = 0;
    if (EVP_Digest(data, n, out, &length, EVP_sha256(), nullptr) != 1) std::memset(out, 0, 32);
}

// The user and password of a "Basic" Authorization value; false when it is not one.
bool DecodeBasic(const cZKString& value, std::string& user, std::string& password) {
    std::string text(value.GetString(), value.Length());
    if (text.size() < 6 || Lower(text.substr(0, 6).c_str(), 6) != "basic ") return false;
    std::string encoded = text.substr(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
    while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
    if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && length > 0; --i) --length;
    decoded.resize(length);
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// A log-safe short form of a peer's text: printable ASCII only, at most 64 bytes.
std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 64) break;
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

bool IsLoopback(cIZKConnection* connection) {
    cZKHostDef* remote = connection->GetRemoteHost();
    if (remote == nullptr) return false;
    const uint32 address = remote->GetIPAddress();  // network order: first octet in the low byte
    return address != cZKHostDef::kUnresolved && (address & 0xFFu) == 127u;
}

// The scheme, host and port of "scheme://host[:port][/path]" (lower case; the port made
// explicit). False for anything else, a user part ("user@host") included: browsers never send one.
struct cSite {
    std::string mScheme, mHost, mPort;
};
bool SiteOf(const std::string& text, cSite& site) {
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    site.mScheme = text.substr(0, scheme);
    const size_t start = scheme + 3;
    const size_t end = text.find_first_of("/?#", start);
    const std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    size_t colon = std::string::npos;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        site.mHost = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            colon = close + 1;
        }
    } else {
        colon = authority.rfind(':');
        site.mHost = authority.substr(0, colon);
    }
    site.mPort = colon == std::string::npos ? std::string() : authority.substr(colon + 1);
    if (site.mPort.empty()) site.mPort = site.mScheme == "https" ? "443" : site.mScheme == "http" ? "80" : "";
    return !site.mHost.empty() && !site.mPort.empty() &&
           site.mPort.find_first_not_of("0123456789") == std::string::npos;
}

// This machine's loopback listener answers to every loopback name: a page loaded under one
// calling another (the sign-in comes back to "localhost", the README says 127.0.0.1) is the same site.
bool IsLoopbackName(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// True when `value` (an Origin, or a Referer with its path) names another site than `origin`,
// the server's own "scheme://host[:port]".
bool IsForeignSite(const std::string& origin, const cZKString& value) {
    cSite own, given;
    if (origin.empty() || !SiteOf(origin, own) || !SiteOf(Lower(value), given)) return true;
    if (own.mScheme != given.mScheme || own.mPort != given.mPort) return true;
    return own.mHost != given.mHost && !(IsLoopbackName(own.mHost) && IsLoopbackName(given.mHost));
}

// True when `value` (an Origin or a Referer) names a loopback host.
bool IsLoopbackSite(const cZKString& value) {
    cSite given;
    return SiteOf(Lower(value), given) && IsLoopbackName(given.mHost);
}

struct cErrorText {
    int32 mStatus;
    const char* mTitle;
    const char* mMessage;
};
const cErrorText kErrorTexts[] = {
    {400, "400 - Bad Request", "the request is malformed."},
    {401, "401 - Unauthorized", "log in to see this."},
    {403, "403 - Forbidden", "you may not see this."},
    {404, "404 - Not Found", "what you want isn't here."},
    {405, "405 - Method Not Allowed", "this address does not take that method."},
    {413, "413 - Payload Too Large", "the request body is too large."},
    {414, "414 - URI Too Long", "the request line is too long."},
    {421, "421 - Misdirected Request", "this server does not answer for that host name."},
    {431, "431 - Request Header Fields Too Large", "the header fields are too large."},
    {500, "500 - Internal Server Error", "the request could not be handled."},
    {501, "501 - Not Implemented", "this server does not take that method or upload here."},
};

constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool ZKNet::SameSecret(const std::string& given, const cZKString& expected) {
    unsigned char a[32], b[32];
    Digest(given.data(), given.size(), a);
    Digest(expected.GetString(), expected.Length(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// One pass over the header bag instead of a lookup per question. A field counts as present as
// it does for the bag's own lookups: its first entry holds a text.
struct cVQHttpd::cRequestHeaders {
    const cZKString* mHost = nullptr;
    const cZKString* mConnection = nullptr;
    const cZKString* mUpgrade = nullptr;
    const cZKString* mAuthorization = nullptr;
    const cZKString* mOrigin = nullptr;
    const cZKString* mReferer = nullptr;
    const cZKString* mFetchSite = nullptr;

    explicit cRequestHeaders(cIConfig& headers) {
        const struct {
            uint32 mId;
            const cZKString** mField;
        } wanted[] = {{KeyHost().GetId(), &mHost},
                      {KeyConnection().GetId(), &mConnection},
                      {KeyUpgrade().GetId(), &mUpgrade},
                      {KeyAuthorization().GetId(), &mAuthorization},
                      {KeyOrigin().GetId(), &mOrigin},
                      {KeyReferer().GetId(), &mReferer},
                      {KeyFetchSite().GetId(), &mFetchSite}};
        headers.ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
            const uint32 id = key.GetId();
            for (const auto& w : wanted)
                if (w.mId == id && *w.mField == nullptr) *w.mField = &data.GetText();
        }));
    }
    static bool Has(const cZKString* field) { return field != nullptr && field->GetString() != nullptr; }

    // HTTP/1.1 keep-alive: the connection stays open unless the client names another mode (the
    // version is not consulted).
    bool WantsClose() const { return Has(mConnection) && !ContainsNoCase(*mConnection, "keep-alive"); }
    bool IsUpgrade() const { return Has(mConnection) && ContainsNoCase(*mConnection, "Upgrade") && Has(mUpgrade); }
    // The server's own origin for a request: scheme and the Host the client used.
    std::string OwnOrigin(cIZKConnection* connection) const {
        if (!Has(mHost)) return std::string();
        const bool tls = connection->GetProtocol() == 2 || connection->HasFlags(cIZKConnection::kFlagsTLS);
        return (tls ? "https://" : "http://") + Lower(*mHost);
    }
};

bool cVQHttpd::CheckedInThisTick(uint64 tick, uint64 runs) const {
    const uint64 now = cZKEventHandler::DeliveringTick();
    return now != 0 && tick == now && runs == mChangeRuns;
}

void cVQHttpd::MarkChecked(uint64& tick, uint64& runs) const {
    tick = cZKEventHandler::DeliveringTick();
    runs = mChangeRuns;
}

// =============================================================================================
// Service

cVQHttpd::cVQHttpd() : mInitialised(false), mRequired(false), mFormKeyValue(0) {}

cVQHttpd::~cVQHttpd() {
    ZKLog(6, kLogINIT, "cVQHttpd destroyed");
    Unsubscribe();
    for (cListener& l : mListeners) {
        if (mNetMan.Get() != nullptr) mNetMan->StopListening(l.mConnection.Get());
        if (l.mConnection.Get() != nullptr) l.mConnection->Close();
    }
    mListeners.clear();
    for (auto& entry : mLogins)
        if (entry.second.Get() != nullptr) entry.second->Reset();
    mLogins.clear();
    mUrlHandlers.clear();
    if (mAccessLog.Get() != nullptr) mAccessLog->Shutdown();
    mAccessLog = nullptr;
    mNetMan = nullptr;
    mAssetMan = nullptr;
    mEventHandler = nullptr;
    mConfig = nullptr;
}

bool cVQHttpd::Init() {
    if (!mInitialised) {
        mNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
        mAssetMan = ZKServiceRef<cIZKAssetManager>(kSID_AssetManager);
        mEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
        if (mNetMan.Get() == nullptr || mAssetMan.Get() == nullptr || mEventHandler.Get() == nullptr)
            return mRequired ? false : true;
        RegisterBuiltInRoutes();
        mOnConnectionCB = NewCallback<cVQHttpd, cZKEvent_OnConnection>(
            this, &cVQHttpd::OnConnection,
            [this](cZKEvent_OnConnection* e) {
                cIZKConnection* c = e->mpConnection.Get();
                if (c == nullptr || c->GetRole() != cIZKConnection::kTypeIncoming) return false;
                const uint32 protocol = c->GetProtocol();
                if (protocol == 1 || protocol == 2) return true;
                // An upgraded connection changed its protocol; its login still goes when it does.
                auto it = mLogins.find(static_cast<uint32>(c->GetUserValue()));
                return it != mLogins.end() && it->second->Matches(c);
            },
            "cVQHttpd::OnConnection");
        mOnPacketCB = NewCallback<cVQHttpd, cZKEvent_OnPacket>(
            this, &cVQHttpd::OnPacket,
            [](cZKEvent_OnPacket* e) {
                if (e->mpPacket.Get() == nullptr || e->mpConnection.Get() == nullptr) return false;
                cIZKPacketHeader* framing = e->mpPacket->GetHeader();
                return framing != nullptr && framing->GetClassId() == cZKPacketHeaderHTTP::kClassId &&
                       e->mpConnection->GetRole() == cIZKConnection::kTypeIncoming;
            },
            "cVQHttpd::OnPacket");
        mOnRequestHeadCB = NewCallback<cVQHttpd, cZKEvent_OnRequestHead>(
            this, &cVQHttpd::OnRequestHead,
            [](cZKEvent_OnRequestHead* e) {
                return e->mpConnection.Get() != nullptr && e->mpConnection->GetRole() == cIZKConnection::kTypeIncoming;
            },
            "cVQHttpd::OnRequestHead");
        mEventHandler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, mOnConnectionCB.Get());
        mEventHandler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mOnPacketCB.Get());
        mEventHandler->AddHandler(kEID_OnRequestHead, cIZKEvent::kPriorityDefault, mOnRequestHeadCB.Get());
        cZKSysLog* log = nullptr;
        if (cZKSysLog::Create(&log) && log != nullptr) {
            mAccessLog = log;
            log->Release();
            const cZKString folder = Setting("AppLogs");
            mAccessLog->Init(folder.GetString(), "access.log", 0x80008, 128, 0xFBFF);
        }
        mInitialised = true;
    }
    return mRequired ? mInitialised : true;
}

bool cVQHttpd::PostInit() {
    mConfig = cConfig::Create();
    if (mConfig.Get() == nullptr) return true;
    const cZKString htdocs = Setting("HTTPLocal");
    mConfig->SetString(KeySiteName(), Setting("AppName"));
    mConfig->SetString(KeyHtdocs(), htdocs);
    mConfig->SetString(KeyMediaSubPath(), cZKString(ZKPath::kMediaWebPath));
    mConfig->SetString(KeyMediaPath(), ZKPath::MediaFolder(FrameworkConfig()));
    return true;
}

void cVQHttpd::Unsubscribe() {
    if (mEventHandler.Get() != nullptr) {
        if (mOnConnectionCB.Get() != nullptr) mEventHandler->RemoveHandler(kEID_OnConnection, mOnConnectionCB.Get());
        if (mOnPacketCB.Get() != nullptr) mEventHandler->RemoveHandler(kEID_OnPacket, mOnPacketCB.Get());
        if (mOnRequestHeadCB.Get() != nullptr) mEventHandler->RemoveHandler(kEID_OnRequestHead, mOnRequestHeadCB.Get());
    }
    mOnConnectionCB = nullptr;
    mOnPacketCB = nullptr;
    mOnRequestHeadCB = nullptr;
}

bool cVQHttpd::Shutdown() {
    if (mInitialised) {
        Unsubscribe();
        mNetMan = nullptr;
        mAssetMan = nullptr;
        mEventHandler = nullptr;
        if (mAccessLog.Get() != nullptr) mAccessLog->Shutdown();
        mAccessLog = nullptr;
        mRoots.CloseFolders();
        mRoots.mResolvedAtMs = -1;
        mInitialised = false;
    }
    return true;
}

void cVQHttpd::RegisterBuiltInRoutes() {
    AddUrlHandler(cZKString("/memory"),
                  NewCallback<cVQHttpd, cHttpTransaction>(this, &cVQHttpd::OnUrlmemory, {}, "cVQHttpd::OnUrlmemory"));
    for (cZKMemPool* pool = ZKMem::FirstPool(); pool != nullptr; pool = pool->GetNext()) {
        cZKString route("/memory/");
        route.Append(pool->GetName());
        AddUrlHandler(route,
                      NewCallback<cVQHttpd, cHttpTransaction>(this, &cVQHttpd::OnUrlmemory, {}, "cVQHttpd::OnUrlmemory"));
    }
    AddUrlHandler(cZKString("/config"),
                  NewCallback<cVQHttpd, cHttpTransaction>(this, &cVQHttpd::OnUrlconfig, {}, "cVQHttpd::OnUrlconfig"));
    AddUrlHandler(cZKString("/routes"),
                  NewCallback<cVQHttpd, cHttpTransaction>(
                      this, &cVQHttpd::OnUrlroutes,
                      [](cHttpTransaction* t) { return t->mRequest.mMethod == cZKHttpRequest::kMethodGet; },
                      "cVQHttpd::OnUrlroutes"));
    AddUrlHandler(cZKString("/basic_auth"), NewCallback<cVQHttpd, cHttpTransaction>(
                                                this, &cVQHttpd::OnUrlbasic_auth, {}, "cVQHttpd::OnUrlbasic_auth"));
    AddUrlHandler(cZKString("/media"),
                  NewCallback<cVQHttpd, cHttpTransaction>(this, &cVQHttpd::OnHttp, {}, "cVQHttpd::OnHttp"));
}

// =============================================================================================
// Listeners

bool cVQHttpd::Start(uint16 port, int32 protocol) {
    if (protocol != 1 && protocol != 2) {
        ZKLog(6, kLogNETW, "httpd unknown cIZKConnection protocol %d", protocol);
        return false;
    }
    for (const cListener& l : mListeners) {
        if (l.mProtocol == protocol) {
            ZKLog(6, kLogNETW, "httpd already listening with protocol %d on port %d", protocol, static_cast<int>(l.mPort));
            return false;
        }
    }
    cIZKConnection* made = nullptr;
    cIConfig* config = FrameworkConfig();
    const bool bindAll = config != nullptr && config->GetBool(cAssetKey::FromText("httpd_bind_all"), false);
    if (mNetMan.Get() == nullptr || !mNetMan->Listen(&made, static_cast<uint32>(protocol), port, bindAll ? 0 : 1) ||
        made == nullptr) {
        ZKLog(6, kLogNETW, "httpd failed to start");
        return false;
    }
    // Each request head is decided on before its body is read. A browser or a peer waits on
    // every answer: what a connection reads is delivered in a frame woken for it, not at the
    // next tick.
    made->AddFlags(cIZKConnection::kFlagsHoldBodies | cIZKConnection::kFlagsInteractive);
    cListener listener;
    listener.mProtocol = protocol;
    listener.mPort = port;
    listener.mConnection = made;
    made->Release();
    mListeners.push_back(listener);
    ZKLog(6, kLogNETW, "httpd listening on port %d", static_cast<int>(port));
    return true;
}

bool cVQHttpd::Stop() {
    if (mListeners.empty()) {
        ZKLog(6, kLogNETW, "httpd not listening");
        return false;
    }
    for (cListener& l : mListeners) {
        if (mNetMan.Get() != nullptr) mNetMan->StopListening(l.mConnection.Get());
        l.mConnection->Close();
    }
    mListeners.clear();
    return true;
}

int32 cVQHttpd::GetProtocol() { return mListeners.empty() ? 0 : mListeners.front().mProtocol; }

uint16 cVQHttpd::GetPort(int32 protocol) const {
    for (const cListener& l : mListeners)
        if (l.mProtocol == protocol) return l.mPort;
    return 0;
}

// =============================================================================================
// Route registry

namespace {

// The methods a route's handlers are asked about (their filters, never the handlers themselves).
constexpr struct {
    int32 mCode;
    const char* mText;
} kMethodProbes[] = {{cZKHttpRequest::kMethodGet, "GET"},
                     {cZKHttpRequest::kMethodPost, "POST"},
                     {cZKHttpRequest::kMethodPut, "PUT"},
                     {cZKHttpRequest::kMethodDelete, "DELETE"},
                     {cZKHttpRequest::kMethodPatch, "PATCH"}};

// Bit i set when the handler's filter takes the method of kMethodProbes[i] for the probe's path.
uint32 MethodsTaken(CallbackBase* handler, cHttpTransaction& probe) {
    uint32 taken = 0;
    for (size_t i = 0; i < std::size(kMethodProbes); ++i) {
        probe.mRequest.mMethod = kMethodProbes[i].mCode;
        probe.mRequest.mMethodText = kMethodProbes[i].mText;
        if (handler->Accepts(static_cast<cIZKEvent*>(&probe))) taken |= 1u << i;
    }
    return taken;
}

}  // namespace

void cVQHttpd::AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) {
    if (handler.Get() == nullptr) return;
    auto range = mUrlHandlers.equal_range(route);
    if (range.first != range.second) {
        // One path's handlers for different methods (its GET and its POST) are no duplicate; a
        // handler whose filter takes none of the methods asked about may be one.
        cHttpTransaction probe;
        probe.mRequest.mUrl = route;
        const uint32 taken = MethodsTaken(handler.Get(), probe);
        bool duplicate = taken == 0;
        for (auto it = range.first; it != range.second && !duplicate; ++it) {
            const uint32 before = MethodsTaken(it->second.Get(), probe);
            duplicate = before == 0 || (before & taken) != 0;
        }
        if (duplicate) ZKDebugLog("duplicate url being registered: %s", route.GetString());
    }
    mUrlHandlers.emplace(route, handler);
}

void cVQHttpd::RemoveUrlHandlers(cIObject* owner) {
    for (auto it = mUrlHandlers.begin(); it != mUrlHandlers.end();) {
        if (it->second->IsOwner(owner))
            it = mUrlHandlers.erase(it);
        else
            ++it;
    }
}

void cVQHttpd::ForEachUrl(std::function<void(const cZKString&)> visitor) {
    if (!visitor) return;
    for (const auto& entry : mUrlHandlers) visitor(entry.first);
}

void cVQHttpd::SetRouteFlags(const cZKString& route, uint32 flags) {
    if (flags == kRouteAdmin)
        mRouteFlags.erase(route);
    else
        mRouteFlags[route] = flags;
}

void cVQHttpd::SetRouteMaxBody(const cZKString& route, uint64 bytes) {
    mRouteMaxBody[route] = bytes < kMaxBodySize ? bytes : kMaxBodySize;
}

uint64 cVQHttpd::BodyLimit(const cZKHttpRequest& request) const {
    // A public route takes what it declares, whatever the body's type: anybody may send to it.
    const cZKString key = RouteKey(request.mUrl);
    if (HasPublicRoute(key)) {
        auto it = mRouteMaxBody.find(key);
        return it != mRouteMaxBody.end() ? it->second : 0;
    }
    // Uploads to an upload folder stream to disk under their own cap; every other body is held
    // whole (or, a form no folder takes, read and dropped).
    if (request.mMethod == cZKHttpRequest::kMethodPost && request.mContentType == kMultipartFormData &&
        mUploadFolders.count(request.mUrl) != 0)
        return UploadCap();
    return kMaxBodySize;
}

bool cVQHttpd::RouteLogDue(const cZKString& key, uint64& leftOut) { return mRouteLogs[key].Due(leftOut); }

bool cVQHttpd::IsPublicRoute(const cZKString& route) const {
    auto it = mRouteFlags.find(route);
    return it != mRouteFlags.end() && (it->second & kRoutePublic) != 0;
}

bool cVQHttpd::HasPublicRoute(const cZKString& key) const {
    return key.Length() > 0 && IsPublicRoute(key) && mUrlHandlers.find(key) != mUrlHandlers.end();
}

cZKString cVQHttpd::RouteKey(const cZKString& path) {
    if (path.Find('.') < 0) return path;
    const int64 slash = path.ReverseFind('/');
    return slash <= 0 ? cZKString() : path.Left(static_cast<size_t>(slash));
}

// =============================================================================================
// Logins

bool cVQHttpd::FindLogin(uint32 id, cZKLogin** out) {
    auto it = mLogins.find(id);
    if (it == mLogins.end() || it->second.Get() == nullptr) return false;
    *out = it->second.Get();
    (*out)->AddRef();
    return true;
}

uint32 cVQHttpd::OnConnection(cZKEvent_OnConnection* event) {
    // A connection's coming and going is a stranger's doing until a request of it logs in.
    cZKLogPeerScope stranger;
    cIZKConnection* connection = event->mpConnection.Get();
    const int id = static_cast<int>(event->GetConnectionId());
    const uint32 loginId = static_cast<uint32>(connection->GetUserValue());
    if (event->mResult == cZKEvent_OnConnection::kSuccess) {
        ZKLogPeer(5, kLogNETW, "cVQHttpd::OnConnection (%d) kSuccess", id);
        cZKLogin* found = nullptr;
        if (loginId != 0 && FindLogin(loginId, &found)) {
            ZKDebugLog("cChirpadoo_App::OnConnection() fyi: login (%d) already existed for new connection",
                       static_cast<int>(found->GetId()));
            found->Release();
            return 1;
        }
        tAutoRefCount<cZKLogin> login(new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin());
        if (login.Get() == nullptr) return 1;
        const uint32 newId = cZKLogin::NextId();
        if (newId == 0) return 1;
        login->SetId(newId);
        login->SetConnection(connection);
        mLogins[newId] = login;
        return 1;
    }
    if (event->mResult == cZKEvent_OnConnection::kFailed)
        ZKLogPeer(5, kLogNETW, "cVQHttpd::OnConnection (%d) kFailed", id);
    if (event->mResult == cZKEvent_OnConnection::kFailed || event->mResult == cZKEvent_OnConnection::kDisconnect)
        ZKLogPeer(5, kLogNETW, "cVQHttpd::OnConnection (%d) kDisconnect", id);
    ZKLogPeer(5, kLogNETW, "cVQHttpd::OnConnection (%d) default", id);
    auto it = mLogins.find(loginId);
    bool upgraded = false;
    if (it != mLogins.end() && it->second->Matches(connection)) {
        upgraded = it->second->mpWebSocket.Get() != nullptr;
        it->second->Reset();
        mLogins.erase(it);
        mPending.erase(loginId);
        mHeadRefused.erase(loginId);
        DropUpload(loginId);
    }
    // The websocket object of an upgraded connection hears of the disconnection as well.
    return upgraded ? 0 : 1;
}

// =============================================================================================
// Pipeline

std::string cVQHttpd::LoggedTarget(const cZKString& url) {
    constexpr size_t kShown = 1024;
    const char* text = url.GetString() != nullptr ? url.GetString() : "";
    if (url.Length() <= kShown) return std::string(text, url.Length());
    return std::string(text, kShown) + "... (" + std::to_string(url.Length()) + " bytes)";
}

void cVQHttpd::WriteAccessLog(cHttpTransaction& transaction) {
    if (mAccessLog.Get() == nullptr) return;
    // One line per request, whoever sent it.
    cZKLogWholeRecord whole;
    char ip[16];
    const uint32 address = transaction.mRequest.mHost.GetIPAddress();
    if (address != cZKHostDef::kUnresolved && address != 0) {
        // Network order: the first octet in the low byte.
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", address & 0xFFu, (address >> 8) & 0xFFu, (address >> 16) & 0xFFu,
                      address >> 24);
        mAccessLog->Log(6, kLogNETW, "%s %s %s", ip, transaction.mRequest.mMethodText.GetString(),
                        LoggedTarget(transaction.mRequest.mUrl).c_str());
        return;
    }
    cZKHostDef host = transaction.mRequest.mHost;
    mAccessLog->Log(6, kLogNETW, "%s %s %s", host.GetIP().GetString(), transaction.mRequest.mMethodText.GetString(),
                    LoggedTarget(transaction.mRequest.mUrl).c_str());
}

uint32 cVQHttpd::OnPacket(cZKEvent_OnPacket* event) {
    // What this request makes the server log counts as a stranger's until its login is found.
    cZKLogPeerScope stranger;
    cIZKConnection* connection = event->mpConnection.Get();
    cIZKPacket* packet = event->mpPacket.Get();
    tAutoRefCount<cZKLogin> login;
    {
        cZKLogin* found = nullptr;
        if (!FindLogin(static_cast<uint32>(connection->GetUserValue()), &found)) return 1;
        login = found;
        found->Release();
    }
    if (!login->Matches(connection)) return 1;
    // Refused at its head: the connection closes once the refusal is out.
    if (mHeadRefused.count(login->GetId()) != 0) return 1;
    cIZKPacketHeader* framing = packet->GetHeader();
    tAutoRefCount<cZKHttpRequest> request;
    {
        cZKHttpRequest* raw = nullptr;
        if (!framing->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&raw)) || raw == nullptr) return 1;
        request = raw;
        raw->Release();
    }
    const uint32 loginId = login->GetId();
    const uint32 part = framing->GetPartIndex();
    const bool lastPart = part + 1 >= framing->GetPartCount();
    const char* payload = reinterpret_cast<const char*>(event->GetPayload());
    const uint64 payloadSize = payload != nullptr ? event->GetPayloadSize() : 0;

    if (part > 0) {
        // A later part of a request whose body arrives in pieces.
        if (FeedUpload(loginId, payload, payloadSize, lastPart)) return 1;
        auto it = mPending.find(loginId);
        if (it == mPending.end()) return 1;
        cPending& pending = it->second;
        if (pending.mMode == cPending::kAssemble && payloadSize > 0) pending.mBody.append(payload, payloadSize);
        if (!lastPart) return 1;
        if (pending.mMode == cPending::kAssemble) {
            cHttpTransaction transaction;
            transaction.SetRequest(*request.Get());
            transaction.mRequest.mBody = cZKString(pending.mBody.data(), pending.mBody.size());
            mPending.erase(it);
            if (transaction.mRequest.mContentType == 0) transaction.mRequest.mContentType = framing->GetContentType();
            transaction.mRequest.mLoginId = loginId;
            RunPipeline(connection, login.Get(), transaction, packet);
        } else {
            mPending.erase(it);
        }
        return 1;
    }

    cHttpTransaction transaction;
    transaction.SetRequest(*request.Get());
    WriteAccessLog(transaction);
    if (transaction.mRequest.mContentType == 0) transaction.mRequest.mContentType = framing->GetContentType();
    transaction.mRequest.mLoginId = loginId;
    mPending.erase(loginId);
    const bool multipart =
        transaction.mRequest.mMethod == cZKHttpRequest::kMethodPost && transaction.mRequest.mContentType == kMultipartFormData;
    if (multipart) {
        // Uploads never sit in memory: the routes see the head only, the parser takes the rest.
        transaction.mRequest.mBody.Clear();
        RunPipeline(connection, login.Get(), transaction, packet);
        if (!lastPart && mUploadStates.count(loginId) == 0) mPending[loginId].mMode = cPending::kDiscard;
        return 1;
    }
    if (!lastPart) {
        // The routes run once, with the whole body: it is collected first, after the checks
        // that need no body, so that a refused sender cannot make the server hold 64 MiB.
        const int32 refuse = CheckHead(transaction, cRequestHeaders(transaction.mRequest.Headers()), connection, false);
        if (refuse != 0) {
            SendError(connection, transaction, refuse, true);
            mPending[loginId].mMode = cPending::kDiscard;
            return 1;
        }
        cPending& pending = mPending[loginId];
        pending.mMode = cPending::kAssemble;
        pending.mBody.clear();
        pending.mBody.reserve(static_cast<size_t>(request->mContentLength));
        if (payloadSize > 0) pending.mBody.append(payload, payloadSize);
        return 1;
    }
    RunPipeline(connection, login.Get(), transaction, packet);
    return 1;
}

int32 cVQHttpd::Admit(cHttpTransaction& transaction, const cRequestHeaders& headers, cIZKConnection* connection,
                      cAccess& access) {
    // The sender's address, for the log lines of refusals only.
    std::string ipText;
    auto ip = [&] {
        if (ipText.empty()) {
            cZKHostDef remote = *connection->GetRemoteHost();
            const cZKString& text = remote.GetIP();
            ipText.assign(text.GetString() != nullptr ? text.GetString() : "", text.Length());
        }
        return ipText.c_str();
    };
    if (transaction.mRequest.mHeadFault != 0) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request from %s refused: %s", ip(), transaction.mRequest.mHeadFaultText);
        return transaction.mRequest.mHeadFault;
    }
    // RFC 9112 section 3.2: a server answers 400 to an HTTP/1.1 request without Host.
    if (!headers.Has(headers.mHost) && transaction.mRequest.mVersion == cZKString("HTTP/1.1")) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request from %s refused: HTTP/1.1 without Host", ip());
        return 400;
    }
    if (transaction.mRequest.mRepeatedField.Length() > 0) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request from %s refused: the field %s came twice", ip(),
                  transaction.mRequest.mRepeatedField.GetString());
        return 400;
    }
    if (headers.Has(headers.mHost) && !IsServedHost(*headers.mHost)) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request from %s for the host name %s refused", ip(),
                  Printable(HostNameOf(*headers.mHost)).c_str());
        return 421;
    }
    cIConfig* settings = FrameworkConfig();
    const bool noPassword = settings == nullptr || settings->GetString(KeyAdminPassword()).Length() == 0;
    const bool loopback = IsLoopback(connection);
    if (noPassword && !loopback) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request from %s refused: without adminPassword only local clients are served",
                  ip());
        return 403;
    }
    access = cAccess();
    if (noPassword) {
        access.mAdmin = true;
    } else if (headers.Has(headers.mAuthorization)) {
        std::string user, given;
        const cZKString password = settings->GetString(KeyAdminPassword());
        cZKString expectedUser = settings->GetString(KeyAdminUser());
        if (expectedUser.Length() == 0) expectedUser = "admin";
        if (DecodeBasic(*headers.mAuthorization, user, given)) {
            // Both compared, always: the time taken tells nothing about which one was wrong.
            const bool userOk = SameSecret(user, expectedUser);
            const bool passwordOk = SameSecret(given, password);
            access.mAdmin = userOk && passwordOk;
        }
        if (!access.mAdmin)
            ZKLogPeer(4, kLogNETW, "cVQHttpd: wrong login from %s (user %s) for %s", ip(), Printable(user).c_str(),
                      LoggedTarget(transaction.mRequest.mUrl).c_str());
    }
    const bool hasOrigin = headers.Has(headers.mOrigin);
    const bool hasReferer = headers.Has(headers.mReferer);
    const std::string origin = hasOrigin || hasReferer ? headers.OwnOrigin(connection) : std::string();
    const bool foreignOrigin = hasOrigin && IsForeignSite(origin, *headers.mOrigin);
    const bool foreignReferer = hasReferer && IsForeignSite(origin, *headers.mReferer);
    if (headers.Has(headers.mFetchSite)) {
        // The browser counts localhost and 127.0.0.1 as two sites; a request that names one of
        // them on this port as its Origin or Referer comes from the program's own page. Without
        // either, it cannot be told from a foreign one.
        const std::string site = Lower(*headers.mFetchSite);
        const bool ownLoopback = (hasOrigin || hasReferer) && (!hasOrigin || IsLoopbackSite(*headers.mOrigin)) &&
                                 (!hasReferer || IsLoopbackSite(*headers.mReferer));
        if ((site == "cross-site" || site == "same-site") && !ownLoopback) access.mCrossSite = true;
    }
    if (foreignOrigin || foreignReferer) access.mCrossSite = true;
    if (headers.IsUpgrade() && foreignOrigin) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: websocket upgrade from %s with a foreign origin refused", ip());
        return 403;
    }
    return 0;
}

bool cVQHttpd::IsServedMethod(int32 method) {
    switch (method) {
        case cZKHttpRequest::kMethodGet:
        case cZKHttpRequest::kMethodHead:
        case cZKHttpRequest::kMethodPost:
        case cZKHttpRequest::kMethodPut:
        case cZKHttpRequest::kMethodDelete:
        case cZKHttpRequest::kMethodPatch:
        case cZKHttpRequest::kMethodOptions:
            return true;
        default:
            return false;
    }
}

int32 cVQHttpd::CheckHead(cHttpTransaction& transaction, const cRequestHeaders& headers, cIZKConnection* connection,
                          bool tooLarge, uint64 chunkedAnnounced, bool bodyFault) {
    cZKHttpRequest& request = transaction.mRequest;
    cAccess access;
    const int32 refuse = Admit(transaction, headers, connection, access);
    if (refuse != 0) return refuse;
    if (bodyFault) {
        // Where the body ends is not known: nothing after it can be read as a request.
        ZKLogPeer(4, kLogNETW, "cVQHttpd: request refused: a chunked body that breaks the chunk grammar");
        return 400;
    }
    if (!IsServedMethod(request.mMethod)) return 501;
    const uint64 limit = BodyLimit(request);
    // A chunked body whose size lines, read with the head, already pass the limit is refused
    // now rather than after another read.
    const uint64 size = std::max<uint64>(request.mContentLength, chunkedAnnounced);
    if (tooLarge || size > limit) {
        LogTooLarge(request, size, limit);
        return 413;
    }
    if ((!access.mAdmin || access.mCrossSite) && !HasPublicRoute(RouteKey(request.mUrl))) return access.mAdmin ? 403 : 401;
    return 0;
}

void cVQHttpd::LogTooLarge(const cZKHttpRequest& request, uint64 size, uint64 limit) {
    const cZKString key = RouteKey(request.mUrl);
    if (!HasPublicRoute(key)) {
        ZKLogPeer(3, kLogNETW, "cVQHttpd: a body of %llu bytes (limit %llu) refused for %s",
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit),
                  LoggedTarget(request.mUrl).c_str());
        return;
    }
    // Anybody may send these: a flood of them writes one line a minute.
    uint64 leftOut = 0;
    if (RouteLogDue(key, leftOut))
        ZKLog(3, kLogNETW, "cVQHttpd: a body of %llu bytes (limit %llu) refused for %s (%llu more refusals not logged)",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(limit), key.GetString(),
              static_cast<unsigned long long>(leftOut));
}

uint32 cVQHttpd::OnRequestHead(cZKEvent_OnRequestHead* event) {
    cZKLogPeerScope stranger;
    cIZKConnection* connection = event->mpConnection.Get();
    tAutoRefCount<cZKLogin> login;
    {
        cZKLogin* found = nullptr;
        if (FindLogin(static_cast<uint32>(connection->GetUserValue()), &found)) {
            login = found;
            found->Release();
        }
    }
    if (login.Get() == nullptr || !login->Matches(connection) || event->mRequest.Get() == nullptr) {
        // Not this server's request: it goes on unchecked here, as any other would.
        connection->HoldReading(false);
        return 1;
    }
    cHttpTransaction transaction;
    transaction.SetRequest(*event->mRequest.Get());
    transaction.mRequest.mContentLength = event->mContentLength;
    transaction.mRequest.mLoginId = login->GetId();
    if (transaction.mRequest.mMethod == cZKHttpRequest::kMethodHead) transaction.mResponse.SetHeadOnly(true);
    const cRequestHeaders headers(transaction.mRequest.Headers());
    const int32 refuse = CheckHead(transaction, headers, connection, event->mBodyTooLarge, event->mChunkedAnnounced,
                                   event->mBodyFault);
    if (refuse != 0) {
        WriteAccessLog(transaction);
        // The body is never read: the connection ends after the answer.
        mHeadRefused.insert(login->GetId());
        if (!RefuseUploadHead(connection, transaction, refuse)) SendError(connection, transaction, refuse, true);
        return 1;
    }
    // A client that waits for the interim answer sends its body only after it.
    cIConfig& fields = transaction.mRequest.Headers();
    const cAssetKey expect = cAssetKey::FromText("EXPECT");
    if (HasHeader(fields, expect) && ContainsNoCase(fields.GetString(expect), "100-continue") && mNetMan.Get() != nullptr)
        mNetMan->SendData(connection, kContinue, static_cast<uint32>(std::strlen(kContinue)), 0, 0);
    // A chunked body announces no size: its framing stops it where it passes the route's limit.
    if (event->mChunked) connection->SetBodyLimit(BodyLimit(transaction.mRequest));
    connection->HoldReading(false);
    return 1;
}

bool cVQHttpd::IsOwnHandler(CallbackBase* handler) {
    cIObject* self = nullptr;
    if (handler == nullptr || !QueryInterface(kIID_cIObject, reinterpret_cast<void**>(&self)) || self == nullptr)
        return false;
    const bool own = handler->IsOwner(self);
    self->Release();
    return own;
}

bool cVQHttpd::MethodNotTaken(cHttpTransaction& transaction, cZKString& allow) {
    const int32 method = transaction.mRequest.mMethod;
    // A route's own path (a file below a route's folder is a file, found or not).
    const cZKString key = RouteKey(transaction.mRequest.mUrl);
    auto range = key.Length() > 0 && key == transaction.mRequest.mUrl
                     ? mUrlHandlers.equal_range(key)
                     : std::make_pair(mUrlHandlers.end(), mUrlHandlers.end());
    if (range.first != range.second) {
        cHttpTransaction probe(transaction);
        uint32 any = 0;
        bool ownGet = false;
        for (auto it = range.first; it != range.second; ++it) {
            const uint32 methods = MethodsTaken(it->second.Get(), probe);
            any |= methods;
            // kMethodProbes[0] is GET.
            ownGet = ownGet || ((methods & 1u) != 0 && IsOwnHandler(it->second.Get()));
        }
        std::string list;
        bool taken = false;
        for (size_t i = 0; i < std::size(kMethodProbes); ++i) {
            if ((any & (1u << i)) == 0) continue;
            list.append(list.empty() ? "" : ", ").append(kMethodProbes[i].mText);
            taken = taken || kMethodProbes[i].mCode == method;
        }
        // The server's own pages answer HEAD; HEAD and OPTIONS reach no other handler.
        if (ownGet) list.append(", HEAD");
        taken = taken || (method == cZKHttpRequest::kMethodHead && ownGet);
        if (taken) return false;
        allow = cZKString(list.c_str(), list.size());
        return true;
    }
    if (method == cZKHttpRequest::kMethodGet || method == cZKHttpRequest::kMethodHead) return false;
    std::string real;
    uint64 size = 0;
    struct stat st;
    bool cacheable = false;
    const int fd = OpenStaticFile(transaction.mRequest.mUrl, real, size, st, cacheable);
    if (fd < 0) return false;
    close(fd);
    allow = "GET, HEAD";
    return true;
}

void cVQHttpd::AddLoginChallenge(cZKHttpResponse& response) {
    if (response.GetStatusCode() != 401) return;
    const cAssetKey name = cAssetKey::FromText("WWW-Authenticate");
    if (response.mHeaders.GetSint8(name) == nullptr)
        response.mHeaders.SetString(name, cZKString("Basic realm=\"Chirpadoo\", charset=\"UTF-8\""));
}

void cVQHttpd::RunPipeline(cIZKConnection* connection, cZKLogin* login, cHttpTransaction& transaction, cIZKPacket* packet) {
    cAccess access;
    const cRequestHeaders headers(transaction.mRequest.Headers());
    const int32 method = transaction.mRequest.mMethod;
    // HEAD is answered with the head GET would get, whatever path it takes.
    if (method == cZKHttpRequest::kMethodHead) transaction.mResponse.SetHeadOnly(true);
    const int32 refuse = Admit(transaction, headers, connection, access);
    if (refuse == 0 && access.mAdmin) ZKLogVouchForPeer();
    if (refuse != 0) {
        // A refused login may be retried on the same connection.
        SendError(connection, transaction, refuse, refuse != 401 || headers.WantsClose());
        return;
    }
    // A body that came whole in one read was never decided on from its head.
    const uint64 limit = BodyLimit(transaction.mRequest);
    const uint64 size = std::max<uint64>(transaction.mRequest.mContentLength, transaction.mRequest.mBody.Length());
    if (size > limit) {
        LogTooLarge(transaction.mRequest, size, limit);
        SendError(connection, transaction, 413, true);
        return;
    }
    if (!IsServedMethod(method)) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: method %s for %s not implemented",
                  Printable(std::string(transaction.mRequest.mMethodText.GetString(),
                                        transaction.mRequest.mMethodText.Length()))
                      .c_str(),
                  LoggedTarget(transaction.mRequest.mUrl).c_str());
        SendError(connection, transaction, 501, headers.WantsClose());
        return;
    }
    mAccess = access;
    bool handled = PreProcess(&transaction, headers, login);
    if (!handled && method == cZKHttpRequest::kMethodDelete && RefuseForeignMedia(transaction, connection)) return;
    if (!handled) {
        transaction.mResponse.SetStatusCode(kStatusOk);
        handled = ProcessTransaction(&transaction);
    }
    if (!handled && transaction.mRequest.mMethod == cZKHttpRequest::kMethodPost &&
        transaction.mRequest.mContentType == kMultipartFormData) {
        if (OnHttpFormData(&transaction, packet)) return;
        if (mAccess.mDenied == 0) {
            ZKLogPeer(3, kLogNETW, "cVQHttpd::OnPacket() multipart upload to %s not taken: no upload handling",
                      LoggedTarget(transaction.mRequest.mUrl).c_str());
            SendError(connection, transaction, 501, true);
        } else {
            SendError(connection, transaction, mAccess.mDenied, true);
        }
        return;
    }
    if (!handled && transaction.mRequest.mMethod == cZKHttpRequest::kMethodDelete && RemoveUpload(transaction, connection))
        return;
    if (handled || transaction.mResponseBody.Length() > 0) handled = SendAnswer(connection, transaction);
    if (!handled) {
        transaction.mResponse.SetContentType(0);
        handled = ServeStaticFile(transaction.mRequest, transaction.mResponse, connection);
    }
    if (!handled && mAccess.mDenied != 0) {
        SendError(connection, transaction, mAccess.mDenied, transaction.mResponse.GetFirstTag() == kModeClose);
        return;
    }
    cZKString allow;
    if (!handled && MethodNotTaken(transaction, allow)) {
        // Answered at once; the request was read whole, so the connection goes on.
        transaction.mResponse.mHeaders.SetString(cAssetKey::FromText("Allow"), allow);
        SendError(connection, transaction, 405, headers.WantsClose());
        return;
    }
    if (!handled) {
        ZKLogPeer(6, kLogNETW, "cVQHttpd::OnPacket( 404 ) %s", LoggedTarget(transaction.mRequest.mUrl).c_str());
        transaction.mResponse.SetStatusCode(404);
        WriteErrorResponse(&transaction);
        mNetMan->SendResponse(connection, transaction.mResponseBody, &transaction.mResponse);
    }
}

bool cVQHttpd::SendAnswer(cIZKConnection* connection, cHttpTransaction& transaction, bool keepBody) {
    // What the request wrote is committed before its answer leaves. When that failed (a full
    // disk), an answer that says it went well was made from rows that are gone: it fails instead.
    // A change whose own write failed (its route answered "Failed", or success) says the same:
    // the streamer learns it was not stored, not that it was refused.
    const int32 status = transaction.mResponse.GetStatusCode();
    cZKWriteScope* writes = cZKWriteScope::Innermost();
    const bool committed = writes != nullptr ? writes->Committed() : ZKRunBeforeSend();
    const int32 method = transaction.mRequest.mMethod;
    const bool changes = method != cZKHttpRequest::kMethodGet && method != cZKHttpRequest::kMethodHead;
    const bool writeFailed = changes && writes != nullptr && writes->WriteFailed();
    if (status >= 200 && status < 300 && (!committed || writeFailed)) {
        ZKLog(4, kLogNETW, "cVQHttpd: the changes behind the answer to %s were not stored; answered 503",
              LoggedTarget(transaction.mRequest.mUrl).c_str());
        transaction.mResponse.SetStatusCode(503);
        if (!keepBody) {
            transaction.mResponse.SetContentType(kVQContentJson);
            transaction.mResponseBody = ZKWeb::kNotStoredAnswer;
        }
    }
    AddLoginChallenge(transaction.mResponse);
    return mNetMan->SendResponse(connection, transaction.mResponseBody, &transaction.mResponse);
}

bool cVQHttpd::SendError(cIZKConnection* connection, cHttpTransaction& transaction, int32 status, bool close) {
    const cErrorText* text = &kErrorTexts[2];
    for (const cErrorText& t : kErrorTexts)
        if (t.mStatus == status) text = &t;
    transaction.mResponse.SetStatusCode(status);
    transaction.mResponse.SetContentType(kVQContentHtml);
    transaction.mResponse.SetFirstTag(close ? kModeClose : kModeKeepOpen);
    AddLoginChallenge(transaction.mResponse);
    transaction.mResponseBody.Clear();
    ZKNet::WriteErrorPage(transaction.mRequest, transaction.mResponseBody, text->mTitle, text->mMessage);
    return mNetMan.Get() != nullptr &&
           mNetMan->SendResponse(connection, transaction.mResponseBody, &transaction.mResponse);
}

int32 cVQHttpd::ChooseWebSocketProtocol(cZKHttpRequest& request, cZKHttpResponse& response, cZKLogin* login,
                                         cIVQWebSocketD* sockets) {
    cIConfig& headers = request.Headers();
    login->mProtocols.clear();
    if (HasHeader(headers, KeyWsProtocol())) {
        // Browsers separate the names with ", ": commas count as separators as well.
        const cZKString& offered = headers.GetString(KeyWsProtocol());
        std::string name;
        for (size_t i = 0; i <= offered.Length(); ++i) {
            const char c = i < offered.Length() ? offered.GetString()[i] : ' ';
            if (c == ' ' || c == '\t' || c == ',') {
                if (!name.empty()) login->mProtocols.push_back(cZKString(name.c_str(), name.size()));
                name.clear();
            } else {
                name.push_back(c);
            }
        }
    }
    const char* ip = login->mpConnection.Get() != nullptr ? login->mpConnection->GetRemoteHost()->GetIP().GetString() : "";
    if (login->mProtocols.empty()) {
        // No protocol: no broadcasts, but its messages reach the feeds, which drive plugins.
        if (mAccess.mAdmin) return 0;
        ZKLogPeer(4, kLogNETW, "cVQHttpd: websocket upgrade from %s without a protocol and without login refused", ip);
        return 401;
    }
    cZKString chosen;
    if (sockets != nullptr) {
        sockets->ForEachProtocol([login, &chosen](const cZKString& candidate) {
            for (const cZKString& wanted : login->mProtocols) {
                if (wanted == candidate) {
                    chosen = candidate;
                    return true;
                }
            }
            return false;
        });
    }
    // A browser closes a socket whose answered protocol it did not ask for.
    if (chosen.Length() == 0) {
        ZKLogPeer(4, kLogNETW, "cVQHttpd: websocket upgrade from %s offers no protocol served here", ip);
        return 400;
    }
    if (!mAccess.mAdmin) {
        // Overlays in a streaming program carry the per-install key instead of the admin login.
        const cZKString overlay(kOverlayProtocol);
        const cAssetKey keyName = cAssetKey::FromText("key");
        const cZKString expected = Setting("overlayKey");
        bool offersOverlay = false;
        for (const cZKString& wanted : login->mProtocols) offersOverlay = offersOverlay || wanted == overlay;
        bool served = false;
        sockets->ForEachProtocol([&](const cZKString& candidate) { return served = candidate == overlay; });
        const bool keyOk = offersOverlay && served && expected.Length() > 0 && request.mQuery.GetSint8(keyName) != nullptr &&
                           SameSecret(std::string(request.mQuery.GetString(keyName).GetString(),
                                                  request.mQuery.GetString(keyName).Length()),
                                      expected);
        if (!keyOk) {
            ZKLogPeer(4, kLogNETW, "cVQHttpd: websocket upgrade from %s without login or overlay key refused", ip);
            return 401;
        }
        // Sends go by the offered list: cut to the overlay's so the dashboard's traffic stays away.
        chosen = overlay;
        login->mProtocols.clear();
        login->mProtocols.push_back(overlay);
        sockets->RestrictToOverlay(login->mId);
    }
    response.mHeaders.SetString(cAssetKey::FromText("Sec-Websocket-Protocol"), chosen);
    return 0;
}

bool cVQHttpd::PreProcess(cHttpTransaction* transaction, cZKLogin* login) {
    return PreProcess(transaction, cRequestHeaders(transaction->mRequest.Headers()), login);
}

bool cVQHttpd::PreProcess(cHttpTransaction* transaction, const cRequestHeaders& fields, cZKLogin* login) {
    cZKHttpRequest& request = transaction->mRequest;
    cZKHttpResponse& response = transaction->mResponse;
    cIConfig& headers = request.Headers();
    if (fields.IsUpgrade()) {
        const cZKString& upgrade = *fields.mUpgrade;
        const size_t n = upgrade.Length();
        if (n == 0 || n > 9 || strncasecmp(upgrade.GetString(), "websocket", n) != 0) {
            response.SetStatusCode(400);
            response.SetFirstTag(kModeClose);
            return true;
        }
        if (HasHeader(headers, KeyWsKey()) && HasHeader(headers, KeyWsVersion()) &&
            headers.GetString(KeyWsVersion()) == cZKString("13")) {
            tAutoRefCount<cIVQWebSocketD> sockets = ZKServiceRef<cIVQWebSocketD>(kSID_WebSocketServer);
            const int32 refused = ChooseWebSocketProtocol(request, response, login, sockets.Get());
            if (refused != 0) {
                response.SetStatusCode(refused);
                response.SetFirstTag(kModeClose);
                return true;
            }
            cZKString accept;
            ZKNet::MakeWebSocketAccept(accept, headers.GetString(KeyWsKey()));
            response.mHeaders.SetString(cAssetKey::FromText("Upgrade"), cZKString("websocket"));
            response.mHeaders.SetString(cAssetKey::FromText("Connection"), cZKString("Upgrade"));
            response.mHeaders.SetString(cAssetKey::FromText("Sec-Websocket-Accept"), accept);
            if (login->mpConnection.Get() != nullptr) login->mpConnection->SetNextProtocol(kWebSocketProtocol);
            if (mEventHandler.Get() != nullptr) {
                tAutoRefCount<cZKEvent_OnLogin> posted(new ZK_NEW(kMemEvents, "cZKEvent_OnLogin") cZKEvent_OnLogin());
                if (posted.Get() != nullptr) {
                    posted->mLogin = login;
                    mEventHandler->PostEvent(posted.Get());
                }
            }
            response.SetFirstTag(kModeWebSocket);
            response.SetStatusCode(101);
        } else {
            response.SetStatusCode(400);
        }
        return true;
    }
    response.SetFirstTag(fields.WantsClose() ? kModeClose : kModeKeepOpen);
    if (request.mMethod == cZKHttpRequest::kMethodPost && request.mContentType == kFormUrlEncoded) {
        Json::Value object(Json::objectValue);
        FormToJson(request.mBody, object);
        request.mRawBody = request.mBody;
        request.mBody.AssignJson(object);
    }
    return false;
}

void cVQHttpd::FormToJson(const cZKString& body, Json::Value& out) {
    if (!out.isObject()) out = Json::Value(Json::objectValue);
    const std::string text(body.GetString() != nullptr ? body.GetString() : "", body.Length());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t eq = pair.find('=');
        cZKString key(pair.c_str(), eq == std::string::npos ? pair.size() : eq);
        key.Trim(' ');
        key = key.UrlDecode();
        if (key.Length() > 0) {
            cZKString value;
            if (eq != std::string::npos) {
                value = cZKString(pair.c_str() + eq + 1, pair.size() - eq - 1);
                value.Trim(' ');
            }
            out[std::string(key.GetString(), key.Length())] = std::string(value.GetString(), value.Length());
        }
        if (end >= text.size()) break;
        start = end + 1;
    }
}

bool cVQHttpd::ProcessTransaction(cHttpTransaction* transaction) {
    const cZKString key = RouteKey(transaction->mRequest.mUrl);
    if (key.Length() == 0) return false;
    auto range = mUrlHandlers.equal_range(key);
    if (range.first == range.second) return false;
    if (!IsPublicRoute(key) && (!mAccess.mAdmin || mAccess.mCrossSite)) {
        mAccess.mDenied = mAccess.mAdmin ? 403 : 401;
        return false;
    }
    // OPTIONS is the server's to answer; HEAD must not act ("/shutdown" is a GET route): only the
    // server's own pages answer it, with their head.
    const int32 method = transaction->mRequest.mMethod;
    if (method == cZKHttpRequest::kMethodOptions) return false;
    const bool head = method == cZKHttpRequest::kMethodHead;
    // A handler may change files or settings: what this tick looked up is looked up again.
    ++mChangeRuns;
    // A handler may add or remove routes: the walk goes over its own list.
    std::vector<tAutoRefCount<CallbackBase>> handlers;
    for (auto it = range.first; it != range.second; ++it)
        if (!head || IsOwnHandler(it->second.Get())) handlers.push_back(it->second);
    for (auto& handler : handlers) {
        // A handler's failure is the server's fault, not the client's: 500, one line (one a
        // minute for a public route, which anybody may call).
        const char* what = nullptr;
        try {
            if (handler->Invoke(static_cast<cIZKEvent*>(transaction)) != 0) return true;
            continue;
        } catch (const tZKText& text) {
            mFailure.assign(text.c_str(), text.size());
        } catch (const std::exception& e) {
            mFailure = e.what();
        } catch (...) {
            mFailure = "an unknown exception";
        }
        what = mFailure.c_str();
        uint64 leftOut = 0;
        if (!IsPublicRoute(key)) {
            ZKLog(3, kLogNETW, "cVQHttpd: a handler of %s failed: %s", key.GetString(), what);
        } else if (RouteLogDue(key, leftOut)) {
            ZKLog(3, kLogNETW, "cVQHttpd: a handler of %s failed: %s (%llu more not logged)", key.GetString(), what,
                  static_cast<unsigned long long>(leftOut));
        }
        transaction->mResponse.mHeaders.Clear();
        transaction->SetContent(8, cZKString("500 - Internal Server Error"));
        transaction->mResponse.SetStatusCode(500);
        return true;
    }
    return false;
}


// =============================================================================================
// Static files

std::vector<std::string> cVQHttpd::WebFolders() const {
    std::vector<std::string> folders;
    cZKString local = mConfig.Get() != nullptr ? const_cast<cIConfig*>(mConfig.Get())->GetString(KeyHtdocs())
                                               : Setting("HTTPLocal");
    if (local.Length() > 0) folders.emplace_back(local.GetString(), local.Length());
    const cZKString docs = Setting("HTTPDocs");
    if (docs.Length() > 0 && !(docs == local)) folders.emplace_back(docs.GetString(), docs.Length());
    return folders;
}

cVQHttpd::cStaticRoots::~cStaticRoots() { CloseFolders(); }

void cVQHttpd::cStaticRoots::CloseFolders() {
    for (int handle : mFolderHandles)
        if (handle >= 0) close(handle);
    mFolderHandles.clear();
}

const cVQHttpd::cStaticRoots& cVQHttpd::StaticRoots() {
    if (CheckedInThisTick(mRoots.mCheckedTick, mRoots.mCheckedRuns)) return mRoots;
    MarkChecked(mRoots.mCheckedTick, mRoots.mCheckedRuns);
    // What the folders and the never-served paths come from; the process's working folder and
    // symbolic links along the way are looked at again once a second.
    std::vector<std::string> folders = WebFolders();
    // The media folder answers "/media/..." before the web folders when it lies elsewhere than
    // below the first of them; it goes last so that the first web folder keeps index 0.
    const cZKString media = mConfig.Get() != nullptr ? const_cast<cIConfig*>(mConfig.Get())->GetString(KeyMediaPath())
                                                     : cZKString();
    const std::string mediaFolder(media.GetString() != nullptr ? media.GetString() : "", media.Length());
    const bool ownMedia = !mediaFolder.empty() &&
                          (folders.empty() || RealPath(mediaFolder) != RealPath(folders[0] + ZKPath::kMediaWebPath));
    if (ownMedia) folders.push_back(mediaFolder);
    std::string key;
    for (const std::string& f : folders) key.append(f).append(1, '\n');
    for (const char* name : {"AppCWD", "DBFilePath", "AppInstanceId"}) {
        const cZKString value = Setting(name);
        key.append(1, '\0').append(value.GetString() != nullptr ? value.GetString() : "", value.Length());
    }
    const int64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
    if (key == mRoots.mKey && mRoots.mResolvedAtMs >= 0 && now - mRoots.mResolvedAtMs < 1000) return mRoots;
    mRoots.mKey = key;
    mRoots.mResolvedAtMs = now;
    mFileCache.clear();
    mFileCacheBytes = 0;
    mRoots.mFolders = folders;
    mRoots.mMediaRoot = ownMedia ? static_cast<int>(folders.size()) - 1 : -1;
    // Relative never-served entries name the program's working folder (AppCWD, else the process's).
    cZKString cwdText = Setting("AppCWD");
    if (cwdText.Length() == 0) ZKPath::GetWorkingDir(cwdText);
    const std::string cwd = RealPath(cwdText.GetString() != nullptr ? cwdText.GetString() : ".");
    mRoots.mProtected.clear();
    for (const std::string& entry : cZKAssetManager::DefaultSkipSet()) {
        std::string full = entry;
        if (full.compare(0, 2, "./") == 0) full = cwd + full.substr(1);
        const std::string resolved = RealPath(full);
        mRoots.mProtected.push_back(resolved.empty() ? full : resolved);
    }
    mRoots.CloseFolders();
    mRoots.mBases.clear();
    mRoots.mHoldsProtected.clear();
    for (const std::string& f : folders) {
        const std::string base = RealPath(f);
        bool holds = false;
        for (const std::string& entry : mRoots.mProtected) holds = holds || IsUnder(entry, base) || IsUnder(base, entry);
        mRoots.mBases.push_back(base);
        mRoots.mHoldsProtected.push_back(holds);
        mRoots.mFolderHandles.push_back(base.empty() ? -1 : open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return mRoots;
}

// The asset manager's rule: the certificate and log folders and the database are never served.
bool cVQHttpd::IsProtectedFile(const cStaticRoots& roots, const std::string& real) const {
    for (const std::string& entry : roots.mProtected)
        if (IsUnder(real, entry)) return true;
    return false;
}

namespace {

// The type the file's extension names (0 for none), as the network manager's file answers do.
uint32 ContentTypeOf(const std::string& file) {
    const size_t dot = file.rfind('.');
    const size_t slash = file.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
    return ZKNet::GetContentTypeForExtension(cZKString(file.c_str() + dot + 1));
}

// The file below the folder in one step: the kernel refuses any resolution (a "..", a symbolic
// link) that would leave the folder. -1 with errno set when it did not open.
int OpenBeneath(int folder, const char* relative) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, relative, &how, sizeof how));
}

}  // namespace

bool cVQHttpd::StaticPath(const cZKString& url, std::string& p) {
    p.assign(url.GetString() != nullptr ? url.GetString() : "", url.Length());
    if (p.empty() || p[0] != '/') return false;
    if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return false;
    for (size_t start = 1; start <= p.size();) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (p.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    if (p.back() == '/') p += "index.html";
    return true;
}

bool cVQHttpd::AddressPath(const cZKString& address, const cZKString& page, std::string& path) {
    auto text = [](const cZKString& s) { return std::string(s.GetString() != nullptr ? s.GetString() : "", s.Length()); };
    ZKWeb::cWebAddress base, shown;
    if (!ZKWeb::ResolveAddress(text(page), nullptr, base) || !ZKWeb::ResolveAddress(text(address), &base, shown))
        return false;
    if (shown.mScheme != "http" && shown.mScheme != "https") return false;
    if (shown.mHost != base.mHost && !ZKWeb::IsLoopbackHost(shown.mHost)) return false;
    return StaticPath(ZKNet::RequestTargetPath(cZKString(shown.mPath.data(), shown.mPath.size())), path);
}

const cVQHttpd::cCachedFile* cVQHttpd::CachedFile(const std::string& path) {
    // First: resolving the folders again empties the cache.
    const cStaticRoots& roots = StaticRoots();
    auto it = mFileCache.find(path);
    if (it == mFileCache.end()) return nullptr;
    cCachedFile& f = it->second;
    if (CheckedInThisTick(f.mCheckedTick, f.mCheckedRuns)) return &f;
    struct stat st;
    // Still the very file read then (whatever the path now passes through): the same bytes.
    if (!roots.mFolderHandles.empty() && roots.mFolderHandles[0] >= 0 &&
        fstatat(roots.mFolderHandles[0], path.c_str() + 1, &st, 0) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64>(st.st_dev) == f.mDevice && static_cast<uint64>(st.st_ino) == f.mInode &&
        static_cast<uint64>(st.st_size) == f.mSize &&
        static_cast<int64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == f.mModified &&
        static_cast<int64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec == f.mChanged) {
        MarkChecked(f.mCheckedTick, f.mCheckedRuns);
        return &f;
    }
    mFileCacheBytes -= f.mBytes.Length();
    mFileCache.erase(it);
    return nullptr;
}

void cVQHttpd::CacheFile(const std::string& path, const struct stat& st, const std::string& real, const std::string& bytes) {
    if (bytes.size() > kCachedFileMax) return;
    if (mFileCacheBytes + bytes.size() > kFileCacheMax) {
        mFileCache.clear();
        mFileCacheBytes = 0;
    }
    cCachedFile& f = mFileCache[path];
    mFileCacheBytes -= f.mBytes.Length();
    f.mDevice = static_cast<uint64>(st.st_dev);
    f.mInode = static_cast<uint64>(st.st_ino);
    f.mSize = static_cast<uint64>(st.st_size);
    f.mModified = static_cast<int64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.mChanged = static_cast<int64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    f.mReal = real;
    f.mBytes = cZKString(bytes.data(), bytes.size());
    f.mContentType = ContentTypeOf(real);
    // Just read through the descriptor `st` describes: as current as a check.
    MarkChecked(f.mCheckedTick, f.mCheckedRuns);
    mFileCacheBytes += f.mBytes.Length();
}

int cVQHttpd::OpenStaticFile(const cZKString& path, std::string& real, uint64& size, struct stat& st, bool& cacheable) {
    cacheable = false;
    std::string p;
    if (!StaticPath(path, p)) return -1;
    const cStaticRoots& roots = StaticRoots();
    // A media path looks in the media folder first; the web folders follow (their own files
    // under "/media/" stay served), the media folder is never asked for anything else.
    const std::string mediaPrefix = std::string(ZKPath::kMediaWebPath) + "/";
    const bool mediaPath = roots.mMediaRoot >= 0 && p.compare(0, mediaPrefix.size(), mediaPrefix) == 0;
    std::vector<size_t> order;
    if (mediaPath) order.push_back(static_cast<size_t>(roots.mMediaRoot));
    for (size_t i = 0; i < roots.mFolders.size(); ++i)
        if (static_cast<int>(i) != roots.mMediaRoot) order.push_back(i);
    for (const size_t i : order) {
        const std::string& base = roots.mBases[i];
        if (base.empty()) continue;
        // The path below this folder, with its leading '/'.
        const std::string below = static_cast<int>(i) == roots.mMediaRoot ? p.substr(mediaPrefix.size() - 1) : p;
        if (roots.mFolderHandles[i] >= 0 && !roots.mHoldsProtected[i]) {
            // Nothing never-served can lie below this folder: staying below it is the check.
            const int fd = OpenBeneath(roots.mFolderHandles[i], below.c_str() + 1);
            if (fd >= 0) {
                if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    close(fd);
                    continue;
                }
                real = base + below;
                size = static_cast<uint64>(st.st_size);
                // The cache checks its files against the first folder; a media path may be
                // answered by another folder from one moment to the next.
                cacheable = i == 0 && !mediaPath;
                return fd;
            }
            if (errno == ENOENT || errno == ENOTDIR) continue;
            // A link out of the folder, or no such call: the resolved path decides, as below.
        }
        // Opened for its identity only (no device is opened, nothing read); the kernel names
        // the resolved path of what was opened, so the checks below are about this very file.
        const int found = open((roots.mFolders[i] + below).c_str(), O_PATH | O_CLOEXEC);
        if (found < 0) continue;
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", found);
        const ssize_t n = fstat(found, &st) == 0 && S_ISREG(st.st_mode) ? readlink(link, target, sizeof target) : -1;
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
            close(found);
            continue;
        }
        real.assign(target, static_cast<size_t>(n));
        if (real == base || !IsUnder(real, base)) {
            close(found);
            continue;
        }
        if (IsProtectedFile(roots, real)) {
            close(found);
            ZKLog(4, kLogNETW, "cVQHttpd: %s is never served", p.c_str());
            return -1;
        }
        const int fd = open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        close(found);
        if (fd < 0) return -1;
        size = static_cast<uint64>(st.st_size);
        return fd;
    }
    return -1;
}

bool cVQHttpd::ServeStaticFile(const cZKHttpRequest& request, cZKHttpResponse& response, cIZKConnection* connection) {
    // HEAD takes the same way: the response then carries the head alone.
    const bool get = request.mMethod == cZKHttpRequest::kMethodGet || request.mMethod == cZKHttpRequest::kMethodHead;
    if (!get || request.mUrl.Length() == 0 || mNetMan.Get() == nullptr) return false;
    std::string path;
    if (StaticPath(request.mUrl, path)) {
        if (const cCachedFile* cached = CachedFile(path)) {
            if (response.mContentType == 0) response.mContentType = cached->mContentType;
            response.SetStatusCode(kStatusOk);
            return mNetMan->SendResponse(connection, cached->mBytes, &response);
        }
    }
    std::string file;
    uint64 size = 0;
    struct stat st;
    bool cacheable = false;
    const int fd = OpenStaticFile(request.mUrl, file, size, st, cacheable);
    if (fd >= 0) {
        if (size > kSmallFile) {
            close(fd);
            tAutoRefCount<cZKFile> handle(new ZK_NEW(kMemMisc, "cZKFile") cZKFile(cZKString(file.c_str(), file.size())));
            if (handle.Get() == nullptr) return false;
            response.SetStatusCode(kStatusOk);
            return mNetMan->SendFileResponse(connection, handle.Get(), &response);
        }
        // A small file goes out as one answer read here: the common case of pages and overlays.
        std::string bytes(static_cast<size_t>(size), '\0');
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
        if (done != bytes.size()) {
            // A head must not promise bytes that never follow.
            ZKLog(3, kLogNETW, "cVQHttpd: reading %s failed", file.c_str());
            return false;
        }
        if (cacheable) CacheFile(path, st, file, bytes);
        if (response.mContentType == 0) response.mContentType = ContentTypeOf(file);
        response.SetStatusCode(kStatusOk);
        return mNetMan->SendResponse(connection, cZKString(bytes.data(), bytes.size()), &response);
    }
    if (request.mUrl.Length() == 1) {
        if (!mAccess.mAdmin || mAccess.mCrossSite) {
            mAccess.mDenied = mAccess.mAdmin ? 403 : 401;
            return false;
        }
        cZKString page;
        ZKNet::WriteIndexPage(request, page);
        response.SetContentType(kVQContentHtml);
        return mNetMan->SendResponse(connection, page, &response);
    }
    return false;
}

bool cVQHttpd::WriteErrorResponse(cHttpTransaction* transaction) {
    transaction->mResponse.SetContentType(kVQContentHtml);
    transaction->mResponse.SetFirstTag(kModeClose);
    ZKNet::Write404Page(transaction->mRequest, transaction->mResponseBody);
    return true;
}

// =============================================================================================
// Built-in routes

uint32 cVQHttpd::OnUrlmemory(cHttpTransaction* transaction) {
    transaction->mResponse.SetContentType(kVQContentHtml);
    transaction->mResponse.SetFirstTag(kModeClose);
    ZKNet::WriteMemoryPage(transaction->mRequest, transaction->mResponseBody);
    return 1;
}

uint32 cVQHttpd::OnUrlconfig(cHttpTransaction* transaction) {
    transaction->mResponse.SetContentType(kVQContentHtml);
    transaction->mResponse.SetFirstTag(kModeClose);
    ZKNet::WriteConfigPage(transaction->mRequest, transaction->mResponseBody);
    return 1;
}

uint32 cVQHttpd::OnUrlroutes(cHttpTransaction* transaction) {
    Json::Value routes(Json::arrayValue);
    cHttpTransaction probe(*transaction);
    for (auto it = mUrlHandlers.begin(); it != mUrlHandlers.end();) {
        const cZKString path = it->first;
        probe.mRequest.mUrl = path;
        uint32 taken = 0;
        for (; it != mUrlHandlers.end() && it->first == path; ++it) taken |= MethodsTaken(it->second.Get(), probe);
        Json::Value route(Json::objectValue);
        route["path"] = path.GetString();
        Json::Value& methods = route["methods"] = Json::Value(Json::arrayValue);
        for (size_t i = 0; i < std::size(kMethodProbes); ++i)
            if ((taken & (1u << i)) != 0) methods.append(kMethodProbes[i].mText);
        routes.append(route);
    }
    Json::Value answer(Json::objectValue);
    answer["routes"] = routes;
    transaction->SetJson(answer);
    return 1;
}

uint32 cVQHttpd::OnUrlbasic_auth(cHttpTransaction* transaction) {
    cIConfig& headers = transaction->mRequest.Headers();
    cZKString credentials;
    if (HasHeader(headers, KeyAuthorization())) {
        cZKString value = headers.GetString(KeyAuthorization());
        value.Trim(' ');
        const int64 space = value.Find(' ');
        credentials = space >= 0 ? value.Mid(static_cast<size_t>(space) + 1) : value;
    }
    const cZKString siteName =
        mConfig.Get() != nullptr ? mConfig->GetString(KeySiteName()) : Setting("AppName");
    cZKString& page = transaction->mResponseBody;
    transaction->mResponse.SetContentType(kVQContentHtml);
    page.Append("<html>");
    page.Append("<head><title>");
    page += siteName;
    page.Append(" - auth</title></head>");
    if (credentials.Length() > 0) {
        transaction->mResponse.SetStatusCode(200);
        transaction->mResponse.SetFirstTag(kModeClose);
        page.Append(
            "<body><h1>you authenticated!</h1><p>add decode_base64. and a passwd file. and .htaccess support. and "
            "dont use this, use cookies and sessions instead.</body>");
    } else {
        transaction->mResponse.mHeaders.SetString(cAssetKey::FromText("WWW-Authenticate"),
                                                  cZKString("basic realm=\"Lumbrel\""));
        transaction->mResponse.SetStatusCode(401);
        transaction->mResponse.SetFirstTag(kModeKeepOpen);
        page.Append("<body><h1>401 - authentication required</h1></body>");
    }
    page.Append("</html>");
    return 1;
}

uint32 cVQHttpd::OnHttp(cHttpTransaction*) { return 0; }
