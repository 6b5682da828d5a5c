// The loyalty tables against real SQLite files: definitions and rebuilds, the runners' edge
// cases, grid cells and the balance lookup's index.
#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../../app_chirpadoo/chirpadoo/test/qxtables_test_support.h"
#include "config.h"
#include "qxloyalty_account_model.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_exchange_model.h"
#include "qxloyalty_grant_model.h"

namespace {

// Checks the four loyalty models without the plugin: their runners and record methods work on the
// database, and raw SQL through Select checks what reached the file. Tests of stored records begin
// with Open, which opens the service and creates the tables; the rebuild test first writes older
// tables with the sqlite3 program, and the zero-id test leaves the tables out on purpose. Grid
// builds the paging and filter predicate for the list queries, and AddCurrency supplies rows that
// other records refer to.
class LoyaltyTables : public qxtest::TableTestBase {
protected:
    void CreateAll() {
        ASSERT_TRUE(cQXLoyalty_Currency::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXLoyalty_Exchange::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXLoyalty_Grant::CreateTable(mC.Get()));
        ASSERT_TRUE(cQXLoyalty_Account::CreateTable(mC.Get()));
    }
    void Open() {
        OpenService();
        CreateAll();
    }
    // A successful Save puts the new id into the record, which is how the caller gets it. The
    // default base of 0 points at no currency.
    uint32 AddCurrency(const char* name, uint32 base = 0) {
        cQXLoyalty_Currency c;
        c.mName.Set(name);
        c.mDesc.Set("about it");
        c.mBaseCurrency.Set(base);
        c.mExchangeDomestic.Set(10);
        c.mExchangeForeign.Set(1);
        EXPECT_TRUE(cQXLoyalty_Currency::Save(c));
        return c.mCurrencyId.Get();
    }
    // Runs SQL on the database file with the sqlite3 program, before the connection loads it.
    void SqliteCli(const std::string& sql) {
        // The SQL goes through a file on standard input, so its quotes need no shell escaping; the
        // two paths are put in single quotes and must contain none.
        const std::string file = Path("cli.sql");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before sqlite3 reads it.
        std::ofstream(file) << sql;
        ASSERT_EQ(std::system(("sqlite3 '" + mDbPath + "' < '" + file + "'").c_str()), 0) << sql;
    }
    std::string StoredSql(const std::string& table) {
        // sqlite_master keeps the comment inside the CREATE TABLE text, so the version marker can
        // be compared along with the columns.
        return Select("SELECT sql AS v FROM sqlite_master WHERE type='table' AND name='" + table + "'");
    }
    // Builds the predicate from form keys as a grid request would: page 1 with 10 rows, plus the
    // filter when one is given. `columns` lists the names a filter may use; a rule on another name
    // makes the predicate refused.
    static cDBPredicate Grid(const char* filters, std::initializer_list<const char*> columns) {
        tAutoRefCount<cIConfig> form(cConfig::Create());
        form->SetString(cAssetKey::FromText("page"), "1");
        form->SetString(cAssetKey::FromText("rows"), "10");
        if (filters != nullptr) {
            form->SetString(cAssetKey::FromText("_search"), "true");
            form->SetString(cAssetKey::FromText("filters"), filters);
        }
        return cDBPredicate(*form, columns);
    }
};

// One table's rebuild case: mOlder is run as SQL before the service opens the file, mCreate then
// brings the table up to date, and mRowCheck must give mRow both before and after a second
// mCreate.
struct cDefinition {
    const char* mTable;
    std::function<bool(cIDBConnection*)> mCreate;
    const char* mStored;  // sqlite_master's text: the definition from the table name on
    const char* mOlder;   // a version-1 table with one row, as an earlier program left it
    const char* mRowCheck;
    const char* mRow;
};

// The rows show what a rebuild could lose. The currency is looked up as 'POINTS' though stored as
// 'Points', which works only with the new NOCASE column, and the account balance is the largest
// uint32, 4294967295. The older grant table has an extra note column that the current definition
// lacks, and the older account and exchange tables carry no version marker at all.
const std::vector<cDefinition>& Definitions() {
    static const std::vector<cDefinition> k = {
        {"qxloyalty_currency", &cQXLoyalty_Currency::CreateTable,
         "CREATE TABLE qxloyalty_currency/*ver0002*/( currencyid INTEGER PRIMARY KEY,name VARCHAR (64) NOT NULL "
         "COLLATE NOCASE,channelid INTEGER NOT NULL,\"desc\" VARCHAR (256),lastGrantTS DATETIME NOT NULL,basecurrency "
         "INTEGER NOT NULL,exchangedomestic INTEGER NOT NULL,exchangeforeign INTEGER NOT NULL)",
         "CREATE TABLE qxloyalty_currency/*ver0001*/(currencyid INTEGER PRIMARY KEY, name VARCHAR(64) NOT NULL, "
         "channelid INTEGER NOT NULL, \"desc\" VARCHAR(256), lastGrantTS DATETIME NOT NULL, basecurrency INTEGER NOT "
         "NULL, exchangedomestic INTEGER NOT NULL, exchangeforeign INTEGER NOT NULL);"
         "INSERT INTO qxloyalty_currency VALUES(7,'Points',0,'Default Currency','2020-01-02 03:04:05',0,10,1);",
         "SELECT currencyid||','||name||','||\"desc\"||','||lastGrantTS AS v FROM qxloyalty_currency WHERE "
         "name='POINTS'",
         "7,Points,Default Currency,2020-01-02 03:04:05"},
        {"qxloyalty_account", &cQXLoyalty_Account::CreateTable,
         "CREATE TABLE qxloyalty_account/*ver0002*/( accountid INTEGER PRIMARY KEY,viewerid INTEGER NOT "
         "NULL,currencyid INTEGER NOT NULL,balance INTEGER NOT NULL)",
         "CREATE TABLE qxloyalty_account(accountid INTEGER PRIMARY KEY, viewerid INTEGER, currencyid INTEGER, balance "
         "INTEGER);INSERT INTO qxloyalty_account VALUES(3,12,7,4294967295);",
         "SELECT accountid||','||viewerid||','||currencyid||','||balance AS v FROM qxloyalty_account",
         "3,12,7,4294967295"},
        {"qxloyalty_exchange", &cQXLoyalty_Exchange::CreateTable,
         "CREATE TABLE qxloyalty_exchange/*ver0001*/( id INTEGER PRIMARY KEY,exchangedomestic INTEGER NOT "
         "NULL,domesticcurrency INTEGER NOT NULL,exchangeforeign INTEGER NOT NULL,foreigncurrency INTEGER NOT NULL)",
         "CREATE TABLE qxloyalty_exchange(id INTEGER PRIMARY KEY, exchangedomestic INTEGER, domesticcurrency INTEGER, "
         "exchangeforeign INTEGER, foreigncurrency INTEGER);INSERT INTO qxloyalty_exchange VALUES(2,10,1,1,3);",
         "SELECT id||','||exchangedomestic||','||domesticcurrency||','||exchangeforeign||','||foreigncurrency AS v "
         "FROM qxloyalty_exchange",
         "2,10,1,1,3"},
        {"qxloyalty_grant", &cQXLoyalty_Grant::CreateTable,
         "CREATE TABLE qxloyalty_grant/*ver0002*/(  grantid INTEGER PRIMARY KEY , isenabled INTEGER NOT NULL , "
         "currencyid INTEGER NOT NULL , viewertype INTEGER NOT NULL, granttype INTEGER NOT NULL , award INTEGER, "
         "period INTEGER)",
         "CREATE TABLE qxloyalty_grant/*ver0001*/(grantid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL, "
         "currencyid INTEGER NOT NULL, viewertype INTEGER NOT NULL, granttype INTEGER NOT NULL, award INTEGER, period "
         "INTEGER, note TEXT);INSERT INTO qxloyalty_grant VALUES(4,1,7,65535,1,5,10,'old');",
         "SELECT grantid||','||isenabled||','||currencyid||','||viewertype||','||granttype||','||award||','||period "
         "AS v FROM qxloyalty_grant",
         "4,1,7,65535,1,5,10"},
    };
    return k;
}

TEST_F(LoyaltyTables, CreateTableLeavesTheDefinitionAndRebuildsOlderTablesWithTheirRows) {
    // The older tables have to be in the file before OpenService, so that the connection meets
    // them as existing tables.
    for (const cDefinition& d : Definitions()) SqliteCli(d.mOlder);
    OpenService();
    for (const cDefinition& d : Definitions()) {
        EXPECT_TRUE(d.mCreate(mC.Get())) << d.mTable;
        // The text is compared whole, spacing included, so an edit to a table's definition must be
        // repeated in Definitions.
        EXPECT_EQ(StoredSql(d.mTable), d.mStored) << d.mTable;
        EXPECT_EQ(Select(d.mRowCheck), d.mRow) << d.mTable;
        // A second start finds the table current and leaves it alone.
        EXPECT_TRUE(d.mCreate(mC.Get())) << d.mTable;
        EXPECT_EQ(Select(d.mRowCheck), d.mRow) << d.mTable;
    }
    // Several rows come back joined by "|". The older tables had no indexes, so both of these were
    // made by CreateTable.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND name LIKE 'qxloyalty%' ORDER BY name"),
              "qxloyalty_account_viewer_currency_IDX|qxloyalty_currency_name_IDX");
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE name LIKE '%temp_table%'"), "");
}

TEST_F(LoyaltyTables, ZeroIdsAreRefusedWithoutAQuery) {
    // No tables: any statement that reached the database would fail to prepare and log it.
    OpenService();
    cQXLoyalty_Currency currency;
    // Set beforehand so that the refused select has to clear it.
    currency.mFound = true;
    cQXLoyalty_Exchange exchange;
    exchange.mFound = true;
    cQXLoyalty_Grant grant;
    bool called = false;
    const std::vector<std::pair<const char*, std::function<bool()>>> runners = {
        {"currency select", [&] { return cQXLoyalty_Currency::SelectByCurrencyId(currency, 0); }},
        {"currency delete", [] { return cQXLoyalty_Currency::Delete(0); }},
        {"exchange select", [&] { return cQXLoyalty_Exchange::SelectByExchangeId(exchange, 0); }},
        {"exchange delete", [] { return cQXLoyalty_Exchange::Delete(0); }},
        {"grant select", [&] { return grant.SelectByGrantId(0); }},
        {"grant type walk", [&] { return grant.SelectAllByGrantType(0, [&called] { called = true; }); }},
        {"grant delete", [] { return cQXLoyalty_Grant::Delete(0); }},
        {"account delete", [] { return cQXLoyalty_Account::Delete(0); }},
    };
    for (const auto& [name, run] : runners) {
        // Without this a line from an earlier runner would be counted against the next one.
        ClearLines();
        EXPECT_FALSE(run()) << name;
        EXPECT_FALSE(LogContains("PrepareImpl")) << name;
    }
    EXPECT_FALSE(currency.mFound);
    EXPECT_FALSE(exchange.mFound);
    EXPECT_FALSE(called);
    // The control: a non-zero id does reach the database.
    ClearLines();
    // Shows that the log check above can detect a query at all: with no table, preparing this one
    // fails and leaves the line.
    EXPECT_FALSE(cQXLoyalty_Currency::SelectByCurrencyId(currency, 1));
    EXPECT_TRUE(LogContains("PrepareImpl"));
}

TEST_F(LoyaltyTables, RunnerEdgeCases) {
    Open();
    const uint32 points = AddCurrency("Points");
    const uint32 gold = AddCurrency("Gold", points);
    AddCurrency("Gems");
    // 64 and 65 bytes lie on either side of the VARCHAR(64) limit. SQLite does not enforce that
    // length itself, so the refusal has to come from the model.
    const std::string name64(64, 'n');
    const std::string name65(65, 'n');

    // Declared outside the cases because the lambdas capture them by reference; rich is filled by
    // one case and changed by the next, so the order of the list matters.
    cQXLoyalty_Account rich;
    cQXLoyalty_Grant rule;
    // mResult is false in some cases because the lambda gathers the signs of failure with ||, so
    // false means that none of them occurred.
    struct cCase {
        const char* mName;
        std::function<bool()> mRun;
        bool mResult;
    };
    const std::vector<cCase> cases = {
        {"name lookup in another case",
         [&] {
             cQXLoyalty_Currency c;
             return cQXLoyalty_Currency::SelectByName(c, cZKString("pOiNtS")) && c.mCurrencyId.Get() == points &&
                    c.mFound;
         },
         true},
        {"64-byte name stored and found",
         [&] {
             const uint32 id = AddCurrency(name64.c_str());
             cQXLoyalty_Currency c;
             return id != 0 && cQXLoyalty_Currency::SelectByName(c, cZKString(name64.c_str())) &&
                    c.mCurrencyId.Get() == id;
         },
         true},
        {"65-byte name refused on save",
         [&] {
             cQXLoyalty_Currency c;
             c.mName.Set(name65.c_str());
             // False needs both: Save refused and no id was assigned.
             return cQXLoyalty_Currency::Save(c) || !c.mCurrencyId.IsNull();
         },
         false},
        {"65-byte name refused on lookup",
         [&] {
             cQXLoyalty_Currency c;
             return cQXLoyalty_Currency::SelectByName(c, cZKString(name65.c_str()));
         },
         false},
        {"65-byte name over a stored currency keeps the stored name",
         [&] {
             cQXLoyalty_Currency c;
             // Returning true makes the case fail, since false is expected; a missing row must not
             // pass as a kept name.
             if (!cQXLoyalty_Currency::SelectByCurrencyId(c, gold)) return true;
             c.mName.Set(name65.c_str());
             const bool saved = cQXLoyalty_Currency::Save(c);
             cQXLoyalty_Currency again;
             return saved || !cQXLoyalty_Currency::SelectByName(again, cZKString("gold"));
         },
         false},
        {"balance 4294967295 round-trips",
         [&] {
             cQXLoyalty_Account a;
             // The largest uint32, which would come back as -1 if it were read as a signed 32-bit
             // number on the way.
             cQXLoyalty_Account::Set(a, 12, points, 4294967295u);
             if (!cQXLoyalty_Account::Save(a)) return false;
             return cQXLoyalty_Account::SelectByViewerIdCurrencyId(rich, 12, points) &&
                    rich.mBalance.Get() == 4294967295u && rich.mAccountId.Get() == a.mAccountId.Get() &&
                    Select("SELECT balance AS v FROM qxloyalty_account") == "4294967295";
         },
         true},
        {"balance update of the found row",
         [&] {
             // Relies on the case before: rich is the record that lookup loaded, with 4294967295,
             // and it is saved again with 5.
             cQXLoyalty_Account::Set(rich, 12, points, 5);
             cQXLoyalty_Account back;
             return cQXLoyalty_Account::Save(rich) &&
                    cQXLoyalty_Account::SelectByViewerIdCurrencyId(back, 12, points) && back.mBalance.Get() == 5;
         },
         true},
        {"no account: record kept ready for Set and Save",
         [&] {
             cQXLoyalty_Account a;
             int calls = 0;
             // A miss returns false and skips the callback, but leaves the sought viewer and
             // currency in the record with a null account id, so that Set and Save can then create
             // the account.
             const bool found = cQXLoyalty_Account::SelectByViewerIdCurrencyId(a, 99, gold, [&calls] { ++calls; });
             return found || calls != 0 || a.mViewerId.Get() != 99 || a.mCurrencyId.Get() != gold ||
                    !a.mAccountId.IsNull();
         },
         false},
        {"currency update of a missing row", [&] {
             cQXLoyalty_Currency c;
             // A record that has an id is saved as an update, and 999 matches no row, so Save must
             // report false instead of inserting one. Delete differs: the last case expects true
             // for the same missing id.
             c.mCurrencyId.Set(999);
             c.mName.Set("Ghost");
             return cQXLoyalty_Currency::Save(c);
         }, false},
        {"account update of a missing row", [&] {
             cQXLoyalty_Account a;
             a.mAccountId.Set(999);
             return cQXLoyalty_Account::Save(a);
         }, false},
        {"exchange update of a missing row", [&] {
             cQXLoyalty_Exchange e;
             e.mId.Set(999);
             return cQXLoyalty_Exchange::Save(e);
         }, false},
        {"grant update of a missing row", [&] {
             cQXLoyalty_Grant g;
             g.mGrantId.Set(999);
             return g.Save();
         }, false},
        {"grant saved, then updated", [&] {
             rule.mIsEnabled.Set(true);
             rule.mCurrencyId.Set(points);
             rule.mViewerType.Set(0xFFFF);
             rule.mGrantType.Set(kPeriodicGrant);
             rule.mAward.Set(5);
             rule.mPeriod.Set(10);
             // The first Save inserts and fills in the id; the second must update that row, which
             // the count of 1 confirms.
             if (!rule.Save() || rule.mGrantId.IsNull()) return false;
             rule.mAward.Set(6);
             cQXLoyalty_Grant back;
             return rule.Save() && back.SelectByGrantId(rule.mGrantId.Get()) && back.mAward.Get() == 6 &&
                    Select("SELECT count(*) AS v FROM qxloyalty_grant") == "1";
         }, true},
        {"delete of an id without a row", [] { return cQXLoyalty_Currency::Delete(999) && cQXLoyalty_Account::Delete(999); },
         true},
    };
    for (const cCase& c : cases) {
        ClearLines();
        EXPECT_EQ(c.mRun(), c.mResult) << c.mName;
    }
    // Refusals and unmatched updates each left a log line.
    ClearLines();
    cQXLoyalty_Currency longName;
    longName.mName.Set(name65.c_str());
    EXPECT_FALSE(cQXLoyalty_Currency::Save(longName));
    EXPECT_TRUE(LogContains("longer than its column"));
    // The refused name must not end up stored as an empty one.
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxloyalty_currency WHERE name=''"), "0");
}

TEST_F(LoyaltyTables, SelectAllCountsTheWholeTableAndWalksUntilTheCallbackStops) {
    Open();
    cQXLoyalty_Currency empty;
    int calls = 0;
    EXPECT_FALSE(cQXLoyalty_Currency::SelectAll(empty, cDBPredicate(), [&calls] { return ++calls, true; }));
    EXPECT_EQ(empty.mCount, 0u);
    EXPECT_EQ(calls, 0);

    for (const char* name : {"Points", "Gold", "Gems", "Stars"}) AddCurrency(name);
    const std::initializer_list<const char*> columns = {"currencyid", "name", "channelid", "desc"};
    cQXLoyalty_Currency page;
    std::vector<std::string> names;
    // SelectAll loads a row into page before it runs the callback, so the lambda reads the name
    // from page.
    EXPECT_TRUE(cQXLoyalty_Currency::SelectAll(
        page, Grid(R"({"groupOp":"AND","rules":[{"field":"name","op":"bw","data":"g"}]})", columns),
        [&] { return names.emplace_back(page.mName.c_str()), true; }));
    // mCount is the size of the whole table, 4, although just Gems and Gold begin with "g". The
    // names are sorted first because the query asked for no order.
    EXPECT_EQ(page.mCount, 4u);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Gems", "Gold"}));

    // A filter that matches nothing: false, the count is still the whole table.
    cQXLoyalty_Currency none;
    EXPECT_FALSE(cQXLoyalty_Currency::SelectAll(
        none, Grid(R"({"groupOp":"AND","rules":[{"field":"name","op":"bw","data":"Nope"}]})", columns),
        [] { return true; }));
    EXPECT_EQ(none.mCount, 4u);

    // A filter on a name that is no column is refused before any SQL is made.
    EXPECT_TRUE(Grid(R"({"groupOp":"AND","rules":[{"field":"name) OR (1","op":"eq","data":"x"}]})", columns)
                    .IsRefused());

    // Walks stop when the callback answers false.
    for (uint32 type : {1u, 1u, 2u}) {
        cQXLoyalty_Grant g;
        g.mCurrencyId.Set(1);
        g.mGrantType.Set(type);
        ASSERT_TRUE(g.Save());
    }
    cQXLoyalty_Grant walk;
    calls = 0;
    // Stopping early still returns true, since a row was found, and mCount still covers all 3
    // grants.
    EXPECT_TRUE(walk.SelectAll(cDBPredicate(), [&calls] { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(walk.mCount, 3u);
    calls = 0;
    // Two of the three grants were saved with type 1, which is kPeriodicGrant.
    EXPECT_TRUE(walk.SelectAllByGrantType(kPeriodicGrant, [&calls] { ++calls; }));
    EXPECT_EQ(calls, 2);
    calls = 0;
    // No grant uses currency 42; the walk returns false but leaves the key it searched for in the
    // record.
    EXPECT_FALSE(walk.SelectAllByCurrencyId(42, [&calls] { ++calls; }));
    EXPECT_EQ(walk.mCurrencyId.Get(), 42u);
    cQXLoyalty_Exchange rates;
    EXPECT_FALSE(cQXLoyalty_Exchange::SelectAll(rates, cDBPredicate(), [] { return true; }));
    EXPECT_EQ(rates.mCount, 0u);
}

TEST_F(LoyaltyTables, GrantTypeNames) {
    // Indexed by grant type code. Codes 0 and 8 answer "Disabled", and so does 11, the first code
    // past the last named one. The loop bound must match the length of this array.
    const char* const expected[] = {"Disabled",
                                    "Lurking in channel",
                                    "First Visit",
                                    "First Follow",
                                    "First Sub",
                                    "Upon becoming a mod",
                                    "Upon each host (once per day)",
                                    "Upon donation",
                                    "Disabled",
                                    "Active Streak",
                                    "Referral",
                                    "Disabled"};
    for (uint32 code = 0; code <= 11; ++code) EXPECT_STREQ(GetGrantTypeName(code), expected[code]) << code;
    EXPECT_STREQ(GetGrantTypeName(0xFFFFFFFFu), "Disabled");
}

TEST_F(LoyaltyTables, GridRowsKeepEveryCellWhenACurrencyIsMissing) {
    Open();
    const uint32 points = AddCurrency("Points");
    const uint32 gold = AddCurrency("Gold", points);

    cQXLoyalty_Grant g;
    g.mIsEnabled.Set(true);
    g.mCurrencyId.Set(gold);
    g.mViewerType.Set(0xFFFF);
    g.mGrantType.Set(kHostGrant);
    g.mAward.Set(5);
    g.mPeriod.Set(10);
    ASSERT_TRUE(g.Save());
    // The cells are positional: enabled mark, currency name, viewer type, grant type, award,
    // period. A cell left out would shift the ones after it, so the size is checked as well.
    Json::Value cells(Json::arrayValue);
    g.ToJsonCells(cells);
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[1].asString(), "Gold");

    cQXLoyalty_Exchange e;
    e.mExchangeDomestic.Set(10);
    e.mDomesticCurrency.Set(points);
    e.mExchangeForeign.Set(1);
    e.mForeignCurrency.Set(gold);
    ASSERT_TRUE(cQXLoyalty_Exchange::Save(e));
    Json::Value rate(Json::arrayValue);
    cQXLoyalty_Exchange::ToJsonCells(e, rate);
    // The default writer indents with tabs and puts each element on a line of its own, so this one
    // text fixes both the order and the types of the four cells.
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), rate), "[\n\t10,\n\t\"Points\",\n\t1,\n\t\"Gold\"\n]");

    cQXLoyalty_Currency goldRecord;
    ASSERT_TRUE(cQXLoyalty_Currency::SelectByCurrencyId(goldRecord, gold));
    Json::Value currencyCells(Json::arrayValue);
    cQXLoyalty_Currency::ToJsonCells(goldRecord, currencyCells);
    ASSERT_EQ(currencyCells.size(), 5u);
    EXPECT_EQ(currencyCells[3].asString(), "Points");

    // Both currencies go while g, e and goldRecord still hold their ids in memory, so the names
    // can no longer be found. The cells must stay in place and hold an empty text.
    ASSERT_TRUE(cQXLoyalty_Currency::Delete(gold));
    ASSERT_TRUE(cQXLoyalty_Currency::Delete(points));
    Json::Value orphan(Json::arrayValue);
    g.ToJsonCells(orphan);
    ASSERT_EQ(orphan.size(), 6u);
    EXPECT_EQ(orphan[0].asString(), "&#x2714;");
    EXPECT_EQ(orphan[1].asString(), "");
    EXPECT_EQ(orphan[2].asString(), "All");
    EXPECT_EQ(orphan[3].asString(), "Upon each host (once per day)");
    EXPECT_EQ(orphan[4].asUInt(), 5u);
    EXPECT_EQ(orphan[5].asUInt(), 10u);
    Json::Value orphanRate(Json::arrayValue);
    cQXLoyalty_Exchange::ToJsonCells(e, orphanRate);
    ASSERT_EQ(orphanRate.size(), 4u);
    EXPECT_EQ(orphanRate[1].asString(), "");
    EXPECT_EQ(orphanRate[3].asString(), "");
    Json::Value orphanCurrency(Json::arrayValue);
    cQXLoyalty_Currency::ToJsonCells(goldRecord, orphanCurrency);
    ASSERT_EQ(orphanCurrency.size(), 5u);
    EXPECT_EQ(orphanCurrency[3].asString(), "");

    Json::Value account(Json::objectValue);
    cQXLoyalty_Account a;
    cQXLoyalty_Account::Set(a, 3, 4, 5);
    cQXLoyalty_Account::ToJson(a, account);
    // jsoncpp returns member names in sorted order, so this list is independent of the order in
    // which ToJson sets them. The account id is not among them.
    EXPECT_EQ(account.getMemberNames(), (std::vector<std::string>{"balance", "currencyId", "viewerid"}));
}

TEST_F(LoyaltyTables, FormsFillTheRecords) {
    tAutoRefCount<cIConfig> form(cConfig::Create());
    // One form serves all three models, and each picks out its own keys; the two exchange rates
    // are read by both the currency and the exchange. The numbers all differ, so a value read into
    // the wrong field would show.
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, const char*>>{{"name", "Gold"}, {"desc", "shiny"}, {"basecurrency", "1"},
                                                          {"exchangedomestic", "10"}, {"exchangeforeign", "2"},
                                                          {"isenabled", "true"}, {"currencyId", "4"},
                                                          {"viewertype", "8"}, {"granttype", "3"}, {"award", "7"},
                                                          {"period", "15"}, {"domesticcurrency", "5"},
                                                          {"foreigncurrency", "6"}})
        form->SetString(cAssetKey::FromText(key), value);
    cQXLoyalty_Currency c;
    cQXLoyalty_Currency::FromConfig(c, *form);
    Json::Value cj(Json::objectValue);
    cQXLoyalty_Currency::ToJson(c, cj);
    EXPECT_EQ(cj["name"].asString(), "Gold");
    EXPECT_EQ(cj["desc"].asString(), "shiny");
    EXPECT_EQ(cj["basecurrency"].asUInt(), 1u);
    EXPECT_EQ(cj["exchangedomestic"].asUInt(), 10u);
    EXPECT_EQ(cj["exchangeforeign"].asUInt(), 2u);
    // The form has no id, so the record still counts as new.
    EXPECT_TRUE(c.mCurrencyId.IsNull());

    cQXLoyalty_Grant g;
    g.FromConfig(*form);
    Json::Value gj(Json::objectValue);
    g.ToJson(gj);
    EXPECT_TRUE(gj["isenabled"].asBool());
    EXPECT_EQ(gj["currencyId"].asUInt(), 4u);
    EXPECT_EQ(gj["viewertype"].asUInt(), 8u);
    EXPECT_EQ(gj["granttype"].asUInt(), 3u);
    EXPECT_EQ(gj["award"].asUInt(), 7u);
    EXPECT_EQ(gj["period"].asUInt(), 15u);

    cQXLoyalty_Exchange e;
    cQXLoyalty_Exchange::FromConfig(e, *form);
    Json::Value ej(Json::objectValue);
    cQXLoyalty_Exchange::ToJson(e, ej);
    EXPECT_EQ(ej["domesticcurrency"].asUInt(), 5u);
    EXPECT_EQ(ej["foreigncurrency"].asUInt(), 6u);
    EXPECT_EQ(ej["exchangedomestic"].asUInt(), 10u);
    EXPECT_EQ(ej["exchangeforeign"].asUInt(), 2u);
}

TEST_F(LoyaltyTables, TheBalanceLookupUsesTheIndexOnALargeTable) {
    Open();
    // Row i gets viewer i/4 and currency i%4, so each pair occurs once and the balance i equals
    // viewer * 4 + currency.
    ASSERT_TRUE(Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100000) "
                     "INSERT INTO qxloyalty_account (viewerid,currencyid,balance) SELECT i/4, i%4, i FROM n"));
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxloyalty_account"), "100000");

    const std::string details = dbtest::QueryPlan(mC->GetHandle(),
                                                  "SELECT accountid,viewerid,currencyid,balance FROM "
                                                  "qxloyalty_account where viewerid=? AND currencyid=?");
    EXPECT_NE(details.find("USING INDEX qxloyalty_account_viewer_currency_IDX"), std::string::npos) << details;

    cQXLoyalty_Account a;
    ASSERT_TRUE(cQXLoyalty_Account::SelectByViewerIdCurrencyId(a, 12345, 2));
    // 12345 * 4 + 2 is 49382, the number of the row generated for that pair.
    EXPECT_EQ(a.mBalance.Get(), 12345u * 4 + 2);
    int rows = 0;
    EXPECT_TRUE(cQXLoyalty_Account::SelectByCurrencyId(a, 3, [&rows] { ++rows; }));
    // Of the numbers 1 to 100000 one in four leaves remainder 3, from 3 up to 99999, which makes
    // 25000.
    EXPECT_EQ(rows, 25000);
}

}  // namespace
