#pragma once
// A speech layer for tests: no engine, no model, no sound card. What it is asked is recorded in
// one shared record (any thread may read it), and the test says what it answers.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zkspeech.h"

namespace ZKSpeech {

class cFakeSpeechLayer : public cSpeechLayer {
public:
    // One synthesis as the engine got it.
    struct cSynthesis {
        std::string mText;
        uint32 mFlags = 0;
        std::string mVoice;  // the voice's name, or "<language>/<gender>"
    };
    // What the fake answers and what it saw; guarded by mLock.
    struct cRecord {
        std::mutex mLock;
        // Answers.
        std::string mRecognizerError;  // not empty: CreateRecognizer fails with it
        std::string mStartError;       // not empty: a synthesizer's Start fails with it
        std::vector<cVoiceInfo> mVoices = {{"English (America)", "gmw/en-US", {"en-us", "en"}, kGenderMale},
                                           {"German", "gmw/de", {"de"}, kGenderMale}};
        std::vector<cCaptureDevice> mCaptureDevices;
        std::string mCaptureError;                // not empty: a capture source's Start fails with it
        std::map<std::string, uint32> mVerdicts;  // CheckPhrase's answers (others: kWordsKnown)
        int32 mRate = 22050;
        uint32 mSamplesPerByte = 220;  // 10 ms of sound per byte of text
        // Seen.
        std::vector<std::string> mModelFolders;  // of every CreateRecognizer
        std::vector<bool> mEnabledCalls;         // SetEnabled of every recognizer, in order
        std::vector<std::string> mChecked;       // the phrases CheckPhrase was asked about
        std::vector<std::vector<cPhrase>> mPhraseLists;  // of every SetPhrases
        std::vector<double> mThresholds;                 // of every SetPhrases
        std::vector<bool> mDictationCalls;               // SetDictation
        std::vector<std::string> mCaptureDevices_;       // CreateCaptureSource's devices
        std::vector<bool> mInputCalls;                   // SetInput: with a source or none
        std::vector<uint32> mMuteCalls;                  // MuteFor
        std::vector<cSynthesis> mSpoken;         // every synthesis, in order
        uint32 mSynthesizersStarted = 0;
        // What the recognizer hears next: one entry a Listen, while it is switched on and has an
        // input; guarded by mLock and announced on mChanged.
        std::deque<std::vector<cRecognition>> mToHear;
        bool mWoken = false;
        std::condition_variable mChanged;
    };

    std::shared_ptr<cRecord> Record() { return mRecord; }
    // The texts synthesised so far.
    std::vector<std::string> Spoken() {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        std::vector<std::string> out;
        for (const cSynthesis& s : mRecord->mSpoken) out.push_back(s.mText);
        return out;
    }

    std::unique_ptr<cRecognizer> CreateRecognizer(const std::string& modelFolder, std::string* error) override {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        mRecord->mModelFolders.push_back(modelFolder);
        if (!mRecord->mRecognizerError.empty()) {
            *error = mRecord->mRecognizerError;
            return nullptr;
        }
        return std::make_unique<cRecognizerFake>(mRecord);
    }
    // Has the recognizer hear an utterance that gave `heard`.
    void Hear(std::vector<cRecognition> heard) {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        mRecord->mToHear.push_back(std::move(heard));
        mRecord->mChanged.notify_all();
    }
    std::unique_ptr<cSynthesizer> CreateSynthesizer() override { return std::make_unique<cSynthesizerFake>(mRecord); }
    std::unique_ptr<cAudioSource> CreateCaptureSource(const std::string& device) override {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        mRecord->mCaptureDevices_.push_back(device);
        return std::make_unique<cSourceFake>(mRecord);
    }
    bool ListCaptureDevices(std::vector<cCaptureDevice>* out) override {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        *out = mRecord->mCaptureDevices;
        return true;
    }
    bool ListVoices(std::vector<cVoiceInfo>* out) override {
        std::lock_guard<std::mutex> lock(mRecord->mLock);
        *out = mRecord->mVoices;
        return true;
    }

private:
    // A capture source that delivers nothing: the fake recognizer hears what the test gives it.
    class cSourceFake : public cAudioSource {
    public:
        explicit cSourceFake(std::shared_ptr<cRecord> record) : mRecord(std::move(record)) {}
        bool Start(std::string* error) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            *error = mRecord->mCaptureError;
            return error->empty();
        }
        int64 Read(int16*, size_t, uint64* position, std::string*) override {
            *position = 0;
            return 0;
        }
        uint64 Captured() override { return 0; }
        ZKHandle GetReadyHandle() override { return kInvalidHandle; }

    private:
        std::shared_ptr<cRecord> mRecord;
    };

    class cRecognizerFake : public cRecognizer {
    public:
        explicit cRecognizerFake(std::shared_ptr<cRecord> record) : mRecord(std::move(record)) {}
        void SetEnabled(bool enabled) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mEnabledCalls.push_back(enabled);
            mEnabled = enabled;
            mRecord->mChanged.notify_all();
        }
        bool IsEnabled() override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            return mEnabled;
        }
        uint32 CheckPhrase(const std::string& phrase) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mChecked.push_back(phrase);
            const auto verdict = mRecord->mVerdicts.find(phrase);
            return verdict != mRecord->mVerdicts.end() ? verdict->second : kWordsKnown;
        }
        void SetPhrases(const std::vector<cPhrase>& phrases, double threshold) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mPhraseLists.push_back(phrases);
            mRecord->mThresholds.push_back(threshold);
        }
        void SetDictation(bool on) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mDictationCalls.push_back(on);
        }
        void SetInput(std::unique_ptr<cAudioSource> input) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mInputCalls.push_back(input != nullptr);
            mHasInput = input != nullptr;
            mRecord->mChanged.notify_all();
        }
        void MuteFor(uint32 ms) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mMuteCalls.push_back(ms);
        }
        eListen Listen(uint32 timeoutMs, std::vector<cRecognition>* out, std::string*) override {
            out->clear();
            std::unique_lock<std::mutex> lock(mRecord->mLock);
            const bool woke = mRecord->mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
                return mRecord->mWoken || (mEnabled && mHasInput && !mRecord->mToHear.empty());
            });
            if (!woke) return kTimedOut;
            if (mRecord->mWoken) {
                mRecord->mWoken = false;
                return kWoken;
            }
            *out = std::move(mRecord->mToHear.front());
            mRecord->mToHear.pop_front();
            return kHeard;
        }
        void Wake() override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mWoken = true;
            mRecord->mChanged.notify_all();
        }

    private:
        std::shared_ptr<cRecord> mRecord;
        bool mEnabled = false;
        bool mHasInput = false;
    };

    class cSynthesizerFake : public cSynthesizer {
    public:
        explicit cSynthesizerFake(std::shared_ptr<cRecord> record) : mRecord(std::move(record)) {}
        bool Start(std::string* error) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            if (!mRecord->mStartError.empty()) {
                *error = mRecord->mStartError;
                return false;
            }
            ++mRecord->mSynthesizersStarted;
            mRate = mRecord->mRate;
            return true;
        }
        int32 GetSampleRate() override { return mRate; }
        bool ListVoices(std::vector<cVoiceInfo>* out) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            *out = mRecord->mVoices;
            return true;
        }
        bool SetVoiceByName(const std::string& name) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            for (const cVoiceInfo& v : mRecord->mVoices)
                if (v.mName == name) {
                    mVoice = name;
                    return mRate > 0;
                }
            return false;
        }
        bool SetVoiceByLanguage(const std::string& language, int32 gender) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            for (const cVoiceInfo& v : mRecord->mVoices)
                for (const std::string& l : v.mLanguages)
                    if (l == language) {
                        mVoice = language + "/" + std::to_string(gender);
                        return mRate > 0;
                    }
            return false;
        }
        bool Synthesize(const std::string& text, uint32 flags, const tSink& sink) override {
            uint32 perByte = 0;
            {
                std::lock_guard<std::mutex> lock(mRecord->mLock);
                if (mRate == 0) return false;
                mRecord->mSpoken.push_back({text, flags, mVoice});
                perByte = mRecord->mSamplesPerByte;
            }
            // A square wave at a tenth of the rate, in pieces as an engine hands them out.
            std::vector<int16> piece(1000);
            size_t left = text.size() * perByte, made = 0;
            while (left > 0) {
                const size_t n = std::min(left, piece.size());
                for (size_t i = 0; i < n; ++i) piece[i] = ((made + i) / 5) % 2 ? 8000 : -8000;
                if (!sink(piece.data(), n)) break;
                left -= n;
                made += n;
            }
            return true;
        }

    private:
        std::shared_ptr<cRecord> mRecord;
        int32 mRate = 0;
        std::string mVoice;
    };

    std::shared_ptr<cRecord> mRecord = std::make_shared<cRecord>();
};

}  // namespace ZKSpeech
