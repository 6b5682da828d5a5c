// Sounds, soundtracks, the sample buffer and the parts every audio service shares.
#include "zksound.h"

#include "corefactory.h"
#include "zkeventhandler.h"
#include "zkassert.h"
#include "zkassetfactory.h"
#include "zkassetmanager.h"
#include "zkfile.h"
#include "zkframework.h"
#include "zkplatform_fs.h"
#include "zkpathutils.h"
#include "zkprocess.h"

#include <filesystem>

// ---------------------------------------------------------------------------------------------
// Music folders

std::vector<std::string> ZKSound::MusicFolders(const std::string& setting) {
    std::vector<std::string> folders;
    std::error_code ec;
    size_t start = 0;
    // Runs while start is at most the size, so the last part needs no closing semicolon. For
    // "a;;b" the parts start at 0, 2 and 3; the empty one is skipped, and start then becomes 5,
    // past the size of 4.
    while (start <= setting.size()) {
        size_t end = setting.find(';', start);
        if (end == std::string::npos) end = setting.size();
        const std::string folder = setting.substr(start, end - start);
        // The error code overload keeps a bad path from throwing. Normalising works on the text
        // alone, so "x/../y" loses its detour without a look at the disk.
        if (!folder.empty()) folders.push_back(std::filesystem::absolute(folder, ec).lexically_normal().string());
        start = end + 1;
    }
    // The platform's music folder is only a fallback. It is used when the setting is empty or
    // holds nothing but semicolons.
    if (folders.empty()) {
        const std::string music = ZKPlatform::MusicFolder();
        if (!music.empty()) folders.push_back(music);
    }
    return folders;
}

// Puts the media folder first and the music folders after it. The list is built anew on each call,
// so a changed setting counts from the next call on.
std::vector<std::string> ZKSound::PlayableFolders() {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* config = fw != nullptr ? fw->GetConfig() : nullptr;
    const cZKString media = ZKPath::MediaFolder(config);
    std::error_code ec;
    // The media folder of uploads is always there, so the list is never empty (an empty list
    // would let any file play).
    std::vector<std::string> folders{
        std::filesystem::absolute(std::string(media.GetString(), media.Length()), ec).lexically_normal().string()};
    const std::vector<std::string> music =
        MusicFolders(config != nullptr ? config->GetString(cAssetKey::FromText(kMusicFoldersSetting)).GetString() : "");
    folders.insert(folders.end(), music.begin(), music.end());
    return folders;
}

// ---------------------------------------------------------------------------------------------
// cZKAudioServiceBase

bool cZKAudioServiceBase::QueryInterface(uint32 iid, void** out) {
    // The class has several interface bases, so the object pointer is taken by way of cIZKAudio.
    // The same path for each request keeps the identity of the object the same.
    cIObject* self = static_cast<cIZKAudio*>(this);
    switch (iid) {
        case kIID_cIObject:
        case kIID_cIZKService:
        case kIID_cIZKAudio:
            return ZKAnswer(self, static_cast<cIZKAudio*>(this), out);
        case kIID_cIZKStartable:
            return ZKAnswer(self, static_cast<cIZKStartable*>(this), out);
        default:
            *out = nullptr;
            return false;
    }
}

int32 cZKAudioServiceBase::OnTick(uint32 tick, float&) {
    mLastTick.store(tick);
    return 0;
}

// Does nothing for a null callback, so a shutdown can call it without having subscribed. If the
// event handler service is not available, it returns without a report.
void cZKAudioServiceBase::Unsubscribe(uint32 eventId, CallbackBase* callback) {
    if (callback == nullptr) return;
    cIFramework* fw = ZKProcessFramework();
    tAutoRefCount<cIZKEventHandler> handler;
    if (fw == nullptr || !fw->GetService(kSID_EventHandler, kIID_cIZKEventHandler, &handler)) return;
    handler->RemoveHandler(eventId, callback);
}

// ---------------------------------------------------------------------------------------------
// cZKSound

cZKSound::cZKSound() { mClock.Start(); }

cZKSound::~cZKSound() { ClearCallbacks(); }

void cZKSound::SetOnLoaded(tOnLoaded fn) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mOnLoaded = std::move(fn);
}

void cZKSound::SetOnStarted(tOnStarted fn) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mOnStarted = std::move(fn);
}

void cZKSound::SetOnPaused(tOnPaused fn) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mOnPaused = std::move(fn);
}

void cZKSound::SetOnFinished(tOnFinished fn) {
    std::lock_guard<std::mutex> lock(mCallbackLock);
    mOnFinished = std::move(fn);
}

void cZKSound::ClearCallbacks() {
    // Destroyed outside the lock: a callback's captures may hold objects with their own locks.
    tOnLoaded loaded;
    tOnStarted started;
    tOnPaused paused;
    tOnFinished finished;
    // Declared after the four locals and therefore released before they are destroyed. Under the
    // lock the callbacks are only swapped out.
    std::lock_guard<std::mutex> lock(mCallbackLock);
    loaded.swap(mOnLoaded);
    started.swap(mOnStarted);
    paused.swap(mOnPaused);
    finished.swap(mOnFinished);
}

// Copies the callback and its arguments under the lock and returns them as one call without
// arguments. The caller runs it after the lock is released, so the callback may itself set or
// clear callbacks on this sound. An empty function means that none is set.
std::function<void()> cZKSound::BindState(uint32 kind) {
    const uint32 id = mId;
    std::lock_guard<std::mutex> lock(mCallbackLock);
    switch (kind) {
        case kStateLoaded:
            if (!mOnLoaded) return {};
            // The result is fixed when the call is bound: 0 if the sound has its mpSound,
            // otherwise -1.
            return [fn = mOnLoaded, id, result = mpSound != nullptr ? 0 : -1] { fn(id, result); };
        case kStateStarted:
            if (!mOnStarted) return {};
            return [fn = mOnStarted, id] { fn(id); };
        case kStatePaused:
            if (!mOnPaused) return {};
            return [fn = mOnPaused, id, paused = !mPlaying.load()] { fn(id, paused); };
        case kStateFinished:
            if (!mOnFinished) return {};
            return [fn = mOnFinished, id] { fn(id); };
        default:
            return {};
    }
}

bool cZKSound::NotifyState(uint32 kind) {
    // The lock was released when BindState returned. The mutex is not recursive, so a callback
    // that set another one would block if it ran under the lock.
    std::function<void()> call = BindState(kind);
    if (!call) return false;
    call();
    return true;
}

void cZKSound::Start() {
    if (mPlaying.load()) return;
    // A window of 0 to 0 fires the entries at time 0. They have to fire here, because later
    // windows leave out their lower end. A sound that is already playing returns above, so they
    // don't fire twice.
    if (mpDefinition != nullptr && mpDefinition->mpSoundtrack != nullptr)
        FireEvents(mpDefinition->mpSoundtrack, 0, 0, this, mUserValue);
    mClock.Start();
    mPrevEventTime = 0;
    mCurEventTime = 0;
    mEventCounter = 0;
    mPlaying.store(true);
}

cZKSound* cZKSoundPool::Take() {
    tAutoRefCount<cZKSound> sound;
    {
        // Held only while the list is touched; a new sound is allocated outside it. The sound that
        // was put back last is taken first.
        cZKScopedLock lock(mLock);
        if (!mSounds.empty()) {
            sound = mSounds.back().Get();
            mSounds.pop_back();
        }
    }
    if (sound.Get() == nullptr) sound = new ZK_NEW(kMemAudio, "cZKSound") cZKSound();
    if (sound.Get() == nullptr) return nullptr;
    // A pooled sound still carries its earlier use. Only these two flags are reset, so name, id,
    // definition and position are for the caller to set.
    sound->SetPlaying(false);
    sound->SetFinished(false);
    // The reference for the caller. The local smart pointer drops its own on return, which would
    // otherwise destroy a new sound.
    sound->AddRef();
    return sound.Get();
}

void cZKSoundPool::Put(cZKSound* sound) {
    if (sound == nullptr) return;
    cZKScopedLock lock(mLock);
    mSounds.emplace_back(sound);
}

size_t cZKSoundPool::Size() {
    cZKScopedLock lock(mLock);
    return mSounds.size();
}

void cZKSoundPool::Clear() {
    cZKScopedLock lock(mLock);
    mSounds.clear();
}

// Fires the entries later than from and up to and including to. An entry at 500 fires for 0 to 500
// and not again for 500 to 1000, so adjoining windows neither miss nor repeat one. The window 0 to
// 0 is a special case for entries at time 0.
bool FireEvents(cZKSoundtrack* soundtrack, uint64 from, uint64 to, cZKSound* sound, uint64 userValue) {
    if (soundtrack == nullptr || soundtrack->mEntries.empty()) return false;
    for (cZKSoundtrackEntry& entry : soundtrack->mEntries) {
        const bool due = (from == 0 && to == 0) ? entry.mTime == 0 : (from < entry.mTime && entry.mTime <= to);
        if (due && entry.mpEvent != nullptr) entry.mpEvent->Fire(sound, userValue);
    }
    // Tells whether the track reaches at least to the end of this window. With the last entry at
    // 500, the result is true for a to of 500 and false for 510.
    return soundtrack->mEntries.back().mTime >= to;
}

// ---------------------------------------------------------------------------------------------
// cZKSampleBuffer_Win32

cZKSampleBuffer_Win32::~cZKSampleBuffer_Win32() {
    ZKDebugLog("cZKSampleBuffer_Win32::~cZKSampleBuffer_Win32() - SoundBuffer destroyed");
    Unload();
    mName = nullptr;
}

bool cZKSampleBuffer_Win32::SetName(const cIAssetKey* name) {
    // The old name is dropped first, so after a failure the buffer has no name instead of an
    // outdated one.
    mName = nullptr;
    cIFramework* fw = ZKProcessFramework();
    tAutoRefCount<cIAssetKey> key;
    if (fw == nullptr || !fw->CreateObject(kCID_cAssetKey, kIID_cIAssetKey, &key, __FILE__, __LINE__) ||
        key.Get() == nullptr)
        return false;
    key->Set(name);
    mName = key.Get();
    return true;
}

bool cZKSampleBuffer_Win32::SetState(int32 state) {
    mReady = true;
    return state == 1;
}

bool cZKSampleBuffer_Win32::Load(const cIAssetKey* name, int64) {
    cIFramework* fw = ZKProcessFramework();
    if (fw == nullptr) return false;
    tAutoRefCount<cIZKAudio> audio;
    // Without an active audio service nothing is loaded, and the asset manager is not even asked.
    if (!fw->GetService(kSID_Audio, kIID_cIZKAudio, &audio) || !audio->IsActive()) return false;
    tAutoRefCount<cIZKAssetManager> am;
    fw->GetService(kSID_AssetManager, kIID_cIZKAssetManager, &am);
    ZK_ASSERT_MSG(am.Get() != nullptr, "pAM != nullptr");
    if (am.Get() == nullptr) return false;
    tAutoRefCount<cIZKFile> file;
    if (name == nullptr || !am->GetAsset(name, 0, kCID_cZKFile, kIID_cIZKFile, &file) || file.Get() == nullptr)
        return false;
    return LoadFromFile(file.Get());
}
