// The music plugin's chat-command tokens expanded by the real script service: the player
// controls, the volume, and the like/hate lists.
#include "music_test_support.h"
#include "vqscript.h"

namespace {

class MusicTokens : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        ASSERT_TRUE(StartPlugin());
    }
    void TearDown() override {
        StopPlugin();
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        MusicTest::TearDown();
    }
    std::string Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }
    size_t Registered() {
        size_t n = 0;
        for (const char* name : {"qxmusic_play", "qxmusic_pause", "qxmusic_mute", "qxmusic_volume", "qxmusic_prev",
                                 "qxmusic_like", "qxmusic_hate"})
            n += mScript->GetTokens().count(cAssetKey::FromText(name));
        return n;
    }
    uint32 Volume() { return Settings().GetUint32(cAssetKey::FromText("volume"), 0); }

    tAutoRefCount<cVQScript> mScript;
};

TEST_F(MusicTokens, RegisteredWithTheirHelpAndRemovedByShutdown) {
    EXPECT_EQ(Registered(), 7u);
    const cToken& volume = mScript->GetTokens()[cAssetKey::FromText("qxmusic_volume")];
    EXPECT_EQ(volume.mHelp.mDesc, cZKString("qxmusic: set volume"));
    ASSERT_NE(volume.mParams.Get(), nullptr);
    EXPECT_EQ(volume.mParams->GetUint32(kKey_argc, 0), 1u);
    EXPECT_EQ(volume.mParams->GetString(kKey_arg0), cZKString("volume"));
    EXPECT_EQ(volume.mParams->GetUint32(cAssetKey::FromText("volume"), 0), 100u);
    const cToken& hate = mScript->GetTokens()[cAssetKey::FromText("qxmusic_hate")];
    EXPECT_EQ(hate.mHelp.mDesc, cZKString("qxmusic: hate currently playing song (and skip to the next one)"));
    EXPECT_EQ(hate.mParams.Get(), nullptr);
    StopPlugin();
    EXPECT_EQ(Registered(), 0u);
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Registered(), 7u);
}

TEST_F(MusicTokens, PlayAndPauseToggleAReadyPlayerAndVolumeAndMuteSetTheLevel) {
    EXPECT_EQ(Expand("a$(qxmusic_play)b"), "ab");
    EXPECT_FALSE(mPlugin->IsPlaying()) << "a player that is not ready is left alone";
    ReadyPlayer();
    EXPECT_EQ(Expand("$(qxmusic_play)"), "");
    EXPECT_TRUE(mPlugin->IsPlaying());
    EXPECT_EQ(Expand("$(qxmusic_play)"), "");
    EXPECT_FALSE(mPlugin->IsPlaying()) << "both tokens toggle";
    EXPECT_EQ(Expand("$(qxmusic_pause)"), "");
    EXPECT_TRUE(mPlugin->IsPlaying());

    const struct {
        const char* mText;
        uint32 mVolume;
    } kLevels[] = {
        {"$(qxmusic_volume,40)", 40}, {"$(qxmusic_mute)", 0}, {"$(qxmusic_volume)", 100},
        {"$(qxmusic_volume, 7 )", 7}, {"$(qxmusic_volume,900)", 100},
    };
    for (const auto& level : kLevels) {
        EXPECT_EQ(Expand(level.mText), "") << level.mText;
        EXPECT_EQ(Volume(), level.mVolume) << level.mText;
    }
}

TEST_F(MusicTokens, PrevLikeAndHateAnswerInChat) {
    EXPECT_EQ(Expand("$(qxmusic_prev)"), "queuing previous song");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "") << "nothing is playing";
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
    mPlugin->mCurrentSong = AddSong("Night Drive", "nnnnnnnnnnn");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "\"Night Drive\" has been added to the \"liked\" playlist");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "") << "a song is liked once";
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "song Hated");
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
    mPlugin->mCurrentSong = AddSong("Other", "ooooooooooo");
    Settings().SetBool(cAssetKey::FromText("enableHateList"), false);
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
}

}  // namespace
