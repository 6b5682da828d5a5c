// The recognizer on Debian's English model, hearing espeak-ng's recordings through a queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "audio_test_util.h"
#include "speech_wav_support.h"
#include "zkspeech.h"
#include "zktest_slowdown.h"

using namespace ZKSpeech;

namespace {

// One recognizer for every case: the model takes a few seconds to load.
class SpeechRecognizer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sDir = new ZKAudioTest::cTempDir();
        std::string error;
        sRecognizer = CreateSystemLayer()->CreateRecognizer(kDefaultModelFolder, &error).release();
        ASSERT_NE(sRecognizer, nullptr) << error;
        for (const char* text : {"open the door", "the weather is nice today", "play some music"})
            ASSERT_TRUE(ZKSpeechTest::SpeakToWav(text, Wav(text))) << text;
    }
    static void TearDownTestSuite() {
        delete sRecognizer;
        sRecognizer = nullptr;
        delete sDir;
        sDir = nullptr;
    }
    static std::string Wav(const std::string& text) { return sDir->File(text + ".wav"); }

    void SetUp() override {
        ASSERT_NE(sRecognizer, nullptr);
        mQueue = std::make_shared<cSampleQueue>();
        sRecognizer->SetInput(CreateQueueSource(mQueue));
        sRecognizer->SetDictation(false);
        sRecognizer->SetPhrases({{1, "open the door"}, {2, "play some music"}, {3, "start the timer"}}, 0.0);
        sRecognizer->SetEnabled(true);
    }
    void Say(const std::string& text) {
        std::string error;
        ASSERT_TRUE(mQueue->PushWav(Wav(text), 1000, &error)) << error;
    }
    // Everything heard until the queue has been taken and decoded.
    std::vector<cRecognition> Hear() {
        std::vector<cRecognition> all, heard;
        std::string error;
        for (int i = 0; i < 100; ++i) {
            const cRecognizer::eListen result = sRecognizer->Listen(100, &heard, &error);
            EXPECT_NE(result, cRecognizer::kInputFailed) << error;
            all.insert(all.end(), heard.begin(), heard.end());
            if (result == cRecognizer::kTimedOut && mQueue->Waiting() == 0) break;
        }
        return all;
    }
    static std::vector<uint32> Commands(const std::vector<cRecognition>& heard) {
        std::vector<uint32> rules;
        for (const cRecognition& r : heard)
            if (r.mGrammar == cRecognition::kGrammarCommand) rules.push_back(r.mRule);
        return rules;
    }

    std::shared_ptr<cSampleQueue> mQueue;
    static ZKAudioTest::cTempDir* sDir;
    static cRecognizer* sRecognizer;
};
ZKAudioTest::cTempDir* SpeechRecognizer::sDir = nullptr;
cRecognizer* SpeechRecognizer::sRecognizer = nullptr;

TEST_F(SpeechRecognizer, ASpokenPhraseIsSpottedOnceAndOtherSpeechIsDictation) {
    mQueue->PushSilence(500);
    Say("open the door");
    std::vector<cRecognition> heard = Hear();
    ASSERT_EQ(Commands(heard), std::vector<uint32>{1});
    EXPECT_EQ(heard[0].mConfidence, cRecognition::kConfidenceHigh);
    EXPECT_EQ(heard[0].mText, "open the door");

    Say("the weather is nice today");
    EXPECT_TRUE(Hear().empty());
    sRecognizer->SetDictation(true);
    Say("the weather is nice today");
    heard = Hear();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].mGrammar, cRecognition::kGrammarDictation);
    EXPECT_NE(heard[0].mText, "");
}

TEST_F(SpeechRecognizer, PhrasesWithWordsTheDictionaryLacksAreLeftOut) {
    struct cCase {
        const char* phrase;
        uint32 verdict;
    } cases[] = {
        {"open the door", kWordsKnown}, {"Open The DOOR", kWordsKnown},   {"xqzvb door", kUnknownWord},
        {"open the door!", kNotPronounceable}, {"", kNotPronounceable}, {"r2d2", kNotPronounceable},
    };
    for (const cCase& c : cases) EXPECT_EQ(sRecognizer->CheckPhrase(c.phrase), c.verdict) << c.phrase;
    // A list of unknown words alone listens for nothing, and nothing breaks.
    sRecognizer->SetPhrases({{4, "xqzvb door"}}, 0.0);
    Say("open the door");
    EXPECT_TRUE(Hear().empty());
}

// The listening thread takes a new list between utterances; the next utterance hears it.
TEST_F(SpeechRecognizer, APhraseAddedWhileListeningIsHeardFromTheNextUtterance) {
    sRecognizer->SetPhrases({{2, "play some music"}}, 0.0);
    sRecognizer->SetDictation(true);
    bool stop = false;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<cRecognition> all;
    std::thread listener([&] {
        std::vector<cRecognition> heard;
        std::string error;
        for (;;) {
            sRecognizer->Listen(1000, &heard, &error);
            std::lock_guard<std::mutex> guard(lock);
            if (stop) return;
            all.insert(all.end(), heard.begin(), heard.end());
            changed.notify_all();
        }
    });
    // Each utterance takes a few seconds of CPU to decode: on a loaded machine (a whole test run
    // beside a build) that was more than a minute.
    auto waitUntil = [&](const std::function<bool()>& done) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, zktest::Scaled(std::chrono::seconds(300)), done);
    };
    auto heardSoFar = [&] {
        std::lock_guard<std::mutex> guard(lock);
        std::string text;
        for (const cRecognition& r : all)
            text += std::to_string(r.mGrammar) + ":" + std::to_string(r.mRule) + " '" + r.mText + "'; ";
        return text;
    };
    // Without the phrase in the list its utterance is dictation. (On a loaded machine the paced
    // input can stall long enough for one utterance to be heard as two: only the order counts.)
    // The next one is said once the listener has taken all of this recording, as a speaker waits
    // for an answer. Queued behind the rest of its silence it was heard as dictation ("opened the
    // door") in a loaded run: where its utterance begins and ends then hangs on how far the
    // listener had read.
    Say("open the door");
    EXPECT_TRUE(waitUntil([&] { return !all.empty() && mQueue->Waiting() == 0; })) << heardSoFar();
    sRecognizer->SetPhrases({{1, "open the door"}, {2, "play some music"}}, 0.0);
    Say("open the door");
    EXPECT_TRUE(waitUntil([&] { return !Commands(all).empty(); })) << heardSoFar();
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    sRecognizer->Wake();
    listener.join();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].mGrammar, cRecognition::kGrammarDictation);
    EXPECT_EQ(Commands(all), std::vector<uint32>{1});
}

// The bot's own voice, heard back through the room, is no command.
TEST_F(SpeechRecognizer, AudioCapturedWhileMutedIsDropped) {
    sRecognizer->MuteFor(1000);
    Say("open the door");
    EXPECT_TRUE(Hear().empty());
    Say("open the door");
    EXPECT_EQ(Commands(Hear()), std::vector<uint32>{1});
}

}  // namespace
