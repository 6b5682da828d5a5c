// Voice commands end to end: the real program with the scripted Twitch chat, moderation, a
// command and the speech plugin listening on a capture device of ALSA's file plugin, whose input
// file holds espeak-ng saying "open the door". The streamer binds that phrase to the command and
// picks the device; the command's answer arrives on the Twitch channel.
#include <fstream>

#include "../../common/platform/speech/test/speech_wav_support.h"
#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kVoiceDeadline = 240s;  // the recognizer's load, the sign-in, a loaded machine

// The option of a list route whose text is `text`, as the page would post it; "" when none.
std::string OptionValue(cChatInstall& install, const std::string& route, const std::string& text) {
    const Json::Value options = ParseJson(Curl(install.Url(route)).body);
    for (const Json::Value& o : options)
        if (o["text"].asString() == text) return std::to_string(o["value"].asInt64());
    return "";
}

TEST(ChirpadooVoiceE2E, ASpokenPhraseRunsItsCommandOnTheChannel) {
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
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs, {{"ALSA_CONFIG_PATH", conf}});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!door", "door opened")});
    if (HasFatalFailure()) return;

    // The phrase, bound to the command as the phrase form posts it.
    const std::string command = OptionValue(install, "/plugin/qxcmds/options/commands", "!door");
    ASSERT_NE(command, "");
    Json::Value phrase;
    phrase["id"] = -1;
    phrase["enabled"] = true;
    phrase["data"] = "open the door";
    phrase["commandid"] = std::stoi(command);
    install.PostOk("/plugin/qxspeech/config/grammar", phrase);

    // The microphone as the setup page offers it, the plugin and voice input switched on.
    const std::string mic = OptionValue(install, "/plugin/qxspeech/options/audioin", "Streamer microphone");
    ASSERT_NE(mic, "") << Curl(install.Url("/plugin/qxspeech/options/audioin")).body;
    Json::Value setup;
    setup["pluginEnabled"] = true;
    setup["speechAudioIn"] = mic;
    setup["speechAudioOut"] = "-1";
    setup["speechVoice"] = "-1";
    setup["voice[enableVoice]"] = true;
    setup["tts[enableTTS]"] = false;
    setup["tts[ttsOnline]"] = "";
    install.PostOk("/plugin/qxspeech/config/plugin", setup);
    EXPECT_EQ(ParseJson(Curl(install.Url("/plugin/qxspeech/data/plugin")).body)["speechAudioIn"].asString(), mic);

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
