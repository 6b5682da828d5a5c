#pragma once
// Fixtures of the audio tests: files made by the test, a system on the wav or null output
// driven by a manual clock, and the measures checked on the output.
#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "zkaudio.h"

namespace ZKAudioTest {

// A folder under /tmp removed with everything in it at the end.
class cTempDir {
public:
    cTempDir();
    ~cTempDir();
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// ALSA reads the configuration ALSA_CONFIG_PATH names: the test's file while this lives; the
// environment and ALSA's loaded configuration are put back afterwards.
class cAlsaConfig {
public:
    explicit cAlsaConfig(const std::string& path);
    ~cAlsaConfig();
    cAlsaConfig(const cAlsaConfig&) = delete;
    cAlsaConfig& operator=(const cAlsaConfig&) = delete;

private:
    std::string mOld;
    bool mHadOld = false;
};

struct cSine {
    int rate = 48000;
    int channels = 1;
    double seconds = 0.25;
    double frequency = 440.0;
    double amplitude = 0.5;
    double phase = M_PI / 4;  // so that the first and last frames are not silent
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
};
// Writes a sine with libsndfile; false when the format cannot be written.
bool WriteSine(const std::string& path, const cSine& sine);

// Appends a RIFF INFO list (INAM title, IART artist, IPRD album, ICRD year; empty ones left
// out) to a wav file and fixes its RIFF size; false when the file is no RIFF file.
bool AppendInfoTags(const std::string& path, const std::string& title, const std::string& artist,
                    const std::string& album, const std::string& year);

// Runs a program (no shell) and waits for it; true on exit status 0.
bool RunTool(const std::vector<std::string>& argv);

// Interleaved stereo samples of a 16-bit file as floats in -1..1.
std::vector<float> ReadStereo(const std::string& path, int* rate = nullptr);
// Raw 16-bit stereo little-endian samples (the ALSA file plugin's output).
std::vector<float> ReadRawStereo(const std::string& path);

struct cMeasure {
    size_t first = 0, last = 0;  // frames of the first and one past the last sound above the floor
    double rms = 0;              // of the left side over that span
    double frequency = 0;        // from the rising zero crossings of the left side
    double peak = 0;
};
cMeasure Measure(const std::vector<float>& stereo, int rate);

// The settings of a system without ALSA, paced by `clock`, whose driver list ends with a wav
// driver writing `wavPath` (when set).
ZKAudio::cSystemSettings HeadlessSettings(std::shared_ptr<ZKAudio::cClock> clock, const std::string& wavPath);

// A system on the wav output (when wavPath is set) or the null output, paced by `clock`.
struct cRig {
    ZKAudio::cSystem* system = nullptr;
    std::shared_ptr<ZKAudio::cManualClock> clock = std::make_shared<ZKAudio::cManualClock>();
    ~cRig();
    ZKAudio::eResult Start(const std::string& wavPath, int rate = 48000);
    // Advances the clock in steps of one block and waits until the output thread caught up.
    void Run(uint32_t ms);
    // Runs until the channel's play ended (at most maxMs of sound); the ms it took.
    uint32_t RunUntilEnd(ZKAudio::cChannel& channel, uint32_t maxMs);
    // Stops the output and releases the system (the wav file is complete afterwards).
    void Finish();
    // Plays one file alone to its end into the started wav output, finishes, and measures the
    // file at the output's rate.
    cMeasure PlayAlone(const std::string& file, const std::string& wavPath, int outputRate, int* rateInFile = nullptr);
};

}  // namespace ZKAudioTest
