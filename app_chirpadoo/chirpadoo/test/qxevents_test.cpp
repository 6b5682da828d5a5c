// The chat and application events: ids, names and defaults, delivery order through the real
// event handler, the shared id 347, the connector rule and reply addressing.
#include "qxevents.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_model.h"
#include "tcallback.h"
#include "zkcom_api.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zktest_support.h"
#include "zktime_fake.h"

namespace {

// Checks the chat and application events from three sides: the values a fresh event holds, the way
// a real event handler orders and filters them, and the plain functions that choose a connector
// for a line and address a reply. The delivery tests subscribe first, post, call Deliver, and then
// compare a journal that the subscribers share, so the order of its entries is the order of the
// calls. Two classes use id 347, which is why several tests check that an event is told apart by
// its class and not by its id alone.
template <class E>
tAutoRefCount<E> New() {
    return tAutoRefCount<E>(new ZK_NEW_TOP(kMemEvents, E::kName) E());
}

// The process framework, whose clock gives events their creation time.
class QXEvents : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test here builds events
    // without the process framework.
    void SetUp() override { ASSERT_NE(mProcess.Get(), nullptr); }
    cZKTestProcessFramework mProcess;
};

// One row per class: what a fresh event of it holds.
struct cEventRow {
    // Returns the base interface, so one table can hold makers of unrelated event classes.
    std::function<tAutoRefCount<cIZKEvent>()> make;
    // Not unique in the table: cViewerStatus and cUserCreate both carry 347.
    uint32 id;
    const char* name;
};

template <class E>
tAutoRefCount<cIZKEvent> MakeAs() {
    // The temporary from New lives until the end of the full expression, so the base reference is
    // taken before the typed one is let go and the event survives the change of type.
    return tAutoRefCount<cIZKEvent>(New<E>().Get());
}

}  // namespace

TEST_F(QXEvents, IdsNamesPriorityAndCreationTime) {
    const cEventRow rows[] = {
        {MakeAs<cChannelMsg>, 332, "cChannelMsg"},   {MakeAs<cChannelStatus>, 362, "cChannelStatus"},
        {MakeAs<cChannelJoin>, 379, "cChannelJoin"}, {MakeAs<cChannelPart>, 378, "cChannelPart"},
        {MakeAs<cChannelHost>, 343, "cChannelHost"}, {MakeAs<cChannelFollow>, 376, "cChannelFollow"},
        {MakeAs<cChannelSub>, 375, "cChannelSub"},   {MakeAs<cChannelModeration>, 390, "cChannelModeration"},
        {MakeAs<cStreamInfo>, 361, "cStreamInfo"},   {MakeAs<cViewerStatus>, 347, "cViewerStatus"},
        {MakeAs<cUserCreate>, 347, "cUserCreate"},   {MakeAs<cApplicationStatus>, 431, "cApplicationStatus"},
        {MakeAs<cChannelDonation>, 377, "cChannelDonation"},
    };
    for (const cEventRow& row : rows) {
        // The clock is read on both sides of the construction, so the event's time must lie
        // between the two readings. The bounds are inclusive because all three may fall in the
        // same millisecond.
        const uint64 before = GetFrameworkTime(kTimeMilliseconds);
        tAutoRefCount<cIZKEvent> e = row.make();
        const uint64 after = GetFrameworkTime(kTimeMilliseconds);
        ASSERT_NE(e.Get(), nullptr) << row.name;
        EXPECT_EQ(e->GetEventID(), row.id) << row.name;
        EXPECT_STREQ(e->GetName(), row.name);
        // The same number as kQXPriorityOthers, the last of the four subscriber priorities.
        EXPECT_EQ(e->GetPriority(), 10000u) << row.name;
        EXPECT_GE(e->GetData(), before) << row.name;
        EXPECT_LE(e->GetData(), after) << row.name;
        void* p = nullptr;
        EXPECT_TRUE(e->QueryInterface(kIID_cIZKEvent, &p)) << row.name;
        // A successful QueryInterface hands out a reference of its own, which has to be given
        // back; after a failed one the pointer is still null and there is nothing to release.
        if (p) e->Release();
    }
}

TEST_F(QXEvents, FieldsStartEmptyOrZeroExceptTheNamedDefaults) {
    auto msg = New<cChannelMsg>();
    for (const cZKString* s :
         {&msg->mService, &msg->mTargetService, &msg->mChannel, &msg->mNick, &msg->mTarget, &msg->mText, &msg->mIcon})
        EXPECT_EQ(s->Length(), 0u);
    for (uint32 v : {msg->mChannelId, msg->mViewerId, msg->mTargetViewerId, msg->mColor, msg->mWhisper, msg->mFlags,
                     msg->mMaxResults})
        EXPECT_EQ(v, 0u);

    auto follow = New<cChannelFollow>();
    EXPECT_EQ(follow->mFollowed, 1u);
    EXPECT_EQ(follow->mFollowCount, 0u);
    auto host = New<cChannelHost>();
    // Zero would mean kHostHosted, so this field cannot simply start at zero: a host event nobody
    // filled in reads as unhosted.
    EXPECT_EQ(host->mKind, 1u);
    EXPECT_EQ(host->mKind, static_cast<uint32>(kHostUnhosted));
    EXPECT_EQ(host->mViewers, 0u);
    EXPECT_EQ(host->mManual, 0u);
    auto join = New<cChannelJoin>();
    EXPECT_EQ(join->mQuiet, 0u);
    EXPECT_EQ(join->mChannelId, 0u);
    EXPECT_EQ(New<cChannelStatus>()->mStatus, 0u);
    EXPECT_EQ(New<cChannelModeration>()->mAction, 0u);
    EXPECT_EQ(New<cChannelModeration>()->mDuration, 0u);
    EXPECT_EQ(New<cStreamInfo>()->mState, 0u);
    EXPECT_EQ(New<cViewerStatus>()->mStatus, 0u);
    EXPECT_EQ(New<cViewerStatus>()->mChannelId, 0u);
    EXPECT_EQ(New<cUserCreate>()->mViewerId, 0u);
    EXPECT_EQ(New<cApplicationStatus>()->mStatus, 0u);

    join->mService = "qxtwitch";
    join->mViewerId = 12;
    join->mNick = "ann";
    // Compares addresses, not text: the getter must return a reference to the field itself, and a
    // copy would fail here.
    EXPECT_EQ(&join->GetService(), &join->mService);
    EXPECT_EQ(join->GetViewerId(), 12u);
    EXPECT_EQ(join->GetNick(), "ann");
}

TEST(QXEventCodes, FlagBitsAndCodes) {
    // The numbers are written out so that inserting or reordering a constant shows up as a
    // failure. They can't be told from position alone: the stream states listed go 0, 1, 2 and
    // then 5.
    const struct {
        uint32 value;
        uint32 expected;
    } rows[] = {
        {kChannelMsgModerated, 1},
        {kChannelMsgReply, 2},
        {kChannelMsgCommandId, 4},
        {kChannelMsgLocal, 8},
        {kChannelMsgFirstChat, 0x10},
        {kChannelMsgTrusted, 0x20},
        {kChannelMsgTemplate, 0x40},
        {kChannelStatusOffline, 0},
        {kChannelStatusOnline, 1},
        {kChannelStatusJoined, 2},
        {kChannelStatusListViewers, 3},
        {kChannelStatusSceneFrom, 4},
        {kChannelStatusSceneTo, 5},
        {kChannelStatusSetTitle, 6},
        {kChannelStatusSetPlaying, 7},
        {kHostHosted, 0},
        {kHostUnhosted, 1},
        {kHostHosting, 2},
        {kHostUnhosting, 3},
        {kHostRaid, 4},
        {kModerationTimeout, 1},
        {kModerationBan, 2},
        {kModerationUnban, 3},
        {kStreamOffline, 0},
        {kStreamStarting, 1},
        {kStreamOnline, 2},
        {kStreamStopping, 5},
        {kViewerModAdded, 7},
        {kViewerModRemoved, 8},
        {kApplicationInitialized, 1},
        {kQXPriorityChatLog, 0},
        {kQXPriorityModeration, 1},
        {kQXPriorityCommands, 2},
        {kQXPriorityOthers, 10000},
    };
    // The rows carry no names, so a failure prints the index, counted from zero: 7 is
    // kChannelStatusOffline.
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) EXPECT_EQ(rows[i].value, rows[i].expected) << i;

    cChannelMsg msg;
    // 0x43 is 0x40 + 2 + 1: template, reply and moderated.
    msg.mFlags = 0x43;
    EXPECT_TRUE(msg.HasFlag(kChannelMsgModerated));
    EXPECT_TRUE(msg.HasFlag(kChannelMsgTemplate));
    EXPECT_FALSE(msg.HasFlag(kChannelMsgTrusted));
    // Several bits at once ask for any of them, not all: 8 | 2 is 10, and 0x43 & 10 leaves 2, so
    // the reply bit alone is enough. A mask of 0 can match nothing.
    EXPECT_TRUE(msg.HasFlag(kChannelMsgLocal | kChannelMsgReply));
    EXPECT_FALSE(msg.HasFlag(0));
    msg.AddRef();  // a stack object: the count must never drop to zero
}

// ---------------------------------------------------------------------------------------------
// Delivery through the event handler

namespace {

// A subscriber of chat messages that notes what it saw and answers as set up.
class cChatSub : public tUnknown<cIObject> {
public:
    cChatSub(std::vector<std::string>* journal, std::string name) : mJournal(journal), mName(std::move(name)) {}
    // The entry is written before the mark is set, so "+" means that an earlier subscriber marked
    // the message; the one that marks it notes "-" for itself. The result goes back to the
    // handler, where the non-zero value used below ends the delivery.
    uint32 OnChannelMsg(cChannelMsg* msg) {
        mJournal->push_back(mName + (msg->HasFlag(kChannelMsgModerated) ? "+" : "-"));
        // Changes the event itself, which later subscribers receive as the same object.
        if (mMark) msg->mFlags |= kChannelMsgModerated;
        return mResult;
    }
    uint32 OnViewerStatus(cViewerStatus* e) {
        mJournal->push_back(mName + ":status " + std::to_string(e->mStatus));
        return 0;
    }
    uint32 OnUserCreate(cUserCreate* e) {
        mJournal->push_back(mName + ":user " + e->mNick.GetString());
        return 0;
    }
    // Belongs to the fixture and is shared by all its subscribers; this class only appends to it.
    std::vector<std::string>* mJournal;
    std::string mName;
    bool mMark = false;
    uint32 mResult = 0;
    tAutoRefCount<CallbackBase> mCallback;
};

class QXDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        mFw = new ZK_NEW(kMemSystem, "cFramework") cFramework();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw.Get());
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
    }
    void TearDown() override {
        // Each subscription is removed under the id it was made with, since the list can mix chat
        // messages with events of id 347. This happens before Shutdown, while the handler still
        // exists.
        for (auto& s : mSubs) mHandler->RemoveHandler(s.id, s.sub->mCallback);
        mSubs.clear();
        mHandler->Shutdown();
        mHandler = nullptr;
        mFw = nullptr;
    }
    // Subscribes to chat messages at the given priority. The returned subscriber can still be
    // changed before Deliver, as its mark and result are read only when a message arrives.
    tAutoRefCount<cChatSub> Chat(const char* name, cIZKEvent::ePriority priority) {
        tAutoRefCount<cChatSub> s(new ZK_NEW(kMemMisc, "cChatSub") cChatSub(&mJournal, name));
        s->mCallback =
            NewCallback<cChatSub, cChannelMsg>(s.Get(), &cChatSub::OnChannelMsg, {}, "cChatSub::OnChannelMsg");
        mHandler->AddHandler(cChannelMsg::kIID, priority, s->mCallback);
        mSubs.push_back({cChannelMsg::kIID, s});
        return s;
    }
    // Differs from Chat in the kind of callback: with a shared id, events of the other class
    // arrive under the same subscription, so the callback has to check the class before the member
    // gets a typed pointer.
    template <class Event>
    tAutoRefCount<cChatSub> Shared(const char* name, uint32 (cChatSub::*member)(Event*)) {
        tAutoRefCount<cChatSub> s(new ZK_NEW(kMemMisc, "cChatSub") cChatSub(&mJournal, name));
        s->mCallback = NewNamedEventCallback<cChatSub, Event>(s.Get(), member, {}, "cChatSub::OnShared");
        mHandler->AddHandler(Event::kIID, kQXPriorityOthers, s->mCallback);
        mSubs.push_back({Event::kIID, s});
        return s;
    }
    // Delivers what is queued.
    void Deliver() {
        float elapsed = 0.0f;
        // Ticks only while something is queued, four times at most; anything left after that fails
        // the expectation below.
        for (int i = 0; i < 4 && mHandler->GetQueueLength() > 0; ++i) mHandler->OnTick(++mTick, elapsed);
        EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    }

    cZKFakeClock mClock;
    tAutoRefCount<cFramework> mFw;
    tAutoRefCount<cZKEventHandler> mHandler;
    // Pairs a subscriber with its event id, because RemoveHandler needs both the id and the
    // callback.
    struct cHeld {
        uint32 id;
        tAutoRefCount<cChatSub> sub;
    };
    std::vector<cHeld> mSubs;
    std::vector<std::string> mJournal;
    uint32 mTick = 0;
};

}  // namespace

TEST_F(QXDelivery, ChatGoesLogModerationCommandsOthersAndTheModerationMarkIsSeenLater) {
    // Subscribed out of order on purpose; two at priority 2 and two at 10000 keep their order.
    Chat("others1", kQXPriorityOthers);
    Chat("commands", kQXPriorityCommands);
    auto moderation = Chat("moderation", kQXPriorityModeration);
    Chat("midi", kQXPriorityCommands);
    Chat("log", kQXPriorityChatLog);
    Chat("others2", kQXPriorityOthers);
    moderation->mMark = true;

    auto msg = New<cChannelMsg>();
    msg->mService = "qxtwitch";
    msg->mText = "hello";
    ASSERT_TRUE(mHandler->PostEvent(msg.Get()));
    Deliver();
    // By priority the six run as 0, 1, 2, 2, 10000, 10000, with ties in the order of subscription.
    // The log runs before moderation and so sees the message unmarked; the plus signs begin with
    // the first subscriber after it.
    EXPECT_EQ(mJournal,
              (std::vector<std::string>{"log-", "moderation-", "commands+", "midi+", "others1+", "others2+"}));
    // The test's own reference points to the object that was delivered, so the mark can be read
    // here after the delivery.
    EXPECT_TRUE(msg->HasFlag(kChannelMsgModerated));
}

TEST_F(QXDelivery, AModerationThatActsEndsTheDelivery) {
    Chat("others", kQXPriorityOthers);
    Chat("commands", kQXPriorityCommands);
    auto moderation = Chat("moderation", kQXPriorityModeration);
    Chat("log", kQXPriorityChatLog);
    // Any non-zero result would do to show it: the log, at priority 0, has already run, while
    // priorities 2 and 10000 are never reached.
    moderation->mResult = 1;

    auto msg = New<cChannelMsg>();
    ASSERT_TRUE(mHandler->PostEvent(msg.Get()));
    Deliver();
    EXPECT_EQ(mJournal, (std::vector<std::string>{"log-", "moderation-"}));
}

TEST_F(QXDelivery, SubscribersOfTheSharedId347SeeOnlyTheirOwnClass) {
    Shared<cViewerStatus>("loyalty", &cChatSub::OnViewerStatus);
    Shared<cUserCreate>("connector", &cChatSub::OnUserCreate);

    auto user = New<cUserCreate>();
    user->mNick = "streamer";
    ASSERT_TRUE(mHandler->PostEvent(user.Get()));
    Deliver();
    // Both subscriptions match the id 347, but only the one made for cUserCreate has its member
    // called.
    EXPECT_EQ(mJournal, (std::vector<std::string>{"connector:user streamer"}));

    mJournal.clear();
    auto status = New<cViewerStatus>();
    status->mStatus = kViewerModAdded;
    ASSERT_TRUE(mHandler->PostEvent(status.Get()));
    Deliver();
    EXPECT_EQ(mJournal, (std::vector<std::string>{"loyalty:status 7"}));
}

TEST_F(QXDelivery, TheSharedIdFilterSeesOnlyItsOwnClass) {
    // The filter below captures this by reference, so events must be delivered before the test
    // body returns.
    int filtered = 0;
    tAutoRefCount<cChatSub> s(new ZK_NEW(kMemMisc, "cChatSub") cChatSub(&mJournal, "loyalty"));
    s->mCallback = NewNamedEventCallback<cChatSub, cViewerStatus>(
        s.Get(), &cChatSub::OnViewerStatus,
        [&](cViewerStatus* e) {
            ++filtered;
            return e->mStatus == kViewerModRemoved;
        },
        "cChatSub::OnViewerStatus");
    mHandler->AddHandler(cViewerStatus::kIID, kQXPriorityOthers, s->mCallback);
    // Registered by hand, because Shared has no parameter for a filter; the entry lets TearDown
    // remove the subscription like the others.
    mSubs.push_back({cViewerStatus::kIID, s});

    ASSERT_TRUE(mHandler->PostEvent(New<cUserCreate>().Get()));
    auto added = New<cViewerStatus>();
    added->mStatus = kViewerModAdded;
    ASSERT_TRUE(mHandler->PostEvent(added.Get()));
    auto removed = New<cViewerStatus>();
    removed->mStatus = kViewerModRemoved;
    ASSERT_TRUE(mHandler->PostEvent(removed.Get()));
    Deliver();
    // Of the three events, the class check drops the user-create, the filter refuses the added
    // moderator (7) and passes the removed one (8). So the filter runs twice and the journal gets
    // one entry.
    EXPECT_EQ(filtered, 2) << "the user-create event never reaches the filter";
    EXPECT_EQ(mJournal, (std::vector<std::string>{"loyalty:status 8"}));
}

TEST(QXEventAs, TellsTheClassesOfOneIdApartByName) {
    tAutoRefCount<cViewerStatus> status(new ZK_NEW_TOP(kMemEvents, "cViewerStatus") cViewerStatus());
    tAutoRefCount<cUserCreate> user(new ZK_NEW_TOP(kMemEvents, "cUserCreate") cUserCreate());
    EXPECT_EQ(ZKEventAs<cViewerStatus>(status.Get()), status.Get());
    // Same id, other class: the result must be null, where a cast based on the id would give a
    // pointer to the wrong type.
    EXPECT_EQ(ZKEventAs<cUserCreate>(status.Get()), nullptr);
    EXPECT_EQ(ZKEventAs<cUserCreate>(user.Get()), user.Get());
    EXPECT_EQ(ZKEventAs<cViewerStatus>(user.Get()), nullptr);
    EXPECT_EQ(ZKEventAs<cViewerStatus>(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Addressing

TEST(QXConnectorRule, WhichConnectorTakesWhichMessage) {
    const struct {
        const char* service;
        const char* target;
        // Sums of the message flags: 3 is moderated + reply, 5 is moderated + command id, and 11
        // is moderated + reply + local.
        uint32 flags;
        const char* connector;
        // Whether this connector counts a target of "qx" as its own address. The local-only line
        // to "qx" with flags 11 shows the difference: qxtwitch, with true, takes it, and
        // qxdiscord, with false, does not.
        bool takesQX;
        bool taken;
    } rows[] = {
        // own incoming lines never come back
        {"qxtwitch", "", 0, "qxtwitch", true, false},
        {"qxtwitch", "", 0x10, "qxtwitch", true, false},
        // other services' chat is seen (the bridge switch is the handler's business)
        {"qxdiscord", "", 0, "qxtwitch", true, true},
        {"qxtwitch", "", 0, "qxdiscord", false, true},
        // the bot's lines
        {"qx", "", 3, "qxtwitch", true, true},
        {"qx", "qxtwitch", 3, "qxtwitch", true, true},
        {"qx", "qx", 3, "qxtwitch", true, true},
        {"qx", "qx", 3 | 8, "qxtwitch", true, true},
        {"qx", "qx", 3 | 8, "qxdiscord", false, false},
        // addressed lines are taken even when local-only or a command id
        {"qx", "qxtwitch", 11, "qxtwitch", true, true},
        {"qxtwitch", "qxtwitch", 0, "qxtwitch", true, true},
        {"qxmidi", "qxqueue", 5, "qxqueue", true, true},
        // command ids and local-only lines not addressed to it
        {"qxmidi", "", 5, "qxtwitch", true, false},
        {"qx", "", 11, "qxtwitch", true, false},
        {"qx", "qxyoutube", 11, "qxtwitch", true, false},
        // a reply or notice addressed to another connector is that chat's alone
        {"qx", "qxyoutube", 3, "qxtwitch", true, false},
        {"qx", "qxtwitch", 3, "qxyoutube", true, false},
        {"qx", "qxtwitch", 3, "qxdiscord", false, false},
        // a bot line with no addressee, or addressed to "qx", is every connector's
        {"qx", "", 3, "qxyoutube", true, true},
        {"qx", "qx", 3, "qxyoutube", true, true},
        // a reply to the connector's own line addressed elsewhere
        {"qxtwitch", "qxyoutube", 0, "qxtwitch", true, false},
    };
    for (const auto& r : rows) {
        cChannelMsg msg;
        msg.AddRef();
        msg.mService = r.service;
        msg.mTargetService = r.target;
        msg.mFlags = r.flags;
        // An exact target wins over the other rules: a line from qxtwitch to qxtwitch is taken
        // although a connector's own lines otherwise never come back, and flags 11 to qxtwitch are
        // taken although the line is local-only.
        EXPECT_EQ(QXConnectorTakes(msg, cZKString(r.connector), r.takesQX), r.taken)
            << r.service << " -> " << r.target << " flags " << r.flags << " at " << r.connector;
    }
}

TEST(QXReply, AddressesTheAnsweredServiceAsTheBot) {
    cChannelMsg m;
    m.AddRef();
    m.mService = "qxdiscord";
    m.mChannelId = 99;
    m.mChannel = "#general";
    m.mViewerId = 5;
    m.mNick = "ann";
    m.mText = "!hello";
    m.mFlags = kChannelMsgModerated;
    cChannelMsg reply;
    reply.AddRef();
    // Set before the call on purpose: addressing must leave the text alone, as the check further
    // down shows.
    reply.mText = "hi ann";
    QXAddressReply(m, reply);
    EXPECT_EQ(reply.mService, "qx");
    EXPECT_EQ(reply.mNick, "qx");
    EXPECT_EQ(reply.mTargetService, "qxdiscord");
    EXPECT_EQ(reply.mChannelId, 99u);
    EXPECT_EQ(reply.mChannel, "#general");
    EXPECT_EQ(reply.mTarget, "ann");
    // Moderated (1) + reply (2). The answered message carried only the 1, so the reply bit comes
    // from the addressing.
    EXPECT_EQ(reply.mFlags, 3u);
    // The asker's viewer id 5 is not carried over: the reply is the bot's line, and the asker
    // appears only as its target.
    EXPECT_EQ(reply.mViewerId, 0u);
    EXPECT_EQ(reply.mWhisper, 0u);
    EXPECT_EQ(reply.mText, "hi ann");
    // The false means a target of "qx" would not count as this connector's address, so the line is
    // taken because its target service is exactly "qxdiscord".
    EXPECT_TRUE(QXConnectorTakes(reply, cZKString("qxdiscord"), false)) << "the answered connector says it";
}
