#include "zkwinmessagequeue.h"

#include "zkframework.h"

cZKMessageQueue::cZKMessageQueue(tWake wake) : mWake(wake ? std::move(wake) : tWake(&ZKFrameworkWake)) {}

void cZKMessageQueue::StoreCount() {
    // Held at the top rather than wrapped, so a queue of 2^32 messages never reads as empty.
    const size_t size = mMessages.size();
    mCount.store(size < 0xFFFFFFFFu ? static_cast<uint32>(size) : 0xFFFFFFFFu, std::memory_order_release);
}

void cZKMessageQueue::Post(ZKHWND window, uint32 message, ZKWPARAM wParam, ZKLPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        cZKMsg msg;
        msg.mWindow = window;
        msg.mMessage = message;
        msg.mWParam = wParam;
        msg.mLParam = lParam;
        mMessages.push_back(msg);
        StoreCount();
    }
    // Outside the lock: the wake may run the loop's own code on this thread.
    mWake();
}

void cZKMessageQueue::PostQuit(int32 exitCode) {
    Post(nullptr, ZKWin::kWM_Quit, static_cast<ZKWPARAM>(static_cast<intptr_t>(exitCode)), 0);
}

bool cZKMessageQueue::Peek(cZKMsg* out) {
    if (mCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(mLock);
    if (mMessages.empty()) return false;
    *out = mMessages.front();
    mMessages.pop_front();
    StoreCount();
    return true;
}

size_t cZKMessageQueue::Size() {
    std::lock_guard<std::mutex> lock(mLock);
    return mMessages.size();
}

void cZKMessageQueue::Clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mMessages.clear();
    mCount.store(0, std::memory_order_release);
}
