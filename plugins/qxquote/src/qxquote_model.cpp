#include "qxquote_model.h"

#include "qxquote_queries.h"
#include "zklog.h"

cQXQuote_Quote& cQXQuote_Quote::operator=(const cQXQuote_Quote& other) {
    if (this == &other) return *this;
    mQuoteId.Set(other.mQuoteId.Get());
    mIsEnabled.Set(other.mIsEnabled.Get());
    mQuote.Set(other.mQuote.Get());
    mLastSeenTs = other.mLastSeenTs;
    mSeenCount.Set(other.mSeenCount.Get());
    mAddedByViewerId.Set(other.mAddedByViewerId.Get());
    mAddedTs = other.mAddedTs;
    return *this;
}

cZKString cQXQuote_Quote::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxquote_quote");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" quoteid INTEGER PRIMARY KEY");
    sql.Append(",isenabled INTEGER NOT NULL");
    sql.AppendFormat(",quote VARCHAR (%d)", kQuoteBytes);
    sql.Append(",lastseents DATETIME");
    sql.Append(",seencount INTEGER");
    sql.Append(",addedbyviewerid INTEGER");
    sql.Append(",addedts DATETIME");
    sql.Append(")");
    return sql;
}

void cQXQuote_Quote::ColumnList(int32, cZKString& out) {
    for (const char* piece : {" quoteid", ",isenabled", ",quote", ",lastseents", ",seencount", ",addedbyviewerid",
                              ",addedts"})
        out.Append(piece);
}

bool cQXQuote_Quote::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxquote_quote"), GetCreateText(), kDefaultVersion,
                                     &cQXQuote_Quote::ColumnList);
}

bool cQXQuote_Quote::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectById_Quote>(
        "cDBQuerySelectById_Quote", [id](auto& q) { q.mRec.mQuoteId.Set(id); }, [this](auto& q) { *this = q.mRsp; });
}

bool cQXQuote_Quote::SelectRandom() {
    return qxdb::RunOnDatabase<cDBQuerySelectRandom_Quote>(
        "cDBQuerySelectRandom_Quote", [](auto&) {}, [this](auto& q) { *this = q.mRsp; });
}

bool cQXQuote_Quote::SelectRandomEnabled() {
    return qxdb::RunOnDatabase<cDBQuerySelectRandomEnabled_Quote>(
        "cDBQuerySelectRandomEnabled_Quote", [](auto&) {}, [this](auto& q) { *this = q.mRsp; });
}

bool cQXQuote_Quote::SelectAll(const std::function<void()>& callback) {
    return qxdb::WalkOnDatabase<cDBQuerySelectAll_Quote>("cDBQuerySelectAll_Quote", [](auto&) {},
                                                         qxdb::EveryRow(callback),
                                                         [this](cDBQuerySelectAll_Quote& q) { *this = q.mRsp; });
}

bool cQXQuote_Quote::Save() {
    if (mQuote.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXQuote_Quote::Save(%u) - the quote is longer than %d bytes; not saved",
              mQuoteId.IsNull() ? 0u : mQuoteId.Get(), kQuoteBytes);
        return false;
    }
    if (mQuoteId.IsNull()) {
        const bool saved = qxdb::RunOnDatabase<cDBQueryInsert_Quote>(
            "cDBQueryInsert_Quote", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mQuoteId.Set(q.mRec.mQuoteId.Get()); });
        // The database set the time of adding; the record shows the stored one.
        if (saved) SelectById(mQuoteId.Get());
        return saved;
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Quote>("cDBQueryUpdate_Quote", "cQXQuote_Quote::Save",
                                                           [this](auto& q) { q.mRec = *this; });
}

bool cQXQuote_Quote::DeleteById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Quote>("cDBQueryDelete_Quote",
                                                     [id](auto& q) { q.mRec.mQuoteId.Set(id); });
}

bool cQXQuote_Quote::FromConfig(cIConfig& form) {
    // What the form leaves out keeps its value (a new quote's: off and empty).
    const cAssetKey enabled = cAssetKey::FromText("isenabled"), text = cAssetKey::FromText("quote");
    if (form.IsSwitchPresent(enabled) || mQuoteId.IsNull()) mIsEnabled.Set(form.GetBool(enabled, false));
    if (form.IsSwitchPresent(text) || mQuoteId.IsNull()) mQuote.Set(form.GetString(text));
    return true;
}

bool cQXQuote_Quote::ToJson(Json::Value& object) {
    object["id"] = mQuoteId.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["quote"] = mQuote.c_str();
    object["lastseents"] = mLastSeenTs.c_str();
    object["seencount"] = mSeenCount.Get();
    object["addedbyviewerid"] = mAddedByViewerId.Get();
    object["addedts"] = mAddedTs.c_str();
    return true;
}
