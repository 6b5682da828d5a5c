#pragma once
// The YouTube plugin switched on with a token, its `api_url` and `calendar_api_url` pointed at a
// python3 HTTPS stand-in of the Data API (tests/e2e/youtube_api_standin.py, certificate made by the
// test). The stand-in records
// every request (method, path, query, body, authorization) and answers from canned answers per
// method and path: queued answers first (each used once), then the standing answer, else 404. While
// the file "hold" exists it records requests but keeps the answers back; "hold_<method>_<path>"
// keeps back only the answers of that method and path.
#include <json/json.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../../qxloyalty/h/qxloyalty.h"
#include "tcallback.h"
#include "youtube_test_support.h"
#include "zkapplication.h"
#include "zknetclient.h"

namespace youtubetest {


// What the other plugins see: chat lines and data-query answers posted by the plugin.
class cSeen : public tAtomicUnknown<cIObject> {
public:
    uint32 OnMsg(cChannelMsg* m) {
        if (m->mService == "qxyoutube") mMsgs.push_back(tAutoRefCount<cChannelMsg>(m));
        return 0;
    }
    uint32 OnQuery(cDataQuery* q) {
        if (q->IsAnswer()) mAnswers.push_back(tAutoRefCount<cDataQuery>(q));
        return 0;
    }
    std::vector<tAutoRefCount<cChannelMsg>> mMsgs;
    std::vector<tAutoRefCount<cDataQuery>> mAnswers;
};

// The program's plugin lookups: the loyalty plugin's account interface when one is running, and
// the YouTube plugin by its id once a test names it (for the plugins that ask it).
class cApp : public cZKApplication {
public:
    bool QueryPluginInterface(uint32 iid, void** out) override {
        if (iid == cIQXAccount::kIID && mLoyalty.Get() != nullptr) return mLoyalty->QueryInterface(iid, out);
        return false;
    }
    bool GetPlugin(const cZKString& id, cIPlugin** out) override {
        if (mYoutube.Get() == nullptr || id != mYoutube->GetId()) return false;
        if (out != nullptr) {
            mYoutube->AddRef();
            *out = mYoutube.Get();
        }
        return true;
    }
    tAutoRefCount<cQXLoyalty> mLoyalty;
    tAutoRefCount<cIPlugin> mYoutube;
};

// One recorded request.
struct cApiRequest {
    std::string mMethod, mPath, mQuery, mBody, mAuth, mType;
    Json::Value Body() const {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(mBody);
        Json::parseFromStream(b, in, &v, &errors);
        return v;
    }
};

class YoutubeApiTest : public YoutubeTest {
protected:
    static constexpr const char* kLive =
        R"({"items":[{"id":"vid1","snippet":{"liveChatId":"chat1"},"status":{"lifeCycleStatus":"live"}}]})";
    void SetUp() override {
        YoutubeTest::SetUp();
        if (HasFatalFailure()) return;
        mApp = new ZK_NEW(kMemSystem, "cApp") cApp();
        mFw->SetApplication(mApp.Get());
        mSeen = new ZK_NEW(kMemMisc, "cSeen") cSeen();
        mMsgCb = NewCallback<cSeen, cChannelMsg>(mSeen.Get(), &cSeen::OnMsg, {}, "cSeen::OnMsg");
        mQueryCb = NewCallback<cSeen, cDataQuery>(mSeen.Get(), &cSeen::OnQuery, {}, "cSeen::OnQuery");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mMsgCb.Get());
        mHandler->AddHandler(cDataQuery::kIID, kQXPriorityOthers, mQueryCb.Get());
        StartApi();
        if (HasFatalFailure()) return;
        Start();
        Settings().SetBool(cAssetKey::FromText("pluginEnabled"), true);
        Settings().SetString(cAssetKey::FromText("token"), "AT-1");
        Settings().SetString(cAssetKey::FromText("channel"), "UCstreamer");
        Settings().SetString(cAssetKey::FromText("api_url"), (mApiBase + "/yt").c_str());
        Settings().SetString(cAssetKey::FromText("calendar_api_url"), (mApiBase + "/cal").c_str());
        // The slow polls are due at the first tick; they are answered with empty pages.
        Standing("GET", "yt/subscriptions", 200, R"({"items":[]})");
        Standing("GET", "cal/users/me/calendarList", 200, R"({"items":[]})");
        mPlugin->SetState(cQXYoutube::kStateOffline);
    }
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(mApiDir))
            if (entry.path().filename().string().rfind("hold", 0) == 0) std::filesystem::remove(entry.path());
        if (mPlugin.Get() != nullptr && mStarted) mPlugin->Shutdown();
        mStarted = false;
        if (mApp.Get() != nullptr && mApp->mLoyalty.Get() != nullptr) mApp->mLoyalty->Shutdown();
        if (mApp.Get() != nullptr) mApp->mYoutube = nullptr;
        if (mHandler.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelMsg::kIID, mMsgCb.Get());
            mHandler->RemoveHandler(cDataQuery::kIID, mQueryCb.Get());
        }
        mFw->SetApplication(nullptr);
        if (mApi) mApi->Stop();
        mApi.reset();
        YoutubeTest::TearDown();
    }

    void StartApi() {
        mApiDir = Path("api");
        std::filesystem::create_directories(mApiDir + "/q");
        std::filesystem::create_directories(mApiDir + "/s");
        ASSERT_TRUE(mApiCerts.Make(mApiDir));
        ZKTls::SetExtraCAFile(mApiCerts.mCA);
        const uint16 port = nettest::FreePort();
        mApi = std::make_unique<nettest::cPeer>();
        ASSERT_TRUE(mApi->Start("exec python3 '" + StandIn("youtube_api_standin.py") + "' " + std::to_string(port) + " '" + mApiDir +
                                "' '" + mApiCerts.mCert + "' '" + mApiCerts.mKey + "'"));
        ASSERT_TRUE(nettest::WaitFor([&] { return std::filesystem::exists(mApiDir + "/ready"); }, 60000));
        mApiBase = "https://localhost:" + std::to_string(port);
    }
    static std::string KeyOf(const std::string& method, const std::string& path) {
        std::string key = method + "_" + path;
        for (char& c : key)
            if (c == '/') c = '_';
        return key;
    }
    // Written whole before the stand-in can see it.
    void WriteAnswer(const std::string& file, int status, const std::string& json) {
        nettest::WriteFile(file + ".tmp", std::to_string(status) + "\n" + json);
        std::filesystem::rename(file + ".tmp", file);
    }
    // An answer used once, after those queued before it, for the method and the path below the
    // stand-in's root.
    void Queue(const std::string& method, const std::string& path, int status, const std::string& json) {
        const std::string dir = mApiDir + "/q/" + KeyOf(method, path);
        std::filesystem::create_directories(dir);
        char name[32];
        std::snprintf(name, sizeof name, "%06u", ++mQueued);
        WriteAnswer(dir + "/" + name, status, json);
    }
    // The answer for the method and path whenever nothing is queued.
    void Standing(const std::string& method, const std::string& path, int status, const std::string& json) {
        WriteAnswer(mApiDir + "/s/" + KeyOf(method, path), status, json);
    }
    void Hold() { nettest::WriteFile(mApiDir + "/hold", ""); }
    void Release() { std::filesystem::remove(mApiDir + "/hold"); }
    // Keeps back the answers of one method and path until it is released.
    void Hold(const std::string& method, const std::string& path) {
        nettest::WriteFile(mApiDir + "/hold_" + KeyOf(method, path), "");
    }
    void Release(const std::string& method, const std::string& path) {
        std::filesystem::remove(mApiDir + "/hold_" + KeyOf(method, path));
    }

    // The requests recorded so far, of one path and method when given.
    std::vector<cApiRequest> Requests(const std::string& path = "", const std::string& method = "") {
        std::vector<cApiRequest> out;
        std::istringstream in(nettest::ReadFile(mApiDir + "/requests"));
        std::string line;
        while (std::getline(in, line)) {
            Json::Value v;
            Json::CharReaderBuilder b;
            std::string errors;
            std::istringstream l(line);
            if (!Json::parseFromStream(b, l, &v, &errors)) continue;
            cApiRequest r{v["m"].asString(), v["p"].asString(), v["q"].asString(),
                          v["b"].asString(), v["a"].asString(), v["t"].asString()};
            if ((path.empty() || r.mPath == "/" + path) && (method.empty() || r.mMethod == method)) out.push_back(r);
        }
        return out;
    }
    size_t Answered() { return nettest::ReadFile(mApiDir + "/answered").size(); }
    // Pumps until the stand-in answered `n` requests in all and every answer was handled.
    void WaitAnswered(size_t n) {
        ASSERT_TRUE(Pump([&] { return Answered() >= n && mNet->GetClient().GetRequestCount() == 0; }, 60000))
            << "answered " << Answered() << " of " << n;
    }
    // One tick, then every request it sent answered and handled.
    void TickAndSettle() {
        const size_t before = Requests().size();
        Tick();
        Settle(before);
    }
    // Waits for the requests sent since `before` were answered and handled.
    void Settle(size_t before = 0) {
        ASSERT_TRUE(Pump([&] { return mNet->GetClient().GetRequestCount() == 0; }, 60000));
        (void)before;
    }

    // Goes live: a live broadcast with chat "chat1" (standing), empty chat pages and a viewer
    // count of 42 unless the test queues others, then the ticks into the live state.
    void GoLive() {
        Standing("GET", "yt/liveBroadcasts", 200, kLive);
        Standing("GET", "yt/liveChat/messages", 200, R"({"nextPageToken":"idle","pageInfo":{"totalResults":0}})");
        Standing("GET", "yt/videos", 200, R"({"items":[{"liveStreamingDetails":{"concurrentViewers":"42"}}]})");
        for (int i = 0; i < 8 && mPlugin->GetState() != cQXYoutube::kStateLive; ++i) TickAndSettle();
        ASSERT_EQ(mPlugin->GetState(), cQXYoutube::kStateLive);
        // The first page after joining the chat is history: read for its page token only.
        const size_t before = Requests("yt/liveChat/messages", "GET").size();
        for (int i = 0; i < 6 && Requests("yt/liveChat/messages", "GET").size() == before; ++i) {
            if (mPlugin->GetNextChatPoll() != cQXYoutube::kNever) mNow = std::max(mNow, mPlugin->GetNextChatPoll());
            TickAndSettle();
        }
        ASSERT_EQ(Requests("yt/liveChat/messages", "GET").size(), before + 1);
    }
    // A chat page with the given items (totalResults is their count).
    static std::string Page(const std::vector<std::string>& items,
                            const std::string& extra = R"("pollingIntervalMillis":2000)") {
        std::string page = R"({"nextPageToken":"next-)" + std::to_string(++sPage) + R"(","pageInfo":{"totalResults":)" +
                           std::to_string(items.size()) + "}";
        if (!extra.empty()) page += "," + extra;
        page += R"(,"items":[)";
        for (size_t i = 0; i < items.size(); ++i) page += (i ? "," : "") + items[i];
        return page + "]}";
    }
    static std::string Item(const std::string& id, const std::string& channel, const std::string& name,
                            const std::string& text, const std::string& flags = "") {
        Json::Value item(Json::objectValue);
        item["id"] = id;
        item["snippet"]["type"] = "textMessageEvent";
        item["snippet"]["textMessageDetails"]["messageText"] = text;
        item["authorDetails"]["channelId"] = channel;
        item["authorDetails"]["displayName"] = name;
        item["authorDetails"]["profileImageUrl"] = "https://img/" + channel + ".png";
        item["authorDetails"]["isVerified"] = false;
        item["authorDetails"]["isChatOwner"] = flags == "owner";
        item["authorDetails"]["isChatModerator"] = flags == "mod";
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, item);
    }
    // Lets the next chat poll go out and its page be handled.
    void PollChat(const std::string& page) {
        Queue("GET", "yt/liveChat/messages", 200, page);
        const size_t before = Requests("yt/liveChat/messages", "GET").size();
        // The poll goes out on an ordinary tick of the live state once it is due.
        for (int i = 0; i < 6 && Requests("yt/liveChat/messages", "GET").size() == before; ++i) {
            ASSERT_NE(mPlugin->GetNextChatPoll(), cQXYoutube::kNever);
            mNow = std::max(mNow, mPlugin->GetNextChatPoll());
            TickAndSettle();
        }
        ASSERT_EQ(Requests("yt/liveChat/messages", "GET").size(), before + 1);
    }
    uint32 ViewerOf(const std::string& channel) {
        const std::string v = Select("SELECT qxviewerid AS v FROM qxyoutube_viewer WHERE serviceid='" + channel + "'");
        return v.empty() ? 0 : static_cast<uint32>(std::stoul(v));
    }

    tAutoRefCount<cApp> mApp;
    tAutoRefCount<cSeen> mSeen;
    tAutoRefCount<CallbackBase> mMsgCb, mQueryCb;
    std::string mApiDir, mApiBase;
    nettest::cTestCerts mApiCerts;
    std::unique_ptr<nettest::cPeer> mApi;
    uint32 mQueued = 0;
    static inline int sPage = 0;
};

}  // namespace youtubetest
