#pragma once
// The raffle prizes (table qxraffle_prize): what a draw can give away, its enabled and virtual
// switches, and the viewer it was awarded to with the time (nothing awards a prize yet).
#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "zkiconfig.h"

class cQXRaffle_Prize : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kNameBytes = 256;
    static constexpr int kDescBytes = 512;
    static constexpr int kDetailBytes = 256;

    cQXRaffle_Prize() = default;
    cQXRaffle_Prize(const cQXRaffle_Prize& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the eight columns; the id, the switches and awardedtoviewerid come out set.
    cQXRaffle_Prize& operator=(const cQXRaffle_Prize& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Reads the row `prefix` of a posted form ("<prefix>_<column>"); the id is the caller's.
    // False when an award time is there but is no date (the row is then not to be saved).
    bool FromConfig(cIConfig* form, const char* prefix);
    // Loads every prize into this record in turn and calls `callback` after each; true when a
    // row came.
    bool SelectAll(const std::function<void()>& callback);
    // Inserts when mPrizeId is NULL (and takes the new id), else updates that row. False when
    // a text is longer than its column (nothing stored) or an update matches no row.
    bool Save();
    // Deletes the prize and its places in the prize pools, together; false for 0.
    static bool DeleteById(uint32 prizeId);

    ZKDBSQLite::cBoundType<unsigned int, 8> mPrizeId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundType<bool, 1> mIsVirtual;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kDescBytes> mDesc;
    ZKDBSQLite::cBoundUTF8<kDetailBytes> mDetail;
    ZKDBSQLite::cBoundType<unsigned int, 8> mAwardedToViewerId;
    ZKDBSQLite::cBoundDateTime<15> mAwardedTs;
};
