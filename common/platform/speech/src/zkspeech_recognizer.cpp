// The speech recognizer on PocketSphinx: an acoustic model, a pronunciation dictionary and a
// language model. Two decoders hear the same audio: the phrase search spots the caller's phrases
// in each whole utterance, and the dictation decoder follows the utterance as it comes (so that
// little is left to do when it ends) and gives its words when no phrase was spotted.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "zkplatform_spawn.h"
#include "zkplatform_sync.h"
#include "zkspeech_internal.h"
#include "zkspeech_sphinx_lib.h"

namespace ZKSpeech {

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Whether the file begins with one of the texts.
bool BeginsWith(const std::string& path, std::initializer_list<const char*> heads) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8] = {0};
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    for (const char* head : heads) {
        const size_t length = std::strlen(head);
        if (n >= static_cast<ssize_t>(length) && std::memcmp(buffer, head, length) == 0) return true;
    }
    return false;
}

// The acoustic model's files are there and of their kinds, and so are the dictionary and the
// language model; false with the reason otherwise.
bool CheckModel(const Sphinx::cModelFiles& model, std::string* error) {
    struct cFile {
        const char* mName;
        std::initializer_list<const char*> mHeads;  // empty: any content
    };
    const cFile files[] = {
        {"mdef", {"BMDF", "0.3"}},           {"means", {"s3\n"}}, {"variances", {"s3\n"}},
        {"transition_matrices", {"s3\n"}}, {"noisedict", {}},
    };
    for (const cFile& f : files) {
        const std::string path = model.mAcoustic + "/" + f.mName;
        if (!IsRegularFile(path) || (f.mHeads.size() > 0 && !BeginsWith(path, f.mHeads))) {
            *error = "the speech model file " + path + " is missing or damaged";
            return false;
        }
    }
    if (!IsRegularFile(model.mDictionary)) {
        *error = "the speech dictionary " + model.mDictionary + " is missing";
        return false;
    }
    if (!IsRegularFile(model.mLanguageModel)) {
        *error = "the speech language model " + model.mLanguageModel + " is missing";
        return false;
    }
    return true;
}

// The dictionary's words ("word" or "word(2)" at the start of each line), sorted.
std::vector<std::string> ReadWords(const std::string& dictionary) {
    std::vector<std::string> words;
    std::ifstream in(dictionary);
    for (std::string line; std::getline(in, line);) {
        std::string word = line.substr(0, line.find_first_of(" \t"));
        const size_t variant = word.find('(');
        if (variant != std::string::npos && variant > 0) word.resize(variant);
        if (!word.empty()) words.push_back(std::move(word));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

// The words of a phrase as the dictionary writes them: blanks between, lower-case letters.
std::vector<std::string> Words(const std::string& phrase) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : phrase + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return words;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Audio kept from before an utterance's start: the detector decides a little after speech began.
constexpr size_t kLeadSamples = kCaptureRate / 2;
// An utterance longer than this is decoded and the next one begins.
constexpr size_t kMaxUtteranceSamples = static_cast<size_t>(kCaptureRate) * 30;
constexpr size_t kReadSamples = kCaptureRate / 10;
constexpr uint64 kMuteTailSamples = static_cast<uint64>(kCaptureRate) * cRecognizer::kMuteTailMs / 1000;

class cSphinxRecognizer : public cRecognizer {
public:
    cSphinxRecognizer(Sphinx::cDecoder* phrases, Sphinx::cDecoder* dictation, Sphinx::cVad* vad,
                      std::vector<std::string> words)
        : mPhraseDecoder(phrases), mDictationDecoder(dictation), mVad(vad), mWords(std::move(words)) {}
    ~cSphinxRecognizer() override {
        if (mDictating) {
            std::string ignored;
            Sphinx::End(mDictationDecoder, &ignored);
        }
        mInput.reset();
        Sphinx::FreeVad(mVad);
        Sphinx::Free(mPhraseDecoder);
        Sphinx::Free(mDictationDecoder);
    }

    void SetEnabled(bool enabled) override {
        mEnabled.store(enabled);
        mWake.Post();
    }
    bool IsEnabled() override { return mEnabled.load(); }

    uint32 CheckPhrase(const std::string& phrase) override {
        const std::vector<std::string> words = Words(phrase);
        if (words.empty()) return kNotPronounceable;
        uint32 verdict = kWordsKnown;
        for (const std::string& w : words) {
            if (std::binary_search(mWords.begin(), mWords.end(), w)) continue;
            const bool letters =
                std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; });
            verdict = std::max<uint32>(verdict, letters ? kUnknownWord : kNotPronounceable);
        }
        return verdict;
    }

    void SetPhrases(const std::vector<cPhrase>& phrases, double threshold) override {
        std::lock_guard<std::mutex> lock(mLock);
        mNewPhrases = phrases;
        mNewThreshold = threshold;
        mPhrasesChanged = true;
    }

    void SetDictation(bool on) override {
        std::lock_guard<std::mutex> lock(mLock);
        mNewDictation = on;
    }

    void SetInput(std::unique_ptr<cAudioSource> input) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mNewInput = std::shared_ptr<cAudioSource>(std::move(input));
            mInputChanged = true;
            // Muted spans are positions of the input they were made for; from now on MuteFor
            // counts in the new one's.
            mMuteWindows.clear();
        }
        mWake.Post();
    }

    void MuteFor(uint32 ms) override {
        std::lock_guard<std::mutex> lock(mLock);
        // Positions of the input heard now; one that is waiting to be taken starts at 0.
        const uint64 at = mInputChanged ? 0 : (mActiveInput != nullptr ? mActiveInput->Captured() : 0);
        mMuteWindows.push_back({at, at + static_cast<uint64>(ms) * kCaptureRate / 1000 + kMuteTailSamples});
    }

    void Wake() override { mWake.Post(); }

    eListen Listen(uint32 timeoutMs, std::vector<cRecognition>* out, std::string* error) override {
        out->clear();
        const uint64 deadline = ZKPlatform::MonotonicNs() + static_cast<uint64>(timeoutMs) * 1000000ull;
        for (;;) {
            TakeChanges();
            if (mInput != nullptr) {
                uint64 position = 0;
                const int64 n = mInput->Read(mChunk.data(), mChunk.size(), &position, error);
                if (n < 0) {
                    DropInput();
                    return kInputFailed;
                }
                // Switched off, what comes in is dropped.
                if (n > 0 && mEnabled.load() && Hear(mChunk.data(), static_cast<size_t>(n), position, out)) return kHeard;
                if (n > 0) continue;
            }
            if (!mEnabled.load() && mInUtterance) Abandon();
            const uint64 now = ZKPlatform::MonotonicNs();
            if (now >= deadline) return kTimedOut;
            const ZKHandle ready = mInput != nullptr ? mInput->GetReadyHandle() : kInvalidHandle;
            const uint32 waitMs = static_cast<uint32>((deadline - now + 999999) / 1000000);
            const int32 woke = mWake.Wait(waitMs, ready != kInvalidHandle ? &ready : nullptr, ready != kInvalidHandle);
            if (woke == 0) return kWoken;
            if (woke < 0) return kTimedOut;
        }
    }

private:
    // What the other threads handed over. The input changes at once (the utterance under way
    // goes with the old one); the phrases and dictation between utterances.
    void TakeChanges() {
        std::lock_guard<std::mutex> lock(mLock);
        if (mInputChanged) {
            mInputChanged = false;
            if (mInUtterance) Abandon();
            mInput.reset();
            mActiveInput = std::move(mNewInput);
            mNewInput.reset();
            if (mActiveInput != nullptr) {
                std::string reason;
                if (mActiveInput->Start(&reason)) {
                    mInput = mActiveInput;
                } else {
                    mActiveInput.reset();
                }
            }
            Sphinx::VadReset(mVad);
            mRecent.clear();
        }
        if (mInUtterance) return;
        if (mPhrasesChanged) {
            mPhrasesChanged = false;
            ApplyPhrases(mNewPhrases, mNewThreshold);
        }
        mDictation = mNewDictation;
    }

    void DropInput() {
        if (mInUtterance) Abandon();
        mInput.reset();
        std::lock_guard<std::mutex> lock(mLock);
        mActiveInput.reset();
    }

    // The phrase search over the known phrases; the same words twice are one phrase (the first id).
    void ApplyPhrases(const std::vector<cPhrase>& phrases, double threshold) {
        mPhraseIds.clear();
        std::string list;
        char value[32];
        std::snprintf(value, sizeof value, "%g", threshold > 0.0 && threshold < 1.0 ? threshold : kDefaultPhraseThreshold);
        for (const cPhrase& p : phrases) {
            if (CheckPhrase(p.mText) != kWordsKnown) continue;
            const std::string words = Joined(Words(p.mText));
            if (!mPhraseIds.emplace(words, p.mId).second) continue;
            list += words + " /" + value + "/\n";
        }
        mHasPhrases = false;
        if (mPhraseIds.empty()) return;
        // The library reads the list from a file only.
        char path[] = "/tmp/zkspeech-phrases-XXXXXX";
        const int fd = mkostemp(path, O_CLOEXEC);
        if (fd < 0) {
            mPhraseIds.clear();
            return;
        }
        const bool written = write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size());
        close(fd);
        mHasPhrases = written && Sphinx::SetPhraseList(mPhraseDecoder, path);
        unlink(path);
        if (!mHasPhrases) mPhraseIds.clear();
    }

    // Whether the chunk at `position` falls (even in part) where the bot spoke.
    bool Muted(uint64 position, size_t count) {
        std::lock_guard<std::mutex> lock(mLock);
        bool muted = false;
        for (const auto& [from, to] : mMuteWindows)
            if (position < to && position + count > from) muted = true;
        // Windows the input has passed are no longer needed.
        mMuteWindows.erase(std::remove_if(mMuteWindows.begin(), mMuteWindows.end(),
                                          [&](const auto& w) { return w.second <= position; }),
                           mMuteWindows.end());
        return muted;
    }

    // Takes one chunk; true when an utterance ended in it and gave something.
    bool Hear(const int16* samples, size_t count, uint64 position, std::vector<cRecognition>* out) {
        if (Muted(position, count)) {
            // Nothing of the bot's voice reaches the detector or an utterance.
            if (mInUtterance) Abandon();
            Sphinx::VadReset(mVad);
            mRecent.clear();
            return false;
        }
        const bool speech = Sphinx::VadFeed(mVad, samples, count);
        if (!mInUtterance && speech) {
            mInUtterance = true;
            mUtterance.assign(mRecent.begin(), mRecent.end());
            mDictating = mDictation && Sphinx::Begin(mDictationDecoder);
            if (mDictating) Sphinx::Feed(mDictationDecoder, mUtterance.data(), mUtterance.size());
            mUtterance.insert(mUtterance.end(), samples, samples + count);
            if (mDictating) Sphinx::Feed(mDictationDecoder, samples, count);
        } else if (mInUtterance) {
            mUtterance.insert(mUtterance.end(), samples, samples + count);
            if (mDictating) Sphinx::Feed(mDictationDecoder, samples, count);
        }
        mRecent.insert(mRecent.end(), samples, samples + count);
        if (mRecent.size() > kLeadSamples)
            mRecent.erase(mRecent.begin(), mRecent.begin() + static_cast<long>(mRecent.size() - kLeadSamples));
        if (!mInUtterance || (speech && mUtterance.size() < kMaxUtteranceSamples)) return false;
        Decode(out);
        return !out->empty();
    }

    void Decode(std::vector<cRecognition>* out) {
        const uint64 end = ZKPlatform::MonotonicNs();
        mInUtterance = false;
        std::vector<std::string> spotted;
        if (mHasPhrases) Sphinx::SpotPhrases(mPhraseDecoder, mUtterance.data(), mUtterance.size(), &spotted);
        for (const std::string& phrase : spotted) {
            const auto id = mPhraseIds.find(phrase);
            if (id == mPhraseIds.end()) continue;
            // The same phrase twice in one breath runs its command once.
            if (std::any_of(out->begin(), out->end(), [&](const cRecognition& r) { return r.mRule == id->second; }))
                continue;
            cRecognition r;
            r.mGrammar = cRecognition::kGrammarCommand;
            r.mRule = id->second;
            r.mConfidence = cRecognition::kConfidenceHigh;
            r.mText = phrase;
            r.mEndNs = end;
            out->push_back(r);
        }
        std::string words;
        const bool dictated = mDictating && Sphinx::End(mDictationDecoder, &words);
        mDictating = false;
        mUtterance.clear();
        if (!out->empty() || !dictated) return;
        cRecognition r;
        r.mText = words;
        r.mEndNs = end;
        out->push_back(r);
    }

    void Abandon() {
        mInUtterance = false;
        mUtterance.clear();
        if (mDictating) {
            std::string ignored;
            Sphinx::End(mDictationDecoder, &ignored);
            mDictating = false;
        }
    }

    // Handed over by other threads, under mLock.
    std::mutex mLock;
    std::vector<cPhrase> mNewPhrases;
    double mNewThreshold = kDefaultPhraseThreshold;
    bool mPhrasesChanged = false;
    bool mNewDictation = false;
    std::shared_ptr<cAudioSource> mNewInput;
    bool mInputChanged = false;
    // The input being heard (its capture position marks where the bot spoke).
    std::shared_ptr<cAudioSource> mActiveInput;
    std::vector<std::pair<uint64, uint64>> mMuteWindows;  // [from, to) of the input's positions
    std::atomic<bool> mEnabled{false};
    ZKPlatform::cCountingSemaphore mWake{1};

    // The listening thread's.
    Sphinx::cDecoder* const mPhraseDecoder;
    Sphinx::cDecoder* const mDictationDecoder;
    Sphinx::cVad* const mVad;
    std::shared_ptr<cAudioSource> mInput;
    std::map<std::string, uint32> mPhraseIds;  // the search's phrases and their ids
    bool mHasPhrases = false;
    bool mDictation = false;
    bool mInUtterance = false;
    bool mDictating = false;  // the dictation decoder follows the utterance
    std::vector<int16> mChunk = std::vector<int16>(kReadSamples);
    std::vector<int16> mRecent;
    std::vector<int16> mUtterance;

    // Read only, from any thread.
    const std::vector<std::string> mWords;
};

// Whether the model loads, tried in a child process first. The child is a fresh start of this
// program, not a fork: a forked copy of a process with other threads inherits the locks they held
// at that moment, and the load's first allocation can wait on one forever (so it did under the
// address sanitizer's allocator, which does not prepare for a fork), the recognizer never made.
bool LoadsInChild(const Sphinx::cModelFiles& model) {
    ZKPlatform::cChildProcess child;
    if (!ZKPlatform::SpawnProcess(Sphinx::LoadCommand(model), nullptr, &child, nullptr)) return false;
    int status = 0;
    return ZKPlatform::WaitChild(child, ZKPlatform::kInfinite, &status) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<cRecognizer> CreateSphinxRecognizer(const std::string& modelFolder, std::string* error) {
    Sphinx::cModelFiles model{modelFolder + "/en-us", modelFolder + "/cmudict-en-us.dict", modelFolder + "/en-us.lm.bin"};
    if (!CheckModel(model, error)) return nullptr;
    Sphinx::cDecoder* dictation = LoadsInChild(model) ? Sphinx::Load(model) : nullptr;
    model.mLanguageModel.clear();
    Sphinx::cDecoder* phrases = dictation != nullptr ? Sphinx::Load(model) : nullptr;
    Sphinx::cVad* vad = phrases != nullptr ? Sphinx::CreateVad(phrases) : nullptr;
    if (vad == nullptr) {
        Sphinx::Free(phrases);
        Sphinx::Free(dictation);
        *error = "the speech model in " + modelFolder + " does not load";
        return nullptr;
    }
    return std::make_unique<cSphinxRecognizer>(phrases, dictation, vad, ReadWords(model.mDictionary));
}

}  // namespace ZKSpeech
