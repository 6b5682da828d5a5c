// The audio layer against real files: sines made with libsndfile, MP3/Ogg/FLAC made with the
// Debian encoders, the mix checked sample by sample in the wav output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "audio_test_util.h"
#include "zkaudio.h"
#include "zkplatform_thread.h"

using namespace ZKAudio;
using namespace ZKAudioTest;

namespace {

class AudioTest : public ::testing::Test {
protected:
    cTempDir mDir;
    cRig mRig;
    std::string mWav = mDir.File("mix.wav");

    cSound* Sine(const std::string& name, const cSine& sine, uint32 mode = kModeCreateStream) {
        EXPECT_TRUE(WriteSine(mDir.File(name), sine));
        cSound* sound = nullptr;
        EXPECT_EQ(kOk, mRig.system->CreateSound(mDir.File(name).c_str(), mode, &sound));
        return sound;
    }
    cMeasure Output(int rate = 48000) {
        mRig.Finish();
        return Measure(ReadStereo(mWav), rate);
    }
};

TEST(AudioResult, TextsOfTheCodes) {
    const std::map<int32, std::string> texts = {
        {kOk, "No errors."},
        {kErrFileNotFound, "The file was not found."},
        {kErrInvalidHandle, "The handle is not valid (the channel ended, was stopped or was taken)."},
        {12345, "Unknown error."},
        {-1, "Unknown error."},
    };
    EXPECT_EQ(18, kErrFileNotFound);
    EXPECT_EQ(30, kErrInvalidHandle);
    for (const auto& [code, text] : texts) EXPECT_EQ(text, ResultText(code)) << code;
}

TEST_F(AudioTest, SineIntoTheWavOutputHasItsLengthLevelAndPitch) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    cSound* sound = Sine("sine.wav", cSine{});
    uint32 length = 0;
    ASSERT_EQ(kOk, sound->GetLength(&length, kTimeUnitMs));
    EXPECT_EQ(250u, length);
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
    bool playing = false;
    EXPECT_EQ(kOk, channel.IsPlaying(&playing));
    EXPECT_TRUE(playing);
    mRig.RunUntilEnd(channel, 2000);
    mRig.Run(50);
    cMeasure m = Output();
    EXPECT_EQ(12000u, m.last - m.first);  // every frame, none added
    EXPECT_NEAR(0.5 / std::sqrt(2.0), m.rms, 0.005);
    EXPECT_NEAR(440.0, m.frequency, 1.0);
}

TEST_F(AudioTest, VolumesScaleTheAmplitude) {
    struct cCase {
        float channel, group, master;
        double amplitude;
    } cases[] = {{0.5f, 1.0f, 1.0f, 0.4}, {1.0f, 0.5f, 1.0f, 0.4}, {1.0f, 1.0f, 0.5f, 0.4}, {0.5f, 0.5f, 1.0f, 0.2}, {0.0f, 1.0f, 1.0f, 0.0}};
    for (const auto& c : cases) {
        cTempDir dir;
        cRig rig;
        const std::string wav = dir.File("mix.wav");
        ASSERT_EQ(kOk, rig.Start(wav));
        cSine sine;
        sine.amplitude = 0.8;
        ASSERT_TRUE(WriteSine(dir.File("s.wav"), sine));
        cSound* sound = nullptr;
        ASSERT_EQ(kOk, rig.system->CreateSound(dir.File("s.wav").c_str(), kModeCreateStream, &sound));
        cChannelGroup *master = nullptr, *primary = nullptr;
        ASSERT_EQ(kOk, rig.system->GetMasterChannelGroup(&master));
        ASSERT_EQ(kOk, rig.system->CreateChannelGroup("primary", &primary));
        EXPECT_EQ(kOk, master->SetVolume(c.master));
        EXPECT_EQ(kOk, primary->SetVolume(c.group));
        cChannel channel;
        ASSERT_EQ(kOk, rig.system->PlaySound(sound, primary, true, &channel));
        EXPECT_EQ(kOk, channel.SetVolume(c.channel));
        EXPECT_EQ(kOk, channel.SetPaused(false));
        rig.RunUntilEnd(channel, 2000);
        rig.Finish();
        cMeasure m = Measure(ReadStereo(wav), 48000);
        EXPECT_NEAR(c.amplitude, m.peak, 0.002) << c.channel << " " << c.group << " " << c.master;
        if (c.amplitude > 0) {
            EXPECT_NEAR(c.amplitude / std::sqrt(2.0), m.rms, 0.004);
        }
    }
}

TEST_F(AudioTest, TwoSoundsAtOnceAreSummedAndALoudMixIsClipped) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    cSine quiet;
    quiet.amplitude = 0.25;
    cSound* a = Sine("a.wav", quiet);
    cSound* b = Sine("b.wav", quiet, kModeDefault);  // a sample, decoded at creation
    cChannel ca, cb;
    // Both start in the same block: the output thread waits for the clock meanwhile.
    ASSERT_EQ(kOk, mRig.system->PlaySound(a, nullptr, false, &ca));
    ASSERT_EQ(kOk, mRig.system->PlaySound(b, nullptr, false, &cb));
    int32 count = 0;
    EXPECT_EQ(kOk, mRig.system->GetChannelsPlaying(&count));
    EXPECT_EQ(2, count);
    mRig.RunUntilEnd(ca, 2000);
    mRig.Run(20);
    cMeasure m = Output();
    EXPECT_EQ(12000u, m.last - m.first);
    EXPECT_NEAR(0.5, m.peak, 0.002);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), m.rms, 0.005);

    // Four full-scale sines would reach 4.0: the mix saturates at full scale instead.
    cRig loud;
    cTempDir dir;
    ASSERT_EQ(kOk, loud.Start(dir.File("loud.wav")));
    cSine full;
    full.amplitude = 0.99;
    ASSERT_TRUE(WriteSine(dir.File("f.wav"), full));
    cSound* f = nullptr;
    ASSERT_EQ(kOk, loud.system->CreateSound(dir.File("f.wav").c_str(), kModeDefault, &f));
    cChannel last;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(kOk, loud.system->PlaySound(f, nullptr, false, &last));
    loud.RunUntilEnd(last, 2000);
    loud.Finish();
    std::vector<float> samples = ReadStereo(dir.File("loud.wav"));
    float top = 0, bottom = 0;
    for (float v : samples) top = std::max(top, v), bottom = std::min(bottom, v);
    EXPECT_FLOAT_EQ(32767.0f / 32768.0f, top);
    EXPECT_FLOAT_EQ(-1.0f, bottom);
}

TEST_F(AudioTest, PauseHoldsThePosition) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    cSound* sound = Sine("sine.wav", cSine{});
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
    mRig.Run(100);
    ASSERT_EQ(kOk, channel.SetPaused(true));
    mRig.Run(10);  // the block mixed before the pause was seen
    uint32 held = 0, later = 0;
    ASSERT_EQ(kOk, channel.GetPosition(&held, kTimeUnitMs));
    EXPECT_GE(held, 80u);
    EXPECT_LE(held, 120u);
    mRig.Run(200);
    bool paused = false, playing = false;
    EXPECT_EQ(kOk, channel.GetPaused(&paused));
    EXPECT_TRUE(paused);
    EXPECT_EQ(kOk, channel.IsPlaying(&playing));
    EXPECT_TRUE(playing);
    ASSERT_EQ(kOk, channel.GetPosition(&later, kTimeUnitMs));
    EXPECT_EQ(held, later);
    ASSERT_EQ(kOk, channel.SetPaused(false));
    mRig.RunUntilEnd(channel, 2000);
    cMeasure m = Output();
    // The sound's 250 ms plus the 200 ms it was held, within a block.
    EXPECT_NEAR(450.0, double(m.last - m.first) / 48.0, 10.5);
}

TEST_F(AudioTest, LoopPlaysTwiceWithoutAGap) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    cSine sine;
    sine.frequency = 400.0;  // whole periods, so that the seam is continuous
    cSound* sound = Sine("sine.wav", sine, kModeCreateStream | kModeLoopNormal);
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, true, &channel));
    int32 loops = 0;
    EXPECT_EQ(kOk, channel.GetLoopCount(&loops));
    EXPECT_EQ(-1, loops);
    ASSERT_EQ(kOk, channel.SetLoopCount(1));
    ASSERT_EQ(kOk, channel.SetPaused(false));
    mRig.Run(300);
    uint32 position = 0;
    ASSERT_EQ(kOk, channel.GetPosition(&position, kTimeUnitMs));
    EXPECT_LT(position, 100u);  // wrapped to the start
    EXPECT_EQ(kOk, channel.GetLoopCount(&loops));
    EXPECT_EQ(0, loops);
    mRig.RunUntilEnd(channel, 2000);
    cMeasure m = Output();
    EXPECT_EQ(24000u, m.last - m.first);
    std::vector<float> s = ReadStereo(mWav);
    for (size_t i = 0; i < 12000; i += 997) EXPECT_FLOAT_EQ(s[2 * (m.first + i)], s[2 * (m.first + 12000 + i)]) << i;
    EXPECT_NEAR(400.0, m.frequency, 1.0);
}

TEST_F(AudioTest, AStoppedOrEndedChannelAnswersInvalidHandle) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    cSound* sound = Sine("sine.wav", cSine{});
    cChannelGroup* group = nullptr;
    ASSERT_EQ(kOk, mRig.system->CreateChannelGroup("primary", &group));
    const std::vector<std::pair<const char*, std::function<eResult(cChannel&)>>> calls = {
        {"SetPaused", [](cChannel& c) { return c.SetPaused(true); }},
        {"GetPaused", [](cChannel& c) { bool p; return c.GetPaused(&p); }},
        {"SetVolume", [](cChannel& c) { return c.SetVolume(0.5f); }},
        {"GetVolume", [](cChannel& c) { float v; return c.GetVolume(&v); }},
        {"Stop", [](cChannel& c) { return c.Stop(); }},
        {"IsPlaying", [](cChannel& c) { bool p; return c.IsPlaying(&p); }},
        {"GetPosition", [](cChannel& c) { uint32 p; return c.GetPosition(&p, kTimeUnitMs); }},
        {"SetLoopCount", [](cChannel& c) { return c.SetLoopCount(2); }},
        {"GetLoopCount", [](cChannel& c) { int32 n; return c.GetLoopCount(&n); }},
        {"SetChannelGroup", [group](cChannel& c) { return c.SetChannelGroup(group); }},
        {"GetCurrentSound", [](cChannel& c) { cSound* s; return c.GetCurrentSound(&s); }},
    };
    cChannel stopped, ended;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &stopped));
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &ended));
    cSound* current = nullptr;
    EXPECT_EQ(kOk, stopped.GetCurrentSound(&current));
    EXPECT_EQ(sound, current);
    EXPECT_EQ(kOk, stopped.Stop());
    mRig.RunUntilEnd(ended, 2000);
    cChannel never;
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(kErrInvalidHandle, call(stopped)) << name;
        EXPECT_EQ(kErrInvalidHandle, call(ended)) << name;
        EXPECT_EQ(kErrInvalidHandle, call(never)) << name;
    }
    // A new play on the freed channel does not revive the old handles.
    cChannel again;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &again));
    bool playing = false;
    EXPECT_EQ(kOk, again.IsPlaying(&playing));
    EXPECT_EQ(kErrInvalidHandle, stopped.IsPlaying(&playing));
    // Releasing the sound stops its plays.
    EXPECT_EQ(kOk, sound->Release());
    EXPECT_EQ(kErrInvalidHandle, again.IsPlaying(&playing));
}

TEST_F(AudioTest, PathsOutsideTheRulesAreRefused) {
    cTempDir media, other;
    ASSERT_TRUE(WriteSine(media.File("ok.wav"), cSine{}));
    ASSERT_TRUE(WriteSine(other.File("outside.wav"), cSine{}));
    ASSERT_EQ(0, symlink(other.File("outside.wav").c_str(), media.File("link.wav").c_str()));
    ASSERT_EQ(0, mkdir(media.File("folder.wav").c_str(), 0700));
    std::ofstream(media.File("text.wav")) << "not audio at all";
    cSystemSettings settings;
    settings.mUseAlsa = false;
    settings.mAllowedFolders = {media.Path()};
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    const std::vector<std::pair<std::string, eResult>> cases = {
        {media.File("ok.wav"), kOk},
        {media.File("missing.wav"), kErrFileNotFound},
        {media.File("nofolder/missing.wav"), kErrFileNotFound},
        {other.File("outside.wav"), kErrInvalidParam},
        {media.File("link.wav"), kErrInvalidParam},
        {media.File("../") + other.Path().substr(5) + "/outside.wav", kErrInvalidParam},
        {media.File("folder.wav"), kErrFileBad},
        {media.File("text.wav"), kErrFormat},
        {"http://example.invalid/song.mp3", kErrInvalidParam},
        {"file://" + media.File("ok.wav"), kErrInvalidParam},
        {"", kErrInvalidParam},
    };
    for (const auto& [path, expected] : cases) {
        cSound* sound = nullptr;
        EXPECT_EQ(expected, system->CreateSound(path.c_str(), kModeCreateStream, &sound)) << path;
        if (sound) sound->Release();
    }
    system->Release();
}

TEST_F(AudioTest, HeadlessDriverListAndSwitching) {
    cSystemSettings settings;
    settings.mUseAlsa = false;
    std::vector<cDriverInfo> drivers = EnumerateDrivers(settings);
    ASSERT_EQ(1u, drivers.size());
    EXPECT_EQ("null", drivers[0].mName);
    EXPECT_EQ(48000, drivers[0].mSystemRate);
    EXPECT_EQ(2, drivers[0].mSpeakerModeChannels);
    settings.mWavPath = mWav;
    drivers = EnumerateDrivers(settings);
    ASSERT_EQ(2u, drivers.size());
    EXPECT_EQ("wav", drivers[1].mName);

    // Switching a running system to the wav output: the mix goes to the file from then on.
    ASSERT_EQ(kOk, mRig.Start(""));
    int32 driver = -1, count = 0;
    EXPECT_EQ(kOk, mRig.system->GetDriver(&driver));
    EXPECT_EQ(0, driver);
    EXPECT_EQ(kOk, mRig.system->GetNumDrivers(&count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(kErrInvalidParam, mRig.system->SetDriver(1));
    EXPECT_EQ(kErrInitialized, mRig.system->Init(32, 0));
    EXPECT_EQ(kOk, mRig.system->Update());
    mRig.Finish();

    cSystem* system = nullptr;
    settings.mClock = mRig.clock;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    mRig.system = system;
    ASSERT_EQ(kOk, system->Init(8, 0));
    ASSERT_TRUE(mRig.clock->WaitIdle(10000));
    ASSERT_EQ(kOk, system->SetDriver(1));
    mRig.Run(20);
    cSound* sound = Sine("sine.wav", cSine{});
    cChannel channel;
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &channel));
    mRig.RunUntilEnd(channel, 2000);
    cMeasure m = Output();
    EXPECT_EQ(12000u, m.last - m.first);
}

TEST_F(AudioTest, NullOutputPlaysInRealTime) {
    // With the manual clock: a 250 ms sound plays for 250 ms of clock time.
    ASSERT_EQ(kOk, mRig.Start(""));
    cSound* sound = Sine("sine.wav", cSine{});
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
    mRig.Run(240);
    bool playing = false;
    ASSERT_EQ(kOk, channel.IsPlaying(&playing));
    EXPECT_TRUE(playing);
    mRig.Run(30);
    EXPECT_EQ(kErrInvalidHandle, channel.IsPlaying(&playing));
    mRig.Finish();

    // With the real clock the play cannot end early; the upper bound only guards a hang.
    cSystemSettings settings;
    settings.mUseAlsa = false;
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    ASSERT_EQ(kOk, system->Init(8, 0));
    cSound* real = nullptr;
    ASSERT_EQ(kOk, system->CreateSound(mDir.File("sine.wav").c_str(), kModeCreateStream, &real));
    const uint64 start = ZKPlatform::MonotonicNs();
    ASSERT_EQ(kOk, system->PlaySound(real, nullptr, false, &channel));
    while (channel.IsPlaying(&playing) == kOk && ZKPlatform::MonotonicNs() - start < 30000000000ull)
        ZKPlatform::SleepMs(5);
    const uint64 elapsedMs = (ZKPlatform::MonotonicNs() - start) / 1000000;
    EXPECT_GE(elapsedMs, 240u);
    EXPECT_LT(elapsedMs, 30000u);
    system->Release();
}

TEST_F(AudioTest, IdleNullOutputKeepsTimeThroughALongRun) {
    // Nothing plays for five days (the output waits instead of mixing silence): the output
    // clock still counts every block, and a sound played then starts at once and keeps its
    // length, the pacing arithmetic no longer overflowing after days of frames.
    ASSERT_EQ(kOk, mRig.Start(""));
    mRig.Run(1000);
    uint64 frames = 0;
    ASSERT_EQ(kOk, mRig.system->GetOutputFrames(&frames));
    EXPECT_EQ(48000u, frames);
    const uint64 fiveDays = 5ull * 24 * 3600 * 1000000000ull;
    mRig.clock->Advance(fiveDays);
    ASSERT_TRUE(mRig.clock->WaitIdle(10000));
    ASSERT_EQ(kOk, mRig.system->GetOutputFrames(&frames));
    EXPECT_EQ(48000u + 5ull * 24 * 3600 * 48000, frames);
    cSound* sound = Sine("sine.wav", cSine{});
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
    ASSERT_TRUE(mRig.clock->WaitIdle(10000));
    mRig.Run(240);
    bool playing = false;
    ASSERT_EQ(kOk, channel.IsPlaying(&playing));
    EXPECT_TRUE(playing);
    mRig.Run(30);
    EXPECT_EQ(kErrInvalidHandle, channel.IsPlaying(&playing));
    mRig.Run(2000);  // idle again
    ASSERT_EQ(kOk, mRig.system->GetOutputFrames(&frames));
    // A playing output writes a block or two ahead of the clock, as a device's buffer does; an
    // idle one brings its count up to date when its wait ends (at most half a second late).
    const uint64 due = 48000u + 5ull * 24 * 3600 * 48000 + 2270u * 48;
    EXPECT_GE(frames + 24000, due);
    EXPECT_LE(frames, due + 2 * 480);
    mRig.Finish();
}

TEST_F(AudioTest, ResamplingKeepsThePitchAndLength) {
    struct cCase {
        int sourceRate, outputRate;
        double frequency;
    } cases[] = {{44100, 48000, 1000.0}, {22050, 48000, 440.0}, {48000, 44100, 1000.0}, {8000, 48000, 300.0}};
    for (const auto& c : cases) {
        cTempDir dir;
        cRig rig;
        const std::string wav = dir.File("mix.wav");
        ASSERT_EQ(kOk, rig.Start(wav, c.outputRate));
        cSine sine;
        sine.rate = c.sourceRate;
        sine.frequency = c.frequency;
        sine.seconds = 0.5;
        sine.channels = 2;
        ASSERT_TRUE(WriteSine(dir.File("s.wav"), sine));
        int rate = 0;
        cMeasure m = rig.PlayAlone(dir.File("s.wav"), wav, c.outputRate, &rate);
        EXPECT_EQ(c.outputRate, rate);
        EXPECT_NEAR(c.frequency, m.frequency, c.frequency * 0.002) << c.sourceRate << "->" << c.outputRate;
        EXPECT_NEAR(c.outputRate / 2.0, double(m.last - m.first), 3.0);
        EXPECT_NEAR(0.5 / std::sqrt(2.0), m.rms, 0.01);
    }
}

}  // namespace

namespace {

// Samples the caller made (synthesised speech, say) play like a decoded file: no path, no folder.
TEST_F(AudioTest, ASoundFromMemoryPlaysItsSamplesAtTheirRate) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    const int32 rate = 16000;
    std::vector<int16> samples(size_t(rate) / 4);  // 250 ms of a 400 Hz sine at half scale
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16(std::lround(16384.0 * std::sin(2.0 * M_PI * 400.0 * double(i) / rate + M_PI / 4)));
    const int16 none = 0;
    cSound* sound = nullptr;
    const struct {
        const int16* data;
        uint64 frames;
        int32 channels, rate;
    } refused[] = {{nullptr, 10, 1, rate}, {&none, 0, 1, rate}, {&none, 1, 0, rate}, {&none, 1, 9, rate},
                   {&none, 1, 1, 7999}, {&none, 1, 1, 192001}};
    for (const auto& r : refused)
        EXPECT_EQ(kErrInvalidParam, mRig.system->CreateSoundFromMemory(r.data, r.frames, r.channels, r.rate, kMode2D, &sound));
    // The caller's buffer may go at once: the sound keeps a copy.
    std::vector<int16> copy = samples;
    ASSERT_EQ(kOk, mRig.system->CreateSoundFromMemory(copy.data(), copy.size(), 1, rate, kMode2D | kModeCreateStream, &sound));
    copy.assign(copy.size(), 0);
    uint32 length = 0, mode = 0;
    ASSERT_EQ(kOk, sound->GetLength(&length, kTimeUnitMs));
    EXPECT_EQ(250u, length);
    ASSERT_EQ(kOk, sound->GetMode(&mode));
    EXPECT_EQ(0u, mode & kModeCreateStream);
    int32 tags = -1;
    ASSERT_EQ(kOk, sound->GetNumTags(&tags));
    EXPECT_EQ(0, tags);
    cChannel channel;
    ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
    mRig.RunUntilEnd(channel, 2000);
    mRig.Run(50);
    cMeasure m = Output();
    EXPECT_NEAR(12000.0, double(m.last - m.first), 3.0);  // 250 ms at the output's 48 kHz
    EXPECT_NEAR(400.0, m.frequency, 1.0);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), m.rms, 0.01);
}

TEST_F(AudioTest, ChannelsGroupsAndTheSystemLifecycle) {
    cSystemSettings settings;
    settings.mUseAlsa = false;
    settings.mClock = mRig.clock;
    settings.mWavPath = mWav;
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    mRig.system = system;
    ASSERT_TRUE(WriteSine(mDir.File("s.wav"), cSine{}));
    cSound* sound = nullptr;
    ASSERT_EQ(kOk, system->CreateStream(mDir.File("s.wav").c_str(), kMode2D, &sound));
    cChannel a, b, c;
    EXPECT_EQ(kErrInitialization, system->PlaySound(sound, nullptr, false, &a));
    EXPECT_EQ(kErrInitialization, system->Update());
    EXPECT_EQ(kErrInvalidParam, system->Init(0, 0));
    ASSERT_EQ(kOk, system->Init(2, 0));
    ASSERT_TRUE(mRig.clock->WaitIdle(10000));

    // With every channel busy, a new play takes the one playing longest.
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &a));
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &b));
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &c));
    bool playing = false;
    EXPECT_EQ(kErrInvalidHandle, a.IsPlaying(&playing));
    EXPECT_EQ(kOk, b.IsPlaying(&playing));
    EXPECT_EQ(kOk, c.IsPlaying(&playing));

    // Stopping a group stops its channels and those of its children only.
    cChannelGroup *music = nullptr, *master = nullptr;
    ASSERT_EQ(kOk, system->CreateChannelGroup("music", &music));
    ASSERT_EQ(kOk, system->GetMasterChannelGroup(&master));
    std::string name;
    EXPECT_EQ(kOk, music->GetName(&name));
    EXPECT_EQ("music", name);
    EXPECT_EQ(kErrInvalidParam, master->Release());
    ASSERT_EQ(kOk, b.SetChannelGroup(music));
    EXPECT_EQ(kOk, music->Stop());
    EXPECT_EQ(kErrInvalidHandle, b.IsPlaying(&playing));
    EXPECT_EQ(kOk, c.IsPlaying(&playing));

    // Releasing a group moves its channels to the master group; they play on.
    ASSERT_EQ(kOk, c.SetChannelGroup(music));
    ASSERT_EQ(kOk, music->SetVolume(0.0f));
    EXPECT_EQ(kOk, music->Release());
    mRig.Run(50);
    EXPECT_EQ(kOk, c.IsPlaying(&playing));

    // Close ends every play; the system can be started again.
    EXPECT_EQ(kOk, system->Close());
    EXPECT_EQ(kErrInvalidHandle, c.IsPlaying(&playing));
    EXPECT_EQ(kErrInitialization, system->PlaySound(sound, nullptr, false, &a));
    ASSERT_EQ(kOk, system->Init(4, 0));
    ASSERT_TRUE(mRig.clock->WaitIdle(10000));
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &a));
    mRig.RunUntilEnd(a, 2000);
    uint64 frames = 0;
    EXPECT_EQ(kOk, system->GetOutputFrames(&frames));
    EXPECT_GE(frames, 12000u);
    // Handles outlive the system and answer invalid.
    mRig.Finish();
    EXPECT_EQ(kErrInvalidHandle, c.IsPlaying(&playing));
}

TEST_F(AudioTest, DamagedFilesFailOrEndCleanly) {
    ASSERT_EQ(kOk, mRig.Start(mWav));
    const std::string src = mDir.File("src.wav");
    cSine sine;
    sine.seconds = 1.0;
    ASSERT_TRUE(WriteSine(src, sine));
    ASSERT_TRUE(RunTool({"flac", "-s", "-f", "-o", mDir.File("whole.flac"), src}));
    ASSERT_TRUE(RunTool({"lame", "--quiet", src, mDir.File("whole.mp3")}));
    auto cut = [&](const std::string& from, const std::string& to, double keep) {
        std::ifstream in(mDir.File(from), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(mDir.File(to), std::ios::binary) << bytes.substr(0, size_t(double(bytes.size()) * keep));
    };
    cut("whole.flac", "half.flac", 0.5);
    cut("whole.mp3", "half.mp3", 0.5);
    cut("src.wav", "half.wav", 0.5);
    cut("whole.flac", "head.flac", 0.01);
    std::string noise(20000, '\0');
    uint32 x = 12345;
    for (char& ch : noise) ch = char((x = x * 1103515245u + 12345u) >> 24);
    std::ofstream(mDir.File("noise.mp3"), std::ios::binary) << noise;
    std::ofstream(mDir.File("empty.ogg"), std::ios::binary);
    for (const char* name : {"half.flac", "half.mp3", "half.wav", "head.flac", "noise.mp3", "empty.ogg"}) {
        SCOPED_TRACE(name);
        for (uint32 mode : {uint32(kModeCreateStream), uint32(kModeDefault)}) {
            cSound* sound = nullptr;
            eResult r = mRig.system->CreateSound(mDir.File(name).c_str(), mode, &sound);
            if (r != kOk) {
                EXPECT_TRUE(r == kErrFormat || r == kErrFileBad) << r;
                continue;
            }
            // What can be decoded plays, and the play ends.
            cChannel channel;
            ASSERT_EQ(kOk, mRig.system->PlaySound(sound, nullptr, false, &channel));
            mRig.RunUntilEnd(channel, 3000);
            bool playing = false;
            EXPECT_EQ(kErrInvalidHandle, channel.IsPlaying(&playing));
            sound->Release();
        }
    }
}

}  // namespace

namespace {

// A manual clock that, once armed, holds the first other thread that reads it (the output
// thread, inside its pass under the system's lock) for a moment after saying so: the close the
// test starts meanwhile lands in the middle of that pass.
class cHoldingClock : public cManualClock {
public:
    uint64 NowNs() override {
        if (mArmed.load() && std::this_thread::get_id() != mTestThread && mArmed.exchange(false)) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mHeld = true;
            }
            mCond.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return cManualClock::NowNs();
    }
    void Arm() { mArmed.store(true); }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCond.wait_for(lock, std::chrono::seconds(30), [&] { return mHeld; });
    }

private:
    const std::thread::id mTestThread = std::this_thread::get_id();
    std::atomic<bool> mArmed{false};
    std::mutex mMutex;
    std::condition_variable mCond;
    bool mHeld = false;
};

TEST(AudioStop, ACloseDuringTheOutputsPassEndsItsIdleWait) {
    // The null output, idle, sleeps until a play or a stop wakes it. A close that came while
    // the output thread was on its way to that sleep (here: taking up the null output in place
    // of the wav one) must still end it; lost, the output would sleep on (a minute at each
    // shutdown with the real clock, for good with this one).
    cTempDir dir;
    auto clock = std::make_shared<cHoldingClock>();
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, HeadlessSettings(clock, dir.File("out.wav"))));
    int32_t count = 0;
    ASSERT_EQ(kOk, system->GetNumDrivers(&count));
    ASSERT_EQ(kOk, system->SetDriver(count - 1));  // "wav" is last, "null" first
    ASSERT_EQ(kOk, system->Init(2, 0));
    ASSERT_TRUE(clock->WaitIdle(10000));
    clock->Arm();
    ASSERT_EQ(kOk, system->SetDriver(0));
    clock->Advance(10000000);  // the wav output's next block: the thread takes up the null one
    ASSERT_TRUE(clock->WaitHeld());
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
        system->Release();
        closed.set_value();
    });
    // A generous bound for a close that takes a moment; past it the output slept through its stop.
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the output thread slept through the close";
    if (!ended) clock->Advance(120ull * 1000000000ull);  // its idle wait ends: the test can finish
    closer.join();
}

}  // namespace
