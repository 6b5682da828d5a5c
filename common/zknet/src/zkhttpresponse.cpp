#include "zkhttpresponse.h"

#include <charconv>
#include <cstring>
#include <string>

#include "zkassert.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkiconfig.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkprocess.h"

namespace {

cZKString BuildServerLine() {
    cZKString appName;
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* framework = com ? com->Framework() : nullptr;
    cIConfig* config = framework ? framework->GetConfig() : nullptr;
    if (config) appName = config->GetString(kKey_AppName);
    // The name goes into a header line: drop anything that would break it.
    cZKString clean;
    for (size_t i = 0; i < appName.Length(); ++i) {
        const char c = appName.At(i);
        if (c != '\r' && c != '\n' && c != '\0') clean.AppendChar(c);
    }
    cZKString line;
    line.Format("Server: %s-HTTP/1.0\r\n", clean.GetString());
    return line;
}

}  // namespace

bool cZKNetResponse::QueryInterface(uint32 iid, void** out) {
    if (iid == kIID_cIObject || iid == kIID_cZKHttpResponse) return ZKAnswer(this, this, out);
    *out = nullptr;
    return false;
}

bool cZKNetResponse::Read(cIZKIStream&) { return false; }

bool cZKNetResponse::Write(cIZKOStream&) { return false; }

const cZKString& cZKHttpResponse::ServerLine() {
    // Made once (thread-safe static initialisation) and kept for the life of the process.
    static const cZKString* sLine = new cZKString(BuildServerLine());
    return *sLine;
}

cZKHttpResponse::cZKHttpResponse()
    : mHeaderSize(0), mStatusCode(400), mFirstTag(0), mSecondTag(0), mContentType(0), mContentLength(0) {
    ServerLine();
}

bool cZKHttpResponse::QueryInterface(uint32 iid, void** out) { return cZKNetResponse::QueryInterface(iid, out); }

void cZKHttpResponse::CopyFrom(const cZKHttpResponse& other) {
    mHeaders.Merge(const_cast<cConfig&>(other.mHeaders));
    mVersion = other.mVersion;
    mHeaderSize = other.mHeaderSize;
    mStatusCode = other.mStatusCode;
    mFirstTag = other.mFirstTag;
    mSecondTag = other.mSecondTag;
    mContentType = other.mContentType;
    mContentLength = other.mContentLength;
    mHeadOnly = other.mHeadOnly;
}

cZKString cZKHttpResponse::RedirectToAdmin(const cZKString& url) {
    mHeaders.SetString(kKey_Location, url);
    mStatusCode = 303;
    return cZKString("Redirecting to admin page");
}

bool cZKHttpResponse::Read(cIZKIStream& in) {
    if (mHeaderSize > ZKNet::kMaxHttpHeadSize) {
        ZKLog(3, kLogNETW, "cZKHttpResponse::Read() response head larger than %u bytes",
              static_cast<unsigned>(ZKNet::kMaxHttpHeadSize));
        return false;
    }
    // Every field ends inside the head the framing found: a read that went past its end took
    // bytes of the body (or of the next message) for the head.
    auto withinHead = [&]() {
        if (in.Tell() <= mHeaderSize) return true;
        ZKLog(3, kLogNETW, "cZKHttpResponse::Read() malformed head - a field runs past its end");
        return false;
    };
    cZKString version;
    if (!in.ReadUntil(version, nullptr, " ") || !withinHead()) return false;
    mVersion = version;
    // Servers and proxies still answer HTTP/1.0 (with a length, or ending the body by closing);
    // KeepsConnection reads the version for what follows the answer.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        ZKDebugLog("cZKHttpResponse::Read() only HTTP/1.1 and HTTP/1.0 answers are read");
        return false;
    }
    cZKString status;
    if (!in.ReadUntil(status, nullptr, " ")) {
        ZKLog(3, kLogNETW, "cZKHttpResponse::Read() expected a space - not found");
        return false;
    }
    if (!withinHead()) return false;
    // A status code from a peer: digits only and at most three of them, else 0.
    uint64 code = 0;
    mStatusCode = ZKNet::ParseDecimal(status, 999, code) ? static_cast<int32>(code) : 0;
    cZKString reason;
    if (!in.ReadUntil(reason, nullptr, "\r\n")) {
        ZKLog(3, kLogNETW, "cZKHttpResponse::Read() expected a CRLF - not found");
        return false;
    }
    if (!withinHead()) return false;
    for (;;) {
        const uint64 at = in.Tell();
        if (at == mHeaderSize) return true;
        cZKString line;
        // A head without its line end cannot be completed; stop rather than loop on it.
        if (!in.ReadUntil(line, nullptr, "\r\n") || !withinHead()) return false;
        if (line.Length() > 0) {
            const int64 colon = line.Find(':');
            if (colon < 0) {
                ZKDebugLog("ALERT! malformed http response header field received: %s", line.GetString());
                return true;
            }
            cZKString name = line.Left(static_cast<size_t>(colon));
            name.Trim();
            name.MakeUpper();
            if (name.Length() >= cAssetKey::kNameSize) {
                ZKLog(3, kLogNETW, "cZKHttpResponse::Read() header name longer than %u bytes",
                      static_cast<unsigned>(cAssetKey::kNameSize - 1));
                return false;
            }
            cZKString value = line.From(static_cast<size_t>(colon) + 1);
            value.Trim();
            const cAssetKey key = cAssetKey::FromText(name.GetString(), static_cast<uint32>(name.Length()));
            // A repeated Connection field adds its tokens to the list: a "close" in any of them
            // counts.
            if (key.GetId() == kKey_CONNECTION.GetId() && mHeaders.GetSint8(key) != nullptr) {
                cZKString joined = mHeaders.GetString(key);
                joined += ", ";
                joined += value;
                value = joined;
            }
            mHeaders.SetString(key, value);
        }
    }
}

bool cZKHttpResponse::KeepsConnection() const {
    if (mStatusCode == 101) return false;
    const cZKString& tokens = const_cast<cConfig&>(mHeaders).GetString(kKey_CONNECTION);
    if (ZKNet::HasListToken(tokens, "close")) return false;
    // HTTP/1.x from 1.1 on keeps the connection by default; 1.0 only when asked to.
    const char* v = mVersion.GetString();
    if (mVersion.Length() == 8 && v != nullptr && std::strncmp(v, "HTTP/1.", 7) == 0 && v[7] >= '0' && v[7] <= '9')
        return v[7] != '0' || ZKNet::HasListToken(tokens, "keep-alive");
    return false;
}

namespace {

// A header text must not break the head's line structure; a NUL would cut it for many peers.
bool IsSafeHeaderText(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

void AppendText(std::string& out, const char* text) {
    if (text != nullptr) out.append(text);
}

}  // namespace

bool cZKHttpResponse::Write(cIZKOStream& out) {
    // Written straight into one buffer: this runs once per answer on the thread that answers.
    std::string text;
    text.reserve(256);
    const bool headers = mHeaders.GetCount() > 0;
    if (headers) {
        const char* refused = nullptr;
        mHeaders.ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
            if (refused) return;
            const char* name = key.GetKeyName();
            const size_t length = name != nullptr ? std::strlen(name) : 0;
            const cZKString& value = data.GetText();
            if (length == 0 || !IsSafeHeaderText(name, length) || std::memchr(name, ':', length) != nullptr ||
                !IsSafeHeaderText(value.GetString(), value.Length()))
                refused = name;
        }));
        if (refused) {
            ZKLog(3, kLogNETW, "cZKHttpResponse::Write() refused: a line break or NUL in a header field");
            return false;
        }
    }
    char number[24];
    text.append("HTTP/1.1 ");
    text.append(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, mStatusCode).ptr - number));
    text.push_back(' ');
    text.append(ZKNet::HttpStatusText(static_cast<uint32>(mStatusCode)));
    text.append("\r\n");
    text.append(ServerLine().GetString(), ServerLine().Length());
    text.append("Content-Length: ");
    text.append(number, static_cast<size_t>(std::to_chars(number, number + sizeof number, mContentLength).ptr - number));
    text.append("\r\nContent-Type: ");
    AppendText(text, ZKNet::GetMimeType(mContentType));
    text.append("\r\nX-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n");
    if (mFirstTag & 1) text.append("Connection: close\r\n");
    if (headers) {
        mHeaders.ForEach(cIConfig::tConstVisitor([&](const cIAssetKey& key, const cConfigData& data) {
            AppendText(text, key.GetKeyName());
            text.append(": ");
            text.append(data.GetText().GetString() != nullptr ? data.GetText().GetString() : "", data.GetText().Length());
            text.append("\r\n");
        }));
    }
    text.append("\r\n");
    return out.Write(text.data(), text.size());
}
