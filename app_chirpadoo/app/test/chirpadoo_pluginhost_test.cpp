// The plugin host: the registry read from manifests, activation through the built-in table,
// stored states, deactivation and the sweep of what a plugin forgot to remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../chirpadoo/test/qxpagefields_test_support.h"
#include "chirpadoo_app.h"
#include "chirpadoo_log_capture.h"
#include "config.h"
#include "qxevents.h"
#include "qxplugin_registry.h"
#include "qxplugin_services.h"
#include "vqhttpd.h"
#include "vqhttptransaction.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zklog.h"
#include "zktest_plugin.h"
#include "zktest_support.h"

namespace {

// What each test plugin id does at Init; the factories read it.
struct cBehaviour {
    // The flags combine, and Init looks at raise before fail, so a plugin with both set throws.
    // Either way the plugin has by then subscribed whatever its other flags ask for.
    bool fail = false;
    bool raise = false;
    bool forget = false;  // registers an event handler and a route and never removes them
    bool chat = false;    // a connector: says the chat lines it is handed until it is shut down
    bool commands = false;  // answers each viewer's line with a reply posted behind what waits
    bool reader = false;    // a connector's read (a channel status 99): two viewer lines, none once the stop began
    bool echo = false;      // posts a channel status 98 again each time it gets one, without end
};
// A function-local map shared by the tests, keyed by plugin id. Set an entry before the plugin is
// activated, because Init takes its copy at that moment. SetUp clears the map, so nothing carries
// over to the next test.
std::map<std::string, cBehaviour>& Behaviours() {
    static std::map<std::string, cBehaviour> b;
    return b;
}
// One pair of id and Init number for each call to Init, in call order. The entry is added before
// raise and fail are acted on, so a start that fails is listed here too.
std::vector<std::pair<std::string, uint32>>& InitLog() {
    static std::vector<std::pair<std::string, uint32>> log;
    return log;
}
// What the connector plugins said and when they closed, in order.
std::vector<std::string>& ChatLog() {
    // One log for all plugin instances, so the order of lines from different plugins can be
    // compared directly.
    static std::vector<std::string> log;
    return log;
}

class cHostTestPlugin : public cZKTestPlugin {
public:
    explicit cHostTestPlugin(const char* id) : cZKTestPlugin(id, "builtin") {}
    // Copies the behaviour for its own id, logs the call, subscribes what the flags ask for and
    // only then fails, throws or passes on to the base class. Indexing the map creates an
    // all-false entry for an id no test configured, which makes that plugin a well-behaved one
    // that just starts.
    bool Init(uint32 number) override {
        const cBehaviour b = Behaviours()[mId.GetString()];
        InitLog().emplace_back(mId.GetString(), number);
        // The two callbacks are handed over without being kept in a member, so Shutdown has no
        // pointer to remove them by. That leaves one event handler and one route for the host's
        // sweep to find.
        if (b.forget) {
            cIFramework* fw = VQ()->Framework();
            tAutoRefCount<cIZKEventHandler> events;
            if (fw->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events)))
                events->AddHandler(7777, cIZKEvent::ePriority(10),
                                   NewCallback<cHostTestPlugin, cIZKEvent>(this, &cHostTestPlugin::OnEvent, {},
                                                                           "cHostTestPlugin::OnEvent"));
            tAutoRefCount<cIVQHttpd> httpd;
            if (fw->GetService(kSID_WebServer, kIID_cIVQHttpd, reinterpret_cast<void**>(&httpd)))
                httpd->AddUrlHandler(cZKString("/forgotten"),
                                     NewCallback<cHostTestPlugin, cHttpTransaction>(
                                         this, &cHostTestPlugin::OnRoute, {}, "cHostTestPlugin::OnRoute"));
        }
        // The callback is kept in a member because RemoveHandler in Shutdown needs the same
        // pointer that AddHandler was given. The answer, echo and read callbacks below follow the
        // same pattern.
        if (b.chat) {
            mChat = NewCallback<cHostTestPlugin, cChannelMsg>(this, &cHostTestPlugin::OnChat, {}, "cHostTestPlugin::OnChat");
            if (tAutoRefCount<cIZKEventHandler> events = Events())
                events->AddHandler(cChannelMsg::kIID, cIZKEvent::ePriority(10), mChat.Get());
        }
        // Listens to the same event kind as the chat callback, so a plugin with both flags would
        // log a line and answer it as well.
        if (b.commands) {
            mAnswer = NewCallback<cHostTestPlugin, cChannelMsg>(this, &cHostTestPlugin::OnLine, {},
                                                         "cHostTestPlugin::OnLine");
            if (tAutoRefCount<cIZKEventHandler> events = Events())
                events->AddHandler(cChannelMsg::kIID, cIZKEvent::ePriority(10), mAnswer.Get());
        }
        if (b.echo) {
            mEcho = NewCallback<cHostTestPlugin, cChannelStatus>(this, &cHostTestPlugin::OnEcho, {},
                                                         "cHostTestPlugin::OnEcho");
            if (tAutoRefCount<cIZKEventHandler> events = Events())
                events->AddHandler(cChannelStatus::kIID, cIZKEvent::ePriority(10), mEcho.Get());
        }
        if (b.reader) {
            mRead = NewCallback<cHostTestPlugin, cChannelStatus>(this, &cHostTestPlugin::OnRead, {},
                                                         "cHostTestPlugin::OnRead");
            if (tAutoRefCount<cIZKEventHandler> events = Events())
                events->AddHandler(cChannelStatus::kIID, cIZKEvent::ePriority(10), mRead.Get());
        }
        if (b.raise) throw std::runtime_error("broken plugin");
        if (b.fail) return false;
        return cZKTestPlugin::Init(number);
    }
    // Removes the callbacks held in members and nothing else; what the forget flag registered
    // stays behind on purpose. Members are cleared after removal, so a second call finds nothing
    // to remove and logs no second closing line.
    bool Shutdown() override {
        if (tAutoRefCount<cIZKEventHandler> events = Events()) {
            if (mAnswer.Get() != nullptr) events->RemoveHandler(cChannelMsg::kIID, mAnswer.Get());
            if (mRead.Get() != nullptr) events->RemoveHandler(cChannelStatus::kIID, mRead.Get());
            if (mEcho.Get() != nullptr) events->RemoveHandler(cChannelStatus::kIID, mEcho.Get());
        }
        mEcho = nullptr;
        mAnswer = nullptr;
        mRead = nullptr;
        // The closing line is logged after the handler is removed, so in the chat log a plugin's
        // "closed" comes after the last line it said. The stop tests rely on that order to show
        // that replies came first.
        if (mChat.Get() != nullptr) {
            if (tAutoRefCount<cIZKEventHandler> events = Events()) events->RemoveHandler(cChannelMsg::kIID, mChat.Get());
            mChat = nullptr;
            ChatLog().push_back(std::string(mId.GetString()) + " closed");
        }
        return cZKTestPlugin::Shutdown();
    }
    // Looks the service up anew on each call instead of keeping it. The result of GetService is
    // not looked at here; callers test the returned reference and do nothing when it is null.
    // Static, so PostLine and PostStatus work without a plugin object.
    static tAutoRefCount<cIZKEventHandler> Events() {
        tAutoRefCount<cIZKEventHandler> events;
        VQ()->Framework()->GetService(kSID_EventHandler, kIID_cIZKEventHandler, reinterpret_cast<void**>(&events));
        return events;
    }
    // Logs each channel message whatever its service, so viewers' lines appear next to the
    // replies. A line "!join 0" is logged as "qxhta said !join 0" and its reply as "qxhta said re
    // !join 0".
    uint32 OnChat(cChannelMsg* msg) {
        ChatLog().push_back(std::string(mId.GetString()) + " said " + msg->mText.GetString());
        return 0;
    }
    // Queues the line and returns; handlers see it when the queue is next delivered. Tests call
    // this directly to play a viewer, with a service other than "qx" so that OnLine answers.
    static void PostLine(const std::string& service, const std::string& text) {
        tAutoRefCount<cChannelMsg> line(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
        line->mService = service.c_str();
        line->mText = text.c_str();
        if (tAutoRefCount<cIZKEventHandler> events = Events()) events->PostEvent(line.Get());
    }
    // Replies carry the service "qx" and come back to this same handler. Without the check each
    // reply would be answered in turn, "re !join 0" by "re re !join 0" and so on, and the queue
    // would never run empty.
    uint32 OnLine(cChannelMsg* msg) {
        if (msg->mService != "qx") PostLine("qx", std::string("re ") + msg->mText.GetString());
        return 0;
    }
    // Status 99 stands for one read of the chat. Other values are ignored, since OnEcho's 98
    // travels as the same event kind. Once the stop has begun it posts nothing and reports two
    // lines as untaken, the number it would have posted.
    uint32 OnRead(cChannelStatus* status) {
        if (status->mStatus != 99) return 0;
        if (qxplugin::StopBegan()) {
            qxplugin::LeaveUntaken(2);
            return 0;
        }
        // The word "late" is what the stop test searches the chat log for, so it must not occur in
        // other lines there.
        for (const char* text : {"late one", "late two"}) PostLine("qxtwitch", text);
        return 0;
    }
    static void PostStatus(uint32 value) {
        tAutoRefCount<cChannelStatus> status(new ZK_NEW_TOP(kMemEvents, cChannelStatus::kName) cChannelStatus());
        status->mStatus = value;
        if (tAutoRefCount<cIZKEventHandler> events = Events()) events->PostEvent(status.Get());
    }
    // Each 98 delivered posts exactly one new 98. The queue therefore never runs empty, yet holds
    // just one such event after each delivery, which is why the bounded stop reports one event
    // still waiting.
    uint32 OnEcho(cChannelStatus* status) {
        if (status->mStatus == 98) PostStatus(98);
        return 0;
    }
    // Never expected to run: the tests look only at whether the registration exists. The same goes
    // for OnRoute.
    uint32 OnEvent(cIZKEvent*) { return 0; }
    // Null unless the matching flag was set at Init; Shutdown uses that to tell what it has to
    // remove.
    tAutoRefCount<CallbackBase> mChat, mAnswer, mRead, mEcho;
    uint32 OnRoute(cHttpTransaction*) { return 0; }
};

// The id is a template argument, so each id gets its own plain function without parameters, and
// its address can stand in the registration table as a factory.
template <const char* kId>
cIPlugin* Make() {
    return new ZK_NEW(kMemMisc, "cHostTestPlugin") cHostTestPlugin(kId);
}
// Named arrays rather than string literals, because a template argument of pointer type has to
// refer to an object with linkage and may not point at a literal.
constexpr char kA[] = "qxhta", kB[] = "qxhtb", kC[] = "qxhtc", kFail[] = "qxhtfail", kThrow[] = "qxhtthrow",
               kForget[] = "qxhtforget";
// Namespace-scope objects, so the ids are registered before a test runs and stay so for the whole
// program. An id that has a manifest but no entry here, such as qxnosuchplugin, can be listed but
// not started.
const cQXPluginRegistration kRegs[] = {{kA, &Make<kA>},           {kB, &Make<kB>},         {kC, &Make<kC>},
                                       {kFail, &Make<kFail>},     {kThrow, &Make<kThrow>}, {kForget, &Make<kForget>}};

// Builds a manifest that starts with a comment line, so the host's reader has to accept comments
// in JSON. The name also makes the title: "qxhta" becomes "T qxhta". Extra text lands just before
// the closing brace and must therefore begin with a comma.
std::string Manifest(const char* name, bool loaded, const char* extra = "") {
    char text[512];
    // Anything beyond 511 characters is cut off, which would leave the JSON without its end, so
    // keep names and extra text short.
    std::snprintf(text, sizeof text,
                  "// test manifest\n{\"name\":\"%s\",\"title\":\"T %s\",\"type\":\"builtin\",\"ver\":\"1.0\","
                  "\"support\":\"\",\"author\":\"a\",\"released\":\"2026\",\"default_isloaded\":%s%s}",
                  name, name, loaded ? "true" : "false", extra);
    return text;
}

class PluginHostTest : public ::testing::Test, protected cLogCapture {
protected:
    // Builds the surroundings from the bottom up: framework, configuration, event and web
    // services, and last the application. Plugins look the services up through the framework when
    // they start, so these have to be registered before a test activates anything.
    void SetUp() override {
        mFramework = std::make_unique<cZKTestProcessFramework>();
        ASSERT_NE(mFramework->Get(), nullptr);
        mConfig = cConfig::Create();
        mFramework->Get()->SetConfig(mConfig.Get());
        mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mEvents->SetFramework(mFramework->Get());
        ASSERT_TRUE(mFramework->Get()->AddService(kSID_EventHandler, mEvents.Get(), true));
        ASSERT_TRUE(mEvents->Init());
        mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
        ASSERT_TRUE(mFramework->Get()->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
        // These three are static and outlive the fixture; a test would otherwise see the flags and
        // log lines of the one before it.
        Behaviours().clear();
        InitLog().clear();
        ChatLog().clear();
        StartLogCapture();
        NewApp();
    }
    // Takes things down in reverse. The application goes first, because closing plugins still look
    // up the event service to remove their handlers. Tests that stop the application themselves
    // set mApp to null, which skips a second shutdown here.
    void TearDown() override {
        if (mApp.Get() != nullptr) mApp->ShutdownApplication();
        mApp = nullptr;
        // The capture belongs to this fixture, so the sink is taken off before the fixture is
        // destroyed.
        ZKSetLogSink(nullptr, nullptr);
        mEvents->Shutdown();
        mEvents = nullptr;
        mHttpd = nullptr;
        mFramework->Get()->SetConfig(nullptr);
        mConfig = nullptr;
        mFramework.reset();
    }
    // A fresh application sharing the stored plugin states (nullptr: a first start).
    void NewApp(cPluginConfig* stored = nullptr) {
        // The old application is stopped before its successor is made, so two sets of plugins are
        // never subscribed to the same event service.
        if (mApp.Get() != nullptr) mApp->ShutdownApplication();
        mApp = new ZK_NEW(kMemSystem, "cChirpadoo_App") cChirpadoo_App();
        if (stored != nullptr) mApp->UsePluginConfig(stored);
    }
    // Returns the ids in the order the host holds them, without sorting, so a comparison with a
    // sorted list also checks the host's order. The callback returns true to go on to the next
    // plugin.
    std::vector<std::string> ActiveIds() {
        std::vector<std::string> ids;
        mApp->ForEachPlugin([&ids](cIPlugin* p) {
            ids.emplace_back(p->GetId().GetString());
            return true;
        });
        return ids;
    }
    // Reads the manifests, applies the start-up states and registers, as the start does.
    void Start(const std::vector<std::string>& manifests, bool firstStart) {
        // The order differs on purpose. On a first start the manifests are read with no stored
        // states set, so their defaults count; on a later one the store is in place before the
        // manifests are read.
        if (firstStart) {
            for (const auto& m : manifests) mApp->AddManifest("plugins/qx/qxplugin_manifest.json", m);
            mStored = cPluginConfig::Create();
            mApp->UsePluginConfig(mStored.Get());
        } else {
            mApp->UsePluginConfig(mStored.Get());
            for (const auto& m : manifests) mApp->AddManifest("plugins/qx/qxplugin_manifest.json", m);
        }
        // Has to come after both the manifests and the store, and before RegisterPlugins, which
        // starts the plugins according to the states settled here.
        mApp->ApplyStoredPluginStates(firstStart);
        mApp->RegisterPlugins();
    }

    std::unique_ptr<cZKTestProcessFramework> mFramework;
    tAutoRefCount<cIConfig> mConfig;
    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQHttpd> mHttpd;
    tAutoRefCount<cChirpadoo_App> mApp;
    // Kept by the fixture, not just by the application, so the states survive NewApp and a test
    // can change them between two starts.
    tAutoRefCount<cPluginConfig> mStored;
};

TEST_F(PluginHostTest, ManifestsRegisterOnlyTheValidOnesAndLogTheRejects) {
    // The rows run in order against one application, and the duplicate row depends on the first
    // row having registered qxhta.
    struct {
        const char* what;
        std::string text;
        bool registers;
    } cases[] = {
        {"valid", Manifest("qxhta", true), true},
        {"second valid", Manifest("qxhtb", false), true},
        {"duplicate name", "{\"name\":\"qxhta\",\"title\":\"Other\",\"type\":\"extern\",\"ver\":\"9\",\"support\":\"\","
                           "\"author\":\"\",\"released\":\"\"}",
         false},
        {"no title", "{\"name\":\"qxnotitle\",\"type\":\"builtin\",\"ver\":\"1\"}", false},
        {"numeric ver", "{\"name\":\"qxnumver\",\"title\":\"N\",\"type\":\"builtin\",\"ver\":3,\"support\":\"\","
                        "\"author\":\"\",\"released\":\"\"}",
         false},
        {"not json", "{\"name\":", false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Every row uses the same path, so what tells the plugins apart is the name inside the
        // manifest and not its folder.
        EXPECT_EQ(mApp->AddManifest("plugins/qxhta/qxplugin_manifest.json", tc.text), tc.registers);
    }
    EXPECT_EQ(mApp->GetPluginInfos().size(), 2u);
    tAutoRefCount<cPluginInfo> a = mApp->GetPluginInfo(cZKString("qxhta"));
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_STREQ(a->pluginTitle.GetString(), "T qxhta");  // the first manifest of a name wins
    EXPECT_STREQ(a->pluginType.GetString(), "builtin");
    // The library path is the manifest's path with the file name taken off.
    EXPECT_STREQ(a->libPath.GetString(), "plugins/qxhta");
    EXPECT_STREQ(a->pluginVersion.GetString(), "1.0");
    EXPECT_TRUE(a->defaultLoaded);
    EXPECT_TRUE(a->isLoaded);  // no stored states yet: the default
    EXPECT_EQ(mApp->GetPluginInfo(cZKString("qxnotitle")).Get(), nullptr);
    EXPECT_EQ(mApp->GetPluginInfo(cZKString("qxnumver")).Get(), nullptr);
    EXPECT_TRUE(Logged("EnumeratePluginManifests() - qxplugin_manifest missing plugin title!"));
    EXPECT_TRUE(Logged("EnumeratePluginManifests() - Json::Exception() "));
    EXPECT_TRUE(Logged("EnumeratePluginManifests() - qxplugin_manifest missing plugin name!"));  // not json
}

TEST_F(PluginHostTest, FirstStartUsesTheDefaultsAndLaterStartsTheStoredStates) {
    const std::vector<std::string> manifests = {Manifest(kC, true), Manifest(kA, true), Manifest(kB, false)};
    Start(manifests, true);
    // The manifests came in the order c, a, b, while the active list is sorted by id. qxhtb is
    // missing because its default is off.
    EXPECT_EQ(ActiveIds(), (std::vector<std::string>{kA, kC}));
    for (const char* id : {kA, kB, kC})
        EXPECT_TRUE(mStored->IsSwitchPresent(cAssetKey("%s.isloaded", id))) << id;
    // The fallback is true, so false can only come from a stored value; a missing entry would read
    // as true and fail. Many checks below pick the fallback opposite to the expected value for
    // this reason.
    EXPECT_FALSE(mStored->GetBool(cAssetKey("%s.isloaded", kB), true));
    // Init numbers count the plugins already held, in activation (hash) order.
    ASSERT_EQ(InitLog().size(), 2u);
    // Only the numbers are compared, not the ids, since the order of activation is not the sorted
    // one.
    EXPECT_EQ(InitLog()[0].second, 0u);
    EXPECT_EQ(InitLog()[1].second, 1u);

    // Running the registration again starts nothing.
    mApp->RegisterPlugins();
    EXPECT_EQ(InitLog().size(), 2u);

    // A second start follows the stored values, not the defaults.
    mStored->SetBool(cAssetKey("%s.isloaded", kB), true);
    mStored->SetBool(cAssetKey("%s.isloaded", kC), false);
    // Stopping the first application must leave the stored states alone. If closing a plugin
    // counted as switching it off, qxhta would be missing after the next start.
    NewApp();
    Start(manifests, false);
    // Both changed values are the reverse of the manifest defaults, b from off to on and c from on
    // to off, so this list cannot come from the defaults.
    EXPECT_EQ(ActiveIds(), (std::vector<std::string>{kA, kB}));
}

TEST_F(PluginHostTest, APluginThatFailsToStartStaysInactiveAndStartUpGoesOn) {
    Behaviours()[kFail].fail = true;
    Behaviours()[kThrow].raise = true;
    // All four default to loaded, but only qxhta can start: one returns false, one throws, and the
    // last has no factory in the table.
    Start({Manifest(kFail, true), Manifest(kThrow, true), Manifest(kA, true), Manifest("qxnosuchplugin", true)}, true);
    EXPECT_EQ(ActiveIds(), (std::vector<std::string>{kA}));
    EXPECT_TRUE(Logged(std::string("AddPlugin: ") + kFail + " failed"));
    // An exception from Init ends in the same log line as a false return, so it must not leave the
    // host's start-up.
    EXPECT_TRUE(Logged(std::string("AddPlugin: ") + kThrow + " failed"));
    EXPECT_TRUE(Logged("no built-in plugin is registered as qxnosuchplugin"));
    // The stored state is left for the next start to retry.
    EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", kFail), false));
    EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", kThrow), false));
    // isLoaded tells what is wanted, not what runs: it is still true here although the plugin is
    // absent from the active list.
    EXPECT_TRUE(mApp->GetPluginInfo(cZKString(kFail))->isLoaded);
}

TEST_F(PluginHostTest, ActivationKeepsTheListSortedAndRefusesADuplicate) {
    Start({Manifest(kC, false), Manifest(kA, false), Manifest(kB, false)}, true);
    EXPECT_TRUE(ActiveIds().empty());
    // Activated in the order c, a, b, so a list that merely appended would come out unsorted.
    for (const char* id : {kC, kA, kB}) mApp->ActivatePlugin(mApp->GetPluginInfo(cZKString(id)));
    EXPECT_EQ(ActiveIds(), (std::vector<std::string>{kA, kB, kC}));
    EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", kC), false));
    // A second object with an id already active, handed straight to AddPlugin. It has to be
    // refused and the count has to stay at three.
    tAutoRefCount<cIPlugin> again(new ZK_NEW(kMemMisc, "cHostTestPlugin") cHostTestPlugin(kA));
    EXPECT_FALSE(mApp->AddPlugin(mApp->GetPluginInfo(cZKString(kA)), again));
    EXPECT_EQ(mApp->GetPluginCount(), 3u);
}

TEST_F(PluginHostTest, DeactivationSweepsWhatAPluginForgotAndNamesIt) {
    Behaviours()[kForget].forget = true;
    Start({Manifest(kForget, true), Manifest(kA, true)}, true);
    ASSERT_EQ(ActiveIds(), (std::vector<std::string>{kA, kForget}));
    // Confirms there is something to sweep; without it the zero after deactivation would prove
    // nothing.
    EXPECT_EQ(mEvents->GetHandlerCount(7777), 1u);
    cIPlugin* plugin = nullptr;
    // GetPlugin hands out a reference of its own through the raw pointer. The holder takes a
    // second one and Release gives the first back, so one reference keeps the object alive through
    // both DeactivatePlugin calls, the second of which comes when the host no longer has it.
    ASSERT_TRUE(mApp->GetPlugin(cZKString(kForget), &plugin));
    tAutoRefCount<cIPlugin> hold(plugin);
    plugin->Release();
    EXPECT_TRUE(mApp->DeactivatePlugin(plugin));
    EXPECT_FALSE(mApp->DeactivatePlugin(plugin));  // no longer active
    EXPECT_EQ(mEvents->GetHandlerCount(7777), 0u);
    // Starts false and turns true if any remaining route matches, so false afterwards means the
    // route is gone from the web server.
    bool route = false;
    mHttpd->ForEachUrl([&route](const cZKString& r) { route |= r == cZKString("/forgotten"); });
    EXPECT_FALSE(route);
    EXPECT_TRUE(Logged(std::string("plugin ") + kForget + " left registered after Shutdown: 1 event handler(s), 1 route(s)"));
    EXPECT_TRUE(Logged(std::string("Deactivated: ") + kForget));
    EXPECT_FALSE(mStored->GetBool(cAssetKey("%s.isloaded", kForget), true));
    EXPECT_FALSE(mApp->GetPluginInfo(cZKString(kForget))->isLoaded);
    EXPECT_EQ(ActiveIds(), (std::vector<std::string>{kA}));
    // A well-behaved plugin triggers no such line.
    EXPECT_FALSE(Logged(std::string("plugin ") + kA + " left"));
}

// A stop delivers what waits in the event queue before the plugins close: a reply composed for
// the chat reaches its connector while the connector is still connected.
TEST_F(PluginHostTest, AStopHandsTheRepliesStillQueuedToTheConnectorsBeforeTheyClose) {
    Behaviours()[kA].chat = true;
    Start({Manifest(kA, true)}, true);
    ASSERT_EQ(ActiveIds(), std::vector<std::string>{kA});
    // Posted without running a tick, so both replies are still in the queue when the stop begins.
    for (const char* text : {"carl joined the queue", "dora joined the queue"}) {
        tAutoRefCount<cChannelMsg> reply(new ZK_NEW_TOP(kMemEvents, cChannelMsg::kName) cChannelMsg());
        reply->mText = text;
        ASSERT_TRUE(mEvents->PostEvent(reply.Get()));
    }
    EXPECT_TRUE(mApp->ShutdownApplication());
    mApp = nullptr;
    EXPECT_EQ(ChatLog(), (std::vector<std::string>{std::string(kA) + " said carl joined the queue",
                                                   std::string(kA) + " said dora joined the queue",
                                                   std::string(kA) + " closed"}));
    // The queue must be empty as well: delivering the replies to the connector is not enough if
    // anything stays behind.
    EXPECT_EQ(mEvents->GetQueueLength(), 0u);
}

// A chat connector's handover that owes `owed` replies and sends one a pump.
struct cCountingHandover : qxplugin::cChatHandover {
    // Puts itself on the list of handovers when built and takes itself off when destroyed, so it
    // has to stay alive throughout the stop. The shared call log is held by reference and must be
    // declared before the handovers.
    cCountingHandover(const char* name, int owed, std::vector<std::string>& calls)
        : qxplugin::cChatHandover(name), mName(name), mOwed(owed), mCalls(calls) {
        qxplugin::AddHandover(this);
    }
    ~cCountingHandover() override { qxplugin::RemoveHandover(this); }
    // Returns how many replies are still owed, zero meaning done. Owing 3, successive pumps return
    // 2, 1 and 0. The check keeps the count from going below zero, which the conversion to size_t
    // would turn into a huge number. Both arguments are ignored.
    size_t HandOver(uint64, uint64) override {
        mCalls.push_back(mName + " pump");
        if (mOwed > 0) --mOwed;
        return static_cast<size_t>(mOwed);
    }
    // Records the remainder, so "left 0" shows that all replies had been pumped by the time the
    // host asked.
    void LeaveUnsent() override { mCalls.push_back(mName + " left " + std::to_string(mOwed)); }
    std::string mName;
    int mOwed;
    std::vector<std::string>& mCalls;
};

// The connectors hand their replies over side by side, in one wait of the stop, before any of
// them closes: the second one is pumped before the first is done, each says what it leaves once,
// and the log has one line for the wait.
TEST_F(PluginHostTest, AStopHandsEveryConnectorsRepliesOverSideBySideInOneWait) {
    Behaviours()[kA].chat = true;
    Start({Manifest(kA, true)}, true);
    std::vector<std::string> calls;
    // The counts differ so that the second needs two pumps more than the first, which the order
    // and time checks below depend on.
    cCountingHandover first("first", 3, calls), second("second", 5, calls);
    EXPECT_TRUE(mApp->ShutdownApplication());
    mApp = nullptr;
    // Gives the position of the first or last occurrence of a call. A reverse iterator's base
    // points one past the element it stands for, hence the minus one: with three calls and the
    // match at the end, base is 3 and the result 2.
    const auto at = [&](const std::string& call, bool last) {
        const auto it = last ? std::find(calls.rbegin(), calls.rend(), call).base() - 1
                             : std::find(calls.begin(), calls.end(), call);
        return static_cast<size_t>(it - calls.begin());
    };
    // A call that never happened gives the size of the list as its position, so this stops the
    // test before a meaningless comparison.
    ASSERT_LT(at("second pump", false), calls.size());
    // Had the first connector been finished before the second began, the second's first pump would
    // come after the first's last one.
    EXPECT_LT(at("second pump", false), at("first pump", true)) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "first left 0"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "second left 0"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(LoggedCount("stop: the chat connectors' replies were handed over in"), 1u);
    // Each connector's own time: the second owed for two pumps more (two waits of 2 ms at least).
    const std::string log = LoggedText();
    // The matches point into the log string, so the text is kept in a named variable that outlives
    // them.
    std::smatch firstMs, secondMs;
    ASSERT_TRUE(std::regex_search(log, firstMs, std::regex("[(, ]first in ([0-9]+) ms[,;]"))) << log;
    ASSERT_TRUE(std::regex_search(log, secondMs, std::regex("[(, ]second in ([0-9]+) ms[,;]"))) << log;
    EXPECT_LT(std::stoull(firstMs[1].str()), std::stoull(secondMs[1].str())) << log;
}

// A stop has one moment: the lines taken before it are answered, however many passes of the
// event tick that takes, and every reply reaches its connector before the connectors close; a
// read handled after it is left, and the lines left are counted in the log.
TEST_F(PluginHostTest, AStopAnswersEveryLineTakenBeforeItsMomentAndLeavesTheReadsAfterIt) {
    // Three roles that work on one queue: a logs what reaches the chat, b answers viewers' lines,
    // c does the reads.
    Behaviours()[kA].chat = true;
    Behaviours()[kB].commands = true;
    Behaviours()[kC].reader = true;
    Start({Manifest(kA, true), Manifest(kB, true), Manifest(kC, true)}, true);
    ASSERT_EQ(ActiveIds(), (std::vector<std::string>{kA, kB, kC}));
    // A pass delivers the fewest events a tick may: the lines and their replies take many.
    mEvents->SetTickBudgetMs(0);
    std::vector<std::string> want;
    // Each line leads to one reply, in the same order; "!join 0" is expected as "qxhta said re
    // !join 0". The reply is queued only when its line is delivered, so the stop has to keep
    // delivering events that arise while it runs.
    for (int i = 0; i < 40; ++i) {
        const std::string text = "!join " + std::to_string(i);
        cHostTestPlugin::PostLine("qxtwitch", text);
        want.push_back(std::string(kA) + " said re " + text);
    }
    // These are queued before the stop but handled after it has begun, and the handling is what
    // counts. Each reports two lines as left, so three make the 6 in the log line below.
    for (int i = 0; i < 3; ++i) {
        tAutoRefCount<cChannelStatus> read(new ZK_NEW_TOP(kMemEvents, cChannelStatus::kName) cChannelStatus());
        read->mStatus = 99;
        ASSERT_TRUE(mEvents->PostEvent(read.Get()));
    }
    EXPECT_TRUE(mApp->ShutdownApplication());
    mApp = nullptr;
    std::vector<std::string> replies;
    // Keeps replies and closings only; the viewers' own lines are logged by the same plugin and
    // would otherwise break the comparison.
    for (const std::string& line : ChatLog())
        if (line.find(" said re ") != std::string::npos || line.find(" closed") != std::string::npos)
            replies.push_back(line);
    want.push_back(std::string(kA) + " closed");
    EXPECT_EQ(replies, want);
    for (const std::string& line : ChatLog()) EXPECT_EQ(line.find("late"), std::string::npos) << line;
    EXPECT_TRUE(Logged("stop: the stop began; chat lines read from now on are not taken"));
    EXPECT_TRUE(Logged("stop: 6 chat lines read after the stop began were left untaken"));
    EXPECT_EQ(mEvents->GetQueueLength(), 0u);
}

// A peer that never stops posting does not hold the stop: its delivery ends after its bound, with
// a line naming what was left, and the plugins close.
TEST_F(PluginHostTest, AStopsDeliveryEndsWithinItsBoundWhateverKeepsPosting) {
    Behaviours()[kA].chat = true;
    Behaviours()[kB].echo = true;
    Start({Manifest(kA, true), Manifest(kB, true)}, true);
    // One event is enough to start the endless chain, as the echo plugin posts the next 98 from
    // each delivery.
    cHostTestPlugin::PostStatus(98);
    EXPECT_TRUE(mApp->ShutdownApplication());
    mApp = nullptr;
    EXPECT_TRUE(Logged("stop: 1 events were still waiting after 5000 ms of delivery; they are not delivered"));
    // No chat line was posted, so the closing line stands alone; it shows that the plugins still
    // close after the delivery was cut off.
    EXPECT_EQ(ChatLog(), std::vector<std::string>{std::string(kA) + " closed"});
}

TEST_F(PluginHostTest, TheBuiltInTableCreatesByExactId) {
    tAutoRefCount<cIPlugin> p;
    // std::addressof gives the address of the reference holder itself, whatever its own address
    // operator does.
    EXPECT_TRUE(QXPluginRegistry::Create(cZKString(kA), std::addressof(p)));
    ASSERT_NE(p.Get(), nullptr);
    EXPECT_STREQ(p->GetId().GetString(), kA);
    tAutoRefCount<cIPlugin> none;
    // Differs from a registered id in case only, and must neither match nor fill in the result.
    EXPECT_FALSE(QXPluginRegistry::Create(cZKString("QXHTA"), std::addressof(none)));
    EXPECT_EQ(none.Get(), nullptr);
}

// Calls a GET handler of the application directly, without the web server, and returns the JSON it
// wrote. The handler's return value is dropped, so what a caller can check is the body.
Json::Value Ask(cChirpadoo_App* app, uint32 (cChirpadoo_App::*handler)(cHttpTransaction*),
                const std::vector<std::pair<const char*, const char*>>& query) {
    tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
    t->mRequest.mMethod = cZKHttpRequest::kMethodGet;
    // The name goes through "%s" so that it is never itself taken as a format string.
    for (const auto& q : query) t->mRequest.mQuery.SetString(cAssetKey("%s", q.first), q.second);
    (app->*handler)(t.Get());
    Json::Value v;
    t->mResponseBody.ToJson(v);
    return v;
}

TEST_F(PluginHostTest, ThePluginGridPagesAndSorts) {
    // 23 entries: names with mixed case, every third one loaded.
    std::vector<std::string> names;
    // Even numbers get lower-case names and odd ones mixed case, as in qxgrid00, QxGrid01,
    // qxgrid02. A comparison that minds case would put all the capital Q names first, so the name
    // sort below shows that case is ignored.
    for (int i = 0; i < 23; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, i % 2 ? "QxGrid%02d" : "qxgrid%02d", i);
        names.emplace_back(name);
        // Numbers 0, 3, 6 and so on up to 21 are loaded, eight in all. The manifests are only read
        // and RegisterPlugins is not called, so nothing is running.
        ASSERT_TRUE(mApp->AddManifest("plugins/g/qxplugin_manifest.json", Manifest(name, i % 3 == 0)));
    }
    Json::Value v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugins, {});
    EXPECT_EQ(v["page"].asUInt(), 1u);
    // 23 entries at 10 a page make 3 pages.
    EXPECT_EQ(v["total"].asDouble(), 3.0);
    EXPECT_EQ(v["records"].asUInt(), 23u);
    ASSERT_EQ(v["rows"].size(), 10u);
    // Default: the loaded flag, loaded first (8 of 23 are); a loaded one links to its own page's
    // switch, the others to the page that loads them. None runs here: none is on.
    for (Json::ArrayIndex i = 0; i < 8; ++i) {
        EXPECT_NE(v["rows"][i]["cell"][2].asString().find("#/plugins/" + v["rows"][i]["id"].asString() + "/plugin\""),
                  std::string::npos) << i;
        EXPECT_EQ(v["rows"][i]["cell"][0].asString(), "&#x2718;") << i;
    }
    // Row 8 is the first one after the eight loaded entries.
    EXPECT_NE(v["rows"][8]["cell"][2].asString().find("Load it first"), std::string::npos);
    EXPECT_EQ(v["rows"][8]["cell"][0].asString(), "&#x2718;");
    // On, title, switch, type, version: no "Updates itself" column reading N/A on every row.
    EXPECT_EQ(v["rows"][0]["cell"].size(), 5u);
    for (const Json::Value& row : v["rows"])
        for (const Json::Value& cell : row["cell"]) EXPECT_NE(cell.asString(), "N/A");

    // Page 3 starts at the 21st entry, which leaves 3 rows.
    v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugins, {{"page", "3"}, {"rows", "10"}});
    EXPECT_EQ(v["page"].asUInt(), 3u);
    EXPECT_EQ(v["rows"].size(), 3u);
    // A page past the end is answered with no rows, while the record count still covers the whole
    // list.
    v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugins, {{"page", "4"}});
    EXPECT_EQ(v["rows"].size(), 0u);
    EXPECT_EQ(v["records"].asUInt(), 23u);

    v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugins, {{"sidx", "name"}, {"sord", "asc"}, {"rows", "30"}});
    ASSERT_EQ(v["rows"].size(), 23u);
    // The names were made in ascending order, so position i in the list is also the expected row.
    for (Json::ArrayIndex i = 0; i < 23; ++i) EXPECT_EQ(v["rows"][i]["id"].asString(), names[i]) << i;
    // Only the exact word "asc" sorts upwards here; "ASC" and an empty value come out descending,
    // just like "desc".
    for (const char* sord : {"desc", "ASC", ""}) {
        v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugins, {{"sidx", "name"}, {"sord", sord}, {"rows", "30"}});
        ASSERT_EQ(v["rows"].size(), 23u) << sord;
        EXPECT_EQ(v["rows"][0]["id"].asString(), names[22]) << sord;
        EXPECT_EQ(v["rows"][22]["id"].asString(), names[0]) << sord;
    }
}

// The POST counterpart of Ask, tied to the plugin configuration handler. No content type is set
// and the status is not returned.
Json::Value Post(cChirpadoo_App* app, const std::string& body) {
    tAutoRefCount<cHttpTransaction> t(new ZK_NEW(kMemEvents, "cHttpTransaction") cHttpTransaction());
    t->mRequest.mMethod = cZKHttpRequest::kMethodPost;
    t->mRequest.mBody = body.c_str();
    app->OnHTTPConfigPlugin(t.Get());
    Json::Value v;
    t->mResponseBody.ToJson(v);
    return v;
}

TEST_F(PluginHostTest, PluginConfigActivatesDeactivatesAndReportsAFailure) {
    Behaviours()[kFail].fail = true;
    Start({Manifest(kA, false), Manifest(kFail, false)}, true);
    // The rows build on one another: "no change" needs the plugin switched on by the row before
    // it, and the last row needs it switched off.
    struct {
        const char* what;
        std::string body;
        const char* result;  // null: no "result"
        bool active;
        bool stored;
    } cases[] = {
        {"activate", std::string("{\"name\":\"") + kA + "\",\"isloaded\":true}", "qxhta activated", true, true},
        {"no change", std::string("{\"name\":\"") + kA + "\",\"isloaded\":true}", nullptr, true, true},
        {"deactivate", std::string("{\"name\":\"") + kA + "\",\"isloaded\":false}", "qxhta deactivated", false,
         false},
        {"a missing flag keeps the state", std::string("{\"name\":\"") + kA + "\"}", nullptr, false, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Json::Value v = Post(mApp.Get(), tc.body);
        EXPECT_EQ(v["title"].asString(), "Plugin Setup");
        if (tc.result != nullptr)
            EXPECT_EQ(v["result"].asString(), tc.result);
        else
            EXPECT_FALSE(v.isMember("result"));
        // With a null result pointer GetPlugin merely tells whether the plugin is active and hands
        // out no reference.
        EXPECT_EQ(mApp->GetPlugin(cZKString(kA), nullptr), tc.active);
        // The fallback is the negated expectation: when true is expected, a missing entry reads as
        // false and fails.
        EXPECT_EQ(mStored->GetBool(cAssetKey("%s.isloaded", kA), !tc.stored), tc.stored);
    }
    Json::Value v = Post(mApp.Get(), std::string("{\"name\":\"") + kFail + "\",\"isloaded\":true}");
    EXPECT_EQ(v["result"].asString(), std::string(kFail) + " activation failed");
    // A failed activation by request is stored as off, unlike one at start-up, which leaves the
    // stored state on for another try.
    EXPECT_FALSE(mStored->GetBool(cAssetKey("%s.isloaded", kFail), true));
    v = Post(mApp.Get(), "{\"name\":\"qxnothere\",\"isloaded\":true}");
    // One member means the title alone, with no result; the check below makes sure the unknown
    // name left no entry in the store.
    EXPECT_EQ(v.size(), 1u);
    EXPECT_FALSE(mStored->IsSwitchPresent(cAssetKey("qxnothere.isloaded")));
    // A body that is no JSON object is refused and says why.
    v = Post(mApp.Get(), "not json");
    EXPECT_EQ(v["result"].asString(), "Failed");
    EXPECT_EQ(v["message"].asString(), "the body must be a JSON object");
}

// The switches take JSON true or false only: anything else is refused naming the member, with
// the plugin and its stored state as they were; a post that leaves a switch out keeps it; an
// unknown name, or none, answers the title alone; a body that is no JSON object is refused.
TEST_F(PluginHostTest, PluginConfigTakesOnlyJsonSwitchesOfAKnownPlugin) {
    // A second plugin of type extern, needed for the autoupdate switch. It is off and is never
    // activated, so having no factory does not matter.
    const std::string ext = "{\"name\":\"qxhtext\",\"title\":\"Ext\",\"type\":\"extern\",\"ver\":\"1\","
                            "\"support\":\"\",\"author\":\"a\",\"released\":\"2026\",\"default_isloaded\":false}";
    Start({Manifest(kA, true), ext}, true);
    ASSERT_TRUE(mApp->GetPlugin(cZKString(kA), nullptr));
    const auto route = [this](cHttpTransaction* t) { return mApp->OnHTTPConfigPlugin(t); };
    // Ends in a comma, so each body adds its own members and the closing brace.
    const std::string a = std::string("{\"name\":\"") + kA + "\",";
    // Two rows need care. A valid isloaded false beside a bad autoupdate must change nothing, so
    // both switches are checked before either is applied. The name with an escaped NUL must not be
    // cut down to qxhta, or that plugin would be switched off. An unknown name with a bad switch
    // still gets 200, so the name is looked up first.
    const struct {
        std::string body;
        bool form;
        int status;
        const char* message;  // the refusal's (part), null: the title alone
    } cases[] = {
        {a + "\"isloaded\":\"yes\"}", false, 400, "isloaded must be true or false"},
        {a + "\"isloaded\":\"false\"}", false, 400, "isloaded must be true or false"},
        {a + "\"isloaded\":0}", false, 400, "isloaded must be true or false"},
        {a + "\"isloaded\":null}", false, 400, "isloaded must be true or false"},
        {a + "\"isloaded\":[false]}", false, 400, "isloaded must be true or false"},
        {a + "\"isloaded\":false,\"autoupdate\":\"yes\"}", false, 400, "autoupdate must be true or false"},
        {"{\"name\":\"qxhtext\",\"autoupdate\":1}", false, 400, "autoupdate must be true or false"},
        {"[]", false, 400, "JSON object"},
        {"null", false, 400, "JSON object"},
        {"42", false, 400, "JSON object"},
        {"{\"name\":", false, 400, "JSON object"},
        {"name=" + std::string(kA) + "&isloaded=false", true, 400, "not a form"},
        {"{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}", false, 400, "JSON object"},
        {"{}", false, 200, nullptr},
        {"{\"isloaded\":false}", false, 200, nullptr},
        {"{\"name\":\"qxnothere\",\"isloaded\":\"yes\"}", false, 200, nullptr},
        {"{\"name\":\"" + std::string(kA) + "\\u0000x\",\"isloaded\":false}", false, 200, nullptr},
        {"{\"name\":42,\"isloaded\":false}", false, 200, nullptr},
        {a + "\"autoupdate\":false}", false, 200, nullptr},  // the switch left out keeps the plugin on
    };
    for (const auto& c : cases) {
        // Shortened because the body with nested brackets is over 20000 characters long.
        SCOPED_TRACE(c.body.substr(0, 60));
        const qxtest::cRouteReply reply = qxtest::CallRouteRaw(route, "/plugin/config", c.body, c.form);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json["title"].asString(), "Plugin Setup");
        if (c.message != nullptr) {
            EXPECT_EQ(reply.json["result"].asString(), "Failed");
            EXPECT_NE(reply.json["message"].asString().find(c.message), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.json.size(), 1u) << reply.body;
        }
        // Checked after every row, so the row that first changes a state is the one reported. It
        // also lets the rows run in any order, as each must leave the plugin on.
        EXPECT_TRUE(mApp->GetPlugin(cZKString(kA), nullptr));
        EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", kA), false));
        EXPECT_FALSE(mStored->GetBool(cAssetKey("qxhtext.autoupdate"), false));
        EXPECT_FALSE(mStored->IsSwitchPresent(cAssetKey("qxnothere.isloaded")));
    }
    // JSON switches do what they say: an external plugin's updates switch alone, then the
    // plugin off and on.
    qxtest::cRouteReply reply = qxtest::CallRouteRaw(route, "/plugin/config", "{\"name\":\"qxhtext\",\"autoupdate\":true}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(mStored->GetBool(cAssetKey("qxhtext.autoupdate"), false));
    // With true as the fallback, this shows a stored false: turning updates on did not switch the
    // plugin itself on.
    EXPECT_FALSE(mStored->GetBool(cAssetKey("qxhtext.isloaded"), true));
    reply = qxtest::CallRouteRaw(route, "/plugin/config", a + "\"isloaded\":false}");
    EXPECT_EQ(reply.json["result"].asString(), std::string(kA) + " deactivated");
    // Both the running plugin and the stored state have to follow the switch, so the active list
    // is checked here and the store after switching back on.
    EXPECT_FALSE(mApp->GetPlugin(cZKString(kA), nullptr));
    reply = qxtest::CallRouteRaw(route, "/plugin/config", a + "\"isloaded\":true}");
    EXPECT_EQ(reply.json["result"].asString(), std::string(kA) + " activated");
    EXPECT_TRUE(mStored->GetBool(cAssetKey("%s.isloaded", kA), false));
}

TEST_F(PluginHostTest, ThePluginDetailsOrAnEmptyObject) {
    // Only the manifest is read and nothing is started, so isloaded in the answer is the
    // manifest's default and not a running plugin.
    ASSERT_TRUE(mApp->AddManifest("plugins/qxhta/qxplugin_manifest.json", Manifest(kA, true)));
    Json::Value v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugin, {{"id", kA}});
    EXPECT_EQ(v["displayname"].asString(), "T qxhta");
    EXPECT_EQ(v["name"].asString(), kA);
    EXPECT_EQ(v["type"].asString(), "builtin");
    EXPECT_EQ(v["version"].asString(), "1.0");
    EXPECT_EQ(v["author"].asString(), "a");
    EXPECT_EQ(v["released"].asString(), "2026");
    EXPECT_TRUE(v["isloaded"].asBool());
    // The manifest says nothing about updates, so the answer gives false.
    EXPECT_FALSE(v["autoupdate"].asBool());
    EXPECT_EQ(v["libpath"].asString(), "plugins/qxhta");
    v = Ask(mApp.Get(), &cChirpadoo_App::OnHttpGetPlugin, {{"id", "qxnothere"}});
    // An unknown id gives an empty object, not null, so a reader can look for members without
    // checking the type first.
    EXPECT_TRUE(v.isObject());
    EXPECT_EQ(v.size(), 0u);
}

}  // namespace
