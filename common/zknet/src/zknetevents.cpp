#include "zknetevents.h"

#include <json/json.h>

#include <exception>
#include <memory>

#include "zkassert.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkhttpresponse.h"
#include "zkpacketheader.h"

namespace {

// Nesting deeper than this is refused, so a peer cannot run the parser's stack down.
constexpr int kJsonDepthLimit = 64;

const Json::CharReaderBuilder& PayloadReader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["allowComments"] = true;
        b["collectComments"] = true;
        b["strictRoot"] = false;
        b["stackLimit"] = kJsonDepthLimit;
        return b;
    }();
    return builder;
}

}  // namespace

cZKEvent_OnConnection::~cZKEvent_OnConnection() = default;

uint32 cZKEvent_OnConnection::GetConnectionId() const { return mpConnection ? mpConnection->GetId() : 0; }

cZKEvent_OnPacket::~cZKEvent_OnPacket() {
    if (mCounted && mpConnection.Get() != nullptr) mpConnection->CountQueuedEvent(false);
}

cZKEvent_OnRequestHead::~cZKEvent_OnRequestHead() = default;

cIZKPacketHeader* cZKEvent_OnPacket::Framing() const {
    ZK_ASSERT_MSG(mpPacket.Get() != nullptr, "cZKEvent_OnPacket without a packet");
    if (!mpPacket) return nullptr;
    cIZKPacketHeader* header = mpPacket->GetHeader();
    ZK_ASSERT_MSG(header != nullptr, "cZKEvent_OnPacket packet without a framing object");
    return header;
}

uint32 cZKEvent_OnPacket::GetConnectionId() const { return mpConnection ? mpConnection->GetId() : 0; }

cZKString cZKEvent_OnPacket::GetResponseHeader(const char* name) const {
    cIZKPacketHeader* framing = mpPacket.Get() != nullptr ? mpPacket->GetHeader() : nullptr;
    cZKHttpResponse* response = nullptr;
    if (framing == nullptr || name == nullptr ||
        !framing->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&response)) || response == nullptr)
        return cZKString("");
    tAutoRefCount<cZKHttpResponse> hold(response);
    response->Release();
    // The answer keeps its header names in upper case.
    cZKString key(name);
    key.MakeUpper();
    const cAssetKey asset = cAssetKey::FromText(key.GetString(), static_cast<uint32>(key.Length()));
    if (!response->mHeaders.IsSwitchPresent(asset)) return cZKString("");
    return cZKString(response->mHeaders.GetString(asset));
}

uint32 cZKEvent_OnPacket::GetProtocol() const { return mpConnection ? mpConnection->GetProtocol() : 0; }

uint64 cZKEvent_OnPacket::GetHeaderLength() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetHeaderSize() : 0;
}

uint8* cZKEvent_OnPacket::GetPayload() const {
    cIZKPacketHeader* h = Framing();
    if (h == nullptr || mpPacket->GetData() == nullptr) return nullptr;
    const uint64 size = mpPacket->GetSize();
    const uint64 header = h->GetHeaderSize();
    return mpPacket->GetData() + (header < size ? header : size);
}

uint64 cZKEvent_OnPacket::GetPayloadSize() const {
    cIZKPacketHeader* h = Framing();
    if (h == nullptr) return 0;
    const uint64 size = mpPacket->GetSize();
    const uint64 header = h->GetHeaderSize();
    if (header >= size) return 0;
    const uint64 held = size - header;
    const uint64 content = h->GetContentSize();
    return content < held ? content : held;
}

uint64 cZKEvent_OnPacket::GetContentSize() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetContentSize() : 0;
}

uint32 cZKEvent_OnPacket::GetContentType() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetContentType() : 0;
}

int32 cZKEvent_OnPacket::GetStatusCode() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetStatusCode() : 0;
}

uint32 cZKEvent_OnPacket::GetHeaderId() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetId() : 0;
}

uint32 cZKEvent_OnPacket::GetPartIndex() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetPartIndex() : 0;
}

uint32 cZKEvent_OnPacket::GetPartCount() const {
    cIZKPacketHeader* h = Framing();
    return h ? h->GetPartCount() : 0;
}

bool cZKEvent_OnPacket::GetJson(Json::Value& out) const {
    // Only the bytes the packet holds: the content size of a part counts bytes still to come.
    const uint8* payload = GetPayload();
    const uint64 size = GetPayloadSize();
    out = Json::Value();
    if (payload == nullptr || size == 0) return false;
    try {
        std::unique_ptr<Json::CharReader> reader(PayloadReader().newCharReader());
        std::string errors;
        const char* begin = reinterpret_cast<const char*>(payload);
        if (reader->parse(begin, begin + size, &out, &errors)) return true;
        ZKLog(6, kLogNETW, "cZKEvent_OnPacket::GetJson() body is not JSON");
    } catch (const std::exception&) {
        ZKLog(6, kLogNETW, "cZKEvent_OnPacket::GetJson() body is not JSON");
    }
    out = Json::Value();
    return false;
}
