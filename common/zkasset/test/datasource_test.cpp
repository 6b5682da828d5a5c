/*
 * Runs the local-drive source and the shared asset name check against real files in a temporary
 * working folder. The fixture gives each test a newly initialised source; a test writes a file,
 * builds a cAssetKey from its name and asks for the bytes. GetAssetRecord hands back the whole
 * file as a new stream and leaves no file open, while ReadAsset appends a range to the caller's
 * record and keeps the file open until Shutdown. GetOpenFileCount is what shows this difference.
 * The name tests need no source and call ZKAsset::IsAssetNameAllowed directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "asset_test_support.h"
#include "zkassert_capture.h"
#include "zkdatasource.h"
#include "zkrecord.h"

using assettest::AssetTestBase;
using assettest::Bytes;

namespace {

class LocalDriveTest : public AssetTestBase {
protected:
    void SetUp() override {
        AssetTestBase::SetUp();
        mSource = new ZK_NEW(kMemFileIO, "cDataSource_LocalDrive") cDataSource_LocalDrive();
        ASSERT_TRUE(mSource->Init());
    }
    // The source is released before the base tears down, so it does not outlive the set-up it was
    // created in.
    void TearDown() override {
        mSource = nullptr;
        AssetTestBase::TearDown();
    }
    tAutoRefCount<cZKRecord> NewRecord() { return tAutoRefCount<cZKRecord>(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord()); }
    // Takes the raw buffer with its size, so the result keeps zero bytes and does not depend on
    // the read position.
    static std::string Data(cZKRecord* r) { return std::string(reinterpret_cast<const char*>(r->GetData()), r->GetSize()); }

    tAutoRefCount<cDataSource_LocalDrive> mSource;
};

}  // namespace

TEST_F(LocalDriveTest, GetAssetRecordLoadsTheWholeFileRewound) {
    // The length is given because the text holds a zero byte. The characters come to 9 + 1 + 6 + 1
    // + 5 = 22, and byte 23 is the literal's own terminator, so the file also ends in a zero.
    const std::string bytes("line one\n\0binary\xff tail", 23);
    Write("sub/data.bin", bytes);
    cAssetKey key = cAssetKey::FromText("./sub/data.bin");
    tAutoRefCount<cIZKIStream> stream;
    ASSERT_TRUE(mSource->GetAssetRecord(&key, kIID_cIZKIStream, &stream));
    EXPECT_EQ(stream->Tell(), 0u);
    EXPECT_EQ(Bytes(stream), bytes);
    EXPECT_EQ(mSource->GetOpenFileCount(), 0u) << "the source keeps nothing";
}

TEST_F(LocalDriveTest, AMissingFileGivesNoRecord) {
    cAssetKey key = cAssetKey::FromText("./absent.txt");
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(mSource->GetAssetRecord(&key, kIID_cIZKIStream, &out));
    // Starts at 7 so that the 0 expected below proves that a failed read still writes the count.
    uint64 n = 7;
    tAutoRefCount<cZKRecord> target = NewRecord();
    EXPECT_FALSE(mSource->ReadAsset(&key, target.Get(), 0, UINT64_MAX, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(mSource->GetOpenFileCount(), 0u);
}

TEST_F(LocalDriveTest, AnEmptyFileIsAnEmptyRecord) {
    Write("empty.json", "");
    cAssetKey key = cAssetKey::FromText("./empty.json");
    // Set up before the load, so an assertion raised while reading zero bytes would be counted.
    cZKAssertCapture asserts;
    tAutoRefCount<cIZKIStream> stream;
    ASSERT_TRUE(mSource->GetAssetRecord(&key, kIID_cIZKIStream, &stream));
    EXPECT_EQ(stream->GetRemaining(), 0u);
    EXPECT_EQ(asserts.Count(), 0u);
}

TEST_F(LocalDriveTest, ReadAssetHonoursOffsetAndCount) {
    const std::string bytes = "0123456789";
    Write("digits.txt", bytes);
    // A count beyond the end is cut to what is left: 100 bytes from offset 7 give the three bytes
    // "789". Offset 10, the file's size, succeeds with nothing, while 11 fails. In the last row
    // offset plus count wraps round to 3, so a bounds check on that sum would wrongly accept it.
    const struct {
        uint64 offset;
        uint64 count;
        bool ok;
        std::string read;
    } cases[] = {
        {0, UINT64_MAX, true, "0123456789"},
        {4, UINT64_MAX, true, "456789"},
        {2, 3, true, "234"},
        {7, 100, true, "789"},
        {10, UINT64_MAX, true, ""},
        {11, UINT64_MAX, false, ""},
        {UINT64_MAX - 1, 5, false, ""},
    };
    cAssetKey key = cAssetKey::FromText("./digits.txt");
    for (const auto& c : cases) {
        // ReadAsset appends, so each case needs a record of its own.
        tAutoRefCount<cZKRecord> target = NewRecord();
        uint64 n = 99;
        EXPECT_EQ(mSource->ReadAsset(&key, target.Get(), c.offset, c.count, &n), c.ok) << c.offset;
        EXPECT_EQ(n, c.read.size()) << c.offset;
        EXPECT_EQ(Data(target), c.read) << c.offset;
    }
    EXPECT_EQ(mSource->GetOpenFileCount(), 1u) << "one open file serves every read of the key";
}

TEST_F(LocalDriveTest, ReadAssetAppendsBehindExistingDataAndRepositions) {
    Write("a.txt", "abcdef");
    cAssetKey key = cAssetKey::FromText("./a.txt");
    tAutoRefCount<cZKRecord> target = NewRecord();
    ASSERT_TRUE(target->Write("XY", 2));
    uint64 n = 0;
    // Offset 3 to the end adds "def" behind "XY". The next call goes back to offset 0 for "ab", so
    // the source must seek on each call and not go on from where the last read stopped. The count
    // covers one call only, hence 2 and not 5.
    ASSERT_TRUE(mSource->ReadAsset(&key, target.Get(), 3, UINT64_MAX, &n));
    ASSERT_TRUE(mSource->ReadAsset(&key, target.Get(), 0, 2, &n));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(Data(target), "XYdefab");
    EXPECT_EQ(Bytes(target), "XYdefab") << "the reader sees every byte";
}

TEST_F(LocalDriveTest, ShutdownClosesTheOpenFilesAndNothingMounts) {
    Write("a.txt", "abc");
    cAssetKey key = cAssetKey::FromText("./a.txt");
    tAutoRefCount<cZKRecord> target = NewRecord();
    uint64 n = 0;
    ASSERT_TRUE(mSource->ReadAsset(&key, target.Get(), 0, UINT64_MAX, &n));
    EXPECT_EQ(mSource->GetOpenFileCount(), 1u);
    EXPECT_FALSE(mSource->CanMount(&key));
    // Mount succeeds without mounting anything, even for a key that CanMount refuses, so its
    // result alone does not tell that something was mounted.
    EXPECT_TRUE(mSource->Mount(&key));
    EXPECT_TRUE(mSource->Shutdown());
    EXPECT_FALSE(mSource->IsInitialized());
    EXPECT_EQ(mSource->GetOpenFileCount(), 0u);
    EXPECT_TRUE(mSource->Shutdown()) << "also when no longer initialised";
}

TEST_F(LocalDriveTest, NamesOutsideTheRootsAreRefused) {
    // This file really exists, so a refusal comes from the name and not from a missing file.
    WriteAt(mRoot + "/outside.txt", "secret");
    Write("in.txt", "fine");
    for (const char* name : {"../outside.txt", "./sub/../../outside.txt", "/etc/hostname"}) {
        cAssetKey key = cAssetKey::FromText(name);
        void* out = nullptr;
        EXPECT_FALSE(mSource->GetAssetRecord(&key, kIID_cIZKIStream, &out)) << name;
        tAutoRefCount<cZKRecord> target = NewRecord();
        uint64 n = 0;
        EXPECT_FALSE(mSource->ReadAsset(&key, target.Get(), 0, UINT64_MAX, &n)) << name;
        // A refused read must leave the caller's record untouched.
        EXPECT_EQ(target->GetSize(), 0u);
    }
    // An absolute name is not refused for being absolute; where it leads decides.
    cAssetKey absolute = cAssetKey::FromText(mWork + "/in.txt");
    tAutoRefCount<cIZKIStream> stream;
    EXPECT_TRUE(mSource->GetAssetRecord(&absolute, kIID_cIZKIStream, &stream)) << "inside the working folder";
}

// The one name check every source and the manager use.
class AssetNameTest : public AssetTestBase {};

TEST_F(AssetNameTest, AllowedAndRefusedNames) {
    const std::string outside = mRoot + "/outside";
    const std::string data = mRoot + "/userdata";
    const std::string runtime = mRoot + "/runtime";
    const std::string site = mRoot + "/site";
    for (const std::string& d : {outside, data, runtime, site}) std::filesystem::create_directories(d);
    WriteAt(outside + "/x.txt", "x");
    WriteAt(site + "/index.html", "<html>");
    // Both links lie in the working folder and lead out of it. The table expects names through
    // htdocs to pass and names through escape to fail.
    Link(site, "htdocs");
    Link(outside, "escape");
    Write("sub/a.txt", "a");
    // These two settings add the data and runtime folders to the places where a name may lead.
    SetConfigText("AppUserPath", data);
    SetConfigText("RuntimeLocation", runtime);

    // Names of files that do not exist yet may pass, as ./newfolder/deeper/file.txt does. A ".."
    // segment is refused even where it leads back inside, as in ./sub/../sub/a.txt. The length 17
    // (11 + 1 + 5) keeps the zero byte and the text behind it, which a C string would drop,
    // leaving an allowed name. The last row only shares its first letters with the data folder, so
    // a plain prefix comparison would let it through.
    const struct {
        std::string name;
        bool allowed;
    } cases[] = {
        {"./sub/a.txt", true},
        {"sub/a.txt", true},
        {mWork + "/sub/a.txt", true},
        {"./htdocs/index.html", true},
        {"./htdocs/new-upload.bin", true},
        {"./newfolder/deeper/file.txt", true},
        {data + "/vqA1b2C3", true},
        {runtime + "/state.json", true},
        {"./catalogs/list.json", true},
        {"", false},
        {std::string("./sub/a.txt\0/../x", 17), false},
        {"..", false},
        {"../work/sub/a.txt", false},
        {"./sub/../sub/a.txt", false},
        {"./escape/x.txt", false},
        {outside + "/x.txt", false},
        {"/etc/passwd", false},
        {"/", false},
        {mRoot + "/userdata-other/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ZKAsset::IsAssetNameAllowed(c.name), c.allowed) << c.name;
    // One matching line among those logged is enough; the lines are not matched to single
    // refusals.
    bool logged = false;
    for (const std::string& l : Lines()) logged = logged || l.find("lies outside the allowed folders") != std::string::npos;
    EXPECT_TRUE(logged) << "a refusal leaves a log line";
}
