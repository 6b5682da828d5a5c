// MIDI end to end, on the loopback device (the setting midiLoopback): a viewer's "!tune" plays a
// melody on the output, its note arrives at the input, and the command mapped to that note
// answers in the Twitch chat.
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kChatDeadline = 240s;  // the sign-in, the first connect's wait, a loaded machine

TEST(ChirpadooMidiE2E, AViewersMelodyPlaysANoteThatRunsItsMappedCommand) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    plan["lines"].append(ChatStep("alice", "!tune", "Hello from the keys"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs, {}, {"-midiLoopback=true"});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    // The loopback's devices are offered.
    const Json::Value outputs = ParseJson(Curl(install.Url("/plugin/qxmidi/options/devices")).body);
    ASSERT_EQ(outputs.size(), 2u) << outputs;
    EXPECT_EQ(outputs[1]["text"].asString(), "Loopback Out");
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxmidi/options/devices?io=1")).body)[1]["text"].asString(),
              "Loopback In");

    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hi", "Hello from the keys"),
                       ViewerCommand("!tune", "$(qxmidi_midi, justPlay, , , violin, c34)")},
                      Json::Value(), [&] {
                          Json::Value on;
                          on["pluginEnabled"] = true;
                          on["MidiInDevice"] = 0;
                          on["MidiOutDevice"] = 0;
                          on["noteVelocity"] = 10;
                          install.PostOk("/plugin/qxmidi/config/plugin", on, "Plugin Enabled");
                          uint32 hi = 0;
                          for (const Json::Value& o : ParseJson(Curl(install.Url("/plugin/qxcmds/options/commands")).body))
                              if (o["text"].asString() == "!hi") hi = o["value"].asUInt();
                          ASSERT_NE(hi, 0u);
                          Json::Value mapping;
                          mapping["id"] = -1;
                          mapping["enabled"] = true;
                          mapping["name"] = "middle c";
                          mapping["channelid"] = 60;
                          mapping["event"] = 2;
                          mapping["commandid"] = hi;
                          install.PostOk("/plugin/qxmidi/config/channel", mapping, "Succeeded");
                      });
    if (HasFatalFailure()) return;
    const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxmidi/data/channels?rows=20")).body);
    ASSERT_EQ(grid["records"].asUInt(), 1u) << grid;
    EXPECT_EQ(grid["rows"][0]["cell"][4].asString(), "!hi");
    // Changes are POSTs: a GET of the delete route is not served.
    EXPECT_EQ(Curl(install.Url("/plugin/qxmidi/delete/channel?id=1")).status, 405);

    ASSERT_TRUE(cTwitchStandIn::WaitFor(
        [&] {
            for (const std::string& line : standIn.IrcLines())
                if (line.find("JOIN #chan") != std::string::npos) return true;
            return false;
        },
        kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    bool said = false;
    for (const std::string& line : standIn.IrcLines())
        said = said || line.find("PRIVMSG #chan :Hello from the keys") != std::string::npos;
    EXPECT_TRUE(said) << standIn.Output();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

}  // namespace
