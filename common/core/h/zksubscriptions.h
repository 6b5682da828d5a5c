#pragma once
// Taking a plugin's event subscriptions back in its Shutdown.
#include <initializer_list>

#include "zkeventhandler.h"

// One subscription: the event id and the slot holding its callback.
struct cZKSubscription {
    uint32 mId;
    tAutoRefCount<CallbackBase>* mSlot;
};

// Removes each subscription whose slot holds a callback from `handler` (when there is one) and
// empties every slot, so a second Shutdown finds nothing to remove.
inline void ZKRemoveSubscriptions(cIZKEventHandler* handler, std::initializer_list<cZKSubscription> subscriptions) {
    for (const cZKSubscription& s : subscriptions) {
        if (handler != nullptr && s.mSlot->Get() != nullptr) handler->RemoveHandler(s.mId, s.mSlot->Get());
        *s.mSlot = nullptr;
    }
}
