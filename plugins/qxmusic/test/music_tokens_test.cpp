// The music plugin's chat-command tokens expanded by the real script service: the player
// controls, the volume, and the like/hate lists.
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "dbtest_failingwrites.h"
#include "music_test_support.h"
#include "qxdatabase.h"
#include "tcallback.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "zkassert_capture.h"

namespace {

// Checks the plugin's chat commands from the outside: a test hands text such as "$(qxmusic_play)"
// to a real script service and compares the text that comes back, then looks at what the command
// left in the plugin's settings, request queue and song rows. The script service has to be offered
// before the plugin starts, since starting registers the tokens there, and it has to outlive the
// plugin, since shutdown removes them again. Most tests set the player state directly, because the
// plugin's queue steps are only recorded here. The link parser at the end is a free function and
// is tested without the fixture.
class MusicTokens : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        // An ASSERT inside the base SetUp only leaves that function, so without this check the
        // script service would be added to a framework that may not be there.
        if (HasFatalFailure()) return;
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, mScript.Get(), true));
        ASSERT_TRUE(StartPlugin());
    }
    // The plugin stops first, while the script service is still running, because its shutdown
    // takes its tokens out of that service's table. The base class stops the plugin once more,
    // which does nothing since the pointer is null by then.
    void TearDown() override {
        StopPlugin();
        // The pointer is still null when SetUp returned early on a failure.
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        MusicTest::TearDown();
    }
    // The text expanded as the commands plugin does for a viewer's command (viewerid 0: none).
    std::string Expand(const std::string& text, uint32 viewerId = 0) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        if (viewerId != 0) {
            // As the commands plugin runs a viewer's command from Twitch chat.
            vars->SetUint32(cAssetKey::FromText("viewerid"), viewerId);
            // A request copies these three values so that later replies reach the same chat; the
            // cue test reads them back as "qxtwitch 4 #chan".
            vars->SetString(cAssetKey::FromText("service"), "qxtwitch");
            vars->SetUint32(cAssetKey::FromText("channelid"), 4);
            vars->SetString(cAssetKey::FromText("channelname"), "#chan");
        }
        cZKString out;
        // Without a viewer the script gets no variables at all rather than an empty set, so the
        // tokens also have to cope with a null.
        mScript->Expand(out, cZKString(text.c_str()), viewerId != 0 ? vars.Get() : nullptr);
        return out.GetString();
    }
    // Lists viewers' songs as id:title:video:valid:viewer, joined by "|". Rows whose adder is 0
    // are left out, so the first run's sample song doesn't disturb the expected text. A title
    // request by viewer 3 reads like "7:Night Drive::0:3".
    std::string Songs() {
        return Select(
            "SELECT group_concat(x, '|') AS v FROM (SELECT id||':'||title||':'||ytUrl||':'||ytisvalid||':'||"
            "qxviewerid_addedby AS x FROM qxmusic_song WHERE qxviewerid_addedby<>0 ORDER BY id)");
    }
    // Writes the queue in order as "song/viewer " with a blank after each entry, so two requests
    // for song 7 by viewer 3 give "7/3 7/3 " and an empty queue gives "".
    std::string Pending() {
        std::string out;
        for (const auto& r : mPlugin->mPendingRequests)
            out += std::to_string(r.mSongId) + "/" + std::to_string(r.mViewerId) + " ";
        return out;
    }
    // Adds up how many of the ten names are in the script's token table: 10 while the plugin runs,
    // 0 after its shutdown.
    size_t Registered() {
        size_t n = 0;
        for (const char* name :
             {"qxmusic_cue", "qxmusic_play", "qxmusic_pause", "qxmusic_mute", "qxmusic_volume", "qxmusic_prev",
              "qxmusic_like", "qxmusic_hate", "qxmusic_songinfo", "qxmusic_playlist"})
            n += mScript->GetTokens().count(cAssetKey::FromText(name));
        return n;
    }
    uint32 Volume() { return Settings().GetUint32(cAssetKey::FromText("volume"), 0); }

    tAutoRefCount<cVQScript> mScript;
};

TEST_F(MusicTokens, RegisteredWithTheirHelpAndRemovedByShutdown) {
    EXPECT_EQ(Registered(), 10u);
    const cToken& cue = mScript->GetTokens()[cAssetKey::FromText("qxmusic_cue")];
    EXPECT_EQ(cue.mHelp.mReturns, cZKString("$(nick) requested $(video_id)"));
    EXPECT_EQ(cue.mHelp.mUsage, cZKString("$(qxmusic_cue, \"video id\")"));
    EXPECT_EQ(cue.mParams->GetString(kKey_arg1), cZKString("offset"));
    const cToken& volume = mScript->GetTokens()[cAssetKey::FromText("qxmusic_volume")];
    EXPECT_EQ(volume.mHelp.mDesc, cZKString("qxmusic: set volume"));
    ASSERT_NE(volume.mParams.Get(), nullptr);
    // A token describes its parameters by position and by name: argc is their number, arg0 the
    // first one's name, and the entry under that name its default. The default of 100 is the level
    // that "$(qxmusic_volume)" sets when no number is given.
    EXPECT_EQ(volume.mParams->GetUint32(kKey_argc, 0), 1u);
    EXPECT_EQ(volume.mParams->GetString(kKey_arg0), cZKString("volume"));
    EXPECT_EQ(volume.mParams->GetUint32(cAssetKey::FromText("volume"), 0), 100u);
    const cToken& hate = mScript->GetTokens()[cAssetKey::FromText("qxmusic_hate")];
    EXPECT_EQ(hate.mHelp.mDesc, cZKString("qxmusic: hate currently playing song (and skip to the next one)"));
    // A token without parameters has a null here, not an empty set, so a reader of the table must
    // check before using it.
    EXPECT_EQ(hate.mParams.Get(), nullptr);
    // The references taken above point at entries that this shutdown removes, so nothing below may
    // read them.
    StopPlugin();
    EXPECT_EQ(Registered(), 0u);
    // A second start in the same script service must be able to register the same names again.
    ASSERT_TRUE(StartPlugin());
    EXPECT_EQ(Registered(), 10u);
}

TEST_F(MusicTokens, PlayAndPauseToggleAReadyPlayerAndVolumeAndMuteSetTheLevel) {
    // The token expands to nothing, and the letters around it show that the rest of the text is
    // kept as it was.
    EXPECT_EQ(Expand("a$(qxmusic_play)b"), "ab");
    EXPECT_FALSE(mPlugin->IsPlaying()) << "a player that is not ready is left alone";
    ReadyPlayer();
    EXPECT_EQ(Expand("$(qxmusic_play)"), "");
    EXPECT_TRUE(mPlugin->IsPlaying());
    EXPECT_EQ(Expand("$(qxmusic_play)"), "");
    EXPECT_FALSE(mPlugin->IsPlaying()) << "both tokens toggle";
    EXPECT_EQ(Expand("$(qxmusic_pause)"), "");
    EXPECT_TRUE(mPlugin->IsPlaying());

    // Each level differs from the one before it (100 at start, then 40, 0, 100, 7, 100), so no
    // case can pass on a value left over from the last. Blanks around the number are ignored, and
    // 900 is lowered to 100, whereas the setup route refuses a volume of 150.
    const struct {
        const char* mText;
        uint32 mVolume;
    } kLevels[] = {
        {"$(qxmusic_volume,40)", 40}, {"$(qxmusic_mute)", 0},         {"$(qxmusic_volume)", 100},
        {"$(qxmusic_volume, 7 )", 7}, {"$(qxmusic_volume,900)", 100},
    };
    for (const auto& level : kLevels) {
        EXPECT_EQ(Expand(level.mText), "") << level.mText;
        EXPECT_EQ(Volume(), level.mVolume) << level.mText;
    }
}

TEST_F(MusicTokens, PrevLikeAndHateAnswerInChat) {
    EXPECT_EQ(Expand("$(qxmusic_prev)"), "queuing previous song");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "") << "nothing is playing";
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
    // The current song is set by hand, since the queue that would choose one is only recorded in
    // these tests.
    mPlugin->mCurrentSong = AddSong("Night Drive", "nnnnnnnnnnn");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "\"Night Drive\" has been added to the \"liked\" playlist");
    EXPECT_EQ(Expand("$(qxmusic_like)"), "") << "a song is liked once";
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "song Hated");
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
    // A fresh song that was never hated is made current, so the refusal below can only come from
    // the switched-off list.
    mPlugin->mCurrentSong = AddSong("Other", "ooooooooooo");
    Settings().SetBool(cAssetKey::FromText("enableHateList"), false);
    EXPECT_EQ(Expand("$(qxmusic_hate)"), "unable to hate the current song");
}

// A request whose new song row is not stored (inside a chat read's batch whose commit fails) is
// refused and kept nowhere: a pending request never names a row that is gone.
class MusicTokensOnAFailingDisk : public MusicTokens {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(MusicTokensOnAFailingDisk, ARequestWhoseSongIsNotStoredIsRefusedAndNotKept) {
    // The viewer is saved before writes are refused; otherwise the request would fail for want of
    // a viewer and not because of the song.
    const uint32 ann = AddViewer("ann");
    cZKAssertCapture asserts;  // the refused commit is reported
    // This starting text would show up in the comparison below if the delivery never ran the
    // function.
    std::string said = "(not run)";
    dbtest::cFailingWrites::Refuse(true);
    // The batch stays open until the end of a delivery, so it has to be begun inside one. The
    // request is expanded in that same delivery, which makes its song row part of the batch.
    qxtest::InDelivery(mHandler.Get(), [&] {
        ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
        said = Expand("$(qxmusic_cue, https://youtu.be/dQw4w9WgXcQ)", ann);
    });
    // Writing is allowed again before the checks, so that the rest of the test and its shutdown
    // work on an ordinary database.
    dbtest::cFailingWrites::Refuse(false);
    // Without this check the test could pass for the wrong reason, with no write having been
    // refused.
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(said, "unable to fullfill your song request @ann");
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(Songs(), "");
}

TEST_F(MusicTokens, CueTurnsALinkOrATitleIntoOnePendingRequest) {
    const uint32 ann = AddViewer("ann");
    const std::string a = std::to_string(ann);
    const std::string refusal = "unable to fullfill your song request @ann";
    const std::string longTitle(300, 'x');
    // The cases build on each other, and S1 to S3 and A stand for the real song and viewer ids.
    // The same video in another link reuses row S1 but queues a new request. A bare id is refused
    // while title requests are off. "ght dri" finds "Night Drive" by a part of its title in other
    // case. A title of 300 letters is cut to 256, and asking again finds the cut row instead of
    // adding another.
    const struct {
        std::string mText;
        bool mTitles;
        std::string mReply;
        std::string mSongs;    // the songs made by viewers so far
        std::string mPending;  // the request queue so far
    } kCases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", false, "", "S1::dQw4w9WgXcQ:0:" + a, "S1/A "},
        {"see https://www.youtube.com/watch?v=dQw4w9WgXcQ now", false, "", "S1::dQw4w9WgXcQ:0:" + a, "S1/A S1/A "},
        {"https://youtu.be/dQw4w9WgXcQ", false, "", "S1::dQw4w9WgXcQ:0:" + a, "S1/A S1/A S1/A "},
        {"https://www.youtube.com/watch?v=dQw4w&9WgXcQ", false, refusal, "S1::dQw4w9WgXcQ:0:" + a, "S1/A S1/A S1/A "},
        {"dQw4w9WgXcQ", false, refusal, "S1::dQw4w9WgXcQ:0:" + a, "S1/A S1/A S1/A "},
        {"Night Drive", true, "", "S1::dQw4w9WgXcQ:0:" + a + "|S2:Night Drive::0:" + a, "S2/A "},
        {"ght dri", true, "", "S1::dQw4w9WgXcQ:0:" + a + "|S2:Night Drive::0:" + a, "S2/A S2/A "},
        {longTitle, true, "",
         "S1::dQw4w9WgXcQ:0:" + a + "|S2:Night Drive::0:" + a + "|S3:" + longTitle.substr(0, 256) + "::0:" + a,
         "S3/A "},
        {longTitle, true, "",
         "S1::dQw4w9WgXcQ:0:" + a + "|S2:Night Drive::0:" + a + "|S3:" + longTitle.substr(0, 256) + "::0:" + a,
         "S3/A S3/A "},
    };
    uint32 first = 0;
    for (const auto& c : kCases) {
        Settings().SetBool(cAssetKey::FromText("enableTitleRequests"), c.mTitles);
        // The queue is emptied where the expected text starts afresh, so that the later cases
        // needn't repeat all earlier requests.
        if (c.mTitles && c.mText == "Night Drive") mPlugin->mPendingRequests.clear();
        // The long title occurs in two cases; the expected queue of one entry marks the first of
        // them, and only that one clears.
        if (c.mText == longTitle && c.mPending == "S3/A ") mPlugin->mPendingRequests.clear();
        EXPECT_EQ(Expand("$(qxmusic_cue, " + c.mText + ")", ann), c.mReply) << c.mText;
        // The first viewer's song doesn't have id 1 when other songs exist, so its id is read from
        // the start of the list: stoul stops at the colon, and "7::dQw4w9WgXcQ:0:3" gives 7.
        if (first == 0) first = static_cast<uint32>(std::stoul(Songs()));
        // Turns the placeholders into ids, assuming the new rows are numbered one after another.
        // With first = 7 and viewer 3, "S2/A " becomes "8/3 ". The loops end because the
        // replacements hold digits and a slash, never an "S" or "/A".
        auto ids = [&](std::string text) {
            for (int n = 3; n >= 1; --n) {
                const std::string from = "S" + std::to_string(n);
                for (size_t at; (at = text.find(from)) != std::string::npos;)
                    text.replace(at, from.size(), std::to_string(first + n - 1));
            }
            for (size_t at; (at = text.find("/A")) != std::string::npos;) text.replace(at, 2, "/" + a);
            return text;
        };
        EXPECT_EQ(Songs(), ids(c.mSongs)) << c.mText;
        EXPECT_EQ(Pending(), ids(c.mPending)) << c.mText;
    }
    // The request remembers the chat it came from, for its replies.
    ASSERT_FALSE(mPlugin->mPendingRequests.empty());
    // This refers to an entry of the queue, so it may only be used before the queue is cleared
    // below.
    const qxmusic::cSongRequest& r = mPlugin->mPendingRequests.front();
    EXPECT_EQ(std::string(r.mService.GetString()) + " " + std::to_string(r.mChannelId) + " " + r.mChannel.GetString(),
              "qxtwitch 4 #chan");
    // Without a viewer, or without text, nothing happens.
    mPlugin->mPendingRequests.clear();
    EXPECT_EQ(Expand("$(qxmusic_cue, https://youtu.be/aaaaaaaaaaa)"), "");
    // No viewer has this id: the variables are present, but the look-up finds nobody to make the
    // request for.
    EXPECT_EQ(Expand("$(qxmusic_cue, https://youtu.be/aaaaaaaaaaa)", ann + 100), "");
    EXPECT_EQ(Expand("$(qxmusic_cue)", ann), "");
    EXPECT_EQ(Pending(), "");
}

TEST_F(MusicTokens, SongInfoDescribesTheCurrentPreviousOrNextSong) {
    const uint32 ann = AddViewer("ann");
    const uint32 current = AddSong("T", "ccccccccccc");
    const uint32 previous = AddSong("P", "");
    const uint32 next = AddSong("N", "nnnnnnnnnnn");
    EXPECT_TRUE(Exec("UPDATE qxmusic_song SET artist='A', album='L', year='1999' WHERE id=" + std::to_string(current)));
    EXPECT_TRUE(Exec("UPDATE qxmusic_song SET artist='B', album='M', year='' WHERE id=" + std::to_string(previous)));
    mPlugin->mCurrentSong = current;
    mPlugin->mPreviousSong = previous;
    // The cue position is the index of the song to play next, so with position 1 the next song is
    // the second entry.
    mPlugin->mCueList = {current, next};
    mPlugin->mCuePosition = 1;
    const struct {
        const char* mText;
        std::string mReply;
    } kCursors[] = {
        {"$(qxmusic_songinfo)", "A: T - L(1999) : https://youtu.be/ccccccccccc"},
        {"$(qxmusic_songinfo, CUR)", "A: T - L(1999) : https://youtu.be/ccccccccccc"},
        {"$(qxmusic_songinfo, PREV)", "B: P - M()"},
        {"$(qxmusic_songinfo, n)", "Artist: N - () : https://youtu.be/nnnnnnnnnnn"},
        {"$(qxmusic_songinfo, nextsong)", ""},
        {"$(qxmusic_songinfo, x)", ""},
    };
    // A reply is built as "artist: title - album(year)", with the link added only when the song
    // has a video id. Missing album and year leave an empty "()". No cursor means the current
    // song, and a word that isn't a known cursor gives no text.
    for (const auto& c : kCursors) EXPECT_EQ(Expand(c.mText, ann), c.mReply) << c.mText;
    mPlugin->mCuePosition = 2;
    EXPECT_EQ(Expand("$(qxmusic_songinfo, n)", ann), "") << "the cue list is at its end";
    mPlugin->mCurrentSong = 0;
    EXPECT_EQ(Expand("$(qxmusic_songinfo)", ann), "");
}

TEST_F(MusicTokens, ThePlaylistExportAndItsPublishedAddress) {
    const uint32 ann = AddViewer("ann");
    const uint32 one = AddSong("One", "aaaaaaaaaaa");
    const uint32 two = AddSong("Two", "bbbbbbbbbbb");
    const uint32 three = AddSong(std::string(50, 'L').c_str(), "ccccccccccc");
    EXPECT_TRUE(
        Exec("UPDATE qxmusic_song SET album='Al', year='1999', duration='3:05' WHERE id=" + std::to_string(one)));
    // The last id belongs to no song; the export must still print a row for it, with empty
    // columns.
    mPlugin->mCueList = {one, two, three, 99999};
    mPlugin->SetUtcClock([] { return int64(1765754096); });  // 2025-12-14 23:14:56 UTC
    const std::string head = "Current Playlist \n   DURATION  TITLE" + std::string(43, ' ') + "ARTIST" +
                             std::string(18, ' ') + "ALBUM(YEAR)\n";
    // Builds an expected line with the title padded to 48 characters and the artist to 24, so
    // "One" is followed by 45 blanks. A title of 50 characters gets no padding and runs straight
    // into the artist.
    auto row = [](const char* mark, const std::string& d, const std::string& t, const std::string& a,
                  const std::string& rest) {
        return mark + ("[" + d + "]   ") + t + std::string(t.size() < 48 ? 48 - t.size() : 0, ' ') + a +
               std::string(24 - a.size(), ' ') + rest + "\n";
    };
    const std::string tail = "generated [2025-12-14 23:14:56]";
    // Position 3 means the third entry is current: the two before it get a star, it gets the
    // arrow, and the fourth has no mark.
    mPlugin->mCuePosition = 3;
    EXPECT_EQ(mPlugin->PlaylistText(),
              head + row("*  ", "3:05", "One", "Artist", "Al(1999)") + row("*  ", "", "Two", "Artist", "()") +
                  row("-> ", "", std::string(50, 'L'), "Artist", "()") + row("   ", "", "", "", "()") + tail);
    // With nothing cued yet, no row is marked.
    mPlugin->mCuePosition = 0;
    EXPECT_EQ(mPlugin->PlaylistText(),
              head + row("   ", "3:05", "One", "Artist", "Al(1999)") + row("   ", "", "Two", "Artist", "()") +
                  row("   ", "", std::string(50, 'L'), "Artist", "()") + row("   ", "", "", "", "()") + tail);
    // Without a pastebin plugin nothing is posted; with one, each call asks it to publish the list.
    tAutoRefCount<musictest::cResponder> pastebin(new ZK_NEW(kMemMisc, "cResponder") musictest::cResponder());
    tAutoRefCount<CallbackBase> onQuery = NewCallback<musictest::cResponder, cDataQuery>(
        pastebin.Get(), &musictest::cResponder::OnQuery, {}, "cResponder");
    // The responder listens in place of a pastebin plugin and keeps the questions it sees. It is a
    // local object, so the handler is removed again before the test ends.
    mHandler->AddHandler(cDataQuery::kIID, kQXPriorityOthers, onQuery.Get());
    uint32 tick = 0;
    EXPECT_EQ(Expand("$(qxmusic_playlist)", ann), "Compiling playlist...");
    // Questions are posted rather than sent at once, so they must be delivered before the
    // responder can have seen one.
    qxtest::DeliverPosted(*mHandler, tick);
    EXPECT_TRUE(pastebin->mAsked.empty());
    mApp->Add("qxpastebin");
    SetText("streamer", "Streamer");
    EXPECT_EQ(Expand("$(qxmusic_playlist)", ann), "Compiling playlist...");
    qxtest::DeliverPosted(*mHandler, tick);
    ASSERT_EQ(pastebin->mAsked.size(), 1u);
    cDataQuery& create = *pastebin->mAsked[0];
    // The id sent here is also the name of the setting in which the published address is looked up
    // below.
    EXPECT_EQ(std::string(create.mTarget.GetString()) + " " + create.mAction.GetString() + " " +
                  create.mParameters.GetString(cAssetKey::FromText("id")).GetString() + " " +
                  create.mParameters.GetString(cAssetKey::FromText("title")).GetString() + " " +
                  std::to_string(create.mParameters.GetUint32(cAssetKey::FromText("expiry"), 0)),
              "qxpastebin create pastebin_qxmusic_playlist Current Playlist: Streamer 1");
    EXPECT_EQ(std::string(create.mText.GetString()), mPlugin->PlaylistText());
    mHandler->RemoveHandler(cDataQuery::kIID, onQuery.Get());
    // A stored address is answered as it stands, and nothing more is posted.
    SetText("pastebin_qxmusic_playlist", "https://paste.example/abc");
    // The responder listens again so that a question posted by mistake would be noticed; the count
    // must stay at 1.
    mHandler->AddHandler(cDataQuery::kIID, kQXPriorityOthers, onQuery.Get());
    EXPECT_EQ(Expand("$(qxmusic_playlist)", ann), "Current Playlist:  https://paste.example/abc");
    qxtest::DeliverPosted(*mHandler, tick);
    EXPECT_EQ(pastebin->mAsked.size(), 1u);
    mHandler->RemoveHandler(cDataQuery::kIID, onQuery.Get());
}

TEST(MusicLinks, TheVideoIdOfTheFirstLink) {
    // An id is eleven letters, digits, "-" or "_", taken from the "v" parameter, the embed and v
    // paths or the short host. Ids that are too short, cut by "&" or holding a dot are refused,
    // and so are "amp;v", a foreign host and an id without a link.
    const struct {
        const char* mText;
        const char* mId;
    } kLinks[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://youtube.com/watch?feature=x&v=dQw4w9WgXcQ&t=3", "dQw4w9WgXcQ"},
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/v/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://youtu.be/dQw4w9WgXcQ?t=1", "dQw4w9WgXcQ"},
        {"https://youtu.be/dQw4w9W", ""},
        {"https://www.youtube.com/watch?v=dQw4w&9WgXcQ", ""},
        {"https://www.youtube.com/watch?v=dQw4w9WgX.Q", ""},
        {"https://www.youtube.com/watch?amp;v=dQw4w9WgXcQ", ""},
        {"https://example.com/watch?v=dQw4w9WgXcQ", ""},
        {"dQw4w9WgXcQ", ""},
    };
    for (const auto& l : kLinks) EXPECT_EQ(qxmusic::FindVideoId(l.mText), l.mId) << l.mText;
    // Only the first 2 KB of a text are searched.
    EXPECT_EQ(qxmusic::FindVideoId(std::string(2025, ' ') + "https://youtu.be/dQw4w9WgXcQ"), "");
    // The limit is 2048 bytes. After 2025 blanks the link with its scheme is 28 long and ends at
    // 2053, past the limit, while this one is 20 long and ends at 2045. It also shows that the
    // scheme isn't needed.
    EXPECT_EQ(qxmusic::FindVideoId(std::string(2025, ' ') + "youtu.be/dQw4w9WgXcQ"), "dQw4w9WgXcQ");
}

}  // namespace
