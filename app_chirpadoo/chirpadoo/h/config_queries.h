/*
 * Reads, inserts and updates configuration rows through prepared SQLite statements. The caller
 * fills mRec, then runs Create, which sets the SQL text and hands the binders to Prepare; a
 * selected row lands in mOut. The binders capture the object, so it must stay in place while the
 * statement is in use.
 */
#pragma once
// The statements of the configuration table.
#include "config_model.h"
#include "dbstatementsqlite.h"

class cDBQuerySelectConfig : public cDBStatementSQLite {
public:
    cDBQuerySelectConfig() { SetQueryName("cDBQuerySelectConfig"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("SELECT configid,name,data FROM qxconfig where name=?"));
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mName); }, 3,
            [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mConfigId, mOut.mName, mOut.mData); });
    }

    cPluginConfigRecord mRec;
    // Kept apart from mRec so that a fetched row does not overwrite the name that was bound.
    cPluginConfigRecord mOut;
};

class cDBQueryInsertConfig : public cDBStatementSQLite {
public:
    cDBQueryInsertConfig() { SetQueryName("cDBQueryInsertConfig"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("INSERT INTO qxconfig (name,data) VALUES(?,?)"));
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mName, mRec.mData); }, 0, {});
    }

    cPluginConfigRecord mRec;
};

class cDBQueryUpdateConfig : public cDBStatementSQLite {
public:
    cDBQueryUpdateConfig() { SetQueryName("cDBQueryUpdateConfig"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(cZKString("UPDATE qxconfig set data=? WHERE configid=?"));
        // Bound in the order of the question marks: data first, row id last. The name is not
        // touched.
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mData, mRec.mConfigId); }, 0,
            {});
    }

    cPluginConfigRecord mRec;
};
