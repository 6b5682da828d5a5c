// The Discord viewer table on a real SQLite file: its definition and indexes, upgrades, loads,
// saves, the discriminator's bounds, duplicates, role hooks and the application viewer's delete.
#include "discord_test_support.h"
#include "discordviewer_queries.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"

using namespace discordtest;

namespace {

// The text SQLite keeps in sqlite_master is compared with this byte for byte, so the version mark,
// the spacing and the tab before INTEGER in lastvisited all count. Any change to the definition in
// the model has to be repeated here.
const char* kDefinition =
    "CREATE TABLE qxdiscord_viewer/*ver0003*/(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid VARCHAR (128), "
    "qxviewerid INTEGER, roles INTEGER, nick VARCHAR (64) NOT NULL COLLATE NOCASE, displayname VARCHAR (64) COLLATE "
    "NOCASE, discriminator VARCHAR (4) NOT NULL COLLATE NOCASE, firstvisited DATETIME, lastvisited\tINTEGER, "
    "visitcount INTEGER DEFAULT 1, lastpart DATETIME, firstfollowed DATETIME, lastfollowed DATETIME, lastunfollowed "
    "DATETIME, followcount INTEGER, lasttimeout DATETIME, timeoutcount INTEGER, created DATETIME, xtradata VARCHAR "
    "(2048), FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE)";

// Gives each test a database in which the model itself has created the table. Select and Exec go
// round the models with plain SQL, so a test can compare what a model believes with what the table
// holds.
class DiscordViewerTable : public DiscordTest {
protected:
    void SetUp() override {
        DiscordTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the table would be created on a database that may not have been opened.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cDiscordViewer::CreateTable(mDb.Get()));
    }
    // Every row's value of the column "v" joined by '|', "" without rows.
    std::string Select(const std::string& sql) {
        cZKString out;
        // The inner query has to name its column v. group_concat skips NULL values, so a NULL
        // leaves no trace in the result; tests that care wrap the value in ifnull or quote.
        const std::string wrapped = "SELECT ifnull(group_concat(v,'|'),'') FROM (" + sql + ")";
        if (!mDb->SimpleQuery(cZKString(wrapped.c_str()), true, &out)) return "<error>";
        return out.GetString();
    }
    bool Exec(const std::string& sql) { return mDb->SimpleQuery(cZKString(sql.c_str()), true, nullptr); }
    // An application viewer and its Discord row.
    cDiscordViewer Add(const char* id, const char* nick, const char* discriminator = "1234", uint32 roles = 2) {
        cQXViewer person;
        person.mNick.Set(nick);
        person.mService.Set("discord");
        person.mServiceId.Set(id);
        // EXPECT is used here because ASSERT returns without a value and so does not compile in a
        // function that returns a record.
        EXPECT_TRUE(person.Save());
        cDiscordViewer v;
        v.mServiceId.Set(id);
        v.mNick.Set(nick);
        v.SetDiscriminator(cZKString(discriminator));
        v.mRoles.Set(roles);
        // The application viewer has to be saved before this line, since its id is the link stored
        // in the Discord row.
        v.mQXViewerId.Set(person.GetId());
        EXPECT_TRUE(v.Save());
        return v;
    }
};

TEST_F(DiscordViewerTable, TheDefinitionItsTwoUniqueIndexesAndDuplicatesFailing) {
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxdiscord_viewer'"), kDefinition);
    // "CREATE TABLE qxdiscord_viewer" is 13 + 16 = 29 characters long, so the pointer skips to the
    // version mark. The two texts differ in "if not exists", which SQLite drops from the text it
    // stores.
    EXPECT_EQ(std::string(cDiscordViewer::GetCreateText().GetString()),
              std::string("CREATE TABLE if not exists qxdiscord_viewer") + (kDefinition + 29));
    // Indexes that SQLite makes by itself have a NULL sql column, so the condition leaves just
    // those created by a statement.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxdiscord_viewer' AND sql IS NOT "
                     "NULL ORDER BY name"),
              "discord_viewer_qxviewerid_UIDX|discord_viewer_serviceid_UIDX");
    cDiscordViewer a = Add("111", "Ann");
    ASSERT_TRUE(cDiscordViewer::CreateTable(mDb.Get())) << "a second start keeps the table";
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxdiscord_viewer"), "1");

    // A Discord user has one row, and an application viewer one Discord row.
    cDiscordViewer twin;
    twin.mServiceId.Set("111");
    twin.mNick.Set("Other");
    // No other row links 999, so of the two unique indexes only the one on serviceid can be hit
    // here.
    twin.mQXViewerId.Set(999);
    EXPECT_FALSE(twin.Save());
    // A refused insert must leave the record without a row id, or a later Save could take it for a
    // stored one.
    EXPECT_TRUE(twin.mViewerId.IsNull());
    twin.mServiceId.Set("222");
    // Now the service id is new and the link is taken, which tests the other index. GetId is the
    // application viewer's id, not the id of the Discord row.
    twin.mQXViewerId.Set(a.GetId());
    EXPECT_FALSE(twin.Save());
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxdiscord_viewer"), "1");

    // Empty keys and id 0 never reach the database.
    cDiscordViewer none;
    EXPECT_FALSE(none.SelectById(0));
    EXPECT_FALSE(none.SelectByQXViewerId(0));
    EXPECT_FALSE(none.SelectByServiceId(cZKString()));
    EXPECT_FALSE(cDiscordViewer::DeleteById(0));
    EXPECT_TRUE(none.mViewerId.IsNull());
}

TEST_F(DiscordViewerTable, UpgradesCopyTheListedColumnsAndXtradataFromVersionTwoOn) {
    // The version mark is an SQL comment that SQLite keeps in the stored definition, so the
    // version travels with the table. A version 1 table loses its xtradata even when the column
    // exists: 'kept' becomes empty. With mark 2 or no mark it stays 'kept'.
    const struct {
        const char* mMark;  // version mark of the old table ("" none: version 2)
        bool mWithXtra;
        const char* mXtra;  // xtradata after the upgrade
    } cases[] = {{"/*ver0001*/", false, ""}, {"/*ver0001*/", true, ""}, {"/*ver0002*/", true, "kept"}, {"", true, "kept"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mMark) + (c.mWithXtra ? " with xtradata" : ""));
        ASSERT_TRUE(Exec("DROP TABLE qxdiscord_viewer"));
        // The old table lacks the NOT NULL, COLLATE, DEFAULT and foreign key parts. Finding
        // kDefinition after the upgrade therefore shows that the table was built anew, not just
        // given a new mark.
        std::string old = std::string("CREATE TABLE qxdiscord_viewer") + c.mMark +
                          "(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid VARCHAR (128), qxviewerid INTEGER, "
                          "roles INTEGER, nick VARCHAR (64), displayname VARCHAR (64), discriminator VARCHAR (4), "
                          "firstvisited DATETIME, lastvisited INTEGER, visitcount INTEGER, lastpart DATETIME, "
                          "firstfollowed DATETIME, lastfollowed DATETIME, lastunfollowed DATETIME, followcount "
                          "INTEGER, lasttimeout DATETIME, timeoutcount INTEGER, created DATETIME";
        old += c.mWithXtra ? ", xtradata VARCHAR (2048))" : ")";
        ASSERT_TRUE(Exec(old));
        ASSERT_TRUE(Exec(std::string("INSERT INTO qxdiscord_viewer (viewerid, serviceid, qxviewerid, roles, nick, "
                                           "displayname, discriminator, followcount") +
                               (c.mWithXtra ? ", xtradata) VALUES (7, '55', 4, 9, 'Bob', 'B', '0001', 2, 'kept')"
                                            : ") VALUES (7, '55', 4, 9, 'Bob', 'B', '0001', 2)")));
        ASSERT_TRUE(cDiscordViewer::CreateTable(mDb.Get()));
        EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxdiscord_viewer'"), kDefinition);
        // Row id 7 has to survive the copy, as do the other listed values. Joining with || gives
        // NULL as soon as one part is NULL, hence the ifnull around xtradata.
        EXPECT_EQ(Select("SELECT viewerid||','||serviceid||','||qxviewerid||','||roles||','||nick||','||displayname||','"
                         "||discriminator||','||followcount||','||ifnull(xtradata,'') AS v FROM qxdiscord_viewer"),
                  std::string("7,55,4,9,Bob,B,0001,2,") + c.mXtra);
    }
}

TEST_F(DiscordViewerTable, SaveInsertsThenWritesRolesAndTheLinkOnly) {
    cDiscordViewer a;
    a.mServiceId.Set("111");
    a.mNick.Set("Ann");
    a.SetDiscriminator(cZKString("0042"));
    a.mRoles.Set(2);
    a.mFollowCount.Set(1);
    a.mQXViewerId.Set(5);
    ASSERT_TRUE(a.Save());
    ASSERT_NE(a.GetViewerId(), 0u);
    // Each comparison yields 1 or 0, so four true ones join to "1111". The visit count is 0
    // although the column has DEFAULT 1, because the insert writes the record's own value.
    EXPECT_EQ(Select("SELECT (firstvisited IS NOT NULL)||(lastvisited=firstvisited)||(firstfollowed=firstvisited)||"
                     "(created=firstvisited)||','||visitcount||','||followcount AS v FROM qxdiscord_viewer"),
              "1111,0,1")
        << "the insert times are the insert's, the visit count the record's (0 for a fresh record)";
    // Four fields are changed before the second Save, but the row takes over just two of them:
    // roles becomes 3 and the link 6, while nick stays "Ann" and followcount 1. The record and its
    // row differ from here on.
    a.mNick.Set("Renamed");
    a.mFollowCount.Set(9);
    a.mRoles.Set(3);
    a.mQXViewerId.Set(6);
    ASSERT_TRUE(a.Save());
    EXPECT_EQ(Select("SELECT nick||','||followcount||','||roles||','||qxviewerid AS v FROM qxdiscord_viewer"), "Ann,1,3,6");

    cDiscordViewer b;
    ASSERT_TRUE(b.SelectByServiceId(cZKString("111")));
    EXPECT_EQ(b.GetViewerId(), a.GetViewerId());
    EXPECT_EQ(std::string(b.mDiscriminator.Get().GetString()), "0042");
    EXPECT_EQ(b.GetId(), 6u);
    cDiscordViewer byNick, byLink, byId;
    // The nick column is declared COLLATE NOCASE, which ignores the case of ASCII letters, so
    // "ANN" finds "Ann".
    EXPECT_TRUE(byNick.SelectByNick(cZKString("ANN")));
    EXPECT_TRUE(byLink.SelectByQXViewerId(6));
    EXPECT_TRUE(byId.SelectById(a.GetViewerId()));
    for (cDiscordViewer* v : {&byNick, &byLink, &byId}) EXPECT_EQ(std::string(v->GetServiceId().GetString()), "111");
    cDiscordViewer unknown;
    EXPECT_FALSE(unknown.SelectByServiceId(cZKString("999")));
    EXPECT_EQ(std::string(unknown.GetServiceId().GetString()), "999") << "the key looked for stays";

    // A discriminator of 1 to 4 bytes is kept; an empty or longer one is stored as empty text.
    const struct {
        const char* mId;
        const char* mGiven;
        const char* mStored;
    } discriminators[] = {{"201", "7", "7"}, {"202", "1234", "1234"}, {"203", "12345", ""}, {"204", "", ""}};
    for (const auto& d : discriminators) {
        SCOPED_TRACE(d.mGiven);
        Add(d.mId, d.mId, d.mGiven);
        // quote() shows empty text as '' and a missing value as NULL. Without it both would come
        // back from Select as an empty string.
        EXPECT_EQ(Select(std::string("SELECT quote(discriminator) AS v FROM qxdiscord_viewer WHERE serviceid='") + d.mId + "'"),
                  std::string("'") + d.mStored + "'");
    }

    // The walk goes by id and stops when asked.
    std::vector<uint32> seen;
    cDiscordViewer walker;
    // The walker is also the record each row is loaded into, so the callback reads the current row
    // from it. Five rows are expected: Ann's and the four from the discriminator cases.
    EXPECT_TRUE(walker.SelectAll(0, [&] { seen.push_back(walker.GetViewerId()); }));
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    seen.clear();
    EXPECT_TRUE(walker.SelectAll(0, [&] {
        seen.push_back(walker.GetViewerId());
        // Stopping is not a failure: SelectAll still returns true after one row.
        walker.mStop = true;
    }));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(cDiscordViewer::DeleteById(a.GetViewerId()));
    EXPECT_FALSE(b.SelectById(a.GetViewerId()));
}

TEST_F(DiscordViewerTable, RoleHooksStoreTheirBitAndDeletingTheApplicationViewerTakesTheRow) {
    cDiscordViewer a = Add("111", "Ann", "1", 1);
    // The hooks run in this order on one row, each starting from the last result. From 1, follow
    // adds 2, subscribe 4 and mod 8, giving 3, 7 and 15; the opposite hooks take the same bits
    // away again, giving 13, 9 and 1.
    const struct {
        void (cIQXViewer::*mHook)();
        const char* mRoles;
    } hooks[] = {{&cIQXViewer::Follow, "3"},    {&cIQXViewer::Subscribe, "7"}, {&cIQXViewer::Mod, "15"},
                 {&cIQXViewer::Unfollow, "13"}, {&cIQXViewer::Unsubscribe, "9"}, {&cIQXViewer::Unmod, "1"}};
    for (const auto& h : hooks) {
        (a.*h.mHook)();
        // The value is read from the table and not from the record, so each hook must have stored
        // its change by the time it returns.
        EXPECT_EQ(Select("SELECT roles AS v FROM qxdiscord_viewer"), h.mRoles);
    }
    EXPECT_TRUE(Logged("discord Ann is now a mod"));
    EXPECT_TRUE(Logged("discord Ann has unsubscribed"));
    EXPECT_FALSE(a.OnUnfollow()) << "a clear bit stays clear";

    Add("222", "Bea");
    ASSERT_TRUE(cQXViewer::DeleteById(a.GetId()));
    EXPECT_EQ(Select("SELECT nick AS v FROM qxdiscord_viewer"), "Bea");
}

// Lookups by user id are answered from memory until any viewer row is written: each kind of write
// (or a rolled-back transaction) makes the next lookup read the table again.
TEST_F(DiscordViewerTable, RowsKeptByUserIdAreReadAgainAfterEveryWrite) {
    // A new record is used for each lookup, so the nick can come only from the kept rows or the
    // table, not from an earlier load.
    const auto nickOf = [](const char* id) {
        cDiscordViewer row;
        return row.SelectByServiceId(cZKString(id)) ? std::string(row.GetNick().GetString()) : std::string("<none>");
    };
    const struct {
        const char* mWrite;
        std::function<void(cDiscordViewer&)> mRun;
        const char* mNick;  // the lookup of "111" afterwards
    } writes[] = {
        {"another member saved", [this](cDiscordViewer&) { Add("222", "Bea"); }, "Changed"},
        {"its roles stored", [](cDiscordViewer& ann) { EXPECT_TRUE(ann.OnMod()); }, "Changed"},
        {"its link saved", [](cDiscordViewer& ann) { EXPECT_TRUE(ann.Save()); }, "Changed"},
        {"its xtradata stored", [](cDiscordViewer& ann) { EXPECT_TRUE(ann.UpdateData()); }, "Changed"},
        {"deleted by id", [](cDiscordViewer& ann) { EXPECT_TRUE(cDiscordViewer::DeleteById(ann.GetViewerId())); },
         "<none>"},
        {"its application viewer deleted", [](cDiscordViewer& ann) { EXPECT_TRUE(cQXViewer::DeleteById(ann.GetId())); },
         "<none>"},
        {"relinked by the connector rows",
         [this](cDiscordViewer& ann) {
             // The row moves to another link but keeps its service id, so the lookup still finds
             // it, now with the nick from the table.
             EXPECT_TRUE(qxconnectors::RelinkConnectorRows(mDb.Get(), ann.GetId(), ann.GetId() + 100));
         },
         "Changed"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.mWrite);
        ASSERT_TRUE(Exec("DELETE FROM qxdiscord_viewer"));
        cDiscordViewer ann = Add("111", "Ann");
        // Besides checking the nick, this lookup brings the row into memory, which the next steps
        // depend on.
        EXPECT_EQ(nickOf("111"), "Ann");
        // A change behind the models' back shows the row comes from memory...
        ASSERT_TRUE(Exec("UPDATE qxdiscord_viewer SET nick='Changed' WHERE serviceid='111'"));
        EXPECT_EQ(nickOf("111"), "Ann");
        // ...until a write through them.
        w.mRun(ann);
        // "Changed" can come only from the table. The Save case shows it too: ann still holds the
        // nick "Ann", but saving a stored record does not write the nick.
        EXPECT_EQ(nickOf("111"), w.mNick);
    }

    // A member inserted and looked up inside a transaction that is rolled back is gone.
    {
        // Leaving the block without a commit rolls the insert back. The lookup inside has by then
        // read the row, so a kept copy would outlive the row itself.
        qxdb::cTransaction step;
        ASSERT_TRUE(step.IsOpen());
        Add("333", "Cid");
        EXPECT_EQ(nickOf("333"), "Cid");
    }
    EXPECT_EQ(nickOf("333"), "<none>");
    // The plugin's shutdown forgets the kept rows too.
    cDiscordViewer dan = Add("444", "Dan");
    // As above, the lookup loads the row into memory first; otherwise the direct update would be
    // seen even without ForgetCachedRows.
    EXPECT_EQ(nickOf("444"), "Dan");
    ASSERT_TRUE(Exec("UPDATE qxdiscord_viewer SET nick='Changed' WHERE serviceid='444'"));
    cDiscordViewer::ForgetCachedRows();
    EXPECT_EQ(nickOf("444"), "Changed");
}

}  // namespace
