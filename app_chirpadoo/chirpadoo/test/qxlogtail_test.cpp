// The log plugin's lines read back: the file's end with one read, and the two line layouts.
#include "qxlogtail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "zktest_tempfolder.h"

namespace {

class LogTail : public cZKTempFolderTest {
public:
    LogTail() : cZKTempFolderTest("qxlogtail") {}
};

TEST_F(LogTail, TheEndOfTheFileGivesItsWholeLinesWithoutTheFirst) {
    const struct {
        std::string text;
        size_t bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"one\ntwo\nthree\n", 512, {"two", "three"}},  // the first line goes even when all fits
        {"one\ntwo\nthree\n", 9, {"three"}},            // "o\nthree\n": the cut line goes
        {"one\ntwo\nthr", 512, {"two"}},                // a line still being written waits
        {"only one line\n", 512, {}},
        {"", 512, {}},
    };
    for (const auto& c : cases) {
        std::ofstream(Path("log"), std::ios::binary | std::ios::trunc) << c.text;
        std::vector<std::string> lines{"stale"};
        EXPECT_TRUE(qxlogtail::ReadTail(Path("log"), c.bytes, lines)) << c.text;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    std::vector<std::string> lines;
    EXPECT_FALSE(qxlogtail::ReadTail(Path("missing"), 512, lines));
    EXPECT_FALSE(qxlogtail::ReadTail(dir, 512, lines));  // a folder is no log
}

TEST_F(LogTail, EventAndChatLinesAreSplitAndOtherLinesRefused) {
    qxlogtail::cLine line;
    ASSERT_TRUE(qxlogtail::Parse("[2024.03.05-21:07:09.123] follow qxtwitch 42 a  b ", line));
    EXPECT_EQ(line.mTs, 1709672829u);
    EXPECT_FALSE(line.mChat);
    EXPECT_EQ(line.mEvent, "follow");
    EXPECT_EQ(line.mService, "qxtwitch");
    EXPECT_EQ(line.mViewerId, 42u);
    EXPECT_EQ(line.mName, "a  b");

    ASSERT_TRUE(qxlogtail::Parse("[2024.03.05-21:07:09.123] QXLOG qxyoutube 7 alice hi  there ", line));
    EXPECT_TRUE(line.mChat);
    EXPECT_EQ(line.mService, "qxyoutube");
    EXPECT_EQ(line.mViewerId, 7u);
    EXPECT_EQ(line.mName, "alice");
    EXPECT_EQ(line.mText, "hi  there");

    // Ids that are no plain number of 32 bits read as 0.
    for (const char* id : {"x7", "-1", "4294967296", "12345678901"}) {
        ASSERT_TRUE(qxlogtail::Parse(std::string("[2024.03.05-21:07:09.123] join qx ") + id + " bob", line)) << id;
        EXPECT_EQ(line.mViewerId, 0u) << id;
    }
    for (const char* bad : {"", "no stamp at all", "[2024-03-05 21:07:09] join qx 1 bob",
                            "[2024.13.05-21:07:09.123] join qx 1 bob", "[2024.03.05-21:07:09.123]join qx 1 bob",
                            "[2024.03.05-21:07:09.123] join qx", "[2024.03.05-21:07:09.123] QXLOG qx 1 "})
        EXPECT_FALSE(qxlogtail::Parse(bad, line)) << bad;
}

TEST_F(LogTail, AChatLinesNickIsOneWordThatReadsBackWholeAndOldLinesReadAsBefore) {
    const struct {
        std::string nick, field;
    } cases[] = {
        {"alice", "alice"},
        {"Jane Doe", "Jane%20Doe"},
        {"100% Jane", "100%25%20Jane"},
        {"%20", "%2520"},
        {"  two  ", "%20%20two%20%20"},
        {"Ünïcødé 名前", "Ünïcødé%20名前"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qxlogtail::NickField(c.nick), c.field) << c.nick;
        qxlogtail::cLine line;
        ASSERT_TRUE(qxlogtail::Parse("[2024.03.05-21:07:09.123] QXLOG qxyoutube 7 " + c.field + " hello there", line))
            << c.nick;
        EXPECT_EQ(line.mName, c.nick);
        EXPECT_EQ(line.mText, "hello there") << c.nick;
    }
    // Lines written before: a nick of one word, any other "%" as it is.
    qxlogtail::cLine line;
    ASSERT_TRUE(qxlogtail::Parse("[2024.03.05-21:07:09.123] QXLOG qxtwitch 42 zoe from the log", line));
    EXPECT_EQ(line.mName, "zoe");
    EXPECT_EQ(line.mText, "from the log");
    ASSERT_TRUE(qxlogtail::Parse("[2024.03.05-21:07:09.123] QXLOG qxtwitch 42 50%off hi", line));
    EXPECT_EQ(line.mName, "50%off");
    EXPECT_EQ(line.mText, "hi");
}

}  // namespace
