#pragma once
// The database interfaces every table reaches: the connection service (service id 326), and the
// statements that query classes build on. SQLite stays behind them; only its handle type shows.
#include <functional>

#include "assetkey.h"
#include "dbbinding.h"
#include "tcallback.h"
#include "zkobject.h"
#include "zkstring.h"

struct sqlite3;
class cIDBQuery;

namespace ZKDB {
// A binder function: calls the callback once per column binder of a record, in the order of
// the columns or '?' placeholders of the statement's text, and returns the AND of the results.
typedef std::function<bool(CallbackBase*)> tBinderFn;
// Makes a new query object (count 0), or null.
typedef std::function<cIDBQuery*()> tQueryCreator;
// Appends the comma-separated columns to carry over from a table of the given stored version.
typedef std::function<void(int32, cZKString&)> tColumnListFn;

// Hands one binder to a binder callback; true when the callback accepted it.
inline bool BindOne(CallbackBase* callback, cBindInfo& binder) {
    return callback != nullptr && callback->Invoke(static_cast<cBindInfo*>(&binder)) != 0;
}
// Hands every binder to the callback in order (all of them, also after a refusal) and reports
// whether all were accepted.
template <class... B>
bool BindAll(CallbackBase* callback, B&... binders) {
    bool ok = true;
    ((ok = BindOne(callback, binders) && ok), ...);
    return ok;
}
}  // namespace ZKDB

// Operations are declared in slot order; separately built modules rely on it.
class cIDBConnection : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIDBConnection;

    // An existing name keeps its creator; true.
    virtual bool RegisterQuery(const cAssetKey& name, ZKDB::tQueryCreator creator) = 0;
    // A new query (one reference for the caller, named `name`); false for an unknown name.
    virtual bool CreateQuery(const cAssetKey& name, cIDBQuery** out) = 0;
    virtual bool CloseQuery(cIDBQuery* query) = 0;
    virtual void ReservedA(int32, int32) = 0;
    virtual void ReservedB(int32, int32) = 0;
    virtual void SetDatabaseName(const char* name) = 0;
    virtual cIDBConnection* ReservedC(bool) = 0;
    // Ignores the first four arguments; Open with the working folder when not open.
    virtual bool OpenDatabase(const char* host, uint16 port, const char* user, const char* password,
                              const char* name) = 0;
    virtual bool Open(const cZKString& folder) = 0;
    virtual bool ReservedD() = 0;
    virtual void ReservedE() = 0;
    virtual bool Connect() = 0;
    virtual bool Close() = 0;
    // The file's connection every statement runs on.
    virtual sqlite3* GetHandle() = 0;
    // Runs plain SQL; a SELECT appends every TEXT or INTEGER value to `result` (when given).
    // False when the text fails to prepare or run.
    virtual bool SimpleQuery(const cZKString& sql, bool flag, cZKString* result) = 0;
    // True when the stored definition of `table` equals `createText` (blanks around '(' and ','
    // and letter case aside); *storedVersion receives the stored version tag, or
    // `defaultVersion` without one.
    virtual bool CheckTable(int32* storedVersion, int32 defaultVersion, const cZKString& createText,
                            const cZKString& table) = 0;
    // Rebuilds `table` with `createText`, carrying over the listed columns, in one transaction;
    // false (old table untouched) when any step fails.
    virtual bool UpdateTable(const cZKString& table, int32 storedVersion, const cZKString& createText,
                             ZKDB::tColumnListFn columns) = 0;
    // One transaction at a time; the thread that began it ends it.
    virtual bool BeginTransaction() = 0;
    virtual bool Commit() = 0;
    virtual bool Rollback() = 0;
    virtual void UseUTF16() = 0;
    virtual int32 GetErrorCode() = 0;
    virtual void ReportError(const char* where) = 0;

    // Lets an object of a higher module answer an interface id through this service, so that
    // lower modules reach it with GetService(326, iid, ...). Null removes the entry.
    virtual void RegisterInterface(uint32 iid, cIObject* object) = 0;
};

class cIDBStatement : public cIObject {
public:
    static constexpr uint32 kIID = kIID_cIDBStatement;

    virtual void SetName(const cAssetKey& name) = 0;
    virtual const cAssetKey& GetName() = 0;
    virtual void SetSQL(const cZKString& sql) = 0;
    virtual bool Prepare(cIDBConnection* connection, int32 inputCount, ZKDB::tBinderFn input, int32 outputCount,
                         ZKDB::tBinderFn output) = 0;
    virtual int32 ReservedA() = 0;
    virtual void SetOutputBinder(ZKDB::tBinderFn binder) = 0;
    virtual ZKDB::tBinderFn& GetOutputBinder() = 0;
    virtual bool BindInput(ZKDB::cBindInfo* binder) = 0;
    virtual bool BindOutput(ZKDB::cBindInfo* binder) = 0;
    virtual bool VerifyInput() = 0;
    virtual bool FinalizeOutput() = 0;
    virtual bool StoreResult() = 0;
    virtual bool Execute() = 0;
    // True with a row; false at the end of the rows and on an error (GetErrorCode tells them
    // apart: 0 at the end).
    virtual bool Fetch() = 0;
    virtual int64 GetInsertId() = 0;
    virtual int32 GetRowCount() = 0;
    virtual int32 GetChangeCount() = 0;
    virtual bool IsSelect() = 0;
    virtual bool Terminate() = 0;
    virtual const char* GetErrorText() = 0;
    virtual int32 GetErrorCode() = 0;
};

class cIDBQuery : public cIDBStatement {
public:
    static constexpr uint32 kIID = kIID_cIDBQuery;

    virtual const cAssetKey& GetQueryName() = 0;
    virtual bool Create(cIDBConnection* connection) = 0;
    virtual bool Close() = 0;
};

namespace ZKDB {
// The table protocol every table follows: runs the definition, then rebuilds the table with it
// (carrying over `columns`) when the stored definition differs. False only when that rebuild
// failed or there is no connection; a failed rebuild leaves the old table in place.
bool CreateOrUpdateTable(cIDBConnection* connection, const cZKString& table, const cZKString& createText,
                         int32 defaultVersion, const tColumnListFn& columns);
}  // namespace ZKDB
