// The Discord framing factory: class 405 cuts whole lines as the telnet framing does, the factory
// registers it once, and plugins made again register nothing again.
#include <gtest/gtest.h>

#include <string>

#include "../../../common/zknet/test/net_test_support.h"
#include "qxdiscord.h"
#include "qxdiscordfactory.h"
#include "zkpacket.h"

using namespace nettest;

namespace {

// Tests compare factory counts from Factories before and after a step, since the framework may
// already hold others. Frame gives a header joined to a packet that already holds the test's
// bytes, ready for ValidatePacket.
class DiscordFactory : public cNetFixture {
protected:
    size_t Factories() { return static_cast<cFramework*>(mFw)->GetFactoryCount(); }
    // A packet with `bytes` framed by a new class-405 header.
    tAutoRefCount<cIZKPacketHeader> Frame(const std::string& bytes) {
        tAutoRefCount<cIZKPacket> packet;
        EXPECT_TRUE(mFw->CreateObject(kCID_cZKPacket, kIID_cIZKPacket, &packet, __FILE__, __LINE__));
        tAutoRefCount<cIZKPacketHeader> header;
        EXPECT_TRUE(mFw->CreateObject(kCID_cQXDiscordPacketHeader, kIID_cIZKPacketHeader, &header, __FILE__, __LINE__));
        // The EXPECT checks above record a failure but do not stop, so this keeps a failed
        // creation from being dereferenced; the caller asserts that the header is there.
        if (packet.Get() == nullptr || header.Get() == nullptr) return header;
        header->Init(1);
        if (!bytes.empty()) packet->GetOStream()->Write(bytes.data(), bytes.size());
        packet->SetHeader(header, 2);
        // Only the header is returned, so the fixture keeps its own reference to the packet, which
        // then outlives this call while the test reads through the header.
        mPackets.push_back(packet);
        return header;
    }
    std::vector<tAutoRefCount<cIZKPacket>> mPackets;
};

TEST_F(DiscordFactory, TwoPluginsRegisterTheFactoryOnceAndClass405IsThere) {
    // The baseline is read before the first plugin is made, because constructing one is what
    // registers the factory.
    const size_t before = Factories();
    tAutoRefCount<cQXDiscord> first(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    tAutoRefCount<cQXDiscord> second(new ZK_NEW(kMemMisc, "cQXDiscord") cQXDiscord());
    EXPECT_EQ(Factories(), before + 1);
    EXPECT_TRUE(RegisterDiscordFactory()) << "the framework holds one already";
    EXPECT_EQ(Factories(), before + 1);

    tAutoRefCount<cIZKPacketHeader> header;
    ASSERT_TRUE(mFw->CreateObject(kCID_cQXDiscordPacketHeader, kIID_cIZKPacketHeader, &header, __FILE__, __LINE__));
    EXPECT_EQ(header->GetClassId(), 405u);
    EXPECT_EQ(header->GetNextClassId(), 405u);
    EXPECT_EQ(header->GetMaxPartSize(), 32768u);
}

TEST_F(DiscordFactory, ASecondInitRegistersNothingAndShutdownOnlyAfterInit) {
    // This factory is made directly and not through RegisterDiscordFactory, so its Init and
    // Shutdown start from a fresh object whatever the framework already holds.
    tAutoRefCount<cQXDiscordFactory> factory(new ZK_NEW(kMemSystem, "cQXDiscordFactory") cQXDiscordFactory());
    EXPECT_EQ(std::string(factory->GetName()), "discord");
    EXPECT_FALSE(factory->Shutdown());
    EXPECT_TRUE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), 1u);
    EXPECT_FALSE(factory->Init());
    EXPECT_EQ(factory->GetClassCount(), 1u);
    EXPECT_TRUE(factory->Shutdown());
    EXPECT_FALSE(factory->Shutdown());
    EXPECT_TRUE(factory->Serves(405)) << "the class stays registered";
}

TEST_F(DiscordFactory, Class405CutsLinesAsTheTelnetFramingDoes) {
    ASSERT_TRUE(RegisterDiscordFactory());
    struct cCase {
        const char* mName;
        std::string mBytes;
        int32 mResult;
        bool mIncomplete;
        uint64 mLine;
        uint64 mOverflow;
    };
    // The line length counts the line feed: "abc\nde" has 6 bytes, of which 4 are the line and 2
    // the overflow. Without a line feed the content size is 0, however many bytes have come.
    const cCase cases[] = {
        {"a line and two bytes more", "abc\nde", cIZKPacketHeader::kCompleteWithOverflow, false, 4, 2},
        {"no line feed", "abcde", cIZKPacketHeader::kIncomplete, true, 0, 0},
        {"a line feed first", "\n", cIZKPacketHeader::kComplete, false, 1, 0},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        tAutoRefCount<cIZKPacketHeader> header = Frame(c.mBytes);
        ASSERT_NE(header.Get(), nullptr);
        EXPECT_EQ(header->ValidatePacket(c.mBytes.size()), c.mResult);
        EXPECT_EQ(header->IsIncomplete(), c.mIncomplete);
        EXPECT_EQ(header->GetContentSize(), c.mLine);
        EXPECT_EQ(header->GetHeaderSize(), 0u);
        EXPECT_EQ(header->HasOverflow(), c.mOverflow > 0);
        if (!c.mIncomplete) {
            EXPECT_EQ(header->GetOverflowSize(), c.mOverflow);
        }
        if (c.mOverflow > 0) {
            // The length is given explicitly, so the check does not depend on a terminating null
            // after the overflow. Only the first case has overflow, hence the fixed "de".
            EXPECT_EQ(std::string(reinterpret_cast<char*>(header->GetOverflowData()), 2), "de");
        }
        // Validated once, the answer stays.
        if (c.mLine > 0) {
            // The size of 0 would not yield a line by itself, so an equal result shows that the
            // earlier answer was kept. The incomplete case is left out, as it has no finished line
            // to keep.
            EXPECT_EQ(header->ValidatePacket(0), c.mResult);
        }
    }
}

}  // namespace
