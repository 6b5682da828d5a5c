// The record's growth, sizes, views, error flag and serialised form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zkassert_capture.h"
#include "zkmemory.h"
#include "zkrecord.h"

namespace {
// The size is passed along with the pointer, so zero bytes inside the record stay in the string
// and take part in the comparisons.
std::string Held(cZKRecord& r) { return std::string(reinterpret_cast<const char*>(r.GetData()), r.GetSize()); }
}  // namespace

// A record allocates nothing until it is first written. The first write then reserves 128 bytes
// beyond what it needs: 5 + 128 = 133 in total, 128 of them free.
TEST(RecordGrowth, FiveByteWriteOnANewRecord) {
    cZKRecord r;
    EXPECT_EQ(r.GetData(), nullptr);
    EXPECT_EQ(r.GetSize(), 0u);
    EXPECT_EQ(r.GetTrueSize(), 0u);
    EXPECT_EQ(r.GetFreeSize(), 0u);
    EXPECT_EQ(r.GetUnreadSize(), 0u);
    EXPECT_EQ(r.GetReadPointer(), nullptr);
    ASSERT_TRUE(r.GetOStream()->Write("hello", 5));
    EXPECT_EQ(r.GetSize(), 5u);
    EXPECT_EQ(r.GetTrueSize(), 133u);
    EXPECT_EQ(r.GetFreeSize(), 128u);
    // Writing advances the write pointer only; the read position stays at 0, so the read pointer
    // equals the start of the data.
    EXPECT_EQ(r.Tell(), 0u);
    EXPECT_EQ(r.GetReadPointer(), r.GetData());
    EXPECT_EQ(r.GetWritePointer(), r.GetData() + 5);
}

TEST(RecordGrowth, GrowToHoldTotalOnlyWhenSmaller) {
    cZKRecord r;
    EXPECT_FALSE(r.GrowToHoldTotal(0));
    EXPECT_EQ(r.GetData(), nullptr);
    EXPECT_EQ(r.GetTrueSize(), 0u);
    ASSERT_TRUE(r.Write("abc", 3));
    // Three bytes held plus 128 spare make 131, so asking for exactly the present capacity changes
    // nothing and returns false.
    EXPECT_FALSE(r.GrowToHoldTotal(131));
    EXPECT_EQ(r.GetSize(), 3u);
    cZKRecord sized(10);
    EXPECT_EQ(sized.GetSize(), 10u);
    // The sizing constructor counts its 10 bytes as held, zero-filled, and adds the same spare
    // room: 10 + 128 = 138.
    EXPECT_EQ(sized.GetTrueSize(), 138u);
    EXPECT_EQ(Held(sized), std::string(10, '\0'));
}

TEST(RecordGrowth, GrowToHoldAdditionalAtTheEdgeOfTheFreeRoom) {
    struct {
        uint64 ask;
        // A request equal to the free room already grows the buffer: with 128 free, 127 fits and
        // 128 does not. Zero never grows it.
        bool grows;
    } cases[] = {{127, false}, {128, true}, {129, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask);
        cZKRecord r;
        ASSERT_TRUE(r.Write("hello", 5));  // 128 bytes free
        const uint8* before = r.GetData();
        EXPECT_EQ(r.GrowToHoldAdditional(c.ask), c.grows);
        // Growth is measured from the bytes held, not from the old capacity: asking for 128 gives
        // 5 + 128 + 128 = 261.
        EXPECT_EQ(r.GetTrueSize(), c.grows ? 5 + c.ask + 128 : 133u);
        EXPECT_EQ(r.GetSize(), 5u);
        EXPECT_EQ(Held(r), "hello");
        if (!c.grows) {
            EXPECT_EQ(r.GetData(), before);
        }
    }
}

TEST(RecordGrowth, UpdateSizeCountsBytesPlacedAtTheWritePointer) {
    cZKRecord r;
    ASSERT_TRUE(r.Write("ab", 2));
    ASSERT_TRUE(r.GrowToHoldAdditional(300));
    std::memcpy(r.GetWritePointer(), "cde", 3);
    // Bytes copied straight to the write pointer are not part of the record until UpdateSize adds
    // their number to the size, here 2 + 3 = 5.
    r.UpdateSize(3);
    EXPECT_EQ(Held(r), "abcde");
    cZKAssertCapture capture;
    const uint64 size = r.GetSize();
    // One byte more than the free room is reported and leaves the size alone; exactly the free
    // room is accepted and fills the buffer.
    r.UpdateSize(r.GetFreeSize() + 1);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKRecord::UpdateSize() Attempt to set datasize greater than truesize");
    EXPECT_EQ(r.GetSize(), size);
    r.UpdateSize(r.GetFreeSize());
    EXPECT_EQ(r.GetFreeSize(), 0u);
    EXPECT_EQ(capture.Count(), 1u);
}

TEST(RecordGrowth, AppendingKeepsTheReadPosition) {
    cZKRecord r;
    ASSERT_TRUE(r.Write("0123456789", 10));
    char three[3];
    ASSERT_TRUE(r.GetIStream()->Read(three, 3));
    // 200 bytes exceed the 128 spare ones, so this append has to grow the buffer. The read
    // position must survive that: 210 held less 3 read leaves 207.
    const std::string more(200, 'm');
    ASSERT_TRUE(r.GetOStream()->Write(more.data(), more.size()));
    EXPECT_EQ(r.Tell(), 3u);
    EXPECT_EQ(r.GetUnreadSize(), 207u);
    EXPECT_EQ(*r.GetReadPointer(), '3');
}

TEST(RecordErrors, SeekToTheEndAndOnePast) {
    cZKRecord r;
    ASSERT_TRUE(r.Write("abcd", 4));
    // The end itself is a valid position with nothing left to read. One past it fails, sets the
    // flag, and leaves the position at 4.
    EXPECT_TRUE(r.Seek(4));
    EXPECT_EQ(r.GetUnreadSize(), 0u);
    EXPECT_FALSE(r.HasError());
    cZKAssertCapture capture;
    EXPECT_FALSE(r.Seek(5));
    EXPECT_TRUE(r.HasError());
    EXPECT_TRUE(capture.Saw("cZKRecord::Seek() tried to seek past the end of the stream"));
    EXPECT_EQ(r.Tell(), 4u);
    r.SetError(false);
    EXPECT_FALSE(r.HasError());
    char c;
    EXPECT_FALSE(r.Read(&c, 1)) << "a short read fails without asserting";
    EXPECT_TRUE(r.HasError());
    EXPECT_EQ(capture.Count(), 1u);
    r.Rewind();
    EXPECT_TRUE(r.Read(&c, 1)) << "the flag stays, reads still work";
    EXPECT_TRUE(r.HasError());
}

TEST(RecordErrors, CompressedFormsFail) {
    cZKRecord r, wire;
    ASSERT_TRUE(wire.WriteInt32(0));
    EXPECT_FALSE(r.ReadCompressed(*wire.GetIStream()));
    EXPECT_TRUE(r.HasError());
    // Installed after ReadCompressed, so the single report counted below belongs to
    // WriteCompressed.
    cZKAssertCapture capture;
    EXPECT_FALSE(r.WriteCompressed(*wire.GetOStream()));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "Couldn't create a compressed record\n");
    EXPECT_EQ(wire.GetSize(), 4u) << "nothing written";
}

TEST(RecordSerialise, RoundTripAndBadLengths) {
    cZKRecord source;
    ASSERT_TRUE(source.Write("payload!", 8));
    cZKRecord wire;
    ASSERT_TRUE(source.Write(*wire.GetOStream()));
    // The serialised form is a four-byte length, lowest byte first, followed by the contents: 4 +
    // 8 = 12 bytes.
    EXPECT_EQ(Held(wire), std::string("\x08\0\0\0payload!", 12));
    cZKRecord copy;
    ASSERT_TRUE(copy.Read(*wire.GetIStream()));
    EXPECT_EQ(Held(copy), "payload!");
    EXPECT_FALSE(copy.HasError());

    cZKRecord empty, emptyWire, emptyCopy;
    ASSERT_TRUE(empty.Write(*emptyWire.GetOStream()));
    EXPECT_EQ(Held(emptyWire), std::string(4, '\0'));
    EXPECT_TRUE(emptyCopy.Read(*emptyWire.GetIStream())) << "an empty record reads back empty";
    EXPECT_EQ(emptyCopy.GetSize(), 0u);

    cZKRecord truncated;
    // The length announces 100 bytes but only two follow. The read must fail with the flag set and
    // without having reserved any room in the target.
    ASSERT_TRUE(truncated.WriteInt32(100));
    ASSERT_TRUE(truncated.Write("xy", 2));
    cZKRecord target;
    EXPECT_FALSE(target.Read(*truncated.GetIStream()));
    EXPECT_TRUE(target.HasError());
    EXPECT_EQ(target.GetTrueSize(), 0u);
}

TEST(RecordViews, QueryInterfaceAndOneCount) {
    cZKRecord* raw = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    tAutoRefCount<cZKRecord> record(raw);
    void* view = nullptr;
    ASSERT_TRUE(raw->QueryInterface(15, &view));
    // The result has to be the cIZKIStream view of the object, because the caller casts the void
    // pointer straight back to that type.
    EXPECT_EQ(view, static_cast<cIZKIStream*>(raw));
    EXPECT_EQ(raw->GetRefCount(), 2);
    static_cast<cIZKIStream*>(view)->Release();
    EXPECT_EQ(raw->GetRefCount(), 1);
    ASSERT_TRUE(raw->QueryInterface(116, &view));
    static_cast<cIZKOStream*>(view)->Release();
    EXPECT_EQ(raw->GetSerializable(), static_cast<cIZKSerializable*>(raw));
    EXPECT_EQ(raw->GetSerializableStream(), static_cast<cIZKSerializableStream*>(raw));
    // Starts as a non-null value, so the check shows that a refused interface id clears the
    // pointer. The final count of 1 also shows that the two getters above add no reference.
    view = reinterpret_cast<void*>(1);
    EXPECT_FALSE(raw->QueryInterface(74, &view));
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(raw->GetRefCount(), 1);
}
