// The playlist table: creation and upgrade, the record's conversions and its operations.
#include "qxmusic_model_playlist.h"

#include <ctime>

#include "qxmusic_model_playlistsong.h"
#include "qxmusic_queries.h"

cQXMusic_Playlist::cQXMusic_Playlist() : mCount(1) {}

cQXMusic_Playlist::cQXMusic_Playlist(const cQXMusic_Playlist& other) : tAtomicUnknown<cIDBBinding>(), mCount(1) {
    *this = other;
}

cQXMusic_Playlist& cQXMusic_Playlist::operator=(const cQXMusic_Playlist& other) {
    if (this == &other) return *this;
    qxmusic_sql::CopyId(mId, other.mId);
    mIsEnabled = other.mIsEnabled;
    mName.Set(other.mName.Get());
    qxmusic_sql::CopyTime(mLastPlayedTs, other.mLastPlayedTs);
    return *this;
}

cZKString cQXMusic_Playlist::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxmusic_playlist");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(",name VARCHAR (%d) COLLATE NOCASE", kNameBytes);
    sql.Append(",isenabled INTEGER");
    sql.Append(",lastplayedts DATETIME");
    sql.Append(")");
    return sql;
}

void cQXMusic_Playlist::ColumnList(int32, cZKString& out) { out.Append(" id,name,isenabled,lastplayedts"); }

bool cQXMusic_Playlist::CreateTable(cIDBConnection* connection) {
    qxmusic_sql::CreateTable(connection, "qxmusic_playlist", GetCreateText(), kUntaggedVersion,
                             &cQXMusic_Playlist::ColumnList,
                             {"CREATE INDEX IF NOT EXISTS qxmusic_name_IDX ON qxmusic_playlist(name)"});
    return true;
}

bool cQXMusic_Playlist::ToJson(Json::Value& object) {
    object["id"] = mId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["name"] = mName.c_str();
    object["lastplayedts"] = qxmusic_sql::TimeText(mLastPlayedTs);
    return true;
}

bool cQXMusic_Playlist::FromConfig(cIConfig& form) {
    mIsEnabled.Set(form.GetBool(cAssetKey::FromText("isenabled"), false));
    mName.Set(form.GetString(cAssetKey::FromText("name")));
    return true;
}

bool cQXMusic_Playlist::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectById_Playlist>(*this, [id](auto& q) { q.mRec.mId.Set(id); });
}

bool cQXMusic_Playlist::SelectByName(const cZKString& name) {
    if (name.Length() == 0) return false;
    return qxmusic_sql::LoadRow<cDBQuerySelectByName_Playlist>(*this, [&name](auto& q) { q.mRec.mName.Set(name); });
}

bool cQXMusic_Playlist::SelectAll(const cDBPredicate& predicate, std::function<bool()> perRow) {
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    qxmusic_sql::Count<cDBQuerySelectCount_Playlist>(connection, nullptr, &mCount);
    // Listed whatever the count said.
    return qxmusic_sql::WalkList<cDBQuerySelectAll_Playlist>(connection, predicate, *this, perRow);
}

bool cQXMusic_Playlist::Save() { return qxmusic_sql::SaveRow<cDBQueryInsert_Playlist, cDBQueryUpdate_Playlist>(*this); }

bool cQXMusic_Playlist::UpdatePlay(int64 utcSeconds) {
    if (mId.IsNull()) return false;
    const time_t seconds = static_cast<time_t>(utcSeconds);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr) return false;
    ZKDBSQLite::cBoundDateTime<15> stamp;
    stamp.Set(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (!qxdb::RunOnDatabase<cDBQueryUpdate_Play_Playlist>(cDBQueryUpdate_Play_Playlist::kName, [this, &stamp](auto& q) {
            q.mRec.mId.Set(mId.Get());
            q.mRec.mLastPlayedTs = stamp;
        }))
        return false;
    mLastPlayedTs = stamp;
    return true;
}

bool cQXMusic_Playlist::Delete(uint32 id) {
    return qxmusic_sql::DeleteWithEntries<cDBQueryDelete_Playlist>(
        id, "cQXMusic_Playlist::Delete", [id] { return cQXMusic_PlaylistSong::DeleteAll(id); });
}
