#pragma once
// Work the callbacks of one event delivery add up, done once when the delivery ends (beside
// cZKEventHandler::CallAtTickEnd, which does the same for busy ticks only).
#include "zkobject.h"

// While this thread delivers events (any tick or soon pass of an event handler): `call(object)`
// runs once when that delivery ends, after its last event, the object held until then, and true
// is answered. False outside a delivery or when too many calls are owed already: the caller does
// the work now.
bool ZKCallAtDeliveryEnd(cIObject* object, void (*call)(cIObject*));

// Work the calling thread must finish before anything it sends leaves it (a database batch whose
// replies must not leave before its commit): every packet this thread sends runs `call(context)`
// first, until the thread sets another or none (null). `call` answers false when what was made
// since the last call is lost (the commit failed): what is about to leave may tell of it, so it
// must not leave as it is.
void ZKSetBeforeSend(bool (*call)(void*), void* context);
// Runs the calling thread's work set by ZKSetBeforeSend, if any (for the network's sends, and for
// what tells of rows before it is sent or queued: a bot's chat line, an HTTP answer). False when
// that work failed: such a caller drops what it was about to send, or answers with a failure.
bool ZKRunBeforeSend();
