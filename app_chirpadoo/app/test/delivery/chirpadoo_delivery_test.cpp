// Every built-in plugin started by the plugin host in one process, each switched on: a chat line
// and the channel events still reach a subscriber added after all of them. Only moderation may end
// a chat line's delivery, and it lets a viewer's plain line through.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../chirpadoo_test_fixture.h"
#include "config_model.h"
#include "dbtest_support.h"
#include "qxevents.h"
#include "qxplugin_registry.h"
#include "qxviewer_model.h"
#include "vqscript.h"
#include "vqwebsocketd.h"
#include "zkkeys.h"
#include "zktest_paths.h"

namespace {

// Counts what reaches it per event id and never consumes an event.
class cCounter : public CallbackBase {
public:
    // The handler passes the event as an untyped pointer that must be read as cIZKEvent. Returning
    // 0 leaves the event to other subscribers, so counting does not change the delivery under
    // test.
    uint32 Invoke(void* argument) override {
        ++mCounts[static_cast<cIZKEvent*>(argument)->GetEventID()];
        return 0;
    }
    // It belongs to no object, so TearDown has to remove it explicitly for each event id.
    bool IsOwner(cIObject*) override { return false; }
    std::map<uint32, int> mCounts;
};

// Adds the script, web socket and database services to the application fixture, so that the
// built-in plugins can be started together in this process.
class DeliveryTest : public apptest::cAppFixture {
protected:
    void SetUp() override {
        cAppFixture::SetUp();
        if (HasFatalFailure()) return;
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        ASSERT_TRUE(mScript->Init());
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
        mSockets = new ZK_NEW(kMemSystem, "cVQWebSocketD") cVQWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mSockets.Get()), true));
        SetText("DBFilePath", mRoot + "/chirpadoo.db");
        SetText("AppLogs", mRoot + "/logs");
        // The database is opened before it is offered as a service, and both tables are created
        // before a test registers plugins.
        ASSERT_TRUE(mDb->Open(cZKString(mRoot.c_str())));
        ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mDb.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mDb.Get()));
        ASSERT_TRUE(cQXViewer::CreateTable(mDb.Get()));
    }
    void TearDown() override {
        if (mCounter.Get() != nullptr)
            for (uint32 iid : kIds) mHandler->RemoveHandler(iid, mCounter.Get());
        // The application is shut down while the script service and the database are still up.
        // Clearing mApp makes the base TearDown skip its own shutdown of the application.
        if (mApp.Get() != nullptr) {
            mApp->ShutdownApplication();
            mApp = nullptr;
        }
        if (mScript.Get() != nullptr) mScript->Shutdown();
        mScript = nullptr;
        mDb->Close();
        cAppFixture::TearDown();
    }
    template <class E>
    E* Viewer(const char* nick) {
        auto* e = new ZK_NEW_TOP(kMemEvents, E::kName) E();
        e->mService = "qxtwitch";
        e->mChannel = "#streamer";
        e->mViewerId = 42;
        e->mNick = nick;
        return e;
    }
    void Post(cIZKEvent* event) {
        // The reference keeps the event alive across the call. Waiting for an empty queue finishes
        // one event before the next is posted.
        tAutoRefCount<cIZKEvent> held(event);
        mHandler->PostEvent(event);
        ASSERT_TRUE(Pump([this] { return mHandler->GetQueueLength() == 0; }));
    }

    // The same list serves to add, check and remove the counter, so an event type added here is
    // covered in all three places.
    static constexpr uint32 kIds[] = {cChannelMsg::kIID,    cChannelJoin::kIID, cChannelPart::kIID, cChannelHost::kIID,
                                      cChannelFollow::kIID, cChannelSub::kIID,  cStreamInfo::kIID};
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQWebSocketD> mSockets;
    dbtest::cConnectionRef mDb;
    tAutoRefCount<cCounter> mCounter;
};

TEST_F(DeliveryTest, EveryBuiltPluginSwitchedOnLetsChatAndChannelEventsThrough) {
    // Every plugin of the built-in table, through its shipped manifest, as the start does.
    for (const cZKString& id : QXPluginRegistry::Ids()) {
        const std::string manifest = "htlocal/plugin/" + std::string(id.GetString()) + "/qxplugin_manifest.json";
        ASSERT_TRUE(std::filesystem::exists(zktest::SourcePath(manifest))) << manifest;
        ASSERT_TRUE(mApp->AddManifest(("./" + manifest).c_str(), nettest::ReadFile(zktest::SourcePath(manifest)))) << manifest;
        // Marked as loaded by hand before RegisterPlugins runs, since the manifests are added
        // directly here.
        mApp->GetPluginInfo(id)->isLoaded = true;
    }
    mApp->RegisterPlugins();
    std::vector<std::string> started;
    for (const cZKString& id : QXPluginRegistry::Ids()) {
        cIPlugin* raw = nullptr;
        // A plugin that did not start is skipped here; the list of names further down makes sure
        // the important ones are not lost that way.
        if (!mApp->GetPlugin(id, &raw)) continue;
        tAutoRefCount<cIPlugin> plugin(raw);
        // GetPlugin hands out a reference of its own. The smart pointer has taken a second one, so
        // the first is given back here.
        raw->Release();
        plugin->Control(kKey_enable, cZKString(""));
        EXPECT_TRUE(plugin->IsEnabled()) << id.GetString();
        started.push_back(id.GetString());
    }
    for (const char* id : {"qxlog", "qxmod", "qxcmds", "qxloyalty", "qxchance", "qxtwitch", "qxyoutube"})
        EXPECT_NE(std::find(started.begin(), started.end(), id), started.end()) << id << " did not start";
    std::string list;
    for (const std::string& s : started) list += s + " ";
    RecordProperty("started", list);

    mCounter = new ZK_NEW(kMemEvents, "cCounter") cCounter();
    // Added at default priority after the plugins are enabled, so an event that a plugin consumes
    // does not get this far.
    for (uint32 iid : kIds) mHandler->AddHandler(iid, cIZKEvent::kPriorityDefault, mCounter.Get());
    auto* line = Viewer<cChannelMsg>("viewer42");
    line->mText = "hello everyone, nice stream today";
    Post(line);
    Post(Viewer<cChannelJoin>("viewer42"));
    Post(Viewer<cChannelPart>("viewer42"));
    auto* host = Viewer<cChannelHost>("raider");
    host->mManual = 1;
    Post(host);
    Post(Viewer<cChannelFollow>("viewer42"));
    Post(Viewer<cChannelSub>("viewer42"));
    auto* info = new ZK_NEW_TOP(kMemEvents, "cStreamInfo") cStreamInfo();
    info->mService = "qxtwitch";
    info->mState = 2;
    Post(info);
    // Exactly one each: 0 means a plugin ended the delivery, 2 that the event was delivered twice.
    // An id that never arrived reads as 0, because the map creates the missing entry.
    for (uint32 iid : kIds) EXPECT_EQ(mCounter->mCounts[iid], 1) << "event " << iid;

    // The chat log switched off by the host withdraws everything itself: the host's sweep finds
    // nothing of it to name.
    cIPlugin* raw = nullptr;
    ASSERT_TRUE(mApp->GetPlugin(cZKString("qxlog"), &raw));
    tAutoRefCount<cIPlugin> log(raw);
    raw->Release();
    // The log is checked for what must not appear as well: a line naming qxlog as left registered
    // would mean that its Shutdown kept a handler behind.
    ASSERT_TRUE(mApp->DeactivatePlugin(log.Get()));
    EXPECT_TRUE(Logged("Deactivated: qxlog"));
    EXPECT_FALSE(Logged("plugin qxlog left registered after Shutdown"));
    EXPECT_TRUE(log->Shutdown()) << "a second Shutdown is safe";
}

}  // namespace
