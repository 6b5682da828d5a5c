// The system layer: espeak-ng, PocketSphinx and ALSA's capture devices.
#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>

#include "zkspeech_internal.h"

namespace ZKSpeech {

// Clears the list first, so on failure the caller gets false and an empty list.
bool ListAlsaCaptureDevices(std::vector<cCaptureDevice>* out) {
    out->clear();
    // A changed configuration (ALSA_CONFIG_PATH, a new card) counts.
    snd_config_update();
    void** hints = nullptr;
    // Card -1 asks for the PCMs of all cards.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return false;
    for (void** h = hints; *h != nullptr; ++h) {
        // Each hint is a heap string this loop must free, or null when the entry lacks it.
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* description = snd_device_name_get_hint(*h, "DESC");
        char* io = snd_device_name_get_hint(*h, "IOID");
        // No direction given: the device plays and records.
        if (name != nullptr && (io == nullptr || std::strcmp(io, "Input") == 0)) {
            cCaptureDevice device;
            device.mName = name;
            device.mDescription = description != nullptr ? description : "";
            // ALSA may split a description over lines; "Card\nDevice" becomes "Card Device".
            for (char& c : device.mDescription)
                if (c == '\n') c = ' ';
            out->push_back(std::move(device));
        }
        // Reached for skipped entries too; free takes null, so absent hints need no check.
        free(name);
        free(description);
        free(io);
    }
    snd_device_name_free_hint(hints);
    return true;
}

namespace {

class cSystemLayer : public cSpeechLayer {
public:
    explicit cSystemLayer(const cSpeechSettings& settings) : mSettings(settings) {}
    std::unique_ptr<cRecognizer> CreateRecognizer(const std::string& modelFolder, std::string* error) override {
        return CreateSphinxRecognizer(modelFolder, error);
    }
    // Only builds the object; a missing or differing data folder shows up later, when its Start
    // fails.
    std::unique_ptr<cSynthesizer> CreateSynthesizer() override {
        return CreateEspeakSynthesizer(mSettings.mVoiceDataFolder);
    }
    bool ListCaptureDevices(std::vector<cCaptureDevice>* out) override { return ListAlsaCaptureDevices(out); }
    // Needs no started synthesizer; false when a named folder is missing and its voices were not
    // read before.
    bool ListVoices(std::vector<cVoiceInfo>* out) override {
        return ListEspeakVoices(mSettings.mVoiceDataFolder, out);
    }

private:
    // A copy, so synthesizers and voice listings keep using one folder for the layer's whole life.
    const cSpeechSettings mSettings;
};

}  // namespace

std::shared_ptr<cSpeechLayer> CreateSystemLayer(const cSpeechSettings& settings) {
    return std::make_shared<cSystemLayer>(settings);
}

}  // namespace ZKSpeech
