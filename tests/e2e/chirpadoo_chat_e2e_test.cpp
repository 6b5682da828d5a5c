// The first chat reply, end to end: the real program signs in at the identity stand-in, connects
// to the scripted Twitch chat server over TLS, and answers a viewer's commands on the wire; what a
// viewer typed comes back as text and never runs.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;


class ChirpadooChatE2E : public ChatE2E {};

TEST_F(ChirpadooChatE2E, AViewersCommandsAreAnsweredOnTheWireAndTheirTextNeverRuns) {
    const std::string kChannel = "#chan";
    struct cStep {
        std::string text;
        std::string reply;
    };
    const cStep steps[] = {
        {"!hello", "Hello carl!"},
        {"!say $(crlf)", "You said: $(crlf)"},
        {"!say $(qxcmds_help)", "You said: $(qxcmds_help)"},
        // A moderation token in a viewer's words is text: nobody is banned.
        {"!say $(qxmod_moderate, dora, ban)", "You said: $(qxmod_moderate, dora, ban)"},
        {"!HELLO there", "Hello carl!"},
    };
    Json::Value plan;
    for (const cStep& s : steps) {
        Json::Value step;
        step["send"] = ViewerLine("carl", kChannel, s.text);
        step["expect"] = s.reply;
        plan["lines"].append(step);
    }
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hello", "Hello $(name)!"), ViewerCommand("!say $msg", "You said: $($msg)")});
    if (HasFatalFailure()) return;

    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    // Each awaited reply arrived, in order; anything else the bot said is its greeting on joining,
    // which goes through the event queue like the first reply and may come before or after it.
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    std::vector<std::string> expected;
    for (const cStep& s : steps) expected.push_back(s.reply);
    EXPECT_EQ(WithoutGreeting(said), expected) << ::testing::PrintToString(said);

    Stop();

    // The bot's whole side of the conversation: sign-in with the token the exchange brought, the
    // capabilities, the channel, the replies as whole lines, and the end of the connection.
    // The connection's end may still be on its way to the stand-in's log when the program has exited.
    WaitFor(
        [&] {
            const std::vector<std::string> lines = standIn.IrcLines();
            return !lines.empty() && lines.back() == "-- closed";
        },
        kExitDeadline);
    std::vector<std::string> wire = standIn.IrcLines();
    ASSERT_GE(wire.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(wire.begin(), wire.begin() + 6),
              (std::vector<std::string>{"PASS oauth:e2e-access", "NICK chirpbot", "CAP REQ :twitch.tv/membership",
                                        "CAP REQ :twitch.tv/commands", "CAP REQ :twitch.tv/tags", "JOIN #chan"}));
    std::vector<std::string> privmsgs;
    for (const std::string& line : wire)
        if (line.rfind("PRIVMSG ", 0) == 0) privmsgs.push_back(line);
    std::vector<std::string> sent;
    for (const std::string& s : said) sent.push_back("PRIVMSG #chan :" + s);
    EXPECT_EQ(privmsgs, sent) << "no other line (no /ban, no expansion) went to chat";
    EXPECT_EQ(wire.back(), "-- closed") << "the bot closed the connection when it stopped";

    // The stand-in saw the code exchange and nothing it refused (no 401 reached the plugin).
    const std::vector<Json::Value> requests = standIn.HttpRequests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["path"].asString(), "/oauth2/token");
    EXPECT_NE(requests[0]["body"].asString().find("code=e2e-code"), std::string::npos) << requests[0]["body"];
    for (const Json::Value& r : requests) {
        const std::string path = r["path"].asString();
        EXPECT_TRUE(path == "/oauth2/token" || path.rfind("/helix/", 0) == 0) << path;
    }

    // The commands ran and were counted: "!hello" twice, "!say" three times (the shipped default
    // commands are there too, never run).
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(install.Db().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT cmd, executioncount FROM qxcmds_cmd WHERE executioncount > 0 ORDER BY id", -1, &st, nullptr);
    std::vector<std::string> counts;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
        counts.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                         std::to_string(sqlite3_column_int(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_EQ(counts, (std::vector<std::string>{"!hello 2", "!say $msg 3"}));
}

}  // namespace
