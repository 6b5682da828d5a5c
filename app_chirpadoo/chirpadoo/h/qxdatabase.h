#pragma once
// What every application table does on the database service: reach it, run one statement on it
// and walk a list statement's rows. For the table sources of the application and the plugins.
#include <functional>
#include <type_traits>

#include "dbinterfaces.h"
#include "zkmemory.h"
#include "zkobject.h"

class cDBStatementSQLite;

namespace qxdb {

// The database service's connection, one reference for the holder; empty when none is offered.
tAutoRefCount<cIDBConnection> FindDatabase();

// Runs a list statement whose parameters and predicate are set and walks its rows: takeRow
// copies each row out, then perRow says whether to go on (a null perRow stops after the first
// row). The statement is closed afterwards. True when a row came.
bool WalkRows(cIDBConnection* connection, cDBStatementSQLite& list, const std::function<bool()>& perRow,
              const std::function<void()>& takeRow);

// Makes a statement of class Q (tagged with label), lets fill set its parameters, runs it with
// Q::Run, lets take read the outcome when it ran and closes it. Run's result; false when the
// statement could not be made, or when fill answers false (it then never runs).
template <class Q, class Fill, class Take>
bool RunQuery(cIDBConnection* connection, const char* label, Fill&& fill, Take&& take) {
    tAutoRefCount<Q> query(new ZK_NEW(kMemDatabase, label) Q());
    if (query.Get() == nullptr) return false;
    if constexpr (std::is_same_v<decltype(fill(*query)), bool>) {
        if (!fill(*query)) return false;
    } else {
        fill(*query);
    }
    const bool ran = query->Run(connection);
    if (ran) take(*query);
    query->Close();
    return ran;
}

template <class Q, class Fill>
bool RunQuery(cIDBConnection* connection, const char* label, Fill&& fill) {
    return RunQuery<Q>(connection, label, fill, [](Q&) {});
}

// RunQuery on the database service; false without one.
template <class Q, class Fill, class Take>
bool RunOnDatabase(const char* label, Fill&& fill, Take&& take) {
    tAutoRefCount<cIDBConnection> connection = FindDatabase();
    if (connection.Get() == nullptr) return false;
    return RunQuery<Q>(connection, label, fill, take);
}

template <class Q, class Fill>
bool RunOnDatabase(const char* label, Fill&& fill) {
    return RunOnDatabase<Q>(label, fill, [](Q&) {});
}

}  // namespace qxdb
