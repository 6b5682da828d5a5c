/*
 * Creates events stamped with the framework time in milliseconds and compares their priorities.
 */
#include "zkevent.h"

#include "zkframework.h"

cZKEvent::cZKEvent(uint32 eventId)
    : mPriority(kDefaultEventPriority), mEventId(eventId), mData(GetFrameworkTime(kTimeMilliseconds)) {}

cZKEvent::~cZKEvent() = default;

// Equal priorities or a null other give false.
bool cZKEvent::ComparePriorityLess(cIZKEvent* other) { return other != nullptr && mPriority < other->GetPriority(); }

bool cZKEvent::ComparePriorityGreater(cIZKEvent* other) { return other != nullptr && mPriority > other->GetPriority(); }
