/*
 * Stores the rules for awarding currency in the qxloyalty_grant table: who qualifies, for what
 * event, how much and with what period. The methods work on the object itself, so a select
 * overwrites its fields with the fetched row, and a caller that needs earlier values has to copy
 * them first. An edit loads the grant by id, applies FromConfig and calls Save. For display, codes
 * and ids are turned into readable names.
 */
#include "qxloyalty_grant_model.h"

#include "qxdatabase.h"
#include "qxkeys.h"
#include "qxloyalty_currency_model.h"
#include "qxloyalty_grant_queries.h"
#include "qxuserlevels.h"
#include "zkprofileman.h"

namespace {
// Form field names specific to grants; the enabled flag and currency id use shared keys instead.
const cAssetKey kKeyViewerType = cAssetKey::FromText("viewertype");
const cAssetKey kKeyGrantType = cAssetKey::FromText("granttype");
const cAssetKey kKeyAward = cAssetKey::FromText("award");
const cAssetKey kKeyPeriod = cAssetKey::FromText("period");
}  // namespace

// Maps a grant type code to its display text. A code outside the listed ones reads as Disabled, so
// the result is never null. The texts are string literals: they stay valid for the whole run and
// must not be freed.
const char* GetGrantTypeName(uint32 code) {
    switch (code) {
        case kPeriodicGrant: return "Lurking in channel";
        case kFirstVisitGrant: return "First Visit";
        case kFirstFollowGrant: return "First Follow";
        case kFirstSubGrant: return "First Sub";
        case kModGrant: return "Upon becoming a mod";
        case kHostGrant: return "Upon each host (once per day)";
        case kDonationGrant: return "Upon donation";
        case kActiveStreakGrant: return "Active Streak";
        case kReferralGrant: return "Referral";
        default: return "Disabled";
    }
}

// mCount is not copied, so the total that SelectAll stores in this object survives the assignment
// of the rows.
cQXLoyalty_Grant& cQXLoyalty_Grant::operator=(const cQXLoyalty_Grant& other) {
    if (this == &other) return *this;
    mGrantId = other.mGrantId;
    mIsEnabled = other.mIsEnabled;
    mCurrencyId = other.mCurrencyId;
    mViewerType = other.mViewerType;
    mGrantType = other.mGrantType;
    mAward = other.mAward;
    mPeriod = other.mPeriod;
    return *this;
}

cZKString cQXLoyalty_Grant::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxloyalty_grant");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("  grantid INTEGER PRIMARY KEY ");
    sql.Append(", isenabled INTEGER NOT NULL ");
    sql.Append(", currencyid INTEGER NOT NULL ");
    sql.Append(", viewertype INTEGER NOT NULL");
    sql.Append(", granttype INTEGER NOT NULL ");
    // Award and period may be NULL in the table, unlike the columns above.
    sql.Append(", award INTEGER");
    sql.Append(", period INTEGER");
    sql.Append(")");
    return sql;
}

void cQXLoyalty_Grant::ColumnList(int32, cZKString& out) {
    out.Append(" grantid");
    out.Append(",isenabled");
    out.Append(",currencyid");
    out.Append(",viewertype");
    out.Append(",granttype");
    out.Append(",award");
    out.Append(",period");
}

bool cQXLoyalty_Grant::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxloyalty_grant"), GetCreateText(), kDefaultVersion,
                                     &cQXLoyalty_Grant::ColumnList);
}

// The currencyId key has a capital I, while the table column is lower case. Codes are given as
// numbers here; ToJsonCells gives their names.
bool cQXLoyalty_Grant::ToJson(Json::Value& object) {
    object["id"] = mGrantId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["currencyId"] = mCurrencyId.Get();
    object["viewertype"] = mViewerType.Get();
    object["granttype"] = mGrantType.Get();
    object["award"] = mAward.Get();
    object["period"] = mPeriod.Get();
    return true;
}

bool cQXLoyalty_Grant::ToJsonCells(Json::Value& array) {
    // The flag is written as an HTML character reference, a check mark or a cross, so the page has
    // to insert this cell as HTML for the symbol to appear.
    array.append(mIsEnabled.Get() ? "&#x2714;" : "&#x2718;");
    // The cell stays when the currency is gone, so the later cells keep their columns.
    cQXLoyalty_Currency currency;
    array.append(cQXLoyalty_Currency::SelectByCurrencyId(currency, mCurrencyId.Get()) ? currency.mName.c_str() : "");
    array.append(GetUserLevelName(mViewerType.Get()));
    array.append(GetGrantTypeName(mGrantType.Get()));
    array.append(mAward.Get());
    array.append(mPeriod.Get());
    return true;
}

// Missing numbers become 0 and a missing enabled flag becomes false, so a grant has to be switched
// on explicitly. The grant id is left alone, which lets Save update a grant that was loaded first.
bool cQXLoyalty_Grant::FromConfig(cIConfig& form) {
    mIsEnabled.Set(form.GetBool(kKey_isenabled, false));
    mCurrencyId.Set(form.GetUint32(kKey_currencyId, 0));
    mViewerType.Set(form.GetUint32(kKeyViewerType, 0));
    mGrantType.Set(form.GetUint32(kKeyGrantType, 0));
    mAward.Set(form.GetUint32(kKeyAward, 0));
    mPeriod.Set(form.GetUint32(kKeyPeriod, 0));
    return true;
}

// The id goes into the request and not into this object, so a refused id of 0 leaves the fields
// unchanged.
bool cQXLoyalty_Grant::SelectByGrantId(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByGrantId_Grant>(
        "cDBQuerySelectByGrantId_Grant", [id](auto& q) { q.mReq.mGrantId.Set(id); },
        [this](auto& q) { *this = q.mRsp; });
}

bool cQXLoyalty_Grant::SelectAll(const cDBPredicate& predicate, std::function<bool()> callback) {
    if (!callback) return false;
    // The page gets a pointer to this object's mCount for the total, while rows are assigned to
    // the object itself. The outcome is reported through the return value.
    return qxdb::SelectPage<cDBQuerySelectCount_Grant, cDBQuerySelectAll_Grant>(
        "cDBQuerySelectCount_Grant", "cDBQuerySelectAll_Grant", predicate, &mCount, callback,
        [this](cDBQuerySelectAll_Grant& q) { *this = q.mReq; });
}

// Visits the grants of one type. The callback takes no argument, so the current row is read from
// this object. With the default grant, which has type 1, asking for type 1 would reach it; type 0
// is refused without a query.
bool cQXLoyalty_Grant::SelectAllByGrantType(uint32 grantType, std::function<void()> callback) {
    ZK_PROFILE(cQXLoyalty_Update_cQXLoyalty_Grant);
    if (grantType == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByGrantType_Grant>(
        "cDBQuerySelectAllByGrantType_Grant", [grantType](auto& q) { q.mReq.mGrantType.Set(grantType); },
        qxdb::EveryRow(std::move(callback)), [this](auto& q) { *this = q.mRsp; });
}

bool cQXLoyalty_Grant::SelectAllByCurrencyId(uint32 currencyId, std::function<void()> callback) {
    mCurrencyId.Set(currencyId);
    // The whole object is sent as the request, with the currency id just set as the key. The rows
    // then replace its fields, so mCurrencyId and the rest hold fetched values afterwards.
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByCurrencyId_Grant>(
        "cDBQuerySelectAllByCurrencyId_Grant", [this](auto& q) { q.mReq = *this; },
        qxdb::EveryRow(std::move(callback)), [this](auto& q) { *this = q.mRsp; });
}

bool cQXLoyalty_Grant::Save() {
    if (mGrantId.IsNull()) {
        // Only the id is taken back after the insert; the other fields already hold what was sent.
        return qxdb::RunOnDatabase<cDBQueryInsert_Grant>(
            "cDBQueryInsert_Grant", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mGrantId.Set(q.mReq.mGrantId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Grant>("cDBQueryUpdate_Grant", "cQXLoyalty_Grant::Save",
                                                           [this](auto& q) { q.mReq = *this; });
}

// Works from the id passed in and does not touch this object's fields, so a grant held in memory
// keeps its id after its row is deleted.
bool cQXLoyalty_Grant::Delete(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_QXLoyalty_Grant>("cDBQueryDelete_QXLoyalty_Grant",
                                                               [id](auto& q) { q.mRec.mGrantId.Set(id); });
}
