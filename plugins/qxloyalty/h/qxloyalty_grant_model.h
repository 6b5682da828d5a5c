#pragma once
// The loyalty grant rules (table qxloyalty_grant): which currency is credited, to which user
// level, on which occasion, how much and how often.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

// Grant-type codes (the granttype column). 8 has no grant of its own.
enum eQXLoyaltyGrantType : uint32 {
    kPeriodicGrant = 1,
    kFirstVisitGrant = 2,
    kFirstFollowGrant = 3,
    kFirstSubGrant = 4,
    kModGrant = 5,
    kHostGrant = 6,
    kDonationGrant = 7,
    kActiveStreakGrant = 9,
    kReferralGrant = 10,
};

// The display name of a grant-type code; "Disabled" for 0, 8 and every code above 10.
const char* GetGrantTypeName(uint32 code);

class cQXLoyalty_Grant : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXLoyalty_Grant() : mCount(0) {}
    cQXLoyalty_Grant(const cQXLoyalty_Grant& other) : tAtomicUnknown<cIDBBinding>(), mCount(0) { *this = other; }
    // Copies the seven column values (the copy carries no NULL marks); mCount stays.
    cQXLoyalty_Grant& operator=(const cQXLoyalty_Grant& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    bool ToJson(Json::Value& object);
    // enabled mark, currency name ("" when not found), user level, grant type, award, period.
    bool ToJsonCells(Json::Value& array);
    bool FromConfig(cIConfig& form);
    // False at once for 0.
    bool SelectByGrantId(uint32 id);
    // One page; mCount becomes the whole table's row count. True when a row was delivered.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> callback);
    // False at once for 0; otherwise every rule of the type, the callback once per row.
    bool SelectAllByGrantType(uint32 grantType, std::function<void()> callback);
    bool SelectAllByCurrencyId(uint32 currencyId, std::function<void()> callback);
    // Inserts when mGrantId is NULL, else updates; an update that matches no row gives false.
    bool Save();
    // False at once for 0.
    static bool Delete(uint32 id);

    ZKDBSQLite::cBoundType<unsigned int, 8> mGrantId;
    ZKDBSQLite::cBoundType<bool, 2> mIsEnabled;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerType;
    ZKDBSQLite::cBoundType<unsigned int, 8> mGrantType;
    ZKDBSQLite::cBoundType<unsigned int, 8> mAward;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPeriod;
    uint32 mCount;
};
