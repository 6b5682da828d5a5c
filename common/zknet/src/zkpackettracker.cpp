/*
 * Tracks how much of one packet has been consumed, and separately posts write notifications built
 * from a packet. SetPacket() installs a packet at offset 0, GetPosition() and GetRemaining()
 * describe the unread part, and Advance() moves past it. One mutex guards the packet pointer and
 * the offset together, though each call locks on its own.
 */
#include "zkpackettracker.h"

#include "zkassert.h"
#include "zkeventhandler.h"
#include "zkmemory.h"

void cZKPacketTracker::SetPacket(cIZKPacket* packet) {
    tAutoRefCount<cIZKPacket> dropped;  // released after the lock, never under it
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Setting the same packet again keeps the offset, so a partly consumed packet resumes
        // where it stood. Null is excluded here so that it always clears the tracker.
        if (packet != nullptr && packet == mPacket.Get()) {
            ZKDebugLog("pkttracker::SetPacket()..continuing");
            return;
        }
        // This second reference keeps the old packet alive when mPacket lets go of it.
        dropped = mPacket.Get();
        mPacket.Release();
        mOffset = 0;
        if (packet == nullptr) return;
        cIZKPacket* taken = nullptr;
        if (packet->QueryInterface(kIID_cIZKPacket, reinterpret_cast<void**>(&taken)) && taken != nullptr) {
            mPacket = taken;
            taken->Release();  // the smart pointer took its own reference
        }
    }
}

// The caller must already hold mLock, since std::mutex cannot be locked twice by one thread.
uint64 cZKPacketTracker::RemainingLocked() const {
    if (mPacket.Get() == nullptr) return 0;
    // The owner may have cut the packet since; nothing beyond its data is ever sent.
    const uint64 size = mPacket->GetSize();
    return size > mOffset ? size - mOffset : 0;
}

uint8* cZKPacketTracker::GetPosition() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPacket.Get() == nullptr || mPacket->GetData() == nullptr) return nullptr;
    const uint64 size = mPacket->GetSize();
    // If the packet was cut below the offset, the position stops at the end of its data.
    return mPacket->GetData() + (mOffset < size ? mOffset : size);
}

uint64 cZKPacketTracker::GetRemaining() {
    std::lock_guard<std::mutex> lock(mLock);
    return RemainingLocked();
}

bool cZKPacketTracker::Advance(uint64 count) {
    std::lock_guard<std::mutex> lock(mLock);
    // An oversized count moves nothing: with size 100 and offset 60, 40 is accepted and 41
    // refused.
    if (count > RemainingLocked()) return false;
    mOffset += count;
    return true;
}

cIZKPacket* cZKPacketTracker::GetPacket() {
    std::lock_guard<std::mutex> lock(mLock);
    return mPacket.Get();
}

bool cZKEvent_OnWriteNotify::Post(cIZKEventHandler* handler, cIZKPacket* packet) {
    if (handler == nullptr) {
        ZKDebugLog("mpEventHandler is NULL?");
        return false;
    }
    if (packet == nullptr) return false;
    tAutoRefCount<cZKEvent_OnWriteNotify> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnWriteNotify")
                                                    cZKEvent_OnWriteNotify());
    if (event.Get() == nullptr) return false;
    // The event gets the timestamp and second tag, not the packet pointer.
    event->SetData(packet->GetTimestamp());
    event->mNotifyCode = static_cast<int32>(packet->GetSecondTag());
    if (!handler->PostEvent(event.Get())) {
        ZKDebugLog("post event failed?");
        return false;
    }
    return true;
}
