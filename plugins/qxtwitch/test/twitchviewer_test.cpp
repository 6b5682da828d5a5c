// The Twitch viewer table: upgrades, loads and saves, the unique link and the role changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "twitch_test_support.h"

namespace {

using twitchtest::TwitchDbTest;

class TwitchViewerTable : public TwitchDbTest {
protected:
    // A stored Twitch row linked to a new application viewer.
    twitch::viewer Stored(const char* nick, const char* serviceId, uint32 roles = 1) {
        cQXViewer app;
        app.mNick.Set(nick);
        app.mService.Set("twitch");
        app.mServiceId.Set(serviceId);
        EXPECT_TRUE(app.GenerateToken());
        EXPECT_TRUE(app.Save());
        twitch::viewer v;
        v.mQXViewerId.Set(app.GetId());
        v.mNick.Set(nick);
        v.mDisplayName.Set(nick);
        v.mServiceId.Set(serviceId);
        v.SetRoles(roles);
        EXPECT_TRUE(v.Save());
        return v;
    }
};

const char* const kV1 =
    "CREATE TABLE qxtwitch_viewer/*ver0001*/(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid VARCHAR (128), "
    "qxviewerid INTEGER, roles INTEGER, nick VARCHAR (64) COLLATE NOCASE, displayname VARCHAR (64) COLLATE NOCASE, "
    "firstvisited DATETIME, lastvisited INTEGER, visitcount INTEGER DEFAULT 1, lastpart DATETIME, firstfollowed "
    "DATETIME, lastfollowed DATETIME, lastunfollowed DATETIME, followcount INTEGER, subcount INTEGER, firstsub "
    "DATETIME, lastsub DATETIME, lasttimeout DATETIME, timeoutcount INTEGER, lasttransfer DATETIME, isnotified "
    "INTEGER, created DATETIME);";

std::string WithData(const char* marker) {
    std::string sql = std::string("CREATE TABLE qxtwitch_viewer") + marker +
                      "(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid VARCHAR (128), qxviewerid INTEGER, "
                      "roles INTEGER, nick VARCHAR (64) COLLATE NOCASE, displayname VARCHAR (64) COLLATE NOCASE, "
                      "firstvisited DATETIME, lastvisited INTEGER, visitcount INTEGER DEFAULT 1, lastpart DATETIME, "
                      "firstfollowed DATETIME, lastfollowed DATETIME, lastunfollowed DATETIME, followcount INTEGER, "
                      "subcount INTEGER, firstsub DATETIME, lastsub DATETIME, lasttimeout DATETIME, timeoutcount "
                      "INTEGER, lasttransfer DATETIME, isnotified INTEGER, created DATETIME, xtradata VARCHAR (2048));";
    return sql;
}

struct cUpgradeCase {
    const char* mName;
    std::string mCreate;
    std::string mInsert;
    std::string mXtraAfter;
    bool mRebuilt;
};

const std::string kRow = "INSERT INTO qxtwitch_viewer(viewerid, serviceid, qxviewerid, roles, nick, subcount";

class TwitchViewerUpgrade : public TwitchDbTest, public ::testing::WithParamInterface<cUpgradeCase> {};

TEST_P(TwitchViewerUpgrade, OlderTablesAreRebuiltKeepingTheirRows) {
    const cUpgradeCase& c = GetParam();
    // A rebuild drops the table's other indexes: the marker index tells whether it happened.
    ASSERT_TRUE(Cli(c.mCreate + c.mInsert + "CREATE INDEX marker_idx ON qxtwitch_viewer(nick);"));
    OpenService();
    std::string expected = twitch::viewer::GetCreateText().GetString();
    expected.replace(0, std::strlen("CREATE TABLE if not exists"), "CREATE TABLE");
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxtwitch_viewer'"), expected);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM sqlite_master WHERE name='marker_idx'"), c.mRebuilt ? "0" : "1");
    EXPECT_EQ(Select("SELECT viewerid||','||serviceid||','||qxviewerid||','||roles||','||nick||','||subcount "
                     "AS v FROM qxtwitch_viewer"),
              "5,77,9,3,Alice,4");
    EXPECT_EQ(Select("SELECT ifnull(xtradata,'NULL') AS v FROM qxtwitch_viewer"), c.mXtraAfter);
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name='twitch_viewer_qxviewerid_UIDX'"),
              "twitch_viewer_qxviewerid_UIDX");
    EXPECT_FALSE(LogContains("could not be upgraded"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, TwitchViewerUpgrade,
    ::testing::Values(
        cUpgradeCase{"v1", kV1, kRow + ") VALUES(5,'77',9,3,'Alice',4);", "NULL", true},
        cUpgradeCase{"v2", WithData("/*ver0002*/"), kRow + ",xtradata) VALUES(5,'77',9,3,'Alice',4,'x');", "x", true},
        cUpgradeCase{"untagged", WithData(""), kRow + ",xtradata) VALUES(5,'77',9,3,'Alice',4,'x');", "x", true},
        cUpgradeCase{"v3", twitch::viewer::GetCreateText().GetString() + std::string(";"),
                     kRow + ",xtradata) VALUES(5,'77',9,3,'Alice',4,'x');", "x", false}),
    [](const ::testing::TestParamInfo<cUpgradeCase>& info) { return std::string(info.param.mName); });

TEST_F(TwitchViewerTable, SaveInsertsThenUpdatesAndLoadsBack) {
    OpenService();
    twitch::viewer v = Stored("Alice", "1001", 1);
    ASSERT_NE(v.GetViewerId(), 0u);
    EXPECT_EQ(Select("SELECT visitcount||','||isnotified||','||(firstvisited IS NOT NULL)||','||(created IS NOT "
                     "NULL)||','||(lastvisited IS NOT NULL) AS v FROM qxtwitch_viewer"),
              "1,0,1,1,1");
    // Dates are UTC "YYYY-MM-DD HH:MM:SS".
    EXPECT_EQ(Select("SELECT length(created) AS v FROM qxtwitch_viewer"), "19");

    twitch::viewer byId;
    ASSERT_TRUE(byId.SelectById(v.GetViewerId()));
    EXPECT_EQ(std::string(byId.GetNick().GetString()), "Alice");
    EXPECT_EQ(byId.GetId(), v.GetId());
    byId.mDisplayName.Set("AliceD");
    byId.mIsNotified.Set(1);
    ASSERT_TRUE(byId.Save());
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer"), "1");
    EXPECT_EQ(Select("SELECT displayname||','||isnotified AS v FROM qxtwitch_viewer"), "AliceD,1");

    twitch::viewer byLink;
    ASSERT_TRUE(byLink.SelectByQXViewerId(v.GetId()));
    EXPECT_EQ(byLink.GetViewerId(), v.GetViewerId());
    EXPECT_TRUE(twitch::viewer::Delete(v.GetViewerId()));
    EXPECT_FALSE(byLink.SelectById(v.GetViewerId()));
    EXPECT_FALSE(twitch::viewer::Delete(0));
}

TEST_F(TwitchViewerTable, LookupsNickIgnoresCaseServiceIdIsExact) {
    OpenService();
    Stored("MixedCase", "42");
    struct cCase {
        const char* mName;
        bool (*mLookup)(twitch::viewer&);
        bool mFound;
    };
    const std::vector<cCase> cases = {
        {"nick other case", [](twitch::viewer& v) { return v.SelectByNick(cZKString("mixedcase")); }, true},
        {"nick exact", [](twitch::viewer& v) { return v.SelectByNick(cZKString("MixedCase")); }, true},
        {"nick other", [](twitch::viewer& v) { return v.SelectByNick(cZKString("mixed")); }, false},
        {"empty nick", [](twitch::viewer& v) { return v.SelectByNick(cZKString()); }, false},
        {"service id exact", [](twitch::viewer& v) { return v.SelectByServiceId(cZKString("42")); }, true},
        {"service id padded", [](twitch::viewer& v) { return v.SelectByServiceId(cZKString("42 ")); }, false},
        {"service id prefix", [](twitch::viewer& v) { return v.SelectByServiceId(cZKString("4")); }, false},
        {"empty service id", [](twitch::viewer& v) { return v.SelectByServiceId(cZKString()); }, false},
        {"id 0", [](twitch::viewer& v) { return v.SelectById(0); }, false},
        {"link 0", [](twitch::viewer& v) { return v.SelectByQXViewerId(0); }, false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mName);
        twitch::viewer v;
        EXPECT_EQ(c.mLookup(v), c.mFound);
        EXPECT_EQ(v.GetViewerId() != 0, c.mFound) << "a failed lookup leaves the record unchanged";
    }
}

TEST_F(TwitchViewerTable, ChatLookupsReadAnIndex) {
    OpenService();
    ASSERT_TRUE(twitch::viewer::CreateTable(mC.Get()));  // a second start keeps the indexes
    struct cCase {
        const char* mWhere;
        const char* mIndex;
    };
    const std::vector<cCase> cases = {
        {"nick=?", "USING INDEX twitch_viewer_nick_IDX"},
        {"serviceid=?", "USING INDEX twitch_viewer_serviceid_IDX"},
        {"qxviewerid=?", "USING INDEX twitch_viewer_qxviewerid_UIDX"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhere);
        const std::string plan =
            dbtest::QueryPlan(mC->GetHandle(), std::string("SELECT * FROM qxtwitch_viewer WHERE ") + c.mWhere);
        EXPECT_NE(plan.find(c.mIndex), std::string::npos) << plan;
    }
}

TEST_F(TwitchViewerTable, TheUniqueLinkRefusesASecondRow) {
    OpenService();
    twitch::viewer first = Stored("Bob", "7");
    twitch::viewer second;
    second.mQXViewerId.Set(first.GetId());
    second.mNick.Set("Bob2");
    second.mServiceId.Set("8");
    EXPECT_FALSE(second.Save());
    EXPECT_EQ(second.GetViewerId(), 0u);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxtwitch_viewer"), "1");
}

TEST_F(TwitchViewerTable, SelectAllCountsTheTableAndWalksRows) {
    OpenService();
    twitch::viewer none;
    EXPECT_FALSE(none.SelectAll(cDBPredicate(), {}));
    EXPECT_EQ(none.mRowCount, 0u);
    Stored("a1", "1");
    Stored("a2", "2");
    Stored("a3", "3");
    twitch::viewer v;
    int rows = 0;
    EXPECT_TRUE(v.SelectAll(cDBPredicate(), [&] { return ++rows < 2; }));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(v.mRowCount, 3u);
    twitch::viewer last;
    EXPECT_TRUE(last.SelectAll(cDBPredicate(), {}));
    EXPECT_EQ(std::string(last.GetNick().GetString()), "a3");
}

TEST_F(TwitchViewerTable, RoleChangesCountStoreAndLog) {
    OpenService();
    twitch::viewer v = Stored("Carol", "9");
    ClearLines();
    EXPECT_TRUE(v.OnFollow());
    EXPECT_EQ(v.mFollowCount.Get(), 1u);
    EXPECT_TRUE(LogContains("Carol first follow"));
    EXPECT_EQ(Select("SELECT roles||','||followcount||','||(firstfollowed IS NOT NULL) AS v FROM qxtwitch_viewer"),
              "3,1,1");
    EXPECT_TRUE(v.OnFollow());  // already a follower: nothing changes
    EXPECT_EQ(v.mFollowCount.Get(), 1u);
    EXPECT_TRUE(v.OnUnfollow());
    EXPECT_FALSE(v.OnUnfollow());
    EXPECT_EQ(Select("SELECT roles||','||(lastunfollowed IS NOT NULL) AS v FROM qxtwitch_viewer"), "1,1");
    ClearLines();
    EXPECT_TRUE(v.OnFollow());
    EXPECT_EQ(v.mFollowCount.Get(), 2u);
    EXPECT_TRUE(LogContains("Carol re-follow"));

    ClearLines();
    EXPECT_TRUE(v.OnSubscribe());
    EXPECT_TRUE(LogContains("Carol first sub"));
    EXPECT_EQ(v.mSubCount.Get(), 1u);
    EXPECT_TRUE(v.OnUnsubscribe());
    EXPECT_TRUE(LogContains("Carol has unsubscribed"));
    EXPECT_FALSE(v.OnUnsubscribe());
    EXPECT_TRUE(v.OnSubscribe());
    EXPECT_TRUE(LogContains("Carol re-sub"));

    ClearLines();
    EXPECT_TRUE(v.OnMod());
    EXPECT_TRUE(LogContains("Carol is now a mod"));
    EXPECT_EQ(Select("SELECT roles AS v FROM qxtwitch_viewer"), "15");
    EXPECT_TRUE(v.OnUnmod());
    EXPECT_FALSE(v.OnUnmod());
    EXPECT_EQ(Select("SELECT roles AS v FROM qxtwitch_viewer"), "7");
}

TEST_F(TwitchViewerTable, ApplicationRoleChangeReachesTheTwitchRow) {
    OpenService();
    twitch::viewer v = Stored("Dave", "10");
    cQXViewer app;
    ASSERT_TRUE(app.SelectById(v.GetId()));
    EXPECT_TRUE(app.ApplyRoleChange(cIQXViewer::kChangeFollow, &v));
    EXPECT_EQ(Select("SELECT roles||','||followcount AS v FROM qxtwitch_viewer"), "3,1");
    EXPECT_EQ(Select("SELECT roles AS v FROM qxviewer"), "2");
    EXPECT_TRUE(app.ApplyRoleChange(cIQXViewer::kChangeViewer, &v));  // column-aware: no updated column
    EXPECT_EQ(Select("SELECT roles AS v FROM qxtwitch_viewer"), "3");
}

TEST_F(TwitchViewerTable, UnsavedRecordsWriteNothing) {
    OpenService();
    twitch::viewer v;
    v.mNick.Set("Nobody");
    EXPECT_FALSE(v.UpdateFollow());
    EXPECT_FALSE(v.OnFollow());  // the follow update of an unsaved record fails
}

TEST_F(TwitchViewerTable, DeletingTheApplicationViewerDeletesTheTwitchRow) {
    OpenService();
    twitch::viewer keep = Stored("Keep", "1");
    twitch::viewer gone = Stored("Gone", "2");
    ASSERT_TRUE(cQXViewer::DeleteById(gone.GetId()));
    EXPECT_EQ(Select("SELECT nick AS v FROM qxtwitch_viewer"), "Keep");
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "Keep");
}

TEST_F(TwitchViewerTable, LoginAndLogoutStoreAVisit) {
    OpenService();
    twitch::viewer v = Stored("Eve", "3");
    ASSERT_TRUE(v.SelectById(v.GetViewerId()));
    EXPECT_TRUE(v.UpdateLogin());
    EXPECT_EQ(v.mVisitCount.Get(), 2u);
    EXPECT_TRUE(v.UpdateLogout());
    EXPECT_EQ(Select("SELECT visitcount||','||(lastpart IS NOT NULL) AS v FROM qxtwitch_viewer"), "2,1");
}

}  // namespace
