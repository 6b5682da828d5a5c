// Decoding of what streamers have (MP3, Ogg Vorbis/Opus, FLAC, WAV) with their tags by raw
// name, streaming of long files, and the ALSA device list under a configuration of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "audio_test_util.h"
#include "zkaudio.h"
#include "zkplatform_thread.h"

using namespace ZKAudio;
using namespace ZKAudioTest;

namespace {

// A multimap keeps tags that share a name, so its size is the number of tags read and can be
// compared with what ReadSoundTags returns.
typedef std::multimap<std::string, std::string> tTags;

// Collects every tag of a sound by index. The checks are EXPECTs, so a failure is recorded and the
// caller still gets what was read; if the count cannot be read it stays 0 and the loop is skipped.
tTags TagsOf(cSound* sound) {
    tTags tags;
    int32 count = 0;
    EXPECT_EQ(kOk, sound->GetNumTags(&count));
    for (int32 i = 0; i < count; ++i) {
        cTag tag;
        EXPECT_EQ(kOk, sound->GetTag(i, &tag));
        EXPECT_EQ(kTagDataString, tag.mDataType);
        tags.emplace(tag.mName, tag.mData);
    }
    // Indexes run from 0 to count - 1, so count itself must be refused. For a sound without tags
    // this asks for index 0.
    cTag none;
    EXPECT_EQ(kErrTagNotFound, sound->GetTag(count, &none));
    return tags;
}

// Looks through every value stored under the name, because the first one need not be the one
// expected.
bool Has(const tTags& tags, const std::string& name, const std::string& value) {
    auto range = tags.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == value) return true;
    return false;
}

// Writes a 1 s stereo sine at 44.1 kHz with a WAV INFO title and artist.
void MakeSource(const std::string& path) {
    cSine sine;
    sine.rate = 44100;
    sine.channels = 2;
    sine.seconds = 1.0;
    ASSERT_TRUE(WriteSine(path, sine));
}

// Builds six files of one second each, then opens each one both as a stream and as a sample and
// compares length, rate and tags with the table. The lame, oggenc and flac programs must be
// installed, since a failed RunTool ends the test.
TEST(AudioDecode, FormatsDecodeToTheirLengthAndReportTagsByRawName) {
    cTempDir dir;
    const std::string src = dir.File("src.wav");
    MakeSource(src);
    // WAV with an INFO chunk, written with libsndfile.
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(dir.File("tagged.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(nullptr, f);
        sf_set_string(f, SF_STR_TITLE, "Title");
        sf_set_string(f, SF_STR_ARTIST, "Artist");
        sf_set_string(f, SF_STR_DATE, "2021");
        std::vector<short> frames(44100 * 2, 1000);
        // sf_writef_short counts frames, not values: 44100 stereo frames use up all 88200 shorts.
        sf_writef_short(f, frames.data(), 44100);
        // Closing completes the file's header, so it has to happen before the file is opened for
        // reading below.
        sf_close(f);
    }
    // --add-id3v2 forces the version 2 tag beside the version 1 tag; the a.mp3 case below expects
    // names from both.
    ASSERT_TRUE(RunTool({"lame", "--quiet", "--tt", "Title", "--ta", "Artist", "--tl", "Album", "--ty", "2021", "--add-id3v2", src, dir.File("a.mp3")}));
    ASSERT_TRUE(RunTool({"oggenc", "-Q", "-t", "Title", "-a", "Artist", "-l", "Album", "-d", "2021", "-o", dir.File("a.ogg"), src}));
    ASSERT_TRUE(RunTool({"flac", "-s", "-f", "-T", "TITLE=Title", "-T", "ARTIST=Artist", "-T", "ALBUM=Album", "-T", "DATE=2021", "-o", dir.File("a.flac"), src}));
    cSine opus;
    opus.seconds = 1.0;
    opus.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
    ASSERT_TRUE(WriteSine(dir.File("a.opus"), opus));
    cSine mp3;
    mp3.rate = 44100;
    mp3.seconds = 1.0;
    mp3.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    ASSERT_TRUE(WriteSine(dir.File("plain.mp3"), mp3));

    struct cCase {
        const char* file;
        int rate;
        // Slack for codecs that pad or trim the sound. The WAV and FLAC cases have 0, so they must
        // give exactly 1000 ms and 44100 frames.
        uint32 toleranceMs;
        std::vector<std::pair<std::string, std::string>> tags;
    } cases[] = {
        {"tagged.wav", 44100, 0, {{"INAM", "Title"}, {"IART", "Artist"}, {"ICRD", "2021"}}},
        {"a.flac", 44100, 0, {{"TITLE", "Title"}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}, {"DATE", "2021"}}},
        {"a.ogg", 44100, 5, {{"TITLE", "Title"}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}, {"DATE", "2021"}}},
        // ID3v2 frames by id, and the ID3v1 tag under the names of its fields.
        {"a.mp3", 44100, 60, {{"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"}, {"TITLE", "Title"}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}, {"YEAR", "2021"}}},
        {"plain.mp3", 44100, 60, {}},
        {"a.opus", 48000, 30, {}},
    };
    cSystemSettings settings;
    settings.mUseAlsa = false;
    cSystem* system = nullptr;
    // Init is not called in this test: opening, decoding and reading tags need no running output.
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        cSound *stream = nullptr, *sample = nullptr;
        ASSERT_EQ(kOk, system->CreateStream(dir.File(c.file).c_str(), kMode2D, &stream));
        ASSERT_EQ(kOk, system->CreateSound(dir.File(c.file).c_str(), kMode2D, &sample));
        uint32 ms = 0, decoded = 0;
        EXPECT_EQ(kOk, stream->GetLength(&ms, kTimeUnitMs));
        EXPECT_NEAR(1000.0, double(ms), double(c.toleranceMs));
        // The sample was decoded whole: its length counts the frames the decoder gave.
        EXPECT_EQ(kOk, sample->GetLength(&decoded, kTimeUnitPcm));
        // The tolerance turned into frames: 60 ms at 44100 Hz allows 2646 frames either way.
        EXPECT_NEAR(double(c.rate), double(decoded), c.rate * c.toleranceMs / 1000.0);
        int32 rate = 0, channels = 0;
        EXPECT_EQ(kOk, stream->GetFormat(&rate, &channels));
        EXPECT_EQ(c.rate, rate);
        tTags tags = TagsOf(stream);
        // Only the listed tags are required, so an encoder may add others of its own. A case that
        // lists none must have none at all.
        for (const auto& [name, value] : c.tags) EXPECT_TRUE(Has(tags, name, value)) << name << "=" << value;
        if (c.tags.empty()) {
            EXPECT_TRUE(tags.empty());
        }
        // The same tags and length without a sound, under the folder rule.
        std::vector<cTag> read;
        uint32 readMs = 0;
        EXPECT_EQ(kOk, ReadSoundTags(settings, dir.File(c.file).c_str(), &read, &readMs));
        EXPECT_EQ(ms, readMs);
        EXPECT_EQ(tags.size(), read.size());
        for (const cTag& t : read) EXPECT_TRUE(Has(tags, t.mName, t.mData)) << t.mName;
        uint32 mode = 0;
        EXPECT_EQ(kOk, stream->GetMode(&mode));
        EXPECT_TRUE(mode & kModeCreateStream);
        stream->Release();
        sample->Release();
    }
    system->Release();

    // Outside the allowed folders, missing, or no sound: nothing read.
    std::vector<cTag> none;
    uint32 noneMs = 0;
    cSystemSettings elsewhere = settings;
    // a.flac exists but lies outside this folder, so the error expected next comes from the folder
    // rule and not from a missing file.
    elsewhere.mAllowedFolders = {dir.File("music")};
    EXPECT_EQ(kErrInvalidParam, ReadSoundTags(elsewhere, dir.File("a.flac").c_str(), &none, &noneMs));
    EXPECT_EQ(kErrFileNotFound, ReadSoundTags(settings, dir.File("missing.mp3").c_str(), &none, &noneMs));
    { std::ofstream(dir.File("text.mp3")) << "not a sound"; }
    EXPECT_NE(kOk, ReadSoundTags(settings, dir.File("text.mp3").c_str(), &none, &noneMs));
    EXPECT_TRUE(none.empty());
}

// A 44.1 kHz file is played into a 48 kHz output. Without rate conversion the 1000 Hz tone would
// come out near 1088 Hz, far outside the 3 Hz allowed.
TEST(AudioDecode, AnMp3StreamPlaysAtItsPitch) {
    cTempDir dir;
    const std::string src = dir.File("src.wav");
    cSine sine;
    sine.rate = 44100;
    sine.frequency = 1000.0;
    sine.seconds = 1.0;
    ASSERT_TRUE(WriteSine(src, sine));
    ASSERT_TRUE(RunTool({"lame", "--quiet", "-b", "192", src, dir.File("s.mp3")}));
    cRig rig;
    ASSERT_EQ(kOk, rig.Start(dir.File("mix.wav")));
    cMeasure m = rig.PlayAlone(dir.File("s.mp3"), dir.File("mix.wav"), 48000);
    EXPECT_NEAR(1000.0, m.frequency, 3.0);
    EXPECT_NEAR(48000.0, double(m.last - m.first), 48000 * 0.06);
    // The RMS of a sine is its amplitude over the square root of two, here about 0.354 for the
    // default amplitude of 0.5.
    EXPECT_NEAR(0.5 / std::sqrt(2.0), m.rms, 0.03);
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. The result is 0 when the file cannot be read.
uint64 ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64 size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64(sysconf(_SC_PAGESIZE));
}

// Plays a 30 minute file at full speed while sampling the process's memory. Decoded whole, it
// would take 1800 s * 8000 frames * 2 bytes = 28.8 MB, well above the growth allowed at the end.
TEST(AudioDecode, ALongStreamIsNeverDecodedWhole) {
    cTempDir dir;
    const std::string path = dir.File("long.wav");
    cSine sine;
    sine.rate = 8000;
    sine.seconds = 30 * 60;  // 28.8 MB of samples
    ASSERT_TRUE(WriteSine(path, sine));

    cSystemSettings settings;
    settings.mUseAlsa = false;
    settings.mClock = std::make_shared<cFreeRunningClock>();  // 30 minutes in a few seconds
    settings.mOutputRate = 8000;
    settings.mBlockFrames = 4000;
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    ASSERT_EQ(kOk, system->Init(4, 0));
    cSound* sound = nullptr;
    // Taken after Init, so what the output itself allocated at its start does not count as growth.
    const uint64 before = ResidentBytes();
    ASSERT_EQ(kOk, system->CreateStream(path.c_str(), kMode2D, &sound));
    uint32 ms = 0;
    ASSERT_EQ(kOk, sound->GetLength(&ms, kTimeUnitMs));
    EXPECT_EQ(30u * 60 * 1000, ms);
    cChannel channel;
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &channel));
    uint64 peak = before;
    uint32 position = 0, lastPosition = 0;
    bool playing = true;
    const uint64 start = ZKPlatform::MonotonicNs();
    // The loop ends when IsPlaying stops returning kOk; the value of playing is not looked at. The
    // 300 s limit keeps a play that does not end from hanging the test.
    while (channel.IsPlaying(&playing) == kOk && ZKPlatform::MonotonicNs() - start < 300000000000ull) {
        peak = std::max(peak, ResidentBytes());
        // The play may end between the two calls, so a failed GetPosition leaves the last known
        // position in place.
        if (channel.GetPosition(&position, kTimeUnitMs) == kOk) lastPosition = std::max(lastPosition, position);
        ZKPlatform::SleepMs(20);
    }
    EXPECT_GT(lastPosition, 10u * 60 * 1000);  // it was watched while it played
    // The limit is 8 MiB. The values are unsigned, and std::min keeps the subtraction from
    // wrapping below zero.
    EXPECT_LT(peak - std::min(peak, before), uint64(8) << 20);
    system->Release();
}

TEST(AudioAlsa, WithoutASoundCardDriverZeroIsNull) {
    cTempDir dir;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ALSA reads it.
    std::ofstream(dir.File("empty.conf")) << "# no devices\n";
    // Has to be in place before the drivers are enumerated, and lives until after the system is
    // released.
    cAlsaConfig config(dir.File("empty.conf"));
    cSystemSettings settings;
    std::vector<cDriverInfo> drivers = EnumerateDrivers(settings);
    ASSERT_EQ(1u, drivers.size());
    EXPECT_EQ("null", drivers[0].mName);
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    EXPECT_EQ(kOk, system->Init(32, 0));
    EXPECT_EQ(kOk, system->Update());
    system->Release();
}

TEST(AudioAlsa, TheDefaultDeviceComesFirstAndPlaysThroughAlsa) {
    cTempDir dir;
    const std::string raw = dir.File("alsa.raw");
    // "!default" replaces any earlier definition of the default device. The file plugin writes the
    // samples it gets to alsa.raw and passes them on to a null device, so no sound card is needed.
    std::ofstream(dir.File("asound.conf")) << "pcm.!default {\n  type file\n  slave.pcm \"sink\"\n  file \"" << raw
                                           << "\"\n  format \"raw\"\n}\npcm.sink {\n  type null\n}\n";
    cAlsaConfig config(dir.File("asound.conf"));
    cSine sine;
    sine.seconds = 0.1;
    ASSERT_TRUE(WriteSine(dir.File("s.wav"), sine));

    cSystemSettings settings;
    cSystem* system = nullptr;
    ASSERT_EQ(kOk, cSystem::Create(&system, settings));
    int32 count = 0;
    ASSERT_EQ(kOk, system->GetNumDrivers(&count));
    ASSERT_EQ(2, count);
    cDriverInfo info;
    ASSERT_EQ(kOk, system->GetDriverInfo(0, &info));
    EXPECT_EQ("default", info.mName);
    ASSERT_EQ(kOk, system->GetDriverInfo(1, &info));
    EXPECT_EQ("null", info.mName);
    EXPECT_EQ(kErrInvalidParam, system->GetDriverInfo(2, &info));

    cSound* sound = nullptr;
    ASSERT_EQ(kOk, system->CreateStream(dir.File("s.wav").c_str(), kMode2D, &sound));
    // Taken before Init, so the elapsed time below covers everything the output has written.
    const uint64 start = ZKPlatform::MonotonicNs();
    ASSERT_EQ(kOk, system->Init(8, 0));
    cChannel channel;
    ASSERT_EQ(kOk, system->PlaySound(sound, nullptr, false, &channel));
    bool playing = true;
    while (channel.IsPlaying(&playing) == kOk && ZKPlatform::MonotonicNs() - start < 30000000000ull) ZKPlatform::SleepMs(2);
    ZKPlatform::SleepMs(100);
    // ALSA's null device takes frames as fast as they come: the output is held to real time
    // (plus 200 ms of lead) instead of spinning.
    uint64 frames = 0;
    // Read before the clock is, so time passing between the two calls can only loosen the limit.
    ASSERT_EQ(kOk, system->GetOutputFrames(&frames));
    const double elapsed = double(ZKPlatform::MonotonicNs() - start) / 1e9;
    // After 0.3 s, for example, at most 48000 * 0.5 + 4096 = 28096 frames may have been written.
    EXPECT_LE(double(frames), 48000.0 * (elapsed + 0.2) + 4096);
    // The system is released before the raw file is read, so the output has finished with it.
    system->Release();
    // Raw samples carry no header, so the rate has to be given here.
    cMeasure m = Measure(ReadRawStereo(raw), 48000);
    // 0.1 s at 48000 Hz is 4800 frames: the exact match shows that no frame was lost or added on
    // the way through ALSA.
    EXPECT_EQ(4800u, m.last - m.first);
    EXPECT_NEAR(440.0, m.frequency, 1.0);
}

}  // namespace
