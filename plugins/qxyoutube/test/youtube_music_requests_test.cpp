// A viewer's song request in the music plugin, completed by this plugin's video look-ups at the
// HTTPS stand-in of the Data API: a video found by its id or by the song's title is queued and
// answered in chat; an unknown id or a failed look-up ends with the apology.
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../../common/zksound/test/recording_audio.h"
#include "qxmusic.h"
#include "qxmusic_model_song.h"
#include "youtube_api_support.h"

namespace {

class YoutubeMusicRequests : public youtubetest::YoutubeApiTest {
protected:
    void SetUp() override {
        YoutubeApiTest::SetUp();
        if (HasFatalFailure()) return;
        mAudio = new ZK_NEW(kMemSystem, "cRecordingAudio") soundtest::cRecordingAudio();
        ASSERT_TRUE(mFw->AddService(kSID_Audio, static_cast<cIZKAudio*>(mAudio.Get()), true));
        mApp->mYoutube = mPlugin.Get();
        mMusic = new ZK_NEW(kMemMisc, "cQXMusic") cQXMusic();
        ASSERT_TRUE(mMusic->Init(4));
        mChat.Subscribe(mHandler.Get());
        cQXViewer ann;
        ann.mNick.Set("ann");
        ann.mRoles.Set(0);
        ann.mToken.Set("");
        ann.mService.Set("qxtwitch");
        ASSERT_TRUE(ann.Save());
        mAnn = ann.GetId();
    }
    void TearDown() override {
        mChat.Unsubscribe();
        if (mMusic.Get() != nullptr) mMusic->Shutdown();
        mMusic = nullptr;
        YoutubeApiTest::TearDown();
    }
    // A song with this video id (unconfirmed) or, without one, this artist and title; the
    // request of ann for it, then what the music plugin said once the look-up was answered.
    std::vector<std::string> Request(const char* video, const char* artist = "", const char* title = "") {
        cQXMusic_Song song;
        song.mYTUrl.Set(video);
        song.mArtist.Set(artist);
        song.mTitle.Set(title);
        EXPECT_TRUE(song.Save());
        mSong = song.mId.Get();
        qxmusic::cSongRequest request;
        request.mSongId = mSong;
        request.mViewerId = mAnn;
        request.mService = "qxtwitch";
        EXPECT_FALSE(mMusic->AddRequest(song, request));
        EXPECT_TRUE(Pump([&] { return !Said().empty(); }, 60000)) << "no answer in chat";
        return Said();
    }
    std::vector<std::string> Said() {
        std::vector<std::string> out;
        for (const auto& line : mChat.Lines())
            if (line.mService == "qx") out.push_back(line.mText + " > " + line.mTargetService);
        return out;
    }
    std::string Song() {
        return Select("SELECT ifnull(title,'')||'|'||ifnull(yturl,'')||'|'||ytisvalid AS v FROM qxmusic_song WHERE id=" +
                      std::to_string(mSong));
    }

    tAutoRefCount<soundtest::cRecordingAudio> mAudio;
    tAutoRefCount<cQXMusic> mMusic;
    qxtest::cChatRecorder mChat;
    uint32 mAnn = 0;
    uint32 mSong = 0;
};

// One stand-in start for all cases (it costs more than they do).
TEST_F(YoutubeMusicRequests, AVideoFoundByIdOrTitleIsQueuedAndOneNotFoundEndsWithTheApology) {
    Queue("GET", "yt/videos", 200,
          R"({"items":[{"id":"aaaaaaaaaaa","snippet":{"title":"Night Drive","categoryId":"10"},)"
          R"("statistics":{"viewCount":"5","likeCount":"2"}}]})");
    EXPECT_EQ(Request("aaaaaaaaaaa"), std::vector<std::string>{"ann: \"Night Drive\" is #1 > qxtwitch"});
    EXPECT_EQ(Song(), "Night Drive|aaaaaaaaaaa|1");
    const auto byId = Requests("yt/videos");
    ASSERT_EQ(byId.size(), 1u);
    EXPECT_NE(byId[0].mQuery.find("id=aaaaaaaaaaa"), std::string::npos) << byId[0].mQuery;
    mChat.mMsgs.clear();

    // A song without a video is searched by artist and title (the first request still waits).
    Queue("GET", "yt/search", 200,
          R"({"pageInfo":{"totalResults":1},"items":[{"id":{"videoId":"bbbbbbbbbbb"},"snippet":{"title":"Lark - Song"}}]})");
    EXPECT_EQ(Request("", "Lark", "Song"), std::vector<std::string>{"ann: \"Song\" is #2 > qxtwitch"});
    EXPECT_EQ(Song(), "Song|bbbbbbbbbbb|1");
    const auto byTitle = Requests("yt/search");
    ASSERT_EQ(byTitle.size(), 1u);
    EXPECT_TRUE(byTitle[0].mQuery.find("q=Lark%20Song") != std::string::npos ||
                byTitle[0].mQuery.find("q=Lark+Song") != std::string::npos)
        << byTitle[0].mQuery;
    mChat.mMsgs.clear();

    // An unknown id, a failed look-up or a search without a result: the apology, asked once each.
    const std::vector<std::string> apology = {"sorry ann. unable to locate a playable version of your request > qxtwitch"};
    Queue("GET", "yt/videos", 200, R"({"items":[]})");
    EXPECT_EQ(Request("ccccccccccc"), apology);
    EXPECT_EQ(Song(), "|ccccccccccc|0");
    mChat.mMsgs.clear();
    Queue("GET", "yt/videos", 500, R"({"error":{"code":500}})");
    EXPECT_EQ(Request("ddddddddddd"), apology);
    mChat.mMsgs.clear();
    Queue("GET", "yt/search", 200, R"({"pageInfo":{"totalResults":0},"items":[]})");
    EXPECT_EQ(Request("", "Nobody", "Nothing"), apology);
    EXPECT_EQ(Requests("yt/videos").size(), 3u);
    EXPECT_EQ(Requests("yt/search").size(), 2u);
}

}  // namespace
