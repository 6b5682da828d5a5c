// The YouTube plugin against a local HTTPS stand-in of the Data API: the broadcast status and
// the viewer count, chat pages turned into chat lines with viewer rows, the bot's replies in
// pieces, relayed lines, bans and timeouts, and account linking with "!link".
#include <algorithm>
#include <set>

#include "qxmod.h"
#include "qxplugin_services.h"
#include "youtube_api_support.h"

namespace {

using youtubetest::YoutubeApiTest;

class YoutubeChat : public YoutubeApiTest {
protected:
    // Posts an event and lets it and whatever requests it makes be handled.
    void Deliver(cIZKEvent* event) {
        mHandler->PostEvent(event);
        Settle();
        ASSERT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
        Settle();
    }
    tAutoRefCount<cChannelMsg> Line(const char* service, const char* nick, const char* text, uint32 flags = 0,
                                    const char* target = "") {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = service;
        m->mTargetService = target;
        m->mNick = nick;
        m->mText = text;
        m->mFlags = flags;
        return m;
    }
    tAutoRefCount<cChannelModeration> Moderation(const char* target, uint32 viewer, const char* nick, uint32 action,
                                                 uint32 duration = 0) {
        tAutoRefCount<cChannelModeration> m(new ZK_NEW_TOP(kMemEvents, "cChannelModeration") cChannelModeration());
        m->mService = "qx";
        m->mTargetService = target;
        m->mViewerId = viewer;
        m->mNick = nick;
        m->mAction = action;
        m->mDuration = duration;
        return m;
    }
    // The texts the bot wrote into the chat so far.
    std::vector<std::string> Said() {
        std::vector<std::string> out;
        for (const auto& r : Requests("yt/liveChat/messages", "POST"))
            out.push_back(r.Body()["snippet"]["textMessageDetails"]["messageText"].asString());
        return out;
    }
    std::string Setting(const char* key) { return YoutubeTest::Text(key); }
    // The next broadcast poll sent and its answer taken.
    void PollBroadcast() {
        const size_t before = Requests("yt/liveBroadcasts").size();
        for (int i = 0; i < 6 && Requests("yt/liveBroadcasts").size() == before; ++i) {
            if (mPlugin->GetNextBroadcastPoll() != cQXYoutube::kNever)
                mNow = std::max(mNow, mPlugin->GetNextBroadcastPoll());
            TickAndSettle();
        }
        ASSERT_EQ(Requests("yt/liveBroadcasts").size(), before + 1);
    }
};

TEST_F(YoutubeChat, BroadcastStatusDrivesTheStateAndTheChatPoll) {
    Standing("GET", "yt/liveBroadcasts", 200, kLive);
    Standing("GET", "yt/liveChat/messages", 200, R"({"nextPageToken":"idle","pageInfo":{"totalResults":0}})");
    Standing("GET", "yt/videos", 200, R"({"items":[{"liveStreamingDetails":{"concurrentViewers":"42"}}]})");
    for (int i = 0; i < 4 && Requests("yt/liveBroadcasts").empty(); ++i) TickAndSettle();
    const auto polls = Requests("yt/liveBroadcasts");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].mMethod, "GET");
    // The channel's active broadcasts, not its latest one of any status.
    EXPECT_EQ(polls[0].mQuery,
              "part=id,snippet,contentDetails,status&broadcastStatus=active&broadcastType=all&maxResults=5");
    EXPECT_EQ(polls[0].mAuth, "Bearer AT-1");
    EXPECT_EQ(mPlugin->GetBroadcastState(), 8);
    EXPECT_EQ(Setting("livechatid"), "chat1");
    EXPECT_EQ(Setting("streamid"), "vid1");
    EXPECT_TRUE(mPlugin->IsChatActive());
    EXPECT_EQ(mPlugin->GetNextChatPoll(), mNow);
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), mNow + 15000);

    for (int i = 0; i < 6 && mPlugin->GetState() != cQXYoutube::kStateLive; ++i) TickAndSettle();
    ASSERT_EQ(mPlugin->GetState(), cQXYoutube::kStateLive);
    // The chat poll runs in the live state.
    for (int i = 0; i < 3 && Requests("yt/liveChat/messages").empty(); ++i) TickAndSettle();
    const auto chat = Requests("yt/liveChat/messages");
    ASSERT_FALSE(chat.empty());
    EXPECT_EQ(chat[0].mQuery, "part=id,snippet,authorDetails&profileImageSize=16&liveChatId=chat1");

    // Entering live polled the broadcast once more; from the next live answer on, one viewer
    // count request follows two ticks after the answer was taken.
    for (int i = 0; i < 4; ++i) TickAndSettle();
    const size_t videosBefore = Requests("yt/videos").size();
    mNow += 15000;
    const size_t broadcastsBefore = Requests("yt/liveBroadcasts").size();
    TickAndSettle();
    ASSERT_EQ(Requests("yt/liveBroadcasts").size(), broadcastsBefore + 1);
    std::vector<size_t> videos;
    for (int i = 0; i < 5; ++i) {
        TickAndSettle();
        videos.push_back(Requests("yt/videos").size() - videosBefore);
    }
    EXPECT_EQ(videos, (std::vector<size_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(Requests("yt/videos").back().mQuery, "part=liveStreamingDetails&id=vid1");
    EXPECT_EQ(mPlugin->GetConcurrentViewers(), 42);

    // The broadcast ends: offline.
    Standing("GET", "yt/liveBroadcasts", 200,
             R"({"items":[{"id":"vid1","snippet":{"liveChatId":"chat1"},"status":{"lifeCycleStatus":"complete"}}]})");
    mNow += 15000;
    TickAndSettle();
    EXPECT_EQ(mPlugin->GetBroadcastState(), 3);
    EXPECT_FALSE(mPlugin->IsChatActive());
    for (int i = 0; i < 3; ++i) TickAndSettle();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);
    // Offline, the chat is not polled.
    const size_t chatPolls = Requests("yt/liveChat/messages").size();
    mNow += 10000;
    for (int i = 0; i < 3; ++i) TickAndSettle();
    EXPECT_EQ(Requests("yt/liveChat/messages").size(), chatPolls);

    // A broadcast being tested is active too, and may be listed before the live one: the live
    // one is taken wherever it stands; none live (or none at all) is offline.
    Standing("GET", "yt/liveBroadcasts", 200,
             R"({"items":[{"id":"vid0","snippet":{"liveChatId":"chat0"},"status":{"lifeCycleStatus":"testing"}},)"
             R"({"id":"vid2","snippet":{"liveChatId":"chat2"},"status":{"lifeCycleStatus":"live"}}]})");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(mPlugin->GetBroadcastState(), 8);
    EXPECT_EQ(Setting("livechatid"), "chat2");
    EXPECT_EQ(Setting("streamid"), "vid2");
    for (int i = 0; i < 6 && mPlugin->GetState() != cQXYoutube::kStateLive; ++i) TickAndSettle();
    Standing("GET", "yt/liveBroadcasts", 200, R"({"items":[]})");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(mPlugin->GetBroadcastState(), 3);
    EXPECT_FALSE(mPlugin->IsChatActive());
    for (int i = 0; i < 3; ++i) TickAndSettle();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOffline);

    // 401 without a refresh token: the streamer signs in again; nothing polls until then.
    Queue("GET", "yt/liveBroadcasts", 401, "{}");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), cQXYoutube::kNever);
    EXPECT_TRUE(LogContains("cQXYoutube::UpdateBroadcastInfo() Unauthorized. invalidating token"));
    EXPECT_TRUE(mPlugin->IsSignInNeeded());
    EXPECT_STREQ(mPlugin->GetConnectionState().GetString(), "signin");
}

// The token endpoint is the Data API's stand-in here (its path "/o/oauth2/token").
class YoutubeTokens : public YoutubeChat {
protected:
    void SetUp() override {
        YoutubeChat::SetUp();
        if (HasFatalFailure()) return;
        Settings().SetString(cAssetKey::FromText("refresh_token"), "RT-1");
        Settings().SetString(cAssetKey::FromText("oauth_token_url"), (mApiBase + "/o/oauth2/token").c_str());
    }
    // Ticks (the clock moved to what is due) until `done` holds.
    bool TickUntil(const std::function<bool()>& done, int ticks = 12) {
        for (int i = 0; i < ticks && !done(); ++i) {
            uint64 due = std::min(mPlugin->GetNextBroadcastPoll(), mPlugin->GetNextChatPoll());
            if (due != cQXYoutube::kNever) mNow = std::max(mNow, due);
            TickAndSettle();
        }
        return done();
    }
    std::string Status() { return mPlugin->GetConnectionStatus().GetString(); }
    std::string PageState() {
        EXPECT_EQ(Call(false, "/plugin/qxyoutube/data/auth"), 1u);
        const Json::Value page = BodyJson();
        // The page says what the streamer does: it never holds a token.
        for (const char* secret : {"AT-", "RT-"}) EXPECT_EQ(Body().find(secret), std::string::npos) << Body();
        return page["connectionState"].asString() + "|" + page["connectionStatus"].asString() + "|" +
               page["access_token"].asString();
    }
};

// A token Google refuses (revoked, or expired before its refresh) is refreshed once with the
// stored refresh token and the chat is asked again with the new one, from where it was.
TEST_F(YoutubeTokens, ARefusedTokenIsRefreshedOnceAndTheChatReadOnFromItsPage) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    EXPECT_EQ(Status(), "Connected");
    const std::string page = Setting("livechat_pagetoken");
    Queue("GET", "yt/liveChat/messages", 401, R"({"error":{"code":401}})");
    Queue("POST", "o/oauth2/token", 200, R"({"token_type":"Bearer","access_token":"AT-2","expires_in":3600})");
    Queue("GET", "yt/liveChat/messages", 200, Page({Item("m1", "UCann", "Ann", "!hello")}));
    ASSERT_TRUE(TickUntil([&] { return !mSeen->mMsgs.empty(); })) << Status();
    EXPECT_STREQ(mSeen->mMsgs.back()->mText.GetString(), "!hello");
    const auto refreshes = Requests("o/oauth2/token", "POST");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_NE(refreshes[0].mBody.find("refresh_token=RT-1&grant_type=refresh_token"), std::string::npos);
    const auto chat = Requests("yt/liveChat/messages", "GET");
    ASSERT_GE(chat.size(), 2u);
    EXPECT_EQ(chat[chat.size() - 2].mAuth, "Bearer AT-1");
    EXPECT_EQ(chat.back().mAuth, "Bearer AT-2");
    // The same chat, from the page it had reached: nothing was left out or read twice.
    EXPECT_EQ(chat.back().mQuery, "part=id,snippet,authorDetails&profileImageSize=16&pageToken=" + page +
                                      "&liveChatId=chat1");
    EXPECT_EQ(Setting("token"), "AT-2");
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateLive);

    // The refreshed token refused too, and then the refresh itself: the streamer must sign in.
    // Nothing asks Google with the refused token any more, and the page says so.
    Queue("GET", "yt/liveBroadcasts", 401, "{}");
    Queue("POST", "o/oauth2/token", 400, R"({"error":"invalid_grant"})");
    ASSERT_TRUE(TickUntil([&] { return mPlugin->IsSignInNeeded(); })) << Status();
    EXPECT_EQ(Requests("o/oauth2/token", "POST").size(), 2u);
    EXPECT_EQ(PageState(), "signin|Signed out or token refused: sign in again|/images/icons/invalid-64.png");
    EXPECT_TRUE(LogContains("sign in again on the connection page"));
    for (int i = 0; i < 6; ++i) TickAndSettle();
    EXPECT_EQ(mPlugin->GetState(), cQXYoutube::kStateOAuth);
    const size_t asked = Requests().size();
    mNow += 600000;
    for (int i = 0; i < 6; ++i) TickAndSettle();
    EXPECT_EQ(Requests().size(), asked);
    // Saving the plugin page does not need to: the new sign-in brings polling back at once.
    Queue("POST", "o/oauth2/token", 200, R"({"access_token":"AT-3","refresh_token":"RT-2","expires_in":3600})");
    ASSERT_TRUE(mPlugin->kAquireAppAuth(cZKString("code-2")));
    ASSERT_TRUE(TickUntil([&] {
        const auto polls = Requests("yt/liveBroadcasts");
        return !polls.empty() && polls.back().mAuth == "Bearer AT-3" && mPlugin->GetState() == cQXYoutube::kStateLive;
    })) << Status();
    EXPECT_EQ(Status(), "Connected");
    EXPECT_EQ(PageState(), "connected|Connected|/images/icons/valid-64.png");
}

// Tokens that live 20 s: each refresh's answer ends the wait at once, and the chat is read and
// answered in every lifetime. The broadcast stays live through each refresh: the page never says
// "No live broadcast" for it.
TEST_F(YoutubeTokens, ShortLivedTokensKeepTheChatGoing) {
    Queue("POST", "o/oauth2/token", 200, R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":20})");
    ASSERT_TRUE(mPlugin->kAquireAppAuth(cZKString("code-1")));
    ASSERT_TRUE(Pump([&] { return Setting("token") == "AT-1"; }, 60000));
    ASSERT_NO_FATAL_FAILURE(GoLive());
    for (int lifetime = 2; lifetime <= 6; ++lifetime) {
        SCOPED_TRACE(lifetime);
        const std::string token = "AT-" + std::to_string(lifetime);
        Queue("POST", "o/oauth2/token", 200,
              R"({"token_type":"Bearer","access_token":")" + token + R"(","expires_in":20})");
        ASSERT_NE(mPlugin->GetTokenRefreshDue(), cQXYoutube::kNever);
        mNow = std::max(mNow, mPlugin->GetTokenRefreshDue());
        // The broadcast check that follows the refresh is kept unanswered: until it answers, the
        // broadcast is still the live one it was.
        Hold("GET", "yt/liveBroadcasts");
        std::set<std::string> said;
        auto note = [&] {
            said.insert(std::string(mPlugin->GetConnectionState().GetString()) + " " +
                        std::to_string(mPlugin->GetBroadcastState()));
        };
        // Ticks without waiting for the held check; the state is looked at between every step.
        bool refreshed = false;
        for (int i = 0; i < 16 && !refreshed; ++i) {
            Tick();
            Pump([&] {
                note();
                return !mPlugin->IsRefreshInFlight();
            }, 10000);
            note();
            refreshed = Setting("token") == token && mPlugin->GetState() == cQXYoutube::kStateLive;
        }
        for (int i = 0; i < 3; ++i) {
            Tick();
            note();
        }
        Release("GET", "yt/liveBroadcasts");
        ASSERT_NO_FATAL_FAILURE(Settle());
        ASSERT_TRUE(refreshed) << Status() << " state " << mPlugin->GetState();
        EXPECT_EQ(said, std::set<std::string>{"connected 8"});
        const size_t seen = mSeen->mMsgs.size();
        Queue("GET", "yt/liveChat/messages", 200, Page({Item("h" + token, "UCann", "Ann", "!hello")}));
        ASSERT_TRUE(TickUntil([&] { return mSeen->mMsgs.size() > seen; })) << Status();
        EXPECT_EQ(Requests("yt/liveChat/messages", "GET").back().mAuth, "Bearer " + token);
    }
    EXPECT_EQ(Requests("o/oauth2/token", "POST").size(), 6u);
}

// Google's quota used up: a log line and the status; nothing is asked until the quota comes back
// at midnight Pacific time (a minute after it), and when Google is late giving it back, every five
// minutes within the hour after it.
TEST_F(YoutubeTokens, AUsedUpQuotaIsAStatusAndNothingIsAskedBeforeMidnightPacificTime) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const char* quota =
        R"({"error":{"code":403,"message":"quota","errors":[{"domain":"youtube.quota","reason":"quotaExceeded"}]}})";
    // The quota covers every call, as Google's does: a chat poll due in the same tick is refused
    // too (a chat page answered then would rightly say the quota is back).
    for (const char* path :
         {"yt/liveBroadcasts", "yt/liveChat/messages", "yt/videos", "yt/subscriptions", "cal/users/me/calendarList"})
        Standing("GET", path, 403, quota);
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_TRUE(LogContains("quota is used up; it comes back at midnight Pacific time (08:00 UTC)"));
    // 1700000000 s is 22:13:20 UTC, 14:13 Pacific standard time: the quota comes back at 08:00 UTC
    // (1700035200 s).
    const uint64 retry = mNow + (1700035200ull + 60 - mWall) * 1000;
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), retry);
    EXPECT_EQ(
        PageState(),
        "quota|YouTube quota used up; it comes back at midnight Pacific time (08:00 UTC)|/images/icons/invalid-64.png");
    // Not one call until then, where a broadcast poll went out every 15 s; both clocks go on.
    const uint64 now0 = mNow, wall0 = mWall;
    const auto at = [&](uint64 now) {
        mNow = now;
        mWall = wall0 + (now - now0) / 1000;
    };
    const size_t polls = Requests("yt/liveBroadcasts").size(), calls = Requests().size();
    for (uint64 t = now0 + 15000; t < retry; t += 300000) {
        at(t);
        TickAndSettle();
    }
    at(retry - 1);
    TickAndSettle();
    EXPECT_EQ(Requests().size(), calls);
    EXPECT_EQ(Status(), "YouTube quota used up; it comes back at midnight Pacific time (08:00 UTC)");

    // Google is late: a minute after midnight the quota is still used up; asked again five
    // minutes later.
    at(retry);
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(Requests("yt/liveBroadcasts").size(), polls + 1);
    EXPECT_EQ(mPlugin->GetNextBroadcastPoll(), mNow + 300000);
    EXPECT_EQ(Status(), "YouTube quota used up; it comes back at midnight Pacific time (08:00 UTC)");

    Standing("GET", "yt/liveBroadcasts", 200, kLive);
    Standing("GET", "yt/liveChat/messages", 200, R"({"nextPageToken":"idle","pageInfo":{"totalResults":0}})");
    Standing("GET", "yt/videos", 200, R"({"items":[{"liveStreamingDetails":{"concurrentViewers":"42"}}]})");
    Standing("GET", "yt/subscriptions", 200, R"({"items":[]})");
    Standing("GET", "cal/users/me/calendarList", 200, R"({"items":[]})");
    ASSERT_TRUE(TickUntil([&] { return Status() == "Connected"; })) << Status();
    // Another failing answer is a reconnection with its attempt and next try.
    Queue("GET", "yt/liveBroadcasts", 503, "{}");
    ASSERT_TRUE(TickUntil([&] { return Status() != "Connected"; })) << Status();
    EXPECT_EQ(PageState(), "reconnecting|Reconnecting (attempt 1, next try in 15 s)|/images/icons/valid-64.png");
}

// Google's midnight in US Pacific time, standard and daylight time, around both changes of the
// clocks and across the end of a UTC day (no time zone files needed).
TEST(YoutubeQuotaClock, TheNextMidnightPacificTime) {
    const struct {
        const char* mWhen;
        uint64 mWall;
        uint64 mMidnight;
    } kCases[] = {
        {"2023-11-14 22:13:20 UTC, 14:13 PST", 1700000000, 1700035200},
        {"2024-07-01 12:00 UTC, 05:00 PDT", 1719835200, 1719903600},
        {"2024-07-02 06:59:59 UTC, 23:59:59 PDT", 1719903599, 1719903600},
        {"2024-07-02 07:00 UTC, midnight PDT itself", 1719903600, 1719990000},
        {"2024-01-01 03:00 UTC, 19:00 PST the day before", 1704078000, 1704096000},
        {"2024-03-09 12:00 UTC, the Saturday before daylight time", 1709985600, 1710057600},
        {"2024-03-10 12:00 UTC, the first day of daylight time", 1710072000, 1710140400},
        {"2024-11-02 20:00 UTC, the Saturday before standard time", 1730577600, 1730617200},
        {"2024-11-03 20:00 UTC, the first day of standard time", 1730664000, 1730707200},
    };
    for (const auto& c : kCases) EXPECT_EQ(cQXYoutube::NextPacificMidnight(c.mWall), c.mMidnight) << c.mWhen;
}

// Working, but nothing to read: no live broadcast, or its chat ended (the end in a page, or a
// poll YouTube answers "liveChatEnded") says "No live broadcast", never "Connected"; an ended
// chat is not asked again while its broadcast is still listed live.
TEST_F(YoutubeTokens, NoLiveBroadcastOrAnEndedChatIsNotConnected) {
    Standing("GET", "yt/liveBroadcasts", 200, R"({"items":[]})");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(PageState(), "nobroadcast|No live broadcast|/images/icons/valid-64.png");
    Standing("GET", "yt/liveBroadcasts", 200, kLive);
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    ASSERT_NO_FATAL_FAILURE(GoLive());
    EXPECT_EQ(Status(), "Connected");

    const std::string ended = R"({"id":"end1","snippet":{"type":"chatEndedEvent","liveChatId":"chat1"}})";
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({ended, Item("late1", "UCann", "Ann", "bye")})));
    EXPECT_EQ(PageState(), "nobroadcast|No live broadcast|/images/icons/valid-64.png");
    EXPECT_EQ(mPlugin->GetNextChatPoll(), cQXYoutube::kNever);
    // YouTube still lists the broadcast live with that chat a while: it is not read again.
    const size_t chatPolls = Requests("yt/liveChat/messages", "GET").size();
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    for (int i = 0; i < 4; ++i) TickAndSettle();
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").size(), chatPolls);
    EXPECT_EQ(Status(), "No live broadcast");

    // The next broadcast has a chat of its own.
    Standing("GET", "yt/liveBroadcasts", 200,
             R"({"items":[{"id":"vid2","snippet":{"liveChatId":"chat2"},"status":{"lifeCycleStatus":"live"}}]})");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    EXPECT_EQ(Status(), "Connected");
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({})));
    // Its end never seen in a page: the poll YouTube refuses as ended says it.
    Queue("GET", "yt/liveChat/messages", 403,
          R"({"error":{"code":403,"message":"The live chat is no longer live.","errors":[{"message":"The live chat is )"
          R"(no longer live.","domain":"youtube.liveChat","reason":"liveChatEnded"}]}})");
    const size_t polled = Requests("yt/liveChat/messages", "GET").size() + 1;
    ASSERT_TRUE(TickUntil([&] { return Requests("yt/liveChat/messages", "GET").size() == polled; }));
    EXPECT_EQ(Status(), "No live broadcast");
    ASSERT_NO_FATAL_FAILURE(PollBroadcast());
    for (int i = 0; i < 4; ++i) TickAndSettle();
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").size(), polled);
    EXPECT_EQ(PageState(), "nobroadcast|No live broadcast|/images/icons/valid-64.png");
}

// The first page of a chat holds its recent history: an hour-old command is not answered, and
// after a restart the bot's own last reply is not taken for a viewer's line; the streamer's
// own typed command (the bot writes as the same channel) still is.
TEST_F(YoutubeChat, TheFirstPageAfterJoiningAChatIsHistory) {
    Queue("GET", "yt/liveChat/messages", 200,
          Page({Item("old1", "UCold", "Oldie", "!hello"), Item("old2", "UCstreamer", "Me", "!hello")}));
    ASSERT_NO_FATAL_FAILURE(GoLive());
    EXPECT_TRUE(mSeen->mMsgs.empty());
    EXPECT_EQ(ViewerOf("UCold"), 0u);
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("new1", "UCnew", "Newbie", "!hello")})));
    ASSERT_EQ(mSeen->mMsgs.size(), 1u);
    EXPECT_STREQ(mSeen->mMsgs[0]->mNick.GetString(), "Newbie");

    // The bot replies; the program restarts before the reply comes back in a page.
    Queue("POST", "yt/liveChat/messages", 200, R"({"id":"own-1"})");
    mPlugin->API_SendLiveChat(cZKString("Hello Newbie!"));
    Settle();
    const std::string page = Setting("livechat_pagetoken");
    mPlugin->Shutdown();
    mPlugin = NewPlugin();
    Start();
    mPlugin->SetState(cQXYoutube::kStateOffline);
    Queue("GET", "yt/liveChat/messages", 200, Page({Item("own-1", "UCstreamer", "Me", "Hello Newbie!")}));
    ASSERT_NO_FATAL_FAILURE(GoLive());
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").back().mQuery,
              "part=id,snippet,authorDetails&profileImageSize=16&pageToken=" + page + "&liveChatId=chat1");
    EXPECT_EQ(mSeen->mMsgs.size(), 1u);
    EXPECT_EQ(ViewerOf("UCstreamer"), 0u) << "the bot's reply made a viewer";
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("typed", "UCstreamer", "Me", "!hello")})));
    ASSERT_EQ(mSeen->mMsgs.size(), 2u);
    EXPECT_STREQ(mSeen->mMsgs[1]->mText.GetString(), "!hello");
}

// One chat poll at a time: a live status answer while a poll is on its way sends no second one
// with the same page token.
TEST_F(YoutubeChat, OneChatPollAtATime) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const size_t before = Requests("yt/liveChat/messages", "GET").size();
    Hold("GET", "yt/liveChat/messages");
    for (int i = 0; i < 6 && !mPlugin->IsChatPollInFlight(); ++i) {
        if (mPlugin->GetNextChatPoll() != cQXYoutube::kNever) mNow = std::max(mNow, mPlugin->GetNextChatPoll());
        Tick();
        ASSERT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
    }
    ASSERT_TRUE(mPlugin->IsChatPollInFlight());
    ASSERT_TRUE(Pump([&] { return Requests("yt/liveChat/messages", "GET").size() == before + 1; }, 60000));
    // Every tick sees the answers of the ticks before it taken, whatever the pace of the wire:
    // the stand-in having written an answer does not mean the plugin has it, and the plugin
    // reacts to each answer over its next ticks. Only the held poll may wait. (The broadcast poll
    // of the live state's entry left with the held poll.)
    const auto othersTaken = [&] { return Pump([&] { return mNet->GetClient().GetRequestCount() == 1; }, 60000); };
    ASSERT_TRUE(othersTaken());
    // The broadcast poll answers "live" again while the chat poll waits.
    const size_t broadcasts = Requests("yt/liveBroadcasts").size();
    mNow += 15000;
    for (int i = 0; i < 6; ++i) {
        Tick();
        ASSERT_TRUE(othersTaken());
        mNow += 1000;
    }
    EXPECT_GT(Requests("yt/liveBroadcasts").size(), broadcasts);
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").size(), before + 1);
    // Its answer in, the next poll follows at the page's interval with the next page's token.
    Release("GET", "yt/liveChat/messages");
    Settle();
    EXPECT_FALSE(mPlugin->IsChatPollInFlight());
    mNow = std::max(mNow, mPlugin->GetNextChatPoll());
    TickAndSettle();
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").size(), before + 2);
}

TEST_F(YoutubeChat, ChatPagesBecomeChatLinesWithViewerRows) {
    ASSERT_NE(mPlugin->AddViewer(cZKString("UCbob"), cZKString("Bob"), false, kRoleViewer, cZKSystemTime{}), 0u);
    const uint32 bob = ViewerOf("UCbob");
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const size_t before = mSeen->mMsgs.size();
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m1", "UCann", "Ann", "hello"), Item("m2", "UCbob", "Bob", "hi all"),
                   Item("m3", "UCboss", "Boss", "welcome", "owner")},
                  R"("pollingIntervalMillis":2500)")));
    ASSERT_EQ(mSeen->mMsgs.size(), before + 3);
    const cChannelMsg& ann = *mSeen->mMsgs[before].Get();
    EXPECT_STREQ(ann.mNick.GetString(), "Ann");
    EXPECT_STREQ(ann.mText.GetString(), "hello");
    EXPECT_STREQ(ann.mIcon.GetString(), "https://img/UCann.png");
    EXPECT_STREQ(ann.mChannel.GetString(), "UCstreamer");
    EXPECT_STREQ(ann.mService.GetString(), "qxyoutube");
    // A new author's first line carries the viewer just made.
    EXPECT_NE(ann.mViewerId, 0u);
    EXPECT_EQ(ann.mViewerId, ViewerOf("UCann"));
    EXPECT_EQ(mSeen->mMsgs[before + 1]->mViewerId, bob);
    EXPECT_EQ(mSeen->mMsgs[before + 2]->mViewerId, ViewerOf("UCboss"));
    EXPECT_EQ(Select("SELECT serviceid||','||roles AS v FROM qxyoutube_viewer ORDER BY viewerid"),
              "UCbob,1|UCann,1|UCboss,32768");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer WHERE service='youtube'"), "3");
    EXPECT_EQ(Setting("chatHighwaterId"), "m1");
    EXPECT_EQ(Stored()->GetString(cAssetKey::FromText("chatHighwaterId")).GetString(), std::string("m1"));
    EXPECT_EQ(mPlugin->GetChatPollInterval(), 2500u);

    // The next page holds the high-water id second: only the line before it is new.
    const std::string token = Setting("livechat_pagetoken");
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m5", "UCcy", "Cy", "newer"), Item("m1", "UCann", "Ann", "hello"),
                   Item("m0", "UCann", "Ann", "older")}, R"("pollingIntervalMillis":2500)")));
    EXPECT_EQ(Requests("yt/liveChat/messages", "GET").back().mQuery,
              "part=id,snippet,authorDetails&profileImageSize=16&pageToken=" + token + "&liveChatId=chat1");
    ASSERT_EQ(mSeen->mMsgs.size(), before + 4);
    EXPECT_STREQ(mSeen->mMsgs.back()->mText.GetString(), "newer");
    EXPECT_EQ(Setting("chatHighwaterId"), "m5");

    // The bot's own line comes back: skipped once, yet it leads the page. A page without an
    // interval keeps the one in use.
    Queue("POST", "yt/liveChat/messages", 200, R"({"id":"own-1"})");
    mPlugin->API_SendLiveChat(cZKString("bot says"));
    Settle();
    ASSERT_EQ(mPlugin->GetSentMessageIds().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("own-1", "UCstreamer", "Me", "bot says"), Item("m6", "UCann", "Ann", "again")}, "")));
    ASSERT_EQ(mSeen->mMsgs.size(), before + 5);
    EXPECT_STREQ(mSeen->mMsgs.back()->mText.GetString(), "again");
    EXPECT_TRUE(mPlugin->GetSentMessageIds().empty());
    EXPECT_EQ(Setting("chatHighwaterId"), "own-1");
    EXPECT_EQ(mPlugin->GetChatPollInterval(), 2500u);
    // A page asking for 10 ms gets the floor.
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({}, R"("pollingIntervalMillis":10)")));
    EXPECT_EQ(mPlugin->GetChatPollInterval(), cQXYoutube::kMinChatPollInterval);
    EXPECT_EQ(Setting("chatHighwaterId"), "own-1");

    // A viewer whose application viewer is gone gets a fresh one.
    ASSERT_TRUE(cQXViewer::DeleteById(bob));
    mPlugin->AddViewer(cZKString("UCdan"), cZKString("Dan"), false, kRoleViewer, cZKSystemTime{});
    ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE serviceid='UCdan'"));
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m7", "UCdan", "Dan", "still here")})));
    const uint32 dan = ViewerOf("UCdan");
    EXPECT_NE(dan, 0u);
    EXPECT_EQ(mSeen->mMsgs.back()->mViewerId, dan);
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(dan)), "Dan");

    // An error answer stops the poll and forgets the chat.
    Queue("GET", "yt/liveChat/messages", 403, "{}");
    mNow = std::max(mNow, mPlugin->GetNextChatPoll());
    TickAndSettle();
    EXPECT_EQ(mPlugin->GetNextChatPoll(), cQXYoutube::kNever);
    EXPECT_EQ(Setting("livechatid"), "");
}

// An item the service sends malformed (a text message without its details, an item that is no
// object) is skipped with a log line; the items around it on the same page are answered.
TEST_F(YoutubeChat, AMalformedChatItemIsSkippedAndTheRestOfItsPageRead) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const size_t before = mSeen->mMsgs.size();
    const std::string noDetails =
        R"({"id":"m21","snippet":{"type":"textMessageEvent"},"authorDetails":{"channelId":"UCx","displayName":"X"}})";
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m22", "UCann", "Ann", "after"), noDetails, "5",
                                           Item("m20", "UCbob", "Bob", "before")})));
    ASSERT_EQ(mSeen->mMsgs.size(), before + 2);
    EXPECT_STREQ(mSeen->mMsgs[before]->mText.GetString(), "after");
    EXPECT_STREQ(mSeen->mMsgs[before + 1]->mText.GetString(), "before");
    EXPECT_EQ(Setting("chatHighwaterId"), "m22");
    // The next page is read from the token of this one.
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m23", "UCann", "Ann", "next"), Item("m22", "UCann", "Ann", "after")})));
    ASSERT_EQ(mSeen->mMsgs.size(), before + 3);
    EXPECT_STREQ(mSeen->mMsgs.back()->mText.GetString(), "next");
}

// Lines of a page read after the stop began are not taken: no viewer is made, nothing is posted,
// and they are counted as left; the next run takes lines again.
TEST_F(YoutubeChat, LinesReadAfterTheStopBeganAreNotTakenButCounted) {
    struct cClear {
        ~cClear() { qxplugin::ClearStop(); }
    } clear;
    ASSERT_NO_FATAL_FAILURE(GoLive());
    const size_t before = mSeen->mMsgs.size();
    qxplugin::BeginStop();
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m31", "UCcid", "Cid", "!join"), Item("m30", "UCdee", "Dee", "hi")})));
    EXPECT_EQ(mSeen->mMsgs.size(), before);
    EXPECT_EQ(ViewerOf("UCcid"), 0u);
    EXPECT_EQ(ViewerOf("UCdee"), 0u);
    EXPECT_EQ(qxplugin::UntakenLines(), 2u);
    qxplugin::ClearStop();
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m32", "UCcid", "Cid", "!join again")})));
    ASSERT_EQ(mSeen->mMsgs.size(), before + 1);
    EXPECT_NE(ViewerOf("UCcid"), 0u);
}

TEST_F(YoutubeChat, RepliesGoOutInPiecesCutAtCharacterBoundaries) {
    struct cCase {
        std::string mText;
        std::vector<size_t> mPieces;
    };
    std::string euros;
    for (int i = 0; i < 150; ++i) euros += "\xE2\x82\xAC";
    const cCase cases[] = {
        {std::string(450, 'a'), {200, 200, 50}},
        {euros, {198, 198, 54}},
        {std::string(200, 'b'), {200}},
        {"", {}},
        {std::string(199, 'c') + "\xC3\xA9", {199, 2}},
    };
    for (const cCase& c : cases) {
        const auto pieces = cQXYoutube::CutPieces(cZKString(c.mText.c_str()), cQXYoutube::kChatPieceBytes);
        std::vector<size_t> sizes;
        std::string joined;
        for (const cZKString& p : pieces) {
            sizes.push_back(p.Length());
            joined += p.GetString();
        }
        EXPECT_EQ(sizes, c.mPieces) << c.mText.size();
        EXPECT_EQ(joined, c.mText);
    }

    ASSERT_NO_FATAL_FAILURE(GoLive());
    Standing("POST", "yt/liveChat/messages", 200, R"({"id":"sent"})");
    // Without a live chat nothing is said.
    mPlugin->API_SendLiveChat(cZKString("quiet"));
    Settle();
    mPlugin->API_SendLiveChat(cZKString(std::string(450, 'a').c_str()));
    Settle();
    mPlugin->API_SendLiveChat(cZKString(euros.c_str()));
    Settle();
    const auto posts = Requests("yt/liveChat/messages", "POST");
    ASSERT_EQ(posts.size(), 7u);
    std::vector<size_t> sizes;
    for (size_t i = 1; i < posts.size(); ++i) {
        const Json::Value body = posts[i].Body();
        EXPECT_EQ(posts[i].mQuery, "part=snippet");
        EXPECT_EQ(posts[i].mType, "application/json");
        EXPECT_EQ(body["snippet"]["type"].asString(), "textMessageEvent");
        EXPECT_EQ(body["snippet"]["liveChatId"].asString(), "chat1");
        sizes.push_back(body["snippet"]["textMessageDetails"]["messageText"].asString().size());
    }
    std::sort(sizes.begin(), sizes.begin() + 3);
    std::sort(sizes.begin() + 3, sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 200, 200, 54, 198, 198}));

    // The bot's template is expanded once; a relayed line is said as it came; without the
    // bridge other services' chat stays away; "!link" lines are never relayed.
    const size_t before = Said().size();
    Deliver(Line("qx", "bot", "status $(qxyoutube_status)", kChannelMsgTemplate).Get());
    Deliver(Line("qx", "bot", "plain $(qxyoutube_status)").Get());
    Deliver(Line("qxtwitch", "bob", "a$(crlf)b").Get());
    Settings().SetBool(cAssetKey::FromText("enableChatBridge"), true);
    Deliver(Line("qxtwitch", "bob", "a$(crlf)b", kChannelMsgTemplate).Get());
    Deliver(Line("qxtwitch", "bob", "!link ABCDEFGH").Get());
    Deliver(Line("qx", "bot", "local", kChannelMsgLocal).Get());
    // A reply or notice addressed to another connector is that chat's alone; one addressed here
    // or to every connector ("qx") is said.
    const uint32 reply = kChannelMsgModerated | kChannelMsgReply;
    Deliver(Line("qx", "qx", "for twitch", reply, "qxtwitch").Get());
    Deliver(Line("qx", "qx", "for youtube", reply, "qxyoutube").Get());
    Deliver(Line("qx", "qx", "for every chat", reply, "qx").Get());
    const auto said = Said();
    ASSERT_EQ(said.size(), before + 5);
    EXPECT_EQ(said[before], "status youtube: live");
    EXPECT_EQ(said[before + 1], "plain $(qxyoutube_status)");
    EXPECT_EQ(said[before + 2], "[qxtwitch] bob: a$(crlf)b");
    EXPECT_EQ(said[before + 3], "for youtube");
    EXPECT_EQ(said[before + 4], "for every chat");
}

// A reply goes to the live chat its line was read from while that is the current one, and is not
// said once another broadcast's chat is; a line for every chat goes to the current one.
TEST_F(YoutubeChat, ARepliesChatIsTheLiveChatItsLineWasReadFrom) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("line1", "UCyuki", "Yuki", "!hello")})));
    ASSERT_EQ(mSeen->mMsgs.size(), 1u);
    EXPECT_STREQ(mSeen->mMsgs[0]->mChatId.GetString(), "chat1") << "a line carries the live chat it was read from";
    Standing("POST", "yt/liveChat/messages", 200, R"({"id":"sent"})");
    const uint32 reply = kChannelMsgModerated | kChannelMsgReply;
    const auto answer = [&](const char* text, const char* target, const char* chat) {
        tAutoRefCount<cChannelMsg> m = Line("qx", "qx", text, reply, target);
        m->mChatId = chat;
        Deliver(m.Get());
    };
    answer("to this chat", "qxyoutube", "chat1");
    answer("to an earlier chat", "qxyoutube", "chat0");
    answer("to every chat", "qx", "chat0");
    std::vector<std::string> chats;
    for (const auto& r : Requests("yt/liveChat/messages", "POST"))
        chats.push_back(r.Body()["snippet"]["textMessageDetails"]["messageText"].asString() + "@" +
                        r.Body()["snippet"]["liveChatId"].asString());
    EXPECT_EQ(chats, (std::vector<std::string>{"to this chat@chat1", "to every chat@chat1"}));
}

TEST_F(YoutubeChat, ModerationBansOnlyYoutubeViewersByIdOrChannel) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m1", "UCann", "Ann", "hello")})));
    const uint32 ann = ViewerOf("UCann");
    ASSERT_NE(ann, 0u);
    cQXViewer other;
    other.GenerateToken();
    other.mNick.Set("Ann");
    other.mService.Set("twitch");
    ASSERT_TRUE(other.Save());

    Queue("POST", "yt/liveChat/bans", 200,
          R"({"kind":"youtube#liveChatBan","id":"ban-1","snippet":{"type":"permanent","bannedUserDetails":{"channelId":"UCann"}}})");
    Deliver(Moderation("qxyoutube", ann, "Ann", kModerationBan).Get());
    auto bans = Requests("yt/liveChat/bans", "POST");
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].mQuery, "part=snippet");
    const youtubetest::cApiRequest expected{
        "", "", "", R"({"kind":"youtube#liveChatBan","snippet":{"liveChatId":"chat1","type":"permanent","bannedUserDetails":{"channelId":"UCann"}}})", "", ""};
    EXPECT_EQ(bans[0].Body(), expected.Body());
    EXPECT_NE(Select("SELECT xtradata AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(ann)).find("\"banId\":\"ban-1\""),
              std::string::npos);

    // A timeout aimed at every connector, for a viewer with a YouTube row.
    Deliver(Moderation("", ann, "", kModerationTimeout, 30).Get());
    bans = Requests("yt/liveChat/bans", "POST");
    ASSERT_EQ(bans.size(), 2u);
    EXPECT_EQ(bans[1].Body()["snippet"]["type"].asString(), "temporary");
    EXPECT_EQ(bans[1].Body()["snippet"]["banDurationSeconds"].asInt(), 30);

    // Nothing for another service, a viewer without a YouTube row, a display name or an unban.
    Deliver(Moderation("qxtwitch", ann, "Ann", kModerationBan).Get());
    Deliver(Moderation("", other.GetId(), "Ann", kModerationBan).Get());
    Deliver(Moderation("qxyoutube", 0, "Ann", kModerationBan).Get());
    Deliver(Moderation("qxyoutube", ann, "Ann", kModerationUnban).Get());
    EXPECT_EQ(Requests("yt/liveChat/bans", "POST").size(), 2u);

    // The streamer's moderation command aimed at a YouTube viewer by channel id.
    tAutoRefCount<cQXMod> mod(new ZK_NEW(kMemMisc, "cQXMod") cQXMod());
    ASSERT_TRUE(mod->Init(4));
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(cAssetKey::FromText("viewerid"), 0);
    vars->SetString(cAssetKey::FromText("service"), "qxyoutube");
    cZKString out;
    mScript->Expand(out, cZKString("$(qxmod_moderate,UCann,ban)"), vars.Get());
    ASSERT_TRUE(Pump([&] { return mHandler->GetQueueLength() == 0; }, 60000));
    Settle();
    bans = Requests("yt/liveChat/bans", "POST");
    ASSERT_EQ(bans.size(), 3u);
    EXPECT_EQ(bans[2].Body()["snippet"]["bannedUserDetails"]["channelId"].asString(), "UCann");
    EXPECT_EQ(bans[2].Body()["snippet"]["type"].asString(), "permanent");
    mod->Shutdown();
}

TEST_F(YoutubeChat, LinkMovesTheAuthorToTheTokensOwner) {
    mApp->mLoyalty = new ZK_NEW(kMemMisc, "cQXLoyalty") cQXLoyalty();
    ASSERT_TRUE(mApp->mLoyalty->Init(5));
    const uint32 currency = mApp->mLoyalty->GetConfig()->GetUint32(cAssetKey::FromText("defaultCurrency"), 0);
    ASSERT_NE(currency, 0u);
    auto owner = [](const char* nick) {
        cQXViewer v;
        v.GenerateToken();
        v.mNick.Set(nick);
        v.mService.Set("twitch");
        EXPECT_TRUE(v.Save());
        return v;
    };
    cQXViewer first = owner("Owner");
    const std::string token = first.mToken.Get().GetString();

    ASSERT_NO_FATAL_FAILURE(GoLive());
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m1", "UCann", "Ann", "hello")})));
    const uint32 old = ViewerOf("UCann");
    ASSERT_TRUE(mApp->mLoyalty->Deposit(old, currency, 50));
    const size_t lines = mSeen->mMsgs.size();

    // A wrong token changes nothing.
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m2", "UCann", "Ann", "!link ZZZZZZZZ")})));
    EXPECT_EQ(ViewerOf("UCann"), old);
    EXPECT_TRUE(Said().empty());

    // The right one, with blanks around it.
    Queue("POST", "yt/liveChat/messages", 200, R"({"id":"own-link"})");
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m3", "UCann", "Ann", "!link   " + token + "  ")})));
    EXPECT_EQ(ViewerOf("UCann"), first.GetId());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(old)), "0");
    EXPECT_EQ(Said(), (std::vector<std::string>{
                          "Ann, you have successfully linked your youtube Id to your other account(s). "}));
    EXPECT_TRUE(mApp->mLoyalty->Withdraw(first.GetId(), currency, 50));
    EXPECT_FALSE(mApp->mLoyalty->Withdraw(old, currency, 1));
    EXPECT_NE(Select("SELECT token AS v FROM qxviewer WHERE qxviewerid=" + std::to_string(first.GetId())), token);
    // Link lines are not chat lines.
    EXPECT_EQ(mSeen->mMsgs.size(), lines);

    // The used token is gone: another author trying it gets nothing.
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m4", "UCcy", "Cy", "!link " + token)})));
    const uint32 cy = ViewerOf("UCcy");
    EXPECT_NE(cy, 0u);
    EXPECT_NE(cy, first.GetId());
    EXPECT_EQ(Said().size(), 1u);

    // A first-time author's first line links at once; nothing of the new author is left over.
    cQXViewer second = owner("Second");
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("m5", "UCdee", "Dee", "!link " + std::string(second.mToken.Get().GetString()))})));
    EXPECT_EQ(ViewerOf("UCdee"), second.GetId());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer WHERE serviceid='UCdee'"), "0");
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxyoutube_viewer WHERE ifnull(serviceid,'')=''"), "0");
    EXPECT_EQ(Said().size(), 2u);

    // Five tries in ten minutes; the sixth is refused even with the right token.
    cQXViewer third = owner("Third");
    const std::string right = third.mToken.Get().GetString();
    std::vector<std::string> tries;
    for (int i = 0; i < 5; ++i) tries.push_back(Item("e" + std::to_string(i), "UCeve", "Eve", "!link WRONGxx" + std::to_string(i)));
    tries.push_back(Item("e5", "UCeve", "Eve", "!link " + right));
    ASSERT_NO_FATAL_FAILURE(PollChat(Page(tries)));
    EXPECT_NE(ViewerOf("UCeve"), third.GetId());
    mNow += cQXYoutube::kLinkWindowMs;
    ASSERT_NO_FATAL_FAILURE(PollChat(Page({Item("e6", "UCeve", "Eve", "!link " + right)})));
    EXPECT_EQ(ViewerOf("UCeve"), third.GetId());
}

}  // namespace
