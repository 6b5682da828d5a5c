/*
 * Checks what an application gets from its base class when it overrides nothing: the interfaces it
 * answers, the vtable position of its operations and their default results. The tests create the
 * application through one helper and work on it through a counted interface pointer, so the
 * virtual calls take the same path as an outside caller's. A static counter in the test class
 * shows when the object is destroyed. The last test joins the parts by running start-up, a long
 * frame loop and shutdown on one object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assetkey.h"
#include "zkapplication.h"
#include "zkmemory.h"
#include "zkstring.h"

namespace {

// An application that overrides nothing, as a program's would start out.
class cBareApp : public cZKApplication {
public:
    // Static, so it can still be read after the object is gone. Applications destroyed in other
    // tests count too, so a test that reads it must reset it first.
    static int sDestroyed;
    ~cBareApp() override { ++sDestroyed; }
};
int cBareApp::sDestroyed = 0;

// The returned pointer holds the sole reference, so the application dies when that pointer leaves
// the test's scope.
tAutoRefCount<cIApplication> MakeApp() {
    cBareApp* app = new ZK_NEW(kMemSystem, "cBareApp") cBareApp();
    return tAutoRefCount<cIApplication>(app);
}

// The vtable slot of a virtual member function under the Itanium C++ ABI (x86-64): the
// pointer's first word is 1 + the byte offset into the vtable.
template <class F>
size_t SlotOf(F pmf) {
    // Mirrors the two words of a member function pointer under this ABI. For a virtual function
    // ptr is 1 plus the byte offset: 33 means offset 32, which is slot 4 with 8-byte entries.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    // Stops the build where member pointers have another size, since the copy below would then
    // read the wrong bytes.
    static_assert(sizeof(F) == sizeof rep);
    // The bytes are copied because the language has no cast from a member function pointer to an
    // integer.
    std::memcpy(&rep, &pmf, sizeof rep);
    return (rep.ptr - 1) / sizeof(void*);
}

}  // namespace

TEST(Application, AnswersTheObjectAndApplicationIdsOnly) {
    tAutoRefCount<cIApplication> app = MakeApp();
    const struct {
        uint32 iid;
        bool answers;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIApplication, true}, {kIID_cIFramework, false},
                 {kIID_cIZKService, false}, {kIID_cIPlugin, false}, {0, false}};
    for (const auto& c : cases) {
        // Starts out non-null, so the null expected after a refused query must have been written
        // by the call.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(app->QueryInterface(c.iid, &out), c.answers) << c.iid;
        if (c.answers) {
            EXPECT_EQ(out, static_cast<void*>(app.Get()));
            // Release returns the references left. 1 is the one held by app, so this also gives
            // back what the query took before the next case runs.
            EXPECT_EQ(app->Release(), 1) << "the query took one reference";
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST(Application, OperationsSitInTheirSlotOrder) {
    // After the four of cIObject; the virtual destructor takes two slots, so the object's
    // operations end at slot 4.
    EXPECT_EQ(SlotOf(&cIObject::Release), 4u);
    // The order of this list is the expected vtable order. Binary callers reach an operation by
    // its slot, so moving or inserting a virtual function in the interface breaks them even though
    // the source still compiles.
    const std::vector<size_t> slots = {
        SlotOf(&cIApplication::SetInstanceHandle),     SlotOf(&cIApplication::GetInstanceHandle),
        SlotOf(&cIApplication::AddLibraries),          SlotOf(&cIApplication::AddFactories),
        SlotOf(&cIApplication::AddServices),           SlotOf(&cIApplication::InitPreFramework),
        SlotOf(&cIApplication::OnAddLibrary),          SlotOf(&cIApplication::OnFactoriesAdded),
        SlotOf(&cIApplication::InitServices),          SlotOf(&cIApplication::InitApplication),
        SlotOf(&cIApplication::DeactivatePlugin),      SlotOf(&cIApplication::QueryPluginInterface),
        SlotOf(&cIApplication::GetPlugin),             SlotOf(&cIApplication::OnTick),
        SlotOf(&cIApplication::OnPostTick),            SlotOf(&cIApplication::OnIdle),
        SlotOf(&cIApplication::ReportProfile),         SlotOf(&cIApplication::ShutdownApplication),
        SlotOf(&cIApplication::ShutdownServices),      SlotOf(&cIApplication::ShutdownFactories),
        SlotOf(&cIApplication::ShutdownLibraries),     SlotOf(&cIApplication::ShutdownPostFramework),
    };
    // Guards the list itself: dropping an entry from its end would otherwise pass unnoticed.
    ASSERT_EQ(slots.size(), 22u);
    // Release sits in slot 4, so the first operation is in slot 5 and the last of the 22 in slot
    // 26.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], 5 + i) << "operation #" << i + 1;
}

TEST(Application, DefaultsOfEveryOperation) {
    tAutoRefCount<cIApplication> app = MakeApp();
    cAssetKey name("qxcmds");
    cZKString id("qxtwitch");
    float elapsed = 0.25f;
    // The results are widened to int64 so that one table can hold yes-or-no answers and numbers.
    // Start-up and shutdown steps answer 1, which lets the framework go on; lookups answer 0 for
    // not found, and the frame passes answer 0 as well.
    const struct {
        const char* name;
        std::function<int64()> call;
        int64 expected;
    } cases[] = {
        {"AddLibraries", [&] { return int64(app->AddLibraries()); }, 1},
        {"AddFactories", [&] { return int64(app->AddFactories()); }, 1},
        {"AddServices", [&] { return int64(app->AddServices()); }, 1},
        {"InitPreFramework", [&] { return int64(app->InitPreFramework()); }, 1},
        {"OnAddLibrary", [&] { return int64(app->OnAddLibrary(&name)); }, 1},
        {"OnAddLibrary(null)", [&] { return int64(app->OnAddLibrary(nullptr)); }, 1},
        {"OnFactoriesAdded", [&] { return int64(app->OnFactoriesAdded()); }, 1},
        {"InitServices", [&] { return int64(app->InitServices()); }, 1},
        {"InitApplication", [&] { return int64(app->InitApplication()); }, 1},
        {"DeactivatePlugin", [&] { return int64(app->DeactivatePlugin(nullptr)); }, 1},
        {"QueryPluginInterface", [&] { return int64(app->QueryPluginInterface(kIID_cIQXCmds, nullptr)); }, 0},
        {"GetPlugin", [&] { return int64(app->GetPlugin(id, nullptr)); }, 0},
        {"OnTick", [&] { return int64(app->OnTick(1, elapsed)); }, 0},
        {"OnPostTick", [&] { return int64(app->OnPostTick(1, elapsed)); }, 0},
        {"OnIdle", [&] { return int64(app->OnIdle(0, elapsed)); }, 0},
        {"ShutdownApplication", [&] { return int64(app->ShutdownApplication()); }, 1},
        {"ShutdownServices", [&] { return int64(app->ShutdownServices()); }, 1},
        {"ShutdownFactories", [&] { return int64(app->ShutdownFactories()); }, 1},
        {"ShutdownLibraries", [&] { return int64(app->ShutdownLibraries()); }, 1},
        {"ShutdownPostFramework", [&] { return int64(app->ShutdownPostFramework()); }, 1},
    };
    // Each lambda runs here, not where the table is built, so the calls happen in table order on
    // the same application.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_EQ(elapsed, 0.25f) << "the frame passes leave elapsed alone";
}

TEST(Application, InstanceHandleIsNotKeptByTheBase) {
    tAutoRefCount<cIApplication> app = MakeApp();
    EXPECT_EQ(app->GetInstanceHandle(), nullptr);
    // Any non-null address will do as a handle; it is never used as a module.
    int module = 0;
    app->SetInstanceHandle(&module);
    EXPECT_EQ(app->GetInstanceHandle(), nullptr);
    app->ReportProfile();  // does nothing, and needs no profiler
}

TEST(Application, FailedLookupsLeaveTheOutParameterNull) {
    tAutoRefCount<cIApplication> app = MakeApp();
    int dummy = 0;
    // Both out parameters start at a real address, so a null afterwards proves that the failed
    // lookup cleared them. The pointers are compared and never followed.
    void* iface = &dummy;
    EXPECT_FALSE(app->QueryPluginInterface(kIID_cIQXCmds, &iface));
    EXPECT_EQ(iface, nullptr);
    cIPlugin* plugin = reinterpret_cast<cIPlugin*>(&dummy);
    EXPECT_FALSE(app->GetPlugin(cZKString("qxloyalty"), &plugin));
    EXPECT_EQ(plugin, nullptr);
}

TEST(Application, BareApplicationPassesEveryStageAndNeverEndsTheLoop) {
    // Earlier tests in the same process have already destroyed applications and raised the
    // counter.
    cBareApp::sDestroyed = 0;
    {
        tAutoRefCount<cIApplication> app = MakeApp();
        // A plain pointer for the lambdas to capture. It takes no reference and is valid only
        // inside this block, while app lives.
        cIApplication* a = app.Get();
        // Start-up in the framework's order, then the unwinding a failed start would take.
        const std::vector<std::function<bool()>> startup = {
            [a] { return a->InitPreFramework(); }, [a] { return a->AddLibraries(); },
            [a] { return a->AddFactories(); },     [a] { return a->OnFactoriesAdded(); },
            [a] { return a->AddServices(); },      [a] { return a->InitServices(); },
            [a] { return a->InitApplication(); },
        };
        for (size_t i = 0; i < startup.size(); ++i) EXPECT_TRUE(startup[i]()) << "start-up step " << i;

        float elapsed = 0.0f;
        uint32 tick = 0;
        for (uint32 frame = 0; frame < 1000; ++frame) {
            // Ticks run on every eighth frame and idle on all of them: 1000 frames give 125 ticks.
            if (frame % 8 == 0) {
                ++tick;
                // ASSERT leaves the test at the first non-zero answer, so a broken default does
                // not print a failure for each frame.
                ASSERT_EQ(a->OnTick(tick, elapsed), 0);
                ASSERT_EQ(a->OnPostTick(tick, elapsed), 0);
            }
            ASSERT_EQ(a->OnIdle(frame, elapsed), 0);
        }

        const std::vector<std::function<bool()>> shutdown = {
            [a] { return a->ShutdownApplication(); }, [a] { return a->ShutdownServices(); },
            [a] { return a->ShutdownFactories(); },   [a] { return a->ShutdownLibraries(); },
            [a] { return a->ShutdownPostFramework(); },
        };
        for (size_t i = 0; i < shutdown.size(); ++i) EXPECT_TRUE(shutdown[i]()) << "shutdown step " << i;
        // Still alive after the last shutdown step: shutting down does not release the
        // application, the end of app's scope does.
        EXPECT_EQ(cBareApp::sDestroyed, 0);
    }
    EXPECT_EQ(cBareApp::sDestroyed, 1) << "the last reference frees the application";
}
