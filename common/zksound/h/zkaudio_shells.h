#pragma once
// Two audio services without an output path. Their device check always fails, so they never
// become active: every audio request is accepted silently or answered with false or 0.
// cZKAudio_Win32 is class 71; cZKAudioDirectSound has a creator that no factory registers.
#include <vector>

#include "zkaudioservice.h"
#include "zkcriticalsection.h"

// What the two shells share: Init's device check, the tick, Shutdown's steps.
class cZKAudioShell : public cZKAudioServiceBase {
public:
    ~cZKAudioShell() override;
    bool Init() override;
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    const char* GetName() override { return "cZKAudio"; }
    bool IsThreadStarted() { return GetThreadCount() != 0; }

protected:
    // The device check of Init; true only when the device opened.
    virtual bool CheckDevice() = 0;
    // The work step OnTick runs when no worker thread does it.
    virtual bool DoWork() = 0;
    // Shutdown's own step of the class, after the thread and the subscription are gone.
    virtual void ShutdownDevice() = 0;

    std::atomic<bool> mInitialised{false};
    bool mUseThread = true;
    std::atomic<bool> mRunning{false};
    tAutoRefCount<CallbackBase> mTriggerCallback;
    cZKSemaphore mWake{-1};
};

class cZKAudio_Win32 : public cZKAudioShell {
public:
    // A looping cue the device would keep playing; none is ever made without a device.
    class cLoopingCue : public tAtomicKnown<cIObject> {};

    cZKAudio_Win32() = default;
    ~cZKAudio_Win32() override;

    bool StopSound(const cAssetKey& name) override;
    void SetCurrentTrack(const cAssetKey& name, float volume) override;
    void StopCurrentTrack() override;
    bool IsActive() override { return mInitialised.load() && mRunning.load() && mpDevice != nullptr; }
    void PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32 parameter) override {
        PlayModuleEvent(kSoundModuleFrontEnd, name, position, parameter);
    }
    uint32 Run(cIZKThread*) override { return 0; }
    // Not part of the audio interface: plays the name of the event module (nothing happens).
    void PlayModuleSoundEvent(const cAssetKey& name, cVector4 position, int32 parameter) {
        PlayModuleEvent(kSoundModuleEvents, name, position, parameter);
    }

    float GetTrackVolume() const { return mTrackVolume; }
    bool IsTrackPending() const { return mTrackPending; }

protected:
    bool CheckDevice() override;
    bool DoWork() override { return false; }
    void ShutdownDevice() override;

private:
    // The module-event path; without a device it plays nothing.
    void PlayModuleEvent(uint32 module, const cAssetKey& name, cVector4 position, int32 parameter) {
        PlaySoundEvent(module, name, position, parameter, nullptr);
    }
    bool StopModuleSound(uint32, const cAssetKey&) { return false; }

    void* mpDevice = nullptr;
    float mTrackVolume = 0.0f;
    float mTrackVolume2 = 1.0f;
    bool mTrackPending = false;
    cAssetKey mTrackName;
    // Guards mLoopingCues.
    cZKMutex mCueMutex{60};
    std::vector<tAutoRefCount<cLoopingCue>> mLoopingCues;
};

class cZKAudioDirectSound : public cZKAudioShell {
public:
    typedef std::vector<tAutoRefCount<cIZKSampleBuffer>, cNewZKSTLAllocator<tAutoRefCount<cIZKSampleBuffer>>>
        tBufferList;

    cZKAudioDirectSound() = default;
    ~cZKAudioDirectSound() override;

    bool IsActive() override { return mInitialised.load() && mRunning.load() && mpDirectSound != nullptr; }
    bool StopSound(const cAssetKey&) override { return false; }
    bool AddSampleBuffer(cIZKSampleBuffer* buffer) override;
    bool LoadSoundEvents(const cIAssetKey*) override {
        IsActive();
        return false;
    }
    void UnloadSoundEvents() override { IsActive(); }
    bool InitFESFX(const cIAssetKey*) override {
        IsActive();
        return false;
    }
    uint32 Run(cIZKThread* thread) override;
    size_t GetBufferCount() const { return mSampleBuffers.size(); }

protected:
    bool CheckDevice() override;
    bool DoWork() override { return IsActive() && false; }
    void ShutdownDevice() override;

private:
    bool mDeviceReady = false;
    void* mpDirectSound = nullptr;
    tBufferList mSampleBuffers;
};

// The creator of cZKAudioDirectSound (registered under no class id).
cIObject* CreateAudioDirectSound();
