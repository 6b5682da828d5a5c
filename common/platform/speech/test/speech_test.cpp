// The speech layer on the real libraries: espeak-ng speaking into memory, PocketSphinx loading
// Debian's English model (and refusing damaged ones without taking the process down), ALSA's
// capture devices under a configuration of the test, and the speaker's thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio_test_util.h"
#include "zkspeech.h"
#include "zkspeech_fake.h"

using namespace ZKSpeech;

namespace {

struct cSpeech {
    std::vector<int16> samples;
    int32 rate = 0;
    double Seconds() const { return rate > 0 ? double(samples.size()) / rate : 0.0; }
    // The longest run of near-silence, in seconds.
    double LongestPause() const {
        size_t run = 0, longest = 0;
        for (int16 s : samples) {
            run = (s > -300 && s < 300) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return rate > 0 ? double(longest) / rate : 0.0;
    }
    int16 Peak() const {
        int16 peak = 0;
        for (int16 s : samples) peak = std::max<int16>(peak, s < 0 ? int16(-(s + 1)) : s);
        return peak;
    }
};

cSpeech Say(cSynthesizer& synthesizer, const std::string& text, uint32 flags = kTextUtf8) {
    cSpeech out;
    out.rate = synthesizer.GetSampleRate();
    EXPECT_TRUE(synthesizer.Synthesize(text, flags, [&](const int16* s, size_t n) {
        out.samples.insert(out.samples.end(), s, s + n);
        return true;
    }));
    return out;
}

std::unique_ptr<cSynthesizer> Started(cSpeechLayer& layer) {
    std::unique_ptr<cSynthesizer> synthesizer = layer.CreateSynthesizer();
    std::string error;
    EXPECT_TRUE(synthesizer->Start(&error)) << error;
    return synthesizer;
}

TEST(SpeechEspeak, AnEnglishVoiceSpeaksAPlainTextAtTheEnginesRate) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::unique_ptr<cSynthesizer> synthesizer = layer->CreateSynthesizer();
    EXPECT_EQ(0, synthesizer->GetSampleRate());
    cSpeech none;
    EXPECT_FALSE(synthesizer->Synthesize("not started", kTextUtf8, [](const int16*, size_t) { return true; }));
    std::string error;
    ASSERT_TRUE(synthesizer->Start(&error)) << error;
    EXPECT_EQ(22050, synthesizer->GetSampleRate());
    ASSERT_TRUE(synthesizer->SetVoiceByLanguage("en-us", kGenderFemale));
    cSpeech speech = Say(*synthesizer, "one two three four five six seven eight");
    EXPECT_GT(speech.Seconds(), 1.0);
    EXPECT_LT(speech.Seconds(), 6.0);
    EXPECT_GT(speech.Peak(), 3000);
    EXPECT_FALSE(synthesizer->SetVoiceByLanguage("xx-yy", kGenderFemale));
    EXPECT_FALSE(synthesizer->SetVoiceByName("No Such Voice"));
}

TEST(SpeechEspeak, TheVoiceListHoldsAmericanEnglishAndItsNameSelectsIt) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::vector<cVoiceInfo> voices;
    ASSERT_TRUE(layer->ListVoices(&voices));  // needs no started engine
    const cVoiceInfo* american = nullptr;
    for (const cVoiceInfo& v : voices)
        for (const std::string& language : v.mLanguages)
            if (language == "en-us" && american == nullptr) american = &v;
    ASSERT_NE(american, nullptr);
    EXPECT_EQ(american->mName, "English (America)");
    EXPECT_EQ(american->mIdentifier, "gmw/en-US");
    std::unique_ptr<cSynthesizer> synthesizer = Started(*layer);
    std::vector<cVoiceInfo> again;
    ASSERT_TRUE(synthesizer->ListVoices(&again));
    EXPECT_EQ(again.size(), voices.size());
    ASSERT_TRUE(synthesizer->SetVoiceByName(american->mName));
    EXPECT_GT(Say(*synthesizer, "hello").Seconds(), 0.2);
}

// A viewer's text is read out as it stands: markup in it does not steer the engine.
TEST(SpeechEspeak, MarkupInATextIsReadAsTextUnlessTheMarkupFlagIsGiven) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::unique_ptr<cSynthesizer> synthesizer = Started(*layer);
    ASSERT_TRUE(synthesizer->SetVoiceByLanguage("en-us", kGenderFemale));
    const std::string text = "a <break time=\"3s\"/> b";
    EXPECT_LT(Say(*synthesizer, text).LongestPause(), 1.0);
    EXPECT_GT(Say(*synthesizer, text, kTextUtf8 | kTextSsml).LongestPause(), 2.5);
}

TEST(SpeechEspeak, ASinkThatAnswersFalseStopsTheSynthesis) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::unique_ptr<cSynthesizer> synthesizer = Started(*layer);
    const std::string text = "one two three four five six seven eight nine ten";
    const size_t whole = Say(*synthesizer, text).samples.size();
    size_t pieces = 0, samples = 0;
    EXPECT_TRUE(synthesizer->Synthesize(text, kTextUtf8, [&](const int16*, size_t n) {
        samples += n;
        return ++pieces < 2;
    }));
    EXPECT_EQ(pieces, 2u);
    EXPECT_LT(samples * 4, whole);
}

TEST(SpeechEspeak, AMissingOrEmptyDataFolderIsRefusedAndTheEngineComesBackAfterwards) {
    ZKAudioTest::cTempDir dir;
    for (const std::string& folder : {dir.File("missing"), dir.Path()}) {
        std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer(cSpeechSettings{folder});
        std::unique_ptr<cSynthesizer> synthesizer = layer->CreateSynthesizer();
        std::string error;
        EXPECT_FALSE(synthesizer->Start(&error)) << folder;
        EXPECT_NE(error, "") << folder;
        EXPECT_FALSE(synthesizer->Synthesize("x", kTextUtf8, [](const int16*, size_t) { return true; }));
    }
    std::vector<cVoiceInfo> voices;
    EXPECT_FALSE(CreateSystemLayer(cSpeechSettings{dir.File("missing")})->ListVoices(&voices));
    ASSERT_TRUE(CreateSystemLayer(cSpeechSettings{dir.Path()})->ListVoices(&voices));
    EXPECT_TRUE(voices.empty());
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::unique_ptr<cSynthesizer> synthesizer = Started(*layer);
    ASSERT_TRUE(synthesizer->SetVoiceByLanguage("en-us", kGenderMale));
    EXPECT_GT(Say(*synthesizer, "back again").Seconds(), 0.3);
}

// Two synthesizers share the one engine; each keeps its own voice.
TEST(SpeechEspeak, EachSynthesizerKeepsItsVoice) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::unique_ptr<cSynthesizer> first = Started(*layer), second = Started(*layer);
    ASSERT_TRUE(first->SetVoiceByLanguage("en-us", kGenderFemale));
    ASSERT_TRUE(second->SetVoiceByLanguage("fi", kGenderMale));
    // Finnish numbers take a third longer to say than English ones; one voice varies by a few
    // samples from one synthesis to the next.
    const std::string text = "1234567";
    const cSpeech a = Say(*first, text), b = Say(*second, text), c = Say(*first, text);
    EXPECT_NEAR(c.Seconds(), a.Seconds(), a.Seconds() * 0.05);
    EXPECT_GT(b.Seconds(), a.Seconds() * 1.15);
}

// ---------------------------------------------------------------------------------------------
// The recognizer

TEST(SpeechSphinx, DebiansEnglishModelMakesARecognizerThatStartsSwitchedOff) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::string error;
    std::unique_ptr<cRecognizer> recognizer = layer->CreateRecognizer(kDefaultModelFolder, &error);
    ASSERT_NE(recognizer, nullptr) << error;
    EXPECT_FALSE(recognizer->IsEnabled());
    recognizer->SetEnabled(true);
    EXPECT_TRUE(recognizer->IsEnabled());
}

// Set while a test has every forked copy of this process end at once.
std::atomic<bool> gForkedCopiesEnd{false};

// The model is tried in a child process before it is loaded here. A forked copy of a process whose
// other threads allocate keeps the allocator locks they held at the fork (the address sanitizer's
// among them) and can wait on one forever; the child is a fresh start of the program instead, so
// a forked copy that ends at once costs the recognizer nothing.
TEST(SpeechSphinx, TheModelIsTriedInAFreshProcessNotAForkedCopy) {
    static std::once_flag handler;
    std::call_once(handler, [] { pthread_atfork(nullptr, nullptr, [] { if (gForkedCopiesEnd.load()) _exit(99); }); });
    gForkedCopiesEnd.store(true);
    std::string error;
    const std::unique_ptr<cRecognizer> recognizer = CreateSystemLayer()->CreateRecognizer(kDefaultModelFolder, &error);
    gForkedCopiesEnd.store(false);
    EXPECT_NE(recognizer, nullptr) << error;
}

// A damaged model costs a refusal: the library's own reaction (ending the process, a crash)
// happens in a child process only.
TEST(SpeechSphinx, AMissingOrDamagedModelIsRefusedWithItsReason) {
    ZKAudioTest::cTempDir dir;
    const std::string debian = kDefaultModelFolder;
    auto copyModel = [&](const std::string& to) {
        std::filesystem::copy(debian, to, std::filesystem::copy_options::recursive);
    };
    // Garbage in every file of the acoustic model.
    const std::string garbage = dir.File("garbage");
    copyModel(garbage);
    for (const auto& entry : std::filesystem::directory_iterator(garbage + "/en-us"))
        std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(3000, '\x5a');
    // A model definition cut short after its header: the library reads past the end.
    const std::string cut = dir.File("cut");
    copyModel(cut);
    std::filesystem::resize_file(cut + "/en-us/mdef", 3000);
    // The dictionary gone.
    const std::string nodict = dir.File("nodict");
    copyModel(nodict);
    std::filesystem::remove(nodict + "/cmudict-en-us.dict");

    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    const struct {
        std::string folder, reason;
    } cases[] = {
        {dir.File("missing"), "is missing or damaged"},
        {garbage, "is missing or damaged"},
        {cut, "does not load"},
        {nodict, "dictionary"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(layer->CreateRecognizer(c.folder, &error), nullptr) << c.folder;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// ---------------------------------------------------------------------------------------------
// Capture devices

TEST(SpeechAlsa, HintedCapturePcmsAreTheCaptureDevices) {
    ZKAudioTest::cTempDir dir;
    std::ofstream(dir.File("two.conf")) << "pcm.micone {\n type null\n hint { show on description \"Mic One\" }\n}\n"
                                           "pcm.mictwo {\n type null\n hint { show on description \"Mic Two\" }\n}\n"
                                           "pcm.hidden {\n type null\n}\n";
    std::ofstream(dir.File("empty.conf")) << "# no devices\n";
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    std::vector<cCaptureDevice> devices;
    {
        ZKAudioTest::cAlsaConfig config(dir.File("two.conf"));
        ASSERT_TRUE(layer->ListCaptureDevices(&devices));
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].mName, "micone");
        EXPECT_EQ(devices[0].mDescription, "Mic One");
        EXPECT_EQ(devices[1].mName, "mictwo");
        EXPECT_EQ(devices[1].mDescription, "Mic Two");
    }
    {
        ZKAudioTest::cAlsaConfig config(dir.File("empty.conf"));
        EXPECT_TRUE(layer->ListCaptureDevices(&devices));
        EXPECT_TRUE(devices.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The speaker

// A synthesizer that stops in the middle of each text until the test lets it go on. It counts as
// inside only once its first piece was taken and it waits at the gate: marked before that, a test
// could make the text stale before its first piece, so it would end at once and leave the test's
// Open to let the next text through the gate unheld.
class cGatedSynthesizer : public cSynthesizer {
public:
    bool Start(std::string*) override { return true; }
    int32 GetSampleRate() override { return 16000; }
    bool ListVoices(std::vector<cVoiceInfo>*) override { return true; }
    bool SetVoiceByName(const std::string&) override { return true; }
    bool SetVoiceByLanguage(const std::string&, int32) override { return true; }
    bool Synthesize(const std::string& text, uint32 flags, const tSink& sink) override {
        const std::vector<int16> piece(text.size(), 1000);
        {
            std::unique_lock<std::mutex> lock(mLock);
            mTexts.push_back(text);
            mFlags = flags;
        }
        if (!sink(piece.data(), piece.size())) return true;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mInside = true;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mOpen; });
            mOpen = false;
        }
        sink(piece.data(), piece.size());
        return true;
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mInside; });
    }
    // Lets the text inside go on; the next WaitInside waits for the next text.
    void Open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mInside = false;
        mChanged.notify_all();
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mInside = false, mOpen = false;
    std::vector<std::string> mTexts;
    uint32 mFlags = 0;
};

// What a speaker handed over, recorded from its thread.
struct cHeard : std::enable_shared_from_this<cHeard> {
    std::mutex lock;
    std::vector<std::pair<uint64, size_t>> utterances;  // id, samples
    int32 rate = 0;

    cSpeaker::tOnSpoken Listener() {
        return [self = shared_from_this()](uint64 id, std::vector<int16>&& samples, int32 rate) {
            std::lock_guard<std::mutex> guard(self->lock);
            self->utterances.push_back({id, samples.size()});
            self->rate = rate;
        };
    }
};

TEST(SpeechSpeaker, ANewTextCutsOffTheOneUnderWayAndOnlyTheLatestIsHeard) {
    auto gated = std::make_unique<cGatedSynthesizer>();
    cGatedSynthesizer* engine = gated.get();
    auto heard = std::make_shared<cHeard>();
    cSpeaker speaker(std::move(gated), heard->Listener());
    ASSERT_TRUE(speaker.Start());
    speaker.Speak(1, "first text");
    ASSERT_TRUE(engine->WaitInside());
    speaker.Speak(2, "second");  // while the first is half made
    engine->Open();               // the first's next piece is refused: it is stale
    ASSERT_TRUE(engine->WaitInside());
    engine->Open();
    ASSERT_TRUE(speaker.WaitIdle(20000));
    {
        std::lock_guard<std::mutex> lock(heard->lock);
        ASSERT_EQ(heard->utterances.size(), 1u);
        EXPECT_EQ(heard->utterances[0].first, 2u);
        EXPECT_EQ(heard->utterances[0].second, 2 * std::string("second").size());
        EXPECT_EQ(heard->rate, 16000);
    }
    EXPECT_EQ(engine->mTexts, (std::vector<std::string>{"first text", "second"}));
    EXPECT_EQ(engine->mFlags, uint32(kTextUtf8));

    // Cancel drops a text under way; the next one is heard again.
    speaker.Speak(3, "third");
    ASSERT_TRUE(engine->WaitInside());
    speaker.Cancel();
    engine->Open();
    ASSERT_TRUE(speaker.WaitIdle(20000));
    speaker.Speak(4, "fourth");
    ASSERT_TRUE(engine->WaitInside());
    engine->Open();
    ASSERT_TRUE(speaker.WaitIdle(20000));
    std::lock_guard<std::mutex> lock(heard->lock);
    ASSERT_EQ(heard->utterances.size(), 2u);
    EXPECT_EQ(heard->utterances[1].first, 4u);
}

// Texts waiting behind a synthesis are replaced, not queued: only the last one is spoken.
TEST(SpeechSpeaker, TextsThatWaitAreReplacedByTheLatest) {
    auto gated = std::make_unique<cGatedSynthesizer>();
    cGatedSynthesizer* engine = gated.get();
    auto heard = std::make_shared<cHeard>();
    cSpeaker speaker(std::move(gated), heard->Listener());
    ASSERT_TRUE(speaker.Start());
    speaker.Speak(1, "a");
    ASSERT_TRUE(engine->WaitInside());
    for (uint64 id = 2; id <= 5; ++id) speaker.Speak(id, "text " + std::to_string(id));
    engine->Open();
    ASSERT_TRUE(engine->WaitInside());
    engine->Open();
    ASSERT_TRUE(speaker.WaitIdle(20000));
    EXPECT_EQ(engine->mTexts, (std::vector<std::string>{"a", "text 5"}));
    std::lock_guard<std::mutex> lock(heard->lock);
    ASSERT_EQ(heard->utterances.size(), 1u);
    EXPECT_EQ(heard->utterances[0].first, 5u);
}

TEST(SpeechSpeaker, RealEspeakThroughTheSpeakerAndTheFakeLayerRecordsWhatItWasAsked) {
    std::shared_ptr<cSpeechLayer> layer = CreateSystemLayer();
    auto heard = std::make_shared<cHeard>();
    {
        cSpeaker speaker(Started(*layer), heard->Listener());
        ASSERT_TRUE(speaker.Start());
        speaker.Speak(9, "hello");
        ASSERT_TRUE(speaker.WaitIdle(20000));
        speaker.Speak(10, "not waited for");  // the destructor cancels and joins
    }
    ASSERT_GE(heard->utterances.size(), 1u);
    EXPECT_EQ(heard->utterances[0].first, 9u);
    EXPECT_GT(heard->utterances[0].second, 22050u / 5);
    EXPECT_EQ(heard->rate, 22050);

    cFakeSpeechLayer fake;
    fake.Record()->mStartError = "no data";
    std::string error;
    EXPECT_FALSE(fake.CreateSynthesizer()->Start(&error));
    EXPECT_EQ(error, "no data");
    fake.Record()->mStartError.clear();
    std::unique_ptr<cSynthesizer> synthesizer = Started(fake);
    EXPECT_TRUE(synthesizer->SetVoiceByLanguage("en-us", kGenderFemale));
    EXPECT_FALSE(synthesizer->SetVoiceByLanguage("fr", kGenderFemale));
    EXPECT_EQ(Say(*synthesizer, "<b>hi</b>").samples.size(), 9u * 220u);
    EXPECT_EQ(fake.Spoken(), std::vector<std::string>{"<b>hi</b>"});
    EXPECT_EQ(fake.Record()->mSpoken[0].mVoice, "en-us/2");
}

}  // namespace
