#pragma once
// The media library, qxmedia_media: one row per file the streamer uploaded through the admin
// pages (MIME type, the form field it came in, its web path, its size). The sound-effect, alert
// and overlay plugins keep media ids and turn them into file entries for their pages.
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"

namespace qxweb {
class cGridRows;
}

class cMedia : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int kTextBytes = 256;
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;

    cMedia();
    cMedia(const cMedia& other);
    // Id, texts and size; an empty text becomes NULL. mRecordCount stays.
    cMedia& operator=(const cMedia& other);

    // Creates the table, rebuilding an older definition.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False for id 0 or when no row has it.
    bool SelectById(uint32 id);
    // Lists rows; mRecordCount becomes the number of rows the predicate's condition matches (on
    // every page). True when a row was delivered; a null perRow stops after the first.
    bool SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow);
    // Inserts when mId is NULL (and sets it), otherwise updates the row.
    bool Save();
    // False for id 0; true when the statement ran.
    static bool Delete(uint32 id);
    static void DeleteAll();

    // "mimetype" (trimmed), "asset", "filename", "size"; mId stays.
    bool FromConfig(cIConfig& form);
    // Records a stored file from its description: "id" missing, 0 or 4294967295 makes a new row,
    // an existing id rewrites that row; FromConfig fills it. False when the id names no row
    // (nothing is stored) or the statement failed; mId holds the row's id after a success.
    bool Store(cIConfig& form);
    // The file a web path such as "/media/qxmedia/a.wav" names: the media folder
    // (ZKPath::MediaFolder) + the path below "/media", resolved. Empty when the path is not
    // below "/media/", or the file does not exist or does not lie below the media folder (a row
    // may name any text; only the media folder is ever played or removed).
    static std::string LocalFile(const cZKString& webPath);
    // True when the web path lies below "/media/<folder>/" and names its file without a "." or
    // ".." step: a file of the upload folder `folder`, which only its own plugin's page keeps and
    // removes ("qxmedia": the library's own files).
    static bool IsFolderMedia(const cZKString& webPath, const char* folder);
    // LocalFile of a web path that IsFolderMedia gives to `folder`, when the resolved file also
    // lies below that folder of the media folder (a link does not lead out of it); empty otherwise.
    static std::string FolderFile(const cZKString& webPath, const char* folder);
    // What keeps media row `id`: "the sound effect \"boop\"", "the alert \"follow\"", "the splat
    // \"blood\"", "the song \"Intro\"", "the queue setting \"nextSfx\"", one text per row or
    // setting that names it. Effects, alerts and the stored settings of the CS:GO overlay, the
    // queue and the poll keep its id; a splat's image, a song's cover and a song's local file
    // name its very file (device and inode) by address, resolved at each call as the page that
    // shows it does: the overlay page for a splat, the dashboard for a cover
    // (ZKWeb::ResolveAddress, then the web server's reading of the path), a plain path for a local
    // file as the audio service plays it. Stored texts stay as typed. Foreign keys are off in this
    // program, so the tables are asked (a table not made yet keeps none). False when one of them
    // could not be read: the row must then be taken as in use.
    static bool UsersOf(uint32 id, std::vector<std::string>& users);
    // Whose upload field asks to remove a file: the form of one effect or of one alert (a row of
    // the tables UsersOf asks), the settings page of the CS:GO overlay, the queue or the poll (one
    // of their stored settings), or a page that keeps none (the Media page). A splat's and a
    // song's forms remove no file: their kinds only name the rows that keep one.
    enum eAsker {
        kAskedBySettings,
        kAskedByEffect,
        kAskedByAlert,
        kAskedBySplat,
        kAskedBySong,
        kAskedByCSGO,
        kAskedByQueue,
        kAskedByPoll
    };
    // Why an upload field's "Remove" keeps this row and its file: anything but the one effect or
    // alert whose form asks plays it (the file and every row that keeps it are named), or that
    // could not be read. Empty when the file may go. The asking form shows the file only when
    // its row keeps it, so the one keeper of the asker's kind is taken for that row.
    std::string WhyKept(eAsker asker) const;
    // name, size, url, thumbnailUrl, deleteUrl, deleteType of a file-upload result.
    bool ToUploadJson(Json::Value& object);
    // The row of a grid page: its id, then id, mimetype, asset, filename, size as five cells.
    void ToGridRow(qxweb::cGridRows& rows);
    // root[prefix + suffix] = the files array of the row with that id (empty when unknown).
    static void AddFilesJson(Json::Value& root, const cZKString& prefix, const cZKString& suffix, uint32 id);

    ZKDBSQLite::cBoundType<unsigned int, 8> mId;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mMimeType;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mAsset;
    ZKDBSQLite::cBoundUTF8<kTextBytes> mFilename;
    ZKDBSQLite::cBoundType<unsigned long long, 10> mSize;
    uint32 mRecordCount;
};
