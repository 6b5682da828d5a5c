#pragma once
// The statement every query class derives from. A query class names its SQL text and the order
// in which its records' binders map onto the text's '?' parameters and result columns; this
// class appends its predicate's tails, prepares the text on the in-memory connection, binds,
// executes and fills the output record once per fetched row.
//
//   class cDBQuerySelectById_Foo : public cDBStatementSQLite {
//   public:
//       bool Create(cIDBConnection* c) override {
//           mConnection = c;
//           SetSQL(cZKString("SELECT id,name FROM foo where id=?"));
//           return Prepare(c, 1, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mRec.mId); },
//                          2, [this](CallbackBase* cb) { return ZKDB::BindAll(cb, mOut.mId, mOut.mName); });
//       }
//       cFoo mRec, mOut;
//   };
#include "dbinterfaces.h"
#include "dbpredicate.h"

struct sqlite3_stmt;

class cDBStatementSQLite : public tAtomicUnknownTwo<cIDBQuery, cIDBStatement> {
public:
    enum eKind : int32 { kKindSelect = 1, kKindInsert = 2, kKindUpdate = 3, kKindDelete = 4, kKindOther = 5 };

    cDBStatementSQLite();
    // Finalises a statement that Close did not.
    ~cDBStatementSQLite() override;
    cDBStatementSQLite(const cDBStatementSQLite&) = delete;
    cDBStatementSQLite& operator=(const cDBStatementSQLite&) = delete;

    // cIDBStatement.
    void SetName(const cAssetKey& name) override { mName = name; }
    const cAssetKey& GetName() override { return mName; }
    void SetSQL(const cZKString& sql) override;
    // False when the text does not prepare or an input binder was refused (nothing then runs).
    // A statement prepared already runs again: the same text on the same connection is bound
    // anew with this call's values (no second prepare), another one is prepared afresh.
    bool Prepare(cIDBConnection* connection, int32 inputCount, ZKDB::tBinderFn input, int32 outputCount,
                 ZKDB::tBinderFn output) override;
    int32 ReservedA() override { return 0; }
    void SetOutputBinder(ZKDB::tBinderFn binder) override { mOutputBinder = std::move(binder); }
    ZKDB::tBinderFn& GetOutputBinder() override { return mOutputBinder; }
    bool BindInput(ZKDB::cBindInfo* binder) override;
    bool BindOutput(ZKDB::cBindInfo* binder) override;
    bool VerifyInput() override;
    bool FinalizeOutput() override;
    bool StoreResult() override;
    bool Execute() override;
    bool Fetch() override;
    int64 GetInsertId() override;
    int32 GetRowCount() override { return mRowCount; }
    int32 GetChangeCount() override { return mChangeCount; }
    bool IsSelect() override { return mKind == kKindSelect; }
    bool Terminate() override;
    const char* GetErrorText() override { return mErrorText.GetString(); }
    int32 GetErrorCode() override { return mErrorCode; }

    // cIDBQuery.
    const cAssetKey& GetQueryName() override { return mQueryName; }
    bool Close() override { return Terminate(); }

    // Not part of the interfaces.
    const cZKString& GetSQL() const { return mSQL; }
    int32 GetKind() const { return mKind; }
    bool IsPrepared() const { return mPrepared; }
    // Ends a run but keeps the statement prepared for the next Create (releasing what SQLite
    // holds for an unfinished run); true when it is still prepared.
    bool Rewind();
    // The last Fetch ended because the rows ran out (not because of an error).
    bool IsEndOfRows() const { return mEndOfRows; }
    // Sets the class name used in error lines (at most 256 characters).
    void SetQueryName(const char* name) { mQueryName.SetKeyName(name, cAssetKey::kNameSize); }
    // Texts SQLite has compiled for statements of this class in the process so far: a path that
    // keeps its statements adds nothing per run.
    static uint64 GetPrepareCount();

    cDBPredicate mPredicate;

protected:
    void ReportError(const char* where);
    // The column a parameter writes, read from the text ("name" for "name=?" or for the
    // second '?' of "INSERT INTO t (id,name) VALUES(?,?)"); empty when it cannot be told.
    cZKString ColumnOfParameter(int32 index) const;

    cAssetKey mName;
    ZKDB::tBinderFn mOutputBinder;
    cIDBConnection* mConnection = nullptr;
    // ZKDB::RewindMark before the last step (a lock met then may be the program's own).
    uint64 mStepMark = 0;
    cZKString mErrorText;
    int32 mErrorCode = 0;
    cZKString mSQL;
    sqlite3_stmt* mStatement = nullptr;
    int32 mKind = kKindOther;
    int32 mInputCount = 0;
    int32 mInputBindIndex = 0;
    int32 mOutputCount = 0;
    int32 mOutputIndex = 0;
    int32 mRowCount = 0;
    int32 mChangeCount = 0;
    bool mPrepared = false;
    cAssetKey mQueryName;
    bool mTraceSQL = false;

private:
    uint32 OnBindInput(ZKDB::cBindInfo* binder) { return BindInput(binder) ? 1u : 0u; }
    uint32 OnBindOutput(ZKDB::cBindInfo* binder) { return BindOutput(binder) ? 1u : 0u; }
    sqlite3* Handle();

    Callback<cDBStatementSQLite, ZKDB::cBindInfo> mInputCallback;
    Callback<cDBStatementSQLite, ZKDB::cBindInfo> mOutputCallback;
    bool mBindRefused = false;
    bool mEndOfRows = false;
};
