#pragma once
// Tests of the plugins that draw on the overlays and the dashboard: a SQLite file as the database
// service with the settings table, the real event handler and script service, a websocket
// stand-in that records what is sent, and a recorder of the chat lines posted.
#include <gtest/gtest.h>

#include "config_model.h"
#include "media_model.h"
#include "qxevents.h"
#include "qxservices_test_support.h"
#include "qxtables_test_support.h"
#include "vqtest_websocketd.h"
#include "zkkeys.h"

namespace qxtest {

class OverlayPluginTest : public TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        if (HasFatalFailure()) return;
        OpenService();
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
        StartEventsAndScript(mFw, mEvents, mScript, true);
        if (HasFatalFailure()) return;
        mWs = new ZK_NEW(kMemSystem, "cVQTestWebSocketD") cVQTestWebSocketD();
        ASSERT_TRUE(mFw->AddService(kSID_WebSocketServer, static_cast<cIZKService*>(mWs.Get()), true));
        mChat = new ZK_NEW(kMemMisc, "cChatRecorder") cChatRecorder();
        mChatCb = NewCallback<cChatRecorder, cChannelMsg>(mChat.Get(), &cChatRecorder::OnMsg, {}, "cChatRecorder::OnMsg");
        mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, mChatCb.Get());
    }
    // The plugin is stopped first (by the test's own TearDown).
    void TearDown() override {
        if (mEvents.Get() != nullptr) {
            mEvents->RemoveHandler(cChannelMsg::kIID, mChatCb.Get());
            mEvents->Shutdown();
        }
        if (mScript.Get() != nullptr) mScript->Shutdown();
        TableTestBase::TearDown();
    }
    // The media table, and the program's own address that overlay image addresses start with.
    void WithMedia() {
        ASSERT_TRUE(cMedia::CreateTable(mC.Get()));
        mConfig->SetString(kKey_HTTPD, "http://127.0.0.1:8080");
    }
    // Delivers what was posted on the main thread.
    void Deliver() {
        float elapsed = 0.0f;
        for (int i = 0; i < 16 && mEvents->GetQueueLength() > 0; ++i) mEvents->OnTick(++mTick, elapsed);
    }

    tAutoRefCount<cZKEventHandler> mEvents;
    tAutoRefCount<cVQScript> mScript;
    tAutoRefCount<cVQTestWebSocketD> mWs;
    tAutoRefCount<cChatRecorder> mChat;
    tAutoRefCount<CallbackBase> mChatCb;
    uint32 mTick = 0;
};

}  // namespace qxtest
