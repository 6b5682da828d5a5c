#pragma once
// The chance plugin's wager definitions (table qxchance_wager). The plugin only reads them;
// insert, update and the lookup by name complete the table's interface.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"

class cQXChance_Wager : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kNameBytes = 32;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXChance_Wager() : mCount(0) {}
    cQXChance_Wager(const cQXChance_Wager& other) : tAtomicUnknown<cIDBBinding>(), mCount(0) { *this = other; }
    // Copies the fourteen column values; mCount stays.
    cQXChance_Wager& operator=(const cQXChance_Wager& other);

    static bool CreateTable(cIDBConnection* connection);
    // There is no outcome table: true, nothing sent to the database.
    static bool CreateOutcomeTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Sets mWagerId (0 included) first, then reads the row.
    bool SelectById(uint32 id);
    // Any letter case. A name longer than the column is refused (false, logged), not looked up.
    bool SelectByName(const cZKString& name);
    // One page; mCount becomes the whole table's row count. True when a row was delivered.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> callback);
    // Inserts when mWagerId is NULL (addedts from the database clock, lastplacedts NULL), else
    // updates; an update that matches no row, or a name longer than its column, gives false.
    bool Save();
    bool ToJson(Json::Value& object);
    // enabled mark, name.
    bool ToJsonCells(Json::Value& array);

    ZKDBSQLite::cBoundType<unsigned int, 8> mWagerId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundType<unsigned int, 8> mType;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTypeParam;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mMinBet;
    ZKDBSQLite::cBoundType<unsigned int, 8> mMaxBet;
    ZKDBSQLite::cBoundDateTime<15> mAddedTs;
    ZKDBSQLite::cBoundType<unsigned int, 8> mWon;
    ZKDBSQLite::cBoundType<unsigned int, 8> mLost;
    ZKDBSQLite::cBoundType<unsigned int, 8> mDraw;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPlaced;
    ZKDBSQLite::cBoundDateTime<15> mLastPlacedTs;
    uint32 mCount;
};
