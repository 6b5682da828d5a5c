#pragma once
// PocketSphinx behind names of our own: its headers define integer types of the same names as
// the framework's, so only zkspeech_sphinx.cpp includes them.
#include <string>

namespace ZKSpeech::Sphinx {

struct cDecoder;

// Loads the acoustic model folder and the dictionary file; null when they do not load.
cDecoder* Load(const std::string& acoustic, const std::string& dictionary);
void Free(cDecoder* decoder);
// Loads them in a child process and reports whether that worked: PocketSphinx ends the process,
// or crashes, on some damaged model files, which must cost a refusal, not the program.
bool LoadsInChild(const std::string& acoustic, const std::string& dictionary);

}  // namespace ZKSpeech::Sphinx
