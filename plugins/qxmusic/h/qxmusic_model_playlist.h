#pragma once
// The music plugin's playlists (table qxmusic_playlist): a name, an enabled mark (the playlist
// takes part in the rotation) and when it was last cued. Its songs are the entries of
// qxmusic_playlistsong.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXMusic_Playlist : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kUntaggedVersion = 1;
    static constexpr int kNameBytes = 64;

    cQXMusic_Playlist();
    cQXMusic_Playlist(const cQXMusic_Playlist& other);
    // Copies id, isenabled, name and lastplayedts (a NULL id or time stays NULL); mCount stays.
    cQXMusic_Playlist& operator=(const cQXMusic_Playlist& other);

    // Creates or rebuilds the table and its name index. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // "id", "isenabled", "name", "lastplayedts" ("" when never cued). Always true.
    bool ToJson(Json::Value& object);
    // "isenabled" (default false) and "name"; id, lastplayedts and mCount stay. Always true.
    bool FromConfig(cIConfig& form);

    // Loads one playlist; false (record unchanged, no statement for 0 or an empty name) when none.
    bool SelectById(uint32 id);
    // The first playlist of that name, ignoring ASCII case.
    bool SelectByName(const cZKString& name);
    // mCount = the whole table's rows (kept when the count fails); then every row the predicate
    // selects, loaded before perRow runs, until it answers false. True when a row came.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts isenabled and name when mId is NULL (mId then holds the new id), else updates them.
    bool Save();
    // Stamps lastplayedts of row mId (and mLastPlayedTs) with this time in seconds since 1970,
    // UTC; false without mId.
    bool UpdatePlay(int64 utcSeconds);
    // Deletes the playlist and its entries, all or nothing; false for 0.
    static bool Delete(uint32 id);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundType<bool, 1> mIsEnabled;
    ZKDBSQLite::cBoundDateTime<15> mLastPlayedTs;
    int32 mCount;
};
