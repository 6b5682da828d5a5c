// The YouTube plugin's slower exchanges and its answers to other plugins, against the local
// HTTPS stand-in of the Data API: the subscriber poll with its paging, the calendar list, the
// stream title, the video look-ups of the data queries, and answers that arrive after the
// plugin was switched off.
#include "youtube_api_support.h"

namespace {

using youtubetest::YoutubeApiTest;

std::string Subscription(const std::string& id, const std::string& channel, const std::string& title,
                         const std::string& when) {
    return R"({"id":")" + id + R"(","snippet":{"publishedAt":")" + when + R"("},"subscriberSnippet":{"title":")" +
           title + R"(","channelId":")" + channel + R"("}})";
}

std::string Subscriptions(const std::vector<std::string>& items, const std::string& next) {
    std::string page = "{";
    if (!next.empty()) page += R"("nextPageToken":")" + next + R"(",)";
    page += R"("items":[)";
    for (size_t i = 0; i < items.size(); ++i) page += (i ? "," : "") + items[i];
    return page + "]}";
}

Json::Value Parse(const std::string& text) {
    youtubetest::cApiRequest r{"", "", "", text, "", ""};
    return r.Body();
}

class YoutubeQueries : public YoutubeApiTest {
protected:
    std::string Setting(const char* key) { return YoutubeTest::Text(key); }
    // The row of a YouTube viewer: roles, follow count, first and last follow (the table's
    // default date until a later follow).
    std::string Follow(const std::string& channel) {
        return Select("SELECT roles||','||ifnull(followcount,'-')||','||ifnull(firstfollowed,'-')||','||"
                      "ifnull(lastfollowed,'-')||','||nick AS v FROM qxyoutube_viewer WHERE serviceid='" +
                      channel + "'");
    }
    // Asks the plugin as the music plugin does and waits for the answer (or for nothing more to happen).
    tAutoRefCount<cDataQuery> Ask(const char* action, const std::vector<std::pair<const char*, const char*>>& params) {
        tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, "cDataQuery") cDataQuery());
        q->mSource = "qxmusic";
        q->mTarget = "qxyoutube";
        q->mAction = action;
        for (const auto& [k, v] : params) q->mParameters.SetString(cAssetKey::FromText(k), v);
        q->mContext1 = 17;
        q->mContext2 = 23;
        const size_t before = mSeen->mAnswers.size();
        mHandler->PostEvent(q.Get());
        EXPECT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
        Settle();
        EXPECT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
        if (mSeen->mAnswers.size() == before) return tAutoRefCount<cDataQuery>();
        EXPECT_EQ(mSeen->mAnswers.size(), before + 1);
        return mSeen->mAnswers.back();
    }
};

TEST_F(YoutubeQueries, SubscribersArePagedAndRecordedAsFollowers) {
    ASSERT_NE(mPlugin->AddViewer(cZKString("UCbob"), cZKString("Bob"), false, kRoleViewer, cZKSystemTime{}), 0u);
    const uint32 left = mPlugin->GetRequestsLeft();
    // The newest page, first run: everything on it is new, its first id is the high-water id.
    Queue("GET", "yt/subscriptions", 200,
          Subscriptions({Subscription("s1", "UCsa", "Sa", "2024-03-05T10:00:00Z"),
                         Subscription("s2", "UCbob", "Bobby", "2024-03-04T23:59:59Z")},
                        "sp2"));
    TickAndSettle();
    auto polls = Requests("yt/subscriptions");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].mQuery, "part=snippet,subscriberSnippet&myRecentSubscribers=true&maxResults=50&order=relevance");
    EXPECT_EQ(mPlugin->GetRequestsLeft(), left - 1);
    EXPECT_EQ(Follow("UCsa"), "2,1,2024-03-05 00:00:00,2006-11-16 00:00:00,Sa");
    EXPECT_EQ(Follow("UCbob"), "3,1,2024-03-04 00:00:00,2024-03-04 00:00:00,Bobby");
    EXPECT_EQ(Setting("subscribernextPageToken"), "sp2");
    EXPECT_EQ(Setting("subscriberHighwaterId"), "s1");
    EXPECT_EQ(Stored()->GetString(cAssetKey::FromText("subscriberHighwaterId")).GetString(), std::string("s1"));

    // Not due before 30 minutes have passed.
    mNow += 1800000;
    TickAndSettle();
    EXPECT_EQ(Requests("yt/subscriptions").size(), 1u);

    // The older page: followed by its token; it keeps the high-water id and ends the paging.
    Queue("GET", "yt/subscriptions", 200,
          Subscriptions({Subscription("s0", "UCold", "Old", "2024-02-01T08:00:00Z")}, ""));
    mNow += 1;
    TickAndSettle();
    polls = Requests("yt/subscriptions");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].mQuery,
              "part=snippet,subscriberSnippet&myRecentSubscribers=true&maxResults=50&order=relevance&pageToken=sp2");
    EXPECT_EQ(Follow("UCold"), "2,1,2024-02-01 00:00:00,2006-11-16 00:00:00,Old");
    EXPECT_EQ(Setting("subscribernextPageToken"), "");
    EXPECT_EQ(Setting("subscriberHighwaterId"), "s1");

    // The newest page again: up to the high-water id only; the token is cleared.
    Queue("GET", "yt/subscriptions", 200,
          Subscriptions({Subscription("s9", "UCnine", "Nine", "2024-03-06T01:00:00Z"),
                         Subscription("s1", "UCsa", "Sa", "2024-03-05T10:00:00Z"),
                         Subscription("s2", "UCbob", "Bobby", "2024-03-04T23:59:59Z")},
                        "sp3"));
    mNow += 1800001;
    TickAndSettle();
    EXPECT_EQ(Requests("yt/subscriptions").back().mQuery.find("pageToken"), std::string::npos);
    EXPECT_EQ(Follow("UCnine"), "2,1,2024-03-06 00:00:00,2006-11-16 00:00:00,Nine");
    EXPECT_EQ(Follow("UCsa"), "2,1,2024-03-05 00:00:00,2006-11-16 00:00:00,Sa");
    EXPECT_EQ(Follow("UCbob"), "3,1,2024-03-04 00:00:00,2024-03-04 00:00:00,Bobby");
    EXPECT_EQ(Setting("subscribernextPageToken"), "");
    EXPECT_EQ(Setting("subscriberHighwaterId"), "s9");

    // A later follow of a known follower adds one; a broken page changes nothing.
    Queue("GET", "yt/subscriptions", 200,
          Subscriptions({Subscription("s10", "UCbob", "Bobby", "2024-04-01T12:00:00Z")}, ""));
    mNow += 1800001;
    TickAndSettle();
    EXPECT_EQ(Follow("UCbob"), "3,2,2024-03-04 00:00:00,2024-04-01 00:00:00,Bobby");
    Queue("GET", "yt/subscriptions", 200, R"({"items":[{"id":7}]})");
    mNow += 1800001;
    TickAndSettle();
    EXPECT_EQ(Setting("subscriberHighwaterId"), "s10");
    EXPECT_TRUE(LogContains("cQXYoutube::API_GetSubscriberList() - Json::Exception()"));
}

TEST_F(YoutubeQueries, CalendarListAndStreamTitle) {
    Settings().SetString(cAssetKey::FromText("calendar"), "Work");
    Queue("GET", "cal/users/me/calendarList", 200,
          R"({"items":[{"summary":"Home","id":"cal-h","timeZone":"UTC"},{"summary":"Work","id":"cal-w","timeZone":"Europe/Berlin"}]})");
    TickAndSettle();
    const auto lists = Requests("cal/users/me/calendarList");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].mQuery, "");
    EXPECT_EQ(lists[0].mAuth, "Bearer AT-1");
    EXPECT_EQ(Setting("calendarId"), "cal-w");
    ASSERT_EQ(mPlugin->GetCalendars().size(), 2u);
    EXPECT_EQ(mPlugin->GetCalendars()[1]["tz"].asString(), "Europe/Berlin");
    // Once a day only.
    mNow += 86400000;
    TickAndSettle();
    EXPECT_EQ(Requests("cal/users/me/calendarList").size(), 1u);

    // A title request from the channel status goes out as the stream's snippet.
    Standing("POST", "yt/liveStreams", 200, "{}");
    tAutoRefCount<cChannelStatus> status(new ZK_NEW_TOP(kMemEvents, "cChannelStatus") cChannelStatus());
    status->mStatus = 6;
    status->mValue = "Speedrun";
    mHandler->PostEvent(status.Get());
    ASSERT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
    Settle();
    const auto streams = Requests("yt/liveStreams", "POST");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].mQuery, "part=snippet");
    EXPECT_EQ(streams[0].Body(), Parse(R"({"snippet":{"channelid":"UCstreamer","title":"Speedrun"}})"));
}

TEST_F(YoutubeQueries, DataQueriesAnswerTheAsker) {
    // Without a token: answered at once, nothing sent.
    Settings().SetString(cAssetKey::FromText("token"), "");
    tAutoRefCount<cDataQuery> a = Ask("search_title", {{"title", "x"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(Parse(a->mText.GetString()), Parse(R"({"found":false})"));
    EXPECT_TRUE(Requests("yt/search").empty());
    Settings().SetString(cAssetKey::FromText("token"), "AT-1");

    // By title: the text is encoded once.
    Queue("GET", "yt/search", 200,
          R"({"pageInfo":{"totalResults":3},"items":[{"id":{"videoId":"v1"},"snippet":{"title":"Song"}}]})");
    a = Ask("search_title", {{"title", "a b&c"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(Requests("yt/search").back().mQuery, "part=snippet&maxResults=1&q=a+b%26c&type=video");
    EXPECT_EQ(Parse(a->mText.GetString()),
              Parse(R"({"found":true,"yt":[{"id":"v1","title":"Song","views":0,"likes":0,"dislikes":0}]})"));
    // The answer goes back to the asker with its own numbers, action and parameters.
    EXPECT_STREQ(a->mSource.GetString(), "qxyoutube");
    EXPECT_STREQ(a->mTarget.GetString(), "qxmusic");
    EXPECT_STREQ(a->mAction.GetString(), "search_title");
    EXPECT_EQ(a->mAnswer, 1u);
    EXPECT_EQ(a->mDataType, 14u);
    EXPECT_EQ(a->mContext1, 17u);
    EXPECT_EQ(a->mContext2, 23u);
    EXPECT_STREQ(a->mParameters.GetString(cAssetKey::FromText("title")).GetString(), "a b&c");
    Queue("GET", "yt/search", 200, R"({"pageInfo":{"totalResults":0},"items":[]})");
    a = Ask("search_title", {{"title", "nothing"}});
    EXPECT_EQ(Parse(a->mText.GetString()), Parse(R"({"found":false})"));

    // By id: a value holding "&x=1" cannot add a parameter.
    Queue("GET", "yt/videos", 200,
          R"({"items":[{"id":"abc","snippet":{"title":"Tune","categoryId":"10"},"statistics":{"viewCount":"5","likeCount":"2"}}]})");
    a = Ask("search_id", {{"id", "abc&x=1"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(Requests("yt/videos").back().mQuery, "part=snippet,statistics&maxResults=1&id=abc%26x%3d1");
    EXPECT_EQ(Parse(a->mText.GetString()),
              Parse(R"({"found":true,"yt":[{"id":"abc","title":"Tune","views":"5","likes":"2","dislikes":null}]})"));
    // An entry whose id is a number is left out.
    Queue("GET", "yt/videos", 200, R"({"items":[{"id":7,"snippet":{"title":"Tune"},"statistics":{}}]})");
    a = Ask("search_id", {{"id", "7"}});
    EXPECT_EQ(Parse(a->mText.GetString()), Parse(R"({"found":true,"yt":[]})"));
    // An error answer: the null reply, still marked as JSON.
    Queue("GET", "yt/videos", 404, R"({"error":"gone"})");
    a = Ask("search_id", {{"id", "abc"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_TRUE(Parse(a->mText.GetString()).isNull());
    EXPECT_STREQ(a->mText.GetString(), "null");
    EXPECT_EQ(a->mDataType, 14u);

    // A playlist: videos only, entries with text ids and titles only.
    Queue("GET", "yt/playlistItems", 200, R"({"pageInfo":{"totalResults":3},"items":[
        {"snippet":{"title":"A","resourceId":{"kind":"youtube#video"}},"contentDetails":{"videoId":"va"}},
        {"snippet":{"title":"Chan","resourceId":{"kind":"youtube#channel"}},"contentDetails":{"videoId":"vc"}},
        {"snippet":{"title":"N","resourceId":{"kind":"youtube#video"}},"contentDetails":{"videoId":12}}]})");
    a = Ask("playlistItems", {{"playlistId", "PL 1"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_EQ(Requests("yt/playlistItems").back().mQuery, "part=snippet,contentDetails&maxResults=50&playlistId=PL+1");
    EXPECT_EQ(Parse(a->mText.GetString()), Parse(R"({"found":true,"items":[{"id":"va","title":"A"}]})"));

    // An unknown query is not answered and sends nothing; a broken page gives an empty text.
    const size_t sent = Requests().size();
    EXPECT_EQ(Ask("lyrics", {}).Get(), nullptr);
    EXPECT_EQ(Requests().size(), sent);
    Queue("GET", "yt/search", 200, R"({"pageInfo":{"totalResults":"many"}})");
    a = Ask("search_title", {{"title", "x"}});
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_STREQ(a->mText.GetString(), "");
}

TEST_F(YoutubeQueries, AnswersAfterTheSwitchOffReachNothing) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const size_t answered = Answered();
    const size_t lines = mSeen->mMsgs.size();
    const size_t answers = mSeen->mAnswers.size();
    Queue("GET", "yt/liveChat/messages", 200,
          Page({Item("m1", "UCann", "Ann", "late line")}, R"("pollingIntervalMillis":2000)"));
    Queue("GET", "yt/search", 200,
          R"({"pageInfo":{"totalResults":1},"items":[{"id":{"videoId":"v1"},"snippet":{"title":"Song"}}]})");
    Hold();
    // A chat poll and a video look-up go out and are kept waiting.
    const size_t before = Requests("yt/liveChat/messages", "GET").size();
    // Ticks until the poll is on its way (the stand-in may log it a little later).
    for (int i = 0; i < 6 && Requests("yt/liveChat/messages", "GET").size() == before && !mPlugin->IsChatPollInFlight();
         ++i) {
        if (mPlugin->GetNextChatPoll() != cQXYoutube::kNever) mNow = std::max(mNow, mPlugin->GetNextChatPoll());
        Tick();
        ASSERT_TRUE(Pump([&] { return Requests("yt/liveChat/messages", "GET").size() > before || mHandler->GetQueueLength() == 0; }, 60000));
    }
    tAutoRefCount<cDataQuery> q(new ZK_NEW_TOP(kMemEvents, "cDataQuery") cDataQuery());
    q->mSource = "qxmusic";
    q->mTarget = "qxyoutube";
    q->mAction = "search_title";
    q->mParameters.SetString(cAssetKey::FromText("title"), "song");
    mHandler->PostEvent(q.Get());
    ASSERT_TRUE(Pump([&] { return Requests("yt/search").size() == 1 && Requests("yt/liveChat/messages", "GET").size() > before; }, 60000));

    // Switched off and gone while both are out; then the answers come.
    mPlugin->Shutdown();
    mStarted = false;
    mPlugin = nullptr;
    Release();
    ASSERT_TRUE(Pump([&] { return Answered() >= answered + 2; }, 60000));
    Settle();
    ASSERT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
    EXPECT_EQ(mSeen->mMsgs.size(), lines);
    EXPECT_EQ(mSeen->mAnswers.size(), answers);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxyoutube_viewer WHERE serviceid='UCann'"), "0");
}

}  // namespace

// A playlist page of 50 videos with long descriptions (about 300 KiB, more than the network reads
// at once) is read whole: the music plugin is told of all 50.
TEST_F(YoutubeQueries, APlaylistPageLongerThanOneReadListsEveryVideo) {
    std::string items;
    const std::string description(6000, 'd');
    for (int i = 0; i < 50; ++i) {
        if (i > 0) items += ",";
        items += R"({"snippet":{"title":"Song )" + std::to_string(i) + R"(","description":")" + description +
                 R"(","resourceId":{"kind":"youtube#video"}},"contentDetails":{"videoId":"v)" + std::to_string(i) +
                 R"("}})";
    }
    const std::string page = R"({"pageInfo":{"totalResults":50},"items":[)" + items + "]}";
    ASSERT_GT(page.size(), 300000u);
    Queue("GET", "yt/playlistItems", 200, page);
    tAutoRefCount<cDataQuery> a = Ask("playlistItems", {{"playlistId", "PLlong"}});
    ASSERT_NE(a.Get(), nullptr);
    const Json::Value answer = Parse(a->mText.GetString());
    ASSERT_EQ(answer["items"].size(), 50u) << a->mText.GetString();
    EXPECT_EQ(answer["items"][49]["id"].asString(), "v49");
    EXPECT_EQ(answer["items"][49]["title"].asString(), "Song 49");
}
