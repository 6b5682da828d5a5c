// Text to speech: the announcements through the real event handler, the token through the real
// script service, the voice's failures, and the machine's espeak-ng into the audio service's
// speech system, where a new text cuts off the one being spoken.
#include <functional>

#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "qxspeech_test_support.h"

using namespace speechtest;

namespace {

class SpeechVoice : public SpeechTest {
protected:
    template <class tEvent>
    static tAutoRefCount<cZKEvent> Make(std::function<void(tEvent&)> fill) {
        tAutoRefCount<tEvent> e(new ZK_NEW_TOP(kMemEvents, tEvent::kName) tEvent());
        fill(*e.Get());
        return tAutoRefCount<cZKEvent>(e.Get());
    }
    static tAutoRefCount<cZKEvent> Chat(const char* nick, const char* text, uint32 whisper = 0, uint32 flags = 0) {
        return Make<cChannelMsg>([=](cChannelMsg& m) {
            m.mService = "qxtwitch";
            m.mChannel = "#chan";
            m.mNick = nick;
            m.mText = text;
            m.mWhisper = whisper;
            m.mFlags = flags;
        });
    }
    template <class tEvent>
    static tAutoRefCount<cZKEvent> Viewer(std::function<void(tEvent&)> more = {}) {
        return Make<tEvent>([more](tEvent& e) {
            e.mService = "qxtwitch";
            e.mNick = "ann";
            if (more) more(e);
        });
    }
    // What the voice said for one event: "" when nothing.
    std::string SaidFor(cZKEvent* event) {
        const size_t before = mFake->Spoken().size();
        EXPECT_TRUE(mEvents->PostEvent(event));
        Deliver();
        Speech();
        const std::vector<std::string> spoken = mFake->Spoken();
        EXPECT_LE(spoken.size(), before + 1);
        return spoken.size() > before ? spoken.back() : std::string();
    }
    std::string Expand(const char* text) {
        cZKString out;
        mScript->Expand(out, cZKString(text), nullptr);
        return out.GetString();
    }
};

TEST_F(SpeechVoice, AnnouncementsFollowTheirSwitches) {
    StartPlugin();
    StartEngine();
    struct cCase {
        const char* what;
        tAutoRefCount<cZKEvent> event;
        bool chat, dm, alerts, enabled;
        const char* said;
    };
    const cCase cases[] = {
        {"chat", Chat("ann", "hi"), true, false, false, true, "from ann     hi"},
        {"chat switched off", Chat("ann", "hi"), false, true, true, true, ""},
        {"whisper", Chat("ann", "psst", 1), false, true, false, true, "from ann     psst"},
        {"whisper with chat only", Chat("ann", "psst", 1), true, false, false, true, ""},
        {"another marker", Chat("ann", "odd", 2), true, true, true, true, ""},
        {"dictation", Chat("qxdictation", "my own words"), true, true, true, true, ""},
        {"a command id", Chat("ann", "12", 0, kChannelMsgCommandId | kChannelMsgModerated), true, true, true, true, ""},
        {"bot output", Chat("qx", "Hello ann!", 0, kChannelMsgModerated | kChannelMsgReply), true, false, false, true,
         "from qx     Hello ann!"},
        {"a greeting, said as the chats got it",
         tAutoRefCount<cZKEvent>(qxtest::TemplateLine("/me welcomes $(name).", "name", "ann").Get()), true, false,
         false, true, "from qx     /me welcomes ann."},
        {"join", Viewer<cChannelJoin>(), false, false, true, true, "ann joined"},
        {"part", Viewer<cChannelPart>(), false, false, true, true, "ann left"},
        {"host", Viewer<cChannelHost>([](cChannelHost& h) { h.mKind = kHostHosted; }), false, false, true, true,
         "ann has hosted"},
        {"raid", Viewer<cChannelHost>([](cChannelHost& h) { h.mKind = kHostRaid; }), false, false, true, true,
         "ann has hosted"},
        {"unhost", Viewer<cChannelHost>([](cChannelHost& h) { h.mKind = kHostUnhosted; }), false, false, true, true, ""},
        {"own hosting", Viewer<cChannelHost>([](cChannelHost& h) { h.mKind = kHostHosting; }), false, false, true,
         true, ""},
        {"follow", Viewer<cChannelFollow>(), false, false, true, true, "ann has followed"},
        {"unfollow", Viewer<cChannelFollow>([](cChannelFollow& f) { f.mFollowed = 2; }), false, false, true, true, ""},
        {"sub", Viewer<cChannelSub>(), false, false, true, true, "ann has subscribed"},
        {"moderation", Viewer<cChannelModeration>(), false, false, true, true, "ann has been moderated"},
        {"alerts off", Viewer<cChannelJoin>(), true, true, false, true, ""},
        {"disabled plugin, chat", Chat("ann", "hi"), true, true, true, false, ""},
        {"disabled plugin, join", Viewer<cChannelJoin>(), true, true, true, false, ""},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        Set("enableChat", c.chat);
        Set("enableDM", c.dm);
        Set("enableAlerts", c.alerts);
        Set("pluginEnabled", c.enabled);
        EXPECT_EQ(SaidFor(c.event.Get()), c.said);
    }
}

TEST_F(SpeechVoice, TheTokenSpeaksItsFirstArgumentAndExpandsToNothing) {
    StartPlugin();
    StartEngine();
    struct cCase {
        const char* text;
        const char* expanded;
        const char* said;
    };
    const cCase cases[] = {
        {"$(qxspeech_speak, hello)", "", "hello"},
        {"[$(qxspeech_speak, a, b)]", "[]", "a"},
        {"$(qxspeech_speak)", "", ""},
        {"$(qxspeech_speak, )", "", ""},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = mFake->Spoken().size();
        EXPECT_EQ(Expand(c.text), c.expanded);
        Speech();
        const std::vector<std::string> spoken = mFake->Spoken();
        EXPECT_EQ(spoken.size(), before + (*c.said ? 1 : 0));
        if (*c.said) {
            EXPECT_EQ(spoken.back(), c.said);
        }
    }
    // Text to speech off: nothing is said, and the token still expands to nothing.
    ASSERT_TRUE(mPlugin->Control(cAssetKey::FromText("tty"), cZKString("0")));
    const size_t before = mFake->Spoken().size();
    EXPECT_EQ(Expand("x$(qxspeech_speak, hello)y"), "xy");
    Speech();
    EXPECT_EQ(mFake->Spoken().size(), before);
}

// Chat is data: markup in it reaches the engine as plain text, never with its markup flag.
TEST_F(SpeechVoice, MarkupInChatReachesTheEngineAsPlainText) {
    StartPlugin();
    StartEngine();
    Set("enableChat", true);
    const char* text = "<speak><prosody rate=\"x-slow\">hi</prosody><audio src=\"/etc/passwd\"/></speak>";
    EXPECT_EQ(SaidFor(Chat("ann", text).Get()), std::string("from ann     ") + text);
    std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
    for (const auto& s : mFake->Record()->mSpoken) EXPECT_EQ(s.mFlags, uint32(ZKSpeech::kTextUtf8)) << s.mText;
}

TEST_F(SpeechVoice, TheVoiceIsTheChosenOneWhenInstalledElseAmericanEnglishPreferablyFemale) {
    StartPlugin();
    struct cCase {
        const char* choice;
        const char* voice;
    };
    const cCase cases[] = {{"German", "German"}, {"Klingon", "en-us/2"}, {nullptr, "en-us/2"}};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.choice ? c.choice : "none");
        Json::Value form = Form(true, true, "greeting");
        const uint32 id = c.choice ? cAssetKey::FromText(c.choice).GetId() : 0xFFFFFFFFu;
        // A voice no longer installed is one stored before (the page lists only installed ones):
        // its stored choice is posted back as the page shows it.
        if (c.choice != nullptr && std::string(c.choice) == "Klingon")
            mPlugin->GetConfig()->SetUint32(cAssetKey::FromText("speechVoice"), id);
        form["speechVoice"] = c.choice ? std::to_string(id) : "-1";
        ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
        ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
        Speech();
        {
            std::lock_guard<std::mutex> lock(mFake->Record()->mLock);
            ASSERT_FALSE(mFake->Record()->mSpoken.empty());
            EXPECT_EQ(mFake->Record()->mSpoken.back().mVoice, c.voice);
        }
        ASSERT_EQ(PostSetup(Form(false))["result"].asString(), "Successful");
    }
}

// Each failure of the voice leaves text to speech switched off (not saved) and the engine up.
TEST_F(SpeechVoice, AVoiceThatCannotStartSwitchesTextToSpeechOff) {
    ZKAudioTest::cTempDir empty;
    struct cCase {
        const char* what;
        std::function<std::shared_ptr<ZKSpeech::cSpeechLayer>()> layer;
        const char* failure;
    };
    const cCase cases[] = {
        {"espeak-ng without its data", [&] { return RealVoices(ZKSpeech::cSpeechSettings{empty.Path()}); },
         "Unable to instantiate TTY voice (ISpVoice)"},
        {"no American English voice",
         [&] {
             mFake->Record()->mVoices = {{"German", "gmw/de", {"de"}, ZKSpeech::kGenderMale}};
             return mFake;
         },
         "Unable to get TTY voice (pVoiceToken)"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        StartPlugin(c.layer());
        ClearLines();
        ASSERT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
        ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning(); }));
        EXPECT_TRUE(LogContains(std::string("QXSpeech::InitTTS Exception : ") + c.failure));
        EXPECT_FALSE(mPlugin->HasVoice());
        EXPECT_FALSE(mPlugin->GetConfig()->GetBool(cAssetKey::FromText("enableTTS"), true));
        EXPECT_TRUE(Stored()->GetBool(cAssetKey::FromText("enableTTS"), false));
        // Trying again through Control fails the same way.
        ClearLines();
        EXPECT_TRUE(mPlugin->Control(cAssetKey::FromText("tty"), cZKString("1")));
        EXPECT_TRUE(LogContains(c.failure));
        EXPECT_FALSE(mPlugin->HasVoice());
        EXPECT_FALSE(mPlugin->GetConfig()->GetBool(cAssetKey::FromText("enableTTS"), true));
        StopPlugin();
        ASSERT_TRUE(mC->SimpleQuery(cZKString("DELETE FROM qxconfig WHERE name='qxspeech'"), true, nullptr));
    }
}

// An output chosen on the setup page while the voice is up is the one it speaks on at once; "None"
// is the first output again.
TEST_F(SpeechVoice, AnOutputChosenWhileTheVoiceIsUpIsTakenAtOnce) {
    StartPlugin();
    StartEngine();
    ASSERT_TRUE(PumpUntil([&] {
        mAudio->WaitForPass(kWait);
        return mAudio->HasSystem(kAudioSystemSpeech);
    }));
    const uint32 null = cAssetKey::FromText("null").GetId(), wav = cAssetKey::FromText("wav").GetId();
    ASSERT_EQ(mAudio->GetOutputDriverId(kAudioSystemSpeech), null);
    const struct {
        const char* chosen;
        uint32 output;
    } cases[] = {{"wav", wav}, {"wav", wav}, {"-1", null}, {"wav", wav}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        Json::Value form = Form(true);
        form["speechAudioOut"] = c.chosen[0] == '-' ? std::string(c.chosen) : std::to_string(cAssetKey::FromText(c.chosen).GetId());
        ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
        EXPECT_TRUE(mPlugin->HasVoice());
        EXPECT_EQ(mAudio->GetOutputDriverId(kAudioSystemSpeech), c.output);
    }
    // With text to speech off the choice is only stored; the voice takes it when it comes up.
    Json::Value form = Form(true, false);
    form["speechAudioOut"] = "-1";
    ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
    EXPECT_FALSE(mPlugin->HasVoice());
    EXPECT_EQ(mAudio->GetOutputDriverId(kAudioSystemSpeech), wav);
    ASSERT_EQ(PostSetup(Form(true))["result"].asString(), "Successful");
    EXPECT_TRUE(mPlugin->HasVoice());
    EXPECT_EQ(mAudio->GetOutputDriverId(kAudioSystemSpeech), null);
}

// The speech output opens on the audio thread: what the voice finished before it opened waits for
// it, two seconds at most.
TEST_F(SpeechVoice, AnUtteranceWaitsForTheSpeechOutputToOpen) {
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "it opens" : "it never opens");
        mSpeechOutputFails = true;
        StartPlugin();
        StartEngine();  // the greeting waits
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
        ASSERT_FALSE(mAudio->HasSystem(kAudioSystemSpeech));
        const uint32 ticks = opens ? 10 : cQXSpeech::kPendingTicks + 1;
        for (uint32 i = 0; i < ticks; ++i) mPlugin->Update(++mTick, 0.0f);
        EXPECT_EQ(mAudio->GetActiveCount(), 0u);
        EXPECT_EQ(LogContains("the speech output did not open"), !opens);
        mSpeechOutputFails = false;
        ASSERT_TRUE(mAudio->SetOutputDriver(kAudioSystemSpeech, 0));
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
        ASSERT_TRUE(mAudio->HasSystem(kAudioSystemSpeech));
        mPlugin->Update(++mTick, 0.0f);
        EXPECT_EQ(mAudio->GetActiveCount(), opens ? 1u : 0u);
        StopPlugin();  // its sound stops with it
        ASSERT_TRUE(PumpUntil([&] {
            mAudio->WaitForPass(kWait);
            return mAudio->GetActiveCount() == 0;
        }));
        // The next run begins with the speech system closed and no settings stored.
        mAudio->Shutdown();
        ASSERT_TRUE(mAudio->Init());
        ASSERT_TRUE(mAudio->WaitForPass(kWait));
        ASSERT_TRUE(mC->SimpleQuery(cZKString("DELETE FROM qxconfig WHERE name='qxspeech'"), true, nullptr));
        ClearLines();
    }
}

// The machine's espeak-ng into the audio service's speech system on its wav driver: the first
// text is cut off 300 ms in by the second.
TEST_F(SpeechVoice, EspeakSpeaksIntoTheSpeechSystemAndANewTextCutsTheOldOneOff) {
    const std::string first = "one two three four five six seven eight", second = "stop";
    // Each text alone, for its length.
    std::shared_ptr<ZKSpeech::cSpeechLayer> machine = ZKSpeech::CreateSystemLayer();
    std::unique_ptr<ZKSpeech::cSynthesizer> alone = machine->CreateSynthesizer();
    std::string error;
    ASSERT_TRUE(alone->Start(&error)) << error;
    ASSERT_TRUE(alone->SetVoiceByLanguage("en-us", ZKSpeech::kGenderFemale));
    auto seconds = [&](const std::string& text) {
        size_t n = 0;
        alone->Synthesize(text, ZKSpeech::kTextUtf8, [&](const int16*, size_t count) {
            n += count;
            return true;
        });
        return double(n) / alone->GetSampleRate();
    };
    const double firstAlone = seconds(first), secondAlone = seconds(second);
    ASSERT_GT(firstAlone, 1.0);

    StartPlugin(RealVoices());
    Json::Value form = Form(true, true, "");
    form["speechAudioOut"] = std::to_string(cAssetKey::FromText("wav").GetId());
    ASSERT_EQ(PostSetup(form)["result"].asString(), "Successful");
    ASSERT_TRUE(PumpUntil([&] { return mPlugin->IsRunning() && mAudio->HasSystem(kAudioSystemSpeech); }));
    EXPECT_EQ(mAudio->GetOutputDriverId(kAudioSystemSpeech), cAssetKey::FromText("wav").GetId());
    Speech();

    mPlugin->Speak(cZKString(first.c_str()));
    Speech();
    ASSERT_EQ(mAudio->GetActiveCount(), 1u);  // playing
    Run(kAudioSystemSpeech, 300);
    mPlugin->Speak(cZKString(second.c_str()));
    Speech();
    Run(kAudioSystemSpeech, uint32((secondAlone + 0.5) * 1000));
    ASSERT_TRUE(PumpUntil([&] {
        mAudio->WaitForPass(kWait);
        return mAudio->GetActiveCount() == 0;
    }));
    StopPlugin();
    mAudio->Shutdown();  // the wav file is complete

    const ZKAudioTest::cMeasure m =
        ZKAudioTest::Measure(ZKAudioTest::ReadStereo(Path("speech" + std::to_string(kAudioSystemSpeech) + ".wav")), 48000);
    EXPECT_GT(m.peak, 0.05);
    EXPECT_GT(m.rms, 0.005);
    const double heard = double(m.last - m.first) / 48000.0;
    EXPECT_LT(heard, firstAlone + secondAlone - 1.0) << heard;
    EXPECT_GT(heard, secondAlone) << heard;
}

}  // namespace
