#include "dbinterfaces.h"

bool ZKDB::CreateOrUpdateTable(cIDBConnection* connection, const cZKString& table, const cZKString& createText,
                               int32 defaultVersion, const tColumnListFn& columns) {
    if (connection == nullptr) return false;
    // "if not exists" makes this a no-op for a stored table; the check below decides on a rebuild.
    connection->SimpleQuery(createText, true, nullptr);
    int32 stored = defaultVersion;
    if (connection->CheckTable(&stored, defaultVersion, createText, table)) return true;
    return connection->UpdateTable(table, stored, createText, columns);
}
