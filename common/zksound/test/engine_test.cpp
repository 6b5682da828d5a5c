// The shared engine through record databases of the test, the two inert shells, the sound
// objects and the sound factory.
#include <thread>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sound_test_support.h"
#include "zkaudio_openaudio.h"
#include "zkaudio_shells.h"
#include "zksound.h"
#include "zksoundfactory.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Record databases held in memory: name -> records, each record a name and raw fields.

struct cFakeRecordData {
    std::string mName;
    std::map<uint32, std::string> mFields;
};
std::map<std::string, std::vector<cFakeRecordData>>& Tables() {
    static std::map<std::string, std::vector<cFakeRecordData>> tables;
    return tables;
}

class cFakeRecord : public tUnknown<cIZKDatabaseRecord> {
public:
    explicit cFakeRecord(const cFakeRecordData& data) : mData(data) {}
    void GetFieldUint32(uint32 field, int32* out) override { Raw(field, out, 4); }
    void GetFieldSint32(uint32 field, int32* out) override { Raw(field, out, 4); }
    bool GetFieldRaw(uint32 field, void* buffer, uint32 size) override { return Raw(field, buffer, size); }

private:
    bool Raw(uint32 field, void* buffer, uint32 size) {
        auto it = mData.mFields.find(field);
        if (it == mData.mFields.end()) return false;
        std::memcpy(buffer, it->second.data(), std::min<size_t>(size, it->second.size()));
        return true;
    }
    cFakeRecordData mData;
};

class cFakeDatabase : public tUnknown<cIZKRecordDatabase> {
public:
    bool Open(const cIAssetKey& name) override {
        auto it = Tables().find(name.GetKeyName());
        if (it == Tables().end()) return false;
        mRecords = &it->second;
        return true;
    }
    void Close() override { mRecords = nullptr; }
    bool GetRecord(const cIAssetKey& name, uint32 iid, void** out) override {
        if (mRecords == nullptr) return false;
        for (const cFakeRecordData& r : *mRecords)
            if (r.mName == name.GetKeyName()) return Hand(r, iid, out);
        return false;
    }
    bool FirstRecord(uint32 iid, void** out) override {
        mNext = 0;
        return NextRecord(iid, out);
    }
    bool NextRecord(uint32 iid, void** out) override {
        if (mRecords == nullptr || mNext >= mRecords->size()) return false;
        return Hand((*mRecords)[mNext++], iid, out);
    }

private:
    static bool Hand(const cFakeRecordData& r, uint32 iid, void** out) {
        cFakeRecord* record = new ZK_NEW(kMemMisc, "cFakeRecord") cFakeRecord(r);
        return record->QueryInterface(iid, out);
    }
    std::vector<cFakeRecordData>* mRecords = nullptr;
    size_t mNext = 0;
};

class cFakeDatabaseFactory : public cZKFactory {
public:
    bool Init() override {
        return RegisterClass(cIZKRecordDatabase::kClassId, [] {
            return static_cast<cIObject*>(new ZK_NEW(kMemMisc, "cFakeDatabase") cFakeDatabase());
        });
    }
    bool Shutdown() override { return true; }
    const char* GetName() override { return "fake records"; }
};

// Every module's sound names are in the database "names".
class cFakeContainer : public tUnknown<cIZKSoundContainer> {
public:
    bool GetDatabase(uint32, cIZKRecordDatabase** out) override {
        cFakeDatabase* db = new ZK_NEW(kMemMisc, "cFakeDatabase") cFakeDatabase();
        db->AddRef();
        if (!db->Open(cAssetKey::FromText("names"))) {
            db->Release();
            return false;
        }
        *out = db;
        return true;
    }
};

template <class T>
std::string Bytes(T value) {
    static_assert(sizeof(T) == 4);
    return std::string(reinterpret_cast<const char*>(&value), 4);
}
std::string Text(const std::string& s) { return s + std::string(1, '\0'); }

// The engine with a device that opens, and a wav step that records what it would play.
class cTestEngine : public cZKAudio_OpenAudio {
public:
    std::vector<std::string> mPlayed;

protected:
    bool InitDevice() override {
        mActive.store(true);
        return true;
    }
    int32 PlayWav(cZKSound*, cZKWavEntry* wav, int32) override {
        mPlayed.emplace_back(wav->mName.GetKeyName());
        return 0;
    }
};

class EngineTest : public soundtest::SoundTestBase {
protected:
    void SetUp() override {
        SoundTestBase::SetUp();
        tAutoRefCount<cIFactory> factory(new ZK_NEW(kMemSystem, "cFakeDatabaseFactory") cFakeDatabaseFactory());
        ASSERT_TRUE(ZKRegisterFactory(factory));
        Tables().clear();
        auto& desc = Tables()["desc"];
        const char* names[] = {"WavBankDBId", "WavGroupDBId", "SoundEventsDBId", "SoundTrackDBId", "SoundBankDBId"};
        const char* dbs[] = {"wavs", "groups", "events", "tracks", "bank"};
        for (int i = 0; i < 5; ++i) desc.push_back({names[i], {{cZKAudio_OpenAudio::kFieldDbName, Text(dbs[i])}}});
        typedef cZKAudio_OpenAudio E;
        Tables()["wavs"] = {Wav(1, "a.wav"), Wav(2, "b.wav")};
        Tables()["groups"] = {Member(5, 1, 30), Member(5, 2, 70), Member(5, 99, 10), Member(6, 1, 20), Member(6, 2, 30)};
        Tables()["events"] = {Event(10, E::kActionGroupWav, 5), Event(11, E::kActionGroupWav, 6),
                              Event(12, E::kActionValue, 0)};
        Tables()["tracks"] = {Entry(100, 10, 0), Entry(101, 11, 0), Entry(101, 12, 50), Entry(102, 999, 0)};
        Tables()["bank"] = {Definition("boom", 2, 1.5f, 100), Definition("hum", -1, 1.0f, 101),
                            Definition("orphan", 1, 1.0f, 555)};
        Tables()["names"] = {{"boom_evt", {{E::kFieldDefinitionId, Text("boom")}}},
                             {"hum_evt", {{E::kFieldDefinitionId, Text("hum")}}}};
        mEngine = new ZK_NEW(kMemSystem, "cTestEngine") cTestEngine();
        mEngine->SetRegistered(true);
        ASSERT_TRUE(mEngine->Init());
        ASSERT_TRUE(mEngine->IsActive());
    }
    void TearDown() override {
        if (mEngine.Get() != nullptr) mEngine->Shutdown();
        mEngine = nullptr;
        SoundTestBase::TearDown();
    }
    static cFakeRecordData Wav(int32 id, const char* name) {
        return {"", {{cZKAudio_OpenAudio::kFieldWavId, Bytes(id)}, {cZKAudio_OpenAudio::kFieldWavName, Text(name)}}};
    }
    static cFakeRecordData Member(int32 group, int32 wav, int32 weight) {
        return {"",
                {{cZKAudio_OpenAudio::kFieldGroupId, Bytes(group)},
                 {cZKAudio_OpenAudio::kFieldWavId, Bytes(wav)},
                 {cZKAudio_OpenAudio::kFieldWeight, Bytes(weight)}}};
    }
    static cFakeRecordData Event(int32 id, uint32 action, int32 third) {
        return {"",
                {{cZKAudio_OpenAudio::kFieldEventId, Bytes(id)},
                 {cZKAudio_OpenAudio::kFieldActionId, Bytes(action)},
                 {cZKAudio_OpenAudio::kFieldParam3, Bytes(third)}}};
    }
    static cFakeRecordData Entry(int32 track, int32 event, uint32 time) {
        return {"",
                {{cZKAudio_OpenAudio::kFieldSoundtrackId, Bytes(track)},
                 {cZKAudio_OpenAudio::kFieldEventId, Bytes(event)},
                 {cZKAudio_OpenAudio::kFieldTime, Bytes(time)}}};
    }
    static cFakeRecordData Definition(const char* name, int32 limit, float pitch, int32 track) {
        return {"",
                {{cZKAudio_OpenAudio::kFieldDefinitionId, Bytes(HashString(name, 0))},
                 {cZKAudio_OpenAudio::kFieldLimit, Bytes(limit)},
                 {cZKAudio_OpenAudio::kFieldPitch, Bytes(pitch)},
                 {cZKAudio_OpenAudio::kFieldStopValue, Bytes(0.5f)},
                 {cZKAudio_OpenAudio::kFieldSoundtrackId, Bytes(track)}}};
    }
    void Load() {
        cAssetKey desc = cAssetKey::FromText("desc");
        ASSERT_TRUE(mEngine->LoadSoundEvents(&desc));
        mEngine->SetSoundContainer(new ZK_NEW(kMemMisc, "cFakeContainer") cFakeContainer());
    }
    // Draws taken in this order.
    void Script(std::deque<uint32> draws) {
        auto queue = std::make_shared<std::deque<uint32>>(std::move(draws));
        mEngine->SetDraw([queue] {
            uint32 d = queue->front();
            queue->pop_front();
            return d;
        });
    }

    tAutoRefCount<cTestEngine> mEngine;
};

TEST_F(EngineTest, ModuleLoadingDropsDanglingReferences) {
    Load();
    cZKAudio_OpenAudio::cZKSoundModule* m = mEngine->GetModule(kSoundModuleEvents);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mEngine->GetModule(kSoundModuleFrontEnd), nullptr);
    EXPECT_EQ(m->mWavs.size(), 2u);
    ASSERT_EQ(m->mGroups.size(), 2u);
    EXPECT_EQ(m->mGroups[0].mMembers.size(), 2u);  // the member of wav 99 is gone
    EXPECT_EQ(m->mEvents.size(), 3u);
    ASSERT_EQ(m->mSoundtracks.size(), 2u);  // the entry of event 999 made no soundtrack
    EXPECT_EQ(m->mSoundtracks[1].mEntries.size(), 2u);
    ASSERT_EQ(m->mDefinitions.size(), 2u);  // "orphan" names an unknown soundtrack
    EXPECT_EQ(m->mDefinitions[0].mInstanceLimit, 2);
    EXPECT_EQ(m->mDefinitions[1].mInstanceLimit, -1);
    EXPECT_STREQ(m->mNames[0].GetKeyName(), "wavs");

    // A description that cannot be opened, or a database missing, leaves the slot empty.
    cAssetKey missing = cAssetKey::FromText("nowhere");
    EXPECT_FALSE(mEngine->LoadSoundEvents(&missing));
    EXPECT_EQ(mEngine->GetModule(kSoundModuleEvents), nullptr);
    Tables().erase("tracks");
    cAssetKey desc = cAssetKey::FromText("desc");
    EXPECT_FALSE(mEngine->LoadSoundEvents(&desc));
    EXPECT_EQ(mEngine->GetModule(kSoundModuleEvents), nullptr);
}

TEST_F(EngineTest, InstanceLimitReplacesTheOldestInstance) {
    Load();
    const cAssetKey boom = cAssetKey::FromText("boom_evt");
    for (int i = 0; i < 3; ++i) mEngine->PlaySoundEvent(0, boom, cVector4(1, 2, 3), 0, nullptr);
    cZKSoundbank* def = mEngine->GetModule(kSoundModuleEvents)->FindDefinition(HashString("boom", 0));
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->mInstanceCount, 2);
    auto playing = mEngine->GetPlaying();
    ASSERT_EQ(playing.size(), 3u);
    EXPECT_TRUE(playing[0]->IsFinished());
    EXPECT_FALSE(playing[1]->IsFinished());
    EXPECT_FALSE(playing[2]->IsFinished());
    EXPECT_FLOAT_EQ(playing[2]->GetPitch(), 1.5f);
    EXPECT_EQ(playing[2]->mId, def->mDefinitionId);
    EXPECT_EQ(playing[2]->mUserValue, kSoundModuleEvents);
    EXPECT_FLOAT_EQ(playing[2]->mPosition.y, 2.0f);
    EXPECT_STREQ(playing[2]->mName.GetKeyName(), "boom");
    EXPECT_EQ(playing[2]->mpChannelTable, &mEngine->GetChannelTable());

    // No limit: nothing gives way.
    const cAssetKey hum = cAssetKey::FromText("hum_evt");
    for (int i = 0; i < 5; ++i) mEngine->PlaySoundEvent(0, hum, cVector4(), 0, nullptr);
    size_t finished = 0;
    for (auto& s : mEngine->GetPlaying()) finished += s->IsFinished() ? 1 : 0;
    EXPECT_EQ(finished, 1u);
    // Stop finds the definition and ends its first playing instance.
    EXPECT_TRUE(mEngine->StopSound(hum));
    EXPECT_FALSE(mEngine->StopSound(cAssetKey::FromText("unknown")));
}

TEST_F(EngineTest, WeightedGroupsFollowTheDraw) {
    Load();
    cZKAudio_OpenAudio::cZKSoundModule* m = mEngine->GetModule(kSoundModuleEvents);
    struct cCase {
        const char* mDefinition;
        uint32 mDraw;
        const char* mPlayed;  // null: nothing
    } cases[] = {
        {"boom", 0, "a.wav"},  {"boom", 30, "a.wav"}, {"boom", 31, "b.wav"}, {"boom", 99, "b.wav"},
        {"hum", 20, "a.wav"},  {"hum", 50, "b.wav"},  {"hum", 51, nullptr},  {"hum", 99, nullptr},
    };
    for (const cCase& c : cases) {
        Script({c.mDraw});
        mEngine->mPlayed.clear();
        cZKSound* raw = nullptr;
        ASSERT_TRUE(mEngine->AcquireSound(&raw));
        tAutoRefCount<cZKSound> sound(raw);
        raw->Release();
        sound->mpDefinition = m->FindDefinition(HashString(c.mDefinition, 0));
        sound->mUserValue = kSoundModuleEvents;
        sound->Start();  // fires the time-0 events: the group wav
        sound->Start();  // already playing: nothing more
        if (c.mPlayed == nullptr)
            EXPECT_TRUE(mEngine->mPlayed.empty()) << c.mDefinition << " " << c.mDraw;
        else
            EXPECT_EQ(mEngine->mPlayed, std::vector<std::string>{c.mPlayed}) << c.mDefinition << " " << c.mDraw;
    }
}

TEST_F(EngineTest, WithoutContainerAPlainSoundJoinsTheList) {
    const cAssetKey name = cAssetKey::FromText("plain.wav");
    mEngine->PlaySoundEvent(0, name, cVector4(), 0, nullptr);
    mEngine->PlaySoundEvent(0, cAssetKey(), cVector4(), 0, nullptr);  // invalid name: nothing
    auto playing = mEngine->GetPlaying();
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0]->mId, 1u);
    EXPECT_EQ(playing[0]->mUserValue, 1u);
    EXPECT_EQ(mEngine->mPlayed, std::vector<std::string>{"plain.wav"});
    EXPECT_FALSE(mEngine->StopSound(name));
    mEngine->SetVolume(0, 0.3f);
    EXPECT_FLOAT_EQ(playing[0]->GetVolume(), 0.3f);
    mEngine->SetCurrentTrack(name, 0.7f);
    mEngine->StopCurrentTrack();
    EXPECT_FLOAT_EQ(mEngine->GetCurrentVolume(), 0.7f);
}

TEST_F(EngineTest, FrontEndVolumeSettingIsTenths) {
    mConfig->SetUint32(cAssetKey::FromText("volume"), 5);
    cAssetKey desc = cAssetKey::FromText("desc");
    ASSERT_TRUE(mEngine->InitFESFX(&desc));
    EXPECT_FLOAT_EQ(mEngine->GetCurrentVolume(), 0.5f);
    EXPECT_NE(mEngine->GetModule(kSoundModuleFrontEnd), nullptr);
    mEngine->ShutdownFESFX();
    EXPECT_EQ(mEngine->GetModule(kSoundModuleFrontEnd), nullptr);
}

TEST_F(EngineTest, TheProgramsEngineNeverBecomesActive) {
    tAutoRefCount<cZKAudio_OpenAudio> engine(new ZK_NEW(kMemSystem, "cZKAudio_OpenAudio") cZKAudio_OpenAudio());
    engine->SetRegistered(true);
    EXPECT_TRUE(engine->Init());  // the thread ran; its device failed
    EXPECT_FALSE(engine->IsActive());
    EXPECT_EQ(cZKAudio_OpenAudio::GetEngine(), engine.Get());
    cAssetKey desc = cAssetKey::FromText("desc");
    EXPECT_FALSE(engine->LoadSoundEvents(&desc));
    engine->PlaySoundEvent(0, cAssetKey::FromText("x"), cVector4(), 0, nullptr);
    EXPECT_TRUE(engine->GetPlaying().empty());
    EXPECT_EQ(engine->GetOutputObject(0), nullptr);
    EXPECT_EQ(engine->GetOutputDriverId(0), 0u);
    EXPECT_TRUE(engine->Shutdown());
    engine = nullptr;
    EXPECT_EQ(cZKAudio_OpenAudio::GetEngine(), nullptr);  // the destructor clears its own record
}

// ---------------------------------------------------------------------------------------------
// Sounds

TEST(SoundTest, NewSoundAndCallbacks) {
    tAutoRefCount<cZKSound> sound(new ZK_NEW(kMemAudio, "cZKSound") cZKSound());
    EXPECT_FLOAT_EQ(sound->GetVolume(), 1.0f);
    EXPECT_FLOAT_EQ(sound->GetPitch(), 0.0f);
    EXPECT_STREQ(sound->mName.GetKeyName(), "invalid");
    EXPECT_FALSE(sound->IsPlaying());
    EXPECT_FALSE(sound->IsFinished());
    EXPECT_FALSE(sound->NotifyState(cZKSound::kStateLoaded));
    int32 loaded = 5;
    sound->mId = 9;
    sound->SetOnLoaded([&](uint32 id, int32 r) { loaded = id == 9 ? r : 100; });
    EXPECT_TRUE(sound->NotifyState(cZKSound::kStateLoaded));
    EXPECT_EQ(loaded, -1);
    EXPECT_FALSE(sound->NotifyState(7));
    sound->ClearCallbacks();
    EXPECT_FALSE(sound->NotifyState(cZKSound::kStateLoaded));
}

int gFired[3];
void CountFire(cZKSound*, uint64, int32 eventId, int32, float, float, int32) { ++gFired[eventId]; }

TEST(SoundTest, FireEventsWindows) {
    cZKSoundEvent events[3];
    cZKSoundtrack track;
    for (int i = 0; i < 3; ++i) {
        events[i].mEventId = i;
        events[i].mAction = &CountFire;
        track.mEntries.emplace_back(&events[i], uint64(i) * 100);
    }
    struct cCase {
        uint64 mFrom, mTo;
        int mFires[3];
        bool mResult;
    } cases[] = {
        {0, 0, {1, 0, 0}, true},
        {0, 150, {0, 1, 0}, true},
        {150, 250, {0, 0, 1}, false},
        {200, 200, {0, 0, 0}, true},
    };
    for (const cCase& c : cases) {
        std::memset(gFired, 0, sizeof gFired);
        EXPECT_EQ(FireEvents(&track, c.mFrom, c.mTo, nullptr, 0), c.mResult) << c.mFrom << "-" << c.mTo;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gFired[i], c.mFires[i]) << c.mFrom << "-" << c.mTo << " #" << i;
    }
    cZKSoundtrack empty;
    EXPECT_FALSE(FireEvents(&empty, 0, 0, nullptr, 0));
}

// ---------------------------------------------------------------------------------------------
// Shells, sample buffer, factory

class ShellTest : public soundtest::SoundTestBase {};

template <class T>
void CheckShell(cConfig* config) {
    for (bool enable : {false, true}) {
        config->SetBool(cAssetKey::FromText("enableAudio"), enable);
        for (bool required : {true, false}) {
            tAutoRefCount<T> shell(new ZK_NEW(kMemSystem, "shell") T());
            shell->SetRegistered(required);
            EXPECT_EQ(shell->Init(), !required);
            EXPECT_FALSE(shell->IsThreadStarted());
            EXPECT_FALSE(shell->IsActive());
            EXPECT_TRUE(shell->GetOutputDrivers().empty());
            EXPECT_EQ(shell->GetOutputDriverId(0), 0u);
            EXPECT_FALSE(shell->SetOutputDriver(0, 0));
            EXPECT_FALSE(shell->AcquireSound(nullptr));
            EXPECT_FALSE(shell->StopSound(cAssetKey::FromText("x")));
            EXPECT_STREQ(shell->GetName(), "cZKAudio");
            float elapsed = 0;
            EXPECT_EQ(shell->OnTick(7, elapsed), 0);
            EXPECT_EQ(shell->GetLastTick(), 7u);
            EXPECT_TRUE(shell->Shutdown());
            EXPECT_FALSE(shell->IsActive());
        }
    }
}

TEST_F(ShellTest, ShellsNeverBecomeActive) {
    CheckShell<cZKAudio_Win32>(mConfig);
    CheckShell<cZKAudioDirectSound>(mConfig);
}

// Counts what StopCurrentTrack calls.
class cCountingWin32 : public cZKAudio_Win32 {
public:
    bool StopSound(const cAssetKey& name) override {
        mStops.emplace_back(name.GetKeyName());
        return cZKAudio_Win32::StopSound(name);
    }
    void SetVolume(uint32 system, float volume) override { mVolumes.emplace_back(system, volume); }
    using cZKAudio_Win32::ShutdownDevice;
    std::vector<std::string> mStops;
    std::vector<std::pair<uint32, float>> mVolumes;
};

TEST_F(ShellTest, Win32CurrentTrackAndDirectSoundBuffers) {
    tAutoRefCount<cCountingWin32> win(new ZK_NEW(kMemSystem, "cCountingWin32") cCountingWin32());
    win->SetCurrentTrack(cAssetKey::FromText("song"), 0.5f);
    win->StopCurrentTrack();
    win->StopCurrentTrack();
    EXPECT_EQ(win->mStops, std::vector<std::string>{"song"});
    ASSERT_EQ(win->mVolumes.size(), 1u);
    EXPECT_EQ(win->mVolumes[0].first, 0u);
    EXPECT_FLOAT_EQ(win->mVolumes[0].second, 0.5f);
    win->PlayModuleSoundEvent(cAssetKey::FromText("x"), cVector4(), 0);

    tAutoRefCount<cIObject> object(CreateAudioDirectSound());
    tAutoRefCount<cZKAudioDirectSound> ds(static_cast<cZKAudioDirectSound*>(static_cast<cIZKAudio*>(object.Get())));
    tAutoRefCount<cZKSampleBuffer_Win32> buffer(new ZK_NEW(kMemAudio, "cZKSampleBuffer_Win32") cZKSampleBuffer_Win32());
    EXPECT_TRUE(ds->AddSampleBuffer(buffer.Get()));
    EXPECT_EQ(ds->GetBufferCount(), 1u);
    EXPECT_EQ(buffer->GetRefCount(), 2);
    EXPECT_TRUE(ds->Shutdown());  // the device was never ready: the buffer stays until destruction
    EXPECT_EQ(buffer->GetRefCount(), 2);
    object = nullptr;
    ds = nullptr;
    EXPECT_EQ(buffer->GetRefCount(), 1);
}

// The device step of Shutdown takes the cue lock and gives it back (it once released the lock
// object itself, a member, as if it were a reference): a second shutdown on another thread then
// finds the lock free, and the shell is destroyed as usual.
TEST_F(ShellTest, Win32DeviceShutdownUnlocksTheCueLock) {
    tAutoRefCount<cCountingWin32> win(new ZK_NEW(kMemSystem, "cCountingWin32") cCountingWin32());
    win->ShutdownDevice();
    std::thread other([&] { win->ShutdownDevice(); });
    other.join();
    win->ShutdownDevice();
    EXPECT_EQ(win->GetRefCount(), 1);
    win = nullptr;
}

TEST_F(ShellTest, SampleBufferLoadsNothing) {
    tAutoRefCount<cZKSampleBuffer_Win32> buffer(new ZK_NEW(kMemAudio, "cZKSampleBuffer_Win32") cZKSampleBuffer_Win32());
    EXPECT_TRUE(buffer->IsReady());
    EXPECT_TRUE(buffer->SetState(1));
    EXPECT_FALSE(buffer->SetState(0));
    EXPECT_TRUE(buffer->IsReady());
    cAssetKey name = cAssetKey::FromText("beep.wav");
    EXPECT_TRUE(buffer->SetName(&name));
    ASSERT_NE(buffer->GetName(), nullptr);
    EXPECT_STREQ(buffer->GetName()->GetKeyName(), "beep.wav");
    EXPECT_TRUE(buffer->SetName(nullptr));
    EXPECT_STREQ(buffer->GetName()->GetKeyName(), "invalid");
    // No audio service, or one that is not active: false before the asset manager is asked.
    EXPECT_FALSE(buffer->Load(&name, 0));
    tAutoRefCount<cZKAudio_Win32> inactive(new ZK_NEW(kMemSystem, "cZKAudio_Win32") cZKAudio_Win32());
    ASSERT_TRUE(mFw->AddService(kSID_Audio, inactive.Get(), true));
    EXPECT_FALSE(buffer->Load(&name, 0));
    EXPECT_EQ(buffer->GetData(), nullptr);
    EXPECT_EQ(buffer->GetSize(), 0);
}

TEST_F(ShellTest, FactoryCreatesTheFourClasses) {
    ASSERT_TRUE(RegisterSoundFactory());
    struct cCase {
        uint32 mClass;
        uint32 mInterface;
    } cases[] = {{kCID_cZKAudio_OpenAudio, kIID_cIZKAudio},
                 {kCID_cZKAudio_FMOD, kIID_cIZKService},
                 {kCID_cZKAudio_Win32, kIID_cIZKAudio},
                 {kCID_cZKSampleBuffer_Win32, kIID_cIZKSampleBuffer}};
    for (const cCase& c : cases) {
        cIObject* object = nullptr;
        EXPECT_TRUE(mFw->CreateObject(c.mClass, c.mInterface, reinterpret_cast<void**>(&object), __FILE__, __LINE__))
            << c.mClass;
        ASSERT_NE(object, nullptr);
        object->Release();
    }
    cIObject* none = nullptr;
    EXPECT_FALSE(mFw->CreateObject(12345, kIID_cIObject, reinterpret_cast<void**>(&none), __FILE__, __LINE__));
    EXPECT_EQ(none, nullptr);

    tAutoRefCount<cZKSoundFactory> factory(new ZK_NEW(kMemSystem, "cZKSoundFactory") cZKSoundFactory());
    EXPECT_FALSE(factory->Shutdown());
    EXPECT_TRUE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), 4u);
    EXPECT_FALSE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), 4u);
    EXPECT_TRUE(factory->Shutdown());
    EXPECT_STREQ(factory->GetName(), "sound");
}

}  // namespace
