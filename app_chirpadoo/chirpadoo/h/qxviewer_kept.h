#pragma once
// The viewer statements a path that makes many viewers at once (a chat service reporting its
// members) runs again and again: prepared at their first run, kept until Close.
#include "qxdatabase.h"
#include "qxviewer_model.h"
#include "qxviewer_queries.h"

struct cQXViewer::cKept {
    qxdb::cKeptQuery<cDBQueryInsert_QXViewer> mInsert{"cDBQueryInsert_QXViewer"};
    qxdb::cKeptQuery<cDBQueryInsertWithUnusedToken_QXViewer> mInsertWithToken{
        cDBQueryInsertWithUnusedToken_QXViewer::kName};
    qxdb::cKeptQuery<cDBQuerySelectByToken_QXViewer> mByToken{"cDBQuerySelectByToken_QXViewer"};
    qxdb::cKeptQuery<cDBQuerySelectById_QXViewer> mById{"cDBQuerySelectById_QXViewer"};
    qxdb::cKeptQuery<cDBQueryDelete_QXViewer> mDelete{"cDBQueryDelete_QXViewer"};

    void Close() {
        mInsert.Close();
        mInsertWithToken.Close();
        mDelete.Close();
        mByToken.Close();
        mById.Close();
    }
};
