#pragma once
// The socket calls of the network layer: IPv4 TCP sockets (always close-on-exec), non-blocking
// connects, sends that never raise SIGPIPE, poll() over any number of descriptors and a wake-up
// descriptor for poll sets. Errors come back as Winsock codes (WinsockErrorFromErrno), so the
// network layer's results and log lines keep their numbers.
#include <cstddef>

#include "zkplatform_types.h"

namespace ZKPlatform {

// poll() event bits, as the caller sees them.
enum ePollEvents : uint32 {
    kPollIn = 0x01,
    kPollOut = 0x02,
    kPollErr = 0x04,  // error or hang-up: the next read or write tells which
};

struct cPollEntry {
    ZKHandle mHandle = kInvalidHandle;
    uint32 mEvents = 0;
    uint32 mReady = 0;
};

// Ignores SIGPIPE for the process (once; later calls do nothing). A peer that went away then
// shows as an error code of the write, never as a signal.
void IgnoreSigPipe();

// The Winsock code of the calling thread's last socket error.
int LastSocketError();
// True when the calling thread's last socket call failed for want of descriptors or kernel
// memory (a process or system limit), not because of the peer.
bool LastSocketErrorIsExhaustion();
// True when the last call would have blocked (nothing to accept, read or write now).
bool LastSocketErrorWouldBlock();

// A new IPv4 TCP socket; kInvalidHandle on failure (LastSocketError tells why).
ZKHandle SocketCreateTcp(bool nonBlocking);
bool SocketSetNonBlocking(ZKHandle s, bool on);
bool SocketSetReuseAddress(ZKHandle s);
// Sends small writes at once instead of holding them for the peer's ACK (chat replies are whole
// lines already); SocketNoDelay tells whether it is on.
bool SocketSetNoDelay(ZKHandle s);
bool SocketNoDelay(ZKHandle s);
// Address and port in network byte order.
bool SocketBind(ZKHandle s, uint32 address, uint16 port);
bool SocketListen(ZKHandle s, int backlog);
// Accepts one connection, non-blocking and close-on-exec; peer address and port in network
// order. kInvalidHandle when none (LastSocketError: 10035 when none is waiting).
ZKHandle SocketAccept(ZKHandle s, uint32& peerAddress, uint16& peerPort);
// Starts a connect. 1: connected, 0: in progress (wait for writable, then SocketPendingError),
// -1: failed (LastSocketError).
int SocketConnect(ZKHandle s, uint32 address, uint16 port);
// The socket's pending error as a Winsock code (0: none).
int SocketPendingError(ZKHandle s);
// Local address and port (network order) of a bound or connected socket.
bool SocketLocalAddress(ZKHandle s, uint32& address, uint16& port);
// recv/send: bytes moved, 0 (recv: the peer closed), -1 (LastSocketError). Sends never raise
// SIGPIPE.
int64 SocketRecv(ZKHandle s, void* buffer, size_t size);
int64 SocketSend(ZKHandle s, const void* data, size_t size);
// Whether anything is waiting to be read, without taking it or waiting: the peer's close, a
// reset or bytes. False when nothing is (the read would block).
bool SocketHasInput(ZKHandle s);
// Whether at least one byte waits to be read (not the peer's close or a reset), without taking it
// or waiting.
bool SocketHasBytes(ZKHandle s);
// Both directions.
bool SocketShutdown(ZKHandle s);
// Ends only the receiving side: reads (and poll) see the end of the stream at once.
bool SocketShutdownRead(ZKHandle s);
// Ends the sending side only: the peer reads what was sent, then the end.
bool SocketShutdownWrite(ZKHandle s);
bool SocketClose(ZKHandle s);

// Waits up to `timeoutMs` (-1: no limit) for any entry; fills mReady. Returns the number of
// ready entries, 0 on time-out, -1 on error (an interrupted wait counts as a time-out).
int Poll(cPollEntry* entries, size_t count, int timeoutMs);

// An eventfd that wakes a poll set: Signal from any thread makes it readable until Drain.
class cWakeEvent {
public:
    cWakeEvent();
    ~cWakeEvent();
    cWakeEvent(const cWakeEvent&) = delete;
    cWakeEvent& operator=(const cWakeEvent&) = delete;

    void Signal();
    // Reads the counter back to zero; true when it had been signalled.
    bool Drain();
    ZKHandle GetHandle() const { return mHandle; }

private:
    ZKHandle mHandle;
};

// Datagram sockets (IPv4 UDP), always close-on-exec.
ZKHandle SocketCreateUdp(bool nonBlocking);
// IP_MULTICAST_IF: the local interface address (network order) multicast datagrams leave by.
bool SocketSetMulticastInterface(ZKHandle s, uint32 address);
// One datagram: its full length (also when it was longer than `size`: MSG_TRUNC, nothing is
// committed beyond `size` and the datagram is gone), 0 for an empty one, -1 (LastSocketError).
// The sender's address and port (network order) when one is reported.
int64 SocketRecvFrom(ZKHandle s, void* buffer, size_t size, uint32& fromAddress, uint16& fromPort);
// One datagram to the address and port (network order); bytes sent or -1.
int64 SocketSendTo(ZKHandle s, const void* data, size_t size, uint32 address, uint16 port);

// Number of descriptors the process holds open (tests check for leaks with it).
int CountOpenDescriptors();

}  // namespace ZKPlatform
