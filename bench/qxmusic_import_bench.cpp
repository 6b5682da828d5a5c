// The music library's local-folder import.
//
// A scan with its results tree over 50,000 files in 500 folders, beside `find` listing the same
// tree in the same run. Goal: within 3x.
//
// One import request of 200 tagged files (WAV, MP3, FLAC) that become songs in the import
// playlist, beside reading the same files' tags through the audio service alone. Goal: within
// 1.5x.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "pluginconfig.h"
#include "qxmusic.h"
#include "qxmusic_import.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "zkaudio_fmod.h"

namespace {

namespace fs = std::filesystem;
using qxmusic::cImportJob;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;
constexpr int kImported = 200;

// A second of silence with a title and an artist in its INFO list.
bool WriteTaggedWav(const std::string& path, const std::string& title) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    // The strings are set before any audio is written, so that libsndfile can put them ahead of
    // the samples.
    sf_set_string(f, SF_STR_TITLE, title.c_str());
    sf_set_string(f, SF_STR_ARTIST, "Bench");
    std::vector<short> frames(44100, 0);
    // The count is in frames; with one channel a frame is one short, so 44100 frames fill the one
    // second. More channels would need a buffer larger by the same factor.
    sf_writef_short(f, frames.data(), 44100);
    sf_close(f);
    return true;
}

// The command goes through the shell, so callers put paths in single quotes. True means it ran and
// exited with 0.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxmusicimportbench", true) {
        tree = folder + "/tree";
        for (int d = 0; d < kFolders; ++d) {
            // Folder 123 becomes artist23/album123, so each of the 50 artists holds ten albums and
            // the tree has two levels to build.
            const std::string dir = tree + "/artist" + std::to_string(d % 50) + "/album" + std::to_string(d);
            fs::create_directories(dir);
            // The temporary stream creates an empty file and closes it at once; the scan benchmark
            // needs only the names.
            for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir + "/track" + std::to_string(f) + ".mp3");
        }
        music = folder + "/music";
        fs::create_directories(music);
        const std::string source = folder + "/source.wav";
        WriteTaggedWav(source, "Source");
        // The lame and flac tools must be installed: the loop below copies their output, and
        // copy_file throws when the source does not exist. Encoding once and copying keeps the
        // setup short.
        Run("lame --quiet --tt Title --ta Bench --add-id3v2 '" + source + "' '" + folder + "/one.mp3'");
        Run("flac -s -f -T TITLE=Title -T ARTIST=Bench -o '" + folder + "/one.flac' '" + source + "'");
        for (int i = 0; i < kImported; ++i) {
            const std::string name = music + "/song" + std::to_string(i);
            // Even numbers give 100 WAV files with titles of their own; of the odd ones, 1, 5, 9
            // become MP3 and 3, 7, 11 FLAC, 50 each. The copies of one format share the same tags,
            // yet the import is expected to count each as a song.
            if (i % 2 == 0)
                WriteTaggedWav(name + ".wav", "Song " + std::to_string(i));
            else
                fs::copy_file(folder + (i % 4 == 1 ? "/one.mp3" : "/one.flac"), name + (i % 4 == 1 ? ".mp3" : ".flac"));
        }
        config->SetString(cAssetKey::FromText("audioMusicFolders"), music.c_str());
        config->SetString(cAssetKey::FromText("HTTPLocal"), folder.c_str());
        audio = new ZK_NEW(kMemSystem, "cZKAudio_FMOD") cZKAudio_FMOD();
        // Set before Init, so that the layers start with ALSA off. The layer number is ignored,
        // and each layer gets the same settings.
        audio->SetLayerSettings([](uint32) {
            ZKAudio::cSystemSettings s;
            s.mUseAlsa = false;
            return s;
        });
        VQ()->Framework()->AddService(kSID_Audio, static_cast<cIZKService*>(audio.Get()), true);
        audio->Init();
        // The tables must exist before World() returns: cBenchMusic saves a playlist row in its
        // constructor, and the import benchmark empties the other two.
        cQXMusic_Song::CreateTable(db);
        cQXMusic_Playlist::CreateTable(db);
        cQXMusic_PlaylistSong::CreateTable(db);
    }
    ~cWorld() {
        if (audio.Get() != nullptr) audio->Shutdown();
    }

    std::string tree, music;
    tAutoRefCount<cZKAudio_FMOD> audio;
};

cWorld& World() {
    static cWorld world;
    return world;
}

void BM_ScanAndTree(benchmark::State& state) {
    cWorld& w = World();
    size_t files = 0;
    for (auto _ : state) {
        // A new job each round, so no round starts from the files an earlier one found. Scan has
        // to come before Tree, which shows its results.
        cImportJob job(1, w.tree, {w.tree});
        job.Scan();
        const Json::Value tree = job.Tree();
        files = job.GetFiles().size();
        benchmark::DoNotOptimize(tree.size());
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_ScanAndTree)->Unit(benchmark::kMillisecond);


void BM_Find(benchmark::State& state) {
    cWorld& w = World();
    size_t files = 0;
    for (auto _ : state) {
        FILE* out = popen(("find '" + w.tree + "' -type f").c_str(), "r");
        char line[4096];
        // Reset each round, so the counter reports one listing and can be compared with the
        // scan's. Starting the shell and find is part of the time.
        files = 0;
        while (out != nullptr && fgets(line, sizeof line, out) != nullptr) ++files;
        if (out != nullptr) pclose(out);
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond);

// The plugin with the services the import uses, without the rest of its start.
class cBenchMusic : public cQXMusic {
public:
    cBenchMusic() {
        tAutoRefCount<cPluginConfig> settings(cPluginConfig::Create());
        mConfig = settings.Get();
        mAudio = World().audio.Get();
        cQXMusic_Playlist playlist;
        playlist.mName.Set("Imports");
        playlist.mIsEnabled.Set(true);
        // Saved before its id is read, because the setting below must name a stored playlist.
        playlist.Save();
        mConfig->SetUint32(qxmusic::kKeyImportPlaylist, playlist.mId.Get());
        // The scan request carries no path, so the folder to import is given through this setting.
        mConfig->SetString(qxmusic::kKeyLastImportPath, World().music.c_str());
    }
    // Scans can run on another thread, so they are stopped here, before the base class and its
    // members are destroyed.
    ~cBenchMusic() override { StopImports(); }
    // Passes one request straight to the plugin's handler, without a server. The transaction lives
    // on the stack and its body is copied to mAnswer right after the handler returns, so the
    // answer has to be complete by then. An empty query leaves requestid out.
    uint32 Call(int32 method, const char* path, const std::string& query, const std::string& body) {
        cHttpTransaction t;
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = cZKString(path);
        t.mRequest.mBody.Assign(body.data(), body.size());
        if (!query.empty()) t.mRequest.mQuery.SetString(cAssetKey::FromText("requestid"), query.c_str());
        method == cZKHttpRequest::kMethodGet ? OnHttpGet(&t) : OnHttpPost(&t);
        mAnswer = t.mResponseBody.GetString();
        return 0;
    }
    // A finished scan of the music folder; the import request's body naming every file found.
    std::string Scan() {
        Call(cZKHttpRequest::kMethodGet, "/plugin/qxmusic/import/local", "", "");
        // Read right after the request that started the scan, so the counter still holds that
        // import's number; the import request sends it back as requestid. The last entry of
        // mImports is the same, newest job.
        mRequest = std::to_string(mImportCounter);
        cImportJob& job = mImports.rbegin()->second->Job();
        while (job.GetState() != cImportJob::kDone) std::this_thread::yield();
        Json::Value body(Json::objectValue);
        for (const cImportJob::cFile& f : job.GetFiles()) body["files"].append(f.mId);
        return body.toStyledString();
    }
    std::string mRequest, mAnswer;
};

void BM_Import200(benchmark::State& state) {
    World();
    cBenchMusic music;
    // One scan serves all rounds: the body names files by the ids this job gave them, so it is
    // valid only together with its mRequest.
    const std::string body = music.Scan();
    for (auto _ : state) {
        // Both tables are emptied off the clock, so that each round stores 200 new songs instead
        // of meeting those of the last. The playlist row stays, since the settings refer to its
        // id.
        state.PauseTiming();
        World().db->SimpleQuery(cZKString("DELETE FROM qxmusic_song"), true, nullptr);
        World().db->SimpleQuery(cZKString("DELETE FROM qxmusic_playlistsong"), true, nullptr);
        state.ResumeTiming();
        music.Call(cZKHttpRequest::kMethodPost, "/plugin/qxmusic/import/local", music.mRequest, body);
    }
    // Checks the last round's answer; a different text marks the benchmark as failed and is shown
    // as the error.
    if (music.mAnswer.find("Imported 200 songs") == std::string::npos) state.SkipWithError(music.mAnswer.c_str());
}
BENCHMARK(BM_Import200)->Unit(benchmark::kMillisecond);

void BM_ReadTags200(benchmark::State& state) {
    cWorld& w = World();
    std::vector<std::string> paths;
    // Listed before the timed loop, so that only the tag reading is measured.
    for (const auto& entry : fs::directory_iterator(w.music)) paths.push_back(entry.path().string());
    for (auto _ : state) {
        for (const std::string& path : paths) {
            // A new config for each file keeps one file's tags from showing up in the next.
            tAutoRefCount<cConfig> tags = cConfig::Create();
            benchmark::DoNotOptimize(w.audio->ReadTags(path.c_str(), tags.Get()));
        }
    }
    state.counters["files"] = double(paths.size());
}
BENCHMARK(BM_ReadTags200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
