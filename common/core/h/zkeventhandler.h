#pragma once
// The event handler service (service id 92): routes events from the code that creates them, on
// any thread, to the callbacks subscribed per event id, which it runs on the main thread.
//
// Queued delivery: PostEvent (any thread) queues the event; the handler's tick, in the
// framework's tick pass, delivers the events that were waiting when it began, and the urgent
// ones (priority under 10000) its callbacks post meanwhile, until they are done or its time
// budget is spent, but never fewer than kMinEventsPerTick. Immediate delivery:
// SendEvent runs the callbacks at once on the caller's thread. Events due later go to the
// event timer through PostTimedEvent.
//
// The registry is copy-on-write: each event id maps to an immutable handler list that AddHandler
// and RemoveHandler replace under the registry lock. A delivery walks the list it found when it
// began, so callbacks may add and remove registrations (their own included) from any thread and
// from inside a delivery; a registration removed meanwhile is skipped for the rest of that
// delivery, because its owner may already be gone.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assetkey.h"
#include "tcallback.h"
#include "zkcriticalsection.h"
#include "zkevent.h"
#include "zkkeys.h"
#include "zkmemory.h"
#include "zkservice.h"

class cIFramework;
class cZKEventTimer;

// A text on the framework allocator; what code of the framework throws as a plain message.
typedef std::basic_string<char, std::char_traits<char>, cNewZKSTLAllocator<char>> tZKText;

// Configuration keys the handler reads at Init. With the throttle on, the throttle time is the
// tick timer's period; the post-message switch wakes the frame loop on every post.
// (kKey_enableEventHandlerThrottle and kKey_PostTickFrameworkMessageOnEvent, zkkeys.h)
// Milliseconds a tick may spend delivering queued events, and the queue length past which the
// handler logs (at most once a minute) that the queue is growing.
extern const cAssetKey kKey_eventTickBudgetMs;
extern const cAssetKey kKey_eventQueueHighWater;

// The slot order is the binary interface separately built modules rely on.
class cIZKEventHandler : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIZKEventHandler;

    // Posts the event now when its data value (framework milliseconds) is already past,
    // otherwise hands it to the event timer, which posts it when that time comes.
    virtual bool PostTimedEvent(cIZKEvent* event) = 0;
    // Kept and reported; the tick never waits on it, since the frame loop itself sleeps until
    // the tick is due.
    virtual void SetThrottleTime(int32 milliseconds) = 0;
    // Registers `callback` for the event id; callbacks of one id run in ascending priority,
    // equal priorities in registration order. The handler holds a reference per registration.
    virtual void AddHandler(uint32 eventId, cIZKEvent::ePriority priority, CallbackBase* callback) = 0;
    // Removes the first registration of `callback` for the event id.
    virtual void RemoveHandler(uint32 eventId, CallbackBase* callback) = 0;
    // Any thread. True when the event was queued; false before Init, after Shutdown, for null
    // and for an event id nobody listens to (the event is then not kept).
    virtual bool PostEvent(cIZKEvent* event) = 0;
    // Delivers now, on the caller's thread; true when the handler is initialised.
    virtual bool SendEvent(cIZKEvent* event) = 0;
    // Removes every registration whose callback belongs to `owner`, under every event id; the
    // count removed.
    virtual size_t RemoveHandlersByOwner(cIObject* owner) = 0;
    // PostEvent for an event somebody waits on (a chat line a connection read): queued in the
    // same order, and the frame loop is woken to deliver it, with what waits in front of it, at
    // once rather than at the next tick.
    virtual bool PostEventSoon(cIZKEvent* event) { return PostEvent(event); }
    // Events queued and not yet delivered (any thread); a stop delivers until none is left.
    virtual size_t GetQueueLength() { return 0; }
};

class cZKEventHandler : public tAtomicUnknownTwo<cIZKEventHandler, cIZKService> {
public:
    // Queued events a tick delivers at least when that many wait, whatever its budget.
    static constexpr uint32 kMinEventsPerTick = 5;
    // Defaults of the tick budget (half the 120 Hz period) and of the high-water mark.
    static constexpr uint32 kDefaultTickBudgetMs = 4;
    static constexpr uint32 kDefaultQueueHighWater = 100000;
    // The high-water line is repeated at most this often while the queue stays long.
    static constexpr uint64 kHighWaterLogIntervalMs = 60000;
    // Wake-up counts taken per tick at most: all of them, since the tick looks at the whole
    // queue anyway (taking them costs one step, not one per count).
    static constexpr uint32 kMaxWakeDrainPerTick = cZKSemaphore::kMaxCount;
    // HandleEvent's answer when nobody listens (and for a null event).
    static constexpr uint32 kNoHandlers = 0xFFFFFFFFu;
    // A tick that began with at least this many events waiting is a busy one (see InBusyTick).
    static constexpr uint32 kBusyTickEvents = 32;
    // Start-up order and place in the tick pass.
    static constexpr uint32 kServicePriority = 5;
    static constexpr uint32 kServiceTickPriority = 2;

    cZKEventHandler();
    ~cZKEventHandler() override;
    cZKEventHandler(const cZKEventHandler&) = delete;
    cZKEventHandler& operator=(const cZKEventHandler&) = delete;

    // cIZKService
    bool Init() override;
    bool PostInit() override;
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    // Delivers the events PostEventSoon asked for, and those in front of them, in a frame that
    // a post woke before the tick was due; and, after a tick that delivered such an event, what
    // its callbacks posted (in the same frame, not a tick later).
    int32 OnIdle(uint32, float&) override;
    uint32 GetPriority() override { return kServicePriority; }
    uint32 GetTickPriority() override { return kServiceTickPriority; }
    const char* GetName() override { return "cZKEventHandler"; }
    void SetRegistered(bool value) override { mRegistered.store(value, std::memory_order_relaxed); }
    bool IsRegistered() override { return mRegistered.load(std::memory_order_relaxed); }

    // cIZKEventHandler
    bool PostTimedEvent(cIZKEvent* event) override;
    void SetThrottleTime(int32 milliseconds) override;
    void AddHandler(uint32 eventId, cIZKEvent::ePriority priority, CallbackBase* callback) override;
    void RemoveHandler(uint32 eventId, CallbackBase* callback) override;
    bool PostEvent(cIZKEvent* event) override;
    bool SendEvent(cIZKEvent* event) override;
    size_t RemoveHandlersByOwner(cIObject* owner) override;
    bool PostEventSoon(cIZKEvent* event) override;
    size_t GetQueueLength() override;

    // The delivery itself, on the caller's thread: the callbacks of the event's id in order
    // until one returns non-zero, which is returned; 0 when none did; kNoHandlers when nobody
    // listens. A callback that throws is reported and the walk goes on.
    uint32 HandleEvent(cIZKEvent* event);

    // True on a thread while it delivers a tick that began with kBusyTickEvents or more waiting.
    // Work a callback can hand to another thread (a socket write) goes there then, so that
    // the tick's budget is spent on delivering.
    static bool InBusyTick();
    // In a busy tick: `signal` is given once when the tick ends, and true is answered; else
    // false (the caller gives it now). A thread woken per answer would take the CPU from the
    // tick; one woken at its end writes all the answers at once.
    static bool SignalAtTickEnd(cISemaphore* signal);
    // The same for any wake-up: in a busy tick `call(object)` runs once when the tick ends (the
    // object held until then) and true is answered; else false (the caller wakes now).
    static bool CallAtTickEnd(cIObject* object, void (*call)(cIObject*));
    // A number of the tick delivering on this thread, new for every tick of any handler; 0
    // outside a tick. Every event a tick delivers was posted before its tick began (or by its
    // own callbacks), so what a callback looked up during a tick holds for the rest of it.
    static uint64 DeliveringTick();

    // Not part of the interface. The framework the handler joins the tick pass of and reads
    // the clock and configuration from; null (the default) is the process framework. Not held:
    // a framework outlives the services it keeps. Set before Init.
    void SetFramework(cIFramework* framework) { mFramework.store(framework, std::memory_order_release); }
    cIFramework* GetFramework();

    // Not part of the interface: for diagnostics and tests.
    bool IsInitialized() const { return mInitialized.load(std::memory_order_acquire); }
    int32 GetThrottleTime() const { return mThrottleTime.load(std::memory_order_relaxed); }
    uint32 GetTickBudgetMs() const { return mTickBudgetMs.load(std::memory_order_relaxed); }
    void SetTickBudgetMs(uint32 milliseconds) { mTickBudgetMs.store(milliseconds, std::memory_order_relaxed); }
    uint32 GetQueueHighWater() const { return mQueueHighWater.load(std::memory_order_relaxed); }
    void SetQueueHighWater(uint32 events) { mQueueHighWater.store(events, std::memory_order_relaxed); }
    bool IsPostMessageOn() const { return mPostMessage.load(std::memory_order_relaxed); }
    // Events from the front of the queue that the next woken frame delivers (0: none asked).
    size_t GetSoonLength();
    // Registrations of the event id.
    size_t GetHandlerCount(uint32 eventId);
    // The wake-up semaphore: one count per posted event, taken by the tick.
    cZKSemaphore& GetWakeSemaphore() { return mWake; }

private:
    // One registration. Lists share them, so a delivery that still walks an old list sees the
    // removal mark that RemoveHandler sets.
    struct cRegistration {
        cRegistration(int32 priority, CallbackBase* callback) : mPriority(priority), mCallback(callback) {}
        int32 mPriority;
        tAutoRefCount<CallbackBase> mCallback;
        std::atomic<bool> mRemoved{false};
    };
    typedef std::shared_ptr<cRegistration> tRegistration;
    // Sorted by priority, equal priorities in registration order; never changed once published.
    typedef std::vector<tRegistration, cNewZKSTLAllocator<tRegistration>> tHandlerList;
    typedef std::shared_ptr<const tHandlerList> tHandlerListPtr;
    typedef std::map<uint32, tHandlerListPtr, std::less<uint32>,
                     cNewZKSTLAllocator<std::pair<const uint32, tHandlerListPtr>>>
        tRegistry;
    typedef std::deque<tAutoRefCount<cIZKEvent>, cNewZKSTLAllocator<tAutoRefCount<cIZKEvent>>> tPostQueue;

    // The list of the event id as it is now (null when there is none).
    tHandlerListPtr Snapshot(uint32 eventId);
    // Takes the counts of the wake-up semaphore that are there, without waiting.
    uint32 DrainWake();
    bool Post(cIZKEvent* event, bool soon);
    // Delivers from the front of the queue: what it held when the delivery began (or only the
    // events up to the last one posted soon), then the urgent ones its callbacks post, within
    // the tick budget.
    void Deliver(bool soonOnly);
    // Called under the queue lock: one event left the front of the queue.
    void TookFront() {
        if (mSoonThrough > 0 && --mSoonThrough == 0) mSoonWord.store(0, std::memory_order_release);
    }
    // Logs the queue length when it passed the high-water mark, at most once per interval.
    void NoteQueueLength(size_t length);
    // Stops the timer and empties the queue and the registry; what they held is released
    // outside the locks.
    void Clear();

    std::atomic<bool> mInitialized{false};
    std::atomic<bool> mRegistered{false};
    tRegistry mRegistry;
    cZKCriticalSection mRegistryLock{-1};
    cZKSemaphore mWake{-1};
    std::mutex mQueueLock;
    tPostQueue mPostQueue;
    // Urgent events the running tick's callbacks posted that its batch has not counted yet.
    // Only the ticking thread touches it (its own posts are the only ones counted).
    uint32 mUrgentFromTick = 0;
    // Under the queue lock: how many events from the front must be delivered to reach the last
    // one posted soon; mSoonWord is set while it is not 0 (the idle pass's gate).
    size_t mSoonThrough = 0;
    std::atomic<uint32> mSoonWord{0};
    std::atomic<int32> mThrottleTime{0};
    std::atomic<bool> mPostMessage{false};
    std::atomic<uint32> mTickBudgetMs{kDefaultTickBudgetMs};
    std::atomic<uint32> mQueueHighWater{kDefaultQueueHighWater};
    // Clock ticks of the last high-water line; 0 before the first.
    std::atomic<uint64> mHighWaterLogged{0};
    cZKEventTimer* mEventTimer = nullptr;
    std::atomic<cIFramework*> mFramework{nullptr};
};
