// Viewers' "!hello" lines through the real program: a scripted Twitch chat server (in this
// program, bench/tls_chat_server.h) sends them over TLS, the program answers "Hello <nick>!"
// through moderation and the commands plugin, and the server times each line from handing it to
// the socket to reading its reply. Passes: 1000 lines one at a time (the latency of a lone line),
// [lines] with at most [window] awaiting their reply (replies per second), and open loops of 50,
// 500 and 5,000 lines a second (p50/p99 line to reply, lines lost). The chat send limits are
// lifted through their settings; the identity service and the API are the end-to-end tests'
// Python stand-in. The references, against the same server with the same plan: the server's own
// client answering at once (what the harness costs), and, when CHAT_REF_MODULES names a
// node_modules folder holding @twurple/chat (bench/chat_reply_bench.sh installs it), a minimal
// Node bot on it (bench/chat_reply_ref.mjs). Last, the program's CPU over 30 s idle with chat
// connected beside a program started without chat, and the load average. CHAT_REPLY_PASS="lines
// window rate" runs that one pass after the warm-up instead (the program's pid is printed for a
// profiler to attach).
//
//   chat_reply_bench [lines] [window] [viewers]   (defaults 10000 100 200)
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "bench_timing.h"
#include "chat_e2e_support.h"
#include "tls_chat_server.h"

namespace {

using namespace e2e;

int gLines = 10000;
int gWindow = 100;
int gViewers = 200;
constexpr auto kBenchDeadline = std::chrono::seconds(1800);

std::vector<chatbench::sPass> Plan() {
    std::vector<chatbench::sPass> passes = {{"warmup", gViewers, 1, 0}};
    // One pass alone, for a profile: CHAT_REPLY_PASS="lines window rate".
    if (const char* only = std::getenv("CHAT_REPLY_PASS")) {
        chatbench::sPass pass{"the pass", 0, 0, 0};
        std::istringstream(only) >> pass.mLines >> pass.mWindow >> pass.mRate;
        passes.push_back(pass);
        return passes;
    }
    passes.push_back({"1000 lines, window 1", 1000, 1, 0});
    passes.push_back({std::to_string(gLines) + " lines, window " + std::to_string(gWindow), gLines, gWindow, 0});
    // About ten seconds each, the fastest four.
    passes.push_back({"500 lines at 50/s", 500, 0, 50});
    passes.push_back({"5000 lines at 500/s", 5000, 0, 500});
    passes.push_back({"20000 lines at 5000/s", 20000, 0, 5000});
    return passes;
}

// The scripted chat server running the plan with `certs`' server certificate.
std::unique_ptr<chatbench::cTlsChatServer> ChatServer(const cTestCerts& certs) {
    return std::make_unique<chatbench::cTlsChatServer>(certs.mCert, certs.mKey, gViewers, Plan(), ViewerLine);
}

// The Node reference bot, started as the stand-in's chat client.
class cNodeBot : public cStandInProcess {
public:
    cNodeBot(const std::string& folder, const std::string& modules, int port) {
        Start({"node", zktest::SourcePath("bench/chat_reply_ref.mjs"), modules, std::to_string(port)},
              folder + "/node.out", "");
    }
};

// The program's CPU over `seconds` of doing nothing, in percent of one core.
// After kIdleSettleSeconds (what a burst leaves to do, or a start, is done by then), the CPU the
// program's threads run over `seconds`, from the scheduler's account (the tick-sampled CPU time
// counts an idle program's 10 s in a handful of 10 ms ticks).
constexpr int kIdleSettleSeconds = 10;
constexpr int kIdleSeconds = 30;
double IdleCpuPercent(const std::string& folder, int seconds) {
    const std::vector<pid_t> pids = ProgramPids(folder);
    if (pids.empty()) return -1;
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSettleSeconds));
    const double before = benchtiming::ProcessRunSeconds(pids[0]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 100.0 * (benchtiming::ProcessRunSeconds(pids[0]) - before) / seconds;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void Print(const char* what, const Json::Value& results) {
    std::cout << what << "\n";
    for (const chatbench::sPass& pass : Plan()) {
        const Json::Value& r = results[pass.mName];
        const std::string& name = pass.mName;
        std::cout << "  " << name << ": " << r["replies"].asInt() << "/" << r["lines"].asInt() << " replies ("
                  << r["mismatched"].asInt() << " wrong, " << r["lost"].asInt() << " lost, " << r["other_lines"].asInt()
                  << " other lines) in " << r["seconds"].asDouble()
                  << " s = " << r["replies_per_s"].asDouble() << " replies/s, line to reply p50 "
                  << r["p50_ms"].asDouble() << " ms, p99 " << r["p99_ms"].asDouble() << " ms, max "
                  << r["max_ms"].asDouble() << " ms\n";
    }
    std::cout.flush();
}

TEST(ChatReplyBench, HelloThroughTheProgram) {
    {
        cTempFolder folder;
        cTestCerts certs;
        ASSERT_TRUE(certs.Make(folder.Path()));
        auto server = ChatServer(certs);
        ASSERT_GT(server->Port(), 0);
        chatbench::cTlsSelfBot self(server->Port(), certs.mCA);
        const Json::Value results = server->Results(kBenchDeadline);
        ASSERT_TRUE(results.isObject());
        Print("reference: the server's own client answering at once", results);
    }
    if (const char* modules = std::getenv("CHAT_REF_MODULES")) {
        cTempFolder folder;
        cTestCerts certs;
        ASSERT_TRUE(certs.Make(folder.Path()));
        auto server = ChatServer(certs);
        ASSERT_GT(server->Port(), 0);
        setenv("NODE_EXTRA_CA_CERTS", certs.mCA.c_str(), 1);
        cNodeBot bot(folder.Path(), modules, server->Port());
        const Json::Value results = server->Results(kBenchDeadline);
        ASSERT_TRUE(results.isObject()) << ReadFile(folder.Path() + "/node.out");
        Print("reference: a Node bot on @twurple/chat", results);
    }

    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    auto server = ChatServer(certs);
    ASSERT_GT(server->Port(), 0);
    // The Python stand-in answers the sign-in and the API; its own chat server is not used.
    Json::Value noLines;
    noLines["lines"] = Json::Value(Json::arrayValue);
    cTwitchStandIn standIn(install.Folder(), certs, noLines);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    // The chat limits and the connection's pace lifted: every reply may leave at once.
    std::map<std::string, std::string> settings = kUnpacedChat;
    settings["twitchirc_port"] = std::to_string(server->Port());
    install.Prepare(standIn, settings);
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> program = install.Start(certs);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    for (const pid_t pid : ProgramPids(install.Folder())) std::cout << "program pid " << pid << std::endl;
    install.SetUpChat("chirpbot", "chan", {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;
    // The CPU the passes cost the program's main thread and the whole program, per reply.
    const std::vector<pid_t> pids = ProgramPids(install.Folder());
    const pid_t pid = pids.empty() ? 0 : pids[0];
    const double mainBefore = benchtiming::ProcessCpuSeconds(pid, pid), allBefore = benchtiming::ProcessCpuSeconds(pid);
    const Json::Value results = server->Results(kBenchDeadline);
    ASSERT_TRUE(results.isObject()) << standIn.Output();
    Print("chirpadoo: moderation + commands, \"!hello\" -> \"Hello <nick>!\"", results);
    int replies = 0;
    for (const std::string& name : results.getMemberNames()) replies += results[name]["replies"].asInt();
    if (replies > 0)
        std::cout << "CPU per reply over " << replies << " replies: main thread "
                  << 1e6 * (benchtiming::ProcessCpuSeconds(pid, pid) - mainBefore) / replies << " us, whole program "
                  << 1e6 * (benchtiming::ProcessCpuSeconds(pid) - allBefore) / replies << " us\n";
    const double chatIdle = IdleCpuPercent(install.Folder(), kIdleSeconds);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0);

    cChatInstall idle(PickPortBase());
    idle.FirstRun();
    if (HasFatalFailure()) return;
    std::unique_ptr<cProgram> plain = idle.Start(certs);
    ASSERT_TRUE(plain->WaitForHttp(idle.Port())) << plain->Output();
    const double plainIdle = IdleCpuPercent(idle.Folder(), kIdleSeconds);
    plain->Signal(SIGTERM);
    EXPECT_EQ(plain->WaitExit(), 0);
    std::cout << "idle CPU over " << kIdleSeconds << " s, " << kIdleSettleSeconds << " s after the last line or the start: " << chatIdle << " % with chat connected, " << plainIdle
              << " % without chat\nload average: " << LoadAverage() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gLines = std::atoi(argv[1]);
    if (argc > 2) gWindow = std::atoi(argv[2]);
    if (argc > 3) gViewers = std::atoi(argv[3]);
    return RUN_ALL_TESTS();
}
