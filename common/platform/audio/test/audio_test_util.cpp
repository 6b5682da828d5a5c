/*
 * Makes the fixtures and runs the measurements for the audio tests: temporary folders, sine files
 * and tagged or encoded variants go in, and the mixed output comes back as floats to be measured.
 * A cRig drives one system from a manual clock: Start picks the output and starts it, Run moves
 * time on a block at a time, and Finish releases the system. Output files are read after Finish,
 * and Measure then reduces the samples to extent, level and pitch.
 */
#include "audio_test_util.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "zkplatform_spawn.h"

namespace ZKAudioTest {

cTempDir::cTempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array; if it fails,
    // mPath is left unset.
    char tmpl[] = "/tmp/zkaudio-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p) mPath = p;
}

cTempDir::~cTempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
}

cAlsaConfig::cAlsaConfig(const std::string& path) {
    const char* old = getenv("ALSA_CONFIG_PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. mHadOld tells a variable
    // that was unset from one that was set but empty, so the destructor can restore either.
    if (old) mOld = old, mHadOld = true;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

cAlsaConfig::~cAlsaConfig() {
    if (mHadOld) setenv("ALSA_CONFIG_PATH", mOld.c_str(), 1);
    else unsetenv("ALSA_CONFIG_PATH");
    // alsa-lib caches its global configuration; dropping it makes the next open read the restored
    // path.
    snd_config_update_free_global();
}

bool AppendInfoTags(const std::string& path, const std::string& title, const std::string& artist,
                    const std::string& album, const std::string& year) {
    std::string data;
    {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return false;
    auto le32 = [](uint32_t v) {
        std::string b(4, '\0');
        for (int i = 0; i < 4; ++i) b[size_t(i)] = char((v >> (8 * i)) & 0xFF);
        return b;
    };
    std::string list = "INFO";
    for (const auto& field : {std::make_pair("INAM", title), std::make_pair("IART", artist),
                              std::make_pair("IPRD", album), std::make_pair("ICRD", year)}) {
        if (field.second.empty()) continue;
        // The stored size counts the terminating NUL but not the pad byte that keeps chunks on
        // even offsets: "ab" has size 3 and takes 4 bytes, "abc" has size 4 and needs no pad.
        std::string text = field.second + '\0';
        list += field.first + le32(uint32_t(text.size())) + text;
        if (text.size() % 2) list += '\0';
    }
    if (data.size() % 2) data += '\0';
    data += "LIST" + le32(uint32_t(list.size())) + list;
    // The RIFF size excludes the 8 bytes of its own id and size field, and has to grow with the
    // appended LIST chunk.
    data.replace(4, 4, le32(uint32_t(data.size() - 8)));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return bool(out);
}

bool WriteSine(const std::string& path, const cSine& sine) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = sine.rate;
    info.channels = sine.channels;
    info.format = sine.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const size_t frames = size_t(std::llround(sine.seconds * sine.rate));
    std::vector<float> buf(frames * size_t(sine.channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < sine.channels; ++c)
            buf[i * size_t(sine.channels) + size_t(c)] = float(sine.amplitude * std::sin(2.0 * M_PI * sine.frequency * double(i) / sine.rate + sine.phase));
    bool ok = sf_writef_float(f, buf.data(), sf_count_t(frames)) == sf_count_t(frames);
    // sf_close stands first so that the file is closed even after a short write.
    return sf_close(f) == 0 && ok;
}

bool RunTool(const std::vector<std::string>& argv) {
    ZKPlatform::cChildProcess child;
    if (!ZKPlatform::SpawnProcess(argv, nullptr, &child, nullptr)) return false;
    int status = -1;
    if (!ZKPlatform::WaitChild(child, 120000, &status)) return false;
    // A tool killed by a signal counts as failed, just like a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<float> ReadStereo(const std::string& path, int* rate) {
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> out;
    if (!f) return out;
    if (rate) *rate = info.samplerate;
    std::vector<short> buf(size_t(info.frames) * size_t(info.channels));
    sf_count_t n = sf_readf_short(f, buf.data(), info.frames);
    sf_close(f);
    out.reserve(size_t(n) * 2);
    // Uses the frames really read, which may be fewer than the header promises. Dividing by 32768
    // maps -32768 to -1.0 and 32767 to just under 1.0. Channels are not converted, so the file
    // itself must be stereo.
    for (sf_count_t i = 0; i < n * info.channels; ++i) out.push_back(float(buf[size_t(i)]) / 32768.0f);
    return out;
}

std::vector<float> ReadRawStereo(const std::string& path) {
    std::vector<float> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    int16_t s[2048];
    size_t n;
    while ((n = fread(s, sizeof(int16_t), 2048, f)) > 0)
        for (size_t i = 0; i < n; ++i) out.push_back(float(s[i]) / 32768.0f);
    fclose(f);
    return out;
}

// Finds the sounding part as the half-open range [first, last): 12000 frames starting at 480 give
// 480 and 12480. Either channel can mark a frame as sounding, but level and pitch come from the
// left one alone. A single 16-bit step still counts as silence.
cMeasure Measure(const std::vector<float>& stereo, int rate) {
    cMeasure m;
    const size_t frames = stereo.size() / 2;
    const float floor = 1.0f / 32768.0f;
    bool found = false;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(stereo[2 * i]) > floor || std::fabs(stereo[2 * i + 1]) > floor) {
            if (!found) m.first = i;
            found = true;
            m.last = i + 1;
        }
    }
    // Without a sounding frame the rms below would divide by zero.
    if (!found) return m;
    double sum = 0;
    size_t crossings = 0, firstCross = 0, lastCross = 0;
    for (size_t i = m.first; i < m.last; ++i) {
        const double v = stereo[2 * i];
        sum += v * v;
        m.peak = std::max(m.peak, std::fabs(v));
        if (i > m.first && stereo[2 * (i - 1)] < 0 && v >= 0) {
            if (crossings == 0) firstCross = i;
            lastCross = i;
            ++crossings;
        }
    }
    m.rms = std::sqrt(sum / double(m.last - m.first));
    // Upward crossings bound whole periods, one fewer than their number: 101 crossings spanning
    // 12000 frames at 48000 Hz give 100 * 48000 / 12000 = 400 Hz.
    if (crossings > 1) m.frequency = double(crossings - 1) * rate / double(lastCross - firstCross);
    return m;
}

cRig::~cRig() { Finish(); }

ZKAudio::cSystemSettings HeadlessSettings(std::shared_ptr<ZKAudio::cClock> clock, const std::string& wavPath) {
    ZKAudio::cSystemSettings settings;
    settings.mUseAlsa = false;
    settings.mWavPath = wavPath;
    settings.mClock = std::move(clock);
    return settings;
}

ZKAudio::eResult cRig::Start(const std::string& wavPath, int rate) {
    ZKAudio::cSystemSettings settings = HeadlessSettings(clock, wavPath);
    settings.mOutputRate = rate;
    // A block is 10 ms, 480 frames at 48000 Hz or 441 at 44100, matching the step in Run.
    settings.mBlockFrames = rate / 100;
    ZKAudio::eResult r = ZKAudio::cSystem::Create(&system, settings);
    if (r != ZKAudio::kOk) return r;
    int32_t count = 0;
    system->GetNumDrivers(&count);
    if (!wavPath.empty()) {
        r = system->SetDriver(count - 1);  // "wav" is last
        if (r != ZKAudio::kOk) return r;
    }
    r = system->Init(32, 0);
    if (r == ZKAudio::kOk) {
        // The output thread must be waiting on the clock before a test advances it.
        EXPECT_TRUE(clock->WaitIdle(10000));
    }
    return r;
}

// Waits for the output after each step, so a test sees a settled state. Time is rounded up to
// whole steps: Run(25) advances 30 ms.
void cRig::Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
        clock->Advance(10 * 1000000ull);
        ASSERT_TRUE(clock->WaitIdle(10000));
    }
}

uint32_t cRig::RunUntilEnd(ZKAudio::cChannel& channel, uint32_t maxMs) {
    uint32_t t = 0;
    bool playing = true;
    // An ended channel answers with an error, which stops the loop; a paused one still counts as
    // playing and runs to maxMs.
    while (t < maxMs && channel.IsPlaying(&playing) == ZKAudio::kOk && playing) {
        Run(10);
        t += 10;
    }
    return t;
}

cMeasure cRig::PlayAlone(const std::string& file, const std::string& wavPath, int outputRate, int* rateInFile) {
    ZKAudio::cSound* sound = nullptr;
    EXPECT_EQ(ZKAudio::kOk, system->CreateStream(file.c_str(), ZKAudio::kMode2D, &sound));
    ZKAudio::cChannel channel;
    if (sound) {
        EXPECT_EQ(ZKAudio::kOk, system->PlaySound(sound, nullptr, false, &channel));
    }
    RunUntilEnd(channel, 5000);
    // Releases the system before its wav output is read, so the rig needs another Start before
    // further use.
    Finish();
    return Measure(ReadStereo(wavPath, rateInFile), outputRate);
}

void cRig::Finish() {
    if (system) system->Release();
    // Cleared so that the destructor can call Finish again after a test already has.
    system = nullptr;
}

}  // namespace ZKAudioTest
