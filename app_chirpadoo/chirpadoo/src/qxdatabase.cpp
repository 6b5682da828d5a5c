#include "qxdatabase.h"

#include "dbstatementsqlite.h"
#include "zkcom_api.h"
#include "zkframework.h"
#include "zkprocess.h"

namespace {
constexpr uint32 kDatabaseService = 326;
}  // namespace

tAutoRefCount<cIDBConnection> qxdb::FindDatabase() {
    tAutoRefCount<cIDBConnection> held;
    cIZKCOM* com = ZKProcessSingleton();
    cIFramework* fw = com != nullptr ? com->Framework() : nullptr;
    cIDBConnection* connection = nullptr;
    // GetService hands out a reference of its own: the holder takes it over, adding none.
    if (fw != nullptr && fw->GetService(kDatabaseService, cIDBConnection::kIID, reinterpret_cast<void**>(&connection)))
        *held.GetAddress() = connection;
    return held;
}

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
