// The DLive viewer table on a real SQLite file: its definition, upgrades, the nick index, loads,
// saves, the walk, the visit stamps and the role hooks.
#include <gtest/gtest.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "dliveviewer_model.h"
#include "dliveviewer_queries.h"
#include "qxconnector_rows.h"

namespace {

class DLiveViewerTable : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        qxconnectors::ClearViewerTables();
        OpenService();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        ASSERT_TRUE(dlive::viewer::CreateTable(mC.Get()));
    }
    void TearDown() override {
        qxconnectors::ClearViewerTables();
        TableTestBase::TearDown();
    }
    // An application viewer and its DLive row.
    dlive::viewer Add(const char* nick, const char* account, uint32 roles = 1) {
        cQXViewer person;
        person.mNick.Set(nick);
        person.mService.Set("qxdlive");
        person.mServiceId.Set(account);
        EXPECT_TRUE(person.Save());
        dlive::viewer v;
        v.mNick.Set(nick);
        v.mServiceId.Set(account);
        v.mRoles.Set(roles);
        v.mQXViewerId.Set(person.GetId());
        EXPECT_TRUE(v.Save());
        return v;
    }
    std::string Row(const std::string& columns, const std::string& where) {
        return Select("SELECT " + columns + " AS v FROM qxdlive_viewer WHERE " + where);
    }
};

const char* kDefinition =
    "CREATE TABLE qxdlive_viewer/*ver0003*/(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, roles INTEGER, nick VARCHAR "
    "(64) NOT NULL COLLATE NOCASE, serviceid UNSIGNED BIG INT, created DATETIME, qxviewerid INTEGER, firstvisited "
    "DATETIME, lastvisited INTEGER, visitcount INTEGER DEFAULT 1, lastpart DATETIME, firstfollowed DATETIME, "
    "lastfollowed DATETIME, lastunfollowed DATETIME, followcount INTEGER, firstsub DATETIME, lastsub DATETIME, "
    "lasttimeout DATETIME, timeoutcount INTEGER, lasttransfer DATETIME, xtradata VARCHAR (2048), FOREIGN KEY "
    "(qxviewerid) REFERENCES qxviewer (qxviewerid) ON UPDATE CASCADE ON DELETE CASCADE)";

TEST_F(DLiveViewerTable, DefinitionIndexAndNickCase) {
    EXPECT_EQ(std::string(dlive::viewer::GetCreateText().GetString()),
              std::string("CREATE TABLE if not exists qxdlive_viewer") + (kDefinition + 27));
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxdlive_viewer'"), kDefinition);
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxdlive_viewer' AND sql "
                     "IS NOT NULL"),
              "beam_viewer_nick_UIDX");
    Add("bob", "11");
    // A second start leaves table and rows alone.
    ASSERT_TRUE(dlive::viewer::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxdlive_viewer"), "1");
    dlive::viewer twin;
    twin.mNick.Set("Bob");
    twin.mServiceId.Set("12");
    twin.mQXViewerId.Set(99);
    EXPECT_FALSE(twin.Save());
    EXPECT_TRUE(twin.mViewerId.IsNull());
    dlive::viewer found;
    ASSERT_TRUE(found.SelectByNick(cZKString("BOB")));
    EXPECT_EQ(std::string(found.GetNick().GetString()), "bob");
}

TEST_F(DLiveViewerTable, OlderTablesAreRebuiltWithTheirRows) {
    struct cCase {
        const char* mMark;  // version mark of the old table ("" none)
        bool mWithXtra;
        const char* mXtra;  // xtradata after the rebuild
    };
    const cCase cases[] = {{"/*ver0001*/", false, ""}, {"", true, "kept"}};
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mMark);
        ASSERT_TRUE(Exec("DROP TABLE qxdlive_viewer"));
        std::string old = std::string("CREATE TABLE qxdlive_viewer") + c.mMark +
                          "(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, roles INTEGER, nick VARCHAR (64), serviceid "
                          "UNSIGNED BIG INT, created DATETIME, qxviewerid INTEGER, firstvisited DATETIME, lastvisited "
                          "INTEGER, visitcount INTEGER, lastpart DATETIME, firstfollowed DATETIME, lastfollowed "
                          "DATETIME, lastunfollowed DATETIME, followcount INTEGER, firstsub DATETIME, lastsub "
                          "DATETIME, lasttimeout DATETIME, timeoutcount INTEGER, lasttransfer DATETIME";
        old += c.mWithXtra ? ", xtradata VARCHAR (2048))" : ")";
        ASSERT_TRUE(Exec(old));
        ASSERT_TRUE(Exec(std::string("INSERT INTO qxdlive_viewer (viewerid, roles, nick, serviceid, qxviewerid, "
                                     "visitcount, followcount") +
                         (c.mWithXtra ? ", xtradata) VALUES (7, 3, 'Zed', 42, 4, 6, 2, 'kept')"
                                      : ") VALUES (7, 3, 'Zed', 42, 4, 6, 2)")));
        ASSERT_TRUE(dlive::viewer::CreateTable(mC.Get()));
        EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxdlive_viewer'"), kDefinition);
        EXPECT_EQ(Row("viewerid||','||roles||','||nick||','||serviceid||','||qxviewerid||','||visitcount||','||"
                      "followcount||','||ifnull(xtradata,'')",
                      "1"),
                  std::string("7,3,Zed,42,4,6,2,") + c.mXtra);
    }
    cZKString v1, v2;
    dlive::viewer::ListUpgradeColumns(1, v1);
    dlive::viewer::ListUpgradeColumns(2, v2);
    EXPECT_EQ(std::string(v2.GetString()), std::string(v1.GetString()) + ",xtradata");
}

TEST_F(DLiveViewerTable, LoadsAndSaves) {
    dlive::viewer none;
    EXPECT_FALSE(none.SelectById(0));
    EXPECT_FALSE(none.SelectByQXViewerId(0));
    EXPECT_FALSE(none.SelectByServiceId(0));
    EXPECT_FALSE(none.SelectByNick(cZKString()));

    dlive::viewer big = Add("Big", "5000000000");
    EXPECT_EQ(Row("serviceid||','||typeof(serviceid)||','||visitcount||','||(firstvisited IS NOT NULL)||','||"
                  "(created IS NOT NULL)||','||ifnull(lastvisited,'null')||','||ifnull(followcount,'null')",
                  "nick='Big'"),
              "5000000000,integer,1,1,1,null,null");
    dlive::viewer byAccount;
    ASSERT_TRUE(byAccount.SelectByServiceId(5000000000ull));
    EXPECT_EQ(byAccount.GetViewerId(), big.GetViewerId());
    EXPECT_EQ(byAccount.GetId(), big.GetId());
    EXPECT_FALSE(byAccount.SelectByServiceId(705032704ull));  // the same id cut to 32 bits
    dlive::viewer byId, byLink;
    ASSERT_TRUE(byId.SelectById(big.GetViewerId()));
    ASSERT_TRUE(byLink.SelectByQXViewerId(big.GetId()));
    EXPECT_EQ(std::string(byLink.GetNick().GetString()), "Big");
    EXPECT_EQ(byId.mVisitCount.Get(), 1u);

    // A second save writes roles, link, account and nick only.
    ASSERT_TRUE(Exec("UPDATE qxdlive_viewer SET followcount=3, visitcount=4 WHERE nick='Big'"));
    byId.mRoles.Set(9);
    byId.mNick.Set("Bigger");
    byId.mServiceId.Set("77");
    byId.mQXViewerId.Set(123);
    byId.mFollowCount.Set(8);
    byId.mVisitCount.Set(8);
    ASSERT_TRUE(byId.Save());
    EXPECT_EQ(Row("roles||','||nick||','||serviceid||','||qxviewerid||','||followcount||','||visitcount",
                  "viewerid=" + std::to_string(big.GetViewerId())),
              "9,Bigger,77,123,3,4");

    // A login counts one more visit in the record and the row.
    dlive::viewer again;
    ASSERT_TRUE(again.SelectById(big.GetViewerId()));
    ASSERT_TRUE(again.UpdateLogin());
    EXPECT_EQ(again.mVisitCount.Get(), 5u);
    EXPECT_EQ(Row("visitcount||','||(lastvisited IS NOT NULL)||','||ifnull(lastpart,'null')",
                  "viewerid=" + std::to_string(big.GetViewerId())),
              "5,1,null");
    ASSERT_TRUE(again.UpdateLogout());
    EXPECT_EQ(Row("lastpart IS NOT NULL", "viewerid=" + std::to_string(big.GetViewerId())), "1");
}

TEST_F(DLiveViewerTable, WalksRowsInOrder) {
    dlive::viewer walker;
    int calls = 0;
    EXPECT_FALSE(walker.SelectAll(0, [&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    for (int id : {3, 7, 9})
        ASSERT_TRUE(Exec("INSERT INTO qxdlive_viewer (viewerid, nick, serviceid, qxviewerid) VALUES (" +
                         std::to_string(id) + ", 'n" + std::to_string(id) + "', " + std::to_string(id * 10) + ", " +
                         std::to_string(id) + ")"));
    struct cCase {
        uint32 mAfter;
        bool mStopAtFirst;
        bool mStopBefore;
        std::vector<uint32> mSeen;
    };
    const cCase cases[] = {{0, false, false, {3, 7, 9}},
                           {7, false, false, {9}},
                           {0, true, false, {3}},
                           {0, false, true, {3}},
                           {9, false, false, {}}};
    for (const cCase& c : cases) {
        dlive::viewer w;
        w.mStop = c.mStopBefore;
        std::vector<uint32> seen;
        const bool any = w.SelectAll(c.mAfter, [&] {
            seen.push_back(w.GetViewerId());
            if (c.mStopAtFirst) w.mStop = true;
        });
        EXPECT_EQ(seen, c.mSeen) << c.mAfter;
        EXPECT_EQ(any, !c.mSeen.empty());
    }
}

TEST_F(DLiveViewerTable, RoleHooksWriteTheDLiveRow) {
    dlive::viewer v = Add("Rita", "500", 1);
    const std::string where = "nick='Rita'";
    ClearLines();
    EXPECT_TRUE(v.OnFollow());
    EXPECT_EQ(Row("roles||','||followcount||','||(firstfollowed IS NOT NULL)||','||(lastfollowed IS NOT NULL)", where),
              "3,1,1,1");
    EXPECT_TRUE(LogContains("Rita first follow"));
    const std::string firstFollow = Row("firstfollowed", where);

    ClearLines();
    EXPECT_TRUE(v.OnFollow());  // already a follower: nothing changes, nothing logged
    EXPECT_FALSE(LogContains("Rita"));
    EXPECT_EQ(Row("followcount", where), "1");

    EXPECT_TRUE(v.OnUnfollow());
    EXPECT_EQ(Row("roles||','||(lastunfollowed IS NOT NULL)", where), "1,1");
    EXPECT_FALSE(v.OnUnfollow());

    ClearLines();
    EXPECT_TRUE(v.OnFollow());
    EXPECT_TRUE(LogContains("Rita re-follow"));
    EXPECT_EQ(Row("roles||','||followcount", where), "3,2");
    EXPECT_EQ(Row("firstfollowed", where), firstFollow);

    struct cStep {
        bool (dlive::viewer::*mOp)();
        bool mResult;
        const char* mRoles;
        const char* mLog;
    };
    const cStep steps[] = {
        {&dlive::viewer::OnSubscribe, true, "7", ""},
        {&dlive::viewer::OnSubscribe, true, "7", ""},
        {&dlive::viewer::OnMod, true, "15", "Rita is now a mod"},
        {&dlive::viewer::OnMod, true, "15", ""},
        {&dlive::viewer::OnUnsubscribe, true, "11", "Rita has unsubscribed"},
        {&dlive::viewer::OnUnsubscribe, false, "11", ""},
        {&dlive::viewer::OnUnmod, true, "3", ""},
        {&dlive::viewer::OnUnmod, false, "3", ""},
    };
    for (const cStep& s : steps) {
        ClearLines();
        EXPECT_EQ((v.*s.mOp)(), s.mResult);
        EXPECT_EQ(Row("roles", where), s.mRoles);
        if (s.mLog[0] != 0) {
            EXPECT_TRUE(LogContains(s.mLog)) << s.mLog;
        }
    }
    EXPECT_EQ(Row("ifnull(firstsub,'null')||','||ifnull(lastsub,'null')", where), "null,null");

    // The follow columns read back into a loaded record.
    dlive::viewer loaded;
    ASSERT_TRUE(loaded.SelectByNick(cZKString("rita")));
    EXPECT_EQ(loaded.mFollowCount.Get(), 2u);
    EXPECT_FALSE(loaded.mFirstFollowed.IsNull());
    EXPECT_FALSE(loaded.mLastUnfollowed.IsNull());

    // Without a link the roles change in memory only.
    dlive::viewer loose;
    loose.mRoles.Set(1);
    EXPECT_FALSE(loose.OnFollow());
    EXPECT_EQ(loose.GetRoles(), 3u);
    EXPECT_FALSE(loose.OnMod());

    // The application's role change reaches the DLive row through the hooks.
    cQXViewer person;
    ASSERT_TRUE(person.SelectById(v.GetId()));
    EXPECT_TRUE(person.ApplyRoleChange(cIQXViewer::kChangeMod, &v));
    EXPECT_EQ(Row("roles", where), "11");
}

TEST_F(DLiveViewerTable, DeletingTheApplicationViewerRemovesTheRow) {
    dlive::viewer v = Add("Dee", "9");
    ASSERT_TRUE(cQXViewer::DeleteById(v.GetId()));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxdlive_viewer"), "0");
}

}  // namespace
