// The speech recognizer on PocketSphinx: an acoustic model and a pronunciation dictionary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zkspeech_internal.h"
#include "zkspeech_sphinx_lib.h"

namespace ZKSpeech {

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Whether the file begins with one of the texts.
bool BeginsWith(const std::string& path, std::initializer_list<const char*> heads) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8] = {0};
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    for (const char* head : heads) {
        const size_t length = std::strlen(head);
        if (n >= static_cast<ssize_t>(length) && std::memcmp(buffer, head, length) == 0) return true;
    }
    return false;
}

// The acoustic model's files are there and of their kinds, and so is the dictionary; false with
// the reason otherwise.
bool CheckModel(const std::string& acoustic, const std::string& dictionary, std::string* error) {
    struct cFile {
        const char* mName;
        std::initializer_list<const char*> mHeads;  // empty: any content
    };
    const cFile files[] = {
        {"mdef", {"BMDF", "0.3"}},           {"means", {"s3\n"}}, {"variances", {"s3\n"}},
        {"transition_matrices", {"s3\n"}}, {"noisedict", {}},
    };
    for (const cFile& f : files) {
        const std::string path = acoustic + "/" + f.mName;
        if (!IsRegularFile(path) || (f.mHeads.size() > 0 && !BeginsWith(path, f.mHeads))) {
            *error = "the speech model file " + path + " is missing or damaged";
            return false;
        }
    }
    if (!IsRegularFile(dictionary)) {
        *error = "the speech dictionary " + dictionary + " is missing";
        return false;
    }
    return true;
}

class cSphinxRecognizer : public cRecognizer {
public:
    explicit cSphinxRecognizer(Sphinx::cDecoder* decoder) : mDecoder(decoder) {}
    ~cSphinxRecognizer() override { Sphinx::Free(mDecoder); }
    void SetEnabled(bool enabled) override { mEnabled.store(enabled); }
    bool IsEnabled() override { return mEnabled.load(); }

private:
    Sphinx::cDecoder* mDecoder;
    std::atomic<bool> mEnabled{false};
};

}  // namespace

std::unique_ptr<cRecognizer> CreateSphinxRecognizer(const std::string& modelFolder, std::string* error) {
    const std::string acoustic = modelFolder + "/en-us", dictionary = modelFolder + "/cmudict-en-us.dict";
    if (!CheckModel(acoustic, dictionary, error)) return nullptr;
    Sphinx::cDecoder* decoder = Sphinx::LoadsInChild(acoustic, dictionary) ? Sphinx::Load(acoustic, dictionary) : nullptr;
    if (decoder == nullptr) {
        *error = "the speech model in " + modelFolder + " does not load";
        return nullptr;
    }
    return std::make_unique<cSphinxRecognizer>(decoder);
}

}  // namespace ZKSpeech
