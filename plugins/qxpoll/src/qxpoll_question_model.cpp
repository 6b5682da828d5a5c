/*
 * Keeps poll questions in the database, fills them from the settings form and turns them into JSON
 * for the web pages. A select copies each row into the object through TakeRow and then calls the
 * callback, so the fields hold that row only until the next one. SelectAllActive narrows the
 * enabled rows to those that IsOpenAt accepts, and choices are stored as JSON text in mData,
 * written by FromConfig and read by GetAnswers. Save picks insert or update by whether the id is
 * set.
 */
#include "qxpoll_question_model.h"

#include <stdexcept>

#include "qxdate.h"
#include "qxpoll_question_queries.h"
#include "vqhttpd.h"
#include "zklog.h"

namespace {
// HTML entities for a check mark and a cross, so the cells and fields that carry them must be
// shown as HTML.
const char* const kCheck = "&#x2714;";
const char* const kCross = "&#x2718;";

// A row's dates: a NULL column reads as unset, not as the previous row's.
void TakeRow(cQXPoll_Question& into, cQXPoll_Question& row) {
    // Changes the statement's own row before the copy, which is why row is not const.
    qxdate::UnsetIfNull(row.mStartTs);
    qxdate::UnsetIfNull(row.mStopTs);
    into = row;
}
}  // namespace

// mCount is not copied: SelectAll writes the total there while its rows are assigned to the same
// object. A new column must be added here, or it is lost between record and statement.
cQXPoll_Question& cQXPoll_Question::operator=(const cQXPoll_Question& other) {
    if (this == &other) return *this;
    mQuestionId = other.mQuestionId;
    mName.Set(other.mName.Get());
    mSurveyId = other.mSurveyId;
    mIsEnabled = other.mIsEnabled;
    mIsAnonymous = other.mIsAnonymous;
    mStartTs = other.mStartTs;
    mStopTs = other.mStopTs;
    mQuestion.Set(other.mQuestion.Get());
    mQuestionType = other.mQuestionType;
    mData.Set(other.mData.Get());
    return *this;
}

cZKString cQXPoll_Question::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxpoll_question");
    // The version goes into the table's SQL as a comment, and ColumnList receives a stored version
    // to tell which columns an older table has.
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" questionid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(",isenabled INTEGER NOT NULL");
    sql.AppendFormat(",name VARCHAR (%d)", kNameBytes);
    sql.Append(",surveyid INTEGER");
    sql.Append(",isanonymous INTEGER NOT NULL");
    sql.Append(",startts DATETIME");
    sql.Append(",stopts DATETIME");
    sql.AppendFormat(",question VARCHAR (%d)", kQuestionBytes);
    sql.Append(",questiontype INTEGER");
    sql.AppendFormat(",data VARCHAR (%d)", kDataBytes);
    // Where SQLite enforces foreign keys, deleting a survey deletes its questions; a question with
    // a NULL surveyid belongs to none and is not affected.
    sql.Append(", FOREIGN KEY (surveyid) REFERENCES qxpoll_survey (id) ON UPDATE CASCADE ON DELETE CASCADE");
    sql.Append(")");
    return sql;
}

void cQXPoll_Question::ColumnList(int32 storedVersion, cZKString& out) {
    out.Append(" questionid");
    out.Append(",isenabled");
    // A table of version 1 has no name column, and naming it in a select from that table would
    // fail, so it is listed from version 2 on.
    if (storedVersion > 1) out.Append(",name");
    for (const char* piece : {",surveyid", ",isanonymous", ",startts", ",stopts", ",question", ",questiontype", ",data"})
        out.Append(piece);
}

bool cQXPoll_Question::CreateTable(cIDBConnection* connection) {
    if (connection == nullptr) return false;
    const bool ok = ZKDB::CreateOrUpdateTable(connection, cZKString("qxpoll_question"), GetCreateText(),
                                              kDefaultVersion, &cQXPoll_Question::ColumnList);
    // The indexes follow the table they need, and IF NOT EXISTS lets this run at each start. Their
    // result does not change the return value, since the lookups work without them, only slower.
    connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxpoll_question_surveyid_IDX ON qxpoll_question (surveyid)"), false,
        nullptr);
    connection->SimpleQuery(cZKString("CREATE INDEX IF NOT EXISTS qxpoll_question_name_IDX ON qxpoll_question (name)"),
                            false, nullptr);
    return ok;
}

// Id 0 marks a missing or unreadable number for the callers, so it returns false without a query.
bool cQXPoll_Question::SelectById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectById_Question>(
        "cDBQuerySelectById_Question", [id](auto& q) { q.mRec.mQuestionId.Set(id); },
        [this](auto& q) { TakeRow(*this, q.mRsp); });
}

bool cQXPoll_Question::SelectByName(const cZKString& name) {
    if (name.Length() == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByName_Question>(
        "cDBQuerySelectByName_Question",
        [&name](auto& q) {
            q.mRec.mName.Set(name);
            // A name longer than the column is no stored name.
            return !q.mRec.mName.IsOverflow();
        },
        [this](auto& q) { TakeRow(*this, q.mRsp); });
}

// What the callback returns is ignored and the walk goes on to the end of the page;
// SelectAllActive is the one that can be stopped. The total goes to mCount, and a null callback is
// allowed.
bool cQXPoll_Question::SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback) {
    return qxdb::SelectPage<cDBQuerySelectCount_Question, cDBQuerySelectAll_Question>(
        "cDBQuerySelectCount_Question", "cDBQuerySelectAll_Question", predicate, &mCount,
        [&callback] {
            if (callback) callback();
            return true;
        },
        [this](cDBQuerySelectAll_Question& q) { TakeRow(*this, q.mRsp); });
}

// Returns true if at least one open poll was passed to the callback. Rows that are enabled but
// outside their window also overwrite this object, so its fields after the call need not be those
// of the last open poll.
bool cQXPoll_Question::SelectAllActive(const cZKSystemTime& now, const std::function<bool()>& callback) {
    if (!callback) return false;
    bool any = false;
    bool more = true;
    qxdb::WalkOnDatabase<cDBQuerySelectAllActive_Question>(
        "cDBQuerySelectAllActive_Question", [](auto&) {},
        [&] {
            // Rows after the callback said stop are read but not handed on.
            if (!more || !IsOpenAt(now)) return more;
            any = true;
            more = callback();
            return more;
        },
        [this](cDBQuerySelectAllActive_Question& q) { TakeRow(*this, q.mRsp); });
    return any;
}

// A text that does not fit refuses the whole record, so a poll is not stored with a part missing.
// After an insert the new id is copied back, and the next Save updates that row.
bool cQXPoll_Question::Save() {
    if (mName.IsOverflow() || mQuestion.IsOverflow() || mData.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXPoll_Question::Save(%u) - a text is longer than its column; not saved",
              mQuestionId.IsNull() ? 0u : mQuestionId.Get());
        return false;
    }
    if (mQuestionId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Question>(
            "cDBQueryInsert_Question", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mQuestionId.Set(q.mRec.mQuestionId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Question>("cDBQueryUpdate_Question", "cQXPoll_Question::Save",
                                                              [this](auto& q) { q.mRec = *this; });
}

bool cQXPoll_Question::DeleteById(uint32 id) {
    if (id == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_Question>("cDBQueryDelete_Question",
                                                        [id](auto& q) { q.mRec.mQuestionId.Set(id); });
}

// Sets the fields the form carries and leaves the question id and the survey id alone, so a record
// loaded first keeps both. When it returns false, the other fields have already changed, so the
// record must not be saved.
bool cQXPoll_Question::FromConfig(cIConfig& form) {
    mName.Set(form.GetString(cAssetKey::FromText("name")));
    mIsEnabled.Set(form.GetBool(cAssetKey::FromText("isenabled"), false));
    mIsAnonymous.Set(form.GetBool(cAssetKey::FromText("isanonymous"), false));
    mQuestion.Set(form.GetString(cAssetKey::FromText("question")));
    mQuestionType.Set(form.GetUint32(cAssetKey::FromText("questiontypeid"), 0));
    Json::Value choices(Json::objectValue);
    // Keys start at "1" without gaps, which the range test in cQXPoll::RecordAnswer relies on.
    // With Red, Blue, an empty third and Green as fourth, the result is
    // {"1":{"answer":"Red"},"2":{"answer":"Blue"}} and Green is dropped.
    for (uint32 n = 1;; ++n) {
        const cAssetKey key("answers[%u][answer]", n);
        // The choices end at the first one missing or left empty.
        if (!form.IsSwitchPresent(key) || form.GetString(key).Length() == 0) break;
        choices[cZKString::Formatted("%u", n).GetString()]["answer"] = form.GetString(key).GetString();
    }
    // A form without choices, as for a text poll, stores an empty object. Whether the text fits
    // its column is tested later by Save.
    mData.Set(choices.toStyledString().c_str());
    // Both dates are read before either result is tested, so a bad start date does not keep the
    // stop date from being taken over.
    const bool start = qxdate::ReadDate(mStartTs, form.GetString(cAssetKey::FromText("startts")));
    const bool stop = qxdate::ReadDate(mStopTs, form.GetString(cAssetKey::FromText("endts")));
    if (start && stop) return true;
    ZKLog(3, kLogMAIN, "cQXPoll_Question::FromConfig() - a time is no date (YYYY-MM-DD hh:mm:ss); not saved");
    return false;
}

// Texts go out unescaped, as plain values for the form, unlike in ToJsonCells. The answers field
// is missing for a text poll or when the choices cannot be read.
bool cQXPoll_Question::ToJson(Json::Value& object) {
    object["id"] = mQuestionId.Get();
    object["name"] = mName.c_str();
    object["isenabled"] = mIsEnabled.Get();
    object["isanonymous"] = mIsAnonymous.Get();
    // An empty field is no limit, as the form's help says.
    object["startts"] = qxdate::ShownDate(mStartTs);
    object["endts"] = qxdate::ShownDate(mStopTs);
    object["question"] = mQuestion.c_str();
    object["questiontypeid"] = mQuestionType.Get();
    object["questiontype"] = mQuestionType.Get() == kText ? "Text" : "Choice";
    Json::Value choices;
    if (GetAnswers(choices)) object["answers"] = choices;
    return true;
}

// Cells have no names, so their order is their meaning and must match the table that shows them.
// Name and question are escaped because they share the row with cells that hold HTML entities.
bool cQXPoll_Question::ToJsonCells(Json::Value& array) {
    array.append(mIsEnabled.Get() ? kCheck : kCross);
    array.append(mQuestionId.Get());
    array.append(ZKNet::HtmlEscape(mName.Get()).GetString());
    array.append(qxdate::ShownDate(mStartTs, "no limit"));
    array.append(qxdate::ShownDate(mStopTs, "no limit"));
    array.append(mIsAnonymous.Get() ? kCheck : kCross);
    array.append(mQuestionType.Get() == kText ? "Text" : "Choice");
    array.append(ZKNet::HtmlEscape(mQuestion.Get()).GetString());
    return true;
}

// Parses into a local value and swaps it into out at the end, so out is unchanged whenever this
// returns false.
bool cQXPoll_Question::GetAnswers(Json::Value& out) const {
    if (mQuestionType.Get() != kChoice) return false;
    Json::Value parsed;
    try {
        // Logs what did not parse; the callers say what that leaves undone.
        if (!mData.Get().ToJson(parsed)) return false;
    } catch (const std::exception&) {
        return false;
    }
    // Valid JSON may still be a number or an array; the callers look choices up by name, which
    // jsoncpp allows on objects.
    if (!parsed.isObject()) return false;
    out.swap(parsed);
    return true;
}

// Both conditions must hold: a disabled poll is closed even within its window.
bool cQXPoll_Question::IsOpenAt(const cZKSystemTime& now) const {
    return mIsEnabled.Get() && qxdate::WindowAt(mStartTs, mStopTs, now) == qxdate::kOpen;
}

bool cQXPoll_Survey::SelectAll(const std::function<void()>&) { return false; }

bool cQXPoll_Survey::ToJsonRow(Json::Value& object) {
    object["surveyid"] = mSurveyId.Get();
    // Here the flag is an HTML entity for display, whereas cQXPoll_Question::ToJson gives a plain
    // boolean.
    object["isenabled"] = mIsEnabled.Get() ? kCheck : kCross;
    return true;
}
