#pragma once
// The audio service that produces sound (class 428, added as service 70). It owns up to eight
// systems of the audio layer, one per category (0 main, 1 music, 2 effects, 3 front end, 4 game),
// each with its own output driver, master volume and "primary" group. Systems are created only on
// the audio thread, which also advances them every 10 ms and reaps one finished sound per pass.
//
// Threads: the play, pause, stop, driver and volume calls come from the main thread and act on the
// layer directly (it is thread-safe); "loaded" and "started" are reported on the caller's thread.
// What the audio thread finds (a sound finished) is posted through the event handler, so that
// every callback runs on the main thread. Locks: mActiveLock before the pool's lock; mSystemLock is taken
// alone.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zkaudio.h"
#include "zkaudioservice.h"
#include "zkconfigevent.h"
#include "zkcriticalsection.h"
#include "zkeventhandler.h"
#include "zksound.h"

// A sound's state change found by the audio thread, carried to the main thread (event 244).
class cZKEvent_OnSoundState : public cZKEvent {
public:
    static constexpr uint32 kIID = 244;
    cZKEvent_OnSoundState() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnSoundState"; }
    // The callback with its arguments, bound when the state was found.
    std::function<void()> mCall;
};

class cZKAudio_FMOD : public cZKAudioServiceBase {
public:
    static constexpr uint32 kPassMs = 10;
    // The pass interval while nothing plays and nothing is asked: a play, a request and the
    // shutdown wake the thread at once, so an idle pass has nothing to do but report an error
    // the output met meanwhile; a long interval keeps an idle program from waking for it.
    static constexpr uint32 kIdlePassMs = 60000;
    static constexpr int32 kMaxChannels = 512;
    // How long Init waits for the audio thread's start-up at most.
    static constexpr uint32 kStartWaitMs = 10000;
    // Builds the layer's settings of one system (tests: their clocks and wav files). The service
    // always replaces the allowed folders with those of the configuration.
    typedef std::function<ZKAudio::cSystemSettings(uint32 system)> tLayerSettingsFn;

    cZKAudio_FMOD();
    ~cZKAudio_FMOD() override;

    // cIZKService
    bool Init() override;
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    const char* GetName() override { return "cZKAudio_FMOD"; }

    // cIZKAudio
    bool SetOutputDriver(uint32 system, int32 driverIndex) override;
    bool SetOutputDriverById(uint32 system, uint32 driverId) override;
    uint32 GetOutputDriverId(uint32 system) override;
    tDriverList GetOutputDrivers() override;
    void SetVolume(uint32 system, float volume) override;
    void PlaySoundEvent(uint32 system, const cAssetKey& name, cVector4 position, int32 parameter,
                        cIConfig* result) override;
    void PlaySound(uint32 system, cZKSound* sound, cIConfig* result) override;
    void PlaySoundConfig(cIConfig* description, cIConfig* result) override;
    void PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32 parameter) override;
    void PauseSound(const cAssetKey& name, bool paused) override;
    bool StopSound(const cAssetKey& name) override;
    bool IsActive() override { return mInitialised.load() && mRunning.load(); }
    bool LoadSoundEvents(const cIAssetKey* description) override;
    bool AcquireSound(cZKSound** out) override;
    void PlaySampleBuffer(uint32 system, cZKSound* sound, const int16* samples, uint32 count, int32 rate) override;
    bool ReadTags(const char* path, cIConfig* result) override;

    // cIZKStartable: the audio thread.
    uint32 Run(cIZKThread* thread) override;

    // Event handlers (main thread).
    uint32 OnTriggerSFX(cZKEvent_OnTriggerSFX* event);
    uint32 OnSoundState(cZKEvent_OnSoundState* event);
    // A change of the setting audioMusicFolders: the folders are read again and apply to the
    // sounds made from then on.
    uint32 OnConfig(cZKEvent_OnConfig* event);

    // Not part of the interface. Set before Init.
    void SetLayerSettings(tLayerSettingsFn fn) { mLayerSettings = std::move(fn); }
    // The folders sounds must lie in, as given to the layer (read from the configuration at Init
    // and again when audioMusicFolders changes: the media folder and ZKSound::MusicFolders).
    std::vector<std::string> GetAllowedFolders();
    // Waits until a pass of the audio thread that began after this call has ended; false on time-out.
    bool WaitForPass(uint32 timeoutMs);
    // True when no sound is tracked and no driver request waits.
    bool IsIdle();
    bool HasSystem(uint32 system);
    // The thread id that created the system (0 when none).
    uint32 GetSystemCreator(uint32 system);
    float GetSystemVolume(uint32 system);
    size_t GetActiveCount();
    size_t GetPoolCount();

    // Setting keys read at Init.
    static const char* const kKeyMusicFolders;

private:
    struct cSystemSlot {
        ZKAudio::cSystem* mpSystem = nullptr;
        ZKAudio::cChannelGroup* mpGroup = nullptr;
        int32 mDriver = 0;
        float mVolume = 1.0f;
        bool mPending = false;
        int32 mPendingDriver = 0;
        uint32 mCreator = 0;
    };
    typedef std::vector<tAutoRefCount<cZKSound>, cNewZKSTLAllocator<tAutoRefCount<cZKSound>>> tSoundList;

    bool DoInit();
    void Update();
    // Audio thread: makes system s on driver d (a pending request).
    void CreateSystem(uint32 s, int32 driver);
    void EnumDrivers(ZKAudio::cSystem* system, int32 current);
    void SetDriver(uint32 s, int32 driver);
    void ReleaseSystems();
    // Under mActiveLock.
    bool UpdateSoundState(cZKSound* sound);
    void ReleaseSound(cZKSound* sound);
    void SetSoundPaused(cZKSound* sound, bool paused);
    cZKSound* FindPlaying(const cAssetKey& name);
    bool IsListed(cZKSound* sound);

    void PlayKeyedSound(uint32 s, const cAssetKey& key, const cVector4& position, cIConfig* result);
    // Loads and starts the sound from a transient load request for its name.
    void PlayEntry(uint32 s, cZKSound* sound, bool loop, float values, cIConfig* result);
    bool LoadSound(uint32 s, cZKSound* sound, cZKWavEntry* entry, cIConfig* result);
    // Readies a sound the caller hands in for a new play; false (logged by `where`) when the
    // service is not active, the sound has no name or is still playing.
    bool TakeCallerSound(cZKSound* sound, const char* where);
    void ReadTags(cZKSound* sound, cIConfig* result);
    bool StartSound(uint32 s, cZKSound* sound);
    uint32 NextSoundId(cIConfig* result);
    // Runs the state callback on the main thread through the event handler.
    void PostState(cZKSound* sound, uint32 kind);
    ZKAudio::cSystem* GetSystem(uint32 s, ZKAudio::cChannelGroup** group = nullptr);
    void ReadFolders();

    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStartDone{false};

    std::mutex mSystemLock;
    cSystemSlot mSystems[kAudioMaxSystems];
    tDriverList mDrivers;
    int32 mDriverCount = 0;
    std::vector<std::string> mAllowedFolders;
    tLayerSettingsFn mLayerSettings;

    tAutoRefCount<CallbackBase> mTriggerCallback;
    tAutoRefCount<CallbackBase> mStateCallback;
    tAutoRefCount<CallbackBase> mConfigCallback;
    tAutoRefCount<cIZKEventHandler> mHandler;

    cZKSoundPool mPool;
    tSoundList mActive;
    cZKCriticalSection mActiveLock{-1};
    cZKSemaphore mWake{-1};
    std::atomic<uint32> mSoundIds{0};

    std::mutex mPassLock;
    std::condition_variable mPassDone;
    uint64 mPassesStarted = 0;
    uint64 mPassesEnded = 0;
};
