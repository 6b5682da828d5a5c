// The YouTube viewer table on a real SQLite file: its definition, collations, unique indexes,
// upgrades, loads, saves and role changes.
#include "youtube_test_support.h"
#include "youtubeviewer_queries.h"

namespace {

// Checks the YouTube viewer table by working through cYoutubeViewer and then reading the stored
// rows back with plain SQL, so an object's own state can't hide a wrong write. Each test starts
// with the table made by SetUp and fills it through Add, which saves an application viewer first
// and links the YouTube row to it. Two ids run through the tests: GetViewerId is the row's own
// key, while GetId is the linked application viewer's id. Within a test the steps build on each
// other's rows and objects, so their order matters.
class YoutubeViewerTable : public youtubetest::YoutubeTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, because CreateTable needs the connection mC. The
        // assertion ends a test at once when there is no table to work on.
        YoutubeTest::SetUp();
        ASSERT_TRUE(cYoutubeViewer::CreateTable(mC.Get()));
    }
    // An application viewer and its YouTube row.
    cYoutubeViewer Add(const char* channel, const char* nick, uint32 roles = 1) {
        // The application viewer is saved before the YouTube row, since its id exists only after
        // the save and goes into mQXViewerId below. Each call needs a new channel, because the
        // channel id is unique in the table.
        cQXViewer person;
        person.mNick.Set(nick);
        person.mService.Set("youtube");
        person.mServiceId.Set(channel);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns a viewer can't do. A failed save is therefore reported, but the test goes on.
        EXPECT_TRUE(person.Save());
        cYoutubeViewer v;
        v.mServiceId.Set(channel);
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        v.mQXViewerId.Set(person.GetId());
        EXPECT_TRUE(v.Save());
        return v;
    }
};

// The text runs from the table name on, as SQLite keeps it in sqlite_master, with the version
// comment and the exact spacing. A change to a column, a collation or the mark in the table's
// definition must be repeated here to the letter.
const char* kDefinition =
    "qxyoutube_viewer/*ver0003*/( viewerid INTEGER PRIMARY KEY AUTOINCREMENT,serviceid VARCHAR (128) NOT NULL "
    "COLLATE RTRIM,qxviewerid INTEGER,roles INTEGER,nick VARCHAR (64) NOT NULL COLLATE NOCASE,created DATETIME,"
    "firstvisited DATETIME,lastvisited DATETIME,visitcount INTEGER DEFAULT 1,lastpart DATETIME,firstfollowed "
    "DATETIME,lastfollowed DATETIME,lastunfollowed DATETIME,followcount INTEGER,firstsub DATETIME,lastsub DATETIME,"
    "lasttimeout DATETIME,timeoutcount INTEGER,lasttransfer DATETIME,updated DATETIME,isverified INTEGER,xtradata "
    "VARCHAR (2048) COLLATE NOCASE,FOREIGN KEY (qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON "
    "DELETE CASCADE)";

TEST_F(YoutubeViewerTable, DefinitionIndexesAndCollations) {
    const std::string sql = Select("SELECT sql AS v FROM sqlite_master WHERE name='qxyoutube_viewer'");
    // Must stop the test here: with npos, the substr below would throw instead of reporting a
    // plain failure.
    ASSERT_NE(sql.find("qxyoutube_viewer"), std::string::npos);
    EXPECT_EQ(sql.substr(sql.find("qxyoutube_viewer")), kDefinition);
    // Select joins the rows with "|", so ORDER BY is needed for a fixed text. Indexes that SQLite
    // makes by itself have a NULL sql and are left out.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxyoutube_viewer' AND "
                     "sql IS NOT NULL ORDER BY name"),
              "qxyoutube_viewer_nick_IDX|qxyoutube_viewer_qxviewerid_UIDX|qxyoutube_viewer_serviceid_UIDX");
    // Every chat lookup reads an index.
    for (const char* where : {"nick=?", "serviceid=?", "qxviewerid=?"}) {
        SCOPED_TRACE(where);
        const std::string plan =
            dbtest::QueryPlan(mC->GetHandle(), std::string("SELECT * FROM qxyoutube_viewer WHERE ") + where);
        // The three index names share this prefix, so one check serves all three columns. A plan
        // that scans the whole table doesn't contain it.
        EXPECT_NE(plan.find("USING INDEX qxyoutube_viewer_"), std::string::npos) << plan;
    }
    // A second start leaves the table as it is.
    Add("UCabc", "Alice");
    // Alice's row is added before this call so that a table dropped and made again would show as a
    // count of 0.
    ASSERT_TRUE(cYoutubeViewer::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxyoutube_viewer"), "1");

    cYoutubeViewer v;
    EXPECT_TRUE(v.SelectByServiceId(cZKString("UCabc  ")));  // trailing blanks do not count
    EXPECT_EQ(std::string(v.GetNick().GetString()), "Alice");
    EXPECT_FALSE(v.SelectByServiceId(cZKString("ucabc")));  // channel ids are case-sensitive
    cYoutubeViewer n;
    EXPECT_TRUE(n.SelectByNick(cZKString("aLICE")));
    // The same row is reached by channel and by nick. The failed lookup of "ucabc" in between must
    // leave v's loaded values alone, and v.GetId() is used again further down.
    EXPECT_EQ(n.GetViewerId(), v.GetViewerId());
    // Empty keys and id 0 never reach the database.
    cYoutubeViewer none;
    EXPECT_FALSE(none.SelectById(0));
    EXPECT_FALSE(none.SelectByQXViewerId(0));
    EXPECT_FALSE(none.SelectByServiceId(cZKString()));
    EXPECT_FALSE(none.SelectByNick(cZKString()));

    // Both links are unique: a second row with the channel id (even with a trailing blank) or the
    // application viewer fails and keeps its NULL id.
    cYoutubeViewer twin;
    twin.mServiceId.Set("UCabc ");
    twin.mNick.Set("Other");
    twin.mQXViewerId.Set(999);
    EXPECT_FALSE(twin.Save());
    EXPECT_TRUE(twin.mViewerId.IsNull());
    // The new channel id removes the first clash, so this save tests the link to Alice's
    // application viewer by itself.
    twin.mServiceId.Set("UCother");
    twin.mQXViewerId.Set(v.GetId());
    EXPECT_FALSE(twin.Save());
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxyoutube_viewer"), "1");
}

TEST_F(YoutubeViewerTable, UpgradesCopyTheListedColumns) {
    struct cCase {
        const char* mMark;  // version mark of the old table ("" none)
        bool mWithXtra;
        const char* mXtra;  // expected xtradata after the upgrade
    };
    // Version 1 had no xtradata, so it ends up empty. The unmarked table has the column, and its
    // "kept" must survive just as it does from version 2.
    const cCase cases[] = {{"/*ver0001*/", false, ""}, {"/*ver0002*/", true, "kept"}, {"", true, "kept"}};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mMark);
        // The table from SetUp or from the previous case has to go first, as the CREATE TABLE
        // below has no IF NOT EXISTS. SQLite drops the table's indexes with it.
        ASSERT_TRUE(Exec("DROP TABLE qxyoutube_viewer"));
        std::string old = std::string("CREATE TABLE qxyoutube_viewer") + c.mMark +
                          "(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid VARCHAR (128), qxviewerid INTEGER, "
                          "roles INTEGER, nick VARCHAR (64), created DATETIME, firstvisited DATETIME, lastvisited "
                          "DATETIME, visitcount INTEGER, lastpart DATETIME, firstfollowed DATETIME, lastfollowed "
                          "DATETIME, lastunfollowed DATETIME, followcount INTEGER, firstsub DATETIME, lastsub DATETIME, "
                          "lasttimeout DATETIME, timeoutcount INTEGER, lasttransfer DATETIME, updated DATETIME, "
                          "isverified INTEGER";
        old += c.mWithXtra ? ", xtradata VARCHAR (2048))" : ")";
        ASSERT_TRUE(Exec(old));
        // The old table declares no foreign key, so the row can hold link 4 although this test
        // saves no such application viewer. The upgrade must carry the row over all the same.
        ASSERT_TRUE(Exec(std::string("INSERT INTO qxyoutube_viewer (viewerid, serviceid, qxviewerid, roles, nick, "
                                     "followcount, isverified") +
                         (c.mWithXtra ? ", xtradata) VALUES (7, 'UCx', 4, 9, 'Bob', 2, 1, 'kept')"
                                      : ") VALUES (7, 'UCx', 4, 9, 'Bob', 2, 1)")));
        ASSERT_TRUE(cYoutubeViewer::CreateTable(mC.Get()));
        const std::string sql = Select("SELECT sql AS v FROM sqlite_master WHERE name='qxyoutube_viewer'");
        // The old table has no collations, NOT NULL or foreign key, so an exact match shows that
        // the table was rebuilt and not merely given a new column.
        EXPECT_EQ(sql.substr(sql.find("qxyoutube_viewer")), kDefinition);
        // In SQL, joining anything to NULL gives NULL, so without ifnull the missing xtradata of
        // version 1 would blank the whole text.
        EXPECT_EQ(Select("SELECT viewerid||','||serviceid||','||qxviewerid||','||roles||','||nick||','||followcount||','"
                         "||isverified||','||ifnull(xtradata,'') AS v FROM qxyoutube_viewer"),
                  std::string("7,UCx,4,9,Bob,2,1,") + c.mXtra);
    }
    cZKString v1, v2;
    cYoutubeViewer::ListUpgradeColumns(1, v1);
    cYoutubeViewer::ListUpgradeColumns(2, v2);
    // The lists are comma-separated column names. Version 2 must add xtradata at the end and
    // change nothing before it.
    EXPECT_EQ(std::string(v2.GetString()), std::string(v1.GetString()) + ",xtradata");
}

TEST_F(YoutubeViewerTable, SavesLoadsAndWalks) {
    cYoutubeViewer a = Add("UCa", "Ann");
    EXPECT_NE(a.GetViewerId(), 0u);
    EXPECT_NE(Select("SELECT created AS v FROM qxyoutube_viewer WHERE serviceid='UCa'"), "");
    // A first save fills created and leaves updated NULL; the save after the rename below is the
    // one that sets it.
    EXPECT_EQ(Select("SELECT ifnull(updated,'null') AS v FROM qxyoutube_viewer WHERE serviceid='UCa'"), "null");

    // A load and a save keep what the row holds: the verification mark and the follow columns.
    ASSERT_TRUE(Exec("UPDATE qxyoutube_viewer SET isverified=1, firstfollowed='2024-01-02 00:00:00', followcount=3 "
                     "WHERE serviceid='UCa'"));
    cYoutubeViewer loaded;
    ASSERT_TRUE(loaded.SelectByServiceId(cZKString("UCa")));
    EXPECT_TRUE(loaded.mIsVerified.Get());
    loaded.mNick.SetCut(cZKString("Ann Renamed"));
    ASSERT_TRUE(loaded.Save());
    EXPECT_EQ(Select("SELECT nick||','||isverified||','||firstfollowed||','||followcount AS v FROM qxyoutube_viewer "
                     "WHERE serviceid='UCa'"),
              "Ann Renamed,1,2024-01-02 00:00:00,3");
    EXPECT_NE(Select("SELECT ifnull(updated,'null') AS v FROM qxyoutube_viewer WHERE serviceid='UCa'"), "null");

    // A 70-byte name of two-byte letters keeps 32 whole letters (64 bytes).
    std::string longName;
    for (int i = 0; i < 35; ++i) longName += "\xC3\xA9";
    loaded.mNick.SetCut(cZKString(longName.c_str()));
    ASSERT_TRUE(loaded.Save());
    EXPECT_EQ(Select("SELECT nick AS v FROM qxyoutube_viewer WHERE serviceid='UCa'"), longName.substr(0, 64));

    cYoutubeViewer b = Add("UCb", "Ben");
    cYoutubeViewer c = Add("UCc", "Cy");
    cYoutubeViewer walker;
    std::vector<std::string> seen;
    // The walk loads each row into walker itself, and the callback reads it from there. Rows come
    // in the order of their ids, which here is the order they were added.
    EXPECT_TRUE(walker.SelectAll(0, [&] { seen.push_back(walker.GetServiceId().GetString()); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"UCa", "UCb", "UCc"}));
    seen.clear();
    // The start id is left out of the walk: after Ann's id the first row is UCb. Setting mStop
    // ends the walk after that row, and the result is still true.
    EXPECT_TRUE(walker.SelectAll(a.GetViewerId(), [&] {
        seen.push_back(walker.GetServiceId().GetString());
        walker.mStop = true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"UCb"}));
    // No row follows the last id, so the walk returns false without a callback. The one entry
    // counted next is the "UCb" left from the walk before.
    EXPECT_FALSE(walker.SelectAll(c.GetViewerId(), [&] { seen.push_back("called"); }));
    EXPECT_EQ(seen.size(), 1u);

    cYoutubeViewer byId, byLink;
    ASSERT_TRUE(byId.SelectById(b.GetViewerId()));
    ASSERT_TRUE(byLink.SelectByQXViewerId(b.GetId()));
    EXPECT_EQ(std::string(byLink.GetNick().GetString()), "Ben");
    EXPECT_EQ(byId.GetId(), b.GetId());
}

TEST_F(YoutubeViewerTable, RoleChangesWriteTheRolesOnly) {
    cYoutubeViewer v = Add("UCr", "Rita", 1);
    // Clears the lines logged so far, so that the log checks below look at what the steps write.
    ClearLines();
    struct cStep {
        bool (cYoutubeViewer::*mOp)();
        bool mResult;
        const char* mRoles;  // stored afterwards
        const char* mLog;    // a line that must appear ("" none)
    };
    // The steps share one viewer, so each expected value follows from the one before. From 1,
    // follower adds 2 (3), subscriber adds 4 (7) and moderator adds 8 (15); clearing takes the
    // same amounts off, as in 15 - 4 = 11. Setting a role already held returns true, while
    // clearing one not held returns false.
    const cStep steps[] = {
        {&cYoutubeViewer::SetFollower, true, "3", ""},
        {&cYoutubeViewer::SetFollower, true, "3", ""},  // already a follower: nothing written
        {&cYoutubeViewer::SetSubscriber, true, "7", ""},
        {&cYoutubeViewer::SetModerator, true, "15", "cYoutubeViewer Rita is now a mod"},
        {&cYoutubeViewer::ClearSubscriber, true, "11", "cYoutubeViewer Rita has unsubscribed"},
        {&cYoutubeViewer::ClearSubscriber, false, "11", ""},
        {&cYoutubeViewer::ClearModerator, true, "3", ""},
        {&cYoutubeViewer::ClearFollower, true, "1", ""},
        {&cYoutubeViewer::ClearFollower, false, "1", ""},
    };
    for (const cStep& s : steps) {
        EXPECT_EQ((v.*s.mOp)(), s.mResult);
        EXPECT_EQ(Select("SELECT roles AS v FROM qxyoutube_viewer WHERE serviceid='UCr'"), s.mRoles);
        if (s.mLog[0] != 0) {
            EXPECT_TRUE(LogContains(s.mLog)) << s.mLog;
        }
    }
    // The follower role was set and cleared above, yet the follow date and count are still what
    // the first save stored: these calls leave the follow columns alone.
    EXPECT_EQ(Select("SELECT ifnull(firstfollowed,'null')||','||ifnull(followcount,'null') AS v FROM "
                     "qxyoutube_viewer WHERE serviceid='UCr'"),
              "2006-11-16 00:00:00,0");
    // The application's role change reaches the YouTube row through the hooks.
    cQXViewer person;
    ASSERT_TRUE(person.SelectById(v.GetId()));
    // v is passed along so that its own row changes too. The steps left it at 1, and the
    // moderator's 8 makes 9.
    EXPECT_TRUE(person.ApplyRoleChange(cIQXViewer::kChangeMod, &v));
    EXPECT_EQ(Select("SELECT roles AS v FROM qxyoutube_viewer WHERE serviceid='UCr'"), "9");
}

TEST_F(YoutubeViewerTable, DeletingTheApplicationViewerRemovesTheRow) {
    cYoutubeViewer v = Add("UCd", "Dee");
    // The id is the application viewer's and not the YouTube row's key. The table's ON DELETE
    // CASCADE covers this case, but SQLite acts on it only while foreign keys are switched on for
    // the connection.
    ASSERT_TRUE(cQXViewer::DeleteById(v.GetId()));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxyoutube_viewer"), "0");
}

}  // namespace
