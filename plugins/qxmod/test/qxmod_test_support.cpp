/*
 * Builds a small running application around the moderation plugin and drives it one chat line at a
 * time. SetUp prepares the database, services and recorders; a test then calls StartPlugin itself,
 * and TearDown stops the plugin before taking the rest apart. Chat posts a message and Deliver
 * ticks the event handler until its queue is empty, after which the two recorders hold what
 * reached their priorities.
 */
#include "qxmod_test_support.h"

#include <filesystem>

#include "zkmemory.h"

namespace qxmodtest {

void ModTest::SetUp() {
    DbTestBase::SetUp();
    ASSERT_TRUE(OpenConnection(mC));
    ASSERT_TRUE(mFw->AddService(kSID_Database, static_cast<cIZKService*>(mC.Get()), true));
    ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));

    mEvents = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
    mEvents->SetFramework(mFw);
    ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mEvents.Get(), true));
    ASSERT_TRUE(mEvents->Init());
    mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
    // Without this registration mScript still exists and is initialised, so Expand can use it
    // directly while the framework has no script service from here.
    if (WantScript()) {
        ASSERT_TRUE(mFw->AddService(kSID_Script, static_cast<cIZKService*>(mScript.Get()), true));
    }
    ASSERT_TRUE(mScript->Init());
    mHttpd = new ZK_NEW(kMemSystem, "cVQHttpd") cVQHttpd();
    ASSERT_TRUE(mFw->AddService(kSID_WebServer, static_cast<cIZKService*>(mHttpd.Get()), true));
    mApp = new ZK_NEW(kMemSystem, "cTestApp") cTestApp();
    mFw->SetApplication(mApp.Get());

    mCommands = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
    mOthers = new ZK_NEW(kMemMisc, "cRecorder") cRecorder();
    mCmdCb = NewCallback<cRecorder, cChannelMsg>(mCommands.Get(), &cRecorder::OnMsg, {}, "cRecorder::OnMsg");
    mOtherCb = NewCallback<cRecorder, cChannelMsg>(mOthers.Get(), &cRecorder::OnMsg, {}, "cRecorder::OnMsg");
    mModCb = NewCallback<cRecorder, cChannelModeration>(mOthers.Get(), &cRecorder::OnMod, {}, "cRecorder::OnMod");
    mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityCommands, mCmdCb.Get());
    mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mOtherCb.Get());
    mEvents->AddHandler(cChannelModeration::kIID, kQXPriorityOthers, mModCb.Get());

    mFolder = Path("plugin/qxmod/");
    // Made before the plugin starts, because WriteFolderFile creates no directories and a test may
    // place files ahead of StartPlugin.
    std::filesystem::create_directories(mFolder);
}

void ModTest::TearDown() {
    StopPlugin();
    mEvents->RemoveHandler(cChannelMsg::kIID, mCmdCb.Get());
    mEvents->RemoveHandler(cChannelMsg::kIID, mOtherCb.Get());
    mEvents->RemoveHandler(cChannelModeration::kIID, mModCb.Get());
    mFw->SetApplication(nullptr);
    mEvents->Shutdown();
    mC->Close();
    DbTestBase::TearDown();
}

bool ModTest::StartPlugin() {
    mMod = new ZK_NEW(kMemMisc, "cQXMod") cQXMod();
    // The clocks read the fixture's members on each call, so a test moves time by changing mNowMs
    // or mNowSeconds. They are set before Init so that it sees test time too.
    mMod->SetClock([this] { return mNowMs; }, [this] { return mNowSeconds; });
    mMod->SetPluginFolder(cZKString(mFolder.c_str()));
    return mMod->Init(3);
}

void ModTest::StopPlugin() {
    if (mMod) mMod->Shutdown();
    mMod = nullptr;
}

uint32 ModTest::AddViewer(const char* nick, uint32 roles, const char* service) {
    cQXViewer v;
    v.mNick.Set(nick);
    v.mRoles.Set(roles);
    v.mToken.Set("");
    v.mService.Set(service);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(v.Save());
    return v.GetId();
}

tAutoRefCount<cChannelMsg> ModTest::Chat(uint32 viewerId, const char* nick, const char* text, uint32 colour,
                                         const char* service) {
    tAutoRefCount<cChannelMsg> m(new ZK_NEW_TOP(kMemEvents, "cChannelMsg") cChannelMsg());
    m->mService = service;
    m->mChannel = "#stream";
    m->mChannelId = 7;
    m->mViewerId = viewerId;
    m->mNick = nick;
    m->mText = text;
    m->mColor = colour;
    EXPECT_TRUE(mEvents->PostEvent(m.Get()));
    Deliver();
    return m;
}

void ModTest::Deliver() {
    float elapsed = 0.0f;
    // A handler may post further events while it runs: a reply queued in tick 1 can need tick 2.
    // The limit of eight turns an endless exchange into a failed expectation instead of a hang.
    for (int i = 0; i < 8 && mEvents->GetQueueLength() > 0; ++i) mEvents->OnTick(++mTick, elapsed);
    EXPECT_EQ(mEvents->GetQueueLength(), 0u);
}

std::string ModTest::Expand(const std::string& text, cIConfig* vars) {
    cZKString out("");
    mScript->Expand(out, cZKString(text.c_str()), vars);
    Deliver();
    return out.GetString();
}

void ModTest::WriteFolderFile(const char* name, const std::string& text) {
    // The name is appended as it is, so mFolder must end in a separator. The temporary stream
    // closes with this statement.
    std::ofstream(mFolder + name, std::ios::binary) << text;
}

std::vector<cSeen> ModTest::Notices() const {
    std::vector<cSeen> out;
    for (const cSeen& s : mOthers->mMsgs)
        if (s.service == "qx") out.push_back(s);
    return out;
}

}  // namespace qxmodtest
