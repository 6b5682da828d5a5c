#pragma once
// The connectors' viewer tables link their rows to qxviewer by qxviewerid. Foreign keys are
// off, so nothing removes those rows by itself: each connector registers its table here when
// it creates it, and whoever deletes an application viewer calls DeleteConnectorRows (or
// RelinkConnectorRows when merging two viewers) inside the same transaction.
#include "dbinterfaces.h"

namespace qxconnectors {

// Table names are filled into SQL texts: only plain identifiers of at most 64 bytes qualify.
bool IsPlainTableName(const char* name);

// Registers a table (a plain identifier); a second registration of the same name is ignored.
// False for a name that is not a plain identifier.
bool RegisterViewerTable(const char* table);
// Forgets every registration (tests).
void ClearViewerTables();

// Deletes the rows of every registered table that link to qxviewerid. False when a statement
// failed (the caller rolls back).
bool DeleteConnectorRows(cIDBConnection* connection, uint32 qxviewerid);
// Points the rows linked to `from` at `to`.
bool RelinkConnectorRows(cIDBConnection* connection, uint32 from, uint32 to);

// A number that changes with every write to a connector's viewer table (by the helpers above,
// the viewer models' writes, a table (re)creation) and with every rolled-back transaction.
// Connectors that keep rows in memory drop them when it differs from the number they read with.
uint64 ViewerRowsGeneration();
void NoteViewerRowsWritten();

}  // namespace qxconnectors
