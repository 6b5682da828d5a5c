// Events, callbacks and NewCallback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcallback.h"
#include "zkcom_api.h"
#include "zkevent.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zktest_support.h"

namespace {

constexpr uint32 kTestEventId = 7001;

class cTestEvent : public cZKEvent {
public:
    static constexpr uint32 kIID = kTestEventId;
    // The id passed to the base is the class's own kIID, so an event and its class agree on the
    // number.
    explicit cTestEvent(int value = 0, std::atomic<int>* destroyed = nullptr)
        : cZKEvent(kIID), mValue(value), mDestroyed(destroyed) {}
    ~cTestEvent() override {
        if (mDestroyed) ++*mDestroyed;
    }
    const char* GetName() override { return "cTestEvent"; }
    int mValue;
    std::atomic<int>* mDestroyed;
};

// An event class whose cIZKEvent part does not start at the object's address.
struct cLeadingBase {
    virtual ~cLeadingBase() {}
    // Together with the vtable pointer this puts 32 bytes in front of the next base on a 64-bit
    // build.
    int64 mPad[3] = {1, 2, 3};
};
// The order of the bases matters: cLeadingBase comes first and pushes the event part away from the
// object's address.
class cOffsetEvent : public cLeadingBase, public cZKEvent {
public:
    static constexpr uint32 kIID = 7002;
    cOffsetEvent() : cZKEvent(kIID) {}
    const char* GetName() override { return "cOffsetEvent"; }
    int mValue = 42;
};

// A subscriber: records what its handler operations see.
class cOwner : public tUnknown<cIObject> {
public:
    uint32 OnTest(cTestEvent* event) {
        // -1 stands for a null event, so a lost argument shows up in the list instead of crashing
        // the test.
        mSeen.push_back(event ? event->mValue : -1);
        return mResult;
    }
    uint32 OnOffset(cOffsetEvent* event) {
        mOffsetValue = event ? event->mValue : -1;
        return 1;
    }
    uint32 OnNumber(int* number) {
        mSeen.push_back(*number);
        // Returns the number itself, which lets a test see that the owner's result comes back
        // through Invoke.
        return static_cast<uint32>(*number);
    }
    std::vector<int> mSeen;
    int mOffsetValue = 0;
    uint32 mResult = 0;
};

// Serves the events and also the owners and callbacks used below. The returned pointer holds the
// one reference, so the object is freed at the end of the test.
template <class T, class... A>
tAutoRefCount<T> MakeEvent(A&&... args) {
    return tAutoRefCount<T>(new ZK_NEW(kMemMisc, "test object") T(std::forward<A>(args)...));
}

// The process framework, whose clock events read.
class EventClock : public ::testing::Test {
protected:
    // Starts from an empty process state and then creates the singleton and its framework. A
    // failed ASSERT here keeps the test body from running without a clock.
    void SetUp() override {
        ZKTestDropSingleton();
        ASSERT_NE(VQ(cIZKCOM::kCreate), nullptr);
        ASSERT_NE(VQ()->Framework(), nullptr);
    }
    void TearDown() override {
        // The framework goes first, while the singleton that holds it still exists.
        VQ(cIZKCOM::kDropFramework);
        ZKTestDropSingleton();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(EventClock, NewEventHasDefaultPriorityAndItsCreationTime) {
    // The clock is read on both sides of the construction and the event's value must lie between,
    // so the test needs no exact time and does not depend on the machine's speed.
    const uint64 before = GetFrameworkTime(kTimeMilliseconds);
    tAutoRefCount<cTestEvent> event(new ZK_NEW_TOP(kMemEvents, "cTestEvent") cTestEvent());
    const uint64 after = GetFrameworkTime(kTimeMilliseconds);
    EXPECT_EQ(event->GetPriority(), 10000u);
    EXPECT_GE(event->GetData(), before);
    EXPECT_LE(event->GetData(), after);
}

TEST(Event, WithoutAFrameworkTheDataValueIsZero) {
    // Another test may have left a singleton behind, and its framework would supply a time.
    ZKTestDropSingleton();
    cTestEvent event;
    EXPECT_EQ(event.GetData(), 0u);
}

TEST(Event, FieldsAndIdentity) {
    cTestEvent event(5);
    EXPECT_EQ(event.GetEventID(), kTestEventId);
    EXPECT_STREQ(event.GetName(), "cTestEvent");
    // 48 bits set, so a value squeezed through 32 bits on the way would not come back whole.
    event.SetData(0xFFFFFFFFFFFFull);
    EXPECT_EQ(event.GetData(), 0xFFFFFFFFFFFFull);
    event.SetPriority(20);
    EXPECT_EQ(event.GetPriority(), 20u);
}

TEST(Event, AnswersObjectAndEventInterfacesOnly) {
    auto event = MakeEvent<cTestEvent>();
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIZKEvent, true}, {kIID_cICallbackBase, false}, {92, false}};
    for (const auto& c : cases) {
        // A non-null start makes the null after a refused query meaningful.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(event->QueryInterface(c.iid, &out), c.answered) << c.iid;
        if (c.answered) {
            // Cast to the interface before comparing, because a base class part may have another
            // address than the object itself.
            EXPECT_EQ(out, static_cast<void*>(static_cast<cIZKEvent*>(event.Get())));
            // One reference from MakeEvent and one from the query; the Release below restores the
            // count for the next case.
            EXPECT_EQ(event->GetRefCount(), 2);
            event->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

// With signed numbers 0xFFFFFFFF would be -1 and rank below 10000, and 0x80000000 would rank below
// 0. Equal priorities are neither less nor greater.
TEST(Event, PrioritiesCompareUnsigned) {
    const struct {
        uint32 mine;
        uint32 other;
        bool less;
        bool greater;
    } cases[] = {
        {0xFFFFFFFFu, 10000, false, true}, {10000, 0xFFFFFFFFu, true, false}, {1, 2, true, false},
        {10000, 10000, false, false},      {0, 0x80000000u, true, false},
    };
    for (const auto& c : cases) {
        cTestEvent a, b;
        a.SetPriority(c.mine);
        b.SetPriority(c.other);
        EXPECT_EQ(a.ComparePriorityLess(&b), c.less) << c.mine << " vs " << c.other;
        EXPECT_EQ(a.IsLowerPriority(&b), c.less) << c.mine << " vs " << c.other;
        EXPECT_EQ(a.ComparePriorityGreater(&b), c.greater) << c.mine << " vs " << c.other;
        EXPECT_EQ(a.IsHigherPriority(&b), c.greater) << c.mine << " vs " << c.other;
    }
}

TEST(Event, ComparingWithNullIsFalse) {
    cTestEvent a;
    EXPECT_FALSE(a.ComparePriorityLess(nullptr));
    EXPECT_FALSE(a.ComparePriorityGreater(nullptr));
}

TEST(Event, LowerAndHigherGoThroughTheOverridableComparisons) {
    // A class that reverses the order: the convenience forms follow it.
    class cReversed : public cTestEvent {
    public:
        // The base comparison is named in full to bypass the virtual call. Without the qualifier
        // the two overrides would call each other without end.
        bool ComparePriorityLess(cIZKEvent* other) override { return cZKEvent::ComparePriorityGreater(other); }
        bool ComparePriorityGreater(cIZKEvent* other) override { return cZKEvent::ComparePriorityLess(other); }
    };
    cReversed a;
    cTestEvent b;
    a.SetPriority(1);
    b.SetPriority(2);
    // 1 is below 2, so the plain order would answer yes here; the reversed answer shows that the
    // convenience call went through the override.
    EXPECT_FALSE(a.IsLowerPriority(&b));
    EXPECT_TRUE(a.IsHigherPriority(&b));
}

TEST(Event, FrameworkEventClasses) {
    auto onChar = MakeEvent<cZKEvent_OnChar>();
    auto onKey = MakeEvent<cZKEvent_OnKey>();
    // Ids are written as numbers and not through the class constants, so renumbering an event
    // makes the test fail.
    EXPECT_EQ(onChar->GetEventID(), 63u);
    EXPECT_STREQ(onChar->GetName(), "cZKEvent_OnChar");
    EXPECT_EQ(onKey->GetEventID(), 96u);
    EXPECT_STREQ(onKey->GetName(), "cZKEvent_OnKey");
    EXPECT_EQ(onKey->mKey, 0);
    EXPECT_EQ(onKey->mState, cZKEvent_OnKey::kPressed);
    EXPECT_EQ(onKey->mPick.x, 0.0f);
    EXPECT_EQ(onKey->mPick.y, 0.0f);
    EXPECT_EQ(onKey->mPick.z, 0.0f);
    EXPECT_EQ(onKey->mPick.w, 1.0f);
    EXPECT_EQ(onKey->GetPriority(), 10000u);
}

TEST(Vector4, ConstructorsAndAssignment) {
    cVector4 zero;
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.w, 1.0f);
    cVector4 point(1.5f, -2.0f, 3.25f);
    EXPECT_EQ(point.x, 1.5f);
    EXPECT_EQ(point.y, -2.0f);
    EXPECT_EQ(point.z, 3.25f);
    EXPECT_EQ(point.w, 1.0f);
    cVector4 copy;
    // Both w values differ from the default 1, so an assignment that skipped w or reset it would
    // be noticed.
    copy.w = 7.0f;
    point.w = 0.5f;
    copy = point;
    EXPECT_EQ(copy.x, 1.5f);
    EXPECT_EQ(copy.w, 0.5f) << "assignment copies all four";
}

// ---------------------------------------------------------------------------------------------
// Callbacks

TEST(Callback, EmptyFilterCallsTheOwnerEveryTime) {
    auto owner = MakeEvent<cOwner>();
    owner->mResult = 7;
    // The {} is an empty filter, which lets every argument through.
    tAutoRefCount<CallbackBase> cb(NewCallback<cOwner, cTestEvent>(owner.Get(), &cOwner::OnTest, {}, "cOwner::OnTest"));
    ASSERT_NE(cb.Get(), nullptr);
    cTestEvent a(1), b(2);
    // Invoke takes pointers to unrelated types, an int as well as an event, so the compiler cannot
    // adjust the address. An event has to be handed over as its cIZKEvent part, which is where the
    // callback starts from.
    EXPECT_EQ(cb->Invoke(static_cast<cIZKEvent*>(&a)), 7u);
    EXPECT_EQ(cb->Invoke(static_cast<cIZKEvent*>(&b)), 7u);
    EXPECT_EQ(owner->mSeen, (std::vector<int>{1, 2}));
}

TEST(Callback, FilterDecidesWhetherTheOwnerIsCalled) {
    auto owner = MakeEvent<cOwner>();
    owner->mResult = 3;
    tAutoRefCount<CallbackBase> cb(NewCallback<cOwner, cTestEvent>(
        owner.Get(), &cOwner::OnTest, [](cTestEvent* e) { return e->mValue % 2 == 0; }, "cOwner::OnTest"));
    const struct {
        int value;
        uint32 result;
    } cases[] = {{1, 0}, {2, 3}, {3, 0}, {4, 3}};
    for (const auto& c : cases) {
        cTestEvent e(c.value);
        EXPECT_EQ(cb->Invoke(static_cast<cIZKEvent*>(&e)), c.result) << c.value;
    }
    EXPECT_EQ(owner->mSeen, (std::vector<int>{2, 4})) << "filtered-out arguments never reach the owner";
}

TEST(Callback, EventWhoseBaseIsNotAtItsStartArrivesWhole) {
    auto owner = MakeEvent<cOwner>();
    tAutoRefCount<CallbackBase> cb(
        NewCallback<cOwner, cOffsetEvent>(owner.Get(), &cOwner::OnOffset, {}, "cOwner::OnOffset"));
    cOffsetEvent event;
    // This conversion moves the pointer past the leading base.
    cIZKEvent* asEvent = &event;
    ASSERT_NE(static_cast<void*>(asEvent), static_cast<void*>(&event)) << "the layout this test needs";
    // The callback has to move the pointer back to the whole object; reading mValue through the
    // unadjusted address would not find 42.
    EXPECT_EQ(cb->Invoke(asEvent), 1u);
    EXPECT_EQ(owner->mOffsetValue, 42);
}

TEST(Callback, ArgumentNeedNotBeAnEvent) {
    auto owner = MakeEvent<cOwner>();
    tAutoRefCount<CallbackBase> cb(NewCallback<cOwner, int>(
        owner.Get(), &cOwner::OnNumber, [](int* n) { return *n > 0; }, "cOwner::OnNumber"));
    // The filter refuses -1, so the 0 below is Invoke's own answer and not the owner's, which
    // would have been -1 as an unsigned number.
    int five = 5, minus = -1;
    EXPECT_EQ(cb->Invoke(&five), 5u);
    EXPECT_EQ(cb->Invoke(&minus), 0u);
    EXPECT_EQ(owner->mSeen, (std::vector<int>{5}));
}

TEST(Callback, BaseInvokeReturnsZero) {
    class cBare : public CallbackBase {
    public:
        // Overridden just so that the class can be created; Invoke stays the base version, which
        // is what the test is after.
        bool IsOwner(cIObject*) override { return false; }
    };
    auto bare = MakeEvent<cBare>();
    int x = 1;
    EXPECT_EQ(bare->Invoke(&x), 0u);
}

TEST(Callback, IsOwnerComparesTheOwnersIdentity) {
    auto owner = MakeEvent<cOwner>();
    // Of the same class as the owner, so a comparison by type alone would wrongly accept it.
    auto stranger = MakeEvent<cOwner>();
    tAutoRefCount<CallbackBase> cb(NewCallback<cOwner, cTestEvent>(owner.Get(), &cOwner::OnTest, {}, "cOwner::OnTest"));
    // The count is compared at the end because finding an object's identity takes a reference for
    // a moment, also when the answer is no.
    const int32 before = owner->GetRefCount();
    EXPECT_TRUE(cb->IsOwner(owner.Get()));
    EXPECT_FALSE(cb->IsOwner(stranger.Get()));
    EXPECT_FALSE(cb->IsOwner(nullptr));
    EXPECT_FALSE(cb->IsOwner(cb.Get())) << "the callback itself is not its owner";
    EXPECT_EQ(owner->GetRefCount(), before) << "the reference the test took is given back";
}

TEST(Callback, AnswersObjectAndCallbackInterfaces) {
    auto owner = MakeEvent<cOwner>();
    tAutoRefCount<CallbackBase> cb(NewCallback<cOwner, cTestEvent>(owner.Get(), &cOwner::OnTest, {}, "cOwner::OnTest"));
    void* out = nullptr;
    EXPECT_TRUE(cb->QueryInterface(kIID_cICallbackBase, &out));
    // A successful query adds a reference that cb does not know about; without this the callback
    // would never be freed.
    cb->Release();
    EXPECT_TRUE(cb->QueryInterface(kIID_cIObject, &out));
    cb->Release();
    // out still holds the address from the query before, so the null below shows that a refused
    // query clears it.
    EXPECT_FALSE(cb->QueryInterface(kIID_cIZKEvent, &out));
    EXPECT_EQ(out, nullptr);
}

TEST(Callback, NewCallbackStartsAtZeroAndTheLastReleaseFreesIt) {
    auto owner = MakeEvent<cOwner>();
    const int32 ownerCount = owner->GetRefCount();
    // The filter's captured state shows when the callback is gone.
    auto probe = std::make_shared<int>(0);
    // Watches without owning, so it expires as soon as the last shared_ptr is gone.
    std::weak_ptr<int> watch = probe;
    Callback<cOwner, cTestEvent>* raw = NewCallback<cOwner, cTestEvent>(
        owner.Get(), &cOwner::OnTest, [probe](cTestEvent*) { return true; }, "cOwner::OnTest");
    // Leaves the copy captured by the filter as the only owner, which ties the life of the number
    // to that of the callback.
    probe.reset();
    ASSERT_NE(raw, nullptr);
    // Nobody holds the new callback yet. It has to go into a counting pointer, whose release then
    // frees it.
    EXPECT_EQ(raw->GetRefCount(), 0);
    EXPECT_EQ(raw->GetOwner(), owner.Get());
    // The callback does not keep its owner alive, so the owner has to outlive it or drop it first.
    EXPECT_EQ(owner->GetRefCount(), ownerCount) << "the owner is held without a reference";
    {
        tAutoRefCount<CallbackBase> member(raw);
        EXPECT_EQ(raw->GetRefCount(), 1);
        EXPECT_FALSE(watch.expired());
        // Takes the count from 1 to 0 and frees the callback; raw must not be used after this.
        member = nullptr;
        EXPECT_TRUE(watch.expired()) << "reset freed the callback and its filter";
    }
}

TEST(Callback, OwnerExceptionsPassThroughInvoke) {
    class cThrower : public tUnknown<cIObject> {
    public:
        uint32 OnTest(cTestEvent*) { throw std::runtime_error("owner failed"); }
    };
    auto owner = MakeEvent<cThrower>();
    tAutoRefCount<CallbackBase> cb(
        NewCallback<cThrower, cTestEvent>(owner.Get(), &cThrower::OnTest, {}, "cThrower::OnTest"));
    cTestEvent e;
    // Invoke neither catches the exception nor turns it into a result, so the code that dispatches
    // the event has to deal with it.
    EXPECT_THROW(cb->Invoke(static_cast<cIZKEvent*>(&e)), std::runtime_error) << "the handler reports it, not Invoke";
}
