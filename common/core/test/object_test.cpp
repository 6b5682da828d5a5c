/*
 * Checks reference counting and interface lookup of the object templates, using small local
 * classes as subjects. The concrete classes count their destruction in one global that the fixture
 * clears before each test, so a test can tell exactly when an object died. A new object has count
 * zero, so a smart pointer or an AddRef must take it, and the drop back to zero destroys it.
 * QueryInterface adds a reference when it succeeds, which a test gives back with Release or leaves
 * to the smart pointer that received it.
 */
#include <gtest/gtest.h>

#include "assetkey.h"
#include "zkobject.h"

namespace {

int gDestroyed = 0;

class cIWebSocketLike : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIVQWebSocket;
};
class cWebSocketLike : public tAtomicKnown<cIWebSocketLike> {
public:
    ~cWebSocketLike() override { ++gDestroyed; }
};

class cIBase : public cIObject {
public:
    static constexpr uint32 kIID = 300;
};
class cIDerived : public cIBase {
public:
    static constexpr uint32 kIID = 301;
};
class cTwo : public tAtomicUnknownTwo<cIDerived, cIBase> {
public:
    ~cTwo() override { ++gDestroyed; }
};

// A record-like object with an input and an output side: the hand-written QueryInterface.
class cIIn : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKIStream;
    virtual int In() = 0;
};
class cIOut : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKOStream;
    virtual int Out() = 0;
};
class cIRec : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKRecord;
};
// Each of the three bases brings its own cIObject, so a plain cast from this class to cIObject
// would be ambiguous. The casts below therefore name the branch they go through.
class cRecordLike : public tAtomicUnknown<cIRec>, public cIIn, public cIOut {
public:
    ~cRecordLike() override { ++gDestroyed; }
    bool QueryInterface(uint32 iid, void** out) override {
        // The counted object is the same in each case; only the pointer handed out differs. A
        // cIObject request gets the cIRec branch, so both ids give one address.
        switch (iid) {
            case kIID_cIObject:
            case kIID_cIZKRecord:
                return ZKAnswer(static_cast<cIRec*>(this), static_cast<cIRec*>(this), out);
            case kIID_cIZKIStream:
                return ZKAnswer(static_cast<cIRec*>(this), static_cast<cIIn*>(this), out);
            case kIID_cIZKOStream:
                return ZKAnswer(static_cast<cIRec*>(this), static_cast<cIOut*>(this), out);
            default:
                *out = nullptr;
                return false;
        }
    }
    // One override serves calls made through all three bases, so a reference taken or dropped
    // through cIIn or cIOut reaches the counter in the tAtomicUnknown base.
    int32 AddRef() override { return tAtomicUnknown<cIRec>::AddRef(); }
    int32 Release() override { return tAtomicUnknown<cIRec>::Release(); }
    int In() override { return 15; }
    int Out() override { return 116; }
};

class ObjectModel : public ::testing::Test {
protected:
    void SetUp() override { gDestroyed = 0; }
};

}  // namespace

TEST_F(ObjectModel, FreshObjectHasCountZeroAndDiesWithItsSmartPointer) {
    cTwo* raw = new cTwo;
    EXPECT_EQ(raw->GetRefCount(), 0);
    {
        tAutoRefCount<cIDerived> p(raw);
        EXPECT_EQ(raw->GetRefCount(), 1);
    }
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ObjectModel, QueryInterfaceAnswersPerTemplate) {
    struct {
        uint32 iid;
        bool key;       // tUnknown<cIAssetKey>
        bool socket;    // tAtomicKnown<cIVQWebSocket>
        bool two;       // tAtomicUnknownTwo<cIDerived, cIBase>
    } cases[] = {
        {kIID_cIObject, true, false, true}, {kIID_cIAssetKey, true, false, false},
        {kIID_cIFactory, false, false, false}, {kIID_cIVQWebSocket, false, true, false},
        {300, false, false, true}, {301, false, false, true},
    };
    cAssetKey* key = new cAssetKey();
    cWebSocketLike* ws = new cWebSocketLike();
    cTwo* two = new cTwo();
    // These holders keep each count at one, so the Release inside the loop returns to one instead
    // of destroying the object.
    tAutoRefCount<cIAssetKey> holdKey(key);
    tAutoRefCount<cIWebSocketLike> holdWs(ws);
    tAutoRefCount<cIDerived> holdTwo(two);
    for (const auto& c : cases) {
        struct {
            cIObject* obj;
            bool expect;
            int32 (*count)(cIObject*);
        } objs[] = {
            {key, c.key, [](cIObject* o) { return static_cast<cAssetKey*>(o)->GetRefCount(); }},
            {static_cast<cIObject*>(ws), c.socket, [](cIObject* o) { return static_cast<cWebSocketLike*>(o)->GetRefCount(); }},
            {static_cast<cIObject*>(two), c.two, [](cIObject* o) { return static_cast<cTwo*>(o)->GetRefCount(); }},
        };
        for (const auto& o : objs) {
            // Starts as a non-null dummy, so a null afterwards proves that the failed call wrote
            // it.
            void* out = reinterpret_cast<void*>(0x1);
            int32 before = o.count(o.obj);
            bool ok = o.obj->QueryInterface(c.iid, &out);
            EXPECT_EQ(ok, o.expect) << "iid " << c.iid;
            if (ok) {
                EXPECT_EQ(out, static_cast<void*>(o.obj));
                EXPECT_EQ(o.count(o.obj), before + 1);
                o.obj->Release();
            } else {
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(o.count(o.obj), before);
            }
        }
    }
}

TEST_F(ObjectModel, TwoBaseObjectHandsOutDistinctSubObjectsSharingOneCount) {
    cRecordLike* rec = new cRecordLike;
    tAutoRefCount<cIRec> hold(rec);
    void* asRecord = nullptr;
    void* asIn = nullptr;
    void* asOut = nullptr;
    ASSERT_TRUE(rec->QueryInterface(kIID_cIZKRecord, &asRecord));
    ASSERT_TRUE(rec->QueryInterface(kIID_cIZKIStream, &asIn));
    ASSERT_TRUE(rec->QueryInterface(kIID_cIZKOStream, &asOut));
    EXPECT_NE(asIn, asRecord);
    EXPECT_NE(asOut, asRecord);
    EXPECT_NE(asIn, asOut);
    // A void pointer must be cast back to the very interface that was asked for, because the three
    // addresses differ.
    EXPECT_EQ(static_cast<cIIn*>(asIn)->In(), 15);
    EXPECT_EQ(static_cast<cIOut*>(asOut)->Out(), 116);
    // One reference from the holder plus three from the successful queries.
    EXPECT_EQ(rec->GetRefCount(), 4);
    // Releasing through any sub-object drops the one shared count.
    EXPECT_EQ(static_cast<cIIn*>(asIn)->Release(), 3);
    EXPECT_EQ(static_cast<cIOut*>(asOut)->Release(), 2);
    EXPECT_EQ(static_cast<cIRec*>(asRecord)->Release(), 1);
    hold.Release();
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ObjectModel, AutoRefCountAssignmentAndOutParameter) {
    cTwo* a = new cTwo;
    cTwo* b = new cTwo;
    tAutoRefCount<cIDerived> p(a);
    // Dropping the old pointer before taking the new one would bring the count from 1 to 0 and
    // destroy the object.
    p = a;  // self-assignment through the raw pointer
    EXPECT_EQ(a->GetRefCount(), 1);
    p = p;  // and through the smart pointer
    EXPECT_EQ(a->GetRefCount(), 1);
    tAutoRefCount<cIDerived> q(p);
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_EQ(q.GetIID(), 301u);
    q = b;
    EXPECT_EQ(a->GetRefCount(), 1);
    EXPECT_EQ(b->GetRefCount(), 1);

    // operator& drops the held object before handing out the field.
    void** field = &q;
    EXPECT_EQ(gDestroyed, 1) << "b was released by operator&";
    EXPECT_EQ(q.Get(), nullptr);
    // The query's reference passes to q through the raw field, so together with p the count is 2.
    ASSERT_TRUE(a->QueryInterface(301, field));
    EXPECT_EQ(q.Get(), a);
    EXPECT_EQ(a->GetRefCount(), 2);
    EXPECT_EQ(*q.GetAddress(), a);
}

TEST_F(ObjectModel, SecondHolderKeepsTheObjectAlive) {
    cTwo* a = new cTwo;
    a->AddRef();
    a->AddRef();
    // Release returns the count that is left: 2 becomes 1, then 0, and only the second call
    // destroys.
    EXPECT_EQ(a->Release(), 1);
    EXPECT_EQ(gDestroyed, 0);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(gDestroyed, 1);
}
