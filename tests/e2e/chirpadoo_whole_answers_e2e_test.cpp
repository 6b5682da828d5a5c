// A service's answer longer than the network reads at once (about 128 KiB) reaches the plugin
// whole: a busy YouTube live chat's page of hundreds of lines is read and every line answered,
// and a page too large to read is logged once and asked for again in the smallest pages, so the
// chat goes on. The program's callers of outgoing requests, taken from its source, all read their
// answers whole but the one that stores a download part by part.
#include <regex>

#include "chat_e2e_support.h"
#include "hue_standin.h"

namespace {

using namespace e2e;

// The live chat page polls the stand-in saw, in order.
std::vector<std::string> ChatPolls(const cYouTubeStandIn& youtube) {
    std::vector<std::string> out;
    for (const Json::Value& r : youtube.Requests())
        if (r["method"].asString() == "GET" && r["path"].asString().rfind("/youtube/v3/liveChat/messages", 0) == 0)
            out.push_back(r["path"].asString());
    return out;
}

std::string ProgramLog(const std::string& folder) {
    std::string logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/logs"))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("chirpadoo.syslog", 0) == 0)
            logs += ReadFile(entry.path().string());
    return logs;
}

size_t Count(const std::string& text, const std::string& words) {
    size_t n = 0;
    for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
}

struct cPageCase {
    const char* name;
    int lines;     // viewers' lines on one page
    int oversize;  // bytes of a page answered once before it (0: none)
};
void PrintTo(const cPageCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooWholeAnswerE2E : public ::testing::TestWithParam<cPageCase>, protected cChatRig {};

TEST_P(ChirpadooWholeAnswerE2E, EveryLineOfALongLiveChatPageIsAnsweredOnce) {
    const cPageCase& row = GetParam();
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    Launch(plan, true);
    if (HasFatalFailure()) return;
    cYouTubeStandIn& youtube = *mYouTube;
    mInstall.PostOk("/plugin/qxcmds/config/command", ViewerCommand("!echo $q", "heard $(name): $($q)"), "successful");
    mInstall.SetUpYouTube("UCstreamer");
    if (HasFatalFailure()) return;
    // Past the first page (the chat's history, never answered).
    ASSERT_TRUE(WaitFor([&] { return ChatPolls(youtube).size() > 1; }, kStartDeadline)) << youtube.Output();
    const size_t logFrom = ProgramLog(mInstall.Folder()).size();
    if (row.oversize > 0) {
        ASSERT_EQ(
            Curl(youtube.BaseUrl() + "/control/oversize?bytes=" + std::to_string(row.oversize), "-k -X POST").status,
            200);
    }
    // Lines long enough that the page is several of the network's parts.
    Json::Value lines(Json::arrayValue);
    for (int i = 0; i < row.lines; ++i) {
        Json::Value line;
        line["author"] = "UCwa" + std::to_string(i);
        line["name"] = "wa" + std::to_string(i);
        line["text"] = "!echo line " + std::to_string(i) + " of a busy chat, said while the stream is at its best";
        lines.append(line);
    }
    const size_t pollsBefore = ChatPolls(youtube).size();
    ASSERT_TRUE(youtube.SayOnOnePage(lines));
    const auto answered = [&] {
        std::set<std::string> seen;
        for (const std::string& said : youtube.Said())
            if (said.rfind("heard ", 0) == 0) seen.insert(said);
        return seen;
    };
    const bool all =
        WaitFor([&] { return answered().size() >= static_cast<size_t>(row.lines); }, std::chrono::seconds(120));
    // A line said after the page is answered too: the chat goes on.
    ASSERT_TRUE(youtube.Say("UCafter", "after", "!echo the line after"));
    const bool after = WaitFor(
        [&] {
            for (const std::string& said : youtube.Said())
                if (said == "heard after: the line after") return true;
            return false;
        },
        std::chrono::seconds(60));
    Stop();
    EXPECT_TRUE(all) << answered().size() << " of " << row.lines << " lines answered";
    EXPECT_TRUE(after) << "the line said after the page was not answered";
    // Each line answered once.
    std::map<std::string, int> times;
    for (const std::string& said : youtube.Said())
        if (said.rfind("heard ", 0) == 0) ++times[said];
    for (const auto& [said, n] : times) EXPECT_EQ(n, 1) << said;
    // Each page's token is asked for once: the poll after a page asks for the next.
    const std::vector<std::string> polls = ChatPolls(youtube);
    std::map<std::string, int> tokens;
    for (size_t i = pollsBefore; i < polls.size(); ++i) {
        std::smatch m;
        if (std::regex_search(polls[i], m, std::regex("[?&]pageToken=([^&]+)"))) ++tokens[m[1].str()];
    }
    const std::string log = ProgramLog(mInstall.Folder()).substr(logFrom);
    if (row.oversize == 0) {
        for (const auto& [token, n] : tokens)
            EXPECT_EQ(n, 1) << "the page " << token << " was asked for " << n << " times";
        EXPECT_EQ(Count(log, "could not be read"), 0u) << log;
    } else {
        // One line naming the host and the size; the page asked for again in the smallest pages.
        EXPECT_EQ(Count(log, "is larger than the 16777216 bytes taken"), 1u) << log;
        EXPECT_EQ(Count(log, "an answer from 127.0.0.1 is larger than the 16777216 bytes taken (" +
                                 std::to_string(row.oversize) + " bytes)"),
                  1u)
            << log;
        EXPECT_EQ(Count(log, "a live chat page could not be read"), 1u) << log;
        size_t small = 0;
        for (size_t i = pollsBefore; i < polls.size(); ++i)
            if (polls[i].find("maxResults=200") != std::string::npos) ++small;
        EXPECT_GE(small, 1u) << "the page was not asked for again in the smallest pages";
    }
    EXPECT_EQ(Count(log, "body is not JSON"), 0u) << log;
}

const cPageCase kPageCases[] = {
    {"ThreeHundredLines", 300, 0},
    {"AThousandLines", 1000, 0},
    {"TwentyMiBOnceThenAPage", 300, 20 * 1024 * 1024},
};
INSTANTIATE_TEST_SUITE_P(Pages, ChirpadooWholeAnswerE2E, ::testing::ValuesIn(kPageCases),
                         [](const ::testing::TestParamInfo<cPageCase>& info) { return std::string(info.param.name); });

// The program's outgoing requests that hand a completion over, taken from its source: every one
// goes through SendHTTP (which gathers a long answer before its caller reads it) but the update's
// package download and manifest, which take the parts as they come. A caller added that reads
// parts is a row this table does not know.
TEST(ChirpadooWholeAnswerCallers, EveryCallerReadsItsAnswerWholeButTheDownloadsParts) {
    const std::map<std::string, int> partsReaders = {{"app_chirpadoo/app/src/chirpadoo_update.cpp", 2}};
    std::map<std::string, int> parts, whole;
    for (const char* top : {"common", "app_chirpadoo", "plugins"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(zktest::SourcePath(top))) {
            const std::string path = entry.path().string();
            if (!entry.is_regular_file() || entry.path().extension() != ".cpp" ||
                path.find("/test/") != std::string::npos)
                continue;
            const std::string text = ReadFile(path);
            const std::string name = std::filesystem::relative(entry.path(), zktest::SourcePath("")).string();
            if (const size_t n = Count(text, "SendHTTPInParts(")) parts[name] += static_cast<int>(n);
            if (const size_t n = Count(text, "SendHTTP(")) whole[name] += static_cast<int>(n);
        }
    }
    // The network layer's own definitions and forwarding are not callers.
    for (const char* own : {"common/zknet/src/zknetman.cpp", "common/zknet/src/zknetclient.cpp"}) {
        parts.erase(own);
        whole.erase(own);
    }
    EXPECT_EQ(parts, partsReaders) << "a caller reads an answer in parts: it must gather it, or be listed here";
    // The callers that read whole answers, for the record: the connectors, the shared requests
    // helper (Steam, lyrics, PayPal, SMS, Gracenote, Pastebin, Smashcast), Hue, the commands'
    // web token, the sign-in helper.
    EXPECT_GE(whole.size(), 9u) << ::testing::PrintToString(whole);
    for (const auto& [file, n] : whole) std::printf("[ caller   ] %s: %d\n", file.c_str(), n);
}

// A Hue bridge's scene list of about 300 KiB (200 scenes, each with the actions of 8 of its 60
// lamps), read whole when the bridge is paired: every scene is listed.
TEST(ChirpadooWholeAnswerHue, ABridgesLongSceneListIsReadWhole) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cHueStandIn hue(install.Folder() + "/hue", certs);
    ASSERT_TRUE(hue.Started()) << hue.Output();
    Json::Value plan;
    plan["lines"] = Json::Value(Json::arrayValue);
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    Json::Value on;
    on["pluginEnabled"] = true;
    on["discovery_url"] = hue.DiscoveryHttps();
    install.PostOk("/plugin/qxhue/config/plugin", on);
    const auto records = [&](const char* route) {
        return ParseJson(Curl(install.Url(route)).body)["records"].asUInt();
    };
    ASSERT_TRUE(WaitFor([&] { return records("/plugin/qxhue/data/devices") == 2; }, kChatDeadline))
        << program->Output();
    for (const char* cmd : {"big", "press"}) {
        const std::string done = hue.Command(cHueStandIn::Cmd(cmd, 2));
        ASSERT_TRUE(WaitFor([&] { return hue.Done(done); }, kChatDeadline)) << hue.Output();
    }
    install.PostOk("/plugin/qxhue/set/bridge?id=1&field=auth&value=true", Json::Value(Json::objectValue), "success");
    const bool all = WaitFor([&] { return records("/plugin/qxhue/data/scenes?rows=1000") == 200; }, kChatDeadline);
    EXPECT_TRUE(all) << records("/plugin/qxhue/data/scenes?rows=1000") << " of 200 scenes listed\n"
                     << program->Output();
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0) << program->Output();
    EXPECT_EQ(Count(ProgramLog(install.Folder()), "is larger than the"), 0u);
}

}  // namespace
