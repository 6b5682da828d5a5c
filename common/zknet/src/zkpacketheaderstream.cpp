/*
 * Finds where one protocol message ends in the bytes a packet holds so far, for line-based, raw
 * and BitTorrent streams. The ValidatePacket() methods that find a boundary set mFound, while the
 * others keep asking for more data or refuse it. The shared helpers compare the packet size with
 * MessageEnd() to tell missing bytes from surplus ones. Surplus has to be read through
 * GetOverflowData() before TruncateOverflow() sets the packet size back to the message end.
 */
#include "zkassert.h"
#include "zklog.h"
#include "zkpacket.h"
#include "zkpacketheaderbittorrent.h"
#include "zkpacketheadersmtp.h"
#include "zkpacketheadertelnet.h"

// ---------------------------------------------------------------------------------------------
// Shared by all stream framings

uint64 cZKPacketHeaderStream::GetPacketSize() { return mpPacket != nullptr ? mpPacket->GetSize() : 0; }

bool cZKPacketHeaderStream::IsIncomplete() { return GetPacketSize() < MessageEnd(); }

bool cZKPacketHeaderStream::HasOverflow() { return MessageEnd() < GetPacketSize(); }

uint64 cZKPacketHeaderStream::GetOverflowSize() {
    const uint64 size = GetPacketSize();
    // Both sizes are unsigned, so subtracting without this test would turn a short packet into a
    // huge overflow.
    return size > MessageEnd() ? size - MessageEnd() : 0;
}

uint8* cZKPacketHeaderStream::GetOverflowData() {
    if (GetOverflowSize() == 0) return nullptr;
    return mpPacket->GetData() + MessageEnd();
}

uint8* cZKPacketHeaderStream::TruncateOverflow() {
    if (mpPacket == nullptr) return nullptr;
    if (GetOverflowSize() != 0) mpPacket->SetDataSize(MessageEnd());
    return mpPacket->GetData();
}

// ---------------------------------------------------------------------------------------------
// Line framing

uint64 cZKPacketHeaderLine::ComputeContentSize() {
    // The content runs through the last newline, so several lines can pass as one message:
    // "ab\ncd" gives 3 and leaves a tail of 2.
    mContentSize = 0;
    const uint64 size = GetPacketSize();
    if (size == 0 || mpPacket->GetData() == nullptr) return 0;
    const uint8* d = mpPacket->GetData();
    // From the end: only the tail is ever searched, and a tail is at most kMaxLineTail long
    // before the packet is refused.
    for (uint64 i = size; i > 0; --i) {
        if (d[i - 1] == '\n') {
            mContentSize = i;
            break;
        }
        if (size - i > ZKNet::kMaxLineTail) break;
    }
    return mContentSize;
}

// Without a newline no content size exists yet, so the unfinished line counts as incomplete
// whatever MessageEnd() gives.
bool cZKPacketHeaderLine::IsIncomplete() { return GetPacketSize() > 0 && mContentSize == 0; }

bool cZKPacketHeaderLine::HasOverflow() {
    // A line still waiting for its newline must not be taken for surplus after a message.
    if (GetPacketSize() > 0 && mContentSize == 0) return false;
    return cZKPacketHeaderStream::HasOverflow();
}

int32 cZKPacketHeaderLine::ValidatePacket(uint64) {
    // The boundary is kept once found, but overflow is tested again because the packet size can
    // change between calls.
    if (mFound) return HasOverflow() ? kCompleteWithOverflow : kComplete;
    FindHeaderEnd();
    DetermineContentType();
    const uint64 size = GetPacketSize();
    if (ComputeContentSize() == 0) {
        if (size > ZKNet::kMaxLineTail) {
            ZKLog(3, kLogNETW, "cZKPacketHeaderTelnet::ValidatePacket() line longer than %u bytes",
                  static_cast<unsigned>(ZKNet::kMaxLineTail));
            return kCorrupt;
        }
        return kIncomplete;
    }
    // The backward search tests one position past the limit before it stops, so a newline followed
    // by kMaxLineTail + 1 bytes is found there and refused here.
    if (size - mContentSize > ZKNet::kMaxLineTail) {
        ZKLog(3, kLogNETW, "cZKPacketHeaderTelnet::ValidatePacket() line longer than %u bytes",
              static_cast<unsigned>(ZKNet::kMaxLineTail));
        return kCorrupt;
    }
    mFound = 1;
    return HasOverflow() ? kCompleteWithOverflow : kComplete;
}

// Never reports a complete message: it holds data up to kMaxPendingSize and treats anything larger
// as corrupt.
int32 cZKPacketHeaderPending::ValidatePacket(uint64) {
    if (GetPacketSize() > ZKNet::kMaxPendingSize) {
        ZKLog(3, kLogNETW, "cZKPacketHeaderPending::ValidatePacket() more than %u bytes held",
              static_cast<unsigned>(ZKNet::kMaxPendingSize));
        return kCorrupt;
    }
    return kIncomplete;
}

// ---------------------------------------------------------------------------------------------
// Raw framing

int32 cZKPacketHeaderRaw::ValidatePacket(uint64) {
    if (!FindHeaderEnd()) return kIncomplete;
    ComputeContentSize();
    mFound = 1;
    return kComplete;
}

// ---------------------------------------------------------------------------------------------
// BitTorrent framing

bool cZKPacketHeaderBitTorrentMessage::FindHeaderEnd() {
    mHeaderSize = 0;
    if (GetPacketSize() < 4) return false;
    mHeaderSize = 4;
    return true;
}

uint64 cZKPacketHeaderBitTorrentMessage::ComputeContentSize() {
    mContentSize = 0;
    if (GetPacketSize() < 4) return 0;
    const uint8* d = mpPacket->GetData();
    // The length prefix is big-endian, so 00 00 01 05 gives 261. Widening before the shift keeps a
    // first byte of 0x80 or more from reaching the sign bit of an int.
    mContentSize = (static_cast<uint64>(d[0]) << 24) | (static_cast<uint64>(d[1]) << 16) |
                   (static_cast<uint64>(d[2]) << 8) | static_cast<uint64>(d[3]);
    return mContentSize;
}

int32 cZKPacketHeaderBitTorrentMessage::ValidatePacket(uint64) {
    if (mFound) return kComplete;
    if (!FindHeaderEnd()) return kIncomplete;
    ValidateHeader();
    ComputeContentSize();
    DetermineContentType();
    mFound = 1;
    // Complete means that the length is known. The body may still be arriving, which
    // IsIncomplete() shows by comparing sizes.
    return kComplete;
}

bool cZKPacketHeaderBitTorrentHandshake::FindHeaderEnd() {
    mHeaderSize = 0;
    return GetPacketSize() >= 1;
}

uint64 cZKPacketHeaderBitTorrentHandshake::ComputeContentSize() {
    mContentSize = 0;
    const uint64 size = GetPacketSize();
    if (size == 0) return 0;
    const uint64 nameLength = mpPacket->GetData()[0];
    // The header size stays 0, so the length byte itself counts as content: a name length of 19
    // needs 48 bytes. Until they are all there, or if the length is 0, the content size stays 0.
    if (nameLength != 0 && size >= nameLength + 29) mContentSize = nameLength + 29;
    return mContentSize;
}

bool cZKPacketHeaderBitTorrentPeerId::FindHeaderEnd() {
    mHeaderSize = 0;
    return GetPacketSize() >= 1;
}
