#pragma once
// The statements the commands plugin runs for every chat line, prepared at their first run and
// kept until the plugin shuts down.
#include <map>
#include <memory>

#include "qxcmds.h"
#include "qxcmds_event_queries.h"
#include "qxcmds_queries.h"
#include "qxdatabase.h"
#include "qxviewer_queries.h"

struct cQXCmds::cKept {
    qxdb::cKeptQuery<cDBQuerySelectByCmd_Cmd> mCmdByWord{"cDBQuerySelectByCmd_Cmd"};
    qxdb::cKeptQuery<cDBQuerySelectById_Cmd> mCmdById{"cDBQuerySelectById_Cmd"};
    qxdb::cKeptQuery<cDBQueryUpdateRun_Cmd> mCmdRun{"cDBQueryUpdateRun_Cmd"};
    qxdb::cKeptQuery<cDBQuerySelectById_QXViewer> mViewerById{"cDBQuerySelectById_QXViewer"};
    qxdb::cKeptQuery<cDBQuerySelectCount_Event> mEventCount{"cDBQuerySelectCount_Event"};
    cQXCmds_EventRows mEventRows;
    // The enabled events of a kind: each kind's listing has a text of its own.
    std::map<uint32, std::unique_ptr<qxdb::cKeptQuery<cDBQuerySelectAll_Event>>> mEventsOfKind;

    qxdb::cKeptQuery<cDBQuerySelectAll_Event>& EventsOfKind(uint32 kind) {
        auto& list = mEventsOfKind[kind];
        if (!list) list = std::make_unique<qxdb::cKeptQuery<cDBQuerySelectAll_Event>>("cDBQuerySelectAll_Event");
        return *list;
    }
    void Close() {
        mCmdByWord.Close();
        mCmdById.Close();
        mCmdRun.Close();
        mViewerById.Close();
        mEventCount.Close();
        mEventRows = cQXCmds_EventRows();
        mEventsOfKind.clear();
    }
};
