// The music library in the real program and headless Chromium, as a streamer fills it: two
// tagged files of the music folder are imported through the import page, the song grid lists
// their titles, a song is edited, looked up again and deleted, a playlist is made with a song
// and deleted, songs go to a new playlist, and the imported playlist plays. No page has a
// console error or a failed request.
#include <cstdlib>
#include <filesystem>

#include "ui_e2e_support.h"

namespace {

// The playlist page has drawn its form with the playlist's data.
constexpr const char* kPlaylistLoaded = "!!document.querySelector('main form.playlist[data-loaded=\"true\"]')";


using namespace e2e;

class MusicLibraryUiE2E : public ChirpadooUiE2E {
protected:
    // The texts of the grid's cells of one column (1-based) on the page shown.
    std::vector<std::string> Column(int column) {
        return Strings(B().Eval("[...document.querySelectorAll('main div.grid tbody tr[data-id] td:nth-child(" +
                                std::to_string(column) + ")')].map((c) => c.textContent)"));
    }
    bool GridShows(const std::string& text) {
        return B().WaitFor("[...document.querySelectorAll('main div.grid tbody td')].some((c) => c.textContent === " +
                           JsText(text) + ")", 30000).asBool();
    }
    // The database's answer once it is `expected` (the program's writes reach the file when its
    // transaction ends), else the last one.
    std::string DbBecomes(const std::string& sql, const std::string& expected) {
        std::string last;
        WaitFor([&] { return (last = Scalar(mRun->Db(), sql)) == expected; }, std::chrono::seconds(20));
        return last;
    }
    std::string SongId(const std::string& title) {
        return Scalar(mRun->Db(), "SELECT id FROM qxmusic_song WHERE title=?", {title});
    }
};

TEST_F(MusicLibraryUiE2E, ImportedFilesAreListedEditedAddedToPlaylistsAndPlayed) {
    const std::string music = mRun->Folder() + "/music";
    const std::string silence = mRun->Folder() + "/silence.wav";
    std::filesystem::create_directories(music + "/Band/Live");
    ASSERT_TRUE(WriteSilence(silence));
    ASSERT_EQ(std::system(("lame --quiet --tt 'First Light' --ta 'E2E Band' --tl 'Dawn' --ty 2026 --add-id3v2 '" + silence +
                           "' '" + music + "/Band/first.mp3'").c_str()),
              0);
    ASSERT_EQ(std::system(("flac -s -f -T 'TITLE=Second Wind' -T 'ARTIST=E2E Band' -o '" + music +
                           "/Band/Live/second.flac' '" + silence + "'").c_str()),
              0);
    const std::string db = mRun->Db();
    {
        auto first = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    // Imported songs join the one playlist that plays.
    Exec(db, "UPDATE qxmusic_playlist SET isenabled=0");
    Exec(db, "INSERT INTO qxmusic_playlist (name, isenabled) VALUES ('Imports', 1)");
    SetConfigMembers(db, "qxmusic", {{"importplaylist", Scalar(db, "SELECT id FROM qxmusic_playlist WHERE name='Imports'")}});
    auto program = mRun->Start({"-audioMusicFolders=" + music, "-musicStartDelayMs=200"});
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));

    // The import page, from the songs page's link.
    Show("#/plugins/qxmusic/songs");
    ASSERT_TRUE(B().WaitFor("!!document.querySelector('main .action a.button')").asBool());
    ASSERT_TRUE(B().Click("main .action a.button"));
    ASSERT_TRUE(B().WaitFor("location.pathname === '/plugin/qxmusic/import.html' && document.body.dataset.ready === 'true'")
                    .asBool());
    ASSERT_TRUE(B().Type("#folder", mRun->Folder() + "/elsewhere"));
    ASSERT_TRUE(B().Click("#look"));
    ASSERT_TRUE(B().WaitFor("[...document.querySelectorAll('#notices .notice')].some((n) => "
                            "n.textContent.includes('not inside your music folders'))").asBool());
    // The refusal is a 400 naming the field: the browser notes that answer, and nothing else.
    const Json::Value refused = Problems();
    EXPECT_FALSE(refused.empty());
    for (const Json::Value& p : refused)
        EXPECT_NE(p["url"].asString().find("/plugin/qxmusic/set/config"), std::string::npos) << webtest::cBrowser::Text(refused);
    ASSERT_TRUE(B().Type("#folder", music));
    ASSERT_TRUE(B().Click("#look"));
    ASSERT_TRUE(B().WaitFor("!document.getElementById('results').hidden").asBool()) << B().Eval("state.textContent");
    EXPECT_EQ(B().Eval("document.getElementById('state').textContent").asString(), "2 music files found.");
    EXPECT_EQ(B().Eval("[...document.querySelectorAll('#tree li.file label')].map((l) => l.textContent).join(',')")
                  .asString(),
              "first.mp3,second.flac");
    ASSERT_TRUE(B().Click("#all"));
    ASSERT_TRUE(B().Click("#import"));
    ASSERT_TRUE(B().WaitFor("document.getElementById('state').textContent === "
                            "'Import Local Media: Successful. 2 new songs.'").asBool())
        << B().Eval("document.getElementById('state').textContent").asString();
    Visit("music-import");
    const std::string imported = "First Light|E2E Band|00:01,Second Wind|E2E Band|00:01";
    EXPECT_EQ(DbBecomes("SELECT group_concat(title||'|'||artist||'|'||duration, ',') FROM (SELECT * FROM qxmusic_song "
                        "WHERE localpath<>'' ORDER BY title)", imported),
              imported);

    // The song grid lists the tagged titles; a song is edited and looked up again.
    Show("#/plugins/qxmusic/songs");
    ASSERT_TRUE(GridShows("First Light"));
    EXPECT_TRUE(GridShows("Second Wind"));
    Visit("music-songs");
    const std::string firstId = SongId("First Light");
    ASSERT_TRUE(mRun->Follow("main tr[data-id=\"" + firstId + "\"] a.open"));
    // The song form is filled once its data came.
    ASSERT_TRUE(B().WaitFor("(document.querySelector(" + JsText(Input("title")) + ") || {}).value === 'First Light'").asBool());
    EXPECT_EQ(Value(Input("title")), "First Light");
    EXPECT_EQ(Value(Input("localpath")), music + "/Band/first.mp3");
    ASSERT_TRUE(B().Type(Input("genre"), "Ambient"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Update Song: Successful"));
    ASSERT_TRUE(B().WaitFor("location.hash === '#/plugins/qxmusic/songs'").asBool());
    ASSERT_TRUE(GridShows("Ambient"));
    ASSERT_TRUE(mRun->Follow("main tr[data-id=\"" + firstId + "\"] a.open"));
    B().Eval("document.getElementById('notices').replaceChildren()");
    ASSERT_TRUE(B().Click("main .action button"));
    ASSERT_TRUE(mRun->Notice("refreshing"));
    Visit("music-song");

    // A new playlist with a song chosen by part of its title, then deleted.
    Show("#/plugins/qxmusic/playlists");
    ASSERT_TRUE(mRun->Follow("main a.add"));
    // The playlist page fills its form after its data came: typing before that would be undone.
    ASSERT_TRUE(B().WaitFor(kPlaylistLoaded).asBool());
    ASSERT_TRUE(B().Type(Input("name"), "Evening"));
    ASSERT_TRUE(B().Click(Input("isenabled")));
    ASSERT_TRUE(B().Click("main button.add"));
    ASSERT_TRUE(B().Type("main input[name=\"song\"]", "Wind"));
    B().Eval("document.getElementById('notices').replaceChildren()");
    ASSERT_TRUE(B().Click("main form.playlist button[type=submit]"));
    ASSERT_TRUE(mRun->Notice("Add Playlist: Successful"));
    ASSERT_TRUE(B().WaitFor("location.hash === '#/plugins/qxmusic/playlists' && " + std::string(kPageReady)).asBool());
    ASSERT_TRUE(GridShows("Evening"));
    std::string evening;
    ASSERT_TRUE(WaitFor([&] { return !(evening = Scalar(db, "SELECT id FROM qxmusic_playlist WHERE name='Evening'")).empty(); },
                        std::chrono::seconds(20)));
    EXPECT_EQ(DbBecomes("SELECT group_concat(s.title) FROM qxmusic_playlistsong e JOIN qxmusic_song s ON s.id=e.songid "
                        "WHERE e.playlistid=" + evening, "Second Wind"),
              "Second Wind");
    ASSERT_TRUE(mRun->Follow("main tr[data-id=\"" + evening + "\"] a.open"));
    ASSERT_TRUE(B().WaitFor(kPlaylistLoaded).asBool());
    EXPECT_EQ(Value("main input[name=\"song\"]"), "Second Wind");
    EXPECT_TRUE(Checked(Input("isenabled")));
    Visit("music-playlist");
    Show("#/plugins/qxmusic/playlists");
    DeleteAsksFirst("main tr[data-id=\"" + evening + "\"]",
                    [&] { return Scalar(db, "SELECT count(*) FROM qxmusic_playlist WHERE name='Evening'") == "1"; },
                    "success");
    EXPECT_EQ(DbBecomes("SELECT count(*) FROM qxmusic_playlist WHERE name='Evening'", "0"), "0");
    Visit("music-playlists");

    // Songs to a new playlist, named after the time.
    Show("#/plugins/qxmusic/addtoplaylist");
    ASSERT_TRUE(B().Choose("main select[name=\"playlist\"]", "+ Create New Playlist"));
    ASSERT_TRUE(B().Type("main input[name=\"title\"]", "Light"));
    ASSERT_TRUE(B().Click("main button.search"));
    ASSERT_TRUE(B().WaitFor("document.querySelectorAll('main ul.found input[type=checkbox]').length === 1").asBool());
    ASSERT_TRUE(B().Click("main ul.found input[type=checkbox]"));
    ASSERT_TRUE(B().WaitFor("document.querySelector('main ol.chosen').textContent === 'First Light'").asBool());
    B().Eval("document.getElementById('notices').replaceChildren()");
    ASSERT_TRUE(B().Click("main form.addtoplaylist button[type=submit]"));
    ASSERT_TRUE(mRun->Notice("Add Songs to Playlist: Successful. Added 1 songs."));
    EXPECT_EQ(DbBecomes("SELECT count(*) FROM qxmusic_playlist p JOIN qxmusic_playlistsong e ON e.playlistid=p.id "
                        "WHERE p.name LIKE 'Imported %' AND e.songid=" + firstId, "1"),
              "1");
    Visit("music-add-to-playlist");

    // The second song goes; the grid asks first.
    Show("#/plugins/qxmusic/songs");
    const std::string secondId = SongId("Second Wind");
    DeleteAsksFirst("main tr[data-id=\"" + secondId + "\"]", [&] { return SongId("Second Wind") == secondId; }, "success");
    EXPECT_EQ(DbBecomes("SELECT count(*) FROM qxmusic_song WHERE title='Second Wind'", "0"), "0");
    ExpectClean("music songs after a delete");

    // The imported playlist plays: its song on the player page, through the null output.
    const std::string null = ListedOption(Url("/audio/options/outputdrivers"), "No sound (null)");
    Json::Value set;
    for (const auto& [field, value] : {std::pair<std::string, std::string>{"audioDevice", null}, {"pluginEnabled", "true"}}) {
        set["field"] = field;
        set["value"] = value;
        EXPECT_EQ(ParseJson(PostJson(Url("/plugin/qxmusic/set/config"), set, mRun->Folder()).body)["result"].asString(),
                  "Successful")
            << field;
    }
    ASSERT_TRUE(B().Open(mRun->Home() + "plugin/qxmusic/player.html")) << B().Error();
    EXPECT_TRUE(B().WaitFor("document.getElementById('song').textContent.startsWith('First Light - E2E Band')", 60000)
                    .asBool())
        << B().Eval("document.getElementById('song').textContent").asString();
    ExpectClean("music player with the imported playlist");
    cUiRun::Stop(*program);
    EXPECT_EQ(QuickCheck(db), "ok");
}

// A file the audio layer refuses (a 32-bit FLAC) is not imported, and the import page says which
// file was left out and why, as does the program's log; the file beside it becomes a song.
TEST_F(MusicLibraryUiE2E, TheImportPageNamesTheFileLeftOutAndWhy) {
    const std::string music = mRun->Folder() + "/music";
    std::filesystem::create_directories(music + "/Band");
    ASSERT_TRUE(WriteSilence(music + "/Band/fine.wav"));
    const std::string deep = mRun->Folder() + "/deep.wav";
    ASSERT_EQ(std::system(("sox -n -b 32 -e signed-integer -r 44100 -c 1 '" + deep + "' trim 0 1").c_str()), 0);
    ASSERT_EQ(std::system(("flac -s -f -o '" + music + "/Band/deep.flac' '" + deep + "'").c_str()), 0);
    {
        auto first = mRun->Start();
        ASSERT_EQ(FinishInstall(mBase, "streamer").status, 303);
        cUiRun::Stop(*first);
    }
    auto program = mRun->Start({"-audioMusicFolders=" + music});
    ASSERT_TRUE(B().Guard({"http://localhost:" + std::to_string(mBase)}));
    ASSERT_TRUE(B().Open(mRun->Home() + "plugin/qxmusic/import.html")) << B().Error();
    ASSERT_TRUE(B().WaitFor("document.body.dataset.ready === 'true'").asBool());
    ASSERT_TRUE(B().Type("#folder", music));
    ASSERT_TRUE(B().Click("#look"));
    ASSERT_TRUE(B().WaitFor("!document.getElementById('results').hidden").asBool()) << B().Eval("state.textContent");
    EXPECT_EQ(B().Eval("document.getElementById('state').textContent").asString(), "2 music files found.");
    ASSERT_TRUE(B().Click("#all"));
    ASSERT_TRUE(B().Click("#import"));
    const std::string said = "Import Local Media: Successful. 1 new song. Left out: Band/deep.flac (the audio layer "
                             "cannot read it: The file is not in an audio format that can be decoded.)";
    EXPECT_TRUE(B().WaitFor("document.getElementById('state').textContent === " + JsText(said)).asBool())
        << B().Eval("document.getElementById('state').textContent").asString();
    EXPECT_EQ(Scalar(mRun->Db(), "SELECT group_concat(title) FROM qxmusic_song WHERE localpath<>''"), "fine");
    Visit("music-import-left-out");
    cUiRun::Stop(*program);
    const std::string log = ReadFile(mRun->Folder() + "/logs/chirpadoo.syslog");
    EXPECT_NE(log.find(music + "/Band/deep.flac left out (the audio layer cannot read it: "), std::string::npos) << log;
}

}  // namespace

namespace {

// The Song page adds a song from what a streamer can type: a title, an artist and a video id (the
// read-only metadata id is posted empty-handed, as null).
TEST_F(MusicLibraryUiE2E, TheSongPageAddsASongFromATitleAnArtistAndAVideoId) {
    auto program = StartInstalled();
    Show("#/plugins/qxmusic/songs");
    ASSERT_TRUE(mRun->Follow("main a.button.add")) << B().Error();
    ASSERT_TRUE(B().WaitFor("!!document.querySelector(" + JsText(Input("title")) + ")").asBool()) << B().Error();
    ASSERT_TRUE(B().Type(Input("title"), "Typed Title"));
    ASSERT_TRUE(B().Type(Input("artist"), "Typed Artist"));
    ASSERT_TRUE(B().Type(Input("yturl"), "M7lc1UVf-VE"));
    ASSERT_TRUE(Save());
    ASSERT_TRUE(mRun->Notice("Add Song: Successful")) << B().Eval("document.getElementById('notices').textContent");
    EXPECT_EQ(DbBecomes("SELECT title||'|'||artist||'|'||yturl||'|'||ifnull(gnid,'') FROM qxmusic_song WHERE "
                        "title='Typed Title'",
                        "Typed Title|Typed Artist|M7lc1UVf-VE|"),
              "Typed Title|Typed Artist|M7lc1UVf-VE|");
    Visit("music-song-added");
    cUiRun::Stop(*program);
}

}  // namespace
