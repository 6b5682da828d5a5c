#include "qxcmds_model.h"

#include "qxcmds_queries.h"
#include "qxdatabase.h"
#include "vqhttpd.h"
#include "zklog.h"
#include "zktime.h"

namespace {

const cAssetKey kFormEnabled(cAssetKey::kConstant, "enabled");
const cAssetKey kFormCategory(cAssetKey::kConstant, "category");
const cAssetKey kFormDesc(cAssetKey::kConstant, "desc");
const cAssetKey kFormCmd(cAssetKey::kConstant, "cmd");
const cAssetKey kFormRestrict(cAssetKey::kConstant, "restrictToViewer");
const cAssetKey kFormExact(cAssetKey::kConstant, "exactMatch");
const cAssetKey kFormWhisper(cAssetKey::kConstant, "whisperReply");
const cAssetKey kFormLocal(cAssetKey::kConstant, "localOnlyChatOutput");
const cAssetKey kFormCooldown(cAssetKey::kConstant, "cooldown");
const cAssetKey kFormCurrencyId(cAssetKey::kConstant, "currencyId");
const cAssetKey kFormCurrencyCost(cAssetKey::kConstant, "currencyCost");
const cAssetKey kFormScript(cAssetKey::kConstant, "script");

struct cRoleName {
    uint32 bit;
    const char* name;      // JSON member
    cAssetKey formKey;     // flat form key
};
const cRoleName kRoleNames[] = {
    {kRoleViewer, "forViewer", cAssetKey(cAssetKey::kConstant, "permissions[0][forViewer]")},
    {kRoleFollower, "forFollow", cAssetKey(cAssetKey::kConstant, "permissions[0][forFollow]")},
    {kRoleSubscriber, "forSub", cAssetKey(cAssetKey::kConstant, "permissions[0][forSub]")},
    {kRoleModerator, "forMod", cAssetKey(cAssetKey::kConstant, "permissions[0][forMod]")},
    {kRoleStreamer, "forStreamer", cAssetKey(cAssetKey::kConstant, "permissions[0][forStreamer]")},
};

}  // namespace

cQXCmds_Cmd::cQXCmds_Cmd() : mCount(0) {}

cQXCmds_Cmd::cQXCmds_Cmd(const cQXCmds_Cmd& other) : tAtomicUnknown<cIDBBinding>(), mCount(0) { *this = other; }

cQXCmds_Cmd& cQXCmds_Cmd::operator=(const cQXCmds_Cmd& other) {
    if (this == &other) return *this;
    if (other.mId.mIsNull) {
        mId.Set(other.mId.Get());
        mId.SetNull();
    } else {
        mId = other.mId;
    }
    mCategory.Set(other.mCategory.Get());
    mDesc.Set(other.mDesc.Get());
    mCmd.Set(other.mCmd.Get());
    mAliases.Set(other.mAliases.Get());
    mRoles = other.mRoles;
    mRestrictToViewer.Set(other.mRestrictToViewer.Get());
    mEnableCmd = other.mEnableCmd;
    mEnableExactMatch = other.mEnableExactMatch;
    mEnableWhisperReply = other.mEnableWhisperReply;
    mLocalOnlyChatOutput = other.mLocalOnlyChatOutput;
    mCooldown = other.mCooldown;
    mCurrencyId = other.mCurrencyId;
    mCurrencyCost = other.mCurrencyCost;
    mExecutionCount = other.mExecutionCount;
    mExecutionTs = other.mExecutionTs;
    mScript.Set(other.mScript.Get());
    return *this;
}

// --- Table --------------------------------------------------------------------------------------

cZKString cQXCmds_Cmd::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxcmds_cmd");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", category VARCHAR (%d) NOT NULL COLLATE NOCASE", kCategoryBytes);
    sql.AppendFormat(", \"desc\" VARCHAR (%d) NOT NULL", kDescBytes);
    sql.AppendFormat(", cmd VARCHAR (%d) NOT NULL COLLATE NOCASE", kCmdBytes);
    sql.AppendFormat(", aliases VARCHAR (%d) COLLATE NOCASE", kAliasesBytes);
    sql.AppendFormat(", script VARCHAR (%d)", kScriptBytes);
    sql.Append(", roles INTEGER");
    sql.AppendFormat(", restricttoviewer VARCHAR (%d) NOT NULL COLLATE NOCASE", kViewerBytes);
    sql.Append(", enablecmd INTEGER");
    sql.Append(", enableexactmatch INTEGER");
    sql.Append(", enablewhisperreply INTEGER");
    sql.Append(", cooldown INTEGER");
    sql.Append(", currencyid INTEGER");
    sql.Append(", currencycost INTEGER");
    sql.Append(", executioncount INTEGER");
    sql.Append(", executionts DATETIME");
    sql.Append(", localonlychatoutput INTEGER");
    sql.Append(")");
    return sql;
}

void cQXCmds_Cmd::GetUpgradeColumns(int32 version, cZKString& list) {
    list.Append(" id");
    list.Append(",category");
    list.Append(",\"desc\"");
    if (version >= 3) list.Append(",aliases");
    list.Append(",cmd");
    list.Append(",script");
    list.Append(",roles");
    list.Append(",restricttoviewer");
    list.Append(",enablecmd");
    list.Append(",enableexactmatch");
    list.Append(",enablewhisperreply");
    list.Append(",cooldown");
    list.Append(",currencyid");
    list.Append(",currencycost");
    list.Append(",executioncount");
    list.Append(",executionts");
    if (version >= 2) list.Append(",localonlychatoutput");
}

bool cQXCmds_Cmd::CreateTable(cIDBConnection* connection) {
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxcmds_cmd"), GetCreateText(), kUntaggedVersion,
                                   &cQXCmds_Cmd::GetUpgradeColumns))
        return false;
    // Every chat line looks its first word up here. The database keeps the index exact through
    // every write to the table, whichever page, route or import makes it; a table from an older
    // start gets it now (a rebuilt one lost it with the old table).
    cZKString sql;
    sql.Format("CREATE INDEX IF NOT EXISTS %s ON qxcmds_cmd(%s COLLATE NOCASE)", qxcmds::CmdWordIndexName(),
               qxcmds::CmdWordExpr());
    return connection->SimpleQuery(sql, true, nullptr);
}

cDBPredicate cQXCmds_Cmd::GridPredicate(cIConfig& form) {
    return cDBPredicate(form, {"id", "category", "desc", "cmd", "roles", "restricttoviewer", "enablecmd",
                               "enableexactmatch", "enablewhisperreply", "localonlychatoutput", "cooldown",
                               "currencyid", "currencycost", "executioncount", "executionts", "script"});
}

// --- Rows ---------------------------------------------------------------------------------------

bool cQXCmds_Cmd::SelectById(uint32 id, qxdb::cKeptQuery<cDBQuerySelectById_Cmd>* kept) {
    if (id == 0) return false;
    mId.Set(id);
    return qxdb::RunKeptOrOnDatabase(
        kept, "cDBQuerySelectById_Cmd", [id](cDBQuerySelectById_Cmd& q) { q.mReq.mId.Set(id); },
        [this](cDBQuerySelectById_Cmd& q) { *this = q.mRec; });
}

bool cQXCmds_Cmd::SelectByCmd(const cZKString& word, qxdb::cKeptQuery<cDBQuerySelectByCmd_Cmd>* kept) {
    if (word.Length() == 0 || word.Length() > static_cast<size_t>(kCmdBytes)) return false;
    return qxdb::RunKeptOrOnDatabase(
        kept, "cDBQuerySelectByCmd_Cmd", [&word](cDBQuerySelectByCmd_Cmd& q) { q.mReq.mCmd.Set(word); },
        [this](cDBQuerySelectByCmd_Cmd& q) { *this = q.mRec; });
}

bool cQXCmds_Cmd::SelectAll(const cDBPredicate& predicate, std::function<bool()> onRow) {
    if (!onRow) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    uint32 count = 0;
    if (!qxdb::RunQuery<cDBQuerySelectCount_Cmd>(
            connection, "cDBQuerySelectCount_Cmd", [](cDBQuerySelectCount_Cmd&) {},
            [&count](cDBQuerySelectCount_Cmd& q) { count = q.mCount.Get(); }))
        count = 0;
    mCount = count;
    if (mCount == 0) return false;
    tAutoRefCount<cDBQuerySelectAll_Cmd> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_Cmd") cDBQuerySelectAll_Cmd());
    if (list.Get() == nullptr) return false;
    list->mPredicate = predicate;
    const uint32 keep = mCount;
    const bool any = qxdb::WalkRows(connection, *list, onRow, [this, &list] { *this = list->mRec; });
    mCount = keep;
    return any;
}

bool cQXCmds_Cmd::HasOverflow() const {
    return mCategory.IsOverflow() || mDesc.IsOverflow() || mCmd.IsOverflow() || mRestrictToViewer.IsOverflow() ||
           mScript.IsOverflow();
}

bool cQXCmds_Cmd::Save(qxdb::cKeptQuery<cDBQueryUpdate_Cmd>* keptUpdate) {
    // An over-long text would be stored as empty text.
    if (HasOverflow()) {
        ZKLog(3, kLogDB, "cQXCmds_Cmd::Save - a text is longer than its column holds; not saved");
        return false;
    }
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Cmd>(
            "cDBQueryInsert_Cmd", [this](cDBQueryInsert_Cmd& q) { q.mRec = *this; },
            [this](cDBQueryInsert_Cmd& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunKeptOrOnDatabase(
        keptUpdate, "cDBQueryUpdate_Cmd", [this](cDBQueryUpdate_Cmd& q) { q.mRec = *this; }, [](cDBQueryUpdate_Cmd&) {});
}

bool cQXCmds_Cmd::SaveRun(qxdb::cKeptQuery<cDBQueryUpdateRun_Cmd>* kept) {
    if (mId.IsNull()) return false;
    return qxdb::RunKeptOrOnDatabase(kept, "cDBQueryUpdateRun_Cmd", [this](cDBQueryUpdateRun_Cmd& q) {
        q.mId.Set(mId.Get());
        q.mExecutionCount.Set(mExecutionCount.Get());
        q.mExecutionTs = mExecutionTs;
    });
}

bool cQXCmds_Cmd::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Cmd>("cDBQueryDelete_Cmd",
                                                   [id](cDBQueryDelete_Cmd& q) { q.mRec.mId.Set(id); });
}

void cQXCmds_Cmd::DeleteAll() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() != nullptr) connection->SimpleQuery(cZKString("DELETE FROM qxcmds_cmd WHERE 1"), true, nullptr);
}

// --- Outside forms ------------------------------------------------------------------------------

bool cQXCmds_Cmd::ToJson(Json::Value& object) {
    object["id"] = Json::UInt(mId.Get());
    object["enabled"] = mEnableCmd.Get();
    object["category"] = mCategory.Get().GetString();
    object["desc"] = mDesc.Get().GetString();
    object["cmd"] = mCmd.Get().GetString();
    object["script"] = mScript.Get().GetString();
    object["exactMatch"] = mEnableExactMatch.Get();
    Json::Value roles(Json::objectValue);
    for (const cRoleName& r : kRoleNames) roles[r.name] = HasRole(r.bit);
    object["permissions"] = Json::Value(Json::arrayValue);
    object["permissions"].append(roles);
    object["restrictToViewer"] = mRestrictToViewer.Get().GetString();
    object["whisperReply"] = mEnableWhisperReply.Get();
    object["localOnlyChatOutput"] = mLocalOnlyChatOutput.Get();
    object["cooldown"] = Json::UInt(mCooldown.Get());
    object["currencyId"] = Json::UInt(mCurrencyId.Get());
    object["currencyCost"] = Json::UInt(mCurrencyCost.Get());
    Json::Value stats(Json::objectValue);
    stats["exeCount"] = Json::UInt(mExecutionCount.Get());
    stats["exeTS"] = LastRunText(mExecutionTs);
    object["stats"] = stats;
    return true;
}

bool cQXCmds_Cmd::ToHtmlRow(Json::Value& cells) {
    // The grid shows the cells as HTML: the streamer's texts go in escaped.
    cells.append(mEnableCmd.Get() ? "&#x2714;" : "&#x2718;");
    cells.append(ZKNet::HtmlEscape(mCategory.Get()).GetString());
    cells.append(ZKNet::HtmlEscape(mCmd.Get()).GetString());
    cells.append(ZKNet::HtmlEscape(mDesc.Get()).GetString());
    cells.append(Json::UInt(mExecutionCount.Get()));
    cells.append(LastRunText(mExecutionTs));
    return true;
}

bool cQXCmds_Cmd::FromForm(cIConfig& form) {
    mEnableCmd.Set(form.GetBool(kFormEnabled, false));
    mCategory.Set(form.GetString(kFormCategory));
    mDesc.Set(form.GetString(kFormDesc));
    mCmd.Set(form.GetString(kFormCmd));
    mRestrictToViewer.Set(form.GetString(kFormRestrict));
    uint32 roles = mRoles.Get();
    for (const cRoleName& r : kRoleNames) {
        if (form.GetBool(r.formKey, false))
            roles |= r.bit;
        else
            roles &= ~r.bit;
    }
    mRoles.Set(roles);
    mEnableExactMatch.Set(form.GetBool(kFormExact, false));
    mEnableWhisperReply.Set(form.GetBool(kFormWhisper, false));
    mLocalOnlyChatOutput.Set(form.GetBool(kFormLocal, false));
    mCooldown.Set(form.GetUint32(kFormCooldown, 0));
    mCurrencyId.Set(form.GetUint32(kFormCurrencyId, 0));
    mCurrencyCost.Set(form.GetUint32(kFormCurrencyCost, 0));
    mScript.Set(form.GetString(kFormScript));
    return true;
}

// --- Predicates ---------------------------------------------------------------------------------

cZKString cQXCmds_Cmd::GetCommandWord() const {
    const cZKString& cmd = mCmd.Get();
    const int64 end = cmd.FindFirstOf(cZKString(" \t\r\n"));
    return end < 0 ? cmd : cmd.Left(static_cast<size_t>(end));
}

bool cQXCmds_Cmd::IsCooldownElapsed() const {
    if (mCooldown.Get() == 0) return true;
    const int64 elapsed100ns = ZKTime::GetSystemTime() - mExecutionTs.GetTime();
    return elapsed100ns / 10000000ll >= static_cast<int64>(mCooldown.Get());
}

bool cQXCmds_Cmd::IsRestrictedTo(const cZKString& name) const {
    // The string class's case-free comparison accepts a prefix: "bob" must not run for "bobby".
    const cZKString& own = mRestrictToViewer.Get();
    return own.Length() != 0 && own.Length() == name.Length() && own.Compare(name, cZKString::kNoCase) == 0;
}
