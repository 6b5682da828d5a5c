/*
 * Finds a UPnP gateway on the local network and has it map ports. Init registers event handlers
 * and starts a state machine that goes from restart through opening a socket, searching and
 * reading the description to the act state. Connection and packet events are matched to a login
 * and become messages; Update handles one and then checks the timeouts. In the act state a queue
 * sends its SOAP actions one by one and moves on with the answer, a failure or a timeout. Mappings
 * made are kept in mMappings for renewal and for Purge, which deletes them.
 */
#include "zknatclient.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "assetkey.h"
#include "zkassert.h"
#include "zkconfigevent.h"
#include "zkframework.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zkmemory.h"
#include "zknetevents.h"
#include "zkpacketheader.h"
#include "zkplatform_net.h"
#include "zkprocess.h"
#include "zkprofileman.h"
#include "zkhttpresponse.h"
#include "connectiontcp.h"
#include "zkkeyname.h"

namespace {

const char* const kServiceCIF = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
const char* const kServiceWANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char* const kServiceWANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char* const kServiceIPv6FC = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

using zkkeyname::Key;

bool SameNoCase(const XMLSP::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Text for an XML element's content.
cZKString XmlEscape(const cZKString& text) {
    // One pass over the input, so the ampersand that starts an inserted entity is not looked at
    // again and cannot be escaped twice. Both quote characters are replaced too, because
    // NATSoapBody also puts a result inside a quoted attribute.
    cZKString out;
    for (size_t i = 0; i < text.Length(); ++i) {
        const char c = text.At(i);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.AppendChar(c);
        }
    }
    return out;
}

// The received value compared with `expected` over the received value's length, ignoring case
// (an empty value fails).
bool MatchesPrefixNoCase(const cZKString& received, const char* expected) {
    const size_t n = received.Length();
    // For the expected text connected, a received Connected passes, and so does the shorter Conn;
    // Disconnected differs in its first letter and fails. The test for n above zero is needed
    // because strncasecmp over zero characters reports a match, which would turn an empty value
    // into a success.
    return n > 0 && strncasecmp(received.GetString(), expected, n) == 0 && n <= strlen(expected);
}

// The first octet sits in the lowest byte of the value. An address beginning 172.20 gives a = 172
// and b = 20 and passes, while 172.32 gives b = 32 and fails. OnPacketNAT falls back on this test
// when the configuration names no gateway.
bool IsPrivateIPv4(uint32 networkOrder) {
    const uint32 a = networkOrder & 0xFF, b = (networkOrder >> 8) & 0xFF;
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// Swaps the two bytes: 1900 is 0x076C and becomes 0x6C07, or 27655. The left shift works on an int
// and yields 0x76C00 first; the cast cuts off the part above 16 bits.
uint16 NetPort(uint16 hostOrder) { return static_cast<uint16>((hostOrder >> 8) | (hostOrder << 8)); }

void DumpService(const char* title, const cZKUPnPService& s) {
    if (!s.IsComplete()) return;
    ZKDebugLog("%s", title);
    ZKDebugLog(" ST  : %s", s.mServiceType.GetString());
    ZKDebugLog(" CTRL: %s", s.mControlPath.GetString());
    ZKDebugLog(" EVT : %s", s.mEventPath.GetString());
    ZKDebugLog(" SCPD: %s", s.mScpdPath.GetString());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cZKUPnPDevice

bool cZKUPnPDevice::IsValid() const {
    // The common interface service is required because the link properties action is sent to it;
    // of the other three, one is enough. kStateDescribe goes on to the act state only if this
    // holds.
    return mSearchTarget.Length() > 0 && mLocation.Length() > 0 && mRootURL.Length() > 0 && mCIF.IsComplete() &&
           (mWANIP.IsComplete() || mWANPPP.IsComplete() || mIPv6FC.IsComplete());
}

void cZKUPnPDevice::Dump() const {
    ZKDebugLog(" -- cZKUPnPDevice -- ");
    ZKDebugLog(" ST : %s", mSearchTarget.GetString());
    ZKDebugLog(" LOC: %s", mLocation.GetString());
    ZKDebugLog(" RT : %s", mRootURL.GetString());
    DumpService(" -- mCIF -- ", mCIF);
    DumpService(" -- mWANIP -- ", mWANIP);
    DumpService(" -- mWANPPP -- ", mWANPPP);
    DumpService(" -- mIPv6FC -- ", mIPv6FC);
}

// Turns the control path into a full URL on first use and stores it in the service, so later calls
// return the stored text. An empty result means there is no path, mLocation does not parse or the
// host was refused; GetController and SendAction test for that. The result refers to a field of
// the service and must not outlive it.
const cZKString& cZKUPnPDevice::GetControlURL(cZKUPnPService& service) {
    if (service.mControlURL.Length() > 0 || service.mControlPath.Length() == 0) return service.mControlURL;
    const cZKString& path = service.mControlPath;
    cZKString scheme, locationPath;
    cZKHostDef location;
    if (!ZKNet::ParseUrl(mLocation, &scheme, &location, &locationPath)) return service.mControlURL;
    if (path.StartsWith(cZKString("http://")) || path.StartsWith(cZKString("https://"))) {
        // Only the host text has to agree; port and path may differ, so a control service on
        // another port of the same host is accepted. After a refusal mControlURL stays empty.
        cZKString s, p;
        cZKHostDef host;
        // A gateway may only send the client to itself.
        if (ZKNet::ParseUrl(path, &s, &host, &p) && host.GetHost() == location.GetHost()) {
            service.mControlURL = path;
        } else {
            ZKDebugLog("UPnP: control URL %s refused: not on the description's host", path.GetString());
        }
        return service.mControlURL;
    }
    if (path.At(0) == '/') {
        service.mControlURL = mRootURL;
        service.mControlURL += path;
        return service.mControlURL;
    }
    // Relative to the description's folder.
    const int64 slash = locationPath.ReverseFind('/');
    // With a description at /desc/root.xml and a control path of ctl/ip, the last slash is at
    // index 5, Left(6) gives /desc/ and the URL ends in /desc/ctl/ip. If the description's path
    // holds no slash, the root folder is used.
    service.mControlURL = mRootURL;
    service.mControlURL += slash >= 0 ? locationPath.Left(static_cast<size_t>(slash) + 1) : cZKString("/");
    service.mControlURL += path;
    return service.mControlURL;
}

// ---------------------------------------------------------------------------------------------
// cZkXml_UPnPDevice

cZkXml_UPnPDevice::cZkXml_UPnPDevice(cZKUPnPDevice* device) : mpDevice(device) { SetSkipBlankText(true); }

// mSection is 0 outside a service block and 3 inside one. mElement tells on_text which child is
// open: 1 type, 2 id, 3 control URL, 4 event URL, 5 SCPD URL, and 0 for text to be ignored.
// Outside a block nothing but the service tag is looked at.
bool cZkXml_UPnPDevice::on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap&) {
    if (mpDevice.Get() == nullptr) return true;
    if (mSection == 0) {
        if (SameNoCase(name, "service")) {
            // mScratch is reused for each service in turn. Without clearing, a service lacking one
            // of the elements would take over the value of the service before it.
            cZKUPnPService& s = mpDevice->mScratch;
            s.mServiceType.Clear();
            s.mControlPath.Clear();
            s.mEventPath.Clear();
            s.mScpdPath.Clear();
            mSection = 3;
            mElement = 0;
        }
        return true;
    }
    if (SameNoCase(name, "serviceType"))
        mElement = 1;
    else if (SameNoCase(name, "serviceId"))
        mElement = 2;
    else if (SameNoCase(name, "controlURL"))
        mElement = 3;
    else if (SameNoCase(name, "eventSubURL"))
        mElement = 4;
    else if (SameNoCase(name, "SCPDURL"))
        mElement = 5;
    return true;
}

bool cZkXml_UPnPDevice::on_text(XMLSP::string text) {
    if (mpDevice.Get() == nullptr || mSection != 3) return true;
    cZKUPnPService& s = mpDevice->mScratch;
    const cZKString value(text.c_str());
    switch (mElement) {
        case 1:
            ZKDebugLog("kServiceServiceType: %s", value.GetString());
            s.mServiceType = value;
            break;
        case 2:
            ZKDebugLog("kServiceServiceId  : %s", value.GetString());
            break;
        case 3:
            ZKDebugLog("kServiceControlURL : %s", value.GetString());
            s.mControlPath = value;
            break;
        case 4:
            ZKDebugLog("kServiceEventSubURL: %s", value.GetString());
            s.mEventPath = value;
            break;
        case 5:
            ZKDebugLog("kServiceSCPDURL    : %s", value.GetString());
            s.mScpdPath = value;
            break;
        default:
            break;
    }
    return true;
}

bool cZkXml_UPnPDevice::on_tag_close(XMLSP::string name) {
    if (mpDevice.Get() == nullptr || mSection != 3) return true;
    mElement = 0;
    cZKUPnPDevice& d = *mpDevice;
    // The copy runs at each closing tag inside the block, so the slot fills step by step and is
    // complete at the service's own closing tag, whatever order the children came in. A later
    // service of the same type overwrites the earlier one; a type not listed here is dropped.
    cZKUPnPService* target = nullptr;
    if (d.mScratch.mServiceType == kServiceCIF)
        target = &d.mCIF;
    else if (d.mScratch.mServiceType == kServiceIPv6FC)
        target = &d.mIPv6FC;
    else if (d.mScratch.mServiceType == kServiceWANIP)
        target = &d.mWANIP;
    else if (d.mScratch.mServiceType == kServiceWANPPP)
        target = &d.mWANPPP;
    if (target != nullptr) {
        target->mServiceType = d.mScratch.mServiceType;
        target->mControlPath = d.mScratch.mControlPath;
        target->mEventPath = d.mScratch.mEventPath;
        target->mScpdPath = d.mScratch.mScpdPath;
    }
    if (SameNoCase(name, "service")) mSection = 0;
    return true;
}

bool cZkXml_UPnPDevice::on_document_begin() {
    ZKDebugLog("--- cZkXml_UPnPDevice::on_document_begin --- ");
    return true;
}

bool cZkXml_UPnPDevice::on_document_end() {
    ZKDebugLog("--- cZkXml_UPnPDevice::on_document_end --- ");
    return true;
}

void cZkXml_UPnPDevice::on_error(int32 code, int32 line, int32, XMLSP::string message) {
    ZKDebugLog("ERROR(%d): %s at line: %d", (int)code, message.c_str(), (int)line);
}

// ---------------------------------------------------------------------------------------------
// cZkXml_UPnPSoapResponse

cZkXml_UPnPSoapResponse::cZkXml_UPnPSoapResponse() : mpResults(cConfig::Create()) {
    SetSkipBlankText(true);
}

bool cZkXml_UPnPSoapResponse::on_tag_open(XMLSP::string name, const XMLSP::tAttributeMap&) {
    mName = name;
    return true;
}

bool cZkXml_UPnPSoapResponse::on_text(XMLSP::string text) {
    // The answer becomes a flat table from element name to text, without any nesting;
    // OnPacketNATSoap then looks values up by name. mName holds the tag opened last and is empty
    // after a closing tag, in which case the text is skipped, as it is for names of 256 characters
    // or more.
    if (!mName.empty() && mName.size() < 256) mpResults->SetString(cAssetKey::FromText(mName.c_str()), text.c_str());
    return true;
}

bool cZkXml_UPnPSoapResponse::on_tag_close(XMLSP::string) {
    // Text after a closing tag belongs to no element.
    mName.clear();
    return true;
}

bool cZkXml_UPnPSoapResponse::on_document_begin() {
    ZKDebugLog("--- cZkXml_UPnPSoapResponse::on_document_begin --- ");
    return true;
}

bool cZkXml_UPnPSoapResponse::on_document_end() {
    ZKDebugLog("--- cZkXml_UPnPSoapResponse::on_document_end --- ");
    return true;
}

void cZkXml_UPnPSoapResponse::on_error(int32 code, int32 line, int32, XMLSP::string message) {
    ZKDebugLog("ERROR(%d): %s at line: %d", (int)code, message.c_str(), (int)line);
}

// ---------------------------------------------------------------------------------------------
// cZKNATClient: the machine

cZKNATClient::cZKNATClient() {
    mTargets[0] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    mTargets[1] = kServiceWANIP;
    mTargets[2] = "urn:schemas-upnp-org:service:WANIPConnection:2";
    mTargets[3] = kServiceWANPPP;
    mTargets[4] = "upnp:rootdevice";
}

cZKNATClient::~cZKNATClient() = default;

cIConfig* cZKNATClient::Config() {
    cIFramework* fw = ZKProcessFramework();
    return fw != nullptr ? fw->GetConfig() : nullptr;
}

bool cZKNATClient::Start() {
    SetState(kStateRestart);
    return true;
}

bool cZKNATClient::Stop() {
    SetState(kStateStopped);
    return true;
}

void cZKNATClient::CommitMessage() {
    // Hands the waiting message over and empties the slot. Called again after Handle, when nothing
    // new is waiting, it clears mMessage, so the next tick does not handle the same message a
    // second time.
    mMessage = mPendingMessage;
    mPendingMessage = kMsgNone;
}

void cZKNATClient::SetState(uint32 state) {
    // The new state gets kMsgEnter at once through a nested Update, and its handler may change the
    // state again, so mState can be a later one when this returns. mWaitSince restarts here, which
    // gives the new state its full wait. At the depth limit the state has changed already and just
    // its entry handling is put off.
    mPreviousState = mState;
    mState = state;
    mWaitSince = ZKNetNowMs();
    // Too deep: the next Update from the tick handles it.
    if (mDepth >= kMaxDepth) {
        mDeferred.push_back(kMsgEnter);
        return;
    }
    mPendingMessage = kMsgEnter;
    CommitMessage();
    Update(0);
}

void cZKNATClient::SendMessage(uint32 message) {
    // Handlers send messages from within Handle, so calls nest: an action done runs the next
    // action, which may fail and send again. kMaxDepth bounds that recursion, and the message then
    // waits in mDeferred for an outermost Update.
    if (mDepth >= kMaxDepth) {
        mDeferred.push_back(message);
        return;
    }
    mPendingMessage = message;
    CommitMessage();
    Update(0);
}

void cZKNATClient::Update(uint32) {
    // Deferred messages are taken in order, one per outermost call. A nested call must not take
    // one, because it was started for a message of its own.
    if (mDepth == 0 && !mDeferred.empty()) {
        mPendingMessage = mDeferred.front();
        mDeferred.pop_front();
        CommitMessage();
    }
    ++mDepth;
    Handle();
    CommitMessage();
    --mDepth;
    // The timeouts are looked at by the outermost call alone, once its handlers have finished, so
    // a state entered deeper down is judged by its own fresh mWaitSince.
    if (mDepth != 0 || !mInitialised) return;

    // Waits that ran out.
    const uint64 now = ZKNetNowMs();
    const uint64 limit = mState == kStateSearch ? kSearchWaitMs : kStateWaitMs;
    switch (mState) {
        case kStateRestart:
            if (now - mWaitSince > limit) {
                ZKDebugLog("cZKNATClient: no disconnect of the discovery socket, opening a new one");
                // kStateOpen takes an existing login for a connected socket and would go straight
                // to the search, so the old one has to go before the state changes.
                mDiscoveryLogin = nullptr;
                SetState(kStateOpen);
            }
            break;
        case kStateOpen:
        case kStateSearch:
        case kStateDescribe:
            if (now - mWaitSince > limit) {
                ZKDebugLog("cZKNATClient: state %u timed out, restarting discovery", (unsigned)mState);
                // A socket that did not connect in time is dropped, and kStateRestart then opens a
                // new one at once. From the search and describe states the login is kept, so that
                // kStateRestart can ask its connection to close and wait for that.
                if (mDiscoveryLogin.Get() != nullptr && mState == kStateOpen) mDiscoveryLogin = nullptr;
                mDescriptionLogin = nullptr;
                SetState(kStateRestart);
            }
            break;
        case kStateAct:
            // mWaitSince was set by RunFront for this send, so the limit counts per try. The
            // failure message lets FrontFailed decide between another try and dropping the action.
            // Renewals are queued just while nothing is out; mNextRenewal 0 means none are
            // scheduled.
            if (mInFlight && now - mWaitSince > limit) {
                ZKDebugLog("cZKNATClient: no answer to action %s", GetFrontAction().GetString());
                mInFlight = false;
                SendMessage(kMsgActionFailed);
            } else if (!mInFlight && !mMappings.empty() && mNextRenewal != 0 && now >= mNextRenewal) {
                QueueRenewals();
            }
            break;
        default:
            break;
    }
}

void cZKNATClient::Handle() {
    const uint32 m = mMessage;
    if (m == kMsgNone) return;
    switch (mState) {
        case kStateRestart:
            if (m == kMsgEnter) {
                if (mEnabled) {
                    // The old gateway is forgotten first: without a device GetController fails, so
                    // no new action is built for it while discovery runs.
                    mpUPnPDevice = nullptr;
                    if (mDiscoveryLogin.Get() != nullptr && mDiscoveryLogin->mpConnection.Get() != nullptr) {
                        // The state now waits. OnConnection reports the close, drops the login and
                        // sends kMsgDisconnected, which leads to kStateOpen with no login left and
                        // so to a new socket. Should the event not come, the timeout in Update
                        // does the same.
                        mDiscoveryLogin->mpConnection->RequestDisconnect("kStateForceReset");
                    } else {
                        mDiscoveryLogin = nullptr;
                        SetState(kStateOpen);
                    }
                } else {
                    SetState(kStateStopped);
                }
            } else if (m == kMsgDisconnected) {
                SetState(kStateOpen);
            }
            break;
        case kStateOpen:
            if (m == kMsgEnter) {
                if (mDiscoveryLogin.Get() == nullptr) {
                    tAutoRefCount<cZKLogin> login;
                    // If the socket cannot be opened, the login stays null; after the wait Update
                    // goes back to kStateRestart, which tries again.
                    if (OpenDiscoverySocket(login)) mDiscoveryLogin = login.Get();
                } else {
                    SendMessage(kMsgConnected);
                }
            } else if (m == kMsgConnected) {
                SetState(kStateSearch);
            }
            break;
        case kStateSearch:
            if (m == kMsgEnter) {
                // Kind 1 and target 1 belong together: GetController uses mSearchKind to choose
                // mWANIP, and mTargets[1] is the service type stored there. The result of
                // SendMSearch is not looked at, since a search that was not sent ends in the same
                // timeout as one without an answer.
                mSearchKind = 1;
                mCurrentTarget = mTargets[1];
                SendMSearch(mDiscoveryLogin, mCurrentTarget);
            } else if (m == kMsgFound) {
                SetState(kStateDescribe);
            }
            break;
        case kStateDescribe:
            if (m == kMsgEnter) {
                if (mpUPnPDevice.Get() != nullptr) {
                    mDescriptionLogin = new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin();
                    if (!FetchDescription(mDescriptionLogin, mpUPnPDevice->mLocation)) mDescriptionLogin = nullptr;
                } else {
                    ZK_ASSERT_MSG(false, "missing mpUPnPDevice. should have been alloced by now");
                }
            } else if (m == kMsgDescribed) {
                // With a description that lacks a needed service the state stays as it is, and the
                // timeout in Update starts discovery over.
                if (mpUPnPDevice.Get() != nullptr && mpUPnPDevice->IsValid()) {
                    mpUPnPDevice->Dump();
                    SetState(kStateAct);
                } else {
                    ZKDebugLog("cZKNATClient: missing/invalid mpUPnPDevice. should have been initialized by now");
                }
            }
            break;
        case kStateAct:
            HandleAct();
            break;
        default:
            break;
    }
}

void cZKNATClient::HandleAct() {
    switch (mMessage) {
        case kMsgEnter: {
            // The five queries go behind port mapping requests that came in before the gateway was
            // known, so those run first. Clearing mInFlight gives up waiting for an answer from an
            // earlier stay in this state, which would otherwise hold up the queue.
            mInFlight = false;
            for (const char* word : {"s", "n", "c", "p", "e"}) {
                cAction a;
                a.mWord = word;
                mActions.push_back(a);
            }
            SendMessage(kMsgRunAction);
            break;
        }
        case kMsgRunAction:
            // One action at a time: a request arriving while one is out waits its turn.
            if (!mInFlight && !mActions.empty()) RunFront();
            break;
        case kMsgActionFailed:
            if (!mActions.empty()) FrontFailed();
            break;
        case kMsgActionDone:
            if (!mActions.empty()) FrontDone();
            break;
        default:
            break;
    }
}

void cZKNATClient::RunFront() {
    cAction& front = mActions.front();
    ++front.mTries;
    mWaitSince = ZKNetNowMs();
    bool sent;
    if (front.mWord == "apm") {
        sent = AddPortMappingFromEvent(front.mpEvent);
    } else {
        cZKString scratch;
        // RunAction returns nothing, so mRequestKind serves as its result: set to 0 here, it
        // changes when SendAction has a URL and a service type to work with. If it stays 0, the
        // former kind is put back. A send that fails further down is left to the timeout in
        // Update.
        const uint32 before = mRequestKind;
        mRequestKind = 0;
        RunAction(front.mWord, scratch);
        sent = mRequestKind != 0;
        if (!sent) mRequestKind = before;
    }
    if (sent) {
        mInFlight = true;
    } else {
        ZKDebugLog("cZKNATClient: action %s could not be sent", front.mWord.GetString());
        // front must not be used after this call, which may remove the action from the queue.
        SendMessage(kMsgActionFailed);
    }
}

void cZKNATClient::FrontDone() {
    mInFlight = false;
    const cZKString word = mActions.front().mWord;
    cIConfig* config = Config();
    if (word == "n") {
        if (config != nullptr) config->SetBool(Key("NATEnabled"), true);
        PostConfigEvent("NATEnabled");
    } else if (word == "e") {
        // OnPacketNATSoap wrote the address to the configuration before it sent the done message,
        // so whoever reacts to this event can read the new value.
        PostConfigEvent("NetWanIP");
    }
    mActions.pop_front();
    if (!mActions.empty()) SendMessage(kMsgRunAction);
}

void cZKNATClient::FrontFailed() {
    mInFlight = false;
    cAction& front = mActions.front();
    // mNatDisabledAnswer is set when the gateway really answered that NAT is off. That is final
    // and not tried again, unlike a query that got lost or ran out of time.
    if (front.mWord == "n" && mNatDisabledAnswer) {
        // The gateway says it does no NAT: mapping ports is pointless, the setting goes off.
        mNatDisabledAnswer = false;
        if (cIConfig* config = Config()) config->SetBool(Key("NATEnabled"), false);
        PostConfigEvent("NATEnabled");
    } else if (front.mTries <= kMaxRetries) {
        // If kMaxRetries were 2, failures after tries 1 and 2 would come here and the third would
        // drop the action, which makes three sends in all. The return keeps the action at the
        // front, ahead of everything queued behind it.
        ZKDebugLog("cZKNATClient: action %s failed, try %d of %d", front.mWord.GetString(), (int)front.mTries + 1,
                   (int)kMaxRetries + 1);
        SendMessage(kMsgRunAction);
        return;
    } else {
        ZKDebugLog("action failed?!? %s", front.mWord.GetString());
        ZKDebugLog("cZKNATClient: action %s dropped after %d tries", front.mWord.GetString(), (int)front.mTries);
        // A renewal was queued by the client itself, so there is no requester to tell.
        if (front.mWord == "apm" && !front.mRenew) PostMappingResult(front.mpEvent, false);
    }
    mActions.pop_front();
    if (!mActions.empty()) SendMessage(kMsgRunAction);
}

void cZKNATClient::QueueRenewals() {
    cIConfig* config = Config();
    const uint32 lease = config != nullptr ? config->GetUint32(Key("NATLeaseSeconds"), kDefaultLeaseSeconds) : kDefaultLeaseSeconds;
    // Half the lease in milliseconds: 3600 s times 500 gives 1,800,000 ms, so the renewal comes
    // after 30 minutes with as much time left for retries. The multiplication is done in 64 bits,
    // since 32 would overflow above 8,589,934 s. The next time is set before anything is queued,
    // so following ticks do not queue the same renewals again.
    mNextRenewal = ZKNetNowMs() + static_cast<uint64>(lease == 0 ? kDefaultLeaseSeconds : lease) * 500;
    // Taken before the loop: with actions already waiting, the queue keeps itself going as each
    // one ends, and just an empty one needs a start.
    const bool idle = mActions.empty();
    for (const cMapping& m : mMappings) {
        if (m.mLeaseSeconds == 0) continue;
        cAction a;
        a.mWord = "apm";
        a.mRenew = true;
        // The renewal is dressed as an ordinary mapping request, so RunFront sends it the same
        // way, with the gateway's present URL and the lease configured now. mRenew keeps its
        // outcome from being reported.
        a.mpEvent = new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnNATAddPortMapping") cZKEvent_OnNATAddPortMapping();
        a.mpEvent->mExternalPort = m.mExternalPort;
        a.mpEvent->mInternalPort = m.mInternalPort;
        a.mpEvent->mProtocol = m.mProtocol;
        mActions.push_back(a);
    }
    if (idle && !mActions.empty()) SendMessage(kMsgRunAction);
}

void cZKNATClient::PostConfigEvent(const char* keyName) {
    if (mpEventHandler.Get() == nullptr) return;
    tAutoRefCount<cZKEvent_OnConfig> event(new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnConfig") cZKEvent_OnConfig());
    if (event.Get() == nullptr) return;
    event->mKey = Key(keyName);
    mpEventHandler->PostEvent(event);
}

void cZKNATClient::PostMappingResult(cZKEvent_OnNATAddPortMapping* request, bool success) {
    if (mpEventHandler.Get() == nullptr || request == nullptr) return;
    tAutoRefCount<cZKEvent_OnNATAddPortMapping> result(
        new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnNATAddPortMapping") cZKEvent_OnNATAddPortMapping());
    if (result.Get() == nullptr) return;
    // Request and result share one event class, so OnNATAddPortMapping can be handed this result
    // too; it ignores whatever is not kRequest. mCookie is handed back to let the requester find
    // its request.
    result->mKind = cZKEvent_OnNATAddPortMapping::kResult;
    result->mSuccess = success ? 1 : 0;
    result->mCookie = request->mCookie;
    result->mExternalPort = request->mExternalPort;
    result->mInternalPort = request->mInternalPort;
    result->mProtocol = request->mProtocol;
    mpEventHandler->PostEvent(result);
}

// ---------------------------------------------------------------------------------------------
// Life cycle and events

bool cZKNATClient::Init() {
    if (mInitialised) return true;
    cIConfig* config = Config();
    mEnabled = config != nullptr && config->GetBool(Key("NATEnabled"), false);
    mNextRenewal = 0;
    mpNetMan = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
    mpEventHandler = ZKServiceRef<cIZKEventHandler>(kSID_EventHandler);
    if (mpEventHandler.Get() == nullptr) return false;
    mpConnectionCallback = NewCallback<cZKNATClient, cZKEvent_OnConnection>(this, &cZKNATClient::OnConnection, {},
                                                                            "cZKNATClient::OnConnection");
    mpPacketCallback = NewCallback<cZKNATClient, cZKEvent_OnPacket>(this, &cZKNATClient::OnPacket, {}, "cZKNATClient::OnPacket");
    mpMappingCallback = NewCallback<cZKNATClient, cZKEvent_OnNATAddPortMapping>(
        this, &cZKNATClient::OnNATAddPortMapping, {}, "cZKNATClient::OnNATAddPortMapping");
    mpEventHandler->AddHandler(kEID_OnConnection, cIZKEvent::kPriorityDefault, mpConnectionCallback);
    mpEventHandler->AddHandler(kEID_OnPacket, cIZKEvent::kPriorityDefault, mpPacketCallback);
    mpEventHandler->AddHandler(kEID_OnNATAddPortMapping, cIZKEvent::kPriorityDefault, mpMappingCallback);
    mInitialised = true;
    // The handlers are registered by now, so the connection event of the discovery socket finds
    // them. With mEnabled off this ends in kStateStopped, and Init still succeeds.
    Start();
    return mInitialised;
}

bool cZKNATClient::Purge() {
    if (!mInitialised) return true;
    // Stopping first takes the machine out of the act state, so an answer or a lost connection no
    // longer moves the queue while the rest is taken down.
    Stop();
    // A mapping outlives the program only as long as its lease: the ones made are taken back.
    for (const cMapping& m : mMappings)
        DeletePortMapping(m.mControlURL, m.mServiceType, m.mExternalPort, m.mProtocol == 1 ? "UDP" : "TCP");
    mMappings.clear();
    mSoapLogin = nullptr;  // the deletes' connections stay to finish their writes
    for (tAutoRefCount<cZKLogin>* login : {std::addressof(mDiscoveryLogin), std::addressof(mDescriptionLogin)}) {
        if (login->Get() != nullptr && (*login)->mpConnection.Get() != nullptr)
            (*login)->mpConnection->RequestDisconnect("cZKNATClient::Purge");
        *login = nullptr;
    }
    mInFlight = false;
    mDeferred.clear();
    if (mpEventHandler.Get() != nullptr) {
        // The callbacks were made with a pointer to this client, so they are taken off the handler
        // before they are released; otherwise events could still reach a client that is shut down.
        mpEventHandler->RemoveHandler(kEID_OnConnection, mpConnectionCallback);
        mpEventHandler->RemoveHandler(kEID_OnPacket, mpPacketCallback);
        mpEventHandler->RemoveHandler(kEID_OnNATAddPortMapping, mpMappingCallback);
    }
    mpConnectionCallback = nullptr;
    mpPacketCallback = nullptr;
    mpMappingCallback = nullptr;
    mpEventHandler = nullptr;
    mpNetMan = nullptr;
    mInitialised = false;
    return true;
}

// Forgets the login that owns this connection and tells whether it was the SOAP one, the case in
// which an action may have lost its answer. The return compares the holders' addresses, not their
// contents, so it still works after the login was cleared.
bool cZKNATClient::DropLogin(cIZKConnection* connection) {
    for (tAutoRefCount<cZKLogin>* login : {std::addressof(mDiscoveryLogin), std::addressof(mDescriptionLogin), std::addressof(mSoapLogin)}) {
        if (login->Get() != nullptr && (*login)->Matches(connection)) {
            *login = nullptr;
            return login == std::addressof(mSoapLogin);
        }
    }
    return false;
}

uint32 cZKNATClient::OnConnection(cZKEvent_OnConnection* event) {
    if (event == nullptr || event->mpConnection.Get() == nullptr) return 0;
    cIZKConnection* c = event->mpConnection.Get();
    if (c->GetRole() != cIZKConnection::kTypeOutgoing) return 0;
    switch (event->mResult) {
        case cZKEvent_OnConnection::kSuccess:
            if (mDiscoveryLogin.Get() != nullptr && mDiscoveryLogin->Matches(c)) SendMessage(kMsgConnected);
            break;
        case cZKEvent_OnConnection::kFailed:
        case cZKEvent_OnConnection::kDisconnect: {
            // The answer comes before the close, so a SOAP connection that ends while its action
            // is still out ended without one.
            const bool soap = DropLogin(c);
            // The usual close after an answer is no failure: by then mInFlight is off, or the next
            // action is out with its own login and this connection no longer matches mSoapLogin.
            if (soap && mState == kStateAct && mInFlight) {
                ZKDebugLog("cZKNATClient: action %s lost its connection", GetFrontAction().GetString());
                mInFlight = false;
                SendMessage(kMsgActionFailed);
            }
            // kStateRestart is the state that waits for kMsgDisconnected. A discovery or
            // description connection lost during the search or describe state is made good by the
            // timeout in Update.
            SendMessage(event->mResult == cZKEvent_OnConnection::kFailed ? kMsgFailed : kMsgDisconnected);
            break;
        }
        default:
            break;
    }
    return 0;
}

uint32 cZKNATClient::OnPacket(cZKEvent_OnPacket* event) {
    ZK_PROFILE(cZKNATClient_OnPacket);
    if (event == nullptr || event->mpConnection.Get() == nullptr || event->mpPacket.Get() == nullptr) return 0;
    cIZKConnection* c = event->mpConnection.Get();
    ZKDebugLog("cZKNATClient::OnPacket conId %d", (int)c->GetId());
    if (c->GetRole() != cIZKConnection::kTypeOutgoing) return 0;
    // A login matches by connection pointer and by id, so an answer goes to the handler of the
    // request it belongs to. Packets of the program's other outgoing connections match no login
    // and are left alone.
    if (mDiscoveryLogin.Get() != nullptr && mDiscoveryLogin->Matches(c))
        OnPacketNAT(mDiscoveryLogin, event);
    else if (mDescriptionLogin.Get() != nullptr && mDescriptionLogin->Matches(c))
        OnPacketNATHTTP(mDescriptionLogin, event);
    else if (mSoapLogin.Get() != nullptr && mSoapLogin->Matches(c))
        OnPacketNATSoap(mSoapLogin, event);
    return 0;
}

uint32 cZKNATClient::OnNATAddPortMapping(cZKEvent_OnNATAddPortMapping* event) {
    if (event == nullptr || event->mKind != cZKEvent_OnNATAddPortMapping::kRequest) return 0;
    // Queued in whatever state the machine is. kMsgRunAction has an effect in the act state alone,
    // so a request made before the gateway is known waits in the queue until that state is
    // entered.
    cAction a;
    a.mWord = "apm";
    a.mpEvent = event;
    mActions.push_back(a);
    SendMessage(kMsgRunAction);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Discovery

bool cZKNATClient::OpenDiscoverySocket(tAutoRefCount<cZKLogin>& out) {
    out = nullptr;
    cIConfig* config = Config();
    if (mpNetMan.Get() == nullptr || config == nullptr) return false;
    tAutoRefCount<cZKLogin> login(new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin());
    if (login.Get() == nullptr) return false;
    login->SetId(cZKLogin::NextId(*config));
    tAutoRefCount<cZKHttpRequest> request(new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(mpNetMan->NextRequestId()));
    if (request.Get() == nullptr) return false;
    std::string group;
    uint16 port = 0;
    ZKPlatform::NetQueries().GetDiscoveryGroup(group, port);
    request->mUserValue = static_cast<int32>(login->GetId());
    request->mTransport = 1;
    request->mFlags = cIZKConnection::kFlagsMulticast;
    request->mProtocol = 1;
    request->SetMethod(cZKHttpRequest::kMethodMSearch);
    request->mHost = cZKHostDef(cZKString(group.c_str()), NetPort(port));
    if (!mpNetMan->OpenConnection(request) || request->mpConnection.Get() == nullptr) return false;
    login->SetConnection(request->mpConnection);
    mNextRenewal = 0;
    out = login.Get();
    return true;
}

bool cZKNATClient::SendMSearch(cZKLogin* discoveryLogin, const cZKString& searchTarget) {
    ZKDebugLog("SendMSearch()");
    if (discoveryLogin == nullptr || discoveryLogin->mpConnection.Get() == nullptr || mpNetMan.Get() == nullptr) return false;
    tAutoRefCount<cZKHttpRequest> request(new ZK_NEW(kMemNetwork, "cZKHttpRequest") cZKHttpRequest(mpNetMan->NextRequestId()));
    if (request.Get() == nullptr) return false;
    request->SetConnection(discoveryLogin->mpConnection);
    request->SetMethod(cZKHttpRequest::kMethodMSearch);
    request->mUrl = "*";
    cIConfig& h = request->Headers();
    h.SetString(Key("MAN"), "\"ssdp:discover\"");
    h.SetString(Key("ST"), searchTarget);
    // MX is the number of seconds over which devices may spread their answers, so kSearchWaitMs
    // has to be longer than that.
    h.SetUint32(Key("MX"), kSearchMX);
    return mpNetMan->SendRequest(request, tAutoRefCount<cIConfig>(), false);
}

void cZKNATClient::OnPacketNAT(cZKLogin*, cZKEvent_OnPacket* event) {
    cIZKPacketHeader* framing = event->mpPacket->GetHeader();
    cZKNetResponse* view = nullptr;
    if (framing == nullptr || !framing->QueryResponse(cZKNetResponse::kIID, reinterpret_cast<void**>(&view)) || view == nullptr) {
        ZKDebugLog("OnPacketNAT (UDP - raw)");
        return;
    }
    // hold takes a reference of its own before the one from QueryResponse is given back, so view
    // and response stay valid to the end of the method.
    tAutoRefCount<cZKNetResponse> hold(view);
    view->Release();
    cZKHttpResponse* response = dynamic_cast<cZKHttpResponse*>(view);
    if (response == nullptr) {
        ZKDebugLog("OnPacketNAT (UDP - raw)");
        return;
    }
    cConfig& headers = response->mHeaders;
    // SSDP answers carry EXT with no value, so its presence is tested and not its text.
    if (!headers.IsSwitchPresent(Key("EXT")) || !headers.IsSwitchPresent(Key("ST"))) {
        ZKDebugLog("OnPacketNAT() rsp missing EXT!!");
        return;
    }
    const cZKString st = headers.GetString(Key("ST"));
    if (st != mCurrentTarget) return;

    // Only the gateway may answer: anyone on the LAN could otherwise send the client to a
    // device of their own.
    const cZKString location = headers.GetString(Key("LOCATION"));
    cZKString scheme, path;
    cZKHostDef host;
    const bool parsed = ZKNet::ParseUrl(location, &scheme, &host, &path) && scheme == "http";
    const uint32 sender = event->mSenderAddress;
    const uint32 locationAddress = parsed ? ZKNet::ParseIPv4(host.GetHost()) : cZKHostDef::kUnresolved;
    cIConfig* config = Config();
    const uint32 gateway = config != nullptr ? config->GetUint32(Key("NetLanGateway"), 0) : 0;
    // With NetLanGateway set, that address alone may answer; while it is 0, a sender from the
    // private ranges will do. In both cases LOCATION must name the sender's own address. A URL
    // that does not parse or is not http gives kUnresolved in place of an address.
    const bool senderTrusted = gateway != 0 ? sender == gateway : IsPrivateIPv4(sender);
    if (!senderTrusted || locationAddress != sender) {
        cZKString from;
        ZKNet::FormatIPv4(from, sender);
        ZKDebugLog("OnPacketNAT() answer from %s ignored: not the gateway, or LOCATION names another host", from.GetString());
        return;
    }

    headers.Dump("OnPacketNAT");
    mpUPnPDevice = new ZK_NEW(kMemNetwork, "cZKUPnPDevice") cZKUPnPDevice();
    if (mpUPnPDevice.Get() == nullptr) return;
    mpUPnPDevice->mSearchTarget = st;
    mpUPnPDevice->mLocation = location;
    // http can be written out because other schemes were turned away above. GetControlURL puts
    // this root in front of control paths that do not name a host.
    mpUPnPDevice->mRootURL.Format("http://%s:%d", host.GetHost().GetString(), (int)host.GetPort());
    SendMessage(kMsgFound);
}

bool cZKNATClient::FetchDescription(cZKLogin* descriptionLogin, const cZKString& url) {
    cIConfig* config = Config();
    if (descriptionLogin == nullptr || mpNetMan.Get() == nullptr || config == nullptr) return false;
    cZKHttpRequest* made = nullptr;
    if (!mpNetMan->CreateRequestFromUrl(mpNetMan->NextRequestId(), url, cZKHttpRequest::kMethodGet, nullptr,
                                        kIID_cZKHttpRequest, reinterpret_cast<void**>(&made)) ||
        made == nullptr)
        return false;
    tAutoRefCount<cZKHttpRequest> request(made);
    made->Release();
    descriptionLogin->SetId(cZKLogin::NextId(*config));
    // Stamped before it is sent, so that no answer can arrive unrecognised.
    request->mUserValue = static_cast<int32>(descriptionLogin->GetId());
    if (!mpNetMan->SendRequest(request, tAutoRefCount<cIConfig>(), false) || request->mpConnection.Get() == nullptr) return false;
    // SendRequest puts the connection into the request, so the login cannot be bound to it any
    // sooner.
    descriptionLogin->SetConnection(request->mpConnection);
    return true;
}

void cZKNATClient::OnPacketNATHTTP(cZKLogin*, cZKEvent_OnPacket* event) {
    const int32 status = event->GetStatusCode();
    if (status != 200) {
        ZKDebugLog("OnPacketNATHTTP: unhandled status code: %d", (int)status);
        return;
    }
    if (event->GetContentType() != cIZKPacketHeader::kXmlData) {
        ZKDebugLog("ERROR: didn't get XML response from NAT query");
        return;
    }
    if (mpUPnPDevice.Get() == nullptr) return;
    // The reader writes into mpUPnPDevice while it parses, so a broken document can leave the
    // device partly filled. kMsgDescribed is held back in that case, as it is by the returns
    // above, and the describe state runs into its timeout. After a good parse kStateDescribe still
    // asks IsValid.
    cZkXml_UPnPDevice reader(mpUPnPDevice);
    const uint8* body = event->GetPayload();
    const uint64 size = event->GetPayloadSize();
    if (body != nullptr && reader.ParseBytes(reinterpret_cast<const char*>(body), static_cast<size_t>(size))) SendMessage(kMsgDescribed);
}

// ---------------------------------------------------------------------------------------------
// Actions

bool cZKNATClient::GetController(cZKString& controlURL, cZKString& serviceType) {
    // Chooses the service by mSearchKind and gives its URL and type. Fails while NAT is off,
    // before a device is found, when the chosen service is incomplete or when its URL could not be
    // resolved; in that last case both outputs have been written already.
    if (!mEnabled || mpUPnPDevice.Get() == nullptr) return false;
    cZKUPnPService* s = nullptr;
    switch (mSearchKind) {
        case 1:
        case 2:
            s = &mpUPnPDevice->mWANIP;
            break;
        case 3:
            s = &mpUPnPDevice->mWANIP2;
            break;
        case 4:
            s = &mpUPnPDevice->mWANPPP;
            break;
        default:
            return false;
    }
    if (!s->IsComplete()) return false;
    controlURL = mpUPnPDevice->GetControlURL(*s);
    serviceType = s->mServiceType;
    return controlURL.Length() > 0;
}

void cZKNATClient::RunAction(const cZKString& word, cZKString& output) {
    static const struct {
        const char* mWord;
        uint32 mKind;
        const char* mText;
    } kDiscovery[] = {
        {"d1", 1, "NAT Device Discovery - kDeviceInternetGatewayDevice\r\n"},
        {"d2", 2, "NAT Device Discovery - kDeviceWANIPConnection\r\n"},
        {"d2b", 3, "NAT Device Discovery - kDeviceWANIPConnection2\r\n"},
        {"d3", 4, "NAT Device Discovery - kDeviceWANPPPConnection\r\n"},
    };
    for (const auto& d : kDiscovery) {
        if (word == d.mWord) {
            // mEnabled must be on before Start, which enters kStateRestart at once and would end
            // in kStateStopped otherwise. So these words work even when the setting was off at
            // Init.
            mEnabled = true;
            mSearchKind = d.mKind;
            Start();
            output += d.mText;
            return;
        }
    }
    static const char* const kPinholes[][2] = {
        {"v2AddPinhole", "-A remote_ip remote_port internal_ip internal_port protocol lease_time\n\t\tAdd Pinhole (for IGD:2 only)"},
        {"v2UpdatePinhole", "-U uniqueID new_lease_time\n\t\tUpdate Pinhole (for IGD:2 only)"},
        {"v2CheckPinhole", "-C uniqueID\n\t\tCheck if Pinhole is Working (for IGD:2 only)"},
        {"v2PktNumByRule", "-K uniqueID\n\t\tGet Number of packets going through the rule (for IGD:2 only)"},
        {"v2DeletePinhole", "-D uniqueID\n\t\tDelete Pinhole (for IGD:2 only)"},
        {"v2GetFirewallStatus", "-S\n\t\tGet Firewall status (for IGD:2 only)"},
        {"v2GetPinholeTimeout", "-G remote_ip remote_port internal_ip internal_port protocol\n\t\tGet Outbound Pinhole Timeout (for IGD:2 only)"},
    };
    cZKString url, type;
    // The discovery words were dealt with above since they are the way to a gateway; from here on
    // one is needed. For the queue this return counts as not sent, because mRequestKind is still
    // 0.
    if (!GetController(url, type)) {
        output += "NAT controller currently not valid or set\r\n";
        return;
    }
    if (word == "s") {
        GetStatusInfo(url, type);
        output += "NATGetStatusInfo\r\n";
    } else if (word == "c") {
        GetConnectionTypeInfo(url, type);
        output += "NATGetConnectionTypeInfo\r\n";
    } else if (word == "p") {
        cZKUPnPService& cif = mpUPnPDevice->mCIF;
        // This query belongs to the common interface service, so it goes to mCIF and not to the
        // url and type chosen above.
        GetCommonLinkProperties(mpUPnPDevice->GetControlURL(cif), cif.mServiceType);
        output += "NATGetCommonLinkProperties\r\n";
    } else if (word == "e") {
        GetExternalIPAddress(url, type);
        output += "NATGetExternalIP\r\n";
    } else if (word == "n") {
        GetNATRSIPStatus(url, type);
        output += "NATGetNATRSIPStatus\r\n";
    } else if (word == "l") {
        // Starts a listing: OnPacketNATSoap asks for the next index after each good answer, until
        // the gateway answers with an error.
        mEntryIndex = 0;
        GetGenericPortMappingEntry(url, type, 0);
        output += "NATGetGenericPortMappingEntry\r\n";
    } else if (word == "m") {
        GetSpecificPortMappingEntry(url, type);
        output += "NATGetSpecificPortMappingEntry\r\n";
    } else if (word == "a") {
        // Lease 0 keeps this mapping out of the renewals. A good answer still enters it in
        // mMappings, and Purge then deletes it.
        AddPortMapping(url, type, 7777, 7777, "TCP", 0);
        output += "NATAddPortMapping - test TCP port 7777\r\n";
    } else if (word == "d") {
        DeletePortMapping(url, type, 7777, "TCP");
        output += "NATDeletePortMapping - test TCP port 7777\r\n";
    } else if (word == "v2List") {
        GetListOfPortMappings(url, type);
        output += "NATGetListOfPortMappings\r\n";
    } else {
        for (const auto& p : kPinholes) {
            if (word == p[0]) {
                ZKDebugLog("%s", p[1]);
                return;
            }
        }
        output += "USAGE\nnat {cmd}\r\n";
        output += "      no parameter initiates UPnP device discovery\r\n";
        output += "?     help\r\n";
        output += "s     Status Info\r\n";
        output += "c     Connection Type\r\n";
        output += "p     common link properties\r\n";
        output += "e     External IP\r\n";
        output += "n     NAT status\r\n";
        output += "l     List Port Mappings\r\n";
        output += "m     get specific test port mapping info\r\n";
        output += "a     add test port (7777) mapping\r\n";
        output += "d     delete test port (7777) mapping\r\n";
        for (const auto& p : kPinholes) output.AppendFormat("%-22sNA\r\n", p[0]);
        output.AppendFormat("%-22sNA\r\n", "v2List");
    }
}

bool cZKNATClient::SendAction(const char* actionName, uint32 kind, const cZKString& controlURL, const cZKString& serviceType,
                              cConfig& arguments) {
    if (controlURL.Length() == 0 || serviceType.Length() == 0) return false;
    // OnPacketNATSoap reads the answer by this kind and, for a new mapping, by mPendingMapping. It
    // is set before sending, and RunFront takes the change from 0 as the sign that an action went
    // out.
    mRequestKind = kind;
    cZKString envelope;
    const cZKString action(actionName);
    NATSoapBody(envelope, action, serviceType, arguments);
    return SendSoapRequest(controlURL, envelope, action, serviceType);
}

namespace {
tAutoRefCount<cConfig> NewArguments() {
    return tAutoRefCount<cConfig>(cConfig::Create());
}
}  // namespace

bool cZKNATClient::GetStatusInfo(const cZKString& controlURL, const cZKString& serviceType) {
    if (controlURL.Length() == 0 || serviceType.Length() == 0) return false;
    ZKDebugLog("%s(%d) - %s via %s", "GetStatusInfo", (int)kRequestSoapGetStatusInfo, serviceType.GetString(),
               controlURL.GetString());
    tAutoRefCount<cConfig> args = NewArguments();
    return SendAction("GetStatusInfo", kRequestSoapGetStatusInfo, controlURL, serviceType, *args);
}

bool cZKNATClient::GetConnectionTypeInfo(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    return SendAction("GetConnectionTypeInfo", kRequestSoapGetConnectionTypeInfo, controlURL, serviceType, *args);
}

bool cZKNATClient::GetCommonLinkProperties(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    return SendAction("GetCommonLinkProperties", kRequestSoapGetCommonLinkProperties, controlURL, serviceType, *args);
}

bool cZKNATClient::GetExternalIPAddress(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    return SendAction("GetExternalIPAddress", kRequestSoapGetExternalIPAddress, controlURL, serviceType, *args);
}

bool cZKNATClient::GetNATRSIPStatus(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    return SendAction("GetNATRSIPStatus", kRequestSoapGetNATRSIPStatus, controlURL, serviceType, *args);
}

bool cZKNATClient::GetListOfPortMappings(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    args->SetString(Key("NewManage"), "1");
    args->SetString(Key("NewNumberOfPorts"), "1000");
    args->SetString(Key("NewProtocol"), "TCP");
    args->SetString(Key("NewStartPort"), "0");
    args->SetString(Key("NewEndPort"), "65535");
    return SendAction("GetListOfPortMappings", kRequestSoapGetListOfPortMappings, controlURL, serviceType, *args);
}

bool cZKNATClient::GetGenericPortMappingEntry(const cZKString& controlURL, const cZKString& serviceType, uint16 index) {
    tAutoRefCount<cConfig> args = NewArguments();
    args->SetUint32(Key("NewPortMappingIndex"), index);
    return SendAction("GetGenericPortMappingEntry", kRequestSoapGetGenericPortMappingEntry, controlURL, serviceType, *args);
}

bool cZKNATClient::GetSpecificPortMappingEntry(const cZKString& controlURL, const cZKString& serviceType) {
    tAutoRefCount<cConfig> args = NewArguments();
    args->SetString(Key("NewRemoteHost"), "");
    args->SetUint32(Key("NewExternalPort"), 7777);
    args->SetString(Key("NewProtocol"), "TCP");
    return SendAction("GetSpecificPortMappingEntry", kRequestSoapGetSpecificPortMappingEntry, controlURL, serviceType, *args);
}

bool cZKNATClient::AddPortMapping(const cZKString& controlURL, const cZKString& serviceType, uint16 externalPort,
                                  uint16 internalPort, const char* protocol, uint32 leaseSeconds) {
    cIConfig* config = Config();
    cZKString description, client;
    if (config != nullptr) {
        ZK_ASSERT_MSG(config->IsSwitchPresent(Key("NetLanIPAddr")), "cfg.IsSwitchPresent(&kKey_NetLanIPAddr)");
        description = config->GetString(Key("AppName"));
        client = config->GetString(Key("NetLanIPAddr"));
    }
    description += " UPnp";
    tAutoRefCount<cConfig> args = NewArguments();
    args->SetString(Key("NewPortMappingDescription"), description);
    args->SetString(Key("NewInternalClient"), client);
    args->SetString(Key("NewRemoteHost"), "");
    args->SetUint32(Key("NewExternalPort"), externalPort);
    args->SetString(Key("NewProtocol"), protocol);
    args->SetUint32(Key("NewLeaseDuration"), leaseSeconds);
    args->SetUint32(Key("NewInternalPort"), internalPort);
    args->SetString(Key("NewEnabled"), "1");
    // The details wait here until the answer comes, when OnPacketNATSoap files them in mMappings
    // or repeats the request with lease 0. URL and service type are kept too, which lets Purge
    // delete the mapping after the device has been forgotten.
    mPendingMapping.mExternalPort = externalPort;
    mPendingMapping.mInternalPort = internalPort;
    mPendingMapping.mProtocol = strcmp(protocol, "UDP") == 0 ? 1 : 0;
    mPendingMapping.mLeaseSeconds = leaseSeconds;
    mPendingMapping.mControlURL = controlURL;
    mPendingMapping.mServiceType = serviceType;
    return SendAction("AddPortMapping", kRequestSoapAddPortMapping, controlURL, serviceType, *args);
}

bool cZKNATClient::DeletePortMapping(const cZKString& controlURL, const cZKString& serviceType, uint16 externalPort,
                                     const char* protocol) {
    // External port and protocol are enough to name the mapping. mMappings is not touched; Purge
    // clears the list itself after its deletes.
    tAutoRefCount<cConfig> args = NewArguments();
    args->SetString(Key("NewRemoteHost"), "");
    args->SetUint32(Key("NewExternalPort"), externalPort);
    args->SetString(Key("NewProtocol"), protocol);
    return SendAction("DeletePortMapping", kRequestSoapDeletePortMapping, controlURL, serviceType, *args);
}

void cZKNATClient::NATSoapBody(cZKString& envelope, const cZKString& actionName, const cZKString& serviceType,
                               cConfig& arguments) {
    envelope = "<?xml version=\"1.0\"?>\r\n";
    envelope +=
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
    envelope += "<s:Body>";
    envelope.AppendFormat("<u:%s xmlns:u=\"%s\">", actionName.GetString(), XmlEscape(serviceType).GetString());
    // Key names go in as they are and must be valid XML names; the values are escaped because they
    // can hold free text, such as a description built from AppName.
    arguments.ForEach(cIConfig::tConstVisitor([&envelope](const cIAssetKey& key, const cConfigData& data) {
        const char* name = key.GetKeyName();
        envelope.AppendFormat("<%s>", name);
        envelope += XmlEscape(data.GetText());
        envelope.AppendFormat("</%s>", name);
    }));
    envelope.AppendFormat("</u:%s>", actionName.GetString());
    envelope += "</s:Body></s:Envelope>";
    envelope += "\r\n";
}

bool cZKNATClient::SendSoapRequest(const cZKString& controlURL, const cZKString& envelope, const cZKString& actionName,
                                   const cZKString& serviceType) {
    cIConfig* config = Config();
    if (mpNetMan.Get() == nullptr || config == nullptr) return false;
    cZKHttpRequest* made = nullptr;
    if (!mpNetMan->CreateRequestFromUrl(mpNetMan->NextRequestId(), controlURL, cZKHttpRequest::kMethodPost, nullptr,
                                        kIID_cZKHttpRequest, reinterpret_cast<void**>(&made)) ||
        made == nullptr)
        return false;
    tAutoRefCount<cZKHttpRequest> request(made);
    made->Release();
    cIConfig& h = request->Headers();
    cZKString agent;
    agent.Format("Chirpadoo/%d.%d (Linux; x64) ZKNAT/1.0 UPnP/1.0", (int)config->GetUint32(Key("versionMajor"), 0),
                 (int)config->GetUint32(Key("versionMinor"), 0));
    h.SetString(Key("User-Agent"), agent);
    // Each action has a connection of its own that ends with it; OnConnection uses an early end to
    // notice a lost answer.
    h.SetString(Key("Connection"), "Close");
    h.SetString(Key("Cache-Control"), "no-cache");
    h.SetString(Key("Pragma"), "no-cache");
    cZKString soapAction;
    // The quotes are part of the header value. A mapping request to the WAN IP service has
    // urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping between them.
    soapAction.Format("\"%s#%s\"", serviceType.GetString(), actionName.GetString());
    h.SetString(Key("SOAPAction"), soapAction);
    h.SetUint32(Key("Content-Length"), static_cast<uint32>(envelope.Length()));
    request->SetContentType(1);
    request->mBody = envelope;
    tAutoRefCount<cZKLogin> login(new ZK_NEW(kMemNetwork, "cZKLogin") cZKLogin());
    if (login.Get() == nullptr) return false;
    login->SetId(cZKLogin::NextId(*config));
    request->mUserValue = static_cast<int32>(login->GetId());
    if (!mpNetMan->SendRequest(request, tAutoRefCount<cIConfig>(), false) || request->mpConnection.Get() == nullptr) return false;
    login->SetConnection(request->mpConnection);
    // Replaces the login of the request before. A late answer on that older connection no longer
    // matches and is ignored, so it cannot be mistaken for the answer to this one.
    mSoapLogin = login.Get();
    return true;
}

bool cZKNATClient::AddPortMappingFromEvent(cZKEvent_OnNATAddPortMapping* request) {
    if (request == nullptr || request->mKind != cZKEvent_OnNATAddPortMapping::kRequest) return false;
    cZKString url, type;
    // A missing controller or a protocol other than 0 or 1 fails here. RunFront turns that into a
    // failed try, so the requester hears of it after the last one.
    if (!GetController(url, type) || (request->mProtocol != 0 && request->mProtocol != 1)) return false;
    cIConfig* config = Config();
    // Read again for each request, renewals included, so a changed setting takes effect at the
    // next one. A setting of 0 asks for a permanent mapping, which QueueRenewals skips.
    const uint32 lease = config != nullptr ? config->GetUint32(Key("NATLeaseSeconds"), kDefaultLeaseSeconds) : kDefaultLeaseSeconds;
    return AddPortMapping(url, type, request->mExternalPort, request->mInternalPort, request->mProtocol == 1 ? "UDP" : "TCP",
                          lease);
}

void cZKNATClient::OnPacketNATSoap(cZKLogin*, cZKEvent_OnPacket* event) {
    const int32 status = event->GetStatusCode();
    cZkXml_UPnPSoapResponse reader;
    const uint8* body = event->GetPayload();
    const uint64 size = event->GetPayloadSize();
    // Parsed before the status is looked at, because an error answer has its reason in the body,
    // as errorCode.
    const bool parsed = body != nullptr && size > 0 && reader.ParseBytes(reinterpret_cast<const char*>(body), static_cast<size_t>(size));
    cConfig& r = reader.Results();
    auto text = [&r](const char* name) { return r.GetString(Key(name)); };
    if (status != 200) {
        if (mRequestKind == kRequestSoapGetGenericPortMappingEntry) {
            // How the entry listing ends.
            ZKDebugLog("OnPacketNATSoap( kRequestSoapGetGenericPortMappingEntry ) error : status code %d", (int)status);
            if (parsed) {
                r.Dump("OnPacketNATSoap:InternalServerError");
                ZKDebugLog("errorcode         = %s", text("errorCode").GetString());
                ZKDebugLog("errordescription  = %s", text("errorDescription").GetString());
            }
            return;
        }
        ZKDebugLog("OnPacketNATSoap() error : status code %d", (int)status);
        if (parsed) r.Dump("OnPacketNATSoap");
        const uint32 code = parsed ? text("errorCode").ToUint32(10) : 0;
        // The lease test ends the exchange after one repeat: that one goes out with lease 0, so a
        // second 725 falls through to the ordinary failure.
        if (mRequestKind == kRequestSoapAddPortMapping && code == 725 && mPendingMapping.mLeaseSeconds != 0) {
            // OnlyPermanentLeasesSupported: once more with lease 0; Purge still deletes it.
            ZKDebugLog("cZKNATClient: the gateway takes only permanent leases");
            // A copy is needed: AddPortMapping takes the URL and type by reference and writes to
            // mPendingMapping while it uses them.
            const cMapping m = mPendingMapping;
            if (AddPortMapping(m.mControlURL, m.mServiceType, m.mExternalPort, m.mInternalPort, m.mProtocol == 1 ? "UDP" : "TCP", 0)) {
                // The repeat belongs to the same try: mInFlight stays on and mTries does not grow,
                // but the wait starts anew.
                mWaitSince = ZKNetNowMs();
                return;
            }
        }
        if (mState == kStateAct && mInFlight) SendMessage(kMsgActionFailed);
        return;
    }
    cIZKPacketHeader* framing = event->mpPacket->GetHeader();
    if (framing != nullptr && framing->GetPartIndex() == 0) {
        cZKNetResponse* view = nullptr;
        if (framing->QueryResponse(cZKNetResponse::kIID, reinterpret_cast<void**>(&view)) && view != nullptr) {
            if (cZKHttpResponse* http = dynamic_cast<cZKHttpResponse*>(view)) http->mHeaders.Dump("OnPacketNATSoap");
            view->Release();
        }
    }
    if (body != nullptr) ZKDebugLog("[%.*s]", (int)size, reinterpret_cast<const char*>(body));
    // An answer with status 200 that cannot be parsed sends no message. The action then fails when
    // its connection closes or its wait runs out, and FrontFailed decides on another try.
    if (!parsed) return;
    uint32 message = kMsgNone;
    switch (mRequestKind) {
        case kRequestSoapGetStatusInfo: {
            ZKDebugLog("Uptime                = %s", text("NewUptime").GetString());
            ZKDebugLog("ConnectionStatus      = %s", text("NewConnectionStatus").GetString());
            ZKDebugLog("LastConnectionError   = %s", text("NewLastConnectionError").GetString());
            // A link that is still Connecting fails this check and uses up one try of the action.
            message = MatchesPrefixNoCase(text("NewConnectionStatus"), "connected") ? kMsgActionDone : kMsgActionFailed;
            break;
        }
        case kRequestSoapGetConnectionTypeInfo:
            ZKDebugLog("ConnectionType = %s", text("NewConnectionType").GetString());
            message = kMsgActionDone;
            break;
        case kRequestSoapGetCommonLinkProperties:
            r.Dump("kRequestSoapGetCommonLinkProperties");
            message = MatchesPrefixNoCase(text("NewPhysicalLinkStatus"), "up") ? kMsgActionDone : kMsgActionFailed;
            break;
        case kRequestSoapGetExternalIPAddress: {
            const cZKString ip = text("NewExternalIPAddress");
            ZKDebugLog("external ip = %s", ip.GetString());
            if (cIConfig* config = Config()) {
                config->SetString(Key("NetWanIPAddr"), ip);
                config->SetUint32(Key("NetWanIP"), ZKNet::ParseIPv4(ip));
            }
            message = kMsgActionDone;
            break;
        }
        case kRequestSoapGetNATRSIPStatus:
            ZKDebugLog("RSIP Available = %s", text("NewRSIPAvailable").GetString());
            ZKDebugLog("NAT Enabled = %s", text("NewNATEnabled").GetString());
            message = text("NewNATEnabled").ToUint32(10) != 0 ? kMsgActionDone : kMsgActionFailed;
            // Set before the message goes out at the end, because FrontFailed reads it during that
            // call. An answer of 0 sets it, while 1 gives the done message and clears it.
            mNatDisabledAnswer = message == kMsgActionFailed;
            break;
        case kRequestSoapGetListOfPortMappings:
            r.Dump("kRequestSoapGetListOfPortMappings");
            break;
        case kRequestSoapGetGenericPortMappingEntry: {
            ZKDebugLog("RemoteHost        = %s", text("NewRemoteHost").GetString());
            ZKDebugLog("ExternalPort      = %s", text("NewExternalPort").GetString());
            ZKDebugLog("Protocol          = %s", text("NewProtocol").GetString());
            ZKDebugLog("InternalClient    = %s", text("NewInternalClient").GetString());
            ZKDebugLog("InternalPort      = %s", text("NewInternalPort").GetString());
            ZKDebugLog("Enabled           = %s", text("NewEnabled").GetString());
            ZKDebugLog("Description       = %s", text("NewPortMappingDescription").GetString());
            ZKDebugLog("LeaseDuration     = %s", text("NewLeaseDuration").GetString());
            mEntryIndex = static_cast<uint16>(mEntryIndex + 1);
            // The device may have been dropped by a restart since the listing began; the listing
            // then ends here.
            if (mpUPnPDevice.Get() != nullptr)
                GetGenericPortMappingEntry(mpUPnPDevice->GetControlURL(mpUPnPDevice->mWANIP), mpUPnPDevice->mWANIP.mServiceType,
                                           mEntryIndex);
            break;
        }
        case kRequestSoapGetSpecificPortMappingEntry:
            ZKDebugLog("InternalClient    = %s", text("NewInternalClient").GetString());
            ZKDebugLog("InternalPort      = %s", text("NewInternalPort").GetString());
            ZKDebugLog("Enabled           = %s", text("NewEnabled").GetString());
            ZKDebugLog("Description       = %s", text("NewPortMappingDescription").GetString());
            ZKDebugLog("LeaseDuration     = %s", text("NewLeaseDuration").GetString());
            break;
        case kRequestSoapAddPortMapping: {
            r.Dump("kRequestSoapAddPortMapping");
            const cMapping& m = mPendingMapping;
            // External port and protocol identify a mapping: TCP 7777 and UDP 7777 are two, while
            // a renewal finds its entry and adds none.
            bool known = false;
            for (const cMapping& held : mMappings)
                known = known || (held.mExternalPort == m.mExternalPort && held.mProtocol == m.mProtocol);
            if (!known) {
                mMappings.push_back(m);
                // Half the lease, as in QueueRenewals. A timer already running is left alone,
                // since QueueRenewals takes in all the timed mappings when it comes due.
                if (m.mLeaseSeconds != 0 && mNextRenewal == 0) mNextRenewal = ZKNetNowMs() + static_cast<uint64>(m.mLeaseSeconds) * 500;
            }
            // The requester is told before kMsgActionDone is sent, as FrontDone removes the action
            // and with it the event held there. While mInFlight is on, the front action is the one
            // that was sent.
            if (mState == kStateAct && mInFlight && !mActions.empty() && mActions.front().mWord == "apm" && !mActions.front().mRenew)
                PostMappingResult(mActions.front().mpEvent, true);
            message = kMsgActionDone;
            break;
        }
        case kRequestSoapDeletePortMapping:
            r.Dump("kRequestSoapDeletePortMapping");
            break;
        default:
            ZKDebugLog("generic soap response handler for current action(%d)", (int)mRequestKind);
            r.Dump("OnPacketNATSoap(default)");
            break;
    }
    // Only an action the queue sent moves the queue on.
    if (message != kMsgNone && mState == kStateAct && mInFlight) SendMessage(message);
}
