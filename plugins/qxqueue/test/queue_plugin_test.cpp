// The queue plugin on real services: the loyalty plugin on a SQLite file charging the joins, the
// script service expanding the tokens, the real event handler carrying the "@q" whispers, a
// recording websocket stand-in as the dashboard, a fake overlay plugin and the queue file in the
// test's folder.
#include <json/json.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxform_probe_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxoverlay_fake.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "../../qxloyalty/test/loyalty_plugin_test_support.h"
#include "dbtest_failingwrites.h"
#include "media_model.h"
#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxplugin_services.h"
#include "qxqueue.h"
#include "qxtemplate.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zkkeyname.h"
#include "zkkeys.h"

namespace {

// The loyalty plugin's account interface, and the overlay interface while one is set.
class cQueueApp : public loyaltytest::cAccountApp {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXOverlay::kIID) return mOverlay.Get() != nullptr && mOverlay->QueryInterface(iid, out);
        return cAccountApp::QueryPluginInterface(iid, out);
    }
    tAutoRefCount<qxtest::cFakeOverlay> mOverlay;
};

using zkkeyname::Key;

class QueueTest : public loyaltytest::ChargingPluginTest {
protected:
    void BeforeInit() override {
        ChargingPluginTest::BeforeInit();
        if (HasFatalFailure()) return;
        SetConfigText("HTTPLocal", Path("htlocal"));
        SetConfigText("HTTPMedia", Path("htlocal/media"));
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
        mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mEvents.Get(), true));
        ASSERT_TRUE(mEvents->Init());
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mQueueApp = new ZK_NEW(kMemSystem, "cQueueApp") cQueueApp();
        mApp = mQueueApp;
        mFw->SetApplication(mApp.Get());
        mChat = new ZK_NEW(kMemMisc, "cChatRecorder") qxtest::cChatRecorder();
        mChat->Subscribe(mEvents.Get());
    }
    void SetUp() override {
        ChargingPluginTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* nick : {"alice", "bob", "carl", "dora", "eve"}) mIds[nick] = AddViewer(nick, 0);
        // The services as the connectors store them in the viewer rows.
        ASSERT_TRUE(Exec("UPDATE qxviewer SET service='twitch'"));
        ASSERT_TRUE(Exec("UPDATE qxviewer SET service='youtube' WHERE nick='bob'"));
        ASSERT_TRUE(Exec("UPDATE qxviewer SET service='discord' WHERE nick='carl'"));
        mQueue = new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue();
        ASSERT_TRUE(mQueue->Init(7));
        Settings().SetBool(kKey_pluginEnabled, true);
    }
    void TearDown() override {
        if (mQueue.Get() != nullptr) mQueue->Shutdown();
        mQueue = nullptr;
        if (mChat.Get() != nullptr) mChat->Unsubscribe();
        if (mEvents.Get() != nullptr) mEvents->Shutdown();
        ChargingPluginTest::TearDown();
    }

    cIConfig& Settings() { return *mQueue->GetConfig(); }
    // The token as a chat command expands it for the viewer (0: no viewer in the context).
    std::string Say(const std::string& script, const char* nick) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        if (nick != nullptr) {
            vars->SetUint32(kKey_viewerid, mIds.count(nick) != 0 ? mIds[nick] : 999);
            vars->SetString(kKey_viewername, nick);
        }
        cZKString out;
        mScript->Expand(out, cZKString(script.c_str()), vars.Get());
        return out.GetString();
    }
    std::string Join(const char* nick) { return Say("$(qxqueue_join)", nick); }
    // The nicks of the line, head first, joined by ','.
    std::string Line() {
        std::string out;
        for (uint32 id : mQueue->GetLine())
            for (const auto& [nick, known] : mIds)
                if (known == id) out += (out.empty() ? "" : ",") + nick;
        return out;
    }
    void Charge(uint32 cost) {
        Settings().SetUint32(kKey_currencyId, mPoints);
        Settings().SetUint32(kKey_currencyCost, cost);
    }
    std::string QueueFile() {
        std::ifstream in(cQXQueue::QueueFilePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The dashboard: its definition handed over, the widget switched on, `clients` subscribed.
    void Dashboard(int clients) {
        Json::Value widgets(Json::arrayValue);
        widgets[0]["name"] = "qxqueue";
        widgets[0]["src"] = "/plugin/qxqueue/widget.html";
        mQueue->GetWidgetStatus(widgets);
        Settings().SetBool(Key("enableWidget_qxqueue"), true);
        for (int i = 0; i < clients; ++i) Subscribe();
    }
    void Subscribe() { mQueue->OnWSProtocolFlowControl(cVQTestWebSocketD::Subscribed(kKey_ChirpadooWS.GetKeyName()).Get()); }
    // The messages sent since the last call: "control" or, without one, "<action>:<msg>" per item.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const Json::Value& m : mWs->TakeJson()) {
            if (m.isMember("control")) {
                out.push_back(m["control"].asString());
                continue;
            }
            std::string items = m["line"].asBool() ? "line" : "";
            for (const Json::Value& i : m["items"])
                items += (items.empty() ? "" : " ") + i["action"].asString() + ":" + i["msg"].asString();
            out.push_back(items);
        }
        return out;
    }

    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cQueueApp> mQueueApp;
    tAutoRefCount<qxtest::cChatRecorder> mChat;
    tAutoRefCount<cQXQueue> mQueue;
    std::map<std::string, uint32> mIds;
};

// The queue on a disk that refuses the write-ahead log's writes when asked: a join whose place
// could not be committed, alone or inside a chat read's batch, leaves the line in memory, the
// widget, the queue file and the balance as they were; once writes go through again it joins.
class QueueOnAFailingDisk : public QueueTest {
protected:
    dbtest::cFailingWrites mWrites;  // made before the database is opened
};

TEST_F(QueueOnAFailingDisk, AJoinWhoseCommitFailsChangesNoLineWidgetFileOrBalance) {
    Charge(5);
    Dashboard(1);
    Settings().SetBool(Key("enableQueueFile"), true);
    SetBalance(mIds["alice"], mPoints, 12);
    SetBalance(mIds["bob"], mPoints, 12);
    ASSERT_EQ(Join("alice"), " alice joined the queue. you're #1 ");
    Sent();
    const std::string file = QueueFile();
    for (const bool inBatch : {false, true}) {
        SCOPED_TRACE(inBatch ? "inside a chat read's batch" : "alone");
        std::string reply = "<not run>";
        dbtest::cFailingWrites::Refuse(true);
        if (inBatch) {
            qxtest::InDelivery(mEvents.Get(), [&] {
                ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
                reply = Join("bob");
            });
        } else {
            reply = Join("bob");
        }
        dbtest::cFailingWrites::Refuse(false);
        EXPECT_EQ(reply, "") << "no place is told of";
        EXPECT_EQ(Line(), "alice");
        EXPECT_EQ(Sent(), std::vector<std::string>{}) << "the widget is told of nothing";
        EXPECT_EQ(QueueFile(), file);
        EXPECT_EQ(Balance(mIds["bob"], mPoints), "12");
        EXPECT_EQ(Select("SELECT count(*) AS v FROM qxqueue_entry"), "1");
    }
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
    EXPECT_EQ(Join("bob"), " bob joined the queue. you're #2 ");
    EXPECT_EQ(Line(), "alice,bob");
    EXPECT_EQ(Balance(mIds["bob"], mPoints), "7");
}

// Each way out of the line (a viewer leaving, the head announced or popped, the dashboard's skip),
// with the row's removal not committed, alone or inside a chat read's batch: the line, the widget
// and the queue file stay as stored; once writes go through again the same step is taken.
TEST_F(QueueOnAFailingDisk, ALeaveOrACallWhoseCommitFailsKeepsTheLineWidgetAndFile) {
    Dashboard(1);
    Settings().SetBool(Key("enableQueueFile"), true);
    struct cWayOut {
        const char* name;
        std::function<void()> take;
        const char* after;  // the line once the step was stored
    };
    const std::vector<cWayOut> ways = {
        {"bob leaves", [&] { Say("$(qxqueue_part)", "bob"); }, "alice,carl,dora"},
        {"the head announced", [&] { Say("$(qxqueue_announce)", "alice"); }, "carl,dora"},
        {"the head skipped on the dashboard",
         [&] {
             Json::Value skip(Json::objectValue);
             skip["feed"] = "qxqueue";
             skip["control"] = "skip";
             mQueue->OnWSFeed(skip);
         },
         "dora"},
        {"the head popped", [&] { Say("$(qxqueue_pop)", "alice"); }, ""},
    };
    for (const char* nick : {"alice", "bob", "carl", "dora"}) ASSERT_NE(Join(nick), "");
    Sent();
    for (const cWayOut& way : ways) {
        const std::string line = Line(), file = QueueFile();
        for (const bool inBatch : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (inBatch ? ", inside a chat read's batch" : ", alone"));
            dbtest::cFailingWrites::Refuse(true);
            if (inBatch) {
                qxtest::InDelivery(mEvents.Get(), [&] {
                    ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
                    way.take();
                });
            } else {
                way.take();
            }
            dbtest::cFailingWrites::Refuse(false);
            EXPECT_EQ(Line(), line);
            EXPECT_EQ(Sent(), std::vector<std::string>{}) << "the widget is told of nothing";
            EXPECT_EQ(QueueFile(), file);
            EXPECT_EQ(Select("SELECT count(*) AS v FROM qxqueue_entry"), std::to_string(std::count(line.begin(), line.end(), ',') + 1));
        }
        way.take();
        EXPECT_EQ(Line(), way.after) << way.name;
        Sent();
    }
    EXPECT_GT(dbtest::cFailingWrites::Refused(), 0) << "the fixture refused no write";
}

TEST_F(QueueTest, TheTokensJoinLeaveAndTellThePlaceChargingEachJoin) {
    Charge(5);
    for (const char* nick : {"alice", "bob", "carl"}) SetBalance(mIds[nick], mPoints, 12);
    // Unique off: twice in the line, charged twice; the first place counts and goes first.
    EXPECT_EQ(Join("alice"), " alice joined the queue. you're #1 ");
    EXPECT_EQ(Join("bob"), " bob joined the queue. you're #2 ");
    EXPECT_EQ(Join("alice"), " alice joined the queue. you're #3 ");
    EXPECT_EQ(Balance(mIds["alice"], mPoints), "2");
    EXPECT_EQ(Say("$(qxqueue_position)", "alice"), " alice is #1 out of 3");
    EXPECT_EQ(Say("$(qxqueue_part)", "alice"), "alice left the queue.");
    EXPECT_EQ(Line(), "bob,alice");
    EXPECT_EQ(Say("$(qxqueue_part)", "carl"), "carl decides to not do something they weren't doing.");
    EXPECT_EQ(Settings().GetUint32(Key("stats.joined"), 99), 2u);  // a counter from 0

    // Unique on: a second join is refused without a charge.
    Settings().SetBool(Key("enableUniqueOnly"), true);
    EXPECT_EQ(Join("bob"), "bob is already in the queue.");
    EXPECT_EQ(Balance(mIds["bob"], mPoints), "7");
    // With the end of the line: moved, charged again, the widget sees part then join.
    Dashboard(1);
    EXPECT_EQ(Join("carl"), " carl joined the queue. you're #3 ");
    Sent();
    Settings().SetBool(Key("enableEndOfTheLine"), true);
    EXPECT_EQ(Join("bob"), "bob is moved to the end of the line. bob joined the queue. you're #3 ");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"part:bob", "join:bob"}));
    EXPECT_EQ(Balance(mIds["bob"], mPoints), "2");
    EXPECT_EQ(Line(), "alice,carl,bob");
    // A refused charge: the viewer keeps the place, nothing is sent.
    EXPECT_EQ(Join("bob"), "qxqueue_join: insufficient funds");
    EXPECT_EQ(Line(), "alice,carl,bob");
    EXPECT_EQ(Sent(), std::vector<std::string>{});

    // Without the loyalty plugin a free join goes through, a paid one does not.
    mApp->mAccount = nullptr;
    EXPECT_EQ(Join("dora"), "qxqueue_join: insufficient funds");
    Charge(0);
    EXPECT_EQ(Join("dora"), " dora joined the queue. you're #4 ");
    EXPECT_EQ(Join("eve"), " eve joined the queue. you're #5 ");
    EXPECT_EQ(Say("$(qxqueue_position)", "bob"), " bob is #3 out of 5");
    EXPECT_EQ(Say("$(qxqueue_part)", "eve"), "eve left the queue.");
    EXPECT_EQ(Say("$(qxqueue_position)", "eve"),
              " eve is standing alone looking at a queue of 4 viewers. Wondering why they haven't joined the line.");
    EXPECT_EQ(Settings().GetUint32(Key("stats.joined"), 0), 6u);

    // No viewer, an unknown one.
    EXPECT_EQ(Join(nullptr), "");
    for (const char* token : {"qxqueue_join", "qxqueue_part", "qxqueue_position"})
        EXPECT_EQ(Say(std::string("$(") + token + ")", "nobody"), token == std::string("qxqueue_join") ? "queue who?" : "")
            << token;

    // Switched off: the viewers' tokens say nothing, the streamer's still call up.
    Settings().SetBool(kKey_pluginEnabled, false);
    for (const char* token : {"qxqueue_join", "qxqueue_part", "qxqueue_position"})
        EXPECT_EQ(Say(std::string("$(") + token + ")", "alice"), "") << token;
    EXPECT_EQ(Line(), "alice,carl,bob,dora");
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname)", nullptr), "alice");
    EXPECT_EQ(Say("$(qxqueue_pop)$(qname)", nullptr), "carl");
    EXPECT_EQ(Line(), "bob,dora");
}

TEST_F(QueueTest, CallingUpTakesTheHeadFiresTheAlertAndRewritesTheFile) {
    Settings().SetBool(Key("enableQueueFile"), true);
    mQueueApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    for (const char* nick : {"alice", "bob", "carl"}) Join(nick);
    EXPECT_EQ(QueueFile(), "1: alice\n2: bob\n3: carl\n");
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname) is NEXT", nullptr), "alice is NEXT");
    EXPECT_EQ(QueueFile(), "1: bob\n2: carl\n");
    EXPECT_TRUE(mQueueApp->mOverlay->mFires.empty()) << "the alert is off";

    Settings().SetBool(Key("enableNextOverlay"), true);
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname) is NEXT", nullptr), "bob is NEXT");
    ASSERT_EQ(mQueueApp->mOverlay->mFires.size(), 1u);
    const auto& fire = mQueueApp->mOverlay->mFires[0];
    EXPECT_EQ(fire.alert, "nextQueued");
    EXPECT_GT(fire.time, 0u);
    EXPECT_EQ(fire.plugin, "qxqueue");
    EXPECT_EQ(fire.channel, "");
    EXPECT_EQ(fire.viewerId, static_cast<int32>(mIds["bob"]));
    EXPECT_EQ(fire.viewerName, "bob");
    // Pop calls up without the alert.
    Join("dora");
    EXPECT_EQ(Say("$(qxqueue_pop)$(qname)", nullptr), "carl");
    EXPECT_EQ(mQueueApp->mOverlay->mFires.size(), 1u);

    // A head whose viewer was deleted is dropped with a log line; the next one is called.
    Join("eve");
    ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE nick='dora'"));
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname)", nullptr), "eve");
    EXPECT_TRUE(LogContains("no longer known; dropped from the queue"));
    EXPECT_EQ(mQueue->GetLine().size(), 0u);
    EXPECT_EQ(QueueFile(), "");
    // An empty line: nothing happens, qname stays.
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname)", nullptr), "eve");
    EXPECT_EQ(mQueueApp->mOverlay->mFires.size(), 2u);
}

TEST_F(QueueTest, OnlyTheBrowserChatsWhisperToTheQueueIsPassedOnToTheHead) {
    Join("alice");
    Join("bob");
    const auto post = [&](const char* target, const char* targetService, uint32 flags,
                          const char* text = "your turn, join the lobby") {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = "qx";
        m->mTargetService = targetService;
        m->mTarget = target;
        m->mWhisper = 1;
        m->mFlags = flags;
        m->mText = text;
        m->mNick = "streamer";
        m->mViewerId = 77;
        mEvents->SendEvent(m.Get());
        float elapsed = 0.f;
        mEvents->OnTick(1, elapsed);
    };
    const auto whispers = [&] {
        std::vector<tAutoRefCount<cChannelMsg>> out;
        for (const auto& m : mChat->mMsgs)
            if (!(m->mTarget == kChannelTargetQueue) && m->mTargetService.Length() > 0 && !(m->mTargetService == "qxqueue"))
                out.push_back(m);
        return out;
    };
    for (const char* near : {"@Q", "@q ", " @q"}) post(near, "qxqueue", 0);
    post("@q", "qxdiscord", kChannelMsgReply);  // a command's reply to a viewer named "@q"
    EXPECT_EQ(whispers().size(), 0u);
    EXPECT_EQ(Line(), "alice,bob");

    post("@q", "qxqueue", kChannelMsgModerated);
    ASSERT_EQ(whispers().size(), 1u);
    const cChannelMsg& w = *whispers()[0].Get();
    EXPECT_EQ(std::string(w.mService.GetString()), "qx");
    // Addressed to the connector of alice's service ("twitch"), the only name it takes.
    EXPECT_EQ(std::string(w.mTargetService.GetString()), "qxtwitch");
    EXPECT_EQ(std::string(w.mTarget.GetString()), "alice");
    EXPECT_EQ(w.mTargetViewerId, mIds["alice"]);
    EXPECT_EQ(std::string(w.mText.GetString()), "your turn, join the lobby");
    EXPECT_EQ(w.mWhisper, 1u);
    EXPECT_EQ(w.mFlags, kChannelMsgModerated | kChannelMsgReply);
    EXPECT_EQ(w.mViewerId, 77u);
    EXPECT_EQ(std::string(w.mNick.GetString()), "streamer");
    EXPECT_EQ(Line(), "bob");
    // A template the streamer wrote is passed on as the line's one expansion made it: a token
    // that acts runs once, not again for the whisper.
    int turns = 0;
    qxplugin::AddToken(mScript.Get(), "qxtest_turn", {}, nullptr, [&turns](const cZKString&, cIConfig*) {
        return cZKString(std::to_string(++turns).c_str());
    });
    post("@q", "qxqueue", kChannelMsgModerated | kChannelMsgTemplate, "turn $(qxtest_turn)");
    ASSERT_EQ(whispers().size(), 2u);
    EXPECT_EQ(whispers()[1]->mFlags, kChannelMsgModerated | kChannelMsgReply);
    EXPECT_EQ(std::string(whispers()[1]->mText.GetString()), "turn 1");
    EXPECT_EQ(std::string(QXSaidText(*whispers()[1].Get()).GetString()), "turn 1");
    EXPECT_EQ(turns, 1);
    mScript->GetTokens().erase(cAssetKey::FromText("qxtest_turn"));
    EXPECT_EQ(std::string(whispers()[1]->mTargetService.GetString()), "qxyoutube") << "bob's service is youtube";
    EXPECT_EQ(Line(), "");
    Join("carl");

    // Switched off, the queue passes nothing on.
    Settings().SetBool(kKey_pluginEnabled, false);
    post("@q", "qxqueue", 0);
    EXPECT_EQ(whispers().size(), 2u);
    EXPECT_EQ(Line(), "carl");
}

TEST_F(QueueTest, TheQueueFileIsReplacedWholeSoAReaderNeverSeesItPartlyWritten) {
    Settings().SetBool(Key("enableQueueFile"), true);
    for (const char* nick : {"alice", "bob", "carl"}) Join(nick);
    EXPECT_EQ(QueueFile(), "1: alice\n2: bob\n3: carl\n");
    Dashboard(0);
    mQueue->OnWSFeed(Json::Value(Json::objectValue));
    Json::Value skip(Json::objectValue);
    skip["feed"] = "qxqueue";
    skip["control"] = "skip";
    mQueue->OnWSFeed(skip);
    EXPECT_EQ(QueueFile(), "1: bob\n2: carl\n");

    // A reader polling the file meanwhile sees one of the two whole contents every time.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::string seen;
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(cQXQueue::QueueFilePath(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ++reads;
            if (text != "1: bob\n2: carl\n" && text != "1: bob\n2: carl\n3: dora\n") {
                ++bad;
                seen = text;
            }
        }
    });
    // One transaction for the joins' counter saves: the file's rewrites are what is looked at.
    ASSERT_TRUE(Exec("BEGIN"));
    for (int i = 0; i < 500; ++i) {
        Join("dora");
        Say("$(qxqueue_part)", "dora");
    }
    ASSERT_TRUE(Exec("COMMIT"));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "read: " << ::testing::PrintToString(seen);
    EXPECT_GT(reads.load(), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(Path("htlocal/media/qxqueue")))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"queuefile.txt"}) << "no temporary file is left";

    // The media folder under a regular file: a log line, and the tokens go on.
    std::ofstream(Path("plain")) << "x";
    SetConfigText("HTTPMedia", Path("plain/htlocal/media"));
    EXPECT_EQ(Join("eve"), " eve joined the queue. you're #3 ");
    EXPECT_TRUE(LogContains("the queue file is not written"));
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname)", nullptr), "bob");
}

TEST_F(QueueTest, TheSettingsRoutesAnswerAndSwitchWithOrWithoutAnOverlay) {
    const auto call = [&](int32 method, const std::string& path, const std::string& body, bool own = false) {
        cHttpTransaction t;
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = cZKString(path.c_str());
        t.mRequest.mBody.Assign(body.data(), body.size());
        t.mServerOwn = own;
        uint32 answered = 0;
        switch (method) {
            case cZKHttpRequest::kMethodGet: answered = mQueue->OnHttpGet(&t); break;
            case cZKHttpRequest::kMethodPost: answered = mQueue->OnHttpPost(&t); break;
            case cZKHttpRequest::kMethodPut: answered = mQueue->OnHttpPut(&t); break;
            default: answered = mQueue->OnHttpDelete(&t); break;
        }
        Json::Value json;
        if (answered != 0) Json::Reader().parse(t.mResponseBody.GetString(), json);
        return std::make_pair(answered, json);
    };
    const int32 kGet = cZKHttpRequest::kMethodGet, kPost = cZKHttpRequest::kMethodPost;
    Json::Value got = call(kGet, "/plugin/qxqueue/data/plugin", "").second;
    EXPECT_TRUE(got["pluginEnabled"].asBool());
    EXPECT_FALSE(got["enableWidget_qxqueue"].asBool());
    EXPECT_EQ(got["displayNext"]["overlayId"].asInt(), -1);
    EXPECT_EQ(got["displayCount"]["overlayId"].asInt(), -1);
    EXPECT_FALSE(got["displayNext"]["enableOverlay"].asBool());
    mQueueApp->mOverlay = new ZK_NEW(kMemMisc, "cFakeOverlay") qxtest::cFakeOverlay();
    got = call(kGet, "/plugin/qxqueue/data/plugin", "").second;
    EXPECT_EQ(got["displayNext"]["overlayId"].asInt(), 40);
    EXPECT_EQ(got["displayCount"]["overlayId"].asInt(), 41);
    EXPECT_EQ(mQueueApp->mOverlay->mAlerts, (std::vector<std::string>{"nextQueued", "countQueued"}));

    // What a body leaves out keeps its value; what it names follows it.
    Settings().SetUint32(kKey_currencyCost, 9);
    Json::Value body(Json::objectValue);
    body["enableUniqueOnly"] = true;
    body["displayNext[enableOverlay]"] = true;
    body["countNext[enableOverlay]"] = true;
    body["currencyId"] = mPoints;
    auto posted = call(kPost, "/plugin/qxqueue/config/plugin", Json::writeString(Json::StreamWriterBuilder(), body));
    EXPECT_EQ(posted.second["title"].asString(), "Update Queue Plugin Setup");
    EXPECT_EQ(posted.second["result"].asString(), "Successful");
    EXPECT_TRUE(mQueue->IsEnabled());
    EXPECT_TRUE(Settings().GetBool(Key("enableUniqueOnly"), false));
    EXPECT_TRUE(Settings().GetBool(Key("enableNextOverlay"), false));
    EXPECT_TRUE(Settings().GetBool(Key("enableQueueOverlay"), false));
    EXPECT_EQ(Settings().GetUint32(kKey_currencyId, 0), mPoints);
    EXPECT_EQ(Settings().GetUint32(kKey_currencyCost, 0), 9u);
    got = call(kGet, "/plugin/qxqueue/data/plugin", "").second;
    EXPECT_TRUE(got["displayNext"]["enableOverlay"].asBool());
    EXPECT_TRUE(got["displayCount"]["enableOverlay"].asBool());
    EXPECT_EQ(got["currencyId"].asUInt(), mPoints);

    // Not JSON: "Failed", nothing changes.
    posted = call(kPost, "/plugin/qxqueue/config/plugin", "{not json");
    EXPECT_EQ(posted.second["result"].asString(), "Failed");
    EXPECT_TRUE(Settings().GetBool(Key("enableUniqueOnly"), false));
    // Switching the file on writes it at once.
    body = Json::Value(Json::objectValue);
    body["pluginEnabled"] = true;
    body["enableQueueFile"] = true;
    call(kPost, "/plugin/qxqueue/config/plugin", Json::writeString(Json::StreamWriterBuilder(), body));
    EXPECT_TRUE(std::filesystem::exists(cQXQueue::QueueFilePath()));
    // Paths of other routes are not this handler's.
    EXPECT_EQ(call(kGet, "/plugin/qxqueue/data/other", "").first, 0u);

    // The upload hooks: only the server's own notice of the image or the sound counts.
    Json::Value upload(Json::objectValue);
    upload["asset"] = "displayNext_nextImage_files";
    upload["filename"] = "/media/qxqueue/displayNext_nextImage_files-a.png";
    upload["type"] = "image/png";
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), upload);
    auto put = call(cZKHttpRequest::kMethodPut, "/media/qxqueue", text, false);
    EXPECT_EQ(Settings().GetString(Key("nextImage")).Length(), 0u) << "a client's PUT changes nothing";
    put = call(cZKHttpRequest::kMethodPut, "/media/qxqueue", text, true);
    ASSERT_EQ(put.first, 1u);
    const uint32 image = put.second["id"].asUInt();
    EXPECT_GT(image, 0u);
    EXPECT_EQ(std::string(Settings().GetString(Key("nextImage")).GetString()), std::to_string(image));
    upload["asset"] = "displayNext_nextSfx_files";
    put = call(cZKHttpRequest::kMethodPut, "/media/qxqueue", Json::writeString(Json::StreamWriterBuilder(), upload), true);
    const uint32 sound = put.second["id"].asUInt();
    EXPECT_EQ(std::string(Settings().GetString(Key("nextSfx")).GetString()), std::to_string(sound));
    cHttpTransaction del;
    del.mRequest.mMethod = cZKHttpRequest::kMethodDelete;
    del.mRequest.mUrl = cZKString("/media/qxqueue");
    del.mRequest.mQuery.SetString(Key("id"), std::to_string(image).c_str());
    EXPECT_EQ(mQueue->OnHttpDelete(&del), 0u) << "the server removes the row and the file";
    EXPECT_EQ(Settings().GetString(Key("nextImage")).Length(), 0u);
    EXPECT_EQ(std::string(Settings().GetString(Key("nextSfx")).GetString()), std::to_string(sound));
}

// The sound field's "Remove" keeps a file that an effect plays too: refused, naming it, with the
// queue's sound in place; once nothing else plays it, it goes as before.
TEST_F(QueueTest, TheSoundsRemoveKeepsAFileThatAnEffectPlays) {
    ASSERT_TRUE(Exec("CREATE TABLE IF NOT EXISTS qxsfx_sfx (sfxid INTEGER PRIMARY KEY, suffix VARCHAR (64) NOT NULL, mediaid INTEGER)"));
    cMedia media;
    media.mMimeType.Set("audio/wav");
    media.mAsset.Set("displayNext_nextSfx_files");
    media.mFilename.Set("/media/qxqueue/ding.wav");
    ASSERT_TRUE(media.Save());
    const std::string id = std::to_string(media.mId.Get());
    Settings().SetString(Key("nextSfx"), id.c_str());
    ASSERT_TRUE(Exec("INSERT INTO qxsfx_sfx (suffix, mediaid) VALUES ('boop', " + id + ")"));
    const auto remove = [&](int32& status) {
        cHttpTransaction del;
        del.mRequest.mMethod = cZKHttpRequest::kMethodDelete;
        del.mRequest.mUrl = cZKString("/media/qxqueue");
        del.mRequest.mQuery.SetString(Key("id"), id.c_str());
        const uint32 answered = mQueue->OnHttpDelete(&del);
        status = del.mResponse.GetStatusCode();
        Json::Value json;
        if (answered != 0) Json::Reader().parse(del.mResponseBody.GetString(), json);
        return std::make_pair(answered, json);
    };
    int32 status = 0;
    const auto refused = remove(status);
    EXPECT_NE(refused.first, 0u);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused.second["result"].asString(), "Failed") << refused.second;
    EXPECT_EQ(refused.second["message"].asString(),
              "/media/qxqueue/ding.wav is used by the sound effect \"boop\"; choose another file there first");
    EXPECT_EQ(std::string(Settings().GetString(Key("nextSfx")).GetString()), id);
    ASSERT_TRUE(Exec("DELETE FROM qxsfx_sfx"));
    EXPECT_EQ(remove(status).first, 0u) << "the server removes the row and the file";
    EXPECT_EQ(Settings().GetString(Key("nextSfx")).Length(), 0u);
}

TEST_F(QueueTest, TheWidgetShowsTheLineAndTakesNextAndSkip) {
    Dashboard(0);
    Settings().SetBool(Key("enableWidget_qxqueue"), false);
    Join("alice");
    Join("bob");
    Subscribe();
    Subscribe();
    EXPECT_EQ(Sent(), std::vector<std::string>{}) << "switched off";
    // Switched on from the settings page: the widget, its place and size, then the line.
    Settings().SetSint32(Key("widgetPosX"), 40);
    Json::Value body(Json::objectValue);
    body["pluginEnabled"] = true;
    body["enableWidget_qxqueue"] = true;
    cHttpTransaction t;
    t.mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t.mRequest.mUrl = cZKString("/plugin/qxqueue/config/plugin");
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), body);
    t.mRequest.mBody.Assign(text.data(), text.size());
    mQueue->OnHttpPost(&t);
    const std::vector<std::string> shown{"add", "widgetPosition", "widgetSize", "line join:alice join:bob"};
    EXPECT_EQ(Sent(), shown);
    // Posted unchanged: nothing is sent.
    cHttpTransaction again;
    again.mRequest.mMethod = t.mRequest.mMethod;
    again.mRequest.mUrl = t.mRequest.mUrl;
    again.mRequest.mBody.Assign(text.data(), text.size());
    mQueue->OnHttpPost(&again);
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    // A third dashboard gets everything again.
    Subscribe();
    EXPECT_EQ(Sent(), shown);

    Json::Value control(Json::objectValue);
    control["feed"] = "qxqueue";
    control["control"] = "Next";
    mQueue->OnWSFeed(control);
    EXPECT_EQ(Line(), "alice,bob");
    EXPECT_TRUE(LogContains("unknown control: Next"));
    control["control"] = "next";
    mQueue->OnWSFeed(control);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"announce:alice", "line join:bob"}));
    control["control"] = "skip";
    mQueue->OnWSFeed(control);
    EXPECT_EQ(Line(), "");
    EXPECT_EQ(Sent(), std::vector<std::string>{"part:bob"}) << "an empty line sends no list";
    mQueue->OnWSFeed(control);
    mQueue->OnWSFeed(Json::Value("not an object"));
    control["control"] = "widgetSize";
    control["message"]["width"] = 300;
    control["message"]["height"] = 200;
    mQueue->OnWSFeed(control);
    EXPECT_EQ(Settings().GetSint32(Key("widgetW")), 300);
    EXPECT_EQ(Settings().GetSint32(Key("widgetH")), 200);
}

TEST_F(QueueTest, AfterShutdownNothingOfThePluginIsLeft) {
    Join("alice");
    ASSERT_TRUE(mQueue->Shutdown());
    for (const char* token : {"qxqueue_join", "qxqueue_part", "qxqueue_position", "qxqueue_announce", "qxqueue_pop"})
        EXPECT_EQ(mScript->GetTokens().count(Key(token)), 0u) << token;
    size_t routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& url) { routes += std::string(url.GetString()).find("qxqueue") != std::string::npos; });
    EXPECT_EQ(routes, 0u);
    EXPECT_TRUE(mWs->mFeeds.empty());
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_EQ(mEvents->RemoveHandlersByOwner(static_cast<cIPlugin*>(mQueue.Get())), 0u);
    // A later start finds the line again.
    ASSERT_TRUE(mQueue->Init(7));
    EXPECT_EQ(Line(), "alice");
}

// A paid place is the viewer's until called up or given up: the line, its order and its places
// outlive the plugin object (a restart, the plugin switched off and on), and nobody is charged
// again or for a place that was not kept.
TEST_F(QueueTest, TheLineItsOrderAndItsPlacesOutliveThePluginObject) {
    Charge(5);
    for (const char* nick : {"alice", "bob", "carl", "dora"}) SetBalance(mIds[nick], mPoints, 12);
    SetBalance(mIds["eve"], mPoints, 3);
    for (const char* nick : {"alice", "bob", "alice", "carl", "dora"}) Join(nick);
    EXPECT_EQ(Say("$(qxqueue_part)", "bob"), "bob left the queue.");
    EXPECT_EQ(Join("eve"), "qxqueue_join: insufficient funds");
    const std::string line = "alice,alice,carl,dora";
    ASSERT_EQ(Line(), line);
    auto renew = [&] {
        ASSERT_TRUE(mQueue->Shutdown());
        mQueue = new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue();
        ASSERT_TRUE(mQueue->Init(7));
    };
    renew();
    EXPECT_EQ(Line(), line);
    EXPECT_EQ(Say("$(qxqueue_position)", "carl"), " carl is #3 out of 4");
    EXPECT_EQ(Balance(mIds["alice"], mPoints), "2");
    EXPECT_EQ(Balance(mIds["eve"], mPoints), "3");
    // Called up, moved to the end and left: each change is what the next object finds.
    EXPECT_EQ(Say("$(qxqueue_announce)$(qname)", nullptr), "alice");
    Settings().SetBool(Key("enableUniqueOnly"), true);
    Settings().SetBool(Key("enableEndOfTheLine"), true);
    EXPECT_EQ(Join("carl"), "carl is moved to the end of the line. carl joined the queue. you're #3 ");
    EXPECT_EQ(Say("$(qxqueue_part)", "dora"), "dora left the queue.");
    ASSERT_TRUE(mQueue->SkipNext());
    EXPECT_EQ(Join("bob"), " bob joined the queue. you're #2 ");
    renew();
    EXPECT_EQ(Line(), "carl,bob");
    EXPECT_EQ(Balance(mIds["carl"], mPoints), "2");
    // A viewer deleted meanwhile is dropped when called up, and stays dropped.
    ASSERT_TRUE(Exec(("DELETE FROM qxviewer WHERE qxviewerid=" + std::to_string(mIds["carl"])).c_str()));
    EXPECT_EQ(Say("$(qxqueue_pop)$(qname)", nullptr), "bob");
    renew();
    EXPECT_EQ(Line(), "");
}

// The statements run on a connection while the counter lives, from SQLite's own trace.
class cStatements {
public:
    explicit cStatements(sqlite3* db) : mDb(db) { sqlite3_trace_v2(mDb, SQLITE_TRACE_STMT, &cStatements::On, this); }
    ~cStatements() { sqlite3_trace_v2(mDb, 0, nullptr, nullptr); }
    cStatements(const cStatements&) = delete;
    cStatements& operator=(const cStatements&) = delete;
    int Take() { return std::exchange(mCount, 0); }

private:
    static int On(unsigned, void* self, void*, void*) {
        ++static_cast<cStatements*>(self)->mCount;
        return 0;
    }
    sqlite3* mDb;
    int mCount = 0;
};

// The queue file's replacements (a rename onto its name) seen in its folder since the last Take.
class cQueueFileWrites {
public:
    explicit cQueueFileWrites(const std::string& folder) {
        std::filesystem::create_directories(folder);
        mFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mFd >= 0) inotify_add_watch(mFd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~cQueueFileWrites() {
        if (mFd >= 0) close(mFd);
    }
    cQueueFileWrites(const cQueueFileWrites&) = delete;
    cQueueFileWrites& operator=(const cQueueFileWrites&) = delete;
    bool IsOpen() const { return mFd >= 0; }
    int Take() {
        int count = 0;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = read(mFd, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string(e->name) == "queuefile.txt") ++count;
                at += sizeof(inotify_event) + e->len;
            }
        return count;
    }

private:
    int mFd = -1;
};

// A join, a leave and a call cost the same however long the line is: in one chat read's delivery
// (three joins, a leave, an announce and a pop, with the dashboard open and the queue file on),
// the statements run on the database and the file's writes are the same with 10 places as with
// 5,000, and the file is written once.
TEST_F(QueueTest, TheWorkOfADeliveryDoesNotGrowWithTheLine) {
    cQueueFileWrites writes(Path("htlocal/media/qxqueue"));
    ASSERT_TRUE(writes.IsOpen());
    struct cRun {
        int places;
        int statements = -1, fileWrites = -1;
        std::string file = "";
    };
    std::vector<cRun> runs{{10}, {5000}};
    for (cRun& run : runs) {
        SCOPED_TRACE(std::to_string(run.places) + " places");
        // The line stored as a grown channel has it, found by a new start of the plugin.
        ASSERT_TRUE(mQueue->Shutdown());
        ASSERT_TRUE(Exec("DELETE FROM qxqueue_entry"));
        ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE nick LIKE 'queued%'"));
        ASSERT_TRUE(
            Exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(run.places) +
                  ") INSERT INTO qxviewer (nick, token, roles) SELECT 'queued' || i, 'q' || i, 1 FROM n")
                     .c_str()));
        ASSERT_TRUE(
            Exec("INSERT INTO qxqueue_entry (viewerid, joinedts) SELECT qxviewerid, DATETIME('now') FROM qxviewer "
                 "WHERE nick LIKE 'queued%' ORDER BY qxviewerid"));
        mQueue = new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue();
        ASSERT_TRUE(mQueue->Init(7));
        Settings().SetBool(kKey_pluginEnabled, true);
        Settings().SetBool(Key("enableQueueFile"), true);
        Dashboard(1);
        Sent();
        writes.Take();
        cStatements statements(mC->GetHandle());
        qxtest::InDelivery(mEvents.Get(), [&] {
            for (const char* nick : {"alice", "bob", "carl"}) Join(nick);
            Say("$(qxqueue_part)", "bob");
            Say("$(qxqueue_announce)", nullptr);
            Say("$(qxqueue_pop)", nullptr);
        });
        run.statements = statements.Take();
        run.fileWrites = writes.Take();
        run.file = QueueFile();
        EXPECT_EQ(std::count(run.file.begin(), run.file.end(), '\n'), run.places) << "two called up, two joined";
        EXPECT_EQ(run.file.substr(run.file.rfind('\n', run.file.size() - 2) + 1),
                  std::to_string(run.places) + ": carl\n");
        const std::vector<std::string> sent = Sent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().substr(0, 5), "line ") << "the whole line once, last";
        EXPECT_EQ(
            std::count_if(sent.begin(), sent.end(), [](const std::string& m) { return m.substr(0, 5) == "line "; }), 1);
    }
    EXPECT_EQ(runs[0].fileWrites, 1);
    EXPECT_EQ(runs[1].fileWrites, runs[0].fileWrites);
    EXPECT_GT(runs[0].statements, 0);
    EXPECT_EQ(runs[1].statements, runs[0].statements);
}

// The line shows the viewers' nicks as their records are now: a viewer renamed shows the new
// nick, a viewer deleted is left out, without the line being read again.
TEST_F(QueueTest, TheLineFollowsARenameAndADeleteOfAViewer) {
    Settings().SetBool(Key("enableQueueFile"), true);
    for (const char* nick : {"alice", "bob", "carl", "bob"}) Join(nick);
    EXPECT_EQ(QueueFile(), "1: alice\n2: bob\n3: carl\n4: bob\n");
    cQXViewer bob;
    ASSERT_TRUE(bob.SelectById(mIds["bob"]));
    bob.mNick.Set("robert");
    ASSERT_TRUE(bob.Save());
    ASSERT_TRUE(cQXViewer::DeleteById(mIds["carl"]));
    Join("dora");
    EXPECT_EQ(QueueFile(), "1: alice\n2: robert\n3: robert\n4: dora\n");
    Dashboard(1);
    EXPECT_EQ(Sent().back(), "line join:alice join:robert join:robert join:dora");
}

TEST(QueueAlone, InitRefusesWithoutTheServicesItNeeds) {
    tAutoRefCount<cQXQueue> queue(new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue());
    EXPECT_FALSE(queue->Init(1));
    EXPECT_TRUE(queue->Shutdown());
}

// --- The settings form against its page --------------------------------------------------------

class QueueForm : public QueueTest {
protected:
    qxtest::cFormRoute Route() {
        qxtest::cFormRoute r;
        r.handler = [this](cHttpTransaction* t) { return mQueue->OnHttpPost(t); };
        r.path = "/plugin/qxqueue/config/plugin";
        r.title = "Update Queue Plugin Setup";
        // The data route's members under the names the page posts them by ("displayNext[enableOverlay]").
        r.shown = [this] {
            return qxtest::Flat(qxtest::CallRoute([this](cHttpTransaction* t) { return mQueue->OnHttpGet(t); },
                                                  cZKHttpRequest::kMethodGet, "/plugin/qxqueue/data/plugin")
                                    .json);
        };
        // The plugin stopped and started again on what it stored.
        r.restart = [this] {
            mQueue->Shutdown();
            mQueue = new ZK_NEW(kMemMisc, "cQXQueue") cQXQueue();
            ASSERT_TRUE(mQueue->Init(7));
        };
        return r;
    }
    // A media row as the page's upload leaves it; its id.
    uint32 AddMedia(const char* asset) {
        tAutoRefCount<cIConfig> upload(cConfig::Create());
        upload->SetString(Key("asset"), asset);
        upload->SetString(Key("filename"), (std::string("/media/qxqueue/") + asset + "-a.bin").c_str());
        upload->SetString(Key("type"), "application/octet-stream");
        upload->SetUint32(Key("id"), 0);
        cMedia media;
        EXPECT_TRUE(media.Store(*upload));
        return media.mId.Get();
    }
};

TEST_F(QueueForm, EveryFieldOfTheSettingsFormIsRefusedNamingItOrStoredAsPosted) {
    const uint32 image = AddMedia("displayNext_nextImage_files"), sound = AddMedia("displayNext_nextSfx_files");
    qxtest::cFormRoute route = Route();
    // Ids name a row: the loyalty plugin's currency (0: free) and the uploads' media (0: none).
    const auto row = [](const char* what, uint32 id) {
        return qxtest::cFieldExtra{[](const Json::Value& v) { return v.asInt64() == 0; },
                                   {{what, std::to_string(id), true, Json::Value(id)},
                                    {"no such row", std::to_string(id + 100), false, Json::Value()},
                                    {"987654", "987654", false, Json::Value()}}};
    };
    route.extra["currencyId"] = row("a currency", mPoints);
    route.extra["nextImage"] = row("a stored image", image);
    route.extra["nextSfx"] = row("a stored sound", sound);
    qxtest::ProbeForm(qxtest::FormFields(qxtest::PageDefinition("qxqueue"), "plugin"), route);
    qxtest::ProbeBodies(route);
}

TEST_F(QueueForm, ASaveTheStoreRefusesChangesNothing) {
    qxtest::cFormRoute route = Route();
    Json::Value body(Json::objectValue);
    body["enableUniqueOnly"] = true;
    ASSERT_EQ(qxtest::PostToForm(route, Json::FastWriter().write(body)).json["result"].asString(), "Successful");
    const Json::Value stored = route.shown();
    ASSERT_TRUE(Exec("CREATE TRIGGER refuse BEFORE UPDATE ON qxconfig BEGIN SELECT RAISE(ABORT, 'no'); END"));
    body["enableUniqueOnly"] = false;
    body["currencyCost"] = 4;
    const qxtest::cRouteReply reply = qxtest::PostToForm(route, Json::FastWriter().write(body));
    EXPECT_EQ(reply.json["title"].asString(), "Update Queue Plugin Setup");
    EXPECT_EQ(reply.json["result"].asString(), "Failed");
    EXPECT_EQ(route.shown(), stored);
    ASSERT_TRUE(Exec("DROP TRIGGER refuse"));
    route.restart();
    EXPECT_EQ(route.shown(), stored);
}

}  // namespace
