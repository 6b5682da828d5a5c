// The music plugin's three tables on a real SQLite file: creation and upgrades from tables made
// by older versions, the record operations and their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "dbpredicate.h"
#include "qxmusic_model_playlist.h"
#include "qxmusic_model_playlistsong.h"
#include "qxmusic_model_song.h"
#include "zkassert_capture.h"

namespace {

// Runs the song, playlist and playlist entry records against a real SQLite file, from table
// creation and upgrade to a delete that fails. All tests but the creation text one call Open(),
// store rows mainly through the Add helpers, and check them either through the record classes or
// with plain SQL through Select(). mC is the database service and mOpen the flag kept beside it,
// so the tests that close mC also clear mOpen before Open() runs again. List calls load each row
// into the record they are called on, which is why the callbacks read that record and copy out
// what they need.
class MusicTables : public qxtest::TableTestBase {
protected:
    // Opens the database service and creates the three tables.
    void Open() {
        OpenService();
        // A failed ASSERT_TRUE leaves Open() but not the test that called it, so the test goes on
        // with tables missing and more failures follow. The first failure reported is the one to
        // look at.
        ASSERT_TRUE(cQXMusic_Playlist::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXMusic_Song::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXMusic_PlaylistSong::CreateTable(mC.Get()));
    }
    // Save() on a record without an id inserts a row and puts the new id into mId, which is
    // returned. gtest's ASSERT macros need a void function, so a failed save is recorded with
    // EXPECT and the test continues with whatever id the record holds.
    uint32 AddSong(const char* title, const char* yturl = "", const char* art = "") {
        cQXMusic_Song s;
        s.mTitle.Set(title);
        s.mYTUrl.Set(yturl);
        s.mAlbumArt.Set(art);
        EXPECT_TRUE(s.Save());
        return s.mId.Get();
    }
    uint32 AddPlaylist(const char* name, bool enabled = false) {
        cQXMusic_Playlist p;
        p.mName.Set(name);
        p.mIsEnabled.Set(enabled);
        EXPECT_TRUE(p.Save());
        return p.mId.Get();
    }
    // The sequence is int64 so that -1 can mean "leave mSequence unset" while the full uint32
    // range stays usable. Entries have no id of their own, so there is nothing to return.
    void AddEntry(uint32 playlist, uint32 song, int64 sequence = -1) {
        cQXMusic_PlaylistSong e;
        e.mPlaylistId.Set(playlist);
        e.mSongId.Set(song);
        if (sequence >= 0) e.mSequence.Set(static_cast<uint32>(sequence));
        EXPECT_TRUE(e.Insert());
    }
    std::string Indexes(const char* table) {
        // Indexes that SQLite makes itself have names starting with sqlite_ and are left out.
        // ORDER BY fixes the order, so the result can be compared with one '|'-joined text such as
        // kSongIndexes.
        return Select(std::string("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='") + table +
                      "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    }
    // The titles a list delivered, joined by '|'.
    static std::string Titles(const std::vector<std::string>& titles) {
        std::string out;
        for (const std::string& t : titles) out += (out.empty() ? "" : "|") + t;
        return out;
    }
};

// Must stay in alphabetical order, because Indexes() sorts by name. A new index on the song table
// has to be added here at its sorted place, and both the fresh and the rebuilt table are checked
// against it.
constexpr const char* kSongIndexes =
    "qxmusic_album_IDX|qxmusic_genre_IDX|qxmusic_gnid_IDX|qxmusic_localpath_IDX|qxmusic_song_IDX|qxmusic_title_IDX|"
    "qxmusic_yturl_IDX";

TEST_F(MusicTables, CreationTextsAreExact) {
    // The comparison is byte for byte, including the version tag in the comment and the uneven
    // spaces. The collations decide how later lookups behave: NOCASE columns such as title and
    // name ignore ASCII case, BINARY ones such as yturl do not.
    EXPECT_STREQ(cQXMusic_Song::GetCreateText().GetString(),
                 "CREATE TABLE if not exists qxmusic_song/*ver0003*/(id INTEGER PRIMARY KEY AUTOINCREMENT, artist VARCHAR "
                 "(64) COLLATE NOCASE, title VARCHAR (256) COLLATE NOCASE, album VARCHAR (256) COLLATE NOCASE, albumart "
                 "VARCHAR (512) COLLATE NOCASE, genre VARCHAR (64) COLLATE NOCASE, year VARCHAR (8) COLLATE NOCASE, yturl "
                 "VARCHAR (16) COLLATE BINARY, ytisvalid INTEGER, gnid VARCHAR (64) COLLATE BINARY, qxviewerid_addedby "
                 "INTEGER, lastplayedts DATETIME, localpath VARCHAR (260) COLLATE BINARY, duration VARCHAR (8) COLLATE "
                 "BINARY)");
    EXPECT_STREQ(cQXMusic_Playlist::GetCreateText().GetString(),
                 "CREATE TABLE if not exists qxmusic_playlist/*ver0002*/( id INTEGER PRIMARY KEY AUTOINCREMENT,name "
                 "VARCHAR (64) COLLATE NOCASE,isenabled INTEGER,lastplayedts DATETIME)");
    EXPECT_STREQ(cQXMusic_PlaylistSong::GetCreateText().GetString(),
                 "CREATE TABLE if not exists qxmusic_playlistsong/*ver0002*/( playlistid INTEGER, songid INTEGER , "
                 "sequence INTEGER  ,FOREIGN KEY(playlistid) REFERENCES qxmusic_playlist(id) ON UPDATE CASCADE ON "
                 "DELETE CASCADE ,FOREIGN KEY(songid) REFERENCES qxmusic_song(id) ON UPDATE CASCADE ON DELETE CASCADE)");
}

// Creates the tables, closes the service and opens the same file again. The second CreateTable
// round must recognise its own tables as current, keep the row and leave each index in place once.
TEST_F(MusicTables, AFreshTableIsCurrentAtTheNextStart) {
    Open();
    AddSong("Kept");
    mC->Close();
    mOpen = false;
    Open();
    // The searched text stops after the shared name prefix, so one check covers a rebuild of any
    // of the three tables.
    EXPECT_FALSE(LogContains("db::UpdateTable(qxmusic_")) << "nothing is rebuilt";
    EXPECT_EQ(Select("SELECT title AS v FROM qxmusic_song"), "Kept");
    EXPECT_EQ(Indexes("qxmusic_song"), kSongIndexes);
    EXPECT_EQ(Indexes("qxmusic_playlist"), "qxmusic_name_IDX");
    EXPECT_EQ(Indexes("qxmusic_playlistsong"), "qxmusic_pl_song_IDX");
}

TEST_F(MusicTables, OlderTablesAreRebuiltWithTheColumnsOfTheirVersion) {
    // Has no closing parenthesis, so that one case can end the column list here and the other can
    // append localpath and duration first. No collations are given, unlike in the current creation
    // text.
    const std::string v1Columns =
        "(id INTEGER PRIMARY KEY AUTOINCREMENT, artist VARCHAR (64), title VARCHAR (256), album VARCHAR (256), albumart "
        "VARCHAR (512), genre VARCHAR (64), year VARCHAR (8), yturl VARCHAR (16), ytisvalid INTEGER, gnid VARCHAR (64), "
        "qxviewerid_addedby INTEGER, lastplayedts DATETIME";
    // Each case is a full set of old tables with one song row. Version 1 lacks localpath and
    // duration, so both are empty after the rebuild and mLocal is just "|". The untagged table has
    // no version comment but does have the two columns, so their values must be carried over:
    // "/m/a.wav|03:15".
    const struct {
        const char* mCase;
        std::string mSongTable;
        const char* mSongRow;
        const char* mPlaylistTable;
        const char* mEntryTable;
        const char* mLocal;  // localpath|duration after the rebuild
    } kCases[] = {
        {"version 1", "CREATE TABLE qxmusic_song/*ver0001*/" + v1Columns + ")",
         "INSERT INTO qxmusic_song VALUES(7,'Lark','Old Song','LP','','pop','1999','abcdefghijk',1,'g',3,"
         "'2020-01-02 03:04:05')",
         "CREATE TABLE qxmusic_playlist/*ver0001*/(id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR (64),isenabled "
         "INTEGER,lastplayedts DATETIME)",
         "CREATE TABLE qxmusic_playlistsong/*ver0001*/(playlistid INTEGER, songid INTEGER, sequence INTEGER)", "|"},
        {"untagged", "CREATE TABLE qxmusic_song" + v1Columns + ", localpath VARCHAR (260), duration VARCHAR (8))",
         "INSERT INTO qxmusic_song VALUES(7,'Lark','Old Song','LP','','pop','1999','abcdefghijk',1,'g',3,"
         "'2020-01-02 03:04:05','/m/a.wav','03:15')",
         "CREATE TABLE qxmusic_playlist(id INTEGER PRIMARY KEY AUTOINCREMENT,name VARCHAR (64),isenabled INTEGER,"
         "lastplayedts DATETIME)",
         "CREATE TABLE qxmusic_playlistsong(playlistid INTEGER, songid INTEGER, sequence INTEGER)", "/m/a.wav|03:15"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mCase);
        // From the second case on, the service is still open from the previous round. It is closed
        // before the file is changed directly through ExecOnFile.
        if (mOpen) {
            mC->Close();
            mOpen = false;
        }
        // Removes the tables that the previous case rebuilt, since the plain CREATE TABLE
        // statements below fail if a table of that name exists. IF EXISTS covers the first round,
        // when there are none.
        ASSERT_TRUE(ExecOnFile("DROP TABLE IF EXISTS qxmusic_song; DROP TABLE IF EXISTS qxmusic_playlist; "
                               "DROP TABLE IF EXISTS qxmusic_playlistsong;"));
        // The ids 7 and 4 are deliberately not 1, so a rebuild that numbered rows afresh would
        // show up. The entry (4,7,5) refers to both and would no longer fit them.
        ASSERT_TRUE(ExecOnFile(c.mSongTable + ";" + c.mSongRow + ";" + c.mPlaylistTable +
                               ";INSERT INTO qxmusic_playlist VALUES(4,'Rock Classics',1,'2021-01-01 00:00:00');" +
                               c.mEntryTable + ";INSERT INTO qxmusic_playlistsong VALUES(4,7,5);"));
        Open();
        EXPECT_TRUE(LogContains("db::UpdateTable(qxmusic_song)"));
        // SQLite stores the statement with a normalised start and the rest as written. "CREATE
        // TABLE if not exists " is 27 characters, so replacing those with "CREATE TABLE " gives
        // the stored form, version tag included.
        EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxmusic_song'"),
                  std::string(cQXMusic_Song::GetCreateText().GetString()).replace(0, 27, "CREATE TABLE "));
        EXPECT_EQ(Select("SELECT id||'|'||artist||'|'||title||'|'||yturl||'|'||ytisvalid||'|'||qxviewerid_addedby||'|'||"
                         "lastplayedts AS v FROM qxmusic_song"),
                  "7|Lark|Old Song|abcdefghijk|1|3|2020-01-02 03:04:05");
        // In SQL, joining NULL to a text gives NULL, so ifnull is needed to see columns that the
        // old table did not have as empty texts.
        EXPECT_EQ(Select("SELECT ifnull(localpath,'')||'|'||ifnull(duration,'') AS v FROM qxmusic_song"), c.mLocal);
        EXPECT_EQ(Select("SELECT id||'|'||name||'|'||isenabled||'|'||lastplayedts AS v FROM qxmusic_playlist"),
                  "4|Rock Classics|1|2021-01-01 00:00:00");
        EXPECT_EQ(Select("SELECT playlistid||'|'||songid||'|'||sequence AS v FROM qxmusic_playlistsong"), "4|7|5");
        EXPECT_EQ(Indexes("qxmusic_song"), kSongIndexes);
        EXPECT_EQ(Indexes("qxmusic_playlist"), "qxmusic_name_IDX");
        EXPECT_EQ(Indexes("qxmusic_playlistsong"), "qxmusic_pl_song_IDX");
        // A new row continues after the carried ids.
        EXPECT_EQ(AddSong("New"), 8u);
    }
}

TEST_F(MusicTables, LookupsRefuseEmptyKeysWithoutAStatement) {
    Open();
    const uint32 id = AddSong("Song", "abcdefghijk");
    cQXMusic_Song song;
    // Set in memory and never saved, this marks whether a refused or failed lookup has written to
    // the record.
    song.mTitle.Set("untouched");
    // Without the tables every statement that runs leaves an error line.
    ASSERT_TRUE(Exec("DROP TABLE qxmusic_song; DROP TABLE qxmusic_playlist; DROP TABLE qxmusic_playlistsong"));
    // Taken after the DROP, so log lines from the setup do not count. The comparison below then
    // covers just the refused calls.
    std::vector<std::string> before = Lines();
    EXPECT_FALSE(song.SelectById(0));
    EXPECT_FALSE(song.SelectByYTUrl(cZKString("")));
    EXPECT_FALSE(song.SelectByTitle(cZKString("")));
    EXPECT_FALSE(cQXMusic_Song::Delete(0));
    cQXMusic_Playlist playlist;
    EXPECT_FALSE(playlist.SelectById(0));
    EXPECT_FALSE(playlist.SelectByName(cZKString("")));
    EXPECT_FALSE(cQXMusic_Playlist::Delete(0));
    // This playlist was never loaded or saved and so has no id. The stamp is refused like the zero
    // keys above, and the same goes for UpdateLastPlayed() on the song in the next call.
    EXPECT_FALSE(playlist.UpdatePlay(1798761599));
    EXPECT_FALSE(song.UpdateLastPlayed());
    cQXMusic_PlaylistSong entry;
    EXPECT_FALSE(entry.SelectByIds(0, id));
    EXPECT_FALSE(entry.SelectByIds(1, 0));
    EXPECT_FALSE(entry.SelectAllByPlaylist(0, [] { return true; }));
    // A count has no separate failure value, so the zero key gives 0, the same answer as for a
    // playlist without entries.
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(0), 0u);
    EXPECT_FALSE(cQXMusic_PlaylistSong::DeleteAll(0));
    EXPECT_FALSE(cQXMusic_PlaylistSong::Delete(0, id));
    EXPECT_STREQ(song.mTitle.c_str(), "untouched");
    EXPECT_EQ(Lines().size(), before.size()) << "no statement ran";
    // A look-up that runs and fails leaves the record as it was.
    cZKAssertCapture asserts;
    // The id is not zero, so this call gets past the key check and its statement fails on the
    // dropped table. The growing log also proves that the unchanged line count above means
    // something.
    EXPECT_FALSE(song.SelectById(id));
    EXPECT_GT(Lines().size(), before.size());
    EXPECT_STREQ(song.mTitle.c_str(), "untouched");
}

// Follows one song through insert, play stamp, edit, form edit and delete. Save() updates the row
// once mId is set, but the requester and the last play are not among the columns it rewrites.
TEST_F(MusicTables, SavingAnEditKeepsTheRequesterAndTheLastPlay) {
    Open();
    cQXMusic_Song song;
    song.mTitle.Set("First");
    song.mAddedBy.Set(42);
    // Texts longer than their column are saved empty.
    song.mYTUrl.Set("abcdefghijklmnopq");
    song.mArtist.Set(std::string(65, 'a').c_str());
    ASSERT_TRUE(song.Save());
    const uint32 id = song.mId.Get();
    EXPECT_EQ(Select("SELECT quote(yturl)||'|'||quote(artist)||'|'||quote(lastplayedts) AS v FROM qxmusic_song"),
              "''|''|NULL");
    ASSERT_TRUE(song.UpdateLastPlayed());
    const std::string played = Select("SELECT lastplayedts AS v FROM qxmusic_song");
    EXPECT_EQ(played, Select("SELECT DATETIME('now') AS v"));
    song.mTitle.Set("Second");
    // The record now says 7, but the row must keep the 42 from the insert: an edit does not change
    // who added the song.
    song.mAddedBy.Set(7);
    ASSERT_TRUE(song.Save());
    EXPECT_EQ(song.mId.Get(), id);
    EXPECT_EQ(Select("SELECT title||'|'||qxviewerid_addedby||'|'||lastplayedts AS v FROM qxmusic_song"),
              "Second|42|" + played);
    // A form edit: the editable columns only; a missing ytisvalid is false.
    tAutoRefCount<cConfig> form(cConfig::Create());
    form->SetString(cAssetKey::FromText("title"), "Third");
    form->SetString(cAssetKey::FromText("localpath"), "/m/x.wav");
    cQXMusic_Song edited;
    ASSERT_TRUE(edited.SelectById(id));
    // Neither value is in the form, and they fare differently: duration is not an editable column
    // and keeps "03:00", while the missing ytisvalid turns true into false, as an unticked
    // checkbox would.
    edited.mDuration.Set("03:00");
    edited.mYTIsValid.Set(true);
    edited.FromConfig(*form);
    EXPECT_EQ(edited.mId.Get(), id);
    EXPECT_FALSE(edited.mYTIsValid.Get());
    EXPECT_STREQ(edited.mDuration.c_str(), "03:00");
    EXPECT_STREQ(edited.mArtist.c_str(), "");
    ASSERT_TRUE(edited.Save());
    Json::Value json;
    ASSERT_TRUE(cQXMusic_Song().SelectById(id));
    cQXMusic_Song reread;
    ASSERT_TRUE(reread.SelectById(id));
    reread.ToJson(json);
    // JsonCpp returns member names sorted, so a new key belongs at its alphabetical place here.
    // The requester appears as "addedby", not under its column name.
    const std::vector<std::string> keys = {"addedby",   "album",    "albumart", "artist", "duration",
                                           "genre",     "gnid",     "id",       "lastplayedts", "localpath",
                                           "title",     "year",     "ytisvalid", "yturl"};
    EXPECT_EQ(json.getMemberNames(), keys);
    EXPECT_EQ(json["addedby"].asUInt(), 42u);
    EXPECT_EQ(json["title"].asString(), "Third");
    EXPECT_EQ(json["localpath"].asString(), "/m/x.wav");
    EXPECT_EQ(json["lastplayedts"].asString(), played);
    // An update of a row that is gone still succeeds.
    EXPECT_TRUE(cQXMusic_Song::Delete(id));
    // An UPDATE or DELETE that matches no row is not an SQL error, so true from Save() or Delete()
    // means that the statement ran, not that a row existed.
    EXPECT_TRUE(reread.Save());
    EXPECT_TRUE(cQXMusic_Song::Delete(id + 50));
}

// SelectAll() returns true when it delivered at least one row, and mCount is a separate total that
// need not match the rows delivered. The cases pin down which total each list reports.
TEST_F(MusicTables, ListsCountAsTheirOperationSays) {
    Open();
    cQXMusic_Song song;
    int calls = 0;
    const auto count = [&calls] {
        ++calls;
        return true;
    };
    // Empty table: no rows, mCount 0.
    EXPECT_FALSE(song.SelectAll(cDBPredicate(), count));
    EXPECT_EQ(song.mCount, 0);
    EXPECT_EQ(calls, 0);
    for (const char* t : {"Lovesong", "Glove", "Blue", "50% Off", "50 Percent", "Under_score"}) AddSong(t);
    // A filter matching nothing: false, and the whole table's count.
    tAutoRefCount<cConfig> grid(cConfig::Create());
    grid->SetString(cAssetKey::FromText("_search"), "true");
    grid->SetString(cAssetKey::FromText("filters"),
                    R"({"groupOp":"AND","rules":[{"field":"title","op":"cn","data":"zzz"}]})");
    cDBPredicate none(*grid, {"title"});
    // Rules out that the false below comes from a refused filter; it has to come from a valid one
    // that matches nothing.
    ASSERT_FALSE(none.IsRefused());
    EXPECT_FALSE(song.SelectAll(none, count));
    EXPECT_EQ(song.mCount, 6);
    // A callback that answers false stops after the first row; the list still succeeded.
    calls = 0;
    // The first row raises calls to 1, and 1 < 1 is false, so the callback asks to stop there.
    EXPECT_TRUE(song.SelectAll(cDBPredicate(), [&calls] { return ++calls < 1; }));
    EXPECT_EQ(calls, 1);
    // Paged and sorted.
    std::vector<std::string> titles;
    // The last two arguments are rows to skip and rows to take. Sorted, the titles start "50
    // Percent", "50% Off", "Blue", as a space sorts before '%'. Skipping one and taking two gives
    // the last two, while mCount stays at all 6.
    EXPECT_TRUE(song.SelectAll(cDBPredicate(cZKString("title"), cZKString("asc"), 1, 2), [&] {
        titles.emplace_back(song.mTitle.c_str());
        return true;
    }));
    EXPECT_EQ(Titles(titles), "50% Off|Blue");
    EXPECT_EQ(song.mCount, 6);
    // The like-title list: mCount is the predicate's own count (no condition: the table), and it
    // lists even when that count is 0.
    titles.clear();
    cQXMusic_Song typed;
    // A stale value that the call must overwrite. The new count is 6 although just two titles
    // match the pattern, because the pattern is not part of the count.
    typed.mCount = 99;
    EXPECT_TRUE(typed.SelectAllLikeTitle(cDBPredicate(cZKString("title"), cZKString("asc"), 0, 10), cZKString("%love%"),
                                         [&] {
                                             titles.emplace_back(typed.mTitle.c_str());
                                             return true;
                                         }));
    EXPECT_EQ(Titles(titles), "Glove|Lovesong");
    EXPECT_EQ(typed.mCount, 6);
    cDBPredicate onlyBlue;
    // Each '?' in mWhere takes one value added with AddWhereValue. Only "Blue" meets both this
    // condition and the pattern, and the count of 1 comes from the condition alone.
    onlyBlue.mWhere = "title=?";
    onlyBlue.AddWhereValue(cZKString("Blue"));
    titles.clear();
    // A condition joins the pattern.
    EXPECT_TRUE(typed.SelectAllLikeTitle(onlyBlue, cZKString("%lu%"), [&] {
        titles.emplace_back(typed.mTitle.c_str());
        return true;
    }));
    EXPECT_EQ(typed.mCount, 1);
    EXPECT_EQ(Titles(titles), "Blue");
    // A condition that selects nothing: a count of 0, and the list (which runs all the same) finds
    // nothing either.
    cDBPredicate nothing;
    nothing.mWhere = "title=?";
    nothing.AddWhereValue(cZKString("zzz"));
    EXPECT_FALSE(typed.SelectAllLikeTitle(nothing, cZKString("%"), [] { return true; }));
    EXPECT_EQ(typed.mCount, 0);
    // The playlist list runs whatever its count says.
    cQXMusic_Playlist playlist;
    EXPECT_FALSE(playlist.SelectAll(cDBPredicate(), count));
    EXPECT_EQ(playlist.mCount, 0);
    AddPlaylist("A");
    calls = 0;
    EXPECT_TRUE(playlist.SelectAll(cDBPredicate(), count));
    EXPECT_EQ(playlist.mCount, 1);
    EXPECT_EQ(calls, 1);
}

TEST_F(MusicTables, TitleSearchesFindTextsNotWildcards) {
    Open();
    const uint32 lovesong = AddSong("Lovesong");
    AddSong("Glove");
    const uint32 half = AddSong("50% Off");
    AddSong("50 Percent");
    const uint32 under = AddSong("a_b");
    AddSong("axb");
    // The neighbours are there to be matched by mistake: as wildcards, "50%" would also fit "50
    // Percent" and "a_b" would fit "axb". Two songs contain "love", and either is accepted because
    // the order is not promised; lovesong + 1 is "Glove", added right after it. An empty list
    // means that nothing may be found.
    const struct {
        const char* mText;
        std::vector<uint32> mIds;  // any of these
    } kCases[] = {
        {"love", {lovesong, lovesong + 1}},
        {"LOVE", {lovesong, lovesong + 1}},
        {"50%", {half}},
        {"a_b", {under}},
        {"nothing", {}},
    };
    for (const auto& c : kCases) {
        cQXMusic_Song song;
        const bool found = song.SelectByTitle(cZKString(c.mText));
        EXPECT_EQ(found, !c.mIds.empty()) << c.mText;
        if (found) {
            EXPECT_NE(std::find(c.mIds.begin(), c.mIds.end(), song.mId.Get()), c.mIds.end()) << c.mText;
        }
    }
    // A title as long as the column is still found by itself: the pattern is cut between
    // characters instead of becoming empty.
    std::string longTitle;
    while (longTitle.size() < 256) longTitle += "\xC3\xA9";  // é
    cQXMusic_Song stored;
    stored.mTitle.Set(longTitle.c_str());
    ASSERT_TRUE(stored.Save());
    cQXMusic_Song found;
    ASSERT_TRUE(found.SelectByTitle(cZKString(longTitle.c_str())));
    EXPECT_EQ(found.mId.Get(), stored.mId.Get());
}

// Two ids that differ in case stay apart because yturl is compared as BINARY, and a 10-character
// prefix finds nothing because the match covers the whole text.
TEST_F(MusicTables, VideoIdsMatchExactly) {
    Open();
    const uint32 first = AddSong("A", "abcdefghijk");
    AddSong("B", "ABCDEFGHIJK");
    const uint32 empty = AddSong("C", "");
    cQXMusic_Song song;
    ASSERT_TRUE(song.SelectByYTUrl(cZKString("abcdefghijk")));
    EXPECT_EQ(song.mId.Get(), first);
    EXPECT_FALSE(song.SelectByYTUrl(cZKString("abcdefghij")));
    // A 17-byte id binds the empty text and finds only a song without one.
    ASSERT_TRUE(song.SelectByYTUrl(cZKString("abcdefghijklmnopq")));
    EXPECT_EQ(song.mId.Get(), empty);
}

TEST_F(MusicTables, GridCellsAndJsonOfASong) {
    Open();
    const struct {
        const char* mArt;
        const char* mCell;
    } kCases[] = {
        {"", " "},
        {"https://img/x.jpg", "<img src=\"https://img/x.jpg\">"},
    };
    for (const auto& c : kCases) {
        cQXMusic_Song song;
        // The song is read back from the table, so the cells are built from stored values,
        // including the NULL play stamp that has to come out as an empty text.
        ASSERT_TRUE(song.SelectById(AddSong("T", "abcdefghijk", c.mArt)));
        Json::Value cells(Json::arrayValue);
        song.ToJsonCells(cells);
        ASSERT_EQ(cells.size(), 8u);
        EXPECT_EQ(cells[0].asString(), "T");
        // Cells are found by position, so the grid's column order matters. Without album art the
        // cell holds a single space, not an empty text and not an image tag with an empty source.
        EXPECT_EQ(cells[2].asString(), c.mCell);
        EXPECT_EQ(cells[6].asString(), "abcdefghijk");
        EXPECT_EQ(cells[7].asString(), "") << "never played";
    }
}

TEST_F(MusicTables, PlaylistsByNameAndTheirPlayStamps) {
    Open();
    const uint32 rock = AddPlaylist("Rock Classics", true);
    cQXMusic_Playlist p;
    ASSERT_TRUE(p.SelectByName(cZKString("rock classics")));
    EXPECT_EQ(p.mId.Get(), rock);
    EXPECT_TRUE(p.mIsEnabled.Get());
    // Find or create: a made playlist is disabled; the second call finds it.
    cQXMusic_Playlist made;
    // Whichever branch runs, made ends up with the id of the stored row: from the lookup if it
    // exists, from Save() if it does not.
    if (!made.SelectByName(cZKString("liked"))) {
        made.mName.Set("liked");
        ASSERT_TRUE(made.Save());
    }
    cQXMusic_Playlist again;
    ASSERT_TRUE(again.SelectByName(cZKString("LIKED")));
    EXPECT_EQ(again.mId.Get(), made.mId.Get());
    EXPECT_FALSE(again.mIsEnabled.Get());
    // A name of 65 bytes is saved empty.
    cQXMusic_Playlist longName;
    longName.mName.Set(std::string(65, 'n').c_str());
    ASSERT_TRUE(longName.Save());
    EXPECT_EQ(Select("SELECT quote(name) AS v FROM qxmusic_playlist WHERE id=" + std::to_string(longName.mId.Get())),
              "''");
    // Never cued first when ascending; a stamp moves it behind; an edit keeps the stamp.
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET lastplayedts='2000-01-01 00:00:00' WHERE id=" + std::to_string(rock)));
    std::vector<uint32> order;
    cQXMusic_Playlist row;
    cDBPredicate byPlay(cZKString("lastplayedts"), cZKString("asc"), 0, 10);
    row.SelectAll(byPlay, [&] {
        order.push_back(row.mId.Get());
        return true;
    });
    EXPECT_EQ(order.back(), rock);
    ASSERT_TRUE(again.UpdatePlay(1798761599));  // 2026-12-31 23:59:59 UTC
    // UpdatePlay() sets the record's own field as well as the row, so a caller need not load the
    // playlist again to see the stamp.
    EXPECT_STREQ(again.mLastPlayedTs.c_str(), "2026-12-31 23:59:59");
    again.mName.Set("liked songs");
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(Select("SELECT name||'|'||lastplayedts AS v FROM qxmusic_playlist WHERE id=" +
                     std::to_string(again.mId.Get())),
              "liked songs|2026-12-31 23:59:59");
    order.clear();
    row.SelectAll(byPlay, [&] {
        order.push_back(row.mId.Get());
        return true;
    });
    // Stamps in the form YYYY-MM-DD hh:mm:ss sort by time even as text, so 2026 now falls behind
    // the 2000 of the other played list.
    EXPECT_EQ(order.back(), again.mId.Get());
    Json::Value json;
    again.ToJson(json);
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"id", "isenabled", "lastplayedts", "name"}));
}

TEST_F(MusicTables, EntriesComeInSequenceAndGoWithTheirSongOrPlaylist) {
    Open();
    const uint32 list = AddPlaylist("L");
    const uint32 other = AddPlaylist("O");
    const uint32 a = AddSong("A"), b = AddSong("B"), c = AddSong("C");
    // The sequences run against the order of insertion: a has 2, b has 1 and c has 0. The expected
    // c, b, a can therefore come only from sorting by sequence.
    AddEntry(list, a, 2);
    AddEntry(list, b, 1);
    AddEntry(list, c);  // no sequence: stored as 0
    AddEntry(other, a, 0);
    cQXMusic_PlaylistSong entry;
    std::vector<uint32> songs;
    EXPECT_TRUE(entry.SelectAllByPlaylist(list, [&] {
        songs.push_back(entry.mSongId.Get());
        return true;
    }));
    EXPECT_EQ(songs, (std::vector<uint32>{c, b, a}));
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(list), 3u);
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(999), 0u);
    EXPECT_FALSE(entry.SelectAllByPlaylist(999, [] { return true; }));
    songs.clear();
    EXPECT_TRUE(entry.SelectAllByPlaylist(list, [&] {
        songs.push_back(entry.mSongId.Get());
        return false;
    }));
    EXPECT_EQ(songs.size(), 1u);
    // Without a song id nothing is inserted; a pair may stand twice.
    cQXMusic_PlaylistSong noSong;
    noSong.mPlaylistId.Set(list);
    EXPECT_FALSE(noSong.Insert());
    AddEntry(list, b, 7);
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(list), 4u);
    ASSERT_TRUE(entry.SelectByIds(list, b));
    // The pair now stands twice, with sequences 1 and 7. Which one is returned is left open, so
    // just the song id is checked.
    EXPECT_EQ(entry.mSongId.Get(), b);
    Json::Value json;
    entry.ToJson(json);
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"playlistid", "sequence", "songid"}));
    EXPECT_TRUE(cQXMusic_PlaylistSong::Delete(list, b));
    // Delete() removes every entry of the pair: 4 entries less the two for b leaves a and c.
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(list), 2u);
    // Deleting a song or a playlist takes its entries along.
    EXPECT_TRUE(cQXMusic_Song::Delete(a));
    // Counts over all playlists, since song a stood in both. One entry, c, is left in the first
    // list and none in the other.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlistsong WHERE songid=" + std::to_string(a)), "0");
    EXPECT_EQ(cQXMusic_PlaylistSong::CountByPlaylist(list), 1u);
    EXPECT_TRUE(cQXMusic_Playlist::Delete(list));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlistsong"), "0");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlist"), "1");
    // The playlist's only entry went with song a, so there is nothing left to delete, and the call
    // still succeeds.
    EXPECT_TRUE(cQXMusic_PlaylistSong::DeleteAll(other));
}

TEST_F(MusicTables, ADeleteThatFailsKeepsBothRows) {
    Open();
    const uint32 list = AddPlaylist("L");
    const uint32 song = AddSong("S");
    AddEntry(list, song, 0);
    // A trigger refuses the song's delete after its entries went: both stay.
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE DELETE ON qxmusic_song BEGIN SELECT RAISE(ABORT, 'no'); END"));
    cZKAssertCapture asserts;
    EXPECT_FALSE(cQXMusic_Song::Delete(song));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_playlistsong"), "1");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxmusic_song"), "1");
}

}  // namespace
