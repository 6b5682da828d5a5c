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

// A clean stop a moment after a burst of Twitch chat lines, each a command whose answer goes
// through Helix (a whisper to the viewer, or a timeout of the viewer): every one the commands
// asked for reached the stand-in or is counted in the log as not sent, nothing else.
struct cHelixStopCase {
    const char* name;
    const char* script;    // the command's answer
    bool whisperReply;     // the answer is whispered
    const char* call;      // the Helix call that carries one ("POST /helix/...")
    const char* notSent;   // how the log counts those left: "twitch chat: N <notSent> #chan were not sent: ..."
    int viewers;
    int delayMs;           // from the burst to the stop: the scenario's timing, not a measure
    const char* control;   // the stand-in's control request before the burst (none when empty)
};
void PrintTo(const cHelixStopCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooTwitchHelixStopE2E : public ::testing::TestWithParam<cHelixStopCase>, protected cChatRig {};

TEST_P(ChirpadooTwitchHelixStopE2E, EachCallAskedForReachesTwitchOrIsCountedAsNotSent) {
    const cHelixStopCase& row = GetParam();
    std::vector<std::string> nicks;
    std::string burst;
    for (int i = 0; i < row.viewers; ++i) {
        nicks.push_back("hx" + std::to_string(i));
        burst += (burst.empty() ? "" : "\r\n") + ViewerLine(nicks.back(), "#chan", "!hx");
    }
    Json::Value plan;
    plan["lines"].append(ContinueStep());
    Json::Value step;
    step["send"] = burst;
    plan["lines"].append(step);
    ASSERT_TRUE(mCerts.Make(mInstall.Folder()));
    mTwitch = std::make_unique<cTwitchStandIn>(mInstall.Folder(), mCerts, plan);
    ASSERT_TRUE(mTwitch->Ready()) << mTwitch->Output();
    mInstall.Prepare(*mTwitch);
    if (HasFatalFailure()) return;
    for (int i = 0; i < row.viewers; ++i) SeedTwitchViewer(mInstall.Db(), nicks[i], 6000 + i, 0);
    mProgram = mInstall.Start(mCerts);
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    Json::Value command = ViewerCommand("!hx", row.script);
    command["whisperReply"] = row.whisperReply;
    mInstall.SetUpChat("chirpbot", "chan", {command});
    if (HasFatalFailure()) return;
    cTwitchStandIn& standIn = *mTwitch;
    ASSERT_TRUE(WaitFor([&] { return standIn.IrcHas(std::string("PRIVMSG #chan :") + kGreeting); }, kChatDeadline))
        << ReadFile(standIn.IrcLog());
    // The Helix calls the answers make are the signed-in account's: its id is known first.
    const auto helix = [&] {
        std::vector<Json::Value> calls;
        for (const std::string& line : Lines(ReadFile(standIn.HttpLog() + ".helix"))) calls.push_back(ParseJson(line));
        return calls;
    };
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json::Value& c : helix())
                if (c["path"].asString() == "/helix/users" && c["status"].asInt() == 200) return true;
            return false;
        },
        kChatDeadline));

    if (*row.control != '\0') {
        ASSERT_TRUE(standIn.Control(row.control));
    }
    ASSERT_TRUE(standIn.Continue());
    std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
    const auto stopAt = std::chrono::steady_clock::now();
    Stop();
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAt).count();

    // Asked for: the runs of the command (a line read after the stop began is not run).
    const int asked = std::stoi(Scalar(mInstall.Db(), "SELECT executioncount FROM qxcmds_cmd WHERE cmd='!hx'"));
    const std::string call(row.call);
    const std::string method = call.substr(0, call.find(' ')), path = call.substr(call.find(' ') + 1);
    int onWire = 0;
    for (const Json::Value& c : helix())
        if (c["method"].asString() == method && c["path"].asString().rfind(path, 0) == 0 && c["status"].asInt() >= 200 &&
            c["status"].asInt() < 300)
            ++onWire;
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(mInstall.Folder() + "/logs"))
        if (entry.is_regular_file()) logs += ReadFile(entry.path().string());
    int logged = 0;
    const std::regex counted(std::string("twitch chat: ([0-9]+) ") + row.notSent + " #chan were not sent: the bot stopped");
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), counted); it != std::sregex_iterator(); ++it)
        logged += std::stoi((*it)[1].str());
    std::printf("[ figures  ] %s: %d asked, %d on the wire, %d counted as not sent, stop %lld ms\n", row.name, asked,
                onWire, logged, static_cast<long long>(stopMs));
    EXPECT_GT(asked, 0) << "no command ran before the stop";
    EXPECT_EQ(onWire + logged, asked) << logs;
}

const cHelixStopCase kHelixStopCases[] = {
    {"Whispers20After50ms", "psst $(name)", true, "POST /helix/whispers", "whispers to viewers of", 20, 50, ""},
    {"Whispers20After300ms", "psst $(name)", true, "POST /helix/whispers", "whispers to viewers of", 20, 300, ""},
    {"Timeouts10After50ms", "/timeout $(name) 10", false, "POST /helix/moderation/bans", "moderation actions in", 10,
     50, ""},
    // Twitch's bucket empty for longer than the stop waits: none can go, each is counted.
    {"Whispers20Throttled", "psst $(name)", true, "POST /helix/whispers", "whispers to viewers of", 20, 50,
     "throttle?seconds=30"},
};
INSTANTIATE_TEST_SUITE_P(Rows, ChirpadooTwitchHelixStopE2E, ::testing::ValuesIn(kHelixStopCases),
                         [](const ::testing::TestParamInfo<cHelixStopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
