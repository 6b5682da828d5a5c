// The audio service on the audio layer: systems per category, the audio thread, sounds.
#include "zkaudio_fmod.h"

#include <strings.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "zkassert.h"
#include "zkframework.h"
#include "zklog.h"
#include "zkpathutils.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkthread.h"
#include "zkkeyname.h"

const char* const cZKAudio_FMOD::kKeyMusicFolders = ZKSound::kMusicFoldersSetting;

namespace {

using zkkeyname::Key;

// The record key a tag feeds (null when none). Tags match by their whole name, without case.
const char* TagTarget(const std::string& name) {
    static const struct {
        const char* mTag;
        const char* mKey;
    } kTable[] = {
        {"TIT2", "title"},          {"TITLE", "title"},       {"ARTIST", "artist"}, {"AUTHOR", "artist"},
        {"WM/AlbumArtist", "artist"}, {"TPE1", "artist"},     {"ALBUM", "album"},   {"WM/AlbumTitle", "album"},
        {"TALB", "album"},          {"YEAR", "year"},         {"WM/Year", "year"},  {"TYER", "year"},
        {"TDRC", "year"},           {"DATE", "year"},
        // A wav file's RIFF INFO list.
        {"INAM", "title"},          {"IART", "artist"},       {"IPRD", "album"},    {"ICRD", "year"},
    };
    for (const auto& row : kTable)
        if (strcasecmp(row.mTag, name.c_str()) == 0) return row.mKey;
    return nullptr;
}

// The text tags of one file into a result record under their common names; other tags are left
// out. An ID3v1 field is Latin-1 cut to 30 bytes, so whatever else the file carries for the same
// key (its ID3v2 frame) wins over it in any order; among tags of the same kind the later wins.
class cTagWriter {
public:
    explicit cTagWriter(cIConfig* result) : mResult(result) {}
    void Add(const ZKAudio::cTag& tag) {
        const char* key = TagTarget(tag.mName);
        if (key == nullptr) return;
        const int rank = tag.mType == ZKAudio::kTagId3v1 ? 0 : 1;
        auto written = mRanks.find(key);
        if (written != mRanks.end() && written->second > rank) return;
        mRanks[key] = rank;
        mResult->SetString(cAssetKey::FromText(key), tag.mData.c_str());
    }

private:
    cIConfig* mResult;
    std::map<std::string, int> mRanks;  // key -> rank of the tag that wrote it
};

}  // namespace

cZKAudio_FMOD::cZKAudio_FMOD() = default;

cZKAudio_FMOD::~cZKAudio_FMOD() {
    Shutdown();
    StopThreads();
    ZKLog(6, kLogINIT, "cZKAudio_FMOD destroyed");
}

// ---------------------------------------------------------------------------------------------
// Service

void cZKAudio_FMOD::ReadFolders() {
    const std::vector<std::string> folders = ZKSound::PlayableFolders();
    std::lock_guard<std::mutex> lock(mSystemLock);
    mAllowedFolders = folders;
    // Systems already open take the new folders for the sounds made from now on.
    for (cSystemSlot& slot : mSystems)
        if (slot.mpSystem != nullptr) slot.mpSystem->SetAllowedFolders(folders);
}

uint32 cZKAudio_FMOD::OnConfig(cZKEvent_OnConfig* event) {
    if (event == nullptr || event->mKey.GetId() != Key(kKeyMusicFolders).GetId()) return 0;
    ReadFolders();
    ZKLog(6, kLogAUDI, "cZKAudio_FMOD::OnConfig() - the music folders changed");
    return 0;
}

std::vector<std::string> cZKAudio_FMOD::GetAllowedFolders() {
    std::lock_guard<std::mutex> lock(mSystemLock);
    return mAllowedFolders;
}

bool cZKAudio_FMOD::Init() {
    if (!mInitialised.load()) {
        ZKLog(6, kLogINIT, "cZKAudio_FMOD::Init() start audio thread");
        ReadFolders();
        mStartDone.store(false);
        if (StartThreads(1)) {
            // The thread's start-up (tick registration, subscriptions, the first driver requests)
            // is awaited, so that the callers' first requests after Init are not ignored.
            for (uint32 waited = 0; waited < kStartWaitMs && !mStartDone.load(); waited += kPassMs)
                ZKThread::Sleep(kPassMs);
        }
        ZKLog(6, kLogINIT, "cZKAudio_FMOD::Init() initialized ");
        mInitialised.store(true);
    }
    return InitResult(mInitialised.load());
}

bool cZKAudio_FMOD::Shutdown() {
    if (!mInitialised.load()) return true;
    mRunning.store(false);
    mWake.Signal();
    StopThreads();
    Unsubscribe(kEID_OnTriggerSFX, mTriggerCallback.Get());
    Unsubscribe(cZKEvent_OnSoundState::kIID, mStateCallback.Get());
    Unsubscribe(kEID_OnConfig, mConfigCallback.Get());
    mTriggerCallback = nullptr;
    mConfigCallback = nullptr;
    mStateCallback = nullptr;
    mHandler = nullptr;
    {
        cZKScopedLock lock(mActiveLock);
        mActive.clear();
    }
    mPool.Clear();
    mInitialised.store(false);
    return true;
}

int32 cZKAudio_FMOD::OnTick(uint32 tick, float&) {
    // One store: the profiler's scope would cost more than the work it times.
    mLastTick.store(tick, std::memory_order_relaxed);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Audio thread

uint32 cZKAudio_FMOD::Run(cIZKThread* thread) {
    thread->SetName("cZKAudio_FMOD");
    const bool ok = DoInit();
    mStartDone.store(true);
    if (!ok) {
        ZKLog(3, kLogINIT, "cZKAudio_FMOD::DoInit() FAILED ");
        return 0;
    }
    ZKLog(6, kLogINIT, "cZKAudio_FMOD::DoInit() Initialized ");
    while (thread->IsState(kThreadRunning) && mRunning.load()) {
        mWake.Wait(IsIdle() ? kIdlePassMs : kPassMs);
        if (!mRunning.load()) break;
        Update();
    }
    ReleaseSystems();
    return 0;
}

bool cZKAudio_FMOD::DoInit() {
    cZKScopedLock lock(mActiveLock);
    ZKLog(6, kLogINIT, "cZKAudio_FMOD::DoInit() ");
    mRunning.store(false);
    cIFramework* fw = ZKProcessFramework();
    if (fw != nullptr) {
        // The tick's one duty is to note its number: the loop writes it into mLastTick at this
        // service's place in the pass instead of entering it.
        fw->RegisterOnTickGated(kSID_Audio, &mLastTick, kGateStampOnly);
        tAutoRefCount<cIZKEventHandler> handler;
        if (fw->GetService(kSID_EventHandler, kIID_cIZKEventHandler, &handler) && handler.Get() != nullptr) {
            mHandler = handler.Get();
            mTriggerCallback = NewCallback<cZKAudio_FMOD, cZKEvent_OnTriggerSFX>(
                this, &cZKAudio_FMOD::OnTriggerSFX, {}, "cZKAudio_FMOD::OnTriggerSFX");
            mConfigCallback = NewCallback<cZKAudio_FMOD, cZKEvent_OnConfig>(this, &cZKAudio_FMOD::OnConfig, {},
                                                                             "cZKAudio_FMOD::OnConfig");
            handler->AddHandler(kEID_OnConfig, cIZKEvent::kPriorityDefault, mConfigCallback);
            mStateCallback = NewCallback<cZKAudio_FMOD, cZKEvent_OnSoundState>(
                this, &cZKAudio_FMOD::OnSoundState, {}, "cZKAudio_FMOD::OnSoundState");
            handler->AddHandler(kEID_OnTriggerSFX, cIZKEvent::kPriorityDefault, mTriggerCallback);
            handler->AddHandler(cZKEvent_OnSoundState::kIID, cIZKEvent::kPriorityDefault, mStateCallback);
        }
    }
    bool ok = SetOutputDriver(0, 0);
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    const char* keys[] = {"audioSysMusic", "audioSysSfx", "audioSysFE", "audioSysGame"};
    for (uint32 i = 0; i < 4; ++i)
        if (config != nullptr && config->GetBool(Key(keys[i]), false)) ok = SetOutputDriver(i + 1, 0) && ok;
    mRunning.store(ok);
    return ok;
}

void cZKAudio_FMOD::Update() {
    {
        std::lock_guard<std::mutex> lock(mPassLock);
        ++mPassesStarted;
    }
    if (IsActive()) {
        {
            cZKScopedLock lock(mActiveLock);
            for (size_t i = 0; i < mActive.size(); ++i) {
                cZKSound* sound = mActive[i].Get();
                if (!UpdateSoundState(sound)) {
                    ReleaseSound(sound);
                    break;  // one reap per pass
                }
            }
        }
        for (uint32 s = 0; s < kAudioMaxSystems; ++s) {
            // Opening an output may take seconds; once a stop is asked, no further one opens.
            if (!mRunning.load()) break;
            bool pending = false;
            int32 driver = 0;
            ZKAudio::cSystem* system = nullptr;
            {
                std::lock_guard<std::mutex> lock(mSystemLock);
                pending = mSystems[s].mPending;
                driver = mSystems[s].mPendingDriver;
                system = mSystems[s].mpSystem;
            }
            if (pending) {
                if (system == nullptr)
                    CreateSystem(s, driver);
                else
                    SetOutputDriver(s, driver);
                std::lock_guard<std::mutex> lock(mSystemLock);
                // A request made while this one ran stays for the next pass.
                if (mSystems[s].mPendingDriver == driver) mSystems[s].mPending = false;
            } else if (system != nullptr) {
                ZKAudio::eResult r = system->Update();
                if (r != ZKAudio::kOk) {
                    ZKLog(6, kLogAUDI, "cZKAudio_FMOD::update failed() %d", int(r));
                    ZK_ASSERT_FAIL("cZKAudio_FMOD::update failed()");
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(mPassLock);
    ++mPassesEnded;
    mPassDone.notify_all();
}

bool cZKAudio_FMOD::IsIdle() {
    {
        cZKScopedLock lock(mActiveLock);
        if (!mActive.empty()) return false;
    }
    std::lock_guard<std::mutex> lock(mSystemLock);
    for (const auto& slot : mSystems)
        if (slot.mPending) return false;
    return true;
}

bool cZKAudio_FMOD::WaitForPass(uint32 timeoutMs) {
    std::unique_lock<std::mutex> lock(mPassLock);
    const uint64 target = mPassesStarted + 1;
    mWake.Signal();  // an idle thread would otherwise wait out its long interval
    return mPassDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mPassesEnded >= target; });
}

void cZKAudio_FMOD::CreateSystem(uint32 s, int32 driver) {
    ZKAudio::cSystemSettings settings = mLayerSettings ? mLayerSettings(s) : ZKAudio::cSystemSettings();
    settings.mAllowedFolders = GetAllowedFolders();
    ZKAudio::cSystem* system = nullptr;
    ZKAudio::eResult r = ZKAudio::cSystem::Create(&system, settings);
    if (r != ZKAudio::kOk) {
        ZKDebugLog("InitFMOD System_Create error! (%d) %s\n", int(r), ZKAudio::ResultText(r));
        return;
    }
    int32 count = 0;
    system->GetNumDrivers(&count);
    // The requested driver is chosen before the output opens, so no other device is opened first.
    if (driver > 0 && driver < count) system->SetDriver(driver);
    r = system->Init(kMaxChannels, 0);
    if (r != ZKAudio::kOk) {
        // A system whose output never opened is dropped: every later pass would report it.
        ZKDebugLog("InitFMOD init error! (%d) %s\n", int(r), ZKAudio::ResultText(r));
        system->Release();
        return;
    }
    int32 current = 0;
    r = system->GetDriver(&current);
    ZK_ASSERT_MSG(r == ZKAudio::kOk, "result == FMOD_OK");
    bool enumerate = false;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        if (mDriverCount == 0) mDriverCount = count;
        enumerate = mDrivers.empty();
    }
    if (enumerate) EnumDrivers(system, current);
    ZKAudio::cChannelGroup* group = nullptr;
    system->CreateChannelGroup("primary", &group);
    float volume = 1.0f;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        cSystemSlot& slot = mSystems[s];
        slot.mpSystem = system;
        slot.mpGroup = group;
        slot.mDriver = current;
        slot.mCreator = ZKThread::GetCurrentThreadId();
        volume = slot.mVolume;
    }
    ZKAudio::cChannelGroup* master = nullptr;
    if (system->GetMasterChannelGroup(&master) == ZKAudio::kOk && master != nullptr) master->SetVolume(volume);
}

void cZKAudio_FMOD::EnumDrivers(ZKAudio::cSystem* system, int32 current) {
    int32 count = 0;
    ZKAudio::eResult r = system->GetNumDrivers(&count);
    ZK_ASSERT_MSG(r == ZKAudio::kOk, "result == FMOD_OK");
    tDriverList list;
    for (int32 i = 0; i < count; ++i) {
        ZKAudio::cDriverInfo info;
        system->GetDriverInfo(i, &info);
        cDriverInfo entry;
        entry.mIndex = i;
        entry.mName = cAssetKey::FromText(info.mName.c_str(), cAssetKey::kNameSize);
        entry.mSpeakerMode = info.mSpeakerMode;
        entry.mSystemRate = info.mSystemRate;
        entry.mSpeakerModeChannels = info.mSpeakerModeChannels;
        list.push_back(entry);
    }
    for (const cDriverInfo& entry : list) {
        ZKLog(6, kLogINIT,
              entry.mIndex == current ? "EnumDrivers (CUR): %s, %d rate, %d mode, %d channels"
                                      : "EnumDrivers: %s, %d rate, %d mode, %d channels",
              entry.mName.GetKeyName(), entry.mSystemRate, entry.mSpeakerMode, entry.mSpeakerModeChannels);
    }
    std::lock_guard<std::mutex> lock(mSystemLock);
    if (mDrivers.empty()) mDrivers = list;
}

void cZKAudio_FMOD::ReleaseSystems() {
    {
        // The layer frees a system's sounds with it: the sounds let go of theirs first.
        cZKScopedLock lock(mActiveLock);
        for (auto& sound : mActive) {
            if (sound->mpSound != nullptr) sound->mpSound->Release();
            sound->mpSound = nullptr;
        }
    }
    for (uint32 s = 0; s < kAudioMaxSystems; ++s) {
        ZKAudio::cSystem* system = nullptr;
        ZKAudio::cChannelGroup* group = nullptr;
        {
            std::lock_guard<std::mutex> lock(mSystemLock);
            std::swap(system, mSystems[s].mpSystem);
            std::swap(group, mSystems[s].mpGroup);
            mSystems[s].mPending = false;
            mSystems[s].mCreator = 0;
        }
        if (group != nullptr) group->Release();
        if (system != nullptr) system->Release();
    }
}

// ---------------------------------------------------------------------------------------------
// Drivers and volume

ZKAudio::cSystem* cZKAudio_FMOD::GetSystem(uint32 s, ZKAudio::cChannelGroup** group) {
    if (s >= kAudioMaxSystems) return nullptr;
    std::lock_guard<std::mutex> lock(mSystemLock);
    if (group != nullptr) *group = mSystems[s].mpGroup;
    return mSystems[s].mpSystem;
}

bool cZKAudio_FMOD::SetOutputDriver(uint32 s, int32 driver) {
    if (s >= kAudioMaxSystems) {
        ZKDebugLog("ActivateDriver error! driverIdx out of range\n");
        return false;
    }
    int32 current = 0;
    int32 count = 0;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        cSystemSlot& slot = mSystems[s];
        if (slot.mpSystem == nullptr) {
            // One request per system waits for the audio thread; a later one replaces its driver.
            slot.mPending = true;
            slot.mPendingDriver = driver;
            mWake.Signal();
            return true;
        }
        current = slot.mDriver;
        count = mDriverCount;
    }
    if (driver >= 0 && driver < count && driver != current) {
        SetDriver(s, driver);
        SetVolume(s, 1.0f);
    }
    return true;
}

void cZKAudio_FMOD::SetDriver(uint32 s, int32 driver) {
    ZKAudio::cSystem* system = GetSystem(s);
    if (system == nullptr || system->SetDriver(driver) != ZKAudio::kOk) return;
    cDriverInfo entry;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        mSystems[s].mDriver = driver;
        if (size_t(driver) < mDrivers.size()) entry = mDrivers[size_t(driver)];
    }
    ZKLog(6, kLogINIT, "cZKAudio_FMOD::SetDriver(%d): %s, %d rate, %d mode, %d channels", driver,
          entry.mName.GetKeyName(), entry.mSystemRate, entry.mSpeakerMode, entry.mSpeakerModeChannels);
}

bool cZKAudio_FMOD::SetOutputDriverById(uint32 s, uint32 driverId) {
    int32 index = -1;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        for (const cDriverInfo& entry : mDrivers) {
            if (entry.mName.GetId() == driverId) {
                index = entry.mIndex;
                break;
            }
        }
    }
    return index >= 0 && SetOutputDriver(s, index);
}

uint32 cZKAudio_FMOD::GetOutputDriverId(uint32 s) {
    if (s >= kAudioMaxSystems) return kAudioNoDriver;
    std::lock_guard<std::mutex> lock(mSystemLock);
    if (mSystems[s].mpSystem == nullptr) return kAudioNoDriver;
    for (const cDriverInfo& entry : mDrivers)
        if (entry.mIndex == mSystems[s].mDriver) return entry.mName.GetId();
    return kAudioNoDriver;
}

cIZKAudio::tDriverList cZKAudio_FMOD::GetOutputDrivers() {
    std::lock_guard<std::mutex> lock(mSystemLock);
    return mDrivers;
}

void cZKAudio_FMOD::SetVolume(uint32 s, float volume) {
    if (!IsActive() || s >= kAudioMaxSystems) return;
    ZKAudio::cSystem* system = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSystemLock);
        system = mSystems[s].mpSystem;
        if (system == nullptr) return;
        mSystems[s].mVolume = volume;
    }
    ZKAudio::cChannelGroup* master = nullptr;
    if (system->GetMasterChannelGroup(&master) == ZKAudio::kOk && master != nullptr) master->SetVolume(volume);
}

bool cZKAudio_FMOD::HasSystem(uint32 s) { return GetSystem(s) != nullptr; }

uint32 cZKAudio_FMOD::GetSystemCreator(uint32 s) {
    if (s >= kAudioMaxSystems) return 0;
    std::lock_guard<std::mutex> lock(mSystemLock);
    return mSystems[s].mCreator;
}

float cZKAudio_FMOD::GetSystemVolume(uint32 s) {
    if (s >= kAudioMaxSystems) return 0.0f;
    std::lock_guard<std::mutex> lock(mSystemLock);
    return mSystems[s].mVolume;
}

// ---------------------------------------------------------------------------------------------
// Sounds

bool cZKAudio_FMOD::AcquireSound(cZKSound** out) {
    if (out == nullptr) return false;
    cZKSound* sound = mPool.Take();
    if (sound == nullptr) return false;
    // A sound from the pool starts like a new one: no volume or position of its previous use.
    sound->SetVolume(1.0f);
    sound->mPosition = cVector4();
    *out = sound;
    return true;
}

size_t cZKAudio_FMOD::GetActiveCount() {
    cZKScopedLock lock(mActiveLock);
    return mActive.size();
}

size_t cZKAudio_FMOD::GetPoolCount() { return mPool.Size(); }

uint32 cZKAudio_FMOD::NextSoundId(cIConfig* result) {
    uint32 id = result != nullptr ? result->GetUint32(Key("id"), 0) : 0;
    return id != 0 ? id : mSoundIds.fetch_add(1) + 1;
}

void cZKAudio_FMOD::PlayKeyedSound(uint32 s, const cAssetKey& key, const cVector4& position, cIConfig* result) {
    if (!IsActive() || !key.IsValid()) return;
    tAutoRefCount<cZKSound> sound;
    cZKSound* raw = nullptr;
    if (!AcquireSound(&raw)) return;
    sound = raw;
    raw->Release();
    sound->mUserValue = 1;
    sound->mPosition = position;
    sound->mpDefinition = nullptr;
    sound->mName = key;
    sound->mId = NextSoundId(result);
    sound->SetPitch(1.0f);
    PlayEntry(s, sound.Get(), false, 0.0f, result);
}

void cZKAudio_FMOD::PlaySoundEvent(uint32 s, const cAssetKey& name, cVector4 position, int32, cIConfig* result) {
    PlayKeyedSound(s, name, position, result);
}

void cZKAudio_FMOD::PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32) {
    PlayKeyedSound(0, name, position, nullptr);
}

bool cZKAudio_FMOD::TakeCallerSound(cZKSound* sound, const char* where) {
    if (!IsActive() || sound == nullptr || !sound->mName.IsValid()) return false;
    {
        cZKScopedLock lock(mActiveLock);
        if (IsListed(sound)) {
            // Its channel and layer sound are still in use; a second play would lose them.
            ZKLog(6, kLogAUDI, "cZKAudio_FMOD::%s: sound %u is still playing", where, sound->mId);
            return false;
        }
    }
    sound->SetPlaying(false);
    sound->SetFinished(false);
    sound->mpDefinition = nullptr;
    sound->SetPitch(1.0f);
    return true;
}

void cZKAudio_FMOD::PlaySound(uint32 s, cZKSound* sound, cIConfig* result) {
    if (TakeCallerSound(sound, "PlaySound")) PlayEntry(s, sound, false, 0.0f, result);
}

void cZKAudio_FMOD::PlaySampleBuffer(uint32 s, cZKSound* sound, const int16* samples, uint32 count, int32 rate) {
    if (!TakeCallerSound(sound, "PlaySampleBuffer")) return;
    ZKAudio::eResult r = ZKAudio::kErrInitialization;
    ZKAudio::cSystem* system = GetSystem(s);
    if (system != nullptr) {
        ZKAudio::cSound* created = nullptr;
        r = system->CreateSoundFromMemory(samples, count, 1, rate, ZKAudio::kModeLoopOff | ZKAudio::kMode2D, &created);
        if (r == ZKAudio::kOk) sound->mpSound = created;
    }
    if (r != ZKAudio::kOk) ZKLog(6, kLogAUDI, "cZKAudio_FMOD::PlaySampleBuffer: failed to create sound %d", int(r));
    sound->NotifyState(cZKSound::kStateLoaded);
    if (r == ZKAudio::kOk) StartSound(s, sound);
}

void cZKAudio_FMOD::PlaySoundConfig(cIConfig* description, cIConfig* result) {
    if (!IsActive() || description == nullptr) return;
    cZKSound* raw = nullptr;
    if (!AcquireSound(&raw)) return;
    tAutoRefCount<cZKSound> sound(raw);
    raw->Release();
    sound->mUserValue = 1;
    sound->mPosition = cVector4(description->GetFloat(Key("AudioPosX")), description->GetFloat(Key("AudioPosY")),
                                description->GetFloat(Key("AudioPosZ")));
    sound->mpDefinition = nullptr;
    sound->mName = cAssetKey::FromText(description->GetString(Key("Filename")).GetString(), cAssetKey::kNameSize);
    sound->mId = NextSoundId(result);
    sound->SetPitch(1.0f);
    sound->SetVolume(description->GetFloat(Key("AudioAdjustVolume")));
    PlayEntry(description->GetUint32(Key("AudioSystem"), 0), sound.Get(), description->GetUint32(Key("Flags"), 0) == 1,
              description->GetFloat(Key("AudioAdjustSfxPitch")), result);
}

void cZKAudio_FMOD::PlayEntry(uint32 s, cZKSound* sound, bool loop, float values, cIConfig* result) {
    tAutoRefCount<cZKWavEntry> entry(new ZK_NEW(kMemAudio, "cZKWavEntry") cZKWavEntry());
    if (entry.Get() == nullptr) return;
    entry->mWavId = 1;
    entry->mName = sound->mName;
    entry->mValueA = entry->mValueB = values;
    entry->mLoop = loop;
    if (LoadSound(s, sound, entry.Get(), result)) StartSound(s, sound);
}

bool cZKAudio_FMOD::LoadSound(uint32 s, cZKSound* sound, cZKWavEntry* entry, cIConfig* result) {
    bool ok = false;
    ZKAudio::cSystem* system = GetSystem(s);
    if (system != nullptr) {
        const uint32 mode = (entry->mLoop ? ZKAudio::kModeLoopNormal : ZKAudio::kModeLoopOff) | ZKAudio::kMode2D |
                            ZKAudio::kModeCreateStream;
        ZKAudio::cSound* created = nullptr;
        ZKAudio::eResult r = system->CreateSound(entry->mName.GetKeyName(), mode, &created);
        if (r != ZKAudio::kOk) {
            ZKLog(6, kLogAUDI, "cZKAudio_FMOD::LoadSound: failed to create sound %d", int(r));
        } else {
            sound->mpSound = created;
            ok = true;
            if (result != nullptr) {
                ReadTags(sound, result);
                uint32 ms = 0;
                created->GetLength(&ms, ZKAudio::kTimeUnitMs);
                result->SetUint32(Key("duration"), ms);
            }
        }
    } else if (s < kAudioMaxSystems) {
        ZKLog(6, kLogAUDI, "cZKAudio_FMOD::LoadSound: failed to create sound %d", int(ZKAudio::kErrInitialization));
    }
    sound->NotifyState(cZKSound::kStateLoaded);
    return ok;
}

void cZKAudio_FMOD::ReadTags(cZKSound* sound, cIConfig* result) {
    ZK_ASSERT_MSG(sound != nullptr && sound->mpSound != nullptr && result != nullptr,
                  "pSound != nullptr && pSound->mpSound != nullptr && pCfg != nullptr");
    if (sound == nullptr || sound->mpSound == nullptr || result == nullptr) return;
    int32 count = 0;
    sound->mpSound->GetNumTags(&count);
    cTagWriter writer(result);
    for (int32 i = 0; i < count; ++i) {
        ZKAudio::cTag tag;
        if (sound->mpSound->GetTag(i, &tag) != ZKAudio::kOk || tag.mDataType != ZKAudio::kTagDataString) continue;
        ZKDebugLog("tag(%d) %s = %s", i, tag.mName.c_str(), tag.mData.c_str());
        writer.Add(tag);
    }
}

bool cZKAudio_FMOD::ReadTags(const char* path, cIConfig* result) {
    if (path == nullptr || result == nullptr) return false;
    ZKAudio::cSystemSettings settings;
    settings.mAllowedFolders = GetAllowedFolders();
    std::vector<ZKAudio::cTag> tags;
    uint32 ms = 0;
    const ZKAudio::eResult r = ZKAudio::ReadSoundTags(settings, path, &tags, &ms);
    if (r != ZKAudio::kOk) {
        ZKLog(6, kLogAUDI, "cZKAudio_FMOD::ReadTags: the file is no sound to play %d", int(r));
        result->SetString(Key("error"), ZKAudio::ResultText(r));
        return false;
    }
    cTagWriter writer(result);
    for (const ZKAudio::cTag& tag : tags)
        if (tag.mDataType == ZKAudio::kTagDataString) writer.Add(tag);
    result->SetUint32(Key("duration"), ms);
    return true;
}

bool cZKAudio_FMOD::StartSound(uint32 s, cZKSound* sound) {
    ZKAudio::cChannelGroup* group = nullptr;
    ZKAudio::cSystem* system = GetSystem(s, &group);
    if (system == nullptr || sound->mpSound == nullptr) return false;
    ZKAudio::cChannel channel;
    if (system->PlaySound(sound->mpSound, group, true, &channel) != ZKAudio::kOk) return false;
    channel.SetVolume(sound->GetVolume());
    cZKScopedLock lock(mActiveLock);
    sound->mChannel = channel;
    sound->SetFinished(false);
    SetSoundPaused(sound, false);
    sound->NotifyState(cZKSound::kStateStarted);
    mActive.emplace_back(sound);
    mWake.Signal();
    return true;
}

void cZKAudio_FMOD::SetSoundPaused(cZKSound* sound, bool paused) {
    ZKAudio::eResult r = sound->mChannel.SetPaused(paused);
    if (r == ZKAudio::kOk) {
        sound->SetPlaying(!paused);
        sound->NotifyState(cZKSound::kStatePaused);
    } else if (r == ZKAudio::kErrInvalidHandle && !sound->IsFinished()) {
        sound->SetFinished(true);
        sound->NotifyState(cZKSound::kStateFinished);
    }
}

bool cZKAudio_FMOD::UpdateSoundState(cZKSound* sound) {
    if (!sound->IsFinished()) {
        bool playing = false;
        ZKAudio::eResult r = sound->mChannel.IsPlaying(&playing);
        if (r == ZKAudio::kErrInvalidHandle || (r == ZKAudio::kOk && !playing)) {
            sound->SetPlaying(false);
            sound->SetFinished(true);
            PostState(sound, cZKSound::kStateFinished);
        }
    }
    return !sound->IsFinished();
}

void cZKAudio_FMOD::PostState(cZKSound* sound, uint32 kind) {
    std::function<void()> call = sound->BindState(kind);
    if (!call) return;
    if (mHandler.Get() == nullptr) {
        ZKLog(6, kLogAUDI, "cZKAudio_FMOD: no event handler, state %u of sound %u dropped", kind, sound->mId);
        return;
    }
    tAutoRefCount<cZKEvent_OnSoundState> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnSoundState")
                                                   cZKEvent_OnSoundState());
    if (event.Get() == nullptr) return;
    event->mCall = std::move(call);
    mHandler->PostEvent(event.Get());
}

uint32 cZKAudio_FMOD::OnSoundState(cZKEvent_OnSoundState* event) {
    if (event != nullptr && event->mCall) event->mCall();
    return 0;
}

uint32 cZKAudio_FMOD::OnTriggerSFX(cZKEvent_OnTriggerSFX* event) {
    if (event != nullptr) PlaySoundEvent(0, cAssetKey(event->mSoundId), event->mPosition, 0, nullptr);
    return 0;
}

void cZKAudio_FMOD::ReleaseSound(cZKSound* sound) {
    tAutoRefCount<cZKSound> keep(sound);
    for (auto it = mActive.begin(); it != mActive.end(); ++it) {
        if (it->Get() == sound) {
            mActive.erase(it);
            break;
        }
    }
    if (sound->mpSound != nullptr) {
        sound->mpSound->Release();
        sound->mpSound = nullptr;
    }
    sound->mChannel = ZKAudio::cChannel();
    sound->ClearCallbacks();
    mPool.Put(sound);
}

bool cZKAudio_FMOD::IsListed(cZKSound* sound) {
    for (auto& entry : mActive)
        if (entry.Get() == sound) return true;
    return false;
}

cZKSound* cZKAudio_FMOD::FindPlaying(const cAssetKey& name) {
    for (auto& entry : mActive)
        if (!entry->IsFinished() && entry->mName.IsEqual(name)) return entry.Get();
    return nullptr;
}

void cZKAudio_FMOD::PauseSound(const cAssetKey& name, bool paused) {
    if (!IsActive()) return;
    cZKScopedLock lock(mActiveLock);
    if (cZKSound* sound = FindPlaying(name)) SetSoundPaused(sound, paused);
}

bool cZKAudio_FMOD::StopSound(const cAssetKey& name) {
    if (!IsActive()) return false;
    cZKScopedLock lock(mActiveLock);
    cZKSound* sound = FindPlaying(name);
    if (sound != nullptr && sound->mChannel.Stop() != ZKAudio::kOk) ZKDebugLog("fmod failed to stop sfx");
    return false;
}

bool cZKAudio_FMOD::LoadSoundEvents(const cIAssetKey*) {
    cZKScopedLock lock(mActiveLock);
    return IsActive();
}
