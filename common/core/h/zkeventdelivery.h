#pragma once
// Work the callbacks of one event delivery add up, done once when the delivery ends (beside
// cZKEventHandler::CallAtTickEnd, which does the same for busy ticks only).
#include "zkobject.h"

// While this thread delivers events (any tick or soon pass of an event handler): `call(object)`
// runs once when that delivery ends, after its last event, the object held until then, and true
// is answered. False outside a delivery or when too many calls are owed already: the caller does
// the work now.
bool ZKCallAtDeliveryEnd(cIObject* object, void (*call)(cIObject*));
