// The local-folder import's scan on real folders: which files it lists and in what order, the
// folder tree of the import page, the folder rule, unreadable folders (as nobody), and stopping a
// scan while it runs.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "../../../app_chirpadoo/app/test/chirpadoo_log_capture.h"
#include "audio_test_util.h"
#include "music_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "qxdatabase.h"
#include "qxmusic_import.h"

namespace {

namespace fs = std::filesystem;
using musictest::TreeNode;
using qxmusic::cImportJob;

void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

std::vector<std::string> PathsFound(const std::string& folder, const std::vector<std::string>& roots) {
    cImportJob job(1, folder, roots);
    job.Scan();
    EXPECT_EQ(job.GetState(), cImportJob::kDone);
    std::vector<std::string> paths;
    for (const cImportJob::cFile& f : job.GetFiles()) paths.push_back(f.mPath);
    return paths;
}

class MusicImportScan : public ::testing::Test {
protected:
    void SetUp() override { mMusic = fs::canonical(mDir.Path()).string() + "/music"; }
    ZKAudioTest::cTempDir mDir;
    std::string mMusic;
};

TEST_F(MusicImportScan, ListsMusicFilesInOrderWithoutFollowingLinks) {
    const std::string outside = mDir.File("outside");
    for (const std::string& f :
         {mMusic + "/rock/live/x.MP3", mMusic + "/rock/x.txt", mMusic + "/rock/x.m", mMusic + "/Ünïcode/B.mp3",
          mMusic + "/Ünïcode/a.mp3", mMusic + "/id/z.flac", mMusic + "/y.aif", mMusic + "/y.Wav", mMusic + "/noext",
          outside + "/far.mp3"})
        Touch(f);
    // A link loop, links to a file and a folder outside, and a path too long for a song.
    fs::create_directory_symlink("..", mMusic + "/rock/loop");
    fs::create_symlink(outside + "/far.mp3", mMusic + "/link.mp3");
    fs::create_directory_symlink(outside, mMusic + "/away");
    std::string deep = mMusic;
    while (deep.size() < 245) deep += "/deep";
    Touch(deep + "/long-name.mp3");
    ASSERT_GT(deep.size() + 14, 255u);

    const std::vector<std::string> expected = {mMusic + "/id/z.flac", mMusic + "/rock/live/x.MP3",
                                               mMusic + "/y.aif",     mMusic + "/y.Wav",
                                               mMusic + "/Ünïcode/a.mp3", mMusic + "/Ünïcode/B.mp3"};
    EXPECT_EQ(PathsFound(mMusic, {mMusic}), expected);
    // The folder given through a link inside the music folder is walked as itself.
    fs::create_directory_symlink(mMusic + "/rock", mMusic + "/rocklink");
    EXPECT_EQ(PathsFound(mMusic + "/rocklink", {mMusic}), std::vector<std::string>{mMusic + "/rock/live/x.MP3"});

    // Refused: outside the music folders (also through a link), and nothing chosen.
    EXPECT_TRUE(PathsFound(outside, {mMusic}).empty());
    EXPECT_TRUE(PathsFound(mMusic + "/away", {mMusic}).empty());
    EXPECT_TRUE(PathsFound(mMusic + "/rock/../..", {mMusic}).empty());
    EXPECT_TRUE(PathsFound("", {mMusic}).empty());
    EXPECT_TRUE(PathsFound(mMusic, {}).empty());
}

TEST_F(MusicImportScan, TheTreeHoldsTheFilesUnderTheirFoldersByIdAndNameFindsThemBack) {
    const std::string a = mMusic + "/Ünïcode/a.mp3", b = mMusic + "/Ünïcode/a.flac", c = mMusic + "/x.ogg";
    const std::string hidden = mMusic + "/id/z.mp3";
    for (const std::string& f : {a, b, c, hidden, mMusic + "/Ünïcode/a.txt"}) Touch(f);
    cImportJob job(3, mMusic, {mMusic});
    job.Scan();
    const Json::Value tree = job.Tree();
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_TRUE(tree["/"].isObject());
    EXPECT_EQ(tree["/"]["id"].asUInt(), HashString("/", 1));
    const Json::Value* folder = TreeNode(tree, mMusic + "/Ünïcode");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ((*folder)["id"].asUInt(), HashString("Ünïcode", 0));
    // Each file by its whole name, so that a.mp3 and a.flac are both offered; the text is not.
    ASSERT_EQ(folder->size(), 3u);
    EXPECT_EQ((*folder)["a.mp3"]["id"].asUInt(), HashString(a.c_str(), a.size()));
    EXPECT_EQ((*folder)["a.flac"]["id"].asUInt(), HashString(b.c_str(), b.size()));
    EXPECT_EQ((*TreeNode(tree, mMusic))["x.ogg"]["id"].asUInt(), HashString(c.c_str(), c.size()));
    // A folder named "id" would hide its parent's id: not offered.
    EXPECT_TRUE((*TreeNode(tree, mMusic))["id"].isUInt());
    // The same tree each time it is asked for.
    EXPECT_EQ(job.Tree(), tree);

    const uint32 idA = (*folder)["a.mp3"]["id"].asUInt(), idC = HashString(c.c_str(), c.size());
    EXPECT_EQ(job.PathsOf({idC, idA, idC, 12345}), (std::vector<std::string>{c, a}));
    EXPECT_TRUE(job.PathsOf({}).empty());

    // Folders in another case sort between each other's files: each keeps its own.
    for (const char* f : {"/case/B/x.mp3", "/case/b/y.mp3", "/case/B/z.mp3", "/case/B/deep/w.mp3"}) Touch(mMusic + f);
    cImportJob cased(5, mMusic + "/case", {mMusic});
    cased.Scan();
    const Json::Value casedTree = cased.Tree();
    ASSERT_NE(TreeNode(casedTree, mMusic + "/case/B"), nullptr);
    EXPECT_EQ(TreeNode(casedTree, mMusic + "/case/B")->getMemberNames(),
              (std::vector<std::string>{"deep", "id", "x.mp3", "z.mp3"}));
    EXPECT_EQ(TreeNode(casedTree, mMusic + "/case/b")->getMemberNames(), (std::vector<std::string>{"id", "y.mp3"}));
    EXPECT_EQ(TreeNode(casedTree, mMusic + "/case/B/deep")->getMemberNames(), (std::vector<std::string>{"id", "w.mp3"}));

    cImportJob empty(4, "", {mMusic});
    empty.Scan();
    EXPECT_EQ(empty.Tree(), Json::Value(Json::objectValue));
}

TEST_F(MusicImportScan, AnUnreadableFolderIsSkipped) {
    Touch(mMusic + "/open/a.mp3");
    Touch(mMusic + "/locked/b.mp3");
    fs::permissions(mDir.Path(), fs::perms(0755));
    fs::permissions(mMusic + "/locked", fs::perms::none);
    const std::vector<std::string> expected{mMusic + "/open/a.mp3"};
    if (geteuid() != 0) {
        EXPECT_EQ(PathsFound(mMusic, {mMusic}), expected);
    } else {
        // Root reads every folder: the walk runs again in a child of this program as nobody
        // (forked, not started afresh, so the build folder need not be open to nobody).
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool dropped = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            _exit(dropped && PathsFound(mMusic, {mMusic}) == expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the walk as nobody found another list";
    }
    fs::permissions(mMusic + "/locked", fs::perms(0755));
}

TEST_F(MusicImportScan, PollingWhileItScansAndDroppingItMidScanEndCleanly) {
    for (int i = 0; i < 50; ++i) Touch(mMusic + "/f" + std::to_string(i) + ".mp3");
    // Held after its start until it is told to stop.
    auto held = std::make_shared<cImportJob>(1, mMusic, std::vector<std::string>{mMusic});
    std::promise<void> started;
    cImportJob* raw = held.get();
    held->SetGate([raw, &started] {
        started.set_value();
        while (!raw->StopRequested()) std::this_thread::yield();
    });
    auto other = std::make_shared<cImportJob>(2, mMusic, std::vector<std::string>{mMusic});
    {
        qxmusic::cImportScan holding(held);
        qxmusic::cImportScan running(other);
        started.get_future().wait();
        EXPECT_EQ(held->GetState(), cImportJob::kScanning);
        // Polls while the other scan walks; once it is done its list is whole.
        while (other->GetState() != cImportJob::kDone) std::this_thread::yield();
        EXPECT_EQ(other->GetFiles().size(), 50u);
    }
    // Dropping the scans stopped the held one and waited for it.
    EXPECT_EQ(held->GetState(), cImportJob::kDone);
    EXPECT_TRUE(held->GetFiles().empty());
}

TEST(MusicImportFormats, OnlyWholeExtensionsOfPlayableFormatsCount) {
    for (const char* name : {"a.mp3", "a.MP3", "b.Mp2", "c.flac", "d.ogg", "e.wav", "f.aif", "g.AIFF", "/x.y/z.mp3"})
        EXPECT_TRUE(qxmusic::IsMusicFile(name)) << name;
    for (const char* name : {"a.m", "a.mp", "a.wma", "a.mod", "a.mid", "a.m3u", "a.pls", "a.txt", "mp3", "a.mp3/b", "a.",
                             "/x.mp3/readme"})
        EXPECT_FALSE(qxmusic::IsMusicFile(name)) << name;
}

}  // namespace

// --- The routes -----------------------------------------------------------------------------------

namespace {

// The import routes on the real audio service, which reads the files' tags. Requests go straight
// to the plugin's handlers.
class MusicImportRoutes : public musictest::RealAudioMusicTest, protected cLogCapture {
protected:
    void SetUp() override {
        RealAudioMusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
    }
    void TearDown() override {
        ZKSetLogSink(nullptr, nullptr);
        RealAudioMusicTest::TearDown();
    }
    // A GET or POST of the library's routes ("?requestid=n" goes to the query); the JSON answer
    // with "status".
    Json::Value Call(int32 method, const std::string& route, const std::string& body = "") {
        std::string path = "/plugin/qxmusic/" + route;
        std::map<std::string, std::string> query;
        const size_t mark = path.find("?requestid=");
        if (mark != std::string::npos) {
            query["requestid"] = path.substr(mark + 11);
            path.resize(mark);
        }
        cQXMusic* plugin = mPlugin.Get();
        auto handler = [plugin, method](cHttpTransaction* t) {
            return method == cZKHttpRequest::kMethodGet ? plugin->OnHttpGet(t) : plugin->OnHttpPost(t);
        };
        qxtest::cRouteReply reply = qxtest::CallRoute(handler, method, path, body, query);
        EXPECT_TRUE(reply.answered) << route;
        Json::Value answer = reply.json;
        if (answer.isObject()) answer["status"] = reply.status;
        return answer;
    }
    Json::Value Get(const std::string& route) { return Call(cZKHttpRequest::kMethodGet, route); }
    Json::Value Post(const std::string& route, const std::string& body) {
        return Call(cZKHttpRequest::kMethodPost, route, body);
    }
    // The import folder, as the page stores it.
    std::string SetFolder(const std::string& folder) {
        Json::Value body(Json::objectValue);
        body["field"] = "LastImportPath";
        body["value"] = folder;
        const std::string text = body.toStyledString();
        cQXMusic* plugin = mPlugin.Get();
        return qxtest::CallRoute([plugin](cHttpTransaction* t) { return plugin->OnHttpGetPlugin(t); },
                                 cZKHttpRequest::kMethodPost, "/plugin/qxmusic/set/config", text)
            .json["result"]
            .asString();
    }
    // Waits until every scan of the plugin has ended.
    void WaitForScans() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (auto& [id, scan] : mPlugin->mImports)
            while (scan->Job().GetState() != cImportJob::kDone && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
    }
    // Scans `folder`; the request id and the finished tree.
    std::pair<uint32, Json::Value> ScanFolder(const std::string& folder) {
        EXPECT_EQ(SetFolder(folder), "Successful");
        const Json::Value started = Get("import/local");
        EXPECT_EQ(started["result"].asString(), "scanning");
        const uint32 id = started["requestid"].asUInt();
        WaitForScans();
        Json::Value tree = Get("import/results?requestid=" + std::to_string(id));
        tree.removeMember("status");
        return {id, tree};
    }
    static uint32 FileId(const Json::Value& tree, const std::string& path) {
        const size_t slash = path.rfind('/');
        const Json::Value* folder = musictest::TreeNode(tree, path.substr(0, slash));
        const std::string name = path.substr(slash + 1);
        return folder != nullptr && folder->isMember(name) ? (*folder)[name]["id"].asUInt() : 0;
    }
    Json::Value Import(uint32 request, const std::string& body) {
        return Post("import/local?requestid=" + std::to_string(request), body);
    }
    // The songs as "title|artist|album|year|duration|file name", by title.
    std::vector<std::string> Songs() {
        std::vector<std::string> out;
        cQXMusic_Song song;
        song.SelectAll(cDBPredicate(cZKString("title"), cZKString("asc"), 0, 0), qxdb::EveryRow([&] {
                           const std::string path = song.mLocalPath.c_str();
                           out.push_back(std::string(song.mTitle.c_str()) + "|" + song.mArtist.c_str() + "|" +
                                         song.mAlbum.c_str() + "|" + song.mYear.c_str() + "|" + song.mDuration.c_str() +
                                         "|" + path.substr(path.rfind('/') + 1));
                       }));
        return out;
    }

};

TEST_F(MusicImportRoutes, ScansGetTheirOwnIdsAndAnswerScanningUntilTheTreeIsThere) {
    const std::string x = mFolder + "/rock/live/x.MP3";
    for (const std::string& f : {x, mFolder + "/rock/x.txt", mFolder + "/rock/x.m"}) {
        std::filesystem::create_directories(std::filesystem::path(f).parent_path());
        std::ofstream(f) << "x";
    }
    const Json::Value choices = Get("data/import");
    EXPECT_EQ(choices["local"].asString(), "/plugin/qxmusic/import.html");
    EXPECT_TRUE(choices["ytplaylist"].isBool() && !choices["ytplaylist"].asBool());

    // Nothing chosen yet: no files.
    const uint32 n = Get("import/local")["requestid"].asUInt();
    EXPECT_EQ(Get("import/local")["requestid"].asUInt(), n + 1);
    WaitForScans();
    EXPECT_EQ(Get("import/results?requestid=" + std::to_string(n)).size(), 1u);

    auto [id, tree] = ScanFolder(mFolder);
    EXPECT_EQ(id, n + 2);
    const Json::Value* rock = musictest::TreeNode(tree, mFolder + "/rock");
    ASSERT_NE(rock, nullptr);
    EXPECT_EQ(rock->getMemberNames(), (std::vector<std::string>{"id", "live"}));
    EXPECT_EQ(FileId(tree, x), HashString(x.c_str(), x.size()));
    // Asked again: the same tree; an unknown id: nothing.
    Json::Value again = Get("import/results?requestid=" + std::to_string(id));
    again.removeMember("status");
    EXPECT_EQ(again, tree);
    EXPECT_EQ(Get("import/results?requestid=999").getMemberNames(), std::vector<std::string>{"status"});

    // A scan still walking answers {"scanning": true}; the plugin's end stops it and waits.
    auto held = std::make_shared<cImportJob>(++mPlugin->mImportCounter, mFolder, std::vector<std::string>{mFolder});
    cImportJob* raw = held.get();
    std::atomic<bool> release{false};
    held->SetGate([raw, &release] {
        while (!release.load() && !raw->StopRequested()) std::this_thread::yield();
    });
    mPlugin->mImports[raw->GetId()] = std::make_unique<qxmusic::cImportScan>(held);
    const std::string results = "import/results?requestid=" + std::to_string(raw->GetId());
    const Json::Value scanning = Get(results);
    EXPECT_EQ(scanning.getMemberNames(), (std::vector<std::string>{"scanning", "status"}));
    EXPECT_TRUE(scanning["scanning"].asBool());
    release.store(true);
    WaitForScans();
    Json::Value done = Get(results);
    done.removeMember("status");
    EXPECT_EQ(done, tree);

    auto stopped = std::make_shared<cImportJob>(++mPlugin->mImportCounter, mFolder, std::vector<std::string>{mFolder});
    raw = stopped.get();
    stopped->SetGate([raw] {
        while (!raw->StopRequested()) std::this_thread::yield();
    });
    mPlugin->mImports[raw->GetId()] = std::make_unique<qxmusic::cImportScan>(stopped);
    StopPlugin();
    EXPECT_EQ(stopped->GetState(), cImportJob::kDone);
    EXPECT_TRUE(stopped->GetFiles().empty());
}

TEST_F(MusicImportRoutes, ChosenFilesBecomeSongsWithTheirTagsOnceAndJoinTheImportPlaylist) {
    const std::string src = mRoot + "/src.wav";
    ZKAudioTest::cSine sine;
    sine.rate = 44100;
    sine.seconds = 1.0;
    ASSERT_TRUE(ZKAudioTest::WriteSine(src, sine));
    const std::string wav = mFolder + "/a/tagged.wav", mp3 = mFolder + "/a/song.mp3", flac = mFolder + "/b/song.flac",
                      plain = mFolder + "/b/Plain Song.wav";
    std::filesystem::create_directories(mFolder + "/a");
    std::filesystem::create_directories(mFolder + "/b");
    ASSERT_TRUE(ZKAudioTest::WriteSine(wav, sine));
    ASSERT_TRUE(ZKAudioTest::AppendInfoTags(wav, "Tone", "Sine", "Lab", "2026"));
    ASSERT_TRUE(ZKAudioTest::WriteSine(plain, sine));
    ASSERT_TRUE(ZKAudioTest::RunTool({"lame", "--quiet", "--tt", "Layer Three", "--ta", "Encoder", "--tl", "Frames",
                                      "--ty", "2001", "--add-id3v2", src, mp3}));
    ASSERT_TRUE(ZKAudioTest::RunTool({"flac", "-s", "-f", "-T", "TITLE=Lossless", "-T", "ARTIST=Packer", "-T",
                                      "ALBUM=Blocks", "-T", "DATE=2010", "-o", flac, src}));
    const uint32 old = AddSong("Old", "M7lc1UVf-VE");
    const uint32 playlist = AddPlaylist("Imports", true, {old});
    Settings().SetUint32(cAssetKey::FromText("importplaylist"), playlist);

    auto [request, tree] = ScanFolder(mFolder);
    Json::Value files(Json::arrayValue);
    for (const std::string& f : {wav, mp3, flac, plain}) {
        ASSERT_NE(FileId(tree, f), 0u) << f;
        files.append(FileId(tree, f));
    }
    Json::Value body(Json::objectValue);
    body["files"] = files;
    const Json::Value reply = Import(request, body.toStyledString());
    EXPECT_EQ(reply["title"].asString(), "Import Local Media");
    EXPECT_EQ(reply["result"].asString(), "Successful. Imported 4 songs.");
    // Beside the first run's sample song.
    EXPECT_EQ(Songs(), (std::vector<std::string>{"Chirpadoo Jukebox Test|Chirpadoo||2026||", "Layer Three|Encoder|Frames|2001|00:01|song.mp3",
                                                 "Lossless|Packer|Blocks|2010|00:01|song.flac",
                                                 "Old|Artist||||",
                                                 "Plain Song||||00:01|Plain Song.wav",
                                                 "Tone|Sine|Lab|2026|00:01|tagged.wav"}));
    // After the playlist's own entry, in the order chosen.
    EXPECT_EQ(Select("SELECT group_concat(s.title, ',') AS v FROM (SELECT title FROM qxmusic_playlistsong e JOIN "
                     "qxmusic_song s ON s.id=e.songid WHERE e.playlistid=" +
                     std::to_string(playlist) + " ORDER BY e.sequence) s"),
              "Old,Tone,Layer Three,Lossless,Plain Song");

    // Again: nothing new. Unknown scans, bad bodies and too many files add nothing either.
    Json::Value many(Json::objectValue);
    for (int i = 0; i < 201; ++i) many["files"].append(files[0]);
    const std::string route = "import/local?requestid=" + std::to_string(request);
    const std::vector<Json::Value> more = {Post(route, body.toStyledString()),
                                           Post("import/local?requestid=999", body.toStyledString()),
                                           Post(route, "[1]"),
                                           Post(route, many.toStyledString()),
                                           Post(route, R"({"files":"1,2"})"),
                                           Post(route, R"({"files":[-1]})")};
    EXPECT_EQ(more[0]["result"].asString(),
              "Successful. Imported 0 songs; left out 4: a/tagged.wav (already in the library), a/song.mp3 (already in "
              "the library), b/song.flac (already in the library), b/Plain Song.wav (already in the library)");
    EXPECT_EQ(more[1]["title"].asString(), "Import Local Media");
    EXPECT_FALSE(more[1].isMember("result"));
    EXPECT_EQ(more[2]["status"].asInt(), 400);
    for (size_t i = 3; i < more.size(); ++i) EXPECT_EQ(more[i]["result"].asString(), "Failed") << i;
    EXPECT_EQ(Songs().size(), 6u);

    // A store that fails half-way adds nothing at all.
    const std::string boom = mFolder + "/c/boom.wav", fine = mFolder + "/c/fine.wav";
    std::filesystem::create_directories(mFolder + "/c");
    ASSERT_TRUE(ZKAudioTest::WriteSine(fine, sine));
    ASSERT_TRUE(ZKAudioTest::WriteSine(boom, sine));
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE INSERT ON qxmusic_song WHEN NEW.title='boom' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto [second, secondTree] = ScanFolder(mFolder + "/c");
    const Json::Value failed = Import(second, "{\"files\":[" + std::to_string(FileId(secondTree, fine)) + "," +
                                                  std::to_string(FileId(secondTree, boom)) + "]}");
    EXPECT_EQ(failed["result"].asString(), "Failed");
    EXPECT_EQ(Songs().size(), 6u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmusic_playlistsong WHERE playlistid=" + std::to_string(playlist)), "5");
}

// The answer names each chosen file that did not become a song, and why, in the order chosen; so
// does the log. A 32-bit FLAC is one the audio layer cannot decode.
TEST_F(MusicImportRoutes, EachFileLeftOutIsNamedWithWhyInTheAnswerAndTheLog) {
    ZKAudioTest::cSine sine;
    sine.seconds = 0.5;
    const std::string deepSource = mRoot + "/deep.wav";
    ZKAudioTest::cSine deep = sine;
    deep.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    ASSERT_TRUE(ZKAudioTest::WriteSine(deepSource, deep));
    std::filesystem::create_directories(mFolder + "/a");
    std::filesystem::create_directories(mFolder + "/b");
    const std::string good = mFolder + "/a/good.wav", deepFlac = mFolder + "/a/deep.flac", known = mFolder + "/b/known.wav";
    ASSERT_TRUE(ZKAudioTest::WriteSine(good, sine));
    ASSERT_TRUE(ZKAudioTest::WriteSine(known, sine));
    ASSERT_TRUE(ZKAudioTest::RunTool({"flac", "-s", "-f", "-o", deepFlac, deepSource}));

    auto [first, firstTree] = ScanFolder(mFolder + "/b");
    EXPECT_EQ(Import(first, "{\"files\":[" + std::to_string(FileId(firstTree, known)) + "]}")["result"].asString(),
              "Successful. Imported 1 songs.");

    StartLogCapture();
    auto [request, tree] = ScanFolder(mFolder);
    Json::Value files(Json::arrayValue);
    for (const std::string& f : {deepFlac, good, known}) {
        ASSERT_NE(FileId(tree, f), 0u) << f;
        files.append(FileId(tree, f));
    }
    files.append(12345u);  // no file of the scan
    Json::Value body(Json::objectValue);
    body["files"] = files;
    const std::string why = "the audio layer cannot read it: The file is not in an audio format that can be decoded.";
    EXPECT_EQ(Import(request, body.toStyledString())["result"].asString(),
              "Successful. Imported 1 songs; left out 3: a/deep.flac (" + why +
                  "), b/known.wav (already in the library), file 12345 (not in this scan's list)");
    ZKSetLogSink(nullptr, nullptr);
    EXPECT_TRUE(Logged(deepFlac + " left out (" + why + ")")) << LoggedText();
    EXPECT_TRUE(Logged(known + " left out (already in the library)")) << LoggedText();
    EXPECT_TRUE(Logged("file 12345 left out (not in this scan's list)")) << LoggedText();
    EXPECT_EQ(Songs(), (std::vector<std::string>{"Chirpadoo Jukebox Test|Chirpadoo||2026||", "good||||00:00|good.wav",
                                                 "known||||00:00|known.wav"}));
}

}  // namespace
