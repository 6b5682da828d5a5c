// Local songs through the real audio service playing into its wav output: the file's tags fill
// the song, the sound's reports reach the player on the main thread, a missing file is skipped.
#include <chrono>
#include <filesystem>
#include <functional>

#include "audio_test_util.h"
#include "music_test_support.h"
#include "zkaudio_fmod.h"

namespace {

class MusicLocalFile : public musictest::RealAudioMusicTest {
protected:
    void SetUp() override {
        RealAudioMusicTest::SetUp();
        if (HasFatalFailure()) return;
        ZKAudioTest::cSine sine;
        sine.seconds = 1.0;
        ASSERT_TRUE(ZKAudioTest::WriteSine(mFolder + "/song.wav", sine));
        ASSERT_TRUE(ZKAudioTest::AppendInfoTags(mFolder + "/song.wav", "Tone", "Sine", "Lab", "2026"));
        ASSERT_TRUE(StartPlugin());
        // The music system on the wav output, paced by the test's clock; it opens on the audio
        // thread.
        ASSERT_TRUE(mReal->SetOutputDriverById(1, cAssetKey::FromText("wav").GetId()));
        ASSERT_TRUE(mReal->WaitForPass(kWait));
        ASSERT_TRUE(mReal->WaitForPass(kWait));
        ASSERT_TRUE(mReal->HasSystem(1));
    }
    // Plays `ms` of output.
    void Play(uint32 ms) {
        for (uint32 t = 0; t < ms; t += 10) {
            mClock->Advance(10 * 1000000ull);
            ASSERT_TRUE(mClock->WaitIdle(kWait));
        }
    }
    // Hands what the audio thread posts to the main thread until `done` holds (at most 20 s).
    void DeliverUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < end) {
            mReal->WaitForPass(kWait);
            float elapsed = 0.0f;
            mHandler->OnTick(++mTicks, elapsed);
        }
    }

    uint32 mTicks = 0;
};

TEST_F(MusicLocalFile, TheFilePlaysWithItsTagsAndItsEndLoadsTheNextSong) {
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    const uint32 song = AddSong("", "", (mFolder + "/song.wav").c_str());
    const uint32 gone = AddSong("Gone", "", (mFolder + "/gone.wav").c_str());
    AddPlaylist("L", true, {song, gone, AddSong("After", "aaaaaaaaaaa")});
    Activate();
    Tick();  // cues "L"
    Tick();
    // Loaded and started while the tick played it, on this thread.
    EXPECT_EQ(mPlugin->mCurrentSong, song);
    EXPECT_TRUE(mPlugin->mLocalPlayback);
    EXPECT_TRUE(mPlugin->mPlayerPlaying);
    EXPECT_EQ(Controls(), (std::vector<std::string>{"load 0 Tone - Sine [Lab(2026)]"}));
    EXPECT_EQ(Select("SELECT title||'|'||artist||'|'||album||'|'||year||'|'||duration AS v FROM qxmusic_song WHERE id=" +
                     std::to_string(song)),
              "Tone|Sine|Lab|2026|00:01");
    // Pause, then resume: it goes on playing.
    Page(R"({"control":"playpause"})");
    EXPECT_FALSE(mPlugin->mPlayerPlaying);
    Play(100);
    Page(R"({"control":"playpause"})");
    EXPECT_TRUE(mPlugin->mPlayerPlaying);
    EXPECT_EQ(mReal->GetActiveCount(), 1u);
    // Its end arrives on the main thread's events.
    Play(1200);
    DeliverUntil([this] { return mPlugin->mCurrentSong == 0; });
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_FALSE(mPlugin->mLocalPlayback);
    // The missing file is skipped without a load; the video after it comes next.
    mWs->mSent.clear();
    Tick();
    EXPECT_EQ(mPlugin->mCurrentSong, 0u);
    EXPECT_TRUE(Controls().empty());
    Tick();
    EXPECT_EQ(Current(), "After");
}

}  // namespace
