#pragma once
// Exchange rates between two loyalty currencies (table qxloyalty_exchange).
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXLoyalty_Exchange : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 1;
    static constexpr int32 kDefaultVersion = 1;

    cQXLoyalty_Exchange() : mFound(false), mCount(0) {}
    cQXLoyalty_Exchange(const cQXLoyalty_Exchange& other) : tAtomicUnknown<cIDBBinding>(), mFound(false), mCount(0) {
        *this = other;
    }
    // Copies the five column values; mFound and mCount stay.
    cQXLoyalty_Exchange& operator=(const cQXLoyalty_Exchange& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False at once for 0.
    static bool SelectByExchangeId(cQXLoyalty_Exchange& record, uint32 id);
    // One page; mCount becomes the whole table's row count. True when a row was delivered.
    static bool SelectAll(cQXLoyalty_Exchange& record, const cDBPredicate& predicate, std::function<bool()> callback);
    // Inserts when mId is NULL, else updates; an update that matches no row gives false.
    static bool Save(cQXLoyalty_Exchange& record);
    static bool Delete(uint32 id);

    static bool ToJson(const cQXLoyalty_Exchange& record, Json::Value& object);
    // exchangedomestic, domestic currency name, exchangeforeign, foreign currency name; a name
    // that is not found is "" so the row keeps its four cells.
    static bool ToJsonCells(const cQXLoyalty_Exchange& record, Json::Value& array);
    static bool FromConfig(cQXLoyalty_Exchange& record, cIConfig& form);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExchangeForeign;
    ZKDBSQLite::cBoundType<unsigned int, 8> mDomesticCurrency;
    ZKDBSQLite::cBoundType<unsigned int, 8> mExchangeDomestic;
    ZKDBSQLite::cBoundType<unsigned int, 8> mForeignCurrency;
    bool mFound;
    uint32 mCount;
};
