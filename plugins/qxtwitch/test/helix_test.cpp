// The Twitch plugin's Helix polls against a TLS stand-in of the API on loopback: the requests of
// one ready step and their headers, the page cursors, the status handling (401, 400, 429, no
// answer), what the answers change (roles, events, the stream state, chatters, games), the
// viewer lookups, the paced follow checks and the script tokens. A still clock drives every
// interval.
#include <algorithm>
#include <fstream>
#include <map>

#include "config.h"
#include "zkhttphelpers.h"
#include "zknetclient.h"

#include "twitch_net_support.h"

using namespace twitchnet;

namespace {

// The Helix stand-in. Every request under /helix/ is logged as one JSON line (method, path with
// query, the three headers, the body and its type). A request whose headers are not "Bearer <one
// of the tokens>", the client id and "application/json" first in Accept gets 400 "bad headers".
// Answers come from the answers file: {"version": n, "answers": {key: [{"status": s, "body": b,
// "headers": {name: value}} or {"silent": true}, ...]}}, where a GET's key is "<path with query>"
// or "<path>" and another method's "<METHOD> <path with query>" or "<METHOD> <path>"; the n-th
// request of a key gets the n-th answer (the last repeats); a new version starts the counts
// again. Anything else gets 200 {"data":[]} (204 for DELETE and for POST /helix/whispers).
// POST /oauth2/token answers a renewed token "tok2".
const char* kHelixMock = R"PY(
import http.server, socketserver, ssl, sys, json, urllib.parse, threading
port = int(sys.argv[1]); ready = sys.argv[2]; log = sys.argv[5]; answers = sys.argv[6]
tokens = sys.argv[7].split(","); client = sys.argv[8]
lock = threading.Lock(); counts = {}; version = [None]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, code, body, headers=None):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        for k, v in (headers or {}).items(): self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        if self.path.startswith("/helix/"): return self.helix("POST")
        n = int(self.headers.get("Content-Length", "0") or "0")
        if n: self.rfile.read(n)
        with lock, open(log, "a") as f:
            f.write(json.dumps({"method": "POST", "path": self.path}) + "\n")
        return self.answer(200, json.dumps({"access_token": "tok2", "refresh_token": "r2", "expires_in": 14400}))
    def do_GET(self): return self.helix("GET")
    def do_PATCH(self): return self.helix("PATCH")
    def do_DELETE(self): return self.helix("DELETE")
    def helix(self, method):
        n = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(n).decode() if n else ""
        auth = self.headers.get("Authorization", ""); cid = self.headers.get("Client-ID", "")
        accept = self.headers.get("Accept", "")
        with lock, open(log, "a") as f:
            f.write(json.dumps({"method": method, "path": self.path, "auth": auth, "client": cid,
                                "accept": accept, "body": body,
                                "type": self.headers.get("Content-Type", "")}) + "\n")
        if auth not in ["Bearer " + t for t in tokens] or cid != client or not accept.startswith("application/json"):
            return self.answer(400, '{"message":"bad headers"}')
        try:
            with open(answers) as f: table = json.load(f)
        except Exception:
            table = {"version": 0, "answers": {}}
        path = self.path.split("?")[0]
        prefix = "" if method == "GET" else method + " "
        key = prefix + self.path if prefix + self.path in table["answers"] else prefix + path
        with lock:
            if version[0] != table["version"]:
                version[0] = table["version"]; counts.clear()
            i = counts.get(key, 0); counts[key] = i + 1
        listed = table["answers"].get(key)
        if not listed:
            if method == "DELETE" or (method == "POST" and path == "/helix/whispers"): return self.answer(204, "")
            return self.answer(200, '{"data":[]}')
        a = listed[min(i, len(listed) - 1)]
        if a.get("silent"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        return self.answer(a["status"], a["body"], a.get("headers"))
)PY";

// Records the channel events the plugin posts.
class cEventRecorder : public tAtomicUnknown<cIObject> {
public:
    uint32 OnSub(cChannelSub* e) { return Add("sub " + Viewer(*e)); }
    uint32 OnFollow(cChannelFollow* e) { return Add("follow " + Viewer(*e) + " " + std::to_string(e->mFollowCount)); }
    uint32 OnStatus(cChannelStatus* e) {
        return Add(std::string("status ") + e->mChannel.GetString() + " " + std::to_string(e->mStatus));
    }
    uint32 OnInfo(cStreamInfo* e) {
        return Add(std::string("info ") + e->mChannel.GetString() + " " + std::to_string(e->mState));
    }
    uint32 OnJoin(cChannelJoin* e) { return Add(std::string("join ") + e->mNick.GetString()); }
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        out.swap(mSeen);
        return out;
    }

private:
    static std::string Viewer(const cQXChannelViewerEvent& e) {
        return std::string(e.mService.GetString()) + " " + std::to_string(e.mChannelId) + " " + e.mChannel.GetString() +
               " " + e.mNick.GetString();
    }
    uint32 Add(const std::string& text) {
        mSeen.push_back(text);
        return 0;
    }
    std::vector<std::string> mSeen;
};

std::string Json1(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// One answer of the stand-in.
Json::Value Answer(int status, const std::string& body) {
    Json::Value a;
    a["status"] = status;
    a["body"] = body;
    return a;
}
Json::Value Silent() {
    Json::Value a;
    a["silent"] = true;
    return a;
}

size_t Count(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

}  // namespace

class TwitchHelix : public TwitchNet {
protected:
    void SetUp() override {
        TwitchNet::SetUp();
        if (HasFatalFailure()) return;
        mClock = std::make_unique<cStillClock>();
        // The plugin's debug lines go to stderr.
        testing::internal::CaptureStderr();
        mCapturing = true;
        const std::string ready = mRoot + "/helix.ready";
        mMockLog = mRoot + "/helix.log";
        mAnswers = mRoot + "/answers.json";
        ASSERT_TRUE(mCerts.Make(mRoot));
        ZKTls::SetExtraCAFile(mCerts.mCA);
        mMock = std::make_unique<cPeer>();
        ASSERT_TRUE(mMock->Start("exec python3 " + WritePython("helix.py", std::string(kPyAnnouncePort) + kHelixMock + kServeTls) +
                                 " 0 " + ready + " " + mCerts.mCert + " " + mCerts.mKey + " " + mMockLog + " " +
                                 mAnswers + " tok,tok2 cid"));
        const uint16 port = WaitForPortFile(ready);
        ASSERT_NE(port, 0) << "the Helix stand-in did not start";
        mIdUrl = "https://127.0.0.1:" + std::to_string(port);
        StartPlugin();
        Set("api_url_6", mIdUrl + "/helix");
        Set("client_id", "cid");
        Set("channel", "streamer");
        Config().SetUint64(cAssetKey::FromText("channelId"), 1234);
        // Chat stays off: only the Helix polls run.
        mPlugin->SetIRCState(cQXTwitch::kIRCDisabled);

        mRecorder = new ZK_NEW(kMemMisc, "cEventRecorder") cEventRecorder();
        Listen(cChannelSub::kIID, NewCallback<cEventRecorder, cChannelSub>(mRecorder.Get(), &cEventRecorder::OnSub, {}, "r"));
        Listen(cChannelFollow::kIID,
               NewCallback<cEventRecorder, cChannelFollow>(mRecorder.Get(), &cEventRecorder::OnFollow, {}, "r"));
        Listen(cChannelStatus::kIID,
               NewCallback<cEventRecorder, cChannelStatus>(mRecorder.Get(), &cEventRecorder::OnStatus, {}, "r"));
        Listen(cStreamInfo::kIID, NewCallback<cEventRecorder, cStreamInfo>(mRecorder.Get(), &cEventRecorder::OnInfo, {}, "r"));
        Listen(cChannelJoin::kIID, NewCallback<cEventRecorder, cChannelJoin>(mRecorder.Get(), &cEventRecorder::OnJoin, {}, "r"));
    }
    void TearDown() override {
        for (auto& [id, cb] : mCallbacks) mHandler->RemoveHandler(id, cb);
        mCallbacks.clear();
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        mRecorder = nullptr;
        TwitchNet::TearDown();
        mClock.reset();
        if (mCapturing) testing::internal::GetCapturedStderr();
    }
    bool DebugHas(const std::string& part) {
        if (mCapturing) {
            mDebug += testing::internal::GetCapturedStderr();
            testing::internal::CaptureStderr();
        }
        return mDebug.find(part) != std::string::npos;
    }
    void Listen(uint32 id, CallbackBase* cb) {
        mHandler->AddHandler(id, kQXPriorityOthers, cb);
        mCallbacks.emplace_back(id, cb);
    }
    // The answers the stand-in gives from now on.
    void Answers(const std::map<std::string, std::vector<Json::Value>>& answers) {
        Json::Value table;
        table["version"] = ++mVersion;
        table["answers"] = Json::Value(Json::objectValue);
        for (const auto& [key, list] : answers)
            for (const Json::Value& a : list) table["answers"][key].append(a);
        std::ofstream(mAnswers + ".tmp") << Json1(table);
        std::filesystem::rename(mAnswers + ".tmp", mAnswers);
    }
    // The plugin authorized and in its ready state (no Helix step taken yet).
    void GoReady() {
        Set("access_token", "tok");
        // The signed-in account's own id, asked for after the sign-in.
        Set("botUserId", "5678");
        SetBool("pluginEnabled", true);
        mPlugin->SetAuthState(cQXTwitch::kStateAuth);
        for (int i = 0; i < 6 && AuthState() != cQXTwitch::kStateReady; ++i) {
            mPlugin->AuthMachine().Step();
        }
        ASSERT_EQ(AuthState(), cQXTwitch::kStateReady);
    }
    // The Helix GETs the stand-in saw (path with query), in arrival order.
    std::vector<std::string> Gets(const std::string& prefix = "/helix/") {
        std::vector<std::string> out;
        for (const Json::Value& r : MockRequests())
            if (r["method"].asString() == "GET" && r["path"].asString().rfind(prefix, 0) == 0)
                out.push_back(r["path"].asString());
        return out;
    }
    size_t CountGets(const std::string& prefix) { return Gets(prefix).size(); }
    // Steps until the stand-in has seen `n` GETs under `prefix` and the plugin has taken in
    // every answer (a few more steps deliver them).
    void StepUntilGets(const std::string& prefix, size_t n) {
        ASSERT_TRUE(StepUntil([&] { return CountGets(prefix) >= n; })) << prefix << " " << n;
        Settle();
    }
    // Delivers what is on the way: steps until no request has been waiting for a while.
    void Settle() {
        tAutoRefCount<cIZKNetMan> net = ZKServiceRef<cIZKNetMan>(kSID_NetMan);
        cZKNetMan* man = static_cast<cZKNetMan*>(net.Get());
        ASSERT_TRUE(StepUntil([&] { return man->GetClient().GetRequestCount() == 0; }));
        Steps(3);
    }
    // Steps `n` times, then waits until every request sent meanwhile has its answer (so that the
    // stand-in has logged it).
    void StepsSettled(int n) {
        Steps(n);
        Settle();
    }
    std::string LogLinesWith(const std::string& part) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        std::string out;
        for (const std::string& l : gLog)
            if (l.find(part) != std::string::npos) out += l + "\n";
        return out;
    }
    size_t LogCount(const std::string& line) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return static_cast<size_t>(std::count(gLog.begin(), gLog.end(), line));
    }
    std::vector<std::string> Events() {
        StepsSettled(2);
        return mRecorder->Take();
    }
    // A stored Twitch viewer with the given roles.
    tAutoRefCount<twitch::viewer> MakeViewer(const std::string& id, const std::string& nick, uint32 roles) {
        tAutoRefCount<twitch::viewer> v(new ZK_NEW(kMemMisc, "twitch.viewer") twitch::viewer());
        const std::string token = Value("access_token");
        Set("access_token", "");  // no follow check for viewers made by the test
        mPlugin->NewViewer(*v, cZKString(id.c_str()), cZKString(nick.c_str()), cZKString(nick.c_str()), 0, cZKString());
        Set("access_token", token);
        cQXViewer app;
        EXPECT_TRUE(app.SelectById(v->GetId()));
        app.SetRoles(RoleSet(app.GetRoles(), roles));
        app.Save();
        v->SetRoles(RoleSet(v->GetRoles(), roles));
        EXPECT_TRUE(v->Save());
        return v;
    }
    uint32 RolesOf(const std::string& id) {
        twitch::viewer v;
        return v.SelectByServiceId(cZKString(id.c_str())) ? v.GetRoles() : 0xFFFFFFFFu;
    }
    std::string Expand(const std::string& text, cIConfig* vars = nullptr) {
        cZKString out;
        mScript->Expand(out, cZKString(text.c_str()), vars);
        return out.GetString();
    }
    std::string Sql(const std::string& sql) {
        cZKString out;
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")";
        if (!mDb->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }

    std::unique_ptr<cStillClock> mClock;
    bool mCapturing = false;
    std::string mDebug;
    std::string mAnswers;
    int mVersion = 0;
    tAutoRefCount<cEventRecorder> mRecorder;
    std::vector<std::pair<uint32, CallbackBase*>> mCallbacks;
};

TEST_F(TwitchHelix, OneReadyStepSendsTheSixPollsInOrderWithTheirHeadersAndQueries) {
    GoReady();
    StepUntilGets("/helix/", 6);
    // The order the plugin sent them in (arrival order at the stand-in may differ).
    const std::vector<std::string> names = {"cQXTwitch::API_GetChannelInfo", "cQXTwitch::API_GetChannelChatters",
                                            "cQXTwitch::API_GetBroadcasterSubs", "cQXTwitch::API_GetModerators",
                                            "cQXTwitch::API_GetStreams", "cQXTwitch::API_GetTopGames"};
    std::vector<std::string> sent;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        for (const std::string& l : gLog)
            if (std::find(names.begin(), names.end(), l) != names.end()) sent.push_back(l);
    }
    EXPECT_EQ(sent, names);
    std::vector<std::string> gets = Gets();
    std::sort(gets.begin(), gets.end());
    const std::vector<std::string> expected = {
        "/helix/channels?broadcaster_id=1234",
        "/helix/chat/chatters?broadcaster_id=1234&moderator_id=5678&first=100",
        "/helix/games/top?first=100",
        "/helix/moderation/moderators?broadcaster_id=1234",
        "/helix/streams?user_id=1234",
        "/helix/subscriptions?broadcaster_id=1234&first=2",
    };
    EXPECT_EQ(gets, expected);
    for (const Json::Value& r : MockRequests()) {
        // The token's validation at start is the identity service's, with its own header.
        if (r["path"].asString() == "/oauth2/validate") {
            EXPECT_EQ(r["auth"].asString(), "OAuth tok");
            continue;
        }
        EXPECT_EQ(r["auth"].asString(), "Bearer tok");
        EXPECT_EQ(r["client"].asString(), "cid");
        EXPECT_EQ(r["accept"].asString(), "application/json") << "the plugin's own Accept, nothing added";
    }
    // Within the next 5 s, with every answer in, nothing is due again.
    mClock->AdvanceMs(4999);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/"), 6u);
    EXPECT_FALSE(LogHas("bad headers"));
}

// Every frame of the ready state asks each poll whether it is due, reading a setting only when
// one is: the periods stay those of the answers (the chatters 15 s after theirs, the streams a
// minute after the last ask, the channel's information ten minutes), and a setting written
// meanwhile counts at the next frame (the bot's id emptied is asked for again, the access token
// emptied shows at once).
TEST_F(TwitchHelix, TheReadyStepKeepsThePollPeriodsAndSeesAChangedSettingAtTheNextFrame) {
    GoReady();
    StepUntilGets("/helix/", 6);
    for (int second = 1; second <= 61; ++second) {
        mClock->AdvanceMs(1000);
        StepsSettled(2);
    }
    EXPECT_EQ(CountGets("/helix/chat/chatters"), 4u) << "at 0, 16, 32 and 48 s";
    EXPECT_EQ(CountGets("/helix/streams"), 2u) << "at 0 and 61 s";
    EXPECT_EQ(CountGets("/helix/channels"), 1u);
    EXPECT_EQ(CountGets("/helix/users"), 0u) << "the bot's id is known";

    Set("botUserId", "");
    StepUntilGets("/helix/users", 1);
    EXPECT_EQ(Gets("/helix/users")[0], "/helix/users");

    EXPECT_TRUE(mPlugin->HasAccessToken());
    Set("access_token", "");
    EXPECT_FALSE(mPlugin->HasAccessToken());
    Set("access_token", "tok");
    EXPECT_TRUE(mPlugin->HasAccessToken());
}

TEST_F(TwitchHelix, WithoutAnAccessTokenNothingLeaves) {
    Set("access_token", "");
    Set("botUserId", "5678");
    mPlugin->PollHelix(mClock->NowMs());
    mPlugin->API_GetChannelFollows(mClock->NowMs(), cZKString("1234"));
    StepsSettled(5);
    EXPECT_EQ(CountGets("/helix/"), 0u);
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetStreams"));
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetChannelFollows"));
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetChannelInfo"));
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetChannelChatters"));
}

TEST_F(TwitchHelix, SubscriberPagesFollowTheirCursorsUntilTheScanLoops) {
    MakeViewer("11", "alice", kRoleFollower);
    MakeViewer("12", "bob", kRoleFollower | kRoleSubscriber);  // already a subscriber
    MakeViewer("13", "carl", 0);                                // not a follower
    const std::string page1 =
        R"({"data":[{"user_id":"11","user_name":"Alice"},{"user_id":"13","user_name":"Carl"}],"pagination":{"cursor":"c1"}})";
    const std::string page2 = R"({"data":[{"user_id":"12","user_name":"Bob"},{"user_id":"99","user_name":"Nobody"}],"pagination":{"cursor":"c/2+"}})";
    const std::string page3 = R"({"data":[],"pagination":{"cursor":"c/2+"}})";
    Answers({{"/helix/subscriptions", {Answer(200, page1), Answer(200, page2), Answer(200, page3)}}});
    GoReady();
    StepUntilGets("/helix/subscriptions", 1);
    EXPECT_EQ(Gets("/helix/subscriptions")[0], "/helix/subscriptions?broadcaster_id=1234&first=2");
    EXPECT_EQ(Value("cursor_getbroadcastersubs"), "c1");
    EXPECT_EQ(Value("lastcursor_getbroadcastersubs"), "c1");
    EXPECT_TRUE(IsSubscriber(RolesOf("11")));
    EXPECT_FALSE(IsSubscriber(RolesOf("13")));
    const std::vector<std::string> events = Events();
    EXPECT_EQ(Count(events, "sub qxtwitch 1234 #streamer alice"), 1u);
    EXPECT_EQ(events.size(), 1u + 0u) << "no event for a viewer who does not follow";
    {
        twitch::viewer alice;
        ASSERT_TRUE(alice.SelectByServiceId(cZKString("11")));
        EXPECT_STREQ(alice.mDisplayName.Get().GetString(), "Alice");
    }

    // The next page 10 s later, not sooner; the cursor is encoded.
    mClock->AdvanceMs(9999);
    StepsSettled(5);
    EXPECT_EQ(CountGets("/helix/subscriptions"), 1u);
    mClock->AdvanceMs(2);
    StepUntilGets("/helix/subscriptions", 2);
    EXPECT_EQ(Gets("/helix/subscriptions")[1], "/helix/subscriptions?broadcaster_id=1234&first=2&after=c1");
    EXPECT_EQ(Value("cursor_getbroadcastersubs"), "c/2+");
    EXPECT_TRUE(Events().empty()) << "bob subscribed already";

    mClock->AdvanceMs(10001);
    StepUntilGets("/helix/subscriptions", 3);
    EXPECT_EQ(Gets("/helix/subscriptions")[2], "/helix/subscriptions?broadcaster_id=1234&first=2&after=c%2f2%2b");
    // The service answered the cursor it answered before: the scan has looped and ends.
    EXPECT_EQ(Value("cursor_getbroadcastersubs"), "");
    mClock->AdvanceMs(60000);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/subscriptions"), 3u);
}

TEST_F(TwitchHelix, FailedSubscriberAnswers) {
    // 400: the cursor is cleared and the scan ends.
    Set("cursor_getbroadcastersubs", "stale");
    Answers({{"/helix/subscriptions?broadcaster_id=1234&first=2&after=stale", {Answer(400, R"({"message":"bad cursor"})")}},
             {"/helix/moderation/moderators",
              {Answer(503, R"({"message":"try later"})"),
               Answer(200, R"({"data":[{"user_id":"61","user_name":"Mo"},{"user_id":"62","user_name":"Nia"}]})")}}});
    MakeViewer("61", "mo", kRoleFollower);
    MakeViewer("62", "nia", 0);
    GoReady();
    StepUntilGets("/helix/moderation/moderators", 1);
    StepUntilGets("/helix/subscriptions", 1);
    EXPECT_EQ(Value("cursor_getbroadcastersubs"), "");
    EXPECT_TRUE(DebugHas("twitch::API_GetBroadcasterSubs() no more records to grab/bad cursor"));
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetModerators(503)"));
    EXPECT_TRUE(LogHas("cQXTwitch::API_GetModerators() try later"));
    // A failing service is asked again after the page interval; the ended scan is not.
    mClock->AdvanceMs(10001);
    StepUntilGets("/helix/moderation/moderators", 2);
    mClock->AdvanceMs(60000);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/subscriptions"), 1u);
    EXPECT_EQ(CountGets("/helix/moderation/moderators"), 2u);
    // A moderator page: followers get the moderator bit, nobody gets an event.
    EXPECT_TRUE(IsModerator(RolesOf("61")));
    EXPECT_FALSE(IsModerator(RolesOf("62")));
    EXPECT_TRUE(Events().empty());
}

TEST_F(TwitchHelix, AFollowCheckAsksForOneViewerAndAppliesTheAnswer) {
    MakeViewer("51", "kim", 0);
    MakeViewer("52", "lu", kRoleFollower);
    const std::string kim = R"({"data":[{"user_id":"51","user_login":"kim","user_name":"KIM","followed_at":"2026-11-30T08:00:00Z"}]})";
    const std::string lu = R"({"data":[{"user_id":"52","user_login":"lu","user_name":"lu","followed_at":"2026-11-29T08:00:00Z"}]})";
    Answers({{"/helix/channels/followers?broadcaster_id=1234&user_id=51", {Answer(200, kim)}},
             {"/helix/channels/followers?broadcaster_id=1234&user_id=52", {Answer(200, lu)}}});
    // Without an access token no check is even queued.
    {
        twitch::viewer v;
        ASSERT_TRUE(v.SelectByServiceId(cZKString("51")));
        mPlugin->API_QueryViewerFollows(v);
        EXPECT_EQ(mPlugin->PendingFollowChecks(), 0u);
    }
    GoReady();
    StepUntilGets("/helix/", 6);
    for (const char* id : {"51", "52", "51"}) {
        twitch::viewer v;
        ASSERT_TRUE(v.SelectByServiceId(cZKString(id)));
        mPlugin->API_QueryViewerFollows(v);
    }
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 2u) << "a viewer waiting already is checked once";
    mClock->AdvanceMs(1);
    StepUntilGets("/helix/channels/followers", 1);
    mClock->AdvanceMs(100);
    StepUntilGets("/helix/channels/followers", 2);
    EXPECT_EQ(Events(), (std::vector<std::string>{"follow qxtwitch 1234 #streamer kim 1"}));
    EXPECT_TRUE(IsFollower(RolesOf("51")));
    twitch::viewer v;
    ASSERT_TRUE(v.SelectByServiceId(cZKString("51")));
    EXPECT_STREQ(v.mDisplayName.Get().GetString(), "KIM");
    EXPECT_STREQ(v.mLastFollowed.GetString().GetString(), "2026-11-30 08:00:00");
    ASSERT_TRUE(v.SelectByServiceId(cZKString("52")));
    EXPECT_STREQ(v.mLastFollowed.GetString().GetString(), "2026-11-29 08:00:00") << "no event, but the date";
}

TEST_F(TwitchHelix, A401PostsAuthNakAndASecondOneAfterTheRefreshBacksThePollOff) {
    Set("client_secret", "s");
    Set("refresh_token", "r1");
    Answers({{"/helix/subscriptions", {Answer(401, R"({"status":401})")}}});
    GoReady();
    StepUntilGets("/helix/subscriptions", 1);
    // kAuthNak: the machine renews the token once.
    ASSERT_TRUE(StepUntil([&] { return Value("access_token") == "tok2" && AuthState() == cQXTwitch::kStateReady; }));
    EXPECT_TRUE(DebugHas("twitch::API_GetBroadcasterSubs() kHTTPStatusUnauthorized"));
    // The renewed token is refused too: only that poll rests, for an hour; the token stays.
    mClock->AdvanceMs(10001);
    StepUntilGets("/helix/subscriptions", 2);
    EXPECT_TRUE(mPlugin->IsEndpointUnauthorised(cZKString("subscriptions")));
    EXPECT_EQ(Value("access_token"), "tok2");
    mClock->AdvanceMs(30 * 60000);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/subscriptions"), 2u);
    size_t refreshes = 0;
    for (const Json::Value& r : MockRequests())
        refreshes += r["method"].asString() == "POST" && r["path"].asString().rfind("/oauth2/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(refreshes, 1u);
    mClock->AdvanceMs(30 * 60000 + 1);
    StepUntilGets("/helix/subscriptions", 3);
    EXPECT_EQ(Value("access_token"), "tok2");
    EXPECT_EQ(AuthState(), cQXTwitch::kStateReady);
}

TEST_F(TwitchHelix, Three429AnswersLengthenTheChannelInformationInterval) {
    Answers({{"/helix/channels", {Answer(429, R"({"message":"slow down"})")}}});
    GoReady();
    EXPECT_EQ(mPlugin->GetChannelInfoInterval(), 600000u);
    for (size_t i = 1; i <= 3; ++i) {
        if (i > 1) mClock->AdvanceMs(mPlugin->GetChannelInfoInterval() + 1);
        StepUntilGets("/helix/channels", i);
    }
    EXPECT_EQ(mPlugin->GetChannelInfoInterval(), 1050000u);
    // The request sent next waits the lengthened interval before the one after it.
    mClock->AdvanceMs(900001);
    StepUntilGets("/helix/channels", 4);
    mClock->AdvanceMs(1050000 - 1);
    StepsSettled(5);
    Settle();
    EXPECT_EQ(CountGets("/helix/channels"), 4u);
    mClock->AdvanceMs(2);
    StepUntilGets("/helix/channels", 5);
}

TEST_F(TwitchHelix, StreamsReportLiveAndOfflineOncePerChange) {
    const std::string live = R"({"data":[{"type":"live","viewer_count":42,"started_at":"2026-12-14T00:30:00Z"}]})";
    Answers({{"/helix/streams", {Answer(200, live)}}});
    EXPECT_EQ(Expand("$(qxtwitch_status)"), "twitch: offline");
    GoReady();
    StepUntilGets("/helix/streams", 1);
    EXPECT_EQ(mPlugin->GetStreamState(), 8u);
    EXPECT_EQ(mPlugin->GetViewerCount(), 42u);
    EXPECT_EQ(mPlugin->GetStreamStart(), static_cast<uint64>(ZKTime::ParseIsoUtc("2026-12-14T00:30:00Z")));
    EXPECT_EQ(Events(), (std::vector<std::string>{"info  2", "status streamer 1"}));
    EXPECT_EQ(Expand("$(qxtwitch_status)"), "twitch: live");
    // Still live a minute later: no new events.
    mClock->AdvanceMs(60001);
    StepUntilGets("/helix/streams", 2);
    EXPECT_TRUE(Events().empty());
    // An empty data array: the stream went offline, reported once.
    Answers({{"/helix/streams", {Answer(200, R"({"data":[]})")}}});
    mClock->AdvanceMs(60001);
    StepUntilGets("/helix/streams", 3);
    EXPECT_EQ(mPlugin->GetStreamState(), 3u);
    EXPECT_EQ(mPlugin->GetViewerCount(), 0u);
    EXPECT_EQ(Events(), (std::vector<std::string>{"info streamer 0", "status streamer 0"}));
    EXPECT_EQ(Expand("$(qxtwitch_status)"), "twitch: offline");
    mClock->AdvanceMs(60001);
    StepUntilGets("/helix/streams", 4);
    EXPECT_TRUE(Events().empty());
    // A page that is no JSON, or of the wrong shape, is a log line; the poll goes on.
    Answers({{"/helix/streams", {Answer(200, "<html>"), Answer(200, R"({"data":[{"type":7},"x",null]})")}}});
    for (size_t n = 5; n <= 6; ++n) {
        mClock->AdvanceMs(60001);
        StepUntilGets("/helix/streams", n);
    }
    mClock->AdvanceMs(60001);
    StepUntilGets("/helix/streams", 7);
}

TEST_F(TwitchHelix, ChattersJoinOnceAndTopGamesBecomeRows) {
    MakeViewer("21", "dora", 0);
    const std::string chatters =
        R"({"data":[{"user_id":"21","user_login":"dora","user_name":"Dora"},{"user_id":"22","user_login":"ed","user_name":"Ed"},)"
        R"({"user_id":5,"user_login":"bad"}],"total":3})";
    const std::string games1 =
        R"({"data":[{"id":"1' OR '1'='1","name":"Quote","box_art_url":"b1","igdb_id":"i1"},{"id":"33","name":"Chess","box_art_url":"b2","igdb_id":"i2"}],)"
        R"("pagination":{"cursor":"g1"}})";
    const std::string games2 = R"({"data":[{"id":"33","name":"Chess again","box_art_url":"b3","igdb_id":""},{"id":"44","name":"Go"}],"pagination":{}})";
    Answers({{"/helix/chat/chatters", {Answer(200, chatters)}}, {"/helix/games/top", {Answer(200, games1), Answer(200, games2)}}});
    GoReady();
    StepUntilGets("/helix/chat/chatters", 1);
    StepUntilGets("/helix/games/top", 1);
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 2u);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(Count(events, "join dora"), 1u);
    EXPECT_EQ(Count(events, "join ed"), 1u);
    EXPECT_TRUE(LogHas("a malformed chatter skipped"));

    EXPECT_EQ(Sql("SELECT twitchid||'/'||twitchtitle AS v FROM qxplaying ORDER BY twitchid"), "1' OR '1'='1/Quote|33/Chess");
    EXPECT_EQ(Value("GetGamesCursor"), "g1");
    const int64 wall = ZKTime::Now();
    EXPECT_EQ(Config().GetUint64(cAssetKey::FromText("GetGamesTS")), static_cast<uint64>(wall + 5));
    // The wall clock counts whole seconds: the next page is due once 5 of them have passed.
    mClock->AdvanceMs(6000);
    StepUntilGets("/helix/games/top", 2);
    ASSERT_EQ(CountGets("/helix/games/top"), 2u);
    EXPECT_EQ(Gets("/helix/games/top")[1], "/helix/games/top?first=100&after=g1");
    // Known ids keep their rows; the last page rests the scan for a week.
    EXPECT_EQ(Sql("SELECT twitchid||'/'||twitchtitle AS v FROM qxplaying ORDER BY twitchid"),
              "1' OR '1'='1/Quote|33/Chess|44/Go");
    EXPECT_EQ(Value("GetGamesCursor"), "");
    EXPECT_EQ(Config().GetUint64(cAssetKey::FromText("GetGamesTS")), static_cast<uint64>(ZKTime::Now() + 604800));
    // The same chatters 15 s later: nobody joins again.
    mClock->AdvanceMs(9001);
    StepUntilGets("/helix/chat/chatters", 2);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 2u);
}

TEST_F(TwitchHelix, FollowerPagesGiveRolesAndEvents) {
    MakeViewer("31", "fay", kRoleFollower);  // follows already
    const std::string page =
        R"({"data":[{"user_id":"31","user_login":"Fay","user_name":"Fay","followed_at":"2026-12-01T10:00:00Z"},)"
        R"({"user_id":"32","user_login":"gus","user_name":"Gus","followed_at":"2026-12-02T11:00:00Z"},)"
        R"({"user_id":"33","user_login":null,"user_name":"X","followed_at":"2026-12-02T11:00:00Z"}],"pagination":{}})";
    Answers({{"/helix/channels/followers?broadcaster_id=1234&first=100", {Answer(200, page)}}});
    GoReady();
    SetBool("enableFetchFollows", true);
    StepUntilGets("/helix/channels/followers", 1);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(Count(events, "follow qxtwitch 1234 #streamer gus 1"), 1u);
    EXPECT_EQ(events.size(), 1u) << "fay follows already";
    EXPECT_TRUE(IsFollower(RolesOf("32")));
    EXPECT_TRUE(LogHas("API_GetChannelFollows() corrupt follow record"));
    EXPECT_TRUE(DebugHas("viewer changed login/nick name: fay -> Fay"));
    twitch::viewer fay;
    ASSERT_TRUE(fay.SelectByServiceId(cZKString("31")));
    EXPECT_STREQ(fay.mLastFollowed.GetString().GetString(), "2026-12-01 10:00:00") << "stored as UTC";
    // The last page ends the scan.
    EXPECT_EQ(Value("follows_cursor"), "");
    EXPECT_FALSE(Config().GetBool(cAssetKey::FromText("enableFetchFollows"), true));
    mClock->AdvanceMs(60000);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/channels/followers?broadcaster_id=1234&first=100"), 1u);
}

TEST_F(TwitchHelix, BatchedIdLookupsGoOutInHundredsFiveSecondsApartAndFailuresRequeue) {
    GoReady();
    // Settle the six polls first, so that only lookups follow.
    StepUntilGets("/helix/", 6);
    MakeViewer("7", "old_name", 0);
    MakeViewer("8", "gone", 0);
    for (int i = 0; i < 250; ++i) {
        cQXViewer v;
        v.mServiceId.Set(std::to_string(i < 2 ? 7 + i : 1000 + i).c_str());
        EXPECT_TRUE(mPlugin->QueueViewerLookup(v));
    }
    EXPECT_EQ(mPlugin->PendingLookups(), 250u);
    // The first batch gets no answer at all (transport failure): the stand-in drops it on the kept
    // connection it came on, and drops the client's own second sending on a fresh one too. Its
    // ids go back.
    std::string firstQuery;
    {
        std::vector<std::string> ids;
        for (int i = 0; i < 100; ++i) ids.push_back("id=" + std::to_string(i < 2 ? 7 + i : 1000 + i));
        std::string q = "/helix/users?";
        for (size_t i = 0; i < ids.size(); ++i) q += (i ? "&" : "") + ids[i];
        firstQuery = q;
    }
    const std::string users = R"({"data":[{"id":"7","login":"new_name","display_name":"New_Name","created_at":"2020-01-01T00:00:00Z"}]})";
    Answers({{firstQuery, {Silent(), Silent(), Answer(200, users)}}});
    mClock->AdvanceMs(1);
    StepUntilGets("/helix/users", 2);
    EXPECT_EQ(mPlugin->PendingLookups(), 250u) << "the ids of the failed request are back";
    // Further calls send nothing before 5000 ms have passed since that answer.
    mClock->AdvanceMs(4999);
    StepsSettled(5);
    EXPECT_EQ(CountGets("/helix/users"), 2u);
    std::vector<size_t> sizes;
    for (size_t n = 3; n <= 5; ++n) {
        mClock->AdvanceMs(2);
        StepUntilGets("/helix/users", n);
        mClock->AdvanceMs(5000);
        StepsSettled(3);
        EXPECT_EQ(CountGets("/helix/users"), n) << "no request within 5000 ms of the previous answer";
    }
    for (const std::string& g : Gets("/helix/users")) {
        size_t terms = 0;
        for (size_t at = g.find("id="); at != std::string::npos; at = g.find("id=", at + 1)) ++terms;
        sizes.push_back(terms);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 100, 50}));
    EXPECT_EQ(Gets("/helix/users")[1], firstQuery) << "the dropped batch went out a second time as it was";
    EXPECT_EQ(mPlugin->PendingLookups(), 0u);
    // Returned: renamed. Not returned: disabled.
    twitch::viewer renamed;
    ASSERT_TRUE(renamed.SelectByServiceId(cZKString("7")));
    EXPECT_STREQ(renamed.GetNick().GetString(), "new_name");
    EXPECT_TRUE(DebugHas("API_GetViewerInfo_ByServiceId no data - disabling viewer: 8"));
}

// The viewer-database update: viewers known only by their Twitch id are looked up in batches of
// 100; the others are asked whether they follow, but moderators and the streamer.
TEST_F(TwitchHelix, TheViewerDatabaseUpdateQueuesViewersWithoutANameForTheBatchedLookup) {
    GoReady();
    StepUntilGets("/helix/", 6);
    ASSERT_TRUE(mDb->SimpleQuery(cZKString("INSERT INTO qxtwitch_viewer (serviceid, roles) WITH RECURSIVE n(i) AS "
                                           "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                                           "SELECT 5000 + i, 1 FROM n"),
                                 true, nullptr));
    MakeViewer("51", "kim", kRoleViewer);
    MakeViewer("52", "mo", kRoleModerator);
    MakeViewer("53", "star", kRoleStreamer);
    EXPECT_EQ(Get(mPort, "/plugin/qxtwitch/updateviewerdb")["status"].asInt(), 200);
    EXPECT_EQ(mPlugin->PendingLookups(), 120u);
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 1u);
    mClock->AdvanceMs(1);
    StepUntilGets("/helix/users?id=", 1);
    const std::string first = Gets("/helix/users?id=")[0];
    size_t terms = 0;
    for (size_t at = first.find("id="); at != std::string::npos; at = first.find("id=", at + 1)) ++terms;
    EXPECT_EQ(terms, 100u);
    EXPECT_EQ(first.rfind("/helix/users?id=5001&id=5002&", 0), 0u) << first;
    EXPECT_EQ(mPlugin->PendingLookups(), 20u);
}

// --- Moderation, whispers and chat modes through Helix -------------------------------------------

// The requests of one method under a path, in arrival order: "<path with query> <body>".
std::vector<std::string> Calls(const std::vector<Json::Value>& requests, const std::string& method,
                               const std::string& prefix) {
    std::vector<std::string> out;
    for (const Json::Value& r : requests)
        if (r["method"].asString() == method && r["path"].asString().rfind(prefix, 0) == 0)
            out.push_back(r["path"].asString() + " " + r["body"].asString());
    return out;
}

// What Twitch chat no longer carries out goes through Helix as the signed-in account: its own id
// is asked for once, a viewer's id is taken from the row or looked up, and every call names the
// channel and the account.
TEST_F(TwitchHelix, ModerationWhispersAndChatModesGoThroughHelixAsTheSignedInAccount) {
    GoReady();
    Set("botUserId", "");
    Answers({{"/helix/users", {Answer(200, R"({"data":[{"id":"5678","login":"chirpbot","display_name":"ChirpBot"}]})")}},
             {"/helix/users?login=ghost", {Answer(200, R"({"data":[{"id":"77","login":"ghost","display_name":"Ghost"}]})")}},
             {"/helix/users?login=nobody", {Answer(200, R"({"data":[]})")}}});
    Set("botname", "chirpbot");
    MakeViewer("51", "kim", kRoleViewer);
    for (const char* line : {"/timeout kim 30 links", "/ban ghost", "/ban nobody", "/unban kim", "/w kim hi there",
                             "/slow 10", "/followersoff", "/clear"})
        EXPECT_TRUE(mPlugin->RunChatCommand(cZKString(line))) << line;
    EXPECT_EQ(mPlugin->PendingHelixActions(), 8u);
    ASSERT_TRUE(StepUntil([&] { return mPlugin->PendingHelixActions() == 0; }));
    Settle();
    EXPECT_EQ(Value("botUserId"), "5678");
    const std::vector<Json::Value> requests = MockRequests();
    std::vector<std::string> lookups = Calls(requests, "GET", "/helix/users?login=");
    std::sort(lookups.begin(), lookups.end());
    EXPECT_EQ(lookups, (std::vector<std::string>{"/helix/users?login=ghost ", "/helix/users?login=nobody "}));
    EXPECT_EQ(Calls(requests, "POST", "/helix/moderation/bans"),
              (std::vector<std::string>{
                  R"(/helix/moderation/bans?broadcaster_id=1234&moderator_id=5678 {"data":{"duration":30,"reason":"links","user_id":"51"}})",
                  R"(/helix/moderation/bans?broadcaster_id=1234&moderator_id=5678 {"data":{"user_id":"77"}})"}));
    EXPECT_EQ(Calls(requests, "DELETE", "/helix/moderation/bans"),
              std::vector<std::string>{"/helix/moderation/bans?broadcaster_id=1234&moderator_id=5678&user_id=51 "});
    EXPECT_EQ(Calls(requests, "POST", "/helix/whispers"),
              std::vector<std::string>{R"(/helix/whispers?from_user_id=5678&to_user_id=51 {"message":"hi there"})"});
    EXPECT_EQ(Calls(requests, "PATCH", "/helix/chat/settings"),
              (std::vector<std::string>{
                  R"(/helix/chat/settings?broadcaster_id=1234&moderator_id=5678 {"slow_mode":true,"slow_mode_wait_time":10})",
                  R"(/helix/chat/settings?broadcaster_id=1234&moderator_id=5678 {"follower_mode":false})"}));
    EXPECT_EQ(Calls(requests, "DELETE", "/helix/moderation/chat"),
              std::vector<std::string>{"/helix/moderation/chat?broadcaster_id=1234&moderator_id=5678 "});
    for (const Json::Value& r : requests)
        if (!r["body"].asString().empty()) {
            EXPECT_EQ(r["type"].asString(), "application/json") << r["path"];
        }
    // The account's own id was asked for once; the one Twitch knows nothing of is a log line.
    EXPECT_EQ(CountGets("/helix/users"), 3u);
    EXPECT_TRUE(LogHas("Twitch knows no account nobody; 1 action(s) dropped"));
    // The id of a viewer looked up for an action is kept with the row.
    EXPECT_TRUE(LogHas("the ban ghost went through"));
    // Chatters are asked for as that account.
    EXPECT_NE(Gets("/helix/chat/chatters")[0].find("moderator_id=5678"), std::string::npos);
}

// At a close the waiting actions are owed while they may leave before its end; what is left then
// is counted in the log, whispers apart from moderation, and forgotten.
TEST_F(TwitchHelix, ActionsAreOwedAtACloseWhileTheyMayLeaveAndTheRestAreCountedAsNotSent) {
    Set("channel", "chan");
    for (const char* line : {"/timeout kim 30", "/w kim hi there", "/ban ann", "/w ann hello"})
        EXPECT_TRUE(mPlugin->RunChatCommand(cZKString(line))) << line;
    ASSERT_EQ(mPlugin->PendingHelixActions(), 4u);
    const uint64 now = ZKTime::TicksNow() / 1000000ull;
    const struct {
        const char* what;
        const char* botUserId;
        uint64 endMs;  // the close's end, from now
        size_t owed;
    } cases[] = {
        {"the account known, the end ahead", "5678", 5000, 4},
        {"the account not known: none can leave", "", 5000, 0},
        {"the end come", "5678", 0, 0},
    };
    for (const auto& c : cases) {
        Set("botUserId", c.botUserId);
        EXPECT_EQ(mPlugin->HelixActionsOwed(now, now + c.endMs), c.owed) << c.what;
    }
    mPlugin->LeaveActionsUnsent();
    EXPECT_EQ(mPlugin->PendingHelixActions(), 0u);
    EXPECT_TRUE(LogHas("twitch chat: 2 whispers to viewers of #chan were not sent: the bot stopped"));
    EXPECT_TRUE(LogHas("twitch chat: 2 moderation actions in #chan were not sent: the bot stopped"));
}

// A refusal is a log line and the action is dropped; a 429 is tried again when Twitch says, a
// missing answer after a while.
TEST_F(TwitchHelix, ARefusedActionIsLoggedAndARateLimitedOneTriedAgainWhenTwitchSays) {
    GoReady();
    MakeViewer("51", "kim", kRoleViewer);
    const std::string reset = std::to_string(ZKTime::Now() + 3);
    Json::Value limited = Answer(429, R"({"status":429,"message":"Too Many Requests"})");
    limited["headers"]["Ratelimit-Reset"] = reset;
    Answers({{"POST /helix/moderation/bans",
              {Answer(403, R"({"status":403,"message":"The user specified in the user_id field may not be banned."})")}},
             {"PATCH /helix/chat/settings", {limited, Answer(200, R"({"data":[{}]})")}},
             {"DELETE /helix/moderation/chat", {Silent(), Silent(), Answer(204, "")}}});
    StepUntilGets("/helix/", 6);
    mPlugin->RunChatCommand(cZKString("/ban kim"));
    mPlugin->RunChatCommand(cZKString("/emoteonly"));
    mPlugin->RunChatCommand(cZKString("/clear"));
    // One at a time, in order: the refused ban, then the rate-limited mode change.
    ASSERT_TRUE(StepUntil([&] { return Calls(MockRequests(), "PATCH", "/helix/").size() == 1; }));
    Settle();
    EXPECT_TRUE(LogHas("Twitch refused the ban kim (403 Forbidden): The user specified in the user_id field may not be "
                       "banned."));
    EXPECT_EQ(mPlugin->PendingHelixActions(), 2u);
    // Nothing before Twitch's reset time (3 s): the clearing waits behind the mode change.
    mClock->AdvanceMs(2999);
    StepsSettled(5);
    EXPECT_EQ(Calls(MockRequests(), "PATCH", "/helix/").size(), 1u);
    EXPECT_EQ(Calls(MockRequests(), "DELETE", "/helix/").size(), 0u);
    mClock->AdvanceMs(2);
    // The clearing is dropped unanswered on its kept connection, and so is the client's own
    // second sending on a fresh one.
    ASSERT_TRUE(StepUntil([&] { return Calls(MockRequests(), "DELETE", "/helix/").size() == 2; }));
    Settle();
    EXPECT_EQ(Calls(MockRequests(), "PATCH", "/helix/").size(), 2u);
    // The clearing got no answer: tried again after a while.
    EXPECT_EQ(mPlugin->PendingHelixActions(), 1u);
    mClock->AdvanceMs(cQXTwitch::kActionRetryMs);
    ASSERT_TRUE(StepUntil([&] { return mPlugin->PendingHelixActions() == 0; }));
    Settle();
    EXPECT_EQ(Calls(MockRequests(), "DELETE", "/helix/").size(), 3u);
    EXPECT_EQ(Calls(MockRequests(), "POST", "/helix/moderation/bans").size(), 1u) << "a refusal is not tried again";
    EXPECT_TRUE(LogHas("the chat settings change  went through"));
}

// Twitch refuses the bot's moderation while its account is not one of the channel's moderators:
// the connection's words say so until a moderation call goes through, or the channel or the
// signed-in account is another; a refusal for another reason says nothing of the kind.
TEST_F(TwitchHelix, TimeoutsRefusedForABotThatIsNoModeratorAreInTheConnectionsWords) {
    GoReady();
    MakeViewer("51", "kim", kRoleViewer);
    Answers({{"POST /helix/moderation/bans",
              {Answer(403, R"({"status":403,"message":"The user specified in the user_id field may not be banned."})"),
               Answer(403, R"({"error":"Forbidden","status":403,)"
                           R"("message":"The user in moderator_id is not one of the broadcaster's moderators."})"),
               Answer(200, R"({"data":[{"broadcaster_id":"1234","moderator_id":"5678","user_id":"51"}]})")}}});
    StepUntilGets("/helix/", 6);
    // The words as the page and the status widget show them while chat is up (chat stays off here).
    const auto words = [&] {
        const uint32 chat = mPlugin->IRCMachine().mCurrent;
        mPlugin->IRCMachine().mCurrent = cQXTwitch::kIRCReady;
        mPlugin->SetChannelJoined(true);
        const std::string out =
            std::string(mPlugin->ConnectionState()) + " | " + mPlugin->ConnectionStatus().GetString();
        mPlugin->IRCMachine().mCurrent = chat;
        return out;
    };
    const auto timeout = [&](size_t sent) {
        mPlugin->RunChatCommand(cZKString("/timeout kim 30"));
        ASSERT_TRUE(StepUntil([&] { return Calls(MockRequests(), "POST", "/helix/moderation/bans").size() == sent; }));
        Settle();
    };
    const std::string kConnected = "connected | Connected";
    const std::string kRefused = "notmoderator | The bot is not a moderator of the channel: timeouts are refused";
    ASSERT_NO_FATAL_FAILURE(timeout(1));
    EXPECT_EQ(words(), kConnected);
    ASSERT_NO_FATAL_FAILURE(timeout(2));
    EXPECT_EQ(words(), kRefused);
    EXPECT_TRUE(LogHas("the bot is not a moderator of the channel"));
    // Another channel, or another account signed in: nothing known of it yet.
    Config().SetUint64(cAssetKey::FromText("channelId"), 4321);
    EXPECT_EQ(words(), kConnected);
    Config().SetUint64(cAssetKey::FromText("channelId"), 1234);
    EXPECT_EQ(words(), kRefused);
    Set("botUserId", "9999");
    EXPECT_EQ(words(), kConnected);
    Set("botUserId", "5678");
    EXPECT_EQ(words(), kRefused);
    // Made a moderator: the next timeout goes through.
    ASSERT_NO_FATAL_FAILURE(timeout(3));
    EXPECT_EQ(words(), kConnected);
}

// A viewer's id that could not be looked up is asked for again after the wait, not on every step.
TEST_F(TwitchHelix, AFailedLookupOfAnActedOnViewerIsAskedAgainOnlyAfterTheWait) {
    GoReady();
    Answers({{"/helix/users?login=ghost",
              {Answer(500, R"({"status":500,"message":"Internal Server Error"})"),
               Answer(200, R"({"data":[{"id":"77","login":"ghost","display_name":"Ghost"}]})")}}});
    StepUntilGets("/helix/", 6);
    mPlugin->RunChatCommand(cZKString("/ban ghost"));
    StepUntilGets("/helix/users?login=ghost", 1);
    StepsSettled(10);
    EXPECT_EQ(CountGets("/helix/users?login=ghost"), 1u);
    EXPECT_EQ(mPlugin->PendingHelixActions(), 1u);
    mClock->AdvanceMs(cQXTwitch::kActionRetryMs - 1);
    StepsSettled(5);
    EXPECT_EQ(CountGets("/helix/users?login=ghost"), 1u);
    mClock->AdvanceMs(1);
    ASSERT_TRUE(StepUntil([&] { return mPlugin->PendingHelixActions() == 0; }));
    Settle();
    EXPECT_EQ(CountGets("/helix/users?login=ghost"), 2u);
    EXPECT_EQ(Calls(MockRequests(), "POST", "/helix/moderation/bans"),
              std::vector<std::string>{
                  R"(/helix/moderation/bans?broadcaster_id=1234&moderator_id=5678 {"data":{"user_id":"77"}})"});
}

TEST_F(TwitchHelix, ANameLookupOfTheChannelSetsItsId) {
    Set("channelId", "");
    Answers({{"/helix/users?login=streamer",
              {Answer(200, R"({"data":[{"id":"4321","login":"streamer","display_name":"Streamer","created_at":"2019-05-05T05:05:05Z"}]})")}}});
    GoReady();
    StepUntilGets("/helix/users?login=streamer", 1);
    EXPECT_EQ(Value("channelId"), "4321");
    // With the id known the polls of the channel start.
    StepUntilGets("/helix/streams?user_id=4321", 1);
}

// The channel as the streamer may type it, as Twitch shows it: looked up by its login (lower case,
// no '#'), its page the login's, its events naming "#login".
class TwitchHelixTypedChannel : public TwitchHelix, public ::testing::WithParamInterface<const char*> {};

TEST_P(TwitchHelixTypedChannel, IsLookedUpByItsLoginAndNamedByIt) {
    Set("channel", GetParam());
    Set("channelId", "");
    const std::string user =
        R"({"data":[{"id":"4321","login":"streamer","display_name":"Streamer","created_at":"2019-05-05T05:05:05Z"}]})";
    const std::string followers = R"({"data":[{"user_id":"32","user_login":"gus","user_name":"Gus",)"
                                  R"("followed_at":"2026-12-02T11:00:00Z"}],"pagination":{}})";
    Answers({{"/helix/users?login=streamer", {Answer(200, user)}},
             {"/helix/channels/followers?broadcaster_id=4321&first=100", {Answer(200, followers)}}});
    GoReady();
    StepUntilGets("/helix/users?login=", 1);
    EXPECT_EQ(Gets("/helix/users?login=").front(), "/helix/users?login=streamer");
    EXPECT_EQ(Value("channelId"), "4321");
    SetBool("enableFetchFollows", true);
    StepUntilGets("/helix/channels/followers", 1);
    EXPECT_EQ(Events(), std::vector<std::string>{"follow qxtwitch 4321 #streamer gus 1"});
    mPlugin->StoreValueTokens();
    EXPECT_EQ(Expand("$(qxtwitch_channel)"), "https://www.twitch.tv/streamer");
    // What the page shows stays as typed.
    EXPECT_EQ(Value("channel"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Typed, TwitchHelixTypedChannel, ::testing::Values("streamer", "Streamer", "#Streamer"));

TEST_F(TwitchHelix, ANamesListOf500SendsAtMostTenFollowChecksInTheFirstSecond) {
    GoReady();
    StepUntilGets("/helix/", 6);
    // The server splits the list into lines of at most 512 characters.
    for (int part = 0; part < 10; ++part) {
        std::string line = ":bot.tmi.twitch.tv 353 bot = #streamer :";
        for (int i = part * 50; i < part * 50 + 50; ++i) line += (i % 50 ? " v" : "v") + std::to_string(i);
        cTwitchMessage message;
        cQXTwitch::ParseIRC(cZKString(line.c_str()), message);
        mPlugin->IRC_OnMessage(message);
    }
    EXPECT_EQ(mPlugin->GetPresentViewers().size(), 500u);
    const size_t before = LogCount("cQXTwitch::API_QueryViewerFollows v0 ");
    EXPECT_EQ(before, 0u);
    size_t checks = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        mPlugin->Update(++mTick, 0.0f);
        mClock->AdvanceMs(10);
    }
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        for (const std::string& l : gLog) checks += l.rfind("cQXTwitch::API_QueryViewerFollows ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(checks, 1u);
    EXPECT_LE(checks, 10u);
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 500u - checks);
}

TEST_F(TwitchHelix, ScriptTokens) {
    Set("botname", "chirpy");
    Set("title", "Speedrun");
    Set("playing", "Chess");
    // The value tokens are stored again when the connection setup changes the names.
    EXPECT_EQ(Expand("$(botname)"), "");
    mPlugin->StoreValueTokens();
    EXPECT_EQ(Expand("$(botname) $(qxtwitch_channel)"), "chirpy https://www.twitch.tv/streamer");
    EXPECT_EQ(Expand("$(qxtwitch_status)"), "twitch: offline");

    // Title and game: without a true "permit" they are only read; a permitted change is
    // refused as not supported; a viewer's text "true" in the title never becomes "permit".
    EXPECT_EQ(Expand("$(qxtwitch_title, New title)"), "Title: Speedrun");
    EXPECT_EQ(Expand("$(qxtwitch_title, New title, true)"), "changing the twitch title is not supported.");
    EXPECT_EQ(Expand("$(qxtwitch_playing, Go, true)"), "changing the twitch game is not supported.");
    EXPECT_EQ(Expand("$(qxtwitch_playing)"), "Playing: Chess");
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetString(cAssetKey::FromText("$title"), "true");
    vars->SetString(cAssetKey::FromText("permit"), "true");
    EXPECT_EQ(Expand("$(qxtwitch_title, $title)", vars.Get()), "Title: Speedrun");
    EXPECT_EQ(Value("title"), "Speedrun");

    // Followage and viewer info.
    tAutoRefCount<twitch::viewer> hal = MakeViewer("41", "hal", kRoleFollower);
    hal->mLastFollowed.Set(ZKTime::UnixTimeToSystemTime(ZKTime::Now() - 90061));
    ASSERT_TRUE(hal->UpdateFollow());
    MakeViewer("42", "ivy", kRoleModerator);
    MakeViewer("43", "jo", 0);
    EXPECT_EQ(Expand("$(qxtwitch_followage, hal)"), "1 days, 1:01:01");
    EXPECT_EQ(Expand("$(qxtwitch_followage, jo)"), "ZERO time");
    EXPECT_EQ(Expand("$(qxtwitch_followage, nobody)"), "ZERO time");
    const std::string ivy = Expand("$(qxtwitch_viewer_info, ivy)");
    EXPECT_EQ(ivy.rfind("ivy last visited ", 0), 0u) << ivy;
    EXPECT_EQ(ivy.substr(ivy.size() - std::string(", is a moderator").size()), ", is a moderator") << ivy;
    const std::string halInfo = Expand("$(qxtwitch_viewer_info, hal)");
    EXPECT_NE(halInfo.find(", followed "), std::string::npos) << halInfo;
    EXPECT_NE(halInfo.find("(1 days, 1:01:01)"), std::string::npos) << halInfo;
    EXPECT_EQ(Expand("$(qxtwitch_viewer_info, nobody)"), "Who?");
    // The viewer-info lookup asks Twitch whether the viewer follows (paced, with a token).
    GoReady();
    EXPECT_EQ(Expand("$(qxtwitch_viewer_info, ivy)").rfind("ivy", 0), 0u);
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 1u);

    mPlugin->Shutdown();
    for (const char* name : {"botname", "qxtwitch_channel", "qxtwitch_status", "qxtwitch_title", "qxtwitch_playing",
                             "qxtwitch_followage", "qxtwitch_viewer_info"})
        EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText(name)), 0u) << name;
    mPlugin = nullptr;
}

TEST_F(TwitchHelix, TheStoredTopGamesDueTimeHoldsAcrossARestart) {
    GoReady();
    StepUntilGets("/helix/", 6);
    EXPECT_EQ(Config().GetUint64(cAssetKey::FromText("GetGamesTS")), static_cast<uint64>(ZKTime::Now() + 604800));
    // A new plugin on the same settings: every other poll goes out again, the games wait a week.
    mPlugin->Shutdown();
    mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
    StartPlugin();
    Set("api_url_6", mIdUrl + "/helix");
    mPlugin->SetIRCState(cQXTwitch::kIRCDisabled);
    mClock->AdvanceMs(1000);
    GoReady();
    StepUntilGets("/helix/", 11);
    StepsSettled(5);
    EXPECT_EQ(CountGets("/helix/games/top"), 1u);
    EXPECT_EQ(CountGets("/helix/streams"), 2u);
    mClock->AdvanceMs(604800 * 1000ull);
    StepUntilGets("/helix/games/top", 2);
}

// The queue of follow checks keeps each viewer once (by Twitch id, else by nick in any case),
// lets them leave in arrival order, and forgets a viewer once its check left: drained viewers
// can be queued again while those still waiting are not queued twice.
TEST_F(TwitchHelix, FollowChecksAreQueuedOncePerViewerAndLeaveInArrivalOrder) {
    GoReady();
    StepUntilGets("/helix/", 6);
    auto queue = [&](const char* id, const std::string& nick) {
        twitch::viewer v;
        v.mServiceId.Set(cZKString(id));
        v.mNick.Set(cZKString(nick.c_str()));
        mPlugin->API_QueryViewerFollows(v);
    };
    struct cCase {
        const char* id;
        const char* nick;
        size_t pending;  // after this one is queued
    } cases[] = {
        {"", "Bob", 1},  {"", "bob", 1},     // the same nick in another case
        {"", "BOB", 1},  {"", "bobby", 2},   // another nick
        {"77", "ann", 3}, {"77", "Ann2", 3},  // the same id under another nick
        {"78", "ann", 4}, {"", "ann", 5},    // an id is not a nick
        {"", "", 5},                           // nothing to key it by
    };
    for (const cCase& c : cases) {
        queue(c.id, c.nick);
        EXPECT_EQ(mPlugin->PendingFollowChecks(), c.pending) << c.id << "/" << c.nick;
    }
    // Drain these five, then a crowd: its first 100 leave, the other 200 wait.
    auto leave = [&](int count) {
        for (int i = 0; i < count; ++i) {
            mClock->AdvanceMs(100);
            mPlugin->Update(++mTick, 0.0f);
        }
    };
    leave(5);
    ASSERT_EQ(mPlugin->PendingFollowChecks(), 0u);
    for (int i = 0; i < 300; ++i) queue("", "crowd" + std::to_string(i));
    ASSERT_EQ(mPlugin->PendingFollowChecks(), 300u);
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
    }
    leave(100);
    ASSERT_EQ(mPlugin->PendingFollowChecks(), 200u);
    std::vector<std::string> left;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        for (const std::string& l : gLog)
            if (l.rfind("cQXTwitch::API_QueryViewerFollows crowd", 0) == 0) left.push_back(l);
    }
    ASSERT_EQ(left.size(), 100u);
    for (size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(left[i], "cQXTwitch::API_QueryViewerFollows crowd" + std::to_string(i) + " ");
    // Everyone again, in another case: the 100 who left are queued anew, the rest are waiting.
    for (int i = 0; i < 300; ++i) queue("", "CROWD" + std::to_string(i));
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 300u);
}

// A raid past the queue's room: the viewers turned away are counted and told in one log line once
// the flood is over, not one line each.
TEST_F(TwitchHelix, AFloodPastTheFollowCheckQueueIsOneLogLine) {
    GoReady();
    StepUntilGets("/helix/", 6);
    auto arrive = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            twitch::viewer v;
            v.mNick.Set(cZKString(("raider" + std::to_string(i)).c_str()));
            mPlugin->API_QueryViewerFollows(v);
        }
    };
    const int room = static_cast<int>(cQXTwitch::kFollowCheckQueueMax);
    arrive(0, room + 300);
    // A pass of the ready state between the packets of the raid.
    mClock->AdvanceMs(100);
    mPlugin->Update(++mTick, 0.0f);
    arrive(room + 300, 200);
    arrive(0, 50);  // waiting already: not turned away
    mPlugin->Update(++mTick, 0.0f);
    auto logged = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return std::count_if(gLog.begin(), gLog.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(logged("was full"), 0) << "told when the flood is over";
    mClock->AdvanceMs(cQXTwitch::kFollowFloodQuietMs);
    mPlugin->Update(++mTick, 0.0f);
    mPlugin->Update(++mTick, 0.0f);
    EXPECT_EQ(LogCount("cQXTwitch: the follow-check queue was full; 500 arriving viewers were not checked"), 1u);
    EXPECT_EQ(logged("was full"), 1);
    EXPECT_EQ(logged("is not checked now"), 0);
}

// --- Twitch's rate limit ------------------------------------------------------------------------

namespace {

// An answer with Twitch's rate-limit fields: the bucket's points a minute, the points left and
// when it is full again (`resetInS` seconds from now).
Json::Value Limited(int status, const std::string& body, uint32 limit, int64 remaining, int64 resetInS) {
    Json::Value a = Answer(status, body);
    a["headers"]["Ratelimit-Limit"] = std::to_string(limit);
    a["headers"]["Ratelimit-Remaining"] = std::to_string(remaining);
    a["headers"]["Ratelimit-Reset"] = std::to_string(ZKTime::Now() + resetInS);
    return a;
}

constexpr const char* kTooMany = R"({"error":"Too Many Requests","status":429,"message":"Too Many Requests"})";

}  // namespace

TEST(TwitchStatusText, A429IsTooManyRequestsWhileTheWebServersTableKeepsItsRows) {
    const struct {
        int32 mCode;
        const char* mText;
    } cases[] = {{429, "Too Many Requests"}, {200, "OK"}, {401, "Unauthorized"}, {403, "Forbidden"},
                 {503, "Service Unavailable"}};
    for (const auto& c : cases) EXPECT_STREQ(cQXTwitch::StatusText(c.mCode).GetString(), c.mText) << c.mCode;
    EXPECT_STREQ(ZKNet::GetHttpStatusText(429).GetString(), "Not Implemented") << "the server's own status lines";
}

// The calls of follow checks go while the bucket Twitch reports has room beyond the share kept for
// the polls and moderation; once it is empty they wait for it to refill, and a timeout asked for
// meanwhile leaves at once.
TEST_F(TwitchHelix, FollowChecksLeaveOnlyWhileTwitchsBucketHasRoomAndATimeoutNeverWaitsForThem) {
    GoReady();
    StepUntilGets("/helix/", 6);
    MakeViewer("51", "kim", kRoleViewer);
    // Five viewers while 40 of 60 points are left, then five more when none is.
    std::map<std::string, std::vector<Json::Value>> answers;
    for (int i = 0; i < 10; ++i)
        answers["/helix/channels/followers?broadcaster_id=1234&user_id=" + std::to_string(70 + i)] = {
            Limited(200, R"({"data":[]})", 60, i < 5 ? 40 : 0, 60)};
    Answers(answers);
    auto queue = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            twitch::viewer v;
            v.mServiceId.Set(cZKString(std::to_string(70 + i).c_str()));
            v.mNick.Set(cZKString(("fan" + std::to_string(i)).c_str()));
            mPlugin->API_QueryViewerFollows(v);
        }
    };
    auto follows = [&] { return CountGets("/helix/channels/followers"); };
    auto pass = [&](uint64 ms) {
        for (uint64 t = 0; t < ms; t += cQXTwitch::kFollowCheckSpacingMs) {
            mClock->AdvanceMs(cQXTwitch::kFollowCheckSpacingMs);
            StepsSettled(1);
        }
    };
    queue(0, 5);
    pass(500);
    EXPECT_EQ(follows(), 5u) << "with room they leave at their spacing";
    queue(5, 10);
    pass(100);
    ASSERT_EQ(follows(), 6u);
    mPlugin->RunChatCommand(cZKString("/timeout kim 30"));
    ASSERT_TRUE(StepUntil([&] { return Calls(MockRequests(), "POST", "/helix/moderation/bans").size() == 1; }))
        << "a timeout does not wait behind the follow checks";
    Settle();
    // 60 points a minute come back one a second: nothing leaves until more than the kept share is
    // there again.
    const uint64 kept = cQXTwitch::FollowCheckReserve(60);
    ASSERT_GE(kept, 2u);
    pass(kept * 1000 - 100);
    EXPECT_EQ(follows(), 6u) << "the bucket is empty";
    pass(3000);
    EXPECT_EQ(follows(), 7u);
    EXPECT_EQ(mPlugin->PendingFollowChecks(), 3u);
}

// A call of a follow check that Twitch refuses with 429 waits for the reset Twitch names (every
// other follow check waits too) and is asked again; one that is refused every time is asked five
// times, then given up with one line in the log.
TEST_F(TwitchHelix, AFollowCheckRefusedWith429WaitsForTwitchsResetAndIsAskedAgainFiveTimesAtMost) {
    GoReady();
    StepUntilGets("/helix/", 6);
    // Known by name only, as a raid's arrivals are.
    MakeViewer("", "ann", kRoleViewer);
    MakeViewer("", "bob", kRoleViewer);
    mClock->AdvanceToWholeSecond();
    Answers({{"/helix/users?login=ann",
              {Limited(429, kTooMany, 800, 0, 3),
               Answer(200, R"({"data":[{"id":"901","login":"ann","display_name":"Ann","created_at":"2020-01-01T00:00:00Z"}]})")}},
             {"/helix/users?login=bob", {Answer(429, kTooMany)}},
             {"/helix/channels/followers?broadcaster_id=1234&user_id=901",
              {Answer(200, R"({"data":[{"user_id":"901","user_login":"ann","user_name":"Ann","followed_at":"2026-11-30T08:00:00Z"}]})")}}});
    for (const char* nick : {"ann", "bob"}) {
        twitch::viewer v;
        ASSERT_TRUE(v.SelectByNick(cZKString(nick)));
        mPlugin->API_QueryViewerFollows(v);
    }
    auto pass = [&](uint64 ms, uint64 step) {
        for (uint64 t = 0; t < ms; t += step) {
            mClock->AdvanceMs(step);
            StepsSettled(1);
        }
    };
    pass(100, 100);
    ASSERT_EQ(CountGets("/helix/users?login="), 1u);
    EXPECT_TRUE(LogHas("twitch::API_GetViewerInfo_ByName (429) Too Many Requests"));
    EXPECT_FALSE(LogHas("Not Implemented"));
    // Twitch's reset is 3 s away: no follow-check call before it.
    pass(2800, 100);
    EXPECT_EQ(CountGets("/helix/users?login="), 1u);
    pass(1000, 100);
    EXPECT_EQ(Gets("/helix/users?login=").at(1), "/helix/users?login=ann") << "the refused call goes first";
    EXPECT_EQ(CountGets("/helix/channels/followers?broadcaster_id=1234&user_id=901"), 1u);
    EXPECT_TRUE(IsFollower(RolesOf("901"))) << "the id is stored and the follow applied";
    // Bob is refused every time, without a reset time: asked again a minute later each time.
    pass(6 * 60000, 1000);
    EXPECT_EQ(CountGets("/helix/users?login=bob"), cQXTwitch::kActionTries);
    pass(cQXTwitch::kFollowFloodQuietMs + 1000, 1000);
    EXPECT_EQ(LogCount("cQXTwitch: Twitch refused 1 follow-check calls 5 times each; those viewers were not checked"), 1u);
    pass(3 * 60000, 1000);
    EXPECT_EQ(CountGets("/helix/users?login=bob"), cQXTwitch::kActionTries);
    EXPECT_EQ(CountGets("/helix/users?login=ann"), 2u);
    EXPECT_EQ(mPlugin->PendingFollowCalls(), 0u);
}
