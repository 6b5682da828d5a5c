// The effects as the real audio service plays them into its wav output: the effect's volume and
// the plugin's volume scale the sound.
#include <json/json.h>

#include <chrono>
#include <cmath>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "audio_test_util.h"
#include "config.h"
#include "config_model.h"
#include "media_model.h"
#include "qxsfx.h"
#include "vqscript.h"
#include "zkaudio_fmod.h"
#include "zkeventhandler.h"

namespace {

class SfxOutput : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        if (HasFatalFailure()) return;
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
        mWeb = Path("web");
        std::filesystem::create_directories(mWeb + "/media/qxsfx");
        SetConfigText("HTTPLocal", mWeb);
        SetConfigText("HTTPMedia", mWeb + "/media");
        ZKAudioTest::cSine sine;
        ASSERT_TRUE(ZKAudioTest::WriteSine(mWeb + "/media/qxsfx/tone.wav", sine));
        cMedia m;
        m.mMimeType.Set("audio/wav");
        m.mAsset.Set("file");
        m.mFilename.Set("/media/qxsfx/tone.wav");
        ASSERT_TRUE(m.Save());
        mMediaId = m.mId.Get();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
    }
    void TearDown() override {
        if (mScript.Get() != nullptr) mScript->Shutdown();
        if (mHandler.Get() != nullptr) mHandler->Shutdown();
        TableTestBase::TearDown();
    }

    // Posts the setup: system 2 on the wav driver (the second of the headless list) at `volume`.
    void Setup(cQXSfx& sfx, uint32 volume) {
        cHttpTransaction setup;
        setup.mRequest.mMethod = cZKHttpRequest::kMethodPost;
        setup.mRequest.mUrl = "/plugin/qxsfx/config/plugin";
        const std::string body = R"({"pluginEnabled":true,"audioDevice":)" +
                                 std::to_string(cAssetKey::FromText("wav").GetId()) + R"(,"volume":)" +
                                 std::to_string(volume) + "}";
        setup.mRequest.mBody.Assign(body.data(), body.size());
        EXPECT_EQ(sfx.OnHttpPost(&setup), 1u);
    }
    // The RMS of the left side of each sound of the output, in order (sounds are parted by silence).
    static std::vector<double> SoundLevels(const std::vector<float>& stereo) {
        std::vector<double> levels;
        double sum = 0;
        size_t count = 0, quiet = 200;
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
            const double x = stereo[i];
            if (std::abs(x) > 1e-4) quiet = 0;
            else ++quiet;
            if (quiet < 200) {
                sum += x * x;
                ++count;
            } else if (count > 0) {
                levels.push_back(std::sqrt(sum / static_cast<double>(count)));
                sum = 0;
                count = 0;
            }
        }
        if (count > 0) levels.push_back(std::sqrt(sum / static_cast<double>(count)));
        return levels;
    }

    static constexpr uint32 kWait = 20000;
    std::string mWeb;
    uint32 mMediaId = 0;
    uint32 mTick = 0;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cVQScript> mScript;
};

TEST_F(SfxOutput, TheEffectsVolumeAndThePluginsVolumeScaleTheSound) {
    const std::string wav = Path("out.wav");
    auto clock = std::make_shared<ZKAudio::cManualClock>();
    tAutoRefCount<cZKAudio_FMOD> audio(new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD());
    audio->SetLayerSettings([&](uint32) { return ZKAudioTest::HeadlessSettings(clock, wav); });
    ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKService*>(audio.Get()), true));
    ASSERT_TRUE(audio->Init());
    ASSERT_TRUE(audio->WaitForPass(kWait));
    tAutoRefCount<cQXSfx> sfx(new ZK_NEW(kMemSystem, "cQXSfx") cQXSfx());
    ASSERT_TRUE(sfx->Init(2));
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (sfxid, isenabled, suffix, mediaid, isrestricted, adjustvolume, playcount) "
                     "VALUES (1, 1, 'tone', " + std::to_string(mMediaId) + ", 0, 100, 0)"));
    // The driver first: the switch completes on the audio thread.
    Setup(*sfx, 100);
    ASSERT_TRUE(audio->WaitForPass(kWait));
    ASSERT_TRUE(audio->WaitForPass(kWait));
    struct cPlay {
        uint32 mAdjust, mVolume;
    };
    for (const cPlay& p : {cPlay{100, 100}, cPlay{50, 100}, cPlay{50, 40}}) {
        ASSERT_TRUE(Exec("UPDATE qxsfx_sfx SET adjustvolume=" + std::to_string(p.mAdjust)));
        Setup(*sfx, p.mVolume);
        ASSERT_TRUE(audio->WaitForPass(kWait));
        ASSERT_TRUE(audio->HasSystem(2));
        cZKString out;
        mScript->Expand(out, cZKString("$(qxsfx_play, tone)"), nullptr);
        EXPECT_EQ(std::string(out.GetString()), "");
        ASSERT_EQ(audio->GetActiveCount(), 1u);
        // The sound (250 ms) to its end, reaped on the main thread, then a pause.
        for (uint32 t = 0; t < 300; t += 10) {
            clock->Advance(10 * 1000000ull);
            ASSERT_TRUE(clock->WaitIdle(kWait));
        }
        // The output thread may have taken the play only after some of those steps (a loaded
        // machine): the clock goes on until the sound is over.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (audio->GetActiveCount() != 0 && std::chrono::steady_clock::now() < end) {
            clock->Advance(10 * 1000000ull);
            clock->WaitIdle(kWait);
            audio->WaitForPass(kWait);
            float elapsed = 0.0f;
            mHandler->OnTick(++mTick, elapsed);
        }
        ASSERT_EQ(audio->GetActiveCount(), 0u);
        for (uint32 t = 0; t < 100; t += 10) {
            clock->Advance(10 * 1000000ull);
            ASSERT_TRUE(clock->WaitIdle(kWait));
        }
    }
    sfx->Shutdown();
    audio->Shutdown();  // the wav file is complete
    const std::vector<double> levels = SoundLevels(ZKAudioTest::ReadStereo(wav));
    std::string seen;
    for (double l : levels) seen += " " + std::to_string(l);
    ASSERT_EQ(levels.size(), 3u) << seen;
    ASSERT_GT(levels[0], 0.05);
    EXPECT_NEAR(levels[1] / levels[0], 0.5, 0.5 * 0.05);
    EXPECT_NEAR(levels[2] / levels[0], 0.2, 0.2 * 0.05);
}

}  // namespace
