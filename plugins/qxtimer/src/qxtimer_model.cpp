#include "qxtimer_model.h"

#include "qxdatabase.h"
#include "qxtimer_queries.h"
#include "vqhttpd.h"

using qxtimer::Key;

namespace {
// A text column copied through the setter, so the width rule holds for the target.
template <class B>
void CopyText(B& to, const B& from) {
    to.Set(from.Get());
}
}  // namespace

cQXTimer_Timer& cQXTimer_Timer::operator=(const cQXTimer_Timer& other) {
    if (this == &other) return *this;
    mId = other.mId;
    CopyText(mName, other.mName);
    mTimerType = other.mTimerType;
    mIsEnabled = other.mIsEnabled;
    mPeriod = other.mPeriod;
    CopyText(mMsgRunning, other.mMsgRunning);
    CopyText(mMsgStopped, other.mMsgStopped);
    mX = other.mX;
    mY = other.mY;
    CopyText(mFontFamily, other.mFontFamily);
    mFontSize = other.mFontSize;
    CopyText(mFillStyle, other.mFillStyle);
    CopyText(mStrokeStyle, other.mStrokeStyle);
    mStrokeWidth = other.mStrokeWidth;
    mTrigger = other.mTrigger;
    CopyText(mTriggerParam, other.mTriggerParam);
    mOnExpiryCommandId = other.mOnExpiryCommandId;
    return *this;
}

cZKString cQXTimer_Timer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxtimer_timer");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append("id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.AppendFormat(", name VARCHAR (%d) NOT NULL", kNameBytes);
    sql.Append(", timertype INTEGER");
    sql.Append(", isenabled INTEGER");
    sql.Append(", period INTEGER");
    sql.AppendFormat(", msgrunning VARCHAR (%d)", kMsgBytes);
    sql.AppendFormat(", msgstopped VARCHAR (%d)", kMsgBytes);
    sql.Append(", x INTEGER");
    sql.Append(", y INTEGER");
    sql.AppendFormat(", fontfamily VARCHAR (%d)", kFontBytes);
    sql.Append(", fontsize INTEGER");
    sql.AppendFormat(", fillstyle VARCHAR (%d)", kStyleBytes);
    sql.AppendFormat(", strokestyle VARCHAR (%d)", kStyleBytes);
    sql.Append(", strokewidth INTEGER");
    sql.Append(", trigger INTEGER");
    sql.Append(", onexpirycommandid INTEGER DEFAULT 0");
    sql.AppendFormat(", triggerparam VARCHAR (%d)", kTriggerParamBytes);
    sql.Append(", FOREIGN KEY (onexpirycommandid) REFERENCES qxcmds_cmd (id) ON UPDATE CASCADE ON DELETE SET DEFAULT");
    sql.Append(")");
    return sql;
}

void cQXTimer_Timer::ColumnList(int32 storedVersion, cZKString& out) {
    for (const char* piece : {" id", ",name", ",timertype", ",isenabled", ",period", ",msgrunning", ",msgstopped", ",x",
                              ",y", ",fontfamily", ",fontsize", ",fillstyle", ",strokestyle", ",strokewidth", ",trigger",
                              ",onexpirycommandid"})
        out.Append(piece);
    // Version 1 had no trigger parameter; an untagged definition (read as 2) has it.
    if (storedVersion <= 0 || storedVersion >= 2) out.Append(",triggerparam");
}

bool cQXTimer_Timer::CreateTable(cIDBConnection* connection) {
    ZKDB::CreateOrUpdateTable(connection, cZKString("qxtimer_timer"), GetCreateText(), kUntaggedVersion,
                              &cQXTimer_Timer::ColumnList);
    return true;
}

const char* cQXTimer_Timer::GetTypeName(uint32 type) {
    switch (type) {
        case kTimerTypeStopwatch: return "Stopwatch";
        case kTimerTypeCountdown: return "Countdown";
        case kTimerTypePeriodic: return "Periodic";
        case kTimerTypeStep: return "Step";
        default: return "None";
    }
}

bool cQXTimer_Timer::ToOverlayJson(Json::Value& message) const {
    if (!mDirty || mDisplay.Length() == 0) return false;
    Json::Value text(Json::objectValue);
    text["text"] = mDisplay.GetString();
    text["x"] = mX.Get();
    text["y"] = mY.Get();
    text["fontFamily"] = mFontFamily.c_str();
    text["fontSize"] = mFontSize.Get();
    text["fillStyle"] = mFillStyle.c_str();
    text["strokeStyle"] = mStrokeStyle.c_str();
    text["strokeWidth"] = mStrokeWidth.Get();
    text["fromCenter"] = false;
    message["id"] = mId.Get();
    if (mTimerType.Get() == kTimerTypeStep)
        message["duration"] = 0;
    else
        message["duration"] = 1999u;
    message["txt"] = text;
    return true;
}

bool cQXTimer_Timer::ToJson(Json::Value& object) const {
    object["id"] = mId.Get();
    object["name"] = mName.c_str();
    object["timerTypeId"] = mTimerType.Get();
    object["isenabled"] = mIsEnabled.Get();
    object["period"] = mPeriod.Get();
    object["msgRunning"] = mMsgRunning.c_str();
    object["msgStopped"] = mMsgStopped.c_str();
    object["xPos"] = mX.Get();
    object["yPos"] = mY.Get();
    object["fontFamily"] = mFontFamily.c_str();
    object["fontSize"] = mFontSize.Get();
    object["fillStyle"] = mFillStyle.c_str();
    object["strokeStyle"] = mStrokeStyle.c_str();
    object["strokeWidth"] = mStrokeWidth.Get();
    object["triggerId"] = mTrigger.Get();
    object["triggerparam"] = mTriggerParam.c_str();
    object["onexpirycommandid"] = mOnExpiryCommandId.Get();
    return true;
}

bool cQXTimer_Timer::FromConfig(cIConfig* form) {
    if (form == nullptr) return true;
    mName.Set(form->GetString(Key("name")));
    mTimerType.Set(form->GetUint32(Key("timerTypeId"), 0));
    mIsEnabled.Set(form->GetBool(Key("isenabled"), false));
    mPeriod.Set(form->GetUint32(Key("period"), 0));
    mMsgRunning.Set(form->GetString(Key("msgRunning")));
    mMsgStopped.Set(form->GetString(Key("msgStopped")));
    mX.Set(form->GetUint32(Key("xPos"), 0));
    mY.Set(form->GetUint32(Key("yPos"), 0));
    mFontFamily.Set(form->GetString(Key("fontFamily")));
    mFontSize.Set(form->GetUint32(Key("fontSize"), 0));
    mFillStyle.Set(form->GetString(Key("fillStyle")));
    mStrokeStyle.Set(form->GetString(Key("strokeStyle")));
    mStrokeWidth.Set(form->GetUint32(Key("strokeWidth"), 0));
    mTrigger.Set(form->GetUint32(Key("triggerId"), 0));
    mTriggerParam.Set(form->GetString(Key("triggerparam")));
    mOnExpiryCommandId.Set(form->GetUint32(Key("onexpirycommandid"), 0));
    return true;
}

bool cQXTimer_Timer::ToJsonCells(Json::Value& cells) const {
    cells.append(mId.Get());
    cells.append(mIsEnabled.Get() ? "&#x2714;" : "&#x2718;");
    // The grid shows cells as markup.
    cells.append(ZKNet::HtmlEscape(mName.Get()).GetString());
    cells.append(GetTypeName(mTimerType.Get()));
    cells.append(mPeriod.Get());
    return true;
}

bool cQXTimer_Timer::HasOverflow() const {
    return mName.IsOverflow() || mMsgRunning.IsOverflow() || mMsgStopped.IsOverflow() || mFontFamily.IsOverflow() ||
           mFillStyle.IsOverflow() || mStrokeStyle.IsOverflow() || mTriggerParam.IsOverflow();
}

bool cQXTimer_Timer::SelectById(uint32 id) {
    if (id == 0 || qxdb::FindDatabase().Get() == nullptr) return false;
    mId.Set(id);
    return qxdb::RunOnDatabase<cDBQuerySelectById_Timer>(
        "cDBQuerySelectById_Timer", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { *this = q.mRes; });
}

bool cQXTimer_Timer::SelectByName(const cZKString& name) {
    if (name.Length() == 0 || qxdb::FindDatabase().Get() == nullptr) return false;
    mName.Set(name);
    // A name longer than the column matches no row.
    if (mName.IsOverflow()) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByName_Timer>(
        "cDBQuerySelectByName_Timer", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { *this = q.mRes; });
}

bool cQXTimer_Timer::SelectAllByTrigger(uint32 trigger, const std::function<bool()>& onRow) {
    if (trigger == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByTrigger_Timer>(
        "cDBQuerySelectAllByTrigger_Timer", [trigger](auto& q) { q.mRec.mTrigger.Set(trigger); }, onRow,
        [this](auto& q) { *this = q.mRes; });
}

bool cQXTimer_Timer::SelectAllByTriggerParam(uint32 trigger, const cZKString& param, bool notEqual,
                                             const std::function<bool()>& onRow) {
    if (trigger == 0 || param.Length() == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByTriggerParam_Timer>(
        "cDBQuerySelectAllByTriggerParam_Timer",
        [&](auto& q) {
            q.mRec.mTrigger.Set(trigger);
            q.mRec.mTriggerParam.Set(param);
            q.mNotEqual = notEqual;
        },
        onRow, [this](auto& q) { *this = q.mRes; });
}

bool cQXTimer_Timer::SelectAll(const cDBPredicate& predicate, const std::function<bool()>& onRow) {
    mCount = 0;
    return qxdb::SelectPage<cDBQuerySelectCount_Timer, cDBQuerySelectAll_Timer>(
        "cDBQuerySelectCount_Timer", "cDBQuerySelectAll_Timer", predicate, &mCount, onRow,
        [this](cDBQuerySelectAll_Timer& q) { *this = q.mRec; });
}

uint32 cQXTimer_Timer::Count() {
    uint32 count = 0;
    qxdb::RunOnDatabase<cDBQuerySelectCount_Timer>(
        "cDBQuerySelectCount_Timer", [](auto&) {}, [&count](auto& q) { count = q.mCount.Get(); });
    return count;
}

bool cQXTimer_Timer::Save() {
    if (mId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Timer>(
            "cDBQueryInsert_Timer", [this](auto& q) { q.mRec = *this; }, [this](auto& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Timer>("cDBQueryUpdate_Timer", [this](auto& q) { q.mRec = *this; });
}

bool cQXTimer_Timer::DeleteById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Timer>("cDBQueryDelete_Timer", [id](auto& q) { q.mRec.mId.Set(id); });
}

bool operator==(const tAutoRefCount<cQXTimer_Timer>& timer, uint32 id) {
    return timer.Get() != nullptr && timer->mId.Get() == id;
}
