// Multipart uploads into the media library: the per-connection parser, the temporary file fed
// through the asset manager's asynchronous writes, the move under mediaPath and the answers.
#include <fcntl.h>
#include <json/json.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "assetkey.h"
#include "vqhttpd.h"
#include "vqmultipart.h"
#include "vqwebsettings.h"
#include "zkassert.h"
#include "zkassetmanager.h"
#include "zkfile.h"
#include "zkrecord.h"
#include "zkpacketheader.h"
#include "zkpathutils.h"
#include "zkplatform_fs.h"
#include "zkutf8.h"

using ZKWeb::IsUnder;
using ZKWeb::RealPath;
using ZKWeb::Setting;

namespace {

// The response tag that ends the connection after the answer.
constexpr uint32 kUploadModeClose = 1;
constexpr uint64 kDefaultUploadMaxMB = 512;
constexpr size_t kMaxUploadName = 200;
constexpr uint32 kMaxNameTries = 1000;
// Plain form fields are small; a bigger one is a malformed form.
constexpr size_t kMaxFieldSize = 65536;

}  // namespace

uint64 cVQHttpd::UploadCap() {
    const cZKString text = Setting("uploadMaxMB");
    uint64 mb = kDefaultUploadMaxMB;
    if (text.Length() > 0) {
        char* end = nullptr;
        const unsigned long long v = strtoull(text.GetString(), &end, 10);
        if (end != text.GetString() && v > 0) mb = v;
    }
    return mb * 1024ull * 1024ull;
}

namespace {

std::string UploadLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The byte length of the well-formed UTF-8 character at `at`, or 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t at) {
    return ZKUtf8::CharLength(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

uint32_t DecodeUtf8(const std::string& text, size_t at, size_t length) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    uint32_t value = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// Controls, format characters (bidi marks and overrides, zero widths, soft hyphen, tags), line
// and paragraph separators and noncharacters: none of them may shape how a name reads.
bool IsHiddenCharacter(uint32_t c) {
    struct cRange {
        uint32_t mFirst, mLast;
    };
    static const cRange kHidden[] = {
        {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const cRange& r : kHidden)
        if (c >= r.mFirst && c <= r.mLast) return true;
    return (c & 0xFFFE) == 0xFFFE;  // U+xxFFFE and U+xxFFFF are never characters
}

std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : UploadLower(name.substr(dot + 1));
}

bool MakeTree(const std::string& path, mode_t mode) {
    std::string built;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        built = path.substr(0, end);
        if (!built.empty() && mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return false;
        start = end + 1;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "name.ext" -> "name (n).ext".
std::string NumberedName(const std::string& name, uint32 n) {
    if (n == 0) return name;
    const size_t dot = name.rfind('.');
    const std::string suffix = " (" + std::to_string(n) + ")";
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Moves the temporary file to folder/name or a numbered variant of it without ever replacing
// a file: the name is taken with RENAME_NOREPLACE, or, across file systems, reserved with
// O_EXCL before the copying move lands on it. The name used comes back in `used`.
bool MoveNoReplace(const std::string& from, const std::string& folder, const std::string& name, std::string& used) {
    for (uint32 n = 0; n < kMaxNameTries; ++n) {
        const std::string candidate = NumberedName(name, n);
        const std::string target = folder + "/" + candidate;
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            used = candidate;
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) return false;
        const int fd = open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        close(fd);
        cZKFile file{cZKString(from.c_str())};
        if (!file.Rename(target.c_str())) {
            unlink(target.c_str());
            return false;
        }
        used = candidate;
        return true;
    }
    return false;
}

// The first bytes of a file (fewer when it is shorter; none when it cannot be read).
std::string FileHead(const std::string& path) {
    char buffer[16];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// A declared type without its parameters and trailing blanks, lower case.
std::string BareType(const std::string& contentType) {
    std::string type = UploadLower(contentType);
    const size_t semi = type.find(';');
    if (semi != std::string::npos) type = type.substr(0, semi);
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type;
}

// The types a browser gives the accepted extensions.
struct cExtensionType {
    const char* mExtension;
    const char* mType;
};
const cExtensionType kExtensionTypes[] = {
    {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},        {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},  {"flac", "audio/flac"},      {"m4a", "audio/mp4"},        {"aac", "audio/aac"},
    {"weba", "audio/webm"}, {"mp4", "video/mp4"},        {"m4v", "video/mp4"},        {"webm", "video/webm"},
    {"ogv", "video/ogg"},   {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
    {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
    {"webp", "image/webp"}, {"bmp", "image/bmp"},        {"ico", "image/x-icon"},     {"avif", "image/avif"},
};

const char* TypeOfExtension(const std::string& ext) {
    for (const cExtensionType& e : kExtensionTypes)
        if (ext == e.mExtension) return e.mType;
    return nullptr;
}

// The type the first bytes show, for the kinds whose signature is plain; null otherwise.
// Containers that hold either sound or video (Ogg, MP4, Matroska) keep the kind the name gives.
const char* TypeOfContent(const std::string& head, const std::string& ext) {
    auto at = [&head](size_t offset, const char* magic) {
        const size_t n = std::strlen(magic);
        return head.size() >= offset + n && head.compare(offset, n, magic) == 0;
    };
    const char* named = TypeOfExtension(ext);
    const bool video = named != nullptr && std::strncmp(named, "video/", 6) == 0;
    if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
    if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
    if (at(0, "RIFF") && at(8, "AVI ")) return "video/x-msvideo";
    if (at(0, "fLaC")) return "audio/flac";
    if (at(0, "ID3")) return "audio/mpeg";
    if (at(0, "OggS")) return video ? "video/ogg" : "audio/ogg";
    if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (at(0, "\xff\xd8\xff")) return "image/jpeg";
    if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF) {
        // An MPEG audio frame's sync: layer bits 00 are AAC's ADTS, the others MPEG audio.
        const unsigned char second = static_cast<unsigned char>(head[1]);
        if ((second & 0xE0) == 0xE0) return (second & 0x06) == 0 ? "audio/aac" : "audio/mpeg";
    }
    return nullptr;
}

Json::Value FileEntry(const std::string& name) {
    Json::Value file;
    file["name"] = name;
    return file;
}

}  // namespace

namespace ZKWeb {

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return std::string();
    return std::string(buffer);
}

bool IsUnder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

bool IsFolderMedia(const std::string& webPath, const std::string& mediaWebPath, const std::string& folder) {
    const std::string own = mediaWebPath + "/" + folder + "/";
    return !folder.empty() && webPath.size() > own.size() && webPath.compare(0, own.size(), own) == 0;
}

std::string CleanUploadName(const std::string& name) {
    const size_t slash = name.find_last_of("/\\");
    const std::string given = slash == std::string::npos ? name : name.substr(slash + 1);
    // Whole characters only: a byte that starts no valid UTF-8 sequence, and characters that
    // steer or hide text (controls, bidi overrides, zero widths), each become one '_'.
    std::string base;
    base.reserve(given.size());
    for (size_t at = 0; at < given.size();) {
        const size_t length = Utf8Length(given, at);
        if (length == 0) {
            base += '_';
            ++at;
            continue;
        }
        if (length == 1) {
            const char c = given[at];
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == ' ' || c == '-' || c == '(' || c == ')';
            base += ok ? c : '_';
        } else if (IsHiddenCharacter(DecodeUtf8(given, at, length))) {
            base += '_';
        } else {
            base.append(given, at, length);
        }
        at += length;
    }
    size_t lead = 0;
    while (lead < base.size() && base[lead] == '.') ++lead;
    base = base.substr(lead);
    if (base.size() > kMaxUploadName) {
        const size_t dot = base.rfind('.');
        const std::string ext = dot != std::string::npos && base.size() - dot <= 16 ? base.substr(dot) : std::string();
        size_t cut = kMaxUploadName - ext.size();
        // Never end inside a character: back off over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base = base.substr(0, cut) + ext;
    }
    // Nothing but separators and blanks left is no name.
    if (base.find_first_not_of(" _.-()") == std::string::npos) return std::string();
    return base;
}

bool IsAcceptedMediaFile(const std::string& name, const std::string& contentType) {
    static const char* const kAudio[] = {"mp3", "wav", "ogg", "oga", "flac", "m4a", "aac", "opus", "weba"};
    static const char* const kVideo[] = {"mp4", "webm", "ogv", "mov", "mkv", "m4v", "avi"};
    static const char* const kImage[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "avif"};
    const std::string ext = Extension(name);
    bool known = false;
    for (const char* e : kAudio) known = known || ext == e;
    for (const char* e : kVideo) known = known || ext == e;
    for (const char* e : kImage) known = known || ext == e;
    if (!known) return false;
    // Clients that cannot tell the type send none or the generic one.
    if (IsGenericType(contentType)) return true;
    const std::string type = BareType(contentType);
    if (type.find("svg") != std::string::npos) return false;
    return type.compare(0, 6, "audio/") == 0 || type.compare(0, 6, "video/") == 0 || type.compare(0, 6, "image/") == 0 ||
           type == "application/ogg";
}

bool IsGenericType(const std::string& contentType) {
    const std::string type = BareType(contentType);
    return type.empty() || type == "application/octet-stream";
}

std::string MediaTypeOf(const std::string& name, const std::string& head) {
    const std::string ext = Extension(name);
    const char* type = TypeOfContent(head, ext);
    if (type == nullptr) type = TypeOfExtension(ext);
    return type != nullptr ? type : std::string();
}

bool IsValidUploadFolder(const std::string& folder) {
    if (folder.empty() || folder.front() == '/' || folder.back() == '/') return false;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string segment = folder.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-'))
                return false;
        start = end + 1;
    }
    return true;
}

}  // namespace ZKWeb

// What one connection's upload holds while its body is read.
struct cVQHttpd::cUploadState {
    std::unique_ptr<cMultipartParser> mParser;
    tAutoRefCount<cVQHttpUpload> mUpload;
    cMultipartParser::cPart mPart;  // the part being read
    std::string mField;             // a plain field's text so far
    bool mFilePart = false;
    bool mHadFile = false;
    uint64 mCap = 0;
};

bool cVQHttpd::SetUploadFolder(const cZKString& route, const cZKString& folder) {
    const std::string text = folder.GetString() != nullptr ? folder.GetString() : "";
    if (route.Length() == 0 || !ZKWeb::IsValidUploadFolder(text)) {
        ZKLog(3, kLogNETW, "cVQHttpd::SetUploadFolder() folder refused for %s", route.GetString());
        return false;
    }
    mUploadFolders[route] = folder;
    return true;
}

void cVQHttpd::AnswerUpload(cVQHttpUpload& upload, int32 status, const Json::Value& file) {
    if (upload.mConnection.Get() == nullptr || mNetMan.Get() == nullptr) return;
    SendUploadAnswer(upload.mConnection.Get(), upload.mTransaction, status, file);
    upload.mConnection = nullptr;
}

void cVQHttpd::SendUploadAnswer(cIZKConnection* connection, cHttpTransaction& t, int32 status, const Json::Value& file) {
    Json::Value root;
    root["files"] = Json::Value(Json::arrayValue);
    root["files"].append(file);
    t.mResponse.SetStatusCode(status);
    // A refused upload's unread body would be taken for the next request: the connection ends.
    t.mResponse.SetFirstTag(status == 200 ? t.mResponse.GetFirstTag() : kUploadModeClose);
    t.SetJson(root);
    SendAnswer(connection, t, true);
}

bool cVQHttpd::RefuseUploadHead(cIZKConnection* connection, cHttpTransaction& t, int32 status) {
    const cZKHttpRequest& request = t.mRequest;
    if (request.mMethod != cZKHttpRequest::kMethodPost || request.mContentType != cIZKPacketHeader::kMultipartFormData ||
        mNetMan.Get() == nullptr)
        return false;
    const char* error = status == 413 ? "file too large" : status == 401 || status == 403 ? "login required" : nullptr;
    if (error == nullptr) return false;
    // As the upload itself would answer: its file's name is not read yet.
    Json::Value file = FileEntry("");
    file["error"] = error;
    SendUploadAnswer(connection, t, status, file);
    return true;
}

void cVQHttpd::FailUpload(cVQHttpUpload& upload, int32 status, const char* error) {
    if (upload.mAborted) return;
    ZKLog(4, kLogNETW, "cVQHttpd: upload to %s refused (%d): %s", LoggedTarget(upload.mTransaction.mRequest.mUrl).c_str(), status,
          error);
    upload.mAborted = true;
    Json::Value file = FileEntry(upload.mFilename.GetString() != nullptr ? upload.mFilename.GetString() : "");
    file["error"] = error;
    AnswerUpload(upload, status, file);
    // The temporary file goes once no write of it is in flight (a queued write would make it anew).
    if (upload.mQueued == upload.mDone) UploadComplete(upload);
}

bool cVQHttpd::OnHttpFormData(cHttpTransaction* transaction, cIZKPacket* packet) {
    if (transaction->mRequest.mContentType != cIZKPacketHeader::kMultipartFormData) return false;
    ZKDebugLog("received a FormData POST : %d", static_cast<int>(transaction->mRequest.mContentType));
    const uint32 loginId = transaction->mRequest.mLoginId;
    DropUpload(loginId);
    // The copy keeps the request for the answer; the transaction on the stack sends nothing.
    tAutoRefCount<cVQHttpUpload> upload(new ZK_NEW(kMemNetwork, "cHttpUpload") cVQHttpUpload(*transaction));
    if (upload.Get() == nullptr) return true;
    transaction->mResponseBody.Clear();
    {
        cZKLogin* login = nullptr;
        if (FindLogin(loginId, &login)) {
            upload->mConnection = login->mpConnection;
            login->Release();
        }
    }
    cVQHttpUpload& up = *upload.Get();
    if (!mAccess.mAdmin || mAccess.mCrossSite) {
        FailUpload(up, mAccess.mAdmin ? 403 : 401, "login required");
        return true;
    }
    auto folder = mUploadFolders.find(transaction->mRequest.mUrl);
    if (folder == mUploadFolders.end()) {
        FailUpload(up, 404, "no upload folder for this address");
        return true;
    }
    up.mFolder = folder->second;
    auto state = std::make_shared<cUploadState>();
    state->mCap = UploadCap();
    if (transaction->mRequest.mContentLength > state->mCap) {
        FailUpload(up, 413, "file too large");
        return true;
    }
    const std::string boundary = cMultipartParser::CleanBoundary(
        transaction->mRequest.Headers().GetString(cAssetKey::FromText("boundary")).GetString() ?: "");
    if (boundary.empty()) {
        FailUpload(up, 400, "no multipart boundary");
        return true;
    }
    state->mUpload = upload;
    cUploadState* s = state.get();
    state->mParser = std::make_unique<cMultipartParser>(
        boundary,
        [this, s](const cMultipartParser::cPart& part) {
            cVQHttpUpload& u = *s->mUpload.Get();
            s->mPart = part;
            s->mField.clear();
            s->mFilePart = part.mHasFilename;
            if (!s->mFilePart) return true;
            if (s->mHadFile) {
                FailUpload(u, 400, "one file per request");
                return false;
            }
            s->mHadFile = true;
            const std::string name = ZKWeb::CleanUploadName(part.mFilename);
            u.mFilename = name.c_str();
            u.mFieldName = part.mName.c_str();
            u.mContentType = part.mContentType.c_str();
            if (name.empty()) {
                FailUpload(u, 400, "no usable file name");
                return false;
            }
            if (!ZKWeb::IsAcceptedMediaFile(name, part.mContentType)) {
                FailUpload(u, 415, "file type not accepted");
                return false;
            }
            // The temporary file lives in a folder only this user can enter, inside the folders
            // the asset manager writes to.
            std::string tempFolder = std::string(Setting("AppUserPath").GetString() ?: "") + "/uploads.tmp";
            std::string made;
            int err = 0;
            // Resolved: the asynchronous writes refuse names with ".." segments.
            if (Setting("AppUserPath").Length() > 0 && MakeTree(tempFolder, 0700)) tempFolder = RealPath(tempFolder);
            if (Setting("AppUserPath").Length() == 0 || tempFolder.empty() ||
                !ZKPlatform::MakeTempFile(tempFolder + "/vqXXXXXX", &made, &err)) {
                ZKLog(3, kLogNETW, "cVQHttpd: no temporary file for an upload in %s (%d)", tempFolder.c_str(), err);
                FailUpload(u, 503, "cannot store the file");
                return false;
            }
            u.mAssetName = made.c_str();
            return true;
        },
        [this, s](const char* data, size_t length) {
            cVQHttpUpload& u = *s->mUpload.Get();
            if (!s->mFilePart) {
                if (s->mField.size() + length > kMaxFieldSize) {
                    FailUpload(u, 400, "form field too large");
                    return false;
                }
                s->mField.append(data, length);
                return true;
            }
            if (u.mWritten + length > s->mCap) {
                FailUpload(u, 413, "file too large");
                return false;
            }
            QueueUploadWrite(u, data, length);
            return !u.mAborted;
        },
        [s]() {
            if (!s->mFilePart) s->mUpload->mFields[s->mPart.mName] = s->mField;
            return true;
        });
    mUploadStates[loginId] = state;
    cIZKPacketHeader* framing = packet->GetHeader();
    const uint64 size = packet->GetSize();
    const uint64 header = framing != nullptr ? framing->GetHeaderSize() : size;
    uint64 body = header < size ? size - header : 0;
    if (framing != nullptr && framing->GetContentSize() < body) body = framing->GetContentSize();
    const bool lastPart = framing == nullptr || framing->GetPartIndex() + 1 >= framing->GetPartCount();
    FeedUpload(loginId, reinterpret_cast<const char*>(packet->GetData()) + header, body, lastPart);
    return true;
}

bool cVQHttpd::FeedUpload(uint32 loginId, const char* data, size_t size, bool lastPart) {
    auto it = mUploadStates.find(loginId);
    if (it == mUploadStates.end()) return false;
    std::shared_ptr<cUploadState> state = it->second;
    cVQHttpUpload& u = *state->mUpload.Get();
    if (!u.mAborted && !state->mParser->Feed(data, size) && !u.mAborted)
        FailUpload(u, 400, state->mParser->GetError().c_str());
    if (!lastPart) return true;
    mUploadStates.erase(loginId);
    if (u.mAborted) return true;
    if (!state->mParser->IsDone()) {
        FailUpload(u, 400, "the form ended early");
        return true;
    }
    if (!state->mHadFile || u.mWritten == 0) {
        FailUpload(u, 400, state->mHadFile ? "empty file" : "no file in the form");
        return true;
    }
    u.mBodyDone = true;
    if (u.mQueued == u.mDone) UploadComplete(u);
    return true;
}

void cVQHttpd::DropUpload(uint32 loginId) {
    auto it = mUploadStates.find(loginId);
    if (it == mUploadStates.end()) return;
    std::shared_ptr<cUploadState> state = it->second;
    mUploadStates.erase(it);
    cVQHttpUpload& u = *state->mUpload.Get();
    if (u.mAborted) return;
    ZKLog(4, kLogNETW, "cVQHttpd: upload to %s dropped: the client left", LoggedTarget(u.mTransaction.mRequest.mUrl).c_str());
    u.mAborted = true;
    u.mConnection = nullptr;
    if (u.mQueued == u.mDone) UploadComplete(u);
}

void cVQHttpd::QueueUploadWrite(cVQHttpUpload& upload, const char* data, size_t size) {
    if (size == 0) return;
    // Each write has its own buffer: the parser's buffer moves on before the writer runs.
    tAutoRefCount<cZKRecord> buffer(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
    if (mAssetMan.Get() == nullptr || mNetMan.Get() == nullptr || buffer.Get() == nullptr ||
        !buffer->GrowToHoldTotal(size) || !buffer->Write(data, size)) {
        FailUpload(upload, 503, "cannot store the file");
        return;
    }
    const cAssetKey key = cAssetKey::FromText(upload.mAssetName.GetString());
    // Registered while a write is in flight; each completion re-arms it until the last one.
    if (upload.mQueued == upload.mDone) {
        upload.mCompletion = [this](cHttpUpload& done) { OnUploadWrite(static_cast<cVQHttpUpload&>(done)); };
        mNetMan->AddUpload(key, tAutoRefCount<cHttpUpload>(&upload));
    }
    ++upload.mQueued;
    upload.mWritten += size;
    // The body streams in, so no write knows whether it is the last: each is announced as the last
    // of its own count, reports back, and the record counts them.
    const int32 index = static_cast<int32>(upload.mQueued - 1);
    if (!mAssetMan->WriteAsync(&key, index, index + 1, buffer.Get())) {
        ++upload.mDone;
        upload.mFailed = true;
        FailUpload(upload, 503, "cannot store the file");
    }
}

void cVQHttpd::OnUploadWrite(cVQHttpUpload& upload) {
    ++upload.mDone;
    if (!upload.Succeeded()) upload.mFailed = true;
    if (upload.mDone < upload.mQueued) {
        upload.mResult = cHttpUpload::kResultPending;
        mNetMan->AddUpload(cAssetKey::FromText(upload.mAssetName.GetString()), tAutoRefCount<cHttpUpload>(&upload));
        return;
    }
    if (upload.mFailed && !upload.mAborted) FailUpload(upload, 503, "cannot store the file");
    if (upload.mBodyDone || upload.mAborted) UploadComplete(upload);
}

void cVQHttpd::UploadComplete(cVQHttpUpload& upload) {
    if (upload.mFinished) return;
    upload.mFinished = true;
    // A file appears in the web folders: lookups made earlier in this tick are made again.
    ++mChangeRuns;
    const std::string temp = upload.mAssetName.GetString() != nullptr ? upload.mAssetName.GetString() : "";
    ZKDebugLog("cHttpUpload->mCompletionCB: %s", upload.mFilename.GetString());
    if (upload.mAborted || upload.mFailed) {
        if (!temp.empty()) unlink(temp.c_str());
        return;
    }
    // The whole file must be on disk: the last write reports the file's length.
    struct stat st;
    if (stat(temp.c_str(), &st) != 0 || static_cast<uint64>(st.st_size) != upload.mWritten) {
        ZKLog(3, kLogNETW, "cVQHttpd: upload %s incomplete on disk", upload.mFilename.GetString());
        FailUpload(upload, 503, "cannot store the file");
        unlink(temp.c_str());
        return;
    }
    const cZKString mediaPath = mConfig.Get() != nullptr ? mConfig->GetString(cAssetKey::FromText("mediaPath")) : cZKString();
    const cZKString mediaSub = mConfig.Get() != nullptr ? mConfig->GetString(cAssetKey::FromText("mediaSubPath")) : cZKString();
    const std::string folderText = upload.mFolder.GetString();
    const std::string targetFolder = std::string(mediaPath.GetString() ?: "") + "/" + folderText;
    ZKDebugLog("cHttpUpload->MakeTree: %s", targetFolder.c_str());
    const std::string realMedia = mediaPath.Length() > 0 && MakeTree(mediaPath.GetString(), 0755) ? RealPath(mediaPath.GetString()) : "";
    const std::string realFolder = MakeTree(targetFolder, 0755) ? RealPath(targetFolder) : "";
    std::string used;
    if (realMedia.empty() || realFolder.empty() || !IsUnder(realFolder, realMedia)) {
        ZKLog(3, kLogNETW, "cVQHttpd: upload folder %s is not under the media folder", targetFolder.c_str());
        unlink(temp.c_str());
        upload.mAborted = false;
        Json::Value file = FileEntry(upload.mFilename.GetString());
        file["error"] = "cannot store the file";
        AnswerUpload(upload, 503, file);
        return;
    }
    if (!MoveNoReplace(temp, realFolder, upload.mFilename.GetString(), used)) {
        ZKLog(4, kLogNETW, "cVQHttpd: cannot move the upload %s into %s (%d)", upload.mFilename.GetString(),
              realFolder.c_str(), errno);
        unlink(temp.c_str());
        Json::Value file = FileEntry(upload.mFilename.GetString());
        file["error"] = "cannot store the file";
        AnswerUpload(upload, 503, file);
        return;
    }
    const std::string stored = realFolder + "/" + used;
    chmod(stored.c_str(), 0644);
    std::string webPath = mediaSub.GetString() ?: "";
    webPath += "/" + folderText + "/" + used;
    // Pages pick media by type: a file sent without one gets the type a browser would give it.
    std::string type = upload.mContentType.GetString() ?: "";
    if (ZKWeb::IsGenericType(type)) {
        const std::string found = ZKWeb::MediaTypeOf(used, FileHead(stored));
        if (!found.empty()) type = found;
    }

    // The owning route learns of the stored file through a PUT of the server's own.
    Json::Value body;
    body["asset"] = upload.mFieldName.GetString() ?: "";
    body["filename"] = webPath;
    body["mimetype"] = type;
    body["size"] = Json::UInt64(upload.mWritten);
    for (const auto& field : upload.mFields) {
        if (field.first != "id" && field.first.find("_key") == std::string::npos) continue;
        char* end = nullptr;
        const long value = strtol(field.second.c_str(), &end, 10);
        if (end == field.second.c_str() || value == 0 || value < INT32_MIN || value > INT32_MAX) continue;
        ZKDebugLog("keyname %s %d", field.first.c_str(), static_cast<int>(value));
        body[field.first] = static_cast<Json::Int>(value);
    }
    const std::string text = body.toStyledString();
    cHttpTransaction put;
    put.SetRequest(upload.mTransaction.mRequest);
    put.mServerOwn = true;
    put.mRequest.mMethod = cZKHttpRequest::kMethodPut;
    put.mRequest.mMethodText = "PUT";
    put.mRequest.mUrl = webPath.c_str();
    put.mRequest.mBody = cZKString(text.data(), text.size());
    put.mRequest.mRawBody = put.mRequest.mBody;
    const cAccess saved = mAccess;
    mAccess.mAdmin = true;
    mAccess.mCrossSite = false;
    ProcessTransaction(&put);
    mAccess = saved;

    // A route that stored a row answers with its id; the file can then be listed and removed by
    // it. A file no row names would lie in the folder for good: it is not kept.
    Json::Value answer;
    Json::Reader reader;
    if (!(put.mResponseBody.Length() > 0 &&
          reader.parse(put.mResponseBody.GetString(), put.mResponseBody.GetString() + put.mResponseBody.Length(),
                       answer) &&
          answer.isObject() && answer.isMember("id") && answer["id"].isIntegral() && answer["id"].asInt64() > 0)) {
        ZKLog(4, kLogNETW, "cVQHttpd: upload %s to %s got no media row from its page; the file is not kept",
              used.c_str(), LoggedTarget(upload.mTransaction.mRequest.mUrl).c_str());
        if (unlink(stored.c_str()) != 0)
            ZKLog(3, kLogNETW, "cVQHttpd: the unrecorded upload %s could not be removed (%d)", webPath.c_str(), errno);
        const int32 status = put.mResponse.GetStatusCode() >= 400 ? put.mResponse.GetStatusCode() : 400;
        Json::Value file = FileEntry(used);
        file["error"] = "the page keeps no file from this field";
        AnswerUpload(upload, status, file);
        return;
    }
    Json::Value file = FileEntry(used);
    file["size"] = Json::UInt64(upload.mWritten);
    file["url"] = webPath;
    file["thumbnailUrl"] = webPath + "?thumb=1";
    file["deleteUrl"] =
        (std::string(mediaSub.GetString() ?: "") + "/" + folderText + "?id=" + std::to_string(answer["id"].asInt64()));
    file["deleteType"] = "DELETE";
    AnswerUpload(upload, 200, file);
}

namespace {

// The media id of DELETE <route>?id=n; 0 when "id" is no number from 1 to 2^32-1.
uint32 MediaIdOf(cHttpTransaction& transaction) {
    const cZKString idText = transaction.mRequest.mQuery.GetString(cAssetKey::FromText("id"));
    char* end = nullptr;
    const unsigned long id = idText.Length() > 0 ? strtoul(idText.GetString(), &end, 10) : 0;
    return id > 0 && id <= UINT32_MAX && end != nullptr && *end == '\0' ? static_cast<uint32>(id) : 0;
}

}  // namespace

bool cVQHttpd::RefuseForeignMedia(cHttpTransaction& transaction, cIZKConnection* connection) {
    auto folder = mUploadFolders.find(transaction.mRequest.mUrl);
    if (folder == mUploadFolders.end() || !mMediaFind || mNetMan.Get() == nullptr) return false;
    if (!mAccess.mAdmin || mAccess.mCrossSite) return false;  // the pipeline answers 401/403
    const uint32 id = MediaIdOf(transaction);
    cZKString webPath;
    if (id == 0 || !mMediaFind(id, webPath)) return false;
    const cZKString mediaSub = mConfig.Get() != nullptr ? mConfig->GetString(cAssetKey::FromText("mediaSubPath")) : cZKString();
    const std::string web = webPath.GetString() ?: "";
    if (ZKWeb::IsFolderMedia(web, mediaSub.GetString() ?: "", folder->second.GetString() ?: "")) return false;
    ZKLog(4, kLogNETW, "cVQHttpd: media row %u (%s) is not the media of %s; nothing removed", id, web.c_str(),
          LoggedTarget(transaction.mRequest.mUrl).c_str());
    Json::Value root;
    root["files"] = Json::Value(Json::arrayValue);
    transaction.mResponse.SetStatusCode(404);
    transaction.SetJson(root);
    mNetMan->SendResponse(connection, transaction.mResponseBody, &transaction.mResponse);
    return true;
}

bool cVQHttpd::RemoveUpload(cHttpTransaction& transaction, cIZKConnection* connection) {
    auto folder = mUploadFolders.find(transaction.mRequest.mUrl);
    if (folder == mUploadFolders.end() || !mMediaFind || !mMediaDelete || mNetMan.Get() == nullptr) return false;
    if (!mAccess.mAdmin || mAccess.mCrossSite) return false;  // the pipeline answers 401/403
    ++mChangeRuns;
    const uint32 id = MediaIdOf(transaction);
    const bool number = id != 0;
    cZKString webPath;
    Json::Value root;
    root["files"] = Json::Value(Json::arrayValue);
    int32 status = 404;
    if (number && mMediaFind(id, webPath)) {
        const std::string web = webPath.GetString() ?: "";
        status = RemoveMediaFile(web);
        if (status == 200 && !mMediaDelete(id)) {
            ZKLog(3, kLogNETW, "cVQHttpd: media row %u could not be removed", id);
            status = 500;
        }
        Json::Value file;
        const size_t slash = web.rfind('/');
        file[slash == std::string::npos ? web : web.substr(slash + 1)] = status == 200;
        root["files"].append(file);
    }
    transaction.mResponse.SetStatusCode(status);
    transaction.SetJson(root);
    SendAnswer(connection, transaction);
    return true;
}

int32 cVQHttpd::RemoveMediaFile(const std::string& web) {
    const cZKString mediaPath = mConfig.Get() != nullptr ? mConfig->GetString(cAssetKey::FromText("mediaPath")) : cZKString();
    const cZKString mediaSub = mConfig.Get() != nullptr ? mConfig->GetString(cAssetKey::FromText("mediaSubPath")) : cZKString();
    const std::string prefix = std::string(mediaSub.GetString() ?: "") + "/";
    const std::string realMedia = mediaPath.Length() > 0 ? RealPath(mediaPath.GetString()) : "";
    // The row's path must name a place below the media folder, by its text and, where the file
    // exists, by its resolved path; otherwise nothing is removed.
    bool inside = !realMedia.empty() && web.size() > prefix.size() && web.compare(0, prefix.size(), prefix) == 0 &&
                  web.find('\0') == std::string::npos;
    const std::string relative = inside ? web.substr(prefix.size()) : std::string();
    for (size_t start = 0; inside && start <= relative.size();) {
        size_t stop = relative.find('/', start);
        if (stop == std::string::npos) stop = relative.size();
        const std::string segment = relative.substr(start, stop - start);
        inside = segment != ".." && segment != "." && !segment.empty();
        start = stop + 1;
    }
    const std::string file = std::string(mediaPath.GetString() ?: "") + "/" + relative;
    struct stat st {};
    const bool exists = inside && lstat(file.c_str(), &st) == 0;
    if (exists) {
        const std::string real = RealPath(file);
        struct stat target {};
        inside = !real.empty() && real != realMedia && IsUnder(real, realMedia) && stat(real.c_str(), &target) == 0 &&
                 S_ISREG(target.st_mode);
    }
    if (!inside) {
        ZKLog(4, kLogNETW, "cVQHttpd: media row for %s kept: its file is not below the media folder", web.c_str());
        return 403;
    }
    if (exists && unlink(file.c_str()) != 0 && errno != ENOENT) {
        ZKLog(3, kLogNETW, "cVQHttpd: the media file %s could not be removed (%d); its row is kept", web.c_str(), errno);
        return 500;
    }
    return 200;
}
