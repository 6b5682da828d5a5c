// MIDI end to end, on the loopback device (the setting midiLoopback): a viewer's "!tune" plays a
// melody on the output, its note arrives at the input, and the command mapped to that note
// answers in the Twitch chat.
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"

namespace {

using namespace e2e;


TEST(ChirpadooMidiE2E, AViewersMelodyPlaysANoteThatRunsItsMappedCommand) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    // This entry comes before the chat line and pairs with standIn.Continue() below, so "!tune" is
    // held back until the bot has joined.
    plan["lines"].append(Json::Value(Json::objectValue))["continue"] = true;
    plan["lines"].append(ChatStep("alice", "!tune", "Hello from the keys"));
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    // A failed ASSERT inside a helper leaves only that helper, so the test has to stop itself
    // here.
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs, {}, {"-midiLoopback=true"});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();

    // The loopback's devices are offered.
    const Json::Value outputs = ParseJson(Curl(install.Url("/plugin/qxmidi/options/devices")).body);
    // Entry 0 is not the loopback, which is why its name is looked for at index 1.
    ASSERT_EQ(outputs.size(), 2u) << outputs;
    EXPECT_EQ(outputs[1]["text"].asString(), "Loopback Out");
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxmidi/options/devices?io=1")).body)[1]["text"].asString(),
              "Loopback In");

    // The callback looks up the id of "!hi", so the commands must already be stored when it runs.
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!hi", "Hello from the keys"),
                       ViewerCommand("!tune", "$(qxmidi_midi, justPlay, , , violin, c34)")},
                      Json::Value(), [&] {
                          Json::Value on;
                          on["pluginEnabled"] = true;
                          // Device numbers are not list positions: the loopback is second in the
                          // options but is saved as 0.
                          on["MidiInDevice"] = 0;
                          on["MidiOutDevice"] = 0;
                          on["noteVelocity"] = 10;
                          install.PostOk("/plugin/qxmidi/config/plugin", on, "Plugin Enabled");
                          // 0 means the command was not found; the ASSERT below then leaves only
                          // this lambda, and HasFatalFailure() after SetUpChat ends the test.
                          unsigned hi = 0;
                          for (const Json::Value& o : ParseJson(Curl(install.Url("/plugin/qxcmds/options/commands")).body))
                              if (o["text"].asString() == "!hi") hi = o["value"].asUInt();
                          ASSERT_NE(hi, 0u) << "no command !hi";
                          Json::Value mapping;
                          mapping["id"] = -1;
                          mapping["enabled"] = true;
                          mapping["name"] = "middle c";
                          // The field is called channelid but holds the note number; 60 is middle
                          // C.
                          mapping["channelid"] = 60;
                          mapping["event"] = 2;
                          mapping["commandid"] = hi;
                          install.PostOk("/plugin/qxmidi/config/channel", mapping, "Succeeded");
                      });
    if (HasFatalFailure()) return;
    const Json::Value grid = ParseJson(Curl(install.Url("/plugin/qxmidi/data/channels?rows=20")).body);
    ASSERT_EQ(grid["records"].asUInt(), 1u) << grid;
    // The grid shows the command's name, though the mapping was posted with its id.
    EXPECT_EQ(grid["rows"][0]["cell"][4].asString(), "!hi");
    // Changes are POSTs: a GET of the delete route is not served.
    EXPECT_EQ(Curl(install.Url("/plugin/qxmidi/delete/channel?id=1")).status, 405);

    // Without this wait the viewer's line could be sent before the bot is in the channel to read
    // it.
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #chan"); }, kChatDeadline))
        << standIn.Output();
    ASSERT_TRUE(standIn.Continue());
    const Json::Value replies = standIn.WaitForOut(kChatDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answers in time\n" << standIn.Output();
    EXPECT_TRUE(standIn.IrcHas("PRIVMSG #chan :Hello from the keys")) << standIn.Output();

    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
}

class ChirpadooMidiUiE2E : public ChirpadooUiE2E {};

// The MIDI pages in headless Chromium on the loopback: the settings with the loopback's devices, a
// mapping added and read back, and its delete asking first.
TEST_F(ChirpadooMidiUiE2E, TheMidiPagesKeepTheSettingsAndTheMappings) {
    auto program = mRun->Start({"-midiLoopback=true"});
    ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    // Lists the row ids in the table: one mapping with id 1 joins to '1', a second row would make
    // it '1,2', and an empty table has length 0.
    const std::string ids = "[...document.querySelectorAll('main table.rows tbody tr[data-id]')].map((r) => r.dataset.id)";

    Show("#/plugins/qxmidi/plugin");
    Visit("midi-plugin");
    ASSERT_TRUE(B().Click("input[name=\"pluginEnabled\"]"));
    ASSERT_TRUE(B().Choose("main select[name=\"MidiInDevice\"]", "Loopback In"));
    ASSERT_TRUE(B().Choose("main select[name=\"MidiOutDevice\"]", "Loopback Out"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Midi Plugin: Plugin Enabled"));
    // Opening the page again shows what the program stored, not what the form still held.
    Show("#/plugins/qxmidi/plugin");
    EXPECT_TRUE(Checked("input[name=\"pluginEnabled\"]"));
    const Json::Value settings = Route("/plugin/qxmidi/data/plugin");
    EXPECT_EQ(settings["MidiInDevice"].asInt(), 0) << settings;
    EXPECT_EQ(settings["MidiOutDevice"].asInt(), 0) << settings;

    Show("#/plugins/qxmidi/mappings");
    Visit("midi-mappings-empty");
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    Visit("midi-mapping-new");
    ASSERT_TRUE(B().Click("input[name=\"enabled\"]"));
    ASSERT_TRUE(B().Type("input[name=\"name\"]", "middle c"));
    ASSERT_TRUE(B().Choose("main select[name=\"event\"]", "Note Off"));
    // The test adds no command itself, so this one has to come with the installation.
    ASSERT_TRUE(B().Choose("main select[name=\"commandid\"]", "!uptime"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Midi Channel: Succeeded"));
    const Json::Value row = Route("/plugin/qxmidi/data/channel?id=1");
    EXPECT_EQ(row["name"].asString(), "middle c") << row;
    // The note was never typed: 60 is what the new form starts with.
    EXPECT_EQ(row["channelid"].asUInt(), 60u) << row;
    EXPECT_EQ(row["event"].asUInt(), 1u) << row;
    EXPECT_NE(row["commandid"].asUInt(), 0u) << row;
    Show("#/plugins/qxmidi/mapping?id=1");
    EXPECT_EQ(Value("input[name=\"name\"]"), "middle c");
    Show("#/plugins/qxmidi/mappings");
    Visit("midi-mappings");
    EXPECT_TRUE(B().WaitFor(ids + ".join() === '1'").asBool()) << B().Eval(ids);
    // The lambda tells whether the mapping still exists; a reply without an id reads as 0, not 1.
    DeleteAsksFirst("main tr[data-id=\"1\"]", [&] { return Route("/plugin/qxmidi/data/channel?id=1")["id"].asInt() == 1; },
                    "Delete Midi Channel: Successful");
    // The page is not opened again, so the table itself must drop the row.
    EXPECT_TRUE(B().WaitFor(ids + ".length === 0").asBool()) << B().Eval(ids);
    EXPECT_EQ(B().Blocked().size(), 0u) << webtest::cBrowser::Text(B().Blocked());
    cUiRun::Stop(*program);
}

}  // namespace
