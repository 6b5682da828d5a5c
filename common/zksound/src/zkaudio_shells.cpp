// The two audio services without an output path.
#include "zkaudio_shells.h"

#include "zkassert.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"

// Init needs the enableAudio setting and a positive answer from CheckDevice. After that the work
// is done either by a thread of the service or, if mUseThread is off, by DoWork on each tick.
// Shutdown takes this down in reverse: first the thread, then the event callback, then the device.
cZKAudioShell::~cZKAudioShell() { StopThreads(); }

bool cZKAudioShell::Init() {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    // The setting defaults to false, so without a configuration or the setting the service stays
    // uninitialised.
    if (!mInitialised.load() && config != nullptr && config->GetBool(cAssetKey::FromText("enableAudio"), false)) {
        mInitialised.store(CheckDevice());
        if (mInitialised.load() && mUseThread) StartThreads(1);
    }
    return InitResult(mInitialised.load());
}

bool cZKAudioShell::Shutdown() {
    if (!mInitialised.load()) return true;
    mRunning.store(false);
    mWake.Signal();
    StopThreads();
    Unsubscribe(kEID_OnTriggerSFX, mTriggerCallback.Get());
    mTriggerCallback = nullptr;
    // Comes after StopThreads, so no thread of the service works on the cues or buffers while they
    // are released.
    ShutdownDevice();
    mInitialised.store(false);
    return true;
}

int32 cZKAudioShell::OnTick(uint32 tick, float&) {
    ZK_PROFILE(cZKAudio_OnTick);
    mLastTick.store(tick);
    if (!mUseThread) DoWork();
    return 0;
}

// ---------------------------------------------------------------------------------------------

cZKAudio_Win32::~cZKAudio_Win32() {
    StopThreads();
    ZKLog(6, kLogINIT, "cZKAudio_Win32 destroyed");
}

// Init asks only while the service is not initialised, so the answer it gets is false and no
// thread is started.
bool cZKAudio_Win32::CheckDevice() {
    if (mInitialised.load()) return true;
    mRunning.store(false);
    return false;
}

void cZKAudio_Win32::ShutdownDevice() {
    // The wait is bounded. If the mutex can't be had in that time, the cues stay in the list and
    // the shutdown goes on.
    if (mCueMutex.Wait(1000) == kWaitSignaled) {
        mLoopingCues.clear();
        mCueMutex.Unlock();
    }
    if (mpDevice != nullptr) ShutdownFESFX();
}

bool cZKAudio_Win32::StopSound(const cAssetKey& name) {
    if (StopModuleSound(kSoundModuleEvents, name)) return true;
    return StopModuleSound(kSoundModuleFrontEnd, name);
}

void cZKAudio_Win32::SetCurrentTrack(const cAssetKey& name, float volume) {
    mTrackVolume2 = mTrackVolume = volume;
    mTrackPending = true;
    mTrackName = name;
}

void cZKAudio_Win32::StopCurrentTrack() {
    if (!mTrackPending) return;
    mTrackPending = false;
    StopSound(mTrackName);
    SetVolume(0, mTrackVolume);
}

// ---------------------------------------------------------------------------------------------

cZKAudioDirectSound::~cZKAudioDirectSound() {
    // Stopped here and not just in the base class, because Run uses members of this class that are
    // gone by the time the base destructor runs.
    StopThreads();
    ZKLog(6, kLogINIT, "cZKAudioDirectSound destroyed");
}

bool cZKAudioDirectSound::CheckDevice() {
    if (mInitialised.load()) return true;
    if (!mDeviceReady) mRunning.store(false);
    return mDeviceReady;
}

void cZKAudioDirectSound::ShutdownDevice() {
    ZK_ASSERT(mpDirectSound == nullptr);
    if (!mDeviceReady) return;
    // Unloaded one by one, because clearing the list only gives up this service's hold on the
    // buffers.
    for (auto& buffer : mSampleBuffers) buffer->Unload();
    mSampleBuffers.clear();
    mDeviceReady = false;
    mRunning.store(false);
}

bool cZKAudioDirectSound::AddSampleBuffer(cIZKSampleBuffer* buffer) {
    mSampleBuffers.emplace_back(buffer);
    return true;
}

uint32 cZKAudioDirectSound::Run(cIZKThread* thread) {
    thread->SetName("cZKAudioDirectSound");
    while (thread->IsState(kThreadRunning) && mRunning.load()) {
        uint32 rc = mWake.Wait(30);
        // The timeout is the normal beat: work is done each time 30 pass without a signal. A
        // signal, such as the one from Shutdown, skips the work and leads back to the loop
        // condition, which then sees mRunning cleared.
        if (rc == kWaitTimeout) {
            if (!DoWork()) ZKLog(6, kLogAUDI, "cZKAudioDirectSound::Run() - DoWork() failed");
        } else {
            ZKDebugLog("cZKAudioDirectSound::Run() - Work semaphore rc = 0x%x", rc);
        }
    }
    ZKLog(6, kLogAUDI, "cZKAudioDirectSound::Run() - stopped");
    return 0;
}

cIObject* CreateAudioDirectSound() {
    cZKAudioDirectSound* object = new ZK_NEW(kMemSystem, "cZKAudioDirectSound") cZKAudioDirectSound();
    return object != nullptr ? static_cast<cIZKAudio*>(object) : nullptr;
}
