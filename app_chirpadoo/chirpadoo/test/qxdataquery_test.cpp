// The data-query event: defaults, the answer built from a request, and the ask/answer protocol
// through the real event handler (addressing by target, answers never taken as requests).
#include "qxdataquery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxevents.h"
#include "qxplugin_services.h"
#include "tcallback.h"
#include "zkeventhandler.h"
#include "zkframework.h"
#include "zkmemory.h"
#include "zktime_fake.h"

namespace {

// Checks what a fresh data-query event holds and what MakeAnswer derives from a request, then runs
// the ask and answer exchange through a real event handler. In the delivery tests a query is
// posted, the subscriber registered under its target counts it and posts an answer into the same
// queue, and that answer reaches the subscriber registered under the asker's id. Subscribers must
// be registered before Deliver runs, and their counters mean something only after it has drained
// the queue.
tAutoRefCount<cDataQuery> NewQuery() { return tAutoRefCount<cDataQuery>(new ZK_NEW_TOP(kMemEvents, "cDataQuery") cDataQuery()); }

const cAssetKey kTitle(cAssetKey::kConstant, "title");

TEST(DataQuery, ANewQueryHoldsTheDefaults) {
    tAutoRefCount<cDataQuery> q = NewQuery();
    EXPECT_EQ(q->GetEventID(), 421u);
    EXPECT_STREQ(q->GetName(), "cDataQuery");
    EXPECT_EQ(q->mDataType, 8u);
    EXPECT_EQ(q->mAnswer, 0u);
    EXPECT_FALSE(q->IsAnswer());
    EXPECT_EQ(q->mContext1, 0u);
    EXPECT_EQ(q->mContext2, 0u);
    EXPECT_EQ(q->mSource.Length(), 0u);
    EXPECT_EQ(q->mTarget.Length(), 0u);
    EXPECT_EQ(q->mAction.Length(), 0u);
    EXPECT_EQ(q->mText.Length(), 0u);
    EXPECT_EQ(q->mParameters.GetCount(), 0u);
}

TEST(DataQuery, AnAnswerGoesBackToTheAskerWithTheContextNumbersAndParameters) {
    tAutoRefCount<cDataQuery> q = NewQuery();
    q->mSource = "qxcmds";
    q->mTarget = "qxpastebin";
    q->mAction = "create";
    q->mParameters.SetString(kTitle, cZKString("Command Reference for me"));
    q->mContext1 = 77;
    // Above 2147483647, the largest signed 32-bit value, so a context number that uses the top bit
    // must come back unchanged too.
    q->mContext2 = 4000000000u;
    // The first argument becomes the answer's source and the second its text; the target comes
    // from the request's source, here "qxcmds".
    tAutoRefCount<cDataQuery> a(q->MakeAnswer(cZKString("qxpastebin"), cZKString("{\"found\":true}")));
    ASSERT_NE(a.Get(), nullptr);
    EXPECT_TRUE(a->IsAnswer());
    EXPECT_STREQ(a->mSource.GetString(), "qxpastebin");
    EXPECT_STREQ(a->mTarget.GetString(), "qxcmds");
    EXPECT_STREQ(a->mAction.GetString(), "create");
    EXPECT_STREQ(a->mParameters.GetString(kTitle).GetString(), "Command Reference for me");
    EXPECT_EQ(a->mContext1, 77u);
    EXPECT_EQ(a->mContext2, 4000000000u);
    EXPECT_EQ(a->mDataType, cDataQuery::kDataTypeJson);
    EXPECT_STREQ(a->mText.GetString(), "{\"found\":true}");
}

// A plugin that answers queries addressed to it and reads answers addressed to it.
class cResponder : public tUnknown<cIObject> {
public:
    cResponder(cIZKEventHandler* handler, const char* id) : mHandler(handler), mId(id) {}
    // Answers are split off first and only noted, as "source:context", so an exchange ends after
    // one round; answering an answer would keep two responders posting to each other.
    uint32 OnQuery(cDataQuery* q) {
        if (q->IsAnswer()) {
            mAnswers.push_back(std::string(q->mSource.GetString()) + ":" + std::to_string(q->mContext1));
            return 0;
        }
        ++mRequests;
        tAutoRefCount<cDataQuery> a(q->MakeAnswer(mId, cZKString("{\"found\":false}")));
        mHandler->PostEvent(a.Get());
        return 0;
    }
    // A plain pointer that owns nothing: TearDown drops the plugins before it releases the
    // handler.
    cIZKEventHandler* mHandler;
    cZKString mId;
    int mRequests = 0;
    std::vector<std::string> mAnswers;
    // Filled in by Plugin's registration and kept, because TearDown needs the same callback object
    // to remove the subscription.
    tAutoRefCount<CallbackBase> mCallback;
};

class DataQueryDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        mFw = new ZK_NEW(kMemSystem, "cFramework") cFramework();
        mHandler = new ZK_NEW(kMemSystem, "cZKEventHandler") cZKEventHandler();
        mHandler->SetFramework(mFw.Get());
        ASSERT_TRUE(mFw->AddService(kSID_EventHandler, mHandler.Get(), true));
        ASSERT_TRUE(mHandler->Init());
    }
    // Subscriptions are removed while the handler still runs, and the handler is released before
    // the framework it was given.
    void TearDown() override {
        for (auto& r : mPlugins) mHandler->RemoveHandler(kEID_DataQuery, r->mCallback);
        mPlugins.clear();
        mHandler->Shutdown();
        mHandler = nullptr;
        mFw = nullptr;
    }
    tAutoRefCount<cResponder> Plugin(const char* id) {
        tAutoRefCount<cResponder> r(new ZK_NEW(kMemMisc, "cResponder") cResponder(mHandler.Get(), id));
        // Registered as the plugins register theirs.
        qxplugin::AnswerDataQueries(mHandler.Get(), r.Get(), &cResponder::OnQuery, id, "cResponder::OnQuery",
                                    r->mCallback);
        mPlugins.push_back(r);
        return r;
    }
    // Answering a query posts another event, so one call may take several ticks. The limit of
    // eight turns an exchange that never ends into a failed expectation instead of a hang.
    void Deliver() {
        float elapsed = 0.0f;
        for (int i = 0; i < 8 && mHandler->GetQueueLength() > 0; ++i) mHandler->OnTick(++mTick, elapsed);
        EXPECT_EQ(mHandler->GetQueueLength(), 0u);
    }
    // The answer flag is a parameter so that a test can post an event already marked as an answer,
    // without any request before it.
    void Ask(const char* from, const char* to, uint32 answerFlag, uint32 context) {
        tAutoRefCount<cDataQuery> q = NewQuery();
        q->mSource = from;
        q->mTarget = to;
        q->mAnswer = answerFlag;
        q->mContext1 = context;
        mHandler->PostEvent(q.Get());
    }

    cZKFakeClock mClock;
    tAutoRefCount<cFramework> mFw;
    tAutoRefCount<cZKEventHandler> mHandler;
    std::vector<tAutoRefCount<cResponder>> mPlugins;
    uint32 mTick = 0;
};

TEST_F(DataQueryDelivery, TheAskedPluginAnswersAndOnlyTheAskerSeesTheAnswer) {
    auto asker = Plugin("qxmusic");
    auto paste = Plugin("qxpastebin");
    auto other = Plugin("qxyoutube");
    Ask("qxmusic", "qxpastebin", 0, 31);
    Deliver();
    EXPECT_EQ(paste->mRequests, 1);
    EXPECT_EQ(other->mRequests, 0);
    EXPECT_EQ(asker->mRequests, 0);
    ASSERT_EQ(asker->mAnswers.size(), 1u);
    // The 31 given to Ask was copied into the answer by MakeAnswer, and the source is now the
    // plugin that answered.
    EXPECT_EQ(asker->mAnswers[0], "qxpastebin:31");
    EXPECT_TRUE(paste->mAnswers.empty());
}

TEST_F(DataQueryDelivery, AnAnswerIsNeverTakenAsARequestAndAnUnknownTargetReachesNobody) {
    auto paste = Plugin("qxpastebin");
    Ask("qxmusic", "qxpastebin", 1, 5);  // an answer addressed to the responder
    // No subscriber has this id, yet Deliver still expects the queue to end empty: an event nobody
    // takes is used up, not kept.
    Ask("qxmusic", "qxnobody", 0, 6);
    Deliver();
    EXPECT_EQ(paste->mRequests, 0);
    ASSERT_EQ(paste->mAnswers.size(), 1u);
    EXPECT_EQ(paste->mAnswers[0], "qxmusic:5");
}

}  // namespace
