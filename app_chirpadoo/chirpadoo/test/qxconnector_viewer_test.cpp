// The shared connector viewer record on a real SQLite file: a small connector table run through
// the loads, saves, walk, visits and role hooks with the role rules and role stores of the
// Discord, YouTube, DLive and Twitch rows.
#include <string>
#include <vector>

#include "qxconnector_link.h"
#include "qxconnector_viewer.h"
#include "qxtables_test_support.h"

namespace {

// Runs one test record, cTestViewer, against a cv_viewer table under the role rules of four
// connectors in turn. gCase selects the rules and the way a role change is stored, so it must be
// set before a role hook is called. A statement is a cTestQuery over a small kind struct that
// supplies the SQL, the parameters and some flags, and cTestViewerSql passes these statements to
// the shared template. The fixture makes the tables, adds viewers with their rows, and reads
// results back through plain SQL and the log.
struct cTestViewerSql;

// How a case's connector stores a changed role: its roles alone, or its roles with the history.
enum class eStore { kRoles, kHistory };

struct cConnectorCase {
    const char* mName;
    // The table below gives the rules as the text put before the nick in log lines, then whether
    // follows keep a history, then whether subscriptions do.
    cQXConnectorViewer::cRoleRules mRules;
    eStore mStore;
    // Log lines of a follow, a subscription, an unsubscription and a mod, "" for none.
    const char* mFollowLog;
    const char* mSubLog;
    const char* mUnsubLog;
    const char* mModLog;
};

// Must point at a case before a role hook runs, because cTestViewer's overrides read the rules and
// the store through it. TearDown sets it back to null.
const cConnectorCase* gCase = nullptr;

// The template gets the record type and its statement set as parameters. The set is only declared
// so far, because its statements hold cTestViewer members and need this class to be complete
// first.
class cTestViewer : public tQXConnectorViewer<cTestViewer, cTestViewerSql> {
public:
    static constexpr const char* kTable = "cv_viewer";
    const char* GetTableName() const override { return kTable; }
    // Takes the connector row's own id (viewerid), not the id of the application viewer
    // (qxviewerid).
    static bool DeleteById(uint32 id) { return DeleteRowById(id); }

protected:
    const cRoleRules& GetRoleRules() const override { return gCase->mRules; }
    bool StoreRoleChange(uint32 bit) override;
};

// Must equal the number of fields in BindRow and of columns in CV_SELECT. Both lists share one
// order, so a new column goes to the same place in each and raises this count.
constexpr int kRowColumns = 13;
inline bool BindRow(CallbackBase* cb, cTestViewer& r) {
    return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mServiceId, r.mRoles, r.mNick, r.mVisitCount,
                         r.mFollowCount, r.mFirstFollowed, r.mLastFollowed, r.mLastUnfollowed, r.mSubCount,
                         r.mFirstSub, r.mLastSub);
}
// A macro, so that a kind can add its WHERE clause by joining string literals at compile time.
#define CV_SELECT                                                                                                  \
    "SELECT viewerid, qxviewerid, serviceid, roles, nick, visitcount, followcount, firstfollowed, lastfollowed, " \
    "lastunfollowed, subcount, firstsub, lastsub FROM cv_viewer"

// One statement of the test table; Kind gives its name, SQL, parameters and whether it reads rows.
template <class Kind>
class cTestQuery : public cDBStatementSQLite {
public:
    static constexpr const char* kName = Kind::kName;
    cTestQuery() { SetQueryName(kName); }
    // Prepares the kind's SQL with two binders: one supplies the parameters from mReq, the other
    // reads a row into mRec. Both capture this, so the query object must stay where it is while
    // the statement is in use.
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql(Kind::kSql);
        // A walk takes the rows with an id above mStartId in ascending order: for ids 1, 2 and 3,
        // a start of 1 gives 2 and 3. The start id is written into the text, which is why the walk
        // kind has no parameters.
        if (Kind::kWalk) {
            sql.AppendFormat(" WHERE viewerid > %u", mStartId);
            mPredicate.SetOrderBy(cZKString("viewerid"), cZKString("asc"));
        }
        SetSQL(sql);
        // Stays empty for a kind that reads no rows, to go with the column count of 0 passed
        // below.
        ZKDB::tBinderFn read;
        if (Kind::kReads) read = [this](CallbackBase* cb) { return BindRow(cb, mRec); };
        return Prepare(
            connection, Kind::kParams, [this](CallbackBase* cb) { return Kind::Bind(cb, mReq); },
            Kind::kReads ? kRowColumns : 0, read);
    }
    // For a reading kind the result is true only if a first row was fetched, so a select that
    // finds nothing looks the same as one that failed. A writing kind succeeds as soon as Execute
    // does.
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The insert leaves viewerid to SQLite, so the id it chose can be put into the record only
        // after the statement has run.
        if (Kind::kInserts) mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return Kind::kReads ? Fetch() : true;
    }

    // Parameters come from mReq and fetched rows go to mRec, so a fetch does not overwrite the
    // values that were bound.
    cTestViewer mReq;
    cTestViewer mRec;
    uint32 mStartId = 0;
};

// Defaults for a statement that writes without inserting. A kind derives from this or from another
// kind and hides the members that differ; cTestQuery reads them through Kind::, so the choice is
// made at compile time.
struct cKind {
    static constexpr bool kReads = false;
    static constexpr bool kWalk = false;
    static constexpr bool kInserts = false;
};
struct cById : cKind {
    static constexpr const char* kName = "cv.byid";
    static constexpr const char* kSql = CV_SELECT " WHERE viewerid=?";
    static constexpr int kParams = 1;
    static constexpr bool kReads = true;
    static bool Bind(CallbackBase* cb, cTestViewer& r) { return ZKDB::BindAll(cb, r.mViewerId); }
};
// The parameter count and the reading of rows come from cById. The SQL and Bind are replaced
// together, because the one placeholder now stands for qxviewerid.
struct cByQXViewerId : cById {
    static constexpr const char* kName = "cv.byqxviewerid";
    static constexpr const char* kSql = CV_SELECT " WHERE qxviewerid=?";
    static bool Bind(CallbackBase* cb, cTestViewer& r) { return ZKDB::BindAll(cb, r.mQXViewerId); }
};
struct cByNick : cById {
    static constexpr const char* kName = "cv.bynick";
    // The nick column is declared COLLATE NOCASE, so this comparison finds a stored Ann when asked
    // for ANN.
    static constexpr const char* kSql = CV_SELECT " WHERE nick=?";
    static bool Bind(CallbackBase* cb, cTestViewer& r) { return ZKDB::BindAll(cb, r.mNick); }
};
struct cWalk : cById {
    static constexpr const char* kName = "cv.all";
    // No WHERE here, since cTestQuery::Create adds the one with the start id.
    static constexpr const char* kSql = CV_SELECT;
    static constexpr int kParams = 0;
    static constexpr bool kWalk = true;
    static bool Bind(CallbackBase*, cTestViewer&) { return true; }
};
struct cInsert : cKind {
    static constexpr const char* kName = "cv.insert";
    // The row starts with a visitcount of 1, so its creation counts as the first visit. The follow
    // and subscription columns are not listed and start as null.
    static constexpr const char* kSql =
        "INSERT INTO cv_viewer (qxviewerid, serviceid, roles, nick, visitcount) VALUES (?, ?, ?, ?, 1)";
    static constexpr int kParams = 4;
    static constexpr bool kInserts = true;
    static bool Bind(CallbackBase* cb, cTestViewer& r) {
        return ZKDB::BindAll(cb, r.mQXViewerId, r.mServiceId, r.mRoles, r.mNick);
    }
};
struct cUpdate : cKind {
    static constexpr const char* kName = "cv.update";
    // A second save stores just the roles and the link to the application viewer; a nick changed
    // in the record would not reach the row.
    static constexpr const char* kSql = "UPDATE cv_viewer SET roles=?, qxviewerid=? WHERE viewerid=?";
    static constexpr int kParams = 3;
    static bool Bind(CallbackBase* cb, cTestViewer& r) {
        return ZKDB::BindAll(cb, r.mRoles, r.mQXViewerId, r.mViewerId);
    }
};
struct cDelete : cKind {
    static constexpr const char* kName = "cv.delete";
    static constexpr const char* kSql = "DELETE FROM cv_viewer WHERE viewerid=?";
    static constexpr int kParams = 1;
    static bool Bind(CallbackBase* cb, cTestViewer& r) { return ZKDB::BindAll(cb, r.mViewerId); }
};
struct cLogin : cKind {
    static constexpr const char* kName = "cv.login";
    // The count is bound from the record and not raised in SQL, so it has to be raised in the
    // record before this statement binds.
    static constexpr const char* kSql = "UPDATE cv_viewer SET lastvisited=DATETIME('now'), visitcount=? WHERE viewerid=?";
    static constexpr int kParams = 2;
    static bool Bind(CallbackBase* cb, cTestViewer& r) { return ZKDB::BindAll(cb, r.mVisitCount, r.mViewerId); }
};
// Its one parameter is the viewerid as in cDelete, so the count and Bind are reused. A change to
// cDelete's Bind also changes this statement.
struct cLogout : cDelete {
    static constexpr const char* kName = "cv.logout";
    static constexpr const char* kSql = "UPDATE cv_viewer SET lastpart=DATETIME('now') WHERE viewerid=?";
};
// Writes the roles and the follow history in one statement, so they change together. It is not
// part of cTestViewerSql; StoreRoleChange names it directly.
struct cHistory : cKind {
    static constexpr const char* kName = "cv.history";
    static constexpr const char* kSql =
        "UPDATE cv_viewer SET roles=?, followcount=?, firstfollowed=?, lastfollowed=?, lastunfollowed=? WHERE "
        "viewerid=?";
    static constexpr int kParams = 6;
    static bool Bind(CallbackBase* cb, cTestViewer& r) {
        return ZKDB::BindAll(cb, r.mRoles, r.mFollowCount, r.mFirstFollowed, r.mLastFollowed, r.mLastUnfollowed,
                             r.mViewerId);
    }
};

struct cTestViewerSql {
    using SelectById = cTestQuery<cById>;
    using SelectByQXViewerId = cTestQuery<cByQXViewerId>;
    using SelectByNick = cTestQuery<cByNick>;
    using SelectAll = cTestQuery<cWalk>;
    using Insert = cTestQuery<cInsert>;
    using Update = cTestQuery<cUpdate>;
    using Delete = cTestQuery<cDelete>;
    using UpdateLogin = cTestQuery<cLogin>;
    using UpdateLogout = cTestQuery<cLogout>;
};

// With kRoles the base class stores the change. With kHistory the follow columns are written
// whichever bit changed, so the record must hold their current values: a mod change on a record
// without them would put nulls over the stored history.
bool cTestViewer::StoreRoleChange(uint32 bit) {
    if (gCase->mStore == eStore::kRoles) return cQXConnectorViewer::StoreRoleChange(bit);
    return Run<cTestQuery<cHistory>>();
}

const char* kIndexes[] = {"CREATE UNIQUE INDEX IF NOT EXISTS cv_viewer_serviceid_UIDX ON cv_viewer (serviceid)"};

class ConnectorViewer : public qxtest::TableTestBase {
protected:
    void SetUp() override {
        TableTestBase::SetUp();
        qxconnectors::ClearViewerTables();
        OpenService();
        // A failed ASSERT in a called function returns from that function alone, so a failure in
        // the steps above has to be checked here before the connection is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cQXViewer::CreateTable(mC.Get()));
    }
    void TearDown() override {
        qxconnectors::ClearViewerTables();
        gCase = nullptr;
        TableTestBase::TearDown();
    }
    // The test table of a connector, made fresh for each case.
    bool MakeTable() {
        // The cases share one database, so the drop gives each an empty table. The application
        // viewers of earlier cases stay in theirs.
        Exec("DROP TABLE IF EXISTS cv_viewer");
        // The callback names the columns to carry over when an older table is rebuilt.
        return cQXConnectorViewer::CreateConnectorTable(
            mC.Get(), cTestViewer::kTable, cZKString(kCreate), 2,
            [](int32, cZKString& out) { out.Append(" viewerid,serviceid,qxviewerid,roles,nick"); },
            {kIndexes[0]}, "cTestViewer");
    }
    // An application viewer and its connector row.
    cTestViewer Add(const char* id, const char* nick, uint32 roles) {
        // The application viewer is saved first, because its id exists only after the insert and
        // the connector row stores it as its link.
        cQXViewer person;
        person.mNick.Set(nick);
        EXPECT_TRUE(person.Save());
        cTestViewer v;
        v.mServiceId.Set(id);
        v.mNick.Set(nick);
        v.mRoles.Set(roles);
        v.mQXViewerId.Set(person.GetId());
        EXPECT_TRUE(v.Save());
        return v;
    }
    // The columns text has to give a single value, so callers join several with ||. In SQL one
    // null part makes the whole result null, hence the ifnull and IS NOT NULL in their
    // expressions.
    std::string Row(const std::string& columns, uint32 viewerId) {
        return Select("SELECT " + columns + " AS v FROM cv_viewer WHERE viewerid=" + std::to_string(viewerId));
    }
    // Every logged line that contains the nick, joined by '|'.
    std::string LinesOf(const std::string& nick) {
        std::string out;
        for (const std::string& l : Lines())
            if (l.find(nick) != std::string::npos) out += (out.empty() ? "" : "|") + l;
        return out;
    }

    // The version mark is an SQL comment behind the table name: it has no effect on the columns
    // but stays in the definition text that SQLite keeps.
    static constexpr const char* kCreate =
        "CREATE TABLE if not exists cv_viewer/*ver0003*/(viewerid INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "VARCHAR (128), qxviewerid INTEGER, roles INTEGER, nick VARCHAR (64) COLLATE NOCASE, visitcount INTEGER, "
        "lastvisited DATETIME, lastpart DATETIME, followcount INTEGER, firstfollowed DATETIME, lastfollowed DATETIME, "
        "lastunfollowed DATETIME, subcount INTEGER, firstsub DATETIME, lastsub DATETIME, updated DATETIME, xtradata "
        "VARCHAR (2048))";
};

// The expected lines follow from the rules: dlive keeps a follow history and logs a first follow
// but no first sub, twitch keeps both and logs both, and the other two log neither.
const cConnectorCase kConnectors[] = {
    {"discord", {"discord ", false, false}, eStore::kRoles, "", "", "discord Rita has unsubscribed",
     "discord Rita is now a mod"},
    {"youtube", {"cYoutubeViewer ", false, false}, eStore::kRoles, "", "", "cYoutubeViewer Rita has unsubscribed",
     "cYoutubeViewer Rita is now a mod"},
    {"dlive", {"", true, false}, eStore::kHistory, "Rita first follow", "", "Rita has unsubscribed",
     "Rita is now a mod"},
    {"twitch", {"", true, true}, eStore::kHistory, "Rita first follow", "Rita first sub", "Rita has unsubscribed",
     "Rita is now a mod"},
};

TEST_F(ConnectorViewer, EachConnectorsRowLoadsSavesWalksAndKeepsItsRoles) {
    for (const cConnectorCase& c : kConnectors) {
        SCOPED_TRACE(c.mName);
        gCase = &c;
        ASSERT_TRUE(MakeTable());
        ClearLines();

        // Save inserts, then updates; the table is registered for the application viewer's delete.
        cTestViewer ann = Add("11", "Ann", kRoleViewer);
        ASSERT_NE(ann.GetViewerId(), 0u);
        const uint64 before = qxconnectors::ViewerRowsGeneration();
        ann.mRoles.Set(kRoleViewer | kRoleModerator);
        ASSERT_TRUE(ann.Save());
        EXPECT_NE(qxconnectors::ViewerRowsGeneration(), before) << "a save changes the generation";
        // Viewer is 1 and moderator is 8, which gives 9. The update leaves visitcount at the 1
        // from the insert.
        EXPECT_EQ(Row("roles||','||visitcount", ann.GetViewerId()), "9,1");
        // The twin shares its serviceid with Ann but neither nick nor link, which leaves the
        // unique index on serviceid as the cause of the refusal.
        cTestViewer twin;
        twin.mServiceId.Set("11");
        twin.mNick.Set("Twin");
        twin.mQXViewerId.Set(999);
        EXPECT_FALSE(twin.Save()) << "the unique index holds";
        // A failed insert must leave no id behind, or the record would look like a stored row.
        EXPECT_TRUE(twin.mViewerId.IsNull());

        // Loads by each key, none for an empty key or id 0.
        cTestViewer byId, byLink, byNick, none;
        ASSERT_TRUE(byId.SelectById(ann.GetViewerId()));
        ASSERT_TRUE(byLink.SelectByQXViewerId(ann.GetId()));
        ASSERT_TRUE(byNick.SelectByNick(cZKString("ANN")));
        for (cTestViewer* v : {&byId, &byLink, &byNick}) {
            EXPECT_EQ(v->GetViewerId(), ann.GetViewerId());
            EXPECT_EQ(std::string(v->GetServiceId().GetString()), "11");
            EXPECT_EQ(v->GetRoles(), uint32(kRoleViewer | kRoleModerator));
        }
        EXPECT_FALSE(none.SelectById(0));
        EXPECT_FALSE(none.SelectByQXViewerId(0));
        EXPECT_FALSE(none.SelectByNick(cZKString()));
        // One letter more than the VARCHAR (64) of the column, a length that SQLite does not
        // enforce by itself.
        EXPECT_FALSE(none.SelectByNick(cZKString(std::string(65, 'a').c_str())));
        EXPECT_FALSE(none.SelectById(ann.GetViewerId() + 100));

        // The walk goes by id from the given one and ends once mStop is set.
        const cTestViewer ben = Add("12", "Ben", kRoleViewer);
        const cTestViewer cy = Add("13", "Cy", kRoleViewer);
        // The ids a walk after `after` meets, "-" when it reported no row; it stops at the
        // `stopAt`th row, or after the first one when mStop was set before.
        const auto walk = [](uint32 after, size_t stopAt, bool stopBefore) {
            cTestViewer walker;
            walker.mStop = stopBefore;
            std::vector<uint32> seen;
            // SelectAll returns false when it met no row. The list then gets a 0, which is no
            // row's id, to make that visible.
            if (!walker.SelectAll(after, [&] {
                    seen.push_back(walker.GetViewerId());
                    // The list has at least one entry when its size is compared, so a stopAt of 0
                    // sets no limit. The first operand keeps a stop that was set before the walk.
                    walker.mStop = walker.mStop || seen.size() == stopAt;
                }))
                seen.push_back(0);
            return seen;
        };
        const uint32 a = ann.GetViewerId(), b = ben.GetViewerId(), y = cy.GetViewerId();
        EXPECT_EQ(walk(0, 0, false), (std::vector<uint32>{a, b, y}));
        EXPECT_EQ(walk(a, 0, false), (std::vector<uint32>{b, y}));
        EXPECT_EQ(walk(0, 2, false), (std::vector<uint32>{a, b}));
        // The stop takes effect after a row has been handed over, so the first row still comes
        // through.
        EXPECT_EQ(walk(0, 0, true), (std::vector<uint32>{a}));
        EXPECT_EQ(walk(y, 0, false), (std::vector<uint32>{0})) << "no row after the last";

        // Visits count in the record and the row.
        ASSERT_TRUE(byId.UpdateLogin());
        ASSERT_TRUE(byId.UpdateLogin());
        EXPECT_EQ(byId.mVisitCount.Get(), 3u);
        ASSERT_TRUE(byId.UpdateLogout());
        EXPECT_EQ(Row("visitcount||','||(lastvisited IS NOT NULL)||','||(lastpart IS NOT NULL)", ann.GetViewerId()),
                  "3,1,1");

        // The role hooks: a bit already as wanted stores nothing; each change is stored with the
        // connector's history and log line.
        cTestViewer rita = Add("14", "Rita", kRoleViewer);
        ClearLines();
        EXPECT_TRUE(rita.OnFollow());
        EXPECT_EQ(LinesOf("Rita"), c.mFollowLog);
        ClearLines();
        EXPECT_TRUE(rita.OnFollow());
        EXPECT_TRUE(rita.OnUnfollow());
        EXPECT_EQ(Row("roles", rita.GetViewerId()), "1");
        EXPECT_TRUE(rita.OnFollow());
        // The repeated follow did not count, so the count is 2 and the full row reads 3,2,1,1,1,
        // where roles 3 is viewer 1 plus follower 2. Without a history the columns stay null,
        // which gives 3,null,0,0,0.
        const std::string history = c.mRules.mFollowHistory ? "2,1,1,1" : "null,0,0,0";
        EXPECT_EQ(Row("roles||','||ifnull(followcount,'null')||','||(firstfollowed IS NOT NULL)||','||"
                      "(lastfollowed IS NOT NULL)||','||(lastunfollowed IS NOT NULL)",
                      rita.GetViewerId()),
                  "3," + history);
        // The lines since the last clearing also cover the repeated follow and the unfollow, so
        // this shows that neither of them logged the nick.
        EXPECT_EQ(LinesOf("Rita"), c.mRules.mFollowHistory ? "Rita re-follow" : "");
        ClearLines();
        EXPECT_TRUE(rita.OnSubscribe());
        EXPECT_EQ(LinesOf("Rita"), c.mSubLog);
        // The subscription history stays in the record (no connector's row stores it).
        EXPECT_EQ(Row("roles", rita.GetViewerId()), "7");
        EXPECT_EQ(rita.mSubCount.IsNull() ? 0u : rita.mSubCount.Get(), c.mRules.mSubHistory ? 1u : 0u);
        // The left side is true if either date is missing, so a case with a history needs both
        // dates set.
        EXPECT_EQ(rita.mFirstSub.IsNull() || rita.mLastSub.IsNull(), !c.mRules.mSubHistory);
        ClearLines();
        EXPECT_TRUE(rita.OnUnsubscribe());
        EXPECT_EQ(LinesOf("Rita"), c.mUnsubLog);
        EXPECT_FALSE(rita.OnUnsubscribe()) << "not a subscriber: nothing to clear";
        ClearLines();
        EXPECT_TRUE(rita.OnMod());
        EXPECT_EQ(LinesOf("Rita"), c.mModLog);
        EXPECT_TRUE(rita.OnMod());
        EXPECT_TRUE(rita.OnUnmod());
        // Setting a role that is already set succeeds, but clearing one that is not set returns
        // false, so false from these hooks need not mean a database error.
        EXPECT_FALSE(rita.OnUnmod());
        // The 4 and the 8 are already cleared, so this takes the roles from 3 to 1.
        rita.Unfollow();
        EXPECT_EQ(Row("roles", rita.GetViewerId()), "1");

        // Deleting by row id, and the application viewer's delete taking the row.
        EXPECT_FALSE(cTestViewer::DeleteById(0));
        EXPECT_TRUE(cTestViewer::DeleteById(cy.GetViewerId()));
        EXPECT_FALSE(none.SelectById(cy.GetViewerId()));
        // The test does not register cv_viewer itself, so the row can go only if making or using
        // the table did that.
        ASSERT_TRUE(cQXViewer::DeleteById(ben.GetId()));
        EXPECT_EQ(Select("SELECT count(1) AS v FROM cv_viewer WHERE serviceid='12'"), "0");
    }
}

TEST_F(ConnectorViewer, TheTableIsMadeOnceAndAFailedUpgradeKeepsTheOldOne) {
    gCase = &kConnectors[0];
    ASSERT_TRUE(MakeTable());
    // Indexes that SQLite makes by itself have a null sql column, so the filter leaves those
    // created by a statement.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='cv_viewer' AND sql IS NOT "
                     "NULL"),
              "cv_viewer_serviceid_UIDX");
    const cTestViewer ann = Add("11", "Ann", kRoleViewer);
    // The callback adds no columns and the index list is empty, which is enough because an equal
    // definition rebuilds nothing.
    EXPECT_TRUE(cQXConnectorViewer::CreateConnectorTable(
        mC.Get(), cTestViewer::kTable, cZKString(kCreate), 2, [](int32, cZKString&) {}, {}, "cTestViewer"))
        << "the same definition again keeps the table";
    EXPECT_EQ(Select("SELECT count(1) AS v FROM cv_viewer"), "1");

    // A new definition whose rebuild cannot carry the columns over: the old table and row stay.
    ClearLines();
    // nosuchcolumn is in neither definition, so the rows cannot be copied.
    EXPECT_FALSE(cQXConnectorViewer::CreateConnectorTable(
        mC.Get(), cTestViewer::kTable, cZKString("CREATE TABLE if not exists cv_viewer/*ver0004*/(viewerid INTEGER)"),
        2, [](int32, cZKString& out) { out.Append(" viewerid,nosuchcolumn"); }, {}, "cTestViewer"));
    EXPECT_TRUE(LogContains("cTestViewer::CreateTable - cv_viewer could not be upgraded; the old table stays"));
    EXPECT_EQ(Select("SELECT nick AS v FROM cv_viewer"), "Ann");
    EXPECT_FALSE(cQXConnectorViewer::CreateConnectorTable(nullptr, cTestViewer::kTable, cZKString(kCreate), 2,
                                                          [](int32, cZKString&) {}, {}, "cTestViewer"));
    (void)ann;
}

TEST_F(ConnectorViewer, ALinkMovesTheRowToTheTokensOwnerOnce) {
    gCase = &kConnectors[0];
    ASSERT_TRUE(MakeTable());
    cQXViewer owner;
    owner.mNick.Set("Owner");
    ASSERT_TRUE(owner.GenerateToken());
    ASSERT_TRUE(owner.Save());
    // Kept apart from the owner record, because a successful link gives the owner a new token and
    // the old one is tried again below.
    const cZKString token = owner.mToken.Get();
    cTestViewer ann = Add("11", "Ann", kRoleViewer);
    // GetId is the application viewer's id and GetViewerId the row's own. The link changes the
    // first and keeps the second.
    const uint32 before = ann.GetId();
    qxconnectors::cLinkAttempts attempts(5, 600000);
    const auto link = [&](const cZKString& text, uint64 at) {
        return qxconnectors::LinkToTokenOwner(ann, text, attempts, cZKString("11"), at, "cv", ann.GetNick());
    };

    // Failed tries count as well: the calls at 1 to 5 use up the five allowed, so the one at 6 is
    // refused.
    EXPECT_EQ(link(cZKString(std::string(token.GetString(), 7).c_str()), 1), 0u) << "seven letters";
    EXPECT_EQ(link(cZKString("ZZZZZZZZ"), 2), 0u) << "nobody's token";
    EXPECT_EQ(ann.GetId(), before);
    ClearLines();
    EXPECT_EQ(link(token, 3), owner.GetId());
    EXPECT_TRUE(LogContains("cv link: Ann linked to viewer " + std::to_string(owner.GetId())));
    EXPECT_EQ(Row("qxviewerid", ann.GetViewerId()), std::to_string(owner.GetId()));
    cQXViewer gone;
    EXPECT_FALSE(gone.SelectById(before)) << "the old viewer is merged away";
    // The link changed the token in the database, so the owner has to be loaded again to see the
    // new one.
    ASSERT_TRUE(owner.SelectById(owner.GetId()));
    EXPECT_NE(std::string(owner.mToken.Get().GetString()), token.GetString()) << "a token links once";
    EXPECT_EQ(link(token, 4), 0u);
    EXPECT_EQ(link(owner.mToken.Get(), 5), 0u) << "already the owner's";

    // The sixth try within the window is refused before any lookup.
    ClearLines();
    // The result would be 0 for the owner's own token anyway, so it is the log line that shows the
    // refusal.
    EXPECT_EQ(link(owner.mToken.Get(), 6), 0u);
    EXPECT_TRUE(LogContains("cv link: too many attempts by Ann, refused"));
    EXPECT_EQ(Row("qxviewerid", ann.GetViewerId()), std::to_string(owner.GetId()));
}

}  // namespace
