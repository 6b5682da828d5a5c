// The clean stop's reply handover with the whole data folder (the database, the logs, the media
// folder) on a small disk of its own that a filler file makes full: before the burst of chat
// lines (no line can be stored), or between the burst and the SIGTERM (the stop's own writes, the
// log's lines and the checkpoint at the close meet a full disk). The program ends with status 0;
// no line is half taken and no reply tells of a row that is not stored; each taken line's reply
// is on the wire or said to be not sent (in the log, or on the terminal when the log cannot take
// it); the file is sound afterwards and the next start on the freed disk is served.
#include <sys/mount.h>

#include "chat_e2e_support.h"
#include "small_disk.h"
#include "stop_burst_support.h"

namespace {

using namespace e2e;

struct cStopFullDiskCase {
    const char* name;
    bool fullBeforeBurst;  // else filled once the burst is being answered, just before the SIGTERM
};
void PrintTo(const cStopFullDiskCase& row, std::ostream* out) { *out << row.name; }

class ChirpadooStopFullDiskE2E : public ChatE2E, public ::testing::WithParamInterface<cStopFullDiskCase> {};

TEST_P(ChirpadooStopFullDiskE2E, EachTakenLineIsWholeAndItsReplyOnTheWireOrSaidNotSent) {
    const cStopFullDiskCase& row = GetParam();
    const cStopBurst burst;
    std::string currency;
    burst.Prepare(*this, currency);
    if (HasFatalFailure()) return;

    // The streamer's data folder on a small disk: the working folder (the database, its log, the
    // logs folder, the media folder) with the web folders linked as an install has them.
    const std::string data = mInstall.Folder() + "/data";
    ASSERT_EQ(MountSmallDisk(data, 16), "") << "the test needs a tmpfs of its own (root, or user namespaces)";
    const cUnmountAtEnd unmount{data};
    const std::string db = data + "/chirpadoo_0.db";
    std::filesystem::copy_file(mInstall.Db(), db);
    std::filesystem::remove(mInstall.Db());
    ASSERT_TRUE(LinkWebFolders(data));
    const std::vector<std::string> arguments = {"-AppCWD=" + data};
    mProgram = mInstall.Start(mCerts, {}, arguments);
    ASSERT_TRUE(mProgram->WaitForHttp(mInstall.Port())) << mProgram->Output();
    burst.SetUp(mInstall, *mTwitch, currency);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(data + "/logs/chirpadoo.syslog")) << "the log is not in the data folder";

    const std::string filler = data + "/filler";
    cTwitchStandIn& standIn = *mTwitch;
    std::function<void()> beforeStop;
    int delayMs = 300;
    if (row.fullBeforeBurst) {
        ASSERT_TRUE(FillDisk(filler));
    } else {
        // Once the burst is being answered (lines taken, replies paced), the disk fills, then the stop.
        delayMs = 0;
        const size_t before = standIn.IrcLines().size();
        beforeStop = [this, &standIn, &filler, &data, before] {
            EXPECT_TRUE(WaitFor([&] { return standIn.IrcLines().size() > before; }, kChatDeadline));
            EXPECT_TRUE(FillDisk(filler));
            // The log file's last page has room left: requests (each logs its connection) until
            // the log stops growing, so that the stop's lines meet a full log too.
            const std::string log = data + "/logs/chirpadoo.syslog";
            uintmax_t size = std::filesystem::file_size(log);
            for (int same = 0, i = 0; same < 3 && i < 200; ++i) {
                Curl(mInstall.Url("/"));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const uintmax_t now = std::filesystem::file_size(log);
                same = now == size ? same + 1 : 0;
                size = now;
            }
        };
    }
    const std::string terminalBefore = mProgram->Output();
    const cStopBurst::cStopRun run = burst.Stop(*mProgram, standIn, delayMs, data + "/logs", beforeStop);
    EXPECT_EQ(run.status, 0) << mProgram->Output();
    std::filesystem::remove(filler);

    const std::string logs = cStopBurst::Logs(data + "/logs");
    const std::string terminal = mProgram->Output();
    const cStopBurst::cTaken taken = burst.Check(db, standIn.IrcLines(), logs, logs + terminal, run.lateSaid);
    if (HasFailure())
        std::printf("the terminal since the burst:\n%s\nthe log's end:\n%s\n",
                    terminal.substr(terminalBefore.size()).c_str(),
                    logs.substr(logs.size() - std::min<size_t>(logs.size(), 6000)).c_str());
    // The fixture showed the fault: the disk refused the program's writes.
    EXPECT_NE(terminal.substr(terminalBefore.size()).find("is full"), std::string::npos) << terminal;
    if (row.fullBeforeBurst) {
        EXPECT_EQ(taken.taken, 0) << "a line was stored on a full disk";
    }
    // No assertion report, no sanitizer report (the log holds the program's standard error).
    EXPECT_EQ(terminal.find("Assertion"), std::string::npos) << terminal;
    EXPECT_EQ(SanitizerReportLines(logs), "") << logs.substr(0, 4000);
    EXPECT_EQ(IntegrityCheck(db), "ok");
    // The next start on the freed disk is served.
    {
        std::unique_ptr<cProgram> next = mInstall.Start(mCerts, {}, arguments);
        EXPECT_TRUE(next->WaitForHttp(mInstall.Port())) << next->Output();
        next->Signal(SIGTERM);
        EXPECT_EQ(next->WaitExit(), 0) << next->Output();
    }
    const std::string notSent = "not sent before the stop: ";
    std::printf(
        "[ figures  ] %s: stop %.0f ms from SIGTERM to exit, %d lines taken (%d gifts), replies said not "
        "sent: %zu in the log, %zu on the terminal; %zu lines left, late lines %s\n",
        row.name, run.stopMs, taken.taken, taken.gifts, cStopBurst::Count(logs, notSent),
        cStopBurst::Count(terminal, notSent), taken.left, run.lateSaid ? "said" : "not said");
    RecordProperty("stop_ms", static_cast<int>(run.stopMs));
    RecordProperty("taken", taken.taken);
}

const cStopFullDiskCase kStopFullDiskCases[] = {{"FullBeforeTheBurst", true}, {"FullBetweenTheBurstAndTheStop", false}};
INSTANTIATE_TEST_SUITE_P(FullDisk, ChirpadooStopFullDiskE2E, ::testing::ValuesIn(kStopFullDiskCases),
                         [](const ::testing::TestParamInfo<cStopFullDiskCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
