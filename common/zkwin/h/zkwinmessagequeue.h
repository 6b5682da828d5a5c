#pragma once
// The window service's message queue: any thread posts, the main thread takes one message per
// frame. A post wakes the frame loop, so a message posted while the loop sleeps is seen at once.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include "zkwin_types.h"

class cZKMessageQueue {
public:
    typedef std::function<void()> tWake;

    // Null wake: ZKFrameworkWake.
    explicit cZKMessageQueue(tWake wake = nullptr);
    cZKMessageQueue(const cZKMessageQueue&) = delete;
    cZKMessageQueue& operator=(const cZKMessageQueue&) = delete;

    void Post(ZKHWND window, uint32 message, ZKWPARAM wParam, ZKLPARAM lParam);
    // WM_QUIT with the exit code in wParam.
    void PostQuit(int32 exitCode);
    // Takes the oldest message; false when the queue is empty.
    bool Peek(cZKMsg* out);
    size_t Size();
    void Clear();
    // The number of messages (held at 2^32 - 1), for a reader that looks without the lock: the
    // window service's idle pass is entered only while it is not 0.
    std::atomic<uint32>* CountWord() { return &mCount; }

private:
    void StoreCount();

    std::mutex mLock;
    std::deque<cZKMsg> mMessages;
    // The number of messages, written under the lock: an empty queue is seen without taking it
    // (the loop looks on every frame).
    std::atomic<uint32> mCount{0};
    tWake mWake;
};
