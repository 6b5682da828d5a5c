// Splitting chat-server lines into tags, prefix, command and parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxtwitch.h"
#include "twitch_net_support.h"
#include "zkassert_capture.h"

namespace {

// One input line and the pieces expected from it. Tags keep their '@', prefix and trailing
// parameter their ':'. mId is the number of a numeric reply, a value from 1001 up for a known
// name, and 0 for anything else.
struct cParseCase {
    std::string mLine;
    const char* mTags;
    const char* mPrefix;
    const char* mCommand;
    uint32 mId;
    std::vector<std::string> mParams;
};

// Copies the parameters into std::string so that a whole list can be compared, and printed on
// failure, in one check.
std::vector<std::string> Params(const cTwitchMessage& m) {
    std::vector<std::string> out;
    for (const cZKString& p : m.mParams) out.emplace_back(p.GetString());
    return out;
}

// The last parameter is the trailing text, or an empty entry when there is none: "JOIN #chan"
// gives {"#chan", ""} and a bare "PING" gives {""}. Code that reads parameters by position has to
// allow for that extra entry.
TEST(TwitchParseIRC, SplitsLinesAndNamesCommands) {
    // A command counts as numeric only if all of it is digits: "353" gives 353, "12abc" gives 0.
    // The failed login gets 1013 only when its text directly follows "*"; with an "x" between them
    // the same text is an ordinary notice, 1012.
    const std::vector<cParseCase> cases = {
        {":ann!u@h PRIVMSG #chan :hi there", "", ":ann!u@h", "PRIVMSG", 1008, {"#chan", ":hi there"}},
        {":ann!u@h JOIN #chan", "", ":ann!u@h", "JOIN", 1003, {"#chan", ""}},
        {"PING :srv", "", "", "PING", 1001, {":srv", ""}},
        {"PING", "", "", "PING", 1001, {""}},
        {":srv 353 bot = #chan :ann bob", "", ":srv", "353", 353, {"bot", "=", "#chan", ":ann bob"}},
        {":srv 001 bot :Welcome", "", ":srv", "001", 1, {"bot", ":Welcome"}},
        {":srv 12abc x", "", ":srv", "12abc", 0, {"x", ""}},
        {"@color=#FF0000;display-name=Ann :ann!u@h PRIVMSG #chan :yo", "@color=#FF0000;display-name=Ann",
         ":ann!u@h", "PRIVMSG", 1008, {"#chan", ":yo"}},
        {"@badges= :ann!u@h WHISPER bot :psst", "@badges=", ":ann!u@h", "WHISPER", 1009, {"bot", ":psst"}},
        {":srv NOTICE * :Login authentication failed", "", ":srv", "NOTICE", 1013,
         {"*", ":Login authentication failed"}},
        {":srv NOTICE * x :Login authentication failed", "", ":srv", "NOTICE", 1012,
         {"*", "x", ":Login authentication failed"}},
        {":tmi.twitch.tv RECONNECT", "", ":tmi.twitch.tv", "RECONNECT", 1002, {""}},
        {":ann!u@h PART #chan", "", ":ann!u@h", "PART", 1004, {"#chan", ""}},
        {":tmi.twitch.tv CAP * ACK :twitch.tv/tags", "", ":tmi.twitch.tv", "CAP", 1005, {"*", "ACK", ":twitch.tv/tags"}},
        {":jtv MODE #chan +o ann", "", ":jtv", "MODE", 1006, {"#chan", "+o", "ann", ""}},
        {"@mod=1 :tmi.twitch.tv USERSTATE #chan", "@mod=1", ":tmi.twitch.tv", "USERSTATE", 1007, {"#chan", ""}},
        {"@slow=0 :tmi.twitch.tv ROOMSTATE #chan", "@slow=0", ":tmi.twitch.tv", "ROOMSTATE", 1010, {"#chan", ""}},
        {"@msg-id=raid :tmi.twitch.tv USERNOTICE #chan", "@msg-id=raid", ":tmi.twitch.tv", "USERNOTICE", 1014,
         {"#chan", ""}},
        {":tmi.twitch.tv HOSTTARGET #chan :other 3", "", ":tmi.twitch.tv", "HOSTTARGET", 1011, {"#chan", ":other 3"}},
        // Exact, case-sensitive names.
        {":srv privmsg #chan :x", "", ":srv", "privmsg", 0, {"#chan", ":x"}},
        // A trailing parameter right after the command reads as an ordinary one plus an empty one.
        {":srv PRIVMSG :x y", "", ":srv", "PRIVMSG", 1008, {":x", "y", ""}},
    };
    for (const cParseCase& c : cases) {
        SCOPED_TRACE(c.mLine);
        // A new message for each case, so no parameter of the previous line can remain in the
        // list.
        cTwitchMessage m;
        // 0 means the line was split, not that its command is known: "12abc" and "privmsg" also
        // return 0.
        EXPECT_EQ(0, cQXTwitch::ParseIRC(cZKString(c.mLine.c_str()), m));
        EXPECT_STREQ(c.mTags, m.mTags.GetString());
        EXPECT_STREQ(c.mPrefix, m.mPrefix.GetString());
        EXPECT_STREQ(c.mCommand, m.mCommand.GetString());
        EXPECT_EQ(c.mId, m.mCommandId);
        EXPECT_EQ(c.mParams, Params(m));
    }
}

TEST(TwitchParseIRC, LinesUpToTwitchsLimitsAreWholeAndLongerOnesAreRefused) {
    // Up to 8,191 bytes of tags, then up to 4,096 bytes for the rest: such a line is read whole;
    // a longer one is refused with a log line, never cut and passed on.
    const std::string head = ":ann!u@h PRIVMSG #chan :";
    const std::string tags = "@badge-info=;client-nonce=" + std::string(1000, 'n') + ";display-name=Ann ";
    // The blank that ends the tags counts towards the limit: 1 for '@', 8100 for the key, 8 for
    // "=1;last=", 81 for the value and 1 for the blank make 8191.
    const std::string fullTags = "@" + std::string(8100, 'k') + "=1;last=" + std::string(8191 - 8110, 'v') + " ";
    std::string emoji;
    for (int i = 0; i < 499; ++i) emoji += "\xF0\x9F\x98\x80";  // 499 characters of 4 bytes
    const std::string message = emoji + "https://e.co/x";        // past the old 512-byte cut
    // Each limit is tried at its last allowed byte and one past it. The head is 24 bytes, so 4072
    // letters make a rest of exactly 4096 and 4073 make 4097. The two parts are measured
    // separately: full tags followed by about 2,000 bytes of message are still taken.
    const struct {
        const char* mWhat;
        std::string mLine;
        bool mTaken;
    } kCases[] = {
        {"513 bytes", head + std::string(513 - head.size(), 'a'), true},
        {"500 characters of emoji and a link, with tags", tags + head + message, true},
        {"rest of exactly 4,096 bytes", tags + head + std::string(4096 - head.size(), 'm'), true},
        {"tags of exactly 8,191 bytes", fullTags + head + message, true},
        {"rest of 4,097 bytes", tags + head + std::string(4097 - head.size(), 'm'), false},
        {"tags of 8,192 bytes", "@x" + fullTags.substr(1) + head + "hi", false},
    };
    // If an edit to the strings shifted this length, the two tag cases would no longer sit on
    // either side of the limit, so the test stops here.
    ASSERT_EQ(fullTags.size(), 8191u);
    ZKSetLogSink(&CaptureLog, nullptr);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mWhat);
        // The log is counted per case, so an earlier refusal must not show up in the next count.
        ClearLog();
        // The counter is shared by all messages, and other tests raise it too, so only its change
        // over this one call can be checked.
        const uint32 before = cTwitchMessage::LinesParsed();
        cTwitchMessage m;
        // The length is passed along and the results are compared by length as well, so a
        // shortened piece cannot pass as equal.
        const int32 result = cQXTwitch::ParseIRC(cZKString(c.mLine.c_str(), c.mLine.size()), m);
        EXPECT_EQ(LoggedCount("passes Twitch's limits; refused"), c.mTaken ? 0u : 1u);
        if (!c.mTaken) {
            EXPECT_EQ(result, -1);
            // A refused line leaves the message as empty as a new one, and it is not counted as
            // parsed.
            EXPECT_EQ(m.mCommandId, 0u);
            EXPECT_TRUE(m.mParams.empty()) << "nothing of a refused line is passed on";
            EXPECT_EQ(before, cTwitchMessage::LinesParsed());
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(1008u, m.mCommandId);
        EXPECT_EQ(before + 1, cTwitchMessage::LinesParsed());
        // mTags excludes the blank that ends the tags. For a line without tags the 0 makes the
        // expected string empty.
        const size_t blank = c.mLine[0] == '@' ? c.mLine.find(' ') : 0;
        EXPECT_EQ(std::string(m.mTags.GetString(), m.mTags.Length()), c.mLine.substr(0, blank));
        ASSERT_FALSE(m.mParams.empty());
        // The search starts at the command because in a tagged line the first " :" is the one
        // before the prefix. Adding 1 skips the blank but keeps the ':', as the parser does.
        const size_t colon = c.mLine.find(" :", c.mLine.find("PRIVMSG"));
        EXPECT_EQ(std::string(m.mParams.back().GetString(), m.mParams.back().Length()), c.mLine.substr(colon + 1))
            << "the message whole";
    }
    ZKSetLogSink(nullptr, nullptr);
}

TEST(TwitchParseIRC, LineWithoutCommandIsADebugLineAndKeepsNoCommand) {
    cZKAssertCapture capture;
    cTwitchMessage m;
    // With no blank in it, the whole line is taken as tags. The command then stays unset and the
    // parameter list has no entries, unlike a bare "PING", which gets one empty parameter.
    cQXTwitch::ParseIRC(cZKString("@a=b;c=d"), m);
    // What a server sends never reaches an assertion.
    EXPECT_EQ(0u, capture.Count());
    EXPECT_STREQ("@a=b;c=d", m.mTags.GetString());
    EXPECT_TRUE(m.mCommand.IsUnset());
    EXPECT_EQ(0u, m.mCommandId);
    EXPECT_TRUE(m.mParams.empty());
}

// The nick is the prefix without its ':' up to the '!'. A server prefix has no '!' and comes back
// whole, and a line without a prefix gives an empty string.
TEST(TwitchParseIRC, NickOfThePrefix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {":ann!ann@ann.tmi.twitch.tv PRIVMSG #c :x", "ann"}, {":tmi.twitch.tv CAP * ACK :x", "tmi.twitch.tv"},
        {"PING :x", ""}};
    for (const auto& c : cases) {
        cTwitchMessage m;
        cQXTwitch::ParseIRC(cZKString(c.first.c_str()), m);
        EXPECT_EQ(c.second, std::string(m.Nick().GetString())) << c.first;
    }
}

}  // namespace
