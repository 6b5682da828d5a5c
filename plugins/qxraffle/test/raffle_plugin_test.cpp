// The raffle plugin with the real loyalty plugin on a SQLite file: entering draws through the
// script token as a chat command expands it, and the admin routes as the web server hands them
// requests.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../../../app_chirpadoo/chirpadoo/test/qxpagefields_test_support.h"
#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "raffle_test_support.h"

namespace {

using raffletest::Utc;

// Fixture for entering draws: draw 7 costs 5 Points, alice can pay for two entries and bob for
// none.
class RaffleEntry : public raffletest::RaffleTest {
protected:
    void SetUp() override {
        RaffleTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the setup would go on with a broken fixture.
        if (HasFatalFailure()) return;
        SwitchOn();
        // The draw viewers know as 7 or "tshirt": one entry each for 5 Points.
        ASSERT_TRUE(Exec("INSERT INTO qxraffle_draw (drawid, isenabled, ismultientry, name, currencyid, currencycost) "
                         "VALUES (7, 1, 0, 'tshirt', " + std::to_string(mPoints) + ", 5)"));
        mAlice = AddViewer("alice", 1);
        mBob = AddViewer("bob", 1);
        // Ten Points pay for two entries at 5 each; bob's 3 are short of even one, which gives the
        // tests their refused charge.
        SetBalance(mAlice, mPoints, 10);
        SetBalance(mBob, mPoints, 3);
    }
    // Writes straight to the table, past the plugin. The text becomes the SET clause as it is, so
    // string values need their own SQL quotes.
    void SetDraw(const std::string& assignments) {
        ASSERT_TRUE(Exec("UPDATE qxraffle_draw SET " + assignments + " WHERE drawid=7"));
    }
    uint32 mAlice = 0, mBob = 0;
};

// The steps share one database and build on each other, so their order matters. Alice's balance
// goes 10 to 5, is set to 12, falls to 7 and then 2, is set to 5 and ends at 0.
TEST_F(RaffleEntry, EnteringFromChatChargesTheDrawsCostOnceAndAnswersEachCase) {
    const std::string noFunds = "qxraffle: unable to enter raffle. insufficient funds.";
    struct cStep {
        const char* mWhat;
        // Optional change made just before the entry; an empty function means the state is left as
        // the previous step had it.
        std::function<void()> mBefore;
        std::string mDraw;
        uint32* mViewer;  // null: no viewer id at all
        const char* mName;
        std::string mReply;
        const char* mAliceBalance;
        // An empty text skips the check for that step, so it does not say that the draw has no
        // entries.
        const char* mEntries;  // viewer ids of the draw's entries afterwards
    };
    // These strings have to outlive the steps, which keep pointers into them from c_str().
    const std::string alice = std::to_string(mAlice), bob = std::to_string(mBob);
    // The dated steps need the test's clock to lie between 2024-05-31 and 2024-06-02: one draw has
    // not begun yet and the other has ended.
    const std::vector<cStep> steps = {
        {"no such draw", {}, "zz", &mAlice, "alice", "unknown raffle: zz", "10", ""},
        {"no viewer", {}, "7", nullptr, "alice", "qxraffle: missing viewer.", "10", ""},
        {"by id, paid", {}, "7", &mAlice, "alice", "alice has entered the draw.", "5", alice.c_str()},
        {"by name, once only", {}, "tshirt", &mAlice, "alice", "alice has already entered the draw", "5", alice.c_str()},
        {"too few points", {}, "tshirt", &mBob, "bob", noFunds, "5", alice.c_str()},
        {"several entries each paid",
         [&] {
             // With 12 Points and several entries allowed, two more are paid (12 to 7 to 2) and
             // the third is refused, because 2 is less than 5.
             SetDraw("ismultientry=1");
             SetBalance(mAlice, mPoints, 12);
         },
         "7", &mAlice, "alice", "alice has entered the draw.", "7", ""},
        {"and again", {}, "tshirt", &mAlice, "alice", "alice has entered the draw.", "2", ""},
        {"and no more", {}, "tshirt", &mAlice, "alice", noFunds, "2", ""},
        {"switched off", [&] { SetDraw("isenabled=0"); }, "tshirt", &mAlice, "alice", "tshirt is closed.", "2", ""},
        {"not started",
         [&] { SetDraw("isenabled=1, startts='2024-06-02 00:00:00', stopts='2024-06-09 00:00:00'"); }, "tshirt",
         &mAlice, "alice", "tshirt is starts 2024-06-02 00:00:00.", "2", ""},
        {"over", [&] { SetDraw("startts='2024-05-01 00:00:00', stopts='2024-05-31 00:00:00'"); }, "tshirt", &mAlice,
         "alice", "tshirt is closed.", "2", ""},
        {"no dates: open",
         [&] {
             // A start in the past with no stop time leaves the draw open. The balance is set to
             // exactly one entry's cost, so this also covers paying down to 0.
             SetDraw("startts='2006-11-16 00:00:00', stopts=NULL");
             SetBalance(mAlice, mPoints, 5);
         },
         "tshirt", &mAlice, "alice", "alice has entered the draw.", "0", ""},
    };
    for (const cStep& s : steps) {
        SCOPED_TRACE(s.mWhat);
        // Calling an empty std::function would throw, hence the test.
        if (s.mBefore) s.mBefore();
        // A null viewer pointer is passed on as id 0, which the plugin answers as a missing
        // viewer.
        EXPECT_EQ(Enter(s.mDraw, s.mViewer != nullptr ? *s.mViewer : 0, s.mName), s.mReply);
        // Checked after bob's step as well, so a charge taken from the wrong viewer would show.
        EXPECT_EQ(Balance(mAlice, mPoints), s.mAliceBalance);
        if (*s.mEntries) {
            EXPECT_EQ(EntriesOf(7), s.mEntries);
        }
    }
    // Four entries were paid: one while the draw took a single entry, two after it took several,
    // and one in the last step. The refused steps left no row.
    EXPECT_EQ(EntriesOf(7), alice + "|" + alice + "|" + alice + "|" + alice);
    EXPECT_EQ(Balance(mBob, mPoints), "3") << "the refused charge took nothing";
}

TEST_F(RaffleEntry, AnEntryThatCannotBeStoredChargesNothing) {
    // With the table away the insert has to fail, while the draw and the balance can still be
    // read.
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_entry RENAME TO qxraffle_entry_away"));
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "qxraffle: unable to enter raffle.");
    // Had the charge been kept without its entry, this would be 5.
    EXPECT_EQ(Balance(mAlice, mPoints), "10");
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_entry_away RENAME TO qxraffle_entry"));
    // The draw takes one entry per viewer, so this success also shows that the failed attempt left
    // no trace.
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has entered the draw.");
    EXPECT_EQ(Balance(mAlice, mPoints), "5");
}

// Follows kept statements through tables that disappear and return. Only the first and last of the
// four tries are paid, so alice goes from 10 to 0.
TEST_F(RaffleEntry, TheStatementsKeptBetweenEntriesFollowTheTablesAndGoAtShutdown) {
    // The statements of a first entry are kept; a table renamed away and back under them is
    // read anew by the next entry.
    SetDraw("ismultientry=1");
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has entered the draw.");
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_entry RENAME TO qxraffle_entry_away"));
    // Entering by id here and by name elsewhere uses both ways of finding the draw.
    EXPECT_EQ(Enter("7", mAlice, "alice"), "qxraffle: unable to enter raffle.");
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_entry_away RENAME TO qxraffle_entry"));
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_draw RENAME TO qxraffle_draw_away"));
    // A draw table that cannot be read gives the same reply as a draw that does not exist.
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "unknown raffle: tshirt");
    ASSERT_TRUE(Exec("ALTER TABLE qxraffle_draw_away RENAME TO qxraffle_draw"));
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has entered the draw.");
    EXPECT_EQ(Balance(mAlice, mPoints), "0");
    // Two rows for the two paid tries; neither renamed table left half an entry behind.
    EXPECT_EQ(EntriesOf(7), std::to_string(mAlice) + "|" + std::to_string(mAlice));

    // Counts the statements still alive on the connection whose SQL mentions a raffle table.
    const auto rafflesStatements = [] {
        int n = 0;
        sqlite3* db = qxdb::FindDatabase()->GetHandle();
        // Passing null as the statement starts at the first one, and the walk ends when SQLite
        // returns null.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
            if (std::string(sqlite3_sql(s)).find("qxraffle_") != std::string::npos) ++n;
        return n;
    };
    // Without this the zero after Shutdown would prove nothing.
    EXPECT_GT(rafflesStatements(), 0);
    mRaffle->Shutdown();
    // Statements left alive would keep the SQLite connection from closing cleanly.
    EXPECT_EQ(rafflesStatements(), 0);
    mRaffle = nullptr;
}

TEST_F(RaffleEntry, AnEntryCompilesAndCommitsNoMoreThanItsChargeAloneOnceItsStatementsAreKept) {
    // The first entries make the kept statements (the draw by id and by name, the check, the
    // insert); after them an entry compiles only what the charge compiles alone and commits
    // rows once, as the charge alone does (each such commit writes the file's log); a refusal compiles
    // and commits nothing, whichever reply it gives. None marks the viewer rows that other parts
    // keep in memory stale (a rolled back transaction does).
    SetBalance(mAlice, mPoints, 100);
    // Large enough that no case below is refused for lack of Points.
    SetBalance(mBob, mPoints, 100);
    // This pair prepares every statement beforehand: the first entry looks the draw up by id and
    // inserts, the second looks it up by name and stops at the check for an earlier entry.
    EXPECT_EQ(Enter("7", mAlice, "alice"), "alice has entered the draw.");
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has already entered the draw");
    // What one call cost: statements compiled, and commits that wrote rows.
    struct cCost {
        uint64 mCompiled = 0;
        int mCommits = 0;
    };
    sqlite3* db = qxdb::FindDatabase()->GetHandle();
    // Commits that wrote rows (each writes the file's log; a transaction that wrote nothing
    // commits without a write).
    struct cCommits {
        // Set by the update hook and cleared by the commit hook, so it tells whether the current
        // transaction has changed a row.
        bool mWrote = false;
        int mCount = 0;
    };
    // Runs the given code with both SQLite hooks in place and returns the difference it made.
    const auto cost = [db](const std::function<void()>& run) {
        cCost c;
        cCommits commits;
        // SQLite calls this for each inserted, updated or deleted row of an ordinary rowid table;
        // the captureless lambda gets at the counters through the void pointer.
        sqlite3_update_hook(
            db, [](void* p, int, const char*, const char*, sqlite3_int64) { static_cast<cCommits*>(p)->mWrote = true; },
            &commits);
        sqlite3_commit_hook(
            db,
            [](void* p) {
                cCommits& seen = *static_cast<cCommits*>(p);
                if (seen.mWrote) ++seen.mCount;
                // Cleared at each commit, so that a later transaction without writes is not
                // counted on the strength of an earlier one.
                seen.mWrote = false;
                // Zero lets the commit go on; any other value would make SQLite turn it into a
                // rollback.
                return 0;
            },
            &commits);
        // The counter keeps running across calls, so only the difference belongs to this run.
        const uint64 before = cDBStatementSQLite::GetPrepareCount();
        run();
        c.mCompiled = cDBStatementSQLite::GetPrepareCount() - before;
        // Both hooks point at the local commits object and have to be removed before it goes out
        // of scope.
        sqlite3_commit_hook(db, nullptr, nullptr);
        sqlite3_update_hook(db, nullptr, nullptr);
        c.mCommits = commits.mCount;
        return c;
    };
    // The yardstick: a withdrawal with no entry around it. It takes 5 from bob, 100 to 95, which
    // the final balance has to allow for.
    const cCost charge = cost([&] { EXPECT_TRUE(mPlugin->Withdraw(mBob, mPoints, 5)); });
    EXPECT_EQ(charge.mCommits, 1);
    struct cCase {
        const char* mWhat;
        std::function<void()> mBefore;
        std::string mDraw;
        uint32 mViewer;
        std::string mReply;
        cCost mCost;
    };
    // Zero compiled and zero commits, the cost expected of a refusal.
    const cCost none;
    // The order matters: bob's paid entry makes the second case a repeat, and the last case
    // reopens the draw that the one before it closed. A free entry still commits once, for its own
    // row.
    const std::vector<cCase> cases = {
        {"paid, by id", {}, "7", mBob, "bob has entered the draw.", charge},
        {"entered already, by name", {}, "tshirt", mBob, "bob has already entered the draw", none},
        {"a viewer the viewer table does not hold", {}, "tshirt", 999999, "qxraffle: missing viewer.", none},
        {"no such draw", {}, "zz", mBob, "unknown raffle: zz", none},
        {"closed", [&] { SetDraw("isenabled=0"); }, "tshirt", mBob, "tshirt is closed.", none},
        {"free", [&] { SetDraw("isenabled=1, ismultientry=1, currencycost=0"); }, "tshirt", mBob,
         "bob has entered the draw.", cCost{0, 1}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhat);
        // Run outside the measurement, so the commit of SetDraw is not counted against the entry.
        if (c.mBefore) c.mBefore();
        std::string reply;
        // Read before the entry; the same value afterwards shows that the viewer rows held in
        // memory were not marked stale, not even by a refusal.
        const uint64 rows = qxconnectors::ViewerRowsGeneration();
        const cCost seen = cost([&] { reply = Enter(c.mDraw, c.mViewer, "bob"); });
        EXPECT_EQ(qxconnectors::ViewerRowsGeneration(), rows);
        // An exact match, so a statement compiled anew on each entry would fail here.
        EXPECT_EQ(seen.mCompiled, c.mCost.mCompiled);
        EXPECT_EQ(seen.mCommits, c.mCost.mCommits);
        EXPECT_EQ(reply, c.mReply);
    }
    // 100 less 5 for the withdrawal and 5 for the paid entry; the free one takes nothing.
    EXPECT_EQ(Balance(mBob, mPoints), "90") << "Withdraw alone and the paid entry";
    // Alice's first entry, then bob's paid and free ones. The refusals in between added no row.
    EXPECT_EQ(EntriesOf(7), std::to_string(mAlice) + "|" + std::to_string(mBob) + "|" + std::to_string(mBob));
}

// The trigger makes every DELETE on the entry table fail. A rollback fires no triggers, so only an
// entry undone by rollback can vanish here.
TEST_F(RaffleEntry, AnEntryAndItsChargeAreKeptTogetherOrNotAtAll) {
    // A refused charge takes the entry back as one unit, not by a later delete that could fail.
    ASSERT_TRUE(Exec("CREATE TRIGGER keep_entries BEFORE DELETE ON qxraffle_entry BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    EXPECT_EQ(Enter("tshirt", mBob, "bob"), "qxraffle: unable to enter raffle. insufficient funds.");
    // Bob's 3 Points do not cover 5, and his entry is gone although deleting it was impossible.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_entry"), "0");
    EXPECT_EQ(Balance(mBob, mPoints), "3");
    // The trigger blocks deletes only, so an entry that can be paid still goes through: 10 less 5
    // leaves 5.
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has entered the draw.");
    EXPECT_EQ(EntriesOf(7), std::to_string(mAlice));
    EXPECT_EQ(Balance(mAlice, mPoints), "5");
}

TEST_F(RaffleEntry, TheChargeFallsBackToThePluginsSettingsAndAFreeEntryNeedsNoLoyaltyPlugin) {
    // A draw without a currency charges the plugin's settings.
    SetDraw("currencyid=0, currencycost=0");
    mRaffle->GetConfig()->SetUint32(cAssetKey::FromText("currencyId"), mPoints);
    mRaffle->GetConfig()->SetUint32(cAssetKey::FromText("currencyCost"), 4);
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "alice has entered the draw.");
    // 10 less the configured 4. The draw's usual cost of 5 would have left 5.
    EXPECT_EQ(Balance(mAlice, mPoints), "6");

    // Without the loyalty plugin only a free entry goes in.
    mApp->mAccount = nullptr;
    EXPECT_EQ(Enter("tshirt", mBob, "bob"), "qxraffle: unable to enter raffle. insufficient funds.");
    // A cost of 0 needs no withdrawal, so the entry succeeds with mAccount still null.
    mRaffle->GetConfig()->SetUint32(cAssetKey::FromText("currencyCost"), 0);
    EXPECT_EQ(Enter("tshirt", mBob, "bob"), "bob has entered the draw.");
    EXPECT_EQ(Balance(mBob, mPoints), "3");
    EXPECT_EQ(EntriesOf(7), std::to_string(mAlice) + "|" + std::to_string(mBob));

    // A viewer without a name in the command's variables is named by the viewer table.
    SetDraw("ismultientry=1");
    EXPECT_EQ(Enter("tshirt", mBob, ""), "bob has entered the draw.");

    // Switched off, the plugin answers nothing and stores nothing.
    SwitchOn(false);
    EXPECT_EQ(Enter("tshirt", mAlice, "alice"), "");
    // One entry of alice and two of bob; the try while switched off added none.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_entry"), "3");
}

// The text given as $d looks like a call of the token and an environment variable. Expanding it a
// second time would enter alice in draw 7, which she could pay for.
TEST_F(RaffleEntry, AViewersTextIsAValueNeverExpanded) {
    // The command hands the viewer's words over as a variable; they come back as they were.
    tAutoRefCount<cIConfig> vars(cConfig::Create());
    vars->SetUint32(kKey_viewerid, mAlice);
    vars->SetString(kKey_viewername, "alice");
    vars->SetString(cAssetKey::FromText("$d"), "$(qxraffle_entry, 7) %HOME%");
    cZKString out;
    // Only $d in the template is replaced; the resulting text is taken whole as the draw's name.
    mScript->Expand(out, cZKString("$(qxraffle_entry, $d)"), vars.Get());
    EXPECT_STREQ(out.GetString(), "unknown raffle: $(qxraffle_entry, 7) %HOME%");
    // No entry for draw 7, so the inner token was not run.
    EXPECT_EQ(EntriesOf(7), "");
}

// Fixture for the admin routes, with helpers that store prizes and pools through the models rather
// than by SQL.
class RaffleWeb : public raffletest::RaffleTest {
protected:
    // Returns the plugin's registered paths, sorted so that comparisons do not depend on the order
    // of registration.
    std::vector<std::string> Routes() {
        std::vector<std::string> routes;
        mHttpd->ForEachUrl([&routes](const cZKString& r) {
            // rfind with position 0 matches only at the start, so this is a prefix test that
            // leaves out the routes of other plugins.
            if (std::string(r.GetString()).rfind("/plugin/qxraffle/", 0) == 0) routes.emplace_back(r.GetString());
        });
        std::sort(routes.begin(), routes.end());
        return routes;
    }
    uint32 AddPrize(const char* name) {
        cQXRaffle_Prize p;
        p.mIsEnabled.Set(true);
        p.mName.Set(name);
        EXPECT_TRUE(p.Save());
        // Save copies the new row's id back into the object, so it can be read here without
        // another query.
        return p.mPrizeId.Get();
    }
    uint32 AddPool(const char* name) {
        cQXRaffle_PrizePool p;
        p.mName.Set(name);
        EXPECT_TRUE(p.Save());
        return p.mPrizePoolId.Get();
    }
    // Flattens an options list for comparison, keeping its order: an entry with text Mug and value
    // 4 becomes "Mug=4;".
    static std::string Texts(const Json::Value& options) {
        std::string out;
        for (const Json::Value& o : options) out += o["text"].asString() + "=" + o["value"].asString() + ";";
        return out;
    }
};

// Checks the full list of routes first, then what each one answers to the method it is called
// with. Here the title identifies the handler; whether the request succeeded is not looked at in
// the loop.
TEST_F(RaffleWeb, EachRouteAnswersItsMethodOnly) {
    EXPECT_EQ(Routes(), (std::vector<std::string>{
                            "/plugin/qxraffle/config/draw", "/plugin/qxraffle/config/plugin",
                            "/plugin/qxraffle/config/prize", "/plugin/qxraffle/config/prizepool",
                            "/plugin/qxraffle/data/draw", "/plugin/qxraffle/data/entries", "/plugin/qxraffle/data/plugin",
                            "/plugin/qxraffle/data/prize", "/plugin/qxraffle/data/prizepool",
                            "/plugin/qxraffle/delete/draw", "/plugin/qxraffle/delete/entry",
                            "/plugin/qxraffle/delete/prize", "/plugin/qxraffle/delete/prizepool",
                            "/plugin/qxraffle/options/prizepools", "/plugin/qxraffle/options/prizes"}));
    const struct {
        int32 mMethod;
        const char* mPath;
        // An empty text means the plugin declines the request, which differs from answering it
        // with JSON null.
        const char* mAnswer;  // the answer's title, "null", "{" (an object without one), "[" or "" (not answered)
    } routes[] = {
        {kGet, "/plugin/qxraffle/data/plugin", "{"},
        {kGet, "/plugin/qxraffle/data/prize", "null"},
        {kGet, "/plugin/qxraffle/data/prizepool", "null"},
        {kGet, "/plugin/qxraffle/options/prizes", "["},
        {kGet, "/plugin/qxraffle/options/prizepools", "["},
        {kGet, "/plugin/qxraffle/data/draw", "{"},
        {kGet, "/plugin/qxraffle/data/entries", "{"},
        {kPost, "/plugin/qxraffle/config/plugin", "Update Raffle Plugin Setup"},
        {kPost, "/plugin/qxraffle/config/prizepool", "Update Prize Pool"},
        {kPost, "/plugin/qxraffle/config/prize", "Update Prize"},
        {kPost, "/plugin/qxraffle/config/draw", "Update Draw"},
        {kPost, "/plugin/qxraffle/delete/draw", "Delete Raffle"},
        {kPost, "/plugin/qxraffle/delete/entry", "Delete Raffle Entry"},
        {kPost, "/plugin/qxraffle/delete/prize", "Delete Prize"},
        {kPost, "/plugin/qxraffle/delete/prizepool", "Delete Prize Pool"},
        // Changes are never made by GET; reading routes answer a POST with null.
        {kGet, "/plugin/qxraffle/config/plugin", ""},
        {kGet, "/plugin/qxraffle/config/draw", ""},
        {kGet, "/plugin/qxraffle/delete/draw", ""},
        {kGet, "/plugin/qxraffle/delete/entry", ""},
        {kGet, "/plugin/qxraffle/delete/prize", ""},
        {kGet, "/plugin/qxraffle/delete/prizepool", ""},
        {kPost, "/plugin/qxraffle/data/plugin", "null"},
        {cZKHttpRequest::kMethodPut, "/plugin/qxraffle/config/draw", ""},
        {cZKHttpRequest::kMethodDelete, "/plugin/qxraffle/delete/draw", ""},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(std::string(r.mPath) + " " + std::to_string(r.mMethod));
        // The empty object is valid JSON but names no row or id, so nothing is stored or deleted
        // by these calls.
        const cReply reply = Call(r.mMethod, r.mPath, "{}");
        const std::string want = r.mAnswer;
        EXPECT_EQ(reply.answered, !want.empty());
        // A request that was not answered has no JSON to look at.
        if (want.empty()) continue;
        if (want == "null")
            EXPECT_TRUE(reply.json.isNull());
        else if (want == "[")
            EXPECT_TRUE(reply.json.isArray());
        else if (want == "{")
            EXPECT_TRUE(reply.json.isObject() && !reply.json.isMember("title"));
        else
            EXPECT_EQ(reply.json["title"].asString(), want);
    }
    // A post without a single row is a failure, though it still carries the title checked above.
    EXPECT_EQ(Post("/plugin/qxraffle/config/prizepool", Json::Value(Json::objectValue))["result"].asString(), "Failed");
}

// Follows the switch through the route, the status and the stored configuration, then sends bodies
// that have to leave it alone.
TEST_F(RaffleWeb, ThePluginSwitchIsKeptAndABodyThatIsNoJsonChangesNothing) {
    Json::Value on(Json::objectValue);
    on["pluginEnabled"] = true;
    EXPECT_EQ(Post("/plugin/qxraffle/config/plugin", on)["result"].asString(), "Successful");
    EXPECT_TRUE(Get("/plugin/qxraffle/data/plugin")["pluginEnabled"].asBool());
    Json::Value status(Json::objectValue);
    EXPECT_EQ(mRaffle->GetStatus(status), 0);
    EXPECT_TRUE(status["enabled"].asBool());
    // A fresh configuration object loaded from storage shows that the value was written and not
    // just held in the plugin's memory.
    tAutoRefCount<cPluginConfig> stored(cPluginConfig::Create());
    ASSERT_TRUE(stored->Load(cAssetKey::FromText("qxraffle")));
    EXPECT_TRUE(stored->GetBool(kKey_pluginEnabled, false));

    const uint32 draw = AddDraw("kept");
    for (const char* path : {"/plugin/qxraffle/config/plugin", "/plugin/qxraffle/config/prize",
                             "/plugin/qxraffle/config/draw", "/plugin/qxraffle/delete/draw"}) {
        SCOPED_TRACE(path);
        // The body is form encoded, not JSON, and asks for the switch to go off. The id parameter
        // names a real draw, so the delete route is refused for the body alone.
        const cReply reply = Call(kPost, path, "pluginEnabled=false&draws_0__key=-1", {{"id", std::to_string(draw)}});
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
    }
    EXPECT_TRUE(Get("/plugin/qxraffle/data/plugin")["pluginEnabled"].asBool());
    // The draw survived the delete route, and the new row in the body was not added.
    EXPECT_EQ(Select("SELECT name AS v FROM qxraffle_draw"), "kept");

    // A body without the switch keeps it; the form posts the box's state.
    EXPECT_EQ(Post("/plugin/qxraffle/config/plugin", Json::Value(Json::objectValue))["result"].asString(), "Successful");
    EXPECT_TRUE(Get("/plugin/qxraffle/data/plugin")["pluginEnabled"].asBool());
    Json::Value off(Json::objectValue);
    // An explicit false does switch the plugin off, unlike the absent member just before.
    off["pluginEnabled"] = false;
    EXPECT_EQ(Post("/plugin/qxraffle/config/plugin", off)["result"].asString(), "Successful");
    EXPECT_FALSE(Get("/plugin/qxraffle/data/plugin")["pluginEnabled"].asBool());
}

// The page's switch against its route: JSON true or false only, anything else refused naming it
// with nothing changed, a body that is no JSON object refused, and the switch kept by a restart.
TEST_F(RaffleWeb, TheSwitchTakesJsonTrueOrFalseOnly) {
    // Both lambdas reach the plugin through the fixture when they are called, so they go on
    // working after mRaffle is replaced below.
    const auto data = [this] { return Get("/plugin/qxraffle/data/plugin"); };
    const auto post = [this](cHttpTransaction* t) { return mRaffle->OnHttp(t); };
    // Checks the form's definition file against the route, using post to send values and data to
    // read back what is stored.
    qxtest::ExpectFormKeepsItsRules("htlocal/plugin/qxraffle/definition.json", "/plugin/qxraffle/config/plugin", post, data);
    EXPECT_EQ(qxtest::CallRouteRaw(post, "/plugin/qxraffle/config/plugin", R"({"pluginEnabled":true})").json["result"].asString(),
              "Successful");
    // The old plugin is shut down first, so that its routes are gone before the new one registers
    // the same paths.
    mRaffle->Shutdown();
    mRaffle = new ZK_NEW(kMemSystem, "cQXRaffle") cQXRaffle();
    ASSERT_TRUE(mRaffle->Init(3));
    // The new object was never told to switch on, so true can only come from the stored
    // configuration.
    EXPECT_TRUE(data()["pluginEnabled"].asBool());
}

// Posts a new prize and a change to a stored one together, then repeats the post with one bad row
// to show that the good row is not kept either.
TEST_F(RaffleWeb, PrizeRowsAreSavedTogetherOrNotAtAll) {
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_prize (prizeid, isenabled, isvirtual, name) VALUES (4, 0, 0, 'old')"));
    Json::Value rows(Json::objectValue);
    // A key of -1 asks for a new row; any other key is the id of a stored row. The number in the
    // member name is only the position in the post.
    rows["prize_0__key"] = -1;
    rows["prize_0_name"] = "T-shirt";
    rows["prize_0_desc"] = "red";
    rows["prize_0_isenabled"] = true;
    // Row 4 is stored with isenabled 0, and this row does not post that member, so it has to stay
    // 0.
    rows["prize_1__key"] = 4;
    rows["prize_1_name"] = "Mug";
    rows["prize_1_isvirtual"] = true;
    rows["prize_1_detail"] = "blue";
    rows["prize_3__key"] = -1;  // behind the gap: not a row
    rows["prize_3_name"] = "never";
    Json::Value answer = Post("/plugin/qxraffle/config/prize", rows);
    EXPECT_EQ(answer["title"].asString(), "Update Prize");
    EXPECT_EQ(answer["result"].asString(), "Successful");
    // In SQLite, joining text with NULL gives NULL, so the columns that may be null go through
    // ifnull.
    const std::string all = "SELECT prizeid||','||isenabled||','||isvirtual||','||name||','||ifnull(\"desc\",'')||','||"
                            "ifnull(detail,'') AS v FROM qxraffle_prize ORDER BY prizeid";
    // The new prize gets id 5 because SQLite gives an INTEGER PRIMARY KEY one more than the
    // highest id, here 4.
    EXPECT_EQ(Select(all), "4,0,1,Mug,,blue|5,1,0,T-shirt,red,");
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizes")), "None=0;Mug=4;T-shirt=5;");

    // One row too long: neither row is kept.
    rows["prize_0_name"] = "Hoodie";
    // Too long for the name column. The row before it, Hoodie, is valid by itself and would be
    // stored if rows were saved one at a time.
    rows["prize_1_name"] = std::string(300, 'x');
    answer = Post("/plugin/qxraffle/config/prize", rows);
    EXPECT_EQ(answer["result"].asString(), "Failed");
    EXPECT_EQ(Select(all), "4,0,1,Mug,,blue|5,1,0,T-shirt,red,");
    // An id without a row, or no row at all, saves nothing either.
    rows["prize_1_name"] = "Mug";
    // No prize 40 exists; an unknown id is refused and not turned into an insert.
    rows["prize_1__key"] = 40;
    EXPECT_EQ(Post("/plugin/qxraffle/config/prize", rows)["result"].asString(), "Failed");
    EXPECT_EQ(Post("/plugin/qxraffle/config/prize", Json::Value(Json::objectValue))["result"].asString(), "Failed");
    EXPECT_EQ(Select(all), "4,0,1,Mug,,blue|5,1,0,T-shirt,red,");

    EXPECT_TRUE(Get("/plugin/qxraffle/data/prize").isNull());
    // Id 0 stands for None in the options list and is never a stored prize.
    EXPECT_EQ(Post("/plugin/qxraffle/delete/prize", Json::Value(Json::objectValue), {{"id", "0"}})["result"].asString(),
              "Failed");
    Json::Value byBody(Json::objectValue);
    // The id is accepted in the body as well as in the query parameters.
    byBody["id"] = 4;
    EXPECT_EQ(Post("/plugin/qxraffle/delete/prize", byBody)["result"].asString(), "Successful");
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizes")), "None=0;T-shirt=5;");
}

// The ids of pools and prizes overlap on purpose of the test: a delete that confused the two would
// remove the wrong row here.
TEST_F(RaffleWeb, PrizePoolsAreListedApartAndDeletedWithTheirEntries) {
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizepools")), "None=0;");
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizes")), "None=0;");
    // Asserted, since the links inserted below are written with these fixed ids.
    ASSERT_EQ(AddPrize("red"), 1u);
    ASSERT_EQ(AddPrize("blue"), 2u);
    ASSERT_EQ(AddPrize("cup"), 3u);
    ASSERT_EQ(AddPool("Shirts"), 1u);
    ASSERT_EQ(AddPool("Mugs"), 2u);
    ASSERT_EQ(AddPool("Keys"), 3u);
    // Each pair is pool id, then prize id. Pool 3 holds prize 3, and pool 2 holds prize 3 as well.
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_prizepoolentry VALUES (1,1),(1,2),(2,3),(3,3)"));
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizepools")), "None=0;Shirts=1;Mugs=2;Keys=3;");
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizes")), "None=0;red=1;blue=2;cup=3;");
    EXPECT_TRUE(Get("/plugin/qxraffle/data/prizepool").isNull());
    EXPECT_EQ(Post("/plugin/qxraffle/config/prizepool", Json::Value(Json::objectValue))["result"].asString(), "Failed");

    // Pool 3 goes, never prize 3; pool 2 goes with its entries.
    const Json::Value none(Json::objectValue);
    EXPECT_EQ(Post("/plugin/qxraffle/delete/prizepool", none, {{"id", "3"}})["title"].asString(), "Delete Prize Pool");
    // Prize 3 is still listed after pool 3 was deleted.
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizes")), "None=0;red=1;blue=2;cup=3;");
    EXPECT_EQ(Post("/plugin/qxraffle/delete/prizepool", none, {{"id", "2"}})["result"].asString(), "Successful");
    EXPECT_EQ(Texts(Get("/plugin/qxraffle/options/prizepools")), "None=0;Shirts=1;");
    // Only the links of pool 1 remain; (3,3) went with pool 3 and (2,3) with pool 2.
    EXPECT_EQ(Select("SELECT prizepoolid||':'||prizeid AS v FROM qxraffle_prizepoolentry"), "1:1|1:2");
}

TEST_F(RaffleWeb, DrawsAreListedByIdAndSavedFromTheirRows) {
    Json::Value empty = Get("/plugin/qxraffle/data/draw");
    // With no draws the member is an empty object, not null, so a reader can go through it without
    // a special case.
    ASSERT_TRUE(empty["draws"].isObject());
    EXPECT_EQ(empty["draws"].size(), 0u);

    Json::Value rows(Json::objectValue);
    // The key is given as text here and as a number in the second row; both are taken as a new
    // row.
    rows["draws_0__key"] = "-1";
    rows["draws_0_name"] = "tshirt";
    rows["draws_0_isenabled"] = true;
    rows["draws_0_isautoentered"] = true;
    rows["draws_0_currencyId"] = mPoints;
    rows["draws_0_currencyCost"] = 5;
    // An empty time is accepted and means that none is set.
    rows["draws_0_startts"] = "";
    rows["draws_1__key"] = -1;
    rows["draws_1_name"] = "mug";
    rows["draws_1_ismultientry"] = true;
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", rows)["result"].asString(), "Successful");
    const Json::Value draws = Get("/plugin/qxraffle/data/draw")["draws"];
    // Draws are an object keyed by id, and jsoncpp returns the member names in sorted order.
    ASSERT_EQ(draws.getMemberNames(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(draws["1"]["name"].asString(), "tshirt");
    EXPECT_TRUE(draws["1"]["isautoentered"].asBool());
    EXPECT_TRUE(draws["1"]["isenabled"].asBool());
    EXPECT_EQ(draws["1"]["currencyId"].asUInt(), mPoints);
    EXPECT_EQ(draws["1"]["currencyCost"].asUInt(), 5u);
    // The answer uses the spelling the form posts, currencyId, and not the column's. The id
    // appears only as the key.
    EXPECT_FALSE(draws["1"].isMember("currencyid"));
    EXPECT_FALSE(draws["1"].isMember("drawid"));
    EXPECT_EQ(draws["2"]["name"].asString(), "mug");
    EXPECT_TRUE(draws["2"]["ismultientry"].asBool());

    // The page posts every row back; the second now switched off.
    Json::Value update(Json::objectValue);
    // Position 0 now carries draw 2, which shows that the key and not the position picks the row.
    update["draws_0__key"] = 2;
    update["draws_0_name"] = "mug";
    update["draws_0_isenabled"] = false;
    update["draws_0_isautoentered"] = false;
    update["draws_0_stopts"] = "2024-07-01 00:00:00";
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", update)["result"].asString(), "Successful");
    const Json::Value after = Get("/plugin/qxraffle/data/draw")["draws"];
    EXPECT_FALSE(after["2"]["isenabled"].asBool());
    EXPECT_EQ(after["2"]["stopts"].asString(), "2024-07-01 00:00:00");
    // Draw 1 was not in the post and has to come back exactly as before.
    EXPECT_EQ(after["1"], draws["1"]);

    // A time that is no date keeps the row out, and a too long name in the second row keeps the
    // first row's change out too.
    update["draws_0_stopts"] = "next friday";
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", update)["result"].asString(), "Failed");
    update["draws_0_stopts"] = "2024-07-01 00:00:00";
    update["draws_0_name"] = "renamed";
    update["draws_1__key"] = 1;
    // The 65 bytes are over the limit for a draw's name, while the change to "renamed" in the
    // first row would be fine alone.
    update["draws_1_name"] = std::string(65, 'n');
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", update)["result"].asString(), "Failed");
    EXPECT_EQ(Select("SELECT name AS v FROM qxraffle_draw ORDER BY drawid"), "tshirt|mug");

    // Viewers enter a draw by name, so names are unique; a cost is 0 or more. Refused with the
    // reason, nothing stored.
    Json::Value twin(Json::objectValue);
    twin["draws_0__key"] = -1;
    twin["draws_0_name"] = "mug";
    const Json::Value taken = Post("/plugin/qxraffle/config/draw", twin);
    EXPECT_EQ(taken["result"].asString(), "Failed");
    // The message names the posted member, so the page can point at the field.
    EXPECT_EQ(taken["message"].asString(), "draws_0_name is taken: a draw \"mug\" exists");
    // The free name leaves the negative cost as the only reason for a refusal.
    twin["draws_0_name"] = "cap";
    twin["draws_0_currencyCost"] = -5;
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", twin)["message"].asString(),
              "draws_0_currencyCost must be between 0 and 4294967295");
    EXPECT_EQ(Select("SELECT name AS v FROM qxraffle_draw ORDER BY drawid"), "tshirt|mug");

    // Deleting a draw keeps its entries.
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_entry (drawid, viewerid) VALUES (1, 1)"));
    EXPECT_EQ(Post("/plugin/qxraffle/delete/draw", Json::Value(Json::objectValue), {{"id", "1"}})["result"].asString(),
              "Successful");
    EXPECT_EQ(Get("/plugin/qxraffle/data/draw")["draws"].getMemberNames(), (std::vector<std::string>{"2"}));
    // The entry of draw 1 is still there after the draw itself is gone.
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_entry"), "1");
}

// Each posted member of a draw or a prize is checked: a refusal is a 400 naming the member, with
// nothing stored; a post keeps every field it leaves out.
TEST_F(RaffleWeb, ARowsFieldsAreCheckedAndWhatAPostLeavesOutIsKept) {
    const uint32 pool = AddPool("Shirts");
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_draw (drawid, isenabled, name, keyword, currencyid, currencycost, prizepoolid) "
                     "VALUES (3, 1, 'paid', 'wk', " + std::to_string(mPoints) + ", 7, " + std::to_string(pool) + ")"));
    const std::string all = "SELECT drawid||','||isenabled||','||name||','||keyword||','||currencyid||','||currencycost||','||"
                            "prizepoolid AS v FROM qxraffle_draw ORDER BY drawid";
    // What the query above returns for the untouched draw; it is compared again after each
    // refusal.
    const std::string stored = "3,1,paid,wk," + std::to_string(mPoints) + ",7," + std::to_string(pool);
    ASSERT_EQ(Select(all), stored);
    const struct {
        const char* mWhat;
        // Raw JSON text rather than a Json::Value, so that a case can hold an invalid byte or an
        // escaped NUL.
        std::string mMember;  // "draws_0_<field>: <JSON text>"
        const char* mMessage;
    } refused[] = {
        {"negative currency", R"("draws_0_currencyId":-5)", "draws_0_currencyId must be between 0 and 4294967295"},
        {"currency as letters", R"("draws_0_currencyId":"abc")", "draws_0_currencyId must be a whole number"},
        {"no such currency", R"("draws_0_currencyId":987654)", "draws_0_currencyId must be 0 (none) or a currency of the loyalty plugin"},
        {"negative pool", R"("draws_0_prizepoolid":-5)", "draws_0_prizepoolid must be between 0 and 4294967295"},
        {"no such pool", R"("draws_0_prizepoolid":987654)", "draws_0_prizepoolid must be 0 (none) or a stored prize pool"},
        {"switch as a word", R"("draws_0_isenabled":"yes")", "draws_0_isenabled must be true or false"},
        {"switch null", R"("draws_0_isenabled":null)", "draws_0_isenabled must be true or false"},
        {"switch as text", R"("draws_0_ismultientry":"true")", "draws_0_ismultientry must be true or false"},
        {"NUL in a text", R"("draws_0_name":"a\u0000b")", "draws_0_name must not hold a NUL character"},
        {"invalid UTF-8", "\"draws_0_desc\":\"a\xff\"", "draws_0_desc must be UTF-8 text"},
        {"keyword too long", R"("draws_0_keyword":"12345678901234567")", "draws_0_keyword must be at most 16 bytes long"},
        {"time that is no date", R"("draws_0_stopts":"next friday")",
         "draws_0_stopts must be a time as YYYY-MM-DD hh:mm:ss, or empty"},
        {"no such draw", R"("draws_1__key":99,"draws_1_name":"x")", "draws_1__key must be -1 (a new row) or the id of a stored one"},
        {"key as a word", R"("draws_1__key":"new")", "draws_1__key must be -1 (a new row) or the id of a stored one"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.mWhat);
        // Gives, for example, {"draws_0__key":3,"draws_0_currencyId":-5}. The cases for draws_1
        // add a second row, so a valid first row comes before the bad one.
        const auto reply = Call(kPost, "/plugin/qxraffle/config/draw", "{\"draws_0__key\":3," + r.mMember + "}");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["title"].asString(), "Update Draw");
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        EXPECT_EQ(reply.json["message"].asString(), r.mMessage);
        // The refusal has to leave every listed column as it was, not just the one posted.
        EXPECT_EQ(Select(all), stored);
    }
    const auto none = Call(kPost, "/plugin/qxraffle/config/draw", "{}");
    EXPECT_EQ(none.status, 400);
    // An empty object is answered by naming the first member that a row would need.
    EXPECT_EQ(none.json["message"].asString(), "draws_0__key must be given: the post holds no row");

    // The keyword alone: the name, the switch and the cost stay.
    const auto keyword = Call(kPost, "/plugin/qxraffle/config/draw", R"({"draws_0__key":3,"draws_0_keyword":"wk2"})");
    EXPECT_EQ(keyword.status, 200);
    EXPECT_EQ(keyword.json["result"].asString(), "Successful");
    // Only wk became wk2; the members left out were not reset to false, 0 or empty.
    EXPECT_EQ(Select(all), "3,1,paid,wk2," + std::to_string(mPoints) + ",7," + std::to_string(pool));
    // A currency and a pool that exist, and none, are taken.
    Json::Value change(Json::objectValue);
    change["draws_0__key"] = 3;
    change["draws_0_currencyId"] = 0;
    change["draws_0_prizepoolid"] = 0;
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", change)["result"].asString(), "Successful");
    // Zero is accepted for the currency and the pool without a stored row behind it, and the cost
    // of 7 stays because it was not posted.
    EXPECT_EQ(Select(all), "3,1,paid,wk2,0,7,0");
    change["draws_0_currencyId"] = mPoints;
    change["draws_0_prizepoolid"] = pool;
    EXPECT_EQ(Post("/plugin/qxraffle/config/draw", change)["result"].asString(), "Successful");
    EXPECT_EQ(Select(all), "3,1,paid,wk2," + std::to_string(mPoints) + ",7," + std::to_string(pool));

    // A prize: the same rules, and a post of its detail alone keeps the rest.
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_prize (prizeid, isenabled, isvirtual, name, detail) VALUES (4, 1, 0, 'Mug', 'blue')"));
    const std::string prizes = "SELECT prizeid||','||isenabled||','||isvirtual||','||name||','||ifnull(detail,'') AS v "
                               "FROM qxraffle_prize ORDER BY prizeid";
    // A switch given as a word, a number where text belongs, and a text with a NUL.
    for (const char* member : {R"("prize_0_isvirtual":"yes")", R"("prize_0_name":5)", R"("prize_0_name":"a\u0000b")"}) {
        SCOPED_TRACE(member);
        const auto reply = Call(kPost, "/plugin/qxraffle/config/prize", std::string(R"({"prize_0__key":4,)") + member + "}");
        EXPECT_EQ(reply.status, 400);
        // Only the start is compared, so this proves that the message names a member of the row
        // and not which wording it uses.
        EXPECT_EQ(reply.json["message"].asString().rfind("prize_0_", 0), 0u) << reply.body;
        EXPECT_EQ(Select(prizes), "4,1,0,Mug,blue");
    }
    EXPECT_EQ(Call(kPost, "/plugin/qxraffle/config/prize", R"({"prize_0__key":4,"prize_0_detail":"red"})").status, 200);
    // The detail went from blue to red while the name and both switches stayed.
    EXPECT_EQ(Select(prizes), "4,1,0,Mug,red");
}

// Checks order, paging, search and refused columns of the entries grid, and how it shows a nick
// with markup or a deleted viewer.
TEST_F(RaffleWeb, ADrawsEntriesAreAGridWithTheViewersNicks) {
    const uint32 alice = AddViewer("alice", 1), bob = AddViewer("<b>bob</b>", 1), gone = AddViewer("gone", 1);
    // The entries get ids 1 to 3 in this order: alice in draw 7, gone in draw 8, bob in draw 7.
    // The rows of draw 7 are therefore 1 and 3.
    ASSERT_TRUE(Exec("INSERT INTO qxraffle_entry (drawid, viewerid, addedts) VALUES (7, " + std::to_string(alice) +
                     ", '2024-06-01 10:00:00'), (8, " + std::to_string(gone) + ", '2024-06-01 10:30:00'), (7, " +
                     std::to_string(bob) + ", '2024-06-01 11:00:00')"));
    Json::Value grid = Get("/plugin/qxraffle/data/entries", {{"drawid", "7"}});
    EXPECT_EQ(grid["records"].asUInt(), 2u);
    EXPECT_EQ(grid["page"].asInt(), 1);
    // total counts pages and records counts rows: both rows fit on one page.
    EXPECT_EQ(grid["total"].asDouble(), 1.0);
    ASSERT_EQ(grid["rows"].size(), 2u);
    // Newest first; a nick is shown as text.
    EXPECT_EQ(grid["rows"][0]["id"].asUInt(), 3u);
    // The markup in the nick is escaped in the cell, so a browser shows it and does not interpret
    // it.
    EXPECT_EQ(grid["rows"][0]["cell"][1].asString(), "&lt;b&gt;bob&lt;/b&gt;");
    EXPECT_EQ(grid["rows"][0]["cell"][2].asString(), "2024-06-01 11:00:00");
    // The first cell is the entry's id, not the viewer's.
    EXPECT_EQ(grid["rows"][1]["cell"][0].asUInt(), 1u);
    EXPECT_EQ(grid["rows"][1]["cell"][1].asString(), "alice");

    // Sorted and searched by the grid's columns, a page at a time.
    grid = Get("/plugin/qxraffle/data/entries", {{"drawid", "7"}, {"sidx", "nick"}, {"sord", "desc"}, {"rows", "1"},
                                                 {"page", "2"}});
    // Two records at one row a page make two pages.
    EXPECT_EQ(grid["total"].asDouble(), 2.0);
    ASSERT_EQ(grid["rows"].size(), 1u);
    // Descending by nick puts alice first, because "<" sorts before "a", so bob is on page 2. The
    // sort works on the stored nick rather than its escaped form.
    EXPECT_EQ(grid["rows"][0]["cell"][1].asString(), "&lt;b&gt;bob&lt;/b&gt;");
    grid = Get("/plugin/qxraffle/data/entries",
               {{"drawid", "7"}, {"_search", "true"},
                {"filters", R"({"groupOp":"AND","rules":[{"field":"nick","op":"cn","data":"lic"}]})"}});
    // The operator cn means contains, and of the two nicks in draw 7 only alice holds "lic".
    // records counts the matches, not all entries of the draw.
    EXPECT_EQ(grid["records"].asUInt(), 1u);
    ASSERT_EQ(grid["rows"].size(), 1u);
    EXPECT_EQ(grid["rows"][0]["cell"][1].asString(), "alice");

    // A viewer deleted since entering shows as "unknown".
    ASSERT_TRUE(Exec("DELETE FROM qxviewer WHERE qxviewerid=" + std::to_string(gone)));
    grid = Get("/plugin/qxraffle/data/entries", {{"drawid", "8"}});
    ASSERT_EQ(grid["rows"].size(), 1u);
    // The entry's row is still listed although its viewer no longer exists.
    EXPECT_EQ(grid["rows"][0]["cell"][1].asString(), "unknown");
    // No draw, or one without entries: no rows.
    EXPECT_EQ(Get("/plugin/qxraffle/data/entries")["records"].asUInt(), 0u);
    EXPECT_EQ(Get("/plugin/qxraffle/data/entries", {{"drawid", "9"}})["rows"].size(), 0u);

    // A sort field that is no column, one that the grid does not offer, and a filter on a
    // qualified column name: each is refused with 400 instead of being ignored.
    for (const auto& bad : std::vector<std::map<std::string, std::string>>{
             {{"drawid", "7"}, {"sidx", "x;DROP"}},
             {{"drawid", "7"}, {"sidx", "viewerid"}},
             {{"drawid", "7"}, {"_search", "true"}, {"filters", R"({"groupOp":"AND","rules":[{"field":"e.drawid",
               "op":"cn","data":"1"}]})"}}}) {
        const cReply reply = Call(kGet, "/plugin/qxraffle/data/entries", "", bad);
        EXPECT_EQ(reply.status, 400) << bad.begin()->second;
    }
    EXPECT_EQ(Select("SELECT count(1) AS v FROM qxraffle_entry"), "3");

    EXPECT_EQ(Post("/plugin/qxraffle/delete/entry", Json::Value(Json::objectValue), {{"id", "1"}})["result"].asString(),
              "Successful");
    // Draw 7 had entries 1 and 3; deleting entry 1 leaves bob's.
    EXPECT_EQ(Get("/plugin/qxraffle/data/entries", {{"drawid", "7"}})["records"].asUInt(), 1u);
}

// Looks at what the plugin registers, then shuts it down and expects all of it gone, and finally
// starts a second plugin from the stored settings.
TEST_F(RaffleWeb, AfterShutdownNeitherTokenNorRouteIsLeft) {
    EXPECT_EQ(Routes().size(), 15u);
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxraffle_entry")), 1u);
    // A reference into the script's table, so it is used only before Shutdown removes the token.
    const cToken& token = mScript->GetTokens()[cAssetKey::FromText("qxraffle_entry")];
    EXPECT_EQ(std::string(token.mHelp.mDesc.GetString()), "enter a raffle to win cool schtuff");
    EXPECT_EQ(std::string(token.mHelp.mReturns.GetString()), "{whispered}: $(name) entered raffle $(raffleId)");
    // The token takes two arguments, described as draw and info.
    EXPECT_EQ(token.mParams->GetUint32(kKey_argc, 0), 2u);
    EXPECT_STREQ(token.mParams->GetString(kKey_arg0).GetString(), "draw");
    EXPECT_STREQ(token.mParams->GetString(kKey_arg1).GetString(), "info");
    EXPECT_STREQ(mRaffle->GetId().GetString(), "qxraffle");
    EXPECT_STREQ(mRaffle->GetType().GetString(), "builtin");
    EXPECT_EQ(mRaffle->GetFlags(), 3u);

    ASSERT_TRUE(mRaffle->Shutdown());
    EXPECT_EQ(Routes().size(), 0u);
    // The token goes along with the routes, so a script can no longer reach the plugin that was
    // shut down.
    EXPECT_EQ(mScript->GetTokens().count(cAssetKey::FromText("qxraffle_entry")), 0u);
    EXPECT_TRUE(mRaffle->Shutdown()) << "twice is harmless";
    // The first start switched the plugin off; a second start keeps what is stored.
    tAutoRefCount<cQXRaffle> second(new ZK_NEW(kMemSystem, "cQXRaffle") cQXRaffle());
    // The first plugin's configuration object is still usable after Shutdown; saving it with the
    // switch on is what the second plugin then loads.
    mRaffle->GetConfig()->SetBool(kKey_pluginEnabled, true);
    ASSERT_TRUE(static_cast<cPluginConfig*>(mRaffle->GetConfig())->Save());
    ASSERT_TRUE(second->Init(1));
    // Nothing switched the second plugin on directly, so a start that reset the stored value would
    // fail here.
    EXPECT_TRUE(second->IsEnabled());
    EXPECT_EQ(Routes().size(), 15u);
    second->Shutdown();
}

// Uses the table test base without the raffle fixture's setup, for the case of starting with no
// database.
class RaffleNoDatabase : public qxtest::TableTestBase {};

TEST_F(RaffleNoDatabase, InitWithoutTheDatabaseFailsAndRegistersNothing) {
    tAutoRefCount<cQXRaffle> raffle(new ZK_NEW(kMemSystem, "cQXRaffle") cQXRaffle());
    EXPECT_FALSE(raffle->Init(0));
    // Shutdown has to succeed after a failed Init too, when there is nothing registered to take
    // back.
    EXPECT_TRUE(raffle->Shutdown());
}

}  // namespace
