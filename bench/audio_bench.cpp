// Audio layer figures: CPU time of mixing 32 simultaneous 48 kHz stereo streams for 10 s of
// audio (as a real-time factor), and decode speed of a 5-minute MP3 (times real time), each
// beside a reference measured in the same run (libsndfile decoding the same files alone).
#include <sndfile.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zkaudio.h"
#include "zkplatform_thread.h"

using namespace ZKAudio;

namespace {

// Process CPU time adds up the work of all threads and leaves out time spent asleep, so work the
// layer does on threads of its own counts too, while waiting in a sleep costs next to nothing.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Writes the same sine to both channels, one block at a time; false means the file could not be
// opened or closing it reported an error.
bool WriteTone(const std::string& path, int format, int rate, double seconds, double frequency) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // Counted in frames (one sample per channel): 10 s at 48000 Hz gives 480000, written as 58
    // blocks of 8192 and a last one of 4864.
    const sf_count_t total = sf_count_t(seconds * rate);
    std::vector<float> buf(8192 * 2);
    for (sf_count_t done = 0; done < total;) {
        const sf_count_t n = std::min<sf_count_t>(8192, total - done);
        // The phase comes from done + i, the frame's position in the whole file, so the sine runs
        // on without a jump where one block meets the next.
        for (sf_count_t i = 0; i < n; ++i)
            buf[size_t(2 * i)] = buf[size_t(2 * i + 1)] = float(0.1 * std::sin(2 * M_PI * frequency * double(done + i) / rate));
        sf_writef_float(f, buf.data(), n);
        done += n;
    }
    return sf_close(f) == 0;
}

// CPU seconds of reading the files through libsndfile alone.
double DecodeAlone(const std::vector<std::string>& files, uint64* frames) {
    const double start = CpuSeconds();
    std::vector<float> buf(4096 * 2);
    *frames = 0;
    for (const auto& path : files) {
        // libsndfile wants the format field zero when opening for reading, hence a freshly cleared
        // struct for each file.
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (!f) continue;
        sf_count_t n;
        while ((n = sf_readf_float(f, buf.data(), 4096)) > 0) *frames += uint64(n);
        sf_close(f);
    }
    return CpuSeconds() - start;
}

// CPU seconds of playing the files at once through the layer's mixer into the null output,
// run as fast as the machine allows.
double MixThroughLayer(const std::vector<std::string>& files, uint32 mode) {
    // The caller's mode decides what is measured: sounds are created before the clock is read, so
    // decoding done in CreateSound stays out of the figure, while decoding done during playback is
    // in it. Returns -1 if the system or a sound cannot be created.
    cSystemSettings settings;
    settings.mUseAlsa = false;
    settings.mClock = std::make_shared<cFreeRunningClock>();
    cSystem* system = nullptr;
    if (cSystem::Create(&system, settings) != kOk || system->Init(64, 0) != kOk) return -1;
    std::vector<cSound*> sounds;
    for (const auto& path : files) {
        cSound* s = nullptr;
        if (system->CreateSound(path.c_str(), mode, &s) != kOk) return -1;
        sounds.push_back(s);
    }
    cChannelGroup* master = nullptr;
    system->GetMasterChannelGroup(&master);
    master->SetVolume(0.0f);  // start all of them in the same block
    const double start = CpuSeconds();
    std::vector<cChannel> channels(sounds.size());
    // Channels start paused and are released in a second loop, so the time taken to set up 32 of
    // them does not stagger their starts.
    for (size_t i = 0; i < sounds.size(); ++i) system->PlaySound(sounds[i], nullptr, true, &channels[i]);
    for (auto& c : channels) c.SetPaused(false);
    master->SetVolume(1.0f);
    for (;;) {
        int32 playing = 0;
        system->GetChannelsPlaying(&playing);
        if (playing == 0) break;
        // The pause keeps this polling loop from burning CPU, which the process clock would add to
        // the mixer's figure.
        ZKPlatform::SleepMs(1);
    }
    // Read before Release so that tearing the system down is not counted.
    const double cpu = CpuSeconds() - start;
    system->Release();
    return cpu;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/zkaudio-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;

    // 32 streams of 10 s, 48 kHz stereo.
    std::vector<std::string> files;
    // Each stream gets its own file and pitch, from 200 Hz up to 820 Hz for the last.
    for (int i = 0; i < 32; ++i) {
        files.push_back(dir + "/s" + std::to_string(i) + ".wav");
        if (!WriteTone(files.back(), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 10.0, 200.0 + 20 * i)) return 1;
    }
    uint64 frames = 0;
    const double decodeCpu = DecodeAlone(files, &frames);
    const double streamCpu = MixThroughLayer(files, kModeCreateStream);
    const double sampleCpu = MixThroughLayer(files, kModeDefault);
    printf("mix 32 x 48 kHz stereo streams, 10 s of audio:\n");
    // The streams play at the same time, so the factor divides by 10 s, not 320 s: 0.5 s of CPU
    // would print as 20x for all 32 together.
    printf("  layer, streamed from disk : %.3f s CPU, real-time factor %.1fx\n", streamCpu, 10.0 / streamCpu);
    printf("  layer, samples in memory  : %.3f s CPU, real-time factor %.1fx\n", sampleCpu, 10.0 / sampleCpu);
    printf("  reference: libsndfile reading the 32 files alone: %.3f s CPU (%.1fx)\n", decodeCpu, 10.0 / decodeCpu);
    for (const auto& f : files) unlink(f.c_str());

    // A 5-minute MP3, 44.1 kHz stereo.
    const std::string mp3 = dir + "/long.mp3";
    if (!WriteTone(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 300.0, 440.0)) return 1;
    // DecodeAlone resets the count, so frames now holds the MP3's length alone, as printed below.
    const double refCpu = DecodeAlone({mp3}, &frames);
    double start = CpuSeconds();
    cSystemSettings settings;
    settings.mUseAlsa = false;
    cSystem* system = nullptr;
    cSound* sound = nullptr;
    // Nothing is played on this system: the time covers creating it and the sound.
    if (cSystem::Create(&system, settings) != kOk || system->CreateSound(mp3.c_str(), kModeDefault, &sound) != kOk) return 1;
    const double wholeCpu = CpuSeconds() - start;
    system->Release();
    const double playCpu = MixThroughLayer({mp3}, kModeCreateStream);
    printf("decode a 5-minute MP3 (44.1 kHz stereo, %llu frames):\n", (unsigned long long)frames);
    printf("  layer, decoded whole (sample)        : %.3f s CPU, %.0fx real time\n", wholeCpu, 300.0 / wholeCpu);
    printf("  layer, streamed, resampled and mixed : %.3f s CPU, %.0fx real time\n", playCpu, 300.0 / playCpu);
    printf("  reference: libsndfile alone          : %.3f s CPU, %.0fx real time\n", refCpu, 300.0 / refCpu);
    unlink(mp3.c_str());
    // rmdir removes an empty directory only, so the WAV files and the MP3 must be unlinked first.
    rmdir(dir.c_str());
    return 0;
}
