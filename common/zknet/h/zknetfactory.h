#pragma once
// The factory of the networking library ("net"): packets and framings by class id, and the
// connection-id counter that the TCP and UDP connection creators share.
#include <atomic>

#include "zkfactory.h"

// Class ids of the networking library. The network manager, the connections and the websocket
// client register themselves as their classes arrive.
enum eZKNetClassId : uint32 {
    kCID_cZKNetMan = 87,
    kCID_cZKConnectionTCP = 220,
    kCID_cZKConnectionUDP = 338,
    kCID_cVQWebSocket = 403,
    kCID_cZKPacket = 50,
    kCID_cZKPacketHeaderHTTP = 230,
    kCID_cZKPacketHeaderHTTPToWebSocket = 407,
    kCID_cZKPacketHeaderWebSocket = 406,
    kCID_cZKPacketHeaderTelnet = 311,
    kCID_cZKPacketHeaderPending = 408,
    kCID_cZKPacketHeaderSMTP = 319,
    kCID_cZKPacketHeaderBitTorrentHandshake = 315,
    kCID_cZKPacketHeaderBitTorrentPeerId = 316,
    kCID_cZKPacketHeaderBitTorrentMessage = 314,
    kCID_cZKPacketHeaderRaw = 440,
};

// Hands out connection ids: 1 first, then each next number, from any thread.
class cZKConnectionIdCounter {
public:
    uint32 Next() { return mLast.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<uint32> mLast{0};
};

namespace ZKNet {
// The process-wide counter the TCP and UDP connection creators draw their ids from.
cZKConnectionIdCounter& ConnectionIds();
}  // namespace ZKNet

class cZKNetFactory : public cZKFactory {
public:
    cZKNetFactory();
    ~cZKNetFactory() override;

    // Registers the packet and every framing class; false when it already did.
    bool Init() override;
    // False when Init has not run; the creators stay until Clear.
    bool Shutdown() override;
    const char* GetName() override { return "net"; }

    bool IsInitialised() const { return mInitialised; }

private:
    bool mInitialised;
};

// Makes a net factory and hands it to the framework of the process, which keeps it and runs its
// Init. False when no framework runs or the framework refused it.
bool RegisterNetFactory();
