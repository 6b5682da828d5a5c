// The manager with its pools, registered with the process singleton as the program does it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "assetkey.h"
#include "zkassert_capture.h"
#include "zkcom_api.h"
#include "zkheapalloc.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkmemory_burst.h"
#include "zkmemory_fallback.h"
#include "zkmemcache.h"
#include "zkmempool.h"
#include "zkmempool_table.h"
#include "zkprocess.h"
#include "zktest_support.h"

// Drives the memory manager from start to shutdown: an allocation is routed by its category to a
// pool, falls back to the main pool and then to the system heap, and is released by looking up its
// address. The Manager fixture creates the singleton, builds five small pools and takes both down
// again; the tests outside the fixture do those steps themselves. Many tests take a pool's
// counters first and compare against them later, since the main pool also holds the sub-pools'
// heaps and untagged allocations. The later tests send blocks through the per-thread caches and
// compare the counters with a walk of the block list.
extern "C" void* ZKCOM_Alloc(uint32 category, const char* label, size_t size);
extern "C" void ZKCOM_Free(void* p);

namespace {

// Starts from a zeroed definition, so fields not set here are zero. snprintf cuts a name or label
// that is too long for its field and still terminates it; a cut name would no longer be found by
// PoolNamed.
ZKMem::cPoolDef Def(const char* name, const char* label, uint32 mb) {
    ZKMem::cPoolDef d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    std::snprintf(d.label, sizeof d.label, "%s", label);
    d.sizeMB = mb;
    d.alignment = 8;
    return d;
}

// Walks the manager's pool list and compares names; null when no pool has the name or no pool
// exists. The pointer is good only until ZKMem::Shutdown, which destroys the pool objects.
cZKMemPool* PoolNamed(const char* name) {
    for (cZKMemPool* p = ZKMem::FirstPool(); p; p = p->GetNext())
        if (std::strcmp(p->GetName(), name) == 0) return p;
    return nullptr;
}

const char* LabelOf(void* payload) {
    return cZKMemPool::GetLabel(payload);
}

// The pool pointers are looked up once in SetUp. A test that shuts the manager down and calls Init
// again must look its pools up anew, since the members still point at the destroyed ones.
class Manager : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef ZK_NO_POOLS
        // The skip returns from SetUp before the singleton is made, but gtest still calls
        // TearDown, so Shutdown and ZKTestDropSingleton have to cope with nothing having been set
        // up.
        GTEST_SKIP() << "the manager stays unconfigured in sanitizer builds";
#endif
        // The singleton has to exist before Init, because that is where the manager registers
        // itself.
        VQ(cIZKCOM::kCreate);
        // The main pool comes first because the other heaps are cut out of it as blocks: four
        // sub-pools of 1 MB leave a little under 12 of its 16 MB for direct allocations.
        std::vector<ZKMem::cPoolDef> defs = {Def("main", "main pool", 16), Def("system", "system pool", 1),
                                             Def("events", "event pool", 1), Def("strings", "string pool", 1),
                                             Def("stl", "stl pool", 1)};
        ZKMem::Init(static_cast<uint32>(defs.size()), defs.data());
        main = PoolNamed("main");
        events = PoolNamed("events");
        stl = PoolNamed("stl");
        ASSERT_NE(main, nullptr);
        ASSERT_NE(events, nullptr);
        ASSERT_NE(stl, nullptr);
    }
    void TearDown() override {
        // The manager goes before the singleton it is registered with.
        ZKMem::Shutdown();
        ZKTestDropSingleton();
    }
    cZKMemPool* main = nullptr;
    cZKMemPool* events = nullptr;
    cZKMemPool* stl = nullptr;
};

}  // namespace

// A new pool is put at the head of the list, so the walk gives the table in reverse and the main
// pool, built first, comes last.
TEST_F(Manager, PoolsAreBuiltFromTheTableNewestFirst) {
    std::vector<std::string> names;
    for (cZKMemPool* p = ZKMem::FirstPool(); p; p = p->GetNext()) names.push_back(p->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"stl", "strings", "events", "system", "main"}));
    EXPECT_EQ(main->GetHeapSize(), 16u * 1024 * 1024);
    EXPECT_TRUE(main->Contains(events->GetHeap())) << "sub-pool heaps are blocks of the main pool";
    // The category constant is the pool's id, which is how an allocation finds its pool. The 128
    // MiB test shows that id to be the hash of the pool's name, so renaming a row in the table
    // breaks the routing to it.
    EXPECT_EQ(events->GetId(), static_cast<uint32>(kMemEvents));
}

// Categories without a pool in this table, such as kMemFont and kMemNetwork, end up in the main
// pool. kMemHeap is different: it goes past the pools on purpose and must not count as a fallback.
TEST_F(Manager, CategoriesRouteToTheirPools) {
    struct {
        uint32 category;
        const char* label;
        const char* pool;  // null: the system heap
    } cases[] = {
        {kMemEvents, "cChannelMsg", "events"}, {kMemSystem, "cQXSfx", "system"}, {kMemUnknown, "u", "main"},
        {kMemFont, "cZKFont", "main"},         {kMemNetwork, "n", "main"},       {kMemHeap, "h", nullptr},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        void* p = ZKMem::Alloc(c.category, c.label, 100, 1, __FILE__, __LINE__);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(err, "") << c.label;
        if (c.pool) {
            EXPECT_TRUE(PoolNamed(c.pool)->Contains(p)) << c.label;
            EXPECT_STREQ(LabelOf(p), c.label);
        } else {
            for (cZKMemPool* q = ZKMem::FirstPool(); q; q = q->GetNext()) EXPECT_FALSE(q->Contains(p));
            EXPECT_EQ(ZKMem::GetFallbackCounts().allocs, 0u) << "the heap category is not a fallback";
        }
        ZKMem::Free(p);
    }
    // The plain new expression goes through the replaced global operator, which has no category or
    // label to pass on and so uses a fixed label.
    void* p = new char[10];
    EXPECT_TRUE(main->Contains(p)) << "untagged new lands in the main pool";
    EXPECT_STREQ(LabelOf(p), "unknown-new[]");
    delete[] static_cast<char*>(p);
}

TEST_F(Manager, FullPoolFallsBackToMainThenToTheSystemHeapQuietlyWithOneLogLineAMinute) {
    // Static so that the lambda below can read it without a capture; only a lambda without
    // captures converts to a plain function pointer.
    static int64 now = 1000;
    ZKMem::SetFallbackClock([] { return now; });
    std::vector<std::string> lines;
    ZKSetLogSink(
        [](uint32, uint32, const char* format, va_list args, void* context) {
            char line[512];
            std::vsnprintf(line, sizeof line, format, args);
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &lines);
    lines.reserve(8);  // its storage exists before the counts are taken

    size_t mainUsed = main->GetCurAllocs();
    void* a = ZKMem::Alloc(kMemEvents, "big", 2 * 1024 * 1024, 1, __FILE__, __LINE__);
    // Both halves are needed: the events heap lies inside the main pool's heap, so main->Contains
    // alone would also be true for a block served by the events pool.
    EXPECT_TRUE(main->Contains(a) && !events->Contains(a)) << "the events pool is too small";
    EXPECT_EQ(main->GetCurAllocs(), mainUsed + 1);
    EXPECT_EQ(ZKMem::GetFallbackCounts().allocs, 0u) << "the main pool held it";

    // Four times the size of the whole main pool, so neither the events pool nor the main pool can
    // hold it and every such request reaches the system heap.
    const size_t kHuge = 64 * 1024 * 1024;
    std::vector<void*> huge;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A burst in one minute: one line; the next minute's burst: one more, with both counts.
    for (int64 at : {1000, 1001, 1059, 1060, 1061}) {
        now = at;
        huge.push_back(ZKMem::Alloc(kMemEvents, "huge", kHuge, 1, __FILE__, __LINE__));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The sink holds a pointer to the local vector, so it has to come off before the function can
    // return, which the ASSERT lines below may cause early.
    ZKSetLogSink(nullptr, nullptr);
    ZKMem::SetFallbackClock(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    for (void* b : huge) {
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(main->Contains(b));
    }
    // The counters take in the fifth allocation too, although no log line has mentioned it yet.
    EXPECT_EQ(ZKMem::GetFallbackCounts().allocs, 5u);
    EXPECT_EQ(ZKMem::GetFallbackCounts().bytes, 5u * kHuge);
    // The clock counts seconds. The call at 1000 writes the first line with 1 allocation; 1001 and
    // 1059 stay silent; 1060 is 60 seconds on and writes 3 since the last report, 4 in all, which
    // is 4 * 67108864 = 268435456 bytes; 1061 is silent again.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "ZKMem: the pools were full: 1 allocations from the system heap since the last report, 1 in all "
              "(67108864 bytes)");
    EXPECT_EQ(lines[1],
              "ZKMem: the pools were full: 3 allocations from the system heap since the last report, 4 in all "
              "(268435456 bytes)");
    const size_t beforeFree = main->GetCurAllocs();  // the log lines' texts live in the main pool
    for (void* b : huge) ZKMem::Free(b);
    EXPECT_EQ(main->GetCurAllocs(), beforeFree) << "the fallback blocks go back to the system heap";
    ZKMem::Free(a);
    // The 2 MB block was a single block of the main pool, so releasing it lowers the count by
    // exactly one.
    EXPECT_EQ(main->GetCurAllocs(), beforeFree - 1);
}

TEST_F(Manager, SystemHeapBlockFromBeforeInitIsFreedByAddress) {
    // With the manager gone, the next allocation comes from the system heap. The second Init then
    // builds pools while that block is still live, so its release can only be told apart by its
    // address.
    ZKMem::Shutdown();
    void* early = ZKMem::Alloc(kMemEvents, "early", 64, 1, __FILE__, __LINE__);
    std::vector<ZKMem::cPoolDef> defs = {Def("main", "main pool", 4), Def("events", "event pool", 1)};
    ZKMem::Init(2, defs.data());
    ASSERT_NE(PoolNamed("events"), nullptr);
    for (cZKMemPool* q = ZKMem::FirstPool(); q; q = q->GetNext()) EXPECT_FALSE(q->Contains(early));
    ZKMem::Free(early);  // goes to free(); a pool would report it
}

TEST_F(Manager, BlockSizeIsAnsweredByTheSubPool) {
    void* p = ZKMem::Alloc(kMemEvents, "sz", 40, 0, __FILE__, __LINE__);
    // NeedFor gives the whole block for a 40-byte request, header and rounding included; taking
    // the header off leaves the usable size, which may be more than 40. Null and addresses outside
    // the pools answer 0.
    EXPECT_EQ(ZKMem::GetBlockSize(p), events->NeedFor(40) - cZKMemPool::kHeaderSize);
    EXPECT_EQ(ZKMem::GetBlockSize(nullptr), 0u);
    int local;
    EXPECT_EQ(ZKMem::GetBlockSize(&local), 0u);
    ZKMem::Free(p);
}

TEST_F(Manager, ContainerLabelsAreNumberedAcrossContainersAndThreads) {
    uint64 first;
    {
        std::vector<int, cNewZKSTLAllocator<int>> v;
        v.reserve(4);
        ASSERT_TRUE(stl->Contains(v.data()));
        std::string label = LabelOf(v.data());
        ASSERT_EQ(label.rfind("stl", 0), 0u);
        // A label is "stl", a running number, a dash and the size in bytes: 4 ints make 16 here,
        // and 13 doubles make 104 below.
        EXPECT_EQ(label.substr(label.find('-')), "-16");
        // Skips the three letters; stoull stops by itself at the dash.
        first = std::stoull(label.substr(3));
        std::vector<double, cNewZKSTLAllocator<double>> w;
        w.reserve(13);
        EXPECT_EQ(std::string(LabelOf(w.data())), "stl" + std::to_string(first + 1) + "-104");
    }
    // The number is shared by all element types and threads. Each of the 4 * 100 vectors allocates
    // once and takes one number, so after first and first + 1 the next label carries first + 2 +
    // 400. A lost update in the counter would show as a smaller number.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                std::vector<int, cNewZKSTLAllocator<int>> v(3);
            }
        });
    for (auto& t : threads) t.join();
    std::vector<int, cNewZKSTLAllocator<int>> last;
    last.reserve(1);
    EXPECT_EQ(std::string(LabelOf(last.data())), "stl" + std::to_string(first + 2 + 400) + "-4");
    char label[32];
    // The largest values would need 3 + 20 + 1 + 20 = 44 characters, so the label must be cut to
    // fit the buffer with its terminator.
    ZKMem::FormatSTLLabel(label, 18446744073709551615ull, 18446744073709551615ull);
    EXPECT_EQ(std::strlen(label), 30u) << "labels keep at most 30 characters";
}

// The program and the library each have their own entry points but must reach the same manager. A
// block taken through one and released through the other has to bring the events counter back to
// where it was.
TEST_F(Manager, BlocksCrossTheLibraryBoundary) {
    size_t before = events->GetCurAllocs();
    void* mine = ZKMem::Alloc(kMemEvents, "program", 32, 1, __FILE__, __LINE__);
    ASSERT_TRUE(events->Contains(mine));
    ZKCOM_Free(mine);
    EXPECT_EQ(events->GetCurAllocs(), before);
    void* theirs = ZKCOM_Alloc(kMemEvents, "library", 32);
    ASSERT_TRUE(events->Contains(theirs));
    EXPECT_STREQ(LabelOf(theirs), "library");
    ZKMem::Free(theirs);
    EXPECT_EQ(events->GetCurAllocs(), before);
}

TEST_F(Manager, BadReleaseIntoAPoolIsReportedAndNotHandedToTheSystemHeap) {
    cZKAssertCapture capture;
    char* p = static_cast<char*>(ZKMem::Alloc(kMemEvents, "x", 32, 0, __FILE__, __LINE__));
    ZKMem::Free(p);
    testing::internal::CaptureStderr();
    // The address still lies in the events heap, so the pool gets the release, finds the block
    // already free and reports it. Each level adds its own message: the pool, the manager naming
    // that pool, and the outer call. Passing the address on to free() instead would hand the
    // system heap a pointer it never gave out.
    ZKMem::Free(p);  // a second release
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Double Free"), std::string::npos);
    EXPECT_NE(err.find("cZKMemory::DeAlloc() error, block not found in parent pool(events)"), std::string::npos);
    EXPECT_NE(err.find("failed to dealloc memory?!"), std::string::npos);
    EXPECT_GE(capture.Count(), 2u);
}

// The heaps of a shut down manager stay known, so a late release of a block from them is
// recognised by its address and dropped. Blocks allocated after the shutdown come from malloc and
// must still be freed normally, which the last two lines run through.
TEST_F(Manager, FreeAfterShutdownOfALiveBlockLeavesTheSystemHeapAlone) {
    void* live = ZKMem::Alloc(kMemEvents, "outlives", 48, 0, __FILE__, __LINE__);
    void* liveMain = ZKMem::Alloc(kMemMain, "outlives-main", 48, 0, __FILE__, __LINE__);
    std::memset(live, 1, 48);
    ZKMem::Shutdown();
    EXPECT_EQ(VQ()->GetMemoryManager(), nullptr);
    // Handing these to free() would abort the process.
    ZKMem::Free(live);
    ZKMem::Free(liveMain);
    ZKCOM_Free(live);
    void* after = ZKMem::Alloc(kMemEvents, "after", 16, 0, __FILE__, __LINE__);
    ZKMem::Free(after);
}

TEST_F(Manager, ManyShutdownsWithLiveBlocksNeverHandPoolMemoryToFree) {
    // Each cycle keeps five heaps; far more cycles than the first table of former heaps holds.
    std::vector<ZKMem::cPoolDef> defs = {Def("main", "main pool", 6), Def("system", "system pool", 1),
                                         Def("events", "event pool", 1), Def("strings", "string pool", 1),
                                         Def("stl", "stl pool", 1)};
    std::vector<void*> live;
    // Five heaps stay behind per cycle, so 3 * kMaxFormerHeaps / 5 cycles leave about three times
    // as many as that constant allows for. The first cycle uses the pools SetUp built; the later
    // ones call Init themselves, and each ends shut down.
    for (int cycle = 0; cycle < 3 * static_cast<int>(cZKProcessMemState::kMaxFormerHeaps) / 5; ++cycle) {
        if (cycle > 0) ZKMem::Init(static_cast<uint32>(defs.size()), defs.data());
        cZKMemPool* pool = PoolNamed("events");
        ASSERT_NE(pool, nullptr) << cycle;
        void* block = ZKMem::Alloc(kMemEvents, "outlives", 48, 0, __FILE__, __LINE__);
        // The block must lie in this cycle's events heap; one served from a heap of an earlier
        // cycle would fail here.
        ASSERT_TRUE(pool->Contains(block)) << cycle;
        live.push_back(block);
        live.push_back(ZKMem::Alloc(kMemMain, "outlives-main", 48, 0, __FILE__, __LINE__));
        ZKMem::Shutdown();
    }
    // Handing any of these to free() would abort the process.
    for (void* p : live) ZKMem::Free(p);
    // A second release of the same addresses, through the library this time, must be dropped as
    // well.
    for (void* p : live) ZKCOM_Free(p);
    void* after = ZKMem::Alloc(kMemEvents, "after", 16, 0, __FILE__, __LINE__);
    ZKMem::Free(after);
}

TEST_F(Manager, SubPoolHeapIsReleasedIntoTheMainPool) {
    size_t mainBlocks = main->GetCurAllocs();
    char* heap = events->GetHeap();
    ASSERT_TRUE(main->Contains(heap));
    {
        // ReleaseHeap is called with the pool's lock held. The inner scope gives the lock up
        // before the allocation further down, which asks this same pool first.
        cZKScopedLock lock(events->GetLock());
        events->ReleaseHeap();
    }
    EXPECT_EQ(events->GetHeap(), nullptr);
    EXPECT_FALSE(events->Contains(heap));
    EXPECT_EQ(main->GetCurAllocs(), mainBlocks - 1) << "the heap went back as a main-pool block";
    void* p = ZKMem::Alloc(kMemEvents, "orphan", 16, 0, __FILE__, __LINE__);
    EXPECT_TRUE(main->Contains(p)) << "an empty pool sends its requests to the main pool";
    ZKMem::Free(p);
}

// Free space in the sub-pools and in the main pool around them goes back; live blocks and the
// sub-pools' heaps (main-pool blocks) keep their bytes.
TEST_F(Manager, FreePagesOfEveryPoolGoBackAndLiveBlocksKeepTheirBytes) {
    constexpr size_t kBig = 256 * 1024;
    char* inEvents = static_cast<char*>(ZKMem::Alloc(kMemEvents, "events big", kBig, 0, __FILE__, __LINE__));
    char* inMain = static_cast<char*>(ZKMem::Alloc(kMemMain, "main big", kBig, 0, __FILE__, __LINE__));
    char* kept = static_cast<char*>(ZKMem::Alloc(kMemEvents, "kept", kBig, 0, __FILE__, __LINE__));
    ASSERT_TRUE(events->Contains(inEvents) && main->Contains(inMain) && events->Contains(kept));
    std::memset(inEvents, 1, kBig);
    std::memset(inMain, 2, kBig);
    std::memset(kept, 3, kBig);
    // Taken while all three blocks are live. Of the two released next only inMain is a block of
    // the main pool, hence the count of one less below.
    const size_t heapBlocks = main->GetCurAllocs();
    ZKMem::Free(inEvents);
    ZKMem::Free(inMain);

    // Only whole pages can go back, so each freed 256 KB range may lose up to a page at either
    // end: at least 2 * (262144 - 8192) = 507904 bytes in total.
    EXPECT_GE(ZKMem::ReleaseFreePages(), 2 * (kBig - 2 * 4096));
    EXPECT_EQ(main->GetCurAllocs(), heapBlocks - 1);
    for (size_t i = 0; i < kBig; ++i) ASSERT_EQ(kept[i], 3) << i;
    // Requests are served as before.
    char* again = static_cast<char*>(ZKMem::Alloc(kMemEvents, "again", kBig, 0, __FILE__, __LINE__));
    // The address range stays with the pool after its pages are given back, so the same place is
    // handed out again, and writing to it brings in new pages.
    ASSERT_EQ(again, inEvents);
    std::memset(again, 5, kBig);
    for (char* p : {again, kept}) ZKMem::Free(p);
}

TEST_F(Manager, ABurstsBlocksGoBackOnceItIsOverAndNotBefore) {
    constexpr size_t kBurst = 256 * 1024;
    ZKMem::ReleaseAfterBurst(kBurst, false);  // what the start left free goes back first
    EXPECT_EQ(ZKMem::ReleaseAfterBurst(kBurst, false), 0u) << "no burst since";
    // Many small blocks, as a flood of events takes them.
    std::vector<char*> blocks;
    // 2000 blocks of 400 bytes are 800000 bytes, well over the 262144 that count as a burst here.
    for (int i = 0; i < 2000; ++i) {
        char* p = static_cast<char*>(ZKMem::Alloc(kMemEvents, "burst", 400, 0, __FILE__, __LINE__));
        ASSERT_NE(p, nullptr);
        std::memset(p, 7, 400);
        blocks.push_back(p);
    }
    EXPECT_EQ(ZKMem::ReleaseAfterBurst(kBurst, false), 0u) << "still in use";
    for (char* p : blocks) ZKMem::Free(p);
    // The second argument says that work is still waiting. Such a call gives nothing back and
    // leaves the burst pending, so the next call without it still finds the pages to release.
    EXPECT_EQ(ZKMem::ReleaseAfterBurst(kBurst, true), 0u) << "work still waits";
    EXPECT_GE(ZKMem::ReleaseAfterBurst(kBurst, false), kBurst) << "the drained burst's pages go back";
    EXPECT_EQ(ZKMem::ReleaseAfterBurst(kBurst, false), 0u) << "once";
    // The pool serves as before.
    char* again = static_cast<char*>(ZKMem::Alloc(kMemEvents, "again", 400, 0, __FILE__, __LINE__));
    ASSERT_NE(again, nullptr);
    std::memset(again, 1, 400);
    ZKMem::Free(again);
}

// Entries a container keeps past a burst (a raid's present viewers) are made among the burst's
// short-lived blocks. On the system heap they are in no pool, and once the burst's blocks are
// freed their pages go back whole: nothing kept sits between them.
TEST_F(Manager, EntriesKeptOnTheSystemHeapLeaveABurstsPagesFreeToGoBack) {
    constexpr size_t kBurst = 256 * 1024;
    constexpr int kBlocks = 2000;
    constexpr size_t kBlock = 400;
    ZKMem::ReleaseAfterBurst(kBurst, false);  // what the start left free goes back first
    std::list<std::array<char, 80>, cZKHeapSTLAllocator<std::array<char, 80>>> kept;
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        char* p = static_cast<char*>(ZKMem::Alloc(kMemMain, "burst", kBlock, 0, __FILE__, __LINE__));
        ASSERT_NE(p, nullptr);
        std::memset(p, 7, kBlock);
        blocks.push_back(p);
        // Made right after each burst block, so that in a shared pool the entries would lie
        // between the blocks and pin their pages. The fill value wraps at 256 and is compared
        // through the same cast later.
        kept.emplace_back().fill(static_cast<char>(i));
    }
    for (const auto& entry : kept)
        for (cZKMemPool* pool = ZKMem::FirstPool(); pool != nullptr; pool = pool->GetNext())
            ASSERT_FALSE(pool->Contains(&entry)) << pool->GetName();
    for (char* p : blocks) ZKMem::Free(p);
    // At least 600000 of the 800000 bytes must go back. The pointer vector's own storage comes
    // from untagged new, so it is still live in the main pool at this point.
    EXPECT_GE(ZKMem::ReleaseAfterBurst(kBurst, false), kBlocks * kBlock * 3 / 4) << "the burst's pages go back";
    int i = 0;
    for (const auto& entry : kept) ASSERT_EQ(entry[79], static_cast<char>(i++));
    kept.clear();
}

TEST_F(Manager, AlignedObjectsWork) {
    struct alignas(16) cVec {
        float v[4];
    };
    std::vector<void*> ps;
    // Every size from 1 to 512 must come out on a 16-byte boundary, although the pools are defined
    // with an alignment of 8. The blocks are kept until the loop ends, so each size is checked at
    // a different address.
    for (size_t size = 1; size <= 512; ++size) {
        void* p = ::operator new(size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        ps.push_back(p);
    }
    for (void* p : ps) ::operator delete(p);
    cVec* v = new cVec{{1, 2, 3, 4}};
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 16, 0u);
    delete v;
}

// Covers the two states without pools: no singleton at all, and a manager that was given no table.
// Both must serve and free from malloc without writing anything to stderr.
TEST(ManagerOff, WithoutSingletonOrTableAllocationsUseMalloc) {
    ZKTestDropSingleton();
    testing::internal::CaptureStderr();
    void* p = ZKMem::Alloc(kMemEvents, "plain", 10, 0, __FILE__, __LINE__);
    ZKMem::Free(p);
    VQ(cIZKCOM::kCreate);
    ZKMem::Init(0, nullptr);  // an empty table: the manager stays configuring
    void* q = ZKMem::Alloc(kMemEvents, "plain", 10, 0, __FILE__, __LINE__);
    EXPECT_EQ(ZKMem::FirstPool(), nullptr);
    ZKMem::Free(q);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silently";
    ZKMem::Shutdown();
    ZKTestDropSingleton();
}

TEST(ManagerRegistration, AllocationsFollowTheCurrentSingletonsManager) {
#ifdef ZK_NO_POOLS
    GTEST_SKIP();
#endif
    ZKTestDropSingleton();
    cIZKCOM* com = VQ(cIZKCOM::kCreate);
    // An own reference keeps this singleton alive after the process forgets it, so it can still be
    // used below and its address cannot be reused for the second one.
    com->AddRef();
    ZKMem::cPoolDef d = Def("main", "main pool", 4);
    ZKMem::Init(1, &d);
    cZKMemPool* pool = ZKMem::FirstPool();
    ASSERT_NE(pool, nullptr);
    // The heap's range, kept: the pool object goes at shutdown.
    const char* lo = pool->GetHeap();
    const char* hi = lo + pool->GetHeapSize();
    // Compares against the saved address range, so it also works once no pool object is left. It
    // releases the block at once, which means Free has to get both kinds right in every state the
    // test passes through.
    auto inPool = [lo, hi](const char* label) {
        char* p = static_cast<char*>(ZKMem::Alloc(kMemMain, label, 32, 1, __FILE__, __LINE__));
        const bool in = p >= lo && p < hi;
        ZKMem::Free(p);
        return in;
    };
    EXPECT_TRUE(inPool("registered"));

    // Unregistered and registered again by hand.
    cIObject* manager = com->GetMemoryManager();
    // Without this reference, taking the manager off the singleton could destroy it, and it is
    // registered twice more below.
    manager->AddRef();
    com->SetMemoryManager(nullptr);
    EXPECT_FALSE(inPool("unregistered"));
    com->SetMemoryManager(manager);
    EXPECT_TRUE(inPool("registered again"));

    // A forgotten singleton's manager is not used, nor is one set on it afterwards; a new
    // singleton starts without one.
    VQ(cIZKCOM::kForget);
    EXPECT_FALSE(inPool("forgotten"));
    cIZKCOM* second = VQ(cIZKCOM::kCreate);
    ASSERT_NE(second, com);
    EXPECT_FALSE(inPool("new singleton"));
    second->SetMemoryManager(manager);
    // The second singleton holds the manager now, so the test's own reference can go.
    manager->Release();
    EXPECT_TRUE(inPool("moved to the new singleton"));
    // Clearing the manager on the forgotten singleton must not disturb the one registered with the
    // current singleton, and neither must the old one's destruction after the release below.
    com->SetMemoryManager(nullptr);
    EXPECT_TRUE(inPool("the old singleton let go of it"));
    com->Release();
    EXPECT_TRUE(inPool("the old singleton is gone"));

    ZKMem::Shutdown();
    EXPECT_FALSE(inPool("shut down"));
    ZKTestDropSingleton();
}

TEST(ManagerSize, PoolOf128MiB) {
#ifdef ZK_NO_POOLS
    GTEST_SKIP();
#endif
    VQ(cIZKCOM::kCreate);
    ZKMem::cPoolDef d = Def("main", "main pool", 128);
    ZKMem::Init(1, &d);
    ASSERT_NE(ZKMem::FirstPool(), nullptr);
    // 128 * 1024 * 1024 bytes: the heap is exactly the size the table asks for.
    EXPECT_EQ(ZKMem::FirstPool()->GetHeapSize(), 134217728u);
    EXPECT_EQ(ZKMem::FirstPool()->GetId(), HashString("main", 0));
    ZKMem::Shutdown();
    ZKTestDropSingleton();
}

TEST(ManagerTable, TheProgramsTableLeavesRoomInTheMainPool) {
#ifdef ZK_NO_POOLS
    GTEST_SKIP();
#endif
    VQ(cIZKCOM::kCreate);
    testing::internal::CaptureStderr();
    // The row count is passed by hand and has to match kMainProgramPools; a row added there must
    // be counted here and in the list of names below.
    ZKMem::Init(10, ZKMem::kMainProgramPools);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(ZKMem::GetFallbackCounts().allocs, 0u) << "every heap fits in the main pool";
    std::vector<std::string> names;
    size_t subTotal = 0;
    cZKMemPool* main = nullptr;
    for (cZKMemPool* p = ZKMem::FirstPool(); p; p = p->GetNext()) {
        names.push_back(p->GetName());
        if (p->GetId() == kMemMain)
            main = p;
        else
            subTotal += p->GetHeapSize();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"stl", "misc", "network", "strings", "events", "audio", "fileio",
                                               "database", "system", "main"}));
    ASSERT_NE(main, nullptr);
    // The main pool is left out of the sum. The nine heaps are blocks inside it, each with a
    // header, so the main pool has to be larger than these 100 MB.
    EXPECT_EQ(subTotal, 100u * 1024 * 1024);
    for (cZKMemPool* p = ZKMem::FirstPool(); p; p = p->GetNext())
        if (p != main) {
            EXPECT_TRUE(main->Contains(p->GetHeap())) << p->GetName();
        }
    void* s = ZKMem::Alloc(kMemStrings, "text", 100, 1, __FILE__, __LINE__);
    cZKMemPool* strings = nullptr;
    for (cZKMemPool* p = ZKMem::FirstPool(); p; p = p->GetNext())
        if (p->GetId() == kMemStrings) strings = p;
    EXPECT_TRUE(strings && strings->Contains(s));
    ZKMem::Free(s);
    ZKMem::Shutdown();
    ZKTestDropSingleton();
}

namespace {

// Walks the block list: flags of every block, and whether two plain free blocks touch.
struct cWalk {
    size_t used = 0;
    size_t cached = 0;
    bool adjacentFree = false;
};
// Reads the list without taking the pool's lock, so no other thread may be using the pool
// meanwhile. Blocks in a thread cache or a batch carry both flags; they are deliberately not
// merged, so only two neighbours with the plain free flag count as a missed merge.
cWalk Walk(cZKMemPool* pool) {
    cWalk w;
    for (cZKMemPool::cBlock* b = pool->GetFirst(); b != nullptr; b = b->next) {
        const uint8 f = cZKMemPool::FlagsOf(b);
        if (f == 0) ++w.used;
        if (f == (cZKMemPool::kFlagFree | cZKMemPool::kFlagCached)) ++w.cached;
        if (f == cZKMemPool::kFlagFree && b->next && cZKMemPool::FlagsOf(b->next) == cZKMemPool::kFlagFree)
            w.adjacentFree = true;
    }
    return w;
}

struct cCounters {
    size_t cur;
    size_t used;
    size_t alltime;
};
// Three separate reads, so they belong together only while the pool is idle. The all-time count
// never goes down on a release, unlike the other two.
cCounters CountersOf(cZKMemPool* pool) { return {pool->GetCurAllocs(), pool->GetTotalUsed(), pool->GetAlltimeAllocs()}; }

// A second release of `p` is reported as a double free.
bool ReleaseIsReportedTwice(void* p) {
    // The caller must have released the block already; this makes one further release and looks
    // for the report, while the capture takes the assert it raises.
    cZKAssertCapture capture;
    testing::internal::CaptureStderr();
    ZKMem::Free(p);
    return testing::internal::GetCapturedStderr().find("Double Free") != std::string::npos;
}

// Every cached and batched block of `pool` handed back: they merge into the free space again
// and the counters are what they were.
void ExpectAllHandedBack(cZKMemPool* pool, size_t cur, size_t used) {
    ZKMemCache::ReturnAll(pool);
    // A block in a cache already counts as released. Handing it back therefore clears its cached
    // flag and merges it, but must leave the counters alone; counting the release a second time
    // would show against cur and used.
    const cWalk after = Walk(pool);
    EXPECT_EQ(after.cached, 0u);
    EXPECT_FALSE(after.adjacentFree);
    EXPECT_EQ(pool->GetBatchedBlocks(), 0u);
    EXPECT_EQ(pool->GetCurAllocs(), cur);
    EXPECT_EQ(pool->GetTotalUsed(), used);
}

}  // namespace

TEST_F(Manager, SmallShortLivedBlocksPassThroughThreadCachesWithTheCountersKept) {
    const size_t cur = events->GetCurAllocs();
    const size_t used = events->GetTotalUsed();
    const size_t alltime = events->GetAlltimeAllocs();
    // Allocated on four threads, released on four others, then all threads are gone.
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    // Sized before the threads start, so each thread appends only to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<void*>> blocks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Sizes run from 16 to 415 in mixed order, for example 16 + 407 % 400 = 23 at i =
                // 11, so several size classes are used and the 16 bytes written below always fit.
                void* p = ZKMem::Alloc(kMemEvents, "cached", static_cast<size_t>(16 + (i * 37) % 400), 1,
                                       __FILE__, __LINE__);
                std::memset(p, 0x5A, 16);
                blocks[t].push_back(p);
            }
        });
    for (auto& t : threads) t.join();
    threads.clear();
    for (const auto& list : blocks)
        for (void* p : list) ASSERT_TRUE(events->Contains(p)) << "served by the events pool";
    EXPECT_EQ(events->GetCurAllocs(), cur + kThreads * kEach);
    EXPECT_EQ(events->GetAlltimeAllocs(), alltime + kThreads * kEach);
    EXPECT_EQ(Walk(events).used, events->GetCurAllocs()) << "the block list and the counters agree";
    EXPECT_STREQ(LabelOf(blocks[0][0]), "cached");
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread releases its neighbour's blocks, with thread 3 taking those of thread 0,
            // so no block goes into the cache of the thread that allocated it.
            for (void* p : blocks[(t + 1) % kThreads]) ZKMem::Free(p);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(events->GetCurAllocs(), cur);
    EXPECT_EQ(events->GetTotalUsed(), used);
    EXPECT_GE(events->GetPeakUsed(), used);
    EXPECT_EQ(Walk(events).used, cur);

    // A block that went into a cache is still a released block.
    void* p = ZKMem::Alloc(kMemEvents, "twice", 40, 1, __FILE__, __LINE__);
    ZKMem::Free(p);
    // The block's header sits kHeaderSize bytes in front of the address the caller gets.
    EXPECT_EQ(cZKMemPool::FlagsOf(reinterpret_cast<cZKMemPool::cBlock*>(static_cast<char*>(p) - cZKMemPool::kHeaderSize)),
              cZKMemPool::kFlagFree | cZKMemPool::kFlagCached);
    EXPECT_TRUE(ReleaseIsReportedTwice(p));
    EXPECT_EQ(events->GetCurAllocs(), cur);
    ExpectAllHandedBack(events, cur, used);
}

// Blocks a thread's cache handed back in batches are free but kept whole for the next refill;
// once the burst is over their pages go back with the rest of the free space.
TEST_F(Manager, BatchesKeptAfterABurstGoBackWithItsPages) {
    constexpr int kReleased = 2000;
    std::thread burst([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < kReleased; ++i) {
            void* p = ZKMem::Alloc(kMemEvents, "burst", 200, 1, __FILE__, __LINE__);
            ASSERT_NE(p, nullptr);
            std::memset(p, 7, 200);
            blocks.push_back(p);
        }
        for (void* p : blocks) ZKMem::Free(p);
    });
    burst.join();
    // Without a batch left over, the checks that follow would prove nothing, so the test stops
    // here.
    ASSERT_GT(events->GetBatchedBlocks(), 0u);
    const cCounters before = CountersOf(events);
    EXPECT_GT(ZKMem::ReleaseFreePages(), 0u);
    // The batches are broken up and merged first, since pages under blocks kept whole for a refill
    // could not go back.
    EXPECT_EQ(events->GetBatchedBlocks(), 0u);
    EXPECT_EQ(events->GetCurAllocs(), before.cur);
    EXPECT_EQ(events->GetTotalUsed(), before.used);
    // The pool serves as before.
    void* again = ZKMem::Alloc(kMemEvents, "again", 200, 1, __FILE__, __LINE__);
    ASSERT_NE(again, nullptr);
    std::memset(again, 1, 200);
    ZKMem::Free(again);
}

TEST_F(Manager, ABatchOneThreadSpillsIsKeptWholeAndRefillsAnother) {
    const cCounters before = CountersOf(events);
    const size_t batched = events->GetBatchedBlocks();
    constexpr int kReleased = 80;
    std::vector<void*> released;
    std::promise<void> spilled;
    std::promise<void> taken;
    std::shared_future<void> takenDone = taken.get_future().share();
    // Eighty blocks of one size (more than a cache keeps of one size) released on one thread:
    // its cache keeps what it may and hands the rest back as one batch; the thread stays so
    // that its cache is not adopted.
    std::thread first([&] {
        for (int i = 0; i < kReleased; ++i) released.push_back(ZKMem::Alloc(kMemEvents, "first", 100, 1, __FILE__, __LINE__));
        for (void* p : released) ZKMem::Free(p);
        spilled.set_value();
        takenDone.wait();
    });
    spilled.get_future().wait();
    const size_t kept = events->GetBatchedBlocks() - batched;
    // Up to the joins the checks are EXPECTs: an ASSERT would return while a thread is still
    // joinable, and destroying such a thread ends the process.
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(events->GetCurAllocs(), before.cur);
    EXPECT_EQ(events->GetTotalUsed(), before.used);
    // This count is not relative to the start, so it relies on the events pool having had no
    // cached blocks before the 80.
    EXPECT_EQ(Walk(events).cached, static_cast<size_t>(kReleased)) << "cached and batched blocks are listed as free";

    std::vector<void*> second;
    std::thread other([&] {
        // Takes exactly as many blocks as the batch holds, so the refill uses it up and the
        // batched count returns to its starting value.
        for (size_t i = 0; i < kept; ++i) second.push_back(ZKMem::Alloc(kMemEvents, "second", 100, 1, __FILE__, __LINE__));
    });
    other.join();
    EXPECT_EQ(events->GetBatchedBlocks(), batched) << "the refill took the batch";
    for (void* p : second) {
        EXPECT_NE(std::find(released.begin(), released.end(), p), released.end()) << "a block of the batch";
        EXPECT_STREQ(LabelOf(p), "second");
    }
    EXPECT_EQ(events->GetCurAllocs(), before.cur + kept);
    EXPECT_EQ(events->GetAlltimeAllocs(), before.alltime + kReleased + kept);
    EXPECT_EQ(Walk(events).used, events->GetCurAllocs());
    // Let go only after the checks: once the first thread ends, its cache may be adopted and its
    // blocks could turn up elsewhere.
    taken.set_value();
    first.join();
    for (void* p : second) ZKMem::Free(p);
    EXPECT_TRUE(ReleaseIsReportedTwice(second[0]));
    ExpectAllHandedBack(events, before.cur, before.used);
}

TEST_F(Manager, ChurnOnEightThreadsKeepsTheCountersThroughBatches) {
    const cCounters before = CountersOf(events);
    constexpr int kThreads = 8;
    constexpr int kSteps = 6000;
    constexpr size_t kLive = 128;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Released oldest first, as many live blocks of mixed sizes are: the classes fill
            // and empty, so batches go to the pool and come back on other threads.
            std::vector<void*> live(kLive, nullptr);
            uint32 seed = 777u + static_cast<uint32>(t);
            for (int i = 0; i < kSteps; ++i) {
                // The slots form a ring: step 128 releases the block of step 0, so each thread
                // keeps 128 blocks live once it is running. 6000 steps fill every slot, so the
                // final loop meets no null.
                void*& slot = live[static_cast<size_t>(i) % kLive];
                if (slot != nullptr) ZKMem::Free(slot);
                seed = seed * 1103515245u + 12345u;
                // The upper half of the seed is used because the low bits of such a generator
                // repeat after a few steps. Sizes again lie between 16 and 415.
                slot = ZKMem::Alloc(kMemEvents, "churn", 16 + (seed >> 16) % 400, 1, __FILE__, __LINE__);
                std::memset(slot, 0x5A, 16);
            }
            for (void* p : live) ZKMem::Free(p);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(events->GetCurAllocs(), before.cur);
    EXPECT_EQ(events->GetTotalUsed(), before.used);
    EXPECT_EQ(events->GetAlltimeAllocs(), before.alltime + kThreads * kSteps);
    EXPECT_EQ(Walk(events).used, before.cur) << "the block list and the counters agree";
    EXPECT_GE(events->GetPeakUsed(), before.used);
    ExpectAllHandedBack(events, before.cur, before.used);
}

TEST_F(Manager, AThreadsCachedBlocksOutliveItUntilTheyAreHandedBack) {
    const cCounters before = CountersOf(events);
    std::vector<void*> blocks;
    std::thread([&] {
        for (int i = 0; i < 5; ++i) blocks.push_back(ZKMem::Alloc(kMemEvents, "brief", 64, 1, __FILE__, __LINE__));
        for (void* p : blocks) ZKMem::Free(p);
    }).join();
    // No pool is touched at thread exit: the blocks stay cached, released as far as the
    // counters go, and a second release of one is still reported.
    EXPECT_EQ(events->GetCurAllocs(), before.cur);
    EXPECT_EQ(events->GetTotalUsed(), before.used);
    for (void* p : blocks)
        EXPECT_EQ(cZKMemPool::FlagsOf(reinterpret_cast<cZKMemPool::cBlock*>(static_cast<char*>(p) - cZKMemPool::kHeaderSize)),
                  cZKMemPool::kFlagFree | cZKMemPool::kFlagCached);
    // The thread that cached this block is gone, so the report has to come from the block's own
    // flags and not from the cache.
    EXPECT_TRUE(ReleaseIsReportedTwice(blocks[3]));
    ExpectAllHandedBack(events, before.cur, before.used);
}

TEST_F(Manager, ACachedBlockIsAFreeRowInTheDetailedReport) {
    void* p = ZKMem::Alloc(kMemEvents, "short-lived", 48, 1, __FILE__, __LINE__);
    ZKMem::Free(p);
    char addr[32];
    // The report lists a block by the address of its header, so the search text is the payload
    // address less kHeaderSize, in hex.
    std::snprintf(addr, sizeof addr, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p) - cZKMemPool::kHeaderSize));
    for (bool streamForm : {false, true}) {
        std::vector<std::string> lines;
        events->ReportLines(true, streamForm, [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }, &lines);
        const auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(addr) != std::string::npos; });
        ASSERT_NE(row, lines.end()) << streamForm;
        // The label column must be blank and the state free. The old label stays in a cached
        // block's header only as a leftover, so the row must not show it in either form of the
        // report.
        EXPECT_NE(row->find("                            free     "), std::string::npos) << *row;
        EXPECT_EQ(row->find("short-lived"), std::string::npos) << *row;
    }
}
