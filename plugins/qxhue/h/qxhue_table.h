#pragma once
// What the three Hue tables share: SQL assembled from fixed pieces, a creation that never
// rebuilds a stored table, the statement shapes every table uses (the list, a select by one key,
// an insert, a write keyed by the row id) and the record operations over them. Each table's
// queries header names its statement classes on these shapes; every value is bound.
#include <functional>
#include <initializer_list>

#include "dbpredicate.h"
#include "dbstatementsqlite.h"
#include "qxdatabase.h"
#include "zkassert.h"
#include "zkiconfig.h"
#include "zklog.h"

namespace qxhue {

// The pieces joined in order.
cZKString Pieces(std::initializer_list<const char*> pieces);

// One column of a table definition: the piece as it stands, or with a width the piece (", name")
// followed by " VARCHAR (<width>) COLLATE NOCASE".
struct cColumnPiece {
    const char* piece;
    int width;
};
// "CREATE TABLE if not exists <table>/*ver<version, 4 digits>*/(" + the column pieces + ")".
cZKString CreateText(const char* table, uint32 version, std::initializer_list<cColumnPiece> columns);

// Runs the definition, then the index statement. A table stored earlier is left exactly as it
// is, whatever its version or columns: it is neither compared nor rebuilt. False (logged for the
// record class `klass`) without a connection or when the definition fails; a failed index is
// only logged.
bool CreateTable(cIDBConnection* connection, const cZKString& createText, const char* indexSql, const char* klass);

// A text column of a record, for the too-long check.
struct cTextColumn {
    const char* column;
    const ZKDB::cBindInfo& binder;
};
// True when one of the binders refused a text longer than its column (it then holds no text):
// logs "<klass>::<operation> - <column> is longer than <n> bytes; not saved" for the first. A
// record holding such a column is not written, so a stored value is never replaced by an empty
// one.
bool HasLongText(const char* klass, const char* operation, std::initializer_list<cTextColumn> columns);

// Sets `name` from the form field "name" (an absent field gives the empty text). A name longer
// than the binder holds is refused: false, logged for `klass`, `name` unchanged. False without a
// form.
bool NameFromConfig(cIConfig* form, ZKDBSQLite::cBoundUTF8<64>& name, const char* klass);

// Each table's row shape, specialised in its queries header: kTable its name, Select() the SELECT
// head (the columns and the FROM piece), kColumns its column count, Bind(callback, record) hands
// the record's fields to the callback in that column order.
template <class Rec>
struct tRow;

// The list statement: the SELECT head plus the predicate's tails; each Fetch fills mRec.
template <class Rec>
class tSelectAll : public cDBStatementSQLite {
public:
    explicit tSelectAll(const char* name) { SetQueryName(name); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(tRow<Rec>::Select());
        return Prepare(connection, 0, {}, tRow<Rec>::kColumns,
                       [this](CallbackBase* cb) { return tRow<Rec>::Bind(cb, mRec); });
    }
    Rec mRec;
};

// The first row whose column equals one key: the SELECT head, " WHERE" and `where` (" id=?").
// The key is the field `Key` of mRec; the row lands in mResult.
template <class Rec, auto Key>
class tSelectBy : public cDBStatementSQLite {
public:
    tSelectBy(const char* name, const char* where) : mWhere(where) { SetQueryName(name); }
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        cZKString sql = tRow<Rec>::Select();
        sql.Append(" WHERE");
        sql.Append(mWhere);
        SetSQL(sql);
        return Prepare(
            connection, 1, [this](CallbackBase* cb) { return ZKDB::BindOne(cb, mRec.*Key); }, tRow<Rec>::kColumns,
            [this](CallbackBase* cb) { return tRow<Rec>::Bind(cb, mResult); });
    }
    // True when a row was read.
    bool Run(cIDBConnection* connection) { return Create(connection) && Execute() && Fetch(); }

    Rec mRec;
    Rec mResult;

private:
    const char* mWhere;
};

// A statement that writes: the text of Text(), its `inputs` values from mRec through Inputs().
template <class Rec>
class tWrite : public cDBStatementSQLite {
public:
    bool Create(cIDBConnection* connection) override {
        mConnection = connection;
        SetSQL(Text());
        return Prepare(connection, mInputs, [this](CallbackBase* cb) { return Inputs(cb); }, 0, {});
    }
    Rec mRec;

protected:
    tWrite(const char* name, int32 inputs) : mInputs(inputs) { SetQueryName(name); }
    virtual cZKString Text() const = 0;
    virtual bool Inputs(CallbackBase* cb) = 0;

private:
    int32 mInputs;
};

// An insert; a successful Run leaves the new row id in mRec.mId.
template <class Rec>
class tInsert : public tWrite<Rec> {
public:
    bool Run(cIDBConnection* connection) {
        if (!this->Create(connection) || !this->Execute()) return false;
        this->mRec.mId.Set(static_cast<uint32>(this->GetInsertId()));
        return true;
    }

protected:
    using tWrite<Rec>::tWrite;
};

// An update or delete of the row mRec.mId (which must be set: `message` is the assertion's
// text otherwise). True when it ran, also when no row matched.
template <class Rec>
class tKeyedWrite : public tWrite<Rec> {
public:
    bool Run(cIDBConnection* connection) {
        ZK_ASSERT_MSG(!this->mRec.mId.IsNull(), mMessage);
        return this->Create(connection) && this->Execute();
    }

protected:
    tKeyedWrite(const char* name, int32 inputs, const char* message) : tWrite<Rec>(name, inputs), mMessage(message) {}

private:
    const char* mMessage;
};

// The delete of the row mRec.mId.
template <class Rec>
class tDelete : public tKeyedWrite<Rec> {
protected:
    tDelete(const char* name, const char* message) : tKeyedWrite<Rec>(name, 1, message) {}
    cZKString Text() const override { return Pieces({"DELETE ", " from ", tRow<Rec>::kTable, " WHERE", " id=?"}); }
    bool Inputs(CallbackBase* cb) override { return ZKDB::BindAll(cb, this->mRec.mId); }
};

// The record operations on these statements. Each statement class Q names itself in Q::kName
// (also the tag of its allocation); each runs on the database service and is closed after.

// Loads the row that Q selects by the key `fill` sets into `record`; unchanged when none.
template <class Q, class Rec, class Fill>
bool SelectOne(Rec& record, Fill&& fill) {
    return qxdb::RunOnDatabase<Q>(Q::kName, fill, [&record](Q& q) { record = q.mResult; });
}

// SelectOne by the id: 0 is refused before any statement.
template <class Q, class Rec>
bool SelectById(Rec& record, uint32 id) {
    if (id == 0) return false;
    return SelectOne<Q>(record, [id](Q& q) { q.mRec.mId.Set(id); });
}

// SelectOne by a text column (`key` of the statement's key record). An empty text, or one longer
// than the column (logged as "<klass>::<operation>": it cannot be stored, and as an empty key it
// would match rows without one), is refused before any statement.
template <class Q, class Rec, int N>
bool SelectByText(Rec& record, ZKDBSQLite::cBoundUTF8<N> Rec::*key, const cZKString& text, const char* klass,
                  const char* operation) {
    if (text.Length() == 0) return false;
    if (text.Length() > static_cast<size_t>(N)) {
        ZKLog(3, kLogDB, "%s::%s - the key is longer than %d bytes; not looked up", klass, operation, N);
        return false;
    }
    return SelectOne<Q>(record, [key, &text](Q& q) { (q.mRec.*key).Set(text); });
}

// One grid page (qxdb::SelectPage): the whole table's count into record.mCount, then the rows the
// predicate selects, each loaded into `record` before `perRow` runs.
template <class Count, class List, class Rec>
bool SelectAll(Rec& record, const cDBPredicate& predicate, const std::function<bool()>& perRow) {
    return qxdb::SelectPage<Count, List>(Count::kName, List::kName, predicate, &record.mCount, perRow,
                                         [&record](List& q) { record = q.mRec; });
}

// Inserts a copy of `record`; its mId becomes the new row id.
template <class Q, class Rec>
bool Insert(Rec& record) {
    return qxdb::RunOnDatabase<Q>(
        Q::kName, [&record](Q& q) { q.mRec = record; }, [&record](Q& q) { record.mId.Set(q.mRec.mId.Get()); });
}

// Runs the keyed write Q with a copy of `record`; true also when no row has its id.
template <class Q, class Rec>
bool Write(const Rec& record) {
    return qxdb::RunOnDatabase<Q>(Q::kName, [&record](Q& q) { q.mRec = record; });
}

// Runs the keyed write Q with a copy of `record`; false (logged) when no row has its id: a row
// read again that vanished meanwhile must not pass as written.
template <class Q, class Rec>
bool WriteRow(const Rec& record) {
    return qxdb::RunUpdateOnDatabase<Q>(Q::kName, Q::kName, [&record](Q& q) { q.mRec = record; });
}

// Deletes the row `id` with Q; 0 is refused before any statement.
template <class Q>
bool DeleteById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<Q>(Q::kName, [id](Q& q) { q.mRec.mId.Set(id); });
}

}  // namespace qxhue
