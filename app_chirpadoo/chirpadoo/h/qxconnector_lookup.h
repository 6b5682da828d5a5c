#pragma once
// What the application asks a chat connector about a viewer without linking to the connector:
// each connector registers its lookups under its plugin id when it starts and removes them when
// it stops; the application finds them by id (the viewer grid's service icons ask whether a
// connector knows a viewer).
#include <functional>

#include "zkstring.h"

namespace qxconnectors {

// Whether the connector's own viewer table has a row linked to this application viewer id.
typedef std::function<bool(uint32 qxviewerid)> tViewerLinkLookup;

// Registers (or replaces) the lookup of a connector; false for an empty id or an empty function.
bool RegisterViewerLookup(const cZKString& connectorId, tViewerLinkLookup lookup);
// Removes the connector's lookup; false when it had none.
bool UnregisterViewerLookup(const cZKString& connectorId);
// True when the connector registered a lookup and it answers true for the viewer.
bool ConnectorHasViewer(const cZKString& connectorId, uint32 qxviewerid);
// Forgets every registration (tests).
void ClearViewerLookups();

}  // namespace qxconnectors
