#include "zknetfactory.h"

#include "connectiontcp.h"
#include "connectionudp.h"
#include "vqwebsocket.h"
#include "zknetman.h"
#include "zkpacket.h"
#include "zkpacketheaderbittorrent.h"
#include "zkpacketheaderhttp.h"
#include "zkpacketheadersmtp.h"
#include "zkpacketheadertelnet.h"

namespace {

// Creators: a new object with count 0, or null when the memory is not there. A constructor that
// throws has its memory freed by the matching tagged delete.
cIObject* CreatePacket() {
    cZKPacket* p = new ZK_NEW(kMemNetwork, "cZKPacket") cZKPacket();
    return p ? static_cast<cIZKPacket*>(p) : nullptr;
}

template <class T>
cIObject* CreateFraming(const char* name) {
    T* p = new ZK_NEW(kMemNetwork, name) T();
    return p ? static_cast<cIZKPacketHeader*>(p) : nullptr;
}

cIObject* CreateHTTP() { return CreateFraming<cZKPacketHeaderHTTP>("cZKPacketHeaderHTTP"); }
cIObject* CreateHTTPToWebSocket() {
    return CreateFraming<cZKPacketHeaderHTTPToWebSocket>("cZKPacketHeaderHTTPToWebSocket");
}
cIObject* CreateWebSocket() { return CreateFraming<cZKPacketHeaderWebSocket>("cZKPacketHeaderWebSocket"); }
cIObject* CreateTelnet() { return CreateFraming<cZKPacketHeaderTelnet>("cZKPacketHeaderTelnet"); }
cIObject* CreatePending() { return CreateFraming<cZKPacketHeaderPending>("cZKPacketHeaderPending"); }
cIObject* CreateSMTP() { return CreateFraming<cZKPacketHeaderSMTP>("cZKPacketHeaderSMTP"); }
cIObject* CreateBitTorrentHandshake() {
    return CreateFraming<cZKPacketHeaderBitTorrentHandshake>("cZKPacketHeaderBitTorrent");
}
cIObject* CreateBitTorrentPeerId() { return CreateFraming<cZKPacketHeaderBitTorrentPeerId>("cZKPacketHeaderBitTorrent"); }
cIObject* CreateBitTorrentMessage() {
    return CreateFraming<cZKPacketHeaderBitTorrentMessage>("cZKPacketHeaderBitTorrent");
}
cIObject* CreateNetMan() {
    cZKNetMan* p = new ZK_NEW(kMemNetwork, "cZKNetManager") cZKNetMan();
    return p ? static_cast<cIZKNetMan*>(p) : nullptr;
}
cIObject* CreateConnectionTCP() {
    cZKConnectionTCP* p = new ZK_NEW(kMemNetwork, "cZKConnectionTCP") cZKConnectionTCP(ZKNet::ConnectionIds().Next());
    return p ? static_cast<cIZKConnection*>(p) : nullptr;
}
cIObject* CreateConnectionUDP() {
    cZKConnectionUDP* p = new ZK_NEW(kMemNetwork, "cZKConnectionUDP") cZKConnectionUDP(ZKNet::ConnectionIds().Next());
    return p ? static_cast<cIZKConnection*>(p) : nullptr;
}
cIObject* CreateRaw() { return CreateFraming<cZKPacketHeaderRaw>("cZKPacketHeaderRaw"); }
cIObject* CreateWebSocketClient() {
    cVQWebSocket* p = new ZK_NEW(kMemNetwork, "cVQWebSocket") cVQWebSocket();
    return p ? static_cast<cIVQWebSocket*>(p) : nullptr;
}

}  // namespace

cZKConnectionIdCounter& ZKNet::ConnectionIds() {
    static cZKConnectionIdCounter sCounter;
    return sCounter;
}

cZKNetFactory::cZKNetFactory() : mInitialised(false) {}

cZKNetFactory::~cZKNetFactory() = default;

bool cZKNetFactory::Init() {
    if (mInitialised) return false;
    // Table order. The network manager (87), the TCP and UDP connections (220, 338) and the
    // websocket client (403) take their places here as their classes arrive.
    RegisterClass(kCID_cZKNetMan, &CreateNetMan);
    RegisterClass(kCID_cZKConnectionTCP, &CreateConnectionTCP);
    RegisterClass(kCID_cZKConnectionUDP, &CreateConnectionUDP);
    RegisterClass(kCID_cVQWebSocket, &CreateWebSocketClient);
    RegisterClass(kCID_cZKPacket, &CreatePacket);
    RegisterClass(kCID_cZKPacketHeaderHTTP, &CreateHTTP);
    RegisterClass(kCID_cZKPacketHeaderHTTPToWebSocket, &CreateHTTPToWebSocket);
    RegisterClass(kCID_cZKPacketHeaderWebSocket, &CreateWebSocket);
    RegisterClass(kCID_cZKPacketHeaderTelnet, &CreateTelnet);
    RegisterClass(kCID_cZKPacketHeaderPending, &CreatePending);
    RegisterClass(kCID_cZKPacketHeaderSMTP, &CreateSMTP);
    RegisterClass(kCID_cZKPacketHeaderBitTorrentHandshake, &CreateBitTorrentHandshake);
    RegisterClass(kCID_cZKPacketHeaderBitTorrentPeerId, &CreateBitTorrentPeerId);
    RegisterClass(kCID_cZKPacketHeaderBitTorrentMessage, &CreateBitTorrentMessage);
    RegisterClass(kCID_cZKPacketHeaderRaw, &CreateRaw);
    mInitialised = true;
    return true;
}

bool cZKNetFactory::Shutdown() {
    if (!mInitialised) return false;
    mInitialised = false;
    return true;
}

bool RegisterNetFactory() {
    tAutoRefCount<cIFactory> factory;
    factory = new ZK_NEW(kMemSystem, "cZKNetFactory") cZKNetFactory();
    return ZKRegisterFactory(factory);
}
