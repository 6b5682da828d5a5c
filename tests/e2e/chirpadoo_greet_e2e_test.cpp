// Greetings and the chat log end to end: the real program with the Twitch stand-in, its stream
// live; two viewers who join in one read are each welcomed by name, and a viewer's line and join
// land in the chat log's files.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kChatDeadline = 240s;  // the sign-in, the first connect's wait, a loaded machine

// The first line of `file` holding `part`; "" when none does (yet).
std::string LineWith(const std::string& file, const std::string& part) {
    for (const std::string& line : Lines(ReadFile(file)))
        if (line.find(part) != std::string::npos) return line;
    return "";
}

TEST(ChirpadooGreetE2E, JoinsWhileLiveAreWelcomedByNameAndChatAndJoinsAreLogged) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    const std::string kChannel = "#chan";
    Json::Value plan;
    plan["live"] = true;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    // Both joins arrive in one read.
    Json::Value joins;
    joins["send"] = ":ann!ann@ann.tmi.twitch.tv JOIN " + kChannel + "\r\n:bob!bob@bob.tmi.twitch.tv JOIN " + kChannel;
    joins["expect"] = "/me welcomes bob.";
    plan["lines"].append(joins);
    Json::Value chat;
    chat["send"] = ViewerLine("ann", kChannel, "  hi  ") + "\r\n" + ViewerLine("ann", kChannel, "!ping");
    chat["expect"] = "pong";
    plan["lines"].append(chat);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    // The streamer switches the greetings on through their pages' routes.
    Json::Value on;
    on["pluginEnabled"] = true;
    install.PostOk("/plugin/qxgreet/config/plugin", on);
    EXPECT_TRUE(ParseJson(Curl(install.Url("/plugin/qxgreet/data/plugin")).body)["pluginEnabled"].asBool());
    EXPECT_TRUE(ParseJson(Curl(install.Url("/plugin/qxgreet/data/greetsettings")).body)["greetEnabled"].asBool());
    EXPECT_EQ(Curl(install.Url("/plugin/qxgreet/delete/greeting?id=1")).status, 405);
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!ping", "pong")});
    if (HasFatalFailure()) return;

    // The stream is live once the program has heard so (its statistics keep the moment).
    ASSERT_TRUE(cTwitchStandIn::WaitFor(
        [&] {
            return Scalar(install.Db(), "SELECT count(*) FROM qxviewerstat WHERE service='qxtwitch' AND type=16 AND "
                                        "value=1") == "1" &&
                   standIn.IrcHas("JOIN " + kChannel);
        },
        kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    const std::vector<std::string> expected = {"/me welcomes ann.", "/me welcomes bob.", "pong"};
    EXPECT_EQ(WithoutGreeting(Said(replies)), expected);
    const std::vector<std::string> irc = standIn.IrcLines();
    EXPECT_EQ(std::count(irc.begin(), irc.end(), "PRIVMSG " + kChannel + " :/me welcomes ann."), 1)
        << ::testing::PrintToString(irc);

    // The chat log's files, named in the settings.
    const std::string logs = install.Folder() + "/logs";
    std::string said, joined;
    EXPECT_TRUE(cTwitchStandIn::WaitFor(
        [&] {
            said = LineWith(logs + "/chat.syslog", " QXLOG qxtwitch ");
            joined = LineWith(logs + "/events.syslog", " JOIN qxtwitch ");
            return !said.empty() && !joined.empty();
        },
        kChatDeadline));
    EXPECT_TRUE(std::regex_search(said, std::regex(R"(^\[\d{4}\.\d\d\.\d\d-\d\d:\d\d:\d\d\.\d{3}\] QXLOG qxtwitch \d+ ann hi$)")))
        << said;
    EXPECT_TRUE(std::regex_search(joined, std::regex(R"( JOIN qxtwitch \d+ ann$)"))) << joined;

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(ParseJson(ConfigRow(install.Db(), "qxgreet"))["pluginEnabled"].asString(), "true");
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_EQ(log.find("left registered after Shutdown"), std::string::npos) << "nothing swept";
}

}  // namespace
