#pragma once
// Every column of any table that names an application viewer by id (qxviewer.qxviewerid) is
// declared here by the part that creates the table. Foreign keys are off, so when two viewers
// are merged the declared columns are how the merge knows that nothing still names the old one.
#include <string>
#include <vector>

#include "dbinterfaces.h"

namespace qxviewercolumns {

struct cColumn {
    std::string mTable;
    std::string mColumn;
};

// Declares `table`.`column` (plain identifiers); a second declaration is ignored. False for a
// name that is not a plain identifier.
bool Declare(const char* table, const char* column);
// Every declared column, in the order declared.
std::vector<cColumn> Declared();
// Forgets every declaration (tests).
void Clear();

// "UPDATE <table> SET <column>=? WHERE <column>=?" with `to` and `from` bound. False when the
// statement failed or a name is not a plain identifier.
bool Move(cIDBConnection* connection, const char* table, const char* column, uint32 from, uint32 to);
// The declared columns of existing tables that still hold a row naming `id`, as "table.column".
// A column whose table does not exist (its plugin never ran) holds nothing. `failed` is set when
// a lookup could not run. With `only`, that column alone is looked at.
std::vector<std::string> StillNaming(cIDBConnection* connection, uint32 id, bool* failed,
                                     const cColumn* only = nullptr);

// A row that names one of two viewers being merged: its id, the group within which one row per
// viewer may exist (a draw; 0 where the table has none) and the viewer it names.
struct cHeld {
    uint32 mRowId = 0;
    uint32 mGroup = 0;
    uint32 mViewer = 0;
};
// The rows of `table` whose `column` names `a` or `b`, in the order of `idColumn`, with their
// `groupColumn` (null: group 0). False when the lookup failed.
bool HeldBy(cIDBConnection* connection, const char* table, const char* idColumn, const char* groupColumn,
            const char* column, uint32 a, uint32 b, std::vector<cHeld>& out);
// Which of those rows go when only one per viewer may stay in a group held by both: in each
// such group, every row of the viewer whose first row there came later. The earlier stays.
std::vector<cHeld> LaterOfTwo(const std::vector<cHeld>& held, uint32 a, uint32 b);
// "DELETE FROM <table> WHERE <idColumn>=?"; false when it failed.
bool DeleteRow(cIDBConnection* connection, const char* table, const char* idColumn, uint32 rowId);

// For a plugin whose rows need nothing but the new id in a merge: declares the columns and has
// `owner`'s row watcher (cQXViewer::WatchRows) move them. UnwatchRows(owner) before it goes.
void MoveOnMerge(const void* owner, const std::vector<cColumn>& columns);

}  // namespace qxviewercolumns
