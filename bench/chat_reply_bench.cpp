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
// Node bot on it (bench/chat_reply_ref.mjs). Before its first line the program, connected to
// chat, idles beside a program started without chat: both are read together over several
// windows (CPU from the scheduler's account of all their threads, per thread too), then the
// passes run; the load average last. CHAT_REPLY_PASS="lines window rate" runs that one pass
// after the warm-up instead (the program's pid is printed for a profiler to attach).
// CHAT_REPLY_IDLE="windows seconds" runs only the idle comparison (no references, no lines).
// CHAT_REPLY_IDLE_ORDER="chat plain control" is the order the idle programs start in (any order of
// those names; "control", a second program without chat read the same way, may be left out), and
// CHAT_REPLY_IDLE_CORES="h p ..." puts the harness (its chat server) and the stand-ins on the cores h
// ("4", "4,5", "4-5") and the programs on the cores p: all on them when one set is given, else one
// set each, moved on to the next set every window (CHAT_REPLY_IDLE_ROTATE=0 keeps each on its
// first). Without it the harness takes the first half of the run's cores and the programs share
// the rest; "none" leaves all on all of them. The passes run on all of the run's cores.
// CHAT_REPLY_NO_IDLE=1 leaves the idle comparison out (the passes alone, for interleaved rounds).
// CHAT_REPLY_PROGRAM names another build's chirpadoo to run in place of this build's.
// CHAT_REPLY_QUEUE="places" puts that many viewers in the queue plugin's line before the program
// starts, switches the queue on with its file, one place per viewer ("unique", moved to the end)
// and has "!hello" join it too (its reply then goes on after "Hello <nick>!": counted as
// mismatched); an admin save of the queue's settings is timed every 250 ms over the passes.
// CHAT_REPLY_FILL="viewers statistics" adds that many viewers and viewer statistics rows to the
// database before the program starts (a grown channel's file); the bytes the program wrote to
// disk over the passes are printed, per reply too.
//
//   chat_reply_bench [lines] [window] [viewers]   (defaults 10000 100 200)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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

// The scripted chat server running the plan with `certs`' server certificate (`held`: once Go()
// lets it).
std::unique_ptr<chatbench::cTlsChatServer> ChatServer(const cTestCerts& certs, bool held = false) {
    return std::make_unique<chatbench::cTlsChatServer>(certs.mCert, certs.mKey, gViewers, Plan(), ViewerLine, held);
}

// The Node reference bot, started as the stand-in's chat client.
class cNodeBot : public cStandInProcess {
public:
    cNodeBot(const std::string& folder, const std::string& modules, int port) {
        Start({"node", zktest::SourcePath("bench/chat_reply_ref.mjs"), modules, std::to_string(port)},
              folder + "/node.out", "");
    }
};

// The idle comparison: a program connected to chat that has had no lines beside a program
// without chat, both idle at once, read together over `windows` windows of `seconds` each after
// kIdleSettleSeconds (what a start leaves to do is done by then). Read together, both windows see
// the same machine; several windows show the spread. The CPU is the scheduler's account of the
// threads (the tick-sampled CPU time counts an idle program's seconds in a handful of 10 ms
// ticks); the threads' runs (times put on a processor) are their wake-ups. A second program
// without chat (the control), read the same way, shows what the harness alone reads between two
// equal programs: its ratio to the first is the comparison's own bias and spread.
constexpr int kIdleSettleSeconds = 10;
// After the programs move to other cores, before the next window begins (their first wake-ups
// there run on cold caches).
constexpr int kIdleMoveSeconds = 1;
struct sIdlePlan {
    int mWindows = 5;
    int mSeconds = 20;
    // The roles in their start order: "chat" (connected, no lines), "plain" (the program without
    // chat the ratio is taken to), "control" (a second program without chat).
    std::vector<std::string> mOrder = {"chat", "plain", "control"};
    // Empty, or the harness's cores and then the programs' cores, each a set of cores.
    std::vector<std::vector<int>> mPlaces;
    bool mRotate = true;

    bool Starts(const std::string& role) const { return std::find(mOrder.begin(), mOrder.end(), role) != mOrder.end(); }
    // The cores of the role's program in window `window` (empty: not placed): with one set for the
    // programs all share it; with more, chat, plain and control take them in that order, each
    // moving on by one every window.
    std::vector<int> Cores(const std::string& role, int window) const {
        if (mPlaces.size() < 2) return {};
        static const std::vector<std::string> kRoles = {"chat", "plain", "control"};
        const size_t programs = mPlaces.size() - 1;
        const size_t index = static_cast<size_t>(std::find(kRoles.begin(), kRoles.end(), role) - kRoles.begin());
        return mPlaces[1 + (index + (mRotate ? static_cast<size_t>(window) : 0)) % programs];
    }
    std::vector<int> HarnessCores() const { return mPlaces.empty() ? std::vector<int>() : mPlaces[0]; }
    // Whether the programs change cores between windows.
    bool Moves() const { return mRotate && mPlaces.size() > 2; }
};

// "4", "4,5" or "4-7": the cores a text names.
std::vector<int> CoreSet(const std::string& text) {
    std::vector<int> cores;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        const size_t dash = part.find('-');
        const int first = std::atoi(part.substr(0, dash).c_str());
        const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
        for (int core = first; core <= last; ++core) cores.push_back(core);
    }
    return cores;
}

std::string CoreText(const std::vector<int>& cores) {
    std::string text;
    for (const int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
    return text;
}

// Sets the cores `thread` (0: the calling one) may run on; no cores leaves it as it is.
bool RunOn(pid_t thread, const std::vector<int>& cores) {
    if (cores.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int core : cores) CPU_SET(core, &set);
    return sched_setaffinity(thread, sizeof set, &set) == 0;
}

// Every thread of process `pid` on `cores` (threads started later inherit them from their starter).
bool MoveProcess(pid_t pid, const std::vector<int>& cores) {
    bool moved = false;
    for (const benchtiming::sThreadRun& thread : benchtiming::ProcessThreadRuns(pid)) moved = RunOn(thread.mThread, cores) || moved;
    return moved;
}

// The cores the calling thread may run on.
std::vector<int> AllowedCores() {
    std::vector<int> cores;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    return cores;
}

// The harness's threads and every process it started (the stand-ins, the programs) on `cores`.
void MoveHarness(const std::vector<int>& cores) {
    const pid_t self = getpid();
    MoveProcess(self, cores);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == self) MoveProcess(static_cast<pid_t>(std::stol(name)), cores);
    }
}

// The calling thread (and what it starts meanwhile: children inherit the set) on `cores` while
// this lives (no cores: where it was); the former set again afterwards.
class cOnCores {
public:
    explicit cOnCores(const std::vector<int>& cores) {
        mPlaced = !cores.empty() && sched_getaffinity(0, sizeof mBefore, &mBefore) == 0 && RunOn(0, cores);
    }
    ~cOnCores() {
        if (mPlaced) sched_setaffinity(0, sizeof mBefore, &mBefore);
    }
    cOnCores(const cOnCores&) = delete;
    cOnCores& operator=(const cOnCores&) = delete;

private:
    cpu_set_t mBefore;
    bool mPlaced = false;
};

// One program's threads over the windows so far, by name (threads of one name summed).
class cIdleAccount {
public:
    explicit cIdleAccount(pid_t pid) : mPid(pid) {}
    // Begins a window.
    void Begin() { mAtBegin = Threads(); }
    // Ends the window begun last; the percent of one core the program ran in it.
    double End(double seconds) {
        double sum = 0;
        const std::map<pid_t, benchtiming::sThreadRun> now = Threads();
        for (const auto& [thread, at] : now) {
            const auto before = mAtBegin.find(thread);
            const double ran = at.mSeconds - (before == mAtBegin.end() ? 0.0 : before->second.mSeconds);
            const unsigned long long runs = at.mRuns - (before == mAtBegin.end() ? 0 : before->second.mRuns);
            // The main thread (the frame loop) apart from the threads that share its name.
            sThreadTotal& total = mByName[thread == mPid ? "main thread" : at.mName];
            total.mSeconds += ran;
            total.mRuns += runs;
            total.mThreads.insert(thread);
            sum += ran;
        }
        for (const auto& [thread, before] : mAtBegin)
            if (now.find(thread) == now.end()) ++mEnded;
        mSeconds += seconds;
        const double percent = 100.0 * sum / seconds;
        mWindows.push_back(percent);
        return percent;
    }
    const std::vector<double>& Windows() const { return mWindows; }
    // Threads that ended inside a window: their runs in it are not counted.
    int Ended() const { return mEnded; }
    pid_t Pid() const { return mPid; }
    // "name: CPU %, wake-ups/s" per thread name, the busiest first.
    std::string Threads(const char* indent) const {
        std::vector<std::pair<std::string, sThreadTotal>> sorted(mByName.begin(), mByName.end());
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.mSeconds > b.second.mSeconds; });
        std::ostringstream out;
        out << std::fixed;
        for (const auto& [name, total] : sorted) {
            if (total.mRuns == 0) continue;
            out << indent << name;
            if (total.mThreads.size() > 1) out << " (" << total.mThreads.size() << " threads)";
            out << ": " << std::setprecision(4) << 100.0 * total.mSeconds / mSeconds << " %, " << std::setprecision(1)
                << double(total.mRuns) / mSeconds << " wake-ups/s\n";
        }
        return out.str();
    }

private:
    struct sThreadTotal {
        double mSeconds = 0;
        unsigned long long mRuns = 0;
        std::set<pid_t> mThreads;
    };
    std::map<pid_t, benchtiming::sThreadRun> Threads() const {
        std::map<pid_t, benchtiming::sThreadRun> out;
        for (const benchtiming::sThreadRun& run : benchtiming::ProcessThreadRuns(mPid)) out[run.mThread] = run;
        return out;
    }

    pid_t mPid;
    std::map<pid_t, benchtiming::sThreadRun> mAtBegin;
    std::map<std::string, sThreadTotal> mByName;
    std::vector<double> mWindows;
    double mSeconds = 0;
    int mEnded = 0;
};

sIdlePlan IdlePlan() {
    sIdlePlan plan;
    if (const char* text = std::getenv("CHAT_REPLY_IDLE")) std::istringstream(text) >> plan.mWindows >> plan.mSeconds;
    plan.mWindows = std::max(plan.mWindows, 1);
    plan.mSeconds = std::max(plan.mSeconds, 1);
    if (const char* text = std::getenv("CHAT_REPLY_IDLE_ORDER")) {
        plan.mOrder.clear();
        std::istringstream in(text);
        for (std::string role; in >> role;) plan.mOrder.push_back(role);
    }
    if (const char* text = std::getenv("CHAT_REPLY_IDLE_CORES")) {
        std::istringstream in(text);
        for (std::string cores; in >> cores && cores != "none";) plan.mPlaces.push_back(CoreSet(cores));
    } else if (const std::vector<int> allowed = AllowedCores(); allowed.size() >= 2) {
        // The harness and the stand-ins on the first half of the cores the run may use, the
        // programs together on the rest, so that none of them shares its cores with the stand-ins
        // the chat-connected one talks to. An idle program's CPU is mostly what its wake-ups
        // cost, which moves with its core's state: each on a core of its own, two equal
        // programs' windows were no longer alike. All on one core they were alike, but each
        // wake-up there cost more (three programs' frames on one core), which shrinks the chat's
        // ratio without its extra work being smaller: that layout is left to
        // CHAT_REPLY_IDLE_CORES.
        const auto half = allowed.begin() + static_cast<long>(allowed.size() / 2);
        plan.mPlaces = {std::vector<int>(allowed.begin(), half), std::vector<int>(half, allowed.end())};
    }
    if (const char* text = std::getenv("CHAT_REPLY_IDLE_ROTATE")) plan.mRotate = std::string(text) != "0";
    return plan;
}

// What is wrong with `plan`; empty when nothing.
std::string IdlePlanFault(const sIdlePlan& plan) {
    std::set<std::string> seen;
    for (const std::string& role : plan.mOrder) {
        if (role != "chat" && role != "plain" && role != "control") return "unknown idle program \"" + role + "\"";
        if (!seen.insert(role).second) return "idle program \"" + role + "\" named twice";
    }
    if (!plan.Starts("chat") || !plan.Starts("plain")) return "the idle order needs \"chat\" and \"plain\"";
    if (plan.mPlaces.size() == 1) return "the idle cores need the harness's cores and the programs'";
    for (const std::vector<int>& cores : plan.mPlaces)
        if (cores.empty() || *std::min_element(cores.begin(), cores.end()) < 0) return "an empty set of idle cores";
    return "";
}

std::string Fixed(double value, int digits) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

// What the comparison calls each of its programs.
const char* IdleRoleText(const std::string& role) {
    if (role == "chat") return "with chat connected";
    if (role == "plain") return "without chat";
    return "control (without chat)";
}

// Reads the idle programs `pids` (by role: the chat-connected one, the one without chat and,
// when there, the control) together over the plan's windows; prints each window, the medians with
// the spread, the control's ratio beside the chat's, and the threads of all.
void CompareIdle(const sIdlePlan& plan, const std::map<std::string, pid_t>& pids, const chatbench::cTlsChatServer& server) {
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSettleSeconds));
    std::vector<std::string> roles;
    std::map<std::string, cIdleAccount> accounts;
    for (const char* role : {"chat", "plain", "control"})
        if (pids.count(role) > 0) {
            roles.push_back(role);
            accounts.emplace(role, cIdleAccount(pids.at(role)));
        }
    const bool control = accounts.count("control") > 0;
    const int pingsBefore = server.Pings();
    // Against both programs without chat (their mean): half the reference's own noise.
    std::vector<double> ratios, controlRatios, bothRatios;
    std::cout << "idle, " << plan.mWindows << " windows of " << plan.mSeconds << " s read together, "
              << kIdleSettleSeconds << " s after the start (CPU in % of one core); started in the order";
    for (const std::string& role : plan.mOrder) std::cout << " " << role;
    if (!plan.HarnessCores().empty()) {
        std::cout << "; harness and stand-ins on cores " << CoreText(plan.HarnessCores()) << ", the programs ";
        if (plan.mPlaces.size() == 2) std::cout << "together on cores " << CoreText(plan.mPlaces[1]);
        else std::cout << (plan.Moves() ? "moving to the next cores every window" : "each on cores of its own");
    }
    std::cout << ":\n";
    for (int w = 0; w < plan.mWindows; ++w) {
        if (plan.Moves() && w > 0) {
            for (const std::string& role : roles) MoveProcess(pids.at(role), plan.Cores(role, w));
            std::this_thread::sleep_for(std::chrono::seconds(kIdleMoveSeconds));
        }
        for (const std::string& role : roles) accounts.at(role).Begin();
        std::this_thread::sleep_for(std::chrono::seconds(plan.mSeconds));
        std::map<std::string, double> percent;
        for (const std::string& role : roles) percent[role] = accounts.at(role).End(plan.mSeconds);
        const double b = percent["plain"];
        ratios.push_back(b > 0 ? percent["chat"] / b : 0.0);
        if (control) {
            controlRatios.push_back(b > 0 ? percent["control"] / b : 0.0);
            const double both = (b + percent["control"]) / 2;
            bothRatios.push_back(both > 0 ? percent["chat"] / both : 0.0);
        }
        std::cout << "  window " << w + 1 << ":";
        for (const std::string& role : roles) {
            std::cout << (role == roles.front() ? " " : ", ") << Fixed(percent[role], 3) << " % " << IdleRoleText(role);
            if (plan.Moves()) std::cout << " (cores " << CoreText(plan.Cores(role, w)) << ")";
        }
        std::cout << ": " << Fixed(ratios.back(), 2) << "x";
        if (control) std::cout << ", control " << Fixed(controlRatios.back(), 2) << "x";
        std::cout << std::endl;
    }
    const auto median = [&](const std::string& role) { return benchtiming::At(accounts.at(role).Windows(), 0.5); };
    const double a = median("chat"), b = median("plain");
    // "lowest-highest" of a list of figures.
    const auto spread = [](const std::vector<double>& values, int digits) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        return Fixed(*low, digits) + "-" + Fixed(*high, digits);
    };
    std::cout << "idle CPU, medians of " << plan.mWindows << " windows: " << Fixed(a, 3) << " % with chat connected, "
              << Fixed(b, 3) << " % without chat (" << Fixed(b > 0 ? a / b : 0.0, 2) << "x); the windows' ratios: median "
              << Fixed(benchtiming::At(ratios, 0.5), 2) << "x, " << spread(ratios, 2) << "x; with chat "
              << spread(accounts.at("chat").Windows(), 3) << " %, without " << spread(accounts.at("plain").Windows(), 3)
              << " %; " << server.Pings() - pingsBefore << " PINGs from the program meanwhile\n";
    if (control) {
        const double c = median("control");
        std::cout << "control, a second program without chat read the same way: median " << Fixed(c, 3) << " % ("
                  << Fixed(b > 0 ? c / b : 0.0, 2) << "x of the first); the windows' ratios: median "
                  << Fixed(benchtiming::At(controlRatios, 0.5), 2) << "x, " << spread(controlRatios, 2) << "x\n";
        const double both = (b + c) / 2;
        std::cout << "with chat connected against both programs without chat: " << Fixed(both > 0 ? a / both : 0.0, 2)
                  << "x (medians); the windows' ratios: median " << Fixed(benchtiming::At(bothRatios, 0.5), 2) << "x, "
                  << spread(bothRatios, 2) << "x\n";
    }
    for (const std::string& role : roles) {
        const cIdleAccount& account = accounts.at(role);
        std::cout << "threads " << IdleRoleText(role) << ":\n" << account.Threads("  ");
        if (account.Ended() > 0) std::cout << "  (" << account.Ended() << " threads ended inside a window, their last runs uncounted)\n";
    }
    std::cout.flush();
}

// The program without chat: a fresh install of its own, started idle.
class cPlainProgram {
public:
    cPlainProgram(const cTestCerts& certs, const std::string& program) : mInstall(PickPortBase(), program) {
        mInstall.FirstRun();
        if (::testing::Test::HasFatalFailure()) return;
        mProgram = mInstall.Start(certs);
        EXPECT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    }
    ~cPlainProgram() { Stop(); }
    pid_t Pid() const {
        const std::vector<pid_t> pids = ProgramPids(mInstall.Folder());
        return pids.empty() ? 0 : pids[0];
    }
    void Stop() {
        if (!mProgram) return;
        mProgram->Signal(SIGTERM);
        EXPECT_EQ(mProgram->WaitExit(), 0);
        mProgram.reset();
    }

private:
    cChatInstall mInstall;
    std::unique_ptr<cProgram> mProgram;
};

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
    const bool idleOnly = std::getenv("CHAT_REPLY_IDLE") != nullptr;
    const sIdlePlan idle = IdlePlan();
    ASSERT_EQ(IdlePlanFault(idle), "");
    const std::vector<int> allowed = AllowedCores();
    const char* other = std::getenv("CHAT_REPLY_PROGRAM");
    const std::string program = other != nullptr ? other : zktest::BuildPath(CHIRPADOO_PROGRAM);
    if (other != nullptr) std::cout << "program: " << program << "\n";
    if (!idleOnly) {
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
    if (const char* modules = std::getenv("CHAT_REF_MODULES"); modules != nullptr && !idleOnly) {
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

    // For the idle comparison the harness (its chat server's thread) and every stand-in it starts
    // keep to their own cores when placed; all go back to the run's cores before the passes.
    RunOn(0, idle.HarnessCores());
    cChatInstall install(PickPortBase(), program);
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    // The plan waits until the idle comparison is done.
    auto server = ChatServer(certs, true);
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
    if (const char* fill = std::getenv("CHAT_REPLY_FILL")) {
        long viewers = 0, stats = 0;
        std::istringstream(fill) >> viewers >> stats;
        const std::string n = std::to_string(std::max(1L, viewers));
        Exec(install.Db(),
             "BEGIN; WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " + n +
                 ") INSERT INTO qxviewer(nick, token, roles, created, updated, service, serviceid) "
                 "SELECT printf('filler%07d', i), printf('F%07d', i), 1, datetime('now'), datetime('now'), 'twitch', "
                 "'' FROM c; WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " +
                 std::to_string(stats) +
                 ") INSERT INTO qxviewerstat(ts, service, type, value, qxviewerid, qxviewernick) "
                 "SELECT 1700000000 + i * 7, 'twitch', 1 + i % 16, 1 + i % 5, 1 + i % " + n +
                 ", printf('filler%07d', i % " + n + ") FROM c WHERE " + std::to_string(stats) + " > 0; COMMIT");
        if (HasFatalFailure()) return;
        std::cout << "database filled: " << std::filesystem::file_size(install.Db()) / 1048576 << " MB" << std::endl;
    }
    long queuePlaces = -1;
    if (const char* queue = std::getenv("CHAT_REPLY_QUEUE")) {
        std::istringstream(queue) >> queuePlaces;
        const std::string n = std::to_string(std::max(1L, queuePlaces));
        Exec(install.Db(),
             "BEGIN; CREATE TABLE if not exists qxqueue_entry/*ver0001*/( entryid INTEGER PRIMARY KEY AUTOINCREMENT,"
             "viewerid INTEGER NOT NULL,joinedts DATETIME NOT NULL); WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT "
             "i + 1 FROM c WHERE i + 1 < " +
                 n +
                 ") INSERT INTO qxviewer(nick, token, roles, created, updated, service, serviceid) SELECT "
                 "printf('queued%07d', i), printf('Q%07d', i), 1, datetime('now'), datetime('now'), 'twitch', '' FROM "
                 "c; "
                 "INSERT INTO qxqueue_entry(viewerid, joinedts) SELECT qxviewerid, datetime('now') FROM qxviewer WHERE "
                 "nick LIKE 'queued%' ORDER BY qxviewerid; COMMIT");
        if (HasFatalFailure()) return;
        std::cout << "queue line filled: " << n << " places" << std::endl;
    }
    // The idle programs in the plan's order, each started on its core when placed: the
    // chat-connected one signed in and joined before the next starts.
    std::unique_ptr<cProgram> chat;
    std::map<std::string, std::unique_ptr<cPlainProgram>> plains;
    std::map<std::string, pid_t> idlePids;
    // CHAT_REPLY_NO_IDLE: the passes alone, after the chat-connected program has joined.
    const bool noIdle = std::getenv("CHAT_REPLY_NO_IDLE") != nullptr && !idleOnly;
    for (const std::string& role : idle.mOrder) {
        if (noIdle && role != "chat") continue;
        if (role != "chat") {
            cOnCores place(idle.Cores(role, 0));
            plains[role] = std::make_unique<cPlainProgram>(certs, program);
            if (HasFatalFailure()) return;
            idlePids[role] = plains[role]->Pid();
            std::cout << "program " << IdleRoleText(role) << ", pid " << idlePids[role] << std::endl;
            continue;
        }
        {
            cOnCores place(idle.Cores(role, 0));
            chat = install.Start(certs);
        }
        ASSERT_TRUE(chat->WaitForHttp(install.Port())) << chat->Output();
        for (const pid_t pid : ProgramPids(install.Folder())) std::cout << "program pid " << pid << std::endl;
        install.SetUpChat(
            "chirpbot", "chan",
            {ViewerCommand("!hello", queuePlaces >= 0 ? "Hello $(name)!$(qxqueue_join)" : "Hello $(name)!")});
        if (HasFatalFailure()) return;
        if (queuePlaces >= 0) {
            Json::Value on;
            for (const char* flag : {"pluginEnabled", "enableQueueFile", "enableUniqueOnly", "enableEndOfTheLine"})
                on[flag] = true;
            const cHttpReply set =
                PostJson("http://127.0.0.1:" + std::to_string(install.Port()) + "/plugin/qxqueue/config/plugin", on,
                         install.Folder());
            ASSERT_EQ(ParseJson(set.body)["result"].asString(), "Successful") << set.body;
        }
        ASSERT_TRUE(server->WaitJoined(kBenchDeadline)) << chat->Output();
        const std::vector<pid_t> pids = ProgramPids(install.Folder());
        idlePids[role] = pids.empty() ? 0 : pids[0];
    }
    const pid_t pid = idlePids["chat"];
    if (!noIdle) CompareIdle(idle, idlePids, *server);
    plains.clear();
    if (!idle.mPlaces.empty()) MoveHarness(allowed);
    if (!idleOnly) {
        // The CPU the passes cost the program's main thread and the whole program, per reply.
        const double mainBefore = benchtiming::ProcessCpuSeconds(pid, pid), allBefore = benchtiming::ProcessCpuSeconds(pid);
        const unsigned long long writtenBefore = benchtiming::WrittenBytes(pid);
        // An admin save of the queue's settings, timed every 250 ms while the passes run.
        std::atomic<bool> passesDone{false};
        std::vector<double> saves;
        std::thread saver;
        if (queuePlaces >= 0)
            saver = std::thread([&] {
                Json::Value same;
                same["enableUniqueOnly"] = true;
                const std::string url =
                    "http://127.0.0.1:" + std::to_string(install.Port()) + "/plugin/qxqueue/config/plugin";
                while (!passesDone.load()) {
                    const auto begin = std::chrono::steady_clock::now();
                    PostJson(url, same, install.Folder());
                    saves.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
            });
        server->Go();
        const Json::Value results = server->Results(kBenchDeadline);
        passesDone = true;
        if (saver.joinable()) saver.join();
        if (!saves.empty()) {
            std::sort(saves.begin(), saves.end());
            std::cout << "admin save of the queue settings over the passes: " << saves.size() << " saves, median "
                      << 1000 * saves[saves.size() / 2] << " ms, p90 " << 1000 * saves[saves.size() * 9 / 10]
                      << " ms, max " << 1000 * saves.back() << " ms" << std::endl;
        }
        ASSERT_TRUE(results.isObject()) << standIn.Output();
        Print("chirpadoo: moderation + commands, \"!hello\" -> \"Hello <nick>!\"", results);
        int replies = 0;
        for (const std::string& name : results.getMemberNames()) replies += results[name]["replies"].asInt();
        if (replies > 0)
            std::cout << "CPU per reply over " << replies << " replies: main thread "
                      << 1e6 * (benchtiming::ProcessCpuSeconds(pid, pid) - mainBefore) / replies << " us, whole program "
                      << 1e6 * (benchtiming::ProcessCpuSeconds(pid) - allBefore) / replies << " us\n";
        const unsigned long long written = benchtiming::WrittenBytes(pid) - writtenBefore;
        std::cout << "written to disk over the passes: " << written / 1024 << " KB";
        if (replies > 0) std::cout << ", " << written / 1024.0 / replies << " KB per reply";
        std::cout << std::endl;
    }
    chat->Signal(SIGTERM);
    EXPECT_EQ(chat->WaitExit(), 0);
    std::cout << "load average: " << LoadAverage() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) gLines = std::atoi(argv[1]);
    if (argc > 2) gWindow = std::atoi(argv[2]);
    if (argc > 3) gViewers = std::atoi(argv[3]);
    return RUN_ALL_TESTS();
}
