// Text to speech: the voice (a speaker thread that owns the synthesizer), what it says, and the
// announcements of chat and channel events. Finished utterances play through the audio service
// on its speech system.
#include <algorithm>
#include <climits>

#include "qxspeech_internal.h"
#include "qxtemplate.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zksound.h"

using namespace qxspeech;

namespace {

tAutoRefCount<cIZKAudio> FindAudio() { return ZKServiceRef<cIZKAudio>(kSID_Audio); }

}  // namespace

void cQXSpeech::InitTTS() {
    if (!IsEnabled() || !Setting(kKeyEnableTTS) || mSpeaker != nullptr) return;
    try {
        tAutoRefCount<cIZKAudio> audio = FindAudio();
        LogAudioOutputs(audio.Get());
        // The engine starts before its voice is chosen: the voices are those of the data it loads.
        std::unique_ptr<ZKSpeech::cSynthesizer> synthesizer = mLayer->CreateSynthesizer();
        std::string error;
        if (!synthesizer->Start(&error)) {
            ZKLog(6, kLogSIMU, "QXSpeech: %s", error.c_str());
            throw cSpeechAbort("Unable to instantiate TTY voice (ISpVoice)");
        }
        ChooseVoice(*synthesizer);
        if (audio.Get() == nullptr) throw cSpeechAbort("Unable to set TTY output");
        OpenSpeechOutput(audio.Get());
        // The voice's thread touches nothing of the plugin: it posts what it made.
        tAutoRefCount<cIZKEventHandler> events = mEvents;
        auto speaker = std::make_unique<ZKSpeech::cSpeaker>(
            std::move(synthesizer), [events](uint64 id, std::vector<int16>&& samples, int32 rate) {
                tAutoRefCount<cQXSpeechWork> work(new ZK_NEW_TOP(kMemEvents, "cQXSpeechWork")
                                                      cQXSpeechWork(cQXSpeechWork::kSpoken));
                if (work.Get() == nullptr || events.Get() == nullptr) return;
                work->mUtterance = id;
                work->mSamples = std::move(samples);
                work->mRate = rate;
                events->PostEvent(work.Get());
            });
        if (!speaker->Start()) throw cSpeechAbort("Unable to instantiate TTY voice (ISpVoice)");
        mSpeaker = std::move(speaker);
        Speak(mConfig->GetString(kKeyTtsOnline));
    } catch (const cSpeechAbort& abort) {
        ZKLog(6, kLogSIMU, "QXSpeech::InitTTS Exception : %s", abort.what());
        StopTTS();
        SetSetting(kKeyEnableTTS, false);
    }
}

void cQXSpeech::StopTTS() {
    mSpeaker.reset();  // its synthesis is cancelled and its thread joined
    ++mUtterance;      // what it handed over already is stale
    mPending = cPending();
    StopSpeechSound();
}

bool cQXSpeech::WaitForVoice(uint32 timeoutMs) { return mSpeaker == nullptr || mSpeaker->WaitIdle(timeoutMs); }

void cQXSpeech::Speak(const cZKString& text) {
    // An empty greeting says nothing: espeak-ng would still make a short silence, and playing it
    // would mute the voice input and sit beside the next utterance in the speech system.
    if (text.Length() == 0 || !Setting(kKeyEnableTTS) || mSpeaker == nullptr) return;
    // The voice never queues: what it is saying stops now, what it was making is dropped.
    StopSpeechSound();
    mPending = cPending();
    mSpeaker->Speak(++mUtterance, text.GetString());
}

void cQXSpeech::ChooseVoice(ZKSpeech::cSynthesizer& synthesizer) {
    const uint32 chosen = mConfig->GetUint32(kKeySpeechVoice, kNoChoice);
    if (chosen != kNoChoice) {
        std::vector<ZKSpeech::cVoiceInfo> voices;
        synthesizer.ListVoices(&voices);
        for (const ZKSpeech::cVoiceInfo& voice : voices) {
            if (NameKey(voice.mName).GetId() != chosen) continue;
            if (!synthesizer.SetVoiceByName(voice.mName)) throw cSpeechAbort("Unable to set TTY voice");
            return;
        }
        ZKLog(6, kLogSIMU, "QXSpeech: the chosen voice %u is not installed; the American English voice speaks", chosen);
    }
    if (!synthesizer.SetVoiceByLanguage("en-us", ZKSpeech::kGenderFemale))
        throw cSpeechAbort("Unable to get TTY voice (pVoiceToken)");
}

void cQXSpeech::OpenSpeechOutput(cIZKAudio* audio) {
    const uint32 chosen = mConfig->GetUint32(kKeySpeechAudioOut, kNoChoice);
    if (chosen != kNoChoice) {
        if (audio->SetOutputDriverById(kAudioSystemSpeech, chosen)) return;
        ZKLog(6, kLogSIMU, "QXSpeech: the chosen audio output %u is not listed; speaking on the first", chosen);
    }
    if (!audio->SetOutputDriver(kAudioSystemSpeech, 0)) throw cSpeechAbort("Unable to set TTY output");
}

void cQXSpeech::SwitchSpeechOutput() {
    if (mSpeaker == nullptr) return;
    tAutoRefCount<cIZKAudio> audio = FindAudio();
    try {
        if (audio.Get() == nullptr) throw cSpeechAbort("Unable to set TTY output");
        OpenSpeechOutput(audio.Get());
    } catch (const cSpeechAbort& abort) {
        ZKLog(6, kLogSIMU, "QXSpeech: %s; the speech output is unchanged", abort.what());
    }
}

void cQXSpeech::LogAudioOutputs(cIZKAudio* audio) {
    if (audio == nullptr) return;
    const cIZKAudio::tDriverList drivers = audio->GetOutputDrivers();
    ZKDebugLog("found %d audio outs", static_cast<int>(drivers.size()));
    for (const cDriverInfo& driver : drivers) {
        ZKDebugLog("audioOut token (%s)", driver.mName.GetKeyName());
        ZKDebugLog("desc=%s", driver.mName.GetKeyName());
        ZKDebugLog("---");
        const std::pair<const char*, int32> values[] = {
            {"rate", driver.mSystemRate}, {"mode", driver.mSpeakerMode}, {"channels", driver.mSpeakerModeChannels}};
        for (const auto& [name, value] : values) {
            ZKDebugLog("pTopValue=%s", name);
            ZKDebugLog("value=%s", std::to_string(value).c_str());
        }
        ZKDebugLog("---");
        ZKDebugLog("---");
        ZKDebugLog("---");
    }
}

void cQXSpeech::StopSpeechSound() {
    if (!mPlaying.IsValid()) return;
    if (tAutoRefCount<cIZKAudio> audio = FindAudio(); audio.Get() != nullptr) audio->StopSound(mPlaying);
    mPlaying = cAssetKey();
}

void cQXSpeech::PlayPending() {
    if (mPending.mSamples.empty()) return;
    tAutoRefCount<cIZKAudio> audio = FindAudio();
    // The speech system opens on the audio thread; until it is there the utterance waits (Update).
    if (audio.Get() == nullptr || audio->GetOutputDriverId(kAudioSystemSpeech) == kAudioNoDriver) return;
    cZKSound* raw = nullptr;
    if (!audio->AcquireSound(&raw) || raw == nullptr) {
        mPending = cPending();
        return;
    }
    tAutoRefCount<cZKSound> sound(raw);
    raw->Release();
    // Each utterance plays under a name of its own, so that stopping it never meets an older one.
    mPlaying = cAssetKey("qxspeech.%llu", static_cast<unsigned long long>(mPending.mUtterance));
    sound->mName = mPlaying;
    sound->mId = static_cast<uint32>(mPending.mUtterance);
    const uint32 count = static_cast<uint32>(std::min<size_t>(mPending.mSamples.size(), UINT32_MAX));
    // The voice input must not take the bot's own words for the streamer's: a chat line read
    // aloud ("qx open the door") would run a command.
    if (mRecognizer != nullptr && mPending.mRate > 0)
        mRecognizer->MuteFor(static_cast<uint32>((static_cast<uint64>(count) * 1000 + static_cast<uint64>(mPending.mRate) - 1) /
                                                  static_cast<uint64>(mPending.mRate)));
    audio->PlaySampleBuffer(kAudioSystemSpeech, sound.Get(), mPending.mSamples.data(), count, mPending.mRate);
    mPending = cPending();
}

// ---------------------------------------------------------------------------------------------
// Announcements

uint32 cQXSpeech::OnChannelMsg(cChannelMsg* msg) {
    ZK_PROFILE(cQXSpeech_OnChannelMsg);
    // Dictated text is the streamer's own voice: it is not read back.
    const bool chat = msg->mWhisper == 0 && msg->mNick != "qxdictation" && Setting(kKeyEnableChat);
    const bool whisper = msg->mWhisper == 1 && Setting(kKeyEnableDM);
    if (chat || whisper) Speak(cZKString::Formatted("from %s     %s", msg->mNick.GetString(), QXSaidText(*msg).GetString()));
    return 0;
}

void cQXSpeech::Announce(const cZKString& nick, const char* what) {
    if (Setting(kKeyEnableAlerts)) Speak(cZKString::Formatted("%s %s", nick.GetString(), what));
}

uint32 cQXSpeech::OnChannelJoin(cChannelJoin* event) {
    Announce(event->mNick, "joined");
    return 0;
}

uint32 cQXSpeech::OnChannelPart(cChannelPart* event) {
    Announce(event->mNick, "left");
    return 0;
}

uint32 cQXSpeech::OnChannelHost(cChannelHost* event) {
    // Only another channel hosting or raiding this one; the ends of hosts and this channel's own
    // hosting are no news to announce.
    if (event->mKind == kHostHosted || event->mKind == kHostRaid) Announce(event->mNick, "has hosted");
    return 0;
}

uint32 cQXSpeech::OnChannelFollow(cChannelFollow* event) {
    // An unfollow is not announced as a follow.
    if (event->mFollowed == 1) Announce(event->mNick, "has followed");
    return 0;
}

uint32 cQXSpeech::OnChannelSub(cChannelSub* event) {
    Announce(event->mNick, "has subscribed");
    return 0;
}

uint32 cQXSpeech::OnChannelModeration(cChannelModeration* event) {
    Announce(event->mNick, "has been moderated");
    return 0;
}
