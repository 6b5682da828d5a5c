// Speech end to end: the real program with an ALSA configuration whose hinted file device stands
// for the streamer's speakers. The speech plugin is switched on through its setup save with that
// device chosen and chat read aloud; its greeting, then a viewer's line from the scripted Twitch
// chat, come out of the device as two bursts of speech. Another device chosen while it speaks
// takes the next words at once.
#include <fstream>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

constexpr auto kSpeechDeadline = 240s;  // the recognizer's load, the sign-in, a loaded machine

// Stretches of sound in the device's file (16-bit stereo at 48 kHz), in seconds; stretches less
// than `gap` apart are one (words and their short pauses).
struct cBurst {
    double start, end;
};
std::vector<cBurst> Bursts(const std::string& raw, double gap = 0.7) {
    const std::string bytes = ReadFile(raw);
    const size_t frames = bytes.size() / 4;
    const int16_t* samples = reinterpret_cast<const int16_t*>(bytes.data());
    std::vector<cBurst> bursts;
    for (size_t i = 0; i < frames; ++i) {
        if (std::abs(static_cast<int>(samples[2 * i])) < 600) continue;
        const double t = static_cast<double>(i) / 48000.0;
        if (bursts.empty() || t - bursts.back().end > gap)
            bursts.push_back({t, t});
        else
            bursts.back().end = t;
    }
    return bursts;
}

// True once the file holds `count` bursts, the last followed by a second of silence.
bool WaitForBursts(const std::string& raw, size_t count) {
    return WaitFor(
        [&] {
            const std::vector<cBurst> bursts = Bursts(raw);
            const double length = static_cast<double>(ReadFile(raw).size() / 4) / 48000.0;
            return bursts.size() >= count && length - bursts.back().end > 1.0;
        },
        kSpeechDeadline);
}

class ChirpadooSpeechE2E : public ChatE2E {};

TEST_F(ChirpadooSpeechE2E, TheGreetingAndAViewersLineAreSpokenOnTheChosenOutput) {
    cChatInstall& install = mInstall;
    // The machine's sound: the default device drops what it gets, the hinted one writes a file.
    const std::string raw = install.Folder() + "/speakers.raw";
    const std::string headsetRaw = install.Folder() + "/headset.raw";
    const std::string conf = WriteSpeakersConfig(install.Folder(), raw, headsetRaw);
    // The viewer speaks once the bot has joined; the bot has nothing to answer.
    Json::Value plan;
    Json::Value step;
    step["send"] = ViewerLine("carl", "#chan", "hello speech");
    step["expect"] = "(nothing)";
    plan["lines"].append(step);
    Launch(plan, false, {{"ALSA_CONFIG_PATH", conf}});
    if (HasFatalFailure()) return;

    // The device as the pages offer it: the audio service's drivers.
    const std::string speakers = ListedOption(install.Url("/audio/options/outputdrivers"), "speakers");
    ASSERT_NE(speakers, "") << Curl(install.Url("/audio/options/outputdrivers")).body;
    // The bot greets the channel silently, so that only the viewer's line follows the greeting.
    Json::Value admin;
    admin["streamer_nick"] = "";
    admin["enableGreeting"] = false;
    admin["greeting"] = "";
    EXPECT_EQ(install.Post("/admin/config/admin", admin).status, 200);

    Json::Value setup;
    setup["pluginEnabled"] = true;
    setup["speechAudioIn"] = "-1";
    setup["speechAudioOut"] = speakers;
    setup["speechVoice"] = "-1";
    setup["tts[enableTTS]"] = true;
    setup["tts[ttsOnline]"] = "welcome to the stream";
    setup["tts[enableChat]"] = true;
    install.PostOk("/plugin/qxspeech/config/plugin", setup);
    ASSERT_TRUE(WaitForBursts(raw, 1)) << mProgram->Output();
    EXPECT_EQ(Bursts(raw).size(), 1u);

    install.SetUpChat("chirpbot", "chan", {});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForBursts(raw, 2)) << mProgram->Output();

    // Another output chosen while text to speech is on: the new greeting comes out of it at once.
    const std::string headset = ListedOption(install.Url("/audio/options/outputdrivers"), "headset");
    ASSERT_NE(headset, "") << Curl(install.Url("/audio/options/outputdrivers")).body;
    setup["speechAudioOut"] = headset;
    setup["tts[ttsOnline]"] = "now on the headset";
    install.PostOk("/plugin/qxspeech/config/plugin", setup);
    ASSERT_TRUE(WaitForBursts(headsetRaw, 1)) << mProgram->Output();
    Stop();
    EXPECT_EQ(Bursts(headsetRaw).size(), 1u);

    const std::vector<cBurst> bursts = Bursts(raw);
    std::string seen;
    for (const cBurst& b : bursts) seen += " " + std::to_string(b.start) + "-" + std::to_string(b.end);
    ASSERT_EQ(bursts.size(), 2u) << seen;
    // "welcome to the stream", then "from carl     hello speech": each a second or more of speech.
    for (const cBurst& b : bursts) EXPECT_GT(b.end - b.start, 0.8) << seen;
    EXPECT_NE(ReadFile(install.Folder() + "/logs/chirpadoo.syslog").find("QXSpeech: open tts"), std::string::npos);
}

}  // namespace
