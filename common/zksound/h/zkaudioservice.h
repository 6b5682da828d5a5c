#pragma once
// The audio service (service id 70, interface 70): everything that makes a sound goes through it.
// Four classes implement it (the factory creates them by class id); only cZKAudio_FMOD produces
// output, on the audio layer of common/platform/audio.
#include <atomic>
#include <string>
#include <vector>

#include "assetkey.h"
#include "tcallback.h"
#include "zkevent.h"
#include "zkiconfig.h"
#include "zkservice.h"
#include "zkstartable.h"
#include "zkstring.h"

class cZKSound;

// Class ids of the sound factory.
enum eZKSoundClassId : uint32 {
    kCID_cZKAudio_Win32 = 71,
    kCID_cZKSampleBuffer_Win32 = 78,
    kCID_cZKAudio_OpenAudio = 288,
    kCID_cZKAudio_FMOD = 428,
};

// The two sound modules of the shared engine: the game events and the front end.
constexpr uint32 kSoundModuleEvents = 0x066B1DC7u;
constexpr uint32 kSoundModuleFrontEnd = 0x4CBDD4B2u;

// The systems of the service: 0 main, 1 music, 2 sound effects, 3 front end, 4 game, 5 speech;
// 8 at most.
constexpr uint32 kAudioMaxSystems = 8;
constexpr uint32 kAudioSystemMusic = 1;
constexpr uint32 kAudioSystemSfx = 2;
// Text to speech, on the output driver the speech plugin's setup names.
constexpr uint32 kAudioSystemSpeech = 5;
// GetOutputDriverId's answer when the system does not exist or uses no listed driver.
constexpr uint32 kAudioNoDriver = 0xFFFFFFFFu;

namespace ZKSound {
// The setting that names the music folders. A settings page that changes it sends
// cZKEvent_OnConfig with this key, and the audio service reads the folders again.
inline constexpr const char* kMusicFoldersSetting = "audioMusicFolders";
// The music folders in effect for the setting audioMusicFolders (folders separated by ';'): its
// entries made absolute and normalised, or, when it names none, the user's Music folder
// (ZKPlatform::MusicFolder) when there is one. The audio service plays sounds from these and
// from the media folder.
std::vector<std::string> MusicFolders(const std::string& setting);
// The folders the audio service plays sounds from under the program's settings: the media folder
// of uploads ("<HTTPLocal>/media", "htlocal" when unset) first, then the music folders.
std::vector<std::string> PlayableFolders();
}  // namespace ZKSound

// One output driver. The name key's id is the driver's identity in settings and on the admin pages.
class cDriverInfo {
public:
    cDriverInfo() = default;
    cDriverInfo(const cDriverInfo& other) = default;
    cDriverInfo& operator=(const cDriverInfo& other) = default;

    int32 mIndex = 0;
    cAssetKey mName;
    int32 mSpeakerMode = 0;
    int32 mSystemRate = 0;
    int32 mSpeakerModeChannels = 0;
    cZKString mDeviceId;
};

// A named buffer of sample data loaded through the asset manager (interface 69).
class cIZKSampleBuffer : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKSampleBuffer;
    virtual cIAssetKey* GetName() = 0;
    virtual bool SetName(const cIAssetKey* name) = 0;
    virtual bool SetState(int32 state) = 0;
    virtual int64 ReservedA(int32 value) = 0;
    virtual bool LoadFromFile(cIObject* file) = 0;
    virtual bool Load(const cIAssetKey* name, int64 unused) = 0;
    virtual bool Unload() = 0;
    virtual int64 ReservedB(int32 value) = 0;
    virtual int32 GetSize() = 0;
    virtual void* GetData() = 0;
};

// The slot order is the binary interface separately built modules rely on.
class cIZKAudio : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKAudio;
    typedef std::vector<cDriverInfo, cNewZKSTLAllocator<cDriverInfo>> tDriverList;

    // Opens system `system` on driver `driverIndex` of the driver list (the audio thread creates a
    // system that does not exist yet); false for an index of 8 or more or a system that cannot be made.
    virtual bool SetOutputDriver(uint32 system, int32 driverIndex) = 0;
    // SetOutputDriver with the index of the driver whose name id is driverId; false when none has it.
    virtual bool SetOutputDriverById(uint32 system, uint32 driverId) = 0;
    virtual uint32 GetOutputDriverId(uint32 system) = 0;
    // A copy of the driver list (empty until the first system was created).
    virtual tDriverList GetOutputDrivers() = 0;
    // Master volume of a system, 0.0 silent to 1.0 full.
    virtual void SetVolume(uint32 system, float volume) = 0;
    virtual void PlaySoundEvent(uint32 system, const cAssetKey& name, cVector4 position, int32 parameter,
                                cIConfig* result) = 0;
    // Plays the file the sound's name gives; `result` (optional) receives duration, title, artist,
    // album and year.
    virtual void PlaySound(uint32 system, cZKSound* sound, cIConfig* result) = 0;
    // Plays a sound described by Filename, AudioSystem, AudioPos*, AudioAdjustVolume,
    // AudioAdjustSfxPitch, Flags (1 loops) and id.
    virtual void PlaySoundConfig(cIConfig* description, cIConfig* result) = 0;
    virtual void PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32 parameter) = 0;
    // Act on the first playing sound of that name.
    virtual void PauseSound(const cAssetKey& name, bool paused) = 0;
    virtual bool StopSound(const cAssetKey& name) = 0;
    virtual void SetCurrentTrack(const cAssetKey& name, float volume) = 0;
    virtual void StopCurrentTrack() = 0;
    virtual bool IsActive() = 0;
    virtual uint64 GetSampleBufferCount() = 0;
    virtual bool AddSampleBuffer(cIZKSampleBuffer* buffer) = 0;
    virtual bool LoadSoundEvents(const cIAssetKey* description) = 0;
    virtual void UnloadSoundEvents() = 0;
    virtual bool InitFESFX(const cIAssetKey* description) = 0;
    virtual void ShutdownFESFX() = 0;
    virtual cIObject* GetOutputObject(int32 index) = 0;
    // A sound with one reference for the caller (pooled or new), playing and finished cleared.
    virtual bool AcquireSound(cZKSound** out) = 0;
    // Plays `count` 16-bit mono samples at `rate` Hz (copied before it returns) on `system` under
    // the sound's name, with the reports of PlaySound: loaded and started on the caller's thread,
    // finished on the main thread. Paused and stopped by that name like a sound from a file.
    virtual void PlaySampleBuffer(uint32 system, cZKSound* sound, const int16* samples, uint32 count, int32 rate) = 0;
    // The tags of a sound file as PlaySound reads them into its `result` (title, artist, album,
    // year, and duration in milliseconds), under the same folder rule; nothing is played. False
    // when the file is no sound the service plays (missing, outside its folders, not decodable);
    // `result` then holds why under "error", where the service can tell.
    virtual bool ReadTags(const char* path, cIConfig* result) = 0;
};

// Sound triggered by id (event 242). Nothing in the program posts it; the main backend plays it.
class cZKEvent_OnTriggerSFX : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnTriggerSFX;
    cZKEvent_OnTriggerSFX() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnTriggerSFX"; }
    uint32 mSoundId = 0;
    cVector4 mPosition;
};

// What every audio service shares: the reference count of the startable side, the interface
// answers, the constant service operations, the required flag, the tick value, and audio
// operations that do nothing (each class overrides what it does).
class cZKAudioServiceBase : public cZKStartable, public cIZKAudio {
public:
    static constexpr uint32 kIID = kIID_cIZKAudio;
    static constexpr uint32 kInitOrder = 11;

    cZKAudioServiceBase() = default;

    // 1, 54 and 70 give the audio interface, 4 the startable side.
    bool QueryInterface(uint32 iid, void** out) override;
    int32 AddRef() override { return cZKStartable::AddRef(); }
    int32 Release() override { return cZKStartable::Release(); }

    bool PostInit() override { return true; }
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return kInitOrder; }
    uint32 GetTickPriority() override { return kInitOrder; }
    void SetRegistered(bool value) override { mRequired.store(value); }
    bool IsRegistered() override { return mRequired.load(); }

    bool SetOutputDriver(uint32, int32) override { return false; }
    bool SetOutputDriverById(uint32, uint32) override { return false; }
    uint32 GetOutputDriverId(uint32) override { return 0; }
    tDriverList GetOutputDrivers() override { return tDriverList(); }
    void SetVolume(uint32, float) override { IsActive(); }
    void PlaySoundEvent(uint32, const cAssetKey&, cVector4, int32, cIConfig*) override {}
    void PlaySound(uint32, cZKSound*, cIConfig*) override {}
    void PlaySoundConfig(cIConfig*, cIConfig*) override {}
    void PlayFESoundEvent(const cAssetKey&, cVector4, int32) override {}
    void PauseSound(const cAssetKey&, bool) override {}
    bool StopSound(const cAssetKey&) override { return false; }
    void SetCurrentTrack(const cAssetKey&, float) override {}
    void StopCurrentTrack() override {}
    uint64 GetSampleBufferCount() override { return 0; }
    bool AddSampleBuffer(cIZKSampleBuffer*) override { return true; }
    bool LoadSoundEvents(const cIAssetKey*) override { return false; }
    void UnloadSoundEvents() override {}
    bool InitFESFX(const cIAssetKey*) override { return false; }
    void ShutdownFESFX() override {}
    cIObject* GetOutputObject(int32) override { return nullptr; }
    bool AcquireSound(cZKSound**) override { return false; }
    void PlaySampleBuffer(uint32, cZKSound*, const int16*, uint32, int32) override {}
    bool ReadTags(const char*, cIConfig*) override { return false; }

    uint32 GetLastTick() const { return mLastTick.load(); }

protected:
    // Init's answer: the initialised flag when the service is required, else true.
    bool InitResult(bool initialised) { return IsRegistered() ? initialised : true; }
    // Drops `callback` for `eventId` from the event handler (service 92).
    static void Unsubscribe(uint32 eventId, CallbackBase* callback);

    std::atomic<bool> mRequired{false};
    std::atomic<uint32> mLastTick{0};
};
