// Rows written in one transaction, and none lost when the transaction fails.
#include <string>
#include <vector>

#include "qxdatabase.h"
#include "qxevents.h"
#include "qxservices_test_support.h"
#include "qxtables_test_support.h"
#include "zkassert_capture.h"
#include "zkeventdelivery.h"
#include "zkeventhandler.h"

namespace {

class WriteBatchTest : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        OpenService();
        ASSERT_TRUE(Exec("PRAGMA foreign_keys=ON"));
        ASSERT_TRUE(Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
        ASSERT_TRUE(Exec("INSERT INTO parent(id) VALUES (1)"));
        // The parent is checked at commit: a row naming a missing one makes the commit fail.
        ASSERT_TRUE(Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL, "
                         "p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    }
    struct cRow {
        const char* mValue;  // nullptr breaks NOT NULL
        int mParent;
    };
    // Writes the rows as one batch; `giveUpAfter` rows in, the transaction is rolled back as the
    // database does on a full disk (once).
    bool Write(const std::vector<cRow>& rows, int giveUpAfter = -1) {
        return qxdb::WriteBatch("test rows", [&](const qxdb::tBatchOpen& open) {
            int n = 0;
            for (const cRow& row : rows) {
                if (!open()) return;
                if (n++ == giveUpAfter) {
                    giveUpAfter = -1;
                    Exec("ROLLBACK");
                    if (!open()) return;
                }
                const std::string value = row.mValue == nullptr ? "NULL" : "'" + std::string(row.mValue) + "'";
                Exec("INSERT INTO t(v,p) VALUES (" + value + "," + std::to_string(row.mParent) + ")");
            }
        });
    }
    std::string Rows() { return Select("SELECT v FROM t ORDER BY id"); }
    bool InTransaction() { return sqlite3_get_autocommit(mC->GetHandle()) == 0; }
};

TEST_F(WriteBatchTest, AFailingRowLosesNoOtherRow) {
    cZKAssertCapture asserts;  // the refused statements and the failed commit are reported
    struct cCase {
        const char* mName;
        std::vector<cRow> mRows;
        int mGiveUpAfter;
        bool mInOne;
        const char* mStored;
    };
    const std::vector<cCase> cases = {
        {"all good", {{"a", 1}, {"b", 1}, {"c", 1}}, -1, true, "a|b|c"},
        {"a row refused by itself", {{"a", 1}, {nullptr, 1}, {"c", 1}}, -1, true, "a|c"},
        {"a row failing the commit", {{"a", 1}, {"b", 99}, {"c", 1}}, -1, false, "a|c"},
        {"the transaction given up on the way", {{"a", 1}, {"b", 1}, {"c", 1}}, 1, false, "a|b|c"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(Exec("DELETE FROM t"));
        EXPECT_EQ(Write(c.mRows, c.mGiveUpAfter), c.mInOne);
        EXPECT_EQ(Rows(), c.mStored);
        EXPECT_FALSE(InTransaction());
    }
}

TEST_F(WriteBatchTest, InsideAnOpenTransactionTheBatchIsASavepoint) {
    qxdb::cTransaction outer("outer");
    ASSERT_TRUE(outer.IsOpen());
    EXPECT_TRUE(Write({{"a", 1}, {"b", 1}}));
    EXPECT_TRUE(InTransaction());
    ASSERT_TRUE(outer.Commit());
    EXPECT_EQ(Rows(), "a|b");
}

// A delivery's batch and the lines made while it wrote: a line made in a write window whose
// commit failed (before a send, or at the delivery's end) is known as lost, so no receiver says it;
// a line made after a commit that succeeded is not.
class DeliveryBatchTest : public WriteBatchTest {
protected:
    void SetUp() override {
        WriteBatchTest::SetUp();
        if (HasFatalFailure()) return;
        qxtest::StartEvents(mFw, mEvents);
    }
    void TearDown() override {
        if (mEvents.Get() != nullptr) mEvents->Shutdown();
        WriteBatchTest::TearDown();
    }
    // Runs `step` as the handling of one event in a real delivery of the event handler.
    void InDelivery(std::function<void()> step) {
        struct cStep : tUnknown<cIObject> {
            uint32 On(cChannelMsg*) {
                mStep();
                return 0;
            }
            std::function<void()> mStep;
        };
        tAutoRefCount<cStep> holder(new ZK_NEW(kMemMisc, "cStep") cStep());
        holder->mStep = std::move(step);
        tAutoRefCount<CallbackBase> cb = NewCallback<cStep, cChannelMsg>(holder.Get(), &cStep::On, {}, "cStep::On");
        mEvents->AddHandler(cChannelMsg::kIID, kQXPriorityOthers, cb.Get());
        tAutoRefCount<cChannelMsg> trigger(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
        mEvents->PostEvent(trigger.Get());
        float elapsed = 0.0f;
        mEvents->OnTick(1, elapsed);
        mEvents->RemoveHandler(cChannelMsg::kIID, cb.Get());
    }
    static uint64 MakeLine() {
        tAutoRefCount<cChannelMsg> line(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
        return line->mWriteWindow;
    }
    tAutoRefCount<cZKEventHandler> mEvents;
};

TEST_F(DeliveryBatchTest, ALineMadeWhileRowsWereWrittenIsLostWithThemWhenTheirCommitFails) {
    cZKAssertCapture asserts;  // the failed commits are reported
    struct cCase {
        const char* mName;
        int mFirstParent;    // the first row's parent; 99 fails its commit
        bool mSendBetween;   // a send between the first row and the second
        int mSecondParent;   // the second row's parent
        bool mFirstLost, mSendLeaves, mSecondLost;
        const char* mStored;
    };
    const std::vector<cCase> cases = {
        {"both stored", 1, true, 1, false, true, false, "a|b"},
        {"the commit before the send fails", 99, true, 1, true, false, false, "b"},
        {"the commit at the delivery's end fails", 1, false, 99, true, true, true, ""},
        {"the window after the send fails", 1, true, 99, false, true, true, "a"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(Exec("DELETE FROM t"));
        uint64 first = 0, second = 0;
        bool leaves = true;
        InDelivery([&] {
            ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
            Exec("INSERT INTO t(v,p) VALUES ('a'," + std::to_string(c.mFirstParent) + ")");
            first = MakeLine();
            if (c.mSendBetween) leaves = ZKRunBeforeSend();
            Exec("INSERT INTO t(v,p) VALUES ('b'," + std::to_string(c.mSecondParent) + ")");
            second = MakeLine();
        });
        EXPECT_NE(first, 0u);
        EXPECT_NE(second, 0u);
        EXPECT_EQ(qxdb::WindowLost(first), c.mFirstLost);
        EXPECT_EQ(leaves, c.mSendLeaves);
        EXPECT_EQ(qxdb::WindowLost(second), c.mSecondLost);
        EXPECT_EQ(Rows(), c.mStored);
        EXPECT_FALSE(InTransaction());
        EXPECT_EQ(qxdb::WriteWindow(), 0u) << "no batch outside a delivery";
    }
    EXPECT_EQ(MakeLine(), 0u);
    EXPECT_FALSE(qxdb::WindowLost(0));
}

}  // namespace
