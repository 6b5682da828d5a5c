/*
 * Builds the plugin's surroundings in layers. The basic fixture starts the event handler, the
 * script service and the web and websocket services, but leaves opening the database and starting
 * the plugin to the test. The running fixture does both, in the order that the plugin needs, and
 * puts a recorder on the events. A test then adds viewers and commands, posts a chat line, lets
 * the queue run empty and reads what the recorder gathered. On the way down the plugin stops
 * first, while the services it uses still run.
 */
#pragma once
// The commands plugin's tests: a real database file, the real event handler and script service,
// and two stand-ins: a web server that keeps the routes and calls them as the server's route step
// would (after its method filter), and a websocket server that offers only what the plugin needs.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config_model.h"
#include "qxaccount_iface.h"
#include "qxcmds_event.h"
#include "qxcmds_model.h"
#include "qxdataquery.h"
#include "qxuserlevels.h"
#include "qxviewer_model.h"
#include "zkapplication.h"
#include "qxaccount_fake.h"
#include "qxservices_test_support.h"
#include "qxcmds_app_support.h"
#include "qxtables_test_support.h"
#include "qxcmds.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zkkeys.h"
#include "zktest_support.h"
#include "zktime_fake.h"

namespace qxcmdstest {

// No port is opened: the routes are kept in the order in which they were added, and Call invokes
// their handlers directly on the test's own thread.
class cTestWeb : public tAtomicUnknownTwo<tZKTestService<cIVQHttpd>, cIZKService> {
public:
    bool Start(uint16, int32) override { return false; }
    bool Stop() override { return false; }
    int32 GetProtocol() override { return 0; }
    // The same path may be added more than once. Nothing is replaced, and Call tries the handlers
    // of one path in this order.
    void AddUrlHandler(const cZKString& route, tAutoRefCount<CallbackBase> handler) override {
        mRoutes.emplace_back(std::string(route.GetString()), handler);
    }
    // A route belongs to the object behind its callback, so one call drops all routes of that
    // owner and leaves those of other owners in their order.
    void RemoveUrlHandlers(cIObject* owner) override {
        mRoutes.erase(std::remove_if(mRoutes.begin(), mRoutes.end(),
                                     [owner](auto& r) { return r.second->IsOwner(owner); }),
                      mRoutes.end());
    }
    void ForEachUrl(std::function<void(const cZKString&)> visitor) override {
        for (auto& r : mRoutes) visitor(cZKString(r.first.c_str()));
    }
    void SetRouteFlags(const cZKString&, uint32) override {}
    bool SetUploadFolder(const cZKString&, const cZKString&) override { return true; }
    void SetRouteMaxBody(const cZKString&, uint64) override {}

    // handled tells whether a handler claimed the request. The status and body are copied in
    // either case, so a test should look at handled before it draws anything from them.
    struct cReply {
        bool handled = false;
        int32 status = 0;
        std::string body;
        Json::Value json;
    };
    // The path is compared as a whole and the query is passed separately: a path written as
    // "/x?a=1" would not find a route added as "/x".
    cReply Call(int32 method, const std::string& path, const std::map<std::string, std::string>& query = {},
                const std::string& body = "") {
        cHttpTransaction t;
        t.mRequest.mMethod = method;
        t.mRequest.mUrl = path.c_str();
        for (auto& q : query) t.mRequest.mQuery.SetString(cAssetKey::FromText(q.first.c_str()), q.second.c_str());
        t.mRequest.mBody.Assign(body.data(), body.size());
        cReply reply;
        for (auto& r : mRoutes) {
            if (r.first != path) continue;
            // A non-zero result means that the handler took the request and ends the search. Zero
            // lets the next handler with the same path try.
            if (r.second->Invoke(static_cast<cIZKEvent*>(&t)) != 0) {
                reply.handled = true;
                break;
            }
        }
        reply.status = t.mResponse.GetStatusCode();
        reply.body = t.mResponseBody.GetString();
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        std::string errors;
        // The body is parsed whatever it holds, and neither the result nor the error text is
        // passed on, so a body that is not JSON causes no failure here.
        reader->parse(reply.body.data(), reply.body.data() + reply.body.size(), &reply.json, &errors);
        return reply;
    }

    std::vector<std::pair<std::string, tAutoRefCount<CallbackBase>>> mRoutes;
};

using cTestWebSocket = cVQTestWebSocketD;

constexpr int32 kGet = cZKHttpRequest::kMethodGet;
constexpr int32 kPost = cZKHttpRequest::kMethodPost;

class QXCmdsTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        SetConfigText("HTTPLocal", dir);
        qxtest::StartEventsAndScript(mFw, mHandler, mScript);
        // An ASSERT inside the helper leaves only the helper, so this check is what ends SetUp
        // before the missing services are used.
        if (HasFatalFailure()) return;
        mWeb = new ZK_NEW(kMemSystem, "cTestWeb") cTestWeb();
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, mWeb.Get(), true));
        // The socket object exists in either case, so tests may use mSocket freely. WithWebSocket
        // decides only whether it is offered as a service.
        mSocket = new ZK_NEW(kMemSystem, "cTestWebSocket") cTestWebSocket();
        if (WithWebSocket()) {
            ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, mSocket.Get(), true));
        }
    }
    // The plugin goes first, while the handler and the script service still run. Both of these are
    // shut down before the base class clears up what lies beneath them.
    void TearDown() override {
        StopPlugin();
        mHandler->Shutdown();
        mScript->Shutdown();
        TableTestBase::TearDown();
    }
    // A derived fixture returns false to run the plugin without a websocket service. The override
    // takes effect because SetUp calls it, after the object is fully constructed.
    virtual bool WithWebSocket() const { return true; }
    // Opens the database and offers it, with the settings table, as the database service.
    void OpenDatabase() {
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    }
    // Has to run before StartPlugin. The stream is a temporary that closes at the end of its
    // statement, so the file is complete when the method returns.
    void WriteDefaults(const std::string& text) {
        std::filesystem::create_directories(dir + "/plugin/qxcmds");
        std::ofstream(dir + "/plugin/qxcmds/default_commands.json", std::ios::binary) << text;
    }
    // Makes a new plugin object each time. A test that wants a restart calls StopPlugin first,
    // since the assignment alone does not shut a running plugin down.
    bool StartPlugin() {
        mPlugin = new ZK_NEW(kMemMisc, "cQXCmds") cQXCmds();
        return mPlugin->Init(0);
    }
    // A second call finds no plugin and does nothing, so a test or a derived TearDown may stop the
    // plugin before the base TearDown does so again.
    void StopPlugin() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // Runs SQL on the database file with the sqlite3 program.
    bool Sqlite3(const std::string& sql) {
        // The SQL goes through a file and not through the command line, so quotes inside it need
        // no escaping for the shell.
        const std::string script = Path("cli.sql");
        std::ofstream(script) << sql;
        const std::string cmd = "sqlite3 '" + mDbPath + "' < '" + script + "' > /dev/null 2>&1";
        // The result is 0 only if the shell ran and the program ended without error. Its output is
        // discarded, so a caller learns nothing but success or failure.
        return std::system(cmd.c_str()) == 0;
    }

    // Members are destroyed in reverse order, so the clock, declared first, outlives the handler,
    // the script service and the plugin.
    cZKFakeClock mClock;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cTestWeb> mWeb;
    tAutoRefCount<cTestWebSocket> mSocket;
    tAutoRefCount<cQXCmds> mPlugin;
};

using qxtest::cFakeAccount;

// A plugin the application knows by id (the pastebin's presence).
class cNamedPlugin : public cZKPlugin {
public:
    explicit cNamedPlugin(const char* id) : mId(id) {}
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    cZKString GetId() override { return mId; }
    cZKString mId;
};

class cTestApp : public cZKApplication {
public:
    // Without mAccount the answer is false, as if no loyalty plugin were present. A test may set
    // mAccount while the plugin runs, and the next query will find it.
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXAccount::kIID && mAccount.Get() != nullptr) return mAccount->QueryInterface(iid, out);
        return false;
    }
    // A caller that only asks whether the plugin is present may pass null for out.
    bool GetPlugin(const cZKString& id, cIPlugin** out) override {
        for (auto& p : mPlugins)
            if (p->GetId() == id) {
                if (out != nullptr) {
                    // The caller receives a reference of its own, which it has to release.
                    p->AddRef();
                    *out = p.Get();
                }
                return true;
            }
        return false;
    }
    tAutoRefCount<cFakeAccount> mAccount;
    std::vector<tAutoRefCount<cNamedPlugin>> mPlugins;
};

// What the subscribers after the commands plugin saw.
struct cSeen {
    std::string text, service, target, recipient, nick;
    uint32 flags = 0, whisper = 0, viewerId = 0;
};

class cRecorder : public tUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        // The braces fill cSeen in the order of its declaration, so the target service lands in
        // target and the message's target in recipient. Reordering the fields there means
        // reordering them here.
        mMsgs.push_back({m->mText.GetString(), m->mService.GetString(), m->mTargetService.GetString(),
                         m->mTarget.GetString(), m->mNick.GetString(), m->mFlags, m->mWhisper, m->mViewerId});
        return 0;
    }
    uint32 OnQuery(cDataQuery* q) {
        // Joins target, action and title into one line, such as "qxpastebin create Command
        // Reference for Streamy". The text of the same query stands at the same index in
        // mQueryTexts.
        mQueries.push_back(q->mTarget.GetString() + std::string(" ") + q->mAction.GetString() + " " +
                           q->mParameters.GetString(cAssetKey::FromText("title")).GetString());
        mQueryTexts.push_back(q->mText.GetString());
        return 0;
    }
    uint32 OnModeration(cChannelModeration*) {
        ++mModerations;
        return 0;
    }
    std::vector<cSeen> mMsgs;
    std::vector<std::string> mQueries, mQueryTexts;
    int mModerations = 0;
};

// The plugin running with its viewer table, a recorder after it on the chat event, and an
// application that may offer an account interface.
// The statements run on a connection whose text holds `fragment`, counted from SQLite's own
// trace while the counter lives.
class cStatementCount {
public:
    cStatementCount(sqlite3* db, std::string fragment) : mDb(db), mFragment(std::move(fragment)) {
        // SQLite keeps one trace callback for each connection, and a new one replaces the old. Two
        // counters on the same connection at once would therefore not both count.
        sqlite3_trace_v2(mDb, SQLITE_TRACE_STMT, &cStatementCount::OnStatement, this);
    }
    ~cStatementCount() { sqlite3_trace_v2(mDb, 0, nullptr, nullptr); }
    // The connection holds the address of this object as the callback's context, so a copy would
    // neither be registered nor be free to switch the trace off.
    cStatementCount(const cStatementCount&) = delete;
    cStatementCount& operator=(const cStatementCount&) = delete;
    // The count since the last Take.
    int Take() { return std::exchange(mCount, 0); }

private:
    static int OnStatement(unsigned, void* self, void* stmt, void*) {
        auto* me = static_cast<cStatementCount*>(self);
        // sqlite3_sql gives the statement as it was prepared, with placeholders in place of bound
        // values. The fragment must therefore come from the SQL text, in the same case.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql != nullptr && std::string(sql).find(me->mFragment) != std::string::npos) ++me->mCount;
        return 0;
    }
    sqlite3* mDb;
    std::string mFragment;
    int mCount = 0;
};

class QXCmdsRunTest : public QXCmdsTest {
protected:
    void SetUp() override {
        QXCmdsTest::SetUp();
        // The defaults file, the open database, the viewer table and the application are all in
        // place before StartPlugin, so Init finds them.
        WriteDefaults(Defaults());
        OpenDatabase();
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        mApp = new ZK_NEW(kMemSystem, "cTestApp") cTestApp();
        mFw->SetApplication(mApp.Get());
        mRec = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
        mMsgCb = NewCallback<cRecorder, cChannelMsg>(mRec.Get(), &cRecorder::OnMsg, {}, "cRecorder::OnMsg");
        mQueryCb = NewCallback<cRecorder, cDataQuery>(mRec.Get(), &cRecorder::OnQuery, {}, "cRecorder::OnQuery");
        mModCb = NewCallback<cRecorder, cChannelModeration>(mRec.Get(), &cRecorder::OnModeration, {},
                                                            "cRecorder::OnModeration");
        // The recorder is added before the plugin starts, so its place behind the plugin rests on
        // the priority and not on the order of adding.
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
        mHandler->AddHandler(kEID_DataQuery, kQXPriorityOthers, mQueryCb.Get());
        mHandler->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mModCb.Get());
        ASSERT_TRUE(StartPlugin());
    }
    void TearDown() override {
        // The plugin stops before the recorder leaves, and the callbacks are removed while the
        // handler is still up. The application is detached before its last reference goes.
        StopPlugin();
        mHandler->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
        mHandler->RemoveHandler(kEID_DataQuery, mQueryCb.Get());
        mHandler->RemoveHandler(cChannelModeration::kIID, mModCb.Get());
        mFw->SetApplication(nullptr);
        QXCmdsTest::TearDown();
    }
    // The commands file the plugin imports at its first start.
    virtual std::string Defaults() const { return "{\"cmds\":[],\"events\":[]}"; }
    uint32 AddViewer(const char* nick, uint32 roles) {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        v.mToken.Set("");
        v.mService.Set("qxtwitch");
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
    // A command open to every role unless told otherwise.
    uint32 AddCmd(const char* cmdText, const char* script, uint32 roles = kUserLevelAll,
                  const std::function<void(cQXCmds_Cmd&)>& more = {}) {
        return qxtest::AddCommand(cmdText, script, roles, more);
    }
    // Delivers everything queued (replies included) and hands over what the recorder saw.
    std::vector<cSeen> Deliver() {
        float elapsed = 0.0f;
        // Handling a message may queue further ones, such as the reply to a command, so one tick
        // is not enough. The limit of 16 ends the loop if events keep producing new events.
        for (int i = 0; i < 16 && mHandler->GetQueueLength() > 0; ++i) mHandler->OnTick(++mTick, elapsed);
        std::vector<cSeen> seen;
        // The swap empties the recorder's messages, so each call returns only what came since the
        // last one. The recorded queries are not cleared and add up over a test.
        seen.swap(mRec->mMsgs);
        return seen;
    }
    // A chat line as a connector posts it, already passed by moderation (flags 1).
    std::vector<cSeen> Say(uint32 viewerId, const char* nick, const std::string& text, uint32 flags = 1) {
        tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
        m->mService = "qxtwitch";
        m->mChannel = "#stream";
        m->mChannelId = 7;
        m->mViewerId = viewerId;
        m->mNick = nick;
        m->mText = text.c_str();
        m->mFlags = flags;
        // PostEvent only queues the line. The plugin sees it during Deliver, whose result holds
        // the line itself as well as the replies.
        mHandler->PostEvent(m.Get());
        return Deliver();
    }
    // The texts of the bot's replies among what was seen.
    static std::vector<std::string> Replies(const std::vector<cSeen>& seen) {
        std::vector<std::string> out;
        for (const cSeen& s : seen)
            if (s.service == "qx") out.push_back(s.text);
        return out;
    }
    // Goes straight to the script service without a chat message. A viewerid of 0 stands for no
    // viewer, and events that a token posts stay queued until Deliver runs.
    std::string Expand(const std::string& text, uint32 viewerId = 0) {
        tAutoRefCount<cIConfig> vars(cConfig::Create());
        vars->SetUint32(cAssetKey::FromText("viewerid"), viewerId);
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars.Get());
        return out.GetString();
    }
    // Changes the configuration of the running plugin, so the plugin must have been started.
    void SetPluginText(const char* key, const std::string& value) {
        mPlugin->GetConfig()->SetString(cAssetKey::FromText(key), value.c_str());
    }

    tAutoRefCount<cTestApp> mApp;
    tAutoRefCount<cRecorder> mRec;
    // Kept as members because TearDown needs the same callbacks again to remove them.
    tAutoRefCount<CallbackBase> mMsgCb, mQueryCb, mModCb;
    // Shared by each loop that drives the handler, so the tick number keeps rising over a whole
    // test.
    uint32 mTick = 0;
};

}  // namespace qxcmdstest
