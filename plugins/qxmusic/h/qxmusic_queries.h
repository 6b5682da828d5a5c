#pragma once
// The statements of the music plugin's three tables. Each is made for one call, run and closed;
// every value is bound. The texts are assembled from the same pieces the table definitions use.
#include <initializer_list>

#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkmemory.h"

namespace qxmusic_sql {

inline cZKString Join(std::initializer_list<const char*> pieces) {
    cZKString sql;
    for (const char* piece : pieces) sql.Append(piece);
    return sql;
}

// "SELECT   id ,artist ... ,duration FROM qxmusic_song": lastplayedts comes before gnid.
inline cZKString SongSelect() {
    return Join({"SELECT ", "  id", " ,artist", " ,title", " ,album", " ,albumart", " ,genre", " ,year", " ,yturl",
                 " ,ytisvalid", " ,lastplayedts", " ,gnid", " ,qxviewerid_addedby", " ,localpath", " ,duration",
                 " FROM qxmusic_song"});
}
inline cZKString PlaylistSelect() {
    return Join({"SELECT ", "  id", " ,isenabled", " ,name", " ,lastplayedts", " FROM qxmusic_playlist"});
}
inline cZKString EntrySelect() {
    return Join({"SELECT ", "  playlistid", " ,songid", " ,sequence", " FROM qxmusic_playlistsong"});
}

// A date-time column copied with its NULL mark: a row never played must not show the time of
// the row read before it.
inline void CopyTime(ZKDBSQLite::cBoundDateTime<15>& to, const ZKDBSQLite::cBoundDateTime<15>& from) {
    to = from;
    if (const_cast<ZKDBSQLite::cBoundDateTime<15>&>(from).IsNull()) to.SetNull();
}
// The text of a date-time column; "" while it is NULL.
inline const char* TimeText(ZKDBSQLite::cBoundDateTime<15>& time) { return time.IsNull() ? "" : time.c_str(); }
// An id copied with its NULL mark (a NULL id means "not saved yet").
inline void CopyId(ZKDBSQLite::cBoundType<unsigned int, 8>& to, const ZKDBSQLite::cBoundType<unsigned int, 8>& from) {
    to = from;
    if (const_cast<ZKDBSQLite::cBoundType<unsigned int, 8>&>(from).IsNull()) to.SetNull();
}

// The table protocol of the three tables: the definition, a rebuild when the stored one differs
// (the columns of the stored version copied), then the indexes whatever came before.
inline void CreateTable(cIDBConnection* connection, const char* table, const cZKString& createText, int32 untagged,
                        const ZKDB::tColumnListFn& columns, std::initializer_list<const char*> indexes) {
    if (connection == nullptr) return;
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString(table), createText, untagged, columns))
        ZKLog(6, kLogDB, "%s - the stored table could not be rebuilt; it is used as it is", table);
    for (const char* index : indexes) connection->SimpleQuery(cZKString(index), true, nullptr);
}

// Runs the row statement Q (its key set by `fill`) on the database service and copies the row
// into `record`; false, record unchanged, when no row came.
template <class Q, class Rec, class Fill>
bool LoadRow(Rec& record, Fill&& fill) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, Q::kName) Q());
    fill(*query);
    const bool found = query->RunRow(connection);
    if (found) record = query->mResult;
    query->Close();
    return found;
}

// Runs the count statement Q (with the condition of `predicate` when given) into *count; false,
// *count unchanged, when it did not answer.
template <class Q>
bool Count(cIDBConnection* connection, const cDBPredicate* predicate, int32* count) {
    tAutoRefCount<Q> counter(new ZK_NEW(kMemDatabase, Q::kName) Q());
    if (predicate != nullptr) {
        counter->mPredicate.mWhere = predicate->mWhere;
        for (size_t i = 0; i < predicate->GetValueCount(); ++i) counter->mPredicate.AddWhereValue(predicate->GetValue(i));
    }
    const bool ran = counter->Run(connection);
    if (ran) *count = static_cast<int32>(counter->mCount.Get());
    counter->Close();
    return ran;
}

// A statement of one text over the records of its class: Build sets the text (the predicate's
// tails follow) and prepares it with the input and output binders.
class cStatement : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    // Runs a statement that answers one row.
    bool RunRow(cIDBConnection* connection) { return Run(connection) && Fetch(); }

protected:
    explicit cStatement(const char* name) { SetQueryName(name); }
    bool Build(cIDBConnection* connection, const cZKString& sql, int32 inputs, ZKDB::tBinderFn in, int32 outputs,
               ZKDB::tBinderFn out) {
        mConnection = connection;
        SetSQL(sql);
        return Prepare(connection, inputs, std::move(in), outputs, std::move(out));
    }
};

}  // namespace qxmusic_sql

// The fourteen result columns of a song row, in the statements' order.
#define QXMUSIC_SONG_COLUMNS(r)                                                                                    \
    (r).mId, (r).mArtist, (r).mTitle, (r).mAlbum, (r).mAlbumArt, (r).mGenre, (r).mYear, (r).mYTUrl, (r).mYTIsValid, \
        (r).mLastPlayedTs, (r).mGnId, (r).mAddedBy, (r).mLocalPath, (r).mDuration
#define QXMUSIC_PLAYLIST_COLUMNS(r) (r).mId, (r).mIsEnabled, (r).mName, (r).mLastPlayedTs
#define QXMUSIC_ENTRY_COLUMNS(r) (r).mPlaylistId, (r).mSongId, (r).mSequence

// --- Songs -----------------------------------------------------------------------------------------

// A song row by one key of mRec (" WHERE id=?" and the like) into mResult.
template <auto Key>
class tSelectSongBy : public qxmusic_sql::cStatement {
public:
    bool Create(cIDBConnection* connection) override {
        return Build(connection, qxmusic_sql::SongSelect() + mWhere, 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.*Key); }, 14,
                     [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_SONG_COLUMNS(mResult)); });
    }
    cQXMusic_Song mRec;
    cQXMusic_Song mResult;

protected:
    tSelectSongBy(const char* name, const char* where) : cStatement(name), mWhere(where) {}

private:
    const char* mWhere;
};

class cDBQuerySelectById_MusicSong : public tSelectSongBy<&cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_MusicSong";
    cDBQuerySelectById_MusicSong() : tSelectSongBy(kName, " WHERE id=?") {}
};

class cDBQuerySelectByYTUrl_MusicSong : public tSelectSongBy<&cQXMusic_Song::mYTUrl> {
public:
    static constexpr const char* kName = "cDBQuerySelectByYTUrl_MusicSong";
    cDBQuerySelectByYTUrl_MusicSong() : tSelectSongBy(kName, " WHERE yturl=?") {}
};

// The title holds an escaped pattern: '%', '_' and '\' of the searched text match themselves.
class cDBQuerySelectByTitle_MusicSong : public tSelectSongBy<&cQXMusic_Song::mTitle> {
public:
    static constexpr const char* kName = "cDBQuerySelectByTitle_MusicSong";
    cDBQuerySelectByTitle_MusicSong() : tSelectSongBy(kName, " WHERE title like ? ESCAPE '\\'") {}
};

// Every song whose title matches the pattern in mRec's title; the predicate's condition (joined
// with AND), order and paging follow. Rows land in mResult.
class cDBQuerySelectAllLikeTitle_MusicSong : public tSelectSongBy<&cQXMusic_Song::mTitle> {
public:
    static constexpr const char* kName = "cDBQuerySelectAllLikeTitle_MusicSong";
    cDBQuerySelectAllLikeTitle_MusicSong() : tSelectSongBy(kName, " WHERE title like ? ESCAPE '\\' ") {}
};

// Every song the predicate selects, into mRec.
class cDBQuerySelectAll_MusicSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_MusicSong";
    cDBQuerySelectAll_MusicSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection, qxmusic_sql::SongSelect(), 0, {}, 14,
                     [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_SONG_COLUMNS(mRec)); });
    }
    cQXMusic_Song mRec;
};

// "SELECT  COUNT(1) FROM qxmusic_song", with the predicate's condition when one is set.
class cDBQuerySelectCount_MusicSong : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_MusicSong";
    cDBQuerySelectCount_MusicSong() : cSelectCount(kName, "qxmusic_song") {}
};

class cDBQueryInsert_MusicSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_MusicSong";
    cDBQueryInsert_MusicSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        const cZKString sql = qxmusic_sql::Join(
            {"INSERT INTO ", " qxmusic_song", " (", "  artist", " ,title", " ,album", " ,albumart", " ,genre", " ,year",
             " ,yturl", " ,ytisvalid", " ,gnid", " ,qxviewerid_addedby", " ,localpath", " ,duration", " )",
             " VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"});
        return Build(connection, sql, 12,
                     [this](CallbackBase* cb) {
                         return ZKDB::BindAll(cb, mRec.mArtist, mRec.mTitle, mRec.mAlbum, mRec.mAlbumArt, mRec.mGenre,
                                              mRec.mYear, mRec.mYTUrl, mRec.mYTIsValid, mRec.mGnId, mRec.mAddedBy,
                                              mRec.mLocalPath, mRec.mDuration);
                     },
                     0, {});
    }
    // A successful Run leaves the new row id in mRec.mId.
    bool Run(cIDBConnection* connection) {
        if (!cStatement::Run(connection)) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXMusic_Song mRec;
};

// Neither qxviewerid_addedby nor lastplayedts: the requesting viewer and the last play survive
// edits.
class cDBQueryUpdate_MusicSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryUpdate_MusicSong";
    cDBQueryUpdate_MusicSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXMusic_Song with invalid index");
        const cZKString sql = qxmusic_sql::Join({"UPDATE ", " qxmusic_song", " SET", "  artist=?", " ,title=?",
                                                 " ,album=?", " ,albumart=?", " ,genre=?", " ,year=?", " ,yturl=?",
                                                 " ,ytisvalid=?", " ,gnid=?", " ,localpath=?", " ,duration=?",
                                                 " WHERE", " id=?"});
        return Build(connection, sql, 12,
                     [this](CallbackBase* cb) {
                         return ZKDB::BindAll(cb, mRec.mArtist, mRec.mTitle, mRec.mAlbum, mRec.mAlbumArt, mRec.mGenre,
                                              mRec.mYear, mRec.mYTUrl, mRec.mYTIsValid, mRec.mGnId, mRec.mLocalPath,
                                              mRec.mDuration, mRec.mId);
                     },
                     0, {});
    }
    cQXMusic_Song mRec;
};

// A statement keyed by one id of mRec, with the precondition that it is set.
template <class Rec, auto Key>
class tKeyed : public qxmusic_sql::cStatement {
public:
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!(mRec.*Key).IsNull(), mMessage);
        return Build(connection, mText, 1, [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.*Key); }, 0, {});
    }
    Rec mRec;

protected:
    tKeyed(const char* name, cZKString text, const char* message)
        : cStatement(name), mText(std::move(text)), mMessage(message) {}

private:
    cZKString mText;
    const char* mMessage;
};

class cDBQueryUpdateLastPlayed_MusicSong : public tKeyed<cQXMusic_Song, &cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQueryUpdateLastPlayed_MusicSong";
    cDBQueryUpdateLastPlayed_MusicSong()
        : tKeyed(kName,
                 qxmusic_sql::Join({"UPDATE ", " qxmusic_song", " SET", "  lastplayedts=DATETIME('now')", " WHERE", " id=?"}),
                 "Attempt to update cQXMusic_Song with invalid index") {}
};

class cDBQueryDelete_MusicSong : public tKeyed<cQXMusic_Song, &cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQueryDelete_MusicSong";
    cDBQueryDelete_MusicSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_song", " WHERE", " id=?"}),
                 "Attempt to delete cQXMusic_Song with invalid index") {}
};

// --- Playlists ---------------------------------------------------------------------------------------

template <auto Key>
class tSelectPlaylistBy : public qxmusic_sql::cStatement {
public:
    bool Create(cIDBConnection* connection) override {
        return Build(connection, qxmusic_sql::PlaylistSelect() + mWhere, 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.*Key); }, 4,
                     [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_PLAYLIST_COLUMNS(mResult)); });
    }
    cQXMusic_Playlist mRec;
    cQXMusic_Playlist mResult;

protected:
    tSelectPlaylistBy(const char* name, const char* where) : cStatement(name), mWhere(where) {}

private:
    const char* mWhere;
};

class cDBQuerySelectById_Playlist : public tSelectPlaylistBy<&cQXMusic_Playlist::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_Playlist";
    cDBQuerySelectById_Playlist() : tSelectPlaylistBy(kName, " WHERE id=?") {}
};

// The name column's NOCASE collation makes the comparison ignore ASCII case.
class cDBQuerySelectByName_Playlist : public tSelectPlaylistBy<&cQXMusic_Playlist::mName> {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_Playlist";
    cDBQuerySelectByName_Playlist() : tSelectPlaylistBy(kName, " WHERE name=?") {}
};

class cDBQuerySelectAll_Playlist : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_Playlist";
    cDBQuerySelectAll_Playlist() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection, qxmusic_sql::PlaylistSelect(), 0, {}, 4,
                     [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_PLAYLIST_COLUMNS(mRec)); });
    }
    cQXMusic_Playlist mRec;
};

class cDBQuerySelectCount_Playlist : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_Playlist";
    cDBQuerySelectCount_Playlist() : cSelectCount(kName, "qxmusic_playlist") {}
};

class cDBQueryInsert_Playlist : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_Playlist";
    cDBQueryInsert_Playlist() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     qxmusic_sql::Join({"INSERT INTO ", " qxmusic_playlist", " (", "  isenabled", " ,name", " )",
                                        " VALUES(?,?)"}),
                     2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mIsEnabled, mRec.mName); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!cStatement::Run(connection)) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
    cQXMusic_Playlist mRec;
};

// Only isenabled and name: an edit keeps the playlist's place in the rotation.
class cDBQueryUpdate_Playlist : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Playlist";
    cDBQueryUpdate_Playlist() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cDBQueryUpdate_Playlist with invalid index");
        return Build(connection,
                     qxmusic_sql::Join({"UPDATE ", " qxmusic_playlist", " SET", "  isenabled=?", " ,name=?", " WHERE",
                                        " id=?"}),
                     3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mIsEnabled, mRec.mName, mRec.mId); },
                     0, {});
    }
    cQXMusic_Playlist mRec;
};

class cDBQueryUpdate_Play_Playlist : public tKeyed<cQXMusic_Playlist, &cQXMusic_Playlist::mId> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Play_Playlist";
    cDBQueryUpdate_Play_Playlist()
        : tKeyed(kName,
                 qxmusic_sql::Join(
                     {"UPDATE ", " qxmusic_playlist", " SET", "  lastplayedts=DATETIME('now')", " WHERE", " id=?"}),
                 "Attempt to update cDBQueryUpdate_Playlist with invalid index") {}
};

class cDBQueryDelete_Playlist : public tKeyed<cQXMusic_Playlist, &cQXMusic_Playlist::mId> {
public:
    static constexpr const char* kName = "cDBQueryDelete_Playlist";
    cDBQueryDelete_Playlist()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlist", " WHERE", " id=?"}),
                 "Attempt to delete cDBQueryDelete_Playlist with invalid index") {}
};

// --- Playlist entries -------------------------------------------------------------------------------

// A playlist's entries (and with a song id, the pair's), ascending by sequence, into mResult.
class cDBQuerySelectAllByPlaylist_PlaylistSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAllByPlaylist_PlaylistSong";
    cDBQuerySelectAllByPlaylist_PlaylistSong() : cDBQuerySelectAllByPlaylist_PlaylistSong(kName, false) {}
    bool Create(cIDBConnection* connection) override {
        cZKString sql = qxmusic_sql::EntrySelect();
        sql.AppendString(qxmusic_sql::Join({" WHERE ", " playlistid=?"}));
        if (mBySong) sql.AppendString(qxmusic_sql::Join({" AND", " songid=?"}));
        return Build(connection, sql, mBySong ? 2 : 1,
                     [this](CallbackBase* cb) {
                         return mBySong ? ZKDB::BindAll(cb, mRec.mPlaylistId, mRec.mSongId)
                                        : ZKDB::BindOne(cb, mRec.mPlaylistId);
                     },
                     3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_ENTRY_COLUMNS(mResult)); });
    }
    cQXMusic_PlaylistSong mRec;
    cQXMusic_PlaylistSong mResult;

protected:
    cDBQuerySelectAllByPlaylist_PlaylistSong(const char* name, bool bySong) : cStatement(name), mBySong(bySong) {
        mPredicate.SetOrderBy(cZKString("sequence"), cZKString("asc"));
    }

private:
    bool mBySong;
};

class cDBQuerySelectByIds_PlaylistSong : public cDBQuerySelectAllByPlaylist_PlaylistSong {
public:
    static constexpr const char* kName = "cDBQuerySelectByIds_PlaylistSong";
    cDBQuerySelectByIds_PlaylistSong() : cDBQuerySelectAllByPlaylist_PlaylistSong(kName, true) {}
};

class cDBQuerySelectCountByPlaylist_PlaylistSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectCountByPlaylist_PlaylistSong";
    cDBQuerySelectCountByPlaylist_PlaylistSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     qxmusic_sql::Join({"SELECT ", " COUNT(1)", " FROM qxmusic_playlistsong", " WHERE", " playlistid=?"}),
                     1, [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mPlaylistId); }, 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mCount); });
    }
    cQXMusic_PlaylistSong mRec;
    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

class cDBQueryInsert_PlaylistSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_PlaylistSong";
    cDBQueryInsert_PlaylistSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     qxmusic_sql::Join({"INSERT INTO ", " qxmusic_playlistsong", " (", "  playlistid", " ,songid",
                                        " ,sequence", " )", " VALUES(?,?,?)"}),
                     3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, QXMUSIC_ENTRY_COLUMNS(mRec)); }, 0, {});
    }
    cQXMusic_PlaylistSong mRec;
};

class cDBQueryDelete_PlaylistSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQueryDelete_PlaylistSong";
    cDBQueryDelete_PlaylistSong() : cStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mPlaylistId.IsNull(), "Attempt to delete cDBQueryDelete_PlaylistSong with invalid index");
        return Build(connection,
                     qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " playlistid=?", " AND ",
                                        " songid=?"}),
                     2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPlaylistId, mRec.mSongId); }, 0, {});
    }
    cQXMusic_PlaylistSong mRec;
};

class cDBQueryDeleteAll_PlaylistSong : public tKeyed<cQXMusic_PlaylistSong, &cQXMusic_PlaylistSong::mPlaylistId> {
public:
    static constexpr const char* kName = "cDBQueryDeleteAll_PlaylistSong";
    cDBQueryDeleteAll_PlaylistSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " playlistid=?"}),
                 "Attempt to delete cDBQueryDeleteAll_PlaylistSong with invalid index") {}
};

// A deleted song's entries (foreign keys are off, so the cascade of the definition never acts).
class cDBQueryDeleteAllOfSong_PlaylistSong
    : public tKeyed<cQXMusic_PlaylistSong, &cQXMusic_PlaylistSong::mSongId> {
public:
    static constexpr const char* kName = "cDBQueryDeleteAllOfSong_PlaylistSong";
    cDBQueryDeleteAllOfSong_PlaylistSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " songid=?"}),
                 "Attempt to delete cDBQueryDeleteAllOfSong_PlaylistSong with invalid index") {}
};
