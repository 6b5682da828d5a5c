/*
 * Keeps the entries of viewers in draws: one row holds a draw id, a viewer id and the time it was
 * added. Save inserts or updates by whether the entry id is null. Entries are found by viewer and
 * draw, or walked page by page for one draw, with this record refilled for each row.
 */
#include "qxraffle_entry_model.h"

#include "qxdatabase.h"
#include "qxraffle_entry_queries.h"
#include "qxraffle_form.h"

cQXRaffle_Entry& cQXRaffle_Entry::operator=(const cQXRaffle_Entry& other) {
    if (this == &other) return *this;
    mEntryId = other.mEntryId;
    mDrawId = other.mDrawId;
    mViewerId = other.mViewerId;
    mAddedTs = other.mAddedTs;
    return *this;
}

cZKString cQXRaffle_Entry::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxraffle_entry");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    for (const char* piece :
         {"(", " entryid INTEGER PRIMARY KEY AUTOINCREMENT", ",drawid INTEGER", ",viewerid INTEGER", ",addedts DATETIME", ")"})
        sql.Append(piece);
    return sql;
}

void cQXRaffle_Entry::ColumnList(int32, cZKString& out) { out.Append(" entryid,drawid,viewerid,addedts"); }

bool cQXRaffle_Entry::CreateTable(cIDBConnection* connection) {
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxraffle_entry"), GetCreateText(), kDefaultVersion,
                                   &cQXRaffle_Entry::ColumnList))
        return false;
    // The index serves the lookup of one viewer in one draw and, as drawid leads it, the listing
    // of a whole draw.
    return connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxraffle_entry_drawviewer ON qxraffle_entry (drawid, viewerid)"), true,
        nullptr);
}

bool cQXRaffle_Entry::SelectByViewerDrawIds(uint32 viewerId, uint32 drawId) {
    mViewerId.Set(viewerId);
    mDrawId.Set(drawId);
    return qxdb::RunOnDatabase<cDBQuerySelectByViewerDrawIds_RaffleEntry>(
        "cDBQuerySelectByViewerDrawIds_RaffleEntry", [this](auto& q) { q.mRec = *this; },
        [this](auto& q) {
            // The added time is not taken over, so after this lookup mAddedTs still holds whatever
            // it held before.
            mEntryId = q.mRsp.mEntryId;
            mDrawId = q.mRsp.mDrawId;
            mViewerId = q.mRsp.mViewerId;
        });
}

bool cQXRaffle_Entry::Save() {
    // As with a draw, the new id is kept, so the next Save updates the same row.
    if (mEntryId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_RaffleEntry>(
            "cDBQueryInsert_RaffleEntry", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mEntryId.Set(q.mRec.mEntryId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_RaffleEntry>("cDBQueryUpdate_RaffleEntry", "cQXRaffle_Entry::Save",
                                                                 [this](auto& q) { q.mRec = *this; });
}

bool cQXRaffle_Entry::DeleteById(uint32 entryId) {
    if (entryId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_RaffleEntry>("cDBQueryDelete_RaffleEntry",
                                                           [entryId](auto& q) { q.mRec.mEntryId.Set(entryId); });
}

// Counts the matching entries first, then walks one page of them. It returns false with a count of
// 0 when there are none, and perRow is then not called.
bool cQXRaffle_Entry::SelectPageOfDraw(uint32 drawId, const cDBPredicate& predicate, uint32* count, cZKString& nick,
                                       const std::function<bool()>& perRow) {
    // The draw's condition goes behind the grid's filter, its value behind the filter's values.
    cDBPredicate ofDraw(predicate);
    cZKString where;
    // The brackets keep an OR in the filter from escaping the draw's condition. AND binds tighter,
    // so a=1 OR b=2 AND e.drawid=? would let in rows of other draws with a=1.
    if (ofDraw.mWhere.Length() > 0) where = cZKString::Formatted("(%s) AND ", ofDraw.mWhere.GetString());
    where.Append("e.drawid=?");
    ofDraw.mWhere = where;
    // Placeholders are filled in order: the draw's ? stands last in the text, so its value must be
    // added last.
    ofDraw.AddWhereValue(cZKString::Formatted("%u", drawId));
    // Without a chosen sort the highest entry id, the latest insert, comes first.
    if (ofDraw.mSortColumn.Length() == 0) ofDraw.SetOrderBy(cZKString("entryid"), cZKString("desc"));
    cDBPredicate counted(ofDraw);
    // The count must cover all matching entries: with the limit left on it could not tell the
    // total from one page. It needs no sorting either.
    counted.mSortColumn.Clear();
    counted.mLimit = false;

    *count = 0;
    // The result is not looked at, because the count was set to 0 beforehand: a failed count ends
    // like an empty draw.
    qxdb::RunOnDatabase<cDBQuerySelectCountOfDraw_RaffleEntry>(
        "cDBQuerySelectCountOfDraw_RaffleEntry", [&counted](auto& q) { q.mPredicate = counted; },
        [count](auto& q) { *count = q.mCount.Get(); });
    if (*count == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectPageOfDraw_RaffleEntry>(
        "cDBQuerySelectPageOfDraw_RaffleEntry", [&ofDraw](auto& q) { q.mPredicate = ofDraw; }, perRow,
        [this, drawId, &nick](cDBQuerySelectPageOfDraw_RaffleEntry& q) {
            qxraffle::UnsetIfNull(q.mRsp.mAddedTs);
            mEntryId = q.mRsp.mEntryId;
            // The draw id comes from the argument, since the condition admits no other. mViewerId
            // is not set by the walk, so perRow should rely on nick and not on that field.
            mDrawId.Set(drawId);
            mAddedTs = q.mRsp.mAddedTs;
            nick = q.mNick.Get();
        });
}
