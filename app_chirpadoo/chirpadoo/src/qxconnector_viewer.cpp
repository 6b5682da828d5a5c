/*
 * Adds a connector's visit, follow, sub and timeout history to cQXViewer and records role changes
 * in it. ChangeRole changes the bit in memory, has NoteRoleChange bring the history up to date and
 * then calls StoreRoleChange. Which history is kept depends on what GetRoleRules returns.
 * CreateConnectorTable creates or upgrades a connector's table and registers it, so that deleting
 * or relinking a viewer reaches its rows.
 */
#include "qxconnector_viewer.h"

#include "zklog.h"
#include "zktime.h"

namespace {

void SetNow(ZKDBSQLite::cBoundDateTime<15>& field) { field.Set(ZKTime::GetSystemTime()); }

// One more of a count that starts NULL.
uint32 CountUp(ZKDBSQLite::cBoundType<unsigned int, 8>& field) {
    // NULL counts as 0, so NULL becomes 1 and 4 becomes 5. A result of 1 therefore marks the first
    // time.
    field.Set((field.IsNull() ? 0u : field.Get()) + 1);
    return field.Get();
}

}  // namespace

cQXConnectorViewer::cQXConnectorViewer() { ClearHistory(); }

cQXConnectorViewer::cQXConnectorViewer(const cQXConnectorViewer& other) : cQXViewer(other) {
    ClearHistory();
    *this = other;
}

// NULL means that something has not happened yet, which a zero date or count could not tell apart
// from a stored value.
void cQXConnectorViewer::ClearHistory() {
    for (ZKDB::cBindInfo* f : std::initializer_list<ZKDB::cBindInfo*>{
             &mViewerId, &mFirstVisited, &mLastVisited, &mVisitCount, &mLastPart, &mFirstFollowed, &mLastFollowed,
             &mLastUnfollowed, &mFollowCount, &mSubCount, &mFirstSub, &mLastSub, &mLastTimeout, &mTimeoutCount,
             &mLastTransfer})
        f->SetNull();
}

cQXConnectorViewer& cQXConnectorViewer::operator=(const cQXConnectorViewer& other) {
    if (this == &other) return *this;
    cQXViewer::operator=(other);
    CopyNullable(mCreated, other.mCreated);
    CopyNullable(mViewerId, other.mViewerId);
    CopyNullable(mFirstVisited, other.mFirstVisited);
    CopyNullable(mLastVisited, other.mLastVisited);
    CopyNullable(mVisitCount, other.mVisitCount);
    CopyNullable(mLastPart, other.mLastPart);
    CopyNullable(mFirstFollowed, other.mFirstFollowed);
    CopyNullable(mLastFollowed, other.mLastFollowed);
    CopyNullable(mLastUnfollowed, other.mLastUnfollowed);
    CopyNullable(mFollowCount, other.mFollowCount);
    CopyNullable(mFirstSub, other.mFirstSub);
    CopyNullable(mLastSub, other.mLastSub);
    CopyNullable(mLastTimeout, other.mLastTimeout);
    CopyNullable(mTimeoutCount, other.mTimeoutCount);
    CopyNullable(mLastTransfer, other.mLastTransfer);
    return *this;
}

// --- Roles --------------------------------------------------------------------------------------

const cQXConnectorViewer::cRoleRules& cQXConnectorViewer::GetRoleRules() const {
    // With both histories off, a follow or a new sub changes no history field and logs nothing; a
    // lost sub and a new mod are still logged.
    static const cRoleRules kPlain{"", false, false};
    return kPlain;
}

bool cQXConnectorViewer::StoreRoleChange(uint32 /*bit*/) { return UpdateRoles(); }

bool cQXConnectorViewer::ChangeRole(uint32 bit, bool set) {
    const uint32 roles = GetRoles();
    // A repeated report stops here: a second follow for someone who already has the role neither
    // raises mFollowCount nor moves mLastFollowed.
    if (set == HasFlag(roles, bit)) return set;  // nothing to change
    SetRoles(set ? RoleSet(roles, bit) : RoleClear(roles, bit));
    // The history is noted before the store, so StoreRoleChange finds both the new roles and the
    // new dates in the fields.
    NoteRoleChange(bit, set);
    return StoreRoleChange(bit);
}

void cQXConnectorViewer::NoteRoleChange(uint32 bit, bool set) {
    const cRoleRules& rules = GetRoleRules();
    const char* nick = GetNick().GetString();
    if (bit == kRoleFollower && rules.mFollowHistory) {
        if (!set) {
            // An unfollow leaves mFollowCount alone, so the next follow is still known as a
            // repeat.
            SetNow(mLastUnfollowed);
            return;
        }
        const uint32 count = CountUp(mFollowCount);
        SetNow(mLastFollowed);
        // For follow, unfollow, follow, the count goes to 1 and sets mFirstFollowed, then to 2,
        // which leaves that date alone and logs a re-follow.
        if (count == 1) SetNow(mFirstFollowed);
        ZKLog(6, kLogDB, "%s%s %s", rules.mLogPrefix, nick, count == 1 ? "first follow" : "re-follow");
    } else if (bit == kRoleSubscriber && set && rules.mSubHistory) {
        const uint32 count = CountUp(mSubCount);
        SetNow(mLastSub);
        if (count == 1) SetNow(mFirstSub);
        ZKLog(6, kLogDB, "%s%s %s", rules.mLogPrefix, nick, count == 1 ? "first sub" : "re-sub");
    } else if (bit == kRoleSubscriber && !set) {
        // The end of a sub is only logged; unlike an unfollow, it sets no date here.
        ZKLog(6, kLogDB, "%s%s has unsubscribed", rules.mLogPrefix, nick);
    } else if (bit == kRoleModerator && set) {
        ZKLog(6, kLogDB, "%s%s is now a mod", rules.mLogPrefix, nick);
    }
}

// --- Table --------------------------------------------------------------------------------------

bool cQXConnectorViewer::CreateConnectorTable(cIDBConnection* connection, const char* table,
                                              const cZKString& createText, int32 defaultVersion,
                                              const ZKDB::tColumnListFn& columns,
                                              std::initializer_list<const char*> indexes, const char* who) {
    if (connection == nullptr) return false;
    qxconnectors::NoteViewerRowsWritten();  // a new database or table: no kept row holds
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString(table), createText, defaultVersion, columns);
    if (!ok) ZKLog(3, kLogDB, "%s::CreateTable - %s could not be upgraded; the old table stays", who, table);
    // The indexes are tried even after a failed upgrade, and their outcome does not change the
    // return value.
    for (const char* index : indexes) connection->SimpleQuery(cZKString(index), true, nullptr);
    // Registered even when the upgrade failed, because the old table stays and its rows must still
    // be deleted or relinked with their viewer.
    qxconnectors::RegisterViewerTable(table);
    return ok;
}
