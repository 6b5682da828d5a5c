// The splat table: creation and upgrade, the record's operations and its admin forms.
#include "qxsplatter_model.h"

#include "qxsplatter_queries.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zklog.h"
#include "zkkeyname.h"

namespace {

using zkkeyname::Key;

Json::Value Text(const cZKString& text) { return Json::Value(text.GetString(), text.GetString() + text.Length()); }

// Chat and the admin page set the URL: only a web or site-relative address becomes an image.
bool IsImageAddress(const cZKString& url) {
    const char* s = url.GetString();
    return url.StartsWith("http://") || url.StartsWith("https://") || (url.Length() > 0 && s[0] == '/');
}

}  // namespace

cQXSplatter_Splat::cQXSplatter_Splat() {
    mEnabled.Set(false);
    mShowSplatterer.Set(false);
}

cQXSplatter_Splat::cQXSplatter_Splat(const cQXSplatter_Splat& other) : tAtomicUnknown<cIDBBinding>() {
    *this = other;
}

cQXSplatter_Splat& cQXSplatter_Splat::operator=(const cQXSplatter_Splat& other) {
    if (this == &other) return *this;
    // IsNull is not const; reading the flag changes nothing.
    if (const_cast<cQXSplatter_Splat&>(other).mId.IsNull())
        mId.SetNull();
    else
        mId.Set(other.mId.Get());
    mEnabled = other.mEnabled;
    mName.Set(other.mName.Get());
    mImgUrl.Set(other.mImgUrl.Get());
    mShowSplatterer = other.mShowSplatterer;
    return *this;
}

cZKString cQXSplatter_Splat::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxsplatter_splat");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", enabled TINYINT");
    sql.AppendFormat(", name VARCHAR (%d) COLLATE NOCASE", kNameBytes);
    sql.AppendFormat(", imgurl VARCHAR (%d) COLLATE BINARY", kUrlBytes);
    sql.Append(", showsplatterer TINYINT");
    sql.Append(")");
    return sql;
}

void cQXSplatter_Splat::ColumnList(int32 storedVersion, cZKString& out) {
    out.Append(" id,enabled,name,imgurl");
    // The first version had no such column: its splats read back without the name.
    if (storedVersion > 1) out.Append(",showsplatterer");
}

bool cQXSplatter_Splat::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return true;
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxsplatter_splat"), GetCreateText(), kUntaggedVersion,
                                   [](int32 version, cZKString& out) { ColumnList(version, out); }))
        ZKLog(6, kLogDB, "qxsplatter_splat - the stored table could not be rebuilt; it is used as it is");
    connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxsplatter_splat_name_idx ON qxsplatter_splat (name)"), true, nullptr);
    return true;
}

namespace {

// The name lookup's key: a name longer than the column cannot match one stored.
bool FillName(cDBQuerySelectByName_Splat& q, const cZKString& name) {
    q.mRec.mName.Set(name);
    return !q.mRec.mName.IsNull();
}

}  // namespace

bool cQXSplatter_Splat::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::SelectOne<cDBQuerySelectById_Splat>(*this, [id](auto& q) { q.mRec.mId.Set(id); });
}

bool cQXSplatter_Splat::SelectByName(const cZKString& name) {
    if (name.Length() == 0) return false;
    return qxdb::SelectOne<cDBQuerySelectByName_Splat>(*this, [&name](auto& q) { return FillName(q, name); });
}

bool cQXSplatter_Splat::SelectByName(const cZKString& name, qxdb::cKeptQuery<cDBQuerySelectByName_Splat>& kept) {
    if (name.Length() == 0) return false;
    return qxdb::SelectOne<cDBQuerySelectByName_Splat>(*this, [&name](auto& q) { return FillName(q, name); },
                                                       &kept);
}

bool cQXSplatter_Splat::SelectByImgUrl(const cZKString& url) {
    if (url.Length() == 0) return false;
    return qxdb::SelectOne<cDBQuerySelectByImgUrl_Splat>(*this, [&url](auto& q) {
        q.mRec.mImgUrl.Set(url);
        return !q.mRec.mImgUrl.IsNull();
    });
}

bool cQXSplatter_Splat::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    if (!perRow) return false;
    return qxdb::SelectPage<cDBQuerySelectCount_Splat, cDBQuerySelectAll_Splat>(
        cDBQuerySelectCount_Splat::kName, cDBQuerySelectAll_Splat::kName, predicate, &mCount, perRow,
        [this](cDBQuerySelectAll_Splat& list) { *this = list.mRec; });
}

bool cQXSplatter_Splat::Save() {
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Splat>(
            cDBQueryInsert_Splat::kName, [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Splat>(cDBQueryUpdate_Splat::kName, [this](auto& q) { q.mRec = *this; });
}

bool cQXSplatter_Splat::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Splat>(cDBQueryDelete_Splat::kName,
                                                     [id](auto& q) { q.mRec.mId.Set(id); });
}

bool cQXSplatter_Splat::FromConfig(cIConfig& form) {
    mEnabled.Set(form.GetBool(Key("enabled"), false));
    mName.Set(form.GetString(Key("name")));
    mImgUrl.Set(form.GetString(Key("imgurl")));
    mShowSplatterer.Set(form.GetBool(Key("showsplatterer"), false));
    return true;
}

bool cQXSplatter_Splat::ToJson(Json::Value& o) {
    o["id"] = mId.IsNull() ? 0u : mId.Get();
    o["enabled"] = mEnabled.Get();
    o["showsplatterer"] = mShowSplatterer.Get();
    o["name"] = Text(mName.Get());
    o["imgurl"] = Text(mImgUrl.Get());
    return true;
}

bool cQXSplatter_Splat::ToJsonCells(Json::Value& cells) {
    cells.append(mEnabled.Get() ? "&#x2714;" : "&#x2718;");
    cells.append(Text(ZKNet::HtmlEscape(mName.Get())));
    if (IsImageAddress(mImgUrl.Get())) {
        cZKString img;
        img.AppendFormat("<img src=\"%s\" width=\"64\" height=\"64\">", ZKNet::HtmlEscape(mImgUrl.Get()).GetString());
        cells.append(Text(img));
    } else {
        cells.append(" ");
    }
    return true;
}
