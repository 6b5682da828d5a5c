#pragma once
// The UPnP client: finds the LAN's Internet gateway by SSDP (an M-SEARCH datagram and the
// gateway's answer), reads its device description, asks it for status and external address and
// maps ports on it through SOAP. It is a state machine driven by the application's tick and by
// the connection, packet and port-mapping events, all on the main thread.
//
// States: 0 stopped, 1 restart, 2 open the discovery socket, 3 search, 6 describe, 7 act. In
// state 7 the queued actions run one at a time ("s" status, "n" NAT status, "c" connection type,
// "p" link properties, "e" external address, "apm" a port-mapping request). An action that fails
// is tried at most twice more and then dropped, so the queue never stalls. Every wait has a
// time-out: the search waits the M-SEARCH's MX plus a margin, every other state 10 s.
//
// Trust: SSDP answers are taken only from the LAN gateway (NetLanGateway), or, when that is not
// known, from a private address; the LOCATION host must be the sender, and control URLs must stay
// on that host. Mappings get a finite lease (NATLeaseSeconds), are renewed at half of it and are
// deleted by Purge.
#include <deque>
#include <vector>

#include "config.h"
#include "tcallback.h"
#include "xmlsp.h"
#include "zkevent.h"
#include "zkeventhandler.h"
#include "zkhostdef.h"
#include "zklogin.h"
#include "zknetman.h"
#include "zkobject.h"
#include "zkstring.h"

class cZKEvent_OnConnection;
class cZKEvent_OnPacket;

// A port-mapping request to the UPnP client (mKind 0) or its result (mKind 1).
class cZKEvent_OnNATAddPortMapping : public cZKEvent {
public:
    static constexpr uint32 kIID = kEID_OnNATAddPortMapping;
    enum eKind : int32 { kRequest = 0, kResult = 1 };
    enum eProtocol : int32 { kTCP = 0, kUDP = 1 };

    cZKEvent_OnNATAddPortMapping() : cZKEvent(kIID) {}
    const char* GetName() override { return "cZKEvent_OnNATAddPortMapping"; }

    int32 mKind = kRequest;
    // Result: 1 when the gateway accepted the mapping.
    int32 mSuccess = 0;
    // Copied from request to result.
    int32 mCookie = 0;
    uint16 mExternalPort = 0;
    uint16 mInternalPort = 0;
    int32 mProtocol = kTCP;
};

// The state machine interface (id 133).
class cIZKStateMachine : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIZKStateMachine;

    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void Update(uint32 tick) = 0;
    virtual int32 Reserved1(int32) = 0;
    virtual int32 Reserved2(int32) = 0;
    virtual uint32 GetState() = 0;
    virtual void SetState(uint32 state) = 0;
    virtual uint32 GetMessage() = 0;
    virtual void SendMessage(uint32 message) = 0;
};

// One service of a gateway's description.
struct cZKUPnPService {
    cZKString mServiceType;
    // The control URL resolved against the description's location (a cache).
    cZKString mControlURL;
    cZKString mControlPath;
    cZKString mEventPath;
    cZKString mScpdPath;

    bool IsComplete() const {
        return mServiceType.Length() > 0 && mControlPath.Length() > 0 && mEventPath.Length() > 0 && mScpdPath.Length() > 0;
    }
};

class cZKUPnPDevice : public tAtomicKnown<cIObject> {
public:
    cZKUPnPDevice() = default;

    // Search target, location, root URL, the common-interface service and one connection
    // service are there.
    bool IsValid() const;
    void Dump() const;
    // The service's control URL: a path is taken relative to the location; an absolute URL only
    // when it names the location's host. Empty when refused.
    const cZKString& GetControlURL(cZKUPnPService& service);

    cZKString mSearchTarget;
    cZKString mLocation;
    cZKString mRootURL;
    cZKUPnPService mCIF;
    cZKUPnPService mWANIP;
    cZKUPnPService mWANIP2;
    cZKUPnPService mWANPPP;
    cZKUPnPService mIPv6FC;
    cZKUPnPService mScratch;
};

// Reads a gateway's device description into a cZKUPnPDevice.
class cZkXml_UPnPDevice : public XMLSP::Parser {
public:
    explicit cZkXml_UPnPDevice(cZKUPnPDevice* device);

    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override;
    bool on_text(XMLSP::string text) override;
    bool on_tag_close(XMLSP::string name) override;
    bool on_document_begin() override;
    bool on_document_end() override;
    void on_error(int32 code, int32 line, int32 column, XMLSP::string message) override;

private:
    tAutoRefCount<cZKUPnPDevice> mpDevice;
    uint32 mSection = 0;
    uint32 mElement = 0;
};

// Reads a SOAP answer: the text of every element under the element's name.
class cZkXml_UPnPSoapResponse : public XMLSP::Parser {
public:
    cZkXml_UPnPSoapResponse();

    bool on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap& attributes) override;
    bool on_text(XMLSP::string text) override;
    bool on_tag_close(XMLSP::string name) override;
    bool on_document_begin() override;
    bool on_document_end() override;
    void on_error(int32 code, int32 line, int32 column, XMLSP::string message) override;

    cConfig& Results() { return *mpResults; }

private:
    tAutoRefCount<cConfig> mpResults;
    XMLSP::string mName;
};

class cZKNATClient : public tUnknown<cIZKStateMachine> {
public:
    static constexpr uint32 kMsgInitial = 0x32cfab82u;
    static constexpr uint32 kMsgNone = 0xa74cff50u;
    static constexpr uint32 kMsgEnter = 0xa74d2986u;

    enum eState : uint32 {
        kStateStopped = 0,
        kStateRestart = 1,
        kStateOpen = 2,
        kStateSearch = 3,
        kStateDescribe = 6,
        kStateAct = 7,
    };
    enum eMessage : uint32 {
        kMsgConnected = 0,
        kMsgDisconnected = 1,
        kMsgFailed = 2,
        kMsgFound = 4,
        kMsgDescribed = 6,
        kMsgRunAction = 7,
        kMsgActionFailed = 8,
        kMsgActionDone = 9,
    };
    enum eRequestKind : uint32 {
        kRequestSoapGetStatusInfo = 2,
        kRequestSoapGetConnectionTypeInfo = 3,
        kRequestSoapGetCommonLinkProperties = 4,
        kRequestSoapGetExternalIPAddress = 5,
        kRequestSoapGetNATRSIPStatus = 6,
        kRequestSoapGetListOfPortMappings = 7,
        kRequestSoapGetGenericPortMappingEntry = 8,
        kRequestSoapGetSpecificPortMappingEntry = 9,
        kRequestSoapAddPortMapping = 10,
        kRequestSoapDeletePortMapping = 11,
    };

    static constexpr uint32 kSearchMX = 30;
    static constexpr uint64 kSearchWaitMs = (kSearchMX + 5) * 1000;
    static constexpr uint64 kStateWaitMs = 10000;
    static constexpr int32 kMaxRetries = 2;
    static constexpr int32 kMaxDepth = 32;
    static constexpr uint32 kDefaultLeaseSeconds = 3600;

    cZKNATClient();
    ~cZKNATClient() override;
    cZKNATClient(const cZKNATClient&) = delete;
    cZKNATClient& operator=(const cZKNATClient&) = delete;

    // cIZKStateMachine.
    bool Start() override;
    bool Stop() override;
    // Handles the pending message, then checks the current state's time-out.
    void Update(uint32 tick) override;
    int32 Reserved1(int32) override { return 0; }
    int32 Reserved2(int32) override { return 0; }
    uint32 GetState() override { return mState; }
    void SetState(uint32 state) override;
    uint32 GetMessage() override { return mMessage; }
    void SendMessage(uint32 message) override;
    void CommitMessage();

    bool Init();
    // Stops the machine, deletes the mappings it made and lets its connections go.
    bool Purge();

    uint32 OnConnection(cZKEvent_OnConnection* event);
    uint32 OnPacket(cZKEvent_OnPacket* event);
    uint32 OnNATAddPortMapping(cZKEvent_OnNATAddPortMapping* event);

    // The debug command interpreter ("nat {cmd}").
    void RunAction(const cZKString& word, cZKString& output);
    bool GetController(cZKString& controlURL, cZKString& serviceType);

    // SOAP actions: true when the request went out.
    bool GetStatusInfo(const cZKString& controlURL, const cZKString& serviceType);
    bool GetConnectionTypeInfo(const cZKString& controlURL, const cZKString& serviceType);
    bool GetCommonLinkProperties(const cZKString& controlURL, const cZKString& serviceType);
    bool GetExternalIPAddress(const cZKString& controlURL, const cZKString& serviceType);
    bool GetNATRSIPStatus(const cZKString& controlURL, const cZKString& serviceType);
    bool GetListOfPortMappings(const cZKString& controlURL, const cZKString& serviceType);
    bool GetGenericPortMappingEntry(const cZKString& controlURL, const cZKString& serviceType, uint16 index);
    bool GetSpecificPortMappingEntry(const cZKString& controlURL, const cZKString& serviceType);
    bool AddPortMapping(const cZKString& controlURL, const cZKString& serviceType, uint16 externalPort,
                        uint16 internalPort, const char* protocol, uint32 leaseSeconds);
    bool DeletePortMapping(const cZKString& controlURL, const cZKString& serviceType, uint16 externalPort,
                           const char* protocol);
    // The SOAP envelope; argument values are XML-escaped.
    static void NATSoapBody(cZKString& envelope, const cZKString& actionName, const cZKString& serviceType,
                            cConfig& arguments);
    bool SendSoapRequest(const cZKString& controlURL, const cZKString& envelope, const cZKString& actionName,
                         const cZKString& serviceType);
    // Runs an "apm" action; false when no request could be sent.
    bool AddPortMappingFromEvent(cZKEvent_OnNATAddPortMapping* request);

    // Discovery (Part of the machine's states 2, 3 and 6).
    bool OpenDiscoverySocket(tAutoRefCount<cZKLogin>& out);
    bool SendMSearch(cZKLogin* discoveryLogin, const cZKString& searchTarget);
    bool FetchDescription(cZKLogin* descriptionLogin, const cZKString& url);
    void OnPacketNAT(cZKLogin* login, cZKEvent_OnPacket* event);
    void OnPacketNATHTTP(cZKLogin* login, cZKEvent_OnPacket* event);
    void OnPacketNATSoap(cZKLogin* login, cZKEvent_OnPacket* event);

    // Read access for tests and the debug console.
    cZKUPnPDevice* GetDevice() { return mpUPnPDevice.Get(); }
    size_t GetActionCount() const { return mActions.size(); }
    cZKString GetFrontAction() const { return mActions.empty() ? cZKString() : mActions.front().mWord; }
    uint32 GetRequestKind() const { return mRequestKind; }
    size_t GetMappingCount() const { return mMappings.size(); }
    bool IsInitialised() const { return mInitialised; }

private:
    struct cAction {
        cZKString mWord;
        tAutoRefCount<cZKEvent_OnNATAddPortMapping> mpEvent;
        int32 mTries = 0;
        // A renewal of a mapping already made: no result event.
        bool mRenew = false;
    };
    struct cMapping {
        uint16 mExternalPort = 0;
        uint16 mInternalPort = 0;
        int32 mProtocol = 0;
        uint32 mLeaseSeconds = 0;
        cZKString mControlURL;
        cZKString mServiceType;
    };

    void Handle();
    void HandleAct();
    void RunFront();
    void FrontDone();
    void FrontFailed();
    void PostConfigEvent(const char* keyName);
    void PostMappingResult(cZKEvent_OnNATAddPortMapping* request, bool success);
    // True when it was the SOAP login's connection.
    bool DropLogin(cIZKConnection* connection);
    bool SendAction(const char* actionName, uint32 kind, const cZKString& controlURL, const cZKString& serviceType,
                    cConfig& arguments);
    void QueueRenewals();
    cIConfig* Config();

    bool mInitialised = false;
    uint32 mState = kStateStopped;
    uint32 mPreviousState = kStateStopped;
    uint32 mMessage = kMsgInitial;
    uint32 mPendingMessage = kMsgNone;
    uint32 mSearchKind = 0;
    uint32 mRequestKind = 0;
    cZKString mTargets[5];
    cZKString mCurrentTarget;
    tAutoRefCount<cZKUPnPDevice> mpUPnPDevice;
    bool mEnabled = false;
    tAutoRefCount<cZKLogin> mDiscoveryLogin;
    tAutoRefCount<cZKLogin> mDescriptionLogin;
    tAutoRefCount<cZKLogin> mSoapLogin;
    std::deque<cAction> mActions;
    uint16 mEntryIndex = 0;
    tAutoRefCount<cIZKEventHandler> mpEventHandler;
    tAutoRefCount<cIZKNetMan> mpNetMan;
    tAutoRefCount<CallbackBase> mpConnectionCallback;
    tAutoRefCount<CallbackBase> mpPacketCallback;
    tAutoRefCount<CallbackBase> mpMappingCallback;

    // Re-entrant handling depth (SetState and SendMessage run the machine from inside it), and
    // the messages that came too deep, handled one per tick.
    int32 mDepth = 0;
    std::deque<uint32> mDeferred;
    // The last GetNATRSIPStatus answer said the gateway does no NAT.
    bool mNatDisabledAnswer = false;
    // When the current wait began (network clock, ms).
    uint64 mWaitSince = 0;
    // The front action's request is out and its answer not yet in.
    bool mInFlight = false;
    // The AddPortMapping in flight, for the permanent-lease retry.
    cMapping mPendingMapping;
    std::vector<cMapping> mMappings;
    uint64 mNextRenewal = 0;
};
