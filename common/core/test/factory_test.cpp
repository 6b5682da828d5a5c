/*
 * Checks how factories map class ids to creators and who owns the objects that come out. The first
 * group drives a small factory whose four entries cover a plain creator, one that gets the
 * interface id, one that yields nothing and one of an unknown kind. The next group checks the core
 * factory by itself, and the last one goes through the process-wide singleton and its framework.
 * Test objects and creators report through global counters, which the fixtures that use them
 * reset, so a live count of 0 at the end means nothing leaked.
 */
#include <gtest/gtest.h>

#include "assetkey.h"
#include "corefactory.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zklibrary.h"
#include "zkrecord.h"
#include "zktest_support.h"

namespace {

int gLive = 0;
int gExCalls = 0;
uint32 gExIID = 0;

// A class that answers only interface 1 and counts its live objects.
class cCounted : public tUnknown<cIObject> {
public:
    cCounted() { ++gLive; }
    ~cCounted() override { --gLive; }
};
// Differs from cCounted only in type, so a dynamic_cast can tell which of two competing creators
// was used.
class cOtherObject : public tUnknown<cIObject> {
public:
    cOtherObject() { ++gLive; }
    ~cOtherObject() override { --gLive; }
};

cIObject* CreateCounted() { return new ZK_NEW(kMemMisc, "cCounted") cCounted(); }
cIObject* CreateOther() { return new ZK_NEW(kMemMisc, "cOtherObject") cOtherObject(); }
cIObject* CreateNothing() { return nullptr; }
bool CreateEx(uint32 iid, void** out) {
    ++gExCalls;
    gExIID = iid;
    cCounted* c = new ZK_NEW(kMemMisc, "cCounted") cCounted();
    // A new object starts without references and a successful query adds the caller's one. After a
    // refusal nobody owns it, so the AddRef and Release pair takes the count from 0 to 1 and back,
    // which destroys it.
    if (c->QueryInterface(iid, out)) return true;
    c->AddRef();
    c->Release();
    return false;
}

int gFactoriesDestroyed = 0;

// A factory of test classes: 1 counted, 2 from a kind-2 creator, 3 a creator that fails,
// 4 a creator of an unknown kind.
class cTestFactory : public cZKFactory {
public:
    ~cTestFactory() override { ++gFactoriesDestroyed; }
    bool Init() override {
        RegisterClass(1, &CreateCounted);
        RegisterClassEx(2, &CreateEx);
        RegisterClass(3, &CreateNothing);
        // Entered by hand because the two register calls take no kind. The creator itself is
        // valid, so a failure can come only from the kind.
        cEntry bad;
        bad.mCreate = &CreateCounted;
        bad.mKind = 7;
        Insert(4, bad);
        return true;
    }
    bool Shutdown() override { return true; }
    const char* GetName() override { return "test"; }
};

class Factory : public ::testing::Test {
protected:
    // The counters are global and outlast a test. The previous fixture's factory also counts
    // itself as destroyed after its test body, so the reset belongs here.
    void SetUp() override {
        gLive = 0;
        gExCalls = 0;
        gExIID = 0;
        gFactoriesDestroyed = 0;
        mFactory = new ZK_NEW(kMemSystem, "cTestFactory") cTestFactory();
        mFactory->Init();
    }
    tAutoRefCount<cTestFactory> mFactory;
};

}  // namespace

TEST_F(Factory, CreatesWithOneReferenceHeldByTheCaller) {
    cIObject* p = nullptr;
    ASSERT_TRUE(mFactory->CreateObject(1, kIID_cIObject, reinterpret_cast<void**>(&p), __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gLive, 1);
    // AddRef answering 2 proves that exactly one reference came with the object; the two releases
    // then bring it to 0 and destroy it.
    EXPECT_EQ(p->AddRef(), 2);
    EXPECT_EQ(p->Release(), 1);
    EXPECT_EQ(p->Release(), 0);
    EXPECT_EQ(gLive, 0);
}

TEST_F(Factory, ObjectThatRefusesTheInterfaceIsDestroyed) {
    // Starts non-null to show that a refused interface writes null. An unknown class id behaves
    // differently and leaves the caller's pointer as it was, so callers should set it to null
    // beforehand.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(mFactory->CreateObject(1, kIID_cIFactory, &p, __FILE__, __LINE__));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(gLive, 0) << "the refused object must not outlive the call";
}

TEST_F(Factory, UnknownClassIdLeavesOutUntouched) {
    void* sentinel = reinterpret_cast<void*>(0x5a5a);
    void* p = sentinel;
    EXPECT_FALSE(mFactory->CreateObject(999, kIID_cIObject, &p, __FILE__, __LINE__));
    EXPECT_EQ(p, sentinel);
    EXPECT_EQ(gLive, 0);
}

TEST_F(Factory, FailingCreatorGivesFalse) {
    void* p = nullptr;
    EXPECT_FALSE(mFactory->CreateObject(3, kIID_cIObject, &p, __FILE__, __LINE__));
    EXPECT_EQ(p, nullptr);
}

TEST_F(Factory, KindTwoCreatorReceivesTheInterfaceIdAndDecides) {
    cIObject* p = nullptr;
    ASSERT_TRUE(mFactory->CreateObject(2, kIID_cIObject, reinterpret_cast<void**>(&p), __FILE__, __LINE__));
    EXPECT_EQ(gExCalls, 1);
    EXPECT_EQ(gExIID, kIID_cIObject);
    // The query inside the creator supplied the only reference; the factory adds none of its own
    // for this kind.
    EXPECT_EQ(p->Release(), 0);

    void* q = nullptr;
    EXPECT_FALSE(mFactory->CreateObject(2, kIID_cIConfig, &q, __FILE__, __LINE__));
    EXPECT_EQ(gExCalls, 2);
    EXPECT_EQ(gExIID, kIID_cIConfig);
    EXPECT_EQ(gLive, 0);
}

TEST_F(Factory, UnknownCreatorKindRaisesTheAssertionAndCreatesNothing) {
    // Has to exist before the call so that the assertion is recorded here and can be compared.
    cZKAssertCapture capture;
    void* p = nullptr;
    EXPECT_FALSE(mFactory->CreateObject(4, kIID_cIObject, &p, __FILE__, __LINE__));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(gLive, 0);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mExpression, "false");
    EXPECT_EQ(capture.Reports()[0].mMessage, "false");
}

TEST_F(Factory, SecondRegistrationOfAClassKeepsTheFirstCreator) {
    // Registering a taken id reports success although the new creator is ignored, so the return
    // value does not tell whether it is in use. The same holds across the two kinds of creator.
    EXPECT_TRUE(mFactory->RegisterClass(1, &CreateOther));
    EXPECT_TRUE(mFactory->RegisterClassEx(1, &CreateEx));
    cIObject* p = nullptr;
    ASSERT_TRUE(mFactory->CreateObject(1, kIID_cIObject, reinterpret_cast<void**>(&p), __FILE__, __LINE__));
    EXPECT_NE(dynamic_cast<cCounted*>(p), nullptr);
    EXPECT_EQ(gExCalls, 0);
    p->Release();
}

TEST_F(Factory, PostInitStartsAndClearDropsCreatorsOnlyOnceStarted) {
    const size_t n = mFactory->GetClassCount();
    ASSERT_EQ(n, 4u);
    EXPECT_FALSE(mFactory->IsStarted());
    // True here does not mean that anything was dropped: before PostInit the four entries stay.
    // Once started, Clear empties the map and also resets the started state.
    EXPECT_TRUE(mFactory->Clear());
    EXPECT_EQ(mFactory->GetClassCount(), n) << "not started: nothing dropped";

    EXPECT_TRUE(mFactory->PostInit());
    EXPECT_TRUE(mFactory->IsStarted());
    EXPECT_TRUE(mFactory->Clear());
    EXPECT_FALSE(mFactory->IsStarted());
    EXPECT_EQ(mFactory->GetClassCount(), 0u);
    void* p = nullptr;
    EXPECT_FALSE(mFactory->CreateObject(1, kIID_cIObject, &p, __FILE__, __LINE__));
}

TEST_F(Factory, AnswersObjectAndFactoryIdsAndIsDestroyedWithItsLastReference) {
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIFactory, true}, {kIID_cIZKLibrary, false}, {kIID_cIFramework, false}};
    for (const auto& c : cases) {
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(mFactory->QueryInterface(c.iid, &p), c.answered) << c.iid;
        if (c.answered) {
            EXPECT_EQ(p, static_cast<cIFactory*>(mFactory.Get()));
            // Gives back the reference that the successful query took, so the count below is 1
            // again.
            mFactory->Release();
        } else {
            EXPECT_EQ(p, nullptr);
        }
    }
    EXPECT_EQ(mFactory->GetRefCount(), 1);
    // The dot releases the smart pointer's own hold, the last one, while the arrow above calls
    // Release on the factory itself.
    mFactory.Release();
    EXPECT_EQ(gFactoriesDestroyed, 1);
}

namespace {

class CoreFactory : public ::testing::Test {
protected:
    void SetUp() override {
        mFactory = new ZK_NEW(kMemSystem, "cCoreFactory") cCoreFactory();
        ASSERT_TRUE(mFactory->Init());
    }
    // Takes the interface id from T, so T must have a kIID. A failure is reported here but still
    // returns an empty pointer, which is why callers check it before use.
    template <class T>
    tAutoRefCount<T> Create(uint32 cid) {
        tAutoRefCount<T> out;
        EXPECT_TRUE(mFactory->CreateObject(cid, T::kIID, &out, __FILE__, __LINE__)) << cid;
        return out;
    }
    tAutoRefCount<cCoreFactory> mFactory;
};

}  // namespace

TEST_F(CoreFactory, NameAndClasses) {
    EXPECT_STREQ(mFactory->GetName(), "core");
    EXPECT_TRUE(mFactory->IsRegistered());
    // The ids are written as plain numbers, so a changed class id makes this fail.
    for (uint32 cid : {123u, 318u, 106u}) EXPECT_TRUE(mFactory->Serves(cid)) << cid;
    EXPECT_EQ(mFactory->GetClassCount(), 3u);
}

TEST_F(CoreFactory, InitAndShutdownEachSucceedOnceInTurn) {
    EXPECT_FALSE(mFactory->Init()) << "second Init";
    EXPECT_EQ(mFactory->GetClassCount(), 3u);
    EXPECT_TRUE(mFactory->Shutdown());
    EXPECT_FALSE(mFactory->Shutdown()) << "second Shutdown";
    EXPECT_EQ(mFactory->GetClassCount(), 3u) << "Shutdown keeps the map";
    // The map still holds its three classes at this point. Init succeeds regardless, since
    // registering an id again counts as success.
    EXPECT_TRUE(mFactory->Init());
}

TEST_F(CoreFactory, EveryClassAnswersItsInterfaces) {
    const struct {
        uint32 cid;
        uint32 iid;
        bool created;
    } cases[] = {
        {123, kIID_cIAssetKey, true},    {123, kIID_cIObject, true},      {123, kIID_cIFactory, false},
        {318, kIID_cIZKLibrary, true},   {318, kIID_cIObject, true},      {318, kIID_cIAssetKey, false},
        {106, kIID_cIZKRecord, true},    {106, kIID_cIZKIStream, true},   {106, kIID_cIZKOStream, true},
        {106, kIID_cIObject, true},      {106, kIID_cIZKLibrary, false},  {999, kIID_cIObject, false},
        {0, kIID_cIObject, false},
    };
    for (const auto& c : cases) {
        // Whatever interface is asked for, the result is used through cIObject, which relies on
        // these interfaces beginning with it. The last two rows use class ids that the factory
        // does not serve.
        cIObject* p = nullptr;
        const bool ok = mFactory->CreateObject(c.cid, c.iid, reinterpret_cast<void**>(&p), __FILE__, __LINE__);
        EXPECT_EQ(ok, c.created) << c.cid << "/" << c.iid;
        EXPECT_EQ(p != nullptr, c.created) << c.cid << "/" << c.iid;
        if (p) {
            EXPECT_EQ(p->AddRef(), 2) << "the caller holds the one reference";
            p->Release();
            EXPECT_EQ(p->Release(), 0);
        }
    }
}

TEST_F(CoreFactory, AssetKeyIsCreatedInvalid) {
    tAutoRefCount<cIAssetKey> key = Create<cIAssetKey>(123);
    ASSERT_NE(key.Get(), nullptr);
    EXPECT_STREQ(key->GetKeyName(), "invalid");
    EXPECT_FALSE(key->IsValid());
    EXPECT_EQ(key->GetId(), 0u);
    EXPECT_EQ(static_cast<cAssetKey*>(key.Get())->GetRefCount(), 1);
}

TEST_F(CoreFactory, LibraryIsCreatedEmpty) {
    tAutoRefCount<cIZKLibrary> lib = Create<cIZKLibrary>(318);
    ASSERT_NE(lib.Get(), nullptr);
    cZKLibrary* l = static_cast<cZKLibrary*>(lib.Get());
    EXPECT_FALSE(l->IsLoaded());
    EXPECT_FALSE(l->GetName().IsValid());
    EXPECT_EQ(l->GetVersion().Length(), 0u);
    EXPECT_EQ(l->GetRefCount(), 1);
}

TEST_F(CoreFactory, RecordIsCreatedEmptyAndWorks) {
    tAutoRefCount<cIZKRecord> rec = Create<cIZKRecord>(106);
    ASSERT_NE(rec.Get(), nullptr);
    EXPECT_EQ(rec->GetSize(), 0u);
    // The three bytes written through the stream show up in the record's own size, so both work on
    // the same data.
    EXPECT_TRUE(rec->GetOStream()->Write("abc", 3));
    EXPECT_EQ(rec->GetSize(), 3u);
}

TEST(CoreFactoryRegistration, FailsWithoutAFramework) {
    // kGet must find no singleton, so this depends on earlier tests having dropped theirs; with
    // one left over, the registration could succeed.
    ASSERT_EQ(VQ(cIZKCOM::kGet), nullptr);
    EXPECT_FALSE(RegisterCoreFactory());
}

namespace {

// The framework library's singleton and its framework, as a program has them.
class FactoryWithFramework : public ::testing::Test {
protected:
    void SetUp() override {
        gLive = 0;
        // Drops whatever an earlier test left, so that kCreate starts with a fresh framework
        // without factories.
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        ASSERT_NE(VQ()->Framework(), nullptr);
    }
    void TearDown() override {
        // The framework goes first, while the singleton through which it is reached still exists.
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }
};

}  // namespace

TEST_F(FactoryWithFramework, RegisterCoreFactoryServesItsClassesThroughTheFramework) {
    ASSERT_TRUE(RegisterCoreFactory());

    tAutoRefCount<cIAssetKey> key;
    ASSERT_TRUE(VQ()->CreateObject(kCID_cAssetKey, kIID_cIAssetKey, &key, __FILE__, __LINE__));
    EXPECT_STREQ(key->GetKeyName(), "invalid");
    EXPECT_EQ(static_cast<cAssetKey*>(key.Get())->GetRefCount(), 1);
    tAutoRefCount<cIZKLibrary> lib;
    EXPECT_TRUE(VQ()->CreateObject(kCID_cZKLibrary, kIID_cIZKLibrary, &lib, __FILE__, __LINE__));
    tAutoRefCount<cIZKRecord> rec;
    EXPECT_TRUE(VQ()->CreateObject(kCID_cZKRecord, kIID_cIZKRecord, &rec, __FILE__, __LINE__));

    void* p = nullptr;
    // The class is served but the interface is not, so the refusal has to come back through the
    // framework as false with a null pointer.
    EXPECT_FALSE(VQ()->CreateObject(kCID_cAssetKey, kIID_cIFactory, &p, __FILE__, __LINE__));
    EXPECT_EQ(p, nullptr);
}

TEST_F(FactoryWithFramework, ASecondCoreFactoryIsAcceptedAndTheFirstKeepsItsClasses) {
    ASSERT_TRUE(RegisterCoreFactory());
    EXPECT_TRUE(RegisterCoreFactory()) << "another object, accepted";
    cFramework* fw = static_cast<cFramework*>(VQ()->Framework());
    // The second factory is counted although all its classes are already taken; creation keeps
    // working with both present.
    EXPECT_EQ(fw->GetFactoryCount(), 2u);
    tAutoRefCount<cIAssetKey> key;
    EXPECT_TRUE(VQ()->CreateObject(kCID_cAssetKey, kIID_cIAssetKey, &key, __FILE__, __LINE__));
}

TEST_F(FactoryWithFramework, RegisterClassTellsTheFrameworkAndTheFirstFactoryOfAClassStays) {
    tAutoRefCount<cTestFactory> first = new ZK_NEW(kMemSystem, "cTestFactory") cTestFactory();
    // Nothing adds the factory to the framework explicitly: RegisterClass, called from Init, makes
    // its classes known there. The order of the two Init calls therefore decides who serves class
    // 1.
    first->Init();
    class cOtherFactory : public cZKFactory {
    public:
        bool Init() override { return RegisterClass(1, &CreateOther); }
        bool Shutdown() override { return true; }
        const char* GetName() override { return "other"; }
    };
    tAutoRefCount<cOtherFactory> second = new ZK_NEW(kMemSystem, "cOtherFactory") cOtherFactory();
    second->Init();

    cIObject* p = nullptr;
    ASSERT_TRUE(VQ()->CreateObject(1, kIID_cIObject, reinterpret_cast<void**>(&p), __FILE__, __LINE__));
    EXPECT_NE(dynamic_cast<cCounted*>(p), nullptr) << "the first factory of class 1 creates it";
    p->Release();
    // The object was the only one made and its single reference is gone, so nothing may be left
    // alive.
    EXPECT_EQ(gLive, 0);
}
