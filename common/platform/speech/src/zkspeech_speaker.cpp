// The speaker: one thread that owns a synthesizer and speaks the latest text it was given.
#include "zkspeech.h"
#include "zkplatform_sync.h"

namespace ZKSpeech {

namespace {
// espeak-ng's synthesis keeps large buffers on the stack.
constexpr size_t kSpeakerStack = 4u << 20;
}  // namespace

// Ownership of the synthesizer moves here, but no thread runs until Start.
cSpeaker::cSpeaker(std::unique_ptr<cSynthesizer> synthesizer, tOnSpoken onSpoken)
    : mSynthesizer(std::move(synthesizer)), mOnSpoken(std::move(onSpoken)) {}

// Raising the generation makes the sink refuse the next piece, so the join lasts only until
// Synthesize returns and a callback already begun has finished.
cSpeaker::~cSpeaker() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStop = true;
        mWaiting = false;
        ++mGeneration;
    }
    mChanged.notify_all();
    if (mThread.IsValid()) mThread.TimedJoin(ZKPlatform::kInfinite);
}

// Run uses the synthesizer unchecked, so a null one is refused here.
bool cSpeaker::Start() { return mSynthesizer != nullptr && mThread.Create(&cSpeaker::ThreadProc, this, kSpeakerStack); }

void cSpeaker::ThreadProc(void* self) {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "zkspeech-voice");
    static_cast<cSpeaker*>(self)->Run();
}

// There is one slot, not a queue: a text still waiting is overwritten.
void cSpeaker::Speak(uint64 id, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        ++mGeneration;
        mId = id;
        mText = text;
        mWaiting = true;
    }
    mChanged.notify_all();
}

void cSpeaker::Cancel() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        ++mGeneration;
        mWaiting = false;
    }
    mChanged.notify_all();
}

// False means the time ran out with a text still waiting or under way.
bool cSpeaker::WaitIdle(uint32 timeoutMs) {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mWaiting && !mBusy; });
}

void cSpeaker::Run() {
    const int32 rate = mSynthesizer->GetSampleRate();
    std::vector<int16> samples;
    for (;;) {
        uint64 id = 0, generation = 0;
        std::string text;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [this] { return mStop || mWaiting; });
            if (mStop) return;
            id = mId;
            text.swap(mText);
            // Taken under the same lock as the text: if this is 7, a later Speak or Cancel makes
            // it 8 and the text is stale.
            generation = mGeneration.load();
            mWaiting = false;
            mBusy = true;
        }
        samples.clear();
        const bool ok = mSynthesizer->Synthesize(text, kTextUtf8, [&](const int16* piece, size_t count) {
            if (mGeneration.load() != generation) return false;
            samples.insert(samples.end(), piece, piece + count);
            return true;
        });
        // Synthesize may return true after the sink refused a piece, so the generation is compared
        // again.
        if (ok && !samples.empty() && mGeneration.load() == generation) {
            std::vector<int16> spoken;
            spoken.swap(samples);
            // Called without mLock, so the callback may call Speak or Cancel.
            mOnSpoken(id, std::move(spoken), rate);
        }
        {
            std::lock_guard<std::mutex> lock(mLock);
            // Cleared only after the callback, so WaitIdle cannot succeed before the samples are
            // handed over.
            mBusy = false;
        }
        mChanged.notify_all();
    }
}

}  // namespace ZKSpeech
