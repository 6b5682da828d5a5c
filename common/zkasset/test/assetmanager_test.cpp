/*
 * Drives the asset manager through its registry, its three caches, its data sources, its tick pass
 * and its worker thread. Tests write real files into the temporary work folder, let the manager
 * scan or read them, and check results through counters, log lines and captured assertion texts.
 * Helper classes stand in at the edges: one source counts record requests, another mounts nested
 * archives, and two managers record their ticks or queued requests. Many tests depend on order,
 * since files must exist before the scan that registers them and references must be dropped before
 * an object can retire.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "asset_test_support.h"
#include "zkassert_capture.h"
#include "zkassetmanager.h"
#include "zkrecord.h"

using assettest::AssetTestBase;
using assettest::Bytes;

namespace {

// A source in front of the disk that counts the records it is asked for; it serves the names
// it was given with its own bytes and passes the rest to a local-drive source.
class cCountingSource : public tUnknown<cIZKDataSource> {
public:
    explicit cCountingSource(std::map<std::string, std::string> own = {}) : mOwn(std::move(own)) {
        mDisk = new ZK_NEW(kMemFileIO, "cDataSource_LocalDrive") cDataSource_LocalDrive();
    }
    bool Init() override { return mDisk->Init(); }
    bool Shutdown() override {
        ++mShutdowns;
        return mDisk->Shutdown();
    }
    bool CanMount(const cIAssetKey*) override { return false; }
    bool Mount(const cIAssetKey*) override { return false; }
    bool Unmount(const cIAssetKey*) override { return false; }
    bool ReadAsset(const cIAssetKey* key, cIZKSerializableStream* t, uint64 o, uint64 c, uint64* n) override {
        return mDisk->ReadAsset(key, t, o, c, n);
    }
    // The counter goes up for names served from mOwn as well as for those passed to the disk, so
    // an unchanged count proves that the manager answered from its cache.
    bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) override {
        ++mRecords;
        auto own = mOwn.find(key->GetKeyName());
        if (own == mOwn.end()) return mDisk->GetAssetRecord(key, iid, out);
        tAutoRefCount<cZKRecord> r(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
        r->Write(own->second.data(), own->second.size());
        // QueryInterface adds the caller's reference; the local one ends with the function,
        // leaving the caller as the record's owner.
        return r->QueryInterface(iid, out);
    }
    bool ReadFileIntoRecord(cIZKFile* f, cIZKSerializableStream* t, uint64 c) override {
        return mDisk->ReadFileIntoRecord(f, t, c);
    }
    int mRecords = 0;
    int mShutdowns = 0;

private:
    std::map<std::string, std::string> mOwn;
    tAutoRefCount<cDataSource_LocalDrive> mDisk;
};

class AssetManagerTest : public AssetTestBase {
protected:
    void SetUp() override {
        AssetTestBase::SetUp();
        mMgr = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
    }
    void TearDown() override {
        // The manager is shut down and released while the framework still exists; the base
        // TearDown drops the framework. A test may already have shut the manager down, so a
        // repeated call has to be harmless.
        if (mMgr.Get() != nullptr) mMgr->Shutdown();
        mMgr = nullptr;
        AssetTestBase::TearDown();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        mMgr->EnumerateAssets(cZKString(""), [&](const cIAssetKey* k) {
            names.emplace_back(k->GetKeyName());
            return true;
        });
        // Sorted so that tests compare the set of names and do not depend on the order in which
        // the folder walk met them.
        std::sort(names.begin(), names.end());
        return names;
    }
    tAutoRefCount<cCountingSource> AddCounter(std::map<std::string, std::string> own = {}) {
        tAutoRefCount<cCountingSource> s(new ZK_NEW(kMemFileIO, "cCountingSource") cCountingSource(std::move(own)));
        mMgr->AddDataSource(s.Get());
        return s;
    }
    // A serialised record: an int32 length, then the bytes.
    static std::string Serialised(const std::string& body) {
        // The length is in the machine's own byte order: "payload" becomes 11 bytes, 4 for the
        // number 7 and 7 for the text. GetAsset consumes the length, so the record it returns
        // holds the text alone.
        const int32 n = static_cast<int32>(body.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + body;
    }
    static std::string Payload(cIZKRecord* r) {
        return std::string(reinterpret_cast<const char*>(r->GetData()), r->GetSize());
    }

    tAutoRefCount<cZKAssetManager> mMgr;
};

}  // namespace

// Twelve files are written and six are registered. The top-level ssl and logs folders are skipped,
// as are the database of the configured instance and its three side files. The folder sub/ssl
// shows that the rule for ssl applies at the top level alone, and htdocs shows that linked folders
// are followed and keep the link's name.
TEST_F(AssetManagerTest, ScanRegistersNestedAndLinkedFilesAndLeavesOutSecrets) {
    const std::string site = mRoot + "/site";
    WriteAt(site + "/index.html", "<html>");
    WriteAt(site + "/js/app.js", "js");
    Link(site, "htdocs");
    Write("top.txt", "t");
    Write("sub/deeper/leaf.json", "{}");
    Write("catalogs/list.json", "[]");
    Write("ssl/rerud.key", "KEY");
    Write("logs/chirpadoo.log", "log");
    Write("sub/ssl/kept.txt", "not top-level");
    // Has to be set before the scan: the 7 is what ties the chirpadoo_7 files to this instance.
    SetConfigText("AppInstanceId", "7");
    for (const char* f : {"chirpadoo_7.db", "chirpadoo_7.db-journal", "chirpadoo_7.db-wal", "chirpadoo_7.db-shm"})
        Write(f, "db");

    mMgr->ScanAssets(false);
    const std::vector<std::string> expected = {"./catalogs/list.json", "./htdocs/index.html", "./htdocs/js/app.js",
                                               "./sub/deeper/leaf.json", "./sub/ssl/kept.txt", "./top.txt"};
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(CountLines("found 6 files"), 1u);
    cAssetKey leaf = cAssetKey::FromText("./sub/deeper/leaf.json");
    char line[300];
    std::snprintf(line, sizeof line, "file: 0x%x - %s", leaf.GetId(), "./sub/deeper/leaf.json");
    EXPECT_EQ(CountLines(line), 1u);
}

// One link points to its own folder and the other to the folder above. A walk that did not
// recognise folders already visited would add names such as "./a/again/file.txt" and go on without
// end.
TEST_F(AssetManagerTest, ALinkLoopIsWalkedOnce) {
    Write("a/file.txt", "x");
    Link(mWork + "/a", "a/again");
    Link(mWork, "a/top");
    mMgr->ScanAssets(false);
    EXPECT_EQ(Names(), std::vector<std::string>{"./a/file.txt"});
}

TEST_F(AssetManagerTest, ScanOnlyOnceUnlessRescan) {
    Write("one.txt", "1");
    mMgr->ScanAssets(false);
    Write("two.txt", "2");
    mMgr->ScanAssets(false);
    EXPECT_EQ(mMgr->GetAssetCount(), 1u);
    EXPECT_EQ(CountLines("found 1 files"), 1u);
    // The forced scan ends at 2 and not 3: one.txt, known from the first scan, is not registered a
    // second time.
    mMgr->ScanAssets(true);
    EXPECT_EQ(mMgr->GetAssetCount(), 2u);
    EXPECT_EQ(CountLines("found 2 files"), 1u);
}

TEST_F(AssetManagerTest, DuplicateRegistrationsAndUnregister) {
    cAssetKey key = cAssetKey::FromText("./dup.txt");
    // The result is not a success flag: the first registration returns false although the asset is
    // stored. Registering the key again adds a second entry, and each UnregisterAsset removes one,
    // so two calls succeed and the third finds nothing.
    EXPECT_FALSE(mMgr->RegisterAsset(&key));
    mMgr->RegisterAsset(&key);
    EXPECT_EQ(mMgr->GetAssetCount(), 2u);
    EXPECT_STREQ(mMgr->GetFilename(&key), "./dup.txt");
    EXPECT_TRUE(mMgr->UnregisterAsset(&key));
    EXPECT_EQ(mMgr->GetAssetCount(), 1u);
    EXPECT_TRUE(mMgr->UnregisterAsset(&key));
    EXPECT_FALSE(mMgr->UnregisterAsset(&key));
    cAssetKey other = cAssetKey::FromText("./other.txt");
    EXPECT_STREQ(mMgr->GetFilename(&other), "./other.txt") << "an unknown key gives its own name";
}

// Both names fail IsAssetNameAllowed, the first for its ".." part and the second for lying outside
// the roots. The empty registry is the proof.
TEST_F(AssetManagerTest, RegisterRefusesNamesOutsideTheRoots) {
    for (const char* name : {"../x", "/etc/passwd"}) {
        cAssetKey key = cAssetKey::FromText(name);
        mMgr->RegisterAsset(&key);
    }
    EXPECT_EQ(mMgr->GetAssetCount(), 0u);
}

TEST_F(AssetManagerTest, GetIStreamGivesExactBytesAndTheCacheAsksNoSource) {
    // The length is given because the literal holds a NUL: 5 + 1 + 5 + 1 = 12 bytes. Without it
    // the string would end after "exact".
    const std::string bytes("exact\0bytes\n", 12);
    Write("sub/f.bin", bytes);
    auto counter = AddCounter();
    cAssetKey key = cAssetKey::FromText("./sub/f.bin");

    tAutoRefCount<cIZKIStream> first;
    ASSERT_TRUE(mMgr->GetIStream(&key, &first, 1));
    EXPECT_EQ(Bytes(first), bytes);
    EXPECT_EQ(counter->mRecords, 1);
    tAutoRefCount<cIZKIStream> second;
    ASSERT_TRUE(mMgr->GetIStream(&key, &second, 1));
    EXPECT_EQ(second.Get(), first.Get()) << "the same record";
    // Both pointers are one record with one read position. Reading the first to its end moved that
    // position, so a cache hit has to rewind before handing the record out, and two holders cannot
    // read independently.
    EXPECT_EQ(second->Tell(), 0u) << "rewound";
    EXPECT_EQ(Bytes(second), bytes);
    EXPECT_EQ(counter->mRecords, 1) << "no source was asked";
    char line[200];
    std::snprintf(line, sizeof line, "GetIStream() cached: 0x%x : %s", key.GetId(), "./sub/f.bin");
    EXPECT_EQ(CountLines(line), 1u);

    tAutoRefCount<cIZKIStream> uncached;
    // Mode 0 goes past the cached record: the source is asked again and a separate object comes
    // back.
    ASSERT_TRUE(mMgr->GetIStream(&key, &uncached, 0));
    EXPECT_NE(uncached.Get(), first.Get());
    EXPECT_EQ(counter->mRecords, 2);
}

TEST_F(AssetManagerTest, TheTwentyFirstStreamEvictsTheLeastRecentlyUsed) {
    Write("keep.txt", "");
    // Init raises the stream limit to 20; before it the limit is 1. The f files are written after
    // its scan, so GetIStream reads them by the key's own name, without a registry entry.
    ASSERT_TRUE(mMgr->Init());
    EXPECT_EQ(mMgr->GetStreamCacheLimit(), 20u);
    std::vector<cAssetKey> keys;
    for (int i = 0; i < 21; ++i) {
        const std::string name = "./f" + std::to_string(i) + ".txt";
        Write(name, std::to_string(i));
        keys.push_back(cAssetKey::FromText(name));
    }
    for (int i = 0; i < 20; ++i) {
        tAutoRefCount<cIZKIStream> s;
        ASSERT_TRUE(mMgr->GetIStream(&keys[i], &s, 1));
    }
    tAutoRefCount<cIZKIStream> again;
    // Using f0 again makes f1 the oldest by use. Loading f20 as the 21st stream then drops f1,
    // where dropping by load order would have taken f0.
    ASSERT_TRUE(mMgr->GetIStream(&keys[0], &again, 1));
    tAutoRefCount<cIZKIStream> last;
    ASSERT_TRUE(mMgr->GetIStream(&keys[20], &last, 1));
    EXPECT_EQ(mMgr->GetStreamCacheCount(), 20u);
    EXPECT_TRUE(mMgr->IsStreamCached(keys[0].GetId())) << "recently used";
    EXPECT_FALSE(mMgr->IsStreamCached(keys[1].GetId())) << "least recently used";
    EXPECT_TRUE(mMgr->IsStreamCached(keys[20].GetId()));
}

TEST_F(AssetManagerTest, ADiskFileHidesAnArchiveEntryOfTheSameName) {
    Write("pack/entry.txt", "from disk");
    AddCounter({{"./pack/entry.txt", "from archive"}, {"./pack/only.txt", "archive only"}});
    tAutoRefCount<cDataSource_LocalDrive> disk(new ZK_NEW(kMemFileIO, "ld") cDataSource_LocalDrive());
    mMgr->AddDataSource(disk.Get());
    EXPECT_EQ(mMgr->GetDataSourceCount(), 2u);
    cAssetKey key = cAssetKey::FromText("./pack/entry.txt");
    tAutoRefCount<cIZKIStream> s;
    ASSERT_TRUE(mMgr->GetIStream(&key, &s, 0));
    EXPECT_EQ(Bytes(s), "from disk");
    cAssetKey only = cAssetKey::FromText("./pack/only.txt");
    ASSERT_TRUE(mMgr->GetIStream(&only, &s, 0));
    EXPECT_EQ(Bytes(s), "archive only");
}

TEST_F(AssetManagerTest, FailuresReportAndReturnFalse) {
    AddCounter();
    // Collects the assertion texts raised while it lives, so the test can check which failure was
    // reported.
    cZKAssertCapture asserts;
    cAssetKey missing = cAssetKey::FromText("./missing.txt");
    tAutoRefCount<cIZKIStream> s;
    EXPECT_FALSE(mMgr->GetIStream(&missing, &s, 1));
    EXPECT_TRUE(asserts.Saw("Failed to load record"));
    // A failed load must leave no entry behind, or a later request would be answered with it.
    EXPECT_EQ(mMgr->GetStreamCacheCount(), 0u);

    // A key built from a number alone has no usable name, so the ID has to be found in the
    // registry. Nothing is registered under it, and the lookup itself fails.
    cAssetKey byId(0x12345u);
    EXPECT_STREQ(byId.GetKeyName(), "noname");
    EXPECT_FALSE(mMgr->GetIStreamById(&byId, &s, 0));
    EXPECT_TRUE(asserts.Saw("Failed to find key for assetid"));

    // The file really exists, one level above the work folder, so the two failures below come from
    // the name check and not from a missing file. One key uses the absolute path, the other a ".."
    // part.
    WriteAt(mRoot + "/outside.txt", "secret");
    cAssetKey outside = cAssetKey::FromText(mRoot + "/outside.txt");
    EXPECT_FALSE(mMgr->GetIStream(&outside, &s, 0));
    cAssetKey dotdot = cAssetKey::FromText("../outside.txt");
    EXPECT_FALSE(mMgr->GetIStream(&dotdot, &s, 0));
}

TEST_F(AssetManagerTest, GetIStreamByIdUsesTheRegisteredName) {
    Write("named.txt", "by id");
    AddCounter();
    mMgr->ScanAssets(false);
    // The ID is derived from the name, so a key holding just the number still matches the entry
    // made by the scan. Without that scan there would be no name to load.
    cAssetKey idOnly(cAssetKey::FromText("./named.txt").GetId());
    tAutoRefCount<cIZKIStream> s;
    ASSERT_TRUE(mMgr->GetIStreamById(&idOnly, &s, 0));
    EXPECT_EQ(Bytes(s), "by id");
}

TEST_F(AssetManagerTest, PermanentCacheKeepsOneObjectUntilFlushed) {
    Write("obj.rec", Serialised("payload"));
    AddCounter();
    mMgr->ScanAssets(false);
    cAssetKey key = cAssetKey::FromText("./obj.rec");
    tAutoRefCount<cIZKRecord> a;
    tAutoRefCount<cIZKRecord> b;
    // Mode 2 is the permanent cache: the second request returns the same object, even though
    // nobody needs to hold it in between.
    ASSERT_TRUE(mMgr->GetAsset(&key, 2, cZKRecord::kClassId, kIID_cIZKRecord, &a));
    EXPECT_EQ(Payload(a), "payload");
    ASSERT_TRUE(mMgr->GetAsset(&key, 2, cZKRecord::kClassId, kIID_cIZKRecord, &b));
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_TRUE(mMgr->FlushCache(0));
    tAutoRefCount<cIZKRecord> c;
    ASSERT_TRUE(mMgr->GetAsset(&key, 2, cZKRecord::kClassId, kIID_cIZKRecord, &c));
    // The test still holds the first object, so its address cannot be reused, and different
    // pointers do mean a new load. Flushing drops the manager's reference; a caller's object stays
    // valid.
    EXPECT_NE(c.Get(), a.Get());
    EXPECT_EQ(Payload(c), "payload");

    tAutoRefCount<cIZKRecord> d;
    ASSERT_TRUE(mMgr->GetAsset(&key, 0, cZKRecord::kClassId, kIID_cIZKRecord, &d));
    EXPECT_NE(d.Get(), c.Get()) << "mode 0 caches nothing";
}

// A flush with an interface ID drops objects that answer the interface and that nobody outside the
// cache holds. The key interface matches neither record, so both stay; the record interface
// matches both, but keep still refers to held.rec, so just free.rec goes.
TEST_F(AssetManagerTest, FlushByInterfaceDropsOnlyUnheldObjects) {
    Write("held.rec", Serialised("h"));
    Write("free.rec", Serialised("f"));
    AddCounter();
    mMgr->ScanAssets(false);
    cAssetKey held = cAssetKey::FromText("./held.rec");
    cAssetKey loose = cAssetKey::FromText("./free.rec");
    tAutoRefCount<cIZKRecord> keep;
    ASSERT_TRUE(mMgr->GetAsset(&held, 2, cZKRecord::kClassId, kIID_cIZKRecord, &keep));
    {
        // The inner scope ends this reference before the flush, leaving the cache as the last
        // holder.
        tAutoRefCount<cIZKRecord> dropped;
        ASSERT_TRUE(mMgr->GetAsset(&loose, 2, cZKRecord::kClassId, kIID_cIZKRecord, &dropped));
    }
    EXPECT_TRUE(mMgr->FlushCache(kIID_cIAssetKey));
    EXPECT_EQ(mMgr->GetPermanentCount(), 2u) << "no object answers that interface";
    EXPECT_TRUE(mMgr->FlushCache(kIID_cIZKRecord));
    EXPECT_EQ(mMgr->GetPermanentCount(), 1u);
    tAutoRefCount<cIZKRecord> again;
    ASSERT_TRUE(mMgr->GetAsset(&held, 2, cZKRecord::kClassId, kIID_cIZKRecord, &again));
    EXPECT_EQ(again.Get(), keep.Get());
}

TEST_F(AssetManagerTest, InUseObjectsRetireOnTheThirtiethTickAndComeBack) {
    Write("use.rec", Serialised("in use"));
    AddCounter();
    mMgr->ScanAssets(false);
    cAssetKey key = cAssetKey::FromText("./use.rec");
    tAutoRefCount<cIZKRecord> a;
    ASSERT_TRUE(mMgr->GetAsset(&key, 3, cZKRecord::kClassId, kIID_cIZKRecord, &a));
    // A plain pointer for the comparison at the end. It holds no reference, as a counted one would
    // keep the object in use and stop it from retiring.
    cIZKRecord* const original = a.Get();
    float elapsed = 0.0f;
    EXPECT_EQ(mMgr->OnTick(30, elapsed), 0);
    EXPECT_EQ(mMgr->GetRetiredCount(), 0u) << "still held by the caller";
    // From here the manager alone holds the object, but it stays in use until a tick divisible by
    // 30: ticks 31 and 59 do nothing and 60 moves it to the retired list.
    a = nullptr;
    mMgr->OnTick(31, elapsed);
    mMgr->OnTick(59, elapsed);
    EXPECT_EQ(mMgr->GetRetiredCount(), 0u) << "only every 30th tick";
    mMgr->OnTick(60, elapsed);
    EXPECT_EQ(mMgr->GetRetiredCount(), 1u);
    EXPECT_EQ(mMgr->GetInUseCount(), 0u);
    tAutoRefCount<cIZKRecord> b;
    ASSERT_TRUE(mMgr->GetAsset(&key, 3, cZKRecord::kClassId, kIID_cIZKRecord, &b));
    EXPECT_EQ(b.Get(), original) << "the retired object comes back";
    EXPECT_EQ(mMgr->GetRetiredCount(), 0u);
    EXPECT_EQ(mMgr->GetInUseCount(), 1u);
}

// The tick pass's work word names the next tick that retires, also where the counter wraps
// (0 is the multiple after the last one below 2^32).
TEST_F(AssetManagerTest, TheTickWordNamesTheNextRetiringTick) {
    // The next tick is the first multiple of 30 after the given one, so 29 gives 30 but 30 gives
    // 60. Near the wrap, 4294967280 is such a multiple; adding 30 in 32 bits would give 14, so the
    // word has to become 0 instead, and 0 leads on to 30.
    struct {
        uint32 mTick;
        uint32 mNext;
    } rows[] = {{1, 30},           {29, 30},          {30, 60},          {59, 60},
                {4294967279u, 4294967280u},         {4294967280u, 0}, {4294967295u, 0}, {0, 30}};
    float elapsed = 0.0f;
    for (const auto& row : rows) {
        EXPECT_EQ(mMgr->OnTick(row.mTick, elapsed), 0);
        EXPECT_EQ(mMgr->GetNextRetireTick(), row.mNext) << row.mTick;
    }
}

namespace {

// Records the ticks the framework enters it with.
class cTickProbe : public cZKAssetManager {
public:
    // Passes the tick on to the real manager, so retiring works as usual while the calls are
    // recorded.
    int32 OnTick(uint32 tick, float& elapsed) override {
        mTicks.push_back(tick);
        return cZKAssetManager::OnTick(tick, elapsed);
    }
    std::vector<uint32> mTicks;
};

// The process framework's frames, its tick timer set to tick on every frame.
class AssetManagerFrameTest : public AssetManagerTest {
protected:
    void SetUp() override {
        AssetManagerTest::SetUp();
        // Makes one Run equal one tick, so the tests can count frames instead of waiting for time
        // to pass.
        mFw->GetTimer()->SetTickRate(cTickTimer::kTickEveryFrame);
    }
    void Frame() { EXPECT_EQ(mFw->Run(), 0); }
};

}  // namespace

TEST_F(AssetManagerFrameTest, TheTickPassEntersTheManagerOnItsRetiringTicks) {
    tAutoRefCount<cTickProbe> probe(new ZK_NEW(kMemFileIO, "cZKAssetManager") cTickProbe());
    // The fixture's own manager is replaced by the probe, so the inherited TearDown shuts down the
    // one that was used.
    mMgr = probe.Get();
    ASSERT_TRUE(mFw->AddService(kSID_AssetManager, mMgr.Get(), true));
    ASSERT_TRUE(mMgr->Init());
    Write("use.rec", Serialised("in use"));
    // Init has scanned already, before use.rec was written, so the scan must be forced to register
    // it.
    mMgr->ScanAssets(true);
    cAssetKey key = cAssetKey::FromText("./use.rec");
    {
        tAutoRefCount<cIZKRecord> a;
        ASSERT_TRUE(mMgr->GetAsset(&key, 3, cZKRecord::kClassId, kIID_cIZKRecord, &a));
    }
    for (int i = 0; i < 29; ++i) Frame();
    EXPECT_EQ(mMgr->GetRetiredCount(), 0u) << "tick 29";
    Frame();
    EXPECT_EQ(mMgr->GetRetiredCount(), 1u) << "tick 30 retired the unused object";
    for (int i = 0; i < 31; ++i) Frame();
    // The loops run 29 + 1 + 31 = 61 frames, yet the manager is entered three times. The framework
    // skips the ticks in between by the next tick the manager names.
    EXPECT_EQ(probe->mTicks, (std::vector<uint32>{1, 30, 60})) << "the first tick, then every 30th only";
}

TEST_F(AssetManagerTest, RetiredObjectsBeyondTheLimitAreReleased) {
    AddCounter();
    std::vector<cAssetKey> keys;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "./r" + std::to_string(i) + ".rec";
        Write(name, Serialised(name));
        keys.push_back(cAssetKey::FromText(name));
    }
    mMgr->ScanAssets(false);
    for (auto& k : keys) {
        tAutoRefCount<cIZKRecord> r;
        ASSERT_TRUE(mMgr->GetAsset(&k, 3, cZKRecord::kClassId, kIID_cIZKRecord, &r));
    }
    float elapsed = 0.0f;
    // Seven passes, at ticks 30 to 210, are enough even if a pass retires a single object. All
    // seven leave the in-use list; with a limit of 5, two of them are released.
    for (uint32 t = 1; t <= 7; ++t) mMgr->OnTick(t * 30, elapsed);
    EXPECT_EQ(mMgr->GetRetiredLimit(), 5u) << "before Init";
    EXPECT_EQ(mMgr->GetRetiredCount(), 5u);
    EXPECT_EQ(mMgr->GetInUseCount(), 0u);
}

TEST_F(AssetManagerTest, FindNextAssetWalksTheMatches) {
    Write("a.wex", "1");
    Write("b.txt", "2");
    Write("sub/c.wex", "3");
    mMgr->ScanAssets(false);
    std::vector<std::string> found;
    uint32 position = 0;
    uint32 lastPosition = 0;
    for (int guard = 0; guard < 10; ++guard) {
        tAutoRefCount<cIAssetKey> key;
        // The result runs against the usual sense: true means that the end was reached and false
        // that key holds a match. The caller keeps the position, which starts at 0 and must grow
        // with each match; the guard ends the loop if it ever stood still.
        if (mMgr->FindNextAsset(".wex", &key, &position)) break;
        EXPECT_GT(position, lastPosition);
        lastPosition = position;
        found.emplace_back(key->GetKeyName());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"./a.wex", "./sub/c.wex"}));
    tAutoRefCount<cIAssetKey> none;
    EXPECT_TRUE(mMgr->FindNextAsset(".wex", &none, &position)) << "the end stays the end";
}

// The text is matched against the path at whatever depth, and each match is loaded and handed over
// with its key. The files carry no length prefix and the payload is their whole text, unlike the
// records read by GetAsset. Without a match the call returns false.
TEST_F(AssetManagerTest, LoadLoggedFilesVisitsEveryMatchingPath) {
    Write("plugins/one/default_commands.json", "[1]");
    Write("plugins/two/deep/default_commands.json", "[2]");
    Write("plugins/two/default_media.json", "[3]");
    AddCounter();
    mMgr->ScanAssets(false);
    std::set<std::string> seen;
    EXPECT_TRUE(mMgr->LoadLoggedFiles(cZKString("default_commands.json"), [&](const cIAssetKey* k, cIZKRecord* r) {
        seen.insert(std::string(k->GetKeyName()) + "=" + Payload(r));
    }));
    EXPECT_EQ(seen, (std::set<std::string>{"./plugins/one/default_commands.json=[1]",
                                           "./plugins/two/deep/default_commands.json=[2]"}));
    EXPECT_FALSE(mMgr->LoadLoggedFiles(cZKString("default_news.json"), [](const cIAssetKey*, cIZKRecord*) {}));
}

TEST_F(AssetManagerTest, EnumerateStopsWhenTheFunctionSaysSo) {
    Write("x1.json", "");
    Write("x2.json", "");
    mMgr->ScanAssets(false);
    int calls = 0;
    // The first call makes the counter 1, and 1 < 1 is false, which ends the walk. Stopping early
    // still counts as success.
    EXPECT_TRUE(mMgr->EnumerateAssets(cZKString(".json"), [&](const cIAssetKey*) { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(AssetManagerTest, AcceptedNamesThroughLinksAndTheDataFolder) {
    const std::string site = mRoot + "/site";
    const std::string data = mRoot + "/userdata";
    WriteAt(site + "/index.html", "<p>site</p>");
    WriteAt(data + "/vqAbC123", "upload part");
    // The site folder lies outside the work folder. Its page is accepted because the htdocs root
    // is stored as the link's target, so "./htdocs/index.html" resolves to a path below that root.
    Link(site, "htdocs");
    // Makes the data folder an allowed root, without which the absolute name of the upload part
    // would be refused.
    SetConfigText("AppUserPath", data);
    AddCounter();
    tAutoRefCount<cIZKIStream> s;
    cAssetKey page = cAssetKey::FromText("./htdocs/index.html");
    ASSERT_TRUE(mMgr->GetIStream(&page, &s, 0));
    EXPECT_EQ(Bytes(s), "<p>site</p>");
    cAssetKey temp = cAssetKey::FromText(data + "/vqAbC123");
    ASSERT_TRUE(mMgr->GetIStream(&temp, &s, 0));
    EXPECT_EQ(Bytes(s), "upload part");
}

TEST_F(AssetManagerTest, ALongPathIsRegisteredUnderItsFirst255Characters) {
    std::string rel = "sub";
    while (rel.size() < 300) rel += "/" + std::string(40, 'd');
    // The loop adds 41 characters a round to the first 3 and stops at 331, so the whole name has 2
    // + 331 + 9 = 342. The folders are split into parts of 40 because the file system limits the
    // length of a single name.
    Write(rel + "/file.txt", "long");
    mMgr->ScanAssets(false);
    ASSERT_EQ(mMgr->GetAssetCount(), 1u);
    const std::string full = "./" + rel + "/file.txt";
    EXPECT_EQ(Names()[0], full.substr(0, 255));
    tAutoRefCount<cIZKIStream> s;
    // The ID of the full name differs from that of the 255 characters stored, so the lookup misses
    // and GetFilename falls back to the key's own name.
    cAssetKey byFull = cAssetKey::FromText(full);
    EXPECT_STREQ(mMgr->GetFilename(&byFull), byFull.GetKeyName()) << "not found under its full name";
}

TEST_F(AssetManagerTest, InterfacesNamesAndPriorities) {
    const struct {
        uint32 iid;
        bool ok;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIZKStartable, true}, {kIID_cIZKService, true},
                 {kIID_cIZKAssetManager, true}, {kIID_cIZKSerializable, false}, {kIID_cIZKDataSource, false}};
    for (const auto& c : cases) {
        // Starts as a non-null value so the test can see that a failed query writes null and does
        // not merely leave the pointer alone.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(mMgr->QueryInterface(c.iid, &p), c.ok) << c.iid;
        if (c.ok) {
            // A successful query adds a reference, which is given back here; otherwise the manager
            // would outlive the test.
            static_cast<cIObject*>(p)->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_STREQ(mMgr->GetName(), "cZKAssetManager");
    EXPECT_EQ(mMgr->GetPriority(), 0u);
    EXPECT_EQ(mMgr->GetTickPriority(), 5u);
}

// Follows the limits and counts through a full cycle. Init raises the retired limit from 5 to 50
// and scans, and a second Init does not register x.txt again. Shutdown lets go of the data sources
// but keeps the registered names.
TEST_F(AssetManagerTest, InitAddsTheLocalDriveOnceAndShutdownReleasesIt) {
    Write("x.txt", "x");
    EXPECT_EQ(mMgr->GetRetiredLimit(), 5u);
    EXPECT_EQ(mMgr->GetStreamCacheLimit(), 1u);
    ASSERT_TRUE(mMgr->Init());
    EXPECT_TRUE(mMgr->IsInitialised());
    EXPECT_EQ(mMgr->GetDataSourceCount(), 2u) << "the archive source and the local drive";
    EXPECT_EQ(mMgr->GetAssetCount(), 1u);
    EXPECT_EQ(mMgr->GetRetiredLimit(), 50u);
    ASSERT_TRUE(mMgr->Init());
    EXPECT_EQ(mMgr->GetAssetCount(), 1u);
    ASSERT_TRUE(mMgr->Shutdown());
    EXPECT_FALSE(mMgr->IsInitialised());
    EXPECT_EQ(mMgr->GetDataSourceCount(), 0u);
    EXPECT_EQ(mMgr->GetAssetCount(), 1u) << "the registry stays";
}

namespace {

class cWorkerProbe : public cZKAssetManager {
public:
    // Runs on the worker thread, hence the lock. It records the pointer and does not call the
    // base, so objects of other classes can be queued as requests.
    void PerformRequest(cIObject* request) override {
        std::lock_guard<std::mutex> lock(mLock);
        mSeen.push_back(request);
        mChanged.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        // The condition is checked before waiting as well, so requests that ran earlier are
        // counted. After ten seconds without enough of them the result is false, and the test
        // fails instead of hanging.
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mSeen.size() >= n; });
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<cIObject*> mSeen;
};

// Linux lists a process's threads in this folder, and each comm file holds a thread's name, which
// the kernel cuts to 15 characters. "AssetManager::A" has exactly 15, so it can be compared whole.
// A thread that ends during the walk has no readable file and is passed over.
bool ThreadNamed(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

TEST_F(AssetManagerTest, TheWorkerRunsQueuedRequestsInOrderAndStopsAtShutdown) {
    tAutoRefCount<cWorkerProbe> probe(new ZK_NEW(kMemFileIO, "cWorkerProbe") cWorkerProbe());
    ASSERT_TRUE(probe->Init());
    EXPECT_FALSE(probe->IsWorkerRunning()) << "started by the first request";
    // Plain keys serve as requests, since the probe looks at nothing but their addresses. The two
    // references keep them alive for the comparison below.
    tAutoRefCount<cAssetKey> r1(new ZK_NEW(kMemMisc, "k") cAssetKey());
    tAutoRefCount<cAssetKey> r2(new ZK_NEW(kMemMisc, "k") cAssetKey());
    ASSERT_TRUE(probe->EnqueueRequest(r1.Get()));
    ASSERT_TRUE(probe->EnqueueRequest(r2.Get()));
    ASSERT_TRUE(probe->WaitFor(2));
    {
        // The worker is still running here, so the list is read under the same lock it writes
        // with.
        std::lock_guard<std::mutex> lock(probe->mLock);
        EXPECT_EQ(probe->mSeen, (std::vector<cIObject*>{r1.Get(), r2.Get()}));
    }
    EXPECT_TRUE(probe->IsWorkerRunning());
    EXPECT_TRUE(ThreadNamed("AssetManager::A"));
    EXPECT_EQ(probe->GetThreadCount(), 1u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe->Shutdown());
    // Shutdown has to wake the idle worker and wait for it to end. The time bound shows that it
    // does not sit out the idle time-out, and the thread's name is gone from the process
    // afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "no wait for the idle time-out";
    EXPECT_EQ(probe->GetThreadCount(), 0u);
    EXPECT_FALSE(ThreadNamed("AssetManager::A"));
    EXPECT_FALSE(probe->WriteAsync(nullptr, 0, 1, nullptr));
}

namespace {

// Mounts names ending in ".wex" once each and registers one entry inside, itself an archive
// down to a depth of two.
class cMountingSource : public tUnknown<cIZKDataSource> {
public:
    explicit cMountingSource(cZKAssetManager* mgr) : mMgr(mgr) {}
    bool Init() override { return true; }
    bool Shutdown() override { return true; }
    bool CanMount(const cIAssetKey* key) override {
        const std::string name = key->GetKeyName();
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".wex") == 0;
    }
    bool Mount(const cIAssetKey* key) override {
        const std::string name = key->GetKeyName();
        // A name already in the set is refused before anything is registered, so mounting twice
        // cannot add the inner entry twice. MountAsset on the mounted pack fails for this reason.
        if (!mMounted.insert(name).second) return false;
        // The count of "!" is the depth: "./pack.wex" has 0 and "./pack.wex!/in.wex" has 1, so
        // both get another archive inside. The third level has 2 and gets leaf.txt, which CanMount
        // turns down, ending the chain.
        const std::string inner = name + (std::count(name.begin(), name.end(), '!') < 2 ? "!/in.wex" : "!/leaf.txt");
        cAssetKey entry = cAssetKey::FromText(inner);
        // Calls back into the manager while the manager is still inside its call to Mount, so the
        // registry has to accept new entries at that moment.
        mMgr->RegisterAsset(&entry);
        return true;
    }
    bool Unmount(const cIAssetKey* key) override { return mMounted.erase(key->GetKeyName()) != 0; }
    bool ReadAsset(const cIAssetKey*, cIZKSerializableStream*, uint64, uint64, uint64*) override { return false; }
    bool GetAssetRecord(const cIAssetKey*, uint32, void**) override { return false; }
    bool ReadFileIntoRecord(cIZKFile*, cIZKSerializableStream*, uint64) override { return false; }
    std::set<std::string> mMounted;

private:
    // A plain pointer: the source does not keep the manager alive.
    cZKAssetManager* mMgr;
};

}  // namespace

TEST_F(AssetManagerTest, AddingAMountingSourceMountsNestedArchives) {
    Write("pack.wex", "archive");
    Write("plain.txt", "p");
    mMgr->ScanAssets(false);
    tAutoRefCount<cMountingSource> source(new ZK_NEW(kMemFileIO, "cMountingSource") cMountingSource(mMgr.Get()));
    // Adding the source is enough to mount what the scan had registered, including archives that
    // appear during mounting.
    mMgr->AddDataSource(source.Get());
    EXPECT_EQ(source->mMounted,
              (std::set<std::string>{"./pack.wex", "./pack.wex!/in.wex", "./pack.wex!/in.wex!/in.wex"}));
    // Two scanned files, two inner archives and one leaf.txt make 5; mounting adds entries and
    // removes none.
    EXPECT_EQ(mMgr->GetAssetCount(), 5u);
    cAssetKey pack = cAssetKey::FromText("./pack.wex");
    EXPECT_FALSE(mMgr->MountAsset(&pack)) << "already mounted";
    EXPECT_TRUE(mMgr->UnmountAsset(&pack));
    cAssetKey plain = cAssetKey::FromText("./plain.txt");
    EXPECT_FALSE(mMgr->MountAsset(&plain)) << "no source accepts it";
}
