// The phrase form and the settings form through their routes, field by field, on a real SQLite
// file: a post is refused (400 naming the field, the phrase unchanged) or stored exactly as
// posted, an update changes only what it names, and an unknown id adds nothing.
#include <string>

#include "../../../app_chirpadoo/chirpadoo/test/qxform_cases_test_support.h"
#include "qxspeech_grammar.h"
#include "qxspeech_test_support.h"

namespace {

using qxtest::cFieldEdit;

class SpeechForms : public speechtest::SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        if (HasFatalFailure()) return;
        StartPlugin();
    }
    qxtest::cRouteReply PostTo(const std::string& path, const std::string& body, bool form = false) {
        return qxtest::PostTo([this](cHttpTransaction* t) { return mPlugin->OnHttpPost(t); }, path, body, form);
    }
    Json::Value Shown(const std::string& path, const std::map<std::string, std::string>& query = {}) {
        return qxtest::CallRoute([this](cHttpTransaction* t) { return mPlugin->OnHttpGet(t); },
                                 cZKHttpRequest::kMethodGet, path, "", query)
            .json;
    }
    qxtest::cFormUnderTest PhraseForm(uint32 id) {
        return {[this](const std::string& body, bool form) { return PostTo("/plugin/qxspeech/config/grammar", body, form); },
                [this, id] { return Shown("/plugin/qxspeech/data/grammar", {{"id", std::to_string(id)}}); },
                "Update Grammar", "\"id\": " + std::to_string(id) + ", "};
    }
    // A phrase made by the form's own "Add": its id.
    uint32 AddPhrase() {
        const qxtest::cRouteReply added =
            PostTo("/plugin/qxspeech/config/grammar", R"({"id": -1, "enabled": true, "data": "open the door", "commandid": 7})");
        EXPECT_EQ(added.json["title"].asString(), "Add Grammar");
        EXPECT_EQ(added.json["result"].asString(), "Successful") << added.body;
        const Json::Value grid = Shown("/plugin/qxspeech/data/grammars", {{"rows", "100"}, {"sidx", "id"}, {"sord", "desc"}});
        return grid["rows"][0]["id"].asUInt();
    }
};

TEST_F(SpeechForms, EveryPhraseFieldIsRefusedOrStoredAsPosted) {
    const uint32 id = AddPhrase();
    ASSERT_NE(id, 0u);
    std::vector<cFieldEdit> edits = qxtest::FlagEdits("enabled");
    qxtest::Append(edits, qxtest::TextEdits("data", cQXSpeech_Grammar::kPhraseBytes, false));
    qxtest::Append(edits, {{"commandid", "5", "5"},
                           {"commandid", "\"99\"", "99"},
                           {"commandid", "0", "0"},
                           {"commandid", "6", std::nullopt},
                           {"commandid", "4294967295", std::nullopt},
                           {"commandid", "4294967296", std::nullopt},
                           {"commandid", "-5", std::nullopt},
                           {"commandid", "1e20", std::nullopt},
                           {"commandid", "1.5", std::nullopt},
                           {"commandid", "\"abc\"", std::nullopt},
                           {"commandid", "\"\"", std::nullopt},
                           {"commandid", "null", std::nullopt}});
    qxtest::CheckEdits(PhraseForm(id), edits);
    qxtest::CheckBadBodies(PhraseForm(id));
}

TEST_F(SpeechForms, AnUnknownIdIsRefusedAndAPartialPostKeepsTheRest) {
    const uint32 id = AddPhrase();
    for (const std::string& body : {std::string(R"({"id": 77, "data": "x"})"), std::string(R"({"data": "x"})"),
                                    std::string("{}"), std::string(R"({"id": -2, "data": "x"})")}) {
        SCOPED_TRACE(body);
        qxtest::ExpectRefused(PostTo("/plugin/qxspeech/config/grammar", body), "Update Grammar", "id");
    }
    // An add needs its phrase and a command that exists.
    qxtest::ExpectRefused(PostTo("/plugin/qxspeech/config/grammar", R"({"id": -1, "enabled": true})"), "Add Grammar", "data");
    qxtest::ExpectRefused(PostTo("/plugin/qxspeech/config/grammar", R"({"id": -1, "data": "x", "commandid": 6})"),
                          "Add Grammar", "commandid");
    const Json::Value grid = Shown("/plugin/qxspeech/data/grammars");
    EXPECT_EQ(grid["records"].asUInt(), 1u);
    const Json::Value before = Shown("/plugin/qxspeech/data/grammar", {{"id", std::to_string(id)}});
    ASSERT_EQ(PostTo("/plugin/qxspeech/config/grammar", "{\"id\": " + std::to_string(id) + ", \"enabled\": false}")
                  .json["result"].asString(),
              "Successful");
    Json::Value expected = before;
    expected["enabled"] = false;
    EXPECT_EQ(qxtest::JsonText(Shown("/plugin/qxspeech/data/grammar", {{"id", std::to_string(id)}})),
              qxtest::JsonText(expected));
}

TEST_F(SpeechForms, TheSettingsFormTakesItsFieldsOnly) {
    const qxtest::cFormUnderTest form = {
        [this](const std::string& body, bool asForm) { return PostTo("/plugin/qxspeech/config/plugin", body, asForm); },
        [this] { return Shown("/plugin/qxspeech/data/plugin"); }, "Update Plugin Setup", ""};
    std::vector<cFieldEdit> edits;
    for (const char* flag : {"voice[enableDictation]", "tts[enableAlerts]", "tts[enableChat]", "tts[enableDM]"})
        qxtest::Append(edits, qxtest::FlagEdits(flag));
    qxtest::Append(edits, qxtest::TextEdits("tts[ttsOnline]", 500, true));
    qxtest::CheckEdits(form, edits);
    qxtest::CheckBadBodies(form);
}

}  // namespace
