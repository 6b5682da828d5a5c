#pragma once
// The raffle entries (table qxraffle_entry): one row per entry of a viewer into a draw, stamped
// with the database's UTC time. A draw's entries stay when the draw is deleted.
#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"

class cQXRaffle_Entry : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXRaffle_Entry() = default;
    cQXRaffle_Entry(const cQXRaffle_Entry& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the four columns; the three ids come out set.
    cQXRaffle_Entry& operator=(const cQXRaffle_Entry& other);

    // Creates or rebuilds the table, then the index over (drawid, viewerid) that the check for a
    // second entry reads (a rebuild drops it with the old table).
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Sets viewerid and drawid, then copies the first matching row's ids in (addedts is not
    // read); false without one, mEntryId then as it was.
    bool SelectByViewerDrawIds(uint32 viewerId, uint32 drawId);
    // Inserts when mEntryId is NULL (addedts from the database clock; takes the new id), else
    // updates drawid and viewerid of that row; an update that matches no row gives false.
    bool Save();
    static bool DeleteById(uint32 entryId);
    // One page of a draw's entries (newest first unless the predicate sorts): each row's
    // entryid and addedts go into this record and the entering viewer's nick into `nick` (empty
    // when that viewer is gone), then `perRow` says whether to go on. *count receives how many of
    // the draw's entries the predicate's filter lets through. True when a row came.
    bool SelectPageOfDraw(uint32 drawId, const cDBPredicate& predicate, uint32* count, cZKString& nick,
                          const std::function<bool()>& perRow);

    ZKDBSQLite::cBoundType<unsigned int, 8> mEntryId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mDrawId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundDateTime<15> mAddedTs;
};
