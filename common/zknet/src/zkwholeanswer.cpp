#include "zkwholeanswer.h"

#include <memory>
#include <string>

#include "zkconnection.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkhttpresponse.h"
#include "zklogpeer.h"
#include "zkmemory.h"
#include "zknetclient.h"
#include "zknetevents.h"
#include "zknetfactory.h"
#include "zkpacket.h"
#include "zkpacketheader.h"
#include "zkpacketheaderhttp.h"
#include "zkprocess.h"
#include "zktime.h"

namespace {

// The made-up failure's mark of an answer refused for its size.
constexpr const char* kRefusedSizeField = "X-QX-Refused-Size";

// A fresh answer framing attached to `packet`; null when none can be made.
cZKPacketHeaderHTTP* AttachFraming(cIZKPacket* packet, uint32 id) {
    cIFramework* fw = ZKProcessFramework();
    cIZKPacketHeader* framing = nullptr;
    if (fw == nullptr ||
        !fw->CreateObject(kCID_cZKPacketHeaderHTTP, kIID_cIZKPacketHeader, reinterpret_cast<void**>(&framing), __FILE__,
                          __LINE__) ||
        framing == nullptr)
        return nullptr;
    framing->Init(id);
    packet->SetHeader(framing, ZKNet::kDirectionResponse);
    framing->Release();
    return dynamic_cast<cZKPacketHeaderHTTP*>(packet->GetHeader());
}

tAutoRefCount<cZKEvent_OnPacket> NewEvent(cIZKPacket* packet, cIZKConnection* connection) {
    tAutoRefCount<cZKEvent_OnPacket> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnPacket") cZKEvent_OnPacket());
    event->mpPacket = packet;
    event->mpConnection = connection;
    return event;
}

// The answer made up for one refused for its size: status 0 like a closed connection's, which
// every caller takes for a failure, with the size as its mark.
tAutoRefCount<cZKEvent_OnPacket> RefusalEvent(const cZKEvent_OnPacket& from, uint64 size) {
    cZKString field;
    field.Format("%s: %llu\r\n", kRefusedSizeField, static_cast<unsigned long long>(size));
    tAutoRefCount<cZKEvent_OnPacket> event =
        ZKNet::MadeUpAnswer(from.mpConnection.Get(), from.mpPacket->GetRequestId(), field.GetString());
    if (event.Get() != nullptr) event->mpPacket->SetTimestamp(from.mpPacket->GetTimestamp());
    return event;
}

// The parts of one answer gathered so far.
struct cGathered {
    // The first part: its head is the whole answer's.
    tAutoRefCount<cIZKPacket> mFirst;
    std::string mBody;
    uint32 mNext = 0;
    bool mRefused = false;

    void Drop() {
        mFirst = tAutoRefCount<cIZKPacket>();
        std::string().swap(mBody);
        mNext = 0;
    }
};

// The whole answer: the first part's head and every part's body bytes, framed anew as one part
// of one, so that the caller reads it as it reads a short answer.
tAutoRefCount<cZKEvent_OnPacket> WholeEvent(const cGathered& gathered, cIZKConnection* connection) {
    cIZKPacketHeader* first = gathered.mFirst->GetHeader();
    const uint64 head = first != nullptr ? first->GetHeaderSize() : 0;
    if (first == nullptr || head > gathered.mFirst->GetSize()) return {};
    tAutoRefCount<cIZKPacket> packet = ZKNet::NewPacket();
    if (packet.Get() == nullptr) return {};
    const uint64 total = head + gathered.mBody.size();
    packet->GrowToHoldAdditional(total);
    cZKPacketHeaderHTTP* framing = AttachFraming(packet.Get(), first->GetId());
    if (framing == nullptr) return {};
    framing->SetMaxPartSize(total);
    if (!packet->GetOStream()->Write(gathered.mFirst->GetData(), head) ||
        (!gathered.mBody.empty() && !packet->GetOStream()->Write(gathered.mBody.data(), gathered.mBody.size())))
        return {};
    int32 r = framing->ValidatePacket(packet->GetSize());
    // A body that ended at the close has no length to tell its end: the close told it.
    if (r == cIZKPacketHeader::kIncomplete) r = framing->CompleteAtEnd();
    if (r != cIZKPacketHeader::kComplete || framing->GetContentSize() != gathered.mBody.size()) return {};
    packet->SetRequestId(gathered.mFirst->GetRequestId());
    packet->SetTimestamp(gathered.mFirst->GetTimestamp());
    return NewEvent(packet.Get(), connection);
}

cZKString HostOf(const cZKString& url) {
    cZKHostDef host;
    if (!ZKNet::ParseUrl(url, nullptr, &host, nullptr)) return cZKString("?");
    return host.GetHost();
}

}  // namespace

cIZKNetMan::tCompletion ZKNet::WholeAnswer(cIZKNetMan::tCompletion caller, const cZKString& url, uint64 limit) {
    auto gathered = std::make_shared<cGathered>();
    const cZKString host = HostOf(url);
    return [caller = std::move(caller), gathered, host, limit](cZKEvent_OnPacket* event) -> int {
        cIZKPacketHeader* framing =
            event != nullptr && event->mpPacket.Get() != nullptr ? event->mpPacket->GetHeader() : nullptr;
        // A cancelled request, or nothing a part can be read from: the caller sees it as it is.
        if (framing == nullptr) {
            gathered->Drop();
            return caller(event);
        }
        const uint32 index = framing->GetPartIndex();
        const uint32 count = framing->GetPartCount();
        const uint8* payload = event->GetPayload();
        const uint64 size = payload != nullptr ? event->GetPayloadSize() : 0;
        const auto refuse = [&](uint64 seen) -> int {
            gathered->Drop();
            gathered->mRefused = true;
            ZKLogPeer(3, kLogNETW, "an answer from %s is larger than the %llu bytes taken (%llu bytes): it is refused",
                      host.GetString(), static_cast<unsigned long long>(limit), static_cast<unsigned long long>(seen));
            // The rest of it is not read: the connection goes.
            if (event->mpConnection.Get() != nullptr) event->mpConnection->RequestDisconnect("answer too large");
            tAutoRefCount<cZKEvent_OnPacket> refusal = RefusalEvent(*event, seen);
            if (refusal.Get() == nullptr) return 1;
            caller(refusal.Get());
            return 1;
        };
        if (index == 0) {
            // A new answer (a made-up failure included) ends whatever was gathered before it.
            gathered->Drop();
            if (count <= 1) {
                // Whole as it came: a short answer, a chunked one (held whole) or a failure.
                if (size > limit) return refuse(size);
                return caller(event);
            }
            // The head announces the length (0 when the close ends the body).
            const uint64 announced = framing->GetContentSize();
            if (announced > limit) return refuse(announced);
            gathered->mFirst = event->mpPacket;
            gathered->mBody.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(size));
            gathered->mNext = 1;
            return 0;
        }
        if (gathered->mFirst.Get() == nullptr || index != gathered->mNext) {
            // A part without its beginning (the caller already had its failure, or an earlier
            // refusal): nothing is left to give the caller.
            if (gathered->mRefused) return 1;
            ZKLog(3, kLogNETW, "an answer from %s came out of step (part %u of %u): it is dropped", host.GetString(),
                  index + 1, count);
            gathered->Drop();
            return 1;
        }
        if (size > limit - gathered->mBody.size()) return refuse(gathered->mBody.size() + size);
        gathered->mBody.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(size));
        ++gathered->mNext;
        if (index + 1 < count) return 0;
        tAutoRefCount<cZKEvent_OnPacket> whole = WholeEvent(*gathered, event->mpConnection.Get());
        gathered->Drop();
        if (whole.Get() == nullptr) {
            ZKLog(3, kLogNETW, "an answer from %s could not be put together from its parts", host.GetString());
            tAutoRefCount<cZKEvent_OnPacket> failure = RefusalEvent(*event, 0);
            if (failure.Get() != nullptr) caller(failure.Get());
            return 1;
        }
        return caller(whole.Get());
    };
}

uint64 ZKNet::AnswerRefusedSize(const cZKEvent_OnPacket* event) {
    if (event == nullptr || event->mpPacket.Get() == nullptr || event->mpPacket->GetHeader() == nullptr) return 0;
    // A server's answer never has status 0: only a made-up one carries the mark.
    if (event->GetStatusCode() != 0) return 0;
    const cZKString text = event->GetResponseHeader(kRefusedSizeField);
    uint64 size = 0;
    if (text.Length() == 0 || !ZKNet::ParseDecimal(text, ~0ull, size)) return 0;
    return size;
}
