#pragma once
// The statements of the music plugin's three tables. Each is made for one call, run and closed;
// every value is bound. The texts are assembled from the same pieces the table definitions use.
#include <functional>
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

// The row shape of a record: Select() the SELECT head (the columns and the FROM piece), kColumns
// its column count, Bind(callback, record) the record's binders in that column order.
template <class Rec>
struct tRow;

// The fourteen result columns of a song row: lastplayedts comes before gnid.
template <>
struct tRow<cQXMusic_Song> {
    static constexpr int32 kColumns = 14;
    static cZKString Select() {
        return Join({"SELECT ", "  id", " ,artist", " ,title", " ,album", " ,albumart", " ,genre", " ,year", " ,yturl",
                     " ,ytisvalid", " ,lastplayedts", " ,gnid", " ,qxviewerid_addedby", " ,localpath", " ,duration",
                     " FROM qxmusic_song"});
    }
    static bool Bind(CallbackBase* cb, cQXMusic_Song& r) {
        return ZKDB::BindAll(cb, r.mId, r.mArtist, r.mTitle, r.mAlbum, r.mAlbumArt, r.mGenre, r.mYear, r.mYTUrl,
                             r.mYTIsValid, r.mLastPlayedTs, r.mGnId, r.mAddedBy, r.mLocalPath, r.mDuration);
    }
};

template <>
struct tRow<cQXMusic_Playlist> {
    static constexpr int32 kColumns = 4;
    static cZKString Select() {
        return Join({"SELECT ", "  id", " ,isenabled", " ,name", " ,lastplayedts", " FROM qxmusic_playlist"});
    }
    static bool Bind(CallbackBase* cb, cQXMusic_Playlist& r) {
        return ZKDB::BindAll(cb, r.mId, r.mIsEnabled, r.mName, r.mLastPlayedTs);
    }
};

template <>
struct tRow<cQXMusic_PlaylistSong> {
    static constexpr int32 kColumns = 3;
    static cZKString Select() { return Join({"SELECT ", "  playlistid", " ,songid", " ,sequence", " FROM qxmusic_playlistsong"}); }
    static bool Bind(CallbackBase* cb, cQXMusic_PlaylistSong& r) {
        return ZKDB::BindAll(cb, r.mPlaylistId, r.mSongId, r.mSequence);
    }
};

// The rows whose key (the field `Key` of mRec, for the text `where`) matches, into mResult.
template <class Rec, auto Key>
class tSelectBy : public cStatement {
public:
    bool Create(cIDBConnection* connection) override {
        return Build(connection, tRow<Rec>::Select() + mWhere, 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.*Key); }, tRow<Rec>::kColumns,
                     [this](CallbackBase* cb) { return tRow<Rec>::Bind(cb, mResult); });
    }
    Rec mRec;
    Rec mResult;

protected:
    tSelectBy(const char* name, const char* where) : cStatement(name), mWhere(where) {}

private:
    const char* mWhere;
};

// Every row the predicate selects, into mRec.
template <class Rec>
class tSelectAll : public cStatement {
public:
    bool Create(cIDBConnection* connection) override {
        return Build(connection, tRow<Rec>::Select(), 0, {}, tRow<Rec>::kColumns,
                     [this](CallbackBase* cb) { return tRow<Rec>::Bind(cb, mRec); });
    }
    Rec mRec;

protected:
    explicit tSelectAll(const char* name) : cStatement(name) {}
};

// A statement that writes: its text, and `inputs` values of mRec handed over by Inputs. With a
// message, the precondition that the key `Key` of mRec is set is checked first.
template <class Rec>
class tWrite : public cStatement {
public:
    typedef bool (*tInputs)(CallbackBase* cb, Rec& rec);
    bool Create(cIDBConnection* connection) override {
        if (mKey != nullptr) {
            ZK_ASSERT_MSG(!(mRec.*mKey).IsNull(), mMessage);
        }
        return Build(connection, mText, mInputs, [this](CallbackBase* cb) { return mBind(cb, mRec); }, 0, {});
    }
    Rec mRec;

protected:
    tWrite(const char* name, cZKString text, int32 inputs, tInputs bind,
           ZKDBSQLite::cBoundType<unsigned int, 8> Rec::*key = nullptr, const char* message = nullptr)
        : cStatement(name), mText(std::move(text)), mInputs(inputs), mBind(bind), mKey(key), mMessage(message) {}

private:
    cZKString mText;
    int32 mInputs;
    tInputs mBind;
    ZKDBSQLite::cBoundType<unsigned int, 8> Rec::*mKey;
    const char* mMessage;
};

// An insert; a successful Run leaves the new row id in mRec.mId.
template <class Rec>
class tInsert : public tWrite<Rec> {
public:
    bool Run(cIDBConnection* connection) {
        if (!cStatement::Run(connection)) return false;
        this->mRec.mId.Set(static_cast<uint32>(this->GetInsertId()));
        return true;
    }

protected:
    using tWrite<Rec>::tWrite;
};

// A statement keyed by the id `Key` of mRec alone.
template <class Rec, ZKDBSQLite::cBoundType<unsigned int, 8> Rec::*Key>
class tKeyed : public tWrite<Rec> {
protected:
    tKeyed(const char* name, cZKString text, const char* message)
        : tWrite<Rec>(name, std::move(text), 1, [](CallbackBase* cb, Rec& r) { return ZKDB::BindOne(cb, r.*Key); }, Key,
                      message) {}
};

// Walks the rows that List selects with the predicate, each copied into `record` before perRow
// runs; true when a row came.
template <class List, class Rec>
bool WalkList(cIDBConnection* connection, const cDBPredicate& predicate, Rec& record,
              const std::function<bool()>& perRow) {
    tAutoRefCount<List> list(new ZK_NEW(kMemDatabase, List::kName) List());
    list->mPredicate = predicate;
    return qxdb::WalkRows(connection, *list, perRow, [&record, &list] { record = list->mRec; });
}

// Inserts the record with Insert when its id is NULL (the id then holds the new row id), else
// updates its row with Update.
template <class Insert, class Update, class Rec>
bool SaveRow(Rec& record) {
    if (record.mId.IsNull()) {
        return qxdb::RunOnDatabase<Insert>(
            Insert::kName, [&record](auto& q) { q.mRec = record; }, [&record](auto& q) { record.mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<Update>(Update::kName, [&record](auto& q) { q.mRec = record; });
}

// Deletes row `id` with Delete after `entries` removed its playlist entries, all or nothing
// (foreign keys are off: the definitions' cascades never act). False for 0.
template <class Delete>
bool DeleteWithEntries(uint32 id, const char* what, const std::function<bool()>& entries) {
    if (id == 0) return false;
    qxdb::cTransaction transaction("qxmusic_delete");
    if (!transaction.IsOpen()) return false;
    if (!entries() || !qxdb::RunOnDatabase<Delete>(Delete::kName, [id](auto& q) { q.mRec.mId.Set(id); })) {
        ZKLog(3, kLogDB, "%s(%u) - the row or its playlist entries could not be deleted; kept", what, id);
        return false;
    }
    return transaction.Commit();
}

}  // namespace qxmusic_sql

// --- Songs -----------------------------------------------------------------------------------------

class cDBQuerySelectById_MusicSong : public qxmusic_sql::tSelectBy<cQXMusic_Song, &cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_MusicSong";
    cDBQuerySelectById_MusicSong() : tSelectBy(kName, " WHERE id=?") {}
};

class cDBQuerySelectByYTUrl_MusicSong : public qxmusic_sql::tSelectBy<cQXMusic_Song, &cQXMusic_Song::mYTUrl> {
public:
    static constexpr const char* kName = "cDBQuerySelectByYTUrl_MusicSong";
    cDBQuerySelectByYTUrl_MusicSong() : tSelectBy(kName, " WHERE yturl=?") {}
};

class cDBQuerySelectByLocalPath_MusicSong
    : public qxmusic_sql::tSelectBy<cQXMusic_Song, &cQXMusic_Song::mLocalPath> {
public:
    static constexpr const char* kName = "cDBQuerySelectByLocalPath_MusicSong";
    cDBQuerySelectByLocalPath_MusicSong() : tSelectBy(kName, " WHERE localpath=?") {}
};

// The title holds an escaped pattern: '%', '_' and '\' of the searched text match themselves.
class cDBQuerySelectByTitle_MusicSong : public qxmusic_sql::tSelectBy<cQXMusic_Song, &cQXMusic_Song::mTitle> {
public:
    static constexpr const char* kName = "cDBQuerySelectByTitle_MusicSong";
    cDBQuerySelectByTitle_MusicSong() : tSelectBy(kName, " WHERE title like ? ESCAPE '\\'") {}
};

// Every song whose title matches the pattern in mRec's title; the predicate's condition (joined
// with AND), order and paging follow. Rows land in mResult.
class cDBQuerySelectAllLikeTitle_MusicSong : public qxmusic_sql::tSelectBy<cQXMusic_Song, &cQXMusic_Song::mTitle> {
public:
    static constexpr const char* kName = "cDBQuerySelectAllLikeTitle_MusicSong";
    cDBQuerySelectAllLikeTitle_MusicSong() : tSelectBy(kName, " WHERE title like ? ESCAPE '\\' ") {}
};

class cDBQuerySelectAll_MusicSong : public qxmusic_sql::tSelectAll<cQXMusic_Song> {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_MusicSong";
    cDBQuerySelectAll_MusicSong() : tSelectAll(kName) {}
};

// "SELECT  COUNT(1) FROM qxmusic_song", with the predicate's condition when one is set.
class cDBQuerySelectCount_MusicSong : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_MusicSong";
    cDBQuerySelectCount_MusicSong() : cSelectCount(kName, "qxmusic_song") {}
};

class cDBQueryInsert_MusicSong : public qxmusic_sql::tInsert<cQXMusic_Song> {
public:
    static constexpr const char* kName = "cDBQueryInsert_MusicSong";
    cDBQueryInsert_MusicSong()
        : tInsert(kName,
                  qxmusic_sql::Join({"INSERT INTO ", " qxmusic_song", " (", "  artist", " ,title", " ,album",
                                     " ,albumart", " ,genre", " ,year", " ,yturl", " ,ytisvalid", " ,gnid",
                                     " ,qxviewerid_addedby", " ,localpath", " ,duration", " )",
                                     " VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"}),
                  12, [](CallbackBase* cb, cQXMusic_Song& r) {
                      return ZKDB::BindAll(cb, r.mArtist, r.mTitle, r.mAlbum, r.mAlbumArt, r.mGenre, r.mYear, r.mYTUrl,
                                           r.mYTIsValid, r.mGnId, r.mAddedBy, r.mLocalPath, r.mDuration);
                  }) {}
};

// Neither qxviewerid_addedby nor lastplayedts: the requesting viewer and the last play survive
// edits.
class cDBQueryUpdate_MusicSong : public qxmusic_sql::tWrite<cQXMusic_Song> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_MusicSong";
    cDBQueryUpdate_MusicSong()
        : tWrite(kName,
                 qxmusic_sql::Join({"UPDATE ", " qxmusic_song", " SET", "  artist=?", " ,title=?", " ,album=?",
                                    " ,albumart=?", " ,genre=?", " ,year=?", " ,yturl=?", " ,ytisvalid=?", " ,gnid=?",
                                    " ,localpath=?", " ,duration=?", " WHERE", " id=?"}),
                 12,
                 [](CallbackBase* cb, cQXMusic_Song& r) {
                     return ZKDB::BindAll(cb, r.mArtist, r.mTitle, r.mAlbum, r.mAlbumArt, r.mGenre, r.mYear, r.mYTUrl,
                                          r.mYTIsValid, r.mGnId, r.mLocalPath, r.mDuration, r.mId);
                 },
                 &cQXMusic_Song::mId, "Attempt to update cQXMusic_Song with invalid index") {}
};

class cDBQueryUpdateLastPlayed_MusicSong : public qxmusic_sql::tKeyed<cQXMusic_Song, &cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQueryUpdateLastPlayed_MusicSong";
    cDBQueryUpdateLastPlayed_MusicSong()
        : tKeyed(kName,
                 qxmusic_sql::Join({"UPDATE ", " qxmusic_song", " SET", "  lastplayedts=DATETIME('now')", " WHERE", " id=?"}),
                 "Attempt to update cQXMusic_Song with invalid index") {}
};

class cDBQueryDelete_MusicSong : public qxmusic_sql::tKeyed<cQXMusic_Song, &cQXMusic_Song::mId> {
public:
    static constexpr const char* kName = "cDBQueryDelete_MusicSong";
    cDBQueryDelete_MusicSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_song", " WHERE", " id=?"}),
                 "Attempt to delete cQXMusic_Song with invalid index") {}
};

// --- Playlists ---------------------------------------------------------------------------------------

class cDBQuerySelectById_Playlist : public qxmusic_sql::tSelectBy<cQXMusic_Playlist, &cQXMusic_Playlist::mId> {
public:
    static constexpr const char* kName = "cDBQuerySelectById_Playlist";
    cDBQuerySelectById_Playlist() : tSelectBy(kName, " WHERE id=?") {}
};

// The name column's NOCASE collation makes the comparison ignore ASCII case.
class cDBQuerySelectByName_Playlist : public qxmusic_sql::tSelectBy<cQXMusic_Playlist, &cQXMusic_Playlist::mName> {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_Playlist";
    cDBQuerySelectByName_Playlist() : tSelectBy(kName, " WHERE name=?") {}
};

class cDBQuerySelectAll_Playlist : public qxmusic_sql::tSelectAll<cQXMusic_Playlist> {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_Playlist";
    cDBQuerySelectAll_Playlist() : tSelectAll(kName) {}
};

class cDBQuerySelectCount_Playlist : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_Playlist";
    cDBQuerySelectCount_Playlist() : cSelectCount(kName, "qxmusic_playlist") {}
};

class cDBQueryInsert_Playlist : public qxmusic_sql::tInsert<cQXMusic_Playlist> {
public:
    static constexpr const char* kName = "cDBQueryInsert_Playlist";
    cDBQueryInsert_Playlist()
        : tInsert(kName, qxmusic_sql::Join({"INSERT INTO ", " qxmusic_playlist", " (", "  isenabled", " ,name", " )", " VALUES(?,?)"}),
                  2, [](CallbackBase* cb, cQXMusic_Playlist& r) { return ZKDB::BindAll(cb, r.mIsEnabled, r.mName); }) {}
};

// Only isenabled and name: an edit keeps the playlist's place in the rotation.
class cDBQueryUpdate_Playlist : public qxmusic_sql::tWrite<cQXMusic_Playlist> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Playlist";
    cDBQueryUpdate_Playlist()
        : tWrite(kName, qxmusic_sql::Join({"UPDATE ", " qxmusic_playlist", " SET", "  isenabled=?", " ,name=?", " WHERE", " id=?"}),
                 3, [](CallbackBase* cb, cQXMusic_Playlist& r) { return ZKDB::BindAll(cb, r.mIsEnabled, r.mName, r.mId); },
                 &cQXMusic_Playlist::mId, "Attempt to update cDBQueryUpdate_Playlist with invalid index") {}
};

// The cue time comes from the plugin's wall clock, the one its pause between cues is measured on.
class cDBQueryUpdate_Play_Playlist : public qxmusic_sql::tWrite<cQXMusic_Playlist> {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Play_Playlist";
    cDBQueryUpdate_Play_Playlist()
        : tWrite(kName, qxmusic_sql::Join({"UPDATE ", " qxmusic_playlist", " SET", "  lastplayedts=?", " WHERE", " id=?"}),
                 2, [](CallbackBase* cb, cQXMusic_Playlist& r) { return ZKDB::BindAll(cb, r.mLastPlayedTs, r.mId); },
                 &cQXMusic_Playlist::mId, "Attempt to update cDBQueryUpdate_Playlist with invalid index") {}
};

class cDBQueryDelete_Playlist : public qxmusic_sql::tKeyed<cQXMusic_Playlist, &cQXMusic_Playlist::mId> {
public:
    static constexpr const char* kName = "cDBQueryDelete_Playlist";
    cDBQueryDelete_Playlist()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlist", " WHERE", " id=?"}),
                 "Attempt to delete cDBQueryDelete_Playlist with invalid index") {}
};

// --- Playlist entries -------------------------------------------------------------------------------

// A playlist's entries, ascending by sequence, into mResult.
class cDBQuerySelectAllByPlaylist_PlaylistSong
    : public qxmusic_sql::tSelectBy<cQXMusic_PlaylistSong, &cQXMusic_PlaylistSong::mPlaylistId> {
public:
    static constexpr const char* kName = "cDBQuerySelectAllByPlaylist_PlaylistSong";
    cDBQuerySelectAllByPlaylist_PlaylistSong() : tSelectBy(kName, " WHERE  playlistid=?") {
        mPredicate.SetOrderBy(cZKString("sequence"), cZKString("asc"));
    }
};

// The entries of one pair, ascending by sequence, into mResult.
class cDBQuerySelectByIds_PlaylistSong : public qxmusic_sql::cStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByIds_PlaylistSong";
    cDBQuerySelectByIds_PlaylistSong() : cStatement(kName) {
        mPredicate.SetOrderBy(cZKString("sequence"), cZKString("asc"));
    }
    bool Create(cIDBConnection* connection) override {
        return Build(connection, qxmusic_sql::tRow<cQXMusic_PlaylistSong>::Select() +
                                     qxmusic_sql::Join({" WHERE ", " playlistid=?", " AND", " songid=?"}),
                     2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mPlaylistId, mRec.mSongId); }, 3,
                     [this](CallbackBase* cb) { return qxmusic_sql::tRow<cQXMusic_PlaylistSong>::Bind(cb, mResult); });
    }
    cQXMusic_PlaylistSong mRec;
    cQXMusic_PlaylistSong mResult;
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

class cDBQueryInsert_PlaylistSong : public qxmusic_sql::tWrite<cQXMusic_PlaylistSong> {
public:
    static constexpr const char* kName = "cDBQueryInsert_PlaylistSong";
    cDBQueryInsert_PlaylistSong()
        : tWrite(kName,
                 qxmusic_sql::Join({"INSERT INTO ", " qxmusic_playlistsong", " (", "  playlistid", " ,songid", " ,sequence",
                                    " )", " VALUES(?,?,?)"}),
                 3, &qxmusic_sql::tRow<cQXMusic_PlaylistSong>::Bind) {}
};

class cDBQueryDelete_PlaylistSong : public qxmusic_sql::tWrite<cQXMusic_PlaylistSong> {
public:
    static constexpr const char* kName = "cDBQueryDelete_PlaylistSong";
    cDBQueryDelete_PlaylistSong()
        : tWrite(kName,
                 qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " playlistid=?", " AND ", " songid=?"}),
                 2, [](CallbackBase* cb, cQXMusic_PlaylistSong& r) { return ZKDB::BindAll(cb, r.mPlaylistId, r.mSongId); },
                 &cQXMusic_PlaylistSong::mPlaylistId, "Attempt to delete cDBQueryDelete_PlaylistSong with invalid index") {}
};

class cDBQueryDeleteAll_PlaylistSong
    : public qxmusic_sql::tKeyed<cQXMusic_PlaylistSong, &cQXMusic_PlaylistSong::mPlaylistId> {
public:
    static constexpr const char* kName = "cDBQueryDeleteAll_PlaylistSong";
    cDBQueryDeleteAll_PlaylistSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " playlistid=?"}),
                 "Attempt to delete cDBQueryDeleteAll_PlaylistSong with invalid index") {}
};

// A deleted song's entries (foreign keys are off, so the cascade of the definition never acts).
class cDBQueryDeleteAllOfSong_PlaylistSong
    : public qxmusic_sql::tKeyed<cQXMusic_PlaylistSong, &cQXMusic_PlaylistSong::mSongId> {
public:
    static constexpr const char* kName = "cDBQueryDeleteAllOfSong_PlaylistSong";
    cDBQueryDeleteAllOfSong_PlaylistSong()
        : tKeyed(kName, qxmusic_sql::Join({"DELETE ", " from qxmusic_playlistsong", " WHERE", " songid=?"}),
                 "Attempt to delete cDBQueryDeleteAllOfSong_PlaylistSong with invalid index") {}
};
