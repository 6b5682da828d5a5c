// The question and answer tables on a SQLite file: their CREATE texts and indexes, upgrades of
// older tables, and the record operations the plugin relies on.
#include <string>
#include <vector>

#include "poll_test_support.h"

namespace {

using polltest::PollTest;

// These tests drive the question and answer record classes against the SQLite database the fixture
// opens, then check the result either through a second record object or with raw SQL. Going
// through SQL shows what is really stored, not what a record remembers. Select joins the rows it
// finds with "|", so an expected value such as "a|b" stands for two rows in query order. The tests
// cover the table definitions first, then upgrades of older definitions, then saving, reading,
// converting and deleting records.
class PollTables : public PollTest {};

TEST_F(PollTables, CreateTextsAndIndexesAreExactAndASecondCreateRebuildsNothing) {
    // SQLite keeps the comment inside a stored CREATE statement, so the version tag stays readable
    // in sqlite_master after the table is made. That makes the tag part of the text compared here.
    EXPECT_EQ(std::string(cQXPoll_Question::GetCreateText().GetString()),
              "CREATE TABLE if not exists qxpoll_question/*ver0003*/( questionid INTEGER PRIMARY KEY AUTOINCREMENT"
              ",isenabled INTEGER NOT NULL,name VARCHAR (64),surveyid INTEGER,isanonymous INTEGER NOT NULL"
              ",startts DATETIME,stopts DATETIME,question VARCHAR (1024),questiontype INTEGER,data VARCHAR (4196)"
              ", FOREIGN KEY (surveyid) REFERENCES qxpoll_survey (id) ON UPDATE CASCADE ON DELETE CASCADE)");
    EXPECT_EQ(std::string(cQXPoll_Answer::GetCreateText().GetString()),
              "CREATE TABLE if not exists qxpoll_answer/*ver0002*/( answerid INTEGER PRIMARY KEY AUTOINCREMENT"
              ",questionid INTEGER,viewerid INTEGER NOT NULL,answer INTEGER NOT NULL,answeredts DATETIME NOT NULL)");
    // An INTEGER PRIMARY KEY gets no index of its own in SQLite, so the two named indexes are the
    // whole list.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='index' AND tbl_name='qxpoll_question' ORDER BY name"),
              "qxpoll_question_name_IDX|qxpoll_question_surveyid_IDX");
    // This row has to exist before the second create, so that its survival can be checked at the
    // end.
    const uint32 id = AddPoll("kept", cQXPoll_Question::kChoice, 2);
    // The marker must be made after the question table and before the repeated CreateTable calls,
    // or the schema order would tell nothing.
    ASSERT_TRUE(Exec("CREATE TABLE marker_before(x)"));
    const std::string before = Select("SELECT sql AS v FROM sqlite_master WHERE name='qxpoll_question'");
    EXPECT_TRUE(cQXPoll_Question::CreateTable(mDb.Get()));
    EXPECT_TRUE(cQXPoll_Answer::CreateTable(mDb.Get()));
    EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxpoll_question'"), before);
    // A rebuild would have given the table a new place in the schema after the marker.
    EXPECT_EQ(Select("SELECT name AS v FROM sqlite_master WHERE type='table' AND name IN "
                     "('qxpoll_question','marker_before') ORDER BY rowid"),
              "qxpoll_question|marker_before");
    EXPECT_EQ(Select("SELECT questionid AS v FROM qxpoll_question"), std::to_string(id));
}

TEST_F(PollTables, OlderTablesAreRebuiltCarryingTheirColumns) {
    struct cCase {
        const char* mWhat;
        const char* mCreate;
        const char* mInsert;
        const char* mNames;
    };
    // Both cases hold the same columns and the same row and differ only in the version tag, so the
    // tag alone decides whether the name "colour" is carried or becomes NULL.
    const std::vector<cCase> cases = {
        {"untagged: every column carried",
         "CREATE TABLE qxpoll_question( questionid INTEGER PRIMARY KEY AUTOINCREMENT,isenabled INTEGER NOT NULL,"
         "name VARCHAR (64),surveyid INTEGER,isanonymous INTEGER NOT NULL,startts DATETIME,stopts DATETIME,"
         "question VARCHAR (1024),questiontype INTEGER,data VARCHAR (4196))",
         "INSERT INTO qxpoll_question VALUES (4,1,'colour',0,1,'2026-01-01 00:00:00','2026-02-01 00:00:00','Which?',1,'{}')",
         "colour"},
        {"version 1: names NULL",
         "CREATE TABLE qxpoll_question/*ver0001*/( questionid INTEGER PRIMARY KEY AUTOINCREMENT,isenabled INTEGER "
         "NOT NULL,name VARCHAR (64),surveyid INTEGER,isanonymous INTEGER NOT NULL,startts DATETIME,stopts DATETIME,"
         "question VARCHAR (1024),questiontype INTEGER,data VARCHAR (4196))",
         "INSERT INTO qxpoll_question VALUES (4,1,'colour',0,1,'2026-01-01 00:00:00','2026-02-01 00:00:00','Which?',1,'{}')",
         "<null>"},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.mWhat);
        // The fixture, and later the previous case, leaves a current table behind. The old CREATE
        // texts have no "if not exists" and would fail while it is there.
        ASSERT_TRUE(Exec("DROP TABLE qxpoll_question"));
        ASSERT_TRUE(Exec(c.mCreate));
        ASSERT_TRUE(Exec(c.mInsert));
        EXPECT_TRUE(cQXPoll_Question::CreateTable(mDb.Get()));
        EXPECT_EQ(Select("SELECT sql AS v FROM sqlite_master WHERE name='qxpoll_question'"),
                  std::string(cQXPoll_Question::GetCreateText().GetString()).substr(std::string("CREATE TABLE if not exists ").size()).insert(0, "CREATE TABLE "));
        // In SQL, joining with NULL makes the whole text NULL. The name is therefore wrapped in
        // ifnull, while a lost value in another joined column would fail the comparison.
        EXPECT_EQ(Select("SELECT questionid||'/'||isenabled||'/'||ifnull(name,'<null>')||'/'||isanonymous||'/'||startts||'/'||"
                         "stopts||'/'||question||'/'||questiontype||'/'||data AS v FROM qxpoll_question"),
                  std::string("4/1/") + c.mNames + "/1/2026-01-01 00:00:00/2026-02-01 00:00:00/Which?/1/{}");
    }
}

TEST_F(PollTables, RecordsSelectSaveAndConvertAsThePluginNeedsThem) {
    cQXPoll_Question q;
    // Id 0 and an empty name match no record, and selecting from a table without rows reports
    // false, not an empty success.
    EXPECT_FALSE(q.SelectById(0));
    EXPECT_FALSE(q.SelectByName(cZKString("")));
    EXPECT_FALSE(cQXPoll_Question::DeleteById(0));
    EXPECT_FALSE(q.SelectAll(cDBPredicate(), [] { return true; }));
    EXPECT_EQ(q.mCount, 0u);

    // A form as the question page posts it: the choices end at the first empty one.
    tAutoRefCount<cIConfig> form(cConfig::Create());
    const char* body =
        R"({"name":"colour","isenabled":true,"isanonymous":false,"startts":"2026/01/02 03:04:05","endts":"",)"
        R"("question":"Which colour?","questiontypeid":1,"answers[1][answer]":"red","answers[2][answer]":"blue",)"
        R"("answers[3][answer]":"","answers[4][answer]":"green"})";
    ASSERT_TRUE(form->LoadRawJSON(body, strlen(body)));
    ASSERT_TRUE(q.FromConfig(*form));
    ASSERT_TRUE(q.Save());
    const uint32 id = q.mQuestionId.Get();
    EXPECT_NE(id, 0u);
    cQXPoll_Question back;
    // A second object is used so that the values checked below come from the table and not from
    // what the form left in q.
    ASSERT_TRUE(back.SelectByName(cZKString("colour")));
    Json::Value json(Json::objectValue);
    back.ToJson(json);
    EXPECT_EQ(json["id"].asUInt(), id);
    EXPECT_EQ(json["startts"].asString(), "2026-01-02 03:04:05");
    EXPECT_EQ(json["endts"].asString(), "");  // no limit: shown empty, not as the unset value
    EXPECT_EQ(json["questiontype"].asString(), "Choice");
    EXPECT_EQ(json["answers"]["1"]["answer"].asString(), "red");
    EXPECT_EQ(json["answers"]["2"]["answer"].asString(), "blue");
    // Choice 3 is empty, so "green" at 4 is dropped and only 1 and 2 remain.
    EXPECT_EQ(json["answers"].size(), 2u);
    Json::Value cells(Json::arrayValue);
    // Changed in memory only; the stored name stays "colour". The markup must come out escaped in
    // the cells.
    back.mName.Set("<b>");
    back.ToJsonCells(cells);
    // Searching the whole written array keeps the check independent of the column that holds the
    // name.
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), cells).find("&lt;b&gt;") != std::string::npos, true);
    EXPECT_EQ(cells.size(), 8u);
    EXPECT_EQ(cells[0].asString(), "&#x2714;");
    EXPECT_EQ(cells[6].asString(), "Choice");

    // A time that is no date refuses the form; an over-long question is not saved.
    const char* badDate = R"({"name":"x","startts":"soon"})";
    tAutoRefCount<cIConfig> bad(cConfig::Create());
    ASSERT_TRUE(bad->LoadRawJSON(badDate, strlen(badDate)));
    cQXPoll_Question other;
    EXPECT_FALSE(other.FromConfig(*bad));
    // One character over the column's 1024. SQLite does not enforce VARCHAR lengths, so the
    // database itself would not stop it.
    other.mQuestion.Set(std::string(1025, 'q').c_str());
    EXPECT_FALSE(other.Save());

    // Types other than 1 parse no choices and show as "Choice" unless 2.
    for (uint32 type : {0u, 3u}) {
        // The data still holds red and blue, so it is the type alone that keeps the choices from
        // being parsed.
        back.mQuestionType.Set(type);
        Json::Value answers;
        EXPECT_FALSE(back.GetAnswers(answers)) << type;
        Json::Value j(Json::objectValue);
        back.ToJson(j);
        EXPECT_FALSE(j.isMember("answers")) << type;
        EXPECT_EQ(j["questiontype"].asString(), "Choice") << type;
    }

    // Answers: newest first, a limit keeps the newest; digits are stored as numbers.
    const char* times[] = {"2026-06-01 10:00:00", "2026-06-01 10:00:05", "2026-06-01 10:00:03", "2026-06-01 10:00:01",
                           "2026-06-01 10:00:04"};
    // Paired by index with the times, which are deliberately out of insertion order. By time,
    // newest first, the answers read 2, 2, maybe, 1, 1; by descending id they would read 2, 1,
    // maybe, 2, 1, so sorting on the wrong column shows.
    const char* texts[] = {"1", "2", "maybe", "1", "2"};
    for (int i = 0; i < 5; ++i) {
        cQXPoll_Answer a;
        a.mQuestionId.Set(id);
        a.mViewerId.Set(i);
        a.mAnswer.Set(texts[i]);
        a.mAnsweredTs.Set(polltest::Utc(times[i]));
        ASSERT_TRUE(a.Save());
    }
    cQXPoll_Answer a;
    std::string seen;
    // Each row is loaded into the record itself before the callback runs, which is why the lambda
    // reads a.mAnswer. The limit of 3 keeps seconds 05, 04 and 03.
    EXPECT_TRUE(a.SelectAllByPollId(id, 3, [&] { seen += std::string(a.mAnswer.c_str()) + ","; }));
    EXPECT_EQ(seen, "2,2,maybe,");
    seen.clear();
    // A limit of 0 means no limit, so all five answers come back.
    EXPECT_TRUE(a.SelectAllByPollId(id, 0, [&] { seen += std::string(a.mAnswer.c_str()) + ","; }));
    EXPECT_EQ(seen, "2,2,maybe,1,1,");
    EXPECT_FALSE(a.SelectAllByPollId(0, 0, [&] { ADD_FAILURE(); }));
    // The column is declared INTEGER, so SQLite turns the text "2" into a number but leaves
    // "maybe" as text. The second, third and fifth rows match.
    EXPECT_EQ(Select("SELECT typeof(answer) AS v FROM qxpoll_answer WHERE answer IN (2,'maybe') ORDER BY answerid"),
                     "integer|text|integer");
    cQXPoll_Answer empty;
    empty.mQuestionId.Set(id);
    EXPECT_FALSE(empty.Save()) << "an empty answer is nothing to keep";
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxpoll_answer"), "5");

    cQXPoll_Survey survey;
    EXPECT_FALSE(survey.SelectAll([] { ADD_FAILURE(); }));
    // Deleting an existing id reports true, unlike id 0 above, and the record can no longer be
    // selected afterwards.
    EXPECT_TRUE(cQXPoll_Question::DeleteById(id));
    EXPECT_FALSE(back.SelectById(id));
}

}  // namespace
