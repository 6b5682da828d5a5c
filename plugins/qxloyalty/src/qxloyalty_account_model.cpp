/*
 * Stores loyalty balances in the qxloyalty_account table, where a row ties a viewer and a currency
 * to an amount. One object serves as search key, result row and edit buffer: a select puts the key
 * into the record, then overwrites the record with what the query returns. To change a balance,
 * select the row, call Set with the new values, then call Save, which picks insert or update by
 * whether the account id is null.
 */
#include "qxloyalty_account_model.h"

#include "qxdatabase.h"

cQXLoyalty_Account& cQXLoyalty_Account::operator=(const cQXLoyalty_Account& other) {
    if (this == &other) return *this;
    mAccountId = other.mAccountId;
    mViewerId = other.mViewerId;
    mCurrencyId = other.mCurrencyId;
    mBalance = other.mBalance;
    return *this;
}

cZKString cQXLoyalty_Account::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxloyalty_account");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" accountid INTEGER PRIMARY KEY");
    sql.Append(",viewerid INTEGER NOT NULL");
    sql.Append(",currencyid INTEGER NOT NULL");
    sql.Append(",balance INTEGER NOT NULL");
    sql.Append(")");
    return sql;
}

// The version argument is ignored, so one list serves whatever version is asked for. Keep these
// names in step with GetCreateText.
void cQXLoyalty_Account::ColumnList(int32, cZKString& out) {
    out.Append(" accountid");
    out.Append(",viewerid");
    out.Append(",currencyid");
    out.Append(",balance");
}

bool cQXLoyalty_Account::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxloyalty_account"), GetCreateText(),
                                              kDefaultVersion, &cQXLoyalty_Account::ColumnList);
    // Every paid command and every grant payment looks a balance up by viewer and currency; a
    // separate index keeps that from reading the whole table. Not unique: older tables may hold
    // two rows for one pair.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxloyalty_account_viewer_currency_IDX ON "
                                      "qxloyalty_account(viewerid,currencyid)"),
                            true, nullptr);
    return ok;
}

bool cQXLoyalty_Account::SelectByViewerIdCurrencyId(cQXLoyalty_Account& record, uint32 viewerId, uint32 currencyId,
                                                    std::function<void()> callback) {
    record.mViewerId.Set(viewerId);
    record.mCurrencyId.Set(currencyId);
    return qxdb::WalkOnDatabase<cDBQuerySelectByViewerIdCurrencyId_Account>(
        "cDBQuerySelectByViewerIdCurrencyId_Account", [&record](auto& q) { q.mReq = record; },
        qxdb::EveryRow(std::move(callback)), [&record](auto& q) { record = q.mRsp; });
}

bool cQXLoyalty_Account::SelectByCurrencyId(cQXLoyalty_Account& record, uint32 currencyId,
                                            std::function<void()> callback) {
    // The key is stored before the callback is checked, so a refused call still changes the
    // record's currency id.
    record.mCurrencyId.Set(currencyId);
    if (!callback) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectByCurrencyId_Account>(
        "cDBQuerySelectByCurrencyId_Account", [&record](auto& q) { q.mReq = record; },
        qxdb::EveryRow(std::move(callback)), [&record](auto& q) { record = q.mRsp; });
}

// Changes the object in memory and writes nothing. The account id stays as it was, so a later Save
// updates a loaded row and inserts a fresh one.
bool cQXLoyalty_Account::Set(cQXLoyalty_Account& record, uint32 viewerId, uint32 currencyId, uint32 balance) {
    record.mViewerId.Set(viewerId);
    record.mCurrencyId.Set(currencyId);
    record.mBalance.Set(balance);
    return true;
}

bool cQXLoyalty_Account::Save(cQXLoyalty_Account& record) {
    if (record.mAccountId.IsNull()) {
        // The new row's id is copied back into the record; without that, a second Save would
        // insert a duplicate instead of updating.
        return qxdb::RunOnDatabase<cDBQueryInsert_Account>(
            "cDBQueryInsert_Account", [&record](auto& q) { q.mReq = record; },
            [&record](auto& q) { record.mAccountId.Set(q.mReq.mAccountId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Account>("cDBQueryUpdate_Account", "cQXLoyalty_Account::Save",
                                                             [&record](auto& q) { q.mReq = record; });
}

bool cQXLoyalty_Account::Delete(uint32 accountId) {
    if (accountId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Account>("cDBQueryDelete_Account",
                                                       [accountId](auto& q) { q.mReq.mAccountId.Set(accountId); });
}

bool cQXLoyalty_Account::ToJson(const cQXLoyalty_Account& record, Json::Value& object) {
    // Key spelling is part of the output: viewerid is lower case, currencyId is not. The account
    // id is left out.
    object["viewerid"] = record.mViewerId.Get();
    object["currencyId"] = record.mCurrencyId.Get();
    object["balance"] = record.mBalance.Get();
    return true;
}
