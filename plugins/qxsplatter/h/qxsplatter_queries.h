/*
 * Builds and runs the SQL for the splat table. A statement takes its inputs from the record mRec
 * and hands Prepare small binder functions that tie record fields to the placeholders and result
 * columns. Run calls the subclass's Create, which sets the text and prepares it, and then executes
 * it. Callers fill mRec before Run; the single-row selects put their result in mOut. Column order
 * is the shared contract: the select text, the binders and the insert and update texts have to
 * change together.
 */
#pragma once
// The statements of the splat table. Each is made for one call, run and closed; every value is bound.
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "qxsplatter_model.h"
#include "zkassert.h"

namespace qxsplatter_sql {

// Ends without a space, so each condition BuildSelect appends starts with its own. The column
// order matches the binders below, which go by position and not by name.
constexpr const char* kSelect = "SELECT  id ,enabled ,name ,imgurl ,showsplatterer FROM qxsplatter_splat";
// Also the input count of the update (four values and the id); the insert, which has no id, uses
// one less.
constexpr int32 kColumns = 5;

// The four binders after the id, in column order.
inline bool BindValues(CallbackBase* cb, cQXSplatter_Splat& r) {
    return ZKDB::BindAll(cb, r.mEnabled, r.mName, r.mImgUrl, r.mShowSplatterer);
}
inline bool BindRow(CallbackBase* cb, cQXSplatter_Splat& r) { return ZKDB::BindOne(cb, r.mId) & BindValues(cb, r); }

// A statement over splat records: its text, its inputs from mRec and its outputs into mOut.
class cSplatStatement : public cDBStatementSQLite {
public:
    // A statement that could not be prepared is not executed; false covers both failures.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    cQXSplatter_Splat mRec;
    cQXSplatter_Splat mOut;

protected:
    explicit cSplatStatement(const char* name) { SetQueryName(name); }
    // The input count has to equal the number of ? marks in the text. A side that is not used
    // passes 0 and an empty binder.
    bool Build(cIDBConnection* connection, const cZKString& sql, int32 inputs, ZKDB::tBinderFn in, int32 outputs,
               ZKDB::tBinderFn out) {
        mConnection = connection;
        SetSQL(sql);
        return Prepare(connection, inputs, std::move(in), outputs, std::move(out));
    }
    bool BuildSelect(cIDBConnection* connection, const char* where, ZKDB::tBinderFn in, cQXSplatter_Splat& into) {
        cZKString sql(kSelect);
        sql.Append(where);
        // Worked out before the call below, because that moves the binder away and it could no
        // longer be tested there.
        const int32 inputs = in ? 1 : 0;
        return Build(connection, sql, inputs, std::move(in), kColumns,
                     [&into](CallbackBase* cb) { return BindRow(cb, into); });
    }
};

}  // namespace qxsplatter_sql

class cDBQuerySelectById_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectById_Splat";
    cDBQuerySelectById_Splat() : cSplatStatement(kName) {}
    // The lambda reads mRec through this, so the statement object has to stay in place while it is
    // in use.
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE id=?", [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); },
                           mOut);
    }
};

class cDBQuerySelectByImgUrl_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByImgUrl_Splat";
    cDBQuerySelectByImgUrl_Splat() : cSplatStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE imgurl=?",
                           [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mImgUrl); }, mOut);
    }
};

// Without regard to case: the column's collation.
class cDBQuerySelectByName_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_Splat";
    cDBQuerySelectByName_Splat() : cSplatStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE name=?",
                           [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mName); }, mOut);
    }
};

// Every row; SetSQL appends the predicate's condition, order and page.
class cDBQuerySelectAll_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_Splat";
    cDBQuerySelectAll_Splat() : cSplatStatement(kName) {}
    // The empty binder makes BuildSelect count 0 inputs. Rows land in mRec here, not in mOut as in
    // the other selects.
    bool Create(cIDBConnection* connection) override { return BuildSelect(connection, "", {}, mRec); }
};

class cDBQuerySelectCount_Splat : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_Splat";
    cDBQuerySelectCount_Splat() : cSelectCount(kName, "qxsplatter_splat") {}
};

class cDBQueryInsert_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_Splat";
    cDBQueryInsert_Splat() : cSplatStatement(kName) {}
    // The id is left out of the column list, so the database assigns it; 5 - 1 = 4 inputs match
    // the four placeholders.
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     cZKString("INSERT INTO qxsplatter_splat (  enabled ,name ,imgurl ,showsplatterer ) VALUES(?,?,?,?)"),
                     qxsplatter_sql::kColumns - 1,
                     [this](CallbackBase* cb) { return qxsplatter_sql::BindValues(cb, mRec); }, 0, {});
    }
    // Leaves the new row id in mRec.mId.
    bool Run(cIDBConnection* connection) {
        // After a failure mRec.mId keeps its earlier value.
        if (!cSplatStatement::Run(connection)) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

// Writes all four values of the row, changed or not, so mRec has to hold the complete record and
// not just the new values.
class cDBQueryUpdate_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Splat";
    cDBQueryUpdate_Splat() : cSplatStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        // In SQL a comparison with NULL matches no row, so a missing id would change nothing
        // without an error.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cDBQueryUpdate_Splat with invalid index");
        return Build(connection,
                     cZKString("UPDATE qxsplatter_splat SET  enabled=? ,name=? ,imgurl=? ,showsplatterer=? WHERE id=?"),
                     qxsplatter_sql::kColumns, [this](CallbackBase* cb) {
                         return qxsplatter_sql::BindValues(cb, mRec) & ZKDB::BindOne(cb, mRec.mId);
                     },
                     0, {});
    }
};

class cDBQueryDelete_Splat : public qxsplatter_sql::cSplatStatement {
public:
    static constexpr const char* kName = "cDBQueryDelete_Splat";
    cDBQueryDelete_Splat() : cSplatStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        // The same rule as for the update: id=NULL would match no row and delete nothing.
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cDBQueryDelete_Splat with invalid index");
        return Build(connection, cZKString("DELETE from qxsplatter_splat WHERE id=?"), 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); }, 0, {});
    }
};
