// The configuration table through the database service: what plugins do with their settings.
#include <json/json.h>

#include "config_model.h"
#include "config_queries.h"
#include "dbtest_support.h"
#include "pluginconfig.h"
#include "zkassert_capture.h"
#include "zkkeyname.h"

using dbtest::cConnectionRef;

namespace {

using zkkeyname::Key;

// Each test starts with an open connection, registered as service 326, on which the qxconfig table
// was just created. The tests change settings through cPluginConfig and then read the table with
// plain SQL on the same connection, so what they compare is the stored row and not the object's
// memory.
class ConfigTableTest : public dbtest::DbTestBase {
protected:
    void SetUp() override {
        DbTestBase::SetUp();
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a connection
        // that did not open.
        ASSERT_TRUE(OpenConnection(mC));
        ASSERT_TRUE(mFw->AddService(326, static_cast<cIZKService*>(mC.Get()), true));
        ASSERT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    }
    void TearDown() override {
        mC->Close();  // the last copy, before the folder goes
        DbTestBase::TearDown();
    }
    // A failed query gives "<error>", a text no test expects, so broken SQL cannot pass for an
    // empty result.
    std::string Select(const char* sql) {
        cZKString out;
        if (!mC->SimpleQuery(cZKString(sql), true, &out)) return "<error>";
        return out.GetString();
    }

    cConnectionRef mC;
};

TEST_F(ConfigTableTest, AFreshPluginInsertsThenUpdatesItsRow) {
    tAutoRefCount<cPluginConfig> config(cPluginConfig::Create());
    // False means that no row was found. The name is kept all the same, and the Save below inserts
    // under it. Row id 0 stands for "no row yet".
    EXPECT_FALSE(config->Load(Key("qxchance")));
    EXPECT_EQ(config->GetRowId(), 0u);
    config->SetUint32(Key("maxBet"), 5);
    config->SetBool(Key("enabled"), true);
    config->SetString(Key("empty"), "");
    ASSERT_TRUE(config->Save());
    const uint64 id = config->GetRowId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(Select("SELECT configid FROM qxconfig WHERE name='qxchance'"), std::to_string(id));
    // Text forms as strings, empty text as null, sorted, no blanks.
    EXPECT_EQ(Select("SELECT data FROM qxconfig"), "{\"empty\":null,\"enabled\":\"true\",\"maxBet\":\"5\"}");

    // The object now knows its row id, so this Save must update: same id, still one row.
    config->SetUint32(Key("maxBet"), 9);
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(config->GetRowId(), id);
    EXPECT_EQ(Select("SELECT count(*) FROM qxconfig"), "1");

    // A second object has nothing in memory, so its values come from the table. The defaults
    // passed below (0 and false) differ from the stored 9 and true, so a missing key would show.
    tAutoRefCount<cPluginConfig> again(cPluginConfig::Create());
    EXPECT_TRUE(again->Load(Key("QXChance")));  // names match without case
    EXPECT_EQ(again->GetRowId(), id);
    EXPECT_EQ(again->GetUint32(Key("maxBet"), 0), 9u);
    EXPECT_TRUE(again->GetBool(Key("enabled"), false));
    EXPECT_EQ(again->GetString(Key("empty")), "");
    again->SetString(Key("title"), "changed");
    ASSERT_TRUE(again->Save());
    EXPECT_EQ(Select("SELECT count(*) FROM qxconfig"), "1");
    EXPECT_NE(Select("SELECT data FROM qxconfig").find("changed"), std::string::npos);
}

TEST_F(ConfigTableTest, ASecondInsertUnderTheSameNameFails) {
    tAutoRefCount<cPluginConfig> one(cPluginConfig::Create());
    one->Load(Key("qxpoll"));
    ASSERT_TRUE(one->Save());
    tAutoRefCount<cPluginConfig> two(cPluginConfig::Create());
    // The second Load replaces what the first one set: after the miss on "other", the object takes
    // the name and row id of the poll row.
    two->Load(Key("other"));
    two->Load(Key("QXPOLL"));  // found: the row is shared, not inserted again
    EXPECT_EQ(two->GetRowId(), one->GetRowId());

    cZKAssertCapture asserts;
    tAutoRefCount<cPluginConfig> blind(cPluginConfig::Create());
    tAutoRefCount<cPluginConfig> probe(cPluginConfig::Create());
    EXPECT_TRUE(probe->Load(Key("qxPoll")));
    // A configuration that never loaded inserts, and the unique name refuses it.
    cPluginConfigStore store;
    // Must still be 0 after the refusal, so that a caller cannot take a failed insert for a stored
    // row.
    uint64 rowId = 0;
    EXPECT_FALSE(store.SaveConfig(Key("QxPoll"), *blind, &rowId));
    EXPECT_EQ(rowId, 0u);
    EXPECT_EQ(Select("SELECT count(*) FROM qxconfig"), "1");
}

TEST_F(ConfigTableTest, AnOverlongConfigurationIsRefusedWithoutWipingTheRow) {
    tAutoRefCount<cPluginConfig> config(cPluginConfig::Create());
    config->Load(Key("qxnews"));
    config->SetString(Key("headline"), "kept");
    ASSERT_TRUE(config->Save());
    const std::string before = Select("SELECT data FROM qxconfig");
    // 40000 characters are more than the 32768 the column takes, so Save has to fail as a whole
    // and leave the earlier headline in the row.
    config->SetString(Key("article"), std::string(40000, 'n').c_str());
    // Drops earlier log lines, so the two checks after the Save see what that Save logged.
    ClearLines();
    EXPECT_FALSE(config->Save());
    EXPECT_TRUE(LogContains("more than the column data holds (32768)"));
    // The log may give the limit but must not repeat the setting's text, which here is all n.
    EXPECT_FALSE(LogContains("nnnnnnnn"));
    EXPECT_EQ(Select("SELECT data FROM qxconfig"), before);

    // Names longer than the column are refused too, never saved under an empty name.
    tAutoRefCount<cPluginConfig> longName(cPluginConfig::Create());
    // The name has 40 characters for a column of 32. The failed Load must leave the object unable
    // to save, or the row would end up under a wrong name.
    EXPECT_FALSE(longName->Load(Key("a_name_that_is_much_longer_than_32_bytes")));
    EXPECT_FALSE(longName->Save());
    EXPECT_EQ(Select("SELECT count(*) FROM qxconfig"), "1");
}

TEST_F(ConfigTableTest, AnUpdateThatChangedNoRowInserts) {
    tAutoRefCount<cPluginConfig> config(cPluginConfig::Create());
    config->Load(Key("qxtimer"));
    ASSERT_TRUE(config->Save());
    const uint64 first = config->GetRowId();
    // Removes the row behind the object's back. It still holds the first id, so the next Save
    // tries an update that matches nothing and has to fall back to an insert.
    ASSERT_TRUE(mC->SimpleQuery(cZKString("DELETE FROM qxconfig"), true, nullptr));
    config->SetUint32(Key("interval"), 60);
    ASSERT_TRUE(config->Save());
    // The table was empty, so sqlite would hand out the same id again without AUTOINCREMENT; a new
    // id shows that the sequence goes on.
    EXPECT_NE(config->GetRowId(), first);
    EXPECT_EQ(Select("SELECT name||data FROM qxconfig"), "qxtimer{\"interval\":\"60\"}");
}

TEST_F(ConfigTableTest, ARowThatIsNotJsonIsLoggedByLengthAndOverwrittenBySave) {
    ASSERT_TRUE(mC->SimpleQuery(cZKString("INSERT INTO qxconfig(name,data) VALUES('qxhue','{secret-token: abc')"), true,
                                nullptr));
    cZKAssertCapture asserts;
    // Captures stderr just around Load, so that whatever it prints about the bad row can be
    // searched for the row's text.
    testing::internal::CaptureStderr();
    tAutoRefCount<cPluginConfig> config(cPluginConfig::Create());
    EXPECT_FALSE(config->Load(Key("qxhue")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("secret-token"), std::string::npos);
    // Load failed on the text but still found the row. Keeping its id makes the next Save
    // overwrite that row; an insert would collide with the unique name.
    EXPECT_NE(config->GetRowId(), 0u);
    config->SetString(Key("bridge"), "10.0.0.2");
    ASSERT_TRUE(config->Save());
    EXPECT_EQ(Select("SELECT count(*)||data FROM qxconfig"), "1{\"bridge\":\"10.0.0.2\"}");
}

TEST_F(ConfigTableTest, CreateTableRebuildsOldDefinitionsAndKeepsRows) {
    ASSERT_TRUE(mC->SimpleQuery(cZKString("DROP TABLE qxconfig"), true, nullptr));
    // The older form has neither a version mark in its SQL nor the unique index on the name.
    ASSERT_TRUE(mC->SimpleQuery(cZKString("CREATE TABLE qxconfig(configid INTEGER PRIMARY KEY AUTOINCREMENT, name "
                                          "VARCHAR(32) NOT NULL, data TEXT)"),
                                true, nullptr));
    // Id 4 in a table with one row: a rebuild that numbered the rows anew would turn it into 1.
    ASSERT_TRUE(mC->SimpleQuery(cZKString("INSERT INTO qxconfig VALUES(4,'qxgreet','{\"a\":\"1\"}')"), true, nullptr));
    ClearLines();
    EXPECT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    EXPECT_TRUE(LogContains("db::UpdateTable(qxconfig)"));
    EXPECT_EQ(Select("SELECT configid||name||data FROM qxconfig"), "4qxgreet{\"a\":\"1\"}");
    // sqlite keeps the text of the CREATE statement, comments included, so the version mark can be
    // read back from sqlite_master.
    EXPECT_NE(Select("SELECT sql FROM sqlite_master WHERE name='qxconfig'").find("/*ver0002*/"), std::string::npos);
    EXPECT_EQ(Select("SELECT count(*) FROM sqlite_master WHERE name='config_name_UIDX'"), "1");
    ClearLines();
    // On a table that is already current the call must succeed without another rebuild.
    EXPECT_TRUE(cPluginConfigRecord::CreateTable(mC.Get()));
    EXPECT_FALSE(LogContains("db::UpdateTable(qxconfig)"));
}

TEST_F(ConfigTableTest, SettingsSurviveARestartThroughTheFile) {
    tAutoRefCount<cPluginConfig> config(cPluginConfig::Create());
    config->Load(Key("qxtwitch"));
    config->SetString(Key("channel"), "streamer");
    ASSERT_TRUE(config->Save());
    // Closed before the file is opened again, so the second connection reads what reached the
    // disk. TearDown closes mC once more and ignores the result.
    EXPECT_TRUE(mC->Close());
    cConnectionRef reopened;
    ASSERT_TRUE(OpenConnection(reopened));
    cZKString data;
    EXPECT_TRUE(reopened->SimpleQuery(cZKString("SELECT data FROM qxconfig WHERE name='qxtwitch'"), true, &data));
    EXPECT_EQ(data, "{\"channel\":\"streamer\"}");
    // Owner read and write, nothing for group or others.
    EXPECT_EQ(ZKPlatform::FileModeBits(mDbPath, nullptr), 0600);
}

TEST(ConfigShared, TextsAreMadeOnce) {
    EXPECT_EQ(*GetQXString(), "qx");
    EXPECT_EQ(*GetDashboardString(), "dashboard");
    // Compares the handles without dereferencing them: equal text from two separate objects would
    // not be enough.
    EXPECT_EQ(GetQXString(), GetQXString());
}

}  // namespace
