// Voice commands end to end: the real program with the scripted Twitch chat, moderation, a
// command and the speech plugin listening on a capture device of ALSA's file plugin, whose input
// file holds espeak-ng saying "open the door". In the browser the streamer binds that phrase to
// the command, picks the device and switches voice input on; the command's answer arrives on the
// Twitch channel.
#include <fstream>

#include "../../common/platform/speech/test/speech_wav_support.h"
#include "chat_e2e_support.h"
#include "ui_e2e_support.h"
#include "zktest_paths.h"

namespace {

using namespace e2e;

constexpr auto kVoiceDeadline = 240s;  // the recognizer's load, the sign-in, a loaded machine

TEST(ChirpadooVoiceE2E, ASpokenPhraseSetUpInTheBrowserRunsItsCommandOnTheChannel) {
    if (webtest::Browser().empty())
        GTEST_SKIP() << "no Chromium found (/usr/bin/chromium): install the chromium package (scripts/setup.sh does)";
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    // The microphone: raw 16 kHz mono samples of a second of silence, the phrase, and silence.
    const std::string wav = install.Folder() + "/door.wav", raw = install.Folder() + "/mic.raw";
    ASSERT_TRUE(ZKSpeechTest::SpeakToWav("open the door", wav));
    ASSERT_TRUE(ZKSpeechTest::RunProgram(
        {"sox", "-q", wav, "-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", raw, "pad", "1", "3"}));
    const std::string conf = install.Folder() + "/asound.conf";
    {
        std::ofstream f(conf);
        f << "pcm.!default {\n type null\n}\n"
             "pcm.sink {\n type null\n}\n"
             "pcm.mic {\n type file\n slave.pcm \"sink\"\n file \"/dev/null\"\n infile \""
          << raw << "\"\n format \"raw\"\n hint {\n  show on\n  description \"Streamer microphone\"\n }\n}\n";
    }
    Json::Value plan;
    Json::Value step;
    step["expect"] = "door opened";
    plan["lines"].append(step);
    // The answer comes only once the recognizer has loaded, after the browser's steps: the chat
    // waits for it as long as the test does.
    cTwitchStandIn standIn(install.Folder(), certs, plan, false, kVoiceDeadline);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);  // links the admin pages beside the plugins' files
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs, {{"ALSA_CONFIG_PATH", conf}});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!door", "door opened")});
    if (HasFatalFailure()) return;

    ASSERT_EQ(FinishInstall(install.Port(), "streamer").status, 303);

    // The streamer's clicks: a new phrase for the command.
    webtest::cBrowser browser;
    ASSERT_TRUE(browser.Start()) << browser.Error();
    const std::string home = "http://localhost:" + std::to_string(install.Port()) + "/#/plugins/qxspeech/";
    ASSERT_TRUE(OpenPage(browser, home + "phrases")) << browser.Error();
    ASSERT_TRUE(FollowLink(browser, "main a.button.add")) << browser.Error();
    ASSERT_TRUE(browser.Type("input[name=\"data\"]", "open the door")) << browser.Error();
    ASSERT_TRUE(browser.Choose("select[name=\"commandid\"]", "!door")) << browser.Error();
    ASSERT_TRUE(browser.Click("input[name=\"enabled\"]")) << browser.Error();
    ASSERT_TRUE(SaveForm(browser));
    ASSERT_TRUE(WaitForNotice(browser, "Add Grammar: Successful")) << browser.Error();
    ASSERT_TRUE(OpenPage(browser, home + "phrases")) << browser.Error();
    EXPECT_EQ(browser.Eval("[...document.querySelectorAll('div.grid tbody tr td')].map((c) => c.textContent).join('|')")
                  .asString(),
              "\u2714|\u2718|open the door|!door|OpenDelete");

    // The microphone, still chosen after a reload; then the plugin and voice input switched on
    // (and the bot's voice off: its greeting would mute the microphone while it sounds).
    const char* kInput = "select[name=\"speechAudioIn\"]";
    ASSERT_TRUE(OpenPage(browser, home + "plugin")) << browser.Error();
    ASSERT_TRUE(browser.Choose(kInput, "Streamer microphone")) << browser.Error();
    ASSERT_TRUE(SaveForm(browser));
    ASSERT_TRUE(WaitForNotice(browser, "Update Plugin Setup: Successful")) << browser.Error();
    ASSERT_TRUE(OpenPage(browser, home + "plugin")) << browser.Error();
    EXPECT_EQ(browser.Eval(std::string("document.querySelector('") + kInput + "').selectedOptions[0].textContent")
                  .asString(),
              "Streamer microphone");
    for (const char* name : {"pluginEnabled", "voice[enableVoice]", "tts[enableTTS]"})
        ASSERT_TRUE(browser.Click(std::string("input[name=\"") + name + "\"]")) << name << " " << browser.Error();
    ASSERT_TRUE(SaveForm(browser));
    ASSERT_TRUE(WaitForNotice(browser, "Update Plugin Setup: Successful")) << browser.Error();
    const Json::Value data = ParseJson(Curl(install.Url("/plugin/qxspeech/data/plugin")).body);
    EXPECT_TRUE(data["pluginEnabled"].asBool());
    EXPECT_TRUE(data["voice"]["enableVoice"].asBool());
    EXPECT_NE(data["speechAudioIn"].asInt64(), -1);

    const Json::Value replies = standIn.WaitForOut(kVoiceDeadline);
    ASSERT_TRUE(replies.isArray()) << "no answer in time\n" << standIn.Output() << program->Output();
    std::vector<std::string> said;
    for (const Json::Value& r : replies) said.push_back(r.isString() ? r.asString() : "(none)");
    EXPECT_EQ(said.back(), "door opened") << ::testing::PrintToString(said);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    const std::string log = ReadFile(install.Folder() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find("spoke rule : Cmd1, 1 : conf : high : GID : 1 - open the door"), std::string::npos);
}

}  // namespace
