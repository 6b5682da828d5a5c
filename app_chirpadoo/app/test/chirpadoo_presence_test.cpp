// Channel presence, viewer statistics, the dashboard feeds and the viewers widget, the streamer
// record and the route table: the application on a real database file, the real event handler
// and script service, and a websocket server stand-in that records what was sent.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../chirpadoo/test/qxtables_test_support.h"
#include "chirpadoo_app.h"
#include "config_model.h"
#include "dbtest_failingwrites.h"
#include "qxevents.h"
#include "qxplugin_services.h"
#include "qxtemplate.h"
#include "qxviewer_model.h"
#include "qxviewerstat_model.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zkassert_capture.h"
#include "zknatclient.h"
#include "zknetevents.h"

namespace {

// What the application posts for others: greetings and streamer announcements.
class cListener : public tAtomicUnknown<cIObject> {
public:
    static constexpr uint32 kIID = kIID_cIObject;
    // Copies the strings out of the event, since the tests read mMsgs after the event has been
    // delivered and may be gone. The loop then renders the text once per simulated reader, so
    // mSaid grows by mReaders for each message and stays empty when mReaders is 0.
    uint32 OnMsg(cChannelMsg* e) {
        mMsgs.push_back({e->mService.GetString(), e->mTargetService.GetString(), e->mText.GetString(), e->mFlags});
        // Stands for as many receivers that show or send the line as it is said.
        for (int i = 0; i < mReaders; ++i) mSaid.push_back(QXSaidText(*e).GetString());
        return 0;
    }
    // Taken both for a new streamer record and for a renamed one, so a test sees two pairs with
    // the same id after a rename.
    uint32 OnUser(cUserCreate* e) {
        mUsers.emplace_back(e->mViewerId, e->mNick.GetString());
        return 0;
    }
    uint32 OnStatus(cApplicationStatus* e) {
        mStatuses.push_back(e->mStatus);
        return 0;
    }
    // Events of this id have a kind, and anything but a request is passed over. A recorded entry
    // is {cookie, external port, internal port, protocol}.
    uint32 OnMapping(cZKEvent_OnNATAddPortMapping* e) {
        if (e->mKind == cZKEvent_OnNATAddPortMapping::kRequest)
            mMappings.push_back({e->mCookie, e->mExternalPort, e->mInternalPort, e->mProtocol});
        return 0;
    }
    struct cMsg {
        std::string service, target, text;
        uint32 flags;
    };
    // Statuses in the order they arrived. Nothing here clears them, so the start-up test compares
    // a running total.
    std::vector<uint32> mStatuses;
    // One inner vector per request, in the order OnMapping() writes it, for example {17, 8480,
    // 8480, kTCP}.
    std::vector<std::vector<int>> mMappings;
    std::vector<cMsg> mMsgs;
    std::vector<std::pair<uint32, std::string>> mUsers;
    // Set by a test before it sends the event. With 0 a message is still recorded in mMsgs, but
    // its text is not rendered by this listener.
    int mReaders = 0;
    std::vector<std::string> mSaid;
};

// A web server stand-in that keeps the routes in registration order.
class cRouteSpy : public tAtomicUnknownTwo<tZKTestService<cIVQHttpd>, cIZKService> {
public:
    bool Start(uint16, int32) override { return false; }
    bool Stop() override { return false; }
    int32 GetProtocol() override { return 0; }
    // Appends without looking for an earlier entry, so a path registered twice appears twice. The
    // stored reference keeps the handler callable after RegisterRoutes() has returned.
    void AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) override {
        mRoutes.emplace_back(route.GetString(), handler);
    }
    void RemoveUrlHandlers(cIObject*) override {}
    void ForEachUrl(std::function<void(const cZKString&)>) override {}
    void SetRouteFlags(const cZKString&, uint32) override {}
    bool SetUploadFolder(const cZKString&, const cZKString&) override { return true; }
    void SetRouteMaxBody(const cZKString&, uint64) override {}
    // Whether a handler of the path took a request of the method.
    bool Handled(const std::string& path, int32 method) {
        // Tries the handlers of the path in registration order and stops at the first that answers
        // non-zero. A handler that declines by returning 0 lets the search go on, which is how the
        // method filters become visible to the test.
        for (auto& r : mRoutes) {
            if (r.first != path) continue;
            // A fresh transaction for each handler, so that nothing a declining handler wrote into
            // it reaches the next one.
            cHttpTransaction t;
            t.mRequest.mMethod = method;
            t.mRequest.mUrl = path.c_str();
            if (r.second->Invoke(static_cast<cIZKEvent*>(&t)) != 0) return true;
        }
        return false;
    }
    std::vector<std::pair<std::string, tAutoRefCount<CallbackBase>>> mRoutes;
};

// Fixture that runs the application against a database, event handler and script service that
// really work, with the websocket server replaced by a recorder. Tests push events in through
// Send() or PostEvent(), move time with Advance() and Tick(), and then look at the rows, the
// messages sent and what mListener collected.
class PresenceTest : public qxtest::TableTestBase {
protected:
    // The order matters: the services are added to the framework and initialised before the
    // application, whose InitServices() subscribes to events and sets up its tables. The listener
    // is subscribed before the application exists, so it misses nothing posted during start-up.
    void SetUp() override {
        TableTestBase::SetUp();
        // A failed ASSERT in the base leaves only the base's function, so without this check the
        // set-up would go on with no usable database.
        if (HasFatalFailure()) return;
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mEvents.Get(), true));
        ASSERT_TRUE(mEvents->Init());
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        ASSERT_TRUE(mScript->Init());

        mListener = new ZK_NEW(kMemMisc, "cListener") cListener();
        // The callbacks are kept in members because TearDown() has to hand the very same objects
        // to RemoveHandler().
        mOnMsg = NewNamedEventCallback<cListener, cChannelMsg>(mListener.Get(), &cListener::OnMsg, {}, "OnMsg");
        mOnUser = NewNamedEventCallback<cListener, cUserCreate>(mListener.Get(), &cListener::OnUser, {}, "OnUser");
        mEvents->AddHandler(kEID_ChannelMsg, cIZKEvent::kPriorityDefault, mOnMsg.Get());
        mEvents->AddHandler(kEID_UserCreate, cIZKEvent::kPriorityDefault, mOnUser.Get());
        mOnStatus = NewNamedEventCallback<cListener, cApplicationStatus>(mListener.Get(), &cListener::OnStatus, {},
                                                                         "OnStatus");
        mOnMapping = NewCallback<cListener, cZKEvent_OnNATAddPortMapping>(mListener.Get(), &cListener::OnMapping, {},
                                                                          "OnMapping");
        mEvents->AddHandler(kEID_ApplicationStatus, cIZKEvent::kPriorityFirst, mOnStatus.Get());
        mEvents->AddHandler(kEID_OnNATAddPortMapping, cIZKEvent::kPriorityFirst, mOnMapping.Get());

        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        ASSERT_TRUE(mApp->InitServices());  // subscriptions and the tables
        // Known starting values for every test: greeting on with a fixed text, and no streamer,
        // which is an empty nick together with viewer id 0.
        mSettings = cPluginConfig::Create();
        mSettings->Load(cAssetKey("chirpadoo"));
        mSettings->SetBool(cAssetKey("enableGreeting"), true);
        mSettings->SetString(cAssetKey("greeting"), "Chirpadoo is now online!");
        mSettings->SetString(cAssetKey("streamer_nick"), "");
        mSettings->SetUint32(cAssetKey("streamer_viewerid"), 0);
        mSettings->Save();
        // The application works on this same settings object, so a test can change a switch
        // through mSettings and have it take effect without saving it first.
        mApp->UseAppConfig(mSettings.Get());
        // The lambda reads mNow at each call, so time as the application sees it stands still
        // until a test calls Advance().
        mApp->SetClock([this] { return mNow; });
        mApp->RegisterWebSocket();
    }
    // gtest runs this even when SetUp() stopped at a failed ASSERT, and some tests shut the
    // application down and drop it themselves. Hence the null checks on mApp and mEvents.
    void TearDown() override {
        if (mApp.Get() != nullptr) mApp->ShutdownApplication();
        mApp = nullptr;
        if (mEvents.Get() != nullptr) {
            // The listener's callbacks are taken out before the handler is shut down, and the
            // application has already gone by then, so no event reaches an object that is being
            // released.
            mEvents->RemoveHandler(kEID_ChannelMsg, mOnMsg.Get());
            mEvents->RemoveHandler(kEID_UserCreate, mOnUser.Get());
            mEvents->RemoveHandler(kEID_ApplicationStatus, mOnStatus.Get());
            mEvents->RemoveHandler(kEID_OnNATAddPortMapping, mOnMapping.Get());
            mEvents->Shutdown();
        }
        mEvents = nullptr;
        mScript = nullptr;
        mWs = nullptr;
        // The base goes last, because ShutdownApplication() may still save pending settings to the
        // store that the base set up.
        TableTestBase::TearDown();
    }

    // Delivers the event now through the real handler.
    void Send(cIZKEvent* event) {
        // Takes over the raw pointer the test created and releases it on return. The caller must
        // not touch the event after Send().
        tAutoRefCount<cIZKEvent> hold(event);
        mEvents->SendEvent(event);
    }
    // Runs the handler's ticks until what was posted has been delivered.
    void Drain() {
        float elapsed = 0;
        // One tick may not be enough, since handling a posted event can post another. The count is
        // fixed at 20 and the queue is not inspected. These are ticks of the event handler, not of
        // the application.
        for (int i = 0; i < 20; ++i) mEvents->OnTick(static_cast<uint32>(i), elapsed);
    }
    void Tick() {
        float elapsed = 0;
        // The tick number stays 1 on purpose of simplicity: the widget's refresh and the geometry
        // saves go by the clock, so tests call Advance() first. The statistics test passes its own
        // tick numbers instead.
        mApp->OnTick(1, elapsed);
    }
    uint32 AddViewer(const char* nick, uint32 roles) {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. The id is read after Save(), which is when a new record has one.
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
    // Flushes first, because rows are held back for a while before they are written. The result is
    // "type,value,viewer id,nick,service" per row, rows joined with '|'. A NULL id or nick shows
    // as '-', so "16,1,0,,qxtwitch" proves that 0 and an empty text were stored and not NULL.
    std::string Rows() {
        mApp->FlushViewerStats();
        return Select("SELECT type||','||value||','||ifnull(qxviewerid,'-')||','||ifnull(qxviewernick,'-')||','||service "
                      "AS v FROM qxviewerstat ORDER BY id");
    }
    // The sent messages as JSON, the protocol name checked.
    std::vector<Json::Value> Sent() {
        // A sent line is the protocol name, a space and the JSON text. rfind() with position 0 can
        // match only at the start of the line, and the JSON is what follows the first space.
        std::vector<Json::Value> out;
        for (const auto& line : mWs->mSent) {
            EXPECT_EQ(line.rfind("ChirpadooWS ", 0), 0u) << line;
            Json::Value v;
            Json::Reader().parse(line.substr(line.find(' ') + 1), v);
            out.push_back(v);
        }
        return out;
    }
    // The control words alone, in sending order, for tests where the sequence matters more than
    // the content.
    std::vector<std::string> Controls() {
        std::vector<std::string> out;
        for (const auto& v : Sent()) out.push_back(v["control"].asString());
        return out;
    }
    // Calls the application's handler directly, once per simulated client. The protocol parameter
    // lets a test play a client of some other protocol.
    void Connect(int n = 1, const char* protocol = "ChirpadooWS") {
        for (int i = 0; i < n; ++i) {
            cZKEvent_OnConnection e;
            e.mResult = cZKEvent_OnConnection::kSuccess;
            // For these events mRetryCount carries the hash of the protocol name, and that is how
            // the application tells its own clients from those of other protocols.
            e.mRetryCount = static_cast<int32>(cZKString(protocol).GetHash());
            mApp->OnWSProtocolFlowControl(&e);
        }
    }
    void Disconnect() {
        cZKEvent_OnConnection e;
        e.mResult = cZKEvent_OnConnection::kDisconnect;
        e.mRetryCount = static_cast<int32>(cZKString("ChirpadooWS").GetHash());
        mApp->OnWSProtocolFlowControl(&e);
    }
    // Both halves are needed before anything is sent: the definition and the enabling switch.
    // Other tests check that either one alone keeps the widget silent.
    void WidgetOn() {
        Json::Value def;
        def["name"] = "qxviewers";
        def["src"] = "/widgets/viewers.html";
        mApp->SetViewersWidget(def);
        mSettings->SetBool(cAssetKey("enableWidget_viewers"), true);
    }
    // Plays a message from a client by calling the handler registered for the feed. The name picks
    // the handler, while the "feed" member inside the text may differ, which one test uses. An
    // unregistered name makes at() throw and fails the test.
    void Feed(const char* name, const std::string& text) {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(text, v));
        mWs->mFeeds.at(name)(v);
    }
    // Builds any event type that has a service, a viewer id and a nick. The result is a raw
    // pointer with no owner yet, so it must go to Send() or into a tAutoRefCount, or it leaks.
    template <class E>
    E* Viewer(const char* service, uint32 id, const char* nick) {
        E* e = new ZK_NEW(kMemEvents, E::kName) E();
        e->mService = service;
        e->mViewerId = id;
        e->mNick = nick;
        return e;
    }

    void Advance(uint64 ms) { mNow += ms; }
    // Milliseconds. Changes only through Advance().
    uint64 mNow = 5000;
    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cListener> mListener;
    tAutoRefCount<CallbackBase> mOnMsg, mOnUser, mOnStatus, mOnMapping;
    tAutoRefCount<cChirpadoo_App> mApp;
    tAutoRefCount<cPluginConfig> mSettings;
};

// The greeting hangs on the joined status and the rows on online and offline, so no case yields
// both. Going online writes type 16 with value 1, going offline the same type with value 0, and
// both carry viewer id 0 and an empty nick.
TEST_F(PresenceTest, ChannelStatusWritesOnlineRowsAndGreetsOnceOnJoined) {
    struct {
        const char* what;
        uint32 status;
        bool greeting;
        std::string rows;
        size_t msgs;
    } cases[] = {
        {"online", kChannelStatusOnline, true, "16,1,0,,qxtwitch", 0},
        {"offline", kChannelStatusOffline, true, "16,0,0,,qxtwitch", 0},
        {"joined, greeting on", kChannelStatusJoined, true, "", 1},
        {"joined, greeting off", kChannelStatusJoined, false, "", 0},
        {"list viewers", kChannelStatusListViewers, true, "", 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        mApp->FlushViewerStats();  // the rows so far are written before they are cleared
        ASSERT_TRUE(Exec("DELETE FROM qxviewerstat"));
        mListener->mMsgs.clear();
        // Changed in the shared settings object and not saved, so this also shows that the switch
        // is read when the event arrives.
        mSettings->SetBool(cAssetKey("enableGreeting"), tc.greeting);
        auto* e = new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus();
        e->mService = "qxtwitch";
        e->mStatus = tc.status;
        Send(e);
        // The status event is handled inside Send(), but the greeting it causes is posted and
        // reaches the listener only on a later tick.
        Drain();
        EXPECT_EQ(Rows(), tc.rows);
        // ASSERT, so that the indexing below is not reached with an empty list.
        ASSERT_EQ(mListener->mMsgs.size(), tc.msgs);
        if (tc.msgs == 1) {
            EXPECT_EQ(mListener->mMsgs[0].service, "qx");
            EXPECT_EQ(mListener->mMsgs[0].target, "qxtwitch");
            EXPECT_EQ(mListener->mMsgs[0].text, "Chirpadoo is now online!");
            // 0x43 is 0x40 + 0x02 + 0x01, one bit for each of the three properties.
            EXPECT_EQ(mListener->mMsgs[0].flags, 0x43u);  // moderated, reply, the streamer's template
        }
    }
}

// The streamer's greeting is a template whose tokens may act (add a quote, give points): they act
// once a line, however many receivers show or send it, and also when none takes it.
TEST_F(PresenceTest, TheGreetingsTokensActOnceWhateverNumberOfReceiversTakeIt) {
    // Counts the runs of the token. The token's text is the new count, so the rendered line also
    // tells which run produced it.
    int acted = 0;
    qxplugin::AddToken(mScript.Get(), "qxtest_acts", {}, nullptr, [&acted](const cZKString&, cIConfig*) {
        return cZKString(std::to_string(++acted).c_str());
    });
    mSettings->SetString(cAssetKey("greeting"), "G2 $(qxtest_acts)");
    for (const int readers : {0, 1, 3}) {
        SCOPED_TRACE(readers);
        mListener->mMsgs.clear();
        mListener->mSaid.clear();
        mListener->mReaders = readers;
        const int before = acted;
        auto* e = new ZK_NEW(kMemEvents, "cChannelStatus") cChannelStatus();
        e->mService = "qxtwitch";
        e->mStatus = kChannelStatusJoined;
        Send(e);
        Drain();
        ASSERT_EQ(mListener->mMsgs.size(), 1u);
        EXPECT_EQ(acted, before + 1);
        // With 3 readers in the third round, acted is 3 and the expected list is "G2 3" three
        // times. Had the token run per reader, the texts would differ from one another. With 0
        // readers the list is empty, yet acted must still have risen by one.
        const std::vector<std::string> same(static_cast<size_t>(readers), "G2 " + std::to_string(acted));
        EXPECT_EQ(mListener->mSaid, same);
    }
    // The token's lambda refers to the local variable acted, so it has to be gone before this
    // function returns.
    mScript->GetTokens().erase(cAssetKey::FromText("qxtest_acts"));
}

TEST_F(PresenceTest, JoinAndPartKeepThePresentListRowsAndWidgetMessages) {
    const uint32 id = AddViewer("Streamy", 0x8000);
    WidgetOn();
    Connect();
    // Connecting has already sent the whole widget to the new client. That is dropped so that only
    // the join message is counted below.
    mWs->mSent.clear();

    Send(Viewer<cChannelJoin>("qxtwitch", id, "Streamy"));
    cZKString summary;
    // The expected roles text comes from the same formatter the application's text is compared
    // with, so the test does not depend on its wording.
    FormatUserLevelFlags(0x8000, summary);
    const std::string key = std::to_string(id);
    const Json::Value& present = mApp->GetViewers();
    ASSERT_TRUE(present.isMember(key));
    EXPECT_EQ(present[key]["viewerid"].asUInt(), id);
    EXPECT_EQ(present[key]["nick"].asString(), "Streamy");
    EXPECT_EQ(present[key]["roles"].asString(), summary.GetString());
    // The icon path is built from the service name of the event.
    EXPECT_EQ(present[key]["icon"].asString(), "/plugin/qxtwitch/icon-64.png");
    // Type 6 is the row of a join, and type 7 below that of a part.
    EXPECT_EQ(Rows(), "6,1," + key + ",Streamy,qxtwitch");
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"].asString(), "join");
    EXPECT_EQ(sent[0]["feed"].asString(), "qxviewers");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxviewers");
    EXPECT_EQ(sent[0]["service"].asString(), "qx");
    ASSERT_EQ(sent[0]["items"].size(), 1u);
    // The join message repeats the texts of the present list's entry, so a client can draw the
    // viewer without asking for more.
    for (const char* m : {"nick", "roles", "icon"}) EXPECT_EQ(sent[0]["items"][0][m], present[key][m]) << m;
    EXPECT_EQ(sent[0]["items"][0]["viewerid"].asUInt(), id);

    // A second join replaces the entry.
    Send(Viewer<cChannelJoin>("qxtwitch", id, "Streamy"));
    // The list is keyed by the viewer id as text, so the same viewer cannot be in it twice.
    EXPECT_EQ(mApp->GetViewers().size(), 1u);

    mWs->mSent.clear();
    mApp->FlushViewerStats();  // the rows so far are written before they are cleared
    ASSERT_TRUE(Exec("DELETE FROM qxviewerstat"));
    Send(Viewer<cChannelPart>("qxtwitch", id, "Streamy"));
    EXPECT_FALSE(mApp->GetViewers().isMember(key));
    EXPECT_EQ(Rows(), "7,1," + key + ",Streamy,qxtwitch");
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["control"].asString(), "part");
    ASSERT_EQ(sent[0]["items"].size(), 1u);
    EXPECT_EQ(sent[0]["items"][0]["viewerid"].asUInt(), id);
    // A part message names the viewer by id and carries no other member.
    EXPECT_EQ(sent[0]["items"][0].size(), 1u);
}

// Joins queued for one tick are taken together at the tick's end; a part after a join of the
// same tick still comes after it: in the present list, the rows and the widget's messages.
TEST_F(PresenceTest, JoinsAndPartsOfOneTickKeepTheirOrder) {
    const uint32 ann = AddViewer("Ann", 1);
    const uint32 bob = AddViewer("Bob", 1);
    WidgetOn();
    Connect();
    mWs->mSent.clear();
    // Queues the event instead of delivering it, so that all four wait for the same tick. The
    // local reference ends with the lambda; the queue has to hold its own.
    auto post = [this](cIZKEvent* event) {
        tAutoRefCount<cIZKEvent> hold(event);
        ASSERT_TRUE(mEvents->PostEvent(event));
    };
    post(Viewer<cChannelJoin>("qxtwitch", ann, "Ann"));
    post(Viewer<cChannelJoin>("qxtwitch", bob, "Bob"));
    post(Viewer<cChannelPart>("qxtwitch", ann, "Ann"));
    // This id has no viewer record. It sits in the same batch to show that dropping it leaves the
    // rows and messages of the others as they are.
    post(Viewer<cChannelJoin>("qxtwitch", 99999, "Ghost"));
    Drain();
    const Json::Value present = mApp->GetViewers();
    EXPECT_FALSE(present.isMember(std::to_string(ann)));
    EXPECT_TRUE(present.isMember(std::to_string(bob)));
    const std::string a = std::to_string(ann), b = std::to_string(bob);
    // Ann's join must come before her part even though joins are collected first. Taking the part
    // straight away would leave her in the present list with the rows the wrong way round.
    EXPECT_EQ(Rows(), "6,1," + a + ",Ann,qxtwitch|6,1," + b + ",Bob,qxtwitch|7,1," + a + ",Ann,qxtwitch");
    std::string order;
    // Flattens the messages into one text. With ids 1 and 2 it reads "join 1,join 2,part 1,".
    for (const Json::Value& m : Sent()) order += m["control"].asString() + " " + std::to_string(m["items"][0]["viewerid"].asUInt()) + ",";
    EXPECT_EQ(order, "join " + a + ",join " + b + ",part " + a + ",");
}

// The statistics rows wait while a burst of events is queued and half a second after it; a
// burst that does not end still has them written after about five seconds.
TEST_F(PresenceTest, StatisticsWaitWhileABurstOfEventsIsQueued) {
    const uint32 ann = AddViewer("Ann", 1);
    // Counts the rows in the table directly. Rows() would not do here, since it flushes first and
    // would hide the delay being tested.
    const auto written = [this] { return Select("SELECT count(*) AS v FROM qxviewerstat"); };
    mApp->mTrimOverride = [] { return uint64(0); };  // the ticks pass start-up's settling
    // Passes the tick number through, because the waiting time of the statistics is measured in
    // ticks and not by the test's clock.
    const auto tick = [this](uint32 n) {
        float elapsed = 0;
        mApp->OnTick(n, elapsed);
    };
    Send(Viewer<cChannelJoin>("qxtwitch", ann, "Ann"));
    tick(1000);  // nothing queued: written
    EXPECT_EQ(written(), "1");
    // A burst waits in the queue (events only the test's listener takes).
    const auto burst = [this] {
        // This many queued events is what the handler's own constant counts as a busy tick, so the
        // application sees a burst for as long as they wait.
        for (uint32 i = 0; i < cZKEventHandler::kBusyTickEvents; ++i) {
            tAutoRefCount<cIZKEvent> idle(new ZK_NEW(kMemEvents, "cUserCreate") cUserCreate());
            ASSERT_TRUE(mEvents->PostEvent(idle.Get()));
        }
    };
    burst();
    // Send() bypasses the queue, so the join is handled at once and its row becomes pending while
    // the burst is still waiting.
    Send(Viewer<cChannelJoin>("qxtwitch", ann, "Ann"));
    tick(1001);
    EXPECT_EQ(written(), "1");
    Drain();  // the burst is over; the rows wait a little longer
    // Only 29 ticks after the busy tick 1001, which is still within the half second of waiting.
    tick(1030);
    EXPECT_EQ(written(), "1");
    // 60 ticks after the busy tick 1001, and with nothing queued any more the pending row is
    // written.
    tick(1061);
    EXPECT_EQ(written(), "2");
    // A burst that goes on: written all the same about five seconds after the last write.
    burst();
    Send(Viewer<cChannelJoin>("qxtwitch", ann, "Ann"));
    // 139 ticks after the last write at 1061. The queue is still full, so the row has to wait.
    tick(1200);
    EXPECT_EQ(written(), "2");
    // 600 ticks after the write at 1061, ten times the 60 ticks of the short wait, as five seconds
    // are to half a second. The burst is still queued, so it is the upper limit that lets the row
    // through.
    tick(1661);
    EXPECT_EQ(written(), "3");
    // Empties the queue, so that the burst is not left over for the tear-down.
    Drain();
}

// The widget lists the present viewers in the order of their ids' decimal texts ("10" before "9"),
// as it always has, whatever order they came in.
TEST_F(PresenceTest, TheWidgetsListIsInTheOrderOfTheIdsDecimalTexts) {
    // Chosen so that numeric and textual order differ, with a value that is a prefix of another
    // (429496729 and 4294967295) and the largest 32-bit id, which would turn negative if it were
    // handled as signed.
    const uint32 ids[] = {9, 4294967295u, 10, 1, 100, 19, 2, 1000000000, 99, 429496729, 11};
    for (uint32 id : ids) {
        // Inserted with SQL because a saved record gets its id from the database. The token is the
        // id modulo 1000000, which differs for all of these ids: 4294967295 gives 967295 and
        // 1000000000 gives 0.
        ASSERT_TRUE(Exec("INSERT INTO qxviewer(qxviewerid, nick, token, roles) VALUES (" + std::to_string(id) +
                         ", 'v" + std::to_string(id) + "', 'T" + std::to_string(id % 1000000) + "', 1)"));
        Send(Viewer<cChannelJoin>("qxtwitch", id, ("v" + std::to_string(id)).c_str()));
    }
    // Turned on after the joins, so the one connection below brings the complete list, and the
    // last message sent is the refresh that holds it.
    WidgetOn();
    Connect();
    const auto sent = Sent();
    ASSERT_FALSE(sent.empty());
    std::string order;
    for (const Json::Value& item : sent.back()["items"]) order += std::to_string(item["viewerid"].asUInt()) + ",";
    // Text comparison goes character by character, so "19" precedes "2", and a text that is the
    // beginning of another comes first.
    EXPECT_EQ(order, "1,10,100,1000000000,11,19,2,429496729,4294967295,9,99,");
}

TEST_F(PresenceTest, UnknownJoinsAndStrangerPartsChangeOnlyWhatTheyShould) {
    const uint32 known = AddViewer("Ann", 1);
    Send(Viewer<cChannelJoin>("qxtwitch", known, "Ann"));
    // A copy, so that it keeps the state of this moment for the comparisons below.
    const Json::Value before = mApp->GetViewers();
    mApp->FlushViewerStats();  // the rows so far are written before they are cleared
    ASSERT_TRUE(Exec("DELETE FROM qxviewerstat"));

    // An id without a viewer record: no row, no entry.
    Send(Viewer<cChannelJoin>("qxtwitch", 99999, "Ghost"));
    EXPECT_EQ(Rows(), "");
    EXPECT_EQ(mApp->GetViewers(), before);

    // A part of a viewer that never joined: the row, the list untouched.
    Send(Viewer<cChannelPart>("qxtwitch", 777, "Stranger"));
    // Unlike a join, a part needs no viewer record: the row takes id and nick straight from the
    // event.
    EXPECT_EQ(Rows(), "7,1,777,Stranger,qxtwitch");
    EXPECT_EQ(mApp->GetViewers(), before);

    // Without a widget definition nothing is sent, even with a client and the widget on, and
    // the definition stays absent.
    mSettings->SetBool(cAssetKey("enableWidget_viewers"), true);
    Connect();
    Send(Viewer<cChannelJoin>("qxtwitch", known, "Ann"));
    Send(Viewer<cChannelPart>("qxtwitch", known, "Ann"));
    // Refresh and removal are called directly as well, since they too must cope with a missing
    // definition.
    mApp->RefreshViewersWidget();
    mApp->RemoveViewersWidget();
    EXPECT_TRUE(mWs->mSent.empty());
}

// The table lists what each event has to leave in qxviewerstat. The hosting rows of type 18 have
// id 0 and no nick although the event names viewer 5, because they are about the channel itself. A
// raid and moderation action 4 write nothing.
TEST_F(PresenceTest, HostFollowSubAndModerationEventsWriteTheirRows) {
    struct {
        const char* what;
        cIZKEvent* event;
        std::string row;  // "" for none
    } cases[] = {
        {"hosted", nullptr, "17,1,5,Hoster,qxtwitch"},
        {"unhosted", nullptr, "17,0,5,Hoster,qxtwitch"},
        {"hosting", nullptr, "18,1,0,,qxtwitch"},
        {"unhosting", nullptr, "18,0,0,,qxtwitch"},
        {"raid", nullptr, ""},
        {"follow", nullptr, "2,1,5,Hoster,qxtwitch"},
        {"unfollow", nullptr, "2,0,5,Hoster,qxtwitch"},
        {"sub", nullptr, "4,1,5,Hoster,qxtwitch"},
        {"timeout", nullptr, "8,1,5,Hoster,qxtwitch"},
        {"ban", nullptr, "9,1,5,Hoster,qxtwitch"},
        {"unban", nullptr, "10,1,5,Hoster,qxtwitch"},
        {"moderation 4", nullptr, ""},
    };
    // In the order of the first five cases; the loops below fill the event pointers by position. A
    // case added to the table shifts the fixed indexes 5, 7 and 8.
    const uint32 kinds[] = {kHostHosted, kHostUnhosted, kHostHosting, kHostUnhosting, kHostRaid};
    for (int i = 0; i < 5; ++i) {
        auto* e = Viewer<cChannelHost>("qxtwitch", 5, "Hoster");
        e->mKind = kinds[i];
        cases[i].event = e;
    }
    for (int i = 0; i < 2; ++i) {
        auto* e = Viewer<cChannelFollow>("qxtwitch", 5, "Hoster");
        // Index 5 is the follow with 1, index 6 the unfollow with 0. The flag becomes the value
        // column of the row.
        e->mFollowed = i == 0 ? 1 : 0;
        cases[5 + i].event = e;
    }
    cases[7].event = Viewer<cChannelSub>("qxtwitch", 5, "Hoster");
    for (int i = 0; i < 4; ++i) {
        auto* e = Viewer<cChannelModeration>("qxtwitch", 5, "Hoster");
        // Actions 1 to 4 go to cases 8 to 11. The first three become row types 8, 9 and 10.
        e->mAction = static_cast<uint32>(i + 1);
        cases[8 + i].event = e;
    }
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        mApp->FlushViewerStats();  // the rows so far are written before they are cleared
        ASSERT_TRUE(Exec("DELETE FROM qxviewerstat"));
        // Send() releases the event, so each pointer in the table is good for one use.
        Send(tc.event);
        EXPECT_EQ(Rows(), tc.row);
    }
}

// The count goes up for clients of the application's own protocol whether or not the widget is
// shown, and the count decides whether messages are worth sending at all.
TEST_F(PresenceTest, ClientsAreCountedAndANewClientGetsTheWholeWidget) {
    // Another protocol's clients do not count.
    Connect(1, "QXWSOverlay");
    EXPECT_EQ(mApp->GetWSClientCount(), 0);

    // With the widget off a client counts but nothing is sent.
    Json::Value def;
    def["name"] = "qxviewers";
    def["src"] = "/widgets/viewers.html";
    mApp->SetViewersWidget(def);
    Connect();
    EXPECT_EQ(mApp->GetWSClientCount(), 1);
    EXPECT_TRUE(mWs->mSent.empty());

    mSettings->SetBool(cAssetKey("enableWidget_viewers"), true);
    // In this program PosX holds the distance from the top and PosY the one from the left: 12 goes
    // out as "top" and 34 as "left". Saving uses the same pairing, so swapping it on one side only
    // would move the widget after a reload.
    mSettings->SetSint32(cAssetKey("qxviewers_widgetPosX"), 12);
    mSettings->SetSint32(cAssetKey("qxviewers_widgetPosY"), 34);
    mSettings->SetSint32(cAssetKey("qxviewers_widgetW"), 300);
    mSettings->SetSint32(cAssetKey("qxviewers_widgetH"), 200);
    Connect();
    EXPECT_EQ(mApp->GetWSClientCount(), 2);
    auto sent = Sent();
    // The order matters to a client: the widget has to be added before it can be placed, sized and
    // filled.
    ASSERT_EQ(Controls(), (std::vector<std::string>{"add", "widgetPosition", "widgetSize", "refresh"}));
    EXPECT_EQ(sent[0]["feed"].asString(), "dashboard");
    EXPECT_EQ(sent[0]["widget"].asString(), "qxviewers");
    EXPECT_EQ(sent[0]["data"]["src"].asString(), "/widgets/viewers.html");
    EXPECT_EQ(sent[1]["data"]["top"].asInt(), 12);
    EXPECT_EQ(sent[1]["data"]["left"].asInt(), 34);
    EXPECT_EQ(sent[2]["data"]["width"].asInt(), 300);
    EXPECT_EQ(sent[2]["data"]["height"].asInt(), 200);
    EXPECT_EQ(sent[3]["feed"].asString(), "qxviewers");
    EXPECT_TRUE(sent[3]["items"].isArray());

    // The next refresh comes from the tick once the interval has passed.
    mWs->mSent.clear();
    // No time has passed since the connection sent its refresh, so this tick sends nothing.
    // Neither does the one 59000 ms later, while at 60001 ms in total the interval is over.
    Tick();
    Advance(59000);
    Tick();
    EXPECT_TRUE(mWs->mSent.empty());
    Advance(1001);
    Tick();
    EXPECT_EQ(Controls(), std::vector<std::string>{"refresh"});

    // One leaves; the other is still served.
    Disconnect();
    EXPECT_EQ(mApp->GetWSClientCount(), 1);
    mWs->mSent.clear();
    // Counted from the refresh just sent, so the interval starts anew with each one.
    Advance(60001);
    Tick();
    EXPECT_EQ(Controls(), std::vector<std::string>{"refresh"});
    mWs->mSent.clear();
    mApp->RemoveViewersWidget();
    EXPECT_EQ(Controls(), std::vector<std::string>{"remove"});
    // The count goes from 1 to 0 here and has to stay at 0 with the next call. A negative count
    // would make a later client go uncounted.
    Disconnect();
    Disconnect();  // never below zero
    EXPECT_EQ(mApp->GetWSClientCount(), 0);
}

TEST_F(PresenceTest, DashboardOfflineRequestIsAnswered) {
    cIConfig* fw = mFw->GetConfig();
    fw->SetString(cAssetKey("HTTPD"), "http://localhost:8080");
    fw->SetString(cAssetKey("AppUserPath"), dir.c_str());
    // An unknown control and a message that is an array instead of an object are both ignored
    // without an answer.
    Feed("dashboard", R"({"feed":"dashboard","control":"something"})");
    Feed("dashboard", R"([1,2])");
    EXPECT_TRUE(mWs->mSent.empty());
    Feed("dashboard", R"({"feed":"dashboard","control":"reqoffline"})");
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["service"].asString(), "qx");
    EXPECT_EQ(sent[0]["feed"].asString(), "dashboard");
    EXPECT_EQ(sent[0]["control"].asString(), "rspoffline");
    EXPECT_EQ(sent[0]["data"]["online"].asString(), "http://localhost:8080");
    // The offline page is a file below the user's application folder, so it can be shown when the
    // server does not answer.
    EXPECT_EQ(sent[0]["data"]["offline"].asString(), "file://" + dir + "/htlocal/offline.html");
    // The value when "offlineRetrySeconds" is not set.
    EXPECT_EQ(sent[0]["data"]["retry"].asInt(), 15);
}

// The dashboard's retry follows the setting "offlineRetrySeconds", within 1 s and an hour.
TEST_F(PresenceTest, DashboardOfflineRetryFollowsTheSettingWithinItsBounds) {
    cIConfig* fw = mFw->GetConfig();
    fw->SetString(cAssetKey("AppUserPath"), dir.c_str());
    const struct {
        const char* setting;
        // The answer expected in seconds. 0 is raised to 1, and 86400, a whole day, is cut to
        // 3600.
        int retry;
    } cases[] = {{"2", 2}, {"15", 15}, {"0", 1}, {"86400", 3600}};
    for (const auto& c : cases) {
        // Set as text and read as a number at each request, so a change takes effect without a
        // restart.
        fw->SetString(cAssetKey("offlineRetrySeconds"), c.setting);
        mWs->mSent.clear();
        Feed("dashboard", R"({"feed":"dashboard","control":"reqoffline"})");
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u) << c.setting;
        EXPECT_EQ(sent[0]["data"]["retry"].asInt(), c.retry) << c.setting;
    }
}

TEST_F(PresenceTest, WidgetGeometryIsCheckedClampedAndSavedAtMostOncePerSecond) {
    // Loads a separate settings object from the store, so it sees what was really saved and not
    // what mSettings holds in memory. -1 stands for a value never stored.
    auto stored = [this](const char* key) {
        tAutoRefCount<cPluginConfig> c(cPluginConfig::Create());
        c->Load(cAssetKey("chirpadoo"));
        return c->GetSint32(cAssetKey("%s", key), -1);
    };
    // The first change is saved at once, without waiting for a tick. Later changes within the same
    // second are kept pending.
    Feed("qxviewers", R"({"feed":"qxviewers","control":"widgetPosition","message":{"top":40,"left":700}})");
    EXPECT_EQ(mApp->GetWidgetSaveCount(), 1u);
    EXPECT_EQ(stored("qxviewers_widgetPosX"), 40);
    EXPECT_EQ(stored("qxviewers_widgetPosY"), 700);

    // A drag: many positions within a second, one save afterwards with the last one.
    for (int i = 1; i <= 100; ++i)
        Feed("qxviewers", R"({"feed":"qxviewers","control":"widgetPosition","message":{"top":)" + std::to_string(i) +
                              R"(,"left":)" + std::to_string(1000 + i) + "}}");
    EXPECT_EQ(mApp->GetWidgetSaveCount(), 1u);
    // The clock has not moved since the first save, so the tick leaves the pending position alone.
    Tick();
    EXPECT_EQ(mApp->GetWidgetSaveCount(), 1u);
    Advance(1000);
    Tick();
    EXPECT_EQ(mApp->GetWidgetSaveCount(), 2u);
    // The last round of the loop has i = 100, which gives top 100 and left 1000 + 100 = 1100. The
    // 99 positions before it never reach the store.
    EXPECT_EQ(stored("qxviewers_widgetPosX"), 100);
    EXPECT_EQ(stored("qxviewers_widgetPosY"), 1100);
    Tick();
    EXPECT_EQ(mApp->GetWidgetSaveCount(), 2u);  // nothing pending

    struct {
        const char* what;
        std::string text;
        // The cases build on one another: a rejected message must leave the 100000 and 0 that the
        // clamped case stored. There 1e12 is cut to the upper bound and -5 raised to 0.
        int32 w, h;  // stored afterwards
    } cases[] = {
        {"size", R"({"feed":"qxviewers","control":"widgetSize","message":{"width":320,"height":240}})", 320, 240},
        {"clamped", R"({"feed":"qxviewers","control":"widgetSize","message":{"width":1e12,"height":-5}})", 100000, 0},
        {"text numbers", R"({"feed":"qxviewers","control":"widgetSize","message":{"width":"9","height":9}})", 100000, 0},
        {"missing height", R"({"feed":"qxviewers","control":"widgetSize","message":{"width":9}})", 100000, 0},
        {"not an object", R"({"feed":"qxviewers","control":"widgetSize","message":[9,9]})", 100000, 0},
        {"another feed name", R"({"feed":"install_id","control":"widgetSize","message":{"width":1,"height":1}})",
         100000, 0},
        {"unknown control", R"({"feed":"qxviewers","control":"widgetColour","message":{"width":1,"height":1}})",
         100000, 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Moves past the one-second limit, so that an accepted size would really be stored and a
        // value left unchanged means the message was refused.
        Advance(1000);
        Feed("qxviewers", tc.text);
        Tick();
        EXPECT_EQ(stored("qxviewers_widgetW"), tc.w);
        EXPECT_EQ(stored("qxviewers_widgetH"), tc.h);
    }
    // The feed name in the message must not end up in a settings key. Otherwise a client could
    // write settings that have nothing to do with the widget.
    EXPECT_FALSE(mSettings->IsSwitchPresent(cAssetKey("install_id_widgetW")));

    // A pending value goes with the shutdown's save.
    Feed("qxviewers", R"({"feed":"qxviewers","control":"widgetPosition","message":{"top":7,"left":8}})");
    Feed("qxviewers", R"({"feed":"qxviewers","control":"widgetPosition","message":{"top":9,"left":10}})");
    mApp->ShutdownApplication();
    // Dropped here so that TearDown() does not shut it down a second time.
    mApp = nullptr;
    EXPECT_EQ(stored("qxviewers_widgetPosX"), 9);
    EXPECT_EQ(stored("qxviewers_widgetPosY"), 10);
}

TEST_F(PresenceTest, StreamerRecordIsCreatedRenamedAndAnnounced) {
    mFw->GetConfig()->SetUint32(cAssetKey("qxviewer_token_length"), 5);
    mApp->UpdateStreamerViewer(cZKString("Streamy"));
    // The announcement of the record is posted, so it needs ticks to reach the listener.
    Drain();
    const uint32 id = mSettings->GetUint32(cAssetKey("streamer_viewerid"), 0);
    ASSERT_NE(id, 0u);
    // The id is kept twice, in the application's settings and in the process settings, and both
    // have to agree.
    EXPECT_EQ(mFw->GetConfig()->GetUint32(cAssetKey("streamer_viewerid"), 0), id);
    EXPECT_STREQ(mSettings->GetString(cAssetKey("streamer_nick")).GetString(), "Streamy");
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    EXPECT_STREQ(v.GetNick().GetString(), "Streamy");
    EXPECT_EQ(v.GetRoles(), 0x8000u);
    EXPECT_STREQ(v.GetService().GetString(), "qx");
    EXPECT_EQ(v.mToken.Get().Length(), static_cast<size_t>(cQXViewer::kTokenBytes));
    cZKString out;
    // The script token follows the stored nick, which is checked again after the rename.
    mScript->Expand(out, cZKString("hello $(streamer)!"), nullptr);
    EXPECT_STREQ(out.GetString(), "hello Streamy!");
    ASSERT_EQ(mListener->mUsers.size(), 1u);
    EXPECT_EQ(mListener->mUsers[0], std::make_pair(id, std::string("Streamy")));

    // The same nick again: nothing at all.
    mApp->UpdateStreamerViewer(cZKString("Streamy"));
    Drain();
    EXPECT_EQ(mListener->mUsers.size(), 1u);

    // Another nick renames the same record.
    mApp->UpdateStreamerViewer(cZKString("Renamed"));
    Drain();
    // A rename keeps the id, so whatever refers to the streamer by id stays valid.
    EXPECT_EQ(mSettings->GetUint32(cAssetKey("streamer_viewerid"), 0), id);
    ASSERT_TRUE(v.SelectById(id));
    EXPECT_STREQ(v.GetNick().GetString(), "Renamed");
    EXPECT_STREQ(mFw->GetConfig()->GetString(cAssetKey("streamer_nick")).GetString(), "Renamed");
    out = "";
    mScript->Expand(out, cZKString("$(streamer)"), nullptr);
    EXPECT_STREQ(out.GetString(), "Renamed");
    ASSERT_EQ(mListener->mUsers.size(), 2u);
    // A rename is announced with the same event as a creation, carrying the old id and the new
    // nick.
    EXPECT_EQ(mListener->mUsers[1], std::make_pair(id, std::string("Renamed")));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "1");
}

// The store refusing its writes (a full disk) while the streamer's record is made or renamed.
class StreamerRecordRefusedTest : public PresenceTest {
protected:
    // gtest constructs a fixture's members before it calls SetUp(), which is what puts this in
    // place ahead of the opening.
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

// Each change is tried twice, first with writes refused and then with them allowed. The second try
// must succeed in full, which shows that the failed one left no half-made state: had it already
// stored the new nick in the settings, the retry would count as "nothing changed" and be skipped.
TEST_F(StreamerRecordRefusedTest, ARecordNotStoredIsReportedAndTheNickStaysAsItWas) {
    mFw->GetConfig()->SetUint32(cAssetKey("qxviewer_token_length"), 5);
    const struct {
        const char* nick;
        bool refused;
        bool stored;         // what UpdateStreamerViewer answers
        const char* shown;   // the nick of the settings, the process settings, the record and "$(streamer)"
        size_t announced;    // the records announced so far
    } kSteps[] = {
        {"Streamy", true, false, "", 0},  // a new record
        {"Streamy", false, true, "Streamy", 1},
        {"Renamed", true, false, "Streamy", 1},  // a rename
        {"Renamed", false, true, "Renamed", 2},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(std::string(step.nick) + (step.refused ? " refused" : " stored"));
        // Refusal is on just for the call under test, so that the checks below work on a normal
        // store.
        dbtest::cFailingWrites::Refuse(step.refused);
        EXPECT_EQ(mApp->UpdateStreamerViewer(cZKString(step.nick)), step.stored);
        dbtest::cFailingWrites::Refuse(false);
        Drain();
        EXPECT_STREQ(mSettings->GetString(cAssetKey("streamer_nick")).GetString(), step.shown);
        EXPECT_STREQ(mFw->GetConfig()->GetString(cAssetKey("streamer_nick")).GetString(), step.shown);
        EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), step.shown);
        const uint32 id = mSettings->GetUint32(cAssetKey("streamer_viewerid"), 0);
        // Id 0 in the settings means there is no record, and then the query has to return nothing.
        // Otherwise the one record has exactly the id the settings name.
        EXPECT_EQ(Select("SELECT qxviewerid AS v FROM qxviewer"), id == 0 ? "" : std::to_string(id));
        EXPECT_EQ(mFw->GetConfig()->GetUint32(cAssetKey("streamer_viewerid"), 0), id);
        if (step.shown[0] != '\0') {
            cZKString out;
            mScript->Expand(out, cZKString("$(streamer)"), nullptr);
            EXPECT_STREQ(out.GetString(), step.shown);
        }
        // A running total over the steps: a refused write adds no announcement.
        EXPECT_EQ(mListener->mUsers.size(), step.announced);
    }
    // Makes sure that writes were in fact refused. Without it the test could pass with the refusal
    // having no effect.
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0);
}

TEST_F(PresenceTest, RouteTableRegistersEveryPathInOrderWithItsMethodFilter) {
    // Held by reference count, since the class is a reference-counted service and not meant for
    // the stack.
    tAutoRefCount<cRouteSpy> web(new ZK_NEW(kMemSystem, "cRouteSpy") cRouteSpy());
    mApp->RegisterRoutes(web.Get());
    const std::vector<std::string> expected = {
        "/plugin/definition", "/plugin/clearcache", "/sections", "/admin/data/admin", "/admin/config/admin",
        "/admin/data/general", "/admin/config/general", "/admin/data/httpd", "/admin/config/httpd",
        "/admin/data/syslog", "/admin/config/syslog", "/plugins/data", "/plugin/data", "/plugin/config",
        "/admin/theme", "/admin/options/themes", "/admin/telemetry", "/admin/sendtelemetry",
        "/viewer/options/viewertypes", "/admin/options/sysloglevels", "/profile", "/version", "/news",
        "/audio/options/outputdrivers", "/install/data", "/install/config", "/plugin/overlay", "/update",
        "/viewers/data/search", "/viewers/data/typeahead", "/viewers/data/viewer", "/viewers/config/viewer",
        "/viewers/data/stats", "/viewers/options/stats", "/shutdown", "/restart", "/test", "/sitemap"};
    std::vector<std::string> paths;
    for (auto& r : web->mRoutes) paths.push_back(r.first);
    // Compares the whole list, so a missing, added, doubled or moved route fails. A new route has
    // to be entered above at its place of registration.
    EXPECT_EQ(paths, expected);
    // A GET route takes only GET, a POST route only POST; the rest falls through.
    EXPECT_TRUE(web->Handled("/plugins/data", cZKHttpRequest::kMethodGet));
    EXPECT_FALSE(web->Handled("/plugins/data", cZKHttpRequest::kMethodPost));
    EXPECT_FALSE(web->Handled("/plugins/data", cZKHttpRequest::kMethodPut));
    EXPECT_TRUE(web->Handled("/plugin/config", cZKHttpRequest::kMethodPost));
    EXPECT_FALSE(web->Handled("/plugin/config", cZKHttpRequest::kMethodGet));
    EXPECT_TRUE(web->Handled("/admin/data/general", cZKHttpRequest::kMethodGet));
    EXPECT_FALSE(web->Handled("/admin/data/general", cZKHttpRequest::kMethodPost));
    EXPECT_FALSE(web->Handled("/admin/config/general", cZKHttpRequest::kMethodGet));
    for (const char* path : {"/viewers/data/search", "/viewers/data/typeahead"})
        EXPECT_TRUE(web->Handled(path, cZKHttpRequest::kMethodGet)) << path;
}

TEST_F(PresenceTest, StartUpAnnouncesTheStreamerAndAsksForThePortMappingOnlyWhenEnabled) {
    // Collects the assertion reports, so the test can count them and look for a given text.
    cZKAssertCapture asserts;
    cIConfig* fw = mFw->GetConfig();
    fw->SetUint16(cAssetKey("HTTPSPort"), 8480);

    // No port mapping unless it is enabled.
    mApp->RequestPortMapping();
    Drain();
    EXPECT_TRUE(mListener->mMappings.empty());
    fw->SetBool(cAssetKey("NATEnabled"), true);
    mApp->RequestPortMapping();
    Drain();
    ASSERT_EQ(mListener->mMappings.size(), 1u);
    // 17 is the cookie sent with the request, and 8480 from "HTTPSPort" serves as both the outside
    // and the inside port.
    EXPECT_EQ(mListener->mMappings[0], (std::vector<int>{17, 8480, 8480, cZKEvent_OnNATAddPortMapping::kTCP}));

    // A first install without the streamer's record: no announcement, no report.
    mSettings->SetBool(cAssetKey("enableFirstInstall"), true);
    // The missing record is expected during a first install, so it is neither announced nor
    // reported, but the status event goes out all the same.
    mApp->AnnounceStart();
    Drain();
    EXPECT_TRUE(mListener->mUsers.empty());
    EXPECT_EQ(asserts.Count(), 0u);
    EXPECT_EQ(mListener->mStatuses, std::vector<uint32>{kApplicationInitialized});

    // A configured install without it: the assertion report, start-up goes on.
    mSettings->SetBool(cAssetKey("enableFirstInstall"), false);
    mApp->AnnounceStart();
    Drain();
    EXPECT_TRUE(mListener->mUsers.empty());
    EXPECT_TRUE(asserts.Saw("admin account not found in non-firstinstall - things probably wont work"));
    // The second status event shows that the report did not stop the start-up.
    EXPECT_EQ(mListener->mStatuses.size(), 2u);

    // With the record: announced by id and nick.
    const uint32 id = AddViewer("Streamy", 0x8000);
    mSettings->SetUint32(cAssetKey("streamer_viewerid"), id);
    // Drops the report of the step before, so that the count below belongs to this call alone.
    asserts.Clear();
    mApp->AnnounceStart();
    Drain();
    ASSERT_EQ(mListener->mUsers.size(), 1u);
    EXPECT_EQ(mListener->mUsers[0], std::make_pair(id, std::string("Streamy")));
    EXPECT_EQ(asserts.Count(), 0u);

    // The shutdown takes the port-mapping client's subscriptions away before it goes.
    mApp->ShutdownApplication();
    mApp = nullptr;
    // Held by the test and sent after the application has gone. A subscription left behind would
    // now call into an object that no longer exists.
    tAutoRefCount<cZKEvent_OnNATAddPortMapping> late(new ZK_NEW(kMemEvents, "cZKEvent_OnNATAddPortMapping")
                                                         cZKEvent_OnNATAddPortMapping());
    mEvents->SendEvent(late.Get());
    // One request from before and this late event make two. The listener is still subscribed,
    // since TearDown() removes it later.
    EXPECT_EQ(mListener->mMappings.size(), 2u);  // only the test's own listener saw it
}

}  // namespace
