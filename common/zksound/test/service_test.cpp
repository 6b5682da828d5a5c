// The main audio service on the audio layer: systems and drivers created on the audio thread,
// sounds played into the wav output, callbacks delivered on the main thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sound_test_support.h"
#include "zkaudio_fmod.h"

using ZKAudioTest::cSine;

namespace {

// One callback as the main thread saw it.
struct cCall {
    uint32 mKind;
    uint32 mId;
    int32 mValue;
    uint32 mThread;
};

class AudioServiceTest : public soundtest::SoundTestBase {
protected:
    void SetUp() override {
        SoundTestBase::SetUp();
        for (auto& clock : mClocks) clock = std::make_shared<ZKAudio::cManualClock>();
        mAudio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        mAudio->SetLayerSettings([this](uint32 s) { return ZKAudioTest::HeadlessSettings(mClocks[s], WavOf(s)); });
        ASSERT_TRUE(mFw->AddService(kSID_Audio, mAudio.Get(), true));
        ASSERT_TRUE(mAudio->Init());
        ASSERT_TRUE(mAudio->IsActive());
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
    }
    void TearDown() override {
        if (mAudio.Get() != nullptr) mAudio->Shutdown();
        mAudio = nullptr;
        SoundTestBase::TearDown();
    }

    static constexpr uint32 kWait = 20000;
    std::string WavOf(uint32 s) const { return mDir.File("out" + std::to_string(s) + ".wav"); }
    // Opens system s on the wav driver (the last of the headless list: "null", "wav").
    void OpenOnWav(uint32 s) {
        ASSERT_TRUE(mAudio->SetOutputDriver(s, 1));
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
        ASSERT_TRUE(mAudio->HasSystem(s));
    }
    // Lets the output of system s play `ms` of sound.
    void Run(uint32 s, uint32 ms) {
        for (uint32 t = 0; t < ms; t += 10) {
            mClocks[s]->Advance(10 * 1000000ull);
            ASSERT_TRUE(mClocks[s]->WaitIdle(kWait));
        }
    }
    // Passes and frames until `done` holds (a generous real-time limit).
    template <class Fn>
    bool PumpUntil(Fn done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            mAudio->WaitForPass(kWait);
            Pump();
        }
        return true;
    }
    std::string WriteSine(const std::string& name, double seconds = 0.25) {
        cSine sine;
        sine.seconds = seconds;
        std::string path = MediaFile(name);
        EXPECT_TRUE(ZKAudioTest::WriteSine(path, sine));
        return path;
    }
    tAutoRefCount<cZKSound> Acquire() {
        cZKSound* raw = nullptr;
        EXPECT_TRUE(mAudio->AcquireSound(&raw));
        tAutoRefCount<cZKSound> sound(raw);
        if (raw != nullptr) raw->Release();
        return sound;
    }
    // Records every callback of the sound.
    void Record(cZKSound* sound) {
        sound->SetOnLoaded([this](uint32 id, int32 r) { Add(cZKSound::kStateLoaded, id, r); });
        sound->SetOnStarted([this](uint32 id) { Add(cZKSound::kStateStarted, id, 0); });
        sound->SetOnPaused([this](uint32 id, bool paused) { Add(cZKSound::kStatePaused, id, paused ? 1 : 0); });
        sound->SetOnFinished([this](uint32 id) { Add(cZKSound::kStateFinished, id, 0); });
    }
    void Add(uint32 kind, uint32 id, int32 value) {
        std::lock_guard<std::mutex> lock(mCallsLock);
        mCalls.push_back({kind, id, value, ZKThread::GetCurrentThreadId()});
    }
    std::vector<cCall> Calls() {
        std::lock_guard<std::mutex> lock(mCallsLock);
        return mCalls;
    }
    size_t Count(uint32 kind, uint32 id) {
        size_t n = 0;
        for (const cCall& c : Calls()) n += (c.mKind == kind && c.mId == id) ? 1 : 0;
        return n;
    }
    cConfig* Description(const std::string& file, uint32 system, uint32 flags, float volume = 1.0f) {
        cConfig* d = cConfig::Create();
        d->SetString(cAssetKey::FromText("Filename"), file.c_str());
        d->SetUint32(cAssetKey::FromText("AudioSystem"), system);
        d->SetUint32(cAssetKey::FromText("Flags"), flags);
        d->SetFloat(cAssetKey::FromText("AudioAdjustVolume"), volume);
        return d;
    }

    std::shared_ptr<ZKAudio::cManualClock> mClocks[kAudioMaxSystems];
    tAutoRefCount<cZKAudio_FMOD> mAudio;
    std::mutex mCallsLock;
    std::vector<cCall> mCalls;
};

uint32 DriverId(const char* name) { return cAssetKey::FromText(name).GetId(); }

TEST_F(AudioServiceTest, SystemsAndDriversAreMadeOnTheAudioThread) {
    EXPECT_EQ(std::string(mAudio->GetName()), "cZKAudio_FMOD");
    EXPECT_TRUE(mAudio->HasSystem(0));
    auto drivers = mAudio->GetOutputDrivers();
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_STREQ(drivers[0].mName.GetKeyName(), "null");
    EXPECT_STREQ(drivers[1].mName.GetKeyName(), "wav");
    EXPECT_EQ(drivers[1].mIndex, 1);
    EXPECT_EQ(drivers[0].mSystemRate, 48000);
    EXPECT_EQ(mAudio->GetOutputDriverId(0), DriverId("null"));
    EXPECT_EQ(mAudio->GetOutputDriverId(2), kAudioNoDriver);
    EXPECT_EQ(mAudio->GetOutputDriverId(8), kAudioNoDriver);
    EXPECT_FALSE(mAudio->SetOutputDriver(8, 0));

    // Two requests in one frame: both systems come from the next pass, on the audio thread.
    EXPECT_TRUE(mAudio->SetOutputDriver(1, 0));
    EXPECT_TRUE(mAudio->SetOutputDriver(2, 0));
    ASSERT_TRUE(mAudio->WaitForPass(kWait));
    ASSERT_TRUE(mAudio->HasSystem(1));
    ASSERT_TRUE(mAudio->HasSystem(2));
    EXPECT_FALSE(mAudio->HasSystem(3));
    const uint32 audioThread = mAudio->GetSystemCreator(0);
    EXPECT_NE(audioThread, 0u);
    EXPECT_NE(audioThread, mMainThread);
    EXPECT_EQ(mAudio->GetSystemCreator(1), audioThread);
    EXPECT_EQ(mAudio->GetSystemCreator(2), audioThread);
    EXPECT_EQ(mAudio->GetOutputDrivers().size(), 2u);  // enumerated once

    // Switching by id; an id no driver has changes nothing.
    EXPECT_TRUE(mAudio->SetOutputDriverById(2, DriverId("wav")));
    EXPECT_EQ(mAudio->GetOutputDriverId(2), DriverId("wav"));
    EXPECT_FALSE(mAudio->SetOutputDriverById(2, 12345));
    EXPECT_EQ(mAudio->GetOutputDriverId(2), DriverId("wav"));
    mAudio->SetVolume(2, 0.25f);
    EXPECT_FLOAT_EQ(mAudio->GetSystemVolume(2), 0.25f);
    mAudio->SetVolume(8, 0.5f);  // ignored
    // A switch sets the system's volume back to full.
    EXPECT_TRUE(mAudio->SetOutputDriver(2, 0));
    EXPECT_FLOAT_EQ(mAudio->GetSystemVolume(2), 1.0f);

    // The layer gets the media folder of the settings.
    auto folders = mAudio->GetAllowedFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0], Media());
}

TEST_F(AudioServiceTest, CategoryKeysOpenTheirSystemsAtStart) {
    mAudio->Shutdown();
    mAudio = nullptr;
    mConfig->SetBool(cAssetKey::FromText("audioSysSfx"), true);
    mConfig->SetString(cAssetKey::FromText(cZKAudio_FMOD::kKeyMusicFolders), (mDir.Path() + "/a;;" + mDir.Path() + "/b").c_str());
    mAudio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
    mAudio->SetLayerSettings([](uint32) {
        ZKAudio::cSystemSettings settings;
        settings.mUseAlsa = false;
        settings.mClock = std::make_shared<ZKAudio::cManualClock>();
        return settings;
    });
    ASSERT_TRUE(mAudio->Init());
    ASSERT_TRUE(mAudio->WaitForPass(kWait));
    EXPECT_TRUE(mAudio->HasSystem(0));
    EXPECT_FALSE(mAudio->HasSystem(1));
    EXPECT_TRUE(mAudio->HasSystem(2));
    std::vector<std::string> expected = {Media(), mDir.Path() + "/a", mDir.Path() + "/b"};
    EXPECT_EQ(mAudio->GetAllowedFolders(), expected);
}

// An output that takes long to open holds the audio thread in its start-up: freeing the
// service waits for the thread's end however long that takes (a stop used to give up after
// about 20 s and free the service under the running thread), and no other system opens once
// the stop was asked.
TEST_F(AudioServiceTest, TheServiceIsFreedOnlyAfterItsThreadEnded) {
    mAudio->Shutdown();
    mAudio = nullptr;
    mConfig->SetBool(cAssetKey::FromText("audioSysSfx"), true);
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    bool freed = false;
    uint32 audioThread = 0;
    std::vector<uint32> opened;
    tAutoRefCount<cZKAudio_FMOD> audio(new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD());
    audio->SetLayerSettings([&](uint32 s) {
        std::unique_lock<std::mutex> guard(lock);
        opened.push_back(s);
        if (s == 0) {
            // The main system's output "opens" until the test lets it.
            audioThread = ZKThread::GetCurrentThreadId();
            held = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }
        ZKAudio::cSystemSettings settings;
        settings.mUseAlsa = false;
        settings.mClock = std::make_shared<ZKAudio::cManualClock>();
        return settings;
    });
    ASSERT_TRUE(audio->Init());
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(kWait), [&] { return held; }));
    }
    // The last reference goes on a thread of its own: the test keeps watching meanwhile.
    std::thread owner([&] {
        audio = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        freed = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_FALSE(changed.wait_for(guard, std::chrono::seconds(22), [&] { return freed; }))
            << "the service was freed while its thread was still opening an output";
        release = true;
        changed.notify_all();
    }
    owner.join();
    EXPECT_TRUE(freed);
    EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(audioThread)))
        << "the audio thread outlived its service";
    EXPECT_EQ(opened, std::vector<uint32>{0}) << "the effects system was opened after the stop";
}

// Without a slow output the stop is immediate: the idle thread wakes at the stop's signal, so
// the stop never waits out the thread's own stop wait.
TEST_F(AudioServiceTest, FlagsOneLoopsAndOtherFlagsPlayOnce) {
    const std::string file = WriteSine("sine.wav");
    OpenOnWav(1);
    OpenOnWav(2);
    tAutoRefCount<cConfig> once(Description(file, 1, 2));
    tAutoRefCount<cConfig> loop(Description(file, 2, 1));
    mAudio->PlaySoundConfig(once, nullptr);
    mAudio->PlaySoundConfig(loop, nullptr);
    EXPECT_EQ(mAudio->GetActiveCount(), 2u);
    Run(1, 500);
    Run(2, 700);
    // The single play ends and is reaped; the loop plays on until stopped.
    ASSERT_TRUE(PumpUntil([&] { return mAudio->GetActiveCount() == 1; }));
    EXPECT_EQ(mAudio->GetPoolCount(), 1u);
    mAudio->StopSound(cAssetKey::FromText(file));
    Run(2, 100);
    ASSERT_TRUE(PumpUntil([&] { return mAudio->GetActiveCount() == 0; }));
    mAudio->Shutdown();  // the wav files are complete

    std::vector<float> single = ZKAudioTest::ReadStereo(WavOf(1));
    ZKAudioTest::cMeasure m1 = ZKAudioTest::Measure(single, 48000);
    EXPECT_EQ(m1.last - m1.first, 12000u);
    EXPECT_NEAR(m1.frequency, 440.0, 2.0);
    std::vector<float> looped = ZKAudioTest::ReadStereo(WavOf(2));
    ZKAudioTest::cMeasure m2 = ZKAudioTest::Measure(looped, 48000);
    EXPECT_GE(m2.last - m2.first, 700u * 48u - 480u);
    EXPECT_NEAR(m2.frequency, 440.0, 2.0);
}

TEST_F(AudioServiceTest, PlaySoundFillsTheRecordAndCallsBackInOrderOnTheMainThread) {
    const std::string wav = WriteSine("raw.wav");
    const std::string flac = MediaFile("song.flac");
    ASSERT_TRUE(ZKAudioTest::RunTool({"flac", "-s", "-f", "--tag=TITLE=Night Drive", "--tag=ARTIST=Chirp",
                                      "--tag=ALBUM=Roads", "--tag=ALBUMARTIST=Various", "--tag=DATE=2019", "-o", flac, wav}));
    OpenOnWav(1);
    tAutoRefCount<cZKSound> sound = Acquire();
    sound->mId = 77;
    sound->mName = cAssetKey::FromText(flac.c_str(), cAssetKey::kNameSize);
    Record(sound.Get());
    tAutoRefCount<cConfig> result(cConfig::Create());
    mAudio->PlaySound(1, sound.Get(), result);
    // Filled before PlaySound returned; ALBUMARTIST does not overwrite the album.
    EXPECT_STREQ(result->GetString(cAssetKey::FromText("title")).GetString(), "Night Drive");
    EXPECT_STREQ(result->GetString(cAssetKey::FromText("artist")).GetString(), "Chirp");
    EXPECT_STREQ(result->GetString(cAssetKey::FromText("album")).GetString(), "Roads");
    EXPECT_STREQ(result->GetString(cAssetKey::FromText("year")).GetString(), "2019");
    EXPECT_EQ(result->GetUint32(cAssetKey::FromText("duration"), 0), 250u);
    EXPECT_EQ(Count(cZKSound::kStateLoaded, 77), 1u);
    EXPECT_EQ(Count(cZKSound::kStateStarted, 77), 1u);
    EXPECT_EQ(Count(cZKSound::kStateFinished, 77), 0u);

    Run(1, 400);
    ASSERT_TRUE(PumpUntil([&] { return Count(cZKSound::kStateFinished, 77) == 1; }));
    std::vector<cCall> calls = Calls();
    std::vector<uint32> kinds;
    for (const cCall& c : calls) {
        EXPECT_EQ(c.mThread, mMainThread);
        if (c.mKind != cZKSound::kStatePaused) kinds.push_back(c.mKind);
    }
    EXPECT_EQ(kinds, (std::vector<uint32>{cZKSound::kStateLoaded, cZKSound::kStateStarted, cZKSound::kStateFinished}));
    EXPECT_EQ(calls[0].mValue, 0);  // loaded with a sound
}

TEST_F(AudioServiceTest, ASampleBufferPlaysOnTheSpeechSystemUnderItsName) {
    // 200 ms of a 600 Hz sine at 22050 Hz, the rate speech is made at.
    std::vector<int16> samples(4410);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16(std::lround(16384.0 * std::sin(2.0 * M_PI * 600.0 * double(i) / 22050.0 + M_PI / 4)));
    const cAssetKey name = cAssetKey::FromText("speech");

    // Before the system is open: loaded with -1, never started.
    tAutoRefCount<cZKSound> early = Acquire();
    early->mId = 5;
    early->mName = name;
    Record(early.Get());
    mAudio->PlaySampleBuffer(kAudioSystemSpeech, early.Get(), samples.data(), uint32(samples.size()), 22050);
    EXPECT_EQ(Count(cZKSound::kStateLoaded, 5), 1u);
    EXPECT_EQ(Calls().back().mValue, -1);
    EXPECT_EQ(Count(cZKSound::kStateStarted, 5), 0u);

    OpenOnWav(kAudioSystemSpeech);
    tAutoRefCount<cZKSound> sound = Acquire();
    sound->mId = 6;
    sound->mName = name;
    Record(sound.Get());
    mAudio->PlaySampleBuffer(kAudioSystemSpeech, sound.Get(), samples.data(), uint32(samples.size()), 22050);
    samples.assign(samples.size(), 0);  // copied: the caller's buffer may change at once
    EXPECT_EQ(Count(cZKSound::kStateLoaded, 6), 1u);
    EXPECT_EQ(Count(cZKSound::kStateStarted, 6), 1u);
    // A sound still playing is not played again.
    mAudio->PlaySampleBuffer(kAudioSystemSpeech, sound.Get(), samples.data(), uint32(samples.size()), 22050);
    EXPECT_EQ(Count(cZKSound::kStateStarted, 6), 1u);
    Run(kAudioSystemSpeech, 300);
    ASSERT_TRUE(PumpUntil([&] { return Count(cZKSound::kStateFinished, 6) == 1; }));
    for (const cCall& c : Calls()) EXPECT_EQ(c.mThread, mMainThread);

    // Stopped by its name like a sound from a file.
    tAutoRefCount<cZKSound> again = Acquire();
    again->mId = 7;
    again->mName = name;
    Record(again.Get());
    std::vector<int16> second(22050, 8000);
    mAudio->PlaySampleBuffer(kAudioSystemSpeech, again.Get(), second.data(), uint32(second.size()), 22050);
    Run(kAudioSystemSpeech, 100);
    mAudio->StopSound(name);
    Run(kAudioSystemSpeech, 100);
    ASSERT_TRUE(PumpUntil([&] { return Count(cZKSound::kStateFinished, 7) == 1; }));
    mAudio->Shutdown();

    ZKAudioTest::cMeasure m = ZKAudioTest::Measure(ZKAudioTest::ReadStereo(WavOf(kAudioSystemSpeech)), 48000);
    EXPECT_NEAR(600.0, m.frequency, 20.0);  // over the sine and the level that follows it
    // The sine's 200 ms, a gap, then 100 ms of the stopped level instead of its whole second.
    EXPECT_LT(double(m.last - m.first), 48000.0 * 0.5);
    EXPECT_GT(double(m.last - m.first), 48000.0 * 0.3);
}

TEST_F(AudioServiceTest, MissingAndRefusedFilesReportMinusOneAndNeverStart) {
    OpenOnWav(1);
    const std::string outside = mDir.File("outside.wav");
    cSine sine;
    ASSERT_TRUE(ZKAudioTest::WriteSine(outside, sine));
    const std::string names[] = {MediaFile("missing.wav"), outside, MediaFile("../outside.wav"), "http://x/y.wav"};
    uint32 id = 1;
    for (const std::string& name : names) {
        tAutoRefCount<cZKSound> sound = Acquire();
        sound->mId = id;
        sound->mName = cAssetKey::FromText(name.c_str(), cAssetKey::kNameSize);
        Record(sound.Get());
        mAudio->PlaySound(1, sound.Get(), nullptr);
        EXPECT_EQ(Count(cZKSound::kStateLoaded, id), 1u) << name;
        EXPECT_EQ(Count(cZKSound::kStateStarted, id), 0u) << name;
        ++id;
    }
    for (const cCall& c : Calls()) EXPECT_EQ(c.mValue, -1);
    EXPECT_EQ(mAudio->GetActiveCount(), 0u);
    // An invalid name and a null sound do nothing at all.
    tAutoRefCount<cZKSound> unnamed = Acquire();
    Record(unnamed.Get());
    mAudio->PlaySound(1, unnamed.Get(), nullptr);
    mAudio->PlaySound(1, nullptr, nullptr);
    EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(AudioServiceTest, PauseAndStopActOnTheFirstMatch) {
    const std::string file = WriteSine("both.wav");
    OpenOnWav(1);
    tAutoRefCount<cZKSound> first = Acquire();
    tAutoRefCount<cZKSound> second = Acquire();
    const cAssetKey key = cAssetKey::FromText(file.c_str(), cAssetKey::kNameSize);
    first->mId = 1;
    second->mId = 2;
    first->mName = key;
    second->mName = key;
    Record(first.Get());
    Record(second.Get());
    mAudio->PlaySound(1, first.Get(), nullptr);
    mAudio->PlaySound(1, second.Get(), nullptr);
    mAudio->PlaySound(1, first.Get(), nullptr);  // still playing: refused
    EXPECT_EQ(mAudio->GetActiveCount(), 2u);
    EXPECT_EQ(Count(cZKSound::kStateStarted, 1), 1u);

    mAudio->PauseSound(key, true);
    EXPECT_FALSE(first->IsPlaying());
    EXPECT_TRUE(second->IsPlaying());
    mAudio->PauseSound(key, false);
    EXPECT_TRUE(first->IsPlaying());
    EXPECT_EQ(Count(cZKSound::kStatePaused, 1), 3u);  // start, pause, resume
    EXPECT_EQ(Count(cZKSound::kStatePaused, 2), 1u);

    mAudio->StopSound(key);
    ASSERT_TRUE(PumpUntil([&] { return Count(cZKSound::kStateFinished, 1) == 1; }));
    EXPECT_EQ(Count(cZKSound::kStateFinished, 2), 0u);
    EXPECT_EQ(mAudio->GetActiveCount(), 1u);
    mAudio->StopSound(key);
    ASSERT_TRUE(PumpUntil([&] { return Count(cZKSound::kStateFinished, 2) == 1; }));
    EXPECT_EQ(Count(cZKSound::kStateFinished, 1), 1u);  // never twice
}

TEST_F(AudioServiceTest, PooledSoundsStartAfreshAndIdsCount) {
    const std::string file = WriteSine("pool.wav");
    OpenOnWav(1);
    tAutoRefCount<cConfig> quiet(Description(file, 1, 0, 0.25f));
    tAutoRefCount<cConfig> result(cConfig::Create());
    mAudio->PlaySoundConfig(quiet, result);
    EXPECT_EQ(result->GetUint32(cAssetKey::FromText("duration"), 0), 250u);
    result->SetUint32(cAssetKey::FromText("id"), 4242);
    mAudio->PlaySoundConfig(quiet, result);
    Run(1, 400);
    ASSERT_TRUE(PumpUntil([&] { return mAudio->GetActiveCount() == 0; }));
    EXPECT_EQ(mAudio->GetPoolCount(), 2u);
    tAutoRefCount<cZKSound> reused = Acquire();
    EXPECT_EQ(mAudio->GetPoolCount(), 1u);
    EXPECT_FLOAT_EQ(reused->GetVolume(), 1.0f);
    EXPECT_FALSE(reused->IsPlaying());
    EXPECT_FALSE(reused->IsFinished());
    EXPECT_EQ(reused->mpSound, nullptr);
    // The last sound reaped is handed out first: it carried the record's id.
    EXPECT_EQ(reused->mId, 4242u);
}

namespace {

// The process framework's frames; the test sets its tick timer to tick on every frame or never.
class AudioServiceFrameTest : public AudioServiceTest {
protected:
    int32 Frame(bool tick) {
        mFw->GetTimer()->SetTickRate(tick ? cTickTimer::kTickEveryFrame : 0);
        return mFw->Run();
    }
};

}  // namespace

// The tick pass notes its number for the service (the loop writes it; the service itself is
// not entered), so the last tick is the framework's own on every frame.
TEST_F(AudioServiceFrameTest, TheLastTickIsTheFrameworksLastTick) {
    EXPECT_EQ(mAudio->GetLastTick(), 0u);
    for (uint32 tick = 1; tick <= 5; ++tick) {
        EXPECT_EQ(Frame(true), 0);
        EXPECT_EQ(mAudio->GetLastTick(), tick);
    }
    EXPECT_EQ(Frame(false), 0) << "a frame without a tick";
    EXPECT_EQ(mAudio->GetLastTick(), 5u);
    EXPECT_EQ(Frame(true), 0);
    EXPECT_EQ(mAudio->GetLastTick(), 6u);
}

TEST_F(AudioServiceTest, ShutdownTwiceAndInterfaceAnswers) {
    void* out = nullptr;
    ASSERT_TRUE(mAudio->QueryInterface(kIID_cIZKStartable, &out));
    EXPECT_EQ(out, static_cast<cIZKStartable*>(mAudio.Get()));
    static_cast<cIZKStartable*>(out)->Release();
    EXPECT_FALSE(mAudio->QueryInterface(2, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mAudio->GetPriority(), 11u);
    EXPECT_EQ(mAudio->GetTickPriority(), 11u);
    EXPECT_TRUE(mAudio->Shutdown());
    EXPECT_FALSE(mAudio->IsActive());
    EXPECT_FALSE(mAudio->HasSystem(0));
    EXPECT_TRUE(mAudio->Shutdown());
    // Inactive: requests are ignored.
    tAutoRefCount<cZKSound> sound = Acquire();
    sound->mName = cAssetKey::FromText(MediaFile("x.wav").c_str(), cAssetKey::kNameSize);
    Record(sound.Get());
    mAudio->PlaySound(0, sound.Get(), nullptr);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(AudioServiceTest, TriggerEventPlaysOnTheMainSystem) {
    // Event 242 carries only an id, so the key is "noname": nothing can be opened, the load fails.
    tAutoRefCount<cZKEvent_OnTriggerSFX> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnTriggerSFX")
                                                   cZKEvent_OnTriggerSFX());
    event->mSoundId = 5;
    EXPECT_TRUE(mHandler->PostEvent(event.Get()));
    Pump();
    EXPECT_EQ(mAudio->GetActiveCount(), 0u);
}

}  // namespace

namespace {

// Sounds start, pause and stop from the main thread while the audio thread reaps them (the
// thread sanitizer build runs this too).
TEST_F(AudioServiceTest, StartAndStopWhileTheAudioThreadRuns) {
    const std::string file = WriteSine("busy.wav", 0.05);
    OpenOnWav(1);
    const cAssetKey key = cAssetKey::FromText(file.c_str(), cAssetKey::kNameSize);
    int finished = 0;
    for (int round = 0; round < 40; ++round) {
        tAutoRefCount<cZKSound> sound = Acquire();
        sound->mId = uint32(round + 1);
        sound->mName = key;
        sound->SetOnFinished([&](uint32) { ++finished; });
        mAudio->PlaySound(1, sound.Get(), nullptr);
        if (round % 3 == 0) mAudio->PauseSound(key, true);
        if (round % 2 == 0) mAudio->StopSound(key);
        mClocks[1]->Advance(10 * 1000000ull);
        Pump();
    }
    Run(1, 200);
    // The paused ones stay; the finished ones' callbacks reach the main thread a pass later.
    EXPECT_TRUE(PumpUntil([&] { return mAudio->GetActiveCount() <= 14 && finished >= 20; }))
        << mAudio->GetActiveCount() << " active, " << finished << " finished";
    mAudio->Shutdown();
}

}  // namespace

namespace {

TEST_F(AudioServiceTest, TagsOfEachContainerFillTheRecord) {
    const std::string wav = WriteSine("source.wav", 1.0);
    // lame writes both an ID3v2 tag and an ID3v1 tag (Latin-1, 30 bytes) when a title does not
    // fit the older one; the ID3v2 text is the one read, ahead of or behind the ID3v1 fields.
    const std::string longTitle = "Ünïcødé Sông 日本語 on the night road home";
    cZKScopedEnv utf8("LC_ALL", "C.UTF-8");  // lame reads its tag arguments in the locale's encoding
    struct cCase {
        std::string mFile;
        std::vector<std::string> mTool;
        bool mInfoList = false;
        std::string mTitle = "Night Drive";
    } cases[] = {
        {MediaFile("info.wav"), {"cp", wav, MediaFile("info.wav")}, true},
        {MediaFile("v2.mp3"),
         {"lame", "--quiet", "--id3v2-only", "--tt", "Night Drive", "--ta", "Chirp", "--tl", "Roads", "--ty", "2019",
          wav, MediaFile("v2.mp3")}},
        {MediaFile("v1.mp3"),
         {"lame", "--quiet", "--id3v1-only", "--tt", "Night Drive", "--ta", "Chirp", "--tl", "Roads", "--ty", "2019",
          wav, MediaFile("v1.mp3")}},
        {MediaFile("both.mp3"),
         {"lame", "--quiet", "--tt", longTitle, "--ta", "Chirp", "--tl", "Roads", "--ty", "2019", wav,
          MediaFile("both.mp3")},
         false,
         longTitle},
        {MediaFile("c.ogg"),
         {"oggenc", "-Q", "-t", "Night Drive", "-a", "Chirp", "-l", "Roads", "-d", "2019", "-o", MediaFile("c.ogg"),
          wav}},
        {MediaFile("c.flac"),
         {"flac", "-s", "-f", "-T", "TITLE=" + longTitle, "-T", "ARTIST=Chirp", "-T", "ALBUM=Roads", "-T", "DATE=2019",
          "-o", MediaFile("c.flac"), wav},
         false,
         longTitle},
    };
    OpenOnWav(1);
    for (const cCase& c : cases) {
        ASSERT_TRUE(ZKAudioTest::RunTool(c.mTool)) << c.mFile;
        if (c.mInfoList) {
            ASSERT_TRUE(ZKAudioTest::AppendInfoTags(c.mFile, "Night Drive", "Chirp", "Roads", "2019"));
        }
        tAutoRefCount<cZKSound> sound = Acquire();
        sound->mName = cAssetKey::FromText(c.mFile.c_str(), cAssetKey::kNameSize);
        tAutoRefCount<cConfig> result(cConfig::Create());
        mAudio->PlaySound(1, sound.Get(), result);
        EXPECT_STREQ(result->GetString(cAssetKey::FromText("title")).GetString(), c.mTitle.c_str()) << c.mFile;
        EXPECT_STREQ(result->GetString(cAssetKey::FromText("artist")).GetString(), "Chirp") << c.mFile;
        EXPECT_STREQ(result->GetString(cAssetKey::FromText("album")).GetString(), "Roads") << c.mFile;
        EXPECT_STREQ(result->GetString(cAssetKey::FromText("year")).GetString(), "2019") << c.mFile;
        EXPECT_NEAR(double(result->GetUint32(cAssetKey::FromText("duration"), 0)), 1000.0, 60.0) << c.mFile;
        mAudio->StopSound(sound->mName);
        // Read without playing: the same record.
        tAutoRefCount<cConfig> read(cConfig::Create());
        EXPECT_TRUE(mAudio->ReadTags(c.mFile.c_str(), read)) << c.mFile;
        for (const char* key : {"title", "artist", "album", "year", "duration"})
            EXPECT_STREQ(read->GetString(cAssetKey::FromText(key)).GetString(),
                         result->GetString(cAssetKey::FromText(key)).GetString())
                << c.mFile << " " << key;
    }
    // Only files the service would play: not a copy outside its folders. A refusal says why.
    ASSERT_TRUE(std::filesystem::copy_file(wav, mDir.File("outside.wav")));
    const struct {
        std::string mFile;
        const char* mWhy;
    } refused[] = {{mDir.File("outside.wav"), "An argument is not valid (or the path is refused)."},
                   {MediaFile("missing.mp3"), "The file was not found."}};
    for (const auto& r : refused) {
        tAutoRefCount<cConfig> outside(cConfig::Create());
        EXPECT_FALSE(mAudio->ReadTags(r.mFile.c_str(), outside)) << r.mFile;
        EXPECT_EQ(outside->GetUint32(cAssetKey::FromText("duration"), 0), 0u) << r.mFile;
        EXPECT_STREQ(outside->GetString(cAssetKey::FromText("error")).GetString(), r.mWhy) << r.mFile;
    }
}

}  // namespace

TEST_F(AudioServiceTest, MusicFoldersFallBackToTheUsersMusicFolderAndChangesApplyAtOnce) {
    OpenOnWav(1);
    const std::string home = mDir.File("home");
    std::filesystem::create_directories(home + "/Music");
    std::filesystem::create_directories(mDir.File("tunes"));
    std::filesystem::create_directories(mDir.File("edited"));
    cZKScopedEnv homeEnv("HOME", home.c_str());
    cZKScopedEnv configEnv("XDG_CONFIG_HOME", (home + "/.config").c_str());
    cZKScopedEnv musicEnv("XDG_MUSIC_DIR", nullptr);
    const cAssetKey key = cAssetKey::FromText(cZKAudio_FMOD::kKeyMusicFolders);
    // The change event the settings pages send: the service reads the folders again.
    auto changed = [&] {
        tAutoRefCount<cZKEvent_OnConfig> event(new ZK_NEW(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
        event->mKey = key;
        ASSERT_TRUE(mHandler->SendEvent(event.Get()));
    };
    uint32 id = 100;
    // Loaded with 0 when the file was taken, -1 when refused.
    auto plays = [&](const std::string& folder) {
        const std::string file = folder + "/song" + std::to_string(id + 1) + ".wav";
        cSine sine;
        EXPECT_TRUE(ZKAudioTest::WriteSine(file, sine));
        tAutoRefCount<cZKSound> sound = Acquire();
        sound->mId = ++id;
        sound->mName = cAssetKey::FromText(file.c_str(), cAssetKey::kNameSize);
        Record(sound.Get());
        mAudio->PlaySound(1, sound.Get(), nullptr);
        mAudio->StopSound(sound->mName);
        for (const cCall& c : Calls())
            if (c.mKind == cZKSound::kStateLoaded && c.mId == id) return c.mValue == 0;
        return false;
    };
    const struct {
        const char* mCase;
        const char* mSetting;     // audioMusicFolders
        const char* mXdg;         // $XDG_MUSIC_DIR, null when unset
        bool mHomeMusic;          // ~/Music exists
        std::vector<std::string> mMusic;
    } kCases[] = {
        {"~/Music", "", nullptr, true, {home + "/Music"}},
        {"the variable wins", "", "tunes", true, {mDir.File("tunes")}},
        {"neither", "", nullptr, false, {}},
        {"the setting wins", "edited", "tunes", true, {mDir.File("edited")}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mCase);
        if (!c.mHomeMusic) std::filesystem::remove_all(home + "/Music");
        if (c.mHomeMusic) std::filesystem::create_directories(home + "/Music");
        cZKScopedEnv xdg("XDG_MUSIC_DIR", c.mXdg != nullptr ? mDir.File(c.mXdg).c_str() : nullptr);
        const std::string setting = c.mSetting[0] != 0 ? mDir.File(c.mSetting) : "";
        mConfig->SetString(key, setting.c_str());
        changed();
        std::vector<std::string> expected = {Media()};
        expected.insert(expected.end(), c.mMusic.begin(), c.mMusic.end());
        EXPECT_EQ(mAudio->GetAllowedFolders(), expected);
        EXPECT_EQ(ZKSound::MusicFolders(setting), c.mMusic);
        // The open system takes the folders for the next sound at once.
        for (const char* folder : {"home/Music", "tunes", "edited"}) {
            const std::string dir = mDir.File(folder);
            if (!std::filesystem::is_directory(dir)) continue;
            const bool allowed = std::find(c.mMusic.begin(), c.mMusic.end(), dir) != c.mMusic.end();
            EXPECT_EQ(plays(dir), allowed) << folder;
        }
    }
    // Another setting's change reads nothing again.
    mConfig->SetString(key, mDir.File("tunes").c_str());
    tAutoRefCount<cZKEvent_OnConfig> other(new ZK_NEW(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
    other->mKey = cAssetKey::FromText("volume");
    mHandler->SendEvent(other.Get());
    EXPECT_EQ(mAudio->GetAllowedFolders(), (std::vector<std::string>{Media(), mDir.File("edited")}));
}
