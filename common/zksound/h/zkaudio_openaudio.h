#pragma once
// The shared audio engine (class 288): sound modules loaded from record databases (wavs, weighted
// wav groups, timed sound events, soundtracks, sound definitions with instance limits), a pool of
// sounds, the playing list and the audio thread. It opens no device, so in the program it never
// becomes active; its logic is reached by tests through a device check that succeeds and record
// databases of their own (interfaces 195, 197, 199; class 196).
#include <functional>
#include <vector>

#include "zkaudioservice.h"
#include "zkcriticalsection.h"
#include "zksound.h"

// A record database (created by class id 196): records found by name or walked in storage order.
class cIZKRecordDatabase : public cIObject {
public:
    static constexpr uint32 kIID = 195;
    static constexpr uint32 kClassId = 196;
    virtual bool Open(const cIAssetKey& name) = 0;
    virtual void Close() = 0;
    virtual bool GetRecord(const cIAssetKey& name, uint32 iid, void** out) = 0;
    virtual bool FirstRecord(uint32 iid, void** out) = 0;
    virtual bool NextRecord(uint32 iid, void** out) = 0;
};

// One record: fields by 32-bit key. A missing field leaves the destination unchanged.
class cIZKDatabaseRecord : public cIObject {
public:
    static constexpr uint32 kIID = 197;
    virtual void GetFieldUint32(uint32 field, int32* out) = 0;
    virtual void GetFieldSint32(uint32 field, int32* out) = 0;
    // Text is written with its terminating zero.
    virtual bool GetFieldRaw(uint32 field, void* buffer, uint32 size) = 0;
};

// Maps a module id to the record database that names its sounds.
class cIZKSoundContainer : public cIObject {
public:
    static constexpr uint32 kIID = 199;
    virtual bool GetDatabase(uint32 moduleId, cIZKRecordDatabase** out) = 0;
};

// 32 channel slots given to every sound the engine starts.
struct cZKChannelTable {
    struct cSlot {
        int32 mId = 0;
        uint32 mFlags = 0;  // bit 0: in use
    };
    cSlot mSlots[32];
    uint32 mCount = 0;
    // The id of the first of the first mCount slots whose flags equal `flags`, now in use; 0 when none.
    int32 Acquire(uint32 flags);
    void Release(int32 id);
};

class cZKAudio_OpenAudio : public cZKAudioServiceBase {
public:
    // Field keys of the records.
    enum eField : uint32 {
        kFieldDbName = 0xD5023C63u,
        kFieldWavId = 0x07D4846Bu,
        kFieldWavName = 0x1BF73EE6u,
        kFieldWavValueA = 0x65ABC393u,
        kFieldWavValueB = 0x2E173133u,
        kFieldWavLoop = 0x2085C2C8u,
        kFieldGroupId = 0x7DAD6D18u,
        kFieldWeight = 0xD431AA72u,
        kFieldEventId = 0x154C521Fu,
        kFieldActionId = 0x99AFC634u,
        kFieldParam1 = 0x000B28DEu,
        kFieldParam2 = 0x000B28DFu,
        kFieldParam3 = 0x000B28E0u,
        kFieldSoundtrackId = 0x62EDEB4Cu,
        kFieldTime = 0xC0751B64u,
        kFieldDefinitionId = 0xA963B42Eu,
        kFieldBankValueA = 0x01088128u,
        kFieldBankValueB = 0x075A36C8u,
        kFieldBankValueC = 0xD06CBECDu,
        kFieldLimit = 0x95981628u,
        kFieldStopValue = 0x2FB0904Du,
        kFieldPitch = 0x3F8177ECu,
    };
    // Action ids of the sound events.
    enum eAction : uint32 {
        kActionValue = 0x16CD7FA1u,
        kActionPair2 = 0x31E13E95u,
        kActionPair4 = 0x5E2A7A95u,
        kActionRandom2 = 0x6F38F0D3u,
        kActionPair1 = 0x85281EB6u,
        kActionRandom4 = 0x9E15DD13u,
        kActionGroupWav = 0xF122EDFEu,
        kActionPair3 = 0xF4155A96u,
    };

    struct cZKWavListEntry {
        cZKWavEntry* mpWav = nullptr;
        int32 mWeight = 100;
    };
    struct cZKWavGroup {
        int32 mGroupId = 0;
        std::vector<cZKWavListEntry> mMembers;
    };
    class cZKSoundModule : public tAtomicKnown<cIObject> {
    public:
        cAssetKey mNames[5];
        tAutoRefCount<cIZKRecordDatabase> mDatabases[5];
        std::vector<cZKWavEntry> mWavs;
        std::vector<cZKWavGroup> mGroups;
        std::vector<cZKSoundEvent> mEvents;
        std::vector<cZKSoundtrack> mSoundtracks;
        std::vector<cZKSoundbank> mDefinitions;
        // Empties the five lists, then drops the databases.
        void Empty();
        cZKSoundbank* FindDefinition(uint32 id);
    };
    typedef std::vector<tAutoRefCount<cZKSound>, cNewZKSTLAllocator<tAutoRefCount<cZKSound>>> tSoundList;
    // Draws a value from 0 to 99.
    typedef std::function<uint32()> tDrawFn;

    cZKAudio_OpenAudio();
    ~cZKAudio_OpenAudio() override;

    // cIZKService
    bool Init() override;
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    const char* GetName() override { return "cZKAudio_OpenAudio"; }

    // cIZKAudio
    void SetVolume(uint32 system, float volume) override;
    void PlaySoundEvent(uint32 system, const cAssetKey& name, cVector4 position, int32 parameter,
                        cIConfig* result) override;
    void PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32 parameter) override;
    bool StopSound(const cAssetKey& name) override;
    void SetCurrentTrack(const cAssetKey& name, float volume) override;
    void StopCurrentTrack() override;
    bool IsActive() override { return mInitialised.load() && mActive.load(); }
    bool LoadSoundEvents(const cIAssetKey* description) override;
    void UnloadSoundEvents() override;
    bool InitFESFX(const cIAssetKey* description) override;
    void ShutdownFESFX() override;
    cIObject* GetOutputObject(int32) override { return mOutputs[2].Get(); }
    bool AcquireSound(cZKSound** out) override;

    uint32 Run(cIZKThread* thread) override;

    // Returns a sound to the pool.
    void ReleaseSound(cZKSound* sound);
    uint32 OnTriggerSFX(cZKEvent_OnTriggerSFX* event);
    // The callback of every module's sound events.
    static void OnSoundEvent(cZKSound* sound, uint64 userValue, int32 eventId, int32 actionId, float first,
                             float second, int32 third);
    // The engine recorded by Init (null when none).
    static cZKAudio_OpenAudio* GetEngine();

    // Not part of the interface.
    void SetSoundContainer(cIZKSoundContainer* container) { mContainer = container; }
    void SetDraw(tDrawFn fn) { mDraw = std::move(fn); }
    float GetCurrentVolume() const { return mCurrentVolume; }
    cZKSoundModule* GetModule(uint32 moduleId) {
        return moduleId == kSoundModuleEvents ? mEventModule.Get() : mFrontEndModule.Get();
    }
    tSoundList GetPlaying();
    size_t GetPoolCount();
    cZKChannelTable& GetChannelTable() { return mChannelTable; }

protected:
    // Opens the output device; this engine has none, so it reports failure and stays inactive.
    virtual bool InitDevice();
    // The output step of a wav; produces nothing here.
    virtual int32 PlayWav(cZKSound* sound, cZKWavEntry* wav, int32 parameter);

    std::atomic<bool> mActive{false};
    cZKCriticalSection mListLock{-1};

private:
    void PlayModuleSound(uint32 moduleId, const cAssetKey& name, const cVector4& position);
    bool StopModuleSound(uint32 moduleId, const cAssetKey& name);
    cZKSoundbank* FindModuleDefinition(uint32 moduleId, const cAssetKey& name, cAssetKey* definitionName);
    void PlayGroupWav(cZKSound* sound, uint32 moduleId, int32 groupId);
    bool LoadSoundModule(const cIAssetKey* description, tAutoRefCount<cZKSoundModule>& slot);
    bool ReadModuleDescription(const cIAssetKey* description, cZKSoundModule* module);
    void ReadModule(cZKSoundModule* module);
    void DropModule(tAutoRefCount<cZKSoundModule>& slot);
    tAutoRefCount<cZKSound> NewSound();

    std::atomic<bool> mInitialised{false};
    std::atomic<bool> mStartDone{false};
    tAutoRefCount<cIZKSoundContainer> mContainer;
    tAutoRefCount<cIObject> mOutputs[3];
    tAutoRefCount<CallbackBase> mCallback;
    float mRememberedVolume = 0.0f;
    float mCurrentVolume = 1.0f;
    bool mTrackSet = false;
    cAssetKey mTrackName;
    cZKSoundPool mPool;
    tSoundList mPlaying;
    cZKSemaphore mWake{-1};
    cZKChannelTable mChannelTable;
    tAutoRefCount<cZKSoundModule> mFrontEndModule;
    tAutoRefCount<cZKSoundModule> mEventModule;
    tDrawFn mDraw;
};
