// The file: open modes on real files, positions, sizes, counted reads and writes, the checksum,
// copying, deleting and moving (also across two file systems).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zkassert_capture.h"
#include "zkfile.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktest_tempfolder.h"

namespace {

// mkdtemp writes the real name over the six X characters, so it needs a writable string owned
// here. Returns an empty string on failure, which the caller checks before it builds paths from
// the result.
std::string MakeTempFolder(const std::string& parent) {
    std::string pattern = parent + "/zkfileXXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Reads through a stream of its own, so the file under test keeps its position. A file that cannot
// be opened gives "<missing>", which keeps it apart from an existing empty file.
std::string Slurp(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string text;
    // Holds one chunk only; the loop appends chunk after chunk, and append with a length keeps
    // zero bytes in the content.
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Put writes a file under the temporary folder of the base class, Path gives its full name and dir
// is the folder itself.
class FileOps : public cZKTempFolderTest {
protected:
    FileOps() : cZKTempFolderTest("zkfile") {}
};

// The sink is a plain function registered with a null context, so it finds its target through this
// global. Null means that no capture is alive and the line is dropped.
std::vector<std::string>* gLines = nullptr;
void CaptureLine(uint32, uint32, const char* format, va_list args, void*) {
    char buffer[1024];
    // Cuts a line to 1023 characters plus the terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    if (gLines) gLines->push_back(buffer);
}

// Collects the log lines written while it lives.
struct cFileLogCapture {
    // The target is set before the sink is installed, and the destructor goes the other way round,
    // so the sink is not left installed without a list. Captures must not be nested: the inner
    // destructor would end the outer capture too.
    cFileLogCapture() {
        gLines = &lines;
        ZKSetLogSink(&CaptureLine, nullptr);
    }
    ~cFileLogCapture() {
        ZKSetLogSink(nullptr, nullptr);
        gLines = nullptr;
    }
    std::vector<std::string> lines;
};

}  // namespace

// Every access kind against every creation kind, on a missing and on an existing file.
TEST_F(FileOps, OpenModeTable) {
    // The rows fix what each creation number means: 1 makes a new file and refuses an existing
    // one, 2 makes or empties, 3 opens an existing one only, 4 opens or makes, 5 empties an
    // existing one only. The unknown number 9 behaves like 3.
    struct {
        int32 creation;
        bool existing;
        bool opens;
        const char* contentAfter;  // nullptr: the file does not exist afterwards
    } kinds[] = {
        {1, false, true, ""},      {1, true, false, "old"},  {2, false, true, ""},
        {2, true, true, ""},       {3, false, false, nullptr}, {3, true, true, "old"},
        {4, false, true, ""},      {4, true, true, "old"},   {5, false, false, nullptr},
        {5, true, true, ""},       {9, false, false, nullptr}, {9, true, true, "old"},
    };
    for (int32 access : {1, 2, 3}) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(testing::Message() << "access " << access << " creation " << k.creation << " existing "
                                            << k.existing);
            // The name carries access, creation and e or m, for example "t1_2e", so no case meets
            // a file left by another one. The "missing" rows depend on that.
            const std::string name = Path("t" + std::to_string(access) + "_" + std::to_string(k.creation) +
                                          (k.existing ? "e" : "m"));
            if (k.existing) {
                FILE* f = std::fopen(name.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fputs("old", f);
                std::fclose(f);
            }
            cZKFile file{cZKString(name.c_str())};
            EXPECT_EQ(file.Open(access, k.creation, cIZKFile::kShareRead), k.opens);
            EXPECT_EQ(file.IsOpen(), k.opens);
            if (k.opens) {
                char c;
                // The expected result below needs a first byte that is not the terminator.
                // Creation 2 on an existing file leaves "", so the read must fail even with read
                // access; creation 3 leaves "old", so it succeeds for access 1 and 3.
                uint64 one = 1;
                // Reading works only with read access, and only when bytes are left.
                EXPECT_EQ(file.ReadWithCount(&c, &one), access != 2 && k.contentAfter && *k.contentAfter);
                EXPECT_TRUE(file.Close());
            }
            if (k.contentAfter == nullptr) {
                EXPECT_FALSE(std::filesystem::exists(name));
            } else {
                EXPECT_EQ(Slurp(name), k.contentAfter);
            }
            // Only files made by Open are checked for their mode; the existing ones were made by
            // fopen above.
            if (!k.existing && k.opens) {
                struct stat st;
                ASSERT_EQ(::stat(name.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
            }
        }
    }
}

TEST_F(FileOps, OpenLogsAndRefusesUnknownAccessSilently) {
    Put("a", "abc");
    cZKFile file{cZKString(Path("a").c_str())};
    cFileLogCapture log;
    // 0 and 4 are the neighbours of the valid access values 1 to 3. Both are refused before
    // anything is logged.
    EXPECT_FALSE(file.Open(0, 3, 1));
    EXPECT_FALSE(file.Open(4, 3, 1));
    EXPECT_TRUE(log.lines.empty());
    ASSERT_TRUE(file.Open(1, 3, 1));
    // Creation 2 would empty the file if it were carried out. The call on an open file returns
    // true and logs the same line again, which is why two equal lines are expected.
    EXPECT_TRUE(file.Open(3, 2, 1)) << "an open file stays as it was";
    EXPECT_EQ(Slurp(Path("a")), "abc") << "the second open truncated nothing";
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "File: " + Path("a") + " - Opened");
    EXPECT_EQ(log.lines[1], log.lines[0]);
    file.Close();
}

TEST_F(FileOps, MissingFileStaysClosed) {
    cZKFile file{cZKString(Path("none").c_str())};
    EXPECT_FALSE(file.Open(1, 3, 1));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Close());
    // The out-values start at 7 to show who writes them: a failing GetSize stores all ones, a
    // failing GetPosition leaves the 7.
    uint64 size = 7;
    EXPECT_FALSE(file.GetSize(&size));
    EXPECT_EQ(size, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(file.GetLength(), 0xFFFFFFFFFFFFFFFFull);
    uint64 position = 7;
    EXPECT_FALSE(file.GetPosition(&position));
    EXPECT_EQ(position, 7u);
    EXPECT_FALSE(file.SetPosition(0, 0));
    EXPECT_FALSE(file.SetSize(3));
    EXPECT_EQ(file.GetCRC(), 0u);
}

TEST_F(FileOps, DefaultPathIsUnknown) {
    cZKFile file;
    EXPECT_STREQ(file.GetFilename(), "./unknown");
    cZKFile* made = new ZK_NEW(kMemFileIO, "cZKFile") cZKFile();
    tAutoRefCount<cIZKFile> held(made);
    void* asFile = nullptr;
    EXPECT_TRUE(held->QueryInterface(74, &asFile));
    EXPECT_EQ(asFile, static_cast<cIZKFile*>(made));
    // The successful query handed out a reference of its own, which is given back here; held still
    // keeps the object for the next query.
    held->Release();
    // Starts as non-null, so the null afterwards must come from the refused query.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_FALSE(held->QueryInterface(105, &other));
    EXPECT_EQ(other, nullptr);
}

TEST_F(FileOps, PositionsBySeekOrigin) {
    Put("p", std::string(100, 'x'));
    cZKFile file{cZKString(Path("p").c_str())};
    ASSERT_TRUE(file.Open(1, 3, 1));
    // The steps build on each other, since a refused seek keeps the old position. From 15 a step
    // of -20 would give -5 and is refused; 30 back from the end at 100 gives 70; 200 lies beyond
    // the end and is accepted; origin 3 does not exist.
    struct {
        int64 offset;
        int32 origin;
        bool ok;
        uint64 position;
    } steps[] = {
        {10, 0, true, 10},  {5, 1, true, 15},    {-20, 1, false, 15}, {0, 2, true, 100},
        {-30, 2, true, 70}, {200, 0, true, 200}, {-1, 0, false, 200}, {1, 3, false, 200},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << s.offset << " from " << s.origin);
        EXPECT_EQ(file.SetPosition(s.offset, s.origin), s.ok);
        uint64 at = 0;
        ASSERT_TRUE(file.GetPosition(&at));
        EXPECT_EQ(at, s.position);
    }
    // 42 is neither the start nor the end, so a size query that seeks and does not return would be
    // noticed.
    ASSERT_TRUE(file.SetPosition(42, 0));
    uint64 size = 0;
    ASSERT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(file.GetLength(), 100u);
    uint64 at = 0;
    ASSERT_TRUE(file.GetPosition(&at));
    EXPECT_EQ(at, 42u) << "GetSize leaves the position alone";
    file.Close();
}

TEST_F(FileOps, CountedReadsAndWrites) {
    Put("four", "abcd");
    cZKFile file{cZKString(Path("four").c_str())};
    ASSERT_TRUE(file.Open(3, 3, 1));
    char buffer[16] = {};
    // The count goes in as the wish and comes out as the bytes moved: 10 are asked for, 4 are
    // there, and the short read still succeeds.
    uint64 count = 10;
    ASSERT_TRUE(file.ReadWithCount(buffer, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    count = 10;
    EXPECT_FALSE(file.ReadWithCount(buffer, &count)) << "end of file";
    EXPECT_EQ(count, 0u);
    // A count of zero is a failure for reading and, further down, for writing.
    count = 0;
    EXPECT_FALSE(file.ReadWithCount(buffer, &count));
    ASSERT_TRUE(file.SetPosition(0, 0));
    // Unlike ReadWithCount, ReadExact fails when fewer bytes are left than asked for, here 4 of
    // 10.
    EXPECT_FALSE(file.ReadExact(buffer, 10));

    count = 0;
    EXPECT_FALSE(file.WriteWithCount("zz", &count));
    EXPECT_EQ(Slurp(Path("four")), "abcd") << "nothing written";
    // Goes to the end explicitly, so the next write appends whatever position the failed ReadExact
    // left.
    ASSERT_TRUE(file.SetPosition(0, 2));
    count = 3;
    ASSERT_TRUE(file.WriteWithCount("efg", &count));
    EXPECT_EQ(count, 3u);
    // The file is still open here, so the written bytes must be visible to another reader without
    // a Close.
    EXPECT_EQ(Slurp(Path("four")), "abcdefg");
    {
        cFileLogCapture log;
        EXPECT_TRUE(file.WriteExact("h", 1));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "File: " + Path("four") + " - Writing to File");
    }
    EXPECT_EQ(Slurp(Path("four")), "abcdefgh");
    file.Close();

    cZKFile reader{cZKString(Path("four").c_str())};
    ASSERT_TRUE(reader.Open(1, 3, 1));
    // The two failures differ in the count: a refused write on an open file sets it to 0, a closed
    // file leaves the 2.
    count = 2;
    EXPECT_FALSE(reader.WriteWithCount("xx", &count)) << "opened for reading only";
    EXPECT_EQ(count, 0u);
    reader.Close();
    count = 2;
    EXPECT_FALSE(reader.WriteWithCount("xx", &count)) << "closed";
    EXPECT_EQ(count, 2u) << "left untouched when closed";
}

TEST_F(FileOps, SetSizeExtendsWithZerosAndCuts) {
    Put("s", "abcdef");
    cZKFile file{cZKString(Path("s").c_str())};
    ASSERT_TRUE(file.Open(3, 3, 1));
    ASSERT_TRUE(file.SetSize(3));
    EXPECT_EQ(Slurp(Path("s")), "abc");
    ASSERT_TRUE(file.SetSize(5));
    // The length 5 is needed because a string built from the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(Slurp(Path("s")), std::string("abc\0\0", 5));
    // Lengths of 2 GiB and more are kept whole (a sparse file takes no room).
    const uint64 big = (3ull << 30) + 7;
    ASSERT_TRUE(file.SetSize(big));
    EXPECT_EQ(file.GetLength(), big);
    // All ones cannot be a file length: as a signed 64-bit offset it is -1.
    EXPECT_FALSE(file.SetSize(~0ull));
    ASSERT_TRUE(file.SetSize(0));
    file.Close();
}

TEST_F(FileOps, ChecksumOfTheFirstBlock) {
    // Longer than 4096 bytes, so it shows whether the checksum stops after the first block.
    std::string five(5000, '\0');
    for (size_t i = 0; i < five.size(); ++i) five[i] = static_cast<char>(i * 7 + 1);
    // 108966 is what h = h * 33 + byte gives for 97, 98, 99 from h = 0: 97, 3299, 108966. A byte
    // 0xFF taken as -1 gives 0xFFFFFFFF, so the sign of the bytes matters.
    struct {
        const char* name;
        std::string content;
        uint32 crc;
    } cases[] = {
        {"abc", "abc", 108966u},
        {"ff", std::string(1, '\xFF'), 0xFFFFFFFFu},
        {"empty", "", 0u},
        {"long", five, cZKFile::ChecksumOf(five.data(), 4096)},
    };
    // Guards the "long" case: if both sums were equal, that case could not tell one block from the
    // whole file.
    EXPECT_NE(cZKFile::ChecksumOf(five.data(), 4096), cZKFile::ChecksumOf(five.data(), 5000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.name, c.content);
        cZKFile file{cZKString(Path(c.name).c_str())};
        ASSERT_TRUE(file.Open(1, 3, 1));
        // Starts at the end, so a right sum proves that GetCRC goes to the start by itself.
        // Afterwards the position is 0, not the old one.
        ASSERT_TRUE(file.SetPosition(0, 2));
        cFileLogCapture log;
        EXPECT_EQ(file.GetCRC(), c.crc);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "File : " + Path(c.name) + " - Calculating CRC");
        uint64 at = 1;
        ASSERT_TRUE(file.GetPosition(&at));
        EXPECT_EQ(at, 0u);
        file.Close();
    }
}

TEST_F(FileOps, SetFilenameOnAnOpenFileAssertsAndStillTakesThePath) {
    Put("one", "1");
    cZKFile file{cZKString(Path("one").c_str())};
    ASSERT_TRUE(file.Open(1, 3, 1));
    {
        // The inner scope ends this capture before the second one below starts its own count.
        cZKAssertCapture capture;
        EXPECT_TRUE(file.SetFilename(cZKString(Path("two").c_str())));
        ASSERT_EQ(capture.Count(), 1u);
        EXPECT_EQ(capture.Reports()[0].mMessage, "cZKFile::SetFilename called before closing already open file");
    }
    EXPECT_STREQ(file.GetFilename(), Path("two").c_str());
    file.Close();
    cZKAssertCapture capture;
    EXPECT_TRUE(file.SetFilename(cZKString(Path("one").c_str())));
    EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(FileOps, DeleteAndRenameRefuseAnOpenFile) {
    Put("open", "keep");
    Put("target", "other");
    cZKFile file{cZKString(Path("open").c_str())};
    ASSERT_TRUE(file.Open(1, 3, 1));
    EXPECT_FALSE(file.Delete());
    // A refused rename must leave three things alone: the source, the target and the name the
    // object holds.
    EXPECT_FALSE(file.Rename(Path("target").c_str()));
    EXPECT_EQ(Slurp(Path("open")), "keep");
    EXPECT_EQ(Slurp(Path("target")), "other");
    EXPECT_STREQ(file.GetFilename(), Path("open").c_str());
    file.Close();
    EXPECT_TRUE(file.Delete());
    EXPECT_FALSE(file.Exists());
    EXPECT_FALSE(file.Delete()) << "nothing left to remove";
}

TEST_F(FileOps, RenameReplacesTheTargetAndTakesItsName) {
    Put("from", "new");
    Put("to", "old");
    cZKFile file{cZKString(Path("from").c_str())};
    // The file was not opened; the move works on the stored path.
    ASSERT_TRUE(file.Rename(Path("to").c_str()));
    EXPECT_STREQ(file.GetFilename(), Path("to").c_str());
    EXPECT_EQ(Slurp(Path("to")), "new");
    EXPECT_FALSE(std::filesystem::exists(Path("from")));
    // A failed move leaves the target whole.
    cZKFile missing{cZKString(Path("nothing").c_str())};
    EXPECT_FALSE(missing.Rename(Path("to").c_str()));
    EXPECT_STREQ(missing.GetFilename(), Path("nothing").c_str());
    EXPECT_EQ(Slurp(Path("to")), "new");
}

TEST_F(FileOps, RenameAcrossFileSystems) {
    struct statfs a, b;
    const std::string shmParent = "/dev/shm";
    // A rename cannot cross file systems, so the move has to copy and then remove the source.
    // Equal types mean the case may not be reached, and the test is skipped before it makes a
    // folder in /dev/shm.
    if (::statfs(shmParent.c_str(), &a) != 0 || ::statfs(dir.c_str(), &b) != 0 || a.f_type == b.f_type)
        GTEST_SKIP() << "needs a tmpfs beside the disk";
    const std::string shm = MakeTempFolder(shmParent);
    ASSERT_FALSE(shm.empty());
    const std::string source = shm + "/moving";
    {
        FILE* f = std::fopen(source.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("from memory", f);
        std::fclose(f);
    }
    Put("target", "old target");
    // A folder cannot be copied across: the move fails and the old target stays.
    cZKFile folder{cZKString(shm.c_str())};
    EXPECT_FALSE(folder.Rename(Path("target").c_str()));
    EXPECT_EQ(Slurp(Path("target")), "old target");

    cZKFile file{cZKString(source.c_str())};
    ASSERT_TRUE(file.Rename(Path("target").c_str()));
    EXPECT_EQ(Slurp(Path("target")), "from memory");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_STREQ(file.GetFilename(), Path("target").c_str());
    // No temporary file is left beside the target.
    size_t entries = 0;
    // Counts everything except "target", so 0 means that the target stands alone in the folder.
    for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() == "target" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
    // And back onto the tmpfs.
    Put("back", "to memory");
    cZKFile back{cZKString(Path("back").c_str())};
    ASSERT_TRUE(back.Rename((shm + "/moving").c_str()));
    EXPECT_EQ(Slurp(shm + "/moving"), "to memory");
    std::error_code ec;
    // The error_code form does not throw on a file system error, so cleaning up cannot fail the
    // test that way.
    std::filesystem::remove_all(shm, ec);
}

TEST_F(FileOps, CopyReplacesTheTargetWholeAndWorksOpenOrClosed) {
    // One odd byte at 123456 in an even filling makes a lost or displaced piece show in the
    // comparison.
    std::string big(200000, 'q');
    big[123456] = 'Z';
    Put("src", big);
    // The old target gets mode 0644 first, so the 0600 checked below cannot come from it.
    Put("dst", "old");
    ::chmod(Path("dst").c_str(), 0644);
    cZKFile file{cZKString(Path("src").c_str())};
    ASSERT_TRUE(file.Copy(cZKString(Path("dst").c_str())));
    EXPECT_EQ(Slurp(Path("dst")), big);
    struct stat st;
    ASSERT_EQ(::stat(Path("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a copy holding data is the owner's only";
    ASSERT_TRUE(file.Open(1, 3, 0));
    EXPECT_TRUE(file.Copy(cZKString(Path("new").c_str())));
    file.Close();
    EXPECT_EQ(Slurp(Path("new")), big);
    EXPECT_EQ(Slurp(Path("src")), big);

    // Three ways to fail follow: no source, a folder as the source, and a target in a folder that
    // does not exist.
    cZKFile missing{cZKString(Path("gone").c_str())};
    EXPECT_FALSE(missing.Copy(cZKString(Path("dst").c_str())));
    EXPECT_EQ(Slurp(Path("dst")), big) << "a failed copy leaves the target as it was";
    cZKFile folder{cZKString(dir.c_str())};
    EXPECT_FALSE(folder.Copy(cZKString(Path("dst").c_str())));
    EXPECT_FALSE(file.Copy(cZKString((dir + "/no/such/folder/x").c_str())));
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3u) << "src, dst and new; no temporary file left behind";
}

// Descriptor 0 is a descriptor like any other: with standard input closed a file gets 0.
TEST_F(FileOps, DescriptorZeroCountsAsOpen) {
    Put("zero", "z0");
    // The copy of standard input gets a number of at least 3, which leaves 0 free once it is
    // closed. A new descriptor takes the lowest free number.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::close(0);
    cZKFile file{cZKString(Path("zero").c_str())};
    // Results are only stored while standard input is away; the checks come after dup2 has put it
    // back, so a failing check cannot leave the process without it.
    const bool opened = file.Open(1, 3, 1);
    // F_GETFD succeeds only on an open descriptor, and 0 was closed just before, so success means
    // that the file took it.
    const bool gotZero = ::fcntl(0, F_GETFD) >= 0;
    char buffer[2] = {};
    const bool read = file.ReadExact(buffer, 2);
    const bool closed = file.Close();
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(gotZero);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(buffer, 2), "z0");
    EXPECT_TRUE(closed);
}
