/*
 * Runs the log from Create and Init through Log, Flush and Shutdown and compares the bytes that
 * came out with what was logged, read back from a file in a temporary folder, from captured
 * standard error or from a pseudo-terminal. A writer thread produces the output, so a test looks
 * at it after Flush or Shutdown, or polls the file up to a time limit. The bridge tests send the
 * global ZKLog calls into a log and take the connection away again by scope. The last tests
 * exercise the global sink alone, with state on the stack that must outlive calls in progress.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zktest_support.h"
#include "assetkey.h"
#include "zkassert.h"
#include "zkassert_capture.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkconfigdummy.h"
#include "zklogger.h"
#include "zktime_fake.h"

namespace {

// An upper bound and not an expected time: Flush returns as soon as the lines are out, and the
// polling loops stop at the first match. It is generous so that a slow machine does not fail the
// tests.
constexpr uint32 kFlushMs = 20000;
// 2023-12-02 14:05:09 UTC, a Saturday.
constexpr int64 kWhen = 1701525909;
// The text of the condition that the log asserts for a long line. The tests compare it literally,
// so a change of that condition in the log, even in spacing, has to be repeated here.
const char kLineTooLong[] = "mLogLine.Length() < 8196";

// A fresh folder per test, removed with everything in it afterwards.
class cTempDir {
public:
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal. On failure it returns null and the path stays empty,
    // which the destructor looks for.
    cTempDir() {
        char pattern[] = "/tmp/zklogtest-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) mPath = made;
    }
    // The overload with an error code is used because a destructor must not throw when a file
    // cannot be removed.
    ~cTempDir() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& Path() const { return mPath; }
    // Joins text only and creates nothing, so a test can also name folders that the log is
    // expected to make itself.
    std::string Sub(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Reads in binary, so the comparison is byte for byte. A missing file gives the same empty string
// as an empty one, which is why tests that care about the difference ask std::filesystem::exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Physical lines without their line feeds; a last piece without line feed is kept too.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // The condition ends the loop right after a final line feed, so it adds no empty last line:
    // "a\n" gives one line, "a\nb" gives two, and "\n" gives one empty line.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Looks for characters cut apart: every lead byte must be followed by as many continuation bytes
// as it announces. The test of shortened assertion reports uses it.
bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        if (c >= 0x80) {
            // The high bits of the lead byte tell how many bytes follow: 0xC3 & 0xE0 is 0xC0, so
            // one more is due. A continuation byte standing alone, such as 0xA9, matches none of
            // the three patterns and makes the text invalid.
            if ((c & 0xE0) == 0xC0)
                extra = 1;
            else if ((c & 0xF0) == 0xE0)
                extra = 2;
            else if ((c & 0xF8) == 0xF0)
                extra = 3;
            else
                return false;
        }
        // Catches a character cut at the end of the text: with 0xC3 as the last byte, i + 1 equals
        // the size. Checking it first also keeps the loop below within the string.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// Owns one log: created through Create, shut down and released at the end of the test.
class cLogHolder {
public:
    // If Create fails the pointer keeps its null initial value, and the destructor then has
    // nothing to stop or release.
    cLogHolder() { cZKSysLog::Create(&mLog); }
    // Shutdown comes before Release because releasing a running log raises an assertion, which
    // would spoil the counts of tests that capture them. Tests often call Shutdown themselves
    // first, so a second call has to be harmless.
    ~cLogHolder() {
        if (mLog != nullptr) {
            mLog->Shutdown();
            mLog->Release();
        }
    }
    // A copy would shut down and release the same log a second time, as the holder owns exactly
    // one reference.
    cLogHolder(const cLogHolder&) = delete;
    cLogHolder& operator=(const cLogHolder&) = delete;
    cZKSysLog* operator->() const { return mLog; }
    cZKSysLog* Get() const { return mLog; }

private:
    cZKSysLog* mLog = nullptr;
};

using cZoneGuard = cZKZoneGuard;

// Installs the bridge for one scope.
class cBridgeGuard {
public:
    // The bridge is global to the process and holds a reference to the log. Declared in a scope
    // inside that of the log, the guard removes it before the holder releases its own reference.
    explicit cBridgeGuard(cIZKLogger* logger) { ZKLogUseLogger(logger); }
    ~cBridgeGuard() { ZKLogUseLogger(nullptr); }
};

// Rests on the tests passing "chirpadoo" as the name to Init: the log puts ".syslog" behind that
// name inside the folder.
std::string LogPath(const cTempDir& dir) { return dir.Path() + "/chirpadoo.syslog"; }

// ---------------------------------------------------------------------------------------------
// Creation and the channel table

TEST(LoggerCreate, CreateHandsOutOneReferenceAndAnswersItsInterfaces) {
    cZKSysLog* log = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&log));
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->GetRefCount(), 1);
    EXPECT_FALSE(log->IsInitialized());
    EXPECT_EQ(log->GetWriterState(), cZKSysLog::kWriterIdle);
    EXPECT_EQ(log->GetSequence(), 0u);

    void* out = nullptr;
    EXPECT_TRUE(log->QueryInterface(kIID_cIZKLogger, &out));
    // The cast matters: when a class has several bases, the address of an interface inside the
    // object can differ from that of the object itself.
    EXPECT_EQ(out, static_cast<cIZKLogger*>(log));
    // A successful query hands out a reference of its own, which has to be given back. The final
    // Release answering 0 shows that the two queries and their releases balance.
    static_cast<cIZKLogger*>(out)->Release();
    EXPECT_TRUE(log->QueryInterface(kIID_cIObject, &out));
    static_cast<cIObject*>(out)->Release();
    EXPECT_FALSE(log->QueryInterface(kIID_cIConfig, &out));
    // The variable still held the pointer of the query before, so null here means that a refused
    // query clears its output and leaves no stale pointer behind.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log->Release(), 0);
}

TEST(LoggerCreate, ChannelTagsFollowTheBitOrder) {
    // The position in this array is the bit number: "FILE" at index 10 belongs to 1 << 10 and
    // "DB__" at index 15 to 1 << 15. A new channel goes at the end, or the tags of all bits after
    // it shift.
    const char* const tags[] = {"MAIN", "INIT", "IOKB", "IOMS", "IOOT", "NETW", "SIMU", "WINC", "WINA",
                                "WINO", "FILE", "UIFE", "REND", "DISP", "AUDI", "DB__", "SCRP"};
    for (uint32 bit = 0; bit < 17; ++bit) EXPECT_STREQ(cZKSysLog::GetChannelTag(1u << bit), tags[bit]) << bit;
    EXPECT_STREQ(cZKSysLog::GetChannelTag(kLogDB), "DB__");
    // The tag exists for exactly one known bit: no bit, two bits (3), bits beyond the table and
    // all bits together give an empty text and not null.
    for (uint32 other : {0u, 3u, 1u << 17, 1u << 31, 0xFFFFFFFFu})
        EXPECT_STREQ(cZKSysLog::GetChannelTag(other), "") << other;
}

// ---------------------------------------------------------------------------------------------
// Line format

TEST(LoggerFormat, EachPrefixFormProducesItsLine) {
    // Only the local date form depends on the zone. In December New York is five hours behind UTC,
    // so 14:05 becomes 09:05, which tells the two kinds of time apart.
    cZoneGuard zone("America/New_York");
    cZKFakeClock clock(kWhen);
    // The start time is in whole seconds; the extra 123 ms make the fraction in the time stamp
    // visible, while the forms without a fraction must not round.
    clock.AdvanceMs(123);
    struct cCase {
        uint32 flags;
        int channel;
        const char* expected;
    };
    const uint32 tagName = kLogChannelTag | kLogAppName;
    const cCase cases[] = {
        {kLogDefaultFlags, kLogMAIN, "[2023.12.02-14:05:09.123] MAIN chirpadoo: text\n"},
        {kLogTimestamp | tagName, kLogINIT, "[2023.12.02-14:05:09.123] INIT chirpadoo: text\n"},
        {kLogTime | tagName, kLogNETW, "[14:05:09] NETW chirpadoo: text\n"},
        {kLogDateTime | tagName, kLogDB, "[2023-12-02 14:05:09] DB__ chirpadoo: text\n"},
        // Local time, and the date text ends the physical line early.
        {kLogLocalDate | tagName, kLogMAIN, "Sat Dec  2 09:05:09 2023\n MAIN chirpadoo: text\n"},
        {kLogSequence | tagName, kLogSCRP, "0000 SCRP chirpadoo: text\n"},
        {kLogSequence, kLogMAIN, "0000text\n"},
        {kLogTimestamp, kLogMAIN, "[2023.12.02-14:05:09.123]text\n"},
        {kLogAppName, kLogMAIN, " chirpadoo: text\n"},
        // Nothing separates the tag from the message unless the name follows.
        {kLogChannelTag, kLogAUDI, " AUDItext\n"},
        {0, kLogMAIN, "text\n"},
        // The first prefix in the order time, time stamp, date and time, local date, sequence.
        {kLogTime | kLogTimestamp | kLogDateTime | kLogSequence, kLogMAIN, "[14:05:09]text\n"},
        {kLogTimestamp | kLogDateTime | kLogLocalDate, kLogMAIN, "[2023.12.02-14:05:09.123]text\n"},
        {kLogDateTime | kLogSequence, kLogMAIN, "[2023-12-02 14:05:09]text\n"},
        {kLogLocalDate | kLogSequence, kLogMAIN, "Sat Dec  2 09:05:09 2023\ntext\n"},
        // A channel word that is not one channel has the empty tag; channel 0 always passes.
        {kLogSequence | kLogChannelTag, kLogMAIN | kLogINIT, "0000 text\n"},
        {kLogSequence | kLogChannelTag, 0, "0000 text\n"},
    };
    for (const cCase& c : cases) {
        // A fresh folder for each row, because the log appends to an existing file and the lines
        // of earlier rows would otherwise stand in front of the expected one.
        cTempDir dir;
        {
            cLogHolder log;
            // The rows carry format flags, so the file output is added here for all of them. With
            // a mask of all ones no channel is filtered, and a row shows only the effect of its
            // prefix.
            ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", c.flags | kLogToFile, 128, 0xFFFFFFFFu));
            log->Log(6, c.channel, "%s", "text");
            log->Shutdown();
        }
        EXPECT_EQ(ReadFile(LogPath(dir)), c.expected) << std::hex << "flags 0x" << c.flags;
    }
}

TEST(LoggerFormat, SequenceCountsAcceptedEntriesAndPrintsAllDigitsPastFour) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    // Numbers start at 0, so 10001 entries end at 10000, the first number with five digits. Four
    // is a minimum width and nothing is cut: code that parses the file must read digits up to the
    // text and not a fixed four.
    for (int i = 0; i < 10001; ++i) log->Log(6, kLogMAIN, "n%d", i);
    log->Shutdown();
    const std::vector<std::string> lines = SplitLines(ReadFile(LogPath(dir)));
    ASSERT_EQ(lines.size(), 10001u);
    EXPECT_EQ(lines[0], "0000n0");
    EXPECT_EQ(lines[7], "0007n7");
    EXPECT_EQ(lines[999], "0999n999");
    EXPECT_EQ(lines[9999], "9999n9999");
    EXPECT_EQ(lines[10000], "10000n10000");
}

TEST(LoggerFormat, MessageIsNeverUsedAsAFormat) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
    // The message is an argument here. If the finished line went through formatting again, its %s
    // and %n would fetch arguments that do not exist.
    log->Log(6, kLogMAIN, "%s", "100% %s %n sure");
    log->Log(6, kLogMAIN, "%d%%", 50);
    log->Shutdown();
    EXPECT_EQ(ReadFile(LogPath(dir)), "100% %s %n sure\n50%\n");
}

// A text logged as it stands gives the line Log(level, channel, "%s", text) gives, with the same
// number, time, level filter and order among formatted lines.
TEST(LoggerFormat, TextAsItStandsWritesWhatPercentSWrites) {
    // Besides percent signs, the texts try the edges of a plain copy: nothing at all, a leading
    // space, a tab and a character of two bytes.
    const char* const texts[] = {"plain", "100% %s %n %d sure", "", " QXLOG qxtwitch 7 alice hi \xc3\xa9", "a\tb"};
    std::string viaFormat, viaText;
    // The same steps run twice, first through Log and then through LogText, each into its own
    // folder, and the two files must be equal byte for byte.
    for (const bool asText : {false, true}) {
        cTempDir dir;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
        // 255 lets levels 0 to 7 through, so of the two levels tried below 6 is written and 9 is
        // dropped in both runs.
        log->SetLevelMask(255);
        for (const char* text : texts) {
            for (const int level : {6, 9}) {
                if (asText)
                    log->LogText(level, kLogMAIN, text);
                else
                    log->Log(level, kLogMAIN, "%s", text);
            }
            // A formatted line after each text shows that both kinds share one queue and one
            // counter: a text that overtook it or took no number would change the file.
            log->Log(6, kLogMAIN, "after %s", "it");
        }
        // Only the second run makes this call, yet the files must match, so a null text may
        // neither write a line nor use up a number that a later line would show.
        if (asText) log->LogText(6, kLogMAIN, nullptr);
        log->Shutdown();
        (asText ? viaText : viaFormat) = ReadFile(LogPath(dir));
    }
    // Each text gives one line at level 6 and one "after it" line, ten for the five texts. The
    // empty text counts too, as its line still has a number. Without this check two empty files
    // would pass as equal.
    EXPECT_EQ(SplitLines(viaFormat).size(), 2 * std::size(texts));
    EXPECT_EQ(viaText, viaFormat);
}

// ---------------------------------------------------------------------------------------------
// Files and folders

TEST(LoggerFile, FolderIsMadeOwnerOnlyAndTheFileToo) {
    cTempDir dir;
    // Two levels are missing, so Init has to make the parent as well as the folder itself.
    const std::string folder = dir.Sub("var/logs");
    cLogHolder log;
    ASSERT_TRUE(log->Init(folder.c_str(), "chirpadoo", kLogToFile | kLogTimestamp, 128, 0xFFFFFFFFu));
    EXPECT_EQ(std::string(log->GetFilePath()), folder + "/chirpadoo.syslog");
    EXPECT_EQ(log->GetReserved(), 128u);
    log->Log(6, kLogMAIN, "one");
    log->Shutdown();

    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the permission bits and drops the file type, which st_mode holds in the same
    // word.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir.Sub("var").c_str(), &st), 0);
    // The parent made on the way gets the same narrow mode as the last folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder + "/chirpadoo.syslog").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LoggerFile, AppendsToWhatTheFileHeldAndAfterASecondInit) {
    cTempDir dir;
    {
        // The inner scope closes the stream, so the old line is on disk before the log opens the
        // file.
        std::ofstream old(LogPath(dir), std::ios::binary);
        old << "earlier run\n";
    }
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    log->Log(6, kLogMAIN, "a");
    log->Shutdown();
    EXPECT_FALSE(log->IsInitialized());
    // Between Shutdown and the next Init a message is dropped without taking a number, which is
    // why "b" gets 0001 below.
    log->Log(6, kLogMAIN, "after shutdown");
    ASSERT_TRUE(log->Init(dir.Path().c_str(), nullptr, kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    log->Log(6, kLogMAIN, "b");
    log->Shutdown();
    // The name stays from the first Init; the counter goes on.
    EXPECT_EQ(ReadFile(LogPath(dir)), "earlier run\n0000a\n0001b\n");
}

TEST(LoggerFile, NoUsableFolderLeavesTheFileOffAndSaysSo) {
    cTempDir dir;
    {
        // A regular file stands where a folder is needed, so making a folder below it fails
        // whatever rights the user running the test has.
        std::ofstream blocker(dir.Sub("plainfile"));
        blocker << "x";
    }
    struct cCase {
        std::string folder;
    };
    const cCase cases[] = {{""}, {dir.Sub("plainfile/logs")}};
    for (const cCase& c : cases) {
        cLogHolder log;
        EXPECT_FALSE(log->Init(c.folder.c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu)) << c.folder;
        // Init answered false, yet the log counts as initialised: the result speaks of the file
        // only, and Shutdown is still due.
        EXPECT_TRUE(log->IsInitialized());
        // No other output: the log is inactive and makes no entries.
        log->Log(6, kLogMAIN, "dropped");
        EXPECT_EQ(log->GetSequence(), 0u);
        EXPECT_EQ(log->GetEntryCount(), 0u);
        log->Shutdown();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("chirpadoo.syslog")));
}

TEST(LoggerFile, AFailedFileKeepsTheOtherOutputs) {
    cTempDir dir;
    cLogHolder log;
    testing::internal::CaptureStderr();
    // The return value reports the missing file although standard error works. A caller that took
    // false to mean "no log" would throw away an output that is running.
    EXPECT_FALSE(log->Init("", "chirpadoo", kLogToFile | kLogToStdErr, 128, 0xFFFFFFFFu));
    log->Log(6, kLogMAIN, "still on stderr");
    // The writer thread does the output, so the line has to be flushed before the capture ends or
    // it could miss the captured text.
    EXPECT_TRUE(log->Flush(kFlushMs));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("still on stderr\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Filters

TEST(LoggerFilter, ChannelMaskDecidesOnTheWriterAndLaterChangesCount) {
    cTempDir dir;
    cLogHolder log;
    // 0xFBFF is all of the low 16 bits but bit 10, the FILE channel. With numbers switched on, a
    // line dropped by the writer leaves a gap that can be seen in the file.
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence | kLogChannelTag, 128, 0xFBFF));
    EXPECT_EQ(log->GetChannelMask(), 0xFBFFu);
    log->Log(6, kLogMAIN, " main");
    log->Log(6, kLogFILE, " file");  // accepted (takes a number) but never written
    // One allowed channel in the word is not enough: MAIN is in the mask and FILE is not, and the
    // line stays out, leaving number 0002 missing.
    log->Log(6, kLogMAIN | kLogFILE, " both");
    log->Log(6, kLogINIT, " init");
    // The writer applies the mask when it handles a line, so lines still queued would be judged by
    // the new mask. The flush settles them under the old one first.
    ASSERT_TRUE(log->Flush(kFlushMs));
    EXPECT_EQ(log->SetChannelMask(kLogFILE), static_cast<uint32>(kLogFILE));
    log->Log(6, kLogFILE, " file later");
    log->Log(6, kLogMAIN, " main later");
    log->Shutdown();
    EXPECT_EQ(ReadFile(LogPath(dir)), "0000 MAIN main\n0003 INIT init\n0004 FILE file later\n");
}

TEST(LoggerFilter, LevelMaskDropsOnTheCallersThread) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    EXPECT_EQ(log->GetLevelMask(), 0xFFFFFFFFu);
    // Bit n of the mask stands for level n, so 255 admits 0 to 7.
    EXPECT_EQ(log->SetLevelMask(255), 255u);
    struct cCase {
        int level;
        bool written;
    };
    // Only the low five bits of a level count: 39 becomes 7 and passes, 40 becomes 8 and is
    // dropped, and -1 becomes 31, whose bit is not set either.
    const cCase cases[] = {{8, false}, {7, true}, {0, true}, {31, false}, {39, true}, {40, false}, {-1, false}};
    std::string expected;
    uint32 number = 0;
    for (const cCase& c : cases) {
        log->Log(c.level, kLogMAIN, "level %d", c.level);
        if (c.written) {
            char line[64];
            std::snprintf(line, sizeof line, "%04ulevel %d\n", number++, c.level);
            expected += line;
        }
    }
    // Dropped messages take no number.
    EXPECT_EQ(log->GetSequence(), number);
    log->Shutdown();
    EXPECT_EQ(ReadFile(LogPath(dir)), expected);
}

TEST(LoggerFilter, ChannelMaskZeroTurnsTheLogOff) {
    cTempDir dir;
    cLogHolder log;
    // True, although no output gets opened: being switched off is a valid state and not a failure.
    EXPECT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags | kLogToStdErr, 128, 0));
    EXPECT_TRUE(log->IsInitialized());
    // The same state as before any Init, so a log that is off leaves no writer running.
    EXPECT_EQ(log->GetWriterState(), cZKSysLog::kWriterIdle);
    testing::internal::CaptureStderr();
    log->Log(6, kLogMAIN, "nothing");
    // Channel 0 passes any other mask, so it needs its own check that a mask of zero stops it as
    // well.
    log->Log(6, 0, "nothing either");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log->GetEntryCount(), 0u);
    EXPECT_EQ(log->GetSequence(), 0u);
    EXPECT_FALSE(std::filesystem::exists(LogPath(dir)));
    log->Shutdown();
    EXPECT_FALSE(log->IsInitialized());
}

TEST(LoggerFilter, ChannelMaskSetToZeroLaterStopsEverything) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    log->Log(6, kLogMAIN, "on");
    // Without this the line "on" could still be queued when the mask becomes zero, and the writer
    // would then drop it.
    ASSERT_TRUE(log->Flush(kFlushMs));
    log->SetChannelMask(0);
    log->Log(6, kLogMAIN, "off");
    log->Log(6, 0, "off too");
    log->Shutdown();
    EXPECT_EQ(ReadFile(LogPath(dir)), "0000on\n");
}

// ---------------------------------------------------------------------------------------------
// Long lines

TEST(LoggerLongLine, LinesFromTheLimitOnAssertAndAreWrittenWhole) {
    struct cCase {
        size_t messageBytes;  // the line is the message and its line feed
        bool asserts;
    };
    // The line feed counts: 8194 + 1 is 8195 and still below 8196, while 8195 + 1 reaches the
    // limit and asserts. The larger sizes show that a line far beyond the limit is reported but
    // not cut.
    const cCase cases[] = {{8194, false}, {8195, true}, {10000, true}, {100000, true}};
    for (const cCase& c : cases) {
        cTempDir dir;
        // Declared before the log, so it is destroyed after it and still catches reports raised
        // while the log shuts down.
        cZKAssertCapture capture;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
        const std::string message(c.messageBytes, 'x');
        log->Log(6, kLogMAIN, "%s", message.c_str());
        log->Log(6, kLogMAIN, "after");
        log->Shutdown();
        EXPECT_EQ(ReadFile(LogPath(dir)), message + "\nafter\n") << c.messageBytes;
        EXPECT_EQ(capture.Saw(kLineTooLong), c.asserts) << c.messageBytes;
        if (c.asserts) {
            // One report for the long line and none for the short one after it, so the state left
            // by a long line does not make later lines assert.
            ASSERT_EQ(capture.Count(), 1u);
            EXPECT_EQ(capture.Reports()[0].mExpression, kLineTooLong);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threads and shutdown

TEST(LoggerConcurrency, EightThreadsEveryLineInAcceptanceOrder) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    constexpr int kThreads = 8;
    constexpr int kEach = 2500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // The space at the start of the message separates it from the number, which the format
            // puts directly before the text: "0000 t3 n17" can then be parsed again.
            for (int n = 0; n < kEach; ++n) log->Log(6, kLogMAIN, " t%d n%d", t, n);
        });
    // The threads end before Shutdown begins, so every one of the 20000 messages is accepted and
    // the exact line count below is fair to ask for.
    for (std::thread& th : threads) th.join();
    log->Shutdown();

    const std::vector<std::string> lines = SplitLines(ReadFile(LogPath(dir)));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        unsigned sequence = 0;
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%u t%d n%d", &sequence, &t, &n), 3) << lines[i];
        // Taking a number and entering the queue must be one step for other threads. If a thread
        // could be overtaken between the two, the numbers in the file would be out of order.
        ASSERT_EQ(sequence, i) << "lines are in the order of their numbers";
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Each thread's lines keep the order it logged them in, none missing.
        ASSERT_EQ(n, next[t]) << lines[i];
        ++next[t];
    }
}

// After a sync the writer lets lines gather for a moment and the lines logged then do not wake
// it: each must still reach the file on its own, with no Flush, and a Flush meanwhile must not
// be held up by the gap either.
TEST(LoggerWriter, LinesLoggedWhileTheWriterRestsReachTheFileWithoutAWake) {
    cTempDir dir;
    cLogHolder log;
    // The number in each line shows a lost or doubled line at once, and the expected text can be
    // derived from how many lines came before.
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    std::vector<std::string> expected;
    for (int round = 0; round < 50; ++round) {
        // Alternate: a line left to the writer alone, then a line flushed.
        log->Log(6, kLogMAIN, " round %d", round);
        char text[64];
        std::snprintf(text, sizeof text, "%04d round %d", static_cast<int>(expected.size()), round);
        expected.push_back(text);
        // In odd rounds the file is read straight after Flush, without waiting. A true answer from
        // Flush therefore has to mean that the line can already be read from the file.
        if (round % 2 == 1) {
            ASSERT_TRUE(log->Flush(kFlushMs)) << "round " << round;
            ASSERT_EQ(SplitLines(ReadFile(LogPath(dir))), expected) << "round " << round;
            continue;
        }
        // Waits until the line is in the file; only a writer that never wakes would fail here.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushMs);
        std::vector<std::string> lines;
        // Reads the whole file again each time, as a partly written line simply does not match yet
        // and is tried again a millisecond later.
        while ((lines = SplitLines(ReadFile(LogPath(dir)))) != expected &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(lines, expected) << "round " << round;
    }
}

// The idle writer sleeps until a line, a Flush or the shutdown wakes it: whoever logs (the
// caller's thread, another thread, a line on a channel the mask drops, a Flush with nothing
// pending), it never wakes to find nothing queued, and every line still reaches the file on its
// own.
TEST(LoggerWriter, AnIdleWriterWakesOnlyForWork) {
    cTempDir dir;
    cLogHolder log;
    // The mask leaves out only the FILE channel, so that below a line can be accepted and queued
    // without being written.
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFBFF));
    std::vector<std::string> expected;
    // Returns what it read last, whether it matched or the time ran out, so that a failing
    // assertion prints the real content of the file next to the expected one.
    auto waitFor = [&](const std::vector<std::string>& lines) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushMs);
        std::vector<std::string> read;
        while ((read = SplitLines(ReadFile(LogPath(dir)))) != lines && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return read;
    };
    log->Log(6, kLogMAIN, " here");
    expected.push_back("0000 here");
    ASSERT_EQ(waitFor(expected), expected);
    std::thread other([&] { log->Log(6, kLogMAIN, " from another thread"); });
    other.join();
    expected.push_back("0001 from another thread");
    ASSERT_EQ(waitFor(expected), expected);
    // Nothing pending: Flush answers at once and leaves the writer asleep.
    ASSERT_TRUE(log->Flush(kFlushMs));
    // This line takes number 0002 and gives the writer something to handle, though nothing reaches
    // the file. The next line is therefore 0003, and the wake does not count as idle.
    log->Log(6, kLogFILE, " dropped by the mask");
    log->Log(6, kLogINIT, " after it");
    expected.push_back("0003 after it");
    ASSERT_EQ(waitFor(expected), expected);
    // The counter goes up when the writer wakes and finds nothing queued. A lost or needless
    // signal changes no line in the file, so this is the only way to see it here.
    EXPECT_EQ(log->GetIdleWakeCount(), 0u);
    log->Shutdown();
    // Shutdown has to wake the writer to stop it, and that wake must not be counted as idle.
    EXPECT_EQ(log->GetIdleWakeCount(), 0u);
    EXPECT_EQ(SplitLines(ReadFile(LogPath(dir))), expected);
}

// Entries are recycled up to the pool's bound, whatever a burst needed at once: a raid's lines
// leave no more entries (and their message buffers) behind than a few batches of chat do.
TEST(LoggerWriter, ABurstKeepsNoMoreEntriesThanThePoolsBound) {
    struct cCase {
        int lines;
        uint32 flags;
    };
    // A few lines, and bursts the writer falls behind (how far depends on the machine).
    const cCase cases[] = {{10, 0}, {20000, 0}, {300, static_cast<uint32>(kLogSyncEachLine)}};
    for (const cCase& c : cases) {
        cTempDir dir;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence | c.flags, 128, 0xFFFFFFFFu));
        // The second round starts with the entries that the first one left in the pool, so the
        // check covers reuse as well as the first allocation.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < c.lines; ++i) log->Log(6, kLogMAIN, " a line long enough to need a buffer %d", i);
            // The pool can be judged only at rest: entries of lines still waiting are neither
            // written nor given back.
            ASSERT_TRUE(log->Flush(kFlushMs));
            // How many entries a burst needs depends on how far the writer falls behind, so the
            // expected pool is derived from the real count: all of them when they stay under the
            // bound, and the bound itself otherwise.
            const size_t made = log->GetEntryCount();
            // Every entry is back once written: kept up to the bound, the rest given back.
            EXPECT_EQ(log->GetPooledEntryCount(), std::min<size_t>(made, cZKSysLog::kMaxPooledEntries))
                << c.lines << " lines, round " << round;
        }
        log->Shutdown();
        EXPECT_EQ(SplitLines(ReadFile(LogPath(dir))).size(), static_cast<size_t>(2 * c.lines));
    }
}

TEST(LoggerShutdown, LosesNoQueuedLine) {
    for (uint32 sync : {0u, static_cast<uint32>(kLogSyncEachLine)}) {
        cTempDir dir;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence | sync, 128, 0xFFFFFFFFu));
        // Syncing after each line is slow, so that mode gets 100 lines, while the other gets
        // enough to leave a long queue behind when Shutdown is called.
        const int count = sync ? 100 : 20000;
        for (int i = 0; i < count; ++i) log->Log(6, kLogMAIN, " line %d", i);
        // No Flush comes before it: Shutdown alone must write what is queued and stop the writer
        // afterwards, in that order.
        log->Shutdown();
        EXPECT_EQ(log->GetWriterState(), cZKSysLog::kWriterIdle);
        const std::vector<std::string> lines = SplitLines(ReadFile(LogPath(dir)));
        ASSERT_EQ(lines.size(), static_cast<size_t>(count)) << "sync " << sync;
        char last[64];
        std::snprintf(last, sizeof last, "%04d line %d", count - 1, count - 1);
        EXPECT_EQ(lines.back(), last);
    }
}

TEST(LoggerShutdown, RacingLoggersWriteEveryAcceptedLineWholeAndNothingAfter) {
    cTempDir dir;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    std::atomic<bool> go{true};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            started.fetch_add(1);
            // The threads go on calling Log during and after Shutdown and stop only when the flag
            // falls, so that messages meet every stage of the closing.
            for (int n = 0; go.load(); ++n) log->Log(6, kLogMAIN, " racing %d", n);
        });
    // Let every thread log at least once before the shutdown (a condition, not a time).
    while (started.load() < 4 || log->GetSequence() < 1000) std::this_thread::yield();
    log->Shutdown();
    // Read once Shutdown has returned and again after the threads have ended. A message accepted
    // in between would raise the counter and could never be written, as the writer is gone.
    const uint32 accepted = log->GetSequence();
    go = false;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(log->GetSequence(), accepted) << "nothing is accepted after Shutdown";

    const std::vector<std::string> lines = SplitLines(ReadFile(LogPath(dir)));
    // Each number given out has its line. A message that took its number just before the closing
    // but came too late for the queue would make the file shorter.
    ASSERT_EQ(lines.size(), accepted);
    for (size_t i = 0; i < lines.size(); ++i) {
        unsigned sequence = 0;
        int n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%u racing %d", &sequence, &n), 2) << lines[i];
        ASSERT_EQ(sequence, i);
    }
}

TEST(LoggerShutdown, SyncPerLineWritesTheSameFile) {
    std::string files[2];
    const uint32 modes[2] = {0u, kLogSyncEachLine};
    for (int m = 0; m < 2; ++m) {
        cTempDir dir;
        // The default flags write the time into each line, so both runs need the same fixed clock
        // or the files could never be equal.
        cZKFakeClock clock(kWhen);
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags | modes[m], 128, 0xFFFFFFFFu));
        for (int i = 0; i < 50; ++i) log->Log(6, kLogMAIN, "line %d", i);
        log->Shutdown();
        files[m] = ReadFile(LogPath(dir));
    }
    EXPECT_EQ(SplitLines(files[0]).size(), 50u);
    EXPECT_EQ(files[0], files[1]);
}

TEST(LoggerShutdown, SecondInitWithoutShutdownAssertsAndReplacesTheFirst) {
    cTempDir dir;
    cZKAssertCapture capture;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    // Left unflushed on purpose: the second Init has to bring this queued line to the file before
    // it starts over.
    log->Log(6, kLogMAIN, "first");
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    EXPECT_TRUE(capture.Saw("!mIsInitialized"));
    log->Log(6, kLogMAIN, "second");
    log->Shutdown();
    // The counter continues at 0001, so a second Init in the same object does not start the
    // numbering again.
    EXPECT_EQ(ReadFile(LogPath(dir)), "0000first\n0001second\n");
}

TEST(LoggerShutdown, ReleasingARunningLogAssertsAndStillStopsTheWriter) {
    cTempDir dir;
    cZKAssertCapture capture;
    // A bare pointer and not the holder, because the holder's destructor calls Shutdown first and
    // would hide the case under test.
    cZKSysLog* log = nullptr;
    ASSERT_TRUE(cZKSysLog::Create(&log));
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile, 128, 0xFFFFFFFFu));
    log->Log(6, kLogMAIN, "last words");
    // The last Release destroys the log while its writer runs. It has to stop the thread and write
    // the queue before it returns, as the file is read right afterwards.
    EXPECT_EQ(log->Release(), 0);
    EXPECT_TRUE(capture.Saw("!mIsInitialized"));
    EXPECT_EQ(ReadFile(LogPath(dir)), "last words\n");
}

// ---------------------------------------------------------------------------------------------
// Other outputs

TEST(LoggerOutputs, StandardErrorAndDebuggerOutputShareOneCopy) {
    struct cCase {
        uint32 flags;
        size_t copies;
    };
    const cCase cases[] = {{kLogToStdErr, 1}, {kLogToDebugger, 1}, {kLogToStdErr | kLogToDebugger, 1}};
    for (const cCase& c : cases) {
        cLogHolder log;
        testing::internal::CaptureStderr();
        // A null folder is accepted here, since the flags ask for no file and Init therefore has
        // nothing to fail on.
        ASSERT_TRUE(log->Init(nullptr, "chirpadoo", c.flags | kLogAppName | kLogChannelTag, 128, 0xFFFFFFFFu));
        log->Log(6, kLogINIT, "to stderr");
        ASSERT_TRUE(log->Flush(kFlushMs));
        const std::string err = testing::internal::GetCapturedStderr();
        size_t copies = 0;
        // Counts every occurrence, searching on from one position past the last hit, as a plain
        // find could not tell one copy from two.
        for (size_t at = err.find(" INIT chirpadoo: to stderr\n"); at != std::string::npos;
             at = err.find(" INIT chirpadoo: to stderr\n", at + 1))
            ++copies;
        EXPECT_EQ(copies, c.copies) << std::hex << c.flags;
    }
}

// Points standard output at something else for one scope.
class cStdoutRedirect {
public:
    // Text waiting in the stdio buffer is flushed first, or it would come out at the new target.
    // After dup2 the descriptor 1 stands on its own, so the caller may close the one it passed in.
    explicit cStdoutRedirect(int fd) {
        fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~cStdoutRedirect() {
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
    }

private:
    int mSaved = -1;
};

TEST(LoggerOutputs, ConsoleIsStandardOutputOnlyWhenItIsATerminal) {
    {
        // /dev/null can be written to but is no terminal, which is exactly the difference the log
        // has to notice.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        cStdoutRedirect redirect(null);
        ::close(null);
        cLogHolder log;
        EXPECT_FALSE(log->OpenConsole(80, 40));
        // A missing console does not make Init fail, unlike a file that cannot be opened.
        ASSERT_TRUE(log->Init(nullptr, "chirpadoo", kLogToConsole, 128, 0xFFFFFFFFu));
        // No console and no other output: the log is inactive.
        log->Log(6, kLogMAIN, "nowhere");
        EXPECT_EQ(log->GetEntryCount(), 0u);
    }

    // A pseudo-terminal gives the test a real terminal without a screen: what is written to the
    // slave side can be read from the master. O_NOCTTY keeps it from becoming the controlling
    // terminal of the test program.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // Access must be granted and the pair unlocked before the slave side can be opened.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    std::string seen;
    {
        cStdoutRedirect redirect(slave);
        cLogHolder log;
        ASSERT_TRUE(log->Init(nullptr, "chirpadoo", kLogToConsole | kLogAppName, 128, 0xFFFFFFFFu));
        log->Log(6, kLogMAIN, "on the terminal");
        ASSERT_TRUE(log->Flush(kFlushMs));
    }
    // The terminal holds the bytes already; poll only collects them.
    char buffer[512];
    pollfd p{master, POLLIN, 0};
    // The text may arrive in several pieces, so reading goes on until it is complete, and the poll
    // limit of five seconds keeps a missing line from blocking the test forever.
    while (seen.find("on the terminal") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(slave);
    ::close(master);
    // The line feed is left out of the search, because a terminal may turn it into a carriage
    // return and a line feed.
    EXPECT_NE(seen.find(" chirpadoo: on the terminal"), std::string::npos) << seen;
}

// ---------------------------------------------------------------------------------------------
// Settings

// Answers the few getters the log reads; everything else is inert.
class cFakeConfig : public cConfigDummy {
public:
    std::map<std::string, uint32> mNumbers;
    std::map<std::string, bool> mBools;
    // Names in the order asked, repeats included, so a test can also check that the log reads no
    // setting beyond the expected ones.
    std::vector<std::string> mAsked;

    // Notes the name before looking it up, so settings that are missing show in the record too. A
    // missing one answers the caller's default, as a real lookup would.
    uint32 GetUint32(const cIAssetKey& key, uint32 defaultValue) override {
        mAsked.push_back(key.GetKeyName());
        auto it = mNumbers.find(key.GetKeyName());
        return it == mNumbers.end() ? defaultValue : it->second;
    }
    bool GetBool(const cIAssetKey& key, bool defaultValue) override {
        mAsked.push_back(key.GetKeyName());
        auto it = mBools.find(key.GetKeyName());
        return it == mBools.end() ? defaultValue : it->second;
    }
    // The forms without a default go through the others, so that whichever one the log calls, the
    // request is recorded.
    uint32 GetUint32(const cIAssetKey& key) override { return GetUint32(key, 0); }
    bool GetBool(const cIAssetKey& key) override { return GetBool(key, false); }
};

TEST(LoggerConfig, SettingsGiveFlagsChannelsAndTheSyncMode) {
    cTempDir dir;
    cFakeConfig config;
    // The object lives on the stack. With a reference held by the test, a matching pair of AddRef
    // and Release elsewhere cannot bring the count to zero and have the object destroy itself.
    config.AddRef();
    config.mNumbers["logFlags"] = kLogToFile | kLogSequence | kLogChannelTag;
    config.mNumbers["log"] = kLogMAIN | kLogINIT;
    config.mBools["logSync"] = true;
    {
        cLogHolder log;
        ASSERT_TRUE(log->InitFromConfig(config, dir.Path().c_str(), "chirpadoo"));
        // The sync mode is a setting of its own but ends up as one more bit in the flags, beside
        // those that "logFlags" gave.
        EXPECT_EQ(log->GetFlags(), static_cast<uint32>(kLogToFile | kLogSequence | kLogChannelTag | kLogSyncEachLine));
        EXPECT_EQ(log->GetChannelMask(), static_cast<uint32>(kLogMAIN | kLogINIT));
        EXPECT_EQ(log->GetReserved(), 128u);
        log->Log(6, kLogINIT, " cwd: %s", "/srv");
        log->Log(6, kLogNETW, "not this channel");
        log->Shutdown();
    }
    EXPECT_EQ(ReadFile(LogPath(dir)), "0000 INIT cwd: /srv\n");
    // Compared as sets, so neither the order nor a repeated request matters, only that these three
    // names and no others were asked for.
    EXPECT_EQ(std::set<std::string>(config.mAsked.begin(), config.mAsked.end()),
              (std::set<std::string>{"logFlags", "log", "logSync"}));
}

TEST(LoggerConfig, MissingSettingsLeaveTheLogOff) {
    cTempDir dir;
    cFakeConfig config;
    config.AddRef();
    cLogHolder log;
    ASSERT_TRUE(log->InitFromConfig(config, dir.Path().c_str(), "chirpadoo"));
    // The two missing settings fall back differently: the flags to the usual outputs, the channels
    // to none. It is the empty channel mask that keeps the log off, so setting "log" alone is
    // enough to switch it on.
    EXPECT_EQ(log->GetFlags(), kLogDefaultFlags);
    EXPECT_EQ(log->GetChannelMask(), 0u);
    log->Log(6, kLogMAIN, "off");
    log->Shutdown();
    EXPECT_FALSE(std::filesystem::exists(LogPath(dir)));
}

// ---------------------------------------------------------------------------------------------
// The bridge from ZKLog

TEST(LogBridge, ZKLogReachesTheFileWhileInstalled) {
    cTempDir dir;
    cZKFakeClock clock(kWhen);
    cLogHolder log;
    // The debugger output is taken out because it goes to standard error, where this test wants to
    // see only the line logged after the bridge is gone.
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags & ~kLogToDebugger, 128, 0xFFFFFFFFu));
    {
        cBridgeGuard bridge(log.Get());
        EXPECT_TRUE(ZKHasLogSink());
        EXPECT_EQ(log->GetRefCount(), 2) << "the bridge holds its own reference";
        ZKLog(6, kLogMAIN, "%s", "--------------------------");
        ZKLog(6, kLogINIT, "cwd: %s", "/srv/chirpadoo");
        // Flushed while the bridge is still installed, so both lines are known to have come
        // through it.
        ASSERT_TRUE(log->Flush(kFlushMs));
    }
    EXPECT_FALSE(ZKHasLogSink());
    // Back to the holder's own reference: removing the bridge gives back the one it took, without
    // which the log would never be destroyed.
    EXPECT_EQ(log->GetRefCount(), 1);
    testing::internal::CaptureStderr();
    ZKLog(6, kLogMAIN, "back on stderr");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("back on stderr"), std::string::npos);
    log->Shutdown();
    EXPECT_EQ(ReadFile(LogPath(dir)),
              "[2023.12.02-14:05:09.000] MAIN chirpadoo: --------------------------\n"
              "[2023.12.02-14:05:09.000] INIT chirpadoo: cwd: /srv/chirpadoo\n");
}

// Under the streamer rule (the programs' logs) the terminal shows only the lines said for the
// streamer, whatever the level of the others, through the debugger output and standard error
// alike; the file keeps every line, and debug-output lines (ZKDebugLog) go to the file while the
// log is installed. Without the rule the debugger output takes every line.
TEST(LogBridge, UnderTheStreamerRuleTheTerminalShowsOnlyTheStreamersLines) {
    struct cRun {
        uint32 flags;
        bool streamerRule;
    };
    // The second run asks for both terminal outputs, to show that the rule covers each and that a
    // line still appears once. The last run, without the rule, is the comparison that proves the
    // other lines can reach the terminal at all.
    for (const cRun run : {cRun{kLogDefaultFlags, true}, cRun{kLogDefaultFlags | kLogToStdErr, true},
                           cRun{kLogDefaultFlags, false}}) {
        SCOPED_TRACE(testing::Message() << "flags " << run.flags << (run.streamerRule ? ", rule on" : ", rule off"));
        cTempDir dir;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", run.flags, 128, 0xFFFFFFFFu));
        log->SetStreamerTerminal(run.streamerRule);
        testing::internal::CaptureStderr();
        {
            cBridgeGuard bridge(log.Get());
            ZKLogStreamer(2, kLogINIT, "an error to act on");
            ZKLogStreamer(6, kLogINIT, "a notice to act on");
            ZKLog(0, kLogDB, "a fault of the program");
            ZKLog(2, kLogINIT, "a refused save");
            ZKLog(4, kLogNETW, "a warning for the file");
            ZKLog(6, kLogINIT, "an info line");
            // The text brings its own line feed, yet the expected line ends with just one. It has
            // no channel, so the tag is empty and two spaces stand before the name.
            ZKDebugLog("a debug line\n");
            ASSERT_TRUE(log->Flush(kFlushMs));
        }
        // The bridge is gone here, so the text goes straight to standard error, and a line feed is
        // added since this one brings none.
        ZKDebugLog("after the log: standard error");
        const std::string err = testing::internal::GetCapturedStderr();
        log->Shutdown();
        const std::string file = ReadFile(LogPath(dir));
        struct cCase {
            const char* text;
            bool streamers;  // said for the streamer
            bool inFile;
        };
        const cCase cases[] = {{" INIT chirpadoo: an error to act on\n", true, true},
                               {" INIT chirpadoo: a notice to act on\n", true, true},
                               {" DB__ chirpadoo: a fault of the program\n", false, true},
                               {" INIT chirpadoo: a refused save\n", false, true},
                               {" NETW chirpadoo: a warning for the file\n", false, true},
                               {" INIT chirpadoo: an info line\n", false, true},
                               {"  chirpadoo: a debug line\n", false, true}};
        for (const cCase& c : cases) {
            const bool onTerminal = c.streamers || !run.streamerRule;
            EXPECT_EQ(err.find(c.text) != std::string::npos, onTerminal) << c.text << "\n" << err;
            // Once on the terminal even when both outputs are asked for.
            if (onTerminal) {
                // The first and the last occurrence are at the same place exactly when there is
                // one copy.
                EXPECT_EQ(err.find(c.text), err.rfind(c.text)) << c.text << "\n" << err;
            }
            EXPECT_EQ(file.find(c.text) != std::string::npos, c.inFile) << c.text << "\n" << file;
        }
        EXPECT_NE(err.find("after the log: standard error\n"), std::string::npos) << err;
        EXPECT_EQ(file.find("after the log"), std::string::npos) << file;
    }
}

// The log page's channel and level switches never take a line said for the streamer off the
// terminal (nor out of the file); the other lines of a switched-off channel or level stay out.
TEST(LogBridge, TheStreamersLinesPassWhateverTheChannelAndLevelSwitchesSay) {
    struct cSwitches {
        const char* name;
        uint32 channels;
        uint32 levels;
    };
    // Each entry alone is enough to stop the third line below, which is of level 2 on the database
    // channel: by its channel, by the empty mask, or by its level.
    for (const cSwitches sw : {cSwitches{"the database channel off", 0xFFFFFFFFu & ~kLogDB, 0xFFFFFFFFu},
                               cSwitches{"every channel off", 0, 0xFFFFFFFFu},
                               cSwitches{"levels 2 and 6 off", 0xFFFFFFFFu, ~((1u << 2) | (1u << 6))}}) {
        SCOPED_TRACE(sw.name);
        cTempDir dir;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags, 128, 0xFFFFFFFFu));
        log->SetStreamerTerminal(true);
        // Set after Init, as a user would switch them on a running log. A mask of zero given to
        // Init would leave the outputs unopened, which is another case.
        log->SetChannelMask(sw.channels);
        log->SetLevelMask(sw.levels);
        testing::internal::CaptureStderr();
        {
            cBridgeGuard bridge(log.Get());
            ZKLogStreamer(2, kLogDB, "the database is locked by another program");
            ZKLogStreamer(6, kLogDB, "the data folder is full");
            ZKLog(2, kLogDB, "a refused save of the database");
            // Flush has to work even with every channel off, because the lines for the streamer
            // are still queued and written.
            ASSERT_TRUE(log->Flush(kFlushMs));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        log->Shutdown();
        const std::string file = ReadFile(LogPath(dir));
        for (const char* text : {" DB__ chirpadoo: the database is locked by another program\n",
                                 " DB__ chirpadoo: the data folder is full\n"}) {
            EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
            EXPECT_NE(file.find(text), std::string::npos) << text << "\n" << file;
        }
        EXPECT_EQ(err.find("a refused save"), std::string::npos) << err;
        EXPECT_EQ(file.find("a refused save"), std::string::npos) << file;
    }
}

// A kept line (ZKLogKept) goes to the file only while the file takes it; when the file refuses
// it (a full disk: the log file is /dev/full here), the streamer's terminal gets it instead, and
// an ordinary line still stays off the terminal.
TEST(LogBridge, AKeptLineTheFileRefusesGoesToTheTerminal) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "the file refuses writes" : "the file takes writes");
        cTempDir dir;
        if (full) {
            // The link has to exist before Init opens the file. Opening /dev/full succeeds, and
            // only the writes fail with "no space left", as on a disk that fills up while the
            // program runs.
            ASSERT_EQ(::symlink("/dev/full", LogPath(dir).c_str()), 0);
        }
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags, 128, 0xFFFFFFFFu));
        log->SetStreamerTerminal(true);
        testing::internal::CaptureStderr();
        {
            cBridgeGuard bridge(log.Get());
            ZKLog(4, kLogNETW, "an ordinary line");
            ZKLogKept(4, kLogNETW, "twitch chat: not sent before the stop: PRIVMSG #chan :hello");
            ZKLog(4, kLogNETW, "another ordinary line");
            ASSERT_TRUE(log->Flush(kFlushMs));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        log->Shutdown();
        const char* kept = " NETW chirpadoo: twitch chat: not sent before the stop: PRIVMSG #chan :hello\n";
        // The kept line must be on the terminal when the file refused it, and equally must stay
        // off when the file took it.
        EXPECT_EQ(err.find(kept) != std::string::npos, full) << err;
        EXPECT_EQ(err.find("ordinary line"), std::string::npos) << err;
        // Only the ordinary file is read back: /dev/full yields zero bytes without end, so
        // ReadFile would never return from it.
        if (!full) {
            const std::string file = ReadFile(LogPath(dir));
            EXPECT_NE(file.find(kept), std::string::npos) << file;
            // In the order said.
            EXPECT_LT(file.find("an ordinary line"), file.find(kept)) << file;
            EXPECT_LT(file.find(kept), file.find("another ordinary line")) << file;
        }
    }
}

TEST(LogBridge, TheLogsOwnAssertionNeverReentersTheLog) {
    cTempDir dir;
    cZKAssertCapture capture;
    cLogHolder log;
    ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogToFile | kLogSequence, 128, 0xFFFFFFFFu));
    {
        cBridgeGuard bridge(log.Get());
        testing::internal::CaptureStderr();
        // With its number and line feed the line is over the 8196 limit, so the log asserts while
        // it handles this line and the report comes back to the bridge that feeds the same log.
        const std::string big(10000, 'y');
        ZKLog(6, kLogMAIN, "%s", big.c_str());
        ZKLog(6, kLogMAIN, "after");
        ASSERT_TRUE(log->Flush(kFlushMs));
        const std::string err = testing::internal::GetCapturedStderr();
        // The report still reaches standard error.
        EXPECT_NE(err.find("Debug Assertion Failed!"), std::string::npos);
    }
    log->Shutdown();
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_TRUE(capture.Saw(kLineTooLong));
    // Only the two lines: the report about the long line stayed out of the file.
    const std::vector<std::string> lines = SplitLines(ReadFile(LogPath(dir)));
    // A report that entered the log would show up as further lines, and if it were too long itself
    // it could raise the next report in turn.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0000" + std::string(10000, 'y'));
    EXPECT_EQ(lines[1], "0001after");
}

// The assertions sit in plain functions without arguments, so that the table below can point to
// them and run both kinds through the same steps.
void LogTestProgramSite() { ZK_ASSERT_FAIL("a program's own check"); }
void LogTestInputSite() { ZK_ASSERT_INPUT_FAIL("a check on what a file held"); }

// While a log is open every assertion report goes into it only, the program's own checks as well
// as those on outside data: the terminal is the streamer's. Without a log the report is on the
// terminal. Both are counted, and neither is switched off.
TEST(LogBridge, AnAssertionReportStaysOffTheTerminalWhileALogIsOpen) {
    struct cCase {
        const char* name;
        void (*site)();
        const char* message;
        bool logOpen;
        bool onTerminal;
    };
    const cCase cases[] = {
        {"program check, log open", &LogTestProgramSite, "a program's own check", true, false},
        {"input check, log open", &LogTestInputSite, "a check on what a file held", true, false},
        {"program check, no log", &LogTestProgramSite, "a program's own check", false, true},
        {"input check, no log", &LogTestInputSite, "a check on what a file held", false, true}};
    for (const cCase& c : cases) {
        cTempDir dir;
        cZKAssertCapture capture;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags, 128, 0xFFFFFFFFu));
        log->SetStreamerTerminal(true);
        testing::internal::CaptureStderr();
        {
            // A guard that exists only in some rows: a null pointer installs nothing, and
            // otherwise the closing brace removes the bridge. The log itself is initialised in
            // every row, so "open" here means that it is connected.
            std::unique_ptr<cBridgeGuard> bridge(c.logOpen ? new cBridgeGuard(log.Get()) : nullptr);
            c.site();
            ASSERT_TRUE(log->Flush(kFlushMs));
        }
        const std::string err = testing::internal::GetCapturedStderr();
        log->Shutdown();
        const std::string file = ReadFile(LogPath(dir));
        // The capture sees the report whichever way it went, so keeping it off the terminal must
        // not keep it from being counted.
        EXPECT_EQ(capture.Count(), 1u) << c.name;
        EXPECT_TRUE(capture.Saw(c.message)) << c.name;
        EXPECT_EQ(err.find("Debug Assertion Failed!") != std::string::npos, c.onTerminal) << c.name << "\n" << err;
        EXPECT_EQ(err.find(c.message) != std::string::npos, c.onTerminal) << c.name << "\n" << err;
        // The log keeps the whole report, call stack included.
        if (c.logOpen) {
            // Searched for in the file, since a report that merely vanished from the terminal
            // would satisfy the two checks above.
            EXPECT_NE(file.find("Msg: " + std::string(c.message)), std::string::npos) << c.name << "\n" << file;
            EXPECT_NE(file.find("(filename not available)"), std::string::npos) << c.name << "\n" << file;
        }
    }
}

void LogTestLongReportSite(const char* message) { ZK_ASSERT_FAIL(message); }

TEST(LogBridge, AnAssertionReportTooLongForALineIsCutAtACharacterBoundary) {
    // The cut falls at a byte position that does not depend on the padding. Without padding the
    // characters start at even offsets of the message, with one byte of padding at odd ones, so in
    // one of the rounds the position lies inside a character.
    for (size_t pad : {0u, 1u}) {
        cTempDir dir;
        cZKAssertCapture capture;
        cLogHolder log;
        ASSERT_TRUE(log->Init(dir.Path().c_str(), "chirpadoo", kLogDefaultFlags & ~kLogToDebugger, 128, 0xFFFFFFFFu));
        // Two-byte characters, shifted by one byte in the second round, so the cut meets one
        // of them in either phase.
        std::string message(pad, 'a');
        // 5000 characters of two bytes make 10000 bytes, well over the limit of a line.
        for (int i = 0; i < 5000; ++i) message += "\xC3\xA9";
        {
            cBridgeGuard bridge(log.Get());
            testing::internal::CaptureStderr();
            LogTestLongReportSite(message.c_str());
            ASSERT_TRUE(log->Flush(kFlushMs));
            testing::internal::GetCapturedStderr();
        }
        log->Shutdown();
        EXPECT_EQ(capture.Count(), 1u) << "the cut report raised no further assertion";
        // The report is shortened before it reaches the log. Handed over whole it would break the
        // line limit and cause an assertion about the assertion.
        EXPECT_FALSE(capture.Saw(kLineTooLong));
        const std::string text = ReadFile(LogPath(dir));
        EXPECT_NE(text.find("Debug Assertion Failed!"), std::string::npos);
        EXPECT_LT(text.size(), cZKSysLog::kLineLimit);
        // A lower bound as well, so that a cut which throws away far more than it needs to does
        // not pass.
        EXPECT_GT(text.size(), 7900u);
        EXPECT_TRUE(IsValidUtf8(text)) << "pad " << pad;
    }
}

}  // namespace

// --- The log sink --------------------------------------------------------------------------------

namespace {

// A sink whose state lives on the installer's stack, as the tests' capturing sinks do.
struct cStackSink {
    // The logging thread runs Fn while other threads read and set these fields, so they are atomic
    // and need no lock of their own.
    std::atomic<bool> mInside{false};
    std::atomic<bool> mRemoved{false};
    std::atomic<bool> mSawRemovedInside{false};
    std::atomic<uint64> mLines{0};
    // The sink is a plain function pointer, so the object comes in through the context argument.
    // That pointer is valid only as long as the installer's stack frame, which is why removal has
    // to wait for calls in progress.
    static void Fn(uint32, uint32, const char* format, va_list args, void* context) {
        cStackSink* self = static_cast<cStackSink*>(context);
        char text[64];
        std::vsnprintf(text, sizeof text, format, args);
        self->mLines.fetch_add(1);
        // Other lines are only counted; the text "hold" turns the call into one that stays inside
        // the sink while a test tries to remove it.
        if (std::strcmp(text, "hold") != 0) return;
        self->mInside = true;
        // Stays inside until the sink's removal returned, at most a bound: a removal that waits
        // for this call never returns before it ends.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (!self->mRemoved.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        // True only if the removal came back while this call was still running, which is the case
        // the sink must exclude.
        self->mSawRemovedInside = self->mRemoved.load();
    }
};

}  // namespace

TEST(LogSink, RemovingASinkWaitsForCallsInProgress) {
    cStackSink sink;
    ZKSetLogSink(&cStackSink::Fn, &sink);
    std::thread worker([] { ZKLog(3, kLogMAIN, "%s", "hold"); });
    while (!sink.mInside.load()) std::this_thread::yield();
    // The removal gets its own thread because it is expected to block: it cannot return before the
    // held call ends. The flag is set after it returns, so Fn can tell whether it came back early.
    std::thread remover([&] {
        ZKSetLogSink(nullptr, nullptr);
        sink.mRemoved = true;
    });
    worker.join();
    remover.join();
    // When all goes well Fn waits out its whole second and sees no removal, so a run of about a
    // second is the normal case here.
    EXPECT_FALSE(sink.mSawRemovedInside.load()) << "the sink was removed while a call was inside it";
    EXPECT_FALSE(ZKHasLogSink());
}

TEST(LogSink, SinksOnTheStackComeAndGoWhileWorkersLog) {
    std::atomic<bool> stop{false};
    // Three threads log without a pause, so that nearly every change of sink meets calls in
    // progress.
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back([&stop] {
            while (!stop.load()) ZKLog(6, kLogMAIN, "line %d", 1);
        });
    // Between two stack sinks the lines go to a sink without state (not to stderr).
    auto quiet = [](uint32, uint32, const char*, va_list, void*) {};
    uint64 seen = 0;
    for (int round = 0; round < 200; ++round) {
        // The object goes out of scope at the end of each round. A call that still used it after
        // the exchange below would write into stack memory that the next round uses again.
        cStackSink sink;
        ZKSetLogSink(&cStackSink::Fn, &sink);
        while (sink.mLines.load() == 0) std::this_thread::yield();
        // Replacing a sink must wait for running calls just as removing one does, since the old
        // object is about to die in either case.
        ZKSetLogSink(quiet, nullptr);
        seen += sink.mLines.load();
    }
    // The workers are stopped before the sink is removed, or their last lines would go to standard
    // error.
    stop = true;
    for (auto& t : workers) t.join();
    ZKSetLogSink(nullptr, nullptr);
    // Each of the 200 rounds waits until its sink has counted at least one line, so the sum cannot
    // be smaller.
    EXPECT_GE(seen, 200u);
}
