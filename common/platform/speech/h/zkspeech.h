#pragma once
// The speech layer: text to speech on espeak-ng, the speech recognizer on PocketSphinx, and the
// lists a speech setup offers (capture devices, voices). Everything the speech plugin asks of the
// machine goes through cSpeechLayer, so that a test can put a fake in its place
// (zkspeech_fake.h); cSpeaker gives any synthesizer a thread of its own.
//
// Threads: espeak-ng keeps one engine per process and is not re-entrant: every call into it is
// made under one process-wide lock. A synthesizer is meant to be used by one thread at a time
// (the speaker's); the lists may be asked for from any thread. A recognizer decodes on the one
// thread that listens; the others hand it what changes (cRecognizer).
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

// The audio a recognizer listens to: 16 kHz mono 16-bit samples.
constexpr int32 kCaptureRate = 16000;

// A source of audio for the recognizer. The listening thread starts it, reads it and ends it;
// Captured may be asked from any thread.
class cAudioSource {
public:
    virtual ~cAudioSource() = default;
    // Starts delivering; false with the reason in *error.
    virtual bool Start(std::string* error) = 0;
    // Moves up to `count` waiting samples to `out` without waiting, with the position of the
    // first in *position (samples captured before it); how many (0: none waiting), or -1 once
    // the source has failed for good (the reason in *error).
    virtual int64 Read(int16* out, size_t count, uint64* position, std::string* error) = 0;
    // The position just past the last sample captured so far.
    virtual uint64 Captured() = 0;
    // Readable while samples wait, or after a failure: a wait on it ends when there is
    // something to read.
    virtual ZKHandle GetReadyHandle() = 0;
};

// Samples waiting to be read, filled by one thread and read by another (any thread may push).
// A full queue drops its oldest samples: a listener that fell behind hears the latest audio.
class cSampleQueue {
public:
    explicit cSampleQueue(size_t capacity = static_cast<size_t>(kCaptureRate) * 60);
    ~cSampleQueue();
    cSampleQueue(const cSampleQueue&) = delete;
    cSampleQueue& operator=(const cSampleQueue&) = delete;

    void Push(const int16* samples, size_t count);
    void PushSilence(uint32 ms);
    // The samples of a 16 kHz mono 16-bit PCM WAV file followed by `silenceMs` of silence;
    // false, with nothing pushed, when the file is not such a file.
    bool PushWav(const std::string& path, uint32 silenceMs, std::string* error);
    // Moves up to `count` waiting samples to `out` (the first's position in *position); how many.
    size_t Pop(int16* out, size_t count, uint64* position);
    // After this, Pop finds nothing more and Failed gives the reason.
    void Fail(const std::string& reason);
    bool Failed(std::string* reason);
    size_t Waiting();
    // Samples pushed so far, and those of them dropped from a full queue.
    uint64 Pushed();
    uint64 Dropped();
    ZKHandle GetReadyHandle();

private:
    struct cState;
    std::unique_ptr<cState> mState;
};

// A source that delivers what is pushed into a queue (tests, recordings).
std::unique_ptr<cAudioSource> CreateQueueSource(std::shared_ptr<cSampleQueue> queue);

// One phrase the recognizer listens for.
struct cPhrase {
    uint32 mId = 0;     // the caller's id, reported when the phrase is heard
    std::string mText;  // words separated by blanks
};

// What a phrase's words are to the recognizer's dictionary.
enum ePronounceable : uint32 {
    kWordsKnown = 0,        // every word is in the dictionary
    kUnknownWord = 1,       // a word of letters is missing from it
    kNotPronounceable = 2,  // a word holds other characters (or there is no word)
};

// What the recognizer heard in one utterance: a spotted phrase, or dictation.
struct cRecognition {
    enum eGrammar : uint32 { kGrammarDictation = 0, kGrammarCommand = 1 };
    enum eConfidence : int32 { kConfidenceLow = -1, kConfidenceNormal = 0, kConfidenceHigh = 1 };
    uint32 mGrammar = kGrammarDictation;
    uint32 mRule = 0;  // the spotted phrase's id; 0 for dictation
    int32 mConfidence = kConfidenceNormal;
    std::string mText;  // the phrase, or the dictated words (may be empty)
    uint64 mEndNs = 0;  // when the audio that ended the utterance was read (MonotonicNs)
};

// The detection threshold of a phrase when the caller names none: chosen on espeak-ng's voice,
// which the model hears worse than a person's.
constexpr double kDefaultPhraseThreshold = 1e-50;

// A speech recognizer on an acoustic model, a dictionary and a language model: a phrase search
// (the phrases given) and dictation, both fed the same audio. Listen runs on one thread at a
// time (the listening thread); everything else may be called from any thread, and what changes
// the search takes effect between utterances.
class cRecognizer {
public:
    enum eListen : int32 {
        kHeard = 0,        // *out holds what one utterance gave
        kTimedOut = 1,     // the time passed
        kWoken = 2,        // Wake was called
        kInputFailed = 3,  // the input failed and is gone (the reason in *error)
    };
    // Audio dropped after the bot's own speech, for its echo in the room.
    static constexpr uint32 kMuteTailMs = 300;

    virtual ~cRecognizer() = default;
    // Whether recognition runs: off, it takes no audio and reports nothing.
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool IsEnabled() = 0;
    // The phrase's words against the dictionary (letter case does not count).
    virtual uint32 CheckPhrase(const std::string& phrase) = 0;
    // The phrases spotted from the next utterance on, each with the detection threshold; a
    // phrase whose words are not all known is left out.
    virtual void SetPhrases(const std::vector<cPhrase>& phrases, double threshold) = 0;
    // Whether an utterance without a spotted phrase is decoded as dictation.
    virtual void SetDictation(bool on) = 0;
    // The audio to listen to (null: none). The listening thread starts it and ends the last.
    virtual void SetInput(std::unique_ptr<cAudioSource> input) = 0;
    // Drops what is captured from now on for `ms` of audio and kMuteTailMs more, with the
    // utterance under way: the bot's own speech, starting to play now, heard through the room.
    // The span is counted in the input's own samples, so no clock is involved.
    virtual void MuteFor(uint32 ms) = 0;
    // Reads the input for up to `timeoutMs` and decodes the utterance that ends in it.
    virtual eListen Listen(uint32 timeoutMs, std::vector<cRecognition>* out, std::string* error) = 0;
    // Ends a Listen under way (or the next one) at once.
    virtual void Wake() = 0;
};

// What the speech plugin asks of the machine.
class cSpeechLayer {
public:
    virtual ~cSpeechLayer() = default;
    // A recognizer on the model in `modelFolder` (kDefaultModelFolder's layout), switched off
    // and without input; null with the reason in *error when the model is missing or does not
    // load. May take a few seconds.
    virtual std::unique_ptr<cRecognizer> CreateRecognizer(const std::string& modelFolder, std::string* error) = 0;
    // A new synthesizer, not started.
    virtual std::unique_ptr<cSynthesizer> CreateSynthesizer() = 0;
    // Capture from the ALSA PCM `device` ("default" when empty), not started.
    virtual std::unique_ptr<cAudioSource> CreateCaptureSource(const std::string& device) = 0;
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

// Capture from an ALSA PCM on a thread of the source's own. A device that delivers faster than
// real time (ALSA's file and null plugins) is read at real-time pace by the clock `nowNs`
// (nanoseconds; ZKPlatform::MonotonicNs when empty).
std::unique_ptr<cAudioSource> CreateAlsaCaptureSource(const std::string& device,
                                                      std::function<uint64()> nowNs = {});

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
