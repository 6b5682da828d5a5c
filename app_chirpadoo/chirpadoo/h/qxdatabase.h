#pragma once
// What every application table does on the database service: reach it, run one statement on it
// and walk a list statement's rows. For the application's and the plugins' table sources.
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "dbstatementsqlite.h"
#include "zklog.h"
#include "zkmemory.h"
#include "zkobject.h"

class cChannelMsg;

namespace qxdb {

// The database service's connection, one reference for the holder; empty when none is offered.
tAutoRefCount<cIDBConnection> FindDatabase();

// Runs a list statement whose parameters and predicate are set and walks its rows: takeRow
// copies each row out, then perRow says whether to go on (a null perRow stops after the first
// row). The statement is closed afterwards. True when a row came.
bool WalkRows(cIDBConnection* connection, cDBStatementSQLite& list, const std::function<bool()>& perRow,
              const std::function<void()>& takeRow);

// Lets fill set the parameters of a statement, runs it with Q::Run and lets take read the
// outcome when it ran. Run's result; false when fill answers false (it then never runs).
template <class Q, class Fill, class Take>
bool FillRunTake(cIDBConnection* connection, Q& query, Fill&& fill, Take&& take) {
    if constexpr (std::is_same_v<decltype(fill(query)), bool>) {
        if (!fill(query)) return false;
    } else {
        fill(query);
    }
    const bool ran = query.Run(connection);
    if (ran) take(query);
    return ran;
}

// Makes a statement of class Q (tagged with label), runs it with FillRunTake and closes it.
// False as well when the statement could not be made.
template <class Q, class Fill, class Take>
bool RunQuery(cIDBConnection* connection, const char* label, Fill&& fill, Take&& take) {
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, label) Q());
    if (query.Get() == nullptr) return false;
    const bool ran = FillRunTake(connection, *query, fill, take);
    query->Close();
    return ran;
}

template <class Q, class Fill>
bool RunQuery(cIDBConnection* connection, const char* label, Fill&& fill) {
    return RunQuery<Q>(connection, label, fill, [](Q&) {});
}

// A statement of class Q that a frequent path runs again and again, as RunOnDatabase runs one:
// made and prepared at its first run, then only bound anew with each run's values (a changed
// schema or connection prepares it again); each run is ended, so that nothing is held between
// runs. Its owner closes it before the database service goes.
template <class Q>
class cKeptQuery {
public:
    explicit cKeptQuery(const char* label) : mLabel(label) {}
    ~cKeptQuery() { Close(); }
    cKeptQuery(const cKeptQuery&) = delete;
    cKeptQuery& operator=(const cKeptQuery&) = delete;

    template <class Fill, class Take>
    bool Run(Fill&& fill, Take&& take) {
        return Use([&fill, &take](cIDBConnection* connection, Q& query) {
            return FillRunTake(connection, query, fill, take);
        });
    }
    // Hands the statement and the connection to `use`, which runs it as it likes; the statement
    // is ended afterwards. use's answer; false without a database.
    template <class Fn>
    bool Use(Fn&& use) {
        tAutoRefCount<cIDBConnection> connection = FindDatabase();
        if (connection.Get() == nullptr) return false;
        if (mQuery.Get() == nullptr) mQuery = new ZK_NEW(kMemDatabase, mLabel) Q();
        if (mQuery.Get() == nullptr) return false;
        const bool ran = use(connection.Get(), *mQuery);
        mQuery->Rewind();
        return ran;
    }
    // A list statement run the same way: fill sets its parameters or predicate, then its rows are
    // walked as WalkRows walks them (takeRow copies each out, then perRow says whether to go on);
    // the statement is ended, not closed. True when a row came.
    template <class Fill>
    bool Walk(Fill&& fill, const std::function<bool()>& perRow, const std::function<void(Q&)>& takeRow) {
        tAutoRefCount<cIDBConnection> connection = FindDatabase();
        if (connection.Get() == nullptr) return false;
        if (mQuery.Get() == nullptr) mQuery = new ZK_NEW(kMemDatabase, mLabel) Q();
        if (mQuery.Get() == nullptr) return false;
        fill(*mQuery);
        bool delivered = false;
        if (mQuery->Create(connection) && mQuery->Execute()) {
            while (mQuery->Fetch()) {
                takeRow(*mQuery);
                delivered = true;
                if (!perRow || !perRow()) break;
            }
        }
        mQuery->Rewind();
        return delivered;
    }
    void Close() {
        if (mQuery.Get() != nullptr) mQuery->Close();
        mQuery.Release();
    }

private:
    const char* mLabel;
    tAutoRefCount<Q> mQuery;
};

// Statements kept for a run of like work (a raid's thousands of joins, a tick's statistics):
// while a cKeptScope of the set is open on a thread, the statements of the classes the set keeps
// (Keep) run there on its kept statement (UseStatement, RunOnDatabase) instead of one made and
// prepared per call. Only classes whose fill sets every input they bind belong here. Its owner
// closes it before the database service goes.
class cKeptSet {
public:
    cKeptSet() = default;
    ~cKeptSet() { Close(); }
    cKeptSet(const cKeptSet&) = delete;
    cKeptSet& operator=(const cKeptSet&) = delete;

    template <class Q>
    cKeptSet& Keep(const char* label) {
        if (Find<Q>() == nullptr) mSlots.emplace_back(std::type_index(typeid(Q)), std::make_unique<cSlot<Q>>(label));
        return *this;
    }
    // The kept statement of class Q; null when the set does not keep Q.
    template <class Q>
    cKeptQuery<Q>* Find() {
        for (auto& slot : mSlots)
            if (slot.first == std::type_index(typeid(Q))) return &static_cast<cSlot<Q>*>(slot.second.get())->mKept;
        return nullptr;
    }
    void Close() {
        for (auto& slot : mSlots) slot.second->Close();
    }

private:
    struct cSlotBase {
        virtual ~cSlotBase() = default;
        virtual void Close() = 0;
    };
    template <class Q>
    struct cSlot : cSlotBase {
        explicit cSlot(const char* label) : mKept(label) {}
        void Close() override { mKept.Close(); }
        cKeptQuery<Q> mKept;
    };
    std::vector<std::pair<std::type_index, std::unique_ptr<cSlotBase>>> mSlots;
};

// The set whose statements this thread's queries run on for the scope's life (scopes nest).
class cKeptScope {
public:
    explicit cKeptScope(cKeptSet& set);
    ~cKeptScope();
    cKeptScope(const cKeptScope&) = delete;
    cKeptScope& operator=(const cKeptScope&) = delete;

private:
    cKeptSet* mOuter;
};
cKeptSet* CurrentKeptSet();

// The kept statement of class Q of the open scope's set; null outside a scope or when its set
// does not keep Q.
template <class Q>
cKeptQuery<Q>* CurrentKept() {
    cKeptSet* set = CurrentKeptSet();
    return set != nullptr ? set->Find<Q>() : nullptr;
}

// Hands a statement of class Q and the database service's connection to `use`: the open scope's
// kept one, else one made for the call and closed afterwards. use's answer; false without a
// database.
template <class Q, class Fn>
bool UseStatement(const char* label, Fn&& use) {
    if (cKeptQuery<Q>* kept = CurrentKept<Q>()) return kept->Use(use);
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, label) Q());
    if (query.Get() == nullptr) return false;
    const bool ran = use(connection.Get(), *query);
    query->Close();
    return ran;
}

// RunQuery on the database service (on the open scope's kept statement of Q, if any); false
// without one.
template <class Q, class Fill, class Take>
bool RunOnDatabase(const char* label, Fill&& fill, Take&& take) {
    return UseStatement<Q>(label, [&fill, &take](cIDBConnection* connection, Q& query) {
        return FillRunTake(connection, query, fill, take);
    });
}

template <class Q, class Fill>
bool RunOnDatabase(const char* label, Fill&& fill) {
    return RunOnDatabase<Q>(label, fill, [](Q&) {});
}

// Runs Q on `kept` when there is one, else on a statement made for the call (RunOnDatabase).
template <class Q, class Fill, class Take>
bool RunKeptOrOnDatabase(cKeptQuery<Q>* kept, const char* label, Fill&& fill, Take&& take) {
    if (kept != nullptr) return kept->Run(fill, take);
    return RunOnDatabase<Q>(label, fill, take);
}

template <class Q, class Fill>
bool RunKeptOrOnDatabase(cKeptQuery<Q>* kept, const char* label, Fill&& fill) {
    return RunKeptOrOnDatabase(kept, label, fill, [](Q&) {});
}

// Runs the lookup Q (named Q::kName) with the key `fill` sets, on a statement made for the call or
// on `kept`; the row it fetches into q.mOut is copied into `into`. True when a row came.
template <class Q, class Rec, class Fill>
bool SelectOne(Rec& into, Fill&& fill, cKeptQuery<Q>* kept = nullptr) {
    bool found = false;
    const auto take = [&into, &found](Q& q) {
        if (!q.Fetch()) return;
        into = q.mOut;
        found = true;
    };
    if (kept != nullptr)
        kept->Run(fill, take);
    else
        RunOnDatabase<Q>(Q::kName, fill, take);
    return found;
}

// Runs the update statement Q on the database service and answers true only when it changed a
// row: an update whose key matches no row is a failure the caller must hear of. `what` names the
// runner in the log line.
template <class Q, class Fill>
bool RunUpdateOnDatabase(const char* label, const char* what, Fill&& fill) {
    int32 changed = 0;
    const bool ran = RunOnDatabase<Q>(label, fill, [&changed](Q& q) { changed = q.GetChangeCount(); });
    if (ran && changed == 0) ZKLog(3, kLogDB, "%s - no row has this id; nothing saved", what);
    return ran && changed > 0;
}

// "SELECT  COUNT(1) FROM <table>": the whole-table count in front of a grid page. Each table
// derives its named count statement from it; `column` may give the count an alias
// (" COUNT(1) as n").
class cSelectCount : public cDBStatementSQLite {
public:
    cSelectCount(const char* queryName, const char* table, const char* column = " COUNT(1)")
        : mTable(table), mColumn(column) {
        SetQueryName(queryName);
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT ");
        sql.Append(mColumn);
        sql.Append(" FROM ");
        sql.Append(mTable);
        SetSQL(sql);
        return Prepare(connection, 0, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;

private:
    const char* mTable;
    const char* mColumn;
};

// The predicate a grid page's count runs with: the condition counts, its order and window do not.
inline cDBPredicate CountingPredicate(const cDBPredicate& predicate) {
    cDBPredicate counted(predicate);
    counted.mSortColumn.Clear();
    counted.mLimit = false;
    return counted;
}

// One page of a grid list: counts with Count (its Run and mCount) into *count - the rows the
// predicate's condition matches when `countMatches`, else the whole table -, answers false when
// the count is 0, then runs List with the predicate and walks its rows (take copies a row out,
// perRow says whether to go on). True when a row came.
template <class Count, class List, class Take>
bool SelectPageCounting(bool countMatches, const char* countLabel, const char* listLabel,
                        const cDBPredicate& predicate, uint32* count, const std::function<bool()>& perRow,
                        Take&& take) {
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<Count> counter(new ZK_NEW(kMemDatabase, countLabel) Count());
    tAutoRefCount<List> list(new ZK_NEW(kMemDatabase, listLabel) List());
    if (counter.Get() == nullptr || list.Get() == nullptr) return false;
    if (countMatches) counter->mPredicate = CountingPredicate(predicate);
    *count = counter->Run(connection) ? counter->mCount.Get() : 0;
    counter->Close();
    if (*count == 0) return false;
    list->mPredicate = predicate;
    return WalkRows(connection, *list, perRow, [&take, &list] { take(*list); });
}

// SelectPageCounting over the whole table.
template <class Count, class List, class Take>
bool SelectPage(const char* countLabel, const char* listLabel, const cDBPredicate& predicate, uint32* count,
                const std::function<bool()>& perRow, Take&& take) {
    return SelectPageCounting<Count, List>(false, countLabel, listLabel, predicate, count, perRow, take);
}

// SelectPageCounting over the rows the grid's filter matches, so every page reports that total.
template <class Count, class List, class Take>
bool SelectMatchingPage(const char* countLabel, const char* listLabel, const cDBPredicate& predicate, uint32* count,
                        const std::function<bool()>& perRow, Take&& take) {
    return SelectPageCounting<Count, List>(true, countLabel, listLabel, predicate, count, perRow, take);
}

// Makes a list statement of class Q, lets fill set its parameters and walks its rows on the
// database service (see WalkRows); in a cKeptScope whose set keeps Q, on the kept statement.
// False without a database or a row.
template <class Q, class Fill, class Take>
bool WalkOnDatabase(const char* label, Fill&& fill, const std::function<bool()>& perRow, Take&& take) {
    if (cKeptQuery<Q>* kept = CurrentKept<Q>()) return kept->Walk(fill, perRow, [&take](Q& query) { take(query); });
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, label) Q());
    if (query.Get() == nullptr) return false;
    fill(*query);
    return WalkRows(connection, *query, perRow, [&take, &query] { take(*query); });
}

// One all-or-nothing step on the database service, for the main thread. The outermost one is a
// transaction; inside a transaction already open (SQLite refuses a second BEGIN) it is a
// savepoint of the given name (a constant of the caller's). Rolled back unless Commit succeeded.
// IsOpen is false without a database or when neither could begin.
class cTransaction {
public:
    explicit cTransaction(const char* savepoint = "qxdb");
    ~cTransaction();
    cTransaction(const cTransaction&) = delete;
    cTransaction& operator=(const cTransaction&) = delete;

    bool IsOpen() const { return mOpen; }
    // The connection the step runs on (empty without a database service).
    cIDBConnection* GetConnection() const { return mConnection.Get(); }
    bool Commit();

private:
    tAutoRefCount<cIDBConnection> mConnection;
    cZKString mSavepoint;
    bool mNested = false;
    bool mOpen = false;
};

// The writes of the event delivery now running on this thread (the chat lines of one read and
// what they set off) in one transaction instead of a commit each. Committed when the delivery
// ends, and before anything this thread sends leaves it (a reply or an answer leaves only after
// the rows it tells of are committed); after such a commit the delivery goes on in a new one. A
// step that fails inside it (a cTransaction, a single statement) undoes only itself. False when
// none could be opened (not delivering, a transaction already open): statements then commit each
// on their own. True as well when this delivery's batch is open already.
bool BatchUntilDeliveryEnd();

// True when rows the work that made `line` wrote are gone (the commit of the window it was made in,
// or of one that work wrote in before, failed), so the line, which may tell of them, must not be
// said; with `commitFirst` a line made in the window open now has it committed first (before the
// line leaves), else such a line is not lost (yet). A line made outside a batch is never lost this way.
bool LineLost(const cChannelMsg& line, bool commitFirst);

// For what changes memory, a widget or a file after its rows were written: those rows (the
// writes of the work running now on this thread) are committed now, and true when they were
// stored. False when their commit failed, or an earlier one of this work's did: what was to follow
// them must not.
bool CommittedNow();

// Many rows written in one transaction (one commit instead of one per row). `write` writes them
// all, asking `open()` before each and stopping when it says no (the database gave the
// transaction up on the way). When the transaction cannot begin, is given up or its commit
// fails, nothing of it stays: a log line names `label` and `write` runs again without it, each
// row committed on its own, so no row is lost. Each run of `write` starts from the same stored
// rows, so it builds whatever it keeps in memory afresh. True when the rows went in one
// transaction.
using tBatchOpen = std::function<bool()>;
bool WriteBatch(const char* label, const std::function<void(const tBatchOpen& open)>& write);

// A per-row function that visits every row: calls `callback` (when set) and goes on.
inline std::function<bool()> EveryRow(std::function<void()> callback) {
    return [callback = std::move(callback)] {
        if (callback) callback();
        return true;
    };
}

}  // namespace qxdb
