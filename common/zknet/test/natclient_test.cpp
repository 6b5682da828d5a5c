// The UPnP client: the description reader, control URLs and the debug commands on their own, and
// the whole machine against a stand-in gateway (python3: SSDP on a loopback UDP port, HTTP for
// the description and SOAP), with fake route tables so that 127.0.0.1 is the LAN gateway.
#include <json/json.h>

#include "fake_netqueries.h"
#include "net_test_support.h"
#include "zkassert_capture.h"
#include "zkconfigevent.h"
#include "zknatclient.h"
#include "zktime_fake.h"
#include "zktest_paths.h"

using namespace nettest;

namespace {

const char kNestedDescription[] =
    "<?xml version=\"1.0\"?><root><device><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>x</serviceId><controlURL>/ctl/cif</controlURL><eventSubURL>/evt/cif</eventSubURL>"
    "<SCPDURL>/cif.xml</SCPDURL></service></serviceList><deviceList><device><deviceList><device>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>/control/wanip</controlURL><eventSubURL>/evt/ip</eventSubURL><SCPDURL>/ip.xml</SCPDURL>"
    "</service><service><controlURL>/no/type</controlURL><eventSubURL>/e</eventSubURL><SCPDURL>/s</SCPDURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

tAutoRefCount<cZKUPnPDevice> NewDevice(const char* location) {
    tAutoRefCount<cZKUPnPDevice> d(new ZK_NEW(kMemNetwork, "cZKUPnPDevice") cZKUPnPDevice());
    d->mSearchTarget = "urn:schemas-upnp-org:service:WANIPConnection:1";
    d->mLocation = location;
    d->mRootURL = "http://192.168.1.1:5000";
    return d;
}

TEST(UPnPDevice, NestedServicesAreFoundAndControlUrlsStayOnTheGateway) {
    auto d = NewDevice("http://192.168.1.1:5000/desc/root.xml");
    cZkXml_UPnPDevice reader(d);
    ASSERT_TRUE(reader.ParseBytes(kNestedDescription, sizeof(kNestedDescription) - 1));
    EXPECT_TRUE(d->mCIF.IsComplete());
    EXPECT_TRUE(d->mWANIP.IsComplete());
    EXPECT_FALSE(d->mWANPPP.IsComplete());
    EXPECT_EQ(d->mWANIP.mControlPath, "/control/wanip");
    EXPECT_TRUE(d->IsValid());
    EXPECT_EQ(d->GetControlURL(d->mWANIP), "http://192.168.1.1:5000/control/wanip");
    d->Dump();

    struct {
        const char* mPath;
        const char* mExpected;
    } cases[] = {
        {"/ctl/x", "http://192.168.1.1:5000/ctl/x"},
        {"ctl/y", "http://192.168.1.1:5000/desc/ctl/y"},
        {"http://192.168.1.1:49000/ctl/z", "http://192.168.1.1:49000/ctl/z"},
        {"http://10.9.9.9/steal", ""},
    };
    for (const auto& c : cases) {
        cZKUPnPService s;
        s.mControlPath = c.mPath;
        EXPECT_EQ(std::string(d->GetControlURL(s).GetString()), c.mExpected) << c.mPath;
    }

    // Without the common-interface service the device is not valid; WANPPP alone is enough.
    auto ppp = NewDevice("http://192.168.1.1:5000/d.xml");
    ppp->mCIF = d->mCIF;
    EXPECT_FALSE(ppp->IsValid());
    ppp->mWANPPP = d->mWANIP;
    EXPECT_TRUE(ppp->IsValid());
}

TEST(UPnPSoap, AnswerReaderKeepsElementTextsOnly) {
    const char answer[] =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope><s:Body>\n<u:R>\n <NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>\n"
        " <NewNATEnabled>1</NewNATEnabled>\n</u:R></s:Body></s:Envelope>";
    cZkXml_UPnPSoapResponse reader;
    ASSERT_TRUE(reader.ParseBytes(answer, sizeof(answer) - 1));
    EXPECT_EQ(reader.Results().GetString(cAssetKey::FromText("NewExternalIPAddress")), "203.0.113.7");
    EXPECT_EQ(reader.Results().GetString(cAssetKey::FromText("NewNATEnabled")), "1");
}

TEST(UPnPClient, CommandsWithoutAControllerAndTheUsageText) {
    cZKNATClient client;
    EXPECT_EQ(client.GetMessage(), cZKNATClient::kMsgInitial);
    cZKString out;
    client.RunAction(cZKString("s"), out);
    EXPECT_EQ(out, "NAT controller currently not valid or set\r\n");
    cZKString url, type;
    EXPECT_FALSE(client.GetController(url, type));
    EXPECT_TRUE(client.Purge());  // without Init: nothing to do
    client.Update(0);
    EXPECT_EQ(client.GetMessage(), cZKNATClient::kMsgNone);
}

// What the client posted, seen on the main thread.
class cNatSeen : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    uint32 OnMapping(cZKEvent_OnNATAddPortMapping* e) {
        if (e->mKind == cZKEvent_OnNATAddPortMapping::kResult) mResults.push_back(*e);
        return 0;
    }
    uint32 OnConfig(cZKEvent_OnConfig* e) {
        mConfigKeys.push_back(e->mKey.GetKeyName());
        return 0;
    }
    struct cResult {
        int32 mSuccess, mCookie;
        uint16 mExternal, mInternal;
        int32 mProtocol;
        cResult(const cZKEvent_OnNATAddPortMapping& e)
            : mSuccess(e.mSuccess), mCookie(e.mCookie), mExternal(e.mExternalPort), mInternal(e.mInternalPort), mProtocol(e.mProtocol) {}
    };
    std::vector<cResult> mResults;
    std::vector<std::string> mConfigKeys;
};

class NatClient : public cNetFixture {
protected:
    void SetUp() override {
        if (UsesFakeClock()) {
            mClock = std::make_unique<cZKFakeClock>();
            ZKNet::SetClock(mClock.get());
        }
        mPrevious = ZKPlatform::SetNetQueries(&mNetTables);
        mRootMock = MakeTempFolder();
        ASSERT_FALSE(mRootMock.empty());
    }
    // Starts the gateway stand-in with a script of answers, then the framework and the client.
    void Start(const std::string& script = "{}") {
        const std::string config = mRootMock + "/mock.json";
        mLog = mRootMock + "/mock.log";
        const std::string ports = mRootMock + "/ports.json";
        WriteFile(config, "{\"log\": \"" + mLog + "\", \"ports\": \"" + ports + "\", \"script\": " + script + "}");
        ASSERT_TRUE(mMock.Start("exec python3 " + zktest::SourcePath("common/zknet/test/upnp_gateway_mock.py") + " '" + config + "'"));
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ports); }));
        Json::Value p;
        std::istringstream(ReadFile(ports)) >> p;
        mUdpPort = static_cast<uint16>(p["udp"].asUInt());
        mHttpPort = static_cast<uint16>(p["http"].asUInt());
        mNetTables.mGroup = "127.0.0.1";
        mNetTables.mGroupPort = mUdpPort;

        cNetFixture::SetUp();
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        mConfig->SetBool(cAssetKey::FromText("NATEnabled"), true);
        SetText("AppName", "Chirp&Co <Test>");
        mConfig->SetUint32(cAssetKey::FromText("NATLeaseSeconds"), 600);
        mSeen = new ZK_NEW(kMemMisc, "cNatSeen") cNatSeen();
        mMappingCb = NewCallback<cNatSeen, cZKEvent_OnNATAddPortMapping>(mSeen.Get(), &cNatSeen::OnMapping, {}, "seen.map");
        mConfigCb = NewCallback<cNatSeen, cZKEvent_OnConfig>(mSeen.Get(), &cNatSeen::OnConfig, {}, "seen.config");
        mHandler->AddHandler(kEID_OnNATAddPortMapping, cIZKEvent::kPriorityDefault, mMappingCb);
        mHandler->AddHandler(kEID_OnConfig, cIZKEvent::kPriorityDefault, mConfigCb);
        mClient = new ZK_NEW(kMemNetwork, "cZKNATClient") cZKNATClient();
        ASSERT_TRUE(mClient->Init());
    }
    void TearDown() override {
        if (mClient.Get() != nullptr) mClient->Purge();
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(kEID_OnNATAddPortMapping, mMappingCb);
            mHandler->RemoveHandler(kEID_OnConfig, mConfigCb);
        }
        mMock.Stop();
        mMock.Wait(20000);
        if (mFw != nullptr) cNetFixture::TearDown();
        mClient = nullptr;
        ZKPlatform::SetNetQueries(mPrevious);
        ZKNet::SetClock(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(mRootMock, ignored);
    }
    virtual bool UsesFakeClock() const { return false; }

    void PostMappingRequest(int32 cookie, uint16 external, uint16 internal, int32 protocol) {
        tAutoRefCount<cZKEvent_OnNATAddPortMapping> e(
            new ZK_NEW_TOP(kMemEvents, "cZKEvent_OnNATAddPortMapping") cZKEvent_OnNATAddPortMapping());
        e->mKind = cZKEvent_OnNATAddPortMapping::kRequest;
        e->mCookie = cookie;
        e->mExternalPort = external;
        e->mInternalPort = internal;
        e->mProtocol = protocol;
        ASSERT_TRUE(mHandler->PostEvent(e));
    }

    // Runs the application's ticks until `done` holds.
    bool Run(const std::function<bool()>& done) {
        return Pump([&] {
            mClient->Update(++mTicks);
            return done();
        });
    }

    // The stand-in's lines so far; the file is read while the stand-in writes it, so a last
    // line not ended yet is left for the next look.
    std::vector<Json::Value> MockLog() {
        std::vector<Json::Value> out;
        std::string text = ReadFile(mLog);
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            Json::Value v;
            std::istringstream(line) >> v;
            out.push_back(v);
        }
        return out;
    }
    std::vector<Json::Value> Soap(const std::string& action = std::string()) {
        std::vector<Json::Value> out;
        for (const auto& v : MockLog())
            if (v["kind"].asString() == "soap" && (action.empty() || v["action"].asString() == action)) out.push_back(v);
        return out;
    }
    std::vector<std::string> SoapActions() {
        std::vector<std::string> out;
        for (const auto& v : Soap()) out.push_back(v["action"].asString());
        return out;
    }
    std::string Envelope(const char* action, const char* service, const std::string& arguments) {
        return std::string("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
               action + " xmlns:u=\"" + service + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>\r\n";
    }
    std::string AddPortMappingArguments(const char* lease) {
        return std::string("<NewPortMappingDescription>Chirp&amp;Co &lt;Test&gt; UPnp</NewPortMappingDescription>"
                           "<NewInternalClient>127.0.0.2</NewInternalClient><NewRemoteHost></NewRemoteHost>"
                           "<NewExternalPort>8443</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                           "<NewLeaseDuration>") +
               lease + "</NewLeaseDuration><NewInternalPort>8443</NewInternalPort><NewEnabled>1</NewEnabled>";
    }

    std::unique_ptr<cZKFakeClock> mClock;
    cLoopbackNet mNetTables{"127.0.0.2"};
    ZKPlatform::cINetQueries* mPrevious = nullptr;
    std::string mRootMock;
    std::string mLog;
    cPeer mMock;
    uint16 mUdpPort = 0;
    uint16 mHttpPort = 0;
    tAutoRefCount<cZKNATClient> mClient;
    tAutoRefCount<cNatSeen> mSeen;
    tAutoRefCount<CallbackBase> mMappingCb;
    tAutoRefCount<CallbackBase> mConfigCb;
    uint32 mTicks = 0;
};

const char kWanIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST_F(NatClient, DiscoversTheGatewayRunsTheQueueAndMapsAPortRequestedEarly) {
    Start();
    // Posted while discovery is still under way: it waits and runs first.
    PostMappingRequest(17, 8443, 8443, cZKEvent_OnNATAddPortMapping::kTCP);
    ASSERT_TRUE(Run([&] { return mClient->GetState() == cZKNATClient::kStateAct && mClient->GetActionCount() == 0; }));
    ASSERT_TRUE(Run([&] { return !mSeen->mResults.empty() && mSeen->mConfigKeys.size() >= 2; }));

    // The M-SEARCH, byte for byte.
    const auto log = MockLog();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log[0]["kind"].asString(), "udp");
    std::string search;
    {
        cZKString decoded;
        const std::string b64 = log[0]["data"].asString();
        // Decoded by python's twin: the log keeps base64 so that CR LF survive.
        std::string cmd = "printf %s '" + b64 + "' | base64 -d > '" + mRootMock + "/msearch.bin'";
        ASSERT_EQ(Shell(cmd), 0);
        search = ReadFile(mRootMock + "/msearch.bin");
    }
    const std::string expected = "M-SEARCH * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(mUdpPort) +
                                 "\r\nMX: 30\r\nST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
                                 "MAN: \"ssdp:discover\"\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n"
                                 "Accept: image/gif, image/png, image/jpeg, application/json, application/ecmascript, "
                                 "application/xaml+xml, */*\r\nPragma: no-cache\r\n"
                                 "User-Agent: Chirpadoo/0.0 (Linux; x64)\r\nAccept-Language: en-CA,en\r\n\r\n";
    EXPECT_EQ(search, expected);
    // The socket is bound on the route interface with the port it sends to.
    EXPECT_EQ(log[0]["from"][0].asString(), "127.0.0.2");
    EXPECT_EQ(log[0]["from"][1].asUInt(), mUdpPort);

    // The forged answer from 127.0.0.3 was ignored: the gateway's description was read.
    ASSERT_NE(mClient->GetDevice(), nullptr);
    EXPECT_EQ(mClient->GetDevice()->mLocation, cZKString(("http://127.0.0.1:" + std::to_string(mHttpPort) + "/rootDesc.xml").c_str()));
    for (const auto& v : log) EXPECT_NE(v["path"].asString(), "/rogue.xml");

    // The queue: the early mapping first, then the machine's own five.
    const std::vector<std::string> order = {"AddPortMapping",          "GetStatusInfo",
                                            "GetNATRSIPStatus",        "GetConnectionTypeInfo",
                                            "GetCommonLinkProperties", "GetExternalIPAddress"};
    EXPECT_EQ(SoapActions(), order);
    const auto add = Soap("AddPortMapping");
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0]["body"].asString(), Envelope("AddPortMapping", kWanIp, AddPortMappingArguments("600")));
    EXPECT_EQ(add[0]["path"].asString(), "/ctl/IPConn");
    const std::string head = add[0]["head"].asString();
    EXPECT_NE(head.find("POST /ctl/IPConn HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"), std::string::npos);
    EXPECT_NE(head.find("User-Agent: Chirpadoo/0.0 (Linux; x64) ZKNAT/1.0 UPnP/1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/xml\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos) << head;
    EXPECT_EQ(Soap("GetCommonLinkProperties")[0]["path"].asString(), "/ctl/CmnIfCfg");
    EXPECT_EQ(Soap("GetStatusInfo")[0]["body"].asString(), Envelope("GetStatusInfo", kWanIp, ""));

    ASSERT_EQ(mSeen->mResults.size(), 1u);
    EXPECT_EQ(mSeen->mResults[0].mSuccess, 1);
    EXPECT_EQ(mSeen->mResults[0].mCookie, 17);
    EXPECT_EQ(mSeen->mResults[0].mExternal, 8443);
    EXPECT_EQ(mSeen->mResults[0].mInternal, 8443);
    EXPECT_EQ(mSeen->mResults[0].mProtocol, 0);
    EXPECT_EQ(mConfig->GetString(cAssetKey::FromText("NetWanIPAddr")), "203.0.113.7");
    EXPECT_EQ(mConfig->GetUint32(cAssetKey::FromText("NetWanIP"), 0), ZKNet::ParseIPv4(cZKString("203.0.113.7")));
    EXPECT_TRUE(mConfig->GetBool(cAssetKey::FromText("NATEnabled"), false));
    EXPECT_EQ(mSeen->mConfigKeys, (std::vector<std::string>{"NATEnabled", "NetWanIP"}));
    EXPECT_EQ(mClient->GetMappingCount(), 1u);

    // Shutdown takes the mapping back.
    mClient->Purge();
    ASSERT_TRUE(Pump([&] { return Soap("DeletePortMapping").size() == 1; }));
    EXPECT_EQ(Soap("DeletePortMapping")[0]["body"].asString(),
              Envelope("DeletePortMapping", kWanIp,
                       "<NewRemoteHost></NewRemoteHost><NewExternalPort>8443</NewExternalPort><NewProtocol>TCP</NewProtocol>"));
}

TEST_F(NatClient, FailuresAreRetriedThenDroppedAndPermanentOnlyGatewaysGetLeaseZero) {
    Start("{\"GetStatusInfo\": [{\"status\": 500, \"code\": 501}, {\"status\": 500, \"code\": 501}, {\"status\": 500, \"code\": 501}],"
          " \"GetNATRSIPStatus\": [{\"inner\": \"<NewRSIPAvailable>0</NewRSIPAvailable><NewNATEnabled>0</NewNATEnabled>\"}],"
          " \"AddPortMapping\": [{\"status\": 500, \"code\": 725}]}");
    PostMappingRequest(5, 8443, 8443, cZKEvent_OnNATAddPortMapping::kTCP);
    ASSERT_TRUE(Run([&] { return mClient->GetState() == cZKNATClient::kStateAct && mClient->GetActionCount() == 0; }));
    ASSERT_TRUE(Run([&] { return !mSeen->mResults.empty() && !mSeen->mConfigKeys.empty(); }));

    // 725 to the finite lease: once more with lease 0, which the gateway takes.
    const auto add = Soap("AddPortMapping");
    ASSERT_EQ(add.size(), 2u);
    EXPECT_EQ(add[0]["body"].asString(), Envelope("AddPortMapping", kWanIp, AddPortMappingArguments("600")));
    EXPECT_EQ(add[1]["body"].asString(), Envelope("AddPortMapping", kWanIp, AddPortMappingArguments("0")));
    ASSERT_EQ(mSeen->mResults.size(), 1u);
    EXPECT_EQ(mSeen->mResults[0].mSuccess, 1);
    EXPECT_EQ(mSeen->mResults[0].mCookie, 5);

    // GetStatusInfo failed three times (two retries) and was dropped; the queue went on.
    const std::vector<std::string> order = {"AddPortMapping",        "AddPortMapping",          "GetStatusInfo",
                                            "GetStatusInfo",         "GetStatusInfo",           "GetNATRSIPStatus",
                                            "GetConnectionTypeInfo", "GetCommonLinkProperties", "GetExternalIPAddress"};
    EXPECT_EQ(SoapActions(), order);
    // The gateway does no NAT: the switch goes off and the change is announced.
    EXPECT_FALSE(mConfig->GetBool(cAssetKey::FromText("NATEnabled"), true));
    ASSERT_FALSE(mSeen->mConfigKeys.empty());
    EXPECT_EQ(mSeen->mConfigKeys[0], "NATEnabled");

    // The permanent mapping is still deleted at shutdown.
    mClient->Purge();
    ASSERT_TRUE(Pump([&] { return Soap("DeletePortMapping").size() == 1; }));
}

TEST_F(NatClient, ManyRequestsThatCannotBeSentFailWithoutDeepRecursion) {
    Start();
    // Queued during discovery; none can be sent (protocol 2 is neither TCP nor UDP), so each one
    // fails at once and is retried at once: the machine re-enters itself for every try.
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) PostMappingRequest(1000 + i, 9000, 9000, 2);
    ASSERT_TRUE(Run([&] { return mSeen->mResults.size() == kCount && Soap("GetExternalIPAddress").size() == 1; }));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(mSeen->mResults[i].mSuccess, 0);
        EXPECT_EQ(mSeen->mResults[i].mCookie, 1000 + i);
    }
    EXPECT_TRUE(Soap("AddPortMapping").empty());
    EXPECT_EQ(mClient->GetMappingCount(), 0u);
}

// A gateway that never answers the search: after the M-SEARCH's MX and a margin the client
// starts over with a new socket and searches again.
class NatSearch : public cNetFixture {
protected:
    void SetUp() override {
        mClock = std::make_unique<cZKFakeClock>();
        ZKNet::SetClock(mClock.get());
        mPrevious = ZKPlatform::SetNetQueries(&mNetTables);
        ASSERT_TRUE(mSilent.mBound);
        mNetTables.mGroup = "127.0.0.1";
        mNetTables.mGroupPort = mSilent.mPort;
        cNetFixture::SetUp();
        ASSERT_TRUE(mFw->AddService(kSID_NetMan, mNet.Get(), true));
        mConfig->SetBool(cAssetKey::FromText("NATEnabled"), true);
        mClient = new ZK_NEW(kMemNetwork, "cZKNATClient") cZKNATClient();
    }
    void TearDown() override {
        if (mClient.Get() != nullptr) mClient->Purge();
        cNetFixture::TearDown();
        mClient = nullptr;
        ZKPlatform::SetNetQueries(mPrevious);
        ZKNet::SetClock(nullptr);
    }
    bool SearchArrives() { return mSilent.Receive(nullptr, 0).rfind("M-SEARCH", 0) == 0; }
    std::unique_ptr<cZKFakeClock> mClock;
    cLoopbackNet mNetTables{"127.0.0.2"};
    ZKPlatform::cINetQueries* mPrevious = nullptr;
    cPeerSocket mSilent{"127.0.0.1"};
    tAutoRefCount<cZKNATClient> mClient;
    uint32 mTicks = 0;
};

TEST_F(NatSearch, TheSearchTimesOutAfterMxAndStartsOver) {
    ASSERT_TRUE(mClient->Init());
    ASSERT_TRUE(Pump([&] {
        mClient->Update(++mTicks);
        return SearchArrives();
    }));
    EXPECT_EQ(mClient->GetState(), (uint32)cZKNATClient::kStateSearch);
    // Within the wait nothing happens.
    mClock->AdvanceMs(cZKNATClient::kSearchWaitMs - 1000);
    for (int i = 0; i < 20; ++i) mClient->Update(++mTicks);
    EXPECT_EQ(mClient->GetState(), (uint32)cZKNATClient::kStateSearch);
    EXPECT_FALSE(SearchArrives());
    // Past it: the discovery socket goes, a new one is opened and the search is sent again.
    mClock->AdvanceMs(2000);
    ASSERT_TRUE(Pump([&] {
        mClient->Update(++mTicks);
        return SearchArrives();
    }));
    EXPECT_EQ(mClient->GetState(), (uint32)cZKNATClient::kStateSearch);
}

// The network layer's clock is the test's: the lease renewal comes when the test moves it.
class NatLease : public NatClient {
protected:
    bool UsesFakeClock() const override { return true; }
};

TEST_F(NatLease, MappingsAreRenewedAtHalfTheirLease) {
    Start();
    PostMappingRequest(17, 8443, 8443, cZKEvent_OnNATAddPortMapping::kTCP);
    ASSERT_TRUE(Run([&] { return mClient->GetState() == cZKNATClient::kStateAct && mClient->GetActionCount() == 0; }));
    ASSERT_EQ(Soap("AddPortMapping").size(), 1u);
    // Not yet at half of the 600 s lease.
    mClock->AdvanceMs(299 * 1000);
    for (int i = 0; i < 20; ++i) mClient->Update(++mTicks);
    EXPECT_EQ(mClient->GetActionCount(), 0u);
    mClock->AdvanceMs(2 * 1000);
    ASSERT_TRUE(Run([&] { return Soap("AddPortMapping").size() == 2 && mClient->GetActionCount() == 0; }));
    EXPECT_EQ(Soap("AddPortMapping")[1]["body"].asString(), Envelope("AddPortMapping", kWanIp, AddPortMappingArguments("600")));
    // A renewal reports nothing: the one result is the request's.
    EXPECT_EQ(mSeen->mResults.size(), 1u);
    EXPECT_EQ(mClient->GetMappingCount(), 1u);
}

}  // namespace
