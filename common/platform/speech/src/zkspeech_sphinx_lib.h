#pragma once
// PocketSphinx behind names of our own: its headers define integer types of the same names as
// the framework's, so only zkspeech_sphinx.cpp includes them (and this header uses the standard
// types only).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZKSpeech::Sphinx {

struct cDecoder;
struct cVad;

// The files of a model: the acoustic model's folder, the pronunciation dictionary and, for a
// dictation decoder, the language model (empty: none).
struct cModelFiles {
    std::string mAcoustic, mDictionary, mLanguageModel;
};

// Loads a decoder on the model; null when it does not load. With a language model its search
// decodes dictation; without one it has no search until SetPhraseList.
cDecoder* Load(const cModelFiles& model);
void Free(cDecoder* decoder);
// The command that loads the model in a child process: this program started afresh, which ends
// at once with status 0 when the model loads. PocketSphinx ends the process, or crashes, on some
// damaged model files, which must cost a refusal, not the program.
std::vector<std::string> LoadCommand(const cModelFiles& model);

// Makes the decoder's search a phrase search on the list file (one phrase a line, each followed
// by its detection threshold between slashes); false when the decoder refused it.
bool SetPhraseList(cDecoder* decoder, const std::string& listFile);
// Decodes one whole utterance with the phrase search: the phrases spotted in it, in order.
bool SpotPhrases(cDecoder* decoder, const int16_t* samples, size_t count, std::vector<std::string>* spotted);

// Decoding while an utterance is being heard: Begin, Feed as its audio comes, then End with the
// words of the decoder's best hypothesis.
bool Begin(cDecoder* decoder);
bool Feed(cDecoder* decoder, const int16_t* samples, size_t count);
bool End(cDecoder* decoder, std::string* words);

// A voice activity detector with the decoder's front-end settings (the model's).
cVad* CreateVad(cDecoder* like);
void FreeVad(cVad* vad);
// Feeds samples; whether the last whole frame was speech.
bool VadFeed(cVad* vad, const int16_t* samples, size_t count);
// Forgets what it heard (a new stretch of audio follows).
void VadReset(cVad* vad);

}  // namespace ZKSpeech::Sphinx
