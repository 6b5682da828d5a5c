#pragma once
// The objects the audio services hand around: a playable sound with its four state callbacks,
// the elements of a sound module (wav, timed event, soundtrack, sound definition) and the
// sample buffer.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "assetkey.h"
#include "zkaudio.h"
#include "zkaudioservice.h"
#include "zkcriticalsection.h"
#include "zkevent.h"
#include "zkmemory.h"
#include "zktime.h"

class cZKSoundbank;
class cZKSoundtrack;
struct cZKChannelTable;

// One playable sound. The services change its fields under their list locks; its callbacks are
// guarded by a lock of their own, since the audio thread takes a copy of the finished callback
// to run on the main thread while the main thread may be replacing them.
class cZKSound : public tAtomicKnown<cIObject> {
public:
    enum eState : uint32 { kStateLoaded = 0, kStateStarted = 1, kStatePaused = 2, kStateFinished = 3 };
    typedef std::function<void(uint32 id, int32 result)> tOnLoaded;
    typedef std::function<void(uint32 id)> tOnStarted;
    typedef std::function<void(uint32 id, bool paused)> tOnPaused;
    typedef std::function<void(uint32 id)> tOnFinished;

    cZKSound();
    ~cZKSound() override;

    void SetOnLoaded(tOnLoaded fn);
    void SetOnStarted(tOnStarted fn);
    void SetOnPaused(tOnPaused fn);
    void SetOnFinished(tOnFinished fn);
    void ClearCallbacks();
    // Calls the callback of that kind (0 loaded with 0 or -1, 1 started, 2 paused with the negation
    // of the playing flag, 3 finished) on the calling thread; false when it is empty.
    bool NotifyState(uint32 kind);
    // The call NotifyState would make now, with its arguments taken now, to be run elsewhere;
    // empty when the callback is.
    std::function<void()> BindState(uint32 kind);

    // Fires the definition's time-0 events once, restarts the clock, sets playing.
    void Start();
    void SetVolume(float volume) { mVolume = volume; }
    float GetVolume() const { return mVolume; }
    void SetPitch(float pitch) { mPitch = pitch; }
    float GetPitch() const { return mPitch; }
    void MarkFinished(float) { mFinished.store(true); }
    bool IsPlaying() const { return mPlaying.load(); }
    bool IsFinished() const { return mFinished.load(); }
    void SetPlaying(bool playing) { mPlaying.store(playing); }
    void SetFinished(bool finished) { mFinished.store(finished); }

    // Hooks of the sound-event actions; they have no effect on output.
    void OnValueHook(float) {}
    void OnPairHook1(float, float) {}
    void OnPairHook2(float, float) {}
    void OnPairHook3(float, float) {}
    void OnPairHook4(float, float) {}

    uint64 mUserValue = 0;
    cAssetKey mName;
    uint32 mId = 0;
    uint64 mPrevEventTime = 0;
    uint64 mCurEventTime = 0;
    cVector4 mPosition;
    int32 mEventCounter = 0;
    // The main backend's loaded sound (null when none) and its channel.
    ZKAudio::cSound* mpSound = nullptr;
    ZKAudio::cChannel mChannel;
    cZKSoundbank* mpDefinition = nullptr;
    cZKChannelTable* mpChannelTable = nullptr;

private:
    std::atomic<float> mVolume{1.0f};
    std::atomic<float> mPitch{0.0f};
    std::atomic<bool> mPlaying{false};
    std::atomic<bool> mFinished{false};
    cTimer mClock;

    std::mutex mCallbackLock;
    tOnLoaded mOnLoaded;
    tOnStarted mOnStarted;
    tOnPaused mOnPaused;
    tOnFinished mOnFinished;
};

// Finished sounds kept for reuse, last returned first.
class cZKSoundPool {
public:
    // A pooled sound or a new one, playing and finished cleared, with one reference for the
    // caller; null when none could be made.
    cZKSound* Take();
    void Put(cZKSound* sound);
    size_t Size();
    void Clear();

private:
    cZKCriticalSection mLock{-1};
    std::vector<tAutoRefCount<cZKSound>, cNewZKSTLAllocator<tAutoRefCount<cZKSound>>> mSounds;
};

// One wav of a module, or the transient load request of the main backend.
class cZKWavEntry : public tAtomicKnown<cIObject> {
public:
    cZKWavEntry() = default;
    cZKWavEntry(const cZKWavEntry& other) { *this = other; }
    cZKWavEntry& operator=(const cZKWavEntry& other) {
        mWavId = other.mWavId;
        mName = other.mName;
        mValueA = other.mValueA;
        mValueB = other.mValueB;
        mLoop = other.mLoop;
        return *this;
    }
    int32 mWavId = 0;
    cAssetKey mName;
    float mValueA = 0.0f;
    float mValueB = 0.0f;
    bool mLoop = false;
};

// A timed action of a soundtrack.
class cZKSoundEvent : public tAtomicKnown<cIObject> {
public:
    typedef void (*tAction)(cZKSound* sound, uint64 userValue, int32 eventId, int32 actionId, float first,
                            float second, int32 third);
    cZKSoundEvent() = default;
    cZKSoundEvent(const cZKSoundEvent& other) { *this = other; }
    cZKSoundEvent& operator=(const cZKSoundEvent& other) {
        mEventId = other.mEventId;
        mActionId = other.mActionId;
        mAction = other.mAction;
        mFirst = other.mFirst;
        mSecond = other.mSecond;
        mThird = other.mThird;
        return *this;
    }
    void Fire(cZKSound* sound, uint64 userValue) {
        if (mAction != nullptr) mAction(sound, userValue, mEventId, mActionId, mFirst, mSecond, mThird);
    }
    int32 mEventId = 0;
    int32 mActionId = 0;
    tAction mAction = nullptr;
    float mFirst = 0.0f;
    float mSecond = 0.0f;
    int32 mThird = 0;
};

class cZKSoundtrackEntry : public tAtomicKnown<cIObject> {
public:
    cZKSoundtrackEntry() = default;
    cZKSoundtrackEntry(cZKSoundEvent* event, uint64 time) : mpEvent(event), mTime(time) {}
    cZKSoundtrackEntry(const cZKSoundtrackEntry& other) { *this = other; }
    cZKSoundtrackEntry& operator=(const cZKSoundtrackEntry& other) {
        mpEvent = other.mpEvent;
        mTime = other.mTime;
        return *this;
    }
    cZKSoundEvent* mpEvent = nullptr;
    uint64 mTime = 0;
};

// A timeline of events.
class cZKSoundtrack : public tAtomicKnown<cIObject> {
public:
    cZKSoundtrack() = default;
    cZKSoundtrack(const cZKSoundtrack& other) { *this = other; }
    cZKSoundtrack& operator=(const cZKSoundtrack& other) {
        mEntries = other.mEntries;
        mSoundtrackId = other.mSoundtrackId;
        return *this;
    }
    std::vector<cZKSoundtrackEntry> mEntries;
    int32 mSoundtrackId = 0;
};

// Fires the entries with from < time <= to (for the window 0..0: the entries at time 0). False when
// the timeline is exhausted (its last time is below `to`, or it is empty).
bool FireEvents(cZKSoundtrack* soundtrack, uint64 from, uint64 to, cZKSound* sound, uint64 userValue);

// A named sound definition of a module.
class cZKSoundbank : public tAtomicKnown<cIObject> {
public:
    cZKSoundbank() = default;
    cZKSoundbank(const cZKSoundbank& other) { *this = other; }
    cZKSoundbank& operator=(const cZKSoundbank& other) {
        mDefinitionId = other.mDefinitionId;
        mpSoundtrack = other.mpSoundtrack;
        mValueA = other.mValueA;
        mValueB = other.mValueB;
        mValueC = other.mValueC;
        mInstanceCount = other.mInstanceCount;
        mInstanceLimit = other.mInstanceLimit;
        mStopValue = other.mStopValue;
        mPitch = other.mPitch;
        return *this;
    }
    uint32 mDefinitionId = 0;
    cZKSoundtrack* mpSoundtrack = nullptr;
    uint32 mValueA = 0;
    uint32 mValueB = 0;
    uint32 mValueC = 0;
    int32 mInstanceCount = 0;
    int32 mInstanceLimit = -1;
    float mStopValue = 0.0f;
    float mPitch = 0.0f;
};

// A named sample buffer that reads no sample data; ready from construction.
class cZKSampleBuffer_Win32 : public tUnknown<cIZKSampleBuffer> {
public:
    cZKSampleBuffer_Win32() = default;
    ~cZKSampleBuffer_Win32() override;

    cIAssetKey* GetName() override { return mName.Get(); }
    bool SetName(const cIAssetKey* name) override;
    bool SetState(int32 state) override;
    int64 ReservedA(int32) override { return 0; }
    bool LoadFromFile(cIObject*) override { return false; }
    // False unless the audio service is active and the asset manager opens the asset.
    bool Load(const cIAssetKey* name, int64 unused) override;
    bool Unload() override { return true; }
    int64 ReservedB(int32) override { return 0; }
    int32 GetSize() override { return mSize; }
    void* GetData() override { return mpData; }
    bool IsReady() const { return mReady; }

private:
    void* mpData = nullptr;
    int32 mSize = 0;
    tAutoRefCount<cIAssetKey> mName;
    bool mReady = true;
};
