#include "zkeventhandler.h"
#include "zkeventdelivery.h"

#include <json/json.h>

#include <atomic>
#include <exception>
#include <limits>

#include "zkassert.h"
#include "zkcom_api.h"
#include "zkeventtimer.h"
#include "zkframework.h"
#include "zkiconfig.h"
#include "zklog.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkstring.h"
#include "zktime.h"

const cAssetKey kKey_eventTickBudgetMs("eventTickBudgetMs");
const cAssetKey kKey_eventQueueHighWater("eventQueueHighWater");

namespace {

// The handler whose tick is delivering on this thread: what its callbacks post urgently joins
// that tick's batch.
thread_local const cZKEventHandler* tDelivering = nullptr;
// True while the event being delivered is one a soon post asked for (or waited in front of
// one), whichever pass delivers it: what its callbacks post (a reply to a chat line) is
// delivered in the same frame, behind what waits in front of it.
thread_local bool tSoonPass = false;

cIFramework* ProcessFramework() {
    cIZKCOM* com = ZKProcessSingleton();
    return com != nullptr ? com->Framework() : nullptr;
}

const char* NameOf(cIZKEvent* event) {
    const char* name = event->GetName();
    return name != nullptr ? name : "";
}

// Runs one callback; whatever it throws is reported here and delivery goes on with the next.
uint32 InvokeGuarded(CallbackBase* callback, cIZKEvent* event, uint32 eventId) {
    try {
        return callback->Invoke(static_cast<void*>(event));
    } catch (const Json::Exception& e) {
        ZKDebugLog("cZKEventHandler::HandleEvent() event id: 0x%.8x", eventId);
        ZKDebugLog("\nApp_Main() - Json::Exception caught: %s\n\n", e.what());
        ZK_ASSERT_MSG(false, "false");
    } catch (const std::exception& e) {
        ZKDebugLog("cZKEventHandler::HandleEvent() event id: %x", eventId);
        ZKDebugLog("\nApp_Main() - Exception caught: %s\n\n", e.what());
        ZK_ASSERT_MSG(false, "false");
    } catch (const tZKText& text) {
        ZKDebugLog("cZKEventHandler::HandleEvent() event id:0x%.8x", eventId);
        ZKDebugLog("\nApp_Main() - Exception caught: %s\n\n", text.c_str());
        ZK_ASSERT_MSG(false, "false");
    } catch (const cZKString& text) {
        ZKDebugLog("cZKEventHandler::HandleEvent() event id:0x%.8x", eventId);
        ZKDebugLog("\nApp_Main() - Exception caught: %s\n\n", text.GetString());
        ZK_ASSERT_MSG(false, "false");
    } catch (...) {
        ZKDebugLog("cZKEventHandler::HandleEvent() event id: %x", eventId);
        ZK_ASSERT_MSG(false, "false");
    }
    return 0;
}

}  // namespace

cZKEventHandler::cZKEventHandler() {
    // Held by pointer rather than embedded: the timer is a counted object with a thread of its
    // own, and only its last Release may destroy it.
    mEventTimer = new ZK_NEW(kMemSystem, "cZKEventTimer") cZKEventTimer();
    if (mEventTimer != nullptr) mEventTimer->AddRef();
}

cZKEventHandler::~cZKEventHandler() {
    const bool initialized = mInitialized.exchange(false);
    ZK_ASSERT_MSG(!initialized, "!mInitialized");
    Clear();
    if (mEventTimer != nullptr) mEventTimer->Release();
    mEventTimer = nullptr;
    ZKLog(6, kLogINIT, "cZKEventHandler destroyed");
}

// ---------------------------------------------------------------------------------------------
// Service

bool cZKEventHandler::Init() {
    if (IsInitialized()) return true;
    cIFramework* framework = GetFramework();
    if (framework != nullptr) {
        // Entered on the ticks that find a wake count: every post adds one, and a tick that left
        // events waiting adds one again.
        framework->RegisterOnTickGated(kSID_EventHandler, mWake.CountWord(), kGateWhileSet);
        // And on the frames a soon post woke, only while one waits.
        framework->RegisterOnIdleGated(kSID_EventHandler, &mSoonWord, kGateWhileSet);
        cIConfig* config = framework->GetConfig();
        if (config != nullptr) {
            if (config->GetBool(kKey_enableEventHandlerThrottle, false) && framework->GetTimer() != nullptr) {
                const uint64 period = framework->GetTimer()->GetPeriod();
                const uint64 limit = static_cast<uint64>(std::numeric_limits<int32>::max());
                SetThrottleTime(static_cast<int32>(period < limit ? period : limit));
            }
            mPostMessage.store(config->GetBool(kKey_PostTickFrameworkMessageOnEvent, false), std::memory_order_relaxed);
            SetTickBudgetMs(config->GetUint32(kKey_eventTickBudgetMs, kDefaultTickBudgetMs));
            SetQueueHighWater(config->GetUint32(kKey_eventQueueHighWater, kDefaultQueueHighWater));
        }
    }
    // Set before the timer starts, so that its first post is not refused.
    mInitialized.store(true, std::memory_order_release);
    if (mEventTimer != nullptr) mEventTimer->Init();
    return true;
}

cIFramework* cZKEventHandler::GetFramework() {
    cIFramework* framework = mFramework.load(std::memory_order_acquire);
    return framework != nullptr ? framework : ProcessFramework();
}

bool cZKEventHandler::PostInit() {
    ZKDebugLog("cZKEventHandler::PostInit() ");
    return true;
}

bool cZKEventHandler::Shutdown() {
    // The timer lets go of this handler while it stops: should its reference have been the
    // last one, the handler must still outlive the clearing. (A count of 0 means nobody holds
    // the handler, the timer included, and nothing can free it meanwhile.)
    const bool hold = GetRefCount() > 0;
    if (hold) AddRef();
    // Cleared first: posts that race the shutdown are refused instead of queued behind it.
    if (mInitialized.exchange(false, std::memory_order_acq_rel)) Clear();
    if (hold) Release();
    return true;
}

void cZKEventHandler::Clear() {
    // The timer's thread may be posting right now: it is stopped before the queue is emptied,
    // and without any of this handler's locks held, since its post takes them.
    if (mEventTimer != nullptr) mEventTimer->Shutdown();
    tPostQueue queue;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        queue.swap(mPostQueue);
        mSoonThrough = 0;
        mSoonWord.store(0, std::memory_order_release);
    }
    tRegistry registry;
    {
        cZKScopedLock lock(mRegistryLock);
        registry.swap(mRegistry);
    }
    // A delivery still walking an old list skips what is gone.
    for (auto& entry : registry) {
        if (!entry.second) continue;
        for (const tRegistration& reg : *entry.second) reg->mRemoved.store(true, std::memory_order_release);
    }
    // Events and callbacks are released here, outside the locks: their destructors may call back.
    queue.clear();
    registry.clear();
}

void cZKEventHandler::SetThrottleTime(int32 milliseconds) {
    mThrottleTime.store(milliseconds, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Registry

void cZKEventHandler::AddHandler(uint32 eventId, cIZKEvent::ePriority priority, CallbackBase* callback) {
    if (!IsInitialized()) return;
    if (callback == nullptr) {
        // The delivery calls every registration; a null one would crash it.
        ZK_ASSERT_MSG(callback != nullptr, "cZKEventHandler::AddHandler() callback is null");
        return;
    }
    tRegistration reg = std::allocate_shared<cRegistration>(cNewZKSTLAllocator<cRegistration>(),
                                                            static_cast<int32>(priority), callback);
    tHandlerListPtr old;
    {
        cZKScopedLock lock(mRegistryLock);
        // Checked again under the lock: Shutdown empties the registry under it after clearing
        // the flag, so no registration outlives it.
        if (!IsInitialized()) return;
        tHandlerListPtr& slot = mRegistry[eventId];
        auto next = std::allocate_shared<tHandlerList>(cNewZKSTLAllocator<tHandlerList>());
        if (slot) {
            next->reserve(slot->size() + 1);
            *next = *slot;
        }
        // After every registration of the same priority.
        auto at = next->begin();
        while (at != next->end() && (*at)->mPriority <= reg->mPriority) ++at;
        next->insert(at, reg);
        old = slot;
        slot = std::move(next);
    }
}

void cZKEventHandler::RemoveHandler(uint32 eventId, CallbackBase* callback) {
    if (!IsInitialized() || callback == nullptr) return;
    tRegistration removed;
    tHandlerListPtr old;
    {
        cZKScopedLock lock(mRegistryLock);
        auto it = mRegistry.find(eventId);
        if (it != mRegistry.end() && it->second) {
            const tHandlerList& list = *it->second;
            for (size_t i = 0; i < list.size(); ++i) {
                if (list[i]->mCallback.Get() != callback) continue;
                auto next = std::allocate_shared<tHandlerList>(cNewZKSTLAllocator<tHandlerList>());
                next->reserve(list.size() - 1);
                for (size_t j = 0; j < list.size(); ++j)
                    if (j != i) next->push_back(list[j]);
                removed = list[i];
                removed->mRemoved.store(true, std::memory_order_release);
                old = it->second;
                it->second = std::move(next);
                break;
            }
        }
    }
    // The registration's reference goes here, outside the lock.
    if (!removed) {
        ZKDebugLog(
            "RemoveHandler(%x) - event missing: possibly a premature sim shutdown or something hasn't been "
            "registered",
            eventId);
    }
}

size_t cZKEventHandler::RemoveHandlersByOwner(cIObject* owner) {
    if (!IsInitialized() || owner == nullptr) return 0;
    size_t count = 0;
    std::vector<tHandlerListPtr> old;  // the replaced lists are released outside the lock
    {
        cZKScopedLock lock(mRegistryLock);
        for (auto& entry : mRegistry) {
            if (!entry.second) continue;
            const tHandlerList& list = *entry.second;
            size_t owned = 0;
            for (const auto& reg : list)
                if (reg->mCallback.Get() != nullptr && reg->mCallback->IsOwner(owner)) ++owned;
            if (owned == 0) continue;
            auto next = std::allocate_shared<tHandlerList>(cNewZKSTLAllocator<tHandlerList>());
            next->reserve(list.size() - owned);
            for (const auto& reg : list) {
                if (reg->mCallback.Get() != nullptr && reg->mCallback->IsOwner(owner))
                    reg->mRemoved.store(true, std::memory_order_release);
                else
                    next->push_back(reg);
            }
            count += owned;
            old.push_back(entry.second);
            entry.second = std::move(next);
        }
    }
    return count;
}

cZKEventHandler::tHandlerListPtr cZKEventHandler::Snapshot(uint32 eventId) {
    cZKScopedLock lock(mRegistryLock);
    auto it = mRegistry.find(eventId);
    return it != mRegistry.end() ? it->second : tHandlerListPtr();
}

size_t cZKEventHandler::GetHandlerCount(uint32 eventId) {
    tHandlerListPtr list = Snapshot(eventId);
    return list ? list->size() : 0;
}

// ---------------------------------------------------------------------------------------------
// Posting and delivery

bool cZKEventHandler::PostEvent(cIZKEvent* event) { return Post(event, false); }

bool cZKEventHandler::PostEventSoon(cIZKEvent* event) { return Post(event, true); }

bool cZKEventHandler::Post(cIZKEvent* event, bool soon) {
    if (!IsInitialized()) {
        ZKLog(6, kLogSIMU, "cZKEventHandler::PostEvent() not initialized");
        return false;
    }
    if (event == nullptr) {
        ZKLog(6, kLogSIMU, "cZKEventHandler::PostEvent() pEvent is null");
        return false;
    }
    const uint32 eventId = event->GetEventID();
    bool listened;
    size_t length;
    {
        // Only looked at, not copied: a copy dropped on this thread could free callbacks here.
        cZKScopedLock lock(mRegistryLock);
        auto it = mRegistry.find(eventId);
        listened = it != mRegistry.end() && it->second && !it->second->empty();
    }
    if (!listened) {
        ZKLog(6, kLogSIMU, "cZKEventHandler::PostEvent() (0x%08x)%s has no listeners", eventId, NameOf(event));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        // Checked again under the queue lock: Shutdown empties the queue under it after clearing
        // the flag, so nothing is queued behind its back.
        if (!IsInitialized()) {
            ZKLog(6, kLogSIMU, "cZKEventHandler::PostEvent() not initialized");
            return false;
        }
        // Urgent events overtake everything waiting, the newest first; the rest keep their order.
        // One that a callback of the running tick posts is delivered within that tick.
        const bool urgent = event->GetPriority() < kDefaultEventPriority;
        if (urgent) {
            mPostQueue.push_front(tAutoRefCount<cIZKEvent>(event));
            if (tDelivering == this) ++mUrgentFromTick;
            // One more in front of the events asked for soon.
            if (mSoonThrough > 0) ++mSoonThrough;
        } else
            mPostQueue.push_back(tAutoRefCount<cIZKEvent>(event));
        length = mPostQueue.size();
        if (soon || (tSoonPass && tDelivering == this)) {
            const size_t through = urgent ? 1 : length;
            if (through > mSoonThrough) mSoonThrough = through;
            mSoonWord.store(1, std::memory_order_release);
        }
    }
    NoteQueueLength(length);
    mWake.Unlock();
    // Otherwise delivery waits for the next tick; the wake only matters to a loop told to
    // expect it.
    if (soon || mPostMessage.load(std::memory_order_relaxed)) ZKFrameworkWake();
    return true;
}

bool cZKEventHandler::SendEvent(cIZKEvent* event) {
    if (!IsInitialized()) return false;
    HandleEvent(event);
    return true;
}

bool cZKEventHandler::PostTimedEvent(cIZKEvent* event) {
    if (event == nullptr) return false;
    cIFramework* framework = GetFramework();
    const uint64 now = framework != nullptr ? framework->GetClockElapsed(kTimeMilliseconds) : 0;
    if (now > event->GetData()) return PostEvent(event);
    // A stopped handler's timer would keep the event for ever: refuse it instead.
    if (!IsInitialized()) {
        ZKLog(6, kLogSIMU, "cZKEventHandler::PostEvent() not initialized");
        return false;
    }
    // Only when the handler could not make its timer (no memory).
    return mEventTimer != nullptr && mEventTimer->AddEvent(event);
}

uint32 cZKEventHandler::HandleEvent(cIZKEvent* event) {
    ZK_PROFILE(cZKEventHandler_HandleEvent);
    if (event == nullptr) return kNoHandlers;
    // What the event's handlers write is theirs to answer for (an answer, a bot line).
    cZKWriteScope writes;
    const uint32 eventId = event->GetEventID();
    try {
        // The walk keeps this list and its callbacks alive whatever the callbacks change.
        tHandlerListPtr list = Snapshot(eventId);
        if (!list || list->empty()) {
            ZKLog(6, kLogSIMU, "HandleEvent (%i)%s : no registered handlers", static_cast<int>(eventId), NameOf(event));
            return kNoHandlers;
        }
        for (const tRegistration& reg : *list) {
            // Removed during this delivery: its owner may be gone.
            if (reg->mRemoved.load(std::memory_order_acquire)) continue;
            // Timed as a whole by the scope above: a clock read per callback costs more than
            // many callbacks do.
            const uint32 result = InvokeGuarded(reg->mCallback.Get(), event, eventId);
            if (result != 0) return result;
        }
    } catch (const std::exception& e) {
        ZKDebugLog("cZKEventHandler::HandleEvent() %s", e.what());
        ZK_ASSERT_MSG(false, "false");
    } catch (...) {
        ZKDebugLog("cZKEventHandler::HandleEvent() unknown");
        ZK_ASSERT_MSG(false, "false");
    }
    return 0;
}

uint32 cZKEventHandler::DrainWake() {
    return mWake.TryTake(kMaxWakeDrainPerTick);
}

void cZKEventHandler::NoteQueueLength(size_t length) {
    const uint32 mark = GetQueueHighWater();
    if (mark == 0 || length < mark) return;
    const uint64 now = ZKTime::TicksNow();
    uint64 last = mHighWaterLogged.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kHighWaterLogIntervalMs * cTimer::GetTicksPerUnit(kTimeMilliseconds)) return;
    // One poster wins the line; the queue is never cut, only reported.
    if (!mHighWaterLogged.compare_exchange_strong(last, now != 0 ? now : 1, std::memory_order_relaxed)) return;
    ZKLog(3, kLogSIMU, "cZKEventHandler::PostEvent() queue holds %zu events (high-water mark %u)", length, mark);
}

namespace {
thread_local bool tBusyTick = false;
// The calls owed at the end of the busy tick, each held once.
constexpr int kMaxOwedCalls = 8;
struct cOwedCall {
    cIObject* mObject;
    void (*mCall)(cIObject*);
};
thread_local cOwedCall tOwed[kMaxOwedCalls];
thread_local int tOwedCount = 0;

void MakeOwedCalls() {
    while (tOwedCount > 0) {
        const cOwedCall owed = tOwed[--tOwedCount];
        owed.mCall(owed.mObject);
        owed.mObject->Release();
    }
}

void GiveSignal(cIObject* object) { static_cast<cISemaphore*>(object)->Signal(); }
}  // namespace

bool cZKEventHandler::InBusyTick() { return tBusyTick; }

namespace {
std::atomic<uint64> gTickSerial{0};
thread_local uint64 tTickSerial = 0;
}  // namespace

uint64 cZKEventHandler::DeliveringTick() { return tTickSerial; }

bool cZKEventHandler::CallAtTickEnd(cIObject* object, void (*call)(cIObject*)) {
    if (!tBusyTick) return false;
    return ZKCallAtDeliveryEnd(object, call);
}

bool ZKCallAtDeliveryEnd(cIObject* object, void (*call)(cIObject*)) {
    if (tDelivering == nullptr || object == nullptr || call == nullptr) return false;
    for (int i = 0; i < tOwedCount; ++i)
        if (tOwed[i].mObject == object && tOwed[i].mCall == call) return true;
    if (tOwedCount == kMaxOwedCalls) return false;
    object->AddRef();
    tOwed[tOwedCount++] = {object, call};
    return true;
}

namespace {
thread_local bool (*tBeforeSend)(void*) = nullptr;
thread_local void* tBeforeSendContext = nullptr;
}  // namespace

void ZKSetBeforeSend(bool (*call)(void*), void* context) {
    tBeforeSend = call;
    tBeforeSendContext = call != nullptr ? context : nullptr;
}

bool ZKRunBeforeSend() { return tBeforeSend == nullptr || tBeforeSend(tBeforeSendContext); }

namespace {
// This thread's innermost write scope, and its open write window with what counts its changes.
thread_local cZKWriteScope* tInnermostScope = nullptr;
thread_local cZKWriteRecord* tOpenRecord = nullptr;
thread_local int64 (*tWindowChanges)(void*) = nullptr;
thread_local void* tWindowChangesContext = nullptr;

int64 WindowChanges() { return tWindowChanges != nullptr ? tWindowChanges(tWindowChangesContext) : 0; }
}  // namespace

cZKWriteScope::cZKWriteScope() : mOuter(tInnermostScope) {
    if (tOpenRecord != nullptr) mMark = WindowChanges();
    tInnermostScope = this;
}

cZKWriteScope::~cZKWriteScope() { tInnermostScope = mOuter; }

cZKWriteScope* cZKWriteScope::Innermost() { return tInnermostScope; }

bool cZKWriteScope::Committed() {
    // Only a window this scope wrote in needs committing now; one it did not touch stays open.
    if (tOpenRecord != nullptr && WindowChanges() != mMark) ZKRunBeforeSend();
    for (const tAutoRefCount<cZKWriteRecord>& window : mWindows)
        if (window->Lost()) return false;
    return true;
}

void ZKOpenWriteWindow(cZKWriteRecord* record, int64 (*changes)(void*), void* context) {
    tOpenRecord = record;
    tWindowChanges = changes;
    tWindowChangesContext = context;
    const int64 now = WindowChanges();
    for (cZKWriteScope* scope = tInnermostScope; scope != nullptr; scope = scope->mOuter) scope->mMark = now;
}

void ZKCloseWriteWindow(bool stored) {
    cZKWriteRecord* record = tOpenRecord;
    if (record == nullptr) return;
    const int64 now = WindowChanges();
    // Every open scope that wrote while the window was open holds its fate from now on.
    for (cZKWriteScope* scope = tInnermostScope; scope != nullptr; scope = scope->mOuter)
        if (scope->mMark != now) scope->mWindows.emplace_back(record);
    record->Settle(stored);
    tOpenRecord = nullptr;
    tWindowChanges = nullptr;
    tWindowChangesContext = nullptr;
}

cZKWriteRecord* ZKOpenWriteRecord() { return tOpenRecord; }

void ZKNoteWriteFailed() {
    for (cZKWriteScope* scope = tInnermostScope; scope != nullptr; scope = scope->mOuter) scope->mWriteFailed = true;
}

bool cZKEventHandler::SignalAtTickEnd(cISemaphore* signal) { return CallAtTickEnd(signal, &GiveSignal); }

int32 cZKEventHandler::OnTick(uint32, float&) {
    if (!IsInitialized()) return 0;
    // The frame loop already sleeps until the tick is due, so the tick never waits: it takes
    // the counts that are there, and none means nothing was posted since the last tick (an idle
    // tick, not worth the profiler's time).
    if (DrainWake() == 0) return 0;
    ZK_PROFILE(cZKEventHandler_OnTick);
    Deliver(false);
    return 0;
}

int32 cZKEventHandler::OnIdle(uint32, float&) {
    if (!IsInitialized() || mSoonWord.load(std::memory_order_acquire) == 0) return 0;
    ZK_PROFILE(cZKEventHandler_OnIdle);
    Deliver(true);
    return 0;
}

void cZKEventHandler::Deliver(bool soonOnly) {

    // Bounded by time rather than by a count, so a burst drains at the rate callbacks allow
    // while the frame keeps its period.
    const uint64 start = ZKTime::TicksNow();
    const uint64 budget = static_cast<uint64>(GetTickBudgetMs()) * cTimer::GetTicksPerUnit(kTimeMilliseconds);
    uint32 batch = 0;
    const cZKEventHandler* outer = tDelivering;
    const bool outerSoon = tSoonPass;
    tDelivering = this;
    tSoonPass = soonOnly;
    {
        ZK_PROFILE(cZKEventHandler_OnTick_signaled);
        uint32 delivered = 0;
        bool first = true;
        // Cleared however the tick ends (a callback may throw past the loop).
        struct cBusyMark {
            uint64 mOuterTick = tTickSerial;
            cBusyMark() { tTickSerial = gTickSerial.fetch_add(1, std::memory_order_relaxed) + 1; }
            void Set(bool on) { tBusyTick = on; }
            ~cBusyMark() {
                tBusyTick = false;
                tTickSerial = mOuterTick;
                MakeOwedCalls();
            }
        } busy;
        do {
            tAutoRefCount<cIZKEvent> event;
            bool asked = false;
            {
                std::lock_guard<std::mutex> lock(mQueueLock);
                // The batch is what the queue held at the first take, and the urgent events the
                // callbacks post meanwhile (taken next, from the front); those posted at the
                // back wait for a later tick.
                if (first) {
                    batch = static_cast<uint32>(soonOnly ? mSoonThrough : mPostQueue.size());
                    mUrgentFromTick = 0;
                    first = false;
                    busy.Set(batch >= kBusyTickEvents);
                }
                // A soon pass's own posts, urgent ones too, moved its mark.
                if (soonOnly)
                    batch = static_cast<uint32>(mSoonThrough);
                else
                    batch += mUrgentFromTick;
                mUrgentFromTick = 0;
                // A callback may have shut the handler down, which emptied the queue.
                if (mPostQueue.empty()) batch = 0;
                if (batch > 0) {
                    event = mPostQueue.front();
                    mPostQueue.pop_front();
                    asked = mSoonThrough > 0;
                    TookFront();
                    --batch;
                }
            }
            if (event.Get() == nullptr) break;
            ++delivered;
            // A tick that took a line asked for soon (it came just before the tick was due) marks
            // its reply soon as well: the idle pass of this frame delivers it instead of the next
            // tick.
            tSoonPass = soonOnly || asked;
            HandleEvent(event);
            event.Release();
        } while ((soonOnly || batch > 0 || mUrgentFromTick > 0) &&
                 (delivered < kMinEventsPerTick || ZKTime::TicksNow() - start < budget));
    }
    tDelivering = outer;
    tSoonPass = outerSoon;
    batch += mUrgentFromTick;
    mUrgentFromTick = 0;
    // More was waiting than this tick delivered: make sure the next tick looks again.
    if (batch > 0) mWake.Unlock();
}

size_t cZKEventHandler::GetSoonLength() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    return mSoonThrough;
}

size_t cZKEventHandler::GetQueueLength() {
    std::lock_guard<std::mutex> lock(mQueueLock);
    return mPostQueue.size();
}
