// PocketSphinx: decoders on a model, the phrase search, decoding, and its voice activity detector.
#include "zkspeech_sphinx_lib.h"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <unistd.h>

#include <mutex>

namespace ZKSpeech::Sphinx {

struct cDecoder {
    cmd_ln_t* mConfig;
    ps_decoder_t* mDecoder;
};

struct cVad {
    cmd_ln_t* mConfig;
    fe_t* mFrontEnd;
    mfcc_t** mFrames;
};

namespace {

// Frames the detector computes per call; the samples of one call need not fit.
constexpr int32 kVadFrames = 32;

cmd_ln_t* MakeConfig(const cModelFiles& model) {
    static std::once_flag quiet;
    // The library logs every step of a load to stderr; its failures are reported by the caller.
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    if (model.mLanguageModel.empty())
        return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.mAcoustic.c_str(), "-dict", model.mDictionary.c_str(),
                           nullptr);
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.mAcoustic.c_str(), "-dict", model.mDictionary.c_str(),
                       "-lm", model.mLanguageModel.c_str(), nullptr);
}

// A front end on `config`. Debian's sphinxbase takes a reference of its own in fe_init_auto_r
// (its header says it claims the caller's): one taken here as well was never given back and kept
// the model's whole configuration alive after its decoder was freed.
fe_t* NewFrontEnd(cmd_ln_t* config) { return fe_init_auto_r(config); }

std::string Trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace

cDecoder* Load(const cModelFiles& model) {
    cmd_ln_t* config = MakeConfig(model);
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

namespace {

// The first argument of this program started again to load a model (LoadCommand); the model's
// three files follow it.
constexpr const char* kCheckArgument = "--zkspeech-load-model";

// This program's arguments, from the kernel: they are there before main has them.
std::vector<std::string> OwnArguments() {
    std::vector<std::string> args;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    close(fd);
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

// The child of LoadCommand: loads the model before anything of the program runs, and ends with
// the verdict. First among the program's own initialisers, so that none of them runs for it.
__attribute__((constructor(101))) void LoadModelWhenAsked() {
    const std::vector<std::string> args = OwnArguments();
    if (args.size() != 5 || args[1] != kCheckArgument) return;
    cmd_ln_t* config = MakeConfig({args[2], args[3], args[4]});
    _exit(config != nullptr && ps_init(config) != nullptr ? 0 : 1);
}

}  // namespace

std::vector<std::string> LoadCommand(const cModelFiles& model) {
    return {"/proc/self/exe", kCheckArgument, model.mAcoustic, model.mDictionary, model.mLanguageModel};
}

bool SetPhraseList(cDecoder* decoder, const std::string& listFile) {
    return ps_set_kws(decoder->mDecoder, "phrases", listFile.c_str()) == 0 &&
           ps_set_search(decoder->mDecoder, "phrases") == 0;
}

bool SpotPhrases(cDecoder* decoder, const int16_t* samples, size_t count, std::vector<std::string>* spotted) {
    spotted->clear();
    ps_decoder_t* ps = decoder->mDecoder;
    // The whole utterance in one block: its own cepstral mean, whatever came before it.
    if (ps_start_utt(ps) < 0) return false;
    const bool processed = ps_process_raw(ps, samples, count, FALSE, TRUE) >= 0;
    if (ps_end_utt(ps) < 0 || !processed) return false;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
        const std::string phrase = Trimmed(ps_seg_word(seg));
        if (!phrase.empty()) spotted->push_back(phrase);
    }
    return true;
}

bool Begin(cDecoder* decoder) { return ps_start_utt(decoder->mDecoder) >= 0; }

bool Feed(cDecoder* decoder, const int16_t* samples, size_t count) {
    return ps_process_raw(decoder->mDecoder, samples, count, FALSE, FALSE) >= 0;
}

bool End(cDecoder* decoder, std::string* words) {
    words->clear();
    if (ps_end_utt(decoder->mDecoder) < 0) return false;
    int32 score = 0;
    *words = Trimmed(ps_get_hyp(decoder->mDecoder, &score));
    return true;
}

cVad* CreateVad(cDecoder* like) {
    cmd_ln_t* config = cmd_ln_retain(ps_get_config(like->mDecoder));
    fe_t* frontEnd = NewFrontEnd(config);
    if (frontEnd == nullptr) {
        cmd_ln_free_r(config);
        return nullptr;
    }
    fe_start_utt(frontEnd);
    mfcc_t** frames = static_cast<mfcc_t**>(ckd_calloc_2d(kVadFrames, fe_get_output_size(frontEnd), sizeof(mfcc_t)));
    return new cVad{config, frontEnd, frames};
}

void FreeVad(cVad* vad) {
    if (vad == nullptr) return;
    ckd_free_2d(vad->mFrames);
    fe_free(vad->mFrontEnd);
    cmd_ln_free_r(vad->mConfig);
    delete vad;
}

bool VadFeed(cVad* vad, const int16_t* samples, size_t count) {
    const int16* next = samples;
    size_t left = count;
    while (left > 0) {
        const size_t before = left;
        int32 frames = kVadFrames, first = 0;
        if (fe_process_frames(vad->mFrontEnd, &next, &left, vad->mFrames, &frames, &first) < 0) break;
        // Samples short of a frame are kept inside for the next call.
        if (frames == 0 && left == before) break;
    }
    return fe_get_vad_state(vad->mFrontEnd) != 0;
}

void VadReset(cVad* vad) {
    // A new front end: its noise estimate and speech state start afresh.
    fe_t* frontEnd = NewFrontEnd(vad->mConfig);
    if (frontEnd == nullptr) return;
    fe_free(vad->mFrontEnd);
    vad->mFrontEnd = frontEnd;
    fe_start_utt(frontEnd);
}

}  // namespace ZKSpeech::Sphinx
