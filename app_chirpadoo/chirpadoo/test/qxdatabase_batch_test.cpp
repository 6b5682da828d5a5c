// Rows written in one transaction, and none lost when the transaction fails.
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qxdatabase.h"
#include "qxevents.h"
#include "qxservices_test_support.h"
#include "qxtables_test_support.h"
#include "qxviewer_model.h"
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
    void InDelivery(std::function<void()> step) { qxtest::InDelivery(mEvents.Get(), std::move(step)); }
    static tAutoRefCount<cChannelMsg> MakeLine() {
        return tAutoRefCount<cChannelMsg>(new ZK_NEW(kMemEvents, "cChannelMsg") cChannelMsg());
    }
    // As a connector asks before a bot line leaves (its window settled by then).
    static bool Lost(const tAutoRefCount<cChannelMsg>& line) { return qxdb::LineLost(*line.Get(), false); }
    tAutoRefCount<cZKEventHandler> mEvents;
};

TEST_F(DeliveryBatchTest, ALineMadeWhileRowsWereWrittenIsLostWithThemWhenTheirCommitFails) {
    cZKAssertCapture asserts;  // the failed commits are reported
    struct cCase {
        const char* mName;
        int mFirstParent;    // the first row's parent; 99 fails its commit
        bool mSendBetween;   // a send between the first row and the second
        int mSecondParent;   // the second row's parent
        bool mFirstLost, mSecondLost;
        const char* mStored;
    };
    // Both lines are made by the same handling (one event): the second, made after the send,
    // tells of the rows the handling wrote before it too, so it is held back with them; the first,
    // made before the send, tells of nothing written after it.
    const std::vector<cCase> cases = {
        {"both stored", 1, true, 1, false, false, "a|b"},
        {"the commit before the send fails", 99, true, 1, true, true, "b"},
        {"the commit at the delivery's end fails", 1, false, 99, true, true, ""},
        {"the window after the send fails", 1, true, 99, false, true, "a"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(Exec("DELETE FROM t"));
        tAutoRefCount<cChannelMsg> first, second;
        InDelivery([&] {
            ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
            Exec("INSERT INTO t(v,p) VALUES ('a'," + std::to_string(c.mFirstParent) + ")");
            first = MakeLine();
            if (c.mSendBetween) ZKRunBeforeSend();
            Exec("INSERT INTO t(v,p) VALUES ('b'," + std::to_string(c.mSecondParent) + ")");
            second = MakeLine();
        });
        ASSERT_NE(first.Get(), nullptr);
        ASSERT_NE(second.Get(), nullptr);
        EXPECT_TRUE(first->mWrites->Settled() && second->mWrites->Settled());
        EXPECT_EQ(Lost(first), c.mFirstLost);
        EXPECT_EQ(Lost(second), c.mSecondLost);
        EXPECT_EQ(Rows(), c.mStored);
        EXPECT_FALSE(InTransaction());
        EXPECT_EQ(ZKOpenWriteRecord(), nullptr) << "no batch outside a delivery";
    }
    EXPECT_EQ(MakeLine()->mWrites.Get(), nullptr) << "a line made outside a batch tells of no window";
    EXPECT_FALSE(Lost(MakeLine()));
}

// An answer (an HTTP route's, a connector's bot line) is judged by the rows its own work wrote:
// a send in between that commits for its own reasons (a dashboard push) takes the failure with it
// into no one's hands but the work's, and a later check of the fresh window cannot pass it.
TEST_F(DeliveryBatchTest, AnAnswerIsJudgedByTheCommitOfItsOwnRowsWhateverWasSentBetween) {
    cZKAssertCapture asserts;  // the failed commits are reported
    struct cCase {
        const char* mName;
        int mBeforeSend;  // the parent of the row written before the send; 0: none written
        int mAfterSend;   // the parent of the row written after it; 0: none written
        bool mCommitted;
        const char* mStored;
    };
    const std::vector<cCase> cases = {
        {"stored before and after the send", 1, 1, true, "a|b"},
        {"the rows before the send are lost", 99, 1, false, "b"},
        {"the rows after the send are lost", 1, 99, false, "a"},
        {"nothing written after a lost send", 99, 0, false, ""},
        {"nothing written before the send", 0, 1, true, "b"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_TRUE(Exec("DELETE FROM t"));
        bool committed = true;
        InDelivery([&] {
            ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
            if (c.mBeforeSend != 0) Exec("INSERT INTO t(v,p) VALUES ('a'," + std::to_string(c.mBeforeSend) + ")");
            // As a websocket push does: its answer is not looked at.
            ZKRunBeforeSend();
            if (c.mAfterSend != 0) Exec("INSERT INTO t(v,p) VALUES ('b'," + std::to_string(c.mAfterSend) + ")");
            // As the web server's answer and a connector's line do.
            ASSERT_NE(cZKWriteScope::Innermost(), nullptr) << "every delivered event is a work of its own";
            committed = cZKWriteScope::Innermost()->Committed();
            EXPECT_EQ(qxdb::CommittedNow(), committed) << "asked again, the same verdict";
        });
        EXPECT_EQ(committed, c.mCommitted);
        EXPECT_EQ(Rows(), c.mStored);
        EXPECT_FALSE(InTransaction());
    }
}

// Another event of the same delivery whose rows fail does not fail an answer that wrote none of
// them, and a write that failed by itself (the disk) is the work's to answer for.
TEST_F(DeliveryBatchTest, EachDeliveredEventAnswersForItsOwnRowsOnly) {
    cZKAssertCapture asserts;
    bool quietCommitted = false, writerCommitted = true;
    InDelivery([&] {
        ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
        {
            // An event handled before: its row fails the commit its send makes.
            cZKWriteScope other;
            Exec("INSERT INTO t(v,p) VALUES ('x',99)");
            ZKRunBeforeSend();
            writerCommitted = other.Committed();
        }
        cZKWriteScope quiet;
        quietCommitted = quiet.Committed();
        EXPECT_FALSE(quiet.WriteFailed());
        ZKNoteWriteFailed();
        EXPECT_TRUE(quiet.WriteFailed());
    });
    EXPECT_FALSE(writerCommitted);
    EXPECT_TRUE(quietCommitted);
    EXPECT_EQ(Rows(), "");
}

// A line waiting behind many failed windows (a raid on a full disk) is still known as lost: its
// window's fate travels with it, however many fail after it.
TEST_F(DeliveryBatchTest, ALostLineStaysLostBehindAnyNumberOfFailedWindows) {
    cZKAssertCapture asserts;
    tAutoRefCount<cChannelMsg> first;
    InDelivery([&] {
        ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
        Exec("INSERT INTO t(v,p) VALUES ('a',99)");
        first = MakeLine();
    });
    ASSERT_TRUE(Lost(first));
    for (int i = 0; i < 200; ++i) {
        InDelivery([&] {
            ASSERT_TRUE(qxdb::BatchUntilDeliveryEnd());
            Exec("INSERT INTO t(v,p) VALUES ('b',99)");
            ZKRunBeforeSend();
        });
    }
    EXPECT_TRUE(Lost(first));
    EXPECT_EQ(Rows(), "");
}

// Every write site of the program that reads before it writes (a read's batch, a step, a batch of
// rows, the nicks' index), run as the program runs it while the checkpointer rewinds without pause
// (each rewind holds the write lock): none is refused, and nothing says the file is locked.
TEST_F(DeliveryBatchTest, EveryWriteSiteWaitsOutTheCheckpointersRewinds) {
    ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
    ASSERT_TRUE(mC->StartCheckpointer());
    ASSERT_TRUE(mC->WaitForCheck(std::chrono::seconds(20)));
    int made = 0;
    // A viewer read and a new one stored: the read comes first, as in a chat line's handling.
    const auto readThenWrite = [&made] {
        cQXViewer known;
        known.SelectById(1);
        cQXViewer v;
        v.mNick.Set(("viewer" + std::to_string(++made)).c_str());
        v.mRoles.Set(1);
        return v.Save();
    };
    struct cSite {
        const char* mName;
        std::function<bool()> mRun;
    };
    const std::vector<cSite> sites = {
        {"a read's batch (the delivery's transaction)",
         [&] {
             bool ok = false;
             InDelivery([&] { ok = qxdb::BatchUntilDeliveryEnd() && readThenWrite(); });
             return ok;
         }},
        {"a step (qxdb::cTransaction)",
         [&] {
             qxdb::cTransaction step;
             return step.IsOpen() && readThenWrite() && step.Commit();
         }},
        {"a batch of rows (qxdb::WriteBatch)",
         [&] {
             bool ok = true;
             const bool inOne = qxdb::WriteBatch("test viewers", [&](const qxdb::tBatchOpen& open) {
                 ok = open() && readThenWrite() && readThenWrite();
             });
             return inOne && ok;
         }},
        {"the nicks' index (an outermost savepoint)",
         [&] { return readThenWrite() && cQXViewer::IndexNewNicks(1000); }},
    };
    mC->SetForcedRewinds(true);
    const uint64 triesBefore = mC->GetRewindTries();
    for (const cSite& site : sites) {
        SCOPED_TRACE(site.mName);
        int refused = 0;
        for (int i = 0; i < 300; ++i) {
            refused += site.mRun() ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        EXPECT_EQ(refused, 0);
    }
    mC->SetForcedRewinds(false);
    const uint64 tries = mC->GetRewindTries() - triesBefore;
    std::printf("[ figures  ] %llu rewinds tried beside the sites' %d viewers, %llu gave up busy\n",
                static_cast<unsigned long long>(tries), made,
                static_cast<unsigned long long>(mC->GetRewindBusyCount()));
    EXPECT_GT(tries, 200u);
    // A transaction holds the write lock from its start, so a rewind waits for its commit instead
    // of giving up on its reads (begun deferred, most rewinds gave up; on a loaded machine one may
    // give up on a transaction that outlasts its quarter second).
    EXPECT_LT(mC->GetRewindBusyCount(), tries / 20);
    EXPECT_FALSE(LogContains("locked"));
    EXPECT_EQ(StreamerLinesWith("locked"), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), std::to_string(made));
}

}  // namespace
