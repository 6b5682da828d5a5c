/*
 * Stores poll answers and reads them back, either row by row or counted per answer text. The
 * record doubles as a cursor: SelectAllByPollId copies each row into the object and then calls the
 * callback, which reads the fields from it. Save inserts while the record has no id and updates
 * once it has one. CreateTable brings the table to the current schema and must have run before the
 * other calls.
 */
#include "qxpoll_answer_model.h"

#include "qxdatabase.h"
#include "qxpoll_answer_queries.h"
#include "zklog.h"

// Records are copied whole into a statement's mRec and back from its mRsp, so a column added to
// the table must be copied here too, or its value is lost on the way.
cQXPoll_Answer& cQXPoll_Answer::operator=(const cQXPoll_Answer& other) {
    if (this == &other) return *this;
    mAnswerId = other.mAnswerId;
    mQuestionId = other.mQuestionId;
    mViewerId = other.mViewerId;
    mAnsweredTs = other.mAnsweredTs;
    mAnswer.Set(other.mAnswer.Get());
    return *this;
}

cZKString cQXPoll_Answer::GetCreateText() {
    cZKString sql("CREATE TABLE if not exists qxpoll_answer");
    sql.AppendFormat("/*ver%04lu*/", static_cast<unsigned long>(kSchemaVersion));
    sql.Append("(");
    sql.Append(" answerid INTEGER PRIMARY KEY AUTOINCREMENT");
    sql.Append(",questionid INTEGER");
    sql.Append(",viewerid INTEGER NOT NULL");
    sql.Append(",answer INTEGER NOT NULL");
    sql.Append(",answeredts DATETIME NOT NULL");
    sql.Append(")");
    return sql;
}

// The stored version is not used, because the column names are the same for each version. The
// first piece has no comma, so the pieces join into one list.
void cQXPoll_Answer::ColumnList(int32, cZKString& out) {
    for (const char* piece : {" answerid", ",questionid", ",viewerid", ",answer", ",answeredts"}) out.Append(piece);
}

bool cQXPoll_Answer::CreateTable(cIDBConnection* connection) {
    return ZKDB::CreateOrUpdateTable(connection, cZKString("qxpoll_answer"), GetCreateText(), kDefaultVersion,
                                     &cQXPoll_Answer::ColumnList);
}

// Poll id 0 returns false without a query. A limit of 0 or less means no limit.
bool cQXPoll_Answer::SelectAllByPollId(uint32 questionId, int32 limit, const std::function<void()>& callback) {
    if (questionId == 0) return false;
    return qxdb::WalkOnDatabase<cDBQuerySelectAllByPollId_Answer>(
        "cDBQuerySelectAllByPollId_Answer",
        [questionId, limit](auto& q) {
            q.mRec.mQuestionId.Set(questionId);
            if (limit > 0) q.mPredicate.SetLimit(limit);
        },
        qxdb::EveryRow(callback), [this](auto& q) { *this = q.mRsp; });
}

// Does not touch a record: the callback gets the text and its count directly from the statement.
// An empty callback is allowed and leaves the rows unused.
bool cQXPoll_Answer::CountByAnswer(uint32 questionId, const std::function<void(const cZKString&, uint32)>& callback) {
    if (questionId == 0) return false;
    return qxdb::WalkOnDatabase<cDBQueryCountByAnswer_Answer>(
        "cDBQueryCountByAnswer_Answer", [questionId](auto& q) { q.mRec.mQuestionId.Set(questionId); },
        qxdb::EveryRow({}), [&callback](auto& q) {
            if (callback) callback(q.mRsp.mAnswer.Get(), q.mCount.Get());
        });
}

bool cQXPoll_Answer::Save() {
    // An empty answer is nothing to keep: a text over the column's width would arrive empty.
    if (mAnswer.IsNull() || mAnswer.IsOverflow()) {
        ZKLog(3, kLogDB, "cQXPoll_Answer::Save(%u) - the answer is empty or longer than %d bytes; not saved",
              mQuestionId.Get(), kAnswerBytes);
        return false;
    }
    // The insert's id is copied back into this record, so saving it a second time updates the same
    // row instead of adding another.
    if (mAnswerId.IsNull()) {
        return qxdb::RunOnDatabase<cDBQueryInsert_Answer>(
            "cDBQueryInsert_Answer", [this](auto& q) { q.mRec = *this; },
            [this](auto& q) { mAnswerId.Set(q.mRec.mAnswerId.Get()); });
    }
    return qxdb::RunUpdateOnDatabase<cDBQueryUpdate_Answer>("cDBQueryUpdate_Answer", "cQXPoll_Answer::Save",
                                                            [this](auto& q) { q.mRec = *this; });
}
