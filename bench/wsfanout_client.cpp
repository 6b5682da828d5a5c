// The measuring side of the websocket fan-out benchmark: opens N websocket clients to a server on
// 127.0.0.1, reads every text frame, and for each broadcast (a JSON text with "seq" and "t0", the
// server's monotonic clock in ns when it started sending) records when the last client had it.
// Prints p50/p99/max over the broadcasts.
//
//   wsfanout_client <port> <clients> <broadcasts> [protocol]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// CLOCK_MONOTONIC is one clock for the whole machine, so a value read here can be subtracted from
// the server's t0. The result means nothing if the server runs on another host.
long long NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// Returns a blocking socket that is already past the websocket upgrade, or -1 if any step fails.
int Connect(int port, const char* protocol) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7F000001);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
                      std::string(protocol) + "\r\n\r\n";
    if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
    std::string head;
    char c;
    // Reading byte by byte stops exactly at the blank line. A larger read could swallow the start
    // of a frame sent right behind the 101 reply, and main's parser would then begin mid-frame.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &c, 1, 0) != 1) return -1;
        head.push_back(c);
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        std::fprintf(stderr, "handshake refused: %s\n", head.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: wsfanout_client <port> <clients> <broadcasts> [protocol]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int n = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const char* protocol = argc > 4 ? argv[4] : "QXWSOverlay";
    std::vector<pollfd> fds;
    // buffers[i] holds the unparsed bytes of fds[i]; both are indexed by client number.
    std::vector<std::string> buffers(n);
    for (int i = 0; i < n; ++i) {
        const int fd = Connect(port, protocol);
        if (fd < 0) {
            std::fprintf(stderr, "client %d could not connect\n", i);
            return 1;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    std::printf("connected %d\n", n);
    std::fflush(stdout);
    // seq -> (clients that had it, latest arrival - t0)
    std::map<long long, std::pair<int, long long>> seen;
    std::vector<long long> done;
    const long long deadline = NowNs() + 120ll * 1000000000ll;
    char chunk[65536];
    while (static_cast<int>(done.size()) < count && NowNs() < deadline) {
        // The one-second timeout lets the loop look at the deadline again even when nothing
        // arrives.
        if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t got = recv(fds[i].fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                std::fprintf(stderr, "client %d closed\n", i);
                return 1;
            }
            // Taken once, before parsing: all frames completed by this chunk share one arrival
            // time, and the work of parsing them is not counted in it.
            const long long now = NowNs();
            std::string& b = buffers[i];
            b.append(chunk, static_cast<size_t>(got));
            // TCP keeps no frame boundaries, so a chunk may hold several frames or part of one.
            // Each break leaves the incomplete rest in b for the next recv.
            for (;;) {
                if (b.size() < 2) break;
                const int op = b[0] & 15;
                // The low seven bits are the length itself, or 126 or 127 to announce a longer
                // field; h is where the payload starts.
                size_t len = static_cast<unsigned char>(b[1]) & 127, h = 2;
                if (len == 126) {
                    if (b.size() < 4) break;
                    // Big-endian 16-bit length: bytes 0x01 0x2C give 300, with the payload
                    // starting at offset 4.
                    len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
                    h = 4;
                } else if (len == 127) {
                    if (b.size() < 10) break;
                    len = 0;
                    for (int k = 2; k < 10; ++k) len = (len << 8) | static_cast<unsigned char>(b[k]);
                    h = 10;
                }
                if (b.size() < h + len) break;
                if (op == 1) {
                    const std::string text = b.substr(h, len);
                    // Stays -1 when either key is absent, which keeps that text out of the
                    // statistics.
                    long long seq = -1, t0 = 0;
                    const char* s = std::strstr(text.c_str(), "\"seq\"");
                    const char* t = std::strstr(text.c_str(), "\"t0\"");
                    if (s != nullptr && t != nullptr) {
                        seq = std::atoll(std::strchr(s, ':') + 1);
                        t0 = std::atoll(std::strchr(t, ':') + 1);
                    }
                    if (seq >= 0) {
                        // The first arrival of a seq creates the entry as {0, 0}.
                        auto& e = seen[seq];
                        e.first++;
                        e.second = std::max(e.second, now - t0);
                        // The count passes n once, so a broadcast is recorded once, with its
                        // slowest client's delay. It counts frames, not distinct clients, and so
                        // relies on each client getting a seq once.
                        if (e.first == n) done.push_back(e.second);
                    }
                }
                b.erase(0, h + len);
            }
        }
    }
    // Must come before the statistics: with done empty, size() - 1 would wrap around and back()
    // would be undefined.
    if (done.empty()) {
        std::fprintf(stderr, "no broadcast reached every client\n");
        return 1;
    }
    std::sort(done.begin(), done.end());
    // Needs done sorted ascending. With 100 broadcasts p50 reads index 50 and p99 index 99, which
    // is also the maximum; the min keeps the index inside the vector. Dividing by 1e6 turns ns
    // into ms.
    auto pct = [&](double p) { return done[std::min(done.size() - 1, static_cast<size_t>(p * done.size()))] / 1e6; };
    std::printf("broadcasts %zu to %d clients: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", done.size(), n, pct(0.5),
                pct(0.99), done.back() / 1e6);
    for (auto& f : fds) close(f.fd);
    // A run cut short by the deadline still prints its figures but exits with 1.
    return static_cast<int>(done.size()) == count ? 0 : 1;
}
