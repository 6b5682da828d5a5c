#include "zkpacketheaderhttp.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkpacket.h"

namespace {

constexpr uint64 kMaxContentLength = ZKNet::kMaxHttpContentLength;

const cAssetKey& KeyContentTypeOptions() {
    static const cAssetKey k("X-CONTENT-TYPE-OPTIONS");
    return k;
}
const cAssetKey& KeyQxConnection() {
    static const cAssetKey k("X-QX-CONNECTION");
    return k;
}

bool Matches(const uint8* data, uint64 size, uint64 at, const char* signature) {
    const size_t n = std::strlen(signature);
    return at <= size && size - at >= n && std::memcmp(data + at, signature, n) == 0;
}

// A request line's method: 1 to 32 token characters (RFC 9110), then a blank.
bool StartsWithMethodToken(const uint8* data, uint64 size) {
    static const char kSpecials[] = "!#$%&'*+-.^_`|~";
    uint64 i = 0;
    for (; i < size && i <= 32; ++i) {
        const uint8 c = data[i];
        const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           (c != 0 && std::strchr(kSpecials, c) != nullptr);
        if (!token) break;
    }
    return i > 0 && i <= 32 && i < size && data[i] == ' ';
}

int HexValue(uint8 c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

cZKPacketHeaderHTTP::cZKPacketHeaderHTTP()
    : mEndMarkerLength(4),
      mMinStartLine(14),
      mHeaderValidated(0),
      mMaxPartSize(kDefaultMaxPartSize),
      mId(0),
      mPartIndex(0),
      mPartCount(0),
      mChunked(0),
      mChunksComplete(0),
      mpPacket(nullptr),
      mDirection(kDirectionResponse),
      mStatusCode(500),
      mHeaderSize(0),
      mMessageOffset(0),
      mContentSize(0),
      mRemainingSize(0),
      mContentType(kUnknownData),
      mHeaderSearchFrom(0),
      mChunkState(kChunkSizeLine),
      mChunkScanPos(0),
      mLineSearchFrom(0),
      mCorrupt(0),
      mCloseDelimited(0),
      mWhole(0),
      mBodyDelivered(0) {
    mpRequest = new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(0);
    mpResponse = new ZK_NEW(kMemNetwork, "cZKHttpResponse") cZKHttpResponse();
}

cZKPacketHeaderHTTP::~cZKPacketHeaderHTTP() { mpPacket = nullptr; }

void cZKPacketHeaderHTTP::Init(uint32 id) {
    mId = id;
    mPartIndex = 0;
    mPartCount = 1;
}

int32 cZKPacketHeaderHTTP::GetStatusCode() {
    if (mDirection == kDirectionResponse) return mpResponse ? mpResponse->GetStatusCode() : 0;
    return mStatusCode;
}

void cZKPacketHeaderHTTP::Attach(cIZKPacket* packet, int32 direction) {
    mpPacket = packet;
    mDirection = direction;
}

void cZKPacketHeaderHTTP::SetHostDef(const cZKHostDef& host) {
    // Once the head is read the request may be the main thread's to read: it is never written
    // again here.
    if (mpRequest && !mHeaderValidated) mpRequest->mHost = host;
}

uint64 cZKPacketHeaderHTTP::GetMaxPartSize() {
    // A request is read as far as its head at first: the server decides on the head before the
    // body is read, and the body of a refused request is never copied out of the socket.
    if (mDirection == kDirectionRequest && !mHeaderValidated && mPartIndex == 0)
        return mMaxPartSize < kHeadReadSize ? mMaxPartSize : kHeadReadSize;
    if (!mChunked || mChunksComplete) return mMaxPartSize;
    const uint64 size = GetPacketSize();
    const uint64 half = size / 2;
    uint64 reserve = half > mMaxPartSize ? half : mMaxPartSize;
    // Under a route's own limit a read takes a head's worth at most: a body past the limit is
    // refused at the size line that passes it, and the buffer of a refused body is a few pages,
    // not the whole limit's worth (each page new to the process costs a fault, paid by every
    // connection this thread serves next).
    if (mBodyLimit < ZKNet::kMaxHttpBodySize && reserve > kHeadReadSize) reserve = kHeadReadSize;
    // Never more than the packet may still take: a reserve it cannot grow by would end the read
    // before the framing sees the body reach its limit.
    const uint64 max = mpPacket != nullptr ? mpPacket->GetMaxSize() : 0;
    if (max > size && reserve > max - size) return max - size;
    return reserve;
}

uint64 cZKPacketHeaderHTTP::GetPacketSize() { return mpPacket != nullptr ? mpPacket->GetSize() : 0; }

uint64 cZKPacketHeaderHTTP::GetBodyBytesHeld() {
    const uint64 size = GetPacketSize();
    return size > mHeaderSize ? size - mHeaderSize : 0;
}

cIConfig* cZKPacketHeaderHTTP::GetBag() {
    if (mDirection == kDirectionResponse) return mpResponse ? &mpResponse->mHeaders : nullptr;
    if (mDirection == kDirectionRequest) return mpRequest ? &mpRequest->Headers() : nullptr;
    return nullptr;
}

bool cZKPacketHeaderHTTP::FindHeaderEnd() {
    if (mChunked) return true;
    mHeaderSize = 0;
    mMessageOffset = 0;
    if (mpPacket == nullptr || mpPacket->GetData() == nullptr) return false;
    const uint8* d = mpPacket->GetData();
    const uint64 size = mpPacket->GetSize();
    if (mDirection == kDirectionRequest) {
        // A request's lines end with CR LF; a bare LF is refused at once rather than waited on
        // for an end that never comes. Only bytes not searched before are looked at.
        for (uint64 i = mHeaderSearchFrom; i < size; ++i) {
            if (d[i] != '\n') continue;
            if (i == 0 || d[i - 1] != '\r') {
                mBareLineFeed = true;
                return false;
            }
            if (i >= 3 && d[i - 3] == '\r' && d[i - 2] == '\n') {
                mHeaderSize = i + 1;
                return true;
            }
        }
        mHeaderSearchFrom = size;
        return false;
    }
    // Only bytes not searched before: a header trickling in byte by byte costs one pass.
    for (uint64 i = mHeaderSearchFrom; i + 4 <= size; ++i) {
        if (d[i] == '\r' && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n') {
            mHeaderSize = i + 4;
            return true;
        }
    }
    mHeaderSearchFrom = size >= 3 ? size - 3 : 0;
    return false;
}

int32 cZKPacketHeaderHTTP::RefuseRequestHead(int32 status, const char* why) {
    const uint8* d = mpPacket->GetData();
    const uint64 size = GetPacketSize();
    // Bytes that are no request at all are dropped with the connection, as before.
    if (!mpRequest || d == nullptr || !StartsWithMethodToken(d, size)) return kCorrupt;
    ZKLog(5, kLogNETW, "cZKPacketHeaderHTTP::ValidatePacket() request head refused (%d): %s", static_cast<int>(status), why);
    mpRequest->RefuseUnreadHead(d, size, status, why);
    // The server answers the head and closes; nothing after it is read as a request.
    mHeaderValidated = 1;
    mHeaderSize = size;
    mNotice = kNoticeHead;
    return kIncomplete;
}

int32 cZKPacketHeaderHTTP::ValidateHeader() {
    if (mChunked) return kComplete;
    if (mHeaderSize < mMinStartLine + mEndMarkerLength) return kCorrupt;
    if (mpPacket == nullptr) return kInvalid;
    cZKIStream* in = mpPacket->GetIStream();
    if (mDirection == kDirectionRequest) {
        if (!mpRequest) return kInvalid;
        in->Rewind();
        mpRequest->mHeaderSize = mHeaderSize;
        const uint8* d = mpPacket->GetData();
        const uint64 size = mpPacket->GetSize();
        // Any method token followed by a blank is a request: one the server does not serve is
        // answered (501), not dropped. Anything else is not HTTP.
        if (!StartsWithMethodToken(d, size)) return kCorrupt;
        const bool ok = mpRequest->Read(*in);
        in->Rewind();
        if (ok) {
            // A bare CR is taken as a line end by one reader and not by another (RFC 9112
            // section 2.2); a NUL ends a field early for some (RFC 9110 section 5.5).
            for (uint64 i = 0; i < mHeaderSize && i < size; ++i) {
                if (d[i] == 0) {
                    mpRequest->RefuseHead(400, "a NUL in the head");
                    break;
                }
                if (d[i] == '\r' && (i + 1 >= size || d[i + 1] != '\n')) {
                    mpRequest->RefuseHead(400, "a bare CR in the head");
                    break;
                }
            }
        }
        return ok ? kComplete : kInvalid;
    }
    if (mDirection == kDirectionResponse) {
        if (!mpResponse) return kInvalid;
        in->Rewind();
        mpResponse->SetHeaderSize(mHeaderSize);
        const bool ok = mpResponse->Read(*in);
        if (ok) mStatusCode = mpResponse->GetStatusCode();
        in->Rewind();
        return ok ? kComplete : kInvalid;
    }
    return kInvalid;
}

uint32 cZKPacketHeaderHTTP::DetermineContentType() {
    if (mPartIndex != 0) return mContentType;
    cIConfig* bag = GetBag();
    if (bag == nullptr) return mContentType;
    if (bag->GetSint8(kKey_CONTENT_TYPE) != nullptr) {
        cZKString type = bag->GetString(kKey_CONTENT_TYPE);
        const int64 semi = type.Find(';');
        if (semi >= 0) type.Truncate(static_cast<size_t>(semi));
        type.Trim(' ');
        mContentType = ZKNet::GetContentTypeCode(type);
        if (mContentType == kUnknownData || mContentType == kTextData) {
            bool sniff = true;
            if (bag->GetSint8(KeyContentTypeOptions()) != nullptr) {
                cZKString option = bag->GetString(KeyContentTypeOptions());
                option.Trim(' ');
                sniff = option.Compare(cZKString("nosniff"), cZKString::kNoCase) != 0;
            }
            if (sniff && mpPacket != nullptr && mpPacket->GetData() != nullptr) {
                const uint8* d = mpPacket->GetData();
                const uint64 size = mpPacket->GetSize();
                const uint64 body = mHeaderSize;
                if (Matches(d, size, body, "<?xml "))
                    mContentType = kXmlData;
                else if (Matches(d, size, body, "ZK3D"))
                    mContentType = kGeoData;
                else if (Matches(d, size, body, "ZKTF"))
                    mContentType = kWexData;
                else if (Matches(d, size, body + 1, "PNG"))
                    mContentType = kPngData;
            }
        }
    }
    if (bag->GetSint8(kKey_TRANSFER_ENCODING) != nullptr) {
        if (ZKNet::IsChunkedFinal(bag->GetString(kKey_TRANSFER_ENCODING))) {
            mChunked = 1;
            mWhole = 1;
            mPartCount = 1;
        }
    }
    return mContentType;
}

void cZKPacketHeaderHTTP::RecordContentLength() {
    if (mDirection == kDirectionResponse && mpResponse) {
        mpResponse->SetContentLength(mContentSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32>(mContentSize));
    } else if (mDirection == kDirectionRequest && mpRequest) {
        mpRequest->mContentLength = mContentSize;
    }
}

int32 cZKPacketHeaderHTTP::RefuseOversizedHead() {
    // A request line that does not end within the limit is a target too long (414); otherwise
    // the fields are too many or too long (431).
    const uint8* d = mpPacket->GetData();
    const uint64 size = GetPacketSize();
    const uint64 scan = size < ZKNet::kMaxHttpHeadSize ? size : ZKNet::kMaxHttpHeadSize;
    const bool lineEnded = d != nullptr && std::memchr(d, '\n', static_cast<size_t>(scan)) != nullptr;
    return lineEnded ? RefuseRequestHead(431, "header fields too large to read")
                     : RefuseRequestHead(414, "a request line too long to read");
}

uint64 cZKPacketHeaderHTTP::ComputeContentSize() {
    mContentSize = 0;
    // A request refused at its head has no body this framing reads.
    if (mDirection == kDirectionRequest && mpRequest && mpRequest->mBodyEndUnknown) return 0;
    if (mDirection == kDirectionResponse && mPartIndex == 0 &&
        ((mStatusCode >= 100 && mStatusCode < 200) || mStatusCode == 204 || mStatusCode == 304)) {
        // These answers have no body, whatever their fields say.
        mChunked = 0;
    }
    if (mChunked) {
        const int32 scan = ScanChunks();
        mChunksComplete = scan == kScanComplete ? 1 : 0;
        if (scan == kScanCorrupt) {
            // A request is answered before its connection closes; an answer is dropped.
            if (mDirection == kDirectionRequest)
                mBodyFault = true;
            else
                mCorrupt = 1;
        }
        if (scan == kScanTooLarge) mBodyTooLarge = true;
        if (mChunksComplete) mContentSize = mChunkScanPos - mHeaderSize;
        return mContentSize;
    }
    cIConfig* bag = GetBag();
    if (bag == nullptr) return 0;
    const bool hasLength = bag->GetSint8(kKey_CONTENT_LENGTH) != nullptr;
    if (hasLength) {
        uint64 length = 0;
        if (!ZKNet::ParseDecimal(bag->GetString(kKey_CONTENT_LENGTH), kMaxContentLength, length)) {
            // A length that does not read as a number would let body bytes pass for the next
            // message.
            ZKLog(3, kLogNETW, "cZKPacketHeaderHTTP::ComputeContentSize() invalid Content-Length");
            mCorrupt = 1;
            return 0;
        }
        mContentSize = length;
    }
    if (mDirection == kDirectionResponse) {
        const int32 status = mStatusCode;
        if (status == 101) {
            // Whatever followed the answer belongs to the new protocol.
            const uint64 held = GetBodyBytesHeld();
            mContentSize = held > 0 ? BytesKeptAfterUpgrade(mpPacket->GetData() + mHeaderSize, held) : 0;
            mWhole = 1;
        } else if ((status >= 100 && status < 200) || status == 204 || status == 304) {
            mContentSize = 0;
        } else if (!hasLength) {
            if (bag->GetSint8(KeyQxConnection()) != nullptr) {
                // An answer the network manager made up: it is whole as it stands.
                mContentSize = GetBodyBytesHeld();
            } else {
                mCloseDelimited = 1;
                mEndsAtClose = 1;
                mContentSize = GetBodyBytesHeld();
            }
        }
    }
    if (mCloseDelimited) {
        // Not the last part until the peer closes.
        mPartCount = mPartIndex + 2;
    } else {
        const uint64 total = mHeaderSize + mContentSize;
        const uint64 parts = total == 0 ? 1 : (total + mMaxPartSize - 1) / mMaxPartSize;
        mPartCount = parts > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32>(parts);
    }
    RecordContentLength();
    return mContentSize;
}

bool cZKPacketHeaderHTTP::FindLineEnd(uint64 from, uint64& at) {
    const uint8* d = mpPacket->GetData();
    const uint64 size = mpPacket->GetSize();
    uint64 i = mLineSearchFrom > from ? mLineSearchFrom : from;
    for (; i + 2 <= size; ++i) {
        if (d[i] == '\r' && d[i + 1] == '\n') {
            at = i;
            return true;
        }
        // A CR LF would have been found at the CR: this LF is bare. In a request it is refused
        // rather than waited on (a line that never ends) or read into the chunk's size.
        if (d[i] == '\n' && mDirection == kDirectionRequest) {
            mBareLineFeed = true;
            return false;
        }
    }
    mLineSearchFrom = size > 0 && size - 1 > from ? size - 1 : from;
    return false;
}

int32 cZKPacketHeaderHTTP::ScanChunks() {
    if (mChunkState == kChunkDone) return kScanComplete;
    if (mpPacket == nullptr || mpPacket->GetData() == nullptr) return kScanIncomplete;
    const uint8* d = mpPacket->GetData();
    const uint64 size = mpPacket->GetSize();
    if (mChunkScanPos < mHeaderSize) {
        mChunkScanPos = mHeaderSize;
        mLineSearchFrom = mHeaderSize;
    }
    for (;;) {
        switch (mChunkState) {
            case kChunkSizeLine: {
                uint64 eol = 0;
                if (!FindLineEnd(mChunkScanPos, eol)) return mBareLineFeed ? kScanCorrupt : kScanIncomplete;
                // 1*HEXDIG, optional blanks, then the end of the line or ';' and an extension.
                uint64 i = mChunkScanPos;
                uint64 chunk = 0;
                bool digits = false;
                bool valid = true;
                bool tooLarge = false;
                while (i < eol && HexValue(d[i]) >= 0) {
                    chunk = chunk * 16 + static_cast<uint64>(HexValue(d[i]));
                    digits = true;
                    ++i;
                    if (chunk > mBodyLimit) {
                        tooLarge = true;
                        break;
                    }
                }
                // The body limit counts the data the chunks carry, cut off where it is passed.
                if (tooLarge || mChunkDataTotal + chunk > mBodyLimit) {
                    // A route's own limit is its server's to report (once a minute at most).
                    ZKLog(mBodyLimit < ZKNet::kMaxHttpBodySize ? 6 : 3, kLogNETW,
                          "cZKPacketHeaderHTTP::GetChunks() - chunked body larger than %llu bytes",
                          static_cast<unsigned long long>(mBodyLimit));
                    return kScanTooLarge;
                }
                while (valid && i < eol && (d[i] == ' ' || d[i] == '\t')) ++i;
                if (!digits || !valid || (i < eol && d[i] != ';')) {
                    ZKLog(7, kLogNETW, "cZKPacketHeaderHTTP::GetChunks() - corrupt packet: invalid chunk size line");
                    return kScanCorrupt;
                }
                mChunkDataTotal += chunk;
                cChunkEntry entry;
                entry.mChunkSize = static_cast<uint32>(chunk);
                entry.mDataOffset = static_cast<uint32>(eol + 2);
                entry.mSizeLineLength = static_cast<uint32>(eol + 2 - mChunkScanPos);
                try {
                    mChunks.push_back(entry);
                } catch (const std::bad_alloc&) {
                    ZKLog(3, kLogNETW, "cZKPacketHeaderHTTP::GetChunks() - out of memory");
                    return kScanCorrupt;
                }
                mChunkScanPos = eol + 2;
                mLineSearchFrom = mChunkScanPos;
                mChunkState = chunk > 0 ? kChunkData : kChunkTrailer;
                break;
            }
            case kChunkData: {
                const cChunkEntry& entry = mChunks.back();
                const uint64 end = static_cast<uint64>(entry.mDataOffset) + entry.mChunkSize;
                if (end + 2 > size) return kScanIncomplete;
                if (d[end] != '\r' || d[end + 1] != '\n') {
                    ZKLog(7, kLogNETW,
                          "cZKPacketHeaderHTTP::GetChunks() - corrupt packet: invalid chunk terminating bytes");
                    return kScanCorrupt;
                }
                mChunkScanPos = end + 2;
                mLineSearchFrom = mChunkScanPos;
                mChunkState = kChunkSizeLine;
                break;
            }
            case kChunkTrailer: {
                // Trailer fields are skipped up to the blank line that ends the message.
                uint64 eol = 0;
                if (!FindLineEnd(mChunkScanPos, eol)) return mBareLineFeed ? kScanCorrupt : kScanIncomplete;
                const bool blank = eol == mChunkScanPos;
                mChunkScanPos = eol + 2;
                mLineSearchFrom = mChunkScanPos;
                if (blank) {
                    mChunkState = kChunkDone;
                    return kScanComplete;
                }
                break;
            }
            default:
                return kScanComplete;
        }
    }
}

void cZKPacketHeaderHTTP::DropInterimAnswer() {
    uint8* d = mpPacket->GetData();
    const uint64 size = mpPacket->GetSize();
    const uint64 rest = size - mHeaderSize;
    if (rest > 0) std::memmove(d, d + mHeaderSize, rest);
    mpPacket->SetDataSize(rest);
    mpPacket->GetIStream()->Rewind();
    // The final answer gets a response object of its own, free of the interim one's fields.
    mpResponse = new ZK_NEW(kMemNetwork, "cZKHttpResponse") cZKHttpResponse();
    mHeaderSize = 0;
    mHeaderSearchFrom = 0;
    mStatusCode = 500;
    mContentType = kUnknownData;
}

uint64 cZKPacketHeaderHTTP::GetLimit() {
    const uint64 total = mHeaderSize + mContentSize;
    // A chunked message is held whole, and so are the bytes after an upgrade answer.
    if (mChunked || mWhole) return total;
    if (mCloseDelimited) return mMaxPartSize;
    return total >= mMaxPartSize ? mMaxPartSize : total;
}

bool cZKPacketHeaderHTTP::IsIncomplete() {
    if (mChunked) return mChunksComplete == 0;
    if (mCloseDelimited) return true;
    return GetPacketSize() < mHeaderSize + mContentSize;
}

uint64 cZKPacketHeaderHTTP::GetOverflowSize() {
    if (mChunked && !mChunksComplete) return 0;
    const uint64 size = GetPacketSize();
    const uint64 limit = GetLimit();
    return size > limit ? size - limit : 0;
}

bool cZKPacketHeaderHTTP::HasOverflow() { return GetOverflowSize() != 0; }

uint8* cZKPacketHeaderHTTP::GetOverflowData() {
    if (GetOverflowSize() == 0) return nullptr;
    return mpPacket->GetData() + GetLimit();
}

uint8* cZKPacketHeaderHTTP::TruncateOverflow() {
    if (mpPacket == nullptr) return nullptr;
    if (GetOverflowSize() != 0) {
        const uint64 limit = GetLimit();
        mpPacket->SetDataSize(limit);
        if (limit < mpPacket->GetTrueSize()) mpPacket->GetData()[limit] = 0;
    }
    return mpPacket->GetData();
}

void cZKPacketHeaderHTTP::SetBodyLimit(uint64 bytes) {
    mBodyLimit = bytes < ZKNet::kMaxHttpBodySize ? bytes : ZKNet::kMaxHttpBodySize;
}

int32 cZKPacketHeaderHTTP::TakeRequestNotice() {
    const int32 notice = mNotice;
    mNotice = kNoticeNone;
    return notice;
}

int32 cZKPacketHeaderHTTP::ValidatePacket(uint64 bytesRead) {
    if (mpPacket == nullptr) return kIncomplete;
    bool justValidated = false;
    if (!mHeaderValidated) {
        const bool request = mDirection == kDirectionRequest;
        for (;;) {
            if (!FindHeaderEnd()) {
                if (request && mBareLineFeed) return RefuseRequestHead(400, "a line ended by a bare LF");
                if (GetPacketSize() > ZKNet::kMaxHttpHeadSize) {
                    ZKLog(3, kLogNETW, "cZKPacketHeaderHTTP::ValidatePacket() header block larger than %u bytes",
                          static_cast<unsigned>(ZKNet::kMaxHttpHeadSize));
                    if (request) return RefuseOversizedHead();
                    return kCorrupt;
                }
                return kIncomplete;
            }
            if (mHeaderSize > ZKNet::kMaxHttpHeadSize) {
                ZKLog(3, kLogNETW, "cZKPacketHeaderHTTP::ValidatePacket() header block larger than %u bytes",
                      static_cast<unsigned>(ZKNet::kMaxHttpHeadSize));
                if (request) return RefuseOversizedHead();
                return kCorrupt;
            }
            const int32 r = ValidateHeader();
            if (r != kComplete) {
                ZKDebugLog(
                    "-------------------------------------cZKPacketHeaderHTTP::ValidatePacket()::ValidateHeader() "
                    "invalid/corrupt");
                return r;
            }
            // 100 Continue and the other interim answers are not the answer to the request.
            if (mDirection == kDirectionResponse && mStatusCode >= 100 && mStatusCode < 200 && mStatusCode != 101) {
                DropInterimAnswer();
                continue;
            }
            break;
        }
        DetermineContentType();
        ComputeContentSize();
        if (mCorrupt) return kCorrupt;
        if (!mChunked) mRemainingSize = mContentSize;
        mHeaderValidated = 1;
        justValidated = true;
    }

    const bool request = mDirection == kDirectionRequest;
    if (request && mpRequest && mpRequest->mBodyEndUnknown) {
        // Where such a message ends is not known: its server answers the head and closes, and
        // nothing after it is read (a reader that does not stop gets a head's worth more).
        if (justValidated) mNotice = kNoticeHead;
        if (GetPacketSize() > mHeaderSize + ZKNet::kMaxHttpHeadSize) return kCorrupt;
        return kIncomplete;
    }
    const uint64 size = GetPacketSize();
    if (mChunked) {
        ComputeContentSize();
        if (mCorrupt) return kCorrupt;
        // Chunk lines cost bytes as well, and the message is held whole in one packet: a request
        // that fills the packet's largest size is over the limit too.
        bool full = request ? size >= ZKNet::kMaxHttpBodySize : size - mHeaderSize > ZKNet::kMaxHttpBodySize;
        if (mBodyLimit < ZKNet::kMaxHttpBodySize) {
            // A route's limit set after some chunks were read: those count as well.
            if (mChunkDataTotal > mBodyLimit) mBodyTooLarge = true;
            const uint64 held = GetBodyBytesHeld();
            if (held > 2 * mBodyLimit + 65536) full = true;
        }
        if (!mChunksComplete && full) {
            ZKLog(mBodyLimit < ZKNet::kMaxHttpBodySize ? 6 : 3, kLogNETW,
                  "cZKPacketHeaderHTTP::ValidatePacket() body larger than %llu bytes",
                  static_cast<unsigned long long>(mBodyLimit));
            mBodyTooLarge = true;
        }
        if (mBodyTooLarge || mBodyFault) {
            // A server answers the request (413, or 400 for a broken chunk line) before it
            // closes; nothing more of it is read.
            if (!request || mTooLargeNoticed) return kCorrupt;
            mTooLargeNoticed = true;
            mNotice = mBodyFault ? kNoticeBodyFault : kNoticeBodyTooLarge;
            return kIncomplete;
        }
        if (!mChunksComplete) {
            if (justValidated && request) mNotice = kNoticeHead;
            return kIncomplete;
        }
        return HasOverflow() ? kCompleteWithOverflow : kComplete;
    }
    if (justValidated && request && mPartIndex == 0 && IsIncomplete()) mNotice = kNoticeHead;
    if (mCloseDelimited) {
        const uint64 held = GetBodyBytesHeld();
        if (held > ZKNet::kMaxHttpBodySize || mBodyDelivered > ZKNet::kMaxHttpBodySize - held) {
            ZKLog(3, kLogNETW, "cZKPacketHeaderHTTP::ValidatePacket() body larger than %u bytes",
                  static_cast<unsigned>(ZKNet::kMaxHttpBodySize));
            return kCorrupt;
        }
        if (size > mMaxPartSize) {
            mContentSize = mMaxPartSize - mHeaderSize;
            mPartCount = mPartIndex + 2;
            return kPartComplete;
        }
        mContentSize = held;
        return kIncomplete;
    }
    const bool incomplete = IsIncomplete();
    const bool overflow = HasOverflow();
    if (incomplete) return overflow ? kPartComplete : kIncomplete;
    if (!overflow) {
        mRemainingSize = mRemainingSize > bytesRead ? mRemainingSize - bytesRead : 0;
        return kComplete;
    }
    if (mPartCount > 1 && mPartIndex < mPartCount - 1) return kPartComplete;
    return kCompleteWithOverflow;
}

int32 cZKPacketHeaderHTTP::CompleteAtEnd() {
    if (!mHeaderValidated || mChunked || !mCloseDelimited || mpPacket == nullptr) return kIncomplete;
    const uint64 held = GetBodyBytesHeld();
    if (held > ZKNet::kMaxHttpBodySize || mBodyDelivered > ZKNet::kMaxHttpBodySize - held) return kCorrupt;
    if (GetPacketSize() > mMaxPartSize) return kIncomplete;
    mContentSize = held;
    mPartCount = mPartIndex + 1;
    mRemainingSize = 0;
    mCloseDelimited = 0;
    RecordContentLength();
    return kComplete;
}

int32 cZKPacketHeaderHTTP::ContinueFrom(cIZKPacketHeader* previous) {
    if (previous == nullptr) return kComplete;
    mHeaderValidated = 1;
    mChunks.clear();
    Init(previous->GetId());
    mPartCount = previous->GetPartCount();
    mPartIndex = previous->GetPartIndex() + 1;
    mChunked = previous->IsChunked() ? 1 : 0;
    mStatusCode = previous->GetStatusCode();
    mContentType = previous->GetContentType();
    {
        // The previous part goes to the main thread with its message objects: this part works on
        // copies of its own, so that the read thread never writes what the main thread reads.
        cZKHttpRequest* request = nullptr;
        if (previous->QueryRequest(kIID_cZKHttpRequest, reinterpret_cast<void**>(&request)) && request) {
            mpRequest->CopyFrom(*request);
            request->Release();
        }
        cZKHttpResponse* response = nullptr;
        if (previous->QueryResponse(kIID_cZKHttpResponse, reinterpret_cast<void**>(&response)) && response) {
            mpResponse->CopyFrom(*response);
            response->Release();
        }
    }
    mHeaderSize = 0;
    mMessageOffset = 0;
    mContentSize = 0;
    mRemainingSize = previous->GetRemainingSize();
    if (mpRequest) mpRequest->mHeaderSize = 0;
    const cZKPacketHeaderHTTP* http = dynamic_cast<cZKPacketHeaderHTTP*>(previous);
    if (http != nullptr) {
        mMaxPartSize = http->mMaxPartSize;
        mCloseDelimited = http->mCloseDelimited;
        mEndsAtClose = http->mEndsAtClose;
        mBodyDelivered = http->mBodyDelivered + (http->mCloseDelimited ? http->mContentSize : 0);
    }
    // Not the last part until the peer closes.
    if (mCloseDelimited) mPartCount = mPartIndex + 2;
    if (mChunked) {
        mChunksComplete = ScanChunks() == kScanComplete ? 1 : 0;
    } else if (!mCloseDelimited) {
        // The bytes of the message beyond the previous part.
        const uint64 total = previous->GetHeaderSize() + previous->GetContentSize();
        const uint64 limit = total >= mMaxPartSize ? mMaxPartSize : total;
        mContentSize = total - limit;
    }
    // The request object is the whole message's: its Content-Length stays the one announced.
    if (mDirection != kDirectionRequest) RecordContentLength();
    return kComplete;
}

bool cZKPacketHeaderHTTP::QueryResponse(uint32 iid, void** out) {
    if (!mpResponse || out == nullptr) return false;
    return mpResponse->QueryInterface(iid, out);
}

bool cZKPacketHeaderHTTP::QueryRequest(uint32 iid, void** out) {
    if (!mpRequest || out == nullptr) return false;
    return mpRequest->QueryInterface(iid, out);
}

bool cZKPacketHeaderHTTP::Dechunk(cIZKPacket* target, cIZKPacket* source) {
    if (target == nullptr || source == nullptr || source->GetData() == nullptr) return false;
    Attach(target, mDirection);
    const uint64 sourceSize = source->GetSize();
    if (mHeaderSize > sourceSize) return false;
    target->SetDataSize(0);
    if (mHeaderSize > 0 && !target->GetOStream()->Write(source->GetData(), mHeaderSize)) return false;
    if (!mpResponse) return false;
    uint64 content = 0;
    for (const cChunkEntry& entry : mChunks) {
        if (entry.mChunkSize == 0) continue;
        const uint64 end = static_cast<uint64>(entry.mDataOffset) + entry.mChunkSize;
        if (end > sourceSize) return false;
        if (!target->GetOStream()->Write(source->GetData() + entry.mDataOffset, entry.mChunkSize)) return false;
        content += entry.mChunkSize;
    }
    target->SetDataSize(mHeaderSize + content);
    mContentSize = content;
    mChunked = 0;
    mPartCount = 1;
    RecordContentLength();
    return true;
}

bool cZKPacketHeaderHTTP::Finalize(cIZKConnection* connection) {
    if (mDirection == kDirectionResponse) {
        // A switch of protocol (101) leaves the connection to the new protocol: neither kept for
        // requests nor closed.
        if (mpResponse && connection != nullptr && mpResponse->GetStatusCode() != 101) {
            const bool lastPart = mPartIndex + 1 >= mPartCount;
            if (!mEndsAtClose && mpResponse->KeepsConnection()) {
                connection->AddFlags(cIZKConnection::kFlagsKeepAlive);
            } else if (lastPart) {
                // Closing after the first part of a longer answer would lose the rest of it.
                connection->AddFlags(cIZKConnection::kFlagsSingleUse);
            }
        }
        return true;
    }
    if (mDirection == kDirectionRequest) {
        if (!mpRequest || mpPacket == nullptr) return false;
        // A message in parts hands its body to the owner part by part; only a whole one is read
        // into the request.
        if (mPartCount > 1) return true;
        cZKIStream* in = mpPacket->GetIStream();
        in->Rewind();
        if (mHeaderSize <= mpPacket->GetSize()) in->Skip(mHeaderSize);
        bool ok = mpRequest->ReadPayload(*in);
        // A decoded chunked body announced no length: it is what the packet holds after the head.
        cIConfig* bag = GetBag();
        if (ok && bag != nullptr && bag->GetSint8(kKey_CONTENT_LENGTH) == nullptr && mContentSize > 0 &&
            in->GetRemaining() == mContentSize)
            ok = mpRequest->ReadBody(*in, mContentSize);
        in->Rewind();
        return ok;
    }
    ZKDebugLog("trying to finalize bidirectional isnt' possible");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Websocket framing

void cZKPacketHeaderWebSocket::Init(uint32 id) {
    mId = id;
    mPartIndex = 0;
    mPartCount = 1;
}

int32 cZKPacketHeaderWebSocket::ContinueFrom(cIZKPacketHeader* previous) {
    if (previous == nullptr) return kComplete;
    Init(previous->GetId());
    mPartIndex = previous->GetPartIndex() + 1;
    mPartCount = previous->GetPartCount();
    mStatusCode = previous->GetStatusCode();
    mChunked = previous->IsChunked() ? 1 : 0;
    mContentType = previous->GetContentType();
    mRemainingSize = previous->GetRemainingSize();
    mHeaderParsed = 1;
    return kComplete;
}

uint64 cZKPacketHeaderWebSocket::GetPacketSize() { return mpPacket != nullptr ? mpPacket->GetSize() : 0; }

uint64 cZKPacketHeaderWebSocket::GetRemainingSize() {
    const uint64 frame = mHeaderSize + mPayloadLength;
    const uint64 size = GetPacketSize();
    return frame > size ? frame - size : 0;
}

bool cZKPacketHeaderWebSocket::IsIncomplete() { return GetPacketSize() < mHeaderSize + mPayloadLength; }

bool cZKPacketHeaderWebSocket::HasOverflow() { return mHeaderSize + mPayloadLength < GetPacketSize(); }

uint64 cZKPacketHeaderWebSocket::GetOverflowSize() {
    const uint64 frame = mHeaderSize + mPayloadLength;
    const uint64 size = GetPacketSize();
    return size > frame ? size - frame : 0;
}

uint8* cZKPacketHeaderWebSocket::GetOverflowData() {
    if (GetOverflowSize() == 0) return nullptr;
    return mpPacket->GetData() + mHeaderSize + mPayloadLength;
}

uint8* cZKPacketHeaderWebSocket::TruncateOverflow() {
    if (mpPacket == nullptr) return nullptr;
    if (GetOverflowSize() != 0) mpPacket->SetDataSize(mHeaderSize + mPayloadLength);
    return mpPacket->GetData();
}

int32 cZKPacketHeaderWebSocket::ValidatePacket(uint64) {
    if (mpPacket == nullptr) return kIncomplete;
    if (!mHeaderParsed) {
        mpPacket->SetByteOrder(kBigEndian);
        mHeaderSize = 0;
        const uint64 size = GetPacketSize();
        if (size < 2) return kIncomplete;
        cZKIStream* in = mpPacket->GetIStream();
        in->Rewind();
        mFrameWord = 0;
        mPayloadLength = 0;
        mMaskingKey = 0;
        uint16 word = 0;
        in->ReadUInt16(word);
        mFrameWord = word;
        mHeaderSize = 2;
        // Every opcode is framed by its length: the websocket that reads the frame fails the
        // connection (1002) on one it does not know, instead of the bytes being dropped here and
        // the payload read as the next frame.
        const uint32 length7 = mFrameWord & 0x7F;
        const uint64 need = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + (IsMasked() ? 4 : 0);
        if (size < need) {
            in->Rewind();
            return kIncomplete;
        }
        uint64 length = length7;
        if (length7 == 126) {
            uint16 n = 0;
            in->ReadUInt16(n);
            length = n;
            mHeaderSize += 2;
        } else if (length7 == 127) {
            in->ReadUInt64(length);
            mHeaderSize += 8;
        }
        // Also refuses a 64-bit length with the top bit set, which RFC 6455 forbids.
        if (length > ZKNet::kMaxWebSocketPayload) {
            ZKLog(3, kLogNETW, "cZKPacketHeaderWebSocket::ValidatePacket() frame payload larger than %u bytes",
                  static_cast<unsigned>(ZKNet::kMaxWebSocketPayload));
            in->Rewind();
            return kCorrupt;
        }
        if (IsMasked()) {
            uint32 key = 0;
            in->ReadUInt32(key);
            mMaskingKey = key;
            mHeaderSize += 4;
        }
        mPayloadLength = length;
        mHeaderParsed = 1;
        in->Rewind();
    }
    const bool incomplete = IsIncomplete();
    const bool overflow = HasOverflow();
    if (incomplete) return overflow ? kPartComplete : kIncomplete;
    if (!overflow) return kComplete;
    if (mPartCount > 1 && mPartIndex < mPartCount - 1) return kPartComplete;
    return kCompleteWithOverflow;
}

uint64 ZKNet::WebSocketFrameLength(const uint8* p, uint64 n) {
    if (p == nullptr || n < 2) return 0;
    const uint32 length7 = p[1] & 0x7F;
    const uint64 head = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((p[1] & 0x80) != 0 ? 4 : 0);
    if (n < head) return 0;
    uint64 length = length7;
    if (length7 == 126) length = (static_cast<uint64>(p[2]) << 8) | p[3];
    if (length7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    }
    if (length > kMaxWebSocketPayload) return 0;
    return n - head >= length ? head + length : 0;
}

uint64 cZKPacketHeaderHTTPToWebSocket::BytesKeptAfterUpgrade(const uint8* body, uint64 held) {
    // A frame cut by the end of the read would be framed apart from its rest: it stays overflow,
    // framed whole by the websocket framing once the connection has switched.
    uint64 at = 0;
    for (uint64 n = 0; at < held && (n = ZKNet::WebSocketFrameLength(body + at, held - at)) != 0;) at += n;
    return at;
}
