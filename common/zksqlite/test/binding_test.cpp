// Binders on their own: the edge cases of capacity, NULL and dates.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "dbbinding.h"

namespace {

// A number binder starts as NULL with the value 0, so the flag and the value have to be checked
// separately.
TEST(Binding, NumberBindersStartNullAndCopiesAreNeverNull) {
    ZKDBSQLite::cBoundType<unsigned int, 8> id;
    EXPECT_TRUE(id.IsNull());
    EXPECT_EQ(id.Get(), 0u);
    EXPECT_EQ(id.GetWidth(), 4);
    EXPECT_EQ(id.mType, 8);
    EXPECT_EQ(id.mTypeFlag, 1);
    EXPECT_TRUE(id.IsUnsigned());
    ZKDBSQLite::cBoundType<unsigned int, 8> copy;
    // Assignment carries the value but not the NULL state: the source is still NULL here, yet the
    // copy is not.
    copy = id;
    EXPECT_FALSE(copy.IsNull());
    EXPECT_EQ(copy.Get(), 0u);
    // Zero is an ordinary value, so setting it must clear NULL although the number held does not
    // change.
    id.Set(0);
    EXPECT_FALSE(id.IsNull());

    ZKDBSQLite::cBoundType<int, 8> s;
    EXPECT_FALSE(s.IsUnsigned());
    // The flag depends on the type code and not only on the C++ type: unsigned int has flag 1 with
    // code 8 and flag 0 with code 7.
    ZKDBSQLite::cBoundType<unsigned int, 7> u7;
    EXPECT_EQ(u7.mTypeFlag, 0);
    ZKDBSQLite::cBoundType<uint64, 10> big;
    EXPECT_EQ(big.GetWidth(), 8);
    EXPECT_FALSE(big.IsUnsigned());
    ZKDBSQLite::cBoundType<bool, 1> flag;
    EXPECT_EQ(flag.GetWidth(), 1);
    // All 32 bits set must survive SetData(), the way a fetched column enters the binder; read as
    // signed, this would be -1.
    const uint32 raw = 0xFFFFFFFFu;
    id.SetData(&raw, 4);
    EXPECT_EQ(id.Get(), 0xFFFFFFFFu);
}

// One call of Set() and the state expected after it. The given length may be shorter than the
// text, and the held text is empty after a refusal.
struct cTextCase {
    const char* mText;
    size_t mLength;  // bytes given
    bool mNull;
    bool mOverflow;
    const char* mHeld;
};

class TextBinder : public ::testing::TestWithParam<cTextCase> {};

TEST_P(TextBinder, CapacityIsRefusedNeverCut) {
    const cTextCase& c = GetParam();
    ZKDBSQLite::cBoundUTF8<8> b;
    // Fills the binder to its 8 bytes first, so a refused or empty text must be seen to remove the
    // old content.
    b.Set("previous");
    b.Set(c.mText, static_cast<int32>(c.mLength));
    EXPECT_EQ(b.IsNull(), c.mNull);
    EXPECT_EQ(b.IsOverflow(), c.mOverflow);
    EXPECT_STREQ(b.c_str(), c.mHeld);
    EXPECT_EQ(b.GetLength(), static_cast<int32>(std::strlen(c.mHeld)));
    // Even a NULL binder gives a usable pointer, here to an empty string.
    EXPECT_NE(b.GetData(), nullptr);
}

// Eight bytes just fit and nine overflow, which leaves the binder NULL and empty. Empty and null
// texts are NULL without an overflow, and a length of 2 takes only "ab" from "abcdef".
INSTANTIATE_TEST_SUITE_P(Cases, TextBinder,
                         ::testing::Values(cTextCase{"12345678", 8, false, false, "12345678"},
                                           cTextCase{"123456789", 9, true, true, ""},
                                           cTextCase{"", 0, true, false, ""},
                                           cTextCase{nullptr, 0, true, false, ""},
                                           cTextCase{"abc", 3, false, false, "abc"},
                                           cTextCase{"abcdef", 2, false, false, "ab"}));

TEST(Binding, TextCopiesKeepTheTargetsNullFlagAndCutsRespectUTF8) {
    ZKDBSQLite::cBoundUTF8<8> a;
    ZKDBSQLite::cBoundUTF8<8> b;
    a = "text";
    b = a;
    EXPECT_STREQ(b.c_str(), "text");
    EXPECT_TRUE(b.IsNull());  // only the text is copied

    // Three letters need 6 bytes and 5 are available. A cut at 5 would split the third letter, so
    // 4 bytes remain.
    ZKDBSQLite::cBoundUTF8<5> nick;
    nick.SetCut(cZKString("\xC3\xA9\xC3\xA9\xC3\xA9"));  // three two-byte letters
    EXPECT_STREQ(nick.c_str(), "\xC3\xA9\xC3\xA9");
    // SetCut() shortens by design, so a long text is not an overflow as it is with Set().
    EXPECT_FALSE(nick.IsOverflow());
    // Again 6 bytes for 5: the second letter does not fit whole, so only the first 3 bytes stay.
    nick.SetCut(cZKString("\xE2\x82\xAC\xE2\x82\xAC"));  // two three-byte letters
    EXPECT_STREQ(nick.c_str(), "\xE2\x82\xAC");
    nick.SetCut(cZKString("ab"));
    EXPECT_STREQ(nick.c_str(), "ab");
    // Single-byte letters can be cut exactly at the limit.
    EXPECT_EQ(ZKDB::UTF8CutLength("abcdef", 6, 4), 4);
}

// The text is expected for NULL cases too, because an invalid time keeps its fields and shows
// them.
struct cDateCase {
    int mY, mMo, mD, mH, mMi, mS;
    bool mNull;
    const char* mText;
    int mDayOfWeek;  // -1: not checked
};

class DateBinder : public ::testing::TestWithParam<cDateCase> {};

TEST_P(DateBinder, InvalidCalendarTimesAreNull) {
    const cDateCase& c = GetParam();
    ZKDBSQLite::cBoundDateTime<15> d;
    d.Set(c.mY, c.mMo, c.mD, c.mH, c.mMi, c.mS);
    EXPECT_EQ(d.IsNull(), c.mNull) << c.mText;
    EXPECT_STREQ(d.c_str(), c.mText);
    // Weekdays count from Sunday as 0: 2006-11-16, a Thursday, gives 4.
    if (c.mDayOfWeek >= 0) {
        EXPECT_EQ(d.GetTime().mDayOfWeek, c.mDayOfWeek) << c.mText;
    }
}

// The pairs sit on both sides of a rule: February 29 is valid in 2024 and NULL in 2023, hour 23 is
// valid and 24 is not, and year 999 is NULL while 12345 is accepted. A month of -1 prints as "-1",
// which gives the double dash in "2021--1-01".
INSTANTIATE_TEST_SUITE_P(Cases, DateBinder,
                         ::testing::Values(cDateCase{2006, 11, 16, 0, 0, 0, false, "2006-11-16 00:00:00", 4},
                                           cDateCase{2024, 2, 29, 23, 59, 59, false, "2024-02-29 23:59:59", 4},
                                           cDateCase{2023, 2, 29, 0, 0, 0, true, "2023-02-29 00:00:00", -1},
                                           cDateCase{2021, 4, 31, 0, 0, 0, true, "2021-04-31 00:00:00", -1},
                                           cDateCase{2021, 0, 10, 0, 0, 0, true, "2021-00-10 00:00:00", -1},
                                           cDateCase{2021, 1, 1, 24, 0, 0, true, "2021-01-01 24:00:00", -1},
                                           cDateCase{1969, 12, 31, 12, 0, 0, false, "1969-12-31 12:00:00", 3},
                                           cDateCase{2021, -1, 1, 0, 0, 0, true, "2021--1-01 00:00:00", -1},
                                           cDateCase{999, 1, 2, 3, 4, 5, true, "0999-01-02 03:04:05", -1},
                                           cDateCase{12345, 6, 7, 8, 9, 10, false, "12345-06-07 08:09:10", -1},
                                           cDateCase{2021, 123, 1, 0, 0, 0, true, "2021-123-01 00:00:00", -1}));

TEST(Binding, DateTimeStartsOnItsFixedDayAndParsesText) {
    ZKDBSQLite::cBoundDateTime<15> d;
    // Unlike number and text binders, a new date binder already holds a valid value.
    EXPECT_FALSE(d.IsNull());
    EXPECT_STREQ(d.c_str(), "2006-11-16 00:00:00");
    EXPECT_EQ(d.GetLength(), 19);
    // The width equals the 19 characters of the text form, while the mWidth field stays 0.
    EXPECT_EQ(d.GetWidth(), 19);
    EXPECT_EQ(d.mWidth, 0);
    EXPECT_EQ(d.mType, 15);

    const char dashes[] = "2019-05-01 10:00:00";
    d.SetData(dashes, 19);
    ZKDBSQLite::cBoundDateTime<15> slashes;
    slashes.FromString(cZKString("2019/05/01 10:00:00"));
    EXPECT_STREQ(slashes.c_str(), d.c_str());
    EXPECT_FALSE(slashes.IsNull());

    // Text without a date sets all fields to zero, and month 0 makes the result NULL.
    d.SetData("yesterday", 9);
    EXPECT_TRUE(d.IsNull());
    EXPECT_STREQ(d.c_str(), "0000-00-00 00:00:00");

    ZKDBSQLite::cBoundDateTime<15> copy;
    copy = slashes;
    EXPECT_STREQ(copy.c_str(), "2019-05-01 10:00:00");
    cZKSystemTime t = slashes.Get();
    // SetDate() takes the day and drops the time, so 10:00:00 becomes midnight.
    copy.SetDate(t);
    EXPECT_STREQ(copy.c_str(), "2019-05-01 00:00:00");
    // A copy of an invalid time is NULL and shows the same fields.
    copy = d;
    EXPECT_TRUE(copy.IsNull());
    EXPECT_STREQ(copy.c_str(), "0000-00-00 00:00:00");
    // Assigning a valid time over an invalid one must clear NULL and bring the weekday along.
    copy = slashes;
    EXPECT_FALSE(copy.IsNull());
    EXPECT_EQ(copy.GetTime().mDayOfWeek, slashes.GetTime().mDayOfWeek);
}

// A fresh binder holds what Set(2006, 11, 16, 0, 0, 0) makes, through every way its text is read,
// copied or bound; a copy of it stays fresh, and a copy onto a written binder replaces the text.
TEST(Binding, AFreshDateTimeIsTheOneSetMakes) {
    ZKDBSQLite::cBoundDateTime<15> set;
    set.Set(2006, 11, 16, 0, 0, 0);
    // Compares a binder with the written one through each way of reading it; the trace text names
    // the failing call.
    const auto same = [&set](ZKDBSQLite::cBoundDateTime<15>& d, const char* how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(d.IsNull(), set.IsNull());
        EXPECT_STREQ(d.c_str(), set.c_str());
        EXPECT_EQ(d.GetString(), set.GetString());
        EXPECT_EQ(d.GetLength(), set.GetLength());
        EXPECT_EQ(d.GetWidth(), set.GetWidth());
        const cZKSystemTime a = d.Get();
        const cZKSystemTime b = set.Get();
        // Compares the whole structure byte by byte, so fields absent from the text, such as the
        // weekday, must agree as well.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        EXPECT_STREQ(static_cast<const char*>(d.GetData()), set.c_str());
    };
    ZKDBSQLite::cBoundDateTime<15> fresh;
    same(fresh, "fresh");
    // The first pass ended with GetData(); the second shows that handing out the buffer changed
    // nothing.
    same(fresh, "fresh, read again after its buffer was asked for");
    ZKDBSQLite::cBoundDateTime<15> untouched;
    ZKDBSQLite::cBoundDateTime<15> copied(untouched);
    same(copied, "copy of a fresh one");
    ZKDBSQLite::cBoundDateTime<15> written;
    written.Set(2019, 5, 1, 10, 0, 0);
    // The 2019 text must be gone afterwards, although the source was never written to.
    written = untouched;
    same(written, "fresh one assigned over a written one");
    ZKDBSQLite::cBoundDateTime<15> other;
    other.SetData("2019-05-01 10:00:00", 19);
    ZKDBSQLite::cBoundDateTime<15> assigned;
    assigned = other;
    EXPECT_STREQ(assigned.c_str(), "2019-05-01 10:00:00");
    EXPECT_FALSE(assigned.IsNull());
    // SetNull keeps the text, as it does for a written binder.
    ZKDBSQLite::cBoundDateTime<15> nulled;
    nulled.SetNull();
    EXPECT_TRUE(nulled.IsNull());
    EXPECT_STREQ(nulled.c_str(), "2006-11-16 00:00:00");
}

// The text is the printf form of the fields whatever they are, and reading it back gives the
// fields again; texts of another shape read as sscanf reads them.
TEST(Binding, DateTimeTextIsThePrintfFormOfItsFields) {
    // The values lie around the points where zero padding ends and a number outgrows its field,
    // such as 9 and 10 or 9999 and 10000. Each of the 14 years meets each of the 14 values, which
    // gives 196 texts.
    const int values[] = {-1, 0, 1, 9, 10, 59, 99, 100, 999, 1000, 2024, 9999, 10000, 65535};
    for (int y : values)
        for (int v : values) {
            ZKDBSQLite::cBoundDateTime<15> d;
            d.Set(y, v, v, v, v, v);
            char expected[96];
            std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", y, v, v, v, v, v);
            // ASSERT ends the test at the first mismatch, so one formatting error does not print
            // up to 196 failures.
            ASSERT_STREQ(d.c_str(), expected) << y << " " << v;
        }
    // A fraction of a second is ignored and missing parts read as 0. Without separators,
    // "20190501" yields only the year 2019.
    const struct {
        const char* mText;
        const char* mRead;
    } reads[] = {{"2019-05-01 10:00:00", "2019-05-01 10:00:00"}, {"2019-05-01 10:00:00.250", "2019-05-01 10:00:00"},
                 {"2019-5-1 1:2:3", "2019-05-01 01:02:03"},     {"2019-05-01", "2019-05-01 00:00:00"},
                 {"20190501", "2019-00-00 00:00:00"},           {"", "0000-00-00 00:00:00"}};
    for (const auto& r : reads) {
        // A new binder for each text starts at 2006-11-16, so the zeros expected for missing parts
        // must come from the reading itself.
        ZKDBSQLite::cBoundDateTime<15> d;
        d.SetData(r.mText, static_cast<int32>(std::strlen(r.mText)));
        EXPECT_STREQ(d.c_str(), r.mRead) << r.mText;
    }
}

}  // namespace
