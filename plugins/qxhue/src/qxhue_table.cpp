#include "qxhue_table.h"

#include "qxkeys.h"

cZKString qxhue::Pieces(std::initializer_list<const char*> pieces) {
    cZKString sql;
    for (const char* piece : pieces) sql.Append(piece);
    return sql;
}

cZKString qxhue::CreateText(const char* table, uint32 version, std::initializer_list<cColumnPiece> columns) {
    cZKString sql("CREATE TABLE if not exists ");
    sql.Append(table);
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(version));
    sql.Append("(");
    for (const cColumnPiece& column : columns) {
        if (column.width > 0)
            sql.AppendFormat("%s VARCHAR (%d) COLLATE NOCASE", column.piece, column.width);
        else
            sql.Append(column.piece);
    }
    sql.Append(")");
    return sql;
}

bool qxhue::CreateTable(cIDBConnection* connection, const cZKString& createText, const char* indexSql,
                        const char* klass) {
    if (connection == nullptr) {
        ZKLog(3, kLogDB, "%s::CreateTable - no database; the table is not there", klass);
        return false;
    }
    // Without its table the plugin could only fail on every row; its start is refused instead.
    if (!connection->SimpleQuery(createText, true, nullptr)) {
        ZKLog(3, kLogDB, "%s::CreateTable - the table could not be created", klass);
        return false;
    }
    // A table stored with other columns may refuse the index; lookups then scan the table.
    if (!connection->SimpleQuery(cZKString(indexSql), true, nullptr))
        ZKLog(3, kLogDB, "%s::CreateTable - the index could not be created; lookups go without it", klass);
    return true;
}

bool qxhue::HasLongText(const char* klass, const char* operation, std::initializer_list<cTextColumn> columns) {
    for (const cTextColumn& c : columns) {
        if (!c.binder.IsOverflow()) continue;
        ZKLog(3, kLogDB, "%s::%s - %s is longer than %d bytes; not saved", klass, operation, c.column, c.binder.mWidth);
        return true;
    }
    return false;
}

bool qxhue::NameFromConfig(cIConfig* form, ZKDBSQLite::cBoundUTF8<64>& name, const char* klass) {
    if (form == nullptr) return false;
    const cZKString& text = form->GetString(kKey_name);
    if (text.Length() > 64) {
        ZKLog(3, kLogDB, "%s::FromConfig - the name is longer than 64 bytes; not taken", klass);
        return false;
    }
    name.Set(text);
    return true;
}
