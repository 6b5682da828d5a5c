/*
 * Stores speech phrases and the commands they are tied to in the qxspeech_grammar table, and
 * converts a row from the setup form and to JSON. One object is one row: queries get a copy of it
 * through the assignment operator, and selected rows come back the same way, replacing what it
 * held. A null mId marks a row that is not stored yet, which decides between insert and update in
 * Save.
 */
#include "qxspeech_grammar.h"

#include "qxcmds.h"
#include "qxspeech_queries.h"
#include "vqhttpd.h"
#include "zkapplication.h"
#include "zkframework.h"

namespace {

const cAssetKey kFormEnabled(cAssetKey::kConstant, "enabled");
const cAssetKey kFormCommandId(cAssetKey::kConstant, "commandid");
const cAssetKey kFormData(cAssetKey::kConstant, "data");

// The command's text through the commands plugin; "none" without one or without the plugin.
cZKString CommandText(uint32 cmdId) {
    if (cmdId == 0) return cZKString("none");
    cIFramework* fw = ZKProcessFramework();
    cIApplication* app = fw != nullptr ? fw->GetApplication() : nullptr;
    cIQXCmds* cmds = nullptr;
    if (app == nullptr || !app->QueryPluginInterface(cIQXCmds::kIID, reinterpret_cast<void**>(&cmds)) ||
        cmds == nullptr)
        return cZKString("none");
    // Fetched while the plugin reference is still held; the Release below pairs with the
    // successful query above.
    cZKString text = cmds->GetCommandText(cmdId);
    cmds->Release();
    return text;
}

}  // namespace

// Copies the columns only. mRowCount and mDataChanged stay the target's own, so the rows SelectAll
// assigns to this object do not overwrite the count it gathers.
cQXSpeech_Grammar& cQXSpeech_Grammar::operator=(const cQXSpeech_Grammar& other) {
    if (this == &other) return *this;
    mId = other.mId;
    mEnabled = other.mEnabled;
    mData.Set(other.mData.Get());
    mCmdId = other.mCmdId;
    mPronounceable = other.mPronounceable;
    return *this;
}

cZKString cQXSpeech_Grammar::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxspeech_grammar");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", enabled INTEGER");
    sql.AppendFormat(", data VARCHAR (%d) COLLATE NOCASE", kPhraseBytes);
    sql.Append(", cmdid INTEGER DEFAULT 0");
    sql.AppendFormat(", pronounceable INTEGER DEFAULT %d", 1);
    sql.Append(", FOREIGN KEY (cmdid) REFERENCES qxcmds_cmd (id) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

// Names the columns an older table can supply: version 1 gives " id,enabled,data,cmdid", version 2
// adds ",pronounceable". A column added later needs its own version test, or the copy would name
// one the old table lacks.
void cQXSpeech_Grammar::CopyColumns(int32 storedVersion, cZKString& out) {
    for (const char* piece : {" id", ",enabled", ",data", ",cmdid"}) out.Append(piece);
    // Version 1 had no verdict: the column's default (1, "not checked") fills it.
    if (storedVersion >= 2) out.Append(",pronounceable");
}

bool cQXSpeech_Grammar::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    ZKDB::CreateOrUpdateTable(connection, cZKString("qxspeech_grammar"), GetCreateText(), kUntaggedVersion,
                              &cQXSpeech_Grammar::CopyColumns);
    return true;
}

bool cQXSpeech_Grammar::SelectById(uint32 id) {
    if (qxdb::FindDatabase().Get() == nullptr) return false;
    // Set before the query runs, because the query takes its key from the copy of this object.
    // Without a database the object is left untouched.
    mId.Set(id);
    return qxdb::RunOnDatabase<cDBQuerySelectById_Grammar>(
        "cDBQuerySelectById_Grammar", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { *this = q.mOut; });
}

// perRow takes no arguments: it reads the current row from this object.
bool cQXSpeech_Grammar::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    mRowCount = 0;
    if (!perRow) return false;
    return qxdb::SelectPage<cDBQuerySelectCount_Grammar, cDBQuerySelectAll_Grammar>(
        "cDBQuerySelectCount_Grammar", "cDBQuerySelectAll_Grammar", predicate, &mRowCount, perRow,
        [this](cDBQuerySelectAll_Grammar& q) { *this = q.mRec; });
}

bool cQXSpeech_Grammar::Save() {
    bool stored = false;
    if (mId.IsNull()) {
        // The new id is taken back from the query, so a second Save updates this row instead of
        // inserting another.
        stored = qxdb::RunOnDatabase<cDBQueryInsert_Grammar>(
            "cDBQueryInsert_Grammar", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
    } else {
        stored = qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Grammar>("cDBQueryUpdate_Grammar", "cQXSpeech_Grammar::Save",
                                                                   [this](auto& q) { q.mRec = *this; });
    }
    // After a failed save the flag stays set.
    if (stored) mDataChanged = false;
    return stored;
}

bool cQXSpeech_Grammar::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Grammar>("cDBQueryDelete_Grammar",
                                                       [id](auto& q) { q.mRec.mId.Set(id); });
}

bool cQXSpeech_Grammar::FromConfig(cIConfig& form) {
    mEnabled.Set(form.GetBool(kFormEnabled, false));
    mCmdId.Set(form.GetUint32(kFormCommandId, 0));
    const cZKString& data = form.GetString(kFormData);
    // Only a different phrase raises the flag; a new command or enabled state does not.
    if (data != mData.Get()) {
        // A phrase longer than the column is refused by the binder: it becomes empty.
        mData.Set(data);
        mDataChanged = true;
    }
    return true;
}

bool cQXSpeech_Grammar::ToJson(Json::Value& object) {
    object["id"] = mId.Get();
    object["enabled"] = mEnabled.Get();
    object["data"] = mData.c_str();
    object["commandid"] = mCmdId.Get();
    object["pronounceable"] = mPronounceable.Get();
    return true;
}

bool cQXSpeech_Grammar::ToJsonCells(Json::Value& array) {
    array.append(mEnabled.Get() ? "&#x2714;" : "&#x2718;");
    // Any nonzero verdict gets the check mark, so the default 1, "not checked", looks the same as
    // a passed one.
    array.append(mPronounceable.Get() != 0 ? "&#x2714;" : "&#x2718;");
    // Cells are HTML: the texts are escaped.
    array.append(ZKNet::HtmlEscape(mData.Get()).GetString());
    array.append(ZKNet::HtmlEscape(CommandText(mCmdId.Get())).GetString());
    return true;
}
