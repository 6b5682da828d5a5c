/*
 * Counts calls and clock ticks for instrumented places in the code and prints them as a table. A
 * scope attaches its sample to the profile root of the process singleton, where the samples form a
 * list, and adds the elapsed ticks when it stops. End-of-frame calls feed the counters in the
 * root's frame scope, by which the report divides. Ticks are measured only after a report has been
 * asked for once; until then scopes just count calls. Threads share all this through atomic
 * operations.
 */
#include "zkprofileman.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "zkassert.h"
#include "zkprocess.h"
#include "zktime.h"

namespace {

// A sample's epoch while one thread links it.
constexpr uint64 kLinking = ~0ull;

// The root of the singleton, or null without one.
cZKProfileRoot* CurrentRoot() {
    cIZKCOM* singleton = ZKProcessSingleton();
    return singleton != nullptr ? singleton->GetProfileRoot() : nullptr;
}

// Zero stands for "not drawn" or "not linked" and kLinking for a link in progress, so neither may
// come out as an epoch; both are turned into 1.
uint64 NewEpoch() {
    static std::atomic<uint64> fallback{0};
    uint64 epoch = 0;
    // Without random bytes the tick count serves, with a counter mixed in from bit 40 up so that
    // two epochs drawn on the same tick differ.
    if (!ZKRandom::SecureBytes(&epoch, sizeof epoch))
        epoch = ZKTime::TicksNow() ^ (fallback.fetch_add(1, std::memory_order_relaxed) << 40);
    return (epoch != 0 && epoch != kLinking) ? epoch : 1;
}

// The root's identity, drawn by whichever thread uses the root first.
uint64 RootEpoch(cZKProfileRoot* root) {
    std::atomic_ref<uint64> slot(root->mEpoch);
    uint64 epoch = slot.load(std::memory_order_acquire);
    if (epoch != 0) return epoch;
    const uint64 fresh = NewEpoch();
    // The loser of the race finds the winner's value in epoch, so all threads agree on one
    // identity.
    if (slot.compare_exchange_strong(epoch, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
    return epoch;
}

// Length of `text[0, len)` without a UTF-8 character that the cut left incomplete.
size_t WholeCharacters(const char* text, size_t len) {
    // Steps back over continuation bytes to the lead byte, whose top bits tell the length needed.
    // If the text ends in E2 82, the lead E2 needs 3 bytes but only 2 are there, so the cut moves
    // to before E2.
    size_t start = len;
    while (start > 0 && (static_cast<uint8>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return len;
    const uint8 lead = static_cast<uint8>(text[start - 1]);
    size_t need = 1;
    if ((lead & 0xE0) == 0xC0)
        need = 2;
    else if ((lead & 0xF0) == 0xE0)
        need = 3;
    else if ((lead & 0xF8) == 0xF0)
        need = 4;
    return (len - (start - 1) < need) ? start - 1 : len;
}

void PrintV(ZKProfileOutputFn output, void* context, const char* format, va_list args) ZK_PRINTF(3, 0);
void PrintV(ZKProfileOutputFn output, void* context, const char* format, va_list args) {
    // A buffer per call (not one static buffer), so reports from two threads cannot mix.
    char buffer[kZKProfilePrintMax];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, so a value of at least the
    // buffer size means that the text was cut.
    if (static_cast<size_t>(n) >= sizeof buffer) buffer[WholeCharacters(buffer, sizeof buffer - 1)] = '\0';
    output(buffer, context);
}

void Print(ZKProfileOutputFn output, void* context, const char* format, ...) ZK_PRINTF(3, 4);
void Print(ZKProfileOutputFn output, void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintV(output, context, format, args);
    va_end(args);
}

void ToDebugOutput(const char* text, void*) { ZKDebugPrint(text); }

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Samples and scopes

cZKProfileSample::cZKProfileSample(const char* name, const char* file, int line)
    : mName(name), mFile(file), mLine(line) {
    Attach();
}

cZKProfileRoot* cZKProfileSample::AttachedRoot() {
    cZKProfileRoot* root = CurrentRoot();
    if (root == nullptr) return nullptr;
    const uint64 epoch = RootEpoch(root);
    const uint64 seen = mEpoch.load(std::memory_order_acquire);
    // A differing epoch means that the sample was never linked or was last linked under another
    // root. In the usual case the comparison is all that attaching costs.
    if (seen != epoch) Link(root, epoch, seen);
    return root;
}

void cZKProfileSample::Link(cZKProfileRoot* root, uint64 epoch, uint64 seen) {
    // One thread claims the sample (kLinking), so it enters the list once. Counts of a former
    // singleton's run are cleared before the new epoch is published: a thread that counted
    // after seeing the new epoch must not lose its call to that clearing. Threads that find the
    // sample claimed wait for the few steps of the link.
    for (;;) {
        if (seen == epoch) return;
        if (seen == kLinking) {
            std::this_thread::yield();
            seen = mEpoch.load(std::memory_order_acquire);
            continue;
        }
        // A failed exchange reloads seen, so the next round judges the current value. The weak
        // form may also fail without a rival, which the loop absorbs.
        if (mEpoch.compare_exchange_weak(seen, kLinking, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    if (seen != 0) {
        mCycles.store(0, std::memory_order_relaxed);
        mCalls.store(0, std::memory_order_relaxed);
        mTotalCycles.store(0, std::memory_order_relaxed);
        mTotalCalls.store(0, std::memory_order_relaxed);
    }
    std::atomic_ref<cZKProfileSample*> head(root->mFirstSample);
    cZKProfileSample* first = head.load(std::memory_order_acquire);
    do {
        // The next pointer must be set before the head is swapped, since a report may walk through
        // this sample as soon as it is the head.
        mNext.store(first, std::memory_order_relaxed);
    } while (!head.compare_exchange_weak(first, this, std::memory_order_acq_rel, std::memory_order_acquire));
    // Release order makes the cleared counters and the finished link visible to a thread that
    // reads the new epoch with acquire.
    mEpoch.store(epoch, std::memory_order_release);
}

void cZKProfileSample::TakePeriod(uint64* cycles, uint64* calls) {
    // Exchange reads and clears in one step, so a count added at the same moment isn't dropped
    // between the two. The period then goes into the totals, which is why a report reads the
    // totals after this call.
    const uint64 c = mCycles.exchange(0, std::memory_order_relaxed);
    const uint64 n = static_cast<uint32>(mCalls.exchange(0, std::memory_order_relaxed));
    mTotalCycles.fetch_add(c, std::memory_order_relaxed);
    mTotalCalls.fetch_add(n, std::memory_order_relaxed);
    *cycles = c;
    *calls = n;
}

cZKProfileScope::cZKProfileScope(cZKProfileSample* sample) {
    cZKProfileRoot* root = sample != nullptr ? sample->AttachedRoot() : nullptr;
    if (root == nullptr) return;
    // No report has been asked for yet, so the clock isn't read. The scope keeps no sample, and
    // its Stop does nothing.
    if (std::atomic_ref<uint32>(root->mReportStarted).load(std::memory_order_relaxed) == 0) {
        sample->CountCall();
        return;
    }
    mSample = sample;
    mStart = ZKTime::TicksNow();
}

void cZKProfileScope::Stop() { StopAt(ZKTime::TicksNow()); }

void cZKProfileScope::StopAt(uint64 now) {
    if (mSample == nullptr) return;
    // A stop time before the start counts as zero ticks; the unsigned difference would wrap to a
    // huge value.
    mSample->AddCall(now > mStart ? now - mStart : 0);
    // Letting go of the sample keeps a second stop from counting the call twice.
    mSample = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Frame record and report

void ZKProfile_EndFrame() { ZKProfile_EndFrameAt(ZKTime::TicksNow()); }

void ZKProfile_EndFrameAt(uint64 now) { ZKProfile_EndFrameAt(CurrentRoot(), now); }

cZKProfileRoot* ZKProfile_CurrentRoot() { return CurrentRoot(); }

ZK_FRAME_PATH void ZKProfile_EndFrameAt(cZKProfileRoot* root, uint64 now) {
    if (root == nullptr || root->mFrame == nullptr) return;
    cZKProfileScope& frame = *root->mFrame;
    uint64 last = std::atomic_ref<uint64>(frame.mLastFrameStamp).exchange(now, std::memory_order_relaxed);
    // The first frame has no predecessor and adds no time. Neither does a stamp behind the last
    // one: with last 100 and now 90, the frame is counted with 0 ticks.
    if (last == 0 || last > now) last = now;
    std::atomic_ref<uint64>(frame.mFrameTicks).fetch_add(now - last, std::memory_order_relaxed);
    std::atomic_ref<uint64>(frame.mFrameCount).fetch_add(1, std::memory_order_relaxed);
}

// Returns true only if a table was printed, which happens at most once per second of timer ticks.
// The first call merely switches on the timing and opens the period.
bool ZKProfile_ReportTo(ZKProfileOutputFn output, void* context) {
    cZKProfileRoot* root = CurrentRoot();
    if (root == nullptr || root->mFrame == nullptr || output == nullptr) return false;
    const uint64 now = ZKTime::TicksNow();

    std::atomic_ref<uint32> started(root->mReportStarted);
    std::atomic_ref<uint64> lastReport(root->mLastReport);
    if (started.load(std::memory_order_acquire) == 0) {
        uint32 expected = 0;
        if (started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            lastReport.store(now, std::memory_order_release);
            return false;
        }
    }
    uint64 last = lastReport.load(std::memory_order_acquire);
    if (now < last || now - last < cTimer::GetTicksPerSecond()) return false;
    // Claiming the period first keeps a second caller from printing the same report.
    if (!lastReport.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return false;

    cZKProfileScope& frame = *root->mFrame;
    uint64 frames = std::atomic_ref<uint64>(frame.mFrameCount).exchange(0, std::memory_order_relaxed);
    const uint64 frameTicks = std::atomic_ref<uint64>(frame.mFrameTicks).exchange(0, std::memory_order_relaxed);
    // If no frame ended in the period, dividing by 1 keeps the averages defined; they are then the
    // plain sums.
    if (frames == 0) frames = 1;

    Print(output, context, "num frames = %8" PRIu64 "\t\t\tavg cycles per frame = %20" PRIu64 "\n", frames,
          frameTicks / frames);
    Print(output, context, "%128s", "File");
    Print(output, context, " %5s ", "Line");
    Print(output, context, "\t%-48s", "Name");
    for (const char* title : {"Cycles", "Calls", "CyclesPerCall", "TotalCycles", "TotalCalls", "TotalCyclesPerCall"})
        Print(output, context, "\t%40s", title);
    Print(output, context, "\n");

    // Samples are pushed at the head, so one that is linked during the walk first shows up in the
    // next report.
    cZKProfileSample* sample = std::atomic_ref<cZKProfileSample*>(root->mFirstSample).load(std::memory_order_acquire);
    for (; sample != nullptr; sample = sample->GetNext()) {
        uint64 cycles = 0;
        uint64 calls = 0;
        sample->TakePeriod(&cycles, &calls);
        const uint64 totalCycles = sample->GetTotalCycles();
        const uint64 totalCalls = sample->GetTotalCalls();
        Print(output, context, "%128s", OrEmpty(sample->GetFile()));
        Print(output, context, "(%5d)", sample->GetLine());
        Print(output, context, "\t%-48s", OrEmpty(sample->GetName()));
        // The first two columns are whole numbers per frame: 30 calls in 60 frames print as 0.
        // Cycles per call come from the undivided sums and so keep their value.
        const uint64 columns[] = {cycles / frames,
                                  calls / frames,
                                  calls != 0 ? cycles / calls : 0,
                                  totalCycles,
                                  totalCalls,
                                  totalCalls != 0 ? totalCycles / totalCalls : 0};
        for (uint64 value : columns) Print(output, context, "\t%40" PRIu64, value);
        Print(output, context, "\n");
    }
    return true;
}

void ZKProfile_Report() { ZKProfile_ReportTo(&ToDebugOutput, nullptr); }

void ZKProfile_Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintV(&ToDebugOutput, nullptr, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------------------------
// Profile manager

cZKProfileMan* cZKProfileMan::Instance(int flag) {
    cZKProfileRoot* root = CurrentRoot();
    if (root == nullptr) return nullptr;
    std::atomic_ref<cZKProfileMan*> slot(root->mManager);
    // Flag 1 destroys the manager. The exchange hands the pointer to one caller only, so it isn't
    // deleted twice, but pointers obtained earlier dangle afterwards.
    if (flag == 1) {
        delete slot.exchange(nullptr, std::memory_order_acq_rel);
        return nullptr;
    }
    cZKProfileMan* current = slot.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    cZKProfileMan* fresh = new ZK_NEW(kMemSystem, "cZKProfileMan") cZKProfileMan();
    ZK_ASSERT_MSG(fresh != nullptr, "cZKProfileMan allocation failed");
    if (fresh == nullptr) return nullptr;
    // When two threads create a manager at once, one exchange wins. The other thread deletes its
    // own object and returns the winner's, which the failed exchange left in current.
    if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    delete fresh;
    return current;
}
