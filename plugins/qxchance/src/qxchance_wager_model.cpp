#include "qxchance_wager_model.h"

#include "qxchance_wager_queries.h"
#include "qxdatabase.h"
#include "zklog.h"

cQXChance_Wager& cQXChance_Wager::operator=(const cQXChance_Wager& other) {
    if (this == &other) return *this;
    mWagerId = other.mWagerId;
    mIsEnabled = other.mIsEnabled;
    mName.Set(other.mName.Get());
    mType = other.mType;
    mTypeParam = other.mTypeParam;
    mCurrencyId = other.mCurrencyId;
    mMinBet = other.mMinBet;
    mMaxBet = other.mMaxBet;
    mAddedTs = other.mAddedTs;
    mWon = other.mWon;
    mLost = other.mLost;
    mDraw = other.mDraw;
    mPlaced = other.mPlaced;
    mLastPlacedTs = other.mLastPlacedTs;
    return *this;
}

cZKString cQXChance_Wager::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxchance_wager");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("  wagerid INTEGER PRIMARY KEY");
    sql.Append(", isenabled INTEGER NOT NULL");
    sql.AppendFormat(", name VARCHAR (%d) COLLATE NOCASE", kNameBytes);
    for (const char* piece : {", type INTEGER", ", typeparam INTEGER", ", currencyid INTEGER", ", minbet INTEGER",
                              ", maxbet INTEGER", ", addedts DATETIME", ", won INTEGER", ", lost INTEGER",
                              ", draw INTEGER", ", placed INTEGER", ", lastplacedts DATETIME"})
        sql.Append(piece);
    sql.Append(")");
    return sql;
}

void cQXChance_Wager::ColumnList(int32, cZKString& out) {
    for (const char* piece : {" wagerid", ",isenabled", ",name", ",type", ",typeparam", ",currencyid", ",minbet",
                              ",maxbet", ",addedts", ",won", ",lost", ",draw", ",placed", ",lastplacedts"})
        out.Append(piece);
}

bool cQXChance_Wager::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxchance_wager"), GetCreateText(), kDefaultVersion,
                                     &cQXChance_Wager::ColumnList);
}

bool cQXChance_Wager::CreateOutcomeTable(cIDBConnection*) { return true; }

bool cQXChance_Wager::SelectById(uint32 id) {
    if (qxdb::FindDatabase().Get() == nullptr) return false;
    mWagerId.Set(id);
    return qxdb::RunOnDatabase<cDBQuerySelectById_Wager>(
        "cDBQuerySelectById_Wager", [this](auto& q) { q.mReq = *this; }, [this](auto& q) { *this = q.mRsp; });
}

bool cQXChance_Wager::SelectByName(const cZKString& name) {
    if (qxdb::FindDatabase().Get() == nullptr) return false;
    mName.Set(name);
    if (mName.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXChance_Wager::SelectByName - the name is longer than %d bytes; not looked up", kNameBytes);
        return false;
    }
    return qxdb::RunOnDatabase<cDBQuerySelectByName_Wager>(
        "cDBQuerySelectByName_Wager", [this](auto& q) { q.mReq = *this; }, [this](auto& q) { *this = q.mRsp; });
}

bool cQXChance_Wager::SelectAll(const cDBPredicate& predicate, std::function<bool()> callback) {
    if (!callback) return false;
    return qxdb::SelectPage<cDBQuerySelectCount_Wager, cDBQuerySelectAll_Wager>(
        "cDBQuerySelectCount_Wager", "cDBQuerySelectAll_Wager", predicate, &mCount, callback,
        [this](cDBQuerySelectAll_Wager& q) { *this = q.mReq; });
}

bool cQXChance_Wager::Save() {
    if (mName.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXChance_Wager::Save(%u) - the name is longer than %d bytes; not saved", mWagerId.Get(),
              kNameBytes);
        return false;
    }
    if (mWagerId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Wager>(
            "cDBQueryInsert_Wager", [this](auto& q) { q.mReq = *this; },
            [this](auto& q) { mWagerId.Set(q.mReq.mWagerId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Wager>("cDBQueryUpdate_Wager", "cQXChance_Wager::Save",
                                                           [this](auto& q) { q.mReq = *this; });
}

bool cQXChance_Wager::ToJson(Json::Value& object) {
    object["id"] = mWagerId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["name"] = mName.c_str();
    object["type"] = mType.Get();
    object["typeparam"] = mTypeParam.Get();
    object["currencyid"] = mCurrencyId.Get();
    object["minbet"] = mMinBet.Get();
    object["maxbet"] = mMaxBet.Get();
    object["addedts"] = mAddedTs.c_str();
    object["won"] = mWon.Get();
    object["lost"] = mLost.Get();
    object["draw"] = mDraw.Get();
    object["placed"] = mPlaced.Get();
    object["lastplacedts"] = mLastPlacedTs.c_str();
    return true;
}

bool cQXChance_Wager::ToJsonCells(Json::Value& array) {
    array.append(mIsEnabled.Get() ? "&#x2714;" : "&#x2718;");
    array.append(mName.c_str());
    return true;
}
