#pragma once
// The speech plugin ("qxspeech"): reads chat, whispers and channel events aloud, speaks what a
// command passes to $(qxspeech_speak, text), and holds the speech recognizer that voice commands
// listen with. Its engine (recognizer, voice, speech thread) runs while the plugin is switched
// on; text to speech and voice input switch on and off within it.
//
// Threads: everything here runs on the main thread except three threads of the plugin's own,
// which touch no plugin state and hand their results over as cQXSpeechWork events: the engine
// start (the recognizer takes a second or two to load), the voice (cSpeaker, which owns the
// synthesizer) and the speech thread (it waits for recognition, which voice commands add).
// Sound goes out through the audio service on its speech system (kAudioSystemSpeech).
#include <json/value.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxevents.h"
#include "tcallback.h"
#include "vqhttptransaction.h"
#include "zkaudioservice.h"
#include "zkeventhandler.h"
#include "zkplatform_sync.h"
#include "zkplatform_thread.h"
#include "zkplugin.h"
#include "zkspeech.h"

class cQXSpeech_Grammar;

// What the plugin's own threads hand to the main thread.
class cQXSpeechWork : public cZKEvent {
public:
    static constexpr uint32 kIID = 0x51585350;  // "QXSP"
    enum eKind : uint32 {
        kEngineStarted = 1,  // mRecognizer, or the reason in mError
        kSpoken = 2,         // mSamples of utterance mUtterance at mRate
        kHeard = 3,          // what the recognizer heard in one utterance (mHeard)
        kInputFailed = 4,    // the voice input failed (mError)
    };
    explicit cQXSpeechWork(uint32 kind) : cZKEvent(kIID), mKind(kind) {}
    const char* GetName() override { return "cQXSpeechWork"; }

    const uint32 mKind;
    std::unique_ptr<ZKSpeech::cRecognizer> mRecognizer;
    std::string mError;
    uint64 mUtterance = 0;
    std::vector<int16> mSamples;
    int32 mRate = 0;
    std::vector<ZKSpeech::cRecognition> mHeard;
};

class cQXSpeech : public cZKPlugin {
public:
    // An entry of the voice list: the name's hash is what the setting speechVoice stores.
    struct cVoiceInfo {
        cAssetKey mName;
        cZKString mTokenId;  // the engine's identifier of the voice
    };
    typedef std::vector<cVoiceInfo> tVoiceList;

    // What OnUpdateGrammar does to a phrase's place in the recognizer's phrase list.
    enum eGrammarFlags : uint32 {
        kGrammarAdd = 1,
        kGrammarRemove = 2,
        kGrammarReplace = 4,  // remove, then add (the phrase was edited)
        kGrammarCommit = 8,   // hand the list to the recognizer afterwards
        // The recognizer takes a new list between utterances only, so no utterance is heard
        // against a list in the middle of a change: this flag asks for nothing more.
        kGrammarKeepState = 0x40000000,
    };

    // How the speech thread's last run ended.
    enum eSpeechThreadEnd : uint32 { kSpeechThreadRunning = 0, kSpeechThreadWoken = 1, kSpeechThreadTimedOut = 2 };

    // The speech thread checks the running flag at least this often.
    static constexpr uint32 kSpeechWaitMs = 2000;
    static constexpr uint32 kNoChoice = 0xFFFFFFFFu;  // "None" in speechAudioIn/Out and speechVoice
    // How long a finished utterance waits for the speech output to open (ticks, 2 s at 120 Hz).
    static constexpr uint32 kPendingTicks = 240;

    // `layer` is what the plugin speaks and listens through; the system's unless a test gives one.
    explicit cQXSpeech(std::shared_ptr<ZKSpeech::cSpeechLayer> layer = nullptr);
    ~cQXSpeech() override;

    // Needs the event and database services (false without them). Loads or writes the settings,
    // registers the routes, the subscriptions and the token, and starts the engine when the
    // plugin is switched on (in the background: Init returns at once).
    bool Init(uint32 number) override;
    // Waits for an engine start under way, removes what Init registered and stops the engine.
    bool Shutdown() override;
    // "enable" and "disable" go to the base; "tty" "1" or "0" switches text to speech (not saved).
    bool Control(const cIAssetKey& command, const cZKString& argument) override;
    // Plays an utterance that waited for the speech system to open.
    int32 Update(uint32 tick, float elapsed) override;
    // "enabled", "enableVoice", "enableDictation", "enableTTS", "enableAlerts", "enableChat",
    // "enableDM".
    int32 GetStatus(Json::Value& out) override;
    cZKString GetId() override { return cZKString("qxspeech"); }
    cZKString GetType() override { return cZKString("builtin"); }

    // Routes; 0 when the request is not theirs.
    uint32 OnHttpGet(cHttpTransaction* transaction);
    uint32 OnHttpPost(cHttpTransaction* transaction);
    uint32 OnHttpGetOptionsAudioIn(cHttpTransaction* transaction);
    uint32 OnHttpGetOptionsAudioOut(cHttpTransaction* transaction);
    uint32 OnHttpGetOptionsVoices(cHttpTransaction* transaction);
    // The setup save: stores the form and acts on what it switched. Always "Successful".
    void OnConfigPlugin(Json::Value& reply, cIConfig& form);
    // The settings as the data route shows them.
    Json::Value PluginSettings();
    // The page's post read and checked, over the settings as shown; null with `refusal` when refused.
    tAutoRefCount<cIConfig> ReadPluginSettings(cHttpTransaction* transaction, Json::Value& refusal);
    // Adds (form "id" -1) or changes a phrase: {"title", "result"}.
    void OnConfigGrammar(Json::Value& reply, cIConfig& form);
    // The phrase form: an update changes only the members posted and its id must name a stored
    // phrase (-1 adds one), the command a stored command (0: none); a refusal (400) names the
    // field and stores nothing.
    uint32 SaveGrammar(cHttpTransaction* transaction);

    // Announcements (main thread).
    uint32 OnChannelMsg(cChannelMsg* msg);
    uint32 OnChannelJoin(cChannelJoin* event);
    uint32 OnChannelPart(cChannelPart* event);
    uint32 OnChannelHost(cChannelHost* event);
    uint32 OnChannelFollow(cChannelFollow* event);
    uint32 OnChannelSub(cChannelSub* event);
    uint32 OnChannelModeration(cChannelModeration* event);
    uint32 OnWork(cQXSpeechWork* work);
    // $(qxspeech_speak, text): speaks the text; always expands to nothing.
    cZKString OnTokenSpeak(cIConfig* params);

    // The engine: started in the background when down and not starting; stopped at once.
    void InitSpeech();
    void ShutdownSpeech();
    // Voice input: the capture device speechAudioIn names ("default" for none) feeds the
    // recognizer, which is switched on; StopVoice switches it off.
    void InitVoice();
    void StopVoice();
    // The recognizer's phrase list from the enabled phrases (each one's verdict saved when it
    // changed), dictation as enableDictation says, recognition switched on.
    void InitGrammer();
    // Hands the phrase list to the recognizer (taken between utterances); false without one.
    bool CommitGrammar();
    // Changes one phrase's place in the phrase list (eGrammarFlags). Adding stores the
    // recognizer's verdict on its words in record.mPronounceable (not saved here); a phrase
    // with unknown words is left out.
    void OnUpdateGrammar(cQXSpeech_Grammar& record, uint32 flags);
    // What the recognizer heard (main thread): a spotted phrase runs its command; other speech
    // is dictation, which with the trigger "qx " may also run the first phrase it holds.
    void OnRecognition(const ZKSpeech::cRecognition& heard);
    // Text to speech: the voice comes up (and speaks the greeting) or goes.
    void InitTTS();
    void StopTTS();
    // Speaks the text with the voice, cutting off what it was saying; nothing for an empty text,
    // without a voice or with enableTTS off. Returns at once: the voice's thread synthesises.
    void Speak(const cZKString& text);

    // The three lists a setup offers; each replaces the list's contents and answers false when
    // its source cannot be read.
    bool EnumAudioInputs(cIZKAudio::tDriverList& list);
    bool EnumAudioOutputs(cIZKAudio::tDriverList& list);
    bool EnumVoices(tVoiceList& list);

    // State, for tests.
    bool IsRunning() const { return mRunning.load(); }
    bool IsStarting() const { return mStarting; }
    bool HasVoice() const { return mSpeaker != nullptr; }
    uint32 GetSpeechThreadEnd() const { return mSpeechThreadEnd.load(); }
    // Waits until the voice has nothing left to synthesise (true without a voice).
    bool WaitForVoice(uint32 timeoutMs);

private:
    class cSpeechAbort;
    struct cPending {
        uint64 mUtterance = 0;
        std::vector<int16> mSamples;
        int32 mRate = 0;
        uint32 mTicks = 0;  // ticks it has waited for the speech output
    };


    bool Setting(const cAssetKey& key) const;
    void SetSetting(const cAssetKey& key, bool value);
    void FinishSpeechStart(cQXSpeechWork* work);
    void JoinStartThread();
    bool StartSpeechThread();
    void RunSpeechThread();
    void StopSpeechThread();
    void FailSpeechStart(const char* message);
    void ChooseVoice(ZKSpeech::cSynthesizer& synthesizer);
    void OpenSpeechOutput(cIZKAudio* audio);
    // Moves the voice to the output speechAudioOut names now (with a voice only).
    void SwitchSpeechOutput();
    void LogAudioOutputs(cIZKAudio* audio);
    void StopSpeechSound();
    void PlayPending();
    void PostCommand(uint32 cmdId);
    void PostDictation(const cZKString& text);
    std::string ChosenCaptureDevice();
    double PhraseThreshold();
    // "<nick> <what>" with enableAlerts.
    void Announce(const cZKString& nick, const char* what);

    std::shared_ptr<ZKSpeech::cSpeechLayer> mLayer;
    tAutoRefCount<cIZKEventHandler> mEvents;
    tAutoRefCount<CallbackBase> mOnChannelMsg, mOnChannelJoin, mOnChannelPart, mOnChannelHost, mOnChannelFollow,
        mOnChannelSub, mOnChannelModeration, mOnWork;

    // The engine.
    std::atomic<bool> mRunning{false};
    bool mStarting = false;
    ZKPlatform::cOSThread mStartThread;
    std::unique_ptr<ZKSpeech::cRecognizer> mRecognizer;
    ZKPlatform::cOSThread mSpeechThread;
    std::atomic<uint32> mSpeechThreadEnd{kSpeechThreadRunning};
    // The phrase list as the recognizer was last given it (main thread): phrase id -> words.
    std::map<uint32, std::string> mPhrases;
    bool mHasInput = false;  // the recognizer was given the capture device
    uint32 mInputChoice = kNoChoice;  // the speechAudioIn it was given

    // The voice: its thread, the current utterance, what plays and what waits for the output.
    std::unique_ptr<ZKSpeech::cSpeaker> mSpeaker;
    uint64 mUtterance = 0;
    cAssetKey mPlaying;
    cPending mPending;

    cZKString mRouteData, mRouteConfig, mRouteGrammars, mRouteGrammar, mRouteConfigGrammar, mRouteDeleteGrammar,
        mRouteAudioIn, mRouteAudioOut, mRouteVoices;
};
