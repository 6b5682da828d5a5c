// A reply, a moderation notice and a timeout go to the chat of the line they answer: lines
// waiting in the program when the streamer changes the chat are answered in the old chat or
// logged as left, never in the new one; a timeout is made in the room where the viewer spammed.
#include <filesystem>
#include <regex>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

// The room ids the Twitch stand-in gives the two rooms' accounts.
constexpr const char* kOldRoomId = "5000";
constexpr const char* kNewRoomId = "5001";

// A viewer's line in `room` with the tags Twitch sends, the room's id among them.
std::string RoomLine(const std::string& nick, const std::string& room, const std::string& roomId, int userId,
                     const std::string& text) {
    return "@badge-info=;badges=;color=#1E90FF;display-name=" + nick + ";emotes=;first-msg=0;mod=0;room-id=" + roomId +
           ";subscriber=0;turbo=0;user-id=" + std::to_string(userId) + ";user-type= :" + nick + "!" + nick + "@" +
           nick + ".tmi.twitch.tv PRIVMSG " + room + " :" + text;
}

// The sum of the counts the log's lines "<who>: N replies to <chat> were not sent" give.
size_t LeftReplies(const std::string& logs, const std::string& who, const std::string& chat) {
    size_t left = 0;
    const std::regex line(who + ": ([0-9]+) replies to " + chat + " were not sent");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), line); it != std::sregex_iterator(); ++it)
        left += std::stoul((*it)[1].str());
    return left;
}

std::string Logs(const std::string& folder) {
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    return logs;
}

// Twitch: 30 viewers' "!hello" and 5 link spammers in #rb0 in one read, the connection page
// saved with "rb1" at that moment.
class ChirpadooReplyChatE2E : public ChatE2E {};

TEST_F(ChirpadooReplyChatE2E, TwitchRepliesAndTimeoutsOfLinesReadBeforeAChannelChangeStayInTheOldRoom) {
    std::string burst;
    int userId = 7100;
    for (int i = 0; i < 30; ++i)
        burst +=
            (burst.empty() ? "" : "\r\n") + RoomLine("hv" + std::to_string(i), "#rb0", kOldRoomId, ++userId, "!hello");
    for (int i = 0; i < 5; ++i)
        burst +=
            "\r\n" + RoomLine("sp" + std::to_string(i), "#rb0", kOldRoomId, ++userId, "visit spam.example.com now");
    Json::Value plan;
    plan["account"] = "chirpbot";
    plan["users"]["rb0"] = kOldRoomId;
    plan["users"]["rb1"] = kNewRoomId;
    plan["users"]["chirpbot"] = "9001";
    plan["lines"].append(ContinueStep());
    Json::Value step;
    step["send"] = burst;
    step["expect_start"] = "";
    plan["lines"].append(step);
    Launch(plan);
    if (HasFatalFailure()) return;
    cChatInstall& install = mInstall;
    cTwitchStandIn& standIn = *mTwitch;
    install.SetUpChat("chirpbot", "rb0", {ViewerCommand("!hello", "Hello $(name)!")}, LinkTimeoutModeration());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #rb0"); }, kStartDeadline)) << ReadFile(standIn.IrcLog());
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas(std::string("PRIVMSG #rb0 :") + kGreeting); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());

    // The lines, and the change at once.
    ASSERT_TRUE(standIn.Continue());
    Json::Value connection;
    connection["client_id"] = "e2e-client";
    connection["client_secret"] = "";
    connection["botname"] = "chirpbot";
    connection["channel"] = "rb1";
    install.PostOk("/plugin/qxtwitch/config/twitch", connection);
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas("JOIN #rb1"); }, kStartDeadline)) << ReadFile(standIn.IrcLog());

    const auto bans = [&] {
        std::vector<std::string> paths;
        for (const Json::Value& r : standIn.HttpRequests())
            if (r["method"].asString() == "POST" && r["path"].asString().rfind("/helix/moderation/bans", 0) == 0)
                paths.push_back(r["path"].asString());
        return paths;
    };
    // Every spammer's timeout has gone to Helix (none is dropped: the room they spammed is known).
    EXPECT_TRUE(WaitFor([&] { return bans().size() >= 5; }, kChatDeadline)) << ::testing::PrintToString(bans());
    // Whatever was left is logged once the left replies stop coming (a second after the last).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Stop();

    const std::vector<std::string> wire = standIn.IrcLines();
    size_t inOld = 0;
    for (const std::string& line : wire) {
        EXPECT_NE(line.rfind("PRIVMSG #rb1", 0), 0u) << "a reply in the new room: " << line;
        if (line.rfind("PRIVMSG #rb0 :Hello hv", 0) == 0 || line.rfind("PRIVMSG #rb0 :sp", 0) == 0) ++inOld;
    }
    const size_t left = LeftReplies(Logs(install.Folder()), "twitch chat", "#rb0");
    EXPECT_EQ(inOld + left, 35u) << "30 answers and 5 notices, each in the old room or logged as left\n"
                                 << ::testing::PrintToString(wire);
    const std::vector<std::string> sent = bans();
    EXPECT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
    for (const std::string& path : sent)
        EXPECT_EQ(path, std::string("/helix/moderation/bans?broadcaster_id=") + kOldRoomId + "&moderator_id=9001");
    RecordProperty("in_old_room", static_cast<int>(inOld));
    RecordProperty("left", static_cast<int>(left));
}

// YouTube: a page of 20 viewers' "!hello" handed out just as a second live broadcast is listed
// first (its answer goes with the page's), so that the live chat changes: each reply is written
// into the chat it was read from or logged as left, none into the new one.
TEST_F(ChirpadooReplyChatE2E, YouTubeRepliesOfAPageReadBeforeTheLiveChatChangedStayInTheOldChat) {
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan, true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *mYouTube;
    mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!hello", "Hello $(name)!"), "successful");
    mInstall.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    const auto asked = [&](const std::string& path) {
        size_t n = 0;
        for (const Json::Value& r : youtube.Requests())
            if (r["method"].asString() == "GET" && r["path"].asString().rfind(path, 0) == 0) ++n;
        return n;
    };
    // Past the first page (the chat's history), with a broadcast poll held at the stand-in.
    ASSERT_TRUE(WaitFor([&] { return asked("/youtube/v3/liveChat/messages") > 1; }, kStartDeadline))
        << youtube.Output();
    ASSERT_TRUE(youtube.HoldBroadcasts(true));
    const size_t polls = asked("/youtube/v3/liveBroadcasts");
    ASSERT_TRUE(WaitFor([&] { return asked("/youtube/v3/liveBroadcasts") > polls; }, kStartDeadline));
    Json::Value lines(Json::arrayValue);
    for (int i = 0; i < 20; ++i) {
        Json::Value line;
        line["author"] = "UCyv" + std::to_string(i);
        line["name"] = "yv" + std::to_string(i);
        line["text"] = "!hello";
        lines.append(line);
    }
    ASSERT_TRUE(youtube.Broadcast("second"));
    ASSERT_TRUE(youtube.SayOnOnePage(lines));
    // The new chat is read; whatever was left is logged a second after the last one.
    ASSERT_TRUE(WaitFor(
        [&] {
            return asked(
                       "/youtube/v3/liveChat/"
                       "messages?part=id,snippet,authorDetails&profileImageSize=16&liveChatId=chat2") > 0;
        },
        kStartDeadline))
        << youtube.Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Stop();

    size_t inOld = 0;
    for (const Json::Value& r : youtube.Requests()) {
        if (r["method"].asString() != "POST" || r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) != 0)
            continue;
        const Json::Value snippet = ParseJson(r["body"].asString())["snippet"];
        const std::string text = snippet["textMessageDetails"]["messageText"].asString();
        if (text.rfind("Hello yv", 0) != 0) continue;
        EXPECT_EQ(snippet["liveChatId"].asString(), "chat1") << "a reply in the new chat: " << text;
        if (snippet["liveChatId"].asString() == "chat1") ++inOld;
    }
    const size_t left = LeftReplies(Logs(mInstall.Folder()), "youtube chat", "chat1");
    EXPECT_EQ(inOld + left, 20u) << "each reply in the old chat or logged as left";
    RecordProperty("in_old_chat", static_cast<int>(inOld));
    RecordProperty("left", static_cast<int>(left));
}

// YouTube: a page of 20 viewers' "!addquote" lines, and the chat ending with it in one of the
// ways it ends: each stored quote's reply is written into the chat or counted in the log as not
// sent, nothing else.
struct cChatEnd {
    const char* mName;
    // What the page brings besides the lines (see SayOnOnePage), and the state set once the page
    // was taken ("" for none).
    const char* mWithPage;
    const char* mAfterPage;
};

class ChirpadooYouTubeChatEndE2E : public ::testing::TestWithParam<cChatEnd>, protected cChatRig {};

TEST_P(ChirpadooYouTubeChatEndE2E, EachStoredLinesReplyIsWrittenOrCountedAsNotSent) {
    const cChatEnd& end = GetParam();
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan, true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *mYouTube;
    mInstall.SwitchOn("qxquote");
    mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!addq $q", "$(qxquote_add, 1, $q)"), "successful");
    mInstall.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    const auto asked = [&](const std::string& path) {
        size_t n = 0;
        for (const Json::Value& r : youtube.Requests())
            if (r["method"].asString() == "GET" && r["path"].asString().rfind(path, 0) == 0) ++n;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return asked("/youtube/v3/liveChat/messages") > 1; }, kStartDeadline))
        << youtube.Output();
    if (std::string(end.mWithPage) == "broadcast-ended") {
        // A broadcasts poll held at the stand-in, answered as the page goes.
        ASSERT_TRUE(youtube.HoldBroadcasts(true));
        const size_t polls = asked("/youtube/v3/liveBroadcasts");
        ASSERT_TRUE(WaitFor([&] { return asked("/youtube/v3/liveBroadcasts") > polls; }, kStartDeadline));
    }
    Json::Value lines(Json::arrayValue);
    for (int i = 0; i < 20; ++i) {
        Json::Value line;
        line["author"] = "UCce" + std::to_string(i);
        line["name"] = "ce" + std::to_string(i);
        line["text"] = "!addq words of ce" + std::to_string(i);
        lines.append(line);
    }
    const size_t before = asked("/youtube/v3/liveChat/messages");
    ASSERT_TRUE(youtube.SayOnOnePage(lines, end.mWithPage));
    ASSERT_TRUE(WaitFor([&] { return asked("/youtube/v3/liveChat/messages") > before; }, kStartDeadline));
    if (end.mAfterPage[0] != '\0') {
        ASSERT_TRUE(youtube.Broadcast(end.mAfterPage));
    }

    const auto stored = [&] {
        return std::stoul(Scalar(mInstall.Db(), "SELECT count(*) FROM qxquote_quote WHERE quote LIKE 'words of ce%'"));
    };
    const auto written = [&] {
        size_t n = 0;
        for (const std::string& s : youtube.Said())
            if (std::regex_search(s, std::regex(" ce[0-9]+ added"))) ++n;
        return n;
    };
    const auto left = [&] { return LeftReplies(Logs(mInstall.Folder()), "youtube chat", "chat1"); };
    // Each reply gone somewhere (a left count is logged a second after the last); the store is
    // read once the program has ended.
    WaitFor([&] { return written() + left() >= 20; }, kChatDeadline);
    Stop();
    EXPECT_EQ(stored(), 20u);
    EXPECT_EQ(written() + left(), stored()) << ::testing::PrintToString(youtube.Said());
    RecordProperty("written", static_cast<int>(written()));
    RecordProperty("left", static_cast<int>(left()));
}

INSTANTIATE_TEST_SUITE_P(Ends, ChirpadooYouTubeChatEndE2E,
                         ::testing::Values(cChatEnd{"ChatEndedInTheSamePage", "chat-ended", ""},
                                           cChatEnd{"BroadcastNoLongerLiveRightAfterThePage", "broadcast-ended", ""},
                                           cChatEnd{"ChatEndedOnePollLater", "", "chat-gone"}),
                         [](const ::testing::TestParamInfo<cChatEnd>& info) { return info.param.mName; });

}  // namespace
