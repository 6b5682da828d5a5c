// The viewer table through the database service: creation and upgrades, loads, saves, lists,
// notes and extra data.
#include "qxviewer_model.h"

#include <string>

#include "qxtables_test_support.h"
#include "qxviewer_queries.h"
#include "zkassert_capture.h"

namespace {

constexpr const char* kVersion1 =
    "CREATE TABLE qxviewer/*ver0001*/(qxviewerid INTEGER PRIMARY KEY AUTOINCREMENT, nick VARCHAR (64) COLLATE "
    "NOCASE, token VARCHAR (8) NOT NULL COLLATE RTRIM, notes VARCHAR (2048), xtradata VARCHAR (2048), roles "
    "INTEGER, created DATETIME, updated DATETIME)";
constexpr const char* kVersion2 =
    "CREATE TABLE qxviewer/*ver0002*/(qxviewerid INTEGER PRIMARY KEY AUTOINCREMENT, nick VARCHAR (64) COLLATE "
    "NOCASE, token VARCHAR (8) NOT NULL COLLATE RTRIM, notes VARCHAR (2048), xtradata VARCHAR (2048), roles "
    "INTEGER, created DATETIME, updated DATETIME, service VARCHAR (32) NOT NULL, serviceid VARCHAR (128) NOT "
    "NULL)";

class ViewerTableTest : public qxtest::TableTestBase {
protected:
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
    }
    // A stored viewer; its id.
    uint32 Add(const char* nick, uint32 roles = 1, const char* service = "", const char* serviceId = "") {
        cQXViewer v;
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        v.mService.Set(service);
        v.mServiceId.Set(serviceId);
        EXPECT_TRUE(v.Save());
        return v.GetId();
    }
};

// A connector's record: its own table, which declares no updated column.
class cConnectorViewer : public cQXViewer {
public:
    const char* GetTableName() const override { return "qxtwitch_viewer"; }
};

TEST_F(ViewerTableTest, CreateTableOnAFreshDatabaseMakesTheTableAndTheByIdQuery) {
    Open();
    const std::string sql = Select("SELECT sql AS v FROM sqlite_master WHERE name='qxviewer'");
    EXPECT_NE(sql.find("/*ver0003*/"), std::string::npos) << sql;
    EXPECT_NE(sql.find("serviceid VARCHAR (128) NOT NULL COLLATE RTRIM DEFAULT \"\""), std::string::npos) << sql;
    const uint32 id = Add("Alice", 1, "twitch", "1001");
    ASSERT_NE(id, 0u);
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(id));
    EXPECT_EQ(v.GetNick(), "Alice");
    EXPECT_EQ(v.GetService(), "twitch");
    EXPECT_EQ(v.GetServiceId(), "1001");
    EXPECT_FALSE(v.SelectById(0));
    EXPECT_FALSE(v.SelectById(id + 1));
    EXPECT_EQ(v.GetId(), id);  // a select that finds nothing leaves the record alone
    // The connectors' lookups by nick and by service id, and a new token's check, read an index.
    for (const char* where : {"nick=?", "service=? AND serviceid=?", "token=?"}) {
        SCOPED_TRACE(where);
        const std::string plan =
            dbtest::QueryPlan(mC->GetHandle(), std::string("SELECT * FROM qxviewer WHERE ") + where);
        EXPECT_NE(plan.find("USING INDEX qxviewer_"), std::string::npos) << plan;
    }

    ClearLines();
    EXPECT_TRUE(cQXViewer::CreateTable(mC.Get()));
    EXPECT_FALSE(LogContains("db::UpdateTable(qxviewer)"));
}

TEST_F(ViewerTableTest, AVersion1TableKeepsItsRowsAndGainsEmptyServiceColumns) {
    ASSERT_TRUE(ExecOnFile(kVersion1));
    ASSERT_TRUE(
        ExecOnFile("INSERT INTO qxviewer VALUES(7,'Bob','AbCdE','likes cats','{\"x\":1}',3,"
                   "'2020-01-02 03:04:05','2021-02-03 04:05:06')"));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxviewer VALUES(9,'Cid','','',NULL,1,'2020-01-02 03:04:05',NULL)"));
    Open();
    EXPECT_TRUE(LogContains("db::UpdateTable(qxviewer)"));
    EXPECT_EQ(Select("SELECT qxviewerid||','||nick||','||token||','||notes||','||xtradata||','||roles||','||created||"
                     "','||updated||','||quote(service)||','||quote(serviceid) AS v FROM qxviewer WHERE qxviewerid=7"),
              "7,Bob,AbCdE,likes cats,{\"x\":1},3,2020-01-02 03:04:05,2021-02-03 04:05:06,'',''");
    EXPECT_EQ(Select("SELECT quote(updated)||quote(xtradata) AS v FROM qxviewer WHERE qxviewerid=9"), "NULLNULL");
    EXPECT_NE(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxviewer'").find("/*ver0003*/"),
              std::string::npos);
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(7));  // registered after a rebuild too
    EXPECT_EQ(v.mUpdated.GetString(), "2021-02-03 04:05:06");
    // New rows continue after the kept ids.
    EXPECT_GT(Add("Dee"), 9u);
}

TEST_F(ViewerTableTest, AVersion2TableKeepsServiceAndServiceId) {
    ASSERT_TRUE(ExecOnFile(kVersion2));
    ASSERT_TRUE(
        ExecOnFile("INSERT INTO qxviewer VALUES(3,'Eve','QwErTy','n','d',9,'2020-01-02 03:04:05',"
                   "'2020-05-06 07:08:09','youtube','UC123')"));
    Open();
    EXPECT_TRUE(LogContains("db::UpdateTable(qxviewer)"));
    cQXViewer v;
    ASSERT_TRUE(v.SelectById(3));
    EXPECT_EQ(v.GetService(), "youtube");
    EXPECT_EQ(v.GetServiceId(), "UC123");
    EXPECT_EQ(v.GetRoles(), 9u);
    EXPECT_EQ(Select("SELECT notes||xtradata AS v FROM qxviewer"), "nd");
}

TEST_F(ViewerTableTest, AnUntaggedTableCountsAsVersion2AndBlanksAloneDoNotRebuild) {
    std::string untagged = kVersion2;
    untagged.erase(untagged.find("/*ver0002*/"), 11);
    ASSERT_TRUE(ExecOnFile(untagged));
    ASSERT_TRUE(
        ExecOnFile("INSERT INTO qxviewer VALUES(4,'Fay','','','',1,'2020-01-02 03:04:05',NULL,'discord',"
                   "'42')"));
    Open();
    EXPECT_TRUE(LogContains("db::UpdateTable(qxviewer)"));
    EXPECT_EQ(Select("SELECT service||serviceid AS v FROM qxviewer"), "discord42");

    // Same definition with other blanks around commas and parentheses: left alone.
    mC->Close();
    mOpen = false;
    dbtest::cConnectionRef again;
    ASSERT_TRUE(OpenConnection(again));
    ASSERT_TRUE(again->SimpleQuery(cZKString("DROP TABLE qxviewer"), true, nullptr));
    std::string spaced = cQXViewer::GetCreateText().GetString();
    spaced.replace(spaced.find("(qxviewerid"), 11, " ( qxviewerid");
    spaced.replace(spaced.find(", notes"), 7, " ,notes");
    ASSERT_TRUE(again->SimpleQuery(cZKString(spaced.c_str()), true, nullptr));
    ClearLines();
    EXPECT_TRUE(cQXViewer::CreateTable(again.Get()));
    EXPECT_FALSE(LogContains("db::UpdateTable(qxviewer)"));
    again->Close();
}

TEST_F(ViewerTableTest, SaveInsertsThenUpdatesOnlyRolesNickAndUpdated) {
    Open();
    cQXViewer v;
    v.mNick.Set("Gus");
    v.mToken.Set("TkTkTkTk");
    v.mService.Set("twitch");
    v.mServiceId.Set("77");
    v.mRoles.Set(1);
    ASSERT_TRUE(v.Save());
    const uint32 id = v.GetId();
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(v.mQXViewerId.IsNull());
    EXPECT_EQ(Select("SELECT nick||token||service||serviceid||roles||quote(updated)||quote(notes)||(created IS NOT "
                     "NULL) AS v FROM qxviewer"),
              "GusTkTkTkTktwitch771NULLNULL1");

    v.SetRoles(3);
    v.mNick.Set("Gustav");
    v.mToken.Set("Other");
    v.mNotes.Set("not stored by Save");
    v.mService.Set("youtube");
    v.mServiceId.Set("88");
    ASSERT_TRUE(v.Save());
    EXPECT_EQ(v.GetId(), id);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "1");
    EXPECT_EQ(Select("SELECT nick||token||service||serviceid||roles||quote(notes)||(updated IS NOT NULL) AS v FROM "
                     "qxviewer"),
              "GustavTkTkTkTktwitch773NULL1");

    // An id of 0 counts as unstored.
    cQXViewer zero;
    zero.mQXViewerId.Set(0);
    zero.mNick.Set("Hal");
    ASSERT_TRUE(zero.Save());
    EXPECT_NE(zero.GetId(), id);
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "2");
    // No token stores the empty text.
    EXPECT_EQ(Select("SELECT quote(token) AS v FROM qxviewer WHERE nick='Hal'"), "''");
}

TEST_F(ViewerTableTest, AFailedSaveIsReportedAndWritesNothing) {
    Open();
    cQXViewer v;
    v.mNick.Set(std::string(65, 'n').c_str());  // refused by the binder
    ClearLines();
    EXPECT_FALSE(v.Save());
    EXPECT_TRUE(LogContains("longer than its column holds"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "0");

    // The row went away behind the record's back: the change is stored nowhere.
    const uint32 id = Add("Ivy");
    ASSERT_TRUE(v.SelectById(id));
    ASSERT_TRUE(cQXViewer::DeleteById(id));
    v.SetRoles(0x8001);
    ClearLines();
    EXPECT_FALSE(v.Save());
    EXPECT_TRUE(LogContains("no viewer row has this id"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "0");

    // An over-long nick on an update keeps the stored one.
    const uint32 kept = Add("Jon");
    cQXViewer w;
    ASSERT_TRUE(w.SelectById(kept));
    w.mNick.Set(std::string(70, 'j').c_str());
    EXPECT_FALSE(w.Save());
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "Jon");
}

TEST_F(ViewerTableTest, LoadsByNickTokenAndServiceIdBindTheirKeys) {
    Open();
    const uint32 kim = Add("Kim", 1, "twitch", "500");
    const uint32 lou = Add("lou", 1, "youtube", "500");
    Add("", 1);
    ASSERT_TRUE(Exec("UPDATE qxviewer SET token='AbCd  ' WHERE qxviewerid=" + std::to_string(lou)));

    cQXViewer v;
    ASSERT_TRUE(v.SelectByNick(cZKString("KIM")));
    EXPECT_EQ(v.GetId(), kim);
    EXPECT_EQ(v.mUpdated.GetString(), "2006-11-16 00:00:00");  // never updated: NULL in the row
    EXPECT_FALSE(v.SelectByNick(cZKString("")));
    EXPECT_FALSE(v.SelectByNick(cZKString(std::string(65, 'k').c_str())));
    EXPECT_FALSE(v.SelectByNick(cZKString("Kim' OR '1'='1")));

    cQXViewer t;
    ASSERT_TRUE(t.SelectByToken(cZKString("AbCd")));  // trailing blanks aside
    EXPECT_EQ(t.GetId(), lou);
    EXPECT_FALSE(t.SelectByToken(cZKString("abcd")));  // letter case counts
    EXPECT_FALSE(t.SelectByToken(cZKString("AbCdAbCdA")));
    EXPECT_FALSE(t.SelectByToken(cZKString("")));

    // The same account id on two services: each service finds its own viewer.
    cQXViewer s;
    ASSERT_TRUE(s.SelectByServiceId(cZKString("youtube"), cZKString("500")));
    EXPECT_EQ(s.GetId(), lou);
    cQXViewer own;
    own.mService.Set("twitch");
    ASSERT_TRUE(own.SelectByServiceId(cZKString("500")));
    EXPECT_EQ(own.GetId(), kim);
    EXPECT_EQ(own.mRecordCount, 3u);
    cQXViewer none;
    EXPECT_FALSE(none.SelectByServiceId(cZKString("500")));  // no service named
    EXPECT_FALSE(none.SelectByServiceId(cZKString("twitch"), cZKString("")));
    EXPECT_FALSE(none.SelectByServiceId(cZKString("twitch"), cZKString("500\" OR \"\"=\"")));
    EXPECT_FALSE(none.SelectByServiceId(cZKString("twitch"), cZKString("1 OR 1=1")));
    EXPECT_EQ(none.GetId(), 0u);
}

TEST_F(ViewerTableTest, SelectAllReportsEveryViewerWhateverThePage) {
    Open();
    cQXViewer v;
    EXPECT_FALSE(v.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(v.mRecordCount, 0u);

    for (const char* nick : {"ann", "ben", "cat", "dan", "eve"}) Add(nick, 1);
    Add("zed", 2);
    std::string seen;
    cDBPredicate page(cZKString("nick"), cZKString("asc"), 2, 2);
    ASSERT_TRUE(v.SelectAll(page, [&] {
        seen += v.GetNick().GetString();
        return true;
    }));
    EXPECT_EQ(seen, "catdan");
    EXPECT_EQ(v.mRecordCount, 6u);

    // A condition with a bound value selects fewer rows; the total stays the table's.
    cDBPredicate roles;
    roles.mWhere = "roles=?";
    roles.AddWhereValue(cZKString("2"));
    seen.clear();
    ASSERT_TRUE(v.SelectAll(roles, [&] {
        seen += v.GetNick().GetString();
        return true;
    }));
    EXPECT_EQ(seen, "zed");
    EXPECT_EQ(v.mRecordCount, 6u);

    // The walk stops when the function says so; a null function stops after the first row.
    int rows = 0;
    ASSERT_TRUE(v.SelectAll(cDBPredicate(cZKString("nick"), cZKString("desc"), 0, 10), [&] {
        ++rows;
        return false;
    }));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(v.GetNick(), "zed");
    ASSERT_TRUE(v.SelectAll(cDBPredicate(cZKString("nick"), cZKString("asc"), 0, 10), nullptr));
    EXPECT_EQ(v.GetNick(), "ann");

    cDBPredicate nothing;
    nothing.mWhere = "nick=?";
    nothing.AddWhereValue(cZKString("nobody"));
    EXPECT_FALSE(v.SelectAll(nothing, [] { return true; }));
}

TEST_F(ViewerTableTest, TheGridTotalStaysExactThroughEveryKindOfWrite) {
    ASSERT_TRUE(ExecOnFile(kVersion1));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxviewer VALUES(9,'Cid','','',NULL,1,'2020-01-02 03:04:05',NULL)"));
    Open();
    auto total = [] {
        cQXViewer v;
        v.SelectGridPage(cDBPredicate(cZKString("nick"), cZKString("asc"), 0, 2), [] { return true; });
        return v.mRecordCount;
    };
    EXPECT_EQ(total(), 1u) << "the rows a rebuilt table kept";
    const uint32 ann = Add("ann");
    Add("ben", 2);
    Add("cat", 2);
    EXPECT_EQ(total(), 4u);
    cQXViewer v;
    ASSERT_TRUE(v.DeleteById(ann));
    EXPECT_EQ(total(), 3u);
    // Writes that bypass the model.
    ASSERT_TRUE(Exec("INSERT INTO qxviewer (nick, token, service, serviceid) VALUES('dan', 'T', '', '')"));
    ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE nick='ben'"));
    EXPECT_EQ(total(), 3u);
    EXPECT_EQ(Select("SELECT COUNT(1) AS v FROM qxviewer"), "3");
    // A condition still counts its own matches.
    cDBPredicate roles(cZKString("nick"), cZKString("asc"), 0, 10);
    roles.mWhere = "roles=?";
    roles.AddWhereValue(cZKString("2"));
    ASSERT_TRUE(v.SelectGridPage(roles, [] { return true; }));
    EXPECT_EQ(v.mRecordCount, 1u);
    // A count that went missing (the table written meanwhile) is made again at the next open.
    for (const char* loss : {"DROP TRIGGER qxviewer_rowcount_add", "DROP TRIGGER qxviewer_rowcount_remove",
                             "DELETE FROM qxviewer_rowcount"}) {
        SCOPED_TRACE(loss);
        ASSERT_TRUE(Exec(loss));
        ASSERT_TRUE(Exec("INSERT INTO qxviewer (nick, token, service, serviceid) VALUES('eve', 'E', '', '')"));
        ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE nick IN ('dan', 'cat')"));
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        EXPECT_EQ(total(), std::stoul(Select("SELECT COUNT(1) AS v FROM qxviewer")));
        ASSERT_TRUE(Exec("INSERT INTO qxviewer (nick, token, service, serviceid) VALUES('dan', 'D', '', '')"));
        EXPECT_EQ(total(), std::stoul(Select("SELECT COUNT(1) AS v FROM qxviewer")));
    }
}

// The nicks' trigram index follows every kind of write, is built from the rows of an earlier
// version's table, and is built again when one of its triggers went missing.
TEST_F(ViewerTableTest, TheNickTrigramIndexFollowsTheTableAndIsBuiltWhereMissing) {
    ASSERT_TRUE(ExecOnFile(kVersion1));
    ASSERT_TRUE(ExecOnFile("INSERT INTO qxviewer VALUES(9,'Cidney','','',NULL,1,'2020-01-02 03:04:05',NULL)"));
    Open();
    const auto found = [](const char* text) {
        cDBPredicate predicate(cZKString("nick"), cZKString("asc"), 0, 10);
        cQXViewer::NarrowToNicksContaining(predicate, cZKString(text));
        cQXViewer v;
        std::string nicks;
        v.SelectAllLikeNick(predicate, ZKDB::ContainsPattern(cZKString(text)), [&] {
            nicks += (nicks.empty() ? "" : " ") + std::string(v.GetNick().GetString());
            return true;
        });
        return nicks;
    };
    EXPECT_EQ(found("DNE"), "Cidney") << "the rows of the earlier table";
    const uint32 ann = Add("Annabel");
    Add("Bernadette", 2);
    EXPECT_EQ(found("nab"), "Annabel") << "a row not indexed yet";
    ASSERT_TRUE(cQXViewer::IndexNewNicks(1000));
    EXPECT_EQ(found("nab"), "Annabel");
    cQXViewer v;
    ASSERT_TRUE(v.DeleteById(ann));
    EXPECT_EQ(found("nab"), "");
    // Writes that bypass the model.
    ASSERT_TRUE(Exec("UPDATE qxviewer SET nick='Bernie' WHERE nick='Bernadette'"));
    EXPECT_EQ(found("ade"), "");
    EXPECT_EQ(found("rni"), "Bernie");
    for (const char* loss : {"DROP TRIGGER qxviewer_nick_trigram_add", "DROP TRIGGER qxviewer_nick_trigram_remove",
                             "DROP TRIGGER qxviewer_nick_trigram_change"}) {
        SCOPED_TRACE(loss);
        ASSERT_TRUE(Exec(loss));
        ASSERT_TRUE(Exec("INSERT INTO qxviewer (nick, token, service, serviceid) VALUES('Dorothea', 'D', '', '')"));
        ASSERT_TRUE(Exec("UPDATE qxviewer SET nick='Cidnee' WHERE nick='Cidney'"));
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
        EXPECT_EQ(found("oth"), "Dorothea");
        EXPECT_EQ(found("dne"), "Cidnee");
        ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE nick='Dorothea'"));
        ASSERT_TRUE(Exec("UPDATE qxviewer SET nick='Cidney' WHERE nick='Cidnee'"));
        EXPECT_EQ(found("oth"), "");
    }
}

// A kept count is trusted at open: the whole table is not counted again at every start.
TEST_F(ViewerTableTest, AKeptCountIsNotCountedAgainAtOpen) {
    Open();
    Add("ann");
    ASSERT_TRUE(Exec("UPDATE qxviewer_rowcount SET n = 40"));
    ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
    EXPECT_EQ(Select("SELECT n AS v FROM qxviewer_rowcount"), "40");
}

TEST_F(ViewerTableTest, SelectAllLikeNickCountsTheMatchesOfAllPages) {
    Open();
    for (const char* nick : {"sam1", "sam2", "sam3", "Sammy", "tom"}) Add(nick, 1);
    Add("sam9", 8);
    cQXViewer v;
    std::string seen;
    cDBPredicate page(cZKString("nick"), cZKString("asc"), 2, 2);
    ASSERT_TRUE(v.SelectAllLikeNick(page, cZKString("sam%"), [&] {
        seen += v.GetNick().GetString();
        seen += ",";
        return true;
    }));
    EXPECT_EQ(seen, "sam3,sam9,");
    EXPECT_EQ(v.mRecordCount, 5u);

    cDBPredicate mods;
    mods.mWhere = " AND roles=?";
    mods.AddWhereValue(cZKString("8"));
    seen.clear();
    ASSERT_TRUE(v.SelectAllLikeNick(mods, cZKString("SAM%"), [&] {
        seen += v.GetNick().GetString();
        return true;
    }));
    EXPECT_EQ(seen, "sam9");
    EXPECT_EQ(v.mRecordCount, 1u);
    EXPECT_FALSE(v.SelectAllLikeNick(cDBPredicate(), cZKString("x%"), [] { return true; }));
    EXPECT_FALSE(v.SelectAllLikeNick(cDBPredicate(), cZKString(""), [] { return true; }));
}

// An escaped '%' or '_' in the pattern matches only itself.
TEST_F(ViewerTableTest, SelectAllLikeNickHonoursEscapes) {
    Open();
    for (const char* nick : {"a_b", "axb", "50%off", "50poff", "back\\slash"}) Add(nick, 1);
    const struct {
        const char* pattern;
        const char* expected;
    } kCases[] = {
        {"%a\\_b%", "a_b"},
        {"%a_b%", "a_b,axb"},
        {"%50\\%%", "50%off"},
        {"%k\\\\s%", "back\\slash"},
    };
    for (const auto& c : kCases) {
        cQXViewer v;
        std::string seen;
        v.SelectAllLikeNick(cDBPredicate(cZKString("nick"), cZKString("asc"), 0, 10), cZKString(c.pattern), [&] {
            if (!seen.empty()) seen += ",";
            seen += v.GetNick().GetString();
            return true;
        });
        EXPECT_EQ(seen, c.expected) << c.pattern;
    }
}

// A grid page counts the viewers its filter matches, not the whole table.
TEST_F(ViewerTableTest, SelectGridPageCountsTheMatches) {
    Open();
    for (int i = 0; i < 12; ++i) Add(("kim" + std::to_string(i)).c_str(), 1);
    for (int i = 0; i < 5; ++i) Add(("lou" + std::to_string(i)).c_str(), 1);
    cDBPredicate filter;
    filter.mWhere = "nick LIKE ?";
    filter.AddWhereValue(cZKString("kim%"));
    filter.SetOrderBy(cZKString("nick"), cZKString("asc"));
    filter.SetLimit(10);
    cQXViewer v;
    int rows = 0;
    ASSERT_TRUE(v.SelectGridPage(filter, [&] {
        ++rows;
        return true;
    }));
    EXPECT_EQ(rows, 10);
    EXPECT_EQ(v.mRecordCount, 12u);
    ASSERT_TRUE(v.SelectGridPage(cDBPredicate(), nullptr));
    EXPECT_EQ(v.mRecordCount, 17u);
    cDBPredicate none;
    none.mWhere = "nick LIKE ?";
    none.AddWhereValue(cZKString("zed%"));
    EXPECT_FALSE(v.SelectGridPage(none, [] { return true; }));
    EXPECT_EQ(v.mRecordCount, 0u);
}

TEST_F(ViewerTableTest, NotesAndExtraData) {
    Open();
    const uint32 id = Add("Max");
    cQXViewer v;
    EXPECT_FALSE(v.SelectNotes());  // no id yet
    EXPECT_FALSE(v.UpdateNotes());
    ASSERT_TRUE(v.SelectById(id));
    v.mNotes.Set("gave a raid");
    ASSERT_TRUE(v.UpdateNotes());
    v.mXtraData.Set("{\"pet\":\"dog\"}");
    ASSERT_TRUE(v.UpdateData());
    EXPECT_EQ(Select("SELECT notes||xtradata||(updated IS NOT NULL) AS v FROM qxviewer"),
              "gave a raid{\"pet\":\"dog\"}1");

    cQXViewer w;
    w.mQXViewerId.Set(id);
    ASSERT_TRUE(w.SelectNotes());
    ASSERT_TRUE(w.SelectData());
    EXPECT_EQ(w.mNotes.Get(), "gave a raid");
    EXPECT_EQ(w.mXtraData.Get(), "{\"pet\":\"dog\"}");

    // Notes longer than the column are refused, never stored as empty text.
    w.mNotes.Set(std::string(2049, 'n').c_str());
    ClearLines();
    EXPECT_FALSE(w.UpdateNotes());
    EXPECT_TRUE(LogContains("notes are longer than the column holds"));
    EXPECT_EQ(Select("SELECT notes AS v FROM qxviewer"), "gave a raid");

    // An update that matches no row succeeds without changing anything.
    cQXViewer gone;
    gone.mQXViewerId.Set(id + 50);
    gone.SetRoles(8);
    EXPECT_TRUE(gone.UpdateRoles());
    EXPECT_EQ(Select("SELECT roles AS v FROM qxviewer"), "1");
}

TEST_F(ViewerTableTest, ConnectorTablesWithoutAnUpdatedColumnAreWrittenWithoutIt) {
    Open();
    const uint32 id = Add("Ned");
    ASSERT_TRUE(Exec("UPDATE qxviewer SET xtradata='app data' WHERE qxviewerid=" + std::to_string(id)));
    ASSERT_TRUE(
        Exec("CREATE TABLE qxtwitch_viewer(twitchviewerid INTEGER PRIMARY KEY, qxviewerid INTEGER, roles "
             "INTEGER, xtradata VARCHAR (2048))"));
    ASSERT_TRUE(Exec("INSERT INTO qxtwitch_viewer VALUES(1," + std::to_string(id) + ",1,'')"));
    cConnectorViewer c;
    c.mQXViewerId.Set(id);
    c.SetRoles(0x8001);
    ASSERT_TRUE(c.UpdateRoles());
    c.mXtraData.Set("twitch data");
    ASSERT_TRUE(c.UpdateData());
    ASSERT_TRUE(c.AddViewerRole());
    EXPECT_EQ(Select("SELECT roles||xtradata AS v FROM qxtwitch_viewer"), "32769twitch data");
    // The application viewer's row is not touched; its extra data reads through the link.
    EXPECT_EQ(Select("SELECT roles||xtradata AS v FROM qxviewer"), "1app data");
    ASSERT_TRUE(c.SelectData());
    EXPECT_EQ(c.mXtraData.Get(), "app data");

    // A table that lacks the written column is refused with a line, not run.
    ASSERT_TRUE(Exec("DROP TABLE qxtwitch_viewer"));
    ASSERT_TRUE(Exec("CREATE TABLE qxtwitch_viewer(qxviewerid INTEGER, xtradata TEXT)"));
    ClearLines();
    EXPECT_FALSE(c.UpdateRoles());
    EXPECT_TRUE(LogContains("has no column qxviewerid or roles"));
}

TEST_F(ViewerTableTest, DeleteAndTheAssertionsOfQueriesWithoutAnId) {
    Open();
    const uint32 id = Add("Oli");
    EXPECT_FALSE(cQXViewer::DeleteById(0));
    ASSERT_TRUE(cQXViewer::DeleteById(id));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxviewer"), "0");
    EXPECT_TRUE(cQXViewer::DeleteById(id));  // no row: nothing to do

    cZKAssertCapture asserts;
    tAutoRefCount<cDBQueryDelete_QXViewer> del(new ZK_NEW(kMemDatabase, "test") cDBQueryDelete_QXViewer());
    EXPECT_TRUE(del->Run(mC.Get()));
    del->Close();
    EXPECT_TRUE(asserts.Saw("Attempt to delete qxviewer with invalid index"));
    tAutoRefCount<cDBQueryUpdateRoles_QXViewer> upd(new ZK_NEW(kMemDatabase, "test") cDBQueryUpdateRoles_QXViewer());
    upd->Run(mC.Get());
    upd->Close();
    ASSERT_TRUE(asserts.Saw("Attempt to update qxviewer with invalid index viewerid"));
    EXPECT_EQ(asserts.Reports().back().mExpression, "!mReq.mQXViewerId.IsNull()");
}

TEST_F(ViewerTableTest, SyncQXViewerNickNeedsTheSameServiceAndAccount) {
    Open();
    const uint32 id = Add("oldnick", 1, "twitch", "900");
    cConnectorViewer c;
    c.mQXViewerId.Set(id);
    c.mService.Set("twitch");
    c.mServiceId.Set("901");
    c.mNick.Set("impostor");
    c.SyncQXViewerNick();
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "oldnick");
    c.mService.Set("youtube");
    c.mServiceId.Set("900");
    c.SyncQXViewerNick();
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "oldnick");
    c.mService.Set("twitch");
    c.mNick.Set("NewNick");
    c.SyncQXViewerNick();
    EXPECT_EQ(Select("SELECT nick AS v FROM qxviewer"), "NewNick");
}

TEST_F(ViewerTableTest, TheRecordAnswersItsInterfacesAndCopiesItsColumns) {
    cQXViewer* v = new ZK_NEW(kMemDatabase, "test") cQXViewer();
    void* out = nullptr;
    for (uint32 iid : {1u, 325u, 418u}) {
        ASSERT_TRUE(v->QueryInterface(iid, &out)) << iid;
        EXPECT_NE(out, nullptr);
    }
    EXPECT_FALSE(v->QueryInterface(326, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(v->Release(), 2);
    v->Release();
    v->Release();

    cQXViewer a;
    a.mQXViewerId.Set(5);
    a.mNick.Set("Pia");
    a.mToken.Set("TOKENabc");
    a.mService.Set("discord");
    a.mServiceId.Set("12");
    a.mRoles.Set(9);
    a.mNotes.Set("n");
    a.mXtraData.Set("x");
    a.mDisplayName.Set("PIA");
    a.mCreated.Set(2024, 1, 2, 3, 4, 5);
    a.mRecordCount = 77;
    cQXViewer b;
    b.mNotes.Set("replaced");
    b = a;
    EXPECT_EQ(b.GetId(), 5u);
    EXPECT_EQ(b.mToken.Get(), "TOKENabc");
    EXPECT_EQ(b.GetService(), "discord");
    EXPECT_EQ(b.mDisplayName.Get(), "PIA");
    EXPECT_EQ(b.mNotes.Get(), "n");
    EXPECT_EQ(b.mCreated.GetString(), "2024-01-02 03:04:05");
    EXPECT_EQ(b.mRecordCount, 1u);
    cQXViewer empty;
    b = empty;
    EXPECT_FALSE(b.mQXViewerId.IsNull());  // numbers are never NULL after a copy
    EXPECT_TRUE(b.mNick.IsNull());
}

}  // namespace

// A nick search reads the trigram index through the two rarest trigrams of its text, when one is
// held by fewer nicks than the bound, else through the whole text when fewer nicks hold all of it;
// a text that many nicks hold is scanned.
TEST_F(ViewerTableTest, ANickSearchNarrowsByTheRarestTrigramsOfItsTextOrScans) {
    Open();
    for (uint32 i = 0; i < cQXViewer::kNarrowFloor; ++i) Add(cZKString::Formatted("crowd%03u", i).GetString());
    // "abc" and "bcd" as common as the crowd, "abcd" in one nick only.
    for (uint32 i = 0; i < cQXViewer::kNarrowFloor; ++i) {
        Add(cZKString::Formatted("abc_%03u", i).GetString());
        Add(cZKString::Formatted("%03u_bcd", i).GetString());
    }
    Add("xabcdx");
    Add("Zoë");
    ASSERT_TRUE(cQXViewer::IndexNewNicks(1000));
    const struct {
        const char* mText;
        const char* mQuery;
        uint32 mCandidates;
    } kCases[] = {
        {"owd", "", 0},                          // every crowd nick: the bound
        {"owd0", "", 0},                         // "owd" and "wd0" both, and together as well
        {"abcd", "\"abcd\"", 1},                   // "abc" and "bcd" both, but not together
        {"owd05", "\"d05\"", 10},                // crowd050 .. crowd059
        {"d055", "\"055\" AND \"d05\"", 1},      // the rarer first; the rows both hold
        {"ZOË", "\"ZOË\"", 1},                   // the index folds case as its tokenizer does
        {"xyz", "\"xyz\"", 0},                   // no nick holds it
        {"ab", "", 0},                           // too short for a trigram
        {"a\"bc", "\"a\"\"b\" AND \"\"\"bc\"", 0},  // quotes doubled
    };
    const auto check = [&kCases](uint32 unindexed) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(c.mText);
            const cQXViewer::sNickNarrowing n = cQXViewer::NarrowNickSearch(cZKString(c.mText));
            EXPECT_STREQ(n.mQuery.GetString(), c.mQuery);
            EXPECT_EQ(n.mCandidates, c.mQuery[0] != 0 ? c.mCandidates + unindexed : 0u);
        }
    };
    check(0);
    // Rows not indexed yet are handed on by their ids, whatever they hold.
    Add("crowd_new");
    Add("zoë_new");
    check(2);
    ASSERT_TRUE(cQXViewer::IndexNewNicks(1));
    check(1);
    // The next open indexes whatever is left.
    ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
    EXPECT_EQ(cQXViewer::NarrowNickSearch(cZKString("xyz")).mCandidates, 0u);
    EXPECT_STREQ(cQXViewer::NarrowNickSearch(cZKString("zoë")).mQuery.GetString(), "\"zoë\"");
    EXPECT_EQ(cQXViewer::NarrowNickSearch(cZKString("zoë")).mCandidates, 2u);
}
