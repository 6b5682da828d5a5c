#pragma once
// A stand-in audio service for the tests of the plugins that play through the audio service.
#include <string>
#include <vector>

#include "config.h"
#include "zkaudioservice.h"

namespace soundtest {

// An audio service that records the plugins' requests: "driver <system> <index>",
// "driverid <system> <id>", "volume <system> <percent>", and each PlaySoundConfig's description
// (a copy). Drivers "null" (index 0) and "wav" (1) are known; a system reports the driver it was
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

    std::vector<std::string> mCalls;
    std::vector<tAutoRefCount<cConfig>> mPlays;
    uint32 mActive[kAudioMaxSystems] = {kAudioNoDriver, kAudioNoDriver, kAudioNoDriver, kAudioNoDriver,
                                        kAudioNoDriver, kAudioNoDriver, kAudioNoDriver, kAudioNoDriver};
};

}  // namespace soundtest
