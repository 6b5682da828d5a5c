#pragma once
// A speech layer for tests: no engine, no model, no sound card. What it is asked is recorded in
// one shared record (any thread may read it), and the test says what it answers.
#include <algorithm>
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
        int32 mRate = 22050;
        uint32 mSamplesPerByte = 220;  // 10 ms of sound per byte of text
        // Seen.
        std::vector<std::string> mModelFolders;  // of every CreateRecognizer
        std::vector<bool> mEnabledCalls;         // SetEnabled of every recognizer, in order
        std::vector<cSynthesis> mSpoken;         // every synthesis, in order
        uint32 mSynthesizersStarted = 0;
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
    std::unique_ptr<cSynthesizer> CreateSynthesizer() override { return std::make_unique<cSynthesizerFake>(mRecord); }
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
    class cRecognizerFake : public cRecognizer {
    public:
        explicit cRecognizerFake(std::shared_ptr<cRecord> record) : mRecord(std::move(record)) {}
        void SetEnabled(bool enabled) override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            mRecord->mEnabledCalls.push_back(enabled);
            mEnabled = enabled;
        }
        bool IsEnabled() override {
            std::lock_guard<std::mutex> lock(mRecord->mLock);
            return mEnabled;
        }

    private:
        std::shared_ptr<cRecord> mRecord;
        bool mEnabled = false;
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
