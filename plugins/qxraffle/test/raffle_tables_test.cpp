// The raffle tables (draws, entries, prizes, prize pools and their entries) on real SQLite files.
#include <json/json.h>

#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxraffle_draw_model.h"
#include "qxraffle_entry_model.h"
#include "qxraffle_prize_model.h"
#include "qxraffle_prizepool_model.h"
#include "raffle_test_support.h"

namespace {

// The five texts below are compared byte for byte with what each class's GetCreateText() returns,
// so a changed space, comma or type width fails the first test. The version mark sits in a comment
// after the table name, where SQLite keeps it in its stored copy of the statement. "desc" is
// quoted because DESC is an SQL keyword.
const char* const kDrawText =
    "CREATE TABLE if not exists qxraffle_draw/*ver0002*/( drawid INTEGER PRIMARY KEY AUTOINCREMENT,isenabled INTEGER "
    "NOT NULL,ismultientry INTEGER,isbeheretowin INTEGER,isautoentered INTEGER,startts DATETIME,stopts DATETIME,name "
    "VARCHAR (64),keyword VARCHAR (16),\"desc\" VARCHAR (512),currencyid INTEGER DEFAULT 0,currencycost "
    "INTEGER,prizepoolid INTEGER DEFAULT 0,FOREIGN KEY(currencyid) REFERENCES qxloyalty_currency(currencyid) ON UPDATE "
    "CASCADE ON DELETE SET DEFAULT,FOREIGN KEY(prizepoolid) REFERENCES qxraffle_prizepool(prizepoolid) ON UPDATE "
    "CASCADE ON DELETE SET DEFAULT)";
// No foreign key and no unique rule on drawid and viewerid: the entry tests can use draw 7 and
// viewer 5 without creating either, and one viewer can have several rows for one draw.
const char* const kEntryText =
    "CREATE TABLE if not exists qxraffle_entry/*ver0002*/( entryid INTEGER PRIMARY KEY AUTOINCREMENT,drawid "
    "INTEGER,viewerid INTEGER,addedts DATETIME)";
const char* const kPrizeText =
    "CREATE TABLE if not exists qxraffle_prize/*ver0002*/( prizeid INTEGER PRIMARY KEY,isenabled INTEGER NOT "
    "NULL,isvirtual INTEGER NOT NULL,name VARCHAR (256),\"desc\" VARCHAR (512),detail VARCHAR (256),awardedtoviewerid "
    "INTEGER,awardedts DATETIME,FOREIGN KEY(awardedtoviewerid) REFERENCES qxviewer(qxviewerid) ON UPDATE CASCADE ON "
    "DELETE RESTRICT)";
const char* const kPoolText =
    "CREATE TABLE if not exists qxraffle_prizepool/*ver0002*/( prizepoolid INTEGER PRIMARY KEY,name VARCHAR (256))";
// The key over both columns is what lets a prize sit in several pools but only once in each.
// SQLite backs such a key with an automatic index whose sql column is NULL, which is why the index
// queries in these tests filter on "sql IS NOT NULL".
const char* const kPoolEntryText =
    "CREATE TABLE if not exists qxraffle_prizepoolentry/*ver0002*/( prizepoolid INTEGER NOT NULL,prizeid INTEGER NOT "
    "NULL,primary key (prizepoolid, prizeid),FOREIGN KEY( prizepoolid ) REFERENCES qxraffle_prizepool( prizepoolid ) "
    "ON DELETE CASCADE,FOREIGN KEY( prizeid ) REFERENCES qxraffle_prize( prizeid ) ON DELETE CASCADE)";

// Shared setup for the table tests. A test normally calls Open first and then checks each model
// call twice: by its return value and by raw SQL through Select, which joins result rows with "|".
// A test that needs older tables must write them to the file before Open, since the CreateTable
// calls in it are what bring them up to date.
class RaffleTables : public qxtest::TableTestBase {
protected:
    // The ASSERTs here end only this helper, not the test that called it, so after a failure the
    // test body still runs on. Draws come before the prize pools they reference; SQLite accepts
    // that, because it doesn't look for the parent table when a child table is created. It may be
    // called twice in one test.
    void Open() {
        OpenService();
        ASSERT_TRUE(cQXRaffle_Draw::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXRaffle_Prize::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXRaffle_PrizePool::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXRaffle_PrizePoolEntry::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXRaffle_Entry::CreateTable(mC.Get()));
    }
    // The stored definition as SQLite keeps it (without "if not exists").
    std::string Stored(const char* table) {
        // The table name goes into the query unescaped, so pass plain literals only.
        return Select(std::string("SELECT sql AS v FROM sqlite_master WHERE type='table' AND name='") + table + "'");
    }
    // Turns a golden text into the form found in sqlite_master. The 14 is the length of "if not
    // exists " with its trailing space; a text without that phrase makes erase throw
    // std::out_of_range, since find then returns npos.
    static std::string AsStored(const char* text) {
        std::string s(text);
        s.erase(s.find("if not exists "), 14);
        return s;
    }
    // The virtual flag is left unset although its column is NOT NULL, so this also relies on Save
    // storing a value for an untouched flag. The id returned is the one Save wrote back into the
    // object.
    uint32 AddPrize(const char* name) {
        cQXRaffle_Prize p;
        p.mIsEnabled.Set(true);
        p.mName.Set(name);
        EXPECT_TRUE(p.Save()) << name;
        return p.mPrizeId.Get();
    }
    uint32 AddPool(const char* name) {
        cQXRaffle_PrizePool p;
        p.mName.Set(name);
        EXPECT_TRUE(p.Save()) << name;
        return p.mPrizePoolId.Get();
    }
    // Uses Insert where the other helpers use Save: both halves of the key come from the caller,
    // so there is no generated id whose absence could mark a new row.
    void AddPoolEntry(uint32 pool, uint32 prize) {
        cQXRaffle_PrizePoolEntry e;
        e.mPrizePoolId.Set(pool);
        e.mPrizeId.Set(prize);
        EXPECT_TRUE(e.Insert()) << pool << "/" << prize;
    }
    // Sorted by both key columns so that the expected text doesn't depend on insertion order: pool
    // 2 holding prizes 3 and 2 gives "2:2|2:3".
    std::string PoolEntries() {
        return Select("SELECT prizepoolid||':'||prizeid AS v FROM qxraffle_prizepoolentry ORDER BY prizepoolid, prizeid");
    }
};

TEST_F(RaffleTables, TheDefinitionsAreTheGoldenTextsAndASecondCreateRebuildsNothing) {
    Open();
    const struct {
        const char* mTable;
        cZKString mText;
        const char* mGolden;
    } tables[] = {
        {"qxraffle_draw", cQXRaffle_Draw::GetCreateText(), kDrawText},
        {"qxraffle_entry", cQXRaffle_Entry::GetCreateText(), kEntryText},
        {"qxraffle_prize", cQXRaffle_Prize::GetCreateText(), kPrizeText},
        {"qxraffle_prizepool", cQXRaffle_PrizePool::GetCreateText(), kPoolText},
        {"qxraffle_prizepoolentry", cQXRaffle_PrizePoolEntry::GetCreateText(), kPoolEntryText},
    };
    // The first check covers the text the class offers, the second what SQLite really stored after
    // CreateTable ran. A failure in the second alone means that the table was made or altered by
    // some other statement.
    for (const auto& t : tables) {
        EXPECT_EQ(std::string(t.mText.GetString()), t.mGolden) << t.mTable;
        EXPECT_EQ(Stored(t.mTable), AsStored(t.mGolden)) << t.mTable;
    }
    // The lookups of a draw by name and of a viewer's entry in a draw have their indexes; no
    // other table has one.
    EXPECT_EQ(Select("SELECT name||' '||tbl_name AS v FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
              "qxraffle_draw_name qxraffle_draw|qxraffle_entry_drawviewer qxraffle_entry");

    // The first draw in an empty table gets id 1, which is the drawid used by the entry below.
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_draw (isenabled, name) VALUES (1, 'kept')"));
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_entry (drawid, viewerid) VALUES (1, 2)"));
    // Runs the whole setup again over tables that are already current and hold rows.
    Open();
    // The log is the decisive check here. Surviving rows alone prove little, because a rebuild
    // keeps them as well, as the next test shows.
    EXPECT_FALSE(LogContains("UpdateTable(")) << "a current table is not rebuilt";
    EXPECT_EQ(Select("SELECT name AS v FROM qxraffle_draw"), "kept");
    EXPECT_EQ(Select("SELECT viewerid AS v FROM qxraffle_entry"), "2");
}

TEST_F(RaffleTables, StoredTablesOfAnotherShapeAreRebuiltWithEveryRow) {
    // The draw table with a narrower name, the entry table of an older version (without its index).
    ASSERT_TRUE(ExecOnFile(
        "CREATE TABLE qxraffle_draw/*ver0002*/( drawid INTEGER PRIMARY KEY AUTOINCREMENT,isenabled INTEGER NOT "
        "NULL,ismultientry INTEGER,isbeheretowin INTEGER,isautoentered INTEGER,startts DATETIME,stopts DATETIME,name "
        "VARCHAR (32),keyword VARCHAR (16),\"desc\" VARCHAR (512),currencyid INTEGER DEFAULT 0,currencycost "
        "INTEGER,prizepoolid INTEGER DEFAULT 0);"
        "INSERT INTO qxraffle_draw VALUES (4, 1, 0, 1, 1, '2024-01-01 10:00:00', '2024-02-01 10:00:00', 'tshirt', "
        "'shirt', 'a red one', 1, 5, 2);"
        "INSERT INTO qxraffle_draw VALUES (9, 0, 1, 0, 0, NULL, NULL, 'mug', '', '', 0, 0, 0);"
        "CREATE TABLE qxraffle_entry/*ver0001*/(entryid INTEGER PRIMARY KEY AUTOINCREMENT, drawid INTEGER, viewerid "
        "INTEGER, addedts DATETIME);"
        "INSERT INTO qxraffle_entry VALUES (3, 4, 11, '2024-01-05 08:00:00');"));
    Open();
    EXPECT_TRUE(LogContains("UpdateTable(qxraffle_draw)"));
    EXPECT_EQ(Stored("qxraffle_draw"), AsStored(kDrawText));
    EXPECT_EQ(Stored("qxraffle_entry"), AsStored(kEntryText));
    // The ifnull calls are needed because || with a NULL operand yields NULL, which would wipe out
    // the whole line for the draw without dates. Its empty keyword and description show up as the
    // run of commas after "mug".
    EXPECT_EQ(Select("SELECT drawid||','||isenabled||','||ismultientry||','||isbeheretowin||','||isautoentered||','||"
                     "ifnull(startts,'-')||','||ifnull(stopts,'-')||','||name||','||keyword||','||\"desc\"||','||"
                     "currencyid||','||currencycost||','||prizepoolid AS v FROM qxraffle_draw ORDER BY drawid"),
              "4,1,0,1,1,2024-01-01 10:00:00,2024-02-01 10:00:00,tshirt,shirt,a red one,1,5,2|"
              "9,0,1,0,0,-,-,mug,,,0,0,0");
    EXPECT_EQ(Select("SELECT entryid||','||drawid||','||viewerid||','||addedts AS v FROM qxraffle_entry"),
              "3,4,11,2024-01-05 08:00:00");
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name LIKE 'qxraffle_%' AND sql "
                     "IS NOT NULL ORDER BY name"),
              "qxraffle_draw_name|qxraffle_entry_drawviewer")
        << "a rebuilt table has its index again";
    // A NULL date reads as unset, also behind a row that has one.
    cQXRaffle_Draw draw;
    std::string seen;
    // SelectAll loads each row into the object it is called on and then runs the callback, so the
    // same fields serve both rows. Row 9 must therefore overwrite the start time left by row 4; an
    // unset time prints as 2006-11-16 00:00:00.
    EXPECT_TRUE(draw.SelectAll([&] { seen += std::string(draw.mName.c_str()) + "@" + draw.mStartTs.c_str() + ";"; }));
    EXPECT_EQ(seen, "tshirt@2024-01-01 10:00:00;mug@2006-11-16 00:00:00;");
}

TEST_F(RaffleTables, PrizesStoreAllEightColumnsAndRefuseTooLongTexts) {
    Open();
    cQXRaffle_Prize prize;
    // With no rows SelectAll returns false and must not run the callback at all; the failure
    // inside the lambda catches the second part.
    EXPECT_FALSE(prize.SelectAll([] { ADD_FAILURE() << "no prize yet"; }));
    // Sets every column except the id. That makes the first Save an insert and the second an
    // update, because the id written back by the first is still in the object.
    const auto fill = [&prize](bool enabled, bool isVirtual, const char* name, const char* desc, const char* detail,
                               uint32 viewer, const char* awarded) {
        prize.mIsEnabled.Set(enabled);
        prize.mIsVirtual.Set(isVirtual);
        prize.mName.Set(name);
        prize.mDesc.Set(desc);
        prize.mDetail.Set(detail);
        prize.mAwardedToViewerId.Set(viewer);
        prize.mAwardedTs.FromString(cZKString(awarded));
    };
    fill(true, false, "T-shirt", "red, size M", "ships in May", 7, "2024-03-04 05:06:07");
    ASSERT_TRUE(prize.Save());
    const uint32 id = prize.mPrizeId.Get();
    ASSERT_NE(id, 0u);
    // The id is built into the query once, so the later checks look at the same row after the
    // update and after the refused saves.
    const std::string row = "SELECT isenabled||','||isvirtual||','||name||','||\"desc\"||','||detail||','||"
                            "awardedtoviewerid||','||awardedts AS v FROM qxraffle_prize WHERE prizeid=" +
                            std::to_string(id);
    EXPECT_EQ(Select(row), "1,0,T-shirt,red, size M,ships in May,7,2024-03-04 05:06:07");

    // An update rewrites every column of that row.
    fill(false, true, "Mug", "blue", "ceramic", 8, "2024/05/06 07:08:09");
    ASSERT_TRUE(prize.Save());
    EXPECT_EQ(prize.mPrizeId.Get(), id);
    EXPECT_EQ(Select(row), "0,1,Mug,blue,ceramic,8,2024-05-06 07:08:09");

    cQXRaffle_Prize read;
    std::string all;
    EXPECT_TRUE(read.SelectAll([&] {
        all += std::to_string(read.mPrizeId.Get()) + "," + std::to_string(read.mIsEnabled.Get()) + "," +
               std::to_string(read.mIsVirtual.Get()) + "," + read.mName.c_str() + "," + read.mDesc.c_str() + "," +
               read.mDetail.c_str() + "," + std::to_string(read.mAwardedToViewerId.Get()) + "," +
               read.mAwardedTs.c_str();
    }));
    EXPECT_EQ(all, std::to_string(id) + ",0,1,Mug,blue,ceramic,8,2024-05-06 07:08:09");

    // Too long a text stores nothing (no empty name in its place); an id without a row neither.
    const struct {
        const char* mWhat;
        // The lengths are one past the column widths: 257 for the 256 of name and detail, 513 for
        // the 512 of desc. SQLite doesn't enforce VARCHAR lengths, so the refusal has to come from
        // the model.
        std::function<void(cQXRaffle_Prize&)> mChange;
    } refused[] = {
        {"name", [](cQXRaffle_Prize& p) { p.mName.Set(std::string(257, 'n').c_str()); }},
        {"desc", [](cQXRaffle_Prize& p) { p.mDesc.Set(std::string(513, 'd').c_str()); }},
        {"detail", [](cQXRaffle_Prize& p) { p.mDetail.Set(std::string(257, 'e').c_str()); }},
        {"no such row", [](cQXRaffle_Prize& p) { p.mPrizeId.Set(999); }},
    };
    for (const auto& r : refused) {
        // Each case starts from a fresh copy of the stored prize, id included, so one bad value
        // can't carry over into the next case. The three long texts are thus refused updates, and
        // the id 999 is an update that finds no row.
        cQXRaffle_Prize p(prize);
        r.mChange(p);
        EXPECT_FALSE(p.Save()) << r.mWhat;
    }
    // Together these two checks show that a refused Save neither changed the old row nor added a
    // new one.
    EXPECT_EQ(Select(row), "0,1,Mug,blue,ceramic,8,2024-05-06 07:08:09");
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_prize"), "1");

    EXPECT_FALSE(cQXRaffle_Prize::DeleteById(0));
    EXPECT_TRUE(cQXRaffle_Prize::DeleteById(id));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_prize"), "0");
}

TEST_F(RaffleTables, PrizeFormRowsAreReadUnderTheirPrefix) {
    Open();
    tAutoRefCount<cIConfig> form(cConfig::Create());
    // Keys are the prefix, an underscore and the column name. Values come in mixed forms, as a
    // JSON true, the text "true" and the number 12 as text, and all must convert. The prize_0 key
    // must not reach a read of prize_1.
    const std::string text = R"({"prize_1_isenabled":true,"prize_1_isvirtual":"true","prize_1_name":"Key",
        "prize_1_desc":"a game key","prize_1_detail":"XXXX-1","prize_1_awardedtoviewerid":"12",
        "prize_1_awardedts":"2024-07-08 09:10:11","prize_0_name":"other row"})";
    ASSERT_TRUE(form->ReadJson(text.c_str(), text.size()));
    cQXRaffle_Prize p;
    EXPECT_TRUE(p.FromConfig(form.Get(), "prize_1"));
    EXPECT_TRUE(p.mPrizeId.IsNull()) << "the id is the caller's";
    EXPECT_TRUE(p.mIsEnabled.Get());
    EXPECT_TRUE(p.mIsVirtual.Get());
    EXPECT_STREQ(p.mName.c_str(), "Key");
    EXPECT_STREQ(p.mDesc.c_str(), "a game key");
    EXPECT_STREQ(p.mDetail.c_str(), "XXXX-1");
    EXPECT_EQ(p.mAwardedToViewerId.Get(), 12u);
    EXPECT_STREQ(p.mAwardedTs.c_str(), "2024-07-08 09:10:11");
    // An award time that is no date is refused.
    const std::string later = R"({"prize_2_name":"Key","prize_2_awardedts":"soon"})";
    ASSERT_TRUE(form->ReadJson(later.c_str(), later.size()));
    EXPECT_FALSE(p.FromConfig(form.Get(), "prize_2"));
    // A row the form does not hold reads as a fresh prize: false, empty, 0, unset.
    EXPECT_TRUE(p.FromConfig(form.Get(), "prize_7"));
    EXPECT_FALSE(p.mIsEnabled.Get());
    EXPECT_STREQ(p.mName.c_str(), "");
    EXPECT_EQ(p.mAwardedToViewerId.Get(), 0u);
    EXPECT_STREQ(p.mAwardedTs.c_str(), "2006-11-16 00:00:00");
}

TEST_F(RaffleTables, PrizePoolsListRenameAndTakeTheirEntriesAlongWhenDeleted) {
    Open();
    cQXRaffle_PrizePool pool;
    EXPECT_FALSE(pool.SelectAll([] { ADD_FAILURE() << "no pool yet"; }));
    EXPECT_FALSE(pool.SelectById(0));
    const uint32 shirts = AddPool("Shirts");
    const uint32 mugs = AddPool("Mugs");
    // Giving the object an existing id turns Save into an update, here a rename of the second pool
    // without loading it first.
    pool.mPrizePoolId.Set(mugs);
    pool.mName.Set("Cups");
    ASSERT_TRUE(pool.Save());
    cQXRaffle_PrizePool read;
    ASSERT_TRUE(read.SelectById(mugs));
    EXPECT_STREQ(read.mName.c_str(), "Cups");
    std::string names;
    EXPECT_TRUE(read.SelectAll([&] { names += std::to_string(read.mPrizePoolId.Get()) + read.mName.c_str() + ";"; }));
    EXPECT_EQ(names, std::to_string(shirts) + "Shirts;" + std::to_string(mugs) + "Cups;");

    // SQLite numbers each empty table from 1, so the pools are 1 and 2 and the prizes 1, 2 and 3.
    // The overlap matters further down, where deleting by id must not hit the other table.
    const uint32 red = AddPrize("red"), blue = AddPrize("blue"), cup = AddPrize("cup");
    AddPoolEntry(shirts, red);
    AddPoolEntry(shirts, blue);
    AddPoolEntry(mugs, cup);
    // The blue prize is now in both pools, which lets the deletes below be told apart: dropping
    // one pool must leave its place in the other.
    AddPoolEntry(mugs, blue);
    cQXRaffle_PrizePoolEntry again;
    again.mPrizePoolId.Set(shirts);
    again.mPrizeId.Set(red);
    EXPECT_FALSE(again.Insert()) << "a prize is in a pool once";
    cQXRaffle_PrizePoolEntry entry;
    std::string inShirts;
    EXPECT_TRUE(entry.SelectAllById(shirts, [&] { inShirts += std::to_string(entry.mPrizeId.Get()) + ";"; }));
    EXPECT_EQ(inShirts, std::to_string(red) + ";" + std::to_string(blue) + ";");
    EXPECT_FALSE(entry.SelectAllById(999, [] { ADD_FAILURE() << "no entries"; }));

    // A pool goes with its entries, and a prize with its places in every pool; never the other
    // kind of the same id.
    EXPECT_FALSE(cQXRaffle_PrizePool::DeleteById(0));
    // Pool 1 goes with its two entries, leaving "2:2|2:3". Prize 1 shares the deleted id, so the
    // count of three prizes shows that only the pool side was touched.
    ASSERT_TRUE(cQXRaffle_PrizePool::DeleteById(shirts));
    EXPECT_EQ(PoolEntries(), std::to_string(mugs) + ":" + std::to_string(blue) + "|" + std::to_string(mugs) + ":" +
                                 std::to_string(cup));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_prize"), "3");
    // The mirror case: prize 2 goes, its place in pool 2 goes with it and leaves "2:3", while the
    // pool that has the same id 2 stays.
    ASSERT_TRUE(cQXRaffle_Prize::DeleteById(blue));
    EXPECT_EQ(PoolEntries(), std::to_string(mugs) + ":" + std::to_string(cup));
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_prizepool"), "1");

    tAutoRefCount<cIConfig> form(cConfig::Create());
    // One form row feeds two models: the pool takes the name, the pool entry takes the two ids,
    // both under the same prefix.
    const std::string text = R"({"pools_2_name":"Keys","pools_2_prizepoolid":"4","pools_2_prizeid":"6"})";
    ASSERT_TRUE(form->ReadJson(text.c_str(), text.size()));
    EXPECT_TRUE(pool.FromConfig(form.Get(), "pools_2"));
    EXPECT_STREQ(pool.mName.c_str(), "Keys");
    EXPECT_TRUE(entry.FromConfig(form.Get(), "pools_2"));
    EXPECT_EQ(entry.mPrizePoolId.Get(), 4u);
    EXPECT_EQ(entry.mPrizeId.Get(), 6u);
}

TEST_F(RaffleTables, DrawsSaveLoadAndCarryEveryColumnIsautoenteredIncluded) {
    Open();
    cQXRaffle_Draw draw;
    EXPECT_FALSE(draw.SelectAll([] { ADD_FAILURE() << "no draw yet"; }));
    EXPECT_FALSE(draw.SelectById(0));
    EXPECT_FALSE(draw.SelectByName(cZKString("")));
    // One character past the 64 of the name column.
    EXPECT_FALSE(draw.SelectByName(cZKString(std::string(65, 'x').c_str()))) << "longer than any name";

    tAutoRefCount<cIConfig> form(cConfig::Create());
    // The currency keys are spelled currencyId and currencyCost in the form, unlike their columns.
    // The all-lowercase currencyid with 99 is a decoy: the draw must end up with currency 1. The
    // empty stop time is accepted and means unset.
    const std::string text =
        R"({"draws_3_isenabled":true,"draws_3_ismultientry":false,"draws_3_isbeheretowin":true,
            "draws_3_isautoentered":true,"draws_3_startts":"2024/01/02 03:04:05","draws_3_stopts":"",
            "draws_3_name":"tshirt","draws_3_keyword":"shirt","draws_3_desc":"a red one","draws_3_currencyId":"1",
            "draws_3_currencyCost":5,"draws_3_prizepoolid":"2","draws_3_currencyid":"99"})";
    ASSERT_TRUE(form->ReadJson(text.c_str(), text.size()));
    ASSERT_TRUE(draw.FromConfig(form.Get(), "draws_3"));
    EXPECT_TRUE(draw.mDrawId.IsNull()) << "the id is the caller's";
    tAutoRefCount<cIConfig> bad(cConfig::Create());
    // One text that is no date at all, and one in the right shape but with month 13, so checking
    // only the layout would not be enough.
    for (const char* time : {"tomorrow", "2024-13-01 00:00:00"}) {
        const std::string row = std::string(R"({"draws_0_name":"x","draws_0_stopts":")") + time + "\"}";
        ASSERT_TRUE(bad->ReadJson(row.c_str(), row.size()));
        cQXRaffle_Draw refused;
        EXPECT_FALSE(refused.FromConfig(bad.Get(), "draws_0")) << time;
    }
    ASSERT_TRUE(draw.Save());
    const uint32 id = draw.mDrawId.Get();

    cQXRaffle_Draw read;
    ASSERT_TRUE(read.SelectById(id));
    Json::Value json(Json::objectValue);
    ASSERT_TRUE(read.ToJson(json));
    Json::Value expected(Json::objectValue);
    expected["isenabled"] = true;
    expected["ismultientry"] = false;
    expected["isbeheretowin"] = true;
    expected["isautoentered"] = true;
    expected["startts"] = "2024-01-02 03:04:05";
    expected["stopts"] = "2006-11-16 00:00:00";
    expected["name"] = "tshirt";
    expected["keyword"] = "shirt";
    expected["desc"] = "a red one";
    // The unsigned suffix is needed: JsonCpp compares value types too, so a signed 1 would not
    // equal the unsigned one that ToJson writes.
    expected["currencyId"] = 1u;
    expected["currencyCost"] = 5u;
    expected["prizepoolid"] = 2u;
    EXPECT_EQ(json, expected) << json.toStyledString();
    Json::Value fromText;
    const cZKString jsonText = read.ToJsonText();
    ASSERT_TRUE(Json::Reader().parse(jsonText.GetString(), jsonText.GetString() + jsonText.Length(), fromText));
    // Compared as text rather than as values, because the JsonCpp parser reads small positive
    // numbers back as signed integers, which would never equal the unsigned ones in expected.
    EXPECT_EQ(fromText.toStyledString(), expected.toStyledString());

    // The same row by its name, and in the walk over all; a second draw is an update of nothing.
    cQXRaffle_Draw byName;
    ASSERT_TRUE(byName.SelectByName(cZKString("tshirt")));
    EXPECT_EQ(byName.mDrawId.Get(), id);
    // The lookup is case-sensitive, so a name in capitals doesn't match.
    EXPECT_FALSE(byName.SelectByName(cZKString("TSHIRT")));
    read.mIsAutoEntered.Set(false);
    read.mName.Set("hoodie");
    ASSERT_TRUE(read.Save());
    EXPECT_EQ(Select("SELECT isautoentered||name AS v FROM qxraffle_draw"), "0hoodie");
    // The copy carries the loaded draw's other columns, so the id is the only reason for the first
    // refusal. An id without a row must fail and not fall back to an insert.
    cQXRaffle_Draw copy(read);
    copy.mDrawId.Set(id + 1);
    EXPECT_FALSE(copy.Save()) << "no row has that id";
    copy.mKeyword.Set(std::string(17, 'k').c_str());
    // Clearing the id moves Save to its insert path, so the length check is tested there too: 17
    // characters against the 16 of the keyword column.
    copy.mDrawId.SetNull();
    EXPECT_FALSE(copy.Save()) << "the keyword is longer than its column";
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_draw"), "1");

    Json::Value overlay(Json::objectValue);
    ASSERT_TRUE(read.ToOverlayJson(overlay));
    EXPECT_EQ(overlay["id"].asUInt(), id);
    EXPECT_EQ(overlay["duration"].asInt(), 5000);
    EXPECT_EQ(overlay["txt"]["text"].asString(), "hoodie");
    EXPECT_EQ(overlay["txt"]["fontFamily"].asString(), "arial");
    // Compared with a Json false instead of through asBool, since a missing key would read as null
    // and asBool would turn that into false as well.
    EXPECT_EQ(overlay["txt"]["fromCenter"], Json::Value(false));

    EXPECT_FALSE(cQXRaffle_Draw::DeleteById(0));
    EXPECT_TRUE(cQXRaffle_Draw::DeleteById(id));
    // True from DeleteById means that no such row remains, not that one was removed. Only id 0 is
    // refused.
    EXPECT_TRUE(cQXRaffle_Draw::DeleteById(id)) << "no row left: nothing to do";
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_draw"), "0");
}

TEST_F(RaffleTables, ADrawsWindowAndSwitchSayWhetherItTakesEntries) {
    // The current time is a fixed value passed in, so the results don't depend on the clock. Open
    // isn't called either: state and status text come from the object's fields alone.
    const cZKSystemTime now = raffletest::Utc("2024-06-01 12:00:00");
    const struct {
        bool mEnabled;
        const char* mStart;
        const char* mStop;
        cQXRaffle_Draw::eState mState;
        const char* mText;
    } cases[] = {
        {true, "", "", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {false, "", "", cQXRaffle_Draw::kClosed, "tshirt is closed."},
        {true, "2024-06-01 11:00:00", "2024-06-01 13:00:00", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {true, "2024-06-01 12:00:01", "", cQXRaffle_Draw::kNotStarted, "tshirt is starts 2024-06-01 12:00:01."},
        {true, "", "2024-06-01 11:59:59", cQXRaffle_Draw::kClosed, "tshirt is closed."},
        {true, "2024-06-01 12:00:00", "2024-06-01 12:00:00", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {true, "2030-01-01 00:00:00", "2030-01-01 00:00:00", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {true, "2006-11-16 00:00:00", "2006-11-16 00:00:00", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {true, "2006-11-16 00:00:00", "2024-06-02 00:00:00", cQXRaffle_Draw::kOpen, "tshirt is live."},
        {true, "not a date", "2024-01-01 00:00:00", cQXRaffle_Draw::kClosed, "tshirt is closed."},
        {false, "2024-06-01 11:00:00", "2024-06-01 13:00:00", cQXRaffle_Draw::kClosed, "tshirt is closed."},
    };
    for (const auto& c : cases) {
        cQXRaffle_Draw draw;
        draw.mName.Set("tshirt");
        draw.mIsEnabled.Set(c.mEnabled);
        // An empty text skips the call, leaving the field never set. That keeps these cases apart
        // from the ones that set the unset date explicitly.
        if (*c.mStart) draw.mStartTs.FromString(cZKString(c.mStart));
        if (*c.mStop) draw.mStopTs.FromString(cZKString(c.mStop));
        SCOPED_TRACE(std::string(c.mStart) + " .. " + c.mStop);
        EXPECT_EQ(draw.GetState(now), c.mState);
        EXPECT_EQ(std::string(draw.UpdateStatusText(now).GetString()), c.mText);
        // UpdateStatusText both returns the text and stores it in the draw, so the two must agree.
        EXPECT_EQ(std::string(draw.mStatusText.GetString()), c.mText);
    }
}

TEST_F(RaffleTables, EntriesAreStampedAndFoundByViewerAndDraw) {
    Open();
    cQXRaffle_Entry entry;
    // The miss leaves the id null, so the same object can go straight on to be saved as a new
    // entry.
    EXPECT_FALSE(entry.SelectByViewerDrawIds(5, 7));
    EXPECT_TRUE(entry.mEntryId.IsNull());
    entry.mDrawId.Set(7);
    entry.mViewerId.Set(5);
    ASSERT_TRUE(entry.Save());
    const uint32 first = entry.mEntryId.Get();
    // Two checks in one: the text must equal its own datetime() form, so the layout is exact, and
    // it must lie within 0.01 day, about 14 minutes, of SQLite's UTC now. A stamp in local time
    // one hour off would differ by about 0.04.
    EXPECT_EQ(Select("SELECT addedts = datetime(addedts) AND abs(julianday(addedts) - julianday('now')) < 0.01 AS v "
                     "FROM qxraffle_entry"),
              "1")
        << "stamped with the database's UTC time";
    const std::string stamp = Select("SELECT addedts AS v FROM qxraffle_entry");
    cQXRaffle_Entry second;
    second.mDrawId.Set(7);
    second.mViewerId.Set(5);
    // A second entry for the same viewer and draw is accepted; the table itself doesn't limit
    // entries.
    ASSERT_TRUE(second.Save());

    cQXRaffle_Entry found;
    ASSERT_TRUE(found.SelectByViewerDrawIds(5, 7));
    EXPECT_EQ(found.mEntryId.Get(), first) << "the first of several";
    EXPECT_EQ(found.mDrawId.Get(), 7u);
    EXPECT_EQ(found.mViewerId.Get(), 5u);
    // The arguments are viewer first, then draw. With both ids swapped there is no match, which
    // would catch a mix-up of the two columns.
    EXPECT_FALSE(found.SelectByViewerDrawIds(7, 5));
    EXPECT_EQ(found.mEntryId.Get(), first) << "a miss leaves the id";

    // The object still holds the first entry's id, so this moves that row to draw 8. The expected
    // text includes the stamp read earlier: an update must keep the original entry time.
    entry.mDrawId.Set(8);
    ASSERT_TRUE(entry.Save());
    EXPECT_EQ(Select("SELECT drawid||','||viewerid||','||addedts AS v FROM qxraffle_entry WHERE entryid=" +
                     std::to_string(first)),
              "8,5," + stamp);
    entry.mEntryId.Set(999);
    EXPECT_FALSE(entry.Save()) << "no row has that id";

    EXPECT_FALSE(cQXRaffle_Entry::DeleteById(0));
    EXPECT_TRUE(cQXRaffle_Entry::DeleteById(first));
    // The remaining row is the second entry, so the delete took only the id it was given.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_entry"), "1");
}

}  // namespace
