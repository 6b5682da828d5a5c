#pragma once
// The cache of the streaming service's game categories, qxplaying: the category id, its title,
// its box-art address and its id in the IGDB game database. The Twitch connector fills it from
// the category lists it fetches and looks categories up by id and by title.
#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"

class cQXPlaying : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kTwitchIdBytes = 64;
    static constexpr int kTitleBytes = 256;
    static constexpr int kBoxArtBytes = 256;
    static constexpr int kIgdbIdBytes = 64;
    static constexpr int32 kSchemaVersion = 1;
    // Rows a title search returns when the caller names no limit.
    static constexpr uint32 kDefaultSearchRows = 25;

    cQXPlaying();
    cQXPlaying(const cQXPlaying& other);
    cQXPlaying& operator=(const cQXPlaying& other);

    // Runs the definition only: a stored table of another definition stays as it is.
    static bool CreateTable(cIDBConnection* connection);
    // "CREATE TABLE if not exists qxplaying/*ver0001*/( id ...)".
    static cZKString GetCreateText();

    // Lists rows; mRecordCount becomes the number of all rows. A null perRow stops after the
    // first row (the record then holds it).
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts the record when mId is NULL (and sets mId), otherwise updates its row.
    bool Save();

    // Loads the category with that Twitch id; false when it is not cached.
    bool SelectByTwitchId(const cZKString& twitchId);
    // Categories whose title contains the text ('%' and '_' match themselves), at most maxRows
    // of them (0: kDefaultSearchRows), in title order. A null perRow stops after the first.
    bool SelectByTitle(const cZKString& text, uint32 maxRows, std::function<bool()> perRow);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kTwitchIdBytes> mTwitchId;
    ZKDBSQLite::cBoundUTF8<kTitleBytes> mTwitchTitle;
    ZKDBSQLite::cBoundUTF8<kBoxArtBytes> mTwitchBoxArt;
    ZKDBSQLite::cBoundUTF8<kIgdbIdBytes> mIgdbId;
    uint32 mRecordCount;

private:
    // Walks the list query with the predicate, without the count.
    bool Walk(cIDBConnection* connection, const cDBPredicate& predicate, const std::function<bool()>& perRow);
};
