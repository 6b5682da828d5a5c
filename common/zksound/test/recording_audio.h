#pragma once
// A stand-in audio service for the tests of the plugins that play through the audio service.
#include <string>
#include <vector>

#include "config.h"
#include "zkaudioservice.h"
#include "zksound.h"

namespace soundtest {

// An audio service that records the plugins' requests: "driver <system> <index>",
// "driverid <system> <id>", "volume <system> <percent>", and each PlaySoundConfig's description
// (a copy), "play <system> <sound name> tags|notags", "pause <sound name> 0|1" and "stop <sound
// name>"; the sounds played are kept (a test raises their reports with NotifyState). Drivers "null" (index 0) and "wav" (1) are known; a system reports the driver it was
// put on.
class cRecordingAudio : public cZKAudioServiceBase {
public:
    bool Init() override { return true; }
    bool Shutdown() override { return true; }
    const char* GetName() override { return "cRecordingAudio"; }
    uint32 Run(cIZKThread*) override { return 0; }
    bool IsActive() override { return true; }

    static uint32 DriverId(const char* name) { return cAssetKey::FromText(name).GetId(); }
    bool SetOutputDriver(uint32 system, int32 index) override {
        mCalls.push_back("driver " + std::to_string(system) + " " + std::to_string(index));
        if (index < 0 || index > 1 || system >= kAudioMaxSystems) return false;
        mActive[system] = DriverId(index == 0 ? "null" : "wav");
        return true;
    }
    bool SetOutputDriverById(uint32 system, uint32 id) override {
        mCalls.push_back("driverid " + std::to_string(system) + " " + std::to_string(id));
        if (system >= kAudioMaxSystems || (id != DriverId("null") && id != DriverId("wav"))) return false;
        mActive[system] = id;
        return true;
    }
    uint32 GetOutputDriverId(uint32 system) override { return system < kAudioMaxSystems ? mActive[system] : kAudioNoDriver; }
    void SetVolume(uint32 system, float volume) override {
        mCalls.push_back("volume " + std::to_string(system) + " " + std::to_string(static_cast<int>(volume * 100.0f + 0.5f)));
    }

    void PlaySoundConfig(cIConfig* description, cIConfig*) override {
        tAutoRefCount<cConfig> copy(cConfig::Create());
        if (description != nullptr) copy->Merge(*description);
        mPlays.push_back(copy);
    }

    bool AcquireSound(cZKSound** out) override {
        if (out == nullptr || !mCanAcquire) return false;
        tAutoRefCount<cZKSound> sound(new ZK_NEW(kMemAudio, "cZKSound") cZKSound());
        sound->AddRef();
        *out = sound.Get();
        return true;
    }
    void PlaySound(uint32 system, cZKSound* sound, cIConfig* result) override {
        if (sound == nullptr) return;
        mCalls.push_back("play " + std::to_string(system) + " " + sound->mName.GetKeyName() +
                         (result != nullptr ? " tags" : " notags"));
        if (result != nullptr && mTags.Get() != nullptr) result->Merge(*mTags);
        sound->SetPlaying(true);
        mSounds.emplace_back(sound);
    }
    void PauseSound(const cAssetKey& name, bool paused) override {
        mCalls.push_back(std::string("pause ") + name.GetKeyName() + (paused ? " 1" : " 0"));
    }
    bool StopSound(const cAssetKey& name) override {
        mCalls.push_back(std::string("stop ") + name.GetKeyName());
        return true;
    }
    std::vector<std::string> mCalls;
    // What PlaySound hands back as the file's tags; AcquireSound fails while mCanAcquire is off.
    tAutoRefCount<cConfig> mTags;
    bool mCanAcquire = true;
    std::vector<tAutoRefCount<cZKSound>> mSounds;
    std::vector<tAutoRefCount<cConfig>> mPlays;
    uint32 mActive[kAudioMaxSystems] = {kAudioNoDriver, kAudioNoDriver, kAudioNoDriver, kAudioNoDriver,
                                        kAudioNoDriver, kAudioNoDriver, kAudioNoDriver, kAudioNoDriver};
};

}  // namespace soundtest
