// The pieces of the chat sender: cleaning, cutting, name checks, tags and the rolling limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assetkey.h"
#include "config.h"
#include "twitchchat.h"

namespace {

// Checks the chat sender in two layers: first the text helpers and the rolling limit on their own,
// then a whole sender whose writer callback records lines in a vector. Text goes in through Queue,
// loses its line breaks, is cut into pieces of at most 499 bytes, and leaves as PRIVMSG lines when
// Flush is called at a time the limit has room for; SendRaw writes at once, past queue and limit.
// Every time is a millisecond number handed in by the test, so nothing sleeps or reads a real
// clock.
std::vector<size_t> Sizes(const std::vector<cZKString>& pieces) {
    std::vector<size_t> out;
    for (const cZKString& p : pieces) out.push_back(p.Length());
    return out;
}

TEST(TwitchChatText, CutsOnCharacterBoundaries) {
    struct cCase {
        const char* mName;
        std::string mText;
        std::vector<size_t> mSizes;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::vector<cCase> cases = {
        {"empty", "", {}},
        {"exactly one piece", std::string(499, 'a'), {499}},
        {"one byte over", std::string(500, 'a'), {499, 1}},
        {"1000 bytes", std::string(1000, 'a'), {499, 499, 2}},
        // 498 ASCII then a 3-byte character: it may not be split, so it starts the next piece.
        {"character across the cut", std::string(498, 'a') + euro + "b", {498, 4}},
        {"character ending at the cut", std::string(496, 'a') + euro + "b", {499, 1}},
        {"all three-byte characters", [&] {
             std::string s;
             // 334 characters make 1002 bytes. 499 is not a multiple of 3, so a piece holds 166
             // whole characters, 498 bytes; two such pieces leave 6 bytes.
             for (int i = 0; i < 334; ++i) s += euro;
             return s;
         }(), {498, 498, 6}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        std::vector<cZKString> pieces;
        cTwitchChatText::Cut(cZKString(c.mText.data(), c.mText.size()), pieces);
        EXPECT_EQ(c.mSizes, Sizes(pieces));
        std::string joined;
        for (const cZKString& p : pieces) {
            joined.append(p.GetString(), p.Length());
            // No piece starts with a continuation byte.
            if (p.Length() > 0) {
                // UTF-8 continuation bytes have the form 10xxxxxx, so the mask gives 0x80 for them
                // alone: the lead byte 0xE2 gives 0xC0 and 'a' gives 0x40.
                EXPECT_NE(0x80, static_cast<unsigned char>(p.At(0)) & 0xC0);
            }
        }
        // The sizes alone would not notice bytes that were swapped or replaced; the pieces joined
        // in order must give back the input.
        EXPECT_EQ(c.mText, joined);
    }
}

TEST(TwitchChatText, RemovesLineBreaksAndNul) {
    const char raw[] = "a\r\nb\nc\rd\0e";
    // The length is given because the text holds a NUL, where a plain C string would end. sizeof
    // also counts the literal's terminator, hence the - 1: ten bytes go in, five letters stay.
    cZKString text(raw, sizeof(raw) - 1);
    EXPECT_STREQ("abcde", cTwitchChatText::RemoveLineBreaks(text).GetString());
    EXPECT_EQ(5u, cTwitchChatText::RemoveLineBreaks(text).Length());
    EXPECT_STREQ("", cTwitchChatText::RemoveLineBreaks(cZKString()).GetString());
}

TEST(TwitchChatText, ChannelAndBotNames) {
    // A valid name is one optional '#' and then 1 to 25 characters. The '#' is not counted, so "#"
    // with 25 letters passes although it is 26 bytes long. A line break must fail, since in IRC it
    // would end the command and start another.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"chan", true},
        {"#chan", true},
        {"Chan_01", true},
        {std::string(25, 'a'), true},
        {"#" + std::string(25, 'a'), true},
        {std::string(26, 'a'), false},
        {"", false},
        {"#", false},
        {"##chan", false},
        {"chan\r\nJOIN #x", false},
        {"chan x", false},
        {"ch\xC3\xA4n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, cTwitchChatText::IsValidName(cZKString(c.first.c_str()))) << c.first;
}

// Names as the streamer types them, as Twitch shows them ("StreamerChan", "#Chan"): Twitch takes a
// login in lower case without '#', and a channel as "#" and that login.
TEST(TwitchChatText, NamesAreUsedAsTheLoginsTwitchTakes) {
    const struct {
        const char* typed;
        const char* login;
        const char* target;
    } cases[] = {
        {"streamerchan", "streamerchan", "#streamerchan"},
        {"StreamerChan", "streamerchan", "#streamerchan"},
        {"#StreamerChan", "streamerchan", "#streamerchan"},
        {"#chan", "chan", "#chan"},
        {"Chan_01", "chan_01", "#chan_01"},
        {"#", "", "#"},
        {"", "", "#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_STREQ(c.login, cTwitchChatText::Login(cZKString(c.typed)).GetString());
        // Target does not reject an empty name but yields a bare "#"; refusing such names is the
        // job of IsValidName.
        EXPECT_STREQ(c.target, cTwitchChatSender::Target(cZKString(c.typed)).GetString());
    }
}

TEST(TwitchChatText, TagsKeepOnlyNonEmptyValues) {
    {
        cConfig config;
        // The result counts the tags stored, not those read: "b=" has an empty value and "c" has
        // no '=', so only "a" counts.
        EXPECT_EQ(1, cTwitchChatText::ParseTags(cZKString("a=1;b=;c"), config));
        EXPECT_STREQ("1", config.GetString(cAssetKey("a")).GetString());
        EXPECT_FALSE(config.IsSwitchPresent(cAssetKey("b")));
        EXPECT_FALSE(config.IsSwitchPresent(cAssetKey("c")));
    }
    {
        cConfig config;
        // The last tag has no ';' after it and must still be stored.
        EXPECT_EQ(1, cTwitchChatText::ParseTags(cZKString("a=1"), config));
        EXPECT_STREQ("1", config.GetString(cAssetKey("a")).GetString());
    }
    {
        // The first tag keeps the section's '@'; a value keeps later '=' signs.
        cConfig config;
        EXPECT_EQ(2, cTwitchChatText::ParseTags(cZKString("@color=#FF0000;x=a=b"), config));
        EXPECT_TRUE(config.IsSwitchPresent(cAssetKey("@color")));
        EXPECT_FALSE(config.IsSwitchPresent(cAssetKey("color")));
        EXPECT_STREQ("a=b", config.GetString(cAssetKey("x")).GetString());
    }
}

TEST(TwitchSendLimit, RollingWindowOnAFakeClock) {
    // 20 lines per 30 s: 30 replies at t=0 give 20 at once and 10 when the window rolls.
    cTwitchSendLimit limit(20, 30000);
    uint64 now = 1000;
    std::vector<uint64> sentAt;
    size_t queued = 30;
    while (queued > 0) {
        if (limit.TryTake(now)) {
            sentAt.push_back(now);
            --queued;
        } else {
            uint64 next = limit.NextFree(now);
            // The loop moves the clock only through NextFree, so a time that did not advance would
            // keep it running forever. Here the 21st take at 1000 is refused and the clock jumps
            // to 31000.
            ASSERT_GT(next, now);
            now = next;
        }
    }
    ASSERT_EQ(30u, sentAt.size());
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(1000u, sentAt[i]);
    for (size_t i = 20; i < 30; ++i) EXPECT_EQ(31000u, sentAt[i]);
    // Any 30 s window holds at most 20 lines.
    for (size_t i = 0; i + 20 < sentAt.size(); ++i) EXPECT_GE(sentAt[i + 20] - sentAt[i], 30000u);

    // A moderator's limit is larger; lowering it again takes effect at once.
    cTwitchSendLimit mod(100, 30000);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(mod.TryTake(5));
    EXPECT_FALSE(mod.TryTake(5));
    EXPECT_EQ(30005u, mod.NextFree(5));
    mod.SetLimit(20);
    // The 100 lines taken at 5 still count against the lowered limit. At 30004 they are 29999 ms
    // old and block; at 30005 they are exactly 30000 ms old and have left the window.
    EXPECT_FALSE(mod.TryTake(30004));
    EXPECT_TRUE(mod.TryTake(30005));
}

}  // namespace

namespace {

struct cWire {
    std::vector<std::string> mLines;
    cTwitchChatSender::tWriter Writer() {
        // The callback captures this, so the cWire must outlive the sender and stay where it is.
        // The tests declare it before the sender, which is therefore destroyed first.
        return [this](const cZKString& line) {
            mLines.emplace_back(line.GetString(), line.Length());
            return true;
        };
    }
};

TEST(TwitchChatSender, QueuedLinesLeaveInOrderAsTheyAre) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer());
    sender.Queue(cZKString("chan"), cZKString("hi Ann"));
    // Token syntax in a queued text must go out literally; expanding it here would let a viewer's
    // words run as script.
    sender.Queue(cZKString("#chan"), cZKString("viewer says $(user)$(crlf)"));
    sender.Queue(cZKString("chan"), cZKString("a\r\nb\nc"));
    sender.Queue(cZKString("chan"), cZKString(""));  // nothing to send
    EXPECT_EQ(3u, sender.Flush(0));
    const std::vector<std::string> expected = {
        "PRIVMSG #chan :hi Ann\r\n",
        "PRIVMSG #chan :viewer says $(user)$(crlf)\r\n",
        "PRIVMSG #chan :abc\r\n",
    };
    EXPECT_EQ(expected, wire.mLines);
    EXPECT_EQ(0u, sender.Queued());
}

// What the limit held back is named line by line, as it would have gone out.
TEST(TwitchChatSender, TheLinesHeldBackAreNamedInOrder) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer(), 2, 30000);
    for (const char* text : {"one", "two", "three", "four"}) sender.Queue(cZKString("chan"), cZKString(text));
    EXPECT_EQ(2u, sender.Flush(0));
    std::vector<std::string> unsent;
    for (const cZKString& line : sender.Unsent()) unsent.push_back(line.GetString());
    // Unsent gives the lines without the closing CR LF, and reading it takes nothing off the
    // queue, as the next check shows.
    EXPECT_EQ(unsent, (std::vector<std::string>{"PRIVMSG #chan :three", "PRIVMSG #chan :four"}));
    EXPECT_EQ(2u, sender.Queued());
    EXPECT_EQ(2u, sender.Flush(30001));
    EXPECT_TRUE(sender.Unsent().empty());
}

TEST(TwitchChatSender, LongTextGoesOutInPieces) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer());
    std::string text(998, 'a');
    text += "\xC3\xA4";  // a two-byte character at the end
    sender.Queue(cZKString("chan"), cZKString(text.c_str()));
    EXPECT_EQ(3u, sender.Flush(0));
    ASSERT_EQ(3u, wire.mLines.size());
    const size_t frame = std::string("PRIVMSG #chan :\r\n").size();
    // The 499-byte bound applies to the text alone; the command, channel and CR LF come on top.
    EXPECT_EQ(499 + frame, wire.mLines[0].size());
    EXPECT_EQ(499 + frame, wire.mLines[1].size());
    EXPECT_EQ("PRIVMSG #chan :\xC3\xA4\r\n", wire.mLines[2]);

    // A character across the second cut moves whole into the last piece.
    wire.mLines.clear();
    std::string straddle(997, 'a');
    // The literal is split because a hex escape takes in every hex digit that follows, so "\xA4b"
    // would be read as one escape. With 997 letters the second piece stops at 498 bytes, leaving
    // three for the last.
    straddle += "\xC3\xA4" "b";
    sender.Queue(cZKString("chan"), cZKString(straddle.c_str()));
    EXPECT_EQ(3u, sender.Flush(0));
    ASSERT_EQ(3u, wire.mLines.size());
    EXPECT_EQ(498 + frame, wire.mLines[1].size());
    EXPECT_EQ("PRIVMSG #chan :\xC3\xA4" "b\r\n", wire.mLines[2]);
}

TEST(TwitchChatSender, RollingRateAndProtocolLinesDoNotWait) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer(), 20, 30000);
    for (int i = 0; i < 30; ++i) sender.Queue(cZKString("chan"), cZKString::Formatted("reply %d", i));
    EXPECT_EQ(20u, sender.Flush(1000));
    // The twenty lines sent at 1000 leave the window at 31000, so one millisecond earlier nothing
    // may go.
    EXPECT_EQ(0u, sender.Flush(30999));
    // A PING arriving now is answered at once although ten replies wait.
    EXPECT_TRUE(sender.SendRaw(cZKString("PONG :tmi.twitch.tv")));
    EXPECT_EQ("PONG :tmi.twitch.tv\r\n", wire.mLines.back());
    EXPECT_EQ(10u, sender.Flush(31000));
    ASSERT_EQ(31u, wire.mLines.size());
    EXPECT_EQ("PRIVMSG #chan :reply 19\r\n", wire.mLines[19]);
    // The PONG took index 20, so from here on each reply sits one place later than its number.
    EXPECT_EQ("PRIVMSG #chan :reply 20\r\n", wire.mLines[21]);
    EXPECT_EQ("PRIVMSG #chan :reply 29\r\n", wire.mLines[30]);
}

TEST(TwitchChatSender, FullQueueDropsTheOldest) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer());
    for (size_t i = 0; i < cTwitchChatSender::kMaxQueued + 2; ++i)
        sender.Queue(cZKString("chan"), cZKString::Formatted("line %zu", i));
    EXPECT_EQ(cTwitchChatSender::kMaxQueued, sender.Queued());
    EXPECT_EQ(2u, sender.Dropped());
    sender.Limit().SetLimit(1000);
    sender.Flush(0);
    EXPECT_EQ("PRIVMSG #chan :line 2\r\n", wire.mLines.front());
}

TEST(TwitchChatSender, RawLinesLoseEmbeddedLineBreaks) {
    cWire wire;
    cTwitchChatSender sender(wire.Writer());
    // Left in, the inner CR LF would end the JOIN and make the rest a command of its own; with it
    // removed, everything stays one line.
    sender.SendRaw(cZKString("JOIN #chan\r\nPRIVMSG #chan :injected"));
    EXPECT_EQ("JOIN #chanPRIVMSG #chan :injected\r\n", wire.mLines.back());
    EXPECT_STREQ("#a", cTwitchChatSender::Target(cZKString("a")).GetString());
    EXPECT_STREQ("#a", cTwitchChatSender::Target(cZKString("#a")).GetString());
    EXPECT_STREQ("#", cTwitchChatSender::Target(cZKString("")).GetString());
}

}  // namespace
