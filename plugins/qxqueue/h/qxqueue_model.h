#pragma once
// The queue's line as stored (table qxqueue_entry): one row per place, the line's order that of
// the rows' ids, so that places paid for outlive a restart and the plugin being switched off.
#include <deque>

#include "dbinterfaces.h"
#include "zkstring.h"

namespace qxqueue {

// A place in the line: its row and the viewer standing there; in memory only, the viewer's nick
// as their record last loaded (mKnown false: it did not load).
struct cPlace {
    uint32 mEntryId = 0;
    uint32 mViewerId = 0;
    cZKString mNick;
    bool mKnown = false;
};

// Creates the table (or rebuilds it when its definition changed); false when it is not there.
bool CreateTable(cIDBConnection* connection);
// The stored line, head first, in place of `line`'s contents; false when it could not be read.
bool LoadLine(std::deque<cPlace>& line);
// Stores a new place at the end of the line (its row id into place.mEntryId); false when not stored.
bool AddPlace(cPlace& place);
// Takes the place's row away; false when that failed.
bool RemovePlace(const cPlace& place);

}  // namespace qxqueue
