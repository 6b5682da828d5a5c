/*
 * Checks the factory that creates the common library's classes, first on its own and then
 * registered with the framework object. The fixture builds a fresh factory and runs Init once
 * before the test body, so those tests start with a filled class map and no Shutdown behind them.
 * They ask CreateObject for pairs of class and interface and look at the result flag, the out
 * pointer and the reference count. The last two tests use no fixture: they depend on the
 * process-wide framework object, which must be absent for the first and is created and dropped
 * again by the second.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkcommonfactory.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zktest_support.h"

namespace {

class CommonFactory : public ::testing::Test {
protected:
    void SetUp() override {
        mFactory = new ZK_NEW(kMemSystem, "cZKCommonFactory") cZKCommonFactory();
        // A fatal failure in SetUp makes the test body be skipped, so the tests can use mFactory
        // without checking it again.
        ASSERT_TRUE(mFactory->Init());
    }
    tAutoRefCount<cZKCommonFactory> mFactory;
};

}  // namespace

TEST_F(CommonFactory, NameAndClasses) {
    EXPECT_STREQ(mFactory->GetName(), "common");
    EXPECT_TRUE(mFactory->IsRegistered());
    EXPECT_TRUE(mFactory->Serves(kCID_cConfig));
    EXPECT_TRUE(mFactory->Serves(kCID_cZKEvent_OnChar));
    EXPECT_TRUE(mFactory->Serves(kCID_cZKEvent_OnKey));
    EXPECT_TRUE(mFactory->Serves(kCID_cZKEventHandler));
    EXPECT_EQ(mFactory->GetClassCount(), 6u);
}

TEST_F(CommonFactory, InitAndShutdownEachSucceedOnceInTurn) {
    // The fixture has run Init already, so this is the second call: it must refuse and leave the
    // count at six instead of adding the classes twice.
    EXPECT_FALSE(mFactory->Init());
    EXPECT_EQ(mFactory->GetClassCount(), 6u);
    EXPECT_TRUE(mFactory->Shutdown());
    EXPECT_FALSE(mFactory->Shutdown());
    EXPECT_TRUE(mFactory->Serves(kCID_cConfig)) << "Shutdown keeps the map";
}

TEST_F(CommonFactory, EveryClassAnswersItsInterfaces) {
    const struct {
        uint32 cid;
        uint32 iid;
        bool created;
    } cases[] = {
        {kCID_cConfig, kIID_cIConfig, true},
        {kCID_cConfig, kIID_cIZKSerializable, true},
        {kCID_cConfig, kIID_cIObject, true},
        {kCID_cConfig, kIID_cIFactory, false},
        {kCID_cZKEvent_OnChar, kIID_cIZKEvent, true},
        {kCID_cZKEvent_OnChar, kIID_cIObject, true},
        {kCID_cZKEvent_OnChar, kIID_cIZKService, false},
        {kCID_cZKEvent_OnKey, kIID_cIZKEvent, true},
        {kCID_cZKEvent_OnKey, kIID_cIObject, true},
        {kCID_cZKEvent_OnKey, kIID_cICallbackBase, false},
        {kCID_cZKEventHandler, kIID_cIZKService, true},
        {kCID_cZKEventHandler, kIID_cIZKEventHandler, true},
        {kCID_cZKEventHandler, kIID_cIObject, true},
        {kCID_cZKEventHandler, kIID_cIZKEvent, false},
        // Classes of the table that this library does not hold yet.
        {kCID_cZKFontMan, kIID_cIZKFontMan, true},
        {kCID_cZKFont, kIID_cIZKFont, true},
        {999, kIID_cIObject, false},
    };
    for (const auto& c : cases) {
        // A non-null address that is never dereferenced. It tells the two kinds of failure apart:
        // asking kCID_cConfig for kIID_cIFactory sets the pointer to null, while class 999 leaves
        // 0x77 in place.
        void* sentinel = reinterpret_cast<void*>(0x77);
        cIObject* p = static_cast<cIObject*>(sentinel);
        const bool ok = mFactory->CreateObject(c.cid, c.iid, reinterpret_cast<void**>(&p), __FILE__, __LINE__);
        EXPECT_EQ(ok, c.created) << c.cid << "/" << c.iid;
        if (ok) {
            ASSERT_NE(p, nullptr);
            // AddRef returning 2 proves that creation left the count at 1. The first Release
            // undoes this AddRef, the second gives back the caller's reference and must reach 0.
            EXPECT_EQ(p->AddRef(), 2) << "the caller holds the one reference";
            p->Release();
            EXPECT_EQ(p->Release(), 0);
        } else if (mFactory->Serves(c.cid)) {
            EXPECT_EQ(p, nullptr) << "a refused interface leaves null";
        } else {
            EXPECT_EQ(static_cast<void*>(p), sentinel) << "an unknown class leaves out untouched";
        }
    }
}

TEST_F(CommonFactory, ConfigIsAnEmptyWorkingStore) {
    tAutoRefCount<cIConfig> config;
    ASSERT_TRUE(mFactory->CreateObject(kCID_cConfig, kIID_cIConfig, &config, __FILE__, __LINE__));
    EXPECT_EQ(config->GetCount(), 0u);
    EXPECT_EQ(config->GetClassId(), 122u);
    const cAssetKey key = cAssetKey::FromText("someSwitch");
    EXPECT_TRUE(config->SetBool(key, true));
    EXPECT_TRUE(config->GetBool(key, false));
}

TEST_F(CommonFactory, EventClassesAreTheFrameworksOwn) {
    const struct {
        uint32 cid;
        uint32 eventId;
        const char* name;
    } cases[] = {
        {kCID_cZKEvent_OnChar, 63, "cZKEvent_OnChar"},
        {kCID_cZKEvent_OnKey, 96, "cZKEvent_OnKey"},
    };
    for (const auto& c : cases) {
        tAutoRefCount<cIZKEvent> event;
        ASSERT_TRUE(mFactory->CreateObject(c.cid, kIID_cIZKEvent, &event, __FILE__, __LINE__)) << c.cid;
        EXPECT_EQ(event->GetEventID(), c.eventId);
        EXPECT_STREQ(event->GetName(), c.name);
        EXPECT_EQ(event->GetPriority(), 10000u);
    }
}

TEST_F(CommonFactory, EventHandlerIsANewStoppedService) {
    tAutoRefCount<cIZKEventHandler> handler;
    ASSERT_TRUE(mFactory->CreateObject(kCID_cZKEventHandler, kIID_cIZKEventHandler, &handler, __FILE__, __LINE__));
    EXPECT_STREQ(handler->GetName(), "cZKEventHandler");
    EXPECT_EQ(handler->GetPriority(), 5u);
    EXPECT_FALSE(handler->PostEvent(nullptr)) << "not initialised";
}

TEST(CommonFactoryRegistration, FailsWithoutAFramework) {
    // Holds only if no earlier test in the process left a framework behind. kGet asks for the
    // existing one without making it.
    ASSERT_EQ(VQ(cIZKCOM::kGet), nullptr);
    EXPECT_FALSE(RegisterCommonFactory());
}

TEST(CommonFactoryRegistration, ServesItsClassesThroughTheFramework) {
    // Starts from no framework, so that the factory is registered with a new one.
    ZKTestDropSingleton();
    ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
    EXPECT_TRUE(RegisterCommonFactory());
    tAutoRefCount<cIConfig> config;
    EXPECT_TRUE(VQ()->CreateObject(kCID_cConfig, kIID_cIConfig, &config, __FILE__, __LINE__));
    EXPECT_NE(config.Get(), nullptr);
    // Given back by hand because the smart pointer would otherwise keep the config until the end
    // of the test, after the framework has been dropped.
    config.Release();
    VQ(cIZKCOM::kDropFramework);
    ZKTestDropSingleton();
}
