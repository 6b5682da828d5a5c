#include <dlfcn.h>
#include <gtest/gtest.h>

#include "assetkey.h"
#include "zkassert_capture.h"
#include "zkcom.h"
#include "zktest_support.h"

namespace {

int gManagerDestroyed = 0;
class cFakeManager : public tUnknown<cIObject> {
public:
    ~cFakeManager() override { ++gManagerDestroyed; }
};

// The program never frees the singleton; tests do, so leak checkers stay quiet.
void Destroy(cIZKCOM* s) {
    if (s == nullptr) return;
    s->AddRef();
    s->Release();
}

class Singleton : public ::testing::Test {
protected:
    void SetUp() override {
        ZKTestDropSingleton();
        gManagerDestroyed = 0;
    }
    void TearDown() override { ZKTestDropSingleton(); }
};

}  // namespace

TEST_F(Singleton, CreateTwiceGivesOneObject) {
    EXPECT_EQ(VQ(), nullptr) << "get before create";
    cIZKCOM* first = VQ(cIZKCOM::kCreate);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(VQ(cIZKCOM::kCreate), first);
    EXPECT_EQ(VQ(cIZKCOM::kGet), first);
    EXPECT_EQ(LoadPlugin(), first);
}

TEST_F(Singleton, ForgetReturnsNullAndALaterCreateMakesANewOne) {
    cIZKCOM* first = VQ(cIZKCOM::kCreate);
    EXPECT_EQ(VQ(cIZKCOM::kForget), nullptr);
    EXPECT_EQ(VQ(cIZKCOM::kGet), nullptr);
    cIZKCOM* second = VQ(cIZKCOM::kCreate);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    Destroy(first);
}

TEST_F(Singleton, DropFrameworkKeepsTheSingleton) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    EXPECT_EQ(VQ(cIZKCOM::kDropFramework), s);
    EXPECT_EQ(VQ(), s);
}

TEST_F(Singleton, AnswersOnlyObjectId) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    s->AddRef();  // the program's own hold; the singleton is never freed by it
    void* out = nullptr;
    EXPECT_TRUE(s->QueryInterface(kIID_cIObject, &out));
    EXPECT_EQ(out, static_cast<void*>(static_cast<cIObject*>(s)));
    EXPECT_EQ(s->Release(), 1) << "QueryInterface took one reference";
    EXPECT_FALSE(s->QueryInterface(kIID_cIFramework, &out));
    EXPECT_EQ(out, nullptr);
    VQ(cIZKCOM::kForget);
    EXPECT_EQ(s->Release(), 0) << "the last reference frees it";
}

TEST_F(Singleton, MemoryManagerIsHeldWithOneReference) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    EXPECT_EQ(s->GetMemoryManager(), nullptr);
    cFakeManager* m = new cFakeManager;
    s->SetMemoryManager(m);
    EXPECT_EQ(s->GetMemoryManager(), m);
    EXPECT_EQ(m->GetRefCount(), 1);
    s->SetMemoryManager(m);
    EXPECT_EQ(m->GetRefCount(), 1) << "same pointer: no change";
    s->SetMemoryManager(nullptr);
    EXPECT_EQ(gManagerDestroyed, 1);
    EXPECT_EQ(s->GetMemoryManager(), nullptr);
}

TEST_F(Singleton, ProfileRootPointsIntoTheSingleton) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    cZKProfileRoot* a = s->GetProfileRoot();
    cZKProfileRoot* b = s->GetProfileRoot();
    EXPECT_EQ(a, b);
    ASSERT_NE(a->mFrame, nullptr);
    EXPECT_EQ(a->mFirstSample, nullptr);
    EXPECT_EQ(a->mFrame->mFrameCount, 0u);
    auto* lo = reinterpret_cast<char*>(s);
    auto* p = reinterpret_cast<char*>(a->mFrame);
    EXPECT_TRUE(p > lo && p < lo + 256) << "the frame record is a field of the singleton";
}

TEST_F(Singleton, AssertionInsideTheLibraryReachesTheTestsHook) {
    cZKAssertCapture capture;
    // Dropping the framework without a singleton is refused inside the library.
    EXPECT_EQ(VQ(cIZKCOM::kDropFramework), nullptr);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "VQ(2) called without a singleton");
    EXPECT_NE(capture.Reports()[0].mFile.find("zkcom.cpp"), std::string::npos);
}

TEST_F(Singleton, PluginLibrarySeesTheSameSingletonAndHook) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    void* lib = dlopen(ZKCOM_FIXTURE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto load = reinterpret_cast<cIZKCOM* (*)()>(dlsym(lib, "LoadPlugin"));
    auto raise = reinterpret_cast<void (*)()>(dlsym(lib, "FixtureRaiseAssert"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(raise, nullptr);
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(load), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("fixture_plugin"), std::string::npos)
        << "the entry point lies in the plugin itself";
    EXPECT_EQ(load(), s);

    cZKAssertCapture capture;
    raise();
    EXPECT_TRUE(capture.Saw("fixture plugin assertion"));
    dlclose(lib);
}
