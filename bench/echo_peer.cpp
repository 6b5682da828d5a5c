// A fast peer for the client benchmarks (http_bench): one thread, epoll, on 127.0.0.1. It shows
// how fast the network manager's clients go when the server on the other side is not the limit
// (python3's servers answer 50 clients at about the rate the clients are bound to).
//
//   echo_peer http <port>   answers every request of a kept-alive connection with 200 "ok"
//   echo_peer ws <port>     takes the websocket upgrade, then echoes every text or binary message
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// A level-triggered epoll loop on one thread keeps one cClient per connection in a map keyed by
// descriptor. For a ready connection it appends all readable bytes to mIn, lets ServeHttp or
// ServeWebSocket consume what is complete and append the answers to mOut, then writes as much as
// the socket takes. Unfinished input stays in mIn until more bytes arrive, and unsent output stays
// in mOut until the socket is writable. The first program argument picks the protocol for the
// whole run, so both kinds of connection share the same loop.
struct cClient {
    std::string mIn;
    std::string mOut;
    bool mUpgraded = false;
    bool mWaitsToWrite = false;
};

// The handshake answer of RFC 6455: base64(SHA-1(key + GUID)).
std::string AcceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    // A SHA-1 digest has 20 bytes, which become 28 base64 characters. EVP_EncodeBlock also writes
    // a terminating NUL that its return value leaves out, so 29 of the 64 bytes are used and the
    // string gets 28.
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Finds a header regardless of letter case and returns its value without leading spaces. An absent
// header and an empty one both give an empty string.
std::string HeaderValue(const std::string& head, const char* name) {
    // The line break is part of the pattern, so a name matches only at the start of a line and the
    // request line itself is never taken for a header.
    const std::string wanted = std::string("\r\n") + name + ":";
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
        if (strncasecmp(head.c_str() + at, wanted.c_str(), wanted.size()) != 0) continue;
        size_t start = at + wanted.size();
        while (start < head.size() && head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    return std::string();
}

// Answers what the buffer holds completely; false when the connection is to close.
bool ServeHttp(cClient& c) {
    // A blank line ends a request, so requests must come without a body. Two requests that arrive
    // in one read get two answers in one pass, and half a request waits in mIn.
    size_t end;
    while ((end = c.mIn.find("\r\n\r\n")) != std::string::npos) {
        c.mIn.erase(0, end + 4);
        c.mOut += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    }
    return true;
}

// Does the upgrade once, then answers each complete frame in the buffer. True means wait for more
// bytes; false asks main to close the connection.
bool ServeWebSocket(cClient& c) {
    if (!c.mUpgraded) {
        const size_t end = c.mIn.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        // Two bytes past the match keep the last header's line break, so each header line in head
        // ends the same way.
        const std::string head = c.mIn.substr(0, end + 2);
        // Only the handshake is removed. Frames that came in the same read stay in mIn and are
        // handled by the loop below.
        c.mIn.erase(0, end + 4);
        const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
        if (key.empty()) return false;
        c.mOut += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                  AcceptKey(key) + "\r\n\r\n";
        c.mUpgraded = true;
    }
    for (;;) {
        // Nothing is erased until a whole frame is there, so each early return leaves the frame
        // untouched and the next call parses it again from its first byte.
        const std::string& in = c.mIn;
        if (in.size() < 2) return true;
        const unsigned char b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
        // The low seven bits are the length itself up to 125. 126 says that two length bytes
        // follow, 127 that eight do, highest byte first: 126, 1, 44 gives 1 * 256 + 44 = 300.
        uint64_t length = b1 & 0x7F;
        size_t at = 2;
        if (length == 126) {
            if (in.size() < 4) return true;
            length = (static_cast<uint64_t>(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
            at = 4;
        } else if (length == 127) {
            if (in.size() < 10) return true;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
            at = 10;
        }
        const bool masked = (b1 & 0x80) != 0;
        unsigned char mask[4] = {0, 0, 0, 0};
        // The four mask bytes follow the length, so at has to be past the extended length before
        // they are read, and past the mask before the payload is cut out.
        if (masked) {
            if (in.size() < at + 4) return true;
            std::memcpy(mask, in.data() + at, 4);
            at += 4;
        }
        if (in.size() < at + length) return true;
        std::string payload = in.substr(at, length);
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        // The frame is removed before its opcode is looked at, so kinds that are skipped below are
        // consumed too and cannot stall the loop. The payload is already a copy.
        c.mIn.erase(0, at + length);
        const unsigned opcode = b0 & 0x0F;
        // A close frame ends the connection without a close frame in return. Answers already in
        // mOut still get one attempt at being written in main.
        if (opcode == 8) return false;
        // A ping is answered with a pong: 0x8A is the final-frame bit 0x80 plus opcode 10, and the
        // ping's payload goes back with it.
        if (opcode == 9) {
            c.mOut += static_cast<char>(0x8A);
        } else if (opcode == 1 || opcode == 2) {
            c.mOut += static_cast<char>(0x80 | opcode);
        } else {
            continue;
        }
        // The server's frames are not masked.
        if (payload.size() < 126) {
            // The length is written in the shortest of the three forms the parser above reads. A
            // payload of 300 bytes gives 126, 1, 44, and the mask bit stays clear in each form.
            c.mOut += static_cast<char>(payload.size());
        } else if (payload.size() < 65536) {
            c.mOut += static_cast<char>(126);
            c.mOut += static_cast<char>(payload.size() >> 8);
            c.mOut += static_cast<char>(payload.size() & 0xFF);
        } else {
            c.mOut += static_cast<char>(127);
            for (int i = 7; i >= 0; --i) c.mOut += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
        }
        c.mOut += payload;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: echo_peer <http|ws> <port>\n");
        return 2;
    }
    // Writing to a connection the client has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    const bool websocket = std::strcmp(argv[1], "ws") == 0;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    a.sin_addr.s_addr = htonl(0x7F000001);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 512) != 0) {
        std::perror("echo_peer");
        return 1;
    }
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &e);
    std::map<int, cClient> clients;
    epoll_event ready[256];
    char buffer[65536];
    for (;;) {
        const int n = epoll_wait(poller, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                int s;
                // The listener does not block, so this takes every waiting connection and stops
                // when accept4 has none left.
                while ((s = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    // Small answers go out at once instead of being held back until earlier data
                    // is acknowledged.
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event ce{};
                    ce.events = EPOLLIN;
                    ce.data.fd = s;
                    epoll_ctl(poller, EPOLL_CTL_ADD, s, &ce);
                    clients[s];
                }
                continue;
            }
            cClient& c = clients[fd];
            bool keep = true;
            // Reads until the socket is drained or fails. Only a result of 0, the client's end of
            // stream, marks the connection for closing here; input that came with it is then not
            // served.
            for (;;) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    c.mIn.append(buffer, static_cast<size_t>(got));
                    continue;
                }
                if (got == 0) keep = false;
                break;
            }
            if (keep) keep = websocket ? ServeWebSocket(c) : ServeHttp(c);
            while (!c.mOut.empty()) {
                const ssize_t w = write(fd, c.mOut.data(), c.mOut.size());
                if (w <= 0) break;
                c.mOut.erase(0, static_cast<size_t>(w));
            }
            // What the socket did not take goes when it is writable again.
            if (keep && c.mOut.empty() == c.mWaitsToWrite) {
                // The two flags compare equal only when the registration is out of date: output is
                // left but EPOLLOUT is off, or all is sent but it is still on. Left on, it would
                // wake the loop again and again for a writable socket with nothing to send.
                c.mWaitsToWrite = !c.mOut.empty();
                epoll_event ce{};
                ce.events = EPOLLIN | (c.mWaitsToWrite ? EPOLLOUT : 0u);
                ce.data.fd = fd;
                epoll_ctl(poller, EPOLL_CTL_MOD, fd, &ce);
            }
            if (!keep) {
                epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                // The entry goes with the descriptor, because the system reuses the number and a
                // new connection must not inherit old buffers. c refers into this entry and is
                // dead from here on.
                clients.erase(fd);
            }
        }
    }
}
