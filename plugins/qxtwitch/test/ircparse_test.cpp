// Splitting chat-server lines into tags, prefix, command and parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxtwitch.h"
#include "zkassert_capture.h"

namespace {

struct cParseCase {
    std::string mLine;
    const char* mTags;
    const char* mPrefix;
    const char* mCommand;
    uint32 mId;
    std::vector<std::string> mParams;
};

std::vector<std::string> Params(const cTwitchMessage& m) {
    std::vector<std::string> out;
    for (const cZKString& p : m.mParams) out.emplace_back(p.GetString());
    return out;
}

TEST(TwitchParseIRC, SplitsLinesAndNamesCommands) {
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
        cTwitchMessage m;
        EXPECT_EQ(0, cQXTwitch::ParseIRC(cZKString(c.mLine.c_str()), m));
        EXPECT_STREQ(c.mTags, m.mTags.GetString());
        EXPECT_STREQ(c.mPrefix, m.mPrefix.GetString());
        EXPECT_STREQ(c.mCommand, m.mCommand.GetString());
        EXPECT_EQ(c.mId, m.mCommandId);
        EXPECT_EQ(c.mParams, Params(m));
    }
}

TEST(TwitchParseIRC, LengthLimitAndLineCounter) {
    // 512 characters are parsed, 513 refused and not counted.
    std::string head = ":ann!u@h PRIVMSG #chan :";
    std::string ok = head + std::string(512 - head.size(), 'a');
    ASSERT_EQ(512u, ok.size());
    uint32 before = cTwitchMessage::LinesParsed();
    cTwitchMessage m;
    cQXTwitch::ParseIRC(cZKString(ok.c_str()), m);
    EXPECT_EQ(1008u, m.mCommandId);
    EXPECT_EQ(before + 1, cTwitchMessage::LinesParsed());

    cTwitchMessage refused;
    std::string tooLong = ok + "a";
    cQXTwitch::ParseIRC(cZKString(tooLong.c_str()), refused);
    EXPECT_EQ(0u, refused.mCommandId);
    EXPECT_TRUE(refused.mCommand.IsUnset());
    EXPECT_TRUE(refused.mParams.empty());
    EXPECT_EQ(before + 1, cTwitchMessage::LinesParsed());
}

TEST(TwitchParseIRC, LineWithoutCommandIsADebugLineAndKeepsNoCommand) {
    cZKAssertCapture capture;
    cTwitchMessage m;
    cQXTwitch::ParseIRC(cZKString("@a=b;c=d"), m);
    // What a server sends never reaches an assertion.
    EXPECT_EQ(0u, capture.Count());
    EXPECT_STREQ("@a=b;c=d", m.mTags.GetString());
    EXPECT_TRUE(m.mCommand.IsUnset());
    EXPECT_EQ(0u, m.mCommandId);
    EXPECT_TRUE(m.mParams.empty());
}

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
