#include "qxcmds_event.h"

#include <atomic>

#include <json/reader.h>

#include <memory>
#include <string>

#include "qxcmds_event_queries.h"
#include "qxcmds_model.h"
#include "qxdatabase.h"
#include "vqhttpd.h"
#include "zklog.h"

namespace {

const char* const kEventNames[kQXEventKindCount] = {
    "On Chat",           "On Viewer FirstChat",   "On Viewer Follow",         "On Viewer Cheer",
    "On Viewer Donation", "On Viewer Sub",        "On Viewer Unfollow",       "On Moderation",
    "On Hosted",         "On Hosting",            "On AutoHosted",            "On Unhosted",
    "On Unhosting",      "On OBSSceneChanged",    "On Channel Join",          "On Channel Part",
    "On OBSSceneChange TO x", "On OBSSceneChange FROM x", "On Application Initialized",
};
const char* const kLaunchNames[kQXLaunchCount] = {"Immediate", "Delay by N Seconds"};

const char* const kRoleMembers[] = {"forFollow", "forMod", "forStreamer", "forSub", "forViewer"};
// Form key suffix -> member of "hit".
const char* const kHitMembers[][2] = {
    {"condition[hitper]", "per"},           {"condition[hitperhour]", "perhour"}, {"condition[hitperday]", "perday"},
    {"condition[hitperdow]", "perdow"},     {"condition[hitpermonth]", "permonth"},
};

// A text of the form read as a number the way the forms send them (0 for anything else).
uint32 FormNumber(const Json::Value& v) {
    if (v.isUInt()) return v.asUInt();
    if (v.isInt() && v.asInt() == -1) return 0xFFFFFFFFu;
    if (!v.isString()) return 0;
    if (v.asString() == "-1") return 0xFFFFFFFFu;
    return cZKString(v.asCString()).ToUint32(10);
}

bool ParseObject(const cZKString& text, Json::Value& out) {
    out = Json::Value(Json::objectValue);
    if (text.Length() == 0) return true;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.GetString(), text.GetString() + text.Length(), &parsed, &errors) || !parsed.isObject())
        return false;
    out.swap(parsed);
    return true;
}

// Whole-name equality ignoring ASCII case (the string class's case-free comparison accepts a
// prefix).
bool SameName(const cZKString& a, const cZKString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || a.Compare(b, cZKString::kNoCase) == 0);
}

}  // namespace

cQXCmds_Event::cQXCmds_Event() : mCount(0) {
    mId.Set(kNewId);
    mId.SetNull();
}

cQXCmds_Event::cQXCmds_Event(const cQXCmds_Event& other) : tAtomicUnknown<cIDBBinding>(), mCount(0) {
    *this = other;
}

cQXCmds_Event& cQXCmds_Event::operator=(const cQXCmds_Event& other) {
    if (this == &other) return *this;
    mId.Set(other.mId.Get());
    if (other.mId.mIsNull) mId.SetNull();
    mEnabled = other.mEnabled;
    mEvent = other.mEvent;
    mLaunch = other.mLaunch;
    mCondition.Set(other.mCondition.Get());
    mCmd = other.mCmd;
    mExecutionCount = other.mExecutionCount;
    mExecutionTs = other.mExecutionTs;
    return *this;
}

// --- Table --------------------------------------------------------------------------------------

cZKString cQXCmds_Event::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxcmds_event");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" id INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(", enabled TINYINT");
    sql.Append(", event INTEGER");
    sql.Append(", launch INTEGER");
    sql.AppendFormat(", condition VARCHAR (%d) NOT NULL COLLATE NOCASE", kConditionBytes);
    sql.Append(", cmd INTEGER");
    sql.Append(", executioncount INTEGER");
    sql.Append(", executionts DATETIME");
    sql.Append(")");
    return sql;
}

void cQXCmds_Event::GetUpgradeColumns(int32, cZKString& list) {
    list.Append(" id,enabled,event,launch,condition,cmd,executioncount,executionts");
}

namespace {
// Bumped before every write that may change the number of rows: a rolled-back or failed one
// counts too, which only costs one more count.
std::atomic<uint64> gEventWrites{0};
}  // namespace

uint64 cQXCmds_Event::WriteCount() { return gEventWrites.load(std::memory_order_acquire); }

bool cQXCmds_Event::CreateTable(cIDBConnection* connection) {
    gEventWrites.fetch_add(1, std::memory_order_acq_rel);
    ZKDB::CreateOrUpdateTable(connection, cZKString("qxcmds_event"), GetCreateText(), kUntaggedVersion,
                              &cQXCmds_Event::GetUpgradeColumns);
    return true;
}

cDBPredicate cQXCmds_Event::GridPredicate(cIConfig& form) {
    return cDBPredicate(form, {"id", "enabled", "event", "launch", "condition", "cmd", "executioncount", "executionts"});
}

// --- Rows ---------------------------------------------------------------------------------------

bool cQXCmds_Event::SelectById(uint32 id) {
    if (id == 0) return false;
    mId.Set(id);
    return qxdb::RunOnDatabase<cDBQuerySelectById_Event>(
        "cDBQuerySelectById_Event", [id](cDBQuerySelectById_Event& q) { q.mReq.mId.Set(id); },
        [this](cDBQuerySelectById_Event& q) { *this = q.mRec; });
}

bool cQXCmds_Event::SelectByEvent(uint32 kind) {
    if (kind == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByEvent_Event>(
        "cDBQuerySelectByEvent_Event", [kind](cDBQuerySelectByEvent_Event& q) { q.mReq.mEvent.Set(kind); },
        [this](cDBQuerySelectByEvent_Event& q) { *this = q.mRec; });
}

bool cQXCmds_Event::SelectAll(const cDBPredicate& predicate, std::function<bool()> onRow) {
    if (!onRow) return false;
    tAutoRefCount<cIDBConnection> connection = qxdb::FindDatabase();
    if (connection.Get() == nullptr) return false;
    uint32 count = 0;
    if (!qxdb::RunQuery<cDBQuerySelectCount_Event>(
            connection, "cDBQuerySelectCount_Event", [](cDBQuerySelectCount_Event&) {},
            [&count](cDBQuerySelectCount_Event& q) { count = q.mCount.Get(); }))
        count = 0;
    mCount = count;
    if (mCount == 0) return false;
    tAutoRefCount<cDBQuerySelectAll_Event> list(new ZK_NEW(kMemDatabase, "cDBQuerySelectAll_Event")
                                                    cDBQuerySelectAll_Event());
    if (list.Get() == nullptr) return false;
    list->mPredicate = predicate;
    return qxdb::WalkRows(connection, *list, onRow, [this, &list] { *this = list->mRec; });
}

bool cQXCmds_Event::SelectEnabled(uint32 kind, qxdb::cKeptQuery<cDBQuerySelectCount_Event>& count,
                                  cQXCmds_EventRows& rows, qxdb::cKeptQuery<cDBQuerySelectAll_Event>& list,
                                  std::function<bool()> onRow) {
    if (!onRow) return false;
    const uint64 writes = WriteCount();
    if (!rows.mKnown || rows.mWrites != writes) {
        uint32 counted = 0;
        rows.mKnown = count.Run([](cDBQuerySelectCount_Event&) {},
                                [&counted](cDBQuerySelectCount_Event& q) { counted = q.mCount.Get(); });
        rows.mRows = rows.mKnown ? counted : 0;
        rows.mWrites = writes;
    }
    mCount = rows.mRows;
    if (mCount == 0) return false;
    cDBPredicate predicate;
    predicate.mWhere.Format(" enabled=1 AND event=%u", kind);
    return list.Walk([&predicate](cDBQuerySelectAll_Event& q) { q.mPredicate = predicate; }, onRow,
                     [this](cDBQuerySelectAll_Event& q) { *this = q.mRec; });
}

bool cQXCmds_Event::Save() {
    // An over-long condition was refused by its binder and would be stored as empty text.
    if (mCondition.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXCmds_Event::Save - the condition is longer than its column holds; not saved");
        return false;
    }
    if (mId.IsNull()) {
        // A new event starts its counters at 0, beside the conditions its form gave.
        Json::Value condition = GetCondition();
        Json::Value hits(Json::objectValue);
        for (const char* m : {"per", "perhour", "perday", "perweek", "permonth"}) hits[m] = 0;
        condition["hits"] = hits;
        SetCondition(condition);
    }
    if (mCondition.IsOverflow() || mCondition.Get().Length() == 0) {
        ZKLog(3, kLogDB, "cQXCmds_Event::Save - the condition with its counters is longer than its column holds; "
                         "not saved");
        return false;
    }
    if (mId.IsNull()) {
        gEventWrites.fetch_add(1, std::memory_order_acq_rel);
        return qxdb::RunOnDatabase<cDBQueryInsert_Event>(
            "cDBQueryInsert_Event", [this](cDBQueryInsert_Event& q) { q.mRec = *this; },
            [this](cDBQueryInsert_Event& q) { mId.Set(q.mRec.mId.Get()); });
    }
    return qxdb::RunOnDatabase<cDBQueryUpdate_Event>("cDBQueryUpdate_Event",
                                                     [this](cDBQueryUpdate_Event& q) { q.mRec = *this; });
}

bool cQXCmds_Event::Delete(uint32 id) {
    if (id == 0) return false;
    gEventWrites.fetch_add(1, std::memory_order_acq_rel);
    return qxdb::RunOnDatabase<cDBQueryDelete_Event>("cDBQueryDelete_Event",
                                                     [id](cDBQueryDelete_Event& q) { q.mRec.mId.Set(id); });
}

// --- Condition ----------------------------------------------------------------------------------

Json::Value cQXCmds_Event::GetCondition() const {
    Json::Value condition;
    if (!ParseObject(mCondition.Get(), condition)) {
        ZKLog(4, kLogDB, "cQXCmds_Event(%u) - the stored condition is not a JSON object; read as empty", mId.Get());
        condition = Json::Value(Json::objectValue);
    }
    return condition;
}

void cQXCmds_Event::SetCondition(const Json::Value& condition) {
    cZKString text;
    text.AssignJson(condition);
    mCondition.Set(text);
}

bool cQXCmds_Event::MatchesViewer(const cZKString& name) const {
    const Json::Value condition = GetCondition();
    const Json::Value& viewer = condition["viewer"];
    if (!viewer.isString() || viewer.asString().empty()) return true;
    return SameName(cZKString(viewer.asCString()), name);
}

bool cQXCmds_Event::MatchesScene(const cZKString& name) const {
    const Json::Value condition = GetCondition();
    const Json::Value& scene = condition["sceneName"];
    if (!scene.isString() || scene.asString().empty()) return true;
    return SameName(cZKString(scene.asCString()), name);
}

namespace {

// Seconds since 1970 of a UTC time (0 for an invalid one).
int64 UnixSeconds(const cDateTime& t) { return ZKTime::FileTimeToUnixTime(ZKTime::SystemTimeToFileTime(t.GetSystemTime())); }

}  // namespace

bool cQXCmds_Event::RollOverHits(const cDateTime& now, const cDateTime& last) {
    Json::Value c = GetCondition();
    const int64 a = UnixSeconds(now);
    const int64 b = UnixSeconds(last);
    const cZKSystemTime& ta = now.GetSystemTime();
    const cZKSystemTime& tb = last.GetSystemTime();
    // 1970-01-01 was a Thursday: day + 4 counts weeks that start on Sunday.
    const int64 dayA = a / 86400;
    const int64 dayB = b / 86400;
    Json::Value& hits = c["hits"];
    if (a / 3600 != b / 3600) hits["perhour"] = 0;
    if (dayA != dayB) hits["perday"] = 0;
    if ((dayA + 4) / 7 != (dayB + 4) / 7) hits["perweek"] = 0;
    if (ta.mYear != tb.mYear || ta.mMonth != tb.mMonth) hits["permonth"] = 0;
    SetCondition(c);
    Save();
    return true;
}

// --- Outside forms ------------------------------------------------------------------------------

cZKString cQXCmds_Event::GetEventName(uint32 kind) {
    return kind < kQXEventKindCount ? cZKString(kEventNames[kind]) : cZKString("");
}

cZKString cQXCmds_Event::GetLaunchName(uint32 mode) {
    return mode < kQXLaunchCount ? cZKString(kLaunchNames[mode]) : cZKString("");
}

bool cQXCmds_Event::ToJson(Json::Value& object) {
    object["id"] = Json::UInt(mId.Get());
    object["enabled"] = mEnabled.Get();
    object["event"] = Json::UInt(mEvent.Get());
    object["launch"] = Json::UInt(mLaunch.Get());
    if (mCondition.Get().Length() != 0) {
        const Json::Value stored = GetCondition();
        Json::Value c(Json::objectValue);
        c["viewer"] = stored["viewer"];
        Json::Value role(Json::objectValue);
        for (const char* m : kRoleMembers) role[m] = stored["role"][m];
        c["role"] = Json::Value(Json::arrayValue);
        c["role"].append(role);
        const Json::Value& dt = stored["datetime"];
        for (const char* m : {"month", "day", "hour"}) {
            if (dt.isObject() && dt.isMember(m) && dt[m].isUInt()) {
                cZKString two;
                two.Format("%02lu", static_cast<unsigned long>(dt[m].asUInt()));
                c[m] = two.GetString();
            }
        }
        if (dt.isObject() && dt.isMember("dow")) c["dow"] = dt["dow"];
        const Json::Value& hit = stored["hit"];
        for (const auto& h : kHitMembers) {
            std::string key = std::string("hit") + h[1];
            c[key] = hit.isObject() ? hit[h[1]] : Json::Value();
        }
        c["sceneName"] = stored["sceneName"];
        object["condition"] = c;
    }
    object["cmd"] = Json::UInt(mCmd.Get());
    Json::Value stats(Json::objectValue);
    stats["exeCount"] = Json::UInt(mExecutionCount.Get());
    stats["exeTS"] = LastRunText(mExecutionTs);
    object["stats"] = stats;
    return true;
}

bool cQXCmds_Event::ToHtmlRow(Json::Value& cells) {
    cells.append(mEnabled.Get() ? "&#x2714;" : "&#x2718;");
    cells.append(GetEventName(mEvent.Get()).GetString());
    cells.append(GetLaunchName(mLaunch.Get()).GetString());
    cells.append(ZKNet::HtmlEscape(mCondition.Get()).GetString());
    cQXCmds_Cmd cmd;
    const bool found = cmd.SelectById(mCmd.Get());
    cells.append(found ? ZKNet::HtmlEscape(cmd.mCmd.Get()).GetString() : "");
    cells.append(Json::UInt(mExecutionCount.Get()));
    cells.append(LastRunText(mExecutionTs));
    return true;
}

bool cQXCmds_Event::FromForm(const Json::Value& form) {
    if (!form.isObject()) return false;
    // What the form names changes; what it leaves out keeps its value (a new event's defaults).
    const auto flag = [&form](const std::string& key, bool& out) {
        if (!form.isMember(key)) return false;
        out = form[key].isBool() ? form[key].asBool() : form[key].isString() && form[key].asString() == "true";
        return true;
    };
    if (form.isMember("id")) {
        const uint32 id = FormNumber(form["id"]);
        mId.Set(id);
        if (id == kNewId) mId.SetNull();
    }
    bool on = false;
    if (flag("enabled", on)) mEnabled.Set(on);
    if (form.isMember("event")) mEvent.Set(FormNumber(form["event"]));
    if (form.isMember("launch")) mLaunch.Set(FormNumber(form["launch"]));
    if (form.isMember("cmd")) mCmd.Set(FormNumber(form["cmd"]));

    Json::Value c = GetCondition();
    if (!c.isObject()) c = Json::Value(Json::objectValue);
    if (form.isMember("condition[viewer]")) c["viewer"] = form["condition[viewer]"];
    for (const char* m : kRoleMembers) {
        if (flag(std::string("condition[role][0][") + m + "]", on)) c["role"][m] = on;
    }
    Json::Value dt = c["datetime"].isObject() ? c["datetime"] : Json::Value(Json::objectValue);
    // An emptied number clears its condition.
    for (const char* m : {"month", "day", "hour"}) {
        const std::string key = std::string("condition[") + m + "]";
        if (!form.isMember(key)) continue;
        if (form[key].isString() && form[key].asString().empty())
            dt.removeMember(m);
        else
            dt[m] = FormNumber(form[key]);
    }
    if (form.isMember("condition[dow]")) {
        const uint32 dow = FormNumber(form["condition[dow]"]);
        if (dow <= 6)
            dt["dow"] = dow;
        else
            dt.removeMember("dow");
    }
    c["datetime"] = dt;
    Json::Value hit = c["hit"].isObject() ? c["hit"] : Json::Value(Json::objectValue);
    for (const auto& h : kHitMembers) {
        if (!form.isMember(h[0])) continue;
        if (form[h[0]].isString() && form[h[0]].asString().empty())
            hit.removeMember(h[1]);
        else
            hit[h[1]] = FormNumber(form[h[0]]);
    }
    c["hit"] = hit;
    if (form.isMember("condition[sceneName]") && form["condition[sceneName]"].isString())
        c["sceneName"] = form["condition[sceneName]"];
    SetCondition(c);
    return true;
}
