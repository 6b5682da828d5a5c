#pragma once
// The answers viewers gave to the polls (table qxpoll_answer): the question's id, the viewer (0
// for an anonymous poll), the answer text (a choice's number, or the viewer's text stored with
// its markup characters escaped) and its UTC time.
#include <json/value.h>

#include <functional>

#include "dbbinding.h"
#include "dbinterfaces.h"

class cQXPoll_Answer : public tAtomicUnknown<cIDBBinding> {
public:
    static constexpr int32 kSchemaVersion = 2;
    static constexpr int32 kDefaultVersion = 1;
    static constexpr int kAnswerBytes = 256;

    cQXPoll_Answer() = default;
    cQXPoll_Answer(const cQXPoll_Answer& other) : tAtomicUnknown<cIDBBinding>() { *this = other; }
    // Copies the five columns; numbers and the time come out set, an empty answer NULL.
    cQXPoll_Answer& operator=(const cQXPoll_Answer& other);

    static bool CreateTable(cIDBConnection* connection);
    static cZKString GetCreateText();
    static void ColumnList(int32 storedVersion, cZKString& out);

    // Loads the question's answers in turn, newest first, calling `callback` after each; at most
    // `limit` of them (0: all). False for question 0 or when none came.
    bool SelectAllByPollId(uint32 questionId, int32 limit, const std::function<void()>& callback);
    // The question's answers counted by answer text: `callback(text, count)` per distinct text, in
    // the database's order. False for question 0 or when none came.
    static bool CountByAnswer(uint32 questionId, const std::function<void(const cZKString&, uint32)>& callback);
    // Inserts when mAnswerId is NULL (and takes the new id), else updates the answer and its time
    // to now. False when the answer is empty or longer than its column (nothing stored).
    bool Save();

    ZKDBSQLite::cBoundType<unsigned int, 8> mAnswerId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mQuestionId;
    ZKDBSQLite::cBoundType<unsigned int, 8> mViewerId;
    ZKDBSQLite::cBoundDateTime<15> mAnsweredTs;
    ZKDBSQLite::cBoundUTF8<kAnswerBytes> mAnswer;
};
