/*
 * Maps the columns of qxyoutube_viewer to the fields of a cYoutubeViewer for reading, inserting
 * and updating. The column list and BindRow of cYoutubeViewerRows feed the shared select and walk
 * templates, while the two write statements bind the fields of mReq, the row they run for.
 * cYoutubeViewerSql hands the statements to the connector-viewer base class by role. SQL text and
 * binder lists match by position alone, so a column added to one has to be added at the same place
 * in the other.
 */
#pragma once
// The statements of qxyoutube_viewer. Every value travels as a bound parameter.
#include "dbstatementsqlite.h"
#include "youtubeviewer_model.h"
#include "zkassert.h"

// The rows of qxyoutube_viewer as its selects read them, in binder order. isverified is read
// too, so that a load followed by a save keeps the mark.
struct cYoutubeViewerRows {
    static constexpr const char* kSelectList =
        "SELECT  viewerid ,qxviewerid ,roles ,nick ,serviceid ,created ,firstfollowed ,lastfollowed ,followcount "
        ",isverified";
    // Ends in WHERE, as kWalkHead does, so a condition has to follow before the text is valid SQL.
    static constexpr const char* kKeyHead = " FROM qxyoutube_viewer  WHERE  ";
    static constexpr const char* kWalkHead = " FROM qxyoutube_viewer WHERE";
    // Has to equal both the number of columns in kSelectList and the number of fields BindRow
    // passes: viewerid is the first, isverified the tenth.
    static constexpr int kColumns = 10;
    static constexpr const char* kSelectNames[] = {
        "cDBQuerySelectById_YoutubeViewer", "cDBQuerySelectByQXViewerId_YoutubeViewer",
        "cDBQuerySelectByServiceId_YoutubeViewer", "cDBQuerySelectByNick_YoutubeViewer"};
    static constexpr const char* kWalkName = "cDBQuerySelectAll_YoutubeViewer";
    static bool BindRow(CallbackBase* cb, cYoutubeViewer& r) {
        return ZKDB::BindAll(cb, r.mViewerId, r.mQXViewerId, r.mRoles, r.mNick, r.mServiceId, r.mCreated,
                             r.mFirstFollowed, r.mLastFollowed, r.mFollowCount, r.mIsVerified);
    }
};

using cDBQueryBase_YoutubeViewer = tQXConnectorStatement<cYoutubeViewer>;
using cDBQuerySelectById_YoutubeViewer =
    tQXConnectorSelectBy<cYoutubeViewer, cYoutubeViewerRows, eQXViewerKey::kViewerId>;
using cDBQuerySelectByQXViewerId_YoutubeViewer =
    tQXConnectorSelectBy<cYoutubeViewer, cYoutubeViewerRows, eQXViewerKey::kQXViewerId>;
using cDBQuerySelectByServiceId_YoutubeViewer =
    tQXConnectorSelectBy<cYoutubeViewer, cYoutubeViewerRows, eQXViewerKey::kServiceId>;
using cDBQuerySelectByNick_YoutubeViewer =
    tQXConnectorSelectBy<cYoutubeViewer, cYoutubeViewerRows, eQXViewerKey::kNick>;
using cDBQuerySelectAll_YoutubeViewer = tQXConnectorWalk<cYoutubeViewer, cYoutubeViewerRows>;

class cDBQueryInsert_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQueryInsert_YoutubeViewer";
    cDBQueryInsert_YoutubeViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // Nine columns but eight placeholders: SQLite fills created itself, in UTC. viewerid is
        // left out, so the database assigns it.
        SetSQL(cZKString("INSERT INTO qxyoutube_viewer ( qxviewerid, roles, nick, isverified, firstfollowed, "
                         "lastfollowed, followcount, serviceid, created) VALUES(  ?, ?, ?, ?, ?, ?, ?, ?, "
                         "DATETIME('now'))"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           // mQXViewerId fills the first placeholder, mServiceId the eighth.
                           // Swapping two fields would store values in the wrong columns without
                           // an SQL error.
                           return ZKDB::BindAll(cb, mReq.mQXViewerId, mReq.mRoles, mReq.mNick, mReq.mIsVerified,
                                                mReq.mFirstFollowed, mReq.mLastFollowed, mReq.mFollowCount,
                                                mReq.mServiceId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The row learns its key only after a successful insert; on failure mViewerId keeps the
        // value it had.
        mReq.mViewerId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

// Writes the nick as well: a YouTube user may rename the channel, and the new name is to be kept.
class cDBQueryUpdate_YoutubeViewer : public cDBQueryBase_YoutubeViewer {
public:
    static constexpr const char* kName = "cDBQueryUpdate_YoutubeViewer";
    cDBQueryUpdate_YoutubeViewer() { SetQueryName(kName); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // created is not in the list, so an update keeps the date of the insert and moves only
        // updated.
        SetSQL(cZKString("UPDATE qxyoutube_viewer SET  roles=?, qxviewerid=?, serviceid=?, nick=?, firstfollowed=?, "
                         "lastfollowed=?, followcount=?, updated=DATETIME('now') WHERE viewerid=?"));
        return Prepare(connection, 8,
                       [this](CallbackBase* cb) {
                           // mViewerId comes last because its placeholder is the one in the WHERE
                           // clause, after the seven assigned columns.
                           return ZKDB::BindAll(cb, mReq.mRoles, mReq.mQXViewerId, mReq.mServiceId, mReq.mNick,
                                                mReq.mFirstFollowed, mReq.mLastFollowed, mReq.mFollowCount,
                                                mReq.mViewerId);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        // In SQL a comparison with NULL is not true for any row, so without an id the update would
        // change nothing and still report no error.
        ZK_ASSERT_MSG(!mReq.mViewerId.IsNull(), "Attempt to update qxyoutube_viewer with invalid index viewerid");
        return Create(connection) && Execute();
    }
};

// The statements the shared connector-viewer loads and saves run.
struct cYoutubeViewerSql {
    using SelectById = cDBQuerySelectById_YoutubeViewer;
    using SelectByQXViewerId = cDBQuerySelectByQXViewerId_YoutubeViewer;
    using SelectByNick = cDBQuerySelectByNick_YoutubeViewer;
    using SelectAll = cDBQuerySelectAll_YoutubeViewer;
    using Insert = cDBQueryInsert_YoutubeViewer;
    using Update = cDBQueryUpdate_YoutubeViewer;
};
