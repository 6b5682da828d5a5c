// The poll plugin's dashboard widget with the real websocket server and a python3-websockets
// dashboard client, the results it is sent, and the image upload through the real web server.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../common/vqscript/test/script_test_support.h"
#include "poll_test_support.h"
#include "zkassetfactory.h"

namespace {

using polltest::PollTest;

// Runs the poll plugin against real sockets: answers go in through poll commands, settings through
// the config route or a curl upload, and what comes out is checked in the messages a dashboard
// client received, in the log, in the settings, in the database and on disk. The widget tests
// share an order: create the polls, start the server and the dashboard, pump until the client is
// counted, cause the changes, then stop the dashboard to get its messages. Ticks happen only where
// a test calls Update, so the number of results messages is exact.
class PollLive : public PollTest {
protected:
    bool RealSockets() const override { return true; }
    void SwitchWidgetOn() {
        Settings().SetBool(cAssetKey::FromText("enableWidget_qxpoll"), true);
        KnowWidget();
    }
    // The controls of the messages, in order ("items" for a contents message).
    static std::vector<std::string> Controls(const std::vector<Json::Value>& messages) {
        std::vector<std::string> out;
        // A message without a control gives an empty string instead of being skipped, so the list
        // keeps one entry per message and an unexpected one fails the comparison.
        for (const Json::Value& m : messages) out.push_back(m["control"].asString());
        return out;
    }
};

TEST_F(PollLive, ASubscribedDashboardGetsTheWidgetThenResultsOncePerTickAndReportsItsPlace) {
    SwitchWidgetOn();
    const uint32 broken = AddPoll("broken", cQXPoll_Question::kChoice, 0);
    // The poll stays enabled with unreadable choices, so each time results are built it is tried
    // again and logged again.
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET data='{not json' WHERE questionid=" + std::to_string(broken)));
    const uint32 ten = AddPoll("ten", cQXPoll_Question::kChoice, 10);
    const uint32 words = AddPoll("words", cQXPoll_Question::kText);
    AddPoll("off", cQXPoll_Question::kChoice, 2);
    ASSERT_TRUE(Exec("UPDATE qxpoll_question SET isenabled=0 WHERE name='off'"));
    // An answer left from a choice since removed.
    ASSERT_TRUE(Exec("INSERT INTO qxpoll_answer (questionid, viewerid, answer, answeredts) VALUES (" +
                     std::to_string(ten) + ", 3, '11', '2026-01-01 00:00:00')"));

    const uint16 port = StartPlain();
    // Capturing starts before the dashboard connects, because the first results message already
    // logs the broken poll once.
    scripttest::cLogCapture log;
    StartDashboard(port, {R"({"feed":"qxpoll","control":"widgetPosition","message":{"top":40,"left":12}})",
                          R"({"feed":"qxpoll","control":"widgetSize","message":{"width":300,"height":"tall"}})",
                          R"({"feed":"qxpoll","control":"Next"})"});
    // Waiting for the stored position as well as the client shows that the dashboard's own
    // messages are being handled before the answers start.
    ASSERT_TRUE(Pump([&] {
        return mPoll->GetWidget().GetClients() == 1 && Settings().GetSint32(cAssetKey::FromText("widgetPosX")) == 40;
    }, 120000));
    // Fifty answers within one tick: one results message on the next tick, none on the one after.
    for (int i = 0; i < 50; ++i) Poll(std::to_string(ten) + ", $answer", 20 + i, "v", i % 5 == 0 ? "10" : "2");
    Poll(std::to_string(words) + ", $answer", 9, "v", "red & <blue");
    mPoll->Update(1, 0.f);
    // Nothing changed since tick 1, so a message sent here would show up as a third "items" below.
    mPoll->Update(2, 0.f);
    const std::vector<Json::Value> messages = StopDashboard();

    EXPECT_EQ(Controls(messages), (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "items", "items"}));
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0]["service"].asString(), "qxpoll");
    EXPECT_EQ(messages[0]["feed"].asString(), "dashboard");
    EXPECT_EQ(messages[0]["widget"].asString(), "qxpoll");
    EXPECT_EQ(messages[0]["data"]["src"].asString(), "/plugin/qxpoll/widget.html");
    EXPECT_EQ(messages[3]["feed"].asString(), "qxpoll");
    // The broken poll loses only its own item, with one log line; the disabled one is not shown.
    const Json::Value& first = messages[3]["items"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["id"].asUInt(), ten);
    // The one answer is the stored '11': it counts in the total although no listed choice has that
    // number.
    EXPECT_EQ(first[0]["totalanswers"].asUInt(), 1u);
    std::vector<std::string> order;
    for (const Json::Value& a : first[0]["answers"]) order.push_back(a["answer"].asString());
    // Choices come in text order of their numbers, "10" before "2", so index 1 is c10 and index 2
    // is c2 in the checks below.
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c10", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}));
    EXPECT_EQ(first[1]["type"].asString(), "text");
    // A text poll has no "answers" member until somebody has answered; the second message has one.
    EXPECT_FALSE(first[1].isMember("answers"));
    const Json::Value& after = messages[4]["items"];
    ASSERT_EQ(after.size(), 2u);
    // The 50 new answers plus the stored '11' make 51, which is also the divisor of the shares: 40
    // of 51 is 78.4, sent as 78.
    EXPECT_EQ(after[0]["totalanswers"].asUInt(), 51u);
    EXPECT_EQ(after[0]["answers"][1]["votes"].asUInt(), 10u);  // "10"
    EXPECT_EQ(after[0]["answers"][1]["share"].asUInt(), 20u);  // 10 of 51, rounded
    EXPECT_EQ(after[0]["answers"][2]["votes"].asUInt(), 40u);  // "2"
    EXPECT_EQ(after[0]["answers"][2]["share"].asUInt(), 78u);
    EXPECT_EQ(after[0]["answers"][0]["votes"].asUInt(), 0u);
    // The viewer's text arrives with & and < escaped, so the widget can show it as HTML without it
    // becoming markup.
    EXPECT_EQ(after[1]["answers"][0]["answer"].asString(), "red &amp; &lt;blue");
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("convert data to json failed") != std::string::npos; }),
              2) << "one line per results message";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("unknown control: Next") != std::string::npos; }),
              1);
    // The place is stored; a size that is no whole number is not.
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetPosX")), 40);
    EXPECT_EQ(Settings().GetSint32(cAssetKey::FromText("widgetPosY")), 12);
    // The width 300 is a whole number by itself, but the height "tall" keeps it from being stored
    // too.
    EXPECT_FALSE(Settings().IsSwitchPresent(cAssetKey::FromText("widgetW")));
}

TEST_F(PollLive, NothingIsSentWithTheWidgetOffOrWithoutAClient) {
    KnowWidget();
    const uint32 id = AddPoll("p", cQXPoll_Question::kChoice, 2);
    // No client: an answer and the settings' switch send nothing (and count no client).
    Settings().SetBool(cAssetKey::FromText("enableWidget_qxpoll"), true);
    Poll(std::to_string(id) + ", $answer", 1, "a", "1");
    mPoll->Update(1, 0.f);
    EXPECT_EQ(mPoll->GetWidget().GetClients(), 0);
    // Switched off before the dashboard connects, so its arrival must not bring an "add"; the
    // first one has to come from the settings page below.
    Settings().SetBool(cAssetKey::FromText("enableWidget_qxpoll"), false);
    const uint16 port = StartPlain();
    StartDashboard(port, {});
    ASSERT_TRUE(Pump([&] { return mPoll->GetWidget().GetClients() == 1; }, 120000));
    Poll(std::to_string(id) + ", $answer", 1, "a", "2");
    // A client is there and an answer is new, so only the switched-off widget holds the message
    // back on this tick.
    mPoll->Update(2, 0.f);
    // Switched on from the settings page: the widget comes; off: it goes.
    Json::Value on(Json::objectValue);
    on["enableWidget_qxpoll"] = true;
    Post("/plugin/qxpoll/config/plugin", on);
    Post("/plugin/qxpoll/config/plugin", on);  // unchanged: the results again
    on["enableWidget_qxpoll"] = false;
    Post("/plugin/qxpoll/config/plugin", on);
    const std::vector<Json::Value> messages = StopDashboard();
    EXPECT_EQ(Controls(messages),
              (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "items", "items", "remove"}));
    ASSERT_EQ(messages.size(), 6u);
    // Viewer 1 answered twice, "1" before the client came and "2" while the widget was off; both
    // count, so nothing is lost by not being sent.
    EXPECT_EQ(messages[3]["items"][0]["totalanswers"].asUInt(), 2u);
}

TEST_F(PollLive, AnUploadedImageBecomesTheActivePollImageAndItsRemovalClearsIt) {
    RegisterAssetFactory();
    SetText("mediaPath", mRoot + "/htdocs/media");
    SetText("mediaSubPath", "/media");
    SetText("AppUserPath", mRoot + "/user");
    std::filesystem::create_directories(mRoot + "/user");
    // The first function turns a media id into its web path, false when there is no such row; the
    // second deletes the row. The removal at the end of the test depends on both.
    mHttpd->SetMediaRemover(
        [](uint32 id, cZKString& webPath) {
            cMedia media;
            if (!media.SelectById(id)) return false;
            webPath = media.mFilename.Get();
            return true;
        },
        [](uint32 id) { return cMedia::Delete(id); });
    const uint16 port = StartPlain();
    // The eight-byte PNG signature is followed by filler: enough to be accepted as an upload,
    // though not a picture that could be decoded.
    nettest::WriteFile(mRoot + "/img.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'));
    const std::string out = mRoot + "/upload.json";
    ASSERT_EQ(Run("curl -s -o '" + out + "' -F 'activePollImage_files=@" + mRoot + "/img.png' http://127.0.0.1:" +
                  std::to_string(port) + "/media/qxpoll"),
              0);
    const Json::Value answer = ParseJson(nettest::ReadFile(out));
    // The media row keeps the form field's full name, with "_files"; the setting checked next is
    // the name without it, and holds the row's id as text.
    const std::string id = Select("SELECT id AS v FROM qxmedia_media WHERE asset='activePollImage_files'");
    ASSERT_FALSE(id.empty()) << answer.toStyledString();
    EXPECT_EQ(std::string(Settings().GetString(cAssetKey::FromText("activePollImage")).GetString()), id);
    EXPECT_EQ(answer["files"][0]["deleteUrl"].asString(), "/media/qxpoll?id=" + id);
    ASSERT_TRUE(std::filesystem::exists(mRoot + "/htdocs/media/qxpoll/img.png"));
    const Json::Value removed = Requests(port, [&] {
        Json::Value list(Json::arrayValue);
        list.append(Request("DELETE", "/media/qxpoll?id=" + id));
        return list;
    }());
    // The removal must clear all three traces of the upload: the setting, the media row and the
    // file on disk.
    EXPECT_LT(removed[0]["status"].asInt(), 300) << removed.toStyledString();
    EXPECT_EQ(Settings().GetString(cAssetKey::FromText("activePollImage")).Length(), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxmedia_media"), "0");
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/htdocs/media/qxpoll/img.png"));
}

}  // namespace
