/*
 * Checks the asset factory at two levels. The first tests use a bare factory and look at its Init
 * and Shutdown rules, the classes it creates and the state of a new file. The last one goes
 * through the framework: the manager is created there, added as a service, fetched again by its
 * service ID and then used to read a file.
 */
#include <gtest/gtest.h>

#include "asset_test_support.h"
#include "zkassetfactory.h"
#include "zkassetmanager.h"
#include "zkfile.h"

namespace {

class AssetFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { mFactory = new ZK_NEW(kMemSystem, "cZKAssetFactory") cZKAssetFactory(); }
    tAutoRefCount<cZKAssetFactory> mFactory;
};

}  // namespace

// Pins the order of calls: Shutdown succeeds once after a successful Init and fails before it or
// when repeated. A second Init fails and leaves the class count as it was.
TEST_F(AssetFactoryTest, InitOnceShutdownAfterInit) {
    EXPECT_STREQ(mFactory->GetName(), "asset");
    EXPECT_FALSE(mFactory->Shutdown()) << "before Init";
    ASSERT_TRUE(mFactory->Init());
    const size_t classes = mFactory->GetClassCount();
    EXPECT_FALSE(mFactory->Init());
    EXPECT_EQ(mFactory->GetClassCount(), classes) << "nothing registered twice";
    EXPECT_TRUE(mFactory->Shutdown());
    EXPECT_FALSE(mFactory->Shutdown());
    EXPECT_TRUE(mFactory->Serves(kCID_cZKFile)) << "creators stay until Clear";
}

TEST_F(AssetFactoryTest, EveryClassAnswersWhatItsCallersAskFor) {
    ASSERT_TRUE(mFactory->Init());
    // Each row pairs a class with an interface and says whether creation succeeds. The last two
    // rows name classes that exist but do not offer the interface asked for, so the call has to
    // fail.
    const struct {
        uint32 cid;
        uint32 iid;
        bool created;
    } cases[] = {
        {kCID_cZKAssetManager, kIID_cIZKService, true},
        {kCID_cZKAssetManager, kIID_cIZKAssetManager, true},
        {kCID_cZKFile, kIID_cIZKFile, true},
        {kCID_cZKRecord_Asset, kIID_cIZKRecord, true},
        {kCID_cDataSource_WexFile, kIID_cIZKDataSource, true},
        {kCID_cDataSource_LocalDrive, kIID_cIZKDataSource, true},
        {kCID_cZKMemFile, kIID_cIZKFile, true},
        {kCID_cZKAsyncRequest, kIID_cIObject, true},
        {kCID_cDataSource_LocalDrive, kIID_cIZKFile, false},
        {kCID_cZKAsyncRequest, kIID_cIZKSerializable, false},
    };
    for (const auto& c : cases) {
        // Starts as null so that the reference check below is skipped for rows where nothing is
        // created.
        cIObject* p = nullptr;
        EXPECT_EQ(mFactory->CreateObject(c.cid, c.iid, reinterpret_cast<void**>(&p), __FILE__, __LINE__), c.created)
            << c.cid << "/" << c.iid;
        if (p != nullptr) {
            // Release returns the number of references left; 0 shows that the factory kept none of
            // its own.
            EXPECT_EQ(p->Release(), 0) << "the caller held the one reference";
        }
    }
}

TEST_F(AssetFactoryTest, ANewFileIsClosedAndNamedUnknown) {
    ASSERT_TRUE(mFactory->Init());
    tAutoRefCount<cIZKFile> file;
    ASSERT_TRUE(mFactory->CreateObject(kCID_cZKFile, kIID_cIZKFile, &file, __FILE__, __LINE__));
    EXPECT_FALSE(file->IsOpen());
    EXPECT_STREQ(file->GetFilename(), "./unknown");
}

class AssetFactoryWithFramework : public assettest::AssetTestBase {};

TEST_F(AssetFactoryWithFramework, TheFrameworkMakesTheServiceAndTheSource) {
    tAutoRefCount<cIZKService> service;
    ASSERT_TRUE(mFw->CreateObject(kCID_cZKAssetManager, kIID_cIZKService, &service, __FILE__, __LINE__));
    ASSERT_TRUE(mFw->AddService(kSID_AssetManager, service.Get(), true));
    tAutoRefCount<cIZKAssetManager> mgr;
    ASSERT_TRUE(mFw->GetService(kSID_AssetManager, kIID_cIZKAssetManager, &mgr));
    // Written before Init, whose scan registers the file; GetIStreamById then finds its name by
    // ID.
    Write("hello.txt", "hi");
    ASSERT_TRUE(mgr->Init());
    tAutoRefCount<cIZKIStream> s;
    cAssetKey key = cAssetKey::FromText("./hello.txt");
    ASSERT_TRUE(mgr->GetIStreamById(&key, &s, 1));
    EXPECT_EQ(assettest::Bytes(s), "hi");
    EXPECT_TRUE(mgr->Shutdown());
}
