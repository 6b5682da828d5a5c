#pragma once
// The sound effects, qxsfx_sfx: one row per effect a viewer can play from chat. An effect names
// a file of the media library by its media id, a price in one loyalty currency, a volume in
// percent and whether it is listed or needs the unlock argument.
#include <json/value.h>

#include <functional>
#include <string>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXSfx_Sfx : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kSuffixBytes = 64;
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version tag.
    static constexpr int32 kDefaultVersion = 2;

    cQXSfx_Sfx();
    cQXSfx_Sfx(const cQXSfx_Sfx& other);
    // The nine columns; mRecordCount stays.
    cQXSfx_Sfx& operator=(const cQXSfx_Sfx& other);

    // Creates the table, rebuilding an older definition with CopyColumns.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The columns an older table hands over: six below version 2, all nine from version 2.
    static void CopyColumns(int32 storedVersion, cZKString& out);

    // False for 0 (no query) or when no row has it.
    bool SelectById(uint32 id);
    bool SelectByMediaId(uint32 mediaId);
    // Exact, case-sensitive; `found` is called after a row was copied.
    bool SelectBySuffix(const cZKString& suffix, const std::function<void()>& found = {});
    // mRecordCount becomes the number of rows of the whole table (whatever the predicate's
    // filter); false at once for an empty table. Rows come in ascending sfxid order whatever
    // sort the predicate asks for; perRow answers whether to go on. True when a row came.
    bool SelectAll(const cDBPredicate& predicate, const std::function<bool()>& perRow);
    // Inserts when mSfxId is NULL (and takes the new id), otherwise updates every column.
    bool Save();
    // Stores mMediaId alone; false for a NULL mSfxId.
    bool UpdateMedia();
    // False for 0; true when the statement ran.
    static bool Delete(uint32 id);

    // "<HTTPLocal>/<media file>" of the effect's media row, resolved; empty without a row, or
    // when the file is missing or lies outside the media folder.
    std::string GetMediaPath() const;
    // id, isenabled, isrestricted, suffix, mediaid, currencyId, currencyCost, adjustvolume,
    // playcount.
    bool ToJson(Json::Value& object) const;
    // The grid's cells: enabled and restricted marks, suffix, media id, currency name ("None"
    // for 0; the empty text when no loyalty plugin names it), cost.
    bool ToJsonCells(Json::Value& array) const;
    // The form's fields; sfxid and playcount stay.
    bool FromConfig(cIConfig& form);

    ZKDBSQLite::cBoundType<unsigned int, 8> mSfxId;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundType<bool, 1> mIsRestricted;
    ZKDBSQLite::cBoundUTF8<kSuffixBytes> mSuffix;
    ZKDBSQLite::cBoundType<unsigned int, 8> mMediaId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCurrencyId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCost;
    ZKDBSQLite::cBoundType<float, 11> mAdjustVolume;
    ZKDBSQLite::cBoundType<unsigned int, 8> mPlayCount;
    int32 mRecordCount;
};
