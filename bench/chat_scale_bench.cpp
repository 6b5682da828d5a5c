// A raid through the real program: the scripted Twitch chat server sends, over TLS, a few JOINs
// and names (the arrivals a bot on air has met before a raid), then a flood of JOIN lines, then a
// flood of names lists, then arrivals of viewers the program knows already (among many stored
// ones), then a larger flood; after each a viewer says "!hello" and the server times its reply.
// Between the steps the program's resident memory is read (its growth per present viewer), and
// after the last one its standard output and log are searched for what a flood must not leave
// there (lines on standard output, call stacks in the log); the program's CPU from each flood's
// start to its reply is printed too (less noisy than the reply time on a shared machine). The
// reference is a minimal Node bot on @twurple/chat against the same server and plan in the same
// run.
//
//   chat_scale_bench [joins] [names] [known] [known joins] [quiet flood] [warm-up]
//   (defaults 10000 10000 100000 1000 20000 100); CHAT_SCALE_NODE_BOT holds the command that starts
//   the reference bot (chat_scale_bench.sh installs it), which is skipped without it;
//   CHAT_SCALE_PROFILE, a profiler command line the program is started under; CHAT_SCALE_PROGRAM,
//   another build's chirpadoo run in place of this build's; CHAT_SCALE_AFTER_RAID=S, the CPU of
//   the database threads and of the whole program over the S seconds after the JOIN flood's reply
//   (that flood's 10 s figures then span those seconds too).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>

#include "bench_timing.h"
#include "chat_e2e_support.h"
#include "zktest_proc.h"

namespace {

using namespace e2e;

int gJoins = 10000;
int gNames = 10000;
int gKnown = 100000;
int gKnownJoins = 1000;
int gQuiet = 20000;
// Viewers of each warm-up step: a bot on air has met arrivals before a raid comes, so the code and
// the one-time pages of the arrival paths are in before the floods' memory is measured; what the
// warm-up itself took is printed apart.
int gWarm = 100;
constexpr auto kBenchDeadline = std::chrono::seconds(1800);
constexpr const char* kChannel = "chan";

struct cStep {
    const char* mKind;  // "join" or "names"
    const char* mPrefix;
    const int* mViewers;
    const char* mName;
};
const std::vector<cStep>& Steps() {
    static const std::vector<cStep> steps = {{"join", "early", &gWarm, "warm-up joins"},
                                             {"names", "earlyname", &gWarm, "warm-up names"},
                                             {"join", "joiner", &gJoins, "JOIN flood"},
                                             {"names", "named", &gNames, "names flood"},
                                             {"join", "known", &gKnownJoins, "joins among known viewers"},
                                             {"join", "quiet", &gQuiet, "larger JOIN flood"}};
    return steps;
}
constexpr int kWarmSteps = 2;
int StepCount() { return static_cast<int>(Steps().size()); }

Json::Value Plan() {
    Json::Value plan;
    plan["raid"]["hello_from"] = "hello_viewer";
    for (const cStep& step : Steps()) {
        Json::Value s;
        s[step.mKind] = *step.mViewers;
        s["prefix"] = step.mPrefix;
        s["per_line"] = 100;  // names per names-list line
        plan["raid"]["steps"].append(s);
    }
    return plan;
}

const char* StepName(int k) { return Steps()[k].mName; }

// Where the resident memory is: the memory pools' heap (one large anonymous mapping), the
// database images (the working database, and any copy held in memory, each a buffer of its own;
// the copy the file is written from is a temporary file, so none is expected), the rest of the
// anonymous memory (the system heap: SQLite's page caches and statements, thread stacks), and
// mapped files; with the bytes each pool has in use, from the program's memory page.
struct cMemoryReading {
    long rssKb = 0;
    long poolPagesKb = 0;
    long workingDbKb = 0;
    long dbCopyKb = 0;
    long otherAnonKb = 0;
    long fileKb = 0;
    std::map<std::string, long> fileKbByName;  // by the file's name
    std::map<std::string, long> poolUsed;
};

struct cMapping {
    unsigned long start = 0;
    unsigned long end = 0;
    long rssKb = 0;
    bool anonymous = false;
    std::string path;
};

std::vector<cMapping> Mappings(pid_t pid) {
    std::vector<cMapping> mappings;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            // A mapping's first line: its path (if any) is the sixth field.
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode >> path;
            const size_t dash = range.find('-');
            mappings.push_back({std::stoul(range.substr(0, dash), nullptr, 16),
                                std::stoul(range.substr(dash + 1), nullptr, 16), 0, path.empty() || path[0] == '[',
                                path});
        } else if (!mappings.empty() && line.rfind("Rss:", 0) == 0) {
            mappings.back().rssKb = std::atol(line.c_str() + 4);
        }
    }
    return mappings;
}

// A database image in a buffer of its own: the allocator maps a buffer that large apart, so it
// starts at a page with the allocator's header (its size, "mapped" flag set) and then the
// database's first page (after SQLite's own size word). The kernel may merge neighbouring mappings, so every resident page of
// the large anonymous mappings is looked at, not only their starts.
struct cImage {
    unsigned long start = 0;
    unsigned long bytes = 0;
    long rssKb = 0;
};

std::vector<cImage> DatabaseImages(pid_t pid, const std::vector<cMapping>& mappings) {
    constexpr unsigned long kPage = 4096;
    std::vector<cImage> images;
    std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    std::ifstream pagemap("/proc/" + std::to_string(pid) + "/pagemap", std::ios::binary);
    // Residency of the pages [from, to): bit 63 of each page's entry.
    const auto present = [&pagemap](unsigned long from, unsigned long to) {
        std::vector<uint64_t> entries((to - from) / kPage);
        pagemap.clear();
        pagemap.seekg(static_cast<std::streamoff>(from / kPage * sizeof(uint64_t)));
        pagemap.read(reinterpret_cast<char*>(entries.data()), static_cast<std::streamsize>(entries.size() * sizeof(uint64_t)));
        return entries;
    };
    for (const cMapping& m : mappings) {
        if (!m.anonymous || m.end - m.start < (1ul << 20) || m.rssKb == 0) continue;
        const std::vector<uint64_t> pages = present(m.start, m.end);
        for (size_t i = 0; i < pages.size(); ++i) {
            if ((pages[i] >> 63) == 0) continue;
            unsigned char head[48] = {};
            mem.clear();
            mem.seekg(static_cast<std::streamoff>(m.start + i * kPage));
            if (!mem.read(reinterpret_cast<char*>(head), sizeof head)) continue;
            uint64_t size = 0;
            std::memcpy(&size, head + 8, sizeof size);
            // The allocator's header, then SQLite's own size word when it keeps one.
            if ((size & 2) == 0 || (std::memcmp(head + 16, "SQLite format 3", 16) != 0 &&
                                    std::memcmp(head + 24, "SQLite format 3", 16) != 0))
                continue;
            cImage image{m.start + i * kPage, static_cast<unsigned long>(size & ~7ull), 0};
            const size_t last = std::min(pages.size(), i + image.bytes / kPage);
            for (size_t j = i; j < last; ++j) image.rssKb += static_cast<long>((pages[j] >> 63) * (kPage / 1024));
            images.push_back(image);
            i = last - 1;
        }
    }
    return images;
}

// `workingAt` is where the working database's image is (0: not known yet; the program holds no
// copy while idle, so the first reading finds only the working one). A working image that moved
// (grown by reallocation) is taken to be the largest buffer: it has room for twice the database
// it was opened with, the copy's for a quarter more than the database.
cMemoryReading ReadMemory(pid_t pid, int httpPort, unsigned long* workingAt) {
    cMemoryReading r;
    r.rssKb = zktest::ProcStatusKb("VmRSS:", std::to_string(pid));
    const std::vector<cMapping> mappings = Mappings(pid);
    const std::vector<cImage> images = DatabaseImages(pid, mappings);
    const auto at = [&images](unsigned long start) {
        return std::find_if(images.begin(), images.end(), [start](const cImage& i) { return i.start == start; });
    };
    if (at(*workingAt) == images.end()) {
        unsigned long largest = 0;
        for (const cImage& i : images)
            if (i.bytes > largest) largest = i.bytes, *workingAt = i.start;
        if (images.size() > 1) std::cout << "  (working database image not where it was: taken as the largest)\n";
    }
    for (const cImage& i : images) (i.start == *workingAt ? r.workingDbKb : r.dbCopyKb) += i.rssKb;
    for (const cMapping& m : mappings) {
        long imagesKb = 0;
        for (const cImage& i : images)
            if (i.start >= m.start && i.start < m.end) imagesKb += i.rssKb;
        if (!m.anonymous) {
            r.fileKb += m.rssKb;
            r.fileKbByName[std::filesystem::path(m.path).filename().string()] += m.rssKb;
        } else if (m.end - m.start >= (100ul << 20))  // the pools' heap (128 MB); no arena or stack is as large
            r.poolPagesKb += m.rssKb - imagesKb;
        else
            r.otherAnonKb += m.rssKb - imagesKb;
    }
    const std::string page = Curl("http://127.0.0.1:" + std::to_string(httpPort) + "/memory").body;
    const std::string poolTag = "Pool: ";
    const std::string usedTag = "total   used     ";
    for (size_t at = page.find(poolTag); at != std::string::npos; at = page.find(poolTag, at + 1)) {
        size_t name = at + poolTag.size();
        while (name < page.size() && page[name] == ' ') ++name;
        size_t end = name;
        while (end < page.size() && std::isalnum(static_cast<unsigned char>(page[end]))) ++end;
        const size_t used = page.find(usedTag, end);
        if (used != std::string::npos) r.poolUsed[page.substr(name, end - name)] = std::atol(page.c_str() + used + usedTag.size());
    }
    return r;
}

void PrintMemorySplit(const char* step, const cMemoryReading& before, const cMemoryReading& after, int viewers) {
    const auto per = [viewers](long kb) { return kb * 1024 / std::max(1, viewers); };
    const long copyKb = after.dbCopyKb - before.dbCopyKb;
    const long fileKb = after.fileKb - before.fileKb;
    std::cout << "    " << step << ", bytes per present viewer added: " << per(after.rssKb - before.rssKb)
              << " in all; apart from the database copy and files " << per(after.rssKb - before.rssKb - copyKb - fileKb)
              << " (working database " << per(after.workingDbKb - before.workingDbKb) << ", pools' pages "
              << per(after.poolPagesKb - before.poolPagesKb) << ", system heap and stacks "
              << per(after.otherAnonKb - before.otherAnonKb) << "); the database copy " << per(copyKb) << " ("
              << before.dbCopyKb / 1024 << " -> " << after.dbCopyKb / 1024 << " MB), files " << per(fileKb)
              << "; in use in the pools:";
    for (const auto& [pool, used] : after.poolUsed) {
        const auto was = before.poolUsed.find(pool);
        const long delta = used - (was != before.poolUsed.end() ? was->second : 0);
        if (delta / std::max(1, viewers) != 0) std::cout << " " << pool << " " << delta / std::max(1, viewers);
    }
    std::cout << "\n";
    // Which files' pages came in (code run for the first time), the larger ones.
    std::string grown;
    for (const auto& [name, kb] : after.fileKbByName) {
        const auto was = before.fileKbByName.find(name);
        const long delta = kb - (was != before.fileKbByName.end() ? was->second : 0);
        if (delta >= 64) grown += " " + name + " " + std::to_string(delta) + " KB";
    }
    if (!grown.empty()) std::cout << "      files' pages added:" << grown << "\n";
}

// Waits until the server has written the results of `done` steps.
Json::Value WaitForStep(const cTwitchStandIn& standIn, int done) {
    Json::Value out;
    WaitFor(
        [&] {
            out = ParseJson(ReadFile(standIn.OutFile()));
            return out.isObject() && out["done"].asInt() >= done;
        },
        kBenchDeadline);
    return out;
}

void PrintSteps(const char* who, const Json::Value& out) {
    std::cout << who << " (first \"!hello\" " << out["first_hello_s"].asDouble() * 1000 << " ms)\n";
    for (Json::ArrayIndex k = 0; k < out["steps"].size(); ++k) {
        const Json::Value& s = out["steps"][k];
        std::cout << "  " << StepName(static_cast<int>(k)) << ", " << s["viewers"].asInt() << " viewers: written in "
                  << s["write_s"].asDouble() << " s, \"!hello\" answered after "
                  << (s["hello_reply_s"].isNull() ? std::string("(no reply)")
                                                  : std::to_string(s["hello_reply_s"].asDouble()) + " s")
                  << "\n";
    }
    std::cout.flush();
}

// The reference bot, started by the command the script gives (it runs until killed).
class cNodeBot : public cStandInProcess {
public:
    cNodeBot(const std::string& command, const std::string& folder, const cTestCerts& certs, int port) {
        setenv("NODE_EXTRA_CA_CERTS", certs.mCA.c_str(), 1);
        Start({"/bin/sh", "-c", "exec " + command + " " + std::to_string(port) + " '#" + kChannel + "'"},
              folder + "/nodebot.out", "");
    }
};

std::string ProgramLog(const std::string& folder) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && entry.path().extension() == ".log" && name != "irc.log" && name != "http.log")
            all += ReadFile(entry.path().string());
    }
    return all;
}

// The seconds the process's database threads (named "DB...") have run so far.
double DatabaseThreadSeconds(pid_t pid) {
    double seconds = 0;
    for (const benchtiming::sThreadRun& run : benchtiming::ProcessThreadRuns(pid))
        if (run.mName.rfind("DB", 0) == 0) seconds += run.mSeconds;
    return seconds;
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(ChatScaleBench, RaidThroughTheProgram) {
    std::cout << "load average: " << ReadFile("/proc/loadavg");
    if (const char* node = std::getenv("CHAT_SCALE_NODE_BOT"); node != nullptr && *node != '\0') {
        cTempFolder folder;
        cTestCerts certs;
        ASSERT_TRUE(certs.Make(folder.Path()));
        cTwitchStandIn reference(folder.Path(), certs, Plan());
        ASSERT_TRUE(reference.Ready()) << reference.Output();
        cNodeBot bot(node, folder.Path(), certs, reference.IrcPort());
        for (int k = 0; k <= StepCount(); ++k) {
            const Json::Value out = WaitForStep(reference, k);
            ASSERT_EQ(out["done"].asInt(), k) << reference.Output() << ReadFile(folder.Path() + "/nodebot.out");
            if (k < StepCount()) reference.Continue();
        }
        PrintSteps("reference: Node bot on @twurple/chat", WaitForStep(reference, StepCount()));
    } else {
        std::cout << "reference skipped: CHAT_SCALE_NODE_BOT is not set (chat_scale_bench.sh sets it)\n";
    }

    // Another build's program makes its own file at the install's first run too.
    const char* other = std::getenv("CHAT_SCALE_PROGRAM");
    cChatInstall install(PickPortBase(), other != nullptr ? std::string(other) : zktest::BuildPath(CHIRPADOO_PROGRAM));
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cTwitchStandIn standIn(install.Folder(), certs, Plan());
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn, kUnpacedChat);
    if (HasFatalFailure()) return;
    // The viewers the program has met before, as many as a grown channel has, with the columns the
    // program's own insert fills (a row without its visit dates grows at the next visit and splits
    // the full pages a bulk insert leaves, which a channel's rows would not).
    Exec(install.Db(),
         "BEGIN; WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n + 1 < " +
             std::to_string(gKnown) +
             ") INSERT INTO qxviewer(nick, token, roles, created, updated, service, serviceid) "
             "SELECT 'known' || n, printf('K%07d', n), 1, datetime('now'), datetime('now'), 'twitch', '' FROM c; "
             "INSERT INTO qxtwitch_viewer(serviceid, qxviewerid, roles, nick, displayname, firstvisited, lastvisited, "
             "visitcount, isnotified, created) SELECT '', qxviewerid, 1, nick, nick, datetime('now', '-1 day'), "
             "datetime('now', '-1 day'), 1, 0, datetime('now', '-1 day') FROM qxviewer WHERE nick LIKE 'known%'; "
             "COMMIT");
    if (HasFatalFailure()) return;
    // Standard output goes to a file of its own (the run's output file keeps standard error).
    const std::string stdoutFile = install.Folder() + "/stdout.out";
    const std::string wrapper = install.Folder() + "/chirpadoo.sh";
    {
        std::ofstream f(wrapper);
        // CHAT_SCALE_PROFILE puts a profiler in front of the program (e.g. "perf record -g -o FILE").
        const char* profile = std::getenv("CHAT_SCALE_PROFILE");
        if (other != nullptr) std::cout << "program: " << other << "\n";
        f << "#!/bin/sh\nexec " << (profile != nullptr ? profile : "") << " '"
          << (other != nullptr ? std::string(other) : zktest::BuildPath(CHIRPADOO_PROGRAM))
          << "' \"$@\" > '" << stdoutFile << "'\n";
    }
    chmod(wrapper.c_str(), 0700);
    std::unique_ptr<cProgram> program = install.Start(certs, {}, {}, wrapper);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SetUpChat("chirpbot", kChannel, {ViewerCommand("!hello", "Hello $(name)!")});
    if (HasFatalFailure()) return;

    // Before each step (the first once the first "!hello" is answered) the memory is read.
    std::vector<long> rss;
    std::vector<cMemoryReading> memory;
    unsigned long workingImage = 0;
    size_t outputBefore = 0;
    std::string logBefore;
    // The program's CPU from each flood's start to its reply: the main thread's run time (to the
    // nanosecond) and all threads' CPU time (in clock ticks).
    const pid_t pid = program->Pid();
    std::vector<std::pair<double, double>> floodCpu;
    double mainAtStart = 0, allAtStart = 0;
    // From each flood's start to the reading 10 s after its reply: the bytes written to disk and
    // the database threads' run time.
    std::vector<std::pair<unsigned long long, double>> floodDisk;
    const int afterRaid = std::getenv("CHAT_SCALE_AFTER_RAID") != nullptr ? std::atoi(std::getenv("CHAT_SCALE_AFTER_RAID")) : 0;
    unsigned long long writtenAtStart = 0;
    double databaseAtStart = 0;
    for (int k = 0; k <= StepCount(); ++k) {
        const Json::Value out = WaitForStep(standIn, k);
        ASSERT_EQ(out["done"].asInt(), k) << standIn.Output();
        if (k > 0)
            floodCpu.emplace_back(benchtiming::ThreadRunSeconds(pid, pid) - mainAtStart,
                                  benchtiming::ProcessCpuSeconds(pid) - allAtStart);
        if (k == kWarmSteps + 1 && afterRaid > 0) {
            const double database = DatabaseThreadSeconds(pid), all = benchtiming::ProcessCpuSeconds(pid);
            std::this_thread::sleep_for(std::chrono::seconds(afterRaid));
            std::cout << "  the " << afterRaid << " s after the JOIN flood's reply: database threads "
                      << 100 * (DatabaseThreadSeconds(pid) - database) / afterRaid << " % of a core, whole program "
                      << 100 * (benchtiming::ProcessCpuSeconds(pid) - all) / afterRaid << " % of a core" << std::endl;
        }
        // Read once the program has had its chance to give back what the flood (or, before the
        // first one, its start) took: it looks every two seconds once its queue is empty, which
        // on a busy machine can be seconds after the reply.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        if (k > 0)
            floodDisk.emplace_back(benchtiming::WrittenBytes(pid) - writtenAtStart, DatabaseThreadSeconds(pid) - databaseAtStart);
        memory.push_back(ReadMemory(program->Pid(), install.Port(), &workingImage));
        rss.push_back(memory.back().rssKb);
        if (k == StepCount() - 1) {
            outputBefore = ReadFile(stdoutFile).size();
            logBefore = ProgramLog(install.Folder());
        }
        mainAtStart = benchtiming::ThreadRunSeconds(pid, pid);
        allAtStart = benchtiming::ProcessCpuSeconds(pid);
        writtenAtStart = benchtiming::WrittenBytes(pid);
        databaseAtStart = DatabaseThreadSeconds(pid);
        if (k < StepCount()) standIn.Continue();
    }
    PrintSteps("chirpadoo: joins, names and \"!hello\" -> \"Hello <nick>!\"", WaitForStep(standIn, StepCount()));
    for (int k = 0; k < StepCount(); ++k)
        std::cout << "  CPU from the " << StepName(k) << "'s start to its reply: main thread "
                  << floodCpu[k].first * 1000 << " ms, whole program " << floodCpu[k].second * 1000 << " ms\n";
    for (int k = 0; k < StepCount(); ++k)
        std::cout << "  from the " << StepName(k) << "'s start to 10 s after its reply: "
                  << floodDisk[k].first / 1024 << " KB written to disk, database threads "
                  << floodDisk[k].second * 1000 << " ms\n";
    for (int k = 0; k < StepCount(); ++k)
        std::cout << "  RSS after the " << StepName(k) << ": " << rss[k + 1] / 1024 << " MB ("
                  << (rss[k + 1] - rss[k]) * 1024 / std::max(1, *Steps()[k].mViewers)
                  << " bytes per present viewer added)\n";
    std::cout << "  RSS before the warm-up " << rss[0] / 1024 << " MB, before the floods " << rss[kWarmSteps] / 1024
              << " MB: the warm-up's " << 2 * gWarm << " viewers took " << (rss[kWarmSteps] - rss[0]) / 1024
              << " MB, of it files (code run for the first time) "
              << (memory[kWarmSteps].fileKb - memory[0].fileKb) / 1024 << " MB\n";
    for (int k = 0; k < StepCount(); ++k) PrintMemorySplit(StepName(k), memory[k], memory[k + 1], *Steps()[k].mViewers);
    const std::string output = ReadFile(stdoutFile).substr(outputBefore);
    const std::string log = ProgramLog(install.Folder());
    const std::string logAdded = log.size() >= logBefore.size() ? log.substr(logBefore.size()) : log;
    std::cout << "  the larger flood: " << output.size() << " bytes on standard output, "
              << Count(logAdded, "Debug Assertion Failed") << " assertions and " << Count(logAdded, "(filename not available)")
              << " call-stack lines added to the log\n";
    std::cout.flush();
    EXPECT_EQ(output.size(), 0u) << output.substr(0, 2000);
    EXPECT_EQ(Count(logAdded, "(filename not available)"), 0u);
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitExit(), 0);
    // Every arriving viewer has a row in the file the program left: the figures per viewer count
    // viewers the program really took in (a names line cut at the protocol's limit loses names).
    const char* prefixes[] = {"joiner", "named", "quiet"};
    const int expected[] = {gJoins, gNames, gQuiet};
    std::cout << "  viewers with a row after the floods:";
    for (int k = 0; k < 3; ++k) {
        const std::string rows = Scalar(install.Db(), "SELECT count(*) FROM qxtwitch_viewer WHERE nick GLOB ?",
                                        {std::string(prefixes[k]) + "[0-9]*"});
        std::cout << " " << prefixes[k] << " " << rows << " of " << expected[k];
        EXPECT_EQ(rows, std::to_string(expected[k])) << prefixes[k];
    }
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int* targets[] = {&gJoins, &gNames, &gKnown, &gKnownJoins, &gQuiet, &gWarm};
    for (int i = 1; i < argc && i <= 6; ++i) *targets[i - 1] = std::atoi(argv[i]);
    return RUN_ALL_TESTS();
}
