// Made-up devices: the loopback and the tests' recording fake.
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "zkmidi.h"

namespace ZKMidi {

namespace {
using tClock = std::chrono::steady_clock;
}

// State shared by the system, its open devices and the delivery thread, guarded by `mLock`.
// Devices hold it through a shared_ptr, so they can still be closed after the system is gone. The
// thread in it must be joined before it is destroyed, which the system's destructor does.
struct cFakeSystem::cShared {
    std::mutex mLock;
    std::condition_variable mWake;
    std::vector<std::string> mInputs;
    std::vector<std::string> mOutputs;
    bool mLoop = false;
    int32 mFailIn = kOk;
    int32 mFailOut = kOk;
    std::vector<cSent> mSent;
    std::vector<std::string> mCalls;
    std::function<void(const cSent&)> mOnSend;

    // The open input: its callback and whether it is started.
    bool mInputOpen = false;
    bool mStarted = false;
    tInputFn mCallback;
    tClock::time_point mStart;
    bool mOutputOpen = false;

    // A negative `mMs` means that the time is measured at delivery.
    struct cItem {
        cMessage mMessage;
        int64 mMs;
    };
    std::deque<cItem> mQueue;
    // True while the callback runs without the lock; Close and Drain wait on it through `mIdle`.
    bool mDelivering = false;
    bool mQuit = false;
    std::condition_variable mIdle;
    std::thread mThread;

    uint32 SinceStart() const {
        return uint32(std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - mStart).count());
    }

    // The layer's delivery thread: one message at a time, never holding the lock in the callback.
    void Run() {
        std::unique_lock<std::mutex> hold(mLock);
        for (;;) {
            mWake.wait(hold, [this] { return mQuit || !mQueue.empty(); });
            // Quitting comes before the queue: messages still waiting are discarded.
            if (mQuit) return;
            cItem item = mQueue.front();
            mQueue.pop_front();
            // Checked again here because the input may have been stopped since the message was
            // queued. A dropped message that empties the queue has to wake Drain as well.
            if (!mInputOpen || !mStarted || !mCallback) {
                if (mQueue.empty()) mIdle.notify_all();
                continue;
            }
            // The copy is made under the lock and called without it, so the callback may itself
            // send or inject, which takes the same mutex. `mDelivering` is set before unlocking,
            // leaving no gap in which Close could miss the call.
            tInputFn callback = mCallback;
            const uint32 ms = item.mMs < 0 ? SinceStart() : uint32(item.mMs);
            mDelivering = true;
            hold.unlock();
            callback(item.mMessage, ms);
            hold.lock();
            mDelivering = false;
            mIdle.notify_all();
        }
    }
    // Expects `mLock` to be held. Nothing is kept for an input that is closed or not started.
    bool Queue(const cMessage& m, int64 ms) {
        if (!mInputOpen || !mStarted) return false;
        mQueue.push_back({m, ms});
        mWake.notify_all();
        return true;
    }
};

class cFakeSystem::cFakeInput : public cInput {
public:
    explicit cFakeInput(std::shared_ptr<cShared> shared) : mShared(std::move(shared)) {}
    ~cFakeInput() override { Close(); }
    int32 Start() override { return Set("start in", true); }
    int32 Stop() override { return Set("stop in", false); }
    int32 Reset() override {
        std::lock_guard<std::mutex> hold(mShared->mLock);
        if (mClosed) return kErrInvalidHandle;
        mShared->mCalls.push_back("reset in");
        mShared->mStarted = false;
        return kOk;
    }
    // Marks the input closed and empties the queue first, so nothing new begins, then waits for a
    // callback already running. Called from the callback itself it would wait for ever. A repeated
    // Close, such as the destructor's, records nothing.
    int32 Close() override {
        std::unique_lock<std::mutex> hold(mShared->mLock);
        if (mClosed) return kErrInvalidHandle;
        mClosed = true;
        mShared->mCalls.push_back("close in");
        mShared->mInputOpen = false;
        mShared->mStarted = false;
        mShared->mQueue.clear();
        // No callback runs once Close has returned.
        mShared->mIdle.wait(hold, [this] { return !mShared->mDelivering; });
        mShared->mCallback = nullptr;
        return kOk;
    }

private:
    int32 Set(const char* call, bool started) {
        std::lock_guard<std::mutex> hold(mShared->mLock);
        if (mClosed) return kErrInvalidHandle;
        mShared->mCalls.push_back(call);
        // The clock starts over on the change from stopped to started; a second Start in a row is
        // recorded but keeps the running time.
        if (started && !mShared->mStarted) mShared->mStart = tClock::now();
        mShared->mStarted = started;
        return kOk;
    }
    std::shared_ptr<cShared> mShared;
    bool mClosed = false;
};

class cFakeSystem::cFakeOutput : public cOutput {
public:
    cFakeOutput(std::shared_ptr<cShared> shared, uint32 index) : mShared(std::move(shared)), mIndex(index) {}
    ~cFakeOutput() override { Close(); }
    int32 SendShort(uint32 packed) override {
        std::function<void(const cSent&)> onSend;
        cSent sent{mIndex, Unpack(packed)};
        {
            std::lock_guard<std::mutex> hold(mShared->mLock);
            if (mClosed) return kErrInvalidHandle;
            // Bytes that begin no short message, such as 0x3C or 0xF0, are refused before anything
            // is recorded.
            if (MessageLength(sent.mMessage.mBytes[0]) == 0) return kErrInvalidHandle;
            mShared->mSent.push_back(sent);
            // The result is ignored on purpose of the loop: without a started input the message is
            // still recorded as sent, just not delivered.
            if (mShared->mLoop) mShared->Queue(sent.mMessage, -1);
            onSend = mShared->mOnSend;
        }
        // Runs without the lock, so the hook may call Sent or Inject. With the loop on, the input
        // may receive the message before the hook has finished.
        if (onSend) onSend(sent);
        return kOk;
    }
    int32 Reset() override { return Record("reset out", false); }
    int32 Close() override { return Record("close out", true); }

private:
    // Shared by Reset and Close. Closing also clears `mOutputOpen`, which lets the next OpenOutput
    // succeed.
    int32 Record(const char* call, bool close) {
        std::lock_guard<std::mutex> hold(mShared->mLock);
        if (mClosed) return kErrInvalidHandle;
        mShared->mCalls.push_back(call);
        if (close) {
            mClosed = true;
            mShared->mOutputOpen = false;
        }
        return kOk;
    }
    std::shared_ptr<cShared> mShared;
    uint32 mIndex;
    bool mClosed = false;
};

cFakeSystem::cFakeSystem(std::vector<std::string> inputs, std::vector<std::string> outputs, bool loop)
    : mShared(std::make_shared<cShared>()) {
    mShared->mInputs = std::move(inputs);
    mShared->mOutputs = std::move(outputs);
    mShared->mLoop = loop;
    // Started last, when the fields are filled in. A raw pointer is enough, since the destructor
    // joins the thread before it lets go of the state.
    mShared->mThread = std::thread([shared = mShared.get()] { shared->Run(); });
}

cFakeSystem::~cFakeSystem() {
    {
        // Setting the flag under the lock keeps the thread from missing the wake-up between its
        // test and its sleep. The lock is released before the join because the thread needs it to
        // get out of its wait.
        std::lock_guard<std::mutex> hold(mShared->mLock);
        mShared->mQuit = true;
        mShared->mWake.notify_all();
    }
    mShared->mThread.join();
}

uint32 cFakeSystem::InputCount() {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    return uint32(mShared->mInputs.size());
}

uint32 cFakeSystem::OutputCount() {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    return uint32(mShared->mOutputs.size());
}

int32 cFakeSystem::InputCaps(uint32 index, cDeviceCaps& caps) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    if (index >= mShared->mInputs.size()) return kErrBadDeviceId;
    caps = cDeviceCaps();
    // The full name is stored and cut on each query, so a plain 40-character name reads as its
    // first 31.
    caps.mName = CutName(mShared->mInputs[index]);
    return kOk;
}

int32 cFakeSystem::OutputCaps(uint32 index, cDeviceCaps& caps) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    if (index >= mShared->mOutputs.size()) return kErrBadDeviceId;
    caps = cDeviceCaps();
    caps.mName = CutName(mShared->mOutputs[index]);
    return kOk;
}

int32 cFakeSystem::OpenInput(uint32 index, tInputFn callback, std::unique_ptr<cInput>& out) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    if (!callback) return kErrInvalidHandle;
    if (index >= mShared->mInputs.size()) return kErrBadDeviceId;
    // The order of the tests decides when a planned failure is used up: a bad index leaves it
    // pending, an input that is open already does not. The exchange hands it out and resets it to
    // kOk.
    if (mShared->mFailIn != kOk) return std::exchange(mShared->mFailIn, kOk);
    if (mShared->mInputOpen) return kErrAllocated;
    mShared->mInputOpen = true;
    mShared->mStarted = false;
    mShared->mCallback = std::move(callback);
    mShared->mCalls.push_back("open in " + std::to_string(index));
    out = std::make_unique<cFakeInput>(mShared);
    return kOk;
}

int32 cFakeSystem::OpenOutput(uint32 index, std::unique_ptr<cOutput>& out) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    if (index >= mShared->mOutputs.size()) return kErrBadDeviceId;
    if (mShared->mFailOut != kOk) return std::exchange(mShared->mFailOut, kOk);
    if (mShared->mOutputOpen) return kErrAllocated;
    mShared->mOutputOpen = true;
    mShared->mCalls.push_back("open out " + std::to_string(index));
    out = std::make_unique<cFakeOutput>(mShared, index);
    return kOk;
}

// Changes what is listed and what can be opened next; devices already open stay open, and an
// output goes on reporting its old index.
void cFakeSystem::SetDevices(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    mShared->mInputs = std::move(inputs);
    mShared->mOutputs = std::move(outputs);
}

// The two directions have separate slots, and a later call replaces the pending result; kOk
// cancels it.
void cFakeSystem::FailNextOpen(bool input, int32 result) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    (input ? mShared->mFailIn : mShared->mFailOut) = result;
}

bool cFakeSystem::Inject(const cMessage& message, int64 ms) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    return mShared->Queue(message, ms);
}

// Waits for the running callback as well as for the queue, so it must not be called from the
// callback.
void cFakeSystem::Drain() {
    std::unique_lock<std::mutex> hold(mShared->mLock);
    mShared->mIdle.wait(hold, [this] { return mShared->mQueue.empty() && !mShared->mDelivering; });
}

// Returns a copy, so the caller can go through it while other threads keep sending.
std::vector<cFakeSystem::cSent> cFakeSystem::Sent() {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    return mShared->mSent;
}

void cFakeSystem::ClearSent() {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    mShared->mSent.clear();
}

std::vector<std::string> cFakeSystem::Calls() {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    return mShared->mCalls;
}

// A send that has already copied the previous hook may still call it after this returns; an empty
// function turns the hook off.
void cFakeSystem::SetOnSend(std::function<void(const cSent&)> onSend) {
    std::lock_guard<std::mutex> hold(mShared->mLock);
    mShared->mOnSend = std::move(onSend);
}

std::shared_ptr<cSystem> CreateLoopbackSystem() {
    return std::make_shared<cFakeSystem>(std::vector<std::string>{"Loopback In"},
                                         std::vector<std::string>{"Loopback Out"}, true);
}

}  // namespace ZKMidi
