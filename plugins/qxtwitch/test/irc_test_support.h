/*
 * Lets a test drive the chat plugin step by step and read back what it did. SetUp only builds the
 * objects; StartPlugin registers the services, attaches the recorder and then initialises the
 * plugin, so it comes before a connect. From there a test works over a real socket, or calls
 * CaptureWire and feeds server lines through Receive. Either way the events wait in the handler's
 * queue until it is ticked, and the recorder's callbacks then copy them into mMsgs and mSeen.
 */
#pragma once
// The chat client's tests: the plugin initialised on real services (database, event handler,
// network manager, script service), a recorder of the chat events it posts, a fake clock for
// the machine, and the settings that point chat at a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corefactory.h"
#include "qxtwitch.h"
#include "twitch_test_support.h"
#include "vqscript.h"
#include "vqtest_websocketd.h"
#include "zkeventhandler.h"
#include "zknetfactory.h"
#include "zknetman.h"
#include "zktime_fake.h"

namespace twitchtest {

// What a chat event carried.
struct cSeenMsg {
    std::string mText, mNick, mChannel;
    uint32 mColor, mFlags, mWhisper, mViewerId;
};

// Copies what it sees of the chat events, on the main thread.
class cChatRecorder : public tAtomicUnknown<cIObject> {
public:
    // Keeps only what the plugin itself posted. Tests post bot replies with the service "qx"
    // through the same handler, and without this check those would be counted as chat from
    // viewers.
    uint32 OnMsg(cChannelMsg* e) {
        if (e->mService == "qxtwitch")
            mMsgs.push_back(cSeenMsg{e->mText.GetString(), e->mNick.GetString(), e->mChannel.GetString(), e->mColor,
                                     e->mFlags, e->mWhisper, e->mViewerId});
        return 0;
    }
    // Not filtered by service: the service is part of the text instead, as in "status qxtwitch 2",
    // which tests compare literally.
    uint32 OnStatus(cChannelStatus* e) {
        mSeen.push_back("status " + std::string(e->mService.GetString()) + " " + std::to_string(e->mStatus));
        return 0;
    }
    uint32 OnJoin(cChannelJoin* e) {
        mSeen.push_back("join " + std::string(e->mNick.GetString()));
        return 0;
    }
    uint32 OnPart(cChannelPart* e) {
        mSeen.push_back("part " + std::string(e->mNick.GetString()));
        return 0;
    }
    // The viewer id is reduced to 1 or 0, so the text does not depend on which id was given out.
    // Nick ann with a nonzero id, 12 viewers, kind 1 and channel id 3 gives "host ann 1 12 1 3".
    uint32 OnHost(cChannelHost* e) {
        mSeen.push_back("host " + std::string(e->mNick.GetString()) + " " + std::to_string(e->mViewerId != 0) + " " +
                        std::to_string(e->mViewers) + " " + std::to_string(e->mKind) + " " +
                        std::to_string(e->mChannelId));
        return 0;
    }
    uint32 OnViewerStatus(cViewerStatus* e) {
        mSeen.push_back("viewerstatus " + std::string(e->mChannel.GetString()) + " " + std::to_string(e->mStatus));
        return 0;
    }
    std::vector<cSeenMsg> mMsgs;
    // One list for all events but chat messages, in delivery order, so a test can check a join
    // against a later part. The order relative to mMsgs is not kept.
    std::vector<std::string> mSeen;
};

class TwitchChatTest : public TwitchDbTest {
protected:
    void SetUp() override {
        TwitchDbTest::SetUp();
        // The clock is in place before the handler and the plugin are built, and TearDown drops it
        // only after both are shut down.
        mClock = std::make_unique<cZKFakeClock>();
        ASSERT_TRUE(RegisterCoreFactory());
        ASSERT_TRUE(RegisterNetFactory());
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw);
        ASSERT_TRUE(mHandler->Init());
        mScript = new ZK_NEW(kMemSystem, "cVQScript") cVQScript();
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        mPlugin = new ZK_NEW(kMemSystem, "cQXTwitch") cQXTwitch();
        // A static call: the joined status goes out once per run, not once per plugin object, so a
        // test must not inherit the announcement of the one before it.
        cQXTwitch::ResetJoinAnnouncement();
    }
    void TearDown() override {
        // The plugin goes first, while the handler and the network manager it works with are still
        // running.
        if (mPlugin.Get() != nullptr) mPlugin->Shutdown();
        mPlugin = nullptr;
        // mRec is null when the test never called StartPlugin or Record; there are no callbacks to
        // remove then.
        if (mRec.Get() != nullptr) {
            mHandler->RemoveHandler(cChannelMsg::kIID, mCbs[0]);
            mHandler->RemoveHandler(cChannelStatus::kIID, mCbs[1]);
            mHandler->RemoveHandler(cChannelJoin::kIID, mCbs[2]);
            mHandler->RemoveHandler(cChannelPart::kIID, mCbs[3]);
            mHandler->RemoveHandler(cChannelHost::kIID, mCbs[4]);
            mHandler->RemoveHandler(cViewerStatus::kIID, mCbs[5]);
        }
        if (mNet.Get() != nullptr) mNet->Shutdown();
        mNet = nullptr;
        // What the shutdowns above left queued is ticked away here, after the recorder is
        // detached, so it no longer reaches mSeen or mMsgs.
        float elapsed = 0.0f;
        while (mHandler->GetQueueLength() > 0) mHandler->OnTick(++mTick, elapsed);
        mHandler->Shutdown();
        mClock.reset();
        TwitchDbTest::TearDown();
    }
    // The services, a started network manager, the plugin initialised and switched on, and the
    // chat settings. `port` 0 leaves the chat server unset.
    void StartPlugin(uint16 port = 0, bool tls = true) {
        OpenService(false);
        ASSERT_TRUE(mFw->AddService(92, mHandler.Get(), true));
        cIZKService* service = nullptr;
        ASSERT_TRUE(mFw->CreateObject(kCID_cZKNetMan, kIID_cIZKService, reinterpret_cast<void**>(&service), __FILE__,
                                      __LINE__));
        mNet = dynamic_cast<cZKNetMan*>(service);
        // Gives back the reference CreateObject handed out, once mNet holds its own. It stands
        // before the null check, so it is also given back when the cast fails.
        service->Release();
        ASSERT_NE(mNet.Get(), nullptr);
        mNet->SetRegistered(true);
        ASSERT_TRUE(mNet->Init());
        ASSERT_TRUE(mNet->PostInit());
        ASSERT_TRUE(mFw->AddService(88, static_cast<cIZKService*>(mNet.Get()), true));
        ASSERT_TRUE(mFw->AddService(409, static_cast<cIZKService*>(mWs.Get()), true));
        ASSERT_TRUE(mFw->AddService(387, static_cast<cIZKService*>(mScript.Get()), true));
        // Attached before Init, so events the plugin posts from its very start are recorded too.
        Record();
        ASSERT_TRUE(mPlugin->Init(1));
        cIConfig* config = mPlugin->GetConfig();
        ASSERT_NE(config, nullptr);
        config->SetBool(Key("pluginEnabled"), true);
        // Stored bare: the plugin puts "oauth:" before the token in its PASS line, and '#' before
        // the channel in JOIN.
        config->SetString(Key("access_token"), "sekrit");
        config->SetString(Key("botname"), "chirpbot");
        config->SetString(Key("channel"), "streamer");
        config->SetString(Key("twitchirc_hostname"), "127.0.0.1");
        config->SetUint16(Key("twitchirc_port"), port);
        // Must match the mode the scripted server was started in, or the connection never gets as
        // far as the login.
        config->SetBool(Key("twitchirc_tls"), tls);
    }
    void Record() {
        mRec = new ZK_NEW(kMemMisc, "cChatRecorder") cChatRecorder();
        cChatRecorder* r = mRec.Get();
        // The slot number ties each callback to its event type: the AddHandler calls below and the
        // RemoveHandler calls in TearDown use the same index, so a new event needs all three.
        mCbs[0] = NewCallback<cChatRecorder, cChannelMsg>(r, &cChatRecorder::OnMsg, {}, "rec.msg");
        mCbs[1] = NewCallback<cChatRecorder, cChannelStatus>(r, &cChatRecorder::OnStatus, {}, "rec.status");
        mCbs[2] = NewCallback<cChatRecorder, cChannelJoin>(r, &cChatRecorder::OnJoin, {}, "rec.join");
        mCbs[3] = NewCallback<cChatRecorder, cChannelPart>(r, &cChatRecorder::OnPart, {}, "rec.part");
        mCbs[4] = NewCallback<cChatRecorder, cChannelHost>(r, &cChatRecorder::OnHost, {}, "rec.host");
        mCbs[5] = NewNamedEventCallback<cChatRecorder, cViewerStatus>(r, &cChatRecorder::OnViewerStatus, {},
                                                                       "rec.viewerstatus");
        mHandler->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mCbs[0]);
        mHandler->AddHandler(cChannelStatus::kIID, kQXPriorityOthers, mCbs[1]);
        mHandler->AddHandler(cChannelJoin::kIID, kQXPriorityOthers, mCbs[2]);
        mHandler->AddHandler(cChannelPart::kIID, kQXPriorityOthers, mCbs[3]);
        mHandler->AddHandler(cChannelHost::kIID, kQXPriorityOthers, mCbs[4]);
        mHandler->AddHandler(cViewerStatus::kIID, kQXPriorityOthers, mCbs[5]);
    }
    // Delivers every queued event.
    void Deliver() {
        float elapsed = 0.0f;
        // Events posted by a handler during a tick are delivered in the same call. The cap of
        // 10000 ticks ends the loop if events keep causing new ones.
        for (int i = 0; i < 10000 && mHandler->GetQueueLength() > 0; ++i) mHandler->OnTick(++mTick, elapsed);
    }
    // Posts an event the way another plugin does and delivers it.
    template <class Event>
    void Post(Event* event) {
        // Keeps the event alive until it is delivered. A caller that passes a fresh object and
        // wants to read it afterwards needs a reference of its own.
        tAutoRefCount<Event> hold(event);
        mHandler->PostEvent(event);
        Deliver();
    }
    // Chat lines go to mWire instead of a connection; the machine is made ready.
    void CaptureWire() {
        // The writer is set before the state changes, so a line sent on becoming ready already
        // lands in mWire. Returning true tells the sender that the line went out.
        mPlugin->ChatSender().SetWriter([this](const cZKString& line) {
            mWire.emplace_back(line.GetString(), line.Length());
            return true;
        });
        // Jumps straight to ready: no connect, login or join takes place.
        mPlugin->SetIRCState(cQXTwitch::kIRCReady);
    }
    // One line from the chat server, parsed and handled as the packet handler does.
    void Receive(const std::string& line) {
        cTwitchMessage m;
        cQXTwitch::ParseIRC(cZKString(line.c_str()), m);
        mPlugin->IRC_OnMessage(m);
        // Events caused by the line are delivered before returning, so a test can check mRec right
        // away.
        Deliver();
    }
    static cAssetKey Key(const char* name) { return cAssetKey::FromText(name); }

    std::unique_ptr<cZKFakeClock> mClock;
    tAutoRefCount<cZKEventHandler> mHandler;
    tAutoRefCount<cZKNetMan> mNet;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cQXTwitch> mPlugin;
    tAutoRefCount<cChatRecorder> mRec;
    tAutoRefCount<CallbackBase> mCbs[6];
    std::vector<std::string> mWire;
    // Shared by Deliver and TearDown, so tick numbers keep rising through the whole test.
    uint32 mTick = 0;
};

}  // namespace twitchtest
