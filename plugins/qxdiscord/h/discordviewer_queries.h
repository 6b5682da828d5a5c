#pragma once
// The statements of qxdiscord_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "discordviewer_model.h"
#include "zkassert.h"

// The rows of qxdiscord_viewer as its selects read them, in binder order (displayname and
// xtradata are not read).
struct cDiscordViewerRows {
    // Column order is a contract with BindRow, which matches by position: the sixth column,
    // discriminator, must meet the sixth argument, mDiscriminator. A column added here needs the
    // same place there and a higher kColumns.
    static constexpr const char* kSelectList =
        "SELECT  viewerid ,qxviewerid ,roles ,serviceid ,nick ,discriminator ,firstvisited ,lastvisited ,visitcount "
        ",lastpart ,firstfollowed ,lastfollowed ,lastunfollowed ,followcount ,lasttimeout ,timeoutcount ,created";
    // The leading space matters because kSelectList ends in "created" without one. This head also
    // ends in a space, so a column name can follow directly; kWalkHead does not, so its
    // continuation has to bring its own separator.
    static constexpr const char* kKeyHead = " FROM qxdiscord_viewer WHERE ";
    static constexpr const char* kWalkHead = " FROM qxdiscord_viewer WHERE";
    static constexpr int kColumns = 17;
    // Same order as the aliases below: viewer id, application viewer id, service id, nick.
    static constexpr const char* kSelectNames[] = {
        "cDBQuerySelectById_DiscordViewer", "cDBQuerySelectByQXViewerId_DiscordViewer",
        "cDBQuerySelectByServiceId_DiscordViewer", "cDBQuerySelectByNick_DiscordViewer"};
    static constexpr const char* kWalkName = "cDBQuerySelectAll_DiscordViewer";
    // Fills the record in place, so `r` has to outlive the callback's use of its fields.
    static bool BindRow(CallbackBase* cb, cDiscordViewer& r) {
        return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mRoles, r.mServiceId, r.mNick, r.mDiscriminator,
                             r.mFirstVisited, r.mLastVisited, r.mVisitCount, r.mLastPart, r.mFirstFollowed,
                             r.mLastFollowed, r.mLastUnfollowed, r.mFollowCount, r.mLastTimeout, r.mTimeoutCount,
                             r.mCreated);
    }
};

using cDBQueryBase_DiscordViewer = tQXConnectorStatement<cDiscordViewer>;
using cDBQuerySelectById_DiscordViewer =
    tQXConnectorSelectBy<cDiscordViewer, cDiscordViewerRows, eQXViewerKey::kViewerId>;
using cDBQuerySelectByQXViewerId_DiscordViewer =
    tQXConnectorSelectBy<cDiscordViewer, cDiscordViewerRows, eQXViewerKey::kQXViewerId>;
using cDBQuerySelectByServiceId_DiscordViewer =
    tQXConnectorSelectBy<cDiscordViewer, cDiscordViewerRows, eQXViewerKey::kServiceId>;
using cDBQuerySelectByNick_DiscordViewer =
    tQXConnectorSelectBy<cDiscordViewer, cDiscordViewerRows, eQXViewerKey::kNick>;
using cDBQuerySelectAll_DiscordViewer = tQXConnectorWalk<cDiscordViewer, cDiscordViewerRows>;

// Removes one row by its primary id; the application's own viewer is not touched by this
// statement.
class cDBQueryDelete_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryDelete_DiscordViewer";
    cDBQueryDelete_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("DELETE from qxdiscord_viewer WHERE viewerid=?"));
        return Prepare(connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mReq.mViewerId); }, 0, {});
    }
    bool Run(cIDBConnection* connection) {
        // In SQL a comparison with NULL is never true, so an unset id would delete nothing without
        // raising an SQL error; the assertion makes that mistake visible.
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to delete qxdiscord_viewer with invalid index");
        return Create(connection) && Execute();
    }
};

// The discriminator column admits no NULL: a member without one is stored with an empty text.
class cDBQueryInsert_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryInsert_DiscordViewer";
    cDBQueryInsert_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // The four DATETIME('now') values are UTC and equal within one row, since SQLite keeps
        // 'now' fixed during a statement step. Columns left out, such as lastfollowed, take their
        // table defaults.
        SetSQL(cZKString("INSERT INTO qxdiscord_viewer ( qxviewerid, serviceid, nick, discriminator, roles, "
                         "firstvisited, lastvisited, firstfollowed, followcount, visitcount, created ) VALUES ( ?, ?, "
                         "?, COALESCE(?, ''), ?, DATETIME('now'), DATETIME('now'), DATETIME('now'), ?, ?, "
                         "DATETIME('now') )"));
        return Prepare(connection, 7,
                       [this](CallbackBase* cb) {
                           // Follows the placeholders, not the column list: the dates take no
                           // parameter, so followcount is the ninth column but the sixth value
                           // bound.
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mServiceId, mReq.mNick,
                                                mReq.mDiscriminator, mReq.mRoles, mReq.mFollowCount,
                                                mReq.mVisitCount);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // Only a successful insert gives the record its new id, so after a failure mViewerId is as
        // the caller left it. The row id is narrowed to 32 bits.
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

// Saves only the roles and the link to the application's viewer; changes to nick, counts or dates
// in the record are not written by it.
class cDBQueryUpdate_DiscordViewer : public cDBQueryBase_DiscordViewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_DiscordViewer";
    cDBQueryUpdate_DiscordViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxdiscord_viewer SET roles=?, qxviewerid=? WHERE viewerid=?"));
        return Prepare(connection, 3,
                       [this](CallbackBase* cb) {
                           // The key comes last because its placeholder stands in the WHERE
                           // clause. Roles and the application viewer id are both numbers, so
                           // swapping them would store wrong values without an error.
                           return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId, mReq.mViewerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// The statements the shared connector-viewer loads and saves run.
struct cDiscordViewerSql {
    using SelectById = cDBQuerySelectById_DiscordViewer;
    using SelectByQXViewerId = cDBQuerySelectByQXViewerId_DiscordViewer;
    using SelectByNick = cDBQuerySelectByNick_DiscordViewer;
    using SelectAll = cDBQuerySelectAll_DiscordViewer;
    using Insert = cDBQueryInsert_DiscordViewer;
    using Update = cDBQueryUpdate_DiscordViewer;
    using Delete = cDBQueryDelete_DiscordViewer;
};
