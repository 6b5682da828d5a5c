// The question form and the settings form through their routes, field by field, on a real SQLite
// file: a post is refused (400 naming the field, the question unchanged) or stored exactly as
// posted, an update changes only what it names, and an unknown id adds nothing.
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "poll_test_support.h"

namespace {

using qxtest::cFieldEdit;

class PollForms : public polltest::PollTest {
protected:
    qxtest::cRouteReply PostTo(const std::string& path, const std::string& body, bool form = false) {
        return qxtest::PostTo([this](cHttpTransaction* t) { return mPoll->OnHttpPost(t); }, path, body, form);
    }
    qxtest::cFormUnderTest QuestionForm(uint32 id) {
        return {[this](const std::string& body, bool form) { return PostTo("/plugin/qxpoll/config/question", body, form); },
                [this, id] {
                    // Without the type's label, which follows the type.
                    Json::Value shown = Get("/plugin/qxpoll/data/question", {{"id", std::to_string(id)}});
                    shown.removeMember("questiontype");
                    return shown;
                },
                "Update Question", "\"id\": " + std::to_string(id) + ", "};
    }
    // A question made by the form's own "Add": its id.
    uint32 AddQuestion() {
        const qxtest::cRouteReply added = PostTo(
            "/plugin/qxpoll/config/question",
            R"({"id": -1, "name": "n", "isenabled": true, "question": "Q?", "questiontypeid": 1, )"
            R"("startts": "2026-06-01 00:00:00", "endts": "2026-07-01 00:00:00", )"
            R"("answers[1][answer]": "a", "answers[2][answer]": "b", "answers[3][answer]": "c"})");
        EXPECT_EQ(added.json["title"].asString(), "Add Question");
        EXPECT_EQ(added.json["result"].asString(), "Successful") << added.body;
        return static_cast<uint32>(std::stoul("0" + Select("SELECT max(questionid) AS v FROM qxpoll_question")));
    }
};

TEST_F(PollForms, EveryQuestionFieldIsRefusedOrStoredAsPosted) {
    const uint32 id = AddQuestion();
    ASSERT_NE(id, 0u);
    std::vector<cFieldEdit> edits = qxtest::FlagEdits("isenabled");
    qxtest::Append(edits, qxtest::FlagEdits("isanonymous"));
    qxtest::Append(edits, qxtest::TextEdits("name", cQXPoll_Question::kNameBytes, true));
    qxtest::Append(edits, qxtest::TextEdits("question", cQXPoll_Question::kQuestionBytes, true));
    qxtest::Append(edits, qxtest::NumberEdits("questiontypeid", 1, 2));
    // The last choice of three: any text, or none; a choice after an empty one would be lost.
    qxtest::Append(edits, qxtest::TextEdits("answers[3][answer]", 200, true));
    qxtest::Append(edits, {{"answers[3][answer]", "\"c\"", "\"c\""},
                           {"answers[2][answer]", "\"\"", std::nullopt},
                           {"answers[5][answer]", "\"e\"", std::nullopt},
                           {"answers[4][answer]", "\"d\"", "\"d\""},
                           {"answers[10][answer]", "\"j\"", std::nullopt}});
    // Times read back as written; a window does not close before it opens.
    qxtest::Append(edits, {{"startts", "\"2026-06-02 10:00:00\"", "\"2026-06-02 10:00:00\""},
                           {"endts", "\"2026-08-02 10:00:00\"", "\"2026-08-02 10:00:00\""},
                           {"endts", "\"2026-05-01 00:00:00\"", std::nullopt},
                           {"startts", "\"2026-6-2 10:00:00\"", std::nullopt},
                           {"startts", "\"tomorrow\"", std::nullopt},
                           {"startts", "\"2026-06-02 10:00:00x\"", std::nullopt},
                           {"startts", "\"2026-13-40 99:00:00\"", std::nullopt},
                           {"endts", "42", std::nullopt},
                           {"endts", "null", std::nullopt},
                           {"endts", "\"a\\u0000b\"", std::nullopt}});
    qxtest::CheckEdits(QuestionForm(id), edits);
    qxtest::CheckBadBodies(QuestionForm(id));
}

TEST_F(PollForms, AnUnknownIdIsRefusedAndAddsNothing) {
    const uint32 id = AddQuestion();
    const std::string before = Select("SELECT count(*) AS v FROM qxpoll_question");
    for (const std::string& body : {std::string(R"({"id": 55, "question": "x"})"), std::string(R"({"question": "x"})"),
                                    std::string("{}"), std::string(R"({"id": -2})"), std::string(R"({"id": "abc"})"),
                                    std::string(R"({"id": 4294967296})")}) {
        SCOPED_TRACE(body);
        const qxtest::cRouteReply reply = PostTo("/plugin/qxpoll/config/question", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json["result"].asString(), "Failed");
        EXPECT_NE(reply.json["message"].asString().find("id"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(Select("SELECT count(*) AS v FROM qxpoll_question"), before);
    // A partial post keeps the other fields, the choices included.
    const Json::Value shown = Get("/plugin/qxpoll/data/question", {{"id", std::to_string(id)}});
    EXPECT_EQ(PostTo("/plugin/qxpoll/config/question", "{\"id\": " + std::to_string(id) + ", \"name\": \"m\"}")
                  .json["result"].asString(),
              "Successful");
    Json::Value expected = shown;
    expected["name"] = "m";
    EXPECT_EQ(qxtest::JsonText(Get("/plugin/qxpoll/data/question", {{"id", std::to_string(id)}})),
              qxtest::JsonText(expected));
    EXPECT_EQ(expected["answers"]["3"]["answer"].asString(), "c");
}

TEST_F(PollForms, TheSettingsTakeSwitchesOnlyAndTheImageOnlyFromAnUpload) {
    const qxtest::cFormUnderTest form = {
        [this](const std::string& body, bool asForm) { return PostTo("/plugin/qxpoll/config/plugin", body, asForm); },
        [this] {
            Json::Value shown = Get("/plugin/qxpoll/data/plugin");
            shown.removeMember("overlayId");
            return shown;
        },
        "Update Poll Plugin Setup", ""};
    std::vector<cFieldEdit> edits = qxtest::FlagEdits("pluginEnabled");
    qxtest::Append(edits, qxtest::FlagEdits("enableWidget_qxpoll"));
    qxtest::Append(edits, {{"activePollImage", "\"7\"", std::nullopt}, {"activePollImage", "42", std::nullopt}});
    qxtest::CheckEdits(form, edits);
    qxtest::CheckBadBodies(form);
}

}  // namespace
