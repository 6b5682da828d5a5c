/*
 * Exercises the asset manager's asynchronous reads, writes and SHA-1 checks against real files. A
 * request is queued from the test thread, a worker thread inside the manager performs it, and the
 * result comes back as an event that is delivered only while the test thread pumps the event
 * handler. A typical test therefore queues, pumps until the expected number of results is in, and
 * then looks at the collected events and the files. Refused requests show up at once in the return
 * value and start no worker. The last test puts a deliberately slow data source in place to check
 * how shutdown treats a running read.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_support.h"
#include "tcallback.h"
#include "wex_test_support.h"
#include "zkassert_capture.h"
#include "zkassetmanager.h"
#include "zkasyncrequest.h"
#include "zkeventhandler.h"
#include "zkrecord.h"

using assettest::AssetTestBase;

namespace {

// Collects the result events on the thread that pumps the event handler (the test's own, which
// plays the main thread).
class cCollector : public tUnknown<cIObject> {
public:
    // The three handlers keep a counted reference to the event, so a test can still examine it
    // after the handler has finished the tick that delivered it.
    uint32 OnRead(cZKEvent_OnAsyncRead* e) {
        mReads.emplace_back(e);
        return 0;
    }
    uint32 OnWrite(cZKEvent_OnAsyncWrite* e) {
        mWrites.emplace_back(e);
        return 0;
    }
    uint32 OnDigest(cZKEvent_OnAsyncSHA1HashCheck* e) {
        mDigests.emplace_back(e);
        return 0;
    }
    // Counts results of all three kinds since the collector was made and is never reset. No lock
    // is needed because the handlers run on the thread that pumps, which is also the one asking.
    size_t Total() const { return mReads.size() + mWrites.size() + mDigests.size(); }

    std::vector<tAutoRefCount<cZKEvent_OnAsyncRead>> mReads;
    std::vector<tAutoRefCount<cZKEvent_OnAsyncWrite>> mWrites;
    std::vector<tAutoRefCount<cZKEvent_OnAsyncSHA1HashCheck>> mDigests;
};

// Reads the kernel's per-thread names from procfs. A thread that ends between the listing and the
// open just yields no line and is skipped. The ".." entry resolves to /proc/self/comm, so the main
// thread's name turns up a second time; use the list to look for particular names, not to count
// threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line)) names.push_back(line);
    }
    closedir(dir);
    return names;
}

// The compared name has 15 characters, which is the most Linux keeps for a thread. A worker name
// that differs only beyond that length could not be told apart here.
size_t WorkersNamed() {
    size_t n = 0;
    for (const std::string& name : ThreadNames()) n += name == "AssetManager::A" ? 1 : 0;
    return n;
}

std::string Hex(const cZKString& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.Length(); ++i) {
        // Without the unsigned cast a byte such as 0xa9 could be negative and index before the
        // table. As unsigned it splits into 10 and 9 and gives "a9".
        const unsigned char c = static_cast<unsigned char>(bytes.At(i));
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Fixture with an event handler, a collector subscribed to the three result events, and a manager
// registered as services. The manager is not initialised here: the tests that read through data
// sources call Init themselves, while the write and digest tests work without it.
class AsyncOpsTest : public AssetTestBase {
protected:
    void SetUp() override {
        AssetTestBase::SetUp();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mCollector = new ZK_NEW(kMemMisc, "cCollector") cCollector();
        // The callback objects are stored in fields because TearDown has to hand the same ones to
        // RemoveHandler.
        mOnRead = NewCallback<cCollector, cZKEvent_OnAsyncRead>(mCollector.Get(), &cCollector::OnRead, {}, "read");
        mOnWrite = NewCallback<cCollector, cZKEvent_OnAsyncWrite>(mCollector.Get(), &cCollector::OnWrite, {}, "write");
        mOnDigest = NewCallback<cCollector, cZKEvent_OnAsyncSHA1HashCheck>(mCollector.Get(), &cCollector::OnDigest,
                                                                           {}, "digest");
        mHandler->AddHandler(kEID_OnAsyncRead, cIZKEvent::kPriorityDefault, mOnRead);
        mHandler->AddHandler(kEID_OnAsyncWrite, cIZKEvent::kPriorityDefault, mOnWrite);
        mHandler->AddHandler(kEID_OnAsyncSHA1HashCheck, cIZKEvent::kPriorityDefault, mOnDigest);
        mMgr = new ZK_NEW(kMemFileIO, "cZKAssetManager") cZKAssetManager();
        ASSERT_TRUE(mFw->AddService(kSID_AssetManager, mMgr.Get(), true));
    }
    void TearDown() override {
        // The manager goes first so that its worker has stopped before the handler that receives
        // its events is shut down. The null checks matter because gtest still runs TearDown when
        // an ASSERT in SetUp fails, and the members may then never have been set.
        if (mMgr.Get() != nullptr) mMgr->Shutdown();
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(kEID_OnAsyncRead, mOnRead);
            mHandler->RemoveHandler(kEID_OnAsyncWrite, mOnWrite);
            mHandler->RemoveHandler(kEID_OnAsyncSHA1HashCheck, mOnDigest);
            mHandler->Shutdown();
        }
        mMgr = nullptr;
        mHandler = nullptr;
        AssetTestBase::TearDown();
    }

    // Delivers posted events on this thread until `n` results arrived (false after 10 s).
    bool Pump(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        float elapsed = 0.0f;
        // The target is the running total for the whole test, not the number of new results. A
        // second wait must pass the earlier results as well, which is why the looping tests call
        // Pump(++n).
        while (mCollector->Total() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The wait only serves to sleep until something is posted. A successful wait takes a
            // count from the semaphore, so it is given back before the tick. A wait that times out
            // still ticks and lets the deadline be checked again.
            if (mHandler->GetWakeSemaphore().Wait(100) == kWaitSignaled) mHandler->GetWakeSemaphore().Unlock();
            mHandler->OnTick(++mTick, elapsed);
        }
        return true;
    }
    // Builds a record whose bytes are still unread: after Record("XXdefg") a Skip(2) leaves
    // "defg". The length is passed explicitly, so embedded zero bytes survive.
    static tAutoRefCount<cZKRecord> Record(const std::string& bytes) {
        tAutoRefCount<cZKRecord> r(new ZK_NEW(kMemFileIO, "cZKRecord") cZKRecord());
        if (!bytes.empty()) r->Write(bytes.data(), bytes.size());
        return r;
    }
    // Builds a request by hand for QueueAsyncRequest, bypassing what WriteAsync fills in. The
    // fixed id 42 lets a test see that the event carries the caller's id unchanged. mTotalParts is
    // not set here, so write tests set it themselves.
    static tAutoRefCount<cZKAsyncRequest> Request(int32 type, std::vector<std::string> names, uint64 offset,
                                                  uint64 length, cIZKSerializableStream* stream = nullptr) {
        tAutoRefCount<cZKAsyncRequest> r(new ZK_NEW(kMemFileIO, "cZKAsyncRequest") cZKAsyncRequest());
        r->mType = type;
        r->mRequestId = 42;
        r->mOffset = offset;
        r->mLength = length;
        r->mStream = stream;
        for (const std::string& name : names) {
            tAutoRefCount<cAssetKey> key(new ZK_NEW(kMemMisc, "cAssetKey") cAssetKey(cAssetKey::FromText(name)));
            r->mKeys.emplace_back(key.Get());
        }
        return r;
    }
    // A missing file gives an empty string, the same as an empty file, so tests that care about
    // existence ask the file system instead.
    std::string FileBytes(const std::string& relative) {
        std::ifstream in(mWork + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string Data(cIZKSerializableStream* s) {
        return std::string(reinterpret_cast<const char*>(s->GetData()), s->GetSize());
    }

    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cCollector> mCollector;
    tAutoRefCount<CallbackBase> mOnRead;
    tAutoRefCount<CallbackBase> mOnWrite;
    tAutoRefCount<CallbackBase> mOnDigest;
    tAutoRefCount<cZKAssetManager> mMgr;
    uint32 mTick = 0;
};

}  // namespace

// Covers the path through WriteAsync: the worker starts with the first request, the parts land in
// queue order, and each one gets its own event.
TEST_F(AsyncOpsTest, ThreeWritePartsAppendInOrderWithGrowingCounts) {
    std::filesystem::create_directories(mWork + "/uploads");
    cAssetKey key = cAssetKey::FromText("./uploads/file.bin");
    EXPECT_FALSE(mMgr->IsWorkerRunning());
    EXPECT_EQ(WorkersNamed(), 0u);
    // The second part's first two bytes were read already: only the rest is written.
    auto second = Record("XXdefg");
    ASSERT_TRUE(second->Skip(2));
    const std::vector<tAutoRefCount<cZKRecord>> parts = {Record("abc"), second, Record(std::string("h\0i", 3))};
    for (int32 i = 0; i < 3; ++i) ASSERT_TRUE(mMgr->WriteAsync(&key, i, 3, parts[i].Get()));
    EXPECT_TRUE(mMgr->IsWorkerRunning()) << "the first request started the worker";
    EXPECT_EQ(mMgr->GetThreadCount(), 1u);
    // Checked without any waiting, so the worker must already carry its name once the WriteAsync
    // calls have returned.
    EXPECT_EQ(WorkersNamed(), 1u);
    ASSERT_TRUE(Pump(3));

    ASSERT_EQ(mCollector->mWrites.size(), 3u);
    // Running sizes of the file: "abc" makes 3, the four unread bytes "defg" make 7, and "h", a
    // zero byte and "i" make 10.
    const uint64 sizes[] = {3, 7, 10};
    for (size_t i = 0; i < 3; ++i) {
        cZKEvent_OnAsyncWrite* e = mCollector->mWrites[i];
        EXPECT_STREQ(e->GetName(), "cZKEvent_OnAsyncWrite");
        EXPECT_EQ(e->mStatus, 1);
        EXPECT_EQ(e->mPartIndex, static_cast<int32>(i));
        EXPECT_EQ(e->mTotalParts, 3);
        EXPECT_EQ(e->mBytes, sizes[i]) << "the file's size after the append";
        // The id made by WriteAsync has two halves: the low 32 bits hold the key's id, and the
        // high 32 bits hold a counter that is at least 10001 and grows by one per request. Three
        // parts for the same key therefore share the low half and still have distinct ids.
        EXPECT_EQ(static_cast<uint32>(e->mRequestId), key.GetId());
        EXPECT_GE(e->mRequestId >> 32, 10001u);
        if (i > 0) {
            EXPECT_EQ(e->mRequestId >> 32, (mCollector->mWrites[i - 1]->mRequestId >> 32) + 1);
        }
        EXPECT_EQ(e->IsLastPartWritten(), i == 2) << "only the last part passes the transfer filter";
        EXPECT_EQ(e->mStream.Get(), nullptr);
    }
    EXPECT_EQ(FileBytes("uploads/file.bin"), std::string("abcdefgh\0i", 10));
}

TEST_F(AsyncOpsTest, WritesThatCannotBeQueued) {
    cAssetKey key = cAssetKey::FromText("./out.bin");
    auto empty = Record("");
    EXPECT_FALSE(mMgr->WriteAsync(&key, 0, 1, empty.Get())) << "nothing unread";
    auto read = Record("ab");
    ASSERT_TRUE(read->Skip(2));
    EXPECT_FALSE(mMgr->WriteAsync(&key, 0, 1, read.Get())) << "everything read already";
    auto data = Record("data");
    EXPECT_FALSE(mMgr->WriteAsync(nullptr, 0, 1, data.Get()));
    EXPECT_FALSE(mMgr->WriteAsync(&key, 0, 1, nullptr));
    WriteAt(mRoot + "/outside.txt", "keep");
    // Three ways out of the working directory: a plain parent step, an absolute path, and a path
    // that enters "a" and then climbs two levels, ending one above the start. No folder "a" is
    // created, so the refusal cannot depend on it existing.
    for (const std::string& name : std::vector<std::string>{"../outside.txt", mRoot + "/outside.txt", "./a/../../outside.txt"}) {
        ClearLines();
        cAssetKey bad = cAssetKey::FromText(name);
        EXPECT_FALSE(mMgr->WriteAsync(&bad, 0, 1, data.Get())) << name;
        bool logged = false;
        for (const std::string& l : Lines()) logged = logged || l.find("asset name refused") != std::string::npos;
        EXPECT_TRUE(logged) << name;
    }
    EXPECT_FALSE(mMgr->IsWorkerRunning()) << "nothing was queued";
    EXPECT_EQ(mMgr->GetQueuedCount(), 0u);
    EXPECT_EQ(FileBytes("../outside.txt"), "keep");
}

// Both names pass the name rule, so WriteAsync returns true and the failure only arrives with the
// event. One path lacks its parent folder, the other is itself a directory.
TEST_F(AsyncOpsTest, AWriteThatCannotOpenItsFileReportsFailure) {
    std::filesystem::create_directories(mWork + "/a-folder");
    auto data = Record("data");
    for (const char* name : {"./no-such-folder/x.bin", "./a-folder"}) {
        cAssetKey key = cAssetKey::FromText(name);
        ASSERT_TRUE(mMgr->WriteAsync(&key, 0, 1, data.Get())) << name;
    }
    ASSERT_TRUE(Pump(2));
    for (const auto& e : mCollector->mWrites) {
        EXPECT_EQ(e->mStatus, 0);
        EXPECT_EQ(e->mBytes, 0u);
        // Part 0 of 1 is the last part by its index; the status of 0 alone makes the filter say
        // no.
        EXPECT_FALSE(e->IsLastPartWritten());
    }
}

TEST_F(AsyncOpsTest, APreparedWriteNeverWritesPastItsStream) {
    auto data = Record("four");
    // The request claims 4096 bytes while the record holds 4. Queueing accepts it, and the
    // mismatch is reported through the event's status.
    auto request = Request(cZKAsyncRequest::kTypeWrite, {"./claimed.bin"}, cZKAsyncRequest::kAll, 4096, data.Get());
    request->mTotalParts = 1;
    ASSERT_TRUE(mMgr->QueueAsyncRequest(request));
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(mCollector->mWrites[0]->mStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(mWork + "/claimed.bin")) << "no file, not a half-written one";
}

TEST_F(AsyncOpsTest, AWriteAtAnOffsetOverwritesInPlace) {
    Write("f.bin", "0123456789");
    auto data = Record("ab");
    auto request = Request(cZKAsyncRequest::kTypeWrite, {"./f.bin"}, 3, 2, data.Get());
    request->mTotalParts = 1;
    ASSERT_TRUE(mMgr->QueueAsyncRequest(request));
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(mCollector->mWrites[0]->mStatus, 1);
    // mBytes is the position where the write ended, offset 3 plus 2 bytes, not the file's size,
    // which stays 10. For an appended part the two are the same number.
    EXPECT_EQ(mCollector->mWrites[0]->mBytes, 5u);
    EXPECT_EQ(FileBytes("f.bin"), "012ab56789");
}

// One request may name several assets, whose bytes are gathered in key order into the single
// target stream.
TEST_F(AsyncOpsTest, AReadOverTwoKeysConcatenatesThem) {
    Write("a.txt", "first-");
    Write("sub/b.txt", "second");
    ASSERT_TRUE(mMgr->Init());
    auto target = Record("");
    auto request = Request(cZKAsyncRequest::kTypeRead, {"./a.txt", "./sub/b.txt"}, 2, cZKAsyncRequest::kAll,
                           target.Get());
    ASSERT_TRUE(mMgr->QueueAsyncRequest(request));
    ASSERT_TRUE(Pump(1));
    ASSERT_EQ(mCollector->mReads.size(), 1u);
    cZKEvent_OnAsyncRead* e = mCollector->mReads[0];
    EXPECT_STREQ(e->GetName(), "cZKEvent_OnAsyncRead");
    EXPECT_EQ(e->mStatus, 1);
    EXPECT_EQ(e->mRequestId, 42u);
    EXPECT_EQ(e->mBytes, cZKAsyncRequest::kAll) << "the count asked for";
    ASSERT_EQ(e->mStream.Get(), static_cast<cIZKSerializableStream*>(target.Get()));
    // Offset 2 drops "fi" from "first-" and leaves "rst-"; "second" is then taken from its
    // beginning.
    EXPECT_EQ(Data(target), "rst-second") << "the offset applies to the first asset only";
    // The target is handed over positioned at its start, so a receiver can read it without
    // rewinding.
    EXPECT_EQ(target->Tell(), 0u);
}

// Both cases put a readable file after the failing key, so an empty target proves that the read
// stopped instead of moving on. Digest requests differ: they pass over a missing file.
TEST_F(AsyncOpsTest, AReadStopsAtTheFirstKeyNoSourceHas) {
    Write("b.txt", "second");
    Write("pack.wex", wextest::Archive({{"./packed.txt", "in the archive"}}));
    ASSERT_TRUE(mMgr->Init());
    cZKAssertCapture asserts;
    const struct {
        const char* what;
        std::vector<std::string> keys;
    } cases[] = {
        {"missing file", {"./missing.txt", "./b.txt"}},
        // Archives serve whole entries only, so an entry cannot be read from an offset.
        {"archive entry", {"./packed.txt", "./b.txt"}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        auto target = Record("");
        ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(cZKAsyncRequest::kTypeRead, c.keys, 0, cZKAsyncRequest::kAll,
                                                    target.Get())));
        ASSERT_TRUE(Pump(++n));
        EXPECT_EQ(mCollector->mReads.back()->mStatus, 0) << c.what;
        EXPECT_EQ(Data(target), "") << c.what << ": later keys are not read";
    }
    EXPECT_TRUE(asserts.Saw("false"));
    tAutoRefCount<cIZKIStream> whole;
    cAssetKey packed = cAssetKey::FromText("./packed.txt");
    // Shows that the archive is mounted and the entry can be found, so the failure above comes
    // from the way the asynchronous read asks for it and not from a missing entry.
    ASSERT_TRUE(mMgr->GetIStream(&packed, &whole, 0)) << "the entry itself is served whole";
    EXPECT_EQ(assettest::Bytes(whole), "in the archive");
}

// Unlike WriteAsync, which refuses a null stream immediately, QueueAsyncRequest takes this read.
// The failure appears as an assertion and an event with status 0.
TEST_F(AsyncOpsTest, AReadWithoutAStreamFails) {
    Write("a.txt", "a");
    cZKAssertCapture asserts;
    ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(cZKAsyncRequest::kTypeRead, {"./a.txt"}, 0, 1)));
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(mCollector->mReads[0]->mStatus, 0);
    EXPECT_TRUE(asserts.Saw("false"));
}

// Checks how offset and length run across the keys. With "xxab" and "c", offset 2 and length 3,
// the digest covers "ab" from the first file and "c" from the second, so it equals that of "abc".
// Asking for 10 bytes of a 3-byte file still delivers the digest of those 3, along with an
// assertion about the remainder. A length of 0 gives the standard SHA-1 of empty input, whereas a
// request without keys gives an empty digest.
TEST_F(AsyncOpsTest, Sha1Digests) {
    Write("abc.txt", "abc");
    Write("part1.bin", "xxab");
    Write("part2.bin", "c");
    const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const struct {
        const char* what;
        std::vector<std::string> keys;
        uint64 offset;
        uint64 length;
        std::string digest;
        const char* assertion;  // null: none
    } cases[] = {
        {"abc", {"./abc.txt"}, 0, 3, abc, nullptr},
        {"across two files from an offset", {"./part1.bin", "./part2.bin"}, 2, 3, abc, nullptr},
        {"longer than the file", {"./abc.txt"}, 0, 10, abc, "!remainingLength"},
        {"a missing file is passed over", {"./missing.bin", "./abc.txt"}, 0, 3, abc, nullptr},
        {"nothing to digest", {"./abc.txt"}, 0, 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709", nullptr},
        {"no keys", {}, 0, 3, "", "cZKAssetManager::ProcessAsyncSHA1HashCheck() - no keys"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps an assertion from one case out of the next case's
        // count. It is examined only after Pump, when the worker has finished the request.
        cZKAssertCapture asserts;
        ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(cZKAsyncRequest::kTypeSHA1, c.keys, c.offset, c.length)));
        ASSERT_TRUE(Pump(++n));
        cZKEvent_OnAsyncSHA1HashCheck* e = mCollector->mDigests.back();
        EXPECT_STREQ(e->GetName(), "cZKEvent_OnAsyncSHA1HashCheck");
        EXPECT_EQ(e->mRequestId, 42u);
        EXPECT_EQ(Hex(e->mDigest), c.digest);
        if (c.assertion != nullptr) {
            EXPECT_TRUE(asserts.Saw(c.assertion));
        } else {
            EXPECT_EQ(asserts.Count(), 0u) << (asserts.Count() ? asserts.Reports()[0].mMessage : "");
        }
    }
}

TEST_F(AsyncOpsTest, RequestsOfAnUnknownTypeAreDroppedSilently) {
    Write("abc.txt", "abc");
    // Type 3 is accepted by the queue and discarded by the worker without an event. The digest
    // request behind it acts as a marker: once its result is in, the unknown request has already
    // been dealt with.
    ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(3, {"./abc.txt"}, 0, 3)));
    ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(cZKAsyncRequest::kTypeSHA1, {"./abc.txt"}, 0, 3)));
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(mCollector->Total(), 1u) << "the worker takes requests in order: the unknown one came first";
    EXPECT_EQ(mCollector->mDigests.size(), 1u);
}

// The bad key comes second in each list, so a check of the first key alone would let these
// requests through.
TEST_F(AsyncOpsTest, QueueAppliesTheNameRuleToEveryKey) {
    Write("a.txt", "a");
    WriteAt(mRoot + "/secret.txt", "secret");
    auto target = Record("");
    EXPECT_FALSE(mMgr->QueueAsyncRequest(nullptr));
    EXPECT_FALSE(mMgr->QueueAsyncRequest(
        Request(cZKAsyncRequest::kTypeSHA1, {"./a.txt", mRoot + "/secret.txt"}, 0, 3)));
    EXPECT_FALSE(mMgr->QueueAsyncRequest(
        Request(cZKAsyncRequest::kTypeRead, {"./a.txt", "../secret.txt"}, 0, cZKAsyncRequest::kAll, target.Get())));
    // A null entry among the keys is refused in the same way as a forbidden name.
    auto withNull = Request(cZKAsyncRequest::kTypeSHA1, {"./a.txt"}, 0, 1);
    withNull->mKeys.emplace_back(nullptr);
    EXPECT_FALSE(mMgr->QueueAsyncRequest(withNull));
    EXPECT_FALSE(mMgr->IsWorkerRunning());
}

// Tests the filter on a hand-made event, without the manager. It passes only with status 1 and the
// last index: part 1 of 2 qualifies, and the same part with status 0 does not. A total of 0 parts
// is reported by an assertion and answered with false.
TEST_F(AsyncOpsTest, TheWriteFilterReportsARequestWithoutParts) {
    tAutoRefCount<cZKEvent_OnAsyncWrite> e(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnAsyncWrite") cZKEvent_OnAsyncWrite());
    e->mStatus = 1;
    cZKAssertCapture asserts;
    EXPECT_FALSE(e->IsLastPartWritten());
    ASSERT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(asserts.Reports()[0].mMessage, "attept to async write something with no parts");
    EXPECT_EQ(asserts.Reports()[0].mExpression, "mTotalParts!=0");
    e->mTotalParts = 2;
    e->mPartIndex = 1;
    EXPECT_TRUE(e->IsLastPartWritten());
    e->mStatus = 0;
    EXPECT_FALSE(e->IsLastPartWritten());
}

TEST_F(AsyncOpsTest, CallersOnManyThreadsStartOneWorker) {
    constexpr int kThreads = 8;
    std::vector<tAutoRefCount<cZKRecord>> data;
    for (int i = 0; i < kThreads; ++i) data.push_back(Record("part " + std::to_string(i)));
    // Together with the yield loop this forms a starting gate: no thread queues until all eight
    // have arrived, so their first requests compete to start the worker.
    std::atomic<int> ready{0};
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // the shared counters and records are captured by reference and outlive the joins.
        threads.emplace_back([&, i] {
            cAssetKey key = cAssetKey::FromText("./t" + std::to_string(i) + ".bin");
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            if (mMgr->WriteAsync(&key, 0, 1, data[i].Get())) ++queued;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(queued.load(), kThreads);
    EXPECT_EQ(mMgr->GetThreadCount(), 1u);
    EXPECT_EQ(WorkersNamed(), 1u);
    ASSERT_TRUE(Pump(kThreads));
    // The order in which the threads got into the queue is not fixed, so the check goes by file
    // contents and not by the order of events.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(FileBytes("t" + std::to_string(i) + ".bin"), "part " + std::to_string(i));
}

namespace {

// Stands in front of the disk and holds a read until the manager's Shutdown has begun; it
// notes whether its own Shutdown came while that read was still running.
class cSlowSource : public tUnknown<cIZKDataSource> {
public:
    explicit cSlowSource(cZKAssetManager* mgr) : mMgr(mgr) {
        mDisk = new ZK_NEW(kMemFileIO, "cDataSource_LocalDrive") cDataSource_LocalDrive();
    }
    bool Init() override { return mDisk->Init(); }
    // Notes under the lock whether a read is still running, then wakes ReadAsset, which may be
    // waiting for exactly this call.
    bool Shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            ++mShutdowns;
            if (mReading) mShutDuringRead = true;
        }
        mChanged.notify_all();
        return mDisk->Shutdown();
    }
    bool CanMount(const cIAssetKey*) override { return false; }
    bool Mount(const cIAssetKey*) override { return false; }
    bool Unmount(const cIAssetKey*) override { return false; }
    // Runs in three steps: announce that the read has begun, hold until the manager is stopping,
    // then leave time for a premature Shutdown before doing the real disk read. The lock is not
    // held during that disk read, so a Shutdown arriving then is also noticed.
    bool ReadAsset(const cIAssetKey* key, cIZKSerializableStream* t, uint64 o, uint64 c, uint64* n) override {
        {
            std::unique_lock<std::mutex> lock(mLock);
            mReading = true;
            mEntered = true;
            mChanged.notify_all();
        }
        // The limit keeps a manager that never reports stopping from hanging the test; the read
        // then simply goes on.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!mMgr->IsStopping() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        {
            // A manager that shut the sources down under a running read would do it now.
            std::unique_lock<std::mutex> lock(mLock);
            // When the manager behaves as the test expects, no Shutdown comes and this wait runs
            // its full 300 ms.
            mChanged.wait_for(lock, std::chrono::milliseconds(300), [&] { return mShutdowns > 0; });
        }
        const bool ok = mDisk->ReadAsset(key, t, o, c, n);
        std::lock_guard<std::mutex> lock(mLock);
        mReading = false;
        return ok;
    }
    bool GetAssetRecord(const cIAssetKey* key, uint32 iid, void** out) override {
        return mDisk->GetAssetRecord(key, iid, out);
    }
    bool ReadFileIntoRecord(cIZKFile* f, cIZKSerializableStream* t, uint64 c) override {
        return mDisk->ReadFileIntoRecord(f, t, c);
    }
    // Waits on mEntered, which stays set once a read has begun, so it also succeeds if the read
    // started before this call.
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mEntered; });
    }

    // Guards the flags and the counter below, which are touched by the worker, by the thread
    // calling Shutdown and by the test.
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mReading = false;
    bool mShutDuringRead = false;
    int mShutdowns = 0;

private:
    // A plain pointer that takes no reference. The manager must outlive the reads, since ReadAsset
    // polls it.
    cZKAssetManager* mMgr;
    tAutoRefCount<cDataSource_LocalDrive> mDisk;
};

}  // namespace

TEST_F(AsyncOpsTest, ShutdownStopsTheWorkerAfterTheReadInFlight) {
    Write("big.bin", std::string(1 << 20, 'b'));
    ASSERT_TRUE(mMgr->Init());
    tAutoRefCount<cSlowSource> slow(new ZK_NEW(kMemFileIO, "cSlowSource") cSlowSource(mMgr.Get()));
    mMgr->AddDataSource(slow.Get());
    auto target = Record("");
    ASSERT_TRUE(mMgr->QueueAsyncRequest(
        Request(cZKAsyncRequest::kTypeRead, {"./big.bin"}, 0, cZKAsyncRequest::kAll, target.Get())));
    // Queued behind the read: dropped by Shutdown, never performed.
    ASSERT_TRUE(mMgr->QueueAsyncRequest(Request(cZKAsyncRequest::kTypeSHA1, {"./big.bin"}, 0, 3)));
    // Shutdown must not begin before the worker has taken the read, or the read could be dropped
    // from the queue like the digest request behind it.
    ASSERT_TRUE(slow->WaitEntered());
    EXPECT_EQ(WorkersNamed(), 1u);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(mMgr->Shutdown());
    // Five seconds is well below the ten that ReadAsset would hold on if IsStopping never became
    // true, so this also proves that the stop was visible to the running read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(mMgr->GetThreadCount(), 0u);
    EXPECT_EQ(WorkersNamed(), 0u);
    {
        std::lock_guard<std::mutex> lock(slow->mLock);
        EXPECT_FALSE(slow->mShutDuringRead) << "the sources close only after the worker stopped";
        EXPECT_EQ(slow->mShutdowns, 1);
    }
    EXPECT_EQ(mMgr->GetQueuedCount(), 0u);
    // The read's event was posted by the worker but is delivered only now, on this thread, after
    // the manager has already shut down.
    ASSERT_TRUE(Pump(1));
    EXPECT_EQ(mCollector->mReads.size(), 1u);
    EXPECT_EQ(mCollector->mReads[0]->mStatus, 1);
    EXPECT_EQ(target->GetSize(), 1u << 20) << "the read in flight completed";
    EXPECT_EQ(mCollector->mDigests.size(), 0u);
    auto more = Record("x");
    cAssetKey key = cAssetKey::FromText("./after.bin");
    EXPECT_TRUE(mMgr->WriteAsync(&key, 0, 1, more.Get())) << "a later request starts a new worker";
    // Two is the running total: the earlier read plus this write.
    ASSERT_TRUE(Pump(2));
    EXPECT_EQ(mCollector->mWrites.size(), 1u);
}
