// The playlist entry table: creation and upgrade and the record's operations.
#include "qxmusic_model_playlistsong.h"

#include "qxmusic_queries.h"

// Keeps which songs stand in which playlist, one record for each entry. A query binds the wanted
// ids through its own record mRec, and a found row comes back into this object by assignment, so
// the assignment operator carries the row walk and the insert alike. Zero ids are turned away
// before the database is asked. The table has to exist, through CreateTable, before the other
// operations can work.
cQXMusic_PlaylistSong::cQXMusic_PlaylistSong() : mCount(1) {}

cQXMusic_PlaylistSong::cQXMusic_PlaylistSong(const cQXMusic_PlaylistSong& other)
    : tAtomicUnknown<cIDBBinding>(), mCount(1) {
    *this = other;
}

// Only the three columns are copied; mCount stays as it is. A new column needs its line here, or
// Insert and the row walk would lose its value.
cQXMusic_PlaylistSong& cQXMusic_PlaylistSong::operator=(const cQXMusic_PlaylistSong& other) {
    if (this == &other) return *this;
    mPlaylistId.Set(other.mPlaylistId.Get());
    mSongId.Set(other.mSongId.Get());
    mSequence.Set(other.mSequence.Get());
    return *this;
}

cZKString cQXMusic_PlaylistSong::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxmusic_playlistsong");
    // The version goes in as an SQL comment padded to four digits: 2 becomes ver0002.
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    // The references stay as declared; with foreign keys off their cascades never act, so the
    // song and playlist deletes remove the entries themselves.
    sql.AppendString(qxmusic_sql::Join({"(", " playlistid INTEGER", ", songid INTEGER ", ", sequence INTEGER ",
                                  " ,FOREIGN KEY(playlistid) REFERENCES qxmusic_playlist(id) ON UPDATE CASCADE ON DELETE CASCADE",
                                  " ,FOREIGN KEY(songid) REFERENCES qxmusic_song(id) ON UPDATE CASCADE ON DELETE CASCADE",
                                  ")"}));
    return sql;
}

// The stored version is ignored because the list is the same for each; cQXMusic_Song::ColumnList
// shows one that depends on it.
void cQXMusic_PlaylistSong::ColumnList(int32, cZKString& out) {
    out.AppendString(qxmusic_sql::Join({" playlistid", ",songid", ",sequence"}));
}

bool cQXMusic_PlaylistSong::CreateTable(cIDBConnection* connection) {
    // With playlistid first, the index serves a search by playlist alone as well as by the pair.
    // It is not unique, so a song can stand in a list twice; AddToList calls SelectByIds first to
    // avoid that.
    qxmusic_sql::CreateTable(connection, "qxmusic_playlistsong", GetCreateText(), kUntaggedVersion,
                             &cQXMusic_PlaylistSong::ColumnList,
                             {"CREATE INDEX IF NOT EXISTS qxmusic_pl_song_IDX ON qxmusic_playlistsong(playlistid,songid)"});
    return true;
}

bool cQXMusic_PlaylistSong::ToJson(Json::Value& object) {
    object["playlistid"] = mPlaylistId.Get();
    object["songid"] = mSongId.Get();
    object["sequence"] = mSequence.Get();
    return true;
}

// Each row is in this record when perRow runs, which is why perRow takes no argument: CuePlaylist
// reads entry.mSongId in its callback.
bool cQXMusic_PlaylistSong::SelectAllByPlaylist(uint32 playlistId, std::function<bool()> perRow) {
    if (playlistId == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByPlaylist_PlaylistSong>(
        cDBQuerySelectAllByPlaylist_PlaylistSong::kName, [playlistId](auto& q) { q.mRec.mPlaylistId.Set(playlistId); },
        perRow, [this](auto& q) { *this = q.mResult; });
}

bool cQXMusic_PlaylistSong::SelectByIds(uint32 playlistId, uint32 songId) {
    if (playlistId == 0 || songId == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectByIds_PlaylistSong>(*this, [playlistId, songId](auto& q) {
        q.mRec.mPlaylistId.Set(playlistId);
        q.mRec.mSongId.Set(songId);
    });
}

bool cQXMusic_PlaylistSong::Insert() {
    if (mPlaylistId.IsNull() || mSongId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQueryInsert_PlaylistSong>(cDBQueryInsert_PlaylistSong::kName,
                                                            [this](auto& q) { q.mRec = *this; });
}

// Callers take the result as the sequence of a new entry: with entries 0, 1 and 2 it is 3. Zero
// also comes back when the query yields no row.
uint32 cQXMusic_PlaylistSong::CountByPlaylist(uint32 playlistId) {
    if (playlistId == 0) return 0;
    uint32 count = 0;
    qxdb::RunOnDatabase<cDBQuerySelectCountByPlaylist_PlaylistSong>(
        cDBQuerySelectCountByPlaylist_PlaylistSong::kName,
        [playlistId](auto& q) { q.mRec.mPlaylistId.Set(playlistId); },
        [&count](auto& q) {
            if (q.Fetch()) count = q.mCount.Get();
        });
    return count;
}

bool cQXMusic_PlaylistSong::Delete(uint32 playlistId, uint32 songId) {
    if (playlistId == 0 || songId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_PlaylistSong>(cDBQueryDelete_PlaylistSong::kName,
                                                            [playlistId, songId](auto& q) {
                                                                q.mRec.mPlaylistId.Set(playlistId);
                                                                q.mRec.mSongId.Set(songId);
                                                            });
}

bool cQXMusic_PlaylistSong::DeleteAll(uint32 playlistId) {
    if (playlistId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDeleteAll_PlaylistSong>(
        cDBQueryDeleteAll_PlaylistSong::kName, [playlistId](auto& q) { q.mRec.mPlaylistId.Set(playlistId); });
}

// Takes the song out of every playlist; cQXMusic_Song::Delete passes this along with its own
// statement.
bool cQXMusic_PlaylistSong::DeleteAllOfSong(uint32 songId) {
    if (songId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDeleteAllOfSong_PlaylistSong>(
        cDBQueryDeleteAllOfSong_PlaylistSong::kName, [songId](auto& q) { q.mRec.mSongId.Set(songId); });
}
