// The packet as a byte buffer and as a typed stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zkassert_capture.h"
#include "zkmemory.h"
#include "zkpacket.h"

namespace {

// Copies from the start of the data, not from the read position, so bytes already read still show.
// On a packet without a buffer both pointers are null and the vector comes out empty.
std::vector<uint8> Bytes(cZKPacket& p) { return std::vector<uint8>(p.GetData(), p.GetData() + p.GetSize()); }

// The size test keeps the null data pointer of a packet without a buffer away from the string
// constructor.
std::string Text(cZKPacket& p) {
    return p.GetSize() ? std::string(reinterpret_cast<const char*>(p.GetData()), p.GetSize()) : std::string();
}

}  // namespace

TEST(Packet, FreshPacket) {
    cZKPacket p;
    EXPECT_EQ(p.GetData(), nullptr);
    EXPECT_EQ(p.GetWritePointer(), nullptr);
    EXPECT_EQ(p.GetSize(), 0u);
    EXPECT_EQ(p.GetRemaining(), 0u);
    // The flag records a failed seek, not a position at the end, so it is clear even though
    // nothing remains to be read.
    EXPECT_FALSE(p.IsEOF());
    EXPECT_EQ(p.GetClassId(), 50u);
    // Both stream bases have a byte order of their own, so the call has to name the side it asks.
    EXPECT_EQ(p.cZKIStream::GetByteOrder(), kLittleEndian);
    EXPECT_EQ(p.GetIStream(), static_cast<cZKIStream*>(&p));
    EXPECT_EQ(p.GetOStream(), static_cast<cZKOStream*>(&p));
}

TEST(Packet, WriteGrowsInSteps) {
    cZKPacket p;
    // A null source and a zero length are both refused before any buffer is made, which the
    // capacity of 0 confirms.
    EXPECT_FALSE(p.Write(nullptr, 4));
    EXPECT_FALSE(p.Write("x", 0));
    EXPECT_EQ(p.GetCapacity(), 0u);
    ASSERT_TRUE(p.Write("abc", 3));
    EXPECT_EQ(p.GetCapacity(), 128u);
    // 3 + 200 = 203 bytes no longer fit in 128, and the next multiple of 128 is 256.
    std::string big(200, 'z');
    ASSERT_TRUE(p.Write(big.data(), big.size()));
    EXPECT_EQ(p.GetCapacity(), 256u);
    EXPECT_EQ(Text(p), "abc" + big);
    EXPECT_EQ(p.GetWritePointer(), p.GetData() + 203);
    // Growth must leave the bytes behind the data zeroed; here these are offsets 203 to 255.
    for (uint64 i = p.GetSize(); i < p.GetCapacity(); ++i) ASSERT_EQ(p.GetData()[i], 0);
}

TEST(Packet, WriteOfItsOwnBytesAcrossAGrowth) {
    cZKPacket p;
    std::string head(100, 'h');
    ASSERT_TRUE(p.Write(head.data(), head.size()));
    // The source lies in the very buffer this write has to replace: 100 + 100 = 200 exceeds the
    // capacity of 128. The old bytes must stay readable until they are copied, or the second half
    // would be garbage.
    ASSERT_TRUE(p.Write(p.GetData(), p.GetSize()));
    EXPECT_EQ(Text(p), head + head);
}

TEST(Packet, ReadSkipSeek) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("abcdef", 6));
    char buffer[8];
    // The fill pattern shows whether a refused read touched the caller's buffer. Seven bytes are
    // asked for and six are there, so nothing at all may be copied.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(p.Read(buffer, 7));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(p.Tell(), 0u);
    EXPECT_FALSE(p.IsEOF()) << "a short read raises no flag on a packet";
    ASSERT_TRUE(p.Read(buffer, 2));
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(p.GetRemaining(), 4u);

    cZKAssertCapture capture;
    // Four bytes remain after the read of two, so skipping five is refused as a whole instead of
    // stopping at the end.
    EXPECT_FALSE(p.Skip(5));
    EXPECT_EQ(p.Tell(), 2u);
    EXPECT_FALSE(p.IsEOF());
    EXPECT_EQ(capture.Count(), 0u) << "a refused skip is not reported";
    EXPECT_TRUE(p.Skip(4));
    EXPECT_EQ(p.GetRemaining(), 0u);
    // A position equal to the size is valid: it is the end, with nothing left to read.
    EXPECT_TRUE(p.Seek(6));
    EXPECT_TRUE(p.Seek(1));

    // One past the end is refused. Unlike a short read or skip, this sets the flag and makes a
    // report, and the position stays at 1.
    EXPECT_FALSE(p.Seek(7));
    EXPECT_EQ(p.Tell(), 1u);
    EXPECT_TRUE(p.IsEOF());
    EXPECT_TRUE(p.GetOStream()->IsEOF()) << "one flag for both sides";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKPacket::Seek() tried to seek past the end of the stream");

    p.Rewind();
    EXPECT_EQ(p.Tell(), 0u);
    EXPECT_TRUE(p.Read(buffer, 6));
}

// The three integers take 2 + 4 + 8 = 14 bytes with no padding between them, so the expected bytes
// also fix the layout.
TEST(Packet, ByteOrderForEveryWidth) {
    struct {
        int32 order;
        std::vector<uint8> expected;
    } cases[] = {
        {kLittleEndian, {0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {kBigEndian, {0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        cZKPacket p;
        // One call on the packet must set the order of the input and the output side; if they
        // differed, values would come back swapped.
        p.SetByteOrder(c.order);
        EXPECT_EQ(p.cZKIStream::GetByteOrder(), c.order);
        EXPECT_EQ(p.cZKOStream::GetByteOrder(), c.order);
        ASSERT_TRUE(p.WriteInt16(0x0102));
        ASSERT_TRUE(p.WriteUInt32(0x01020304));
        ASSERT_TRUE(p.WriteInt64(0x0102030405060708ll));
        EXPECT_EQ(Bytes(p), c.expected);
        int16 a = 0;
        uint32 b = 0;
        int64 d = 0;
        // The reads must follow the order and widths of the writes, and && guarantees that they
        // run from left to right.
        ASSERT_TRUE(p.ReadInt16(a) && p.ReadUInt32(b) && p.ReadInt64(d));
        EXPECT_EQ(a, 0x0102);
        EXPECT_EQ(b, 0x01020304u);
        EXPECT_EQ(d, 0x0102030405060708ll);
        // 3.25 has an exact binary form, so the comparison can demand equality. The float is
        // appended at offset 14, just where the reads stopped.
        const float f = 3.25f;
        ASSERT_TRUE(p.WriteFloat(f));
        float g = 0;
        ASSERT_TRUE(p.ReadFloat(g));
        EXPECT_EQ(g, f);
    }
}

TEST(Packet, WebsocketFrameHeaderReadsBigEndian) {
    // FIN + text opcode, 16-bit extended length 300, then a 64-bit length frame.
    const uint8 wire[] = {0x81, 0x7E, 0x01, 0x2C, 0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00};
    cZKPacket p;
    ASSERT_TRUE(p.Write(wire, sizeof wire));
    // The order matters to typed reads and not to the raw bytes already stored, so it can be set
    // after the write. Bytes 01 2C then read as 0x012C = 300; little endian would give 0x2C01 =
    // 11265.
    p.SetByteOrder(kBigEndian);
    uint8 first = 0, second = 0;
    uint16 length16 = 0;
    uint64 length64 = 0;
    ASSERT_TRUE(p.ReadUInt8(first) && p.ReadUInt8(second) && p.ReadUInt16(length16));
    EXPECT_EQ(first, 0x81);
    // The low seven bits hold the length code: 126 announces a 16-bit length and 127, in the
    // second frame, a 64-bit one.
    EXPECT_EQ(second & 0x7F, 126);
    EXPECT_EQ(length16, 300);
    ASSERT_TRUE(p.ReadUInt8(first) && p.ReadUInt8(second) && p.ReadUInt64(length64));
    EXPECT_EQ(length64, 65536u);
}

TEST(Packet, HttpHeadAndBody) {
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody";
    cZKPacket p;
    ASSERT_TRUE(p.Write(request.data(), request.size()));
    uint64 end = 0;
    // Find reports an offset and leaves the read position alone. The first line ends at 14, its
    // line break at 16 and the seven characters of the Host line at 23, where the blank line's
    // match starts.
    ASSERT_TRUE(p.Find(end, cZKString("\r\n\r\n")));
    EXPECT_EQ(end, 23u);
    EXPECT_EQ(p.Tell(), 0u);
    cZKString line;
    uint32 count = 0;
    // The delimiter is consumed but neither stored nor counted, so the count is 14 while the
    // position moves on by 16.
    ASSERT_TRUE(p.ReadUntil(line, &count, "\r\n"));
    EXPECT_STREQ(line.GetString(), "GET / HTTP/1.1");
    EXPECT_EQ(count, 14u);
    ASSERT_TRUE(p.ReadUntil(line, &count, "\r\n"));
    // The second call took the Host line; this one meets a delimiter at once. An empty line is a
    // success with count 0, which marks the end of the head.
    ASSERT_TRUE(p.ReadUntil(line, &count, "\r\n"));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p.GetRemaining(), 4u);
    // The body holds no delimiter, so the call fails and consumes nothing; a caller can try again
    // once more bytes have arrived.
    EXPECT_FALSE(p.ReadUntil(line, &count, "\r\n"));
    EXPECT_EQ(p.GetRemaining(), 4u);
    EXPECT_FALSE(p.IsEOF()) << "the packet's reads raise no flag";
}

TEST(Packet, FindsTheHeaderEndAfterALoneCarriageReturn) {
    cZKPacket p;
    // A match begun at offset 0 breaks at offset 1, and that same byte starts the real match. A
    // search that went on behind the mismatch would miss it.
    ASSERT_TRUE(p.Write("\r\r\n\r\n", 5));
    uint64 at = 0;
    ASSERT_TRUE(p.Find(at, cZKString("\r\n\r\n")));
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(p.Tell(), 0u);
}

TEST(Packet, CountedStringsAndNegativeLength) {
    for (int32 order : {kLittleEndian, kBigEndian}) {
        cZKPacket p;
        p.SetByteOrder(order);
        ASSERT_TRUE(p.WriteString("hey", 3));
        // These four bytes stand where ReadString expects the next string's count. Taken as
        // unsigned, -1 would be a huge length, so it must be refused.
        ASSERT_TRUE(p.WriteInt32(-1));
        ASSERT_TRUE(p.Write("zz", 2));
        char buffer[8];
        ASSERT_TRUE(p.ReadString(buffer, 7));
        EXPECT_STREQ(buffer, "hey");
        const uint64 before = p.Tell();
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_FALSE(p.ReadString(buffer, 7));
        // The refused read also gives back the count it had to look at, so the position is what it
        // was before the call.
        EXPECT_EQ(p.Tell(), before);
        EXPECT_EQ(buffer[0], 'x');
    }
}

TEST(Packet, ViewsShareOneCountAndReleaseFreesThePacket) {
    cZKPacket* raw = new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket();
    // The holder takes the first reference; raw stays a plain pointer for the address comparisons
    // below.
    tAutoRefCount<cZKPacket> packet(raw);
    ASSERT_TRUE(packet->Write("x", 1));
    // With several interface bases, each view can have its own address inside the object. The
    // expected pointers are therefore made by the compiler's casts and compared exactly.
    struct {
        uint32 iid;
        void* expected;
    } cases[] = {
        {kIID_cIObject, static_cast<cIZKPacket*>(raw)},
        {kIID_cIZKPacket, static_cast<cIZKPacket*>(raw)},
        {kIID_cIZKSerializable, static_cast<cIZKSerializable*>(raw)},
        {kIID_cIZKSerializableStream, static_cast<cIZKSerializableStream*>(raw)},
        {kIID_cIZKIStream, static_cast<cIZKIStream*>(raw)},
        {kIID_cIZKOStream, static_cast<cIZKOStream*>(raw)},
    };
    std::vector<cIObject*> taken;
    for (const auto& c : cases) {
        void* out = nullptr;
        ASSERT_TRUE(packet->QueryInterface(c.iid, &out)) << c.iid;
        EXPECT_EQ(out, c.expected) << c.iid;
        // A void pointer carries no type, so a stream view must first be cast back to the
        // interface it was returned as; only then does the step to cIObject adjust the address
        // correctly.
        taken.push_back(c.iid == kIID_cIZKIStream   ? static_cast<cIObject*>(static_cast<cIZKIStream*>(out))
                        : c.iid == kIID_cIZKOStream ? static_cast<cIObject*>(static_cast<cIZKOStream*>(out))
                                                    : static_cast<cIObject*>(static_cast<cIZKPacket*>(out)));
    }
    // One reference of the holder plus one for each of the six successful queries.
    EXPECT_EQ(packet->GetRefCount(), 7);
    // Starts as a non-null value, so the null found afterwards proves that a failed query clears
    // the output.
    void* none = &none;
    EXPECT_FALSE(packet->QueryInterface(kIID_cIZKRecord, &none));
    EXPECT_EQ(none, nullptr);
    for (cIObject* o : taken) o->Release();
    EXPECT_EQ(packet->GetRefCount(), 1);
    // The last reference through the output view destroys the whole packet.
    cZKOStream* out = packet->GetOStream();
    // This reference must be taken before the holder lets go; otherwise the packet would be
    // destroyed there and out would dangle.
    out->AddRef();
    packet.Release();
    EXPECT_EQ(out->Release(), 0);
}

TEST(Packet, IsNeverSerialisedAsAWhole) {
    cZKPacket p, wire;
    ASSERT_TRUE(p.Write("abc", 3));
    // These overloads take a stream instead of bytes. They refuse and put nothing on the target,
    // as the size of wire shows at the end.
    EXPECT_FALSE(p.Write(*wire.GetOStream()));
    EXPECT_FALSE(p.Read(*wire.GetIStream()));
    EXPECT_FALSE(p.ReadCompressed(*wire.GetIStream()));
    EXPECT_FALSE(p.WriteCompressed(*wire.GetOStream()));
    EXPECT_EQ(wire.GetSize(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The packet's own fields and growth

TEST(Packet, NewPacketHasNoBufferAndEmptyFields) {
    cZKPacket p;
    EXPECT_EQ(p.GetReadPointer(), nullptr);
    EXPECT_EQ(p.GetTrueSize(), 0u);
    EXPECT_EQ(p.GetFreeSize(), 0u);
    EXPECT_EQ(p.GetUnreadSize(), 0u);
    EXPECT_EQ(p.GetLastUpdateSize(), 0u);
    EXPECT_EQ(p.GetRequestId(), 0u);
    EXPECT_EQ(p.GetTimestamp(), 0u);
    EXPECT_EQ(p.GetFirstTag(), 0u);
    EXPECT_EQ(p.GetSecondTag(), 0u);
    EXPECT_EQ(p.GetHeader(), nullptr);
    EXPECT_FALSE(p.HasError());
    EXPECT_EQ(p.GetMaxSize(), cZKPacket::kDefaultMaxSize);
    ASSERT_TRUE(p.Write("x", 1));
    EXPECT_EQ(p.GetTrueSize(), 128u);
    EXPECT_EQ(p.GetFreeSize(), 127u);
}

// The sum of data and request is what gets rounded up, not the old capacity doubled: writes of
// 100, 100 and 100 go through 128 and 256 to 384, since 300 lies above 256.
TEST(Packet, GrowthMakesRoomForExactlyTheRequestRoundedTo128) {
    const struct {
        std::vector<uint64> writes;
        uint64 trueSize;
        uint64 dataSize;
    } cases[] = {
        {{1}, 128, 1},
        {{128}, 128, 128},
        {{128, 1}, 256, 129},
        {{1, 127}, 128, 128},
        {{129}, 256, 129},
        {{100, 100, 100}, 384, 300},
        {{1000}, 1024, 1000},
    };
    for (const auto& c : cases) {
        cZKPacket p;
        std::string expected;
        for (uint64 n : c.writes) {
            // Each chunk's letter depends on its offset, so a lost or misplaced chunk shows:
            // offsets 0, 100 and 200 give a, w and s.
            const std::string chunk(n, static_cast<char>('a' + expected.size() % 26));
            ASSERT_TRUE(p.Write(chunk.data(), n));
            expected += chunk;
        }
        EXPECT_EQ(p.GetTrueSize(), c.trueSize) << c.writes.size();
        EXPECT_EQ(p.GetSize(), c.dataSize);
        EXPECT_EQ(Text(p), expected);
    }
}

TEST(Packet, GrowToHoldAdditionalReallocatesOnlyWhenTheFreeSizeIsNotLarger) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("abcdefghij", 10));  // 118 free
    const uint8* before = p.GetData();
    // False here means that no reallocation was needed. A request beyond the limit returns false
    // as well, so a caller that must tell them apart has to look at the free size.
    EXPECT_FALSE(p.GrowToHoldAdditional(117)) << "enough room already";
    EXPECT_EQ(p.GetData(), before);
    EXPECT_EQ(p.GetTrueSize(), 128u);
    // 10 + 118 = 128 is already a multiple of the step, so the buffer is replaced by one of the
    // same size. Pointers taken before a call that returns true must not be used afterwards.
    EXPECT_TRUE(p.GrowToHoldAdditional(118)) << "an exact fit still reallocates";
    EXPECT_EQ(p.GetTrueSize(), 128u);
    EXPECT_TRUE(p.GrowToHoldAdditional(1000));
    EXPECT_EQ(p.GetTrueSize(), 1024u + 0u) << "10 + 1000 rounded to 128";
    EXPECT_EQ(p.GetSize(), 10u);
    EXPECT_EQ(Text(p), "abcdefghij");
    for (uint64 i = p.GetSize(); i < p.GetTrueSize(); ++i) ASSERT_EQ(p.GetData()[i], 0) << i;
}

TEST(Packet, SocketStyleFillThroughTheWritePointer) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("HTTP", 4));
    // Room is reserved before the write pointer is taken, because growing can move the buffer.
    ASSERT_TRUE(p.GrowToHoldAdditional(4096));
    const std::string received = "/1.1 200 OK\r\n";
    std::memcpy(p.GetWritePointer(), received.data(), received.size());
    // Bytes copied through the pointer are not data until this call moves the end of the data over
    // them.
    p.UpdateSize(received.size());
    EXPECT_EQ(p.GetLastUpdateSize(), received.size());
    EXPECT_EQ(Text(p), "HTTP" + received);
    EXPECT_EQ(p.GetFreeSize(), p.GetTrueSize() - p.GetSize());

    cZKAssertCapture capture;
    const uint64 size = p.GetSize();
    p.UpdateSize(p.GetFreeSize() + 1);
    EXPECT_EQ(p.GetSize(), size) << "more than the buffer holds is dropped";
    EXPECT_EQ(p.GetLastUpdateSize(), p.GetFreeSize() + 1) << "but still recorded";
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKPacket::UpdateSize() Attempt to set datasize greater than truesize");
    // The refused update left the size as it was, so the free size is still the same and can be
    // filled to the last byte.
    p.UpdateSize(p.GetFreeSize());
    EXPECT_EQ(p.GetFreeSize(), 0u) << "exactly the free size fits";
}

TEST(Packet, ReadPointerAndUnreadSizeFollowTheReads) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("0123456789", 10));
    char two[2];
    ASSERT_TRUE(p.Read(two, 2));
    EXPECT_EQ(p.GetReadPointer(), p.GetData() + 2);
    EXPECT_EQ(p.GetUnreadSize(), 8u);
    EXPECT_EQ(*p.GetReadPointer(), '2');
    ASSERT_TRUE(p.Skip(8));
    EXPECT_EQ(p.GetUnreadSize(), 0u);
    EXPECT_EQ(p.GetReadPointer(), p.GetWritePointer());
}

TEST(Packet, SetDataSizeCutsButNeverPastTheBuffer) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("message|next", 12));
    ASSERT_TRUE(p.Skip(10));
    // The read position was 10 and the new end is 7, so the position is pulled back; otherwise the
    // unread size, size minus position, would underflow.
    p.SetDataSize(7);
    EXPECT_EQ(Text(p), "message");
    EXPECT_EQ(p.Tell(), 7u) << "the read position never lies past the data";
    EXPECT_EQ(p.GetUnreadSize(), 0u);

    cZKAssertCapture capture;
    p.SetDataSize(p.GetTrueSize() + 1);
    EXPECT_EQ(p.GetSize(), 7u);
    EXPECT_EQ(capture.Count(), 1u);
    // The size can also go up without a write: 121 more bytes of the buffer now count as data.
    p.SetDataSize(p.GetTrueSize());
    EXPECT_EQ(p.GetSize(), 128u) << "up to the true size is allowed";
}

TEST(Packet, SeekToTheEndAndTheStickyErrorFlag) {
    cZKPacket p;
    ASSERT_TRUE(p.Write("abcd", 4));
    cZKAssertCapture capture;
    EXPECT_TRUE(p.Seek(4));
    EXPECT_EQ(p.GetRemaining(), 0u);
    EXPECT_FALSE(p.IsEOF());
    EXPECT_FALSE(p.Seek(5));
    EXPECT_EQ(p.Tell(), 4u);
    // A later successful seek moves the position but does not clear the flag, so the flag cannot
    // tell whether the latest call worked.
    EXPECT_TRUE(p.Seek(0));
    EXPECT_TRUE(p.GetIStream()->IsEOF()) << "a failed seek is remembered for the packet's life";
    EXPECT_TRUE(p.GetOStream()->IsEOF());
    EXPECT_FALSE(p.HasError()) << "the packet itself reports no error";
    EXPECT_EQ(capture.Count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The size limit

TEST(Packet, GrowthStopsAtTheMaximumSize) {
    const struct {
        uint64 max;
        uint64 first;
        uint64 second;
        bool secondFits;
        uint64 trueSize;
    } cases[] = {
        {1000, 1000, 1, false, 1000},   // the rounding never passes the limit
        {1000, 999, 1, true, 1000},
        {8192, 8000, 192, true, 8192},  // an IRC line exactly at its limit
        {8192, 8000, 193, false, 8064},
        {256, 128, 128, true, 256},
    };
    // Rounding is capped by the limit: 1000 would round to 1024 but gets 1000. In the refused 8192
    // case the first write rounds 8000 up to 8064, and 8193 bytes then exceed the limit, so the
    // buffer stays at 8064.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        cZKPacket p;
        p.SetMaxSize(c.max);
        const std::string a(c.first, 'a'), b(c.second, 'b');
        ASSERT_TRUE(p.Write(a.data(), a.size()));
        EXPECT_EQ(p.Write(b.data(), b.size()), c.secondFits);
        EXPECT_EQ(p.GetTrueSize(), c.trueSize);
        EXPECT_EQ(Text(p), c.secondFits ? a + b : a) << "a refused write changes nothing";
        EXPECT_LE(p.GetTrueSize(), c.max);
    }
}

TEST(Packet, HugeRequestsFailWithoutAllocating) {
    // The large counts catch arithmetic slips: 3 + UINT64_MAX wraps to 2, 0x100000000 + 5 cut to
    // 32 bits is 5, and UINT64_MAX - 100 survives the addition but wraps when rounded up to 128.
    const uint64 counts[] = {cZKPacket::kDefaultMaxSize + 1, 0xFFFFFFFFull, 0x100000000ull + 5, UINT64_MAX,
                             UINT64_MAX - 100};
    for (uint64 n : counts) {
        cZKPacket p;
        ASSERT_TRUE(p.Write("abc", 3));
        EXPECT_FALSE(p.GrowToHoldAdditional(n)) << n;
        EXPECT_EQ(p.GetTrueSize(), 128u) << n;
        EXPECT_EQ(Text(p), "abc");
    }
    cZKPacket limited;
    limited.SetMaxSize(10);
    ASSERT_TRUE(limited.Write("0123456789", 10));
    // Lowering the limit keeps the ten bytes already stored. The buffer was capped at 10 and is
    // full, so even one more byte needs the growth that is now refused.
    limited.SetMaxSize(4);
    EXPECT_FALSE(limited.Write("x", 1)) << "a limit below the data stops all growth";
    EXPECT_EQ(limited.GetSize(), 10u);
}

TEST(Packet, AFullDefaultSizedPacketStillWorks) {
    cZKPacket p;
    ASSERT_TRUE(p.GrowToHoldAdditional(cZKPacket::kDefaultMaxSize));
    EXPECT_EQ(p.GetTrueSize(), cZKPacket::kDefaultMaxSize);
    // Counts the whole reserved buffer as data without copying anything, which leaves no free byte
    // and no room to grow.
    p.UpdateSize(cZKPacket::kDefaultMaxSize);
    EXPECT_EQ(p.GetSize(), cZKPacket::kDefaultMaxSize);
    EXPECT_FALSE(p.Write("x", 1));
    EXPECT_FALSE(p.WriteUInt32(7)) << "the typed writes fail the same way";
}

// ---------------------------------------------------------------------------------------------
// Hand-over between threads

namespace {

// Counts destructions in a counter outside the object, so the count can still be read once the
// packet is gone. The counter is not owned and must outlive the packet.
class cCountedPacket : public cZKPacket {
public:
    explicit cCountedPacket(std::atomic<int>* destroyed) : mDestroyed(destroyed) {}
    ~cCountedPacket() override { ++*mDestroyed; }
    std::atomic<int>* mDestroyed;
};

}  // namespace

TEST(Packet, ReferencesFromManyThreadsThroughEveryView) {
    std::atomic<int> destroyed{0};
    cCountedPacket* raw = new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cCountedPacket(&destroyed);
    // Holds the packet for the whole test. Without it, a thread's Release could bring the count to
    // 0 and destroy the packet while the others still use it.
    raw->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([raw, t] {
            for (int i = 0; i < 2000; ++i) {
                void* out = nullptr;
                // Six threads over three views: 0 and 3 take the input stream, 1 and 4 the output
                // stream, 2 and 5 the packet, so each view is used by two threads at once.
                const uint32 iid = t % 3 == 0 ? kIID_cIZKIStream : t % 3 == 1 ? kIID_cIZKOStream : kIID_cIZKPacket;
                ASSERT_TRUE(raw->QueryInterface(iid, &out));
                if (iid == kIID_cIZKIStream) static_cast<cIZKIStream*>(out)->Release();
                else if (iid == kIID_cIZKOStream) static_cast<cIZKOStream*>(out)->Release();
                else static_cast<cIZKPacket*>(out)->Release();
            }
        });
    }
    // The counts mean something only after every thread has paired its queries with releases; one
    // lost update would leave a count other than 1 or destroy the packet early.
    for (auto& t : threads) t.join();
    EXPECT_EQ(raw->GetRefCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(raw->Release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Packet, FilledOnAWorkerAndReadAfterTheHandOver) {
    tAutoRefCount<cZKPacket> packet(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
    // The lambda holds a counted copy, so the worker has its own reference; the final count of 1
    // shows that it was given back.
    std::thread worker([p = packet] {
        p->SetByteOrder(kBigEndian);
        for (uint32 i = 0; i < 1000; ++i) ASSERT_TRUE(p->WriteUInt32(i));
        p->SetRequestId(77);
    });
    // The join orders all of the worker's writes before the reads below; the packet is handed over
    // and not used by both threads at once.
    worker.join();
    EXPECT_EQ(packet->GetRequestId(), 77u);
    for (uint32 i = 0; i < 1000; ++i) {
        uint32 v = 0;
        // The byte order travels with the packet, so this thread reads big endian without setting
        // it again.
        ASSERT_TRUE(packet->ReadUInt32(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_EQ(packet->GetRefCount(), 1);
}

// A read reserves a whole part; a short message gives most of it back and keeps its bytes, the
// read position and what follows it.
TEST(Packet, ShrinkToFitGivesBackUnusedRoomOfAReadPart) {
    struct cCase {
        uint64 mReserved;  // room reserved before the read
        size_t mReceived;  // bytes the read brought
        uint64 mCapacity;  // true size afterwards
    };
    const cCase cases[] = {
        {16384, 100, 128},     // a short request: rounded up to the growth step
        {16384, 4096, 4096},   // a quarter of the part: shrunk to an exact fit
        {16384, 4097, 16384},  // more than a quarter: kept
        {2048, 100, 2048},     // a small buffer is left as it is
        {16384, 0, 16384},     // nothing read: nothing to keep
    };
    for (const cCase& c : cases) {
        cZKPacket p;
        ASSERT_TRUE(p.GrowToHoldAdditional(c.mReserved));
        std::string received(c.mReceived, 'r');
        // A repeating alphabet instead of one letter, so bytes shifted by the move to a smaller
        // buffer would be noticed.
        for (size_t i = 0; i < received.size(); ++i) received[i] = static_cast<char>('a' + i % 26);
        if (!received.empty()) std::memcpy(p.GetWritePointer(), received.data(), received.size());
        p.UpdateSize(received.size());
        // Moves the read position off zero where there is enough data, so that a shrink which
        // reset it would fail the Tell check below.
        if (received.size() > 2) {
            ASSERT_TRUE(p.Skip(2));
        }
        p.ShrinkToFit();
        EXPECT_EQ(p.GetTrueSize(), c.mCapacity) << c.mReserved << "/" << c.mReceived;
        EXPECT_EQ(Text(p), received);
        EXPECT_EQ(p.Tell(), received.size() > 2 ? 2u : 0u);
        EXPECT_EQ(p.GetFreeSize(), p.GetTrueSize() - p.GetSize());
        // The room left is zeroed, and the packet grows again for the next read.
        for (uint64 i = p.GetSize(); i < p.GetTrueSize(); ++i) ASSERT_EQ(p.GetData()[i], 0) << i;
        // After the exact fit of 4096 no byte is free, so this write has to grow the shrunk
        // buffer; in the kept cases it simply uses the room left.
        ASSERT_TRUE(p.Write("+tail", 5));
        EXPECT_EQ(Text(p), received + "+tail");
    }
}
