/*
 * Stores prize pools and the links that put prizes into them, in two tables. A pool is a name with
 * an id, and an entry is just a pair of pool id and prize id. Objects double as query records:
 * they are copied into a query's mRec and filled back from its result. Deleting a pool, or a prize
 * from the prize model, first clears the matching entries through the shared helper
 * DeleteEntriesBy.
 */
#include "qxraffle_prizepool_model.h"

#include "qxdatabase.h"
#include "qxraffle_form.h"
#include "qxraffle_prizepool_queries.h"
#include "zklog.h"

using qxraffle::FormKey;

cQXRaffle_PrizePool& cQXRaffle_PrizePool::operator=(const cQXRaffle_PrizePool& other) {
    if (this == &other) return *this;
    mPrizePoolId = other.mPrizePoolId;
    mName.Set(other.mName.Get());
    return *this;
}

cZKString cQXRaffle_PrizePool::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxraffle_prizepool");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" prizepoolid INTEGER PRIMARY KEY");
    sql.AppendFormat(",name VARCHAR (%d)", kNameBytes);
    sql.Append(")");
    return sql;
}

// Has to name the columns of GetCreateText in the same order, since CreateTable passes both on
// together.
void cQXRaffle_PrizePool::ColumnList(int32, cZKString& out) { out.Append(" prizepoolid,name"); }

bool cQXRaffle_PrizePool::CreateTable(cIDBConnection* connection) {
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxraffle_prizepool"), GetCreateText(), kDefaultVersion,
                                     &cQXRaffle_PrizePool::ColumnList);
}

// The whole object is the query's parameter, so the key is set first. It stays set to the
// requested id even when the query fails.
bool cQXRaffle_PrizePool::SelectById(uint32 prizePoolId) {
    mPrizePoolId.Set(prizePoolId);
    return qxdb::RunOnDatabase<cDBQuerySelectById_RafflePrizePool>(
        "cDBQuerySelectById_RafflePrizePool", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { *this = q.mRsp; });
}

bool cQXRaffle_PrizePool::SelectAll(const std::function<void()>& callback) {
    return qxdb::WalkOnDatabase<cDBQuerySelectAll_RafflePrizePool>(
        "cDBQuerySelectAll_RafflePrizePool", [](auto&) {}, qxdb::EveryRow(callback),
        [this](cDBQuerySelectAll_RafflePrizePool& q) { *this = q.mRec; });
}

bool cQXRaffle_PrizePool::Save() {
    // Checked before either statement is built, so a name that is too long reaches neither the
    // insert nor the update.
    if (mName.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXRaffle_PrizePool::Save - the name is longer than %d bytes; not saved", kNameBytes);
        return false;
    }
    // Without an id the pool is inserted and takes over the new row's id, which callers can read
    // from mPrizePoolId after a successful Save.
    if (mPrizePoolId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_RafflePrizePool>(
            "cDBQueryInsert_RafflePrizePool", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mPrizePoolId.Set(q.mRec.mPrizePoolId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_RafflePrizePool>(
        "cDBQueryUpdate_RafflePrizePool", "cQXRaffle_PrizePool::Save", [this](auto& q) { q.mRec = *this; });
}

bool cQXRaffle_PrizePool::DeleteById(uint32 prizePoolId) {
    if (prizePoolId == 0) return false;
    qxdb::cTransaction transaction;
    // The entries are deleted inside the transaction opened above, so they are gone for good only
    // if the pool's own delete succeeds and Commit is reached.
    if (!transaction.IsOpen() || !cQXRaffle_PrizePoolEntry::DeleteByPrizePoolId(prizePoolId)) return false;
    const bool deleted = qxdb::RunOnDatabase<cDBQueryDelete_RafflePrizePool>(
        "cDBQueryDelete_RafflePrizePool", [prizePoolId](auto& q) { q.mRec.mPrizePoolId.Set(prizePoolId); });
    return deleted && transaction.Commit();
}

bool cQXRaffle_PrizePool::FromConfig(cIConfig* form, const char* prefix) {
    // The id is not read from the form; whoever updates a stored pool has to set mPrizePoolId, or
    // Save inserts a new one.
    if (form != nullptr) mName.Set(form->GetString(FormKey(prefix, "name")));
    return true;
}

cQXRaffle_PrizePoolEntry& cQXRaffle_PrizePoolEntry::operator=(const cQXRaffle_PrizePoolEntry& other) {
    if (this == &other) return *this;
    mPrizePoolId = other.mPrizePoolId;
    mPrizeId = other.mPrizeId;
    return *this;
}

cZKString cQXRaffle_PrizePoolEntry::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxraffle_prizepoolentry");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    // The pair is the key: prize 3 may be in pools 1 and 2, but a second (1, 3) is refused. Where
    // foreign keys are enforced, deleting either parent row removes the entry.
    for (const char* piece : {"(", " prizepoolid INTEGER NOT NULL", ",prizeid INTEGER NOT NULL",
                              ",primary key (prizepoolid, prizeid)",
                              ",FOREIGN KEY( prizepoolid ) REFERENCES qxraffle_prizepool( prizepoolid ) ON DELETE CASCADE",
                              ",FOREIGN KEY( prizeid ) REFERENCES qxraffle_prize( prizeid ) ON DELETE CASCADE", ")"})
        sql.Append(piece);
    return sql;
}

void cQXRaffle_PrizePoolEntry::ColumnList(int32, cZKString& out) { out.Append(" prizepoolid,prizeid"); }

bool cQXRaffle_PrizePoolEntry::CreateTable(cIDBConnection* connection) {
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxraffle_prizepoolentry"), GetCreateText(), kDefaultVersion,
                                     &cQXRaffle_PrizePoolEntry::ColumnList);
}

// The callback takes no arguments and reads the entry from this object. Every row overwrites both
// ids, so values needed later have to be copied out.
bool cQXRaffle_PrizePoolEntry::SelectAllById(uint32 prizePoolId, const std::function<void()>& callback) {
    mPrizePoolId.Set(prizePoolId);
    return qxdb::WalkOnDatabase<cDBQuerySelectAllById_RafflePrizePoolEntry>(
        "cDBQuerySelectAllById_RafflePrizePoolEntry", [this](auto& q) { q.mRec = *this; }, qxdb::EveryRow(callback),
        [this](cDBQuerySelectAllById_RafflePrizePoolEntry& q) { *this = q.mRsp; });
}

// There is no update counterpart, because an entry has no columns besides its key.
bool cQXRaffle_PrizePoolEntry::Insert() {
    return qxdb::RunOnDatabase<cDBQueryInsert_RafflePrizePoolEntry>("cDBQueryInsert_RafflePrizePoolEntry",
                                                                    [this](auto& q) { q.mRec = *this; });
}

bool cQXRaffle_PrizePoolEntry::FromConfig(cIConfig* form, const char* prefix) {
    if (form == nullptr) return true;
    mPrizePoolId.Set(form->GetUint32(FormKey(prefix, "prizepoolid"), 0));
    mPrizeId.Set(form->GetUint32(FormKey(prefix, "prizeid"), 0));
    return true;
}

namespace {
// One query serves both directions. With entries (2, 3) and (3, 3), id 3 by pool removes only the
// second, while id 3 by prize removes both.
bool DeleteEntriesBy(bool byPrize, uint32 id) {
    return qxdb::RunOnDatabase<cDBQueryDeleteBy_RafflePrizePoolEntry>(
        "cDBQueryDeleteBy_RafflePrizePoolEntry", [byPrize, id](cDBQueryDeleteBy_RafflePrizePoolEntry& q) {
            // The flag and the id field filled below have to agree, since both follow from
            // byPrize.
            q.mByPrize = byPrize;
            (byPrize ? q.mRec.mPrizeId : q.mRec.mPrizePoolId).Set(id);
        });
}
}  // namespace

bool cQXRaffle_PrizePoolEntry::DeleteByPrizePoolId(uint32 prizePoolId) { return DeleteEntriesBy(false, prizePoolId); }

bool cQXRaffle_PrizePoolEntry::DeleteByPrizeId(uint32 prizeId) { return DeleteEntriesBy(true, prizeId); }
