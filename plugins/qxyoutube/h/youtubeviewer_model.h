#pragma once
// A YouTube channel the bot has met: one row of qxyoutube_viewer, linked one to one to the
// application's viewer (qxviewer) by qxviewerid. YouTube users are known by their channel id
// (serviceid); the display name (nick) is only shown, never used to tell two users apart.
#include "qxconnector_viewer.h"

struct cYoutubeViewerSql;

class cYoutubeViewer : public tQXConnectorViewer<cYoutubeViewer, cYoutubeViewerSql> {
public:
    static constexpr const char* kTableName = "qxyoutube_viewer";

    cYoutubeViewer();
    cYoutubeViewer(const cYoutubeViewer& other);
    // The connector viewer part, then the verified mark.
    cYoutubeViewer& operator=(const cYoutubeViewer& other);

    // cIQXViewer.
    const char* GetTableName() const override { return kTableName; }

    // Creates or upgrades the table and its two unique indexes and registers it with the
    // connector-row helper. Always true.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ListUpgradeColumns(int32 storedVersion, cZKString& out);

    bool SelectByServiceId(const cZKString& channelId);

    // The role hooks under YouTube's names.
    bool SetFollower() { return OnFollow(); }
    bool ClearFollower() { return OnUnfollow(); }
    bool SetSubscriber() { return OnSubscribe(); }
    bool ClearSubscriber() { return OnUnsubscribe(); }
    bool SetModerator() { return OnMod(); }
    bool ClearModerator() { return OnUnmod(); }

    // NULL and the binder's default date (2006-11-16) both mean "never".
    static bool IsEmptyDate(const ZKDBSQLite::cBoundDateTime<15>& date);

    ZKDBSQLite::cBoundType<bool, 1> mIsVerified;

protected:
    const cRoleRules& GetRoleRules() const override;
};

#include "youtubeviewer_queries.h"
