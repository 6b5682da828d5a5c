#pragma once
// A chat connector's own viewer record: one row of the connector's viewer table, linked to the
// application's viewer (qxviewer) by qxviewerid, with the visit, follow and subscription history
// the connectors keep. cQXConnectorViewer holds what every connector's record has and does (the
// history fields, their copy, the role hooks, the table's creation); tQXConnectorViewer adds the
// loads, saves and walks over the connector's own statements. A connector's record keeps only
// what differs: its table and columns, its statements' SQL and the form of its service id.
#include <functional>
#include <initializer_list>

#include "qxconnector_rows.h"
#include "qxdatabase.h"
#include "qxviewer_model.h"

class cQXConnectorViewer : public cQXViewer {
public:
    // What a connector's role hooks keep besides the bit, and the prefix of their log lines.
    struct cRoleRules {
        const char* mLogPrefix;
        // One more follow counts and stamps first and last follow; an unfollow stamps its time.
        bool mFollowHistory;
        // One more subscription counts and stamps first and last subscription.
        bool mSubHistory;
    };

    // The connectors' tables: their version, the version a stored definition without a version
    // mark counts as, and the size of their extra data.
    static constexpr int32 kSchemaVersion = 3;
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kXtraDataBytes = 2048;

    cQXConnectorViewer();
    cQXConnectorViewer(const cQXConnectorViewer& other);
    // The application viewer part, then the history; mStop and the sub count are not copied (no
    // select reads the sub count back, the record keeps its own).
    cQXConnectorViewer& operator=(const cQXConnectorViewer& other);

    // cIQXViewer: the hooks write this connector's own row.
    void Follow() override { OnFollow(); }
    void Unfollow() override { OnUnfollow(); }
    void Subscribe() override { OnSubscribe(); }
    void Unsubscribe() override { OnUnsubscribe(); }
    void Mod() override { OnMod(); }
    void Unmod() override { OnUnmod(); }

    // Each sets or clears one role bit. When the bit has the wanted value already nothing is
    // stored and the answer is whether it is set; otherwise the history is noted and the answer
    // is whether the connector stored the change (StoreRoleChange).
    bool OnFollow() { return ChangeRole(kRoleFollower, true); }
    bool OnUnfollow() { return ChangeRole(kRoleFollower, false); }
    bool OnSubscribe() { return ChangeRole(kRoleSubscriber, true); }
    bool OnUnsubscribe() { return ChangeRole(kRoleSubscriber, false); }
    bool OnMod() { return ChangeRole(kRoleModerator, true); }
    bool OnUnmod() { return ChangeRole(kRoleModerator, false); }
    bool ChangeRole(uint32 bit, bool set);

    uint32 GetViewerId() const {
        return const_cast<cQXConnectorViewer*>(this)->mViewerId.IsNull() ? 0 : mViewerId.Get();
    }

    // Creates or upgrades a connector's table, runs its index statements and registers it with
    // the connector-row helper (foreign keys are off: whoever deletes an application viewer
    // removes its rows there). False without a connection or when the upgrade failed (logged
    // under `who`; the old table then stays).
    static bool CreateConnectorTable(cIDBConnection* connection, const char* table, const cZKString& createText,
                                     int32 defaultVersion, const ZKDB::tColumnListFn& columns,
                                     std::initializer_list<const char*> indexes, const char* who);

    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundDateTime<15> mFirstVisited;
    ZKDBSQLite::cBoundDateTime<15> mLastVisited;
    ZKDBSQLite::cBoundType<unsigned int, 8> mVisitCount;
    ZKDBSQLite::cBoundDateTime<15> mLastPart;
    ZKDBSQLite::cBoundDateTime<15> mFirstFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastFollowed;
    ZKDBSQLite::cBoundDateTime<15> mLastUnfollowed;
    ZKDBSQLite::cBoundType<unsigned int, 8> mFollowCount;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSubCount;
    ZKDBSQLite::cBoundDateTime<15> mFirstSub;
    ZKDBSQLite::cBoundDateTime<15> mLastSub;
    ZKDBSQLite::cBoundDateTime<15> mLastTimeout;
    ZKDBSQLite::cBoundType<unsigned int, 8> mTimeoutCount;
    ZKDBSQLite::cBoundDateTime<15> mLastTransfer;
    // A walk (SelectAll) ends after the row during which, or before which, it was set.
    bool mStop = false;

protected:
    // Neither history nor log prefix unless the connector says so.
    virtual const cRoleRules& GetRoleRules() const;
    // Stores a changed role bit: the roles in the connector's row (UpdateRoles) unless the
    // connector writes them with its history.
    virtual bool StoreRoleChange(uint32 bit);

private:
    void ClearHistory();
    void NoteRoleChange(uint32 bit, bool set);
};

// A statement of a connector's table: its request record (the inputs), the row a select reads
// and the viewerid a walk starts after.
template <class Rec>
class tQXConnectorStatement : public cDBStatementSQLite {
public:
    Rec mReq;
    Rec mRec;
    uint32 mStartId = 0;
};

// The key columns a connector's row select goes by.
enum class eQXViewerKey { kViewerId = 0, kQXViewerId = 1, kServiceId = 2, kNick = 3 };

// The select of one row of a connector's table by the key column kKey of mReq. `Rows` gives the
// select's columns and table (kSelectList), the text between it and the key column (kKeyHead),
// the number of columns read (kColumns), their binder (BindRow) and the statements' names by key
// (kSelectNames).
template <class Rec, class Rows, eQXViewerKey kKey>
class tQXConnectorSelectBy : public tQXConnectorStatement<Rec> {
public:
    static constexpr const char* kName = Rows::kSelectNames[static_cast<int>(kKey)];
    tQXConnectorSelectBy() { this->SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        static constexpr const char* kKeyColumns[] = {"viewerid=?", "qxviewerid=?", "serviceid=?", "nick=?"};
        this->mConnection = connection;
        this->SetSQL(cZKString(Rows::kSelectList) + Rows::kKeyHead + kKeyColumns[static_cast<int>(kKey)]);
        return this->Prepare(
            connection, 1, [this](CallbackBase* cb) { return BindKey(cb); }, Rows::kColumns,
            [this](CallbackBase* cb) { return Rows::BindRow(cb, this->mRec); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && this->Execute() && this->Fetch(); }

private:
    bool BindKey(CallbackBase* cb) {
        Rec& key = this->mReq;
        if constexpr (kKey == eQXViewerKey::kViewerId) return ZKDB::BindAll(cb, key.mViewerId);
        if constexpr (kKey == eQXViewerKey::kQXViewerId) return ZKDB::BindAll(cb, key.mQXViewerId);
        if constexpr (kKey == eQXViewerKey::kServiceId) return ZKDB::BindAll(cb, key.mServiceId);
        if constexpr (kKey == eQXViewerKey::kNick) return ZKDB::BindAll(cb, key.mNick);
    }
};

// The rows of a connector's table with a viewerid above mStartId, in ascending order; `Rows`
// as for tQXConnectorSelectBy, with the text before the condition (kWalkHead) and the name
// (kWalkName).
template <class Rec, class Rows>
class tQXConnectorWalk : public tQXConnectorStatement<Rec> {
public:
    static constexpr const char* kName = Rows::kWalkName;
    tQXConnectorWalk() { this->SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        this->mConnection = connection;
        cZKString sql(Rows::kSelectList);
        sql.Append(Rows::kWalkHead);
        sql.AppendFormat(" viewerid > %u", this->mStartId);
        this->SetSQL(sql);
        this->mPredicate.SetOrderBy(cZKString("viewerid"), cZKString("asc"));
        return this->Prepare(connection, 0, {}, Rows::kColumns,
                             [this](CallbackBase* cb) { return Rows::BindRow(cb, this->mRec); });
    }
};

// The statements of a connector's table that a path writing many rows (a service reporting its
// members) keeps between them: Save's insert and update, prepared at their first run. Their owner
// closes them before the database service goes.
template <class Sql>
struct tQXConnectorKept {
    qxdb::cKeptQuery<typename Sql::Insert> mInsert{Sql::Insert::kName};
    qxdb::cKeptQuery<typename Sql::Update> mUpdate{Sql::Update::kName};

    void Close() {
        mInsert.Close();
        mUpdate.Close();
    }
};

// The loads, saves and walks of a connector's record `Self` over its statements `Sql`: a struct
// naming the statement classes (SelectById, SelectByQXViewerId, SelectByNick, SelectAll, Insert,
// Update, Delete, UpdateLogin, UpdateLogout). Each takes its values from mReq; the selects read
// into mRec, SelectAll from mStartId on; each has its name in kName. Only what a connector
// calls is made, so a connector names only the statements it has.
template <class Self, class Sql>
class tQXConnectorViewer : public cQXConnectorViewer {
public:
    bool SelectById(uint32 viewerId) {
        if (viewerId == 0) return false;
        return SelectRow<typename Sql::SelectById>([viewerId](auto& q) { q.mReq.mViewerId.Set(viewerId); });
    }
    bool SelectByQXViewerId(uint32 qxViewerId) {
        if (qxViewerId == 0) return false;
        return SelectRow<typename Sql::SelectByQXViewerId>(
            [qxViewerId](auto& q) { q.mReq.mQXViewerId.Set(qxViewerId); });
    }
    // cIQXViewer.
    bool SelectByNick(const cZKString& nick) override {
        if (nick.Length() == 0 || nick.Length() > static_cast<size_t>(kNickBytes)) return false;
        return SelectRow<typename Sql::SelectByNick>([&nick](auto& q) { q.mReq.mNick.Set(nick); });
    }
    // A record without a row id inserts a new row and takes its id; otherwise the update writes
    // what the connector stores.
    bool Save() override { return Save(nullptr); }
    // The same on the statements `kept` holds, when given.
    bool Save(tQXConnectorKept<Sql>* kept) {
        bool ok;
        if (mViewerId.IsNull()) {
            using Insert = typename Sql::Insert;
            ok = qxdb::RunKeptOrOnDatabase(
                kept != nullptr ? &kept->mInsert : nullptr, Insert::kName, [this](Insert& q) { q.mReq = Me(); },
                [this](Insert& q) { mViewerId.Set(q.mReq.mViewerId.Get()); });
        } else {
            using Update = typename Sql::Update;
            ok = qxdb::RunKeptOrOnDatabase(kept != nullptr ? &kept->mUpdate : nullptr, Update::kName,
                                           [this](Update& q) { q.mReq = Me(); });
        }
        qxconnectors::NoteViewerRowsWritten();
        return ok;
    }
    // Rows with a viewerid above startId in ascending order; perRow runs with each row in this
    // record and the walk ends once mStop is set. True when a row came.
    bool SelectAll(uint32 startId, std::function<void()> perRow) {
        using List = typename Sql::SelectAll;
        tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
        if (connection.Get() == nullptr) return false;
        tAutoRefCount<List> list(new ZK_NEW(kMemDatabase, List::kName) List());
        if (list.Get() == nullptr) return false;
        list->mStartId = startId;
        bool loaded = false;
        if (list->Create(connection) && list->Execute()) {
            while (list->Fetch()) {
                Me() = list->mRec;
                loaded = true;
                list->mRec = Self();
                if (perRow) perRow();
                if (mStop) break;
            }
        }
        list->Close();
        return loaded;
    }
    // One more visit: the count in the record and the row, the last visit time in the row.
    bool UpdateLogin() {
        if (qxdb::FindDatabase().Get() == nullptr) return false;
        mVisitCount.Set((mVisitCount.IsNull() ? 0u : mVisitCount.Get()) + 1);
        return Run<typename Sql::UpdateLogin>();
    }
    // The time the viewer left, in the row.
    bool UpdateLogout() { return Run<typename Sql::UpdateLogout>(); }

protected:
    // Deletes the row with that id; false for id 0.
    static bool DeleteRowById(uint32 viewerId) {
        if (viewerId == 0) return false;
        using Delete = typename Sql::Delete;
        const bool ok =
            qxdb::RunOnDatabase<Delete>(Delete::kName, [viewerId](Delete& q) { q.mReq.mViewerId.Set(viewerId); });
        qxconnectors::NoteViewerRowsWritten();
        return ok;
    }
    // Runs the select Q (on `kept` when given) with the key `fill` sets; the row it read replaces
    // this record.
    template <class Q, class Fill>
    bool SelectRow(Fill&& fill, qxdb::cKeptQuery<Q>* kept = nullptr) {
        return qxdb::RunKeptOrOnDatabase(kept, Q::kName, fill, [this](Q& q) { Me() = q.mRec; });
    }
    // Runs the statement Q with this record's values.
    template <class Q>
    bool Run() {
        return qxdb::RunOnDatabase<Q>(Q::kName, [this](Q& q) { q.mReq = Me(); });
    }
    Self& Me() { return static_cast<Self&>(*this); }
};
