// A clean stop right after a YouTube chat page of 40 storing lines: every stored line's reply is
// written into the live chat or named in the log, and the stop's handover is one wait (the Twitch
// and Discord rows of the same case are beside their other stop tests).
#include <regex>

#include "chat_e2e_support.h"

namespace {

using namespace e2e;

class ChirpadooYouTubeStopBurstE2E : public ::testing::TestWithParam<int>, protected cChatRig {};

TEST_P(ChirpadooYouTubeStopBurstE2E, EachReplyOfAStoredLineIsWrittenOrLoggedAsNotSent) {
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan, true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *mYouTube;
    mInstall.SwitchOn("qxquote");
    mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!addquote $q", "$(qxquote_add, 1, $q)"),
                    "successful");
    mInstall.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    const auto pages = [&] {
        size_t n = 0;
        for (const Json::Value& r : youtube.Requests())
            if (r["method"].asString() == "GET" && r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) == 0)
                ++n;
        return n;
    };
    // Past the first page (the chat's history, never answered).
    ASSERT_TRUE(WaitFor([&] { return pages() > 1; }, kStartDeadline)) << youtube.Output();
    Json::Value lines(Json::arrayValue);
    for (int i = 0; i < 40; ++i) {
        Json::Value line;
        line["author"] = "UCsq" + std::to_string(i);
        line["name"] = "yq" + std::to_string(i);
        line["text"] = "!addquote words of yq" + std::to_string(i);
        lines.append(line);
    }
    const size_t before = pages();
    ASSERT_TRUE(youtube.SayOnOnePage(lines));
    // The stop counted from the poll that took them.
    ASSERT_TRUE(WaitFor([&] { return pages() > before; }, kStartDeadline));
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    const auto stopAt = std::chrono::steady_clock::now();
    Stop();
    // A figure for the note, not asserted: from the signal to the program's end.
    std::cout
        << "[ figure ] stop took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count()
        << " ms" << std::endl;

    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    const std::vector<std::string> said = youtube.Said();
    const std::string stored = Scalar(mInstall.Db(), "SELECT group_concat(quote, '|') || '|' FROM qxquote_quote");
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "yq" + std::to_string(i);
        if (stored.find("words of " + name + "|") == std::string::npos) continue;
        ++taken;
        const std::string reply = " " + name + " added";
        const bool written = std::any_of(said.begin(), said.end(),
                                         [&](const std::string& s) { return s.find(reply) != std::string::npos; });
        const std::regex logged("youtube chat: no answer before the stop for: [^\n]*" + reply);
        EXPECT_TRUE(written || std::regex_search(logs, logged)) << name << "\n" << ::testing::PrintToString(said);
    }
    const auto count = [&](const std::string& words) {
        size_t n = 0;
        for (size_t at = logs.find(words); at != std::string::npos; at = logs.find(words, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("stop: the chat connectors' replies were handed over"), count("stop: the stop began"))
        << "one handover line a stop";
    RecordProperty("taken", taken);
    RecordProperty("written", static_cast<int>(said.size()));
}

INSTANTIATE_TEST_SUITE_P(Delays, ChirpadooYouTubeStopBurstE2E, ::testing::Values(0, 50, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "After" + std::to_string(info.param) + "ms";
                         });

}  // namespace
