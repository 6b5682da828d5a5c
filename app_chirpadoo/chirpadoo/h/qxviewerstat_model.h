#pragma once
// The channel's event log qxviewerstat (one row per counted follow, subscription, join, part,
// moderation action, stream status change or host, written once and never changed) and the
// streamer-name table qxtwitch_streamer.
#include <functional>
#include <vector>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"

class cQXViewerStat : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kServiceBytes = 32;
    static constexpr int kNickBytes = 64;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cQXViewerStat();
    cQXViewerStat(const cQXViewerStat& other);
    cQXViewerStat& operator=(const cQXViewerStat& other);

    static bool CreateTable(cIDBConnection* connection);
    // "CREATE TABLE if not exists qxviewerstat/*ver0002*/(id ...)".
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Appends this record as a new row and sets mId. A record that already has an id is
    // refused: rows are never updated.
    bool Insert();
    // Lists the rows of this record's service and kind; the predicate's condition follows the
    // query's own and begins with its joining word (" AND ts>=?"). mRecordCount becomes the
    // number of all rows. A null perRow stops after the first row.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // "(service) type: viewer id/nick" with the id in six digits, for log lines.
    cZKString Describe() const;
    // Sums the values of this record's service and kind into `steps` buckets of `width` seconds
    // from rangeMin: bucket i takes the rows with rangeMin + i*width <= ts <= rangeMin + (i+1)*width,
    // both bounds inclusive, so a row on a bucket boundary counts in both neighbours. One grouped
    // query; `sums` gets `steps` entries. False (sums zero) when the query failed.
    bool SumBuckets(uint64 rangeMin, uint64 width, uint32 steps, std::vector<int64>& sums);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundType<uint64, 10> mTs;  // seconds since 1970, UTC
    ZKDBSQLite::cBoundUTF8<kServiceBytes> mService;
    ZKDBSQLite::cBoundType<unsigned int, 8> mType;
    ZKDBSQLite::cBoundType<unsigned int, 8> mValue;
    ZKDBSQLite::cBoundType<unsigned int, 8> mQXViewerId;
    ZKDBSQLite::cBoundUTF8<kNickBytes> mQXViewerNick;
    uint32 mRecordCount;
};

// Creates or upgrades qxtwitch_streamer (streamer names with unique ids) and its unique name
// index.
bool CreateTable_qxtwitch_streamer(cIDBConnection* connection);
// "CREATE TABLE if not exists qxtwitch_streamer/*ver0002*/( streamerid ...)".
cZKString GetCreateText_qxtwitch_streamer();
