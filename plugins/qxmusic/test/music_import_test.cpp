// The local-folder import's scan on real folders: which files it lists and in what order, the
// folder tree of the import page, the folder rule, unreadable folders (as nobody), and stopping a
// scan while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio_test_util.h"
#include "qxmusic_import.h"

namespace {

namespace fs = std::filesystem;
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

// The tree's node of a path (its components from "/"), or null.
const Json::Value* Node(const Json::Value& tree, const std::string& path) {
    const Json::Value* node = &tree["/"];
    size_t start = 1;
    while (node->isObject() && start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        if (!node->isMember(name)) return nullptr;
        node = &(*node)[name];
        start = slash + 1;
    }
    return node->isObject() ? node : nullptr;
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
    const Json::Value* folder = Node(tree, mMusic + "/Ünïcode");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ((*folder)["id"].asUInt(), HashString("Ünïcode", 0));
    // Each file by its whole name, so that a.mp3 and a.flac are both offered; the text is not.
    ASSERT_EQ(folder->size(), 3u);
    EXPECT_EQ((*folder)["a.mp3"]["id"].asUInt(), HashString(a.c_str(), a.size()));
    EXPECT_EQ((*folder)["a.flac"]["id"].asUInt(), HashString(b.c_str(), b.size()));
    EXPECT_EQ((*Node(tree, mMusic))["x.ogg"]["id"].asUInt(), HashString(c.c_str(), c.size()));
    // A folder named "id" would hide its parent's id: not offered.
    EXPECT_TRUE((*Node(tree, mMusic))["id"].isUInt());
    // The same tree each time it is asked for.
    EXPECT_EQ(job.Tree(), tree);

    const uint32 idA = (*folder)["a.mp3"]["id"].asUInt(), idC = HashString(c.c_str(), c.size());
    EXPECT_EQ(job.PathsOf({idC, idA, idC, 12345}), (std::vector<std::string>{c, a}));
    EXPECT_TRUE(job.PathsOf({}).empty());

    cImportJob empty(4, "", {mMusic});
    empty.Scan();
    EXPECT_EQ(empty.Tree(), Json::Value(Json::objectValue));
}

TEST_F(MusicImportScan, AnUnreadableFolderIsSkipped) {
    if (const char* folder = std::getenv("QXMUSIC_SCAN_AS_NOBODY")) {
        // The child started below, as nobody.
        EXPECT_EQ(PathsFound(folder, {folder}), std::vector<std::string>{std::string(folder) + "/open/a.mp3"});
        return;
    }
    Touch(mMusic + "/open/a.mp3");
    Touch(mMusic + "/locked/b.mp3");
    fs::permissions(mDir.Path(), fs::perms(0755));
    fs::permissions(mMusic + "/locked", fs::perms::none);
    if (geteuid() != 0) {
        EXPECT_EQ(PathsFound(mMusic, {mMusic}), std::vector<std::string>{mMusic + "/open/a.mp3"});
    } else {
        // Root reads every folder: the walk runs again in this program as nobody.
        setenv("QXMUSIC_SCAN_AS_NOBODY", mMusic.c_str(), 1);
        const bool passed = ZKAudioTest::RunTool({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                  fs::read_symlink("/proc/self/exe").string(),
                                                  "--gtest_filter=MusicImportScan.AnUnreadableFolderIsSkipped"});
        unsetenv("QXMUSIC_SCAN_AS_NOBODY");
        EXPECT_TRUE(passed);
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
        while (other->GetState() != cImportJob::kDone) EXPECT_NE(other->GetState(), cImportJob::kCreated);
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
