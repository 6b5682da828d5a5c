#pragma once
// The sound factory: 288 cZKAudio_OpenAudio, 428 cZKAudio_FMOD, 71 cZKAudio_Win32,
// 78 cZKSampleBuffer_Win32.
#include "zkfactory.h"

class cZKSoundFactory : public cZKFactory {
public:
    cZKSoundFactory() = default;
    // Registers the four classes; false when it already did.
    bool Init() override;
    // False when Init has not run.
    bool Shutdown() override;
    const char* GetName() override { return "sound"; }

private:
    bool mInitialised = false;
};

// Makes a sound factory and hands it to the framework of the process.
bool RegisterSoundFactory();
