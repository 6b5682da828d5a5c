// The packet tracker of the write path and the write notification it leads to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tcallback.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zkpacket.h"
#include "zkpackettracker.h"
#include "zkthread.h"

namespace {

// An empty string skips the Write call, so the packet comes back without any buffer. The tests use
// this to tell a packet with no data from no packet at all.
tAutoRefCount<cZKPacket> NewPacket(const std::string& bytes) {
    tAutoRefCount<cZKPacket> p(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cZKPacket());
    if (!bytes.empty()) p->Write(bytes.data(), bytes.size());
    return p;
}

tAutoRefCount<cZKPacketTracker> NewTracker() {
    return tAutoRefCount<cZKPacketTracker>(new ZK_NEW_TOP(kMemNetwork, "cZKPacketTracker") cZKPacketTracker());
}

// A socket stand-in that takes at most `mChunk` bytes per send and then "would block".
struct cSlowSocket {
    // The chunk must be above zero: with 0, Send takes nothing, Advance(0) succeeds and a retry
    // loop around WriteRecord never ends.
    explicit cSlowSocket(uint64 chunk) : mChunk(chunk) {}
    // Returns how many bytes were taken, which may be fewer than offered. For n = 20 and a chunk
    // of 70 it takes 20; for n = 300 it takes 70. What was taken is appended to mWire, so lost,
    // repeated or reordered bytes show up in a plain string comparison.
    uint64 Send(const uint8* data, uint64 n) {
        const uint64 taken = n < mChunk ? n : mChunk;
        mWire.append(reinterpret_cast<const char*>(data), taken);
        return taken;
    }
    uint64 mChunk;
    std::string mWire;
};

// What a connection's write does with its tracker: one send per call, so a packet bigger than
// the socket takes several calls. True once the whole packet is out.
bool WriteRecord(cIZKPacketTracker& tracker, cIZKPacket* packet, cSlowSocket& socket) {
    // Setting the same packet again keeps the tracker's position, which is what lets each retry
    // resume where the last send stopped. A caller that gets false must therefore come back with
    // the same packet, as a different one would start at its own first byte.
    tracker.SetPacket(packet);
    if (tracker.HasRemaining()) {
        const uint64 sent = socket.Send(tracker.GetPosition(), tracker.GetRemaining());
        if (!tracker.Advance(sent)) return false;
    }
    // Bytes left over mean the socket took less than it was offered. The tracker keeps the packet
    // and its position for the next call.
    if (tracker.HasRemaining()) return false;
    // Lets go of the tracker's reference, so a finished packet isn't kept alive by an idle
    // tracker, and leaves the tracker ready for the next packet.
    tracker.SetPacket(nullptr);
    return true;
}

// The write pool's step after a complete write.
void OnWritten(cIZKEventHandler* handler, cIZKPacket* packet) {
    // Tests one bit, so a first tag that combines the notify flag with others still posts. The
    // packet's second tag arrives at the subscriber as the notify code.
    if (packet->GetFirstTag() & cIZKPacket::kWriteNotify) cZKEvent_OnWriteNotify::Post(handler, packet);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The tracker

TEST(PacketTracker, AnswersObjectAndTrackerIds) {
    auto tracker = NewTracker();
    const struct {
        uint32 iid;
        bool answered;
    } cases[] = {{kIID_cIObject, true}, {kIID_cIZKPacketTracker, true}, {kIID_cIZKPacket, false}};
    for (const auto& c : cases) {
        // Starts as a non-null dummy, so the refused case proves that QueryInterface itself clears
        // the pointer.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(tracker->QueryInterface(c.iid, &out), c.answered) << c.iid;
        if (c.answered) {
            EXPECT_EQ(out, static_cast<cIZKPacketTracker*>(tracker.Get()));
            // A successful query adds a reference. Without this release the final count would be 3
            // rather than 1.
            tracker->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(tracker->GetRefCount(), 1);
}

TEST(PacketTracker, NothingTrackedMeansNothingToSend) {
    auto tracker = NewTracker();
    EXPECT_EQ(tracker->GetPosition(), nullptr);
    EXPECT_EQ(tracker->GetRemaining(), 0u);
    EXPECT_FALSE(tracker->HasRemaining());
    EXPECT_FALSE(tracker->Advance(1));
    auto empty = NewPacket("");
    tracker->SetPacket(empty.Get());
    EXPECT_EQ(tracker->GetPosition(), nullptr) << "a packet without a buffer";
    EXPECT_FALSE(tracker->HasRemaining());
}

TEST(PacketTracker, AdvanceWithinAndPastWhatRemains) {
    // Each step is accepted whole or refused whole. In {99, 2, 1}, 1 byte remains after the first
    // step, so 2 is refused and changes nothing, and the final 1 still fits and brings the rest to
    // 0. A step of 0 is accepted and moves nothing.
    const struct {
        std::vector<uint64> steps;
        std::vector<bool> results;
        uint64 remaining;
    } cases[] = {
        {{60, 40}, {true, true}, 0},
        {{100}, {true}, 0},
        {{101}, {false}, 100},
        {{100, 1}, {true, false}, 0},
        {{99, 2, 1}, {true, false, true}, 0},
        {{0}, {true}, 100},
    };
    const std::string bytes(100, 'p');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps.size());
        auto packet = NewPacket(bytes);
        auto tracker = NewTracker();
        tracker->SetPacket(packet.Get());
        uint64 sent = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(tracker->Advance(c.steps[i]), c.results[i]) << i;
            if (c.results[i]) sent += c.steps[i];
            // Once all 100 bytes are sent the position is one past the last byte, not null, so it
            // must not be read without checking HasRemaining first.
            EXPECT_EQ(tracker->GetPosition(), packet->GetData() + sent) << "a refused step moves nothing";
        }
        EXPECT_EQ(tracker->GetRemaining(), c.remaining);
        EXPECT_EQ(tracker->HasRemaining(), c.remaining != 0);
    }
}

TEST(PacketTracker, TheSamePacketAgainContinuesWhereItStopped) {
    auto packet = NewPacket("0123456789");
    auto tracker = NewTracker();
    tracker->SetPacket(packet.Get());
    ASSERT_TRUE(tracker->Advance(4));
    // Continuing is also logged to stderr, so the capture surrounds just the repeated SetPacket
    // call.
    testing::internal::CaptureStderr();
    tracker->SetPacket(packet.Get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("]pkttracker::SetPacket()..continuing\n"), std::string::npos) << err;
    // Four of the ten bytes are gone, so the next one is the character at index 4 and six remain.
    EXPECT_EQ(*tracker->GetPosition(), '4');
    EXPECT_EQ(tracker->GetRemaining(), 6u);

    auto other = NewPacket("abc");
    tracker->SetPacket(other.Get());
    EXPECT_EQ(tracker->GetPosition(), other->GetData()) << "another packet starts at its first byte";
    EXPECT_EQ(tracker->GetRemaining(), 3u);
}

TEST(PacketTracker, HoldsTheTrackedPacketUntilItIsDone) {
    // Declared before the tracker so that it outlives it: the packet's destructor writes through
    // this pointer, even when a failed assertion leaves the test early.
    std::atomic<int> destroyed{0};
    class cCounted : public cZKPacket {
    public:
        explicit cCounted(std::atomic<int>* d) : mDestroyed(d) {}
        ~cCounted() override { ++*mDestroyed; }
        std::atomic<int>* mDestroyed;
    };
    auto tracker = NewTracker();
    {
        tAutoRefCount<cZKPacket> packet(new ZK_NEW_TOP(kMemNetwork, "cZKPacket") cCounted(&destroyed));
        ASSERT_TRUE(packet->Write("abc", 3));
        tracker->SetPacket(packet.Get());
        // One reference belongs to the local pointer and one to the tracker.
        EXPECT_EQ(packet->GetRefCount(), 2);
        EXPECT_EQ(tracker->GetPacket(), static_cast<cIZKPacket*>(packet.Get()));
    }
    EXPECT_EQ(destroyed.load(), 0) << "the queue let go, the tracker still sends it";
    EXPECT_EQ(tracker->GetRemaining(), 3u);
    tracker->SetPacket(nullptr);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(tracker->GetPacket(), nullptr);
    EXPECT_FALSE(tracker->HasRemaining());
}

TEST(PacketTracker, FollowsAPacketWhoseBufferMovedOrShrank) {
    auto packet = NewPacket(std::string(100, 'a'));
    auto tracker = NewTracker();
    tracker->SetPacket(packet.Get());
    ASSERT_TRUE(tracker->Advance(90));
    const std::string more(500, 'b');
    ASSERT_TRUE(packet->Write(more.data(), more.size()));  // reallocates
    // The position has to follow the packet's current buffer: an address remembered from before
    // the reallocation would point into the old one. The offset of 90 survives, and 600 - 90
    // leaves 510.
    EXPECT_EQ(tracker->GetPosition(), packet->GetData() + 90);
    EXPECT_EQ(tracker->GetRemaining(), 510u);
    // The data now ends at 50, before the 90 bytes already sent. An unsigned 50 - 90 would wrap to
    // a huge count, so the tracker has to answer 0 and refuse further steps.
    packet->SetDataSize(50);
    EXPECT_EQ(tracker->GetRemaining(), 0u) << "never a wrapped count past the data";
    EXPECT_FALSE(tracker->Advance(1));
}

TEST(PacketTracker, ASlowSocketGetsEveryByteOnceInOrder) {
    const uint64 chunks[] = {1, 7, 60, 128, 4096};
    std::string payload;
    for (int i = 0; i < 1000; ++i) payload += static_cast<char>('A' + i % 26);
    for (uint64 chunk : chunks) {
        auto packet = NewPacket(payload);
        auto tracker = NewTracker();
        cSlowSocket socket(chunk);
        // Starts at 1 because the loop body runs only for calls that returned false, leaving the
        // last, successful one uncounted.
        uint64 calls = 1;
        while (!WriteRecord(*tracker, packet.Get(), socket)) ++calls;
        EXPECT_EQ(socket.mWire, payload) << chunk;
        // The payload size divided by the chunk, rounded up: 1000 bytes at 7 per call need (1000 +
        // 6) / 7 = 143 calls, the last one carrying 6 bytes.
        EXPECT_EQ(calls, (payload.size() + chunk - 1) / chunk) << chunk;
        EXPECT_EQ(packet->GetRefCount(), 1) << "released once done";
    }
}

TEST(PacketTracker, OneWriterAndAnObserverOnAnotherThread) {
    auto packet = NewPacket(std::string(20000, 'x'));
    auto tracker = NewTracker();
    tracker->SetPacket(packet.Get());
    std::atomic<bool> done{false};
    // Steps of 3 leave 2 of the 20000 bytes, which go out one at a time, since a step of 3 would
    // then be refused. This thread alone moves the tracker while the test thread just reads it.
    std::thread writer([&] {
        while (tracker->HasRemaining()) ASSERT_TRUE(tracker->Advance(tracker->GetRemaining() < 3 ? 1 : 3));
        done = true;
    });
    uint64 last = 20000;
    while (!done.load()) {
        const uint64 now = tracker->GetRemaining();
        ASSERT_LE(now, last) << "what remains only ever shrinks";
        last = now;
    }
    writer.join();
    EXPECT_EQ(tracker->GetRemaining(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The write notification through a real event handler

namespace {

// Copies what it needs out of each event into parallel vectors, where one index describes one
// notification. There is no lock: the callback runs inside the tick, on the same thread that later
// reads the vectors.
class cNotifySubscriber : public tUnknown<cIObject> {
public:
    uint32 OnWriteNotify(cZKEvent_OnWriteNotify* e) {
        mCodes.push_back(e->mNotifyCode);
        mData.push_back(e->GetData());
        mNames.push_back(e->GetName());
        mThreads.push_back(ZKThread::GetCurrentThreadId());
        // Stays false once a single event has carried a packet or connection reference, so one
        // check at the end covers all the events.
        mEmptyRefs = mEmptyRefs && e->mpPacket.Get() == nullptr && e->mpConnection.Get() == nullptr;
        return 0;
    }
    std::vector<int32> mCodes;
    std::vector<uint64> mData;
    std::vector<std::string> mNames;
    std::vector<uint32> mThreads;
    bool mEmptyRefs = true;
};

class PacketWriteNotify : public ::testing::Test {
protected:
    // The handler gets its framework and is registered as a service before Init. Nothing is
    // subscribed here, because one test needs a handler that refuses events.
    void SetUp() override {
        mFw = new ZK_NEW(kMemSystem, "cFramework") cFramework();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw.Get());
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
        mSub = new ZK_NEW(kMemMisc, "cNotifySubscriber") cNotifySubscriber();
        mCallback = NewCallback<cNotifySubscriber, cZKEvent_OnWriteNotify>(
            mSub.Get(), &cNotifySubscriber::OnWriteNotify, {}, "cNotifySubscriber::OnWriteNotify");
    }
    // The callback is removed from the handler before it is dropped, and the handler is shut down
    // before the framework goes. mSub is still held until the fixture itself is destroyed, after
    // the callback has gone.
    void TearDown() override {
        if (mSubscribed) mHandler->RemoveHandler(kEID_OnWriteNotify, mCallback);
        mCallback = nullptr;
        mHandler->Shutdown();
        mHandler = nullptr;
        mFw = nullptr;
    }
    void Subscribe() {
        mHandler->AddHandler(kEID_OnWriteNotify, cIZKEvent::kPriorityDefault, mCallback);
        mSubscribed = true;
    }
    // Ticks until the queue is empty (each tick delivers a few).
    void Drain() {
        float elapsed = 0.0f;
        // The guard turns a queue that never empties into a failed check instead of a hang. mTick
        // is a member, so tick numbers keep rising across calls.
        for (int guard = 0; guard < 10000 && mHandler->GetQueueLength() > 0; ++guard) mHandler->OnTick(++mTick, elapsed);
        EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    }

    tAutoRefCount<cFramework> mFw;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cNotifySubscriber> mSub;
    tAutoRefCount<CallbackBase> mCallback;
    bool mSubscribed = false;
    uint32 mTick = 0;
};

}  // namespace

TEST_F(PacketWriteNotify, APacketSentInSeveralWritesNotifiesOnceOnTheMainThread) {
    Subscribe();
    auto packet = NewPacket(std::string(300, 'r'));
    packet->SetTags(cIZKPacket::kWriteNotify, 4);
    packet->SetTimestamp(123456);
    auto tracker = NewTracker();
    cSlowSocket socket(70);
    cIZKEventHandler* handler = mHandler.Get();
    // A plain int is enough, as the test thread reads it only after the join.
    int calls = 0;
    std::thread writeThread([&] {
        ++calls;
        while (!WriteRecord(*tracker, packet.Get(), socket)) ++calls;
        OnWritten(handler, packet.Get());
    });
    writeThread.join();
    // 300 bytes at 70 per call: four calls send 280, and the fifth sends the last 20 and returns
    // true.
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(mSub->mCodes.empty()) << "nothing is delivered before the tick";
    Drain();
    ASSERT_EQ(mSub->mCodes.size(), 1u);
    EXPECT_EQ(mSub->mCodes[0], 4);
    EXPECT_EQ(mSub->mData[0], 123456u) << "the event's data is the packet's timestamp";
    EXPECT_EQ(mSub->mNames[0], "cZKEvent_OnWriteNotify");
    // Posted from the write thread but delivered by Drain, so the recorded id has to be the test
    // thread's.
    EXPECT_EQ(mSub->mThreads[0], ZKThread::GetCurrentThreadId());
    EXPECT_TRUE(mSub->mEmptyRefs);
}

TEST_F(PacketWriteNotify, OnlyPacketsThatAskForItNotify) {
    Subscribe();
    const struct {
        uint32 firstTag;
        uint32 secondTag;
        bool notifies;
    } cases[] = {{0, 1, false}, {cIZKPacket::kWriteDisconnect, 2, false}, {cIZKPacket::kWriteNotify, 1, true},
                 {cIZKPacket::kWriteNotify | cIZKPacket::kWriteDisconnect, 2, true},
                 {cIZKPacket::kWriteNextProtocol, 3, false}};
    // Collects the second tags of the notifying cases in posting order, here 1 and 2. Comparing
    // whole vectors catches missing, extra and reordered notifications alike.
    std::vector<int32> expected;
    for (const auto& c : cases) {
        auto packet = NewPacket("reply");
        packet->SetTags(c.firstTag, c.secondTag);
        auto tracker = NewTracker();
        cSlowSocket socket(2);
        while (!WriteRecord(*tracker, packet.Get(), socket)) {
        }
        OnWritten(mHandler.Get(), packet.Get());
        if (c.notifies) expected.push_back(static_cast<int32>(c.secondTag));
    }
    Drain();
    EXPECT_EQ(mSub->mCodes, expected);
}

TEST_F(PacketWriteNotify, RefusedPostsAreReportedAndNothingLeaks) {
    auto packet = NewPacket("x");
    packet->SetTags(cIZKPacket::kWriteNotify, 1);
    // Two different refusals: no handler to post to, and a handler without a subscriber for the
    // event. Each makes Post return false and log its own line.
    const struct {
        bool withHandler;
        const char* line;
    } cases[] = {{false, "]mpEventHandler is NULL?\n"}, {true, "]post event failed?\n"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Nobody subscribed: the handler refuses the event.
        EXPECT_FALSE(cZKEvent_OnWriteNotify::Post(c.withHandler ? mHandler.Get() : nullptr, packet.Get()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    // Only the test's own reference remains, so a refused post keeps no hold on the packet.
    EXPECT_EQ(packet->GetRefCount(), 1);
}

TEST_F(PacketWriteNotify, WriteThreadsOfManyConnectionsPostTogether) {
    Subscribe();
    constexpr int kThreads = 4;
    constexpr int kPackets = 50;
    cIZKEventHandler* handler = mHandler.Get();
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread assigns only its own element, so the vector
    // needs no lock.
    std::vector<std::string> wires(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, handler, &wires] {
            auto tracker = NewTracker();  // one per connection
            cSlowSocket socket(16 + t);
            for (int i = 0; i < kPackets; ++i) {
                auto packet = NewPacket(std::string(100, static_cast<char>('a' + t)));
                // Packs thread and packet index into one code: 3049 is packet 49 of thread 3. This
                // decodes correctly only while kPackets stays at or below 1000.
                packet->SetTags(cIZKPacket::kWriteNotify, static_cast<uint32>(t * 1000 + i));
                while (!WriteRecord(*tracker, packet.Get(), socket)) {
                }
                OnWritten(handler, packet.Get());
            }
            wires[t] = socket.mWire;
        });
    }
    // After the joins every post has been made, so one Drain delivers them all.
    for (auto& th : threads) th.join();
    Drain();
    ASSERT_EQ(mSub->mCodes.size(), static_cast<size_t>(kThreads * kPackets));
    std::vector<int> seen(kThreads, 0);
    for (int32 code : mSub->mCodes) {
        const int t = code / 1000;
        ASSERT_LT(t, kThreads);
        // Threads may interleave freely. Within one thread the indexes must run 0, 1, 2 and so on,
        // which seen[t] counts.
        EXPECT_EQ(code % 1000, seen[t]++) << "one connection's notifications keep their order";
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wires[t], std::string(100 * kPackets, static_cast<char>('a' + t)));
}
