// The song request intake: pending requests taken one per tick, look-ups through the metadata
// and YouTube plugins (stand-in responders answering the data queries), the blacklist, the
// charge, the replies in the chat the request came from, and how answers fill a song.
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "music_test_support.h"
#include "qxdataquery.h"
#include "qxviewer_model.h"
#include "tcallback.h"

namespace {

using qxmusic::cSongRequest;

using musictest::cResponder;

class MusicRequests : public musictest::MusicTest {
protected:
    void SetUp() override {
        MusicTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(StartPlugin());
        mPlugin->mRecordSteps = false;
        mChat.Subscribe(mHandler.Get());
        mResponder = new ZK_NEW(kMemMisc, "cResponder") cResponder();
        mQueryCb = NewCallback<cResponder, cDataQuery>(mResponder.Get(), &cResponder::OnQuery, {}, "cResponder");
        mHandler->AddHandler(cDataQuery::kIID, kQXPriorityOthers, mQueryCb.Get());
        mAnn = AddViewer("ann");
        mBob = AddViewer("bob");
    }
    void TearDown() override {
        if (mHandler.Get() != nullptr) mHandler->RemoveHandler(cDataQuery::kIID, mQueryCb.Get());
        mChat.Unsubscribe();
        MusicTest::TearDown();
    }
    // A song row with these fields (the texts hold no quote); its id.
    uint32 Song(const char* title, const char* artist, const char* video, bool valid, const char* album = "") {
        const uint32 id = AddSong(title, video);
        EXPECT_TRUE(Exec(std::string("UPDATE qxmusic_song SET artist=nullif('") + artist + "',''), album=nullif('" +
                         album + "',''), ytisvalid=" + (valid ? "1" : "0") + " WHERE id=" + std::to_string(id)));
        return id;
    }
    cSongRequest Request(uint32 song, uint32 viewer) {
        cSongRequest r;
        r.mSongId = song;
        r.mViewerId = viewer;
        r.mService = "qxtwitch";
        r.mChannelId = 4;
        r.mChannel = "#streamer";
        return r;
    }
    bool Add(uint32 songId, uint32 viewer) {
        cQXMusic_Song song;
        EXPECT_TRUE(song.SelectById(songId));
        const bool queued = mPlugin->AddRequest(song, Request(songId, viewer));
        Deliver();
        return queued;
    }
    void Deliver() { qxtest::DeliverPosted(*mHandler, mTick); }
    // The texts the plugin said since the last call.
    std::vector<std::string> Said() {
        std::vector<std::string> out;
        for (const auto& line : mChat.Lines())
            if (line.mService == "qx") out.push_back(line.mText);
        mChat.mMsgs.clear();
        return out;
    }
    // Answers question `index` as `source` would, with this JSON text (type 14 unless given).
    void Answer(size_t index, const char* source, const std::string& json, uint32 type = cDataQuery::kDataTypeJson) {
        ASSERT_LT(index, mResponder->mAsked.size());
        tAutoRefCount<cDataQuery> a(mResponder->mAsked[index]->MakeAnswer(cZKString(source), cZKString(json.c_str())));
        ASSERT_NE(a.Get(), nullptr);
        a->mDataType = type;
        mHandler->PostEvent(a.Get());
        Deliver();
    }
    // The song's columns joined by '|' (NULL as "").
    std::string Field(uint32 song, std::initializer_list<const char*> columns) {
        std::string expr;
        for (const char* c : columns) expr += (expr.empty() ? "" : "||'|'||") + std::string("ifnull(") + c + ",'')";
        return Select("SELECT " + expr + " AS v FROM qxmusic_song WHERE id=" + std::to_string(song));
    }
    std::string Queue() {
        std::string out;
        for (const auto& [song, viewer] : mPlugin->mRequestQueue)
            out += std::to_string(song) + "/" + std::to_string(viewer) + " ";
        return out;
    }
    uint32 Requests() { return Settings().GetUint32(cAssetKey::FromText("stats.requests"), 0); }
    void Charge(uint32 cost, uint32 currency = 1) {
        Settings().SetUint32(cAssetKey::FromText("currencyId"), currency);
        Settings().SetUint32(cAssetKey::FromText("currencyCost"), cost);
    }
    void UseAccount() { mApp->mAccount = new ZK_NEW(kMemMisc, "cFakeAccount") qxtest::cFakeAccount(); }

    qxtest::cChatRecorder mChat;
    tAutoRefCount<cResponder> mResponder;
    tAutoRefCount<CallbackBase> mQueryCb;
    uint32 mTick = 0;
    uint32 mAnn = 0, mBob = 0;
};

TEST_F(MusicRequests, PendingRequestsAreTakenOnePerActiveTick) {
    const uint32 one = Song("One", "A", "aaaaaaaaaaa", true);
    const uint32 two = Song("Two", "A", "bbbbbbbbbbb", true);
    Activate();
    mPlugin->mPendingRequests.push_back(Request(one, mAnn));
    mPlugin->mPendingRequests.push_back(Request(two, mBob));
    // A request whose song is gone is dropped with a log line, and the next one is not held up.
    mPlugin->mPendingRequests.push_front(Request(99999, mAnn));
    Tick();
    Deliver();
    EXPECT_EQ(mPlugin->PendingRequestCount(), 2u);
    EXPECT_TRUE(Said().empty());
    Tick();
    Deliver();
    EXPECT_EQ(Said(), std::vector<std::string>{"ann: \"One\" is #1"});
    EXPECT_EQ(mPlugin->PendingRequestCount(), 1u);
    Tick();
    Deliver();
    EXPECT_EQ(mPlugin->PendingRequestCount(), 0u);
    EXPECT_EQ(Said().size(), 1u);
}

// No player page is open (no dashboard, or one whose page never reported ready): a request is
// still answered and paid when it is made, and plays once a page is there.
TEST_F(MusicRequests, ARequestIsAnsweredAndPaidWhileNoPlayerPageIsOpen) {
    const uint32 one = Song("One", "A", "aaaaaaaaaaa", true);
    const uint32 two = Song("Two", "A", "bbbbbbbbbbb", true);
    ASSERT_TRUE(Exec("UPDATE qxmusic_playlist SET isenabled=0"));
    UseAccount();
    mApp->mAccount->mBalance[mAnn] = 7;
    mApp->mAccount->mBalance[mBob] = 7;
    Charge(5);
    Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
    mPlugin->Update(0, 0.0f);
    mNowMs += qxmusic::kStartDelayMs + 1;
    struct {
        const char* what;
        uint32 clients;
        uint32 song, viewer;
        const char* said;
    } cases[] = {{"no dashboard", 0, one, mAnn, "ann: \"One\" is #1"},
                 {"a dashboard, no ready page", 1, two, mBob, "bob: \"Two\" is #2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mWs->mClients = c.clients;
        mPlugin->mPendingRequests.push_back(Request(c.song, c.viewer));
        Tick();
        Deliver();
        EXPECT_EQ(Said(), std::vector<std::string>{c.said});
        EXPECT_EQ(mApp->mAccount->mBalance[c.viewer], 2u);
        EXPECT_EQ(mPlugin->PendingRequestCount(), 0u);
        EXPECT_EQ(mPlugin->GetCurrentSong(), 0u) << "nothing plays without a page";
    }
    EXPECT_EQ(Requests(), 2u);
    // A page opens: the first request plays.
    ReadyPlayer();
    Tick();
    EXPECT_EQ(Current(), "One");
}

TEST_F(MusicRequests, AValidVideoIsQueuedAndAnsweredInTheChatItCameFrom) {
    const uint32 t = Song("T", "A", "aaaaaaaaaaa", true);
    EXPECT_TRUE(Add(t, mAnn));
    const auto lines = mChat.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].mText, "ann: \"T\" is #1");
    EXPECT_EQ(lines[0].mService, "qx");
    EXPECT_EQ(lines[0].mNick, "qx");
    EXPECT_EQ(lines[0].mTargetService, "qxtwitch");
    EXPECT_EQ(lines[0].mChannel, "#streamer");
    EXPECT_EQ(lines[0].mFlags & kChannelMsgTemplate, 0u);
    mChat.mMsgs.clear();
    EXPECT_TRUE(Add(t, mBob));
    EXPECT_TRUE(Add(t, mAnn));
    EXPECT_EQ(Said(), (std::vector<std::string>{"bob: \"T\" is #2", "ann: \"T\" is #3"}));
    EXPECT_EQ(Queue(), std::to_string(t) + "/" + std::to_string(mAnn) + " " + std::to_string(t) + "/" +
                           std::to_string(mBob) + " " + std::to_string(t) + "/" + std::to_string(mAnn) + " ");
    EXPECT_EQ(Requests(), 3u);
    EXPECT_TRUE(mResponder->mAsked.empty()) << "no metadata plugin, a valid video: nothing to ask";
}

TEST_F(MusicRequests, ASongWithoutAConfirmedVideoIsLookedUp) {
    mApp->Add("qxyoutube");
    const struct {
        const char* mTitle;
        const char* mArtist;
        const char* mVideo;
        bool mValid;
        const char* mAsked;
    } kCases[] = {
        {"T", "A", "aaaaaaaaaaa", false, "qxyoutube search_id id=aaaaaaaaaaa"},
        {"Song", "Lark", "", false, "qxyoutube search_title title=Lark Song"},
        {"Song", "Lark", "", true, "qxyoutube search_title title=Lark Song"},
        {"Song", "", "", false, "qxyoutube search_title title=Song"},
    };
    for (const auto& c : kCases) {
        mResponder->mAsked.clear();
        const uint32 song = Song(c.mTitle, c.mArtist, c.mVideo, c.mValid);
        EXPECT_FALSE(Add(song, mAnn));
        EXPECT_EQ(mResponder->Asked(),
                  std::vector<std::string>{c.mAsked + (" " + std::to_string(song) + "/" + std::to_string(mAnn))});
        EXPECT_TRUE(Said().empty()) << "no reply while the look-up runs";
    }
    EXPECT_EQ(Queue(), "");
}

TEST_F(MusicRequests, TheMetadataPluginIsAskedByWhatTheSongHas) {
    mApp->Add("qxgracenote");
    const struct {
        const char* mTitle;
        const char* mArtist;
        const char* mAlbum;
        const char* mAsked;  // "" when nothing is asked
    } kCases[] = {
        {"T", "A", "L", "qxgracenote search_all title=T artist=A album=L"},
        {"T", "A", "", "qxgracenote search_title_artist title=T artist=A"},
        {"T", "", "", "qxgracenote search_title title=T"},
        {"", "A", "L", ""},
    };
    for (const auto& c : kCases) {
        mResponder->mAsked.clear();
        const uint32 song = Song(c.mTitle, c.mArtist, "aaaaaaaaaaa", true, c.mAlbum);
        const bool queued = Add(song, mAnn);
        if (*c.mAsked == 0) {
            EXPECT_TRUE(queued) << "without a title the request goes on unasked";
            EXPECT_TRUE(mResponder->mAsked.empty());
        } else {
            EXPECT_FALSE(queued);
            EXPECT_EQ(mResponder->Asked(), std::vector<std::string>{c.mAsked + (" " + std::to_string(song) + "/" +
                                                                                 std::to_string(mAnn))});
        }
    }
    // A switched-off metadata plugin, or a song with a gnid, is not asked.
    mResponder->mAsked.clear();
    mApp->mPlugins.clear();
    mApp->Add("qxgracenote", false);
    EXPECT_TRUE(Add(Song("T", "A", "aaaaaaaaaaa", true), mAnn));
    mApp->mPlugins.clear();
    mApp->Add("qxgracenote");
    const uint32 known = Song("T", "A", "aaaaaaaaaaa", true);
    ASSERT_TRUE(Exec("UPDATE qxmusic_song SET gnid='g-1' WHERE id=" + std::to_string(known)));
    EXPECT_TRUE(Add(known, mAnn));
    EXPECT_TRUE(mResponder->mAsked.empty());
}

TEST_F(MusicRequests, TheBlacklistComesBeforeTheCharge) {
    UseAccount();
    mApp->mAccount->mBalance[mAnn] = 10;
    Charge(5);
    const uint32 hated = Song("Noise", "A", "aaaaaaaaaaa", true);
    cQXMusic_Playlist list;
    ASSERT_TRUE(cQXMusic::FindOrCreatePlaylist(cZKString("hated"), list));
    cQXMusic_PlaylistSong entry;
    entry.mPlaylistId.Set(list.mId.Get());
    entry.mSongId.Set(hated);
    entry.mSequence.Set(0);
    ASSERT_TRUE(entry.Insert());
    Settings().SetBool(cAssetKey::FromText("enableHateList"), true);
    EXPECT_FALSE(Add(hated, mAnn));
    EXPECT_EQ(Said(), std::vector<std::string>{"@ann, the song \"Noise\" is on the blacklist. try again."});
    EXPECT_EQ(mApp->mAccount->mBalance[mAnn], 10u);
    EXPECT_EQ(Requests(), 0u);
    // With the list off the same song is taken, and paid for.
    Settings().SetBool(cAssetKey::FromText("enableHateList"), false);
    EXPECT_TRUE(Add(hated, mAnn));
    EXPECT_EQ(Said(), std::vector<std::string>{"ann: \"Noise\" is #1"});
    EXPECT_EQ(mApp->mAccount->mBalance[mAnn], 5u);
    EXPECT_EQ(Requests(), 1u);
}

TEST_F(MusicRequests, TheChargeDecidesWhoseRequestIsTaken) {
    const uint32 t = Song("T", "A", "aaaaaaaaaaa", true);
    // No plugin offers accounts: free requests pass, paid ones cannot be paid.
    Charge(0);
    EXPECT_TRUE(Add(t, mAnn));
    Charge(5, 0);
    EXPECT_TRUE(Add(t, mAnn));
    Charge(5);
    EXPECT_FALSE(Add(t, mAnn));
    EXPECT_EQ(Said(), (std::vector<std::string>{"ann: \"T\" is #1", "ann: \"T\" is #2",
                                                "ann: insufficient funds to request any songs"}));
    EXPECT_EQ(Requests(), 2u);
    UseAccount();
    mApp->mAccount->mBalance[mAnn] = 7;
    mApp->mAccount->mBalance[mBob] = 4;
    EXPECT_TRUE(Add(t, mAnn));
    EXPECT_FALSE(Add(t, mBob));
    EXPECT_EQ(Said(), (std::vector<std::string>{"ann: \"T\" is #3", "bob: insufficient funds to request any songs"}));
    EXPECT_EQ(mApp->mAccount->mBalance[mAnn], 2u);
    EXPECT_EQ(mApp->mAccount->mBalance[mBob], 4u);
    EXPECT_EQ(Requests(), 3u);
    EXPECT_EQ(Stored()->GetUint32(cAssetKey::FromText("stats.requests"), 0), 3u) << "the counter is saved";
}

TEST_F(MusicRequests, ANewLinkIsCompletedThroughBothPluginsAndQueued) {
    mApp->Add("qxyoutube");
    mApp->Add("qxgracenote");
    cQXMusic_Song song;
    song.mYTUrl.Set("aaaaaaaaaaa");
    ASSERT_TRUE(song.Save());
    const uint32 id = song.mId.Get();
    const std::string ctx = " " + std::to_string(id) + "/" + std::to_string(mAnn);
    EXPECT_FALSE(Add(id, mAnn));
    EXPECT_EQ(mResponder->Asked(), std::vector<std::string>{"qxyoutube search_id id=aaaaaaaaaaa" + ctx});
    Answer(0, "qxyoutube", R"({"found":true,"yt":[{"id":"aaaaaaaaaaa","title":"Lark - Song","views":"5"}]})");
    EXPECT_EQ(Field(id, {"title", "ytisvalid"}), "Lark - Song|1");
    ASSERT_EQ(mResponder->Asked().size(), 2u);
    EXPECT_EQ(mResponder->Asked()[1], "qxgracenote search_title title=Lark - Song" + ctx);
    EXPECT_TRUE(Said().empty());
    // Metadata without albums: the song is marked looked up and the request goes on.
    Answer(1, "qxgracenote", R"({"found":false})");
    EXPECT_EQ(Field(id, {"gnid"}), "qx-" + std::to_string(id));
    EXPECT_EQ(Said(), std::vector<std::string>{"ann: \"Lark - Song\" is #1"});
    EXPECT_EQ(mResponder->Asked().size(), 2u);
    EXPECT_EQ(mPlugin->LookupCount(), 0u);
    // A second answer to the same question finds no request waiting: nothing more happens.
    Answer(1, "qxgracenote", R"({"found":false})");
    EXPECT_TRUE(Said().empty());
    EXPECT_EQ(Queue(), std::to_string(id) + "/" + std::to_string(mAnn) + " ");
}

TEST_F(MusicRequests, AVideoLookUpWithoutAVideoEndsWithTheApologyOnce) {
    mApp->Add("qxyoutube");
    const struct {
        const char* mBody;
        uint32 mType;
    } kAnswers[] = {
        {R"({"found":true,"yt":[]})", cDataQuery::kDataTypeJson},
        {R"({"found":false})", cDataQuery::kDataTypeJson},
        {"null", cDataQuery::kDataTypeJson},
        {"", cDataQuery::kDataTypeJson},
        {R"({"found":true,"yt":[{"id":5,"title":"T"}]})", cDataQuery::kDataTypeJson},
        {R"({"found":"yes","yt":"x"})", cDataQuery::kDataTypeJson},
        {R"({"found":true,"yt":[{"id":"aaaaaaaaaaa","title":"T"}]})", cDataQuery::kDataTypeDefault},
    };
    for (const auto& a : kAnswers) {
        mResponder->mAsked.clear();
        const uint32 song = Song("T", "A", "aaaaaaaaaaa", false);
        EXPECT_FALSE(Add(song, mAnn));
        Answer(0, "qxyoutube", a.mBody, a.mType);
        EXPECT_EQ(Said(), std::vector<std::string>{"sorry ann. unable to locate a playable version of your request"})
            << a.mBody;
        EXPECT_EQ(mResponder->mAsked.size(), 1u) << a.mBody;
        EXPECT_EQ(Field(song, {"ytisvalid"}), "0") << a.mBody;
    }
    // Without a YouTube plugin the request ends at once, with the apology.
    mApp->mPlugins.clear();
    mResponder->mAsked.clear();
    EXPECT_FALSE(Add(Song("T", "A", "aaaaaaaaaaa", false), mAnn));
    EXPECT_EQ(Said(), std::vector<std::string>{"sorry ann. unable to locate a playable version of your request"});
    EXPECT_TRUE(mResponder->mAsked.empty());
    EXPECT_EQ(Queue(), "");
}

TEST_F(MusicRequests, AMetadataAnswerFillsTheSongFromTheFirstFittingCandidate) {
    mApp->Add("qxgracenote");
    const char* kTwo = R"({"found":true,"gn":[
        {"id":"g-1","title":"XY","artist":"EF","album":"First","year":"1990"},
        {"id":"g-2","title":"abc","artist":"EF","album":"Second","genre":"Pop","year":"1991","albumart":"http://a/b"}]})";
    const struct {
        const char* mTitle;
        const char* mArtist;
        const char* mBody;
        const char* mSong;  // gnid|title|artist|album|genre|year|albumart|yturl|ytisvalid, "qx-" as given
    } kCases[] = {
        {"AB", "CD", kTwo, "g-2|AB|CD|Second|Pop|1991|http://a/b|aaaaaaaaaaa|1"},
        {"AB", "", kTwo, "g-1|AB|EF|First||1990||aaaaaaaaaaa|1"},
        {"AB", "CD", R"({"found":true,"gn":[{"id":"g-1","title":"XY","artist":"EF"}]})",
         "qx-|AB|CD|||||aaaaaaaaaaa|1"},
        {"AB", "CD", R"({"found":true,"gn":[],"yt":[{"id":"bbbbbbbbbbb","title":"Other"}]})",
         "qx-|AB|CD|||||bbbbbbbbbbb|1"},
        {"AB", "", R"({"found":true,"gn":[{"id":"g-3","title":7,"artist":"EF","album":["x"]}]})",
         "g-3|AB|EF|||||aaaaaaaaaaa|1"},
        {"AB", "CD", R"([1,2])", "qx-|AB|CD|||||aaaaaaaaaaa|1"},
    };
    for (const auto& c : kCases) {
        mResponder->mAsked.clear();
        const uint32 song = Song(c.mTitle, c.mArtist, "aaaaaaaaaaa", true);
        EXPECT_FALSE(Add(song, mAnn));
        Answer(0, "qxgracenote", c.mBody);
        std::string expected = c.mSong;
        if (expected.starts_with("qx-|")) expected = "qx-" + std::to_string(song) + expected.substr(3);
        EXPECT_EQ(Field(song, {"gnid", "title", "artist", "album", "genre", "year", "albumart", "yturl", "ytisvalid"}),
                  expected)
            << c.mBody;
        ASSERT_EQ(Said().size(), 1u) << "the request went on: " << c.mBody;
    }
}

TEST_F(MusicRequests, AnAnswerWithoutARequestOnlyFillsTheSong) {
    const uint32 song = Song("AB", "", "", false);
    // A look-up without a viewer, as the queue makes: the answer saves the song, nothing is queued.
    cQXMusic_Song row;
    ASSERT_TRUE(row.SelectById(song));
    tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, cDataQuery::kName) cDataQuery());
    q->mSource = "qxmusic";
    q->mTarget = "qxgracenote";
    q->mAction = "search_title";
    q->mContext1 = song;
    mResponder->mAsked.emplace_back(q.Get());
    Answer(0, "qxgracenote", R"({"found":true,"gn":[],"yt":[{"id":"ccccccccccc","title":"T"}]})");
    EXPECT_EQ(Field(song, {"gnid", "yturl", "ytisvalid"}), "qx-" + std::to_string(song) + "|ccccccccccc|1");
    EXPECT_EQ(Queue(), "");
    EXPECT_TRUE(Said().empty());
    // A playlist listing is only written to the debug output, whatever its shape.
    q->mAction = "playlistItems";
    for (const char* body : {R"({"found":true,"items":[{"id":"v","title":"T"},{"id":5},7]})", R"({"found":true})",
                             "[1]", "{", ""})
        Answer(0, "qxyoutube", body);
    EXPECT_EQ(Field(song, {"gnid", "yturl", "ytisvalid"}), "qx-" + std::to_string(song) + "|ccccccccccc|1");
    EXPECT_TRUE(Said().empty());
    q->mAction = "search_title";
    // An answer for a song that is gone changes nothing.
    q->mContext1 = 99999;
    Answer(0, "qxgracenote", R"({"found":true,"gn":[{"id":"g"}]})");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmusic_song WHERE id=99999 OR gnid='g'"), "0");
}

}  // namespace
