#pragma once
// The websocket server (class and service 409, interface 410). It owns no socket: the HTTP
// server upgrades a connection, records the protocol names the client offered in its login and
// posts the login event; from then on this service keeps the client. Clients are grouped by the
// protocol names they offered: a broadcast goes to every client that offered its name. Messages
// from clients are JSON objects whose "feed" member names a registered feed handler.
//
// Everything runs on the main thread: the websocket objects call their hooks from the event
// handler's dispatch, and senders are plugins' handlers and ticks.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "tcallback.h"
#include "zkeventhandler.h"
#include "zklogin.h"
#include "zkloglimit.h"
#include "zknetevents.h"
#include "zknetman.h"
#include "zkservice.h"
#include "zkstring.h"

namespace Json {
class Value;
}
class cZKEvent_OnLogin;

// The slot order is the binary interface separately built modules rely on: new operations go at
// the end.
class cIVQWebSocketD : public cIZKService {
public:
    static constexpr uint32 kIID = kIID_cIVQWebSocketD;

    typedef std::function<bool(const cZKString&)> tProtocolChooser;
    typedef std::function<void(Json::Value&)> tFeedHandler;

    // Offers each registered protocol name until the chooser returns true.
    virtual void ForEachProtocol(const tProtocolChooser& chooser) = 0;
    // A callback on cZKEvent_OnConnection, told of clients of the protocol arriving (state 0)
    // and leaving (state 3); the event's number is the name's hash. Duplicates are kept.
    virtual void AddProtocolHandler(const cZKString& protocol, tAutoRefCount<CallbackBase> callback) = 0;
    // Removes the owner's protocol handlers under every name.
    virtual void RemoveProtocolHandlers(cIObject* owner) = 0;
    // Adds a feed; a name already registered keeps its handler.
    virtual void RegisterFeed(const cZKString& name, const tFeedHandler& handler) = 0;
    virtual void UnregisterFeed(const cZKString& name) = 0;
    // One text frame to every client that offered the protocol (exact name), in login order.
    // While the protocol handlers are told of a client's arrival, what they send on a name that
    // client offered goes to that client alone: the others already have it.
    virtual void Send(const cZKString& protocol, const cZKString& text) = 0;
    // The message as JSON text, written once for all clients.
    virtual void SendJson(const cZKString& protocol, const Json::Value& message) = 0;
    // The overlay envelope {"overlay":[{"plugin":..,"data":[data]}]}; data without an "id"
    // gets the next message number (from 10000) in place.
    virtual void SendPluginData(const cZKString& protocol, const cZKString& plugin, Json::Value& data) = 0;
    // The clients that offered the protocol.
    virtual uint32 GetClientCount(const cZKString& protocol) = 0;
    // Called by the HTTP server before it posts the login of a client admitted by the overlay key
    // alone: that client's incoming messages are dropped.
    virtual void RestrictToOverlay(uint32 loginId) = 0;
    // The name of every registered feed.
    virtual void ForEachFeed(const std::function<void(const cZKString&)>& visitor) = 0;
    // Asked before a client's message is handed to a feed: false drops the message (a line at
    // most once a minute). Set once by the plugin host; none lets every message through.
    typedef std::function<bool(const cZKString& feed)> tFeedGate;
    virtual void SetFeedGate(tFeedGate gate) { (void)gate; }
    // Asked before SendJson writes a message: false drops it. Set once by the plugin host; none
    // sends every message.
    typedef std::function<bool(const cZKString& protocol, const Json::Value& message)> tSendGate;
    virtual void SetSendGate(tSendGate gate) { (void)gate; }
};

class cVQWebSocketD : public tAtomicUnknownTwo<cIVQWebSocketD, cIZKService> {
public:
    static constexpr uint32 kClassId = 409;
    static constexpr uint32 kServicePriority = 23;
    static constexpr uint32 kServiceTickPriority = 23;
    static constexpr uint64 kPingIntervalMs = 45000;
    static constexpr uint32 kFirstMessageNumber = 10000;
    // Bytes queued to one client and not yet written, above which the client is dropped.
    static constexpr uint64 kMaxBacklog = 4ull * 1024 * 1024;

    cVQWebSocketD();
    ~cVQWebSocketD() override;
    cVQWebSocketD(const cVQWebSocketD&) = delete;
    cVQWebSocketD& operator=(const cVQWebSocketD&) = delete;

    // cIZKService.
    bool Init() override;
    bool PostInit() override { return true; }
    bool Shutdown() override;
    int32 OnTick(uint32 tick, float& elapsed) override;
    int32 OnPostTick(uint32, float&) override { return 0; }
    int32 OnIdle(uint32, float&) override { return 0; }
    uint32 GetPriority() override { return kServicePriority; }
    uint32 GetTickPriority() override { return kServiceTickPriority; }
    const char* GetName() override { return "vqwebsocketd"; }
    void SetRegistered(bool value) override { mRequired = value; }
    bool IsRegistered() override { return mRequired; }

    // cIVQWebSocketD.
    void ForEachProtocol(const tProtocolChooser& chooser) override;
    void AddProtocolHandler(const cZKString& protocol, tAutoRefCount<CallbackBase> callback) override;
    void RemoveProtocolHandlers(cIObject* owner) override;
    void RegisterFeed(const cZKString& name, const tFeedHandler& handler) override;
    void UnregisterFeed(const cZKString& name) override;
    void ForEachFeed(const std::function<void(const cZKString&)>& visitor) override;
    void SetFeedGate(tFeedGate gate) override { mFeedGate = std::move(gate); }
    void SetSendGate(tSendGate gate) override { mSendGate = std::move(gate); }
    void Send(const cZKString& protocol, const cZKString& text) override;
    void SendJson(const cZKString& protocol, const Json::Value& message) override;
    void SendPluginData(const cZKString& protocol, const cZKString& plugin, Json::Value& data) override;
    uint32 GetClientCount(const cZKString& protocol) override;
    void RestrictToOverlay(uint32 loginId) override;

    // The login event of an upgraded connection (main thread).
    uint32 OnLogin(cZKEvent_OnLogin* event);
    void OnWsConnect(const cZKEvent_OnConnection& event);
    void OnWsDisconnect(const cZKEvent_OnConnection& event);
    void OnWsMessage(const cZKEvent_OnPacket& event);

    bool IsInitialised() const { return mInitialised; }
    size_t GetLoginCount() const { return mClients.size(); }
    uint64 GetNextPingTime() const { return mNextPingTime; }

    // The overlay key setting; made (128 random bits, hex) when the configuration has none.
    static cZKString OverlayKey();

private:
    struct cClient {
        tAutoRefCount<cZKLogin> mLogin;
        // Admitted by the overlay key: its messages are not dispatched.
        bool mOverlayOnly = false;
        // Dropped for its backlog: nothing more is queued for it.
        bool mDropped = false;
        // Bytes queued for it and its connection's sent count when it arrived.
        uint64 mQueued = 0;
        uint64 mSentBase = 0;
    };

    void NotifyProtocolHandlers(cZKLogin* login, int32 state);
    // Queues one frame for the client, or drops the client whose backlog is too large.
    void SendTo(cClient& client, const cZKString& data, uint8 opcode);
    cClient* FindByConnection(const cZKEvent_OnConnection& event);
    static bool Offered(const cZKLogin& login, const cZKString& protocol);

    bool mInitialised;
    bool mRequired;
    uint64 mNextPingTime;
    uint64 mPingInterval;
    uint32 mNextMessageNumber;
    tAutoRefCount<CallbackBase> mLoginCB;
    std::map<uint32, cClient> mClients;
    // The login whose arrival the protocol handlers are being told of (mArriving set): their
    // sends on its names are its alone, so an arrival costs the same however many are open.
    bool mArriving = false;
    uint32 mArrivingLogin = 0;
    // The tick pass's work word: the number of clients (main thread writes it).
    std::atomic<uint32> mClientWord{0};
    std::set<uint32> mOverlayOnly;
    tAutoRefCount<cIZKNetMan> mNetMan;
    tAutoRefCount<cIZKEventHandler> mEventHandler;
    std::multimap<cZKString, tAutoRefCount<CallbackBase>> mProtocolHandlers;
    // Keyed by the name's hash and the name, so two names with one hash stay apart.
    std::map<std::pair<uint32, cZKString>, tFeedHandler> mFeeds;
    // The lines a client can cause with every message it sends, each at most once a minute.
    enum eDropLine {
        kDropOverlay,
        kDropNotJson,
        kDropNotObject,
        kDropFeedName,
        kDropHandlerFailed,
        kDropGated,
        kDropLines
    };
    tFeedGate mFeedGate;
    tSendGate mSendGate;
    cZKLogLimit mDropLogs[kDropLines];
};
