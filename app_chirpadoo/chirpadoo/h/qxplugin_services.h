#pragma once
// What the plugins that talk to a web service find at Init and give back at Shutdown, in one place.
#include <initializer_list>

#include "tcallback.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkeventhandler.h"
#include "zknetman.h"

namespace qxplugin {

// Finds the network and event services (and the websocket server when `webSocket` is given) and
// checks that the database is there. When one is missing none is kept and a line naming `who`
// (the plugin's class) is logged.
bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events);
bool FindServices(const char* who, tAutoRefCount<cIZKNetMan>& net, tAutoRefCount<cIZKEventHandler>& events,
                  tAutoRefCount<cIVQWebSocketD>& webSocket);

// Takes back what `owner` registered: the script tokens named, its routes, and (when given) its
// handler of data queries; drops the script, event and network references. Safe to call twice.
void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net);
void TakeBack(cIObject* owner, tAutoRefCount<cIVQScript>& script, std::initializer_list<const char*> tokens,
              tAutoRefCount<cIZKEventHandler>& events, tAutoRefCount<cIZKNetMan>& net,
              tAutoRefCount<CallbackBase>& onDataQuery);

}  // namespace qxplugin
