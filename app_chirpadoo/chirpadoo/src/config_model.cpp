/*
 * Stores named configurations as rows of the SQLite table qxconfig, with all settings of one
 * configuration as a JSON object in a text column. Loading finds the row by name, fills the
 * caller's configuration from the text and hands back the row id. Saving updates the row of that
 * id, or inserts a row when the id is 0 or the update matched nothing. A caller should therefore
 * carry the id from a load or a first save into later saves. Creating the table also registers the
 * store on the connection.
 */
#include "config_model.h"

#include <json/json.h>

#include <cstring>
#include <string>

#include "config_queries.h"
#include "qxdatabase.h"
#include "zklog.h"

namespace {

// A name that fits the name column; longer names would bind as empty text and reach the row
// of another configuration.
bool NameFits(const char* operation, const cIAssetKey& name) {
    // Counted in bytes, so a name with multi-byte UTF-8 characters reaches the limit with fewer
    // characters. A name of exactly kNameBytes bytes is accepted.
    const size_t length = std::strlen(name.GetKeyName());
    if (length > 0 && length <= static_cast<size_t>(cPluginConfigRecord::kNameBytes)) return true;
    ZKLog(3, kLogDB, "cPluginConfig::%s(%s) - the name must be 1 to %d bytes for the column name", operation,
          name.GetKeyName(), cPluginConfigRecord::kNameBytes);
    return false;
}

}  // namespace

// --- Record and table ---------------------------------------------------------------------------

cPluginConfigRecord::cPluginConfigRecord() {
    // Stored text is never replaced by the empty text a too-long value turns into.
    mName.SetRefuseOverflow(true);
    mData.SetRefuseOverflow(true);
}

// The base is built fresh instead of being copied, so the new record does not take over the base
// state of the other one.
cPluginConfigRecord::cPluginConfigRecord(const cPluginConfigRecord& other)
    : tAtomicUnknown<cIDBBinding>(), mConfigId(other.mConfigId), mName(other.mName), mData(other.mData) {}

cPluginConfigRecord& cPluginConfigRecord::operator=(const cPluginConfigRecord& other) {
    if (this == &other) return *this;
    mConfigId = other.mConfigId;
    mName.Set(other.mName.Get());
    mData.Set(other.mData.Get());
    return *this;
}

cZKString cPluginConfigRecord::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxconfig");
    // The version travels as an SQL comment padded to four digits (2 gives ver0002). SQLite
    // ignores it when creating the table but keeps it in the stored table definition.
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" configid INTEGER PRIMARY KEY AUTOINCREMENT");
    // NOCASE also governs the unique index on this column: two names that differ only in ASCII
    // case are the same name and cannot both have a row.
    sql.AppendFormat(",name VARCHAR (%d) NOT NULL COLLATE NOCASE", kNameBytes);
    sql.Append(",data TEXT");
    sql.Append(")");
    return sql;
}

// The stored version is ignored: the same three columns are named whichever version is passed.
void cPluginConfigRecord::ColumnList(int32, cZKString& out) {
    out.Append(" configid");
    out.Append(",name");
    out.Append(",data");
}

bool cPluginConfigRecord::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    // The result is held until the end, so the index and the store registration are still
    // attempted when this step reports failure.
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxconfig"), GetCreateText(), kDefaultVersion,
                                              &cPluginConfigRecord::ColumnList);
    connection->SimpleQuery(cZKString("CREATE UNIQUE INDEX IF NOT EXISTS config_name_UIDX ON qxconfig(name)"), true,
                            nullptr);
    tAutoRefCount<cIPluginConfigStore> store(new ZK_NEW(kMemDatabase, "cPluginConfigStore") cPluginConfigStore());
    if (store.Get() == nullptr) return false;
    connection->RegisterInterface(cIPluginConfigStore::kIID, store.Get());
    return ok;
}

// --- Load and save ------------------------------------------------------------------------------

cZKString cPluginConfigStore::ToRowText(cIConfig& config) {
    // Starting from an object makes a configuration without settings come out as {} and not as
    // null.
    Json::Value root(Json::objectValue);
    config.ForEach(cIConfig::tConstVisitor([&root](const cIAssetKey& key, const cConfigData& data) {
        const cZKString& text = data.GetText();
        // An empty text is written as JSON null. Other texts are passed with their length, so a
        // NUL inside one does not cut it short.
        if (text.Length() > 0)
            root[key.GetKeyName()] = Json::Value(text.GetString(), text.GetString() + text.Length());
        else
            root[key.GetKeyName()] = Json::Value(Json::nullValue);
    }));
    Json::StreamWriterBuilder builder;
    // No indentation puts the JSON on one line, which leaves more of the column's byte limit for
    // settings.
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, root);
    return cZKString(text.data(), text.size());
}

bool cPluginConfigStore::LoadConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) {
    if (!NameFits("Load", name)) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectConfig> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectConfig") cDBQuerySelectConfig());
    if (query.Get() == nullptr) return false;
    query->mRec.mName.Set(name.GetKeyName());
    bool result = false;
    if (query->Create(connection) && query->Execute() && query->Fetch()) {
        if (query->mOut.mData.IsOverflow()) {
            // Taking the row id would let the caller's next save replace text it never read.
            ZKLog(3, kLogDB, "cPluginConfig::Load(%s) - the stored data is longer than %d bytes; row left alone",
                  name.GetKeyName(), cPluginConfigRecord::kDataBytes);
        } else {
            // The id is handed out before the text is parsed. A row with unreadable JSON therefore
            // gives false but still tells its id, and a later save updates that row instead of
            // inserting a second one under the same name.
            if (rowId != nullptr) *rowId = query->mOut.mConfigId.Get();
            const cZKString& data = query->mOut.mData.Get();
            result = config.LoadRawJSON(data.GetString(), data.Length());
        }
    }
    query->Close();
    return result;
}

bool cPluginConfigStore::SaveConfig(const cIAssetKey& name, cIConfig& config, uint64* rowId) {
    // A settings save is committed at once, inside a chat read's batch too (a route or a token
    // delivered in the same tick): what follows a save (the running settings, the page, what a
    // route starts) must not outlive a batch that fails after it. False when it was not stored.
    return SaveRow(name, config, rowId) && qxdb::CommittedNow();
}

// Writes the row without seeing to the commit, which SaveConfig adds. True means that an update
// matched a row or an insert ran.
bool cPluginConfigStore::SaveRow(const cIAssetKey& name, cIConfig& config, uint64* rowId) {
    if (!NameFits("Save", name)) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;

    const cZKString text = ToRowText(config);
    // Checked before a statement is made, so a configuration that is too large leaves the stored
    // row as it was.
    if (text.Length() > static_cast<size_t>(cPluginConfigRecord::kDataBytes)) {
        ZKLog(3, kLogDB, "cPluginConfig::Save(%s) - data is %zu bytes, more than the column data holds (%d); not saved",
              name.GetKeyName(), text.Length(), cPluginConfigRecord::kDataBytes);
        return false;
    }
    uint64 id = rowId != nullptr ? *rowId : 0;

    if (id != 0) {
        tAutoRefCount<cDBQueryUpdateConfig> update(new ZK_NEW(kMemDatabase, "cDBQueryUpdateConfig")
                                                       cDBQueryUpdateConfig());
        if (update.Get() == nullptr) return false;
        update->mRec.mConfigId.Set(static_cast<uint32>(id));
        update->mRec.mData.Set(text);
        const bool ran = update->Create(connection) && update->Execute();
        // An UPDATE that matches no row still runs successfully, so the change count is what tells
        // a missing row from a saved one.
        const int32 changed = update->GetChangeCount();
        update->Close();
        // A failed statement ends the save; only an update that ran and matched nothing goes on to
        // the insert.
        if (!ran) return false;
        if (changed > 0) return true;
        // The row is gone (deleted behind the configuration's back): write it anew.
    }

    tAutoRefCount<cDBQueryInsertConfig> insert(new ZK_NEW(kMemDatabase, "cDBQueryInsertConfig") cDBQueryInsertConfig());
    if (insert.Get() == nullptr) return false;
    insert->mRec.mName.Set(name.GetKeyName());
    insert->mRec.mData.Set(text);
    bool result = false;
    if (insert->Create(connection) && insert->Execute()) {
        // The caller's id moves to the new row, so its next save takes the update path.
        if (rowId != nullptr) *rowId = static_cast<uint64>(insert->GetInsertId());
        result = true;
    }
    insert->Close();
    return result;
}

// --- Shared texts -------------------------------------------------------------------------------

cZKString* GetQXString() {
    // Made on the first call and never freed, so the pointer stays valid until the process ends.
    // Callers share this one object, and a change through the pointer would be seen by all of
    // them.
    static cZKString* text = new cZKString("qx");
    return text;
}

cZKString* GetDashboardString() {
    static cZKString* text = new cZKString("dashboard");
    return text;
}
