// Text to speech on espeak-ng in its synchronous mode: the synthesis runs on the caller's thread
// and hands its samples to a callback.
//
// espeak-ng is one engine per process, and it may be started once only: each successful start
// makes an internal thread and sets up again the locks an earlier one still waits on, and its
// shutdown then waits for a thread in vain. So the engine starts once, on the data folder of the
// first synthesizer that starts, and is never shut down; a synthesizer naming another folder
// later is refused. (A start that fails on missing data makes nothing, and may be tried again.)
// espeak-ng also sets the process's character-type locale to C.UTF-8, which it needs for its text;
// the program reads no locale.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "zkspeech_internal.h"

namespace ZKSpeech {

static_assert(kTextUtf8 == espeakCHARS_UTF8 && kTextSsml == espeakSSML && kTextPhonemes == espeakPHONEMES,
              "the layer's text flags are espeak-ng's");

namespace {

// The process's engine. Every espeak-ng call is made under mLock.
struct cEngine {
    std::mutex mLock;
    bool mLoaded = false;             // started, on the data of mLoadedFolder, for good
    std::string mLoadedFolder;        // "" = espeak-ng's own
    std::string mOutputError;         // its output could not be set up (nothing then speaks)
    const void* mVoiceOwner = nullptr;  // the synthesizer whose voice is set
    const cSynthesizer::tSink* mSink = nullptr;  // the sink of the synthesis under way
    bool mStopped = false;                        // its sink asked to stop
    std::map<std::string, std::vector<cVoiceInfo>> mVoices;  // listed voices by data folder
};

cEngine& Engine() {
    // Never destroyed: a speaker's thread may still use it while the process exits.
    static cEngine* engine = new cEngine();
    return *engine;
}

int OnSamples(short* samples, int count, espeak_EVENT*) {
    cEngine& engine = Engine();
    if (samples == nullptr || count <= 0 || engine.mSink == nullptr || engine.mStopped) return 0;
    engine.mStopped = !(*engine.mSink)(samples, size_t(count));
    return engine.mStopped ? 1 : 0;  // 1 stops the synthesis
}

std::string StatusText(espeak_ng_STATUS status) {
    char text[256] = {0};
    espeak_ng_GetStatusCodeMessage(status, text, sizeof text);
    return text;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* FolderArgument(const std::string& folder) { return folder.empty() ? nullptr : folder.c_str(); }

// espeak-ng's language list: a priority byte before each name, an empty name at the end.
std::vector<std::string> Languages(const char* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    while (list[0] != 0 && list[1] != 0) {
        out.emplace_back(list + 1);
        list += 1 + out.back().size() + 1;
    }
    return out;
}

// Under the lock: the voices of a data folder, read once.
bool ReadVoices(cEngine& engine, const std::string& folder, std::vector<cVoiceInfo>* out) {
    auto cached = engine.mVoices.find(folder);
    if (cached == engine.mVoices.end()) {
        if (!folder.empty() && !IsFolder(folder)) return false;
        espeak_ng_InitializePath(FolderArgument(folder));
        std::vector<cVoiceInfo> voices;
        const espeak_VOICE** list = espeak_ListVoices(nullptr);
        for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
            cVoiceInfo v;
            v.mName = list[i]->name ? list[i]->name : "";
            v.mIdentifier = list[i]->identifier ? list[i]->identifier : "";
            v.mLanguages = Languages(list[i]->languages);
            v.mGender = list[i]->gender;
            voices.push_back(std::move(v));
        }
        // The engine goes on reading its dictionaries from the folder it loaded.
        if (engine.mLoaded && engine.mLoadedFolder != folder) espeak_ng_InitializePath(FolderArgument(engine.mLoadedFolder));
        cached = engine.mVoices.emplace(folder, std::move(voices)).first;
    }
    *out = cached->second;
    return true;
}

class cEspeakSynthesizer : public cSynthesizer {
public:
    explicit cEspeakSynthesizer(const std::string& folder) : mFolder(folder) {}
    ~cEspeakSynthesizer() override {
        cEngine& engine = Engine();
        std::lock_guard<std::mutex> lock(engine.mLock);
        if (engine.mVoiceOwner == this) engine.mVoiceOwner = nullptr;
    }

    bool Start(std::string* error) override {
        cEngine& engine = Engine();
        std::lock_guard<std::mutex> lock(engine.mLock);
        mRate = 0;
        if (!mFolder.empty() && !IsFolder(mFolder)) {
            *error = "the espeak-ng data folder " + mFolder + " is missing";
            return false;
        }
        if (engine.mLoaded && engine.mLoadedFolder != mFolder) {
            *error = "espeak-ng runs on the data in " + (engine.mLoadedFolder.empty() ? "its own folder" : engine.mLoadedFolder) +
                     "; another data folder takes a restart";
            return false;
        }
        if (!engine.mLoaded) {
            espeak_ng_InitializePath(FolderArgument(mFolder));
            espeak_ng_ERROR_CONTEXT context = nullptr;
            espeak_ng_STATUS status = espeak_ng_Initialize(&context);
            espeak_ng_ClearErrorContext(&context);
            if (status != ENS_OK) {
                *error = "espeak-ng did not start: " + StatusText(status);
                return false;
            }
            engine.mLoaded = true;
            engine.mLoadedFolder = mFolder;
            status = espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr);
            if (status == ENS_OK)
                espeak_SetSynthCallback(&OnSamples);
            else
                engine.mOutputError = "espeak-ng gives no samples: " + StatusText(status);
        }
        if (!engine.mOutputError.empty()) {
            *error = engine.mOutputError;
            return false;
        }
        mRate = espeak_ng_GetSampleRate();
        return mRate > 0;
    }

    int32 GetSampleRate() override { return mRate; }

    bool ListVoices(std::vector<cVoiceInfo>* out) override { return ListEspeakVoices(mFolder, out); }

    bool SetVoiceByName(const std::string& name) override {
        mVoiceName = name;
        mLanguage.clear();
        cEngine& engine = Engine();
        std::lock_guard<std::mutex> lock(engine.mLock);
        return ApplyVoice(engine);
    }

    bool SetVoiceByLanguage(const std::string& language, int32 gender) override {
        mVoiceName.clear();
        mLanguage = language;
        mGender = gender;
        cEngine& engine = Engine();
        std::lock_guard<std::mutex> lock(engine.mLock);
        return ApplyVoice(engine);
    }

    bool Synthesize(const std::string& text, uint32 flags, const tSink& sink) override {
        cEngine& engine = Engine();
        std::lock_guard<std::mutex> lock(engine.mLock);
        if (!IsCurrent(engine)) return false;
        if (engine.mVoiceOwner != this && (!mVoiceName.empty() || !mLanguage.empty()) && !ApplyVoice(engine)) return false;
        engine.mSink = &sink;
        engine.mStopped = false;
        const espeak_ng_STATUS status = espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                                             flags & (kTextUtf8 | kTextSsml | kTextPhonemes), nullptr,
                                                             nullptr);
        engine.mSink = nullptr;
        // A stop the sink asked for ends the synthesis with a status of its own.
        return status == ENS_OK || engine.mStopped;
    }

private:
    // Under the lock: whether the engine holds this synthesizer's data.
    bool IsCurrent(cEngine& engine) const {
        return mRate > 0 && engine.mLoaded && engine.mLoadedFolder == mFolder;
    }
    // Under the lock: sets this synthesizer's voice in the engine.
    bool ApplyVoice(cEngine& engine) {
        if (!IsCurrent(engine)) return false;
        espeak_ng_STATUS status;
        if (!mVoiceName.empty()) {
            status = espeak_ng_SetVoiceByName(mVoiceName.c_str());
        } else {
            espeak_VOICE selector;
            std::memset(&selector, 0, sizeof selector);
            selector.languages = mLanguage.c_str();
            selector.gender = static_cast<unsigned char>(mGender);
            status = espeak_ng_SetVoiceByProperties(&selector);
        }
        engine.mVoiceOwner = status == ENS_OK ? this : nullptr;
        return status == ENS_OK;
    }

    const std::string mFolder;
    int32 mRate = 0;
    std::string mVoiceName;
    std::string mLanguage;
    int32 mGender = kGenderUnknown;
};

}  // namespace

std::unique_ptr<cSynthesizer> CreateEspeakSynthesizer(const std::string& dataFolder) {
    return std::make_unique<cEspeakSynthesizer>(dataFolder);
}

bool ListEspeakVoices(const std::string& dataFolder, std::vector<cVoiceInfo>* out) {
    cEngine& engine = Engine();
    std::lock_guard<std::mutex> lock(engine.mLock);
    return ReadVoices(engine, dataFolder, out);
}

}  // namespace ZKSpeech
