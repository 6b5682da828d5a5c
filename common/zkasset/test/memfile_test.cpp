// The memory-mapped file: opening only existing, non-empty files read-only, seeking, reading,
// and refusing every change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "zktest_tempfolder.h"
#include "zkassert_capture.h"
#include "zkmemfile.h"
#include "zkmemory.h"

namespace {

// Each test gets a temporary folder with the file "hundred", in which the byte at offset i has the
// value i, so the bytes read tell where they came from. Byte 0 is a zero, which is why strings are
// built from these bytes with an explicit length.
class MemFile : public cZKTempFolderTest {
protected:
    MemFile() : cZKTempFolderTest("zkmemfile") {}
    void SetUp() override {
        cZKTempFolderTest::SetUp();
        for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>(i));
        Put("hundred", hundred);
    }
    // Reads through stdio and not through cZKMemFile, so the checks on the disk do not rest on the
    // class under test. The "<missing>" text keeps an absent file apart from an empty one.
    std::string Slurp(const std::string& name) {
        std::error_code ec;
        if (!std::filesystem::exists(Path(name), ec)) return "<missing>";
        FILE* f = std::fopen(Path(name).c_str(), "rb");
        std::string text;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
        return text;
    }
    std::string hundred;
};

}  // namespace

TEST_F(MemFile, SeekCasesOnAHundredBytes) {
    cZKMemFile file{cZKString(Path("hundred").c_str())};
    // The arguments are access, creation kind and share flags, in that order.
    ASSERT_TRUE(file.Open(1, 3, 1));
    EXPECT_EQ(file.GetLength(), 100u);
    cZKAssertCapture capture;
    // The rows are one sequence: each starts at the position the row before it left. Origin 0
    // counts from the start, 1 from the current position and 2 backwards from the end, so 10 from
    // the end is 90, then -20 from there is 70, and -60 from the end would be 160 and is refused.
    // Position 100, just behind the last byte, is allowed. An unknown origin fails without an
    // assertion.
    struct {
        int64 offset;
        int32 origin;
        bool ok;
        uint64 position;
        bool asserts;
    } steps[] = {
        {100, 0, true, 100, false}, {101, 0, false, 100, true}, {10, 2, true, 90, false},
        {-20, 1, true, 70, false},  {-60, 2, false, 70, true},  {10, 0, true, 10, false},
        {-20, 1, false, 10, true},  {-1, 0, false, 10, true},   {101, 2, false, 10, true},
        {0, 2, true, 100, false},   {5, 3, false, 100, false},  {0, -1, false, 100, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << " from " << s.origin);
        // Reports add up, so they are cleared to count those of this step alone.
        capture.Clear();
        EXPECT_EQ(file.SetPosition(s.offset, s.origin), s.ok);
        uint64 at = 0;
        ASSERT_TRUE(file.GetPosition(&at));
        EXPECT_EQ(at, s.position);
        EXPECT_EQ(capture.Count(), s.asserts ? 1u : 0u);
        // The same message also covers a seek that would land before the start, such as -20 from
        // position 10.
        if (s.asserts) {
            EXPECT_EQ(capture.Reports()[0].mMessage, "cZKMemFile::SetPosition() tried to seek past the end of the file");
        }
    }
    file.Close();
}

TEST_F(MemFile, ReadsCopyFromTheMapping) {
    cZKMemFile file{cZKString(Path("hundred").c_str())};
    ASSERT_TRUE(file.Open(1, 3, 1));
    char buffer[100];
    uint64 count = 30;
    ASSERT_TRUE(file.SetPosition(60, 0));
    ASSERT_TRUE(file.ReadWithCount(buffer, &count));
    EXPECT_EQ(count, 30u);
    EXPECT_EQ(std::string(buffer, 30), hundred.substr(60, 30));
    uint64 at = 0;
    file.GetPosition(&at);
    EXPECT_EQ(at, 90u);
    count = 0;
    EXPECT_TRUE(file.ReadWithCount(buffer, &count)) << "nothing to copy succeeds";

    ASSERT_TRUE(file.SetPosition(80, 0));
    cZKAssertCapture capture;
    // Only 20 bytes are left at position 80. The read fails as a whole: no shortened count, and
    // the position does not move.
    count = 30;
    EXPECT_FALSE(file.ReadWithCount(buffer, &count));
    EXPECT_EQ(count, 30u) << "not reduced to what was left";
    file.GetPosition(&at);
    EXPECT_EQ(at, 80u);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "cZKMemFile::ReadWithCount() Tried to get more data than is available");
    // The boundary is exact: 80 + 21 passes the end, 80 + 20 reaches it. The second read also
    // relies on the failed one leaving the position at 80.
    EXPECT_FALSE(file.ReadExact(buffer, 21));
    EXPECT_TRUE(file.ReadExact(buffer, 20));
    EXPECT_EQ(std::string(buffer, 20), hundred.substr(80));
    file.Close();
}

TEST_F(MemFile, CreationKindsThatWouldCreateOrTruncateFail) {
    // Kind 3 on an existing file is the one combination that opens. The other rows must fail
    // without touching the disk, so "hundred" keeps its bytes and "missing" does not appear.
    struct {
        int32 creation;
        bool existing;
        bool opens;
    } cases[] = {
        {1, true, false}, {2, true, false}, {3, true, true},    {4, true, false},  {5, true, false},
        {0, true, false}, {1, false, false}, {2, false, false}, {3, false, false}, {4, false, false},
        {5, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "creation " << c.creation << " existing " << c.existing);
        const std::string name = c.existing ? "hundred" : "missing";
        cZKMemFile file{cZKString(Path(name).c_str())};
        EXPECT_EQ(file.Open(1, c.creation, 1), c.opens);
        EXPECT_EQ(file.IsOpen(), c.opens);
        EXPECT_EQ(Slurp(name), c.existing ? hundred : "<missing>") << "the file is left as it was";
        if (c.opens) file.Close();
    }
}

TEST_F(MemFile, EmptyFileAndFolderDoNotOpen) {
    // A mapping of length zero is not possible with mmap, so an empty file counts as a failed open
    // and not as an open file of size 0.
    Put("empty", "");
    cZKMemFile empty{cZKString(Path("empty").c_str())};
    EXPECT_FALSE(empty.Open(1, 3, 1));
    EXPECT_FALSE(empty.IsOpen());
    cZKMemFile folder{cZKString(dir.c_str())};
    EXPECT_FALSE(folder.Open(1, 3, 1));
    EXPECT_FALSE(folder.IsOpen());
}

TEST_F(MemFile, ShareFlagsAssertButOpen) {
    cZKAssertCapture capture;
    {
        // This object lives only in the inner block. Its hold on the file has to end there, or the
        // open of "writers" below would be refused.
        cZKMemFile alone{cZKString(Path("hundred").c_str())};
        EXPECT_TRUE(alone.Open(1, 3, 0));
        ASSERT_EQ(capture.Count(), 1u);
        EXPECT_EQ(capture.Reports()[0].mMessage, "Error: Memory Mapping File does not support file deletion");
        cZKMemFile other{cZKString(Path("hundred").c_str())};
        EXPECT_FALSE(other.Open(1, 3, 1)) << "without read sharing the first opener has the file alone";
    }
    capture.Clear();
    cZKMemFile writers{cZKString(Path("hundred").c_str())};
    EXPECT_TRUE(writers.Open(1, 3, 3));
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Reports()[0].mMessage, "Error: Memory Mapping File does not support file writing");
    cZKMemFile reader{cZKString(Path("hundred").c_str())};
    EXPECT_TRUE(reader.Open(1, 3, 1)) << "readers share";
    // The flags are kept as they were passed, including the part that raised the assertion.
    EXPECT_EQ(writers.GetShareFlags(), 3);
}

TEST_F(MemFile, CloseForgetsTheSizeAndOpenMapsAnew) {
    cZKMemFile file{cZKString(Path("hundred").c_str())};
    // Starts at 7 so that the 0 shows that GetSize wrote it. The size is 0 before the first open
    // but has all bits set after a Close, so a caller that tests for "no size" has to expect both.
    uint64 size = 7;
    ASSERT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 0u) << "before the first open";
    EXPECT_FALSE(file.Close());
    ASSERT_TRUE(file.Open(2, 3, 1));
    EXPECT_EQ(file.GetAccess(), 2) << "kept, though the mapping is read-only";
    // Creation kind 2 fails on a closed file, so success here shows that an open file ignores the
    // new arguments.
    EXPECT_TRUE(file.Open(1, 2, 1)) << "already open: nothing changes";
    ASSERT_TRUE(file.SetPosition(50, 0));
    ASSERT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(file.GetLength(), 0xFFFFFFFFFFFFFFFFull);
    // The old position can still be read after Close, though it can no longer be changed.
    uint64 at = 0;
    EXPECT_TRUE(file.GetPosition(&at)) << "also when closed";
    EXPECT_EQ(at, 50u);
    EXPECT_FALSE(file.SetPosition(0, 0));

    // The file is replaced while closed. Reading nine bytes from the reopened file works only if
    // Open maps the new contents and puts the position back to 0, since the old 50 lies beyond the
    // new end.
    Put("hundred", "new bytes");
    ASSERT_TRUE(file.Open(1, 3, 1));
    EXPECT_EQ(file.GetLength(), 9u);
    char buffer[9];
    ASSERT_TRUE(file.ReadExact(buffer, 9));
    EXPECT_EQ(std::string(buffer, 9), "new bytes");
    file.Close();
}

TEST_F(MemFile, RefusesEveryChange) {
    cZKMemFile* raw = new ZK_NEW(kMemFileIO, "cZKMemFile") cZKMemFile(cZKString(Path("hundred").c_str()));
    tAutoRefCount<cIZKFile> file(raw);
    ASSERT_TRUE(file->Open(1, 3, 1));
    uint64 count = 3;
    EXPECT_FALSE(file->WriteExact("abc", 3));
    EXPECT_FALSE(file->WriteWithCount("abc", &count));
    EXPECT_FALSE(file->SetSize(10));
    EXPECT_FALSE(file->Copy(cZKString(Path("copy").c_str())));
    EXPECT_FALSE(file->Rename(Path("moved").c_str()));
    EXPECT_FALSE(file->Delete());
    EXPECT_EQ(file->GetCRC(), 0u);
    file->Close();
    // Tried again after Close, so the refusal does not depend on the file being open.
    EXPECT_FALSE(file->Delete());
    EXPECT_EQ(Slurp("hundred"), hundred);
    EXPECT_EQ(Slurp("copy"), "<missing>");
    EXPECT_EQ(Slurp("moved"), "<missing>");
    EXPECT_TRUE(file->Exists());
    // This changes only the name the object holds; nothing is renamed on disk, and Exists then
    // looks at the new path.
    EXPECT_TRUE(file->SetFilename(cZKString(Path("nope").c_str())));
    EXPECT_FALSE(file->Exists());
    cZKMemFile unnamed;
    EXPECT_STREQ(unnamed.GetFilename(), "./unknown");
    void* asFile = nullptr;
    // The pointer handed out carries a reference of its own, which is released by hand here
    // because no tAutoRefCount holds it.
    ASSERT_TRUE(file->QueryInterface(74, &asFile));
    static_cast<cIZKFile*>(asFile)->Release();
}

TEST_F(MemFile, OpensOnDescriptorZero) {
    // Parks a copy of standard input at descriptor 3 or above. Once 0 is closed, the next open
    // takes it as the lowest free number, and a class that took descriptor 0 for "not open" would
    // fail here.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::close(0);
    cZKMemFile file{cZKString(Path("hundred").c_str())};
    // The results are only stored at first and checked once standard input is back, so the test's
    // output and any failure come with descriptor 0 restored.
    const bool opened = file.Open(1, 3, 1);
    const bool gotZero = ::fcntl(0, F_GETFD) >= 0;
    char buffer[3] = {};
    const bool read = file.ReadExact(buffer, 3);
    const bool closed = file.Close();
    const bool zeroReleased = ::fcntl(0, F_GETFD) < 0;
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(gotZero);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(buffer, 3), hundred.substr(0, 3));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(zeroReleased);
}
