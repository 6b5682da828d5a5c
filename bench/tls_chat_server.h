#pragma once
// A scripted Twitch chat server for the reply benchmark, in C++ so that the harness is not the limit
// at thousands of lines a second: one thread, one TLS connection (OpenSSL, non-blocking), the
// login, capability requests, join and PING answered as Twitch does, then the plan's passes of
// viewers' "!hello" lines. Each line is timed from the moment it is handed to the socket to the
// moment its reply ("Hello <nick>!", in order) is read. Beside it, the harness's own client: a bot
// on the same code answering every viewer line at once (what the harness costs).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace chatbench {

typedef std::chrono::steady_clock tClock;

// One pass: `lines` "!hello" lines from the viewers in turn; at most `window` awaiting their reply
// (0: no bound), or, with `rate`, each line at its own time, `rate` a second (open loop).
struct sPass {
    std::string mName;
    int mLines = 0;
    int mWindow = 0;
    int mRate = 0;
};

// A non-blocking TLS connection that reads whole lines and writes through a buffer.
class cTlsLines {
public:
    cTlsLines(SSL* ssl, int fd) : mSsl(ssl), mFd(fd) {
        SSL_set_mode(mSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
        const int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~cTlsLines() {
        SSL_free(mSsl);
        close(mFd);
    }
    cTlsLines(const cTlsLines&) = delete;
    cTlsLines& operator=(const cTlsLines&) = delete;

    int Fd() const { return mFd; }
    bool Open() const { return mOpen; }
    bool WantsWrite() const { return !mOut.empty(); }
    void Queue(const std::string& line) {
        mOut += line;
        mOut += "\r\n";
    }
    // Writes what the socket takes now.
    void Flush() {
        while (mOpen && !mOut.empty()) {
            const int n = SSL_write(mSsl, mOut.data(), static_cast<int>(mOut.size()));
            if (n > 0) {
                mOut.erase(0, static_cast<size_t>(n));
                continue;
            }
            const int e = SSL_get_error(mSsl, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) mOpen = false;
            return;
        }
    }
    // Appends the whole lines readable now to `lines` (without their line ends).
    void Read(std::vector<std::string>& lines) {
        char buffer[65536];
        while (mOpen) {
            const int n = SSL_read(mSsl, buffer, sizeof buffer);
            if (n <= 0) {
                const int e = SSL_get_error(mSsl, n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) mOpen = false;
                break;
            }
            mIn.append(buffer, static_cast<size_t>(n));
        }
        size_t begin = 0;
        for (size_t end; (end = mIn.find('\n', begin)) != std::string::npos; begin = end + 1) {
            size_t stop = end;
            if (stop > begin && mIn[stop - 1] == '\r') --stop;
            lines.emplace_back(mIn, begin, stop - begin);
        }
        mIn.erase(0, begin);
    }
    // Waits until the socket is readable (or writable while there is something to write), at most
    // `timeout`.
    void Wait(tClock::duration timeout) {
        if (SSL_pending(mSsl) > 0) return;
        pollfd p{mFd, static_cast<short>(POLLIN | (WantsWrite() ? POLLOUT : 0)), 0};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(timeout, tClock::duration(0)));
        timespec t{static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
        ppoll(&p, 1, &t, nullptr);
    }

private:
    SSL* mSsl;
    int mFd;
    std::string mIn;
    std::string mOut;
    bool mOpen = true;
};

// The `p`th percentile of `values` (sorted here), in milliseconds.
inline double PercentileMs(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(std::lround(p / 100.0 * (values.size() - 1))));
    return std::round(values[i] * 1e6) / 1e3;
}

inline std::string ViewerNick(int i, int viewers) { return "viewer" + std::to_string(i % viewers); }

// The chat server: listens on 127.0.0.1 (a port of the system's choosing), takes one client, runs
// the plan once it has joined (or, `held`, once Go() lets it), and hands the figures to
// Results(). Before and after the plan the connection stays open and PINGs are answered: a
// program connected to chat with no lines.
class cTlsChatServer {
public:
    // `line(nick, channel, text)` makes a viewer's line as Twitch delivers it.
    // The lines come from `viewers` viewers in turn.
    cTlsChatServer(const std::string& cert, const std::string& key, int viewers, std::vector<sPass> passes,
                   std::function<std::string(const std::string&, const std::string&, const std::string&)> line,
                   bool held = false)
        : mViewers(viewers), mPasses(std::move(passes)), mLine(std::move(line)), mGo(!held) {
        mCtx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(mCtx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(mCtx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        mListen = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(mListen, 4) != 0 ||
            getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Run(); });
    }
    ~cTlsChatServer() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        if (mListen >= 0) close(mListen);
        SSL_CTX_free(mCtx);
    }
    cTlsChatServer(const cTlsChatServer&) = delete;
    cTlsChatServer& operator=(const cTlsChatServer&) = delete;

    int Port() const { return mPort; }
    // True once the client has joined its channel (false when `deadline` passes first).
    bool WaitJoined(std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mDoneChanged.wait_for(lock, deadline, [this] { return mJoined || mDone; }) && mJoined;
    }
    // Lets a held plan begin (at once when the client has joined, else at its join).
    void Go() { mGo = true; }
    // The PINGs the client sent so far.
    int Pings() const { return mPings; }
    // The figures per pass once the plan is done (null when `deadline` passes first).
    Json::Value Results(std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        mDoneChanged.wait_for(lock, deadline, [this] { return mDone; });
        return mDone ? mResults : Json::Value();
    }

    // How long a reply may take before the pass counts the rest as lost.
    static constexpr std::chrono::seconds kReplyWait{60};

private:
    struct sRun {
        size_t mPass = 0;
        int mSent = 0;
        int mReplies = 0;
        int mMismatched = 0;
        int mOthers = 0;
        tClock::time_point mBegin;
        tClock::time_point mLast;
        tClock::time_point mLastProgress;
        std::deque<std::pair<tClock::time_point, int>> mAwaiting;
        std::vector<double> mLatencies;
        std::vector<double> mSentAt;  // seconds from the pass's start, per reply
    };

    void Run() {
        std::unique_ptr<cTlsLines> chat = Accept();
        if (!chat) return Finish();
        std::string nick = "bot";
        std::string channel;
        sRun run;
        bool joined = false, started = false;
        std::vector<std::string> lines;
        while (!mStop && chat->Open()) {
            auto now = tClock::now();
            if (joined && !started && mGo) {
                started = true;
                StartPass(run, now);
            }
            if (started && run.mPass >= mPasses.size()) Finish();
            if (started) SendDue(*chat, channel, run, now);
            chat->Flush();
            tClock::duration wait = std::chrono::milliseconds(100);
            if (started && run.mPass < mPasses.size()) {
                const sPass& pass = mPasses[run.mPass];
                if (pass.mRate > 0 && run.mSent < pass.mLines) wait = std::min(wait, Due(pass, run, run.mSent) - now);
            }
            chat->Wait(wait);
            lines.clear();
            chat->Read(lines);
            now = tClock::now();
            for (const std::string& line : lines) {
                if (line.rfind("NICK ", 0) == 0) {
                    nick = line.substr(5);
                    for (const char* welcome : {"001 :Welcome, GLHF!", "002 :Your host is tmi.twitch.tv",
                                                "003 :This server is rather new", "004 :-", "375 :-",
                                                "372 :You are in a maze of twisty passages, all alike.",
                                                "376 :>"}) {
                        const std::string text = welcome;
                        chat->Queue(":tmi.twitch.tv " + text.substr(0, 4) + nick + " " + text.substr(4));
                    }
                } else if (line.rfind("PING ", 0) == 0) {
                    ++mPings;
                    chat->Queue(":tmi.twitch.tv PONG tmi.twitch.tv " + line.substr(5));
                } else if (line.rfind("CAP LS", 0) == 0) {
                    chat->Queue(":tmi.twitch.tv CAP * LS :twitch.tv/tags twitch.tv/commands twitch.tv/membership");
                } else if (line.rfind("CAP REQ :", 0) == 0) {
                    chat->Queue(":tmi.twitch.tv CAP * ACK :" + line.substr(9));
                } else if (line.rfind("JOIN ", 0) == 0 && !joined) {
                    channel = line.substr(5);
                    const std::string host = nick + "!" + nick + "@" + nick + ".tmi.twitch.tv";
                    chat->Queue(":" + host + " JOIN " + channel);
                    chat->Queue(":" + nick + ".tmi.twitch.tv 353 " + nick + " = " + channel + " :" + nick);
                    chat->Queue(":" + nick + ".tmi.twitch.tv 366 " + nick + " " + channel + " :End of /NAMES list");
                    chat->Queue("@emote-only=0;followers-only=-1;r9k=0;room-id=70001;slow=0;subs-only=0 "
                                ":tmi.twitch.tv ROOMSTATE " + channel);
                    joined = true;
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mJoined = true;
                    }
                    mDoneChanged.notify_all();
                    if (mGo) {
                        started = true;
                        StartPass(run, now);
                    }
                } else if (line.rfind("PRIVMSG ", 0) == 0 && started) {
                    const size_t colon = line.find(" :");
                    Reply(run, colon == std::string::npos ? std::string() : line.substr(colon + 2), now);
                }
            }
            if (started && run.mPass < mPasses.size()) {
                const sPass& pass = mPasses[run.mPass];
                if (run.mReplies >= pass.mLines || now - run.mLastProgress > kReplyWait) EndPass(run, now);
            }
        }
        Finish();
    }

    std::unique_ptr<cTlsLines> Accept() {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(mCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                continue;
            }
            return std::make_unique<cTlsLines>(ssl, fd);
        }
        return nullptr;
    }

    static tClock::time_point Due(const sPass& pass, const sRun& run, int i) {
        return run.mBegin + std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(
                                static_cast<double>(i) / pass.mRate));
    }

    // Hands the socket every line the pass allows now (late open-loop lines at once).
    void SendDue(cTlsLines& chat, const std::string& channel, sRun& run, tClock::time_point now) {
        if (run.mPass >= mPasses.size()) return;
        const sPass& pass = mPasses[run.mPass];
        while (run.mSent < pass.mLines) {
            if (pass.mRate > 0 ? Due(pass, run, run.mSent) > now
                               : pass.mWindow > 0 && static_cast<int>(run.mAwaiting.size()) >= pass.mWindow)
                break;
            chat.Queue(mLine(ViewerNick(run.mSent, mViewers), channel, "!hello"));
            run.mAwaiting.emplace_back(tClock::now(), run.mSent);
            ++run.mSent;
        }
    }

    void Reply(sRun& run, const std::string& text, tClock::time_point at) {
        if (run.mPass >= mPasses.size()) return;
        if (text.rfind("Hello ", 0) != 0 || run.mAwaiting.empty()) {
            ++run.mOthers;  // the bot's own words (its greeting)
            return;
        }
        const auto [sent, i] = run.mAwaiting.front();
        run.mAwaiting.pop_front();
        if (text != "Hello " + ViewerNick(i, mViewers) + "!") ++run.mMismatched;
        run.mLatencies.push_back(std::chrono::duration<double>(at - sent).count());
        run.mSentAt.push_back(std::chrono::duration<double>(sent - run.mBegin).count());
        ++run.mReplies;
        run.mLast = run.mLastProgress = at;
    }

    void StartPass(sRun& run, tClock::time_point now) {
        run.mSent = run.mReplies = run.mMismatched = run.mOthers = 0;
        run.mAwaiting.clear();
        run.mLatencies.clear();
        run.mSentAt.clear();
        run.mBegin = run.mLast = run.mLastProgress = now;
    }

    void EndPass(sRun& run, tClock::time_point now) {
        const sPass& pass = mPasses[run.mPass];
        const double seconds = std::chrono::duration<double>(run.mLast - run.mBegin).count();
        Json::Value r;
        r["lines"] = pass.mLines;
        r["replies"] = run.mReplies;
        r["mismatched"] = run.mMismatched;
        r["lost"] = pass.mLines - run.mReplies;
        r["other_lines"] = run.mOthers;
        r["seconds"] = std::round(seconds * 1000) / 1000;
        r["replies_per_s"] = seconds > 0 ? std::round(run.mReplies / seconds * 10) / 10 : 0.0;
        if (!mTrace.empty()) {
            // Each line's sending time and latency, for a look at where the tail comes from; the
            // third column is the sending time on the steady clock (CLOCK_MONOTONIC), to lay the
            // lines beside a profiler's record (perf record -k CLOCK_MONOTONIC).
            const double begin = std::chrono::duration<double>(run.mBegin.time_since_epoch()).count();
            if (FILE* f = std::fopen((mTrace + "." + std::to_string(run.mPass)).c_str(), "w")) {
                for (size_t k = 0; k < run.mLatencies.size(); ++k)
                    std::fprintf(f, "%.4f %.3f %.6f\n", run.mSentAt[k], run.mLatencies[k] * 1000, begin + run.mSentAt[k]);
                std::fclose(f);
            }
        }
        r["p50_ms"] = PercentileMs(run.mLatencies, 50);
        r["p99_ms"] = PercentileMs(run.mLatencies, 99);
        r["max_ms"] = PercentileMs(run.mLatencies, 100);
        mResults[pass.mName] = r;
        ++run.mPass;
        StartPass(run, now);
    }

    void Finish() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDone) return;
        mDone = true;
        mDoneChanged.notify_all();
    }

    int mViewers;
    // CHAT_REPLY_TRACE names a file: each pass's lines go to <file>.<pass>.
    std::string mTrace = std::getenv("CHAT_REPLY_TRACE") ? std::getenv("CHAT_REPLY_TRACE") : "";
    std::vector<sPass> mPasses;
    std::function<std::string(const std::string&, const std::string&, const std::string&)> mLine;
    SSL_CTX* mCtx = nullptr;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mGo;
    std::atomic<int> mPings{0};
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mDoneChanged;  // the client's join or the plan's end
    bool mJoined = false;
    bool mDone = false;
    Json::Value mResults{Json::objectValue};
};

// The harness's own client: joins `channel` and answers every viewer's line at once with
// "Hello <nick>!", all replies of what one read brought written together.
class cTlsSelfBot {
public:
    cTlsSelfBot(int port, const std::string& ca) {
        mCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(mCtx, ca.c_str(), nullptr);
        SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER, nullptr);
        mThread = std::thread([this, port] { Run(port); });
    }
    ~cTlsSelfBot() {
        mStop = true;
        mThread.join();
        SSL_CTX_free(mCtx);
    }
    cTlsSelfBot(const cTlsSelfBot&) = delete;
    cTlsSelfBot& operator=(const cTlsSelfBot&) = delete;

private:
    void Run(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        SSL* ssl = SSL_new(mCtx);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        SSL_set_fd(ssl, fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
        cTlsLines chat(ssl, fd);
        for (const char* line : {"PASS oauth:self", "NICK selfbot", "CAP REQ :twitch.tv/membership",
                                 "CAP REQ :twitch.tv/commands", "CAP REQ :twitch.tv/tags", "JOIN #chan"})
            chat.Queue(line);
        std::vector<std::string> lines;
        while (!mStop && chat.Open()) {
            chat.Flush();
            chat.Wait(std::chrono::milliseconds(100));
            lines.clear();
            chat.Read(lines);
            for (const std::string& line : lines) {
                const size_t privmsg = line.find(" PRIVMSG ");
                if (line.empty() || line[0] != '@' || privmsg == std::string::npos) continue;
                const size_t from = line.find(" :") + 2;
                const std::string who = line.substr(from, line.find('!', from) - from);
                const size_t to = privmsg + 9;
                chat.Queue("PRIVMSG " + line.substr(to, line.find(' ', to) - to) + " :Hello " + who + "!");
            }
        }
    }

    SSL_CTX* mCtx;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace chatbench
