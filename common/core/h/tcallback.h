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
#include <cstring>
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
    // True when the filter would let the argument through to the handler (without running the
    // handler); a callback without a filter takes every argument.
    virtual bool Accepts(void* /*argument*/) { return true; }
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

    bool Accepts(void* argument) override { return !mFilter || mFilter(Cast(argument)); }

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

// Several event classes may share one event id (the viewer-status and user-create events do).
// Their subscribers register for the id like any other, and tell the classes apart by name:
// `Event::kName` against GetName. (A dynamic_cast cannot serve: plugin libraries are built with
// hidden visibility, so one class may have a type identity per library.)

// The event as an Event when its name is Event::kName; null otherwise and for null.
template <class Event>
Event* ZKEventAs(cIZKEvent* event) {
    if (event == nullptr) return nullptr;
    const char* name = event->GetName();
    if (name == nullptr || std::strcmp(name, Event::kName) != 0) return nullptr;
    return static_cast<Event*>(event);
}

// A callback for the Event class among those sharing its id: registered on the base event type,
// it passes events of the other classes on untouched (result 0, neither filter nor handler runs)
// and hands its own ones, typed, to the filter and the handler.
template <class Owner, class Event>
class NamedEventCallback : public Callback<Owner, cIZKEvent> {
public:
    typedef uint32 (Owner::*tTypedMember)(Event*);
    typedef std::function<bool(Event*)> tTypedFilter;

    NamedEventCallback(Owner* owner, tTypedMember member, const tTypedFilter& filter)
        : Callback<Owner, cIZKEvent>(owner, nullptr, {}), mTypedMember(member), mTypedFilter(filter) {}

    uint32 Invoke(void* argument) override {
        Event* event = ZKEventAs<Event>(static_cast<cIZKEvent*>(argument));
        if (event == nullptr) return 0;
        if (mTypedFilter && !mTypedFilter(event)) return 0;
        return (this->GetOwner()->*mTypedMember)(event);
    }
    bool Accepts(void* argument) override {
        Event* event = ZKEventAs<Event>(static_cast<cIZKEvent*>(argument));
        return event != nullptr && (!mTypedFilter || mTypedFilter(event));
    }

private:
    tTypedMember mTypedMember;
    tTypedFilter mTypedFilter;
};

// The subscription form for a shared event id, used like NewCallback:
//     mOnStatus = NewNamedEventCallback<cQXFoo, cViewerStatus>(this, &cQXFoo::OnViewerStatus, {},
//                                                               "cQXFoo::OnViewerStatus");
//     handler->AddHandler(cViewerStatus::kIID, cIZKEvent::kPriorityDefault, mOnStatus);
template <class Owner, class Event>
NamedEventCallback<Owner, Event>* NewNamedEventCallback(Owner* owner,
                                                        typename NamedEventCallback<Owner, Event>::tTypedMember member,
                                                        std::function<bool(Event*)> filter, const char* name) {
    return new ZK_NEW_TOP(kMemEvents, name) NamedEventCallback<Owner, Event>(owner, member, filter);
}
