#pragma once
// The loyalty currencies (table qxloyalty_currency): every balance and grant names one by its
// currencyid.
#include <functional>

#include <json/value.h>

#include "assetkey.h"
#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

namespace qxloyaltykeys {
// Form fields the currency page and the exchange-rate page both carry.
inline const cAssetKey kExchangeDomestic = cAssetKey::FromText("exchangedomestic");
inline const cAssetKey kExchangeForeign = cAssetKey::FromText("exchangeforeign");
}  // namespace qxloyaltykeys

class cQXLoyalty_Currency : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kNameBytes = 64;
    static constexpr int kDescBytes = 256;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXLoyalty_Currency();
    cQXLoyalty_Currency(const cQXLoyalty_Currency& other);
    // Copies the eight column values; mFound and mCount stay.
    cQXLoyalty_Currency& operator=(const cQXLoyalty_Currency& other);

    // Creates or rebuilds the table, then its name index. False only when a rebuild failed.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False at once for 0; otherwise the id is set first and the row read into the record.
    static bool SelectByCurrencyId(cQXLoyalty_Currency& record, uint32 currencyId);
    // Any letter case; the first matching row. An empty name or one longer than the column is
    // refused (false, logged) without a lookup.
    static bool SelectByName(cQXLoyalty_Currency& record, const cZKString& name);
    static bool SelectByChannelId(cQXLoyalty_Currency& record, uint32 channelId, std::function<void()> callback);
    // One page; mCount becomes the whole table's row count. True when a row was delivered.
    static bool SelectAll(cQXLoyalty_Currency& record, const cDBPredicate& predicate, std::function<bool()> callback);
    // Inserts when mCurrencyId is NULL (and takes the new id), else updates that row; an update
    // that matches no row, or a name or description longer than its column, gives false.
    static bool Save(cQXLoyalty_Currency& record);
    static bool Delete(uint32 currencyId);

    static bool ToJson(const cQXLoyalty_Currency& record, Json::Value& object);
    // name, desc, exchangedomestic, base currency name ("" when not found), exchangeforeign.
    static bool ToJsonCells(const cQXLoyalty_Currency& record, Json::Value& array);
    static bool FromConfig(cQXLoyalty_Currency& record, cIConfig& form);

    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mChannelId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kDescBytes> mDesc;
    ZKDBSQLite::cBoundDateTime<15> mLastGrantTS;
    ZKDBSQLite::cBoundType<unsigned int, 8> mBaseCurrency;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExchangeDomestic;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExchangeForeign;
    bool mFound;
    uint32 mCount;
};
