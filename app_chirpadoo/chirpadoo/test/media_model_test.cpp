// The media library table: round trips, grid totals, and the upload-result JSON.
#include "media_model.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config.h"
#include "media_queries.h"
#include "qxtables_test_support.h"
#include "qxweb.h"
#include "zkpathutils.h"

namespace {

// Works on the real media table. Open is called by each test and not from SetUp, so that a test
// can first put an older table into the file.
class MediaTest : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
    }
    // Saves a row in which just the name and size vary, and returns the id that Save wrote into
    // the object.
    uint32 Add(const char* filename, uint64 size) {
        cMedia m;
        m.mMimeType.Set("audio/mpeg");
        m.mAsset.Set("qxsfx");
        m.mFilename.Set(filename);
        m.mSize.Set(size);
        // EXPECT and not ASSERT, because gtest's fatal checks return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(m.Save());
        return m.mId.Get();
    }
};

TEST_F(MediaTest, FromConfigSaveSelectAndDeleteRoundTrip) {
    Open();
    tAutoRefCount<cIConfig> form = cConfig::Create();
    // Blanks and tabs around the mime type are trimmed, while the blanks around the asset below
    // are kept; the checks after SelectById hold both to that.
    form->SetString(cAssetKey::FromText("mimetype"), cZKString("  image/png \t"));
    form->SetString(cAssetKey::FromText("asset"), cZKString(" qxmedia "));
    form->SetString(cAssetKey::FromText("filename"), cZKString("/media/qxmedia/clip.png"));
    form->SetString(cAssetKey::FromText("size"), cZKString("123456"));
    cMedia m;
    ASSERT_TRUE(m.FromConfig(*form));
    // The form carries no id, so the field stays null and Save inserts. Save then fills in the new
    // id.
    EXPECT_TRUE(m.mId.IsNull());
    ASSERT_TRUE(m.Save());
    const uint32 id = m.mId.Get();
    ASSERT_NE(id, 0u);
    cMedia loaded;
    ASSERT_TRUE(loaded.SelectById(id));
    EXPECT_STREQ(loaded.mMimeType.Get().GetString(), "image/png");
    EXPECT_STREQ(loaded.mAsset.Get().GetString(), " qxmedia ");
    EXPECT_STREQ(loaded.mFilename.Get().GetString(), "/media/qxmedia/clip.png");
    EXPECT_EQ(loaded.mSize.Get(), 123456u);
    // This object got its id from SelectById, so Save changes the existing row instead of adding
    // one.
    loaded.mSize.Set(7u);
    ASSERT_TRUE(loaded.Save());
    EXPECT_EQ(Select("SELECT size AS v FROM qxmedia_media"), "7");
    EXPECT_TRUE(cMedia::Delete(id));
    EXPECT_FALSE(cMedia().SelectById(id));
    // 0 is the id of no row: selecting and deleting by it both report failure.
    EXPECT_FALSE(cMedia().SelectById(0));
    EXPECT_FALSE(cMedia::Delete(0));
    // A text longer than its column is bound as empty text, which NOT NULL accepts.
    cMedia longText;
    longText.mMimeType.Set(std::string(300, 'm').c_str());
    longText.mAsset.Set("a");
    longText.mFilename.Set("f");
    EXPECT_TRUE(longText.Save());
    // Emptying keeps the id sequence going.
    const uint32 before = Add("/media/qxsfx/a.mp3", 1);
    // Other tables refer to media by id. If ids started again after emptying, an old reference
    // would point at a different new file.
    cMedia::DeleteAll();
    EXPECT_EQ(Select("SELECT COUNT(1) AS v FROM qxmedia_media"), "0");
    EXPECT_GT(Add("/media/qxsfx/b.mp3", 1), before);
}

TEST_F(MediaTest, GridTotalsAreTheSameOnEveryPage) {
    Open();
    // Sizes run from 0 to 6 in id order, so a row's size tells which row was read.
    for (int i = 0; i < 7; ++i) Add(("/media/qxsfx/" + std::to_string(i) + ".mp3").c_str(), static_cast<uint64>(i));
    cMedia m;
    int rows = 0;
    // Sort column, direction, rows to skip, rows to give. The page holds 3 rows, but mRecordCount
    // must count all 7, since the grid works out its number of pages from the total. With seven
    // rows the callback never reaches its bound of 100.
    ASSERT_TRUE(m.SelectAll(cDBPredicate(cZKString("id"), cZKString("asc"), 0, 3), [&] { return ++rows < 100; }));
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(m.mRecordCount, 7u);
    cMedia third;
    rows = 0;
    // Skipping 6 of 7 rows leaves one for the last page; the total stays 7.
    ASSERT_TRUE(third.SelectAll(cDBPredicate(cZKString("id"), cZKString("asc"), 6, 3), [&] { return ++rows < 100; }));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(third.mRecordCount, 7u);
    cDBPredicate some(cZKString("id"), cZKString("desc"), 2, 2);
    // The value added next fills the placeholder. The total must follow this filter too: 3 and not
    // 7.
    some.mWhere = "size>=?";
    some.AddWhereValue(cZKString("4"));
    cMedia filtered;
    rows = 0;
    // Sizes 6, 5, 4 match; the second page of two holds the last one.
    EXPECT_TRUE(filtered.SelectAll(some, [&] { return ++rows < 100; }));
    EXPECT_EQ(rows, 1);
    // After SelectAll the object still holds the last row it read.
    EXPECT_EQ(filtered.mSize.Get(), 4u);
    EXPECT_EQ(filtered.mRecordCount, 3u);
    // Without a callback the single row is just left in the object, ready for ToGridRow.
    ASSERT_TRUE(m.SelectAll(cDBPredicate(cZKString("id"), cZKString("asc"), 0, 1), nullptr));
    qxweb::cGridRows gridRows;
    m.ToGridRow(gridRows);
    Json::Value page;
    ASSERT_TRUE(Json::Reader().parse(gridRows.Text(), page)) << gridRows.Text();
    ASSERT_EQ(page.size(), 1u);
    // The id appears twice in a grid row: as the row's own id and as its first cell.
    EXPECT_EQ(page[0]["id"].asUInt(), m.mId.Get());
    const Json::Value& cells = page[0]["cell"];
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[0].asUInt(), m.mId.Get());
    EXPECT_EQ(cells[1].asString(), "audio/mpeg");
    EXPECT_EQ(cells[3].asString(), "/media/qxsfx/0.mp3");
    EXPECT_EQ(cells[4].asUInt64(), 0u);
}

// The upload answer is built from the object's fields alone; the first loop never saves a row. The
// shown name is what follows the last slash, and the delete address is the folder part with the id
// as its query.
TEST_F(MediaTest, UploadJsonFollowsTheFileNameAndAsset) {
    Open();
    struct cCase {
        const char* mFilename;
        const char* mAsset;
        uint32 mId;
        const char* mName;
        const char* mDeleteUrl;
    };
    // The second case has a different asset but the same delete address, so the address comes from
    // the file name and not from the asset. A name without a slash has no folder to cut off and is
    // used whole: "clip.png?id=3".
    const cCase cases[] = {
        {"/media/qxmedia/clip.png", "qxmedia", 7, "clip.png", "/media/qxmedia?id=7"},
        {"/media/qxmedia/clip.png", "other", 7, "clip.png", "/media/qxmedia?id=7"},
        {"clip.png", "zzz", 3, "clip.png", "clip.png?id=3"},
    };
    for (const cCase& c : cases) {
        cMedia m;
        m.mId.Set(c.mId);
        m.mFilename.Set(c.mFilename);
        m.mAsset.Set(c.mAsset);
        m.mSize.Set(42u);
        Json::Value o;
        ASSERT_TRUE(m.ToUploadJson(o));
        EXPECT_EQ(o["name"].asString(), c.mName) << c.mFilename << " " << c.mAsset;
        EXPECT_EQ(o["size"].asUInt64(), 42u);
        EXPECT_EQ(o["url"].asString(), c.mFilename);
        EXPECT_EQ(o["thumbnailUrl"].asString(), std::string(c.mFilename) + "?thumb=1");
        EXPECT_EQ(o["deleteUrl"].asString(), c.mDeleteUrl);
        EXPECT_EQ(o["deleteType"].asString(), "DELETE");
    }
    const uint32 id = Add("/media/qxsfx/boom.wav", 9);
    Json::Value root;
    // The two texts are joined to form the key: "" and "sfx" give "sfx", "a" and "b" give "ab".
    // The row is read from the table by its id.
    cMedia::AddFilesJson(root, cZKString(""), cZKString("sfx"), id);
    ASSERT_EQ(root["sfx"].size(), 1u);
    EXPECT_EQ(root["sfx"][0]["url"].asString(), "/media/qxsfx/boom.wav");
    // No row has id 9999. The key must still hold an array, if an empty one, so a page can loop
    // over it without a special case.
    cMedia::AddFilesJson(root, cZKString("a"), cZKString("b"), 9999);
    EXPECT_TRUE(root["ab"].isArray());
    EXPECT_EQ(root["ab"].size(), 0u);
}

TEST_F(MediaTest, AnOlderTableIsRebuiltWithItsRows) {
    // Written to the file before Open, because the rebuild happens when CreateTable meets a table
    // with an older version mark.
    ASSERT_TRUE(ExecOnFile("CREATE TABLE qxmedia_media/*ver0001*/( id INTEGER PRIMARY KEY AUTOINCREMENT,mimetype VARCHAR "
                           "(256),asset VARCHAR (256),filename VARCHAR (256),size INTEGER);"
                           "INSERT INTO qxmedia_media (mimetype,asset,filename,size) VALUES('audio/wav','a','/media/a/x.wav',5);"));
    Open();
    EXPECT_EQ(Select("SELECT filename AS v FROM qxmedia_media"), "/media/a/x.wav");
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxmedia_media'").find("ver0002"), std::string::npos);
}

}  // namespace

namespace {

// Maps web paths to files on disk. Its tests need folders, links and settings but no database
// service.
class MediaFileTest : public qxtest::TableTestBase {};

TEST_F(MediaFileTest, AWebPathNamesAFileOfTheMediaFolderOnly) {
    namespace fs = std::filesystem;
    // Three folders that could each hold media: the shipped web files, the default below the data
    // folder, and one the user chose. The same web path must find a file in the folder in force
    // and in no other.
    fs::create_directories(Path("htlocal/media/qxsfx"));
    fs::create_directories(Path("data/media/qxsfx"));
    fs::create_directories(Path("library/qxsfx"));
    Put("htlocal/media/qxsfx/shipped.wav", "s");
    Put("data/media/qxsfx/kept.wav", "k");
    Put("library/qxsfx/own.wav", "o");
    Put("secret.txt", "keep");
    // The link itself lies inside the library but its target does not, so a check on the path's
    // text alone would let it through.
    ASSERT_EQ(symlink(Path("secret.txt").c_str(), Path("library/qxsfx/link.wav").c_str()), 0);
    SetConfigText("HTTPLocal", Path("htlocal"));
    SetConfigText("AppCWD", Path("data"));
    // Expected paths are canonical because the answer has its links resolved, and the test folder
    // may itself be reached through one. Both paths with ".." lead to files that exist: from
    // data/media, "../../secret.txt" is the secret file, and from library,
    // "../htlocal/media/qxsfx/shipped.wav" is the shipped one. Their empty answers therefore come
    // from leaving the folder and not from a missing file.
    const struct {
        const char* web;
        std::string local;  // what it names with the default folder (the data folder's), and with "library"
        std::string own;
    } cases[] = {
        {"/media/qxsfx/kept.wav", fs::canonical(Path("data/media/qxsfx/kept.wav")).string(), ""},
        {"/media/qxsfx/shipped.wav", "", ""},         // the shipped folder is not the media folder
        {"/media/qxsfx/own.wav", "", fs::canonical(Path("library/qxsfx/own.wav")).string()},
        {"\\media\\qxsfx\\own.wav", "", fs::canonical(Path("library/qxsfx/own.wav")).string()},
        {"media/qxsfx/own.wav", "", fs::canonical(Path("library/qxsfx/own.wav")).string()},
        {"/media/qxsfx/link.wav", "", ""},            // a link out of the folder
        {"/media/../../secret.txt", "", ""},          // a path out of it
        {"/media/../htlocal/media/qxsfx/shipped.wav", "", ""},  // out of the folder into another
        {"/qxsfx/own.wav", "", ""},                   // not a media path
        {"/media", "", ""},
        {"/media/", "", ""},
        {"", "", ""},
    };
    // An empty setting means the default, "media" below AppCWD; the second round sets the user's
    // own folder. Every path is asked again in each round.
    for (bool own : {false, true}) {
        SetConfigText(ZKPath::kMediaFolderSetting, own ? Path("library") : "");
        EXPECT_EQ(ZKPath::MediaFolder().GetString(), own ? Path("library") : Path("data") + "/media");
        for (const auto& c : cases) EXPECT_EQ(cMedia::LocalFile(cZKString(c.web)), own ? c.own : c.local) << c.web;
    }
}

}  // namespace

namespace {

TEST(MediaFolderTest, AWebPathIsAFolderMediaOnlyBelowThatFolderWithoutSteppingOut) {
    // Judged by text alone, with no file present. The folder name must end at a slash, so
    // "qxmediaother" is not "qxmedia", and something must follow that slash. Steps such as "..",
    // "." or an empty part rule a path out, also when written with backslashes. Unlike LocalFile,
    // this check wants the leading slash.
    const struct {
        const char* web;
        const char* folder;
        bool is;
    } cases[] = {
        {"/media/qxmedia/ding.wav", "qxmedia", true},
        {"/media/qxmedia/sub/ding.wav", "qxmedia", true},
        {"/media/qxsfx/horn.wav", "qxmedia", false},
        {"/media/qxmediaother/x.wav", "qxmedia", false},
        {"/media/qxmedia/", "qxmedia", false},
        {"/media/qxmedia", "qxmedia", false},
        {"/media/qxmedia/../qxsfx/horn.wav", "qxmedia", false},
        {"/media/qxmedia/./ding.wav", "qxmedia", false},
        {"/media/qxmedia//ding.wav", "qxmedia", false},
        {"/media/qxmedia/..\\qxsfx\\horn.wav", "qxmedia", false},
        {"media/qxmedia/ding.wav", "qxmedia", false},
        {"/elsewhere/qxmedia/ding.wav", "qxmedia", false},
        {"/media/qxsfx/horn.wav", "qxsfx", true},
        {"/media//horn.wav", "", false},
        {"", "qxmedia", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cMedia::IsFolderMedia(cZKString(c.web), c.folder), c.is) << c.web << " " << c.folder;
}

// The file a folder's page may remove: below that folder, also once links are followed.
TEST_F(MediaFileTest, AFolderFileLiesBelowItsOwnFolder) {
    namespace fs = std::filesystem;
    fs::create_directories(Path("library/qxsfx"));
    fs::create_directories(Path("library/qxmedia"));
    Put("library/qxsfx/own.wav", "o");
    Put("library/qxmedia/ding.wav", "d");
    // The target stays inside the media folder, so just the narrower check against the asking
    // folder can turn this link down.
    ASSERT_EQ(symlink(Path("library/qxmedia/ding.wav").c_str(), Path("library/qxsfx/ding.wav").c_str()), 0);
    SetConfigText(ZKPath::kMediaFolderSetting, Path("library"));
    // The same file is found or not depending on the folder that asks. A missing file gives "",
    // and so does the path with "..", although it leads to an existing file of the other folder.
    const struct {
        const char* web;
        const char* folder;
        std::string file;
    } cases[] = {
        {"/media/qxsfx/own.wav", "qxsfx", fs::canonical(Path("library/qxsfx/own.wav")).string()},
        {"/media/qxsfx/own.wav", "qxmedia", ""},
        {"/media/qxsfx/ding.wav", "qxsfx", ""},  // a link into the library's folder
        {"/media/qxmedia/ding.wav", "qxmedia", fs::canonical(Path("library/qxmedia/ding.wav")).string()},
        {"/media/qxsfx/gone.wav", "qxsfx", ""},
        {"/media/qxsfx/../qxmedia/ding.wav", "qxsfx", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cMedia::FolderFile(cZKString(c.web), c.folder), c.file) << c.web << " " << c.folder;
}

// Its test makes the tables by hand with a few columns each and adds them step by step, so that
// UsersOf is asked while some of them do not exist.
class MediaUsersTest : public qxtest::TableTestBase {};

// The effects and alerts that keep a media id, found in their tables; a table not made yet keeps
// none, and one that cannot be read makes the answer unknown.
TEST_F(MediaUsersTest, TheEffectsAndAlertsThatKeepAnIdAreNamed) {
    OpenService();
    // Starts with an entry to show that UsersOf empties the list first; the same vector is passed
    // to the later calls.
    std::vector<std::string> users{"stale"};
    ASSERT_TRUE(cMedia::UsersOf(5, users));
    EXPECT_TRUE(users.empty());
    ASSERT_TRUE(Exec("CREATE TABLE qxsfx_sfx (sfxid INTEGER PRIMARY KEY, suffix VARCHAR (64) NOT NULL, mediaid INTEGER)"));
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (sfxid, suffix, mediaid) VALUES (1, 'boop', 5), (2, 'horn', 6), (3, 'beep', 5)"));
    ASSERT_TRUE(cMedia::UsersOf(5, users));
    EXPECT_EQ(users, (std::vector<std::string>{"the sound effect \"boop\"", "the sound effect \"beep\""}));
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, imageid INTEGER, "
                     "sfxid INTEGER)"));
    // The first two alerts hold id 6 in different columns, and the third holds 7 in both. An alert
    // counts as one user whichever column matches.
    ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (id, name, imageid, sfxid) VALUES (1, 'follow', 6, 0), (2, 'raid', 0, 6), "
                     "(3, 'host', 7, 7)"));
    // Effects come before alerts. Two alerts have a 0 in one column, but 0 means "no media" there,
    // so asking for id 0 must name nobody.
    const struct {
        uint32 id;
        std::vector<std::string> users;
    } cases[] = {
        {5, {"the sound effect \"boop\"", "the sound effect \"beep\""}},
        {6, {"the sound effect \"horn\"", "the alert \"follow\"", "the alert \"raid\""}},
        {7, {"the alert \"host\""}},
        {8, {}},
        {0, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(cMedia::UsersOf(c.id, users)) << c.id;
        EXPECT_EQ(users, c.users) << c.id;
    }
    // A splat names its image by address: whatever spells the path of the very file the overlay
    // page makes the web server serve for it, on this machine's hosts.
    std::filesystem::create_directories(Path("library/qxmedia"));
    // The files of near misses exist as well, so an empty answer further down is due to the
    // address and not to a missing file.
    for (const char* file : {"coin.png", "ding.png", "gem.png", "my gem.png", "coin.png.bak", "ruby.png"})
        Put(std::string("library/qxmedia/") + file, file);
    SetConfigText(ZKPath::kMediaFolderSetting, Path("library"));
    // Effects and alerts were found by id without this table. A splat holds an address, so the id
    // first has to be turned into a file name here.
    ASSERT_TRUE(Exec("CREATE TABLE qxmedia_media (id INTEGER PRIMARY KEY, filename TEXT NOT NULL)"));
    // Row 11 has an empty file name, which must not match the splat with an empty address.
    ASSERT_TRUE(
        Exec("INSERT INTO qxmedia_media (id, filename) VALUES (8, '/media/qxmedia/coin.png'), "
             "(9, '/media/qxmedia/ding.png'), (10, '/media/qxmedia/gem.png'), (11, ''), "
             "(12, '/media/qxmedia/my gem.png'), (13, '/media/qxmedia/ruby.png')"));
    ASSERT_TRUE(Exec("CREATE TABLE qxsplatter_splat (id INTEGER PRIMARY KEY, name TEXT, imgurl TEXT)"));
    // The address of "blank" comes down to "my gem.png": the host is this machine, the doubled
    // slash and "./" drop out, %20 is a blank, and the query and fragment are cut off. In "query",
    // %2e is the dot of ruby.png. "dotted" differs in scheme and port but still names a local
    // host, so it counts.
    ASSERT_TRUE(
        Exec("INSERT INTO qxsplatter_splat (id, name, imgurl) VALUES (1, 'coin', '/media/qxmedia/coin.png'), "
             "(2, 'ding', 'http://localhost:23700/media/qxmedia/ding.png'), "
             "(3, 'other', 'http://localhost:23700/elsewhere/media/qxmedia/gem.png'), "
             "(4, 'near', '/media/qxmedia/coin.png.bak'), (5, 'empty', ''), "
             "(6, 'blank', '//localhost/media//qxmedia/./my%20gem.png?v=2#x'), "
             "(7, 'dotted', 'https://127.0.0.1:1/media/qxmedia/ding.png'), "
             "(8, 'query', '/media/qxmedia/ruby%2epng?ruby.png'), "
             "(9, 'up', '/media/qxmedia/../qxmedia/ruby.png')"));
    const struct {
        uint32 id;
        std::vector<std::string> users;
    } splats[] = {
        {8, {"the splat \"coin\""}},
        {9, {"the splat \"ding\"", "the splat \"dotted\""}},
        {10, {}},
        {11, {}},
        {12, {"the splat \"blank\""}},
        {13, {"the splat \"query\"", "the splat \"up\""}},  // the browser takes the ".." step before asking
    };
    for (const auto& c : splats) {
        ASSERT_TRUE(cMedia::UsersOf(c.id, users)) << c.id;
        EXPECT_EQ(users, c.users) << c.id;
    }
    // A table that exists without the expected columns is different from one not made yet: the
    // read fails, and the answer must be "unknown" and not "no users".
    ASSERT_TRUE(Exec("DROP TABLE qxalert_alert"));
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, title TEXT)"));
    EXPECT_FALSE(cMedia::UsersOf(7, users)) << "a table that keeps media ids but cannot be read";
}

}  // namespace

namespace {

// The files a browser's own URL parser (node's, when installed) finds for addresses as the overlay
// page shows them: one name below /media/qxmedia/ per address, "" for none; empty when it cannot
// be asked.
std::vector<std::string> BrowserFiles(const std::string& folder, const std::string& page, const std::vector<std::string>& addresses) {
    // Without node the result is empty, and the caller falls back to its own table of expected
    // files.
    if (std::system("command -v node >/dev/null 2>&1") != 0) return {};
    // The input is a pair: the page's address, then the list of addresses. It goes through a file,
    // so tabs, quotes and backslashes in the addresses never meet the shell.
    Json::Value input(Json::arrayValue);
    input.append(page);
    Json::Value list(Json::arrayValue);
    for (const std::string& a : addresses) list.append(a);
    input.append(list);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before node reads it.
    std::ofstream(folder + "/addresses.json") << Json::FastWriter().write(input);
    // Each address is resolved against the page, so ".." steps, also those written %2e%2e, are
    // gone before the path is matched. What remains must be http or https, on the page's host or a
    // loopback name, with exactly one part below /media/qxmedia/. That part is decoded byte by
    // byte and then read as UTF-8. Anything else gives "".
    std::ofstream(folder + "/files.js")
        << "const [page, list] = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "const ours = (h) => h === new URL(page).hostname || /^(localhost|127(\\.\\d+){3}|\\[::1\\])$/.test(h);\n"
           "console.log(JSON.stringify(list.map((value) => {\n"
           "  let u;\n"
           "  try { u = new URL(value, page); } catch (e) { return ''; }\n"
           "  if (!/^https?:$/.test(u.protocol) || !ours(u.hostname)) return '';\n"
           "  const m = /^\\/media\\/qxmedia\\/([^/]+)$/.exec(u.pathname);\n"
           "  return m ? Buffer.from(m[1].replace(/%([0-9a-f]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))),\n"
           "                         'latin1').toString() : '';\n"
           "})));\n";
    FILE* pipe = popen(("node '" + folder + "/files.js' '" + folder + "/addresses.json'").c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char chunk[4096];
    // Reads until fread returns 0, so output longer than one chunk is collected whole.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    Json::Value files;
    // pclose stands first, so the pipe is closed whatever the later checks say. The sizes must
    // match because the caller pairs answers with addresses by index.
    if (pclose(pipe) != 0 || !Json::Reader().parse(out, files) || !files.isArray() || files.size() != addresses.size())
        return {};
    std::vector<std::string> names;
    for (const Json::Value& f : files) names.push_back(f.asString());
    return names;
}

// Its tests build just the tables they ask about. They cover the references other than plain ids
// in a column: addresses, local paths, and ids inside stored settings.
class MediaAddressTest : public qxtest::TableTestBase {};

// A splat's image is the file the overlay page shows for its address: the text resolved by the
// browser's URL rules against that page, then read as the web server reads the request. Every
// spelling of a library file keeps it; one the page never asks this server for keeps none.
TEST_F(MediaAddressTest, ASplatKeepsTheFileTheOverlayPageShowsForItsAddress) {
    OpenService();
    // The same host and port go into the HTTPD setting and the page's address; the two must agree
    // for a full address to count as this server's.
    const std::string port = "23999", here = "127.0.0.1:" + port;
    SetConfigText("HTTPD", "http://" + here);
    SetConfigText(ZKPath::kMediaFolderSetting, Path("library"));
    // Each address has a file of its own letter, so a wrong match shows which spelling caused it.
    // Some steps of the URL rules: a tab inside the text is dropped, blanks around it are trimmed,
    // a backslash counts as a slash, and "x/.." cancels out. The same port on a foreign host is
    // not this server, and a script address names no file at all.
    const struct {
        std::string address;
        const char* file;  // below /media/qxmedia/, "" for none
    } cases[] = {
        {"/media/qxmedia/pa.png", "pa.png"},
        {"/media/qxmedia/./pb.png", "pb.png"},
        {"../media/qxmedia/pc.png", "pc.png"},
        {"http://" + here + "/media/qxmedia/pd.png", "pd.png"},
        {"/media/qxmedia/x/../pe.png", "pe.png"},
        {"/media/qxmedia/%2e%2e/qxmedia/pf.png", "pf.png"},
        {"/media/x/%2E%2E/qxmedia/pg.png", "pg.png"},
        {"/media\\qxmedia\\ph.png", "ph.png"},
        {"media/qxmedia/pi.png", "pi.png"},
        {" /media/qxmedia/pj.png", "pj.png"},
        {"/media/qxmedia/p\tk.png", "pk.png"},
        {"HTTP://" + here + "/media/qxmedia/pl.png", "pl.png"},
        {"http:\\\\" + here + "\\media\\qxmedia\\pm.png", "pm.png"},
        {"/media/qxmedia/%70n.png", "pn.png"},
        {"/media/qxmedia/po.png?v=1#x", "po.png"},
        {"/media/qxmedia/pp.png \t\n ", "pp.png"},
        {"//" + here + "/media/qxmedia/pq.png", "pq.png"},
        {"http://example.com:" + port + "/media/qxmedia/pr.png", ""},
        {"javascript:'/media/qxmedia/ps.png'", ""},
    };
    std::vector<std::string> addresses;
    for (const auto& c : cases) addresses.push_back(c.address);
    // A relative address replaces the last part of this one, query included:
    // "media/qxmedia/pi.png" becomes /media/qxmedia/pi.png at the root. From there "../media"
    // cannot climb any higher and gives the same folder.
    const std::string page = "http://" + here + "/overlay.html?key=k";
    const std::vector<std::string> browser = BrowserFiles(Path(""), page, addresses);
    // Tells the reader of the log which source was used, since a run without node checks the
    // addresses against the table alone.
    std::printf("expected files from %s\n", browser.empty() ? "the table" : "node's URL parser");
    // Every file is in the library, those no address names too.
    std::filesystem::create_directories(Path("library/qxmedia"));
    ASSERT_TRUE(Exec("CREATE TABLE qxmedia_media (id INTEGER PRIMARY KEY, filename TEXT NOT NULL)"));
    ASSERT_TRUE(Exec("CREATE TABLE qxsplatter_splat (id INTEGER PRIMARY KEY, name TEXT, imgurl TEXT)"));
    std::map<uint32, std::string> files;
    // The letter's character code serves as the media id, from 97 for pa.png to 115 for ps.png.
    for (char c = 'a'; c <= 's'; ++c) {
        const std::string name = std::string("p") + c + ".png";
        Put("library/qxmedia/" + name, name);
        files[static_cast<uint32>(c)] = name;
        // std::to_string turns the char into an int, so this writes 97 for 'a', the same id as the
        // key in the map.
        ASSERT_TRUE(Exec("INSERT INTO qxmedia_media (id, filename) VALUES (" + std::to_string(c) + ", '/media/qxmedia/" + name + "')"));
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::string quoted;
        // Doubles single quotes for the SQL text; the script address contains two of them.
        for (char ch : addresses[i]) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        // The splat's name carries the index of its address, by which the last loop finds it
        // again.
        ASSERT_TRUE(Exec("INSERT INTO qxsplatter_splat (id, name, imgurl) VALUES (" + std::to_string(i + 1) + ", 's" +
                         std::to_string(i) + "', '" + quoted + "')"));
    }
    // Which file keeps each splat.
    std::map<std::string, std::string> shown;
    // UsersOf answers by file, but the check is by splat, so the answers are turned round here. A
    // splat kept by two files would get both names joined by a comma and match no expectation.
    for (const auto& [id, name] : files) {
        std::vector<std::string> users;
        ASSERT_TRUE(cMedia::UsersOf(id, users)) << name;
        for (const std::string& user : users) shown[user] += (shown[user].empty() ? "" : ",") + name;
    }
    // Where node answered, its result is the expectation, and the table is checked against it too.
    // Looking up a splat that no file named creates an empty entry, which equals the "" of those
    // cases.
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string expected = browser.empty() ? cases[i].file : browser[i];
        if (!browser.empty()) {
            EXPECT_EQ(browser[i], cases[i].file) << "the table disagrees with node: " << addresses[i];
        }
        EXPECT_EQ(shown["the splat \"s" + std::to_string(i) + "\""], expected) << addresses[i];
    }
}

// A song keeps the file it plays (its local file, a path) and the picture the song list shows for
// its cover (an address on the dashboard); a path or address that only looks alike keeps none.
TEST_F(MediaAddressTest, ASongKeepsItsLocalFileAndItsCover) {
    OpenService();
    SetConfigText("HTTPD", "http://127.0.0.1:23999");
    SetConfigText(ZKPath::kMediaFolderSetting, Path("library"));
    std::filesystem::create_directories(Path("library/qxmedia"));
    for (const char* f : {"a.mp3", "b.mp3", "c.png", "d.png", "e.mp3"}) Put(std::string("library/qxmedia/") + f, f);
    // A link outside the library to a file inside it: a song that plays through the link uses the
    // library file.
    ASSERT_EQ(symlink(Path("library/qxmedia/e.mp3").c_str(), Path("e-link.mp3").c_str()), 0);
    ASSERT_TRUE(Exec("CREATE TABLE qxmedia_media (id INTEGER PRIMARY KEY, filename TEXT NOT NULL)"));
    ASSERT_TRUE(Exec("INSERT INTO qxmedia_media (id, filename) VALUES (1, '/media/qxmedia/a.mp3'), (2, '/media/qxmedia/b.mp3'), "
                     "(3, '/media/qxmedia/c.png'), (4, '/media/qxmedia/d.png'), (5, '/media/qxmedia/e.mp3')"));
    ASSERT_TRUE(Exec("CREATE TABLE qxmusic_song (id INTEGER PRIMARY KEY, title TEXT, albumart TEXT, localpath TEXT)"));
    const std::string lib = Path("library/qxmedia/");
    // "Outro" spells the path of a.mp3 with extra steps. "Web path" and "Address" have a web path
    // and a web address where a file path belongs, so neither keeps b.mp3. The cover of "Address"
    // is on this machine and counts; the cover of "Linked" has the same path on a foreign host and
    // does not.
    ASSERT_TRUE(Exec("INSERT INTO qxmusic_song (id, title, albumart, localpath) VALUES "
                     "(1, 'Intro', 'http://127.0.0.1:23999/media/qxmedia/c.png', '" + lib + "a.mp3'), "
                     "(2, 'Outro', NULL, '" + lib + "../qxmedia/./a.mp3'), "
                     "(3, 'Web path', '', '/media/qxmedia/b.mp3'), "
                     "(4, 'Address', 'https://localhost/media/qxmedia/d.png', 'http://127.0.0.1:23999/media/qxmedia/b.mp3'), "
                     "(5, 'Relative', 'media/qxmedia/c.png?x', NULL), "
                     "(6, 'Linked', 'https://example.com/media/qxmedia/d.png', '" + Path("e-link.mp3") + "')"));
    // File 1 is found through local paths, 3 and 4 through covers, and 5 by following the link.
    const struct {
        uint32 id;
        std::vector<std::string> users;
    } cases[] = {
        {1, {"the song \"Intro\"", "the song \"Outro\""}},
        {2, {}},  // a web path is no file the audio service plays, nor an address
        {3, {"the song \"Intro\"", "the song \"Relative\""}},
        {4, {"the song \"Address\""}},
        {5, {"the song \"Linked\""}},
    };
    std::vector<std::string> users;
    for (const auto& c : cases) {
        ASSERT_TRUE(cMedia::UsersOf(c.id, users)) << c.id;
        EXPECT_EQ(users, c.users) << c.id;
    }
    // WhyKept needs the id and the file name, both set by hand here without loading a row. It
    // joins the users with commas into one sentence for the person asking.
    cMedia media;
    media.mId.Set(1);
    media.mFilename.Set("/media/qxmedia/a.mp3");
    EXPECT_EQ(media.WhyKept(cMedia::kAskedBySettings),
              "/media/qxmedia/a.mp3 is used by the song \"Intro\", the song \"Outro\"; choose another file there first");
    // An address too long to be read whole may name the file: the answer is then unknown.
    ASSERT_TRUE(Exec("INSERT INTO qxmusic_song (id, title, albumart) VALUES (7, 'Long', '/" + std::string(1 << 20, 'x') + "')"));
    // Nobody used file 2 a moment ago, so the failure comes from the new cover address of over a
    // million characters and from nothing else.
    EXPECT_FALSE(cMedia::UsersOf(2, users));
}

// The settings pages keep media ids in their stored settings: each setting that holds the id, as
// the plugin reads it, keeps the file; its own page's "Remove" takes a file only it keeps.
TEST_F(MediaAddressTest, ASettingKeepsTheMediaIdItHolds) {
    OpenService();
    ASSERT_TRUE(Exec("CREATE TABLE qxconfig (configid INTEGER PRIMARY KEY, name TEXT, data TEXT)"));
    // Ids are stored as text, the way the configuration's Save writes numbers, and null means no
    // file. Two entries are there to be ignored: "enableQueue" holds a 5 but is no media setting,
    // and qxtimer uses a known key under a plugin that keeps no media.
    ASSERT_TRUE(Exec(R"(INSERT INTO qxconfig (name, data) VALUES )"
                     R"(('qxcsgo', '{"bloodImage":"5","ct_helmetImage":"6","t_armourImage":"6","ct_armourImage":null}'), )"
                     R"(('qxqueue', '{"nextImage":"7","nextSfx":"6","enableQueue":"5"}'), )"
                     R"(('qxpoll', '{"activePollImage":"8"}'), ('qxtimer', '{"bloodImage":"9"}'))"));
    // Id 6 sits in three settings of two plugins, and each is named by its own key.
    const struct {
        uint32 id;
        std::vector<std::string> users;
    } cases[] = {
        {5, {"the CS:GO setting \"bloodImage\""}},
        {6, {"the CS:GO setting \"ct_helmetImage\"", "the CS:GO setting \"t_armourImage\"", "the queue setting \"nextSfx\""}},
        {7, {"the queue setting \"nextImage\""}},
        {8, {"the poll setting \"activePollImage\""}},
        {9, {}},  // no page of a plugin that keeps media ids
    };
    std::vector<std::string> users;
    for (const auto& c : cases) {
        ASSERT_TRUE(cMedia::UsersOf(c.id, users)) << c.id;
        EXPECT_EQ(users, c.users) << c.id;
    }
    const std::string then = "; choose another file there first";
    // A page may remove a file that its own setting alone keeps, so the answer is "" for 5 asked
    // by CS:GO. Any other asker is told about that setting, and so is kAskedBySettings, which
    // stands for no particular plugin page.
    const struct {
        uint32 id;
        cMedia::eAsker asker;
        std::string kept;
    } asked[] = {
        {5, cMedia::kAskedByCSGO, ""},
        {5, cMedia::kAskedBySettings, "/media/x/5.png is used by the CS:GO setting \"bloodImage\"" + then},
        {5, cMedia::kAskedByQueue, "/media/x/5.png is used by the CS:GO setting \"bloodImage\"" + then},
        {7, cMedia::kAskedByQueue, ""},
        {8, cMedia::kAskedByPoll, ""},
        {8, cMedia::kAskedByCSGO, "/media/x/8.png is used by the poll setting \"activePollImage\"" + then},
    };
    cMedia media;
    for (const auto& c : asked) {
        media.mId.Set(c.id);
        media.mFilename.Set(cZKString(("/media/x/" + std::to_string(c.id) + ".png").c_str()));
        EXPECT_EQ(media.WhyKept(c.asker), c.kept) << c.id << " asked by " << c.asker;
    }
    // Settings that cannot be read may hold the id.
    ASSERT_TRUE(Exec("INSERT INTO qxconfig (name, data) VALUES ('qxpoll', '{\"activePollImage\":')"));
    EXPECT_FALSE(cMedia::UsersOf(9, users));
}

}  // namespace

namespace {

// Its test goes through WhyKept, which turns the users found and the kind of asker into either ""
// or the reason for keeping the file.
class MediaRemovalTest : public qxtest::TableTestBase {};

// An upload field's "Remove" takes a file that nothing but the row whose form asks keeps: the
// one effect or the one alert of the asking kind; a settings page keeps no such row. Anything
// more keeps the file, and the answer names every row that plays it.
TEST_F(MediaRemovalTest, AFileGoesOnlyWhenNothingButTheAskingRowKeepsIt) {
    OpenService();
    ASSERT_TRUE(Exec("CREATE TABLE qxsfx_sfx (sfxid INTEGER PRIMARY KEY, suffix VARCHAR (64) NOT NULL, mediaid INTEGER)"));
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, name VARCHAR (64) NOT NULL, imageid INTEGER, "
                     "sfxid INTEGER)"));
    // The ids cover the possible mixes: 5 has one effect, 6 two effects, 7 one alert that uses it
    // twice, 8 an effect and an alert, and 9 nobody.
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (sfxid, suffix, mediaid) VALUES (1, 'boop', 5), (2, 'a', 6), (3, 'b', 6), "
                     "(4, 'c', 8)"));
    ASSERT_TRUE(Exec("INSERT INTO qxalert_alert (id, name, imageid, sfxid) VALUES (1, 'follow', 7, 7), (2, 'raid', 0, 8)"));
    const cMedia::eAsker settings = cMedia::kAskedBySettings, effect = cMedia::kAskedByEffect,
                         alert = cMedia::kAskedByAlert;
    const std::string then = "; choose another file there first";
    // The asking row's own reference does not block removal, but that allowance covers a single
    // row of the asking kind. Id 6 stays although both its users are effects, since one of them is
    // not the row that asks. Id 7 goes when an alert asks, because image and sound belong to the
    // same alert. For 8 either asker leaves one user over, and the answer still names both.
    const struct {
        uint32 id;
        cMedia::eAsker asker;
        std::string kept;  // "" when the file goes
    } cases[] = {
        {9, settings, ""},
        {9, effect, ""},
        {9, alert, ""},
        {5, effect, ""},
        {5, alert, "/media/x/5.wav is used by the sound effect \"boop\"" + then},
        {5, settings, "/media/x/5.wav is used by the sound effect \"boop\"" + then},
        {6, effect, "/media/x/6.wav is used by the sound effect \"a\", the sound effect \"b\"" + then},
        {7, alert, ""},
        {7, effect, "/media/x/7.wav is used by the alert \"follow\"" + then},
        {7, settings, "/media/x/7.wav is used by the alert \"follow\"" + then},
        {8, effect, "/media/x/8.wav is used by the sound effect \"c\", the alert \"raid\"" + then},
        {8, alert, "/media/x/8.wav is used by the sound effect \"c\", the alert \"raid\"" + then},
    };
    cMedia media;
    for (const auto& c : cases) {
        media.mId.Set(c.id);
        media.mFilename.Set(cZKString(("/media/x/" + std::to_string(c.id) + ".wav").c_str()));
        EXPECT_EQ(media.WhyKept(c.asker), c.kept) << c.id << " asked by " << c.asker;
    }
    // The alert table is replaced by one without the media columns, so its references can no
    // longer be read.
    ASSERT_TRUE(Exec("DROP TABLE qxalert_alert"));
    ASSERT_TRUE(Exec("CREATE TABLE qxalert_alert (id INTEGER PRIMARY KEY, title TEXT)"));
    media.mId.Set(9);
    media.mFilename.Set(cZKString("/media/x/9.wav"));
    // The same question gave "" in the table above. When a reader fails, the file is kept and the
    // message says why, because a wrong removal could not be undone.
    EXPECT_EQ(media.WhyKept(effect), "/media/x/9.wav was kept: whether an effect, an alert, a splat, a song or a setting uses it could not be read");
}

}  // namespace
