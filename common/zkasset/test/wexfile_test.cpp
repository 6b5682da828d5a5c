/*
 * Checks the archive class cWexFile as writer and reader, the source cDataSource_WexFile that
 * mounts archives, and the asset manager working over its own sources. Images are built byte by
 * byte with the wextest helpers, written to the working folder, opened with Init and read back by
 * key. Mount and Unmount find the manager through the framework's services, so it has to be added
 * there first. An archive that was opened must be shut down before its last reference goes,
 * because destroying an initialised one raises an assertion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_test_support.h"
#include "wex_test_support.h"
#include "wexfile.h"
#include "zkassert_capture.h"
#include "zkassetmanager.h"
#include "zkrecord.h"

using assettest::AssetTestBase;
using assettest::Bytes;
using namespace wextest;

namespace {

// Counts the entries of /proc/self/fd, which exists on Linux. The descriptor that the listing
// itself uses is counted too, so only the difference between two calls has a meaning.
size_t OpenDescriptors() {
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

class WexFileTest : public AssetTestBase {
protected:
    // The manager exists only if the test asked for it. It is shut down and released before the
    // base takes its set-up away.
    void TearDown() override {
        if (mMgr.Get() != nullptr) mMgr->Shutdown();
        mMgr = nullptr;
        AssetTestBase::TearDown();
    }
    tAutoRefCount<cWexFile> NewWex() { return tAutoRefCount<cWexFile>(new ZK_NEW(kMemFileIO, "cWexFile") cWexFile()); }
    // A file that cannot be opened gives an empty string, so a caller has to check the size before
    // it looks at fixed offsets.
    std::string ReadFile(const std::string& relative) {
        std::ifstream in(mWork + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static tAutoRefCount<cZKRecord> Record(const std::string& bytes) {
        tAutoRefCount<cZKRecord> r(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
        if (!bytes.empty()) r->Write(bytes.data(), bytes.size());
        return r;
    }
    std::string Entry(cWexFile* wex, const std::string& name) {
        cAssetKey key = cAssetKey::FromText(name);
        tAutoRefCount<cIZKIStream> s;
        if (!wex->GetAssetRecord(&key, kIID_cIZKIStream, &s)) return "<none>";
        return Bytes(s);
    }
    bool LogHas(const std::string& part) {
        for (const std::string& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // The asset manager as service 72, where the archive source finds it.
    cZKAssetManager* Manager() {
        // Created and added as a service on first use, then the same object for the rest of the
        // test. Tests that never call this run without a manager.
        if (mMgr.Get() == nullptr) {
            mMgr = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
            EXPECT_TRUE(mFw->AddService(kSID_AssetManager, mMgr.Get(), true));
        }
        return mMgr.Get();
    }
    // The names are copied into strings, so the list does not depend on keys that may be
    // unregistered later.
    std::vector<std::string> Registered() {
        std::vector<std::string> names;
        Manager()->EnumerateAssets(cZKString(""), [&](const cIAssetKey* k) {
            names.emplace_back(k->GetKeyName());
            return true;
        });
        return names;
    }

    tAutoRefCount<cZKAssetManager> mMgr;
};

}  // namespace

TEST_F(WexFileTest, WrittenArchiveHasItsLayoutAndReadsBack) {
    // The second part holds a zero byte, so its length is given: 3 + 8 = 11. The parts are 18, 11
    // and 11 bytes long, which puts them at 80, 98 and 109 and the directory at 120.
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"./web/index.html", "<html>hello</html>"},
        {"./data/blob.bin", std::string("\0\x01\xff binary\n", 11)},
        {"./readme.txt", "third entry"},
    };
    auto writer = NewWex();
    ASSERT_TRUE(writer->BeginWrite("./pack.wex"));
    for (const auto& p : parts) {
        cAssetKey key = cAssetKey::FromText(p.first);
        auto r = Record(p.second);
        ASSERT_TRUE(writer->AddEntry(&key, r.Get(), false));
    }
    ASSERT_TRUE(writer->EndWrite());

    const std::string file = ReadFile("pack.wex");
    ASSERT_GE(file.size(), 80u);
    EXPECT_EQ(file.substr(0, 4), "ZKTF");
    uint32 version = 0;
    uint32 directory = 0;
    // The directory offset is the header's last field: 4 bytes of magic, 4 of version and 68 of
    // text put it at 76. memcpy reads it without regard to alignment.
    std::memcpy(&version, file.data() + 4, 4);
    std::memcpy(&directory, file.data() + 76, 4);
    EXPECT_EQ(version, 1u);
    EXPECT_NE(file.find('\0', 8), std::string::npos) << "the notice is terminated";
    const size_t body = parts[0].second.size() + parts[1].second.size() + parts[2].second.size();
    EXPECT_EQ(directory, 80u + body) << "the directory follows the third entry";
    EXPECT_EQ(file.substr(80, parts[0].second.size()), parts[0].second) << "the first entry starts at 80";
    uint32 count = 0;
    std::memcpy(&count, file.data() + directory, 4);
    EXPECT_EQ(count, 3u);

    auto reader = NewWex();
    cAssetKey archive = cAssetKey::FromText("./pack.wex");
    ASSERT_TRUE(reader->Init(&archive));
    ASSERT_EQ(reader->GetEntryCount(), 3u);
    // Entries lie back to back from the end of the header, in the order they were added, so adding
    // up the sizes gives each offset.
    uint64 offset = 80;
    size_t i = 0;
    for (const auto& e : reader->GetEntries()) {
        EXPECT_EQ(e->entryId, cAssetKey::FromText(parts[i].first).GetId());
        EXPECT_STREQ(e->GetEntryName(), parts[i].first.c_str());
        // The stored name size includes the terminating zero: 13 for "./readme.txt", which has 12
        // characters.
        EXPECT_EQ(e->entryNameSize, parts[i].first.size() + 1);
        EXPECT_EQ(e->offset, offset);
        EXPECT_EQ(e->size, parts[i].second.size());
        EXPECT_EQ(e->flags, 0u);
        EXPECT_EQ(Entry(reader, parts[i].first), parts[i].second);
        offset += parts[i].second.size();
        ++i;
    }
    EXPECT_TRUE(reader->Shutdown());
    EXPECT_EQ(Entry(reader, parts[0].first), "<none>") << "a shut-down archive answers nothing";
}

TEST_F(WexFileTest, ARecordCarriesItsKeyAndStartsAtZero) {
    Write("a.wex", Archive({{"./a.txt", "abc"}}));
    auto wex = NewWex();
    cAssetKey archive = cAssetKey::FromText("./a.wex");
    ASSERT_TRUE(wex->Init(&archive));
    cAssetKey key = cAssetKey::FromText("./a.txt");
    tAutoRefCount<cIZKIStream> s;
    ASSERT_TRUE(wex->GetAssetRecord(&key, kIID_cIZKIStream, &s));
    EXPECT_EQ(s->Tell(), 0u);
    ASSERT_NE(s->GetAssetKey(), nullptr);
    // The stream knows the key of its entry, whereas GetKey on the archive gives the key the
    // archive was opened with.
    EXPECT_EQ(s->GetAssetKey()->GetId(), key.GetId());
    ASSERT_NE(wex->GetKey(), nullptr);
    EXPECT_STREQ(wex->GetKey()->GetKeyName(), "./a.wex");
    wex->Shutdown();
}

// Broken archives: each is refused with a log line (or, for bad names, loses only the entry),
// never crashes, never allocates what the file claims.
TEST_F(WexFileTest, CorruptArchivesAreRefused) {
    const std::string good = "0123456789";
    // With its terminator this name takes 40 bytes, so one entry takes 36 + 40 = 76. That is more
    // than the 72 bytes that the fixed fields of two entries need, so a count of 2 looks possible
    // and the reader gets as far as the missing second entry.
    const std::string two = "./two/entry/name/long/enough/for/it.txt";
    // Images with Header(90) carry the ten bytes of "good" at 80 to 89, so the directory starts at
    // 90. In "entry offset wraps" the offset is three below 2^64, and adding 8 gives 5, which
    // would look like a valid end. For a compressed entry the bounds check uses the stored size in
    // the flags: 0x8000000A means 10 stored bytes, which fit, so that archive loads although its
    // entry claims 2 GiB.
    const struct {
        const char* what;
        std::string image;
        bool loads;
        size_t entries;  // accepted entries when it loads
        const char* log;  // a part of the FILE line that says why (null: only the debug log)
    } cases[] = {
        {"empty file", "", false, 0, nullptr},
        {"wrong magic", Header(80, 1, "ZKTX") + U32(0), false, 0, nullptr},
        {"version 2", Header(80, 2) + U32(0), false, 0, nullptr},
        {"header cut short", Header(80).substr(0, 50), false, 0, "ends inside its header"},
        {"directory past the end", Header(500) + U32(0), false, 0, "lies past the end"},
        {"directory offset at UINT32_MAX", Header(0xFFFFFFFFu) + U32(0), false, 0, "lies past the end"},
        {"count cut short", Header(80) + "\x01\x00", false, 0, "lies past the end"},
        {"count that cannot fit", Header(80) + U32(0xFFFFFFFFu) + NamedEntry("./a", 80, 0), false, 0,
         "cannot fit"},
        {"second entry cut short", Header(80) + U32(2) + NamedEntry(two, 80, 0), false, 0,
         "ends inside an entry"},
        {"name of 257 bytes", Header(80) + U32(1) + DirEntry(1, 257, 80, 0, 0, std::string(257, 'n')), false, 0,
         "has a name of 257 bytes"},
        {"name of 2^63 bytes", Header(80) + U32(1) + DirEntry(1, 1ull << 63, 80, 0, 0, "x"), false, 0,
         "has a name of"},
        {"name not terminated", Header(80) + U32(1) + DirEntry(1, 4, 80, 0, 0, "./ab"), false, 0,
         "is not zero-terminated"},
        {"name cut short", Header(80) + U32(1) + DirEntry(1, 200, 80, 0, 0, "./ab"), false, 0,
         "ends inside the name"},
        {"entry passes the end", Header(90) + good + U32(1) + NamedEntry("./a", 80, 1000), false, 0,
         "passes the end of the file"},
        {"entry offset wraps", Header(90) + good + U32(1) + NamedEntry("./a", ~0ull - 2, 8), false, 0,
         "passes the end of the file"},
        {"compressed, stored 2 GiB", Header(90) + good + U32(1) + NamedEntry("./a", 80, 10, 0xFFFFFFFFull), false, 0,
         "passes the end of the file"},
        {"compressed, claims 2 GiB", Header(90) + good + U32(1) + NamedEntry("./big", 80, 0x80000000ull, 0x8000000Aull),
         true, 1, nullptr},
        {"nameless entry", Header(90) + good + U32(1) + DirEntry(7, 0, 80, 10, 0, ""), true, 0, "its name is empty"},
        {"empty name", Header(90) + good + U32(1) + DirEntry(7, 1, 80, 10, 0, std::string(1, '\0')), true, 0,
         "its name is empty"},
        {"absolute name", Header(90) + good + U32(1) + NamedEntry("/etc/passwd", 80, 10), true, 0,
         "its name is absolute"},
        {"parent name", Header(90) + good + U32(1) + NamedEntry("../x.txt", 80, 10), true, 0, "'..' segment"},
        {"parent inside", Header(90) + good + U32(1) + NamedEntry("./a/../../x.txt", 80, 10), true, 0,
         "'..' segment"},
        {"parent at the end", Header(90) + good + U32(1) + NamedEntry("./a/..", 80, 10), true, 0, "'..' segment"},
        {"dots in a name are fine", Header(90) + good + U32(1) + NamedEntry("./..hidden/x..y", 80, 10), true, 1,
         nullptr},
    };
    cZKAssertCapture asserts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a line logged for an earlier case could satisfy the search below.
        ClearLines();
        asserts.Clear();
        Write("bad.wex", c.image);
        // Taken after the image is written and before the archive is opened, so a difference can
        // only come from Init.
        const size_t before = OpenDescriptors();
        auto wex = NewWex();
        cAssetKey key = cAssetKey::FromText("./bad.wex");
        EXPECT_EQ(wex->Init(&key), c.loads);
        EXPECT_EQ(wex->IsInitialized(), c.loads);
        if (c.log != nullptr) {
            EXPECT_TRUE(LogHas(c.log)) << "expected a line with: " << c.log;
        }
        if (!c.loads) {
            EXPECT_EQ(OpenDescriptors(), before) << "a refused archive keeps no descriptor";
            EXPECT_EQ(wex->GetEntryCount(), 0u);
            // A refused archive was never initialised, so it may be destroyed without Shutdown.
            continue;
        }
        EXPECT_EQ(wex->GetEntryCount(), c.entries);
        for (const auto& e : wex->GetEntries()) {
            // The key is built from the id alone; a lookup in an archive needs no name.
            cAssetKey byId(e->entryId);
            tAutoRefCount<cIZKRecord> r;
            if (e->IsCompressed()) {
                EXPECT_FALSE(wex->GetAssetRecord(&byId, kIID_cIZKRecord, &r)) << "compressed entries are not read";
            } else {
                ASSERT_TRUE(wex->GetAssetRecord(&byId, kIID_cIZKRecord, &r));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->GetData()), r->GetSize()), good);
            }
        }
        wex->Shutdown();
    }
}

TEST_F(WexFileTest, EmptyDirectoryAndVersionZeroLoad) {
    // Versions 0 and 1 are both accepted, while 2 is refused in the table above. This image is 84
    // bytes long: the header and a count of zero.
    Write("empty.wex", Header(80, 0) + U32(0));
    auto wex = NewWex();
    cAssetKey key = cAssetKey::FromText("./empty.wex");
    ASSERT_TRUE(wex->Init(&key));
    EXPECT_EQ(wex->GetEntryCount(), 0u);
    const size_t before = Manager()->GetAssetCount();
    // Registering an archive without entries is a success that leaves the manager's count as it
    // was.
    EXPECT_TRUE(wex->RegisterAssets(Manager()));
    EXPECT_EQ(Manager()->GetAssetCount(), before);
    EXPECT_EQ(Entry(wex, "./anything"), "<none>");
    wex->Shutdown();
}

TEST_F(WexFileTest, TheFirstOfTwoEqualIdsAnswersAndBothAreListed) {
    // The six bytes "firstB" lie at 80 to 85: five belong to the first entry, one to the second,
    // and the directory starts at 86. Equal names give equal ids, so a lookup by id can reach only
    // one of the two.
    const std::string image = Header(86) + "firstB" + U32(2) + NamedEntry("./same.txt", 80, 5) +
                              NamedEntry("./same.txt", 85, 1);
    Write("dup.wex", image);
    auto wex = NewWex();
    cAssetKey key = cAssetKey::FromText("./dup.wex");
    ASSERT_TRUE(wex->Init(&key));
    EXPECT_EQ(wex->GetEntryCount(), 2u);
    EXPECT_EQ(Entry(wex, "./same.txt"), "first");
    wex->Dump();
    wex->Shutdown();
}

TEST_F(WexFileTest, AnEmptyEntryIsAnEmptyRecord) {
    // The empty entry comes first and takes no room, so both entries have offset 80 and only their
    // sizes tell them apart.
    Write("e.wex", Archive({{"./empty.txt", ""}, {"./full.txt", "x"}}));
    auto wex = NewWex();
    cAssetKey key = cAssetKey::FromText("./e.wex");
    ASSERT_TRUE(wex->Init(&key));
    EXPECT_EQ(Entry(wex, "./empty.txt"), "");
    EXPECT_EQ(Entry(wex, "./full.txt"), "x");
    wex->Shutdown();
}

TEST_F(WexFileTest, InitAgainShutsDownAndLoadsTheNewArchive) {
    Write("one.wex", Archive({{"./one.txt", "1"}}));
    Write("two.wex", Archive({{"./two.txt", "2"}, {"./three.txt", "3"}}));
    auto wex = NewWex();
    cAssetKey one = cAssetKey::FromText("./one.wex");
    cAssetKey two = cAssetKey::FromText("./two.wex");
    ASSERT_TRUE(wex->Init(&one));
    // No Shutdown comes before this second Init. The object has to drop the first archive's
    // entries and key itself, which the lookups below confirm.
    ASSERT_TRUE(wex->Init(&two));
    EXPECT_EQ(wex->GetEntryCount(), 2u);
    EXPECT_EQ(Entry(wex, "./one.txt"), "<none>");
    EXPECT_EQ(Entry(wex, "./three.txt"), "3");
    EXPECT_STREQ(wex->GetKey()->GetKeyName(), "./two.wex");
    wex->Shutdown();
}

TEST_F(WexFileTest, WritingNeedsAnOpenFile) {
    auto wex = NewWex();
    cAssetKey key = cAssetKey::FromText("./x.txt");
    auto r = Record("x");
    // No BeginWrite came before, so there is no file to add to or to finish.
    EXPECT_FALSE(wex->AddEntry(&key, r.Get(), false));
    EXPECT_FALSE(wex->EndWrite());
    // The folders are missing, and BeginWrite fails instead of creating them.
    EXPECT_FALSE(wex->BeginWrite("./no/such/folder/out.wex"));
}

TEST_F(WexFileTest, DestroyingAnOpenArchiveReportsIt) {
    Write("a.wex", Archive({{"./a.txt", "a"}}));
    // Declared outside the block so that it is still there when the archive is destroyed at the
    // closing brace without a Shutdown.
    cZKAssertCapture asserts;
    {
        auto wex = NewWex();
        cAssetKey key = cAssetKey::FromText("./a.wex");
        ASSERT_TRUE(wex->Init(&key));
    }
    EXPECT_TRUE(asserts.Saw("!mInitialized"));
}

// ---------------------------------------------------------------------------------------------
// The archive source

namespace {

// Adds an initialised archive source to the fixture. The manager is created first because Mount
// looks it up as a service, and on the way down the source is shut down and released before the
// base fixture shuts down the manager.
class WexSourceTest : public WexFileTest {
protected:
    void SetUp() override {
        WexFileTest::SetUp();
        Manager();
        mSource = new ZK_NEW(kMemFileIO, "cDataSource_WexFile") cDataSource_WexFile();
        ASSERT_TRUE(mSource->Init());
    }
    void TearDown() override {
        if (mSource.Get() != nullptr) mSource->Shutdown();
        mSource = nullptr;
        WexFileTest::TearDown();
    }
    // Asks the source directly and not the manager, so a file on disk cannot answer in place of
    // the archive.
    std::string Served(const std::string& name) {
        cAssetKey key = cAssetKey::FromText(name);
        tAutoRefCount<cIZKIStream> s;
        if (!mSource->GetAssetRecord(&key, kIID_cIZKIStream, &s)) return "<none>";
        return Bytes(s);
    }
    bool Mount(const std::string& name) {
        cAssetKey key = cAssetKey::FromText(name);
        return mSource->Mount(&key);
    }

    tAutoRefCount<cDataSource_WexFile> mSource;
};

}  // namespace

TEST_F(WexSourceTest, CanMountLooksForDotWexAnywhere) {
    // Only the text of the name counts, and none of these files exists. ".wex" may stand anywhere,
    // even in a folder's name as in ./x.wexy/f, but its case must match. "./wex" fails because a
    // slash stands between the dot and the letters.
    const struct {
        const char* name;
        bool ok;
    } cases[] = {{"./a.wex", true}, {"./a.wex.bak", true}, {"./x.wexy/f", true}, {"./A.WEX", false},
                 {"./a.we", false}, {"./wex", false}};
    for (const auto& c : cases) {
        cAssetKey key = cAssetKey::FromText(c.name);
        EXPECT_EQ(mSource->CanMount(&key), c.ok) << c.name;
    }
    EXPECT_FALSE(mSource->CanMount(nullptr));
}

TEST_F(WexSourceTest, MountRegistersOnceAndUnmountRemoves) {
    Write("pack.wex", Archive({{"./p/a.txt", "A"}, {"./p/b.txt", "B"}}));
    ASSERT_TRUE(Mount("./pack.wex"));
    // Mount registers each entry's name with the manager, so the names can be listed before
    // anything is read.
    EXPECT_EQ(Registered(), (std::vector<std::string>{"./p/a.txt", "./p/b.txt"}));
    EXPECT_FALSE(Mount("./pack.wex")) << "already mounted";
    EXPECT_EQ(Registered().size(), 2u) << "registers nothing again";
    EXPECT_EQ(Served("./p/b.txt"), "B");
    cAssetKey never = cAssetKey::FromText("./other.wex");
    // Unmounting an archive that was never mounted is a failure and leaves the mounted one alone,
    // as the next Unmount shows.
    EXPECT_FALSE(mSource->Unmount(&never));
    cAssetKey pack = cAssetKey::FromText("./pack.wex");
    EXPECT_TRUE(mSource->Unmount(&pack));
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(mSource->GetArchiveCount(), 0u);
    EXPECT_EQ(Served("./p/a.txt"), "<none>");
    EXPECT_FALSE(mSource->Unmount(nullptr));
    EXPECT_FALSE(mSource->Mount(nullptr));
}

TEST_F(WexSourceTest, BrokenOrMissingArchivesAreNotMounted) {
    Write("broken.wex", Header(80, 7) + U32(0));
    EXPECT_FALSE(Mount("./broken.wex"));
    EXPECT_FALSE(Mount("./missing.wex"));
    // This archive is well formed and really exists, so only its place can be the reason for the
    // refusal.
    WriteAt(mRoot + "/outside.wex", Archive({{"./o.txt", "o"}}));
    EXPECT_FALSE(Mount("../outside.wex")) << "an archive name passes the name check";
    EXPECT_EQ(mSource->GetArchiveCount(), 0u);
}

TEST_F(WexSourceTest, TheArchiveThatAnsweredLastIsAskedFirst) {
    Write("one.wex", Archive({{"./same.txt", "from one"}, {"./only1.txt", "1"}}));
    Write("two.wex", Archive({{"./same.txt", "from two"}, {"./only2.txt", "2"}}));
    ASSERT_TRUE(Mount("./one.wex"));
    ASSERT_TRUE(Mount("./two.wex"));
    // The order of these lookups matters, because each one that succeeds moves the archive that
    // served it to the front. Asking for only2 brings ./two.wex forward, so the next same.txt
    // comes from there; asking for only1 turns it round again. Which of two entries with the same
    // name is served therefore depends on what was asked for before.
    EXPECT_EQ(Served("./same.txt"), "from one") << "the earlier archive answers";
    EXPECT_EQ(Served("./only2.txt"), "2");
    EXPECT_EQ(mSource->GetArchiveNames(), (std::vector<std::string>{"./two.wex", "./one.wex"}));
    EXPECT_EQ(Served("./same.txt"), "from two") << "the archive that served last answers first";
    EXPECT_EQ(Served("./only1.txt"), "1");
    EXPECT_EQ(Served("./same.txt"), "from one");
    EXPECT_EQ(Served("./nowhere.txt"), "<none>");
}

TEST_F(WexSourceTest, AfterShutdownTheNamesStayButNothingIsServed) {
    Write("pack.wex", Archive({{"./p/a.txt", "A"}}));
    ASSERT_TRUE(Mount("./pack.wex"));
    EXPECT_TRUE(mSource->Shutdown());
    EXPECT_FALSE(mSource->IsInitialized());
    // Shutting the source down does not unregister names; Unmount does that. The manager can
    // therefore still list an asset that this source no longer serves.
    EXPECT_EQ(Registered(), std::vector<std::string>{"./p/a.txt"});
    EXPECT_EQ(Served("./p/a.txt"), "<none>");
    uint64 n = 0;
    cAssetKey key = cAssetKey::FromText("./p/a.txt");
    // No target record is needed, because the call fails in any case.
    EXPECT_FALSE(mSource->ReadAsset(&key, nullptr, 0, ~0ull, &n)) << "archives serve whole entries only";
}

TEST_F(WexSourceTest, WithoutTheManagerServiceMountFailsLoudly) {
    Write("pack.wex", Archive({{"./p/a.txt", "A"}}));
    // A framework of its own, without service 72.
    VQ(cIZKCOM::kDropFramework);
    ASSERT_NE(VQ()->Framework(), nullptr);
    // The new framework starts without the old one's registrations, so both factories are
    // registered again. That leaves the asset manager service as the one thing missing.
    ASSERT_TRUE(RegisterCoreFactory());
    ASSERT_TRUE(RegisterAssetFactory());
    cZKAssertCapture asserts;
    EXPECT_FALSE(Mount("./pack.wex"));
    // Mount and Unmount each make their own check for the manager, and the captured text is the
    // checked expression itself, hence NULL here and nullptr below.
    EXPECT_TRUE(asserts.Saw("pAM != NULL"));
    cAssetKey pack = cAssetKey::FromText("./pack.wex");
    EXPECT_FALSE(mSource->Unmount(&pack));
    EXPECT_TRUE(asserts.Saw("pAM != nullptr"));
    // The failed Mount must not leave its archive in the source's list.
    EXPECT_EQ(mSource->GetArchiveCount(), 0u);
}

// The manager with its two real sources, over a real working folder.
TEST_F(WexFileTest, ADiskFileHidesTheArchiveEntryOfTheSameName) {
    Write("pack.wex", Archive({{"./site/page.html", "archived page"}, {"./site/only.html", "archive only"}}));
    Write("site/page.html", "disk page");
    cZKAssetManager* mgr = Manager();
    // Init creates the two sources and mounts ./pack.wex from the working folder by itself, so the
    // files have to be written before this call.
    ASSERT_TRUE(mgr->Init());
    EXPECT_EQ(mgr->GetDataSourceCount(), 2u);
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {{"./site/page.html", "disk page"}, {"./site/only.html", "archive only"}};
    // page.html exists in both places and must come from the disk; only.html shows that the
    // archive is still asked when the disk has no such file.
    for (const auto& c : cases) {
        cAssetKey key = cAssetKey::FromText(c.name);
        tAutoRefCount<cIZKIStream> s;
        ASSERT_TRUE(mgr->GetIStreamById(&key, &s, 0)) << c.name;
        EXPECT_EQ(Bytes(s), c.bytes);
    }
    cAssetKey pack = cAssetKey::FromText("./pack.wex");
    EXPECT_FALSE(mgr->MountAsset(&pack)) << "mounted at Init already";
    EXPECT_TRUE(mgr->UnmountAsset(&pack));
    cAssetKey only = cAssetKey::FromText("./site/only.html");
    // The archive is unmounted by now, yet GetFilename still answers with the name from the key.
    EXPECT_STREQ(mgr->GetFilename(&only), "./site/only.html");
    // TearDown calls Shutdown on the same manager once more, so a second call has to be harmless.
    ASSERT_TRUE(mgr->Shutdown());
}
