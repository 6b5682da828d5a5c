// Typed streams over records, the record itself, files, folder creation and pool reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkfile.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkmempool.h"
#include "zkpath.h"
#include "zkrecord.h"
#include "zkstream.h"
#include "zktest_tempfolder.h"
#include "zktest_support.h"

namespace {

// Copies everything from the start of the data up to GetSize(), whatever the read position is, so
// a test can check the layout both before and after it reads.
std::vector<uint8> Bytes(cZKRecord& r) { return std::vector<uint8>(r.GetData(), r.GetData() + r.GetSize()); }

// The length is passed on, so zero bytes inside the record survive. An empty record gives an empty
// string without GetData() being used.
std::string Text(cZKRecord& r) {
    return r.GetSize() ? std::string(reinterpret_cast<const char*>(r.GetData()), r.GetSize()) : std::string();
}

// A record holding the given bytes, read position 0.
void Fill(cZKRecord& r, const std::string& bytes) { ASSERT_TRUE(r.Write(bytes.data(), bytes.size())); }

// Consumes one byte. The failure value -1 lies outside 0 to 255, so it cannot be mistaken for a
// byte that was read.
int NextByte(cZKRecord& r) {
    uint8 b;
    return r.ReadUInt8(b) ? b : -1;
}

// A temporary folder per test, removed with everything in it.
class TempDir : public cZKTempFolderTest {
protected:
    TempDir() : cZKTempFolderTest("zkstream") {}
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte orders

TEST(StreamByteOrder, EveryWidthInBothOrders) {
    // Each expected list is the writes below in order, 1+1+2+4+8+2+4+8 = 30 bytes with no padding
    // between them. Negative values are stored in two's complement: -2 in 16 bits is 0xFFFE, so FE
    // FF in little endian and FF FE in big endian.
    struct {
        int32 order;
        std::vector<uint8> expected;
    } cases[] = {
        {kLittleEndian, {0x01, 0xFF, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02,
                         0x01, 0xFE, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {kBigEndian, {0x01, 0xFF, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                      0x08, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        cZKRecord r;
        r.SetByteOrder(c.order);
        // One SetByteOrder() call on the record has to reach both the reading and the writing
        // side. The qualified names ask each side for its own answer.
        EXPECT_EQ(r.cZKIStream::GetByteOrder(), c.order);
        EXPECT_EQ(r.cZKOStream::GetByteOrder(), c.order);
        ASSERT_TRUE(r.WriteUInt8(0x01));
        ASSERT_TRUE(r.WriteInt8(-1));
        ASSERT_TRUE(r.WriteUInt16(0x0102));
        ASSERT_TRUE(r.WriteUInt32(0x01020304));
        ASSERT_TRUE(r.WriteUInt64(0x0102030405060708ull));
        ASSERT_TRUE(r.WriteInt16(-2));
        ASSERT_TRUE(r.WriteInt32(-4));
        ASSERT_TRUE(r.WriteInt64(-8));
        EXPECT_EQ(Bytes(r), c.expected);

        uint8 u8 = 0;
        int8 i8 = 0;
        uint16 u16 = 0;
        uint32 u32 = 0;
        uint64 u64 = 0;
        int16 i16 = 0;
        int32 i32 = 0;
        int64 i64 = 0;
        // The stream holds no type marks, so the reads must follow the order of the writes. One
        // read of the wrong width would shift every value after it.
        ASSERT_TRUE(r.ReadUInt8(u8) && r.ReadInt8(i8) && r.ReadUInt16(u16) && r.ReadUInt32(u32) && r.ReadUInt64(u64) &&
                    r.ReadInt16(i16) && r.ReadInt32(i32) && r.ReadInt64(i64));
        EXPECT_EQ(u8, 0x01);
        EXPECT_EQ(i8, -1);
        EXPECT_EQ(u16, 0x0102);
        EXPECT_EQ(u32, 0x01020304u);
        EXPECT_EQ(u64, 0x0102030405060708ull);
        EXPECT_EQ(i16, -2);
        EXPECT_EQ(i32, -4);
        EXPECT_EQ(i64, -8);
        EXPECT_EQ(r.GetRemaining(), 0u);
    }
}

TEST(StreamByteOrder, FloatBigEndianIsTheLittleEndianBytesReversed) {
    // This float is 0xC49A522B, four different bytes, so a swap that is missing or incomplete
    // shows up in the comparison.
    const float value = -1234.5678f;
    cZKRecord le, be;
    be.SetByteOrder(kBigEndian);
    ASSERT_TRUE(le.WriteFloat(value));
    ASSERT_TRUE(be.WriteFloat(value));
    std::vector<uint8> reversed = Bytes(le);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(Bytes(be), reversed);
    float back = 0;
    ASSERT_TRUE(be.ReadFloat(back));
    // Compares the stored bits rather than the values, because == can also hold for different
    // bits, as with 0.0 and -0.0.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << "bit for bit";
    ASSERT_TRUE(le.ReadFloat(back));
    EXPECT_EQ(back, value);
}

TEST(StreamByteOrder, ValueWrittenInOneOrderReadsSwappedInTheOther) {
    cZKRecord r;
    // The order applies at the moment a value passes through and is not kept with the data. The
    // record holds 01 02 03 04, which the little-endian read below takes as 0x04030201.
    r.SetByteOrder(kBigEndian);
    ASSERT_TRUE(r.WriteUInt32(0x01020304));
    r.SetByteOrder(kLittleEndian);
    uint32 v = 0;
    ASSERT_TRUE(r.ReadUInt32(v));
    EXPECT_EQ(v, 0x04030201u);
}

TEST(StreamTyped, BoolIsOneByteAndAnyNonZeroReadsTrue) {
    cZKRecord r;
    ASSERT_TRUE(r.WriteBool(true));
    ASSERT_TRUE(r.WriteBool(false));
    // Puts in a byte that WriteBool() did not produce above, to show that ReadBool() tests for
    // non-zero and not for 1.
    ASSERT_TRUE(r.WriteUInt8(0x7F));
    EXPECT_EQ(Bytes(r), (std::vector<uint8>{1, 0, 0x7F}));
    // Each variable starts as the opposite of what it should become, so a read that stores nothing
    // is noticed.
    bool a = false, b = true, c = false;
    ASSERT_TRUE(r.ReadBool(a) && r.ReadBool(b) && r.ReadBool(c));
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
}

TEST(StreamTyped, ShortReadLeavesTheValueAndPositionAlone) {
    cZKRecord r;
    Fill(r, "abc");
    // Four bytes are wanted and three are there. 77 is a marker that must still be in place after
    // the failed read.
    int32 v = 77;
    EXPECT_FALSE(r.ReadInt32(v));
    EXPECT_EQ(v, 77);
    EXPECT_EQ(r.Tell(), 0u);
    EXPECT_TRUE(r.IsEOF()) << "the record raises its flag on a read past the end";
}

// ---------------------------------------------------------------------------------------------
// Counted strings and text

TEST(StreamString, CountedStringInBothOrders) {
    for (int32 order : {kLittleEndian, kBigEndian}) {
        SCOPED_TRACE(order);
        cZKRecord r;
        r.SetByteOrder(order);
        ASSERT_TRUE(r.WriteString("abc", 3));
        // The count is a 32-bit number in the stream's byte order, followed by the text without a
        // closing zero.
        std::vector<uint8> expected = order == kBigEndian ? std::vector<uint8>{0, 0, 0, 3, 'a', 'b', 'c'}
                                                          : std::vector<uint8>{3, 0, 0, 0, 'a', 'b', 'c'};
        EXPECT_EQ(Bytes(r), expected);
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        // The limit counts characters without the closing zero, hence 7 for a buffer of 8. The
        // buffer is filled with 'x' first, so the zero after "abc" has to come from ReadString().
        ASSERT_TRUE(r.ReadString(buffer, 7));
        EXPECT_STREQ(buffer, "abc");
    }
}

TEST(StreamString, EmptyCountedStringIsTheLengthOnly) {
    cZKRecord r;
    ASSERT_TRUE(r.WriteString("", 0));
    EXPECT_EQ(r.GetSize(), 4u);
    // With no characters to copy, the closing zero is still stored. A caller can use the buffer as
    // a string after any successful read.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    ASSERT_TRUE(r.ReadString(buffer, 3));
    EXPECT_EQ(buffer[0], '\0');
}

TEST(StreamString, NegativeLengthIsRefusedBeforeAnythingIsRead) {
    for (int32 order : {kLittleEndian, kBigEndian}) {
        cZKRecord r;
        r.SetByteOrder(order);
        // Five bytes of text follow the length of -5, so a shortage of data is not what makes this
        // read fail.
        ASSERT_TRUE(r.WriteInt32(-5));
        ASSERT_TRUE(r.Write("hello", 5));
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        cZKAssertCapture capture;
        EXPECT_FALSE(r.ReadString(buffer, 15));
        EXPECT_EQ(buffer[0], 'x') << "nothing stored";
        EXPECT_EQ(r.Tell(), 0u) << "nothing read";
        // A negative length is refused silently, while a length over the buffer raises an
        // assertion report, as the next test shows.
        EXPECT_EQ(capture.Count(), 0u);
    }
}

TEST(StreamString, LengthOverTheBufferIsReportedAndNothingIsWrittenPastIt) {
    cZKRecord r;
    ASSERT_TRUE(r.WriteString("abcdefgh", 8));
    // Five bytes hold four characters and the closing zero, so the limit passed below is 4. The
    // stored length of 8 is over it, and the text is refused whole rather than cut to fit.
    char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
    char guard = 'g';
    cZKAssertCapture capture;
    EXPECT_FALSE(r.ReadString(buffer, 4));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "len <= length");
    EXPECT_EQ(capture.Reports()[0].mMessage, "len <= length");
    EXPECT_EQ(std::string(buffer, 5), "xxxxx");
    EXPECT_EQ(guard, 'g');
    // The position is back before the length, so the caller can retry the same string with a
    // larger buffer.
    EXPECT_EQ(r.Tell(), 0u);
}

TEST(StreamString, LengthOverTheRemainingBytesFails) {
    cZKRecord r;
    // This length is over both the buffer limit of 15 and the three bytes that follow. The single
    // report shows that the buffer limit is checked.
    ASSERT_TRUE(r.WriteInt32(1000000000));
    ASSERT_TRUE(r.Write("abc", 3));
    std::vector<char> buffer(16, 'x');
    cZKAssertCapture capture;
    EXPECT_FALSE(r.ReadString(buffer.data(), 15));
    EXPECT_EQ(capture.Count(), 1u) << "the length is over the buffer";
    cZKRecord small;
    // A length of 10 passes the buffer limit of 15, but three bytes follow it. The read fails
    // without storing those three, and the position returns to the start of the length.
    ASSERT_TRUE(small.WriteInt32(10));
    ASSERT_TRUE(small.Write("abc", 3));
    EXPECT_FALSE(small.ReadString(buffer.data(), 15));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(small.Tell(), 0u);
}

TEST(StreamString, NullBufferOrTextIsReported) {
    cZKRecord r;
    ASSERT_TRUE(r.WriteString("ab", 2));
    cZKAssertCapture capture;
    EXPECT_FALSE(r.ReadString(nullptr, 4));
    EXPECT_EQ(r.Tell(), 0u);
    // Starts at 9 so that the zero expected below must have been stored by the failing call.
    uint32 count = 9;
    EXPECT_FALSE(r.ReadUntilChar(nullptr, 4, &count, '\n'));
    EXPECT_EQ(count, 0u);
    cZKRecord out;
    EXPECT_FALSE(out.WriteString(nullptr, 3)) << "a count without its bytes is not written";
    EXPECT_EQ(out.GetSize(), 0u);
    EXPECT_FALSE(out.WriteTerminated(nullptr, 3, '\n'));
    // Two reads and two writes were given a null pointer, and each of them reports exactly once.
    ASSERT_EQ(capture.Count(), 4u);
    for (const auto& report : capture.Reports()) {
        EXPECT_EQ(report.mExpression, "pData != nullptr");
        EXPECT_EQ(report.mMessage, "pData != nullptr");
    }
}

TEST(StreamString, StringModes) {
    const cZKString text("hi");
    // A new record writes its counts in little endian, so "hi" gets 02 00 00 00 in front. The byte
    // string is built with an explicit length of 6, because the zeros would end it early. The
    // unknown mode 7 is treated as the counted form.
    struct {
        uint32 mode;
        std::string bytes;
    } cases[] = {
        {cIZKOStream::kStringRaw, "hi"},
        {cIZKOStream::kStringCounted, std::string("\x02\x00\x00\x00hi", 6)},
        {cIZKOStream::kStringLine, "hi\n"},
        {7, std::string("\x02\x00\x00\x00hi", 6)},
    };
    for (const auto& c : cases) {
        cZKRecord r;
        EXPECT_TRUE(r.WriteString(text, c.mode));
        EXPECT_EQ(Text(r), c.bytes) << c.mode;
    }
    cZKRecord r;
    // The shift operator writes in the raw form: neither counts nor line ends separate the two
    // texts, so a reader cannot tell where one stops.
    r << cZKString("ab") << cZKString("cd");
    EXPECT_EQ(Text(r), "abcd");
}

TEST(StreamString, WriteTerminated) {
    cZKRecord r;
    // With a length of 0 the text pointer plays no part and the terminator alone is written. 10 is
    // the code of '\n'.
    EXPECT_TRUE(r.WriteTerminated("ignored", 0, 10));
    EXPECT_EQ(Text(r), "\n");
    cZKRecord s;
    // The text goes out before the terminator is dealt with, so with 28 the call returns false
    // although "abc" is already in the record. A false result does not mean that nothing was
    // written.
    EXPECT_FALSE(s.WriteTerminated("abc", 3, 28));
    EXPECT_EQ(Text(s), "abc");
    cZKRecord t;
    EXPECT_TRUE(t.WriteTerminated("abc", 3, ';'));
    EXPECT_EQ(Text(t), "abc;");
}

// ---------------------------------------------------------------------------------------------
// Delimited reads and search

TEST(StreamReadUntil, LineThenNoFurtherDelimiter) {
    cZKRecord r;
    Fill(r, "ab\ncd");
    cZKString text;
    uint32 count = 99;
    // The delimiter is consumed but is neither returned nor counted: two characters of text, and
    // the position moves on by three.
    EXPECT_TRUE(r.ReadUntil(text, &count, "\n"));
    EXPECT_STREQ(text.GetString(), "ab");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r.Tell(), 3u);
    // A failed search empties the text, sets the count to 0 and puts the position back to 3, so
    // the unread "cd" is not lost.
    EXPECT_FALSE(r.ReadUntil(text, &count, "\n"));
    EXPECT_STREQ(text.GetString(), "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(r.Tell(), 3u);
    EXPECT_TRUE(r.IsEOF()) << "the failed search ran into the end and raised the flag";
    EXPECT_FALSE(r.ReadUntil(text, &count, "c")) << "a raised flag stops the next search at once";
    // The flag does not drop by itself. It has to be lowered by hand before another search can
    // succeed, even though the bytes are still there.
    r.SetEOF(false);
    EXPECT_TRUE(r.ReadUntil(text, &count, "d"));
    EXPECT_STREQ(text.GetString(), "c");
}

TEST(StreamReadUntil, DelimiterIsTheNextByte) {
    cZKRecord r;
    Fill(r, "\nx");
    cZKString text("old");
    uint32 count = 5;
    // An empty text with a count of 0 is a success here, and a failed search leaves the same
    // values. The return value is what tells the two apart.
    EXPECT_TRUE(r.ReadUntil(text, &count, cZKString("\n")));
    EXPECT_STREQ(text.GetString(), "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(r.Tell(), 1u);
}

TEST(StreamReadUntil, MultiByteDelimiterAndNullCount) {
    cZKRecord r;
    Fill(r, "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody");
    cZKString line;
    EXPECT_TRUE(r.ReadUntil(line, nullptr, "\r\n"));
    EXPECT_STREQ(line.GetString(), "GET / HTTP/1.1");
    EXPECT_TRUE(r.ReadUntil(line, nullptr, cZKString("\r\n")));
    EXPECT_STREQ(line.GetString(), "Host: x");
    // The blank line that ends the headers is a success with empty text, and the position is then
    // on the first byte of the body.
    EXPECT_TRUE(r.ReadUntil(line, nullptr, "\r\n"));
    EXPECT_STREQ(line.GetString(), "");
    EXPECT_EQ(NextByte(r), 'b');
    // A bare nullptr would fit more than one overload. The cast picks the one that takes a C
    // string.
    EXPECT_FALSE(r.ReadUntil(line, nullptr, static_cast<const char*>(nullptr)));
}

TEST(StreamReadUntil, BufferFormCutsAndMovesPastTheWholeText) {
    cZKRecord r;
    Fill(r, "abcdefgh;ij;");
    char buffer[5];
    uint32 count = 0;
    cZKAssertCapture capture;
    // The size of 4 leaves out the closing zero, so the buffer has 5 bytes. The text before the
    // delimiter is 8 long: four characters are stored, yet the position moves past all eight and
    // the delimiter to 9, and the rest is lost to the caller.
    EXPECT_TRUE(r.ReadUntil(buffer, 4, &count, ";"));
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(capture.Count(), 1u);
    // This report quotes the condition that holds when text is cut, here 4 < 8. ReadString()
    // instead quotes the condition that was not met.
    EXPECT_EQ(capture.Reports()[0].mExpression, "dstSize < len");
    EXPECT_EQ(capture.Reports()[0].mMessage, "Dst buffer too small - result truncated");
    EXPECT_EQ(r.Tell(), 9u);
    EXPECT_TRUE(r.ReadUntil(buffer, 4, &count, ";"));
    EXPECT_STREQ(buffer, "ij");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(capture.Count(), 1u);
    // Fills all five bytes including the closing zero. On failure the buffer form leaves the old
    // contents alone, whereas the form that takes a string object empties it.
    std::memcpy(buffer, "keep", 5);
    EXPECT_FALSE(r.ReadUntil(buffer, 4, &count, ";"));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(count, 0u);
}

TEST(StreamReadUntilChar, FullBufferLosesTheLastByteRead) {
    cZKRecord r;
    Fill(r, "abcdef");
    char buffer[4];
    uint32 count = 0;
    // Here the length counts the whole buffer with its closing zero, unlike in ReadUntil(). Four
    // bytes are read, then 'd' gives way to the zero, so "abc" is returned and the next byte is
    // 'e'. A caller that goes on reading has a gap in its data.
    EXPECT_FALSE(r.ReadUntilChar(buffer, 4, &count, '\n'));
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(NextByte(r), 'e');
}

TEST(StreamReadUntilChar, TerminatorIsNotKept) {
    cZKRecord r;
    Fill(r, "ab\ncd");
    char buffer[16];
    uint32 count = 0;
    EXPECT_TRUE(r.ReadUntilChar(buffer, sizeof buffer, &count, '\n'));
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(count, 2u);
    // Running out of data returns false but still delivers the rest. A caller that wants a last
    // line without a terminator must look at the count, which is 2 here and 0 once nothing is
    // left.
    EXPECT_FALSE(r.ReadUntilChar(buffer, sizeof buffer, &count, '\n'));
    EXPECT_STREQ(buffer, "cd");
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(r.IsEOF());
    std::memcpy(buffer, "keep", 5);
    EXPECT_FALSE(r.ReadUntilChar(buffer, sizeof buffer, &count, '\n'));
    EXPECT_STREQ(buffer, "keep") << "at the end nothing is written";
    EXPECT_EQ(count, 0u);
}

TEST(StreamReadUntilChar, ZeroLengthIsReportedAndWritesNothing) {
    cZKRecord r;
    Fill(r, "ab");
    char buffer[1] = {'x'};
    uint32 count = 5;
    cZKAssertCapture capture;
    // A length of 0 has no room even for the closing zero, so the buffer stays untouched. The
    // count is still set to 0 and no byte is consumed.
    EXPECT_FALSE(r.ReadUntilChar(buffer, 0, &count, '\n'));
    EXPECT_TRUE(capture.Saw("length > 0"));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(r.Tell(), 0u);
}

TEST(StreamFind, HeaderEndInsideARequest) {
    cZKRecord r;
    Fill(r, "HEAD x\r\n\r\nbody");
    uint64 at = 0;
    // The result is the place where the pattern starts, after the six characters of "HEAD x". The
    // search puts the position back, so the caller can read the header from its beginning.
    EXPECT_TRUE(r.Find(at, cZKString("\r\n\r\n")));
    EXPECT_EQ(at, 6u);
    EXPECT_EQ(r.Tell(), 0u);
}

// When a match breaks off, the search must fall back to the longest part that can still count. In
// "abababc", four characters of "ababc" match from 0, then 'a' stands where 'c' is wanted.
// Starting afresh after that byte would miss the match at 2.
TEST(StreamFind, RestartRetestsTheByteThatBrokeTheMatch) {
    struct {
        const char* data;
        const char* pattern;
        uint64 at;
    } cases[] = {
        {"\r\r\n\r\n", "\r\n\r\n", 1}, {"aaab", "aab", 1},        {"abababc", "ababc", 2},
        {"xxabcabd", "abcabd", 2},     {"aabaabaaab", "aaab", 6}, {"abc", "c", 2},
    };
    for (const auto& c : cases) {
        cZKRecord r;
        Fill(r, c.data);
        uint64 at = 0;
        EXPECT_TRUE(r.Find(at, cZKString(c.pattern))) << c.pattern;
        EXPECT_EQ(at, c.at) << c.pattern;
        EXPECT_EQ(r.Tell(), 0u);
    }
}

TEST(StreamFind, FromTheReadPositionOn) {
    cZKRecord r;
    Fill(r, "a;b;c");
    // The search starts on 'b', past the first semicolon. The result of 3 counts from the start of
    // the record, not from the read position.
    ASSERT_TRUE(r.Seek(2));
    uint64 at = 0;
    EXPECT_TRUE(r.Find(at, cZKString(";")));
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(r.Tell(), 2u);
}

TEST(StreamFind, LongPattern) {
    // The pattern is 101 bytes and the data 151, so the match is at 151 - 101 = 50. Each earlier
    // start matches a hundred letters before it fails, which puts the fallback to work over a long
    // partial match.
    std::string pattern(100, 'a');
    pattern += 'b';
    std::string data = std::string(150, 'a') + "b";
    cZKRecord r;
    Fill(r, data);
    uint64 at = 0;
    EXPECT_TRUE(r.Find(at, cZKString(pattern.c_str())));
    EXPECT_EQ(at, 50u);
}

TEST(StreamFind, AbsentPatternAndEmptyPattern) {
    cZKRecord r;
    Fill(r, "abc");
    ASSERT_TRUE(r.Skip(1));
    uint64 at = 0;
    // An empty pattern is refused before any searching, so the end flag stays down. The position
    // stored on failure is UINT64_MAX, which no real match can have.
    EXPECT_FALSE(r.Find(at, cZKString("")));
    EXPECT_EQ(at, UINT64_MAX);
    EXPECT_FALSE(r.IsEOF());
    // Cleared again so that the next failure has to store UINT64_MAX itself.
    at = 0;
    EXPECT_FALSE(r.Find(at, cZKString("x")));
    EXPECT_EQ(at, UINT64_MAX);
    EXPECT_EQ(r.Tell(), 1u);
    EXPECT_TRUE(r.IsEOF()) << "the search ran into the end";
    EXPECT_FALSE(r.Find(at, cZKString("b"))) << "a raised flag stops the search at once";
    r.SetEOF(false);
    EXPECT_TRUE(r.Find(at, cZKString("b")));
    EXPECT_EQ(at, 1u);
}

// ---------------------------------------------------------------------------------------------
// Record

TEST(Record, GrowToHoldTotal) {
    cZKRecord r;
    // The return value says whether the record grew, not whether it is large enough: false also
    // comes back when there is nothing to do.
    EXPECT_FALSE(r.GrowToHoldTotal(0));
    Fill(r, "xyz");
    EXPECT_EQ(r.GetCapacity(), 3u + cZKRecord::kGrowSlack);
    EXPECT_FALSE(r.GrowToHoldTotal(100)) << "the capacity suffices";
    EXPECT_EQ(r.GetSize(), 3u);
    // The capacity is 131, so 1000 needs growth. The new capacity is 1000 plus a slack of 128, and
    // the size becomes 1000 at once, before anything is filled in.
    ASSERT_TRUE(r.GrowToHoldTotal(1000));
    EXPECT_EQ(r.GetSize(), 1000u);
    EXPECT_EQ(r.GetCapacity(), 1128u);
    EXPECT_EQ(r.GetWritePosition(), 0u);
    EXPECT_EQ(r.GetWritePointer(), r.GetData());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.GetData()), 3), "xyz") << "the old bytes are kept";
    // Everything behind the kept bytes is zero, the slack included, so a partly filled record
    // shows no stray memory.
    for (uint64 i = 3; i < r.GetCapacity(); ++i) ASSERT_EQ(r.GetData()[i], 0) << i;
    EXPECT_EQ(r.GetRemaining(), 1000u);
    // Filling a grown record writes from its start.
    ASSERT_TRUE(r.Write("ABCD", 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.GetData()), 4), "ABCD");
    // Writing inside the grown part replaces bytes and leaves the size alone. The write position
    // decides where bytes go, not the size.
    EXPECT_EQ(r.GetSize(), 1000u);
    // Adding the slack to this total would overflow, so the request has to be refused instead of
    // wrapping round to a small allocation.
    EXPECT_FALSE(r.GrowToHoldTotal(UINT64_MAX));
}

TEST(Record, WriteGrowsAndAppends) {
    cZKRecord r;
    EXPECT_FALSE(r.Write(nullptr, 3));
    EXPECT_FALSE(r.Write("a", 0));
    std::string all;
    // The pieces add up to 1890 bytes, well beyond the first allocation, so earlier bytes must
    // survive being moved.
    for (int i = 0; i < 500; ++i) {
        std::string piece = std::to_string(i) + ",";
        ASSERT_TRUE(r.Write(piece.data(), piece.size()));
        all += piece;
    }
    EXPECT_EQ(Text(r), all);
    EXPECT_GE(r.GetCapacity(), r.GetSize());
    // Appending the record's own bytes across a growth.
    const uint64 size = r.GetSize();
    while (r.GetCapacity() - r.GetSize() >= size) ASSERT_TRUE(r.Write("-", 1));
    // The padding above has left less free space than the next write needs, so that write is bound
    // to grow the record.
    const std::string before = Text(r);
    // The source lies in the very memory that growing replaces, so the record must read from it
    // before letting it go. The first `size` bytes are the text from before the padding, hence the
    // expected ending.
    ASSERT_TRUE(r.Write(r.GetData(), size));
    EXPECT_EQ(Text(r), before + all);
}

TEST(Record, ReadIsAllOrNothingAndRaisesTheFlag) {
    cZKRecord r;
    Fill(r, "abcd");
    char buffer[8] = {};
    EXPECT_TRUE(r.Read(buffer, 3));
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(r.GetRemaining(), 1u);
    std::memset(buffer, 'x', sizeof buffer);
    // One byte is left and two are asked for. That one is not handed out: the buffer, the position
    // and the remaining byte stay as they were, and the flag goes up.
    EXPECT_FALSE(r.Read(buffer, 2));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(r.Tell(), 3u);
    EXPECT_TRUE(r.IsEOF());
    EXPECT_TRUE(r.GetOStream()->IsEOF()) << "one flag for both sides";
    r.Rewind();
    EXPECT_TRUE(r.IsEOF()) << "rewinding leaves the flag";
    EXPECT_EQ(r.Tell(), 0u);
    EXPECT_TRUE(r.Read(buffer, 4)) << "reads still work while the flag is up";
}

TEST(Record, SkipAndSeekPastTheEnd) {
    cZKRecord r;
    Fill(r, "abcdef");
    cZKAssertCapture capture;
    EXPECT_TRUE(r.Skip(2));
    EXPECT_TRUE(r.Seek(6)) << "the end itself is a position";
    EXPECT_TRUE(r.Seek(1));
    EXPECT_FALSE(r.IsEOF());
    EXPECT_EQ(capture.Count(), 0u);

    // From position 1, six more bytes would lead to 7 in a record of 6. The position does not stop
    // at the end but stays at 1.
    EXPECT_FALSE(r.Skip(6));
    EXPECT_EQ(r.Tell(), 1u);
    EXPECT_TRUE(r.IsEOF());
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKRecord::Skip() tried to skip past the end of the stream");

    r.SetEOF(false);
    EXPECT_FALSE(r.Seek(7));
    EXPECT_EQ(r.Tell(), 1u);
    EXPECT_TRUE(r.IsEOF());
    ASSERT_EQ(capture.Count(), 2u);
    EXPECT_EQ(capture.Reports()[1].mMessage, "cZKRecord::Seek() tried to seek past the end of the stream");
    EXPECT_TRUE(r.Seek(0));
    EXPECT_TRUE(r.IsEOF()) << "a successful seek leaves the flag";
}

TEST(Record, ViewsShareOneCount) {
    cZKRecord* raw = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    tAutoRefCount<cZKRecord> record(raw);
    EXPECT_EQ(record->GetRefCount(), 1);
    void* asRecord = nullptr;
    void* asIn = nullptr;
    void* asOut = nullptr;
    void* asObject = nullptr;
    void* asSerializable = nullptr;
    // Each successful query adds a reference, so the five queries bring the count from 1 to 6.
    // Each one must be paid back with a Release().
    ASSERT_TRUE(record->QueryInterface(kIID_cIZKRecord, &asRecord));
    ASSERT_TRUE(record->QueryInterface(kIID_cIZKIStream, &asIn));
    ASSERT_TRUE(record->QueryInterface(kIID_cIZKOStream, &asOut));
    ASSERT_TRUE(record->QueryInterface(kIID_cIObject, &asObject));
    ASSERT_TRUE(record->QueryInterface(kIID_cIZKSerializableStream, &asSerializable));
    EXPECT_EQ(record->GetRefCount(), 6);
    // The stream sides are base parts inside the record with addresses of their own. The returned
    // void pointer must therefore be cast to exactly the interface that was asked for, never
    // straight to the record.
    EXPECT_NE(asIn, asRecord);
    EXPECT_NE(asOut, asRecord);
    EXPECT_EQ(asObject, asRecord);
    EXPECT_EQ(asIn, static_cast<void*>(static_cast<cIZKIStream*>(raw)));
    EXPECT_EQ(asOut, static_cast<void*>(static_cast<cIZKOStream*>(raw)));
    EXPECT_EQ(static_cast<cIZKSerializableStream*>(asSerializable)->GetClassId(), 106u);
    // Points at something real first, so that the failed query has to clear it. Otherwise a caller
    // could take an old pointer for an answer.
    void* none = &none;
    EXPECT_FALSE(record->QueryInterface(kIID_cIZKPacket, &none));
    EXPECT_EQ(none, nullptr);
    // Releasing through any of the views lowers the same count. The smart pointer's reference
    // remains and ends the record's life when the test returns.
    static_cast<cIZKIStream*>(asIn)->Release();
    static_cast<cIZKOStream*>(asOut)->Release();
    static_cast<cIZKRecord*>(asRecord)->Release();
    static_cast<cIObject*>(asObject)->Release();
    static_cast<cIZKSerializableStream*>(asSerializable)->Release();
    EXPECT_EQ(record->GetRefCount(), 1);
}

TEST(Record, SerialisedFormRoundTrips) {
    cZKRecord source;
    Fill(source, "payload");
    cZKRecord wire;
    wire.SetByteOrder(kBigEndian);
    // The length goes out in the byte order of the target stream, not of the source record: 7
    // becomes 00 00 00 07, followed by the seven bytes, 11 in all.
    ASSERT_TRUE(source.Write(*wire.GetOStream()));
    EXPECT_EQ(Text(wire), std::string("\0\0\0\x07payload", 11));
    cZKRecord copy;
    ASSERT_TRUE(copy.Read(*wire.GetIStream()));
    EXPECT_EQ(Text(copy), "payload");
    EXPECT_FALSE(copy.ReadCompressed(*wire.GetIStream()));
    EXPECT_FALSE(copy.WriteCompressed(*wire.GetOStream()));
}

TEST(Record, SerialisedLengthFromOutsideIsCheckedBeforeAnyMemoryIsTaken) {
    // The three lengths are a negative one, the largest positive one, and one just above the five
    // bytes that follow. The capacity of 0 below shows that each was refused before memory was
    // allocated for it.
    for (int32 length : {-1, 0x7FFFFFFF, 8}) {
        cZKRecord wire;
        ASSERT_TRUE(wire.WriteInt32(length));
        ASSERT_TRUE(wire.Write("short", 5));
        cZKRecord target;
        EXPECT_FALSE(target.Read(*wire.GetIStream())) << length;
        EXPECT_EQ(target.GetCapacity(), 0u) << length;
    }
}

TEST(Record, GetIStreamReadsFromTheStart) {
    cZKRecord r;
    Fill(r, "line1\nline2\n");
    cZKIStream* in = r.GetIStream();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->GetRemaining(), r.GetSize());
    cZKString line;
    std::vector<std::string> lines;
    while (in->ReadUntil(line, nullptr, "\n")) lines.push_back(line.GetString());
    // The loop ends when the search after the last '\n' fails, so a closing line end does not add
    // an empty third line.
    EXPECT_EQ(lines, (std::vector<std::string>{"line1", "line2"}));
    EXPECT_EQ(in->GetAssetKey(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

struct cLogged {
    uint32 level;
    uint32 channel;
    std::string text;
};
// Borrowed, not owned. A test points it at a local vector and must set it back to null before that
// vector goes out of scope.
std::vector<cLogged>* gLogged = nullptr;

// Formats the text right away, because the argument list is valid just for the duration of the
// call. Lines over 1023 characters are cut.
void CaptureLog(uint32 level, uint32 channel, const char* format, va_list args, void*) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    if (gLogged) gLogged->push_back({level, channel, buffer});
}

// Whether the descriptor open on `path` is closed on exec.
int CloseOnExecOf(const std::string& path) {
    // Each entry here is a link named after an open descriptor and pointing to its file. The
    // result is 1 or 0 for the flag of the first match, and -1 if no descriptor is open on the
    // path.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The form with an error code does not throw when a link cannot be read. It returns an
        // empty path then, which matches nothing.
        if (std::filesystem::read_symlink(entry.path(), ec).string() != path) continue;
        const int fd = std::stoi(entry.path().filename().string());
        return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? 1 : 0;
    }
    return -1;
}

}  // namespace

using File = TempDir;

TEST_F(File, ReadAnExistingFileWhole) {
    Put("a.txt", "hello world");
    cZKFile file(cZKString(Path("a.txt").c_str()));
    EXPECT_STREQ(file.GetFilename(), Path("a.txt").c_str());
    EXPECT_TRUE(file.Exists());
    EXPECT_FALSE(file.IsOpen());
    uint64 size = 5;
    EXPECT_FALSE(file.GetSize(&size)) << "not open";
    ASSERT_TRUE(file.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead));
    EXPECT_EQ(CloseOnExecOf(Path("a.txt")), 1);
    ASSERT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 11u);

    cZKRecord record;
    // Growing an empty record to 11 bytes sets its size but leaves the write position at 0, so the
    // file can be read straight into the record's memory.
    ASSERT_TRUE(record.GrowToHoldTotal(size));
    ASSERT_TRUE(file.ReadExact(record.GetWritePointer(), 5));
    ASSERT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 11u) << "the size does not move the position";
    // Storing through the pointer does not move the write position, so the second part needs its
    // offset of 5 given by hand.
    ASSERT_TRUE(file.ReadExact(record.GetData() + 5, 6));
    EXPECT_EQ(Text(record), "hello world");
    char more[4];
    EXPECT_FALSE(file.ReadExact(more, 1)) << "the file has ended";
    // Asking for zero bytes succeeds even at the end of the file, where asking for one fails.
    EXPECT_TRUE(file.ReadExact(more, 0));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Close());
}

TEST_F(File, ShortFileDoesNotReadExactly) {
    Put("short", "abc");
    cZKFile file(cZKString(Path("short").c_str()));
    // The plain numbers are access 1, creation kind 3 and share flags 1, the same modes a closed
    // file reports in the next test.
    ASSERT_TRUE(file.Open(1, 3, 1));
    char buffer[8];
    EXPECT_FALSE(file.ReadExact(buffer, 8));
    file.Close();
}

// The blocks build on each other: the file is missing, then made with ten bytes, kept, emptied and
// given two bytes, then emptied again. Moving or dropping a block changes what the later ones
// find.
TEST_F(File, OpenModes) {
    const cZKString name(Path("f.bin").c_str());
    {
        cZKFile f(name);
        EXPECT_FALSE(f.Exists());
        EXPECT_FALSE(f.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 1)) << "kind 3 creates nothing";
        EXPECT_EQ(f.GetError(), ENOENT);
        EXPECT_FALSE(f.Exists());
        // Kind 4 would create the file, so its absence afterwards shows that a bad access value is
        // refused before the disk is touched.
        EXPECT_FALSE(f.Open(4, cIZKFile::kOpenAlways, 1)) << "unknown access";
        EXPECT_FALSE(f.Open(0, cIZKFile::kOpenAlways, 1));
        EXPECT_FALSE(f.Exists());
    }
    {
        cZKFile f(name);
        ASSERT_TRUE(f.Open(cIZKFile::kAccessWrite, cIZKFile::kCreateNew, 1));
        EXPECT_EQ(f.GetAccess(), 2);
        EXPECT_EQ(f.GetCreationKind(), 1);
        // Returns true although nothing was opened and the file is still write-only. A caller that
        // needs certain modes must ask for them after opening or close the file first.
        EXPECT_TRUE(f.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 1)) << "an open file stays as it is";
        EXPECT_EQ(f.GetAccess(), 2);
        EXPECT_TRUE(f.WriteExact("0123456789", 10));
        ASSERT_TRUE(f.Close());
        EXPECT_EQ(f.GetAccess(), 1) << "closing resets the modes";
        EXPECT_EQ(f.GetCreationKind(), 3);
        EXPECT_EQ(f.GetShareFlags(), 1);
        struct stat st;
        ASSERT_EQ(::stat(name.GetString(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "new files are the owner's only";
        EXPECT_EQ(st.st_size, 10);
    }
    {
        cZKFile f(name);
        EXPECT_FALSE(f.Open(cIZKFile::kAccessWrite, cIZKFile::kCreateNew, 1));
        EXPECT_EQ(f.GetError(), cZKFile::kErrorFileExists);
    }
    uint64 size = 0;
    {
        cZKFile f(name);
        ASSERT_TRUE(f.Open(cIZKFile::kAccessReadWrite, cIZKFile::kOpenAlways, 1));
        ASSERT_TRUE(f.GetSize(&size));
        EXPECT_EQ(size, 10u) << "kind 4 keeps an existing file";
        char buffer[3];
        ASSERT_TRUE(f.ReadExact(buffer, 3));
        EXPECT_EQ(std::string(buffer, 3), "012");
        f.Close();
    }
    {
        cZKFile f(name);
        ASSERT_TRUE(f.Open(cIZKFile::kAccessReadWrite, cIZKFile::kTruncateExisting, 1));
        ASSERT_TRUE(f.GetSize(&size));
        EXPECT_EQ(size, 0u);
        // Leaves two bytes behind, so that the size of 0 in the next block can come from nothing
        // but the truncation.
        ASSERT_TRUE(f.WriteExact("xy", 2));
        f.Close();
    }
    {
        cZKFile f(name);
        ASSERT_TRUE(f.Open(cIZKFile::kAccessWrite, cIZKFile::kCreateAlways, 1));
        ASSERT_TRUE(f.GetSize(&size));
        EXPECT_EQ(size, 0u) << "kind 2 truncates";
        f.Close();
    }
    {
        cZKFile f(cZKString(Path("missing").c_str()));
        // This kind empties a file that is there but never makes one. Kind 2 below does both.
        EXPECT_FALSE(f.Open(cIZKFile::kAccessReadWrite, cIZKFile::kTruncateExisting, 1));
        EXPECT_FALSE(f.Exists());
        cZKFile g(cZKString(Path("made").c_str()));
        ASSERT_TRUE(g.Open(cIZKFile::kAccessWrite, cIZKFile::kCreateAlways, 1));
        g.Close();
        EXPECT_TRUE(g.Exists());
    }
}

TEST_F(File, FolderExistsButDoesNotOpen) {
    cZKFile folder(cZKString(dir.c_str()));
    EXPECT_TRUE(folder.Exists());
    // Linux itself lets open() take a folder for reading, so the refusal with EISDIR needs a check
    // beyond the plain open.
    EXPECT_FALSE(folder.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 1));
    EXPECT_EQ(folder.GetError(), EISDIR);
    EXPECT_FALSE(folder.IsOpen());
}

TEST_F(File, AccessDeniedHasItsOwnCode) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never denied";
    Put("locked", "x");
    ASSERT_EQ(::chmod(Path("locked").c_str(), 0), 0);
    cZKFile f(cZKString(Path("locked").c_str()));
    EXPECT_FALSE(f.Open(1, 3, 1));
    EXPECT_EQ(f.GetError(), cZKFile::kErrorAccessDenied);
}

TEST_F(File, WithoutShareFlagsTheFileIsTakenAlone) {
    Put("alone", "x");
    const cZKString name(Path("alone").c_str());
    // Three objects in one process must shut each other out, so the lock has to belong to the open
    // file. A lock held per process would let them all in.
    cZKFile first(name), second(name), third(name);
    ASSERT_TRUE(first.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 0));
    // The opener fails at once instead of waiting for the lock, and it fails even though it is
    // itself willing to share.
    EXPECT_FALSE(second.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead));
    EXPECT_FALSE(third.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 0));
    first.Close();
    EXPECT_TRUE(second.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead));
    EXPECT_TRUE(
        third.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, cIZKFile::kShareRead | cIZKFile::kShareWrite))
        << "shared openers share";
    // The rule holds in the other direction too: nobody can take the file alone while others share
    // it.
    EXPECT_FALSE(first.Open(cIZKFile::kAccessRead, cIZKFile::kOpenExisting, 0));
    second.Close();
    third.Close();
}

TEST_F(File, CloseIsLoggedOnTheFileChannelWhenALoggerRuns) {
    Put("logged", "x");
    cZKFile f(cZKString(Path("logged").c_str()));
    std::vector<cLogged> logged;
    // Set before the sink is installed, and cleared after the sink is removed below, so no log
    // call can reach a vector that is gone.
    gLogged = &logged;
    ZKSetLogSink(&CaptureLog, nullptr);
    ASSERT_TRUE(f.Open(1, 3, 1));
    EXPECT_TRUE(f.Close());
    // The second close does nothing and logs nothing, which is why two entries are expected for
    // three calls.
    EXPECT_FALSE(f.Close());
    ZKSetLogSink(nullptr, nullptr);
    gLogged = nullptr;
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].text, "File: " + Path("logged") + " - Opened");
    EXPECT_EQ(logged[1].level, 6u);
    EXPECT_EQ(logged[1].channel, static_cast<uint32>(kLogFILE));
    EXPECT_EQ(logged[1].text, "File : " + Path("logged") + " - Closed");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.Open(1, 3, 1));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Closed"), std::string::npos)
        << "without a logger nothing is written";
}

TEST_F(File, DestructorClosesAFileLeftOpen) {
    Put("left", "x");
    {
        cZKFile f(cZKString(Path("left").c_str()));
        // Share flags 0 take the file alone. If the destructor left the descriptor open, the
        // opening after this block would be refused.
        ASSERT_TRUE(f.Open(1, 3, 0));
    }
    cZKFile again(cZKString(Path("left").c_str()));
    EXPECT_TRUE(again.Open(1, 3, 0)) << "the descriptor and its lock are gone";
    EXPECT_EQ(CloseOnExecOf(Path("left")), 1);
    again.Close();
    EXPECT_EQ(CloseOnExecOf(Path("left")), -1);
}

// ---------------------------------------------------------------------------------------------
// Folders

using MakeDir = TempDir;

namespace {
// Keeps the set-id and sticky bits along with the permissions. A path that cannot be examined
// gives 0, which differs from the modes expected in these tests.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
bool IsFolder(const std::string& path) { return std::filesystem::is_directory(path); }
}  // namespace

TEST_F(MakeDir, CreatesEveryMissingFolderOwnerOnly) {
    // A fixed mask makes the expected modes independent of whoever runs the tests. It belongs to
    // the whole process and is put back at the end, so the checks in between are EXPECTs, which do
    // not leave the test early.
    const mode_t mask = ::umask(022);
    EXPECT_EQ(zkmkdir(cZKString(Path("a/b/c").c_str())), 0);
    EXPECT_TRUE(IsFolder(Path("a")));
    EXPECT_TRUE(IsFolder(Path("a/b")));
    EXPECT_TRUE(IsFolder(Path("a/b/c")));
    EXPECT_EQ(ModeOf(Path("a")), 0700u);
    EXPECT_EQ(ModeOf(Path("a/b/c")), 0700u);

    EXPECT_EQ(zkmkdir(cZKString(Path("open/x/").c_str()), 0755), 0) << "a trailing slash adds no step";
    EXPECT_EQ(ModeOf(Path("open")), 0755u);
    EXPECT_EQ(ModeOf(Path("open/x")), 0755u);
    ::umask(mask);
}

TEST_F(MakeDir, ExistingFoldersAreLeftAlone) {
    ASSERT_EQ(::mkdir(Path("keep").c_str(), 0751), 0);
    // The mask may take bits away from mkdir() but not from chmod(), so this makes sure of 0751.
    ASSERT_EQ(::chmod(Path("keep").c_str(), 0751), 0);
    EXPECT_EQ(zkmkdir(cZKString(Path("keep").c_str())), 0);
    EXPECT_EQ(zkmkdir(cZKString(dir.c_str())), 0);
    EXPECT_EQ(ModeOf(Path("keep")), 0751u);
    // An empty path has no folder to create and counts as a success.
    EXPECT_EQ(zkmkdir(cZKString("")), 0);
}

TEST_F(MakeDir, BackslashesCountAsSlashes) {
    // On Linux a backslash is an ordinary character in a name, so without the conversion this
    // would make a single folder with an odd name.
    std::string path = Path("w\\x\\y");
    EXPECT_EQ(zkmkdir(cZKString(path.c_str())), 0);
    EXPECT_TRUE(IsFolder(Path("w/x/y")));
}

TEST_F(MakeDir, PathThroughAFileFails) {
    Put("file", "x");
    testing::internal::CaptureStderr();
    // A file in the way is an error both as a parent and as the last part of the path. In contrast
    // to an existing folder, it does not count as work already done.
    EXPECT_EQ(zkmkdir(cZKString(Path("file/sub").c_str())), -1);
    EXPECT_EQ(zkmkdir(cZKString(Path("file").c_str())), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("zkmkdir (" + Path("file") + "/) exists"), std::string::npos) << err;
    EXPECT_FALSE(IsFolder(Path("file/sub")));
}

TEST_F(MakeDir, FailureOfTheSystemCallIsLoggedWithItsNumber) {
    // Linux file systems commonly limit a single name to 255 bytes, so the long step itself fails.
    // The message names the path up to that step and leaves out the "/x" after it.
    const std::string tooLong = Path(std::string(300, 'n'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(zkmkdir(cZKString((tooLong + "/x").c_str())), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("zkmkdir (" + tooLong + "/) err: " + std::to_string(ENAMETOOLONG)), std::string::npos) << err;
}

TEST_F(MakeDir, DanglingLinkIsNoFolder) {
    ASSERT_EQ(::symlink(Path("gone").c_str(), Path("link").c_str()), 0);
    testing::internal::CaptureStderr();
    // mkdir() reports that the link already exists, as it would for a folder. The link's target
    // must be checked, or the missing folder would be taken as present.
    EXPECT_EQ(zkmkdir(cZKString(Path("link/sub").c_str())), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(IsFolder(Path("gone")));
}

TEST_F(MakeDir, ExistsTellsFilesAndFolders) {
    Put("f", "");
    EXPECT_TRUE(ZKPath::Exists(cZKString(Path("f").c_str())));
    EXPECT_TRUE(ZKPath::Exists(cZKString(dir.c_str())));
    EXPECT_FALSE(ZKPath::Exists(cZKString(Path("nothing").c_str())));
}

// ---------------------------------------------------------------------------------------------
// Pool reports into a stream

namespace {

// The structure starts zeroed, so fields not set here are 0. Names too long for their arrays are
// cut and still end in a zero.
ZKMem::cPoolDef Def(const char* name, const char* label, uint32 mb) {
    ZKMem::cPoolDef d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    std::snprintf(d.label, sizeof d.label, "%s", label);
    d.sizeMB = mb;
    d.alignment = 8;
    return d;
}

// Keeps empty lines in the middle, but a line end at the very end adds no further entry:
// "a\n\nb\n" gives "a", "" and "b". Text after the last line end counts as a line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class PoolReport : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef ZK_NO_POOLS
        // Skipping leaves SetUp() here, before the pools are set up, and the test body does not
        // run. TearDown() still does, so its calls must cope with pools that were never
        // configured.
        GTEST_SKIP() << "the manager stays unconfigured in sanitizer builds";
#endif
        VQ(cIZKCOM::kCreate);
        // The order matters to the tests: reports run from the newest pool to the oldest, so
        // fileio comes first and main last.
        std::vector<ZKMem::cPoolDef> defs = {Def("main", "main pool", 8), Def("events", "event pool", 1),
                                             Def("fileio", "fileio pool", 1)};
        ZKMem::Init(static_cast<uint32>(defs.size()), defs.data());
    }
    void TearDown() override {
        ZKMem::Shutdown();
        ZKTestDropSingleton();
    }
};

}  // namespace

TEST_F(PoolReport, EveryPoolNewestFirst) {
    cZKRecord* out = new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord();
    // Gives the record back when the test body ends. That is before TearDown() shuts down the
    // pools, one of which was named for its memory.
    tAutoRefCount<cZKRecord> hold(out);
    ZKMem::ReportPoolsTo(out->GetOStream(), false);
    const std::string text = Text(*out);
    std::vector<std::string> headings;
    for (const std::string& line : Lines(text))
        if (line.rfind("Pool: ", 0) == 0) headings.push_back(line);
    // The heading shows the short name, right-aligned to 12 characters, and not the label. Sizes
    // are in bytes with nine digits: 1 MB is 001048576 and 8 MB is 008388608.
    EXPECT_EQ(headings, (std::vector<std::string>{"Pool:       fileio - size : 001048576",
                                                  "Pool:       events - size : 001048576",
                                                  "Pool:         main - size : 008388608"}));
    EXPECT_EQ(text.find("----   ----"), std::string::npos) << "no block rows without detail";
    EXPECT_EQ(text.find("cur allocs"), std::string::npos) << "the stream form leaves the counters out";
    EXPECT_NE(text.find("                          total   avail    001048576\n"), std::string::npos);
    EXPECT_NE(text.find(" --- --- --- --- --- --- --- --- --- --- --- --- --- --- --- -- \n\n\n"), std::string::npos)
        << "the closing line keeps its own line ends before the terminator";
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(PoolReport, OnePoolWithDetail) {
    cZKRecord out;
    // The block has to be live while the report is written, or it would have no row. It is freed
    // before the first ASSERT, so a failing check cannot leave it behind.
    void* block = ZKMem::Alloc(kMemEvents, "cChannelMsg", 100, 1, __FILE__, __LINE__);
    ZKMem::ReportPool(out.GetOStream(), kMemEvents, true);
    ZKMem::Free(block);
    const std::vector<std::string> lines = Lines(Text(out));
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Pool:       events - size : 001048576");
    EXPECT_EQ(lines[1], "----------------------------------------------------------------------");
    EXPECT_EQ(lines[2], "id   |  block                           |    size      |       address   ");
    EXPECT_EQ(lines[3], "----   --------------------------------   ------------   -------------");
    // A row starts with a four-digit number and two spaces, then the name right-aligned in 32
    // characters: 28 spaces and "free", or 21 spaces and "cChannelMsg". The free block is listed
    // before the one just allocated.
    EXPECT_EQ(lines[4].substr(0, 6 + 32), "0001  " + std::string(28, ' ') + "free");
    EXPECT_EQ(lines[5].substr(0, 6 + 32), "0002  " + std::string(21, ' ') + "cChannelMsg");
    for (const std::string& line : lines) EXPECT_EQ(line.find("Pool:       main"), std::string::npos);
}

TEST_F(PoolReport, UnknownPool) {
    cZKRecord out;
    ZKMem::ReportPool(out.GetOStream(), 12345, true);
    EXPECT_EQ(Text(out), "Pool not found\n");
    // There is nothing to compare with a null stream. The test passes if both calls simply return.
    ZKMem::ReportPool(nullptr, kMemEvents, true);
    ZKMem::ReportPoolsTo(nullptr, true);
}

TEST_F(PoolReport, PoolWritesItsOwnReport) {
    cZKRecord out;
    for (cZKMemPool* pool = ZKMem::FirstPool(); pool; pool = pool->GetNext())
        if (pool->GetId() == kMemMain) pool->ReportTo(&out, false);
    // Searching backwards from position 0 can match nowhere but at the start, so this checks that
    // the report begins with the heading.
    EXPECT_EQ(Text(out).rfind("Pool:         main - size : 008388608\n", 0), 0u);
}

TEST(PoolReportOff, WithoutPoolsNothingIsReportedAndNoPoolIsFound) {
    // Pools left over from another test would make the rest meaningless, so the test stops here if
    // there are any. It relies on PoolReport shutting down what it sets up.
    ASSERT_EQ(ZKMem::FirstPool(), nullptr);
    cZKRecord out;
    ZKMem::ReportPoolsTo(&out, true);
    EXPECT_EQ(out.GetSize(), 0u);
    // Asking for one pool by its id writes a message when it is missing, while a report on all
    // pools stays silent when there are none.
    ZKMem::ReportPool(&out, kMemMain, true);
    EXPECT_EQ(Text(out), "Pool not found\n");
}

TEST(StreamAssetKey, SetAssetKeyHoldsACopyOrAnInvalidKey) {
    cZKRecord record;
    cZKIStream* in = record.GetIStream();
    EXPECT_EQ(in->GetAssetKey(), nullptr);
    // Null does not take the key away. The stream gets a key of its own that is not valid, so from
    // here on callers must check IsValid() as well as the pointer.
    in->SetAssetKey(nullptr);
    ASSERT_NE(in->GetAssetKey(), nullptr) << "a new key, left invalid";
    EXPECT_FALSE(in->GetAssetKey()->IsValid());
    cAssetKey key("./htdocs/index.html");
    in->SetAssetKey(&key);
    ASSERT_NE(in->GetAssetKey(), nullptr);
    EXPECT_TRUE(*in->GetAssetKey() == key);
    // The stream's key has the same value at another address, so it does not depend on how long
    // the caller's key lives. The casts bring both pointers to one type for the comparison.
    EXPECT_NE(static_cast<const cIAssetKey*>(in->GetAssetKey()), static_cast<const cIAssetKey*>(&key)) << "a copy";
}
