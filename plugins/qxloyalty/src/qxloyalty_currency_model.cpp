/*
 * Keeps the currencies in the qxloyalty_currency table and turns them into JSON for display and
 * back from a submitted form. The selects use the caller's record as both key and result, and
 * leave their outcome in mFound as well as in the return value. A form is read with FromConfig and
 * then stored with Save, which is where texts that are too long get refused. Currencies can point
 * at one another through the base currency id, which ToJsonCells resolves to a name with a second
 * lookup.
 */
#include "qxloyalty_currency_model.h"

#include "qxdatabase.h"
#include "qxloyalty_currency_queries.h"
#include "qxkeys.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {
// Form field names that FromConfig reads. The two exchange keys come from qxloyaltykeys, which the
// exchange model uses too.
const cAssetKey kKeyDesc = cAssetKey::FromText("desc");
const cAssetKey kKeyBaseCurrency = cAssetKey::FromText("basecurrency");
using qxloyaltykeys::kExchangeDomestic;
using qxloyaltykeys::kExchangeForeign;
}  // namespace

cQXLoyalty_Currency::cQXLoyalty_Currency() : mFound(false), mCount(0) {}

// The base is default-constructed instead of copied, so none of the other object's base state
// comes along. The lookup state also starts fresh, because the assignment below leaves mFound and
// mCount alone.
cQXLoyalty_Currency::cQXLoyalty_Currency(const cQXLoyalty_Currency& other)
    : tAtomicUnknown<cIDBBinding>(), mFound(false), mCount(0) {
    *this = other;
}

// Copies the column values but not mFound or mCount. The selects rely on this: they assign a row
// to the caller's record, and copying those two would replace the caller's total and outcome with
// the query object's.
cQXLoyalty_Currency& cQXLoyalty_Currency::operator=(const cQXLoyalty_Currency& other) {
    if (this == &other) return *this;
    mCurrencyId = other.mCurrencyId;
    mChannelId = other.mChannelId;
    mName.Set(other.mName.Get());
    mDesc.Set(other.mDesc.Get());
    mLastGrantTS = other.mLastGrantTS;
    mBaseCurrency = other.mBaseCurrency;
    mExchangeDomestic = other.mExchangeDomestic;
    mExchangeForeign = other.mExchangeForeign;
    return *this;
}

cZKString cQXLoyalty_Currency::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxloyalty_currency");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" currencyid INTEGER PRIMARY KEY");
    // NOCASE makes comparisons on this column ignore ASCII case by default, so points matches a
    // stored Points. SQLite does not enforce the VARCHAR length, which is why Save checks it.
    sql.AppendFormat(",name VARCHAR (%d) NOT NULL COLLATE NOCASE", kNameBytes);
    sql.Append(",channelid INTEGER NOT NULL");
    // DESC is an SQL keyword, so the column name has to stay quoted here and in ColumnList.
    sql.AppendFormat(",\"desc\" VARCHAR (%d)", kDescBytes);
    sql.Append(",lastGrantTS DATETIME NOT NULL");
    sql.Append(",basecurrency INTEGER NOT NULL");
    sql.Append(",exchangedomestic INTEGER NOT NULL");
    sql.Append(",exchangeforeign INTEGER NOT NULL");
    sql.Append(")");
    return sql;
}

void cQXLoyalty_Currency::ColumnList(int32, cZKString& out) {
    out.Append(" currencyid");
    out.Append(",name");
    out.Append(",channelid");
    out.Append(",\"desc\"");
    out.Append(",lastGrantTS");
    out.Append(",basecurrency");
    out.Append(",exchangedomestic");
    out.Append(",exchangeforeign");
}

bool cQXLoyalty_Currency::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxloyalty_currency"), GetCreateText(),
                                              kDefaultVersion, &cQXLoyalty_Currency::ColumnList);
    connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxloyalty_currency_name_IDX ON qxloyalty_currency(name)"), true, nullptr);
    // The result covers the table alone; whether the index could be created is not reported.
    return ok;
}

// Clearing mFound first keeps a reused record from showing the success of an earlier lookup. Id 0
// stands for no currency and is refused without a query, leaving the other fields as they were.
bool cQXLoyalty_Currency::SelectByCurrencyId(cQXLoyalty_Currency& record, uint32 currencyId) {
    record.mFound = false;
    if (currencyId == 0) return false;
    record.mCurrencyId.Set(currencyId);
    record.mFound = qxdb::RunOnDatabase<cDBQuerySelectByCurrencyId_Currency>(
        "cDBQuerySelectByCurrencyId_Currency", [&record](auto& q) { q.mReq = record; },
        [&record](auto& q) { record = q.mRsp; });
    return record.mFound;
}

bool cQXLoyalty_Currency::SelectByName(cQXLoyalty_Currency& record, const cZKString& name) {
    record.mFound = false;
    record.mName.Set(name);
    // This test has to follow Set, since it is the field that knows whether the text fitted. A
    // name that is too long ends here, so the query never runs with a key the column could not
    // hold.
    if (record.mName.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXLoyalty_Currency::SelectByName - the name is longer than %d bytes; not looked up",
              kNameBytes);
        return false;
    }
    if (record.mName.IsNull()) return false;
    record.mFound = qxdb::RunOnDatabase<cDBQuerySelectByName_Currency>(
        "cDBQuerySelectByName_Currency", [&record](auto& q) { q.mReq = record; },
        [&record](auto& q) { record = q.mRsp; });
    return record.mFound;
}

bool cQXLoyalty_Currency::SelectByChannelId(cQXLoyalty_Currency& record, uint32 channelId,
                                            std::function<void()> callback) {
    record.mChannelId.Set(channelId);
    // The assignment is intended: it clears mFound and returns false in one step. Unlike a
    // currency id, channel 0 is accepted, and it is the channel FromConfig gives to a currency.
    if (!callback) return record.mFound = false;
    record.mFound = qxdb::WalkOnDatabase<cDBQuerySelectByChannelId_Currency>(
        "cDBQuerySelectByChannelId_Currency", [&record](auto& q) { q.mReq = record; },
        qxdb::EveryRow(std::move(callback)), [&record](auto& q) { record = q.mRsp; });
    return record.mFound;
}

bool cQXLoyalty_Currency::SelectAll(cQXLoyalty_Currency& record, const cDBPredicate& predicate,
                                    std::function<bool()> callback) {
    if (!callback) return false;
    // The total goes straight into the caller's mCount, while rows arrive through the assignment,
    // which does not touch that field.
    const bool found = qxdb::SelectPage<cDBQuerySelectCount_Currency, cDBQuerySelectAll_Currency>(
        "cDBQuerySelectCount_Currency", "cDBQuerySelectAll_Currency", predicate, &record.mCount, callback,
        [&record](cDBQuerySelectAll_Currency& q) { record = q.mReq; });
    // With a total of 0, mFound keeps its value from before the call, so use the return value to
    // learn how this call went.
    if (record.mCount != 0) record.mFound = found;
    return found;
}

bool cQXLoyalty_Currency::Save(cQXLoyalty_Currency& record) {
    // Both lengths are checked before either the insert or the update, so a text that is too long
    // leaves the stored row unchanged.
    if (record.mName.IsOverflow() || record.mDesc.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXLoyalty_Currency::Save(%u) - name or desc is longer than its column holds; not saved",
              record.mCurrencyId.Get());
        return false;
    }
    if (record.mCurrencyId.IsNull()) {
        // Taking over the new id turns the record into a stored one, so saving it again updates
        // the same row.
        return qxdb::RunOnDatabase<cDBQueryInsert_Currency>(
            "cDBQueryInsert_Currency", [&record](auto& q) { q.mReq = record; },
            [&record](auto& q) { record.mCurrencyId.Set(q.mReq.mCurrencyId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Currency>("cDBQueryUpdate_Currency", "cQXLoyalty_Currency::Save",
                                                              [&record](auto& q) { q.mReq = record; });
}

bool cQXLoyalty_Currency::Delete(uint32 currencyId) {
    if (currencyId == 0) return false;
    // The key goes in through mRec here, whereas the account model's delete query takes it through
    // mReq.
    return qxdb::RunOnDatabase<cDBQueryDelete_QXLoyalty_Currency>(
        "cDBQueryDelete_QXLoyalty_Currency", [currencyId](auto& q) { q.mRec.mCurrencyId.Set(currencyId); });
}

// Gives the base currency as its id, not its name, and leaves out the last grant time.
bool cQXLoyalty_Currency::ToJson(const cQXLoyalty_Currency& record, Json::Value& object) {
    object["id"] = record.mCurrencyId.Get();
    object["channelid"] = record.mChannelId.Get();
    object["name"] = record.mName.c_str();
    object["desc"] = record.mDesc.c_str();
    object["basecurrency"] = record.mBaseCurrency.Get();
    object["exchangedomestic"] = record.mExchangeDomestic.Get();
    object["exchangeforeign"] = record.mExchangeForeign.Get();
    return true;
}

// Appends five cells whose order is the column order of the table: name, description, domestic
// amount, base currency name, foreign amount. The base is loaded into a separate object, so the
// record being shown is not changed. A base id of 0 yields an empty name without a query.
bool cQXLoyalty_Currency::ToJsonCells(const cQXLoyalty_Currency& record, Json::Value& array) {
    array.append(record.mName.c_str());
    array.append(record.mDesc.c_str());
    array.append(record.mExchangeDomestic.Get());
    // The cell stays when the base currency is missing, so the later cells keep their columns.
    cQXLoyalty_Currency baseCurrency;
    const bool found = SelectByCurrencyId(baseCurrency, record.mBaseCurrency.Get());
    array.append(found ? baseCurrency.mName.c_str() : "");
    array.append(record.mExchangeForeign.Get());
    return true;
}

// Leaves the currency id and last grant time alone, so a record loaded before the form is applied
// is updated by Save, while a new one is inserted. Missing numbers become 0. The result is true
// whatever the form holds; text lengths are judged in Save.
bool cQXLoyalty_Currency::FromConfig(cQXLoyalty_Currency& record, cIConfig& form) {
    record.mChannelId.Set(0);
    record.mName.Set(form.GetString(kKey_name));
    record.mDesc.Set(form.GetString(kKeyDesc));
    record.mBaseCurrency.Set(form.GetUint32(kKeyBaseCurrency, 0));
    record.mExchangeDomestic.Set(form.GetUint32(kExchangeDomestic, 0));
    record.mExchangeForeign.Set(form.GetUint32(kExchangeForeign, 0));
    return true;
}
