#pragma once
// What the speech plugin's sources share: its setting keys, the setup form's keys and the abort
// of an engine step.
#include <stdexcept>

#include "qxspeech.h"

namespace qxspeech {

inline constinit const cAssetKey kKeySpeechAudioIn(cAssetKey::kConstant, "speechAudioIn");
inline constinit const cAssetKey kKeySpeechAudioOut(cAssetKey::kConstant, "speechAudioOut");
inline constinit const cAssetKey kKeySpeechVoice(cAssetKey::kConstant, "speechVoice");
inline constinit const cAssetKey kKeyEnableVoice(cAssetKey::kConstant, "enableVoice");
inline constinit const cAssetKey kKeyEnableDictation(cAssetKey::kConstant, "enableDictation");
inline constinit const cAssetKey kKeyEnableTTS(cAssetKey::kConstant, "enableTTS");
inline constinit const cAssetKey kKeyTtsOnline(cAssetKey::kConstant, "ttsOnline");
inline constinit const cAssetKey kKeyEnableAlerts(cAssetKey::kConstant, "enableAlerts");
inline constinit const cAssetKey kKeyEnableChat(cAssetKey::kConstant, "enableChat");
inline constinit const cAssetKey kKeyEnableDM(cAssetKey::kConstant, "enableDM");
// The recognizer's model folder; not written at first start (empty: Debian's).
inline constinit const cAssetKey kKeySpeechModelFolder(cAssetKey::kConstant, "speechModelFolder");

// The setup page's form.
inline constinit const cAssetKey kFormEnableVoice(cAssetKey::kConstant, "voice[enableVoice]");
inline constinit const cAssetKey kFormEnableDictation(cAssetKey::kConstant, "voice[enableDictation]");
inline constinit const cAssetKey kFormEnableTTS(cAssetKey::kConstant, "tts[enableTTS]");
inline constinit const cAssetKey kFormTtsOnline(cAssetKey::kConstant, "tts[ttsOnline]");
inline constinit const cAssetKey kFormEnableAlerts(cAssetKey::kConstant, "tts[enableAlerts]");
inline constinit const cAssetKey kFormEnableChat(cAssetKey::kConstant, "tts[enableChat]");
inline constinit const cAssetKey kFormEnableDM(cAssetKey::kConstant, "tts[enableDM]");

// The token and its argument.
inline constinit const cAssetKey kTokenSpeak(cAssetKey::kConstant, "qxspeech_speak");
inline constinit const cAssetKey kKeyMessage(cAssetKey::kConstant, "message");

// The key of an entry of the device and voice lists: its hash is what the settings store.
inline cAssetKey NameKey(const std::string& name) { return cAssetKey::FromText(name.c_str(), cAssetKey::kNameSize); }

// The greeting of a first start: the product's name spelled for the engine, pauses between words.
constexpr const char* kFirstGreeting = "Chirp a doo     text to speech     is now online";

}  // namespace qxspeech

// An engine step that failed; what() is the text the step's log line gives.
class cQXSpeech::cSpeechAbort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
