// The audio inputs, audio outputs and voices a speech setup offers. An entry's name key is the
// device's, driver's or voice's own name (its hash is stable across the user's language); the
// token id is the device's description, the driver's name or the voice's identifier.
#include "qxspeech_internal.h"
#include "zkassert.h"
#include "zkprocess.h"

using namespace qxspeech;

bool cQXSpeech::EnumAudioInputs(cIZKAudio::tDriverList& list) {
    list.clear();
    std::vector<ZKSpeech::cCaptureDevice> devices;
    if (!mLayer->ListCaptureDevices(&devices)) return false;
    for (const ZKSpeech::cCaptureDevice& device : devices) {
        cDriverInfo entry;
        entry.mIndex = static_cast<int32>(list.size());
        entry.mName = NameKey(device.mName);
        entry.mDeviceId = device.mDescription.c_str();
        ZKDebugLog("enum speechAudioIn: %d %s", entry.mIndex, entry.mName.GetKeyName());
        list.push_back(entry);
    }
    return true;
}

bool cQXSpeech::EnumAudioOutputs(cIZKAudio::tDriverList& list) {
    list.clear();
    tAutoRefCount<cIZKAudio> audio = ZKServiceRef<cIZKAudio>(kSID_Audio);
    if (audio.Get() == nullptr) return false;
    // The audio service's own drivers: speech plays on one of them (kAudioSystemSpeech).
    for (const cDriverInfo& driver : audio->GetOutputDrivers()) {
        cDriverInfo entry;
        entry.mIndex = driver.mIndex;
        entry.mName = driver.mName;
        entry.mDeviceId = driver.mName.GetKeyName();
        ZKDebugLog("enum speechAudioOut: %d %s", entry.mIndex, entry.mName.GetKeyName());
        list.push_back(entry);
    }
    return true;
}

bool cQXSpeech::EnumVoices(tVoiceList& list) {
    list.clear();
    std::vector<ZKSpeech::cVoiceInfo> voices;
    if (!mLayer->ListVoices(&voices)) return false;
    for (const ZKSpeech::cVoiceInfo& voice : voices) {
        cVoiceInfo entry;
        entry.mName = NameKey(voice.mName);
        entry.mTokenId = voice.mIdentifier.c_str();
        ZKDebugLog("enum voices: %d %s", static_cast<int>(list.size()), entry.mName.GetKeyName());
        list.push_back(entry);
    }
    return true;
}
