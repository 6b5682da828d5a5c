// Rows written in one transaction, and none lost when the transaction fails.
#include <string>
#include <vector>

#include "qxdatabase.h"
#include "qxtables_test_support.h"
#include "zkassert_capture.h"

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

}  // namespace
