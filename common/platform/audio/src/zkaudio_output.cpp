// Outputs: ALSA devices, the null output (discards, paced by the clock) and the wav output
// (writes the mix to a file; tests and debugging only).
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "zkaudio_internal.h"
#include "zkplatform_debug.h"

namespace ZKAudio {

namespace {

class cNullOutput : public cOutput {
public:
    cNullOutput(int32 rate, uint32 block) : mRate(rate), mBlock(block) {}
    bool Paced() const override { return true; }
    bool Discards() const override { return true; }
    int32 Rate() const override { return mRate; }
    uint32 BlockFrames() const override { return mBlock; }
    bool Write(const int16*, uint32) override { return true; }

private:
    int32 mRate;
    uint32 mBlock;
};

class cWavOutput : public cOutput {
public:
    cWavOutput(SNDFILE* f, int32 rate, uint32 block) : mFile(f), mRate(rate), mBlock(block) {}
    ~cWavOutput() override { sf_close(mFile); }
    bool Paced() const override { return true; }
    int32 Rate() const override { return mRate; }
    uint32 BlockFrames() const override { return mBlock; }
    bool Write(const int16* frames, uint32 count) override {
        if (sf_writef_short(mFile, frames, count) != sf_count_t(count)) {
            if (!mReported) ZKPlatform::DebugOutput("zkaudio: wav output: write failed; the rest of the mix is not written\n");
            mReported = true;
        }
        return true;  // a full disk does not stop playback
    }

private:
    SNDFILE* mFile;
    int32 mRate;
    uint32 mBlock;
    bool mReported = false;
};

class cAlsaOutput : public cOutput {
public:
    cAlsaOutput(snd_pcm_t* pcm, int32 rate, uint32 period) : mPcm(pcm), mRate(rate), mPeriod(period) {}
    ~cAlsaOutput() override {
        snd_pcm_drop(mPcm);
        snd_pcm_close(mPcm);
    }
    bool Paced() const override { return false; }
    int32 Rate() const override { return mRate; }
    uint32 BlockFrames() const override { return mPeriod; }
    bool Write(const int16* frames, uint32 count) override {
        int failures = 0;
        while (count > 0) {
            snd_pcm_sframes_t n = snd_pcm_writei(mPcm, frames, count);
            if (n >= 0) {
                frames += n * 2;
                count -= uint32(n);
                failures = 0;
                continue;
            }
            // Underruns (-EPIPE) and suspends (-ESTRPIPE) are recovered; anything else that
            // keeps failing means the device is gone.
            if (n == -EAGAIN) {
                snd_pcm_wait(mPcm, 100);
                continue;
            }
            if (snd_pcm_recover(mPcm, int(n), 1) < 0 || ++failures > 8) {
                ZKPlatform::DebugOutput("zkaudio: ALSA output failed; playing on without a device\n");
                return false;
            }
        }
        return true;
    }

private:
    snd_pcm_t* mPcm;
    int32 mRate;
    uint32 mPeriod;
};

// ALSA prints its own errors to stderr (probing a device that is absent is not an error here);
// the layer reports failures by its result codes instead.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void InstallQuietAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

bool CanOpen(const char* name) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_close(pcm);
    return true;
}

}  // namespace

std::unique_ptr<cOutput> OpenNullOutput(int32 rate, uint32 blockFrames) {
    return std::make_unique<cNullOutput>(rate, blockFrames);
}

std::unique_ptr<cOutput> OpenWavOutput(const std::string& path, int32 rate, uint32 blockFrames) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!f) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<cWavOutput>(f, rate, blockFrames);
}

std::unique_ptr<cOutput> OpenAlsaOutput(const std::string& name, int32 rate) {
    InstallQuietAlsa();
    snd_pcm_t* pcm = nullptr;
    // Opened without blocking so that a busy device fails at once, then switched to blocking
    // writes for the output thread.
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
    if (snd_pcm_nonblock(pcm, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, unsigned(rate), 1, 100000) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (snd_pcm_get_params(pcm, &buffer, &period) < 0 || period == 0) period = 1024;
    if (period > 8192) period = 8192;
    return std::make_unique<cAlsaOutput>(pcm, rate, uint32(period));
}

std::vector<std::string> AlsaDeviceNames() {
    InstallQuietAlsa();
    std::vector<std::string> names;
    // Make a changed configuration (ALSA_CONFIG_PATH, a new card) count.
    snd_config_update();
    if (CanOpen("default")) names.push_back("default");
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return names;
    for (void** h = hints; *h; ++h) {
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        // "null" is the layer's own driver; ALSA's would only duplicate its name.
        bool output = !ioid || strcmp(ioid, "Output") == 0;
        if (name && output && strcmp(name, "default") != 0 && strcmp(name, "null") != 0 && CanOpen(name))
            names.push_back(name);
        free(name);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return names;
}

std::vector<cDriverInfo> EnumerateDrivers(const cSystemSettings& settings) {
    std::vector<cDriverInfo> drivers;
    auto add = [&](const std::string& name) {
        cDriverInfo d;
        d.mName = name.substr(0, 256);
        d.mSystemRate = settings.mOutputRate;
        d.mSpeakerMode = kSpeakerStereo;
        d.mSpeakerModeChannels = 2;
        drivers.push_back(d);
    };
    if (settings.mUseAlsa)
        for (const auto& name : AlsaDeviceNames()) add(name);
    add("null");
    if (!settings.mWavPath.empty()) add("wav");
    return drivers;
}

}  // namespace ZKAudio
