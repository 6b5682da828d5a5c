#include "qxnews_article_model.h"

#include "qxnews_article_queries.h"
#include "vqhttpd.h"
#include "zkkeys.h"
#include "zklog.h"

namespace {
const char* const kCheck = "&#x2714;";
const char* const kCross = "&#x2718;";
}  // namespace

cQXNews_Article& cQXNews_Article::operator=(const cQXNews_Article& other) {
    if (this == &other) return *this;
    mArticleId.Set(other.mArticleId.Get());
    mIsEnabled.Set(other.mIsEnabled.Get());
    mArticle.Set(other.mArticle.Get());
    mName.Set(other.mName.Get());
    return *this;
}

cZKString cQXNews_Article::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxnews_article");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("( articleid INTEGER PRIMARY KEY, isenabled INTEGER NOT NULL ");
    sql.AppendFormat(", article VARCHAR (%d) ", kArticleBytes);
    sql.AppendFormat(", name VARCHAR (%d) COLLATE NOCASE)", kNameBytes);
    return sql;
}

void cQXNews_Article::ColumnList(int32 storedVersion, cZKString& out) {
    out.Append(" articleid");
    out.Append(",isenabled");
    out.Append(",article");
    if (storedVersion > 1) out.Append(",name");
}

bool cQXNews_Article::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxnews_article"), GetCreateText(),
                                              kDefaultVersion, &cQXNews_Article::ColumnList);
    // The token looks an article up by name before it picks one at random.
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxnews_article_name_IDX ON qxnews_article (name)"),
                            false, nullptr);
    return ok;
}

bool cQXNews_Article::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectById_Article>(
        "cDBQuerySelectById_Article", [id](auto& q) { q.mReq.mArticleId.Set(id); },
        [this](auto& q) { *this = q.mRsp; });
}

bool cQXNews_Article::SelectByName(const cZKString& name) {
    if (name.Length() == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByName_Article>(
        "cDBQuerySelectByName_Article",
        [&name](auto& q) {
            q.mReq.mName.Set(name);
            // A name longer than the column is no stored name.
            return !q.mReq.mName.IsOverflow();
        },
        [this](auto& q) { *this = q.mRsp; });
}

bool cQXNews_Article::SelectRandom() {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    tAutoRefCount<cDBQuerySelectRandom_Article> query(new ZK_NEW(kMemDatabase, "cDBQuerySelectRandom_Article")
                                                          cDBQuerySelectRandom_Article());
    if (query.Get() == nullptr) return false;
    bool found = false;
    if (query->Create(connection)) {
        // Each execution draws a new threshold.
        for (int draw = 0; draw < kRandomDraws && !found; ++draw) found = query->Execute() && query->Fetch();
    }
    if (found) *this = query->mRsp;
    query->Close();
    if (found) return true;
    // A draw above the highest enabled id finds nothing; an enabled article is there all the same.
    return qxdb::RunOnDatabase<cDBQuerySelectFirstEnabled_Article>(
        "cDBQuerySelectFirstEnabled_Article", [](auto&) {}, [this](auto& q) { *this = q.mRsp; });
}

bool cQXNews_Article::SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback) {
    return qxdb::SelectMatchingPage<cDBQuerySelectCount_Article, cDBQuerySelectAll_Article>(
        "cDBQuerySelectCount_Article", "cDBQuerySelectAll_News", predicate, &mCount,
        [&callback] { return callback ? callback() : true; },
        [this](cDBQuerySelectAll_Article& q) { *this = q.mRsp; });
}

bool cQXNews_Article::Save() {
    if (mArticle.IsOverflow() || mName.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXNews_Article::Save(%u) - a text is longer than its column; not saved",
              mArticleId.IsNull() ? 0u : mArticleId.Get());
        return false;
    }
    if (mArticleId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Article>(
            "cDBQueryInsert_Article", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mArticleId.Set(q.mReq.mArticleId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Article>("cDBQueryUpdate_Article", "cQXNews_Article::Save",
                                                             [this](auto& q) { q.mReq = *this; });
}

bool cQXNews_Article::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Article>("cDBQueryDelete_Article",
                                                       [id](auto& q) { q.mReq.mArticleId.Set(id); });
}

bool cQXNews_Article::FromConfig(cIConfig& form) {
    mIsEnabled.Set(form.GetBool(cAssetKey::FromText("isenabled"), false));
    mArticle.Set(form.GetString(cAssetKey::FromText("article")));
    mName.Set(form.GetString(cAssetKey::FromText("name")));
    return true;
}

bool cQXNews_Article::ToJson(Json::Value& object) {
    object["id"] = mArticleId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["article"] = mArticle.c_str();
    object["name"] = mName.c_str();
    return true;
}

bool cQXNews_Article::ToJsonCells(Json::Value& array) {
    array.append(mIsEnabled.Get() ? kCheck : kCross);
    array.append(mArticleId.Get());
    array.append(ZKNet::HtmlEscape(mName.Get()).GetString());
    array.append(ZKNet::HtmlEscape(mArticle.Get()).GetString());
    return true;
}
