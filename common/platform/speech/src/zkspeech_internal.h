#pragma once
// The parts of the system layer, one per library they wrap.
#include "zkspeech.h"

namespace ZKSpeech {

// espeak-ng (its data in `dataFolder`, "" for its own).
std::unique_ptr<cSynthesizer> CreateEspeakSynthesizer(const std::string& dataFolder);
bool ListEspeakVoices(const std::string& dataFolder, std::vector<cVoiceInfo>* out);
// PocketSphinx.
std::unique_ptr<cRecognizer> CreateSphinxRecognizer(const std::string& modelFolder, std::string* error);
// ALSA's capture PCMs.
bool ListAlsaCaptureDevices(std::vector<cCaptureDevice>* out);

}  // namespace ZKSpeech
