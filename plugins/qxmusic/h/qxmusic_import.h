#pragma once
// The local-folder import of the music library: a scan of a folder inside the music folders on a
// thread of its own, and the music files it found as the folder tree of the import page.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "assetkey.h"

namespace qxmusic {

// The import page's routes.
constexpr const char* kRouteImportData = "/plugin/qxmusic/data/import";
constexpr const char* kRouteImportLocal = "/plugin/qxmusic/import/local";
constexpr const char* kRouteImportResults = "/plugin/qxmusic/import/results";
// The import page, as data/import names it.
constexpr const char* kImportPage = "/plugin/qxmusic/import.html";

// A scan lists at most this many music files.
constexpr size_t kMaxImportFiles = 100000;
// Scans kept for the import page at once; a new one drops the oldest.
constexpr size_t kMaxImportScans = 8;
// Files one import request may name.
constexpr size_t kMaxImportBatch = 200;

// True when the file name's extension (whole, any case) is one of the formats the audio layer
// plays: AIFF ("aif" too), FLAC, MP2, MP3, OGG, WAV.
bool IsMusicFile(const std::string& name);

// One scan of the import page. The scan thread and the plugin's table share it; the thread only
// writes the file list before it publishes the state kDone, and the readers look at the list only
// after they saw kDone.
class cImportJob {
public:
    enum eState : int32 { kCreated = 0, kScanning = 1, kDone = 2 };
    struct cFile {
        std::string mPath;
        // The id the page names the file by: the 32-bit hash of its path.
        uint32 mId = 0;
    };

    // `folder` is the folder to walk (empty: nothing found), `roots` the music folders it must
    // lie in; both are copies, so the scan touches nothing of the plugin.
    cImportJob(uint32 id, std::string folder, std::vector<std::string> roots);

    uint32 GetId() const { return mId; }
    int32 GetState() const { return mState.load(std::memory_order_acquire); }
    // Asks a running scan to end early; it still ends with kDone.
    void RequestStop() { mStop.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return mStop.load(std::memory_order_relaxed); }
    // Called by the scan once it is kScanning, before the walk (tests hold a scan there).
    void SetGate(std::function<void()> gate) { mGate = std::move(gate); }
    // Walks the folder (no links followed, unreadable folders skipped, paths over 255 bytes left
    // out) for music files, sorts them and publishes kDone.
    void Scan();
    // Once kDone: the files, sorted by path ignoring ASCII case, then by bytes.
    const std::vector<cFile>& GetFiles() const { return mFiles; }
    // Once kDone: the folder walked, as the files' paths begin with it ("" when none was walked).
    const std::string& GetRoot() const { return mRoot; }
    // A file's path as the streamer knows it: below the folder walked.
    std::string Shown(const std::string& path) const;
    // Once kDone: the page's tree. Its root member "/" holds the folders of the paths, one member
    // per folder ({"id": hash of its name, ...}), down to the files ({"id": file id}) by name.
    Json::Value Tree() const;
    // Once kDone: the paths of the files with these ids, each once, in the order of the ids.
    std::vector<std::string> PathsOf(const std::vector<uint32>& ids) const;

private:
    const uint32 mId;
    const std::string mFolder;
    const std::vector<std::string> mRoots;
    std::atomic<int32> mState{kCreated};
    std::atomic<bool> mStop{false};
    std::function<void()> mGate;
    std::vector<cFile> mFiles;
    std::string mRoot;
    // (file id, index into mFiles), sorted, for PathsOf.
    std::vector<std::pair<uint32, uint32>> mById;
};

// A scan with its thread, as the plugin's table keeps it. Dropping it stops the scan and waits
// for the thread.
class cImportScan {
public:
    explicit cImportScan(std::shared_ptr<cImportJob> job);
    ~cImportScan();
    cImportScan(const cImportScan&) = delete;
    cImportScan& operator=(const cImportScan&) = delete;
    cImportJob& Job() { return *mJob; }

private:
    std::shared_ptr<cImportJob> mJob;
    std::thread mWorker;
};

}  // namespace qxmusic
