#pragma once
// The frame profiler: one static sample per profiled function, a scope timer on entry, the frame
// record that the frame loop closes after every frame, the periodic report in the debug output,
// and the profile manager. Scopes read the clock only once the first report call started the
// report period: before that they count calls alone, as a clock read costs more than many of the
// profiled calls themselves and nothing would read the times.
//
// Every entry point works on the framework singleton's profile root; without a singleton a
// profiled call, a frame end and a report do nothing. Counters are atomic, so profiled code may
// run on any thread. Times are counter ticks of the time module (ZKTime::TicksNow).
#include <atomic>
#include <functional>
#include <map>

#include "zkmemory.h"
#include "zkobject.h"
#include "zkprofile_types.h"
#include "zktypes.h"

class cZKProfileSample {
public:
    // Links the sample into the singleton's list when a singleton exists; otherwise the first
    // profiled call made with a singleton links it.
    cZKProfileSample(const char* name, const char* file, int line);
    cZKProfileSample(const cZKProfileSample&) = delete;
    cZKProfileSample& operator=(const cZKProfileSample&) = delete;

    const char* GetName() const { return mName; }
    const char* GetFile() const { return mFile; }
    int32 GetLine() const { return mLine; }
    cZKProfileSample* GetNext() const { return mNext.load(std::memory_order_acquire); }
    // Since the last report.
    uint64 GetCycles() const { return mCycles.load(std::memory_order_relaxed); }
    int32 GetCalls() const { return mCalls.load(std::memory_order_relaxed); }
    // Over the whole run, as of the last report.
    uint64 GetTotalCycles() const { return mTotalCycles.load(std::memory_order_relaxed); }
    uint64 GetTotalCalls() const { return mTotalCalls.load(std::memory_order_relaxed); }

    // Makes sure the sample is in the list of the current singleton's root; false without a
    // singleton.
    bool Attach() { return AttachedRoot() != nullptr; }
    // The same, answering that root (null without a singleton).
    cZKProfileRoot* AttachedRoot();
    // One finished call that took `ticks`.
    void AddCall(uint64 ticks) {
        mCycles.fetch_add(ticks, std::memory_order_relaxed);
        mCalls.fetch_add(1, std::memory_order_relaxed);
    }
    // One finished call that was not timed.
    void CountCall() { mCalls.fetch_add(1, std::memory_order_relaxed); }
    // Takes the counts since the last report (leaving 0) and adds them to the totals.
    void TakePeriod(uint64* cycles, uint64* calls);

private:
    void Link(cZKProfileRoot* root, uint64 epoch, uint64 seen);

    std::atomic<uint64> mCycles{0};
    const char* mName;
    const char* mFile;
    int32 mLine;
    std::atomic<cZKProfileSample*> mNext{nullptr};
    std::atomic<int32> mCalls{0};
    std::atomic<uint64> mTotalCycles{0};
    std::atomic<uint64> mTotalCalls{0};
    // Epoch of the root the sample is linked into: 0 for none, all ones while being linked.
    std::atomic<uint64> mEpoch{0};
};

// Opens a profiled function: a function-static sample labelled `label` (class and function
// joined by an underscore, e.g. cFramework_Run) and a scope named __profiler_<label> that times
// the rest of the enclosing block.
#define ZK_PROFILE(label)                                                            \
    static cZKProfileSample __profilesample_##label(#label, __FILE__, __LINE__);     \
    cZKProfileScope __profiler_##label(&__profilesample_##label)

// Receives the report's text pieces (each at most kZKProfilePrintMax - 1 bytes).
typedef void (*ZKProfileOutputFn)(const char* text, void* context);
constexpr size_t kZKProfilePrintMax = 4096;

// Closes one frame in the frame record; the frame loop calls it after every frame it ran.
void ZKProfile_EndFrame();
// The same at `now`, a counter value (ZKTime::TicksNow) the caller already read.
void ZKProfile_EndFrameAt(uint64 now);
// The same into `root`, the current singleton's root the caller looked up (ZKProfile_CurrentRoot)
// and knows to be still current.
void ZKProfile_EndFrameAt(cZKProfileRoot* root, uint64 now);
// The current singleton's profile root; null when there is no singleton.
cZKProfileRoot* ZKProfile_CurrentRoot();
// Writes the report to the debug output when at least one second passed since the last one.
// The first call only starts the one-second period.
void ZKProfile_Report();
// The same report, piece by piece to `output`; true when a report was written.
bool ZKProfile_ReportTo(ZKProfileOutputFn output, void* context);
// Formats into a buffer of kZKProfilePrintMax bytes (longer output is cut) and writes it to the
// debug output as it is.
void ZKProfile_Print(const char* format, ...) ZK_PRINTF(1, 2);

class cZKProfileMan {
public:
    // Nothing fills the manager's map yet; a profile is an empty counted object for now.
    class cProfile : public tUnknown<cIObject> {};

    typedef std::map<uint32, tAutoRefCount<cProfile>, std::less<uint32>,
                     cNewZKSTLAllocator<std::pair<const uint32, tAutoRefCount<cProfile>>>>
        tProfileMap;

    // flag 1: destroys the manager (when there is one); any other flag: creates it when there is
    // none. Returns the current manager, null after destruction or without a singleton.
    static cZKProfileMan* Instance(int flag);

    ~cZKProfileMan() { mProfiles.clear(); }
    size_t GetProfileCount() const { return mProfiles.size(); }

private:
    cZKProfileMan() = default;
    cZKProfileMan(const cZKProfileMan&) = delete;
    cZKProfileMan& operator=(const cZKProfileMan&) = delete;

    tProfileMap mProfiles;
};
