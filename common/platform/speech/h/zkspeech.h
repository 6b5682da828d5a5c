#pragma once
// The speech layer: text to speech on espeak-ng, the speech recognizer on PocketSphinx, and the
// lists a speech setup offers (capture devices, voices). Everything the speech plugin asks of the
// machine goes through cSpeechLayer, so that a test can put a fake in its place
// (zkspeech_fake.h); cSpeaker gives any synthesizer a thread of its own.
//
// Threads: espeak-ng keeps one engine per process and is not re-entrant: every call into it is
// made under one process-wide lock. A synthesizer is meant to be used by one thread at a time
// (the speaker's); the lists may be asked for from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkplatform_thread.h"
#include "zkplatform_types.h"

namespace ZKSpeech {

// How the engine reads a text: espeak-ng's own flag values. A speaker passes kTextUtf8 alone:
// chat is data, never markup or phoneme codes.
enum eTextFlags : uint32 {
    kTextUtf8 = 0x1,
    kTextSsml = 0x10,
    kTextPhonemes = 0x100,
};

enum eGender : int32 { kGenderUnknown = 0, kGenderMale = 1, kGenderFemale = 2 };

struct cVoiceInfo {
    std::string mName;        // "English (America)": what a setup stores (by its hash)
    std::string mIdentifier;  // "gmw/en-US": the engine's file of the voice
    std::vector<std::string> mLanguages;  // "en-us", in the engine's order of preference
    int32 mGender = kGenderUnknown;
};

// A capture device (an ALSA PCM that can record).
struct cCaptureDevice {
    std::string mName;         // the PCM's name ("default", "hw:CARD=PCH,DEV=0")
    std::string mDescription;  // the PCM's own description, one line
};

// Debian's English model (package pocketsphinx-en-us): the acoustic model "en-us", the
// dictionary "cmudict-en-us.dict" and the language model "en-us.lm.bin" in one folder.
constexpr const char* kDefaultModelFolder = "/usr/share/pocketsphinx/model/en-us";

// A text-to-speech engine.
class cSynthesizer {
public:
    // Receives the 16-bit mono samples of a synthesis piece by piece (at GetSampleRate); answers
    // false to stop the synthesis there.
    typedef std::function<bool(const int16* samples, size_t count)> tSink;

    virtual ~cSynthesizer() = default;
    // Loads the engine and its data; false with the reason in *error.
    virtual bool Start(std::string* error) = 0;
    // The rate of what Synthesize produces; 0 before Start.
    virtual int32 GetSampleRate() = 0;
    // The voices the engine's data holds; needs no Start. False when they cannot be read.
    virtual bool ListVoices(std::vector<cVoiceInfo>* out) = 0;
    // After Start: the voice of that name; false when none has it.
    virtual bool SetVoiceByName(const std::string& name) = 0;
    // After Start: the engine's best voice for the language (such as "en-us"), of the gender when
    // it can make one; false when no voice speaks the language.
    virtual bool SetVoiceByLanguage(const std::string& language, int32 gender) = 0;
    // Synthesises a text (eTextFlags say how it is read) into `sink`; false when the engine
    // failed or was not started. A stop asked by the sink is no failure.
    virtual bool Synthesize(const std::string& text, uint32 flags, const tSink& sink) = 0;
};

// A speech recognizer on an acoustic model and a dictionary. Its searches, audio input and
// results are added by voice commands; here it is made, and switched on and off.
class cRecognizer {
public:
    virtual ~cRecognizer() = default;
    // Whether recognition runs: off, it takes no audio and reports nothing.
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() = 0;
};

// What the speech plugin asks of the machine.
class cSpeechLayer {
public:
    virtual ~cSpeechLayer() = default;
    // A recognizer on the model in `modelFolder` (kDefaultModelFolder's layout); null with the
    // reason in *error when the model is missing or does not load. May take a second or two.
    virtual std::unique_ptr<cRecognizer> CreateRecognizer(const std::string& modelFolder, std::string* error) = 0;
    // A new synthesizer, not started.
    virtual std::unique_ptr<cSynthesizer> CreateSynthesizer() = 0;
    // The capture devices; true also when there are none, false when they cannot be listed.
    virtual bool ListCaptureDevices(std::vector<cCaptureDevice>* out) = 0;
    // The synthesizer's voices (as cSynthesizer::ListVoices).
    virtual bool ListVoices(std::vector<cVoiceInfo>* out) = 0;
};

struct cSpeechSettings {
    // espeak-ng's data folder; empty: the one espeak-ng was built with. A folder named here that
    // does not exist is refused (espeak-ng would quietly take its own instead).
    std::string mVoiceDataFolder;
};

// The layer on espeak-ng, PocketSphinx and ALSA.
std::shared_ptr<cSpeechLayer> CreateSystemLayer(const cSpeechSettings& settings = cSpeechSettings());

// A voice that speaks on a thread of its own: Speak hands a text over and returns at once; the
// whole utterance's samples go to the callback, on the speaker's thread. A new text cuts off
// the one under way: its synthesis stops, and a text not begun yet is replaced.
class cSpeaker {
public:
    typedef std::function<void(uint64 id, std::vector<int16>&& samples, int32 rate)> tOnSpoken;

    // Takes a started synthesizer.
    cSpeaker(std::unique_ptr<cSynthesizer> synthesizer, tOnSpoken onSpoken);
    // Cancels what is under way and joins the thread.
    ~cSpeaker();
    cSpeaker(const cSpeaker&) = delete;
    cSpeaker& operator=(const cSpeaker&) = delete;

    // Starts the thread; false when it could not be made.
    bool Start();
    // Speaks `text` as utterance `id` (its samples come with that id).
    void Speak(uint64 id, const std::string& text);
    // Drops what is under way or waiting.
    void Cancel();
    // Waits until no text waits and none is being synthesised; false after `timeoutMs`.
    bool WaitIdle(uint32 timeoutMs);

private:
    static void ThreadProc(void* self);
    void Run();

    std::unique_ptr<cSynthesizer> mSynthesizer;
    tOnSpoken mOnSpoken;
    ZKPlatform::cOSThread mThread;
    std::mutex mLock;
    std::condition_variable mChanged;
    // Under mLock.
    bool mStop = false;
    bool mWaiting = false;
    bool mBusy = false;
    uint64 mId = 0;
    std::string mText;
    // Counts every Speak and Cancel: a synthesis that sees it move is stale and stops.
    std::atomic<uint64> mGeneration{0};
};

}  // namespace ZKSpeech
