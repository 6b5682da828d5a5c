// A full disk end to end: the database on a small tmpfs of its own (a mount namespace of this test
// process, so nothing outside it sees the mount), viewers adding quotes, joining the queue, giving,
// entering a draw and stepping a counter in chat without pause while a dashboard is open (every line pushed to its chat
// widget), and the admin saving commands, settings and a plugin switch and uploading images, while a filler file takes
// every free byte of the data folder for a while. No chat reply and no HTTP answer says a row is stored that is not in
// the file afterwards; every save the disk refused answers 503 with the message the pages show; the queue in memory
// (its file) is the stored queue; once the filler is gone, lines are stored and answered as stored again; the terminal
// gets a line or two for the episode, never an assertion report.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "chat_e2e_support.h"
#include "small_disk.h"

namespace {

using namespace e2e;

// What the bot said in chat to each "!addquote <quote>": "/me <nick> <quote>: <what the token said>".
struct cQuoteReplies {
    std::set<std::string> added, notSaved;
};
cQuoteReplies QuoteReplies(const std::vector<std::string>& irc) {
    static const std::regex kReply(R"(^PRIVMSG #chan :/me \S+ (\S+ says line \d+): (.*)$)");
    cQuoteReplies replies;
    std::smatch m;
    for (const std::string& line : irc) {
        if (!std::regex_match(line, m, kReply)) continue;
        if (m[2].str().find("added") != std::string::npos)
            replies.added.insert(m[1].str());
        else
            replies.notSaved.insert(m[1].str());
    }
    return replies;
}

std::set<std::string> Column(const std::string& db, const std::string& sql) {
    std::set<std::string> values;
    std::istringstream in(Scalar(db, "SELECT group_concat(v, char(10)) FROM (" + sql + ")"));
    for (std::string v; std::getline(in, v);) values.insert(v);
    return values;
}

// The timer plugin on and a timer `name` of `type` (1 a stopwatch, 4 a step counter) saved as its
// form saves it and started.
void StartTimer(cChatInstall& install, const std::string& name, int type, const std::string& running) {
    install.SwitchOn("qxtimer");
    Json::Value timer;
    timer["id"] = -1;
    timer["name"] = name;
    timer["timerTypeId"] = type;
    timer["period"] = 0;
    timer["isenabled"] = true;
    timer["msgRunning"] = running;
    timer["msgStopped"] = "";
    timer["onexpirycommandid"] = 0;
    install.PostOk("/plugin/qxtimer/config/timer", timer);
    const std::string listed = Curl(install.Url("/plugin/qxtimer/data/timers?rows=50")).body;
    const Json::Value grid = ParseJson(listed);
    std::string id;
    for (const Json::Value& row : grid["rows"])
        if (row["cell"][2].asString() == name) id = std::to_string(row["id"].asInt());
    ASSERT_FALSE(id.empty()) << listed;
    ASSERT_NE(Curl(install.Url("/plugin/qxtimer/test?id=" + id + "&on=1")).body.find("started"), std::string::npos);
}

// What was told of (answered as stored) and is not among the stored values.
std::vector<std::string> NotStored(const std::set<std::string>& told, const std::set<std::string>& stored) {
    std::vector<std::string> lost;
    std::set_difference(told.begin(), told.end(), stored.begin(), stored.end(), std::back_inserter(lost));
    return lost;
}

struct cFullDiskCase {
    const char* name;
    int viewers;  // 1: each read holds one line; 20: reads of several
};
void PrintTo(const cFullDiskCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooFullDiskE2E : public ::testing::TestWithParam<cFullDiskCase> {};

TEST_P(ChirpadooFullDiskE2E, NoAnswerSaysARowIsStoredThatIsNotAndWritingGoesOnOnceSpaceReturns) {
    const cFullDiskCase& row = GetParam();
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    Json::Value plan;
    plan["chatter"]["viewers"] = row.viewers;
    plan["chatter"]["say"][0] = "!addquote {nick} says line {n}";
    plan["chatter"]["say"][1] = "!join {nick} {n}";
    plan["chatter"]["say"][2] = "!give {n}";
    plan["chatter"]["say"][3] = "!enter {n}";
    plan["chatter"]["say"][4] = "!step {n}";
    // The viewers' ids are known beforehand, so that their accounts can be filled before the start.
    for (int i = 0; i < row.viewers; ++i) plan["users"]["chatter" + std::to_string(i)] = std::to_string(80000 + i);
    plan["users"]["sink"] = "80100";
    plan["chatter"]["acked"] = install.Folder() + "/acked.txt";
    // A line whose answer was dropped (its rows were lost) is given up after a second.
    plan["chatter"]["give_up"] = 1;
    cTwitchStandIn standIn(install.Folder(), certs, plan);
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    install.Prepare(standIn, kUnpacedChat);
    if (HasFatalFailure()) return;
    // Every viewer holds a million Points; "sink" receives every gift.
    constexpr long long kStartPoints = 1000000;
    for (int i = 0; i < row.viewers; ++i) SeedTwitchViewer(install.Db(), "chatter" + std::to_string(i), 80000 + i, kStartPoints);
    SeedTwitchViewer(install.Db(), "sink", 80100, 0);
    const std::string points = Scalar(install.Db(), "SELECT currencyid FROM qxloyalty_currency WHERE name='Points'");
    ASSERT_FALSE(points.empty());

    // The database moves onto a data folder of 16 MB.
    const std::string data = install.Folder() + "/data";
    const std::string mounted = MountSmallDisk(data, 16);
    ASSERT_EQ(mounted, "") << "the test needs a tmpfs of its own (root, or user namespaces)";
    const std::string db = data + "/chirpadoo_0.db";
    std::filesystem::copy_file(install.Db(), db);
    std::filesystem::remove(install.Db());
    const cUnmountAtEnd unmount{data};

    // The media folder (uploads, the queue file) on the same small disk.
    const std::string mediaFolder = data + "/media";
    std::filesystem::create_directories(mediaFolder);
    std::unique_ptr<cProgram> program = install.Start(certs, {}, {"-DBFilePath=" + db, "-HTTPMedia=" + mediaFolder});
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    install.SwitchOn("qxquote");
    install.SwitchOn("qxloyalty");
    // A place in the queue and an entry in the draw cost a Point each.
    Json::Value queue;
    queue["pluginEnabled"] = true;
    queue["enableQueueFile"] = true;
    queue["currencyId"] = std::stoi(points);
    queue["currencyCost"] = 1;
    install.PostOk("/plugin/qxqueue/config/plugin", queue);
    install.OpenPaidDraw("tshirt", std::stoi(points), 1);
    // A step counter running: each "!step" adds one and says the count.
    StartTimer(install, "deaths", 4, "$(timer) deaths");
    if (HasFatalFailure()) return;
    // The reply names the quote, whatever the token answers; a join's tells the place; a gift, an
    // entry and a step say what the token said.
    install.SetUpChat("chirpbot", "chan",
                      {ViewerCommand("!addquote $q", "/me $(name) $($q): $(qxquote_add, 1, $q)"),
                       ViewerCommand("!join $j", "/me $(name) queue $($j):$(qxqueue_join)"),
                       ViewerCommand("!give $g", "/me $(name) give $($g): $(qxloyalty_give, sink, 1, Points)"),
                       ViewerCommand("!enter $e", "/me $(name) enter $($e): $(qxraffle_entry, tshirt)"),
                       ViewerCommand("!step $s", "/me $(name) step $($s): deaths $(qxtimer_step, deaths, 1)")});
    if (HasFatalFailure()) return;
    // A dashboard open throughout: every chat line is pushed to it between a line's rows and its
    // reply, and each push commits what was written before it.
    cDashboardClient dashboard(install.Folder(), install.Port());
    ASSERT_TRUE(dashboard.Ready()) << dashboard.Output();
    const auto added = [&] { return QuoteReplies(standIn.IrcLines()).added.size(); };
    ASSERT_TRUE(WaitFor([&] { return added() >= 200; }, kChatDeadline)) << standIn.Output() << program->Output();
    const std::string terminalBefore = program->Output();

    // The admin saves commands and the commands plugin's settings meanwhile, and uploads images.
    const std::string coin = zktest::SourcePath("htlocal/media/qxmedia/coin.png");
    std::atomic<bool> stop{false};
    std::set<std::string> commandsSaved, uploadsSaved;
    bool newsSwitch = false;                     // the last value answered "Successful"
    bool chatWidget = true, pollWidget = false;  // likewise
    std::set<std::string> timersSaved;
    std::vector<std::string> settingsSaved;  // the values answered "Successful", in order
    int httpFailures = 0;
    // Every save that did not succeed must say it was not stored: 503 with the pages' message.
    std::vector<std::string> badRefusals;
    const auto notStored = [&](const char* what, const cHttpReply& reply, bool upload) {
        ++httpFailures;
        const Json::Value said = ParseJson(reply.body);
        const bool told = upload ? said["files"].isArray() && said["files"].size() == 1
                                 : said["result"].asString() == "Failed" &&
                                       said["message"].asString() ==
                                           "The change could not be stored (is the disk full?); nothing was saved";
        if (reply.status != 503 || !told)
            badRefusals.push_back(std::string(what) + ": " + std::to_string(reply.status) + " " + reply.body);
    };
    std::thread admin([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string name = "!c" + std::to_string(i);
            const cHttpReply command = install.Post("/plugin/qxcmds/config/command", ViewerCommand(name, "number " + std::to_string(i)));
            if (command.status == 200 && ParseJson(command.body)["result"].asString() == "successful")
                commandsSaved.insert(name);
            else
                notStored("command", command, false);
            Json::Value settings;
            settings["pluginEnabled"] = true;
            settings["qxcmds_url_allow"] = "s" + std::to_string(i) + ".example.org";
            const cHttpReply saved = install.Post("/plugin/qxcmds/config/plugin", settings);
            if (saved.status == 200 && ParseJson(saved.body)["result"].asString() == "Successful")
                settingsSaved.push_back(settings["qxcmds_url_allow"].asString());
            else
                notStored("settings", saved, false);
            // A plugin's switch (the routes that save switches alone).
            Json::Value news;
            news["pluginEnabled"] = i % 2 == 0;
            const cHttpReply switched = install.Post("/plugin/qxnews/config/plugin", news);
            if (switched.status == 200 && ParseJson(switched.body)["result"].asString() == "Successful")
                newsSwitch = news["pluginEnabled"].asBool();
            else
                notStored("switch", switched, false);
            // The chat and poll plugins' pages, and a timer as its form saves it.
            const auto saveSwitch = [&](const char* route, const char* key, bool value, bool& kept) {
                Json::Value body;
                body[key] = value;
                const cHttpReply reply = install.Post(route, body);
                if (reply.status == 200 && ParseJson(reply.body)["result"].asString() == "Successful")
                    kept = value;
                else
                    notStored(key, reply, false);
            };
            saveSwitch("/plugin/qxchat/config/plugin", "enableWidget_qxchat", i % 2 == 0, chatWidget);
            saveSwitch("/plugin/qxpoll/config/plugin", "enableWidget_qxpoll", i % 2 == 1, pollWidget);
            Json::Value timer;
            timer["id"] = -1;
            timer["name"] = "t" + std::to_string(i);
            timer["isenabled"] = false;
            timer["timerTypeId"] = 1;
            timer["period"] = 60;
            timer["msgRunning"] = "";
            timer["msgStopped"] = "";
            timer["triggerId"] = 0;
            timer["triggerparam"] = "";
            timer["onexpirycommandid"] = 0;
            const cHttpReply savedTimer = install.Post("/plugin/qxtimer/config/timer", timer);
            if (savedTimer.status == 200 && ParseJson(savedTimer.body)["result"].asString() == "Successful")
                timersSaved.insert(timer["name"].asString());
            else
                notStored("timer", savedTimer, false);
            // An image as the alert page uploads it (multipart): its row in the media library.
            const std::string image = "u" + std::to_string(i) + ".png";
            const cHttpReply upload =
                Curl(install.Url("/media/qxalert"), "-F 'image_files=@" + coin + ";filename=" + image + ";type=image/png'");
            if (upload.status == 200)
                uploadsSaved.insert("/media/qxalert/" + image);
            else
                notStored("upload", upload, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // The disk is full for a while, then the space returns.
    const std::string filler = data + "/filler";
    ASSERT_TRUE(FillDisk(filler));
    // A raid arrives while the disk is full.
    EXPECT_EQ(Curl(standIn.BaseUrl() + "/control/joins?n=2000&prefix=raider", "-k -X POST").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const size_t refusedWhileFull = QuoteReplies(standIn.IrcLines()).notSaved.size();
    std::filesystem::remove(filler);
    // Lines after the space returned are stored and answered as stored, 600 lines or more in all.
    const size_t addedBeforeSpace = added();
    EXPECT_TRUE(WaitFor([&] { return added() >= std::max<size_t>(addedBeforeSpace + 100, 600); }, kChatDeadline))
        << "lines after the space returned are stored and answered\n" << ReadFile(standIn.IrcLog()).substr(0, 2000);
    stop.store(true);
    admin.join();
    // The terminal: a line or two for the whole episode, no assertion report, no call stack, and
    // what to do.
    const std::string terminal = program->Output().substr(terminalBefore.size());
    EXPECT_LE(Lines(terminal).size(), 2u) << terminal;
    EXPECT_EQ(TerminalCaseProblems(terminal, 2, {"is full", "until space is freed"}), "") << terminal;
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();

    // The fixture showed the fault: the full disk refused writes.
    const cQuoteReplies replies = QuoteReplies(standIn.IrcLines());
    EXPECT_GT(refusedWhileFull + static_cast<size_t>(httpFailures), 0u) << "the disk was never full";
    EXPECT_GE(replies.added.size() + replies.notSaved.size(), 600u) << "lines answered";
    // Every quote chat was told was added is in the file; so is every command answered saved, and
    // the settings row holds the last value answered saved.
    const std::set<std::string> quotes = Column(db, "SELECT quote AS v FROM qxquote_quote");
    const std::vector<std::string> lostQuotes = NotStored(replies.added, quotes);
    EXPECT_TRUE(lostQuotes.empty()) << lostQuotes.size() << " of " << replies.added.size()
                                    << " quotes answered as added are not stored, e.g. " << lostQuotes.front();
    const std::set<std::string> commands = Column(db, "SELECT cmd AS v FROM qxcmds_cmd");
    const std::vector<std::string> lostCommands = NotStored(commandsSaved, commands);
    EXPECT_TRUE(lostCommands.empty()) << lostCommands.size() << " of " << commandsSaved.size()
                                      << " commands answered as saved are not stored";
    const std::set<std::string> media = Column(db, "SELECT filename AS v FROM qxmedia_media");
    const std::vector<std::string> lostUploads = NotStored(uploadsSaved, media);
    EXPECT_TRUE(lostUploads.empty()) << lostUploads.size() << " of " << uploadsSaved.size()
                                     << " uploads answered as stored have no row";
    EXPECT_FALSE(uploadsSaved.empty());
    ASSERT_FALSE(settingsSaved.empty());
    EXPECT_EQ(ParseJson(ConfigRow(db, "qxcmds"))["qxcmds_url_allow"].asString(), settingsSaved.back());
    EXPECT_TRUE(badRefusals.empty()) << badRefusals.size() << " saves were refused without saying they were not "
                                     << "stored, e.g. " << badRefusals.front();
    const Json::Value newsStored = ParseJson(ConfigRow(db, "qxnews"))["pluginEnabled"];
    EXPECT_EQ(newsStored.isBool() ? newsStored.asBool() : newsStored.asString() == "true", newsSwitch) << newsStored;
    // The queue: no viewer was told of a place beyond the stored queue, and the queue the plugin
    // kept in memory (its file, rewritten at each join) is the stored one.
    static const std::regex kJoined(R"(^PRIVMSG #chan :/me \S+ queue \S+ \d+: \S+ joined the queue\. you're #(\d+))");
    size_t toldPlace = 0, joins = 0;
    std::smatch m;
    for (const std::string& line : standIn.IrcLines())
        if (std::regex_search(line, m, kJoined)) {
            ++joins;
            toldPlace = std::max<size_t>(toldPlace, std::stoul(m[1].str()));
        }
    const size_t storedPlaces = std::stoul("0" + Scalar(db, "SELECT count(*) FROM qxqueue_entry"));
    EXPECT_GT(joins, 100u) << "viewers joined the queue";
    EXPECT_LE(toldPlace, storedPlaces) << "a viewer was told of a place that is not stored";
    const std::string queueFile = ReadFile(mediaFolder + "/qxqueue/queuefile.txt");
    EXPECT_EQ(Lines(queueFile).size(), storedPlaces) << "the queue in memory is not the stored one";
    // Gifts and entries: none told of beyond what is stored, and every Point is where the file says:
    // with the viewers, with "sink" (one a gift) or paid for a stored place or entry.
    static const std::regex kGave(R"(^PRIVMSG #chan :/me (\S+) give \d+: \1 gives sink 1 Points$)");
    static const std::regex kEntered(R"(^PRIVMSG #chan :/me (\S+) enter \d+: \1 has entered the draw\.$)");
    size_t gives = 0, entries = 0;
    for (const std::string& line : standIn.IrcLines()) {
        if (std::regex_search(line, kGave)) ++gives;
        if (std::regex_search(line, kEntered)) ++entries;
    }
    const long long sink = std::stoll("0" + PointsOf(db, "sink"));
    const size_t storedEntries = std::stoul("0" + Scalar(db, "SELECT count(*) FROM qxraffle_entry"));
    EXPECT_GT(gives, 50u) << "viewers gave";
    EXPECT_GT(entries, 50u) << "viewers entered the draw";
    EXPECT_LE(static_cast<long long>(gives), sink) << "a gift was told of that is not stored";
    EXPECT_LE(entries, storedEntries) << "an entry was told of that is not stored";
    // Steps: no count told beyond the stored one.
    static const std::regex kStepped(R"(^PRIVMSG #chan :/me \S+ step \d+: deaths (\d+)$)");
    size_t steps = 0, toldCount = 0;
    for (const std::string& line : standIn.IrcLines())
        if (std::regex_search(line, m, kStepped)) {
            ++steps;
            toldCount = std::max<size_t>(toldCount, std::stoul(m[1].str()));
        }
    const size_t storedCount = std::stoul("0" + Scalar(db, "SELECT period FROM qxtimer_timer WHERE name='deaths'"));
    EXPECT_GT(steps, 50u) << "viewers stepped the counter";
    EXPECT_LE(toldCount, storedCount) << "a step was told of that is not stored";
    const long long withViewers = std::stoll(
        "0" + Scalar(db, "SELECT sum(a.balance) FROM qxloyalty_account a JOIN qxviewer v ON v.qxviewerid = a.viewerid "
                         "WHERE v.nick LIKE 'chatter%'"));
    EXPECT_EQ(kStartPoints * row.viewers - withViewers,
              sink + static_cast<long long>(storedPlaces) + static_cast<long long>(storedEntries))
        << "Points were taken for a place or entry that is not stored, or a gift moved half";
    // The pages' saves: the last value answered saved is the stored one; every timer answered saved
    // is stored.
    const auto stored = [&](const char* plugin, const char* key) {
        const Json::Value v = ParseJson(ConfigRow(db, plugin))[key];
        return v.isBool() ? v.asBool() : v.asString() == "true";
    };
    EXPECT_EQ(stored("qxchat", "enableWidget_qxchat"), chatWidget);
    EXPECT_EQ(stored("qxpoll", "enableWidget_qxpoll"), pollWidget);
    const std::set<std::string> timers = Column(db, "SELECT name AS v FROM qxtimer_timer");
    const std::vector<std::string> lostTimers = NotStored(timersSaved, timers);
    EXPECT_TRUE(lostTimers.empty()) << lostTimers.size() << " of " << timersSaved.size()
                                    << " timers answered as saved are not stored";
    EXPECT_FALSE(timersSaved.empty());
    EXPECT_EQ(IntegrityCheck(db), "ok");
}

const cFullDiskCase kFullDiskCases[] = {{"LinesOneARead", 1}, {"LinesSeveralARead", 20}};
INSTANTIATE_TEST_SUITE_P(FullDisk, ChirpadooFullDiskE2E, ::testing::ValuesIn(kFullDiskCases),
                         [](const ::testing::TestParamInfo<cFullDiskCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace e2e;

// The write-ahead log's bound (the connection's) and one commit past it (a read's batch of the
// closed loop's lines: a few dozen pages).
constexpr uintmax_t kLogBound = 16ull * 1024 * 1024 + 256 * 1024;

uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Twenty viewers adding quotes and joining the queue without pause (a closed loop: each sends its
// next line when the last was answered), on the database `db` of `install`.
class cClosedLoopChat {
public:
    cClosedLoopChat(cChatInstall& install, const cTestCerts& certs) : mInstall(install) {
        Json::Value plan;
        plan["chatter"]["viewers"] = 20;
        plan["chatter"]["say"][0] = "!addquote {nick} says line {n}";
        plan["chatter"]["say"][1] = "!join {nick} {n}";
        plan["chatter"]["acked"] = install.Folder() + "/acked.txt";
        plan["chatter"]["give_up"] = 1;
        mStandIn = std::make_unique<cTwitchStandIn>(install.Folder(), certs, plan);
    }
    cTwitchStandIn& StandIn() { return *mStandIn; }
    // Switches the quote and queue plugins on and sets up the viewers' commands.
    void SetUp() {
        mInstall.SwitchOn("qxquote");
        Json::Value queue;
        queue["pluginEnabled"] = true;
        mInstall.PostOk("/plugin/qxqueue/config/plugin", queue);
        mInstall.SetUpChat("chirpbot", "chan",
                           {ViewerCommand("!addquote $q", "/me $(name) $($q): $(qxquote_add, 1, $q)"),
                            ViewerCommand("!join $j", "/me $(name) queue $($j):$(qxqueue_join)")});
    }
    size_t Added() { return QuoteReplies(mStandIn->IrcLines()).added.size(); }

private:
    cChatInstall& mInstall;
    std::unique_ptr<cTwitchStandIn> mStandIn;
};

// The largest sizes of the log and of the file, sampled every 50 ms while it runs.
class cSizeWatch {
public:
    explicit cSizeWatch(std::string db) : mDb(std::move(db)), mThread([this] { Run(); }) {}
    ~cSizeWatch() { Stop(); }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    uintmax_t LargestLog() const { return mLog.load(); }
    uintmax_t LargestFile() const { return mFile.load(); }

private:
    void Run() {
        while (!mStop.load()) {
            mLog.store(std::max(mLog.load(), FileSize(mDb + "-wal")));
            mFile.store(std::max(mFile.load(), FileSize(mDb)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string mDb;
    std::atomic<bool> mStop{false};
    std::atomic<uintmax_t> mLog{0}, mFile{0};
    std::thread mThread;
};

// What the file may grow by in the 40 s after the space returns: a fast machine adds a few
// mebibytes of quotes and queue rows then.
constexpr uintmax_t kFileGrowth = 4ull * 1024 * 1024;

// The least free space of a folder's disk, sampled every 20 ms while it runs.
class cFreeSpaceWatch {
public:
    explicit cFreeSpaceWatch(std::string folder) : mFolder(std::move(folder)), mThread([this] { Run(); }) {}
    ~cFreeSpaceWatch() { Stop(); }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }
    uintmax_t Smallest() const { return mSmallest.load(); }

private:
    void Run() {
        while (!mStop.load()) {
            struct statvfs room {};
            if (statvfs(mFolder.c_str(), &room) == 0)
                mSmallest.store(
                    std::min<uintmax_t>(mSmallest.load(), static_cast<uintmax_t>(room.f_bavail) * room.f_frsize));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string mFolder;
    std::atomic<bool> mStop{false};
    std::atomic<uintmax_t> mSmallest{UINTMAX_MAX};
    std::thread mThread;
};

// The quote replies of a stretch of chat split at its first "added": the "not saved" before it,
// counted, and those after it.
struct cReplyWindow {
    size_t notSavedBefore = 0;
    std::vector<std::string> lateNotSaved;
};
cReplyWindow SplitAtFirstAdded(const std::vector<std::string>& irc) {
    cReplyWindow window;
    bool added = false;
    for (const std::string& line : irc) {
        const cQuoteReplies one = QuoteReplies({line});
        if (!one.added.empty()) added = true;
        if (one.notSaved.empty()) continue;
        if (added)
            window.lateNotSaved.push_back(*one.notSaved.begin());
        else
            ++window.notSavedBefore;
    }
    return window;
}

// The first line of `text` that holds `needle`; empty when none does.
std::string FirstLineWith(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

// Milliseconds from `from` to the time a log line begins with ("[2026.12.18-09:04:11.948] ..."),
// both read as the machine's local time.
long long MsAfter(const std::string& logLine, std::chrono::system_clock::time_point from) {
    std::tm when{};
    int ms = 0;
    if (std::sscanf(logLine.c_str(), "[%d.%d.%d-%d:%d:%d.%d]", &when.tm_year, &when.tm_mon, &when.tm_mday,
                    &when.tm_hour, &when.tm_min, &when.tm_sec, &ms) != 7)
        return -1;
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&when)) + std::chrono::milliseconds(ms);
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - from).count();
}

class ChirpadooFullDiskRecoveryE2E : public ::testing::Test {};

// Chat without pause fills the disk's last bytes through the log; once the filler is gone the log
// does not take the space back: the lines read before the log is written back may be answered
// "not saved" (counted), every line read after it is answered "added" and stored, within 10 s,
// with no restart, the log never passes its bound by more than the commit that reached it, and the
// next start is served. The database, its log and the media folder are on the small disk, and a
// timer runs throughout; the log file and the chat stand-in's files stay in the
// install's folder, on the machine's own disk.
TEST_F(ChirpadooFullDiskRecoveryE2E, ChatWithoutPauseIsStoredAgainSoonAfterTheSpaceReturnsAndTheLogStaysBounded) {
    cChatInstall install(PickPortBase());
    cTestCerts certs;
    ASSERT_TRUE(certs.Make(install.Folder()));
    cClosedLoopChat chat(install, certs);
    ASSERT_TRUE(chat.StandIn().Ready()) << chat.StandIn().Output();
    install.Prepare(chat.StandIn(), kUnpacedChat);
    if (HasFatalFailure()) return;

    // A data folder with room for the file, its bounded log and the file's growth over the run
    // (a fast machine adds a few mebibytes of quotes in the 40 s after the space returns; with
    // less room the disk is full again by then, and those lines are rightly not saved).
    const std::string data = install.Folder() + "/data";
    ASSERT_EQ(MountSmallDisk(data, 28), "") << "the test needs a tmpfs of its own (root, or user namespaces)";
    const cUnmountAtEnd unmount{data};
    const std::string db = data + "/chirpadoo_0.db";
    std::filesystem::copy_file(install.Db(), db);
    std::filesystem::remove(install.Db());
    const std::string mediaFolder = data + "/media";
    std::filesystem::create_directories(mediaFolder);
    const std::vector<std::string> arguments = {"-DBFilePath=" + db, "-HTTPMedia=" + mediaFolder};
    std::unique_ptr<cProgram> program = install.Start(certs, {}, arguments);
    ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
    cSizeWatch sizes(db);
    // A stopwatch runs throughout (the timers' own writes go on beside the chat's).
    StartTimer(install, "uptime", 1, "Up $(timer)");
    if (HasFatalFailure()) return;
    chat.SetUp();
    if (HasFatalFailure()) return;
    // The log grown near its bound first: passive checkpoints alone never start it over under
    // this load, and it would take back the space the filler leaves. On a machine too busy for
    // the chat to outrun the checkpoints the log stays smaller; the episode is run all the same.
    const bool grown = WaitFor([&] { return sizes.LargestLog() >= 12u * 1024 * 1024; }, std::chrono::seconds(90));
    if (!grown)
        std::printf("[ note     ] the log reached only %ju bytes before the disk was filled\n", sizes.LargestLog());

    // The disk full for 8 s under the load, then the space returns.
    const std::string filler = data + "/filler";
    ASSERT_TRUE(FillDisk(filler));
    struct statvfs room {};
    ASSERT_EQ(statvfs(data.c_str(), &room), 0);
    const uintmax_t freeWhileFull = static_cast<uintmax_t>(room.f_bavail) * room.f_frsize;
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const size_t refusedWhileFull = QuoteReplies(chat.StandIn().IrcLines()).notSaved.size();
    const size_t linesBefore = chat.StandIn().IrcLines().size();
    const std::string logFile = install.Folder() + "/logs/chirpadoo.syslog";
    const size_t logBefore = ReadFile(logFile).size();
    std::filesystem::remove(filler);
    const auto spaceBack = std::chrono::steady_clock::now();
    const auto spaceBackWall = std::chrono::system_clock::now();
    // The room the rest of the run needs: the log up to its bound and the file's growth (a fast
    // machine adds a few mebibytes of quotes in the 40 s that follow). A disk that cannot give it
    // fills again, and lines it refuses then are rightly "not saved".
    ASSERT_EQ(statvfs(data.c_str(), &room), 0);
    const uintmax_t freeAfter = static_cast<uintmax_t>(room.f_bavail) * room.f_frsize;
    const uintmax_t logNow = FileSize(db + "-wal");
    const uintmax_t needed = (kLogBound > logNow ? kLogBound - logNow : 0) + kFileGrowth;
    const bool roomEnough = freeAfter >= needed;
    if (!roomEnough)
        std::printf(
            "[ note     ] %ju bytes free once the space returned, less than the %ju the log's bound and the "
            "file's growth need: lines refused for room after it are not counted against the program\n",
            freeAfter, needed);
    cFreeSpaceWatch freeSpace(data);
    // Quotes answered "added" among the lines after the space returned.
    const auto addedSince = [&] {
        std::vector<std::string> lines = chat.StandIn().IrcLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, lines.size())));
        return QuoteReplies(lines).added;
    };
    std::set<std::string> since;
    while (std::chrono::steady_clock::now() < spaceBack + std::chrono::seconds(10) && since.size() < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        since = addedSince();
    }
    EXPECT_GE(since.size(), 100u) << "lines after the space returned are answered \"added\" within 10 s\n"
                                  << program->Output();
    // The load goes on for half a minute more (the log, left to grow, would fill the disk again
    // meanwhile).
    std::this_thread::sleep_for(std::chrono::seconds(30));
    freeSpace.Stop();
    std::vector<std::string> after = chat.StandIn().IrcLines();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, after.size())));
    const cQuoteReplies afterSpace = QuoteReplies(after);
    // A write is refused ("not saved") until the log is written back after the space returned,
    // then stored. Lines are answered one after another in the order they were read, so the
    // lines read before that moment are those answered before the first "added": every "not
    // saved" after it is a line read after the write-back that was not stored.
    const cReplyWindow window = SplitAtFirstAdded(after);
    const std::string logText = ReadFile(logFile);
    const std::string rewind = FirstLineWith(logText.substr(std::min(logBefore, logText.size())),
                                             "was written back once the disk had room again");
    const bool filledAgain = freeSpace.Smallest() < 64u * 1024;
    if (roomEnough && !filledAgain) {
        EXPECT_TRUE(window.lateNotSaved.empty())
            << window.lateNotSaved.size() << " lines read after the log was written back were answered as not saved, "
            << "e.g. " << window.lateNotSaved.front();
    } else {
        std::printf(
            "[ note     ] the disk %s after the space returned (least free %ju bytes): \"not saved\" after the "
            "write-back is not checked\n",
            filledAgain ? "filled again" : "had too little room", freeSpace.Smallest());
    }
    std::printf(
        "[ figures  ] %zu lines answered \"not saved\" before the first \"added\" after the space returned; "
        "the log's write-back %s\n",
        window.notSavedBefore,
        rewind.empty() ? "waited for no room (no write-back was refused for want of room)"
                       : ("came " + std::to_string(MsAfter(rewind, spaceBackWall)) + " ms after it").c_str());
    program->Signal(SIGTERM);
    ASSERT_EQ(program->WaitExit(), 0) << program->Output();
    sizes.Stop();
    // The next start is served (the disk is not left full by the log).
    {
        std::unique_ptr<cProgram> next = install.Start(certs, {}, arguments);
        EXPECT_TRUE(next->WaitForHttp(install.Port())) << next->Output();
        next->Signal(SIGTERM);
        EXPECT_EQ(next->WaitExit(), 0) << next->Output();
        EXPECT_EQ(next->Output().find("cannot be opened"), std::string::npos) << next->Output();
    }

    EXPECT_LT(freeWhileFull, 64u * 1024) << "the disk was never full";
    EXPECT_LE(sizes.LargestLog(), kLogBound) << "the log passed its bound by more than a commit";
    // What was answered "added" after the space returned is stored.
    const std::set<std::string> quotes = Column(db, "SELECT quote AS v FROM qxquote_quote");
    const size_t addedSoon = since.size();
    since.insert(afterSpace.added.begin(), afterSpace.added.end());
    const std::vector<std::string> lost = NotStored(since, quotes);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << since.size() << " quotes answered as added are not stored";
    EXPECT_EQ(IntegrityCheck(db), "ok");
    std::printf("[ figures  ] full disk under chat: %zu lines refused while full, %zu answered \"added\" in the "
                "first 10 s after, %zu added and %zu not saved in all after, largest log %ju bytes, largest file %ju "
                "bytes\n",
                refusedWhileFull, addedSoon, afterSpace.added.size(), afterSpace.notSaved.size(), sizes.LargestLog(),
                sizes.LargestFile());
}

// Figures, not a check: the largest log and file over two minutes of chat without pause, for this
// build and for the one named by CHIRPADOO_BASE_PROGRAM (measured in the same run). Run with
// --gtest_also_run_disabled_tests.
TEST_F(ChirpadooFullDiskRecoveryE2E, DISABLED_TheLogAndTheFileOverTwoMinutesOfChatWithoutPause) {
    std::vector<std::pair<std::string, std::string>> builds = {{"this build", zktest::BuildPath(CHIRPADOO_PROGRAM)}};
    if (const char* base = std::getenv("CHIRPADOO_BASE_PROGRAM")) builds.emplace_back("base build", base);
    for (const auto& [name, path] : builds) {
        cChatInstall install(PickPortBase(), path);
        cTestCerts certs;
        ASSERT_TRUE(certs.Make(install.Folder()));
        cClosedLoopChat chat(install, certs);
        ASSERT_TRUE(chat.StandIn().Ready()) << chat.StandIn().Output();
        install.Prepare(chat.StandIn(), kUnpacedChat);
        if (HasFatalFailure()) return;
        std::unique_ptr<cProgram> program = install.Start(certs);
        ASSERT_TRUE(program->WaitForHttp(install.Port())) << program->Output();
        chat.SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return chat.Added() >= 1; }, kChatDeadline));
        const size_t addedBefore = chat.Added();
        cSizeWatch sizes(install.Db());
        std::this_thread::sleep_for(std::chrono::seconds(120));
        sizes.Stop();
        const size_t added = chat.Added() - addedBefore;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->WaitExit(), 0) << program->Output();
        std::printf("[ figures  ] %s: 120 s of chat without pause, %zu quotes added, largest log %ju bytes, "
                    "largest file %ju bytes\n",
                    name.c_str(), added, sizes.LargestLog(), sizes.LargestFile());
    }
}

}  // namespace
