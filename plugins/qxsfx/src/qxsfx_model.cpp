#include "qxsfx_model.h"

#include "media_model.h"
#include "qxaccount_iface.h"
#include "qxdatabase.h"
#include "qxsfx_queries.h"
#include "qxweb.h"
#include "zkmemory.h"
#include "zkkeyname.h"

namespace {
using zkkeyname::Key;
const char* TextOf(const cZKString& s) { return s.GetString() != nullptr ? s.GetString() : ""; }
const char* Mark(bool set) { return set ? "&#x2714;" : "&#x2718;"; }
}  // namespace

cQXSfx_Sfx::cQXSfx_Sfx() : mRecordCount(0) {}

cQXSfx_Sfx::cQXSfx_Sfx(const cQXSfx_Sfx& other) : tAtomicUnknown<cIDBBinding>(), mRecordCount(0) { *this = other; }

cQXSfx_Sfx& cQXSfx_Sfx::operator=(const cQXSfx_Sfx& other) {
    if (this == &other) return *this;
    mSfxId = other.mSfxId;
    mIsEnabled = other.mIsEnabled;
    mIsRestricted = other.mIsRestricted;
    mSuffix.Set(other.mSuffix.Get());
    mMediaId = other.mMediaId;
    mCurrencyId = other.mCurrencyId;
    mCost = other.mCost;
    mAdjustVolume = other.mAdjustVolume;
    mPlayCount = other.mPlayCount;
    return *this;
}

// --- Table ---------------------------------------------------------------------------------------

cZKString cQXSfx_Sfx::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxsfx_sfx");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("sfxid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", isenabled INTEGER");
    sql.AppendFormat(", suffix VARCHAR (%d) NOT NULL", kSuffixBytes);
    sql.Append(", mediaid INTEGER NOT NULL");
    sql.Append(", currencyid INTEGER DEFAULT 0");
    sql.Append(", cost INTEGER");
    sql.Append(", isrestricted INTEGER");
    sql.Append(", adjustvolume REAL");
    sql.Append(", playcount INTEGER");
    // Foreign keys are off in this program: the references document the links, their cascades
    // never run (an effect keeps a removed media id and is then not playable).
    sql.Append(", FOREIGN KEY (mediaid) REFERENCES qxmedia_media (id) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(
        ", FOREIGN KEY (currencyid) REFERENCES qxloyalty_currency (currencyid) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

void cQXSfx_Sfx::CopyColumns(int32 storedVersion, cZKString& out) {
    out.Append(" sfxid");
    out.Append(",isenabled");
    out.Append(",suffix");
    out.Append(",mediaid");
    out.Append(",currencyid");
    out.Append(",cost");
    if (storedVersion < 2) return;
    out.Append(",isrestricted");
    out.Append(",adjustvolume");
    out.Append(",playcount");
}

bool cQXSfx_Sfx::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxsfx_sfx"), GetCreateText(), kDefaultVersion,
                                     &cQXSfx_Sfx::CopyColumns);
}

// --- Loads and lists ----------------------------------------------------------------------------

namespace {
// Runs the one-row select Q with `key` set on its request; copies the row into `rec`.
template <class Q, class Set>
bool SelectOne(cQXSfx_Sfx& rec, const char* label, Set&& key) {
    return qxdb::RunOnDatabase<Q>(
        label, [&key](Q& q) { key(q.mReq); }, [&rec](Q& q) { rec = q.mRsp; });
}
}  // namespace

bool cQXSfx_Sfx::SelectById(uint32 id) {
    if (id == 0) return false;
    return SelectOne<cDBQuerySelectById_Sfx>(*this, "cDBQuerySelectById_Sfx",
                                             [id](cQXSfx_Sfx& r) { r.mSfxId.Set(id); });
}

bool cQXSfx_Sfx::SelectByMediaId(uint32 mediaId) {
    if (mediaId == 0) return false;
    return SelectOne<cDBQuerySelectByMediaId_Sfx>(*this, "cDBQuerySelectByMediaId_Sfx",
                                                  [mediaId](cQXSfx_Sfx& r) { r.mMediaId.Set(mediaId); });
}

bool cQXSfx_Sfx::SelectBySuffix(const cZKString& suffix, const std::function<void()>& found) {
    // A name longer than the column can name no effect.
    if (suffix.Length() > static_cast<size_t>(kSuffixBytes)) return false;
    const bool ok = SelectOne<cDBQuerySelectBySuffix_Sfx>(*this, "cDBQuerySelectBySuffix_Sfx",
                                                          [&suffix](cQXSfx_Sfx& r) { r.mSuffix.Set(suffix); });
    if (ok && found) found();
    return ok;
}

bool cQXSfx_Sfx::SelectAll(const cDBPredicate& predicate, const std::function<bool()>& perRow) {
    uint32 count = 0;
    const bool any = qxdb::SelectPage<cDBQuerySelectCount_Sfx, cDBQuerySelectAll_Sfx>(
        "cDBQuerySelectCount_Sfx", "cDBQuerySelectAll_Sfx", predicate, &count, perRow,
        [this](cDBQuerySelectAll_Sfx& q) { *this = q.mRec; });
    mRecordCount = static_cast<int32>(count);
    return any;
}

// --- Changes ------------------------------------------------------------------------------------

bool cQXSfx_Sfx::Save() {
    if (mSfxId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Sfx>(
            "cDBQueryInsert_Sfx", [this](cDBQueryInsert_Sfx& q) { q.mRec = *this; },
            [this](cDBQueryInsert_Sfx& q) { mSfxId.Set(q.mRec.mSfxId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Sfx>("cDBQueryUpdate_Sfx", [this](cDBQueryUpdate_Sfx& q) { q.mReq = *this; });
}

bool cQXSfx_Sfx::UpdateMedia() {
    if (mSfxId.IsNull()) return false;
    return qxdb::RunOnDatabase<cDBQueryUpdateMedia_Sfx>("cDBQueryUpdateMedia_Sfx", [this](cDBQueryUpdateMedia_Sfx& q) {
        q.mReq.mSfxId = mSfxId;
        q.mReq.mMediaId = mMediaId;
    });
}

bool cQXSfx_Sfx::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Sfx>("cDBQueryDelete_Sfx",
                                                   [id](cDBQueryDelete_Sfx& q) { q.mRec.mSfxId.Set(id); });
}

// --- Media, forms and JSON ----------------------------------------------------------------------

std::string cQXSfx_Sfx::GetMediaPath() const {
    if (mMediaId.Get() == 0) return std::string();
    tAutoRefCount<cMedia> media(new ZK_NEW(kMemDatabase, "cMedia") cMedia());
    if (media.Get() == nullptr || !media->SelectById(mMediaId.Get())) return std::string();
    return cMedia::LocalFile(media->mFilename.Get());
}

bool cQXSfx_Sfx::ToJson(Json::Value& object) const {
    object["id"] = mSfxId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["isrestricted"] = mIsRestricted.Get();
    object["suffix"] = TextOf(mSuffix.Get());
    object["mediaid"] = mMediaId.Get();
    object["currencyId"] = mCurrencyId.Get();
    object["currencyCost"] = mCost.Get();
    object["adjustvolume"] = mAdjustVolume.Get();
    object["playcount"] = mPlayCount.Get();
    return true;
}

bool cQXSfx_Sfx::ToJsonCells(Json::Value& array) const {
    array.append(Mark(mIsEnabled.Get()));
    array.append(Mark(mIsRestricted.Get()));
    array.append(TextOf(mSuffix.Get()));
    // The sound by its file's name, as its upload field shows it: the streamer never sees ids.
    if (mMediaId.Get() == 0) {
        array.append("None");
    } else {
        cMedia media;
        Json::Value file(Json::objectValue);
        if (media.SelectById(mMediaId.Get())) media.ToUploadJson(file);
        array.append(qxweb::EscapeText(file["name"].asString().c_str(), false));
    }
    if (mCurrencyId.Get() == 0) {
        array.append("None");
    } else {
        tAutoRefCount<cIQXAccount> account = FindQXAccount();
        array.append(account.Get() != nullptr ? TextOf(account->GetCurrencyName(mCurrencyId.Get())) : "");
    }
    array.append(mCost.Get());
    return true;
}

bool cQXSfx_Sfx::FromConfig(cIConfig& form) {
    mIsEnabled.Set(form.GetBool(Key("isenabled"), false));
    mIsRestricted.Set(form.GetBool(Key("isrestricted"), false));
    mSuffix.Set(form.GetString(Key("suffix")));
    mMediaId.Set(form.GetUint32(Key("mediaid"), 0));
    mCurrencyId.Set(form.GetUint32(Key("currencyId"), 0));
    mCost.Set(form.GetUint32(Key("currencyCost"), 0));
    mAdjustVolume.Set(static_cast<float>(form.GetUint32(Key("adjustvolume"), 0)));
    return true;
}
