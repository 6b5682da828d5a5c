// The alert plugin: firing (from the interface and from channel events), the overlay pacing,
// the tokens and what Shutdown leaves behind.
#include "alert_test_support.h"
#include "qxkeys.h"
#include "qxoverlay_iface.h"

namespace alerttest {
namespace {

// Fires alerts by name, by id, from posted channel events and from chat tokens, then checks the
// returned bits, the chat lines, the overlay messages and the stored rows. This fixture starts the
// plugin and supplies the helpers; the pacing and token fixtures build on it. A fire returns its
// bits at once, whereas chat lines are read after Deliver and overlay messages after a Tick or
// Run. Lines and messages pile up in mChat and mWs, so a test with several steps must empty them
// or count on from the earlier ones.
class AlertFire : public AlertTest {
protected:
    // A fatal failure in the base SetUp returns from that function alone, so without the check
    // StartPlugin would run on a half-built fixture.
    void SetUp() override {
        AlertTest::SetUp();
        if (HasFatalFailure()) return;
        StartPlugin();
    }
    // Returns the plugin's result bits unchanged, so callers compare against literal masks. The
    // viewer id is fixed at 7; the defaults give the viewer, service and channel that the chat
    // checks expect.
    int32 Fire(const char* name, const char* viewer = "alice", const char* service = "qxtwitch",
               const char* channel = "#chan") {
        return mPlugin->TriggerAlert(cZKString(name), 0, cZKString(service), cZKString(channel), 7, cZKString(viewer));
    }
    // An enabled alert whose only output is the shout-out `line`.
    uint32 AddShout(const char* name, const char* line) {
        // With the overlay off and the event output left alone, a successful fire returns 0x26:
        // overlay skipped (0x02), chat line said (0x04), widget skipped (0x20).
        return AddAlert(name, [line](cQXAlert_Alert& a) {
            a.mEnableOverlay.Set(false);
            a.mEnableShoutout.Set(true);
            a.mShoutout.Set(line);
        });
    }
    // Empties the chat after copying it, so a call returns just the lines said since the last one
    // and a second call in a row returns none.
    std::vector<std::string> ChatTexts() {
        std::vector<std::string> out;
        for (const auto& l : mChat->Lines()) out.push_back(l.mText);
        mChat->mMsgs.clear();
        return out;
    }
    // Sets a common sender first and runs fill last, so a test can override these values. Event
    // needs the four members set here, and Deliver runs before the return so the caller can look
    // at the chat straight away.
    template <class Event, class Fill>
    void PostEvent(Fill fill) {
        tAutoRefCount<Event> e(new ZK_NEW(kMemEvents, Event::kName) Event());
        e->mService = "qxtwitch";
        e->mChannel = "#chan";
        e->mViewerId = 9;
        e->mNick = "bob";
        fill(*e);
        mEvents->PostEvent(e.Get());
        Deliver();
    }
};

// Two bits belong to each output, one for done and one for skipped: overlay 0x01 and 0x02, chat
// 0x04 and 0x08, widget 0x10 and 0x20. The full alert does all three, 0x01 + 0x04 + 0x10 = 0x15;
// the empty one does none, 0x02 + 0x08 + 0x20 = 0x2A.
TEST_F(AlertFire, TheResultBitsSayWhatTheFireDid) {
    AddAlert("full", [](cQXAlert_Alert& a) {
        a.mEnableShoutout.Set(true);
        a.mShoutout.Set("Welcome $(name)!");
        a.mEnableEvent.Set(true);
    });
    AddAlert("empty", [](cQXAlert_Alert& a) { a.mText.Set(""); });
    AddAlert("off", [](cQXAlert_Alert& a) { a.mIsEnabled.Set(false); });

    EXPECT_EQ(Fire("full"), 0x15);
    EXPECT_EQ(Fire("empty"), 0x2A);
    // An alert that was found and enabled counts even when it had nothing to show, so full and
    // empty make two. The refused fires below must leave the count at that.
    EXPECT_EQ(mPlugin->GetAlertCount(), 2u);
    EXPECT_EQ(Fire("off"), static_cast<int32>(kAlertFailed));
    ClearLines();
    EXPECT_EQ(Fire("nope"), static_cast<int32>(kAlertFailed));
    EXPECT_TRUE(LogContains("Alert(nope) not found"));
    // The log still holds the complaint about nope; it is cleared so that the next check speaks
    // for id 0 alone, which fails without a log line.
    ClearLines();
    EXPECT_EQ(mPlugin->TriggerAlertById(0, 0, cZKString("qxtwitch"), cZKString(""), 0, cZKString("")),
              static_cast<int32>(kAlertFailed));
    EXPECT_FALSE(LogContains("not found"));
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    EXPECT_EQ(Fire("full"), static_cast<int32>(kAlertFailed));
    EXPECT_EQ(mPlugin->GetAlertCount(), 2u);

    Deliver();
    // Of the fires above just the first had a shout-out to say, so one line is expected however
    // many were refused.
    ASSERT_EQ(mChat->mMsgs.size(), 1u);
    const auto line = mChat->Lines()[0];
    EXPECT_EQ(line.mText, "Welcome alice!");
    EXPECT_EQ(line.mFlags, 3u);
    // The line is spoken as qx, while the service and channel given to the fire become its
    // destination.
    EXPECT_EQ(line.mService, "qx");
    EXPECT_EQ(line.mNick, "qx");
    EXPECT_EQ(line.mTargetService, "qxtwitch");
    EXPECT_EQ(line.mChannel, "#chan");
    Json::Value status;
    mPlugin->GetStatus(status);
    EXPECT_EQ(status["name"].asString(), "qxalert");
    EXPECT_EQ(status["alerts"].asUInt(), 2u);
}

// A name made of digits is looked up as an id, and an empty channel is replaced before the
// shout-out is addressed.
TEST_F(AlertFire, ADecimalNameFiresThatIdAndAnEmptyChannelIsDefault) {
    const uint32 id = AddShout("twelve", "id fired");
    // Moves the row to id 12 so that the name "twelve" cannot be what matches.
    ASSERT_TRUE(Exec("UPDATE qxalert_alert SET id=12 WHERE id=" + std::to_string(id)));
    EXPECT_EQ(Fire("12", "alice", "qxtwitch", ""), 0x26);
    Deliver();
    ASSERT_EQ(mChat->mMsgs.size(), 1u);
    EXPECT_EQ(mChat->Lines()[0].mChannel, "default");
    // One character that is not a digit makes the whole text a name again; it is not cut down to
    // 12, which would find the alert.
    EXPECT_EQ(Fire("12x"), static_cast<int32>(kAlertFailed));
}

// The viewer's name is itself a token that would switch off alert 1, the row just added. It must
// reach the chat as text, so the variable's value is not expanded a second time.
TEST_F(AlertFire, ViewerNamesAreShownAsTheyStand) {
    const uint32 id = AddShout("join", "Hi $(name)");
    EXPECT_EQ(Fire("join", "$(qxalert_action, 1, disable)"), 0x26);
    Deliver();
    EXPECT_EQ(ChatTexts(), std::vector<std::string>{"Hi $(qxalert_action, 1, disable)"});
    // Reads the row afresh: had the name been expanded, the alert would now be stored as disabled.
    cQXAlert_Alert a;
    ASSERT_TRUE(a.SelectById(id));
    EXPECT_TRUE(a.mIsEnabled.Get());
}

TEST_F(AlertFire, ChannelEventsFireTheirAlerts) {
    // The text of each alert starts with its own name, so the chat line tells which alert an event
    // fired.
    for (const char* name : {"join", "part", "follow", "unfollow", "subscribe", "moderate", "host", "autohost",
                             "unhost", "hosting", "unhosting", "raid"})
        AddShout(name, (std::string(name) + " $(name) $(host_viewers)").c_str());

    PostEvent<cChannelJoin>([](cChannelJoin&) {});
    PostEvent<cChannelPart>([](cChannelPart&) {});
    PostEvent<cChannelFollow>([](cChannelFollow& e) { e.mFollowed = 1; });
    PostEvent<cChannelFollow>([](cChannelFollow& e) { e.mFollowed = 0; });
    PostEvent<cChannelSub>([](cChannelSub&) {});
    // Events without a viewer count leave $(host_viewers) empty, hence the blank at the end of
    // these lines. Follow and unfollow come from one event type, told apart by mFollowed.
    EXPECT_EQ(ChatTexts(), (std::vector<std::string>{"join bob ", "part bob ", "follow bob ", "unfollow bob ",
                                                      "subscribe bob "}));

    // Here the acting service and the one concerned differ. The shout-out must go to
    // mTargetService, so qxyoutube is expected below and not qx.
    tAutoRefCount<cChannelModeration> mod(new ZK_NEW(kMemEvents, cChannelModeration::kName) cChannelModeration());
    mod->mService = "qx";
    mod->mTargetService = "qxyoutube";
    mod->mChannel = "#yt";
    mod->mNick = "troll";
    mEvents->PostEvent(mod.Get());
    Deliver();
    ASSERT_EQ(mChat->mMsgs.size(), 1u);
    EXPECT_EQ(mChat->Lines().back().mText, "moderate troll ");
    EXPECT_EQ(mChat->Lines().back().mTargetService, "qxyoutube");
    mChat->mMsgs.clear();

    // mKind picks the alert, and for kind 0 mManual splits it further: 1 is host, 0 is autohost, 2
    // fires nothing. An unknown kind such as 9 fires nothing either; a null mLine marks these
    // silent cases.
    const struct {
        uint32 mKind, mManual;
        const char* mLine;
    } hosts[] = {{0, 1, "host bob 250"},    {0, 0, "autohost bob 250"},   {0, 2, nullptr},
                 {1, 0, "unhost bob 250"},  {2, 1, "hosting bob 250"},    {3, 1, "unhosting bob 250"},
                 {4, 0, "raid bob 250"},    {9, 1, nullptr}};
    // The count is taken before the loop to show that an event with no matching alert does not
    // create one.
    const std::string before = Select("SELECT count(*) AS v FROM qxalert_alert");
    for (const auto& h : hosts) {
        PostEvent<cChannelHost>([&h](cChannelHost& e) {
            e.mKind = h.mKind;
            e.mManual = h.mManual;
            e.mViewers = 250;
        });
        const std::vector<std::string> said = ChatTexts();
        if (h.mLine == nullptr) {
            EXPECT_TRUE(said.empty()) << h.mKind << "," << h.mManual;
        } else {
            EXPECT_EQ(said, std::vector<std::string>{h.mLine}) << h.mKind << "," << h.mManual;
        }
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxalert_alert"), before);

    // Switched off, the events are dropped before they reach the plugin.
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    PostEvent<cChannelJoin>([](cChannelJoin&) {});
    EXPECT_TRUE(ChatTexts().empty());
}

// Goes through the interface another plugin would query, not through mPlugin. The last argument
// decides whether a missing alert is made; without it the call fails and leaves the id at 0.
TEST_F(AlertFire, OtherPluginsFindOrCreateAlertsThroughTheInterface) {
    cIQXOverlay* overlay = nullptr;
    ASSERT_TRUE(mApp->QueryPluginInterface(cIQXOverlay::kIID, reinterpret_cast<void**>(&overlay)));
    ASSERT_NE(overlay, nullptr);
    tAutoRefCount<cIQXOverlay> held;
    *held.GetAddress() = overlay;
    uint32 id = 0;
    EXPECT_FALSE(held->FindOrCreateAlert(id, cZKString("nowPlaying"), cZKString("qxmusic"), cZKString("main"), false));
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(held->FindOrCreateAlert(id, cZKString("nowPlaying"), cZKString("qxmusic"), cZKString("main"), true));
    uint32 again = 0;
    // The category "x" differs from the first call, yet the same alert comes back: plugin and name
    // identify it, and the stored category stays main.
    ASSERT_TRUE(held->FindOrCreateAlert(again, cZKString("nowPlaying"), cZKString("qxmusic"), cZKString("x"), true));
    EXPECT_EQ(again, id);
    EXPECT_EQ(Select("SELECT plugin || '/' || category || '/' || name || '/' || isenabled AS v FROM qxalert_alert"),
              "qxmusic/main/nowPlaying/0");
    // Made switched off: it fires nothing until the streamer switches it on.
    EXPECT_EQ(held->TriggerAlertById(id, 0, cZKString("qxmusic"), cZKString(""), 0, cZKString("")),
              static_cast<int32>(kAlertFailed));
}

// Names are compared whole. The entry qxalert_events2 shares the prefix and must get no "enabled"
// member at all, since it is not this widget.
TEST_F(AlertFire, TheViewerEventsWidgetIsMarkedByItsSetting) {
    Json::Value widgets(Json::arrayValue);
    widgets[0]["name"] = "qxalert_events";
    widgets[1]["name"] = "qxalert_events2";
    EXPECT_EQ(mPlugin->GetWidgetStatus(widgets), 0);
    EXPECT_TRUE(widgets[0]["enabled"].asBool());  // on from the first run
    EXPECT_FALSE(widgets[1].isMember("enabled"));
    mPlugin->GetConfig()->SetBool(qxalert::kKeyEnableWidget, false);
    mPlugin->GetWidgetStatus(widgets);
    EXPECT_FALSE(widgets[0]["enabled"].asBool());
}

// --- Pacing ---------------------------------------------------------------------------------------

class AlertPacing : public AlertFire {
protected:
    // The channel decides which queue an alert joins, so the pacing tests vary it and keep viewer
    // and service fixed.
    int32 FireOn(const char* name, const char* channel) { return Fire(name, "alice", "qxtwitch", channel); }
    // Runs one update with a zero second argument. The tick number is raised first, so two calls
    // do not pass the same one.
    void Tick() { mPlugin->Update(++mTick, 0.0f); }
    size_t SentCount() { return mWs->mSent.size(); }
};

// Even a zero duration takes a tick to end: the first tick sends, the second closes that alert,
// the third sends the next. The counts are therefore 1, 1 and 2.
TEST_F(AlertPacing, AnAlertWithoutDurationLeavesTheNextTickFree) {
    mWs->mClients = 1;
    AddAlert("zero", [](cQXAlert_Alert& a) { a.mDuration.Set(0); });
    FireOn("zero", "");
    FireOn("zero", "");
    Tick();
    EXPECT_EQ(SentCount(), 1u);
    Tick();  // the first one's time is over
    EXPECT_EQ(SentCount(), 1u);
    Tick();
    EXPECT_EQ(SentCount(), 2u);
    const std::vector<Json::Value> sent = Sent();
    EXPECT_NE(sent[0]["id"].asUInt(), sent[1]["id"].asUInt());  // fired in one millisecond
    EXPECT_EQ(sent[0]["txt"]["text"].asString(), "alice did it");
}

// One tick sends the head of both queues. The next round waits for B's 5000 ms and not for A's
// 1000: at 4900 there are still two messages, at 5100 the second short one has gone out.
TEST_F(AlertPacing, QueuesOfTwoChannelsGoOutTogetherAndWaitForTheLastSent) {
    mWs->mClients = 1;
    AddAlert("short", [](cQXAlert_Alert& a) { a.mDuration.Set(1000); });
    AddAlert("long", [](cQXAlert_Alert& a) { a.mDuration.Set(5000); });
    FireOn("short", "A");
    FireOn("long", "B");
    FireOn("short", "A");
    Tick();
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_EQ(Sent()[0]["duration"].asUInt(), 1000u);  // A sorts first
    Run(4900);
    EXPECT_EQ(SentCount(), 2u);
    Run(200);
    EXPECT_EQ(SentCount(), 3u);
    EXPECT_EQ(mPlugin->QueuedCount(cZKString("A")), 0u);
}

// Three alerts of 5000 ms need 15000 ms, so 15100 empties the queue at the normal pace although
// nobody is connected. An overlay that opens later must not be sent the old alerts.
TEST_F(AlertPacing, WithoutAnOverlayTheQueueDrainsUnsent) {
    mWs->mClients = 0;
    AddAlert("five", [](cQXAlert_Alert& a) { a.mDuration.Set(5000); });
    for (int i = 0; i < 3; ++i) FireOn("five", "");
    Run(15100);
    EXPECT_EQ(mPlugin->QueuedCount(cZKString("")), 0u);
    EXPECT_EQ(SentCount(), 0u);
    mWs->mClients = 1;
    Run(10000);
    EXPECT_EQ(SentCount(), 0u);
}

TEST_F(AlertPacing, AnOverlayOpenBeforeTheStartIsServed) {
    mWs->mClients = 1;
    StartPlugin();  // a new plugin object: it never heard the overlay arrive
    AddAlert("join");
    FireOn("join", "");
    Tick();
    ASSERT_EQ(SentCount(), 1u);
    // Searching back from position 0 can match at the start alone, so this checks the prefix: the
    // protocol name, then the feed.
    EXPECT_EQ(mWs->mSent[0].rfind("QXWSOverlay qxalert ", 0), 0u);
}

// No tick runs here, so the queue just grows. The mask 0x3 keeps the two overlay bits, as a
// refused overlay says nothing about the other outputs.
TEST_F(AlertPacing, AFullQueueRefusesFurtherAlerts) {
    AddAlert("join");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(FireOn("join", "") & 0x3, 0x1) << i;
    ClearLines();
    EXPECT_EQ(FireOn("join", "") & 0x3, 0x2);
    EXPECT_EQ(FireOn("join", "") & 0x3, 0x2);
    EXPECT_EQ(mPlugin->QueuedCount(cZKString("")), 100u);
    int reports = 0;
    // Two fires were refused since the log was cleared, but a full queue is reported once and not
    // per fire.
    for (const std::string& l : Lines()) reports += l.find("holds 100 alerts") != std::string::npos;
    EXPECT_EQ(reports, 1);
    // Another channel has its own room.
    EXPECT_EQ(FireOn("join", "other") & 0x3, 0x1);
    // The limit is read anew at the fire: with 100 waiting, raising it to 101 makes room for one
    // more without a restart.
    mPlugin->GetConfig()->SetUint32(qxalert::kKeyQueueMax, 101);
    EXPECT_EQ(FireOn("join", "") & 0x3, 0x1);
}

// Switching the plugin off must neither send nor drop what waits. The alert fired before goes out
// on the first tick after it is switched on again.
TEST_F(AlertPacing, ASwitchedOffPluginHoldsItsQueues) {
    mWs->mClients = 1;
    AddAlert("join");
    FireOn("join", "");
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    Run(1000);
    EXPECT_EQ(SentCount(), 0u);
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    Tick();
    EXPECT_EQ(SentCount(), 1u);
}

// --- Tokens ---------------------------------------------------------------------------------------

class AlertTokens : public AlertFire {
protected:
    // The variables a chat command gives its tokens.
    tAutoRefCount<cConfig> Context() {
        tAutoRefCount<cConfig> vars(cConfig::Create());
        vars->SetUint32(kKey_viewerid, 42);
        vars->SetString(kKey_viewername, "carl");
        vars->SetString(cAssetKey::FromText("channelname"), "#chan");
        return vars;
    }
};

// The fire uses the name in the token, not the viewer carl from the context, while the channel
// does come from the context. The brackets show that the token itself expands to nothing.
TEST_F(AlertTokens, TheTestTokenFiresForItsRecipient) {
    AddShout("followed", "thanks $(name)");
    tAutoRefCount<cConfig> vars = Context();
    EXPECT_EQ(Expand("[$(qxalert_test, followed, Joe User)]", vars.Get()), "[]");
    Deliver();
    ASSERT_EQ(mChat->mMsgs.size(), 1u);
    EXPECT_EQ(mChat->Lines()[0].mText, "thanks Joe User");
    EXPECT_EQ(mChat->Lines()[0].mTargetService, "qxalert");
    EXPECT_EQ(mChat->Lines()[0].mChannel, "#chan");
    mChat->mMsgs.clear();
    // With an empty recipient the token still vanishes from the text, but no alert is fired.
    EXPECT_EQ(Expand("[$(qxalert_test, followed, )]", vars.Get()), "[]");
    Deliver();
    EXPECT_TRUE(mChat->mMsgs.empty());
}

// While the plugin is off the token must not even set the variable. Once on, the variable is set
// before the alert fires, otherwise the shout-out could not say "hi".
TEST_F(AlertTokens, TheMessageTokenSetsTheMessageAndFires) {
    AddShout("message", "says $(message)");
    tAutoRefCount<cConfig> vars = Context();
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);
    EXPECT_EQ(Expand("$(qxalert_message, hi)", vars.Get()), "");
    Deliver();
    EXPECT_TRUE(mChat->mMsgs.empty());
    EXPECT_EQ(Variable("message"), "<none>");
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, true);
    EXPECT_EQ(Expand("$(qxalert_message, hi)", vars.Get()), "");
    EXPECT_EQ(Variable("message"), "hi");
    Deliver();
    EXPECT_EQ(ChatTexts(), std::vector<std::string>{"says hi"});
}

// The state is read from the table after each token. The action word is matched by exact case, so
// "Enable" leaves the alert off; an unknown name changes no other alert.
TEST_F(AlertTokens, TheActionTokenSwitchesAlertsByIdOrName) {
    const uint32 id = AddAlert("join");
    const uint32 other = AddAlert("part");
    tAutoRefCount<cConfig> vars = Context();
    const auto enabled = [this](uint32 which) {
        return Select("SELECT isenabled AS v FROM qxalert_alert WHERE id=" + std::to_string(which));
    };
    mPlugin->GetConfig()->SetBool(kKey_pluginEnabled, false);  // works while off too
    EXPECT_EQ(Expand("$(qxalert_action, " + std::to_string(id) + ", disable)", vars.Get()), "");
    EXPECT_EQ(enabled(id), "0");
    EXPECT_EQ(Expand("$(qxalert_action, join, Enable)", vars.Get()), "");
    EXPECT_EQ(enabled(id), "0");
    EXPECT_EQ(Expand("$(qxalert_action, join, enable)", vars.Get()), "");
    EXPECT_EQ(enabled(id), "1");
    EXPECT_EQ(Expand("$(qxalert_action, nope, disable)", vars.Get()), "");
    EXPECT_EQ(enabled(other), "1");
}

TEST_F(AlertTokens, ShutdownLeavesNothingRegistered) {
    // The alert shows an image so that the fire also sets AlertSelectedImage. Together with the
    // message variable put in by hand, this gives Shutdown something to remove.
    AddAlert("join", [](cQXAlert_Alert& a) { a.mImageToken.Set("$(AlertSelectedImage)"); a.mImageId.Set(1); });
    AddMedia("/media/image_files/a.png");
    Fire("join");
    mScript->GetTokens()[cAssetKey::FromText("message")] = cToken(cZKString("x"));
    // These checks prove that the things were registered; without them the checks after StopPlugin
    // would pass on a plugin that registers nothing.
    EXPECT_NE(Variable("AlertSelectedImage"), "<none>");
    EXPECT_EQ(mWs->mProtocols.size(), 2u);
    EXPECT_EQ(mEvents->GetHandlerCount(cChannelJoin::kIID), 1u);
    StopPlugin();
    for (const char* token : {"qxalert_test", "qxalert_message", "qxalert_action", "name", "message", "host_viewers",
                              "AlertSelectedImage"})
        EXPECT_EQ(Variable(token), "<none>") << token;
    EXPECT_TRUE(mWs->mProtocols.empty());
    EXPECT_TRUE(mWs->mFeeds.empty());
    for (uint32 id : {cChannelJoin::kIID, cChannelPart::kIID, cChannelHost::kIID, cChannelFollow::kIID,
                      cChannelSub::kIID, cChannelModeration::kIID})
        EXPECT_EQ(mEvents->GetHandlerCount(id), 0u) << id;
}

}  // namespace
}  // namespace alerttest
