// The connectors' rows follow their application viewer when it is deleted or merged.
#include <string>

#include "qxconnector_rows.h"
#include "qxtables_test_support.h"
#include "qxviewer_model.h"

namespace {

// Checks that the tables named to RegisterViewerTable are the ones changed when an application
// viewer is relinked or deleted. A test starts with two small tables whose qxviewerid column
// points at viewers, and registers the ones it needs. Registered names outlive a test, so they are
// cleared on the way in and out.
class ConnectorRows : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        qxconnectors::ClearViewerTables();
        OpenService();
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        ASSERT_TRUE(Exec("CREATE TABLE conn_a(id INTEGER PRIMARY KEY, qxviewerid INTEGER)"));
        ASSERT_TRUE(Exec("CREATE TABLE conn_b(id INTEGER PRIMARY KEY, qxviewerid INTEGER)"));
        ASSERT_TRUE(Exec("INSERT INTO conn_a(qxviewerid) VALUES(1),(2),(1)"));
        ASSERT_TRUE(Exec("INSERT INTO conn_b(qxviewerid) VALUES(1),(3)"));
    }
    void TearDown() override {
        qxconnectors::ClearViewerTables();
        TableTestBase::TearDown();
    }
    uint32 NewViewer(const char* nick) {
        cQXViewer v;
        v.mNick.Set(nick);
        EXPECT_TRUE(v.GenerateToken());
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
};

TEST_F(ConnectorRows, RegistrationTakesPlainNamesOnce) {
    struct cCase {
        // A table name cannot be a bound parameter in SQLite, so it has to be a plain identifier.
        // Naming conn_a twice succeeds both times.
        const char* mName;
        bool mOk;
    } cases[] = {{"conn_a", true}, {"conn_a", true}, {"", false}, {"x; DROP TABLE qxviewer", false},
                 {"1abc", false}, {nullptr, false}};
    for (const cCase& c : cases) EXPECT_EQ(qxconnectors::RegisterViewerTable(c.mName), c.mOk) << (c.mName ? c.mName : "null");
}

TEST_F(ConnectorRows, DeleteAndRelinkReachEveryRegisteredTable) {
    ASSERT_TRUE(qxconnectors::RegisterViewerTable("conn_a"));
    ASSERT_TRUE(qxconnectors::RegisterViewerTable("conn_b"));
    // conn_b holds 1 and 3, so moving 3 to 2 leaves 1 and 2. Deleting viewer 1 then takes conn_a
    // from 1, 2, 1 to 2 and conn_b from 1, 2 to 2.
    EXPECT_TRUE(qxconnectors::RelinkConnectorRows(mC.Get(), 3, 2));
    EXPECT_EQ(Select("SELECT qxviewerid AS v FROM conn_b ORDER BY id"), "1|2");
    EXPECT_TRUE(qxconnectors::DeleteConnectorRows(mC.Get(), 1));
    EXPECT_EQ(Select("SELECT qxviewerid AS v FROM conn_a ORDER BY id"), "2");
    EXPECT_EQ(Select("SELECT qxviewerid AS v FROM conn_b ORDER BY id"), "2");
    EXPECT_FALSE(qxconnectors::DeleteConnectorRows(mC.Get(), 0));
    EXPECT_FALSE(qxconnectors::RelinkConnectorRows(mC.Get(), 2, 0));
}

TEST_F(ConnectorRows, DeletingAViewerTakesItsRowsOrNothing) {
    const uint32 keep = NewViewer("keep");
    const uint32 gone = NewViewer("gone");
    // The fixture's rows for viewers 1 and 2 could match the ids just created, so they go first.
    ASSERT_TRUE(Exec("DELETE FROM conn_a"));
    ASSERT_TRUE(Exec("INSERT INTO conn_a(qxviewerid) VALUES(" + std::to_string(keep) + "),(" + std::to_string(gone) +
                     ")"));
    ASSERT_TRUE(qxconnectors::RegisterViewerTable("conn_a"));
    ASSERT_TRUE(cQXViewer::DeleteById(gone));
    EXPECT_EQ(Select("SELECT qxviewerid AS v FROM conn_a"), std::to_string(keep));

    // A registered table that cannot be written: the viewer stays with its rows.
    ASSERT_TRUE(qxconnectors::RegisterViewerTable("conn_missing"));
    // conn_missing has no table, so its delete fails. The row in conn_a must survive too, although
    // that table was registered earlier.
    EXPECT_FALSE(cQXViewer::DeleteById(keep));
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "keep");
    EXPECT_EQ(Select("SELECT qxviewerid AS v FROM conn_a"), std::to_string(keep));
}

}  // namespace
