// The dashboard widgets' replay of a log's end: the chat widget (last 1024 bytes of the chat log)
// and the viewer-events widget (last 512 bytes of the event log) shown with a 1 GB sparse log
// (a hole, then the same lines at its end) beside a 1 KiB log of the same lines: p50/p99 of one
// replay, goal within 1.2x.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_host.h"
#include "qxalert.h"
#include "qxchat.h"
#include "vqtest_websocketd.h"
#include "zklog.h"

namespace {

constexpr int kRounds = 2000;
constexpr off_t kSparseBytes = 1ll << 30;

using tClock = std::chrono::steady_clock;

double Ms(tClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%-58s n=%5zu  p50 %8.4f ms  p99 %8.4f ms\n", name, ms.size(), at(0.50), at(0.99));
    return at(0.50);
}

// About 1 KiB of log lines of the given kind.
std::string Lines(bool chat) {
    std::string text;
    for (int i = 0; text.size() < 1024 - 80; ++i) {
        text += "[2024.03.05-21:07:" + std::to_string(10 + i) + ".123] ";
        text += chat ? "QXLOG qxtwitch " + std::to_string(100 + i) + " viewer" + std::to_string(i) + " hello there\n"
                     : "follow qxtwitch " + std::to_string(100 + i) + " viewer" + std::to_string(i) + "\n";
    }
    return text;
}

// The lines alone, and the same lines after a hole that makes the file 1 GB.
void WriteLogs(const std::string& small, const std::string& sparse, const std::string& lines) {
    std::ofstream(small, std::ios::binary) << lines;
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, kSparseBytes - static_cast<off_t>(lines.size())) != 0 ||
        ::pwrite(fd, lines.data(), lines.size(), kSparseBytes - static_cast<off_t>(lines.size())) !=
            static_cast<ssize_t>(lines.size()))
        std::printf("the sparse log could not be written\n");
    if (fd >= 0) ::close(fd);
}

struct cWorld : cBenchHost {
    cWorld() : cBenchHost("qxchatbench", true) {
        ws = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ws->mClients = 1;
        VQ()->Framework()->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(ws.Get()), true);
        for (const bool chat : {true, false}) {
            const std::string kind = chat ? "chat" : "events";
            WriteLogs(folder + "/" + kind + "-small.log", folder + "/" + kind + "-sparse.log", Lines(chat));
        }
        chat = new ZK_NEW(kMemMisc, "cQXChat") cQXChat();
        chat->Init(1);
        alert = new ZK_NEW(kMemMisc, "cQXAlert") cQXAlert();
        alert->Init(2);
    }
    ~cWorld() {
        chat->Shutdown();
        alert->Shutdown();
        chat = nullptr;
        alert = nullptr;
    }
    tAutoRefCount<cVQTestWebSocketD> ws;
    tAutoRefCount<cQXChat> chat;
    tAutoRefCount<cQXAlert> alert;
};

// Replays of the small and the sparse log, alternating (the machine's noise is spread); the
// ratio of their medians.
void Compare(cWorld& w, const char* what, const char* key, const std::string& kind, const std::function<void()>& replay) {
    std::vector<double> small, sparse;
    size_t sent = 0;
    for (int i = 0; i < 2 * kRounds; ++i) {
        const bool big = i % 2 == 1;
        w.config->SetString(cAssetKey::FromText(key), (w.folder + "/" + kind + (big ? "-sparse.log" : "-small.log")).c_str());
        w.ws->mSent.clear();
        const auto t0 = tClock::now();
        replay();
        (big ? sparse : small).push_back(Ms(tClock::now() - t0));
        sent = std::max(sent, w.ws->mSent.size());
    }
    const std::string title = std::string(what) + ", ";
    const double a = Report((title + "1 KiB log (reference)").c_str(), small);
    const double b = Report((title + "1 GB sparse log").c_str(), sparse);
    std::printf("p50 ratio %.2f (goal <= 1.2); %zu messages per replay\n", b / a, sent);
}

}  // namespace

int main() {
    ZKSetLogSink([](uint32, uint32, const char*, va_list, void*) {}, nullptr);
    cWorld w;
    Compare(w, "chat widget replay", "qxlog_chatlog", "chat", [&w] { w.chat->ReplayChatLog(); });
    Compare(w, "viewer-events widget replay", "qxlog_eventslog", "events", [&w] { w.alert->ReplayEventLog(); });
    return 0;
}
