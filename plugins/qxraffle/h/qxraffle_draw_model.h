#pragma once
// The raffle draws (table qxraffle_draw): one raffle viewers can enter, with its switches, its
// window in time, name, chat keyword, description, entry cost and prize pool.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "zkiconfig.h"
#include "zktime.h"

class cQXRaffle_Draw : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kNameBytes = 64;
    static constexpr int kKeywordBytes = 16;
    static constexpr int kDescBytes = 512;

    // Whether a draw takes entries at a moment.
    enum eState : int32 { kOpen = 0, kNotStarted = 1, kClosed = 2 };

    cQXRaffle_Draw() = default;
    cQXRaffle_Draw(const cQXRaffle_Draw& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the thirteen columns (the copied id counts as set); mStatusText stays.
    cQXRaffle_Draw& operator=(const cQXRaffle_Draw& other);

    // Creates or rebuilds the table, then the index over name that entering by name reads (a
    // rebuild drops it with the old table).
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Sets mDrawId, then reads the row; false for 0 (nothing asked).
    bool SelectById(uint32 drawId);
    // Sets the name, then reads the row of that name (exact); false for an empty name or one
    // longer than the column (nothing asked).
    bool SelectByName(const cZKString& name);
    // Loads every draw into this record in turn and calls `callback` after each; true when a
    // row came.
    bool SelectAll(const std::function<void()>& callback);
    // Inserts when mDrawId is NULL (and takes the new id), else updates that row. False when a
    // text is longer than its column (nothing stored) or an update matches no row.
    bool Save();
    // False for 0; deleting an id without a row succeeds. The draw's entries stay.
    static bool DeleteById(uint32 drawId);

    // Reads the row `prefix` of a posted form ("<prefix>_<suffix>"; "currencyId" and
    // "currencyCost" in camel case). An empty time gives the unset value; a time that is no date
    // gives false (the row is then not to be saved). mDrawId is the caller's.
    bool FromConfig(cIConfig* form, const char* prefix);
    // The twelve values under their form names (no id); always true.
    bool ToJson(Json::Value& object);
    cZKString ToJsonText();
    // A text of the draw's name for an overlay; always true.
    bool ToOverlayJson(Json::Value& object);

    // Open, not started yet or closed at `now` (UTC). A disabled draw is closed. A bound that
    // holds the unset value (2006-11-16 00:00:00) or no date is no bound; equal bounds mean
    // always open.
    eState GetState(const cZKSystemTime& now) const;
    // "<name> is live.", "<name> is starts <startts>." or "<name> is closed.", kept in
    // mStatusText and returned.
    const cZKString& UpdateStatusText(const cZKSystemTime& now);

    ZKDBSQLite::cBoundType<unsigned int, 8> mDrawId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundType<bool, 1> mIsMultiEntry;
    ZKDBSQLite::cBoundType<bool, 1> mIsBeHereToWin;
    ZKDBSQLite::cBoundType<bool, 1> mIsAutoEntered;
    ZKDBSQLite::cBoundDateTime<15> mStartTs;
    ZKDBSQLite::cBoundDateTime<15> mStopTs;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundUTF8<kKeywordBytes> mKeyword;
    ZKDBSQLite::cBoundUTF8<kDescBytes> mDesc;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyCost;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPrizePoolId;
    // Not a column: the status text the plugin last worked out.
    cZKString mStatusText;
};
