#pragma once
// What the parts of the audio layer share: decoded sources, outputs and the system's state.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "zkaudio.h"
#include "zkplatform_thread.h"

namespace ZKAudio {

// ---------------------------------------------------------------------------------------------
// Sounds and their sources

struct cSoundData {
    std::string mPath;  // resolved
    uint32 mMode = 0;
    int32 mRate = 0;
    int32 mChannels = 0;
    uint64 mFrames = 0;
    int32 mMajorFormat = 0;  // libsndfile's SF_FORMAT_TYPEMASK part
    std::vector<cTag> mTags;
    // A sample's whole decoded sound, interleaved; empty for a stream.
    std::shared_ptr<const std::vector<float>> mPcm;
    std::atomic<int32> mLoopCount{0};
};

// Frames of one sound in the file's own channel layout.
class cSource {
public:
    virtual ~cSource() = default;
    // Reads up to `frames` frames; 0 at the end, -1 on a read error.
    virtual int64 Read(float* out, int64 frames) = 0;
    virtual bool Rewind() = 0;
};

// Checks the path (no URL, a regular file, inside an allowed folder) and resolves it.
eResult ResolveSoundPath(const cSystemSettings& settings, const char* path, std::string* resolved);
// Opens the file's header: format, rate, channels, length. The sound's path is resolved.
eResult ProbeSound(cSoundData* sound);
// A decoder over the sound's file (a stream) or over its decoded samples.
eResult OpenSource(const cSoundData& sound, std::unique_ptr<cSource>* out);
// Decodes the whole file into sound->mPcm.
eResult DecodeWhole(cSoundData* sound);
// Fills sound->mTags with the file's tags by their raw names.
void ReadTags(cSoundData* sound);

// ---------------------------------------------------------------------------------------------
// Outputs

class cOutput {
public:
    virtual ~cOutput() = default;
    // True when the mixer must pace itself by the clock (the output does not block).
    virtual bool Paced() const = 0;
    // True when what is written is dropped: silence then need not be mixed block by block.
    virtual bool Discards() const { return false; }
    virtual int32 Rate() const = 0;
    virtual uint32 BlockFrames() const = 0;
    // Plays interleaved stereo frames; false when the device failed for good.
    virtual bool Write(const int16* frames, uint32 count) = 0;
};

std::unique_ptr<cOutput> OpenNullOutput(int32 rate, uint32 blockFrames);
// Null when the file cannot be created.
std::unique_ptr<cOutput> OpenWavOutput(const std::string& path, int32 rate, uint32 blockFrames);
// Null when the device cannot be opened or configured.
std::unique_ptr<cOutput> OpenAlsaOutput(const std::string& name, int32 rate);
// Output-capable ALSA devices that open now, "default" first.
std::vector<std::string> AlsaDeviceNames();

// ---------------------------------------------------------------------------------------------
// The system

// One play of a sound. The mixer state is touched only by the output thread; the controls
// are guarded by the core's mutex.
struct cVoice {
    std::shared_ptr<cSoundData> mSound;
    std::unique_ptr<cSource> mSource;
    cSound* mSoundObject = nullptr;
    std::atomic<int32> mLoopCount{0};
    // Controls.
    float mVolume = 1.0f;
    bool mPaused = false;
    uint32 mGroup = 0;
    uint64 mStartSeq = 0;
    uint32 mSlot = 0;
    // Published by the output thread after each block.
    uint64 mPosition = 0;
    bool mEnded = false;

    // Mixer state.
    double mStep = 1.0;
    double mFrac = 0.0;
    bool mPrimed = false;
    bool mCurValid = false, mNxtValid = false;
    float mCur[2] = {0, 0}, mNxt[2] = {0, 0};
    uint64 mCurIndex = 0, mNxtIndex = 0, mPullIndex = 0;
    std::vector<float> mChunk;
    uint32 mChunkFrames = 0, mChunkPos = 0;

    // Adds up to `frames` stereo frames times gain into mix; sets *ended when the sound ended
    // (on the exact frame), returning the frames it produced.
    uint32 Render(float* mix, uint32 frames, float gain, bool* ended);

private:
    bool Pull(float* frame, uint64* index);
    bool Refill();
};

struct cChannelSlot {
    uint32 mGeneration = 1;
    std::shared_ptr<cVoice> mVoice;  // null = free
};

struct cGroupState {
    std::string mName;
    uint32 mParent = 0;  // 0 = none (the master group)
    float mVolume = 1.0f;
    cChannelGroup* mObject = nullptr;
};

struct cCore : std::enable_shared_from_this<cCore> {
    std::mutex mMutex;
    cSystemSettings mSettings;
    std::shared_ptr<cClock> mClock;
    std::vector<cDriverInfo> mDrivers;
    int32 mDriver = 0;
    bool mInitialised = false;
    bool mReleased = false;
    std::vector<cChannelSlot> mSlots;
    std::map<uint32, cGroupState> mGroups;
    uint32 mNextGroupId = 2;
    std::set<cSound*> mSounds;
    uint64 mNextStartSeq = 1;
    uint64 mOutputFrames = 0;
    // While the output thread waits idle (under mMutex): the pacing it resumes from, so that
    // the frame count is brought up to date when it is read, not by waking the thread.
    struct cIdlePace {
        bool mOn = false;
        uint64 mT0 = 0, mPaced = 0;
        uint32 mFrames = 0;
        int32 mRate = 0;
    } mIdlePace;

    std::unique_ptr<cOutput> mOutput;        // owned by the output thread while it runs
    std::unique_ptr<cOutput> mPendingOutput; // a driver switch waiting for the output thread
    ZKPlatform::cOSThread mThread;
    std::atomic<bool> mStop{false};
    // Set when a channel may have started (or the thread must stop or switch outputs): ends the
    // output thread's idle wait.
    std::atomic<bool> mIdleWake{false};
    std::atomic<int32> mThreadError{kOk};

    static constexpr uint32 kMasterGroup = 1;

    // Under mMutex: the voice of a live handle, else null.
    cVoice* VoiceOf(uint32 index, uint32 generation);
    // Under mMutex: frees the channel of a voice (its handles turn invalid).
    void FreeSlot(uint32 index);
    float GroupGain(uint32 group);
    bool GroupIsIn(uint32 group, uint32 ancestor);
    std::unique_ptr<cOutput> OpenDriver(int32 index);
    void RunOutput();
    void StopThread();
    // Under mMutex or not: ends an idle wait of the output thread.
    void WakeOutput();
    // Under mMutex: the whole blocks an idle output let pass by `now`, beyond those counted.
    uint64 IdleBlocksDue(uint64 now) const;
};

}  // namespace ZKAudio
