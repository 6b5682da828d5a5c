// The Hue plugin's bridge client: discovery, pairing, the resource reads and the light commands
// over the network manager, and the trust entries of the bridges' certificates.
#include <strings.h>

#include <cctype>

#include "pluginconfig.h"
#include "qxhue.h"
#include "qxhue_discovery.h"
#include "qxhue_pairing.h"
#include "qxhue_request.h"
#include "zkassert.h"
#include "zkhttphelpers.h"
#include "zkhttprequest.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zktls.h"

namespace {

const char* const kResourcePath = "/clip/v2/resource/";

void LogLine(const std::string& line) { ZKLog(6, kLogNETW, "%s", line.c_str()); }
void DebugLine(const std::string& line) { ZKDebugLog("%s", line.c_str()); }

// The 8 characters compared are the same 8 that HostOf skips, so this test has to come before that
// offset is used.
bool IsHttps(const char* url) { return url != nullptr && strncasecmp(url, "https://", 8) == 0; }

// The host of "https://<host>[:port][/...]" as a connection names it (an IPv6 address without
// its brackets); "" when the url is not https.
std::string HostOf(const char* url) {
    if (!IsHttps(url)) return std::string();
    std::string rest(url + 8);
    rest = rest.substr(0, rest.find('/'));
    // For "[fe80::1]:8443" this gives "fe80::1"; the cut at the first colon further down would
    // leave "[fe80". A missing closing bracket gives "", which callers treat as no host.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The length comes from the packet, so the payload needs no terminating zero and may contain zero
// bytes.
std::string Body(cZKEvent_OnPacket* reply) {
    const uint8* payload = reply->GetPayload();
    if (payload == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(payload), reply->GetPayloadSize());
}

// What a failed reply's status means: the HTTP reason phrase, or for status 0 (no HTTP answer
// came) why none came.
std::string Reason(int32 status) {
    if (status == 0) return "no answer from the bridge";
    const cZKString text = ZKNet::GetHttpStatusText(static_cast<uint32>(status));
    return text.GetString() != nullptr ? text.GetString() : "";
}

std::string Reason(cZKEvent_OnPacket* reply) {
    // A refused certificate also arrives as status 0, so it is tested first; otherwise the user
    // would read only that the bridge gave no answer.
    const int32 status = reply->GetStatusCode();
    if (status == 0 && reply->mpConnection.Get() != nullptr && reply->mpConnection->CertificateRefused())
        return "the bridge's certificate changed since it was paired, so nothing was sent (was the bridge reset or "
               "replaced?). To pair it again: on the bridge's page switch \"Pair with this bridge\" off and save, "
               "press the link button on the bridge, then switch it on and save within 30 seconds";
    return Reason(status);
}

// The key is built from the bridge's id and not its address, so a pin outlives a change of
// address. Lower case makes the key the same however the id was written in the row.
cAssetKey PinKey(const cQXHue_Device& bridge) {
    return cAssetKey::FromText(("pin_" + Lower(bridge.mBridgeId.c_str())).c_str());
}

}  // namespace

// --- Trust ---------------------------------------------------------------------------------------

void cQXHue::TrustBridge(const cQXHue_Device& bridge) {
    // Picks one of three kinds of trust for the host, strongest setting first: the configured CA
    // file, then the pin saved at pairing, then learning the certificate on first contact. Only
    // the last depends on mTrustedHosts, so the first two are applied again on every call.
    const std::string host = HostOf(bridge.mUrl.c_str());
    if (host.empty() || mConfig.Get() == nullptr) return;
    const cZKString caFile = Setting("bridge_ca_file");
    const cZKString pin(mConfig->GetString(PinKey(bridge)));
    if (caFile.Length() > 0) {
        // The maker's scheme: the bridge's certificate carries its id as the name.
        ZKTls::AddHostTrust(host, caFile.GetString(), Lower(bridge.mBridgeId.c_str()));
    } else if (pin.Length() > 0) {
        ZKTls::AddHostPin(host, pin.GetString());
    } else if (mTrustedHosts.count(host) == 0) {
        // Trust on first use, as the maker advises; a pin learnt before the pairing is kept.
        ZKTls::AddHostLearnPin(host);
    }
    // SendBridge looks here before each request. A bridge that moved to another address has a host
    // not yet in the set, and so gets its entry before anything is sent to it.
    mTrustedHosts.insert(host);
}

void cQXHue::TrustAllBridges() {
    cQXHue_Device rows;
    cDBPredicate all;
    all.mWhere = cZKString("type='bridge'");
    rows.SelectAll(all, [this, &rows] {
        TrustBridge(rows);
        return true;
    });
}

void cQXHue::ForgetBridgeTrust(const cQXHue_Device& bridge) {
    const std::string host = HostOf(bridge.mUrl.c_str());
    // The saved pin has to go before TrustBridge runs below, or the old certificate would be
    // pinned again. The configuration is written only when there was a pin to remove.
    if (mConfig.Get() != nullptr && mConfig->Remove(PinKey(bridge))) static_cast<cPluginConfig*>(mConfig.Get())->Save();
    if (host.empty()) return;
    ZKTls::RemoveHostTrust(host);
    // Without this erase TrustBridge would take the host as known and skip the learning branch,
    // leaving the host without an entry after RemoveHostTrust.
    mTrustedHosts.erase(host);
    TrustBridge(bridge);
}

// --- Requests ------------------------------------------------------------------------------------

bool cQXHue::SendBridge(const cQXHue_Device& bridge, uint32 method, const char* path, const cZKString& body, bool keyed,
                        bool withContext, tReply reply) {
    // A false result means no request was handed over by this method's own checks or that the
    // manager declined it; callers then log and do their own clean-up.
    if (mNetMan.Get() == nullptr || !mLife) return false;
    // The key, and the pairing reply that carries it, travel over TLS only.
    if (!IsHttps(bridge.mUrl.c_str())) return false;
    // Trust has to be in place before the connection is opened, so a host met for the first time
    // gets its entry here.
    if (mTrustedHosts.count(HostOf(bridge.mUrl.c_str())) == 0) TrustBridge(bridge);
    cZKString url(bridge.mUrl.c_str());
    url.Append(path);
    cIZKNetMan::tCustomiser customiser;
    // Pairing is sent without a key, since it is the request that obtains one; the resource reads
    // ask for it.
    if (keyed) customiser = qxhue::KeyCustomiser(bridge.mToken.c_str());
    tAutoRefCount<cIObject> context;
    if (withContext) {
        // The request carries the bridge's row id as its context. ContextRow reads it back when
        // the reply comes, so no pointer to the caller's record has to last that long.
        tAutoRefCount<cRecord> record(new ZK_NEW(kMemEvents, "cRecord") cRecord(bridge.mId.Get()));
        context = record.Get();
    }
    // The completion shares ownership of cLife and does not capture this, so the plugin pointer
    // can still be tested when the reply comes after the plugin has gone.
    std::shared_ptr<cLife> life = mLife;
    auto completion = [life, reply](cZKEvent_OnPacket* e) -> int {
        // Nothing of the plugin runs once it was shut down while the request was out.
        if (life->mPlugin != nullptr && e != nullptr) {
            reply(*life->mPlugin, e);
            ++life->mPlugin->mRepliesHandled;
        }
        return 1;
    };
    return mNetMan->SendHTTP(customiser, method, url, cZKString(), body, cZKString("application/json"), completion,
                             context, false);
}

// Returns 0 when the request has no context to be found, which the reply handlers treat as a lost
// request.
uint32 cQXHue::ContextRow(cZKEvent_OnPacket* reply) {
    cIObject* context = nullptr;
    if (mNetMan.Get() == nullptr || reply->mpPacket.Get() == nullptr ||
        !mNetMan->GetRequestContext(reply->mpPacket->GetRequestId(), cIObject::kIID, reinterpret_cast<void**>(&context)) ||
        context == nullptr)
        return 0;
    // The cast relies on SendBridge attaching a cRecord as context. The row id is copied out
    // before Release, because the record may be destroyed with that reference.
    const uint32 row = static_cast<cRecord*>(context)->mRowId;
    context->Release();
    return row;
}

namespace {
// A reply whose request lost its context: one line and one assertion report.
void MissingContext(const char* name) {
    const std::string line = std::string(name) + " --- MISSING Context";
    ZKLog(6, kLogNETW, "%s", line.c_str());
    ZK_ASSERT_MSG(false, line.c_str());
}
}  // namespace

// Goes to the network manager directly, because there is no bridge row yet to take an address, key
// or trust from. A non-empty discovery_url setting replaces the default address.
void cQXHue::API_GetHubIPAddress() {
    if (mNetMan.Get() == nullptr || !mLife) return;
    const cZKString url = Setting("discovery_url").Length() > 0 ? Setting("discovery_url") : cZKString(kDiscoveryDefault);
    std::shared_ptr<cLife> life = mLife;
    mNetMan->SendHTTP({}, cZKHttpRequest::kMethodGet, url, cZKString(), cZKString(), cZKString(),
                      [life](cZKEvent_OnPacket* e) -> int {
                          if (life->mPlugin == nullptr || e == nullptr) return 1;
                          life->mPlugin->OnDiscoveryReply(e);
                          ++life->mPlugin->mRepliesHandled;
                          return 1;
                      },
                      tAutoRefCount<cIObject>(), false);
}

void cQXHue::OnDiscoveryReply(cZKEvent_OnPacket* reply) {
    const int32 status = reply->GetStatusCode();
    // The rows are brought up to date first, so that TrustAllBridges then covers bridges just
    // added and those whose address changed.
    qxhue::ApplyDiscovery(status, Reason(status), Body(reply), LogLine);
    TrustAllBridges();
}

void cQXHue::API_AuthorizeBridge(cQXHue_Device& bridge, const cZKString& deviceType) {
    const std::string body = qxhue::PairingBody(deviceType.GetString() != nullptr ? deviceType.GetString() : "");
    // Sent without a key but with the row as context: the reply is matched to its bridge by that
    // row, not by the bridge reference passed in here.
    if (!SendBridge(bridge, cZKHttpRequest::kMethodPost, "/api", cZKString(body.c_str()), false, true,
                    [](cQXHue& self, cZKEvent_OnPacket* reply) {
                        self.OnPairingReply(reply->GetStatusCode(), Body(reply), self.ContextRow(reply), Reason(reply));
                    }))
        LogLine("cQXHue::API_AuthorizeBridge() request failed");
}

void cQXHue::OnPairingReply(int32 status, const std::string& body, uint32 row, const std::string& reason) {
    // Only a successful reply needs its row, as there is a key to store. A failed one goes on to
    // ApplyPairing even with row 0, so that its reason is still reported.
    if (status == 200 && row == 0) {
        MissingContext("API_AuthorizeBridge");
        return;
    }
    qxhue::cPairingSinks sinks;
    sinks.log = LogLine;
    sinks.debug = DebugLine;
    sinks.alert = [this](const std::string& message) { SendAlert(message); };
    sinks.paired = [this](cQXHue_Device& bridge) {
        // The certificate the pairing went over is the one this bridge is known by from now on.
        const std::string pin = ZKTls::GetHostPin(HostOf(bridge.mUrl.c_str()));
        // With a CA file configured no pin is stored, because TrustBridge would prefer the file
        // anyway. Otherwise the saved pin replaces learning the next time TrustBridge runs for
        // this bridge, also after a restart.
        if (Setting("bridge_ca_file").Length() == 0 && !pin.empty() && mConfig.Get() != nullptr) {
            mConfig->SetString(PinKey(bridge), pin.c_str());
            static_cast<cPluginConfig*>(mConfig.Get())->Save();
        }
        // Starts the chain of reads: bridge, devices, rooms, scenes, each sent from the reply to
        // the one before.
        API_ResourceBridge(bridge);
    };
    qxhue::ApplyPairing(status, reason.empty() ? Reason(status) : reason, body, row, sinks);
}

qxhue::cReadSinks cQXHue::Sinks() { return {LogLine, DebugLine}; }

namespace {
// Gives the last part of the path, so kRooms becomes "/clip/v2/resource/room" in SendRead. The
// return after the switch is reached only by a value outside the four enumerators.
const char* ReadPath(qxhue::eHueRead read) {
    switch (read) {
        case qxhue::eHueRead::kBridge: return "bridge";
        case qxhue::eHueRead::kDevices: return "device";
        case qxhue::eHueRead::kRooms: return "room";
        case qxhue::eHueRead::kScenes: return "scene";
    }
    return "";
}
}  // namespace

void cQXHue::SendRead(qxhue::eHueRead read, cQXHue_Device& bridge) {
    // Announced before the send, so the start event precedes the completion event even if the
    // reply comes at once. The completion is set in OnReadReply, or below when the request could
    // not be sent.
    if (read == qxhue::eHueRead::kDevices) SetNextEvent(qxhue::kEventOnResourceDevice);
    const std::string path = std::string(kResourcePath) + ReadPath(read);
    if (SendBridge(bridge, cZKHttpRequest::kMethodGet, path.c_str(), cZKString(), true, true,
                   [read](cQXHue& self, cZKEvent_OnPacket* reply) {
                       self.OnReadReply(read, reply->GetStatusCode(), Body(reply), self.ContextRow(reply), Reason(reply));
                   }))
        return;
    // The bridge read raised no start event, so it must leave without the completion event that
    // ends this method.
    if (read == qxhue::eHueRead::kBridge) {
        LogLine("cQXHue::API_ResourceBridge() request failed");
        return;
    }
    LogLine("cQXHue::API_ResourceDevices() request failed");
    SetNextEvent(qxhue::kEventOnResourceDeviceComplete);
}

void cQXHue::API_ResourceBridge(cQXHue_Device& bridge) { SendRead(qxhue::eHueRead::kBridge, bridge); }
void cQXHue::API_ResourceDevices(cQXHue_Device& bridge) { SendRead(qxhue::eHueRead::kDevices, bridge); }
void cQXHue::API_ResourceRooms(cQXHue_Device& bridge) { SendRead(qxhue::eHueRead::kRooms, bridge); }
void cQXHue::API_ResourceScenes(cQXHue_Device& bridge) { SendRead(qxhue::eHueRead::kScenes, bridge); }

void cQXHue::OnReadReply(qxhue::eHueRead read, int32 status, const std::string& body, uint32 row,
                         const std::string& reason) {
    // As with pairing, a failed status passes through even without a row, so that ApplyRead
    // receives the reason.
    if (status == 200 && row == 0) {
        // No event either: the count of pending reads cannot be trusted for a lost request.
        MissingContext(read == qxhue::eHueRead::kBridge ? "API_ResourceBridge" : "API_ResourceDevices");
        return;
    }
    if (read == qxhue::eHueRead::kBridge && status == 200) DebugLine(body);
    cQXHue_Device bridge;
    // The record passed in here is the one the next request is sent to, so ApplyRead has to leave
    // the bridge in it when it returns true.
    const bool next = qxhue::ApplyRead(read, status, reason.empty() ? Reason(status) : reason, body, row, bridge, Sinks());
    // At most one of these applies, as read does not change. Scenes have no successor, so the
    // chain ends there.
    if (next) {
        if (read == qxhue::eHueRead::kBridge) API_ResourceDevices(bridge);
        if (read == qxhue::eHueRead::kDevices) API_ResourceRooms(bridge);
        if (read == qxhue::eHueRead::kRooms) API_ResourceScenes(bridge);
    }
    // Set whatever the status was, so a device read that failed is counted as finished too.
    if (read == qxhue::eHueRead::kDevices) SetNextEvent(qxhue::kEventOnResourceDeviceComplete);
}

void cQXHue::OnSwitchReply(cZKEvent_OnPacket* reply) {
    // The outcome of a switch command is only logged; no row is changed by it. The body goes to
    // the debug log for every status, the error line only for a failure.
    const std::string body = Body(reply);
    DebugLine(body);
    const int32 status = reply->GetStatusCode();
    if (status != 200)
        LogLine("cQXHue::API_GroupOnOff() err: " + std::to_string(status) + " " + Reason(reply));
}

void cQXHue::ReadBridges() {
    ZKLog(6, kLogNETW, "QXHue : kEventOnGetDevices");
    // Paired bridges only: a row without a key is asked nothing.
    cQXHue_Device rows;
    cDBPredicate paired;
    paired.mWhere = cZKString("type='bridge' AND token<>''");
    // The select reuses one record for every row, so each is copied out. The requests start only
    // after the select has finished, not from inside its callback.
    std::vector<cQXHue_Device> bridges;
    rows.SelectAll(paired, [&] {
        bridges.push_back(rows);
        return true;
    });
    // Starts at the devices, leaving out the bridge read that follows a pairing.
    for (cQXHue_Device& bridge : bridges) API_ResourceDevices(bridge);
}
