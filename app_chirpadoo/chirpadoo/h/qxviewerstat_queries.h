/*
 * Holds the SQLite statements of the qxviewerstat table: append one row, list the rows of one
 * service and type, count the table, and sum values per time bucket. Each class builds its SQL in
 * Create and gives Prepare the number of parameters and result columns, with callbacks that bind
 * its own members. A caller therefore sets the input members before Create and reads the output
 * members after a fetch. The order inside a BindAll call must follow the order of the question
 * marks or of the selected columns.
 */
#pragma once
// The statements of the channel's event log.
#include "dbstatementsqlite.h"
#include "qxviewerstat_model.h"

class cDBQueryInsert_QXViewerStat : public cDBStatementSQLite {
public:
    cDBQueryInsert_QXViewerStat() { SetQueryName("cDBQueryInsert_QXViewerStat"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("INSERT INTO qxviewerstat (");
        sql.Append(" ts, service, type, value, qxviewerid, qxviewernick");
        sql.Append(") VALUES(");
        sql.Append(" ?");
        // The first placeholder is already written, so five more make the six that the column list
        // and Prepare's count expect.
        for (int i = 0; i < 5; ++i) sql.Append(",?");
        sql.Append(")");
        SetSQL(sql);
        return Prepare(connection, 6,
                       [this](CallbackBase* cb) {
                           return ZKDB::BindAll(cb, mRec.mTs, mRec.mService, mRec.mType, mRec.mValue, mRec.mQXViewerId,
                                                mRec.mQXViewerNick);
                       },
                       0, {});
    }
    bool Run(cIDBConnection* connection) {
        if (!Create(connection) || !Execute()) return false;
        // The id exists only once the insert has run; it is narrowed to 32 bits to fit mId.
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }

    cQXViewerStat mRec;
};

class cDBQuerySelectAll_QXViewerStat : public cDBStatementSQLite {
public:
    cDBQuerySelectAll_QXViewerStat() {
        SetQueryName("cDBQuerySelectAll_QXViewerStat");
        mTraceSQL = true;
    }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT");
        sql.Append(" id");
        sql.Append(", ts");
        sql.Append(", service");
        sql.Append(", type");
        sql.Append(", value");
        sql.Append(", qxviewerid");
        sql.Append(", qxviewernick");
        sql.Append(" FROM qxviewerstat");
        sql.Append(" WHERE");
        sql.Append(" service=?");
        sql.Append(" AND");
        sql.Append(" type=?");
        SetSQL(sql);
        return Prepare(
            connection, 2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mService, mRec.mType); }, 7,
            [this](CallbackBase* cb) {
                return ZKDB::BindAll(cb, mOut.mId, mOut.mTs, mOut.mService, mOut.mType, mOut.mValue, mOut.mQXViewerId,
                                     mOut.mQXViewerNick);
            });
    }

    // mRec holds the service and type searched for and mOut the fetched row, so a fetch does not
    // overwrite the search values.
    cQXViewerStat mRec;
    cQXViewerStat mOut;
};

class cDBQuerySelectCount_QXViewerStat : public cDBStatementSQLite {
public:
    cDBQuerySelectCount_QXViewerStat() { SetQueryName("cDBQuerySelectCount_QXViewerStat"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql("SELECT ");
        sql.Append(" COUNT(1)");
        // Without a WHERE clause the count covers every service and type, not just the rows a list
        // would return.
        sql.Append(" FROM qxviewerstat");
        SetSQL(sql);
        return Prepare(connection, 1, {}, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mCount); });
    }
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    ZKDBSQLite::cBoundType<unsigned int, 8> mCount;
};

// Per-bucket sums of one service and kind: bucket number (ts - min) / width, whether the row lies
// on the bucket's lower bound (it then also belongs to the bucket before) and the sum of values.
class cDBQuerySumBuckets_QXViewerStat : public cDBStatementSQLite {
public:
    cDBQuerySumBuckets_QXViewerStat() { SetQueryName("cDBQuerySumBuckets_QXViewerStat"); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        // With minimum 100 and width 10, ts 120 gives b=2 and edge=1, while ts 125 gives b=2 and
        // edge=0. They form separate groups, so the edge sum can also be added to bucket 1. The
        // width must not be 0, for which SQLite's division yields NULL.
        SetSQL(cZKString("SELECT (ts-?)/? AS b, ((ts-?)%?)=0 AS edge, SUM(value) FROM qxviewerstat"
                         " WHERE service=? AND type=? AND ts>=? AND ts<=? GROUP BY b, edge"));
        return Prepare(
            connection, 8,
            [this](CallbackBase* cb) {
                return ZKDB::BindAll(cb, mMin, mWidth, mMin2, mWidth2, mRec.mService, mRec.mType, mMin3, mMax);
            },
            3, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mBucket, mEdge, mSum); });
    }

    cQXViewerStat mRec;
    // The minimum stands three times in the SQL and the width twice; each place binds its own
    // member, so the copies must be set to equal values.
    ZKDBSQLite::cBoundType<int64, 10> mMin, mMin2, mMin3, mWidth, mWidth2, mMax;
    ZKDBSQLite::cBoundType<int64, 10> mBucket;
    ZKDBSQLite::cBoundType<int, 8> mEdge;
    ZKDBSQLite::cBoundType<int64, 10> mSum;
};
