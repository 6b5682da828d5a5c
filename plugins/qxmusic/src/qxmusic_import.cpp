// The local-folder import: the scan of a folder inside the music folders, the folder tree of the
// import page, and the routes that start a scan, poll it and import the chosen files as songs.
#include "qxmusic_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "config.h"
#include "qxdatabase.h"
#include "qxmusic.h"
#include "qxmusic_internal.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "qxmusic_queries.h"
#include "qxweb.h"
#include "zklog.h"

using namespace qxmusic;

namespace {

uint32 Hash(const std::string& text) { return HashString(text.c_str(), text.size()); }

// A file's name without its folder and its extension.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// The three statements an import runs for each file, prepared once for the whole batch: preparing
// them anew for every file cost as much as reading the files' tags.
struct cImportStatements {
    qxdb::cKeptQuery<cDBQuerySelectByLocalPath_MusicSong> mByPath{cDBQuerySelectByLocalPath_MusicSong::kName};
    qxdb::cKeptQuery<cDBQueryInsert_MusicSong> mSong{cDBQueryInsert_MusicSong::kName};
    qxdb::cKeptQuery<cDBQueryInsert_PlaylistSong> mEntry{cDBQueryInsert_PlaylistSong::kName};

    bool Stored(const std::string& path) {
        bool found = false;
        mByPath.Run([&path](auto& q) { q.mRec.mLocalPath.Set(path.c_str()); },
                    [&found](auto& q) { found = q.Fetch(); });
        return found;
    }
    bool Insert(cQXMusic_Song& song) {
        return mSong.Run([&song](auto& q) { q.mRec = song; }, [&song](auto& q) { song.mId.Set(q.mRec.mId.Get()); });
    }
    bool Insert(const cQXMusic_PlaylistSong& entry) {
        return mEntry.Run([&entry](auto& q) { q.mRec = entry; }, [](auto&) {});
    }
};

}  // namespace

bool qxmusic::IsMusicFile(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const kFormats[] = {"aif", "aiff", "flac", "mp2", "mp3", "ogg", "wav"};
    return std::any_of(std::begin(kFormats), std::end(kFormats), [&ext](const char* f) { return ext == f; });
}

// --- The scan ------------------------------------------------------------------------------------

cImportJob::cImportJob(uint32 id, std::string folder, std::vector<std::string> roots)
    : mId(id), mFolder(std::move(folder)), mRoots(std::move(roots)) {}

namespace {

// One level of the walk: an open folder and the length of its path in the path buffer.
struct cOpenFolder {
    DIR* mDir;
    size_t mLength;
};

}  // namespace

void cImportJob::Scan() {
    mState.store(kScanning, std::memory_order_release);
    if (mGate) mGate();
    std::vector<cFile> files;
    if (mFolder.empty()) {
        // Nothing chosen yet: nothing found.
    } else if (!InsideFolders(mFolder, mRoots)) {
        ZKLog(4, kLogMAIN, "cQXMusic - import %u: the folder is not inside the music folders; nothing scanned", mId);
    } else {
        std::error_code ec;
        std::string path = std::filesystem::canonical(mFolder, ec).string();
        // The walk reads each folder once with readdir and keeps one path buffer: a library
        // may hold many thousands of files. Links are never followed (a loop, or a way out of
        // the music folders); a folder that cannot be read is skipped.
        std::vector<cOpenFolder> stack;
        if (DIR* top = ec ? nullptr : opendir(path.c_str())) {
            stack.push_back({top, path.size()});
            mRoot = path;
        }
        bool full = false;
        while (!stack.empty() && !full && !mStop.load(std::memory_order_relaxed)) {
            cOpenFolder& at = stack.back();
            const dirent* entry = readdir(at.mDir);
            if (entry == nullptr) {
                closedir(at.mDir);
                stack.pop_back();
                continue;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            path.resize(at.mLength);
            path += '/';
            path += name;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (lstat(path.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (DIR* sub = opendir(path.c_str())) stack.push_back({sub, path.size()});
                continue;
            }
            if (type != DT_REG || path.size() > kMaxLocalPath || !IsMusicFile(path)) continue;
            if (files.size() >= kMaxImportFiles) {
                ZKLog(4, kLogMAIN, "cQXMusic - import %u: more than %zu music files; the rest is left out", mId,
                      kMaxImportFiles);
                full = true;
                continue;
            }
            files.push_back(cFile{path, Hash(path)});
        }
        for (cOpenFolder& open : stack) closedir(open.mDir);
    }
    // Sorted on lower-case copies: one conversion per name, not one per comparison.
    std::vector<std::string> keys(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        keys[i] = files[i].mPath;
        for (char& c : keys[i]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::vector<uint32> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32>(i);
    std::sort(order.begin(), order.end(), [&](uint32 a, uint32 b) {
        const int c = keys[a].compare(keys[b]);
        return c != 0 ? c < 0 : files[a].mPath < files[b].mPath;
    });
    std::vector<cFile> sorted;
    sorted.reserve(files.size());
    for (uint32 i : order) sorted.push_back(std::move(files[i]));
    mById.clear();
    mById.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) mById.emplace_back(sorted[i].mId, static_cast<uint32>(i));
    std::sort(mById.begin(), mById.end());
    mFiles = std::move(sorted);
    mState.store(kDone, std::memory_order_release);
}

std::string cImportJob::Shown(const std::string& path) const {
    if (!mRoot.empty() && path.size() > mRoot.size() + 1 && path.compare(0, mRoot.size(), mRoot) == 0 &&
        path[mRoot.size()] == '/')
        return path.substr(mRoot.size() + 1);
    return path;
}

Json::Value cImportJob::Tree() const {
    Json::Value tree(Json::objectValue);
    // The folders of the previous file, as (the position of the '/' after the folder, node): the
    // sorted files mostly share them, so only the folders that differ are looked up.
    std::vector<std::pair<size_t, Json::Value*>> chain;
    const std::string* previous = nullptr;
    for (const cFile& file : mFiles) {
        const std::string& path = file.mPath;
        // Linux paths begin with "/": its empty first component is the root "/".
        size_t kept = 0;
        if (previous != nullptr)
            while (kept < chain.size() && chain[kept].first < path.size() && path[chain[kept].first] == '/' &&
                   path.compare(0, chain[kept].first, *previous, 0, chain[kept].first) == 0)
                ++kept;
        chain.resize(kept);
        Json::Value* node = kept > 0 ? chain.back().second : &tree;
        size_t start = kept > 0 ? chain.back().first + 1 : 0;
        bool hidden = false;
        for (size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', start)) {
            const std::string c = slash == 0 ? std::string("/") : path.substr(start, slash - start);
            // A folder named "id" would take the place of its parent's id: such a file is not offered.
            if (c == "id") {
                hidden = true;
                break;
            }
            Json::Value& child = (*node)[c];
            if (child.isNull()) child["id"] = Hash(c);
            node = &child;
            chain.emplace_back(slash, node);
            start = slash + 1;
        }
        if (hidden) {
            chain.clear();
            previous = nullptr;
            continue;
        }
        (*node)[path.substr(start)]["id"] = file.mId;
        previous = &path;
    }
    return tree;
}

std::vector<std::string> cImportJob::PathsOf(const std::vector<uint32>& ids) const {
    std::vector<std::string> paths;
    std::set<uint32> seen;
    for (uint32 id : ids) {
        if (!seen.insert(id).second) continue;
        auto range = std::equal_range(mById.begin(), mById.end(), std::make_pair(id, 0u),
                                      [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto i = range.first; i != range.second; ++i) paths.push_back(mFiles[i->second].mPath);
    }
    return paths;
}

cImportScan::cImportScan(std::shared_ptr<cImportJob> job) : mJob(std::move(job)) {
    std::shared_ptr<cImportJob> shared = mJob;
    mWorker = std::thread([shared] { shared->Scan(); });
}

cImportScan::~cImportScan() {
    mJob->RequestStop();
    if (mWorker.joinable()) mWorker.join();
}

// --- Tags ------------------------------------------------------------------------------------------

void qxmusic::ApplyTags(cQXMusic_Song& song, cIConfig& tags) {
    const struct {
        const char* mTag;
        void (*mSet)(cQXMusic_Song&, const cZKString&);
    } kTags[] = {
        {"title", [](cQXMusic_Song& s, const cZKString& v) { s.mTitle.SetCut(v); }},
        {"artist", [](cQXMusic_Song& s, const cZKString& v) { s.mArtist.SetCut(v); }},
        {"album", [](cQXMusic_Song& s, const cZKString& v) { s.mAlbum.SetCut(v); }},
        {"year", [](cQXMusic_Song& s, const cZKString& v) { s.mYear.SetCut(v); }},
    };
    for (const auto& t : kTags) {
        const cZKString& value = tags.GetString(cAssetKey::FromText(t.mTag));
        if (value.Length() > 0) t.mSet(song, value);
    }
    const uint32 ms = tags.GetUint32(cAssetKey::FromText("duration"), 0);
    if (ms > 0) song.mDuration.Set(cQXMusic::FormatDuration(ms / 1000).c_str());
}

// --- The routes ------------------------------------------------------------------------------------

namespace {

const char* const kImportTitle = "Import Local Media";

// The request's "requestid": the query's, else the JSON body's; 0 without one.
uint32 RequestedScan(cHttpTransaction* t) {
    const uint32 fromQuery = qxweb::DecimalOrZero(t->mRequest.mQuery.GetString(cAssetKey::FromText("requestid")));
    if (fromQuery != 0) return fromQuery;
    Json::Value body;
    try {
        if (t->mRequest.mBody.Length() > 0 && t->mRequest.mBody.ToJson(body) && body.isObject() &&
            body["requestid"].isUInt())
            return body["requestid"].asUInt();
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace

void cQXMusic::StopImports() { mImports.clear(); }

uint32 cQXMusic::OnImportGet(cHttpTransaction* t) {
    const cZKString& url = t->mRequest.mUrl;
    auto is = [&url](const char* route) { return url.StartsWith(cZKString(route)); };
    if (is(kRouteImportData)) {
        Json::Value reply(Json::objectValue);
        reply["local"] = kImportPage;
        reply["ytplaylist"] = false;
        return qxweb::Answer(t, reply);
    }
    if (is(kRouteImportResults)) {
        auto found = mImports.find(RequestedScan(t));
        if (found == mImports.end()) return qxweb::Answer(t, Json::Value(Json::objectValue));
        cImportJob& job = found->second->Job();
        if (job.GetState() != cImportJob::kDone) {
            Json::Value reply(Json::objectValue);
            reply["scanning"] = true;
            return qxweb::Answer(t, reply);
        }
        return qxweb::Answer(t, job.Tree());
    }
    if (is(kRouteImportLocal)) {
        if (mConfig.Get() == nullptr) return 0;
        // The oldest scans make room (a running one is stopped first).
        while (mImports.size() >= kMaxImportScans) mImports.erase(mImports.begin());
        const uint32 id = ++mImportCounter;
        auto job = std::make_shared<cImportJob>(id, mConfig->GetString(kKeyLastImportPath).GetString(),
                                                MusicFolderRoots());
        mImports[id] = std::make_unique<cImportScan>(std::move(job));
        Json::Value reply(Json::objectValue);
        reply["result"] = "scanning";
        reply["requestid"] = id;
        return qxweb::Answer(t, reply);
    }
    return 0;
}

uint32 cQXMusic::OnImportPost(cHttpTransaction* t) {
    if (!t->mRequest.mUrl.StartsWith(cZKString(kRouteImportLocal))) return 0;
    Json::Value body;
    bool isObject = false;
    try {
        isObject = t->mRequest.mBody.ToJson(body) && body.isObject();
    } catch (const std::exception&) {
    }
    if (!isObject) {
        ZKLog(3, kLogMAIN, "cQXMusic::OnHttpPost() - the import request is not a JSON object; nothing imported");
        Json::Value answer = qxweb::Result(kImportTitle, false);
        answer["result"] = "The request is not a JSON object; nothing changed";
        t->mResponse.SetStatusCode(400);
        return qxweb::Answer(t, answer);
    }
    Json::Value reply(Json::objectValue);
    reply["title"] = kImportTitle;
    auto found = mImports.find(RequestedScan(t));
    if (found == mImports.end() || mConfig.Get() == nullptr) return qxweb::Answer(t, reply);
    const cImportJob& job = found->second->Job();
    reply["result"] = "Failed";
    const Json::Value& files = body["files"];
    std::vector<uint32> ids;
    bool sound = job.GetState() == cImportJob::kDone && files.isArray() && files.size() <= kMaxImportBatch;
    for (Json::ArrayIndex i = 0; sound && i < files.size(); ++i) {
        sound = files[i].isUInt() || (files[i].isString() && qxweb::DecimalOrZero(cZKString(files[i].asCString())) != 0);
        if (sound) ids.push_back(files[i].isUInt() ? files[i].asUInt() : qxweb::DecimalOrZero(cZKString(files[i].asCString())));
    }
    if (!sound) {
        ZKLog(4, kLogMAIN, "cQXMusic - import %u: not a finished scan or not a list of at most %zu file ids; nothing "
                           "imported", job.GetId(), kMaxImportBatch);
        return qxweb::Answer(t, reply);
    }
    ZKDebugLog("Import %u", job.GetId());

    // New songs join the import playlist (when it exists) after its last entry.
    cQXMusic_Playlist playlist;
    const bool toPlaylist = playlist.SelectById(mConfig->GetUint32(kKeyImportPlaylist, 0));
    uint32 sequence = 0;
    if (toPlaylist) {
        cQXMusic_PlaylistSong entry;
        entry.SelectAllByPlaylist(playlist.mId.Get(), qxdb::EveryRow([&] {
                                      sequence = std::max(sequence, entry.mSequence.Get() + 1);
                                  }));
    }
    qxdb::cTransaction step("qxmusic_import");
    bool ok = step.IsOpen();
    uint32 imported = 0;
    cImportStatements statements;
    // Each chosen file that does not become a song (its path, or the id the page sent), and why,
    // in the order chosen.
    std::vector<std::pair<std::string, std::string>> leftOut;
    auto take = [&](const std::string& path) {
        if (statements.Stored(path)) {
            leftOut.emplace_back(path, "already in the library");
            return true;
        }
        cQXMusic_Song song;
        tAutoRefCount<cConfig> tags = cConfig::Create();
        // The audio service reads only files of the folders it plays from, as they are now.
        if (mAudio.Get() == nullptr || !mAudio->ReadTags(path.c_str(), tags.Get())) {
            std::string why = mAudio.Get() == nullptr ? "no audio service to read it" : "the audio layer cannot read it";
            const cZKString& error = tags->GetString(cAssetKey::FromText("error"));
            if (mAudio.Get() != nullptr && error.Length() > 0) why += std::string(": ") + error.GetString();
            leftOut.emplace_back(path, why);
            return true;
        }
        song.mId.SetNull();
        song.mTitle.SetCut(cZKString(BaseName(path).c_str()));
        song.mLocalPath.Set(path.c_str());
        ApplyTags(song, *tags);
        if (!statements.Insert(song)) return false;
        if (toPlaylist) {
            cQXMusic_PlaylistSong entry;
            entry.mPlaylistId.Set(playlist.mId.Get());
            entry.mSongId.Set(song.mId.Get());
            entry.mSequence.Set(sequence++);
            if (!statements.Insert(entry)) return false;
        }
        ++imported;
        return true;
    };
    std::set<uint32> chosen;
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        if (!chosen.insert(ids[i]).second) continue;
        const std::vector<std::string> found = job.PathsOf({ids[i]});
        if (found.empty()) leftOut.emplace_back("file " + std::to_string(ids[i]), "not in this scan's list");
        for (size_t k = 0; ok && k < found.size(); ++k) ok = found[k].empty() || take(found[k]);
    }
    ok = ok && step.Commit();
    if (!ok) {
        ZKLog(3, kLogDB, "cQXMusic - import %u: the songs could not be stored; nothing imported", job.GetId());
        return qxweb::Answer(t, reply);
    }
    std::string result = cZKString::Formatted("Successful. Imported %u songs", imported).GetString();
    if (leftOut.empty()) {
        result += ".";
    } else {
        result += "; left out " + std::to_string(leftOut.size()) + ":";
        for (size_t i = 0; i < leftOut.size(); ++i) {
            const auto& [file, why] = leftOut[i];
            ZKLog(5, kLogMAIN, "cQXMusic - import %u: %s left out (%s)", job.GetId(), file.c_str(), why.c_str());
            result += (i == 0 ? " " : ", ") + job.Shown(file) + " (" + why + ")";
        }
    }
    reply["result"] = result;
    return qxweb::Answer(t, reply);
}
