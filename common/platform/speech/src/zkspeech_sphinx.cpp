// PocketSphinx: loading a decoder on a model.
#include "zkspeech_sphinx_lib.h"

#include <errno.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace ZKSpeech::Sphinx {

struct cDecoder {
    cmd_ln_t* mConfig;
    ps_decoder_t* mDecoder;
};

namespace {

cmd_ln_t* MakeConfig(const std::string& acoustic, const std::string& dictionary) {
    static std::once_flag quiet;
    // The library logs every step of a load to stderr; its failures are reported by the caller.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic.c_str(), "-dict", dictionary.c_str(), nullptr);
}

}  // namespace

cDecoder* Load(const std::string& acoustic, const std::string& dictionary) {
    cmd_ln_t* config = MakeConfig(acoustic, dictionary);
    if (config == nullptr) return nullptr;
    ps_decoder_t* decoder = ps_init(config);
    if (decoder == nullptr) {
        cmd_ln_free_r(config);
        return nullptr;
    }
    return new cDecoder{config, decoder};
}

void Free(cDecoder* decoder) {
    if (decoder == nullptr) return;
    ps_free(decoder->mDecoder);
    cmd_ln_free_r(decoder->mConfig);
    delete decoder;
}

bool LoadsInChild(const std::string& acoustic, const std::string& dictionary) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        cmd_ln_t* config = MakeConfig(acoustic, dictionary);
        _exit(config != nullptr && ps_init(config) != nullptr ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ZKSpeech::Sphinx
