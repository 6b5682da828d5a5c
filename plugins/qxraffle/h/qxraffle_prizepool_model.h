#pragma once
// The raffle prize pools: a named set of prizes a draw gives its prizes from. One row of
// qxraffle_prizepool per pool, one row of qxraffle_prizepoolentry per prize in a pool (a prize
// is in a pool at most once).
#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "zkiconfig.h"

class cQXRaffle_PrizePool : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kNameBytes = 256;

    cQXRaffle_PrizePool() = default;
    cQXRaffle_PrizePool(const cQXRaffle_PrizePool& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies both columns; the copied id counts as set.
    cQXRaffle_PrizePool& operator=(const cQXRaffle_PrizePool& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Sets mPrizePoolId first, then reads the row (0 finds none).
    bool SelectById(uint32 prizePoolId);
    // Loads every pool into this record in turn and calls `callback` after each; true when a
    // row came.
    bool SelectAll(const std::function<void()>& callback);
    // Inserts when mPrizePoolId is NULL (and takes the new id), else renames that row. False
    // when the name is longer than its column or an update matches no row.
    bool Save();
    // Deletes the pool and its entries, together; false for 0.
    static bool DeleteById(uint32 prizePoolId);
    // Reads "<prefix>_name" of a posted form; always true.
    bool FromConfig(cIConfig* form, const char* prefix);

    ZKDBSQLite::cBoundType<unsigned int, 8> mPrizePoolId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
};

class cQXRaffle_PrizePoolEntry : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXRaffle_PrizePoolEntry() = default;
    cQXRaffle_PrizePoolEntry(const cQXRaffle_PrizePoolEntry& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    cQXRaffle_PrizePoolEntry& operator=(const cQXRaffle_PrizePoolEntry& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Loads each entry of the pool into this record in turn and calls `callback` after each;
    // true when a row came.
    bool SelectAllById(uint32 prizePoolId, const std::function<void()>& callback);
    // Adds this pair; false when it is there already.
    bool Insert();
    // Reads "<prefix>_prizepoolid" and "<prefix>_prizeid" of a posted form; always true.
    bool FromConfig(cIConfig* form, const char* prefix);
    // The entries of a pool, or of a prize in every pool, go with it: what the tables' ON DELETE
    // CASCADE asks while the database does not enforce foreign keys. True when the statement ran.
    static bool DeleteByPrizePoolId(uint32 prizePoolId);
    static bool DeleteByPrizeId(uint32 prizeId);

    ZKDBSQLite::cBoundType<unsigned int, 8> mPrizePoolId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPrizeId;
};
