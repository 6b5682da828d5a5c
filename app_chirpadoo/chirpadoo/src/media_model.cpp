/*
 * Keeps the media library: rows of qxmedia_media that name files by web path, and the checks that
 * tie such a path to a file on disk. The row methods copy this record into a query object and copy
 * results back, so the record is both the input and the current row. The path methods judge the
 * text of a path, its resolved place under the media folder, or both. The last part walks a table
 * of keepers (effects, alerts, splats, songs and settings) to find who uses a file, and WhyKept
 * turns the findings into a message. There, a read that fails counts as "unknown" and keeps the
 * file.
 */
#include "media_model.h"

#include <sys/stat.h>

#include "media_queries.h"
#include "qxdatabase.h"
#include "qxweb.h"
#include "vqhttpd.h"
#include "vqwebpath.h"
#include "zkframework.h"
#include "zkkeys.h"
#include "zkpathutils.h"
#include "zkprocess.h"

// --- Record and table ---------------------------------------------------------------------------

cMedia::cMedia() : mRecordCount(0) {}

// The count starts at 0 here because the assignment does not set it.
cMedia::cMedia(const cMedia& other) : tAtomicUnknown<cIDBBinding>(), mRecordCount(0) { *this = other; }

// mRecordCount is left alone. SelectAll relies on this: it stores the total first and then assigns
// fetched rows over this record, which must not wipe the total.
cMedia& cMedia::operator=(const cMedia& other) {
    if (this == &other) return *this;
    mId.Set(other.mId.Get());
    mMimeType.Set(other.mMimeType.Get());
    mAsset.Set(other.mAsset.Get());
    mFilename.Set(other.mFilename.Get());
    mSize.Set(other.mSize.Get());
    return *this;
}

cZKString cMedia::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxmedia_media");
    sql.AppendFormat("/*ver%.4lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(",mimetype VARCHAR (%d) NOT NULL ", kTextBytes);
    sql.AppendFormat(",asset VARCHAR (%d) NOT NULL ", kTextBytes);
    sql.AppendFormat(",filename VARCHAR (%d) NOT NULL", kTextBytes);
    sql.Append(",size INTEGER");
    sql.Append(")");
    return sql;
}

void cMedia::ColumnList(int32, cZKString& out) {
    out.Append(" id");
    out.Append(",mimetype");
    out.Append(",asset");
    out.Append(",filename");
    out.Append(",size");
}

bool cMedia::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    ZKDB::CreateOrUpdateTable(connection, cZKString("qxmedia_media"), GetCreateText(), kDefaultVersion, &cMedia::ColumnList);
    return true;
}

// --- Loads and lists ----------------------------------------------------------------------------

bool cMedia::SelectById(uint32 id) {
    // Ids of an AUTOINCREMENT column start at 1, so 0 stands for no row and needs no query.
    if (id == 0) return false;
    // The id is set first because the query gets its search value through a copy of the whole
    // record.
    mId.Set(id);
    return qxdb::RunOnDatabase<cDBQuerySelectById_Media>(
        "cDBQuerySelectById_Media", [this](cDBQuerySelectById_Media& q) { q.mRec = *this; },
        [this](cDBQuerySelectById_Media& q) { *this = q.mOut; });
}

bool cMedia::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    // The total counts what the condition matches: the order and the page window stay out, so
    // that every page of a grid shows the same total.
    qxdb::RunQuery<cDBQuerySelectCount_Media>(
        connection, "cDBQuerySelectCount_Media",
        [&predicate](cDBQuerySelectCount_Media& q) {
            q.mPredicate.mWhere = predicate.mWhere;
            // The copied condition contains question marks, so its values must come along in the
            // same order.
            for (size_t i = 0; i < predicate.GetValueCount(); ++i) q.mPredicate.AddWhereValue(predicate.GetValue(i));
        },
        [this](cDBQuerySelectCount_Media& q) { mRecordCount = q.mCount.Get(); });
    tAutoRefCount<cDBQuerySelectAll_Media> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_Media") cDBQuerySelectAll_Media());
    if (list.Get() == nullptr) return false;
    list->mPredicate = predicate;
    // This record serves as the cursor of the walk: a fetched row is copied into it, so its fields
    // change from row to row and perRow should copy what it wants to keep.
    return qxdb::WalkRows(connection, *list, perRow, [this, &list] { *this = list->mRec; });
}

// --- Changes ------------------------------------------------------------------------------------

bool cMedia::Save() {
    // A null id decides for an insert. The new id is then stored in this record, so saving it
    // again updates the same row.
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Media>(
            "cDBQueryInsert_Media", [this](cDBQueryInsert_Media& q) { q.mRec = *this; },
            [this](cDBQueryInsert_Media& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Media>("cDBQueryUpdate_Media",
                                                     [this](cDBQueryUpdate_Media& q) { q.mRec = *this; });
}

// Takes away the row only; the file it names is not touched here, nor is it checked whether
// something still uses it. WhyKept answers that question.
bool cMedia::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Media>("cDBQueryDelete_Media",
                                                     [id](cDBQueryDelete_Media& q) { q.mRec.mId.Set(id); });
}

void cMedia::DeleteAll() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return;
    // WHERE 1 holds for every row. The id column is AUTOINCREMENT, so ids of deleted rows are not
    // handed out again, and an old id kept elsewhere does not come to mean a new file.
    connection->SimpleQuery(cZKString("DELETE FROM qxmedia_media WHERE 1"), true, nullptr);
}

// --- Forms and JSON -----------------------------------------------------------------------------

bool cMedia::FromConfig(cIConfig& form) {
    // The form's id is not read here, so filling the fields cannot turn the record to another row;
    // Store handles the id.
    cZKString mime = form.GetString(cAssetKey::FromText("mimetype"));
    mime.Trim(' ');
    mime.Trim('\t');
    mime.Trim('\r');
    mime.Trim('\n');
    // A second pass for blanks, since one may stand at the end only after a line break was
    // removed: "image/png \n" first loses the line break and then the blank.
    mime.Trim(' ');
    mMimeType.Set(mime);
    mAsset.Set(form.GetString(cAssetKey::FromText("asset")));
    mFilename.Set(form.GetString(cAssetKey::FromText("filename")));
    mSize.Set(form.GetUint64(cAssetKey::FromText("size"), 0));
    return true;
}

bool cMedia::Store(cIConfig& form) {
    const uint32 id = form.GetUint32(cAssetKey::FromText("id"), 0);
    // Clearing the id first makes the ids 0 and 0xFFFFFFFF mean a new row, as Save then inserts.
    // With another id the row is loaded and updated; if it cannot be loaded, nothing is stored.
    mId.SetNull();
    if (id != 0 && id != 0xFFFFFFFFu && !SelectById(id)) return false;
    FromConfig(form);
    return Save();
}

// Turns a web path into the resolved path of something below the media folder. Empty text is the
// one sign of refusal, whether the path is empty, lies outside the media web path, cannot be
// resolved, or names the media folder itself.
std::string cMedia::LocalFile(const cZKString& webPath) {
    if (webPath.Length() == 0) return std::string();
    std::string path = webPath.GetString();
    // Backslashes become slashes before the prefix is compared, so both spellings of a path are
    // treated alike.
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path[0] != '/') path.insert(0, 1, '/');
    // Media rows name their files by the web path the media folder is served under.
    const std::string prefix = std::string(ZKPath::kMediaWebPath) + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
    const cZKString folder = ZKPath::MediaFolder();
    const std::string root(folder.GetString() != nullptr ? folder.GetString() : "", folder.Length());
    const std::string media = ZKWeb::RealPath(root);
    // The prefix ends in a slash, and cutting one character before its end keeps that slash for
    // the join: with a prefix of 7 characters the cut is at 6 and leaves "/a.png" to follow the
    // root.
    const std::string real = ZKWeb::RealPath(root + path.substr(prefix.size() - 1));
    // The resolved paths are compared, not the text, so a path that begins inside the folder but
    // leads elsewhere is refused.
    if (media.empty() || real.empty() || real == media || !ZKWeb::IsUnder(real, media)) return std::string();
    return real;
}

bool cMedia::IsFolderMedia(const cZKString& webPath, const char* folder) {
    const std::string path = webPath.GetString() != nullptr ? std::string(webPath.GetString(), webPath.Length()) : "";
    if (folder == nullptr || !ZKWeb::IsFolderMedia(path, ZKPath::kMediaWebPath, folder)) return false;
    // The text decides whose file it is, so it must not step out of the folder it names.
    const std::string relative = path.substr(std::string(ZKPath::kMediaWebPath).size() + 1);
    // The loop also runs when start equals the size, so that an empty last step is seen: for
    // "sfx/" the first step ends at 3, start becomes 4, and the empty step there is refused. A
    // doubled slash is refused the same way.
    for (size_t start = 0; start <= relative.size();) {
        size_t stop = relative.find_first_of("/\\", start);
        if (stop == std::string::npos) stop = relative.size();
        const std::string step = relative.substr(start, stop - start);
        if (step.empty() || step == "." || step == "..") return false;
        start = stop + 1;
    }
    // LocalFile reads the path as a C string, which ends at the first NUL; with a NUL inside, it
    // would resolve another name than the one checked here.
    return path.find('\0') == std::string::npos;
}

// Narrows LocalFile to one folder of the library. The text must name the folder and the resolved
// file must lie below the resolved folder, because a link on disk can make the two disagree. The
// folder itself does not count as a file.
std::string cMedia::FolderFile(const cZKString& webPath, const char* folder) {
    if (!IsFolderMedia(webPath, folder)) return std::string();
    const std::string file = LocalFile(webPath);
    const cZKString media = ZKPath::MediaFolder();
    const std::string own = ZKWeb::RealPath(std::string(media.GetString() != nullptr ? media.GetString() : "", media.Length()) +
                                            "/" + folder);
    return !file.empty() && !own.empty() && file != own && ZKWeb::IsUnder(file, own) ? file : std::string();
}

namespace {

// Where a row's media address is shown, so how it names a file: by the media row's id (in a
// column, or in a plugin's stored settings), as the overlay page or the dashboard resolves it, or
// as a file path the audio service plays.
enum eShownOn { kById, kInSettings, kOverlayPage, kDashboard, kFilePath, kNowhere };

// The tables that keep media, and how each names a row that keeps a given file.
struct cMediaKeeper {
    // Looked up before mSelect runs; a keeper whose table does not exist is skipped, as querying
    // it would fail.
    const char* mTable;
    const char* mWhat;
    const char* mSelect;  // by id: the names of the rows keeping id ?; else each row's name and two addresses
    // How the first and second address columns are to be read. The value of mFirst also picks the
    // reader for the whole keeper: SettingsKeeping for kInSettings, the plain id query for kById,
    // RowsShowing for the rest.
    eShownOn mFirst, mSecond;
    cMedia::eAsker mAsker;  // the form of one of its rows
    const char* mKeys;      // in settings: the settings (blank-separated) that hold a media id
};
// Keepers are walked in this order, which is also the order in which a message lists the users.
// Address and settings queries with a single text select NULL as the third column, so that they
// keep the shape of name and two texts. The table qxconfig has an entry for each configuration
// name, because the setting keys differ.
const cMediaKeeper kMediaKeepers[] = {
    {"qxsfx_sfx", "the sound effect", "SELECT suffix FROM qxsfx_sfx WHERE mediaid=? ORDER BY sfxid", kById, kNowhere,
     cMedia::kAskedByEffect, nullptr},
    {"qxalert_alert", "the alert", "SELECT name FROM qxalert_alert WHERE ? IN (imageid, sfxid) ORDER BY id", kById,
     kNowhere, cMedia::kAskedByAlert, nullptr},
    {"qxsplatter_splat", "the splat", "SELECT name, imgurl, NULL FROM qxsplatter_splat ORDER BY id", kOverlayPage,
     kNowhere, cMedia::kAskedBySplat, nullptr},
    // A song plays its local file by path; its cover is a picture address the song list shows.
    {"qxmusic_song", "the song", "SELECT title, localpath, albumart FROM qxmusic_song ORDER BY id", kFilePath, kDashboard,
     cMedia::kAskedBySong, nullptr},
    // Settings pages keep the ids of their pictures and sounds; a picker may name a library file.
    {"qxconfig", "the CS:GO setting", "SELECT name, data, NULL FROM qxconfig WHERE name='qxcsgo' ORDER BY configid",
     kInSettings, kNowhere, cMedia::kAskedByCSGO, "bloodImage ct_helmetImage ct_armourImage t_helmetImage t_armourImage"},
    {"qxconfig", "the queue setting", "SELECT name, data, NULL FROM qxconfig WHERE name='qxqueue' ORDER BY configid",
     kInSettings, kNowhere, cMedia::kAskedByQueue, "nextImage nextSfx"},
    {"qxconfig", "the poll setting", "SELECT name, data, NULL FROM qxconfig WHERE name='qxpoll' ORDER BY configid",
     kInSettings, kNowhere, cMedia::kAskedByPoll, "activePollImage"},
};

// The address of one of this server's pages: the browser resolves what the page shows against it.
cZKString PageAddress(eShownOn page) {
    cIFramework* fw = ZKProcessFramework();
    cIConfig* settings = fw != nullptr ? fw->GetConfig() : nullptr;
    cZKString address = settings != nullptr ? settings->GetString(cAssetKey::FromText("HTTPD")) : cZKString();
    if (address.Length() == 0) address = "http://localhost";
    address.Append(page == kOverlayPage ? "/overlay.html" : "/");
    return address;
}

// The file a row's address names where it is shown; false when it names none.
bool ShownFile(const cZKString& address, eShownOn shown, struct stat& st) {
    // Rows that keep an id, and unused second columns, have no address to resolve.
    if (address.Length() == 0 || shown == kById || shown == kNowhere) return false;
    std::string file;
    if (shown == kFilePath) {
        // As the audio service opens it: a plain path, never an address.
        file.assign(address.GetString(), address.Length());
        // A text with a NUL is refused because stat would stop there and look at a shorter name.
        if (file.find("://") != std::string::npos || file.find('\0') != std::string::npos) return false;
    } else {
        std::string path;
        if (!cVQHttpd::AddressPath(address, PageAddress(shown), path)) return false;
        file = cMedia::LocalFile(cZKString(path.c_str()));
    }
    // Only a regular file counts, so an address that leads to a folder names no media. The content
    // of st is meaningful only when the result is true.
    return !file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The rows of a keeper whose addresses name the very file of media row `id` (by device and inode:
// however an address spells its path). False when they could not all be read.
bool RowsShowing(cIDBConnection* connection, uint32 id, const cMediaKeeper& keeper, std::vector<std::string>& users,
                 std::vector<cMedia::eAsker>& kinds) {
    cZKString name;
    if (!qxdb::RunQuery<cDBQuerySelectUsers_Media>(
            connection, "cDBQuerySelectUsers_Media",
            [id](cDBQuerySelectUsers_Media& q) {
                // The users query serves here as a general lookup by id: its text is replaced, and
                // mName receives the file name.
                q.mText = "SELECT filename FROM qxmedia_media WHERE id=?";
                q.mId.Set(id);
            },
            [&name](cDBQuerySelectUsers_Media& q) { name = q.mName.Get(); }))
        return true;
    const std::string file = cMedia::LocalFile(name);
    struct stat own {};
    // A row whose file is gone is kept by no address.
    if (file.empty() || ::stat(file.c_str(), &own) != 0) return true;
    tAutoRefCount<cDBQuerySelectAddresses_Media> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectAddresses_Media")
                                                           cDBQuerySelectAddresses_Media(keeper.mSelect));
    if (query.Get() == nullptr) return false;
    bool ok = query->Create(connection) && query->Execute();
    while (ok && query->Fetch()) {
        // An address too long to read whole may name the file: the answer is then unknown.
        if (query->mFirst.IsOverflow() || query->mSecond.IsOverflow()) {
            ok = false;
            break;
        }
        struct stat shown {};
        bool names = false;
        // Once the first address matches, the second is not looked at, so a row that names the
        // file in both columns is listed once.
        for (const auto& [address, on] : {std::pair{&query->mFirst, keeper.mFirst}, std::pair{&query->mSecond, keeper.mSecond}})
            names = names || (ShownFile(address->Get(), on, shown) && shown.st_dev == own.st_dev && shown.st_ino == own.st_ino);
        if (!names) continue;
        users.push_back(std::string(keeper.mWhat) + " \"" + (query->mName.Get().GetString() ?: "") + "\"");
        kinds.push_back(keeper.mAsker);
    }
    // The loop also ends when a fetch fails. Only a true end of rows proves the list complete;
    // otherwise a user could be missed and the file taken for unused.
    ok = ok && query->IsEndOfRows();
    query->Close();
    return ok;
}

// The settings of a keeper's plugin that hold media id `id`, as the plugin reads them (a whole
// decimal number). False when the stored settings could not be read.
bool SettingsKeeping(cIDBConnection* connection, uint32 id, const cMediaKeeper& keeper, std::vector<std::string>& users,
                     std::vector<cMedia::eAsker>& kinds) {
    tAutoRefCount<cDBQuerySelectAddresses_Media> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectAddresses_Media")
                                                           cDBQuerySelectAddresses_Media(keeper.mSelect));
    if (query.Get() == nullptr) return false;
    bool ok = query->Create(connection) && query->Execute();
    while (ok && query->Fetch()) {
        const cZKString& data = query->mFirst.Get();
        Json::Value settings;
        // Empty data and a JSON null are read as settings that hold nothing. Text that was cut
        // off, does not parse or is another kind of value makes the answer unknown, so the
        // function gives false.
        ok = !query->mFirst.IsOverflow() &&
             (data.Length() == 0 || (Json::Reader().parse(data.GetString(), data.GetString() + data.Length(), settings, false) &&
                                     (settings.isObject() || settings.isNull())));
        if (!ok) break;
        const std::string keys = keeper.mKeys;
        for (size_t start = 0; start < keys.size();) {
            size_t stop = keys.find(' ', start);
            if (stop == std::string::npos) stop = keys.size();
            const std::string key = keys.substr(start, stop - start);
            // Moved on before the value is tested, because the continue below would otherwise come
            // back to the same key for ever.
            start = stop + 1;
            const Json::Value& value = settings.isObject() ? settings[key] : Json::Value::nullSingleton();
            // An id may be stored as text or as a number, so "42" and 42 both match id 42. A
            // missing key, a negative number or another type becomes empty text and is passed
            // over.
            const std::string text = value.isString() ? value.asString() : value.isUInt() ? std::to_string(value.asUInt()) : "";
            // The largest 32-bit id, 4294967295, has ten digits. Limiting the text to ten digits
            // and nothing else keeps std::stoull from throwing on junk or overflow.
            if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
                std::stoull(text) != id)
                continue;
            users.push_back(std::string(keeper.mWhat) + " \"" + key + "\"");
            kinds.push_back(keeper.mAsker);
        }
    }
    ok = ok && query->IsEndOfRows();
    query->Close();
    return ok;
}

// UsersOf, with the kind of row each text names.
bool ReadUsers(uint32 id, std::vector<std::string>& users, std::vector<cMedia::eAsker>& kinds) {
    // The two lists run in parallel: kinds[i] tells what sort of row users[i] describes, so each
    // push to one needs a push to the other.
    users.clear();
    kinds.clear();
    if (id == 0) return true;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    for (const cMediaKeeper& keeper : kMediaKeepers) {
        uint32 tables = 0;
        if (!qxdb::RunQuery<cDBQueryTableExists_Media>(
                connection, "cDBQueryTableExists_Media", [&keeper](cDBQueryTableExists_Media& q) { q.mTable.Set(keeper.mTable); },
                [&tables](cDBQueryTableExists_Media& q) { tables = q.mCount.Get(); }))
            return false;
        // A missing table has no rows that could keep the file, so this is not an error.
        if (tables == 0) continue;
        if (keeper.mFirst == kInSettings) {
            if (!SettingsKeeping(connection.Get(), id, keeper, users, kinds)) return false;
            continue;
        }
        if (keeper.mFirst != kById) {
            if (!RowsShowing(connection.Get(), id, keeper, users, kinds)) return false;
            continue;
        }
        tAutoRefCount<cDBQuerySelectUsers_Media> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectUsers_Media")
                                                           cDBQuerySelectUsers_Media(keeper.mSelect));
        if (query.Get() == nullptr) return false;
        // One parameter is enough for keepers with two id columns: the alert query asks whether
        // the id is in (imageid, sfxid), so an alert using it for both is listed once.
        query->mId.Set(id);
        bool ok = query->Create(connection) && query->Execute();
        while (ok && query->Fetch()) {
            users.push_back(std::string(keeper.mWhat) + " \"" + (query->mName.Get().GetString() ?: "") + "\"");
            kinds.push_back(keeper.mAsker);
        }
        ok = ok && query->IsEndOfRows();
        query->Close();
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// False means that the users are not known, not that there are none; the list may then hold those
// found before the failure.
bool cMedia::UsersOf(uint32 id, std::vector<std::string>& users) {
    std::vector<eAsker> kinds;
    return ReadUsers(id, users, kinds);
}

// Empty text means that nothing stands against removing the file; other text is the reason to
// show.
std::string cMedia::WhyKept(eAsker asker) const {
    const std::string name = mFilename.Get().GetString() != nullptr ? mFilename.Get().GetString() : "";
    std::vector<std::string> users;
    std::vector<eAsker> kinds;
    // When the users cannot be read, the file is kept, since removing it might break a row that
    // was not seen.
    if (!ReadUsers(mId.Get(), users, kinds))
        return name + " was kept: whether an effect, an alert, a splat, a song or a setting uses it could not be read";
    // A single user of the asker's own kind is taken to be the row being edited. An alert form may
    // let go of a file that one alert uses, but two alerts, or one alert and one song, keep it.
    // For kAskedBySettings even a single user keeps the file.
    if (users.empty() || (users.size() == 1 && asker != kAskedBySettings && kinds[0] == asker)) return std::string();
    std::string list;
    for (const std::string& user : users) list += (list.empty() ? "" : ", ") + user;
    return name + " is used by " + list + "; choose another file there first";
}

bool cMedia::ToUploadJson(Json::Value& object) {
    const std::string filename = mFilename.Get().GetString() != nullptr ? mFilename.Get().GetString() : "";
    const std::string asset = mAsset.Get().GetString() != nullptr ? mAsset.Get().GetString() : "";
    const size_t slash = filename.rfind('/');
    const std::string mediaPath = slash == std::string::npos ? filename : filename.substr(0, slash);
    // The shown name is what follows the asset in the path. For "/m/abc/pic.png" with asset "abc"
    // the match is at 3, and 3 + 3 + 1 = 7 is where "pic.png" begins.
    const size_t at = filename.find(asset);
    std::string name;
    // When the asset does not occur in the path, the last path segment is used, with white space
    // cut from both ends; a segment of nothing but white space gives an empty name.
    if (at == std::string::npos) {
        name = slash == std::string::npos ? filename : filename.substr(slash + 1);
        const size_t a = name.find_first_not_of(" \t\r\n");
        const size_t b = name.find_last_not_of(" \t\r\n");
        name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
    } else {
        const size_t from = at + asset.size() + 1;
        name = from < filename.size() ? filename.substr(from) : std::string();
    }
    object["name"] = name;
    object["size"] = Json::UInt64(mSize.Get());
    object["url"] = filename;
    object["thumbnailUrl"] = filename + "?thumb=1";
    // Deleting goes to the folder part of the path with the row id as its query: row 5 at
    // "/m/abc/pic.png" gives "/m/abc?id=5".
    object["deleteUrl"] = mediaPath + "?id=" + std::to_string(mId.Get());
    object["deleteType"] = "DELETE";
    return true;
}

void cMedia::ToGridRow(qxweb::cGridRows& rows) {
    // The id is given twice, once to identify the row and once as its first cell. The cells carry
    // no names, so their order has to match the columns of the grid that shows them.
    rows.Row(mId.Get());
    rows.Cell(mId.Get());
    rows.Cell(mMimeType.Get().GetString());
    rows.Cell(mAsset.Get().GetString());
    rows.Cell(mFilename.Get().GetString());
    rows.Cell(mSize.Get());
}

void cMedia::AddFilesJson(Json::Value& root, const cZKString& prefix, const cZKString& suffix, uint32 id) {
    cZKString member;
    // Prefix and suffix are joined to form the member's name ("image" and "Files" give
    // "imageFiles"), so several file lists can share one root object.
    member.Format("%s%s", prefix.GetString() != nullptr ? prefix.GetString() : "",
                  suffix.GetString() != nullptr ? suffix.GetString() : "");
    Json::Value files(Json::arrayValue);
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    // Id 0 and an id that cannot be loaded leave the list empty. The member is still written, so a
    // reader finds an array in either case.
    if (media.Get() != nullptr && media->SelectById(id)) {
        Json::Value file;
        media->ToUploadJson(file);
        files.append(file);
    }
    root[member.GetString() != nullptr ? member.GetString() : ""] = files;
}
