#pragma once
// The audio layer: systems with output drivers, sounds decoded from files, channels mixed on
// the layer's own output thread, channel groups with volumes. Shaped after the calls the audio
// service makes (create, init, drivers, update, sounds with tags and lengths, channels with
// pause, volume, stop, position and loops) and answering with the result codes it expects.
//
// Threads: every call may come from any thread. Creating a sound opens its file, reads its
// header, tags and length on the caller's thread (a sample is also decoded there); decoding of
// streams, mixing and output run on the system's output thread. No other call waits longer
// than for a lock.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zkplatform_types.h"

namespace ZKAudio {

// Result codes (0 = success). The numbers are the ones the audio service tests for.
enum eResult : int32 {
    kOk = 0,
    kErrFileBad = 13,          // the file could not be read
    kErrFileNotFound = 18,     // no such file
    kErrFormat = 19,           // not a format the decoder knows
    kErrInitialization = 26,   // the system is not initialised
    kErrInitialized = 27,      // the system is initialised already
    kErrInternal = 28,
    kErrInvalidHandle = 30,    // the channel, sound or group is gone
    kErrInvalidParam = 31,     // a bad argument, a refused path or a URL
    kErrMemory = 38,
    kErrOutputDriverCall = 49, // the output device failed while in use
    kErrOutputInit = 51,       // the output device could not be opened
    kErrOutputNoDrivers = 52,
    kErrTagNotFound = 63,
};

// The text of a result code; "Unknown error." for a value this layer does not use.
const char* ResultText(int32 result);

// Sound modes, combined with |.
enum eMode : uint32 {
    kModeDefault = 0,
    kModeLoopOff = 0x1,
    kModeLoopNormal = 0x2,
    kMode2D = 0x8,
    kModeCreateStream = 0x80,  // decode while playing (else the whole file is decoded at creation)
};

enum eTimeUnit : uint32 { kTimeUnitMs = 1, kTimeUnitPcm = 2 };

// Where a tag came from; the name is always the container's own raw name.
enum eTagType : int32 {
    kTagId3v1 = 1,       // names "TITLE", "ARTIST", "ALBUM", "YEAR", "COMMENT", "TRACK", "GENRE"
    kTagId3v2 = 2,       // four-character frame ids ("TIT2", "TPE1", ...)
    kTagVorbisComment = 3,  // Ogg Vorbis, Opus and FLAC comment names ("TITLE", "DATE", ...)
    kTagRiffInfo = 4,    // WAV INFO chunk ids ("INAM", "IART", ...)
};
enum eTagDataType : int32 { kTagDataString = 3 };  // text is UTF-8

struct cTag {
    eTagType mType;
    eTagDataType mDataType;
    std::string mName;
    std::string mData;
};

// One output driver of the list a system offers.
struct cDriverInfo {
    std::string mName;         // stable: "default", an ALSA hint name, "null" or "wav"
    int32 mSystemRate = 0;     // Hz
    int32 mSpeakerMode = 0;    // kSpeakerStereo
    int32 mSpeakerModeChannels = 0;
};
constexpr int32 kSpeakerStereo = 3;

// The time source of the paced outputs (`null`, `wav`). Tests inject a manual clock so that
// timing is exact and independent of the machine's load.
class cClock {
public:
    virtual ~cClock() = default;
    virtual uint64 NowNs() = 0;
    // Returns when NowNs() >= deadline or when *stop became true (after a Wake).
    virtual void SleepUntil(uint64 deadlineNs, const std::atomic<bool>* stop) = 0;
    // Wakes sleepers so that they re-test their stop flag.
    virtual void Wake() = 0;
};
// The monotonic clock.
std::shared_ptr<cClock> RealClock();

// A clock that moves only when told to.
class cManualClock : public cClock {
public:
    uint64 NowNs() override;
    void SleepUntil(uint64 deadlineNs, const std::atomic<bool>* stop) override;
    void Wake() override;
    void Advance(uint64 ns);
    // Waits (up to timeoutMs of real time) until a sleeper waits for a deadline still ahead,
    // that is until the output thread has done everything due up to now. False on time-out.
    bool WaitIdle(uint32 timeoutMs);

private:
    struct cState;
    std::shared_ptr<cState> mState = MakeState();
    static std::shared_ptr<cState> MakeState();
};

// A clock that jumps to every deadline at once: paced outputs run as fast as the machine
// allows (long files in tests, benchmarks).
class cFreeRunningClock : public cClock {
public:
    uint64 NowNs() override { return mNow.load(); }
    void SleepUntil(uint64 deadlineNs, const std::atomic<bool>*) override {
        if (deadlineNs > mNow.load()) mNow.store(deadlineNs);
    }
    void Wake() override {}

private:
    std::atomic<uint64> mNow{0};
};

class cSystem;
class cSound;
class cChannelGroup;
struct cCore;

// A channel: one play of a sound. A value handle; once the play ended or was stopped (or the
// channel was taken for another play) every call answers kErrInvalidHandle.
class cChannel {
public:
    cChannel() = default;
    eResult SetPaused(bool paused);
    eResult GetPaused(bool* paused);
    eResult SetVolume(float volume);
    eResult GetVolume(float* volume);
    eResult Stop();
    // kOk with false only in the short time between the end and the reaping of a play.
    eResult IsPlaying(bool* playing);
    // The position within the sound of what the output has played (wraps at each loop).
    eResult GetPosition(uint32* position, eTimeUnit unit);
    // -1 loops forever, 0 plays once, n repeats n more times. Counts down while playing.
    eResult SetLoopCount(int32 count);
    eResult GetLoopCount(int32* count);
    eResult SetChannelGroup(cChannelGroup* group);
    eResult GetCurrentSound(cSound** sound);
    bool IsValid() const { return mCore != nullptr; }

private:
    friend class cSystem;
    std::shared_ptr<cCore> mCore;
    uint32 mIndex = 0;
    uint32 mGeneration = 0;
};

// A channel group: a volume applied to its channels (and to its child groups). The master
// group of a system parents every group created.
class cChannelGroup {
public:
    eResult SetVolume(float volume);
    eResult GetVolume(float* volume);
    // Stops every channel of the group and its children.
    eResult Stop();
    eResult GetName(std::string* name);
    // Frees a created group (its channels move to the master group); the master group stays.
    eResult Release();

private:
    friend class cSystem;
    friend class cChannel;
    friend struct cCore;
    cChannelGroup() = default;
    std::shared_ptr<cCore> mCore;
    uint32 mId = 0;
};

// A sound: a file opened for playing.
class cSound {
public:
    eResult GetLength(uint32* length, eTimeUnit unit);
    eResult GetNumTags(int32* count);
    eResult GetTag(int32 index, cTag* tag);
    eResult GetMode(uint32* mode);
    // Loop count used by the plays started afterwards (-1 forever, 0 once).
    eResult SetLoopCount(int32 count);
    eResult GetFormat(int32* rate, int32* channels);
    // Stops the channels playing it and frees it.
    eResult Release();

private:
    friend class cSystem;
    friend struct cCore;
    cSound() = default;
    std::shared_ptr<cCore> mCore;
    std::shared_ptr<struct cSoundData> mData;
};

// Settings read before Init.
struct cSystemSettings {
    int32 mOutputRate = 48000;
    // Samples per block mixed by the paced outputs (480 = 10 ms at 48 kHz).
    int32 mBlockFrames = 480;
    // When not empty, a `wav` driver that writes the mix to this file joins the driver list.
    std::string mWavPath;
    // Time source of the paced outputs; null = the monotonic clock.
    std::shared_ptr<cClock> mClock;
    // ALSA devices are probed and listed unless this is false (tests of the headless list).
    bool mUseAlsa = true;
    // Folders a sound's file must lie in (after resolving links); empty = any regular file.
    std::vector<std::string> mAllowedFolders;
};

class cSystem {
public:
    static eResult Create(cSystem** out, const cSystemSettings& settings = cSystemSettings());
    // Closes the system and frees it with every sound, group and channel.
    eResult Release();

    eResult GetNumDrivers(int32* count);
    eResult GetDriverInfo(int32 index, cDriverInfo* info);
    eResult GetDriver(int32* index);
    // Before Init chooses the driver Init opens; after it switches the running output.
    eResult SetDriver(int32 index);

    // Opens the current driver and starts the output thread. maxChannels: 1-4095.
    eResult Init(int32 maxChannels, uint32 flags);
    // Reports a failure of the output thread (kErrOutputDriverCall); otherwise kOk.
    eResult Update();
    // Stops the output thread and closes the output; the system can be initialised again.
    eResult Close();

    // Replaces the folders that sounds created from now on must lie in (mAllowedFolders of the
    // settings; empty = any regular file). Sounds already made keep playing.
    eResult SetAllowedFolders(const std::vector<std::string>& folders);
    eResult CreateSound(const char* path, uint32 mode, cSound** out);
    eResult CreateStream(const char* path, uint32 mode, cSound** out) {
        return CreateSound(path, mode | kModeCreateStream, out);
    }
    // A sound made from samples the caller holds (copied; no file, so no folder check): `frames`
    // frames of `channels` interleaved 16-bit samples (1 to 8) at `rate` Hz (8000 to 192000).
    // kModeCreateStream is ignored. kErrInvalidParam for no samples or a format out of range.
    eResult CreateSoundFromMemory(const int16* samples, uint64 frames, int32 channels, int32 rate, uint32 mode,
                                  cSound** out);
    eResult CreateChannelGroup(const char* name, cChannelGroup** out);
    eResult GetMasterChannelGroup(cChannelGroup** out);
    // group null = the master group.
    eResult PlaySound(cSound* sound, cChannelGroup* group, bool paused, cChannel* out);
    eResult GetChannelsPlaying(int32* count);
    // Frames the output has played since Init (for tests and statistics).
    eResult GetOutputFrames(uint64* frames);

private:
    cSystem() = default;
    ~cSystem() = default;
    // Makes the sound object of prepared data and keeps it with the system.
    eResult AddSound(std::shared_ptr<struct cSoundData> data, cSound** out);
    std::shared_ptr<cCore> mCore;
};

// The driver list a system would offer with these settings: ALSA devices that can be opened
// ("default" first), then "null", then "wav" when a path is set.
std::vector<cDriverInfo> EnumerateDrivers(const cSystemSettings& settings);

// The tags and length (milliseconds) of a sound file, read as CreateSound reads them (the folder
// rule of the settings' mAllowedFolders, the formats the layer decodes) without decoding or
// playing it. kOk when the file is such a sound.
eResult ReadSoundTags(const cSystemSettings& settings, const char* path, std::vector<cTag>* tags, uint32* lengthMs);

}  // namespace ZKAudio
