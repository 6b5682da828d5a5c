#pragma once
// The poll questions (table qxpoll_question): a multiple-choice question with numbered choices
// (kept as JSON text in `data`) or a long-answer question, with its switch, its anonymous flag
// and an optional window of UTC times in which it takes answers.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"
#include "dbpredicate.h"
#include "zkiconfig.h"
#include "zktime.h"

class cQXPoll_Question : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 3;
    static constexpr int32 kDefaultVersion = 2;
    static constexpr int kNameBytes = 64;
    static constexpr int kQuestionBytes = 1024;
    static constexpr int kDataBytes = 4196;
    enum eType : uint32 { kChoice = 1, kText = 2 };

    cQXPoll_Question() = default;
    cQXPoll_Question(const cQXPoll_Question& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the ten columns (not mCount); numbers and dates come out set, an empty text NULL.
    cQXPoll_Question& operator=(const cQXPoll_Question& other);

    // Creates the table and its two indexes, rebuilding an older definition.
    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    // The columns a rebuild carries over from a table of `storedVersion` (version 1 had no name).
    static void ColumnList(int32 storedVersion, cZKString& out);

    // False for id 0, an empty name or no such row.
    bool SelectById(uint32 id);
    bool SelectByName(const cZKString& name);
    // mCount becomes the whole table's row count; then each row the predicate selects is loaded
    // in turn and `callback` called (its answer is not read). False for an empty table or when
    // no row came.
    bool SelectAll(const cDBPredicate& predicate, const std::function<bool()>& callback);
    // Each enabled question open at `now` (see IsOpenAt), while `callback` answers true.
    bool SelectAllActive(const cZKSystemTime& now, const std::function<bool()>& callback);
    // Inserts when mQuestionId is NULL (and takes the new id), else updates that row. False when a
    // text is longer than its column (nothing stored) or the update matches no row.
    bool Save();
    static bool DeleteById(uint32 id);

    // Fills the record from the question form ("name", "isenabled", "isanonymous", "startts",
    // "endts", "question", "questiontypeid", "answers[1][answer]", ...); the id stays. False when
    // a time is there but is no date.
    bool FromConfig(cIConfig& form);
    bool ToJson(Json::Value& object);
    // The grid's eight cells (texts escaped for the grid's HTML).
    bool ToJsonCells(Json::Value& array);
    // The choices object ({"1": {"answer": ...}, ...}); false for another type than kChoice or
    // when `data` is no JSON object.
    bool GetAnswers(Json::Value& out) const;

    // Whether the question takes answers at `now` (UTC): enabled and inside its window (qxdate).
    bool IsOpenAt(const cZKSystemTime& now) const;

    ZKDBSQLite::cBoundType<unsigned int, 8> mQuestionId;
    ZKDBSQLite::cBoundUTF8<kNameBytes> mName;
    ZKDBSQLite::cBoundType<unsigned int, 8> mSurveyId;
    ZKDBSQLite::cBoundType<bool, 2> mIsEnabled;
    ZKDBSQLite::cBoundType<bool, 2> mIsAnonymous;
    ZKDBSQLite::cBoundDateTime<15> mStartTs;
    ZKDBSQLite::cBoundDateTime<15> mStopTs;
    ZKDBSQLite::cBoundUTF8<kQuestionBytes> mQuestion;
    ZKDBSQLite::cBoundType<unsigned int, 8> mQuestionType;
    ZKDBSQLite::cBoundUTF8<kDataBytes> mData;
    uint32 mCount = 0;
};

// The survey a question may belong to. No survey is ever stored (there is no survey table), so
// the list is always empty.
class cQXPoll_Survey : public tAtomicUnknown<cIDBBinding> {
public:
    // Always false; `callback` is never called.
    bool SelectAll(const std::function<void()>& callback);
    // {"surveyid", "isenabled": "&#x2714;" or "&#x2718;"}; true.
    bool ToJsonRow(Json::Value& object);

    ZKDBSQLite::cBoundType<unsigned int, 8> mSurveyId;
    ZKDBSQLite::cBoundType<bool, 2> mIsEnabled;
    ZKDBSQLite::cBoundDateTime<15> mStartTs;
    ZKDBSQLite::cBoundDateTime<15> mStopTs;
};
