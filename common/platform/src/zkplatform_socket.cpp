/*
 * Wraps the Linux calls for IPv4 TCP and UDP sockets, for polling and for an eventfd used as a
 * wake-up. Addresses and ports go to and from the kernel unconverted, so callers hold both in
 * network byte order. A failing call leaves its cause in errno, and the LastSocketError functions
 * read it from there, so they must be asked before anything else overwrites it. Poll tells which
 * handles are ready, and a cWakeEvent among them lets another thread end that wait.
 */
#include "zkplatform_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "zkplatform_net.h"

namespace ZKPlatform {

namespace {

// Copies both values as they are: port 80 has to arrive as htons(80), not as 80.
sockaddr_in MakeAddress(uint32 address, uint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = address;
    return a;
}

}  // namespace

// The disposition belongs to the whole process. The once flag makes later calls do nothing, so
// they cannot undo a handler installed since the first one.
void IgnoreSigPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa{};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
    });
}

int LastSocketError() { return WinsockErrorFromErrno(errno); }

// These are limits of descriptors or memory, for the process or the whole system, not errors of
// one socket; the same call may succeed once something is freed.
bool LastSocketErrorIsExhaustion() {
    const int e = errno;
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

bool LastSocketErrorWouldBlock() {
    const int e = errno;
    return e == EAGAIN || e == EWOULDBLOCK;
}

ZKHandle SocketCreateTcp(bool nonBlocking) {
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    return socket(AF_INET, type, IPPROTO_TCP);
}

bool SocketSetNonBlocking(ZKHandle s, bool on) {
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    // Writes back the flags just read with one bit changed, since F_SETFL replaces the whole set.
    return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

bool SocketSetReuseAddress(ZKHandle s) {
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

bool SocketSetNoDelay(ZKHandle s) {
    int one = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

bool SocketNoDelay(ZKHandle s) {
    int on = 0;
    socklen_t len = sizeof(on);
    // A failed query gives false too, the same answer as for an option that is off.
    return getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool SocketBind(ZKHandle s, uint32 address, uint16 port) {
    sockaddr_in a = MakeAddress(address, port);
    return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

bool SocketListen(ZKHandle s, int backlog) { return listen(s, backlog) == 0; }

ZKHandle SocketAccept(ZKHandle s, uint32& peerAddress, uint16& peerPort) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // An accepted socket does not inherit these flags from the listener on Linux, so they are
    // asked for here: it is non-blocking even when the listener blocks.
    const int fd = accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return kInvalidHandle;
    peerAddress = a.sin_addr.s_addr;
    peerPort = a.sin_port;
    return fd;
}

// Gives 1 when connected, 0 when a non-blocking connect is under way and -1 on failure. After 0,
// wait until the socket is writable, then ask SocketPendingError how it ended.
int SocketConnect(ZKHandle s, uint32 address, uint16 port) {
    sockaddr_in a = MakeAddress(address, port);
    for (;;) {
        if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return 1;
        if (errno == EINTR) continue;
        return errno == EINPROGRESS ? 0 : -1;
    }
}

// Reading SO_ERROR also clears it, so keep the result: a second call no longer reports the same
// error.
int SocketPendingError(ZKHandle s) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return LastSocketError();
    return WinsockErrorFromErrno(err);
}

// After a bind to port 0 this gives the port the kernel chose.
bool SocketLocalAddress(ZKHandle s, uint32& address, uint16& port) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    address = a.sin_addr.s_addr;
    port = a.sin_port;
    return true;
}

// On a TCP socket 0 means that the peer has ended its side; -1 leaves the cause, would-block
// included, in errno.
int64 SocketRecv(ZKHandle s, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = recv(s, buffer, size, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Tells whether a receive would return at once, be it with bytes, the end of the stream or an
// error. The peek leaves the byte in the queue, and MSG_DONTWAIT keeps the look from blocking on a
// blocking socket.
bool SocketHasInput(ZKHandle s) {
    char byte;
    for (;;) {
        const ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Stricter than SocketHasInput: the end of the stream and errors give false, so true means that
// there is data to read.
bool SocketHasBytes(ZKHandle s) {
    char byte;
    for (;;) {
        const ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return n > 0;
        if (errno == EINTR) continue;
        return false;
    }
}

// May take fewer bytes than given; the caller sends the rest. MSG_NOSIGNAL makes a closed
// connection show as EPIPE instead of raising SIGPIPE.
int64 SocketSend(ZKHandle s, const void* data, size_t size) {
    for (;;) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ZKHandle SocketCreateUdp(bool nonBlocking) {
    const int type = SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    return socket(AF_INET, type, IPPROTO_UDP);
}

bool SocketSetMulticastInterface(ZKHandle s, uint32 address) {
    in_addr a{};
    a.s_addr = address;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) == 0;
}

int64 SocketRecvFrom(ZKHandle s, void* buffer, size_t size, uint32& fromAddress, uint16& fromPort) {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // MSG_TRUNC makes the result the datagram's full length: 1500 bytes arriving for a
        // 512-byte buffer return 1500 with only 512 stored. The caller must compare the result
        // with size before using it as a length.
        const ssize_t n = recvfrom(s, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
        if (n >= 0) {
            // The sender is written only when a whole IPv4 address came back; otherwise the
            // caller's values stay as they were.
            if (len >= sizeof(a) && a.sin_family == AF_INET) {
                fromAddress = a.sin_addr.s_addr;
                fromPort = a.sin_port;
            }
            return n;
        }
        if (errno != EINTR) return n;
    }
}

int64 SocketSendTo(ZKHandle s, const void* data, size_t size, uint32 address, uint16 port) {
    sockaddr_in a = MakeAddress(address, port);
    for (;;) {
        const ssize_t n = sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool SocketShutdown(ZKHandle s) { return shutdown(s, SHUT_RDWR) == 0; }

bool SocketShutdownRead(ZKHandle s) { return shutdown(s, SHUT_RD) == 0; }

bool SocketShutdownWrite(ZKHandle s) { return shutdown(s, SHUT_WR) == 0; }

// Not repeated after EINTR: Linux has freed the descriptor by then, and a second close could hit
// one that another thread has just opened.
bool SocketClose(ZKHandle s) { return s >= 0 && close(s) == 0; }

// Returns how many entries are ready, not how many events: one that is both readable and writable
// counts once.
int Poll(cPollEntry* entries, size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].mHandle;
        fds[i].events = static_cast<short>(((entries[i].mEvents & kPollIn) ? POLLIN : 0) |
                                           ((entries[i].mEvents & kPollOut) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) {
        // Clears the results, so that a caller who looks at the entries after a failure finds none
        // left from an earlier round.
        for (size_t i = 0; i < count; ++i) entries[i].mReady = 0;
        // An interrupted wait looks like a timeout, so 0 does not prove that timeoutMs has passed.
        return errno == EINTR ? 0 : -1;
    }
    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32 r = 0;
        if (fds[i].revents & POLLIN) r |= kPollIn;
        if (fds[i].revents & POLLOUT) r |= kPollOut;
        // The kernel reports these three unasked. kPollErr can come together with kPollIn when a
        // peer hung up with data still unread.
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) r |= kPollErr;
        entries[i].mReady = r;
        if (r != 0) ++ready;
    }
    return ready;
}

// Non-blocking, so that Drain returns at once when there is no signal and Signal does not stall on
// a full counter.
cWakeEvent::cWakeEvent() : mHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

cWakeEvent::~cWakeEvent() {
    if (mHandle >= 0) close(mHandle);
}

void cWakeEvent::Signal() {
    const uint64_t one = 1;
    // A full counter is still readable, so a failed write loses no wake-up.
    ssize_t ignored = write(mHandle, &one, sizeof(one));
    (void)ignored;
}

// One read takes the whole counter: after three signals the first Drain gives true and the next
// gives false.
bool cWakeEvent::Drain() {
    uint64_t value = 0;
    return read(mHandle, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value)) && value != 0;
}

// Counts directory entries: seven entries give 4. Gives -1 when the directory cannot be opened.
int CountOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    // ".", ".." and the directory's own descriptor.
    return n - 3;
}

}  // namespace ZKPlatform
