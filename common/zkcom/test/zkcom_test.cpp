/*
 * Drives VQ through its flags and checks who owns what: the singleton, its memory manager, its
 * framework and what the framework holds. The singleton is process-wide, so the fixture drops it
 * before and after each test, and a test that needs one starts with kCreate. Objects begin with a
 * count of 0, so ownership is read from the counts: one holder means 1, and the release that
 * brings it back to 0 frees the object. Small fakes play the manager, the service and the factory.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "assetkey.h"
#include "zkassert_capture.h"
#include "zkapplication.h"
#include "zkcom.h"
#include "zkfactory.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zkservice.h"
#include "zktest_support.h"
#include "zktest_paths.h"

namespace {

// Lets a test see that a manager was destroyed when its pointer may no longer be read.
int gManagerDestroyed = 0;
class cFakeManager : public tUnknown<cIObject> {
public:
    ~cFakeManager() override { ++gManagerDestroyed; }
};

// The program never frees the singleton; tests do, so leak checkers stay quiet.
void Destroy(cIZKCOM* s) {
    if (s == nullptr) return;
    // The pair frees the object only if nobody holds it: a count of 0 goes to 1 and back to 0,
    // which deletes it, while a count of 1 goes to 2 and back to 1.
    s->AddRef();
    s->Release();
}

class Singleton : public ::testing::Test {
protected:
    void SetUp() override {
        ZKTestDropSingleton();
        // Reset after the drop, since freeing a leftover singleton releases its manager and could
        // raise the count.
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
    // Forgetting clears the pointer but releases nothing, so the first object stays allocated. The
    // second therefore cannot land on its address, which is what makes the comparison of the two
    // pointers meaningful.
    EXPECT_EQ(VQ(cIZKCOM::kForget), nullptr);
    EXPECT_EQ(VQ(cIZKCOM::kGet), nullptr);
    cIZKCOM* second = VQ(cIZKCOM::kCreate);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // No longer the current singleton, so its destructor leaves the manager published for the
    // second one alone.
    Destroy(first);
}

TEST_F(Singleton, DropFrameworkKeepsTheSingleton) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    // No framework has been made yet, so this also covers a drop with nothing to release.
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
    // The pointer still holds the earlier answer, so the null check that follows proves that a
    // refusal overwrites it.
    EXPECT_FALSE(s->QueryInterface(kIID_cIFramework, &out));
    EXPECT_EQ(out, nullptr);
    // The destructor does not clear the global pointer. Without this step before the last Release,
    // TearDown would find a pointer to a freed object.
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
    // Were the old reference let go before the new one is taken, the count would touch 0 here and
    // free the manager.
    s->SetMemoryManager(m);
    EXPECT_EQ(m->GetRefCount(), 1) << "same pointer: no change";
    // This gives up the last reference, so from here on only the counter may be consulted, not the
    // pointer.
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
    // The bound is on the record's offset: fields added ahead of it in the singleton can push it
    // past 256 bytes and fail this check.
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
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the plugin's symbols out of the global scope, so they are looked up through the handle.
    void* lib = dlopen(zktest::BuildPath(ZKCOM_FIXTURE_PLUGIN).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto load = reinterpret_cast<cIZKCOM* (*)()>(dlsym(lib, "LoadPlugin"));
    auto raise = reinterpret_cast<void (*)()>(dlsym(lib, "FixtureRaiseAssert"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(raise, nullptr);
    Dl_info info;
    // dlsym on a handle also searches the library's dependencies, so it could return another
    // library's LoadPlugin. dladdr tells which file the address belongs to.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(load), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("fixture_plugin"), std::string::npos)
        << "the entry point lies in the plugin itself";
    EXPECT_EQ(load(), s);

    cZKAssertCapture capture;
    raise();
    EXPECT_TRUE(capture.Saw("fixture plugin assertion"));
    dlclose(lib);
}

namespace {

class cIdleService : public tUnknown<tZKTestService<cIZKService>> {
public:
    uint32 GetPriority() override { return 0; }
    uint32 GetTickPriority() override { return 0; }
    const char* GetName() override { return "idle"; }
};

// Serves one class, whose objects answer only cIObject.
class cOneClassFactory : public tUnknown<cIFactory> {
public:
    static constexpr uint32 kClass = 4242;
    class cThing : public tUnknown<cIObject> {};

    bool RegisterClassEx(uint32, tCreatorEx) override { return false; }
    bool RegisterClass(uint32, tCreator) override { return false; }
    // The class id is ignored; the object is always a cThing.
    bool CreateObject(uint32, uint32 iid, void** out, const char*, int) override {
        cIObject* made = new ZK_NEW(kMemMisc, "cThing") cThing();
        // On success the query has taken the one reference that the caller now owns.
        if (made->QueryInterface(iid, out)) return true;
        // A refused query leaves the count at 0, so this pair is what frees the object.
        made->AddRef();
        made->Release();
        return false;
    }
    bool Init() override {
        ++mInits;
        // Runs inside the singleton's RegisterFactory, which has already returned from Framework()
        // and let its lock go, so asking for the framework again does not deadlock.
        return VQ()->Framework()->RegisterClassFactory(kClass, this);
    }
    bool PostInit() override { return true; }
    bool Clear() override { return true; }
    bool Shutdown() override { return true; }
    const char* GetName() override { return "one"; }
    int mInits = 0;
};

}  // namespace

TEST_F(Singleton, FrameworkIsMadeOnceAndHandedOutWithoutAReference) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    cIFramework* fw = s->Framework();
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(s->Framework(), fw);
    void* out = nullptr;
    ASSERT_TRUE(fw->QueryInterface(kIID_cIFramework, &out));
    EXPECT_EQ(out, static_cast<void*>(fw));
    // Gives back the reference taken by the query, 2 to 1; Framework() itself added none.
    EXPECT_EQ(fw->Release(), 1) << "the singleton holds the only other reference";
    EXPECT_STREQ(fw->GetServiceName(), "unknown");
}

TEST_F(Singleton, DropFrameworkThenFrameworkGivesAFreshEmptyOne) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    cIFramework* old = s->Framework();
    // The test keeps its own references, so both counts can still be read after the framework is
    // gone.
    tAutoRefCount<cIdleService> service(new ZK_NEW(kMemMisc, "cIdleService") cIdleService());
    tAutoRefCount<cZKApplication> app(new ZK_NEW(kMemMisc, "cZKApplication") cZKApplication());
    ASSERT_TRUE(old->AddService(92, service.Get(), true));
    ASSERT_TRUE(old->SetApplication(app.Get()));
    EXPECT_EQ(service->GetRefCount(), 2);

    EXPECT_EQ(VQ(cIZKCOM::kDropFramework), s);
    EXPECT_EQ(service->GetRefCount(), 1) << "the dropped framework let its service go";
    EXPECT_EQ(app->GetRefCount(), 1) << "and its application";

    cIFramework* fresh = s->Framework();
    ASSERT_NE(fresh, nullptr);
    void* out = nullptr;
    EXPECT_FALSE(fresh->GetService(92, kIID_cIZKService, &out)) << "no services";
    EXPECT_EQ(fresh->GetApplication(), nullptr) << "no application";
    EXPECT_NE(fresh->GetConfig(), nullptr) << "the empty configuration again";
    // This releases the second framework too, so neither framework pointer may be used afterwards.
    EXPECT_EQ(VQ(cIZKCOM::kDropFramework), s) << "dropping twice is harmless";
}

TEST_F(Singleton, RegisterFactoryAndCreateObjectGoThroughTheFramework) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    tAutoRefCount<cOneClassFactory> factory(new ZK_NEW(kMemMisc, "cOneClassFactory") cOneClassFactory());
    EXPECT_FALSE(s->RegisterFactory(nullptr));
    EXPECT_TRUE(s->RegisterFactory(factory.Get()));
    EXPECT_EQ(factory->mInits, 1);

    tAutoRefCount<cIObject> thing;
    EXPECT_TRUE(s->CreateObject(cOneClassFactory::kClass, kIID_cIObject, &thing, __FILE__, __LINE__));
    EXPECT_NE(thing.Get(), nullptr);

    // Starts after the calls that succeed, so what it records comes from the two refusals below.
    cZKAssertCapture capture;
    EXPECT_FALSE(s->RegisterFactory(factory.Get())) << "the same object twice";
    EXPECT_TRUE(capture.Saw("Attempt to add duplicate factory to framework"));
    void* none = nullptr;
    EXPECT_FALSE(s->CreateObject(4243, kIID_cIObject, &none, __FILE__, __LINE__));
    EXPECT_TRUE(capture.Saw("cFramework::CreateObject() failed to create object - you forgot to add it to the factory"));
}

TEST_F(Singleton, FrameworkTimeNeedsTheSingleton) {
    VQ(cIZKCOM::kCreate);
    uint64 a = GetFrameworkTime(kTimeMicroseconds);
    uint64 b = GetFrameworkTime(kTimeMicroseconds);
    // Two readings may fall within the same microsecond, so equal values pass.
    EXPECT_LE(a, b);
    ZKTestDropSingleton();
    EXPECT_EQ(GetFrameworkTime(kTimeMicroseconds), 0u);
}

// A program's clean exit ends with VQ(3) and then frees the singleton: nothing it held is left
// behind (VQ(3) alone only forgets it).
TEST_F(Singleton, TheCleanExitsLastStepForgetsAndFreesTheSingletonWithWhatItHolds) {
    cIZKCOM* s = VQ(cIZKCOM::kCreate);
    tAutoRefCount<cZKApplication> app(new ZK_NEW(kMemMisc, "cZKApplication") cZKApplication());
    ASSERT_TRUE(s->Framework()->SetApplication(app.Get()));
    EXPECT_EQ(app->GetRefCount(), 2);
    ZKForgetAndFreeSingleton();
    EXPECT_EQ(VQ(), nullptr);
    EXPECT_EQ(app->GetRefCount(), 1) << "the singleton went, and its framework with it";
    // This makes a new singleton, which TearDown drops.
    EXPECT_EQ(VQ(cIZKCOM::kCreate)->Framework()->GetApplication(), nullptr) << "a later create starts afresh";
}
