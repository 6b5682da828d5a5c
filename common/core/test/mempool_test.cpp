// The pool on its own: its heap comes from malloc (no manager runs in these tests).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkassert_capture.h"
#include "zkmempool.h"
#include "zkplatform_mmap.h"

namespace {

constexpr size_t k2MiB = 2u * 1024u * 1024u;
// The figures below fit a header of 64 bytes: wherever a test writes 65, it means this header plus
// the one extra byte that NeedFor adds.
constexpr size_t kHdr = cZKMemPool::kHeaderSize;

// Gives each test its own 2 MiB pool. Alloc and Free deal in payload addresses, which lie kHdr
// bytes past the start of a block, while GetFirst, GetLast and the cache calls deal in the blocks
// themselves.
class Pool : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef ZK_NO_POOLS
        // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so no test sees
        // a pool without its heap.
        GTEST_SKIP() << "pools are off in sanitizer builds";
#endif
        pool.Init("events", k2MiB, 8, nullptr);
        heap = pool.GetHeap();
        ASSERT_NE(heap, nullptr);
    }
    // Walks the block list from the first block and gives the extent of each, header included and
    // free blocks too. The list runs in address order, so the result reads as a map of the heap
    // from bottom to top.
    std::vector<size_t> Extents() {
        std::vector<size_t> out;
        for (auto* b = pool.GetFirst(); b; b = b->next) out.push_back(pool.ExtentOf(b));
        return out;
    }
    cZKMemPool pool;
    char* heap = nullptr;
};

}  // namespace

// Need is size + 64 + 1, rounded up to a multiple of 16. Size 15 gives exactly 80; size 16 gives
// 81, which rounds to 96. So each step in need comes at a multiple of 16, not just after it.
TEST_F(Pool, NeedIsSizePlusHeaderAndOneByteRoundedTo16) {
    struct {
        size_t size, need;
    } cases[] = {{1, 80}, {7, 80}, {8, 80}, {15, 80}, {16, 96}, {31, 96}, {32, 112}, {80, 160}, {95, 160}};
    for (const auto& c : cases) EXPECT_EQ(pool.NeedFor(c.size), c.need) << c.size;
    EXPECT_EQ(pool.GetAlignment(), 16u) << "the table's 8 is raised";
}

TEST_F(Pool, BottomUpAllocationSplitsTheFreshHeap) {
    void* p = pool.Alloc("one", 1, 0, __FILE__, __LINE__);
    EXPECT_EQ(p, heap + kHdr);
    // The used block sits at the heap's start and the rest, 2097152 - 80 = 2097072 bytes, stays
    // one free block behind it.
    EXPECT_EQ(Extents(), (std::vector<size_t>{80, k2MiB - 80}));
    EXPECT_EQ(pool.GetTotalUsed(), 80u);
    EXPECT_EQ(pool.GetCurAllocs(), 1u);
    EXPECT_STREQ(pool.GetFirst()->label, "one");
    EXPECT_STREQ(pool.GetLast()->label, "free");
}

// The third argument picks the end: 0 takes space from the bottom, 1 from the top. The payload
// address is still the block's start plus the header, so the first block begins 80 bytes before
// the heap's end.
TEST_F(Pool, TopDownAllocationTakesTheHeapsEnd) {
    void* p = pool.Alloc("top", 1, 1, __FILE__, __LINE__);
    EXPECT_EQ(p, heap + k2MiB - 80 + kHdr);
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB - 80, 80}));
    void* q = pool.Alloc("top2", 20, 1, __FILE__, __LINE__);
    // 20 + 65 = 85 rounds to 96, and the block lies directly below the first one.
    EXPECT_EQ(q, heap + k2MiB - 80 - 96 + kHdr);
}

TEST_F(Pool, ReleasingEverythingMergesBackToOneFreeBlock) {
    std::vector<void*> ps;
    // Even indexes come from the bottom and odd ones from the top, so in memory the order is 0, 2,
    // 4, the free middle, 3, 1.
    for (int i = 0; i < 5; ++i) ps.push_back(pool.Alloc("b", 40 * i + 1, i % 2, __FILE__, __LINE__));
    // This order meets the different merges: 1 and 0 have used neighbours when released, 3 joins
    // free space on both sides, 4 joins only the middle above it, and 2 closes the last gap
    // between two free blocks.
    for (int i : {1, 3, 0, 4, 2}) EXPECT_TRUE(pool.Free(ps[i]));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
    EXPECT_EQ(pool.GetCurAllocs(), 0u);
    EXPECT_EQ(pool.GetTotalUsed(), 0u);
    EXPECT_EQ(pool.GetAlltimeAllocs(), 5u);
    // 80 is the smallest extent, so five live blocks use at least 400 bytes; the peak must survive
    // the releases that bring the current use to zero.
    EXPECT_GE(pool.GetPeakUsed(), 5u * 80u);
}

TEST_F(Pool, FreeBlockIsSplitSkippedOrTakenWhole) {
    // A free block of extent 160 with a used block after it.
    void* a = pool.Alloc("a", 80, 0, __FILE__, __LINE__);
    // This block stays live between the hole and the free tail; without it the release of the
    // first block would merge with the tail and leave no 160-byte hole.
    void* b = pool.Alloc("b", 1, 0, __FILE__, __LINE__);
    ASSERT_TRUE(pool.Free(a));
    ASSERT_EQ(Extents()[0], 160u);

    struct {
        size_t size;
        const char* what;
        size_t firstExtent;  // of the block at the heap start afterwards
        bool atStart;
        size_t reused;
    } cases[] = {
        {1, "need 80 splits (160-65 >= 80)", 80, true, 0},
        {16, "need 96 is skipped (95 < 96, not 160)", 160, false, 0},
        {80, "need 160 takes it whole and counts reuse", 160, true, 1},
    };
    for (const auto& c : cases) {
        // The counter runs on over the life of the pool, so each case looks at the difference.
        size_t reusedBefore = pool.GetReusedAllocs();
        void* p = pool.Alloc("probe", c.size, 0, __FILE__, __LINE__);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(p == heap + kHdr, c.atStart) << c.what;
        EXPECT_EQ(Extents()[0], c.firstExtent) << c.what;
        EXPECT_EQ(pool.GetReusedAllocs() - reusedBefore, c.reused) << c.what;
        ASSERT_TRUE(pool.Free(p));
        // Each case relies on the hole being whole again. After the split, the 80-byte probe must
        // merge with its 80-byte remainder; after the skipped case, the probe came from beyond the
        // used block and the hole was not touched.
        ASSERT_EQ(Extents()[0], 160u) << "merged back: " << c.what;
    }
    pool.Free(b);
}

TEST_F(Pool, DoubleFreeIsReportedAndChangesNothing) {
    void* a = pool.Alloc("a", 10, 0, __FILE__, __LINE__);
    void* b = pool.Alloc("b", 10, 0, __FILE__, __LINE__);
    ASSERT_TRUE(pool.Free(a));
    // Layout and counters are recorded after the first, valid release, so they are what the second
    // one must leave as it found it.
    auto before = Extents();
    size_t used = pool.GetTotalUsed(), cur = pool.GetCurAllocs();

    cZKAssertCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.Free(a));
    std::string err = testing::internal::GetCapturedStderr();
    char expected[64];
    // The message names the payload address the caller passed, not the block's start.
    std::snprintf(expected, sizeof expected, "Double Free of addr 0x%lx", reinterpret_cast<unsigned long>(a));
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_TRUE(capture.Saw("Double Free"));
    EXPECT_EQ(Extents(), before);
    EXPECT_EQ(pool.GetTotalUsed(), used);
    EXPECT_EQ(pool.GetCurAllocs(), cur);
    pool.Free(b);
}

TEST_F(Pool, ARaidsWorthOfLiveBlocksIsServedWithoutAnAssertionOrOutput) {
    cZKAssertCapture capture;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<void*> ps;
    // 25000 blocks of 80 bytes take 2,000,000 of the 2,097,152 bytes, so all fit with 97,152 to
    // spare. Changing the size or count must keep the product under the heap size.
    for (int i = 0; i < 25000; ++i) ps.push_back(pool.Alloc("x", 1, i % 2, __FILE__, __LINE__));
    // Both captures end before the first expectation, so that gtest's own failure messages are not
    // swallowed or mistaken for output of the pool.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.Count(), 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(pool.GetCurAllocs(), ps.size());
    for (void* p : ps) ASSERT_NE(p, nullptr);
    for (void* p : ps) ASSERT_TRUE(pool.Free(p));
    EXPECT_EQ(pool.GetCurAllocs(), 0u);
}

TEST_F(Pool, FullPoolRefusesWithoutWritingPastTheEnd) {
    // Fill the pool leaving a last block too small for the request.
    void* big = pool.Alloc("big", k2MiB - 80 - kHdr - 1, 0, __FILE__, __LINE__);
    ASSERT_NE(big, nullptr);
    // The request's size plus 65 is exactly the heap less 80, which leaves a last free block of 80
    // bytes.
    ASSERT_EQ(Extents(), (std::vector<size_t>{k2MiB - 80, 80}));
    testing::internal::CaptureStderr();
    // Size 16 needs 96 bytes and only 80 are left; size 15, tried last, needs exactly 80. The two
    // sit on either side of the limit.
    EXPECT_EQ(pool.Alloc("toolarge", 16, 0, __FILE__, __LINE__), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << "a refusal is quiet: the manager counts what goes to the system heap";
    testing::internal::CaptureStderr();
    EXPECT_EQ(pool.Alloc("quiet", 16, 1, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "top-down failures are silent";
    EXPECT_EQ(pool.Alloc("huge", k2MiB, 0, __FILE__, __LINE__), nullptr);
    EXPECT_NE(pool.Alloc("fits", 15, 0, __FILE__, __LINE__), nullptr) << "exact fit of the last block";
}

TEST_F(Pool, PayloadsOfEverySizeAre16ByteAligned) {
    std::vector<void*> ps;
    for (size_t size = 1; size <= 512; ++size) {
        for (int top = 0; top < 2; ++top) {
            void* p = pool.Alloc("al", size, top, __FILE__, __LINE__);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
            // Zero is accepted because the block that ends at the top of the heap reports zero, as
            // the first top-down block does here.
            EXPECT_EQ(pool.GetBlockSize(p) >= size || pool.GetBlockSize(p) == 0, true);
            // Writing the full requested size would damage a neighbour's header if an extent were
            // too small, and the releases and the final layout check would then show it. All 1024
            // blocks stay live together and take 336,896 bytes.
            std::memset(p, 0xCD, size);
            ps.push_back(p);
        }
    }
    for (void* p : ps) ASSERT_TRUE(pool.Free(p));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
}

TEST_F(Pool, BlockSizeIsExtentLessHeaderAndZeroForTheLastBlock) {
    void* a = pool.Alloc("a", 1, 0, __FILE__, __LINE__);
    // 80 - 64 = 16, one more than the 15 bytes that can be requested for this extent, since the
    // extra byte is not taken off here.
    EXPECT_EQ(pool.GetBlockSize(a), 80u - kHdr);
    void* t = pool.Alloc("t", 1, 1, __FILE__, __LINE__);
    EXPECT_EQ(pool.GetBlockSize(t), 0u);
    pool.Free(a);
    pool.Free(t);
}

TEST_F(Pool, ReportLinesInBothForms) {
    void* p = pool.Alloc("one", 1, 0, __FILE__, __LINE__);
    std::vector<std::string> log, stream;
    // A lambda without captures converts to a plain function pointer, so the target vector travels
    // through the context argument. Each line is copied into a string, so the caller's buffer need
    // not outlive the call.
    auto collect = [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    pool.ReportLines(true, false, collect, &log);
    pool.ReportLines(true, true, collect, &stream);
    ASSERT_GE(log.size(), 14u);
    EXPECT_EQ(log[0], "Pool:       events - size : 002097152");
    EXPECT_EQ(stream[0], "Pool:       events - size : 002097152");
    EXPECT_EQ(log[1], "----------------------------------------------------------------------");
    char row[160];
    // A row shows the usable size, 80 - 65 = 15, and the address of the block, not of its payload.
    std::snprintf(row, sizeof row, "0000  %32s     %09zu          %llx", "one", size_t{15},
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(heap)));
    EXPECT_EQ(log[4], row);
    std::snprintf(row, sizeof row, "0001  %32s     %09zu          %llx", "one", size_t{15},
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(heap)));
    EXPECT_EQ(stream[4], row) << "the stream form numbers rows from 1";
    // The largest free size is the tail's extent less the same 65 bytes: 2097152 - 80 - 65 =
    // 2097007, printed padded to nine digits as 002097007.
    const size_t freeSize = k2MiB - 80 - 65;
    EXPECT_EQ(log[7], "                          largest free     " + std::string(9 - std::to_string(freeSize).size(), '0') +
                          std::to_string(freeSize));
    EXPECT_EQ(log[9], "                          total   used     000000015");
    EXPECT_EQ(log[10], "                          total   avail    002097152");
    // The first total counts usable bytes, 15, while this one counts whole extents, 80.
    EXPECT_EQ(log[12], "                       (2)total   used     000000080");
    EXPECT_EQ(log[13], "                      cur allocs           000000001");
    EXPECT_EQ(log.size(), stream.size() + 3) << "the counters of the log form only";
    EXPECT_EQ(log.back(), " --- --- --- --- --- --- --- --- --- --- --- --- --- --- --- -- \n\n");

    std::vector<std::string> brief;
    pool.ReportLines(false, false, collect, &brief);
    EXPECT_EQ(brief.size(), log.size() - 5) << "no block rows and no header without detail";
    pool.Free(p);
}

TEST(PoolName, LongNamesAreCutAndAssert) {
#ifdef ZK_NO_POOLS
    // This test builds its own pool instead of using the fixture, so it has to skip by itself.
    GTEST_SKIP();
#endif
    cZKAssertCapture capture;
    cZKMemPool pool;
    pool.Init("a-pool-name-of-27-characters", 64 * 1024, 8, nullptr);
    EXPECT_TRUE(capture.Saw("len < 32"));
    EXPECT_EQ(std::string(pool.GetName()), "a-pool-name-of-27-characters");
    EXPECT_EQ(pool.GetFirst()->label, std::string("free"));
}

TEST_F(Pool, RandomChurnKeepsTheBlockListAndTheSizeIndexInStep) {
    std::vector<void*> live;
    // A fixed seed makes each run draw the same sequence, so a failure can be repeated. Adding or
    // removing a call to next() shifts every later draw.
    uint32 seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    // Walks the whole list and checks three rules: the extents add up to the heap, the used
    // extents match the running counter, and no two free blocks stand side by side, which would
    // mean a missed merge.
    auto check = [&] {
        size_t sum = 0, used = 0;
        bool adjacentFree = false;
        for (auto* b = pool.GetFirst(); b; b = b->next) {
            sum += pool.ExtentOf(b);
            if (!(b->flags & cZKMemPool::kFlagFree)) used += pool.ExtentOf(b);
            if ((b->flags & cZKMemPool::kFlagFree) && b->next && (b->next->flags & cZKMemPool::kFlagFree))
                adjacentFree = true;
        }
        EXPECT_EQ(sum, k2MiB) << "the blocks tile the heap";
        EXPECT_EQ(used, pool.GetTotalUsed());
        EXPECT_FALSE(adjacentFree);
    };
    for (int round = 0; round < 20000; ++round) {
        // A release happens only when the drawn number is a multiple of 3, so allocations
        // outnumber releases and the pool fills up. A refused request is therefore expected below
        // and is simply not recorded.
        if (live.empty() || next() % 3 != 0) {
            // Small and large sizes, from both ends.
            const size_t size = (next() % 8 == 0) ? 4096 + next() % 60000 : 1 + next() % 700;
            void* p = pool.Alloc("churn", size, static_cast<int>(next() % 2), __FILE__, __LINE__);
            if (p != nullptr) {
                std::memset(p, 0xEE, size);
                live.push_back(p);
            }
        } else {
            const size_t i = next() % live.size();
            ASSERT_TRUE(pool.Free(live[i]));
            // Removal by moving the last entry into the gap keeps the vector dense; order does not
            // matter here. When i is the last entry, it is assigned to itself and then dropped.
            live[i] = live.back();
            live.pop_back();
        }
        // The walk visits every block, so it runs once per 1000 rounds and once more after the
        // loop.
        if (round % 1000 == 0) check();
    }
    check();
    EXPECT_EQ(pool.GetCurAllocs(), live.size());
    for (void* p : live) ASSERT_TRUE(pool.Free(p));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
    // Everything free again: the index finds room for the whole heap in one block.
    void* all = pool.Alloc("all", k2MiB - 65, 0, __FILE__, __LINE__);
    EXPECT_EQ(all, heap + kHdr);
    pool.Free(all);
}

namespace {

// Cached blocks of extent `need` carved from `pool`, chained as a thread cache chains them.
std::vector<cZKMemPool::cBlock*> CachedChain(cZKMemPool& pool, size_t need, size_t count) {
    std::vector<cZKMemPool::cBlock*> blocks(count);
    // TakeCached returns how many blocks it delivered, and the vector shrinks to that. Callers
    // that depend on the number check the size themselves.
    blocks.resize(pool.TakeCached(need, blocks.data(), count));
    // The links must end in null, since a batch is handed over by its first block and followed
    // from there.
    for (size_t i = 0; i < blocks.size(); ++i) pool.SetCacheNext(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : nullptr);
    return blocks;
}

void* PayloadOf(cZKMemPool::cBlock* b) { return reinterpret_cast<char*>(b) + kHdr; }

}  // namespace

TEST_F(Pool, AKeptBatchIsListedFreeRefusesASecondReleaseAndIsTakenWhole) {
    const size_t need = pool.NeedFor(100);
    const auto blocks = CachedChain(pool, need, 4);
    ASSERT_EQ(blocks.size(), 4u);
    ASSERT_TRUE(pool.PutBatch(blocks[0], 4, need));
    EXPECT_EQ(pool.GetBatchedBlocks(), 4u);
    for (auto* b : blocks) {
        // A kept block carries both flags: it counts as free for reports and for a second release,
        // yet is marked as held in a cache.
        EXPECT_EQ(cZKMemPool::FlagsOf(b), cZKMemPool::kFlagFree | cZKMemPool::kFlagCached);
        EXPECT_STREQ(b->label, "free");
    }
    EXPECT_EQ(pool.GetCurAllocs(), 0u);
    EXPECT_EQ(pool.GetTotalUsed(), 0u);
    {
        cZKAssertCapture capture;
        testing::internal::CaptureStderr();
        // The block is in the middle of the batch, so the refusal does not depend on being its
        // head, and the walk further down shows that the links survived.
        EXPECT_FALSE(pool.Free(PayloadOf(blocks[2])));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Double Free"), std::string::npos);
    }
    EXPECT_EQ(pool.GetBatchedBlocks(), 4u) << "a second release changes nothing";

    uint32 count = 0;
    // A batch is handed out whole or not at all: four blocks do not fit a limit of three, and the
    // batch stays kept.
    EXPECT_EQ(pool.TakeBatch(need, 3, count), nullptr) << "longer than the taker may hold";
    EXPECT_EQ(pool.TakeBatch(need + 16, 32, count), nullptr) << "another size";
    EXPECT_EQ(pool.TakeBatch(need, 32, count), blocks[0]);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(pool.GetBatchedBlocks(), 0u);
    size_t chained = 0;
    for (auto* b = blocks[0]; b != nullptr; b = pool.CacheNextOf(b)) ++chained;
    EXPECT_EQ(chained, 4u) << "the batch's list comes back as it went";
    // TakeBatch has handed the blocks back to this test, which must return each one before the
    // heap can merge into a single block again.
    for (auto* b : blocks) pool.ReturnCached(b);
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
}

TEST_F(Pool, KeptBatchesGoBackIntoTheFreeSpaceWhenARequestNeedsIt) {
    const size_t need = pool.NeedFor(200);
    for (int i = 0; i < 3; ++i) {
        const auto blocks = CachedChain(pool, need, 5);
        ASSERT_TRUE(pool.PutBatch(blocks[0], 5, need));
    }
    EXPECT_EQ(pool.GetBatchedBlocks(), 15u);
    // Only the whole heap fits this request: the batches' blocks merge back first.
    void* all = pool.Alloc("all", k2MiB - 65, 0, __FILE__, __LINE__);
    EXPECT_EQ(all, heap + kHdr);
    EXPECT_EQ(pool.GetBatchedBlocks(), 0u);
    EXPECT_TRUE(pool.Free(all));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));

    // So does a refill that finds no room.
    const auto blocks = CachedChain(pool, need, 4);
    ASSERT_TRUE(pool.PutBatch(blocks[0], 4, need));
    // Takes exactly what the four kept blocks leave over, so the refill below can only be met from
    // their space: 4 x 272 = 1088 bytes, or two blocks of 544.
    void* most = pool.Alloc("most", k2MiB - 4 * need - 65, 0, __FILE__, __LINE__);
    ASSERT_NE(most, nullptr);
    cZKMemPool::cBlock* got[2];
    EXPECT_EQ(pool.TakeCached(2 * need, got, 2), 2u) << "two blocks from the four merged";
    EXPECT_EQ(pool.GetBatchedBlocks(), 0u);
    for (auto* b : got) pool.ReturnCached(b);
    EXPECT_TRUE(pool.Free(most));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
}

TEST_F(Pool, KeptBatchesAreBoundedPerSizeAndInBytes) {
    auto flush = [&] {
        // FlushBatches is called with the pool's lock held, which the other pool calls in these
        // tests do not need; the lock is released when the lambda returns.
        cZKScopedLock lock(pool.GetLock());
        pool.FlushBatches();
    };
    // A 32nd of the 2 MiB heap: 64 blocks of 1024 bytes fit, 65 do not.
    const auto big = CachedChain(pool, 1024, 65);
    ASSERT_EQ(big.size(), 65u);
    EXPECT_FALSE(pool.PutBatch(big[0], 65, 1024));
    // The refused chain still belongs to the caller. Cutting it after the 64th block makes its
    // length match the count passed next, 64 x 1024 = 65536 bytes, and leaves the 65th to be
    // returned separately.
    pool.SetCacheNext(big[63], nullptr);
    EXPECT_TRUE(pool.PutBatch(big[0], 64, 1024));
    EXPECT_EQ(pool.GetBatchedBlocks(), 64u);
    pool.ReturnCached(big[64]);
    flush();
    EXPECT_EQ(pool.GetBatchedBlocks(), 0u);
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));

    const size_t need = pool.NeedFor(40);
    // Batches of one small block use up the slots long before the byte limit matters, so the
    // refusal that follows comes from the slot count.
    for (uint32 i = 0; i < cZKMemPool::kBatchSlots; ++i) {
        const auto one = CachedChain(pool, need, 1);
        ASSERT_TRUE(pool.PutBatch(one[0], 1, need)) << i;
    }
    const auto extra = CachedChain(pool, need, 1);
    EXPECT_FALSE(pool.PutBatch(extra[0], 1, need)) << "every slot of the size is taken";
    EXPECT_EQ(pool.GetBatchedBlocks(), cZKMemPool::kBatchSlots);
    pool.ReturnCached(extra[0]);
    flush();
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
}

// The pages inside free blocks go back to the system; the blocks, counters and reports stay, the
// space reads as zero (or as last written) when used again, and live blocks keep their bytes.
TEST_F(Pool, FreePagesGoBackAndTheSpaceIsUsedAgainAsBefore) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The two 5000-byte blocks enclose the large one, so its release leaves a separate hole, and
    // their bytes show whether a page shared with live data was given back.
    void* before = pool.Alloc("before", 5000, 0, __FILE__, __LINE__);
    void* big = pool.Alloc("big", 64 * 1024, 0, __FILE__, __LINE__);
    void* after = pool.Alloc("after", 5000, 0, __FILE__, __LINE__);
    ASSERT_TRUE(before && big && after);
    std::memset(before, 0x11, 5000);
    std::memset(big, 0x22, 64 * 1024);
    std::memset(after, 0x33, 5000);
    ASSERT_TRUE(pool.Free(big));

    auto collect = [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    std::vector<std::string> reportBefore, reportAfter;
    pool.ReportLines(true, false, collect, &reportBefore);
    const std::vector<size_t> extents = Extents();
    const size_t used = pool.GetTotalUsed(), peak = pool.GetPeakUsed(), cur = pool.GetCurAllocs(),
                 alltime = pool.GetAlltimeAllocs(), reused = pool.GetReusedAllocs();

    const size_t released = pool.ReleaseFreePages();
    // The freed block's inner pages at least (its first page holds the header and links); the
    // heap's untouched tail was never resident.
    EXPECT_GE(released, 64 * 1024 - 2 * page);
    // Only whole pages can be given back.
    EXPECT_EQ(released % page, 0u);
    pool.ReportLines(true, false, collect, &reportAfter);
    EXPECT_EQ(reportAfter, reportBefore);
    EXPECT_EQ(Extents(), extents);
    EXPECT_EQ(pool.GetTotalUsed(), used);
    EXPECT_EQ(pool.GetPeakUsed(), peak);
    EXPECT_EQ(pool.GetCurAllocs(), cur);
    EXPECT_EQ(pool.GetAlltimeAllocs(), alltime);
    EXPECT_EQ(pool.GetReusedAllocs(), reused);
    // A release rounded outwards to page limits, instead of inwards, would clear bytes at the
    // edges of these two blocks.
    for (size_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(static_cast<unsigned char*>(before)[i], 0x11) << i;
        ASSERT_EQ(static_cast<unsigned char*>(after)[i], 0x33) << i;
    }
    // The result counts pages that were actually resident, so a second call with no writes in
    // between finds none.
    EXPECT_EQ(pool.ReleaseFreePages(), 0u) << "nothing resident is left in the free space";

    // The same request takes the same block; its bytes are the old ones or zero, never others.
    void* again = pool.Alloc("again", 64 * 1024, 0, __FILE__, __LINE__);
    ASSERT_EQ(again, big);
    size_t zeros = 0;
    for (size_t i = 0; i < 64 * 1024; ++i) {
        const unsigned char c = static_cast<unsigned char*>(again)[i];
        ASSERT_TRUE(c == 0 || c == 0x22) << i;
        zeros += c == 0;
    }
    EXPECT_GE(zeros, 64 * 1024 - 2 * page);
    std::memset(again, 0x44, 64 * 1024);
    // A split of released space and the merges afterwards keep the list and index in step.
    ASSERT_TRUE(pool.Free(again));
    void* part = pool.Alloc("part", 20000, 0, __FILE__, __LINE__);
    // The request needs 20080 bytes and is cut from the 65616-byte hole rather than from the
    // larger tail.
    ASSERT_EQ(part, big);
    std::memset(part, 0x55, 20000);
    for (void* p : {part, before, after}) ASSERT_TRUE(pool.Free(p));
    EXPECT_EQ(Extents(), (std::vector<size_t>{k2MiB}));
    EXPECT_EQ(pool.GetCurAllocs(), 0u);
    EXPECT_EQ(pool.GetTotalUsed(), 0u);
    EXPECT_GT(pool.ReleaseFreePages(), 0u) << "what was written since is resident again";
}

// Space never used comes in a stretch at a time ahead of the live set, in one call: the block
// that reaches into it brings in the pages below it (top-down) or above it (bottom-up); a large
// block's own pages come in only as they are written; space given back comes in again the same way.
TEST_F(Pool, PagesAheadOfTheLiveSetComeInWithTheBlockThatReachesThem) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    {
        void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        // Tried on a page of its own first, because the result depends on the running kernel. The
        // page is unmapped before the skip, which returns from the test.
        const bool supported = ZKPlatform::PopulatePages(probe, page);
        munmap(probe, page);
        if (!supported) GTEST_SKIP() << "this kernel cannot populate pages ahead (before 5.14)";
    }
    // mincore wants a page-aligned address, so the pointer is rounded down to its page; the low
    // bit of the result byte tells whether that page is in memory. A failed call counts as not
    // resident.
    auto resident = [page](const char* at) {
        unsigned char v = 0;
        const uintptr_t aligned = reinterpret_cast<uintptr_t>(at) & ~(page - 1);
        return mincore(reinterpret_cast<void*>(aligned), page, &v) == 0 && (v & 1) != 0;
    };
    auto allResident = [&](const char* from, const char* to) {
        for (const char* a = from; a < to; a += page)
            if (!resident(a)) return false;
        return true;
    };
    constexpr size_t kAhead = cZKMemPool::kPopulateAhead;
    // Whatever malloc handed over, the free space is untouched from here on.
    pool.ReleaseFreePages();
    char* const top = heap + k2MiB;
    // The starting condition for everything below: were the top page already resident, the later
    // checks could pass without the pool bringing anything in.
    ASSERT_FALSE(resident(top - page));

    char* small = static_cast<char*>(pool.Alloc("small", 100, 1, __FILE__, __LINE__)) - kHdr;
    EXPECT_TRUE(allResident(small - kAhead, top));
    // The two pages of distance leave room for the stretch being rounded to whole pages, as the
    // heap need not begin on a page boundary.
    EXPECT_FALSE(resident(small - kAhead - 2 * page)) << "no more than the stretch";
    // The next block lies in space already in: nothing more comes.
    ASSERT_NE(pool.Alloc("second", 100, 1, __FILE__, __LINE__), nullptr);
    EXPECT_FALSE(resident(small - kAhead - 2 * page));

    char* low = static_cast<char*>(pool.Alloc("low", 100, 0, __FILE__, __LINE__)) - kHdr;
    ASSERT_EQ(low, heap);
    EXPECT_TRUE(allResident(heap, heap + kAhead));
    EXPECT_FALSE(resident(heap + kAhead + 2 * page));

    const size_t largeSize = 4 * cZKMemPool::kPopulateBlockMax;
    char* large = static_cast<char*>(pool.Alloc("large", largeSize, 1, __FILE__, __LINE__));
    ASSERT_NE(large, nullptr);
    EXPECT_TRUE(allResident(large - kHdr - kAhead, large - kHdr));
    EXPECT_FALSE(resident(large + largeSize / 4)) << "a large block's own pages wait for their writes";
    // Writing brings the block's own pages in, so the release further down has real pages to give
    // back.
    std::memset(large, 7, largeSize);

    // Given back and used again: the stretch comes in again.
    for (void* p : {static_cast<void*>(large), static_cast<void*>(low + kHdr), static_cast<void*>(small + kHdr)})
        ASSERT_TRUE(pool.Free(p));
    // The block labelled "second" stays live. It separates the small hole at the heap's end from
    // the large free space below.
    ASSERT_EQ(pool.GetCurAllocs(), 1u);
    pool.ReleaseFreePages();
    ASSERT_FALSE(resident(small - kAhead));
    ASSERT_NE(pool.Alloc("again", 100, 1, __FILE__, __LINE__), nullptr);
    // The hole at the end has room for just one request of this size, 176 bytes, so it takes two
    // to get a block below "second" that reaches into released space.
    ASSERT_NE(pool.Alloc("again", 100, 1, __FILE__, __LINE__), nullptr);
    // The block before the last is "second", so the range checked lies below it, over the newest
    // block and the stretch brought in with it.
    char* below = reinterpret_cast<char*>(pool.GetLast()->prev);
    EXPECT_TRUE(allResident(below - kAhead + kHdr, below));
}
