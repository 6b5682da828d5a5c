#pragma once
// The playlist entries (table qxmusic_playlistsong): which songs a playlist holds, in the order
// of `sequence`. No key and no UNIQUE constraint: a song may stand in a playlist twice, and
// callers that must avoid it look the pair up first.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"

class cQXMusic_PlaylistSong : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kUntaggedVersion = 1;

    cQXMusic_PlaylistSong();
    cQXMusic_PlaylistSong(const cQXMusic_PlaylistSong& other);
    // Copies the three numbers; a NULL one arrives as 0 (no longer NULL). mCount stays.
    cQXMusic_PlaylistSong& operator=(const cQXMusic_PlaylistSong& other);

    // Creates or rebuilds the table (any stored version keeps its three columns) and its index.
    // Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // "playlistid", "songid", "sequence". Always true.
    bool ToJson(Json::Value& object);

    // The playlist's entries in ascending sequence, each loaded before perRow runs, until it
    // answers false. False for 0 or a playlist without entries.
    bool SelectAllByPlaylist(uint32 playlistId, std::function<bool()> perRow);
    // Loads one entry of the pair; false (record unchanged) for a 0 id or none.
    bool SelectByIds(uint32 playlistId, uint32 songId);
    // Inserts the record (a NULL sequence is stored as 0); false without playlistid or songid.
    bool Insert();
    // The playlist's entry count; 0 for id 0 or on error.
    static uint32 CountByPlaylist(uint32 playlistId);
    // Deletes every entry of the pair; false when an id is 0.
    static bool Delete(uint32 playlistId, uint32 songId);
    // Deletes every entry of the playlist; false for 0.
    static bool DeleteAll(uint32 playlistId);
    // Deletes every entry of the song; false for 0.
    static bool DeleteAllOfSong(uint32 songId);

    ZKDBSQLite::cBoundType<unsigned int, 8> mPlaylistId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSongId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSequence;
    int32 mCount;
};
