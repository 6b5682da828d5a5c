#include "qxgreet_model.h"

#include "qxgreet_queries.h"
#include "vqhttpd.h"
#include "zklog.h"

cQXGreet_Msg& cQXGreet_Msg::operator=(const cQXGreet_Msg& other) {
    if (this == &other) return *this;
    mMsgId.Set(other.mMsgId.Get());
    mCategory.Set(other.mCategory.Get());
    mMsg.Set(other.mMsg.Get());
    mNextMsgId.Set(other.mNextMsgId.Get());
    return *this;
}

cZKString cQXGreet_Msg::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxgreet_msg");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" msgid INTEGER PRIMARY KEY AUTOINCREMENT ");
    sql.AppendFormat(",category VARCHAR (%u) NOT NULL COLLATE NOCASE", static_cast<unsigned>(kCategoryBytes));
    sql.AppendFormat(",msg VARCHAR (%u) NOT NULL ", static_cast<unsigned>(kMsgBytes));
    sql.Append(",nextmsgid INTEGER DEFAULT 0");
    sql.Append(", FOREIGN KEY(nextmsgid) REFERENCES qxgreet_msg(msgid) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

void cQXGreet_Msg::ColumnList(int32, cZKString& out) {
    for (const char* piece : {" msgid", ",category", ",msg", ",nextmsgid"}) out.Append(piece);
}

bool cQXGreet_Msg::CreateTable(cIDBConnection* connection) {
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxgreet_msg"), GetCreateText(), kDefaultVersion,
                                     &cQXGreet_Msg::ColumnList);
}

bool cQXGreet_Msg::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelect_Msg>(
        "cDBQuerySelect_Msg", [id](auto& q) { q.mRec.mMsgId.Set(id); }, [this](auto& q) { *this = q.mRes; });
}

bool cQXGreet_Msg::SelectRandom(const cZKString& category) {
    mCategory.Set(category);
    return qxdb::RunOnDatabase<cDBQuerySelectByCategory_Msg>(
        "cDBQuerySelectByCategory_Msg",
        [this](cDBQuerySelectByCategory_Msg& q) {
            q.mRec = *this;
            q.SetRandom(true);
        },
        [this](auto& q) { *this = q.mRes; });
}

bool cQXGreet_Msg::SelectSequential(const cZKString& category) {
    mCategory.Set(category);
    const bool found = qxdb::RunOnDatabase<cDBQuerySelectSequential_Msg>(
        "cDBQuerySelectSequential_Msg", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { *this = q.mRes; });
    if (found) return true;
    if (mMsgId.IsNull() || mMsgId.Get() == 0) return false;
    // Past the last one: again from the first.
    mMsgId.Set(0);
    return SelectSequential(category);
}

bool cQXGreet_Msg::SelectNext() {
    const uint32 next = mNextMsgId.Get();
    mMsgId.Set(next);
    if (next == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelect_Msg>(
        "cDBQuerySelect_Msg", [next](auto& q) { q.mRec.mMsgId.Set(next); }, [this](auto& q) { *this = q.mRes; });
}

bool cQXGreet_Msg::SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback) {
    mCount = 0;
    return qxdb::SelectPage<cDBQuerySelectCount_Msg, cDBQuerySelectAll_Msg>(
        "cDBQuerySelectCount_Msg", "cDBQuerySelectAll_Msg", predicate, &mCount, callback,
        [this](cDBQuerySelectAll_Msg& q) { *this = q.mRec; });
}

bool cQXGreet_Msg::SelectAllByCategory(const cZKString& category, const std::function<void()>& callback) {
    mCategory.Set(category);
    return qxdb::WalkOnDatabase<cDBQuerySelectByCategory_Msg>(
        "cDBQuerySelectByCategory_Msg", [this](auto& q) { q.mRec = *this; }, qxdb::EveryRow(callback),
        [this](auto& q) { *this = q.mRes; });
}

bool cQXGreet_Msg::Save() {
    if (mCategory.IsOverflow() || mMsg.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXGreet_Msg::Save(%u) - a text is longer than its column; not saved", mMsgId.Get());
        return false;
    }
    if (mMsgId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Msg>(
            "cDBQueryInsert_Msg", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mMsgId.Set(q.mRec.mMsgId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Msg>("cDBQueryUpdate_Msg", "cQXGreet_Msg::Save",
                                                         [this](auto& q) { q.mRec = *this; });
}

bool cQXGreet_Msg::DeleteById(uint32 id) {
    if (id == 0) return false;
    qxdb::cTransaction transaction("qxgreet_delete");
    if (!transaction.IsOpen()) return false;
    const bool deleted = qxdb::RunOnDatabase<cDBQueryDelete_Greeting>(
        "cDBQueryDelete_Greeting", [id](auto& q) { q.mRec.mMsgId.Set(id); });
    const bool unlinked =
        deleted && qxdb::RunOnDatabase<cDBQueryUnlink_Msg>("cDBQueryUnlink_Msg", [id](auto& q) { q.mRec.mMsgId.Set(id); });
    return unlinked && transaction.Commit();
}

bool cQXGreet_Msg::FromConfig(cIConfig& form) {
    mCategory.Set(form.GetString(cAssetKey::FromText("category")));
    mMsg.Set(form.GetString(cAssetKey::FromText("msg")));
    mNextMsgId.Set(form.GetUint32(cAssetKey::FromText("nextmsgid"), 0));
    return true;
}

bool cQXGreet_Msg::ToJson(Json::Value& object) const {
    object["id"] = mMsgId.Get();
    object["category"] = mCategory.Get().GetString();
    object["msg"] = mMsg.Get().GetString();
    object["nextmsgid"] = mNextMsgId.Get();
    return true;
}

bool cQXGreet_Msg::ToJsonCells(Json::Value& cells) const {
    cells.append(mMsgId.Get());
    // Grid cells are HTML: the texts go in escaped.
    cells.append(ZKNet::HtmlEscape(mCategory.Get()).GetString());
    cells.append(ZKNet::HtmlEscape(mMsg.Get()).GetString());
    cells.append(mNextMsgId.Get());
    return true;
}
