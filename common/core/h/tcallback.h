#pragma once
// Callbacks: one member operation of an owner bound to one argument type, with an optional
// filter. Subscribers hand them to the event handler per event id; the web server, the database
// layer and the asset manager keep their own.
//
// The subscription pattern:
//     mOnMsg = NewCallback<cQXFoo, cChannelMsg>(this, &cQXFoo::OnChannelMsg, {}, "cQXFoo::OnChannelMsg");
//     handler->AddHandler(cChannelMsg::kIID, cIZKEvent::kPriorityDefault, mOnMsg);
//     ...
//     handler->RemoveHandler(cChannelMsg::kIID, mOnMsg);
//     mOnMsg = nullptr;
// The owner is held without a reference, so it must remove its registrations before it goes.
#include <functional>
#include <type_traits>
#include <utility>

#include "zkevent.h"
#include "zkmemory.h"
#include "zkobject.h"

class cICallbackBase : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cICallbackBase;
};

class CallbackBase : public tAtomicUnknown<cICallbackBase> {
public:
    // The argument is the template's argument object; an event goes in as its cIZKEvent
    // pointer (what the event handler holds). A non-zero result consumes the event.
    virtual uint32 Invoke(void* /*argument*/) { return 0; }
    // True when `object` is the owner's cIObject identity.
    virtual bool IsOwner(cIObject* object) = 0;
};

template <class Owner, class Event>
class Callback : public CallbackBase {
public:
    typedef uint32 (Owner::*tMember)(Event*);
    typedef std::function<bool(Event*)> tFilter;

    Callback(Owner* owner, tMember member, const tFilter& filter) : mOwner(owner), mMember(member), mFilter(filter) {}

    uint32 Invoke(void* argument) override {
        Event* arg = Cast(argument);
        if (mFilter && !mFilter(arg)) return 0;
        return (mOwner->*mMember)(arg);
    }

    bool IsOwner(cIObject* object) override {
        if (object == nullptr || mOwner == nullptr) return false;
        cIObject* identity = nullptr;
        if (!mOwner->QueryInterface(kIID_cIObject, reinterpret_cast<void**>(&identity)) || identity == nullptr)
            return false;
        const bool same = identity == object;
        identity->Release();
        return same;
    }

    Owner* GetOwner() const { return mOwner; }

private:
    // Events arrive as cIZKEvent pointers: convert through the base so that a class whose
    // cIZKEvent part is not at its start still gets the right address.
    static Event* Cast(void* argument) {
        if constexpr (std::is_base_of_v<cIZKEvent, Event> && !std::is_same_v<cIZKEvent, Event>) {
            return argument != nullptr ? static_cast<Event*>(static_cast<cIZKEvent*>(argument)) : nullptr;
        } else {
            return static_cast<Event*>(argument);
        }
    }

    Owner* mOwner;  // no reference: the callback never keeps its owner alive
    tMember mMember;
    tFilter mFilter;
};

// A new callback with a count of 0, or null when there is no memory. `name` ("cQXFoo::OnMsg")
// is only the allocation label; the callback does not keep it.
template <class Owner, class Event>
Callback<Owner, Event>* NewCallback(Owner* owner, typename Callback<Owner, Event>::tMember member,
                                    std::function<bool(Event*)> filter, const char* name) {
    // The tagged new gives null without running the constructor; a throwing constructor has the
    // matching tagged delete free the block.
    return new ZK_NEW_TOP(kMemEvents, name) Callback<Owner, Event>(owner, member, filter);
}
