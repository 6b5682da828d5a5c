#pragma once
// Events: reference-counted notifications that producers on any thread hand to the event handler,
// which delivers them to the subscribed callbacks on the main thread. An event class's event id
// is its class's kIID, so a receiver checks the type with GetEventID() == cSomeEvent::kIID.
#include "zkobject.h"

// Event ids of the framework's own event classes. The classes of the ids that carry the data of
// one subsystem (connections, packets, asset I/O...) live in that subsystem.
enum eZKEventId : uint32 {
    kEID_OnChar = 63,
    kEID_OnKey = 96,
    kEID_OnConnection = 222,
    kEID_OnPacket = 223,
    kEID_OnRequestHead = 224,
    kEID_OnTriggerSFX = 242,
    kEID_OnActivateGame = 270,
    kEID_OnWriteNotify = 313,
    kEID_OnAsyncRead = 337,
    kEID_OnNATAddPortMapping = 348,
    kEID_OnConfig = 351,
    kEID_OnAsyncWrite = 353,
    kEID_OnAsyncSHA1HashCheck = 355,
    kEID_OnLogin = 413,
    kEID_OnControl = 417,
};

// The slot order is the binary interface separately built modules rely on.
class cIZKEvent : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKEvent;

    // The priority a subscriber registers its callback with (lower runs first).
    enum ePriority : int32 {
        kPriorityFirst = 1,  // moderation: sees chat before anyone else can consume it
        kPrioritySecond = 2,
        kPriorityDefault = 10000,  // every other subscriber
    };

    virtual uint32 GetEventID() = 0;
    // The concrete class's name ("cZKEvent_OnKey").
    virtual const char* GetName() = 0;
    // The creation time in framework milliseconds, or the due time of timed posting.
    virtual uint64 GetData() = 0;
    virtual void SetData(uint64 data) = 0;
    // Queue priority: below kDefaultEventPriority an event overtakes the waiting ones.
    virtual uint32 GetPriority() = 0;
    virtual void SetPriority(uint32 priority) = 0;
    virtual bool IsLowerPriority(cIZKEvent* other) = 0;
    // True when this priority is below the other's, compared unsigned.
    virtual bool ComparePriorityLess(cIZKEvent* other) = 0;
    virtual bool IsHigherPriority(cIZKEvent* other) = 0;
    virtual bool ComparePriorityGreater(cIZKEvent* other) = 0;
};

// The queue priority of a new event.
constexpr uint32 kDefaultEventPriority = 10000;

// The base of every event class. A subclass passes its id to the constructor and overrides only
// GetName (and its destructor). Allocate events with the tagged new in the "events" category,
// placed from the top, labelled with the class name:
//     new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnKey") cZKEvent_OnKey()
// The producer sets the fields before posting; nothing changes them afterwards, so the queue's
// lock is all the publication they need.
class cZKEvent : public tAtomicUnknown<cIZKEvent> {
public:
    // Priority kDefaultEventPriority; data = the framework clock in milliseconds.
    explicit cZKEvent(uint32 eventId);
    ~cZKEvent() override;

    uint32 GetEventID() override { return mEventId; }
    const char* GetName() override = 0;
    uint64 GetData() override { return mData; }
    void SetData(uint64 data) override { mData = data; }
    uint32 GetPriority() override { return mPriority; }
    void SetPriority(uint32 priority) override { mPriority = priority; }
    bool IsLowerPriority(cIZKEvent* other) override { return ComparePriorityLess(other); }
    bool ComparePriorityLess(cIZKEvent* other) override;
    bool IsHigherPriority(cIZKEvent* other) override { return ComparePriorityGreater(other); }
    bool ComparePriorityGreater(cIZKEvent* other) override;

private:
    uint32 mPriority;
    uint32 mEventId;
    uint64 mData;
};

// Four floats; w is 1 unless set. Also carries 3-D sound positions and colour points.
class cVector4 {
public:
    cVector4() : x(0.0f), y(0.0f), z(0.0f), w(1.0f) {}
    cVector4(float inX, float inY, float inZ) : x(inX), y(inY), z(inZ), w(1.0f) {}
    cVector4(const cVector4& other) = default;
    cVector4& operator=(const cVector4& other) = default;

    float x;
    float y;
    float z;
    float w;
};

// A character typed. Nothing reads or writes fields of its own.
class cZKEvent_OnChar : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnChar;
    cZKEvent_OnChar() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnChar"; }
};

// A key, character, touch or mouse-button change; the input service fills the fields.
class cZKEvent_OnKey : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnKey;
    enum eState : int32 { kPressed = 0, kReleased = 1, kDown = 2 };

    cZKEvent_OnKey() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnKey"; }

    // Zero until the producer sets them, so a half-filled event never carries stray values.
    int32 mKey = 0;
    int32 mState = kPressed;
    uint8 mControl = 0;
    uint8 mAlt = 0;
    uint8 mShift = 0;
    int32 mReserved = 0;
    int32 mMouseX = 0;
    int32 mMouseY = 0;
    int32 mWheel = 0;
    cVector4 mPick;
};
