// The audio inputs (ALSA's capture devices under a configuration of the test), the audio outputs
// (the audio service's drivers) and the voices (the machine's espeak-ng) a speech setup offers.
#include <fstream>

#include "qxspeech_test_support.h"

using namespace speechtest;

namespace {

class SpeechLists : public SpeechTest {};

TEST_F(SpeechLists, InputsAreTheHintedCapturePcms) {
    StartPlugin(RealVoices());
    std::ofstream(Path("two.conf")) << "pcm.micone {\n type null\n hint { show on description \"Mic One\" }\n}\n"
                                       "pcm.mictwo {\n type null\n hint { show on description \"Mic Two\" }\n}\n";
    std::ofstream(Path("none.conf")) << "# no devices\n";
    cIZKAudio::tDriverList inputs(3);
    {
        ZKAudioTest::cAlsaConfig config(Path("two.conf"));
        ASSERT_TRUE(mPlugin->EnumAudioInputs(inputs));
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_STREQ(inputs[0].mName.GetKeyName(), "micone");
        EXPECT_EQ(inputs[0].mName.GetId(), cAssetKey::FromText("micone").GetId());
        EXPECT_STREQ(inputs[0].mDeviceId.GetString(), "Mic One");
        EXPECT_EQ(inputs[1].mIndex, 1);
        EXPECT_STREQ(inputs[1].mName.GetKeyName(), "mictwo");
        EXPECT_STREQ(inputs[1].mDeviceId.GetString(), "Mic Two");
    }
    {
        ZKAudioTest::cAlsaConfig config(Path("none.conf"));
        EXPECT_TRUE(mPlugin->EnumAudioInputs(inputs));
        EXPECT_TRUE(inputs.empty());
    }
}

TEST_F(SpeechLists, OutputsAreTheAudioServicesDrivers) {
    StartPlugin();
    cIZKAudio::tDriverList outputs;
    ASSERT_TRUE(mPlugin->EnumAudioOutputs(outputs));
    const cIZKAudio::tDriverList drivers = mAudio->GetOutputDrivers();
    ASSERT_EQ(outputs.size(), drivers.size());
    ASSERT_EQ(outputs.size(), 2u);  // the headless list: "null", "wav"
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].mIndex, drivers[i].mIndex);
        EXPECT_EQ(outputs[i].mName.GetId(), drivers[i].mName.GetId());
        EXPECT_STREQ(outputs[i].mDeviceId.GetString(), drivers[i].mName.GetKeyName());
    }
}

TEST_F(SpeechLists, VoicesAreTheEnginesWithAmericanEnglishAmongThem) {
    StartPlugin(RealVoices());
    cQXSpeech::tVoiceList voices;
    ASSERT_TRUE(mPlugin->EnumVoices(voices));
    bool american = false;
    for (const cQXSpeech::cVoiceInfo& v : voices)
        if (std::string(v.mName.GetKeyName()) == "English (America)") {
            american = true;
            EXPECT_STREQ(v.mTokenId.GetString(), "gmw/en-US");
            EXPECT_EQ(v.mName.GetId(), cAssetKey::FromText("English (America)").GetId());
        }
    EXPECT_TRUE(american);
    EXPECT_GT(voices.size(), 50u);
}

}  // namespace
