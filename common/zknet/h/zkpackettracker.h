#pragma once
// The write path's two small companions: the tracker that remembers how much of one packet a
// connection has sent (a send that would block resumes at the next unsent byte), and the event
// posted once a packet that asked for it has left completely.
#include <mutex>

#include "zkconnection.h"
#include "zkevent.h"
#include "zkpacket.h"

class cIZKEventHandler;

// The slot order is the binary interface separately built modules rely on.
class cIZKPacketTracker : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKPacketTracker;

    // Starts tracking `packet` at its first byte; the packet already tracked keeps its position;
    // null ends the tracking.
    virtual void SetPacket(cIZKPacket* packet) = 0;
    // The next byte to send (null when nothing is tracked).
    virtual uint8* GetPosition() = 0;
    virtual uint64 GetRemaining() = 0;
    virtual bool HasRemaining() = 0;
    // After `count` bytes were sent; false, moving nothing, when fewer remain.
    virtual bool Advance(uint64 count) = 0;
};

// One per connection, for the connection's whole life. The write thread drives it; the lock
// makes a look from another thread (diagnostics, a closing connection) safe.
class cZKPacketTracker : public tUnknown<cIZKPacketTracker> {
public:
    cZKPacketTracker() = default;
    ~cZKPacketTracker() override = default;
    cZKPacketTracker(const cZKPacketTracker&) = delete;
    cZKPacketTracker& operator=(const cZKPacketTracker&) = delete;

    void SetPacket(cIZKPacket* packet) override;
    uint8* GetPosition() override;
    uint64 GetRemaining() override;
    bool HasRemaining() override { return GetRemaining() != 0; }
    bool Advance(uint64 count) override;

    // Not part of the interface: the packet tracked now (no reference added).
    cIZKPacket* GetPacket();

private:
    // Held under the lock.
    uint64 RemainingLocked() const;

    mutable std::mutex mLock;
    tAutoRefCount<cIZKPacket> mPacket;
    // An offset rather than a pointer: the packet's buffer moves when it grows.
    uint64 mOffset = 0;
};

// Posted after a packet whose first tag carries cIZKPacket::kWriteNotify was written completely.
// The event's data is the packet's timestamp.
class cZKEvent_OnWriteNotify : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnWriteNotify;

    cZKEvent_OnWriteNotify() : cZKEvent(kIID) {}
    ~cZKEvent_OnWriteNotify() override = default;
    const char* GetName() override { return "cZKEvent_OnWriteNotify"; }

    // Builds the notification of the written `packet` and posts it to `handler`; false (with a
    // debug line) when there is no handler or it refused the event.
    static bool Post(cIZKEventHandler* handler, cIZKPacket* packet);

    // Both empty in the notifications the write pool posts.
    tAutoRefCount<cIZKPacket> mpPacket;
    tAutoRefCount<cIZKConnection> mpConnection;
    // The packet's second tag (the application: 1 shutdown, 2 restart, 3 update, 4 port changed).
    int32 mNotifyCode = 0;
};
