#pragma once
// The statements of the alert table. Each is made for one call, run and closed; every value is
// bound. The column lists follow the record's order, which differs from the table's.
#include "dbstatementsqlite.h"
#include "qxalert_model.h"
#include "qxdatabase.h"
#include "zkassert.h"

namespace qxalert_sql {

// The 30 columns in record order, as a SELECT list with the table's FROM clause.
constexpr const char* kSelect =
    "SELECT id ,isenabled ,plugin ,category ,name ,text ,enableevent ,enableshoutout ,shoutout ,enableoverlay "
    ",duration ,textx ,texty ,textz ,fontfamily ,fontsize ,fillstyle ,strokestyle ,strokewidth ,textanim "
    ",textradius ,imagetoken ,imageid ,imagex ,imagey ,imagez ,imagexscale ,imageyscale ,imagerot ,sfxid "
    "FROM qxalert_alert";
constexpr int32 kColumns = 30;

// The 29 binders after the id, in record order.
inline bool BindValues(CallbackBase* cb, cQXAlert_Alert& r) {
    return ZKDB::BindAll(cb, r.mIsEnabled, r.mPlugin, r.mCategory, r.mName, r.mText, r.mEnableEvent,
                         r.mEnableShoutout, r.mShoutout, r.mEnableOverlay, r.mDuration, r.mTextX, r.mTextY, r.mTextZ,
                         r.mFontFamily, r.mFontSize, r.mFillStyle, r.mStrokeStyle, r.mStrokeWidth, r.mTextAnim,
                         r.mTextRadius, r.mImageToken, r.mImageId, r.mImageX, r.mImageY, r.mImageZ, r.mImageXScale,
                         r.mImageYScale, r.mImageRot, r.mSfxId);
}
inline bool BindRow(CallbackBase* cb, cQXAlert_Alert& r) { return ZKDB::BindOne(cb, r.mId) & BindValues(cb, r); }

// A statement over alert records: its text, its inputs from mRec and its outputs into mOut.
class cAlertStatement : public cDBStatementSQLite {
public:
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute(); }
    bool RunRow(cIDBConnection* connection) { return Run(connection) && Fetch(); }
    cQXAlert_Alert mRec;
    cQXAlert_Alert mOut;

protected:
    explicit cAlertStatement(const char* name) { SetQueryName(name); }
    bool Build(cIDBConnection* connection, const cZKString& sql, int32 inputs, ZKDB::tBinderFn in, int32 outputs,
               ZKDB::tBinderFn out) {
        mConnection = connection;
        SetSQL(sql);
        return Prepare(connection, inputs, std::move(in), outputs, std::move(out));
    }
    bool BuildSelect(cIDBConnection* connection, const char* where, ZKDB::tBinderFn in, cQXAlert_Alert& into) {
        cZKString sql(kSelect);
        sql.Append(where);
        const int32 inputs = in ? 1 : 0;
        return Build(connection, sql, inputs, std::move(in), kColumns,
                     [&into](CallbackBase* cb) { return BindRow(cb, into); });
    }
};

}  // namespace qxalert_sql

class cDBQuerySelectById_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectById_Alert";
    cDBQuerySelectById_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE id=?", [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); },
                           mOut);
    }
};

// The first word of the trimmed name, compared as bytes.
class cDBQuerySelectByName_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByName_Alert";
    cDBQuerySelectByName_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return BuildSelect(connection, " WHERE substr(trim(name),1,instr(trim(name)||' ',' ')-1)=?",
                           [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mName); }, mOut);
    }
};

// The row of that plugin and name; the columns' NOCASE collation compares them, as the unique
// index does.
class cDBQuerySelectByPluginName_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectByPluginName_Alert";
    cDBQuerySelectByPluginName_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        cZKString sql(qxalert_sql::kSelect);
        sql.Append(" WHERE plugin=? AND name=?");
        return Build(
            connection, sql, 2,
            [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mPlugin) & ZKDB::BindOne(cb, mRec.mName); },
            qxalert_sql::kColumns, [this](CallbackBase* cb) { return qxalert_sql::BindRow(cb, mOut); });
    }
};

// Every row; SetSQL appends the predicate's condition, order and page.
class cDBQuerySelectAll_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQuerySelectAll_Alert";
    cDBQuerySelectAll_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override { return BuildSelect(connection, "", {}, mRec); }
};

class cDBQuerySelectCount_Alert : public qxdb::cSelectCount {
public:
    static constexpr const char* kName = "cDBQuerySelectCount_Alert";
    cDBQuerySelectCount_Alert() : cSelectCount(kName, "qxalert_alert") {}
};

class cDBQueryInsert_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQueryInsert_Alert";
    cDBQueryInsert_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        return Build(connection,
                     cZKString("INSERT INTO qxalert_alert ( isenabled ,plugin ,category ,name ,text ,enableevent "
                               ",enableshoutout ,shoutout ,enableoverlay ,duration ,textx ,texty ,textz ,fontfamily "
                               ",fontsize ,fillstyle ,strokestyle ,strokewidth ,textanim ,textradius ,imagetoken "
                               ",imageid ,imagex ,imagey ,imagez ,imagexscale ,imageyscale ,imagerot ,sfxid ) "
                               "VALUES( ? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? ,? "
                               ",? ,? )"),
                     qxalert_sql::kColumns - 1, [this](CallbackBase* cb) { return qxalert_sql::BindValues(cb, mRec); },
                     0, {});
    }
    // Leaves the new row id in mRec.mId.
    bool Run(cIDBConnection* connection) {
        if (!cAlertStatement::Run(connection)) return false;
        mRec.mId.Set(static_cast<uint32>(GetInsertId()));
        return true;
    }
};

class cDBQueryUpdate_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQueryUpdate_Alert";
    cDBQueryUpdate_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to update cQXAlert_Alert with invalid index");
        return Build(connection,
                     cZKString("UPDATE qxalert_alert SET isenabled=? ,plugin=? ,category=? ,name=? ,text=? "
                               ",enableevent=? ,enableshoutout=? ,shoutout=? ,enableoverlay=? ,duration=? ,textx=? "
                               ",texty=? ,textz=? ,fontfamily=? ,fontsize=? ,fillstyle=? ,strokestyle=? "
                               ",strokewidth=? ,textanim=? ,textradius=? ,imagetoken=? ,imageid=? ,imagex=? "
                               ",imagey=? ,imagez=? ,imagexscale=? ,imageyscale=? ,imagerot=? ,sfxid=? WHERE id=?"),
                     qxalert_sql::kColumns,
                     [this](CallbackBase* cb) { return qxalert_sql::BindValues(cb, mRec) & ZKDB::BindOne(cb, mRec.mId); },
                     0, {});
    }
};

class cDBQueryDelete_Alert : public qxalert_sql::cAlertStatement {
public:
    static constexpr const char* kName = "cDBQueryDelete_Alert";
    cDBQueryDelete_Alert() : cAlertStatement(kName) {}
    bool Create(cIDBConnection* connection) override {
        ZK_ASSERT_MSG(!mRec.mId.IsNull(), "Attempt to delete cQXAlert_Alert with invalid index");
        return Build(connection, cZKString("DELETE from qxalert_alert WHERE id=?"), 1,
                     [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.mId); }, 0, {});
    }
};
