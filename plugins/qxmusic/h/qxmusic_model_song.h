#pragma once
// The music plugin's song catalogue (table qxmusic_song): one row per song the plugin knows,
// requested from chat, entered on the song page or imported from a music folder. A song is found
// by its row id, by its YouTube video id (column yturl, matched exactly) or by its title.
//
// Texts follow the binder rule: a value longer than its column leaves the member empty (NULL),
// so it is saved as an empty column.
#include <functional>

#include <json/value.h>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

class cQXMusic_Song : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    // A stored definition without a version tag counts as this version.
    static constexpr int32 kUntaggedVersion = 2;
    static constexpr int kArtistBytes = 64;
    static constexpr int kTitleBytes = 256;
    static constexpr int kAlbumBytes = 256;
    static constexpr int kAlbumArtBytes = 512;
    static constexpr int kGenreBytes = 64;
    static constexpr int kYearBytes = 8;
    static constexpr int kYTUrlBytes = 16;
    static constexpr int kGnIdBytes = 64;
    static constexpr int kLocalPathBytes = 260;
    static constexpr int kDurationBytes = 8;

    cQXMusic_Song();
    cQXMusic_Song(const cQXMusic_Song& other);
    // Copies every column through the binders' setters (the width rule applies again); a NULL
    // id or play time stays NULL. mCount stays.
    cQXMusic_Song& operator=(const cQXMusic_Song& other);

    // Creates the table, rebuilds a stored one of another version (v1 without localpath and
    // duration) and (re)creates its seven indexes. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The columns a rebuild copies from a table of the stored version.
    static void ColumnList(int32 storedVersion, cZKString& out);

    // The fourteen keys ("addedby" for the requesting viewer); a NULL text or a song never played
    // gives "". Always true.
    bool ToJson(Json::Value& object);
    // The eight grid cells: title, artist, the album-art cell (<img src="..."> or " "), album,
    // genre, year, yturl, last played. Texts as stored: the caller escapes them for HTML.
    bool ToJsonCells(Json::Value& array);
    // The editable columns of a posted form (gnid, artist, title, album, albumart, genre, year,
    // yturl, ytisvalid, localpath); a missing field empties its member. Never changes the id,
    // addedby, lastplayedts or duration. Always true.
    bool FromConfig(cIConfig& form);

    // Loads one row; false (record unchanged, no statement for 0 or an empty text) when none.
    bool SelectById(uint32 id);
    bool SelectByYTUrl(const cZKString& videoId);
    bool SelectByLocalPath(const cZKString& path);
    // The first song whose title contains the text, ignoring ASCII case; '%', '_' and '\' match
    // themselves. A text longer than the column allows is cut between characters.
    bool SelectByTitle(const cZKString& text);
    // mCount = the rows the predicate's own condition selects; then each row whose title matches
    // the LIKE pattern (escape character '\'), loaded before perRow runs, until it answers false.
    // The list runs even for a count of 0. True when a row came.
    bool SelectAllLikeTitle(const cDBPredicate& predicate, const cZKString& pattern, std::function<bool()> perRow);
    // mCount = the whole table's rows (0 when the count fails); for 0 nothing is listed. Then the
    // rows the predicate selects, as above. True when a row came.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts when mId is NULL (mId then holds the new id), else updates every column but
    // qxviewerid_addedby and lastplayedts. An update whose id matches no row succeeds.
    bool Save();
    // Stamps lastplayedts of row mId with the current UTC time; false without mId.
    bool UpdateLastPlayed();
    // Deletes the song and its playlist entries, all or nothing; false for 0, true for an id that
    // does not exist.
    static bool Delete(uint32 id);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kArtistBytes> mArtist;
    ZKDBSQLite::cBoundUTF8<kTitleBytes> mTitle;
    ZKDBSQLite::cBoundUTF8<kAlbumBytes> mAlbum;
    ZKDBSQLite::cBoundUTF8<kAlbumArtBytes> mAlbumArt;
    ZKDBSQLite::cBoundUTF8<kGenreBytes> mGenre;
    ZKDBSQLite::cBoundUTF8<kYearBytes> mYear;
    ZKDBSQLite::cBoundUTF8<kYTUrlBytes> mYTUrl;
    ZKDBSQLite::cBoundType<bool, 1> mYTIsValid;
    ZKDBSQLite::cBoundUTF8<kGnIdBytes> mGnId;
    // Column qxviewerid_addedby: the viewer whose request created the song, 0 when none.
    ZKDBSQLite::cBoundType<unsigned int, 8> mAddedBy;
    ZKDBSQLite::cBoundDateTime<15> mLastPlayedTs;
    ZKDBSQLite::cBoundUTF8<kLocalPathBytes> mLocalPath;
    ZKDBSQLite::cBoundUTF8<kDurationBytes> mDuration;
    int32 mCount;
};
