// The shared audio engine: sound modules, instance limits, weighted groups, timed events.
#include "zkaudio_openaudio.h"

#include <cstring>

#include "zkframework.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkthread.h"
#include "zktime.h"

namespace {

// The engine that OnSoundEvent works with: that callback gets no engine argument, so it asks
// GetEngine. Init stores the pointer before the thread starts, and the destructor takes it back.
std::atomic<cZKAudio_OpenAudio*> gEngine{nullptr};

// The record names of a module description, in the order of the module's databases.
const char* const kDescriptionNames[5] = {"WavBankDBId", "WavGroupDBId", "SoundEventsDBId", "SoundTrackDBId",
                                          "SoundBankDBId"};
// Indexes into both mDatabases and mNames. The values must keep the order of kDescriptionNames,
// because ReadModuleDescription fills mNames by position and LoadSoundModule opens each database
// with the name at the same index.
enum eDatabase { kWavBank = 0, kWavGroup = 1, kSoundEvents = 2, kSoundtrack = 3, kSoundBank = 4 };

// Copies the raw bytes of a field without converting them, so the type of the target must be the
// type the field was stored with. Whether the read succeeded is not passed on.
template <class T>
void ReadField(cIZKDatabaseRecord* record, uint32 field, T* out) {
    // The read below is given a size of 4. A smaller target would be overrun and a larger one only
    // partly filled.
    static_assert(sizeof(T) == 4, "fields of four bytes");
    record->GetFieldRaw(field, out, 4);
}

cAssetKey ReadText(cIZKDatabaseRecord* record, uint32 field, uint32 size) {
    // Zero filled, so a text shorter than the buffer is already terminated.
    std::vector<char> buffer(size, '\0');
    if (!record->GetFieldRaw(field, buffer.data(), size)) return cAssetKey();
    // A text that fills the whole field has no terminator of its own. With a size of 256, at most
    // 255 characters are kept; size must be at least 1.
    buffer[size - 1] = '\0';
    return cAssetKey::FromText(buffer.data(), cAssetKey::kNameSize);
}

// Calls fn on every record of the database, first to last.
template <class Fn>
void ForEachRecord(cIZKRecordDatabase* db, Fn fn) {
    tAutoRefCount<cIZKDatabaseRecord> record;
    // On an empty database fn is never called.
    if (!db->FirstRecord(cIZKDatabaseRecord::kIID, &record)) return;
    do {
        if (record.Get() != nullptr) fn(record.Get());
    } while (db->NextRecord(cIZKDatabaseRecord::kIID, &record));
}

float RandomBetween(float lo, float hi) { return ZKRandom::Float(lo, hi, 100); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Channel table and module

int32 cZKChannelTable::Acquire(uint32 flags) {
    for (uint32 i = 0; i < mCount && i < 32; ++i) {
        // The comparison covers the whole flag word, so taking a slot also hides it. A slot with
        // flags 4 matches a request for 4 and becomes 5, and the next request for 4 passes over
        // it. A result of 0 means that no slot matched.
        if (mSlots[i].mFlags == flags) {
            mSlots[i].mFlags |= 1u;
            return mSlots[i].mId;
        }
    }
    return 0;
}

// Clearing bit 0 brings the flags back to the value that Acquire compares, 5 to 4 for example, so
// the slot can be found again. An unknown id changes nothing.
void cZKChannelTable::Release(int32 id) {
    for (cSlot& slot : mSlots) {
        if (slot.mId == id) {
            slot.mFlags &= ~1u;
            return;
        }
    }
}

// Lists that hold pointers go before the lists they point into: definitions refer to soundtracks,
// soundtracks to events, and groups to wavs. A pointer from FindDefinition must not be used after
// this.
void cZKAudio_OpenAudio::cZKSoundModule::Empty() {
    mDefinitions.clear();
    mSoundtracks.clear();
    mEvents.clear();
    mGroups.clear();
    mWavs.clear();
    for (auto& db : mDatabases) db = nullptr;
}

// Gives a pointer into mDefinitions and not a copy, so the instance count that PlayModuleSound
// raises stays with the module.
cZKSoundbank* cZKAudio_OpenAudio::cZKSoundModule::FindDefinition(uint32 id) {
    for (cZKSoundbank& definition : mDefinitions)
        if (definition.mDefinitionId == id) return &definition;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Service

cZKAudio_OpenAudio::cZKAudio_OpenAudio() : mDraw([] { return ZKRandom::Next(100); }) {}

cZKAudio_OpenAudio::~cZKAudio_OpenAudio() {
    // The flag goes down before the signal, so that Run finds it cleared when it wakes and leaves
    // its loop instead of waiting again. The thread has to be gone before the members it uses are
    // destroyed.
    mActive.store(false);
    mWake.Signal();
    StopThreads();
    ZKLog(6, kLogINIT, "cZKAudio_OpenAudio destroyed");
    cZKAudio_OpenAudio* self = this;
    // Clears the pointer only if it still names this object. An engine that was initialised later
    // has replaced it and stays registered.
    gEngine.compare_exchange_strong(self, nullptr);
    DropModule(mFrontEndModule);
    DropModule(mEventModule);
}

cZKAudio_OpenAudio* cZKAudio_OpenAudio::GetEngine() { return gEngine.load(); }

// Repeated calls start no second thread. The initialised flag says only that this start sequence
// ran, and it is set even when the device check failed; the active flag is separate.
bool cZKAudio_OpenAudio::Init() {
    if (!mInitialised.load()) {
        gEngine.store(this);
        ZKLog(6, kLogINIT, "cZKAudio::Init() start audio thread");
        // Has to be cleared before the thread starts. Otherwise the thread could set it first,
        // this store would wipe that out, and the wait below would run through all of its 1000
        // sleeps.
        mStartDone.store(false);
        if (StartThreads(1)) {
            // Until the device check is over, so that the active flag is settled when Init returns.
            for (uint32 waited = 0; waited < 10000 && !mStartDone.load(); waited += 10) ZKThread::Sleep(10);
        }
        ZKLog(6, kLogINIT, "cZKAudio::Init() initialized ");
        mInitialised.store(true);
    }
    return InitResult(mInitialised.load());
}

bool cZKAudio_OpenAudio::Shutdown() {
    if (mInitialised.load()) {
        // The thread goes too, so that nothing runs after the service was shut down.
        mActive.store(false);
        mWake.Signal();
        StopThreads();
        // Released only after StopThreads, when the service's own thread is no longer running.
        mContainer = nullptr;
        mInitialised.store(false);
    }
    return true;
}

int32 cZKAudio_OpenAudio::OnTick(uint32 tick, float&) {
    ZK_PROFILE(cZKAudio_OpenAudio_OnTick);
    mLastTick.store(tick);
    return 0;
}

uint32 cZKAudio_OpenAudio::Run(cIZKThread* thread) {
    thread->SetName("cZKAudio_OpenAudio");
    const bool ok = InitDevice();
    // Set on failure as well, because Init waits for the end of the check and not for its success.
    mStartDone.store(true);
    if (!ok) {
        ZKLog(3, kLogINIT, "cZKAudio::DoInit() FAILED ");
        return 0;
    }
    ZKLog(6, kLogINIT, "cZKAudio::DoInit() Initialized ");
    while (thread->IsState(kThreadRunning) && mActive.load()) mWake.Wait(10);  // the update step is empty
    return 0;
}

// Clears the active flag and reports failure, so Run logs this and returns without entering its
// wait loop.
bool cZKAudio_OpenAudio::InitDevice() {
    cZKScopedLock lock(mListLock);
    ZKLog(6, kLogINIT, "cZKAudio::DoInit() ");
    mActive.store(false);
    return false;
}

// PlayModuleSound and PlayGroupWav hand over the wav they settled on here. The arguments are not
// used, the result is 0, and neither caller looks at it.
int32 cZKAudio_OpenAudio::PlayWav(cZKSound*, cZKWavEntry*, int32) { return 0; }

// The first argument is not used: the volume goes to every sound in mPlaying. While the service is
// inactive the value is not even remembered.
void cZKAudio_OpenAudio::SetVolume(uint32, float volume) {
    if (!IsActive()) return;
    mCurrentVolume = volume;
    cZKScopedLock lock(mListLock);
    for (auto& sound : mPlaying) sound->SetVolume(volume);
}

// Only records the track and starts nothing. StopCurrentTrack later uses the name to find the
// sound and the remembered volume to set the level again.
void cZKAudio_OpenAudio::SetCurrentTrack(const cAssetKey& name, float volume) {
    mCurrentVolume = mRememberedVolume = volume;
    mTrackSet = true;
    mTrackName = name;
}

void cZKAudio_OpenAudio::StopCurrentTrack() {
    // The flag is cleared right after this test, so a second call neither stops a sound nor
    // touches the volume.
    if (!mTrackSet) return;
    mTrackSet = false;
    StopSound(mTrackName);
    SetVolume(0, mRememberedVolume);
}

// ---------------------------------------------------------------------------------------------
// Sounds

tAutoRefCount<cZKSound> cZKAudio_OpenAudio::NewSound() {
    tAutoRefCount<cZKSound> sound;
    cZKSound* raw = nullptr;
    if (AcquireSound(&raw)) {
        sound = raw;
        // Take added one reference for the caller and the assignment above added another. Dropping
        // the first leaves the smart pointer as this method's only holder; without it the count
        // would never reach zero.
        raw->Release();
    }
    return sound;
}

// On success the caller owns one reference to the sound and has to release it, as NewSound does.
bool cZKAudio_OpenAudio::AcquireSound(cZKSound** out) {
    if (out == nullptr) return false;
    *out = mPool.Take();
    return *out != nullptr;
}

void cZKAudio_OpenAudio::ReleaseSound(cZKSound* sound) {
    mPool.Put(sound);
}

cZKAudio_OpenAudio::tSoundList cZKAudio_OpenAudio::GetPlaying() {
    // The copy is made under the lock, so a caller can walk its own list while mPlaying changes.
    cZKScopedLock lock(mListLock);
    return mPlaying;
}

size_t cZKAudio_OpenAudio::GetPoolCount() { return mPool.Size(); }

void cZKAudio_OpenAudio::PlaySoundEvent(uint32, const cAssetKey& name, cVector4 position, int32, cIConfig*) {
    PlayModuleSound(kSoundModuleEvents, name, position);
}

void cZKAudio_OpenAudio::PlayFESoundEvent(const cAssetKey& name, cVector4 position, int32) {
    PlayModuleSound(kSoundModuleFrontEnd, name, position);
}

// The front end module is asked only when the events module has no definition for the name. True
// means that a definition was found, not that a sound was playing.
bool cZKAudio_OpenAudio::StopSound(const cAssetKey& name) {
    if (StopModuleSound(kSoundModuleEvents, name)) return true;
    return StopModuleSound(kSoundModuleFrontEnd, name);
}

uint32 cZKAudio_OpenAudio::OnTriggerSFX(cZKEvent_OnTriggerSFX* event) {
    if (event != nullptr) PlaySoundEvent(0, cAssetKey(event->mSoundId), event->mPosition, 0, nullptr);
    return 0;
}

// Resolves a name in two steps. The container's database for the module yields a record by name,
// and a text in that record names the definition; the id of that text is then looked up in the
// loaded module. A miss at either step gives null. The definition name is written before the last
// lookup, so it can be set although the result is null.
cZKSoundbank* cZKAudio_OpenAudio::FindModuleDefinition(uint32 moduleId, const cAssetKey& name,
                                                       cAssetKey* definitionName) {
    if (mContainer.Get() == nullptr) return nullptr;
    tAutoRefCount<cIZKRecordDatabase> db;
    if (!mContainer->GetDatabase(moduleId, db.GetAddress()) || db.Get() == nullptr) return nullptr;
    tAutoRefCount<cIZKDatabaseRecord> record;
    if (!db->GetRecord(name, cIZKDatabaseRecord::kIID, &record) || record.Get() == nullptr) return nullptr;
    cAssetKey defName = ReadText(record.Get(), kFieldDefinitionId, 256);
    if (!defName.IsValid()) return nullptr;
    cZKSoundModule* module = GetModule(moduleId);
    if (module == nullptr) return nullptr;
    if (definitionName != nullptr) *definitionName = defName;
    return module->FindDefinition(defName.GetId());
}

// Without a container the name itself becomes a looping wav that goes straight to PlayWav. With
// one, the name leads to a definition and the sound is bound to it. Both paths end by adding the
// sound to mPlaying, where SetVolume and the stop search find it; neither calls Start.
void cZKAudio_OpenAudio::PlayModuleSound(uint32 moduleId, const cAssetKey& name, const cVector4& position) {
    if (!IsActive() || !name.IsValid()) return;
    if (mContainer.Get() == nullptr) {
        tAutoRefCount<cZKSound> sound = NewSound();
        if (sound.Get() == nullptr) return;
        sound->mUserValue = 1;
        sound->mPosition = position;
        sound->mName = name;
        sound->mId = 1;
        sound->SetPitch(1.0f);
        sound->mpDefinition = nullptr;
        sound->mpChannelTable = &mChannelTable;
        tAutoRefCount<cZKWavEntry> wav(new ZK_NEW(kMemAudio, "cZKWavEntry") cZKWavEntry());
        if (wav.Get() == nullptr) return;
        wav->mWavId = 1;
        wav->mName = name;
        wav->mLoop = true;
        PlayWav(sound.Get(), wav.Get(), 0);
        cZKScopedLock lock(mListLock);
        mPlaying.emplace_back(sound.Get());
        return;
    }
    cAssetKey defName;
    cZKSoundbank* definition = FindModuleDefinition(moduleId, name, &defName);
    if (definition == nullptr) return;
    // A limit of -1 means no limit. With a limit of 2, requests at counts 0 and 1 pass, and a
    // request at count 2 has to replace a playing sound. The count is not raised in that case, so
    // it stays at 2.
    const bool underLimit = definition->mInstanceLimit == -1 || definition->mInstanceCount < definition->mInstanceLimit;
    if (underLimit) {
        ++definition->mInstanceCount;
    } else {
        // The oldest playing instance gives way to the new one.
        cZKScopedLock lock(mListLock);
        for (auto& playing : mPlaying) {
            // New sounds join at the back, so the first match from the front is the oldest.
            // Finished ones are passed over, or the same entry would be marked again while a live
            // one played on.
            if (playing->mId == definition->mDefinitionId && !playing->IsFinished()) {
                playing->MarkFinished(definition->mStopValue);
                break;
            }
        }
    }
    tAutoRefCount<cZKSound> sound = NewSound();
    if (sound.Get() == nullptr) return;
    // Start passes this value on to FireEvents, and OnSoundEvent reads it as the module in which
    // to look for a wav group.
    sound->mUserValue = moduleId;
    sound->mPosition = position;
    sound->mpDefinition = definition;
    sound->mName = defName;
    // The id that the limit check above and StopModuleSound compare, so it has to be the
    // definition's and not that of the requested name.
    sound->mId = definition->mDefinitionId;
    sound->mpChannelTable = &mChannelTable;
    if (!underLimit) sound->SetPitch(definition->mPitch);
    // The lock of the limit check ended with its block. The sound is filled in without a lock, and
    // becomes visible to others only when it is complete.
    cZKScopedLock lock(mListLock);
    mPlaying.emplace_back(sound.Get());
}

bool cZKAudio_OpenAudio::StopModuleSound(uint32 moduleId, const cAssetKey& name) {
    if (!IsActive() || mContainer.Get() == nullptr) return false;
    cZKSoundbank* definition = FindModuleDefinition(moduleId, name, nullptr);
    if (definition == nullptr) return false;
    cZKScopedLock lock(mListLock);
    // Ends one instance, the oldest that is still unfinished. Further instances of the same
    // definition play on, and the result is true even if none was playing.
    for (auto& playing : mPlaying) {
        if (playing->mId == definition->mDefinitionId && !playing->IsFinished()) {
            playing->MarkFinished(definition->mStopValue);
            break;
        }
    }
    return true;
}

// ReadModule stores this function as the action of each event, so it runs when a soundtrack entry
// fires. The action id selects which hook of the sound gets the parameters; an unknown id does
// nothing.
void cZKAudio_OpenAudio::OnSoundEvent(cZKSound* sound, uint64 userValue, int32, int32 actionId, float first,
                                      float second, int32 third) {
    cZKAudio_OpenAudio* engine = GetEngine();
    if (engine == nullptr || sound == nullptr) return;
    switch (static_cast<uint32>(actionId)) {
        case kActionValue: sound->OnValueHook(first); break;
        case kActionPair2: sound->OnPairHook2(first, second); break;
        case kActionPair4: sound->OnPairHook4(first, second); break;
        // The random actions treat the two parameters as the ends of a range, draw one value and
        // pass 0 as the second argument of the hook.
        case kActionRandom2: sound->OnPairHook2(RandomBetween(first, second), 0.0f); break;
        case kActionPair1: sound->OnPairHook1(first, second); break;
        case kActionRandom4: sound->OnPairHook4(RandomBetween(first, second), 0.0f); break;
        // Here the user value is the module id and the third parameter is the id of the wav group.
        case kActionGroupWav: engine->PlayGroupWav(sound, static_cast<uint32>(userValue), third); break;
        case kActionPair3: sound->OnPairHook3(first, second); break;
        default: break;
    }
}

void cZKAudio_OpenAudio::PlayGroupWav(cZKSound* sound, uint32 moduleId, int32 groupId) {
    cZKSoundModule* module = GetModule(moduleId);
    if (module == nullptr) return;
    for (cZKWavGroup& group : module->mGroups) {
        if (group.mGroupId != groupId) continue;
        // Drawn once for the whole group. A new draw for each member would distort the weights.
        const int32 draw = static_cast<int32>(mDraw());
        int32 sum = 0;
        for (cZKWavListEntry& member : group.mMembers) {
            sum += member.mWeight;
            // The weights are added up until they reach the draw. With weights 30 and 70, a draw
            // of 30 takes the first member, and a draw of 31 goes on to the sum of 100 and takes
            // the second.
            if (sum >= draw) {
                PlayWav(sound, member.mpWav, groupId);
                return;
            }
        }
        // The weights added up to less than the draw, so nothing plays. ReadModule makes one group
        // for each id, so there is no other group to try.
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Modules

bool cZKAudio_OpenAudio::LoadSoundEvents(const cIAssetKey* description) {
    cZKScopedLock lock(mListLock);
    if (!IsActive()) return false;
    // LoadSoundModule writes the slot only on success. Dropping the old module first is what
    // leaves the slot empty after a failed load. While the service is inactive the old module
    // stays.
    DropModule(mEventModule);
    return LoadSoundModule(description, mEventModule);
}

void cZKAudio_OpenAudio::UnloadSoundEvents() { DropModule(mEventModule); }

bool cZKAudio_OpenAudio::InitFESFX(const cIAssetKey* description) {
    cZKScopedLock lock(mListLock);
    ZKLog(6, kLogINIT, "cZKAudio::InitFESFX()");
    if (!IsActive()) return false;
    DropModule(mFrontEndModule);
    if (!LoadSoundModule(description, mFrontEndModule)) return false;
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    // The setting counts in tenths, and without a configuration the volume is 0.
    const uint32 volume = config != nullptr ? config->GetUint32(cAssetKey::FromText("volume"), 0) : 0;
    // The divisor is a double, so a setting of 7 gives 0.7. Division by an integer 10 would give
    // 0.
    const float quotient = static_cast<float>(volume / 10.0);
    mCurrentVolume = quotient;
    // SetVolume takes mListLock as well while this method still holds it, so the lock must let the
    // same thread enter twice.
    SetVolume(0, quotient);
    return true;
}

void cZKAudio_OpenAudio::ShutdownFESFX() { DropModule(mFrontEndModule); }

void cZKAudio_OpenAudio::DropModule(tAutoRefCount<cZKSoundModule>& slot) {
    if (slot.Get() == nullptr) return;
    // Emptied before the reference is dropped, so the lists and databases go now even if someone
    // else still holds the module.
    slot->Empty();
    slot = nullptr;
}

// Reads the five names, creates five databases, opens each by its name and lets ReadModule turn
// the records into linked lists. Every failure after the allocation empties the half-built module.
// Both callers hold mListLock and have dropped the old module.
bool cZKAudio_OpenAudio::LoadSoundModule(const cIAssetKey* description, tAutoRefCount<cZKSoundModule>& slot) {
    ZKLog(6, kLogINIT, "cZKAudio::LoadSoundModule()");
    tAutoRefCount<cZKSoundModule> module(new ZK_NEW(kMemAudio, "cZKSoundModule") cZKSoundModule());
    if (module.Get() == nullptr) {
        ZKLog(6, kLogAUDI, "SoundError: failed to alloc sound module");
        return false;
    }
    // The module joins its slot only once it is complete: a failed load leaves the slot empty.
    if (!ReadModuleDescription(description, module.Get())) {
        module->Empty();
        return false;
    }
    cIFramework* fw = ZKProcessFramework();
    bool created = fw != nullptr;
    // The loop goes on after a failure, and the result is judged once for all five.
    for (auto& db : module->mDatabases) {
        if (fw == nullptr ||
            !fw->CreateObject(cIZKRecordDatabase::kClassId, cIZKRecordDatabase::kIID, &db, __FILE__, __LINE__) ||
            db.Get() == nullptr)
            created = false;
    }
    if (!created) {
        ZKLog(6, kLogAUDI, "SoundError: Unable to create db tables");
        module->Empty();
        return false;
    }
    bool opened = true;
    for (int i = 0; i < 5; ++i)
        if (!module->mDatabases[i]->Open(module->mNames[i])) opened = false;
    if (!opened) {
        ZKLog(6, kLogAUDI, "SoundError: Unable to load dbs");
        module->Empty();
        return false;
    }
    ReadModule(module.Get());
    slot = module.Get();
    return true;
}

// Fails only if the description itself can't be opened. A missing name record leaves that entry of
// mNames as it was, and the result is still true; LoadSoundModule then tries to open all five.
bool cZKAudio_OpenAudio::ReadModuleDescription(const cIAssetKey* description, cZKSoundModule* module) {
    cIFramework* fw = ZKProcessFramework();
    tAutoRefCount<cIZKRecordDatabase> db;
    if (description == nullptr || fw == nullptr ||
        !fw->CreateObject(cIZKRecordDatabase::kClassId, cIZKRecordDatabase::kIID, &db, __FILE__, __LINE__) ||
        db.Get() == nullptr || !db->Open(*description))
        return false;
    for (int i = 0; i < 5; ++i) {
        tAutoRefCount<cIZKDatabaseRecord> record;
        if (db->GetRecord(cAssetKey::FromText(kDescriptionNames[i]), cIZKDatabaseRecord::kIID, &record) &&
            record.Get() != nullptr)
            module->mNames[i] = ReadText(record.Get(), kFieldDbName, 1024);
    }
    db->Close();
    return true;
}

// The lists are read in order of dependence, because entries hold pointers to earlier entries and
// not their ids: wavs before groups, events before soundtracks, soundtracks before definitions.
// Adding to a list after another one points into it could move its elements.
void cZKAudio_OpenAudio::ReadModule(cZKSoundModule* m) {
    ForEachRecord(m->mDatabases[kWavBank].Get(), [&](cIZKDatabaseRecord* r) {
        cZKWavEntry wav;
        r->GetFieldUint32(kFieldWavId, &wav.mWavId);
        wav.mName = ReadText(r, kFieldWavName, 1024);
        ReadField(r, kFieldWavValueA, &wav.mValueA);
        ReadField(r, kFieldWavValueB, &wav.mValueB);
        // Read as a four-byte number first, because ReadField does not accept a bool.
        uint32 loop = 0;
        ReadField(r, kFieldWavLoop, &loop);
        wav.mLoop = loop != 0;
        m->mWavs.push_back(wav);
    });
    ForEachRecord(m->mDatabases[kWavGroup].Get(), [&](cIZKDatabaseRecord* r) {
        // The weight starts at 100, with which a single member is reached by any draw up to 100.
        int32 groupId = 0, wavId = 0, weight = 100;
        ReadField(r, kFieldGroupId, &groupId);
        ReadField(r, kFieldWavId, &wavId);
        ReadField(r, kFieldWeight, &weight);
        cZKWavEntry* wav = nullptr;
        // The search does not stop at a match, so among wavs with the same id the last one read is
        // used.
        for (cZKWavEntry& w : m->mWavs)
            if (w.mWavId == wavId) wav = &w;
        if (wav == nullptr) return;  // a member whose wav is unknown is dropped
        cZKWavGroup* group = nullptr;
        for (cZKWavGroup& g : m->mGroups)
            if (g.mGroupId == groupId) group = &g;
        // A group comes into being with its first valid member, so one whose wavs are all unknown
        // does not exist. Members keep the order of the records, and PlayGroupWav adds up the
        // weights in that order.
        if (group == nullptr) {
            m->mGroups.emplace_back();
            group = &m->mGroups.back();
            group->mGroupId = groupId;
        }
        group->mMembers.push_back({wav, weight});
    });
    ForEachRecord(m->mDatabases[kSoundEvents].Get(), [&](cIZKDatabaseRecord* r) {
        cZKSoundEvent event;
        ReadField(r, kFieldEventId, &event.mEventId);
        ReadField(r, kFieldActionId, &event.mActionId);
        ReadField(r, kFieldParam1, &event.mFirst);
        ReadField(r, kFieldParam2, &event.mSecond);
        ReadField(r, kFieldParam3, &event.mThird);
        event.mAction = &cZKAudio_OpenAudio::OnSoundEvent;
        m->mEvents.push_back(event);
    });
    // Soundtracks and definitions point into the lists above, which no longer change.
    ForEachRecord(m->mDatabases[kSoundtrack].Get(), [&](cIZKDatabaseRecord* r) {
        int32 trackId = 0, eventId = 0;
        uint32 time = 0;
        ReadField(r, kFieldSoundtrackId, &trackId);
        ReadField(r, kFieldEventId, &eventId);
        ReadField(r, kFieldTime, &time);
        cZKSoundEvent* event = nullptr;
        for (cZKSoundEvent& e : m->mEvents)
            if (e.mEventId == eventId) event = &e;
        // An entry whose event is unknown is dropped before its track is looked up, so it can't
        // create an empty soundtrack.
        if (event == nullptr) return;
        cZKSoundtrack* track = nullptr;
        for (cZKSoundtrack& t : m->mSoundtracks)
            if (t.mSoundtrackId == trackId) track = &t;
        if (track == nullptr) {
            m->mSoundtracks.emplace_back();
            track = &m->mSoundtracks.back();
            track->mSoundtrackId = trackId;
        }
        // Entries stay in record order and are not sorted. FireEvents takes the time of the last
        // entry as the end of the track, so the records have to come in ascending time.
        track->mEntries.emplace_back(event, time);
    });
    ForEachRecord(m->mDatabases[kSoundBank].Get(), [&](cIZKDatabaseRecord* r) {
        cZKSoundbank definition;
        int32 trackId = 0;
        ReadField(r, kFieldDefinitionId, &definition.mDefinitionId);
        ReadField(r, kFieldBankValueA, &definition.mValueA);
        ReadField(r, kFieldBankValueB, &definition.mValueB);
        ReadField(r, kFieldBankValueC, &definition.mValueC);
        r->GetFieldSint32(kFieldLimit, &definition.mInstanceLimit);
        ReadField(r, kFieldStopValue, &definition.mStopValue);
        ReadField(r, kFieldPitch, &definition.mPitch);
        ReadField(r, kFieldSoundtrackId, &trackId);
        for (cZKSoundtrack& t : m->mSoundtracks)
            if (t.mSoundtrackId == trackId) definition.mpSoundtrack = &t;
        if (definition.mpSoundtrack == nullptr) return;  // no soundtrack, no definition
        m->mDefinitions.push_back(definition);
    });
}
