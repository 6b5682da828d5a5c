// The song table: creation and upgrade, the record's conversions and its operations.
#include "qxmusic_model_song.h"

#include "qxmusic_queries.h"
#include "qxmusic_model_playlistsong.h"


// Holds one song and moves it between the database, the web page's JSON and the submitted form.
// Lookups bind a key into a query's record and load the row found into this object; list walks do
// the same for row after row and call back in between, with the number of songs kept in mCount.
// Because a row arrives by assignment, a new column has to be added to the assignment operator as
// well as to the create text and the column list.
cQXMusic_Song::cQXMusic_Song() : mCount(1) {}

cQXMusic_Song::cQXMusic_Song(const cQXMusic_Song& other) : tAtomicUnknown<cIDBBinding>(), mCount(1) { *this = other; }

// mCount is left out on purpose of the copy: the list walks set it first and then assign each row
// to this object, and the total has to outlast them.
cQXMusic_Song& cQXMusic_Song::operator=(const cQXMusic_Song& other) {
    if (this == &other) return *this;
    // The id has a helper instead of Set and Get; whether it is null matters later, as
    // UpdateLastPlayed refuses a record without one.
    qxmusic_sql::CopyId(mId, other.mId);
    mArtist.Set(other.mArtist.Get());
    mTitle.Set(other.mTitle.Get());
    mAlbum.Set(other.mAlbum.Get());
    mAlbumArt.Set(other.mAlbumArt.Get());
    mGenre.Set(other.mGenre.Get());
    mYear.Set(other.mYear.Get());
    mYTUrl.Set(other.mYTUrl.Get());
    mYTIsValid = other.mYTIsValid;
    mGnId.Set(other.mGnId.Get());
    mAddedBy = other.mAddedBy;
    qxmusic_sql::CopyTime(mLastPlayedTs, other.mLastPlayedTs);
    mLocalPath.Set(other.mLocalPath.Get());
    mDuration.Set(other.mDuration.Get());
    return *this;
}

cZKString cQXMusic_Song::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxmusic_song");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    // NOCASE makes comparisons ignore the case of ASCII letters, so "abba" finds "ABBA". An index
    // on the column takes over the same collation.
    sql.AppendFormat(", artist VARCHAR (%d) COLLATE NOCASE", kArtistBytes);
    sql.AppendFormat(", title VARCHAR (%d) COLLATE NOCASE", kTitleBytes);
    sql.AppendFormat(", album VARCHAR (%d) COLLATE NOCASE", kAlbumBytes);
    sql.AppendFormat(", albumart VARCHAR (%d) COLLATE NOCASE", kAlbumArtBytes);
    sql.AppendFormat(", genre VARCHAR (%d) COLLATE NOCASE", kGenreBytes);
    sql.AppendFormat(", year VARCHAR (%d) COLLATE NOCASE", kYearBytes);
    // Video ids differ by case, so this column compares byte by byte: "aB1" and "Ab1" are two
    // videos.
    sql.AppendFormat(", yturl VARCHAR (%d) COLLATE BINARY", kYTUrlBytes);
    sql.Append(", ytisvalid INTEGER");
    sql.AppendFormat(", gnid VARCHAR (%d) COLLATE BINARY", kGnIdBytes);
    sql.Append(", qxviewerid_addedby INTEGER");
    sql.Append(", lastplayedts DATETIME");
    sql.AppendFormat(", localpath VARCHAR (%d) COLLATE BINARY", kLocalPathBytes);
    // Display text, not a number of seconds: FormatDuration turns 3725 into "1:02:05".
    sql.AppendFormat(", duration VARCHAR (%d) COLLATE BINARY", kDurationBytes);
    sql.Append(")");
    return sql;
}

// Names the columns a table of the stored version really has. For version 1 the list ends at
// lastplayedts, since a statement naming localpath would fail there; from version 2 on both later
// columns follow.
void cQXMusic_Song::ColumnList(int32 storedVersion, cZKString& out) {
    out.Append(" id,artist,title,album,albumart,genre,year,yturl,ytisvalid,gnid,qxviewerid_addedby,lastplayedts");
    // Version 1 had no local files.
    if (storedVersion >= 2) out.Append(",localpath,duration");
}

bool cQXMusic_Song::CreateTable(cIDBConnection* connection) {
    // IF NOT EXISTS looks at the index name alone, so a changed definition needs a new name to
    // reach a table that still has the old index.
    qxmusic_sql::CreateTable(connection, "qxmusic_song", GetCreateText(), kUntaggedVersion, &cQXMusic_Song::ColumnList,
                         {"CREATE INDEX IF NOT EXISTS qxmusic_song_IDX ON qxmusic_song (artist)",
                          "CREATE INDEX IF NOT EXISTS qxmusic_title_IDX ON qxmusic_song (title)",
                          "CREATE INDEX IF NOT EXISTS qxmusic_album_IDX ON qxmusic_song (album)",
                          "CREATE INDEX IF NOT EXISTS qxmusic_genre_IDX ON qxmusic_song (genre)",
                          "CREATE INDEX IF NOT EXISTS qxmusic_yturl_IDX ON qxmusic_song (yturl)",
                          "CREATE INDEX IF NOT EXISTS qxmusic_gnid_IDX ON qxmusic_song (gnid)",
                          // An import asks for each file whether a song already plays it.
                          "CREATE INDEX IF NOT EXISTS qxmusic_localpath_IDX ON qxmusic_song (localpath)"});
    return true;
}

bool cQXMusic_Song::ToJson(Json::Value& object) {
    object["id"] = mId.Get();
    object["gnid"] = mGnId.c_str();
    object["artist"] = mArtist.c_str();
    object["title"] = mTitle.c_str();
    object["album"] = mAlbum.c_str();
    object["albumart"] = mAlbumArt.c_str();
    object["genre"] = mGenre.c_str();
    object["year"] = mYear.c_str();
    object["yturl"] = mYTUrl.c_str();
    object["ytisvalid"] = mYTIsValid.Get();
    object["lastplayedts"] = qxmusic_sql::TimeText(mLastPlayedTs);
    object["addedby"] = mAddedBy.Get();
    object["localpath"] = mLocalPath.c_str();
    object["duration"] = mDuration.c_str();
    return true;
}

// The cells have no keys, so their order is the contract with the reader. A song without album art
// still gets a cell holding a space, which keeps the count at eight and the later cells in place.
bool cQXMusic_Song::ToJsonCells(Json::Value& array) {
    array.append(mTitle.c_str());
    array.append(mArtist.c_str());
    if (mAlbumArt.Get().Length() > 0)
        array.append(cZKString::Formatted("<img src=\"%s\">", mAlbumArt.c_str()).GetString());
    else
        array.append(" ");
    array.append(mAlbum.c_str());
    array.append(mGenre.c_str());
    array.append(mYear.c_str());
    array.append(mYTUrl.c_str());
    array.append(qxmusic_sql::TimeText(mLastPlayedTs));
    return true;
}

// Overwrites the form's ten fields and leaves the id, mAddedBy, the last played time and the
// duration alone. To edit a stored song without losing those, load it first.
bool cQXMusic_Song::FromConfig(cIConfig& form) {
    mGnId.Set(form.GetString(cAssetKey::FromText("gnid")));
    mArtist.Set(form.GetString(cAssetKey::FromText("artist")));
    mTitle.Set(form.GetString(cAssetKey::FromText("title")));
    mAlbum.Set(form.GetString(cAssetKey::FromText("album")));
    mAlbumArt.Set(form.GetString(cAssetKey::FromText("albumart")));
    mGenre.Set(form.GetString(cAssetKey::FromText("genre")));
    mYear.Set(form.GetString(cAssetKey::FromText("year")));
    mYTUrl.Set(form.GetString(cAssetKey::FromText("yturl")));
    // A form without this key clears the flag.
    mYTIsValid.Set(form.GetBool(cAssetKey::FromText("ytisvalid"), false));
    mLocalPath.Set(form.GetString(cAssetKey::FromText("localpath")));
    return true;
}

bool cQXMusic_Song::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectById_MusicSong>(*this, [id](auto& q) { q.mRec.mId.Set(id); });
}

// An empty id is refused because songs with only a local file have no video id, and a search for
// nothing could match one of them.
bool cQXMusic_Song::SelectByYTUrl(const cZKString& videoId) {
    if (videoId.Length() == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectByYTUrl_MusicSong>(*this, [&videoId](auto& q) { q.mRec.mYTUrl.Set(videoId); });
}

bool cQXMusic_Song::SelectByLocalPath(const cZKString& path) {
    if (path.Length() == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectByLocalPath_MusicSong>(*this, [&path](auto& q) { q.mRec.mLocalPath.Set(path); });
}

bool cQXMusic_Song::SelectByTitle(const cZKString& text) {
    if (text.Length() == 0) return false;
    // The query's title field carries this search pattern instead of a plain title.
    const cZKString pattern = ZKDB::ContainsPattern(text, kTitleBytes);
    return qxmusic_sql::LoadRow<cDBQuerySelectByTitle_MusicSong>(*this, [&pattern](auto& q) { q.mRec.mTitle.Set(pattern); });
}

bool cQXMusic_Song::SelectAllLikeTitle(const cDBPredicate& predicate, const cZKString& pattern,
                                       std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // Counts with the caller's condition as it came, before the list's copy gets its leading AND.
    qxmusic_sql::Count<cDBQuerySelectCount_MusicSong>(connection, &predicate, &mCount);
    tAutoRefCount<cDBQuerySelectAllLikeTitle_MusicSong> list(
        new ZK_NEW(kMemDatabase, cDBQuerySelectAllLikeTitle_MusicSong::kName) cDBQuerySelectAllLikeTitle_MusicSong());
    // The rewrite below works on this copy. The brackets keep an OR together: "year=1 OR year=2"
    // becomes "AND (year=1 OR year=2)", so it cannot loosen the title condition.
    list->mPredicate = predicate;
    // The statement has its own WHERE: a condition of the predicate joins it.
    if (predicate.mWhere.Length() > 0) list->mPredicate.mWhere = cZKString::Formatted("AND (%s)", predicate.mWhere.GetString());
    list->mRec.mTitle.Set(pattern);
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mResult; });
}

bool cQXMusic_Song::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // A new record starts with mCount at 1 and a reused one holds an old total; without the reset
    // a failed count would pass the test for zero below.
    mCount = 0;
    // No predicate here: mCount is the size of the whole table, 500 for 500 songs even if the
    // predicate lets 20 through.
    qxmusic_sql::Count<cDBQuerySelectCount_MusicSong>(connection, nullptr, &mCount);
    if (mCount == 0) return false;
    return qxmusic_sql::WalkList<cDBQuerySelectAll_MusicSong>(connection, predicate, *this, perRow);
}

bool cQXMusic_Song::Save() { return qxmusic_sql::SaveRow<cDBQueryInsert_MusicSong, cDBQueryUpdate_MusicSong>(*this); }

// Binds only the id, so the other fields need not be current. The record's own mLastPlayedTs does
// not change.
bool cQXMusic_Song::UpdateLastPlayed() {
    if (mId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQueryUpdateLastPlayed_MusicSong>(cDBQueryUpdateLastPlayed_MusicSong::kName,
                                                                   [this](auto& q) { q.mRec.mId.Set(mId.Get()); });
}

bool cQXMusic_Song::Delete(uint32 id) {
    // Without the callback, playlist entries would go on naming a song that is gone; NextSong
    // would spend a tick passing each one.
    return qxmusic_sql::DeleteWithEntries<cDBQueryDelete_MusicSong>(
        id, "cQXMusic_Song::Delete", [id] { return cQXMusic_PlaylistSong::DeleteAllOfSong(id); });
}
