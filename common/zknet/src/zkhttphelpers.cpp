/*
 * Provides the text side of HTTP: splitting URLs into scheme, host and path, scanning
 * comma-separated header values, translating between content type codes, MIME names, extensions
 * and status texts, and computing the WebSocket accept value. The translations are linear searches
 * or index lookups in constant tables, and the functions keep no state between calls. The tables
 * depend on each other, because the codes in the MIME and extension tables are row positions in
 * the type table. URL parsing hands its result to a cZKHostDef without resolving the name.
 */
#include "zkhttphelpers.h"

#include <cctype>
#include <cstring>

#include "sha1.h"
#include "zkassert.h"
#include "zklog.h"
#include "zksysutils.h"

namespace ZKNet {

namespace {

struct cTypeRow {
    const char* mMime;
    const char* mExtension;
};

// The row position is the content type code: image/png stands at index 6, and both code tables map
// png to 6. Add new rows at the end, since an insertion would shift every later code.
const cTypeRow kTypes[] = {
    {"text/plain", "tmp"},
    {"text/xml", "xml"},
    {"application/wex", "wex"},
    {"text/html", "html"},
    {"text/css", "tmp"},
    {"application/geo", "geo"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"text/plain", "txt"},
    {"application/octet-stream", "exe"},
    {"application/x-apple-diskimage", "dmg"},
    {"application/x-www-form-urlencoded;charset=UTF-8", "tmp"},
    {"application/x-www-form-urlencoded;charset=UTF-8", "tmp"},
    {"application/x-bittorrent", "tmp"},
    {"application/json", "tmp"},
    {"application/ecmascript", "tmp"},
    {"application/javascript", "tmp"},
    {"image/gif", "gif"},
    {"audio/wav", "wav"},
    {"audio/mpeg", "mp3"},
};

struct cMimeCode {
    const char* mMime;
    uint32 mCode;
};

// Several names may share a code, as application/xml and text/xml do; the way back through
// GetMimeType then gives the one name in kTypes.
const cMimeCode kMimeCodes[] = {
    {"text/html", 3},
    {"text/css", 4},
    {"multipart/form-data", 11},
    {"application/x-www-form-urlencoded", 12},
    {"application/xml", 1},
    {"text/xml", 1},
    {"application/json", 14},
    {"application/ecmascript", 15},
    {"application/javascript", 16},
    {"text/plain", 8},
    {"application/wex", 2},
    {"application/geo", 5},
    {"image/png", 6},
    {"image/x-png", 6},
    {"image/jpeg", 7},
    {"application/octet-stream", 9},
    {"application/x-apple-diskimage", 10},
    {"application/x-bittorrent", 13},
};

// First match wins; "txt" (and the empty extension) is tested before these.
const cMimeCode kExtensionCodes[] = {
    {"htm", 3},  {"css", 4},  {"xml", 1}, {"json", 14}, {"js", 16}, {"png", 6}, {"jpg", 7},      {"gif", 17},
    {"wav", 18}, {"mp3", 19}, {"exe", 9}, {"dmg", 10},  {"wex", 2}, {"geo", 5}, {"torrent", 13},
};

struct cStatusRow {
    uint32 mCode;
    const char* mText;
};

const cStatusRow kStatus[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

// The port text: digits only and at most 65535, else 0 (a port never wraps into another one).
uint16 ParsePort(const cZKString& text) {
    // Five digits at most keep v at or below 99999, so the sum cannot overflow and the range test
    // below sees the true number: "65536" gives 0, "0080" gives 80.
    if (text.Length() == 0 || text.Length() > 5) return 0;
    uint32 v = 0;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint32>(c - '0');
    }
    return v > 65535 ? 0 : static_cast<uint16>(v);
}

void RefuseUrl(const cZKString& url, const char* why) {
    ZKLog(3, kLogNETW, "ZKNet::ParseUrl() refused (%s)", why);
    (void)url;  // the URL may carry credentials; it is not logged
}

}  // namespace

bool HasLineBreak(const cZKString& text) {
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        if (c == '\r' || c == '\n') return true;
    }
    return false;
}

// Works backwards from the end to isolate the last list element, then compares it without regard
// to case. In "gzip, Chunked" last is 13 and first ends at 6, leaving the seven letters of
// "Chunked", so the result is true. "chunked, gzip" is false, and so are an empty text and one
// that ends in a comma.
bool IsChunkedFinal(const cZKString& codings) {
    size_t last = codings.Length();
    while (last > 0 && (codings.At(last - 1) == ' ' || codings.At(last - 1) == '\t')) --last;
    size_t first = last;
    while (first > 0 && codings.At(first - 1) != ',') --first;
    while (first < last && (codings.At(first) == ' ' || codings.At(first) == '\t')) ++first;
    // Has to stay lower case, because only the header text is folded before the comparison.
    static const char kChunked[] = "chunked";
    if (last - first != sizeof kChunked - 1) return false;
    for (size_t i = 0; i < last - first; ++i)
        if (std::tolower(static_cast<unsigned char>(codings.At(first + i))) != kChunked[i]) return false;
    return true;
}

// Compares whole elements, ignoring case and surrounding blanks: "upgrade" is found in
// "keep-alive, Upgrade" but not in "upgrades". A null or empty token is never found, even if the
// list has empty elements.
bool HasListToken(const cZKString& list, const char* token) {
    const size_t want = token != nullptr ? std::strlen(token) : 0;
    if (want == 0) return false;
    const size_t n = list.Length();
    size_t at = 0;
    while (at < n) {
        size_t end = at;
        while (end < n && list.At(end) != ',') ++end;
        size_t first = at, last = end;
        while (first < last && (list.At(first) == ' ' || list.At(first) == '\t')) ++first;
        while (last > first && (list.At(last - 1) == ' ' || list.At(last - 1) == '\t')) --last;
        if (last - first == want) {
            size_t i = 0;
            while (i < want && std::tolower(static_cast<unsigned char>(list.At(first + i))) ==
                                   std::tolower(static_cast<unsigned char>(token[i])))
                ++i;
            if (i == want) return true;
        }
        // Steps over the comma; after the last element this is n + 1, which ends the loop.
        at = end + 1;
    }
    return false;
}

bool ParseUrl(cZKString url, cZKString* scheme, cZKHostDef* host, cZKString* path) {
    if (url.Length() == 0) return false;
    const int64 colon = url.Find(':');
    if (colon < 0) return false;
    // Covers the whole text up front, so neither the host nor the path handed out can contain a
    // line break that would split a header line.
    if (HasLineBreak(url)) {
        RefuseUrl(url, "line break");
        return false;
    }
    cZKString formed = url.Left(static_cast<size_t>(colon)).ToLower();
    if (formed == "ws")
        formed = "http";
    else if (formed == "wss")
        formed = "https";
    if (formed == "http" || formed == "https") {
        // Nothing is read past the end: "http:" and "http:/x" are not URLs with an authority.
        const size_t c = static_cast<size_t>(colon);
        if (url.Length() < c + 3 || url.At(c + 1) != '/' || url.At(c + 2) != '/') {
            RefuseUrl(url, "no authority");
            return false;
        }
        const cZKString rest = url.From(c + 3);
        // The authority ends at the first '/', '?' or '#'; a ':' after it belongs to the path.
        size_t authorityEnd = rest.Length();
        for (size_t i = 0; i < rest.Length(); ++i) {
            const char ch = rest.At(i);
            if (ch == '/' || ch == '?' || ch == '#') {
                authorityEnd = i;
                break;
            }
        }
        const cZKString authority = rest.Left(authorityEnd);
        // User information and IPv6 literals are not understood and would name the wrong host.
        if (authority.Find('@') >= 0) {
            RefuseUrl(url, "user information");
            return false;
        }
        if (authority.Length() > 0 && authority.At(0) == '[') {
            RefuseUrl(url, "IPv6 literal");
            return false;
        }
        const int64 portColon = authority.Find(':');
        const cZKString hostName = portColon >= 0 ? authority.Left(static_cast<size_t>(portColon)) : authority;
        if (hostName.Length() == 0) {
            RefuseUrl(url, "no host");
            return false;
        }
        if (scheme) *scheme = formed;
        if (host) {
            uint16 port = formed == "https" ? 443 : 80;
            // A port that is present but empty or malformed becomes 0 instead of the default, and
            // the URL is still accepted; callers that need a usable port have to check for 0.
            if (portColon >= 0) port = ParsePort(authority.From(static_cast<size_t>(portColon) + 1));
            // cZKHostDef stores the port in network order, hence the swap: 443 is 0x01BB and goes
            // in as 0xBB01.
            host->Set(hostName, __builtin_bswap16(port));
        }
        if (path) {
            // The fragment stays with the client; a query right after the authority keeps its
            // '/' in front.
            cZKString target = rest.From(authorityEnd);
            // The fragment has to go before the empty test, so that a target of only "#top" ends
            // up as "/". A target of "?q=1" becomes "/?q=1".
            const int64 hash = target.Find('#');
            if (hash >= 0) target = target.Left(static_cast<size_t>(hash));
            if (target.Length() == 0)
                *path = "/";
            else if (target.At(0) == '/')
                *path = target;
            else
                *path = cZKString("/") + target;
        }
        return true;
    }
    // Only the scheme is reported for irc; host and path keep whatever the caller had in them.
    if (formed == "irc") {
        if (scheme) *scheme = formed;
        return true;
    }
    ZKLog(3, kLogNETW, "ZKNet::ParseUrl() failed.  UNKNOWN protocol\n[%s]", url.GetString());
    ZK_ASSERT_FAIL("false");
    return false;
}

// A code without a row gets the same text as 501. The result points to a constant string and must
// not be freed.
const char* HttpStatusText(uint32 code) {
    for (const cStatusRow& r : kStatus)
        if (r.mCode == code) return r.mText;
    return "Not Implemented";
}

cZKString GetHttpStatusText(uint32 code) { return cZKString(HttpStatusText(code)); }

// A code past the last row falls back to plain text, so any number is acceptable here.
const char* GetMimeType(uint32 code) {
    return code < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[code].mMime : "text/plain";
}

const char* GetExtensionForContentType(uint32 code) {
    return code < sizeof(kTypes) / sizeof(kTypes[0]) ? kTypes[code].mExtension : "tmp";
}

// The full text is compared, so a value with parameters, such as "text/html; charset=utf-8", finds
// no row. The 0 returned then is also the index of the first text/plain row in kTypes, so an
// unknown type reads back as plain text.
uint32 GetContentTypeCode(const cZKString& mimeText) {
    for (const cMimeCode& r : kMimeCodes)
        if (mimeText == r.mMime) return r.mCode;
    return 0;
}

// Searches for the known name anywhere in the extension, so "html" matches "htm" and ".jpg"
// matches "jpg", but "JPG" gives 0 because case counts. This is why "json" must stand before "js"
// in the table: the shorter name is contained in the longer one.
uint32 GetContentTypeForExtension(const cZKString& extension) {
    const char* text = extension.GetString();
    if (extension.Length() == 0 || std::strstr(text, "txt")) return 8;
    for (const cMimeCode& r : kExtensionCodes)
        if (std::strstr(text, r.mMime)) return r.mCode;
    return 0;
}

// Follows the WebSocket handshake of RFC 6455: SHA-1 over the client's key followed by the fixed
// GUID, then Base64. The key is hashed as received, without decoding it. The 20 digest bytes
// become 28 characters, and out is left alone when hashing fails.
bool MakeWebSocketAccept(cZKString& out, const cZKString& key) {
    class SHA1 sha;  // "class": OpenSSL declares a function of the same name
    sha.Reset();
    static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    if (key.Length() > 0) sha.Input(key.GetString(), key.Length());
    // The terminating zero is excluded; hashing it would give a value the peer does not accept.
    sha.Input(kGuid, sizeof(kGuid) - 1);
    cZKString digest;
    if (!sha.ResultBytes(digest) || digest.Length() != 20) return false;
    char encoded[64] = {};
    const size_t n = Base64Encode(reinterpret_cast<const uint8*>(digest.GetString()), 20, encoded, 1000);
    out.Assign(encoded, n);
    return true;
}

// Role 0 is the side that sends requests; any other value counts as the responding side.
int32 GetPacketDirection(int32 role) { return role == 0 ? kDirectionRequest : kDirectionResponse; }

}  // namespace ZKNet
