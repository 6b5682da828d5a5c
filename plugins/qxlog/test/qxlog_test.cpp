// The chat log plugin on real parts: a database file, the real event handler delivering the
// events, the web server's route table, and the log files in the test's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <map>
#include <set>

#include "../../../app_chirpadoo/chirpadoo/test/qxplugin_web_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxroute_test_support.h"
#include "../../../app_chirpadoo/chirpadoo/test/qxservices_test_support.h"
#include "config_model.h"
#include "pluginconfig.h"
#include "qxlog.h"
#include "qxlogtail.h"
#include "vqtest_websocketd.h"

namespace {

// The threads of this process (their ids) and those of them named like a log writer.
std::set<std::string> Threads(bool writersOnly) {
    // Linux lists each thread of a process as a directory here, with the thread's name in "comm".
    // If a thread ends between the listing and the read, its name stays empty and it does not
    // count as a writer.
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!writersOnly || name == "zksyslog") ids.insert(task.path().filename().string());
    }
    return ids;
}

// Log writers started since `before` (the process's threads then) that still run.
int NewWriters(const std::set<std::string>& before) {
    // `before` should hold all threads, not just writers: a thread that had not yet taken its name
    // at that time is then still known by its id and not counted as new.
    int count = 0;
    for (const std::string& id : Threads(true)) count += before.count(id) == 0;
    return count;
}

// Runs a real cQXLog against services registered in SetUp. The order matters because Init looks
// its services up: they have to be in the framework before Start, and Stop has to come before the
// base class takes them down.
class LogTest : public qxtest::cPluginWebFixture {
protected:
    void SetUp() override {
        cPluginWebFixture::SetUp();
        // A fatal assertion inside a called function returns from that function only, so the
        // failure has to be asked for here before going on with a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        qxtest::StartScript(mFw, mScript);
        if (HasFatalFailure()) return;
        mLogs = mRoot + "/logs";
    }
    void TearDown() override {
        // The plugin goes first, so it takes its bindings out of services that still exist.
        Stop();
        cPluginWebFixture::TearDown();
    }
    // Stops an earlier plugin first, so a repeated Start leaves one set of bindings. The 9 comes
    // back from GetFlags in the first test.
    void Start() {
        Stop();
        mPlugin = new ZK_NEW(kMemMisc, "cQXLog") cQXLog();
        ASSERT_TRUE(mPlugin->Init(9));
    }
    void Stop() {
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
    }
    // Changes the plugin's live store without saving it, which is enough for the next event to see
    // the new value.
    void Set(const char* key, bool on) { mPlugin->GetConfig()->SetBool(cAssetKey::FromText(key), on); }

    // `held` keeps a reference until the end, so the event outlives its delivery. The pump runs
    // until the queue is empty, and a test can look at the logs right after the call.
    template <class E>
    void Post(E* event) {
        tAutoRefCount<E> held(event);
        mHandler->PostEvent(event);
        Pump([this] { return mHandler->GetQueueLength() == 0; });
    }
    void Chat(const char* service, uint32 viewer, const char* nick, const char* text, uint32 whisper = 0,
              const char* channel = "#chan") {
        auto* m = new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg();
        m->mService = service;
        m->mViewerId = viewer;
        m->mNick = nick;
        m->mText = text;
        m->mWhisper = whisper;
        m->mChannel = channel;
        Post(m);
    }
    // For the event types that carry a service, a viewer id and a nick. The event comes back as a
    // bare pointer; passing it to Post puts it under a reference.
    template <class E>
    E* Viewer(const char* service, uint32 viewer, const char* nick) {
        auto* e = new ZK_NEW_TOP(kMemEvents, E::kName) E();
        e->mService = service;
        e->mViewerId = viewer;
        e->mNick = nick;
        return e;
    }
    // The lines of <name>.syslog without their time stamps; "<none>" when the file is missing.
    std::vector<std::string> Lines(const std::string& name) {
        // The writers work on threads of their own, so each open log is flushed before its file is
        // read. After a Shutdown the map is empty, and the file is read as the shutdown left it.
        if (mPlugin.Get() != nullptr)
            for (const auto& [logName, log] : mPlugin->GetLogs()) log->Flush(5000);
        std::vector<std::string> lines;
        std::ifstream file(mLogs + "/" + name + ".syslog");
        if (!file) return {"<none>"};
        static const std::regex stamp(R"(^\[\d{4}\.\d{2}\.\d{2}-\d{2}:\d{2}:\d{2}\.\d{3}\])");
        for (std::string line; std::getline(file, line);) {
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            // The stamp is 25 characters long: two brackets, ten for the date, a dash, eight for
            // the time and four for the milliseconds. A line no longer than that is kept whole, so
            // it shows up in a failed comparison.
            lines.push_back(line.size() > 25 ? line.substr(25) : line);
        }
        return lines;
    }
    bool Exists(const std::string& name) { return std::filesystem::exists(mLogs + "/" + name + ".syslog"); }
    // One event of each kind the plugin subscribes to, each one it writes a line for.
    cIZKEvent* Make(uint32 iid) {
        switch (iid) {
        case cChannelMsg::kIID: {
            auto* m = new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg();
            m->mService = "qxtwitch";
            m->mViewerId = 1;
            m->mNick = "v";
            m->mText = "hello";
            m->mChannel = "#chan";
            return m;
        }
        case cChannelJoin::kIID: return Viewer<cChannelJoin>("qxtwitch", 3, "ann");
        case cChannelPart::kIID: return Viewer<cChannelPart>("qxtwitch", 3, "ann");
        case cChannelHost::kIID: {
            cChannelHost* host = Viewer<cChannelHost>("qxtwitch", 7, "raider");
            // For a hosted event this value decides about the line: 1 gives HOST, while a value
            // other than 0 or 1 would give none.
            host->mManual = 1;
            return host;
        }
        case cChannelFollow::kIID: return Viewer<cChannelFollow>("qxtwitch", 8, "fan");
        case cChannelSub::kIID: return Viewer<cChannelSub>("qxtwitch", 9, "sub");
        case cChannelModeration::kIID: {
            auto* mod = new ZK_NEW_TOP(kMemEvents, "cChannelModeration") cChannelModeration();
            mod->mService = "qx";
            mod->mTargetService = "qxtwitch";
            mod->mViewerId = 10;
            mod->mNick = "spammer";
            return mod;
        }
        // Serves cStreamInfo::kIID; state 2 is the one logged as "online". An id that has no case
        // above would get this event as well, so a new subscription needs its own case.
        default: {
            auto* info = new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo();
            info->mService = "qxtwitch";
            info->mState = 2;
            return info;
        }
        }
    }
    // The lines the plugin has written for events of that id so far.
    size_t Written(uint32 iid) { return Lines(iid == cChannelMsg::kIID ? "chat" : "events").size(); }
    // The plugin's routes in the web server's table.
    int Routes() {
        int routes = 0;
        // rfind with position 0 can match only at the very start, which makes it a test for the
        // prefix; each match adds 1.
        mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).rfind("/plugin/qxlog/", 0) == 0; });
        return routes;
    }
    // Calls OnHttp directly, past the route table and its method filter. That lets a test send a
    // method to a path it is not bound for and see that the handler leaves it unanswered.
    qxtest::cRouteReply Call(int32 method, const std::string& path, const std::string& body = "") {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttp(t); }, method, path, body);
    }

    static constexpr int32 kGet = cZKHttpRequest::kMethodGet;
    static constexpr int32 kPost = cZKHttpRequest::kMethodPost;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cQXLog> mPlugin;
    std::string mLogs;
};

using tLines = std::vector<std::string>;

// The eight event ids the plugin subscribes to, chat first.
constexpr uint32 kEventIds[] = {cChannelMsg::kIID,    cChannelJoin::kIID, cChannelPart::kIID,
                                cChannelHost::kIID,   cChannelFollow::kIID, cChannelSub::kIID,
                                cChannelModeration::kIID, cStreamInfo::kIID};

// A subscriber that records what reaches it and never consumes an event.
class cProbe : public CallbackBase {
public:
    explicit cProbe(std::function<void(cIZKEvent*)> seen) : mSeen(std::move(seen)) {}
    uint32 Invoke(void* argument) override {
        auto* event = static_cast<cIZKEvent*>(argument);
        // Counted before the callback runs, so a probe without a callback works as a plain
        // counter.
        ++mCounts[event->GetEventID()];
        if (mSeen) mSeen(event);
        return 0;
    }
    // Claims no owner, so removing handlers by owner never takes a probe out; the test has to
    // remove it by pointer.
    bool IsOwner(cIObject*) override { return false; }
    std::map<uint32, int> mCounts;

private:
    std::function<void(cIZKEvent*)> mSeen;
};

// Another plugin, for the owner questions.
class cOtherPlugin : public cZKPlugin {
public:
    bool Init(uint32) override { return true; }
    bool Shutdown() override { return true; }
    int32 Update(uint32, float) override { return 0; }
    int32 GetStatus(Json::Value&) override { return 0; }
    cZKString GetId() override { return cZKString("other"); }
};

TEST_F(LogTest, FirstStartSeedsTheSwitchesOpensBothFilesAndPublishesTheirPaths) {
    Start();
    // A second store loaded from the database shows that the defaults were saved and are not just
    // set in the plugin's memory.
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxlog")));
    // The fallback handed to GetBool is the opposite of the expected value, here and for the
    // service switch below, so a key that was never stored fails the test.
    for (const char* on : {"pluginEnabled", "enableChatLog", "enableEventLog", "enableDictationLog"})
        EXPECT_TRUE(stored->GetBool(cAssetKey::FromText(on), false)) << on;
    EXPECT_FALSE(stored->GetBool(cAssetKey::FromText("enableServiceChatLog"), true));
    for (const char* name : {"chat", "events"}) {
        struct stat st{};
        ASSERT_EQ(stat((mLogs + "/" + name + ".syslog").c_str(), &st), 0) << name;
        // Readable and writable for the owner alone, since the files hold private messages and
        // chat.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(std::string(mConfig->GetString(cAssetKey::FromText("qxlog_chatlog")).GetString()),
              mLogs + "/chat.syslog");
    EXPECT_EQ(std::string(mConfig->GetString(cAssetKey::FromText("qxlog_eventslog")).GetString()),
              mLogs + "/events.syslog");
    EXPECT_EQ(mPlugin->GetId(), cZKString("qxlog"));
    EXPECT_EQ(mPlugin->GetFlags(), 9u);
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_TRUE(status["enabled"].asBool());
}

TEST_F(LogTest, ChatLinesGoToTheLogTheirKindAndSwitchesName) {
    Start();
    // The blanks around the text are there to be trimmed: the line ends in "hi".
    Chat("qxtwitch", 17, "viewer17", "  hi  ");
    EXPECT_EQ(Lines("chat"), tLines{" QXLOG qxtwitch 17 viewer17 hi"});
    // With its switch off, the log per service does not even create its file.
    EXPECT_FALSE(Exists("qxtwitch_chat"));
    Set("enableServiceChatLog", true);
    Chat("qxtwitch", 17, "viewer17", "again");
    EXPECT_EQ(Lines("qxtwitch_chat"), tLines{" QXLOG qxtwitch 17 viewer17 again"});
    // A whisper: direct messages only.
    Chat("qxtwitch", 18, "ann", "psst", 1);
    EXPECT_EQ(Lines("directmessages"), tLines{" QXLOG qxtwitch 18 ann psst"});
    // Two lines so far, "hi" and "again"; the whisper added none here and none to the log per
    // service.
    EXPECT_EQ(Lines("chat").size(), 2u);
    EXPECT_EQ(Lines("qxtwitch_chat").size(), 1u);
    // The bot's own lines go to the internal log whatever the chat switch says, and with it on to
    // the chat log too (the chat widget shows them again from there); its whispers do not.
    Chat("qx", 0, "qx", "pong");
    EXPECT_EQ(Lines("chat").back(), " QXLOG qx 0 qx pong");
    Chat("qx", 0, "qx", "just for you", 1);
    // The bot's open line made it three. Its whisper went to the internal log only, which now
    // holds two.
    EXPECT_EQ(Lines("chat").size(), 3u);
    EXPECT_EQ(Lines("internal").size(), 2u);
    Set("enableChatLog", false);
    Chat("qx", 0, "qx", "/me welcomes ann.");
    EXPECT_EQ(Lines("internal").back(), " QXLOG qx 0 qx /me welcomes ann.");
    Chat("qxtwitch", 17, "viewer17", "not logged");
    EXPECT_EQ(Lines("chat").size(), 3u);
    // Dictation only into its own log, with its own switch.
    Set("enableChatLog", true);
    Chat("qxspeech", 0, "streamer", "hello there", 0, "#qxspeech_dictation");
    EXPECT_EQ(Lines("dictation"), tLines{" QXLOG qxspeech 0 streamer hello there"});
    Set("enableDictationLog", false);
    Chat("qxspeech", 0, "streamer", "unheard", 0, "#qxspeech_dictation");
    EXPECT_EQ(Lines("dictation").size(), 1u);
    // Still three although the chat switch is on again: dictation with its own switch off does not
    // end up in the chat log instead.
    EXPECT_EQ(Lines("chat").size(), 3u);
    // The plugin switched off writes nothing; an empty text never reaches the handler.
    Chat("qxtwitch", 17, "viewer17", "");
    Set("pluginEnabled", false);
    Chat("qxtwitch", 17, "viewer17", "off");
    Chat("qx", 0, "qx", "off");
    EXPECT_EQ(Lines("chat").size(), 3u);
    // The three are "pong", the whisper and the welcome. The bot's line sent with the plugin off
    // is missing, so the main switch also covers the log that ignores the chat switch.
    EXPECT_EQ(Lines("internal").size(), 3u);
}

// A name with blanks (YouTube's "Jane Doe") is one word of the line: read back, it is the whole
// name and the text is the text.
TEST_F(LogTest, ANameWithBlanksIsKeptWholeForTheReplay) {
    Start();
    // "50% off" holds the sign the encoding itself uses, so it shows that a literal percent
    // survives the way there and back as well as a blank does.
    const struct {
        const char* nick;
        const char* text;
    } cases[] = {{"Jane Doe", "hello there"}, {"50% off", "  hi  "}, {"plain", "a b"}};
    for (const auto& c : cases) Chat("qxyoutube", 7, c.nick, c.text);
    // Start has already created the file, so it can be opened before the flush; the reading begins
    // only after it. The lines are read raw because Parse gets them with their time stamps.
    std::ifstream file(mLogs + "/chat.syslog");
    (void)Lines("chat");  // flushed
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        qxlogtail::cLine read;
        ASSERT_TRUE(qxlogtail::Parse(lines[i], read)) << lines[i];
        EXPECT_TRUE(read.mChat);
        EXPECT_EQ(read.mService, "qxyoutube");
        EXPECT_EQ(read.mViewerId, 7u);
        EXPECT_EQ(read.mName, cases[i].nick) << lines[i];
        // The padded text comes back as "hi": the blanks were trimmed when the line was written
        // and cannot be restored. The other texts return unchanged, inner blanks included.
        EXPECT_EQ(read.mText, std::string(cases[i].text) == "  hi  " ? "hi" : cases[i].text) << lines[i];
    }
    EXPECT_EQ(Lines("chat")[0], " QXLOG qxyoutube 7 Jane%20Doe hello there");
}

// A greeting is posted as the streamer's template with the viewer's name beside it: the internal
// log keeps the line the chats got, never the template; a viewer's "$(...)" stays as typed.
TEST_F(LogTest, ATemplateLineIsKeptAsTheChatsGotIt) {
    Start();
    Post(qxtest::TemplateLine("/me welcomes $(name).", "name", "ann").Get());
    Chat("qxtwitch", 3, "bob", "I am $(name)");
    EXPECT_EQ(Lines("internal"), tLines{" QXLOG qx 0 qx /me welcomes ann."});
    // The greeting stands here too because the chat switch is on by default and an open line of
    // the bot goes to both logs.
    EXPECT_EQ(Lines("chat"), (tLines{" QXLOG qx 0 qx /me welcomes ann.", " QXLOG qxtwitch 3 bob I am $(name)"}));
}

TEST_F(LogTest, ChatCannotForgeLinesOrNameFiles) {
    Start();
    Set("enableServiceChatLog", true);
    // The line break in the name becomes a blank and then %20, while "\r\n" in the text becomes
    // two blanks, one for each byte.
    Chat("qxtwitch", 5, "eve\nx", "a\r\nb");
    EXPECT_EQ(Lines("chat"), tLines{" QXLOG qxtwitch 5 eve%20x a  b"});
    // Long text: one line below the writer's limit, cut between characters.
    std::string longText;
    while (longText.size() < 20000) longText += "\xC3\xA9";  // é
    Chat("qxtwitch", 5, "eve", longText.c_str());
    ASSERT_EQ(Lines("chat").size(), 2u);
    // Read as raw bytes, since the checks below need the line breaks and the full length, both of
    // which Lines takes away.
    std::ifstream file(mLogs + "/chat.syslog", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Exactly two line breaks for two messages: the 20000 bytes were cut and not spread over
    // several lines.
    ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
    const std::string last = all.substr(all.find('\n') + 1);
    // The size includes the time stamp and the line break. The lower bound makes sure that the
    // text was shortened only as far as needed and not dropped.
    EXPECT_LT(last.size(), 8196u);
    EXPECT_GT(last.size(), 8000u);
    const std::string text = last.substr(last.find("eve ") + 4);
    // Each character of the text is two bytes long, so without the line break an even count means
    // that no half character was left at the cut.
    EXPECT_EQ((text.size() - 1) % 2, 0u) << "whole characters only";
    EXPECT_EQ(text.substr(text.size() - 3), "\xC3\xA9\n");
    // A service id that is no plain name opens no file of its own.
    for (const char* service : {"../x", "Twitch", "a/b", ""}) Chat(service, 1, "v", "hi");
    EXPECT_FALSE(Exists("../x_chat"));
    EXPECT_FALSE(std::filesystem::exists(mRoot + "/x_chat.syslog"));
    EXPECT_FALSE(Exists("Twitch_chat"));
    EXPECT_FALSE(Exists("_chat"));
    // The two lines from before and one for each of the four refused ids: a service id that may
    // not name a file is still logged in the common chat log.
    EXPECT_EQ(Lines("chat").size(), 6u);
}

TEST_F(LogTest, EventsAreWrittenWithTheirWords) {
    Start();
    Post(Viewer<cChannelJoin>("qxtwitch", 3, "ann"));
    cChannelJoin* quiet = Viewer<cChannelJoin>("qxtwitch", 4, "bob");
    // A quiet join is the only join without a line, so bob must not appear in the expected list.
    quiet->mQuiet = 1;
    Post(quiet);
    Post(Viewer<cChannelPart>("qxtwitch", 3, "ann"));
    struct cHost {
        uint32 kind, manual;
        const char* word;
    };
    // Kinds 0 to 3 are hosted, unhosted, hosting and unhosting. The rows with nullptr, manual 2
    // and the unknown kind 4, must leave no line, so seven events give five lines.
    for (const cHost& h : {cHost{0, 1, "HOST"}, cHost{0, 0, "AUTOHOST"}, cHost{0, 2, nullptr}, cHost{1, 0, "UNHOST"},
                           cHost{2, 0, "HOST"}, cHost{3, 0, "UNHOST"}, cHost{4, 0, nullptr}}) {
        cChannelHost* host = Viewer<cChannelHost>("qxtwitch", 7, "raider");
        host->mKind = h.kind;
        host->mManual = h.manual;
        Post(host);
    }
    cChannelFollow* follow = Viewer<cChannelFollow>("qxtwitch", 8, "fan");
    Post(follow);
    follow = Viewer<cChannelFollow>("qxtwitch", 8, "fan");
    follow->mFollowed = 0;
    Post(follow);
    Post(Viewer<cChannelSub>("qxyoutube", 9, "sub"));
    auto* mod = new ZK_NEW_TOP(kMemEvents, "cChannelModeration") cChannelModeration();
    mod->mService = "qx";
    mod->mTargetService = "qxtwitch";
    mod->mViewerId = 10;
    mod->mNick = "spammer";
    Post(mod);
    // States 4 and 5 are outside the known range and write nothing.
    for (uint32 state : {0u, 1u, 2u, 3u, 4u, 5u}) {
        auto* info = new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo();
        info->mService = "qxtwitch";
        info->mState = state;
        Post(info);
    }
    // The whole file is compared at once, which checks the order of the lines and the absence of
    // others along with the words.
    EXPECT_EQ(Lines("events"),
              (tLines{" JOIN qxtwitch 3 ann", " PART qxtwitch 3 ann", " HOST qxtwitch 7 raider",
                     " AUTOHOST qxtwitch 7 raider", " UNHOST qxtwitch 7 raider", " HOST qxtwitch 7 raider",
                     " UNHOST qxtwitch 7 raider", " FOLLOW qxtwitch 8 fan", " UNFOLLOW qxtwitch 8 fan",
                     " SUB qxyoutube 9 sub", " MOD qxtwitch 10 spammer", " STREAM qxtwitch 0 offline",
                     " STREAM qxtwitch 0 starting", " STREAM qxtwitch 0 online", " STREAM qxtwitch 0 stopping"}));
    Set("enableEventLog", false);
    Post(Viewer<cChannelJoin>("qxtwitch", 3, "ann"));
    Set("enableEventLog", true);
    Set("pluginEnabled", false);
    Post(Viewer<cChannelPart>("qxtwitch", 3, "ann"));
    // Still the fifteen from above: the join fell to the event log switch, and the part to the
    // plugin switch although the event log was on again.
    EXPECT_EQ(Lines("events").size(), 15u);
}

TEST_F(LogTest, RoutesShowAndStoreTheSwitches) {
    Start();
    // The query string is there on purpose: the handler compares only the beginning of the path.
    EXPECT_EQ(Call(kGet, "/plugin/qxlog/data/chat?channel=x").body,
              R"(["todo log line","todo log line","todo log line","todo log line"])");
    const Json::Value data = Call(kGet, "/plugin/qxlog/data/plugin").json;
    EXPECT_EQ(data["logPath"].asString(), mLogs);
    EXPECT_TRUE(data["enableChatLog"].asBool());
    EXPECT_FALSE(data["enableServiceChatLog"].asBool());
    // One field is posted on its own; the checks further down show that the switches not named in
    // the body keep their values.
    const Json::Value saved = Call(kPost, "/plugin/qxlog/config/plugin", R"({"enableChatLog":false})").json;
    EXPECT_EQ(saved["title"].asString(), "Update Log Plugin Setup");
    EXPECT_EQ(saved["result"].asString(), "Successful");
    Chat("qxtwitch", 17, "viewer17", "hi");
    EXPECT_EQ(Lines("chat").size(), 0u);
    const Json::Value after = Call(kGet, "/plugin/qxlog/data/plugin").json;
    EXPECT_FALSE(after["enableChatLog"].asBool());
    EXPECT_TRUE(after["enableEventLog"].asBool());
    EXPECT_TRUE(after["pluginEnabled"].asBool());
    EXPECT_EQ(Call(kPost, "/plugin/qxlog/config/plugin", "{nope").json["result"].asString(), "Failed");
    // The broken body changed nothing: the switch still has the value of the last good post.
    EXPECT_FALSE(Call(kGet, "/plugin/qxlog/data/plugin").json["enableChatLog"].asBool());
    // Each path with the method of the other: the handler returns without an answer.
    EXPECT_FALSE(Call(kGet, "/plugin/qxlog/config/plugin").answered);
    EXPECT_FALSE(Call(kPost, "/plugin/qxlog/data/plugin", "{}").answered);
    int routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).rfind("/plugin/qxlog/", 0) == 0; });
    EXPECT_EQ(routes, 3);
}

TEST_F(LogTest, EveryWayOfSwitchingShowsAtTheNextEvent) {
    Start();
    // Whether a chat line (the plugin switch) and a join (the event log switch) are written now.
    const auto logs = [this](uint32 iid) {
        const size_t before = Written(iid);
        Post(Make(iid));
        return Written(iid) == before + 1;
    };
    // The stored row changed behind the plugin's back, then the store loaded again.
    const auto reload = [](const char* body) {
        // Goes through a store of its own, so the row in the database changes while the plugin's
        // store still holds the old values until it loads again.
        tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
        ASSERT_TRUE(stored->Load(cAssetKey::FromText(cQXLog::kPluginId)));
        ASSERT_TRUE(stored->ReadJson(body, std::strlen(body)));
        ASSERT_TRUE(stored->Save());
    };
    // The steps build on each other: each starts from the switches the one before left, so their
    // order cannot be changed freely. `chat` and `join` say whether such an event must be logged
    // after the change.
    const struct {
        const char* way;
        std::function<void()> change;
        bool chat, join;
    } steps[] = {
        // What the settings page posts.
        {"page off", [&] { Call(kPost, "/plugin/qxlog/config/plugin", R"({"pluginEnabled":false})"); }, false, false},
        {"page on", [&] { Call(kPost, "/plugin/qxlog/config/plugin", R"({"pluginEnabled":true})"); }, true, true},
        {"page event log off", [&] { Call(kPost, "/plugin/qxlog/config/plugin", R"({"enableEventLog":false})"); },
         true, false},
        {"page event log on", [&] { Call(kPost, "/plugin/qxlog/config/plugin", R"({"enableEventLog":true})"); }, true,
         true},
        // The command words (a script's plugin control).
        {"disable", [&] { mPlugin->Control(kKey_disable, cZKString("")); }, false, false},
        {"enable", [&] { mPlugin->Control(kKey_enable, cZKString("")); }, true, true},
        {"reload off", [&] {
             reload(R"({"pluginEnabled":false})");
             mPlugin->GetConfig()->Load(cAssetKey::FromText(cQXLog::kPluginId));
         }, false, false},
        {"reload event log off", [&] {
             // Turns the plugin on again and the event log off in one row, so chat is logged and a
             // join is not.
             reload(R"({"pluginEnabled":true,"enableEventLog":false})");
             mPlugin->GetConfig()->Load(cAssetKey::FromText(cQXLog::kPluginId));
         }, true, false},
        // A new start reads the stored row into a new store.
        {"restart", [&] {
             reload(R"({"pluginEnabled":true,"enableEventLog":true})");
             // The same object is started again after its Shutdown, which covers reading the row
             // in Init as opposed to a Load on the live store.
             mPlugin->Shutdown();
             ASSERT_TRUE(mPlugin->Init(9));
         }, true, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.way);
        step.change();
        EXPECT_EQ(logs(cChannelMsg::kIID), step.chat);
        EXPECT_EQ(logs(cChannelJoin::kIID), step.join);
        // The settings page must agree with what the chat handler does, whichever way the switch
        // was changed.
        EXPECT_EQ(Call(kGet, "/plugin/qxlog/data/plugin").json["pluginEnabled"].asBool(), step.chat);
    }
}

TEST_F(LogTest, ShutdownWritesEverythingJoinsTheWritersAndASecondStartAppends) {
    // Taken before the plugin starts, and with every thread in it, so that only the plugin's own
    // writers count as new later on.
    const std::set<std::string> before = Threads(false);
    Start();
    for (int i = 0; i < 200; ++i) Chat("qxtwitch", 1, "v", std::to_string(i).c_str());
    Post(Viewer<cChannelJoin>("qxtwitch", 3, "ann"));
    // Written, so both writers run (and carry their names).
    ASSERT_EQ(Lines("events").size(), 1u);
    // One for chat and one for events, the two logs Init opens; no message here calls for another.
    EXPECT_EQ(NewWriters(before), 2);
    mPlugin->Shutdown();
    EXPECT_EQ(NewWriters(before), 0);
    EXPECT_TRUE(mPlugin->GetLogs().empty());
    EXPECT_EQ(mWs->mProtocols.size(), 0u);
    int routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).rfind("/plugin/qxlog/", 0) == 0; });
    EXPECT_EQ(routes, 0);
    // The map is empty after Shutdown, so nothing is flushed here: all 200 lines must have reached
    // the file during the shutdown itself.
    EXPECT_EQ(Lines("chat").size(), 200u);
    // Nothing reaches the plugin any more.
    Chat("qxtwitch", 1, "v", "late");
    Post(Viewer<cChannelJoin>("qxtwitch", 3, "bob"));
    EXPECT_EQ(Lines("chat").size(), 200u);
    EXPECT_EQ(Lines("events"), tLines{" JOIN qxtwitch 3 ann"});
    // A second Shutdown in a row still succeeds, with nothing left to close or unbind.
    EXPECT_TRUE(mPlugin->Shutdown());
    // A second start appends to the same files.
    ASSERT_TRUE(mPlugin->Init(9));
    Chat("qxtwitch", 1, "v", "back");
    EXPECT_EQ(Lines("chat").size(), 201u);
    EXPECT_EQ(Lines("chat").back(), " QXLOG qxtwitch 1 v back");
    // Destroyed without Shutdown: the writers end with it, and its bindings go too (an event
    // would otherwise call into freed memory).
    mPlugin = nullptr;
    EXPECT_EQ(NewWriters(before), 0);
    EXPECT_EQ(mWs->mProtocols.size(), 0u);
    routes = 0;
    mHttpd->ForEachUrl([&](const cZKString& r) { routes += std::string(r.GetString()).rfind("/plugin/qxlog/", 0) == 0; });
    EXPECT_EQ(routes, 0);
    Chat("qxtwitch", 1, "v", "after");
    Post(Viewer<cChannelJoin>("qxtwitch", 3, "carl"));
    EXPECT_EQ(Lines("chat").size(), 201u);
    EXPECT_EQ(Lines("events").size(), 1u);
}

TEST_F(LogTest, TheChirpadooSocketClientsAreCounted) {
    Start();
    ASSERT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mProtocols[0].first, "ChirpadooWS");
    // The handler is called directly with an event on the stack. mRetryCount carries the hash of
    // the protocol name, by which the handler knows its own channel.
    cZKEvent_OnConnection event;
    event.mRetryCount = static_cast<int32>(cZKString("ChirpadooWS").GetHash());
    event.mResult = cZKEvent_OnConnection::kSuccess;
    mPlugin->OnWSProtocolFlowControl(&event);
    EXPECT_EQ(mPlugin->GetWebSocketClients(), 1);
    event.mResult = cZKEvent_OnConnection::kDisconnect;
    mPlugin->OnWSProtocolFlowControl(&event);
    // A second disconnect without a connect: the count must stay at 0 and not go to -1.
    mPlugin->OnWSProtocolFlowControl(&event);
    EXPECT_EQ(mPlugin->GetWebSocketClients(), 0);
}

TEST_F(LogTest, EachEventReachesItsHandlerExactlyWhenItsFilterLetsItThrough) {
    Start();
    for (bool enabled : {true, false}) {
        for (bool eventLog : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "enabled " << enabled << ", event log " << eventLog);
            Set("pluginEnabled", enabled);
            Set("enableEventLog", eventLog);
            // Chat needs only the switch and a text; the event log switch does not matter to it.
            size_t before = Written(cChannelMsg::kIID);
            Post(Make(cChannelMsg::kIID));
            EXPECT_EQ(Written(cChannelMsg::kIID), before + (enabled ? 1 : 0));
            auto* empty = static_cast<cChannelMsg*>(Make(cChannelMsg::kIID));
            empty->mText = "";
            Post(empty);
            // Compared with the count before both posts, so the message with the empty text must
            // add nothing in any of the four combinations.
            EXPECT_EQ(Written(cChannelMsg::kIID), before + (enabled ? 1 : 0));
            for (uint32 iid : kEventIds) {
                if (iid == cChannelMsg::kIID) continue;
                SCOPED_TRACE(iid);
                before = Written(iid);
                Post(Make(iid));
                // An event line needs both switches on, so only one of the four combinations adds
                // one.
                EXPECT_EQ(Written(iid), before + (enabled && eventLog ? 1 : 0));
            }
        }
    }
}

TEST_F(LogTest, EveryLaterSubscriberStillReceivesEveryEventWhileThePluginLogsIt) {
    // Each probe notes how many chat lines were on file when the chat line reached it.
    std::map<int, size_t> chatOnFile;
    std::vector<tAutoRefCount<cProbe>> probes;
    auto probe = [&](int priority) {
        // The callback refers to the local map and the fixture, so the probes have to leave the
        // event handler before this test returns.
        probes.emplace_back(new ZK_NEW(kMemEvents, "cProbe") cProbe([this, priority, &chatOnFile](cIZKEvent* e) {
            if (e->GetEventID() == cChannelMsg::kIID) chatOnFile[priority] = Written(cChannelMsg::kIID);
        }));
        mHandler->AddHandler(cChannelMsg::kIID, static_cast<cIZKEvent::ePriority>(priority), probes.back().Get());
        for (uint32 iid : kEventIds)
            if (iid != cChannelMsg::kIID)
                mHandler->AddHandler(iid, static_cast<cIZKEvent::ePriority>(priority), probes.back().Get());
    };
    // Bound before the plugin at priority 0, the others after it at higher numbers, to see who
    // gets the chat line before and who after the plugin has written it.
    probe(0);
    Start();
    for (int priority : {1, 2, 10000}) probe(priority);
    for (uint32 iid : kEventIds) Post(Make(iid));
    EXPECT_EQ(Lines("chat"), tLines{" QXLOG qxtwitch 1 v hello"});
    // Eight events were posted; the chat line has its own file, which leaves seven here.
    EXPECT_EQ(Lines("events").size(), 7u);
    for (const auto& p : probes)
        for (uint32 iid : kEventIds) EXPECT_EQ(p->mCounts[iid], 1) << iid;
    // The probe at 0 came first; the plugin's chat handler ran before the one at 1.
    EXPECT_EQ(chatOnFile[0], 0u);
    // Written flushes the logs inside the delivery, so a 1 means that the plugin had handed over
    // its line before this probe was called.
    EXPECT_EQ(chatOnFile[1], 1u);
    // Removed by pointer because a probe belongs to no owner; left in place, it would be called
    // after the locals it uses are gone.
    for (const auto& p : probes)
        for (uint32 iid : kEventIds) mHandler->RemoveHandler(iid, p.Get());
}

TEST_F(LogTest, BindingsKnowTheirOwnerAndRemovalByOwnerLeavesASecondLog) {
    Start();
    // Two objects of the same class with bindings of the same kind and names: only the owner tells
    // them apart, which is what the removal below relies on.
    tAutoRefCount<cQXLog> second(new ZK_NEW(kMemMisc, "cQXLog") cQXLog());
    ASSERT_TRUE(second->Init(10));
    tAutoRefCount<cOtherPlugin> other(new ZK_NEW(kMemMisc, "cOtherPlugin") cOtherPlugin());
    ASSERT_EQ(mWs->mProtocols.size(), 2u);
    // The first entry belongs to mPlugin because it was started first.
    CallbackBase* mine = mWs->mProtocols[0].second.Get();
    EXPECT_TRUE(mine->IsOwner(mPlugin.Get()));
    EXPECT_FALSE(mine->IsOwner(second.Get()));
    EXPECT_FALSE(mine->IsOwner(other.Get()));
    // Three routes for each of the two plugins; after the removal by owner the three of the second
    // one must remain.
    EXPECT_EQ(Routes(), 6);
    mHttpd->RemoveUrlHandlers(mPlugin.Get());
    mWs->RemoveProtocolHandlers(mPlugin.Get());
    EXPECT_EQ(Routes(), 3);
    ASSERT_EQ(mWs->mProtocols.size(), 1u);
    EXPECT_EQ(mWs->mProtocols[0].first, "ChirpadooWS");
    EXPECT_TRUE(mWs->mProtocols[0].second->IsOwner(second.Get()));
    second->Shutdown();
    EXPECT_EQ(Routes(), 0);
    EXPECT_TRUE(mWs->mProtocols.empty());
}

TEST_F(LogTest, ARouteRequestReachesThePluginWhateverItsSwitch) {
    Start();
    // Goes through the running web server and not through Call, so the route table and its filter
    // take part.
    const uint16 port = StartPlain();
    Set("pluginEnabled", false);
    const Json::Value answer = Get(port, "/plugin/qxlog/data/plugin");
    EXPECT_EQ(answer["status"].asInt(), 200);
    // Status 200 alone does not show who answered; the member name in the body shows that it was
    // the plugin's own handler.
    EXPECT_NE(answer["body"].asString().find("\"pluginEnabled\""), std::string::npos) << answer.toStyledString();
}

TEST_F(LogTest, AfterShutdownOrDestructionNothingOfThePluginIsReached) {
    const std::set<std::string> before = Threads(false);
    const uint16 port = StartPlain();
    for (bool shutdownFirst : {true, false}) {
        SCOPED_TRACE(shutdownFirst ? "shut down" : "destroyed without shutting down");
        Start();
        for (uint32 iid : kEventIds) Post(Make(iid));
        // Counted while the plugin runs, which flushes both logs. The same numbers must come back
        // after it has gone, and again after more events were posted.
        const size_t chat = Written(cChannelMsg::kIID), events = Written(cChannelJoin::kIID);
        if (shutdownFirst) {
            EXPECT_TRUE(mPlugin->Shutdown());
            // Called twice on purpose: the destructor that follows must also cope with an object
            // that was shut down already.
            EXPECT_TRUE(mPlugin->Shutdown());
        }
        mPlugin = nullptr;
        EXPECT_EQ(NewWriters(before), 0);
        // Every line written before is on file.
        EXPECT_EQ(Written(cChannelMsg::kIID), chat);
        EXPECT_EQ(Written(cChannelJoin::kIID), events);
        for (uint32 iid : kEventIds) Post(Make(iid));
        EXPECT_EQ(Written(cChannelMsg::kIID), chat);
        EXPECT_EQ(Written(cChannelJoin::kIID), events);
        EXPECT_EQ(Routes(), 0);
        Json::Value requests(Json::arrayValue);
        for (const char* route : {"/plugin/qxlog/data/plugin", "/plugin/qxlog/config/plugin", "/plugin/qxlog/data/chat"})
            requests.append(Json::Value(Json::objectValue))["path"] = route;
        // The config route is bound for POST. Asked with GET it would stay unanswered even with
        // the plugin running, and the 404 would prove nothing.
        requests[1]["method"] = "POST";
        requests[1]["body"] = "{}";
        for (const Json::Value& answer : Requests(port, requests)) EXPECT_EQ(answer["status"].asInt(), 404);
        // A client subscribing to the socket protocol finds no handler of the plugin.
        EXPECT_TRUE(mWs->mProtocols.empty());
    }
}

}  // namespace
