/*
 * Keeps raffle draws in the qxraffle_draw table and carries one record between the database, a
 * posted form and JSON. A query works on its own copy of the record, and a fetched row comes back
 * through TakeRow. FromConfig fills the columns but leaves the id alone, and Save then inserts or
 * updates by whether that id is null. GetState judges the switch and the dates against a time the
 * caller passes in, and UpdateStatusText words its answer.
 */
#include "qxraffle_draw_model.h"

#include "qxdatabase.h"
#include "qxraffle_draw_queries.h"
#include "qxraffle_form.h"
#include "zklog.h"

using qxraffle::FormKey;

// Queries are filled and emptied through this operator, so a new column has to be added here or it
// is lost both on saving and on loading. mStatusText is not copied: the target keeps its former
// line until UpdateStatusText runs.
cQXRaffle_Draw& cQXRaffle_Draw::operator=(const cQXRaffle_Draw& other) {
    if (this == &other) return *this;
    mDrawId = other.mDrawId;
    mIsEnabled = other.mIsEnabled;
    mIsMultiEntry = other.mIsMultiEntry;
    mIsBeHereToWin = other.mIsBeHereToWin;
    mIsAutoEntered = other.mIsAutoEntered;
    mStartTs = other.mStartTs;
    mStopTs = other.mStopTs;
    mName.Set(other.mName.Get());
    mKeyword.Set(other.mKeyword.Get());
    mDesc.Set(other.mDesc.Get());
    mCurrencyId = other.mCurrencyId;
    mCurrencyCost = other.mCurrencyCost;
    mPrizePoolId = other.mPrizePoolId;
    return *this;
}

cZKString cQXRaffle_Draw::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxraffle_draw");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    for (const char* piece : {"(", " drawid INTEGER PRIMARY KEY AUTOINCREMENT", ",isenabled INTEGER NOT NULL",
                              ",ismultientry INTEGER", ",isbeheretowin INTEGER", ",isautoentered INTEGER",
                              ",startts DATETIME", ",stopts DATETIME"})
        sql.Append(piece);
    // SQLite does not enforce a VARCHAR length, so these limits are held by the record's texts and
    // by the overflow check in Save.
    sql.AppendFormat(",name VARCHAR (%d)", kNameBytes);
    sql.AppendFormat(",keyword VARCHAR (%d)", kKeywordBytes);
    // DESC is an SQL keyword, so the column name must be quoted wherever it appears in a
    // statement.
    sql.AppendFormat(",\"desc\" VARCHAR (%d)", kDescBytes);
    // Deleting a currency or a prize pool puts the default 0 into the draws that used it. Where
    // foreign keys are enforced, SQLite then still wants a parent row with id 0, or the delete
    // fails.
    for (const char* piece :
         {",currencyid INTEGER DEFAULT 0", ",currencycost INTEGER", ",prizepoolid INTEGER DEFAULT 0",
          ",FOREIGN KEY(currencyid) REFERENCES qxloyalty_currency(currencyid) ON UPDATE CASCADE ON DELETE SET DEFAULT",
          ",FOREIGN KEY(prizepoolid) REFERENCES qxraffle_prizepool(prizepoolid) ON UPDATE CASCADE ON DELETE SET DEFAULT",
          ")"})
        sql.Append(piece);
    return sql;
}

// The number passed in is ignored, so the list is the same for every call. Names and order follow
// GetCreateText, and a column added there belongs here too.
void cQXRaffle_Draw::ColumnList(int32, cZKString& out) {
    for (const char* piece : {" drawid", ",isenabled", ",ismultientry", ",isbeheretowin", ",isautoentered", ",startts",
                              ",stopts", ",name", ",keyword", ",\"desc\"", ",currencyid", ",currencycost",
                              ",prizepoolid"})
        out.Append(piece);
}

// The index needs the table, so a failed first step returns before the second. IF NOT EXISTS lets
// the index step run again on a database that already has it.
bool cQXRaffle_Draw::CreateTable(cIDBConnection* connection) {
    if (!ZKDB::CreateOrUpdateTable(connection, cZKString("qxraffle_draw"), GetCreateText(), kDefaultVersion,
                                   &cQXRaffle_Draw::ColumnList))
        return false;
    // Viewers name the draw they enter: without the index every entry would read every draw
    // the streamer ever kept.
    return connection->SimpleQuery(
        cZKString("CREATE INDEX IF NOT EXISTS qxraffle_draw_name ON qxraffle_draw (name)"), true, nullptr);
}

namespace {
// A fetched row into the record, with its NULL dates read as unset.
void TakeRow(cQXRaffle_Draw& into, cQXRaffle_Draw& row) {
    // The dates are changed in the query's own row before the copy, which is why the row is not
    // const.
    qxraffle::UnsetIfNull(row.mStartTs);
    qxraffle::UnsetIfNull(row.mStopTs);
    into = row;
}
}  // namespace

// Id 0 is refused before the record is touched. Otherwise the id is set first, because the query
// takes its values from a copy of this record, so the old id is gone even when the read fails.
bool cQXRaffle_Draw::SelectById(uint32 drawId) {
    if (drawId == 0) return false;
    mDrawId.Set(drawId);
    return qxdb::RunOnDatabase<cDBQuerySelectById_RaffleDraw>(
        "cDBQuerySelectById_RaffleDraw", [this](auto& q) { q.mRec = *this; },
        [this](auto& q) { TakeRow(*this, q.mRsp); });
}

bool cQXRaffle_Draw::SelectByName(const cZKString& name) {
    mName.Set(name);
    // The length is read back from the field and not from the argument: a name longer than the
    // column is held as empty, so this one test refuses both cases.
    if (mName.Get().Length() == 0) return false;
    return qxdb::RunOnDatabase<cDBQuerySelectByName_RaffleDraw>(
        "cDBQuerySelectByName_RaffleDraw", [this](auto& q) { q.mRec = *this; },
        [this](auto& q) { TakeRow(*this, q.mRsp); });
}

// Every row lands in this same record, so the callback must use or copy what it needs before the
// next row replaces it.
bool cQXRaffle_Draw::SelectAll(const std::function<void()>& callback) {
    return qxdb::WalkOnDatabase<cDBQuerySelectAll_RaffleDraw>(
        "cDBQuerySelectAll_RaffleDraw", [](auto&) {}, qxdb::EveryRow(callback),
        [this](cDBQuerySelectAll_RaffleDraw& q) { TakeRow(*this, q.mRec); });
}

bool cQXRaffle_Draw::Save() {
    // A text that is too long is held as empty, so saving without this check would quietly
    // overwrite the stored text with nothing.
    if (mName.IsOverflow() || mKeyword.IsOverflow() || mDesc.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXRaffle_Draw::Save(%u) - a text is longer than its column; not saved",
              mDrawId.IsNull() ? 0u : mDrawId.Get());
        return false;
    }
    // A null id means the draw has no row yet. The id of the new row is kept in the record, so a
    // second Save updates that row and does not add another.
    if (mDrawId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_RaffleDraw>(
            "cDBQueryInsert_RaffleDraw", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mDrawId.Set(q.mRec.mDrawId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_RaffleDraw>("cDBQueryUpdate_RaffleDraw", "cQXRaffle_Draw::Save",
                                                                [this](auto& q) { q.mRec = *this; });
}

// Works on the id given and leaves this record as it is, its own id included.
bool cQXRaffle_Draw::DeleteById(uint32 drawId) {
    if (drawId == 0) return false;
    return qxdb::RunOnDatabase<cDBQueryDelete_RaffleDraw>("cDBQueryDelete_RaffleDraw",
                                                          [drawId](auto& q) { q.mRec.mDrawId.Set(drawId); });
}

// A null form changes nothing and counts as success. With a form, a missing switch becomes false
// and a missing number 0, so a partial form clears what it leaves out. The id is not read: the
// caller sets it beforehand to update an existing draw.
bool cQXRaffle_Draw::FromConfig(cIConfig* form, const char* prefix) {
    if (form == nullptr) return true;
    mIsEnabled.Set(form->GetBool(FormKey(prefix, "isenabled"), false));
    mIsMultiEntry.Set(form->GetBool(FormKey(prefix, "ismultientry"), false));
    mIsBeHereToWin.Set(form->GetBool(FormKey(prefix, "isbeheretowin"), false));
    mIsAutoEntered.Set(form->GetBool(FormKey(prefix, "isautoentered"), false));
    // Both results are kept and judged at the end, so a bad start does not stop the stop time and
    // the remaining columns from being read. By the time false is returned the record has already
    // changed, and the caller must not save it.
    const bool start = qxraffle::ReadDate(mStartTs, form->GetString(FormKey(prefix, "startts")));
    const bool stop = qxraffle::ReadDate(mStopTs, form->GetString(FormKey(prefix, "stopts")));
    mName.Set(form->GetString(FormKey(prefix, "name")));
    mKeyword.Set(form->GetString(FormKey(prefix, "keyword")));
    mDesc.Set(form->GetString(FormKey(prefix, "desc")));
    // The two currency keys have a capital letter, unlike their columns; ToJson writes the same
    // spelling.
    mCurrencyId.Set(form->GetUint32(FormKey(prefix, "currencyId"), 0));
    mCurrencyCost.Set(form->GetUint32(FormKey(prefix, "currencyCost"), 0));
    mPrizePoolId.Set(form->GetUint32(FormKey(prefix, "prizepoolid"), 0));
    if (!start || !stop) ZKLog(3, kLogMAIN, "cQXRaffle_Draw::FromConfig(%s) - a time is no date; not saved", prefix);
    return start && stop;
}

// Uses the names FromConfig reads, without the prefix. The draw id is left out, so a reader must
// get it some other way.
bool cQXRaffle_Draw::ToJson(Json::Value& object) {
    object["isenabled"] = mIsEnabled.Get();
    object["ismultientry"] = mIsMultiEntry.Get();
    object["isbeheretowin"] = mIsBeHereToWin.Get();
    object["isautoentered"] = mIsAutoEntered.Get();
    object["startts"] = mStartTs.c_str();
    object["stopts"] = mStopTs.c_str();
    object["name"] = mName.c_str();
    object["keyword"] = mKeyword.c_str();
    object["desc"] = mDesc.c_str();
    object["currencyId"] = mCurrencyId.Get();
    object["currencyCost"] = mCurrencyCost.Get();
    object["prizepoolid"] = mPrizePoolId.Get();
    return true;
}

cZKString cQXRaffle_Draw::ToJsonText() {
    Json::Value object(Json::objectValue);
    ToJson(object);
    cZKString text;
    text.AssignJson(object);
    return text;
}

// Only the id and the name differ from draw to draw; the duration, position, font and colours are
// fixed here.
bool cQXRaffle_Draw::ToOverlayJson(Json::Value& object) {
    object["id"] = mDrawId.Get();
    object["duration"] = 5000;
    Json::Value txt(Json::objectValue);
    txt["text"] = mName.c_str();
    txt["x"] = 10;
    txt["y"] = 10;
    txt["fontFamily"] = "arial";
    txt["fontSize"] = 50;
    txt["fillStyle"] = "#fff";
    txt["strokeStyle"] = "#000";
    txt["strokeWidth"] = 1;
    txt["fromCenter"] = false;
    object["txt"] = txt;
    return true;
}

// The switch outranks the dates: a disabled draw is closed even if its start lies ahead. For an
// enabled draw from 10:00 to 12:00, 09:00 gives kNotStarted, 11:00 kOpen and 13:00 kClosed.
cQXRaffle_Draw::eState cQXRaffle_Draw::GetState(const cZKSystemTime& now) const {
    if (!mIsEnabled.Get()) return kClosed;
    switch (qxdate::WindowAt(mStartTs, mStopTs, now)) {
        case qxdate::kNotStarted: return kNotStarted;
        case qxdate::kClosed: return kClosed;
        case qxdate::kOpen: break;
    }
    return kOpen;
}

// The reference returned is to the record's own text, which the next call rewrites; copy it to
// keep it longer. The text does not follow the clock by itself, so call again when time has
// passed.
const cZKString& cQXRaffle_Draw::UpdateStatusText(const cZKSystemTime& now) {
    const char* name = mName.c_str();
    switch (GetState(now)) {
        case kOpen: mStatusText.Format("%s is live.", name); break;
        case kNotStarted: mStatusText.Format("%s is starts %s.", name, mStartTs.c_str()); break;
        case kClosed: mStatusText.Format("%s is closed.", name); break;
    }
    return mStatusText;
}
