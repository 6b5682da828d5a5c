/*
 * Stores a raffle prize as one row of qxraffle_prize, with the object itself as the record. Save
 * and SelectAll copy whole objects to and from a query's mRec through operator=, so a new field
 * has to be added there too or it is lost both ways. FromConfig fills the fields but leaves
 * mPrizeId alone, and that id decides in Save between insert and update. Deleting a prize also
 * removes its links to pools, inside one transaction.
 */
#include "qxraffle_prize_model.h"

#include "qxdatabase.h"
#include "qxraffle_form.h"
#include "qxraffle_prize_queries.h"
#include "qxraffle_prizepool_model.h"
#include "zklog.h"

using qxraffle::FormKey;

cQXRaffle_Prize& cQXRaffle_Prize::operator=(const cQXRaffle_Prize& other) {
    if (this == &other) return *this;
    mPrizeId = other.mPrizeId;
    mIsEnabled = other.mIsEnabled;
    mIsVirtual = other.mIsVirtual;
    mName.Set(other.mName.Get());
    mDesc.Set(other.mDesc.Get());
    mDetail.Set(other.mDetail.Get());
    mAwardedToViewerId = other.mAwardedToViewerId;
    mAwardedTs = other.mAwardedTs;
    return *this;
}

cZKString cQXRaffle_Prize::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxraffle_prize");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" prizeid INTEGER PRIMARY KEY");
    sql.Append(",isenabled INTEGER NOT NULL");
    sql.Append(",isvirtual INTEGER NOT NULL");
    sql.AppendFormat(",name VARCHAR (%d)", kNameBytes);
    // Quoted because DESC is an SQL keyword.
    sql.AppendFormat(",\"desc\" VARCHAR (%d)", kDescBytes);
    sql.AppendFormat(",detail VARCHAR (%d)", kDetailBytes);
    sql.Append(",awardedtoviewerid INTEGER");
    sql.Append(",awardedts DATETIME");
    // Where foreign keys are enforced, RESTRICT stops a viewer from being deleted while a prize
    // names them as its winner.
    sql.Append(",FOREIGN KEY(awardedtoviewerid) REFERENCES qxviewer(qxviewerid) ON UPDATE CASCADE ON DELETE RESTRICT");
    sql.Append(")");
    return sql;
}

// Lists the columns in the order of GetCreateText; a column added to one belongs in the other.
void cQXRaffle_Prize::ColumnList(int32, cZKString& out) {
    for (const char* piece :
         {" prizeid", ",isenabled", ",isvirtual", ",name", ",\"desc\"", ",detail", ",awardedtoviewerid", ",awardedts"})
        out.Append(piece);
}

bool cQXRaffle_Prize::CreateTable(cIDBConnection* connection) {
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxraffle_prize"), GetCreateText(), kDefaultVersion,
                                     &cQXRaffle_Prize::ColumnList);
}

bool cQXRaffle_Prize::FromConfig(cIConfig* form, const char* prefix) {
    if (form == nullptr) return true;
    mIsEnabled.Set(form->GetBool(FormKey(prefix, "isenabled"), false));
    mIsVirtual.Set(form->GetBool(FormKey(prefix, "isvirtual"), false));
    mName.Set(form->GetString(FormKey(prefix, "name")));
    mDesc.Set(form->GetString(FormKey(prefix, "desc")));
    mDetail.Set(form->GetString(FormKey(prefix, "detail")));
    mAwardedToViewerId.Set(form->GetUint32(FormKey(prefix, "awardedtoviewerid"), 0));
    // The date is read last, so on false the other fields have already changed and the object
    // should not be saved.
    if (qxraffle::ReadDate(mAwardedTs, form->GetString(FormKey(prefix, "awardedts")))) return true;
    ZKLog(3, kLogMAIN, "cQXRaffle_Prize::FromConfig(%s) - the award time is no date; not saved", prefix);
    return false;
}

bool cQXRaffle_Prize::SelectAll(const std::function<void()>& callback) {
    return qxdb::WalkOnDatabase<cDBQuerySelectAll_RafflePrize>(
        "cDBQuerySelectAll_RafflePrize", [](auto&) {}, qxdb::EveryRow(callback),
        [this](cDBQuerySelectAll_RafflePrize& q) {
            // Has to come before the copy, which takes q.mRec as it stands.
            qxraffle::UnsetIfNull(q.mRec.mAwardedTs);
            *this = q.mRec;
        });
}

bool cQXRaffle_Prize::Save() {
    if (mName.IsOverflow() || mDesc.IsOverflow() || mDetail.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXRaffle_Prize::Save(%u) - a text is longer than its column; not saved",
              mPrizeId.IsNull() ? 0u : mPrizeId.Get());
        return false;
    }
    // A null id means a new row. The id the insert produced is copied back, so a second Save of
    // this object updates that row.
    if (mPrizeId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_RafflePrize>(
            "cDBQueryInsert_RafflePrize", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mPrizeId.Set(q.mRec.mPrizeId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_RafflePrize>("cDBQueryUpdate_RafflePrize", "cQXRaffle_Prize::Save",
                                                                 [this](auto& q) { q.mRec = *this; });
}

bool cQXRaffle_Prize::DeleteById(uint32 prizeId) {
    if (prizeId == 0) return false;
    qxdb::cTransaction transaction;
    // Links go before the prize they refer to; any failure returns without reaching Commit.
    if (!transaction.IsOpen() || !cQXRaffle_PrizePoolEntry::DeleteByPrizeId(prizeId)) return false;
    const bool deleted = qxdb::RunOnDatabase<cDBQueryDelete_RafflePrize>(
        "cDBQueryDelete_RafflePrize", [prizeId](auto& q) { q.mRec.mPrizeId.Set(prizeId); });
    return deleted && transaction.Commit();
}
