// Systems, sounds, channels and groups, and the output thread that mixes them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zkaudio_internal.h"
#include "zkplatform_debug.h"
#include "zkplatform_sync.h"

namespace ZKAudio {

namespace {

// Mixes sounds for one output on a thread of its own. PlaySound puts a voice with its own source
// into a slot; each round, RunOutput lists the voices that are due under mMutex, renders them
// outside it, converts the mix to 16 bits, writes it and paces itself. The public objects share
// one cCore and touch its slots, groups and outputs under the same mutex. A channel handle is a
// slot index plus a generation, so it fails once its slot is freed. Init must come before
// PlaySound, and Close joins the thread before it takes the output away.
constexpr uint32 kChunkFrames = 1024;
constexpr int32 kMaxChannels = 4095;
// 200 ms. An output that paces by blocking may run this far ahead of the clock before RunOutput
// puts the thread to sleep.
constexpr uint64 kDeviceLeadNs = 200000000;  // how far a device may be fed ahead of real time
// Longest idle wait of an output that drops its audio: a play or a stop ends it at once, and the
// frame count is made up when read, so the wait only bounds how long a lost wake goes unseen.
constexpr uint64 kIdleWaitNs = 60000000000ull;

int16 ToPcm16(float v) {
    // Clipping guard: a loud mix saturates instead of wrapping around.
    float s = v * 32768.0f;
    if (s >= 32767.0f) return 32767;
    if (s <= -32768.0f) return -32768;
    return int16(lrintf(s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Voices: reading, looping and linear resampling to the output rate

bool cVoice::Refill() {
    // mChunk was sized in PlaySound for kChunkFrames frames of this sound's channel count, so a
    // full read just fits.
    int64 n = mSource->Read(mChunk.data(), kChunkFrames);
    if (n > 0) {
        mChunkFrames = uint32(n);
        mChunkPos = 0;
        return true;
    }
    if (n < 0) {
        ZKPlatform::DebugOutput("zkaudio: read error while decoding; the sound ends here\n");
        return false;
    }
    // End of the sound: loop when a loop is left (exactly after its last frame).
    int32 loops = mLoopCount.load();
    // mPullIndex is still 0 when the source gave no frame since its start or last rewind; looping
    // such a sound would never produce anything. A count of 0 means no loop is left.
    if (loops == 0 || mPullIndex == 0) return false;
    // Counts below zero loop forever and are left alone. A positive count is the number of
    // repeats: 2 plays the sound three times in all.
    if (loops > 0) mLoopCount.store(loops - 1);
    if (!mSource->Rewind()) return false;
    // The frame index starts again with each loop, so the position that GetPosition reports
    // returns to the start as well.
    mPullIndex = 0;
    n = mSource->Read(mChunk.data(), kChunkFrames);
    if (n <= 0) return false;
    mChunkFrames = uint32(n);
    mChunkPos = 0;
    return true;
}

// Hands out the next source frame as a stereo pair with its index in the sound, refilling the
// chunk when it is used up. On false neither the frame nor the index is written, which lets Render
// keep the last valid index.
bool cVoice::Pull(float* frame, uint64* index) {
    if (mChunkPos >= mChunkFrames && !Refill()) return false;
    const int32 channels = mSound->mChannels;
    const float* s = mChunk.data() + size_t(mChunkPos) * channels;
    frame[0] = s[0];
    frame[1] = channels > 1 ? s[1] : s[0];  // mono plays on both sides; beyond two, the front pair
    ++mChunkPos;
    *index = mPullIndex++;
    return true;
}

// Adds the voice to the mix, so several voices can share one buffer. It keeps two neighbouring
// source frames, mCur and mNxt, and interpolates between them by mFrac. Returns the number of
// frames mixed, which is less than asked when the sound ends inside the block; the rest of the mix
// is left as it was.
uint32 cVoice::Render(float* mix, uint32 frames, float gain, bool* ended) {
    // The first call loads both frames. A sound of a single frame has a valid mCur and no mNxt.
    if (!mPrimed) {
        mPrimed = true;
        mCurValid = Pull(mCur, &mCurIndex);
        mNxtValid = mCurValid && Pull(mNxt, &mNxtIndex);
    }
    uint32 i = 0;
    for (; i < frames && mCurValid; ++i) {
        const float f = float(mFrac);
        // After the last source frame the interpolation runs towards silence instead of reading a
        // frame that does not exist.
        const float nl = mNxtValid ? mNxt[0] : 0.0f, nr = mNxtValid ? mNxt[1] : 0.0f;
        mix[2 * i] += (mCur[0] + (nl - mCur[0]) * f) * gain;
        mix[2 * i + 1] += (mCur[1] + (nr - mCur[1]) * f) * gain;
        // mStep is source frames per output frame. A 22050 Hz sound at 44100 Hz has a step of 0.5,
        // so each source frame serves two output frames; a 96000 Hz sound at 48000 Hz has a step
        // of 2, and the loop below advances twice per output frame.
        mFrac += mStep;
        while (mFrac >= 1.0 && mCurValid) {
            mFrac -= 1.0;
            mCur[0] = mNxt[0];
            mCur[1] = mNxt[1];
            mCurIndex = mNxtIndex;
            mCurValid = mNxtValid;
            // The pull may cross a loop point inside Refill, so the last frame blends into the
            // first one without a gap.
            if (mNxtValid) mNxtValid = Pull(mNxt, &mNxtIndex);
        }
    }
    *ended = !mCurValid;
    return i;
}

// ---------------------------------------------------------------------------------------------
// The core

cVoice* cCore::VoiceOf(uint32 index, uint32 generation) {
    if (mReleased || index >= mSlots.size()) return nullptr;
    cChannelSlot& slot = mSlots[index];
    if (slot.mGeneration != generation || !slot.mVoice) return nullptr;
    return slot.mVoice.get();
}

// Raising the generation is what makes handles to this slot invalid. The caller holds mMutex; one
// that keeps its own reference to the voice first can put off the closing of its source until the
// lock is left.
void cCore::FreeSlot(uint32 index) {
    mSlots[index].mVoice.reset();
    ++mSlots[index].mGeneration;
}

// Multiplies the volumes from the group up through its parents: a group at 0.5 under a parent at
// 0.8 gives 0.4. The walk ends at id 0 or at an unknown group, and the limit of 64 steps ends it
// even if the parents formed a ring. Called under mMutex.
float cCore::GroupGain(uint32 group) {
    float gain = 1.0f;
    for (int depth = 0; group != 0 && depth < 64; ++depth) {
        auto it = mGroups.find(group);
        if (it == mGroups.end()) break;
        gain *= it->second.mVolume;
        group = it->second.mParent;
    }
    return gain;
}

// True when ancestor is the group itself or lies above it in the parent chain, with the same
// 64-step limit as GroupGain. Called under mMutex.
bool cCore::GroupIsIn(uint32 group, uint32 ancestor) {
    for (int depth = 0; group != 0 && depth < 64; ++depth) {
        if (group == ancestor) return true;
        auto it = mGroups.find(group);
        if (it == mGroups.end()) return false;
        group = it->second.mParent;
    }
    return false;
}

// Opens the driver at an index that the caller has already checked; null means it could not be
// opened. Callers run it without mMutex, since opening a device can take time and the output
// thread needs that lock for each block.
std::unique_ptr<cOutput> cCore::OpenDriver(int32 index) {
    const std::string name = mDrivers[size_t(index)].mName;
    // The configured block size is held between 16 and 16384 frames. It applies to the null and
    // wav outputs; an ALSA device reports its own period instead.
    const uint32 block = uint32(std::clamp(mSettings.mBlockFrames, 16, 16384));
    if (name == "null") return OpenNullOutput(mSettings.mOutputRate, block);
    if (name == "wav") return OpenWavOutput(mSettings.mWavPath, mSettings.mOutputRate, block);
    return OpenAlsaOutput(name, mSettings.mOutputRate);
}

// The body of the output thread. Each round takes over a pending output, snapshots the voices to
// play, mixes one block, writes it, waits until the block is due and then books the results. Only
// the snapshot and the booking hold mMutex, so decoding and device writes do not hold up the
// public calls.
void cCore::RunOutput() {
    ZKPlatform::SetThreadName(ZKPlatform::CurrentThreadId(), "zkaudio-output");
    struct cWork {
        // A shared reference keeps the voice alive through the block even if its channel is
        // stopped meanwhile.
        std::shared_ptr<cVoice> mVoice;
        float mGain;
        bool mEnded;
    };
    std::vector<cWork> work;
    std::vector<float> mix;
    std::vector<int16> pcm;
    bool failed = false;
    // t0 is the anchor on the clock and paced the frames sent since then; together they give the
    // time at which the next block is due.
    uint64 t0 = mClock->NowNs(), paced = 0;
    while (!mStop.load()) {
        std::unique_ptr<cOutput> old;
        cOutput* out;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A new output starts with a fresh anchor and a cleared failure, so neither the old
            // device's error nor its timing carries over.
            if (mPendingOutput) {
                old = std::move(mOutput);
                mOutput = std::move(mPendingOutput);
                failed = false;
                t0 = mClock->NowNs();
                paced = 0;
            }
            out = mOutput.get();
            work.clear();
            for (auto& slot : mSlots) {
                cVoice* v = slot.mVoice.get();
                // Gains are fixed here for the whole block, so a volume change is heard from the
                // next block on. A paused voice is left out and so keeps its place in the sound.
                if (v && !v->mPaused && !v->mEnded) work.push_back({slot.mVoice, v->mVolume * GroupGain(v->mGroup), false});
            }
            // Cleared under the lock that saw no channel, so a play after this point wakes the wait;
            // a stop set before it keeps the wake (the stop is set under this lock too).
            if (work.empty() && !mStop.load()) mIdleWake.store(false);
        }
        old.reset();  // closing a device may take a moment; not under the lock
        const uint32 frames = out->BlockFrames();
        const int32 rate = out->Rate();
        if (work.empty() && (failed || out->Discards())) {
            // Nothing plays into an output that drops its audio: wait for a channel instead of
            // mixing silence every block, and count the blocks that passed meanwhile.
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Publishes the pacing state so that GetOutputFrames can work out the blocks
                // passing while this thread sleeps.
                mIdlePace = cIdlePace{true, t0, paced, frames, rate};
            }
            mClock->SleepUntil(mClock->NowNs() + kIdleWaitNs, &mIdleWake);
            std::lock_guard<std::mutex> lock(mMutex);
            // The passed blocks are booked and mOn is cleared under one lock, so GetOutputFrames
            // cannot count them twice. Adding them to paced as well keeps the next block on
            // schedule instead of rushing through the idle time.
            const uint64 skipped = IdleBlocksDue(mClock->NowNs());
            mIdlePace.mOn = false;
            if (mStop.load()) break;
            paced += skipped;
            mOutputFrames += skipped;
            continue;
        }
        mix.assign(size_t(frames) * 2, 0.0f);
        // Rendered without the lock, since a stream may read and decode its file here.
        for (auto& w : work) w.mVoice->Render(mix.data(), frames, w.mGain, &w.mEnded);
        pcm.resize(mix.size());
        for (size_t i = 0; i < mix.size(); ++i) pcm[i] = ToPcm16(mix[i]);
        if (!failed && !out->Write(pcm.data(), frames)) {
            // The device is gone: keep time as the null output does, so plays still end.
            failed = true;
            // Kept until the next Update, which returns it once.
            mThreadError.store(kErrOutputDriverCall);
            t0 = mClock->NowNs();
            paced = 0;
        }
        paced += frames;
        // At 48000 Hz, 48128 paced frames move t0 on by one second and leave 128.
        if (paced >= uint64(rate)) {
            // Whole seconds move into the anchor, so paced * 1e9 never overflows in a long run.
            const uint64 seconds = paced / uint64(rate);
            t0 += seconds * 1000000000ull;
            paced -= seconds * uint64(rate);
        }
        // With 480 frames paced at 48000 Hz the block is due 10 ms after t0.
        const uint64 due = t0 + paced * 1000000000ull / uint64(rate);
        if (failed || out->Paced()) {
            mClock->SleepUntil(due, &mStop);
        } else {
            // A device paces by blocking. One that takes frames faster than it could play them
            // (ALSA's null or file plugins) is held to real time plus its buffer, so that the
            // thread does not spin; a device running ahead of the clock only moves the anchor.
            const uint64 now = mClock->NowNs();
            // Time lost by a late device is added to the anchor and never made up.
            if (due < now) t0 += now - due;
            else if (due > now + kDeviceLeadNs) mClock->SleepUntil(due - kDeviceLeadNs, &mStop);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mOutputFrames += frames;
        for (auto& w : work) {
            cVoice* v = w.mVoice.get();
            // The position moves once per block, to the source frame that the voice has reached.
            v->mPosition = v->mCurIndex;
            if (!w.mEnded) continue;
            v->mEnded = true;
            // While this block was mixed the channel may have been stopped and its slot given to
            // another play, so the slot is freed only if it still holds this very voice.
            if (v->mSlot < mSlots.size() && mSlots[v->mSlot].mVoice == w.mVoice) FreeSlot(v->mSlot);
        }
    }
}

// Counts the frames that fell due since the idle wait began, in whole blocks and beyond those
// already paced. With 1.5 s elapsed at 48000 Hz, blocks of 1024 and nothing paced, 72000 frames
// are due and 71680 (70 blocks) are returned. Gives 0 when the thread is not idle. Called under
// mMutex.
uint64 cCore::IdleBlocksDue(uint64 now) const {
    const cIdlePace& p = mIdlePace;
    if (!p.mOn || p.mFrames == 0 || now < p.mT0) return 0;
    const uint64 elapsed = now - p.mT0;
    const uint64 rate = uint64(p.mRate);
    // Whole seconds and the remainder are scaled separately, so the product with the rate does not
    // overflow after a long time.
    const uint64 due = elapsed / 1000000000ull * rate + elapsed % 1000000000ull * rate / 1000000000ull;
    return due > p.mPaced ? (due - p.mPaced) / p.mFrames * p.mFrames : 0;
}

// The flag is set before the wake, so a sleeper that is woken finds it set.
void cCore::WakeOutput() {
    mIdleWake.store(true);
    mClock->Wake();
}

// Stops and joins the output thread; does nothing when none runs, so Close may be called again.
// Must not be called with mMutex held: it takes that lock itself, and the thread needs it to
// finish its block.
void cCore::StopThread() {
    if (!mThread.IsValid()) return;
    {
        // Under the lock: the output thread either sees the stop before it clears its idle wake,
        // or clears it before the wake below sets it again.
        std::lock_guard<std::mutex> lock(mMutex);
        mStop.store(true);
    }
    WakeOutput();
    mThread.TimedJoin(ZKPlatform::kInfinite);
    mThread.Reset();
}

// ---------------------------------------------------------------------------------------------
// System

eResult cSystem::Create(cSystem** out, const cSystemSettings& settings) {
    if (!out) return kErrInvalidParam;
    if (settings.mOutputRate < 8000 || settings.mOutputRate > 192000) return kErrInvalidParam;
    auto core = std::make_shared<cCore>();
    core->mSettings = settings;
    core->mClock = settings.mClock ? settings.mClock : RealClock();
    core->mDrivers = EnumerateDrivers(settings);
    cGroupState master;
    master.mName = "master";
    core->mGroups[cCore::kMasterGroup] = master;
    cSystem* system = new cSystem();
    system->mCore = core;
    *out = system;
    return kOk;
}

// Closes the output, then deletes the system with every sound and group still registered, so no
// pointer to any of them may be used afterwards. Channels hold their own reference to the core and
// then get kErrInvalidHandle.
eResult cSystem::Release() {
    Close();
    std::vector<cSound*> sounds;
    std::vector<cChannelGroup*> groups;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        mCore->mReleased = true;
        sounds.assign(mCore->mSounds.begin(), mCore->mSounds.end());
        mCore->mSounds.clear();
        // The master's object is null if nobody asked for it; deleting null is harmless.
        for (auto& g : mCore->mGroups) groups.push_back(g.second.mObject);
        mCore->mGroups.clear();
        for (auto& slot : mCore->mSlots) slot.mVoice.reset();
    }
    for (cSound* s : sounds) delete s;
    for (cChannelGroup* g : groups) delete g;
    delete this;
    return kOk;
}

eResult cSystem::GetNumDrivers(int32* count) {
    if (!count) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    *count = int32(mCore->mDrivers.size());
    return kOk;
}

eResult cSystem::GetDriverInfo(int32 index, cDriverInfo* info) {
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    if (!info || index < 0 || size_t(index) >= mCore->mDrivers.size()) return kErrInvalidParam;
    *info = mCore->mDrivers[size_t(index)];
    return kOk;
}

eResult cSystem::GetDriver(int32* index) {
    if (!index) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    *index = mCore->mDriver;
    return kOk;
}

// Before Init this only records the choice. Afterwards it opens the new output and leaves it in
// mPendingOutput for RunOutput to take over; choosing the current driver again does nothing.
eResult cSystem::SetDriver(int32 index) {
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        if (index < 0 || size_t(index) >= mCore->mDrivers.size()) return kErrInvalidParam;
        if (!mCore->mInitialised) {
            mCore->mDriver = index;
            return kOk;
        }
        if (index == mCore->mDriver) return kOk;
    }
    // The new device is opened here, so that a failure is this call's answer; the output
    // thread switches to it at its next block.
    std::unique_ptr<cOutput> output = mCore->OpenDriver(index);
    if (!output) return kErrOutputInit;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    // The lock was dropped while the device opened, so a Close may have come in between.
    if (!mCore->mInitialised) return kErrInitialization;
    mCore->mPendingOutput = std::move(output);
    // The thread may be in its long idle wait on a silent null output and would otherwise switch
    // only when that ends.
    mCore->WakeOutput();
    mCore->mDriver = index;
    return kOk;
}

// Opens the chosen driver, creates the slots and starts the output thread. A failure leaves the
// system uninitialised, so Init can be tried again, as it can after Close.
eResult cSystem::Init(int32 maxChannels, uint32 /*flags*/) {
    if (maxChannels < 1 || maxChannels > kMaxChannels) return kErrInvalidParam;
    int32 driver;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        if (mCore->mInitialised) return kErrInitialized;
        if (mCore->mDrivers.empty()) return kErrOutputNoDrivers;
        driver = mCore->mDriver;
    }
    std::unique_ptr<cOutput> output = mCore->OpenDriver(driver);
    if (!output) return kErrOutputInit;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        // Checked again because another Init may have finished while the device was opened without
        // the lock.
        if (mCore->mInitialised) return kErrInitialized;
        mCore->mOutput = std::move(output);
        mCore->mSlots.assign(size_t(maxChannels), cChannelSlot());
        mCore->mOutputFrames = 0;
        mCore->mThreadError.store(kOk);
        // Close leaves the stop flag set, and a new thread would end at once if it were not
        // cleared before the start.
        mCore->mStop.store(false);
        mCore->mInitialised = true;
    }
    // The thread gets a plain pointer, so the core must outlive it; Release ensures this by
    // joining the thread through Close first.
    cCore* core = mCore.get();
    if (!mCore->mThread.Create([](void* arg) { static_cast<cCore*>(arg)->RunOutput(); }, core)) {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        mCore->mInitialised = false;
        mCore->mOutput.reset();
        return kErrInternal;
    }
    return kOk;
}

eResult cSystem::Update() {
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    if (!mCore->mInitialised) return kErrInitialization;
    // Reading also clears the error, so a lost device is reported by one Update and the following
    // ones return kOk.
    return eResult(mCore->mThreadError.exchange(kOk));
}

// Stops playback and drops all voices, while sounds and groups stay for a later Init.
eResult cSystem::Close() {
    // The join comes first because RunOutput uses its output through a plain pointer outside the
    // lock; taking the output away earlier would leave that pointer dangling.
    mCore->StopThread();
    std::unique_ptr<cOutput> output, pending;
    std::vector<std::shared_ptr<cVoice>> voices;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        output = std::move(mCore->mOutput);
        pending = std::move(mCore->mPendingOutput);
        for (size_t i = 0; i < mCore->mSlots.size(); ++i) {
            if (mCore->mSlots[i].mVoice) voices.push_back(mCore->mSlots[i].mVoice);
            mCore->FreeSlot(uint32(i));
        }
        mCore->mInitialised = false;
    }
    return kOk;  // the output and the voices' files close here, outside the lock
}

// Takes effect from the next CreateSound, which copies the list under the lock.
eResult cSystem::SetAllowedFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    if (mCore->mReleased) return kErrInvalidHandle;
    mCore->mSettings.mAllowedFolders = folders;
    return kOk;
}

// Resolves and probes the file, then decodes all of it into memory unless kModeCreateStream is
// set. The first step that fails gives the result, and out is then not written.
eResult cSystem::CreateSound(const char* path, uint32 mode, cSound** out) {
    if (!out) return kErrInvalidParam;
    auto data = std::make_shared<cSoundData>();
    cSystemSettings settings;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        if (mCore->mReleased) return kErrInvalidHandle;
        settings.mAllowedFolders = mCore->mSettings.mAllowedFolders;
    }
    // The file is resolved and probed outside the lock: the output thread mixes under it.
    eResult r = ResolveSoundPath(settings, path, &data->mPath);
    if (r == kOk) r = ProbeSound(data.get());
    if (r == kOk && !(mode & kModeCreateStream)) r = DecodeWhole(data.get());
    if (r != kOk) return r;
    ReadTags(data.get());
    data->mMode = mode;
    return AddSound(std::move(data), out);
}

// Reads tags and length without a system or an output. 441000 frames at 44100 Hz give 10000 ms; a
// length beyond 32 bits is held at the maximum, and one without a valid rate is 0.
eResult ReadSoundTags(const cSystemSettings& settings, const char* path, std::vector<cTag>* tags, uint32* lengthMs) {
    if (!tags || !lengthMs) return kErrInvalidParam;
    cSoundData data;
    eResult r = ResolveSoundPath(settings, path, &data.mPath);
    if (r == kOk) r = ProbeSound(&data);
    if (r != kOk) return r;
    ReadTags(&data);
    *tags = std::move(data.mTags);
    *lengthMs = data.mRate > 0 ? uint32(std::min<uint64>(data.mFrames * 1000 / uint64(data.mRate), UINT32_MAX)) : 0;
    return kOk;
}

// Takes interleaved 16-bit samples and copies them as floats, so the caller may free its buffer
// after the call. Dividing by 32768 maps -32768 to -1.0 and is undone by ToPcm16.
eResult cSystem::CreateSoundFromMemory(const int16* samples, uint64 frames, int32 channels, int32 rate, uint32 mode,
                                       cSound** out) {
    if (!out || !samples || frames == 0 || channels < 1 || channels > 8 || rate < 8000 || rate > 192000)
        return kErrInvalidParam;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        if (mCore->mReleased) return kErrInvalidHandle;
    }
    auto data = std::make_shared<cSoundData>();
    const size_t count = size_t(frames) * size_t(channels);
    auto pcm = std::make_shared<std::vector<float>>(count);
    for (size_t i = 0; i < count; ++i) (*pcm)[i] = float(samples[i]) / 32768.0f;
    data->mPcm = std::move(pcm);
    data->mRate = rate;
    data->mChannels = channels;
    data->mFrames = frames;
    // The samples are already in memory, so the stream flag is dropped from the mode.
    data->mMode = mode & ~uint32(kModeCreateStream);
    return AddSound(std::move(data), out);
}

// Gives the sound its first loop count, -1 (forever) in loop mode and otherwise 0, and registers
// it so that cSystem::Release can delete it.
eResult cSystem::AddSound(std::shared_ptr<cSoundData> data, cSound** out) {
    data->mLoopCount.store((data->mMode & kModeLoopNormal) ? -1 : 0);
    cSound* sound = new cSound();
    sound->mCore = mCore;
    sound->mData = std::move(data);
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    mCore->mSounds.insert(sound);
    *out = sound;
    return kOk;
}

// New groups sit directly under the master. The caller gets a pointer that stays good until the
// group or the system is released.
eResult cSystem::CreateChannelGroup(const char* name, cChannelGroup** out) {
    if (!out) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    if (mCore->mReleased) return kErrInvalidHandle;
    cChannelGroup* group = new cChannelGroup();
    group->mCore = mCore;
    group->mId = mCore->mNextGroupId++;
    cGroupState state;
    state.mName = name ? name : "";
    state.mParent = cCore::kMasterGroup;
    state.mObject = group;
    mCore->mGroups[group->mId] = state;
    *out = group;
    return kOk;
}

eResult cSystem::GetMasterChannelGroup(cChannelGroup** out) {
    if (!out) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    auto it = mCore->mGroups.find(cCore::kMasterGroup);
    if (it == mCore->mGroups.end()) return kErrInvalidHandle;
    // The master's state exists from Create on, but its object is made at the first request and
    // then shared by all callers.
    if (!it->second.mObject) {
        it->second.mObject = new cChannelGroup();
        it->second.mObject->mCore = mCore;
        it->second.mObject->mId = cCore::kMasterGroup;
    }
    *out = it->second.mObject;
    return kOk;
}

// Starts a new voice of the sound in a slot. The group may be null for the master, and out may be
// null when the caller needs no handle.
eResult cSystem::PlaySound(cSound* sound, cChannelGroup* group, bool paused, cChannel* out) {
    if (!sound || !sound->mData || sound->mCore != mCore) return kErrInvalidParam;
    if (group && group->mCore != mCore) return kErrInvalidParam;
    // A stream gets a decoder of its own for each play; the file is opened here.
    std::unique_ptr<cSource> source;
    eResult r = OpenSource(*sound->mData, &source);
    if (r != kOk) return r;
    auto voice = std::make_shared<cVoice>();
    voice->mSound = sound->mData;
    voice->mSource = std::move(source);
    voice->mSoundObject = sound;
    // The play gets its own copy of the loop count, so a later change on the sound affects only
    // later plays.
    voice->mLoopCount.store(sound->mData->mLoopCount.load());
    voice->mPaused = paused;
    voice->mChunk.resize(size_t(kChunkFrames) * size_t(sound->mData->mChannels));

    std::lock_guard<std::mutex> lock(mCore->mMutex);
    if (mCore->mReleased || !mCore->mInitialised) return kErrInitialization;
    voice->mGroup = group ? group->mId : cCore::kMasterGroup;
    if (!mCore->mGroups.count(voice->mGroup)) return kErrInvalidHandle;
    // A 44100 Hz sound on a 48000 Hz output advances 0.91875 source frames per output frame.
    voice->mStep = double(sound->mData->mRate) / double(mCore->mSettings.mOutputRate);
    // A free channel, else the one playing longest is taken (its handles turn invalid).
    size_t index = mCore->mSlots.size();
    uint64 oldest = UINT64_MAX;
    for (size_t i = 0; i < mCore->mSlots.size(); ++i) {
        const auto& v = mCore->mSlots[i].mVoice;
        if (!v) {
            index = i;
            break;
        }
        // Start numbers only grow, so the smallest belongs to the oldest play. Paused voices count
        // too and can be taken. Init creates at least one slot, so the search always finds an
        // index.
        if (v->mStartSeq < oldest) {
            oldest = v->mStartSeq;
            index = i;
        }
    }
    // Must come before the generation is copied into the handle below; otherwise the new handle
    // would be invalid from the start.
    if (mCore->mSlots[index].mVoice) mCore->FreeSlot(uint32(index));
    voice->mSlot = uint32(index);
    voice->mStartSeq = mCore->mNextStartSeq++;
    mCore->mSlots[index].mVoice = voice;
    // A paused voice needs no wake yet; SetPaused(false) gives it.
    if (!paused) mCore->WakeOutput();
    if (out) {
        out->mCore = mCore;
        out->mIndex = uint32(index);
        out->mGeneration = mCore->mSlots[index].mGeneration;
    }
    return kOk;
}

// Counts the occupied slots, so paused channels are included.
eResult cSystem::GetChannelsPlaying(int32* count) {
    if (!count) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    *count = int32(std::count_if(mCore->mSlots.begin(), mCore->mSlots.end(), [](const cChannelSlot& s) { return s.mVoice != nullptr; }));
    return kOk;
}

// While the thread idles mOutputFrames stands still, so the blocks due by now are added on
// reading.
eResult cSystem::GetOutputFrames(uint64* frames) {
    if (!frames) return kErrInvalidParam;
    std::lock_guard<std::mutex> lock(mCore->mMutex);
    *frames = mCore->mOutputFrames + mCore->IdleBlocksDue(mCore->mClock->NowNs());
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Channel

#define ZK_CHANNEL_VOICE()                                         \
    if (!mCore) return kErrInvalidHandle;                          \
    std::lock_guard<std::mutex> lock(mCore->mMutex);               \
    cVoice* voice = mCore->VoiceOf(mIndex, mGeneration);           \
    if (!voice) return kErrInvalidHandle

eResult cChannel::SetPaused(bool paused) {
    // The macro declares lock and voice and returns from the method when the handle is no longer
    // valid; the lock is then held to the end of the enclosing scope.
    ZK_CHANNEL_VOICE();
    voice->mPaused = paused;
    // The thread may be idling because this was the only voice, so resuming has to wake it.
    if (!paused) mCore->WakeOutput();
    return kOk;
}

eResult cChannel::GetPaused(bool* paused) {
    if (!paused) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    *paused = voice->mPaused;
    return kOk;
}

// Any finite value is accepted: above 1 amplifies, with ToPcm16 limiting the mix, and a negative
// one inverts the signal.
eResult cChannel::SetVolume(float volume) {
    if (!std::isfinite(volume)) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    voice->mVolume = volume;
    return kOk;
}

eResult cChannel::GetVolume(float* volume) {
    if (!volume) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    *volume = voice->mVolume;
    return kOk;
}

// A second Stop on the same handle returns kErrInvalidHandle, since the slot's generation has
// moved on.
eResult cChannel::Stop() {
    std::shared_ptr<cVoice> keep;  // its file closes after the lock is left
    {
        ZK_CHANNEL_VOICE();
        keep = mCore->mSlots[mIndex].mVoice;
        mCore->FreeSlot(mIndex);
    }
    return kOk;
}

// A paused channel still counts as playing. The output thread frees the slot as soon as the sound
// ends, so the caller then sees kErrInvalidHandle.
eResult cChannel::IsPlaying(bool* playing) {
    if (!playing) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    *playing = !voice->mEnded;
    return kOk;
}

// The position is in frames of the sound, not of the output: frame 22050 of a 44100 Hz sound is
// 500 ms at any output rate. It is as fresh as the last finished block.
eResult cChannel::GetPosition(uint32* position, eTimeUnit unit) {
    if (!position) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    uint64 frames = voice->mPosition;
    if (unit == kTimeUnitPcm) *position = uint32(std::min<uint64>(frames, UINT32_MAX));
    else if (unit == kTimeUnitMs) *position = uint32(frames * 1000 / uint64(voice->mSound->mRate));
    else return kErrInvalidParam;
    return kOk;
}

// Sets the repeats left for this play only; -1 loops forever and 0 ends at the next end of the
// sound.
eResult cChannel::SetLoopCount(int32 count) {
    if (count < -1) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    voice->mLoopCount.store(count);
    return kOk;
}

// Refill counts down as it loops, so this is the number of repeats left, not the number first set.
eResult cChannel::GetLoopCount(int32* count) {
    if (!count) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    *count = voice->mLoopCount.load();
    return kOk;
}

// A null group moves the channel to the master. The new group's volume counts from the next block.
eResult cChannel::SetChannelGroup(cChannelGroup* group) {
    ZK_CHANNEL_VOICE();
    if (group && group->mCore != mCore) return kErrInvalidParam;
    uint32 id = group ? group->mId : cCore::kMasterGroup;
    if (!mCore->mGroups.count(id)) return kErrInvalidHandle;
    voice->mGroup = id;
    return kOk;
}

eResult cChannel::GetCurrentSound(cSound** sound) {
    if (!sound) return kErrInvalidParam;
    ZK_CHANNEL_VOICE();
    *sound = voice->mSoundObject;
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Channel group

#define ZK_GROUP_STATE()                                           \
    std::lock_guard<std::mutex> lock(mCore->mMutex);               \
    auto it = mCore->mGroups.find(mId);                            \
    if (mCore->mReleased || it == mCore->mGroups.end()) return kErrInvalidHandle

// Reaches the voices of this group and its subgroups through GroupGain at the next block; the
// channels' own volumes do not change.
eResult cChannelGroup::SetVolume(float volume) {
    if (!std::isfinite(volume)) return kErrInvalidParam;
    ZK_GROUP_STATE();
    it->second.mVolume = volume;
    return kOk;
}

eResult cChannelGroup::GetVolume(float* volume) {
    if (!volume) return kErrInvalidParam;
    ZK_GROUP_STATE();
    *volume = it->second.mVolume;
    return kOk;
}

// Stops the voices of this group and of the groups below it. The references collected here are
// dropped after the lock is left, so files do not close under it.
eResult cChannelGroup::Stop() {
    std::vector<std::shared_ptr<cVoice>> stopped;
    {
        ZK_GROUP_STATE();
        for (size_t i = 0; i < mCore->mSlots.size(); ++i) {
            auto& v = mCore->mSlots[i].mVoice;
            if (v && mCore->GroupIsIn(v->mGroup, mId)) {
                stopped.push_back(v);
                mCore->FreeSlot(uint32(i));
            }
        }
    }
    return kOk;
}

eResult cChannelGroup::GetName(std::string* name) {
    if (!name) return kErrInvalidParam;
    ZK_GROUP_STATE();
    *name = it->second.mName;
    return kOk;
}

// Removes the group without stopping anything: its voices and child groups move up to its parent
// and play on without this group's volume.
eResult cChannelGroup::Release() {
    {
        ZK_GROUP_STATE();
        // The master must stay, because new groups and plays without a group are attached to it.
        if (mId == cCore::kMasterGroup) return kErrInvalidParam;
        const uint32 parent = it->second.mParent;
        for (auto& slot : mCore->mSlots)
            if (slot.mVoice && slot.mVoice->mGroup == mId) slot.mVoice->mGroup = parent;
        for (auto& g : mCore->mGroups)
            if (g.second.mParent == mId) g.second.mParent = parent;
        mCore->mGroups.erase(it);
    }
    // Deleted outside the block above, since the lock guard there still needs the mutex reached
    // through mCore.
    delete this;
    return kOk;
}

// ---------------------------------------------------------------------------------------------
// Sound

eResult cSound::GetLength(uint32* length, eTimeUnit unit) {
    if (!length) return kErrInvalidParam;
    const uint64 frames = mData->mFrames;
    if (unit == kTimeUnitMs) *length = uint32(std::min<uint64>(frames * 1000 / uint64(mData->mRate), UINT32_MAX));
    else if (unit == kTimeUnitPcm) *length = uint32(std::min<uint64>(frames, UINT32_MAX));
    else return kErrInvalidParam;
    return kOk;
}

eResult cSound::GetNumTags(int32* count) {
    if (!count) return kErrInvalidParam;
    *count = int32(mData->mTags.size());
    return kOk;
}

eResult cSound::GetTag(int32 index, cTag* tag) {
    if (!tag) return kErrInvalidParam;
    if (index < 0 || size_t(index) >= mData->mTags.size()) return kErrTagNotFound;
    *tag = mData->mTags[size_t(index)];
    return kOk;
}

eResult cSound::GetMode(uint32* mode) {
    if (!mode) return kErrInvalidParam;
    *mode = mData->mMode;
    return kOk;
}

// Applies to plays started from now on; channels already playing keep the count they copied in
// PlaySound.
eResult cSound::SetLoopCount(int32 count) {
    if (count < -1) return kErrInvalidParam;
    mData->mLoopCount.store(count);
    return kOk;
}

// Either pointer may be null when the caller does not want that value.
eResult cSound::GetFormat(int32* rate, int32* channels) {
    if (rate) *rate = mData->mRate;
    if (channels) *channels = mData->mChannels;
    return kOk;
}

// Frees every channel that plays this sound before deleting it, so GetCurrentSound cannot return a
// pointer to a deleted sound.
eResult cSound::Release() {
    std::vector<std::shared_ptr<cVoice>> stopped;
    {
        std::lock_guard<std::mutex> lock(mCore->mMutex);
        for (size_t i = 0; i < mCore->mSlots.size(); ++i) {
            auto& v = mCore->mSlots[i].mVoice;
            if (v && v->mSoundObject == this) {
                stopped.push_back(v);
                mCore->FreeSlot(uint32(i));
            }
        }
        // Taken off the list so that cSystem::Release does not delete it a second time.
        mCore->mSounds.erase(this);
    }
    delete this;
    return kOk;
}

}  // namespace ZKAudio
