// Text to speech through the speech plugin: the time from Speak to the first sound the speech
// system's output writes, beside espeak-ng speaking the same text into a file as a process of its
// own (same run, alternating); and what Speak costs the main thread, beside the time the text's
// synthesis takes. The speech system writes to the audio layer's wav output on the real clock;
// the main thread's frames are driven here as fast as events arrive.
//
// speech_bench [runs]
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "qxspeech.h"
#include "zkaudio_fmod.h"
#include "zkplatform_spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * double(v.size() - 1) + 0.5))];
}

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("speechbench", true) {
        wav = folder + "/speech.wav";
        audio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        // The driver list of the first system holds "wav"; only the speech system opens it.
        audio->SetLayerSettings([this](uint32) {
            ZKAudio::cSystemSettings settings;
            settings.mUseAlsa = false;
            settings.mWavPath = wav;
            return settings;
        });
        VQ()->Framework()->AddService(kSID_Audio, audio.Get(), true);
        audio->Init();
        audio->WaitForPass(10000);
        plugin = new ZK_NEW(kMemMisc, "cQXSpeech") cQXSpeech();
        plugin->Init(0);
        // Switched on with text to speech on the wav driver and no greeting.
        tAutoRefCount<cIConfig> form(cConfig::Create());
        form->SetBool(kKey_pluginEnabled, true);
        form->SetString(cAssetKey("speechAudioOut"), std::to_string(cAssetKey("wav").GetId()).c_str());
        form->SetString(cAssetKey("speechVoice"), "-1");
        form->SetBool(cAssetKey("tts[enableTTS]"), true);
        form->SetString(cAssetKey("tts[ttsOnline]"), "");
        Json::Value reply;
        plugin->OnConfigPlugin(reply, *form.Get());
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!(plugin->IsRunning() && audio->HasSystem(kAudioSystemSpeech)) && Clock::now() < end) Frame(10);
    }
    ~cWorld() {
        plugin->Shutdown();
        plugin = nullptr;
        audio->Shutdown();
        audio = nullptr;
    }
    // One frame of the main thread, after waiting up to `ms` for something to be posted.
    void Frame(uint32 ms) {
        if (events->GetWakeSemaphore().Wait(ms) == kWaitSignaled) events->GetWakeSemaphore().Unlock();
        float elapsed = 0.0f;
        events->OnTick(++tick, elapsed);
        plugin->Update(tick, 0.0f);
    }
    size_t FileSize() {
        struct stat st;
        return stat(wav.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }
    // Whether the file holds a sound sample beyond `offset` (the samples after the header).
    bool SoundAfter(size_t offset) {
        std::ifstream in(wav, std::ios::binary);
        in.seekg(std::streamoff(std::max<size_t>(offset, 44)));
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int16* s = reinterpret_cast<const int16*>(bytes.data());
        for (size_t i = 0; i < bytes.size() / 2; ++i)
            if (s[i] > 300 || s[i] < -300) return true;
        return false;
    }
    // Ends what is playing and waits until nothing does.
    void Quiet() {
        plugin->Speak(cZKString(""));
        plugin->WaitForVoice(10000);
        const auto end = Clock::now() + std::chrono::seconds(10);
        while ((audio->GetActiveCount() > 0 || events->GetQueueLength() > 0) && Clock::now() < end) {
            audio->WaitForPass(1000);
            Frame(1);
        }
    }

    std::string wav;
    tAutoRefCount<cZKAudio_FMOD> audio;
    tAutoRefCount<cQXSpeech> plugin;
    uint32 tick = 0;
};

double EspeakProcessMs(const std::string& text, const std::string& file) {
    ZKPlatform::cChildProcess child;
    const auto t0 = Clock::now();
    if (!ZKPlatform::SpawnProcess({"espeak-ng", "-v", "en-us+f2", "-w", file, text}, nullptr, &child, nullptr)) return -1;
    int status = 0;
    ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status);
    return Ms(Clock::now() - t0);
}

double SynthesisMs(const std::string& text) {
    std::unique_ptr<ZKSpeech::cSynthesizer> s = ZKSpeech::CreateSystemLayer()->CreateSynthesizer();
    std::string error;
    if (!s->Start(&error) || !s->SetVoiceByLanguage("en-us", ZKSpeech::kGenderFemale)) return -1;
    std::vector<double> times;
    for (int i = 0; i < 11; ++i) {
        const auto t0 = Clock::now();
        s->Synthesize(text, ZKSpeech::kTextUtf8, [](const int16*, size_t) { return true; });
        times.push_back(Ms(Clock::now() - t0));
    }
    return Percentile(times, 50);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const std::vector<std::string> texts = {
        "one two three four five six seven eight",
        "from carl     this stream is amazing, how long have you been playing this game and what is your "
        "favourite level so far? mine is the one with the lava castle"};
    cWorld world;
    if (!world.plugin->IsRunning() || !world.plugin->HasVoice()) {
        std::fprintf(stderr, "the speech plugin did not come up\n");
        return 1;
    }
    std::printf("%-10s %10s %10s %10s %10s %8s %12s %12s %10s\n", "text", "speak p50", "speak p90", "proc p50",
                "proc p90", "ratio", "synth p50", "Speak p99", "share");
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::string& text = texts[t];
        std::vector<double> speak, process;
        for (int r = 0; r < runs; ++r) {
            world.Quiet();
            const size_t offset = world.FileSize();
            const auto t0 = Clock::now();
            world.plugin->Speak(cZKString(text.c_str()));
            const auto end = t0 + std::chrono::seconds(20);
            while (!world.SoundAfter(offset) && Clock::now() < end) world.Frame(1);
            speak.push_back(Ms(Clock::now() - t0));
            process.push_back(EspeakProcessMs(text, world.folder + "/process.wav"));
        }
        // Speak's own cost on the main thread: each call cuts off the one before.
        world.Quiet();
        std::vector<double> calls;
        for (int i = 0; i < 1000; ++i) {
            const auto t0 = Clock::now();
            world.plugin->Speak(cZKString(text.c_str()));
            calls.push_back(Ms(Clock::now() - t0));
            if (i % 10 == 0) world.Frame(0);
        }
        world.Quiet();
        const double synthesis = SynthesisMs(text), p99 = Percentile(calls, 99);
        std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %8.2f %12.2f %12.4f %9.3f%%\n", t == 0 ? "numbers" : "chat line",
                    Percentile(speak, 50), Percentile(speak, 90), Percentile(process, 50), Percentile(process, 90),
                    Percentile(speak, 50) / Percentile(process, 50), synthesis, p99, 100.0 * p99 / synthesis);
    }
    std::printf("speak: Speak to the first sound written (ms); proc: espeak-ng -w as a process (ms); ratio: speak/proc "
                "(goal <= 1); synth: the text's synthesis alone (ms); Speak p99: its main-thread cost (ms); share: "
                "p99/synth (goal <= 1%%)\n");
    return 0;
}
