#include "qxdatabase.h"

#include "dbstatementsqlite.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkprocess.h"

namespace {
constexpr uint32 kDatabaseService = 326;
}  // namespace

tAutoRefCount<cIDBConnection> qxdb::FindDatabase() { return ZKServiceRef<cIDBConnection>(kDatabaseService); }

bool qxdb::WalkRows(cIDBConnection* connection, cDBStatementSQLite& list, const std::function<bool()>& perRow,
                    const std::function<void()>& takeRow) {
    bool delivered = false;
    if (list.Create(connection) && list.Execute()) {
        while (list.Fetch()) {
            takeRow();
            delivered = true;
            if (!perRow || !perRow()) break;
        }
    }
    list.Close();
    return delivered;
}
