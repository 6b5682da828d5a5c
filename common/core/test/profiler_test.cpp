/*
 * Tests the profiler with a fake clock, so that spans, frame averages and report periods come out
 * as exact numbers. A scope adds its span and one call to its sample, and samples link themselves
 * into a list under the singleton's profile root. A report walks that list, passes the table piece
 * by piece to a callback, moves the counts into the totals and starts a new period. The first
 * report call only starts the timing, and scopes do not read the clock before it, which is why
 * most tests begin with StartReports. The fixture makes a fresh singleton for each test, because
 * the samples of profiled functions outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zkcom_api.h"
#include "zkprofileman.h"
#include "zktest_support.h"
#include "zktime.h"
#include "zktime_fake.h"

namespace {

constexpr uint64 kSecond = 1000000000ull;

// Collects the report's pieces.
struct cCollector {
    std::string mText;
    // Counts the callback's calls, so a test can check both how the table is divided and that a
    // refused report delivered nothing.
    int mPieces = 0;
    // Static because the report takes a plain function pointer; the context argument carries the
    // collector.
    static void Take(const char* text, void* context) {
        cCollector* self = static_cast<cCollector*>(context);
        self->mText += text;
        ++self->mPieces;
    }
    // Splits at newlines and keeps an unfinished rest as the last line: "a\nb" gives a and b,
    // while "a\n" gives only a.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        size_t from = 0;
        for (size_t at = mText.find('\n'); at != std::string::npos; at = mText.find('\n', from)) {
            lines.push_back(mText.substr(from, at - from));
            from = at + 1;
        }
        if (from < mText.size()) lines.push_back(mText.substr(from));
        return lines;
    }
};

bool Report(cCollector* into) { return ZKProfile_ReportTo(&cCollector::Take, into); }

// Pads on the left and never cuts: "12" at width 4 gets two spaces in front, and a text wider than
// the column is returned whole.
std::string Right(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string Left(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Builds the expected heading separately from the report: a file column of 128, the line, a name
// of 48, then six columns of 40, parted by tabs.
std::string HeaderLine() {
    std::string line = Right("File", 128) + "  Line " + "\t" + Left("Name", 48);
    for (const char* title : {"Cycles", "Calls", "CyclesPerCall", "TotalCycles", "TotalCalls", "TotalCyclesPerCall"})
        line += "\t" + Right(title, 40);
    return line;
}

// The line number comes in ready-made, brackets and padding included, so that its format is
// spelled out in the tests.
std::string SampleLine(const std::string& file, const char* line, const std::string& name,
                       const std::vector<uint64>& columns) {
    std::string text = Right(file, 128) + line + "\t" + Left(name, 48);
    for (uint64 value : columns) text += "\t" + Right(std::to_string(value), 40);
    return text;
}

// Needs an existing singleton, because the result of VQ is used without a null check.
cZKProfileRoot* Root() { return VQ(cIZKCOM::kGet)->GetProfileRoot(); }

std::vector<cZKProfileSample*> ListedSamples() {
    std::vector<cZKProfileSample*> out;
    // The limit ends the walk if the links ever form a ring; the test then fails on the size
    // instead of hanging.
    for (cZKProfileSample* s = Root()->mFirstSample; s != nullptr && out.size() < 1000; s = s->GetNext())
        out.push_back(s);
    return out;
}

cZKProfileSample* FindSample(const std::string& name) {
    for (cZKProfileSample* s : ListedSamples())
        if (name == s->GetName()) return s;
    return nullptr;
}

// Profiled functions as the framework's own code writes them.
void Inner(cZKFakeClock& clock, uint64 ns) {
    ZK_PROFILE(cProfTest_Inner);
    clock.AdvanceNs(ns);
}

// One call spans 100 + 30 + 20 = 150 ns, of which Inner accounts for 50 ns in two calls.
void Outer(cZKFakeClock& clock) {
    ZK_PROFILE(cProfTest_Outer);
    clock.AdvanceNs(100);
    Inner(clock, 30);
    Inner(clock, 20);
}

void Shared() { ZK_PROFILE(cProfTest_Shared); }

// Each N is a function of its own and so has its own sample, although all of them carry the same
// name.
template <int N>
void Own() {
    ZK_PROFILE(cProfTest_Own);
}

class Profiler : public ::testing::Test {
protected:
    void SetUp() override {
        ZKTestDropSingleton();
        VQ(cIZKCOM::kCreate);
        // The frame record is set up on the first GetProfileRoot; do it before any thread runs.
        Root();
    }
    void TearDown() override {
        // Flag 1 destroys the manager. This has to happen while the singleton that refers to it
        // still exists, and some tests may already have dropped it.
        if (VQ(cIZKCOM::kGet) != nullptr) cZKProfileMan::Instance(1);
        ZKTestDropSingleton();
    }
    // Starts the report period: the first report only notes the time.
    void StartReports() {
        cCollector none;
        ASSERT_FALSE(Report(&none));
        ASSERT_EQ(none.mPieces, 0);
    }

    // Time moves only when a test advances it, so the expected ticks hold regardless of how fast
    // the machine is.
    cZKFakeClock mClock;
};

}  // namespace

TEST_F(Profiler, WithoutSingletonEveryEntryPointDoesNothing) {
    ZKTestDropSingleton();
    // With no singleton there is no list to join, so the sample stays unlinked and its scopes
    // count nothing.
    cZKProfileSample sample("cProfTest_Alone", __FILE__, __LINE__);
    {
        cZKProfileScope scope(&sample);
        mClock.AdvanceNs(500);
    }
    EXPECT_EQ(sample.GetCalls(), 0);
    EXPECT_EQ(sample.GetCycles(), 0u);
    EXPECT_EQ(sample.GetNext(), nullptr);
    ZKProfile_EndFrame();
    cCollector out;
    mClock.AdvanceNs(5 * kSecond);
    // Asked twice, because even with a singleton the first call would print nothing; the second
    // shows that the elapsed five seconds make no difference.
    EXPECT_FALSE(Report(&out));
    EXPECT_FALSE(Report(&out));
    EXPECT_EQ(out.mPieces, 0);
    EXPECT_EQ(cZKProfileMan::Instance(0), nullptr);

    // Once a singleton exists the same sample joins its list and counts.
    VQ(cIZKCOM::kCreate);
    StartReports();
    {
        cZKProfileScope scope(&sample);
        mClock.AdvanceNs(40);
    }
    // The sample was constructed long before, so it was the scope that linked it under the new
    // singleton.
    EXPECT_EQ(Root()->mFirstSample, &sample);
    EXPECT_EQ(sample.GetCalls(), 1);
    EXPECT_EQ(sample.GetCycles(), 40u);
}

TEST_F(Profiler, NewSamplesGoToTheHeadOfTheList) {
    cZKProfileSample a("cProfTest_A", __FILE__, __LINE__);
    cZKProfileSample b("cProfTest_B", __FILE__, __LINE__);
    // Insertion at the head means that the newest sample comes first, and reports list them in
    // that order too.
    EXPECT_EQ(Root()->mFirstSample, &b);
    EXPECT_EQ(b.GetNext(), &a);
    EXPECT_EQ(a.GetNext(), nullptr);
    EXPECT_STREQ(b.GetName(), "cProfTest_B");
    EXPECT_STREQ(b.GetFile(), __FILE__);
    EXPECT_EQ(a.GetCalls(), 0);
    EXPECT_EQ(a.GetTotalCalls(), 0u);
    EXPECT_EQ(a.GetTotalCycles(), 0u);
}

TEST_F(Profiler, ScopeAddsItsTicksAndOneCall) {
    struct cCase {
        std::vector<uint64> durations;
        uint64 cycles;
        int32 calls;
    };
    // A scope of zero length still counts as a call, and repeated scopes add up: 7 + 8 + 9 gives
    // 24 ticks in 3 calls.
    const cCase cases[] = {
        {{0}, 0, 1},
        {{250}, 250, 1},
        {{kSecond, 1}, kSecond + 1, 2},
        {{7, 8, 9}, 24, 3},
    };
    StartReports();
    for (const cCase& c : cases) {
        cZKProfileSample sample("cProfTest_Scope", __FILE__, __LINE__);
        for (uint64 ns : c.durations) {
            cZKProfileScope scope(&sample);
            mClock.AdvanceNs(ns);
        }
        EXPECT_EQ(sample.GetCycles(), c.cycles);
        EXPECT_EQ(sample.GetCalls(), c.calls);
    }
}

TEST_F(Profiler, BeforeReportsStartScopesCountCallsWithoutReadingTheClock) {
    // A clock that counts its reads.
    struct cCountingClock : cZKFakeClock {
        std::atomic<int> mReads{0};
        uint64 TicksNow() override {
            ++mReads;
            return cZKFakeClock::TicksNow();
        }
    } clock;
    cZKProfileSample sample("cProfTest_Unwatched", __FILE__, __LINE__);
    for (int i = 0; i < 3; ++i) {
        cZKProfileScope scope(&sample);
        clock.AdvanceNs(100);
    }
    Outer(clock);
    // Covers the scopes on the local sample as well as those inside Outer and Inner: calls are
    // counted, but no time is taken.
    EXPECT_EQ(clock.mReads.load(), 0);
    EXPECT_EQ(sample.GetCalls(), 3);
    EXPECT_EQ(sample.GetCycles(), 0u);
    cZKProfileSample* inner = FindSample("cProfTest_Inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetCalls(), 2);

    // From the first report call on they time again.
    StartReports();
    {
        cZKProfileScope scope(&sample);
        clock.AdvanceNs(70);
    }
    // The three untimed calls stay in the count, 3 + 1 = 4, while their 300 ns are lost and only
    // the 70 ns of the timed scope appear.
    EXPECT_EQ(sample.GetCalls(), 4);
    EXPECT_EQ(sample.GetCycles(), 70u);
}

TEST_F(Profiler, AScopeAndTheFrameRecordCloseAtOneStampTheCallerRead) {
    StartReports();
    cZKProfileSample sample("cProfTest_Frame", __FILE__, 99);
    ZKProfile_EndFrameAt(ZKTime::TicksNow());  // the first frame end sets the stamp (0 ticks)
    {
        cZKProfileScope scope(&sample);
        mClock.AdvanceNs(400);
        const uint64 end = ZKTime::TicksNow();
        mClock.AdvanceNs(50);  // after the stamp: counted neither in the scope nor in the frame
        // The frame and the scope get the same stamp, so the 50 ns that passed since it was read
        // belong to neither.
        ZKProfile_EndFrameAt(end);
        scope.StopAt(end);
        scope.StopAt(end + 1000);  // a second stop counts nothing
        mClock.AdvanceNs(25);
    }  // nor does the destructor of a stopped scope
    EXPECT_EQ(sample.GetCalls(), 1);
    EXPECT_EQ(sample.GetCycles(), 400u);
    mClock.AdvanceNs(kSecond);
    cCollector out;
    ASSERT_TRUE(Report(&out));
    ASSERT_FALSE(out.Lines().empty());
    // The two frame ends cover 0 to 400 ticks, and 400 / 2 gives the average of 200.
    EXPECT_EQ(out.Lines()[0], "num frames =        2\t\t\tavg cycles per frame =                  200");
}

TEST_F(Profiler, NestedSamplesEachCountTheirOwnSpan) {
    StartReports();
    Outer(mClock);
    Outer(mClock);
    cZKProfileSample* outer = FindSample("cProfTest_Outer");
    cZKProfileSample* inner = FindSample("cProfTest_Inner");
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(outer->GetCalls(), 2);
    // Two runs of 150 ns each.
    EXPECT_EQ(outer->GetCycles(), 300u) << "the outer span includes the inner calls";
    EXPECT_EQ(inner->GetCalls(), 4);
    // Four calls in two runs, each run adding 30 + 20 ns.
    EXPECT_EQ(inner->GetCycles(), 100u);
    EXPECT_EQ(ListedSamples().size(), 2u) << "one sample per function, however often it runs";
}

TEST_F(Profiler, ReportPrintsTheTableLineByLine) {
    StartReports();
    cZKProfileSample a("cProfTest_Busy", __FILE__, 4321);
    cZKProfileSample b("cProfTest_Quiet", __FILE__, 7);
    ZKProfile_EndFrame();  // the first frame end only sets the stamp
    mClock.AdvanceNs(1000);
    ZKProfile_EndFrame();
    for (uint64 ns : {700, 301}) {
        cZKProfileScope scope(&a);
        mClock.AdvanceNs(ns);
    }
    mClock.AdvanceNs(1999);
    ZKProfile_EndFrame();
    mClock.AdvanceNs(kSecond);

    cCollector out;
    ASSERT_TRUE(Report(&out));
    // The frame ends span 1000 + 3000 ticks, and 4000 / 3 is 1333. For Busy, 1001 ticks and 2
    // calls over 3 frames give 333 and 0, and 1001 / 2 gives 500 per call; all divisions round
    // down. Quiet comes first because it was created last.
    const std::vector<std::string> expected = {
        "num frames =        3\t\t\tavg cycles per frame =                 1333",
        HeaderLine(),
        SampleLine(__FILE__, "(    7)", "cProfTest_Quiet", {0, 0, 0, 0, 0, 0}),
        SampleLine(__FILE__, "( 4321)", "cProfTest_Busy", {333, 0, 500, 1001, 2, 500}),
    };
    EXPECT_EQ(out.Lines(), expected);
    EXPECT_EQ(out.mText.back(), '\n');
    // One piece per column, as the debug output receives them.
    EXPECT_EQ(out.mPieces, 1 + 10 + 2 * 10);
}

TEST_F(Profiler, ReportsComeAtMostOncePerSecond) {
    StartReports();
    struct cStep {
        uint64 advance;
        bool prints;
    };
    // A refused report must not restart the period: after one second less 1 ns, a single further
    // nanosecond is enough. Five seconds without a call still give only one report, not five.
    const cStep steps[] = {
        {kSecond - 1, false}, {1, true}, {0, false}, {kSecond - 1, false}, {1, true}, {5 * kSecond, true},
    };
    for (const cStep& step : steps) {
        mClock.AdvanceNs(step.advance);
        cCollector out;
        EXPECT_EQ(Report(&out), step.prints) << "after " << step.advance << " ns";
        EXPECT_EQ(out.mPieces > 0, step.prints);
    }
}

TEST_F(Profiler, ReportWithoutFramesDividesByOne) {
    StartReports();
    cZKProfileSample a("cProfTest_NoFrames", "f.cpp", 12);
    for (int i = 0; i < 3; ++i) {
        cZKProfileScope scope(&a);
        mClock.AdvanceNs(10);
    }
    mClock.AdvanceNs(kSecond);
    cCollector out;
    ASSERT_TRUE(Report(&out));
    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // No frame has ended, so the count is shown as 1 to avoid a division by zero, and the average
    // is 0.
    EXPECT_EQ(lines[0], "num frames =        1\t\t\tavg cycles per frame =                    0");
    EXPECT_EQ(lines[2], SampleLine("f.cpp", "(   12)", "cProfTest_NoFrames", {30, 3, 10, 30, 3, 10}));
}

TEST_F(Profiler, ReportStartsANewPeriodAndKeepsTheTotals) {
    StartReports();
    cZKProfileSample a("cProfTest_Period", "p.cpp", 1);
    // The two scopes bring 700 + 301 = 1001 ticks, which the second report must still contain in
    // its totals.
    for (uint64 ns : {700, 301}) {
        cZKProfileScope scope(&a);
        mClock.AdvanceNs(ns);
    }
    ZKProfile_EndFrame();
    mClock.AdvanceNs(40);
    ZKProfile_EndFrame();
    mClock.AdvanceNs(kSecond);
    cCollector first;
    ASSERT_TRUE(Report(&first));
    // The first frame end sets the stamp after the scopes, so only the 40 ticks between the two
    // ends count: 40 / 2 = 20.
    EXPECT_EQ(first.Lines()[0], "num frames =        2\t\t\tavg cycles per frame =                   20");
    EXPECT_EQ(a.GetCalls(), 0);
    EXPECT_EQ(a.GetCycles(), 0u);

    {
        cZKProfileScope scope(&a);
        mClock.AdvanceNs(99);
    }
    mClock.AdvanceNs(kSecond);
    cCollector second;
    ASSERT_TRUE(Report(&second));
    const std::vector<std::string> lines = second.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "num frames =        1\t\t\tavg cycles per frame =                    0");
    // The first three columns hold only the new period. The totals are 1001 + 99 = 1100 ticks over
    // 3 calls, and 1100 / 3 rounds down to 366.
    EXPECT_EQ(lines[2], SampleLine("p.cpp", "(    1)", "cProfTest_Period", {99, 1, 99, 1100, 3, 366}));
    EXPECT_EQ(a.GetTotalCalls(), 3u);
    EXPECT_EQ(a.GetTotalCycles(), 1100u);

    // A frame end after the report measures from the last frame end, not from the report.
    ZKProfile_EndFrame();
    mClock.AdvanceNs(kSecond);
    cCollector third;
    ASSERT_TRUE(Report(&third));
    // Since the last frame end the clock moved by one second, 99 ns and another second before this
    // frame closed.
    EXPECT_EQ(third.Lines()[0], "num frames =        1\t\t\tavg cycles per frame =           2000000099");
}

TEST_F(Profiler, LongPiecesAreCutWithoutSplittingACharacter) {
    struct cCase {
        std::string file;
        size_t printed;
    };
    const std::string e = "\xC3\xA9";         // two bytes
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // A piece holds at most 4095 bytes, and a character that would cross that limit is dropped
    // whole. After 4093 letters the two-byte character just fits and ends at 4095; after 4094 it
    // would need 4096, so the cut falls at 4094. The three-byte one fits after 4092 letters but
    // not after 4093.
    const cCase cases[] = {
        {std::string(5000, 'a'), 4095},
        {std::string(4095, 'a'), 4095},
        {std::string(4093, 'a') + e + "zz", 4095},
        {std::string(4094, 'a') + e, 4094},
        {std::string(4093, 'a') + euro, 4093},
        {std::string(4092, 'a') + euro + "z", 4095},
    };
    for (const cCase& c : cases) {
        // A new singleton for each case leaves only that case's sample in the list, which the
        // check for three lines relies on.
        ZKTestDropSingleton();
        VQ(cIZKCOM::kCreate);
        StartReports();
        cZKProfileSample sample("cProfTest_Long", c.file.c_str(), 3);
        mClock.AdvanceNs(kSecond);
        cCollector out;
        ASSERT_TRUE(Report(&out));
        const std::vector<std::string> lines = out.Lines();
        ASSERT_EQ(lines.size(), 3u);
        const std::string expected = c.file.substr(0, c.printed);
        // Including the bracket that opens the next piece proves that the file name ended exactly
        // there and that the following pieces are still printed.
        EXPECT_EQ(lines[2].substr(0, expected.size() + 1), expected + "(") << "file of " << c.file.size();
    }
}

TEST_F(Profiler, ReportAndPrintGoToTheDebugOutputAsTheyAre) {
    StartReports();
    cZKProfileSample sample("cProfTest_Stderr", "s.cpp", 5);
    mClock.AdvanceNs(kSecond);
    testing::internal::CaptureStderr();
    ZKProfile_Report();
    ZKProfile_Print("%s|%d\n", "piece", 42);
    ZKProfile_Print("%s", std::string(5000, 'x').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the frame line.
    EXPECT_EQ(err.rfind("num frames =        1\t\t\t", 0), 0u) << "no time stamp in front of the table";
    EXPECT_NE(err.find(HeaderLine() + "\n"), std::string::npos);
    // The printed piece must follow the table's last newline directly, with nothing added between
    // the two.
    EXPECT_NE(err.find(SampleLine("s.cpp", "(    5)", "cProfTest_Stderr", {0, 0, 0, 0, 0, 0}) + "\npiece|42\n"),
              std::string::npos);
    // 9 is the length of "piece|42\n", so what remains is the long print alone.
    EXPECT_EQ(err.size() - err.find("piece|42\n") - 9, 4095u) << "a print is cut at 4095 bytes";
}

TEST_F(Profiler, CountsFromManyThreadsAddUp) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 5000;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    // Each worker counts on one sample shared by all threads and on one that only it uses, so both
    // contended and separate counting are covered. Workers wait for the go flag so that they start
    // together.
    auto body = [&](void (*own)()) {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
            Shared();
            own();
            // Moves the clock from the workers too, on every 256th round, so that time also passes
            // while other threads are inside scopes.
            if ((i & 255) == 0) mClock.AdvanceNs(3);
        }
    };
    void (*owns[kThreads])() = {&Own<0>, &Own<1>, &Own<2>, &Own<3>, &Own<4>, &Own<5>, &Own<6>, &Own<7>};
    // Count under a former singleton first, so the workers race to move every sample to the
    // new one (and its former counts must not eat theirs).
    Shared();
    for (auto own : owns) own();
    ZKTestDropSingleton();
    VQ(cIZKCOM::kCreate);
    // Sets up the frame record while there is still only one thread.
    Root();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, owns[t]);
    while (ready.load() < kThreads) std::this_thread::yield();
    // Runs after all workers are waiting and before they are let go, so the clock stands still and
    // the first report call cannot overlap their counting.
    StartReports();
    go.store(true);
    // The main thread closes frames and reports while the workers count.
    std::thread joiner([&] {
        for (std::thread& t : threads) t.join();
        done.store(true);
    });
    while (!done.load()) {
        ZKProfile_EndFrame();
        // At 700 ms per turn the one-second period is reached about every second turn, so reports
        // both print and refuse while the workers count.
        mClock.AdvanceMs(700);
        cCollector out;
        Report(&out);
    }
    joiner.join();

    const std::vector<cZKProfileSample*> listed = ListedSamples();
    // Eight samples from Own plus the shared one. A sample linked twice would raise this number or
    // show up as a duplicate in the set below.
    EXPECT_EQ(listed.size(), static_cast<size_t>(kThreads + 1)) << "each sample linked once";
    EXPECT_EQ(std::set<cZKProfileSample*>(listed.begin(), listed.end()).size(), listed.size());
    for (cZKProfileSample* s : listed) {
        const uint64 expected = std::string(s->GetName()) == "cProfTest_Shared" ? kThreads * kCalls : kCalls;
        // A report moves calls from the current period into the totals, so only the sum of both is
        // complete. It must be 40000 for the shared sample and 5000 for the others, without the
        // calls made under the former singleton.
        EXPECT_EQ(s->GetTotalCalls() + static_cast<uint64>(s->GetCalls()), expected) << s->GetName();
    }
}

TEST_F(Profiler, ANewSingletonStartsAFreshList) {
    Outer(mClock);
    ASSERT_EQ(ListedSamples().size(), 2u);
    ZKTestDropSingleton();
    VQ(cIZKCOM::kCreate);
    // The samples of Outer and Inner still exist, but each joins the new list only when its
    // function runs again.
    EXPECT_EQ(Root()->mFirstSample, nullptr);
    StartReports();
    Inner(mClock, 5);
    const std::vector<cZKProfileSample*> listed = ListedSamples();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0]->GetName(), "cProfTest_Inner");
    // Inner was linked with Outer in the former list; that old link must not lead into the new
    // one.
    EXPECT_EQ(listed[0]->GetNext(), nullptr);
    EXPECT_EQ(listed[0]->GetCalls(), 1) << "counts of the former run are dropped";
    EXPECT_EQ(listed[0]->GetCycles(), 5u);
}

TEST_F(Profiler, ManagerExistsFromCreationUntilDestroyed) {
    struct cStep {
        int flag;
        bool exists;
    };
    // Flag 1 destroys the manager, or does nothing if there is none; the other flags used here
    // return the existing one or create it. So 0 creates, 2 returns the same, 1 destroys, and -1
    // creates again.
    const cStep steps[] = {{1, false}, {1, false}, {0, true}, {0, true}, {2, true}, {1, false}, {-1, true}, {1, false}};
    cZKProfileMan* held = nullptr;
    for (const cStep& step : steps) {
        cZKProfileMan* m = cZKProfileMan::Instance(step.flag);
        EXPECT_EQ(m != nullptr, step.exists) << "flag " << step.flag;
        EXPECT_EQ(Root()->mManager, m);
        // After a destroying step held is null, so pointers are compared only within one lifetime
        // of the manager.
        if (m != nullptr && held != nullptr) {
            EXPECT_EQ(m, held) << "one manager until it is destroyed";
        }
        if (m != nullptr) {
            EXPECT_EQ(m->GetProfileCount(), 0u);
        }
        held = m;
    }
}
