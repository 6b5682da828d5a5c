/*
 * Runs one SQL text as a prepared SQLite statement, with binder objects carrying values in and
 * column values out. SetSQL() fixes the text and its kind, Prepare() compiles or reuses the
 * statement and binds the inputs, Execute() steps a write, and Fetch() steps a select one row at a
 * time. The calls rely on that order, because Execute() refuses an unprepared statement and takes
 * its path from the kind. Binders are matched to parameters and columns purely by the order in
 * which they are presented, through two running indexes. Failures leave a code and a text in the
 * object, and full-disk or lock troubles are also passed to the process-wide notes in ZKDB.
 */
#include "dbstatementsqlite.h"

#include <sqlite3.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "dbconnectionsqlite.h"
#include "dbstoragefull.h"
#include "zkassert.h"
#include "zklog.h"
#include "zkprofileman.h"

namespace {

// Compares only the start of the text, ignoring case and leading blanks, so "\n  INSERT INTO t"
// matches "insert".
bool StartsWithWord(const cZKString& text, const char* word) {
    const char* s = text.GetString();
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
    return strncasecmp(s, word, std::strlen(word)) == 0;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Copies the bytes instead of casting the pointer, so the data needs no particular alignment. A
// null pointer yields zero.
template <class T>
T ReadValue(const void* data) {
    T v{};
    if (data != nullptr) std::memcpy(&v, data, sizeof(T));
    return v;
}

// Relaxed ordering is enough: the number is a plain tally and no other data is published through
// it.
std::atomic<uint64> gPrepareCount{0};

}  // namespace

uint64 cDBStatementSQLite::GetPrepareCount() { return gPrepareCount.load(std::memory_order_relaxed); }

cDBStatementSQLite::cDBStatementSQLite()
    : mInputCallback(this, &cDBStatementSQLite::OnBindInput, {}),
      mOutputCallback(this, &cDBStatementSQLite::OnBindOutput, {}) {}

cDBStatementSQLite::~cDBStatementSQLite() {
    if (mStatement != nullptr) sqlite3_finalize(mStatement);
    mStatement = nullptr;
}

// Null without a connection; Prepare() turns that into an error and ReportError() into code 1.
sqlite3* cDBStatementSQLite::Handle() { return mConnection != nullptr ? mConnection->GetHandle() : nullptr; }

void cDBStatementSQLite::SetSQL(const cZKString& sql) {
    mSQL = sql;
    // The predicate is applied before the text is traced, classified and compared in Prepare(), so
    // all of them see the text that SQLite gets.
    mPredicate.ApplyTo(mSQL);
    if (mTraceSQL) ZKDebugLog("%s", mSQL.GetString());
    // The kind decides how Execute() runs the text. One that starts with another word, such as
    // "create", becomes kKindOther: it is stepped at once like a write, but no change count is
    // taken.
    if (StartsWithWord(mSQL, "insert"))
        mKind = kKindInsert;
    else if (StartsWithWord(mSQL, "update"))
        mKind = kKindUpdate;
    else if (StartsWithWord(mSQL, "delete"))
        mKind = kKindDelete;
    else if (StartsWithWord(mSQL, "select"))
        mKind = kKindSelect;
    else
        mKind = kKindOther;
}

// Leaves the statement with its inputs bound and its output binder installed, ready for Execute().
// The input binder is called during this call, the output binder later, once for each fetched row.
bool cDBStatementSQLite::Prepare(cIDBConnection* connection, int32 inputCount, ZKDB::tBinderFn input,
                                 int32 outputCount, ZKDB::tBinderFn output) {
    ZK_PROFILE(cDBStatementSQLite_Prepare);
    // A null connection keeps the one from an earlier call.
    if (connection != nullptr) mConnection = connection;
    if (mPrepared) {
        // A statement kept between runs: the same text on the same connection runs again with
        // this call's values; another text or connection is prepared anew.
        const char* prepared = sqlite3_sql(mStatement);
        // Comparing database handles as well as text matters because a compiled statement belongs
        // to the handle it was prepared on.
        if (sqlite3_db_handle(mStatement) == Handle() && prepared != nullptr &&
            std::strcmp(prepared, mSQL.GetString()) == 0) {
            // SQLite refuses to bind to a statement that has been stepped and not reset. A reset
            // keeps the old bindings, so each value has to be bound again; mInputCount still holds
            // the total from the first prepare.
            sqlite3_reset(mStatement);
            mBindRefused = false;
            mInputBindIndex = 0;
            if (input) input(&mInputCallback);
            // Goes through the same callback after the caller's values, so its values take the
            // parameter numbers that follow theirs.
            mPredicate.BindLimit(&mInputCallback);
            VerifyInput();
            if (mBindRefused) {
                // Never run with a value left over from the last run.
                Terminate();
                return false;
            }
        } else {
            // Also clears mPrepared, which sends control into the block below to compile the new
            // text.
            Terminate();
        }
    }
    if (!mPrepared) {
        sqlite3* db = Handle();
        if (db == nullptr) {
            mErrorCode = 1;
            mErrorText = "cDBStatementSQLite::Prepare() - no connection";
            ZKLog(3, kLogDB, "%s", mErrorText.GetString());
            return false;
        }
        // Counts attempts to compile, failed ones included; a reused statement does not add to it.
        gPrepareCount.fetch_add(1, std::memory_order_relaxed);
        if (sqlite3_prepare_v2(db, mSQL.GetString(), static_cast<int>(mSQL.Length()), &mStatement, nullptr) !=
            SQLITE_OK) {
            // Reported first, because the message is read from the connection and a later SQLite
            // call could replace it. The statement is null after a failed prepare, and finalizing
            // null does nothing.
            ReportError("cDBStatementSQLite::PrepareImpl() mysql_stmt_prepare");
            sqlite3_finalize(mStatement);
            mStatement = nullptr;
            return false;
        }
        mBindRefused = false;
        mInputBindIndex = 0;
        if (input) {
            mInputCount = inputCount;
            input(&mInputCallback);
        }
        // The sum starts from zero, since Terminate() and the refusal below both clear it. With
        // inputCount 2 and one extra input, VerifyInput() expects 3 bound values.
        mInputCount += mPredicate.GetExtraInputs();
        mPredicate.BindLimit(&mInputCallback);
        VerifyInput();
        if (mBindRefused) {
            // A value that could not be bound would run as NULL: the statement must not run.
            sqlite3_finalize(mStatement);
            mStatement = nullptr;
            mInputCount = 0;
            mInputBindIndex = 0;
            return false;
        }
        mPrepared = true;
    }
    mRowCount = 0;
    mEndOfRows = false;
    // Without a new output binder, a reused statement keeps the column count and binder of its
    // previous Prepare().
    if (outputCount != 0 && output) {
        mOutputIndex = 0;
        mOutputCount = outputCount;
        SetOutputBinder(std::move(output));
        // The number of result columns is known once the text is compiled, so a mismatch shows
        // before the first row is read.
        FinalizeOutput();
    }
    return mPrepared;
}

// Not profiled: it runs for every value of every statement, and timing it would cost more than
// binding; the statement's Prepare and Execute are.
bool cDBStatementSQLite::BindInput(ZKDB::cBindInfo* binder) {
    if (binder == nullptr || mStatement == nullptr) {
        mBindRefused = true;
        return false;
    }
    // SQLite numbers parameters from 1, hence the increment before use.
    const int index = ++mInputBindIndex;
    if (binder->RefusesBinding()) {
        const cZKString column = ColumnOfParameter(index);
        ZKLog(3, kLogDB,
              "cDBStatementSQLite::BindInput(%s) - text for column %s is longer than it holds (%d bytes); not run",
              mQueryName.GetKeyName(), column.Length() ? column.GetString() : "?", binder->mWidth);
        mBindRefused = true;
        return false;
    }
    const int32 kind = binder->mType;
    const void* data = binder->GetData();
    int rc;
    if (kind == 0 || kind == 30 || kind == 31) {
        rc = sqlite3_bind_null(mStatement, index);
    } else if (kind == 1 || kind == 2 || kind == 14) {
        // Read as an unsigned byte, so 0xFF is bound as 255 and not as -1.
        rc = sqlite3_bind_int(mStatement, index, ReadValue<unsigned char>(data));
    } else if (kind == 3 || kind == 4) {
        rc = sqlite3_bind_int(mStatement, index, ReadValue<uint16>(data));
    } else if (kind >= 5 && kind <= 8) {
        // An unsigned value is widened to 64 bits: 0xFFFFFFFF is stored as 4294967295, where a
        // 32-bit bind would store -1.
        if (binder->IsUnsigned())
            rc = sqlite3_bind_int64(mStatement, index, static_cast<sqlite3_int64>(ReadValue<uint32>(data)));
        else
            rc = sqlite3_bind_int(mStatement, index, ReadValue<int32>(data));
    } else if (kind == 9 || kind == 10) {
        rc = sqlite3_bind_int64(mStatement, index, ReadValue<sqlite3_int64>(data));
    } else if (kind == 11) {
        rc = sqlite3_bind_double(mStatement, index, static_cast<double>(ReadValue<float>(data)));
    } else if (kind == 12 || kind == 13) {
        rc = sqlite3_bind_double(mStatement, index, ReadValue<double>(data));
    } else if ((kind >= 15 && kind <= 21) || (kind >= 26 && kind <= 29)) {
        // No copy: the binder stays unchanged and alive until the statement has run.
        const char* text = data != nullptr ? static_cast<const char*>(data) : "";
        // A null data pointer was replaced by "" above because SQLite binds a null text pointer as
        // NULL. SQLITE_STATIC makes SQLite keep the pointer itself.
        rc = sqlite3_bind_text(mStatement, index, text, binder->GetLength(), SQLITE_STATIC);
    } else if (kind >= 22 && kind <= 25) {
        // Binding a null blob pointer would store NULL; the zero-length zeroblob stores an empty
        // blob instead.
        if (data != nullptr)
            rc = sqlite3_bind_blob(mStatement, index, data, binder->GetLength(), SQLITE_STATIC);
        else
            rc = sqlite3_bind_zeroblob(mStatement, index, 0);
    } else {
        ZKLog(6, kLogDB, "GetSQLiteType: unknown %d", kind);
        rc = sqlite3_bind_null(mStatement, index);
    }
    if (rc != SQLITE_OK) {
        ZK_ASSERT_MSG(false, "failed to bind field");
        ReportError("cDBStatementSQLite::BindInput");
        mBindRefused = true;
        return false;
    }
    return true;
}

// Called once per column from the output binder. Columns count from 0, unlike parameters, and
// Fetch() sets the index back before each row.
bool cDBStatementSQLite::BindOutput(ZKDB::cBindInfo* binder) {
    if (binder == nullptr || mStatement == nullptr) return false;
    ZK_ASSERT_MSG(mOutputIndex < mOutputCount, "mOutputIndex < mOutputCount");
    const int col = mOutputIndex++;
    // The type is taken before any value is read, because SQLite leaves it undefined after a
    // column read has converted the value.
    const int coltype = sqlite3_column_type(mStatement, col);
    const int32 kind = binder->mType;
    if ((kind >= 1 && kind <= 8) || kind == 14) {
        // NULL is allowed here: SQLite reads it as 0, so the binder receives the number 0 through
        // SetData().
        ZK_ASSERT_MSG(coltype == SQLITE_INTEGER || coltype == SQLITE_NULL,
                      "coltype == SQLITE_INTEGER || coltype == SQLITE_NULL");
        // A stored -1 and a stored 4294967295 both come out as 4294967295.
        if (binder->IsUnsigned()) {
            // Rows written by older builds may hold the value as a negative 32-bit number: the
            // low 32 bits are the value either way.
            const uint32 v = static_cast<uint32>(sqlite3_column_int64(mStatement, col));
            binder->SetData(&v, 4);
        } else {
            const int32 v = sqlite3_column_int(mStatement, col);
            // SetData() gets exactly as many bytes as the binder is wide, so the value is narrowed
            // first.
            if (binder->mWidth == 1) {
                const unsigned char b = v != 0 ? 1 : 0;  // a bool holds 0 or 1 only
                binder->SetData(&b, 1);
            } else if (binder->mWidth == 2) {
                const uint16 s = static_cast<uint16>(v);
                binder->SetData(&s, 2);
            } else {
                binder->SetData(&v, 4);
            }
        }
    } else if (kind == 9 || kind == 10) {
        ZK_ASSERT_MSG(coltype == SQLITE_INTEGER || coltype == SQLITE_NULL,
                      "coltype == SQLITE_INTEGER || coltype == SQLITE_NULL");
        const sqlite3_int64 v = sqlite3_column_int64(mStatement, col);
        binder->SetData(&v, 8);
    } else if (kind >= 11 && kind <= 13) {
        ZK_ASSERT_MSG(coltype == SQLITE_FLOAT || coltype == SQLITE_NULL,
                      "coltype == SQLITE_FLOAT || coltype == SQLITE_NULL");
        const double d = sqlite3_column_double(mStatement, col);
        if (kind == 11) {
            const float f = static_cast<float>(d);
            binder->SetData(&f, 4);
        } else {
            binder->SetData(&d, 8);
        }
    } else if (kind >= 15 && kind <= 19) {
        // These kinds accept only real text: a NULL or a number in the column makes the binder
        // NULL. The kinds in the next branch let SQLite convert instead, so an integer 5 arrives
        // as "5".
        if (coltype == SQLITE_TEXT)
            binder->SetData(sqlite3_column_text(mStatement, col), sqlite3_column_bytes(mStatement, col));
        else
            binder->SetNull();
    } else if (kind == 20 || kind == 21 || (kind >= 26 && kind <= 29)) {
        // The text is requested before its size, since the request may convert the value and the
        // size must be that of the converted text. The pointer lasts only until the statement is
        // stepped, reset or finalized.
        const unsigned char* text = sqlite3_column_text(mStatement, col);
        binder->SetData(text, sqlite3_column_bytes(mStatement, col));
    } else if (kind >= 22 && kind <= 25) {
        const void* blob = sqlite3_column_blob(mStatement, col);
        binder->SetData(blob, sqlite3_column_bytes(mStatement, col));
    } else {
        binder->SetNull();
    }
    return true;
}

// A null binder takes no parameter number, so it shows up here as a missing value too.
bool cDBStatementSQLite::VerifyInput() {
    if (mInputCount == mInputBindIndex) return true;
    ZK_ASSERT_MSG(false, "mInputCount == mInputBindIndex");
    return false;
}

bool cDBStatementSQLite::FinalizeOutput() {
    const int cols = mStatement != nullptr ? sqlite3_column_count(mStatement) : 0;
    if (mOutputCount == cols) return true;
    ZK_ASSERT_MSG(false, "mOutputCount == cols");
    return false;
}

bool cDBStatementSQLite::StoreResult() {
    ReportError("StoreResult - SQLLite UNIMPLEMENTED");
    return false;
}

// Success means a write has run to its end, but for a select only that the statement is ready to
// be fetched.
bool cDBStatementSQLite::Execute() {
    ZK_PROFILE(cDBStatementSQLite_Execute);
    mRowCount = 0;
    mChangeCount = 0;
    mEndOfRows = false;
    if (!mPrepared || mStatement == nullptr) {
        mErrorCode = 1;
        mErrorText = "Execute - statement not prepared";
        return false;
    }
    // Rows are stepped by Fetch(), so an error in running the query appears there and not here.
    if (mKind == kKindSelect) return true;
    sqlite3* handle = sqlite3_db_handle(mStatement);
    // A write outside a transaction begins one: the connection may hold it back (a log at its
    // bound with no room to write it back), refused as a full disk's.
    if (sqlite3_get_autocommit(handle) != 0) {
        auto* connection = dynamic_cast<cDBConnectionSQLite*>(mConnection);
        // Asked only when no transaction is open; a write inside one goes straight to the step.
        // The refusal comes before the statement is stepped, so nothing has changed in the
        // database.
        if (connection != nullptr && !connection->MayBeginWrite()) {
            mErrorCode = SQLITE_FULL;
            mErrorText.Format("Execute(%s) refused: the database's log waits for room to be written back",
                              mQueryName.GetKeyName());
            ZKLog(4, kLogDB, "%s", mErrorText.GetString());
            return false;
        }
    }
    // StepWrite() repeats the step when the program's own checkpoint held the lock. The mark it
    // leaves lets NoteLocked() tell that lock from another program's.
    const int rc = ZKDB::StepWrite(mStatement, &mStepMark);
    if (rc != SQLITE_DONE) {
        // The order matters: ReportError() fills mErrorCode from the connection,
        // NoteWriteRefused() takes that code, and only then is the statement reset.
        ReportError("Execute");
        ZKDB::NoteWriteRefused(mErrorCode);
        sqlite3_reset(mStatement);
        return false;
    }
    // sqlite3_changes() keeps the count of the last insert, update or delete, so after another
    // kind of statement it would give an old number.
    if (mKind == kKindUpdate || mKind == kKindInsert || mKind == kKindDelete) {
        sqlite3* db = sqlite3_db_handle(mStatement);
        mChangeCount = sqlite3_changes(db);
        // Autocommit being on after the step means the change is committed. Inside an open
        // transaction it could still be rolled back, so it does not count as stored.
        if (sqlite3_get_autocommit(db) != 0) ZKDB::NoteStored(db);
    }
    return true;
}

// Returns false both at the end of the rows and on an error; mErrorCode is 0 at the end and
// nonzero after an error.
bool cDBStatementSQLite::Fetch() {
    ZK_PROFILE(cDBStatementSQLite_Fetch);
    // SQLite would start the query over on a step after its end.
    if (mStatement == nullptr || mEndOfRows) return false;
    // Taken before the step, so that a checkpoint running or starting during it is recognised if
    // the step meets a lock.
    mStepMark = ZKDB::RewindMark();
    const int rc = sqlite3_step(mStatement);
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE) {
            mEndOfRows = true;
            mErrorCode = 0;
        } else {
            ReportError("Fetch");
            // Keeps a failure distinguishable from the end of the rows even when the connection
            // reports no error.
            if (mErrorCode == 0) mErrorCode = rc;
        }
        return false;
    }
    if (mOutputCount != 0 && mOutputBinder) {
        mOutputIndex = 0;
        mOutputBinder(&mOutputCallback);
    }
    ++mRowCount;
    return true;
}

// The id is kept per connection, so it must be read before another insert runs on the same one.
int64 cDBStatementSQLite::GetInsertId() {
    // An insert that stored no row (INSERT ... SELECT without a row) has no id of its own.
    if (mKind != kKindInsert || mStatement == nullptr || mChangeCount == 0) return 0;
    return sqlite3_last_insert_rowid(sqlite3_db_handle(mStatement));
}

// The reset keeps the bound values, so the next Fetch() starts the same query again from its first
// row.
bool cDBStatementSQLite::Rewind() {
    if (mStatement != nullptr) sqlite3_reset(mStatement);
    mEndOfRows = false;
    return mPrepared;
}

// Leaves mSQL and the connection in place, so Prepare() can compile the text again. A second call
// finds nothing to free.
bool cDBStatementSQLite::Terminate() {
    ZK_PROFILE(cDBStatementSQLite_Terminate);
    if (mStatement != nullptr) {
        // finalize frees the statement whatever it returns (a code there is the last step's).
        sqlite3_finalize(mStatement);
        mStatement = nullptr;
    }
    mInputCount = 0;
    mInputBindIndex = 0;
    mOutputCount = 0;
    mOutputIndex = 0;
    mPrepared = false;
    return true;
}

// Takes code and message from the connection, not from the failing call's result, so it must run
// before another SQLite call on that connection replaces them.
void cDBStatementSQLite::ReportError(const char* where) {
    sqlite3* db = mStatement != nullptr ? sqlite3_db_handle(mStatement) : Handle();
    mErrorCode = db != nullptr ? sqlite3_errcode(db) : 1;
    const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    mErrorText.Format("%s(%s) %s (%d) %s", where ? where : "", mQueryName.GetKeyName(),
                      mErrorCode != 0 ? "failed" : "succeeded", mErrorCode, message ? message : "(null)");
    // A full disk refuses every write until space returns: the terminal says so once, in words;
    // each refused statement goes to the log file only.
    const bool full = ZKDB::IsStorageFull(mErrorCode);
    // NoteStorageFull() and NoteLocked() limit their own terminal messages to one per episode, so
    // they can be called for each failure.
    if (full) ZKDB::NoteStorageFull(db);
    if (ZKDB::IsLocked(mErrorCode)) ZKDB::NoteLocked(db, mStepMark, mErrorCode);
    ZKLog(full ? 4 : 3, kLogDB, "%s", mErrorText.GetString());
    if (mErrorCode != 0 && !full)
        ZKLog(3, kLogDB, "cDBStatementSQLite error detected: %lu ", static_cast<unsigned long>(mErrorCode));
}

// Finds a column name for the log line of a refused value by scanning the SQL text, without a full
// parse. An empty result means no name was found, and BindInput() then prints "?".
cZKString cDBStatementSQLite::ColumnOfParameter(int32 index) const {
    const char* s = mSQL.GetString();
    const size_t n = mSQL.Length();
    // The position of the index-th '?' outside quotes.
    size_t pos = n;
    int32 seen = 0;
    char quote = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (quote != 0) {
            // A doubled quote, as in 'it''s', closes and at once reopens the string, so a '?'
            // after it is still judged correctly.
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?' && ++seen == index) {
            pos = i;
            break;
        }
    }
    if (pos == n) return cZKString();
    // "name=?" (SET and WHERE).
    size_t i = pos;
    while (i > 0 && s[i - 1] == ' ') --i;
    // In "SET a=?, b = ?" with index 2, the scan steps back from the second '?' over the blank,
    // the '=' and another blank, then collects "b".
    if (i > 0 && s[i - 1] == '=') {
        --i;
        while (i > 0 && s[i - 1] == ' ') --i;
        size_t end = i;
        while (i > 0 && IsNameChar(s[i - 1])) --i;
        return cZKString(s + i, end - i);
    }
    // "INSERT INTO t (a,b) VALUES(?,?)": the column in the same place of the name list.
    const cZKString head(s, pos);
    const int64 values = head.FindString(cZKString("values"), cZKString::kBegin, cZKString::kNoCase);
    if (values < 0) return cZKString();
    int32 place = 0;
    // Counts the placeholders between "values" and this one. For index 2 in "INSERT INTO t (a,b)
    // VALUES(?,?)" that gives place 1, which is "b".
    for (size_t k = static_cast<size_t>(values); k < pos; ++k)
        if (s[k] == '?') ++place;
    // Searches only the text before "values", so the parentheses found are the last pair ahead of
    // it, the name list.
    const int64 close = cZKString(s, static_cast<size_t>(values)).ReverseFind(')');
    const int64 open = cZKString(s, static_cast<size_t>(values)).ReverseFind('(');
    if (open < 0 || close < open) return cZKString();
    std::vector<cZKString> names;
    cZKString(s + open + 1, static_cast<size_t>(close - open - 1)).Split(names, cZKString(","));
    // With several rows the place can pass the list: in "(a,b) VALUES(?,?),(?,?)" the third '?'
    // has place 2 and gets no name.
    if (place >= static_cast<int32>(names.size())) return cZKString();
    cZKString name = names[static_cast<size_t>(place)];
    name.Trim(' ');
    return name;
}
