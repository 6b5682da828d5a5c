// One poll answer through the token as a chat command expands it ("$(qxpoll_poll, 1, $answer)"),
// followed by the tick that sends the results message, on a multiple-choice poll holding 10,000
// and then 100,000 answers; beside, in the same runs, the raw "SELECT answer, COUNT(*) ... GROUP BY
// answer" through the sqlite3 API (the goal: the answer with its results at most 2 times that) and
// a walk over every answer through the answer record, the way of counting that reads each row.
//
//   qxpoll_bench [answers per run]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_host.h"
#include "pluginconfig.h"
#include "qxkeys.h"
#include "qxpoll.h"
#include "qxpoll_answer_model.h"
#include "vqtest_websocketd.h"

namespace {

// Takes a copy, so sorting leaves the caller's samples in order. The index is cut down to a whole
// number and held at the last element: 200 samples at 0.5 give index 100. The vector must not be
// empty; at least 10 passes, the first of them with a walk, ensure that.
double At(std::vector<double> us, double q) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
}

double UsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int perRun = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    cBenchHost host("qxpollbench", true);
    cIFramework* fw = VQ()->Framework();
    tAutoRefCount<cVQTestWebSocketD> sockets(new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD());
    fw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(sockets.Get()), true);
    tAutoRefCount<cQXPoll> poll(new ZK_NEW(kMemMisc, "cQXPoll") cQXPoll());
    if (!poll->Init(0)) return 1;
    poll->GetConfig()->SetBool(kKey_pluginEnabled, true);
    poll->GetConfig()->SetBool(cAssetKey("enableWidget_qxpoll"), true);
    Json::Value widgets(Json::arrayValue);
    widgets[0]["name"] = "qxpoll";
    widgets[0]["src"] = "/plugin/qxpoll/widget.html";
    poll->GetWidgetStatus(widgets);
    // One dashboard subscribed.
    poll->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed(kKey_ChirpadooWS.GetKeyName()).Get());
    // Drops what the setup sent, since each pass expects exactly one message.
    sockets->mSent.clear();

    const auto exec = [&host](const std::string& sql) {
        if (!host.db->SimpleQuery(cZKString(sql.c_str()), true, nullptr)) {
            std::fprintf(stderr, "failed: %s\n", sql.c_str());
            std::exit(1);
        }
    };
    // The options are keyed 1 to 4, the same numbers the inserted rows and the token's $answer
    // use.
    exec("INSERT INTO qxpoll_question (questionid, isenabled, name, surveyid, isanonymous, startts, stopts, question, "
         "questiontype, data) VALUES (1, 1, 'colour', 0, 0, '', '', 'Which colour?', 1, "
         "'{\"1\":{\"answer\":\"red\"},\"2\":{\"answer\":\"blue\"},\"3\":{\"answer\":\"green\"},\"4\":{\"answer\":\"grey\"}}')");
    const auto addAnswers = [&](int count) {
        // Yields i from 0 to count - 1. For 10,000 rows that is 2,500 per answer and two rows for
        // each of 5,000 viewers, both with the same answer because 5,000 divides by 4.
        exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(count) +
             ") INSERT INTO qxpoll_answer (questionid, viewerid, answer, answeredts) SELECT 1, 1 + i % 5000, "
             "1 + i % 4, '2026-01-01 10:00:00' FROM n");
    };

    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(kKey_viewerid, 7);
    vars->SetString(kKey_viewername, "viewer");
    const cZKString text("$(qxpoll_poll, 1, $answer)");
    sqlite3* raw = host.db->GetHandle();
    // Returns false at the first pass whose outcome is wrong, so no timings are printed for work
    // that was not done.
    const auto run = [&](const char* label) {
        std::vector<double> token, groupBy, walk;
        for (int i = 0; i < perRun; ++i) {
            vars->SetString(cAssetKey("$answer"), std::to_string(1 + i % 4).c_str());
            cZKString reply;
            auto t0 = std::chrono::steady_clock::now();
            host.script->Expand(reply, text, vars.Get());
            // The tick belongs inside the measured time, because the results message goes out
            // there and not while the token expands.
            poll->Update(static_cast<uint32>(i), 0.f);
            token.push_back(UsSince(t0));
            // Needs both the reply to the viewer and exactly one message; none would mean the
            // results were left out of the timing.
            if (!reply.StartsWith(cZKString("Thank you viewer")) || sockets->mSent.size() != 1) {
                std::fprintf(stderr, "%s: %s (%zu messages)\n", label, reply.GetString(), sockets->mSent.size());
                return false;
            }
            sockets->mSent.clear();

            t0 = std::chrono::steady_clock::now();
            sqlite3_stmt* st = nullptr;
            // Preparing and finalizing are timed too, so the reference is the cost of a one-off
            // query.
            sqlite3_prepare_v2(raw, "SELECT answer, COUNT(*) FROM qxpoll_answer WHERE questionid=1 GROUP BY answer", -1,
                               &st, nullptr);
            uint64 total = 0;
            while (sqlite3_step(st) == SQLITE_ROW) total += static_cast<uint64>(sqlite3_column_int64(st, 1));
            sqlite3_finalize(st);
            groupBy.push_back(UsSince(t0));
            // Also catches a statement that did not prepare: stepping it gives no row and the
            // total stays 0.
            if (total == 0) return false;

            // The walk reads each row, so only every tenth pass does it: 200 passes give 20
            // samples.
            if (i % 10 == 0) {
                t0 = std::chrono::steady_clock::now();
                cQXPoll_Answer row;
                uint64 seen = 0;
                row.SelectAllByPollId(1, 0, [&] { ++seen; });
                walk.push_back(UsSince(t0));
                // No answer is added between the two counts, so they must agree.
                if (seen != total) return false;
            }
        }
        std::printf("%-16s n=%4d  answer+results p50 %8.1f us p99 %8.1f us | GROUP BY p50 %8.1f us | ratio p50 %5.2f | "
                    "walk over every answer p50 %9.1f us\n",
                    label, perRun, At(token, 0.5), At(token, 0.99), At(groupBy, 0.5), At(token, 0.5) / At(groupBy, 0.5),
                    At(walk, 0.5));
        return true;
    };
    addAnswers(10000);
    if (!run("10,000 answers")) return 1;
    // Adds to the 10,000 rows already there, which makes 100,000.
    addAnswers(90000);
    if (!run("100,000 answers")) return 1;

    // The plugin is shut down and released while the host and the socket service still exist.
    poll->Shutdown();
    poll = nullptr;
    return 0;
}
