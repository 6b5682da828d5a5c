#pragma once
// The statements the connector runs for every member a guild reports and every chat line,
// prepared at their first run and kept until the plugin shuts down.
#include "discordviewer_queries.h"
#include "qxdiscord.h"
#include "qxviewer_kept.h"

struct cQXDiscord::cKept {
    cQXViewer::cKept mViewer;
    tQXConnectorKept<cDiscordViewerSql> mRows;
    qxdb::cKeptQuery<cDiscordViewer::cSelectByServiceId> mByServiceId{cDiscordViewer::cSelectByServiceId::kName};

    void Close() {
        mViewer.Close();
        mRows.Close();
        mByServiceId.Close();
    }
};
