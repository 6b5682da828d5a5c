/*
 * Stores exchange rates between two currencies in the qxloyalty_exchange table, as a domestic
 * amount and currency set against a foreign amount and currency. The usual path for an edit is
 * SelectByExchangeId, FromConfig, then Save; a new rate skips the select and gets its id from the
 * insert. Rows hold currency ids, so ToJsonCells asks the currency model for the names when a
 * table is shown.
 */
#include "qxloyalty_exchange_model.h"

#include "qxdatabase.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_exchange_queries.h"

namespace {
using qxloyaltykeys::kExchangeDomestic;
// These name the form fields that carry currency ids; the amounts travel under the shared exchange
// keys.
const cAssetKey kKeyDomesticCurrency = cAssetKey::FromText("domesticcurrency");
using qxloyaltykeys::kExchangeForeign;
const cAssetKey kKeyForeignCurrency = cAssetKey::FromText("foreigncurrency");
}  // namespace

// Copies the five columns and leaves mFound and mCount alone, so assigning a fetched row does not
// disturb the caller's lookup state.
cQXLoyalty_Exchange& cQXLoyalty_Exchange::operator=(const cQXLoyalty_Exchange& other) {
    if (this == &other) return *this;
    mId = other.mId;
    mExchangeForeign = other.mExchangeForeign;
    mDomesticCurrency = other.mDomesticCurrency;
    mExchangeDomestic = other.mExchangeDomestic;
    mForeignCurrency = other.mForeignCurrency;
    return *this;
}

cZKString cQXLoyalty_Exchange::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxloyalty_exchange");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY");
    sql.Append(",exchangedomestic INTEGER NOT NULL");
    sql.Append(",domesticcurrency INTEGER NOT NULL");
    sql.Append(",exchangeforeign INTEGER NOT NULL");
    sql.Append(",foreigncurrency INTEGER NOT NULL");
    sql.Append(")");
    return sql;
}

// Ignores the version argument. The first name has no comma and the later ones bring their own, so
// a new column can be added at the end without touching the rest.
void cQXLoyalty_Exchange::ColumnList(int32, cZKString& out) {
    out.Append(" id");
    out.Append(",exchangedomestic");
    out.Append(",domesticcurrency");
    out.Append(",exchangeforeign");
    out.Append(",foreigncurrency");
}

bool cQXLoyalty_Exchange::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxloyalty_exchange"), GetCreateText(), kDefaultVersion,
                                     &cQXLoyalty_Exchange::ColumnList);
}

// Id 0 is refused before the key is stored, so the record then keeps its old contents apart from
// mFound, which is cleared.
bool cQXLoyalty_Exchange::SelectByExchangeId(cQXLoyalty_Exchange& record, uint32 id) {
    record.mFound = false;
    if (id == 0) return false;
    record.mId.Set(id);
    record.mFound = qxdb::RunOnDatabase<cDBQuerySelectByExchangeId_Exchange>(
        "cDBQuerySelectByExchangeId_Exchange", [&record](auto& q) { q.mReq = record; },
        [&record](auto& q) { record = q.mRsp; });
    return record.mFound;
}

bool cQXLoyalty_Exchange::SelectAll(cQXLoyalty_Exchange& record, const cDBPredicate& predicate,
                                    std::function<bool()> callback) {
    // An empty callback is turned away before anything is counted, so mCount and mFound still
    // describe the previous call.
    if (!callback) return false;
    const bool found = qxdb::SelectPage<cDBQuerySelectCount_Exchange, cDBQuerySelectAll_Exchange>(
        "cDBQuerySelectCount_Exchange", "cDBQuerySelectAll_Exchange", predicate, &record.mCount, callback,
        [&record](cDBQuerySelectAll_Exchange& q) { record = q.mReq; });
    // mFound follows the result when the total is not 0; otherwise it keeps its earlier value and
    // the return value alone describes this call.
    if (record.mCount != 0) record.mFound = found;
    return found;
}

bool cQXLoyalty_Exchange::Save(cQXLoyalty_Exchange& record) {
    // A null id means the rate has no row yet. The columns are integers, so there is no length
    // check like the one for currencies.
    if (record.mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Exchange>(
            "cDBQueryInsert_Exchange", [&record](auto& q) { q.mReq = record; },
            [&record](auto& q) { record.mId.Set(q.mReq.mId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Exchange>("cDBQueryUpdate_Exchange", "cQXLoyalty_Exchange::Save",
                                                              [&record](auto& q) { q.mReq = record; });
}

bool cQXLoyalty_Exchange::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_QXLoyalty_Exchange>("cDBQueryDelete_QXLoyalty_Exchange",
                                                                  [id](auto& q) { q.mRec.mId.Set(id); });
}

// Gives both currencies as raw ids, which an edit form can send back; ToJsonCells gives names
// instead.
bool cQXLoyalty_Exchange::ToJson(const cQXLoyalty_Exchange& record, Json::Value& object) {
    object["id"] = record.mId.Get();
    object["exchangedomestic"] = record.mExchangeDomestic.Get();
    object["domesticcurrency"] = record.mDomesticCurrency.Get();
    object["exchangeforeign"] = record.mExchangeForeign.Get();
    object["foreigncurrency"] = record.mForeignCurrency.Get();
    return true;
}

bool cQXLoyalty_Exchange::ToJsonCells(const cQXLoyalty_Exchange& record, Json::Value& array) {
    // One object serves both lookups. That works because the first name is appended, and so copied
    // into the JSON, before the second lookup overwrites it. If the foreign currency is not found,
    // the test picks an empty string instead of the domestic name that may still be in the object.
    // A rate of 10 Points to 1 Gems gives the cells 10, Points, 1, Gems.
    cQXLoyalty_Currency currency;
    array.append(record.mExchangeDomestic.Get());
    array.append(cQXLoyalty_Currency::SelectByCurrencyId(currency, record.mDomesticCurrency.Get())
                     ? currency.mName.c_str()
                     : "");
    array.append(record.mExchangeForeign.Get());
    array.append(cQXLoyalty_Currency::SelectByCurrencyId(currency, record.mForeignCurrency.Get())
                     ? currency.mName.c_str()
                     : "");
    return true;
}

// Missing fields become 0 and the result is still true. A currency id of 0 can be saved, but it
// matches no currency and shows as an empty name. The row id is not read from the form.
bool cQXLoyalty_Exchange::FromConfig(cQXLoyalty_Exchange& record, cIConfig& form) {
    record.mExchangeDomestic.Set(form.GetUint32(kExchangeDomestic, 0));
    record.mDomesticCurrency.Set(form.GetUint32(kKeyDomesticCurrency, 0));
    record.mExchangeForeign.Set(form.GetUint32(kExchangeForeign, 0));
    record.mForeignCurrency.Set(form.GetUint32(kKeyForeignCurrency, 0));
    return true;
}
