// Voice commands on Debian's English model over a recording of espeak-ng of at least 60 s
// (phrases and other sentences, a second of silence after each):
// - the CPU time of the recognizer's listening thread (voice activity detector, phrase search and
//   dictation on the same audio) beside one language-model decoder over the same recording in
//   the same run; goal: at most 2.5 times;
// - for each utterance, the time from its end (the audio that ended it read) to Listen handing
//   the speech thread what it heard (which the thread posts as it is), beside the language-model
//   decoder's time for that utterance alone; goal: p99 at most the reference's p99 + 100 ms.
// The recording is queued whole: the listening thread works at its own pace, never waiting for
// audio, so its CPU time and the times after each utterance are the recognizer's own.
//
//   recognition_bench [runs]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "speech_wav_support.h"
#include "zkspeech.h"
#include "zkspeech_sphinx_lib.h"

namespace {

using namespace ZKSpeech;
using Clock = std::chrono::steady_clock;

const char* const kTexts[] = {
    "open the door",
    "the weather is nice today",
    "play some music",
    "thank you all for the follows tonight",
    "start the timer",
    "please turn on the lights in the kitchen",
};
const std::vector<cPhrase> kPhrases = {{1, "open the door"}, {2, "play some music"}, {3, "start the timer"}};
constexpr size_t kSilence = kCaptureRate;  // a second after each sentence
constexpr size_t kFeed = 1600;             // 100 ms a feed for the reference

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One language-model decoder over `samples` as one utterance, fed 100 ms at a time.
bool Decode(Sphinx::cDecoder* decoder, const std::vector<int16>& samples, std::string* words) {
    if (!Sphinx::Begin(decoder)) return false;
    for (size_t at = 0; at < samples.size(); at += kFeed)
        if (!Sphinx::Feed(decoder, samples.data() + at, std::min(kFeed, samples.size() - at))) return false;
    return Sphinx::End(decoder, words);
}

struct cRun {
    double cpuMs = 0, refCpuMs = 0;
    std::vector<double> afterEnd;  // ms from each utterance's end to Listen's return
    size_t commands = 0, dictations = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string pattern = "/tmp/recognitionbenchXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string dir = pattern;
    struct cRemove {
        std::string folder;
        ~cRemove() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } remove{dir};
    // Each sentence's samples, and the recording: the sentences in turn until 60 s are reached.
    std::vector<std::vector<int16>> sentences;
    for (const char* text : kTexts) {
        const std::string wav = dir + "/" + std::to_string(sentences.size()) + ".wav";
        cSampleQueue read;
        std::string error;
        if (!ZKSpeechTest::SpeakToWav(text, wav) || !read.PushWav(wav, 0, &error)) {
            std::fprintf(stderr, "no recording of \"%s\" (espeak-ng and sox needed) %s\n", text, error.c_str());
            return 1;
        }
        std::vector<int16> samples(read.Waiting());
        uint64 position = 0;
        samples.resize(read.Pop(samples.data(), samples.size(), &position));
        sentences.push_back(std::move(samples));
    }
    std::vector<int16> recording;
    std::vector<size_t> spoken;  // the sentence of each utterance in the recording
    while (recording.size() < static_cast<size_t>(kCaptureRate) * 60) {
        const size_t i = spoken.size() % sentences.size();
        recording.insert(recording.end(), sentences[i].begin(), sentences[i].end());
        recording.insert(recording.end(), kSilence, 0);
        spoken.push_back(i);
    }

    const std::string folder = kDefaultModelFolder;
    const Sphinx::cModelFiles model{folder + "/en-us", folder + "/cmudict-en-us.dict", folder + "/en-us.lm.bin"};
    Sphinx::cDecoder* reference = Sphinx::Load(model);
    std::string error;
    std::unique_ptr<cRecognizer> recognizer = CreateSystemLayer()->CreateRecognizer(folder, &error);
    if (reference == nullptr || recognizer == nullptr) {
        std::fprintf(stderr, "the model does not load: %s\n", error.c_str());
        return 1;
    }
    recognizer->SetPhrases(kPhrases, kDefaultPhraseThreshold);
    recognizer->SetDictation(true);
    recognizer->SetEnabled(true);

    // The reference's time for each sentence alone (the best of three).
    std::vector<double> sentenceMs;
    for (const std::vector<int16>& s : sentences) {
        double best = 1e30;
        for (int k = 0; k < 3; ++k) {
            std::string words;
            const auto t0 = Clock::now();
            Decode(reference, s, &words);
            best = std::min(best, Ms(Clock::now() - t0));
        }
        sentenceMs.push_back(best);
    }

    std::printf("recording %.1f s, %zu utterances (%zu phrases); load average at start: ",
                double(recording.size()) / kCaptureRate, spoken.size(), kPhrases.size());
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) std::fputs(line, stdout);
        std::fclose(f);
    }
    std::vector<double> ratios, refP99s, p99s;
    for (int r = 0; r < runs; ++r) {
        cRun run;
        // The reference on a thread of its own, as the listening thread.
        std::thread([&] {
            std::string words;
            const double t0 = (benchtiming::ThreadCpuUs() / 1e3);
            Decode(reference, recording, &words);
            run.refCpuMs = (benchtiming::ThreadCpuUs() / 1e3) - t0;
        }).join();
        auto queue = std::make_shared<cSampleQueue>(recording.size() + kCaptureRate);
        recognizer->SetInput(CreateQueueSource(queue));
        std::thread([&] {
            std::vector<cRecognition> heard;
            std::string why;
            recognizer->Listen(0, &heard, &why);  // takes the new input
            queue->Push(recording.data(), recording.size());
            const double t0 = (benchtiming::ThreadCpuUs() / 1e3);
            for (;;) {
                const cRecognizer::eListen result = recognizer->Listen(200, &heard, &why);
                if (result == cRecognizer::kHeard) {
                    const uint64 now = ZKPlatform::MonotonicNs();
                    run.afterEnd.push_back(double(now - heard.front().mEndNs) / 1e6);
                    for (const cRecognition& h : heard)
                        ++(h.mGrammar == cRecognition::kGrammarCommand ? run.commands : run.dictations);
                } else if (result != cRecognizer::kTimedOut || queue->Waiting() == 0) {
                    break;
                }
            }
            run.cpuMs = (benchtiming::ThreadCpuUs() / 1e3) - t0;
        }).join();
        recognizer->SetInput(nullptr);
        std::vector<double> refs;
        for (size_t i : spoken) refs.push_back(sentenceMs[i]);
        const double ratio = run.cpuMs / run.refCpuMs, p99 = benchtiming::At(run.afterEnd, 0.99), refP99 = benchtiming::At(refs, 0.99);
        ratios.push_back(ratio);
        p99s.push_back(p99);
        refP99s.push_back(refP99);
        std::printf("run %d: CPU recognizer %.0f ms, one LM decoder %.0f ms, ratio %.2f (goal <= 2.5) | "
                    "%zu heard (%zu commands, %zu dictations) | end to message p50 %.1f ms p99 %.1f ms; "
                    "reference decode p50 %.1f ms p99 %.1f ms (goal: p99 <= %.1f ms)\n",
                    r + 1, run.cpuMs, run.refCpuMs, ratio, run.afterEnd.size(), run.commands, run.dictations,
                    benchtiming::At(run.afterEnd, 0.5), p99, benchtiming::At(refs, 0.5), refP99, refP99 + 100.0);
    }
    std::printf("over %d runs: ratio min %.2f median %.2f | end to message p99 min %.1f median %.1f ms, "
                "reference p99 + 100 ms median %.1f ms\n",
                runs, benchtiming::At(ratios, 0.0), benchtiming::At(ratios, 0.5), benchtiming::At(p99s, 0.0), benchtiming::At(p99s, 0.5), benchtiming::At(refP99s, 0.5) + 100.0);
    Sphinx::Free(reference);
    return 0;
}
