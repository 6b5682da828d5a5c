// Files to frames: path checks, libsndfile decoding (WAV, FLAC, Ogg Vorbis/Opus, MP3) and tags
// through TagLib by their raw names.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "zkaudio_internal.h"

namespace ZKAudio {

namespace {

// Turns a path into float frames and tags in stages that fill one cSoundData. ResolveSoundPath
// yields the real path, ProbeSound reads the format from it, and ReadTags picks its TagLib reader
// by that format, so it adds nothing before a probe. DecodeWhole keeps all samples in memory;
// OpenSource then reads from those, or from the file when there are none. The libsndfile opens
// share one helper that checks the file again, since time may pass between the stages.
bool RealPath(const std::string& path, std::string* out, int* err) {
    // Given a null buffer, realpath allocates the result, which is why it is freed below. It
    // follows links and fails if any part of the path does not exist.
    char* r = realpath(path.c_str(), nullptr);
    if (!r) {
        *err = errno;
        return false;
    }
    *out = r;
    free(r);
    return true;
}

// Both arguments must be resolved already. The slash test stops a mere common prefix: for the
// folder "/snd", "/snd/a.wav" has a slash at index 4 and passes, while "/sndx/a.wav" has an x
// there and fails.
bool IsInside(const std::string& path, const std::string& folder) {
    // The root already ends in its slash, so the test below would look for a second one and refuse
    // nearly everything.
    if (folder == "/") return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Opens the file for reading, refusing anything but a regular file (the path may have been
// swapped since it was checked).
SNDFILE* OpenSndFile(const std::string& path, SF_INFO* info, eResult* result) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *result = (errno == ENOENT || errno == ENOTDIR) ? kErrFileNotFound : kErrFileBad;
        return nullptr;
    }
    struct stat st;
    // Testing the descriptor instead of the path judges the very file that will be decoded.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *result = kErrFileBad;
        return nullptr;
    }
    // libsndfile wants the format field zero when it opens a file for reading.
    memset(info, 0, sizeof(*info));
    // SF_TRUE hands the descriptor over, so from here on sf_close closes it too.
    SNDFILE* f = sf_open_fd(fd, SFM_READ, info, SF_TRUE);
    if (!f) {
        close(fd);  // sf_open_fd leaves the descriptor open when it fails
        *result = kErrFormat;
        return nullptr;
    }
    // Later code divides by the channel count, so zero must not get through.
    if (info->channels <= 0 || info->samplerate <= 0) {
        sf_close(f);
        *result = kErrFormat;
        return nullptr;
    }
    *result = kOk;
    return f;
}

class cFileSource : public cSource {
public:
    explicit cFileSource(SNDFILE* f) : mFile(f) {}
    ~cFileSource() override { sf_close(mFile); }
    int64 Read(float* out, int64 frames) override {
        sf_count_t n = sf_readf_float(mFile, out, frames);
        if (n > 0) return n;
        // A count of zero can mean the end or a failure; only the error state tells them apart.
        return sf_error(mFile) == SF_ERR_NO_ERROR ? 0 : -1;
    }
    bool Rewind() override { return sf_seek(mFile, 0, SEEK_SET) == 0; }

private:
    SNDFILE* mFile;
};

// Each source has its own position over shared samples, so several plays can use one buffer, and
// the shared pointer keeps it alive as long as a source needs it.
class cMemorySource : public cSource {
public:
    cMemorySource(std::shared_ptr<const std::vector<float>> pcm, int32 channels) : mPcm(std::move(pcm)), mChannels(channels) {}
    int64 Read(float* out, int64 frames) override {
        uint64 total = mPcm->size() / mChannels;
        // The position never passes the total, so the difference cannot wrap. With 500 frames and
        // the position at 480, a request for 256 gives 20 and the next gives 0.
        uint64 n = std::min<uint64>(frames, total - mPos);
        memcpy(out, mPcm->data() + mPos * mChannels, n * mChannels * sizeof(float));
        mPos += n;
        return int64(n);
    }
    bool Rewind() override {
        mPos = 0;
        return true;
    }

private:
    std::shared_ptr<const std::vector<float>> mPcm;
    int32 mChannels;
    uint64 mPos = 0;
};

std::string Utf8(const TagLib::String& s) { return s.to8Bit(true); }

void AddTag(cSoundData* sound, eTagType type, const std::string& name, const std::string& data) {
    sound->mTags.push_back(cTag{type, kTagDataString, name, data});
}

void AddXiph(cSoundData* sound, TagLib::Ogg::XiphComment* x) {
    if (!x) return;
    // One name may hold several values, as with two ARTIST entries; each value becomes a tag of
    // its own.
    for (const auto& field : x->fieldListMap())
        for (const auto& value : field.second) AddTag(sound, kTagVorbisComment, Utf8(field.first), Utf8(value));
}

void AddId3v2(cSoundData* sound, TagLib::ID3v2::Tag* tag) {
    if (!tag) return;
    for (const auto* frame : tag->frameList()) {
        // The id is bytes with a length, not a terminated string. TIT2 and TXXX pass the test
        // below by their first letter, COMM by its full name, and APIC is skipped.
        std::string id(frame->frameID().data(), frame->frameID().size());
        // Text frames and comments; pictures and other binary frames are not text.
        if (id.empty() || (id[0] != 'T' && id != "COMM")) continue;
        AddTag(sound, kTagId3v2, id, Utf8(frame->toString()));
    }
}

void AddId3v1(cSoundData* sound, TagLib::ID3v1::Tag* tag) {
    if (!tag || tag->isEmpty()) return;
    // TagLib gives 0 for a year or track that is not set. It becomes an empty string here, which
    // the loop drops like other empty fields.
    const std::pair<const char*, TagLib::String> fields[] = {
        {"TITLE", tag->title()}, {"ARTIST", tag->artist()}, {"ALBUM", tag->album()},
        {"YEAR", tag->year() ? TagLib::String::number(int(tag->year())) : TagLib::String()},
        {"COMMENT", tag->comment()},
        {"TRACK", tag->track() ? TagLib::String::number(int(tag->track())) : TagLib::String()},
        {"GENRE", tag->genre()}};
    for (const auto& f : fields)
        if (!f.second.isEmpty()) AddTag(sound, kTagId3v1, f.first, Utf8(f.second));
}

}  // namespace

// The resolved path is written before the folder test, so it is meaningful to the caller only with
// kOk.
eResult ResolveSoundPath(const cSystemSettings& settings, const char* path, std::string* resolved) {
    if (!path || !*path) return kErrInvalidParam;
    // The layer plays local files only; a URL would make it a network client.
    if (strstr(path, "://")) return kErrInvalidParam;
    int err = 0;
    if (!RealPath(path, resolved, &err)) return (err == ENOENT || err == ENOTDIR) ? kErrFileNotFound : kErrFileBad;
    struct stat st;
    if (stat(resolved->c_str(), &st) != 0) return kErrFileNotFound;
    if (!S_ISREG(st.st_mode)) return kErrFileBad;
    if (settings.mAllowedFolders.empty()) return kOk;
    // Folders are resolved as well, since the file's path no longer contains links: if "/music"
    // links to "/data/m", the match is made against "/data/m". A folder that cannot be resolved
    // matches nothing.
    for (const auto& folder : settings.mAllowedFolders) {
        std::string real;
        if (RealPath(folder, &real, &err) && IsInside(*resolved, real)) return kOk;
    }
    return kErrInvalidParam;
}

eResult ProbeSound(cSoundData* sound) {
    SF_INFO info;
    eResult result;
    SNDFILE* f = OpenSndFile(sound->mPath, &info, &result);
    if (!f) return result;
    sound->mRate = info.samplerate;
    sound->mChannels = info.channels;
    sound->mFrames = info.frames > 0 ? uint64(info.frames) : 0;
    // The mask drops the sample encoding and keeps the container: 16-bit PCM WAV, 0x010002,
    // becomes 0x010000, which ReadTags can switch on.
    sound->mMajorFormat = info.format & SF_FORMAT_TYPEMASK;
    sf_close(f);
    return kOk;
}

eResult OpenSource(const cSoundData& sound, std::unique_ptr<cSource>* out) {
    // An empty but present buffer still counts as decoded and gives a source that ends at once.
    if (sound.mPcm) {
        out->reset(new cMemorySource(sound.mPcm, sound.mChannels));
        return kOk;
    }
    SF_INFO info;
    eResult result;
    SNDFILE* f = OpenSndFile(sound.mPath, &info, &result);
    if (!f) return result;
    if (info.channels != sound.mChannels || info.samplerate != sound.mRate) {
        sf_close(f);  // the file changed since the sound was created
        return kErrFileBad;
    }
    out->reset(new cFileSource(f));
    return kOk;
}

// The sound is changed only after the whole file was read without error.
eResult DecodeWhole(cSoundData* sound) {
    SF_INFO info;
    eResult result;
    SNDFILE* f = OpenSndFile(sound->mPath, &info, &result);
    if (!f) return result;
    auto pcm = std::make_shared<std::vector<float>>();
    // The header's length is a hint (an MP3's may be an estimate); the vector grows past it.
    const size_t channels = size_t(info.channels);
    // Counts floats, not frames.
    size_t used = 0;
    // The spare block lets a correct header finish without growth. For 10000 stereo frames it
    // reserves 28192 floats; after 20000 are used, 8192 remain, just enough for the read that
    // finds the end.
    pcm->resize((info.frames > 0 ? size_t(info.frames) : 0) * channels + 4096 * channels);
    for (;;) {
        // The size is never below one block, so a single doubling makes room for the next read.
        if (pcm->size() - used < 4096 * channels) pcm->resize(pcm->size() * 2);
        sf_count_t n = sf_readf_float(f, pcm->data() + used, 4096);
        if (n <= 0) break;
        used += size_t(n) * channels;
    }
    // Shrinking the size keeps the capacity. With 2000000 floats used and 2008192 reserved, the
    // spare is under an eighth and stays.
    pcm->resize(used);
    // Copying a long sound only pays when the header's estimate was far off.
    if (pcm->capacity() > used + used / 8) pcm->shrink_to_fit();
    // The loop also ends on a read error, so this must be asked before the handle is closed.
    bool bad = sf_error(f) != SF_ERR_NO_ERROR;
    sf_close(f);
    if (bad) return kErrFileBad;
    sound->mFrames = pcm->size() / size_t(info.channels);
    sound->mPcm = std::move(pcm);
    return kOk;
}

// Tags are appended, so a second call would list them twice. A file TagLib cannot read simply
// yields none.
void ReadTags(cSoundData* sound) {
    const char* path = sound->mPath.c_str();
    switch (sound->mMajorFormat) {
    case SF_FORMAT_MPEG: {
        // False skips the audio properties, which the probe has already taken from libsndfile.
        TagLib::MPEG::File f(path, false);
        if (!f.isValid()) return;
        AddId3v2(sound, f.ID3v2Tag());
        // A title held in both tags is listed twice, as TIT2 and then as TITLE.
        AddId3v1(sound, f.ID3v1Tag());
        return;
    }
    case SF_FORMAT_FLAC: {
        TagLib::FLAC::File f(path, false);
        if (!f.isValid()) return;
        AddXiph(sound, f.xiphComment());
        AddId3v2(sound, f.ID3v2Tag());
        return;
    }
    // libsndfile reports Vorbis and Opus under this one container, so each reader is tried in
    // turn.
    case SF_FORMAT_OGG: {
        TagLib::Ogg::Vorbis::File vorbis(path, false);
        if (vorbis.isValid()) {
            AddXiph(sound, vorbis.tag());
            return;
        }
        TagLib::Ogg::Opus::File opus(path, false);
        if (opus.isValid()) AddXiph(sound, opus.tag());
        return;
    }
    case SF_FORMAT_WAV: {
        TagLib::RIFF::WAV::File f(path, false);
        if (!f.isValid()) return;
        if (f.hasInfoTag())
            for (const auto& field : f.InfoTag()->fieldListMap())
                AddTag(sound, kTagRiffInfo, std::string(field.first.data(), field.first.size()), Utf8(field.second));
        // The ID3v2 tag is read only when the file really holds one, after the INFO fields.
        if (f.hasID3v2Tag()) AddId3v2(sound, f.ID3v2Tag());
        return;
    }
    default:
        return;
    }
}

}  // namespace ZKAudio
