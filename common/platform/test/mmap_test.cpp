// The trim of file mappings: what is let go, what stays, and that the data reads the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zkplatform_mmap.h"

namespace {

constexpr size_t kPages = 16;

// The resident kB of the mapping that starts at `address`, from /proc/self/smaps (-1: not found).
long RssKbAt(const void* address) {
    FILE* file = std::fopen("/proc/self/smaps", "r");
    if (file == nullptr) return -1;
    char line[512];
    bool inside = false;
    long rss = -1;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8];
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3) {
            inside = start == reinterpret_cast<unsigned long>(address);
            continue;
        }
        long kb = 0;
        if (inside && std::sscanf(line, "Rss: %ld kB", &kb) == 1) {
            rss = kb;
            break;
        }
    }
    std::fclose(file);
    return rss;
}

// For each of the `pages` pages from `start` (page-aligned), whether it is resident: the range's
// own pages, where the smaps line would also count a neighbouring mapping merged with it.
std::vector<bool> ResidentPages(const void* start, size_t pages) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> present(pages);
    std::vector<bool> resident(pages, false);
    if (mincore(const_cast<void*>(start), pages * page, present.data()) != 0) {
        ADD_FAILURE() << "mincore: " << std::strerror(errno);
        return resident;
    }
    for (size_t i = 0; i < pages; ++i) resident[i] = (present[i] & 1) != 0;
    return resident;
}

// A temp file of kPages pages, page i filled with the byte 'a' + i.
class TrimFileMappingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        char pattern[] = "/tmp/mmap_test.XXXXXX";
        mFd = mkstemp(pattern);
        ASSERT_GE(mFd, 0);
        mPath = pattern;
        std::vector<char> data(mPage * kPages);
        for (size_t i = 0; i < kPages; ++i) std::memset(data.data() + i * mPage, 'a' + int(i), mPage);
        ASSERT_EQ(write(mFd, data.data(), data.size()), ssize_t(data.size()));
    }
    void TearDown() override {
        for (auto& m : mMaps) munmap(m.first, m.second);
        if (mFd >= 0) close(mFd);
        unlink(mPath.c_str());
    }
    // Maps the file privately with `prot`, touching every page.
    char* Map(int prot) {
        void* view = mmap(nullptr, mPage * kPages, prot, MAP_PRIVATE, mFd, 0);
        if (view == MAP_FAILED) return nullptr;
        mMaps.emplace_back(view, mPage * kPages);
        char* bytes = static_cast<char*>(view);
        volatile char sum = 0;
        for (size_t i = 0; i < kPages; ++i) sum = char(sum + bytes[i * mPage]);
        return bytes;
    }
    // Page i still reads `expected` at both ends.
    bool Reads(const char* bytes, size_t i, char expected) const {
        return bytes[i * mPage] == expected && bytes[i * mPage + mPage - 1] == expected;
    }

    size_t mPage = 4096;
    int mFd = -1;
    std::string mPath;
    std::vector<std::pair<void*, size_t>> mMaps;
};

TEST_F(TrimFileMappingsTest, LetsGoOfUnmodifiedReadOnlyPagesAndKeepsCopiesAndWritableOnes) {
    const long all = long(mPage * kPages / 1024);
    char* clean = Map(PROT_READ);
    ASSERT_NE(clean, nullptr);
    // Written, then made read-only: the pages are copies of its own, as relocated data is.
    char* relocated = Map(PROT_READ | PROT_WRITE);
    ASSERT_NE(relocated, nullptr);
    relocated[3 * mPage] = 'X';
    ASSERT_EQ(mprotect(relocated, mPage * kPages, PROT_READ), 0);
    char* writable = Map(PROT_READ | PROT_WRITE);
    ASSERT_NE(writable, nullptr);
    writable[5 * mPage] = 'Y';
    ASSERT_EQ(RssKbAt(clean), all);
    ASSERT_EQ(RssKbAt(relocated), all);
    ASSERT_EQ(RssKbAt(writable), all);

    EXPECT_GE(ZKPlatform::TrimFileMappings(), uint64(all) * 1024) << "at least the clean mapping's pages";

    EXPECT_EQ(RssKbAt(clean), 0) << "the clean read-only mapping is let go";
    EXPECT_EQ(RssKbAt(relocated), all) << "a mapping holding a copied page stays";
    EXPECT_EQ(RssKbAt(writable), all) << "a writable mapping stays";
    // Everything reads as before; the clean pages come back from the file.
    for (size_t i = 0; i < kPages; ++i) {
        EXPECT_TRUE(Reads(clean, i, char('a' + i))) << "clean page " << i;
        if (i != 3) {
            EXPECT_TRUE(Reads(relocated, i, char('a' + i))) << "relocated page " << i;
        }
        if (i != 5) {
            EXPECT_TRUE(Reads(writable, i, char('a' + i))) << "writable page " << i;
        }
    }
    EXPECT_EQ(relocated[3 * mPage], 'X');
    EXPECT_EQ(writable[5 * mPage], 'Y');
    EXPECT_EQ(RssKbAt(clean), all) << "read again, the clean pages are mapped again";
}

TEST_F(TrimFileMappingsTest, TheProgramRunsOnAfterItsOwnCodeWasLetGo) {
    // The test program's own code and the C library's are trimmed as well: calls go on working.
    ZKPlatform::TrimFileMappings();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d-%s", 42, "ok");
    EXPECT_STREQ(buffer, "42-ok");
}

}  // namespace

// Free heap space given back: only whole pages inside the range go, they read as zero, and
// what lies around them keeps its bytes.
TEST(ReleasePagesTest, WholePagesInsideTheRangeGoAndReadAsZeroTheRestStays) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* p = static_cast<unsigned char*>(mapped);
    std::memset(p, 0xAB, kPages * page);
    ASSERT_EQ(ResidentPages(p, kPages), std::vector<bool>(kPages, true));

    // From 100 bytes into page 1 to 100 bytes into page 11: pages 2..10 lie wholly inside.
    const size_t from = page + 100, bytes = 10 * page;
    EXPECT_EQ(ZKPlatform::ReleasePages(p + from, bytes), 9 * page);
    std::vector<bool> kept(kPages, true);
    for (size_t i = 2; i <= 10; ++i) kept[i] = false;
    EXPECT_EQ(ResidentPages(p, kPages), kept) << "exactly pages 2..10 went";
    // Nothing resident is left there (until it is read), and a range holding no whole page
    // releases nothing.
    EXPECT_EQ(ZKPlatform::ReleasePages(p + 2 * page, 9 * page), 0u);
    for (size_t i = 0; i < kPages * page; ++i) {
        const bool released = i >= 2 * page && i < 11 * page;
        ASSERT_EQ(p[i], released ? 0 : 0xAB) << "byte " << i;
    }
    EXPECT_EQ(ZKPlatform::ReleasePages(p + 12 * page + 1, page), 0u);
    EXPECT_EQ(ZKPlatform::ReleasePages(p, 0), 0u);
    EXPECT_EQ(p[12 * page + 1], 0xAB);
    EXPECT_EQ(p[13 * page], 0xAB);
    // The released pages are writable memory as before.
    std::memset(p + 2 * page, 0x5C, 9 * page);
    EXPECT_EQ(p[10 * page + page - 1], 0x5C);
    munmap(mapped, kPages * page);
}

// Pages brought in ahead of use: every page the range touches is resident after one call, the
// pages around it are not, and no byte changes.
TEST(PopulatePagesTest, EveryPageTheRangeTouchesIsResidentAndKeepsItsBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* p = static_cast<unsigned char*>(mapped);
    p[5 * page + 7] = 0x3C;
    // From 100 bytes into page 3 to 100 bytes into page 8: pages 3..8.
    if (!ZKPlatform::PopulatePages(p + 3 * page + 100, 5 * page)) {
        munmap(mapped, kPages * page);
        GTEST_SKIP() << "this kernel cannot populate pages ahead (before 5.14)";
    }
    std::vector<bool> expected(kPages, false);
    for (size_t i = 3; i <= 8; ++i) expected[i] = true;
    EXPECT_EQ(ResidentPages(p, kPages), expected);
    EXPECT_EQ(p[5 * page + 7], 0x3C);
    EXPECT_EQ(p[3 * page], 0);
    EXPECT_FALSE(ZKPlatform::PopulatePages(p, 0)) << "an empty range asks nothing";
    munmap(mapped, kPages * page);
}
